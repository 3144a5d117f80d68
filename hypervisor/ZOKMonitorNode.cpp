/*
 * Turns the JSON messages that nodes send about their traffic into binary records, passes these to
 * the monitors and can read a record back as a line of text. A send or receive message waits in
 * pending_ until the binary message of the same node brings its bytes; other kinds go out at once,
 * and both paths meet in MonitorRecords::Build and EmitBinary. The internal node that receives the
 * messages lives as long as monitors_ has an entry, and the recorder holds an entry of its own
 * there. The set of monitors, their count behind links and the error positions share mutex_, which
 * is released before the node is stopped or records are pushed. Build and Describe hold the two
 * halves of one layout without field tags, so a change to one needs the same change in the other.
 */
#include "ZOKMonitorNode.h"

#include "ZOKBinaryWriter.h"
#include "ZOKClient.h"
#include "ZOKClock.h"
#include "ZOKDisconnectedNode.h"
#include "ZOKEngine.h"
#include "ZOKHeader.h"
#include "ZOKHypervisorErrors.h"
#include "ZOKJIStream.h"
#include "ZOKJOStream.h"
#include "ZOKMessage.h"
#include "ZOKMonitorMessage.h"
#include "ZOKNodeImpl.h"
#include "ZOKOutputs.h"

#include <cstdio>
#include <vector>

namespace ZOK {

namespace {

// These numbers are both the "type" of the JSON message and the first byte of the record, so
// changing one breaks the senders and Describe alike.
enum RecordType : int { kSend = 0, kReceive = 1, kBegin = 2, kEnd = 3, kText = 4, kCompressedSize = 5 };

// The monitor that keeps the internal node running while recording.
unsigned long long const kRecorderMonitor = ClientId::From(0, ClientId::kInvalid);
// A reference with this number is read back without a pool name after it, see
// RecordCursor::Reference.
unsigned long long const kHypervisorItself = ClientId::From(0, ClientId::kHypervisor);

// Builds one record; any write that fails (memory exhausted) empties it, so that no
// record goes out with a field left out.
class RecordWriter {
public:
    explicit RecordWriter(MonitorReferences const& references) : references_(references) {}

    void Byte(int value) { Check(writer_.WriteUint8(static_cast<uint8_t>(value))); }
    void Int32(int32_t value) { Check(writer_.WriteInt32(value)); }
    void String(StringView text) { Check(writer_.WriteString(text)); }
    // No length goes before the bytes: Describe counts all that is left as payload, so they have
    // to be the last field of a record.
    void Bytes(Binary const& bytes)
    {
        if (bytes.GetSize() != 0)
            Check(writer_.WriteBuffer(bytes, BinaryCopyMode::CopySmall));
    }
    // The reference of client, with the details its record keeps of peer when asked.
    void Reference(uint64_t client, uint64_t holder = 0, bool details = false)
    {
        if (!details) {
            references_.Serialize(client, writer_, nullptr);
            return;
        }
        // Looks up what the record of holder keeps about client; without a pool name there, the
        // reference is written as if no details were asked.
        DisconnectedNode held;
        references_.GetDisconnectedNodeInfos(holder, client, held);
        references_.Serialize(client, writer_, held.GetPoolName().empty() ? nullptr : &held);
    }
    // The field when the record has it.
    void OptionalInt32(JSON::JIStream const& record, char const* key)
    {
        // An absent field leaves no mark in the record. The reader can tell which fields are there
        // just from the number of bytes left.
        if (record.Exist(key))
            Int32(record.ReadInteger(key));
    }
    void Time(JSON::JIStream const& record)
    {
        // The cast keeps the 32 bits and timeOf casts them back, so a second count of 3000000000
        // is stored as -1294967296 and still reads as 3000000000.
        Int32(static_cast<int32_t>(record.ReadUint32("sec")));
        Int32(static_cast<int32_t>(record.ReadUint32("usec")));
    }
    // After a failed write the result is empty, and EmitBinary drops a record of size 0.
    Binary Take() { return ok_ ? writer_.CreateBinary(true) : Binary(); }

private:
    // One failure sticks: later writes that succeed do not make the record valid again.
    void Check(Result rc) { ok_ = ok_ && succeeded(rc); }

    MonitorReferences const& references_;
    BinaryWriter writer_;
    bool ok_ = true;
};

// Used by Build and by header() for reading, so that both agree on whether four bytes of eventId
// follow the binary flag.
bool hasEventId(int headerType)
{
    return headerType == 3 || headerType == 4 || headerType == 5 || headerType == 7;
}

} // namespace

// ---- records

Binary MonitorRecords::Build(MonitorReferences const& references, JSON::JIStream const& record, uint64_t node,
                             Binary const& bytes)
{
    if (!record.Exist("type"))
        return Binary();
    int const type = record.ReadInteger("type");
    // The type has to fit the single byte written below; 256 would be cut to 0 and read as a send.
    if (type < 0 || type > 255)
        return Binary();
    uint64_t const peer = ClientId::From(record);
    int const headerType = record.ReadInteger("headerType");
    int32_t const uniqueId = record.ReadInteger("uniqueId");
    RecordWriter out(references);
    out.Byte(type);
    switch (type) {
    case kSend:
        out.Reference(node);
        out.Int32(uniqueId);
        out.String(record.ReadStringView("pool"));
        out.Time(record);
        out.Byte(headerType);
        out.Byte(record.ReadBoolean("isBinary") ? 1 : 0);
        if (hasEventId(headerType))
            out.Int32(record.ReadInteger("eventId"));
        out.Bytes(bytes);
        break;
    case kReceive:
        // Both ends are described from the other's side: the peer as node's record knows it, then
        // node as the peer's record knows it.
        out.Reference(peer, node, true);
        out.Int32(uniqueId);
        out.Reference(node, peer, true);
        out.Time(record);
        out.Int32(static_cast<int32_t>(record.ReadUint32("receptionSize")));
        out.Byte(headerType);
        out.Byte(record.ReadBoolean("isBinary") ? 1 : 0);
        if (hasEventId(headerType))
            out.Int32(record.ReadInteger("eventId"));
        // The payload goes along just for a negative uniqueId; Describe makes the same test before
        // it reports a byte count.
        if (uniqueId < 0)
            out.Bytes(bytes);
        break;
    case kBegin:
    case kEnd:
        // After the reference come 8 bytes of time, with up to 4 more on either side, so 8, 12 or
        // 16 in all; Describe decides by that length.
        out.Reference(peer, node, true);
        out.OptionalInt32(record, "uniqueId");
        out.Time(record);
        out.OptionalInt32(record, "hresult");
        break;
    case kCompressedSize:
        out.Reference(node);
        // The optional fields come first and the two fixed ones last, which lets Describe find
        // uniqueId and size by counting from the end.
        out.OptionalInt32(record, "uniqueId");
        out.OptionalInt32(record, "hresult");
        out.Int32(uniqueId);
        out.Int32(static_cast<int32_t>(record.ReadUint32("compressedSize")));
        break;
    default:
        // Text, and any later type without its message.
        out.Reference(node);
        out.OptionalInt32(record, "uniqueId");
        out.Time(record);
        out.OptionalInt32(record, "hresult");
        if (type == kText)
            out.String(record.ReadStringView("message"));
        break;
    }
    return out.Take();
}

Binary MonitorRecords::HypervisorText(MonitorReferences const& references, uint32_t sec, uint32_t usec, int32_t code,
                                      std::string const& text)
{
    // Same layout as a text record from Build that has a result but no uniqueId: 12 bytes lie
    // between the reference and the message.
    RecordWriter out(references);
    out.Byte(kText);
    out.Reference(kHypervisorItself);
    out.Int32(static_cast<int32_t>(sec));
    out.Int32(static_cast<int32_t>(usec));
    out.Int32(code);
    out.String(StringView(text));
    return out.Take();
}

namespace {

// Reads a record front to back; every read past the end fails and leaves ok false.
class RecordCursor {
public:
    // The cursor keeps a view, not a copy, so the bytes must outlive it.
    explicit RecordCursor(std::string_view bytes) : rest_(bytes) {}

    size_t Left() const { return rest_.size(); }
    bool Ok() const { return ok_; }
    int Byte()
    {
        if (!Need(1))
            return 0;
        int const value = static_cast<unsigned char>(rest_[0]);
        rest_.remove_prefix(1);
        return value;
    }
    int32_t Int32()
    {
        if (!Need(4))
            return 0;
        uint32_t value = 0;
        // Least significant byte first, whatever the machine: the bytes 1, 2, 0, 0 give 513.
        for (int i = 3; i >= 0; --i)
            value = value << 8 | static_cast<unsigned char>(rest_[size_t(i)]);
        rest_.remove_prefix(4);
        return static_cast<int32_t>(value);
    }
    std::string String()
    {
        // Read as unsigned, a negative length becomes a huge one that Need refuses.
        uint32_t const length = static_cast<uint32_t>(Int32());
        if (!ok_ || !Need(length))
            return {};
        std::string text(rest_.substr(0, length));
        rest_.remove_prefix(length);
        return text;
    }
    // "host:port/number pool", the pool absent for a hypervisor itself.
    std::string Reference()
    {
        std::string const hypervisor = String();
        int32_t const number = Int32();
        std::string text = hypervisor + "/" + std::to_string(number);
        // The pool name has to be skipped for exactly this number, else the next field would be
        // taken for its length.
        if (number != ClientId::kHypervisor)
            text += " " + String();
        return text;
    }
    // Whether a length-prefixed string ends the record exactly after skip more bytes.
    bool StringEndsAfter(size_t skip) const
    {
        if (rest_.size() < skip + 4)
            return false;
        // Works on a second cursor so that this one does not move. With 25 bytes left and a skip
        // of 16, the length read must be 5, since 25 - 16 - 4 = 5.
        RecordCursor probe(rest_.substr(skip));
        uint32_t const length = static_cast<uint32_t>(probe.Int32());
        return probe.Left() == length;
    }

private:
    bool Need(size_t n)
    {
        // Once a read has failed, all later ones fail too and Left() no longer shrinks, so a loop
        // on Left() must test Ok() as well.
        ok_ = ok_ && rest_.size() >= n;
        return ok_;
    }

    std::string_view rest_;
    bool ok_ = true;
};

std::string timeOf(RecordCursor& in)
{
    // Two statements fix the order of the reads; as arguments of one call they could run in either
    // order and swap the fields.
    uint32_t const sec = static_cast<uint32_t>(in.Int32());
    uint32_t const usec = static_cast<uint32_t>(in.Int32());
    char text[32];
    // The fraction is padded to six digits: 5 seconds and 42 microseconds give "5.000042". The
    // remainder keeps it from growing past them.
    std::snprintf(text, sizeof text, "%u.%06u", sec, usec % 1000000);
    return text;
}

std::string header(RecordCursor& in)
{
    int const type = in.Byte();
    std::string text = " headerType=" + std::to_string(type) + (in.Byte() ? " binary" : " text");
    if (hasEventId(type))
        text += " eventId=" + std::to_string(in.Int32());
    return text;
}

} // namespace

bool MonitorRecords::Describe(std::string_view record, std::string& line)
{
    // Reads go on after a failure and yield 0 or empty text; the check of Ok() at the end then
    // replaces the line built so far.
    RecordCursor in(record);
    int const type = in.Byte();
    if (!in.Ok()) {
        line = "empty record";
        return false;
    }
    switch (type) {
    case kSend: {
        // One read per statement here and below: the operands of + have no fixed order of
        // evaluation, so two reads in one expression could swap fields.
        line = "send from " + in.Reference();
        line += " uniqueId=" + std::to_string(in.Int32());
        line += " to pool '" + in.String() + "'";
        line += " at " + timeOf(in);
        line += header(in);
        line += " " + std::to_string(in.Left()) + " bytes";
        break;
    }
    case kReceive: {
        line = "receive from " + in.Reference();
        int32_t const uniqueId = in.Int32();
        line += " uniqueId=" + std::to_string(uniqueId);
        line += " by " + in.Reference();
        line += " at " + timeOf(in);
        line += " receptionSize=" + std::to_string(in.Int32());
        line += header(in);
        if (uniqueId < 0)
            line += " " + std::to_string(in.Left()) + " bytes";
        break;
    }
    case kBegin:
    case kEnd: {
        line = std::string(type == kBegin ? "begin" : "end") + " with " + in.Reference();
        // sec and usec, after a uniqueId and before a result when the bytes hold them.
        bool const both = in.Left() == 16;
        // 8 bytes are the time alone, 12 are taken as uniqueId and time, 16 as uniqueId, time and
        // result. The length was tested for 16 beforehand because these reads change it.
        if (in.Left() >= 12)
            line += " uniqueId=" + std::to_string(in.Int32());
        line += " at " + timeOf(in);
        if (both)
            line += " hresult=" + std::to_string(in.Int32());
        break;
    }
    case kCompressedSize: {
        line = "compressedSize of " + in.Reference();
        // Skips optional fields until the last two integers remain: 16 bytes left mean two skips.
        // Without the test of Ok(), a reference that failed to read would leave this loop running
        // forever.
        while (in.Ok() && in.Left() > 8)
            in.Int32();
        line += " uniqueId=" + std::to_string(in.Int32());
        line += " size=" + std::to_string(static_cast<uint32_t>(in.Int32()));
        break;
    }
    default: {
        std::string const from = in.Reference();
        line = (type == kText ? "text of " : "record " + std::to_string(type) + " of ") + from;
        if (type == kText) {
            // Four fields before the message: uniqueId, time, result; three: time, result.
            if (in.StringEndsAfter(16))
                line += " uniqueId=" + std::to_string(in.Int32());
            // Asked before the time is read, since the 12 bytes skipped are the time (8) and the
            // result (4) counted from here.
            bool const result = in.StringEndsAfter(12);
            line += " at " + timeOf(in);
            if (result)
                line += " hresult=" + std::to_string(in.Int32());
            line += ": " + in.String();
        } else {
            // With no message behind them, the fields are told apart by length alone: 12 bytes or
            // more start with a uniqueId, and 4 left after the time are a result.
            if (in.Left() >= 12)
                line += " uniqueId=" + std::to_string(in.Int32());
            line += " at " + timeOf(in);
            if (in.Left() >= 4)
                line += " hresult=" + std::to_string(in.Int32());
        }
        break;
    }
    }
    if (!in.Ok()) {
        line = "truncated record of type " + std::to_string(type) + " (" + std::to_string(record.size()) + " bytes)";
        return false;
    }
    // Send and receive may end in a payload of unknown length; for the other types, bytes left
    // over mean that the layout was not the expected one.
    if (in.Left() != 0 && type != kSend && type != kReceive) {
        line = "record of type " + std::to_string(type) + " with " + std::to_string(in.Left()) + " bytes too many";
        return false;
    }
    return true;
}

// ---- life

MonitorNode::MonitorNode(Engine& engine, MonitorReferences& references) : engine_(engine), references_(references) {}

// Stops and joins the internal node before the members its thread uses are destroyed.
MonitorNode::~MonitorNode() { Shutdown(); }

// True just when this call started the internal node; false when it was running already, when the
// monitor is refused or when the start fails.
bool MonitorNode::Start(ContextImpl& context, uint64_t monitor)
{
    {
        std::lock_guard lock(mutex_);
        int const hypervisor = ClientId::GetHypervisorId(monitor);
        // Hypervisor id 0 means a local monitor, which the limit does not count; one already
        // registered is not counted twice.
        if (hypervisor != 0 && !monitors_.count(monitor)) {
            if (distantMonitors_ >= kMaxDistantMonitors) {
                // The insertion succeeds once per link, so repeated refusals publish a single
                // error until Stop for that link forgets it.
                if (reportedLinks_.insert(hypervisor).second)
                    references_.PublishError("The hypervisor keeps no more monitors behind its links: at most " +
                                                 std::to_string(kMaxDistantMonitors),
                                             true);
                return false;
            }
            ++distantMonitors_;
        }
        monitors_.insert(monitor);
    }
    if (node_)
        return false;
    // Set before its threads start, which read it.
    node_ = new NodeImpl(kMonitorPoolName);
    if (failed(node_->ExecuteAsync(context, this, nullptr))) {
        // Back to null, so that a later Start tries again and the other methods see no node.
        delete node_;
        node_ = nullptr;
        return false;
    }
    return true;
}

void MonitorNode::StartRecorder(ContextImpl& context)
{
    if (!recorder_)
        recorder_ = std::make_unique<Recorder>();
    // The recorder's entry in monitors_ keeps the node running even when no real monitor is there.
    Start(context, kRecorderMonitor);
}

bool MonitorNode::Stop(uint64_t monitor)
{
    {
        std::lock_guard lock(mutex_);
        // The recorder's entry can't be taken out here; it stays until Shutdown. The count goes
        // down just when an entry was really erased, which keeps it equal to the distant monitors
        // in the set.
        if (monitor != kRecorderMonitor && monitors_.erase(monitor) && ClientId::GetHypervisorId(monitor) != 0)
            --distantMonitors_;
    }
    return StopIfIdle();
}

bool MonitorNode::Stop(Client const& link)
{
    int const hypervisor = ClientId::GetHypervisorId(link.Get());
    if (hypervisor != 0) {
        std::lock_guard lock(mutex_);
        auto const behind = [hypervisor](uint64_t client) { return ClientId::GetHypervisorId(client) == hypervisor; };
        // Takes out the whole group of monitors behind the link and lowers the count by the number
        // erased.
        distantMonitors_ -= std::erase_if(monitors_, behind);
        // Their "stopMonitoring" can no longer come through the link.
        std::erase_if(errorPositions_, [&behind](auto const& position) { return behind(position.first); });
        reportedLinks_.erase(hypervisor);
    }
    return StopIfIdle();
}

bool MonitorNode::Stop() { return StopIfIdle(); }

bool MonitorNode::StopIfIdle()
{
    // HasMonitors takes mutex_, which is not recursive, so callers must have released it. The
    // result tells whether the node still runs.
    if (HasMonitors())
        return node_ != nullptr;
    if (node_) {
        node_->Stop();
        // The join has to come before the delete and before pending_ is cleared, as the node's
        // thread may still be using both.
        node_->Join();
        delete node_;
        node_ = nullptr;
        // Bytes that never came: their records are dropped with the node's thread gone.
        pending_.clear();
    }
    return false;
}

void MonitorNode::Shutdown()
{
    {
        std::lock_guard lock(mutex_);
        monitors_.clear();
        distantMonitors_ = 0;
    }
    // With monitors_ emptied, the recorder's entry included, this stops the node, so nothing is
    // added to the recording while it is written below.
    StopIfIdle();
    if (!recorder_)
        return;
    // Moving the recorder out leaves the member null: a second Shutdown, such as the destructor's,
    // does not write the file again.
    std::unique_ptr<Recorder> const recorder = std::move(recorder_);
    std::string const path = Recorder::FilePath();
    std::string error;
    if (failed(recorder->Write(path, error)))
        references_.PublishError("The hypervisor can't write its recording to '" + path + "': " + error, true);
}

bool MonitorNode::HasMonitors() const
{
    std::lock_guard lock(mutex_);
    return !monitors_.empty();
}

bool MonitorNode::IsMonitor(uint64_t client) const
{
    std::lock_guard lock(mutex_);
    return monitors_.count(client) != 0;
}

// ---- sending

void MonitorNode::EmitBinary(Binary const& record, bool localOnly)
{
    if (record.GetSize() == 0)
        return;
    // A set, because monitors behind the same link share one destination: three of them on
    // hypervisor 4 cost one push, addressed to that hypervisor.
    std::set<uint64_t> destinations;
    {
        std::lock_guard lock(mutex_);
        for (uint64_t monitor : monitors_) {
            int const hypervisor = ClientId::GetHypervisorId(monitor);
            if (hypervisor == 0) {
                if (monitor != kRecorderMonitor)
                    destinations.insert(monitor);
            } else if (!localOnly) {
                destinations.insert(ClientId::From(hypervisor, ClientId::kHypervisor));
            }
        }
    }
    for (uint64_t destination : destinations) {
        Client const client = engine_.FindClient(destination);
        if (!client.IsValid() || client.IsClosed())
            continue;
        // A local monitor reads the stream as answers to no request; a link as messages.
        bool const local = ClientId::GetHypervisorId(destination) == 0;
        engine_.GetOutputs().Push(client, local ? toHeader(true, 0, kMessageAnswer) : toHeader(true), record, nullptr);
    }
}

void MonitorNode::Monitor(std::string const& text, int code)
{
    if (!node_)
        return;
    unsigned sec = 0, usec = 0;
    getCurrentTime(sec, usec);
    EmitBinary(MonitorRecords::HypervisorText(references_, sec, usec, code, text), false);
}

void MonitorNode::FillErrors(HypervisorErrors const& errors, uint64_t client, JSON::JOStream& out)
{
    std::lock_guard lock(mutex_);
    // A client asking for the first time gets a new position from the [] operator; Remove, or Stop
    // for its link, deletes it.
    errors.Serialize(out, errorPositions_[client]);
}

void MonitorNode::Remove(uint64_t client)
{
    std::lock_guard lock(mutex_);
    errorPositions_.erase(client);
}

// ---- the internal node's peers

Result MonitorNode::OnText(int type, Client const& sender, StringView const& text, Channel& channel)
{
    // Control messages and senders that are not users belong to the internal node itself, not to
    // the monitoring stream.
    if (type == kMessageControl || !sender.IsUser())
        return node_->OnText(type, sender, text, channel);
    JSON::JIStream record;
    if (!record.Parse(text) || record.ReadStringView("_") == StringView("setPool"))
        return S_OK;
    // OnBinary masks the sender the same way; the two keys must match for the bytes to find their
    // message.
    uint64_t const node = sender.Get() & ClientId::kPeerBits;
    int const kind = record.ReadInteger("type");
    // The test for "type" is needed because kSend is 0, the value an absent number could be
    // mistaken for.
    if (record.Exist("type") && (kind == kSend || kind == kReceive)) {
        // One message waits per node: a second one arriving before the bytes replaces the first.
        pending_[node] = text.ToString();
        return S_OK;
    }
    EmitBinary(MonitorRecords::Build(references_, record, node, Binary()), false);
    return S_OK;
}

Result MonitorNode::OnBinary(int type, Client const& sender, Binary const& payload, Channel& channel)
{
    if (type == kMessageControl || !sender.IsUser())
        return node_->OnBinary(type, sender, payload, channel);
    uint64_t const node = sender.Get() & ClientId::kPeerBits;
    auto const it = pending_.find(node);
    // Bytes that no send or receive message announced are dropped without an error.
    if (it == pending_.end())
        return S_OK;
    std::string const text = std::move(it->second);
    pending_.erase(it);
    JSON::JIStream record;
    if (!record.Parse(StringView(text)))
        return S_OK;
    // The recorder takes just the messages that carry an "index", and gets the parsed message and
    // raw payload rather than the binary record.
    if (recorder_ && record.Exist("index"))
        recorder_->Add(node, record, payload);
    EmitBinary(MonitorRecords::Build(references_, record, node, payload), false);
    return S_OK;
}

bool MonitorNode::AuthenticationCheckpointStop(Client const& sender, Binary const& payload, Channel& channel)
{
    return node_ ? node_->AuthenticationCheckpointStop(sender, payload, channel) : true;
}

void MonitorNode::Loop(double now)
{
    if (node_)
        node_->Loop(now);
}

} // namespace ZOK
