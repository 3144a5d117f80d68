// The store's tables of masters: master identifiers (index -> identifier), master
// indexes (the reverse map) and the key-range table, with the translation of created keys
// that come from other masters.
#include "ZOKStoreImpl.h"

#include "ZOKBinaryReader.h"
#include "ZOKBinaryWriter.h"
#include "ZOKSemaphore.h"

#include <utility>
#include <vector>

namespace ZOK {

namespace {

using Hold = ScopedReaderWriterLock;

// A slave copies its master's numbering; an index beyond this is taken for corrupt.
constexpr unsigned kMaxMasterIndex = 0xFFFF;
// The smallest key-range entry on the wire: port, empty host name, range and local byte.
constexpr uint64_t kMinRangeEntry = 4 + 4 + 1 + 1;

} // namespace

// Gives the identifier's index, adding it at the end when it is new: with 3 identifiers in the
// table, the new one gets 3. added records only what this call inserted, so RemoveTableEntries can
// undo exactly that. Without tables the result is 0, which is also a valid index.
unsigned StoreImpl::AddMasterIdentifier(HypervisorIdentifier const& identifier, TableEntries* added)
{
    if (!tables_)
        return 0;
    {
        // A known identifier needs only this read hold; the write holds are taken when the lookup
        // misses.
        Hold indexes(tables_->indexesLock, Hold::kRead);
        if (auto it = tables_->indexes.find(identifier); it != tables_->indexes.end())
            return it->second;
    }
    // Where both locks are held, indexesLock is taken before identifiersLock, here and in
    // RemoveTableEntries. The reverse order in one place could deadlock. Both are needed because
    // the new index is the size of the identifiers table.
    Hold indexes(tables_->indexesLock, Hold::kWrite);
    Hold identifiers(tables_->identifiersLock, Hold::kWrite);
    // Another thread may have added it between the two holds.
    auto [it, inserted] = tables_->indexes.try_emplace(identifier, unsigned(tables_->identifiers.size()));
    if (inserted) {
        tables_->identifiers.push_back(identifier);
        if (added)
            added->identifiers.push_back(identifier);
    }
    return it->second;
}

// Takes back entries recorded in a TableEntries. The ranges go first, so that none of them still
// names an index whose identifier has been removed.
void StoreImpl::RemoveTableEntries(TableEntries const& entries)
{
    if (!tables_)
        return;
    {
        Hold ranges(tables_->rangesLock, Hold::kWrite);
        for (KeyRangeIndex const& range : entries.ranges)
            tables_->ranges.erase(range);
    }
    Hold indexes(tables_->indexesLock, Hold::kWrite);
    Hold identifiers(tables_->identifiersLock, Hold::kWrite);
    // Latest first, so that a run of them at the end of the table leaves it whole.
    for (auto entry = entries.identifiers.rbegin(); entry != entries.identifiers.rend(); ++entry) {
        auto it = tables_->indexes.find(*entry);
        if (it == tables_->indexes.end())
            continue;
        unsigned const index = it->second;
        tables_->indexes.erase(it);
        // Only the last slot can be dropped; one in the middle is blanked, because later masters
        // keep their indexes. In a table of 5, removing 3 and 4 pops both and leaves 3 slots,
        // while removing 1 alone leaves 5 slots with a blank one.
        if (size_t(index) + 1 == tables_->identifiers.size())
            tables_->identifiers.pop_back();
        else if (index < tables_->identifiers.size())
            tables_->identifiers[index] = HypervisorIdentifier();
    }
}

// Puts an identifier at an index chosen by another master's numbering. The slots in between are
// blank until declared: index 4 in a table of 2 makes it 5 long, with 2 and 3 blank.
bool StoreImpl::AddMasterIdentifierAt(unsigned index, HypervisorIdentifier const& identifier)
{
    if (!tables_ || index > kMaxMasterIndex)
        return false;
    {
        Hold identifiers(tables_->identifiersLock, Hold::kWrite);
        if (tables_->identifiers.size() < size_t(index) + 1)
            tables_->identifiers.resize(size_t(index) + 1);
        tables_->identifiers[index] = identifier;
    }
    {
        Hold indexes(tables_->indexesLock, Hold::kWrite);
        // An identifier that already has an index keeps it in the reverse map.
        tables_->indexes.try_emplace(identifier, index);
    }
    // Waiters are signalled after both tables are updated, so a woken thread finds the new
    // identifier. The list is swapped out first, so no Signal runs under waitersLock, and each
    // registration is good for one declaration.
    std::vector<Semaphore*> waiters;
    {
        std::lock_guard<std::mutex> guard(tables_->waitersLock);
        waiters.swap(tables_->waiters);
    }
    for (Semaphore* waiter : waiters)
        waiter->Signal();
    return true;
}

// The next AddMasterIdentifierAt signals the waiter. Look the identifier up after registering,
// since a declaration made before that signals nobody. The list holds a bare pointer, so the
// semaphore must stay alive while it is listed.
bool StoreImpl::AddDeclarationWaiter(Semaphore* waiter)
{
    if (!tables_ || !waiter)
        return false;
    std::lock_guard<std::mutex> guard(tables_->waitersLock);
    tables_->waiters.push_back(waiter);
    return true;
}

// index is left untouched when the identifier is unknown.
Result StoreImpl::GetMasterIndex(HypervisorIdentifier const& identifier, unsigned& index) const
{
    if (!tables_)
        return E_FAIL;
    Hold indexes(tables_->indexesLock, Hold::kRead);
    auto it = tables_->indexes.find(identifier);
    if (it == tables_->indexes.end())
        return E_FAIL;
    index = it->second;
    return S_OK;
}

Result StoreImpl::ReadMasterIndex(BinaryReader& reader, unsigned& index) const
{
    HypervisorIdentifier identifier;
    if (failed(identifier.Read(reader)))
        return E_FAIL;
    return GetMasterIndex(identifier, index);
}

// A blank slot, left by a removal or a gap in the numbering, gives S_OK with a default identifier;
// only an index past the end fails.
Result StoreImpl::GetMasterIdentifier(unsigned index, HypervisorIdentifier& identifier) const
{
    if (!tables_)
        return E_FAIL;
    Hold identifiers(tables_->identifiersLock, Hold::kRead);
    if (index >= tables_->identifiers.size())
        return E_FAIL;
    identifier = tables_->identifiers[index];
    return S_OK;
}

// Counts slots, blank ones included, so it is a bound for indexes rather than a number of live
// masters.
unsigned StoreImpl::GetNbMasterIdentifiers() const
{
    if (!tables_)
        return 0;
    Hold identifiers(tables_->identifiersLock, Hold::kRead);
    return unsigned(tables_->identifiers.size());
}

Result StoreImpl::GetLocalMasterIdentifier(std::string& host, int& port) const
{
    // A store without tables succeeds with an empty host and port 0. With tables but no identifier
    // yet, the call fails and leaves both outputs alone.
    if (!tables_) {
        host.clear();
        port = 0;
        return S_OK;
    }
    // Index 0 is the master itself on a master, and the master a slave is attached to.
    HypervisorIdentifier identifier;
    Result rc = GetMasterIdentifier(0, identifier);
    if (succeeded(rc)) {
        host = identifier.GetHostname();
        port = int(identifier.GetPort());
    }
    return rc;
}

// Records that keys of this range, when they come from sender, were made by creator, whose local
// index replaces the range. The creator must already be in the tables. A pair that is already
// mapped keeps its first index and still gives S_OK.
Result StoreImpl::AddKeyRangeIndex(HypervisorIdentifier const& sender, HypervisorIdentifier const& creator,
                                   unsigned long long range, TableEntries* added)
{
    if (!tables_ || range > Key::kMaxRange)
        return E_FAIL;
    unsigned local = 0;
    if (failed(GetMasterIndex(creator, local)) || local > Key::kMaxRange)
        return E_FAIL;
    Hold ranges(tables_->rangesLock, Hold::kWrite);
    // Both numbers have been checked against kMaxRange, so the casts to one byte lose nothing.
    auto [it, inserted] = tables_->ranges.try_emplace(KeyRangeIndex(sender, uint8_t(range)), uint8_t(local));
    if (inserted && added)
        added->ranges.push_back(it->first);
    return S_OK;
}

// Rewrites a created key from the sender's numbering to the local one; other keys pass unchanged.
// If the sender's range 2 is mapped to 5, the key comes out with range 5 and the rest as it was.
// An unmapped range gives E_PENDING and 0, as its mapping may still arrive.
Result StoreImpl::TranslateKey(HypervisorIdentifier const& sender, unsigned long long key,
                               unsigned long long& translated) const
{
    Key received(key);
    translated = key;
    if (!received.IsCreated())
        return S_OK;
    translated = 0;
    if (!tables_)
        return E_PENDING;
    Hold ranges(tables_->rangesLock, Hold::kRead);
    auto it = tables_->ranges.find(KeyRangeIndex(sender, received));
    if (it == tables_->ranges.end())
        return E_PENDING;
    translated = received.WithRange(it->second).Get();
    return S_OK;
}

Result StoreImpl::WriteKeyRangeIndex(BinaryWriter& writer) const
{
    // A count of zero is a complete, empty table for the reader.
    if (!tables_)
        return succeeded(writer.WriteUint32(0)) ? S_OK : E_FAIL;
    // Held from the count to the last entry, so that the count matches what follows.
    Hold ranges(tables_->rangesLock, Hold::kRead);
    bool ok = succeeded(writer.WriteUint32(uint32_t(tables_->ranges.size())));
    // Every entry is tried, even after a failure.
    for (auto const& [index, local] : tables_->ranges) {
        ok = succeeded(index.Write(writer)) && ok;
        ok = succeeded(writer.WriteUint8(local)) && ok;
    }
    return ok ? S_OK : E_FAIL;
}

Result StoreImpl::ReadKeyRangeIndex(BinaryReader& reader)
{
    uint32_t count = 0;
    if (Result rc = reader.ReadUint32(count); failed(rc))
        return rc;
    // Checked before the vector is sized from the count. An entry takes at least 10 bytes, so 25
    // bytes left allow 2 entries and refuse 3.
    if (!tables_ || count > (reader.GetSize() - reader.Tell()) / kMinRangeEntry)
        return E_FAIL;
    // Read whole before any entry is taken: a cut or refused table changes nothing.
    std::vector<std::pair<KeyRangeIndex, uint8_t>> read(count);
    for (auto& [index, local] : read) {
        if (Result rc = index.Read(reader); failed(rc))
            return rc;
        if (Result rc = reader.ReadUint8(local); failed(rc))
            return rc;
        // 255 would turn created keys into integer keys.
        if (index.GetRange() > Key::kMaxRange || local > Key::kMaxRange)
            return E_FAIL;
    }
    // Taken only once everything has been read and checked. Mappings already known win over the
    // received ones.
    Hold ranges(tables_->rangesLock, Hold::kWrite);
    for (auto& [index, local] : read)
        tables_->ranges.try_emplace(std::move(index), local);
    return S_OK;
}

} // namespace ZOK
