// What the tests of requests, answers and publications share: a collector whose life
// they watch after it has deleted itself, a node that keeps what reaches it, and the
// joining of two test engines.
#pragma once

#include "ZOKBinary.h"
#include "ZOKChannel.h"
#include "ZOKChannelId.h"
#include "ZOKClient.h"
#include "ZOKEngine.h"
#include "ZOKHeader.h"
#include "ZOKMessage.h"
#include "ZOKNodeCallbacks.h"
#include "ZOKResults.h"
#include "ZOKStringView.h"
#include "ZOKTestEngine.h"

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ZOK::test {

struct CollectorProbe {
    std::atomic<int> answers{0};
    std::atomic<int> joins{0};
    std::atomic<bool> deleted{false};
    std::atomic<bool> joinedOnCompute{false};
    std::atomic<int> answersAtJoin{-1};
    std::mutex mutex;
    std::vector<std::string> texts;
};

class TestCollector : public Results {
public:
    TestCollector(Engine& engine, std::shared_ptr<CollectorProbe> probe)
        : Results(engine), engine_(engine), probe_(std::move(probe))
    {
    }
    ~TestCollector() override { probe_->deleted = true; }

    Result OnText(StringView const& text, Channel& channel) override
    {
        {
            std::lock_guard<std::mutex> lock(probe_->mutex);
            probe_->texts.push_back(text.ToString());
        }
        ++probe_->answers;
        return onText ? onText(text, channel) : S_OK;
    }
    Result OnBinary(Binary const&, Channel&) override
    {
        ++probe_->answers;
        return S_OK;
    }
    Result Join() override
    {
        probe_->answersAtJoin = probe_->answers.load();
        probe_->joinedOnCompute = engine_.IsComputeThread();
        ++probe_->joins;
        return S_OK;
    }

    std::function<Result(StringView const&, Channel&)> onText;

private:
    Engine& engine_;
    std::shared_ptr<CollectorProbe> probe_;
};

// The texts that reached a node's callbacks, in order.
struct Inbox : NodeCallbacks {
    using NodeCallbacks::OnText;
    Result OnText(StringView const& text, Channel&) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        texts.push_back(text.ToString());
        return S_OK;
    }
    std::vector<std::string> Texts()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return texts;
    }
    std::mutex mutex;
    std::vector<std::string> texts;
};

// A handler of the test interpreter that sees only what peers send: not the engine's
// own commands, nor a closed client's notice.
template <class Handler>
std::function<Result(int, std::string const&, Channel&)> peerOnly(Handler handler)
{
    return [handler](int type, std::string const& payload, Channel& channel) -> Result {
        if (type == kMessageControl || ClientId::GetId(channel.GetId().GetClientId()) == ClientId::kInternal)
            return S_OK;
        handler(type, payload, channel);
        return S_OK;
    };
}

inline Binary text(char const* s) { return toBinary(s, std::strlen(s)); }

inline Binary bytes(size_t n, char fill = 'x')
{
    char* block = allocateArrayChar(n);
    std::memset(block, fill, n);
    return Binary(block, n, deallocateArrayChar);
}

// Joins two engines by an in-process channel: a knows b as (0, idB), b knows a as
// (0, idA). Returns a's client for b.
inline Client join(TestEngine& a, int idA, TestEngine& b, int idB)
{
    return a.engine->LocalConnect(b.engine, ClientId::From(0, idB), ClientId::From(0, idA));
}

// An engine that never ran: stopped, then closed as a node's implementation does, so
// that what its handlers still hold is let go.
inline void closeEngine(TestEngine& t)
{
    t.engine->Stop();
    t.engine->Close(nullptr);
}

} // namespace ZOK::test
