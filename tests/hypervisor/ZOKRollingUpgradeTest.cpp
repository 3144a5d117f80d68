// The rolling upgrade on hand-made view entries, a clock the test sets and outputs that
// record what the upgrade sends: the counts per group under the parallel limit, the steps
// and their messages, the grace period, the test-harness ports beside their machines.
#include "ZOKRollingUpgrade.h"

#include "ZOKHypervisorSettingsImpl.h"
#include "ZOKHypervisorsInfo.h"
#include "ZOKJIStream.h"
#include "ZOKJOStream.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

using namespace ZOK;

namespace {

// The time in seconds that the upgrade sees. It moves just when a test adds to it, so due times
// can be compared exactly; each new Upgrade sets it back to 1000.
double gNow = 1000;
double fakeNow() { return gNow; }

// One message the upgrade sent, as JSON text, so that tests can compare it whole.
struct Sent {
    std::string to; // "program", "linked" or the group
    std::string text;
};

// Stands in for the connections and the timer. Messages are kept in the order sent, and a
// scheduled event does not fire by itself: Upgrade::Step takes it out and runs it, so a test
// decides when time passes.
class Recorder : public RollingUpgrade::Outputs {
public:
    // Read from the field at each call, so a test can let the program go away in the middle of an
    // upgrade.
    bool IsProgramConnected() const override { return connected; }
    void SendToProgram(JSON::JOStream const& message) override { sent.push_back({"program", message.ToString()}); }
    void SendToLinked(JSON::JOStream& message) override { sent.push_back({"linked", message.ToString()}); }
    void SendToGroup(JSON::JOStream& message, std::string const& group) override
    {
        sent.push_back({group, message.ToString()});
    }
    // Keeps the event as text beside its due time; tests check the time, but nothing here waits
    // for it.
    void Schedule(JSON::JOStream const& event, double due) override { scheduled.push_back({event.ToString(), due}); }

    // The texts sent to one receiver, in order. Relations between different receivers are lost
    // here; sent itself still has them.
    std::vector<std::string> To(std::string const& who) const
    {
        std::vector<std::string> out;
        for (Sent const& s : sent)
            if (s.to == who)
                out.push_back(s.text);
        return out;
    }

    bool connected = true;
    std::vector<Sent> sent;
    std::vector<std::pair<std::string, double>> scheduled;
};

// A front hypervisor (the local entry, group "front") and the machines of its groups.
struct Upgrade {
    // Init gets the addresses of the members, and later changes to outputs and view show in the
    // upgrade, so an Upgrade must stay where it was built and not be copied. The settings are
    // filled before Init.
    explicit Upgrade(std::vector<std::string> const& groups, int parallel = 5, bool harness = false)
    {
        gNow = 1000;
        settings.SetElasticScalabilityGroups(groups, {});
        settings.SetRollingUpgradeVmToProcessInParallel(parallel);
        // With a harness pid set, period and grace shrink to 1 s and scale-ins carry ports.
        if (harness)
            settings.testHarnessPid = 1;
        // Added before any machine, so that the front takes the first entry and port 9000; the
        // machines follow from 9001.
        Machine("front", "vm-front", "v2");
        upgrade.SetClockForTesting(fakeNow);
        upgrade.Init(&outputs, &view, &settings);
    }
    // count machines of group at version; their ids are <group>-<n>.
    void Machines(std::string const& group, int count, std::string const& version = "v1")
    {
        // The number per group goes on over several calls: 3 and then 2 machines of g1 give g1-0
        // to g1-4, so an id is not used twice even after a machine left.
        for (int i = 0; i < count; ++i)
            Machine(group, group + "-" + std::to_string(machines[group]++), version);
    }
    // Adds one entry to the view the way a linked hypervisor would appear: first the identity,
    // then a load message whose podDefVersion is the version the upgrade compares.
    void Machine(std::string const& group, std::string const& id, std::string const& version)
    {
        // The host is the same for all, so the port alone tells the entries apart; it is
        // remembered by id for Leave and for the port checks.
        unsigned const port = nextPort++;
        int const index = view.Add(HypervisorIdentifier("host", port), group, id, 1, false);
        JSON::JOStream load;
        load.Add("podDefVersion", StringView(version));
        view.SetHypervisor(index, Client(0, nullptr), JSON::JIStream(load));
        ports[id] = port;
    }
    // Takes the machine out of the view, which is how the upgrade learns that it is gone. An id
    // that was not added makes at() throw.
    void Leave(std::string const& id) { view.Remove(HypervisorIdentifier("host", ports.at(id)), nullptr); }
    // Passes the version as the start message does and returns the upgrade's verdict: false for a
    // refused version, true otherwise, even when there is nothing to upgrade.
    bool Start(std::string const& version = "v2")
    {
        JSON::JOStream start;
        start.Add("_", "rollingUpgradeStart");
        start.Add("newPodDefVersion", StringView(version));
        return upgrade.Start(JSON::JIStream(start));
    }
    // The last scheduled step, run.
    void Step()
    {
        // A fatal check leaves just this function, so the caller goes on after it.
        ASSERT_FALSE(outputs.scheduled.empty());
        JSON::JIStream event;
        ASSERT_TRUE(event.Parse(outputs.scheduled.back().first.c_str()));
        // Removed before Scale runs, since Scale may schedule the next event and that one would be
        // removed instead. This also keeps the list at one entry while an upgrade runs.
        outputs.scheduled.pop_back();
        upgrade.Scale(event);
    }
    // Events every period until the upgrade ends (at most ten): whether it ended.
    bool StepUntilIdle(double period)
    {
        // The bound of ten turns an upgrade that does not end into a false result instead of a
        // hang. The clock moves before each step, as it would when a timer fires.
        for (int events = 0; upgrade.IsRunning() && events < 10; ++events) {
            gNow += period;
            Step();
        }
        return !upgrade.IsRunning();
    }
    // The number of old machines to process per group, with their sum in total.
    std::vector<int> Counts(int& total) const { return upgrade.CountVMs(total); }
    // A text that does not parse fails the test but still returns, so the checks that follow run
    // on an unfilled object.
    static JSON::JIStream Parse(std::string const& text)
    {
        JSON::JIStream json;
        EXPECT_TRUE(json.Parse(text.c_str())) << text;
        return json;
    }

    HypervisorSettingsImpl settings;
    HypervisorsInfo view;
    Recorder outputs;
    RollingUpgrade upgrade;
    std::map<std::string, int> machines;
    std::map<std::string, unsigned> ports;
    unsigned nextPort = 9000;
};

// Copies the string array under key into plain strings, so that it can be compared and indexed
// after json is gone.
std::vector<std::string> strings(JSON::JIStream const& json, char const* key)
{
    std::vector<std::string> out;
    for (StringView const& s : json.ReadStringViews(key))
        out.push_back(s.ToString());
    return out;
}

// The name is a sentence that says what is checked and appears in the failure output.
struct Case {
    char const* name;
    std::function<void()> run;
};

} // namespace

TEST(RollingUpgrade, EdgeCases)
{
    Case const cases[] = {
        {"with p = 5 and groups of 3 and 4 old machines the counts are [3, 2], then [3, 2, 0]",
         [] {
             // The first list leaves g3 out although the view has two machines of it, so the
             // counts must follow the configured groups and not the view.
             for (std::vector<std::string> const& groups :
                  std::vector<std::vector<std::string>>{{"g1", "g2"}, {"g1", "g2", "g3"}}) {
                 Upgrade u(groups);
                 u.Machines("g1", 3);
                 u.Machines("g2", 4);
                 u.Machines("g3", 2);
                 // Already at the new version, so these two must not raise the count of g1.
                 u.Machines("g1", 2, "v2");
                 u.Start("v2"); // the version the counts compare with
                 // A value the count cannot give, so a total left unset would show.
                 int total = -1;
                 std::vector<int> const counts = u.Counts(total);
                 // The limit of 5 is used up in group order: g1 takes its 3, g2 gets the 2 that
                 // remain of its 4, and g3 gets 0.
                 EXPECT_EQ(counts, groups.size() == 2 ? std::vector<int>({3, 2}) : std::vector<int>({3, 2, 0}));
                 EXPECT_EQ(total, 5);
             }
         }},
        {"a scale-in step sends 3 ids for the first group and 2 for the second and stops",
         [] {
             Upgrade u({"g1", "g2", "g3"});
             u.Machines("g1", 3);
             u.Machines("g2", 4);
             u.Machines("g3", 1);
             ASSERT_TRUE(u.Start());
             // Drops what the start sent, so just the messages of the step below are checked.
             u.outputs.sent.clear();
             // Direction 1 asks for a scale-in.
             int direction = 1;
             std::vector<int> counts = {3, 2, 0};
             // False says that the upgrade has more to do; the case with a limit of -1 below shows
             // the opposite result.
             EXPECT_FALSE(u.upgrade.Scale(direction, counts));
             std::vector<std::string> const program = u.outputs.To("program");
             // The third group has an old machine but a count of 0, and gets no message.
             ASSERT_EQ(program.size(), 2u);
             JSON::JIStream const first = Upgrade::Parse(program[0]);
             JSON::JIStream const second = Upgrade::Parse(program[1]);
             EXPECT_EQ(first.ReadStringView("group").ToString(), "g1");
             EXPECT_EQ(strings(first, "scalein").size(), 3u);
             EXPECT_EQ(second.ReadStringView("group").ToString(), "g2");
             // The count decides and not the view: g2 has 4 old machines and 2 are named.
             EXPECT_EQ(strings(second, "scalein").size(), 2u);
             // Ports are added under the test harness alone.
             EXPECT_FALSE(first.Exist("ports"));
             // The named machines are still in the view, so there is still something to wait for.
             EXPECT_TRUE(u.upgrade.SomethingToScalein());
         }},
        {"while an id asked to leave is in the view, steps send nothing and keep direction 1",
         [] {
             Upgrade u({"g1"}, 1);
             u.Machines("g1", 2);
             ASSERT_TRUE(u.Start());
             u.Step(); // the first scale-in
             // The first message is the scale-out sent by the start, the second the scale-in of
             // this step.
             ASSERT_EQ(u.outputs.To("program").size(), 2u);
             std::string const leaving = strings(Upgrade::Parse(u.outputs.To("program")[1]), "scalein").at(0);
             // A machine that never leaves: one event per period, nothing more sent or kept.
             for (int round = 0; round < 5; ++round) {
                 u.outputs.sent.clear();
                 gNow += 600;
                 u.Step();
                 EXPECT_TRUE(u.outputs.sent.empty()) << u.outputs.sent.front().text;
                 // Step took the old event out, so one entry means exactly one new event per step.
                 ASSERT_EQ(u.outputs.scheduled.size(), 1u);
                 EXPECT_EQ(Upgrade::Parse(u.outputs.scheduled[0].first).ReadInteger("scale"), 1);
                 // Counted from the time of the step, not from the time the previous event was
                 // due.
                 EXPECT_EQ(u.outputs.scheduled[0].second, gNow + 600);
             }
             // Once it left, the next machine is asked for.
             u.Leave(leaving);
             u.outputs.sent.clear();
             u.Step();
             ASSERT_EQ(u.outputs.To("program").size(), 1u);
             // One old machine is left, so the direction turns and its replacement is asked for
             // before it is told to go.
             EXPECT_EQ(u.outputs.To("program")[0], R"({"_":"rollingUpgrade","group":"g1","scaleout":1})");
         }},
        {"a start without old machines records the version and stays idle",
         [] {
             Upgrade u({"g1"});
             u.Machines("g1", 2, "v2");
             // True although nothing runs: the version was acceptable, there was just no work for
             // it.
             EXPECT_TRUE(u.Start("v2"));
             EXPECT_EQ(u.upgrade.GetNewPodDefVersion(), "v2");
             EXPECT_FALSE(u.upgrade.IsRunning());
             EXPECT_TRUE(u.outputs.sent.empty());
             EXPECT_TRUE(u.outputs.scheduled.empty());
         }},
        {"without a connected program a start finds no work",
         [] {
             Upgrade u({"g1"});
             u.Machines("g1", 2);
             u.outputs.connected = false;
             // The old machines are there, but with no program to carry out the steps they count
             // as no work.
             EXPECT_TRUE(u.Start());
             EXPECT_FALSE(u.upgrade.IsRunning());
             EXPECT_TRUE(u.outputs.sent.empty());
         }},
        {"a start sends the status, the freeze and the scale-out, and its step one period later",
         [] {
             Upgrade u({"g1", "g2"});
             u.Machines("g1", 2);
             u.Machines("g2", 1);
             ASSERT_TRUE(u.Start());
             EXPECT_TRUE(u.upgrade.IsRunning());
             // The status goes out once for the whole upgrade, the freeze once for each group.
             EXPECT_EQ(u.outputs.To("linked"), std::vector<std::string>{R"({"_":"rollingUpgradeStatus","running":true})"});
             std::string const freeze = R"({"_":"freeze","newVersion":"v2","status":true})";
             EXPECT_EQ(u.outputs.To("g1"), std::vector<std::string>{freeze});
             EXPECT_EQ(u.outputs.To("g2"), std::vector<std::string>{freeze});
             EXPECT_EQ(u.outputs.To("program"),
                       (std::vector<std::string>{R"({"_":"rollingUpgrade","group":"g1","scaleout":2})",
                                                 R"({"_":"rollingUpgrade","group":"g2","scaleout":1})"}));
             ASSERT_EQ(u.outputs.scheduled.size(), 1u);
             // The limit of 5 covers both groups, so nVMs holds their full sizes 2 and 1. The
             // scale-outs went out with the start, and scale 1 makes the next step the scale-in.
             EXPECT_EQ(u.outputs.scheduled[0].first, R"({"_":"rollingUpgradeScale","nVMs":[2,1],"scale":1})");
             // 1000 and one period of 600 s.
             EXPECT_EQ(u.outputs.scheduled[0].second, 1600);
         }},
        {"with 600 s and 1800 s the upgrade ends at the first event more than 1800 s after grace began",
         [] {
             Upgrade u({"g1"});
             u.Machines("g1", 1);
             ASSERT_TRUE(u.Start());
             gNow += 600;
             u.Step(); // asks g1-0 to leave
             u.Leave("g1-0");
             gNow += 600;
             // The clock stands at 2200 here, so the grace period ends at 4000.
             u.Step(); // grace begins: no old machine left
             double const began = gNow;
             EXPECT_EQ(u.upgrade.GetGraceEndTime(), began + 1800);
             int events = 0;
             // Bounded, so that an upgrade that does not end fails the count below instead of
             // looping on.
             while (u.upgrade.IsRunning() && events < 10) {
                 u.outputs.sent.clear();
                 gNow += 600;
                 u.Step();
                 ++events;
             }
             // 600, 1200 and 1800 s after are not more than 1800 s: the fourth ends it.
             EXPECT_EQ(events, 4);
             EXPECT_FALSE(u.upgrade.IsRunning());
             EXPECT_EQ(u.outputs.To("linked"),
                       std::vector<std::string>{R"({"_":"rollingUpgradeStatus","running":false})"});
             EXPECT_TRUE(u.outputs.scheduled.empty());
             // Cleared, so that a later upgrade does not start with an old end time.
             EXPECT_EQ(u.upgrade.GetGraceEndTime(), 0);
         }},
        {"a second upgrade begins with its scale-in, whatever step the first one ended on",
         [] {
             // Two ways to reach the end of the first upgrade, with the old machine gone or still
             // there; the second upgrade must behave the same after both.
             for (bool const programGoes : {false, true}) {
                 SCOPED_TRACE(programGoes ? "the program went away before its machine left"
                                          : "the last step had just asked for a scale-in");
                 Upgrade u({"g1"});
                 u.Machines("g1", 1);
                 ASSERT_TRUE(u.Start());
                 // Timers fire a little late: the grace period ends at its third event,
                 // whose step asked its group for a scale-in (of no machine).
                 double const period = 601;
                 // With 601 the scale-in is at 1601 and grace begins at 2202, ending at 4002. The
                 // events at 2803 and 3404 are too early and the one at 4005 ends it, one event
                 // sooner than with exact timers.
                 gNow += period;
                 u.Step(); // asks g1-0 to leave
                 if (programGoes)
                     u.outputs.connected = false;
                 else
                     u.Leave("g1-0");
                 ASSERT_TRUE(u.StepUntilIdle(period));
                 u.outputs.connected = true;
                 // The replacement at v2, which the next upgrade to v3 finds old. In the other run
                 // g1-0 is still at v1 and is itself the old machine.
                 if (!programGoes)
                     u.Machines("g1", 1, "v2");
                 ASSERT_TRUE(u.Start(programGoes ? "v2" : "v3"));
                 // Drops the scale-out that the second start sent, so a further one in the next
                 // step would be noticed.
                 u.outputs.sent.clear();
                 gNow += period;
                 u.Step();
                 // The machine asked for at the start came up: the old one is asked to go,
                 // again if need be, and no other machine is asked for.
                 std::string const old = programGoes ? "g1-0" : "g1-1";
                 EXPECT_EQ(u.outputs.To("program"),
                           std::vector<std::string>{R"({"_":"rollingUpgrade","group":"g1","scalein":[")" + old +
                                                    R"("]})"});
             }
         }},
        {"under the test harness period and grace are 1 s and each scale-in carries its machines' ports",
         [] {
             // Seven old machines against a limit of 5: g1 gives 4 and g2 gives 1.
             Upgrade u({"g1", "g2"}, 5, true);
             u.Machines("g1", 4);
             u.Machines("g2", 3);
             ASSERT_TRUE(u.Start());
             // 1000 and the harness period of 1 s. The clock is not moved before the step below,
             // so its event is due at 1001 as well.
             EXPECT_EQ(u.outputs.scheduled.at(0).second, 1001);
             u.outputs.sent.clear();
             u.Step();
             std::vector<std::string> const program = u.outputs.To("program");
             ASSERT_EQ(program.size(), 2u);
             size_t named = 0;
             for (std::string const& text : program) {
                 JSON::JIStream const json = Upgrade::Parse(text);
                 std::vector<std::string> const ids = strings(json, "scalein");
                 std::vector<unsigned> const ports = json.ReadUint32s("ports");
                 ASSERT_EQ(ids.size(), ports.size()) << text;
                 // Port k must belong to id k. The check looks the port up by id, so it does not
                 // depend on which machines were chosen.
                 for (size_t k = 0; k < ids.size(); ++k)
                     EXPECT_EQ(ports[k], u.ports.at(ids[k])) << text;
                 named += ids.size();
             }
             EXPECT_EQ(named, 5u);
             EXPECT_EQ(u.outputs.scheduled.at(0).second, 1001);
         }},
        {"with p = 2 and three old machines a scale-in carries 2 ids and their 2 ports",
         [] {
             // The limit lies below the size of the group, so this shows that the port list is cut
             // together with the id list.
             Upgrade u({"g1"}, 2, true);
             u.Machines("g1", 3);
             ASSERT_TRUE(u.Start());
             u.outputs.sent.clear();
             u.Step();
             ASSERT_EQ(u.outputs.To("program").size(), 1u);
             JSON::JIStream const json = Upgrade::Parse(u.outputs.To("program")[0]);
             std::vector<std::string> const ids = strings(json, "scalein");
             std::vector<unsigned> const ports = json.ReadUint32s("ports");
             ASSERT_EQ(ids.size(), 2u);
             ASSERT_EQ(ports.size(), 2u);
             EXPECT_EQ(ports[0], u.ports.at(ids[0]));
             EXPECT_EQ(ports[1], u.ports.at(ids[1]));
         }},
        {"a parallel limit of -1 counts and processes no machine",
         [] {
             Upgrade u({"g1"}, -1);
             u.Machines("g1", 3);
             EXPECT_TRUE(u.Start());
             int total = -1;
             // The group keeps its place in the list with a count of 0; the negative limit does
             // not show up as a negative count.
             EXPECT_EQ(u.Counts(total), std::vector<int>{0});
             EXPECT_EQ(total, 0);
             EXPECT_FALSE(u.upgrade.IsRunning());
             int direction = 1;
             // Counts given by hand, so Scale itself has to respect the limit. It reports true,
             // nothing left to do, and sends nothing.
             std::vector<int> counts = {3};
             EXPECT_TRUE(u.upgrade.Scale(direction, counts));
             EXPECT_TRUE(u.outputs.sent.empty());
             EXPECT_FALSE(u.upgrade.SomethingToScalein());
         }},
        {"an empty group name gets no count and no message",
         [] {
             // The empty name comes first, so an entry kept for it would shift the count of g1.
             Upgrade u({"", "g1"});
             u.Machines("", 2);
             u.Machines("g1", 1);
             ASSERT_TRUE(u.Start());
             int total = 0;
             // One count for two configured names: the list holds no place for the empty one,
             // although the view has two old machines in it.
             EXPECT_EQ(u.Counts(total), std::vector<int>{1});
             for (Sent const& s : u.outputs.sent)
                 EXPECT_EQ(s.text.find(R"("group":"")"), std::string::npos) << s.text;
             EXPECT_TRUE(u.outputs.To("").empty());
         }},
        {"a second start while running is ignored",
         [] {
             Upgrade u({"g1"});
             u.Machines("g1", 1);
             ASSERT_TRUE(u.Start("v2"));
             size_t const sent = u.outputs.sent.size();
             // Returns true like an accepted start, so the checks below are what tells that v3 was
             // dropped and the running upgrade kept its version and its one event.
             EXPECT_TRUE(u.Start("v3"));
             EXPECT_EQ(u.upgrade.GetNewPodDefVersion(), "v2");
             EXPECT_EQ(u.outputs.sent.size(), sent);
             EXPECT_EQ(u.outputs.scheduled.size(), 1u);
         }},
        {"a version that is empty, of 1 MiB or with a control byte starts nothing",
         [] {
             // The long one has 1048576 characters. The control bytes are tried at the end, where
             // a check of the first characters alone would miss them.
             for (std::string const& version :
                  {std::string(), std::string(1 << 20, 'v'), std::string("v2\n"), std::string("v\x01")}) {
                 Upgrade u({"g1"});
                 u.Machines("g1", 1);
                 EXPECT_FALSE(u.Start(version));
                 EXPECT_FALSE(u.upgrade.IsRunning());
                 // A refused version is not stored either, so a later start does not meet it.
                 EXPECT_EQ(u.upgrade.GetNewPodDefVersion(), "");
                 EXPECT_TRUE(u.outputs.sent.empty());
             }
             JSON::JIStream missing;
             // A number where a string is expected is refused like a bad version.
             ASSERT_TRUE(missing.Parse(R"({"_":"rollingUpgradeStart","newPodDefVersion":7})"));
             // Used without Init, so the message must be refused before the outputs or the view
             // are needed.
             RollingUpgrade idle;
             EXPECT_FALSE(idle.Start(missing));
         }},
    };
    for (Case const& c : cases) {
        // Adds the name to each failure inside the case. A fatal check leaves just the lambda of
        // its case, so the cases after it still run.
        SCOPED_TRACE(c.name);
        c.run();
    }
}
