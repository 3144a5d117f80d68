// The event record that an emitter sends to a logger node: a little-endian header (time,
// hostname, level, provider, event, packet_seq_num, cpu_id, procname, vpid, vtid) and the
// tracepoint's payload. The empty record is no event: it is the flush barrier.
#pragma once

#include "ZOKBinaryWriter.h"
#include "ZOKStringView.h"

#include <cstdint>
#include <string>

namespace ZOK {

// What the header says of its sender, taken once when the logger client is built.
struct EventSource {
    std::string hostname; // canonical host name
    std::string procname; // GetProcname()
    uint32_t pid = 0;
};
EventSource currentEventSource();

// The file-name part of this process's executable; empty when the system gives no path,
// "UNKNOWN_PROCNAME" when the process cannot be looked up.
std::string GetProcname();

// The system clock in nanoseconds since 1970, at microsecond resolution: always a
// multiple of 1000.
uint64_t eventTimeNs();

// What changes per event.
struct EventStamp {
    uint64_t time = 0;
    uint32_t packetSeqNum = 0;
    uint32_t cpuId = 0;
    uint32_t tid = 0;
};
EventStamp stampNow(uint32_t packetSeqNum);

// Appends the header; level goes as its low 8 bits. False when a field found no room.
bool writeEventHeader(BinaryWriter& writer, EventSource const& source, EventStamp const& stamp, int level,
                      StringView provider, StringView event);

} // namespace ZOK
