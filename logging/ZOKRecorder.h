// The recording of a hypervisor's monitoring stream, asked for by ZOK_RECORD_FILE: the
// recorded messages by their "index", and the clients that sent or received them, each
// numbered by the order it was first recorded in. The monitoring node owns one while it
// records; the hypervisor, the "setId" answer and the store masters consult IsActive.
//
// Thread safety: none; its owner's internal node alone adds (one compute thread).
#pragma once

#include "ZOKBinary.h"
#include "ZOKResult.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace JSON {
class JIStream;
} // namespace JSON

namespace ZOK {

class Recorder {
public:
    static constexpr uint8_t kFormatVersion = 1;

    struct BinaryData {
        Binary bytes;
        uint8_t client = 0; // position in the client list, modulo 256
        bool isBinary = false;
        bool send = false; // a record of type 0
    };

    // True when ZOK_RECORD_FILE is set, even to the empty text.
    static bool IsActive();
    // The value of ZOK_RECORD_FILE followed by ".zokr".
    static std::string FilePath();

    // The entry under the record's "index" ("isBinary", whether "type" is 0); an index
    // already present keeps its first entry.
    void Add(uint64_t client, JSON::JIStream const& record, Binary const& bytes);
    // The client's number, appending it when new.
    uint8_t FindId(uint64_t client);

    // Byte kFormatVersion, then per entry in ascending index: client number, isBinary,
    // send flag, uint32 length, the bytes.
    Binary Serialize() const;
    // Serialize, written to path as a file that matters; error says why it failed.
    Result Write(std::string const& path, std::string& error) const;

    std::map<int32_t, BinaryData> const& Entries() const { return entries_; }

private:
    std::map<int32_t, BinaryData> entries_;
    std::vector<uint64_t> clients_;
};

} // namespace ZOK
