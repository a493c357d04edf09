// The image library binding and TKelvoImageList.
#include "KelvoResRegs.h"

#include "GenUtils.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLibrary>

namespace {

const QString kLibraryBaseName = QStringLiteral("KelvoImages");
const QString kLibrarySubFolder = QStringLiteral("KelvoSoft/7.0/Bin/");

TImageLibraryBinding g_binding; // the one binding of the process, set at start-up

QString WithSlash(QString folder)
{
    // An empty folder stays empty, so the file name comes out relative instead of rooted at "/".
    if (!folder.isEmpty() && !folder.endsWith(u'/'))
        folder += u'/';
    return folder;
}

} // namespace

const TImageLibraryBinding& ImageLibrary() { return g_binding; }

void SetImageLibraryBinding(const TImageLibraryBinding& binding) { g_binding = binding; }

QString ImagesDllFileName(const QString& folder)
{
    return WithSlash(folder) + kLibraryBaseName + QStringLiteral(".so");
}

QString GetImagesDllPath(const QString& commonFilesFolder, const QString& programFolder)
{
    // For "/opt/common" this gives "/opt/common/KelvoSoft/7.0/Bin/KelvoImages.so". The fallback
    // path is returned without a check that it exists, which is why BindImageLibrary tests again.
    const QString common = ImagesDllFileName(WithSlash(commonFilesFolder) + kLibrarySubFolder);
    if (QFileInfo::exists(common))
        return common;
    return ImagesDllFileName(programFolder);
}

QString GetImagesDllPath()
{
    return GetImagesDllPath(GetSpecialFolderPath(Csidl::ProgramFilesCommon, true),
                            QCoreApplication::applicationDirPath());
}

void BindImageLibrary()
{
    const QString path = GetImagesDllPath();
    if (!QFileInfo::exists(path))
        return;
    auto* library = new QLibrary(path); // never unloaded: the handle lives for the process
    // On failure just the QLibrary object goes away and g_binding keeps its previous value.
    if (!library->load()) {
        delete library;
        return;
    }
    // Filled locally and published in one assignment at the end. An export that does not resolve
    // is null while Loaded is still true, so callers test the pointer they need, not Loaded.
    TImageLibraryBinding b;
    b.Loaded = true;
    b.GetKelvoImageListHandle =
        reinterpret_cast<TImageLibraryBinding::TGetHandle>(library->resolve("GetKelvoImageListHandle"));
    b.ReleaseKelvoImageListHandle =
        reinterpret_cast<TImageLibraryBinding::TRelease>(library->resolve("ReleaseKelvoImageListHandle"));
    b.RegisterCustomImageIndex =
        reinterpret_cast<TImageLibraryBinding::TExport>(library->resolve("RegisterCustomImageIndex"));
    b.GetKelvoCustomImageCount =
        reinterpret_cast<TImageLibraryBinding::TExport>(library->resolve("GetKelvoCustomImageCount"));
    b.GetKelvoCustomImageId =
        reinterpret_cast<TImageLibraryBinding::TExport>(library->resolve("GetKelvoCustomImageId"));
    b.GetKelvoCustomImageIndex =
        reinterpret_cast<TImageLibraryBinding::TExport>(library->resolve("GetKelvoCustomImageIndex"));
    b.FindKelvoCustomImage = reinterpret_cast<TImageLibraryBinding::TExport>(library->resolve("FindKelvoCustomImage"));
    g_binding = b;
}

TKelvoImageList::TKelvoImageList(QObject* owner) : TCustomImageList(owner)
{
    // The binding is read once, here: a list constructed before BindImageLibrary does not pick up
    // the library afterwards.
    if (g_binding.GetKelvoImageListHandle)
        if (TImageListHandle* shared = g_binding.GetKelvoImageListHandle())
            SetHandle(*shared);
    SetShareImages(true);
}

TKelvoImageList::~TKelvoImageList()
{
    // The binding is looked up again, so replacing it while lists are alive would send Get and
    // Release to different libraries.
    if (g_binding.ReleaseKelvoImageListHandle)
        g_binding.ReleaseKelvoImageListHandle();
}
