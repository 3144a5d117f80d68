// Collectors of the answers of linked hypervisors. Each one completes once: when every
// answer is in, when its link is lost, or at the latest kDeadlineSeconds after its request
// went out, whichever comes first; what arrives after that is ignored, so that a silent
// hypervisor never holds a vote, a forward or a resolution for ever.
//
// Thread safety: answers, joins and deadlines all run on the engine's compute thread.
#pragma once

#include "ZOKChannel.h"
#include "ZOKJOStream.h"
#include "ZOKMessage.h"
#include "ZOKHypervisorIdentifier.h"
#include "ZOKResults.h"

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace ZOK {

class GridAnswers;

// The collectors that still wait, by number, for their deadline to find them.
class GridAnswersDeadlines {
public:
    static constexpr double kDeadlineSeconds = 10;

    uint64_t Add(GridAnswers* answers);
    void Remove(uint64_t number);
    // Completes the collector of that number when it still waits.
    void Expire(uint64_t number);
    size_t Size() const { return waiting_.size(); }

private:
    std::map<uint64_t, GridAnswers*> waiting_;
    uint64_t last_ = 0;
};

class GridAnswers : public Results {
public:
    // The deadline event is the creator's to schedule: {"_":"answersDeadline","collector":Number()}.
    GridAnswers(Engine& engine, std::shared_ptr<GridAnswersDeadlines> deadlines);
    ~GridAnswers() override;

    Result OnText(StringView const& text, Channel& channel) final;
    Result Join() final;
    void Complete();
    uint64_t Number() const { return number_; }

protected:
    virtual void OnAnswer(StringView const& text, Channel& channel) = 0;
    virtual void OnComplete() = 0;

    Engine& engine_;

private:
    std::shared_ptr<GridAnswersDeadlines> deadlines_;
    uint64_t number_;
    bool completed_ = false;
};

// The answers to a forwarded "dispatch". Unless the target said "dispatchSuccess", the
// request comes back to this hypervisor ("retryDispatch") with its visited list rewritten:
// a target that did not answer is excluded and this visit is not counted.
class DispatchResults : public GridAnswers {
public:
    enum State { kNoAnswer = 0, kSuccess = 1, kUnknown = 2 };

    DispatchResults(Engine& engine, std::shared_ptr<GridAnswersDeadlines> deadlines, JSON::JOStream request,
                    HypervisorIdentifier self, HypervisorIdentifier target);

    // The request as it comes back: "retryDispatch" carrying it under "request".
    static JSON::JOStream Retry(JSON::JIStream const& request, HypervisorIdentifier const& self,
                                HypervisorIdentifier const& target, bool silent);

protected:
    void OnAnswer(StringView const& text, Channel& channel) override;
    void OnComplete() override;

private:
    JSON::JOStream request_;
    HypervisorIdentifier self_;
    HypervisorIdentifier target_;
    State state_ = kNoAnswer;
};

// The votes of one scaling consensus. Only the hypervisors the vote was sent to count,
// each once; a vote that never comes, an answer without "ok": true or with a "time" that
// is no clock value refuses. The voters' node counts are summed, negative ones as 0.
// Once complete it pushes {"_":"scalingVotes","request","ok","time","nbByTenant",
// "nbByTenantByUser"} to the engine.
class ScalingResults : public GridAnswers {
public:
    ScalingResults(Engine& engine, std::shared_ptr<GridAnswersDeadlines> deadlines, JSON::JOStream request);
    void SetVoters(std::vector<unsigned long long> voters) { voters_ = std::move(voters); }

protected:
    void OnAnswer(StringView const& text, Channel& channel) override;
    void OnComplete() override;

private:
    JSON::JOStream request_;
    std::vector<unsigned long long> voters_;
    std::vector<unsigned long long> voted_;
    uint64_t time_ = 0;
    int nbByTenant_ = 0;
    int nbByTenantByUser_ = 0;
    bool refused_ = false;
};

// The statuses of the linked hypervisors for a "graph", each passed on to the requester
// as it comes; on completion this hypervisor's own status goes last and the channel is
// released, which ends the answers.
class MonitorResults : public GridAnswers {
public:
    MonitorResults(Engine& engine, std::shared_ptr<GridAnswersDeadlines> deadlines, Channel channel, Message status);
    ~MonitorResults() override;

protected:
    void OnAnswer(StringView const& text, Channel& channel) override;
    void OnComplete() override;

private:
    Channel channel_;
    Message status_;
};

// The first value the linked hypervisors hold for a "storeGet"; later ones are dropped,
// and a key found nowhere ends with no answer.
class GetKeyResults : public GridAnswers {
public:
    GetKeyResults(Engine& engine, std::shared_ptr<GridAnswersDeadlines> deadlines, Channel channel);
    Result OnBinary(Binary const& payload, Channel& channel) override;

protected:
    void OnAnswer(StringView const&, Channel&) override {}
    void OnComplete() override { channel_ = Channel(); }

private:
    Channel channel_;
    bool toAnswer_ = true;
};

// The answer of a hypervisor asked to freeze for the elastic-scalability program: ok when
// the last answer begins with "OK", and false when none came in time. Once complete it
// pushes {"_":"stopAnswer","okToStop"} to the engine, for the hypervisor to answer the
// program: the collector may outlive the program's client.
class StopResults : public GridAnswers {
public:
    using GridAnswers::GridAnswers;

protected:
    void OnAnswer(StringView const& text, Channel& channel) override;
    void OnComplete() override;

private:
    bool ok_ = false;
};

// The address of the hypervisor that owns a serialised node identifier: the first answer
// {"ip","port"} is pushed back as {"_":"resolvedHypervisor","requester","request","ip"?,
// "port"?}, without an address when none came.
class UnserializeResults : public GridAnswers {
public:
    UnserializeResults(Engine& engine, std::shared_ptr<GridAnswersDeadlines> deadlines, unsigned long long requester,
                       JSON::JOStream request);

protected:
    void OnAnswer(StringView const& text, Channel& channel) override;
    void OnComplete() override;

private:
    unsigned long long requester_;
    JSON::JOStream request_;
    JSON::JOStream address_;
    bool answered_ = false;
};

// The end of a grid-wide re-dispatch of a pool: pushed back as {"_":"checkDispatchEnd","pool"}.
class CheckDispatchResults : public GridAnswers {
public:
    CheckDispatchResults(Engine& engine, std::shared_ptr<GridAnswersDeadlines> deadlines, std::string pool);

protected:
    void OnAnswer(StringView const&, Channel&) override {}
    void OnComplete() override;

private:
    std::string pool_;
};

// A logical clock value under key: a plain unsigned integer below 2^63, so that
// max(own, received) + 1 never wraps.
bool readClock(JSON::JIStream const& json, char const* key, uint64_t& value);

} // namespace ZOK
