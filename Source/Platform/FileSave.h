// Saving a file so that a failure never destroys the previous good one. Every save of a
// document, stream, hive, raster or lock file goes through TSaveFileStream: the content is
// written to a hidden temporary file beside the target, and only Commit makes it the target
// (flush, fsync, atomic rename, fsync of the folder). Without Commit the temporary is removed
// and the target keeps its previous content.
//
// The target keeps its mode and, where the process may set them, its owner and group. A
// symbolic link is saved through: its final target is replaced and the link stays a link.
// New files get the creation mode of the options (0666 less the umask by default; files that
// hold secrets ask for 0600). Temporaries that a killed save left behind are removed by the
// next save of the same file.
#pragma once
#include "Classes.h"

#include <QString>
#include <sys/types.h>

struct TFileSaveOptions {
    // The mode of a file that does not exist yet; the process's umask applies.
    mode_t NewFileMode = 0666;
    // The caller itself holds the file with a share mode that shuts everyone else out (a
    // document opened exclusively): its own share locks do not make the file busy.
    bool HeldByCaller = false;
};

// Creation mode for files holding secrets (passwords, even scrambled ones).
inline constexpr mode_t kSecretFileMode = 0600;

class TSaveFileStream final : public THandleStream {
public:
    // Creates the temporary beside the file (beside a link's final target). Raises
    // EFCreateError when the file is a folder, is held by another opening that denies
    // writing, or when the temporary cannot be created.
    explicit TSaveFileStream(const QString& fileName, const TFileSaveOptions& options = {});
    ~TSaveFileStream() override;

    // Raises EWriteError with the system's reason (a full disk says so).
    int64_t Write(const void* buffer, int64_t count) override;

    // Makes the written content the file's: fsync, rename over the target, fsync the folder.
    // Raises on failure; the target then keeps its previous content and the temporary stays
    // until destruction. The stream takes no more reads or writes afterwards.
    void Commit();
    bool Committed() const { return committed_; }

    // The name given at construction, and the file actually replaced (a link resolved).
    const QString& FileName() const { return fileName_; }
    const QString& TargetName() const { return target_; }
    // The temporary being written (empty after Commit); for writers that need a path.
    const QString& TempFileName() const { return temp_; }

    // Whether a name is one of the temporaries this facility makes for the given file name.
    static bool IsTemporaryOf(const QString& entryName, const QString& targetFileName);

private:
    void discard() noexcept;

    QString fileName_;
    QString target_;
    QString temp_;
    bool heldByCaller_ = false;
    bool committed_ = false;
};

// Removes the temporaries of the file that no live save holds (left by a killed process) and
// that belong to this user. TSaveFileStream calls it before it creates its own.
void RemoveStaleSaveTemporaries(const QString& fileName);
