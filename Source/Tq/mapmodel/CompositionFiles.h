// Compositions kept by the file manager: the document object a composition's file client holds,
// the creators that read, make and copy compositions for it, the composition file type, and the
// layer-side view of a shared file client.
#pragma once
#include "CompositionServices.h"
#include "FileMngr.h"

#include <QString>
#include <memory>
#include <vector>

class TComposition;
class TCompositionLayer;

namespace CompositionFilesTexts {
inline const QString SFileTypeName = QStringLiteral("Файл документа карты");
inline const QString SFileTypePlural = QStringLiteral("Документы карты");
inline const QString SFileTypeTitle = QStringLiteral("Выбор файла документа карты");
inline const QString SFileTypeKey = QStringLiteral("Composition");
inline const QString SFileTypeExtension = QStringLiteral(".kmd");
} // namespace CompositionFilesTexts

// The document of a composition's file client: it owns the composition and answers the file
// manager for it.
class TCompositionDocument : public TObject, public IFileManagerClient {
public:
    explicit TCompositionDocument(std::unique_ptr<TComposition> Composition);
    ~TCompositionDocument() override;
    TComposition& Composition() const { return *composition_; }

    HRESULT QueryInterface(const TGUID& iid, void** object) override;
    uint32_t AddRef() override { return 1; }
    uint32_t Release() override { return 1; }

    void Save() override;
    void SaveAs(const QString& fileName) override;
    void SaveToFile(const QString& fileName) override;
    void SaveToStream(TStream& stream) override;
    int GetImageIndex() override;
    QString GetFileName() override;
    bool GetModified() override;
    void SetModified(bool value) override;
    void AfterReload() override;

private:
    std::unique_ptr<TComposition> composition_;
};

// Reads, makes and copies compositions of one class for the file manager.
class TCompositionFileClientCreator : public TFileClientCreator {
public:
    using TFactory = std::unique_ptr<TComposition> (*)();
    explicit constexpr TCompositionFileClientCreator(TFactory Factory) : factory_(Factory) {}

    std::unique_ptr<TObject> CreateFromFile(const QString& fileName, const QString& params) const override;
    std::unique_ptr<TObject> CreateFromStream(TStream& stream, const QString& params) const override;
    std::unique_ptr<TObject> CreateForFile(const QString& fileName, int arg) const override;
    std::unique_ptr<TObject> CreateEmpty(int arg) const override;
    std::unique_ptr<TObject> CreateCopy(TObject& source, const QString& params) const override;

private:
    TFactory factory_;
};

// The creators of plain and of layered compositions.
TFileClientCreatorClass CompositionCreator();
TFileClientCreatorClass LayeredCompositionCreator();

// The composition file type's index, registered after every type of start-up on first use (so
// that it moves none of them).
int CompositionFileType();

// The composition a file client holds, or null (no document, or not a composition).
TComposition* CompositionOfClient(const TFileClient* Client);

// Opens a composition file through the file manager: a file already open gives its shared client.
TFileClient* OpenCompositionFile(const QString& FileName, bool Layered = true, bool Tolerant = false);

// A layer's hold on a shared file client: one user of the client, released once.
class TLayerFileClient final : public ILayerFileClient {
public:
    // Takes over one user of Client.
    explicit TLayerFileClient(TFileClient* Client);
    TLayerFileClient(const TLayerFileClient&) = delete;
    TLayerFileClient& operator=(const TLayerFileClient&) = delete;

    TFileClient* Client() const { return client_; }
    QString FileName() const override;
    int FileType() const override;
    bool IsUntitled() const override;
    bool IsEditable() const override;
    void Lock() override;
    void Unlock(bool Silent) override;
    void Reload(bool Notify) override;
    // Releases the client without a save question and frees this object.
    void Release() override;
    ~TLayerFileClient() override;

private:
    TFileClient* client_;
};

// A layer's client of a file through the file manager (shared with every other user of the file).
// The caller hands it to a layer (SetFileClient) or lets go of it with Release, never delete.
ILayerFileClient* OpenLayerFileClient(const QString& FileName, int FileType, TFileClientCreatorClass Creator,
                                      bool Tolerant, const QString& Params = QString());
// The manager's client behind a layer's client, or null.
TFileClient* FileClientOfLayerClient(const ILayerFileClient* Client);

// Stores the current file stamp in the client holding Composition (nothing when none does), so
// that a save the composition made itself is not taken for another user's change.
void RefreshCompositionFileStamp(const TComposition& Composition);

// Every layer, in every page of every open layered composition, whose client of Client's file
// type is Client.
std::vector<TCompositionLayer*> ListLayersUsingFileClient(const TFileClient& Client);

// Start-up: the file manager learns of the layers through ListLayersUsingFileClient.
void InitializeCompositionFiles();
void FinalizeCompositionFiles();
