#include "ZOKSharedMemory.h"

#include "ZOKBinary.h"
#include "ZOKClients.h"
#include "ZOKFrame.h"
#include "ZOKOutput.h"
#include "ZOKWaitSources.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <system_error>
#include <thread>

#include <linux/futex.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace ZOK {

namespace {

std::atomic_ref<int32_t> counterOf(char* ring) { return std::atomic_ref<int32_t>(*reinterpret_cast<int32_t*>(ring)); }

std::atomic_ref<uint32_t> wordOf(uint32_t* word) { return std::atomic_ref<uint32_t>(*word); }

// The sleepers word is shared between processes: its futex is not a private one.
long futexShared(uint32_t* word, int op, uint32_t value, timespec const* timeout = nullptr)
{
    return syscall(SYS_futex, word, op, value, timeout, nullptr, 0);
}

long futexPrivate(std::atomic<int>* word, int op, int value)
{
    static_assert(sizeof(std::atomic<int>) == sizeof(int) && std::atomic<int>::is_always_lock_free);
    return syscall(SYS_futex, reinterpret_cast<int*>(word), op, value, nullptr, nullptr, 0);
}

// A writer's side of a sleepers word, once its work is published.
void wakeSleeper(uint32_t* word, uint32_t bit)
{
    if (word && (wordOf(word).load() & bit)) {
        wordOf(word).fetch_and(~bit);
        futexShared(word, FUTEX_WAKE, INT_MAX);
    }
}

// The mailbox's state word doubles as a futex that nothing writes for it: a side that
// waits for the word to change sleeps on it, at most ms, and whoever changes it wakes
// the sleepers. A peer that never wakes is seen at the end of the pause, as before.
void waitWhile(int32_t* state, int32_t seen, int ms)
{
    timespec const pause{ms / 1000, long(ms % 1000) * 1'000'000};
    futexShared(reinterpret_cast<uint32_t*>(state), FUTEX_WAIT, uint32_t(seen), &pause);
}

void wakeStateWaiters(int32_t* state) { futexShared(reinterpret_cast<uint32_t*>(state), FUTEX_WAKE, INT_MAX); }

int64_t steadyNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

int32_t* mailboxState(void* mailbox) { return static_cast<int32_t*>(mailbox); }

unsigned int* mailboxKey(void* mailbox) { return static_cast<unsigned int*>(mailbox) + 1; }
uint32_t* mailboxSleepers(void* mailbox) { return static_cast<uint32_t*>(mailbox) + 2; }

bool mailboxSettle(void* mailbox, unsigned int key, int32_t to)
{
    // The two words lie side by side, 8-byte aligned after the mapping's prefix; the
    // state is the low half.
    static_assert(std::endian::native == std::endian::little);
    auto const pair = [](int32_t state, unsigned int k) { return uint64_t(uint32_t(state)) | (uint64_t(k) << 32); };
    uint64_t expected = pair(ShmConnector::kPosted, key);
    return std::atomic_ref<uint64_t>(*static_cast<uint64_t*>(mailbox))
        .compare_exchange_strong(expected, pair(to, key));
}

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
    // After the bytes are counted: a reader that sets its bit looks at the counter
    // after it, so one of the two sees the other.
    wakeSleeper(sleepers_, readerBit_);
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
    taken_ += uint64_t(n);
    if (readIndex_ >= kShmWrapIndex)
        readIndex_ = kShmDataStart;
    counterOf(ring_).fetch_sub(n);
}

void IShm::Reset()
{
    freeBody(pending_);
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
        char* body = allocateBody(length);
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

// Sleeps for a loop while what it watches in shared memory stays quiet: armed by the
// loop about to wait, it sets the loop's bit in a sleepers word, sleeps on that word
// until the peer clears the bit, then makes its descriptor readable and waits to be
// armed again. Work is there while the watched word is not `none` (a ring's counter) or
// is `some` (a mailbox's state). With a look period, a peer that changes the word
// without waking the sleeper is found by looking at it that often; a look that finds
// nothing wakes nobody.
class ShmWaiter {
public:
    ShmWaiter(uint32_t* word, uint32_t bit, int32_t* watched, bool workWhenEqual, int32_t value, int lookMs)
        : word_(word), bit_(bit), watched_(watched), workWhenEqual_(workWhenEqual), value_(value), lookMs_(lookMs)
    {
        fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (fd_ < 0)
            return;
        try {
            thread_ = std::thread([this] { Run(); });
        } catch (std::system_error const&) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~ShmWaiter()
    {
        if (thread_.joinable()) {
            arm_.store(kStop);
            futexPrivate(&arm_, FUTEX_WAKE_PRIVATE, 1);
            // Changes the word under a wait on it, then wakes it.
            wordOf(word_).fetch_and(~bit_);
            futexShared(word_, FUTEX_WAKE, INT_MAX);
            thread_.join();
        }
        if (fd_ >= 0)
            ::close(fd_);
    }
    ShmWaiter(ShmWaiter const&) = delete;
    ShmWaiter& operator=(ShmWaiter const&) = delete;

    int Handle() const { return fd_; }
    // The loop is about to wait: the waiter watches from now on. Once per quiet spell.
    void Arm()
    {
        int idle = kIdle;
        if (arm_.compare_exchange_strong(idle, kArmed))
            futexPrivate(&arm_, FUTEX_WAKE_PRIVATE, 1);
    }
    // True when the waiter made the descriptor readable since the last call (it is then
    // read empty).
    bool TakeFired()
    {
        if (!fired_.load(std::memory_order_relaxed) || !fired_.exchange(false))
            return false;
        uint64_t count = 0;
        [[maybe_unused]] ssize_t n = ::read(fd_, &count, sizeof count);
        return true;
    }

private:
    static constexpr int kIdle = 0;
    static constexpr int kArmed = 1;
    static constexpr int kStop = 2;

    void Run()
    {
        timespec const look{lookMs_ / 1000, long(lookMs_ % 1000) * 1'000'000};
        for (;;) {
            int state = arm_.load();
            if (state == kStop)
                return;
            if (state == kIdle) {
                futexPrivate(&arm_, FUTEX_WAIT_PRIVATE, kIdle);
                continue;
            }
            wordOf(word_).fetch_or(bit_);
            for (;;) {
                if (arm_.load() == kStop)
                    return;
                uint32_t word = wordOf(word_).load();
                if (!(word & bit_) || HasWork())
                    break;
                futexShared(word_, FUTEX_WAIT, word, lookMs_ > 0 ? &look : nullptr);
            }
            wordOf(word_).fetch_and(~bit_);
            // Back to idle before the descriptor turns readable: the next arming is not lost.
            int armed = kArmed;
            arm_.compare_exchange_strong(armed, kIdle);
            uint64_t one = 1;
            [[maybe_unused]] ssize_t n = ::write(fd_, &one, sizeof one);
            fired_.store(true);
        }
    }

    bool HasWork() const { return (std::atomic_ref<int32_t>(*watched_).load() == value_) == workWhenEqual_; }

    uint32_t* word_;
    uint32_t bit_;
    int32_t* watched_;
    bool workWhenEqual_;
    int32_t value_;
    int lookMs_;
    int fd_ = -1;
    std::atomic<int> arm_{kIdle};
    std::atomic<bool> fired_{false};
    std::thread thread_;
};

Shm::Shm() = default;

Shm::~Shm()
{
    // The waiter goes before the mapping it watches, its descriptor out of the loop's set
    // before it closes.
    if (waiter_ && waiter_->Handle() >= 0 && watchedIn_)
        watchedIn_->Forget(waiter_->Handle());
    waiter_.reset();
}

void Shm::InitSleepers(uint32_t own, uint32_t peer)
{
    sleepers_ = reinterpret_cast<uint32_t*>(static_cast<char*>(mapping_.GetBuffer()) - sizeof(uint32_t));
    ownBit_ = own;
    out_.SetSleepers(sleepers_, peer);
    // This side's writes wake the peer's reader from now on.
    wordOf(sleepers_).fetch_or(wakesReader(peer));
}

int Shm::GetPollHandle() const
{
    // What woke the loop is read by Listen, which marks the bytes seen; a wake after the
    // waiter's second passed in vain leaves the ring quiet.
    if (waiter_)
        waiter_->TakeFired();
    int64_t const now = steadyNs();
    if (sawBytes_) {
        sawBytes_ = false;
        quietSince_ = now;
        return kPolled;
    }
    // A peer that never said it wakes this reader is polled within the back-off's bound.
    if (now - quietSince_ < kQuietNs || !sleepers_ || !(wordOf(sleepers_).load() & wakesReader(ownBit_)))
        return kPolled;
    if (!waiter_)
        waiter_ = std::make_unique<ShmWaiter>(sleepers_, ownBit_, reinterpret_cast<int32_t*>(in_.Ring()), false, 0, 0);
    if (waiter_->Handle() < 0)
        return kPolled;
    waiter_->Arm();
    return waiter_->Handle();
}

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
    shm->InitSleepers(kRingAReader, kRingBReader);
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
    shm->InitSleepers(kRingBReader, kRingAReader);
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
    // The waiter watches the mailbox it was made for.
    waiter_.reset();
    buffer_ = static_cast<char*>(mailbox_.Create(0, key_, kShmMailboxSize));
    return buffer_ != nullptr;
}

ShmConnector::ShmConnector() = default;

int ShmConnector::GetPollHandle() const
{
    if (!buffer_)
        return kPolled;
    if (!waiter_)
        waiter_ = std::make_unique<ShmWaiter>(mailboxSleepers(buffer_), kListenerAsleep, mailboxState(buffer_), true,
                                              kPosted, kMailboxLookMs);
    if (waiter_->Handle() < 0)
        return kPolled;
    waiter_->TakeFired();
    waiter_->Arm();
    return waiter_->Handle();
}

ShmConnector::~ShmConnector()
{
    waiter_.reset();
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
    // A request taken back meanwhile is neither answered nor turned into a client, and
    // the next side's, posted since, is not answered for it.
    if (!mailboxSettle(buffer_, key, shm ? kFree : kRefused)) {
        delete shm;
        return;
    }
    // The connecting side learns its answer now rather than at the end of its pause.
    wakeStateWaiters(mailboxState(buffer_));
    if (shm)
        clients.Add(shm);
}

Shm* shmConnect(unsigned int key, int turns, int pauseMs)
{
    FileMapping mailbox;
    void* words = mailbox.Open(key);
    if (!words || mailbox.GetSize() < kShmMailboxSize)
        return nullptr;
    int32_t* const stateWord = mailboxState(words);
    std::atomic_ref<int32_t> state(*stateWord);
    // The budget is a time: waits that end early, woken by the listener or by another
    // connecting side, do not stretch it.
    auto const deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(int64_t(std::max(turns, 0)) * std::max(pauseMs, 0));
    auto leftMs = [&] {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        return int(std::clamp<int64_t>(left.count(), 0, pauseMs));
    };
    for (;;) {
        int32_t expected = ShmConnector::kFree;
        if (state.compare_exchange_strong(expected, ShmConnector::kLocked))
            break;
        int const wait = leftMs();
        if (wait <= 0)
            return nullptr;
        waitWhile(stateWord, expected, wait);
    }
    std::atomic_ref<unsigned int> posted(*mailboxKey(words));
    posted.store(0);
    Shm* shm = Shm::Create(*mailboxKey(words));
    if (!shm) {
        state.exchange(ShmConnector::kFree);
        wakeStateWaiters(stateWord);
        return nullptr;
    }
    unsigned int const mine = posted.load();
    state.exchange(ShmConnector::kPosted);
    wakeSleeper(mailboxSleepers(words), ShmConnector::kListenerAsleep);
    // Once the listener has answered, the next connecting side may lock and post at
    // once: a state that reads posted or refused is ours only while the key word still
    // names our channel (a successor writes its own there first).
    auto ours = [&](int32_t expected) { return state.load() == expected && posted.load() == mine; };
    for (int wait = leftMs(); ours(ShmConnector::kPosted) && wait > 0; wait = leftMs())
        waitWhile(stateWord, ShmConnector::kPosted, wait);
    // Out of budget: the request is taken back unless the listener answers first.
    if (ours(ShmConnector::kPosted) && mailboxSettle(words, mine, ShmConnector::kFree)) {
        wakeStateWaiters(stateWord);
        delete shm;
        return nullptr;
    }
    if (!ours(ShmConnector::kRefused))
        return shm;
    delete shm;
    int32_t refused = ShmConnector::kRefused;
    if (state.compare_exchange_strong(refused, ShmConnector::kFree))
        wakeStateWaiters(stateWord);
    return nullptr;
}

} // namespace ZOK
