// The selections one node asked for and still waits for, by pool in the order asked, and
// the pools it asked to be connected to in full (balancers). An entry is recorded
// dispatched and not queued; queuing it makes it wait here (it may then time out, be
// collected for a node that arrives, be counted and be shown) and be dispatched once to
// the other hypervisors.
//
// Thread safety: none; the hypervisor's compute thread alone uses it.
#pragma once

#include "ZOKConnectionInfos.h"
#include "ZOKCriterion.h"

#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace JSON {
class JOStream;
} // namespace JSON

namespace ZOK {

class GraphNode;
class HypervisorSettingsImpl;
class SelectTracer;

// Pools whose name begins with "zok." are the system's own.
bool isInternalPool(std::string const& pool);

// One waiting selection collected for a node that arrived.
struct Pending {
    double time; // seconds: when it was asked
    GraphNode* requester;
    int32_t uniqueId;
};

class PoolConnections {
public:
    struct PoolData {
        Criterion criterion;
        std::unique_ptr<ConnectionInfos> onBehalf; // the requester's identity; none
        std::shared_ptr<SelectTracer> trace;       // none
        double time;                               // seconds: when it was asked
        bool dispatched = true;
        bool queued = false;
    };
    // True: the entry is done with and goes.
    using Visitor = std::function<bool(PoolData& entry)>;

    void NeedANodeId(std::string const& pool, Criterion const& criterion, ConnectionInfos const* onBehalf,
                     std::shared_ptr<SelectTracer> trace, double now);
    // True when an equal entry was not queued yet; every equal entry is queued then.
    bool QueueCriterion(std::string const& pool, Criterion const& criterion);
    // Walks pool's entries in order: the queued ones, or all with all set (then the walk
    // stops at the first entry that goes).
    void Visit(std::string const& pool, Visitor const& visitor, bool all);
    // Every entry, queued or not, in pool then ask order; true: the entry goes.
    using PoolVisitor = std::function<bool(std::string const& pool, PoolData& entry)>;
    void VisitAll(PoolVisitor const& visitor);
    // Removes every entry of pool with an equal criterion; the last one removed, if any.
    std::unique_ptr<PoolData> Remove(std::string const& pool, Criterion const& criterion);
    // Queued selections of pools not beginning with "zok.", each added to its pool in
    // perPool when given.
    int NbPendingConnections(std::map<std::string, int>* perPool) const;
    // Queued selections of "zok." pools.
    int NbInternalPendingConnections() const { return queuedInternal_; }
    // The trace of the first entry of pool with an equal criterion.
    std::shared_ptr<SelectTracer> GetSelectTrace(std::string const& pool, Criterion const& criterion) const;

    // True when the pool was not recorded as a balancer pool yet.
    bool ConnectToAll(std::string const& pool) { return balancerPools_.insert(pool).second; }
    bool HasBalancer(std::string const& pool) const { return balancerPools_.count(pool) != 0; }
    std::set<std::string> const& GetBalancerPools() const { return balancerPools_; }

    // One object per queued entry: "pool", "time", the criterion's fields, "casuser" and
    // "host" of its identity when known; internal pools skipped when asked.
    void Serialize(std::vector<JSON::JOStream>& out, bool skipInternal) const;
    // The record goes: every queued selection ends unresolved, "#aborted" counted.
    void AbortedSelects(HypervisorSettingsImpl& settings);

    bool Empty() const { return pending_.empty(); }

private:
    // A pool's entries in ask order, and where each selection's entries sit: a request
    // finds its own without walking the others.
    struct Entries {
        std::list<PoolData> list;
        std::multimap<int32_t, std::list<PoolData>::iterator> byId;
    };
    std::map<std::string, Entries> pending_; // no pool holds an empty list
    std::set<std::string> balancerPools_;
    // Queued entries of pools not beginning with "zok.": the hypervisor counts them for
    // every request it queues.
    int queued_ = 0;

    // Queued entries of "zok." pools, bounded apart.
    int queuedInternal_ = 0;

    void Dequeued(std::string const& pool, PoolData const& entry)
    {
        if (entry.queued)
            --(isInternalPool(pool) ? queuedInternal_ : queued_);
    }
    // Erases one entry and its index; the next entry of the list.
    std::list<PoolData>::iterator Erase(std::string const& pool, Entries& entries, std::list<PoolData>::iterator entry);
};

} // namespace ZOK
