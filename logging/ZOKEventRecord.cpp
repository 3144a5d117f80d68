/*
 * Collects what identifies an event's sender and moment and writes both as the header of an event
 * record. currentEventSource gathers the parts that belong to the process, stampNow those read
 * anew for an event.
 */
#include "ZOKEventRecord.h"

#include "ZOKClock.h"
#include "ZOKEnvironment.h"
#include "ZOKProbes.h"

namespace ZOK {

std::string GetProcname()
{
    std::string path;
    if (!getProcessName(static_cast<int>(getPid()), path))
        return "UNKNOWN_PROCNAME";
    auto const slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

EventSource currentEventSource()
{
    return {getHostname(true), GetProcname(), getPid()};
}

uint64_t eventTimeNs()
{
    // The cast comes first so that the multiplication is done in 64 unsigned bits.
    return static_cast<uint64_t>(getCurrentTimeInUs()) * 1000u;
}

EventStamp stampNow(uint32_t packetSeqNum)
{
    return {eventTimeNs(), packetSeqNum, static_cast<uint32_t>(getCPUid()), static_cast<uint32_t>(getTid())};
}

bool writeEventHeader(BinaryWriter& writer, EventSource const& source, EventStamp const& stamp, int level,
                      StringView provider, StringView event)
{
    // The chain fixes the order of the fields, which a reader depends on, and stops at the first
    // failure; the fields already written are not taken back here.
    return writer.WriteUint64(stamp.time) == S_OK && writer.WriteString(StringView(source.hostname)) == S_OK &&
           writer.WriteUint32(static_cast<uint32_t>(level) & 0xFFu) == S_OK && writer.WriteString(provider) == S_OK &&
           writer.WriteString(event) == S_OK && writer.WriteUint32(stamp.packetSeqNum) == S_OK &&
           writer.WriteUint32(stamp.cpuId) == S_OK && writer.WriteString(StringView(source.procname)) == S_OK &&
           writer.WriteUint32(source.pid) == S_OK && writer.WriteUint32(stamp.tid) == S_OK;
}

} // namespace ZOK
