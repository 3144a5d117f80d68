/*
 * Turns store requests and replies into bytes and back. A request header's shape comes from one
 * table row, which sets its size, the length a payload must have and the spans that are copied, so
 * writing and reading follow the same layout. Replies have no table: a reader takes the fields in
 * the order the writer put them, starting after the marker byte, except that the notification
 * reader checks its own opcode. Values travel as shared-memory references or with their bytes, and
 * a reader hands over one reference on each non-null value it yields.
 */
#include "ZOKStoreProtocol.h"

#include "ZOKBinaryReader.h"
#include "ZOKBinaryWriter.h"
#include "ZOKStoreNode.h"

namespace ZOK {

namespace {

struct Span {
    uint8_t offset;
    uint8_t width;
};

// One fixed-header layout: its size and the spans of its fields (the opcode included).
struct Layout {
    StoreOpcode opcode;
    uint8_t size;
    // Seven fits the fullest row, TreatSnapshot; shorter rows end in zero-width spans, for which
    // Read copies nothing.
    std::array<Span, 7> fields;
};

constexpr Span kOp{0, 1};
constexpr Span kByte1{1, 1};
constexpr Span kByte2{2, 1};
constexpr Span kByte3{3, 1};
constexpr Span kSlot{4, 4};
constexpr Span kTime{8, 8};
constexpr Span kExtended{16, 4};

// Each span must end within its row's size, and no size may exceed kMaxSize, because Read copies
// without checking again. Get, for example, covers bytes 0, 1, 4 to 19 and 24 to 31 of 32, leaving
// 2, 3 and 20 to 23 as padding.
constexpr Layout kLayouts[] = {
    {StoreOpcode::ReleaseSlot, 8, {kOp, kSlot}},
    {StoreOpcode::ReleaseValue, 8, {kOp, kSlot}},
    {StoreOpcode::ReleaseKeyIndex, 8, {kOp, kSlot}},
    {StoreOpcode::WaitMasters, 24, {kOp, kByte1, kTime, kExtended}},
    {StoreOpcode::Get, 32, {kOp, kByte1, kSlot, kTime, kExtended, Span{24, 8}}},
    {StoreOpcode::Put, 16, {kOp, kByte1, kByte2, kSlot, Span{8, 8}}},
    {StoreOpcode::Commit, 8, {kOp, kByte1, kByte2, kByte3, kSlot}},
    {StoreOpcode::MasterPut, 24, {kOp, kByte1, kByte2, kTime, Span{16, 8}}},
    {StoreOpcode::MasterCommit, 16, {kOp, kByte1, kTime}},
    {StoreOpcode::Rollback, 24, {kOp, kByte1, kTime, kExtended}},
    {StoreOpcode::TreatSnapshot, 24, {kOp, kByte1, kByte2, kByte3, kSlot, kTime, kExtended}},
    {StoreOpcode::SetEldestTimestamp, 24, {kOp, kByte1, kTime, kExtended}},
    {StoreOpcode::SetPersistent, 24, {kOp, kByte1, kTime, kExtended}},
    {StoreOpcode::GetTimestamps, 40, {kOp, kByte1, kTime, kExtended, Span{24, 8}, Span{32, 4}}},
};

Layout const* layoutOf(StoreOpcode opcode)
{
    for (Layout const& layout : kLayouts)
        if (layout.opcode == opcode)
            return &layout;
    return nullptr;
}

} // namespace

size_t StoreHeader::SizeOf(StoreOpcode opcode)
{
    Layout const* layout = layoutOf(opcode);
    return layout ? layout->size : 0;
}

// An opcode without a row would give size 0, and Write would then send no bytes at all.
StoreHeader::StoreHeader(StoreOpcode opcode) : size_(SizeOf(opcode)) { image_[0] = char(opcode); }

Result StoreHeader::Write(BinaryWriter& writer) const { return writer.WriteBytes(image_.data(), size_); }

Result StoreHeader::Read(BinaryReader& reader, StoreHeader& out)
{
    // The opcode is read on its own first because it decides how many bytes the header needs; the
    // second seek then takes the header whole.
    uint8_t opcode = 0;
    if (failed(reader.Seek(0)) || failed(reader.ReadUint8(opcode)))
        return E_FAIL;
    Layout const* layout = layoutOf(StoreOpcode(opcode));
    char const* bytes = nullptr;
    if (!layout || failed(reader.Seek(0)) || failed(reader.ReadBuffer(layout->size, bytes))) {
        reader.Seek(0);
        return E_FAIL;
    }
    StoreHeader header;
    header.size_ = layout->size;
    // Only the fields: padding stays zero whatever the sender put there.
    for (Span const& span : layout->fields)
        std::memcpy(header.image_.data() + span.offset, bytes + span.offset, span.width);
    out = header;
    return S_OK;
}

// ---- Replies

Result StoreReply::WriteGet(BinaryWriter& writer, Result code, bool selfContained, StorePointer const* value)
{
    if (failed(writer.WriteUint8(kMarker)) || failed(writer.WriteInt32(code)) ||
        failed(writer.WriteUint8(selfContained ? 1 : 0)))
        return E_OUTOFMEMORY;
    // Any code but S_OK drops the value; null becomes the u64 -1 in both forms, so ReadGet finds a
    // value field whatever the code.
    StorePointer const* sent = code == S_OK ? value : nullptr;
    return selfContained ? StorePointer::fullWrite(writer, sent) : StorePointer::write(writer, sent);
}

Result StoreReply::ReadGet(BinaryReader& reader, Result& code, StorePointer*& value, StoreImpl const* store)
{
    value = nullptr;
    int32_t read = 0;
    uint8_t selfContained = 0;
    if (failed(reader.ReadInt32(read)) || failed(reader.ReadUint8(selfContained)))
        return E_FAIL;
    // This is the sender's result; the return value only tells whether decoding worked.
    code = read;
    Result rc = selfContained ? StorePointer::fullRead(reader, value, store) : StorePointer::read(reader, value, store);
    // fullRead may fail with E_OUTOFMEMORY and still hand out an object, which would leak if it
    // were not released here.
    if (failed(rc) && value) {
        value->Release();
        value = nullptr;
    }
    return rc;
}

Result StoreReply::WriteStamp(BinaryWriter& writer, TimestampValue const& stamp)
{
    if (failed(writer.WriteUint8(kMarker)))
        return E_OUTOFMEMORY;
    return failed(stamp.Write(writer)) ? E_OUTOFMEMORY : S_OK;
}

Result StoreReply::WriteRollback(BinaryWriter& writer, Result code, TimestampValue const& stamp)
{
    if (failed(writer.WriteUint8(kMarker)) || failed(writer.WriteInt32(code)))
        return E_OUTOFMEMORY;
    return failed(stamp.Write(writer)) ? E_OUTOFMEMORY : S_OK;
}

Result StoreReply::ReadRollback(BinaryReader& reader, Result& code, TimestampValue& stamp)
{
    int32_t read = 0;
    if (failed(reader.ReadInt32(read)) || failed(stamp.Read(reader)))
        return E_FAIL;
    // Set only once the stamp was read too, so a truncated reply leaves the caller's code
    // unchanged.
    code = read;
    return S_OK;
}

Result StoreReply::WriteNotification(BinaryWriter& writer, uint32_t observer, uint64_t time, KeyIndex const& changed)
{
    if (failed(writer.WriteUint8(uint8_t(StoreOpcode::ObserverNotification))) || failed(writer.WriteUint32(observer)) ||
        failed(writer.WriteUint64(time)))
        return E_OUTOFMEMORY;
    // No entry count is sent: entries run to the payload's end, and an empty map gives just 1 + 4
    // + 8 = 13 bytes.
    for (auto const& [key, value] : changed) {
        if (Result rc = StoreNode::fullWriteKeyPtr(writer, key, value); failed(rc))
            return rc;
    }
    return S_OK;
}

Result StoreReply::ReadNotification(BinaryReader& reader, uint32_t& observer, uint64_t& time, KeyIndex& changed,
                                    StoreImpl const* store)
{
    uint8_t opcode = 0;
    if (failed(reader.ReadUint8(opcode)) || opcode != uint8_t(StoreOpcode::ObserverNotification) ||
        failed(reader.ReadUint32(observer)) || failed(reader.ReadUint64(time)))
        return E_FAIL;
    while (reader.Remains()) {
        uint64_t key = 0;
        StorePointer* value = nullptr;
        if (Result rc = StoreNode::fullReadKeyPtr(reader, key, value, store); failed(rc))
            return rc;
        // Deleted and absent values both reach the caller as null, so it has one case to test.
        if (value && value->IsDeleted()) {
            value->Release();
            value = nullptr;
        }
        // The map takes over the reference; if a key comes twice, the later value wins and the
        // earlier one is released.
        insertOrUpdateKeyIndex(changed, key, value);
    }
    return S_OK;
}

} // namespace ZOK
