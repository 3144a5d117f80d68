/*
 * Tests a shared memory pool at two levels. The allocator tests run the static functions on plain
 * heap memory and use consistent() to walk the blocks and free lists word by word. The pool tests
 * create real mappings and follow a value from its handle through its wire form to a second pool
 * object or a forked process, checking reference counts, the key table and the lock word on the
 * way. Children are forked only after the pool and the shared step word exist, since they rely on
 * both.
 */
#include "ZOKSharedMemoryPool.h"

#include "ZOKBinaryReader.h"
#include "ZOKBinaryWriter.h"
#include "ZOKContext.h"
#include "ZOKTestFork.h"
#include "ZOKTestWait.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <random>
#include <vector>

namespace ZOK {
namespace {

constexpr int kPort = 4711;
constexpr size_t kStoreSegment = 1048576;
constexpr size_t kStoreHeader = 262144;

// A pool is given up through Release and not through delete, so each PoolHandle stands for one
// Create or Open.
struct PoolDeleter {
    void operator()(SharedMemoryPool* pool) const
    {
        if (pool)
            pool->Release();
    }
};
using PoolHandle = std::unique_ptr<SharedMemoryPool, PoolDeleter>;

// Copies the word out, so the read needs no aligned address and no object of type uint32_t at that
// place.
uint32_t word(void const* base, uint32_t offset)
{
    uint32_t value;
    std::memcpy(&value, static_cast<char const*>(base) + offset, sizeof value);
    return value;
}

// The key table as another process sees it.
std::vector<uint32_t> slotsOf(SharedMemoryPool const& pool)
{
    FileMapping header;
    // Opens the header a second time by port and seed, so the slots are read from the shared
    // memory and not from the pool object's own state. An empty result means the header could not
    // be opened.
    void* buffer = header.Open(pool.GetPort(), pool.GetSeed());
    std::vector<uint32_t> slots;
    if (!buffer)
        return slots;
    // The table follows the fixed part, 4 bytes a slot: slot 2 lies at kHeaderFixed + 8.
    for (size_t i = 0; i < pool.GetSlotCount(); ++i)
        slots.push_back(word(buffer, uint32_t(SharedMemoryPool::kHeaderFixed + 4 * i)));
    return slots;
}

// The lock is the first word of the header: 0 when free, otherwise the process id of the holder.
// The mapping must already be open.
int32_t* lockWordOf(FileMapping& header) { return static_cast<int32_t*>(header.GetBuffer()); }

// Walks a segment's blocks and checks them against what the lists and the used
// bytes say: every block inside the area, the previous-free flags right, no two
// free neighbours, the free blocks exactly those listed.
::testing::AssertionResult consistent(void* segment, size_t length)
{
    // The end block sits 16 bytes before the length rounded down to 8. For 1048576 bytes that is
    // 1048560, and for 1048572 bytes it is 1048552.
    uint32_t const end = uint32_t(length & ~size_t(7)) - 16;
    uint32_t b = SharedMemoryPool::kFirstBlock;
    bool prevFree = false;
    uint32_t prev = 0;
    uint64_t used = 0;
    size_t freeBlocks = 0;
    while (b < end) {
        uint32_t sizeWord = word(segment, b + 4);
        // The low two bits of the size word are flags: 1 says this block is free, 2 says the one
        // before it is. Sizes are multiples of 8, so the flags never touch the size itself.
        uint32_t size = sizeWord & ~3u;
        bool isFree = sizeWord & 1;
        // The sum is taken in 64 bits, because a damaged size near 4 GiB would wrap in 32 bits and
        // seem to fit.
        if (size % 8 || uint64_t(b) + 8 + size > end)
            return ::testing::AssertionFailure() << "block at " << b << " of size " << size << " leaves the area";
        if (bool(sizeWord & 2) != prevFree)
            return ::testing::AssertionFailure() << "previous-free flag of " << b;
        // The first header word is compared only after a free block; behind an allocated one its
        // content is not checked.
        if (prevFree && word(segment, b) != prev)
            return ::testing::AssertionFailure() << "previous offset of " << b;
        // Freeing must merge a block with free neighbours on both sides, so two in a row mean that
        // a merge was missed.
        if (isFree && prevFree)
            return ::testing::AssertionFailure() << "two free neighbours at " << b;
        if (isFree)
            ++freeBlocks;
        else
            used += size + 8;
        prevFree = isFree;
        prev = b;
        b += 8 + size;
    }
    // The end block has size 0, so its size word holds nothing but the previous-free flag: 2 after
    // a free block, otherwise 0.
    if (b != end || word(segment, end + 4) != (prevFree ? 2u : 0u))
        return ::testing::AssertionFailure() << "end block at " << b << " instead of " << end;
    // Used bytes count the 8-byte header of each allocated block too, so a block of 8 adds 16.
    if (used != SharedMemoryPool::GetUsedBytes(segment))
        return ::testing::AssertionFailure() << "used bytes " << SharedMemoryPool::GetUsedBytes(segment) << ", blocks "
                                             << used;
    size_t listed = 0;
    // There are 24 rows of 32 lists. Word 0 has one bit per row, the words from offset 4 one bit
    // per list, and the list heads start at 4 + 4 * 24 = 100. A free block keeps the offset of the
    // next one at its own offset + 12, and 0 ends the list.
    for (uint32_t f = 0; f < 24; ++f)
        for (uint32_t s = 0; s < 32; ++s)
            for (uint32_t l = word(segment, 100 + 128 * f + 4 * s); l; l = word(segment, l + 12)) {
                // Counting against freeBlocks also ends the loop when a damaged list runs in a
                // circle.
                if (!(word(segment, l + 4) & 1) || ++listed > freeBlocks)
                    return ::testing::AssertionFailure() << "list (" << f << "," << s << ") holds " << l;
                // A search that goes by the bitmaps would miss a listed block if either its row
                // bit or its column bit were clear.
                bool row = word(segment, 4 + 4 * f) & (1u << s);
                bool column = word(segment, 0) & (1u << f);
                if (!row || !column)
                    return ::testing::AssertionFailure() << "bitmap of (" << f << "," << s << ")";
            }
    if (listed != freeBlocks)
        return ::testing::AssertionFailure() << listed << " listed of " << freeBlocks << " free blocks";
    return ::testing::AssertionSuccess();
}

// Gives each test a fresh segment of 1 MiB in ordinary memory. It is held as uint64_t because
// InitAllocator leaves a misaligned start alone.
class AllocatorTest : public ::testing::Test {
protected:
    static constexpr size_t kLength = 1 << 20;
    void SetUp() override { SharedMemoryPool::InitAllocator(segment.data(), kLength); }
    // Offsets count from the start of the segment to the data, not to the block header 8 bytes
    // before it. The first block's data is therefore at 3200.
    uint32_t offsetOf(void* data) const { return uint32_t(static_cast<char*>(data) - reinterpret_cast<char const*>(segment.data())); }

    std::vector<uint64_t> segment = std::vector<uint64_t>(kLength / 8);
};

TEST_F(AllocatorTest, FreshSegmentIsOneFreeBlock)
{
    // The 3216 bytes lost are the 3200 before the first data and the 16 from the end block on.
    EXPECT_EQ(SharedMemoryPool::BlockSize(segment.data(), 3200), kLength - 3216);
    EXPECT_EQ(SharedMemoryPool::GetUsedBytes(segment.data()), 0u);
    EXPECT_TRUE(SharedMemoryPool::AllMemoryDeallocated(segment.data()));
    EXPECT_TRUE(consistent(segment.data(), kLength));
}

TEST_F(AllocatorTest, SegmentSizesOfTheStore)
{
    // The creator of a pool uses 4 bytes less than the recorded size.
    std::vector<uint64_t> creator(kStoreSegment / 8);
    // The length is rounded down to a multiple of 8, so 4 bytes less cost a whole 8: 1048572
    // becomes 1048568, and less 3216 that is 1045352.
    SharedMemoryPool::InitAllocator(creator.data(), kStoreSegment - 4);
    EXPECT_EQ(SharedMemoryPool::BlockSize(creator.data(), 3200), 1045352u);
    std::vector<uint64_t> opener(kStoreSegment / 8);
    SharedMemoryPool::InitAllocator(opener.data(), kStoreSegment);
    EXPECT_EQ(SharedMemoryPool::BlockSize(opener.data(), 3200), 1045360u);
}

TEST_F(AllocatorTest, TooSmallOrMisalignedSegmentsAreLeftAlone)
{
    // The pattern shows whether InitAllocator wrote anything: word 0 holds the row bits and would
    // change.
    std::vector<uint64_t> small(4096 / 8, 0x5555555555555555ull);
    SharedMemoryPool::InitAllocator(small.data(), SharedMemoryPool::kMinSegment - 1);
    EXPECT_EQ(small[0], 0x5555555555555555ull);
    SharedMemoryPool::InitAllocator(reinterpret_cast<char*>(small.data()) + 2, 4000);
    EXPECT_EQ(small[0], 0x5555555555555555ull);
    SharedMemoryPool::InitAllocator(nullptr, 4096);
    // The smallest accepted segment has a single block of size 0, so it is valid but even 8 bytes
    // do not fit.
    SharedMemoryPool::InitAllocator(small.data(), SharedMemoryPool::kMinSegment);
    EXPECT_EQ(SharedMemoryPool::BlockSize(small.data(), 3200), 0u);
    EXPECT_EQ(SharedMemoryPool::Allocate(small.data(), 8), nullptr);
}

TEST_F(AllocatorTest, EightBytesCostSixteenAndFreeingRestoresTheSegment)
{
    void* data = SharedMemoryPool::Allocate(segment.data(), 8);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(offsetOf(data), 3200u);
    EXPECT_EQ(SharedMemoryPool::BlockSize(segment.data(), 3200), 8u);
    EXPECT_EQ(SharedMemoryPool::GetUsedBytes(segment.data()), 16u);
    EXPECT_TRUE(consistent(segment.data(), kLength));
    SharedMemoryPool::Deallocate(segment.data(), offsetOf(data), false);
    EXPECT_EQ(SharedMemoryPool::GetUsedBytes(segment.data()), 0u);
    // The peak keeps the 16 bytes of data and header after the block is freed, while the used
    // bytes return to 0.
    EXPECT_EQ(SharedMemoryPool::GetPeakBytes(segment.data()), 16u);
    EXPECT_EQ(SharedMemoryPool::BlockSize(segment.data(), 3200), kLength - 3216);
    EXPECT_TRUE(consistent(segment.data(), kLength));
}

struct SizeCase {
    size_t asked;
    uint32_t taken;
};

TEST_F(AllocatorTest, SizesAreRoundedToTheirClass)
{
    // Each power of two is cut into 32 steps, but no step is below 8 bytes, and 0 is served as 8.
    // From 1024 on the step is 32, so 1025 takes 1056; from 65536 on it is 2048, so 100000 takes
    // 49 * 2048 = 100352.
    SizeCase const cases[] = {{0, 8}, {1, 8}, {8, 8}, {9, 16}, {127, 128}, {128, 128}, {129, 136}, {255, 256},
                              {1000, 1008}, {1025, 1056}, {100000, 100352}};
    for (SizeCase const& c : cases) {
        void* data = SharedMemoryPool::Allocate(segment.data(), c.asked);
        ASSERT_NE(data, nullptr) << c.asked;
        EXPECT_EQ(SharedMemoryPool::BlockSize(segment.data(), offsetOf(data)), c.taken) << c.asked;
        SharedMemoryPool::Deallocate(segment.data(), offsetOf(data), false);
    }
    EXPECT_EQ(SharedMemoryPool::Allocate(segment.data(), kLength), nullptr);
    EXPECT_TRUE(consistent(segment.data(), kLength));
}

TEST_F(AllocatorTest, RemainderBelowSixteenStaysWithTheBlock)
{
    // 1056 bytes of blocks: 1024 taken leave a free block of 24, of which 16 are asked.
    size_t const length = SharedMemoryPool::kMinSegment + 1056;
    std::vector<uint64_t> small(length / 8);
    SharedMemoryPool::InitAllocator(small.data(), length);
    char* base = reinterpret_cast<char*>(small.data());
    void* big = SharedMemoryPool::Allocate(small.data(), 1024);
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(SharedMemoryPool::BlockSize(small.data(), 3200 + 1032), 24u);
    // Taking 16 of the 24 would leave 8, too few for a header of 8 and the smallest data of 8. The
    // block therefore keeps all 24, and BlockSize reports more than was asked.
    void* last = SharedMemoryPool::Allocate(small.data(), 16);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(static_cast<char*>(last) - base, 3200 + 1032);
    EXPECT_EQ(SharedMemoryPool::BlockSize(small.data(), 3200 + 1032), 24u);
    EXPECT_EQ(SharedMemoryPool::GetUsedBytes(small.data()), 1024u + 8 + 24 + 8);
    EXPECT_EQ(SharedMemoryPool::Allocate(small.data(), 8), nullptr);
    EXPECT_TRUE(consistent(small.data(), length));
    SharedMemoryPool::Deallocate(small.data(), 3200, false);
    SharedMemoryPool::Deallocate(small.data(), 3200 + 1032, false);
    // The merged block wins back the inner header as well: 1024 + 8 + 24 = 1056.
    EXPECT_EQ(SharedMemoryPool::BlockSize(small.data(), 3200), 1056u);
    EXPECT_TRUE(consistent(small.data(), length));
}

TEST_F(AllocatorTest, RandomStormMatchesTheModel)
{
    // The fixed seed makes the same run come again, so a reported step can be reached once more in
    // a debugger.
    std::mt19937 gen(12345);
    // Ordered by offset, so the neighbours of a new block are found with one lower_bound.
    std::map<uint32_t, std::pair<uint32_t, unsigned char>> live; // offset -> size, fill
    std::uniform_int_distribution<int> action(0, 99);
    // About 60 of 100 sizes are at most 128, 35 go up to 8192 and 5 up to 200000, so that small
    // and large classes split and merge the same memory.
    auto randomSize = [&] {
        int kind = action(gen);
        if (kind < 60)
            return std::uniform_int_distribution<size_t>(0, 128)(gen);
        if (kind < 95)
            return std::uniform_int_distribution<size_t>(129, 8192)(gen);
        return std::uniform_int_distribution<size_t>(8193, 200000)(gen);
    };
    for (int step = 0; step < 4000; ++step) {
        // With nothing live there is no block to free, so the step has to allocate.
        bool allocate = live.empty() || action(gen) < 55;
        if (allocate) {
            size_t size = randomSize();
            void* data = SharedMemoryPool::Allocate(segment.data(), size);
            // A null result is no error here: the segment may simply have no block large enough at
            // that moment.
            if (!data)
                continue;
            uint32_t offset = offsetOf(data);
            uint32_t taken = SharedMemoryPool::BlockSize(segment.data(), offset);
            ASSERT_GE(taken, size);
            auto next = live.lower_bound(offset);
            // The 8 bytes are the header of the next block, which lies between the two data areas.
            ASSERT_TRUE(next == live.end() || offset + taken + 8 <= next->first) << "overlaps the next block";
            if (next != live.begin()) {
                auto prev = std::prev(next);
                ASSERT_LE(prev->first + prev->second.first + 8, offset) << "overlaps the previous block";
            }
            unsigned char fill = static_cast<unsigned char>(step);
            // Only the bytes asked for are filled and compared later, not the bytes added by
            // rounding.
            std::memset(data, fill, size);
            live[offset] = {uint32_t(size), fill};
        } else {
            auto it = live.begin();
            std::advance(it, std::uniform_int_distribution<size_t>(0, live.size() - 1)(gen));
            char const* data = reinterpret_cast<char const*>(segment.data()) + it->first;
            // The fill is checked just before the block is freed, which reveals a write into it by
            // any step since it was allocated.
            for (uint32_t i = 0; i < it->second.first; ++i)
                ASSERT_EQ(static_cast<unsigned char>(data[i]), it->second.second) << "block " << it->first;
            SharedMemoryPool::Deallocate(segment.data(), it->first, false);
            live.erase(it);
        }
        // Walking the whole segment after each change stops the test at the step that broke it and
        // not at a later one that stumbles over the damage.
        ASSERT_TRUE(consistent(segment.data(), kLength)) << "step " << step;
    }
    for (auto const& [offset, entry] : live)
        SharedMemoryPool::Deallocate(segment.data(), offset, false);
    // With every block returned, the merges must have rebuilt the single free block of a fresh
    // segment.
    EXPECT_EQ(SharedMemoryPool::GetUsedBytes(segment.data()), 0u);
    EXPECT_EQ(SharedMemoryPool::BlockSize(segment.data(), 3200), kLength - 3216);
    EXPECT_TRUE(consistent(segment.data(), kLength));
}

TEST_F(AllocatorTest, OffsetsNamingNoAllocatedBlockAreRefused)
{
    void* data = SharedMemoryPool::Allocate(segment.data(), 64);
    void* freed = SharedMemoryPool::Allocate(segment.data(), 64);
    void* crafted = SharedMemoryPool::Allocate(segment.data(), 64);
    ASSERT_TRUE(data && freed && crafted);
    // Freed between two allocated blocks, so it cannot merge and its header stays in place with
    // the free flag set.
    SharedMemoryPool::Deallocate(segment.data(), offsetOf(freed), false);
    // Data that looks like a block header claiming most of the segment.
    uint32_t fake[2] = {0, 0x7FFFFFF8u};
    std::memcpy(crafted, fake, sizeof fake);
    // The refused offsets include the first header (3192), places inside a block, a freed block,
    // the end block (kLength - 8) and offsets past the segment. The fake header is reached at
    // crafted + 8, where its size word has no flags and so looks allocated. The last row names a
    // real block but asks for 65 of its 64 bytes.
    uint32_t const good = offsetOf(data);
    struct {
        uint32_t offset;
        uint64_t size;
    } const refused[] = {
        {0, 0},
        {8, 0},
        {3192, 0},
        {good + 1, 0},
        {good + 4, 0},
        {offsetOf(freed), 0},
        {offsetOf(crafted) + 8, 0},
        {uint32_t(kLength), 0},
        {uint32_t(kLength - 8), 0},
        {0xFFFFFFF8u, 0},
        {good, 65},
    };
    for (auto const& r : refused)
        EXPECT_FALSE(SharedMemoryPool::IsAllocatedBlock(segment.data(), kLength, r.offset, r.size)) << r.offset;
    EXPECT_TRUE(SharedMemoryPool::IsAllocatedBlock(segment.data(), kLength, good, 64));
    // A shorter mapping than the block reaches.
    EXPECT_FALSE(SharedMemoryPool::IsAllocatedBlock(segment.data(), good + 32, good, 0));
}

// All pools made here share kPort; the header of a particular one is found by its port together
// with its seed.
class PoolTest : public ::testing::Test {
protected:
    PoolHandle MakePool(size_t segmentSize = kStoreSegment, size_t headerSize = kStoreHeader)
    {
        return PoolHandle(SharedMemoryPool::Create(kPort, segmentSize, headerSize));
    }
};

TEST_F(PoolTest, StoreSettings)
{
    PoolHandle pool = MakePool();
    ASSERT_TRUE(pool);
    // The largest size class that one segment can hold: from 524288 on the step is 16384, and 63 *
    // 16384 = 1032192 fits into the free 1045352 bytes, while 64 steps do not.
    EXPECT_EQ(pool->GetMaxBlockSize(), 1032192u);
    EXPECT_EQ(pool->GetSegmentSize(), kStoreSegment - 4);
    // The table takes what the fixed part of the header leaves: (262144 - 16) / 4 = 65532 slots.
    EXPECT_EQ(pool->GetSlotCount(), 65532u);
    EXPECT_NE(pool->GetSeed(), 0u);
    PoolHandle opened(SharedMemoryPool::Open(kPort, pool->GetSeed()));
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->GetSegmentSize(), kStoreSegment);
    EXPECT_EQ(PoolHandle(SharedMemoryPool::Open(kPort + 1, pool->GetSeed())), nullptr);
    EXPECT_EQ(MakePool(kStoreSegment, 11), nullptr);
    // A request for 4 GiB is cut to kMaxSegmentSize instead of failing, and the creator still uses
    // 4 bytes less.
    PoolHandle huge = MakePool(size_t(4) << 30, 64);
    ASSERT_TRUE(huge);
    EXPECT_EQ(huge->GetSegmentSize(), SharedMemoryPool::kMaxSegmentSize - 4);
}

TEST_F(PoolTest, ContextNamesEveryMapping)
{
    ContextImpl context("127.0.0.1:" + std::to_string(kPort + 2));
    PoolHandle pool(SharedMemoryPool::Create(context, kStoreSegment, kStoreHeader));
    ASSERT_TRUE(pool);
    EXPECT_EQ(pool->GetContext(), &context);
    EXPECT_EQ(pool->GetPort(), kPort + 2);
    SharedMemPtr pooled(pool.get(), 10);
    // At 2 MiB this value is larger than a segment, so it gets a mapping of its own, named by its
    // key under the same port.
    SharedMemPtr alone(pool.get(), 2 << 20);
    ASSERT_TRUE(pooled.GetData() && alone.GetData());
    EXPECT_TRUE(FileMapping::Exists(FileMapping::MakeName(kPort + 2, pool->GetSeed())));
    EXPECT_TRUE(FileMapping::Exists(FileMapping::MakeName(kPort + 2, pooled.GetKey())));
    EXPECT_TRUE(FileMapping::Exists(FileMapping::MakeName(kPort + 2, alone.GetKey())));
    PoolHandle opened(SharedMemoryPool::Open(context, pool->GetSeed()));
    ASSERT_TRUE(opened);
    SharedMemPtr again(opened.get(), pooled.GetKey(), pooled.GetOffset(), 10);
    ASSERT_NE(again.GetData(), nullptr);
    EXPECT_EQ(pooled.GetReferenceCount(), 2);
}

TEST_F(PoolTest, LargestPooledValueAndPrivateMappingBeyond)
{
    PoolHandle pool = MakePool();
    ASSERT_TRUE(pool);
    // The limit for a value is GetMaxBlockSize less 8: 1032192 - 8 = 1032184. One byte more gets a
    // private mapping.
    SharedMemPtr inSegment(pool.get(), 1032184);
    ASSERT_NE(inSegment.GetData(), nullptr);
    EXPECT_FALSE(inSegment.IsPrivate());
    EXPECT_EQ(inSegment.GetSize(), 1032184u);
    SharedMemPtr alone(pool.get(), 1032185);
    ASSERT_NE(alone.GetData(), nullptr);
    EXPECT_TRUE(alone.IsPrivate());
    std::memset(alone.GetData(), 0xAB, 1032185);

    BinaryWriter writer;
    ASSERT_EQ(SharedMemPtr::write(writer, &alone), S_OK);
    BinaryReader reader(writer.CreateBinary(true));
    uint64_t size;
    uint32_t key, offset;
    // The wire form is the size in 8 bytes, then the key and the offset in 4 bytes each; readers
    // must keep that order. The offset 0xFFFFFFFF marks a private mapping.
    ASSERT_EQ(reader.ReadUint64(size), S_OK);
    ASSERT_EQ(reader.ReadUint32(key), S_OK);
    ASSERT_EQ(reader.ReadUint32(offset), S_OK);
    EXPECT_EQ(size, 1032185u);
    EXPECT_EQ(key, alone.GetKey());
    EXPECT_EQ(offset, 0xFFFFFFFFu);

    // Another handle on the private mapping, through the same key.
    SharedMemPtr again(pool.get(), key, offset, size);
    ASSERT_NE(again.GetData(), nullptr);
    EXPECT_EQ(static_cast<unsigned char*>(again.GetData())[1032184], 0xAB);
    // The size in a message is checked against the mapping, so one byte too many gives a handle
    // without data.
    SharedMemPtr tooLong(pool.get(), key, offset, size + 1);
    EXPECT_EQ(tooLong.GetData(), nullptr);
}

TEST_F(PoolTest, LastBlockRemovesTheSegmentAndTheSlotIsReused)
{
    PoolHandle pool = MakePool();
    ASSERT_TRUE(pool);
    unsigned int firstKey;
    {
        SharedMemPtr value(pool.get(), 100);
        ASSERT_NE(value.GetData(), nullptr);
        firstKey = value.GetKey();
        EXPECT_EQ(slotsOf(*pool)[0], firstKey);
        SharedMemoryPoolStats stats;
        pool->GetStats(stats);
        // The 100 bytes asked and 8 more make 108, which is rounded to 112; the block header
        // brings it to 120.
        EXPECT_EQ(stats.GetTotalUsedBytes(), 120u);
        EXPECT_EQ(stats.GetSegmentsCount(), 1u);
        EXPECT_FALSE(stats.IsAllMemoryDeallocated());
        EXPECT_TRUE(pool->Check(true));
    }
    // An emptied slot is marked as removed and not as free. The next segment takes it over under a
    // new key, which is why slot 1 is still free below.
    EXPECT_EQ(slotsOf(*pool)[0], SharedMemoryPool::kRemovedSlot);
    EXPECT_FALSE(FileMapping::Exists(FileMapping::MakeName(kPort, firstKey)));
    SharedMemoryPoolStats stats;
    pool->GetStats(stats);
    EXPECT_TRUE(stats.IsAllMemoryDeallocated());
    EXPECT_EQ(stats.GetSegmentsCount(), 0u);

    SharedMemPtr next(pool.get(), 100);
    ASSERT_NE(next.GetData(), nullptr);
    EXPECT_NE(next.GetKey(), firstKey);
    std::vector<uint32_t> slots = slotsOf(*pool);
    EXPECT_EQ(slots[0], next.GetKey());
    EXPECT_EQ(slots[1], SharedMemoryPool::kFreeSlot);
}

TEST_F(PoolTest, FullKeyTableFailsOnceTheSegmentsAreFull)
{
    // Two slots, segments of 8 KiB.
    PoolHandle pool = MakePool(8192 + 4, SharedMemoryPool::kHeaderFixed + 8);
    ASSERT_TRUE(pool);
    EXPECT_EQ(pool->GetSlotCount(), 2u);
    std::vector<std::unique_ptr<SharedMemPtr>> values;
    for (int i = 0; i < 100; ++i) {
        auto value = std::make_unique<SharedMemPtr>(pool.get(), 1000);
        // The first handle without data means that both segments are full and no slot is left for
        // a third.
        if (!value->GetData())
            break;
        values.push_back(std::move(value));
    }
    ASSERT_GE(values.size(), 2u);
    ASSERT_LT(values.size(), 100u);
    std::vector<uint32_t> slots = slotsOf(*pool);
    EXPECT_NE(slots[0], slots[1]);
    EXPECT_NE(slots[1], SharedMemoryPool::kFreeSlot);
    unsigned int key = 0, offset = 0;
    EXPECT_EQ(pool->Allocate(key, offset, 1000), nullptr);
    // Room freed in a listed segment is found again.
    values.erase(values.begin());
    // The first segment still holds other values, so it kept its slot and only has to be searched
    // again.
    SharedMemPtr again(pool.get(), 1000);
    EXPECT_NE(again.GetData(), nullptr);
    EXPECT_TRUE(pool->Check(true));
}

TEST_F(PoolTest, WireFormWithoutPointerAndWithKeyZero)
{
    PoolHandle pool = MakePool();
    ASSERT_TRUE(pool);
    BinaryWriter writer;
    // Three records go into one message: a null handle, a complete one with key 0, and a size with
    // nothing behind it.
    ASSERT_EQ(SharedMemPtr::write(writer, nullptr), S_OK);
    ASSERT_EQ(writer.WriteUint64(16), S_OK);
    ASSERT_EQ(writer.WriteUint32(0), S_OK);
    ASSERT_EQ(writer.WriteUint32(3200), S_OK);
    ASSERT_EQ(writer.WriteUint64(16), S_OK);
    BinaryReader reader(writer.CreateBinary(true));
    // Starts with a live handle, so the test can see that reading a null record clears it.
    std::unique_ptr<SharedMemPtr> out = std::make_unique<SharedMemPtr>(pool.get(), 8);
    EXPECT_EQ(SharedMemPtr::read(pool.get(), reader, out), S_OK);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(SharedMemPtr::read(pool.get(), reader, out), E_FAIL);
    EXPECT_EQ(out, nullptr);
    // A size with nothing after it.
    EXPECT_EQ(SharedMemPtr::read(pool.get(), reader, out), E_FAIL);
    EXPECT_EQ(SharedMemPtr::read(pool.get(), reader, out), E_FAIL);
}

TEST_F(PoolTest, OffsetsFromAMessageAreChecked)
{
    PoolHandle pool = MakePool();
    ASSERT_TRUE(pool);
    SharedMemPtr value(pool.get(), 64);
    ASSERT_NE(value.GetData(), nullptr);
    SharedMemPtr other(pool.get(), 64);
    ASSERT_NE(other.GetData(), nullptr);
    unsigned int const key = value.GetKey();
    // A mapping under the pool's port that is no segment of it, holding a block.
    FileMapping stranger;
    unsigned int strangerKey = 0;
    void* strangerBuffer = stranger.Create(kPort, strangerKey, 8192);
    ASSERT_NE(strangerBuffer, nullptr);
    // The foreign mapping gets a valid allocator and a real block at 3200, so its key missing from
    // the pool's table is the only reason left to refuse it.
    SharedMemoryPool::InitAllocator(strangerBuffer, 8192);
    ASSERT_NE(SharedMemoryPool::Allocate(strangerBuffer, 64), nullptr);
    struct {
        unsigned int key;
        unsigned int offset;
        uint64_t size;
    } const refused[] = {
        {key, value.GetOffset() + 4, 8},
        {key, value.GetOffset() + 8, 8},
        {key, 8, 8},
        {key, 0x7FFFFFF8u, 8},
        {key, uint32_t(pool->GetSegmentSize() + 8), 8},
        {key, value.GetOffset(), 65},
        {key ^ 1u, value.GetOffset(), 8},
        {strangerKey, 3200, 8},
    };
    for (auto const& r : refused) {
        BinaryWriter writer;
        ASSERT_EQ(writer.WriteUint64(r.size), S_OK);
        ASSERT_EQ(writer.WriteUint32(r.key), S_OK);
        ASSERT_EQ(writer.WriteUint32(r.offset), S_OK);
        BinaryReader reader(writer.CreateBinary(true));
        std::unique_ptr<SharedMemPtr> out;
        EXPECT_EQ(SharedMemPtr::read(pool.get(), reader, out), E_FAIL) << r.offset;
        EXPECT_EQ(out, nullptr);
    }
    // A refused read must not leave a reference behind, or the block would never be freed.
    EXPECT_EQ(value.GetReferenceCount(), 1);
    EXPECT_TRUE(pool->Check(true));
}

TEST_F(PoolTest, AnotherProcessOpensABlockThroughTheWireForm)
{
    PoolHandle pool = MakePool();
    ASSERT_TRUE(pool);
    auto value = std::make_unique<SharedMemPtr>(pool.get(), 5000);
    ASSERT_NE(value->GetData(), nullptr);
    for (int i = 0; i < 5000; ++i)
        static_cast<unsigned char*>(value->GetData())[i] = static_cast<unsigned char>(i * 13);
    BinaryWriter writer;
    ASSERT_EQ(SharedMemPtr::write(writer, value.get()), S_OK);
    // The message is built before the fork, so the child has its own copy and needs no other
    // channel for the key and offset.
    Binary wire = writer.CreateBinary(true);
    unsigned int const seed = pool->GetSeed();
    unsigned int const key = value->GetKey();

    // Word 0 of a small mapping: the steps of the two processes.
    FileMapping steps;
    unsigned int stepsKey = 0;
    auto* progress = static_cast<int32_t*>(steps.Create(stepsKey, 8));
    ASSERT_NE(progress, nullptr);
    // Both processes reach this word through a shared mapping. 1 means that the child holds the
    // block, 2 that the parent has let go.
    std::atomic_ref<int32_t> step(*progress);

    test::ForkedChild child([&] {
        FileMapping shared;
        std::atomic_ref<int32_t> childStep(*static_cast<int32_t*>(shared.Open(stepsKey)));
        // The child opens the pool for itself and so counts as a second holder of the block.
        SharedMemoryPool* opened = SharedMemoryPool::Open(kPort, seed);
        if (!opened)
            return 1;
        // The inner scope destroys the handle before Release, because the handle still needs its
        // pool. A nonzero rc becomes the exit code and tells which check failed.
        int rc = 0;
        {
            BinaryReader reader(wire);
            std::unique_ptr<SharedMemPtr> mine;
            if (SharedMemPtr::read(opened, reader, mine) != S_OK || !mine)
                rc = 2;
            else if (mine->GetReferenceCount() != 2 || mine->GetSize() != 5000)
                rc = 3;
            // Stored even after a failure, so that the parent does not wait in vain and gets to
            // see the exit code.
            childStep.store(1);
            // The parent lets go: the block stays for this process.
            if (!rc && !test::waitUntil([&] { return childStep.load() == 2; }))
                rc = 4;
            if (!rc && mine->GetReferenceCount() != 1)
                rc = 5;
            for (int i = 0; !rc && i < 5000; ++i)
                if (static_cast<unsigned char*>(mine->GetData())[i] != static_cast<unsigned char>(i * 13))
                    rc = 6;
        }
        opened->Release();
        return rc;
    });
    ASSERT_TRUE(child.Started());
    ASSERT_TRUE(test::waitUntil([&] { return step.load() == 1; }));
    EXPECT_EQ(value->GetReferenceCount(), 2);
    value.reset();
    SharedMemoryPoolStats stats;
    pool->GetStats(stats);
    EXPECT_FALSE(stats.IsAllMemoryDeallocated());
    // Stored only after value.reset(), so the child can rely on a count of 1 once it reads 2.
    step.store(2);
    EXPECT_EQ(child.Wait(), 0);
    // The child's release was the last one: the segment left the table.
    EXPECT_EQ(slotsOf(*pool)[0], SharedMemoryPool::kRemovedSlot);
    pool->GetStats(stats);
    EXPECT_TRUE(stats.IsAllMemoryDeallocated());
    // Here another process freed the last block, so this pool calls Clean before the name is
    // expected to be gone.
    pool->Clean();
    EXPECT_FALSE(FileMapping::Exists(FileMapping::MakeName(kPort, key)));
}

// Handles of one pool object share one count on a block; another object counts once more.
TEST_F(PoolTest, EachPoolObjectCountsABlockOnce)
{
    PoolHandle pool = MakePool();
    ASSERT_TRUE(pool);
    PoolHandle opened(SharedMemoryPool::Open(kPort, pool->GetSeed()));
    ASSERT_TRUE(opened);
    auto value = std::make_unique<SharedMemPtr>(pool.get(), 64);
    ASSERT_NE(value->GetData(), nullptr);
    // Opened through the same pool object, so the count stays at 1 although there are two handles.
    SharedMemPtr same(pool.get(), value->GetKey(), value->GetOffset(), 64);
    EXPECT_EQ(value->GetReferenceCount(), 1);
    {
        SharedMemPtr other(opened.get(), value->GetKey(), value->GetOffset(), 64);
        SharedMemPtr otherAgain(opened.get(), value->GetKey(), value->GetOffset(), 64);
        EXPECT_EQ(value->GetReferenceCount(), 2);
    }
    EXPECT_EQ(value->GetReferenceCount(), 1);
    value.reset();
    // The block stays for the handle left.
    EXPECT_EQ(same.GetReferenceCount(), 1);
    SharedMemoryPoolStats stats;
    pool->GetStats(stats);
    EXPECT_FALSE(stats.IsAllMemoryDeallocated());
}

// A process that dies holding blocks (its own and another's, more than its first record
// lists) leaves them until a give-back once it has ended: then its own blocks are freed,
// the other's count is one less, and its record is gone. A living holder keeps all.
TEST_F(PoolTest, ADeadProcessesBlocksAreGivenBackAndALivingOnesKept)
{
    PoolHandle pool = MakePool();
    ASSERT_TRUE(pool);
    SharedMemPtr kept(pool.get(), 64);
    ASSERT_NE(kept.GetData(), nullptr);
    SharedMemoryPoolStats before;
    pool->GetStats(before);
    unsigned int const seed = pool->GetSeed();
    // More than the first record lists, so giving back has to follow the holder's further records
    // too.
    size_t const blocks = SharedMemoryPool::kFirstRecordEntries + 100;
    // Word 0 of a small mapping: how many children hold all their blocks.
    FileMapping steps;
    unsigned int stepsKey = 0;
    auto* ready = static_cast<int32_t*>(steps.Create(stepsKey, 8));
    ASSERT_NE(ready, nullptr);
    // Runs in a child: takes kept twice, which counts once, and then many blocks of its own. It
    // reports ready only when every handle has data; a returned 1, 2 or 3 means that something
    // went wrong.
    auto holdAll = [&](bool die) {
        SharedMemoryPool* opened = SharedMemoryPool::Open(kPort, seed);
        if (!opened)
            return 1;
        std::vector<std::unique_ptr<SharedMemPtr>> held;
        held.push_back(std::make_unique<SharedMemPtr>(opened, kept.GetKey(), kept.GetOffset(), 64));
        held.push_back(std::make_unique<SharedMemPtr>(opened, kept.GetKey(), kept.GetOffset(), 64));
        for (size_t i = 0; i < blocks; ++i)
            held.push_back(std::make_unique<SharedMemPtr>(opened, 100));
        for (auto const& h : held)
            if (!h->GetData())
                return 2;
        std::atomic_ref<int32_t>(*ready).fetch_add(1);
        // SIGKILL cannot be caught, so no destructor runs and nothing is released: the blocks stay
        // as a crash would leave them.
        if (die)
            raise(SIGKILL);
        pause();
        return 3;
    };

    test::ForkedChild living([&] { return holdAll(false); });
    test::ForkedChild dying([&] { return holdAll(true); });
    ASSERT_TRUE(living.Started() && dying.Started());
    EXPECT_EQ(dying.Wait(), -1);
    // The dying child counts itself before it ends, so 2 means that both have taken all their
    // blocks and the count is steady.
    ASSERT_TRUE(test::waitUntil([&] { return std::atomic_ref<int32_t>(*ready).load() == 2; }));
    // One each for this process, the living child and the dead one.
    EXPECT_EQ(kept.GetReferenceCount(), 3);
    // The result is the number of dead holders, not of blocks. The second call finds none, as the
    // record is already gone.
    EXPECT_EQ(pool->GiveBackDeadHolders(), 1u);
    EXPECT_EQ(kept.GetReferenceCount(), 2);
    EXPECT_EQ(pool->GiveBackDeadHolders(), 0u);

    kill(living.Pid(), SIGKILL);
    // Waits until the process has really ended; given back earlier, it could still pass for a
    // living holder.
    EXPECT_EQ(living.Wait(), -1);
    EXPECT_EQ(pool->GiveBackDeadHolders(), 1u);
    EXPECT_EQ(kept.GetReferenceCount(), 1);
    SharedMemoryPoolStats after;
    pool->GetStats(after);
    // The figure before was taken with kept already allocated, so being equal means that all
    // blocks of both children were freed.
    EXPECT_EQ(after.GetTotalUsedBytes(), before.GetTotalUsedBytes());
    EXPECT_TRUE(pool->Check(true));
}

TEST_F(PoolTest, SpinLockReportsAHolderThatHasGone)
{
    PoolHandle pool = MakePool();
    ASSERT_TRUE(pool);
    FileMapping header;
    ASSERT_NE(header.Open(kPort, pool->GetSeed()), nullptr);
    test::ForkedChild child([&] {
        // Takes the lock and ends without releasing it.
        std::atomic_ref<int32_t>(*lockWordOf(header)).store(int32_t(getpid()));
        return 0;
    });
    // The child has to be gone before the lock is tried, since the pool tells a dead holder from a
    // slow one by its process id.
    ASSERT_EQ(child.Wait(), 0);
    unsigned int key = 0, offset = 0;
    EXPECT_EQ(pool->Allocate(key, offset, 64), nullptr);
    // E_HANDLE stands for a holder that no longer exists, while a wait that runs out gives
    // E_ABORT.
    EXPECT_EQ(pool->GetLockError(), E_HANDLE);
    // Frees the lock by hand. The next Allocate then succeeds and sets the lock error back to
    // S_OK.
    std::atomic_ref<int32_t>(*lockWordOf(header)).store(0);
    EXPECT_NE(pool->Allocate(key, offset, 64), nullptr);
    EXPECT_EQ(pool->GetLockError(), S_OK);
    EXPECT_EQ(pool->GetLockHolder(), 0);
    // Allocate gives a bare block without a handle, so it has to be returned by key and offset.
    pool->Deallocate(key, offset);
}

TEST_F(PoolTest, SpinLockWaitIsBounded)
{
    PoolHandle pool = MakePool();
    ASSERT_TRUE(pool);
    FileMapping header;
    ASSERT_NE(header.Open(kPort, pool->GetSeed()), nullptr);
    // A child that stays alive but never touches the lock. The parent enters the child's id, so
    // the pool sees a living holder and can only give up when its time is over.
    test::ForkedChild holder([] {
        pause();
        return 0;
    });
    ASSERT_TRUE(holder.Started());
    std::atomic_ref<int32_t>(*lockWordOf(header)).store(int32_t(holder.Pid()));
    pool->SetLockTimeout(100);
    SharedMemPtr value(pool.get(), 64);
    // A failed lock shows as a handle without data; the reason has to be asked of the pool.
    EXPECT_EQ(value.GetData(), nullptr);
    EXPECT_EQ(pool->GetLockError(), E_ABORT);
    EXPECT_EQ(pool->GetLockHolder(), holder.Pid());
    // The lock is freed before value and pool are destroyed, so their cleanup does not find it
    // still held.
    std::atomic_ref<int32_t>(*lockWordOf(header)).store(0);
}

} // namespace
} // namespace ZOK
