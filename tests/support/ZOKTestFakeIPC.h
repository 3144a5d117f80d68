// A transport that sends nowhere, local or not, web socket or not: how a test gives a
// client the kind of peer it stands for.
#pragma once

#include "ZOKIPC.h"

namespace ZOK::test {

struct FakeIPC : IPC {
    FakeIPC(bool local, bool webSocket) : local(local), webSocket(webSocket) {}
    bool Send(Output&) override { return true; }
    bool IsLocal() const override { return local; }
    bool IsWebSocket() const override { return webSocket; }
    bool local;
    bool webSocket;
};

} // namespace ZOK::test
