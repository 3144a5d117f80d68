/*
 * Runs the shared-memory ring's writer and reader against each other and checks positions, counts
 * and bytes. A ring is a four-byte count of unread bytes followed by the data, so the first data
 * byte is at offset 4. The writer raises the count, the reader lowers it, and each side keeps its
 * own index. Most cases put both sides in one thread over plain memory and alternate Send and
 * Read, because a Send that runs out of room returns false and goes on from there when called
 * again with the same Output. The last case uses a real mapping shared with a forked writer, where
 * both processes work out each frame from a seed and its number.
 */
#include "ZOKSharedMemory.h"

#include "ZOKBinary.h"
#include "ZOKFrame.h"
#include "ZOKHeader.h"
#include "ZOKOutput.h"
#include "ZOKTestFork.h"
#include "ZOKTestTransport.h"
#include "ZOKTestWait.h"

#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace ZOK {
namespace {

uint64_t const kHeader = toHeader(true);
size_t const kHeaderBytes = size_t(Header::size(kHeader));

// The ring must be aligned for int32_t, which atomic_ref requires; the fixture gets this by
// backing its memory with uint64_t.
std::atomic_ref<int32_t> counterOf(char* ring) { return std::atomic_ref<int32_t>(*reinterpret_cast<int32_t*>(ring)); }

// What a reader handed on.
struct Received : IShm::Sink {
    void OnMessage(char* body, size_t length) override
    {
        // A null body may come only with length 0: the pointer is swapped for an empty string
        // because std::string cannot be built from null.
        bodies.emplace_back(body ? body : "", length);
        // The sink owns each body it is handed, so it copies the bytes first and then frees it.
        freeBody(body);
    }
    void OnPartial() override { ++partials; }

    std::vector<std::string> bodies;
    int partials = 0;
};

std::string bodyOf(std::string const& payload) { return test::headerBytes(kHeader) + payload; }

// One ring in ordinary memory, its writer and its reader.
class RingTest : public ::testing::Test {
protected:
    char* Ring() { return reinterpret_cast<char*>(memory.data()); }
    int32_t Counter() { return counterOf(Ring()).load(); }
    void SetCounter(int32_t value) { counterOf(Ring()).store(value); }

    // Sends until the output is in, reading whenever the writer is stuck.
    void Pass(Output& output, Received& received)
    {
        // The turn limit turns a stalled ring into a failure instead of a hang. A failed ASSERT
        // here leaves only this helper, so the calling test still runs on to its own checks.
        for (int turns = 0; !writer.Send(output); ++turns) {
            ASSERT_LT(turns, 100000);
            ASSERT_FALSE(reader.Read(received));
        }
    }
    // Send returning true means only that the last bytes are in the ring. This reads until the
    // count is back to 0, so the bodies can be checked afterwards.
    void Drain(Received& received)
    {
        for (int turns = 0; Counter() > 0; ++turns) {
            ASSERT_LT(turns, 100000);
            ASSERT_FALSE(reader.Read(received));
        }
    }

    // Declared before the writer and the reader, whose initializers take its address. The vector
    // starts zeroed, so the count begins at 0, an empty ring.
    std::vector<uint64_t> memory = std::vector<uint64_t>(kShmRingSize / 8);
    OShm writer{reinterpret_cast<char*>(memory.data())};
    IShm reader{reinterpret_cast<char*>(memory.data())};
};

TEST_F(RingTest, HundredBytesLandAtTheStartAndComeOutAsOneInput)
{
    std::string payload = test::pattern(100, 1);
    Output output(kHeader, test::bytes(payload), nullptr);
    ASSERT_TRUE(writer.Send(output));
    std::string frame = test::referenceFrame(bodyOf(payload), false);
    EXPECT_EQ(Counter(), int32_t(frame.size()));
    EXPECT_EQ(std::string(Ring() + 4, frame.size()), frame);
    EXPECT_EQ(writer.GetWriteIndex(), 4 + int32_t(frame.size()));
    Received received;
    EXPECT_FALSE(reader.Read(received));
    ASSERT_EQ(received.bodies.size(), 1u);
    EXPECT_EQ(received.bodies[0], bodyOf(payload));
    EXPECT_EQ(Counter(), 0);
    EXPECT_EQ(received.partials, 0);
    EXPECT_FALSE(reader.Read(received));
    EXPECT_EQ(received.bodies.size(), 1u);
}

TEST_F(RingTest, WriterInTheLastNineBytesWrapsWhenNineteenAreFree)
{
    writer.SetPosition(kShmWrapIndex, 0);
    SetCounter(100);
    // Asking for the room is what moves the writer: from the wrap index it gives up the nine bytes
    // left at the end and continues at offset 4. Those nine come off the free space along with the
    // 100 unread bytes.
    EXPECT_EQ(writer.GetAvailable(), kShmDataSize - 100 - 9);
    EXPECT_EQ(writer.GetWriteIndex(), 4);
    EXPECT_EQ(writer.GetSkipped(), 9);

    // With 1048560 bytes unread it stays and sends nothing.
    OShm full(Ring());
    full.SetPosition(kShmWrapIndex, 0);
    SetCounter(1048560);
    Output output(kHeader, test::bytes("x"), nullptr);
    // Wrapping needs 19 free bytes, nine to skip and ten for the smallest write. With fewer the
    // writer must keep its place, or it would run into bytes not yet read.
    EXPECT_FALSE(full.Send(output));
    EXPECT_EQ(full.GetWriteIndex(), kShmWrapIndex);
    EXPECT_EQ(Counter(), 1048560);
}

struct RoomCase {
    int32_t free;
    bool writes;
};

// Ten bytes is the least room in which a frame is begun. With nine free the count stays as it was;
// with ten the send uses all of them and the count reaches kShmDataSize, while the Output remains
// partly sent.
TEST_F(RingTest, NineBytesOfRoomWriteNothingTenWriteTheHeader)
{
    RoomCase const cases[] = {{9, false}, {10, true}};
    for (RoomCase const& c : cases) {
        // The reader is a lap behind, c.free bytes ahead of the writer.
        OShm lapped(Ring());
        lapped.SetPosition(1000, 0);
        SetCounter(kShmDataSize - c.free);
        EXPECT_EQ(lapped.GetAvailable(), c.free);
        Output output(kHeader, test::bytes(test::pattern(200, 2)), nullptr);
        EXPECT_FALSE(lapped.Send(output));
        EXPECT_EQ(output.IsPartlySent(), c.writes) << c.free;
        EXPECT_EQ(Counter(), kShmDataSize - c.free + (c.writes ? c.free : 0)) << c.free;
    }
}

TEST_F(RingTest, BodyLargerThanTheRingArrivesInPieces)
{
    std::string payload = test::pattern(3 * kShmRingSize + 12345, 3);
    Output output(kHeader, test::bytes(payload), nullptr);
    Received received;
    int sends = 0;
    bool sawPartial = false;
    // The payload is longer than three full rings and one send can at most fill the ring, so at
    // least three sends must come back unfinished. No body may appear before the last piece has
    // been written.
    while (!writer.Send(output)) {
        ++sends;
        ASSERT_LT(sends, 1000);
        ASSERT_FALSE(reader.Read(received));
        sawPartial = sawPartial || reader.InFrame();
        EXPECT_TRUE(received.bodies.empty());
    }
    Drain(received);
    EXPECT_GE(sends, 3);
    EXPECT_TRUE(sawPartial);
    EXPECT_GT(received.partials, 0);
    ASSERT_EQ(received.bodies.size(), 1u);
    // Compared inside EXPECT_TRUE because a failing EXPECT_EQ would print both very long strings.
    EXPECT_TRUE(received.bodies[0] == bodyOf(payload));
    EXPECT_FALSE(reader.InFrame());
}

TEST_F(RingTest, ReaderWrapsFromTheLastNineBytesAndTheWriterFollows)
{
    // A frame that ends 3 bytes before the ring's end.
    std::string first = test::pattern(60, 4);
    size_t frameLength = test::referenceFrame(bodyOf(first), false).size();
    // Placed so that the first frame ends exactly at kShmRingSize - 3, inside the last nine bytes,
    // where no new frame may start.
    int32_t start = kShmRingSize - 3 - int32_t(frameLength);
    writer.SetPosition(start, 0);
    reader.SetPosition(start);
    Received received;
    Output one(kHeader, test::bytes(first), nullptr);
    ASSERT_TRUE(writer.Send(one));
    EXPECT_EQ(writer.GetWriteIndex(), kShmRingSize - 3);
    EXPECT_FALSE(reader.Read(received));
    // The reader wraps as soon as it has finished the frame, while the writer wraps only on its
    // next send. Both must apply the same rule on their own, since nothing in the ring marks the
    // skip.
    EXPECT_EQ(reader.GetReadIndex(), 4);
    // Garbage in the skipped bytes must not matter.
    std::memset(Ring() + kShmRingSize - 3, 0x7F, 3);
    std::string second = test::pattern(500, 5);
    Output two(kHeader, test::bytes(second), nullptr);
    ASSERT_TRUE(writer.Send(two));
    EXPECT_EQ(writer.GetSkipped(), 3);
    EXPECT_FALSE(reader.Read(received));
    ASSERT_EQ(received.bodies.size(), 2u);
    EXPECT_EQ(received.bodies[0], bodyOf(first));
    EXPECT_EQ(received.bodies[1], bodyOf(second));
    // The count returns to 0 only if both sides treat the three skipped bytes alike.
    EXPECT_EQ(Counter(), 0);
}

TEST_F(RingTest, FrameAcrossTheEndGoesOnAtTheStartWithNothingSkipped)
{
    writer.SetPosition(kShmRingSize - 100, 0);
    reader.SetPosition(kShmRingSize - 100);
    std::string payload = test::pattern(1000, 6);
    Output output(kHeader, test::bytes(payload), nullptr);
    Received received;
    // There is plenty of free space at the start, yet one send stops at the ring's end: it writes
    // the 100 bytes up to there and leaves its index at 4. A frame already under way uses the last
    // nine bytes too, so none are skipped.
    EXPECT_FALSE(writer.Send(output));
    EXPECT_EQ(writer.GetWriteIndex(), 4);
    EXPECT_EQ(writer.GetSkipped(), 0);
    Pass(output, received);
    Drain(received);
    ASSERT_EQ(received.bodies.size(), 1u);
    EXPECT_EQ(received.bodies[0], bodyOf(payload));
}

// Every cut that would leave a frame unfinished in the last 9 bytes is moved
// before them, whatever the room the writer finds.
TEST_F(RingTest, SendNeverStopsInsideAFrameInTheLastNineBytes)
{
    int forced = 0;
    for (int32_t start = kShmWrapIndex - 40; start < kShmWrapIndex; ++start) {
        // The limit stands for the room found, so start + limit is where the send would stop.
        // Limits begin at ten, the least that writes anything, and the 300-byte payload never
        // fits, so every send is cut.
        for (int32_t limit = 10; start + limit <= kShmRingSize; ++limit) {
            SetCounter(0);
            OShm ring(Ring());
            ring.SetPosition(start, 0);
            ring.SetRoomLimit(limit);
            Output output(kHeader, test::bytes(test::pattern(300, limit)), nullptr);
            ASSERT_FALSE(ring.Send(output));
            int32_t end = ring.GetWriteIndex();
            int32_t cut = start + limit;
            // A cut exactly at the ring's end is fine because the writer goes on at offset 4. One
            // inside the last nine bytes is pulled back to kShmWrapIndex - 1: from kShmWrapIndex -
            // 11 that leaves ten bytes and the frame is begun, from kShmWrapIndex - 10 it leaves
            // nine and nothing is written.
            if (cut >= kShmWrapIndex && cut < kShmRingSize) {
                ++forced;
                EXPECT_LT(end, kShmWrapIndex) << start << " " << limit;
                EXPECT_EQ(output.IsPartlySent(), kShmWrapIndex - 1 - start >= kShmMinRoom) << start << " " << limit;
            } else {
                EXPECT_EQ(end, cut == kShmRingSize ? 4 : cut);
            }
        }
    }
    // Guards against the loops missing the case: starts 10 to 40 bytes before the wrap index give
    // nine forced cuts each, 279, and the nearer ones add 36, so 315 in all.
    EXPECT_GT(forced, 300);
}

TEST_F(RingTest, FrameCutBeforeTheLastNineBytesArrivesWhole)
{
    // A send ends just inside the last 9 bytes, the reader lags, then the rest comes.
    int32_t start = kShmWrapIndex - 50;
    writer.SetPosition(start, 0);
    reader.SetPosition(start);
    std::string payload = test::pattern(5000, 7);
    Output output(kHeader, test::bytes(payload), nullptr);
    // Asks for 54 bytes, which would end four bytes past the wrap index; the writer stops after 49
    // instead.
    writer.SetRoomLimit(kShmWrapIndex + 4 - start);
    EXPECT_FALSE(writer.Send(output));
    EXPECT_EQ(writer.GetWriteIndex(), kShmWrapIndex - 1);
    // The next sends find plenty of room and wrap only at the end.
    writer.SetRoomLimit(0);
    // A tail byte that the resumed send failed to overwrite would reach the body as 0x55.
    std::memset(Ring() + kShmWrapIndex, 0x55, kShmRingSize - kShmWrapIndex);
    Received received;
    Pass(output, received);
    Drain(received);
    ASSERT_EQ(received.bodies.size(), 1u);
    EXPECT_TRUE(received.bodies[0] == bodyOf(payload));
}

TEST_F(RingTest, InvalidFramesCloseTheChannel)
{
    // Lengths are given explicitly because the bytes contain zeros. The third case has one of the
    // two length bytes that 0x7E announces, and the reader must close rather than wait for more.
    // The last announces 2^39 bytes and must be refused from its header alone.
    struct {
        char const* name;
        std::string bytes;
    } const cases[] = {
        {"close opcode", std::string("\x88\x00", 2)},
        {"reserved opcode", std::string("\x83\x01x", 3)},
        {"header cut short", std::string("\x82\x7E\x01", 3)},
        {"beyond the largest message", std::string("\x82\x7F\x00\x00\x00\x80\x00\x00\x00\x00", 10)},
    };
    for (auto const& c : cases) {
        std::vector<uint64_t> memory2(kShmRingSize / 8);
        char* ring = reinterpret_cast<char*>(memory2.data());
        std::memcpy(ring + 4, c.bytes.data(), c.bytes.size());
        counterOf(ring).store(int32_t(c.bytes.size()));
        IShm in(ring);
        Received received;
        EXPECT_TRUE(in.Read(received)) << c.name;
        EXPECT_TRUE(received.bodies.empty()) << c.name;
    }
}

// Both sides draw the same sizes and bytes from the frame's number.
struct FramePlan {
    static size_t Size(uint64_t seed, int i)
    {
        // A fresh generator per frame makes the size depend only on seed and number, so either
        // process can work it out in any order. Of 1000 kinds, 0 gives up to 3 MiB, 1 to 39 up to
        // 16383 bytes and the rest up to 1499; zero is possible in each.
        std::mt19937_64 gen(seed * 1000003 + uint64_t(i));
        int kind = int(gen() % 1000);
        if (kind < 1)
            return size_t(gen() % (3 * 1024 * 1024 + 1));
        if (kind < 40)
            return size_t(gen() % 16384);
        return size_t(gen() % 1500);
    }
    // Eight bytes per step: the big frames stay cheap to make and check.
    static void Fill(uint64_t seed, int i, char* out, size_t n)
    {
        uint64_t x = seed ^ (uint64_t(i) * 0x9E3779B97F4A7C15ull) ^ 0x1234567ull;
        for (size_t k = 0; k < n; k += 8) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            // The last step copies only what is left: for 13 bytes, eight and then five.
            std::memcpy(out + k, &x, std::min<size_t>(8, n - k));
        }
    }
    static uint64_t Checksum(char const* data, size_t n)
    {
        uint64_t h = 1469598103934665603ull;
        for (size_t k = 0; k < n; k += 8) {
            uint64_t word = 0;
            std::memcpy(&word, data + k, std::min<size_t>(8, n - k));
            // Multiplying by an odd number loses nothing, so two buffers that differ in a single
            // word always get different sums. A short last word is padded with zeros.
            h = (h ^ word) * 1099511628211ull;
        }
        return h;
    }
};

struct CheckingSink : IShm::Sink {
    explicit CheckingSink(uint64_t s) : seed(s) {}
    void OnMessage(char* body, size_t length) override
    {
        size_t size = FramePlan::Size(seed, next);
        // The length is checked first, so the header compare and the checksum below stay inside
        // the body. Frames are told apart only by their order, so a lost or repeated one shows up
        // here as a mismatch.
        if (length != kHeaderBytes + size || (length && std::memcmp(body, test::headerBytes(kHeader).data(), kHeaderBytes))) {
            bad = true;
        } else {
            expected.resize(size);
            FramePlan::Fill(seed, next, expected.data(), size);
            if (FramePlan::Checksum(body + kHeaderBytes, size) != FramePlan::Checksum(expected.data(), size))
                bad = true;
        }
        freeBody(body);
        ++next;
    }
    void OnPartial() override {}

    uint64_t seed;
    int next = 0;
    bool bad = false;
    std::vector<char> expected;
};

TEST(SharedMemoryRingTest, ForkedWriterAndJitteryReaderPassEveryFrameIntact)
{
    constexpr int kFrames = 100000;
    uint64_t const seed = uint64_t(::time(nullptr));
    FileMapping channel;
    unsigned int key = 0;
    char* ring = static_cast<char*>(channel.Create(key, kShmRingSize));
    ASSERT_NE(ring, nullptr);

    // The key has to be filled in by Create before the fork, as the child opens the ring by it.
    // The child's result is 0 for success, 1 if it cannot open the ring and 2 if it passes its
    // deadline.
    test::ForkedChild writerProcess([&] {
        FileMapping mine;
        char* shared = static_cast<char*>(mine.Open(key));
        if (!shared)
            return 1;
        OShm out(shared);
        std::mt19937 jitter{uint32_t(seed)};
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(100);
        for (int i = 0; i < kFrames; ++i) {
            size_t size = FramePlan::Size(seed, i);
            // A size of 0 still allocates one byte. The deallocator travels with the buffer in
            // Binary, so this loop does not free it.
            char* data = allocateArrayChar(size ? size : 1);
            FramePlan::Fill(seed, i, data, size);
            Output output(kHeader, Binary(data, size, deallocateArrayChar), nullptr);
            for (;;) {
                // Now and then a send is made to end just inside the ring's last bytes.
                int32_t index = out.GetWriteIndex();
                // Keeping more than 20 bytes from the wrap index makes the limit at least 21,
                // which is enough to start a frame and can't be 0, the value for no limit. At 100
                // bytes before the wrap index, a draw of 4 gives a limit of 104.
                bool nearEnd = jitter() % 8 == 0 && index < kShmWrapIndex - 20;
                out.SetRoomLimit(nearEnd ? kShmWrapIndex + int32_t(jitter() % 9) - index : 0);
                if (out.Send(output))
                    break;
                if (std::chrono::steady_clock::now() > deadline)
                    return 2;
                sched_yield();
            }
        }
        return 0;
    });
    ASSERT_TRUE(writerProcess.Started());
    // Once both have it mapped the name can go: nothing is left behind if this is cut short.
    ASSERT_TRUE(test::waitUntil([&] { return channel.GetReferenceCount() == 2; }));
    // Unlinking before the child has opened the ring would make its Open fail.
    channel.Unlink();

    IShm in(ring);
    CheckingSink sink(seed);
    std::mt19937 jitter{uint32_t(seed) + 1};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(100);
    while (sink.next < kFrames && !sink.bad && std::chrono::steady_clock::now() < deadline) {
        ASSERT_FALSE(in.Read(sink)) << "frame " << sink.next;
        // One read in 4096 is followed by a sleep of under two milliseconds, which lets the writer
        // fill the ring, and 63 in 4096 by a yield. The others go straight to the next read, so
        // the reader also meets an almost empty ring.
        unsigned int roll = jitter() % 4096;
        if (roll == 0) {
            timespec pause{0, long(jitter() % 2000000)};
            nanosleep(&pause, nullptr);
        } else if (roll < 64) {
            sched_yield();
        }
    }
    EXPECT_FALSE(sink.bad) << "frame " << sink.next << " of seed " << seed;
    EXPECT_EQ(sink.next, kFrames) << "seed " << seed;
    EXPECT_EQ(writerProcess.Wait(10000), 0);
    EXPECT_EQ(counterOf(ring).load(), 0);
}

} // namespace
} // namespace ZOK
