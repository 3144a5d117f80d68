// ZOKHypervisor processes as separate hosts: each in a network namespace of its own made
// by the test, the namespaces joined by veth pairs on a bridge that lives in a namespace
// of its own too, addresses in 10.213.0.0/24 that exist only there. Nothing of the
// test's own network is touched and no traffic leaves the namespaces. Every namespace is
// removed when the fixture ends, and those a killed run left behind are removed by the
// next. Needs root, iproute2 and nftables; skipped otherwise.
#include "ZOKContext.h"
#include "ZOKJIStream.h"
#include "ZOKStore.h"
#include "ZOKTestChild.h"
#include "ZOKTestFiles.h"
#include "ZOKTestHypervisorTool.h"
#include "ZOKTestProcess.h"
#include "ZOKTestStore.h"
#include "ZOKTestStoreMasters.h"
#include "ZOKTestWait.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <memory>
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
    std::unique_ptr<HypervisorTool> Tool(int i) const
    {
        std::unique_ptr<HypervisorTool> tool;
        std::string const path = "/var/run/netns/" + Name(i);
        std::thread inside([&] {
            int const fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            // Only this thread enters the namespace.
            if (fd >= 0 && setns(fd, CLONE_NEWNET) == 0)
                tool = std::make_unique<HypervisorTool>(kPort);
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

std::string ownProgram()
{
    char path[4096];
    ssize_t const length = readlink("/proc/self/exe", path, sizeof path - 1);
    return length > 0 ? std::string(path, size_t(length)) : std::string();
}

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
        while (!members_.empty())
            Kill(members_.begin()->first);
        hosts_.reset();
    }
    // The hypervisor of host i, linked with the hosts given. It takes the first port of
    // its range; nodes that other hosts reach (a store's masters) listen on the others.
    bool Start(int i, std::vector<int> const& linkWith = {})
    {
        std::string const settings = folder_.Write(
            "h" + std::to_string(i) + ".json",
            R"({"hypervisorSettingsVersion":2,"network":{"privateIP":")" + Hosts::Address(i) +
                R"(","socketRange":")" + std::to_string(kPort) + "-" + std::to_string(kPort + 9) + R"("}})");
        std::vector<std::string> argv{"ip", "netns", "exec", hosts_->Name(i), kProgram, "start", settings};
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
        test::Process client;
        std::string const variable = std::string("ZOK_TEST_GRID_") + operation;
        if (!client.Start({"ip", "netns", "exec", hosts_->Name(i), "env",
                           std::string("BRANNOCK_TEST_CHILD_ROLE=") + kStoreClientRole, variable + "=" + pair,
                           ownProgram()}) ||
            !client.WaitForOutput("end\n", 20000)) {
            ADD_FAILURE() << "the client of host " << i << " printed: " << client.Output();
            return std::string();
        }
        std::string const& output = client.Output();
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
    bool Whole(int size)
    {
        for (auto const& [i, member] : members_)
            if (hosts_->NbHypervisors(i) != size)
                return false;
        return true;
    }

    std::unique_ptr<Hosts> hosts_;
    std::map<int, std::unique_ptr<test::Process>> members_;

private:
    ScopedEnv path_;
    ScopedEnv harness_;
    ScopedEnv port_;
    TempFolder folder_;
};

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

// A store's masters in the hypervisors of two hosts: what a client of one host writes, a
// client of the other reads; a host killed outright and started again catches up with
// what was written meanwhile, and the other reads what its clients write again.
// Disabled: over a socket between hosts only the connecting master is told of the other
// and sends it its MasterConnect, since the listening node takes its peer for one the
// hypervisor did not broker; the listener waits the request limit for a declaration that
// never comes, and the two masters replicate one way at most.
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
