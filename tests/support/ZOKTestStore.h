// Store engines for tests: a fixture that finds leaked values and Timestamps after each
// test, and engines with tables whose values live in a shared-memory pool of their own.
#pragma once

#include "ZOKBinaryWriter.h"
#include "ZOKContext.h"
#include "ZOKSharedMemoryPool.h"
#include "ZOKStore.h"
#include "ZOKTestFiles.h"
#include "ZOKTestHypervisorProgram.h"
#include "ZOKStoreEngineNode.h"
#include "ZOKStoreImpl.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ZOK::test {

// Every test leaves as many values and Timestamp implementations alive as it found.
class StoreLeakTest : public ::testing::Test {
protected:
    StoreLeakTest();
    void SetUp() override;
    void TearDown() override;

private:
    int64_t values_ = 0;
    int64_t timestamps_ = 0;
};

// A node that only hands the engine a pool (null: the heap) and records what a slave
// reports to its master.
class TestStoreNode : public StoreEngineNode {
public:
    explicit TestStoreNode(SharedMemoryPool* pool = nullptr);
    ~TestStoreNode() override;

    SharedMemoryPool* GetSharedMemoryPool() const override { return pool_; }
    void Finalize() override { ++finalized; }
    void UnlockTask() override { ++unlockTasks; }
    void SetEldest(TimestampValue const& eldest) override { eldests.push_back(eldest); }

    int finalized = 0;
    int unlockTasks = 0;
    std::vector<TimestampValue> eldests;

private:
    SharedMemoryPool* pool_;
};

// The engine of a master (or slave) with tables and the given node; released at scope end.
class EngineHandle {
public:
    EngineHandle() : store_(new StoreImpl()) {}
    explicit EngineHandle(bool master, SharedMemoryPool* pool = nullptr);
    ~EngineHandle();
    EngineHandle(EngineHandle const&) = delete;
    EngineHandle& operator=(EngineHandle const&) = delete;

    StoreImpl* operator->() const { return store_; }
    StoreImpl& operator*() const { return *store_; }
    StoreImpl* get() const { return store_; }
    TestStoreNode* Node() const { return static_cast<TestStoreNode*>(store_->GetNode()); }

private:
    StoreImpl* store_;
};

// A pool of the store's sizes for the tests of one program (port names the mappings).
SharedMemoryPool* createTestStorePool(int port);

// The current value of key, or "rc:" followed by the code of the read.
std::string valueOf(Store& store, Key const& key);

// Tests of clients' stores under one ZOKHypervisor for the whole suite, which the
// suite's SetUpTestSuite starts with the store request limit it wants, and a context on
// it for each test.
class StoreClientTest : public ::testing::Test {
protected:
    static void StartSuite(int requestLimitMs);
    static void StopSuite();
    static std::string Url();
    void SetUp() override;
    void TearDown() override { context.reset(); }

    static TempFolder* folder;
    static StartedHypervisor* hypervisor;
    std::unique_ptr<ContextImpl> context;
};

// Little-endian fields of golden forms.
std::string le64(uint64_t value);
std::string le32(uint32_t value);
// What the writer holds, handed over.
std::string written(BinaryWriter& writer);
// The same stamp with the next flag.
TimestampValue withNext(TimestampValue value);

} // namespace ZOK::test
