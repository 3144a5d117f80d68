/*
 * Starts a master on the first request for a name, keeps it in a map of owning handles and passes
 * reads to its engine.
 */
#include "ZOKStoreHypervisor.h"

#include "ZOKStoreImpl.h"

namespace ZOK {

bool StoreHypervisor::AddStore(ContextImpl& context, std::string const& name)
{
    if (stores_.count(name))
        return false;
    StoreImpl* master = StoreImpl::Create(context, name, true, StoreSettings::UseReplication());
    if (!master)
        return false;
    // The handle takes over the reference from Create, so none is released here.
    stores_.emplace(name, std::make_unique<Store>(master));
    return true;
}

bool StoreHypervisor::Get(std::string const& store, std::string const& key, BinaryWriter& writer)
{
    auto it = stores_.find(store);
    StoreImpl* impl = it == stores_.end() ? nullptr : getImpl(*it->second);
    return impl && impl->Get(key, writer);
}

} // namespace ZOK
