#include "ZOKSharedMemory.h"

#include "ZOKBinary.h"
#include "ZOKClock.h"
#include "ZOKClients.h"
#include "ZOKFrame.h"
#include "ZOKOutput.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace ZOK {

namespace {

std::atomic_ref<int32_t> counterOf(char* ring) { return std::atomic_ref<int32_t>(*reinterpret_cast<int32_t*>(ring)); }

} // namespace

int32_t* mailboxState(void* mailbox) { return static_cast<int32_t*>(mailbox); }

unsigned int* mailboxKey(void* mailbox) { return static_cast<unsigned int*>(mailbox) + 1; }

// OShm

int32_t OShm::GetAvailable()
{
    int32_t used = counterOf(ring_).load();
    int32_t free = kShmDataSize - used;
    int32_t toEnd = kShmRingSize - writeIndex_;
    if (writeIndex_ >= kShmWrapIndex && used <= kShmWrapUsed) {
        skipped_ = toEnd;
        writeIndex_ = kShmDataStart;
        return free - skipped_;
    }
    if (free < toEnd)
        return skipped_ < free ? free - skipped_ : free;
    return toEnd;
}

void OShm::AdvanceIndex(int32_t n)
{
    writeIndex_ += n;
    if (writeIndex_ >= kShmRingSize) {
        writeIndex_ = kShmDataStart;
        skipped_ = 0;
    }
    counterOf(ring_).fetch_add(n);
}

bool OShm::Send(Output& output)
{
    room_ = GetAvailable();
    if (roomLimit_ > 0)
        room_ = std::min(room_, roomLimit_);
    if (room_ < kShmMinRoom)
        return false;
    written_ = 0;
    bool done = output.Send([this](char const* data, size_t length) { return Write(data, length); }, nullptr);
    if (done)
        frameLeft_ = 0;
    if (written_)
        AdvanceIndex(written_);
    return done;
}

size_t OShm::Write(char const* data, size_t length)
{
    bool const fresh = frameLeft_ == 0;
    if (fresh) {
        // The first bytes of an output are its whole frame header.
        int firstByte = 0;
        size_t bodyLength = 0;
        bool masked = false;
        int header = readFrame(data, firstByte, bodyLength, masked, int(std::min<size_t>(length, kMaxFrameHeader)));
        frameLeft_ = header > 0 ? uint64_t(header) + bodyLength : UINT64_MAX;
    }
    int32_t position = writeIndex_ + written_;
    // A frame cut inside the last 9 bytes would go on after bytes that the next
    // send skips, and the reader could not tell them from data: cut it before.
    int32_t cut = position + room_;
    if (frameLeft_ > uint64_t(room_) && cut >= kShmWrapIndex && cut < kShmRingSize) {
        room_ = std::max(0, kShmWrapIndex - 1 - position);
        if (fresh && room_ < kShmMinRoom)
            room_ = 0;
    }
    size_t taken = std::min(length, size_t(room_));
    if (taken)
        std::memcpy(ring_ + position, data, taken);
    room_ -= int32_t(taken);
    written_ += int32_t(taken);
    if (frameLeft_ != UINT64_MAX)
        frameLeft_ -= taken;
    return taken;
}

// IShm

int32_t IShm::GetAvailable() const { return std::min(kShmRingSize - readIndex_, counterOf(ring_).load()); }

void IShm::AdvanceIndex(int32_t n)
{
    readIndex_ += n;
    if (readIndex_ >= kShmWrapIndex)
        readIndex_ = kShmDataStart;
    counterOf(ring_).fetch_sub(n);
}

void IShm::Reset()
{
    deallocateArrayChar(pending_);
    pending_ = nullptr;
    filled_ = 0;
    bodyLength_ = 0;
}

bool IShm::Read(Sink& sink)
{
    int32_t readable = GetAvailable();
    // A frame half in whose bytes have stopped coming does not keep the step busy:
    // the back-off applies until they come again.
    if (readable <= 0)
        return false;
    char const* at = ring_ + readIndex_;
    int32_t header = 0;
    uint64_t n;
    if (pending_) {
        n = std::min<uint64_t>(bodyLength_ - filled_, uint64_t(readable));
        if (n)
            std::memcpy(pending_ + filled_, at, n);
    } else {
        int firstByte = 0;
        size_t length = 0;
        bool masked = false;
        // The writer publishes a frame header whole, so a short one is no frame.
        header = readFrame(at, firstByte, length, masked, readable);
        if (header <= 0 || length > getMaxMessageSize())
            return true;
        char* body = allocateArrayChar(length);
        if (!body && length)
            return true;
        n = std::min<uint64_t>(length, uint64_t(readable - header));
        if (n)
            std::memcpy(body, at + header, n);
        pending_ = body;
        bodyLength_ = length;
        filled_ = 0;
    }
    filled_ += n;
    AdvanceIndex(header + int32_t(n));
    if (filled_ < bodyLength_) {
        sink.OnPartial();
        return false;
    }
    char* body = pending_;
    size_t length = size_t(bodyLength_);
    pending_ = nullptr;
    filled_ = 0;
    bodyLength_ = 0;
    sink.OnMessage(body, length);
    return false;
}

// Shm

Shm* Shm::Create(unsigned int& key)
{
    auto* shm = new Shm();
    char* buffer = static_cast<char*>(shm->mapping_.Create(0, key, kShmChannelSize));
    if (!buffer) {
        delete shm;
        return nullptr;
    }
    shm->in_.Init(buffer);
    shm->out_.Init(buffer + kShmRingSize);
    return shm;
}

Shm* Shm::Open(unsigned int const* key)
{
    if (!key)
        return nullptr;
    auto* shm = new Shm();
    char* buffer = static_cast<char*>(shm->mapping_.Open(0, *key));
    if (!buffer || shm->mapping_.GetSize() != kShmChannelSize) {
        delete shm;
        return nullptr;
    }
    shm->mapping_.Unlink();
    shm->in_.Init(buffer + kShmRingSize);
    shm->out_.Init(buffer);
    return shm;
}

// ShmConnector

ShmConnector* ShmConnector::Create(unsigned int& key)
{
    auto* connector = new ShmConnector();
    connector->key_ = key;
    if (!connector->Init()) {
        delete connector;
        return nullptr;
    }
    key = connector->key_;
    return connector;
}

bool ShmConnector::Init()
{
    buffer_ = static_cast<char*>(mailbox_.Create(0, key_, kShmMailboxSize));
    return buffer_ != nullptr;
}

ShmConnector::~ShmConnector()
{
    mailbox_.Unlink();
    mailbox_.Close();
}

int32_t ShmConnector::GetState() const
{
    return buffer_ ? std::atomic_ref<int32_t>(*mailboxState(buffer_)).load() : kFree;
}

void ShmConnector::Accept(Clients& clients, double now)
{
    (void)now;
    if (!buffer_)
        return;
    std::atomic_ref<int32_t> state(*mailboxState(buffer_));
    if (state.load() != kPosted)
        return;
    unsigned int key = std::atomic_ref<unsigned int>(*mailboxKey(buffer_)).load();
    Shm* shm = Shm::Open(&key);
    // A request taken back meanwhile is neither answered nor turned into a client.
    int32_t posted = kPosted;
    if (!state.compare_exchange_strong(posted, shm ? kFree : kRefused)) {
        delete shm;
        return;
    }
    if (shm)
        clients.Add(shm);
}

Shm* shmConnect(unsigned int key, int turns, int pauseMs)
{
    FileMapping mailbox;
    void* words = mailbox.Open(key);
    if (!words || mailbox.GetSize() < kShmMailboxSize)
        return nullptr;
    std::atomic_ref<int32_t> state(*mailboxState(words));
    int turn = 0;
    for (;;) {
        int32_t expected = ShmConnector::kFree;
        if (state.compare_exchange_strong(expected, ShmConnector::kLocked))
            break;
        if (++turn >= turns)
            return nullptr;
        sleep(pauseMs);
    }
    std::atomic_ref<unsigned int> posted(*mailboxKey(words));
    posted.store(0);
    Shm* shm = Shm::Create(*mailboxKey(words));
    if (!shm) {
        state.exchange(ShmConnector::kFree);
        return nullptr;
    }
    state.exchange(ShmConnector::kPosted);
    while (state.load() == ShmConnector::kPosted && turn < turns) {
        ++turn;
        sleep(pauseMs);
    }
    int32_t answer = ShmConnector::kPosted;
    // Out of budget: the request is taken back unless the listener answers first.
    if (state.compare_exchange_strong(answer, ShmConnector::kFree)) {
        delete shm;
        return nullptr;
    }
    if (answer == ShmConnector::kFree)
        return shm;
    delete shm;
    if (answer == ShmConnector::kRefused)
        state.compare_exchange_strong(answer, ShmConnector::kFree);
    return nullptr;
}

} // namespace ZOK
