// Names one hypervisor of the grid. Identity (equality and order) is host and
// port; the unique identifier tells a restarted hypervisor from its predecessor.
#pragma once

#include "ZOKResult.h"

#include <cstdint>
#include <string>

namespace JSON {
class JIStream;
class JOStream;
} // namespace JSON

namespace ZOK {

class BinaryReader;
class BinaryWriter;

class HypervisorIdentifier {
public:
    // The uuid of an identifier read from JSON without one.
    static constexpr char kInvalidUuid[] = "INVALID";

    HypervisorIdentifier() = default;
    // Draws a new uuid: Base64 of the SHA-1 of host, port, time and process id.
    HypervisorIdentifier(std::string const& host, unsigned port);
    explicit HypervisorIdentifier(JSON::JIStream const& json);
    HypervisorIdentifier(HypervisorIdentifier const&) = default;
    HypervisorIdentifier& operator=(HypervisorIdentifier const&) = default;
    ~HypervisorIdentifier() = default;

    // host ":" port
    std::string Stringify() const;
    void Serialize(JSON::JOStream& out) const;
    // Port (u32) and host name (length-prefixed); the uuid does not travel.
    Result Write(BinaryWriter& writer) const;
    // Leaves this identifier as it was when a piece is missing.
    Result Read(BinaryReader& reader);

    std::string const& GetHostname() const { return hostname_; }
    uint32_t GetPort() const { return port_; }
    std::string const& GetUuid() const { return uuid_; }

    // By port, then host name bytes; -1, 0 or 1.
    int Compare(HypervisorIdentifier const& other) const;
    bool operator<(HypervisorIdentifier const& other) const { return Compare(other) < 0; }
    bool operator==(HypervisorIdentifier const& other) const { return Compare(other) == 0; }
    bool operator!=(HypervisorIdentifier const& other) const { return Compare(other) != 0; }

private:
    std::string hostname_;
    uint32_t port_ = 0;
    std::string uuid_;
};

} // namespace ZOK
