/*
 * Gathers what linked hypervisors answer to one request and turns it, once, into an outcome: an
 * input pushed back to the engine or an answer on the requester's channel. A collector registers
 * with the shared deadlines when it is built, and OnText hands it texts until Complete runs,
 * called by Join, an expired deadline, the creator or the destructor of MonitorResults. Complete
 * latches, unregisters, then calls the subclass's OnComplete. The collectors that push to the
 * engine do nothing there once it is stopped.
 */
#include "ZOKGridAnswers.h"

#include "ZOKChannel.h"
#include "ZOKChannelImpl.h"
#include "ZOKEngine.h"
#include "ZOKJIStream.h"
#include "ZOKMessage.h"
#include "ZOKStringView.h"
#include "ZOKVisitedHypervisors.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <string>
#include <utility>

namespace ZOK {

uint64_t GridAnswersDeadlines::Add(GridAnswers* answers)
{
    // Numbers start at 1 and are not reused, so a deadline that comes late finds nothing instead
    // of a newer collector.
    waiting_.emplace(++last_, answers);
    return last_;
}

void GridAnswersDeadlines::Remove(uint64_t number) { waiting_.erase(number); }

void GridAnswersDeadlines::Expire(uint64_t number)
{
    auto it = waiting_.find(number);
    if (it == waiting_.end())
        return;
    GridAnswers* answers = it->second;
    // The pointer is copied out first, because the erase invalidates the iterator. Complete then
    // calls Remove for the same number, which finds nothing.
    waiting_.erase(it);
    answers->Complete();
}

GridAnswers::GridAnswers(Engine& engine, std::shared_ptr<GridAnswersDeadlines> deadlines)
    : Results(engine), engine_(engine), deadlines_(std::move(deadlines)), number_(deadlines_->Add(this))
{
}

// Needed for a collector deleted before it completed: its entry would leave Expire with a dangling
// pointer.
GridAnswers::~GridAnswers() { deadlines_->Remove(number_); }

Result GridAnswers::OnText(StringView const& text, Channel& channel)
{
    if (!completed_)
        OnAnswer(text, channel);
    return S_OK;
}

Result GridAnswers::Join()
{
    Complete();
    return S_OK;
}

void GridAnswers::Complete()
{
    if (completed_)
        return;
    // Set before OnComplete, so that a call coming back in while OnComplete runs returns at once.
    completed_ = true;
    deadlines_->Remove(number_);
    OnComplete();
}

MonitorResults::MonitorResults(Engine& engine, std::shared_ptr<GridAnswersDeadlines> deadlines, Channel channel,
                               Message status)
    : GridAnswers(engine, std::move(deadlines)), channel_(std::move(channel)), status_(std::move(status))
{
}

// A collector that nothing was sent through is never joined: it completes as it goes.
MonitorResults::~MonitorResults() { Complete(); }

void MonitorResults::OnAnswer(StringView const& text, Channel&) { channel_.AnswerText(Message(text.ToString())); }

// Also reached from this class's own destructor, where the virtual call still resolves here; from
// the base destructor it would be a pure virtual call.
void MonitorResults::OnComplete()
{
    channel_.AnswerText(status_);
    channel_ = Channel();
}

GetKeyResults::GetKeyResults(Engine& engine, std::shared_ptr<GridAnswersDeadlines> deadlines, Channel channel)
    : GridAnswers(engine, std::move(deadlines)), channel_(std::move(channel))
{
}

Result GetKeyResults::OnBinary(Binary const& payload, Channel&)
{
    // Binary answers do not pass through OnText and its completed_ test. The channel is tested
    // instead, since OnComplete replaces it with a default one.
    if (toAnswer_ && channel_.GetImpl()) {
        toAnswer_ = false;
        channel_.AnswerBinary(payload);
    }
    return S_OK;
}

DispatchResults::DispatchResults(Engine& engine, std::shared_ptr<GridAnswersDeadlines> deadlines,
                                 JSON::JOStream request, HypervisorIdentifier self, HypervisorIdentifier target)
    : GridAnswers(engine, std::move(deadlines)), request_(std::move(request)), self_(std::move(self)),
      target_(std::move(target))
{
}

JSON::JOStream DispatchResults::Retry(JSON::JIStream const& request, HypervisorIdentifier const& self,
                                      HypervisorIdentifier const& target, bool silent)
{
    VisitedHypervisors visited(request);
    // Only silence changes the visited list. After "dispatchUnknown" the target did answer, so the
    // visit stays counted and the target is not excluded.
    if (silent) {
        visited.DecrementCount(self);
        visited.SetExclude(target, true);
    }
    JSON::JOStream again(request);
    again.Add("_", "dispatch");
    visited.Serialize(again);
    JSON::JOStream retry;
    retry.Add("_", "retryDispatch");
    retry.Add("request", again);
    return retry;
}

void DispatchResults::OnAnswer(StringView const& text, Channel&)
{
    if (text == StringView("dispatchSuccess"))
        state_ = kSuccess;
    else if (text == StringView("dispatchUnknown"))
        state_ = kUnknown;
}

void DispatchResults::OnComplete()
{
    if (state_ == kSuccess || engine_.IsStopped())
        return;
    engine_.PushInput(Retry(JSON::JIStream(request_), self_, target_, state_ == kNoAnswer).ToMessage());
}

void StopResults::OnAnswer(StringView const& text, Channel&)
{
    // Each answer overwrites the one before. The size is tested first so that no byte is read past
    // the view.
    ok_ = text.Size() >= 2 && text.Data()[0] == 'O' && text.Data()[1] == 'K';
}

void StopResults::OnComplete()
{
    if (engine_.IsStopped())
        return;
    JSON::JOStream answer;
    answer.Add("_", "stopAnswer");
    answer.Add("okToStop", ok_);
    engine_.PushInput(answer.ToMessage());
}

UnserializeResults::UnserializeResults(Engine& engine, std::shared_ptr<GridAnswersDeadlines> deadlines,
                                       unsigned long long requester, JSON::JOStream request)
    : GridAnswers(engine, std::move(deadlines)), requester_(requester), request_(std::move(request))
{
}

void UnserializeResults::OnAnswer(StringView const& text, Channel&)
{
    JSON::JIStream answer;
    // An answer that does not parse or lacks a key leaves answered_ false, so a later complete one
    // can still be taken.
    if (answered_ || !answer.Parse(text) || !answer.Exist("ip") || !answer.Exist("port"))
        return;
    answered_ = true;
    address_.Add("ip", answer.ReadStringView("ip"));
    address_.Add("port", answer.ReadUnsigned("port"));
}

void UnserializeResults::OnComplete()
{
    if (engine_.IsStopped())
        return;
    JSON::JOStream resolved(address_);
    resolved.Add("_", "resolvedHypervisor");
    resolved.Add("requester", requester_);
    resolved.Add("request", request_);
    engine_.PushInput(resolved.ToMessage());
}

CheckDispatchResults::CheckDispatchResults(Engine& engine, std::shared_ptr<GridAnswersDeadlines> deadlines,
                                           std::string pool)
    : GridAnswers(engine, std::move(deadlines)), pool_(std::move(pool))
{
}

void CheckDispatchResults::OnComplete()
{
    if (engine_.IsStopped())
        return;
    JSON::JOStream end;
    end.Add("_", "checkDispatchEnd");
    end.Add("pool", StringView(pool_));
    engine_.PushInput(end.ToMessage());
}

bool readClock(JSON::JIStream const& json, char const* key, uint64_t& value)
{
    StringView const raw = json.ReadRawObject(key);
    std::string const text = raw.ToString();
    // The raw text is checked, so a sign, a fraction or an exponent is refused. 19 digits fit in
    // 64 bits, but the range test is still needed: 9223372036854775807 passes and
    // 9223372036854775808, also 19 digits, does not. On false, value may have been written.
    if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() && value < (uint64_t(1) << 63);
}

namespace {

// A voter's node count added to a sum: a negative count would lower a tenant's sum below
// its limit, and the sum stays at the int limit rather than wrapping.
void addCount(int& sum, int count)
{
    // The room left is compared before adding: with a sum of 2147483640 and a count of 10 the room
    // is 7, so the sum becomes 2147483647.
    if (count > 0)
        sum = count > std::numeric_limits<int>::max() - sum ? std::numeric_limits<int>::max() : sum + count;
}

} // namespace

ScalingResults::ScalingResults(Engine& engine, std::shared_ptr<GridAnswersDeadlines> deadlines,
                               JSON::JOStream request)
    : GridAnswers(engine, std::move(deadlines)), request_(std::move(request))
{
}

void ScalingResults::OnAnswer(StringView const& text, Channel& channel)
{
    JSON::JIStream answer;
    if (!answer.Parse(text))
        return;
    unsigned long long const voter = getImpl(channel) ? getImpl(channel)->GetClient().Get() : 0;
    if (std::find(voters_.begin(), voters_.end(), voter) == voters_.end() ||
        std::find(voted_.begin(), voted_.end(), voter) != voted_.end())
        return;
    // Recorded before the time is checked: a vote with a bad clock is spent, and its voter cannot
    // replace it with a better one.
    voted_.push_back(voter);
    uint64_t time = 0;
    if (!readClock(answer, "time", time)) {
        refused_ = true;
        return;
    }
    time_ = std::max(time_, time);
    addCount(nbByTenant_, answer.ReadInteger("nbByTenant"));
    addCount(nbByTenantByUser_, answer.ReadInteger("nbByTenantByUser"));
    // "ok": false is no grant either.
    if (!answer.ReadBoolean("ok"))
        refused_ = true;
}

void ScalingResults::OnComplete()
{
    if (engine_.IsStopped())
        return;
    JSON::JOStream votes;
    votes.Add("_", "scalingVotes");
    votes.Add("request", request_);
    // With three voters and two votes this is false even if both agreed. With no voters set, the
    // sizes are both 0 and the result is true.
    votes.Add("ok", !refused_ && voted_.size() == voters_.size());
    votes.Add("time", static_cast<unsigned long long>(time_));
    votes.Add("nbByTenant", nbByTenant_);
    votes.Add("nbByTenantByUser", nbByTenantByUser_);
    engine_.PushInput(votes.ToMessage());
}

} // namespace ZOK
