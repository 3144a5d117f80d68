#include "ZOKHypervisorsInfo.h"

#include <gtest/gtest.h>

using namespace ZOK;

// Entries whose link is not bound yet all hold the invalid client: taking one out by its
// host and port must not take out another.
TEST(HypervisorsInfo, RemovingByIdentifierTakesOutThatEntryOnly)
{
    HypervisorsInfo hypervisors;
    HypervisorIdentifier const local("host", 9000);
    HypervisorIdentifier const a("host", 9001);
    HypervisorIdentifier const b("host", 9002);
    EXPECT_EQ(hypervisors.Add(local, "", "", 0, false), 0);
    EXPECT_EQ(hypervisors.Add(a, "", "", 0, false), 1);
    EXPECT_EQ(hypervisors.Add(b, "", "", 0, false), 2);

    hypervisors.Remove(HypervisorIdentifier("host", 9003), nullptr);
    hypervisors.Remove(HypervisorIdentifier("other", 9001), nullptr);
    hypervisors.Remove(local, nullptr);
    EXPECT_EQ(hypervisors.FindIndex("host", 9000), 0);
    EXPECT_EQ(hypervisors.FindIndex("host", 9001), 1);
    EXPECT_EQ(hypervisors.FindIndex("host", 9002), 2);

    hypervisors.Remove(b, nullptr);
    EXPECT_EQ(hypervisors.FindIndex("host", 9002), -1);
    EXPECT_EQ(hypervisors.FindIndex("host", 9001), 1);
    hypervisors.Remove(a, nullptr);
    EXPECT_EQ(hypervisors.FindIndex("host", 9001), -1);
    EXPECT_EQ(hypervisors.FindIndex("host", 9000), 0);
}
