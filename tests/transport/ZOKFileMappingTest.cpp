/*
 * Tests named shared memory that is created under a port and a key, opened again by the same pair,
 * and counted by reference. The name is built from port and key, so both sides must agree on the
 * two. The mapping that brings the count to zero removes the name, unless Unlink has removed it
 * earlier. The last test runs this across two processes, which take turns through words in the
 * shared buffer.
 */
#include "ZOKFileMapping.h"

#include "ZOKContext.h"

#include "ZOKTestFork.h"
#include "ZOKTestWait.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace ZOK {
namespace {

struct NameCase {
    int port;
    unsigned int key;
    char const* name;
};

TEST(FileMappingTest, NamesArePortDigitsThenKeyLetters)
{
    // The port gives its last five digits, so 123456 becomes 23456, and a negative one becomes
    // 00000. The key gives seven letters of five bits, lowest first, from A to Z and then a to f:
    // 32 is 0 and then 1, so "AB", and 0xFFFFFFFF is six times 31 and a final 3, so "ffffffD".
    NameCase const cases[] = {
        {7, 0, "00007AAAAAAA"},
        {123456, 1, "23456BAAAAAA"},
        {0, 0xFFFFFFFFu, "00000ffffffD"},
        {-1, 25, "00000ZAAAAAA"},
        {99999, 26, "99999aAAAAAA"},
        {80, 32, "00080ABAAAAA"},
    };
    for (NameCase const& c : cases)
        EXPECT_EQ(FileMapping::MakeName(c.port, c.key), c.name) << c.port << " " << c.key;
}

TEST(FileMappingTest, DrawnKeysAreNeverTheTableMarkers)
{
    // A sample of 1000 draws; 0 and 0xFFFFFFFF are the two values a key may not have.
    for (int i = 0; i < 1000; ++i) {
        unsigned int key = drawSharedMemoryKey();
        ASSERT_NE(key, 0u);
        ASSERT_NE(key, 0xFFFFFFFFu);
    }
}

TEST(FileMappingTest, CreatedMappingHasItsSizeAndOneReference)
{
    FileMapping mapping;
    // A key of 0 lets Create choose one, which it writes back here for others to open.
    unsigned int key = 0;
    char* buffer = static_cast<char*>(mapping.Create(key, 16));
    ASSERT_NE(buffer, nullptr);
    EXPECT_NE(key, 0u);
    EXPECT_EQ(mapping.GetSize(), 16u);
    EXPECT_EQ(mapping.GetBuffer(), buffer);
    EXPECT_EQ(mapping.GetReferenceCount(), 1);
    EXPECT_EQ(mapping.GetName(), FileMapping::MakeName(0, key));
    // Copied now, because it is needed after Close.
    std::string name = mapping.GetName();
    EXPECT_TRUE(FileMapping::Exists(name));
    mapping.Close();
    EXPECT_FALSE(FileMapping::Exists(name));
    EXPECT_EQ(mapping.GetBuffer(), nullptr);
    EXPECT_EQ(mapping.GetSize(), 0u);
}

TEST(FileMappingTest, PortNamesTheObject)
{
    FileMapping mapping;
    unsigned int key = 0;
    ASSERT_NE(mapping.Create(4321, key, 8), nullptr);
    EXPECT_EQ(mapping.GetName().substr(0, 5), "04321");
    // The key is right but the port is part of the name, so this looks for another object.
    FileMapping wrongPort;
    EXPECT_EQ(wrongPort.Open(4322, key), nullptr);
    FileMapping rightPort;
    EXPECT_NE(rightPort.Open(4321, key), nullptr);
    EXPECT_EQ(mapping.GetReferenceCount(), 2);
}

TEST(FileMappingTest, ContextGivesItsHypervisorPort)
{
    ContextImpl context("127.0.0.1:4321");
    FileMapping mapping;
    unsigned int key = 0;
    ASSERT_NE(mapping.Create(context, key, 8), nullptr);
    EXPECT_EQ(mapping.GetName(), FileMapping::MakeName(4321, key));
    FileMapping opener;
    EXPECT_NE(opener.Open(context, key), nullptr);
    ContextImpl none(ContextImpl::kNoHypervisorUrl);
    FileMapping portless;
    unsigned int other = 0;
    ASSERT_NE(portless.Create(none, other, 8), nullptr);
    EXPECT_EQ(portless.GetName().substr(0, 5), "00000");
}

TEST(FileMappingTest, ExplicitKeyThatExistsIsNotReplaced)
{
    FileMapping first;
    unsigned int key = 0;
    ASSERT_NE(first.Create(key, 32), nullptr);
    FileMapping second;
    // A key other than 0 is taken as a demand for that very name, so a clash fails and leaves the
    // key as it was.
    unsigned int again = key;
    EXPECT_EQ(second.Create(again, 32), nullptr);
    EXPECT_EQ(again, key);
    EXPECT_FALSE(second.IsMapped());
}

TEST(FileMappingTest, RetryWalkMovesOnOnlyPastTakenNames)
{
    FileMapping taken;
    unsigned int key = 0;
    ASSERT_NE(taken.Create(key, 8), nullptr);
    // The walk starts at the key after the given one, which is taken.
    unsigned int walk = key - 1;
    // If the taken key is 1, the key before it would be the marker 0. Starting from 0xFFFFFFFE
    // instead makes the walk skip both markers and reach 1, the taken key, first.
    if (walk == 0)
        walk = 0xFFFFFFFEu;
    FileMapping next;
    ASSERT_NE(next.CreateAfter(0, walk, 8), nullptr);
    EXPECT_NE(walk, key);
    EXPECT_NE(next.GetName(), taken.GetName());

    // An error that is not a clash ends the walk at its first key.
    FileMapping huge;
    unsigned int start = drawSharedMemoryKey();
    unsigned int tried = start;
    // 2 to the power of 62 bytes cannot be had, so creation fails for its size and not for its
    // name.
    EXPECT_EQ(huge.CreateAfter(0, tried, size_t(1) << 62), nullptr);
    unsigned int expected = start + 1;
    if (expected == 0 || expected == 0xFFFFFFFFu)
        expected = 1;
    // Just one step past the start: a walk that went on after this error would have left a later
    // key here.
    EXPECT_EQ(tried, expected);
    EXPECT_FALSE(FileMapping::Exists(FileMapping::MakeName(0, tried)));
}

TEST(FileMappingTest, OpenRefusesMissingAndShortObjects)
{
    FileMapping missing;
    EXPECT_EQ(missing.Open(drawSharedMemoryKey()), nullptr);

    unsigned int key = drawSharedMemoryKey();
    std::string name = FileMapping::MakeName(0, key);
    // Made by hand under the name that Open will look for, with 4 bytes, too few to be accepted.
    // No mapping owns the object, so the test removes it itself at the end.
    int fd = shm_open(("/" + name).c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 4), 0);
    close(fd);
    FileMapping shortOne;
    EXPECT_EQ(shortOne.Open(key), nullptr);
    EXPECT_FALSE(shortOne.IsMapped());
    shm_unlink(("/" + name).c_str());
}

TEST(FileMappingTest, UnlinkRemovesTheNameForGood)
{
    FileMapping creator;
    unsigned int key = 0;
    ASSERT_NE(creator.Create(key, 8), nullptr);
    FileMapping opener;
    ASSERT_NE(opener.Open(key), nullptr);
    EXPECT_EQ(creator.Unlink(), 0);
    // Unlink brings the shared count from 2 to 0 while both mappings stay usable.
    EXPECT_EQ(opener.GetReferenceCount(), 0);
    EXPECT_FALSE(FileMapping::Exists(creator.GetName()));
    FileMapping late;
    EXPECT_EQ(late.Open(key), nullptr);

    // A new object under the freed name is not removed by the old mappings.
    FileMapping successor;
    unsigned int same = key;
    ASSERT_NE(successor.Create(same, 8), nullptr);
    creator.Close();
    // The old memory still counts its closings and falls below zero. The close that follows must
    // not take this for its turn to remove the name, which now belongs to the successor.
    EXPECT_EQ(opener.GetReferenceCount(), -1);
    opener.Close();
    EXPECT_TRUE(FileMapping::Exists(successor.GetName()));
    EXPECT_EQ(successor.GetReferenceCount(), 1);
    EXPECT_EQ(FileMapping().Unlink(), 0);
}

TEST(FileMappingTest, TwoProcessesShareBytesAndTheLastRemovesTheName)
{
    FileMapping creator;
    unsigned int key = 0;
    auto* buffer = static_cast<unsigned char*>(creator.Create(key, 4096));
    ASSERT_NE(buffer, nullptr);
    // The first 8 bytes are left out because they hold the two progress words. The values wrap at
    // 256: byte 37 holds 259 - 256 = 3.
    for (int i = 8; i < 4096; ++i)
        buffer[i] = static_cast<unsigned char>(i * 7);
    std::string name = creator.GetName();
    // Word 0 of the user buffer: the child's progress; word 1: the parent's.
    std::atomic_ref<int32_t> childStep(*reinterpret_cast<int32_t*>(buffer));
    std::atomic_ref<int32_t> parentStep(*reinterpret_cast<int32_t*>(buffer + 4));

    // The child opens the object anew by its key instead of using the inherited mapping, and
    // returns a different number for each check that fails.
    test::ForkedChild child([key] {
        FileMapping opener;
        auto* seen = static_cast<unsigned char*>(opener.Open(key));
        if (!seen || opener.GetSize() != 4096)
            return 1;
        for (int i = 8; i < 4096; ++i)
            if (seen[i] != static_cast<unsigned char>(i * 7))
                return 2;
        if (opener.GetReferenceCount() != 2)
            return 3;
        std::atomic_ref<int32_t>(*reinterpret_cast<int32_t*>(seen)).store(1);
        // The creator lets go first: the object and its name stay for this process.
        if (!test::waitUntil([&] { return opener.GetReferenceCount() == 1; }))
            return 4;
        if (!FileMapping::Exists(opener.GetName()))
            return 5;
        if (std::atomic_ref<int32_t>(*reinterpret_cast<int32_t*>(seen + 4)).load() != 1)
            return 6;
        return 0;
    });
    ASSERT_TRUE(child.Started());
    ASSERT_TRUE(test::waitUntil([&] { return childStep.load() == 1; }));
    EXPECT_EQ(creator.GetReferenceCount(), 2);
    // Stored before Close, so that a child that sees the count fall to 1 must also find this word
    // set. After Close neither progress word may be used here.
    parentStep.store(1);
    creator.Close();
    EXPECT_EQ(child.Wait(), 0);
    // The child's mapping was the last one, and its destructor removed the name when the child's
    // function returned.
    EXPECT_FALSE(FileMapping::Exists(name));
}

} // namespace
} // namespace ZOK
