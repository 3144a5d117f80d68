/*
 * These tests check that readers share the lock, that a writer shuts out readers and other
 * writers, and that data changed under the write lock is seen whole. Threads report their progress
 * through atomics, and the main thread waits on those before it probes the lock with the calls
 * that do not block.
 */
#include "ZOKReaderWriterMutex.h"
#include "ZOKTestWait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using ZOK::ReaderWriterMutex;
using ZOK::test::waitUntil;

namespace {

// All readers hold the lock at the same time; no writer gets in meanwhile.
TEST(ReaderWriterMutex, ManyReadersTogether)
{
    constexpr int kReaders = 4;
    ReaderWriterMutex rw;
    std::atomic<int> holding{0};
    std::atomic<bool> release{false};
    std::vector<std::thread> readers;
    for (int i = 0; i < kReaders; ++i)
        readers.emplace_back([&] {
            EXPECT_EQ(rw.BeginRead(), ZOK::S_OK);
            // Counted only once the lock is held, and no reader lets go before release is set, so
            // a count of 4 means that all four hold it at once.
            ++holding;
            waitUntil([&] { return release.load(); });
            EXPECT_EQ(rw.EndRead(), ZOK::S_OK);
        });
    EXPECT_TRUE(waitUntil([&] { return holding == kReaders; }));
    EXPECT_FALSE(rw.SucceedBeginWrite());
    // A reader's try gets in beside them.
    ASSERT_TRUE(rw.SucceedBeginRead());
    EXPECT_EQ(rw.EndRead(), ZOK::S_OK);
    // This must come before the joins, since the readers keep the lock while they wait for it.
    release = true;
    for (auto& t : readers)
        t.join();
    EXPECT_TRUE(rw.SucceedBeginWrite());
    EXPECT_EQ(rw.EndWrite(), ZOK::S_OK);
}

TEST(ReaderWriterMutex, WriterExcludesEveryone)
{
    ReaderWriterMutex rw;
    ASSERT_EQ(rw.BeginWrite(), ZOK::S_OK);
    std::atomic<bool> tried{false}, trySucceeded{false}, readerIn{false};
    std::thread other([&] {
        trySucceeded = rw.SucceedBeginWrite() || rw.SucceedBeginRead();
        tried = true;
        rw.BeginRead();
        readerIn = true;
        rw.EndRead();
    });
    ASSERT_TRUE(waitUntil([&] { return tried.load(); }));
    EXPECT_FALSE(trySucceeded);
    // tried is set just before the blocking BeginRead, so the pause gives that call time to get in
    // wrongly.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(readerIn) << "a reader got in while the writer held the lock";
    EXPECT_EQ(rw.EndWrite(), ZOK::S_OK);
    EXPECT_TRUE(waitUntil([&] { return readerIn.load(); }));
    other.join();
}

// Writers change two values together; a reader never sees them apart.
TEST(ReaderWriterMutex, ReadersSeeWholeWrites)
{
    ReaderWriterMutex rw;
    // Plain variables on purpose: the lock alone keeps the threads from racing on them.
    long a = 0, b = 0;
    std::atomic<bool> torn{false}, stop{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i)
        threads.emplace_back([&] {
            for (int n = 0; n < 5000; ++n) {
                rw.BeginWrite();
                ++a;
                ++b;
                rw.EndWrite();
            }
        });
    for (int i = 0; i < 3; ++i)
        threads.emplace_back([&] {
            while (!stop) {
                rw.BeginRead();
                if (a != b)
                    torn = true;
                rw.EndRead();
            }
        });
    threads[0].join();
    threads[1].join();
    // The readers loop until this is set, so joining them earlier would hang. It waits for the
    // writers at index 0 and 1, so that reads overlap with all the writes.
    stop = true;
    for (std::size_t i = 2; i < threads.size(); ++i)
        threads[i].join();
    EXPECT_FALSE(torn);
    // Two writers add 5000 each; a smaller sum would mean that writers overlapped.
    EXPECT_EQ(a, 10000);
}

} // namespace
