// The node of a store master: "zok.store." followed by the store name, hosted by a
// hypervisor for the store's clients on its host. It carries a StoreMaster on the node
// runtime: its peers' messages reach it as store messages, the other masters of the name
// are the members of its pool, and its slaves hear it on "zok.AddMastersEvent".
//
// Thread safety: OnBinary and the collectors run on the node's compute thread, and so do
// Load and Reset whatever thread calls them; Save and Finalize run on the caller's thread
// (Finalize on the thread that stops the store, never on the compute thread).
#pragma once

#include "ZOKNodePool.h"
#include "ZOKStoreMaster.h"
#include "ZOKStoreNode.h"

#include <functional>
#include <memory>
#include <string>

namespace ZOK {

class ContextImpl;
class NodeImpl;

class StoreNodeMaster : public StoreNode {
public:
    // The values' pool: segments of 1048576 bytes, a header mapping of 262144 bytes.
    static constexpr size_t kPoolSegmentSize = 1048576;
    static constexpr size_t kPoolHeaderSize = 262144;

    // Built by its store before the store makes its clock and starts the node. Without
    // a context the values stay on the heap.
    StoreNodeMaster(ContextImpl* context, NodeImpl& node, StoreImpl& store, std::string const& name);
    ~StoreNodeMaster() override;

    Result OnBinary(Binary const& payload, Channel& channel) override;
    // Runs the node; E_FAIL when it could not start.
    Result Start(ContextImpl& context);
    void Finalize() override;
    Result Reset() override;
    Result Save(std::string const& path) override;
    Result Load(std::string const& path) override;

    StoreMaster& GetMaster() { return *master_; }

private:
    class Links;

    // On the compute thread, every quarter of the request limit: what waited past it ends,
    // and what the pool's dead holders kept is given back.
    void ArmExpiry();
    // On the compute thread, after a slot's release: the pool's dead holders are given
    // back now and a few times soon after, since a process's connection can end before
    // the process does. One chain of looks at a time; a later release starts it again.
    void GiveBackAfterRelease();
    void ArmGiveBack();
    // work on the compute thread, beside the master's handlers: at once when called there,
    // else posted and waited for. Work not begun within the request limit (the node stopped
    // or stuck) never runs and gives E_FAIL; work begun is waited for to its end, since the
    // master's own file work has no limit.
    Result OnComputeThread(std::function<Result()> work);

    NodePool masters_; // the masters of this name in all hypervisors
    std::unique_ptr<Links> links_;
    std::unique_ptr<StoreMaster> master_;
    // Compute thread only: the next look after a release, and whether one is pending.
    size_t giveBackStep_ = 0;
    bool giveBackArmed_ = false;
};

} // namespace ZOK
