// Validating tokenizer of JSON text. It never builds a tree and never copies the text: it checks
// the whole document and records, for the outermost object or array only, where each member or
// element lies. Nested values are only checked; converters read one value's text on demand.
#pragma once

#include "ZOKStringView.h"
#include "VEXUnicodeString.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace JSON {

class JIStream;

// Result of reading a value as null: true when the value is null.
struct JNullValue {
    bool isNull = false;
    explicit operator bool() const { return isNull; }
};

class JParser {
public:
    // Documents nested deeper than this fail to parse.
    static constexpr unsigned MaxDepth = 512;

    struct Element {
        uint64_t first = 0;
        uint64_t last = 0; // inclusive
        bool needsUnescape = false;
    };
    struct Pair {
        Element key; // the key's string token, quotes included
        Element value;
    };

    explicit JParser(ZOK::StringView const& text) : data_(text.Data()), size_(text.Size()) {}

    char CurrentChar() const { return position_ < size_ ? data_[position_] : 0; }
    uint64_t Position() const { return position_; }

    bool AdvanceToNextToken();
    bool ParseKeyword(char const* word);
    // The one token parser that leaves the position after its token.
    bool ParseInteger();
    bool ParseNumber();
    // Sets needsUnescape when the string holds an escape; never resets it.
    bool ParseString(bool& needsUnescape);
    bool ParseArray(std::vector<Element>* elements);
    bool ParseObject(std::vector<Pair>* pairs);
    bool Parse(bool& needsUnescape);

    // Entry points: the whole text must be exactly one array, or one object.
    bool ParseArray(std::vector<Element>& elements);
    bool ParseObject(std::vector<Pair>& pairs);
    // The same over the text of a value that an earlier parse has checked whole: nested
    // values are only skipped to their end, strings excepted.
    bool ParseCheckedObject(std::vector<Pair>& pairs);
    // The members of an object and, when nested is true, of every object that is a member's
    // value, at any depth (objects in arrays are only checked): as each object closes, its
    // pairs in the order of the text go to close(), which returns the object's number (not 0;
    // 0 fails the parse), so an object is closed before the one holding it, the outermost
    // last. checked as ParseCheckedObject.
    // The elements of arrays that are such members' values are kept too, up to
    // kRecordedElements of them (longer arrays are only checked).
    static constexpr std::size_t kRecordedElements = 64;
    struct TreeArray {
        uint32_t first = 0; // in elements
        uint32_t count = 0;
    };
    struct TreePair {
        Pair pair;
        uint32_t child = 0; // the number close() gave the object that the value is, or 0
        uint32_t array = 0; // 1 + the index in arrays of the array that the value is, or 0
    };
    struct Tree {
        uint32_t (*close)(void* context, TreePair const* pairs, std::size_t count, bool outermost) = nullptr;
        void* context = nullptr;
        std::vector<TreePair> open; // pairs of the objects still being read
        std::vector<Element> elements;
        std::vector<TreeArray> arrays;
    };
    bool ParseObjectTree(Tree& tree, bool nested, bool checked = false);
    // The same array, each element handed to each(context, element) as it is found.
    bool ParseArray(void (*each)(void* context, Element const& element), void* context);
    // The same array, each element read as Read<double> reads it, in one pass.
    bool ParseDoubles(std::vector<double>& values);

    // Converts the whole text into a T. error is only ever set, never cleared.
    template <class T>
    T Read(bool& error) const;

private:

    char const* data_ = nullptr;
    uint64_t size_ = 0;
    uint64_t position_ = 0;
    unsigned depth_ = 0;
};

template <> JNullValue JParser::Read<JNullValue>(bool&) const;
template <> bool JParser::Read<bool>(bool&) const;
template <> signed char JParser::Read<signed char>(bool&) const;
template <> short JParser::Read<short>(bool&) const;
template <> int JParser::Read<int>(bool&) const;
template <> long long JParser::Read<long long>(bool&) const;
template <> unsigned char JParser::Read<unsigned char>(bool&) const;
template <> unsigned short JParser::Read<unsigned short>(bool&) const;
template <> unsigned int JParser::Read<unsigned int>(bool&) const;
template <> unsigned long long JParser::Read<unsigned long long>(bool&) const;
template <> double JParser::Read<double>(bool&) const;
template <> float JParser::Read<float>(bool&) const;
template <> ZOK::StringView JParser::Read<ZOK::StringView>(bool&) const;
template <> VEXUnicodeString JParser::Read<VEXUnicodeString>(bool&) const;
template <> JIStream JParser::Read<JIStream>(bool&) const;

} // namespace JSON
