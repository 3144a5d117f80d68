// The application's handle on one pool as one node sees it: selections of the pool's
// nodes go through it. Copies share one reference-counted NodePoolImpl.
#pragma once

#include "ZOKResult.h"

namespace ZOK {

class ChannelInfos;
class Criterion;
class NodeId;
class NodePoolImpl;
class SelectOptions;

class NodePool {
public:
    // A pool object of no node: every selection fails.
    NodePool();
    NodePool(NodePool const& other) noexcept;
    NodePool& operator=(NodePool const& other) noexcept;
    ~NodePool();

    Result Select(NodeId& id, SelectOptions const& options);
    Result Select(NodeId& id, Criterion const& criterion);
    Result Select(NodeId& id, ChannelInfos const& infos);
    Result Select(NodeId& id, Criterion const& criterion, ChannelInfos const& infos);

    NodePoolImpl* get() const { return impl_; }
    // Shares impl (one more reference).
    void Bind(NodePoolImpl* impl);

private:
    NodePoolImpl* impl_; // never null
};

inline NodePoolImpl* getImpl(NodePool const& pool) { return pool.get(); }

} // namespace ZOK
