// What the library asks of the running system about itself: who the user is, whether a debugger
// watches the process, where the program's file lies, folders that no other user may enter, and
// uniquely named or self-deleting temporary files. The library's units call these instead of the
// system so that they stay free of system headers.
#pragma once
#include <QString>

#include <cstdint>
#include <optional>

// The real user's name from the user database, else the session's login name; "" when neither
// is known.
QString SystemUserName();

// The numeric id of the effective user, which owns what the process creates.
std::uint32_t EffectiveUserId();

// A debugger (tracer) is attached to the process at the moment of the call.
bool IsTracerAttached();

// The absolute path of the running program's file; "" when it cannot be had.
QString ExecutableFilePath();

// True when path is (or has just been made) a real directory owned by the effective user that
// nobody else may enter; an own directory open to others is tightened to 0700. A symbolic link,
// a file or another user's directory under that name gives false and is left as it is.
bool EnsurePrivateFolder(const QString& path);

// A new directory "<prefix>XXXXXX" (mode 0700) under a name nobody held; "" on failure.
QString CreateUniqueFolder(const QString& prefix);

// A new, empty file "<prefix>XXXXXX<suffix>" (mode 0600) under a name nobody held; "" on
// failure.
QString CreateUniqueFile(const QString& prefix, const QString& suffix);

// Opens name afresh for reading and writing (created or truncated, mode 0600, never through a
// symbolic link, never a file of another user or one with other names) and unlinks it at once,
// so the data lives only as long as the descriptor.
// -1 on failure; the caller closes the descriptor with CloseFileHandle.
int OpenSelfDeletingFile(const QString& name);
void CloseFileHandle(int handle);

// The last-write time of an open file in seconds since 1970-01-01 UTC; none when unknown.
std::optional<std::int64_t> FileHandleModifiedTime(int handle);

// The last-write time of an open file in nanoseconds since 1970-01-01 UTC; none when unknown.
std::optional<std::int64_t> FileHandleModifiedTimeNs(int handle);

// The type code (statfs f_type) of the file system holding path, or of its nearest existing
// folder; none when no part of the path can be examined.
std::optional<std::uint64_t> FileSystemTypeOf(const QString& path);

// The machine's host name; "" when it cannot be read.
QString ComputerName();

// Puts a new file holding content under name: whatever stood there (a stale read-only file, a
// symbolic link) is removed first, and the new file is created exclusively, never through a
// link, with mode (less the umask). False when it cannot be made whole; nothing is left then.
bool ReplaceWithNewFile(const QString& name, const QByteArray& content, std::uint32_t mode);

// Whether name can be opened for writing, tested without changing the file: an existing file is
// opened without truncation, a missing one is created and removed again. 0, or the errno value.
int ProbeFileWritable(const QString& name);
