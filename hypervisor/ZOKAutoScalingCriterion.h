// How a hypervisor places the nodes of a pool: the strategy that chooses the hypervisor
// of a new node, the connections one node serves and how long an idle node is kept.
// Pools of the settings, of the elastic-scalability set-up and of other hypervisors'
// declarations carry one. Two JSON forms: version 1 (settings of versions 0 and 1, pool
// declarations between hypervisors) keeps everything in one object; version 2 keeps the
// strategy in the provisioning section and the rest in each pool entry.
//
// Readers never fail: they return a value and describe a problem in the error text they
// are given, and the caller decides what the problem costs.
#pragma once

#include <cstdint>
#include <string>

namespace JSON {
class JIStream;
class JOStream;
} // namespace JSON

namespace ZOK {

// Values travel as numbers and their names as texts: neither may change.
enum class CriterionStrategy : int32_t {
    LinearDistribution = 0,         // fewest nodes
    LinearDistributionByMemory = 1, // lowest memory use
    MaximizeDistribution = 2,       // fill hypervisors up to maxRAMPercent
    Cloud = 3,                      // load categories, cloud order
    OnPremise = 4,                  // load categories
    Custom = 5,                     // load categories from the settings
};

// The JSON name of a strategy ("linearDistribution", ...).
char const* strategyName(CriterionStrategy strategy);

// A plain value.
struct AutoScalingStrategy {
    CriterionStrategy strategy = CriterionStrategy::LinearDistribution;
    // Only with MaximizeDistribution, 0 otherwise: the memory use in percent up to
    // which a hypervisor is filled.
    uint32_t maxRAMPercent = 0;

    AutoScalingStrategy() = default;
    AutoScalingStrategy(CriterionStrategy s, uint32_t percent) : strategy(s), maxRAMPercent(percent) {}

    // "type" (version 1) or "strategy" (version 2) = the name, and "maxRAMPercent" with
    // MaximizeDistribution.
    void Serialize(JSON::JOStream& out) const;
    void SerializeV2(JSON::JOStream& out) const;
    // Names are compared byte for byte. An unknown or absent name gives
    // LinearDistribution; MaximizeDistribution without a positive maxRAMPercent keeps its
    // 0. Both set error; a maxRAMPercent beside another strategy is ignored.
    static AutoScalingStrategy UnSerialize(JSON::JIStream const& in, std::string& error);
    static AutoScalingStrategy UnSerializeV2(JSON::JIStream const& in, std::string& error);

    // Cloud, OnPremise and Custom: the strategies that choose by load category.
    bool IsV2Strategy() const;

    bool operator==(AutoScalingStrategy const&) const = default;
};

class AutoScalingCriterion {
public:
    static constexpr int kDefaultMaxNumConnectionsPerNode = 1;
    static constexpr double kDefaultTimeoutInSeconds = 600;

    // One connection per node, 600 seconds, reduced time-out equal to it.
    AutoScalingCriterion() = default;
    AutoScalingCriterion(AutoScalingStrategy strategy, int maxNumConnectionsPerNode, double timeoutInSeconds,
                         double reducedTimeoutInSeconds);

    // A reduced time-out of exactly -1 stands for the time-out itself.
    static AutoScalingCriterion ByConnection(int maxNumConnectionsPerNode, double timeoutInSeconds,
                                             AutoScalingStrategy strategy, double reducedTimeoutInSeconds);
    // Pools whose nodes are selected by identifier: no connection count (0).
    static AutoScalingCriterion ByIdentifier(double timeoutInSeconds, AutoScalingStrategy strategy,
                                             double reducedTimeoutInSeconds);

    AutoScalingStrategy const& GetStrategy() const { return strategy_; }
    int GetMaxNumConnectionsPerNode() const { return maxNumConnectionsPerNode_; }
    double GetTimeoutInSeconds() const { return timeoutInSeconds_; }
    double GetReducedTimeoutInSeconds() const { return reducedTimeoutInSeconds_; }

    // Version 1, into the object the caller nests under "criterion": both time-outs, the
    // strategy object, and the connection count when above 1.
    void Serialize(JSON::JOStream& out) const;
    // Version 1. The strategy's error gives an all-zero criterion. The form's
    // "reducedTimeoutInSeconds" is not read: the reduced time-out is the time-out, so a
    // node of such a pool is never due at once in reduced mode.
    static AutoScalingCriterion UnSerialize(JSON::JIStream const& in, std::string& error);

    // Version 2: the strategy into the provisioning section, the rest into the pool's
    // entry (the reduced time-out only when below the time-out).
    void SerializeV2(JSON::JOStream& section, JSON::JOStream& entry) const;
    // Version 2, with the strategy read from the section. A reduced time-out above the
    // time-out sets error; the values read are kept either way.
    static AutoScalingCriterion UnSerializeV2(AutoScalingStrategy strategy, JSON::JIStream const& entry,
                                              std::string& error);

    // Whether a version-1 criterion object names this strategy (name and maxRAMPercent);
    // time-outs and connection counts may differ.
    bool IsCompatible(JSON::JIStream const& criterion) const;

    bool operator==(AutoScalingCriterion const&) const = default;

private:
    AutoScalingStrategy strategy_;
    int32_t maxNumConnectionsPerNode_ = kDefaultMaxNumConnectionsPerNode;
    double timeoutInSeconds_ = kDefaultTimeoutInSeconds;
    double reducedTimeoutInSeconds_ = kDefaultTimeoutInSeconds;
};

} // namespace ZOK
