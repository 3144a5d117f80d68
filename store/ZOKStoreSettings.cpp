/*
 * Holds one process-wide wait limit in milliseconds; relaxed access suffices because no other data
 * is published through it.
 */
#include "ZOKStoreSettings.h"

#include <atomic>

namespace ZOK {

namespace {

std::atomic<int> requestLimitMs{30000};

} // namespace

int getStoreRequestLimitMs() { return requestLimitMs.load(std::memory_order_relaxed); }

void setStoreRequestLimitMs(int milliseconds) { requestLimitMs.store(milliseconds, std::memory_order_relaxed); }

} // namespace ZOK
