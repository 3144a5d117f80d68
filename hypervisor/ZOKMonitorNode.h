// The hypervisor's monitoring node: the receiver of the pool "zok.local.monitor", run
// while a monitor exists (and for the whole run while recording). It turns the JSON
// records its hypervisor's nodes send into binary monitoring records and sends each to
// every monitor once per destination: a local monitor itself, or the link behind which
// monitors of another hypervisor sit. It also emits the hypervisor's own events, keeps
// per monitor the position reached in the error list, and owns the recorder.
//
// Thread safety: Start, Stop, Remove, FillErrors and Monitor run on the hypervisor's
// compute thread; OnText and OnBinary on the internal node's compute thread; EmitBinary
// on both. mutex_ guards the monitors, their reports and the error positions; pending_
// and the recorder are the internal node's thread's alone, and touched by the hypervisor
// only once that node's threads are joined. node_ changes only on the hypervisor's
// compute thread while no internal thread runs.
#pragma once

#include "ZOKBinary.h"
#include "ZOKNodeInterpreter.h"
#include "ZOKRecorder.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace JSON {
class JIStream;
class JOStream;
} // namespace JSON

namespace ZOK {

class BinaryWriter;
class ContextImpl;
class DisconnectedNode;
class Engine;
class HypervisorErrors;
class NodeImpl;

// What the monitoring node needs of its hypervisor, from the internal node's thread.
class MonitorReferences {
public:
    virtual ~MonitorReferences() = default;
    // The binary client reference of client, with the disconnected-node details when given.
    virtual void Serialize(uint64_t client, BinaryWriter& writer, DisconnectedNode const* node) const = 0;
    // What the record of client keeps of the disconnected node id; empty when nothing.
    virtual void GetDisconnectedNodeInfos(uint64_t client, uint64_t id, DisconnectedNode& out) const = 0;
    virtual void PublishError(std::string const& message, bool log) = 0;
};

// The binary records, by the record's type (little-endian, strings length-prefixed).
struct MonitorRecords {
    // The record a node's JSON record and, for a send or a receive, its message bytes
    // give; empty for a record that does not say its type.
    static Binary Build(MonitorReferences const& references, JSON::JIStream const& record, uint64_t node,
                        Binary const& bytes);
    // Type 4 of the hypervisor itself (local number -2).
    static Binary HypervisorText(MonitorReferences const& references, uint32_t sec, uint32_t usec, int32_t code,
                                 std::string const& text);
    // One line for a monitor: the record's kind and fields, the message bytes by their
    // size. False, with line saying why, for bytes that are no whole record. Fields a
    // record holds only sometimes are told apart by the bytes that remain.
    static bool Describe(std::string_view record, std::string& line);
};

class MonitorNode : public NodeInterpreter {
public:
    // The most monitors of the message stream that all links together can place here.
    static constexpr size_t kMaxDistantMonitors = 1024;

    MonitorNode(Engine& engine, MonitorReferences& references);
    ~MonitorNode() override;
    MonitorNode(MonitorNode const&) = delete;
    MonitorNode& operator=(MonitorNode const&) = delete;

    // Adds the monitor, starting the internal node when none runs: true when it did.
    bool Start(ContextImpl& context, uint64_t monitor);
    // The recorder and its own monitor (hypervisor 0, local number -1), never removed.
    void StartRecorder(ContextImpl& context);
    // Removes that monitor / every monitor behind that link, with their error positions /
    // nothing; then the internal node goes when no monitor remains. True while monitors
    // remain and the node runs.
    bool Stop(uint64_t monitor);
    bool Stop(Client const& link);
    bool Stop();
    // The end of the hypervisor: the internal node stopped, the recording written.
    void Shutdown();

    // The record to every monitor, once per destination; localOnly skips the links.
    void EmitBinary(Binary const& record, bool localOnly);
    // The hypervisor's own event, when the internal node runs.
    void Monitor(std::string const& text, int code);
    // The errors after the client's position, which then moves to the end.
    void FillErrors(HypervisorErrors const& errors, uint64_t client, JSON::JOStream& out);
    void Remove(uint64_t client);

    bool HasMonitors() const;
    bool IsMonitor(uint64_t client) const;
    bool IsRunning() const { return node_ != nullptr; }

    // ---- the internal node's interpreter
    Result OnBinary(int type, Client const& sender, Binary const& payload, Channel& channel) override;
    Result OnText(int type, Client const& sender, StringView const& text, Channel& channel) override;
    bool AuthenticationCheckpointStop(Client const& sender, Binary const& payload, Channel& channel) override;
    void Loop(double now) override;

private:
    bool StopIfIdle();

    Engine& engine_;
    MonitorReferences& references_;
    std::unique_ptr<Recorder> recorder_;
    NodeImpl* node_ = nullptr;
    // By sending client: the last type-0 or type-1 record whose bytes have not come.
    std::map<uint64_t, std::string> pending_;
    mutable std::mutex mutex_;
    std::set<uint64_t> monitors_;
    size_t distantMonitors_ = 0;
    // Links whose monitors passed kMaxDistantMonitors, reported once until they end.
    std::set<int> reportedLinks_;
    std::map<uint64_t, uint64_t> errorPositions_;
};

} // namespace ZOK
