// A Timestamp pins one version of a store: while its implementation is bound to a store,
// it holds one reference on that store and one registration of its value in the store's
// history, which keeps the store's state at that value readable.
//
// Thread safety: handles are values for one thread each; the implementation's count is
// atomic, so copies may live and go on any thread.
#pragma once

#include "ZOKResult.h"
#include "ZOKTimestampValue.h"

#include <atomic>
#include <cstdint>

namespace ZOK {

class BinaryWriter;
class StoreImpl;

class TimestampImpl {
public:
    // With a store: one store reference and the value's registration.
    // REQUIRES: the caller holds the store's write lock.
    TimestampImpl(TimestampValue const& value, StoreImpl* store);
    // Bound to the store, the value invalid and not registered: whoever fills the value
    // in registers it.
    explicit TimestampImpl(StoreImpl& store);
    ~TimestampImpl();
    TimestampImpl(TimestampImpl const&) = delete;
    TimestampImpl& operator=(TimestampImpl const&) = delete;

    void AddRef() { refCount_.fetch_add(1, std::memory_order_relaxed); }
    // The release that reaches 0 deletes this.
    void Release();
    int32_t GetRefCount() const { return refCount_.load(std::memory_order_relaxed); }

    // Drops the registration and the store reference; the value becomes invalid.
    void Reset();
    TimestampValue const& GetValue() const { return value_; }
    // No registration change.
    void SetValue(TimestampValue const& value) { value_ = value; }
    // Of that store, registered since its last Reset.
    bool BelongTo(StoreImpl const* store) const;
    StoreImpl* GetStore() const { return store_; }
    // The store's WriteTimestamp; E_FAIL without a store.
    Result Write(BinaryWriter& writer) const;

    // Implementations alive in this process, counted once LiveCount::StartCounting was called.
    static int64_t GetLiveCount();

private:
    std::atomic<int32_t> refCount_{1};
    TimestampValue value_;
    StoreImpl* store_ = nullptr;
    uint64_t generation_ = 0; // the store's generation at registration
    bool counted_ = false;
};

class Timestamp {
public:
    // A new implementation: invalid value, no store.
    Timestamp();
    // Shares impl (+1).
    explicit Timestamp(TimestampImpl& impl);
    Timestamp(Timestamp const& other);
    Timestamp(Timestamp&& other) noexcept;
    Timestamp& operator=(Timestamp const& other);
    Timestamp& operator=(Timestamp&& other) noexcept;
    ~Timestamp();

    // Takes over the caller's reference on impl.
    static Timestamp Adopt(TimestampImpl* impl);

private:
    struct AdoptTag {};
    Timestamp(TimestampImpl* impl, AdoptTag) : impl_(impl) {}

    TimestampImpl* impl_;
    friend TimestampImpl* getImpl(Timestamp const& timestamp);
};

inline TimestampImpl* getImpl(Timestamp const& timestamp) { return timestamp.impl_; }

} // namespace ZOK
