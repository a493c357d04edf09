// The stream adapter of the interface layer: a platform stream exposed as an IStream.
#include "ComObj.h"

#include <limits>
#include <new>

TStreamAdapter::TStreamAdapter(TStream& stream) : stream_(&stream) {}

// Members initialise in declaration order, stream_ before owned_, so get() runs while the
// parameter still holds the pointer; swapping the two declarations would leave stream_ null.
TStreamAdapter::TStreamAdapter(std::unique_ptr<TStream> stream) : stream_(stream.get()), owned_(std::move(stream)) {}

TStreamAdapter::~TStreamAdapter() = default;

HRESULT TStreamAdapter::Read(void* buffer, uint32_t count, uint32_t* done)
{
    if (done)
        *done = 0;
    if (!buffer && count > 0)
        return STG_E_INVALIDPOINTER;
    try {
        const int64_t n = stream_->Read(buffer, count);
        // A negative result counts as zero bytes and the call still succeeds, so callers detect
        // the end of the stream by the count, not the code.
        if (done)
            *done = static_cast<uint32_t>(std::max<int64_t>(n, 0));
        return S_OK;
    } catch (const std::exception&) {
        return STG_E_READFAULT;
    }
}

HRESULT TStreamAdapter::Write(const void* buffer, uint32_t count, uint32_t* done)
{
    if (done)
        *done = 0;
    if (!buffer && count > 0)
        return STG_E_INVALIDPOINTER;
    try {
        const int64_t n = stream_->Write(buffer, count);
        if (done)
            *done = static_cast<uint32_t>(std::max<int64_t>(n, 0));
        // Unlike a short read, a short write fails: with count 100 and 60 bytes taken, *done is 60
        // and the result is STG_E_MEDIUMFULL.
        return n < static_cast<int64_t>(count) ? STG_E_MEDIUMFULL : S_OK;
    } catch (const std::bad_alloc&) {
        // std::bad_alloc derives from std::exception, so this handler must come first, or a memory
        // shortage would be reported as STG_E_WRITEFAULT.
        return E_OUTOFMEMORY;
    } catch (const std::exception&) {
        return STG_E_WRITEFAULT;
    }
}

HRESULT TStreamAdapter::Seek(int64_t offset, int32_t origin, uint64_t* newPosition)
{
    if (origin < STREAM_SEEK_SET || origin > STREAM_SEEK_END)
        return STG_E_INVALIDFUNCTION;
    try {
        const int64_t pos = stream_->Seek(offset, static_cast<TSeekOrigin>(origin));
        // A negative position means the seek failed; *newPosition is then left unwritten.
        if (pos < 0)
            return STG_E_INVALIDFUNCTION;
        if (newPosition)
            *newPosition = static_cast<uint64_t>(pos);
        return S_OK;
    } catch (const std::exception&) {
        return STG_E_INVALIDFUNCTION;
    }
}

HRESULT TStreamAdapter::SetSize(uint64_t newSize)
{
    // Above the int64_t maximum the cast below would turn the size negative.
    if (newSize > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return STG_E_INVALIDFUNCTION;
    try {
        stream_->SetSize(static_cast<int64_t>(newSize));
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (const std::exception&) {
        return E_FAIL;
    }
}

HRESULT TStreamAdapter::Stat(uint64_t* size)
{
    if (!size)
        return STG_E_INVALIDPOINTER;
    try {
        const int64_t n = stream_->Size();
        if (n < 0)
            return E_FAIL;
        *size = static_cast<uint64_t>(n);
        return S_OK;
    } catch (const std::exception&) {
        return E_FAIL;
    }
}
