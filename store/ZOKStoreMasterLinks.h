// What a store master reaches through its node: the peer whose message it serves
// (StoreMasterChannel), and the other masters of its name and its own slaves
// (StoreMasterLinks). The master node implements both on the node runtime; tests put a
// seam of their own in their place, which holds, reorders and drops the traffic.
//
// Thread safety: the master calls them on its compute thread only, and a link runs a
// collector's answers, its Join and its destruction on that thread too.
#pragma once

#include "ZOKBinary.h"
#include "ZOKResult.h"
#include "ZOKStoreObservers.h"

#include <memory>

namespace ZOK {

class StoreMasterChannel;
using StoreChannelRef = std::shared_ptr<StoreMasterChannel>;

// The sender's side of one received store message. A request ends for its sender when
// the last reference to its channel goes: a master that holds a request back keeps one.
class StoreMasterChannel : public ObserverChannel, public std::enable_shared_from_this<StoreMasterChannel> {
public:
    // A reference that keeps the request open once its handler has returned. A channel
    // owned by a shared pointer gives that owner's; one that lives only for the dispatch
    // (the node's, made for each message) gives a copy.
    virtual StoreChannelRef Keep() { return weak_from_this().lock(); }
    // A reply on the message's channel.
    virtual Result AnswerBinary(Binary const& payload) = 0;
    virtual Result Reject(char const* reason) = 0;
    virtual bool IsWebSocket() const = 0;
    // In-process, shared memory, or a socket from this host.
    virtual bool IsLocal() const = 0;
    // The message was a request: its sender waits for the end of its answers.
    virtual bool IsRequest() const = 0;
    // Another handle on the same channel, for an observer's notifications.
    virtual std::unique_ptr<ObserverChannel> CopyForObserver() const = 0;

    Result Send(Binary const& notification) override { return AnswerBinary(notification); }
};

// The answers to one broadcast. The link holds it until every master it addressed has
// ended its answers or is gone, runs Join once, then lets it go: its destructor is where
// a barrier is lowered.
class StoreMasterCollector {
public:
    virtual ~StoreMasterCollector() = default;
    // One answer of one master.
    virtual void OnAnswer(Binary const& payload) { (void)payload; }
    virtual void Join() {}
};

class StoreMasterLinks {
public:
    virtual ~StoreMasterLinks() = default;

    // From now on every master that joins the pool is sent onDisconnection, as an
    // on-disconnection message, then join.
    virtual Result ConnectToAll(Binary const& join, Binary const& onDisconnection) = 0;
    // payload as a request to every connected master, answered to collector. With none
    // connected the collector is joined and let go before the call returns. E_FAIL when
    // the node is stopped (the collector is let go, unjoined).
    virtual Result Broadcast(Binary const& payload, std::shared_ptr<StoreMasterCollector> collector) = 0;
    // To the master's slaves, on the topic "zok.AddMastersEvent".
    virtual Result Emit(Binary const& payload) = 0;
};

} // namespace ZOK
