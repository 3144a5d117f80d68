/*
 * Orders version stamps and moves them through byte streams in two shapes: twelve raw bytes, and a
 * portable shape in which the master index becomes a 0 or 1 flag followed, for 1, by the master's
 * identifier. ForeignFlag makes that translation for both sending paths, and ReadForeignIndex
 * undoes it for both receiving paths. The readers fill locals first and assign the stamp only once
 * the reads and the lookup succeeded, so a failure leaves it as it was.
 */
#include "ZOKTimestampValue.h"

#include "ZOKBinaryReader.h"
#include "ZOKBinaryWriter.h"
#include "ZOKHypervisorIdentifier.h"
#include "ZOKStoreImpl.h"

namespace ZOK {

int TimestampValue::Compare(TimestampValue const& other, std::vector<HypervisorIdentifier> const* identifiers) const
{
    if (int c = CompareTime(other))
        return c;
    uint32_t a = GetIndex();
    uint32_t b = other.GetIndex();
    // Two indexes with equal identifiers fall through to the next flag, so stamps can compare as 0
    // here while IsEqual still tells them apart.
    if (identifiers && a != b && a < identifiers->size() && b < identifiers->size()) {
        if (int c = (*identifiers)[a].Compare((*identifiers)[b]))
            return c;
    }
    return IsNext() == other.IsNext() ? 0 : (IsNext() ? 1 : -1);
}

bool TimestampValue::Comparator::operator()(TimestampValue const& a, TimestampValue const& b) const
{
    return store->Compare(a, b) < 0;
}

Result TimestampValue::Write(BinaryWriter& writer) const
{
    if (failed(writer.WriteUint64(time_)))
        return E_FAIL;
    if (failed(writer.WriteUint32(extended_)))
        return E_OUTOFMEMORY;
    return S_OK;
}

Result TimestampValue::Read(BinaryReader& reader)
{
    uint64_t time = 0;
    uint32_t extended = 0;
    Result rc = reader.ReadUint64(time);
    if (succeeded(rc))
        rc = reader.ReadUint32(extended);
    if (failed(rc))
        return rc;
    time_ = time;
    extended_ = extended;
    return S_OK;
}

Result TimestampValue::ForeignFlag(StoreImpl const* store, HypervisorIdentifier& identifier, uint32_t& flag) const
{
    flag = 0;
    // An entry with port 0 and an empty hostname counts as unnamed: index 0 then travels with flag
    // 0, but index 3 fails.
    if (store && succeeded(store->GetMasterIdentifier(GetIndex(), identifier)) &&
        (identifier.GetPort() || !identifier.GetHostname().empty()))
        flag = 1;
    else if (!IsLocal())
        return E_FAIL; // a master no table names: master 0 on the other side would be wrong
    return S_OK;
}

Result TimestampValue::FullWrite(StoreImpl const* store, BinaryWriter& writer) const
{
    HypervisorIdentifier identifier;
    uint32_t flag = 0;
    if (failed(ForeignFlag(store, identifier, flag)))
        return E_FAIL;
    // With a named master, an extended time of 0x80000005 goes out as 0x80000001.
    if (failed(writer.WriteUint64(time_)) || failed(writer.WriteUint32((extended_ & kNextFlag) | flag)))
        return E_FAIL;
    return flag ? identifier.Write(writer) : S_OK;
}

Result TimestampValue::ReadForeignIndex(StoreImpl const* store, BinaryReader& reader, uint32_t& index) const
{
    HypervisorIdentifier identifier;
    if (failed(identifier.Read(reader)))
        return E_FAIL;
    unsigned found = 0;
    if (!store || failed(store->GetMasterIndex(identifier, found)))
        return E_PENDING;
    index = found;
    return S_OK;
}

Result TimestampValue::FullRead(StoreImpl const* store, BinaryReader& reader)
{
    uint64_t time = 0;
    uint32_t extended = 0;
    if (failed(reader.ReadUint64(time)) || failed(reader.ReadUint32(extended)))
        return E_FAIL;
    uint32_t index = 0;
    if (extended & kIndexMask) {
        if (Result rc = ReadForeignIndex(store, reader, index); failed(rc))
            return rc;
    }
    time_ = time;
    extended_ = (extended & kNextFlag) | (index & kIndexMask);
    return S_OK;
}

Result TimestampValue::ValueForForeignSending(TimestampValue& out, HypervisorIdentifier& identifier,
                                              StoreImpl const* store) const
{
    uint32_t flag = 0;
    if (failed(ForeignFlag(store, identifier, flag)))
        return E_FAIL;
    out = FromParts(time_, (extended_ & kNextFlag) | flag);
    return S_OK;
}

Result TimestampValue::FinishWriteForForeignSending(BinaryWriter& writer, HypervisorIdentifier const& identifier) const
{
    // Must run on the stamp made by ValueForForeignSending, whose low bits are the flag; the
    // original stamp's index could be 0 although the flag sent was 1.
    return GetIndex() ? identifier.Write(writer) : S_OK;
}

Result TimestampValue::CorrectAfterForeignSending(BinaryReader& reader, StoreImpl const* store)
{
    // The low bits still hold the flag at this point, so IsLocal means that no identifier follows
    // in the stream.
    if (IsLocal())
        return S_OK;
    uint32_t index = 0;
    if (Result rc = ReadForeignIndex(store, reader, index); failed(rc))
        return rc;
    SetIndex(index);
    return S_OK;
}

} // namespace ZOK
