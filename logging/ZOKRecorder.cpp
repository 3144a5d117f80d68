#include "ZOKRecorder.h"

#include "ZOKEnvironment.h"

namespace ZOK {

bool Recorder::IsActive() { return isEnvSet("ZOK_RECORD_FILE"); }

} // namespace ZOK
