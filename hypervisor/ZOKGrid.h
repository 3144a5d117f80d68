// The grid a hypervisor should stay linked with: every hypervisor it has known, which of
// them announced their stop, and per hypervisor how often a repair of its link failed, so
// that repairs back off exponentially and hopeless links are dropped. The hypervisors'
// view owns one; "infos" messages carry it ("knownLinks", "stoppedLinks").
//
// The clock is passed in: every operation that reads the time takes it as an argument.
// Thread safety: every operation takes the grid's mutex; the view takes its own first.
#pragma once

#include "ZOKHypervisorIdentifier.h"

#include <cstdint>
#include <mutex>
#include <map>
#include <string>
#include <vector>

namespace JSON {
class JIStream;
class JOStream;
} // namespace JSON

namespace ZOK {

struct GridElement {
    HypervisorIdentifier identifier;
    double stoppedTime = 0; // when its stop was reported; 0 when not stopped
    double lastRepair = 0;  // when a repair of its link last started; 0 never
    int32_t repairCount = 0; // failed attempts since the last success
    bool stopped = false;    // it announced its stop: never repaired

    GridElement() = default;
    explicit GridElement(HypervisorIdentifier const& id) : identifier(id) {}
    GridElement(HypervisorIdentifier const& id, double stopTime, bool isStopped, double repairTime, int count)
        : identifier(id), stoppedTime(stopTime), lastRepair(repairTime), repairCount(count), stopped(isStopped)
    {
    }
    // The identifier's keys, "stoppedTime" and "stopped"; repairs start afresh.
    explicit GridElement(JSON::JIStream const& json);
    void Serialize(JSON::JOStream& out) const;

};

class Grid {
public:
    // The outcome of a link attempt: kSucceeded, or a failure (a repair run reports 2).
    enum Status { kSucceeded = 1, kFailed = 2 };
    // At most this many hypervisors are kept, whatever the peers announce.
    static constexpr size_t kMaxElements = 1024;
    // A stopped element is forgotten this long after its stop.
    static constexpr double kStoppedKeptSeconds = 60;

    // A host the repair run may name as one word: an IP address or a plain host name
    // (letters, digits, ".", "-", "_", and ":" inside IPv6 addresses), never starting
    // with "-".
    static bool IsValidHost(std::string const& host);
    // One loop tick of a hypervisor that knows hypervisorCount hypervisors (itself
    // included): whether the repair check runs now, every (count / 10 + 2)-th tick. The
    // tick count starts again at 0 when it does.
    static bool CountRepairTick(int& repairTick, int hypervisorCount);

    void Clear();
    // Inserts unless present. False when refused: an invalid host or port, or the grid
    // is full.
    bool Add(HypervisorIdentifier const& identifier);
    // Add for each identifier object; the number refused.
    size_t Add(std::vector<JSON::JIStream> const& identifiers);
    // Inserts each element read; replaces a present element that is not stopped. The
    // number refused.
    size_t AddStopped(std::vector<JSON::JIStream> const& elements);
    void SetStatus(HypervisorIdentifier const& identifier, int status);
    // Nothing for a hypervisor without element.
    void SetStopped(HypervisorIdentifier const& identifier, double now);
    bool IsStopped(HypervisorIdentifier const& identifier) const;
    bool Find(HypervisorIdentifier const& identifier) const;
    // Every element not stopped whose back-off ran out: now > 2^repairCount x expBackoff
    // + lastRepair. Each found is stamped with now.
    std::vector<HypervisorIdentifier> GetLinksToRepair(double now);
    // Forgets the elements stopped more than 60 s ago and those that failed more than
    // the maximum repair count.
    void ClearLinks(double now);
    void SerializeStopped(std::vector<JSON::JOStream>& out) const;
    void SetExpBackoff(double seconds);
    void SetMaxRepairCount(int count);
    double GetExpBackoff() const;
    int GetMaxRepairCount() const;
    size_t Size() const;
    // A copy of the element of that identifier; a default element when none.
    GridElement Get(HypervisorIdentifier const& identifier) const;

private:
    bool CanInsert(HypervisorIdentifier const& identifier) const;

    mutable std::mutex mutex_;
    // In identifier order: port, then host name; the uuid plays no part.
    std::map<HypervisorIdentifier, GridElement> elements_;
    double expBackoff_ = 1.0;
    int32_t maxRepairCount_ = 16;
};

} // namespace ZOK
