// Stand-ins for what the engine refers to before its own headers are in the tree:
// each block gives way to the real header as soon as that header exists.
#pragma once

namespace ZOK {
class Client;
} // namespace ZOK

// Selections.
#if __has_include("ZOKCriterion.h")
#include "ZOKCriterion.h"
#else
namespace ZOK {
class Criterion {};
} // namespace ZOK
#endif
#if __has_include("ZOKNodePoolImpl.h")
#include "ZOKNodePoolImpl.h"
#elif __has_include("ZOKNodePool.h")
#include "ZOKNodePool.h"
#else
namespace ZOK {
class NodePoolImpl {
public:
    void SetId(Client const&, Criterion const&) {}
};
} // namespace ZOK
#endif
