/*
 * Cuts identifiers from ZOK::generateCUID at fixed offsets and checks the parts: 'c', 8 digits of
 * time, 4 of counter, 4 of fingerprint, and the random rest from offset 17. The counter belongs to
 * the whole process, so tests that need it fresh, or need a simulated clock, start this same
 * program again through runChild. An environment variable sends that copy into childMain during
 * static initialization, and its output returns through a pipe as lines. The remaining tests work
 * in the test process itself.
 */
#include "ZOKCUID.h"

#include "ZOKClock.h"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

constexpr char kChildMode[] = "BRANNOCK_CUID_TEST_CHILD";
constexpr uint64_t k36pow4 = 1679616;

// Reads lowercase base-36 digits, most significant first: "0010" gives 36. Comparing with '9'
// works because ASCII puts digits before letters. Nothing is validated here, so the tests call
// expectWellFormed first.
uint64_t base36(std::string const& digits)
{
    uint64_t v = 0;
    for (char c : digits)
        v = v * 36 + (c <= '9' ? c - '0' : c - 'a' + 10);
    return v;
}

std::string cuid()
{
    char buf[ZOK::kCUIDLength + 1];
    // The filler gives the terminator check below its meaning: a zero byte at the end can only
    // come from the generator.
    std::memset(buf, 'X', sizeof buf);
    ZOK::generateCUID(buf);
    EXPECT_EQ(buf[ZOK::kCUIDLength], '\0');
    return std::string(buf, ZOK::kCUIDLength);
}

// Run before main in a child started by the tests below: its output is the identifiers
// that a fresh process makes, so the process-wide counter starts from nothing.
int childMain(char const* mode)
{
    if (std::strcmp(mode, "counter") == 0) {
        std::string first = cuid();
        std::printf("%s\n", first.c_str());
        char buf[ZOK::kCUIDLength + 1];
        // The first call took counter 1, so this loop makes calls 2 to 1679615. The next is number
        // 1679616, where four digits roll over to "0000".
        for (uint64_t n = 2; n < k36pow4; ++n)
            ZOK::generateCUID(buf);
        std::string wrapped = cuid(); // the 36^4-th
        std::string next = cuid();
        std::printf("%s\n%s\n", wrapped.c_str(), next.c_str());
    } else if (std::strcmp(mode, "simulated") == 0) {
        ZOK::initSimulation();
        std::printf("%s\n", cuid().c_str());
    }
    // std::_Exit need not flush stdio buffers, so without this the parent could read an empty
    // pipe.
    std::fflush(stdout);
    return 0;
}

// As a namespace-scope initializer this runs before main, so a child prints and exits without
// running a test. In the parent the variable is absent and start-up continues.
[[maybe_unused]] int const childRun = [] {
    if (char const* mode = std::getenv(kChildMode))
        std::_Exit(childMain(mode));
    return 0;
}();

// Lines a fresh copy of this program prints in the given child mode.
std::vector<std::string> runChild(char const* mode, char const* extraEnv = nullptr)
{
    int fds[2];
    if (pipe(fds) != 0)
        return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        env.emplace_back(*e);
    env.push_back(std::string(kChildMode) + "=" + mode);
    if (extraEnv)
        env.emplace_back(extraEnv);
    // envp points into the strings held by env, so env must be complete before this loop and
    // outlive the spawn call.
    std::vector<char*> envp;
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    char self[] = "/proc/self/exe";
    char* argv[] = {self, nullptr};
    pid_t pid = -1;
    int rc = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // While the parent holds a write end, read reports no end of file and the loop below would
    // hang. Draining the pipe before waitpid matters too: a child blocked on a full pipe could not
    // exit.
    close(fds[1]);
    std::string out;
    char buf[256];
    ssize_t n;
    while (rc == 0 && (n = read(fds[0], buf, sizeof buf)) > 0)
        out.append(buf, static_cast<std::size_t>(n));
    close(fds[0]);
    int status = 0;
    if (rc == 0)
        waitpid(pid, &status, 0);
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

void expectWellFormed(std::string const& id)
{
    ASSERT_EQ(id.size(), ZOK::kCUIDLength) << id;
    EXPECT_EQ(id[0], 'c') << id;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz"), std::string::npos) << id;
}

TEST(CUID, Layout)
{
    unsigned s0, us0, s1, us1;
    ZOK::getCurrentTime(s0, us0);
    std::string a = cuid(), b = cuid();
    ZOK::getCurrentTime(s1, us1);
    expectWellFormed(a);
    expectWellFormed(b);
    // Time stamp: milliseconds of the clock at the call, in 8 digits.
    uint64_t before = (uint64_t(s0) * 1000 + us0 / 1000) % 2821109907456ull;
    // Seconds are widened before multiplying, since 1700000000 * 1000 exceeds 32 bits. The modulus
    // is 36^8, the range of eight digits.
    uint64_t after = (uint64_t(s1) * 1000 + us1 / 1000) % 2821109907456ull;
    EXPECT_LE(before, base36(a.substr(1, 8)));
    EXPECT_LE(base36(b.substr(1, 8)), after);
    // Consecutive identifiers of a thread: the next counter, the same fingerprint.
    EXPECT_EQ((base36(a.substr(9, 4)) + 1) % k36pow4, base36(b.substr(9, 4)));
    EXPECT_EQ(a.substr(13, 4), b.substr(13, 4));
    EXPECT_NE(a.substr(17), b.substr(17));
}

TEST(CUID, CounterStartsAtOneAndCycles)
{
    auto lines = runChild("counter");
    ASSERT_EQ(lines.size(), 3u);
    for (auto const& id : lines)
        expectWellFormed(id);
    EXPECT_EQ(lines[0].substr(9, 4), "0001");
    EXPECT_EQ(lines[1].substr(9, 4), "0000");
    EXPECT_EQ(lines[2].substr(9, 4), "0001");
    // Another process: another fingerprint (its pid differs) and its own random blocks.
    std::string mine = cuid();
    EXPECT_NE(lines[0].substr(13, 4), mine.substr(13, 4));
    EXPECT_NE(lines[0].substr(17), mine.substr(17));
}

TEST(CUID, TimeStampFollowsTheSimulatedClock)
{
    auto lines = runChild("simulated", "ZOK_SIMULATION=1000");
    ASSERT_EQ(lines.size(), 1u);
    expectWellFormed(lines[0]);
    // The scaled clock starts near 1000 s, far from an epoch time in milliseconds.
    EXPECT_LT(base36(lines[0].substr(1, 8)), 100000000u) << lines[0];
}

TEST(CUID, ThreadsShareCounterAndFingerprint)
{
    constexpr int kThreads = 8, kEach = 2000;
    // Each thread appends only to its own inner list and the outer vector keeps its size, so no
    // lock is needed. The 16000 identifiers stay far below 1679616, so the counter cannot repeat
    // by cycling.
    std::vector<std::vector<std::string>> ids(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&ids, t] {
            for (int i = 0; i < kEach; ++i)
                ids[t].push_back(cuid());
        });
    for (auto& t : threads)
        t.join();
    std::set<std::string> all, counters, fingerprints, randoms;
    for (auto const& list : ids)
        for (auto const& id : list) {
            all.insert(id);
            counters.insert(id.substr(9, 4));
            fingerprints.insert(id.substr(13, 4));
            randoms.insert(id.substr(17));
        }
    EXPECT_EQ(all.size(), std::size_t(kThreads * kEach));
    EXPECT_EQ(counters.size(), std::size_t(kThreads * kEach)); // one atomic counter
    EXPECT_EQ(fingerprints.size(), 1u);
    EXPECT_EQ(randoms.size(), std::size_t(kThreads * kEach));
}

TEST(CUID, XoroshiroStep)
{
    // Each call returns the sum of the state as it was before the step: 1 + 2 gives 3, then the
    // new halves 0x8000000000c003 and 0x3000000000 add up to the second value.
    unsigned long long s[2] = {1, 2};
    unsigned long long const expected[] = {0x3ull, 0x8000300000c003ull, 0x118406038000363ull, 0xa080fe5030c4c366ull};
    for (auto e : expected)
        EXPECT_EQ(ZOK::xoroshiro128plus_rand(s), e);
    EXPECT_EQ(s[0], 0x2e94b245100ca301ull);
    EXPECT_EQ(s[1], 0xc4c360a080fe103ull);

    unsigned long long w[2] = {0xffffffffffffffffull, 0x8000000000000001ull}; // the sum wraps
    EXPECT_EQ(ZOK::xoroshiro128plus_rand(w), 0x8000000000000000ull);
    EXPECT_EQ(w[0], 0x7fffffffffff8001ull);
    EXPECT_EQ(w[1], 0xffffffe7ffffffffull);
}

} // namespace
