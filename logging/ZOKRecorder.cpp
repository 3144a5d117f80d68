/*
 * Collects recorded messages in a map keyed by their index and turns them into one binary file.
 * Add numbers the client through FindId and stores the entry; Write calls Serialize and saves what
 * it returns. An empty binary is how Serialize reports failure to Write.
 */
#include "ZOKRecorder.h"

#include "ZOKBinaryWriter.h"
#include "ZOKEnvironment.h"
#include "ZOKFiles.h"
#include "ZOKJIStream.h"

#include <algorithm>

namespace ZOK {

bool Recorder::IsActive() { return isEnvSet("ZOK_RECORD_FILE"); }

std::string Recorder::FilePath() { return getEnvAsString("ZOK_RECORD_FILE") + ".zokr"; }

uint8_t Recorder::FindId(uint64_t client)
{
    auto it = std::find(clients_.begin(), clients_.end(), client);
    if (it == clients_.end()) {
        clients_.push_back(client);
        it = clients_.end() - 1;
    }
    // The number wraps: the client at position 256 gets 0, the same as the first one.
    return static_cast<uint8_t>(static_cast<size_t>(it - clients_.begin()) & 0xFF);
}

void Recorder::Add(uint64_t client, JSON::JIStream const& record, Binary const& bytes)
{
    uint8_t const number = FindId(client);
    entries_.try_emplace(record.ReadInteger("index"),
                         BinaryData{bytes, number, record.ReadBoolean("isBinary"), record.ReadInteger("type") == 0});
}

Binary Recorder::Serialize() const
{
    BinaryWriter writer;
    Result rc = writer.WriteUint8(kFormatVersion);
    for (auto const& [index, entry] : entries_) {
        (void)index;
        BinarySlice const bytes(entry.bytes);
        if (bytes.GetSize() > UINT32_MAX)
            return Binary();
        // rc is tested first so that a failed write of the version byte also stops here, before an
        // entry is appended.
        if (failed(rc) || failed(rc = writer.WriteUint8(entry.client)) ||
            failed(rc = writer.WriteUint8(entry.isBinary ? 1 : 0)) ||
            failed(rc = writer.WriteUint8(entry.send ? 1 : 0)) ||
            failed(rc = writer.WriteUint32(static_cast<uint32_t>(bytes.GetSize()))) ||
            failed(rc = writer.WriteBytes(bytes.GetData(), bytes.GetSize())))
            return Binary();
    }
    return failed(rc) ? Binary() : writer.CreateBinary(true);
}

Result Recorder::Write(std::string const& path, std::string& error) const
{
    Binary const data = Serialize();
    // The version byte is written even without entries, so size 0 can only mean failure.
    if (data.GetSize() == 0) {
        error = "out of memory";
        return E_OUTOFMEMORY;
    }
    return writeFileSafely(path.c_str(), data, FileAccess::Normal, &error) ? S_OK : E_FAIL;
}

} // namespace ZOK
