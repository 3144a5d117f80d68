/*
 * Holds a trace identifier behind a shared pointer and carries it to and from its wire block.
 * TraceContext handles the null (none) case and passes the rest to TraceContextImpl. Writing picks
 * the implementation and builds the JSON by hand, while Read parses it into a fresh context.
 */
#include "ZOKTraceContext.h"

#include "ZOKBinaryReader.h"
#include "ZOKBinaryWriter.h"
#include "ZOKJIStream.h"
#include "ZOKJsonEscape.h"
#include "ZOKStringView.h"

#include <cstring>
#include <string>

namespace ZOK {

namespace {

constexpr size_t kIdLength = 25;
constexpr TraceId zeroId = {};

} // namespace

// Initialized at compile time, so static initializers elsewhere can use it in any order.
constinit TraceContext const TraceContext::none{TraceContext::NoneTag{}};

TraceContextImpl::TraceContextImpl(TraceId const& id, bool verbose) : verbose_(verbose)
{
    std::memcpy(currentId_, id, sizeof currentId_);
}

bool TraceContextImpl::operator==(TraceContextImpl const& other) const
{
    // Compares all 26 bytes, those after an early NUL included.
    return std::memcmp(currentId_, other.currentId_, sizeof currentId_) == 0;
}

void TraceContextImpl::SetZOKCurrentTraceId(TraceId const& id) { std::memcpy(currentId_, id, sizeof currentId_); }

Result TraceContextImpl::Write(BinaryWriter& writer, TraceContext const& context)
{
    TraceContextImpl const* impl = getImpl(context);
    return impl ? impl->Write(writer) : writer.WriteUint32(0);
}

uint64_t TraceContextImpl::GetEstimatedBinarySize(TraceContext const& context)
{
    // 4 + {"zok":"<25>"}: the verbose member and escapes only make the writer grow.
    return getImpl(context) ? 4 + 10 + kIdLength : 4;
}

Result TraceContextImpl::Write(BinaryWriter& writer) const
{
    // Members in key order, as the JSON writer orders them.
    std::string text = verbose_ ? "{\"v\":true,\"zok\":\"" : "{\"zok\":\"";
    // The length is fixed, not taken from a NUL, so an unset identifier passes 25 zero bytes to
    // the escaping.
    text += JSON::Escape(StringView(currentId_, kIdLength));
    text += "\"}";
    // One Grow for the length and the text: nothing is written when it fails.
    return writer.WriteString(StringView(text));
}

TraceContext::TraceContext() : impl_(std::make_shared<TraceContextImpl>()) {}

bool TraceContext::operator==(TraceContext const& other) const
{
    // None equals only none, not a context whose identifier is zero.
    if (!impl_ || !other.impl_)
        return !impl_ && !other.impl_;
    return *impl_ == *other.impl_;
}

TraceId const& TraceContext::GetZOKCurrentTraceId() const { return impl_ ? impl_->GetZOKCurrentTraceId() : zeroId; }

void TraceContext::SetZOKCurrentTraceId(TraceId const& id)
{
    if (impl_)
        impl_->SetZOKCurrentTraceId(id);
}

void TraceContext::SetVerboseMode(bool verbose)
{
    if (impl_)
        impl_->SetVerboseMode(verbose);
}

TraceContext TraceContext::Read(BinaryReader& reader)
{
    StringView text;
    if (failed(reader.ReadStringView(text)))
        return none;
    TraceContext context;
    JSON::JIStream json;
    // The parse keeps no copy of the text, so the identifier is copied out below.
    if (!json.ParseView(text, true))
        return context;
    TraceId id = {};
    StringView zok = json.ReadStringView("zok");
    // A shorter value leaves zeros behind it and a longer one is cut at 25 bytes, so the last byte
    // of id stays NUL.
    if (zok.Size())
        std::memcpy(id, zok.Data(), zok.Size() < kIdLength ? zok.Size() : kIdLength);
    context.SetZOKCurrentTraceId(id);
    context.SetVerboseMode(json.Exist("v"));
    return context;
}

} // namespace ZOK
