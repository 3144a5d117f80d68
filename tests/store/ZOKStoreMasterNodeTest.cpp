// The master node on the node runtime: Create registers it with its hypervisor as
// "zok.store." and the name, names it by the host's private address and the hypervisor's
// port, and gives no master when its node cannot start.
#include "ZOKContext.h"
#include "ZOKEnvironment.h"
#include "ZOKStoreImpl.h"
#include "ZOKStoreNodeMaster.h"
#include "ZOKStoreSettings.h"
#include "ZOKTestHypervisor.h"
#include "ZOKTestSockets.h"

#include <gtest/gtest.h>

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

} // namespace
} // namespace ZOK
