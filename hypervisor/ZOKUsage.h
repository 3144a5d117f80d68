// How a hypervisor's pools are used: selections, aborted and timed-out selections, the
// usage events nodes declare, and sessions (a requester connected to a node of a pool)
// with their durations, cumulative per pool and for the current period per tenant and
// pool. The hypervisor answers "usage?" with Serialize; reporting the current period
// resets it.
//
// Thread safety: none; the hypervisor's compute thread alone touches it. Counts saturate
// instead of overflowing, whatever increments nodes declare.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace JSON {
class JOStream;
} // namespace JSON

namespace ZOK {

class Usage {
public:
    // Parts of a report, the bits of Serialize's mode.
    static constexpr int kCumulativeUsage = 1;
    static constexpr int kCurrentUsage = 2;
    static constexpr int kCurrentSessions = 4;
    static constexpr int kCurrentStats = 8;

    using Counts = std::map<std::string, int32_t>;

    struct PoolUsage {
        Counts current;            // usage key -> count of the period
        int32_t openSessions = 0;  // opened and not yet reported as closed
        int32_t closedSessions = 0;
        double minDuration = 0;    // seconds, over the sessions closed in the period
        double maxDuration = 0;
        double sumDuration = 0;
        uint32_t closedCount = 0;
    };

    // A pool pattern (shell glob, letters in any case) whose pools are counted.
    void AddPool(std::string const& pattern);
    bool HasUsageFor(std::string const& pool) const;

    // Cumulative count of (pool, key) + increment; the tenant's count of the period too
    // when the increment is 1 or the key is new to the pool. An increment of 0 makes a
    // key known: it is reported at 0.
    // False, and nothing counted, when a new pool, tenant or key would pass its bound.
    bool AddUsage(std::string const& pool, std::string const& tenant, std::string const& key, int32_t increment);
    // What nodes' declarations can make the statistics hold.
    static constexpr size_t kMaxPools = 1024;
    static constexpr size_t kMaxKeysPerPool = 256;
    static constexpr size_t kMaxTenants = 4096;
    void AddSession(std::string const& pool, std::string const& tenant);
    // duration: seconds since the session began.
    void DelSession(std::string const& pool, std::string const& tenant, double duration);

    // The parts the mode selects, in bit order: "cumulativeUsage", "currentUsage" (counts
    // reset, counts already 0 dropped), "currentSessions" (the period's closed sessions
    // leave the open count) and "currentStats" (reset).
    void Serialize(JSON::JOStream& out, int mode);

    std::map<std::string, Counts> const& GetCumulative() const { return cumulative_; }
    std::map<std::string, std::map<std::string, PoolUsage>> const& GetTenants() const { return tenants_; }

private:
    std::map<std::string, Counts> cumulative_;                        // pool pattern -> key -> count
    std::map<std::string, std::map<std::string, PoolUsage>> tenants_; // tenant -> pool -> usage
};

} // namespace ZOK
