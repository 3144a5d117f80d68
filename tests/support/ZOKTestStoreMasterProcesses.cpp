/*
 * Runs two store masters in forked children and relays all traffic between them through the
 * parent. Each child connects back over loopback TCP and exchanges frames; runChild hands them to
 * a StoreMaster, whose replies leave through ChildLinks and ChildChannel. In the parent, Pump
 * reads the frames, Take files answers and ends by request, and Forward passes the rest to the
 * other master. Start each child before Link, which introduces them to each other. Nothing moves
 * in the parent unless Pump runs, directly or through one of the waits.
 */
#include "ZOKTestStoreMasterProcesses.h"

#include "ZOKBinary.h"
#include "ZOKStoreEngineNode.h"
#include "ZOKStoreImpl.h"
#include "ZOKStoreMaster.h"
#include "ZOKStoreSettings.h"
#include "ZOKTestStoreMasters.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace ZOK::test {

namespace {

// Frames: u8 kind, u32 id, u32 length, the bytes.
enum Kind : uint8_t {
    // Numbering starts at 1, so the 0 that readers use as initial value is no kind.
    kJoin = 1,        // child: its MasterConnect
    kLeave,           // child: its on-disconnection message
    kBroadcast,       // child: a request to every connected master
    kPeerRequest,     // parent: a request of the other master
    kPeerPlain,       // both ways: a plain message between the masters
    kPeerAnswer,      // both ways: an answer to a broadcast
    kPeerEnd,         // both ways: the end of a broadcast's answers
    kPeerGone,        // parent: the other master is gone
    kClient,          // parent: a client's request
    kClientAnswer,    // child
    kClientEnd,       // child
};

void noDelay(int fd)
{
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// send may take only part of the data, so it loops. MSG_NOSIGNAL turns a write to a killed peer
// into a false result in place of a SIGPIPE that would end this process.
bool writeAll(int fd, char const* data, size_t size)
{
    while (size) {
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= size_t(n);
    }
    return true;
}

// Returns false if the peer closes before size bytes have come, so a frame cut short by a kill is
// never handled as a whole one. A size of 0 succeeds without reading, as needed for empty
// payloads.
bool readAll(int fd, char* data, size_t size)
{
    while (size) {
        ssize_t n = ::recv(fd, data, size, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= size_t(n);
    }
    return true;
}

bool writeFrame(int fd, uint8_t kind, uint32_t id, std::string const& payload)
{
    // One write per frame, on a connection without Nagle's delay: requests and answers
    // are small and each waits for the other.
    std::string frame(9, '\0');
    uint32_t length = uint32_t(payload.size());
    // The head takes 1 + 4 + 4 = 9 bytes: id starts at 1, length at 5, the payload at 9. With
    // "abc" the frame has 12 bytes. Numbers keep the machine's byte order, as both ends run on the
    // same one. memcpy is used because these offsets are not aligned.
    frame[0] = char(kind);
    std::memcpy(&frame[1], &id, 4);
    std::memcpy(&frame[5], &length, 4);
    frame += payload;
    return writeAll(fd, frame.data(), frame.size());
}

bool readFrame(int fd, uint8_t& kind, uint32_t& id, std::string& payload)
{
    char head[9];
    if (!readAll(fd, head, 9))
        return false;
    uint32_t length = 0;
    kind = uint8_t(head[0]);
    std::memcpy(&id, head + 1, 4);
    std::memcpy(&length, head + 5, 4);
    payload.assign(length, '\0');
    return readAll(fd, payload.data(), length);
}

// ---- The child's side

class HeapNode : public StoreEngineNode {
public:
    SharedMemoryPool* GetSharedMemoryPool() const override { return nullptr; }
    void Finalize() override {}
};

// The master's way out to its peer. Each broadcast gets a number under which its collector waits
// in pending_, until the parent reports the end of the answers or the loss of the peer.
class ChildLinks : public StoreMasterLinks {
public:
    explicit ChildLinks(int fd) : fd_(fd) {}
    Result ConnectToAll(Binary const& join, Binary const& leave) override
    {
        // Both messages go to the parent, which keeps them: Link delivers the join to the other
        // master, and Lost delivers the leave on this one's behalf, since a killed process cannot
        // send it.
        return writeFrame(fd_, kJoin, 0, bytes(join)) && writeFrame(fd_, kLeave, 0, bytes(leave)) ? S_OK : E_FAIL;
    }
    Result Broadcast(Binary const& payload, std::shared_ptr<StoreMasterCollector> collector) override
    {
        // Numbers start at 1, which leaves 0 free to mark a plain message that expects no answer.
        // The collector is stored before the frame is sent and stays there if sending fails, until
        // EndAll.
        uint32_t id = next_++;
        pending_[id] = std::move(collector);
        return writeFrame(fd_, kBroadcast, id, bytes(payload)) ? S_OK : E_FAIL;
    }
    Result Emit(Binary const&) override { return S_OK; }

    void Answer(uint32_t id, std::string const& payload)
    {
        // An answer to a broadcast that has already ended finds no entry and is dropped.
        if (auto it = pending_.find(id); it != pending_.end())
            it->second->OnAnswer(binaryOf(payload));
    }
    void End(uint32_t id)
    {
        auto it = pending_.find(id);
        if (it == pending_.end())
            return;
        // The collector is taken out and its entry erased before Join, so whatever Join sets off
        // may change pending_ without upsetting the iterator.
        std::shared_ptr<StoreMasterCollector> collector = std::move(it->second);
        pending_.erase(it);
        collector->Join();
    }
    void EndAll()
    {
        // Starts again from begin() each time because End erases the entry; broadcasts added
        // meanwhile are ended too.
        while (!pending_.empty())
            End(pending_.begin()->first);
    }

private:
    int fd_;
    uint32_t next_ = 1;
    std::map<uint32_t, std::shared_ptr<StoreMasterCollector>> pending_;
};

// The way back for one incoming message, in three forms: a client's request, a peer's request with
// a nonzero id, and a plain peer message with id 0. Its lifetime is part of the protocol:
// destroying it sends the end frame for the first two, so the master can answer several times, or
// later, by keeping the shared pointer.
class ChildChannel : public StoreMasterChannel {
public:
    ChildChannel(int fd, uint32_t id, bool client) : fd_(fd), id_(id), client_(client) {}
    ~ChildChannel() override
    {
        if (client_)
            writeFrame(fd_, kClientEnd, id_, std::string());
        else if (id_)
            writeFrame(fd_, kPeerEnd, id_, std::string());
    }
    Result AnswerBinary(Binary const& payload) override
    {
        uint8_t kind = client_ ? kClientAnswer : (id_ ? kPeerAnswer : kPeerPlain);
        return writeFrame(fd_, kind, id_, bytes(payload)) ? S_OK : E_FAIL;
    }
    Result Reject(char const*) override { return S_OK; }
    bool IsWebSocket() const override { return false; }
    bool IsLocal() const override { return client_; }
    bool IsRequest() const override { return client_ || id_; }
    std::unique_ptr<ObserverChannel> CopyForObserver() const override { return nullptr; }
    bool IsSame(ObserverChannel const& other) const override { return &other == this; }

private:
    int fd_;
    uint32_t id_;
    bool client_;
};

// The child's whole life: connect to the parent, serve frames until the connection closes, then
// shut down. The result is 2 when it cannot connect and 0 after a normal end.
int runChild(int port, int index, int limitMs)
{
    setStoreRequestLimitMs(limitMs);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return 2;
    noDelay(fd);
    auto* store = new StoreImpl(nullptr, "kill", true, StoreSettings::UseReplication(), std::make_unique<HeapNode>());
    ChildLinks links(fd);
    {
        // The index keeps the two identities apart: index 0 gets the number 7001 and index 1 gets
        // 7002.
        StoreMaster master(*store, HypervisorIdentifier("10.0.0." + std::to_string(index + 1), unsigned(7001 + index)),
                           links, nullptr);
        master.Start(true);
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            // Waits at most 20 ms so that Expire runs regularly even when no frame comes. It gets
            // the time limitMs ago as its bound.
            int ready = ::poll(&p, 1, 20);
            master.Expire(StoreMaster::Clock::now() - std::chrono::milliseconds(limitMs));
            if (ready <= 0)
                continue;
            uint8_t kind = 0;
            uint32_t id = 0;
            std::string payload;
            if (!readFrame(fd, kind, id, payload))
                break;
            switch (kind) {
            case kClient:
                master.OnBinary(binaryOf(payload), std::make_shared<ChildChannel>(fd, id, true));
                break;
            case kPeerRequest:
            case kPeerPlain:
                // Id 0 makes the channel treat the message as plain, so that no end frame is sent
                // for it.
                master.OnBinary(binaryOf(payload), std::make_shared<ChildChannel>(fd, kind == kPeerPlain ? 0 : id, false));
                break;
            case kPeerAnswer:
                links.Answer(id, payload);
                break;
            case kPeerEnd:
                links.End(id);
                break;
            case kPeerGone:
                links.EndAll();
                break;
            default:
                break;
            }
        }
        // Done inside the block, so waiting collectors are joined while master and links still
        // exist. The store is released after the block because master refers to it until
        // destroyed.
        links.EndAll();
        store->Stop();
    }
    store->Release();
    ::close(fd);
    return 0;
}

} // namespace

MasterProcesses::MasterProcesses(int limitMs) : limitMs_(limitMs) {}

MasterProcesses::~MasterProcesses()
{
    for (int i = 0; i < 2; ++i) {
        children_[i].reset();
        if (fds_[i] >= 0)
            ::close(fds_[i]);
    }
}

bool MasterProcesses::Start(int i)
{
    int port = listener_.Port();
    // Copied into locals so that the child's function captures plain values and not this object.
    int limit = limitMs_;
    children_[i] = std::make_unique<ForkedChild>([port, i, limit] { return runChild(port, i, limit); });
    // Accept takes whichever connection comes next, so it must follow each fork before another
    // child is started.
    fds_[i] = listener_.Accept(10000);
    if (fds_[i] < 0)
        return false;
    noDelay(fds_[i]);
    // After a restart, messages of the previous child must not satisfy the wait below, which lasts
    // until both new ones have been taken by Pump.
    join_[i].clear();
    leave_[i].clear();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((join_[i].empty() || leave_[i].empty()) && std::chrono::steady_clock::now() < deadline)
        Pump(10);
    return !join_[i].empty() && !leave_[i].empty();
}

void MasterProcesses::Lost(int i)
{
    children_[i].reset();
    if (fds_[i] >= 0)
        ::close(fds_[i]);
    fds_[i] = -1;
    if (!linked_)
        return;
    // A restarted master has to be joined again by Link; until then Forward passes nothing across.
    linked_ = false;
    int other = 1 - i;
    if (fds_[other] >= 0) {
        // The order matters: the survivor first handles the leave message, then kPeerGone ends the
        // broadcasts it still has open, whose answers can no longer come.
        writeFrame(fds_[other], kPeerPlain, 0, leave_[i]);
        writeFrame(fds_[other], kPeerGone, 0, std::string());
    }
}

void MasterProcesses::Kill(int i) { Lost(i); }

// Each master receives the other's join message as a plain one, as if its peer had sent it. Both
// must have been started, since join_ is filled by Start.
void MasterProcesses::Link()
{
    linked_ = true;
    writeFrame(fds_[0], kPeerPlain, 0, join_[1]);
    writeFrame(fds_[1], kPeerPlain, 0, join_[0]);
}

int MasterProcesses::Request(int i, std::string const& payload)
{
    int id = nextRequest_++;
    // The owner is recorded before sending, so Pump can end the request if the connection breaks.
    // With no connection or a failed write it counts as ended at once, and WaitEnd does not wait
    // in vain.
    requestOwner_[id] = i;
    if (fds_[i] < 0 || !writeFrame(fds_[i], kClient, uint32_t(id), payload))
        ended_.insert(id);
    return id;
}

// Ids pass unchanged, each belonging to the master that broadcast. Broadcast 5 of master 0 reaches
// master 1 as kPeerRequest 5, and its kPeerAnswer 5 and kPeerEnd 5 go back to master 0. Master 1
// may have its own 5 open, as the kind tells the directions apart.
void MasterProcesses::Forward(int from, uint8_t kind, uint32_t id, std::string const& payload)
{
    int to = 1 - from;
    if (kind == kBroadcast) {
        if (linked_ && fds_[to] >= 0)
            writeFrame(fds_[to], kPeerRequest, id, payload);
        else
            writeFrame(fds_[from], kPeerEnd, id, std::string());
        return;
    }
    if (linked_ && fds_[to] >= 0)
        writeFrame(fds_[to], kind, id, payload);
}

// Reads one frame from master i. False means the connection has ended or failed, never an
// unexpected kind, and the caller must then treat the master as lost.
bool MasterProcesses::Take(int i)
{
    uint8_t kind = 0;
    uint32_t id = 0;
    std::string payload;
    if (!readFrame(fds_[i], kind, id, payload))
        return false;
    switch (kind) {
    case kJoin:
        join_[i] = payload;
        break;
    case kLeave:
        leave_[i] = payload;
        break;
    case kClientAnswer:
        answers_[int(id)].push_back(payload);
        break;
    case kClientEnd:
        ended_.insert(int(id));
        break;
    default:
        Forward(i, kind, id, payload);
        break;
    }
    return true;
}

// Relays for about ms milliseconds. With 0 it makes a single round without waiting and takes at
// most one frame from each master.
void MasterProcesses::Pump(int ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    do {
        pollfd p[2];
        int n = 0;
        int which[2];
        for (int i = 0; i < 2; ++i)
            if (fds_[i] >= 0) {
                p[n] = {fds_[i], POLLIN, 0};
                // Maps a poll slot back to its master: with only master 1 connected, slot 0 stands
                // for 1.
                which[n++] = i;
            }
        if (n == 0)
            return;
        int ready = ::poll(p, nfds_t(n), ms ? 5 : 0);
        if (ready <= 0) {
            if (ms == 0)
                return;
            // In a do loop this jumps to the condition, so idle rounds still stop at the deadline.
            continue;
        }
        // A hang-up also sets revents; the read in Take then fails, which is how a dead child is
        // noticed.
        for (int k = 0; k < n; ++k)
            if (p[k].revents && !Take(which[k])) {
                // Its requests end with it.
                for (auto const& [request, owner] : requestOwner_)
                    if (owner == which[k])
                        ended_.insert(request);
                Lost(which[k]);
            }
    } while (std::chrono::steady_clock::now() < deadline);
}

bool MasterProcesses::WaitEnd(int request, int ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!Ended(request) && std::chrono::steady_clock::now() < deadline)
        Pump(5);
    // Checked once more, as the last Pump may have brought the end just when the time ran out.
    return Ended(request);
}

// Quiet means that neither socket has a frame to read for quietMs in a row. The window only polls
// and leaves frames unread; when one arrives, Pump relays for 20 ms and a new window begins. The
// limit ms is checked between windows, so one already begun runs to its end.
bool MasterProcesses::WaitQuiet(int quietMs, int ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) {
        size_t before = answers_.size() + ended_.size();
        bool moved = false;
        auto quietUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(quietMs);
        while (std::chrono::steady_clock::now() < quietUntil) {
            pollfd p[2];
            int n = 0;
            for (int i = 0; i < 2; ++i)
                if (fds_[i] >= 0)
                    p[n++] = {fds_[i], POLLIN, 0};
            if (n && ::poll(p, nfds_t(n), 5) > 0) {
                moved = true;
                break;
            }
        }
        if (!moved && answers_.size() + ended_.size() == before)
            return true;
        Pump(20);
    }
    return false;
}

} // namespace ZOK::test
