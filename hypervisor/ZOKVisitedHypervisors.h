// The loop guard of a request that hypervisors forward to each other: how often each
// hypervisor has seen it, or that it is excluded. Travels with the request as
// "visited": [{"hostname", "port", "uuid", "count"}, ...], in identifier order (port,
// then host name; the uuid plays no part).
#pragma once

#include "ZOKHypervisorIdentifier.h"

#include <cstdint>
#include <map>

namespace JSON {
class JIStream;
class JOStream;
} // namespace JSON

namespace ZOK {

class VisitedHypervisors {
public:
    // The count of an excluded hypervisor.
    static constexpr uint32_t kExcluded = 0xFFFFFFFFu;
    // Visits after which a hypervisor is not visited again.
    static constexpr uint32_t kMaxVisitedCount = 2;

    VisitedHypervisors() = default;
    // Reads "visited"; a missing count reads 0, and of one hypervisor listed twice the
    // last count wins.
    explicit VisitedHypervisors(JSON::JIStream const& json);

    // Not for an excluded hypervisor; an increment never reaches kExcluded.
    void IncrementCount(HypervisorIdentifier const& hypervisor);
    // Not for an excluded hypervisor, never below 0; an unlisted one is listed with 0.
    void DecrementCount(HypervisorIdentifier const& hypervisor);
    bool IsExcluded(HypervisorIdentifier const& hypervisor) const;
    // true excludes (listing it when needed); false brings an excluded one back to 0 and
    // leaves any other as it is.
    void SetExclude(HypervisorIdentifier const& hypervisor, bool exclude);
    // Listed, not excluded, and visited kMaxVisitedCount times or more.
    bool HasReachedMaxVisitedCount(HypervisorIdentifier const& hypervisor) const;

    void Serialize(JSON::JOStream& out) const;

    std::map<HypervisorIdentifier, uint32_t> const& GetVisitCounts() const { return visitCounts_; }

private:
    std::map<HypervisorIdentifier, uint32_t> visitCounts_;
};

} // namespace ZOK
