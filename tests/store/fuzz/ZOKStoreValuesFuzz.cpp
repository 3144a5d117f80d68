// libFuzzer target over the store's readers of wire forms. The first byte picks the
// reader, the rest is its input, in a heap block of exactly its size: a read past it is a
// fault AddressSanitizer reports. Every reader must answer with a code, never crash.
#include "ZOKBinaryReader.h"
#include "ZOKSharedMemoryPool.h"
#include "ZOKStoreEngineNode.h"
#include "ZOKStoreImpl.h"
#include "ZOKStoreSettings.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

using namespace ZOK;

// Names the shared-memory objects of this program alone.
constexpr int kPoolPort = 4733;

class PoolNode : public StoreEngineNode {
public:
    explicit PoolNode(SharedMemoryPool* pool) : pool_(pool) {}
    ~PoolNode() override
    {
        if (pool_)
            pool_->Release();
    }
    SharedMemoryPool* GetSharedMemoryPool() const override { return pool_; }
    void Finalize() override {}

private:
    SharedMemoryPool* pool_;
};

// A master that knows two masters and one key range, with values in a pool of its own.
struct Fixture {
    Fixture()
    {
        store = new StoreImpl(nullptr, "fuzz", true, StoreSettings::UseReplication(),
                              std::make_unique<PoolNode>(SharedMemoryPool::Create(kPoolPort, 0x100000, 0x40000)));
        store->AddMasterIdentifier(HypervisorIdentifier("self", 5000));
        store->AddMasterIdentifier(HypervisorIdentifier("peer", 5001));
        store->AddKeyRangeIndex(HypervisorIdentifier("peer", 5001), HypervisorIdentifier("peer", 5001), 0);
        // A live block, so that references near it are tried.
        value = new StorePointer(16, "0123456789abcdef", false, store);
    }
    ~Fixture()
    {
        value->Release();
        store->Stop();
        store->Release();
    }
    StoreImpl* store;
    StorePointer* value;
};

Fixture& fixture()
{
    // Released at exit, so that the pool's objects leave the host's shared memory.
    static Fixture f;
    return f;
}

void release(StorePointer* p)
{
    if (p)
        p->Release();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    if (!size)
        return 0;
    Fixture& f = fixture();
    size_t n = size - 1;
    Binary input;
    if (n) {
        char* block = allocateArrayChar(n);
        std::memcpy(block, data + 1, n);
        input = Binary(block, n, deallocateArrayChar);
    }
    BinaryReader reader(input);
    switch (data[0] % 7) {
    case 0: {
        TimestampValue v;
        (void)v.Read(reader);
        break;
    }
    case 1: {
        TimestampValue v;
        (void)v.FullRead(f.store, reader);
        break;
    }
    case 2: {
        TimestampValue v;
        if (succeeded(v.Read(reader)))
            (void)v.CorrectAfterForeignSending(reader, f.store);
        break;
    }
    case 3: {
        StorePointer* p = nullptr;
        if (succeeded(StorePointer::read(reader, p, f.store)) && p && p->HasData()) {
            // Whatever opened must be whole: read every byte of it.
            volatile char sink = 0;
            for (uint64_t i = 0; i < p->GetLength(); ++i)
                sink = sink + p->GetData()[i];
            (void)p->GetTimeBegin();
        }
        release(p);
        break;
    }
    case 4: {
        StorePointer* p = nullptr;
        (void)StorePointer::fullRead(reader, p, f.store);
        release(p);
        break;
    }
    case 5: {
        StoreImpl::KeyRangeIndex index;
        (void)index.Read(reader);
        break;
    }
    default:
        (void)f.store->ReadKeyRangeIndex(reader);
        break;
    }
    return 0;
}
