/*
 * Forwards each call on a store handle to the implementation it holds, and answers E_FAIL or an
 * empty result when there is none. Optional arguments travel as pointers, null standing for an
 * absent timestamp. The handle owns one reference, but its end also stops the store, whoever else
 * still holds a reference.
 */
#include "ZOKStore.h"

#include "ZOKContext.h"
#include "ZOKMessage.h"
#include "ZOKStoreImpl.h"

namespace ZOK {

StoreImpl* createStoreImpl(ContextImpl& context, VEXUnicodeString const& name, StoreSettings const& settings)
{
    // Searching backwards from position 0 tests only the start of the name: "zok.a" is refused,
    // "my.zok.a" is not. The null returned leaves the handle without an implementation.
    if (context.GetHypervisorPort() == -1 || toStd(name).rfind("zok.", 0) == 0)
        return nullptr;
    return StoreImpl::Create(context, toStd(name), false, settings);
}

// Makes an implementation directly, without a context and without the name and port tests of
// createStoreImpl.
Store::Store() : impl_(new StoreImpl()) {}

Store::Store(Context const& context, VEXUnicodeString const& name)
    : Store(context, name, StoreSettings::UseReplication())
{
}

Store::Store(Context const& context, VEXUnicodeString const& name, StoreSettings const& settings)
    : impl_(getImpl(context) ? createStoreImpl(*getImpl(context), name, settings) : nullptr)
{
}

// Takes over the caller's reference: nothing is added here, yet the destructor releases one.
Store::Store(StoreImpl* impl) : impl_(impl) {}

Store::~Store()
{
    // Release alone would not end the store while a batch or snapshot holds a reference. Stopping
    // it first makes their later commits and moves answer E_FAIL.
    if (impl_) {
        impl_->Stop();
        impl_->Release();
    }
}

Key Store::CreateKey(char const* name)
{
    // Without a key the answer is Key(), whose value 0 is not a created key: its bits 32 to 55 are
    // all zero.
    std::vector<Key> keys = CreateKeys(1, name);
    return keys.empty() ? Key() : keys[0];
}

std::vector<Key> Store::CreateKeys(size_t count, char const* name)
{
    return impl_ ? impl_->CreateKeys(count, name) : std::vector<Key>();
}

Result Store::Put(Key const& key, Binary const& value) { return impl_ ? impl_->Put(key, &value, nullptr) : E_FAIL; }

Result Store::Put(Key const& key, Binary const& value, Timestamp& stamp)
{
    return impl_ ? impl_->Put(key, &value, &stamp) : E_FAIL;
}

// A null value is what makes the shared Put a deletion.
Result Store::Delete(Key const& key) { return impl_ ? impl_->Put(key, nullptr, nullptr) : E_FAIL; }

Result Store::Delete(Key const& key, Timestamp& stamp) { return impl_ ? impl_->Put(key, nullptr, &stamp) : E_FAIL; }

Result Store::Get(Key const& key, Binary& out) { return impl_ ? impl_->Get(key, out, nullptr) : E_FAIL; }

Result Store::Get(Key const& key, Binary& out, Timestamp const& at) { return impl_ ? impl_->Get(key, out, &at) : E_FAIL; }

Result Store::Rollback(Timestamp const& to) { return impl_ ? impl_->Rollback(to) : E_FAIL; }

Result Store::CreateSnapshot(Snapshot& snapshot) { return impl_ ? impl_->CreateSnapshot(snapshot, nullptr) : E_FAIL; }

Result Store::CreateSnapshot(Snapshot& snapshot, Timestamp const& at)
{
    return impl_ ? impl_->CreateSnapshot(snapshot, &at) : E_FAIL;
}

Result Store::GetTimestamps(Timestamp const& from, Timestamp const& to, std::vector<Timestamp>& out,
                            std::vector<Key> const* keys)
{
    // Cleared before the test, so that a handle without implementation leaves no old entries in
    // out.
    out.clear();
    return impl_ ? impl_->GetTimestamps(from, to, out, keys) : E_FAIL;
}

Result Store::GetCurrentTimestamp(Timestamp& out) { return impl_ ? impl_->GetCurrentTimestamp(out) : E_FAIL; }

Result Store::GetOldestTimestamp(Timestamp& out) { return impl_ ? impl_->GetOldestTimestamp(out) : E_FAIL; }

Result Store::SetPersistent(Timestamp const& timestamp) { return impl_ ? impl_->SetPersistent(timestamp) : E_FAIL; }

Result Store::Save(VEXUnicodeString const& path) { return impl_ ? impl_->Save(toStd(path)) : E_FAIL; }

Result Store::Load(VEXUnicodeString const& path) { return impl_ ? impl_->Load(toStd(path)) : E_FAIL; }

Result Store::Reset() { return impl_ ? impl_->Reset() : E_FAIL; }

Result Store::Stop() { return impl_ ? impl_->Stop() : E_FAIL; }

void Store::GetLocalMasterIdentifier(std::string& host, int& port)
{
    host.clear();
    // Locals receive the answer, so on failure or an empty host name the caller's port keeps its
    // value while host comes back empty.
    std::string found;
    int foundPort = 0;
    if (impl_ && succeeded(impl_->GetLocalMasterIdentifier(found, foundPort)) && !found.empty()) {
        host = found;
        port = foundPort;
    }
}

} // namespace ZOK
