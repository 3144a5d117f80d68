// The connections an engine opens: to its hypervisor by socket or web socket, to
// peers by socket, web socket, shared memory or in-process channel, and the probe
// of a reverse proxy in front of a node.
#include "ZOKEngine.h"

#include "ZOKClient.h"
#include "ZOKClients.h"
#include "ZOKSharedMemory.h"

namespace ZOK {

Client Engine::ShmConnect(unsigned long long clientId, unsigned int mailboxKey)
{
    Shm* channel = shmConnect(mailboxKey);
    if (!channel)
        return Client();
    Client client(clientId, channel);
    GetClients().Add(client);
    return client;
}

} // namespace ZOK
