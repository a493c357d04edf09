// TKelvoImageList: an image list that shows the shared image list of the maker's image library
// instead of images of its own, and the binding of that library, made once at start-up.
//
// On this platform the library is a shared object named "KelvoImages" (the system's library
// suffix is added). Its exports keep their names and are plain C functions; the handle is the
// library's TImageListHandle, alive between a Get and the matching Release. When the library is
// missing every TKelvoImageList stays empty and nothing is shown.
#pragma once
#include "StdImgs.h"

#include <QString>

// The library's exports as this system calls them.
struct TImageLibraryBinding {
    using TGetHandle = TImageListHandle* (*)();
    using TRelease = void (*)();
    using TExport = void (*)();
    bool Loaded = false;
    TGetHandle GetKelvoImageListHandle = nullptr;
    TRelease ReleaseKelvoImageListHandle = nullptr;
    // Looked up, never called here.
    TExport RegisterCustomImageIndex = nullptr;
    TExport GetKelvoCustomImageCount = nullptr;
    TExport GetKelvoCustomImageId = nullptr;
    TExport GetKelvoCustomImageIndex = nullptr;
    TExport FindKelvoCustomImage = nullptr;
};

// The process-wide binding (empty until BindImageLibrary runs).
const TImageLibraryBinding& ImageLibrary();
// Replaces the binding; for start-up and for tests standing in for the library.
void SetImageLibraryBinding(const TImageLibraryBinding& binding);

// Where the library is looked for: the common program-files folder + "KelvoSoft/7.0/Bin/", else
// the program's own folder. The two-folder form decides between given folders.
QString GetImagesDllPath();
QString GetImagesDllPath(const QString& commonFilesFolder, const QString& programFolder);
// The library's file name in a folder.
QString ImagesDllFileName(const QString& folder);

// The unit's start-up step: loads the library from GetImagesDllPath when it is there (silently
// otherwise) and binds its exports. The library is never unloaded.
void BindImageLibrary();

class TKelvoImageList : public TCustomImageList {
    Q_OBJECT
public:
    explicit TKelvoImageList(QObject* owner = nullptr);
    ~TKelvoImageList() override;
};
