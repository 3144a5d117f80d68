/*
 * Keeps one node's outstanding selections, pool by pool, from the moment they are asked until they
 * are answered, dropped or aborted. Each entry sits in a list that holds the ask order and in an
 * index by the criterion's unique id, and the two must change together. An entry starts unqueued
 * through NeedANodeId; QueueCriterion then makes it count as waiting, which is what the counting,
 * serializing and aborting code looks at. Removal goes through Dequeued, so the two running
 * counters always match the queued flags.
 */
#include "ZOKPoolConnections.h"

#include "ZOKJOStream.h"
#include "ZOKHypervisorSettingsImpl.h"
#include "ZOKSelectTracer.h"

#include <iterator>

namespace ZOK {

// A name shorter than four characters simply compares unequal: "zok" gives false,
// "zok.local.monitor" gives true.
bool isInternalPool(std::string const& pool) { return pool.compare(0, 4, "zok.") == 0; }

namespace {

std::string tenantOf(ConnectionInfos const* infos) { return infos ? infos->TenantId() : std::string(); }

} // namespace

void PoolConnections::NeedANodeId(std::string const& pool, Criterion const& criterion,
                                  ConnectionInfos const* onBehalf, std::shared_ptr<SelectTracer> trace, double now)
{
    Entries& entries = pending_[pool];
    // The identity is copied, so the entry does not depend on the caller's object. The entry is
    // not queued yet, hence no counter moves.
    entries.list.push_back(PoolData{criterion, onBehalf ? std::make_unique<ConnectionInfos>(*onBehalf) : nullptr,
                                    std::move(trace), now});
    // Storing list iterators works because a std::list keeps them valid while other entries come
    // and go. Equal criteria each get their own index element.
    entries.byId.emplace(Constraint::UniqueId(criterion), std::prev(entries.list.end()));
}

std::list<PoolConnections::PoolData>::iterator PoolConnections::Erase(std::string const& pool, Entries& entries,
                                                                     std::list<PoolData>::iterator entry)
{
    // The id is computed again from the entry, so a visitor must leave the criterion unchanged;
    // otherwise the index element would not be found and would outlive its entry.
    auto [first, last] = entries.byId.equal_range(Constraint::UniqueId(entry->criterion));
    for (auto at = first; at != last; ++at)
        if (at->second == entry) {
            entries.byId.erase(at);
            break;
        }
    // Reads the queued flag, so it has to run before the entry is destroyed.
    Dequeued(pool, *entry);
    return entries.list.erase(entry);
}

bool PoolConnections::QueueCriterion(std::string const& pool, Criterion const& criterion)
{
    auto it = pending_.find(pool);
    if (it == pending_.end())
        return false;
    bool newlyQueued = false;
    auto [first, last] = it->second.byId.equal_range(Constraint::UniqueId(criterion));
    for (auto at = first; at != last; ++at) {
        PoolData& entry = *at->second;
        newlyQueued = newlyQueued || !entry.queued;
        // Counts only the change from unqueued to queued. With two equal entries, one already
        // queued, the counter rises by one and the result is true; a repeated call adds nothing
        // and returns false.
        if (!entry.queued)
            ++(isInternalPool(pool) ? queuedInternal_ : queued_);
        entry.queued = true;
        entry.dispatched = false;
    }
    return newlyQueued;
}

void PoolConnections::Visit(std::string const& pool, Visitor const& visitor, bool all)
{
    // This iterator is held across the visitor calls, so a visitor must not remove entries of this
    // pool itself; it returns true instead.
    auto it = pending_.find(pool);
    if (it == pending_.end())
        return;
    std::list<PoolData>& entries = it->second.list;
    for (auto entry = entries.begin(); entry != entries.end();) {
        if (!all && !entry->queued) {
            ++entry;
            continue;
        }
        if (!visitor(*entry)) {
            ++entry;
            continue;
        }
        entry = Erase(pool, it->second, entry);
        if (all)
            break;
    }
    // Empty() tests only the map, so a pool left without entries has to go.
    if (entries.empty())
        pending_.erase(it);
}

void PoolConnections::VisitAll(PoolVisitor const& visitor)
{
    for (auto it = pending_.begin(); it != pending_.end();) {
        std::list<PoolData>& entries = it->second.list;
        for (auto entry = entries.begin(); entry != entries.end();) {
            if (!visitor(it->first, *entry)) {
                ++entry;
                continue;
            }
            entry = Erase(it->first, it->second, entry);
        }
        // The pool is dropped only after its walk, because the visitor receives the map's own key
        // by reference.
        it = entries.empty() ? pending_.erase(it) : std::next(it);
    }
}

std::unique_ptr<PoolConnections::PoolData> PoolConnections::Remove(std::string const& pool,
                                                                  Criterion const& criterion)
{
    std::unique_ptr<PoolData> last;
    auto it = pending_.find(pool);
    if (it == pending_.end())
        return last;
    Entries& entries = it->second;
    // Equal keys keep their insertion order: the last one erased is the last one asked.
    auto [at, end] = entries.byId.equal_range(Constraint::UniqueId(criterion));
    while (at != end) {
        auto const entry = at->second;
        // The counter is adjusted before the move and the erasures. The returned entry keeps its
        // queued flag although it is no longer counted.
        Dequeued(pool, *entry);
        last = std::make_unique<PoolData>(std::move(*entry));
        entries.list.erase(entry);
        at = entries.byId.erase(at);
    }
    if (entries.list.empty())
        pending_.erase(it);
    return last;
}

int PoolConnections::NbPendingConnections(std::map<std::string, int>* perPool) const
{
    // Without a breakdown the running counter answers at once, with no walk over the entries.
    if (!perPool)
        return queued_;
    int count = 0;
    for (auto const& [pool, entries] : pending_) {
        if (isInternalPool(pool))
            continue;
        for (PoolData const& entry : entries.list) {
            if (!entry.queued)
                continue;
            ++count;
            // Adds to what the map already holds, so one map can gather the totals of several
            // calls.
            if (perPool)
                ++(*perPool)[pool];
        }
    }
    return count;
}

std::shared_ptr<SelectTracer> PoolConnections::GetSelectTrace(std::string const& pool,
                                                              Criterion const& criterion) const
{
    auto it = pending_.find(pool);
    if (it == pending_.end())
        return nullptr;
    auto const found = it->second.byId.find(Constraint::UniqueId(criterion));
    return found == it->second.byId.end() ? nullptr : found->second->trace;
}

void PoolConnections::Serialize(std::vector<JSON::JOStream>& out, bool skipInternal) const
{
    for (auto const& [pool, entries] : pending_) {
        if (skipInternal && isInternalPool(pool))
            continue;
        for (PoolData const& entry : entries.list) {
            if (!entry.queued)
                continue;
            // The reference holds only until the next emplace_back, so each object is completed
            // before another is appended.
            JSON::JOStream& item = out.emplace_back();
            item.Add("pool", StringView(pool));
            item.Add("time", entry.time);
            Constraint::Serialize(entry.criterion, item);
            if (entry.onBehalf) {
                if (!entry.onBehalf->CASUser().empty())
                    item.Add("casuser", StringView(entry.onBehalf->CASUser()));
                if (!entry.onBehalf->Host().empty())
                    item.Add("host", StringView(entry.onBehalf->Host()));
            }
        }
    }
}

// Entries and counters stay as they are, so calling this twice would report and count the same
// selections twice.
void PoolConnections::AbortedSelects(HypervisorSettingsImpl& settings)
{
    for (auto const& [pool, entries] : pending_) {
        for (PoolData const& entry : entries.list) {
            if (!entry.queued)
                continue;
            if (entry.trace)
                entry.trace->SelectUnresolved("aborted");
            if (settings.HasUsageFor(pool))
                settings.AddUsage(pool, tenantOf(entry.onBehalf.get()), "#aborted", 1);
        }
    }
}

} // namespace ZOK
