// libFuzzer target over the store master's dispatch: the input is one store message from
// a local peer (files excepted: Save and Load come from a peer of another host, so that no
// input names a path), sent to a master that has a slave in slot 0 and a declared peer
// master. Nothing may crash, and a message the master refuses leaves its history stream
// as it was.
#include "ZOKBinaryWriter.h"
#include "ZOKStoreEngineNode.h"
#include "ZOKStoreImpl.h"
#include "ZOKStoreMaster.h"
#include "ZOKStoreProtocol.h"
#include "ZOKStoreSettings.h"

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

class NullLinks : public StoreMasterLinks {
public:
    Result ConnectToAll(Binary const&, Binary const&) override { return S_OK; }
    // Collectors are joined and let go at once, as with no master connected.
    Result Broadcast(Binary const&, std::shared_ptr<StoreMasterCollector> collector) override
    {
        collector->Join();
        return S_OK;
    }
    Result Emit(Binary const&) override { return S_OK; }
};

class NullChannel : public StoreMasterChannel {
public:
    explicit NullChannel(bool local) : local_(local) {}
    Result AnswerBinary(Binary const&) override { return S_OK; }
    Result Reject(char const*) override { return S_OK; }
    bool IsWebSocket() const override { return false; }
    bool IsLocal() const override { return local_; }
    bool IsRequest() const override { return true; }
    std::unique_ptr<ObserverChannel> CopyForObserver() const override { return std::make_unique<NullChannel>(local_); }
    bool IsSame(ObserverChannel const& other) const override { return &other == this; }

private:
    bool local_;
};

Binary binaryOf(char const* data, size_t size)
{
    char* bytes = nullptr;
    Binary binary = Binary::Make(size, &bytes);
    if (size)
        std::memcpy(bytes, data, size);
    return binary;
}

Binary binaryOf(std::string const& bytes) { return binaryOf(bytes.data(), bytes.size()); }

std::string history(StoreImpl& store)
{
    BinaryWriter writer;
    bool noCreatedKey = true;
    Lock lock(store, Lock::kRead);
    store.WriteHistory(writer, noCreatedKey);
    Binary b = writer.CreateBinary(true);
    return b.GetSize() ? std::string(b.GetData(), b.GetSize()) : std::string();
}

// The keys of a key set made integer keys: an untranslatable created key would make the
// reader wait for its range's declaration, which no input can bring.
void maskKeys(std::string& input, size_t from)
{
    if (input.size() < from + 8)
        return;
    uint32_t length = 0;
    std::memcpy(&length, input.data() + from + 4, 4);
    size_t keys = from + 8 + size_t(length) + 8;
    for (size_t at = keys; at + 8 <= input.size() && at >= keys; at += 8)
        std::memset(&input[at + 4], 0, 3);
}

std::string le32(uint32_t v) { return std::string(reinterpret_cast<char const*>(&v), 4); }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    NullLinks links;
    auto* store = new StoreImpl(nullptr, "fuzz", true, StoreSettings::UseReplication(), std::make_unique<HeapNode>());
    {
        StoreMaster master(*store, HypervisorIdentifier("10.0.0.1", 7001), links, nullptr);
        master.Start(true);
        auto local = std::make_shared<NullChannel>(true);
        master.OnBinary(binaryOf(std::string(1, char(StoreOpcode::SlaveConnect))), local);
        // A peer master announces and declares itself, with an empty history.
        std::string peer = le32(7002) + le32(8) + "10.0.0.2";
        std::string table = le32(1) + le32(0) + peer;
        master.OnBinary(binaryOf(std::string(1, char(StoreOpcode::MasterConnect)) + table), local);
        BinaryWriter declare;
        declare.WriteUint8(uint8_t(StoreOpcode::DeclareMasters));
        declare.WriteBytes(table.data(), table.size());
        TimestampValue().FullWrite(store, declare);
        declare.WriteBytes(peer.data(), peer.size());
        {
            auto* empty = new StoreImpl();
            bool noCreatedKey = true;
            {
                Lock lock(*empty, Lock::kRead);
                empty->WriteHistory(declare, noCreatedKey);
            }
            empty->Release();
        }
        master.OnBinary(declare.CreateBinary(true), local);

        uint8_t opcode = size ? data[0] : 0;
        std::string input(reinterpret_cast<char const*>(data), size);
        if (opcode == uint8_t(StoreOpcode::ReadKeysFromWeb))
            maskKeys(input, 1);
        if (opcode == uint8_t(StoreOpcode::GetTimestamps))
            maskKeys(input, 40);
        // Counts of created keys kept small: a million keys is a second's work, not a fault.
        if ((opcode == uint8_t(StoreOpcode::CreateKeys) || opcode == uint8_t(StoreOpcode::CreateKeysFromWeb)) &&
            input.size() >= 9) {
            uint64_t count = 0;
            std::memcpy(&count, input.data() + 1, 8);
            count %= 65;
            std::memcpy(&input[1], &count, 8);
        }
        // An observer is a thread of its own: one input in eight makes one, the others carry
        // a period of 0, which makes none.
        if (opcode == uint8_t(StoreOpcode::CreateObserverFromWeb) && input.size() >= 26 && input.size() % 8 != 0)
            std::memset(&input[14], 0, 8);
        bool files = opcode == uint8_t(StoreOpcode::Save) || opcode == uint8_t(StoreOpcode::Load);
        std::string before = history(*store);
        Result rc = master.OnBinary(binaryOf(input), std::make_shared<NullChannel>(!files));
        // A reset changes the store without a code of its own; an outside peer's commit is
        // a run of separate writes, those before a cut entry made.
        bool partial = opcode == uint8_t(StoreOpcode::Reset) || opcode == uint8_t(StoreOpcode::CommitFromWeb);
        if (rc == 1 && !partial && history(*store) != before)
            std::abort();
        store->Stop();
    }
    store->Release();
    return 0;
}
