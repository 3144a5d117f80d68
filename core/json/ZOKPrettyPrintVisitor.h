// Writes an object as indented text: one member per line, two spaces per level.
// Members arrive with their raw value text (JIStream::ApplyRaw).
#pragma once

#include "ZOKJVisitor.h"

namespace ZOK {
class BinaryWriter;
}

namespace JSON {

class PrettyPrintVisitor : public JVisitor {
public:
    // Writes "{"; the destructor closes the object.
    PrettyPrintVisitor(ZOK::BinaryWriter& writer, int indent);
    // Also sets failed when a write could not grow the writer, the closing included.
    PrettyPrintVisitor(ZOK::BinaryWriter& writer, int indent, bool& failed);
    ~PrettyPrintVisitor() override;

    using JVisitor::Visit;
    bool Visit(ZOK::StringView const& key, ZOK::StringView const& value) override;
    bool Visit(ZOK::StringView const& key, JIStream const& value) override;
    bool Visit(ZOK::StringView const& key, std::vector<ZOK::StringView> const& values) override;
    bool Visit(ZOK::StringView const& key, std::vector<JIStream> const& values) override;

    void Tab(int count);
    void AddKey(ZOK::StringView const& key);
    void AddValue(ZOK::StringView const& value);
    void AddValue(JIStream const& value);
    void AddArray(std::vector<ZOK::StringView> const& values);
    void AddArray(std::vector<JIStream> const& values);

    // True once a write could not grow the writer: the text is incomplete.
    bool Failed() const { return *failed_; }

private:
    void Put(char c);
    void Put(char const* data, unsigned long size);
    template <class T, class Element>
    void AddElements(std::vector<T> const& values, Element element);

    ZOK::BinaryWriter& writer_;
    int indent_;
    int count_ = 0;
    bool ownFailed_ = false;
    bool* failed_;
};

} // namespace JSON
