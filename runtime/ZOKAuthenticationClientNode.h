// The client of the authentication sub-process: a node whose one peer is a node of pool
// "zok.local.authentication" on its own hypervisor, asked to validate CAS tickets and to
// look services up in the registry.
//
// Asynchronous (with an engine): the hypervisor's client on "zok.local.hypervisor"; the
// answers become "authenticationAnswer" and "registryAnswer" inputs of that engine.
// Synchronous (no engine): a temporary "zok.local.authClientNode" that asks one registry
// question and waits for its answer (LookUp).
//
// Threads: requests come from any thread; answers and status changes arrive on the node's
// own threads. Lock order: reconnect mutex, then status mutex. The peer handle is copied
// under the status mutex before each send, so that a reselection may replace it.
#pragma once

#include "ZOKNode.h"
#include "ZOKNodeId.h"
#include "ZOKNodePool.h"

#include <mutex>
#include <string>

namespace JSON {
class JIStream;
} // namespace JSON

namespace ZOK {

class Client;
class ContextImpl;
class Engine;

class AuthenticationClientNode : public Node {
public:
    static constexpr char const* kPool = "zok.local.authentication";
    static constexpr char const* kLookupPool = "zok.local.authClientNode";

    // Owns impl. The peer is selected once the node runs: at once when impl already
    // runs, else by Start.
    AuthenticationClientNode(NodeImpl& impl, Engine* engine);
    // Unregisters from the peer handle and waits out a status change in progress; the
    // owner has stopped and joined the node first.
    ~AuthenticationClientNode() override;

    // Starts the node in context (no owner) and selects the peer; the start's result.
    Result Start(ContextImpl& context);

    // Asks the sub-process to validate ticket for client, without waiting; true when sent.
    bool ProxyValidate(Client const& client, std::string const& casUrl, std::string const& serviceUrl,
                       std::string const& ticket, int timeoutMs);
    // False at once for an empty registry URL. async: sent for client and pool, true
    // whatever the send gave, the answer posted as "registryAnswer". Otherwise waits up to
    // the time-out and fills url with the answer's "serviceURL"; true when url is then
    // not empty (a failed wait leaves it as it was).
    bool RetrieveServicesURL(std::string const& registryUrl, std::string const& tenant, std::string const& service,
                             double timeoutSeconds, std::string& url, Client const& client, std::string const& pool,
                             bool async, JSON::JIStream const& createNode);
    // The peer is connected.
    bool IsReady() const;
    void UnregisterOnStatusChange();

    Result OnText(StringView const& text, Channel& channel) override;

    // A temporary synchronous node in context asks for the URL of service: empty when the
    // node does not start ("unable to launch the authClientNode to contact Dirhall"
    // published) or when none came (notFoundError published), each through publisher, or
    // the temporary node when it is null. The node is stopped, joined and deleted before
    // it returns.
    static std::string LookUp(ContextImpl& context, std::string const& registryUrl, std::string const& tenant,
                              std::string const& service, double timeoutSeconds, std::string const& notFoundError,
                              NodeImpl* publisher = nullptr);

private:
    // REQUIRES: the reconnect mutex.
    void DoConnect();
    void OnStatusChange(NodeId const& id);

    mutable std::mutex statusMutex_;
    // Recursive: a status change may come on the selecting thread, inside DoConnect.
    std::recursive_mutex reconnectMutex_;
    bool selecting_ = false; // reconnect mutex
    NodeId peer_;            // status mutex
    std::string lastAnswer_; // status mutex
    Engine* const engine_;   // not owned; null in synchronous mode
    NodePool pool_;
};

} // namespace ZOK
