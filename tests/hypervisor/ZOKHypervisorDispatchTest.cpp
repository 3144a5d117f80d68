// The hypervisor's dispatch in one process: each command against each kind of sender
// through the three tables in their order (who may say what), the size and JSON checks,
// the stopping filter, the loop's lateness, errors published off the compute thread and
// the status answer's keys.
#include "ZOKHypervisor.h"

#include "ZOKChannel.h"
#include "ZOKClient.h"
#include "ZOKClock.h"
#include "ZOKConnectorComposite.h"
#include "ZOKContext.h"
#include "ZOKEngine.h"
#include "ZOKHeader.h"
#include "ZOKHypervisorSettingsImpl.h"
#include "ZOKIPC.h"
#include "ZOKInputs.h"
#include "ZOKJIStream.h"
#include "ZOKJOStream.h"
#include "ZOKOutputs.h"
#include "ZOKPoolResource.h"
#include "ZOKProcess.h"
#include "ZOKProbes.h"
#include "ZOKTestFakeIPC.h"
#include "ZOKTestInProcessHypervisor.h"
#include "ZOKTestProcess.h"
#include "ZOKTestWait.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

using namespace ZOK;
using namespace ZOK::test;

namespace {

// Engine and Local are the same client and differ only in the message type Fixture::Send gives
// them. The other kinds differ in their ClientId or in the two flags of their FakeIPC, so a new
// kind needs a case in both toString and senderOf.
enum class Kind { Internal, Engine, Local, Linked, WebSocket, Remote };

char const* toString(Kind kind)
{
    switch (kind) {
    case Kind::Internal: return "internal";
    case Kind::Engine: return "engine";
    case Kind::Local: return "local";
    case Kind::Linked: return "linked";
    case Kind::WebSocket: return "websocket";
    case Kind::Remote: return "remote";
    }
    // The switch has no default, so a compiler can warn when a new enumerator lacks its case. This
    // return serves only a value outside the enumeration.
    return "?";
}

// Each call builds a new client with a FakeIPC of its own, so two calls with the same kind give
// two unrelated peers. A test that looks at the client after sending (IsRejected, Get) must keep
// the one it sent with.
Client senderOf(Kind kind)
{
    switch (kind) {
    case Kind::Internal: return Client::Internal();
    case Kind::Engine:
    case Kind::Local: return Client(ClientId::From(0, 0), new FakeIPC(true, false));
    // The transport flags are those of Remote: only the identifier, built with
    // ClientId::kHypervisor, makes this sender a linked hypervisor.
    case Kind::Linked: return Client(ClientId::From(1, ClientId::kHypervisor), new FakeIPC(false, false));
    // A web socket of this host is still a web socket.
    case Kind::WebSocket: return Client(ClientId::From(0, 0), new FakeIPC(true, true));
    // The identifier (0, 0) is the one a peer has before it is given a number; a fresh monitor
    // leaves it for (0, 1) in the monitoring test below.
    case Kind::Remote: return Client(ClientId::From(0, 0), new FakeIPC(false, false));
    }
    return Client();
}

// One hypervisor in this process per instance, so settings, timers and published errors start anew
// with each Fixture. The lambda given to the base holds configure by reference and is therefore
// good only while the constructor runs. A null configure leaves the base's settings as they are.
struct Fixture : InProcessHypervisor {
    // harness: the "MKZNT_PID" the settings are built under, none when empty.
    explicit Fixture(std::function<void(HypervisorSettingsImpl&)> const& configure = nullptr,
                     std::string const& harness = std::string())
        : InProcessHypervisor(
              [&](HypervisorSettingsImpl& s, ContextImpl&) {
                  if (configure)
                      configure(s);
              },
              harness)
    {
    }

    // The sender lives only for this call, so use the other overload when the client's state
    // matters afterwards. Only Engine sends kMessageControl: that alone separates the accepted
    // "clientClosed" of the engine from the rejected one of a local peer.
    Result Send(Kind kind, std::string const& text)
    {
        Client sender = senderOf(kind);
        return Send(sender, kind == Kind::Engine ? kMessageControl : kMessagePlain, text);
    }
    // Calls OnText directly on the test's thread, without the engine's queue, so the effects can
    // be checked as soon as it returns. The result tells whether the text could be read, not
    // whether the command was allowed: the tests expect 1 for a failed size or JSON check and 0
    // for a rejected or unknown command.
    Result Send(Client const& sender, int type, std::string const& text)
    {
        Channel none;
        return hypervisor->OnText(type, sender, StringView(text), none);
    }
};

// The name is pasted in without escaping, so it must hold no quote or backslash: "loop" gives
// {"_":"loop"}.
std::string command(char const* name) { return std::string(R"({"_":")") + name + "\"}"; }

} // namespace

// Runs each pair of command and sender in the table and tells acceptance from the absence of the
// rejection error. The commands go out with no arguments, so an accepted row shows only that the
// sender may say it, not that the command did its work.
TEST(HypervisorDispatch, WhoMaySayWhat)
{
    struct Case {
        char const* command;
        Kind sender;
        bool accepted;
    };
    // The rows are independent of each other and may stand in any order. A new command deserves at
    // least one row for a sender that is let through and one for a sender that is not.
    Case const cases[] = {
        // The hypervisor's own events: only from itself.
        {"loop", Kind::Internal, true},
        {"loop", Kind::Local, false},
        {"loop", Kind::Linked, false},
        {"loop", Kind::WebSocket, false},
        {"loop", Kind::Remote, false},
        {"init", Kind::Local, false},
        {"pingNode", Kind::Remote, false},
        {"processEnd", Kind::Local, false},
        {"processEnd", Kind::Linked, false},
        {"close", Kind::Local, false},
        {"close", Kind::WebSocket, false},
        {"maxFreezeDelay", Kind::Local, false},
        {"stopDelayed", Kind::Local, false},
        {"stopTimeout", Kind::Linked, false},
        {"doScaling", Kind::Internal, true},
        {"doScaling", Kind::Local, false},
        {"doScaling", Kind::Linked, false},
        {"checkProcess", Kind::Internal, true},
        {"checkProcess", Kind::Local, false},
        {"checkProcess", Kind::Linked, false},
        // The hypervisor's own commands that linked hypervisors may send too.
        {"connectWith", Kind::Internal, true},
        {"connectWith", Kind::Linked, true},
        {"connectWith", Kind::Local, false},
        {"connectWith", Kind::WebSocket, false},
        {"connectWith", Kind::Remote, false},
        {"answerAutoScalingError", Kind::Internal, true},
        {"answerAutoScalingError", Kind::Linked, true},
        {"answerAutoScalingError", Kind::Local, false},
        {"answerAutoScalingError", Kind::Remote, false},
        // What stops or runs things: local peers, linked hypervisors and the hypervisor.
        {"stop", Kind::Internal, true},
        {"stop", Kind::Local, true},
        {"stop", Kind::Linked, true},
        {"stop", Kind::WebSocket, false},
        {"stop", Kind::Remote, false},
        {"freeze", Kind::Local, true},
        {"freeze", Kind::Linked, true},
        {"freeze", Kind::Internal, true},
        {"freeze", Kind::Remote, false},
        {"freeze", Kind::WebSocket, false},
        // The elastic-scalability client pushes it as the hypervisor's own input.
        {"freezeHypervisor", Kind::Local, true},
        {"freezeHypervisor", Kind::Internal, true},
        {"freezeHypervisor", Kind::Linked, false},
        {"freezeHypervisor", Kind::Remote, false},
        {"freezeHypervisor", Kind::WebSocket, false},
        {"hypStop", Kind::Linked, true},
        {"hypStop", Kind::Local, false},
        {"hypStop", Kind::Remote, false},
        {"killProcesses", Kind::Local, true},
        {"killProcesses", Kind::Internal, true},
        {"killProcesses", Kind::Linked, false},
        {"killProcesses", Kind::Remote, false},
        {"killProcesses", Kind::WebSocket, false},
        {"execute", Kind::Remote, false},
        {"execute", Kind::WebSocket, false},
        {"execute", Kind::Linked, false},
        {"elasticScalability", Kind::Local, true},
        {"elasticScalability", Kind::Remote, false},
        {"getPrivateIP", Kind::WebSocket, false},
        // Pools change from tools and from hypervisors forwarding to their group.
        {"addProvisioning", Kind::Local, true},
        {"addProvisioning", Kind::Linked, true},
        {"addProvisioning", Kind::Remote, false},
        {"addProvisioning", Kind::WebSocket, false},
        {"removeProvisioning", Kind::Linked, true},
        {"removeProvisioning", Kind::Remote, false},
        {"checkInternals", Kind::Remote, false},
        {"checkInternals", Kind::Linked, false},
        {"restart", Kind::Internal, true},
        {"restart", Kind::WebSocket, false},
        {"probes", Kind::Remote, false},
        // Local tools' queries.
        {"settings?", Kind::Local, true},
        {"settings?", Kind::Remote, false},
        {"settings?", Kind::WebSocket, false},
        {"listenOnWebSocket", Kind::Remote, false},
        // The engine's notice of a closed transport, and a linked hypervisor's.
        {"clientClosed", Kind::Engine, true},
        {"clientClosed", Kind::Linked, true},
        {"clientClosed", Kind::Local, false},
        {"clientClosed", Kind::Remote, false},
        // Anyone.
        {"revision", Kind::Internal, true},
        {"revision", Kind::Local, true},
        {"revision", Kind::Linked, true},
        {"revision", Kind::WebSocket, true},
        {"revision", Kind::Remote, true},
        {"nbHypervisors", Kind::Remote, true},
        {"load?", Kind::WebSocket, true},
        {"nbOfNodesPerPool?", Kind::Local, true},
        {"usage?", Kind::Remote, true},
        // What nodes declare, whether registered or not.
        {"usage!", Kind::Local, true},
        {"usage!", Kind::Remote, true},
        {"usage!", Kind::WebSocket, true},
        {"usage!", Kind::Linked, false},
        {"usage!", Kind::Internal, false},
        {"graph", Kind::Local, true},
        {"graph", Kind::WebSocket, true},
    };
    // The hypervisor must be new for each row: an accepted "stop" leaves it stopping, and a
    // stopping hypervisor drops what follows without publishing anything, which would make later
    // rejections look like acceptances.
    for (Case const& c : cases) {
        Fixture f;
        // A rejected command still returns 0, since its text was read well; the refusal shows only
        // in the published error checked next.
        EXPECT_EQ(f.Send(c.sender, command(c.command)), 0);
        bool const rejected = f.Saw(std::string("The hypervisor rejects the message: ") + c.command);
        EXPECT_EQ(!rejected, c.accepted) << c.command << " from " << toString(c.sender);
        // Of the accepted commands in the table only "stop" may leave the hypervisor stopping.
        // "hypStop" from a linked hypervisor and "restart" from the hypervisor itself are accepted
        // too, and must not.
        EXPECT_EQ(f.hypervisor->IsStopping(), c.accepted && std::string(c.command) == "stop")
            << c.command << " from " << toString(c.sender);
    }
}

TEST(HypervisorDispatch, AcceptedCommandsAct)
{
    Fixture f;
    // Counted first because the fixture may already hold timers; the checks look at the difference
    // only.
    size_t const timers = f.hypervisor->GetDelayedEvents().Size();
    f.Send(Kind::Internal, command("loop"));
    // An accepted tick arms the next one, hence one timer more. The same command from a local peer
    // is rejected and must arm none, or two chains of ticks would run side by side.
    EXPECT_EQ(f.hypervisor->GetDelayedEvents().Size(), timers + 1);
    f.Send(Kind::Local, command("loop"));
    EXPECT_EQ(f.hypervisor->GetDelayedEvents().Size(), timers + 1);

    f.Send(Kind::Local, R"({"_":"publishError","message":"from a tool"})");
    // back() on an empty list is undefined, so this check has to end the test rather than let it
    // go on.
    ASSERT_FALSE(f.hypervisor->GetErrors().IsEmpty());
    EXPECT_EQ(f.hypervisor->GetErrors().Errors().back().message, "from a tool");
}

// Texts from another sender pass through the masking of secrets and the cut at kMaxQuoted before
// they are listed; the hypervisor's own pass unchanged. The masked form must appear both in the
// error list and in what was published.
TEST(HypervisorDispatch, APublishedErrorOfAnotherSenderIsMaskedAndCut)
{
    Fixture f;
    JSON::JOStream secret;
    secret.Add("_", "publishError");
    secret.Add("message", "{\"user\":\"u\",\"password\":\"hunter2\"}");
    // Set by a local peer, this flag must not spare the text its masking: the password is still
    // expected as "**".
    secret.Add("fromController", true);
    f.Send(Kind::Local, secret.ToString());
    EXPECT_EQ(f.hypervisor->GetErrors().Errors().back().message, R"({"user":"u","password":"**"})");
    std::vector<std::string> const published = f.Published();
    ASSERT_FALSE(published.empty());
    EXPECT_EQ(published.back(), R"({"user":"u","password":"**"})");

    JSON::JOStream longer;
    longer.Add("_", "publishError");
    // Ten characters over the limit: the expected text is the first kMaxQuoted characters followed
    // by "...", so the listed message is three characters longer than the limit.
    longer.Add("message", StringView(std::string(kMaxQuoted + 10, 'a')));
    f.Send(Kind::Local, longer.ToString());
    EXPECT_EQ(f.hypervisor->GetErrors().Errors().back().message, std::string(kMaxQuoted, 'a') + "...");

    // The hypervisor's own texts, posted from another thread, are its own: kept whole.
    JSON::JOStream own;
    own.Add("_", "publishError");
    own.Add("message", StringView(std::string(kMaxQuoted + 10, 'b')));
    // The length is the same as in the cut case and only the sender differs, so the whole text
    // coming back shows that the origin decides.
    f.Send(Kind::Internal, own.ToString());
    EXPECT_EQ(f.hypervisor->GetErrors().Errors().back().message, std::string(kMaxQuoted + 10, 'b'));
}

TEST(HypervisorDispatch, PingNodeReArmsOnlyWithAPositivePeriod)
{
    // The period is changed after the hypervisor is built, so the command has to read it when it
    // is handled. With 90 one timer is added; with 0 or -1 none is, and the pinging ends there.
    for (double period : {90.0, 0.0, -1.0}) {
        Fixture f;
        f.settings->pingTimeoutInSeconds = period;
        size_t const timers = f.hypervisor->GetDelayedEvents().Size();
        f.Send(Kind::Internal, command("pingNode"));
        EXPECT_EQ(f.hypervisor->GetDelayedEvents().Size(), timers + (period > 0 ? 1 : 0)) << period;
    }
}

// Sends the same "graph" request from two web sockets, one granted and one not. Being granted is
// what brings in the check against the monitoring users; here it finds no match, so that client is
// rejected while the other is served.
TEST(HypervisorDispatch, AGrantedClientMonitorsOnlyWhenAMonitoringUserMatches)
{
    Fixture f;
    Client web = senderOf(Kind::WebSocket);
    web.Grant();
    // Uses the overload that takes the client, because the verdict is read from this same object
    // below. The sender is passed as a const reference, yet its rejection is visible to the
    // caller.
    f.Send(web, kMessagePlain, command("graph"));
    EXPECT_TRUE(f.Saw("Unauthorized monitoring access by 'NA'"));
    EXPECT_TRUE(web.IsRejected());

    Client fresh = senderOf(Kind::WebSocket);
    f.Send(fresh, kMessagePlain, command("graph"));
    EXPECT_FALSE(fresh.IsRejected());
    // A fresh monitor gets the next local number.
    EXPECT_EQ(fresh.Get(), ClientId::From(0, 1));
}

// Follows texts from the size check through the JSON check to the command lookup. The first two
// failures return 1; once a text is valid JSON the result is 0, even when the command or the
// sender is unknown.
TEST(HypervisorDispatch, BadTexts)
{
    Fixture f;
    // One byte over the limit for web sockets. It is also no JSON, so the sender's kind decides
    // which of the two errors is published: oversized from the web socket, invalid from the local
    // peer.
    std::string const big(Hypervisor::kMaxWebSocketText + 1, 'x');
    Client web = senderOf(Kind::WebSocket);
    EXPECT_EQ(f.Send(web, kMessagePlain, big), 1);
    EXPECT_TRUE(f.Saw("The hypervisor received an oversized message from websocket"));
    EXPECT_TRUE(web.IsRejected());

    // The same from a node socket is read (and is no JSON): quoted at 1024 bytes.
    Client local = senderOf(Kind::Local);
    EXPECT_EQ(f.Send(local, kMessagePlain, big), 1);
    // A bad text alone does not cost a local peer its connection; only the oversized one from the
    // web socket led to a rejection.
    EXPECT_FALSE(local.IsRejected());
    EXPECT_TRUE(f.Saw("The hypervisor received an invalid message: " + std::string(1024, 'x') + "..."));

    // Leading spaces are valid JSON, so size alone decides here. command("revision") is 16 bytes
    // long: after kMaxWebSocketText spaces the text is 16 bytes too long and gives 1, after 20
    // spaces fewer it is 4 bytes under the limit and gives 0.
    std::string const exact(Hypervisor::kMaxWebSocketText, ' ');
    EXPECT_EQ(f.Send(Kind::WebSocket, exact + command("revision")), 1); // over by the command
    EXPECT_EQ(f.Send(Kind::WebSocket, std::string(Hypervisor::kMaxWebSocketText - 20, ' ') + command("revision")), 0);

    // A hundred thousand nested arrays, none closed: the parser must give up with an error instead
    // of recursing until the stack is used up.
    EXPECT_EQ(f.Send(Kind::Remote, std::string(100000, '[')), 1);
    EXPECT_EQ(f.Send(Kind::Remote, "{\"_\":\"revision\""), 1);
    EXPECT_TRUE(f.Saw("The hypervisor received an invalid message: {\"_\":\"revision\""));
    // Valid JSON with an unknown command returns 0. The message is quoted in the error, with the
    // value of "ticket" masked; the pool name in the next message is no secret and stays readable.
    EXPECT_EQ(f.Send(Kind::Remote, R"({"_":"nope","ticket":"ST-1"})"), 0);
    EXPECT_TRUE(f.Saw(R"(The hypervisor received an unknown message: {"_":"nope","ticket":"**"})"));
    EXPECT_EQ(f.Send(Kind::Remote, R"({"_":"id?","pool":"p"})"), 0);
    EXPECT_TRUE(f.Saw(R"(The hypervisor received a message from an unknown sender: {"_":"id?","pool":"p"})"));

    size_t const before = f.Published().size();
    // An open client sending "id?" from the same unregistered identifier has just caused an error,
    // so the unchanged count shows that messages of a closed client are dropped without a word.
    Client closed = senderOf(Kind::Remote);
    closed.Close();
    f.Send(closed, kMessagePlain, R"({"_":"id?"})");
    EXPECT_EQ(f.Published().size(), before);
    // Every error published is in the list, too.
    EXPECT_EQ(f.hypervisor->GetErrors().Size(), f.Published().size());
}

// Stops the hypervisor, then sends three messages that would each leave a trace on a running one:
// a timer from "loop", new flags from a second "stop", an error from the unknown "nope". None of
// the three traces may appear.
TEST(HypervisorDispatch, OnceStoppingOnlyItsOwnTimerAndCloseCount)
{
    Fixture f;
    f.Send(Kind::Local, R"({"_":"stop","stopOptions":0,"seed":77})");
    ASSERT_TRUE(f.hypervisor->IsStopping());
    EXPECT_TRUE(f.hypervisor->IsFrozen());
    EXPECT_TRUE(f.engine->IsStopped());
    // Both counts are taken after the stop, which may change the timers and the errors by itself.
    size_t const timers = f.hypervisor->GetDelayedEvents().Size();
    size_t const errors = f.Published().size();
    f.Send(Kind::Internal, command("loop"));
    f.Send(Kind::Local, R"({"_":"stop","stopOptions":16})");
    f.Send(Kind::Remote, command("nope"));
    EXPECT_EQ(f.hypervisor->GetDelayedEvents().Size(), timers);
    EXPECT_EQ(f.Published().size(), errors);
    // The flags are still those of the first request: the 16 of the second "stop" must not replace
    // them.
    EXPECT_EQ(f.hypervisor->GetStopOptions().GetFlags(), 0u);
}

// Checks that the flags and the time-out of a request are both kept, and that the timers of an
// earlier delayed stop do not outlive the final one.
TEST(HypervisorDispatch, StopOptionsOfTheRequest)
{
    Fixture f;
    // The two timers are pushed by hand to stand for a delayed stop already under way; otherwise
    // there would be nothing for the final stop to remove.
    JSON::JOStream delayed;
    delayed.Add("_", "stopDelayed");
    f.hypervisor->PushDelayedEvent(delayed, 10);
    JSON::JOStream deadline;
    deadline.Add("_", "stopTimeout");
    f.hypervisor->PushDelayedEvent(deadline, 30);
    size_t const timers = f.hypervisor->GetDelayedEvents().Size();
    // 17 is 16 + 1: the flag 16 that the delayed row of the next test sends, together with one
    // more, so the whole value has to be stored and not just the delay.
    f.Send(Kind::Linked, R"({"_":"stop","stopOptions":17,"delayedTimeout":30})");
    EXPECT_EQ(f.hypervisor->GetStopOptions().GetFlags(), 17u);
    EXPECT_EQ(f.hypervisor->GetStopOptions().Timeout(), 30u);
    // With no own node left, a delayed stop stops at once: its two timers go, the final
    // stop's own time-out comes.
    EXPECT_TRUE(f.hypervisor->IsStopping());
    // With n timers at the start, the two pushed above make it n + 2 before the request; the final
    // stop removes both and adds its own, which leaves n + 1.
    EXPECT_EQ(f.hypervisor->GetDelayedEvents().Size(), timers - 2 + 1);
}

// A stop message (type 11) from a linked hypervisor is its "stop" request: it goes through
// the stop sequence on the compute thread, never stops the engine as it arrives, and a
// delayed one is not lost. From any other peer it is an invalid message.
TEST(HypervisorDispatch, ALinkedHypervisorsStopMessageGoesThroughTheStopSequence)
{
    // The row without a name has no "_" key and must stop all the same, because the message type
    // in the header already says what it is. The local row carries a valid payload, so only its
    // sender can be the reason for the refusal.
    struct Case {
        char const* name;
        Kind sender;
        char const* payload;
        bool stops;
        unsigned flags;
    } const cases[] = {
        {"at once, from a link", Kind::Linked, R"({"_":"stop","stopOptions":0})", true, 0},
        {"delayed, from a link", Kind::Linked, R"({"_":"stop","stopOptions":16,"delayedTimeout":30})", true, 16},
        {"without a name, from a link", Kind::Linked, R"({"stopOptions":0})", true, 0},
        {"from a local peer", Kind::Local, R"({"_":"stop","stopOptions":0})", false, 0},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.engine->PushInput(senderOf(c.sender), toHeader(false, kMessageStop), toBinary(c.payload), nullptr,
                            f.hypervisor.get());
        // Receiving the message only queues it. If the engine stopped here, the request would
        // never reach the hypervisor's stop sequence.
        EXPECT_FALSE(f.engine->IsStopped());
        EXPECT_FALSE(f.engine->IsHypervisorStopping());
        // The test plays the compute thread from here: it takes the input off the queue and has
        // the engine interpret it, which is when the stop takes effect.
        Input* input = f.engine->Pop(false);
        ASSERT_NE(input, nullptr);
        EXPECT_EQ(Header::type(input->header), kMessageStop);
        f.engine->DoInterpret(*f.hypervisor, *input);
        // Pop hands the input over to the caller, which has to dispose of it. The test of errors
        // from other threads gives it back with Recycle instead.
        delete input;
        EXPECT_EQ(f.hypervisor->IsStopping(), c.stops);
        EXPECT_EQ(f.hypervisor->IsFrozen(), c.stops);
        EXPECT_EQ(f.engine->IsStopped(), c.stops);
        EXPECT_EQ(f.hypervisor->GetStopOptions().GetFlags(), c.flags);
        // Only the prefix is compared, as the quoted message follows it.
        EXPECT_EQ(f.SawPrefix("The hypervisor received an invalid message: "), !c.stops);
    }
}

// "expected" is the time the tick should have run, so setting it in the past makes a tick late
// without any waiting. The delay is reported in whole seconds, cut and not rounded: 26.7 is
// published as 26.
TEST(HypervisorDispatch, LoopLateness)
{
    struct Case {
        char const* name;
        double late; // seconds; 0 for no "expected"
        char const* published;
    };
    // The fractions leave room for a slow machine, since the time spent before the tick is handled
    // adds to the lateness: 26.7 has 0.3 seconds left before it would read 27, and 24 stays a full
    // second below the limit of 25.
    Case const cases[] = {
        {"first tick", 0, nullptr},
        {"24 s late", 24, nullptr},
        {"26.7 s late", 26.7, "Hypervisor loop delayed by 26 seconds"},
        {"40.2 s late", 40.2, "Hypervisor loop delayed by 40 seconds"},
    };
    for (Case const& c : cases) {
        Fixture f;
        JSON::JOStream loop;
        loop.Add("_", "loop");
        if (c.late != 0)
            loop.Add("expected", getCurrentTime() - c.late);
        f.Send(Kind::Internal, loop.ToString());
        if (c.published)
            EXPECT_TRUE(f.Saw(c.published)) << c.name;
        else
            EXPECT_FALSE(f.SawPrefix("Hypervisor loop delayed by ")) << c.name;
    }
}

// Checks the periods by giving Loop invented times instead of sleeping. Each period is tried just
// before and just after its end, under the default settings and under those of a test harness.
TEST(HypervisorDispatch, TimersComeDueAtTheirPeriods)
{
    struct Case {
        char const* name;
        std::string harness;
        double loop;        // seconds to the next tick
        double stopTimeout; // seconds from the final stop to the engine's stop
        double lateness;    // the loop lateness that is still no delay
    };
    // The harness row passes the pid of this very process. It shortens the tick from 5 to 0.5
    // seconds and the stop's time-out from 10 to 0, and raises the accepted lateness from 25 to
    // 60; the ping stays at 90 seconds in both rows.
    Case const cases[] = {
        {"default", std::string(), 5, 10, 25},
        {"test harness", std::to_string(getpid()), 0.5, 0, 60},
    };
    for (Case const& c : cases) {
        Fixture f(nullptr, c.harness);
        // A timer is forgotten once posted: the count shows whether it came due.
        auto dueBy = [&](double time) {
            // A true answer uses the timer up, so the probe that expects false has to come before
            // the one that expects true.
            size_t const before = f.hypervisor->GetDelayedEvents().Size();
            f.hypervisor->Loop(time);
            return f.hypervisor->GetDelayedEvents().Size() < before;
        };
        // The timer is armed at some moment between start and end. Counting the early probe from
        // start and the late one from end keeps both right however long the sending takes: by
        // default, not due at start + 4.95 and due by end + 5.05.
        double start = getCurrentTime();
        f.Send(Kind::Internal, command("loop"));
        double end = getCurrentTime();
        EXPECT_FALSE(dueBy(start + c.loop - 0.05)) << c.name;
        EXPECT_TRUE(dueBy(end + c.loop + 0.05)) << c.name;

        start = getCurrentTime();
        f.Send(Kind::Internal, command("pingNode"));
        end = getCurrentTime();
        EXPECT_FALSE(dueBy(start + 89.9)) << c.name;
        EXPECT_TRUE(dueBy(end + 90.1)) << c.name;

        JSON::JOStream late;
        late.Add("_", "loop");
        // One second inside the accepted lateness, 24 seconds by default and 59 under the harness.
        // The tick must pass without an error and still arm the next one, which the probe after it
        // finds due.
        late.Add("expected", getCurrentTime() - (c.lateness - 1));
        f.Send(Kind::Internal, late.ToString());
        EXPECT_FALSE(f.SawPrefix("Hypervisor loop delayed by ")) << c.name;
        EXPECT_TRUE(dueBy(getCurrentTime() + c.loop + 0.05)) << c.name;

        // The stop has to come last, because a stopping hypervisor ignores the "loop" and
        // "pingNode" commands the steps above rely on.
        start = getCurrentTime();
        f.Send(Kind::Local, command("stop"));
        end = getCurrentTime();
        ASSERT_TRUE(f.hypervisor->IsStopping()) << c.name;
        // With a time-out of 0 the timer is due at once, so there is no earlier moment to probe.
        if (c.stopTimeout > 0) {
            EXPECT_FALSE(dueBy(start + c.stopTimeout - 0.05)) << c.name;
        }
        EXPECT_TRUE(dueBy(end + c.stopTimeout + 0.05)) << c.name;
    }
}

// Publishing happens at once on the calling thread, but the error list changes only when the
// queued message is interpreted. This keeps the list to the compute thread, so it should not be
// filled directly from another one.
TEST(HypervisorDispatch, ErrorsFromOtherThreadsReachTheListThroughTheQueue)
{
    Fixture f;
    std::thread other([&] { f.hypervisor->PublishError("from another thread", false); });
    // Joining first makes sure that the publishing is over, so the empty list below is a result
    // and not a matter of timing.
    other.join();
    EXPECT_TRUE(f.Saw("from another thread"));
    EXPECT_TRUE(f.hypervisor->GetErrors().IsEmpty());
    Input* input = f.engine->Pop(false);
    ASSERT_NE(input, nullptr);
    f.engine->DoInterpret(*f.hypervisor, *input);
    f.engine->GetInputs().Recycle(input);
    ASSERT_EQ(f.hypervisor->GetErrors().Size(), 1u);
    EXPECT_EQ(f.hypervisor->GetErrors().Errors().front().message, "from another thread");
}

TEST(HypervisorDispatch, StatusAnswerKeysInByteOrder)
{
    Fixture f;
    // Gives the answer an error to carry: "newErrors" is expected to be 1 at the end.
    f.hypervisor->PublishError("one", false);
    JSON::JIStream request;
    ASSERT_TRUE(request.Parse(R"({"_":"graph","errors":true,"ram":true})"));
    Message const status = f.hypervisor->GetHypervisorInfo(Client::Internal(), 0, 5, request);
    Binary const bytes = status.AsBinary();
    std::string const text(bytes.GetData(), bytes.GetSize());
    // Comparing whole vectors checks the order as well as the presence, so a new key must be put
    // at its sorted place: "cpuLoad" stands before "currentMemory" because p sorts before u.
    // "errors" and "newErrors" are here because the request asks for errors, "currentMemory" and
    // "totalMemory" because it asks for ram.
    std::vector<std::string> const keys = {
        "availableMemory", "cpuLoad", "currentMemory", "errors", "freeze", "group", "hasNodes", "hostname",
        "hypervisorLoad", "id", "links", "newErrors", "nodes", "nodesLoad", "nodesLoadPerPool", "podDefVersion",
        "port", "probes", "provisioning", "revision", "sec", "settingsRawFile", "stores", "totalMemory",
    };
    // Top-level keys only: nested objects are skipped.
    std::vector<std::string> found;
    // Scans the text itself because the order of keys is lost once it is parsed. The depth is 1
    // inside the outermost object and grows with each nested object or array.
    int depth = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        char const c = text[i];
        if (c == '"') {
            size_t const end = text.find('"', i + 1);
            // A string followed by a colon is a key; a string value is followed by a comma or a
            // closing bracket and is passed over.
            if (depth == 1 && end + 1 < text.size() && text[end + 1] == ':')
                found.push_back(text.substr(i + 1, end - i - 1));
            // Jumping to the closing quote keeps braces and brackets inside strings from changing
            // the depth.
            i = end;
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            --depth;
        }
    }
    EXPECT_EQ(found, keys) << text;
    JSON::JIStream json;
    ASSERT_TRUE(json.Parse(StringView(text)));
    EXPECT_EQ(json.ReadInteger("revision"), Hypervisor::kRevision);
    EXPECT_EQ(json.ReadInteger("port"), 4100);
    EXPECT_EQ(json.ReadInteger("newErrors"), 1);
}

TEST(HypervisorDispatch, StatusAnswerKeysFollowTheRequest)
{
    // Each row lists only the keys that matter to it; others may be in the answer unnoticed. The
    // test above is the one that fixes the full list.
    struct Case {
        char const* name;
        // Pasted right after the "graph" value, so it must be empty or begin with a comma.
        std::string request; // the keys after "_"
        std::vector<char const*> present;
        std::vector<char const*> absent;
    };
    std::string const self = "127.0.0.1:4100";
    // A probe asked for with false counts as not asked for. The details of the process, such as
    // "pid" and "settingsFilePath", come only when "selectedId" is this hypervisor's own
    // identifier: port 4101 instead of 4100 leaves them out.
    Case const cases[] = {
        {"nothing asked", "",
         {"id", "hostname", "port", "revision", "sec", "settingsRawFile", "group", "nodes", "stores", "provisioning",
          "links", "cpuLoad", "probes"},
         {"cpu", "currentMemory", "network", "errors", "newErrors", "pid", "casuser", "websocket",
          "lastSecret", "simulController"}},
        {"probes asked", R"(,"cpu":true,"ram":true,"network":true,"errors":true)",
         {"cpu", "currentMemory", "totalMemory", "network", "errors", "newErrors"},
         {"pid"}},
        {"probes set false", R"(,"cpu":false,"ram":false,"errors":false)", {}, {"cpu", "currentMemory", "errors"}},
        {"this hypervisor selected", R"(,"selectedId":")" + self + "\"",
         {"pid", "process", "os", "user", "cores", "settingsFilePath"},
         {}},
        {"another one selected", R"(,"selectedId":"127.0.0.1:4101")", {}, {"pid", "process", "settingsFilePath"}},
    };
    for (Case const& c : cases) {
        Fixture f([](HypervisorSettingsImpl& s) { s.privateIP = "127.0.0.1"; });
        // Guards the rows with "selectedId": if the identifier were not this text, the row meant
        // to select this hypervisor would select none.
        ASSERT_EQ(f.hypervisor->GetIdentifier().Stringify(), self);
        JSON::JIStream request;
        ASSERT_TRUE(request.Parse(StringView(R"({"_":"graph")" + c.request + "}")));
        Message const status = f.hypervisor->GetHypervisorInfo(Client::Internal(), 0, 5, request);
        Binary const bytes = status.AsBinary();
        JSON::JIStream json;
        ASSERT_TRUE(json.Parse(StringView(std::string(bytes.GetData(), bytes.GetSize())))) << c.name;
        for (char const* key : c.present)
            EXPECT_TRUE(json.Exist(key)) << c.name << ": " << key;
        for (char const* key : c.absent)
            EXPECT_FALSE(json.Exist(key)) << c.name << ": " << key;
    }
    // Simulation mode 2 adds "simulController", which the first row above expects to be missing
    // without that mode.
    Fixture simulation([](HypervisorSettingsImpl& s) { s.SetSimulMode(2); });
    JSON::JIStream request;
    ASSERT_TRUE(request.Parse(R"({"_":"graph"})"));
    Binary const bytes = simulation.hypervisor->GetHypervisorInfo(Client::Internal(), 0, 5, request).AsBinary();
    JSON::JIStream json;
    ASSERT_TRUE(json.Parse(StringView(std::string(bytes.GetData(), bytes.GetSize()))));
    EXPECT_TRUE(json.ReadBoolean("simulController"));
}

TEST(HypervisorDispatch, PoolsGetTheirBoxes)
{
    // The pools differ in their hard limit alone, so a different box can come only from that limit
    // or from the pool's name.
    auto pool = [](uint64_t hardLimitForPool) {
        return PoolResource(ExecuteAutoScalingOptions(), AutoScalingCriterion(), 0, 0, 0, 0, false, false, false,
                            false, false, false, false, false, hardLimitForPool, 0);
    };
    // With boxing on, the pool limited to 512 gets a box under its own name. The pools without a
    // limit share one: "wyn_elasticscalabilitygroup" goes into the hypervisor's own "_internals_"
    // and "web" into "_users_".
    Fixture f([&](HypervisorSettingsImpl& s) {
        s.boxingFlags = HypervisorSettingsImpl::kBoxingMemory | HypervisorSettingsImpl::kBoxingCpu;
        s.autoScalingPools.emplace("wyn_elasticscalabilitygroup", pool(0));
        s.autoScalingPools.emplace("sim", pool(512));
        s.autoScalingPools.emplace("web", pool(0));
    });
    ASSERT_NE(f.hypervisor->GetBoxing(), nullptr);
    EXPECT_EQ(f.hypervisor->GetBoxing()->GetName(), "_internals_");
    auto const& pools = f.hypervisor->GetPoolResources();
    EXPECT_EQ(pools.at("wyn_elasticscalabilitygroup").GetBoxing()->GetName(), "_internals_");
    EXPECT_EQ(pools.at("sim").GetBoxing()->GetName(), "sim");
    EXPECT_EQ(pools.at("web").GetBoxing()->GetName(), "_users_");

    // Without the boxing flags there is no box at all, so code that uses GetBoxing must be ready
    // for null.
    Fixture unboxed;
    EXPECT_EQ(unboxed.hypervisor->GetBoxing(), nullptr);
}

// An idle node's process still running 5 minutes after its stop is reported, and killed
// when its pool asks for it, but only a process this hypervisor launched itself: the pid a
// node declared may name any process of the host.
TEST(HypervisorDispatch, CheckProcessKillsOnlyWhatTheHypervisorLaunched)
{
    struct Case {
        char const* name;
        bool own;       // launched by the hypervisor, else by someone else
        bool forceKill;
        bool sameName;  // the event names the process as it is named now
        bool reported;
        bool killed;
    };
    // The last row has everything needed for a kill except the name: a process now named otherwise
    // is taken for another one, so it is neither reported nor killed.
    Case const cases[] = {
        {"own, force kill", true, true, true, true, true},
        {"own, no force kill", true, false, true, true, false},
        {"another's, force kill", false, true, true, true, false},
        {"own, renamed since", true, true, false, false, false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        ZOK::test::Process other;
        int pid = -1;
        if (c.own) {
            ASSERT_EQ(S_OK, f.hypervisor->Execute("/bin/sleep 30", std::string(), 0, {}, nullptr, &pid, nullptr));
        } else {
            ASSERT_TRUE(other.Start({"/bin/sleep", "30"}));
            pid = other.Pid();
        }
        std::string name;
        // Right after the launch the pid can still carry the name of the program that forked it.
        // Waiting for "sleep" gives the name that the check will compare and that the error will
        // quote.
        ASSERT_TRUE(ZOK::test::waitUntil(
            [&] { return getProcessName(pid, name) && name.find("sleep") != std::string::npos; }));
        JSON::JOStream check;
        check.Add("_", "checkProcess");
        check.Add("name", StringView(c.sameName ? name : name + "-old"));
        check.Add("pid", pid);
        check.Add("forceKill", c.forceKill);
        f.Send(Kind::Internal, check.ToString());
        std::string const text =
            "The process " + name + " (pid=" + std::to_string(pid) + ") is still alive after 5 minutes.";
        // Exactly one of the two texts may appear for a reported process. The second is the
        // beginning of the first, so these checks need Saw to compare whole texts and not
        // prefixes.
        EXPECT_EQ(f.Saw(text + " The hypervisor force killed it."), c.reported && c.killed);
        EXPECT_EQ(f.Saw(text), c.reported && !c.killed);
        // The process does not vanish the moment it is killed, hence the wait; a process that was
        // spared must be alive right away.
        if (c.killed)
            EXPECT_TRUE(ZOK::test::waitUntil([&] { return !isProcessAlive(pid); }));
        else
            EXPECT_TRUE(isProcessAlive(pid));
        f.context.Stop(true);
    }
}


// The free memory is the total minus the used one, held within 32 bits and allowed to be negative.
// The figures are checked twice, as stored and as they come out of the load information.
TEST(HypervisorDispatch, TheSimulatedLoadIsTakenInModeOneOnlyAndStaysInThirtyTwoBits)
{
    struct Case {
        char const* name;
        int mode;
        char const* answer;
        double cpu;
        int freeMB;
        int totalMB;
    };
    // 8192 - 1000 gives 7192, and 8192 - 9000 gives -808, not 0. In the third row the difference
    // is 2 to the power of 63, one more than 64 signed bits hold, and must end at the largest
    // 32-bit value instead of wrapping round; the fourth does the same downwards. The lowest value
    // is written as -2147483647 - 1 because 2147483648 does not fit an int. A null load is read as
    // 0.
    Case const cases[] = {
        {"plain", 1, R"({"_":"getSimulLoad!","cpuLoad":0.5,"usedMemoryInMB":1000,"totalMemoryInMB":8192})", 0.5, 7192,
         8192},
        {"more used than there is", 1, R"({"_":"getSimulLoad!","cpuLoad":2,"usedMemoryInMB":9000,"totalMemoryInMB":8192})",
         2, -808, 8192},
        {"beyond 32 bits", 1,
         R"({"_":"getSimulLoad!","cpuLoad":1,"usedMemoryInMB":-4611686018427387904,"totalMemoryInMB":4611686018427387904})",
         1, 2147483647, 2147483647},
        {"difference beyond 64 bits", 1,
         R"({"_":"getSimulLoad!","cpuLoad":1,"usedMemoryInMB":9223372036854775807,"totalMemoryInMB":-9223372036854775807})",
         1, -2147483647 - 1, -2147483647 - 1},
        {"a sum written as null", 1, R"({"_":"getSimulLoad!","cpuLoad":null,"usedMemoryInMB":0,"totalMemoryInMB":100})", 0,
         100, 100},
        {"outside simulation mode 1", 2,
         R"({"_":"getSimulLoad!","cpuLoad":0.5,"usedMemoryInMB":1000,"totalMemoryInMB":8192})", 0, 0, 0},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f([&](HypervisorSettingsImpl& s) { s.SetSimulMode(c.mode); });
        f.Send(Kind::Internal, c.answer);
        // Starting from -1 shows whether the values were written at all, since 0 is a valid result
        // in the row for mode 2.
        int freeMB = -1, totalMB = -1;
        f.hypervisor->GetRamSimul(freeMB, totalMB);
        EXPECT_EQ(freeMB, c.freeMB);
        EXPECT_EQ(totalMB, c.totalMB);
        if (c.mode == 1) {
            // Has the hypervisor work out its load before the load information is read back.
            f.Send(Kind::Internal, R"({"_":"load?"})");
            JSON::JOStream out;
            f.hypervisor->GetHypervisors().SerializeLoadInfo(out);
            JSON::JIStream const load(out);
            EXPECT_EQ(load.ReadDouble("cpuLoad"), c.cpu);
            EXPECT_EQ(load.ReadInteger("availableMemory"), c.freeMB);
            EXPECT_EQ(load.ReadInteger("totalMemory"), c.totalMB);
        }
    }
    // Only the client inside the hypervisor reports the load.
    Fixture f([](HypervisorSettingsImpl& s) { s.SetSimulMode(1); });
    f.Send(Kind::Local, R"({"_":"getSimulLoad!","cpuLoad":0.5,"usedMemoryInMB":1000,"totalMemoryInMB":8192})");
    int freeMB = -1, totalMB = -1;
    f.hypervisor->GetRamSimul(freeMB, totalMB);
    EXPECT_EQ(totalMB, 0);
    EXPECT_TRUE(f.Saw("The hypervisor rejects the message: getSimulLoad!"));
}
