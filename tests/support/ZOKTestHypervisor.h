// A scripted hypervisor for node tests: an engine listening on a free port of 127.0.0.1
// that records what every client sends, answers "createNode" with "setId" (or not, late,
// or with any text), and sends whatever a test tells it to (the commands a hypervisor
// gives its nodes, stops, or any frame type and text).
//
// Clients are numbered 1, 2, ... in the order they connect; the number is the local part
// of their identifier (hypervisor number 0), the "id" of their "setId" and what "id!"
// and "connect!" name them by. Every member may be called from any thread; waits are
// bounded.
#pragma once

#include "ZOKJIStream.h"
#include "ZOKJOStream.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ZOK {
class Criterion;
class Engine;
} // namespace ZOK

namespace ZOK::test {

// One message a client sent, as the hypervisor's interpreter saw it.
struct HypervisorMessage {
    int clientId;     // the sender's number; the internal notices of a client carry its own
    int type;         // message type of the header (1: the engine's "clientClosed" notice)
    bool binary;
    bool invalid;     // dropped by the engine as not the sender's to send
    std::string text; // JSON text, or the bytes of a binary message
    std::string name; // its "_", empty when it has none or is not JSON

    // The text parsed; empty when it is not a JSON object.
    JSON::JIStream Json() const;
};

// A "connect!" order: connect to peer, over the transport of type, for pool.
struct ConnectOrder {
    std::string pool;
    int type = 2;                // 0 in-process, 1 shared memory, 2 socket, 3 web socket
    unsigned long long peer = 0; // "hypervisorId" and "id"
    unsigned long long me = 0;   // "name": the receiving node as the peer knows it
    unsigned shm = 0;            // type 1: the peer's mailbox key
    std::string ip = "127.0.0.1"; // type 2
    int port = 0;
    bool ssl = false;
    std::string url;             // type 3
    JSON::JOStream extra;        // further keys ("onBehalf", "credentials")
};

// The answer to a request (type 3) a client sent: its text, sent that long after the
// request arrived (0: at once); the end of answers follows it.
struct RequestAnswer {
    std::string text;
    int delayMs = 0;
};

class TestHypervisor {
public:
    // nullopt: only the end of answers, at once.
    using RequestAnswerer = std::function<std::optional<RequestAnswer>(HypervisorMessage const& request)>;

    // Builds the text sent for a client's "createNode"; nullopt sends nothing.
    using SetIdAnswer =
        std::function<std::optional<std::string>(int clientId, JSON::JIStream const& createNode)>;

    // Listening and running once Listening() is true.
    TestHypervisor();
    ~TestHypervisor();
    TestHypervisor(TestHypervisor const&) = delete;
    TestHypervisor& operator=(TestHypervisor const&) = delete;

    bool Listening() const { return Port() > 0; }
    int Port() const;
    // "127.0.0.1:" and the port: the hypervisor address of a node in socket mode.
    std::string Url() const;
    // The "uuid" of the default "setId".
    std::string const& Uuid() const;

    // The default answer: {"_":"setId","id":clientId,"uuid":Uuid()}.
    JSON::JOStream SetIdFor(int clientId) const;
    // Replaces how "createNode" is answered; a null answer never answers.
    void SetSetIdAnswer(SetIdAnswer answer);
    // The answer leaves that long after its "createNode" arrived (0: at once).
    void SetSetIdDelay(int milliseconds);

    // Replaces how requests are answered (by default with the end of answers alone).
    void SetRequestAnswer(RequestAnswerer answer);

    // Clients that connected, in order, and whether one is still connected.
    std::vector<int> Clients() const;
    bool IsConnected(int clientId) const;
    bool WaitForClient(int clientId, int timeoutMs = 10000) const;
    // Closes the client's connection (on the engine's I/O thread, at its next step).
    void Disconnect(int clientId);

    std::vector<HypervisorMessage> Messages() const;
    std::vector<HypervisorMessage> MessagesFrom(int clientId) const;
    // True as soon as done(messages so far) holds; false after timeoutMs.
    bool WaitFor(std::function<bool(std::vector<HypervisorMessage> const&)> const& done,
                 int timeoutMs = 10000) const;
    // The first message, taken or not, that match accepts.
    std::optional<HypervisorMessage> WaitForMessage(std::function<bool(HypervisorMessage const&)> const& match,
                                                    int timeoutMs = 10000) const;
    // The first message named name from that client not taken by Next before: taken now.
    std::optional<HypervisorMessage> Next(int clientId, std::string const& name, int timeoutMs = 10000);

    // Sends text with a header of that type (no request identifier); false when the client
    // is not connected.
    bool Send(int clientId, int type, std::string const& text);
    // keys beside "_": name, as a plain message.
    bool SendCommand(int clientId, char const* name, JSON::JOStream keys = {});
    bool SendSetId(int clientId) { return Send(clientId, 0, SetIdFor(clientId).ToString()); }
    // "listen?" with "type" and the further keys.
    bool SendListen(int clientId, int type, JSON::JOStream keys = {});
    bool SendConnect(int clientId, ConnectOrder const& order);
    // "id!" answering a selection: the "pool" and criterion of request ("id?", or any
    // object holding them) and the selected peer ("hypervisorId" and "id").
    bool SendId(int clientId, JSON::JIStream const& request, unsigned long long peer);
    bool SendId(int clientId, std::string const& pool, Criterion const& criterion, unsigned long long peer);
    // "id!" ending a selection: its "pool" and criterion with "status".
    bool SendIdStatus(int clientId, JSON::JIStream const& request, int status = 2);
    bool SendIdStatus(int clientId, std::string const& pool, Criterion const& criterion, int status = 2);
    bool SendClientRemoved(int clientId, unsigned long long peer);
    bool SendClose(int clientId) { return SendCommand(clientId, "close"); }
    // The stop message (type 11): {"delayedTimeout":…,"stopOptions":…}.
    bool SendStop(int clientId, unsigned stopOptions, unsigned delayedTimeout = 0);
    // The hypervisor-stopping message (type 12) carrying text.
    bool SendHypervisorStopping(int clientId, std::string const& text);

    Engine& GetEngine() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace ZOK::test
