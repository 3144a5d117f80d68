/*
 * Timestamps are counted handles: copies of a Timestamp share one TimestampImpl, and the last
 * handle to go deletes it. An implementation built with a value and a store takes a reference on
 * the store and registers the time there, and Reset gives the time back at destruction at the
 * latest. The store's generation, noted at construction, later decides whether the time still
 * belongs to it.
 */
#include "ZOKTimestamp.h"

#include "ZOKLiveCount.h"
#include "ZOKStoreImpl.h"

#include <utility>

namespace ZOK {

namespace {
LiveCount liveTimestamps;
} // namespace

TimestampImpl::TimestampImpl(TimestampValue const& value, StoreImpl* store)
    : value_(value), store_(store), generation_(store ? store->GetGeneration() : 0), counted_(liveTimestamps.Enter())
{
    if (store_) {
        store_->AddRef();
        store_->AddRefTimestamp(value_);
    }
}

// Takes a reference on the store but registers no time, since value_ is still the default.
TimestampImpl::TimestampImpl(StoreImpl& store)
    : store_(&store), generation_(store.GetGeneration()), counted_(liveTimestamps.Enter())
{
    store_->AddRef();
}

// The same store is not enough: a time made at generation 2 is refused once the store is at 3.
bool TimestampImpl::BelongTo(StoreImpl const* store) const
{
    return store_ && store_ == store && generation_ == store->GetGeneration();
}

TimestampImpl::~TimestampImpl()
{
    Reset();
    liveTimestamps.Leave(counted_);
}

void TimestampImpl::Release()
{
    if (refCount_.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete this;
}

void TimestampImpl::Reset()
{
    // Both members are emptied before the store is called, so a second Reset, such as the
    // destructor's, finds no store and does nothing.
    StoreImpl* store = std::exchange(store_, nullptr);
    TimestampValue value = std::exchange(value_, TimestampValue());
    if (!store)
        return;
    store->DropTimestamp(value, generation_);
}

Result TimestampImpl::Write(BinaryWriter& writer) const
{
    return store_ ? store_->WriteTimestamp(value_, writer) : E_FAIL;
}

int64_t TimestampImpl::GetLiveCount() { return liveTimestamps.Get(); }

// A default handle still has an implementation, but one without a store: BelongTo is false and
// Write gives E_FAIL.
Timestamp::Timestamp() : impl_(new TimestampImpl(TimestampValue(), nullptr)) {}

Timestamp::Timestamp(TimestampImpl& impl) : impl_(&impl) { impl_->AddRef(); }

Timestamp::Timestamp(Timestamp const& other) : impl_(other.impl_)
{
    if (impl_)
        impl_->AddRef();
}

// The source is left with a null implementation, which is why copying and destruction test for it.
Timestamp::Timestamp(Timestamp&& other) noexcept : impl_(std::exchange(other.impl_, nullptr)) {}

Timestamp& Timestamp::operator=(Timestamp const& other)
{
    // The new reference first: other may be held only through this handle's implementation.
    TimestampImpl* taken = other.impl_;
    if (taken)
        taken->AddRef();
    if (TimestampImpl* old = std::exchange(impl_, taken))
        old->Release();
    return *this;
}

Timestamp& Timestamp::operator=(Timestamp&& other) noexcept
{
    if (this != &other) {
        TimestampImpl* taken = std::exchange(other.impl_, nullptr);
        if (TimestampImpl* old = std::exchange(impl_, taken))
            old->Release();
    }
    return *this;
}

Timestamp::~Timestamp()
{
    if (impl_)
        impl_->Release();
}

Timestamp Timestamp::Adopt(TimestampImpl* impl) { return Timestamp(impl, AdoptTag{}); }

} // namespace ZOK
