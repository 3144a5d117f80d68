// libFuzzer target over a client's slave node: the input is one message from its master.
// Opcode 1 is taken as an answer to SlaveConnect; anything else as an event, to a slave
// connected to one master. Nothing may crash, and an event the slave refuses leaves its
// master tables (identifiers, queued declarations, key ranges) as they were.
#include "ZOKBinaryWriter.h"
#include "ZOKHypervisorIdentifier.h"
#include "ZOKNodeImpl.h"
#include "ZOKStoreImpl.h"
#include "ZOKStorePointer.h"
#include "ZOKStoreProtocol.h"
#include "ZOKStoreSettings.h"
#include "ZOKStoreSlaveNode.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

using namespace ZOK;

Binary binaryOf(std::string const& bytes)
{
    char* data = nullptr;
    Binary binary = Binary::Make(bytes.size(), &data);
    if (!bytes.empty())
        std::memcpy(data, bytes.data(), bytes.size());
    return binary;
}

std::string bytesOf(BinaryWriter& writer)
{
    Binary b = writer.CreateBinary(true);
    return b.GetSize() ? std::string(b.GetData(), b.GetSize()) : std::string();
}

// The answer to SlaveConnect of a master without pool: slot 0, seed 0, no global data
// block, its own identifier at index 0 and its key range.
std::string connection()
{
    HypervisorIdentifier const master("10.0.0.1", 7001);
    BinaryWriter writer;
    writer.WriteUint32(0);
    writer.WriteUint32(0);
    writer.WriteUint64(StorePointer::kNoValue);
    writer.WriteUint32(1);
    writer.WriteUint32(0);
    master.Write(writer);
    writer.WriteUint32(1);
    StoreImpl::KeyRangeIndex(master, uint8_t(0)).Write(writer);
    writer.WriteUint8(0);
    return bytesOf(writer);
}

std::string tables(StoreImpl& store, StoreNodeSlave& slave)
{
    slave.UnlockTask();
    BinaryWriter writer;
    unsigned const count = store.GetNbMasterIdentifiers();
    writer.WriteUint32(count);
    for (unsigned i = 0; i < count; ++i) {
        HypervisorIdentifier identifier;
        if (succeeded(store.GetMasterIdentifier(i, identifier)))
            identifier.Write(writer);
    }
    store.WriteKeyRangeIndex(writer);
    return bytesOf(writer);
}

// A client's engine and slave node, never started. Making one costs far more than an
// input: each serves a run of inputs, and goes once its tables have grown, so that
// comparing them stays cheap.
class UnstartedClient {
public:
    UnstartedClient()
    {
        store_ = new StoreImpl(nullptr, "fuzz", false, StoreSettings::NoReplication(100), [&](StoreImpl& engine) {
            auto made = std::make_unique<StoreNodeSlave>(*new NodeImpl("zok.local.store.fuzz"), engine, "fuzz",
                                                         ReplicationMode::kDistant);
            slave_ = made.get();
            return made;
        });
    }
    ~UnstartedClient()
    {
        store_->Stop();
        store_->Release();
    }
    StoreImpl& Store() { return *store_; }
    StoreNodeSlave& Slave() { return *slave_; }

private:
    StoreImpl* store_ = nullptr;
    StoreNodeSlave* slave_ = nullptr;
};

constexpr unsigned kInputsPerClient = 256;
constexpr unsigned kMaxIdentifiers = 64;

// The master indexes of an event's table kept below kMaxIdentifiers: an index of 60000 is
// a table of 60001 entries, a millisecond's work, not a fault.
void maskIndexes(std::string& input)
{
    uint8_t const opcode = input.empty() ? 0 : uint8_t(input[0]);
    if (opcode != uint8_t(StoreOpcode::DeclareMasters) && opcode != uint8_t(StoreOpcode::KeyRangeIndexCompleted))
        return;
    uint32_t count = 0;
    if (input.size() < 5)
        return;
    std::memcpy(&count, input.data() + 1, 4);
    size_t at = 5;
    for (uint32_t i = 0; i < count && at + 12 <= input.size(); ++i) {
        input[at] = char(uint8_t(input[at]) % kMaxIdentifiers);
        std::memset(&input[at + 1], 0, 3);
        uint32_t length = 0;
        std::memcpy(&length, input.data() + at + 8, 4);
        if (length > input.size())
            return;
        at += 12 + length;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    static std::unique_ptr<UnstartedClient> connecting;
    static std::unique_ptr<UnstartedClient> connected;
    static unsigned served = 0;
    bool const fresh = served++ % kInputsPerClient == 0;
    if (fresh || !connecting || connecting->Store().GetNbMasterIdentifiers() > kMaxIdentifiers)
        connecting = std::make_unique<UnstartedClient>();
    if (fresh || !connected || connected->Store().GetNbMasterIdentifiers() > kMaxIdentifiers) {
        connected = std::make_unique<UnstartedClient>();
        StorePointer* global = nullptr;
        if (failed(connected->Slave().TakeConnection(binaryOf(connection()), global)) || !global)
            std::abort();
        global->Release();
    }
    std::string input(reinterpret_cast<char const*>(data), size);
    maskIndexes(input);
    if (size && data[0] == uint8_t(StoreOpcode::SlaveConnect)) {
        StorePointer* global = nullptr;
        Result rc = connecting->Slave().TakeConnection(binaryOf(input.substr(1)), global);
        if (succeeded(rc) != (global != nullptr))
            std::abort();
        if (global)
            global->Release();
        return 0;
    }
    std::string const before = tables(connected->Store(), connected->Slave());
    if (connected->Slave().OnMasterEvent(binaryOf(input)) == E_FAIL &&
        tables(connected->Store(), connected->Slave()) != before)
        std::abort();
    return 0;
}
