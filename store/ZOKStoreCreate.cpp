/*
 * Builds a store's engine together with its node and hands out a master only once that node has
 * started.
 */
#include "ZOKNodeImpl.h"
#include "ZOKNodeSettings.h"
#include "ZOKStoreImpl.h"
#include "ZOKStoreNodeMaster.h"

namespace ZOK {

StoreImpl* StoreImpl::Create(ContextImpl& context, std::string const& name, bool master, StoreSettings const& settings)
{
    if (!master)
        return CreateSlave(context, name, settings);
    // Borrowed pointer: the engine owns the node, made before its clock, which lives in the node's
    // pool.
    StoreNodeMaster* node = nullptr;
    auto* store = new StoreImpl(&context, name, true, settings, [&](StoreImpl& engine) {
        auto* impl = new NodeImpl(StoreNode::masterPrefixName + name, NodeSettings(), true);
        auto made = std::make_unique<StoreNodeMaster>(&context, *impl, engine, name);
        node = made.get();
        return made;
    });
    if (store->HasGlobalData() && succeeded(node->Start(context)))
        return store;
    // The engine's destructor does not call Finalize, so Stop comes first.
    store->Stop();
    store->Release();
    return nullptr;
}

} // namespace ZOK
