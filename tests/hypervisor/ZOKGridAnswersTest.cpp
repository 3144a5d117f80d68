// Collectors of linked hypervisors' answers: the deadline completes a collector once, and
// what comes after is ignored; a forwarded freeze ends with its target's answer or false;
// the logical clock's values are plain integers below 2^63.
#include "ZOKChannel.h"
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
    std::vector<std::string>& log_;
};

} // namespace

TEST(GridAnswers, TheDeadlineCompletesOnceAndLaterAnswersAreIgnored)
{
    TestEngine host;
    auto deadlines = std::make_shared<GridAnswersDeadlines>();
    std::vector<std::string> log;
    auto* probe = new Probe(*host.engine, deadlines, log);
    probe->AddRef();
    Channel channel;
    probe->OnText(StringView("early"), channel);
    EXPECT_EQ(deadlines->Size(), 1u);
    deadlines->Expire(probe->Number());
    deadlines->Expire(probe->Number());
    probe->OnText(StringView("late"), channel);
    probe->Join();
    EXPECT_EQ(log, (std::vector<std::string>{"early", "complete"}));
    EXPECT_EQ(deadlines->Size(), 0u);
    probe->Release();
    // A collector gone before its deadline leaves nothing for the deadline to find.
    auto* gone = new Probe(*host.engine, deadlines, log);
    uint64_t const number = gone->Number();
    gone->AddRef();
    gone->Release();
    deadlines->Expire(number);
    EXPECT_EQ(log.size(), 2u);
}

TEST(GridAnswers, AClockValueIsAPlainIntegerBelowTwoToThe63)
{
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
        ASSERT_TRUE(json.Parse(StringView(c.json))) << c.json;
        uint64_t value = 0;
        EXPECT_EQ(readClock(json, "time", value), c.valid) << c.json;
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
        if (c.expire)
            deadlines->Expire(results->Number());
        else
            results->Join();
        // What comes after the end changes nothing.
        results->OnText(StringView("OK"), channel);
        results->Join();
        results->Release();
        ASSERT_TRUE(waitUntil([&] { return !host.interpreter.Texts().empty(); }));
        ZOK::sleep(50);
        EXPECT_EQ(host.interpreter.Texts(), std::vector<std::string>{c.told});
    }
}
