// ZOKHypervisor processes as separate hosts: each in a network namespace of its own made
// by the test, the namespaces joined by veth pairs on a bridge that lives in a namespace
// of its own too, addresses in 10.213.0.0/24 that exist only there. Nothing of the
// test's own network is touched and no traffic leaves the namespaces. Every namespace is
// removed when the fixture ends, and those a killed run left behind are removed by the
// next. Needs root, iproute2 and nftables; skipped otherwise.
#include "ZOKContext.h"
#include "ZOKCriterion.h"
#include "ZOKFiles.h"
#include "ZOKJIStream.h"
#include "ZOKMessage.h"
#include "ZOKNodeId.h"
#include "ZOKNodePool.h"
#include "ZOKSendOptions.h"
#include "ZOKStore.h"
#include "ZOKTestChild.h"
#include "ZOKTestFiles.h"
#include "ZOKTestHypervisorTool.h"
#include "ZOKTestNode.h"
#include "ZOKTestProcess.h"
#include "ZOKTestStore.h"
#include "ZOKTestStoreMasters.h"
#include "ZOKTestWait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sched.h>
#include <signal.h>
#include <string>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace ZOK;
using namespace ZOK::test;

namespace {

std::string const kFolder = BRANNOCK_BINARY_DIR "/programs/ZOKHypervisor";
std::string const kProgram = kFolder + "/ZOKHypervisor";
constexpr int kPort = 7400;
constexpr int kWebPort = 7390;
std::string const kWorker = BRANNOCK_BINARY_DIR "/examples/ZOKDemoWorker";
std::string const kRequester = BRANNOCK_BINARY_DIR "/examples/ZOKDemoRequester";
std::string const kPrefix = "zokgrid";
std::string const kNoPools = R"({"strategy":"linearDistribution","pools":[]})";
// Each selection gets a worker of its own, on the hypervisor with the fewest nodes.
std::string const kCalc = R"({"strategy":"linearDistribution","pools":[{"names":["demo.calc"],)"
                          R"("maxNumConnectionsPerNode":1,"launcher":{"executable":")" +
                          kWorker + "\"}}]}";
std::string const kIsFrozen = R"({"_":"checkInternals","check":"CHECK_HypervisorIsFrozen"})";
std::string const kNumProcesses = R"({"_":"checkInternals","check":"CHECK_NumProcesses"})";

// A requester inside a host: it selects a worker of "demo.calc" through the hypervisor
// that ZOK_HYPERVISOR_PORT names and sends it sums one after another until the file
// ZOK_TRAFFIC_END names exists (60 s at most). A request that fails or is answered wrong is
// sent again on a new selection, five times at most; one never answered is lost. It prints
// "answered <n>" at every tenth answer, then "answered=<n> retried=<r> lost=<l>", and exits
// 0 when none was lost.
int traffic()
{
    char const* port = getenv("ZOK_HYPERVISOR_PORT");
    char const* end = getenv("ZOK_TRAFFIC_END");
    if (!port || !end)
        return 2;
    ContextImpl context(std::string("127.0.0.1:") + port);
    RecordingNode node("demo.requester");
    std::mutex mutex;
    std::string last;
    node.onText = [&](StringView const& text, Channel&) {
        std::lock_guard lock(mutex);
        last = text.ToString();
        return S_OK;
    };
    NodePool calc;
    if (node.Launch(context) != S_OK || !waitUntil([&] { return node.hypervisorConnects.load() == 1; }, 20000) ||
        node.Connect("demo.calc", calc) != S_OK)
        return 2;
    auto const ended = [end] { return access(end, F_OK) == 0; };
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    NodeId worker;
    bool selected = false;
    int answered = 0, retried = 0, lost = 0;
    for (int i = 0; !ended() && std::chrono::steady_clock::now() < deadline; ++i) {
        std::string const expected = std::to_string(i + 1);
        bool ok = false;
        for (int attempt = 0; attempt < 5 && !ok; ++attempt) {
            retried += attempt > 0;
            if (!selected) {
                worker = NodeId();
                selected = calc.Select(worker, Criterion()) == S_OK &&
                           waitUntil([&] { return worker.GetStatus() == kNodeIdConnected; }, 10000);
            }
            {
                std::lock_guard lock(mutex);
                last.clear();
            }
            ok = selected && node.SendTextAndWait(worker, Message(std::to_string(i) + " + 1"),
                                                  SendOptions(3000, Interruption::none, TraceContext::none)) == S_OK;
            std::lock_guard lock(mutex);
            ok = ok && last == expected;
            selected = ok;
        }
        answered += ok;
        lost += !ok;
        if (ok && answered % 10 == 0)
            std::printf("answered %d\n", answered);
        std::fflush(stdout);
        usleep(5000);
    }
    std::printf("answered=%d retried=%d lost=%d\n", answered, retried, lost);
    return lost == 0 ? 0 : 1;
}
ChildRole const trafficRole("grid-traffic", traffic);

// ---- Store clients on a host

std::string const kStoreName = "grid";
char const* const kStoreClientRole = "grid-store-client";

// A client of the store on its host's hypervisor. ZOK_TEST_GRID_PUT "key=value" writes
// and prints the code; ZOK_TEST_GRID_GET "key=value" reads the key until it holds the
// value (10 s at most) and prints what it last read. Then "end".
int storeClient()
{
    auto const split = [](char const* text, uint64_t& key) {
        std::string const pair = text ? text : "";
        size_t const eq = pair.find('=');
        key = eq == std::string::npos ? 0 : std::strtoull(pair.c_str(), nullptr, 10);
        return eq == std::string::npos ? std::string() : pair.substr(eq + 1);
    };
    ContextImpl context("127.0.0.1:" + std::to_string(kPort));
    Store store(createStoreImpl(context, VEXUnicodeString(kStoreName.c_str()), StoreSettings::UseReplication()));
    if (!getImpl(store))
        return 2;
    uint64_t key = 0;
    if (char const* put = std::getenv("ZOK_TEST_GRID_PUT")) {
        std::string const value = split(put, key);
        Timestamp stamp;
        std::printf("put=%d\nend\n", int(store.Put(Key(key), binaryOf(value), stamp)));
        return 0;
    }
    std::string const wanted = split(std::getenv("ZOK_TEST_GRID_GET"), key);
    std::string read;
    waitUntil([&] { return (read = valueOf(store, Key(key))) == wanted; }, 10000);
    std::printf("value=%s\nend\n", read.c_str());
    return 0;
}
ChildRole const storeClientRole(kStoreClientRole, storeClient);

bool sh(std::vector<std::string> const& argv) { return run(argv, nullptr, 20000) == 0; }

bool haveTools()
{
    return geteuid() == 0 && run({"ip", "-V"}, nullptr, 5000) == 0 && run({"nft", "--version"}, nullptr, 5000) == 0;
}

// Namespaces of runs whose process is gone.
void removeLeftovers()
{
    DIR* folder = opendir("/var/run/netns");
    if (!folder)
        return;
    std::vector<std::string> stale;
    while (dirent* entry = readdir(folder)) {
        std::string const name = entry->d_name;
        if (name.rfind(kPrefix, 0) != 0)
            continue;
        int const pid = std::atoi(name.c_str() + kPrefix.size());
        if (pid > 0 && pid != getpid() && kill(pid, 0) != 0)
            stale.push_back(name);
    }
    closedir(folder);
    for (std::string const& name : stale)
        sh({"ip", "netns", "del", name});
}

// A grid of hosts; host i (from 1) has the address 10.213.0.i.
class Hosts {
public:
    explicit Hosts(int count) : base_(kPrefix + std::to_string(getpid()))
    {
        removeLeftovers();
        ok_ = sh({"ip", "netns", "add", Bridge()}) &&
              sh({"ip", "-n", Bridge(), "link", "add", "br0", "type", "bridge"}) &&
              sh({"ip", "-n", Bridge(), "link", "set", "br0", "up"});
        for (int i = 1; ok_ && i <= count; ++i) {
            std::string const ns = Name(i), peer = "p" + std::to_string(i);
            ok_ = sh({"ip", "netns", "add", ns}) && (made_.push_back(ns), true) &&
                  sh({"ip", "-n", ns, "link", "add", "eth0", "type", "veth", "peer", "name", peer, "netns", Bridge()}) &&
                  sh({"ip", "-n", Bridge(), "link", "set", peer, "master", "br0", "up"}) &&
                  sh({"ip", "-n", ns, "addr", "add", Address(i) + "/24", "dev", "eth0"}) &&
                  sh({"ip", "-n", ns, "link", "set", "eth0", "up"}) && sh({"ip", "-n", ns, "link", "set", "lo", "up"});
        }
    }
    ~Hosts()
    {
        for (std::string const& ns : made_)
            sh({"ip", "netns", "del", ns});
        sh({"ip", "netns", "del", Bridge()});
    }
    bool Ok() const { return ok_; }
    std::string Name(int i) const { return base_ + "h" + std::to_string(i); }
    std::string Bridge() const { return base_ + "b"; }
    static std::string Address(int i) { return "10.213.0." + std::to_string(i); }

    // A tool connected from inside host i: the socket stays in that namespace.
    std::unique_ptr<HypervisorTool> Tool(int i, int port = kPort) const
    {
        std::unique_ptr<HypervisorTool> tool;
        std::string const path = "/var/run/netns/" + Name(i);
        std::thread inside([&] {
            int const fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            // Only this thread enters the namespace.
            if (fd >= 0 && setns(fd, CLONE_NEWNET) == 0)
                tool = std::make_unique<HypervisorTool>(port);
            if (fd >= 0)
                close(fd);
        });
        inside.join();
        return tool;
    }
    std::string Ask(int i, std::string const& text) const
    {
        auto tool = Tool(i);
        return tool ? tool->Ask(text) : std::string();
    }
    int NbHypervisors(int i) const
    {
        JSON::JIStream answer;
        return answer.Parse(StringView(Ask(i, R"({"_":"nbHypervisors"})"))) ? answer.ReadInteger("answer") : -1;
    }
    int NbNodes(int i) const
    {
        JSON::JIStream graph;
        return graph.Parse(StringView(Ask(i, R"({"_":"graph"})"))) ? int(graph.ReadObjects("nodes").size()) : -1;
    }
    // The records of pool that host i holds for nodes of its own (another hypervisor's
    // carry its index).
    int OwnNodes(int i, std::string const& pool) const
    {
        JSON::JIStream graph;
        if (!graph.Parse(StringView(Ask(i, R"({"_":"graph"})"))))
            return -1;
        int n = 0;
        for (JSON::JIStream const& node : graph.ReadObjects("nodes"))
            n += node.ReadStringView("pool") == StringView(pool) && node.ReadInteger("hypervisorId") == 0;
        return n;
    }
    // A program started inside host i, which finds its hypervisor on kPort.
    std::unique_ptr<test::Process> Run(int i, std::vector<std::string> const& program) const
    {
        std::vector<std::string> argv{"ip",  "netns", "exec", Name(i),
                                      "env", "ZOK_HYPERVISOR_PORT=" + std::to_string(kPort)};
        argv.insert(argv.end(), program.begin(), program.end());
        auto process = std::make_unique<test::Process>();
        return process->Start(argv) ? std::move(process) : nullptr;
    }
    // The status of host of as the monitor tool shows it on host on's web socket.
    std::string StatusOn(int on, int of) const
    {
        auto monitor = Run(on, {kProgram, "-q", "monitor", "127.0.0.1:" + std::to_string(kWebPort)});
        std::string const prefix = "status: ";
        std::string found;
        if (monitor)
            monitor->WaitFor([&](std::string const& output) {
                for (std::string const& line : linesOf(output)) {
                    JSON::JIStream status;
                    if (line.rfind(prefix, 0) == 0 && status.Parse(StringView(line.substr(prefix.size()))) &&
                        status.ReadStringView("hostname") == StringView(Address(of)))
                        found = line;
                }
                return !found.empty();
            });
        return found;
    }
    // Every TCP packet from or to the other hosts is answered by a reset, on both sides
    // at once (the resets it sends itself pass); or, not reset, silently dropped.
    bool CutOff(int i, bool reset = true) const
    {
        std::string const in = reset ? "meta l4proto tcp reject with tcp reset" : "meta l4proto tcp drop";
        std::string const out = reset ? "tcp flags & rst == 0 reject with tcp reset" : "meta l4proto tcp drop";
        return sh({"ip", "netns", "exec", Name(i), "nft",
                   "add table inet zokcut { chain in { type filter hook input priority 0; iifname \"eth0\" " + in +
                       "; }; chain out { type filter hook output priority 0; oifname \"eth0\" " + out + "; }; }"});
    }
    bool Heal(int i) const { return sh({"ip", "netns", "exec", Name(i), "nft", "delete table inet zokcut"}); }

private:
    std::string base_;
    std::vector<std::string> made_;
    bool ok_ = false;
};

class GridHosts : public ::testing::Test {
protected:
    GridHosts()
        : path_("PATH", kFolder + ":" + std::string(getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin")),
          harness_("MKZNT_PID", std::to_string(getpid())), port_("ZOK_HYPERVISOR_PORT", std::nullopt)
    {
    }
    void SetUp() override
    {
        if (!haveTools())
            GTEST_SKIP() << "needs root, iproute2 (ip) and nftables (nft)";
        hosts_ = std::make_unique<Hosts>(3);
        ASSERT_TRUE(hosts_->Ok()) << "could not make the namespaces";
    }
    void TearDown() override
    {
        // What each hypervisor printed tells why a step failed.
        if (HasFailure())
            for (auto const& [i, member] : members_)
                std::fprintf(stderr, "---- host %d\n%s\n", i, member->Output().c_str());
        while (!members_.empty())
            Kill(members_.begin()->first);
        hosts_.reset();
    }
    // The hypervisor of host i on kPort, linked with the hosts given, its settings'
    // provisioning as given, and listening on a web socket on kWebPort; its nodes listen
    // on the ports of the range after kPort.
    bool Start(int i, std::vector<int> const& linkWith = {}, std::string const& provisioning = "")
    {
        std::string const settings = folder_.Write(
            "h" + std::to_string(i) + ".json",
            R"({"hypervisorSettingsVersion":2,"network":{"privateIP":")" + Hosts::Address(i) +
                R"(","socketRange":")" + std::to_string(kPort) + "-" + std::to_string(kPort + 20) +
                R"(","webSocketPort":)" + std::to_string(kWebPort) + "}" +
                (provisioning.empty() ? "" : ",\"processProvisioning\":" + provisioning) + "}");
        std::vector<std::string> argv{"ip",     "netns", "exec", hosts_->Name(i), kProgram, "start", settings,
                                      "-listenOnWebSocket"};
        if (!linkWith.empty()) {
            argv.push_back("-linkWith");
            for (int other : linkWith)
                argv.push_back(Hosts::Address(other) + ":" + std::to_string(kPort));
        }
        auto process = std::make_unique<test::Process>();
        if (!process->Start(argv) || !process->WaitForOutput("Log: "))
            return false;
        if (!linkWith.empty() && !process->WaitForOutput("SUCCEEDED", 15000))
            return false;
        members_[i] = std::move(process);
        return true;
    }
    // A store client of host i run to its end (20 s at most): the value of the line it
    // prints (see storeClient), empty when it printed none.
    std::string StoreClient(int i, char const* operation, std::string const& pair)
    {
        std::vector<std::string> program{std::string("ZOK_TEST_GRID_") + operation + "=" + pair};
        std::vector<std::string> const role = childCommand(kStoreClientRole);
        program.insert(program.end(), role.begin(), role.end());
        auto client = hosts_->Run(i, program);
        if (!client || !client->WaitForOutput("end\n", 20000)) {
            ADD_FAILURE() << "the client of host " << i << " printed: " << (client ? client->Output() : "");
            return std::string();
        }
        std::string const& output = client->Output();
        size_t const eq = output.find('=');
        size_t const end = output.find('\n', eq);
        return eq == std::string::npos ? std::string() : output.substr(eq + 1, end - eq - 1);
    }
    // Kills the hypervisor of host i outright and removes the shared memory it held.
    void Kill(int i)
    {
        std::vector<std::string> const objects = sharedMemoryOf(members_[i]->Pid());
        members_[i]->Kill();
        members_.erase(i);
        for (std::string const& name : objects)
            shm_unlink(name.c_str());
    }
    // The operator's freeze (or unfreeze) of host i.
    bool Freeze(int i, bool on)
    {
        std::vector<std::string> argv{kProgram, "freeze", std::to_string(kPort)};
        if (!on)
            argv.push_back("-off");
        auto tool = hosts_->Run(i, argv);
        return tool && tool->Wait(10000) == 0;
    }
    // A requester of host i whose sums flow until the test ends them, once ten were
    // answered.
    std::unique_ptr<test::Process> Traffic(int i)
    {
        std::vector<std::string> program{"ZOK_TRAFFIC_END=" + folder_ / "traffic-end"};
        std::vector<std::string> const role = childCommand("grid-traffic");
        program.insert(program.end(), role.begin(), role.end());
        auto traffic = hosts_->Run(i, program);
        return traffic && traffic->WaitForOutput("answered 10", 30000) ? std::move(traffic) : nullptr;
    }
    // Ends every requester, each of which must have lost no request.
    void EndTraffic(std::vector<std::unique_ptr<test::Process>>& traffic)
    {
        folder_.Write("traffic-end", "");
        for (auto& one : traffic)
            EXPECT_EQ(one->Wait(15000), 0) << one->Output();
    }
    // A monitor of host i's web socket with its messages, once it shows the statuses.
    std::unique_ptr<test::Process> Monitor(int i)
    {
        auto monitor =
            hosts_->Run(i, {kProgram, "-q", "monitor", "127.0.0.1:" + std::to_string(kWebPort), "-messages"});
        return monitor && monitor->WaitForOutput("status: ") ? std::move(monitor) : nullptr;
    }
    // A, which provisions nothing, and B and C, which provision "demo.calc", all linked.
    void StartServingGrid()
    {
        ASSERT_TRUE(Start(1, {}, kNoPools));
        ASSERT_TRUE(Start(2, {1}, kCalc));
        ASSERT_TRUE(Start(3, {1, 2}, kCalc));
        ASSERT_TRUE(waitUntil([&] { return Whole(3); }));
    }
    // The serving grid, a monitor of A when asked for (it shows what every hypervisor of
    // the grid publishes), and two requesters of A: the first gets a worker on B, with the
    // fewest nodes, the second one on C.
    void StartTraffic(std::vector<std::unique_ptr<test::Process>>& traffic,
                      std::unique_ptr<test::Process>* monitor = nullptr)
    {
        ASSERT_NO_FATAL_FAILURE(StartServingGrid());
        if (monitor) {
            ASSERT_TRUE(*monitor = Monitor(1));
        }
        for (int i = 0; i < 2; ++i)
            ASSERT_TRUE(traffic.emplace_back(Traffic(1))) << i;
        ASSERT_EQ(hosts_->OwnNodes(2, "demo.calc"), 1);
        ASSERT_EQ(hosts_->OwnNodes(3, "demo.calc"), 1);
    }
    static std::string B() { return Hosts::Address(2) + ":" + std::to_string(kPort); }
    bool Whole(int size)
    {
        for (auto const& [i, member] : members_)
            if (hosts_->NbHypervisors(i) != size)
                return false;
        return true;
    }

    std::unique_ptr<Hosts> hosts_;
    std::map<int, std::unique_ptr<test::Process>> members_;
    TempFolder folder_;

private:
    ScopedEnv path_;
    ScopedEnv harness_;
    ScopedEnv port_;
};

// A web monitor of host 1, subscribed to the message stream.
class WebMonitor {
public:
    explicit WebMonitor(Hosts const& hosts) : tool_(hosts.Tool(1, kWebPort)) { upgraded = tool_ && tool_->Upgrade(); }
    // The hypervisors of a "graph" with "messages", by their ports; the records met
    // meanwhile are kept.
    std::vector<std::string> Graph(size_t count)
    {
        std::vector<std::string> hosts;
        if (!upgraded || !tool_->Say(R"({"_":"graph","messages":true})"))
            return hosts;
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (hosts.size() < count && std::chrono::steady_clock::now() < deadline) {
            std::string const body = tool_->ReadBody(100);
            JSON::JIStream status;
            // A status is a text: a header byte, then the JSON object.
            if (body.size() > 1 && body[1] == '{' && status.Parse(StringView(body.substr(1))))
                hosts.push_back(status.ReadStringView("hostname").ToString());
            else
                records_ += body;
        }
        return hosts;
    }
    // Reads until a record holds what, within the wait; the records up to it are done with.
    bool Hears(std::string const& what, int timeoutMs = 10000)
    {
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        size_t at = records_.find(what);
        for (; at == std::string::npos && std::chrono::steady_clock::now() < deadline; at = records_.find(what))
            records_ += tool_->ReadBody(100);
        if (at == std::string::npos)
            return false;
        records_.erase(0, at + what.size());
        return true;
    }
    bool upgraded = false;

private:
    std::unique_ptr<HypervisorTool> tool_;
    std::string records_;
};

// The names in folder that begin with prefix.
std::vector<std::string> namesIn(std::string const& folder, std::string const& prefix)
{
    std::vector<std::string> names;
    if (DIR* entries = opendir(folder.c_str())) {
        while (dirent* entry = readdir(entries))
            if (std::string(entry->d_name).rfind(prefix, 0) == 0)
                names.push_back(entry->d_name);
        closedir(entries);
    }
    return names;
}

// Whether bytes are a whole recording: the format's version, then entries of a client
// number, two flags and length-prefixed bytes, up to the end exactly.
bool wholeRecording(std::string const& bytes)
{
    if (bytes.empty() || bytes[0] != 1)
        return false;
    size_t at = 1;
    while (at < bytes.size()) {
        if (bytes.size() - at < 7)
            return false;
        uint32_t length = 0;
        for (int i = 3; i >= 0; --i)
            length = length << 8 | static_cast<unsigned char>(bytes[at + 3 + size_t(i)]);
        at += 7;
        if (bytes.size() - at < length)
            return false;
        at += length;
    }
    return true;
}


} // namespace

TEST_F(GridHosts, AKilledHostIsDroppedAndLinkedAgainWhenItComesBack)
{
    ASSERT_TRUE(Start(1));
    ASSERT_TRUE(Start(2, {1}));
    ASSERT_TRUE(Start(3, {1}));
    EXPECT_TRUE(waitUntil([&] { return Whole(3); }, 10000)) << "the repair links 2 and 3";
    auto node = hosts_->Tool(2);
    ASSERT_TRUE(node);
    ASSERT_NE(node->Ask(R"({"_":"createNode","pool":"calc"})").find("setId"), std::string::npos);
    EXPECT_TRUE(waitUntil([&] { return hosts_->NbNodes(1) == 1 && hosts_->NbNodes(3) == 1; }));
    members_[2]->Kill();
    members_.erase(2);
    EXPECT_TRUE(waitUntil([&] { return hosts_->NbHypervisors(1) == 2 && hosts_->NbHypervisors(3) == 2; }));
    EXPECT_EQ(hosts_->NbNodes(1), 0);
    EXPECT_EQ(hosts_->NbNodes(3), 0);
    ASSERT_TRUE(Start(2));
    EXPECT_TRUE(waitUntil([&] { return Whole(3); }, 15000));
}

TEST_F(GridHosts, AHostCutOffIsRepairedAfterTheHealAndNoNodeIsLost)
{
    ASSERT_TRUE(Start(1));
    ASSERT_TRUE(Start(2, {1}));
    ASSERT_TRUE(Start(3, {1, 2}));
    ASSERT_TRUE(waitUntil([&] { return Whole(3); }));
    auto one = hosts_->Tool(1), two = hosts_->Tool(2);
    ASSERT_TRUE(one && two);
    ASSERT_NE(one->Ask(R"({"_":"createNode","pool":"calc","identifier":"one"})").find("setId"), std::string::npos);
    ASSERT_NE(two->Ask(R"({"_":"createNode","pool":"calc","identifier":"two"})").find("setId"), std::string::npos);
    ASSERT_TRUE(waitUntil([&] { return hosts_->NbNodes(3) == 2; }));
    ASSERT_TRUE(hosts_->CutOff(3));
    EXPECT_TRUE(waitUntil([&] { return hosts_->NbHypervisors(3) == 1 && hosts_->NbHypervisors(1) == 2; }));
    // Repairs fail and back off meanwhile: 0.5, 1 and 2 s apart.
    sleep(3);
    EXPECT_EQ(hosts_->NbHypervisors(3), 1);
    EXPECT_EQ(hosts_->NbNodes(3), 0);
    ASSERT_TRUE(hosts_->Heal(3));
    EXPECT_TRUE(waitUntil([&] { return Whole(3); }, 20000));
    EXPECT_TRUE(waitUntil([&] { return hosts_->NbNodes(3) == 2; }));
    EXPECT_EQ(hosts_->NbNodes(1), 2);
    EXPECT_EQ(hosts_->NbNodes(2), 2);
}

// B stopping with a node that holds its delayed stop: killed meanwhile, before it told
// anyone of its stop, it was not let go, so A and C repair it once back; then a delayed
// stop whose node leaves ends B as stopped, and neither A nor C links with it again.
TEST_F(GridHosts, AHostKilledDuringItsStopIsRepairedAndOneThatStoppedIsLetGo)
{
    ASSERT_TRUE(Start(1));
    ASSERT_TRUE(Start(2, {1}));
    ASSERT_TRUE(Start(3, {1, 2}));
    ASSERT_TRUE(waitUntil([&] { return Whole(3); }));
    auto const stopWithANode = [&](std::unique_ptr<HypervisorTool>& node) {
        node = hosts_->Tool(2);
        auto tool = hosts_->Tool(2);
        ASSERT_TRUE(node && tool);
        ASSERT_NE(node->Ask(R"({"_":"createNode","pool":"calc"})").find("setId"), std::string::npos);
        ASSERT_TRUE(tool->Say(R"({"_":"stop","stopOptions":16,"delayedTimeout":30})"));
        // Frozen by its stop, B answers still: the node holds the stop.
        ASSERT_TRUE(waitUntil([&] {
            return hosts_->Ask(2, R"({"_":"checkInternals","check":"CHECK_HypervisorIsFrozen"})") == "OK";
        }));
    };
    std::unique_ptr<HypervisorTool> node;
    ASSERT_NO_FATAL_FAILURE(stopWithANode(node));
    members_[2]->Kill();
    members_.erase(2);
    node.reset();
    for (int i : {1, 3})
        EXPECT_TRUE(waitUntil([&] { return hosts_->NbHypervisors(i) == 2; })) << i;
    ASSERT_TRUE(Start(2));
    ASSERT_TRUE(waitUntil([&] { return Whole(3); }, 15000)) << "repaired once back";

    ASSERT_NO_FATAL_FAILURE(stopWithANode(node));
    node.reset();
    EXPECT_EQ(members_[2]->Wait(10000), 0) << "its node gone, B stops";
    members_.erase(2);
    for (int i : {1, 3})
        EXPECT_TRUE(waitUntil([&] { return hosts_->NbHypervisors(i) == 2; })) << i;
    ASSERT_TRUE(Start(2));
    // Six loop periods, three repair checks: none names the stopped B.
    sleep(3);
    EXPECT_EQ(hosts_->NbHypervisors(1), 2);
    EXPECT_EQ(hosts_->NbHypervisors(3), 2);
    EXPECT_EQ(hosts_->NbHypervisors(2), 1);
}

namespace {

// The last count of answers the requester printed.
int answeredIn(std::string const& output)
{
    int n = 0;
    for (std::string const& line : linesOf(output))
        if (line.rfind("answered ", 0) == 0)
            n = std::atoi(line.c_str() + 9);
    return n;
}

// The monitor shows a record of host by's hypervisor that holds text.
bool published(test::Process& monitor, int by, std::string const& text)
{
    std::string const from = "text of " + Hosts::Address(by) + ":" + std::to_string(kPort) + "/";
    return monitor.WaitFor([&](std::string const& output) {
        for (std::string const& line : linesOf(output))
            if (line.find(from) != std::string::npos && line.find(text) != std::string::npos)
                return true;
        return false;
    });
}

// Every requester's sums are answered still: twenty more each.
void expectFlowing(std::vector<std::unique_ptr<test::Process>>& traffic)
{
    for (auto& one : traffic) {
        int const now = answeredIn(one->Output());
        EXPECT_TRUE(one->WaitFor([now](std::string const& output) { return answeredIn(output) >= now + 20; }, 20000))
            << one->Output();
    }
}

} // namespace

// B frozen by the operator: A shows it frozen, A's selections get their workers elsewhere,
// and B launches no pool's minimum; unfrozen, B takes all of it up again.
TEST_F(GridHosts, AFrozenHostTakesNoNewWorkAndTakesItUpAgainOnceUnfrozen)
{
    ASSERT_NO_FATAL_FAILURE(StartServingGrid());
    // Each requester holds its worker, so that the next selection needs another one.
    std::vector<std::unique_ptr<test::Process>> requesters;
    auto const served = [&] {
        // A file that never comes: each holds until the end of the test.
        auto requester = hosts_->Run(1, {"ZOK_DEMO_HOLD=/nonexistent", kRequester});
        bool const ok = requester && requester->WaitForOutput("holding the channel", 30000) &&
                        requester->Output().find("no answer") == std::string::npos;
        EXPECT_TRUE(ok) << (requester ? requester->Output() : "not started");
        requesters.push_back(std::move(requester));
        return ok;
    };

    ASSERT_TRUE(Freeze(2, true));
    EXPECT_EQ(hosts_->Ask(2, kIsFrozen), "OK");
    EXPECT_NE(hosts_->StatusOn(1, 2).find(R"("freeze":true)"), std::string::npos) << hosts_->StatusOn(1, 2);
    // B has the fewest nodes, yet it sends each selection on.
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(served()) << i;
    }
    EXPECT_EQ(hosts_->OwnNodes(2, "demo.calc"), 0);
    EXPECT_EQ(hosts_->OwnNodes(3, "demo.calc"), 2);
    auto tool = hosts_->Tool(2);
    ASSERT_TRUE(tool);
    ASSERT_TRUE(tool->Say(R"({"_":"addProvisioning","pools":[{"names":["held"],"minNumberOfNodesForThisHypervisor":1,)"
                          R"("launcher":{"executable":"/bin/sleep 60"}}]})"));
    // Three loop periods.
    usleep(1500 * 1000);
    EXPECT_EQ(tool->Ask(kNumProcesses), "0");

    ASSERT_TRUE(Freeze(2, false));
    EXPECT_TRUE(waitUntil([&] { return tool->Ask(kNumProcesses) == "1"; })) << tool->Ask(kNumProcesses);
    EXPECT_EQ(hosts_->StatusOn(1, 2).find(R"("freeze":true)"), std::string::npos);
    ASSERT_TRUE(served());
    EXPECT_EQ(hosts_->OwnNodes(2, "demo.calc"), 1);
}

// Frozen, B does not link again with a host it lost; unfrozen, its repair does.
TEST_F(GridHosts, AFrozenHostRepairsNoLinkUntilUnfrozen)
{
    ASSERT_TRUE(Start(1));
    ASSERT_TRUE(Start(2, {1}));
    ASSERT_TRUE(waitUntil([&] { return Whole(2); }));
    ASSERT_TRUE(Freeze(2, true));
    members_[1]->Kill();
    members_.erase(1);
    ASSERT_TRUE(waitUntil([&] { return hosts_->NbHypervisors(2) == 1; }));
    // Back, A knows nobody: only B's repair can link the two.
    ASSERT_TRUE(Start(1));
    // Six loop periods, three repair checks.
    sleep(3);
    EXPECT_EQ(hosts_->NbHypervisors(2), 1);
    EXPECT_EQ(hosts_->NbHypervisors(1), 1);
    ASSERT_TRUE(Freeze(2, false));
    EXPECT_TRUE(waitUntil([&] { return Whole(2); }, 15000));
}

// B stopped with a delay while A's requests use its workers: its workers go, the requests
// go on to C's, B ends once none is left, and A and C let it go.
TEST_F(GridHosts, ADelayedStopDrainsTheHostAndTheOthersLetItGoWithNoRequestLost)
{
    std::vector<std::unique_ptr<test::Process>> traffic;
    std::unique_ptr<test::Process> monitor;
    ASSERT_NO_FATAL_FAILURE(StartTraffic(traffic, &monitor));

    auto stop = hosts_->Run(2, {kProgram, "stop", std::to_string(kPort), "-delayed", "30"});
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->Wait(20000), 0) << stop->Output();
    EXPECT_EQ(members_[2]->Wait(10000), 0);
    members_.erase(2);
    for (int i : {1, 3})
        EXPECT_TRUE(published(*monitor, i, "DISCONNECTED from hypervisor " + B())) << monitor->Output();
    EXPECT_EQ(monitor->Output().find("UNWANTED DISCONNECTION"), std::string::npos) << monitor->Output();
    expectFlowing(traffic);
    EXPECT_EQ(hosts_->OwnNodes(3, "demo.calc"), 2);
    ASSERT_TRUE(Start(2, {}, kCalc));
    // Six loop periods, three repair checks: none names the stopped B.
    sleep(3);
    EXPECT_EQ(hosts_->NbHypervisors(1), 2);
    EXPECT_EQ(hosts_->NbHypervisors(3), 2);
    EndTraffic(traffic);
}

// B killed during its delayed stop, held by a node that never leaves, before it told anyone
// of its stop: A and C lost it unwanted, A's requests go on to C, and B is repaired once
// back.
TEST_F(GridHosts, AHostKilledDuringItsStopIsMissedAndRepairedWithNoRequestLost)
{
    std::vector<std::unique_ptr<test::Process>> traffic;
    std::unique_ptr<test::Process> monitor;
    ASSERT_NO_FATAL_FAILURE(StartTraffic(traffic, &monitor));
    auto node = hosts_->Tool(2);
    ASSERT_TRUE(node);
    ASSERT_NE(node->Ask(R"({"_":"createNode","pool":"calc"})").find("setId"), std::string::npos);
    ASSERT_TRUE(hosts_->Tool(2)->Say(R"({"_":"stop","stopOptions":16,"delayedTimeout":30})"));
    ASSERT_TRUE(waitUntil([&] { return hosts_->OwnNodes(2, "demo.calc") == 0; })) << "its worker stopped";
    EXPECT_EQ(hosts_->Ask(2, kIsFrozen), "OK") << "the node holds the stop";
    members_[2]->Kill();
    members_.erase(2);
    for (int i : {1, 3})
        EXPECT_TRUE(published(*monitor, i, "UNWANTED DISCONNECTION from hypervisor " + B())) << monitor->Output();
    expectFlowing(traffic);
    ASSERT_TRUE(Start(2, {}, kCalc));
    EXPECT_TRUE(waitUntil([&] { return Whole(3); }, 15000)) << "repaired once back";
    EndTraffic(traffic);
}

// B frozen during traffic: the requests its worker serves carry on there, and a new
// requester's worker is started on C.
TEST_F(GridHosts, AHostFrozenDuringTrafficServesOnAndNewRequestsGoElsewhere)
{
    std::vector<std::unique_ptr<test::Process>> traffic;
    ASSERT_NO_FATAL_FAILURE(StartTraffic(traffic));
    ASSERT_TRUE(Freeze(2, true));
    expectFlowing(traffic);
    ASSERT_TRUE(traffic.emplace_back(Traffic(1)));
    EXPECT_EQ(hosts_->OwnNodes(2, "demo.calc"), 1);
    EXPECT_EQ(hosts_->OwnNodes(3, "demo.calc"), 2);
    EndTraffic(traffic);
    for (auto& one : traffic)
        EXPECT_NE(one->Output().find("retried=0"), std::string::npos) << one->Output();
}

namespace {

// A selecting peer on one host: a tool registered in pool "req" whose selections in "calc"
// name identifiers, each with its own "uniqueId", and a thread that reads their "id!"
// answers: status 2 ends one unconnected, any other connected.
class Selector {
public:
    Selector(Hosts const& hosts, int host) : tool_(hosts.Tool(host))
    {
        ok_ = tool_ && tool_->Ask(R"({"_":"createNode","pool":"req"})").find("setId") != std::string::npos;
        if (ok_)
            reader_ = std::thread([this] { Read(); });
    }
    ~Selector()
    {
        stop_ = true;
        if (reader_.joinable())
            reader_.join();
    }
    bool Ok() const { return ok_; }
    bool Select(std::string const& name, int timeoutSeconds)
    {
        std::lock_guard lock(mutex_);
        int const id = ++last_;
        pending_[id] = name;
        return tool_->Say(R"({"_":"id?","pool":"calc","uniqueId":)" + std::to_string(id) + R"(,"policy":5,"name":")" +
                          name + R"(","timeout":)" + std::to_string(timeoutSeconds) + "}");
    }
    // The names whose selection has not ended yet.
    std::vector<std::string> Waiting() const
    {
        std::lock_guard lock(mutex_);
        std::vector<std::string> names;
        for (auto const& [id, name] : pending_)
            names.push_back(name);
        return names;
    }
    int Connected() const { return connected_; }

private:
    void Read()
    {
        while (!stop_) {
            JSON::JIStream answer;
            if (!answer.Parse(StringView(tool_->ReadText(500))) || answer.ReadStringView("_") != StringView("id!"))
                continue;
            std::lock_guard lock(mutex_);
            if (pending_.erase(answer.ReadInteger("uniqueId")) == 1 && answer.ReadInteger("status") != 2)
                ++connected_;
        }
    }

    std::unique_ptr<HypervisorTool> tool_;
    mutable std::mutex mutex_;
    std::map<int, std::string> pending_;
    int last_ = 0;
    std::atomic<int> connected_{0};
    std::atomic<bool> stop_{false};
    std::thread reader_;
    bool ok_ = false;
};

} // namespace

// Three hosts that each provision "calc" (the demo worker, told the identifier it is
// launched for), and a requester on each selecting the same names with time-outs, which
// puts each creation to the vote: while the links stand every name has one node in the
// whole grid and every selection is connected. Then one host is cut off silently (drop),
// cut off by resets, and killed and started again: every selection made meanwhile ends,
// connected or not, and after each heal the grid is whole again with one node per name.
TEST_F(GridHosts, NamedSelectionsEndThroughCutsAndAKillAndLeaveOneNodePerName)
{
    std::string const calc = R"({"strategy":"linearDistribution","pools":[{"names":["calc"],"launcher":)"
                             R"({"executable":")" +
                             kWorker + R"( <ZOK_OPTIONS>"}}]})";
    ASSERT_TRUE(Start(1, {}, calc));
    ASSERT_TRUE(Start(2, {1}, calc));
    ASSERT_TRUE(Start(3, {1, 2}, calc));
    ASSERT_TRUE(waitUntil([&] { return Whole(3); }));
    std::map<int, std::unique_ptr<Selector>> requesters;
    for (int i = 1; i <= 3; ++i) {
        requesters[i] = std::make_unique<Selector>(*hosts_, i);
        ASSERT_TRUE(requesters[i]->Ok()) << i;
    }
    auto select = [&](std::string const& prefix, std::vector<int> const& from, int names, int timeout) {
        for (int i : from)
            for (int k = 0; k < names; ++k)
                ASSERT_TRUE(requesters[i]->Select(prefix + std::to_string(k), timeout));
    };
    auto allEnded = [&](int ms) {
        bool const ended = waitUntil(
            [&] {
                for (auto const& [i, requester] : requesters)
                    if (!requester->Waiting().empty())
                        return false;
                return true;
            },
            ms);
        for (auto const& [i, requester] : requesters)
            for (std::string const& name : requester->Waiting())
                ADD_FAILURE() << "host " << i << " still waits for " << name;
        return ended;
    };
    // The names held by more than one worker of the hosts' own (a graph gives the pid of
    // its own processes only).
    auto duplicates = [&] {
        std::map<std::string, int> held;
        for (auto const& [i, member] : members_) {
            JSON::JIStream graph;
            if (!graph.Parse(StringView(hosts_->Ask(i, R"({"_":"graph"})"))))
                return std::string("no graph from host ") + std::to_string(i);
            for (JSON::JIStream const& node : graph.ReadObjects("nodes"))
                if (node.ReadStringView("pool") == StringView("calc") && node.Exist("pid"))
                    ++held[node.ReadStringView("identifier").ToString()];
        }
        std::string twice;
        for (auto const& [name, count] : held)
            if (count > 1)
                twice += name + " ";
        return twice;
    };

    ASSERT_NO_FATAL_FAILURE(select("a", {1, 2, 3}, 3, 20));
    EXPECT_TRUE(allEnded(30000));
    for (auto const& [i, requester] : requesters)
        EXPECT_EQ(requester->Connected(), 3) << "host " << i;
    EXPECT_EQ(duplicates(), "");

    struct Phase {
        char const* what;
        bool reset;
    } const cuts[] = {{"drop", false}, {"reset", true}};
    for (Phase const& phase : cuts) {
        SCOPED_TRACE(phase.what);
        ASSERT_TRUE(hosts_->CutOff(3, phase.reset));
        if (phase.reset) {
            ASSERT_TRUE(waitUntil([&] { return hosts_->NbHypervisors(3) == 1 && hosts_->NbHypervisors(1) == 2; }));
        }
        // Each side may grant a name the other grants too while the cut lasts.
        ASSERT_NO_FATAL_FAILURE(select(std::string(phase.what).substr(0, 1), {1, 3}, 2, 8));
        // Past the votes' 10 s deadline.
        sleep(11);
        ASSERT_TRUE(hosts_->Heal(3));
        EXPECT_TRUE(allEnded(30000));
        EXPECT_TRUE(waitUntil([&] { return Whole(3); }, 30000));
        EXPECT_TRUE(waitUntil([&] { return duplicates().empty(); }, 20000)) << duplicates();
    }

    members_[2]->Kill();
    members_.erase(2);
    requesters.erase(2);
    ASSERT_TRUE(waitUntil([&] { return hosts_->NbHypervisors(1) == 2 && hosts_->NbHypervisors(3) == 2; }));
    ASSERT_NO_FATAL_FAILURE(select("k", {1, 3}, 2, 8));
    EXPECT_TRUE(allEnded(30000));
    ASSERT_TRUE(Start(2, {}, calc));
    EXPECT_TRUE(waitUntil([&] { return Whole(3); }, 30000));
    EXPECT_TRUE(waitUntil([&] { return duplicates().empty(); }, 20000)) << duplicates();
}

// A monitor of A subscribed to the stream while B is killed and comes back: A's records
// keep coming throughout, its statuses drop B, and list it again once B is back, whose
// records then reach the monitor through the new link.
TEST_F(GridHosts, AMonitorsStreamGoesOnWhileAHostIsKilledAndComesBack)
{
    ASSERT_TRUE(Start(1));
    ASSERT_TRUE(Start(2, {1}));
    ASSERT_TRUE(waitUntil([&] { return Whole(2); }));
    WebMonitor monitor(*hosts_);
    ASSERT_TRUE(monitor.upgraded);
    EXPECT_EQ(monitor.Graph(2), (std::vector<std::string>{Hosts::Address(2), Hosts::Address(1)}));
    // Nodes declared by hand on the hosts, as long as their tools stay.
    std::vector<std::unique_ptr<HypervisorTool>> nodes;
    auto const create = [&](int host, std::string const& pool) {
        nodes.push_back(hosts_->Tool(host));
        return nodes.back() && nodes.back()->Ask(R"({"_":"createNode","pool":")" + pool + R"("})").find("setId") !=
                                   std::string::npos;
    };
    ASSERT_TRUE(create(2, "before"));
    EXPECT_TRUE(monitor.Hears("Node creation: before")) << "B's records come through the link";

    members_[2]->Kill();
    members_.erase(2);
    EXPECT_TRUE(monitor.Hears("DISCONNECTION from hypervisor " + Hosts::Address(2)));
    ASSERT_TRUE(create(1, "meanwhile"));
    EXPECT_TRUE(monitor.Hears("Node creation: meanwhile"));
    EXPECT_EQ(monitor.Graph(1), (std::vector<std::string>{Hosts::Address(1)}));

    ASSERT_TRUE(Start(2));
    ASSERT_TRUE(waitUntil([&] { return Whole(2); }, 15000)) << "repaired once back";
    EXPECT_TRUE(monitor.Hears("New connection to hypervisor " + Hosts::Address(2)));
    EXPECT_EQ(monitor.Graph(2), (std::vector<std::string>{Hosts::Address(2), Hosts::Address(1)}));
    ASSERT_TRUE(create(2, "after"));
    EXPECT_TRUE(monitor.Hears("Node creation: after"));
    ASSERT_TRUE(create(1, "again"));
    EXPECT_TRUE(monitor.Hears("Node creation: again"));
}

// A hypervisor that stops writes its whole recording; one killed later, recording to the
// same path, leaves that file whole and no other behind.
TEST_F(GridHosts, ARecordingIsWholeAfterAStopAndStaysWholeAfterAKill)
{
    std::string const path = folder_ / "run";
    ScopedEnv const record("ZOK_RECORD_FILE", path);
    ASSERT_TRUE(Start(1));
    auto stopper = hosts_->Tool(1);
    ASSERT_TRUE(stopper && stopper->Say(R"({"_":"stop"})"));
    EXPECT_EQ(members_[1]->Wait(15000), 0);
    members_.erase(1);
    std::string written;
    ASSERT_TRUE(readFileBytes((path + ".zokr").c_str(), written));
    EXPECT_TRUE(wholeRecording(written));

    ASSERT_TRUE(Start(1));
    auto node = hosts_->Tool(1);
    ASSERT_TRUE(node);
    EXPECT_NE(node->Ask(R"({"_":"createNode","pool":"calc"})").find(R"("monitor":true)"), std::string::npos);
    members_[1]->Kill();
    members_.erase(1);
    std::string after;
    ASSERT_TRUE(readFileBytes((path + ".zokr").c_str(), after));
    EXPECT_EQ(after, written);
    EXPECT_EQ(namesIn(folder_ / "", "run"), std::vector<std::string>{"run.zokr"}) << "no half-written file";
}

// A store's masters in the hypervisors of two hosts: what a client of one host writes, a
// client of the other reads; a host killed outright and started again catches up with
// what was written meanwhile, and the other reads what its clients write again.
TEST_F(GridHosts, AStoresMastersOnTwoHostsShareTheirWritesAndOneKilledCatchesUp)
{
    ASSERT_TRUE(Start(1));
    ASSERT_TRUE(Start(2, {1}));
    ASSERT_TRUE(waitUntil([&] { return Whole(2); }));
    EXPECT_EQ(StoreClient(1, "PUT", "1=one"), "0");
    EXPECT_EQ(StoreClient(2, "GET", "1=one"), "one");
    EXPECT_EQ(StoreClient(2, "PUT", "2=two"), "0");
    EXPECT_EQ(StoreClient(1, "GET", "2=two"), "two");

    Kill(2);
    ASSERT_TRUE(waitUntil([&] { return hosts_->NbHypervisors(1) == 1; }));
    EXPECT_EQ(StoreClient(1, "PUT", "3=three"), "0");
    ASSERT_TRUE(Start(2, {1}));
    ASSERT_TRUE(waitUntil([&] { return Whole(2); }));
    EXPECT_EQ(StoreClient(2, "GET", "3=three"), "three");
    EXPECT_EQ(StoreClient(2, "GET", "2=two"), "two");
    EXPECT_EQ(StoreClient(2, "PUT", "4=four"), "0");
    EXPECT_EQ(StoreClient(1, "GET", "4=four"), "four");
}
