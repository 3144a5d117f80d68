#include "ZOKInputs.h"

#include "ZOKPrefetch.h"

#include <algorithm>
#include <utility>

namespace ZOK {

namespace {

// What one thread holds for one queue while its batch is open: the inputs it staged
// and spent ones taken from the queue's store several at a time.
struct Staged {
    Inputs* to;
    std::vector<Input*> items;
    std::vector<Input*> spares;
    bool marked = false;
    // Counts taken at once on the client that the batch's inputs nearly always come
    // from, and not yet given to an input.
    ClientImpl* reserved = nullptr;
    int32_t reservedCount = 0;
};

struct BatchRecords {
    std::vector<Staged> list;
    // The room of the last batch's first record, for the next one: a batch nearly always
    // fills one queue, and its record would otherwise take its vectors anew every time.
    std::vector<Input*> items;
    std::vector<Input*> spares;
};

} // namespace

// Looked at for every received message. A host may load the library with dlopen, so
// the thread-local has the default model, whose address costs a call: each function
// takes it once and hands it on. Plain members, so that a look costs no call to a
// guard: the records are made at the thread's first batch and freed when it ends.
struct details::ThreadBatches {
    int depth = 0;
    BatchRecords* records = nullptr;
};

namespace {

thread_local details::ThreadBatches threadBatches;

struct StagedCleanup {
    ~StagedCleanup()
    {
        details::ThreadBatches& batches = threadBatches;
        delete batches.records;
        batches.records = nullptr;
    }
};

std::vector<Staged>& stagedList(details::ThreadBatches& batches)
{
    if (!batches.records) [[unlikely]] {
        static thread_local StagedCleanup cleanup;
        (void)cleanup;
        batches.records = new BatchRecords();
    }
    return batches.records->list;
}

[[gnu::noinline]] Staged& stagedForSlow(details::ThreadBatches& batches, Inputs* to)
{
    std::vector<Staged>& staged = stagedList(batches);
    auto it = std::find_if(staged.begin(), staged.end(), [to](Staged const& s) { return s.to == to; });
    if (it != staged.end())
        return *it;
    BatchRecords& room = *batches.records;
    staged.push_back({to, std::move(room.items), std::move(room.spares), false, nullptr, 0});
    return staged.back();
}

// Looked up several times for every staged input: a batch nearly always fills one
// queue, whose record is the last.
inline Staged& stagedFor(details::ThreadBatches& batches, Inputs* to)
{
    if (batches.records && !batches.records->list.empty() && batches.records->list.back().to == to) [[likely]]
        return batches.records->list.back();
    return stagedForSlow(batches, to);
}

constexpr size_t kSparesTaken = 32;
constexpr size_t kSparesAhead = 4;
constexpr int32_t kReservedCounts = 32;

// to gets a handle on sender; inside a batch, from counts taken in runs.
void assignClient(Client& to, Client const& sender, Staged* mine)
{
    ClientImpl* impl = getImpl(sender);
    if (mine && impl) {
        if (mine->reservedCount == 0) {
            Client::AddRefs(impl, kReservedCounts);
            mine->reserved = impl;
            mine->reservedCount = kReservedCounts;
        }
        if (mine->reserved == impl) {
            --mine->reservedCount;
            to.Adopt(impl);
            return;
        }
    }
    to = sender;
}

} // namespace

Inputs::Inputs() : queue_(true) {}

Inputs::~Inputs()
{
    details::ThreadBatches& batches = threadBatches;
    InputBatch::FlushAll(batches, nullptr);
    std::vector<Staged>& staged = stagedList(batches);
    auto mine = std::find_if(staged.begin(), staged.end(), [this](Staged const& s) { return s.to == this; });
    if (mine != staged.end()) {
        for (Input* input : mine->spares)
            delete input;
        Staged gone = std::move(*mine);
        staged.erase(mine);
        Client::ReleaseRefs(gone.reserved, gone.reservedCount);
    }
    queue_.Stop();
    while (Input* input = TryPop())
        delete input;
    ReleaseSpent();
    for (Input* input : spare_)
        delete input;
}

Input* Inputs::Make(Client const& sender, unsigned long long header, Binary&& payload,
                    std::shared_ptr<Extensions>&& extensions, bool invalid)
{
    return Make(threadBatches, sender, header, std::move(payload), std::move(extensions), invalid);
}

// Inlined into its callers: it runs for every received message.
[[gnu::always_inline]] inline Input* Inputs::Make(details::ThreadBatches& batches, Client const& sender,
                                                  unsigned long long header, Binary&& payload,
                                                  std::shared_ptr<Extensions>&& extensions, bool invalid)
{
    Input* input = nullptr;
    Staged* mine = nullptr;
    if (batches.depth > 0) {
        mine = &stagedFor(batches, this);
        std::vector<Input*>& spares = mine->spares;
        if (spares.empty()) {
            std::lock_guard<AdaptiveMutex> lock(spareMutex_);
            size_t n = std::min(kSparesTaken, spare_.size());
            spares.assign(spare_.end() - long(n), spare_.end());
            spare_.resize(spare_.size() - n);
            // Spent on the consumer's thread, each is a line to fetch: the first few now,
            // each later one a few inputs before it is used.
            for (size_t i = 0; i < std::min(kSparesAhead, spares.size()); ++i)
                prefetchForWrite(spares[spares.size() - 1 - i]);
        }
        if (!spares.empty()) {
            input = spares.back();
            spares.pop_back();
            if (spares.size() >= kSparesAhead)
                prefetchForWrite(spares[spares.size() - kSparesAhead]);
        }
    } else {
        std::lock_guard<AdaptiveMutex> lock(spareMutex_);
        if (!spare_.empty()) {
            input = spare_.back();
            spare_.pop_back();
        }
    }
    if (!input)
        return new Input(sender, header, std::move(payload), std::move(extensions), invalid);
    assignClient(input->client, sender, mine);
    input->header = header;
    input->payload = std::move(payload);
    input->extensions = std::move(extensions);
    input->invalid = invalid;
    return input;
}

void Inputs::KeepSpares(std::vector<Input*>& spares)
{
    {
        std::lock_guard<AdaptiveMutex> lock(spareMutex_);
        while (!spares.empty() && spare_.size() < kSpareInputs) {
            spare_.push_back(spares.back());
            spares.pop_back();
        }
    }
    for (Input* input : spares)
        delete input;
    spares.clear();
}

void Inputs::Recycle(Input* input)
{
    if (!input)
        return;
    spent_.push_back(input);
    if (spent_.size() >= kSpentRun)
        ReleaseSpent();
}

void Inputs::ReleaseSpent()
{
    // Consecutive inputs nearly always share their client, and often their payload:
    // each count is given back once per run instead of once per input. This happens
    // outside the store's lock: the last handle on a client may free its transport.
    Client* clients[kSpentRun];
    Binary* payloads[kSpentRun];
    for (size_t start = 0; start < spent_.size(); start += kSpentRun) {
        size_t n = std::min(kSpentRun, spent_.size() - start);
        for (size_t i = 0; i < n; ++i) {
            Input* input = spent_[start + i];
            clients[i] = &input->client;
            payloads[i] = &input->payload;
            input->extensions.reset();
        }
        Client::ReleaseMany(clients, n);
        Binary::ReleaseMany(payloads, n);
    }
    if (!spent_.empty())
        KeepSpares(spent_);
}

bool Inputs::Push(Client const& sender, unsigned long long header, Binary&& payload,
                  std::shared_ptr<Extensions>&& extensions, bool stage, bool* firstInBatch)
{
    details::ThreadBatches& batches = threadBatches;
    Input* input = Make(batches, sender, header, std::move(payload), std::move(extensions));
    return stage ? Stage(batches, input, firstInBatch) : Push(batches, input);
}

bool Inputs::FirstInBatch()
{
    details::ThreadBatches& batches = threadBatches;
    if (batches.depth == 0)
        return true;
    Staged& mine = stagedFor(batches, this);
    return !std::exchange(mine.marked, true);
}

// Inlined into Push, as Make is.
[[gnu::always_inline]] inline bool Inputs::Stage(details::ThreadBatches& batches, Input* input,
                                                 bool* firstInBatch)
{
    if (batches.depth == 0) {
        if (firstInBatch)
            *firstInBatch = true;
        return Push(batches, input);
    }
    // Staged inputs belong to one queue at a time: a thread that hands M1 to one engine
    // and then M2 to another must not let M2, and what it causes, arrive first.
    std::vector<Staged> const& records = stagedList(batches);
    if (records.size() != 1 || records.front().to != this)
        InputBatch::FlushAll(batches, this);
    Staged& mine = stagedFor(batches, this);
    if (firstInBatch)
        *firstInBatch = !std::exchange(mine.marked, true);
    mine.items.push_back(input);
    if (mine.items.size() >= InputBatch::kInputBatch)
        InputBatch::FlushAll(batches, nullptr);
    return true;
}

InputBatch::InputBatch() { ++threadBatches.depth; }

InputBatch::~InputBatch()
{
    details::ThreadBatches& batches = threadBatches;
    if (--batches.depth > 0)
        return;
    // Freeing a refused input may end a client, its channel and an engine, and so a
    // queue with a record batches: the records are taken out first and refused inputs
    // freed last.
    std::vector<Staged> records;
    records.swap(stagedList(batches));
    std::vector<Input*> refused;
    for (Staged& s : records) {
        HandOver(*s.to, s.items, refused);
        s.to->KeepSpares(s.spares);
    }
    for (Input* input : refused)
        delete input;
    // The counts no input took (one client nearly always); the records' queues are not
    // looked at again, and may be gone by now.
    for (Staged const& s : records)
        Client::ReleaseRefs(s.reserved, s.reservedCount);
    // Their room serves the next batch (nothing was staged meanwhile: the batch is over).
    if (!records.empty()) {
        BatchRecords& room = *batches.records;
        room.items = std::move(records.front().items);
        room.spares = std::move(records.front().spares);
        room.items.clear();
        room.spares.clear();
    }
    records.clear();
    if (stagedList(batches).empty())
        stagedList(batches).swap(records);
}

void InputBatch::HandOver(Inputs& to, std::vector<Input*>& items, std::vector<Input*>& refused)
{
    if (items.empty())
        return;
    if (!to.queue_.PushMany(reinterpret_cast<void* const*>(items.data()), items.size()))
        refused.insert(refused.end(), items.begin(), items.end());
    items.clear();
}

void InputBatch::FlushAll(Inputs const* except)
{
    FlushAll(threadBatches, except);
}

void InputBatch::FlushAll(details::ThreadBatches& batches, Inputs const* except)
{
    std::vector<Input*> refused;
    for (Staged& s : stagedList(batches))
        if (s.to != except)
            HandOver(*s.to, s.items, refused);
    for (Input* input : refused)
        delete input;
}

bool Inputs::PushFront(Client const& sender, unsigned long long header, Binary const& payload,
                       std::shared_ptr<Extensions> extensions)
{
    return PushFront(Make(sender, header, Binary(payload), std::move(extensions)));
}

bool Inputs::Push(Input* input)
{
    return Push(threadBatches, input);
}

bool Inputs::Push(details::ThreadBatches& batches, Input* input)
{
    // After everything this thread staged, for whichever queue.
    if (batches.depth > 0)
        InputBatch::FlushAll(batches, nullptr);
    if (queue_.Push(input))
        return true;
    delete input;
    return false;
}

bool Inputs::PushFront(Input* input)
{
    if (queue_.PushFront(input))
        return true;
    delete input;
    return false;
}

Input* Inputs::Pop(Input*& out)
{
    // Nothing spent is kept while the consumer sleeps; a busy producer refills the
    // queue before the wait gives up watching it, and the runs stay long.
    void* item = nullptr;
    queue_.Pop(item, [](void* inputs) { static_cast<Inputs*>(inputs)->ReleaseSpent(); }, this);
    out = static_cast<Input*>(item);
    // The end: a queue closed under a busy consumer did not look empty above (the
    // close has its own count), and the consumer does not come back.
    if (!out)
        ReleaseSpent();
    return out;
}

Input* Inputs::TryPop()
{
    // One consumer: what it saw queued is still there when it pops.
    if (queue_.Empty()) {
        ReleaseSpent();
        return nullptr;
    }
    Input* input = nullptr;
    return Pop(input);
}

size_t Inputs::Size() const { return queue_.Size(); }

bool Inputs::Empty() const { return queue_.Empty(); }

void Inputs::Close() { queue_.Stop(); }

} // namespace ZOK
