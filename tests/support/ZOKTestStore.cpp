/*
 * Supplies store engines and fixtures for tests. StoreLeakTest compares live counts before and
 * after each test. EngineHandle owns one reference to an engine whose TestStoreNode keeps the pool
 * referenced, while StoreClientTest shares one hypervisor across a suite and gives each test its
 * own context.
 */
#include "ZOKTestStore.h"

#include "ZOKLiveCount.h"
#include "ZOKStoreSettings.h"

namespace ZOK::test {

StoreLeakTest::StoreLeakTest()
{
    // Before the members of derived fixtures are made.
    LiveCount::StartCounting();
}

void StoreLeakTest::SetUp()
{
    values_ = StorePointer::GetLiveCount();
    timestamps_ = TimestampImpl::GetLiveCount();
}

void StoreLeakTest::TearDown()
{
    EXPECT_EQ(StorePointer::GetLiveCount(), values_) << "values left alive";
    EXPECT_EQ(TimestampImpl::GetLiveCount(), timestamps_) << "Timestamp implementations left alive";
}

// The node takes its own reference and gives it back in the destructor, so the caller keeps the
// one it had. A null pool is allowed.
TestStoreNode::TestStoreNode(SharedMemoryPool* pool) : pool_(pool)
{
    if (pool_)
        pool_->AddRef();
}

TestStoreNode::~TestStoreNode()
{
    if (pool_)
        pool_->Release();
}

EngineHandle::EngineHandle(bool master, SharedMemoryPool* pool)
    : store_(new StoreImpl(nullptr, "test", master, StoreSettings::UseReplication(),
                           std::make_unique<TestStoreNode>(pool)))
{
}

// The engine is stopped before the handle gives up its reference.
EngineHandle::~EngineHandle()
{
    store_->Stop();
    store_->Release();
}

SharedMemoryPool* createTestStorePool(int port)
{
    // The sizes a store master takes: 1 MiB segments, a header of 64 Ki slots.
    return SharedMemoryPool::Create(port, 0x100000, 0x40000);
}

TempFolder* StoreClientTest::folder = nullptr;
StartedHypervisor* StoreClientTest::hypervisor = nullptr;

void StoreClientTest::StartSuite(int requestLimitMs)
{
    setStoreRequestLimitMs(requestLimitMs);
    folder = new TempFolder();
    // The static pointer takes over ownership; StopSuite must be called to delete it.
    hypervisor = startLocalHypervisor(*folder).release();
}

// The folder goes last, since the hypervisor was started with it.
void StoreClientTest::StopSuite()
{
    stopHypervisor(*hypervisor);
    delete hypervisor;
    delete folder;
    hypervisor = nullptr;
    folder = nullptr;
}

std::string StoreClientTest::Url() { return "127.0.0.1:" + std::to_string(hypervisor->Port()); }

void StoreClientTest::SetUp()
{
    // A fatal failure here keeps the test body from running with a null context.
    ASSERT_TRUE(hypervisor && hypervisor->Ok()) << (hypervisor ? hypervisor->Get().Output() : std::string());
    context = std::make_unique<ContextImpl>(Url());
}

std::string valueOf(Store& store, Key const& key)
{
    Binary out;
    Result rc = store.Get(key, out);
    // A std::string must not be built from a null pointer, hence the "" for a value without data.
    return rc == S_OK ? std::string(out.GetData() ? out.GetData() : "", out.GetSize()) : "rc:" + std::to_string(rc);
}

// Copies the integer's bytes as they lie in memory, so le64(1) is a 1 followed by seven zero bytes
// on a little-endian machine.
std::string le64(uint64_t value) { return std::string(reinterpret_cast<char const*>(&value), 8); }

std::string le32(uint32_t value) { return std::string(reinterpret_cast<char const*>(&value), 4); }

std::string written(BinaryWriter& writer)
{
    Binary b = writer.CreateBinary(true);
    return std::string(b.GetData() ? b.GetData() : "", b.GetSize());
}

TimestampValue withNext(TimestampValue value)
{
    value.SetNext();
    return value;
}

} // namespace ZOK::test
