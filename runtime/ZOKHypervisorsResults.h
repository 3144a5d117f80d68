// The collectors of a node's questions to its hypervisor ("nbHypervisors",
// "isPoolProvisionable", "isPoolDistant"), each answered by one JSON object. They write
// into a record shared with the asking call: an answer that comes after the caller
// gave up changes only that record, never what the caller holds.
#pragma once

#include "ZOKResults.h"
#include "ZOKSignaler.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

namespace ZOK {

// How long a node waits for its hypervisor's answer.
inline constexpr int kHypervisorQueryTimeoutMs = 10000;

// What the asking call and the collector share.
class HypervisorAnswer : public SignalerData {
public:
    // Set by the collector before it signals.
    std::atomic<bool> answered{false};
    std::mutex mutex;
    std::string url;
};

class HypervisorsResults : public Results {
public:
    HypervisorsResults(NodeImpl& node, std::shared_ptr<HypervisorAnswer> data);
    // Signals the shared record with the value.
    ~HypervisorsResults() override;

    // value := the JSON's "answer" (0 when not JSON).
    Result OnText(StringView const& text, Channel& channel) override;

protected:
    std::shared_ptr<HypervisorAnswer> data_;
    int32_t value_ = 0;
};

class HypervisorsResultsWithURL : public HypervisorsResults {
public:
    using HypervisorsResults::HypervisorsResults;
    ~HypervisorsResultsWithURL() override;

    // Also url := its "url" (empty when absent).
    Result OnText(StringView const& text, Channel& channel) override;

private:
    std::string url_;
};

} // namespace ZOK
