/*
 * Runs an engine inside the test process and plays the hypervisor's side of its protocol. An I/O
 * thread accepts peers and numbers them; the engine hands their messages to Impl, which records
 * them and sends an answer at once or queues it for Loop. Test threads meet that traffic in the
 * vectors and callbacks of Impl, guarded by its mutex; the waiting members poll them through
 * waitUntil. What a test sends goes straight to the engine's output, while a disconnection waits
 * for Loop. The destructor has to end the I/O thread before it gives up the engine.
 */
#include "ZOKTestHypervisor.h"

#include "ZOKBinary.h"
#include "ZOKCUID.h"
#include "ZOKChannel.h"
#include "ZOKClient.h"
#include "ZOKClients.h"
#include "ZOKConnector.h"
#include "ZOKConnectorComposite.h"
#include "ZOKCriterion.h"
#include "ZOKEngine.h"
#include "ZOKHeader.h"
#include "ZOKMessage.h"
#include "ZOKNodeInterpreter.h"
#include "ZOKOutputs.h"
#include "ZOKTestWait.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace ZOK::test {

namespace {

using SteadyClock = std::chrono::steady_clock;

unsigned long long idOf(int clientId) { return ClientId::From(0, clientId); }

std::string textOf(Binary const& payload)
{
    // A payload without data gives an empty string, as a std::string may not be built from a null
    // pointer.
    return payload.GetData() ? std::string(payload.GetData(), payload.GetSize()) : std::string();
}

} // namespace

JSON::JIStream HypervisorMessage::Json() const
{
    JSON::JIStream json;
    json.Parse(StringView(text));
    return json;
}

// Both the engine's interpreter and the shared state. The engine pointer, listener, port and uuid
// are set before the I/O thread starts and stay unchanged, so they are read without the mutex.
// Numbering keeps a reference to this object, which therefore has to stay at one address.
struct TestHypervisor::Impl : NodeInterpreter {
    // What a test reads and sets; the compute and I/O threads record and read under it.
    mutable std::mutex mutex;
    std::vector<HypervisorMessage> messages;
    // Grows under the same lock as messages, so that one index fits both vectors.
    std::vector<bool> taken; // beside messages: handed out by Next
    std::vector<int> clients;
    SetIdAnswer answer;
    int delayMs = 0;
    struct Due {
        SteadyClock::time_point when;
        int clientId;
        std::string text;
    };
    std::vector<Due> due;        // delayed answers, sent by Loop
    RequestAnswerer requestAnswer;
    struct DueAnswer {
        SteadyClock::time_point when;
        // Holding this copy keeps the request open until Loop has sent the text.
        Channel channel; // its release sends the end of answers
        std::string text;
    };
    std::vector<DueAnswer> dueAnswers;
    std::vector<int> toClose;    // closed by Loop

    // Turns each accepted peer, named (0, 0) by the listener, into the next numbered client
    // before its first read: the listener hands over at most one connection per call, and
    // its reads come later in the same I/O step.
    struct Numbering : ClientConnector {
        Impl& owner;
        explicit Numbering(Impl& impl) : owner(impl) {}
        void Accept(ZOK::Clients& list, double now) override
        {
            owner.listener->Accept(list, now);
            Client accepted = list.Find(ClientId::From(0, 0));
            // Nothing was waiting to be accepted, or the peer has already gone: no number is used
            // up.
            if (!accepted.IsValid() || accepted.IsClosed())
                return;
            std::lock_guard lock(owner.mutex);
            // Numbers are not reused, because clients does not shrink when one leaves: after 1, 2
            // and 3 connected and 2 left, the next is 4.
            int const id = static_cast<int>(owner.clients.size()) + 1;
            accepted.Set(idOf(id));
            owner.clients.push_back(id);
        }
    };

    ConnectorComposite connectors;
    Outputs outputs{false};
    std::unique_ptr<SocketConnector> listener;
    Numbering numbering{*this};
    Engine* engine = nullptr;
    std::thread io;
    std::atomic<bool> ioEnded{false};
    int port = 0;
    std::string uuid;

    // Every recorded message passes here, whichever callback received it. A binary message or text
    // that does not parse keeps an empty name. A "createNode" the engine rejected is recorded like
    // the others but gets no answer.
    void Record(Client const& sender, int type, bool binary, bool invalid, std::string text)
    {
        HypervisorMessage m{ClientId::GetId(sender.Get()), type, binary, invalid, std::move(text), {}};
        if (!binary) {
            JSON::JIStream json;
            if (json.Parse(StringView(m.text)))
                m.name = commandName(json).ToString();
        }
        SetIdAnswer make;
        int delay = 0;
        if (m.name == "createNode" && !invalid) {
            // Answer and delay are copied together, so a test may replace them while this call
            // still uses the old pair. For other messages make stays empty and nothing is built.
            std::lock_guard lock(mutex);
            make = answer;
            delay = delayMs;
        }
        // Outside the lock, as the test's answer may look at what was recorded; an answer
        // due at once is queued before its "createNode" shows, so that whatever a test
        // sends on seeing it goes out behind the answer.
        std::optional<std::string> reply = make ? make(m.clientId, m.Json()) : std::nullopt;
        if (reply && delay <= 0)
            Send(m.clientId, kMessagePlain, *reply);
        std::lock_guard lock(mutex);
        // The delay counts from here, after the answer was built. With 200 ms, the first Loop step
        // at or after that moment sends it. Queued under the lock that shows the message, it is
        // already pending when a test sees the "createNode".
        if (reply && delay > 0)
            due.push_back({SteadyClock::now() + std::chrono::milliseconds(delay), m.clientId, std::move(*reply)});
        messages.push_back(std::move(m));
        taken.push_back(false);
    }

    // True means that the client was connected when looked up and the message was handed to the
    // engine, not that it arrived. Numbers below 1 are refused, since (0, 0) names a peer that
    // Numbering has not renamed yet.
    bool Send(int clientId, int type, std::string const& text)
    {
        Client client = engine->FindClient(idOf(clientId));
        if (clientId <= 0 || !client.IsValid() || client.IsClosed())
            return false;
        engine->PushOutput(client, toHeader(false, type), toBinary(text.data(), text.size()), nullptr);
        return true;
    }

    Result OnBinary(int type, Client const& sender, Binary const& payload, Channel&) override
    {
        Record(sender, type, true, false, textOf(payload));
        return S_OK;
    }

    Result OnText(int type, Client const& sender, StringView const& text, Channel& channel) override
    {
        // These return before Record, so they do not show among the messages a test reads.
        if (sender.IsInternal()) {
            // The engine's own "stop" and "close", answered as a node answers them.
            JSON::JIStream command;
            if (command.Parse(text)) {
                StringView name = commandName(command);
                if (name == StringView("stop"))
                    engine->Stop();
                else if (name == StringView("close"))
                    engine->Close(nullptr);
            }
            return S_OK;
        }
        Record(sender, type, false, false, text.ToString());
        if (type != kMessageRequest)
            return S_OK;
        RequestAnswerer answerer;
        std::optional<HypervisorMessage> request;
        {
            std::lock_guard lock(mutex);
            answerer = requestAnswer;
            if (answerer)
                request = messages.back();
        }
        // Called without the mutex, which is not recursive: an answerer that calls Messages()
        // would otherwise block on its own thread. Without a reply no copy of the channel is kept
        // here, so the end of answers is not held back.
        std::optional<RequestAnswer> reply = answerer ? answerer(*request) : std::nullopt;
        if (!reply)
            return S_OK;
        if (reply->delayMs <= 0) {
            channel.AnswerText(Message(reply->text));
            return S_OK;
        }
        std::lock_guard lock(mutex);
        dueAnswers.push_back({SteadyClock::now() + std::chrono::milliseconds(reply->delayMs), channel, reply->text});
        return S_OK;
    }

    bool AuthenticationCheckpointStop(Client const&, Binary const&, Channel&) override { return false; }

    void OnInvalidMessage(int type, Client const& sender, Binary const& payload) override
    {
        // Marked invalid, and kept away from the request answerer even when its type is a request.
        Record(sender, type, isBinary(payload), true, textOf(payload));
    }

    // I/O thread, between two reads of the clients (a close here races with none); an
    // idle loop still steps every 15 ms at most.
    void Loop(double) override
    {
        // Work that is due is moved out under the lock and done after it is released, so that the
        // engine is not called with the mutex held and tests can go on reading meanwhile.
        std::vector<Due> ready;
        std::vector<DueAnswer> answers;
        std::vector<int> closing;
        {
            std::lock_guard lock(mutex);
            auto const now = SteadyClock::now();
            // erase gives the next element, so the iterator advances only past entries that stay.
            // With now at 103 ms, an entry due at 100 moves out and one due at 105 waits for a
            // later step.
            for (auto it = dueAnswers.begin(); it != dueAnswers.end();) {
                if (it->when <= now) {
                    answers.push_back(std::move(*it));
                    it = dueAnswers.erase(it);
                } else {
                    ++it;
                }
            }
            for (auto it = due.begin(); it != due.end();) {
                if (it->when <= now) {
                    ready.push_back(std::move(*it));
                    it = due.erase(it);
                } else {
                    ++it;
                }
            }
            closing.swap(toClose);
        }
        // Closes come last, so answers due in the same step are queued before their client is
        // dropped. Send ignores a client that has already left. The channels in answers are
        // released when this function returns.
        for (Due const& d : ready)
            Send(d.clientId, kMessagePlain, d.text);
        for (DueAnswer const& a : answers)
            a.channel.AnswerText(Message(a.text));
        // Dropped as the engine drops a departed peer: the transport goes with the last
        // handle on the client.
        for (int id : closing)
            if (Client client = engine->FindClient(idOf(id)); client.IsValid())
                engine->ClientRemoved(client);
    }
};

TestHypervisor::TestHypervisor() : impl_(new Impl)
{
    char cuid[kCUIDLength + 1];
    generateCUID(cuid);
    impl_->uuid = cuid;
    // SetIdFor takes no lock, so this default can run from the engine's callbacks. It holds this
    // object's address, which is stable as the class is not copyable.
    impl_->answer = [this](int clientId, JSON::JIStream const&) -> std::optional<std::string> {
        return SetIdFor(clientId).ToString();
    };
    impl_->engine = new Engine(impl_->connectors, impl_->outputs, false, "hypervisor");
    int port = 0;
    // Port 0 asks for a free one, and Create writes the chosen port back. On failure the port
    // stays 0 and no thread is started, which the destructor recognises by io not being joinable.
    impl_->listener.reset(SocketConnector::Create(port, false, true));
    if (!impl_->listener)
        return;
    impl_->port = port;
    // The engine gets the numbering wrapper instead of the bare listener, or peers would keep the
    // name (0, 0). It is added before the I/O thread can accept anyone.
    impl_->connectors.Add(impl_->numbering);
    impl_->engine->Start(impl_.get(), "hypervisor");
    impl_->io = std::thread([impl = impl_.get()] {
        impl->engine->Execute(*impl, nullptr);
        // Set last, as a thread cannot be joined with a time limit: the destructor waits for this
        // flag first, and its join is then short.
        impl->ioEnded.store(true);
    });
}

TestHypervisor::~TestHypervisor()
{
    Engine* engine = impl_->engine;
    if (impl_->io.joinable()) {
        engine->Stop();
        if (!waitUntil([this] { return impl_->ioEnded.load(); })) {
            // The test has failed already; an engine still running is left alone, and so
            // is everything it uses.
            impl_->io.detach();
            (void)impl_.release();
            return;
        }
        impl_->io.join();
    }
    // The engine was built on connectors and outputs, so it is given up here, before impl_ is
    // destroyed with them.
    engine->Close(nullptr);
    engine->Release();
}

int TestHypervisor::Port() const { return impl_->port; }
std::string TestHypervisor::Url() const { return "127.0.0.1:" + std::to_string(impl_->port); }
std::string const& TestHypervisor::Uuid() const { return impl_->uuid; }
Engine& TestHypervisor::GetEngine() const { return *impl_->engine; }

JSON::JOStream TestHypervisor::SetIdFor(int clientId) const
{
    JSON::JOStream setId;
    setId.Add("_", "setId");
    setId.Add("uuid", StringView(impl_->uuid));
    setId.Add("id", clientId);
    return setId;
}

void TestHypervisor::SetSetIdAnswer(SetIdAnswer answer)
{
    // Takes effect from the next "createNode"; one being answered goes on with the copy it took.
    std::lock_guard lock(impl_->mutex);
    impl_->answer = std::move(answer);
}

void TestHypervisor::SetRequestAnswer(RequestAnswerer answer)
{
    std::lock_guard lock(impl_->mutex);
    impl_->requestAnswer = std::move(answer);
}

void TestHypervisor::SetSetIdDelay(int milliseconds)
{
    // Answers already queued keep the time they were given.
    std::lock_guard lock(impl_->mutex);
    impl_->delayMs = milliseconds;
}

std::vector<int> TestHypervisor::Clients() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->clients;
}

bool TestHypervisor::IsConnected(int clientId) const
{
    // Asks the engine, since the clients list still names those that left.
    Client client = impl_->engine->FindClient(idOf(clientId));
    return clientId > 0 && client.IsValid() && !client.IsClosed();
}

bool TestHypervisor::WaitForClient(int clientId, int timeoutMs) const
{
    return waitUntil(
        [&] {
            std::lock_guard lock(impl_->mutex);
            // Numbers have no gaps, so the count is enough: two entries mean that 2 has connected,
            // even if it has left since.
            return static_cast<int>(impl_->clients.size()) >= clientId;
        },
        timeoutMs);
}

void TestHypervisor::Disconnect(int clientId)
{
    // Returns before the connection is closed; a test that needs it gone polls IsConnected. Loop
    // skips a number it cannot find.
    std::lock_guard lock(impl_->mutex);
    impl_->toClose.push_back(clientId);
}

std::vector<HypervisorMessage> TestHypervisor::Messages() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->messages;
}

std::vector<HypervisorMessage> TestHypervisor::MessagesFrom(int clientId) const
{
    std::vector<HypervisorMessage> from;
    // Messages() returns a copy, so moving out of it leaves the record whole.
    for (HypervisorMessage& m : Messages())
        if (m.clientId == clientId)
            from.push_back(std::move(m));
    return from;
}

bool TestHypervisor::WaitFor(std::function<bool(std::vector<HypervisorMessage> const&)> const& done,
                             int timeoutMs) const
{
    // done gets a fresh copy at each poll and runs without the mutex, so it may call other
    // members.
    return waitUntil([&] { return done(Messages()); }, timeoutMs);
}

std::optional<HypervisorMessage> TestHypervisor::WaitForMessage(
    std::function<bool(HypervisorMessage const&)> const& match, int timeoutMs) const
{
    std::optional<HypervisorMessage> found;
    waitUntil(
        [&] {
            std::lock_guard lock(impl_->mutex);
            // match runs with the mutex held, unlike done in WaitFor, so it must not call members
            // that lock it, such as Messages().
            for (HypervisorMessage const& m : impl_->messages)
                if (match(m)) {
                    found = m;
                    return true;
                }
            return false;
        },
        timeoutMs);
    return found;
}

std::optional<HypervisorMessage> TestHypervisor::Next(int clientId, std::string const& name, int timeoutMs)
{
    std::optional<HypervisorMessage> found;
    waitUntil(
        [&] {
            std::lock_guard lock(impl_->mutex);
            for (size_t i = 0; i < impl_->messages.size(); ++i) {
                HypervisorMessage const& m = impl_->messages[i];
                // Found and marked under one lock, so two threads cannot take the same message. If
                // client 1 sent two "id?", the first call gives the earlier and the second call
                // the later, without waiting.
                if (!impl_->taken[i] && m.clientId == clientId && m.name == name) {
                    impl_->taken[i] = true;
                    found = m;
                    return true;
                }
            }
            return false;
        },
        timeoutMs);
    return found;
}

bool TestHypervisor::Send(int clientId, int type, std::string const& text) { return impl_->Send(clientId, type, text); }

bool TestHypervisor::SendCommand(int clientId, char const* name, JSON::JOStream keys)
{
    keys.Add("_", name);
    return Send(clientId, kMessagePlain, keys.ToString());
}

bool TestHypervisor::SendListen(int clientId, int type, JSON::JOStream keys)
{
    keys.Add("type", type);
    return SendCommand(clientId, "listen?", std::move(keys));
}

bool TestHypervisor::SendConnect(int clientId, ConnectOrder const& order)
{
    JSON::JOStream keys = order.extra;
    keys.Add("pool", StringView(order.pool));
    keys.Add("type", order.type);
    ClientId::Serialize(keys, order.peer);
    // The receiver's identifier goes into an object of its own, because it uses the same keys as
    // the peer's, which stand at the top level.
    JSON::JOStream me;
    ClientId::Serialize(me, order.me);
    keys.Add("name", me);
    // Adds the keys of the chosen transport alone: type 2 gets "ip", "port" and "ssl", while type
    // 0 needs nothing more.
    switch (order.type) {
    case 1:
        keys.Add("shm", order.shm);
        break;
    case 2:
        keys.Add("ip", StringView(order.ip));
        keys.Add("port", order.port);
        keys.Add("ssl", order.ssl);
        break;
    case 3:
        keys.Add("url", StringView(order.url));
        break;
    default:
        break;
    }
    return SendCommand(clientId, "connect!", std::move(keys));
}

namespace {

// Repeats the pool and criterion in the answer, which name the selection it belongs to; the
// callers add either a peer or a status.
JSON::JOStream selectionOf(StringView pool, Criterion const& criterion)
{
    JSON::JOStream keys;
    keys.Add("pool", pool);
    Constraint::Serialize(criterion, keys);
    return keys;
}

// The "pool" and criterion of a selection request, for its answer.
JSON::JOStream selectionOf(JSON::JIStream const& request)
{
    return selectionOf(request.ReadStringView("pool"), Constraint::UnSerialize(request));
}

} // namespace

bool TestHypervisor::SendId(int clientId, JSON::JIStream const& request, unsigned long long peer)
{
    JSON::JOStream keys = selectionOf(request);
    ClientId::Serialize(keys, peer);
    return SendCommand(clientId, "id!", std::move(keys));
}

bool TestHypervisor::SendId(int clientId, std::string const& pool, Criterion const& criterion, unsigned long long peer)
{
    JSON::JOStream keys = selectionOf(pool, criterion);
    ClientId::Serialize(keys, peer);
    return SendCommand(clientId, "id!", std::move(keys));
}

bool TestHypervisor::SendIdStatus(int clientId, JSON::JIStream const& request, int status)
{
    JSON::JOStream keys = selectionOf(request);
    keys.Add("status", status);
    return SendCommand(clientId, "id!", std::move(keys));
}

bool TestHypervisor::SendIdStatus(int clientId, std::string const& pool, Criterion const& criterion, int status)
{
    JSON::JOStream keys = selectionOf(pool, criterion);
    keys.Add("status", status);
    return SendCommand(clientId, "id!", std::move(keys));
}

bool TestHypervisor::SendClientRemoved(int clientId, unsigned long long peer)
{
    JSON::JOStream keys;
    ClientId::Serialize(keys, peer);
    return SendCommand(clientId, "clientRemoved", std::move(keys));
}

bool TestHypervisor::SendStop(int clientId, unsigned stopOptions, unsigned delayedTimeout)
{
    JSON::JOStream stop;
    stop.Add("stopOptions", stopOptions);
    stop.Add("delayedTimeout", delayedTimeout);
    // The message type tells a stop apart, so it carries no "_" and bypasses SendCommand.
    return Send(clientId, kMessageStop, stop.ToString());
}

bool TestHypervisor::SendHypervisorStopping(int clientId, std::string const& text)
{
    return Send(clientId, kMessageHypervisorStopping, text);
}

} // namespace ZOK::test
