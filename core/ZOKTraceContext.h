// The trace identifier that travels with a message, and its wire block:
// a little-endian 32-bit length, then compact JSON {"v":true,"zok":"<25 bytes>"}.
#pragma once

#include "ZOKResult.h"

#include <cstdint>
#include <memory>

namespace ZOK {

class BinaryReader;
class BinaryWriter;
class TraceContext;

// A 25-character identifier and a NUL; all zero when unset.
using TraceId = char[26];

class TraceContextImpl {
public:
    TraceContextImpl() = default;
    TraceContextImpl(TraceId const& id, bool verbose);

    // The identifiers alone are compared, never the verbose flag.
    bool operator==(TraceContextImpl const& other) const;
    bool operator!=(TraceContextImpl const& other) const { return !(*this == other); }

    TraceId const& GetZOKCurrentTraceId() const { return currentId_; }
    void SetZOKCurrentTraceId(TraceId const& id);
    void SetVerboseMode(bool verbose) { verbose_ = verbose; }
    bool GetVerboseMode() const { return verbose_; }

    // Appends the block of context (4 zero bytes for none). E_OUTOFMEMORY leaves
    // the writer as it was.
    static Result Write(BinaryWriter& writer, TraceContext const& context);
    // The initial capacity for a block: 4 for none, else 39.
    static uint64_t GetEstimatedBinarySize(TraceContext const& context);
    // The block of this (not none) context.
    Result Write(BinaryWriter& writer) const;

private:
    TraceId currentId_ = {};
    bool verbose_ = false;
};

// A shared pointer to its implementation; null is the none context (no trace).
// Copies share the implementation, so a change through one is seen by all.
class TraceContext {
public:
    static TraceContext const none;

    // Not none: its own implementation, identifier zero, verbose off.
    TraceContext();
    // Takes the pointer over; null gives none.
    TraceContext(std::shared_ptr<TraceContextImpl> impl) noexcept : impl_(std::move(impl)) {}
    TraceContext(TraceContext const&) = default;
    TraceContext& operator=(TraceContext const&) = default;
    // The source becomes none.
    TraceContext(TraceContext&&) noexcept = default;
    TraceContext& operator=(TraceContext&&) noexcept = default;

    bool IsNone() const { return !impl_; }

    // Both none, or neither none with equal identifiers.
    bool operator==(TraceContext const& other) const;
    bool operator!=(TraceContext const& other) const { return !(*this == other); }

    // For none, 26 zero bytes.
    TraceId const& GetZOKCurrentTraceId() const;
    // The setters do nothing on none.
    void SetZOKCurrentTraceId(TraceId const& id);
    void SetVerboseMode(bool verbose);
    bool GetVerboseMode() const { return impl_ && impl_->GetVerboseMode(); }

    uint64_t GetEstimatedBinarySize() const { return TraceContextImpl::GetEstimatedBinarySize(*this); }
    Result Write(BinaryWriter& writer) const { return TraceContextImpl::Write(writer, *this); }
    // One block. A block cut short reads as none; text that is not a JSON object
    // (the empty text of none's block included) reads as a new zero context.
    static TraceContext Read(BinaryReader& reader);

    TraceContextImpl* get() const { return impl_.get(); }

private:
    struct NoneTag {};
    constexpr explicit TraceContext(NoneTag) noexcept {}

    std::shared_ptr<TraceContextImpl> impl_;
};

// The raw implementation, null for none.
inline TraceContextImpl* getImpl(TraceContext const& context) { return context.get(); }

} // namespace ZOK
