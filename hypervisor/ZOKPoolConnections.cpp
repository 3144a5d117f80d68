#include "ZOKPoolConnections.h"

#include "ZOKJOStream.h"
#include "ZOKHypervisorSettingsImpl.h"
#include "ZOKSelectTracer.h"

namespace ZOK {

bool isInternalPool(std::string const& pool) { return pool.compare(0, 4, "zok.") == 0; }

namespace {

std::string tenantOf(ConnectionInfos const* infos) { return infos ? infos->TenantId() : std::string(); }

} // namespace

void PoolConnections::NeedANodeId(std::string const& pool, Criterion const& criterion,
                                  ConnectionInfos const* onBehalf, std::shared_ptr<SelectTracer> trace, double now)
{
    pending_[pool].push_back(PoolData{criterion, onBehalf ? std::make_unique<ConnectionInfos>(*onBehalf) : nullptr,
                                      std::move(trace), now});
}

bool PoolConnections::QueueCriterion(std::string const& pool, Criterion const& criterion)
{
    auto it = pending_.find(pool);
    if (it == pending_.end())
        return false;
    bool newlyQueued = false;
    for (PoolData& entry : it->second) {
        if (!Constraint::IsEqual(entry.criterion, criterion))
            continue;
        newlyQueued = newlyQueued || !entry.queued;
        if (!entry.queued && !isInternalPool(pool))
            ++queued_;
        entry.queued = true;
        entry.dispatched = false;
    }
    return newlyQueued;
}

void PoolConnections::Visit(std::string const& pool, Visitor const& visitor, bool all)
{
    auto it = pending_.find(pool);
    if (it == pending_.end())
        return;
    std::list<PoolData>& entries = it->second;
    for (auto entry = entries.begin(); entry != entries.end();) {
        if (!all && !entry->queued) {
            ++entry;
            continue;
        }
        if (!visitor(*entry)) {
            ++entry;
            continue;
        }
        Dequeued(pool, *entry);
        entry = entries.erase(entry);
        if (all)
            break;
    }
    if (entries.empty())
        pending_.erase(it);
}

void PoolConnections::VisitAll(PoolVisitor const& visitor)
{
    for (auto it = pending_.begin(); it != pending_.end();) {
        std::list<PoolData>& entries = it->second;
        for (auto entry = entries.begin(); entry != entries.end();) {
            if (!visitor(it->first, *entry)) {
                ++entry;
                continue;
            }
            Dequeued(it->first, *entry);
            entry = entries.erase(entry);
        }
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
    std::list<PoolData>& entries = it->second;
    for (auto entry = entries.begin(); entry != entries.end();) {
        if (!Constraint::IsEqual(entry->criterion, criterion)) {
            ++entry;
            continue;
        }
        Dequeued(pool, *entry);
        last = std::make_unique<PoolData>(std::move(*entry));
        entry = entries.erase(entry);
    }
    if (entries.empty())
        pending_.erase(it);
    return last;
}

int PoolConnections::NbPendingConnections(std::map<std::string, int>* perPool) const
{
    if (!perPool)
        return queued_;
    int count = 0;
    for (auto const& [pool, entries] : pending_) {
        if (isInternalPool(pool))
            continue;
        for (PoolData const& entry : entries) {
            if (!entry.queued)
                continue;
            ++count;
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
    if (it != pending_.end())
        for (PoolData const& entry : it->second)
            if (Constraint::IsEqual(entry.criterion, criterion))
                return entry.trace;
    return nullptr;
}

void PoolConnections::Serialize(std::vector<JSON::JOStream>& out, bool skipInternal) const
{
    for (auto const& [pool, entries] : pending_) {
        if (skipInternal && isInternalPool(pool))
            continue;
        for (PoolData const& entry : entries) {
            if (!entry.queued)
                continue;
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

void PoolConnections::AbortedSelects(HypervisorSettingsImpl& settings)
{
    for (auto const& [pool, entries] : pending_) {
        for (PoolData const& entry : entries) {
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
