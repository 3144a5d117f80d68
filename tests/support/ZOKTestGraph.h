// Drives node records without a hypervisor: an engine whose sends each peer's transport
// records, settings and pool resources set field by field, a double of the few
// interpreter members the records call, and traces that record how selections end.
#pragma once

#include "ZOKContext.h"
#include "ZOKGraphNode.h"
#include "ZOKHypervisorInterpreter.h"
#include "ZOKHypervisorsInfo.h"
#include "ZOKIPC.h"
#include "ZOKJIStream.h"
#include "ZOKHypervisorSettingsImpl.h"
#include "ZOKPoolResource.h"
#include "ZOKSelectTracer.h"
#include "ZOKTestEngine.h"
#include "ZOKUsage.h"

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace ZOK::test {

// The texts sent to one client, in order.
struct Mailbox {
    std::mutex mutex;
    std::vector<std::string> texts;
    bool closed = false;
};

// Records every output's payload; the client owns and deletes it.
class MessageIPC : public IPC {
public:
    MessageIPC(std::shared_ptr<Mailbox> mailbox, bool local, bool webSocket)
        : mailbox_(std::move(mailbox)), local_(local), webSocket_(webSocket)
    {
    }
    bool Send(Output& output) override;
    void Close() override;
    bool IsLocal() const override { return local_; }
    bool IsWebSocket() const override { return webSocket_; }

private:
    std::shared_ptr<Mailbox> mailbox_;
    bool local_;
    bool webSocket_;
};

// Turns authentication on, with the identities' CAS server and, when given, the registry
// services are looked up in.
void authenticate(HypervisorSettingsImpl& settings, std::string const& keyfortURL,
                  std::string const& registryURL = "");
// The usage a tenant made of a pool (null when none was counted), and a pool's count of key.
Usage::PoolUsage const* poolUsage(HypervisorSettingsImpl const& settings, std::string const& tenant,
                                  std::string const& pool);
int32_t cumulative(HypervisorSettingsImpl const& settings, std::string const& pool, std::string const& key);

// A pool resource with these limits, a launcher that is never run.
struct PoolLimits {
    int maxConnectionsPerNode = 2;
    double timeoutInSeconds = 30;
    double reducedTimeoutInSeconds = 5;
    int32_t estimatedMemoryInMB = 0;
    int32_t estimatedGPUMemoryInMB = 0;
    uint64_t softMemoryLimitInMB = 0;
    bool limitToFirstCASUser = false;
    bool limitToFirstTenant = false;
    bool isPrivate = false;
    bool noWebSocket = false;
};
PoolResource poolResource(PoolLimits const& limits);

// The interpreter's members the records call; a registry of its own for GetNode.
class GraphInterpreter : public HypervisorInterpreter {
public:
    void PublishError(std::string const& message, bool log) override;
    bool IsRepairCommand(std::string const&) const override { return false; }
    void PushDelayedEvent(JSON::JOStream const&, double) override {}
    GraphNode* GetNode(unsigned long long clientId) const override;
    void SerializeUniqueClientId(unsigned long long clientId, JSON::JOStream& out) const override;
    void UpdateAutoScalingIfNeeded(GraphNode& node, bool reduced) override;
    void RemovePendingConnection(std::string const& pool, unsigned long long clientId,
                                 Criterion const& criterion) override;

    NodeRegistry registry;
    std::vector<std::string> errors;
    // "update <local id> <reduced>" and "remove <pool> <local id> <uniqueId>", in order.
    std::vector<std::string> calls;
};

// Links the entry of that index of view through link; the entries added before it to
// reach the index stay unlinked.
void linkAt(HypervisorsInfo& view, int index, Client const& link);

class RecordingTrace : public SelectTracer {
public:
    void SelectPending() override { events.push_back("pending"); }
    void SelectResolved(std::string const& hypervisor, int localId) override;
    void SelectUnresolved(char const* reason) override;
    // "pending", "resolved <host:port> <id>" or "unresolved <reason>", in order.
    std::vector<std::string> events;
};

// One peer of the hypervisor: its client and what was sent to it.
struct GraphPeer {
    Client client;
    std::shared_ptr<Mailbox> mailbox;
};

// A hypervisor's engine (never run: sends are taken from its queue by Flush) with its
// context on port 7000, settings (private address 10.0.0.1, public address hv.example,
// sockets 5000-5009, web sockets 9000-9009) and interpreter double; records made here are owned
// here and removed from the registry as they go.
class GraphHarness {
public:
    GraphHarness();
    ~GraphHarness();

    // A client of local number id on this hypervisor (hypervisor index 0), or on the
    // hypervisor of that index.
    GraphPeer Peer(int id, bool local = true, bool webSocket = false, int hypervisorIndex = 0);
    // A local record that declared itself (pid 0 gives a node without a process).
    GraphNode& Local(GraphPeer const& peer, std::string const& declaration, int launchedPid = 0,
                     Criterion const& criterion = Criterion());
    // A record of a node behind another hypervisor, whose host is 10.0.0.2.
    GraphNode& Distant(GraphPeer const& peer, std::string const& declaration);
    // Removes a record as the registry does: its peers learn it, then it goes.
    void Remove(GraphNode& node);

    // Hands the queued sends to the transports; then each mailbox's texts, parsed, taken.
    void Flush();
    std::vector<JSON::JIStream> Take(GraphPeer const& peer);
    // The texts taken, each in canonical form (canonicalJson).
    std::vector<std::string> Texts(GraphPeer const& peer);
    // The command names taken, in order.
    std::vector<std::string> Names(GraphPeer const& peer);

    TestEngine engine;
    ContextImpl context{"127.0.0.1:7000"};
    // Owned by the context.
    ContextOptions* options = new ContextOptions;
    HypervisorSettingsImpl settings;
    GraphInterpreter interpreter;

private:
    std::vector<std::unique_ptr<GraphNode>> nodes_;
};

JSON::JIStream parsed(std::string const& text);
// The JSON text with every object's keys sorted, no spacing and numbers in one form, so
// that two texts of one value compare equal; "<bad JSON>" for text that does not parse.
// Read by its own small parser, not the library's.
std::string canonicalJson(std::string const& text);

} // namespace ZOK::test
