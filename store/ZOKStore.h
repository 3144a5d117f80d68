// The public handle of one store: a local store made by the default constructor, or an
// engine handed over. Operations may come from any thread; the engine's locks serialise
// them. A handle without engine answers E_FAIL to everything.
#pragma once

#include "ZOKBinary.h"
#include "VEXUnicodeString.h"
#include "ZOKKey.h"
#include "ZOKResult.h"
#include "ZOKStoreSettings.h"
#include "ZOKTimestamp.h"

#include <string>
#include <vector>

namespace ZOK {

class BatchImpl;
class Context;
class ContextImpl;
class Snapshot;
class StoreImpl;

// The engine of a client's store of that name: null without a hypervisor (port -1) and for
// a name beginning with "zok.", which belongs to the system's own nodes, and when no
// master answered the slave's node.
StoreImpl* createStoreImpl(ContextImpl& context, VEXUnicodeString const& name, StoreSettings const& settings);

class Store {
public:
    // A local store: no context, no node, a master of its own.
    Store();
    // Takes over the caller's reference on the engine (null: a handle without engine).
    explicit Store(StoreImpl* impl);
    // createStoreImpl with UseReplication(), or with the given settings.
    Store(Context const& context, VEXUnicodeString const& name);
    Store(Context const& context, VEXUnicodeString const& name, StoreSettings const& settings);
    // Stops the engine, then drops the reference.
    ~Store();
    Store(Store const&) = delete;
    Store& operator=(Store const&) = delete;

    Key CreateKey(char const* name = nullptr);
    std::vector<Key> CreateKeys(size_t count, char const* name = nullptr);
    Result Put(Key const& key, Binary const& value);
    Result Put(Key const& key, Binary const& value, Timestamp& stamp);
    Result Delete(Key const& key);
    Result Delete(Key const& key, Timestamp& stamp);
    Result Get(Key const& key, Binary& out);
    Result Get(Key const& key, Binary& out, Timestamp const& at);
    Result Rollback(Timestamp const& to);
    Result CreateSnapshot(Snapshot& snapshot);
    Result CreateSnapshot(Snapshot& snapshot, Timestamp const& at);
    // out is emptied first, even without engine.
    Result GetTimestamps(Timestamp const& from, Timestamp const& to, std::vector<Timestamp>& out,
                         std::vector<Key> const* keys = nullptr);
    Result GetCurrentTimestamp(Timestamp& out);
    Result GetOldestTimestamp(Timestamp& out);
    Result SetPersistent(Timestamp const& timestamp);
    // The store file at path (UTF-8), written or merged into this store.
    Result Save(VEXUnicodeString const& path);
    Result Load(VEXUnicodeString const& path);
    // Empties the store: values, history and the persistent time; Timestamps held across
    // it read E_FAIL afterwards.
    Result Reset();
    Result Stop();
    // host is empty without engine or master; port is set only when found.
    void GetLocalMasterIdentifier(std::string& host, int& port);

private:
    StoreImpl* impl_;
    friend StoreImpl* getImpl(Store const& store);
};

inline StoreImpl* getImpl(Store const& store) { return store.impl_; }

} // namespace ZOK
