/*
 * Builds the byte strings of store requests and reads a store's state back for comparison. A
 * request is a StoreHeader made for its opcode, with its fields set, followed by any values in the
 * form that selfContained or noValue gives. The reading functions take the store's read lock
 * themselves and return copies.
 */
#include "ZOKTestStoreRequests.h"

#include "ZOKBinaryWriter.h"
#include "ZOKTestStore.h"

namespace ZOK::test {

namespace Field = StoreHeaderField;

std::string lengthPrefixed(std::string const& text) { return le32(uint32_t(text.size())) + text; }

std::string opcodeByte(StoreOpcode opcode) { return std::string(1, char(opcode)); }

// The text "abc" becomes eleven bytes: the 64-bit length 3, then the three characters.
std::string selfContained(std::string const& value) { return le64(value.size()) + value; }

// Eight 0xFF bytes in place of a length, with nothing after them.
std::string noValue() { return le64(~uint64_t(0)); }

std::string headerBytes(StoreHeader const& header) { return std::string(header.Data(), header.GetSize()); }

std::string putRequest(uint32_t slot, uint64_t key, std::string const& valueForm, bool answer)
{
    StoreHeader h(StoreOpcode::Put);
    // The answer flag is kFlag1 here but kFlag2 in a Commit, where kFlag1 carries deleteOthers.
    h.SetByte(Field::kFlag1, answer ? 1 : 0);
    h.SetU32(Field::kSlot, slot);
    h.SetU64(Field::kPutKey, key);
    return headerBytes(h) + valueForm;
}

std::string getRequest(uint32_t slot, uint64_t key, TimestampValue at)
{
    StoreHeader h(StoreOpcode::Get);
    h.SetU32(Field::kSlot, slot);
    h.SetStamp(Field::kStamp, at);
    h.SetU64(Field::kGetKey, key);
    return headerBytes(h);
}

std::string commitRequest(uint32_t slot, std::vector<std::pair<uint64_t, std::string>> const& entries,
                          bool deleteOthers, bool answer)
{
    StoreHeader h(StoreOpcode::Commit);
    h.SetByte(Field::kFlag1, deleteOthers ? 1 : 0);
    h.SetByte(Field::kFlag2, answer ? 1 : 0);
    h.SetU32(Field::kSlot, slot);
    // The 64-bit count comes first, then the entries in the order given; nothing here sorts them.
    std::string out = headerBytes(h) + le64(entries.size());
    for (auto const& [key, form] : entries)
        out += le64(key) + form;
    return out;
}

std::string releaseRequest(StoreOpcode opcode, uint32_t slot)
{
    StoreHeader h(opcode);
    h.SetU32(Field::kSlot, slot);
    return headerBytes(h);
}

std::string rollbackRequest(TimestampValue target)
{
    StoreHeader h(StoreOpcode::Rollback);
    h.SetStamp(Field::kStamp, target);
    return headerBytes(h);
}

std::map<uint64_t, std::string> storeContents(StoreImpl& store)
{
    std::map<uint64_t, std::string> out;
    // Held for the whole walk, as the index and its values are read in place.
    StoreImpl::ScopedLock lock(store, StoreImpl::ScopedLock::kRead);
    for (auto const& [key, value] : store.GetCurrentKeyIndex())
        if (value && !value->IsDeleted())
            out[key] = std::string(value->GetData(), value->GetLength());
    return out;
}

std::string historyStream(StoreImpl& store)
{
    BinaryWriter writer;
    bool noCreatedKey = true;
    StoreImpl::ScopedLock lock(store, StoreImpl::ScopedLock::kRead);
    store.WriteHistory(writer, noCreatedKey);
    return written(writer);
}

} // namespace ZOK::test
