// Two masters in processes of their own while clients write through both; either one is
// killed with SIGKILL at random moments, many times over. The survivor keeps what it
// answered and what both confirmed, serves within the request limit, and a master started
// again and joined anew ends with the survivor's keys and values.
#include "ZOKStoreProtocol.h"
#include "ZOKTestStore.h"
#include "ZOKTestStoreMasterProcesses.h"
#include "ZOKTestStoreRequests.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <random>

namespace ZOK {
namespace {

using test::le64;
using test::MasterProcesses;

constexpr int kLimitMs = 1000;
constexpr int kKeysPerMaster = 6;

std::string put(uint32_t slot, uint64_t key, std::string const& value)
{
    return test::putRequest(slot, key, test::selfContained(value), true);
}

// stamp: the 12 bytes of a Put's answer.
std::string get(uint32_t slot, uint64_t key, std::string const& stamp)
{
    uint64_t time = 0;
    uint32_t extended = 0;
    std::memcpy(&time, stamp.data(), 8);
    std::memcpy(&extended, stamp.data() + 8, 4);
    return test::getRequest(slot, key, TimestampValue::FromParts(time, extended));
}

std::string getFromWeb(uint64_t key) { return std::string(1, char(StoreOpcode::GetFromWeb)) + le64(key); }

// The keys of master m: its writers write only these.
uint64_t keyOf(int m, int i) { return uint64_t(2 * i + m + 1); }

struct Write {
    std::string value;
    std::string stamp;     // 12 bytes, empty until answered
    int read = 0;          // the Get at its stamp on its origin master
};

class StoreMasterKillTest : public ::testing::Test {
protected:
    uint32_t connect(MasterProcesses& masters, int m)
    {
        int r = masters.Request(m, std::string(1, char(StoreOpcode::SlaveConnect)));
        EXPECT_TRUE(masters.WaitEnd(r, 5000));
        uint32_t slot = 0;
        if (!masters.Answers(r).empty())
            std::memcpy(&slot, masters.Answers(r)[0].data() + 1, 4);
        return slot;
    }
    // The current value at master m, "" when none; nullopt when no answer came in time.
    std::optional<std::string> current(MasterProcesses& masters, int m, uint64_t key, int ms)
    {
        int r = masters.Request(m, getFromWeb(key));
        if (!masters.WaitEnd(r, ms) || masters.Answers(r).size() != 1)
            return std::nullopt;
        return masters.Answers(r)[0].substr(1);
    }
};

TEST_F(StoreMasterKillTest, TheSurvivorKeepsWhatWasConfirmedAndARestartedMasterCatchesUp)
{
    MasterProcesses masters(kLimitMs);
    ASSERT_TRUE(masters.Start(0));
    ASSERT_TRUE(masters.Start(1));
    masters.Link();
    ASSERT_TRUE(masters.WaitQuiet(100, 10000));
    std::mt19937 rng(45);
    auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
    int checkedConfirmed = 0;
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        uint32_t slots[2] = {connect(masters, 0), connect(masters, 1)};
        // Per master and key, its writes in order; requests in flight.
        std::map<uint64_t, std::vector<Write>> writes[2];
        std::map<int, std::pair<int, std::pair<uint64_t, size_t>>> puts;  // request -> master, key, index
        std::map<int, std::pair<int, std::pair<uint64_t, size_t>>> reads; // request -> master, key, index
        int const victim = pick(2);
        int const survivor = 1 - victim;
        int const killAt = 5 + pick(40);
        for (int step = 0; step < killAt; ++step) {
            int m = pick(2);
            uint64_t key = keyOf(m, pick(kKeysPerMaster));
            std::string value = "r" + std::to_string(round) + "s" + std::to_string(step);
            writes[m][key].push_back({value, {}, 0});
            puts[masters.Request(m, put(slots[m], key, value))] = {m, {key, writes[m][key].size() - 1}};
            masters.Pump(pick(3));
            // Answered writes: their stamp, and a read at it on their origin.
            for (auto it = puts.begin(); it != puts.end();) {
                auto const& [request, where] = *it;
                if (!masters.Ended(request)) {
                    ++it;
                    continue;
                }
                auto const& answers = masters.Answers(request);
                Write& w = writes[where.first][where.second.first][where.second.second];
                if (answers.size() == 1 && answers[0].size() == 13) {
                    w.stamp = answers[0].substr(1);
                    reads[masters.Request(where.first, get(slots[where.first], where.second.first, w.stamp))] = where;
                }
                it = puts.erase(it);
            }
        }
        masters.Kill(victim);
        // What the clients learnt before the kill.
        masters.Pump(0);
        for (auto const& [request, where] : reads)
            if (masters.Ended(request) && masters.Answers(request).size() == 1)
                writes[where.first][where.second.first][where.second.second].read = 1;

        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kKeysPerMaster; ++i) {
            for (int m : {0, 1}) {
                uint64_t key = keyOf(m, i);
                auto value = current(masters, survivor, key, kLimitMs + 2000);
                ASSERT_TRUE(value) << "the survivor serves within the request limit";
                auto const& list = writes[m][key];
                if (m == survivor) {
                    // Every write it answered, the last one current.
                    if (!list.empty()) {
                        EXPECT_EQ(*value, list.back().value) << key;
                    }
                    continue;
                }
                // The victim's writes: the last one both confirmed, or a later one.
                size_t confirmed = list.size();
                for (size_t k = 0; k < list.size(); ++k)
                    if (list[k].read)
                        confirmed = k;
                if (confirmed == list.size())
                    continue;
                ++checkedConfirmed;
                bool found = false;
                for (size_t k = confirmed; k < list.size(); ++k)
                    found = found || list[k].value == *value;
                EXPECT_TRUE(found) << "key " << key << " holds '" << *value << "'";
            }
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kLimitMs + 3000));

        ASSERT_TRUE(masters.Start(victim));
        masters.Link();
        ASSERT_TRUE(masters.WaitQuiet(100, 20000));
        for (int i = 0; i < kKeysPerMaster; ++i)
            for (int m : {0, 1}) {
                uint64_t key = keyOf(m, i);
                EXPECT_EQ(current(masters, victim, key, 5000), current(masters, survivor, key, 5000)) << key;
            }
    }
    EXPECT_GT(checkedConfirmed, 10) << "writes of killed masters that both had confirmed";
}

} // namespace
} // namespace ZOK
