// The transport of a node that lives behind a linked hypervisor: every output
// goes out on the link's own client, header untouched.
#pragma once

#include "ZOKClient.h"
#include "ZOKIPC.h"

namespace ZOK {

class DistantIPC : public IPC {
public:
    explicit DistantIPC(Client const& link) : link_(link) {}

    bool Send(Output& output) override { return link_.Send(output); }
    // Nothing to read here: what comes back arrives on the link.
    int GetPollHandle() const override { return kWakesItself; }

    Client const& GetLink() const { return link_; }

private:
    Client const link_;
};

} // namespace ZOK
