/*
 * Joins compositions to the file manager. A creator makes a composition with its factory, fills it
 * from a file, a stream or another composition, and wraps it in a TCompositionDocument, through
 * which the manager then saves it and asks for its state. A layer holds its own file through a
 * TLayerFileClient, which stands for one use of a shared client and deletes itself on release. In
 * the other direction, the layer service walks the open compositions to find the layers that use a
 * given client. InitializeCompositionFiles installs that service, and FinalizeCompositionFiles
 * takes it out only if it is still the installed one.
 */
#include "CompositionFiles.h"

#include "Compositions.h"
#include "LayeredCompositions.h"
#include "FileMngrServices.h"
#include "PrpStrms.h"
#include "ScopeCleanup.h"

using namespace CompositionFilesTexts;

// ---------------------------------------------------------------------------------------------
// The document

TCompositionDocument::TCompositionDocument(std::unique_ptr<TComposition> Composition)
    : composition_(std::move(Composition))
{
    // A null composition is refused here, so the other methods can use composition_ without
    // testing it.
    if (!composition_)
        throw EFileManagerError(FileManagerTexts::SInvalidClientType);
}

// Defined here and not in the header, where TComposition is only declared and unique_ptr could not
// delete it.
TCompositionDocument::~TCompositionDocument() = default;

// No reference is counted for the caller, since AddRef and Release do nothing: the pointer is good
// only as long as the document's owner keeps it. IUnknown is answered with the same pointer as
// IFileManagerClient.
HRESULT TCompositionDocument::QueryInterface(const TGUID& iid, void** object)
{
    if (object == nullptr)
        return E_POINTER;
    if (iid == IFileManagerClient::IID || iid == IUnknown::IID) {
        *object = static_cast<IFileManagerClient*>(this);
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

void TCompositionDocument::Save() { composition_->Save(); }
void TCompositionDocument::SaveAs(const QString& fileName) { composition_->SaveAs(fileName); }
void TCompositionDocument::SaveToFile(const QString& fileName) { composition_->SaveToFile(fileName); }
void TCompositionDocument::SaveToStream(TStream& stream) { composition_->SaveToStream(stream); }
int TCompositionDocument::GetImageIndex() { return composition_->GetImageIndex(); }
QString TCompositionDocument::GetFileName() { return composition_->GetFileName(); }
bool TCompositionDocument::GetModified() { return composition_->GetModified(); }
void TCompositionDocument::SetModified(bool value) { composition_->SetModified(value); }
void TCompositionDocument::AfterReload() { composition_->AfterReload(); }

// ---------------------------------------------------------------------------------------------
// Creators

namespace {

std::unique_ptr<TObject> wrap(std::unique_ptr<TComposition> composition)
{
    return std::make_unique<TCompositionDocument>(std::move(composition));
}

// Reads a content stream written by SaveToStream; the composition comes out unmodified.
void loadFromStream(TComposition& composition, TStream& stream)
{
    std::unique_ptr<TPropertyStream> ps = OpenPropertyStreamOnStream(stream, QString());
    composition.LoadContent(*ps);
}

std::unique_ptr<TComposition> newPlain() { return std::make_unique<TComposition>(); }
std::unique_ptr<TComposition> newLayered() { return std::make_unique<TLayeredComposition>(); }

// Both creators live as long as the program, because the manager is handed their addresses.
const TCompositionFileClientCreator plainCreator(&newPlain);
const TCompositionFileClientCreator layeredCreator(&newLayered);

} // namespace

std::unique_ptr<TObject> TCompositionFileClientCreator::CreateFromFile(const QString& fileName, const QString&) const
{
    std::unique_ptr<TComposition> composition = factory_();
    composition->LoadFromFile(fileName);
    return wrap(std::move(composition));
}

std::unique_ptr<TObject> TCompositionFileClientCreator::CreateFromStream(TStream& stream, const QString&) const
{
    std::unique_ptr<TComposition> composition = factory_();
    loadFromStream(*composition, stream);
    return wrap(std::move(composition));
}

// Names a fresh composition after the file without reading it. The modified flag is cleared last,
// so that giving the name does not count as an edit.
std::unique_ptr<TObject> TCompositionFileClientCreator::CreateForFile(const QString& fileName, int) const
{
    std::unique_ptr<TComposition> composition = factory_();
    composition->SetFileName(fileName);
    composition->SetModified(false);
    return wrap(std::move(composition));
}

std::unique_ptr<TObject> TCompositionFileClientCreator::CreateEmpty(int) const { return wrap(factory_()); }

// The class of the copy comes from this creator's factory, not from the source. A source that is
// not a TCompositionDocument raises an error.
std::unique_ptr<TObject> TCompositionFileClientCreator::CreateCopy(TObject& source, const QString&) const
{
    auto* document = dynamic_cast<TCompositionDocument*>(&source);
    if (document == nullptr)
        throw EFileManagerError(FileManagerTexts::SInvalidClientType);
    // The copy goes through the content stream, so it shares nothing with the source.
    TMemoryStream bytes;
    document->Composition().SaveToStream(bytes);
    // Saving leaves the position at the end of the bytes, so reading has to start again from zero.
    bytes.SetPosition(0);
    std::unique_ptr<TComposition> composition = factory_();
    loadFromStream(*composition, bytes);
    // The content stream does not supply the name here, so it is taken from the source; the flag
    // is cleared after it.
    composition->SetFileName(document->Composition().FileName());
    composition->SetModified(false);
    return wrap(std::move(composition));
}

TFileClientCreatorClass CompositionCreator() { return &plainCreator; }
TFileClientCreatorClass LayeredCompositionCreator() { return &layeredCreator; }

// Searches from the end, where a type registered after the start-up types is found soonest. Key
// and extension must both match; when no entry does, the type is registered and its new index
// returned.
int CompositionFileType()
{
    TFileManager& manager = FileManager();
    // Looked up each time: a new manager (after a restart of the units) has its own registry.
    for (int i = manager.FileTypeCount() - 1; i >= 0; --i) {
        const TFileTypeRegistration* type = manager.FileTypeAt(i);
        if (type->Key == SFileTypeKey && type->Extension == SFileTypeExtension)
            return i;
    }
    return manager.RegisterFileType(SFileTypeName, SFileTypePlural, SFileTypeTitle, SFileTypeKey, SFileTypeExtension);
}

TComposition* CompositionOfClient(const TFileClient* Client)
{
    if (Client == nullptr)
        return nullptr;
    // The cast gives null for a client without a document as well as for a document of another
    // kind.
    auto* document = dynamic_cast<TCompositionDocument*>(Client->Document());
    return document ? &document->Composition() : nullptr;
}

TFileClient* OpenCompositionFile(const QString& FileName, bool Layered, bool Tolerant)
{
    return FileManager().OpenFile(FileName, CompositionFileType(),
                                  Layered ? LayeredCompositionCreator() : CompositionCreator(), Tolerant, QString());
}

// ---------------------------------------------------------------------------------------------
// A layer's client

TLayerFileClient::TLayerFileClient(TFileClient* Client) : client_(Client)
{
    if (client_ == nullptr)
        throw EFileManagerError(FileManagerTexts::SInvalidClientType);
}

TLayerFileClient::~TLayerFileClient() = default;

QString TLayerFileClient::FileName() const { return client_->FileName(); }
int TLayerFileClient::FileType() const { return client_->FileType(); }
bool TLayerFileClient::IsUntitled() const { return client_->IsUntitled(); }
bool TLayerFileClient::IsEditable() const { return client_->IsEditable(); }
void TLayerFileClient::Lock() { client_->Lock(); }
void TLayerFileClient::Unlock(bool Silent) { client_->Unlock(Silent); }
void TLayerFileClient::Reload(bool Notify) { client_->Reload(Notify); }

void TLayerFileClient::Release()
{
    // This object goes even when the release fails (a save refused on the way).
    std::unique_ptr<TLayerFileClient> self(this);
    // client_ is still readable here because self deletes this object only on leaving the method;
    // callers must not touch it afterwards.
    ReleaseFileClient(client_, true);
}

ILayerFileClient* OpenLayerFileClient(const QString& FileName, int FileType, TFileClientCreatorClass Creator,
                                      bool Tolerant, const QString& Params)
{
    TFileClient* client = FileManager().OpenFile(FileName, FileType, Creator, Tolerant, Params);
    // Until the TLayerFileClient exists, nothing owns the use just opened; if making it throws,
    // the guard gives that use back.
    const auto release = OnScopeFailure([&client] { ReleaseFileClient(client, true); });
    return new TLayerFileClient(client);
}

// Another implementation of ILayerFileClient gives null, as does a null argument.
TFileClient* FileClientOfLayerClient(const ILayerFileClient* Client)
{
    auto* own = dynamic_cast<const TLayerFileClient*>(Client);
    return own ? own->Client() : nullptr;
}

// Matches by address, not by file name. The search can stop at the first hit, since a composition
// is owned by a single document.
void RefreshCompositionFileStamp(const TComposition& Composition)
{
    if (!FileManagerExists())
        return;
    TFileManager& manager = FileManager();
    for (int i = 0; i < manager.ClientCount(); ++i) {
        TFileClient* client = manager.Clients(i);
        auto* document = dynamic_cast<TCompositionDocument*>(client->Document());
        if (document && &document->Composition() == &Composition) {
            client->RefreshFileInfo();
            return;
        }
    }
}

std::vector<TCompositionLayer*> ListLayersUsingFileClient(const TFileClient& Client)
{
    std::vector<TCompositionLayer*> result;
    std::vector<TCompositionLayer*> layers;
    for (TComposition* open : CompositionList()) {
        // A plain composition fails this cast, and the null then keeps the page loop from
        // starting.
        auto* composition = dynamic_cast<TLayeredComposition*>(open);
        for (int p = 0; composition && p < composition->GetPageCount(); ++p) {
            // The same vector serves each page, so EnumerateLayers must replace its content and
            // not add to it.
            composition->GetPage(p)->EnumerateLayers(layers, nullptr);
            for (TCompositionLayer* layer : layers)
                if (FileClientOfLayerClient(layer->GetFileClientOfType(Client.FileType())) == &Client)
                    result.push_back(layer);
        }
    }
    return result;
}

namespace {
class TCompositionFileLayerServices final : public IFileLayerServices {
public:
    std::vector<TFileClientLayer> ListLayersUsingFileClient(TFileClient& client) override
    {
        std::vector<TFileClientLayer> result;
        // The leading :: calls the free function; without it the method's own name would hide that
        // one. A layer without ILayerReloadNotify is still listed, with a null notifier.
        for (TCompositionLayer* layer : ::ListLayersUsingFileClient(client))
            result.push_back({layer->Caption(), dynamic_cast<ILayerReloadNotify*>(layer)});
        return result;
    }
};
TCompositionFileLayerServices layerServices;
} // namespace

void InitializeCompositionFiles() { SetFileLayerServices(&layerServices); }

void FinalizeCompositionFiles()
{
    if (FileLayerServices() == &layerServices)
        SetFileLayerServices(nullptr);
}
