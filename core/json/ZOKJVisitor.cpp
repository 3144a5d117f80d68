/*
 * Default handlers for a walk over an object's members, arranged in two layers. A call that
 * nothing overrides at the view-keyed layer goes on through a virtual call, so a derived class may
 * override either layer. Overriding the view-keyed one also avoids the conversion of the key. The
 * object holds no state beyond the default result.
 */
#include "ZOKJVisitor.h"

namespace JSON {

// The destructor is pure virtual, yet it needs this body because the destructor of each derived
// class calls it.
JVisitor::~JVisitor() {}

bool JVisitor::VisitNullValue(ZOK::StringView const& key) { return VisitNullValue(key.ToUnicode()); }

bool JVisitor::Visit(ZOK::StringView const& key, ZOK::StringView const& value)
{
    return Visit(key.ToUnicode(), value.ToUnicode());
}

bool JVisitor::Visit(ZOK::StringView const& key, bool value) { return Visit(key.ToUnicode(), value); }

bool JVisitor::Visit(ZOK::StringView const& key, JIStream const& value) { return Visit(key.ToUnicode(), value); }

bool JVisitor::Visit(ZOK::StringView const& key, double value) { return Visit(key.ToUnicode(), value); }

bool JVisitor::Visit(ZOK::StringView const& key, std::vector<ZOK::StringView> const& values)
{
    // The two vector types are unrelated, so the strings are converted one by one, in order; an
    // empty list is still passed on as an empty list.
    std::vector<VEXUnicodeString> converted;
    converted.reserve(values.size());
    for (auto const& v : values)
        converted.push_back(v.ToUnicode());
    return Visit(key.ToUnicode(), converted);
}

bool JVisitor::Visit(ZOK::StringView const& key, std::vector<bool> const& values)
{
    return Visit(key.ToUnicode(), values);
}

bool JVisitor::Visit(ZOK::StringView const& key, std::vector<JIStream> const& values)
{
    return Visit(key.ToUnicode(), values);
}

bool JVisitor::Visit(ZOK::StringView const& key, std::vector<double> const& values)
{
    return Visit(key.ToUnicode(), values);
}

// With a default of true, kinds that a visitor leaves alone are passed over; with false, the first
// such member ends the walk.
bool JVisitor::VisitNullValue(VEXUnicodeString const&) { return defaultResult_; }
bool JVisitor::Visit(VEXUnicodeString const&, VEXUnicodeString const&) { return defaultResult_; }
bool JVisitor::Visit(VEXUnicodeString const&, bool) { return defaultResult_; }
bool JVisitor::Visit(VEXUnicodeString const&, JIStream const&) { return defaultResult_; }
bool JVisitor::Visit(VEXUnicodeString const&, double) { return defaultResult_; }
bool JVisitor::Visit(VEXUnicodeString const&, std::vector<VEXUnicodeString> const&) { return defaultResult_; }
bool JVisitor::Visit(VEXUnicodeString const&, std::vector<bool> const&) { return defaultResult_; }
bool JVisitor::Visit(VEXUnicodeString const&, std::vector<JIStream> const&) { return defaultResult_; }
bool JVisitor::Visit(VEXUnicodeString const&, std::vector<double> const&) { return defaultResult_; }

// Independent of defaultResult_, so an object without members succeeds even for a visitor built
// with false.
bool JVisitor::EndOfFile() { return true; }

} // namespace JSON
