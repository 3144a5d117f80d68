/*
 * Checks how auto-scaling strategies and criteria are read from JSON, written to it and compared.
 * Two forms run side by side: version one nests the strategy in the criterion and names it with
 * "type", while version two gives the strategy a section of its own, named with "strategy", and
 * leaves the criterion's numbers in a separate entry. The readers return a value and put a text in
 * the caller's error string when they object, so the tests look at both. Most tests are tables of
 * cases, each giving the exact JSON or the exact value expected.
 */
#include "ZOKAutoScalingCriterion.h"

#include "ZOKJIStream.h"
#include "ZOKJOStream.h"

#include <gtest/gtest.h>

#include <string>

using namespace ZOK;

namespace {

// A text that does not parse fails the test but the stream is still returned. ASSERT_TRUE could
// not be used here, because it leaves the function without a value.
JSON::JIStream parse(char const* text)
{
    JSON::JIStream in;
    EXPECT_TRUE(in.Parse(text)) << text;
    return in;
}

// Follows the rejected name directly in the error text, hence the line break at its start. With no
// name in the input the text runs "Unknown strategy: " and then straight into this list.
std::string const kValidValues =
    "\nValid values are: linearDistribution, linearDistributionByMemory, maximizeDistribution, cloud, on-premise or "
    "custom";
std::string const kMaxRAM = "maxRAMPercent must be defined and > 0 with maximizeDistribution";
std::string const kReduced = "The timeoutInSeconds must be strictly higher than the reducedTimeoutInSeconds";

} // namespace

TEST(AutoScalingStrategy, EveryNameReadsBackInBothForms)
{
    // The v2 column is what IsV2Strategy() must answer. It does not limit the forms a strategy can
    // be written in: all six go through both writers and both readers below.
    struct Case {
        char const* name;
        CriterionStrategy strategy;
        bool v2;
    } const cases[] = {
        {"linearDistribution", CriterionStrategy::LinearDistribution, false},
        {"linearDistributionByMemory", CriterionStrategy::LinearDistributionByMemory, false},
        {"maximizeDistribution", CriterionStrategy::MaximizeDistribution, false},
        {"cloud", CriterionStrategy::Cloud, true},
        {"on-premise", CriterionStrategy::OnPremise, true},
        {"custom", CriterionStrategy::Custom, true},
    };
    for (auto const& c : cases) {
        EXPECT_STREQ(strategyName(c.strategy), c.name);
        // Only maximizeDistribution needs a percent above 0. Without the 75 its reading back would
        // give the maxRAMPercent error instead of an equal strategy.
        uint32_t const percent = c.strategy == CriterionStrategy::MaximizeDistribution ? 75 : 0;
        AutoScalingStrategy const strategy(c.strategy, percent);
        EXPECT_EQ(strategy.IsV2Strategy(), c.v2) << c.name;

        JSON::JOStream v1;
        strategy.Serialize(v1);
        JSON::JOStream v2;
        strategy.SerializeV2(v2);
        // The writers leave a percent of 0 out. When it is written it comes before the name in
        // both forms, so maximizeDistribution gives
        // {"maxRAMPercent":75,"type":"maximizeDistribution"} and cloud gives just
        // {"type":"cloud"}.
        std::string const tail = percent ? "\"maxRAMPercent\":75," : "";
        EXPECT_EQ(v1.ToString(), "{" + tail + "\"type\":\"" + c.name + "\"}");
        EXPECT_EQ(v2.ToString(), "{" + tail + "\"strategy\":\"" + c.name + "\"}");

        std::string error;
        EXPECT_EQ(AutoScalingStrategy::UnSerialize(JSON::JIStream(v1), error), strategy) << c.name;
        EXPECT_EQ(AutoScalingStrategy::UnSerializeV2(JSON::JIStream(v2), error), strategy) << c.name;
        // Both reads share this string and must leave it empty. The check has to stand before the
        // next read, which fails on purpose and fills it.
        EXPECT_EQ(error, "");
        // Each form reads its own key only.
        AutoScalingStrategy::UnSerialize(JSON::JIStream(v2), error);
        EXPECT_EQ(error, "Unknown strategy: " + kValidValues);
    }
}

// Every error text the strategy and criterion readers give, and the value given with it.
TEST(AutoScalingCriterion, ErrorTable)
{
    // Selects the reader a case goes through. The two strategy forms yield a strategy alone, the
    // two criterion forms a whole criterion.
    enum Form { StrategyV1, StrategyV2, CriterionV1, CriterionV2 };
    struct Case {
        char const* what;
        Form form;
        char const* json;
        std::string error;
        // For the strategy forms only the strategy part of this value is compared, so the 1, 600,
        // 600 beside it play no part there.
        AutoScalingCriterion expected;
    } const cases[] = {
        {"unknown name", StrategyV1, R"({"type":"random"})", "Unknown strategy: random" + kValidValues, {}},
        {"name in another case", StrategyV2, R"({"strategy":"Cloud"})", "Unknown strategy: Cloud" + kValidValues, {}},
        {"absent name", StrategyV1, R"({"strategy":"cloud"})", "Unknown strategy: " + kValidValues, {}},
        {"maximize without percent", StrategyV1, R"({"type":"maximizeDistribution"})", kMaxRAM,
         {{CriterionStrategy::MaximizeDistribution, 0}, 1, 600, 600}},
        {"maximize with 0", StrategyV2, R"({"strategy":"maximizeDistribution","maxRAMPercent":0})", kMaxRAM,
         {{CriterionStrategy::MaximizeDistribution, 0}, 1, 600, 600}},
        {"maximize with a text", StrategyV2, R"({"strategy":"maximizeDistribution","maxRAMPercent":"50"})", kMaxRAM,
         {{CriterionStrategy::MaximizeDistribution, 0}, 1, 600, 600}},
        {"maximize with a negative percent", StrategyV1, R"({"type":"maximizeDistribution","maxRAMPercent":-5})",
         kMaxRAM, {{CriterionStrategy::MaximizeDistribution, 0}, 1, 600, 600}},
        {"criterion, maximize without percent", CriterionV1,
         R"({"strategy":{"type":"maximizeDistribution"},"timeoutInSeconds":30})", kMaxRAM, {{}, 0, 0, 0}},
        {"criterion, unknown strategy", CriterionV1, R"({"strategy":{"type":"x"},"maxNumConnectionsPerNode":4})",
         "Unknown strategy: x" + kValidValues, {{}, 0, 0, 0}},
        {"criterion without strategy", CriterionV1, R"({"timeoutInSeconds":30})", "Unknown strategy: " + kValidValues,
         {{}, 0, 0, 0}},
        {"reduced above the time-out", CriterionV2, R"({"timeoutInSeconds":300,"reducedTimeoutInSeconds":301})",
         kReduced, {{CriterionStrategy::Cloud, 0}, 1, 300, 301}},
        {"reduced above the default time-out", CriterionV2, R"({"reducedTimeoutInSeconds":601,"maxNumConnectionsPerNode":3})",
         kReduced, {{CriterionStrategy::Cloud, 0}, 3, 600, 601}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        JSON::JIStream const in = parse(c.json);
        std::string error;
        // A percent that is absent, 0, negative or a text ends as 0 in the returned strategy,
        // which keeps its kind. An unknown name gives the default strategy.
        switch (c.form) {
        case StrategyV1:
            EXPECT_EQ(AutoScalingStrategy::UnSerialize(in, error), c.expected.GetStrategy());
            break;
        case StrategyV2:
            EXPECT_EQ(AutoScalingStrategy::UnSerializeV2(in, error), c.expected.GetStrategy());
            break;
        // When the nested strategy is refused, the whole criterion comes back zeroed: the case
        // with "timeoutInSeconds" 30 expects 0, 0, 0, and not the 30 it declared.
        case CriterionV1:
            EXPECT_EQ(AutoScalingCriterion::UnSerialize(in, error), c.expected);
            break;
        // Version two takes a strategy that was read beforehand, here fixed to cloud. A refused
        // time-out still returns the numbers read: 300 with 301 gives the error and a criterion
        // holding 300 and 301. With no time-out given, 601 is compared with the default of 600.
        case CriterionV2:
            EXPECT_EQ(AutoScalingCriterion::UnSerializeV2({CriterionStrategy::Cloud, 0}, in, error), c.expected);
            break;
        }
        EXPECT_EQ(error, c.error);
    }
}

TEST(AutoScalingCriterion, VersionOneReading)
{
    struct Case {
        char const* json;
        AutoScalingCriterion expected;
    } const cases[] = {
        // A percent beside another strategy is dropped; absent keys take their defaults.
        {R"({"strategy":{"type":"cloud","maxRAMPercent":50}})", {{CriterionStrategy::Cloud, 0}, 1, 600, 600}},
        {R"({"strategy":{"type":"maximizeDistribution","maxRAMPercent":80},"timeoutInSeconds":30,"maxNumConnectionsPerNode":5})",
         {{CriterionStrategy::MaximizeDistribution, 80}, 5, 30, 30}},
        // The form's reduced time-out is not read: the time-out stands for it.
        {R"({"strategy":{"type":"on-premise"},"timeoutInSeconds":30,"reducedTimeoutInSeconds":10})",
         {{CriterionStrategy::OnPremise, 0}, 1, 30, 30}},
        // Present keys that hold no number read 0.
        {R"({"strategy":{"type":"custom"},"timeoutInSeconds":"30","maxNumConnectionsPerNode":null})",
         {{CriterionStrategy::Custom, 0}, 0, 0, 0}},
    };
    for (auto const& c : cases) {
        // Starts with a text so that a reader which cleared or rewrote the string on success would
        // show. Callers can thus pass one string through several reads and look at it at the end.
        std::string error = "kept";
        EXPECT_EQ(AutoScalingCriterion::UnSerialize(parse(c.json), error), c.expected) << c.json;
        EXPECT_EQ(error, "kept") << c.json;
    }
}

TEST(AutoScalingCriterion, VersionOneForm)
{
    // The arguments are the connections, the time-out, the strategy and the reduced time-out. The
    // last two numbers differ, 30.5 and 10, so that the loss of the reduced one on reading back
    // can be seen.
    AutoScalingCriterion const criterion =
        AutoScalingCriterion::ByConnection(3, 30.5, {CriterionStrategy::MaximizeDistribution, 70}, 10);
    JSON::JOStream out;
    criterion.Serialize(out);
    EXPECT_EQ(out.ToString(), R"({"maxNumConnectionsPerNode":3,"reducedTimeoutInSeconds":10,)"
                              R"("strategy":{"maxRAMPercent":70,"type":"maximizeDistribution"},"timeoutInSeconds":30.5})");
    std::string error;
    // Everything but the reduced time-out comes back.
    EXPECT_EQ(AutoScalingCriterion::UnSerialize(JSON::JIStream(out), error),
              AutoScalingCriterion({CriterionStrategy::MaximizeDistribution, 70}, 3, 30.5, 30.5));
    EXPECT_EQ(error, "");

    // One connection or none is not written, and reads back as one.
    for (int connections : {0, 1}) {
        JSON::JOStream one;
        AutoScalingCriterion({CriterionStrategy::Cloud, 0}, connections, 20, 20).Serialize(one);
        // Unlike version two, this form writes the reduced time-out even when it equals the
        // time-out, here 20 and 20.
        EXPECT_EQ(one.ToString(), R"({"reducedTimeoutInSeconds":20,"strategy":{"type":"cloud"},"timeoutInSeconds":20})");
        EXPECT_EQ(AutoScalingCriterion::UnSerialize(JSON::JIStream(one), error).GetMaxNumConnectionsPerNode(), 1);
    }
}

TEST(AutoScalingCriterion, VersionTwoForm)
{
    // The section holds the strategy and the entry holds the numbers. The reduced time-out is
    // written only where it differs from the time-out: 300 with 300 leaves it out, 5.5 with 0
    // writes the 0.
    struct Case {
        AutoScalingCriterion criterion;
        char const* section;
        char const* entry;
    } const cases[] = {
        {{{CriterionStrategy::Cloud, 0}, 1, 300, 300}, R"({"strategy":"cloud"})", R"({"timeoutInSeconds":300})"},
        {{{CriterionStrategy::MaximizeDistribution, 60}, 4, 300, 100},
         R"({"maxRAMPercent":60,"strategy":"maximizeDistribution"})",
         R"({"maxNumConnectionsPerNode":4,"reducedTimeoutInSeconds":100,"timeoutInSeconds":300})"},
        {{{CriterionStrategy::Custom, 0}, 0, 5.5, 0}, R"({"strategy":"custom"})",
         R"({"reducedTimeoutInSeconds":0,"timeoutInSeconds":5.5})"},
    };
    for (auto const& c : cases) {
        JSON::JOStream section;
        JSON::JOStream entry;
        // One call fills both streams, each a complete JSON object that can be read by itself.
        c.criterion.SerializeV2(section, entry);
        EXPECT_EQ(section.ToString(), c.section);
        EXPECT_EQ(entry.ToString(), c.entry);

        std::string error;
        // The order matters: the section is read first because the entry's reader needs the
        // finished strategy to build the criterion. Both report into the same string, checked once
        // after them.
        AutoScalingStrategy const strategy = AutoScalingStrategy::UnSerializeV2(JSON::JIStream(section), error);
        AutoScalingCriterion const read = AutoScalingCriterion::UnSerializeV2(strategy, JSON::JIStream(entry), error);
        EXPECT_EQ(error, "");
        // A connection count of 0 is not written and comes back as 1.
        AutoScalingCriterion const expected(c.criterion.GetStrategy(),
                                            c.criterion.GetMaxNumConnectionsPerNode() > 1
                                                ? c.criterion.GetMaxNumConnectionsPerNode()
                                                : 1,
                                            c.criterion.GetTimeoutInSeconds(), c.criterion.GetReducedTimeoutInSeconds());
        EXPECT_EQ(read, expected) << c.entry;
    }

    // Defaults of an empty entry; a reduced time-out equal to the time-out is accepted.
    std::string error;
    // The entry alone decides the numbers; the default strategy handed in comes back unchanged and
    // raises no error, as its name is not read here.
    EXPECT_EQ(AutoScalingCriterion::UnSerializeV2({}, parse("{}"), error), AutoScalingCriterion({}, 1, 600, 600));
    EXPECT_EQ(AutoScalingCriterion::UnSerializeV2({}, parse(R"({"timeoutInSeconds":300,"reducedTimeoutInSeconds":300})"),
                                                  error),
              AutoScalingCriterion({}, 1, 300, 300));
    EXPECT_EQ(error, "");
}

// In the factories a reduced time-out of -1 means the same as the time-out. Just that value is
// replaced: 0 and -2 are kept as given, so a test for negative numbers would not do.
TEST(AutoScalingCriterion, FactoriesTakeMinusOneForTheTimeout)
{
    AutoScalingStrategy const cloud(CriterionStrategy::Cloud, 0);
    EXPECT_EQ(AutoScalingCriterion::ByConnection(2, 1, cloud, -1), AutoScalingCriterion(cloud, 2, 1, 1));
    EXPECT_EQ(AutoScalingCriterion::ByConnection(2, 1, cloud, 0), AutoScalingCriterion(cloud, 2, 1, 0));
    EXPECT_EQ(AutoScalingCriterion::ByConnection(2, 1, cloud, -2), AutoScalingCriterion(cloud, 2, 1, -2));
    // ByIdentifier sets the connection count to 0 and takes the time-out first, so 50 with -1
    // becomes 0 connections and 50 for both time-outs.
    EXPECT_EQ(AutoScalingCriterion::ByIdentifier(50, cloud, -1), AutoScalingCriterion(cloud, 0, 50, 50));
    EXPECT_EQ(AutoScalingCriterion::ByIdentifier(50, cloud, 7), AutoScalingCriterion(cloud, 0, 50, 7));
    // The constructor keeps -1 as it is.
    EXPECT_EQ(AutoScalingCriterion(cloud, 1, 9, -1).GetReducedTimeoutInSeconds(), -1);
}

TEST(AutoScalingCriterion, CompatibilityComparesTheStrategyOnly)
{
    AutoScalingCriterion const maximize({CriterionStrategy::MaximizeDistribution, 70}, 3, 30, 10);
    AutoScalingCriterion const cloud({CriterionStrategy::Cloud, 0}, 1, 600, 600);
    // The declared JSON is judged as it stands, not by what the version one reader makes of it.
    // That reader drops a percent beside cloud, yet here cloud with a percent of 50 is not
    // compatible. The name must match in case and sit under "strategy"; time-outs and connection
    // counts may differ.
    struct Case {
        AutoScalingCriterion const& criterion;
        char const* declared;
        bool compatible;
    } const cases[] = {
        {maximize, R"({"strategy":{"type":"maximizeDistribution","maxRAMPercent":70},"timeoutInSeconds":5})", true},
        {maximize, R"({"strategy":{"type":"maximizeDistribution","maxRAMPercent":71}})", false},
        {maximize, R"({"strategy":{"type":"maximizeDistribution"}})", false},
        {cloud, R"({"strategy":{"type":"cloud"},"maxNumConnectionsPerNode":8})", true},
        {cloud, R"({"strategy":{"type":"cloud","maxRAMPercent":50}})", false},
        {cloud, R"({"strategy":{"type":"Cloud"}})", false},
        {cloud, R"({"type":"cloud"})", false},
    };
    // No error string is involved: a declaration with an unknown name or without its percent just
    // gives false.
    for (auto const& c : cases)
        EXPECT_EQ(c.criterion.IsCompatible(parse(c.declared)), c.compatible) << c.declared;
}
