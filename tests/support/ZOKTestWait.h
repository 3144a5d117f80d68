// Bounded waits for tests: poll a condition instead of sleeping for a guessed time.
#pragma once

#include <functional>

namespace ZOK::test {

// True as soon as condition() holds; false when it still does not after timeoutMs.
bool waitUntil(std::function<bool()> const& condition, int timeoutMs = 10000);

} // namespace ZOK::test
