// The engine's table of outstanding requests: one handler per request identifier,
// routing answers to its collector and counting the ends of answers still expected.
#pragma once

#include "ZOKMultiplexer.h"
#include "ZOKResult.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>

namespace ZOK {

class Binary;
class Channel;
class Client;
class NodeIdImpl;
class Results;
class StringView;

// Request identifiers run 0 to kMaxRequestId - 1 and wrap; they fit the header's 24 bits.
inline constexpr int32_t kMaxRequestId = 0xFFFFFF;

class ResultsHandler {
public:
    ResultsHandler(NodeIdImpl& id, Results& results);
    // Releases the node identifier and the collector (which may queue its join).
    ~ResultsHandler();
    ResultsHandler(ResultsHandler const&) = delete;
    ResultsHandler& operator=(ResultsHandler const&) = delete;

    Result OnBinary(Binary const& payload, Channel& channel);
    Result OnText(StringView const& text, Channel& channel);
    bool IsEqual(Client const& client) const;
    bool IsEqual(NodeIdImpl const& id) const { return nodeId_ == &id; }
    // The sender is the peer the request went to.
    bool IsAnsweredBy(Client const& sender) const;
    // Tells the collector that this request ends without its end of answers.
    void Lose();
    void Increment() { expectedEnds_.fetch_add(1); }
    int Decrement() { return expectedEnds_.fetch_sub(1) - 1; }
    int ExpectedEnds() const { return expectedEnds_.load(); }

    Multiplexer const& GetMultiplexer() const { return multiplexer_; }
    NodeIdImpl& GetNodeId() const { return *nodeId_; }

private:
    NodeIdImpl* nodeId_;
    Results* results_;
    Multiplexer multiplexer_;
    std::atomic<int32_t> expectedEnds_{1};
};

class ResultsHandlers {
public:
    ResultsHandlers() = default;
    ~ResultsHandlers();
    ResultsHandlers(ResultsHandlers const&) = delete;
    ResultsHandlers& operator=(ResultsHandlers const&) = delete;

    // The new request's identifier, expecting one end; identifiers still in use are
    // skipped. -1 when every identifier is in use (nothing registered).
    int Add(NodeIdImpl& id, Results& results);
    // What sender sends about request id: only the peer the request went to answers it.
    // S_FALSE when no handler has that identifier, kNotTheRequestsPeer when the sender is
    // another peer: either way the answer is dropped.
    static constexpr Result kNotTheRequestsPeer = E_ACCESSDENIED;
    Result OnBinary(int id, Client const& sender, Binary const& payload, Channel& channel);
    Result OnText(int id, Client const& sender, StringView const& text, Channel& channel);
    void Increment(int id);
    ResultsHandler* Find(int id);
    // One end arrived from sender; the handler goes at 0. kNotTheRequestsPeer as above.
    Result Decrement(int id, Client const& sender);
    // The end of a request this engine could not send.
    void Decrement(int id);
    void ClientRemoved(Client const& client);
    void Remove(NodeIdImpl const& id);
    void Close();

    size_t Size() const;
    // Lets tests reach the wrap of the identifiers without sending millions of requests.
    void SetNextIdForTesting(int id);

private:
    template <class Match>
    void RemoveIf(Match const& match);
    Result DoDecrement(int id, Client const* sender);

    mutable std::mutex mutex_;
    std::map<int32_t, ResultsHandler*> handlers_;
    int32_t nextId_ = 0;
};

} // namespace ZOK
