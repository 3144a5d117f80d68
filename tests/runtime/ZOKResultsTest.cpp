#include "ZOKTestPeers.h"

#include "ZOKChannel.h"
#include "ZOKClient.h"
#include "ZOKHeader.h"
#include "ZOKHypervisorHooks.h"
#include "ZOKInterruption.h"
#include "ZOKMessage.h"
#include "ZOKMultiplexer.h"
#include "ZOKNodeId.h"
#include "ZOKNodeIdImpl.h"
#include "ZOKResultsHandlers.h"
#include "ZOKSendOptions.h"

#include <gtest/gtest.h>

using namespace ZOK;
using namespace ZOK::test;

namespace {

// One engine in callback mode, not running: the test pumps it, and what it sends stays
// queued. peer is an open client without transport.
class ResultsTest : public ::testing::Test {
protected:
    ResultsHandlers& handlers() { return (*node.engine).GetResultsHandlers(); }
    TestCollector* collector() { return new TestCollector((*node.engine), probe); }
    int send(Results& results, NodeId const& to)
    {
        int id = -7;
        EXPECT_EQ((*node.engine).Send(*getImpl(to), text("q"), results, id, SendOptions()), S_OK);
        return id;
    }
    // The end of answers of request id, as the peer would send it.
    void end(int id) { handlers().Decrement(id, peer); }
    void pumpAll()
    {
        while (node.engine->Callback(node.interpreter).HasTreated()) {
        }
    }
    void TearDown() override { closeEngine(node); }

    TestEngine node{"results"};
    Client peer{ClientId::From(0, 5), nullptr};
    NodeId target{(*node.engine), peer};
    std::shared_ptr<CollectorProbe> probe = std::make_shared<CollectorProbe>();
};

TEST_F(ResultsTest, IdentifiersRunToTheLastOfTwentyFourBitsAndWrap)
{
    Multiplexer hold(collector());
    Results& c = *hold.Get();
    EXPECT_EQ(send(c, target), 0);
    end(0);
    handlers().SetNextIdForTesting(kMaxRequestId - 1);
    int last = send(c, target);
    EXPECT_EQ(last, 16777214);
    EXPECT_EQ(Header::id(toHeader(false, last, kMessageRequest)), 16777214);
    EXPECT_EQ(send(c, target), 0);
    // 1 is in use as well now; a whole cycle later the next free one is taken.
    EXPECT_EQ(send(c, target), 1);
    handlers().SetNextIdForTesting(0);
    EXPECT_EQ(send(c, target), 2);
    EXPECT_EQ(handlers().Size(), 4u);
    end(16777214);
    end(0);
    end(1);
    end(2);
    EXPECT_EQ(handlers().Size(), 0u);
}

TEST_F(ResultsTest, JoinRunsOnceAfterTheLastEndAndTheLastMultiplexer)
{
    {
        Multiplexer m(collector());
        EXPECT_EQ(m.SendText(target, Message("a"), SendOptions()), S_OK);
        EXPECT_EQ(m.SendText(target, Message("b"), SendOptions()), S_OK);
    }
    EXPECT_EQ(handlers().Size(), 2u);
    pumpAll();
    EXPECT_EQ(probe->joins, 0);
    end(0);
    pumpAll();
    EXPECT_EQ(probe->joins, 0);
    EXPECT_FALSE(probe->deleted);
    end(1);
    EXPECT_EQ(probe->joins, 0); // queued, not run: joins run where inputs are interpreted
    pumpAll();
    EXPECT_EQ(probe->joins, 1);
    EXPECT_TRUE(probe->joinedOnCompute);
    EXPECT_TRUE(probe->deleted);
}

TEST_F(ResultsTest, AnsweringAnAnswerWaitsForOneMoreEnd)
{
    Multiplexer m(collector());
    EXPECT_EQ(m.SendText(target, Message("a"), SendOptions()), S_OK);
    handlers().Increment(0);
    EXPECT_EQ(handlers().Find(0)->ExpectedEnds(), 2);
    handlers().Increment(42); // unknown: nothing
    m = Multiplexer();
    end(0);
    pumpAll();
    EXPECT_EQ(probe->joins, 0);
    end(0);
    pumpAll();
    EXPECT_EQ(probe->joins, 1);
}

TEST_F(ResultsTest, CollectorThatSentNothingIsDeletedWithoutJoin)
{
    {
        Multiplexer m(collector());
        // No subscriber: not marked as sent.
        EXPECT_EQ(m.EmitText(Message("topic"), Message("x"), EmitOptions()), S_FALSE);
        EXPECT_FALSE(probe->deleted);
    }
    EXPECT_TRUE(probe->deleted);
    pumpAll();
    EXPECT_EQ(probe->joins, 0);
}

TEST_F(ResultsTest, CollectorReleasedAfterTheEngineStoppedIsNotJoined)
{
    Multiplexer m(collector());
    EXPECT_EQ(m.SendText(target, Message("a"), SendOptions()), S_OK);
    (*node.engine).Stop();
    end(0);
    m = Multiplexer();
    EXPECT_TRUE(probe->deleted);
    EXPECT_EQ(probe->joins, 0);
}

TEST_F(ResultsTest, CollectorIsFreedWhenItsJoinCanNoLongerBeQueued)
{
    Multiplexer m(collector());
    EXPECT_EQ(m.SendText(target, Message("a"), SendOptions()), S_OK);
    (*node.engine).Close(nullptr); // drops the handlers, closes the queue; not stopped
    EXPECT_FALSE(probe->deleted);
    m = Multiplexer();
    EXPECT_TRUE(probe->deleted);
    EXPECT_EQ(probe->joins, 0);
}

TEST_F(ResultsTest, JoinLeftInTheQueueOfAClosingCallbackEngineStillFreesTheCollector)
{
    {
        Multiplexer m(collector());
        EXPECT_EQ(m.SendText(target, Message("a"), SendOptions()), S_OK);
    }
    end(0); // the join is queued now
    EXPECT_FALSE(probe->deleted);
    closeEngine(node); // nobody pumps it any more
    EXPECT_TRUE(probe->deleted);
    EXPECT_EQ(probe->joins, 0);
}

TEST_F(ResultsTest, RemovingThePeerDropsItsHandlersAndJoins)
{
    Client other(ClientId::From(0, 6), nullptr);
    Multiplexer m(collector());
    EXPECT_EQ(m.SendText(target, Message("a"), SendOptions()), S_OK);
    EXPECT_EQ(m.SendText(NodeId((*node.engine), other), Message("b"), SendOptions()), S_OK);
    m = Multiplexer();
    (*node.engine).ClientRemoved(peer);
    EXPECT_TRUE(peer.IsClosed());
    EXPECT_EQ(handlers().Size(), 1u);
    pumpAll();
    EXPECT_EQ(probe->joins, 0);
    (*node.engine).RemoveResults(other);
    pumpAll();
    EXPECT_EQ(probe->joins, 1);
}

TEST_F(ResultsTest, RemovingANodeIdentifierDropsItsHandlers)
{
    NodeId second((*node.engine), peer); // same peer, another identifier object
    Multiplexer m(collector());
    EXPECT_EQ(m.SendText(target, Message("a"), SendOptions()), S_OK);
    EXPECT_EQ(m.SendText(second, Message("b"), SendOptions()), S_OK);
    handlers().Remove(*getImpl(second));
    EXPECT_EQ(handlers().Size(), 1u);
    EXPECT_NE(handlers().Find(0), nullptr);
}

TEST_F(ResultsTest, AnswersReachTheCollectorUntilItsHandlerGoes)
{
    Multiplexer m(collector());
    EXPECT_EQ(m.SendText(target, Message("a"), SendOptions()), S_OK);
    Channel none;
    EXPECT_EQ(handlers().OnText(0, peer, StringView("one"), none), S_OK);
    EXPECT_EQ(handlers().OnBinary(0, peer, bytes(3), none), S_OK);
    EXPECT_EQ(handlers().OnText(1, peer, StringView("stray"), none), S_FALSE);
    end(0);
    EXPECT_EQ(handlers().OnText(0, peer, StringView("late"), none), S_FALSE);
    EXPECT_EQ(probe->answers, 2);
    m = Multiplexer();
    pumpAll();
    EXPECT_EQ(probe->joins, 1);
}

TEST_F(ResultsTest, MultiplexerRefusals)
{
    Multiplexer m(collector());
    SendOptions timed(0, Interruption::none, TraceContext::none);
    EXPECT_EQ(m.SendBinary(target, bytes(1), timed), E_INVALIDARG);
    EXPECT_EQ(m.SendText(target, Message("a"), SendOptions(100, Interruption::none, TraceContext::none)),
              E_INVALIDARG);

    Interruption once;
    EXPECT_EQ(m.SendTextWithInterrupt(target, Message("a"), once), S_OK);
    EXPECT_EQ(m.SendTextWithInterrupt(target, Message("b"), once), E_FAIL);

    Multiplexer empty;
    EXPECT_EQ(empty.SendText(target, Message("a"), SendOptions()), E_FAIL);
    EXPECT_EQ(empty.EmitText(Message("t"), Message("a"), EmitOptions()), E_FAIL);
    EXPECT_EQ(handlers().Size(), 1u);
}

TEST_F(ResultsTest, RefusedRequestLeavesNoHandlerAndNoIdentifier)
{
    TestEngine other("other");
    Multiplexer m(collector());
    NodeId closed;
    NodeId foreign((*other.engine), peer);
    for (NodeId const* to : {&closed, &foreign}) {
        int id = -7;
        EXPECT_EQ((*node.engine).Send(*getImpl(*to), text("q"), *m.Get(), id, SendOptions()), E_FAIL);
        EXPECT_EQ(id, -7);
        EXPECT_EQ(m.SendText(*to, Message("q"), SendOptions()), E_FAIL);
    }
    EXPECT_EQ(handlers().Size(), 0u);
    m = Multiplexer();
    EXPECT_TRUE(probe->deleted);
    EXPECT_EQ(probe->joins, 0);
}

TEST_F(ResultsTest, HypervisorCollectorsLiveOnItsEngine)
{
    struct Hypervisor : HypervisorHooks {
        explicit Hypervisor(Engine& e) : engine(e) {}
        ResultsImpl* CreateResults() const override { return new ResultsImpl(engine); }
        void PublishError(std::string const&, bool) override {}
        bool IsRepairCommand(std::string const&) const override { return false; }
        void PushDelayedEvent(JSON::JOStream const&, double) override {}
        Engine& engine;
    };
    struct Collector : Results {
        explicit Collector(HypervisorHooks& h) : Results(h) {}
    };
    Hypervisor hypervisor(*node.engine);
    Multiplexer m(new Collector(hypervisor));
    EXPECT_EQ(getImpl(*m.Get())->GetEngine(), node.engine);
    EXPECT_EQ(m.SendText(target, Message("a"), SendOptions()), S_OK);
}

TEST_F(ResultsTest, CollectorWithoutEngineFailsEverySend)
{
    struct Bare : Results {
        Bare() : Results(static_cast<ResultsImpl*>(nullptr)) {}
    };
    Multiplexer m(new Bare);
    EXPECT_EQ(m.SendText(target, Message("a"), SendOptions()), E_FAIL);
    EXPECT_EQ(m.EmitText(Message("t"), Message("a"), EmitOptions()), E_FAIL);
    EXPECT_EQ(getImpl(*m.Get())->GetEngine(), nullptr);
}

} // namespace
