/*
 * Checks that StopOptions reads three flags out of one integer, 0x15 setting them together, and
 * that SetFlags replaces the bits while an earlier timeout stays.
 */
#include "ZOKStopOptions.h"

#include <gtest/gtest.h>

TEST(StopOptions, BitsAndTimeout)
{
    ZOK::StopOptions all(0x15);
    EXPECT_TRUE(all.OnlyIfNoNodes());
    EXPECT_TRUE(all.WaitProcesses());
    EXPECT_TRUE(all.Delayed());
    EXPECT_EQ(all.Timeout(), 0u);

    ZOK::StopOptions o(0x10);
    o.SetTimeout(30);
    o.SetFlags(0x102); // unknown bits travel unchanged
    EXPECT_EQ(o.GetFlags(), 0x102u);
    EXPECT_EQ(o.Timeout(), 30u);
    EXPECT_FALSE(o.Delayed());
    EXPECT_FALSE(o.OnlyIfNoNodes());
    EXPECT_FALSE(o.WaitProcesses());
}
