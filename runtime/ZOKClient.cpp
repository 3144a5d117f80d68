/*
 * Keeps the shared record of a peer and the counted handles on it. Handle methods mostly forward
 * to the record; an emptied handle gives a fixed answer, or deletes an object whose ownership it
 * was passed. State, identifier, transport and pool are atomics read across threads, while the
 * granting fields are plain. The state leaves open by compare-and-swap, and the call that wins
 * closes the transport. A closed transport stays owned by the record until Swap or the destructor
 * disposes of it.
 */
#include "ZOKClient.h"

#include "ZOKBinaryWriter.h"
#include "ZOKClients.h"
#include "ZOKConnectionInfos.h"
#include "ZOKDistantIPC.h"
#include "ZOKEngine.h"
#include "ZOKIPC.h"
#include "ZOKJIStream.h"
#include "ZOKJOStream.h"
#include "ZOKLog.h"
#include "ZOKNodeInterpreter.h"
#include "ZOKNodePoolImpl.h"
#include "ZOKOutputs.h"

#include <utility>

namespace ZOK {

unsigned long long ClientId::From(JSON::JIStream const& json)
{
    return From(json.ReadInteger("hypervisorId"), json.ReadInteger("id"));
}

unsigned long long ClientId::From(JSON::JIStream const& json, Client const& client)
{
    // The mask keeps the client's generation byte, which the JSON does not carry. The unsigned
    // cast stops a negative id from spreading over the high word: high word 0x01000005 with id -1
    // gives 0x01000005FFFFFFFF.
    return (client.Get() & 0xFFFFFFFF00000000ull) | static_cast<uint32_t>(json.ReadInteger("id"));
}

bool ClientId::Exist(JSON::JIStream const& json)
{
    return json.Exist("hypervisorId") && json.Exist("id");
}

Result ClientId::Serialize(BinaryWriter& writer, unsigned long long id)
{
    // GetHypervisorId drops the generation byte: 0x0300000500000007 is written as 5, then 7.
    Result rc = writer.WriteInt32(GetHypervisorId(id));
    return failed(rc) ? rc : writer.WriteInt32(GetId(id));
}

void ClientId::Serialize(JSON::JOStream& json, unsigned long long id)
{
    // The generation is lost here too, so an identifier read back matches under SamePeer but may
    // differ under plain equality.
    json.Add("hypervisorId", GetHypervisorId(id));
    json.Add("id", GetId(id));
}

namespace {

std::string slowConsumerReport(unsigned long long id, uint64_t unsent)
{
    return "Client " + std::to_string(ClientId::GetHypervisorId(id)) + ":" + std::to_string(ClientId::GetId(id)) +
           " closed as a slow consumer: " + std::to_string(unsent) + " bytes unsent, above the bound of " +
           std::to_string(getMaxUnsent()) + " bytes";
}

} // namespace

ClientImpl::ClientImpl() : identifier(ClientId::From(0, ClientId::kInvalid)), state(kClosed) {}

ClientImpl::ClientImpl(unsigned long long id, IPC* ipc) : transport(ipc), identifier(id), state(kOpen) {}

ClientImpl::~ClientImpl()
{
    // Runs on whichever thread dropped the last reference. Dispose still reads the wake member,
    // which lives until this body ends.
    Dispose(transport.load());
    delete connectionInfos;
    if (NodePoolImpl* p = pool.load())
        p->Release();
}

void ClientImpl::SetPool(NodePoolImpl* p)
{
    // The new pool is counted before it is published and the old one released after it is
    // unlinked. Setting the same pool again therefore cannot free it.
    if (p)
        p->AddRef();
    if (NodePoolImpl* old = pool.exchange(p))
        old->Release();
}

void ClientImpl::Dispose(IPC* ipc) const
{
    // Only the loop's thread closes a descriptor that its set may hold: the last
    // reference can go on any thread.
    if (!ipc)
        return;
    // When Retire returns true the loop's side owns the transport. When it returns false, as for a
    // link already cut, ownership stays here and the transport is deleted.
    std::shared_ptr<WakeLink> link = ipc->MayBeWatched() ? wake.load() : nullptr;
    if (!link || !link->Retire(ipc))
        delete ipc;
}

bool ClientImpl::Transition(int32_t expected, int32_t desired)
{
    // The strong form does not fail spuriously, so false means the state really was another one.
    return state.compare_exchange_strong(expected, desired);
}

void ClientImpl::Close()
{
    // A second Close does nothing, and a rejected client does not fall back to closed.
    if (Transition(kOpen, kClosed))
        if (IPC* ipc = transport.load())
            ipc->Close();
}

// Open is tried before closed, so a Close that slips in between is still caught by the second try.
// No transition leads out of rejected.
void ClientImpl::Reject()
{
    // Each transition closes the transport once; a client closed before is
    // closed again as it becomes rejected.
    for (int32_t from : {kOpen, kClosed})
        if (Transition(from, kRejected))
            if (IPC* ipc = transport.load())
                ipc->Close();
}

bool ClientImpl::IsFromHypervisor(Client const& other) const
{
    // The rebuilt identifier has generation 0: for 0x0200000500000007, other must be exactly
    // 0x00000005FFFFFFFE.
    return other.Get() == ClientId::From(ClientId::GetHypervisorId(identifier.load()), ClientId::kHypervisor);
}

bool ClientImpl::IsPrivateLink() const
{
    IPC* ipc = transport.load();
    return ipc && ipc->IsPrivate();
}

bool ClientImpl::IsLocal() const
{
    // Without a transport a client counts as local but not as a web socket, so MustBeGranted is
    // false for it.
    IPC* ipc = transport.load();
    return !ipc || ipc->IsLocal();
}

bool ClientImpl::IsWebSocket() const
{
    IPC* ipc = transport.load();
    return ipc && ipc->IsWebSocket();
}

void ClientImpl::Serialize(JSON::JOStream& json) const
{
    ClientId::Serialize(json, identifier.load());
}

void ClientImpl::Swap(IPC* ipc)
{
    // The new transport gets its link before other threads can load it. A client that no engine
    // lists yet has no link; Clients::Add gives it one.
    if (std::shared_ptr<WakeLink> link = ipc ? wake.load() : nullptr)
        ipc->WatchIn(link);
    Dispose(transport.exchange(ipc));
}

void ClientImpl::SetIP(std::string const& ip)
{
    if (IPC* ipc = transport.load())
        ipc->SetIP(ip);
}

std::string ClientImpl::GetIP() const
{
    IPC* ipc = transport.load();
    return ipc ? ipc->GetIP() : std::string();
}

void ClientImpl::Ping()
{
    IPC* ipc = transport.load();
    if (!ipc)
        return;
    ipc->Ping();
    // The probe goes out at the loop's next step: a sleeping loop would otherwise only
    // come to it with its next bytes or timer.
    if (std::shared_ptr<WakeLink> link = wake.load())
        link->Wake();
}

double ClientImpl::LastPong() const
{
    IPC* ipc = transport.load();
    return ipc ? ipc->LastPong() : 0;
}

void ClientImpl::Register(int handle)
{
    if (IPC* ipc = transport.load())
        ipc->Register(handle);
}

int ClientImpl::GetSocketHandle() const
{
    IPC* ipc = transport.load();
    return ipc ? ipc->GetSocketHandle() : -1;
}

bool ClientImpl::Send(Output& output)
{
    IPC* ipc = transport.load();
    // True here does not mean that bytes left: a client without transport, or a closed one,
    // reports true with nothing written.
    if (!ipc)
        return true;
    // A relay shares its link's stream: a frame begun there is finished, or the link's
    // next frame would start inside it. Looked at only once the client is closed.
    if (IsClosed() && !(output.IsPartlySent() && dynamic_cast<DistantIPC*>(ipc)))
        return true;
    return ipc->Send(output);
}

bool ClientImpl::Listen(Engine& engine, NodeInterpreter& interpreter, Client const& self)
{
    // True is returned once, by the call that finds the peer ended; later calls see the closed
    // state and return false without notifying again.
    IPC* ipc = transport.load();
    if (IsClosed() || !ipc)
        return false;
    // A slow consumer ends as a lost peer does, its backlog dropped.
    bool const slowConsumer = slow.load(std::memory_order_relaxed);
    // For a slow consumer the test stops at the flag, so its transport is not read again.
    if (!slowConsumer && !ipc->Listen(engine, self, interpreter))
        return false;
    if (slowConsumer)
        Log::Error(slowConsumerReport(Get(), Unsent()));
    // Both notifications run before the state moves. If something closes the client meanwhile, the
    // transition fails and the transport is not closed a second time.
    engine.PushClientClosed(self);
    interpreter.ClientClosed(self);
    if (Transition(kOpen, kClosed)) {
        if (slowConsumer)
            ipc->Drop();
        else
            ipc->Close();
    }
    return true;
}

void ClientImpl::PrepareGranting(ConnectionInfos* infos)
{
    // Passing the pointer already held must keep it, since deleting it would leave the field
    // dangling. The granted flag is untouched, so infos can be held before the grant.
    if (infos != connectionInfos)
        delete std::exchange(connectionInfos, infos);
}

void ClientImpl::Grant(ConnectionInfos* infos)
{
    // Null also replaces the held infos; the overload without argument keeps those prepared
    // earlier.
    granted = true;
    PrepareGranting(infos);
}

void ClientImpl::Ungrant()
{
    granted = false;
    delete std::exchange(connectionInfos, nullptr);
}

// Allocates a closed record of its own, so two default handles are not equal. Test a failed lookup
// with IsValid, not by comparison.
Client::Client() : impl_(new ClientImpl()) {}

Client::Client(unsigned long long id, IPC* transport) : impl_(new ClientImpl(id, transport)) {}

void Client::AddRefs(ClientImpl* impl, int32_t n)
{
    // Relaxed order is enough to add, because the caller already holds a reference that keeps the
    // record alive.
    if (impl && n > 0)
        impl->refCount.fetch_add(n, std::memory_order_relaxed);
}

void Client::ReleaseRefs(ClientImpl* impl, int32_t n)
{
    // The caller must own all n counts: the record is deleted only when the count was exactly n.
    if (impl && n > 0 && impl->Release(n))
        delete impl;
}

void Client::Adopt(ClientImpl* impl)
{
    // There is no AddRef, as the caller's count becomes this handle's. That count also keeps the
    // record alive if this handle was already on it.
    Release();
    impl_ = impl;
}

void Client::ReleaseMany(Client* const* items, size_t n)
{
    // Handles on A, A, B, A give back 2 on A, 1 on B, then 1 on A. Empty handles form a null run,
    // which ReleaseRefs ignores.
    ClientImpl* run = nullptr;
    int32_t count = 0;
    for (size_t i = 0; i < n; ++i) {
        ClientImpl* impl = std::exchange(items[i]->impl_, nullptr);
        if (impl != run) {
            ReleaseRefs(run, count);
            run = impl;
            count = 0;
        }
        ++count;
    }
    // The last run has no change of client after it to trigger its release. With n = 0 this does
    // nothing.
    ReleaseRefs(run, count);
}

Client Client::Internal()
{
    // Each call makes a new open record, so two internal clients differ as handles though their
    // identifiers are equal.
    return Client(ClientId::From(0, ClientId::kInternal), nullptr);
}

bool Client::operator<(Client const& other) const
{
    // std::less orders unrelated pointers, which the built-in operator does not guarantee. The
    // order follows addresses, not identifiers.
    return std::less<ClientImpl const*>()(impl_, other.impl_);
}

// A handle emptied by a move behaves as a closed client (0, -1) without transport.
#define ZOK_CLIENT_FORWARD(call, none) return impl_ ? impl_->call : none

// Const covers the handle's pointer only: the change is seen through all handles on the record.
void Client::Close() const
{
    if (impl_)
        impl_->Close();
}

bool Client::IsClosed() const { ZOK_CLIENT_FORWARD(IsClosed(), true); }

void Client::Reject() const
{
    if (impl_)
        impl_->Reject();
}

bool Client::IsRejected() const { ZOK_CLIENT_FORWARD(IsRejected(), false); }
bool Client::IsEqual(unsigned long long id) const { return Get() == id; }
bool Client::IsHypervisor() const { ZOK_CLIENT_FORWARD(IsHypervisor(), false); }
bool Client::IsValid() const { ZOK_CLIENT_FORWARD(IsValid(), false); }
bool Client::IsUser() const { ZOK_CLIENT_FORWARD(IsUser(), false); }
bool Client::IsInternal() const { ZOK_CLIENT_FORWARD(IsInternal(), false); }
bool Client::IsLocal() const { ZOK_CLIENT_FORWARD(IsLocal(), true); }
bool Client::IsWebSocket() const { ZOK_CLIENT_FORWARD(IsWebSocket(), false); }
unsigned long long Client::Get() const { ZOK_CLIENT_FORWARD(Get(), ClientId::From(0, ClientId::kInvalid)); }

void Client::Set(unsigned long long id) const
{
    if (impl_)
        impl_->Set(id);
}

bool Client::PeerClaim(JSON::JIStream const& json, unsigned long long& id)
{
    // In 64 bits: read as an int, a number just past 32 bits would be 0 and pass.
    long long const hypervisorId = json.ReadInt64("hypervisorId");
    // The bound keeps the generation byte at zero: 0xFFFFFF passes, 0x1000000 would spill into it.
    if (hypervisorId < 0 || hypervisorId > ClientId::kMaxHypervisorId)
        return false;
    // The output is written before the reserved check, so use it only when the result is true.
    id = ClientId::From(static_cast<int>(hypervisorId), json.ReadInteger("id"));
    return !ClientId::IsReserved(id);
}

bool Client::SetFromPeer(JSON::JIStream const& json) const
{
    unsigned long long id = 0;
    // Checks only the claim itself; Clients::SetFromPeer also refuses an identifier that another
    // open client holds.
    if (!impl_ || !PeerClaim(json, id))
        return false;
    impl_->Set(id);
    return true;
}

void Client::Serialize(JSON::JOStream& json) const
{
    ClientId::Serialize(json, Get());
}

void Client::Swap(IPC* transport) const
{
    // Ownership passes in both branches, so the caller must not delete the transport afterwards.
    if (impl_)
        impl_->Swap(transport);
    else
        delete transport;
}

void Client::SetIP(std::string const& ip) const
{
    if (impl_)
        impl_->SetIP(ip);
}

std::string Client::GetIP() const { ZOK_CLIENT_FORWARD(GetIP(), std::string()); }

void Client::Ping() const
{
    if (impl_)
        impl_->Ping();
}

double Client::LastPong() const { ZOK_CLIENT_FORWARD(LastPong(), 0); }
bool Client::Send(Output& output) const { ZOK_CLIENT_FORWARD(Send(output), true); }
uint64_t Client::Unsent() const { ZOK_CLIENT_FORWARD(Unsent(), 0); }
bool Client::Listen(Engine& engine, NodeInterpreter& interpreter) const
{
    // The handle passes itself along because the notifications need a Client. It must stay in
    // place during the call, which is why Clients::Listen uses its own copy.
    ZOK_CLIENT_FORWARD(Listen(engine, interpreter, *this), false);
}

void Client::SetPool(NodePoolImpl* pool) const
{
    if (impl_)
        impl_->SetPool(pool);
}

NodePoolImpl* Client::GetPool() const { ZOK_CLIENT_FORWARD(GetPool(), nullptr); }
bool Client::CanUseForBalancing() const { ZOK_CLIENT_FORWARD(CanUseForBalancing(), false); }

void Client::SetForBalancing(int value) const
{
    if (impl_)
        impl_->SetForBalancing(value);
}

bool Client::IsFromHypervisor(Client const& other) const { ZOK_CLIENT_FORWARD(IsFromHypervisor(other), false); }
bool Client::HasBeenGranted() const { ZOK_CLIENT_FORWARD(HasBeenGranted(), false); }
bool Client::MustBeGranted() const { ZOK_CLIENT_FORWARD(MustBeGranted(), false); }

void Client::PrepareGranting(ConnectionInfos* infos) const
{
    if (impl_)
        impl_->PrepareGranting(infos);
    else
        delete infos;
}

void Client::PrepareGranting(std::string const& keyfortUrl) const
{
    // An emptied handle deletes the new object at once, through the owning overload.
    PrepareGranting(new ConnectionInfos(keyfortUrl));
}

void Client::Grant() const
{
    if (impl_)
        impl_->Grant();
}

void Client::Grant(ConnectionInfos* infos) const
{
    if (impl_)
        impl_->Grant(infos);
    else
        delete infos;
}

void Client::Ungrant() const
{
    if (impl_)
        impl_->Ungrant();
}

// The pointer is borrowed: replacing the infos, Ungrant or the end of the record deletes it.
ConnectionInfos* Client::GetConnectionInfos() const { ZOK_CLIENT_FORWARD(GetConnectionInfos(), nullptr); }

void Client::Register(int handle) const
{
    if (impl_)
        impl_->Register(handle);
}

int Client::GetSocketHandle() const { ZOK_CLIENT_FORWARD(GetSocketHandle(), -1); }

void Client::SetDisconnectCallback(bool value) const
{
    if (impl_)
        impl_->SetDisconnectCallback(value);
}

bool Client::NeedDisconnectCallback() const { ZOK_CLIENT_FORWARD(NeedDisconnectCallback(), false); }

void Client::SetCanClose() const
{
    // Nothing here clears this flag. Clients::CanClose waits for it on each listed client except
    // the hypervisor link.
    if (impl_)
        impl_->SetCanClose();
}

bool Client::CanClose() const { ZOK_CLIENT_FORWARD(CanClose(), false); }

void Client::SetBrokered() const
{
    if (impl_)
        impl_->SetBrokered();
}

bool Client::IsBrokered() const { ZOK_CLIENT_FORWARD(IsBrokered(), false); }

bool Client::IsPrivateLink() const { ZOK_CLIENT_FORWARD(IsPrivateLink(), false); }
bool Client::NeedAuthorizedForMonitoring() const { ZOK_CLIENT_FORWARD(NeedAuthorizedForMonitoring(), false); }

void Client::AuthorizeMonitoring() const
{
    if (impl_)
        impl_->AuthorizeMonitoring();
}

#undef ZOK_CLIENT_FORWARD

} // namespace ZOK
