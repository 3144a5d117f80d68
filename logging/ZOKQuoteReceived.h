// Texts received from outside, as a published text, a log line or an error may quote
// them.
#pragma once

#include "ZOKStringView.h"

#include <cstddef>
#include <string>

namespace ZOK {

// A received message as a published text may quote it: the values of keys that name a
// password, secret, ticket, token, cookie, credentials or key masked as "**" (the rest
// of the text kept), then cut at kMaxQuoted bytes with "..." after it, and its bytes
// below 0x20 and 0x7F written as "\u00xx", so that the quote stays on one line. Such
// names count as JSON keys, as keys of a JSON text held in a string, and before ':' or
// '=' (a query string, a form, a header line) anywhere else.
constexpr size_t kMaxQuoted = 1024;
std::string quoteReceived(StringView const& text);

// A settings text as anyone but a local tool may read it: every value of an
// "environment" object (what launchers give their processes, passwords among them) is
// "**"; the rest is kept byte for byte.
std::string maskEnvironments(StringView const& settingsText);

} // namespace ZOK
