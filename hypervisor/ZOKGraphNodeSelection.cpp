// Selection inside a pool, on the records: the answer that names a chosen node, the
// count of live selections per chosen node, and the selections a requester waits for:
// queued, timed out, dispatched to the grid, collected and resolved for a node that
// arrives, removed.
#include "ZOKClock.h"
#include "ZOKEngine.h"
#include "ZOKGraphNode.h"
#include "ZOKHypervisorInterpreter.h"
#include "ZOKJOStream.h"
#include "ZOKMessage.h"
#include "ZOKHypervisorSettingsImpl.h"
#include "ZOKSelectIndex.h"
#include "ZOKSelectTracer.h"

namespace ZOK {

namespace {

// Null infos give an empty tenant, so a timed-out entry queued without connection infos can still
// be counted in usage.
std::string tenantOf(ConnectionInfos const* infos) { return infos ? infos->TenantId() : std::string(); }

} // namespace

// Host name and port joined by a colon, as in "host:8000". It also starts the text that
// GetUniqueName builds.
std::string GraphNode::HypervisorText() const
{
    return systemInfo_.GetHostname() + ":" + std::to_string(hypervisorPort_);
}

// Runs on the requester's record: the answer goes out on this node's link, while the selection is
// counted in the chosen node's record. The criterion is sent back with the node id.
void GraphNode::GetId(GraphNode& chosen, Criterion const& criterion, SelectTracer* trace)
{
    chosen.ConnectWith(*this);
    JSON::JOStream answer;
    answer.Add("_", "id!");
    answer.Add("pool", StringView(chosen.pool_));
    chosen.Serialize(answer);
    Constraint::Serialize(criterion, answer);
    Send(answer);
    // Internal pools are not counted. A requester already attached to the chosen node as a web
    // client has its count in that small record, so the selection is added there and not to a new
    // entry in selectCounts_.
    if (!isInternalPool(chosen.pool_)) {
        if (DisconnectedNode* web = chosen.GetDisconnectedNode(GetClientId()))
            web->Increment();
        else
            chosen.IncrementSelects(GetClientId());
    }
    // Holds the shared tracer until the end of the method, because trace is only a raw pointer to
    // it.
    std::shared_ptr<SelectTracer> kept;
    if (!trace) {
        kept = GetSelectTrace(chosen.pool_, criterion);
        trace = kept.get();
    }
    if (trace)
        trace->SelectResolved(chosen.HypervisorText(), ClientId::GetId(chosen.GetClientId()));
}

// For client id 5 and criterion id 7 on "host:8000" this gives "host:8000/5/7".
std::string GraphNode::GetUniqueName(Criterion const& criterion) const
{
    return HypervisorText() + "/" + std::to_string(ClientId::GetId(GetClientId())) + "/" +
           std::to_string(Constraint::UniqueId(criterion));
}

// Counts one more selection of this node by the requester. A node that selects itself is ignored,
// so it never holds a count on its own id.
void GraphNode::IncrementSelects(unsigned long long requesterId)
{
    if (requesterId == GetClientId())
        return;
    // The entry starts at 0 and is raised at once: a first selection gives 1, a second gives 2.
    // Only the first has added set, so the index receives each pair once however high the count
    // goes.
    auto [counted, added] = selectCounts_.try_emplace(requesterId, 0);
    ++counted->second;
    if (added && selectIndex_)
        selectIndex_->Add(requesterId, GetClientId());
    // Dropping the counts later does not clear this flag.
    beenSelected_ = true;
}

// The index goes first: it needs the requester id held in the entry, and erasing makes the
// iterator invalid.
void GraphNode::EraseSelects(SelectCounts::iterator counted)
{
    if (selectIndex_)
        selectIndex_->Remove(counted->first, GetClientId());
    selectCounts_.erase(counted);
}

void GraphNode::EraseSelects(unsigned long long requesterId)
{
    if (auto counted = selectCounts_.find(requesterId); counted != selectCounts_.end())
        EraseSelects(counted);
}

// Moves this node's pairs from the old index to the new one and leaves the counts alone. A null
// index detaches the node; later changes to the counts then touch no index.
void GraphNode::IndexSelects(SelectIndex* index)
{
    if (index == selectIndex_)
        return;
    for (auto const& [requesterId, count] : selectCounts_) {
        (void)count;
        if (selectIndex_)
            selectIndex_->Remove(requesterId, GetClientId());
        if (index)
            index->Add(requesterId, GetClientId());
    }
    selectIndex_ = index;
}

// Returns whether the requester had a count, not whether it reached zero. A count of 3 becomes 2,
// or is erased whole with force; a count of 1 is erased either way, so no zero stays in the table.
bool GraphNode::DecrementSelects(unsigned long long requesterId, bool force)
{
    auto it = selectCounts_.find(requesterId);
    if (it == selectCounts_.end())
        return false;
    if (force || it->second <= 1)
        EraseSelects(it);
    else
        --it->second;
    return true;
}

int32_t GraphNode::GetSelectCount(unsigned long long requesterId) const
{
    auto it = selectCounts_.find(requesterId);
    return it == selectCounts_.end() ? 0 : it->second;
}

// The negative answer: same message name as a successful one, but with a status beside the
// criterion.
void GraphNode::SendDisconnected(std::string const& pool, Criterion const& criterion) const
{
    JSON::JOStream answer;
    answer.Add("_", "id!");
    answer.Add("pool", StringView(pool));
    answer.Add("status", 2);
    Constraint::Serialize(criterion, answer);
    // Through the link to the node's own hypervisor, which knows it by its own numbering:
    // in this view's it names no record there, and the requester would wait for ever.
    if (IsDistant())
        SerializeForOwner(answer);
    Send(answer);
}

// The removed entry is owned here, so its tracer can still be told why the selection ended. A
// distant record is answered even when nothing was removed; a local one only when an entry was.
void GraphNode::RemovePendingConnection(std::string const& pool, Criterion const& criterion, char const* reason)
{
    std::unique_ptr<PoolConnections::PoolData> last = poolConnections_.Remove(pool, criterion);
    if (last && last->trace)
        last->trace->SelectUnresolved(reason);
    if (last || IsDistant())
        SendDisconnected(pool, criterion);
}

void GraphNode::NeedANodeId(std::string const& pool, Criterion const& criterion, std::shared_ptr<SelectTracer> trace)
{
    poolConnections_.NeedANodeId(pool, criterion, Infos(), std::move(trace), getCurrentTime());
}

bool GraphNode::QueueCriterion(std::string const& pool, Criterion const& criterion)
{
    return poolConnections_.QueueCriterion(pool, criterion);
}

// Ends the queued selections that have waited too long: the requester is answered, the tracer
// told, and usage recorded for pools that have it.
void GraphNode::CheckCriterionTimeout(double now)
{
    poolConnections_.VisitAll([&](std::string const& pool, PoolConnections::PoolData& entry) {
        int const timeout = Constraint::Timeout(entry.criterion);
        // A timeout of -1 never expires, and neither does an entry that is not queued. The limit
        // itself is still in time: queued at 100 with a timeout of 30, an entry survives at 130
        // and ends just after.
        if (timeout == -1 || !entry.queued || !(now > entry.time + timeout))
            return false;
        SendDisconnected(pool, entry.criterion);
        if (entry.trace)
            entry.trace->SelectUnresolved("timeout");
        if (settings_.HasUsageFor(pool))
            settings_.AddUsage(pool, tenantOf(entry.onBehalf.get()), "#timeout", 1);
        return true;
    });
}

// Sends each waiting selection to the grid once; the dispatched flag keeps a second call from
// repeating it. A null pool means every pool. The visitor returns false throughout because
// dispatching does not resolve anything.
void GraphNode::Dispatch(HypervisorInterpreter& interpreter, std::string const* pool)
{
    JSON::JOStream origin;
    interpreter.SerializeUniqueClientId(GetClientId(), origin);
    poolConnections_.VisitAll([&](std::string const& entryPool, PoolConnections::PoolData& entry) {
        if (entry.dispatched || (pool && *pool != entryPool))
            return false;
        JSON::JOStream message;
        message.Add("_", "dispatch");
        message.Add("origin", origin);
        message.Add("pool", StringView(entryPool));
        Constraint::Serialize(entry.criterion, message);
        std::string const identifier = Constraint::Identifier(entry.criterion);
        if (!identifier.empty())
            message.Add("identifier", StringView(identifier));
        if (entry.onBehalf)
            message.Add("onBehalf", entry.onBehalf->OnBehalfStream());
        engine_.PushInput(message.ToMessage());
        entry.dispatched = true;
        return false;
    });
}

// Sorts the selections waiting for the candidate's pool without answering them. An entry lands in
// one list at most: relaxed is tried only after the strict check has failed.
void GraphNode::CollectPending(GraphNode& candidate, std::vector<Pending>& strict, std::vector<Pending>& relaxed)
{
    // Comes before the distant test, so a balancer is connected to distant candidates too.
    if (poolConnections_.HasBalancer(candidate.pool_))
        candidate.ConnectWith(*this);
    if (candidate.IsDistant())
        return;
    poolConnections_.Visit(
        candidate.pool_,
        [&](PoolConnections::PoolData& entry) {
            Pending const pending{entry.time, this, Constraint::UniqueId(entry.criterion)};
            if (Constraint::Check(entry.criterion, candidate, nullptr, false, false))
                strict.push_back(pending);
            else if (Constraint::Check(entry.criterion, candidate, nullptr, false, true))
                relaxed.push_back(pending);
            return false;
        },
        false);
}

// Answers the waiting selections that the candidate satisfies. The result is true when a balancer
// was connected or at least one entry was answered.
bool GraphNode::ConnectWithIfNeeded(GraphNode& candidate, int32_t const* uniqueId, bool countSelect)
{
    bool resolved = false, connected = false;
    if (poolConnections_.HasBalancer(candidate.pool_)) {
        candidate.ConnectWith(*this);
        resolved = connected = true;
    }
    // Without a criterion id, a distant candidate can serve a balancer but no waiting entry.
    if (!uniqueId && candidate.IsDistant())
        return resolved;
    poolConnections_.Visit(
        candidate.pool_,
        [&](PoolConnections::PoolData& entry) {
            // Made anew for each entry, since each has its own infos, and before the checks, which
            // must run while it stands.
            TmpGrantedIfOnBehalf granted(client_, entry.onBehalf.get());
            bool accepted = Constraint::Check(entry.criterion, candidate, uniqueId, false, false) &&
                            IsCompatible(candidate);
            // Availability matters only when one criterion is named and the selection is to be
            // counted.
            if (accepted && uniqueId && countSelect)
                accepted = candidate.IsAvailable();
            if (!accepted)
                return false;
            candidate.TagFor(*this);
            // Several entries may accept the same candidate: each gets its own answer and count,
            // but the two nodes are connected once.
            if (!connected) {
                candidate.ConnectWith(*this);
                connected = true;
            }
            JSON::JOStream answer;
            answer.Add("_", "id!");
            answer.Add("pool", StringView(candidate.pool_));
            candidate.Serialize(answer);
            Constraint::Serialize(entry.criterion, answer);
            Send(answer);
            if (countSelect && !isInternalPool(candidate.pool_))
                candidate.IncrementSelects(GetClientId());
            if (entry.trace)
                entry.trace->SelectResolved(candidate.HypervisorText(), ClientId::GetId(candidate.GetClientId()));
            resolved = true;
            return true;
        },
        uniqueId != nullptr);
    return resolved;
}

int GraphNode::NbPendingConnections(std::map<std::string, int>* perPool) const
{
    return poolConnections_.NbPendingConnections(perPool);
}

std::shared_ptr<SelectTracer> GraphNode::GetSelectTrace(std::string const& pool, Criterion const& criterion) const
{
    return poolConnections_.GetSelectTrace(pool, criterion);
}

} // namespace ZOK
