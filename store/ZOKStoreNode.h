// The node base of a store's master and slave: a node facade on an existing
// implementation that serves one StoreImpl, with the store protocol's names and the codecs
// of key pointers, key indexes and key lists that the messages and the history stream
// share. The fixed headers of the requests are in ZOKStoreProtocol.h.
//
// The codecs take no lock; a caller that reads or inserts into a store holds its lock.
#pragma once

#include "ZOKNode.h"
#include "ZOKResult.h"
#include "ZOKStoreEngineNode.h"
#include "ZOKStorePointer.h"

#include <cstdint>

namespace ZOK {

class BinaryReader;
class BinaryWriter;
class HypervisorIdentifier;
class NodeImpl;
class StoreImpl;
class TimestampValue;

class StoreNode : public Node, public StoreEngineNode {
public:
    static constexpr char const* masterPrefixName = "zok.store.";
    static constexpr char const* slavePrefixName = "zok.local.store.";
    static constexpr char const* slaveDistantPrefixName = "zok.distant.store.";
    static constexpr char const* addMastersEventName = "zok.AddMastersEvent";

    StoreNode(NodeImpl& impl, StoreImpl& store) : Node(impl), store_(&store) {}

    StoreImpl* GetStore() const { return store_; }
    SharedMemoryPool* GetSharedMemoryPool() const override { return pool_; }
    // Stops the node and waits for its thread.
    void Finalize() override;
    Result Reset() override = 0;
    Result Save(std::string const& path) override = 0;
    Result Load(std::string const& path) override = 0;

    // u64 key, then the value in shared-memory reference form (writeKeyPtr) or
    // self-contained form (fullWriteKeyPtr); value may be null.
    static Result writeKeyPtr(BinaryWriter& writer, uint64_t key, StorePointer const* value);
    static Result fullWriteKeyPtr(BinaryWriter& writer, uint64_t key, StorePointer const* value);
    // value is null for -1; a failed value read leaves nothing to release.
    static Result readKeyPtr(BinaryReader& reader, uint64_t& key, StorePointer*& value, StoreImpl const* store);
    static Result fullReadKeyPtr(BinaryReader& reader, uint64_t& key, StorePointer*& value, StoreImpl const* store);
    // u64 count, then the entries in key order. E_OUTOFMEMORY when the count does not
    // fit, E_FAIL for an entry's key, else the first failing value's code.
    static Result writeKeyIndex(BinaryWriter& writer, KeyIndex const& index);
    static Result fullWriteKeyIndex(BinaryWriter& writer, KeyIndex const& index);
    // u64 count, then the keys.
    static Result writeKeyList(BinaryWriter& writer, KeyIndex const& index);
    // Readers: a count beyond what the rest can hold at the entries' smallest size is
    // refused with E_FAIL before anything is read; entries read before a failure stay.
    static Result readKeyIndex(BinaryReader& reader, KeyIndex& index, StoreImpl const* store);
    static Result fullReadKeyIndex(BinaryReader& reader, KeyIndex& index, StoreImpl const* store);
    static Result readKeyList(BinaryReader& reader, KeyIndex& index);
    // Removes the entries without value.
    static void cleanKeyIndex(KeyIndex& index);

protected:
    SharedMemoryPool* pool_ = nullptr; // set by the master or the slave

private:
    StoreImpl* const store_;
};

} // namespace ZOK
