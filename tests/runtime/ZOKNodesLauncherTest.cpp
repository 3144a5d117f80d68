// The node API end to end against the scripted hypervisor: nodes launched, selected,
// answered, stopped, waited for and deleted by their launcher (with a compute thread or
// pumped by the program), blocked nodes, failed launches, and the node's questions to
// its hypervisor.
#include "ZOKChannel.h"
#include "ZOKClient.h"
#include "ZOKClock.h"
#include "ZOKContext.h"
#include "ZOKCriterion.h"
#include "ZOKEngine.h"
#include "ZOKExecuteOptions.h"
#include "ZOKJIStream.h"
#include "ZOKMessage.h"
#include "ZOKNode.h"
#include "ZOKNodeId.h"
#include "ZOKNodeImpl.h"
#include "ZOKNodePool.h"
#include "ZOKNodesLauncher.h"
#include "ZOKSendOptions.h"
#include "ZOKTestFork.h"
#include "ZOKTestHypervisor.h"
#include "ZOKTestNode.h"
#include "ZOKTestWait.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace ZOK;
using namespace ZOK::test;

namespace {

// Set by the nodes' destructors: what the launcher deleted.
struct Deaths {
    // Counts destructor runs, so a test can tell a node that was only joined (0) from one deleted
    // (1) or deleted twice (2).
    std::atomic<int> worker{0};
    std::atomic<int> front{0};
};

class Worker : public Node {
public:
    Worker(char const* pool, Deaths& deaths) : Node(pool), deaths_(deaths) {}
    ~Worker() override { deaths_.worker.fetch_add(1); }
    void OnHypervisorConnect() override { connected.store(true); }
    Result OnText(StringView const& text, Channel& channel) override
    {
        // The prefix sets an answer apart from a mere echo: "6*7" comes back as "result:6*7", and
        // nothing is computed.
        return channel.AnswerText(Message("result:" + text.ToString()));
    }

    // Atomic because the callback sets it while the test's thread polls it.
    std::atomic<bool> connected{false};

private:
    Deaths& deaths_;
};

// Launched as an ordinary node or, through its own overload, as a callback node.
class Front : public CallbackNode {
public:
    // The counters are kept by reference, and the destructor writes to them, so they have to be
    // alive whenever the node is deleted.
    Front(char const* pool, Deaths& deaths) : CallbackNode(pool), deaths_(deaths) {}
    ~Front() override { deaths_.front.fetch_add(1); }
    void OnHypervisorConnect() override { connected.store(true); }
    Result OnText(StringView const& text, Channel&) override
    {
        // On a threaded front this runs beside the test's own calls to Texts(), hence the lock
        // around the vector.
        std::lock_guard lock(mutex);
        texts.push_back(text.ToString());
        return S_OK;
    }
    // Returns a copy made under the lock, so the caller can compare it while further texts arrive.
    std::vector<std::string> Texts()
    {
        std::lock_guard lock(mutex);
        return texts;
    }

    std::atomic<bool> connected{false};
    std::mutex mutex;
    std::vector<std::string> texts;

private:
    Deaths& deaths_;
};

// WaitAll blocks without limit: it runs on a thread of its own and the test waits for it.
struct Waiter {
    // Declared before the thread because members are initialised in declaration order and the
    // thread's lambda copies this pointer.
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
    std::thread thread;
    explicit Waiter(NodesLauncher& launcher)
        : thread([&launcher, done = done] {
              launcher.WaitAll();
              // Set only once WaitAll has returned, so a test can poll with a time limit what
              // would otherwise block it.
              done->store(true);
          })
    {
    }
    // Destroying a joinable std::thread would terminate the program, so the destructor joins, and
    // therefore blocks until WaitAll has returned.
    ~Waiter()
    {
        if (thread.joinable())
            thread.join();
    }
};

class Launcher : public ::testing::Test {
protected:
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test launches nodes
    // against a hypervisor that does not listen.
    void SetUp() override { ASSERT_TRUE(hypervisor.Listening()); }

    // Makes the hypervisor's node number server listen in-process and connects requester
    // (number requester) to it for pool, answering its "id?".
    void Broker(int requester, int server, std::string const& pool, std::function<void()> const& pump)
    {
        std::optional<HypervisorMessage> question;
        // Pumping comes first in every round, so that a requester driven by the program can get on
        // while its question is awaited. A failed ASSERT leaves this helper only, not the test
        // that called it.
        ASSERT_TRUE(waitUntil([&] {
            pump();
            question = hypervisor.Next(requester, "id?", 1);
            return question.has_value();
        }));
        // The two nodes are joined before the answer names the server. That answer is built from
        // the question's own JSON, which ties it to this selection.
        ASSERT_TRUE(joinInProcess(hypervisor, requester, server, pool));
        ASSERT_TRUE(hypervisor.SendId(requester, question->Json(), ClientId::From(0, server)));
    }

    // Has to stay ahead of the context, whose initialiser reads the port from it.
    TestHypervisor hypervisor;
    Context context{hypervisor.Port()};
};

// The parameter is true when the front is launched as a callback node and false when it gets a
// compute thread.
class RoundTrip : public Launcher, public ::testing::WithParamInterface<bool> {};

TEST_P(RoundTrip, AWorkerAnswersTheFrontAndTheLauncherWaitsForAndDeletesBoth)
{
    bool const callbackFront = GetParam();
    // Stands outside the launcher's block because the nodes are deleted at the end of that block
    // and the counts are read after it.
    Deaths deaths;
    {
        NodesLauncher launcher(context);
        auto* worker = new Worker("calc", deaths);
        auto* front = new Front("front", deaths);
        ASSERT_TRUE(launcher.Launch(*worker));
        // Waiting between the two launches fixes the numbering: the worker is client 1 and the
        // front client 2, as the calls to Broker, Next and SendStop below expect.
        ASSERT_TRUE(hypervisor.WaitForClient(1));
        // Without the cast, overload resolution would pick the callback overload for a Front in
        // both runs.
        ASSERT_TRUE(callbackFront ? launcher.Launch(*front) : launcher.Launch(static_cast<Node&>(*front)));
        ASSERT_TRUE(hypervisor.WaitForClient(2));
        // A callback node treats nothing unless the program pumps it.
        auto pump = [&] {
            // Drains until nothing more was treated. With a threaded front it does nothing, as
            // that node treats its own messages.
            if (callbackFront)
                while (front->Callback().HasTreated()) {
                }
        };
        // Registered by the hypervisor is not yet told its number: a worker asked to
        // listen before its "setId" fails and stops.
        ASSERT_TRUE(waitUntil([&] {
            // The front's connected flag is set in a callback, so in callback mode it would stay
            // false without this call.
            pump();
            return front->connected.load() && worker->connected.load();
        }));
        NodePool pool;
        ASSERT_EQ(S_OK, front->Connect("calc", pool));
        NodeId id;
        ASSERT_EQ(S_OK, pool.Select(id, Criterion()));
        Broker(2, 1, "calc", pump);
        ASSERT_TRUE(waitUntil([&] {
            pump();
            return id.GetStatus() == kNodeIdConnected;
        }));
        // In callback mode the waiting call pumps the front itself.
        EXPECT_EQ(S_OK, front->SendTextAndWaitWithTimeout(id, Message("6*7"), 5000));
        // The waiting call has returned, so the answer was already treated and needs no polling.
        // Comparing the whole list also shows that it came just once.
        EXPECT_EQ((std::vector<std::string>{"result:6*7"}), front->Texts());
        EXPECT_EQ(S_OK, id.Close());
        EXPECT_TRUE(waitUntil([&] {
            pump();
            return hypervisor.Next(2, "closeId", 1).has_value();
        }));
        // WaitAll lasts until the launched nodes have ended, so both are told to stop first.
        ASSERT_TRUE(hypervisor.SendStop(1, 0));
        ASSERT_TRUE(hypervisor.SendStop(2, 0));
        {
            // The block joins the waiting thread before the launcher goes. The pump is not called
            // here, so a callback front has to stop without the test's help.
            Waiter waiter(launcher);
            EXPECT_TRUE(waitUntil([&] { return waiter.done->load(); }));
        }
        EXPECT_TRUE(worker->IsStopped());
        EXPECT_TRUE(front->IsStopped());
        // Checked while the launcher still exists: WaitAll leaves the nodes alive, which is also
        // why the two IsStopped calls above may use them.
        EXPECT_EQ(0, deaths.worker.load() + deaths.front.load()) << "joined, not deleted";
    }
    EXPECT_EQ(1, deaths.worker.load());
    EXPECT_EQ(1, deaths.front.load());
}

INSTANTIATE_TEST_SUITE_P(FrontKinds, RoundTrip, ::testing::Values(false, true),
                         [](auto const& info) { return std::string(info.param ? "CallbackFront" : "ThreadedFront"); });

// ---- launches

TEST_F(Launcher, AReservedPoolFailsItsLaunchAndIsDeleted)
{
    NodesLauncher launcher(context);
    for (char const* pool : {"zok.mine", ""}) {
        // A fresh counter for each pool, so the expected count is 1 in both rounds.
        Deaths deaths;
        auto* node = new Worker(pool, deaths);
        EXPECT_TRUE(node->IsStopped()) << pool;
        EXPECT_FALSE(launcher.Launch(*node)) << pool;
        // The failed launch has already deleted the node, so the pointer must not be used from
        // here on.
        EXPECT_EQ(1, deaths.worker.load()) << pool;
    }
    // The refusal comes before any connection: the hypervisor has seen no client.
    EXPECT_TRUE(hypervisor.Clients().empty());
}

TEST_F(Launcher, ASecondLaunchSucceedsAndStartsNothing)
{
    Deaths deaths;
    {
        NodesLauncher launcher(context);
        auto* node = new Worker("calc", deaths);
        ASSERT_TRUE(launcher.Launch(*node));
        ASSERT_TRUE(hypervisor.WaitForClient(1));
        EXPECT_TRUE(launcher.Launch(*node));
        // An absence cannot be polled for, so a wrongly started second connection is given time to
        // show up.
        ZOK::sleep(50);
        EXPECT_EQ(1u, hypervisor.Clients().size());
    }
    EXPECT_EQ(1, deaths.worker.load()) << "deleted once";
}

TEST_F(Launcher, WithoutHypervisorTheLaunchFailsAndDeletesTheNode)
{
    Context none(std::make_shared<ContextImpl>(std::string(ContextImpl::kNoHypervisorUrl)));
    ErrorLog errors(*getImpl(none));
    NodesLauncher launcher(none);
    Deaths deaths;
    // No pointer is kept, because a failing Launch deletes the node it was given.
    EXPECT_FALSE(launcher.Launch(*new Worker("calc", deaths)));
    EXPECT_EQ(1, deaths.worker.load());
    EXPECT_TRUE(errors.Contains("No Hypervisor was found listening on 127.0.0.1:-1"));
}

TEST_F(Launcher, ABlockedNodeStartsOnUnblock)
{
    struct Blocked : BlockedNode {
        using BlockedNode::BlockedNode;
        void OnHypervisorConnect() override { connected.store(true); }
        std::atomic<bool> connected{false};
    };
    NodesLauncher launcher(context);
    auto* node = new Blocked("later");
    // Launch reports success although nothing runs yet: the connection to the hypervisor is made
    // by Unblock.
    EXPECT_TRUE(launcher.Launch(*node));
    ZOK::sleep(50);
    EXPECT_TRUE(hypervisor.Clients().empty()) << "not connected";
    EXPECT_EQ(S_OK, launcher.Unblock(*node));
    ASSERT_TRUE(hypervisor.WaitForClient(1));
    EXPECT_EQ("later", hypervisor.Next(1, "createNode")->Json().ReadStringView("pool").ToStd());
    EXPECT_TRUE(waitUntil([&] { return node->connected.load(); }));
}

TEST_F(Launcher, AFailedUnblockLeavesTheNodeToTheCaller)
{
    Context none(std::make_shared<ContextImpl>(std::string(ContextImpl::kNoHypervisorUrl)));
    NodesLauncher launcher(none);
    // On the stack on purpose: a failed Unblock must not delete the node, unlike a failed Launch,
    // which does.
    BlockedNode node("later");
    EXPECT_TRUE(launcher.Launch(node));
    // Failure is a negative Result, so the check holds for whichever error code comes back.
    EXPECT_LT(launcher.Unblock(node), 0);
    EXPECT_EQ("later", toStd(node.GetPoolName())) << "still there";
}

TEST_F(Launcher, WaitAllWithNothingLaunchedReturnsAtOnce)
{
    NodesLauncher launcher(context);
    // Called directly and not through a Waiter: if it blocked, the test would hang here.
    EXPECT_EQ(S_OK, launcher.WaitAll());
}

TEST_F(Launcher, DestroyingOneLauncherDeletesOnlyItsOwnNodes)
{
    Deaths first;
    Deaths second;
    // Held by pointer so that the test can destroy it at a chosen moment and then read the count.
    auto kept = std::make_unique<NodesLauncher>(context);
    auto* survivor = new Worker("calc", second);
    {
        NodesLauncher gone(context);
        // Both nodes share a context and a pool name, so the launcher that launched them is what
        // tells them apart.
        ASSERT_TRUE(gone.Launch(*new Worker("calc", first)));
        ASSERT_TRUE(hypervisor.WaitForClient(1));
        ASSERT_TRUE(kept->Launch(*survivor));
        ASSERT_TRUE(hypervisor.WaitForClient(2));
    }
    EXPECT_EQ(1, first.worker.load());
    EXPECT_EQ(0, second.worker.load());
    // Still valid to call, as the launcher that owns the survivor has not been reset yet.
    EXPECT_FALSE(survivor->IsStopped());
    EXPECT_TRUE(hypervisor.Next(1, "clientRemoved").has_value()) << "stopped through its hypervisor";
    kept.reset();
    EXPECT_EQ(1, second.worker.load());
}

TEST_F(Launcher, ExecuteRunsACommandThroughTheContext)
{
    NodesLauncher launcher(context);
    Deaths deaths;
    auto* node = new Worker("calc", deaths);
    ASSERT_TRUE(launcher.Launch(*node));
    // Starts at a value the command does not return: the shell's exit code 3 has to replace the
    // -1.
    int status = -1;
    EXPECT_EQ(S_OK, node->ExecuteAndWait("/bin/sh -c 'exit 3'", ExecuteOptions(status)));
    EXPECT_EQ(3, status);
    // Only the call's own result is checked here, not how the command ended.
    EXPECT_EQ(S_OK, node->Execute("/bin/true"));
}

// ---- questions to the hypervisor

class Questions : public Launcher {
protected:
    void SetUp() override
    {
        Launcher::SetUp();
        // Installed before the node is launched, so its questions find the table in place. A
        // question without an entry gives no answer text at all.
        hypervisor.SetRequestAnswer([this](HypervisorMessage const& request) -> std::optional<RequestAnswer> {
            // The table is shared with Answer(), which tests call again while the node is already
            // running.
            std::lock_guard lock(mutex);
            auto it = answers.find(request.name);
            if (it == answers.end())
                return std::nullopt;
            return it->second;
        });
        node = new RecordingNode("asker");
        ASSERT_TRUE(launcher.Launch(*node));
        ASSERT_TRUE(hypervisor.WaitForClient(1));
        ASSERT_TRUE(waitUntil([&] { return node->hypervisorConnects.load() == 1; }));
    }
    void Answer(std::string const& question, std::string const& text, int delayMs = 0)
    {
        std::lock_guard lock(mutex);
        // Replaces an earlier answer to the same question, so a test can turn a yes into a no
        // halfway.
        answers[question] = RequestAnswer{text, delayMs};
    }
    // What runs fn on the node's compute thread gives back.
    template <typename T>
    std::optional<T> OnCompute(std::function<T()> fn)
    {
        // Shared with the callback, which may still run after this function has given up: it then
        // writes to live storage and not to a finished stack frame.
        auto result = std::make_shared<std::optional<T>>();
        auto done = std::make_shared<std::atomic<bool>>(false);
        node->GetImpl()->PushDelayedCallback(
            [fn, result, done] {
                *result = fn();
                done->store(true);
            },
            0);
        // An empty optional equals no value, so a callback that did not finish in time fails the
        // caller's EXPECT_EQ, whatever was expected.
        if (!waitUntil([&] { return done->load(); }, 20000))
            return std::nullopt;
        return *result;
    }

    std::mutex mutex;
    std::map<std::string, RequestAnswer> answers;
    NodesLauncher launcher{context};
    RecordingNode* node = nullptr;
};

TEST_F(Questions, TheAnswersOfTheHypervisorAreReturned)
{
    Answer("nbHypervisors", R"({"answer":3})");
    Answer("isPoolProvisionable", R"({"answer":1})");
    EXPECT_EQ(3, node->GetNbHypervisors());
    // IsPoolSelectable puts the same question as IsPoolProvisionable, as the message fetched below
    // shows.
    EXPECT_TRUE(node->IsPoolSelectable("calc"));
    auto asked = hypervisor.Next(1, "isPoolProvisionable");
    ASSERT_TRUE(asked);
    EXPECT_EQ(kMessageRequest, asked->type);
    EXPECT_EQ("calc", asked->Json().ReadStringView("pool").ToStd());
    EXPECT_TRUE(asked->Json().Exist("uniqueId")) << "the criterion's keys: " << asked->text;
    // The same pool now gets the opposite answer, so a result remembered from the first question
    // would be caught.
    Answer("isPoolProvisionable", R"({"answer":0})");
    EXPECT_FALSE(node->IsPoolProvisionable("calc", SelectOptions()));
}

struct DistantCase {
    char const* name;
    char const* answer;
    bool distant;
    char const* url;
};

class Distance : public Questions, public ::testing::WithParamInterface<DistantCase> {};

TEST_P(Distance, IsPoolDistantGivesTheAnswerAndItsUrl)
{
    DistantCase const c = GetParam();
    Answer("isPoolDistant", c.answer);
    // Not empty at the start, so a call that leaves the old text in place is caught: "Near" has to
    // clear it.
    std::string url = "stale";
    EXPECT_EQ(c.distant, node->IsPoolDistant("far", url));
    EXPECT_EQ(c.url, url);
    auto asked = hypervisor.Next(1, "isPoolDistant");
    ASSERT_TRUE(asked);
    EXPECT_EQ("far", asked->Json().ReadStringView("pool").ToStd());
}

INSTANTIATE_TEST_SUITE_P(
    Answers, Distance,
    ::testing::Values(DistantCase{"Distant", R"({"answer":1,"url":"wss://far:443"})", true, "wss://far:443"},
                      DistantCase{"Near", R"({"answer":0})", false, ""},
                      DistantCase{"NotJson", "no json", false, ""},
                      DistantCase{"Unanswered", "", false, ""}),
    [](auto const& info) { return std::string(info.param.name); });

TEST_F(Questions, OnBehalfOfSomeoneOverASocketNothingIsAsked)
{
    // The hypervisor would say yes, so the false below cannot come from its answer.
    Answer("isPoolProvisionable", R"({"answer":1})");
    ChannelInfos someone(toString(std::string("host")), toString(std::string("user")),
                         toString(std::string("service")), toString(std::string("uuid")));
    SelectOptions options(Criterion(), someone, TraceContext::none);
    EXPECT_FALSE(node->IsPoolProvisionable("calc", options));
    ZOK::sleep(50);
    EXPECT_FALSE(hypervisor.Next(1, "isPoolProvisionable", 1).has_value());
}

TEST_F(Questions, OnTheComputeThreadATemporaryNodeAsks)
{
    ErrorLog errors(*getImpl(context));
    Answer("nbHypervisors", R"({"answer":3})");
    Answer("isPoolProvisionable", R"({"answer":1})");
    Answer("isPoolDistant", R"({"answer":1,"url":"ws://far:80"})");
    // Gives -1 although the hypervisor is ready to answer 3: this question is refused on the
    // compute thread, while the two pool questions below are answered there.
    EXPECT_EQ(-1, OnCompute<int>([&] { return node->GetNbHypervisors(); }));
    EXPECT_TRUE(errors.Contains("should not use GetNbHypervisors inside the Compute thread"));
    // Shows that messages of client 1 are being recorded, so the missing question in the next
    // check means something.
    EXPECT_TRUE(hypervisor.MessagesFrom(1).size() > 0);
    EXPECT_FALSE(hypervisor.Next(1, "nbHypervisors", 1).has_value());
    EXPECT_EQ(true, OnCompute<bool>([&] { return node->IsPoolSelectable("calc"); }));
    // The question came from a node of its own that registered, asked and left.
    ASSERT_TRUE(hypervisor.WaitForClient(2));
    EXPECT_EQ("zok.local.requestHypervisorNode",
              hypervisor.Next(2, "createNode")->Json().ReadStringView("pool").ToStd());
    EXPECT_TRUE(hypervisor.Next(2, "isPoolProvisionable").has_value());
    EXPECT_TRUE(hypervisor.Next(2, "clientRemoved").has_value());
    // The launched node itself, client 1, did not ask.
    EXPECT_FALSE(hypervisor.Next(1, "isPoolProvisionable", 1).has_value());
    std::string url;
    EXPECT_EQ(true, OnCompute<bool>([&] { return node->IsPoolDistant("far", url); }));
    EXPECT_EQ("ws://far:80", url);
    // Client 3, not 2 again: the second question was put by another temporary node.
    ASSERT_TRUE(hypervisor.WaitForClient(3));
    EXPECT_TRUE(hypervisor.Next(3, "isPoolDistant").has_value());
}

TEST_F(Questions, ALateAnswerChangesNothingTheCallerHolds)
{
    // Held back for 10500 ms, longer than the call waits, so the call returns first.
    Answer("isPoolDistant", R"({"answer":1,"url":"ws://late:80"})", 10500);
    std::string url = "mine";
    EXPECT_FALSE(node->IsPoolDistant("far", url));
    EXPECT_EQ("mine", url) << "nothing arrived in time";
    // The answer comes after all: it lands in the query's own record.
    ZOK::sleep(800);
    // The sleep before this check has to cover what is left of the 10500 ms after the call gave
    // up, or the late answer would not have been tested.
    EXPECT_EQ("mine", url);
    Answer("isPoolDistant", R"({"answer":0})");
    EXPECT_FALSE(node->IsPoolDistant("near", url));
    // An answered no clears the url, while a wait that ran out left it as it was.
    EXPECT_EQ("", url);
}

// A launch whose threads cannot start leaves nothing of the deleted node in the context:
// the launcher's end then touches no freed node. Run in a child as an unprivileged user
// allowed no new thread.
TEST(LauncherThreads, ALaunchWithoutThreadsLeavesNoNodeBehind)
{
    // Giving up the user and the thread limit cannot be undone in the process, hence the child.
    // Its exit codes 3 to 6 tell which step failed.
    ForkedChild child([] {
        auto impl = std::make_shared<NoHypervisorContextImpl>();
        Context context(impl);
        {
            NodesLauncher launcher(context);
            // The group goes first, since a process that has given up root may no longer change
            // it. The user must change before the launch because Linux does not hold root to
            // RLIMIT_NPROC.
            if (setgid(65534) != 0 || setuid(65534) != 0)
                return 3;
            rlimit const none{0, 0};
            if (setrlimit(RLIMIT_NPROC, &none) != 0)
                return 4;
            if (launcher.Launch(*new Node("threadless")))
                return 5;
            // Asked after the failed launch deleted the node: anything found under this launcher
            // would be a dangling entry.
            if (impl->GetNode(&launcher))
                return 6;
        }
        // Reached only after the launcher's destructor has run, so a crash in it would keep the
        // child from ending with 0.
        return 0;
    });
    ASSERT_TRUE(child.Started());
    EXPECT_EQ(0, child.Wait());
}

} // namespace
