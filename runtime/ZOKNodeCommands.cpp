// The node side of the JSON command protocol: what reaches the interpreter, who may
// send which command, the registration answer, listening and connecting on the
// hypervisor's request, arriving and departing peers, and the authentication of peers.
#include "ZOKNodeImpl.h"

#include "ZOKAuthenticationClientNode.h"
#include "ZOKAuthenticationSettings.h"
#include "ZOKBinary.h"
#include "ZOKChannel.h"
#include "ZOKChannelId.h"
#include "ZOKChannelImpl.h"
#include "ZOKChannelInfos.h"
#include "ZOKConnectionInfos.h"
#include "ZOKContext.h"
#include "ZOKEngine.h"
#include "ZOKGranting.h"
#include "ZOKHeader.h"
#include "ZOKJIStream.h"
#include "ZOKJOStream.h"
#include "ZOKMessage.h"
#include "ZOKNode.h"
#include "ZOKNodePoolImpl.h"
#include "ZOKQuoteReceived.h"
#include "ZOKSendOptions.h"
#include "ZOKUrlInfos.h"

#include <cstring>
#include <vector>

namespace ZOK {

namespace {

// Who may send a command: the hypervisor link, the process itself (the engine's
// internal client), a peer node, or the engine's own notice of a closed transport.
enum Senders : unsigned {
    // Separate bits, so that a table row can allow several senders: kHypervisor | kSelf is 3, and
    // one bit in common with the sender's mask is enough.
    kHypervisor = 1,
    kSelf = 2,
    kPeer = 4,
    kEngineNotice = 8,
};

// One value for each action of Dispatch, not for each name: "load!", "stopAnswer" and "status?"
// share UserText.
enum class Command {
    SetId,
    Ping,
    IdAnswer,
    Listen,
    ConnectTo,
    ClientRemoved,
    WebAdded,
    Close,
    Stop,
    SetIdentifier,
    MonitorMessages,
    CallOnHypervisorStopping,
    ClientClosed,
    SetPool,
    CloseId,
    CallOnNodeStopping,
    UserText,
    SelectTimeout,
    Callback,
    ClientRejected,
};

// A command name as it appears in the message, the OR of the senders allowed to use it, and the
// action it selects.
struct CommandRow {
    char const* name;
    unsigned senders;
    Command command;
};

// A name missing here is reported as unknown; a listed name from a sender outside its mask is
// reported as invalid. A new command needs a row here and a case in Dispatch.
constexpr CommandRow kCommands[] = {
    {"setId", kHypervisor, Command::SetId},
    {"ping", kHypervisor, Command::Ping},
    {"id!", kHypervisor | kSelf, Command::IdAnswer},
    {"listen?", kHypervisor, Command::Listen},
    {"connect!", kHypervisor | kSelf, Command::ConnectTo},
    {"clientRemoved", kHypervisor | kSelf, Command::ClientRemoved},
    {"webAdded", kHypervisor, Command::WebAdded},
    {"close", kHypervisor | kSelf, Command::Close},
    {"stop", kHypervisor | kSelf, Command::Stop},
    {"setIdentifier", kHypervisor, Command::SetIdentifier},
    {"monitorMessages", kHypervisor, Command::MonitorMessages},
    {"callOnHypervisorStopping", kHypervisor | kSelf, Command::CallOnHypervisorStopping},
    {"clientClosed", kEngineNotice, Command::ClientClosed},
    {"setPool", kPeer, Command::SetPool},
    {"closeId", kPeer, Command::CloseId},
    {"callOnNodeStopping", kPeer, Command::CallOnNodeStopping},
    {"load!", kHypervisor, Command::UserText},
    {"stopAnswer", kHypervisor, Command::UserText},
    {"status?", kHypervisor, Command::UserText},
    {"selectTimeout", kSelf, Command::SelectTimeout},
    {"callback", kSelf, Command::Callback},
    {"clientRejected", kSelf, Command::ClientRejected},
};

// Exact, case-sensitive match. The sizes are compared first because the view need not end with a
// zero byte, and because memcmp must not read past either name.
CommandRow const* findCommand(StringView const& name)
{
    for (CommandRow const& row : kCommands)
        if (name.Size() == std::strlen(row.name) && std::memcmp(name.Data(), row.name, name.Size()) == 0)
            return &row;
    return nullptr;
}

// Gives the mask that Dispatch compares with a row. A control input from a peer gives 4 | 8 = 12
// and so matches both "setPool" (4) and "clientClosed" (8); one from the hypervisor link gives 1 |
// 8 = 9. The internal client gives 2 whatever the type.
unsigned senderOf(int type, Client const& sender)
{
    // Only the engine makes control inputs ("setPool" and "closeId" of a peer it re-tags,
    // "clientClosed" of any transport, the hypervisor link's included, it makes).
    unsigned const notice = type == kMessageControl ? unsigned(kEngineNotice) : 0u;
    if (sender.IsHypervisor())
        return kHypervisor | notice;
    if (sender.IsInternal())
        return kSelf;
    return kPeer | notice;
}

// A payload without data gives an empty view, so no view is built on a null pointer.
StringView payloadText(Binary const& payload)
{
    return payload.GetData() ? StringView(payload.GetData(), payload.GetSize()) : StringView();
}

std::string readString(JSON::JIStream const& in, char const* key) { return in.ReadStringView(key).ToString(); }

// The value is a JSON integer (digits, an optional minus) that fits in 32 signed bits:
// a wider one would read as 0.
bool isInteger(JSON::JIStream const& in, char const* key)
{
    StringView raw = in.ReadRawObject(key);
    if (!raw.Size())
        return false;
    // A lone "-" leaves no digit after the sign and is refused below.
    bool const negative = raw.Data()[0] == '-';
    unsigned long i = negative ? 1 : 0;
    if (i == raw.Size())
        return false;
    // The range is tested after each digit, so value stays at or below 2147483648 before the next
    // multiplication and cannot overflow 64 bits. "2147483647" and "-2147483648" pass,
    // "2147483648" does not.
    long long value = 0;
    for (; i < raw.Size(); ++i) {
        if (raw.Data()[i] < '0' || raw.Data()[i] > '9')
            return false;
        value = value * 10 + (raw.Data()[i] - '0');
        if (value > (negative ? 0x80000000LL : 0x7FFFFFFFLL))
            return false;
    }
    return true;
}

// Tells a string from a number or an object by its opening quote alone; the two quotes of an empty
// string are the shortest value accepted.
bool isString(JSON::JIStream const& in, char const* key)
{
    StringView raw = in.ReadRawObject(key);
    return raw.Size() >= 2 && raw.Data()[0] == '"';
}

bool isObject(JSON::JIStream const& in, char const* key)
{
    StringView raw = in.ReadRawObject(key);
    return raw.Size() >= 2 && raw.Data()[0] == '{';
}

// The generation fills bits 56 to 63 of a client identifier.
constexpr unsigned long long kGenerationShift = 56;

// A client without connection infos gives default ones, not ChannelInfos::none.
ChannelInfos infosOf(Client const& client)
{
    ConnectionInfos const* infos = client.GetConnectionInfos();
    return infos ? ChannelInfos(*infos) : ChannelInfos();
}

} // namespace

// Builds the key under which the engine knows a peer: the peer bits from the command and this
// node's generation in the top byte. Only the low 8 bits of the generation count: 259 gives 3,
// that is 0x0300000000000000. Commands that name a peer must go through here before FindClient can
// match it.
unsigned long long NodeImpl::Completed(JSON::JIStream const& command) const
{
    return (ClientId::From(command) & ClientId::kPeerBits) |
           (static_cast<unsigned long long>(generation_.load() & 0xFF) << kGenerationShift);
}

// ---- interpreter

Result NodeImpl::OnText(int type, Client const& sender, StringView const& message, Channel& channel)
{
    // Only the engine's control inputs of a peer are commands; anything else a peer
    // sends is the application's, and a stopping notice of a peer stays a notice.
    if (sender.IsUser() && type != kMessageControl && type != kMessageHypervisorStopping) {
        // Set by HandleClose. What peers still send afterwards is dropped as if handled, since the
        // application has been told that the hypervisor is gone.
        if (hypervisorClosed_.load())
            return S_OK;
        return node_ ? node_->OnText(message, channel) : E_NOTIMPL;
    }
    JSON::JIStream command;
    if (!command.ParseView(message)) {
        PublishError("received an invalid message: " + quoteReceived(message));
        return 1;
    }
    StringView name = commandName(command);
    // "setPool" and "closeId" also allow a peer as sender. Without this test a peer could have
    // them run by sending them as a stopping notice.
    if (sender.IsUser() && type == kMessageHypervisorStopping && name.ToStd() != "callOnNodeStopping") {
        PublishError("received an invalid message: " + quoteReceived(message));
        return S_OK;
    }
    return Dispatch(type, name, command, sender, message, channel);
}

Result NodeImpl::OnBinary(int type, Client const& sender, Binary const& payload, Channel& channel)
{
    // Commands are text, so a binary payload has a use only when a peer sends it to the
    // application; the others are swallowed without an error.
    if (type == kMessageControl || !sender.IsUser() || hypervisorClosed_.load())
        return S_OK;
    return node_ ? node_->OnBinary(payload, channel) : E_NOTIMPL;
}

bool NodeImpl::OnSubscribe(StringView const& topic) { return node_ ? node_->OnSubscribe(topic) : true; }

void NodeImpl::OnInvalidMessage(int, Client const&, Binary const& payload)
{
    PublishError("received an invalid message: " + quoteReceived(payloadText(payload)));
}

void NodeImpl::Loop(double now) { delayedEvents_.Push(now, *engine_); }

void NodeImpl::ClientClosed(Client const& client)
{
    // Without a context, or when the context does not use sockets, nothing is reported from here.
    if (!client.IsWebSocket() || !context_ || !context_->UseSocket())
        return;
    JSON::JOStream removed;
    removed.Add("_", "webRemoved");
    removed.Add("force", true);
    client.Serialize(removed);
    SendText(Link(), removed);
}

// On the receiving path, under the clients' lock: the pools are told on the compute
// thread, where "callOnHypervisorStopping" arrives.
void NodeImpl::StopPending(unsigned delayedTimeout)
{
    // The pushed input comes back to Dispatch from the engine's internal client, which is why the
    // row of this command allows kSelf as well as the hypervisor.
    JSON::JOStream command;
    command.Add("_", "callOnHypervisorStopping");
    command.Add("delayedTimeout", delayedTimeout);
    engine_->PushInput(command.ToMessage());
}

Result NodeImpl::Dispatch(int type, StringView const& name, JSON::JIStream const& command, Client const& sender,
                          StringView const& message, Channel& channel)
{
    // Both refusals below publish an error and return S_OK: the sender gets no answer, and the
    // connection goes on.
    CommandRow const* row = findCommand(name);
    if (!row) {
        PublishError("received an unknown message: " + quoteReceived(message));
        return S_OK;
    }
    if (!(row->senders & senderOf(type, sender))) {
        PublishError("received an invalid message: " + quoteReceived(message));
        return S_OK;
    }
    switch (row->command) {
    case Command::SetId:
        HandleSetId(command, sender);
        break;
    case Command::Ping: {
        JSON::JOStream pong;
        pong.Add("_", "pong");
        channel.AnswerText(pong.ToMessage());
        break;
    }
    case Command::IdAnswer:
        HandleIdMsg(command);
        break;
    case Command::Listen:
        HandleListen(command, channel);
        break;
    case Command::ConnectTo:
        HandleConnectMsg(command, channel);
        break;
    // An unknown or already invalid client is skipped, so a repeated notice does nothing. The test
    // of Exist keeps a command without an identifier from being taken for one that names a client.
    case Command::ClientRemoved:
        if (ClientId::Exist(command))
            if (Client client = engine_->FindClient(Completed(command)); client.GetImpl() && client.IsValid())
                RemovePeer(client);
        break;
    case Command::WebAdded:
        HandleWebAdded(command);
        break;
    case Command::Close:
        HandleClose();
        break;
    case Command::Stop:
        engine_->Stop();
        break;
    case Command::SetIdentifier: {
        // The identifier is shared with other threads and changes only under the node mutex.
        std::lock_guard lock(mutex_);
        settings_.identifier = readString(command, "identifier");
        break;
    }
    case Command::MonitorMessages:
        StartMonitoring();
        break;
    // The pools are collected under the mutex and told after its release, so that no pool code
    // runs while the node is locked. They are told before the application, whose callback may stop
    // the node.
    case Command::CallOnHypervisorStopping: {
        unsigned delay = command.ReadUnsigned("delayedTimeout");
        std::vector<NodePoolImpl*> pools;
        {
            std::lock_guard lock(mutex_);
            for (auto& [poolName, pool] : pools_)
                pools.push_back(pool);
        }
        for (NodePoolImpl* pool : pools) {
            Client client = engine_->GetClientFromPool(pool);
            pool->StopPending(client, delay);
        }
        if (!node_) {
            PublishError("received an unknown message: " + quoteReceived(message));
            break;
        }
        // The application's result becomes the result of the command; most other cases end in
        // S_OK.
        return node_->OnHypervisorStopping(StoppingInfos(delay));
    }
    case Command::ClientClosed:
        HandleClientClosed(sender);
        break;
    case Command::SetPool:
        HandleSetPool(command, sender, message, channel);
        break;
    // The record names the sender as the engine knows it, not an identifier read from the command,
    // and "reduced" is added only when it is true.
    case Command::CloseId: {
        JSON::JOStream removed;
        removed.Add("_", "webRemoved");
        if (command.ReadBoolean("reduced"))
            removed.Add("reduced", true);
        sender.Serialize(removed);
        SendText(Link(), removed);
        break;
    }
    case Command::CallOnNodeStopping:
        if (!node_) {
            PublishError("received an unknown message: " + quoteReceived(message));
            break;
        }
        node_->OnNodeStopping(ChannelId(*engine_, sender.Get()), StoppingInfos(command.ReadUnsigned("delayedTimeout")));
        break;
    // The application receives the whole JSON message, command name included, through the same
    // callback as a peer's text.
    case Command::UserText:
        if (!node_) {
            PublishError("received an unknown message: " + quoteReceived(message));
            break;
        }
        return node_->OnText(message, channel);
    case Command::SelectTimeout:
        HandleSelectTimeout(command);
        break;
    case Command::Callback:
        HandleCallback(command);
        break;
    // Comes from this process and goes to the hypervisor unchanged.
    case Command::ClientRejected:
        SendText(Link(), Message(message));
        break;
    }
    return S_OK;
}

// ---- registration

void NodeImpl::HandleSetId(JSON::JIStream const& command, Client const& sender)
{
    // A negative identifier is refused because -1 in nodeId_ means that the node is not registered
    // yet.
    if (!isInteger(command, "id") || command.ReadInteger("id") < 0) {
        PublishError("received a setId without a usable identifier");
        return;
    }
    int previous;
    {
        // The exchange gives back the old identifier, by which the end of this method tells a
        // first registration from a later one.
        std::lock_guard lock(mutex_);
        uuid_ = readString(command, "uuid");
        previous = nodeId_.exchange(command.ReadInteger("id"));
        usageEnabled_.store(command.ReadBoolean("usage"));
    }
    // The ticket is put at the front of the queue before the outputs are released, so that it
    // leaves ahead of everything already waiting for the hypervisor.
    JSON::JOStream ticket;
    if (SendTicketIfCredentials(sender, command, ticket))
        engine_->PushFrontOutput(Link(), toHeader(false), ticket.ToMessage().AsBinary(), nullptr);
    engine_->GetOutputs().Release();
    if (command.ReadBoolean("monitor"))
        StartMonitoring();
    // Called on the first registration only: going from -1 to 7 calls it, going from 7 to 9 does
    // not. It comes last, when the uuid and the identifier are in place and the outputs are
    // released.
    if (node_ && previous == -1)
        node_->OnHypervisorConnect();
}

// Stores the credentials a command carries and, when the other end waits for a proof, fills ticket
// with a "proxyValidate" record. False means that there is no ticket to send, not that the
// credentials were refused: they may have been stored all the same.
bool NodeImpl::SendTicketIfCredentials(Client const& client, JSON::JIStream const& command, JSON::JOStream& ticket)
{
    if (!command.Exist("credentials"))
        return false;
    JSON::JIStream credentials = command.ReadObject("credentials");
    // granting_ gives up ownership while Read works on the plain pointer, and takes back whatever
    // held is afterwards, also when Read fails.
    Granting* held = granting_.release();
    bool const read = AuthenticationSettingsImpl::Read(credentials, held);
    granting_.reset(held);
    if (!read || !granting_ || !credentials.ReadBoolean("waitingCredentials") || !context_)
        return false;
    VEXUnicodeString url;
    VEXUnicodeString serviceTicket;
    // The application's callback supplies the service and its ticket; any result but zero ends the
    // attempt.
    if (context_->CallGetServiceUrlAndTicket(*granting_, url, serviceTicket) != 0) {
        PublishError("doesn't receive a S_OK from the GetServiceUrlAndTicket call-back");
        return false;
    }
    ticket.Add("_", "proxyValidate");
    ticket.Add("serviceURL", url);
    ticket.Add("serviceTicket", serviceTicket);
    if (!settings_.tenant.empty())
        ticket.Add("tenant", StringView(settings_.tenant));
    // The other end counts as granted as soon as the ticket is ready, before it is sent or
    // answered.
    client.Grant();
    return true;
}

void NodeImpl::StartMonitoring()
{
    // The engine's monitor is started before the mutex is taken; only the walk over the pools
    // needs the lock.
    engine_->StartMonitor(*this);
    std::lock_guard lock(mutex_);
    for (auto& [name, pool] : pools_)
        pool->Monitor();
}

// ---- selections answered

NodePoolImpl* NodeImpl::FindNodePool(JSON::JIStream const& command) const
{
    // Only looks up: an unknown pool gives null, and the answers that name it are dropped by the
    // callers.
    std::lock_guard lock(mutex_);
    auto it = pools_.find(readString(command, "pool"));
    return it == pools_.end() ? nullptr : it->second;
}

void NodeImpl::HandleIdMsg(JSON::JIStream const& command)
{
    NodePoolImpl* pool = FindNodePool(command);
    if (!pool)
        return;
    Criterion criterion = Constraint::UnSerialize(command);
    // An answer with a status brings no peer. Status 2 disconnects the pool for this criterion,
    // and other values change nothing.
    if (command.Exist("status")) {
        if (command.ReadInteger("status") == 2)
            pool->Disconnect(criterion, *engine_);
        return;
    }
    unsigned long long id = Completed(command);
    // A peer that only claimed the identifier answers no selection: the answer waits for
    // the peer the hypervisor brokers.
    Client client = engine_->FindClient(id);
    // Otherwise the criterion is stored under the identifier. HandleSetPool finds it there by
    // HasStoredMessage and takes it as proof that the hypervisor named this peer.
    if (client.GetImpl() && client.IsValid() && client.IsBrokered())
        pool->SetId(client, criterion);
    else
        engine_->StoreMessage(id, criterion);
}

void NodeImpl::HandleSelectTimeout(JSON::JIStream const& command)
{
    if (NodePoolImpl* pool = FindNodePool(command))
        pool->SelectTimeout(Constraint::UnSerialize(command));
}

void NodeImpl::HandleCallback(JSON::JIStream const& command)
{
    // The callback is moved out and erased under the mutex but called after its release, so it may
    // itself use the node. Being erased first, it runs once: a second message with the same "cbId"
    // finds nothing.
    std::function<void()> callback;
    {
        std::lock_guard lock(mutex_);
        if (!callbacks_)
            callbacks_ = std::make_unique<Callbacks>();
        auto it = callbacks_->find(command.ReadUint64("cbId"));
        if (it == callbacks_->end())
            return;
        callback = std::move(it->second);
        callbacks_->erase(it);
    }
    // Calling an empty std::function would throw.
    if (callback)
        callback();
}

// ---- listening and connecting

void NodeImpl::HandleListen(JSON::JIStream const& request, Channel& channel)
{
    // The mask leaves 0 to 255, so a negative type cannot pass the test against kListenerKinds
    // below: -1 becomes 255.
    int const type = request.ReadInteger("type") & 0xFF;
    // Published once the node mutex is released: the context's error handler is the
    // application's.
    std::vector<std::string> conflicts;
    {
        std::lock_guard lock(mutex_);
        if (request.Exist("casTag")) {
            settings_.limitToCASUser = settings_.limitToTenant = true;
            std::string tag = readString(request, "casTag");
            // The first tag received fixes the user. A different one later is reported and leaves
            // the setting as it was, but the request is still carried out.
            if (settings_.casUser.empty())
                settings_.casUser = tag;
            else if (settings_.casUser != tag)
                conflicts.push_back("Invalid castTag <" + tag + "> received, while <" + settings_.casUser +
                                    "> is already set");
        } else if (request.Exist("lfu")) {
            // Sets the limits without naming a user: the first peer accepted by
            // CheckLimitsToFirstUserTenant then fixes user and tenant.
            settings_.limitToCASUser = settings_.limitToTenant = true;
        }
        // Tested apart from the user tag, so one request may set both.
        if (request.Exist("hostTag")) {
            settings_.limitToTenant = true;
            std::string tag = ConnectionInfos::TenantId(readString(request, "hostTag"));
            if (settings_.tenant.empty())
                settings_.tenant = tag;
            else if (settings_.tenant != tag)
                conflicts.push_back("Invalid hostTag <" + tag + "> received, while <" + settings_.tenant +
                                    "> is already set");
        } else if (request.Exist("lft")) {
            settings_.limitToTenant = true;
        }
        // Comes after "hostTag" and fills only an empty tenant, so it gives way to a value already
        // set and raises no conflict.
        if (request.Exist("tenant") && settings_.tenant.empty())
            settings_.tenant = ConnectionInfos::TenantId(readString(request, "tenant"));
        // A socket or web socket listener is told who will come: that peer's introduction
        // is brokered, and it is sent the pool's join messages.
        if ((type == kConnectionWeb || type == kConnectionSocket) && isInteger(request, "id") &&
            isInteger(request, "hypervisorId") && announced_.size() < kMaxAnnounced)
            announced_.insert(ClientId::From(request) & ClientId::kPeerBits);
    }
    for (std::string const& conflict : conflicts)
        PublishError(conflict);
    // A web listener's answer starts as a copy of the request, so the fields that came with it go
    // back; other kinds start empty.
    JSON::JOStream answer;
    if (type == kConnectionWeb)
        answer = JSON::JOStream(request);
    Result rc = type < kListenerKinds ? Listen(type, answer, request) : E_FAIL;
    // An unsupported kind is answered with an empty record, and its E_FAIL then stops the node.
    if (type >= kListenerKinds)
        answer = JSON::JOStream();
    // With S_FALSE nothing is answered from here.
    if (rc == S_FALSE)
        return;
    channel.AnswerText(answer.ToMessage());
    // The answer goes out before the stop, so that the hypervisor still gets a reply to its
    // request.
    if (failed(rc))
        Stop();
}

void NodeImpl::HandleConnectMsg(JSON::JIStream const& request, Channel&)
{
    int const kind = request.ReadInteger("type");
    // An order that names no peer is refused naming none: (0, 0) may be a real client.
    bool const named = isInteger(request, "id") && isInteger(request, "hypervisorId");
    // Only what every kind needs is tested here; the port, the url and the shared-memory number
    // are looked at in their own cases.
    bool const wellFormed =
        named && isString(request, "pool") && isInteger(request, "type") && isObject(request, "name");
    unsigned long long const id = Completed(request);
    // Tells the hypervisor that its order failed, naming the peer if the order did and kInvalid
    // otherwise. The reason is optional.
    auto rejected = [&](char const* reason) {
        JSON::JOStream notice;
        notice.Add("_", "clientRejected");
        ClientId::Serialize(notice, named ? id : ClientId::From(0, ClientId::kInvalid));
        if (reason)
            notice.Add("reason", reason);
        SendText(Link(), notice);
    };
    if (!wellFormed) {
        rejected(nullptr);
        return;
    }
    if (Client known = engine_->FindClient(id); known.GetImpl() && known.IsValid() && !known.IsClosed()) {
        // A live brokered peer makes this a repeated order, and its connection is kept.
        if (known.IsBrokered())
            return;
        // Claimed by a peer nobody announced: the identity is the brokered peer's.
        RemovePeer(known);
    }
    std::string const poolName = readString(request, "pool");
    NodePoolImpl* pool = GetNodePool(poolName);
    if (!pool)
        return;
    // This node's own identity as the order gives it, used for the local connection and sent in
    // "setPool" so that the peer knows who introduces itself.
    unsigned long long const me = ClientId::From(request.ReadObject("name"));
    Client client;
    switch (kind) {
    // Without a context the client stays empty and takes the failure path after the switch, as
    // does every case that breaks early.
    case kConnectionCtx:
        if (context_)
            client = engine_->LocalConnect(*context_, id, me);
        break;
    case kConnectionShm:
        client = engine_->ShmConnect(id, request.ReadUnsigned("shm"));
        if (!client.IsValid() || client.IsClosed())
            PublishError("can't connect to the node from pool '" + poolName + "' via shared memory");
        break;
    case kConnectionSocket: {
        int port = request.ReadInteger("port");
        // A missing or useless port opens nothing and publishes no error; the hypervisor still
        // gets the rejection below.
        if (port <= 0)
            break;
        std::string ip = readString(request, "ip");
        client = engine_->Connect(id, ip, port, request.ReadBoolean("ssl"));
        if (!client.IsValid() || client.IsClosed())
            PublishError("can't connect to the node from pool '" + poolName + "' on " + ip + ":" +
                         std::to_string(port));
        break;
    }
    case kConnectionWeb: {
        std::string url = readString(request, "url");
        // A url with -1 as its port cannot be reached, so no connection is tried.
        if (url.find(":-1") != std::string::npos)
            break;
        client = engine_->WebConnect(id, url, settings_);
        if (!client.IsValid() || client.IsClosed()) {
            PublishError("can't connect to the node from pool '" + poolName + "' on " + url);
        } else if (!settings_.tenant.empty()) {
            client.SetIP(settings_.tenant);
            if (ConnectionInfos* infos = client.GetConnectionInfos())
                infos->SetHostAndTenantId(settings_.tenant);
        }
        break;
    }
    default:
        break;
    }
    // The common end of every failed connection. The unusable client takes the identifier first,
    // so that the calls after it concern the right peer: what was stored for it is handled, then
    // the engine and the pool let it go. Kind None is cleaned up in the same way, but the
    // hypervisor is not told.
    if (!client.IsValid() || client.IsClosed()) {
        if (kind != static_cast<int>(ConnectionType::None))
            rejected(nullptr);
        client.Set(id);
        engine_->PushMessage(id, client, *pool);
        engine_->ClientRemoved(client);
        pool->Remove(client);
        return;
    }
    // Set before the client joins the pool. HandleIdMsg accepts only brokered peers as answers,
    // and HandleClientClosed leaves their end to the hypervisor.
    client.SetBrokered();
    JSON::JOStream setPool;
    setPool.Add("_", "setPool");
    setPool.Add("pool", StringView(poolName_));
    ClientId::Serialize(setPool, me);
    // Read once, before the client joins the pool, so that the choices below all rest on the same
    // state. True means that a selection of this node still waits in the pool.
    bool const pending = pool->HasPending();
    if (kind == kConnectionWeb) {
        JSON::JOStream ticket;
        if (SendTicketIfCredentials(client, request, ticket))
            setPool.Add("subMessage", ticket);
        // HandleWebAdded drops the hypervisor link only once mayDisconnect_ is set.
        // "canDisconnect" makes the peer's HandleSetPool send "webAdded" to its own hypervisor.
        if (settings_.canDisconnectFromHypervisor && pending) {
            mayDisconnect_.store(true);
            setPool.Add("canDisconnect", true);
        }
    } else if (isObject(request, "onBehalf")) {
        // The hypervisor names this identity for this pair: it may be granted.
        JSON::JIStream onBehalf = request.ReadObject("onBehalf");
        // The client takes the infos over, so the refusal below does not delete them. The identity
        // is attached first, checked against the limits next, and granted only after that.
        auto* infos = new ConnectionInfos(context_, onBehalf);
        infos->Update(granting_.get());
        client.PrepareGranting(infos);
        if (!CheckLimitsToFirstUserTenant(client.GetConnectionInfos())) {
            // The peer is refused, not the hypervisor link that carried the command.
            rejected("Unauthorized User/Tenant");
            client.Set(id);
            engine_->PushMessage(id, client, *pool);
            engine_->ClientRemoved(client);
            pool->Remove(client);
            return;
        }
        client.Grant();
        setPool.Add("onBehalf", JSON::JOStream(onBehalf));
    }
    // One side calls OnNodeConnect: this one when no selection of its own waits, and then
    // "noCallback" keeps the peer from doing so; otherwise the peer.
    bool const callback = !pending && node_;
    if (!pending)
        setPool.Add("noCallback", true);
    // Introduced before anything the application sends it from its callback.
    engine_->PushOutput(client, toHeader(false, 0, kMessagePeerCommand), setPool.ToMessage().AsBinary(), nullptr);
    if (callback) {
        // Set before the callback, so that RemovePeer reports the departure of a peer whose
        // arrival was reported. The callback's result is not used here.
        client.SetDisconnectCallback(true);
        node_->OnNodeConnect(ChannelId(*engine_, client.Get()), infosOf(client));
    }
    // The client joins after "setPool" is queued, so the pool's waiting messages follow the
    // introduction.
    pool->Add(client);
    engine_->PushMessage(id, client, *pool);
}

void NodeImpl::HandleSetPool(JSON::JIStream const& command, Client const& sender, StringView const& message,
                             Channel& channel)
{
    // A connection introduces one peer of one pool: another pool named later would have the
    // node make and keep a pool object per message.
    if (NodePoolImpl* current = sender.GetPool(); current && current->GetName() != readString(command, "pool")) {
        PublishError("received an invalid message: " + quoteReceived(message));
        return;
    }
    // A pool name that is not a string, or a missing identifier, ends the command without an
    // error.
    NodePoolImpl* pool = isString(command, "pool") ? GetNodePool(readString(command, "pool"), true) : nullptr;
    if (!pool || !ClientId::Exist(command))
        return;
    // The sender took the identifier it names as the engine received it: it speaks for
    // itself alone, never for another client of that number.
    Client client = sender;
    unsigned long long const id = client.Get();
    // The peer may have gone before its introduction was handled; it is then cleaned up in the
    // same order as a failed connection in HandleConnectMsg.
    if (!client.GetImpl() || !client.IsValid() || client.IsClosed()) {
        engine_->PushMessage(id, client, *pool);
        engine_->ClientRemoved(client);
        pool->Remove(client);
        return;
    }
    // Announced by a "listen?", named by the hypervisor's answer to a selection of this node
    // (which listens when the peer's hypervisor orders before its own), or come by a link that
    // only a peer sent here can reach: brokered before it joins, so that it may take the
    // pool's balanced messages.
    if (TakeAnnounced(id) || engine_->HasStoredMessage(id) || client.IsPrivateLink())
        client.SetBrokered();
    pool->Add(client);
    // A peer that was not brokered joins the pool but gets nothing stored under its identifier:
    // that waits for the peer the hypervisor names.
    if (client.IsBrokered())
        engine_->PushMessage(id, client, *pool);
    // The peer said that it may leave its hypervisor. This report lets the hypervisor know that
    // the direct connection stands.
    if (command.ReadBoolean("canDisconnect")) {
        JSON::JOStream added;
        added.Add("_", "webAdded");
        ClientId::Serialize(added, id);
        SendText(Link(), added);
    }
    // Without credentials of its own the node asks for no ticket, so a web peer is known by its
    // address alone. A tenant from the settings replaces that address before it is read.
    if (client.IsWebSocket() && !granting_) {
        if (!settings_.tenant.empty()) {
            client.SetIP(settings_.tenant);
            if (ConnectionInfos* infos = client.GetConnectionInfos())
                infos->SetHostAndTenantId(settings_.tenant);
        }
        std::string address = client.GetIP();
        if (!address.empty())
            client.Grant(new ConnectionInfos(nullptr, address));
    }
    // A peer's own "onBehalf" claim on a socket or shared-memory link proves nothing:
    // it is not granted, and the application sees the peer as unauthenticated.
    if (node_ && !client.NeedDisconnectCallback() && !command.ReadBoolean("noCallback") && !Compare(client)) {
        // AuthenticationCheckpointStop sets this same flag when it calls OnNodeConnect, and the
        // test above then skips the peer, so its arrival is not reported twice.
        client.SetDisconnectCallback(true);
        node_->OnNodeConnect(channel.GetId(), channel.GetInfos());
    }
}

bool NodeImpl::TakeAnnounced(unsigned long long id)
{
    std::lock_guard lock(mutex_);
    // An announcement serves once: the first call erases it and gives true, a second gives false.
    // The identifier is masked as in HandleListen, so the generation bits do not matter.
    return announced_.erase(id & ClientId::kPeerBits) > 0;
}

// ---- departures

void NodeImpl::HandleClientClosed(Client const& client)
{
    // Losing the hypervisor ends the node, unless it has announced that it may go on without; the
    // closed link is then treated like any other client below.
    if (client.IsHypervisor() && !mayDisconnect_.load()) {
        engine_->Stop();
        return;
    }
    // The hypervisor tells of the end of the peers it brokered; a peer nobody announced
    // goes at once, or its record and pool would stay.
    if ((!client.IsWebSocket() || (context_ && context_->UseSocket())) && context_ && !context_->NoHypervisor() &&
        client.IsBrokered())
        return;
    // Also reached by brokered peers when no "clientRemoved" can be counted on: without a context,
    // without a hypervisor, or for web sockets when the context does not use sockets.
    RemovePeer(client);
}

void NodeImpl::RemovePeer(Client const& client)
{
    if (node_ && client.NeedDisconnectCallback()) {
        // Cleared before the callback, so that a second removal of the same peer does not report
        // it again. The callback runs while the engine and the pool still know the client.
        client.SetDisconnectCallback(false);
        node_->OnNodeDisconnect(ChannelId(*engine_, client.Get()));
    }
    engine_->ClientRemoved(client);
    if (NodePoolImpl* pool = client.GetPool())
        pool->Remove(client);
}

void NodeImpl::HandleWebAdded(JSON::JIStream const& command)
{
    // Held from the look at the pools to the drop: a selection registers and sends its
    // "id?" under the node mutex, so none goes out on a link about to be dropped.
    std::lock_guard lock(mutex_);
    // A selection waiting in one pool is enough to keep the link, because its answer comes over
    // it.
    bool pending = false;
    for (auto& [name, pool] : pools_)
        pending = pending || pool->HasPending();
    if (Client peer = engine_->FindClient(ClientId::From(command)); peer.GetImpl() && peer.IsValid())
        peer.SetCanClose();
    // A node that never announced it may disconnect would have no way back.
    if (pending || !engine_->CanClose() || !mayDisconnect_.load())
        return;
    // This copy keeps the connection reachable after hypervisor_ has been replaced by a client
    // without one; it is closed last, once Link() can no longer hand it out. linkMutex_ is taken
    // inside the node mutex, and other code that needs both must keep that order.
    Client link = hypervisor_;
    engine_->HypervisorRemoved(link);
    {
        std::lock_guard linkLock(linkMutex_);
        hypervisor_ = Client(ClientId::From(0, ClientId::kHypervisor), nullptr);
    }
    link.Close();
}

void NodeImpl::HandleClose()
{
    // Copied so that the pools are closed with the node mutex released.
    std::vector<NodePoolImpl*> pools;
    {
        std::lock_guard lock(mutex_);
        for (auto& [name, pool] : pools_)
            pools.push_back(pool);
    }
    for (NodePoolImpl* pool : pools)
        pool->Close();
    engine_->Close(node_);
    // A second "close" finds hypervisorClosed_ set and does not repeat the callback. The flag is
    // set after the callback, and from then on OnText and OnBinary drop what peers send.
    if (node_ && !hypervisorClosed_.load()) {
        node_->OnHypervisorDisconnect();
        mayDisconnect_.store(false);
        hypervisorClosed_.store(true);
    }
}

// ---- authentication of peers

bool NodeImpl::CheckLimitsToFirstUserTenant(ConnectionInfos* infos)
{
    // A peer without an identity is refused even when no limit is set.
    if (!infos)
        return false;
    std::string const& user = infos->CASUser();
    std::string const& tenantId = infos->TenantId();
    std::string refusal;
    {
        // A start that reconnects reads the tenant on the selecting thread, under it.
        std::lock_guard lock(mutex_);
        // Values already set must match. Empty ones are filled by the first accepted peer if a
        // limit asks for it: with limitToCASUser, a first peer "a" of tenant "t" fixes both, and a
        // later "b" is refused. Without limits or preset values all identities pass and nothing is
        // recorded.
        if (!settings_.casUser.empty() && settings_.casUser != user) {
            refusal = "Unexpected user <" + user + "> while expecting <" + settings_.casUser + ">";
        } else if (!settings_.tenant.empty() && settings_.tenant != tenantId) {
            refusal = "Unexpected tenant <" + tenantId + "> while expecting <" + settings_.tenant + ">";
        } else {
            if (settings_.casUser.empty() && settings_.limitToCASUser)
                settings_.casUser = user;
            if (settings_.tenant.empty() && (settings_.limitToCASUser || settings_.limitToTenant))
                settings_.tenant = tenantId;
        }
    }
    if (refusal.empty())
        return true;
    // Published with the node mutex released: the error handler is the application's.
    PublishError(refusal);
    return false;
}

bool NodeImpl::Reject(Client const& sender, Channel& channel)
{
    PublishError("rejects a Connection and closes it");
    // The channel is rejected while the engine still holds the client, and only then is the client
    // taken off the list.
    channel.Reject();
    // Out of the client list, the connection closes once the last handle on it goes.
    engine_->ClientRemoved(sender);
    // True is what AuthenticationCheckpointStop returns for a message that must go no further.
    return true;
}

// Stands in front of the normal handling while a sender still has to be granted. True means that
// the message was consumed here; false lets it go on, so an accepted "setPool" still reaches
// HandleSetPool.
bool NodeImpl::AuthenticationCheckpointStop(Client const& sender, Binary const& payload, Channel& channel)
{
    if (sender.IsRejected() || !granting_ || !sender.MustBeGranted())
        return false;
    StringView const message = payloadText(payload);
    JSON::JIStream command;
    // Text that does not parse is reported and dropped, but the sender is not rejected and may
    // still introduce itself.
    if (!command.ParseView(message)) {
        PublishError("received, before Authentication, an invalid message: " + quoteReceived(message));
        return true;
    }
    StringView name = commandName(command);
    // By their sender, never by their name alone: a peer may name its text anything.
    ChannelImpl const* impl = getImpl(channel);
    bool const notice = impl && Header::type(impl->GetHeader()) == kMessageControl;
    // Two messages pass before any authentication: the engine's notice of a closed transport, and
    // the hypervisor's "setId", which may bring new credentials.
    if ((name.ToStd() == "clientClosed" && notice) || (name.ToStd() == "setId" && sender.IsHypervisor()))
        return false;
    if (name.ToStd() != "setPool" || !isObject(command, "subMessage")) {
        PublishError("doesn't receive the setPool with the proxyValidate as subMessage. It receives: " +
                     quoteReceived(message));
        return Reject(sender, channel);
    }
    JSON::JIStream sub = command.ReadObject("subMessage");
    if (commandName(sub).ToStd() != "proxyValidate")
        return Reject(sender, channel);
    // A ticket without a tenant is judged by the address of its sender.
    std::string tenant = sub.Exist("tenant") ? readString(sub, "tenant") : sender.GetIP();
    std::string keyfortUrl = granting_->KeyfortURLStd();
    // A lookup is made only when the stored credentials name no validation url. On premise it uses
    // the fixed tenant "OnPremise", otherwise one derived from the peer's tenant.
    if (keyfortUrl.empty() && context_) {
        std::string tenantId = granting_->OnPremiseMode() ? "OnPremise" : ConnectionInfos::TenantId(tenant);
        keyfortUrl = AuthenticationClientNode::LookUp(
            *context_, granting_->RegistryURLStd(), tenantId, "keyfort", granting_->TimeoutInSeconds(),
            "unable to retrieve the KeyfortURL from the Dirhall (" + granting_->RegistryURLStd() +
                ") with the given tenant (" + tenantId + ")",
            this);
    }
    std::string serviceUrl = readString(sub, "serviceURL");
    std::string serviceTicket = readString(sub, "serviceTicket");
    Monitor("Authentication requested for " + keyfortUrl + " - " + serviceUrl, 0);
    int code = 0;
    ConnectionInfos* infos = context_ ? context_->ProxyValidate(keyfortUrl, serviceUrl, serviceTicket, tenant, code,
                                                                granting_->TimeoutInSeconds())
                                      : nullptr;
    // Also taken when there is no context; the code published is then still 0.
    if (!infos) {
        PublishError("cannot validate the following Credentials: " + keyfortUrl + " - " + serviceUrl + " - " +
                     std::to_string(code));
        return Reject(sender, channel);
    }
    if (!CheckLimitsToFirstUserTenant(infos)) {
        // The infos belong to this method until Grant takes them over, so a refusal before that
        // must delete them.
        delete infos;
        return Reject(sender, channel);
    }
    infos->Update(granting_.get());
    // Copied before Grant, because the infos belong to the client afterwards.
    std::string user = infos->CASUser();
    sender.Grant(infos);
    // Set even if no callback follows: it makes RemovePeer report the departure, and keeps
    // HandleSetPool from announcing the peer a second time.
    sender.SetDisconnectCallback(true);
    Monitor("Authentication succeeded for " + user, 0);
    if (!node_)
        return false;
    Result rc = node_->OnNodeConnect(channel.GetId(), channel.GetInfos());
    // E_NOTIMPL counts as acceptance, because it is what a node that does not override
    // OnNodeConnect returns.
    if (rc >= 0 || rc == E_NOTIMPL)
        return false;
    // E_ABORT stops the whole node only if it was launched for a pool and no other client is
    // connected; in all other cases just this peer is refused.
    bool const stop = rc == E_ABORT && launchedForPool_ && !engine_->AreOtherClientsConnected(sender, nodeId_.load());
    PublishError(std::string("returns ") + rcToString(rc) + " from OnNodeConnect" + (stop ? " and is stopped" : ""));
    if (stop)
        Stop();
    return Reject(sender, channel);
}

} // namespace ZOK
