// TEMPORARY until the engine lands
#include "ZOKBinary.h"
#include "ZOKEngine.h"
void ZOK::Engine::PushInput(Client const&, char const* data, size_t, size_t, NodeInterpreter*) { deallocateArrayChar(data); }
