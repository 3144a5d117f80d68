// The store master's operations for outside peers: reads, writes, snapshots, observers
// and keys at the master's current time, never held behind barriers, their values always
// self-contained. Only local peers are served (the dispatch table says so); their writes
// reach the other masters as a slave's Put does.
#include "ZOKStoreMaster.h"

#include "ZOKBinaryReader.h"
#include "ZOKBinaryWriter.h"
#include "ZOKRecorder.h"
#include "ZOKSnapshotImpl.h"
#include "ZOKStoreImpl.h"
#include "ZOKStoreNode.h"
#include "ZOKStoreProtocol.h"

#include <cmath>

namespace ZOK {

namespace {

using Lock = StoreImpl::ScopedLock;

// Shared last step of the handlers that answer from a writer: it turns what they wrote into the
// one payload given to AnswerBinary.
Binary finish(BinaryWriter& writer) { return writer.CreateBinary(true); }

// Upper bound on the keys one request may ask for; a larger count is refused before the store
// creates any.
constexpr uint64_t kMaxCreatedKeys = 1048576;

} // namespace

// The answer is the opcode byte followed by the value's bytes. A key that is unknown, deleted or
// of length zero gives the opcode byte alone, so the peer sees the same answer for all three.
Result StoreMaster::OnGetFromWeb(Binary const&, BinaryReader& reader, StoreMasterChannel& channel)
{
    uint64_t key = 0;
    if (failed(reader.ReadUint64(key)))
        return E_FAIL;
    BinaryWriter writer;
    if (failed(writer.WriteUint8(uint8_t(StoreOpcode::GetFromWeb))))
        return E_OUTOFMEMORY;
    {
        // The bytes are copied into the writer while the lock is held, because value points at the
        // store's own entry and is not released here. The answer goes out after the lock has
        // ended.
        Lock lock(store_, Lock::kRead);
        StorePointer* value = nullptr;
        bool found = false;
        Result code = store_.GetPtr(key, value, store_.GetGlobalTimestampValue(), found);
        if (code == S_OK && value && !value->IsDeleted() && value->GetLength() &&
            failed(writer.WriteBytes(value->GetData(), value->GetLength())))
            return E_OUTOFMEMORY;
    }
    return channel.AnswerBinary(finish(writer));
}

namespace {

// byte opcode, [full byte], u64 time, then each entry's key and self-contained value.
Result writeRun(BinaryWriter& writer, KeyIndex const& index, std::vector<Key> const* order)
{
    auto one = [&](uint64_t key, StorePointer const* value) { return StoreNode::fullWriteKeyPtr(writer, key, value); };
    // Without an order the whole index is written, in the index's own order. No count is written
    // in either case: the run ends where the message ends.
    if (!order) {
        for (auto const& [key, value] : index)
            if (Result rc = one(key, value); failed(rc))
                return rc;
        return S_OK;
    }
    // Only the listed keys are written, in list order, and one the index lacks is skipped. With an
    // index of 5, 7 and 9 and an order of 9, 4, 5, the run holds 9 then 5.
    for (Key const& key : *order) {
        auto it = index.find(key.Get());
        if (it != index.end())
            if (Result rc = one(it->first, it->second); failed(rc))
                return rc;
    }
    return S_OK;
}

} // namespace

// Answers the values of the listed keys at the current time, or the whole store when the list is
// empty. A list that cannot be read is answered with an empty payload, so the peer still gets a
// reply.
Result StoreMaster::OnSnapshotFromWeb(Binary const&, BinaryReader& reader, StoreMasterChannel& channel)
{
    KeyIndex keys;
    if (failed(StoreNode::readKeyList(reader, keys)))
        return channel.AnswerBinary(Binary());
    // Must be taken before FillSnapshot, which fills keys: afterwards an empty request could no
    // longer be told from a list.
    bool full = keys.empty();
    BinaryWriter writer;
    Result rc;
    {
        // One hold covers the reading of the time, the filling and the writing, so the time in the
        // answer is the one its values belong to.
        Lock lock(store_, Lock::kWrite);
        TimestampValue now = store_.GetGlobalTimestampValue();
        (void)store_.FillSnapshot(now, keys, full);
        // The header is 10 bytes: opcode, full byte and 8 bytes of time. The && chain stops at the
        // first failed write, and the entries follow only a complete header.
        rc = succeeded(writer.WriteUint8(uint8_t(StoreOpcode::SnapshotFromWeb))) &&
                     succeeded(writer.WriteUint8(full ? 1 : 0)) && succeeded(writer.WriteUint64(now.Time()))
                 ? writeRun(writer, keys, nullptr)
                 : E_OUTOFMEMORY;
    }
    // Done whether or not the writing succeeded, and only after writeRun has finished with the
    // values.
    releaseKeyIndex(keys);
    return failed(rc) ? rc : channel.AnswerBinary(finish(writer));
}

// Answers what changed since the time the peer names. The opcode and the time reached are sent
// even when the store gives a code other than S_OK; the entries are then left out and the code
// itself is not returned.
Result StoreMaster::OnLastSnapshotFromWeb(Binary const&, BinaryReader& reader, StoreMasterChannel& channel)
{
    uint64_t time = 0;
    KeyIndex keys;
    if (failed(reader.ReadUint64(time)) || failed(StoreNode::readKeyList(reader, keys)))
        return channel.AnswerBinary(Binary());
    bool full = keys.empty();
    TimestampValue reached;
    std::vector<Key> changed;
    BinaryWriter writer;
    Result code;
    Result rc;
    {
        Lock lock(store_, Lock::kWrite);
        // The peer sends only the time part of a timestamp, so the second part is set to 0. The
        // store gives back the time reached and, in changed, the keys that writeRun will write, in
        // that order.
        code = store_.MasterLastSnapshot(TimestampValue(time, 0), keys, full, reached, changed, false);
        rc = succeeded(writer.WriteUint8(uint8_t(StoreOpcode::LastSnapshotFromWeb))) &&
                     succeeded(writer.WriteUint64(reached.Time()))
                 ? (code == S_OK ? writeRun(writer, keys, &changed) : S_OK)
                 : E_OUTOFMEMORY;
    }
    if (code == S_OK)
        releaseKeyIndex(keys);
    return failed(rc) ? rc : channel.AnswerBinary(finish(writer));
}

// One outside peer's write of key: the value read and written under the write lock, then
// sent to the other masters as a slave's Put without an answer wanted.
Result StoreMaster::PutFromWeb(uint64_t key, BinaryReader& reader)
{
    StorePointer* value = nullptr;
    TimestampValue stamp;
    bool changed = false;
    Result rc;
    {
        Lock lock(store_, Lock::kWrite);
        rc = StorePointer::fullRead(reader, value, &store_);
        // An entry read without a value is a deletion: it is stored as a deleted value, and so
        // travels the same way as any other write.
        if (succeeded(rc) && !value)
            value = StorePointer::DeletedValue(&store_);
        // A value without data is reported as out of memory and never reaches the store. The put
        // sets stamp, which the broadcast below needs.
        if (succeeded(rc) && value && value->HasData())
            changed = store_.MasterPutPtr(key, *value, stamp);
        else if (succeeded(rc))
            rc = E_OUTOFMEMORY;
    }
    // Sent after the write lock has ended, with the stamp of the put. A put that changed nothing
    // is not sent.
    if (changed && HasMasters())
        BroadcastWrite(false, false, stamp, key, value, nullptr);
    // The reference is kept until the broadcast has used the value, and dropped here on every
    // path, a failed read included.
    if (value)
        value->Release();
    return rc;
}

Result StoreMaster::OnPutFromWeb(Binary const&, BinaryReader& reader, StoreMasterChannel&)
{
    uint64_t key = 0;
    if (failed(reader.ReadUint64(key)))
        return E_FAIL;
    return PutFromWeb(key, reader);
}

// Each entry goes through PutFromWeb with its own lock, stamp and broadcast, so another thread may
// see some entries written and others not yet. With 40 bytes left after the count, 2 entries pass
// the size check and 3 are refused.
Result StoreMaster::OnCommitFromWeb(Binary const&, BinaryReader& reader, StoreMasterChannel&)
{
    uint32_t count = 0;
    if (failed(reader.ReadUint32(count)))
        return E_FAIL;
    // More entries than the rest can hold, a key and the -1 of no value each: refused
    // before anything is written.
    if (count > (reader.GetSize() - reader.Tell()) / 16)
        return E_FAIL;
    Result rc = S_OK;
    for (uint32_t i = 0; i < count; ++i) {
        uint64_t key = 0;
        if (failed(reader.ReadUint64(key)))
            return E_FAIL;
        rc = PutFromWeb(key, reader);
    }
    return rc;
}

// An observer's notification goes to the channel of the request that made it.
Result StoreMaster::OnCreateObserverFromWeb(Binary const&, BinaryReader& reader, StoreMasterChannel& channel)
{
    bool full = false;
    uint32_t identifier = 0;
    uint64_t time = 0;
    double period = 0;
    uint64_t count = 0;
    // A request that cannot be read creates no observer and still returns S_OK.
    if (failed(reader.ReadBool(full)) || failed(reader.ReadUint32(identifier)) || failed(reader.ReadUint64(time)) ||
        failed(reader.ReadDouble(period)) || failed(reader.ReadUint64(count)))
        return S_OK;
    // Refuses NaN, the infinities, zero and negative periods before a snapshot is built.
    if (!std::isfinite(period) || period <= 0)
        return S_OK;
    auto snapshot = std::make_unique<SnapshotImpl>();
    snapshot->SetStore(&store_);
    // The count is not trusted for any allocation: the loop ends at the first key that cannot be
    // read. A count of 5 with three keys present gives an observer of those three.
    for (uint64_t i = 0; i < count; ++i) {
        uint64_t key = 0;
        if (failed(reader.ReadUint64(key)))
            break;
        snapshot->InsertKey(key, full);
    }
    // The peer's time is where the observer's snapshot starts. The observer gets its own handle on
    // the channel, since the one passed here may live only for the dispatch.
    snapshot->SetTimestampValue(TimestampValue(time, 0));
    (void)store_.Observers().CreateRemote(channel.CopyForObserver(), identifier, std::move(snapshot), period);
    return S_OK;
}

Result StoreMaster::OnDeleteObserverFromWeb(Binary const&, BinaryReader& reader, StoreMasterChannel& channel)
{
    uint32_t identifier = 0;
    if (succeeded(reader.ReadUint32(identifier)))
        (void)store_.Observers().DeleteRemote(channel, identifier);
    return S_OK;
}

Result StoreMaster::OnStoreNodeDisconnectFromWeb(Binary const&, BinaryReader&, StoreMasterChannel& channel)
{
    (void)store_.Observers().DeleteRemotes(channel);
    return S_OK;
}

Result StoreMaster::OnReadKeysFromWeb(Binary const&, BinaryReader& reader, StoreMasterChannel& channel)
{
    std::vector<Key> keys;
    // The store reads the request itself; when it fails, its code is returned and no answer is
    // sent.
    if (Result rc = store_.ReadKeys(reader, keys); failed(rc))
        return rc;
    BinaryWriter writer;
    if (failed(writer.WriteUint8(uint8_t(StoreOpcode::ReadKeysFromWeb))) || failed(writer.WriteUint64(keys.size())))
        return E_OUTOFMEMORY;
    for (Key const& key : keys)
        if (failed(writer.WriteUint64(key.Get())))
            return E_OUTOFMEMORY;
    return channel.AnswerBinary(finish(writer));
}

Result StoreMaster::OnCreateKeysFromWeb(Binary const&, BinaryReader& reader, StoreMasterChannel& channel)
{
    uint64_t count = 0;
    uint64_t reserved = 0;
    // The second number is read only to move the reader on to the name; its value is not used.
    if (failed(reader.ReadUint64(count)) || failed(reader.ReadUint64(reserved)))
        return E_FAIL;
    if (count > kMaxCreatedKeys)
        return E_FAIL;
    std::string name;
    // The name is optional: a request that ends before it still gets its keys, created under an
    // empty name.
    if (failed(reader.ReadString(name)))
        name.clear();
    std::vector<Key> keys;
    // A count of zero skips the store and is answered with an empty list.
    if (count) {
        keys = store_.CreateKeys(size_t(count), name.c_str());
        // An empty list or a last key of 0 means the creation failed; no key is then sent.
        if (keys.empty() || keys.back().Get() == 0)
            return E_FAIL;
    }
    BinaryWriter writer;
    if (failed(writer.WriteUint8(uint8_t(StoreOpcode::CreateKeysFromWeb))) || failed(writer.WriteUint64(count)))
        return E_OUTOFMEMORY;
    for (Key const& key : keys)
        if (failed(writer.WriteUint64(key.Get())))
            return E_OUTOFMEMORY;
    return channel.AnswerBinary(finish(writer));
}

// While the recorder is active the answer is port 0 and an empty host name, in the same layout as
// the real one.
Result StoreMaster::OnGetLocalMasterIdentifierFromWeb(Binary const&, BinaryReader&, StoreMasterChannel& channel)
{
    bool recording = Recorder::IsActive();
    BinaryWriter writer;
    if (failed(writer.WriteUint8(uint8_t(StoreOpcode::GetLocalMasterIdentifierFromWeb))) ||
        failed(writer.WriteUint32(recording ? 0 : own_.GetPort())) ||
        failed(writer.WriteString(recording ? std::string() : own_.GetHostname())))
        return E_OUTOFMEMORY;
    return channel.AnswerBinary(finish(writer));
}

} // namespace ZOK
