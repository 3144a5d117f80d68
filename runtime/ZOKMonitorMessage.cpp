/*
 * Reports message traffic as JSON records sent to one target, a node identifier that counts as
 * inactive until Start validates it. MonitorSend and MonitorReceive write an identifier into the
 * caller's header, then send a record and the payload; MonitorOnBegin and MonitorOnEnd read that
 * identifier back, so records about one message can be matched by uniqueId. These two test the
 * header's monitoring mark rather than IsActive, so callers must pass on the changed header.
 */
#include "ZOKMonitorMessage.h"

#include "ZOKBinary.h"
#include "ZOKChannelInfos.h"
#include "ZOKClient.h"
#include "ZOKClock.h"
#include "ZOKCriterion.h"
#include "ZOKEngine.h"
#include "ZOKHeader.h"
#include "ZOKJOStream.h"
#include "ZOKMessage.h"
#include "ZOKNode.h"
#include "ZOKNodeIdImpl.h"
#include "ZOKNodeImpl.h"
#include "ZOKNodePool.h"
#include "ZOKNodePoolImpl.h"

namespace ZOK {

namespace {

// These numbers are written out as the type field, so changing one changes what readers of the
// records see.
enum RecordType : int {
    kRecordSend = 0,
    kRecordReceive = 1,
    kRecordBegin = 2,
    kRecordEnd = 3,
    kRecordText = 4,
    kRecordCompressedSize = 5,
};

JSON::JOStream stamped(int type)
{
    unsigned seconds = 0;
    unsigned microseconds = 0;
    getCurrentTime(seconds, microseconds);
    JSON::JOStream record;
    record.Add("type", type);
    record.Add("sec", seconds);
    record.Add("usec", microseconds);
    return record;
}

// Going through 32 unsigned bits turns 0xFFFFFFFF into -1, so complemented identifiers come out
// negative.
int32_t uniqueIdOf(unsigned long long header) { return static_cast<int32_t>(uint32_t(Header::uniqueId(header))); }

// Begin and end of a message kept for disconnection only once it is finally interpreted.
bool interpretedNow(Client const& client, unsigned long long header)
{
    return Header::isMonitoring(header) && (Header::type(header) != kMessageStoreOnDisconnect || client.IsClosed());
}

} // namespace

MonitorMessage::MonitorMessage() : target_(new NodeIdImpl()) {}

MonitorMessage::~MonitorMessage() { target_->Release(); }

bool MonitorMessage::IsActive() const { return target_->IsValid(); }

Result MonitorMessage::Start(NodeImpl& node, Engine* engine)
{
    // Once active, further calls return without selecting or announcing the target again.
    if (IsActive())
        return S_OK;
    NodePool pool;
    if (!engine || failed(node.Connect(kMonitorPoolName, pool)))
        return E_FAIL;
    // Comes after the checks that can fail, so a Start that fails there leaves IsActive false and
    // can be tried again.
    target_->Validate(engine);
    Criterion criterion = Criterion::OnlyMyHypervisor();
    // The pool object's map takes its own reference on the target.
    getImpl(pool)->Select(target_, criterion);
    target_->SendId(node.GetHypervisor(), kMonitorPoolName,
                    SelectOptions(criterion, ChannelInfos::none, TraceContext::none));
    return S_OK;
}

bool MonitorMessage::Record(int type, Client const& client, unsigned long long header, Binary const& payload)
{
    JSON::JOStream record = stamped(type);
    client.Serialize(record);
    if (type == kRecordSend) {
        if (NodePoolImpl* pool = client.GetPool())
            record.Add("pool", StringView(pool->GetName()));
    } else {
        record.Add("receptionSize", static_cast<unsigned long long>(getReceptionSize(payload)));
    }
    record.Add("headerType", Header::type(header));
    record.Add("isBinary", Header::isBinary(header));
    record.Add("eventId", Header::id(header));
    record.Add("uniqueId", uniqueIdOf(header));
    Binary const text = record.ToMessage().AsBinary();
    // No other record comes between this one and its payload copy.
    std::lock_guard lock(mutex_);
    // The payload copy is sent with no identifier in its header, so its place right after the
    // record is what ties the two.
    target_->NoMonitorSend(toHeader(false), text);
    target_->NoMonitorSend(toHeader(true), payload);
    return true;
}

void MonitorMessage::Send(std::string const& record)
{
    target_->NoMonitorSend(toHeader(false), Message(record).AsBinary());
}

bool MonitorMessage::MonitorSend(Client const& client, unsigned long long& header, Binary const& payload)
{
    if (!Header::canMonitor(header) || !IsActive())
        return false;
    // With count_ at 4, this send gets 5. The header is changed in place, so the message must go
    // out with it for the receiver to see the same identifier.
    header = Header::addMonitor(header, static_cast<int>(count_.fetch_add(1) + 1));
    return Record(kRecordSend, client, header, payload);
}

// A message already marked by its sender keeps that identifier, which matches the records of both
// ends. Otherwise, with count_ at 4, it gets ~4, which is -5.
bool MonitorMessage::MonitorReceive(Client const& client, unsigned long long& header, Binary const& payload)
{
    if (!Header::canMonitor(header) || !IsActive())
        return false;
    // The complement keeps the identifiers given to receptions apart from those of sends.
    if (!Header::isMonitoring(header))
        header = Header::addMonitor(header, static_cast<int>(~count_.fetch_add(1)));
    return Record(kRecordReceive, client, header, payload);
}

void MonitorMessage::MonitorOnBegin(Client const& client, unsigned long long header)
{
    if (!interpretedNow(client, header))
        return;
    JSON::JOStream record = stamped(kRecordBegin);
    client.Serialize(record);
    record.Add("uniqueId", uniqueIdOf(header));
    Send(record.ToString());
}

void MonitorMessage::MonitorOnEnd(Client const& client, unsigned long long header, int32_t result)
{
    if (!interpretedNow(client, header))
        return;
    JSON::JOStream record = stamped(kRecordEnd);
    client.Serialize(record);
    record.Add("hresult", result);
    record.Add("uniqueId", uniqueIdOf(header));
    Send(record.ToString());
}

void MonitorMessage::Monitor(std::string const& message, int32_t result)
{
    // Free text belongs to no message, so this record has no uniqueId.
    JSON::JOStream record = stamped(kRecordText);
    record.Add("hresult", result);
    record.Add("message", StringView(message));
    Send(record.ToString());
}

void MonitorMessage::MonitorCompressedSize(unsigned long long size, int32_t uniqueId)
{
    JSON::JOStream record;
    // Keeps the low 32 bits: a size of 4294967301 is written as 5. Unlike the other records this
    // one has no sec or usec, and uniqueId is what links it to its message.
    record.Add("compressedSize", static_cast<unsigned>(size & 0xFFFFFFFFu));
    record.Add("type", kRecordCompressedSize);
    record.Add("uniqueId", uniqueId);
    Send(record.ToString());
}

} // namespace ZOK
