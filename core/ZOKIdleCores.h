// Whether a thread about to wait for another may watch for it a little before it
// blocks: only while some core it may run on is idle, so that the thread it waits for
// is not kept off the processor by the watching.
#pragma once

namespace ZOK {

// Looked up again at most every few milliseconds; cheap to call at every wait.
bool idleCoreLikely();

} // namespace ZOK
