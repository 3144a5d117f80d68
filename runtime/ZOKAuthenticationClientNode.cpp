/*
 * Keeps one selected peer from the authentication pool, sends it JSON requests and routes its JSON
 * answers. DoConnect selects the peer, and OnStatusChange selects another when that handle closes;
 * both work under the reconnect mutex. Senders copy peer_ under the status mutex and send after
 * letting it go. OnText turns an answer that names a client into an engine input when there is an
 * engine, and otherwise stores the text in lastAnswer_, where a waiting RetrieveServicesURL picks
 * it up. LookUp runs this cycle once on a temporary node.
 */
#include "ZOKAuthenticationClientNode.h"

#include "ZOKClient.h"
#include "ZOKClock.h"
#include "ZOKContext.h"
#include "ZOKCriterion.h"
#include "ZOKEngine.h"
#include "ZOKJIStream.h"
#include "ZOKJOStream.h"
#include "ZOKLog.h"
#include "ZOKMessage.h"
#include "ZOKNodeImpl.h"
#include "ZOKNodeSettings.h"
#include "ZOKSendOptions.h"

#include <memory>

namespace ZOK {

namespace {

void copyString(JSON::JIStream const& from, JSON::JOStream& to, char const* key)
{
    to.Add(key, from.ReadStringView(key));
}

void addObject(JSON::JOStream& to, char const* key, JSON::JIStream const& object)
{
    JSON::JOStream copy;
    object.Fill(copy);
    to.Add(key, copy);
}

} // namespace

// An impl without a context, or already stopped, is left unconnected here; for a node not yet
// running, Start makes the connection.
AuthenticationClientNode::AuthenticationClientNode(NodeImpl& impl, Engine* engine) : Node(impl), engine_(engine)
{
    if (impl.GetContext() && !impl.IsStopped()) {
        std::lock_guard reconnect(reconnectMutex_);
        DoConnect();
    }
}

AuthenticationClientNode::~AuthenticationClientNode()
{
    // The callback given to the handle captures this, so it is unregistered first. Taking the
    // reconnect mutex then waits for a callback that is already inside OnStatusChange.
    UnregisterOnStatusChange();
    std::lock_guard wait(reconnectMutex_);
}

Result AuthenticationClientNode::Start(ContextImpl& context)
{
    Result rc = GetImpl()->ExecuteAsync(context, GetImpl(), nullptr);
    if (rc == S_OK) {
        std::lock_guard reconnect(reconnectMutex_);
        DoConnect();
    }
    return rc;
}

void AuthenticationClientNode::DoConnect()
{
    // On failure peer_ stays as it was; after a closed peer that is the empty handle
    // OnStatusChange has just put there.
    if (failed(GetImpl()->Connect(kPool, pool_)))
        return;
    NodeId handle;
    // Registered before Select, since a status change may arrive while Select is still running.
    handle.OnStatusChange([this](NodeId const& id, StringView const&) { OnStatusChange(id); });
    // Guarded by the reconnect mutex, which OnStatusChange takes too: a callback sees the flag set
    // only when it runs on the selecting thread itself, inside Select.
    selecting_ = true;
    pool_.Select(handle, Criterion::OnlyMyHypervisor());
    selecting_ = false;
    std::lock_guard lock(statusMutex_);
    peer_ = handle;
}

void AuthenticationClientNode::OnStatusChange(NodeId const& id)
{
    std::lock_guard reconnect(reconnectMutex_);
    int const status = id.GetStatus();
    // A selection that ends inside its own Select is not tried again: it would fail again.
    if (status == kNodeIdClosed && !selecting_) {
        {
            // This scope ends before DoConnect, which takes the same non-recursive mutex again and
            // would otherwise deadlock.
            std::lock_guard lock(statusMutex_);
            if (peer_ != id)
                return; // an older handle's end: its successor is already selected
            peer_ = NodeId();
        }
        if (!IsStopped())
            DoConnect();
    } else if (status == kNodeIdConnected) {
        std::lock_guard lock(statusMutex_);
        peer_ = id;
    }
}

bool AuthenticationClientNode::ProxyValidate(Client const& client, std::string const& casUrl,
                                             std::string const& serviceUrl, std::string const& ticket, int timeoutMs)
{
    JSON::JOStream request;
    // The client goes into the request because OnText posts an answer to the engine only when it
    // finds a client id in it.
    client.Serialize(request);
    request.Add("keyfortURL", StringView(casUrl));
    request.Add("serviceURL", StringView(serviceUrl));
    request.Add("serviceTicket", StringView(ticket));
    request.Add("timeoutInMilliseconds", timeoutMs);
    NodeId peer;
    {
        std::lock_guard lock(statusMutex_);
        peer = peer_;
    }
    return SendText(peer, request.ToMessage(), SendOptions()) == S_OK;
}

bool AuthenticationClientNode::RetrieveServicesURL(std::string const& registryUrl, std::string const& tenant,
                                                   std::string const& service, double timeoutSeconds,
                                                   std::string& url, Client const& client, std::string const& pool,
                                                   bool async, JSON::JIStream const& createNode)
{
    if (registryUrl.empty())
        return false;
    int const timeoutMs = wholeMilliseconds(timeoutSeconds);
    JSON::JOStream request;
    request.Add("registry", StringView(registryUrl));
    request.Add("tenant", StringView(tenant));
    request.Add("service", StringView(service));
    request.Add("pool", StringView(pool));
    request.Add("timeoutInMilliseconds", timeoutMs);
    addObject(request, "createNode", createNode);
    NodeId peer;
    {
        std::lock_guard lock(statusMutex_);
        peer = peer_;
    }
    if (async) {
        // Only the asynchronous request carries the client. An answer without a client id ends in
        // lastAnswer_, which is where the synchronous wait below looks for it.
        client.Serialize(request);
        (void)SendText(peer, request.ToMessage(), SendOptions());
        return true;
    }
    if (SendTextAndWaitWithTimeout(peer, request.ToMessage(), timeoutMs) == S_OK) {
        std::string answer;
        {
            std::lock_guard lock(statusMutex_);
            // The swap leaves lastAnswer_ empty and lets the parsing below run without the lock.
            answer.swap(lastAnswer_);
        }
        JSON::JIStream json;
        if (json.Parse(StringView(answer)))
            url = json.ReadStringView("serviceURL").ToString();
    }
    return !url.empty();
}

bool AuthenticationClientNode::IsReady() const
{
    std::lock_guard lock(statusMutex_);
    return peer_.GetStatus() == kNodeIdConnected;
}

void AuthenticationClientNode::UnregisterOnStatusChange()
{
    std::lock_guard lock(statusMutex_);
    peer_.UnregisterOnStatusChange();
}

Result AuthenticationClientNode::OnText(StringView const& text, Channel&)
{
    std::lock_guard lock(statusMutex_);
    JSON::JIStream answer;
    // Text that does not parse is examined as an empty stream, and its raw characters can still
    // end in lastAnswer_.
    if (!answer.ParseView(text))
        answer = JSON::JIStream();
    if (engine_ && ClientId::Exist(answer)) {
        JSON::JOStream input;
        // Tested before serviceURL, because an authentication answer has its serviceURL copied as
        // well: in the other order, one carrying both keys would be posted as a registryAnswer.
        if (answer.Exist("xml")) {
            input.Add("_", "authenticationAnswer");
            copyString(answer, input, "xml");
            input.Add("internalReturnCode", answer.ReadInteger("internalReturnCode"));
            for (char const* key : {"keyfortURL", "serviceURL", "serviceTicket"})
                copyString(answer, input, key);
        } else if (answer.Exist("serviceURL")) {
            input.Add("_", "registryAnswer");
            copyString(answer, input, "pool");
            copyString(answer, input, "serviceURL");
            addObject(input, "createNode", answer.ReadObject("createNode"));
        } else {
            // An answer for a client with neither key is dropped; it does not replace lastAnswer_.
            return S_OK;
        }
        ClientId::Serialize(input, ClientId::From(answer));
        engine_->PushInput(input.ToMessage());
        return S_OK;
    }
    lastAnswer_.assign(text.Data() ? text.Data() : "", text.Size());
    return S_OK;
}

std::string AuthenticationClientNode::LookUp(ContextImpl& context, std::string const& registryUrl,
                                             std::string const& tenant, std::string const& service,
                                             double timeoutSeconds, std::string const& notFoundError,
                                             NodeImpl* publisher)
{
    auto* impl = new NodeImpl(kLookupPool, NodeSettings(), true);
    auto client = std::make_unique<AuthenticationClientNode>(*impl, nullptr);
    // Used only once the node has started, when the temporary node can publish for itself if no
    // publisher was given.
    NodeImpl& publishing = publisher ? *publisher : *impl;
    std::string url;
    if (client->Start(context) < 0) {
        // A node that did not start has no context to publish through.
        std::string const text = "unable to launch the authClientNode to contact Dirhall";
        if (publisher) {
            publisher->PublishError(text);
        } else {
            Log::Error(text);
            context.PublishError(text);
        }
    } else if (!client->RetrieveServicesURL(registryUrl, tenant, service, timeoutSeconds, url, Client(),
                                            std::string(), false, JSON::JIStream())) {
        url.clear();
        publishing.PublishError(notFoundError);
    }
    // Stop and Join come before client is destroyed at the return, the order its destructor relies
    // on.
    impl->Stop();
    // Join takes an unowned node out of the context.
    impl->Join();
    return url;
}

} // namespace ZOK
