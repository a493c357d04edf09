// Compound files (structured storage): a tree of named storages and streams in one file, in
// the public compound-file format, read and written by our own code. The file is written whole,
// front to back, so an opened file is kept as a tree in memory (large streams read lazily from the file,
// or spilled to an unlinked temporary file once changed) and written whole on Commit: into a
// temporary file beside the target, then renamed over it, so a crash leaves the old or the new
// file, never a broken one. A file is held with the platform's share-mode locks while open.
//
// Element names have at most 31 UTF-16 units, must not contain '/', '\', ':' or '!', and are
// compared as the format compares them: upper-cased unit by unit ("ß" and "SS" differ). Storages
// nest at most 64 deep. Every failure is a result code; nothing here raises.
#pragma once
#include "ComObj.h"

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <vector>

// Access and creation flags (the low bits of a mode).
constexpr uint32_t STGM_READ = 0x0000;
constexpr uint32_t STGM_WRITE = 0x0001;
constexpr uint32_t STGM_READWRITE = 0x0002;
constexpr uint32_t STGM_SHARE_EXCLUSIVE = 0x0010;
constexpr uint32_t STGM_SHARE_DENY_WRITE = 0x0020;
constexpr uint32_t STGM_CREATE = 0x1000;

constexpr HRESULT E_PENDING = static_cast<HRESULT>(0x8000000Au);
constexpr HRESULT STG_E_FILENOTFOUND = static_cast<HRESULT>(0x80030002u);
constexpr HRESULT STG_E_PATHNOTFOUND = static_cast<HRESULT>(0x80030003u);
constexpr HRESULT STG_E_TOOMANYOPENFILES = static_cast<HRESULT>(0x80030004u);
constexpr HRESULT STG_E_ACCESSDENIED = static_cast<HRESULT>(0x80030005u);
constexpr HRESULT STG_E_INSUFFICIENTMEMORY = static_cast<HRESULT>(0x80030008u);
constexpr HRESULT STG_E_SHAREVIOLATION = static_cast<HRESULT>(0x80030020u);
constexpr HRESULT STG_E_LOCKVIOLATION = static_cast<HRESULT>(0x80030021u);
constexpr HRESULT STG_E_FILEALREADYEXISTS = static_cast<HRESULT>(0x80030050u);
constexpr HRESULT STG_E_INVALIDPARAMETER = static_cast<HRESULT>(0x80030057u);
constexpr HRESULT STG_E_INVALIDNAME = static_cast<HRESULT>(0x800300FCu);
constexpr HRESULT STG_E_INVALIDFLAG = static_cast<HRESULT>(0x800300FFu);
constexpr HRESULT STG_E_REVERTED = static_cast<HRESULT>(0x80030102u);
constexpr HRESULT STG_E_CANTSAVE = static_cast<HRESULT>(0x80030103u);
constexpr HRESULT STG_E_DOCFILECORRUPT = static_cast<HRESULT>(0x80030109u);
constexpr HRESULT STG_E_INUSE = static_cast<HRESULT>(0x80030100u);
constexpr HRESULT STG_E_INCOMPLETE = static_cast<HRESULT>(0x80030201u);
// CreateStorage past the nesting depth a file may have (64 storages) to open again.
constexpr HRESULT STG_E_DOCFILETOOLARGE = static_cast<HRESULT>(0x80030111u);

constexpr int STGTY_STORAGE = 1;
constexpr int STGTY_STREAM = 2;

// What enumeration tells of one element. ChangeCount grows with every change of the element's
// content, so a caller may cache what it derived from the content.
struct TStatStg {
    QString Name;
    int Type = 0;
    uint64_t Size = 0;
    TGUID Clsid;
    uint64_t ChangeCount = 0;
};

// A storage: a directory of streams and storages. Sub-elements are opened exclusively: opening
// an element that is already open answers STG_E_ACCESSDENIED. Streams are the IStream of
// ComObj.h; their Write fails with STG_E_ACCESSDENIED when opened for reading only.
class IStorage : public IUnknown {
public:
    static constexpr TGUID IID{0x0000000B, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

    // Create replaces an element of that name when mode has STGM_CREATE, else fails with
    // STG_E_FILEALREADYEXISTS.
    virtual HRESULT CreateStream(const QString& name, uint32_t mode, ComPtr<IStream>& stream) = 0;
    virtual HRESULT OpenStream(const QString& name, uint32_t mode, ComPtr<IStream>& stream) = 0;
    virtual HRESULT CreateStorage(const QString& name, uint32_t mode, ComPtr<IStorage>& storage) = 0;
    virtual HRESULT OpenStorage(const QString& name, uint32_t mode, ComPtr<IStorage>& storage) = 0;
    // The elements in the format's directory order (shorter names first, then by upper case).
    virtual HRESULT EnumElements(std::vector<TStatStg>& elements) = 0;
    virtual HRESULT DestroyElement(const QString& name) = 0;
    virtual HRESULT RenameElement(const QString& oldName, const QString& newName) = 0;
    virtual HRESULT SetClass(const TGUID& clsid) = 0;
    virtual HRESULT Stat(TStatStg& stat) = 0;
    // Writes the whole file (any storage of it may be asked); S_OK without changes.
    virtual HRESULT Commit() = 0;
    // Grows with every change anywhere in the file; an unchanged stamp means unchanged elements.
    virtual uint64_t ChangeStamp() = 0;

protected:
    ~IStorage() = default;
};

// Offered by the root storage: continue the file under another name. The content is written
// to the new file at once (atomically, like Commit); later commits go there.
class IRootStorage : public IUnknown {
public:
    static constexpr TGUID IID{0x00000012, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
    virtual HRESULT SwitchToFile(const QString& fileName) = 0;

protected:
    ~IRootStorage() = default;
};

// Creates a new compound file (mode STGM_CREATE | STGM_SHARE_EXCLUSIVE | STGM_READWRITE): an
// empty file is written at once, replacing an existing one atomically. Missing folders are not
// created (STG_E_PATHNOTFOUND).
HRESULT StgCreateDocfile(const QString& fileName, uint32_t mode, ComPtr<IStorage>& storage);
// Opens a compound file: STGM_SHARE_EXCLUSIVE | STGM_READWRITE, or STGM_SHARE_DENY_WRITE |
// STGM_READ for reading. STG_E_FILENOTFOUND, STG_E_ACCESSDENIED (no rights),
// STG_E_SHAREVIOLATION (held by another), STG_E_DOCFILECORRUPT (not a compound file or damaged),
// STG_E_INUSE (a save of it is still being written in place), STG_E_INCOMPLETE (a save of it was
// interrupted and could not be undone; the error information names the copy of the previous
// content; a commit refused for a reason no result code names answers STG_E_CANTSAVE with error
// information saying why).
HRESULT StgOpenStorage(const QString& fileName, uint32_t mode, ComPtr<IStorage>& storage);
// A new compound file in memory; Commit stores its bytes (see StgMemoryBytes).
HRESULT StgCreateDocfileInMemory(ComPtr<IStorage>& storage);
// Opens compound-file bytes held in memory (a copy is kept).
HRESULT StgOpenStorageOnBytes(const QByteArray& bytes, uint32_t mode, ComPtr<IStorage>& storage);
// The bytes of the last commit of a memory compound file (empty for a file on disk).
QByteArray StgMemoryBytes(IStorage* storage);
// Whether the file starts with the compound-file signature.
bool StgIsStorageFile(const QString& fileName);
