/*
 * Writes keys and store values to the wire and reads them back, as single entries, counted tables
 * or bare key lists. The public methods choose between the plain and the full functions of
 * StorePointer and pass them to shared helpers, so both forms have the same layout around the
 * value. Values that are read come with a reference, which passes to the caller or its index.
 * Stopping the node's runtime is done here too.
 */
#include "ZOKStoreNode.h"

#include "ZOKBinaryReader.h"
#include "ZOKBinaryWriter.h"
#include "ZOKNodeImpl.h"

namespace ZOK {

namespace {

// The smallest entry of each form: a key and the -1 of no value.
constexpr uint64_t kMinEntry = 16;
// Entries of a key list carry no value, so their minimum is the key alone.
constexpr uint64_t kKeySize = 8;

using ValueWriter = Result (*)(BinaryWriter&, StorePointer const*);
using ValueReader = Result (*)(BinaryReader&, StorePointer*&, StoreImpl const*);

Result writeKeyPtrWith(BinaryWriter& writer, uint64_t key, StorePointer const* value, ValueWriter write)
{
    if (failed(writer.WriteUint64(key)))
        return E_FAIL;
    return write(writer, value);
}

// On failure value is null, even when the reader had already produced one, so the caller has
// nothing to release. On success it may also be null, for an entry without a value.
Result readKeyPtrWith(BinaryReader& reader, uint64_t& key, StorePointer*& value, StoreImpl const* store,
                      ValueReader read)
{
    value = nullptr;
    if (failed(reader.ReadUint64(key)))
        return E_FAIL;
    Result rc = read(reader, value, store);
    if (failed(rc) && value) {
        value->Release();
        value = nullptr;
    }
    return rc;
}

Result writeKeyIndexWith(BinaryWriter& writer, KeyIndex const& index, ValueWriter write)
{
    if (failed(writer.WriteUint64(index.size())))
        return E_OUTOFMEMORY;
    for (auto const& [key, value] : index) {
        if (Result rc = writeKeyPtrWith(writer, key, value, write); failed(rc))
            return rc;
    }
    return S_OK;
}

// The count, refused when the rest cannot hold that many entries of minEntry bytes.
Result readCount(BinaryReader& reader, uint64_t minEntry, uint64_t& count)
{
    if (failed(reader.ReadUint64(count)))
        return E_FAIL;
    // Dividing the bytes left, rather than multiplying the count, cannot overflow on a huge count.
    // With 50 bytes left and entries of 16, a count of 3 passes and 4 is refused.
    return count > (reader.GetSize() - reader.Tell()) / minEntry ? E_FAIL : S_OK;
}

// A failure midway leaves the entries already read in the index, and their values are still the
// caller's to release.
Result readKeyIndexWith(BinaryReader& reader, KeyIndex& index, StoreImpl const* store, ValueReader read,
                        bool update)
{
    uint64_t count = 0;
    if (Result rc = readCount(reader, kMinEntry, count); failed(rc))
        return rc;
    for (uint64_t i = 0; i < count; ++i) {
        uint64_t key = 0;
        StorePointer* value = nullptr;
        if (Result rc = readKeyPtrWith(reader, key, value, store, read); failed(rc))
            return rc;
        // Decides what a repeated key does: with update the later value replaces the earlier one,
        // otherwise the first stays and the reference just read is dropped.
        if (update) {
            insertOrUpdateKeyIndex(index, key, value);
        } else if (!insertKeyIndex(index, key, value).second && value) {
            value->Release();
        }
    }
    return S_OK;
}

} // namespace

// Stop comes before Join, which waits for the runtime to end. Without a runtime there is nothing
// to do.
void StoreNode::Finalize()
{
    if (NodeImpl* impl = GetImpl()) {
        impl->Stop();
        impl->Join();
    }
}

Result StoreNode::writeKeyPtr(BinaryWriter& writer, uint64_t key, StorePointer const* value)
{
    return writeKeyPtrWith(writer, key, value, &StorePointer::write);
}

Result StoreNode::fullWriteKeyPtr(BinaryWriter& writer, uint64_t key, StorePointer const* value)
{
    return writeKeyPtrWith(writer, key, value, &StorePointer::fullWrite);
}

Result StoreNode::readKeyPtr(BinaryReader& reader, uint64_t& key, StorePointer*& value, StoreImpl const* store)
{
    return readKeyPtrWith(reader, key, value, store, &StorePointer::read);
}

Result StoreNode::fullReadKeyPtr(BinaryReader& reader, uint64_t& key, StorePointer*& value, StoreImpl const* store)
{
    return readKeyPtrWith(reader, key, value, store, &StorePointer::fullRead);
}

Result StoreNode::writeKeyIndex(BinaryWriter& writer, KeyIndex const& index)
{
    return writeKeyIndexWith(writer, index, &StorePointer::write);
}

Result StoreNode::fullWriteKeyIndex(BinaryWriter& writer, KeyIndex const& index)
{
    return writeKeyIndexWith(writer, index, &StorePointer::fullWrite);
}

// Writes the layout readKeyList reads: a count, then the keys without their values.
Result StoreNode::writeKeyList(BinaryWriter& writer, KeyIndex const& index)
{
    if (failed(writer.WriteUint64(index.size())))
        return E_OUTOFMEMORY;
    for (auto const& entry : index) {
        if (failed(writer.WriteUint64(entry.first)))
            return E_OUTOFMEMORY;
    }
    return S_OK;
}

Result StoreNode::readKeyIndex(BinaryReader& reader, KeyIndex& index, StoreImpl const* store)
{
    return readKeyIndexWith(reader, index, store, &StorePointer::read, false);
}

Result StoreNode::fullReadKeyIndex(BinaryReader& reader, KeyIndex& index, StoreImpl const* store)
{
    return readKeyIndexWith(reader, index, store, &StorePointer::fullRead, true);
}

// The keys enter the index with null values, ready to be filled, and a repeated key takes one
// entry. An empty list succeeds, which the snapshot handlers take as a request for everything.
Result StoreNode::readKeyList(BinaryReader& reader, KeyIndex& index)
{
    uint64_t count = 0;
    if (Result rc = readCount(reader, kKeySize, count); failed(rc))
        return rc;
    for (uint64_t i = 0; i < count; ++i) {
        uint64_t key = 0;
        if (failed(reader.ReadUint64(key)))
            return E_FAIL;
        insertKeyIndex(index, key, nullptr);
    }
    return S_OK;
}

// Drops the keys that were left without a value; being null, they hold no reference to release.
void StoreNode::cleanKeyIndex(KeyIndex& index) { std::erase_if(index, [](auto const& entry) { return !entry.second; }); }

} // namespace ZOK
