// Our own outside events library: every emitter of the tracepoint list under its own name,
// with its parameters, each printing one line on standard output:
//   provider:event name=value, name="text", ...
// Texts are quoted with their quotes, backslashes and control bytes escaped, so that an
// event stays one line. Loaded at run time by name ("ZOKEvents"), it links nothing of the
// library that loads it.
#include "ZOKTracepointList.h"

#include <cstdio>
#include <string>

#define ZOK_EVENTS_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

class Line {
public:
    explicit Line(char const* key) : text_(key) { text_ += ' '; }

    void Text(char const* name, char const* value)
    {
        Name(name);
        text_ += '"';
        for (char const* p = value ? value : ""; *p; ++p) {
            unsigned char const c = static_cast<unsigned char>(*p);
            if (c == '"' || c == '\\') {
                text_ += '\\';
                text_ += *p;
            } else if (c == '\n') {
                text_ += "\\n";
            } else if (c == '\r') {
                text_ += "\\r";
            } else if (c < 0x20) {
                char hex[8];
                std::snprintf(hex, sizeof hex, "\\x%02x", c);
                text_ += hex;
            } else {
                text_ += *p;
            }
        }
        text_ += '"';
    }

    template <class T>
    void Number(char const* name, T value)
    {
        Name(name);
        text_ += std::to_string(value);
    }

    void Real(char const* name, double value)
    {
        Name(name);
        char number[40];
        std::snprintf(number, sizeof number, "%g", value);
        text_ += number;
    }

    // One write per line, so that lines of several threads never mix.
    ~Line()
    {
        text_ += '\n';
        std::fwrite(text_.data(), 1, text_.size(), stdout);
        std::fflush(stdout);
    }

private:
    void Name(char const* name)
    {
        if (!first_)
            text_ += ", ";
        first_ = false;
        text_ += name;
        text_ += '=';
    }

    std::string text_;
    bool first_ = true;
};

} // namespace

#define ZOK_TP_EACH_PRINT_A(kind, ...) ZOK_TP_PRINT_##kind(__VA_ARGS__) ZOK_TP_EACH_PRINT_B
#define ZOK_TP_EACH_PRINT_B(kind, ...) ZOK_TP_PRINT_##kind(__VA_ARGS__) ZOK_TP_EACH_PRINT_A
#define ZOK_TP_EACH_PRINT_A_END
#define ZOK_TP_EACH_PRINT_B_END
#define ZOK_TP_PRINT_STR(n) line.Text(#n, n##_);
#define ZOK_TP_PRINT_BARE(n) line.Text(#n, n##_);
#define ZOK_TP_PRINT_BOOL(n) line.Text(#n, n##_ ? "async" : "sync");
#define ZOK_TP_PRINT_I32(n) line.Number(#n, n##_);
#define ZOK_TP_PRINT_U32(n) line.Number(#n, n##_);
#define ZOK_TP_PRINT_U64(n) line.Number(#n, n##_);
#define ZOK_TP_PRINT_HIDDEN_U64(n) line.Number(#n, n##_);
#define ZOK_TP_PRINT_F64(n) line.Real(#n, n##_);
#define ZOK_TP_PRINT_F32(n) line.Real(#n, n##_);
#define ZOK_TP_PRINT_CONST(n, v)

#define ZOK_EVENTS_EMITTER(stem, provider, event, level, emitter, fields)                                        \
    ZOK_EVENTS_EXPORT void emitter(ZOK_TP_TAIL(ZOK_TP_EACH(EPARAM, fields)))                                   \
    {                                                                                                          \
        Line line(provider ":" event);                                                                         \
        ZOK_TP_EACH(PRINT, fields)                                                                             \
    }
#define ZOK_EVENTS_NONE(stem, provider, event, fields)
ZOK_TRACEPOINT_LIST(ZOK_EVENTS_EMITTER, ZOK_EVENTS_NONE)
