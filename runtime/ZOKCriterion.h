// Which node of a pool a requester wants when it selects one, and how long it waits.
// Every criterion carries a process-unique id naming one selection request end to end:
// the node matches the hypervisor's answer and its select timeout by it, the hypervisor
// a newly started node to the pending request. Constraint writes a criterion into a JSON
// command and back, and decides whether a registered node satisfies it.
#pragma once

#include "VEXUnicodeString.h"

#include <cstdint>
#include <memory>
#include <string>

namespace JSON {
class JIStream;
class JOStream;
} // namespace JSON

namespace ZOK {

class CriterionImpl;
class PoolResource;
class SelectableNode;

// Policies: which nodes qualify. Any other value is treated like kPolicyAny.
inline constexpr int kPolicyAny = 0;
inline constexpr int kPolicyOnlyMyHypervisor = 1;
inline constexpr int kPolicyNotMyHypervisor = 2;
inline constexpr int kPolicyPreferMyHypervisor = 3;
inline constexpr int kPolicyIdentifier = 5;
inline constexpr int kPolicyMyself = 6;

// A value: copies carry the same uniqueId. A moved-from criterion may only be assigned
// to or destroyed (it reads as uniqueId 0, policy 0, timeout -1 meanwhile).
class Criterion {
public:
    // A new uniqueId, any node, no time limit.
    Criterion();
    explicit Criterion(std::unique_ptr<CriterionImpl> impl);
    Criterion(Criterion const& other);
    Criterion(Criterion&& other) noexcept;
    Criterion& operator=(Criterion const& other);
    Criterion& operator=(Criterion&& other) noexcept;
    ~Criterion();

    // Each builds a new criterion with a new uniqueId.
    static Criterion OnlyMyHypervisor();
    static Criterion NotMyHypervisor();
    static Criterion PreferMyHypervisor();
    static Criterion Identifier(VEXUnicodeString const& identifier);
    static Criterion Identifier(char const* identifier);
    static Criterion Timeout(int seconds);
    static Criterion NoQueuing();
    static Criterion NoProcessCreation();

    // Stores 0 for any value of 0 or less.
    Criterion& WithTimeout(int seconds);
    Criterion& WithoutQueuing();
    Criterion& WithoutProcessCreation();
    Criterion& WithCmdLine(VEXUnicodeString const& cmdLine);
    Criterion& WithCmdLine(char const* cmdLine);
    Criterion& WithEstimatedMemoryInMB(unsigned mb);
    Criterion& WithEstimatedGPUMemoryInMB(unsigned mb);

    CriterionImpl* get() const { return impl_.get(); }

private:
    std::unique_ptr<CriterionImpl> impl_; // null only once moved from
};

inline CriterionImpl* getImpl(Criterion const& criterion) { return criterion.get(); }

// Static questions about one criterion, and one selection pass over the candidate nodes
// of one pool. An object is used by one thread for one pass; its criterion outlives it.
class Constraint {
public:
    // The criterion's keys beside the command's own: "uniqueId", "policy" and "timeout"
    // always, "name", "cmdLine", "noQueuing", "noProcess", "estimatedMemoryInMB" and
    // "estimatedGPUMemoryInMB" only when set.
    static void Serialize(Criterion const& criterion, JSON::JOStream& out);
    // Keeps the uniqueId and timeout as written (missing keys read as 0, false or
    // empty); draws no uniqueId.
    static Criterion UnSerialize(JSON::JIStream const& in);
    static Criterion Myself();

    static int UniqueId(Criterion const& criterion);
    static int Policy(Criterion const& criterion);
    static std::string Identifier(Criterion const& criterion);
    static std::string CmdLine(Criterion const& criterion);
    static int Timeout(Criterion const& criterion);
    static unsigned EstimatedMemoryInMB(Criterion const& criterion);
    static unsigned EstimatedGPUMemoryInMB(Criterion const& criterion);
    static bool CanQueue(Criterion const& criterion);
    static bool CanCreateProcess(Criterion const& criterion);
    // Policy kPolicyIdentifier with an empty identifier.
    static bool IsEmptyIdentifier(Criterion const& criterion);
    // Same uniqueId: the same selection request.
    static bool IsEqual(Criterion const& a, Criterion const& b);

    // For a criterion another hypervisor dispatched here: 0 becomes 3, 1 becomes 2,
    // 2 becomes 3, anything else stays. Returns the resulting policy.
    static int UpdatePolicy(Criterion& criterion);

    // By uniqueId, smaller first.
    struct Comparator {
        bool operator()(Criterion const& a, Criterion const& b) const;
    };

    // Whether node satisfies criterion. With uniqueId given, only whether the criterion
    // carries that id (a node started for a pending request). distantOnly: the node must
    // be distant. allowIdentifierChange: a node that may still take an identifier passes
    // for any wanted identifier.
    static bool Check(Criterion const& criterion, SelectableNode const& node, int32_t const* uniqueId,
                      bool distantOnly, bool allowIdentifierChange);

    explicit Constraint(Criterion const& criterion);

    // One candidate of a pass: call it for each candidate of the pool in a fixed order,
    // index counting from 0, cursor as Select left it after the previous pass for this
    // pool. pool may be null (the pool is not provisioned). True: the pass may stop.
    bool Check(SelectableNode& candidate, SelectableNode const& requester, std::string const& poolName,
               uint64_t index, uint64_t cursor, PoolResource const* pool, bool distantOnly,
               bool allowIdentifierChange);
    // The node the pass selected (null when none); when there is one, cursor becomes its
    // index plus 1.
    SelectableNode* Select(uint64_t& cursor) const;

private:
    void Take(SelectableNode& candidate, uint64_t index);

    Criterion const& criterion_;
    SelectableNode* selected_ = nullptr;
    uint64_t selectedIndex_ = 0;
};

} // namespace ZOK
