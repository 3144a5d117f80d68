// ZOKHypervisor processes as separate hosts: each in a network namespace of its own made
// by the test, the namespaces joined by veth pairs on a bridge that lives in a namespace
// of its own too, addresses in 10.213.0.0/24 that exist only there. Nothing of the
// test's own network is touched and no traffic leaves the namespaces. Every namespace is
// removed when the fixture ends, and those a killed run left behind are removed by the
// next. Needs root, iproute2 and nftables; skipped otherwise.
#include "ZOKFiles.h"
#include "ZOKJIStream.h"
#include "ZOKTestFiles.h"
#include "ZOKTestHypervisorTool.h"
#include "ZOKTestProcess.h"
#include "ZOKTestWait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <memory>
#include <optional>
#include <sched.h>
#include <signal.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace ZOK;
using namespace ZOK::test;

namespace {

std::string const kFolder = BRANNOCK_BINARY_DIR "/programs/ZOKHypervisor";
std::string const kProgram = kFolder + "/ZOKHypervisor";
constexpr int kPort = 7400;
constexpr int kWebPort = 7401;
std::string const kPrefix = "zokgrid";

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
    // Every TCP packet from or to the other hosts is answered by a reset, on both sides
    // at once (the resets it sends itself pass).
    bool CutOff(int i) const
    {
        return sh({"ip", "netns", "exec", Name(i), "nft",
                   "add table inet zokcut { chain in { type filter hook input priority 0; iifname \"eth0\" meta "
                   "l4proto tcp reject with tcp reset; }; chain out { type filter hook output priority 0; oifname "
                   "\"eth0\" tcp flags & rst == 0 reject with tcp reset; }; }"});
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
        members_.clear();
        hosts_.reset();
    }
    // The hypervisor of host i, linked with the hosts given; on a web socket as well on
    // host 1.
    bool Start(int i, std::vector<int> const& linkWith = {})
    {
        std::string const settings = folder_.Write(
            "h" + std::to_string(i) + ".json",
            R"({"hypervisorSettingsVersion":2,"network":{"privateIP":")" + Hosts::Address(i) +
                R"(","socketRange":")" + std::to_string(kPort) + R"(","webSocketPort":)" + std::to_string(kWebPort) +
                "}}");
        std::vector<std::string> argv{"ip", "netns", "exec", hosts_->Name(i), kProgram, "start", settings};
        if (i == 1)
            argv.push_back("-listenOnWebSocket");
        if (!linkWith.empty()) {
            argv.push_back("-linkWith");
            for (int other : linkWith)
                argv.push_back(Hosts::Address(other) + ":" + std::to_string(kPort));
        }
        auto process = std::make_unique<Process>();
        if (!process->Start(argv) || !process->WaitForOutput("Log: "))
            return false;
        if (!linkWith.empty() && !process->WaitForOutput("SUCCEEDED", 15000))
            return false;
        members_[i] = std::move(process);
        return true;
    }
    bool Whole(int size)
    {
        for (auto const& [i, member] : members_)
            if (hosts_->NbHypervisors(i) != size)
                return false;
        return true;
    }

    std::unique_ptr<Hosts> hosts_;
    std::map<int, std::unique_ptr<Process>> members_;
    TempFolder folder_;

private:
    ScopedEnv path_;
    ScopedEnv harness_;
    ScopedEnv port_;
};

// A web monitor of host 1, subscribed to the message stream.
class Monitor {
public:
    explicit Monitor(Hosts const& hosts) : tool_(hosts.Tool(1, kWebPort)) { upgraded = tool_ && tool_->Upgrade(); }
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

// A monitor of A subscribed to the stream while B is killed and comes back: A's records
// keep coming throughout, its statuses drop B, and list it again once B is back, whose
// records then reach the monitor through the new link.
TEST_F(GridHosts, AMonitorsStreamGoesOnWhileAHostIsKilledAndComesBack)
{
    ASSERT_TRUE(Start(1));
    ASSERT_TRUE(Start(2, {1}));
    ASSERT_TRUE(waitUntil([&] { return Whole(2); }));
    Monitor monitor(*hosts_);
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
