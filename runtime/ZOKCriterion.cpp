// Criteria, their JSON form and the constraint check over registered nodes.
#include "ZOKCriterion.h"

#include "ZOKCriterionImpl.h"
#include "ZOKJIStream.h"
#include "ZOKJOStream.h"
#include "ZOKMessage.h"
#include "ZOKSelectableNode.h"

#include <atomic>

namespace ZOK {

namespace {

// Starts at 0 so that the first id drawn is 1, which leaves 0 to the moved-from reading in Fields.
std::atomic<int32_t> lastUniqueId{0};

// fetch_add returns the value before the addition, hence the + 1. Relaxed order is enough: ids
// only have to differ, and no other data is published through the counter.
int NextUniqueId() { return lastUniqueId.fetch_add(1, std::memory_order_relaxed) + 1; }

// What a moved-from criterion reads as.
CriterionImpl const& Fields(Criterion const& criterion)
{
    // One shared constant, built with the nine-argument constructor so that reading a moved-from
    // criterion uses up no id.
    static CriterionImpl const none(0, kPolicyAny, {}, {}, -1, false, false, 0, 0);
    CriterionImpl const* impl = getImpl(criterion);
    return impl ? *impl : none;
}

Criterion Build(int policy, std::string identifier = {})
{
    return Criterion(std::make_unique<CriterionImpl>(policy, std::move(identifier)));
}

// Maps a null pointer to an empty string, as constructing a std::string from null is undefined.
std::string Text(char const* utf8) { return utf8 ? std::string(utf8) : std::string(); }

} // namespace

CriterionImpl::CriterionImpl() : CriterionImpl(kPolicyAny, {}) {}

CriterionImpl::CriterionImpl(int policy, std::string identifier)
    : CriterionImpl(NextUniqueId(), policy, std::move(identifier), {}, -1, false, false, 0, 0)
{
}

// Stores each value as given. The timeout is not clamped as in WithTimeout, so a -1 survives the
// trip through JSON.
CriterionImpl::CriterionImpl(int uniqueId, int policy, std::string identifier, std::string cmdLine, int timeout,
                             bool noQueuing, bool noProcess, unsigned estimatedMemoryInMB,
                             unsigned estimatedGPUMemoryInMB)
    : uniqueId(uniqueId), policy(policy), identifier(std::move(identifier)), cmdLine(std::move(cmdLine)),
      timeout(timeout), noQueuing(noQueuing), noProcess(noProcess), estimatedMemoryInMB(estimatedMemoryInMB),
      estimatedGPUMemoryInMB(estimatedGPUMemoryInMB)
{
}

Criterion::Criterion() : impl_(std::make_unique<CriterionImpl>()) {}
Criterion::Criterion(std::unique_ptr<CriterionImpl> impl) : impl_(std::move(impl)) {}
// Copies the fields, not the pointer: a later With call on the copy leaves the original alone,
// though both keep the same uniqueId. A moved-from source gives a null copy.
Criterion::Criterion(Criterion const& other)
    : impl_(other.impl_ ? std::make_unique<CriterionImpl>(*other.impl_) : nullptr)
{
}
Criterion::Criterion(Criterion&& other) noexcept = default;
Criterion& Criterion::operator=(Criterion const& other)
{
    if (this != &other)
        impl_ = other.impl_ ? std::make_unique<CriterionImpl>(*other.impl_) : nullptr;
    return *this;
}
Criterion& Criterion::operator=(Criterion&& other) noexcept = default;
Criterion::~Criterion() = default;

Criterion Criterion::OnlyMyHypervisor() { return Build(kPolicyOnlyMyHypervisor); }
Criterion Criterion::NotMyHypervisor() { return Build(kPolicyNotMyHypervisor); }
Criterion Criterion::PreferMyHypervisor() { return Build(kPolicyPreferMyHypervisor); }
Criterion Criterion::Identifier(VEXUnicodeString const& identifier) { return Build(kPolicyIdentifier, toStd(identifier)); }
Criterion Criterion::Identifier(char const* identifier) { return Build(kPolicyIdentifier, Text(identifier)); }
// The temporary draws the one id. WithTimeout returns a reference to it, so the result is a copy
// that carries that id.
Criterion Criterion::Timeout(int seconds) { return Criterion().WithTimeout(seconds); }
Criterion Criterion::NoQueuing() { return Criterion().WithoutQueuing(); }
Criterion Criterion::NoProcessCreation() { return Criterion().WithoutProcessCreation(); }

// As in the other With methods, a moved-from criterion is left untouched, and the returned
// reference allows chaining.
Criterion& Criterion::WithTimeout(int seconds)
{
    if (impl_)
        impl_->WithTimeout(seconds);
    return *this;
}
Criterion& Criterion::WithoutQueuing()
{
    if (impl_)
        impl_->WithoutQueuing();
    return *this;
}
Criterion& Criterion::WithoutProcessCreation()
{
    if (impl_)
        impl_->WithoutProcessCreation();
    return *this;
}
Criterion& Criterion::WithCmdLine(VEXUnicodeString const& cmdLine)
{
    if (impl_)
        impl_->WithCmdLine(toStd(cmdLine));
    return *this;
}
Criterion& Criterion::WithCmdLine(char const* cmdLine)
{
    if (impl_)
        impl_->WithCmdLine(Text(cmdLine));
    return *this;
}
Criterion& Criterion::WithEstimatedMemoryInMB(unsigned mb)
{
    if (impl_)
        impl_->WithEstimatedMemoryInMB(mb);
    return *this;
}
Criterion& Criterion::WithEstimatedGPUMemoryInMB(unsigned mb)
{
    if (impl_)
        impl_->WithEstimatedGPUMemoryInMB(mb);
    return *this;
}

// Leaves out values equal to what a missing key reads as (empty, false or 0), so UnSerialize
// restores them without the key.
void Constraint::Serialize(Criterion const& criterion, JSON::JOStream& out)
{
    CriterionImpl const& c = Fields(criterion);
    out.Add("uniqueId", c.uniqueId);
    out.Add("policy", c.policy);
    if (!c.identifier.empty())
        out.Add("name", StringView(c.identifier));
    if (!c.cmdLine.empty())
        out.Add("cmdLine", StringView(c.cmdLine));
    // Written even when it is -1: a missing key would read back as 0 and turn "no limit" into a
    // limit of 0.
    out.Add("timeout", c.timeout);
    if (c.noQueuing)
        out.Add("noQueuing", true);
    if (c.noProcess)
        out.Add("noProcess", true);
    if (c.estimatedMemoryInMB)
        out.Add("estimatedMemoryInMB", c.estimatedMemoryInMB);
    if (c.estimatedGPUMemoryInMB)
        out.Add("estimatedGPUMemoryInMB", c.estimatedGPUMemoryInMB);
}

Criterion Constraint::UnSerialize(JSON::JIStream const& in)
{
    return Criterion(std::make_unique<CriterionImpl>(
        in.ReadInt32("uniqueId"), in.ReadInt32("policy"), in.ReadStringView("name").ToString(),
        in.ReadStringView("cmdLine").ToString(), in.ReadInt32("timeout"), in.ReadBoolean("noQueuing"),
        in.ReadBoolean("noProcess"), in.ReadUint32("estimatedMemoryInMB"), in.ReadUint32("estimatedGPUMemoryInMB")));
}

Criterion Constraint::Myself() { return Build(kPolicyMyself); }

// This and the getters below read through Fields, so they also work on a moved-from criterion.
int Constraint::UniqueId(Criterion const& criterion) { return Fields(criterion).uniqueId; }
int Constraint::Policy(Criterion const& criterion) { return Fields(criterion).policy; }
std::string Constraint::Identifier(Criterion const& criterion) { return Fields(criterion).identifier; }
std::string Constraint::CmdLine(Criterion const& criterion) { return Fields(criterion).cmdLine; }
int Constraint::Timeout(Criterion const& criterion) { return Fields(criterion).timeout; }
unsigned Constraint::EstimatedMemoryInMB(Criterion const& criterion) { return Fields(criterion).estimatedMemoryInMB; }
unsigned Constraint::EstimatedGPUMemoryInMB(Criterion const& criterion)
{
    return Fields(criterion).estimatedGPUMemoryInMB;
}
bool Constraint::CanQueue(Criterion const& criterion) { return !Fields(criterion).noQueuing; }
bool Constraint::CanCreateProcess(Criterion const& criterion) { return !Fields(criterion).noProcess; }
bool Constraint::IsEmptyIdentifier(Criterion const& criterion)
{
    CriterionImpl const& c = Fields(criterion);
    return c.policy == kPolicyIdentifier && c.identifier.empty();
}
// Other fields are not compared: two copies of one criterion stay equal after one gets a different
// timeout or policy.
bool Constraint::IsEqual(Criterion const& a, Criterion const& b) { return UniqueId(a) == UniqueId(b); }

// Changes the criterion in place and keeps its uniqueId. Call it once per dispatch, since it does
// not settle at once: a policy of 1 becomes 2, and a second call would make it 3.
int Constraint::UpdatePolicy(Criterion& criterion)
{
    CriterionImpl* c = getImpl(criterion);
    if (!c)
        return kPolicyAny;
    switch (c->policy) {
    case kPolicyAny:
    case kPolicyNotMyHypervisor:
        c->policy = kPolicyPreferMyHypervisor;
        break;
    case kPolicyOnlyMyHypervisor:
        c->policy = kPolicyNotMyHypervisor;
        break;
    default:
        break;
    }
    return c->policy;
}

// Copies of one criterion are equivalent under this order, so a set using it holds one entry per
// request.
bool Constraint::Comparator::operator()(Criterion const& a, Criterion const& b) const
{
    return UniqueId(a) < UniqueId(b);
}

// The order of the tests matters: distantOnly applies in every case, then a given uniqueId decides
// alone, and availability, memory, identifier and command line count only after that.
bool Constraint::Check(Criterion const& criterion, SelectableNode const& node, int32_t const* uniqueId,
                       bool distantOnly, bool allowIdentifierChange)
{
    CriterionImpl const& c = Fields(criterion);
    if (distantOnly && !node.IsDistant())
        return false;
    if (uniqueId)
        return c.uniqueId == *uniqueId;
    // Accepts before availability and identifier are looked at; the member Check then compares
    // addresses to find the requester itself.
    if (c.policy == kPolicyMyself)
        return true;
    if (!node.IsAvailable())
        return false;
    // Either estimate alone counts: their 32-bit sum could wrap to 0.
    if ((c.estimatedMemoryInMB != 0 || c.estimatedGPUMemoryInMB != 0) &&
        (node.IsEstimatedMemoryOverride() || node.HasBeenSelected()))
        return false;
    StringView const identifier = node.GetIdentifier();
    // With no identifier wanted, only a node without one passes. With "a" wanted and changes
    // allowed, a node named "b" passes only if CanSetIdentifier says so.
    if (c.identifier.empty() || !allowIdentifierChange) {
        if (identifier != StringView(c.identifier))
            return false;
    } else if (identifier != StringView(c.identifier) && !node.CanSetIdentifier()) {
        return false;
    }
    // A different command line is tolerated only when the criterion names none and the node has an
    // identifier. For example, a node started with "-x" fails an empty cmdLine if it is unnamed,
    // but passes if it is named.
    if (node.GetCmdLine() != StringView(c.cmdLine)) {
        if (!c.cmdLine.empty() || identifier.Size() == 0)
            return false;
    }
    if (c.policy == kPolicyNotMyHypervisor)
        return node.IsDistant();
    if (c.policy == kPolicyOnlyMyHypervisor)
        return !node.IsDistant();
    // Preferring the own hypervisor excludes no node here; it only affects the ranking in the
    // member Check.
    return true;
}

Constraint::Constraint(Criterion const& criterion) : criterion_(criterion) {}

void Constraint::Take(SelectableNode& candidate, uint64_t index)
{
    selected_ = &candidate;
    selectedIndex_ = index;
}

// False does not mean the candidate was refused: it may have been taken while a better one is
// still looked for. Read the outcome from Select, not from this result.
bool Constraint::Check(SelectableNode& candidate, SelectableNode const& requester, std::string const& poolName,
                       uint64_t index, uint64_t cursor, PoolResource const* pool, bool distantOnly,
                       bool allowIdentifierChange)
{
    if (candidate.GetPoolName() != StringView(poolName) || !candidate.IsCompatible(requester) ||
        !Check(criterion_, candidate, nullptr, distantOnly, allowIdentifierChange))
        return false;
    CriterionImpl const& c = Fields(criterion_);
    if (c.policy == kPolicyMyself) {
        if (&candidate != &requester)
            return false;
        Take(candidate, index);
        return true;
    }
    bool const atCursor = index >= cursor;
    // A node that already bears the identifier beats one that could still take it, and the first
    // bearer is kept. With "a" wanted and nodes unnamed, "a", "a", the pass takes index 0,
    // replaces it with 1 and ignores 2.
    if (c.policy == kPolicyIdentifier) {
        StringView const wanted(c.identifier);
        bool const matches = candidate.GetIdentifier() == wanted;
        if (selected_ && (selected_->GetIdentifier() == wanted || !matches))
            return false;
        Take(candidate, index);
        return atCursor && matches;
    }
    // Local before distant (when ranked), tagged before untagged; among equals the first
    // candidate at or past the cursor, so that equal nodes take turns.
    bool const rankDistance = pool != nullptr || c.policy == kPolicyPreferMyHypervisor;
    if (selected_) {
        bool const selectedDistant = selected_->IsDistant(), candidateDistant = candidate.IsDistant();
        bool const selectedTagged = selected_->IsTagged(), candidateTagged = candidate.IsTagged();
        // The last case below makes equal nodes take turns. With four equal tagged nodes and
        // cursor 2, index 0 is taken, 1 is passed over and 2 replaces 0, so Select leaves the
        // cursor at 3. At cursor 4 no index reaches it, index 0 stays selected and the cursor
        // becomes 1.
        bool replace;
        if ((rankDistance && selectedDistant && !candidateDistant) || (!selectedTagged && candidateTagged))
            replace = true;
        else if (rankDistance && selectedDistant != candidateDistant)
            replace = false;
        else
            replace = atCursor && selectedTagged == candidateTagged && selectedIndex_ < cursor;
        if (!replace)
            return false;
    }
    Take(candidate, index);
    // Stops only on a candidate that no later one can replace: at or past the cursor, tagged, and
    // not distant when distance is ranked. A pool of untagged nodes is therefore scanned to its
    // end.
    return atCursor && candidate.IsTagged() && !(rankDistance && candidate.IsDistant());
}

SelectableNode* Constraint::Select(uint64_t& cursor) const
{
    // Without a selection the cursor stays put, so a failed pass does not cost a node its turn.
    if (selected_)
        cursor = selectedIndex_ + 1;
    return selected_;
}

} // namespace ZOK
