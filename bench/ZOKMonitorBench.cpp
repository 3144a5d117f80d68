// Monitoring's cost and throughput, two hypervisors of this process linked over loopback:
//   - request/answer round trips of 16 B between two nodes of one hypervisor, with no
//     monitor and with a web monitor subscribed to the message stream (each trip then
//     sends its records to the monitoring node, which sends them to the monitor);
//   - the records a web monitor of hypervisor A receives per second from the round trips
//     of two nodes of hypervisor B, every record crossing the link.
// The monitor is a web-socket client of A on a thread of its own that counts the
// records it reads. The nodes join their hypervisor's own context, through which its
// monitoring node connects to nodes of its process.
#include "ZOKChannel.h"
#include "ZOKContext.h"
#include "ZOKCriterion.h"
#include "ZOKEmbeddedHypervisor.h"
#include "ZOKHeader.h"
#include "ZOKHypervisorSettingsImpl.h"
#include "ZOKMessage.h"
#include "ZOKNode.h"
#include "ZOKNodeId.h"
#include "ZOKNodeImpl.h"
#include "ZOKNodePool.h"
#include "ZOKNodeSettings.h"
#include "ZOKOutgoing.h"
#include "ZOKSendOptions.h"
#include "ZOKSocket.h"
#include "ZOKStopOptions.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

using namespace ZOK;

namespace {

constexpr int kWaitMs = 20000;

template <class Done>
bool waitUntil(Done const& done)
{
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

class Member {
public:
    Member() : host_("127.0.0.1:-1"), settings_(new HypervisorSettingsImpl())
    {
        settings_->privateIP = "127.0.0.1";
        settings_->socketRange = "0";
        settings_->webSocketRange = "47000-47999";
        settings_->SetOnlyLocalConnection();
        embedded_ = std::make_unique<EmbeddedHypervisor>(host_, settings_);
        if (!embedded_->IsUsable() || embedded_->Start(port_) != 0)
            port_ = -1;
        if (port_ > 0)
            webPort_ = ListenOnWebSocket();
    }
    ~Member()
    {
        embedded_->Stop(StopOptions());
        embedded_.reset();
        host_.Stop(true);
        settings_->Release();
    }
    bool Ok() const { return port_ > 0 && webPort_ > 0; }
    int Port() const { return port_; }
    int WebPort() const { return webPort_; }
    std::string Url() const { return "127.0.0.1:" + std::to_string(port_); }
    EmbeddedHypervisor& Get() { return *embedded_; }
    ContextImpl& Host() { return host_; }

private:
    // As a local tool asks it; the port from "Listening on websocket port 'N'".
    int ListenOnWebSocket() const
    {
        std::unique_ptr<Socket> tool(doConnect("127.0.0.1", port_, false));
        std::string const text = std::string(1, '\0') + R"({"_":"listenOnWebSocket","answer":true})";
        std::string const frame = std::string(1, char(0x82)) + char(text.size()) + text;
        if (!tool || !tool->FullSend(frame.data(), frame.size()))
            return -1;
        std::string answer;
        char buffer[256];
        while (answer.find("'", answer.find("'") + 1) == std::string::npos && waitForData(tool->GetFd(), 5000)) {
            int const n = tool->Receive(buffer, sizeof buffer);
            if (n < 0)
                return -1;
            answer.append(buffer, size_t(n));
        }
        size_t const quote = answer.find("port '");
        return quote == std::string::npos ? -1 : std::atoi(answer.c_str() + quote + 6);
    }

    ContextImpl host_;
    HypervisorSettingsImpl* settings_;
    std::unique_ptr<EmbeddedHypervisor> embedded_;
    int port_ = -1;
    int webPort_ = -1;
};

class Echo : public Node {
public:
    explicit Echo(char const* pool) : Node(pool) {}
    Result OnText(StringView const& text, Channel& channel) override
    {
        channel.AnswerText(Message(text.ToString()));
        return S_OK;
    }
    using Node::OnText;
};

// Takes the answers in; says nothing back.
class Sink : public Node {
public:
    explicit Sink(char const* pool) : Node(pool) {}
    Result OnText(StringView const&, Channel&) override { return S_OK; }
    using Node::OnText;
};

// A requester and its server, registered with one hypervisor and connected.
struct Pair {
    explicit Pair(Member& member)
        : context(member.Host()), server(pool.c_str()), requester(("bench.requester." + pool).c_str())
    {
        ok = server.GetImpl()->ExecuteAsync(context, server.GetImpl(), nullptr) == S_OK &&
             requester.GetImpl()->ExecuteAsync(context, requester.GetImpl(), nullptr) == S_OK &&
             waitUntil([&] { return server.GetImpl()->GetNodeId() >= 0 && requester.GetImpl()->GetNodeId() >= 0; }) &&
             requester.Connect(pool.c_str(), calc) == S_OK && calc.Select(id, Criterion()) == S_OK &&
             waitUntil([&] { return id.GetStatus() == kNodeIdConnected; });
    }
    ~Pair()
    {
        for (Node* node : {static_cast<Node*>(&requester), static_cast<Node*>(&server)}) {
            node->Stop();
            node->GetImpl()->Join();
        }
    }
    bool Trip() { return requester.SendTextAndWait(id, Message("0123456789abcdef"), options) == S_OK; }

    static std::string NextPool()
    {
        static int rows = 0;
        return "bench.calc." + std::to_string(++rows);
    }

    std::string pool = NextPool();
    ContextImpl& context;
    Echo server;
    Sink requester;
    NodePool calc;
    NodeId id;
    SendOptions options{5000, Interruption::none, TraceContext::none};
    bool ok = false;
};

// A web monitor subscribed to the stream, counting the records it reads.
class WebMonitor {
public:
    explicit WebMonitor(Member& member)
        : socket_(doWebConnect("ws://127.0.0.1:" + std::to_string(member.WebPort()) + "/", NodeSettings()))
    {
        if (!socket_)
            return;
        std::string const text = std::string(1, '\0') + R"({"_":"graph","messages":true})";
        std::string const frame = std::string(1, char(0x82)) + char(text.size()) + text;
        if (!socket_->FullSend(frame.data(), frame.size()))
            return;
        reader_ = std::thread([this] { Read(); });
        ok = waitUntil([this] { return statuses_.load() > 0; });
    }
    ~WebMonitor()
    {
        stop_ = true;
        if (reader_.joinable())
            reader_.join();
    }
    long Records() const { return records_.load(); }
    bool ok = false;

private:
    // Frames of the hypervisor: 0x82, a 7-, 16- or 64-bit length, the body.
    void Read()
    {
        std::string pending;
        char buffer[65536];
        while (!stop_) {
            if (!waitForData(socket_->GetFd(), 50))
                continue;
            int const n = socket_->Receive(buffer, sizeof buffer);
            if (n < 0)
                return;
            pending.append(buffer, size_t(n));
            while (pending.size() >= 2) {
                size_t length = static_cast<unsigned char>(pending[1]) & 0x7F;
                size_t head = 2;
                if (length >= 126) {
                    size_t const extra = length == 126 ? 2 : 8;
                    if (pending.size() < 2 + extra)
                        break;
                    length = 0;
                    for (size_t i = 0; i < extra; ++i)
                        length = length << 8 | static_cast<unsigned char>(pending[2 + i]);
                    head += extra;
                }
                if (pending.size() < head + length)
                    break;
                bool const binary = length > 0 && (static_cast<unsigned char>(pending[head]) & 0x80);
                (binary ? records_ : statuses_).fetch_add(1);
                pending.erase(0, head + length);
            }
        }
    }

    std::unique_ptr<Socket> socket_;
    std::thread reader_;
    std::atomic<bool> stop_{false};
    std::atomic<long> records_{0};
    std::atomic<long> statuses_{0};
};

Member& memberA()
{
    static Member member;
    return member;
}

void BM_RoundTrip(benchmark::State& state, bool monitored)
{
    Member& a = memberA();
    if (!a.Ok()) {
        state.SkipWithError("no hypervisor");
        return;
    }
    // The nodes register while the monitor listens, so that they record from the start.
    std::unique_ptr<WebMonitor> monitor;
    if (monitored) {
        monitor = std::make_unique<WebMonitor>(a);
        if (!monitor->ok) {
            state.SkipWithError("no monitor");
            return;
        }
    }
    Pair pair(a);
    if (!pair.ok) {
        state.SkipWithError("no pair");
        return;
    }
    for (auto _ : state)
        if (!pair.Trip()) {
            state.SkipWithError("a trip failed");
            break;
        }
    state.counters["trips"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    if (monitor)
        state.counters["records"] = benchmark::Counter(double(monitor->Records()), benchmark::Counter::kIsRate);
}

void BM_RecordsBehindALink(benchmark::State& state)
{
    Member& a = memberA();
    static Member b;
    static bool const linked = a.Ok() && b.Ok() && succeeded(a.Get().Link("127.0.0.1", b.Port()));
    if (!linked) {
        state.SkipWithError("no link");
        return;
    }
    WebMonitor monitor(a);
    if (!monitor.ok) {
        state.SkipWithError("no monitor");
        return;
    }
    Pair pair(b);
    if (!pair.ok) {
        state.SkipWithError("no pair on B");
        return;
    }
    long const before = monitor.Records();
    for (auto _ : state)
        if (!pair.Trip()) {
            state.SkipWithError("a trip failed");
            break;
        }
    // What is still on its way when the trips end is not counted.
    state.counters["records"] =
        benchmark::Counter(double(monitor.Records() - before), benchmark::Counter::kIsRate);
}

BENCHMARK_CAPTURE(BM_RoundTrip, unmonitored, false)->UseRealTime()->MinTime(2.0);
BENCHMARK_CAPTURE(BM_RoundTrip, monitored, true)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_RecordsBehindALink)->UseRealTime()->MinTime(2.0);

} // namespace

BENCHMARK_MAIN();
