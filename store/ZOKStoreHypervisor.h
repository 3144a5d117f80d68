// The hypervisor's store masters, one per store name that a client of its host opened,
// and the reads of the monitoring command "storeGet". Used on the hypervisor's compute
// thread only.
#pragma once

#include "ZOKStore.h"

#include <map>
#include <memory>
#include <string>

namespace ZOK {

class BinaryWriter;
class ContextImpl;

class StoreHypervisor {
public:
    StoreHypervisor() = default;
    // Stops and lets go of every master.
    ~StoreHypervisor() = default;
    StoreHypervisor(StoreHypervisor const&) = delete;
    StoreHypervisor& operator=(StoreHypervisor const&) = delete;

    // True when a master of that name was made now; false for a name already served, or
    // when the master could not start (nothing is kept: the next client tries again).
    // Starting it does not wait for this thread.
    bool AddStore(ContextImpl& context, std::string const& name);
    // The current value of a named key, or of the integer key the name reads as, appended
    // to writer: false, nothing written, for an unknown store or key, or no value.
    bool Get(std::string const& store, std::string const& key, BinaryWriter& writer);
    bool Has(std::string const& name) const { return stores_.count(name) != 0; }

private:
    std::map<std::string, std::unique_ptr<Store>> stores_;
};

} // namespace ZOK
