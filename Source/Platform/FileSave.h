// Saving a file so that a failure never destroys the previous good one. Every save of a
// document, stream, hive, raster or lock file goes through TSaveFileStream: the content is
// written to a hidden temporary file beside the target, and only Commit makes it the target
// (flush, fsync, atomic rename, fsync of the folder). Without Commit the temporary is removed
// and the target keeps its previous content.
//
// The target keeps its mode, owner and group. A file with more than one name (hard links), or
// one whose owner or group this process could not give to a new file, is written in place
// instead, under a rollback journal: at Commit its previous content is first copied aside
// (flushed, with the file's owner, group and mode), the file is marked as being rewritten (an
// extended attribute naming the copy), the new content goes over it, and only once that is
// flushed do the mark and the copy go. Every name sees the new content. A failure puts the
// previous content back (or, when even that fails, names the copy that holds it); a process
// killed in the middle leaves the mark, and the next opening or save of any name of the file
// through the platform puts the previous content back first (RecoverInterruptedSave). Where the
// file system keeps no extended attributes such a file is not saved at all (the refusal says
// why): without the mark a killed save would leave every name torn unnoticed. A file the user
// may not write is refused with the system's access-denied reason, whatever its folder allows;
// a device, a pipe or a socket is refused as not a file.
//
// A symbolic link is saved through (its final target is written and the link stays a link), but
// only where the kernel's protected_symlinks rule would follow it: in a sticky world-writable
// folder only a link owned by the user or by the folder's owner; any other is refused as
// access denied. Temporaries get unpredictable names and are created exclusively.
// New files get the creation mode of the options (0666 less the umask by default; files that
// hold secrets ask for 0600). Temporaries that a killed save left behind are removed by the
// next save of the same file.
#pragma once
#include "Classes.h"

#include <QString>
#include <functional>
#include <optional>
#include <sys/types.h>

struct TFileSaveOptions {
    // The mode of a file that does not exist yet; the process's umask applies.
    mode_t NewFileMode = 0666;
    // The caller itself holds the file with a share mode that shuts everyone else out (a
    // document opened exclusively): its own share locks do not make the file busy.
    bool HeldByCaller = false;
    // Mode, owner and group the file gets whether or not it exists (a backup takes those of its
    // document); unset, an existing file keeps its own.
    struct Ownership {
        mode_t Mode;
        uid_t Owner;
        gid_t Group;
    };
    std::optional<Ownership> OwnershipOf{};
};

// Creation mode for files holding secrets (passwords, even scrambled ones).
inline constexpr mode_t kSecretFileMode = 0600;

class TSaveFileStream final : public THandleStream {
public:
    // Creates the temporary beside the file (beside a link's final target). Raises
    // EFCreateError when the file is a folder, may not be written by the user, is held by
    // another opening that denies writing, is reached through a link the kernel would not
    // follow, or when the temporary cannot be created.
    explicit TSaveFileStream(const QString& fileName, const TFileSaveOptions& options = {});
    ~TSaveFileStream() override;

    // Raises EWriteError with the system's reason (a full disk says so).
    int64_t Write(const void* buffer, int64_t count) override;

    // Makes the written content the file's: fsync, rename over the target, fsync the folder
    // (or, for a file written in place, copy aside, overwrite, fsync). Raises on failure; the
    // target then keeps its previous content and the temporary stays until destruction. The
    // stream takes no more reads or writes afterwards.
    void Commit();
    bool Committed() const { return committed_; }

    // The name given at construction, and the file actually replaced (a link resolved).
    const QString& FileName() const { return fileName_; }
    const QString& TargetName() const { return target_; }
    // The temporary being written (empty after Commit); for writers that need a path.
    const QString& TempFileName() const { return temp_; }

    // Whether the file is written in place at Commit (it has several names, or its owner or
    // group could not be kept by a replacement).
    bool InPlace() const { return inPlace_; }

    // Whether a name is one of the temporaries this facility makes for the given file name.
    static bool IsTemporaryOf(const QString& entryName, const QString& targetFileName);

private:
    void discard() noexcept;
    void commitInPlace();

    QString fileName_;
    QString target_;
    QString temp_;
    std::optional<TFileSaveOptions::Ownership> ownership_;
    dev_t targetDevice_ = 0;
    ino_t targetInode_ = 0;
    bool heldByCaller_ = false;
    bool inPlace_ = false;
    bool committed_ = false;
};

// Copies fileName's content to backupName through the file save; the backup gets the mode,
// owner and group of fileName. Nothing when fileName does not exist. Raises EFOpenError when
// fileName cannot be read (or is reached through a link the kernel would not follow) and the
// errors of TSaveFileStream for backupName, except one: where backupName is a link the kernel
// would not follow (another user planted it in a shared folder), no backup is made, so that
// nobody can stop the document's saves that way, and the answer says so. Otherwise the answer
// is empty.
QString SaveBackupCopy(const QString& fileName, const QString& backupName);

// Removes the temporaries of the file that no live save holds (left by a killed process) and
// that belong to this user, and the journals no rewrite needs any more. TSaveFileStream calls it
// before it creates its own.
void RemoveStaleSaveTemporaries(const QString& fileName);

// Looks for the mark an in-place save killed in the middle left on the open file and puts the
// previous content back from its journal; then the journal and the temporaries of killed saves
// of that name go. A mark whose journal is gone, or that came with a copy of the file (cp -a),
// is checked against the content the mark records: whole content (the previous or the new)
// only loses the mark, and a torn copy takes the content of its original's journal. 0 when
// nothing was interrupted or the content is whole; otherwise an errno value (EBUSY while that
// save still runs, EACCES where this user may not write the file, ENOENT when the content may be
// torn and its journal is gone), and journal names the copy of the previous content. Every
// opening through the platform calls it, with opening set: a rollback made then is told to the
// notice (below), once, since the mark goes with it; a save's own rollback is not.
int RecoverInterruptedSave(int fd, QString& journal, bool opening = false);
// The reason an opening is refused when an interrupted save could not be rolled back: where the
// previous content is kept, or that its copy is gone.
QString InterruptedSaveMessage(const QString& journal);

// Who is told that an opening undid an interrupted save, so that what it reads is the previous
// version: called with the name the file was opened by, on the thread of the opening. Empty by
// default (nobody is told); a program with a message service installs one. Answers the previous.
using TRolledBackSaveNotice = std::function<void(const QString& fileName)>;
TRolledBackSaveNotice SetRolledBackSaveNotice(TRolledBackSaveNotice notice);
// What the user is told then.
QString RolledBackSaveMessage(const QString& fileName);
