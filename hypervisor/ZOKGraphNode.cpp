// The node record: construction, process facts, listeners, availability, tagging, the
// idle deadline and memory figures.
#include "ZOKGraphNode.h"

#include "ZOKClock.h"
#include "ZOKConnectionInfos.h"
#include "ZOKContext.h"
#include "ZOKEngine.h"
#include "ZOKHeader.h"
#include "ZOKHypervisorInterpreter.h"
#include "ZOKJOStream.h"
#include "ZOKMessage.h"
#include "ZOKHypervisorSettingsImpl.h"
#include "ZOKPoolResource.h"
#include "ZOKPortsRange.h"
#include "ZOKProbes.h"
#include "ZOKSendOptions.h"

#include <atomic>
#include <filesystem>

namespace ZOK {

namespace {

uint32_t nowInSeconds() { return static_cast<uint32_t>(getCurrentTime()); }

std::string text(JSON::JIStream const& json, char const* key) { return json.ReadStringView(key).ToString(); }

// Two paths name one file once both are absolute; an empty path stays empty.
std::string absolutePath(std::string const& path)
{
    // Empty is handled first, because making it absolute could turn "not set" into a folder name.
    if (path.empty())
        return path;
    std::error_code error;
    // The overload with an error code does not throw; on failure the path is compared as it was
    // written. Symbolic links are not followed, so a link and its target count as different files.
    std::filesystem::path absolute = std::filesystem::absolute(path, error);
    return error ? path : absolute.string();
}

bool systemProcessMemory(int pid, uint64_t& bytes) { return getProcessMemory(bytes, pid); }

// Atomic so that the probe can be exchanged while other threads call it. Relaxed order is enough,
// since the pointer makes no other data visible.
std::atomic<GraphNode::ProcessMemoryProbe> processMemoryProbe{systemProcessMemory};

bool processMemory(int pid, uint64_t& bytes) { return GraphNode::ProcessMemory(pid, bytes); }

} // namespace

bool GraphNode::ProcessMemory(int pid, uint64_t& bytes)
{
    // A pid of 0 or less names no single process, so the probe is not called; bytes is then left
    // as it was.
    return pid > 0 && processMemoryProbe.load(std::memory_order_relaxed)(pid, bytes);
}

void GraphNode::SetProcessMemoryProbe(ProcessMemoryProbe probe)
{
    // Null puts the system's own probe back, so the stored pointer can be called without a test.
    processMemoryProbe.store(probe ? probe : systemProcessMemory, std::memory_order_relaxed);
}

TmpGrantedIfOnBehalf::TmpGrantedIfOnBehalf(Client const& client, ConnectionInfos const* infos)
{
    // When nothing is granted client_ is not set, and the destructor then leaves the client's own
    // rights alone.
    if (!infos || !MayActOnBehalf(client))
        return;
    client.Grant(new ConnectionInfos(*infos));
    // The address is kept for the destructor, so the client must outlive this object.
    client_ = &client;
}

TmpGrantedIfOnBehalf::TmpGrantedIfOnBehalf(Client const& client, JSON::JIStream const& message)
{
    if (!message.Exist("onBehalf") || !MayActOnBehalf(client))
        return;
    client.Grant(new ConnectionInfos(nullptr, message.ReadObject("onBehalf")));
    client_ = &client;
}

TmpGrantedIfOnBehalf::~TmpGrantedIfOnBehalf()
{
    if (client_)
        client_->Ungrant();
}

// Takes the host, port and start time from the declaration itself and looks up no pool resource.
// The other constructor takes the host from the settings, the port from the context, and sets its
// times from the clock.
GraphNode::GraphNode(Engine& engine, Client const& client, JSON::JIStream const& declaration,
                     ContextImpl const& context, HypervisorSettingsImpl& settings, std::string hypervisorHost)
    : engine_(engine), pool_(text(declaration, "pool")), identifier_(text(declaration, "identifier")),
      tenant_(text(declaration, "tenant")), client_(client), systemInfo_(declaration), context_(context),
      settings_(settings), distantIndex_(declaration.ReadInt32("distantId")),
      hypervisorPort_(declaration.ReadInt32("hypervisorPort")), hypervisorHost_(std::move(hypervisorHost)),
      startTime_(declaration.ReadUint32("start")),
      java_(declaration.ReadBoolean("java")), web_(declaration.ReadBoolean("web")),
      containerized_(declaration.ReadBoolean("containerized")), direct_(declaration.ReadBoolean("direct"))
{
}

// The pool resource is looked up with pool_, so pool_ must be declared before poolResource_ in the
// class: members are initialized in that order, not in the order written here.
GraphNode::GraphNode(Engine& engine, Client const& client, JSON::JIStream const& declaration,
                     ContextImpl const& context, HypervisorSettingsImpl& settings, Criterion const& criterion, int pid)
    : engine_(engine), pool_(text(declaration, "pool")), identifier_(text(declaration, "identifier")),
      tenant_(text(declaration, "tenant")), cmdLine_(Constraint::CmdLine(criterion)),
      estimatedMemory_(makeEstimatedMemory(Constraint::EstimatedMemoryInMB(criterion),
                                           Constraint::EstimatedGPUMemoryInMB(criterion))),
      client_(client), systemInfo_(declaration, settings.privateIP, pid), context_(context),
      settings_(settings), poolResource_(settings.GetPoolResource(pool_)),
      hypervisorPort_(context.GetHypervisorPort()), hypervisorHost_(settings.privateIP),
      java_(declaration.ReadBoolean("java")),
      web_(declaration.ReadBoolean("web")), containerized_(declaration.ReadBoolean("containerized")),
      direct_(declaration.ReadBoolean("direct"))
{
    uint32_t const now = nowInSeconds();
    // Three cases: under process services the node counts as provisioned and started now; with a
    // pid it is only provisioned, and its start time comes with UpdateClientAndSystemInfo; without
    // a pid it is started but was not provisioned here.
    if (settings.UseProcessServices()) {
        provisioningTime_ = startTime_ = now;
    } else if (pid != 0) {
        // Launched here: the process has yet to declare itself.
        provisioningTime_ = now;
    } else {
        startTime_ = now;
    }
}

GraphNode::~GraphNode()
{
    IndexSelects(nullptr);
    poolConnections_.AbortedSelects(settings_);
    // Mirrors PrepareWebSocketListening, which takes a port only for a local client; a port of
    // another host is not this hypervisor's to free.
    if (client_.IsLocal() && webSocketPort_ != 0)
        settings_.FreePort(webSocketPort_);
}

void GraphNode::Send(JSON::JOStream const& message) const
{
    engine_.SendText(client_, message.ToMessage(), SendOptions());
}

void GraphNode::UpdateClientAndSystemInfo(Client const& client, JSON::JIStream const& declaration)
{
    // The start is the moment of the declaration, not that of the launch, which stays in
    // provisioningTime_.
    startTime_ = nowInSeconds();
    direct_ = declaration.ReadBoolean("direct");
    containerized_ = declaration.ReadBoolean("containerized");
    java_ = declaration.ReadBoolean("java");
    client_ = client;
    systemInfo_.Update(declaration);
}

void GraphNode::RemovePid()
{
    JSON::JIStream ended;
    // The pid is changed the way a declaration would change it, by an update holding just this
    // field. ProcessMemory refuses -1, so no memory is read for a process that has ended.
    ended.Parse("{\"pid\":-1}");
    systemInfo_.Update(ended);
}

bool GraphNode::HasPrivatePool() const { return poolResource_ && poolResource_->IsPrivate(); }

bool GraphNode::CompareWebPort(int port, std::string const& host) const
{
    // An empty host matches on the port alone.
    return port == webSocketPort_ && (host.empty() || host == systemInfo_.GetHostname());
}

// The number in ready must be the numeric value of type, because IsListenerReady finds the flag by
// converting the type.
void GraphNode::Listening(ConnectionType type, size_t ready)
{
    adjacencies_.Listening(*this, type);
    listenerReady_[ready] = true;
}

void GraphNode::LocalListening() { Listening(ConnectionType::InProcess, 0); }

void GraphNode::ShmListening(unsigned key)
{
    // Key 0 is no key, and once a key is held later reports are ignored, so the adjacencies are
    // told just once.
    if (key == 0 || shmKey_ != 0)
        return;
    shmKey_ = key;
    Listening(ConnectionType::SharedMemory, 1);
}

void GraphNode::SocketListening(int port, bool ssl)
{
    socketPort_ = port;
    socketSsl_ = ssl;
    Listening(ConnectionType::Socket, 2);
}

void GraphNode::PrepareWebSocketListening(int port, bool ssl)
{
    // Ports are reserved for local clients only; for others the number is just recorded.
    if (client_.IsLocal()) {
        // A record holds one port, the one it gives back when it goes: a port it reported
        // before is given back now, and 0 (no port) is never held.
        if (webSocketPort_ != 0 && webSocketPort_ != port)
            settings_.FreePort(webSocketPort_);
        if (port != 0)
            settings_.UsePort(port);
    }
    webSocketPort_ = port;
    webSocketSsl_ = ssl;
}

void GraphNode::WebSocketListening(std::string const& url)
{
    url_ = url;
    Listening(ConnectionType::WebSocket, 3);
}

void GraphNode::WebSocketListening(std::string const& url, HypervisorInterpreter& interpreter)
{
    // The same address may be reported again; a different one is published as an error and the
    // first one stays.
    if (!url_.empty() && url_ != url) {
        interpreter.PublishError("A different url has already been transmitted for the web port " +
                                     std::to_string(webSocketPort_) + "\n" + url + " != " + url_,
                                 true);
        return;
    }
    WebSocketListening(url);
}

bool GraphNode::HasReceivedEarlyListen(ConnectionType type) const
{
    return earlyListen_ && IsListenerReady(type);
}

bool GraphNode::IsListenerReady(ConnectionType type) const
{
    // A negative type turns into a very large index, so the one size check covers both ends.
    auto const kind = static_cast<size_t>(type);
    return kind < listenerReady_.size() && listenerReady_[kind];
}

// Compares the listener a node reports with the settings: port range first, then whether TLS is
// on, then the two files. In-process and shared-memory listeners have no port to check and must
// not report TLS.
bool GraphNode::ValidateSettings(JSON::JIStream const& listenAnswer) const
{
    int const kind = listenAnswer.ReadInt32("type");
    bool tlsExpected = false;
    switch (static_cast<ConnectionType>(kind)) {
    case ConnectionType::InProcess:
    case ConnectionType::SharedMemory:
        break;
    case ConnectionType::Socket:
        if (!PortsRange(settings_.socketRange).WithinRange(listenAnswer.ReadInt32("port")))
            return false;
        // Sockets need both the switch and a certificate for TLS; for web sockets below, the
        // certificate alone turns it on.
        tlsExpected = settings_.sslForSocket && !settings_.certificate.empty();
        break;
    case ConnectionType::WebSocket:
        if (!PortsRange(settings_.webSocketRange).WithinRange(listenAnswer.ReadInt32("port")))
            return false;
        tlsExpected = !settings_.certificate.empty();
        break;
    default:
        // No listener of another kind exists: a report of one is refused.
        return false;
    }
    // A mismatch in either direction is refused, also TLS where none is expected.
    if (listenAnswer.ReadBoolean("ssl") != tlsExpected)
        return false;
    if (!tlsExpected)
        return true;
    // Relative paths on both sides are completed from this process's working directory.
    return absolutePath(text(listenAnswer, "certificate")) == absolutePath(settings_.certificate) &&
           absolutePath(text(listenAnswer, "privateKey")) == absolutePath(settings_.privateKey);
}

bool GraphNode::IsAvailable() const
{
    // Without a pool resource, or with an identifier, the connection limit and available_ are not
    // consulted.
    if (!poolResource_ || !identifier_.empty())
        return !IsStopped();
    if (!available_ || IsStopped())
        return false;
    // The limit itself is not allowed: with a maximum of 5, a node with 5 connections is no longer
    // available.
    return GetNbConnections() < poolResource_->GetMaxNumConnectionsPerNode();
}

bool GraphNode::IsAvailableForAll() const
{
    // Stricter than IsAvailable: a node already selected, named or tagged for a user or host is
    // not free for everyone, nor is one of an internal pool.
    return !beenSelected_ && IsAvailable() && identifier_.empty() && casTag_.empty() && hostTag_.empty() &&
           !isInternalPool(pool_);
}

bool GraphNode::CanSetIdentifier() const
{
    return !beenSelected_ && identifier_.empty() && !IsDistant() && WasProvisioned();
}

bool GraphNode::IsEstimatedMemoryOverride() const
{
    // Either half alone counts: their 32-bit sum could wrap to 0.
    return ramOf(estimatedMemory_) != 0 || gpuOf(estimatedMemory_) != 0;
}

bool GraphNode::IsCompatible(SelectableNode const& requester) const
{
    // A requester that is not a GraphNode gives null here and is not compatible.
    auto const* other = dynamic_cast<GraphNode const*>(&requester);
    return other && IsCompatible(*other);
}

bool GraphNode::IsCompatible(GraphNode const& other) const
{
    // Comes before the test for the same node, so a web node is not compatible with itself either.
    if (web_ && other.web_)
        return false;
    if (this == &other)
        return true;
    ConnectionInfos const* own = Infos();
    ConnectionInfos const* others = other.Infos();
    if (own && others && *own != *others)
        return false;
    if (!adjacencies_.IsCompatible(*this, other))
        return false;
    if (!others || !poolResource_)
        return true;
    // An empty tag means that no user has claimed the node yet, so it accepts the first one.
    if (poolResource_->IsLimitedToFirstCASUser() && !casTag_.empty() && casTag_ != others->CASUser())
        return false;
    if (poolResource_->IsLimitedToFirstTenant()) {
        // hostTag_ holds a host, so the tenant is worked out from it before comparing. Two hosts
        // of one tenant therefore match.
        std::string const tenant = ConnectionInfos::TenantId(hostTag_);
        if (!tenant.empty() && tenant != others->TenantId())
            return false;
    }
    return true;
}

void GraphNode::TagFor(GraphNode const& requester)
{
    ConnectionInfos const* infos = requester.Infos();
    if (!infos)
        return;
    // The user tag keeps its first value until it is cleared, while the host tag below also moves
    // to another host of the same tenant.
    if (casTag_.empty())
        casTag_ = infos->CASUser();
    if (hostTag_.empty() || ConnectionInfos::TenantId(hostTag_) == infos->TenantId())
        hostTag_ = infos->Host();
}

// Starts the idle period and returns the time at which it ends. A delay of 0 makes the node due at
// once; this happens with no pool resource, for a pre-declared node and for one above its soft
// memory limit.
double GraphNode::SetTimeout(HypervisorInterpreter* interpreter, bool reduced)
{
    double t = 0;
    if (poolResource_)
        t = reduced ? poolResource_->GetReducedTimeoutInSeconds() : poolResource_->GetTimeoutInSeconds();
    double delay = 0;
    // The memory is not measured for a pre-declared node, because the first test already decides.
    if (!IsPreDeclared() && !CheckSoftMemoryLimit(interpreter)) {
        delay = t;
        if (t > 0) {
            JSON::JOStream ping;
            ping.Add("_", "ping");
            Send(ping);
        }
    }
    available_ = false;
    // With a timeout of 300 s the deadline is the current time plus 300.
    deadline_ = getCurrentTime() + delay;
    reducedTimeout_ = reduced;
    // The tag survives the idle period only in a pool limited to its first user; elsewhere the
    // next requester may be another one. The host tag follows the same rule for tenants.
    if (!poolResource_ || !poolResource_->IsLimitedToFirstCASUser())
        casTag_.clear();
    if (!poolResource_ || !poolResource_->IsLimitedToFirstTenant())
        hostTag_.clear();
    return deadline_;
}

void GraphNode::EraseTimeout()
{
    // A negative value stands for no deadline, as it also does in Stop.
    deadline_ = -1.0;
    reducedTimeout_ = false;
}

void GraphNode::Stop()
{
    JSON::JOStream stop;
    stop.Add("_", "stop");
    Send(stop);
    // The end is recorded when the stop message has been handed over, without waiting for the
    // process to finish.
    endTime_ = nowInSeconds();
    deadline_ = -1.0;
}

void GraphNode::SendStop(JSON::JOStream const& request) const
{
    // Nothing is sent to a client that has already closed.
    if (client_.IsClosed())
        return;
    engine_.PushOutput(client_, toHeader(false, kMessageStop), request.ToMessage().AsBinary(), nullptr);
}

EstimatedMemory GraphNode::GetEstimatedMemory() const
{
    if (!poolResource_)
        return estimatedMemory_;
    // Each half falls back to the pool's figure separately: an own estimate of 0 MB RAM and 2048
    // MB GPU in a pool with 4096 and 1024 gives 4096 and 2048.
    uint32_t ram = ramOf(estimatedMemory_), gpu = gpuOf(estimatedMemory_);
    if (ram == 0)
        ram = static_cast<uint32_t>(poolResource_->GetEstimatedMemoryInMB());
    if (gpu == 0)
        gpu = static_cast<uint32_t>(poolResource_->GetEstimatedGPUMemoryInMB());
    return makeEstimatedMemory(ram, gpu);
}

// Lowers the free memory by what the process is still expected to take, since the system's figure
// covers only what it uses already. Without an estimate, a local client or a readable process,
// freeMB is left alone.
void GraphNode::AdjustMemory(int& freeMB) const
{
    int64_t estimate = ramOf(estimatedMemory_);
    if (estimate == 0 && poolResource_)
        estimate = poolResource_->GetEstimatedMemoryInMB();
    uint64_t bytes = 0;
    if (estimate < 1 || !client_.IsLocal() || !processMemory(GetPid(), bytes))
        return;
    int64_t const used = static_cast<int64_t>(bytes >> 20);
    // A process at or above its estimate is expected to take nothing more; this also keeps the
    // difference below positive.
    if (used >= estimate)
        return;
    int64_t const expected = estimate - used;
    // With an estimate of 4000, 1000 used and 10000 free, 3000 are still expected and 7000 remain;
    // with 2000 free the result stops at 0.
    freeMB = freeMB < expected ? 0 : static_cast<int>(freeMB - expected);
}

bool GraphNode::CheckSoftMemoryLimit(HypervisorInterpreter* interpreter)
{
    if (!poolResource_ || !client_.IsLocal())
        return false;
    uint64_t const limit = poolResource_->GetSoftMemoryLimitInMB();
    uint64_t bytes = 0;
    // A limit of 0 means none. A process that cannot be measured counts as below its limit.
    if (limit == 0 || !processMemory(GetPid(), bytes))
        return false;
    // The limit is turned into bytes for the comparison, so a single byte above it counts, while
    // exactly the limit does not.
    if (bytes <= (limit << 20))
        return false;
    if (interpreter && !softLimitReported_)
        interpreter->PublishError("The process (pid=" + std::to_string(GetPid()) + ") from pool '" + pool_ +
                                      "' has reached the limit of " + std::to_string(limit) + " MB. It uses " +
                                      std::to_string(bytes >> 20) + " MB.",
                                  true);
    // From now on the answer is still true while the process is above its limit, but the message
    // is not published again.
    softLimitReported_ = true;
    return true;
}

} // namespace ZOK
