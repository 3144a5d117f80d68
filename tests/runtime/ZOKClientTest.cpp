#include "ZOKChannel.h"
#include "ZOKChannelId.h"
#include "ZOKChannelImpl.h"
#include "ZOKChannelInfos.h"
#include "ZOKClient.h"
#include "ZOKClients.h"
#include "ZOKConnectionInfos.h"
#include "ZOKCredentials.h"
#include "ZOKDistantIPC.h"
#include "ZOKGranting.h"
#include "ZOKIPC.h"
#include "ZOKOutput.h"
#include "ZOKOutputs.h"

#include <gtest/gtest.h>

using namespace ZOK;

TEST(ClientId, WordsOfAnIdentifier)
{
    unsigned long long id = ClientId::From(3, -2);
    EXPECT_EQ(id >> 32, 3u);
    EXPECT_EQ(id & 0xFFFFFFFFu, 0xFFFFFFFEu);
    EXPECT_EQ(ClientId::GetId(id), -2);
    EXPECT_EQ(ClientId::GetHypervisorId(id), 3);
    EXPECT_EQ(ClientId::GetHypervisorId(ClientId::From(5 + (1 << 24), 0)), 5);
}

TEST(ClientId, ReservedIdentifiers)
{
    EXPECT_TRUE(ClientId::IsReserved(ClientId::From(7, ClientId::kHypervisor)));
    EXPECT_TRUE(ClientId::IsReserved(ClientId::From(0, ClientId::kInternal)));
    EXPECT_FALSE(ClientId::IsReserved(ClientId::From(7, 0)));
    EXPECT_FALSE(ClientId::IsReserved(ClientId::From(7, ClientId::kInvalid)));
}
