// The elastic-scalability client's own state, without a companion: the bounded history,
// failures marked by the errors, the refreshes gated by the last operation, the
// operation passed between hypervisors, and its shared fields used from two threads.
#include "ZOKClientToElasticScalabilityNode.h"

#include "ZOKChannel.h"
#include "ZOKClock.h"
#include "ZOKJIStream.h"
#include "ZOKJOStream.h"
#include "ZOKNodeImpl.h"
#include "ZOKChannelImpl.h"
#include "ZOKClients.h"
#include "ZOKContext.h"
#include "ZOKCriterion.h"
#include "ZOKHeader.h"
#include "ZOKTestEngine.h"
#include "ZOKTestHypervisor.h"
#include "ZOKTestNode.h"
#include "ZOKTestTransport.h"
#include "ZOKTestWait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace ZOK;
using namespace ZOK::test;

namespace {

// Member order matters here: the requester is built from the record, and the client from the
// hypervisor's engine, so both sources are declared first. Destruction runs in reverse, so the
// client goes before the engine it was given.
struct Fixture {
    Fixture() : client(*new NodeImpl("zok.clientelasticscalability", NodeSettings(), true), *hypervisor.engine)
    {
        hypervisor.engine->Start(nullptr, "hypervisor");
        hypervisor.engine->GetClients().Add(requester);
    }
    // What the requester received when act ran with its channel (the answer's frames).
    std::string Answered(std::function<void(Channel const&)> const& act)
    {
        // Each call builds its own channel to the requester, so every act answers a fresh request.
        Channel channel(*new ChannelImpl(requester, toHeader(false, 7, kMessageRequest), *hypervisor.engine,
                                         hypervisor.engine->GetResultsHandlers(),
                                         hypervisor.engine->GetInterruptions(), nullptr));
        // The record keeps growing over the fixture's life, so its length before act marks where
        // this answer begins.
        std::string const before = record->Bytes();
        act(channel);
        // The bytes are read only after this Send, so that what act left in the outputs is part of
        // the result.
        hypervisor.outputs.Send(-1, nullptr, nullptr);
        return record->Bytes().substr(before.size());
    }

    std::shared_ptr<RecordingIPC::Record> record = std::make_shared<RecordingIPC::Record>();
    TestEngine hypervisor;
    Client requester{ClientId::From(0, 4), new RecordingIPC(*record)};
    ClientToElasticScalabilityNode client;

    // Reads the history back through the client's own serialization. The result is a snapshot, so
    // a test must call it again after each change it wants to see.
    std::vector<JSON::JIStream> History()
    {
        JSON::JOStream out;
        client.Serialize("scalability", out);
        return JSON::JIStream(out).ReadObjects("scalability");
    }
    std::string Status()
    {
        JSON::JOStream out;
        client.Serialize("scalability", out);
        return JSON::JIStream(out).ReadStringView("scalabilityStatus").ToString();
    }
};

// Builds an entry that is still pending: neither a result nor a response time is filled in, which
// the tests rely on when they expect no "result" key.
HistoryScalability request(double time, std::string vm)
{
    HistoryScalability entry;
    entry.requestTime = time;
    entry.vmInstanceId = std::move(vm);
    entry.diff = 1;
    return entry;
}

} // namespace

TEST(ClientToElasticScalabilityNode, HistoryKeepsTheNewestHundredAndErrorsMarkFailures)
{
    Fixture f;
    // With an empty history there is no entry to change, so neither call may create one. The error
    // is still counted, as the total at the end shows.
    f.client.UpdateLastHistory(1, ResultScalability::kSucceeded, "nothing to update");
    f.client.AddError("Java return code is 1"); // nothing to mark
    EXPECT_TRUE(f.History().empty());
    // One entry more than the history holds: vm1 is dropped, and since the newest comes first,
    // vm101 is at the front and vm2 at the back.
    for (int i = 1; i <= 101; ++i)
        f.client.AddHistory(request(i, "vm" + std::to_string(i)));
    std::vector<JSON::JIStream> history = f.History();
    ASSERT_EQ(history.size(), 100u);
    EXPECT_EQ(history.front().ReadStringView("vmInstanceId").ToString(), "vm101");
    EXPECT_EQ(history.back().ReadStringView("vmInstanceId").ToString(), "vm2");
    EXPECT_FALSE(history.front().Exist("result"));

    // An error without the Java return code is counted but leaves the pending entry as it was.
    f.client.AddError("some other error");
    EXPECT_FALSE(f.History().front().Exist("result"));
    // This text does mark a failure, and only on the newest entry: vm101 gets the result, the
    // whole error as message and a response time, while the entry after it stays pending.
    f.client.AddError("Java return code is 12");
    history = f.History();
    EXPECT_EQ(history[0].ReadStringView("result").ToString(), "Failed at ");
    EXPECT_EQ(history[0].ReadStringView("message").ToString(), "Java return code is 12");
    EXPECT_GT(history[0].ReadDouble("responseTime"), 0);
    EXPECT_FALSE(history[1].Exist("result"));
    // Three errors: the one that met an empty history, the one that marked nothing and the one
    // that marked vm101.
    EXPECT_EQ(f.client.ErrorCount(), 3u);
}

TEST(ClientToElasticScalabilityNode, RefreshesStopWithAStopAndComeBackWithAStart)
{
    Fixture f;
    // Refresh takes the time as an argument, so the test steps through whole periods without
    // sleeping.
    double const now = getCurrentTime() + 100;
    EXPECT_TRUE(f.client.Refresh(now, 30));
    EXPECT_FALSE(f.client.Refresh(now + 30, 30)); // not more than the period yet
    // The refused call at 30 must not move the reference time: if it did, this one would come only
    // 0.5 after it and be refused too. Accepted, it makes now + 30.5 the new reference.
    EXPECT_TRUE(f.client.Refresh(now + 30.5, 30));
    EXPECT_EQ(f.Status(), "running");

    // A default-made channel has no requester behind it, so only the client's state is under test.
    Channel none;
    f.client.SetLastOperation("-stop");
    f.client.ElasticScalability("-stop", 2, none, ScalabilityLocation::kHere, "elasticScalability");
    EXPECT_FALSE(f.client.Refresh(now + 31, 30));
    EXPECT_FALSE(f.client.IsRunning());
    EXPECT_EQ(f.Status(), "stopped");

    // The last accepted refresh was at now + 30.5, so one at now + 31 falls well inside the period
    // of 30 and can be due only because of the start.
    f.client.SetLastOperation("-start");
    f.client.ElasticScalability("-start", 2, none, ScalabilityLocation::kHere, "elasticScalability");
    // The start makes the next refresh due at once, not a period after the last one.
    EXPECT_TRUE(f.client.Refresh(now + 31, 30));
    // The period counts again from the refresh at now + 31, and only 1 has passed.
    EXPECT_FALSE(f.client.Refresh(now + 32, 30));
    EXPECT_TRUE(f.client.IsRunning());
}

TEST(ClientToElasticScalabilityNode, TheLastOperationTravelsAndOnlyALaterOneWins)
{
    Fixture f;
    JSON::JOStream none;
    // Running by default is not an operation: until one is set, nothing is written that could
    // override another hypervisor's choice.
    f.client.SerializeLastOperation(none);
    EXPECT_FALSE(JSON::JIStream(none).Exist("elascOp"));

    f.client.SetLastOperation("-stop");
    JSON::JOStream sent;
    f.client.SerializeLastOperation(sent);
    JSON::JIStream const received(sent);
    ASSERT_TRUE(received.Exist("elascOp"));
    EXPECT_EQ(received.ReadObject("elascOp").ReadInteger("action"), 1);

    // This second client has no operation of its own yet, so the received stop counts as later and
    // is taken over.
    Fixture other;
    EXPECT_TRUE(other.client.UpdateLastOperation(received));
    EXPECT_FALSE(other.client.IsRunning());
    // The same message carries the same time, and an equal time does not win, so a repeated
    // message changes nothing.
    EXPECT_FALSE(other.client.UpdateLastOperation(received)); // not later
    JSON::JIStream older;
    // Well formed, but its time of 1 lies far before the stop's, so the stop stays in force.
    ASSERT_TRUE(older.Parse(R"({"elascOp":{"time":1,"action":0}})"));
    EXPECT_FALSE(other.client.UpdateLastOperation(older));
    EXPECT_FALSE(other.client.IsRunning());
    JSON::JIStream junk;
    // The text parses as JSON, so it is UpdateLastOperation that must refuse a string where an
    // object belongs.
    ASSERT_TRUE(junk.Parse(R"({"elascOp":"soon"})"));
    EXPECT_FALSE(other.client.UpdateLastOperation(junk));
}

// The hypervisor's thread acts while the client's own answers arrive: run under
// ThreadSanitizer, the shared fields show no race.
TEST(ClientToElasticScalabilityNode, ActionsAndAnswersFromTwoThreads)
{
    Fixture f;
    // Atomic because both threads use it: a plain flag would itself be a race and hide what the
    // test looks for.
    std::atomic<bool> done{false};
    // The thread holds the fixture by reference, so it must be joined before the fixture goes out
    // of scope.
    std::thread answers([&] {
        while (!done.load())
            f.client.ElasticScalabilityAnswer(true, true, false, ScalabilityLocation::kHere);
    });
    Channel none;
    for (int i = 0; i < 2000; ++i) {
        // The actions take turns: 0 stops, 1 starts, 2 asks for the status, 3 stops again. The
        // client thus keeps changing state while the answers come in.
        char const* action = i % 3 == 0 ? "-stop" : i % 3 == 1 ? "-start" : "-status";
        f.client.SetLastOperation(action);
        f.client.ElasticScalability(action, i, none, ScalabilityLocation::kHere, "elasticScalability");
        f.client.Refresh(static_cast<double>(i), 0.5);
        f.client.AddError("error " + std::to_string(i));
    }
    // The flag must be set before the join, or the other loop would never end.
    done = true;
    answers.join();
    // Answers empty the errors at moments that differ from run to run, so only the upper bound is
    // certain: one error for each of the 2000 rounds.
    EXPECT_LE(f.client.ErrorCount(), 2000u);
}

// The operators' answers while no companion is connected, each a table row: the action,
// where the companion was found, the command that carried it, and what the answer holds
// and must not hold.
TEST(ClientToElasticScalabilityNode, AnswersWithoutACompanion)
{
    // The strings in holds and lacks are searched for in the raw bytes of the answer, so they must
    // match its JSON exactly, including the absence of spaces.
    struct Case {
        char const* name;
        char const* action;
        ScalabilityLocation location;
        char const* command;
        std::vector<std::string> holds;
        std::vector<std::string> lacks;
    };
    Case const cases[] = {
        {"status, companion nowhere", "-status", ScalabilityLocation::kNowhere, "elasticScalability",
         {R"("message":"ElasticScalability process is not connected to its Hypervisor")", R"("status":"error")",
          R"("count":3)"},
         {}},
        {"status, companion here but not connected", "-status", ScalabilityLocation::kHere, "elasticScalability",
         {"ElasticScalability process is not connected to its Hypervisor"}, {}},
        {"status, companion behind another hypervisor", "-status", ScalabilityLocation::kElsewhere,
         "elasticScalability", {"ElasticScalability process is not running here"}, {}},
        {"stop with nothing connected", "-stop", ScalabilityLocation::kHere, "elasticScalability",
         {R"("message":"Can't stop. ElasticScalability is not running")", R"("status":"stopped")"}, {R"("_")"}},
        {"stop relayed as an answer", "-stop", ScalabilityLocation::kElsewhere, "", {R"("status":"stopped")"},
         {"message"}},
        {"stop dispatched", "-stop", ScalabilityLocation::kHere, "dispatch_elasticScalability",
         {R"("_":"dispatch_elasticScalability_answer")", R"("action":"-stop")"}, {}},
        {"start", "-start", ScalabilityLocation::kHere, "elasticScalability", {R"("status":"running")"}, {"count"}},
        {"status while stopped", "-status", ScalabilityLocation::kHere, "elasticScalability",
         {R"("status":"stopped")", R"("count":3)"}, {"message"}},
    };
    // The rows share one client and run in order, so state carries over from one to the next. The
    // row that needs a recorded stop therefore comes last.
    Fixture f;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // A row cannot set the last operation itself, so it is done here, before the status is
        // asked for. The row is found by its name: rename both together.
        if (std::string(c.name) == "status while stopped")
            f.client.SetLastOperation("-stop");
        // The 3 passed here is what the rows expect back as "count":3.
        std::string const answer = f.Answered([&](Channel const& channel) {
            f.client.ElasticScalability(c.action, 3, channel, c.location, c.command);
        });
        for (std::string const& part : c.holds)
            EXPECT_NE(answer.find(part), std::string::npos) << part << " in " << answer;
        for (std::string const& part : c.lacks)
            EXPECT_EQ(answer.find(part), std::string::npos) << part << " in " << answer;
    }
    // An answer from the companion when nobody waits goes nowhere, but empties the errors.
    f.client.AddError("late");
    f.client.ElasticScalabilityAnswer(true, true, false, ScalabilityLocation::kHere);
    EXPECT_EQ(f.client.ErrorCount(), 0u);
}

// A link that arrives while the client selects its companion can end the selection
// without a connection, once the companion's node is known: the hypervisor then never
// asks the client to select again, so the client makes the selection again itself, after
// a pause, and ends connected.
TEST(ClientToElasticScalabilityNode, ASelectionEndedWithoutAConnectionIsMadeAgain)
{
    TestHypervisor hypervisor;
    ASSERT_TRUE(hypervisor.Listening());
    ContextImpl context{hypervisor.Url()};
    // The raw pointer is kept because the node is launched through it after the client has been
    // built around it.
    auto* impl = new NodeImpl("zok.clientelasticscalability_from0", NodeSettings(), true);
    ClientToElasticScalabilityNode client(*impl, hypervisor.GetEngine());
    ASSERT_EQ(S_OK, impl->ExecuteAsync(context, impl, nullptr));
    // Waiting here before launching the companion fixes the numbering: the client is 1 and the
    // companion 2 in all the calls below.
    ASSERT_TRUE(hypervisor.WaitForClient(1));
    RecordingNode companion("wyn_elasticscalability_from0");
    ASSERT_EQ(S_OK, companion.Launch(context));
    ASSERT_TRUE(hypervisor.WaitForClient(2));

    client.DoConnect(kFrom0Suffix, true);
    // The test plays the hypervisor's part: it takes the client's selection request and decides
    // how to answer it.
    std::optional<HypervisorMessage> first = hypervisor.Next(1, "id?");
    ASSERT_TRUE(first);
    EXPECT_EQ("_from0", Constraint::Identifier(Constraint::UnSerialize(first->Json())));
    // A status instead of an id ends the selection with no companion chosen, which leaves the
    // client disconnected.
    ASSERT_TRUE(hypervisor.SendIdStatus(1, first->Json()));
    ASSERT_TRUE(waitUntil([&] { return client.IsDisconnected(); }));

    // Nothing in the test asks for this second request. The longer wait leaves room for the
    // client's pause before it.
    std::optional<HypervisorMessage> again = hypervisor.Next(1, "id?", 5000);
    ASSERT_TRUE(again) << "the selection was not made again";
    // The repeated selection must aim at the same pool as the first, or it could end with another
    // companion.
    EXPECT_EQ(first->Json().ReadStringView("pool").ToStd(), again->Json().ReadStringView("pool").ToStd());
    // The two nodes are joined before the id goes out, so the link exists when the client learns
    // that its companion is client 2.
    ASSERT_TRUE(joinInProcess(hypervisor, 1, 2, "wyn_elasticscalability_from0"));
    ASSERT_TRUE(hypervisor.SendId(1, again->Json(), ClientId::From(0, 2)));
    EXPECT_TRUE(waitUntil([&] { return client.IsConnected(); }));

    // Once stopped, a selection that ends is not made again.
    client.SetLastOperation("-stop");
    // The stop is recorded before the close, so the client is already stopped when the connection
    // ends.
    client.Close();
    ASSERT_TRUE(waitUntil([&] { return client.IsDisconnected(); }));
    // An explicit connect still sends its request while stopped. Only the repetition after the
    // failed selection must stay away.
    client.DoConnect(kFrom0Suffix, true);
    std::optional<HypervisorMessage> last = hypervisor.Next(1, "id?");
    ASSERT_TRUE(last);
    ASSERT_TRUE(hypervisor.SendIdStatus(1, last->Json()));
    EXPECT_FALSE(hypervisor.Next(1, "id?", 2500));
}
