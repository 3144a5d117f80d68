// Callbacks for a walk over the members of a parsed object, one per value kind.
// The view-keyed operations are the ones a walk calls; by default they convert
// the key (and string values) and call the VEXUnicodeString-keyed counterpart,
// which returns the default result. Returning false stops the walk.
#pragma once

#include "VEXUnicodeString.h"
#include "ZOKStringView.h"

#include <vector>

namespace JSON {

class JIStream;

class JVisitor {
public:
    explicit JVisitor(bool defaultResult) : defaultResult_(defaultResult) {}
    virtual ~JVisitor() = 0;

    virtual bool VisitNullValue(ZOK::StringView const& key);
    virtual bool Visit(ZOK::StringView const& key, ZOK::StringView const& value);
    virtual bool Visit(ZOK::StringView const& key, bool value);
    virtual bool Visit(ZOK::StringView const& key, JIStream const& value);
    virtual bool Visit(ZOK::StringView const& key, double value);
    virtual bool Visit(ZOK::StringView const& key, std::vector<ZOK::StringView> const& values);
    virtual bool Visit(ZOK::StringView const& key, std::vector<bool> const& values);
    virtual bool Visit(ZOK::StringView const& key, std::vector<JIStream> const& values);
    virtual bool Visit(ZOK::StringView const& key, std::vector<double> const& values);

    virtual bool VisitNullValue(VEXUnicodeString const& key);
    virtual bool Visit(VEXUnicodeString const& key, VEXUnicodeString const& value);
    virtual bool Visit(VEXUnicodeString const& key, bool value);
    virtual bool Visit(VEXUnicodeString const& key, JIStream const& value);
    virtual bool Visit(VEXUnicodeString const& key, double value);
    virtual bool Visit(VEXUnicodeString const& key, std::vector<VEXUnicodeString> const& values);
    virtual bool Visit(VEXUnicodeString const& key, std::vector<bool> const& values);
    virtual bool Visit(VEXUnicodeString const& key, std::vector<JIStream> const& values);
    virtual bool Visit(VEXUnicodeString const& key, std::vector<double> const& values);

    // Called after the last member when nothing stopped the walk; its result is the walk's.
    virtual bool EndOfFile();

protected:
    bool defaultResult_;
};

} // namespace JSON
