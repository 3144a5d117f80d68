// A node's reports to its hypervisor's monitoring node ("zok.local.monitor"): one JSON
// record per message sent, received, begun and ended, the node's own reports in words
// and the compressed size of monitored sends, each monitored header stamped with a
// monitoring identifier. Active while the handle on the monitoring node is valid; while
// it is pending, records queue in it and go out in order once it connects.
//
// Threads: sends on any sending thread, receptions and compressed sizes on the I/O
// thread, begin and end on the compute thread. The mutex only keeps a send or receive
// record and its payload copy together; the target's own mutex comes after it.
#pragma once

#include "ZOKResult.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace ZOK {

class Binary;
class Client;
class Engine;
class NodeIdImpl;
class NodeImpl;

inline constexpr char const* kMonitorPoolName = "zok.local.monitor";

class MonitorMessage {
public:
    MonitorMessage();
    ~MonitorMessage();
    MonitorMessage(MonitorMessage const&) = delete;
    MonitorMessage& operator=(MonitorMessage const&) = delete;

    // Selects the monitoring node unless the monitor is active already.
    Result Start(NodeImpl& node, Engine* engine);
    bool IsActive() const;

    // Stamp the header (a reception keeps its sender's stamp) and record it, followed by
    // a copy of the payload; false when nothing was recorded.
    bool MonitorSend(Client const& client, unsigned long long& header, Binary const& payload);
    bool MonitorReceive(Client const& client, unsigned long long& header, Binary const& payload);
    void MonitorOnBegin(Client const& client, unsigned long long header);
    void MonitorOnEnd(Client const& client, unsigned long long header, int32_t result);
    void Monitor(std::string const& message, int32_t result);
    void MonitorCompressedSize(unsigned long long size, int32_t uniqueId);

private:
    bool Record(int type, Client const& client, unsigned long long header, Binary const& payload);
    void Send(std::string const& record);

    std::mutex mutex_;
    NodeIdImpl* const target_;
    std::atomic<uint32_t> count_{0};
};

} // namespace ZOK
