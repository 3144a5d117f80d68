/*
 * Builds, converts and compares the host and port pair that stands for one hypervisor. The JSON
 * form carries the uuid as well, while the binary form holds only port and host name, so an
 * identifier filled by Read keeps the uuid it had before. Two identifiers that differ only in uuid
 * compare equal.
 */
#include "ZOKHypervisorIdentifier.h"

#include "ZOKBinary.h"
#include "ZOKBinaryReader.h"
#include "ZOKBinaryWriter.h"
#include "ZOKClock.h"
#include "ZOKEnvironment.h"
#include "ZOKJIStream.h"
#include "ZOKJOStream.h"
#include "ZOKSha1.h"
#include "ZOKStringView.h"

namespace ZOK {

HypervisorIdentifier::HypervisorIdentifier(std::string const& host, unsigned port) : hostname_(host), port_(port)
{
    initSimulation();
    // Time and process id make the text differ between two starts on the same host and port.
    std::string text = Stringify() + std::to_string(getCurrentTime()) + std::to_string(getPid());
    unsigned char digest[kSha1Size];
    sha1(reinterpret_cast<unsigned char const*>(text.data()), static_cast<unsigned>(text.size()), digest);
    uuid_ = Binary::ToBase64(reinterpret_cast<char const*>(digest), kSha1Size);
}

HypervisorIdentifier::HypervisorIdentifier(JSON::JIStream const& json)
    : hostname_(json.ReadStringView("hostname").ToString()), port_(json.ReadUint32("port")),
      uuid_(json.ReadStringView("uuid").ToString())
{
    if (uuid_.empty())
        uuid_ = kInvalidUuid;
}

std::string HypervisorIdentifier::Stringify() const
{
    return hostname_ + ":" + std::to_string(port_);
}

void HypervisorIdentifier::Serialize(JSON::JOStream& out) const
{
    out.Add("hostname", StringView(hostname_));
    out.Add("port", static_cast<unsigned int>(port_));
    out.Add("uuid", StringView(uuid_));
}

Result HypervisorIdentifier::Write(BinaryWriter& writer) const
{
    // The port goes first because Read takes the pieces in this order.
    if (failed(writer.WriteUint32(port_)))
        return E_FAIL;
    if (failed(writer.WriteString(StringView(hostname_))))
        return E_OUTOFMEMORY;
    return S_OK;
}

Result HypervisorIdentifier::Read(BinaryReader& reader)
{
    uint32_t port = 0;
    std::string hostname;
    if (failed(reader.ReadUint32(port)) || failed(reader.ReadString(hostname)))
        return E_FAIL;
    // Both pieces wait in locals until here, so a failed host name cannot leave a new port beside
    // the old host.
    port_ = port;
    hostname_ = std::move(hostname);
    return S_OK;
}

int HypervisorIdentifier::Compare(HypervisorIdentifier const& other) const
{
    // The port decides first: b:7000 sorts before a:7001.
    if (port_ != other.port_)
        return port_ < other.port_ ? -1 : 1;
    int c = StringView::Compare(StringView(hostname_), StringView(other.hostname_));
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

} // namespace ZOK
