/*
 * Writes an object over the lifetime of a visitor: construction opens it, each visited member is
 * appended, and destruction closes it, so the text is complete only once the visitor is gone.
 * Nested objects get a visitor of their own on the same writer, sharing the outer failure flag.
 * After a failed write nothing more is written, but the visits here still return true, so the walk
 * runs on and the caller has to look at the flag.
 */
#include "ZOKPrettyPrintVisitor.h"

#include "ZOKBinaryWriter.h"
#include "ZOKJIStream.h"
#include "ZOKJsonEscape.h"

namespace JSON {

PrettyPrintVisitor::PrettyPrintVisitor(ZOK::BinaryWriter& writer, int indent)
    : JVisitor(true), writer_(writer), indent_(indent), failed_(&ownFailed_)
{
    Put('{');
}

// failed must outlive this object, whose destructor still writes. It is not reset here: if it is
// already true, nothing is written.
PrettyPrintVisitor::PrettyPrintVisitor(ZOK::BinaryWriter& writer, int indent, bool& failed)
    : JVisitor(true), writer_(writer), indent_(indent), failed_(&failed)
{
    Put('{');
}

PrettyPrintVisitor::~PrettyPrintVisitor()
{
    // An object without members stays on one line as {}.
    if (count_ > 0) {
        Put('\n');
        Tab(indent_);
    }
    Put('}');
}

void PrettyPrintVisitor::Put(char c)
{
    if (!*failed_ && ZOK::failed(writer_.WriteChar(c)))
        *failed_ = true;
}

void PrettyPrintVisitor::Put(char const* data, unsigned long size)
{
    if (!*failed_ && ZOK::failed(writer_.WriteBytes(data, size)))
        *failed_ = true;
}

void PrettyPrintVisitor::Tab(int count)
{
    static char const spaces[] = "                                ";
    while (count > 0) {
        // Indents wider than the buffer are written in pieces; a count of zero or less writes
        // nothing.
        int n = count < int(sizeof spaces - 1) ? count : int(sizeof spaces - 1);
        Put(spaces, static_cast<unsigned long>(n));
        count -= n;
    }
}

void PrettyPrintVisitor::AddKey(ZOK::StringView const& key)
{
    // The comma is written before each later member, so none trails the last one.
    if (count_ > 0)
        Put(',');
    Put('\n');
    Tab(indent_ + 2);
    Put('"');
    details::escapeRuns(key.Data(), key.Size(), false, [this](char const* p, unsigned long n) { Put(p, n); });
    Put("\": ", 3);
    ++count_;
}

void PrettyPrintVisitor::AddValue(ZOK::StringView const& value)
{
    // Value mode: a text beginning with a quote keeps its outer quotes and is escaped between
    // them, while one such as 12 or true passes unchanged.
    details::escapeRuns(value.Data(), value.Size(), true, [this](char const* p, unsigned long n) { Put(p, n); });
}

void PrettyPrintVisitor::AddValue(JIStream const& value)
{
    // nested writes its closing brace when this function returns, before the caller can add the
    // next comma. Its indent is the column of the member's key, where that brace belongs.
    PrettyPrintVisitor nested(writer_, indent_ + 2, *failed_);
    value.ApplyRaw(nested, nullptr);
}

// "[", then each element on its own line one level deeper, then "]" at the key's level.
template <class T, class Element>
void PrettyPrintVisitor::AddElements(std::vector<T> const& values, Element element)
{
    Put('[');
    if (!values.empty()) {
        // Raised so that an object among the elements is indented from the element's column. With
        // indent_ 0 the key is at column 2 and the elements at 4; a nested object has its members
        // at 6 and its brace at 4. It must be lowered again before the next member.
        indent_ += 2;
        bool first = true;
        for (auto const& e : values) {
            if (!first)
                Put(',');
            first = false;
            Put('\n');
            Tab(indent_ + 2);
            element(e);
        }
        Put('\n');
        Tab(indent_);
        indent_ -= 2;
    }
    Put(']');
}

void PrettyPrintVisitor::AddArray(std::vector<ZOK::StringView> const& values)
{
    AddElements(values, [this](ZOK::StringView const& e) { AddValue(e); });
}

void PrettyPrintVisitor::AddArray(std::vector<JIStream> const& values)
{
    AddElements(values, [this](JIStream const& e) { AddValue(e); });
}

bool PrettyPrintVisitor::Visit(ZOK::StringView const& key, ZOK::StringView const& value)
{
    AddKey(key);
    AddValue(value);
    return true;
}

bool PrettyPrintVisitor::Visit(ZOK::StringView const& key, JIStream const& value)
{
    AddKey(key);
    AddValue(value);
    return true;
}

bool PrettyPrintVisitor::Visit(ZOK::StringView const& key, std::vector<ZOK::StringView> const& values)
{
    AddKey(key);
    AddArray(values);
    return true;
}

bool PrettyPrintVisitor::Visit(ZOK::StringView const& key, std::vector<JIStream> const& values)
{
    AddKey(key);
    AddArray(values);
    return true;
}

} // namespace JSON
