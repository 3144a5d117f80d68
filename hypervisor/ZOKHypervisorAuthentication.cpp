// The authentication gate: with an "authentication" section, a web-socket client may only
// register and validate a CAS service ticket until it is granted; what it sends
// meanwhile is held and treated in order once granted, and a client that fails or is late
// is rejected and closed. Validations go to the authentication sub-process or, directly,
// to a worker that asks the CAS server; both answer as "authenticationAnswer". Also the
// service secret that nodes of "zok.local.credentials" ask for.
#include "ZOKHypervisor.h"

#include "ZOKAuthenticationClientNode.h"
#include "ZOKChannelImpl.h"
#include "ZOKClock.h"
#include "ZOKConnectionInfos.h"
#include "ZOKContext.h"
#include "ZOKEngine.h"
#include "ZOKHttpClient.h"
#include "ZOKHypervisorSettingsImpl.h"
#include "ZOKInputs.h"
#include "ZOKJIStream.h"
#include "ZOKJOStream.h"
#include "ZOKLog.h"
#include "ZOKMonitorNode.h"
#include "ZOKPoolResource.h"
#include "ZOKQuoteReceived.h"
#include "ZOKResult.h"
#include "ZOKSendOptions.h"

#include <algorithm>
#include <mutex>
#include <system_error>
#include <thread>

namespace ZOK {

// What the direct validations' workers share with the hypervisor: the engine they post
// their answers to, cleared when the hypervisor goes, and how many run.
struct DirectValidations {
    // One lock covers both fields, so a worker decides whether the engine is still there and posts
    // to it in a single step. Workers own this structure through a shared_ptr, which lets it
    // outlive the hypervisor.
    std::mutex mutex;
    Engine* engine = nullptr; // mutex
    int inFlight = 0;         // mutex
};

namespace {

std::string readString(JSON::JIStream const& json, char const* key) { return json.ReadStringView(key).ToString(); }

// The length is passed explicitly because a received payload need not end with a null byte. The
// text refers to the payload's bytes, so keep the payload alive while the text is in use.
StringView payloadText(Binary const& payload)
{
    return StringView(static_cast<char const*>(payload.GetData()), static_cast<unsigned long>(payload.GetSize()));
}

// The event of a validation's end, keyed by the client: "authenticationAnswer" or
// "authTimeout" with the URLs and the ticket their handlers read back.
JSON::JOStream validationEvent(char const* name, Client const& client, std::string const& keyfortUrl,
                               std::string const& serviceUrl, std::string const& ticket)
{
    JSON::JOStream event;
    event.Add("_", name);
    event.Add("keyfortURL", StringView(keyfortUrl));
    event.Add("serviceURL", StringView(serviceUrl));
    event.Add("serviceTicket", StringView(ticket));
    ClientId::Serialize(event, client.Get());
    return event;
}

// The slot is given back whether or not an engine is left to answer to. PushInput runs under the
// lock, so DetachDirectValidations cannot clear the engine between the test and the call.
void postAnswer(std::shared_ptr<DirectValidations> const& shared, JSON::JOStream const& answer)
{
    std::lock_guard lock(shared->mutex);
    --shared->inFlight;
    if (shared->engine)
        shared->engine->PushInput(answer.ToMessage());
}

} // namespace

// Without an authentication sub-process there is nothing to wait for, so the hypervisor counts as
// ready.
bool Hypervisor::IsReady() const { return !authenticationClient || authenticationClient->IsReady(); }

bool Hypervisor::WaitUntilReady()
{
    // A negative setting is raised to 0: with -5 the limit is the current time. Readiness is
    // tested before the limit, so a sub-process that has already joined gives true even then.
    double const limit = getCurrentTime() + std::max(0.0, settings->GetAuthTimeoutInSeconds());
    while (!IsReady()) {
        if (getCurrentTime() > limit || engine.IsStopped()) {
            PublishError("The authentication sub-process did not join the hypervisor in time", true);
            return false;
        }
        sleep(50);
    }
    return true;
}

// ---- The gate

bool Hypervisor::AuthenticationCheckpointStop(Client const& sender, Binary const& payload, Channel& channel)
{
    // Returning false leaves the message to the normal treatment, and true means it was dealt with
    // here: answered, held, dropped or refused. The timeout is filled in by Authentication, so it
    // has a meaning only past the next test.
    double timeout = -1;
    if (sender.IsRejected() || !settings->Authentication(&timeout) || !sender.MustBeGranted())
        return false;
    // Held, it would be refused only once granted: its bound applies before.
    if (RefuseOversized(sender, size_t(payload.GetSize())))
        return true;
    StringView const text = payloadText(payload);
    JSON::JIStream json;
    if (!json.Parse(text)) {
        // An unreadable message is reported and consumed, but the client is neither rejected nor
        // held for it, and its running deadlines are unchanged.
        PublishError("The hypervisor received, before Authentication, an invalid message: " + quoteReceived(text) +
                         GetPoolNameForAMessage(sender),
                     true);
        return true;
    }
    StringView const name = commandName(json);
    if (name == StringView("createNode")) {
        CreateNode(json, sender, channel, true, timeout);
        return true;
    }
    if (name == StringView("graph") && sender.Get() == ClientId::From(0, 0)) {
        // The number must come first: the deadline and the registry request store the client's
        // identifier in their events, and their handlers find the client again by it. A client
        // that already has a number does not enter this branch with a second "graph".
        NumberMonitor(sender);
        // A monitor is late like a node: without its grant by then it is closed.
        ArmGrantDeadline(sender, timeout);
        JSON::JOStream credentials;
        StreamCredentialsIfThereAre(credentials, sender, true, std::string(), JSON::JIStream());
        // When the URL comes from the registry, the credentials are still incomplete here and are
        // not sent. OnRegistryAnswer sends them later and recognises a monitor by the empty pool
        // passed just above.
        if (!RetrieveServicesURLAsync(true)) {
            JSON::JOStream answer;
            answer.Add("credentials", credentials);
            Answer(channel, answer);
        }
        return true;
    }
    // Leaving needs no grant, so these two pass through to their usual handlers.
    if (name == StringView("stopMonitoring") || name == StringView("clientClosed"))
        return false;
    // Its answer finds the client by identifier: unnumbered, it would be another's.
    if (name == StringView("proxyValidate") && sender.Get() == ClientId::From(0, 0)) {
        RejectUngranted(sender, text);
        return true;
    }
    // One validation at a time: a further ticket waits for the outcome with the rest.
    if (name == StringView("proxyValidate") && !ungrantedMessages[sender].validating) {
        // With the Dirhall, the URL is the one held in the client's own connection infos. A client
        // without infos falls back to the URL of the settings.
        ConnectionInfos const* identity = sender.GetConnectionInfos();
        std::string const keyfortUrl = settings->AuthenticationWithDirhall() && identity
                                           ? ConnectionInfos(*identity).KeyfortURL()
                                           : settings->GetKeyfortURL();
        std::string const serviceUrl = readString(json, "serviceURL");
        std::string const ticket = readString(json, "serviceTicket");
        std::string const requested =
            "Authentication requested for " + keyfortUrl + " - " + serviceUrl + GetPoolNameForAMessage(sender);
        Log::AuthenticationRequest(requested);
        if (monitorNode)
            monitorNode->Monitor(requested, 0);
        // Both ways answer later: the compute thread never waits for the CAS server.
        bool sent = true;
        // The result only tells whether the request left. A direct validation always counts as
        // sent, since even its immediate failures come back as an "authenticationAnswer".
        if (settings->AuthenticationWithSubProcess() && authenticationClient)
            sent = context.ProxyValidateWithSubProcess(*authenticationClient, keyfortUrl, serviceUrl, ticket, sender,
                                                        timeout);
        else
            ValidateDirectly(sender, keyfortUrl, serviceUrl, ticket, timeout);
        // The expiry carries what OnAuthTimeout needs to report the failure, including the
        // original text to quote to the monitor. Adding it after the request is sound because the
        // answer returns through the engine's input queue and is treated later.
        JSON::JOStream expiry = validationEvent("authTimeout", sender, keyfortUrl, serviceUrl, ticket);
        expiry.Add("message", text);
        // An unsent request expires at once, so it ends by the same path as a late one. With a
        // timeout of 30 at time 1000, the event is due at 1030 if sent and at 1000 if not.
        delayedEvents.Add(sender.Get(), expiry, getCurrentTime() + (sent ? timeout : 0));
        // Its entry says a validation runs: what comes meanwhile waits for its outcome.
        ungrantedMessages[sender].validating = true;
        return true;
    }
    // A client still unnumbered can never be validated (its ticket is refused above): held,
    // its messages would wait for ever, with no deadline to end them.
    bool const holds = sender.Get() != ClientId::From(0, 0) &&
                       ((settings->AuthenticationWithSubProcess() && authenticationClient) ||
                        ungrantedMessages.count(sender) != 0);
    // With a sub-process, a numbered client's messages are held even before its ticket. With
    // direct validation they are held only once a "proxyValidate" has created the entry; an
    // earlier command leads to rejection. This is why the test above must look at the name before
    // using operator[], which inserts an entry. A "publishError" is not held in either case.
    if (name != StringView("publishError") && holds) {
        HoldUngranted(sender, channel, payload);
        return true;
    }
    RejectUngranted(sender, text);
    return true;
}

// The event is stored under the client's identifier, so it can be removed by name and identifier
// on grant or rejection. If it fires first, OnRejectUnauthenticatedByTimeout closes the client.
// The client must be numbered before this call.
void Hypervisor::ArmGrantDeadline(Client const& client, double timeoutSeconds)
{
    JSON::JOStream check;
    check.Add("_", "rejectUnauthenticatedByTimeout");
    ClientId::Serialize(check, client.Get());
    delayedEvents.Add(client.Get(), check, getCurrentTime() + timeoutSeconds);
}

void Hypervisor::HoldUngranted(Client const& client, Channel& channel, Binary const& payload)
{
    auto& held = ungrantedMessages[client].held;
    // Once the limit is reached, further messages are dropped without an error, and the client
    // stays connected with what is already held.
    if (held.size() >= kMaxUngrantedMessages)
        return;
    ChannelImpl* impl = getImpl(channel);
    // The header is kept beside the payload because OnAuthenticationAnswer needs both to rebuild
    // the Input. A channel without an implementation gets a default header.
    held.emplace_back(impl ? impl->StealHeader() : toHeader(false), payload);
}

void Hypervisor::RejectUngranted(Client const& client, StringView const& monitored)
{
    // Built before ClientRemoved, while the client's node can still be looked up for its pool
    // name.
    std::string const suffix = GetPoolNameForAMessage(client);
    if (monitorNode && monitored.Size() != 0)
        monitorNode->Monitor("The hypervisor rejects the message: " + quoteReceived(monitored) + suffix, E_FAIL);
    PublishError("The hypervisor rejects and closes a Connection" + suffix, true);
    // Both deadlines and the held messages go before the client does, so nothing stays stored
    // under an identifier that is no longer served.
    delayedEvents.Remove("rejectUnauthenticatedByTimeout", client.Get());
    delayedEvents.Remove("authTimeout", client.Get());
    ungrantedMessages.erase(client);
    ClientRemoved(client);
    client.Reject();
}

// Once this returns, no worker can post to the engine any more: one that was posting held the
// lock, and later ones find null. Workers still running finish normally and only lower the count.
// The pointer is null if no direct validation was ever asked for.
void Hypervisor::DetachDirectValidations()
{
    if (!directValidations)
        return;
    std::lock_guard lock(directValidations->mutex);
    directValidations->engine = nullptr;
}

// Each call leads to one "authenticationAnswer", either from the worker or from the end of this
// method. The caller therefore needs no separate path for a bad URL, a refused one, too many
// workers or a thread that cannot start.
void Hypervisor::ValidateDirectly(Client const& client, std::string const& keyfortUrl, std::string const& serviceUrl,
                                  std::string const& ticket, double timeoutSeconds)
{
    JSON::JOStream answer = validationEvent("authenticationAnswer", client, keyfortUrl, serviceUrl, ticket);
    std::string const url = ContextImpl::ProxyValidateUrl(keyfortUrl, serviceUrl, ticket);
    std::string const refusal = url.empty() ? std::string() : HttpClient::RefuseInTheClear(url);
    if (!refusal.empty())
        PublishError("The proxy validation " + refusal, true);
    if (!directValidations) {
        directValidations = std::make_shared<DirectValidations>();
        directValidations->engine = &engine;
    }
    {
        std::lock_guard lock(directValidations->mutex);
        // Counted before the limit is tested and even when nothing will be asked, because
        // postAnswer always takes one off. With a limit of 4 and 4 running, the count goes to 5,
        // no thread starts, and the failure answer brings it back to 4.
        ++directValidations->inFlight;
        if (!url.empty() && refusal.empty() && directValidations->inFlight <= kMaxDirectValidations) {
            try {
                // The thread is detached and may outlive the hypervisor, so it captures copies and
                // never this. The answer is copied too, which leaves the local one usable for the
                // failure below if the thread cannot start.
                std::thread([shared = directValidations, hook = context.GetHttpClient(), url, answer,
                             timeoutMs = wholeMilliseconds(timeoutSeconds)]() mutable {
                    std::string body;
                    int const code = hook(url, body, timeoutMs);
                    answer.Add("internalReturnCode", code);
                    // The body is passed on only with code 0; after a failed request the handler
                    // sees an empty text instead of a partial or unrelated one.
                    answer.Add("xml", StringView(code == 0 ? body : std::string()));
                    postAnswer(shared, answer);
                }).detach();
                return;
            } catch (std::system_error const&) {
            }
        }
    }
    // Nothing asked: the validation fails at once.
    answer.Add("internalReturnCode", -1);
    answer.Add("xml", "");
    // The lock was released at the end of the block above, as postAnswer takes the same
    // non-recursive mutex. Going through the queue also lets the gate finish recording the
    // validation before its failure is treated.
    postAnswer(directValidations, answer);
}

// Null infos mean failure, whatever the code, which then serves only for the text. This method
// reports the failure but does not reject: the handlers that call it do so after a false result.
bool Hypervisor::AuthenticationAnswer(ConnectionInfos* infos, Client const& client, std::string const& keyfortUrl,
                                      std::string const& serviceUrl, std::string const& ticket, int code)
{
    (void)ticket; // never part of a text
    std::string const suffix = GetPoolNameForAMessage(client);
    if (!infos) {
        std::string const text = "The hypervisor cannot validate the following Credentials: " + keyfortUrl + " - " +
                                 serviceUrl + " - " + std::to_string(code) + suffix;
        Log::AuthenticationRejected(text);
        PublishError(text, false);
        return false;
    }
    // Copied before Grant receives the pointer, so the monitor text does not depend on what
    // becomes of the infos.
    std::string const user = infos->CASUser();
    client.Grant(infos);
    Log::AuthenticationSucceeded("Authentication succeeded for " + keyfortUrl + " - " + serviceUrl + suffix);
    if (monitorNode)
        monitorNode->Monitor("Authentication succeeded for " + user + suffix, 0);
    delayedEvents.Remove("authTimeout", client.Get());
    delayedEvents.Remove("rejectUnauthenticatedByTimeout", client.Get());
    GraphNode* node = GetNode(client);
    // With a start position of 0, rfind is a prefix test: "zok.local.credentials" gives 0 and is
    // not announced, while "sales.zok.local" gives npos and can be. A client without a node, such
    // as a monitor, has nothing to announce.
    if (node && hypervisors.Size(std::string()) > 1 && node->GetPool().rfind("zok.local", 0) != 0) {
        JSON::JOStream added;
        added.Add("_", "addDistantNode");
        node->FullSerialize(added);
        hypervisors.SendText(engine, added);
    }
    return true;
}

// ---- Credentials and the registry

bool Hypervisor::RetrieveServicesURLAsync(bool fromGate) const
{
    // This only answers whether the registry must be asked; StreamCredentialsIfThereAre starts the
    // request. Callers that branch on it must pass the same fromGate value, or one would wait for
    // an answer the other never asked for.
    return settings->AuthenticationWithDirhall() && fromGate && authenticationClient;
}

// True means the caller may go on: no authentication is configured, the credentials are complete,
// or the registry's answer is awaited. False means the request could not start and the error is
// already published.
bool Hypervisor::StreamCredentialsIfThereAre(JSON::JOStream& credentials, Client const& client, bool fromGate,
                                             std::string const& pool, JSON::JIStream const& createNode)
{
    double timeout = -1;
    if (!settings->Authentication(&timeout))
        return true;
    if (fromGate) {
        credentials.Add("waitingCredentials", true);
        credentials.Add("from", "ZOK.Hypervisor");
    }
    if (!RetrieveServicesURLAsync(fromGate)) {
        settings->Granting(credentials);
        return true;
    }
    std::string const tenant = FindTenant(client, createNode);
    JSON::JOStream expiry;
    expiry.Add("_", "registryTimeout");
    expiry.Add("pool", StringView(pool));
    expiry.Add("tenant", StringView(tenant));
    ClientId::Serialize(expiry, client.Get());
    // Armed before the request so that a registry which stays silent still ends in
    // OnRegistryTimeout. If the request cannot start, the event is withdrawn below.
    delayedEvents.Add(client.Get(), expiry, getCurrentTime() + timeout);
    std::string url;
    if (authenticationClient->RetrieveServicesURL(settings->GetRegistryURL(), tenant, "keyfort", timeout, url, client,
                                                  pool, true, createNode))
        return true;
    delayedEvents.Remove("registryTimeout", client.Get());
    ungrantedMessages.erase(client);
    PublishError("The hypervisor is unable to retrieve the KeyfortURL from the Dirhall (" + settings->GetRegistryURL() +
                     ") with the given tenant (" + tenant + ")",
                 true);
    return false;
}

// The first source that gives a tenant wins: the message, the on-premise mode, the client's infos,
// then its address. A message naming "acme" gives "acme" even on premise, while one without a
// tenant gives "OnPremise" there, whatever the infos say.
std::string Hypervisor::FindTenant(Client const& client, JSON::JIStream const& message) const
{
    if (std::string const tenant = readString(message, "tenant"); !tenant.empty())
        return tenant;
    if (settings->GetAuthOnPremiseMode())
        return "OnPremise";
    if (ConnectionInfos const* identity = client.GetConnectionInfos())
        if (std::string const tenant = identity->TenantId(); !tenant.empty())
            return tenant;
    return ConnectionInfos::TenantId(client.GetIP());
}

// The text starts with a space so callers can append it directly. It is empty for a client without
// a node, which leaves their sentence complete.
std::string Hypervisor::GetPoolNameForAMessage(Client const& client) const
{
    GraphNode const* node = GetNode(client);
    return node ? " from a node '" + node->GetPool() + "'" : std::string();
}

// ---- Authentication events

Client Hypervisor::UngrantedClientOf(JSON::JIStream const& event) const
{
    // Events carry only an identifier, and the client may have closed or been granted since they
    // were queued. Both cases give an empty Client, which the handlers test with IsValid before
    // doing anything.
    Client client = engine.FindClient(ClientId::From(event));
    return client.IsClosed() || !client.MustBeGranted() ? Client() : client;
}

void Hypervisor::OnAuthTimeout(Call const& call)
{
    // A client granted meanwhile (its answer queued just before) is left alone.
    Client const client = UngrantedClientOf(call.json);
    if (!client.IsValid())
        return;
    // Null infos make this the failure path, so the timeout is logged like any refused validation
    // before the client is rejected.
    AuthenticationAnswer(nullptr, client, readString(call.json, "keyfortURL"), readString(call.json, "serviceURL"),
                         readString(call.json, "serviceTicket"), kAuthenticationTimedOut);
    RejectUngranted(client, call.json.ReadStringView("message"));
}

void Hypervisor::OnAuthenticationAnswer(Call const& call)
{
    Client const client = UngrantedClientOf(call.json);
    if (!client.IsValid())
        return;
    std::string const keyfortUrl = readString(call.json, "keyfortURL");
    std::string const serviceUrl = readString(call.json, "serviceURL");
    int const code = call.json.ReadInteger("internalReturnCode");
    // The answer is examined only when the request itself succeeded. CASValidate may still give
    // null, and that refuses the client just as a non-zero code does.
    ConnectionInfos* identity =
        code == 0 ? context.CASValidate(keyfortUrl, serviceUrl, client.GetIP(), readString(call.json, "xml")) : nullptr;
    bool const granted = AuthenticationAnswer(identity, client, keyfortUrl, serviceUrl,
                                              readString(call.json, "serviceTicket"), code);
    // The entry leaves the map before anything is replayed or rejected. The loop below then runs
    // over messages it owns, even if treating one of them changes the map, and the text quoted on
    // rejection stays valid until this method returns.
    auto held = ungrantedMessages.extract(client);
    if (!granted) {
        StringView const first =
            held.empty() || held.mapped().held.empty() ? StringView() : payloadText(held.mapped().held.front().second);
        RejectUngranted(client, first);
        return;
    }
    if (held.empty())
        return;
    // Treated here, in their order, before anything of the client already queued.
    for (auto& [header, payload] : held.mapped().held) {
        // Tested before each message, because treating the previous one may have closed or
        // rejected the client; the rest is then dropped.
        if (client.IsRejected() || client.IsClosed())
            break;
        Input input(client, header, payload, nullptr);
        engine.DoInterpret(*this, input);
    }
}

void Hypervisor::OnRegistryTimeout(Call const& call)
{
    Client const client = UngrantedClientOf(call.json);
    if (!client.IsValid())
        return;
    // The event stored the tenant used for the request, and FindTenant looks in the message first,
    // so the error names the tenant that was really asked for.
    std::string const tenant = FindTenant(client, call.json);
    PublishError("The hypervisor is unable to retrieve the KeyfortURL from the Dirhall (" + settings->GetRegistryURL() +
                     ") with the given tenant (" + tenant + ")",
                 true);
    PublishError("The hypervisor rejects the node '" + readString(call.json, "pool") + "' due to authentication error",
                 true);
    delayedEvents.Remove("rejectUnauthenticatedByTimeout", client.Get());
    ungrantedMessages.erase(client);
    engine.ClientRemoved(client);
    client.Reject();
}

void Hypervisor::OnRejectUnauthenticatedByTimeout(Call const& call)
{
    Client const client = UngrantedClientOf(call.json);
    if (!client.IsValid())
        return;
    PublishError("The hypervisor did not receive the Credentials in time and closes the Connection" +
                     GetPoolNameForAMessage(client),
                 true);
    // This deadline has just fired, so only that of a validation still running is left to remove.
    // A late answer to it will find no client awaiting a grant.
    delayedEvents.Remove("authTimeout", client.Get());
    ungrantedMessages.erase(client);
    ClientRemoved(client);
    client.Reject();
}

void Hypervisor::OnRegistryAnswer(Call const& call)
{
    Client const client = UngrantedClientOf(call.json);
    if (!client.IsValid())
        return;
    // The answer has arrived, so its timeout must not fire later and reject a client that is now
    // being served.
    delayedEvents.Remove("registryTimeout", client.Get());
    JSON::JIStream const createNode = call.json.ReadObject("createNode");
    std::string const pool = readString(call.json, "pool");
    std::string const serviceUrl = readString(call.json, "serviceURL");
    // An empty URL is how a failed lookup shows here; it ends like a registry timeout, with the
    // client removed and rejected.
    if (serviceUrl.empty()) {
        PublishError("The hypervisor is unable to retrieve the KeyfortURL from the Dirhall (" +
                         settings->GetRegistryURL() + ") with the given tenant (" + FindTenant(client, createNode) +
                         ")",
                     true);
        PublishError("The hypervisor rejects the node '" + pool + "' due to authentication error", true);
        delayedEvents.Remove("rejectUnauthenticatedByTimeout", client.Get());
        ungrantedMessages.erase(client);
        engine.ClientRemoved(client);
        client.Reject();
        return;
    }
    // Another declaration of the identifier may have been answered while this one waited.
    if (RefusedAsDuplicate(client, pool, readString(createNode, "identifier")))
        return;
    JSON::JOStream credentials;
    credentials.Add("waitingCredentials", true);
    credentials.Add("from", "ZOK.Hypervisor");
    settings->Granting(credentials, serviceUrl);
    // The URL is attached to the client before the credentials are sent, so it is in place when
    // the client replies with its ticket.
    client.PrepareGranting(serviceUrl);
    JSON::JOStream answer;
    // An empty pool marks a monitor: it gets its credentials alone, and its grant deadline has
    // been running since the gate received "graph".
    if (pool.empty()) {
        answer.Add("credentials", credentials);
        engine.SendText(client, answer.ToMessage(), SendOptions());
        return;
    }
    FillForSetId(answer, createNode, pool, client.Get(), &credentials);
    engine.SendText(client, answer.ToMessage(), SendOptions());
    if (PoolResource* resource = GetPoolResource(pool))
        resource->IncrementNumberOfNodes();
    CreateNodeEnd(createNode, client, pool, nullptr);
    // The delay counts from this point, after the credentials were sent, so the node has the full
    // time to obtain and present its ticket.
    ArmGrantDeadline(client, settings->GetAuthTimeoutInSeconds());
}

// ---- The service secret

void Hypervisor::OnSecretStored(Call const& call)
{
    unsigned sec = 0, usec = 0;
    getCurrentTime(sec, usec);
    // The cast comes before the product, which would overflow 32 bits from 4295 seconds on. For
    // example, 2 s and 5 µs give 2000005.
    lastSecretTime = uint64_t(sec) * 1000000 + usec;
    settings->SetSecret(call.json);
}

void Hypervisor::OnSecretAsked(Call const& call)
{
    GraphNode const* node = GetNode(call.sender);
    // The pool must match exactly, unlike the prefix test made on grant: "zok.local.other" is
    // refused. A sender without a node is refused too and is reported with an empty name.
    if (!node || node->GetPool() != "zok.local.credentials") {
        PublishError("An unauthorized node '" + (node ? node->GetPool() : std::string()) + "' has requested the Secret",
                     true);
        return;
    }
    JSON::JOStream secret;
    settings->GetSecret(secret);
    Answer(call.channel, secret);
}

} // namespace ZOK
