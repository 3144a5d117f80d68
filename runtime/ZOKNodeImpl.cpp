// Node start-up: ports, the hypervisor link, listeners and the "createNode"
// registration; the threads, stopping, joining, reconnection and published errors.
#include "ZOKNodeImpl.h"

#include "ZOKBinaryWriter.h"
#include "ZOKConnectionInfos.h"
#include "ZOKConnector.h"
#include "ZOKContext.h"
#include "ZOKEngine.h"
#include "ZOKEnvironment.h"
#include "ZOKGranting.h"
#include "ZOKHeader.h"
#include "ZOKInProcessChannel.h"
#include "ZOKJIStream.h"
#include "ZOKJOStream.h"
#include "ZOKLog.h"
#include "ZOKMessage.h"
#include "ZOKNode.h"
#include "ZOKNodePoolImpl.h"
#include "ZOKOutgoing.h"
#include "ZOKPortsRange.h"
#include "ZOKRunSync.h"
#include "ZOKSendOptions.h"
#include "ZOKSharedMemory.h"
#include "ZOKTask.h"
#include "ZOKTls.h"
#include "ZOKUrlInfos.h"

#include <cstdlib>
#include <functional>
#include <memory>
#include <system_error>
#include <unistd.h>

namespace ZOK {

namespace {

bool startsWith(std::string const& text, char const* prefix)
{
    // compare clamps the length to the text, so a text shorter than the prefix simply compares
    // unequal: "zo" does not start with "zok.".
    return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

std::string quoted(std::string const& text) { return "\"" + text + "\""; }

// "index" of "createNode": the number after the last ":" of "ZOK_NODE_INDEX" when
// what stands before it is this pool (0 when other characters follow the number).
bool nodeIndex(std::string const& value, std::string const& poolName, int& index)
{
    // The last colon is the separator, so a pool name may hold colons itself: "a:b:3" gives pool
    // "a:b" and index 3.
    size_t colon = value.rfind(':');
    if (colon == std::string::npos || value.compare(0, colon, poolName) != 0 || colon != poolName.size())
        return false;
    // Set before the digits are read, so a value that names this pool but carries no usable number
    // still yields a defined index: "calc:12x" and a number above 0x7FFFFFFF both give 0.
    index = 0;
    long long number = 0;
    size_t i = colon + 1;
    // The limit is tested after each digit, so number stays far below the range of long long
    // however many digits follow.
    for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i)
        if ((number = number * 10 + (value[i] - '0')) > 0x7FFFFFFF)
            return true;
    if (i == value.size())
        index = static_cast<int>(number);
    // True means that the variable names this pool, not that its number was usable. Start relies
    // on this to set launchedForPool_.
    return true;
}

// Indexed by listener kind in Start's loop, so the order must follow the kConnection values that
// Listen switches on.
char const* const kListenFailures[kListenerKinds] = {
    "Failed to create ctx connection",
    "Failed to create shm connection",
    "Failed to create socket connection",
    "Failed to create websocket connection",
};

} // namespace

bool canMonitor(std::string const& poolName) { return !startsWith(poolName, "zok."); }

// Differs from canMonitor on the empty name: an empty pool name is reserved, yet canMonitor still
// accepts it.
bool isReservedPoolName(std::string const& poolName) { return poolName.empty() || startsWith(poolName, "zok."); }

NodeImpl::NodeImpl(std::string const& poolName) : NodeImpl(poolName, NodeSettings(), true) {}

// Members are initialised in the order the class declares them, so connectors_ and outputs_ must
// stay declared before engine_, which is handed both.
NodeImpl::NodeImpl(std::string const& poolName, NodeSettings const& settings, bool hold)
    : poolName_(poolName), settings_(settings), hypervisor_(ClientId::From(0, ClientId::kHypervisor), nullptr),
      outputs_(hold), engine_(new Engine(connectors_, outputs_, canMonitor(poolName), poolName))
{
}

NodeImpl::~NodeImpl()
{
    // A thread left running would outlive everything it uses: it is stopped and joined.
    if (ioThread_.joinable()) {
        // The I/O thread runs the engine's loop, so the engine is told to stop before the join;
        // the other way round the join could wait forever.
        engine_->Stop();
        ioThread_.join();
    }
    engine_->Close(nullptr);
    std::map<std::string, NodePoolImpl*> pools;
    {
        // The table is emptied under the mutex and the pools are closed after it is released, so
        // closing a pool does not run under the node mutex.
        std::lock_guard lock(mutex_);
        pools.swap(pools_);
    }
    for (auto& [name, pool] : pools) {
        // Handles the application keeps may outlive the node: they must not reach it.
        pool->Close();
        pool->Detach();
        // Gives up the table's reference. It comes last because the pool must not be touched
        // afterwards.
        pool->Release();
    }
    // Released, not deleted: node handles hold references of their own on the engine, which can
    // therefore outlive this node.
    engine_->Release();
}

// ---- start-up

namespace {

// The errors waiting on one thread, bound to the node whose guard opened the queue.
struct Deferred {
    NodeImpl const* node;
    // Each entry is a complete publishing call, run in the order the errors were raised.
    std::vector<std::function<void()>> errors;
};
// Null while no DeferredErrors lives on the thread. Being thread-local it needs no lock, and
// errors raised on other threads are not delayed by it.
thread_local Deferred* deferred = nullptr;

} // namespace

// Outermost is decided per thread, not per node: a guard nested inside another node's guard opens
// no queue, and the errors of its own node are then published at once.
NodeImpl::DeferredErrors::DeferredErrors(NodeImpl& node) : node_(node), outermost_(!deferred)
{
    if (outermost_)
        deferred = new Deferred{&node, {}};
}

NodeImpl::DeferredErrors::~DeferredErrors()
{
    if (!outermost_)
        return;
    // The thread's pointer is cleared before the queue runs. The queued calls enter PublishError
    // again and must take the direct path; otherwise they would append to the vector being walked
    // and never be published.
    std::unique_ptr<Deferred> held(std::exchange(deferred, nullptr));
    for (auto const& publish : held->errors)
        publish();
}

void NodeImpl::PublishToContext(ContextImpl& context, std::string const& message)
{
    // The message is copied into the closure but the context is held by reference, so the context
    // must live until the outermost guard goes.
    if (deferred && deferred->node == this)
        deferred->errors.push_back([&context, message] { context.PublishError(message); });
    else
        context.PublishError(message);
}

// Tries the ports of the range in turn and hands the first one that can be reserved to the
// callback. An empty range counts as success and leaves the callback uncalled; an exhausted one
// gives E_FAIL.
Result NodeImpl::ReservePortRange(std::string const& range, std::function<void(int)> const& reserved)
{
    if (range.empty())
        return S_OK;
    PortsRange ports(range);
    for (int port = ports.GetPort(); port >= 0; port = ports.GetPort()) {
        int taken = port;
        if (SocketConnector::Reserve(taken, settings_.onlyLocal)) {
            reserved(taken);
            return S_OK;
        }
    }
    return E_FAIL;
}

Result NodeImpl::Start(ContextImpl& context)
{
    // A stopped engine is not started again, and this also keeps a late reconnection from
    // reopening the link.
    if (engine_->IsStopped())
        return E_FAIL;
    std::string const prefix = "A node from pool '" + poolName_ + "' can't start. ";
    // A listener already open keeps its port: a reconnection reserves nothing again.
    bool socketOpen = false;
    // Both flags are read in a scope of their own because listenersMutex_ is not recursive and the
    // Listen calls further down take it again.
    bool webOpen = false;
    {
        std::lock_guard lock(listenersMutex_);
        socketOpen = !!socketConnector_;
        webOpen = !!webSocketConnector_;
    }
    if (!socketOpen) {
        // A copy, because the callback changes settings_ while the range is in use and the error
        // text must still quote the range that was asked for.
        std::string range = settings_.socketRange;
        if (failed(ReservePortRange(range, [this](int port) { settings_.SetSocketPort(port); }))) {
            PublishToContext(context, prefix + "Cannot listen on any port within the range " + quoted(range));
            return E_FAIL;
        }
    }
    if (!webOpen) {
        std::string range = settings_.webSocketRange;
        if (failed(ReservePortRange(range, [this](int port) { settings_.SetWebSocketPort(port); }))) {
            PublishToContext(context,
                             prefix + "Cannot listen on any websocket port within the range " + quoted(range));
            return E_FAIL;
        }
    }
    JSON::JOStream registration;
    bool const withHypervisor = !context.NoHypervisor();
    if (!withHypervisor) {
        // Without a hypervisor no "setId" will bring a number, so the node draws its own. It is
        // stored before the listeners open, since LocalListen refuses while the number is -1.
        nodeId_.store(Constraint::UniqueId(Criterion()));
        if (node_)
            node_->OnHypervisorConnect();
    } else {
        // The registration is built up here but queued only at the end of Start, once the link and
        // the listeners exist, so a start that fails midway registers nothing.
        registration.Add("_", "createNode");
        registration.Add("pool", StringView(poolName_));
        registration.Add("identifier", StringView(GetIdentifier()));
        registration.Add("revision", kProtocolRevision);
        if (settings_.containerized)
            registration.Add("containerized", true);
        if (settings_.directConnection)
            registration.Add("direct", true);
        if (!settings_.podId.empty())
            registration.Add("podId", StringView(settings_.podId));
        if (!settings_.privateIp.empty())
            registration.Add("hostname", StringView(settings_.privateIp));
        if (!settings_.tenant.empty()) {
            // Written only the first time: a reconnecting start runs beside the compute
            // thread, which reads it without the node mutex.
            if (std::string normalised = ConnectionInfos::TenantId(settings_.tenant); normalised != settings_.tenant)
                settings_.tenant = normalised;
            registration.Add("tenant", StringView(settings_.tenant));
        }
        registration.Add("user", StringView(getUsername()));
        if (char const* value = std::getenv("ZOK_NODE_INDEX"); value && *value) {
            int index = 0;
            if (nodeIndex(value, poolName_, index)) {
                // Set even when the number after the pool name is malformed; the index sent is 0
                // then.
                launchedForPool_ = true;
                registration.Add("index", index);
            }
        }
        std::string const& url = context.GetHypervisorUrl();
        // The libraries are loaded only when the hypervisor's or the proxy's URL calls for them,
        // so a plain connection works on a machine without them.
        if (needSSL(url, settings_.proxyUrl) && !sslInit()) {
            PublishToContext(context, prefix + "ZOKSSL/ZOKCrypto librairies can't be loaded");
            return E_FAIL;
        }
        if (context.UseSocket()) {
            if (!engine_->HypervisorConnect(hypervisor_, url)) {
                PublishToContext(context, prefix + "No Hypervisor was found listening on " + url);
                return E_FAIL;
            }
            // The process id is announced over the socket link alone; the web branch below leaves
            // it out.
            registration.Add("pid", static_cast<int>(getpid()));
        } else if (!engine_->HypervisorWebConnect(hypervisor_, url, settings_)) {
            std::string text = prefix + "No Hypervisor was found listening on " + url;
            // A proxy URL may carry a user name and password, which must not reach the error
            // handler in clear.
            if (!settings_.proxyUrl.empty())
                text += " through proxy " + maskUrlCredentials(settings_.proxyUrl);
            PublishToContext(context, text);
            return E_FAIL;
        }
    }
    std::vector<JSON::JOStream> listeners;
    JSON::JIStream const noRequest;
    for (int kind = 0; kind < kListenerKinds; ++kind) {
        if (!settings_.connectionTypes[kind])
            continue;
        JSON::JOStream answer;
        // A kind whose listener is already open answers S_FALSE, which does not count as a
        // failure, so a reconnecting start passes over it.
        if (failed(Listen(kind, answer, noRequest))) {
            PublishToContext(context, kListenFailures[kind]);
            return E_FAIL;
        }
        listeners.push_back(answer);
    }
    if (withHypervisor) {
        // Only the answer of the first enabled kind is sent: with shared memory and socket both
        // enabled, the registration carries the shared memory one.
        if (!listeners.empty())
            registration.Add("listen", listeners.front());
        // Put at the front because other messages for the hypervisor may be queued already, and
        // "createNode" has to precede them.
        engine_->PushFrontOutput(hypervisor_, toHeader(false), registration.ToMessage().AsBinary(), nullptr);
    }
    // Set last: ExecuteAsync takes a non-null context as the sign that the node ran already, so a
    // first start that failed can be tried again.
    context_ = &context;
    return S_OK;
}

Result NodeImpl::ExecuteAsync(ContextImpl& context, NodeInterpreter* interpreter, void* owner)
{
    if (context_)
        return S_FALSE;
    Result rc = Start(context);
    if (failed(rc))
        return rc;
    // Held from the registration until the I/O thread is stored, so code on the new threads that
    // needs the node mutex waits until the set-up is complete.
    std::unique_lock lock(mutex_);
    context.AddNode(this, owner);
    // Remembered for Join, which takes the node out of the context only when it has no owner.
    unowned_ = owner == nullptr;
    engine_->Start(interpreter, poolName_.c_str());
    // Nobody pumps a node run this way: without its compute thread it would take messages
    // in and never treat them.
    // A failed launch leaves nothing of the node in the registry: the caller deletes it.
    if (interpreter && !engine_->IsThreaded()) {
        engine_->Stop();
        context.RemoveNode(this);
        return E_FAIL;
    }
    try {
        ioThread_ = std::thread([this] { DoExecute(); });
    } catch (std::system_error const&) {
        // No I/O thread: nothing can run the node. Its compute thread ends before the node
        // may go, outside the node mutex, which the interpreter takes.
        engine_->Stop();
        context.RemoveNode(this);
        lock.unlock();
        engine_->WaitForInterpret();
        return E_FAIL;
    }
    setThreadName(ioThread_, (poolName_ + " I/O").c_str());
    return S_OK;
}

// Without a context an empty hook is passed.
void NodeImpl::DoExecute() { engine_->Execute(*this, context_ ? context_->OnBinarySent() : Engine::SentHook()); }

void NodeImpl::Interpret() { engine_->Interpret(*this); }

CallbackResult NodeImpl::Callback() { return engine_->Callback(*this); }

Result NodeImpl::Stop()
{
    if (engine_->IsStopped())
        return S_FALSE;
    JSON::JOStream removed;
    removed.Add("_", "clientRemoved");
    // Queued before the engine stops, while it can still take output. Without a hypervisor
    // SendText drops it.
    SendText(Link(), removed);
    engine_->Stop();
    return S_OK;
}

Node* NodeImpl::Join()
{
    // A thread cannot join itself, so a call made on the I/O thread skips the wait instead of
    // throwing.
    if (ioThread_.joinable() && ioThread_.get_id() != std::this_thread::get_id())
        ioThread_.join();
    if (context_ && unowned_)
        context_->RemoveNode(this);
    return node_;
}

bool NodeImpl::IsStopped() const { return engine_->IsStopped(); }

std::string NodeImpl::GetIdentifier() const
{
    std::lock_guard lock(mutex_);
    return settings_.identifier;
}

Client NodeImpl::GetHypervisor()
{
    // The result is ignored: after a failed reconnection the caller still gets the link as it
    // stands, possibly without a transport.
    Reconnect();
    return Link();
}

Client NodeImpl::Link() const
{
    std::lock_guard lock(linkMutex_);
    return hypervisor_;
}

// A link dropped on "webAdded" has no transport: the next use opens a new one.
Result NodeImpl::Reconnect()
{
    // Declared before the lock, hence destroyed after it: errors raised by Start are published
    // once the node mutex is free.
    DeferredErrors published(*this);
    std::lock_guard lock(mutex_);
    // Read without linkMutex_: the link is replaced under both mutexes, so holding the node mutex
    // is enough here.
    ClientImpl* link = getImpl(hypervisor_);
    if (!context_ || !mayDisconnect_.load() || (link && link->transport.load() && !link->IsClosed()))
        return S_FALSE;
    // Raised before Start, so that identifiers completed for the new link differ from those of the
    // old one. Only the low byte takes part, so generation 256 looks like generation 0.
    generation_.fetch_add(1);
    return Start(*context_);
}

std::string NodeImpl::GetUrl(int kind) const
{
    std::lock_guard lock(listenersMutex_);
    switch (kind) {
    case kConnectionCtx:
        // This kind has no connector object; its URL comes from the node number alone. The other
        // kinds give an empty string until their listener is open.
        return CtxConnectorInfos{nodeId_.load()}.GetUrl();
    case kConnectionShm:
        return shmConnector_ ? ShmConnectorInfos{shmConnector_->GetKey()}.GetUrl() : std::string();
    case kConnectionSocket:
        return socketConnector_ ? SocketConnectorInfos{socketConnector_->GetPort(), socketConnector_->IsTls()}.GetUrl()
                                : std::string();
    case kConnectionWeb:
        if (!webSocketConnector_)
            return {};
        return WebConnectorInfos{webSocketConnector_->GetPort(), webSocketConnector_->IsTls(),
                                 webSocketConnector_->GetUrl(), webSocketConnector_->IsNoSelfConnect()}
            .GetUrl();
    default:
        return {};
    }
}

std::string NodeImpl::GetUniqueName() const
{
    std::lock_guard lock(mutex_);
    // With uuid "u" and node number 12 this gives "u/12/".
    return uuid_ + "/" + std::to_string(nodeId_.load()) + "/";
}

void NodeImpl::WriteHypervisorInfo(BinaryWriter& writer) const
{
    std::lock_guard lock(mutex_);
    writer.WriteString(uuid_);
}

std::string NodeImpl::ErrorMessage(std::string const& text) const
{
    // For pool 'calc' and identifier 'n1' the message begins "A node from pool 'calc' with the
    // identifier 'n1' "; the text follows directly, so it should read on from there.
    std::string message = "A node from pool '" + poolName_ + "' ";
    std::string identifier = GetIdentifier();
    if (!identifier.empty())
        message += "with the identifier '" + identifier + "' ";
    return message + text;
}

void NodeImpl::PublishError(std::string const& text)
{
    // The log entry is written at once even when publishing is deferred. The raw text is passed on
    // because the form with a source adds the pool and identifier itself.
    Log::Error(ErrorMessage(text));
    PublishError(text, ContextImpl::kDefaultErrorSource);
}

void NodeImpl::PublishErrorWithoutLog(std::string const& text) { PublishError(text, ContextImpl::kDefaultErrorSource); }

void NodeImpl::PublishError(std::string const& text, char const* source)
{
    if (deferred && deferred->node == this) {
        // The text is copied but source is kept as a bare pointer, so it must point to characters
        // that live until the guard goes, such as a literal.
        deferred->errors.push_back([this, text, source] { PublishError(text, source); });
        return;
    }
    std::string message = ErrorMessage(text);
    if (context_)
        context_->PublishError(message, source);
    JSON::JOStream command;
    command.Add("_", "publishError");
    command.Add("message", StringView(message));
    // Goes over the link as it is. GetHypervisor would try to reconnect, and a failing
    // reconnection publishes errors itself.
    SendText(Link(), command);
}

Result NodeImpl::SendText(Client const& client, JSON::JOStream const& command)
{
    return SendText(client, command.ToMessage());
}

Result NodeImpl::SendText(Client const& client, Message const& message)
{
    // Without hypervisor nothing would ever take what is queued for one.
    if (context_ && context_->NoHypervisor())
        return S_FALSE;
    return engine_->SendText(client, message, SendOptions());
}

// ---- listeners

Result NodeImpl::Listen(int kind, JSON::JOStream& answer, JSON::JIStream const& request)
{
    // Shared by Start, which passes an empty request, and by callers with a real one. Only the two
    // socket kinds read the request.
    switch (kind) {
    case kConnectionCtx:
        return LocalListen(answer);
    case kConnectionShm:
        return ShmListen(answer);
    case kConnectionSocket:
        return SocketListen(answer, request);
    case kConnectionWeb:
        return WebSocketListen(answer, request);
    default:
        return E_FAIL;
    }
}

Result NodeImpl::LocalListen(JSON::JOStream& answer)
{
    int id = nodeId_.load();
    // The number is -1 until it is assigned, and an address built from it would name no node.
    if (id == -1)
        return E_FAIL;
    answer.Add("_", "listen!");
    CtxConnectorInfos{id}.Serialize(answer);
    return S_OK;
}

Result NodeImpl::ShmListen(JSON::JOStream& answer)
{
    {
        std::lock_guard lock(listenersMutex_);
        if (shmConnector_)
            return S_FALSE;
    }
    unsigned int key = settings_.shmSeed;
    ShmConnector* connector = ShmConnector::Create(key);
    if (!connector)
        return E_FAIL;
    {
        std::lock_guard lock(listenersMutex_);
        // The unique_ptr owns the connector; connectors_ is given a reference to the same object.
        shmConnector_.reset(connector);
    }
    connectors_.Add(*connector);
    answer.Add("_", "listen!");
    ShmConnectorInfos{connector->GetKey()}.Serialize(answer);
    RunSync::ExportForZNT("ZOK_NODE_SHM_URL", ShmConnectorInfos{connector->GetKey()}.GetUrl());
    return S_OK;
}

Result NodeImpl::SocketListen(JSON::JOStream& answer, JSON::JIStream const& request)
{
    return OpenSocketListener(false, answer, request);
}

Result NodeImpl::WebSocketListen(JSON::JOStream& answer, JSON::JIStream const& request)
{
    return OpenSocketListener(true, answer, request);
}

// Opens the socket or web socket listener and fills in the "listen!" answer. The node's own
// certificate and port range win over those in the request. S_FALSE, with the answer left
// untouched, when that listener is open already.
Result NodeImpl::OpenSocketListener(bool web, JSON::JOStream& answer, JSON::JIStream const& request)
{
    {
        std::lock_guard lock(listenersMutex_);
        if (web ? !!webSocketConnector_ : !!socketConnector_)
            return S_FALSE;
    }
    std::string certificate = settings_.certificate;
    std::string privateKey = settings_.privateKey;
    // Certificate and key are taken from the request together, so a key from the settings is never
    // paired with a requested certificate.
    if (certificate.empty() && request.Exist("certificate")) {
        certificate = request.ReadStringView("certificate").ToString();
        privateKey = request.ReadStringView("privateKey").ToString();
    }
    bool const tls = !certificate.empty();
    std::string error;
    if (tls && !sslInit())
        error = "can't listen because ssl/crypto librairies can't be loaded";
    else if (tls && !sslLoad(certificate.c_str(), privateKey.c_str()))
        error = "can't listen because the certificate or privatekey is invalid";
    // Either side can restrict the listener to local peers; a request cannot lift the node's own
    // restriction.
    bool const local = settings_.onlyLocal || request.ReadBoolean("onlyLocal");
    std::string const& own = web ? settings_.webSocketRange : settings_.socketRange;
    std::string const ports = own.empty() ? request.ReadStringView("range").ToString() : own;
    SocketConnector* connector = nullptr;
    int port = -1;
    // With a TLS error no port is tried: connector stays null and the failure branch below reports
    // that error.
    if (error.empty()) {
        PortsRange range(ports);
        for (int next = range.GetPort(); next >= 0 && !connector; next = range.GetPort()) {
            port = next;
            connector = web ? WebSocketConnector::Create(port, tls, local) : SocketConnector::Create(port, tls, local);
        }
    }
    // Written before the outcome is known, so a failure is answered too: a socket listener then
    // reports port -1.
    answer.Add("_", "listen!");
    if (!connector) {
        if (web)
            WebConnectorInfos{}.Serialize(answer);
        else
            SocketConnectorInfos{-1, tls}.Serialize(answer);
        char const* kind = web ? "websocket" : "socket";
        // The errors are published before listenersMutex_ is taken, so an error handler that asks
        // for GetUrl does not block on it.
        if (!error.empty())
            PublishError(error);
        else if (!ports.empty())
            PublishError(std::string("can't listen on these ") + kind + " ports: [" + ports + "]");
        else
            PublishError(std::string("can't listen on any ") + kind + " ports");
        return E_FAIL;
    }
    connectors_.Add(*connector);
    std::lock_guard lock(listenersMutex_);
    if (!web) {
        socketConnector_.reset(connector);
        SocketConnectorInfos{connector->GetPort(), tls}.Serialize(answer);
        RunSync::ExportForZNT("ZOK_NODE_SOCKET_URL", SocketConnectorInfos{connector->GetPort(), tls}.GetUrl());
        return S_OK;
    }
    // The cast holds because the web case created the connector through
    // WebSocketConnector::Create.
    auto* webConnector = static_cast<WebSocketConnector*>(connector);
    webSocketConnector_.reset(webConnector);
    std::string url = settings_.publicAddress;
    if (url.empty() && !settings_.hostname.empty())
        url = (tls ? "wss://" : "ws://") + settings_.hostname + ":" + std::to_string(connector->GetPort());
    // Custom headers or a proxy in the settings are enough to set the flag.
    bool const noSelfConnect = !settings_.GetHeaders().empty() || !settings_.proxyUrl.empty();
    // Stored in the connector as well as in the answer, so that GetUrl later builds its URL from
    // the same values.
    webConnector->SetWebSocketInfos(url, noSelfConnect);
    WebConnectorInfos const infos{connector->GetPort(), tls, url, noSelfConnect};
    infos.Serialize(answer);
    RunSync::ExportForZNT("ZOK_NODE_WEB_URL", infos.GetUrl());
    return S_OK;
}

void NodeImpl::LocalConnect(Client const& peerClient, unsigned long long clientId, LocalIPC& peerChannel,
                            Engine* peerEngine)
{
    engine_->LocalConnect(peerClient, clientId, peerChannel, peerEngine);
}

} // namespace ZOK
