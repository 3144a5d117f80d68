// libFuzzer target over the store's readers of history streams, store files, key sets,
// Timestamps from other processes, and the store protocol's decoders. The first byte picks the reader, the rest is its input,
// in a heap block of exactly its size. Every reader must answer with a code, never crash,
// and never allocate a length its input does not hold.
#include "ZOKBinaryReader.h"
#include "ZOKStoreEngineNode.h"
#include "ZOKStoreImpl.h"
#include "ZOKStoreNode.h"
#include "ZOKStoreProtocol.h"
#include "ZOKStoreSettings.h"
#include "ZOKTimestamp.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

using namespace ZOK;
using Lock = StoreImpl::ScopedLock;

class HeapNode : public StoreEngineNode {
public:
    SharedMemoryPool* GetSharedMemoryPool() const override { return nullptr; }
    void Finalize() override {}
};

// A master that knows two masters and the peer's key range 0, and a local store for files.
struct Fixture {
    Fixture()
    {
        master = new StoreImpl(nullptr, "fuzz", true, StoreSettings::UseReplication(), std::make_unique<HeapNode>());
        master->AddMasterIdentifier(HypervisorIdentifier("self", 5000));
        master->AddMasterIdentifier(peer);
        master->AddKeyRangeIndex(peer, peer, 0);
        local = new StoreImpl();
    }
    ~Fixture()
    {
        for (StoreImpl* store : {master, local}) {
            store->Stop();
            store->Release();
        }
    }
    HypervisorIdentifier const peer{"peer", 5001};
    StoreImpl* master;
    StoreImpl* local;
};

Fixture& fixture()
{
    static Fixture f;
    return f;
}

// Keeps the stores small from one input to the next.
void reset(StoreImpl& store)
{
    Lock lock(store, Lock::kWrite);
    store.ResetInternal();
}

// A key set whose keys are made integer keys: an untranslatable created key would make the
// reader wait for its range's declaration, which no input can bring.
void maskKeys(std::string& input)
{
    if (input.size() < 8)
        return;
    uint32_t length = 0;
    std::memcpy(&length, input.data() + 4, 4);
    size_t keys = 8 + size_t(length) + 8;
    for (size_t at = keys; at + 8 <= input.size() && at >= keys; at += 8)
        std::memset(&input[at + 4], 0, 3);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    if (!size)
        return 0;
    Fixture& f = fixture();
    std::string bytes(reinterpret_cast<char const*>(data + 1), size - 1);
    int const which = data[0] % 13;
    if (which == 3)
        maskKeys(bytes);
    Binary input;
    if (!bytes.empty()) {
        char* block = allocateArrayChar(bytes.size());
        std::memcpy(block, bytes.data(), bytes.size());
        input = Binary(block, bytes.size(), deallocateArrayChar);
    }
    BinaryReader reader(input);
    switch (which) {
    case 0:
    case 1: {
        {
            Lock lock(*f.master, Lock::kWrite);
            (void)f.master->ReadHistory(reader, which == 0 ? &f.peer : nullptr);
        }
        reset(*f.master);
        break;
    }
    case 2: {
        {
            Lock lock(*f.master, Lock::kWrite);
            (void)f.master->ReadKeyWithHistory(reader);
        }
        reset(*f.master);
        break;
    }
    case 3: {
        std::vector<Key> keys;
        (void)f.master->ReadKeys(reader, keys);
        break;
    }
    case 4: {
        Timestamp out;
        (void)f.master->ReadTimestamp(reader, out);
        break;
    }
    case 5:
        (void)f.local->LoadFile(input);
        reset(*f.local);
        break;
    case 6: {
        StoreHeader header(StoreOpcode::Get);
        (void)StoreHeader::Read(reader, header);
        break;
    }
    case 7: {
        Result code = S_OK;
        StorePointer* value = nullptr;
        (void)StoreReply::ReadGet(reader, code, value, f.master);
        if (value)
            value->Release();
        break;
    }
    case 8: {
        Result code = S_OK;
        TimestampValue stamp;
        (void)StoreReply::ReadRollback(reader, code, stamp);
        break;
    }
    case 9: {
        uint32_t observer = 0;
        uint64_t time = 0;
        KeyIndex changed;
        (void)StoreReply::ReadNotification(reader, observer, time, changed, f.master);
        releaseKeyIndex(changed);
        break;
    }
    default: {
        KeyIndex index;
        if (which == 10)
            (void)StoreNode::readKeyIndex(reader, index, f.master);
        else if (which == 11)
            (void)StoreNode::fullReadKeyIndex(reader, index, f.master);
        else
            (void)StoreNode::readKeyList(reader, index);
        releaseKeyIndex(index);
        break;
    }
    }
    return 0;
}
