/*
 * Converts XML to JSON in one forward pass with a recursive parser that writes while it reads, so
 * a failed conversion can leave partial JSON in the writer. ToJson skips what precedes the first
 * element and then starts the recursion. Each nested ParseObject call starts on the "<" of a first
 * child and, for well-formed input, returns on the "/" of the enclosing closing tag, which its
 * caller then checks. Names and values are views into the source text, and position_ is the one
 * cursor that all steps share.
 */
#include "ZOKXMLParser.h"

#include "ZOKBinaryWriter.h"
#include "ZOKJsonEscape.h"

#include <cstring>

namespace JSON {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool endsName(char c) { return c == ' ' || c == '/' || c == '>'; }

// JSON output; remembers whether every byte found room.
struct Out : details::WriterSink {
    using WriterSink::Put;
    void Put(char const* text) { (*this)(text, std::strlen(text)); }
    // A JSON string of the bytes, escaped once, every byte examined.
    void String(ZOK::StringView s)
    {
        Put('"');
        details::escapeRuns(s.Data(), s.Size(), false, *this);
        Put('"');
    }
};

} // namespace

XMLParser::XMLParser(ZOK::StringView const& text) : data_(text.Data()), size_(text.Size()) {}

char XMLParser::CurrentChar() const { return position_ < size_ ? data_[position_] : 0; }

bool XMLParser::StartsWith(char const* marker) const
{
    // position_ never passes size_, so the unsigned subtraction cannot wrap.
    unsigned long n = std::strlen(marker);
    return size_ - position_ >= n && std::memcmp(data_ + position_, marker, n) == 0;
}

// Moves just past the next marker after the position; false (position kept) when there is none.
bool XMLParser::SkipPast(char const* marker)
{
    unsigned long n = std::strlen(marker);
    for (unsigned long at = position_; size_ - at >= n; ++at) {
        if (std::memcmp(data_ + at, marker, n) == 0) {
            position_ = at + n;
            return true;
        }
    }
    return false;
}

// Comments and processing instructions count as space. One that is never closed leaves the
// position on its "<".
void XMLParser::SkipSpaces()
{
    while (position_ < size_) {
        char c = data_[position_];
        if (isSpace(c)) {
            ++position_;
            continue;
        }
        if (c != '<')
            return;
        unsigned long at = position_;
        if (StartsWith("<!--")) {
            // Steps over the opening marker first, so that its own dashes cannot serve as part of
            // the closing one.
            position_ += 4;
            if (!SkipPast("-->")) {
                position_ = at;
                return;
            }
        } else if (StartsWith("<?")) {
            position_ += 2;
            if (!SkipPast("?>")) {
                position_ = at;
                return;
            }
        } else {
            return;
        }
    }
}

ZOK::StringView XMLParser::ExtractTag()
{
    unsigned long start = position_;
    while (position_ < size_ && !endsName(data_[position_]))
        ++position_;
    ZOK::StringView name(data_ + start, position_ - start);
    // Attributes are passed over: <item id="1"> yields item, with the position after ">".
    while (position_ < size_ && data_[position_] != '>')
        ++position_;
    if (position_ < size_)
        ++position_;
    return name;
}

ZOK::StringView XMLParser::ExtractValue()
{
    unsigned long start = position_;
    while (position_ < size_ && data_[position_] != '<')
        ++position_;
    unsigned long end = position_;
    // Trims the end only; the caller has already skipped leading space. " x y " thus becomes "x
    // y".
    while (end > start && isSpace(data_[end - 1]))
        --end;
    // A comment may stand between the text and the closing tag. The step below then goes over the
    // tag's "<", which the caller verifies.
    SkipSpaces();
    if (position_ < size_)
        ++position_;
    return ZOK::StringView(data_ + start, end - start);
}

bool XMLParser::ParseObject(ZOK::BinaryWriter& writer) { return ParseObject(writer, 1); }

bool XMLParser::ParseObject(ZOK::BinaryWriter& writer, int depth)
{
    Out out{{writer}};
    if (CurrentChar() != '<') {
        out.Put("\"\"");
        return out.ok;
    }
    bool first = true;
    for (;;) {
        ++position_; // over "<"
        if (CurrentChar() == '/') {
            // A closing tag where a first child was expected means an empty element, so <a></a>
            // gives the same empty string as <a/>.
            if (first) {
                out.Put("\"\"");
                return out.ok;
            }
            break;
        }
        ZOK::StringView tag = ExtractTag();
        // ExtractTag stops after ">" unless the text ran out, so the byte before the position
        // tells whether the tag was complete. The empty name is ruled out first, which also makes
        // the look two bytes back below valid.
        if (tag.Size() == 0 || data_[position_ - 1] != '>')
            return false;
        // Depth is the same for all children of one call, so the first child settles it: 512
        // passes, 513 is refused before its brace is written.
        if (first && depth > MaxDepth)
            return false;
        out.Put(first ? '{' : ',');
        first = false;
        out.String(tag);
        out.Put(':');
        if (data_[position_ - 2] == '/') {
            out.Put("\"\"");
        } else {
            SkipSpaces();
            if (CurrentChar() == '<') {
                // The nested call has an Out of its own that starts with ok true, so an earlier
                // failure has to be caught here.
                if (!out.ok || !ParseObject(writer, depth + 1))
                    return false;
            } else {
                ZOK::StringView text = ExtractValue();
                if (data_[position_ - 1] != '<')
                    return false; // text not followed by a tag
                out.String(text);
            }
            // The closing tag, with the opening tag's name.
            if (CurrentChar() != '/')
                return false;
            ++position_;
            unsigned long start = position_;
            while (position_ < size_ && !endsName(data_[position_]))
                ++position_;
            ZOK::StringView closing(data_ + start, position_ - start);
            while (position_ < size_ && data_[position_] != '>')
                ++position_;
            if (position_ == size_ || !(closing == tag))
                return false;
            ++position_;
        }
        SkipSpaces();
        // At the outermost level further elements become members too: <a>1</a><b>2</b> gives
        // {"a":"1","b":"2"}.
        if (CurrentChar() != '<')
            break;
    }
    out.Put('}');
    return out.ok;
}

bool XMLParser::ToJson(ZOK::BinaryWriter& writer)
{
    SkipSpaces();
    if (!ParseObject(writer))
        return false;
    // Anything left over fails the conversion, except that a zero byte counts as the end of the
    // text.
    return position_ == size_ || data_[position_] == 0;
}

} // namespace JSON
