// The hypervisor's internal node that talks to the elastic-scalability companion
// program: it finds and keeps the companion's connection, forwards the hypervisor's load
// and requests, keeps the companion's scaling requests in a history and its published
// errors in a list, answers the operators' "-start", "-stop" and "-status", and hands the
// companion's "freezeHypervisor" and "publishError" to the hypervisor as its own inputs.
//
// Thread safety: OnText and the companion's status changes run on the internal node's
// compute thread, everything else on the hypervisor's. The selection lock guards the
// pool and the selection's arguments; it is taken before the others and never inside a
// status change. The link lock guards the companion handle, the pause before a selection
// is made again and the history, the error lock the error list, the operation lock the
// last operation, lastRefresh, count and the saved requester channel. Locks taken
// together go error lock, then link lock, then operation lock; nothing is sent under the
// operation lock.
#pragma once

#include "ZOKChannel.h"
#include "ZOKHypervisorErrors.h"
#include "ZOKNode.h"
#include "ZOKNodeId.h"
#include "ZOKNodePool.h"

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

namespace JSON {
class JIStream;
class JOStream;
} // namespace JSON

namespace ZOK {

class Engine;
class NodeImpl;

// The companion's pools begin so: this name followed by a group, or by "_from0".
inline constexpr char kCompanionPool[] = "wyn_elasticscalability";
inline constexpr char kFrom0Suffix[] = "_from0";

enum class ScalabilityOperationAction : uint32_t { kStart = 0, kStop = 1 };

// The last "-start" or "-stop" an operator gave; hypervisors pass the latest along.
struct ScalabilityOperation {
    double time = -1; // -1: none recorded
    ScalabilityOperationAction action = ScalabilityOperationAction::kStart;

    bool IsValid() const { return time != -1; }
    bool IsRunning() const { return !IsValid() || action == ScalabilityOperationAction::kStart; }
    void Set(ScalabilityOperationAction what);
    // Takes other when it is later; whether it did.
    bool Update(ScalabilityOperation const& other);
    void UnSerialize(JSON::JIStream const& json);
    void Serialize(JSON::JOStream& out) const;
    double GetTime() const { return time; }
};

enum class ResultScalability : int { kPending = 0, kSucceeded = 1, kFailed = 2 };

// One scaling request of the companion and its outcome.
struct HistoryScalability {
    double requestTime = 0;
    std::string vmInstanceId;
    double responseTime = 0; // 0 until answered
    std::string message;
    int32_t diff = 0;
    ResultScalability result = ResultScalability::kPending;

    void Update(double time, ResultScalability outcome, std::string text);
    void Serialize(JSON::JOStream& out) const;
};

// Where the hypervisor found the companion's node.
enum class ScalabilityLocation : int { kNowhere = 0, kHere = 1, kElsewhere = 2 };

class ClientToElasticScalabilityNode : public Node {
public:
    static constexpr size_t kMaxHistory = 100;
    static constexpr int kSelectTimeoutSeconds = 60;
    // A selection that ends without a connection is made again after a pause that
    // doubles from the first to the last, back to the first once connected.
    static constexpr double kFirstReselectPauseSeconds = 1;
    static constexpr double kLastReselectPauseSeconds = kSelectTimeoutSeconds;

    // impl is owned, as by every Node; engine is the hypervisor's.
    ClientToElasticScalabilityNode(NodeImpl& impl, Engine& hypervisorEngine);
    // Stops the internal node and waits for its threads.
    ~ClientToElasticScalabilityNode() override;

    using Node::OnText;
    Result OnText(StringView const& text, Channel& channel) override;

    // Selects the companion in "wyn_elasticscalability" + suffix, by that identifier when
    // byIdentifier, else on this hypervisor only; nothing while a selection is pending.
    // A selection that ends without a connection (a link's dispatch may fail it, or its
    // time-out end it) is made again after a pause while the client runs: the hypervisor
    // selects only while the companion's node is unknown, so it would never try again.
    void DoConnect(std::string const& suffix, bool byIdentifier);
    bool IsConnected() const;
    bool IsPending() const;
    bool IsDisconnected() const;
    Result Send(JSON::JOStream const& message);
    void Close();
    // Due when more than period seconds passed since the last refresh, never after a
    // stop; a due refresh restarts the count.
    bool Refresh(double now, double periodSeconds);
    bool IsRunning() const;

    void SetLastOperation(std::string const& action);
    bool UpdateLastOperation(JSON::JIStream const& json);
    void SerializeLastOperation(JSON::JOStream& out) const;

    void AddHistory(HistoryScalability entry);
    void UpdateLastHistory(double time, ResultScalability result, std::string const& message);
    void AddError(std::string const& text);
    // key: the history, newest first; "scalabilityStatus": "stopped" or "running".
    void Serialize(char const* key, JSON::JOStream& out) const;

    // An operator's action; command is empty for a relayed answer.
    void ElasticScalability(std::string const& action, int hypervisorCount, Channel const& requester,
                            ScalabilityLocation location, std::string const& command);
    // The answer to a waiting "-status"; the saved requester is forgotten either way.
    void ElasticScalabilityAnswer(bool responsive, bool connected, bool expBackoff, ScalabilityLocation location);

    // Read by tests.
    size_t HistorySize() const;
    size_t ErrorCount() const;

private:
    int Status() const;
    void OnStatusChange(NodeId const& handle, bool& connected);
    void Select(std::string const& suffix, bool byIdentifier);
    void Reselect();
    void Answer(Channel const& requester, JSON::JOStream const& answer);

    Engine& hypervisorEngine_;
    std::mutex selectMutex_;
    NodePool pool_;           // under selectMutex_
    std::string suffix_;        // of the last selection; under selectMutex_
    bool byIdentifier_ = false; // under selectMutex_

    mutable std::mutex linkMutex_;
    NodeId companion_; // pending, connected or closed (none); under linkMutex_
    std::deque<HistoryScalability> history_; // newest first; under linkMutex_
    double reselectPause_ = kFirstReselectPauseSeconds; // under linkMutex_
    bool reselectDue_ = false;                          // under linkMutex_

    mutable std::mutex errorMutex_;
    HypervisorErrors errors_; // under errorMutex_

    mutable std::mutex operationMutex_;
    ScalabilityOperation lastOperation_; // under operationMutex_
    double lastRefresh_;                 // under operationMutex_
    int count_ = 0;                      // under operationMutex_
    Channel requester_;                  // a waiting "-status"; under operationMutex_
};

} // namespace ZOK
