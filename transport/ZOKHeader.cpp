/*
 * Reads and writes the extension block, and takes received bodies apart. Both splitBody overloads
 * let splitHead find where the payload starts and differ only in how they cut it from the body;
 * the writing side runs from Build through Write.
 */
#include "ZOKHeader.h"

#include "ZOKBinaryReader.h"
#include "ZOKBinaryWriter.h"

namespace ZOK {

Extensions::Extensions(TraceContext const& context)
    : flags(context.IsNone() ? 0 : kTraceContextFlag), traceContext(context)
{
}

Result Extensions::Read(BinaryReader& reader)
{
    uint8_t value = 0;
    reader.ReadUint8(value); // nothing left reads as 0
    flags = value;
    // Without the flag the context is set back to none, so a reused object keeps nothing from an
    // earlier read.
    traceContext = flags & kTraceContextFlag ? TraceContext::Read(reader) : TraceContext::none;
    return flags > kTraceContextFlag ? E_FAIL : S_OK;
}

Result Extensions::Write(BinaryWriter& writer) const
{
    Result rc = writer.WriteUint8(flags);
    // The context follows only when the flag is set, the same condition Read and the size estimate
    // use.
    if (succeeded(rc) && (flags & kTraceContextFlag))
        rc = traceContext.Write(writer);
    return rc;
}

uint64_t Extensions::GetEstimatedBinarySize() const
{
    return 1 + (flags & kTraceContextFlag ? traceContext.GetEstimatedBinarySize() : 0);
}

Result Extensions::Build(Binary const& payload, Binary& out) const
{
    BinaryWriter writer(GetEstimatedBinarySize());
    Result rc = Write(writer);
    if (succeeded(rc))
        rc = writer.WriteBuffer(payload, BinaryCopyMode::Attach);
    // On failure out is left as it was.
    if (failed(rc))
        return rc;
    out = writer.CreateBinary(false);
    return S_OK;
}

namespace {

// Header and extension record of a body, and where its payload starts.
bool splitHead(Binary const& body, uint64_t& header, uint64_t& offset, std::shared_ptr<Extensions>& extensions)
{
    extensions.reset();
    header = Header::decode(body.GetData(), body.GetSize());
    // Type 1 has no wire form, so no usable body can decode to this value.
    if (header == Header::empty())
        return false;
    // The payload offset starts at the header's wire size. For the bytes 0x20 0x00 the header
    // takes one, the flags byte another, and the payload starts at 2.
    offset = uint64_t(Header::size(header));
    if (Header::isExtended(header)) {
        Binary rest = body.Extract(offset, body.GetSize() - offset);
        BinaryReader reader(rest);
        auto record = std::make_shared<Extensions>();
        if (failed(record->Read(reader)))
            return false;
        // The reader began after the header, so its position is the length of the block alone.
        offset += reader.Tell();
        header = Header::clearExtended(header);
        extensions = std::move(record);
    }
    return true;
}

} // namespace

bool splitBody(Binary const& body, uint64_t& header, Binary& payload, std::shared_ptr<Extensions>& extensions)
{
    uint64_t offset = 0;
    // The record is handed over only on success, so extensions is null whenever this fails.
    if (!splitHead(body, header, offset, extensions)) {
        payload = Binary();
        return false;
    }
    payload = body.Extract(offset, body.GetSize() - offset);
    return true;
}

bool splitBody(Binary&& body, uint64_t& header, Binary& payload, std::shared_ptr<Extensions>& extensions)
{
    uint64_t offset = 0;
    if (!splitHead(body, header, offset, extensions)) {
        payload = Binary();
        return false;
    }
    // The offset is a plain number, so it stays valid while body gives up its handle; on failure
    // body has not been consumed.
    payload = std::move(body).TakeTail(offset);
    return true;
}

} // namespace ZOK
