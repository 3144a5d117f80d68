/*
 * Keeps a hypervisor's link to a companion node and answers "-start", "-stop" and "-status" for
 * it. DoConnect stores what to select, Select obtains a handle and OnStatusChange follows it; a
 * selection that closes before it connected is repeated by Reselect after a growing pause. A
 * status request parks its channel in requester_ until the companion's reply reaches OnText, which
 * has ElasticScalabilityAnswer send the result. Where two mutexes are held together, selectMutex_
 * comes before linkMutex_, linkMutex_ before operationMutex_, and errorMutex_ before linkMutex_.
 */
#include "ZOKClientToElasticScalabilityNode.h"

#include "ZOKClock.h"
#include "ZOKCriterion.h"
#include "ZOKEngine.h"
#include "ZOKJIStream.h"
#include "ZOKJOStream.h"
#include "ZOKMessage.h"
#include "ZOKNodeImpl.h"
#include "ZOKNodePoolImpl.h"
#include "ZOKSendOptions.h"

#include <algorithm>
#include <memory>
#include <utility>

namespace ZOK {

// ---- ScalabilityOperation, HistoryScalability

void ScalabilityOperation::Set(ScalabilityOperationAction what)
{
    time = getCurrentTime();
    action = what;
}

// The later operation wins, and an equal time keeps the present one. With 100 stored, a received
// 100 is refused and 101 is taken, so receiving the same operation again changes nothing.
bool ScalabilityOperation::Update(ScalabilityOperation const& other)
{
    if (other.time <= time)
        return false;
    *this = other;
    return true;
}

void ScalabilityOperation::UnSerialize(JSON::JIStream const& json)
{
    time = json.ReadDouble("time");
    // 1 reads as a stop and any other number as a start.
    action = json.ReadUint32("action") == 1 ? ScalabilityOperationAction::kStop : ScalabilityOperationAction::kStart;
}

void ScalabilityOperation::Serialize(JSON::JOStream& out) const
{
    out.Add("time", time);
    out.Add("action", static_cast<int>(action));
}

void HistoryScalability::Update(double time, ResultScalability outcome, std::string text)
{
    responseTime = time;
    result = outcome;
    message = std::move(text);
}

void HistoryScalability::Serialize(JSON::JOStream& out) const
{
    out.Add("requestTime", requestTime);
    out.Add("diff", diff);
    out.Add("vmInstanceId", StringView(vmInstanceId));
    out.Add("responseTime", responseTime);
    // While an entry has neither outcome, "result" is left out; the other fields are written
    // regardless.
    if (result == ResultScalability::kSucceeded)
        out.Add("result", "Succeeded at ");
    else if (result == ResultScalability::kFailed)
        out.Add("result", "Failed at ");
    out.Add("message", StringView(message));
}

// ---- The client

ClientToElasticScalabilityNode::ClientToElasticScalabilityNode(NodeImpl& impl, Engine& hypervisorEngine)
    : Node(impl), hypervisorEngine_(hypervisorEngine), lastRefresh_(getCurrentTime())
{
}

ClientToElasticScalabilityNode::~ClientToElasticScalabilityNode()
{
    // The callbacks handed out by Select and OnStatusChange capture this, so the node is stopped
    // and joined before the members go.
    Stop();
    GetImpl()->Join();
    std::lock_guard lock(linkMutex_);
    companion_ = NodeId();
}

// Stores the arguments for Reselect, which repeats the selection later without a caller to supply
// them. selectMutex_ keeps the stored pair consistent and lets one selection run at a time.
void ClientToElasticScalabilityNode::DoConnect(std::string const& suffix, bool byIdentifier)
{
    std::lock_guard lock(selectMutex_);
    suffix_ = suffix;
    byIdentifier_ = byIdentifier;
    Select(suffix, byIdentifier);
}

void ClientToElasticScalabilityNode::Reselect()
{
    {
        std::lock_guard lock(linkMutex_);
        // Cleared before the new selection: if that one closes at once, OnStatusChange runs on
        // this thread and would otherwise find a retry still due and schedule none.
        reselectDue_ = false;
        // The pause doubles for the retry after this one, up to the limit: a first pause p is
        // followed by 2p, then 4p. A successful connection sets it back to the first value.
        reselectPause_ = std::min(2 * reselectPause_, kLastReselectPauseSeconds);
    }
    // A client stopped during the pause ends the chain of retries here.
    if (!IsRunning())
        return;
    std::lock_guard lock(selectMutex_);
    Select(suffix_, byIdentifier_);
}

void ClientToElasticScalabilityNode::Select(std::string const& suffix, bool byIdentifier)
{
    // The suffix completes the pool name and, when selecting by identifier, also serves as the
    // identifier. A pool that still has a pending selection is left alone, so a repeated call does
    // not start a second one.
    std::string const pool = kCompanionPool + suffix;
    if (failed(GetImpl()->Connect(pool, pool_)) || pool_.get()->HasPending())
        return;
    NodeId handle;
    // The flag is shared with the callback because it must outlive this call. It belongs to one
    // handle, so a new selection starts again as never connected.
    auto connected = std::make_shared<bool>(false); // status changes of one handle come in turn
    handle.OnStatusChange(
        [this, connected](NodeId const& id, StringView const&) { OnStatusChange(id, *connected); });
    Criterion criterion = byIdentifier ? Criterion::Identifier(suffix.c_str()) : Criterion::OnlyMyHypervisor();
    criterion.WithTimeout(kSelectTimeoutSeconds);
    // Not under the link lock: a selection that ends at once reports its status on
    // this thread. Whatever it reported, the handle stands for the companion now.
    if (failed(pool_.Select(handle, criterion)))
        return;
    std::lock_guard lock(linkMutex_);
    companion_ = handle;
}

// Tells a selection that never succeeded from a companion that was connected and left: only the
// first schedules a retry. Status and flag are handled under the link lock, while the delayed
// callback is pushed after its release.
void ClientToElasticScalabilityNode::OnStatusChange(NodeId const& handle, bool& connected)
{
    double pause = 0;
    {
        std::lock_guard lock(linkMutex_);
        int const status = handle.GetStatus();
        if (status == kNodeIdConnected) {
            companion_ = handle;
            connected = true;
            reselectPause_ = kFirstReselectPauseSeconds;
        } else if (status == kNodeIdClosed) {
            // A late close of an earlier handle must not drop the companion that has replaced it.
            if (companion_ == handle)
                companion_ = NodeId();
            // A companion that was connected and went is the hypervisor's to find again:
            // its node left, or the hypervisor or an operator closed it on purpose.
            if (!connected && !reselectDue_) {
                // Marks the retry as scheduled, so that further closes during the pause do not add
                // more of them.
                reselectDue_ = true;
                pause = reselectPause_;
            }
        }
    }
    if (pause > 0)
        GetImpl()->PushDelayedCallback([this] { Reselect(); }, pause);
}

// The answer is a snapshot that may be outdated once the lock is released; code that tests it and
// then sends still has to check the result of Send.
int ClientToElasticScalabilityNode::Status() const
{
    std::lock_guard lock(linkMutex_);
    return companion_.GetStatus();
}

bool ClientToElasticScalabilityNode::IsConnected() const { return Status() == kNodeIdConnected; }
bool ClientToElasticScalabilityNode::IsPending() const { return Status() == kNodeIdPending; }
bool ClientToElasticScalabilityNode::IsDisconnected() const { return Status() == kNodeIdClosed; }

Result ClientToElasticScalabilityNode::Send(JSON::JOStream const& message)
{
    // Held during the send so that OnStatusChange or Select cannot replace the handle meanwhile.
    std::lock_guard lock(linkMutex_);
    return SendText(companion_, Message(message.ToString()), SendOptions());
}

void ClientToElasticScalabilityNode::Close()
{
    // The handle is copied and closed outside the link lock, because closing may report a status
    // and OnStatusChange takes that lock.
    NodeId handle;
    {
        std::lock_guard lock(linkMutex_);
        handle = companion_;
    }
    handle.CloseWithReducedTimeout();
}

// Answers whether a refresh is due and, if so, counts it as done, so the next one is a full period
// away. With a last refresh at 100 and a period of 30, 130 is still too early and 131 is due. A
// stopped client is never due.
bool ClientToElasticScalabilityNode::Refresh(double now, double periodSeconds)
{
    std::lock_guard lock(operationMutex_);
    if (!lastOperation_.IsRunning() || now - lastRefresh_ <= periodSeconds)
        return false;
    lastRefresh_ = now;
    return true;
}

bool ClientToElasticScalabilityNode::IsRunning() const
{
    std::lock_guard lock(operationMutex_);
    return lastOperation_.IsRunning();
}

// The hypervisor records an action before it runs it, so the start of a stopped client
// is seen here: its next refresh is due at once.
void ClientToElasticScalabilityNode::SetLastOperation(std::string const& action)
{
    std::lock_guard lock(operationMutex_);
    bool const wasStopped = !lastOperation_.IsRunning();
    // Actions other than these two, such as "-status", leave the recorded operation as it is.
    if (action == "-start")
        lastOperation_.Set(ScalabilityOperationAction::kStart);
    else if (action == "-stop")
        lastOperation_.Set(ScalabilityOperationAction::kStop);
    if (wasStopped && lastOperation_.IsRunning())
        lastRefresh_ = 0;
}

// Takes over an operation from another declaration if it is newer than the one held, and returns
// whether it was. A message without "elascOp" changes nothing.
bool ClientToElasticScalabilityNode::UpdateLastOperation(JSON::JIStream const& json)
{
    if (!json.Exist("elascOp"))
        return false;
    ScalabilityOperation received;
    received.UnSerialize(json.ReadObject("elascOp"));
    std::lock_guard lock(operationMutex_);
    bool const wasStopped = !lastOperation_.IsRunning();
    bool const taken = lastOperation_.Update(received);
    // As with a local start, a received start of a stopped client makes the next Refresh due at
    // once.
    if (wasStopped && lastOperation_.IsRunning())
        lastRefresh_ = 0;
    return taken;
}

void ClientToElasticScalabilityNode::SerializeLastOperation(JSON::JOStream& out) const
{
    std::lock_guard lock(operationMutex_);
    // Nothing is written without a valid operation, and UpdateLastOperation reads the missing key
    // as no news.
    if (!lastOperation_.IsValid())
        return;
    JSON::JOStream operation;
    lastOperation_.Serialize(operation);
    out.Add("elascOp", operation);
}

void ClientToElasticScalabilityNode::AddHistory(HistoryScalability entry)
{
    std::lock_guard lock(linkMutex_);
    // The newest entry stands in front, where UpdateLastHistory and AddError look for it; beyond
    // kMaxHistory the oldest is dropped from the back.
    history_.push_front(std::move(entry));
    if (history_.size() > kMaxHistory)
        history_.pop_back();
}

void ClientToElasticScalabilityNode::UpdateLastHistory(double time, ResultScalability result,
                                                       std::string const& message)
{
    std::lock_guard lock(linkMutex_);
    if (!history_.empty())
        history_.front().Update(time, result, message);
}

void ClientToElasticScalabilityNode::AddError(std::string const& text)
{
    std::lock_guard errorLock(errorMutex_);
    errors_.Add(text);
    // An error with this text also marks the newest history entry as failed. The link lock is
    // taken inside the error lock, so code holding linkMutex_ must not go on to take errorMutex_.
    if (text.find("Java return code is") != std::string::npos) {
        std::lock_guard linkLock(linkMutex_);
        if (!history_.empty())
            history_.front().Update(getCurrentTime(), ResultScalability::kFailed, text);
    }
}

void ClientToElasticScalabilityNode::Serialize(char const* key, JSON::JOStream& out) const
{
    std::lock_guard linkLock(linkMutex_);
    std::vector<JSON::JOStream> entries;
    for (HistoryScalability const& entry : history_) {
        JSON::JOStream json;
        entry.Serialize(json);
        entries.push_back(std::move(json));
    }
    out.Add(key, entries);
    // Taken while linkMutex_ is held. Taking the two in the opposite order elsewhere could make
    // two threads wait for each other.
    std::lock_guard operationLock(operationMutex_);
    out.Add("scalabilityStatus", lastOperation_.IsRunning() ? "running" : "stopped");
}

size_t ClientToElasticScalabilityNode::HistorySize() const
{
    std::lock_guard lock(linkMutex_);
    return history_.size();
}

size_t ClientToElasticScalabilityNode::ErrorCount() const
{
    std::lock_guard lock(errorMutex_);
    return errors_.Size();
}

void ClientToElasticScalabilityNode::Answer(Channel const& requester, JSON::JOStream const& answer)
{
    // A channel without an implementation means that nobody asked, and the answer is dropped.
    if (requester.GetImpl())
        requester.AnswerText(Message(answer.ToString()));
}

void ClientToElasticScalabilityNode::ElasticScalability(std::string const& action, int hypervisorCount,
                                                        Channel const& requester, ScalabilityLocation location,
                                                        std::string const& command)
{
    bool stopped;
    {
        std::lock_guard lock(operationMutex_);
        count_ = hypervisorCount;
        // Read together with the count under one lock; the status branch below uses this value
        // even if the operation changes meanwhile.
        stopped = !lastOperation_.IsRunning();
        if (action == "-start" && stopped)
            lastRefresh_ = 0;
    }
    JSON::JOStream answer;
    if (action == "-start") {
        answer.Add("status", "running");
        Answer(requester, answer);
    } else if (action == "-stop") {
        // Without a command the link stays open and just the status is answered. A command closes
        // a connected companion, and one that begins with "dispatch_" also gets the fields that
        // mark the reply as a dispatch answer.
        if (!command.empty()) {
            if (IsConnected())
                Close();
            else
                answer.Add("message", "Can't stop. ElasticScalability is not running");
        }
        answer.Add("status", "stopped");
        if (command.rfind("dispatch_", 0) == 0) {
            answer.Add("_", "dispatch_elasticScalability_answer");
            answer.Add("action", StringView(action));
        }
        Answer(requester, answer);
    } else if (action == "-status") {
        if (stopped) {
            answer.Add("status", "stopped");
            answer.Add("count", hypervisorCount);
            Answer(requester, answer);
            return;
        }
        {
            std::lock_guard lock(operationMutex_);
            // Stored before the request is sent, since the reply may arrive on another thread
            // before Send returns.
            requester_ = requester;
        }
        if (!IsConnected()) {
            ElasticScalabilityAnswer(false, false, false, location);
            return;
        }
        JSON::JOStream status;
        status.Add("_", "status?");
        // The companion can leave between the test above and this send. The failure is then
        // reported as connected but not responsive, which gives the "Failed to send message"
        // answer.
        if (failed(Send(status)))
            ElasticScalabilityAnswer(false, true, false, location);
    }
}

void ClientToElasticScalabilityNode::ElasticScalabilityAnswer(bool responsive, bool connected, bool expBackoff,
                                                              ScalabilityLocation location)
{
    Channel requester;
    bool running;
    int count;
    {
        std::lock_guard lock(operationMutex_);
        // Taking the channel out leaves an empty one behind, so a further reply without a new
        // request is sent to nobody.
        requester = std::exchange(requester_, Channel());
        running = lastOperation_.IsRunning();
        count = count_;
    }
    JSON::JOStream answer;
    // This path returns before the collected errors are touched, so they wait for the next answer
    // given while connected.
    if (!connected) {
        answer.Add("status", "error");
        answer.Add("count", count);
        answer.Add("message", location == ScalabilityLocation::kElsewhere
                                  ? "ElasticScalability process is not running here"
                                  : "ElasticScalability process is not connected to its Hypervisor");
        Answer(requester, answer);
        return;
    }
    if (responsive) {
        answer.Add("responsive", true);
        answer.Add("status", running ? "running" : "stopped");
    } else {
        answer.Add("status", "error");
        answer.Add("message", "Failed to send message to ElasticScalability");
    }
    // Held from reading the errors to clearing them, so that one added by AddError in between is
    // not cleared without having been sent.
    std::lock_guard errorLock(errorMutex_);
    char const* type = nullptr;
    if (!errors_.IsEmpty()) {
        uint64_t first = 0;
        errors_.Serialize(answer, first);
        // The whole answer, errors included, is searched as text and the first match decides.
        // "Terminate WynElasticScalability" therefore outranks "Too many failed attempts", and the
        // latter alone also turns on expBackoff.
        std::string const text = answer.ToString();
        if (text.find("Terminate WynElasticScalability") != std::string::npos) {
            type = "PXN function unresponsive";
        } else if (text.find("Too many failed attempts") != std::string::npos) {
            type = "Service controller";
            expBackoff = true;
        } else if (text.find("Java return code is") != std::string::npos) {
            type = "Service controller";
        } else {
            type = "PXN function";
        }
    }
    // Back-off overrides the type found above, and it sets a type even when there are no errors.
    if (expBackoff)
        type = "Service controller";
    if (type)
        answer.Add("type", type);
    if (expBackoff)
        answer.Add("expBackoff", true);
    answer.Add("count", count);
    Answer(requester, answer);
    errors_.Clear();
}

Result ClientToElasticScalabilityNode::OnText(StringView const& text, Channel&)
{
    JSON::JIStream json;
    // Text that is not JSON is ignored, as are commands not listed below; either way the result is
    // S_OK.
    if (!json.Parse(text))
        return S_OK;
    StringView const command = json.ReadStringView("_");
    if (command == StringView("elasticScalabilityAnswer")) {
        ElasticScalabilityAnswer(json.ReadBoolean("responsive"), true, json.ReadBoolean("expBackoff"),
                                 ScalabilityLocation::kHere);
    } else if (command == StringView("requestScalability")) {
        HistoryScalability entry;
        entry.requestTime = json.ReadDouble("requestTime");
        entry.diff = json.ReadInt32("diff");
        entry.vmInstanceId = json.ReadStringView("vmInstanceId").ToString();
        AddHistory(std::move(entry));
    } else if (command == StringView("infoScalability")) {
        // Completes the newest entry, the one the last "requestScalability" put in front, and
        // gives it an empty message.
        UpdateLastHistory(json.ReadDouble("responseTime"), ResultScalability::kSucceeded, std::string());
    } else if (command == StringView("freezeHypervisor")) {
        // Passed on to the hypervisor unchanged, unlike "publishError", which is rebuilt from
        // selected fields.
        hypervisorEngine_.PushInput(Message(text));
    } else if (command == StringView("publishError")) {
        // It enters the hypervisor as its own input: what it quotes of the program is
        // bounded and masked here.
        JSON::JOStream post;
        post.Add("_", "publishError");
        post.Add("message", StringView(quoteReceived(json.ReadStringView("message"))));
        post.Add("fromWynElasticScalability", json.ReadBoolean("fromWynElasticScalability"));
        hypervisorEngine_.PushInput(Message(post.ToString()));
    }
    return S_OK;
}

} // namespace ZOK
