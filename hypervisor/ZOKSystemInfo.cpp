/*
 * Turns a node's JSON declaration into its stored identity and answers comparisons on it. One
 * constructor takes the declaration as it stands, the other lets the caller's host and pid step
 * in, and Update later refreshes the same object. The comparisons read the stored fields alone, so
 * their answers can change after an Update.
 */
#include "ZOKSystemInfo.h"

#include "ZOKJIStream.h"

namespace ZOK {

SystemInfo::SystemInfo(JSON::JIStream const& declaration)
    : hostname_(declaration.ReadStringView("hostname").ToString()),
      podId_(declaration.ReadStringView("podId").ToString()), user_(declaration.ReadStringView("user").ToString()),
      pid_(declaration.ReadInt32("pid"))
{
}

SystemInfo::SystemInfo(JSON::JIStream const& declaration, std::string const& defaultHost, int pid)
    : hostname_(declaration.Exist("hostname") ? declaration.ReadStringView("hostname").ToString() : defaultHost),
      podId_(declaration.ReadStringView("podId").ToString()), user_(declaration.ReadStringView("user").ToString()),
      pid_(pid != 0 ? pid : declaration.ReadInt32("pid")), revision_(declaration.ReadInt32("revision"))
{
}

void SystemInfo::Update(JSON::JIStream const& declaration)
{
    // The declared pid replaces the stored one even if the constructor was given its own; podId is
    // not touched here.
    pid_ = declaration.ReadInt32("pid");
    revision_ = declaration.ReadInt32("revision");
    if (declaration.Exist("hostname"))
        hostname_ = declaration.ReadStringView("hostname").ToString();
    if (declaration.Exist("user"))
        user_ = declaration.ReadStringView("user").ToString();
}

int SystemInfo::CompareHostname(SystemInfo const& other) const
{
    // std::string compares its chars as unsigned bytes, the shorter first on a tie.
    int const c = hostname_.compare(other.hostname_);
    // compare promises no more than a sign, so the result is brought down to -1, 0 or 1.
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

bool SystemInfo::ForceSocket(SystemInfo const& other) const
{
    return hostname_ != other.hostname_ || user_ != other.user_;
}

bool SystemInfo::LocalConnect(SystemInfo const& other) const { return pid_ == other.pid_; }

} // namespace ZOK
