// Collectors of linked hypervisors' answers: the deadline completes a collector once, and
// what comes after is ignored; a forwarded freeze ends with its target's answer or false;
// a vote grants only with one "ok" of each voter asked; the logical clock's values are
// plain integers below 2^63.
#include "ZOKChannel.h"
#include "ZOKChannelImpl.h"
#include "ZOKClient.h"
#include "ZOKEngine.h"
#include "ZOKHeader.h"
#include "ZOKClock.h"
#include "ZOKGridAnswers.h"
#include "ZOKJIStream.h"
#include "ZOKStringView.h"
#include "ZOKTestEngine.h"
#include "ZOKTestWait.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace ZOK;
using namespace ZOK::test;

namespace {

// Feeds collectors of answers by hand and checks what they report at their end. A collector takes
// texts through OnText, and is ended either by Join or by its number expiring in the shared
// GridAnswersDeadlines; whichever comes first settles the result. This subclass only logs the
// calls it gets, to test the base class alone, while the freeze and vote tests use the real
// collectors and read what the host's interpreter was told. Collectors are reference counted: each
// test takes a reference before use and releases it at the end.
class Probe : public GridAnswers {
public:
    Probe(Engine& engine, std::shared_ptr<GridAnswersDeadlines> deadlines, std::vector<std::string>& log)
        : GridAnswers(engine, std::move(deadlines)), log_(log)
    {
    }

protected:
    void OnAnswer(StringView const& text, Channel&) override { log_.push_back(text.ToString()); }
    void OnComplete() override { log_.push_back("complete"); }

private:
    // A reference to the test's own log, because the log is still read after the collector has
    // been released.
    std::vector<std::string>& log_;
};

} // namespace

TEST(GridAnswers, TheDeadlineCompletesOnceAndLaterAnswersAreIgnored)
{
    TestEngine host;
    auto deadlines = std::make_shared<GridAnswersDeadlines>();
    std::vector<std::string> log;
    auto* probe = new Probe(*host.engine, deadlines, log);
    // Holds the collector through its completion, so that it can still be called after the
    // deadline has ended it.
    probe->AddRef();
    Channel channel;
    probe->OnText(StringView("early"), channel);
    EXPECT_EQ(deadlines->Size(), 1u);
    deadlines->Expire(probe->Number());
    // The second expiry of the same number must find nothing, or "complete" would be logged twice.
    deadlines->Expire(probe->Number());
    probe->OnText(StringView("late"), channel);
    // Joining a collector that the deadline has already completed must not complete it again.
    probe->Join();
    EXPECT_EQ(log, (std::vector<std::string>{"early", "complete"}));
    EXPECT_EQ(deadlines->Size(), 0u);
    probe->Release();
    // A collector gone before its deadline leaves nothing for the deadline to find.
    auto* gone = new Probe(*host.engine, deadlines, log);
    // Kept in a variable because the release below ends the collector, which can't be asked for
    // its number afterwards.
    uint64_t const number = gone->Number();
    gone->AddRef();
    gone->Release();
    deadlines->Expire(number);
    // Still the two entries of the first collector: the second one ended without logging
    // "complete", and its expired number reached nobody.
    EXPECT_EQ(log.size(), 2u);
}

TEST(GridAnswers, AClockValueIsAPlainIntegerBelowTwoToThe63)
{
    // The limit is tested on both sides: 9223372036854775807 is 2^63 - 1 and passes, one more is
    // refused. 184467440737095516150 doesn't even fit in 64 bits, and must be refused, not wrapped
    // into a smaller number.
    struct Case {
        char const* json;
        bool valid;
        uint64_t value;
    } const cases[] = {
        {R"({"time":0})", true, 0},
        {R"({"time":42})", true, 42},
        {R"({"time":9223372036854775807})", true, 9223372036854775807ull},
        {R"({"time":9223372036854775808})", false, 0},
        {R"({"time":18446744073709551615})", false, 0},
        {R"({"time":184467440737095516150})", false, 0},
        {R"({"time":-1})", false, 0},
        {R"({"time":1.5})", false, 0},
        {R"({"time":"7"})", false, 0},
        {R"({"time":null})", false, 0},
        {R"({})", false, 0},
    };
    for (Case const& c : cases) {
        JSON::JIStream json;
        // Each text is valid JSON, so a refusal below comes from readClock and not from the
        // parser.
        ASSERT_TRUE(json.Parse(StringView(c.json))) << c.json;
        uint64_t value = 0;
        EXPECT_EQ(readClock(json, "time", value), c.valid) << c.json;
        // The value is compared only when the read succeeded; after a refusal nothing is required
        // of it.
        if (c.valid) {
            EXPECT_EQ(value, c.value) << c.json;
        }
    }
}

// A forwarded freeze for the elastic-scalability program: the hypervisor is told the
// target's last word, and false when the target stays silent past the deadline.
TEST(GridAnswers, AForwardedFreezeEndsWithTheTargetsAnswerOrFalseAtTheDeadline)
{
    struct Case {
        char const* what;
        std::vector<char const*> answers;
        bool expire;
        char const* told;
    } const cases[] = {
        {"OK", {"OK"}, false, R"({"_":"stopAnswer","okToStop":true})"},
        {"a refusal", {"ERROR: Hypervisor not stopped"}, false, R"({"_":"stopAnswer","okToStop":false})"},
        {"the last answer counts", {"ERROR: x", "OK"}, false, R"({"_":"stopAnswer","okToStop":true})"},
        {"silent until the deadline", {}, true, R"({"_":"stopAnswer","okToStop":false})"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        TestEngine host;
        host.Run(true);
        auto deadlines = std::make_shared<GridAnswersDeadlines>();
        auto* results = new StopResults(*host.engine, deadlines);
        results->AddRef();
        Channel channel;
        for (char const* answer : c.answers)
            results->OnText(StringView(answer), channel);
        // Exactly one of the two ends the collector. Where answers came, Join lets the last one
        // decide: "ERROR: x" and then "OK" tells true.
        if (c.expire)
            deadlines->Expire(results->Number());
        else
            results->Join();
        // What comes after the end changes nothing.
        results->OnText(StringView("OK"), channel);
        // This repeated end, after a late "OK", must not turn a false already told into true or
        // send a second text.
        results->Join();
        results->Release();
        // The text may reach the interpreter some time after the collector has ended, so it is
        // waited for.
        ASSERT_TRUE(waitUntil([&] { return !host.interpreter.Texts().empty(); }));
        // Leaves time for a wrong second text to arrive, which the comparison of the whole list
        // would then show.
        ZOK::sleep(50);
        EXPECT_EQ(host.interpreter.Texts(), std::vector<std::string>{c.told});
    }
}

// The votes of a consensus asked of two linked hypervisors: granted only when each of the
// two answered once with "ok": true; what others send counts for nothing; the tenant
// counts are summed, a negative one as 0 and the sum held at the int limit.
TEST(GridAnswers, AVoteGrantsOnlyWithOneOkOfEachVoterAsked)
{
    // Three ids that differ only in the hypervisor's index. The first two are the voters asked;
    // the third is never named as one.
    unsigned long long const first = ClientId::From(1, -2), second = ClientId::From(2, -2),
                             stranger = ClientId::From(3, -2);
    struct Vote {
        unsigned long long voter;
        char const* answer;
    };
    struct Case {
        char const* what;
        std::vector<Vote> votes;
        bool ok;
        // Compared only when the vote is granted; in the refused cases the 0 is a filler.
        int nbByTenant;
    } const cases[] = {
        {"both grant",
         {{first, R"({"ok":true,"time":3,"nbByTenant":1})"}, {second, R"({"ok":true,"time":9,"nbByTenant":2})"}},
         true, 3},
        {"one says ok false", {{first, R"({"ok":true,"time":3})"}, {second, R"({"ok":false,"time":4})"}}, false, 0},
        {"one without ok", {{first, R"({"ok":true,"time":3})"}, {second, R"({"time":4})"}}, false, 0},
        {"one silent", {{first, R"({"ok":true,"time":3})"}}, false, 0},
        {"a stranger for the silent one", {{first, R"({"ok":true,"time":3})"}, {stranger, R"({"ok":true,"time":3})"}},
         false, 0},
        {"one voter twice", {{first, R"({"ok":true,"time":3})"}, {first, R"({"ok":true,"time":4})"}}, false, 0},
        {"a time that would wrap",
         {{first, R"({"ok":true,"time":3})"}, {second, R"({"ok":true,"time":18446744073709551615})"}}, false, 0},
        {"a negative count",
         {{first, R"({"ok":true,"time":3,"nbByTenant":-5})"}, {second, R"({"ok":true,"time":3,"nbByTenant":2})"}},
         true, 2},
        {"counts at the int limit",
         {{first, R"({"ok":true,"time":3,"nbByTenant":2147483647})"},
          {second, R"({"ok":true,"time":3,"nbByTenant":5})"}},
         true, 2147483647},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        TestEngine host;
        host.Run(true);
        auto deadlines = std::make_shared<GridAnswersDeadlines>();
        JSON::JOStream request;
        request.Add("pool", "calc");
        auto* results = new ScalingResults(*host.engine, deadlines, request);
        results->AddRef();
        // The voters are named before the first answer comes in, since each answer is judged by
        // whether its sender is one of them.
        results->SetVoters({first, second});
        for (Vote const& vote : c.votes) {
            // The vote's text does not say who sent it; the voter is known by the client of this
            // channel, so each vote gets a channel of its own.
            Channel channel(*new ChannelImpl(Client(vote.voter, nullptr), toHeader(false), *host.engine,
                                             host.engine->GetResultsHandlers(), host.engine->GetInterruptions(),
                                             nullptr));
            results->OnText(StringView(vote.answer), channel);
        }
        // Ends the collection with whatever has arrived. With one voter silent this must give
        // false, even though no answer refused.
        results->Join();
        results->Release();
        ASSERT_TRUE(waitUntil([&] { return !host.interpreter.Texts().empty(); }));
        JSON::JIStream votes;
        ASSERT_TRUE(votes.Parse(StringView(host.interpreter.Texts().front())));
        EXPECT_EQ(votes.ReadStringView("_"), StringView("scalingVotes"));
        EXPECT_EQ(votes.ReadBoolean("ok"), c.ok);
        if (c.ok) {
            // For example, counts of -5 and 2 give 0 + 2 = 2, and 2147483647 and 5 stay at
            // 2147483647 where a plain int sum would overflow.
            EXPECT_EQ(votes.ReadInteger("nbByTenant"), c.nbByTenant);
        }
    }
}
