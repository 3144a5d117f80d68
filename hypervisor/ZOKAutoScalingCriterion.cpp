/*
 * Reads, writes and compares the placement rules of a pool in two JSON versions. Both versions
 * share readStrategy and writeStrategy and differ there in the key that holds the name; the
 * criterion adds its time-outs and connection count around them. A key that is absent is replaced
 * by a default, and writers leave out values that the defaults restore. The readers set the error
 * text on a problem and do not clear it otherwise, so a caller that tests it must pass in an empty
 * one.
 */
#include "ZOKAutoScalingCriterion.h"

#include "ZOKJIStream.h"
#include "ZOKJOStream.h"

#include <iterator>

namespace ZOK {

namespace {

// In value order: a strategy's value is its position.
constexpr char const* kStrategyNames[] = {
    "linearDistribution", "linearDistributionByMemory", "maximizeDistribution", "cloud", "on-premise", "custom",
};

constexpr char const* kMaxRAMPercent = "maxRAMPercent";

// The position of the matching name becomes the enum value: "cloud" stands at index 3, which is
// CriterionStrategy::Cloud. Reordering the table or the enum alone would change what stored names
// mean.
AutoScalingStrategy readStrategy(JSON::JIStream const& in, char const* nameKey, std::string& error)
{
    StringView const name = in.ReadStringView(nameKey);
    for (size_t i = 0; i < std::size(kStrategyNames); ++i) {
        if (StringView::Compare(name, kStrategyNames[i]) != 0)
            continue;
        auto const strategy = static_cast<CriterionStrategy>(i);
        // The percentage is forced to 0 for the other strategies, so two of them with the same
        // name compare equal whatever stood beside the name.
        if (strategy != CriterionStrategy::MaximizeDistribution)
            return {strategy, 0};
        uint32_t const percent = in.ReadUint32(kMaxRAMPercent);
        if (percent == 0)
            error = "maxRAMPercent must be defined and > 0 with maximizeDistribution";
        return {strategy, percent};
    }
    // Reached when no table entry matched. The caller gets the default strategy along with the
    // error, so it has to look at the error to tell this from a real linearDistribution.
    error = "Unknown strategy: " + name.ToString() +
            "\nValid values are: linearDistribution, linearDistributionByMemory, maximizeDistribution, cloud, "
            "on-premise or custom";
    return {};
}

void writeStrategy(AutoScalingStrategy const& strategy, JSON::JOStream& out, char const* nameKey)
{
    out.Add(nameKey, strategyName(strategy.strategy));
    if (strategy.strategy == CriterionStrategy::MaximizeDistribution)
        out.Add(kMaxRAMPercent, static_cast<unsigned int>(strategy.maxRAMPercent));
}

// -1 is compared exactly: (600, -1) gives 600, while (600, 60) gives 60.
double reducedOrTimeout(double timeout, double reduced)
{
    return reduced == -1 ? timeout : reduced;
}

} // namespace

// A value outside the table gives an empty text rather than null. The cast to an unsigned type
// turns a negative value into a huge one, so the single comparison covers both ends.
char const* strategyName(CriterionStrategy strategy)
{
    auto const i = static_cast<size_t>(strategy);
    return i < std::size(kStrategyNames) ? kStrategyNames[i] : "";
}

void AutoScalingStrategy::Serialize(JSON::JOStream& out) const
{
    writeStrategy(*this, out, "type");
}

void AutoScalingStrategy::SerializeV2(JSON::JOStream& out) const
{
    writeStrategy(*this, out, "strategy");
}

AutoScalingStrategy AutoScalingStrategy::UnSerialize(JSON::JIStream const& in, std::string& error)
{
    return readStrategy(in, "type", error);
}

AutoScalingStrategy AutoScalingStrategy::UnSerializeV2(JSON::JIStream const& in, std::string& error)
{
    return readStrategy(in, "strategy", error);
}

bool AutoScalingStrategy::IsV2Strategy() const
{
    return strategy == CriterionStrategy::Cloud || strategy == CriterionStrategy::OnPremise ||
           strategy == CriterionStrategy::Custom;
}

AutoScalingCriterion::AutoScalingCriterion(AutoScalingStrategy strategy, int maxNumConnectionsPerNode,
                                           double timeoutInSeconds, double reducedTimeoutInSeconds)
    : strategy_(strategy), maxNumConnectionsPerNode_(maxNumConnectionsPerNode), timeoutInSeconds_(timeoutInSeconds),
      reducedTimeoutInSeconds_(reducedTimeoutInSeconds)
{
}

AutoScalingCriterion AutoScalingCriterion::ByConnection(int maxNumConnectionsPerNode, double timeoutInSeconds,
                                                        AutoScalingStrategy strategy, double reducedTimeoutInSeconds)
{
    return {strategy, maxNumConnectionsPerNode, timeoutInSeconds,
            reducedOrTimeout(timeoutInSeconds, reducedTimeoutInSeconds)};
}

AutoScalingCriterion AutoScalingCriterion::ByIdentifier(double timeoutInSeconds, AutoScalingStrategy strategy,
                                                        double reducedTimeoutInSeconds)
{
    // The count 0 is not written by either JSON form, as both write counts above 1; read back, it
    // becomes the default of 1.
    return {strategy, 0, timeoutInSeconds, reducedOrTimeout(timeoutInSeconds, reducedTimeoutInSeconds)};
}

void AutoScalingCriterion::Serialize(JSON::JOStream& out) const
{
    out.Add("timeoutInSeconds", timeoutInSeconds_);
    out.Add("reducedTimeoutInSeconds", reducedTimeoutInSeconds_);
    JSON::JOStream strategy;
    strategy_.Serialize(strategy);
    out.Add("strategy", strategy);
    // A count of 1 is left out because the readers take 1 for an absent key.
    if (maxNumConnectionsPerNode_ > 1)
        out.Add("maxNumConnectionsPerNode", maxNumConnectionsPerNode_);
}

AutoScalingCriterion AutoScalingCriterion::UnSerialize(JSON::JIStream const& in, std::string& error)
{
    // A local text, so that an error the caller's string already holds is not mistaken for one of
    // this strategy.
    std::string problem;
    AutoScalingStrategy const strategy = AutoScalingStrategy::UnSerialize(in.ReadObject("strategy"), problem);
    if (!problem.empty()) {
        error = problem;
        return {{}, 0, 0, 0};
    }
    double const timeout = in.Exist("timeoutInSeconds") ? in.ReadDouble("timeoutInSeconds") : kDefaultTimeoutInSeconds;
    int const connections =
        in.Exist("maxNumConnectionsPerNode") ? in.ReadInt32("maxNumConnectionsPerNode") : kDefaultMaxNumConnectionsPerNode;
    return {strategy, connections, timeout, timeout};
}

void AutoScalingCriterion::SerializeV2(JSON::JOStream& section, JSON::JOStream& entry) const
{
    strategy_.SerializeV2(section);
    entry.Add("timeoutInSeconds", timeoutInSeconds_);
    // With 600 and 600 the reduced value is left out and UnSerializeV2 restores it from the
    // time-out; with 600 and 60 both are written.
    if (timeoutInSeconds_ > reducedTimeoutInSeconds_)
        entry.Add("reducedTimeoutInSeconds", reducedTimeoutInSeconds_);
    if (maxNumConnectionsPerNode_ > 1)
        entry.Add("maxNumConnectionsPerNode", maxNumConnectionsPerNode_);
}

AutoScalingCriterion AutoScalingCriterion::UnSerializeV2(AutoScalingStrategy strategy, JSON::JIStream const& entry,
                                                         std::string& error)
{
    double const timeout =
        entry.Exist("timeoutInSeconds") ? entry.ReadDouble("timeoutInSeconds") : kDefaultTimeoutInSeconds;
    // The fallback is the time-out just read, not the constant: an entry with only
    // timeoutInSeconds 120 gets 120 for both.
    double const reduced = entry.Exist("reducedTimeoutInSeconds") ? entry.ReadDouble("reducedTimeoutInSeconds") : timeout;
    int const connections = entry.Exist("maxNumConnectionsPerNode") ? entry.ReadInt32("maxNumConnectionsPerNode")
                                                                    : kDefaultMaxNumConnectionsPerNode;
    if (reduced > timeout)
        error = "The timeoutInSeconds must be strictly higher than the reducedTimeoutInSeconds";
    return {strategy, connections, timeout, reduced};
}

bool AutoScalingCriterion::IsCompatible(JSON::JIStream const& criterion) const
{
    JSON::JIStream const strategy = criterion.ReadObject("strategy");
    // The name is looked up under "type", the version 1 key. Name and percentage must both agree:
    // maximizeDistribution at 80 does not match maximizeDistribution at 70.
    return StringView::Compare(strategy.ReadStringView("type"), strategyName(strategy_.strategy)) == 0 &&
           strategy.ReadUint32(kMaxRAMPercent) == strategy_.maxRAMPercent;
}

} // namespace ZOK
