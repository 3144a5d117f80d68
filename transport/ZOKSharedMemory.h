// Shared-memory channels between two processes of one host: one mapping of two
// rings, one per direction, each carrying transport frames. A listener publishes
// a small mailbox in which one connecting process at a time posts the key of a
// channel it made.
#pragma once

#include "ZOKConnectorComposite.h"
#include "ZOKFileMapping.h"
#include "ZOKIPC.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace ZOK {

class Client;
class Clients;
class Engine;
class NodeInterpreter;
class Output;

// One ring: a counter of written, unread bytes, then the data area used circularly.
inline constexpr int32_t kShmRingSize = 0x100000;
inline constexpr int32_t kShmDataStart = 4;
inline constexpr int32_t kShmDataSize = kShmRingSize - kShmDataStart;
// From this index on, fewer than 10 bytes remain: no frame header starts there.
inline constexpr int32_t kShmWrapIndex = 0xFFFF7;
// Used bytes up to which a writer in the last bytes may wrap (at least 19 free).
inline constexpr int32_t kShmWrapUsed = 0xFFFE9;
// Room below which nothing is written: a frame header is never split.
inline constexpr int32_t kShmMinRoom = 10;
// The channel mapping: ring A (written by the listener's side), then ring B.
inline constexpr size_t kShmChannelSize = 0x200000;
inline constexpr size_t kShmMailboxSize = 16;

// Writer of one ring; one thread at a time.
class OShm {
public:
    explicit OShm(char* ring = nullptr) : ring_(ring) {}
    void Init(char* ring) { ring_ = ring; }

    // As much of the output's frame as the ring takes now; true once it is all in.
    bool Send(Output& output);
    // The room of the next send, wrapping first when the write index sits in the
    // last 9 bytes and enough is free.
    int32_t GetAvailable();
    // Moves the write index by n (back to the start on reaching the end) and
    // publishes the n bytes.
    void AdvanceIndex(int32_t n);

    int32_t GetWriteIndex() const { return writeIndex_; }
    int32_t GetSkipped() const { return skipped_; }
    // Bytes of the frame under way still to be written; 0 between frames.
    uint64_t GetFrameLeft() const { return frameLeft_; }
    // Places the writer, as after earlier traffic (tests of the ring's end).
    void SetPosition(int32_t writeIndex, int32_t skipped)
    {
        writeIndex_ = writeIndex;
        skipped_ = skipped;
    }
    // Caps the room of each send (0: no cap), as a reader that lags would; tests
    // use it to end sends where they choose.
    void SetRoomLimit(int32_t limit) { roomLimit_ = limit; }
    // The channel's sleepers word and the bit of the reader of this ring: a send that
    // finds the bit set clears it and wakes that reader's waiter.
    void SetSleepers(uint32_t* word, uint32_t readerBit)
    {
        sleepers_ = word;
        readerBit_ = readerBit;
    }

private:
    size_t Write(char const* data, size_t length);

    char* ring_;
    uint32_t* sleepers_ = nullptr;
    uint32_t readerBit_ = 0;
    int32_t writeIndex_ = kShmDataStart;
    int32_t skipped_ = 0;
    int32_t room_ = 0;
    int32_t written_ = 0;
    uint64_t frameLeft_ = 0;
    int32_t roomLimit_ = 0;
};

// Reader of one ring; one thread at a time.
class IShm {
public:
    // Where the pieces go.
    class Sink {
    public:
        // One complete frame body (allocateBody), handed over.
        virtual void OnMessage(char* body, size_t length) = 0;
        // More of a frame came in, not all of it: the reader's step counts as busy.
        virtual void OnPartial() = 0;

    protected:
        ~Sink() = default;
    };

    explicit IShm(char* ring = nullptr) : ring_(ring) {}
    ~IShm() { Reset(); }
    IShm(IShm const&) = delete;
    IShm& operator=(IShm const&) = delete;
    void Init(char* ring) { ring_ = ring; }

    // Reads at most one piece of one frame; true when the ring holds something
    // that is no frame (or a body that cannot be held) and the channel is closed.
    bool Read(Sink& sink);
    // The engine's form: complete bodies become its inputs from client.
    bool Listen(Engine& engine, Client const& client);

    int32_t GetAvailable() const;
    void AdvanceIndex(int32_t n);
    // Drops the frame being received.
    void Reset();

    int32_t GetReadIndex() const { return readIndex_; }
    // Bytes taken off the ring since it was made (frame headers included).
    uint64_t Taken() const { return taken_; }
    char* Ring() const { return ring_; }
    bool InFrame() const { return pending_ != nullptr; }
    void SetPosition(int32_t readIndex) { readIndex_ = readIndex; }

private:
    char* ring_;
    char* pending_ = nullptr;
    int32_t readIndex_ = kShmDataStart;
    uint64_t filled_ = 0;
    uint64_t bodyLength_ = 0;
    uint64_t taken_ = 0;
};

class ShmWaiter;

// The transport of one shared-memory channel.
class Shm : public IPC {
public:
    // A new channel (key 0: a fresh unguessable key, written back); this side
    // reads ring A and writes ring B.
    static Shm* Create(unsigned int& key);
    // The channel a connecting process posted; its name is removed at once. This
    // side reads ring B and writes ring A. Null unless the object is a channel.
    static Shm* Open(unsigned int const* key);

    ~Shm() override;

    bool Send(Output& output) override { return out_.Send(output); }
    bool Listen(Engine& engine, Client const& self, NodeInterpreter& interpreter) override;
    bool IsLocal() const override { return true; }
    bool IsPrivate() const override { return true; }
    // A ring that had traffic a moment ago is polled, as the loop then polls anyway;
    // one that stays quiet gets a waiter thread that sleeps on the channel's sleepers
    // word and makes this descriptor readable once the peer writes. A peer that has not
    // said that its writes wake this reader is polled all the same. Asked by the loop
    // about to wait.
    int GetPollHandle() const override;
    void WatchIn(std::shared_ptr<DescriptorSet> const& set) override { watchedIn_ = set; }
    // Its waiter's descriptor, once there is one, even while the ring is polled.
    bool MayBeWatched() const override { return true; }

    IShm& GetReader() { return in_; }
    OShm& GetWriter() { return out_; }
    FileMapping& GetMapping() { return mapping_; }

    // The mapping's reserved word: bit 0 set while the reader of ring A (the creator)
    // sleeps, bit 1 for ring B's (the opener); wakesReader of a reader's bit is set for
    // good by the writer of that reader's ring once its writes wake that reader. The
    // rings themselves are left as they are.
    static constexpr uint32_t kRingAReader = 1;
    static constexpr uint32_t kRingBReader = 2;
    static constexpr uint32_t wakesReader(uint32_t readerBit) { return readerBit << 2; }
    // How long a ring stays polled after its last bytes.
    static constexpr int64_t kQuietNs = 100'000;

private:
    Shm();
    // Both sides' bits in the mapping's reserved word; own is this side's reader bit.
    void InitSleepers(uint32_t own, uint32_t peer);

    FileMapping mapping_;
    IShm in_;
    OShm out_;
    uint32_t* sleepers_ = nullptr;
    uint32_t ownBit_ = 0;
    // The loop's own: whether Listen read bytes since the last wait, and when it last did.
    mutable bool sawBytes_ = true;
    mutable int64_t quietSince_ = 0;
    mutable std::unique_ptr<ShmWaiter> waiter_;
    std::shared_ptr<DescriptorSet> watchedIn_;
};

// A listener's mailbox: word 0 the state, word 1 the posted channel key.
class ShmConnector : public ClientConnector {
public:
    enum State : int32_t {
        kFree = 0,
        kLocked = 1,
        kPosted = 2,
        kRefused = 3,
    };

    // A new mailbox (key 0: a fresh unguessable key, written back); null when it
    // cannot be created.
    static ShmConnector* Create(unsigned int& key);
    // The mailbox again under the stored key.
    bool Init();
    // Opens a posted channel and adds a client for it, or refuses it; either answer
    // wakes the connecting side waiting on the state word.
    void Accept(Clients& clients, double now) override;
    // Removes the mailbox's name and unmaps it.
    ~ShmConnector() override;

    unsigned int GetKey() const { return key_; }
    int32_t GetState() const;
    // Readable once a request is posted (a connecting side wakes it through the
    // mailbox's first reserved word; one that does not is seen within a look period,
    // and a look that finds nothing posted wakes nobody).
    int GetPollHandle() const override;
    static constexpr uint32_t kListenerAsleep = 1;
    static constexpr int kMailboxLookMs = 1000;

private:
    ShmConnector();

    FileMapping mailbox_;
    char* buffer_ = nullptr;
    unsigned int key_ = 0;
    mutable std::unique_ptr<ShmWaiter> waiter_;
};

// The mailbox words, for both sides.
int32_t* mailboxState(void* mailbox);
unsigned int* mailboxKey(void* mailbox);
// The mailbox's first reserved word: bit 0 while the listener's loop sleeps on it.
uint32_t* mailboxSleepers(void* mailbox);
// Turns a request still posted under key into to (kFree: accepted or taken back,
// kRefused), in one step over the state and key words: once either side has settled
// it, the next connecting side may have posted its own, which reads posted too. False
// when the request is no longer there as posted.
bool mailboxSettle(void* mailbox, unsigned int key, int32_t to);

// One budget of turns of the connecting side's pause (turns x pause, just under a
// minute) serves both of its waits: for the mailbox's lock and for the listener's
// answer. Each wait sleeps on the state word for a pause at most: whoever changes the
// word (the listener answering, a connecting side freeing the mailbox) wakes it.
inline constexpr int kShmConnectTurns = 5999;
inline constexpr int kShmConnectPause = 10;

// The connecting side of the mailbox of mailboxKey: a new channel, posted and taken
// by the listener; null when the mailbox is missing, stays locked, the channel
// cannot be made or is refused, or no answer comes within the budget (the request
// is then taken back).
Shm* shmConnect(unsigned int mailboxKey, int turns = kShmConnectTurns, int pauseMs = kShmConnectPause);

} // namespace ZOK
