// How a client creates a store: with a local replica behind its slave node, or without
// one, and how long the slave's first request to its master may wait.
#pragma once

namespace ZOK {

// 1: the client keeps a replica ("zok.local.store."); 2: it asks its master for every
// read ("zok.distant.store.").
enum class ReplicationMode : int { kReplicate = 1, kDistant = 2 };

class StoreSettings {
public:
    StoreSettings(bool useReplication, int timeoutMs) : useReplication_(useReplication), timeoutMs_(timeoutMs) {}
    static StoreSettings UseReplication() { return StoreSettings(true, -1); }
    static StoreSettings NoReplication(int timeoutMs) { return StoreSettings(false, timeoutMs); }

    bool GetUseReplication() const { return useReplication_; }
    int GetTimeout() const { return timeoutMs_; }

private:
    bool useReplication_;
    int timeoutMs_;
};

// How long a store waits on another process (answers, declarations, replication): 30
// seconds unless the process sets another. Not a master's own file work.
int getStoreRequestLimitMs();
void setStoreRequestLimitMs(int milliseconds);

} // namespace ZOK
