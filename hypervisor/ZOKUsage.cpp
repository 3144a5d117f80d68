/*
 * Counts pool usage in two sets of maps: cumulative counts per pool, which a report leaves alone,
 * and per-tenant figures for the current period, which a report resets. AddUsage feeds both,
 * AddSession and DelSession feed the per-tenant side. Serialize writes the parts its mode asks for
 * and resets what it has just written, so reading a part of the current period changes the state.
 */
#include "ZOKUsage.h"

#include "ZOKEnvironment.h"
#include "ZOKJOStream.h"
#include "ZOKMessage.h"

#include <cmath>
#include <limits>

namespace ZOK {

namespace {

// The keys every pool's report shows, at 0 until counted.
constexpr char const* kReportedKeys[] = {"selects", "#aborted", "#timeout"};

void addSaturated(int32_t& count, int32_t increment)
{
    // The sum is taken in 64 bits, where two 32-bit values cannot overflow: 2147483647 + 1 gives
    // 2147483648, which is then held at 2147483647.
    int64_t const sum = static_cast<int64_t>(count) + increment;
    if (sum > std::numeric_limits<int32_t>::max())
        count = std::numeric_limits<int32_t>::max();
    else if (sum < std::numeric_limits<int32_t>::min())
        count = std::numeric_limits<int32_t>::min();
    else
        count = static_cast<int32_t>(sum);
}

JSON::JOStream countsObject(Usage::Counts const& counts)
{
    JSON::JOStream out;
    // The zeros have to go in before the counts: a counted key is added a second time below, and
    // its real value must come last.
    for (char const* key : kReportedKeys)
        out.Add(key, 0);
    for (auto const& [key, count] : counts)
        out.Add(toString(key), count);
    return out;
}

unsigned int rounded(double seconds)
{
    // Written as a negated comparison so that a NaN gives 0 as well as zero and negative
    // durations.
    if (!(seconds > 0))
        return 0;
    // Converting a double beyond the range of unsigned int is undefined, so large values stop at
    // the maximum before the cast.
    if (seconds >= static_cast<double>(std::numeric_limits<unsigned int>::max()))
        return std::numeric_limits<unsigned int>::max();
    // Halves round away from zero: 2.5 seconds gives 3, 0.4 gives 0.
    return static_cast<unsigned int>(std::lround(seconds));
}

// Per tenant, per pool, what value writes of each pool usage.
template <class Value>
JSON::JOStream perTenant(std::map<std::string, std::map<std::string, Usage::PoolUsage>>& tenants, Value value)
{
    // The maps come in as non-const because the callbacks reset each usage right after writing it.
    JSON::JOStream out;
    for (auto& [tenant, pools] : tenants) {
        JSON::JOStream byPool;
        for (auto& [pool, usage] : pools)
            value(byPool, toString(pool), usage);
        out.Add(toString(tenant), byPool);
    }
    return out;
}

} // namespace

void Usage::AddPool(std::string const& pattern)
{
    cumulative_.try_emplace(pattern);
}

bool Usage::HasUsageFor(std::string const& pool) const
{
    // The stored keys are tried as patterns here, whereas AddUsage looks its pool up by exact
    // text.
    for (auto const& [pattern, counts] : cumulative_)
        if (match(pattern.c_str(), pool.c_str()))
            return true;
    return false;
}

bool Usage::AddUsage(std::string const& pool, std::string const& tenant, std::string const& key, int32_t increment)
{
    // The bounds are checked before anything is inserted, so a refused call leaves both maps as
    // they were. A pool, tenant or key that is already present still counts when its map is full.
    auto poolEntry = cumulative_.find(pool);
    if (poolEntry == cumulative_.end() && cumulative_.size() >= kMaxPools)
        return false;
    auto tenantEntry = tenants_.find(tenant);
    if (tenantEntry == tenants_.end() && tenants_.size() >= kMaxTenants)
        return false;
    if (tenantEntry != tenants_.end() && !tenantEntry->second.count(pool) && tenantEntry->second.size() >= kMaxPools)
        return false;
    Counts& cumulative = poolEntry != cumulative_.end() ? poolEntry->second : cumulative_[pool];
    auto const known = cumulative.find(key);
    if (known == cumulative.end() && cumulative.size() >= kMaxKeysPerPool)
        return false;
    // A first call with 5 sets both counts to 5. A second call with 5 raises the cumulative count
    // to 10 and leaves the period at 5; a call with 1 then gives 11 and 6.
    if (increment == 1 || known == cumulative.end())
        addSaturated(tenants_[tenant][pool].current[key], increment);
    addSaturated(known == cumulative.end() ? cumulative[key] : known->second, increment);
    return true;
}

void Usage::AddSession(std::string const& pool, std::string const& tenant)
{
    addSaturated(tenants_[tenant][pool].openSessions, 1);
}

void Usage::DelSession(std::string const& pool, std::string const& tenant, double duration)
{
    // openSessions is not lowered here; Serialize subtracts closedSessions once it has reported.
    // closedCount is kept apart from closedSessions because the two are reset by different parts
    // of a report.
    PoolUsage& usage = tenants_[tenant][pool];
    addSaturated(usage.closedSessions, 1);
    // The first closed session of a period sets both limits. Without the closedCount test the
    // minimum would stay at its reset value of 0.
    if (usage.closedCount == 0 || duration < usage.minDuration)
        usage.minDuration = duration;
    if (usage.closedCount == 0 || duration > usage.maxDuration)
        usage.maxDuration = duration;
    usage.sumDuration += duration;
    if (usage.closedCount < std::numeric_limits<uint32_t>::max())
        ++usage.closedCount;
}

void Usage::Serialize(JSON::JOStream& out, int mode)
{
    if (mode & kCumulativeUsage) {
        JSON::JOStream pools;
        for (auto const& [pattern, counts] : cumulative_)
            pools.Add(toString(pattern), countsObject(counts));
        JSON::JOStream all;
        all.Add("", pools);
        out.Add("cumulativeUsage", all);
    }
    if (mode & kCurrentUsage) {
        out.Add("currentUsage", perTenant(tenants_, [](JSON::JOStream& byPool, VEXUnicodeString const& pool,
                                                       PoolUsage& usage) {
                    byPool.Add(pool, countsObject(usage.current));
                    // A count of 4 is reported as 4, then as 0 in the next report, and is then
                    // erased. The loop steps by itself because erase already returns the following
                    // entry.
                    for (auto it = usage.current.begin(); it != usage.current.end();) {
                        if (it->second == 0) {
                            it = usage.current.erase(it);
                        } else {
                            it->second = 0;
                            ++it;
                        }
                    }
                }));
    }
    if (mode & kCurrentSessions) {
        out.Add("currentSessions", perTenant(tenants_, [](JSON::JOStream& byPool, VEXUnicodeString const& pool,
                                                          PoolUsage& usage) {
                    byPool.Add(pool, usage.openSessions);
                    // The report above still includes the sessions closed in the period: with 3
                    // opened and 2 closed it shows 3, and 1 is carried over. closedSessions starts
                    // at 0 and grows, so negating it cannot overflow.
                    addSaturated(usage.openSessions, -usage.closedSessions);
                    usage.closedSessions = 0;
                }));
    }
    if (mode & kCurrentStats) {
        out.Add("currentStats", perTenant(tenants_, [](JSON::JOStream& byPool, VEXUnicodeString const& pool,
                                                       PoolUsage& usage) {
                    JSON::JOStream stats;
                    stats.Add("min", rounded(usage.minDuration));
                    stats.Add("max", rounded(usage.maxDuration));
                    // The average is taken from the unrounded sum, and a period without closed
                    // sessions gives 0 instead of a division by zero.
                    stats.Add("avg", rounded(usage.closedCount ? usage.sumDuration / usage.closedCount : 0));
                    stats.Add("sum", rounded(usage.sumDuration));
                    byPool.Add(pool, stats);
                    usage.minDuration = usage.maxDuration = usage.sumDuration = 0;
                    usage.closedCount = 0;
                }));
    }
}

} // namespace ZOK
