#include "ZOKGridAnswers.h"

#include "ZOKEngine.h"
#include "ZOKJIStream.h"
#include "ZOKMessage.h"
#include "ZOKStringView.h"
#include "ZOKVisitedHypervisors.h"

#include <utility>

namespace ZOK {

uint64_t GridAnswersDeadlines::Add(GridAnswers* answers)
{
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
    waiting_.erase(it);
    answers->Complete();
}

GridAnswers::GridAnswers(Engine& engine, std::shared_ptr<GridAnswersDeadlines> deadlines)
    : Results(engine), engine_(engine), deadlines_(std::move(deadlines)), number_(deadlines_->Add(this))
{
}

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
    completed_ = true;
    deadlines_->Remove(number_);
    OnComplete();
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

} // namespace ZOK
