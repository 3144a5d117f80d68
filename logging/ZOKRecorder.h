// The recording of a hypervisor's monitoring stream, asked for by ZOK_RECORD_FILE. The hypervisor,
// the "setId" answer and the store masters consult IsActive.
#pragma once

namespace ZOK {

class Recorder {
public:
    // True when ZOK_RECORD_FILE is set, even to the empty text.
    static bool IsActive();
};

} // namespace ZOK
