// The kind of a listener, a connection or a link between two nodes.
#pragma once

#include <cstdint>

namespace ZOK {

enum class ConnectionType : uint8_t {
    InProcess = 0,
    SharedMemory = 1,
    Socket = 2,
    WebSocket = 3,
    // Only in "connect!": the connection to a peer is gone.
    None = 4,
};

// The kinds a node can listen in: InProcess to WebSocket.
inline constexpr int kListenerKinds = 4;

} // namespace ZOK
