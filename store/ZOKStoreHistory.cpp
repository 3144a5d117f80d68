// The history stream, the store file, key sets and Timestamps between processes, the
// "storeGet" dump and the reset of a store.
//
// Every reader of records parses and checks its whole input before it touches the store:
// a stream that is cut, corrupt, followed by stray bytes, or that names a master or key
// range this store does not know, changes nothing.
#include "ZOKStoreImpl.h"

#include "ZOKBinaryReader.h"
#include "ZOKBinaryWriter.h"
#include "ZOKClock.h"
#include "ZOKFiles.h"
#include "ZOKStore.h"
#include "ZOKStoreNode.h"
#include "ZOKTimestamp.h"

#include <charconv>
#include <cstring>

namespace ZOK {

namespace {

using Lock = StoreImpl::ScopedLock;

constexpr uint8_t kDeletedRecord = 1;
constexpr size_t kBeginTimeOffset = 8;
constexpr size_t kEndTimeOffset = 24;
// The smallest size of a master table entry: u32 index, u32 port, u32 host length.
constexpr uint64_t kMinTableEntry = 12;

// One record read and checked, not yet merged: the reading's reference on value.
struct ParsedRecord {
    unsigned long long key = 0;
    StorePointer* value = nullptr;
};

void releaseRecords(std::vector<ParsedRecord>& records)
{
    for (ParsedRecord& record : records)
        record.value->Release();
    records.clear();
}

// The 12 bytes of a split-form stamp at offset in the fixed part.
TimestampValue stampAt(char const* fixed, size_t offset)
{
    uint64_t time = 0;
    uint32_t extended = 0;
    std::memcpy(&time, fixed + offset, 8);
    std::memcpy(&extended, fixed + offset + 8, 4);
    return TimestampValue::FromParts(time, extended);
}

void putStamp(char* fixed, size_t offset, TimestampValue const& split)
{
    uint64_t time = split.Time();
    uint32_t extended = split.GetExtendedTime();
    std::memcpy(fixed + offset, &time, 8);
    std::memcpy(fixed + offset + 8, &extended, 4);
}

} // namespace

// ---- Records

namespace {

// One record: the fixed part with both stamps in split form, their identifiers, the key,
// the value unless a deletion marker.
Result writeRecord(StoreImpl const& store, BinaryWriter& writer, unsigned long long key, StorePointer const& value)
{
    TimestampValue begin, end;
    HypervisorIdentifier beginId, endId;
    if (failed(value.GetTimeBegin().ValueForForeignSending(begin, beginId, &store)) ||
        failed(value.GetTimeEnd().ValueForForeignSending(end, endId, &store)))
        return E_FAIL;
    bool const deleted = value.IsDeleted();
    char fixed[StoreImpl::kRecordFixedSize] = {};
    fixed[0] = deleted ? char(kDeletedRecord) : 0;
    putStamp(fixed, kBeginTimeOffset, begin);
    putStamp(fixed, kEndTimeOffset, end);
    if (failed(writer.WriteBytes(fixed, sizeof fixed)))
        return E_OUTOFMEMORY;
    if (Result rc = begin.FinishWriteForForeignSending(writer, beginId); failed(rc))
        return rc;
    if (Result rc = end.FinishWriteForForeignSending(writer, endId); failed(rc))
        return rc;
    if (!deleted)
        return StoreNode::fullWriteKeyPtr(writer, key, &value);
    return failed(writer.WriteUint64(key)) ? E_OUTOFMEMORY : S_OK;
}

} // namespace

// Records to the end of the reader. E_FAIL for a cut or stray remainder; E_PENDING for
// an unknown master or, with a sender, a created key whose range is not declared.
static Result parseRecords(StoreImpl const& store, BinaryReader& reader, HypervisorIdentifier const* sender,
                           std::vector<ParsedRecord>& records)
{
    while (reader.Remains()) {
        char const* fixed = nullptr;
        if (failed(reader.ReadBuffer(StoreImpl::kRecordFixedSize, fixed)))
            return E_FAIL;
        TimestampValue begin = stampAt(fixed, kBeginTimeOffset);
        TimestampValue end = stampAt(fixed, kEndTimeOffset);
        if (Result rc = begin.CorrectAfterForeignSending(reader, &store); failed(rc))
            return rc;
        if (Result rc = end.CorrectAfterForeignSending(reader, &store); failed(rc))
            return rc;
        ParsedRecord record;
        uint64_t key = 0;
        if (uint8_t(fixed[0]) == kDeletedRecord) {
            if (failed(reader.ReadUint64(key)))
                return E_FAIL;
            record.value = StorePointer::DeletedValue(&store);
        } else if (Result rc = StoreNode::fullReadKeyPtr(reader, key, record.value, &store); failed(rc)) {
            return rc;
        }
        if (!record.value)
            return E_OUTOFMEMORY;
        record.key = key;
        records.push_back(record);
        if (!record.value->HasData())
            return E_OUTOFMEMORY;
        record.value->SetTimeBegin(begin);
        record.value->SetTimeEnd(end);
        if (sender) {
            if (Result rc = store.TranslateKey(*sender, key, records.back().key); failed(rc))
                return E_PENDING;
        }
    }
    return S_OK;
}

static Result parseAllRecords(StoreImpl const& store, BinaryReader& reader, HypervisorIdentifier const* sender,
                              std::vector<ParsedRecord>& records)
{
    Result rc = parseRecords(store, reader, sender, records);
    if (failed(rc))
        releaseRecords(records);
    return rc;
}

// Merges the checked records, as newer or older values, and lets go of them: S_FALSE
// when there was none.
static Result mergeRecords(StoreImpl& store, std::vector<ParsedRecord>& records)
{
    Result result = records.empty() ? S_FALSE : S_OK;
    for (ParsedRecord& record : records)
        store.InsertPtrInStore(record.key, *record.value);
    releaseRecords(records);
    return result;
}

// The key indexes in stream order: every history entry from the oldest, then the current
// one; the first failure of fn ends the walk.
template <class Fn>
static Result walkIndexes(StoreImpl::History const& history, KeyIndex const& current, Fn const& fn)
{
    for (auto const& [stamp, entry] : history) {
        if (KeyIndex const* index = entry.FindKeyIndex()) {
            if (Result rc = fn(*index); failed(rc))
                return rc;
        }
    }
    return fn(current);
}

// ---- The history stream

Result StoreImpl::WriteHistory(BinaryWriter& writer, bool& noCreatedKey)
{
    {
        std::lock_guard<std::mutex> guard(persistentLock_);
        TimestampImpl const* persistent = getImpl(persistent_);
        TimestampValue value = persistent && persistent->BelongTo(this) ? persistent->GetValue() : TimestampValue();
        if (Result rc = value.FullWrite(this, writer); failed(rc))
            return rc;
    }
    if (failed(writer.WriteUint64(global_->GetTimeBegin().Time())) ||
        failed(writer.WriteUint64(global_->GetTimeEnd().Time())))
        return E_OUTOFMEMORY;
    Result result = S_FALSE;
    auto writeIndex = [&](KeyIndex const& index) {
        for (auto const& [key, value] : index) {
            if (!value)
                continue;
            if (Key(key).IsCreated())
                noCreatedKey = false;
            if (Result rc = writeRecord(*this, writer, key, *value); failed(rc))
                return rc;
            result = S_OK;
        }
        return S_OK;
    };
    if (Result rc = walkIndexes(history_, current_, writeIndex); failed(rc))
        return rc;
    return result;
}

Result StoreImpl::ReadHistory(BinaryReader& reader, HypervisorIdentifier const* sender)
{
    TimestampValue persistent;
    if (Result rc = persistent.FullRead(this, reader); failed(rc))
        return rc;
    uint64_t begin = 0, end = 0;
    if (failed(reader.ReadUint64(begin)) || failed(reader.ReadUint64(end)))
        return E_FAIL;
    // A clock that far would come near the invalid time: the stream is corrupt.
    if (begin >= kMaxForeignTime || end >= kMaxForeignTime ||
        (persistent.IsValid() && persistent.Time() >= kMaxForeignTime))
        return E_FAIL;
    std::vector<ParsedRecord> records;
    if (Result rc = parseAllRecords(*this, reader, sender, records); failed(rc))
        return rc;

    // The global time only moves forward.
    if (Result rc = AdjustGlobalTimestampValue(TimestampValue(std::max(begin, end), 0)); failed(rc)) {
        releaseRecords(records);
        return rc;
    }
    if (persistent.IsValid()) {
        Timestamp previous;
        std::lock_guard<std::mutex> guard(persistentLock_);
        TimestampImpl const* held = getImpl(persistent_);
        TimestampValue current = held && held->BelongTo(this) ? held->GetValue() : TimestampValue();
        if (Compare(persistent, current) < 0) {
            previous = std::move(persistent_);
            persistent_ = UnlockedGetTimestamp(persistent);
        }
    }
    Result result = mergeRecords(*this, records);
    UnlockedReleaseTimestamps();
    return result;
}

Result StoreImpl::WriteKeyWithHistory(BinaryWriter& writer, unsigned long long key)
{
    Result result = S_FALSE;
    auto writeFrom = [&](KeyIndex const& index) {
        auto it = index.find(key);
        if (it == index.end() || !it->second)
            return S_OK;
        Result rc = writeRecord(*this, writer, key, *it->second);
        if (succeeded(rc))
            result = S_OK;
        return rc;
    };
    if (Result rc = walkIndexes(history_, current_, writeFrom); failed(rc))
        return rc;
    return result;
}

Result StoreImpl::ReadKeyWithHistory(BinaryReader& reader)
{
    std::vector<ParsedRecord> records;
    if (Result rc = parseAllRecords(*this, reader, nullptr, records); failed(rc))
        return rc;
    return mergeRecords(*this, records);
}

// ---- Store files

Result StoreImpl::Save(std::string const& path) { return node_ ? node_->Save(path) : SaveInternal(path); }

Result StoreImpl::Load(std::string const& path) { return node_ ? node_->Load(path) : LoadInternal(path); }

Result StoreImpl::SaveInternal(std::string const& path)
{
    BinaryWriter writer;
    if (failed(writer.WriteUint32(kFileMagic)) || failed(writer.WriteUint16(kFileVersion)))
        return E_OUTOFMEMORY;
    if (node_ && tables_) {
        unsigned const count = GetNbMasterIdentifiers();
        if (failed(writer.WriteUint32(count)))
            return E_OUTOFMEMORY;
        for (unsigned i = 0; i < count; ++i) {
            HypervisorIdentifier identifier;
            if (Result rc = GetMasterIdentifier(i, identifier); failed(rc))
                return rc;
            if (failed(writer.WriteUint32(i)))
                return E_OUTOFMEMORY;
            if (Result rc = identifier.Write(writer); failed(rc))
                return rc;
        }
    }
    bool noCreatedKey = true;
    Result result;
    {
        Lock lock(*this, Lock::kRead);
        result = WriteHistory(writer, noCreatedKey);
    }
    if (failed(result))
        return result;
    if (!noCreatedKey)
        return E_FAIL; // created keys mean nothing to the process that would load them
    if (!writeFileSafely(path.c_str(), writer.CreateBinary(true)))
        return E_FAIL;
    return result;
}

namespace {

// Whether what follows the header is a master table (indexes 0, 1, 2, ... in order)
// followed by at least a stream header: such a file is of the master's layout.
bool holdsMasterTable(Binary const& file)
{
    BinaryReader reader(file);
    reader.Seek(6);
    uint32_t count = 0;
    if (failed(reader.ReadUint32(count)) || count == 0 || count > (file.GetSize() - 10) / kMinTableEntry)
        return false;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t index = 0;
        HypervisorIdentifier identifier;
        if (failed(reader.ReadUint32(index)) || index != i || failed(identifier.Read(reader)))
            return false;
    }
    return reader.GetSize() - reader.Tell() >= 28;
}

} // namespace

Result StoreImpl::LoadInternal(std::string const& path)
{
    Binary file;
    if (!readFile(path.c_str(), file))
        return E_FAIL;
    return LoadFile(file);
}

Result StoreImpl::LoadFile(Binary const& file)
{
    if (file.GetSize() < 6)
        return E_FAIL;
    BinaryReader reader(file);
    uint32_t magic = 0;
    uint16_t version = 0;
    if (failed(reader.ReadUint32(magic)) || failed(reader.ReadUint16(version)) || magic != kFileMagic ||
        version != kFileVersion)
        return E_FAIL;
    Result rc;
    {
        Lock lock(*this, Lock::kWrite);
        rc = ReadHistory(reader, nullptr);
    }
    // A master's file read as a stream without table names masters it does not have.
    if (rc == E_PENDING && holdsMasterTable(file))
        return E_FAIL;
    return rc;
}

// ---- Reset

Result StoreImpl::Reset()
{
    {
        Lock lock(*this, Lock::kWrite);
        ResetInternal();
    }
    return node_ ? node_->Reset() : S_OK;
}

void StoreImpl::ResetInternal()
{
    generation_.fetch_add(1, std::memory_order_relaxed);
    releaseKeyIndex(current_);
    current_.clear();
    pending_ = KeyIndexWithCounter();
    history_.clear(); // each entry lets go of its values
    Timestamp previous;
    std::lock_guard<std::mutex> guard(persistentLock_);
    std::swap(previous, persistent_);
}

// ---- Key sets and Timestamps from other processes

Result StoreImpl::WriteKeys(BinaryWriter& writer, std::vector<Key> const& keys)
{
    HypervisorIdentifier own;
    if (tables_) {
        if (Result rc = GetMasterIdentifier(0, own); failed(rc))
            return rc;
    }
    if (Result rc = own.Write(writer); failed(rc))
        return rc;
    if (failed(writer.WriteUint64(keys.size())))
        return E_OUTOFMEMORY;
    for (Key const& key : keys) {
        if (failed(writer.WriteUint64(key.Get())))
            return E_OUTOFMEMORY;
    }
    return S_OK;
}

Result StoreImpl::ReadKeys(BinaryReader& reader, std::vector<Key>& keys)
{
    keys.clear();
    HypervisorIdentifier sender;
    uint64_t count = 0;
    if (failed(sender.Read(reader)) || failed(reader.ReadUint64(count)))
        return E_FAIL;
    char const* raw = nullptr;
    if (count > (reader.GetSize() - reader.Tell()) / 8 || (count && failed(reader.ReadBuffer(count * 8, raw))))
        return E_FAIL;
    keys.reserve(count);
    for (uint64_t i = 0; i < count; ++i) {
        uint64_t key = 0;
        std::memcpy(&key, raw + i * 8, 8);
        unsigned long long translated = 0;
        Result rc = TranslateKey(sender, key, translated);
        // Only a created key of a range not declared yet can clear by waiting.
        for (int tries = 1; rc == E_PENDING && tries < kDeclarationTries; ++tries) {
            sleep(kDeclarationTryMs);
            rc = TranslateKey(sender, key, translated);
        }
        if (failed(rc)) {
            keys.clear();
            return E_FAIL;
        }
        keys.emplace_back(translated);
    }
    return S_OK;
}

Result StoreImpl::ReadTimestamp(BinaryReader& reader, Timestamp& out)
{
    out = Timestamp();
    uint64_t time = 0;
    uint32_t extended = 0;
    if (failed(reader.ReadUint64(time)) || failed(reader.ReadUint32(extended)))
        return E_FAIL;
    TimestampValue value = TimestampValue::FromParts(time, extended & TimestampValue::kNextFlag);
    if (extended & TimestampValue::kIndexMask) {
        HypervisorIdentifier identifier;
        if (failed(identifier.Read(reader)))
            return E_FAIL;
        unsigned index = 0;
        Result found = GetMasterIndex(identifier, index);
        // A client waits, without the store lock, for its master to declare that one.
        for (int tries = 1; failed(found) && !master_ && tables_ && tries < kDeclarationTries; ++tries) {
            sleep(kDeclarationTryMs);
            found = GetMasterIndex(identifier, index);
        }
        if (failed(found))
            return master_ ? E_FAIL : E_PENDING;
        value.SetIndex(index);
    }
    if (!value.IsValid())
        return E_FAIL;
    Lock lock(*this, Lock::kWrite);
    TimestampValue readable = value;
    if (master_ && (!GetLocalAdjustedTimestampValue(readable) || !readable.IsEqual(value)))
        return E_FAIL;
    if (master_ && value.IsLocal() && Compare(GetGlobalTimestampValue(), value) < 0)
        return E_FAIL; // a time of this store's own clock that it has not reached
    out = UnlockedGetTimestamp(value);
    return S_OK;
}

// ---- The "storeGet" dump

bool StoreImpl::Get(std::string const& name, BinaryWriter& writer)
{
    Key key = FindNamedKey(name);
    if (key == Key()) {
        int number = 0;
        auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), number);
        if (ec != std::errc() || end == name.data())
            return false;
        key = Key(number);
    }
    Binary value;
    if (Get(key, value, nullptr) != S_OK)
        return false;
    return succeeded(writer.WriteBuffer(value, BinaryCopyMode::Copy));
}

// ---- The reader's and writer's entry points

Result BinaryWriter::WriteKeys(std::vector<Key> const& keys, Store const& store)
{
    StoreImpl* impl = getImpl(store);
    return impl ? impl->WriteKeys(*this, keys) : E_FAIL;
}

Result BinaryWriter::WriteTimestamp(Timestamp const& timestamp)
{
    TimestampImpl const* impl = getImpl(timestamp);
    return impl ? impl->Write(*this) : E_FAIL;
}

Result BinaryReader::ReadKeys(std::vector<Key>& keys, Store const& store)
{
    StoreImpl* impl = getImpl(store);
    return impl ? impl->ReadKeys(*this, keys) : E_FAIL;
}

Result BinaryReader::ReadTimestamp(Timestamp& timestamp, Store const& store)
{
    StoreImpl* impl = getImpl(store);
    return impl ? impl->ReadTimestamp(*this, timestamp) : E_FAIL;
}

} // namespace ZOK
