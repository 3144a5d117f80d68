// The master node on the node runtime: Create registers it with its hypervisor as
// "zok.store." and the name, names it by the host's private address and the hypervisor's
// port, gives no master when its node cannot start, and runs a Load or a Reset from
// another thread on its compute thread, beside its handlers.
#include "ZOKContext.h"
#include "ZOKEnvironment.h"
#include "ZOKNodeImpl.h"
#include "ZOKStoreImpl.h"
#include "ZOKStoreNodeMaster.h"
#include "ZOKStoreSettings.h"
#include "ZOKTestHypervisor.h"
#include "ZOKTestFiles.h"
#include "ZOKTestSockets.h"
#include "ZOKTestStoreMasters.h"
#include "ZOKTestStoreRequests.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace ZOK {
namespace {

TEST(StoreMasterNode, CreateRegistersTheMasterUnderItsHypervisorsPort)
{
    test::TestHypervisor hypervisor;
    ASSERT_TRUE(hypervisor.Listening());
    ContextImpl context{hypervisor.Url()};
    StoreImpl* store = StoreImpl::Create(context, "orders", true, StoreSettings::UseReplication());
    ASSERT_NE(store, nullptr);
    auto created = hypervisor.Next(1, "createNode");
    ASSERT_TRUE(created);
    EXPECT_NE(created->text.find("\"zok.store.orders\""), std::string::npos) << created->text;
    auto* node = static_cast<StoreNodeMaster*>(store->GetNode());
    EXPECT_EQ(node->GetMaster().GetOwnIdentifier(), HypervisorIdentifier(getPrivateIP(), unsigned(hypervisor.Port())));
    EXPECT_NE(store->GetSharedMemoryPool(), nullptr);
    HypervisorIdentifier first;
    ASSERT_EQ(store->GetMasterIdentifier(0, first), S_OK);
    EXPECT_EQ(first, node->GetMaster().GetOwnIdentifier());
    store->Stop();
    store->Release();
}

TEST(StoreMasterNode, AMasterWhoseNodeCannotStartIsNotKept)
{
    test::RefusingPort refusing;
    ContextImpl context{"127.0.0.1:" + std::to_string(refusing.Port())};
    EXPECT_EQ(StoreImpl::Create(context, "orders", true, StoreSettings::UseReplication()), nullptr);
}

// The compute thread held by a callback of the test's: a Load or a Reset from the test's
// thread waits for it and then runs there; one not begun within the request limit never
// runs and gives E_FAIL.
TEST(StoreMasterNode, LoadAndResetRunOnTheComputeThread)
{
    using namespace std::chrono_literals;
    test::TempFolder folder;
    std::string const path = folder / "other.stdp";
    {
        test::MasterSeam other(1);
        other.Write(0, other.ConnectSlave(0), 5, "five");
        ASSERT_EQ(other.Master(0).Save(path), S_OK);
    }
    test::TestHypervisor hypervisor;
    ASSERT_TRUE(hypervisor.Listening());
    ContextImpl context{hypervisor.Url()};
    StoreImpl* store = StoreImpl::Create(context, "orders", true, StoreSettings::UseReplication());
    ASSERT_NE(store, nullptr);
    NodeImpl* node = static_cast<StoreNodeMaster*>(store->GetNode())->GetImpl();
    // Holds the compute thread until released; true once it holds it.
    auto hold = [node](std::shared_future<void> released) {
        auto holding = std::make_shared<std::promise<void>>();
        std::future<void> held = holding->get_future();
        node->PushDelayedCallback(
            [holding, released] {
                holding->set_value();
                released.wait_for(30s);
            },
            0);
        return held.wait_for(10s) == std::future_status::ready;
    };

    struct Case {
        char const* name;
        std::function<Result()> call;
        std::map<uint64_t, std::string> after;
    };
    std::vector<Case> const cases = {
        {"load", [&] { return store->Load(path); }, {{5, "five"}}},
        {"reset", [&] { return store->Reset(); }, {}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        std::promise<void> release;
        ASSERT_TRUE(hold(release.get_future().share()));
        std::future<Result> call = std::async(std::launch::async, c.call);
        EXPECT_EQ(call.wait_for(200ms), std::future_status::timeout);
        release.set_value();
        ASSERT_EQ(call.wait_for(10s), std::future_status::ready);
        EXPECT_TRUE(succeeded(call.get()));
        EXPECT_EQ(test::storeContents(*store), c.after);
    }

    // Not begun within the limit: dropped, and never run once the thread is free.
    int const limit = getStoreRequestLimitMs();
    setStoreRequestLimitMs(200);
    std::promise<void> release;
    ASSERT_TRUE(hold(release.get_future().share()));
    EXPECT_EQ(store->Load(path), E_FAIL);
    release.set_value();
    std::promise<void> after;
    ASSERT_TRUE(hold(after.get_future().share())); // the dropped load's turn has passed
    after.set_value();
    EXPECT_TRUE(test::storeContents(*store).empty());
    setStoreRequestLimitMs(limit);
    store->Stop();
    store->Release();
}

} // namespace
} // namespace ZOK
