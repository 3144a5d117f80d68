// Nodes for node tests: a node that records its callbacks and answers requests, launched
// in a context and stopped and joined when the test ends, and a context that keeps the
// errors it publishes.
#pragma once

#include "ZOKChannelId.h"
#include "ZOKContext.h"
#include "ZOKJIStream.h"
#include "ZOKNode.h"
#include "ZOKNodeImpl.h"

namespace ZOK {
class Engine;
} // namespace ZOK

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ZOK::test {

// The messages a context published, each header and text joined.
class ErrorLog {
public:
    // Registers itself as the context's error handler.
    explicit ErrorLog(ContextImpl& context);
    std::vector<std::string> Texts() const;
    // Some text published so far contains part.
    bool Contains(std::string const& part) const;
    bool WaitFor(std::string const& part, int timeoutMs = 10000) const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> texts_;
};

class RecordingNode : public Node {
public:
    explicit RecordingNode(char const* pool, NodeSettings const& settings = NodeSettings()) : Node(pool, settings) {}
    ~RecordingNode() override;

    void OnHypervisorConnect() override;
    void OnHypervisorDisconnect() override { hypervisorDisconnects.fetch_add(1); }
    Result OnText(StringView const& text, Channel& channel) override;
    Result OnNodeConnect(ChannelId const& id, ChannelInfos const& infos) override;
    void OnNodeDisconnect(ChannelId const& id) override;
    void OnNodeStopping(ChannelId const&, StoppingInfos const& infos) override;

    // ExecuteAsync with the node's own implementation as interpreter and no owner.
    Result Launch(ContextImpl& context);
    // Stops and joins (once); the destructor does it too.
    void Finish();

    std::vector<std::string> Texts() const;
    std::vector<std::string> ConnectedUsers() const;

    std::atomic<int> hypervisorConnects{0};
    std::atomic<int> hypervisorDisconnects{0};
    std::atomic<int> nodeConnects{0};
    std::atomic<int> nodeDisconnects{0};
    // The delay the last peer that announced its stop gave; 0 before.
    std::atomic<unsigned> peerStoppingDelay{0};
    // Run inside OnHypervisorConnect, on whatever thread calls it.
    std::function<void()> onHypervisorConnect;
    // Answers each text; the default answers "echo:" and the text once.
    std::function<Result(StringView const& text, Channel& channel)> onText;
    Result nodeConnectResult = E_NOTIMPL;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> texts_;
    std::vector<std::string> users_;
    bool finished_ = false;
};

// Requests the scripted hypervisor sends a node as requests, so that the node's answers
// reach a collector: the answers' texts once their end arrived.
struct HypervisorAnswers {
    std::mutex mutex;
    std::vector<std::string> texts;
    std::atomic<bool> ended{false};

    std::vector<std::string> Texts();
};

// Sends text to the hypervisor's client number clientId as a request; the answers fill
// the returned record. Null when the client is not connected.
std::shared_ptr<HypervisorAnswers> askNode(Engine& hypervisorEngine, int clientId, std::string const& text);

class TestHypervisor;

// The hypervisor's client number server listens in-process ("listen?", answered), then
// client number requester is told to connect to it for pool ("connect!").
bool joinInProcess(TestHypervisor& hypervisor, int requester, int server, std::string const& pool);

// The hypervisor's client number client is asked to listen in kind type (any port, local
// peers only), told that the peer announced (a client identifier, when not 0) will come;
// its answer object, empty when none came.
JSON::JIStream askToListen(TestHypervisor& hypervisor, int client, int type, unsigned long long announced = 0);

// The "setPool" of pool "caller", identifier (0, 42), with which a peer introduces itself
// to a node whose granting asks for a ticket: a "proxyValidate" sub-message with the
// service URL, the ticket and, when not empty, the tenant.
std::string proxyValidateIntroduction(std::string const& serviceUrl, std::string const& ticket,
                                      std::string const& tenant = {});

} // namespace ZOK::test
