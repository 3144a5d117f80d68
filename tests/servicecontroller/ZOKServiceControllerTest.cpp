// ZOKServiceController as operators and autoscalers run it: its command lines, its client
// forms against a scripted controller, its settings, the command lines it gives a
// recording ZOKHypervisor script, and the real hypervisors it starts and stops. Every
// process runs in a folder of its own on 127.0.0.1; whatever a test started there is
// killed when it ends.
#include "ZOKSocket.h"
#include "ZOKTestFiles.h"
#include "ZOKTestHypervisor.h"
#include "ZOKTestHypervisorProgram.h"
#include "ZOKTestHypervisorTool.h"
#include "ZOKTestProcess.h"
#include "ZOKTestSockets.h"
#include "ZOKTestWait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <algorithm>
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace ZOK;
using namespace ZOK::test;

namespace {

std::string const kProgram = BRANNOCK_BINARY_DIR "/programs/servicecontroller/ZOKServiceController";
// A reference and not a copy, so that it does not depend on the order in which globals of
// different source files are initialised.
std::string const& kHypervisor = kHypervisorProgram;
std::string const kRevisionAnswer = R"({"answer":427250623})";

std::string const kUsage =
    "\nUsage:\n"
    "  ZOKServiceController -h    Produce this help message.\n"
    "\n"
    "  ZOKServiceController scaleh socketPort -is_scale_out flag -max_number_of_scale_out n [-number_of_scaled_vm m]"
    " [-scale_in_instance_id id] [-v]\n"
    "    Scalein/scaleout machines.\n"
    "    Return code is 0 on success (1 on failure)\n"
    "      port : send scaleh command to the Hypervisor listening on socketPort.\n"
    "      flag : 1 to scale out (0 to scale in).\n"
    "         n : max number of VMs to scale out.\n"
    "         m : number of VMs to scale out.\n"
    "        id : VM instance id (Compute resource ID) to scale in.\n"
    "\n"
    "  ZOKServiceController run file\n"
    "    Run and wait commands.\n"
    "      file : configuration file.\n"
    "\n";

// Records every command line it is given in calls.txt of the folder it runs in, and exits
// with the status written in "fail" when that file exists.
std::string const kRecordingScript = "#!/bin/sh\n"
                                     "printf '%s\\n' \"$0 $*\" >> calls.txt\n"
                                     "[ -f fail ] && exit \"$(cat fail)\"\n"
                                     "exit 0\n";

// Holds values of two kinds. The port 1 and the version "old" have to be replaced in the file
// written for a VM, while "region", "logs" and "onlyLocalConnection" have to come through
// unchanged.
std::string const kTemplate =
    R"({"hypervisorSettingsVersion":2,"network":{"onlyLocalConnection":true,"socketPort":1},)"
    R"("deploymentInfos":{"podDefVersion":"old","region":"r1"},"logs":{"kept":true}})";

// The code stays -1 until a process has been run, a value that none of the expected exit codes
// here has.
struct Outcome {
    int code = -1;
    std::string output;
};

// The question is asked only when the connection succeeded, so a port where nothing listens gives
// false rather than an error.
bool answersRevision(int port)
{
    HypervisorTool tool(port);
    return tool.Connected() && tool.Ask(R"({"_":"revision"})") == kRevisionAnswer;
}

// The address the listener of port is bound to, as /proc/net/tcp writes it ("0100007F" for
// 127.0.0.1); empty when nothing listens there.
std::string listeningAddress(int port)
{
    // The kernel writes ports as four upper-case hex digits, so 47999 is looked for as "BB7F".
    // Four digits and the terminating zero fit the buffer for ports up to 65535.
    char hexPort[8];
    std::snprintf(hexPort, sizeof hexPort, "%04X", port);
    for (std::string const& line : linesOf(readAll("/proc/net/tcp"))) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        size_t const colon = local.find(':');
        // 0A is the kernel's code for a listening socket. It keeps out ordinary connections that
        // use the same local port, and the table's title line fails the same test.
        if (state == "0A" && colon != std::string::npos && local.substr(colon + 1) == hexPort)
            return local.substr(0, colon);
    }
    return {};
}

// Finds a hypervisor by the settings file on its command line, since a detached process is no
// child of the test. The ".json" after the number keeps port 4700 from matching 47001. The result
// is -1 when there is none, so check it before using it as a pid.
int hypervisorOn(std::string const& folder, int port)
{
    for (auto const& [pid, command] : processesIn(folder))
        if (command.find("ZOKHypervisor start tmpConfig_" + std::to_string(port) + ".json") != std::string::npos)
            return pid;
    return -1;
}

// One folder holding the controller's settings, its template and its install folder.
class ControllerTest : public ::testing::Test {
protected:
    // install is built from folder, which works because folder is declared first. VM n listens on
    // base + n, so the tests with real hypervisors use base + 1 up to base + 4.
    ControllerTest()
        : install(folder / "inst"), port(freePort()), base(freeBase(4)), hypervisorPort("ZOK_HYPERVISOR_PORT", std::nullopt),
          harness("MKZNT_PID", std::nullopt)
    {
        folder.Write("computeHypervisor.json", kTemplate);
        folder.Write("inst/ZOKHypervisor", kRecordingScript);
        // The script is written as a plain file and needs its execute permission before the
        // controller can start it by path.
        chmod((install + "/ZOKHypervisor").c_str(), 0755);
        // The values are raw JSON, which is why strings carry their own quotes. Tests can so write
        // forms that no typed setter would give, such as 1e300 or a port ending in ".9".
        settings = {{"installFolder", "\"" + install + "\""},
                    {"IPList", "\"\""},
                    {"serviceControllerPort", std::to_string(port)},
                    {"hypSocketRangeMin", std::to_string(base)},
                    {"timeToScaleOutInSeconds", "0"},
                    {"timeToScaleInInSeconds", "0"}};
    }

    ~ControllerTest() override
    {
        // The controller goes first: while it lives it could still start a hypervisor in the
        // folder that is being emptied.
        controller.reset();
        // The hypervisors it started are detached: they are found by their folder.
        for (int round = 0; round < 50 && !processesIn(folder.Path()).empty(); ++round) {
            for (auto const& [pid, command] : processesIn(folder.Path()))
                kill(pid, SIGKILL);
            // Killed processes take a moment to disappear, so the folder is looked at again after
            // 20 ms, for at most 50 rounds or about one second. What is left then fails the test.
            usleep(20000);
        }
        EXPECT_TRUE(processesIn(folder.Path()).empty());
    }

    // The real hypervisor program instead of the recording script.
    void UseRealHypervisor()
    {
        folder.Write("computeHypervisor.json", R"({"hypervisorSettingsVersion":2,"network":{"onlyLocalConnection":true}})");
        // symlink fails when its name already exists, so the recording script has to be removed
        // first.
        std::remove((install + "/ZOKHypervisor").c_str());
        ASSERT_EQ(symlink(kHypervisor.c_str(), (install + "/ZOKHypervisor").c_str()), 0);
    }

    void WriteSettings()
    {
        // The text holds just the opening brace until the first pair is added, so a size above 1
        // means that a comma is due. The result is written to sc.json, the name that Run passes
        // on.
        std::string text = "{";
        for (auto const& [key, value] : settings)
            text += (text.size() > 1 ? "," : "") + ("\"" + key + "\":" + value);
        folder.Write("sc.json", text + "}");
    }

    // Builds the command as env, the folder to change into, the variables, the program and its
    // arguments. No shell takes part, so blanks, quotes and "$(...)" in an argument reach the
    // program as they are, and relative file names are resolved in the test's folder.
    std::vector<std::string> In(std::vector<std::string> const& env, std::vector<std::string> const& args) const
    {
        std::vector<std::string> argv = {"/usr/bin/env", "-C", folder.Path()};
        argv.insert(argv.end(), env.begin(), env.end());
        argv.push_back(kProgram);
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }

    // The controller on its port, listening.
    bool Run(std::vector<std::string> const& env = {})
    {
        // Written at each start, so a test changes an entry of settings and calls Run again to try
        // it.
        WriteSettings();
        // One controller at a time: the one before is killed.
        controller = std::make_unique<Process>();
        if (!controller->Start(In(env, {"run", "sc.json"})))
            return false;
        // Started does not yet mean listening, so a connection is tried until one succeeds. The
        // probing socket closes at the end of its scope and sends nothing.
        return waitUntil([&] {
            Socket socket;
            return socket.Connect("127.0.0.1", port, false);
        });
    }

    // Runs the program to its end, for 30 seconds at most, and returns its exit code and output.
    // It serves the client forms and also a "run" that is expected to end by itself.
    Outcome Client(std::vector<std::string> const& args, std::vector<std::string> const& env = {}) const
    {
        Outcome outcome;
        outcome.code = run(In(env, args), &outcome.output, 30000);
        return outcome;
    }
    Outcome ScaleOut(int count) const
    {
        return Client({"scaleh", std::to_string(port), "-is_scale_out", "1", "-number_of_scaled_vm",
                       std::to_string(count)});
    }
    Outcome ScaleIn(std::string const& id) const
    {
        return Client({"scaleh", std::to_string(port), "-is_scale_out", "0", "-scale_in_instance_id", id});
    }
    Outcome Upgrade(std::string const& version) const
    {
        return Client({"rollingUpgrade", std::to_string(port), "-newVersion", version});
    }

    std::vector<std::string> Calls() const { return linesOf(readAll(folder / "calls.txt")); }
    // Controller and clients run in the same folder and share this log. A "run" begins it anew,
    // while clients append to it, so tests remove the file where they compare the lines of one
    // client alone.
    std::string Log() const { return readAll(folder / "ZOKServiceController.log"); }
    std::string StartLine(int vm, std::string const& links) const
    {
        return install + "/ZOKHypervisor start tmpConfig_" + std::to_string(base + vm) + ".json" +
               (vm == 1 ? " -listenOnWebSocket" : "") + " -detach -linkWith " + links + " -o ZOKServiceController.log";
    }
    // The start line as the script records it: its words, one space apart.
    std::string StartCall(int vm, std::string const& links) const
    {
        // The shell splits the command into words and the script's "$*" joins them with single
        // spaces. Runs of spaces are reduced here in the same way, so the empty list's "-linkWith
        // -o" becomes "-linkWith -o".
        std::string call;
        for (char c : StartLine(vm, links))
            if (c != ' ' || call.empty() || call.back() != ' ')
                call += c;
        return call;
    }
    // Reads the settings file that the controller wrote for one VM. It is named after the VM's
    // port: for base 5000, VM 2 has tmpConfig_5002.json.
    JSON::JIStream ConfigOf(int vm) const
    {
        JSON::JIStream config;
        config.ParseFile((folder / ("tmpConfig_" + std::to_string(base + vm) + ".json")).c_str());
        return config;
    }

    // Declared first, so it is constructed before the members that use its path and destroyed
    // after the controller that runs in it.
    TempFolder folder;
    std::string install;
    int port;
    int base;
    std::map<std::string, std::string> settings;
    std::unique_ptr<Process> controller;
    ScopedEnv hypervisorPort;
    ScopedEnv harness;
};

std::string const kStarted = R"({"command":"StartHypervisor","result":true})";
std::string const kStopped = R"({"command":"StopHypervisor","result":true})";

} // namespace

// ---- Command lines

TEST_F(ControllerTest, CommandLinesGiveTheirOutputAndExitCode)
{
    // A port of -1 in the message shows that the text "0123" was not taken as port 123.
    std::string const unreachable = "No Hypervisor was found listening on 127.0.0.1:-1";
    struct Case {
        std::vector<std::string> args;
        std::string output; // the whole output, or a part of it when partOnly
        int code;
        bool partOnly = false;
    } const cases[] = {
        {{}, kUsage, 1},
        {{"-h"}, kUsage, 1},
        {{"-is_scale_out", "-1"}, "ERROR: Invalid parameter. Invalid arguments: 'ZOKServiceController -is_scale_out -1'\n", 1},
        {{"scaleh", "5", "-is_scale_out"},
         "ERROR: Invalid parameter. Invalid arguments: 'ZOKServiceController scaleh 5 -is_scale_out'\n", 1},
        {{"-h", "scaleh", "5", "-is_scale_out", "-2", "-v"},
         "ERROR: Invalid parameter. Invalid arguments: 'ZOKServiceController -h scaleh 5 -is_scale_out -2 -v'\n", 1},
        {{"scaleh", "5", "-number_of_scaled_vm"},
         "ERROR: Invalid arguments: 'ZOKServiceController scaleh 5 -number_of_scaled_vm'\n", 1},
        {{"rollingUpgrade"}, "ERROR: Invalid arguments: 'ZOKServiceController rollingUpgrade'\n", 1},
        {{"scaleh", "5", "-v"}, "ERROR: Invalid arguments: 'ZOKServiceController scaleh 5 -v'\n", 1},
        {{"scaleh", "5", "-q"}, "ERROR: Invalid arguments: 'ZOKServiceController scaleh 5 -q'\n", 1},
        {{"x"}, "ERROR: Unknown command: 'x'\n\n" + kUsage, 1},
        {{"-v"}, "ERROR: Unknown command: '-v'\n\n" + kUsage, 1},
        {{"scaleh", "0123", "-is_scale_out", "1"}, "scale out 0 VMs\n", 1, true},
        {{"scaleh", "0123", "-is_scale_out", "1"}, unreachable, 1, true},
        {{"-q", "scaleh", "0123", "-is_scale_out", "1"}, "", 1},
        {{"-q", "x"}, "", 1},
        {{"-q", "-is_scale_out"}, "", 1},
    };
    // "scaleh 0123" appears twice because a partial case looks for one piece of output: first the
    // line announcing the action, then the message that nothing was reached.
    for (Case const& c : cases) {
        Outcome const got = Client(c.args);
        std::string const shown = ::testing::PrintToString(c.args);
        EXPECT_EQ(got.code, c.code) << shown;
        if (c.partOnly)
            EXPECT_NE(got.output.find(c.output), std::string::npos) << shown << got.output;
        else
            EXPECT_EQ(got.output, c.output) << shown;
    }
    // A client that reaches nothing writes no log of its own.
    EXPECT_EQ(Log(), "");
}

TEST_F(ControllerTest, APortNotWrittenAsItReadsReachesNoController)
{
    // Something listens on the port each text would read as: only the exact form is taken.
    TestHypervisor listening;
    ASSERT_TRUE(listening.Listening());
    std::string const p = std::to_string(listening.Port());
    // The forms are a leading zero, a sign, blanks on either side, a trailing letter, a number too
    // large and an empty text. Each has to be reported as port -1.
    for (std::string const& text : {"0" + p, "+" + p, " " + p, p + " ", p + "x", "-" + p, std::string("99999999999999999999"),
                                    std::string("")}) {
        Outcome const got = Client({"scaleh", text, "-is_scale_out", "0"});
        EXPECT_EQ(got.code, 1) << "'" << text << "'";
        EXPECT_NE(got.output.find("127.0.0.1:-1"), std::string::npos) << "'" << text << "' " << got.output;
    }
    // Had one of the texts been read as the number it resembles, its client would have connected
    // here. The empty list shows that none did.
    EXPECT_TRUE(listening.Clients().empty());
}

// ---- Client forms against a scripted controller

struct ScriptedController : ControllerTest {
    // Sets up a controller whose answers the test chooses. Its lambdas capture this object, so
    // they use the members below whenever a client's request comes in.
    ScriptedController()
    {
        // The controller never answers "createNode".
        hypervisor.SetSetIdAnswer([](int, JSON::JIStream const&) { return std::nullopt; });
        hypervisor.SetRequestAnswer([this](HypervisorMessage const& request) -> std::optional<RequestAnswer> {
            // Requests arrive while the test goes on by itself, so the list is guarded here and in
            // the two accessors. The text is recorded before the answer goes out: once a client
            // has its answer, its request can be read.
            std::lock_guard<std::mutex> lock(mutex);
            requests.push_back(request.text);
            return RequestAnswer{answer};
        });
        p = std::to_string(hypervisor.Port());
    }
    TestHypervisor hypervisor;
    // Tests assign this without taking the mutex, so change it only while no client is running.
    // Client blocks until its process has ended, which makes the time between two calls the right
    // one.
    std::string answer;
    std::vector<std::string> Requests()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return requests;
    }
    void ClearRequests()
    {
        std::lock_guard<std::mutex> lock(mutex);
        requests.clear();
    }
    std::mutex mutex;
    std::vector<std::string> requests;
    std::string p;
};

TEST_F(ScriptedController, TheAnswerBecomesTheOutputTheLogAndTheExitCode)
{
    // In these cases the exit code goes with the printed text: "ERROR ABORT" gives 99, "ERROR"
    // alone gives 2 and anything else 0. An answer with a false result, or one that is not JSON,
    // is printed as a bare ERROR and its details go to the log.
    struct Case {
        std::string answer;
        int code;
        std::string printed;
        std::string logged;
    } const cases[] = {
        {kStarted, 0, kStarted, ""},
        {R"({"command":"StartHypervisor"})", 0, R"({"command":"StartHypervisor"})", ""},
        {R"({"command":"StartHypervisor","result":false,"error":"no room"})", 2, "ERROR",
         "[ERROR] StartHypervisor FAILED with error: no room\n"},
        {"not json", 2, "ERROR", "[ERROR] The ServiceController received an invalid message: not json\n"},
        {"", 2, "ERROR", "[ERROR] The ServiceController received an invalid message: \n"},
        {R"({"why":"ERROR ABORT"})", 99, R"({"why":"ERROR ABORT"})", ""},
        {R"({"why":"ERROR"})", 2, R"({"why":"ERROR"})", ""},
        // What the log quotes of an answer stays on one line.
        {R"({"command":"Start\nHypervisor","result":false,"error":"line\u000abreak\u007f"})", 2, "ERROR",
         "[ERROR] Start\\u000aHypervisor FAILED with error: line\\u000abreak\\u007f\n"},
    };
    for (Case const& c : cases) {
        // Clients append to the log, so without this the comparison below would also see the lines
        // of earlier cases.
        std::remove((folder / "ZOKServiceController.log").c_str());
        answer = c.answer;
        Outcome const got = Client({"scaleh", p, "-is_scale_out", "1", "-number_of_scaled_vm", "3"});
        EXPECT_EQ(got.code, c.code) << c.answer;
        EXPECT_EQ(got.output, "scale out 3 VMs\n" + c.printed + "\n") << c.answer;
        EXPECT_EQ(Log(), c.logged) << c.answer;
    }
    // The request went without any "setId" from the controller.
    ASSERT_FALSE(Requests().empty());
    // The command line gave no -max_number_of_scale_out, so the 100 in the request is the client's
    // default.
    EXPECT_EQ(Requests()[0], R"({"_":"StartHypervisor","maxNumberOfScaleOut":100,"numberOfScaledVms":3})");
    for (HypervisorMessage const& m : hypervisor.Messages())
        EXPECT_NE(m.name, "setId");
}

TEST_F(ScriptedController, EachFormSendsItsRequest)
{
    answer = kStarted;
    // Numbers are read leniently: "  12abc" gives 12, and values out of range stop at the limits
    // of a 32-bit int, so 99999999999 becomes 2147483647. A flag of 7 scales out like 1, and with
    // no flag the request is a scale-in with an empty id.
    struct Case {
        std::vector<std::string> args;
        std::string printed;
        std::string request;
    } const cases[] = {
        {{"scaleh", p, "-is_scale_out", "7", "-number_of_scaled_vm", "2", "-max_number_of_scale_out", "5"},
         "scale out 2 VMs", R"({"_":"StartHypervisor","maxNumberOfScaleOut":5,"numberOfScaledVms":2})"},
        {{"scaleh", p, "-number_of_scaled_vm", "99999999999", "-max_number_of_scale_out", "-99999999999x",
          "-is_scale_out", "1"},
         "scale out 2147483647 VMs",
         R"({"_":"StartHypervisor","maxNumberOfScaleOut":-2147483648,"numberOfScaledVms":2147483647})"},
        {{"scaleh", p, "-number_of_scaled_vm", "  12abc", "-is_scale_out", "1"}, "scale out 12 VMs",
         R"({"_":"StartHypervisor","maxNumberOfScaleOut":100,"numberOfScaledVms":12})"},
        {{"scaleh", p, "-is_scale_out", "0", "-scale_in_instance_id", "i-compute_2"}, "scale in i-compute_2",
         R"({"_":"StopHypervisor","instanceId":"i-compute_2"})"},
        {{"scaleh", p, "-is_scale_out", "0", "-scale_in_instance_id", "a\"b"}, "scale in a\"b",
         R"({"_":"StopHypervisor","instanceId":"a\"b"})"},
        {{"scaleh", p}, "scale in ", R"({"_":"StopHypervisor","instanceId":""})"},
        {{"rollingUpgrade", p, "-newVersion", "v2"}, "rollingUpgrade v2", R"({"_":"RollingUpgrade","newVersion":"v2"})"},
    };
    for (Case const& c : cases) {
        // Emptied before each client, so the size check below also shows that one command line
        // sends exactly one request.
        ClearRequests();
        Outcome const got = Client(c.args);
        EXPECT_EQ(got.code, 0) << c.printed;
        EXPECT_EQ(got.output, c.printed + "\n" + kStarted + "\n");
        ASSERT_EQ(Requests().size(), 1u) << c.printed;
        EXPECT_EQ(Requests()[0], c.request);
    }
}

TEST_F(ScriptedController, QuietClientsPrintNothingAndStillLog)
{
    // A refused request is used because it leaves something to see: -q silences the output, but
    // the exit code 2 and the log line remain.
    answer = R"({"command":"RollingUpgrade","result":false,"error":"no"})";
    Outcome const got = Client({"-q", "rollingUpgrade", p, "-newVersion", "v3"});
    EXPECT_EQ(got.code, 2);
    EXPECT_EQ(got.output, "");
    EXPECT_EQ(Log(), "[ERROR] RollingUpgrade FAILED with error: no\n");
}

// ---- Settings

TEST_F(ControllerTest, SettingsThatCannotBeUsedEndTheRunWith3)
{
    // The inside of a valid settings object, without braces. Each case adds the one thing that is
    // wrong, and the second case merely leaves the closing brace off.
    std::string const good = "\"installFolder\":\"" + install + "\",\"serviceControllerPort\":" + std::to_string(port);
    // Holds its port for the length of the test, so that the last case asks the controller for one
    // that is already in use.
    TestListener taken;
    // A known key with a value of the wrong type is reported as an unknown key, just as "foo" is.
    // Without a port the controller tries -1, and 1e300 is cut to 2147483647 before it is refused.
    struct Case {
        std::string file;    // the settings file's content; none for "missing"
        std::string logged;  // the log's one line
    } const cases[] = {
        {"missing", "Invalid ServiceController settings: Unable to read configuration file sc.json"},
        {"{" + good, "Invalid ServiceController settings: Unable to parse configuration file sc.json"},
        {"[1]", "Invalid ServiceController settings: Unable to parse configuration file sc.json"},
        {"{" + good + ",\"foo\":1}", "Invalid ServiceController settings: Invalid configuration file sc.json. Unknown key: foo"},
        {"{" + good + ",\"IPList\":[\"a\"]}",
         "Invalid ServiceController settings: Invalid configuration file sc.json. Unknown key: IPList"},
        {"{\"installFolder\":5}",
         "Invalid ServiceController settings: Invalid configuration file sc.json. Unknown key: installFolder"},
        {"{\"serviceControllerPort\":\"1\"}",
         "Invalid ServiceController settings: Invalid configuration file sc.json. Unknown key: serviceControllerPort"},
        {"{" + good + ",\"version\":true}",
         "Invalid ServiceController settings: Invalid configuration file sc.json. Unknown key: version"},
        {"{" + good + ",\"a\\nb\":1}",
         "Invalid ServiceController settings: Invalid configuration file sc.json. Unknown key: a\\u000ab"},
        {"{\"installFolder\":\"x\"}", "The ServiceController can't listen on port -1"},
        {"{\"serviceControllerPort\":0}", "The ServiceController can't listen on port 0"},
        {"{\"serviceControllerPort\":65536}", "The ServiceController can't listen on port 65536"},
        {"{\"serviceControllerPort\":1e300}", "The ServiceController can't listen on port 2147483647"},
        {"{\"serviceControllerPort\":" + std::to_string(taken.Port()) + "}",
         "The ServiceController can't listen on port " + std::to_string(taken.Port())},
    };
    for (Case const& c : cases) {
        // Removes the file of the previous case, so that the "missing" case really finds none.
        std::remove((folder / "sc.json").c_str());
        if (c.file != "missing")
            folder.Write("sc.json", c.file);
        Outcome const got = Client({"run", "sc.json"});
        EXPECT_EQ(got.code, 3) << c.file;
        // The whole log is compared although it is not removed between cases, which holds because
        // each "run" starts it afresh.
        EXPECT_EQ(Log(), "[ERROR] " + c.logged + "\n") << c.file;
    }
}

TEST_F(ControllerTest, ListensOnLoopbackOnlyWithTruncatedNumbers)
{
    // The fraction has to be cut off and not rounded: 5000.9 means port 5000. Run already depends
    // on that, as it probes the whole number.
    settings["serviceControllerPort"] = std::to_string(port) + ".9";
    // A number is accepted for "version", where the test above has true refused, and "$schema" is
    // let through.
    settings["version"] = "3";
    settings["$schema"] = "\"any\"";
    ASSERT_TRUE(Run()) << controller->Output();
    EXPECT_EQ(listeningAddress(port), "0100007F");
}

// ---- Commands, against the recording script

TEST_F(ControllerTest, StartsAndStopsHypervisorsByTheirCommandLines)
{
    settings["hypWebSocket"] = "47999";
    ASSERT_TRUE(Run()) << controller->Output();
    // Two VMs start, none is added, and VM 2 is stopped. The next start gives VM 3, still with the
    // old version. After the upgrade to "v2" the refused empty version changes nothing, so VM 4
    // gets "v2".
    EXPECT_EQ(ScaleOut(2).code, 0);
    EXPECT_EQ(ScaleOut(0).output, "scale out 0 VMs\n" + kStarted + "\n");
    EXPECT_EQ(ScaleIn("i-compute_2").output, "scale in i-compute_2\n" + kStopped + "\n");
    EXPECT_EQ(ScaleOut(1).code, 0);
    EXPECT_EQ(Upgrade("v2").code, 0);
    Outcome const empty = Upgrade("");
    EXPECT_EQ(empty.code, 2);
    EXPECT_EQ(ScaleOut(1).code, 0);

    // Each machine brings its own leading space, as in the controller's list. VM 2 is not linked
    // with VM 1, which the same request started. VM 3 gets VM 1 alone because VM 2 was stopped by
    // then, and VM 4 gets VMs 1 and 3.
    std::string const p1 = " 127.0.0.1:" + std::to_string(base + 1);
    std::string const p3 = " 127.0.0.1:" + std::to_string(base + 3);
    std::vector<std::string> const expected = {
        StartCall(1, ""),
        StartCall(2, ""),
        install + "/ZOKHypervisor stop " + std::to_string(base + 2),
        // VM numbers are not given back: the next start is VM 3.
        StartCall(3, p1),
        StartCall(4, p1 + p3),
    };
    // The stop is not waited for: its line may come a little later.
    ASSERT_TRUE(waitUntil([&] { return Calls().size() == expected.size(); })) << readAll(folder / "calls.txt");
    std::vector<std::string> calls = Calls();
    // The line of the stop may land anywhere after the second start, so both lists are sorted and
    // compared as sets of lines rather than in order.
    std::vector<std::string> sortedCalls = calls, sortedExpected = expected;
    std::sort(sortedCalls.begin(), sortedCalls.end());
    std::sort(sortedExpected.begin(), sortedExpected.end());
    EXPECT_EQ(sortedCalls, sortedExpected);

    JSON::JIStream const first = ConfigOf(1);
    // The template's port 1 has been replaced by base + 1. The checks that follow tell the values
    // filled in for each VM from those kept from the template.
    EXPECT_EQ(first.ReadObject("network").ReadInteger("socketPort"), base + 1);
    EXPECT_EQ(first.ReadObject("network").ReadInteger("webSocketPort"), 47999);
    EXPECT_TRUE(first.ReadObject("network").ReadBoolean("onlyLocalConnection"));
    EXPECT_TRUE(first.ReadObject("logs").ReadBoolean("kept"));
    EXPECT_EQ(first.ReadInteger("hypervisorSettingsVersion"), 2);
    JSON::JIStream const deployment = first.ReadObject("deploymentInfos");
    // The template says "old", so this is the version that the controller uses until a
    // RollingUpgrade names another.
    EXPECT_EQ(deployment.ReadStringView("podDefVersion").ToString(), "20.0.0_small");
    EXPECT_EQ(deployment.ReadStringView("vmInstanceID").ToString(), "i-compute_1");
    EXPECT_EQ(deployment.ReadStringView("vmInstanceName").ToString(), "compute_1");
    EXPECT_EQ(deployment.ReadInteger("vmInstanceNumber"), 1);
    EXPECT_EQ(deployment.ReadStringView("region").ToString(), "r1");
    // The web socket port goes to the first VM only, matching the -listenOnWebSocket of its
    // command line.
    JSON::JIStream const second = ConfigOf(2);
    EXPECT_FALSE(second.ReadObject("network").Exist("webSocketPort"));
    EXPECT_EQ(second.ReadObject("deploymentInfos").ReadStringView("vmInstanceID").ToString(), "i-compute_2");
    // The stopped VM's file stays; a version counts from the next start on, and the empty
    // one changed nothing.
    EXPECT_TRUE(ConfigOf(2).Exist("network"));
    EXPECT_EQ(ConfigOf(3).ReadObject("deploymentInfos").ReadStringView("podDefVersion").ToString(), "20.0.0_small");
    EXPECT_EQ(ConfigOf(4).ReadObject("deploymentInfos").ReadStringView("podDefVersion").ToString(), "v2");
    EXPECT_EQ(ConfigOf(4).ReadObject("deploymentInfos").ReadInteger("vmInstanceNumber"), 4);
    EXPECT_EQ(Log(), "[ERROR] RollingUpgrade FAILED with error: RollingUpgrade: newVersion is empty !\n");

    // The command line as written, shown by a start that fails: an empty IPList, then a
    // space before each running machine.
    folder.Write("fail", "1");
    // Removes the line about the empty version, so that what follows is the failed start alone.
    std::remove((folder / "ZOKServiceController.log").c_str());
    EXPECT_EQ(ScaleOut(1).code, 2);
    std::string const p4 = " 127.0.0.1:" + std::to_string(base + 4);
    // The log quotes the command before a shell has split it, so the two spaces after -linkWith
    // can be seen here, while calls.txt cannot show them.
    EXPECT_NE(Log().find("-detach -linkWith  127.0.0.1:" + std::to_string(base + 1) + p3 + p4 + " -o "),
              std::string::npos)
        << Log();
}

TEST_F(ControllerTest, TheOperatorsLinkListComesFirst)
{
    settings["IPList"] = "\"127.0.0.1:9\"";
    ASSERT_TRUE(Run()) << controller->Output();
    EXPECT_EQ(ScaleOut(1).code, 0);
    EXPECT_EQ(ScaleOut(1).code, 0);
    // The configured list stays in front, and each running machine follows it after one space.
    EXPECT_EQ(Calls(), (std::vector<std::string>{StartCall(1, "127.0.0.1:9"),
                                                 StartCall(2, "127.0.0.1:9 127.0.0.1:" + std::to_string(base + 1))}));
    // Without "hypWebSocket" the first VM keeps the template's network but for its port.
    EXPECT_FALSE(ConfigOf(1).ReadObject("network").Exist("webSocketPort"));
    EXPECT_EQ(ConfigOf(1).ReadObject("network").ReadInteger("socketPort"), base + 1);
}

TEST_F(ControllerTest, AStartThatFailsEndsTheRequestAtThatVm)
{
    ASSERT_TRUE(Run()) << controller->Output();
    std::string const templateText = kTemplate;
    struct Case {
        std::string fail;          // the script's exit status, when it fails
        std::string templateText;  // "missing" removes it
        int hypSocketRangeMin;
        int count;
        std::string error;
        int started;               // command lines run
    } const cases[] = {
        {"1", templateText, base, 2, "The ServiceController can't start '" + StartLine(1, "") + "' (exit status 1)", 1},
        {"", "missing", base, 1, "The ServiceController can't read the template computeHypervisor.json", 0},
        {"", "{\"network\":", base, 1, "The ServiceController can't parse the template computeHypervisor.json", 0},
        {"", "[]", base, 1, "The ServiceController can't parse the template computeHypervisor.json", 0},
    };
    // One controller serves all the cases, so a template changed between two requests has to take
    // effect: it is read again at a start, not kept from the beginning. No case registers a VM, so
    // the number is 1 each time.
    for (Case const& c : cases) {
        // The calls, the failure switch and the template of the case before are cleared, so that
        // the counts and messages below belong to this case alone.
        std::remove((folder / "calls.txt").c_str());
        std::remove((folder / "fail").c_str());
        std::remove((folder / "computeHypervisor.json").c_str());
        if (!c.fail.empty())
            folder.Write("fail", c.fail);
        if (c.templateText != "missing")
            folder.Write("computeHypervisor.json", c.templateText);
        std::remove((folder / "ZOKServiceController.log").c_str());
        EXPECT_EQ(ScaleOut(c.count).code, 2) << c.error;
        EXPECT_EQ(Log(), "[ERROR] StartHypervisor FAILED with error: " + c.error + "\n");
        // The first case asks for two VMs and runs one command: the request ends at the VM that
        // fails. In the template cases the failure comes before a command is run.
        EXPECT_EQ(Calls().size(), static_cast<size_t>(c.started)) << c.error;
    }
    // A settings file that cannot be written (a folder stands in its place) is reported.
    std::remove((folder / "fail").c_str());
    folder.Write("computeHypervisor.json", kTemplate);
    std::remove((folder / "calls.txt").c_str());
    std::string const blocked = "tmpConfig_" + std::to_string(base + 1) + ".json";
    // The first case may have left a settings file of this name, and mkdir would fail on it.
    std::remove((folder / blocked).c_str());
    ASSERT_EQ(mkdir((folder / blocked).c_str(), 0755), 0);
    std::remove((folder / "ZOKServiceController.log").c_str());
    EXPECT_EQ(ScaleOut(1).code, 2);
    // rfind with position 0 looks at the start of the text only, so 0 means that the log begins
    // with this message. The reason after the colon comes from the system and is left unchecked.
    EXPECT_EQ(Log().rfind("[ERROR] StartHypervisor FAILED with error: The ServiceController can't write " + blocked +
                              ": ",
                          0),
              0u)
        << Log();
    EXPECT_TRUE(Calls().empty());
    // The folder has to go, or the start expected to succeed below could not write its settings
    // either.
    rmdir((folder / blocked).c_str());

    // None was registered: the next start is VM 1 again, and stopping it is refused.
    EXPECT_EQ(ScaleIn("i-compute_1").code, 2);
    EXPECT_EQ(ScaleOut(1).code, 0);
    EXPECT_EQ(Calls(), std::vector<std::string>{StartCall(1, "")});
}

TEST_F(ControllerTest, PortsOutsideOneTo65535AreNotStarted)
{
    // The port is the configured minimum plus the VM number. 65532 gives 65533 to 65535 for three
    // VMs and fails at 65536 for the fourth. 1e300 is first cut to 2147483647, and adding 1 gives
    // 2147483648 without wrapping round. A missing minimum behaves as -1, hence port 0.
    struct Case {
        std::string hypSocketRangeMin; // absent when empty
        int count;
        std::string error;
        int started;
    } const cases[] = {
        {"", 1, "The ServiceController can't use port 0 for i-compute_1", 0},
        {"65535", 1, "The ServiceController can't use port 65536 for i-compute_1", 0},
        {"65532", 5, "The ServiceController can't use port 65536 for i-compute_4", 3},
        {"1e300", 1, "The ServiceController can't use port 2147483648 for i-compute_1", 0},
        {"-1e300", 1, "The ServiceController can't use port -2147483647 for i-compute_1", 0},
    };
    for (Case const& c : cases) {
        std::remove((folder / "calls.txt").c_str());
        // Takes out the value set by the fixture or the previous case, so that an empty entry
        // really means an absent key.
        settings.erase("hypSocketRangeMin");
        if (!c.hypSocketRangeMin.empty())
            settings["hypSocketRangeMin"] = c.hypSocketRangeMin;
        // Each case gets a new controller, which counts VMs from 1 again and begins a new log.
        ASSERT_TRUE(Run()) << controller->Output();
        EXPECT_EQ(ScaleOut(c.count).code, 2) << c.error;
        EXPECT_EQ(Log(), "[ERROR] StartHypervisor FAILED with error: " + c.error + "\n");
        EXPECT_EQ(Calls().size(), static_cast<size_t>(c.started)) << c.error;
        // The VMs started before the failure stay registered.
        if (c.started) {
            // Stopping the last VM that was started succeeds only if it is still known. For the
            // 65532 case that is VM 3.
            EXPECT_EQ(ScaleIn("i-compute_" + std::to_string(c.started)).code, 0);
        }
    }
}

TEST_F(ControllerTest, SleepsFollowTheSimulatedClockAndAnUnknownInstanceAnswersAtOnce)
{
    // 2000 s at 1000 times the speed: 2 s, also for no VM at all.
    settings["timeToScaleOutInSeconds"] = "2000";
    // A scale-in that sleeps would outlast every wait of this test.
    settings["timeToScaleInInSeconds"] = "1e300";
    ASSERT_TRUE(Run({"ZOK_SIMULATION=1000"})) << controller->Output();
    auto const before = std::chrono::steady_clock::now();
    EXPECT_EQ(ScaleOut(0).code, 0);
    // 2000 simulated seconds at 1000 times the speed are 2 real ones. The bound is 100 ms lower,
    // to leave room for timing differences.
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(1900));
    Outcome const unknown = ScaleIn("i-compute_1");
    // Coming back at all shows that the instance is looked up before the sleep, since 1e300
    // seconds would not end within the client's 30 second limit.
    EXPECT_EQ(unknown.code, 2);
    EXPECT_EQ(unknown.output, "scale in i-compute_1\nERROR\n");
    EXPECT_EQ(Log(), "[ERROR] StopHypervisor FAILED with error: The ServiceController can't find the machine i-compute_1\n");

    // A known instance's stop sleeps first.
    settings["timeToScaleInInSeconds"] = "2000";
    // Scaling out no longer sleeps, so the time measured below belongs to the stop alone.
    settings["timeToScaleOutInSeconds"] = "0";
    ASSERT_TRUE(Run({"ZOK_SIMULATION=1000"})) << controller->Output();
    EXPECT_EQ(ScaleOut(1).code, 0);
    auto const stopping = std::chrono::steady_clock::now();
    EXPECT_EQ(ScaleIn("i-compute_1").code, 0);
    EXPECT_GE(std::chrono::steady_clock::now() - stopping, std::chrono::milliseconds(1900));
}

TEST_F(ControllerTest, IgnoredCommandsLeaveNoAnswerAndNoLogAndStopOrCloseEndTheRun)
{
    // Each ending gets a controller of its own, since the loop's last command makes the process
    // exit.
    for (char const* ending : {"stop", "close"}) {
        ASSERT_TRUE(Run()) << controller->Output();
        HypervisorTool tool(port);
        ASSERT_TRUE(tool.Connected());
        for (char const* ignored : {"exit", "processEnd", "clientClosed", "createNode", "clientRemoved"})
            ASSERT_TRUE(tool.Say(std::string(R"({"_":")") + ignored + R"(","data":1})"));
        // An empty text after 300 ms means that none of the five commands was answered. They must
        // not appear in the log either.
        EXPECT_EQ(tool.ReadText(300), "");
        EXPECT_EQ(Log(), "");
        // This message and the next are logged but not answered, so the first text to come back
        // belongs to the RollingUpgrade after them. Reading that answer also makes sure that both
        // lines are in the log before it is compared.
        ASSERT_TRUE(tool.Say(R"({"_":"unknown\u0001"})"));
        ASSERT_TRUE(tool.Say("not json\n"));
        ASSERT_TRUE(tool.Say(R"({"_":"RollingUpgrade","newVersion":"v9"})"));
        EXPECT_EQ(tool.ReadText(), R"({"command":"RollingUpgrade","result":true})");
        EXPECT_EQ(Log(), "[ERROR] The ServiceController received an unknown command: unknown\\u0001\n"
                         "[ERROR] The ServiceController received an invalid message: not json\\u000a\n");
        ASSERT_TRUE(tool.Say(std::string(R"({"_":")") + ending + "\"}"));
        EXPECT_EQ(controller->Wait(15000), 1) << ending;
    }
}

TEST_F(ControllerTest, BadRequestsRunNothingButTheFixedCommandLines)
{
    ASSERT_TRUE(Run()) << controller->Output();
    HypervisorTool tool(port);
    ASSERT_TRUE(tool.Connected());
    // One mebibyte of a single letter, far beyond what a 16-bit frame length can express, to show
    // that a very long id is answered like any other.
    std::string const huge(1 << 20, 'i');
    std::string const started = R"({"command":"StartHypervisor","result":true})";
    // A count that is absent, negative or not a number starts nothing and still reports success.
    // An id or version that is not a string is treated as empty. The ids containing "$(touch x)"
    // or backquotes would create files if a shell ever saw them.
    struct Case {
        std::string request;
        std::string answer; // its start, when it holds the request's own text
    } const cases[] = {
        {R"({"_":"StartHypervisor"})", started},
        {R"({"_":"StartHypervisor","numberOfScaledVms":"2"})", started},
        {R"({"_":"StartHypervisor","numberOfScaledVms":-5})", started},
        {R"({"_":"StartHypervisor","numberOfScaledVms":[1]})", started},
        {R"({"_":"StopHypervisor"})", R"({"command":"StopHypervisor","error":"The ServiceController can't find the machine ","result":false})"},
        {R"({"_":"StopHypervisor","instanceId":7})", R"({"command":"StopHypervisor","error":"The ServiceController can't find the machine ","result":false})"},
        {R"j({"_":"StopHypervisor","instanceId":"$(touch x)"})j",
         R"j({"command":"StopHypervisor","error":"The ServiceController can't find the machine $(touch x)","result":false})j"},
        {R"({"_":"StopHypervisor","instanceId":"a\"b\n`touch y`"})",
         R"({"command":"StopHypervisor","error":"The ServiceController can't find the machine a\"b\n`touch y`","result":false})"},
        {R"({"_":"StopHypervisor","instanceId":")" + huge + "\"}",
         R"({"command":"StopHypervisor","error":"The ServiceController can't find the machine iiii)"},
        {R"({"_":"RollingUpgrade","newVersion":3})", R"({"command":"RollingUpgrade","error":"RollingUpgrade: newVersion is empty !","result":false})"},
        {R"({"_":7})", ""},
        {R"({"numberOfScaledVms":2})", ""},
    };
    for (Case const& c : cases) {
        ASSERT_TRUE(tool.Say(c.request));
        std::string const got = tool.ReadText(c.answer.empty() ? 300 : 10000);
        // Only the beginning is compared, because the answer to the huge request repeats its id in
        // full.
        EXPECT_EQ(got.substr(0, c.answer.size()), c.answer) << c.request.substr(0, 80);
    }
    // The client form quotes at most 1024 bytes of an error in its one log line.
    std::string const longId(100000, 'j');
    EXPECT_EQ(ScaleIn(longId).code, 2);
    EXPECT_EQ(ScaleIn("$(touch z)\nx").code, 2);
    EXPECT_EQ(ScaleOut(1).code, 0);
    std::vector<std::string> const log = linesOf(Log());
    // The first two lines are the controller's, for the two requests without a usable "_". The
    // other two are the clients', one for each refused stop. The successful start adds nothing.
    ASSERT_EQ(log.size(), 4u) << Log().substr(0, 2000);
    for (std::string const& line : log) {
        EXPECT_EQ(line.rfind("[ERROR] ", 0), 0u) << line.substr(0, 100);
        // The prefix takes 42 bytes and the quoted error at most 1024, so 1200 leaves some room
        // while still catching a line that was not cut.
        EXPECT_LT(line.size(), 1200u);
    }
    EXPECT_EQ(log[2].substr(log[2].size() - 3), "...");
    EXPECT_EQ(log[3], "[ERROR] StopHypervisor FAILED with error: The ServiceController can't find the machine "
                      "$(touch z)\\u000ax");
    // The one command run is the ordinary start just above. None of the malformed requests led to
    // another.
    EXPECT_EQ(Calls(), std::vector<std::string>{StartCall(1, "")});
    for (char const* name : {"x", "y", "z"})
        EXPECT_FALSE(std::ifstream(folder / name).good()) << name;
}

TEST_F(ControllerTest, ASilentPeerOrGarbageKeepsNoClientFromItsAnswer)
{
    ASSERT_TRUE(Run()) << controller->Output();
    // Three peers stay connected while a normal client asks: one never sends a byte, one stops in
    // the middle of a frame header, and one sends bytes that make no sensible frame.
    HypervisorTool silent(port);
    HypervisorTool halfFrame(port);
    HypervisorTool garbage(port);
    ASSERT_TRUE(silent.Connected() && halfFrame.Connected() && garbage.Connected());
    // 0x7E announces two length bytes and just one follows, so the controller cannot yet know how
    // long this frame is. The size is given as 3 so that exactly these bytes are sent.
    ASSERT_TRUE(halfFrame.Write(std::string("\x82\x7e\x10", 3)));
    ASSERT_TRUE(garbage.Write(std::string(4096, '\xff')));
    EXPECT_EQ(Upgrade("v5").output, "rollingUpgrade v5\n{\"command\":\"RollingUpgrade\",\"result\":true}\n");
}

// ---- Real hypervisors

TEST_F(ControllerTest, RealHypervisorsStartLinkedStopAndTakeTheNewVersion)
{
    UseRealHypervisor();
    // Its hypervisors listen where their settings say, whatever the controller was given.
    ASSERT_TRUE(Run({"ZOK_HYPERVISOR_PORT=" + std::to_string(freePort())})) << controller->Output();
    EXPECT_EQ(ScaleOut(1).code, 0) << Log();
    EXPECT_EQ(ScaleOut(1).code, 0) << Log();
    EXPECT_TRUE(answersRevision(base + 1));
    EXPECT_TRUE(answersRevision(base + 2));
    // When no hypervisor is found the pid is -1, the lookup gives an empty command line, and the
    // check below fails instead of reading some other process.
    std::string const second = processesIn(folder.Path())[hypervisorOn(folder.Path(), base + 2)];
    EXPECT_NE(second.find("-linkWith 127.0.0.1:" + std::to_string(base + 1) + " -o"), std::string::npos) << second;

    EXPECT_EQ(ScaleIn("i-compute_1").output, "scale in i-compute_1\n" + kStopped + "\n");
    // The stop is answered before the hypervisor has ended, so its process is waited for, with up
    // to 30 seconds for a real shutdown.
    EXPECT_TRUE(waitUntil([&] { return hypervisorOn(folder.Path(), base + 1) < 0; }, 30000));
    EXPECT_FALSE(answersRevision(base + 1));

    EXPECT_EQ(Upgrade("v2").code, 0);
    EXPECT_EQ(ScaleOut(1).code, 0) << Log();
    EXPECT_TRUE(answersRevision(base + 3));
    // The version given between the two starts shows in the file of VM 3, so real hypervisors
    // start with it too.
    EXPECT_EQ(ConfigOf(3).ReadObject("deploymentInfos").ReadStringView("podDefVersion").ToString(), "v2");
}

TEST_F(ControllerTest, TheControllerOutlivesItsHypervisorsAndTheyOutliveIt)
{
    UseRealHypervisor();
    ASSERT_TRUE(Run()) << controller->Output();
    for (int vm = 1; vm <= 3; ++vm)
        ASSERT_EQ(ScaleOut(1).code, 0) << Log();
    int const killed = hypervisorOn(folder.Path(), base + 2);
    // This has to stop the test when nothing was found: kill with a pid of -1 would signal every
    // process that the user is allowed to signal.
    ASSERT_GT(killed, 0);
    kill(killed, SIGKILL);
    EXPECT_TRUE(waitUntil([&] { return !answersRevision(base + 2); }));
    // VM 2 was killed behind the controller's back, and a further start still has to succeed, as
    // VM 4.
    EXPECT_EQ(ScaleOut(1).code, 0) << Log();
    EXPECT_TRUE(answersRevision(base + 4));
    EXPECT_EQ(ScaleIn("i-compute_3").code, 0);
    EXPECT_TRUE(waitUntil([&] { return hypervisorOn(folder.Path(), base + 3) < 0; }, 30000));
    EXPECT_EQ(ScaleIn("i-compute_9").code, 2);
    // Puts a name into the log that can be looked for later: after the restart its absence shows
    // that the new run began a new log.
    EXPECT_NE(Log().find("i-compute_9"), std::string::npos);

    // Killed, the controller leaves its hypervisors running.
    kill(controller->Pid(), SIGKILL);
    // A process ended by a signal has no exit code of its own, and Wait reports -1 for it.
    EXPECT_EQ(controller->Wait(10000), -1);
    EXPECT_TRUE(answersRevision(base + 1));
    EXPECT_TRUE(answersRevision(base + 4));

    // A new run knows none of them: its first VM finds its port taken.
    ASSERT_TRUE(Run()) << controller->Output();
    EXPECT_EQ(Log().find("i-compute_9"), std::string::npos);
    EXPECT_EQ(ScaleIn("i-compute_1").code, 2);
    // The refused stop just above has been logged, so the file is removed to leave the failed
    // start alone in it.
    std::remove((folder / "ZOKServiceController.log").c_str());
    // The VM count starts at 1 again, which leads to port base + 1, still held by the hypervisor
    // of the killed controller. The new one exits with status 1, and the old one has to go on
    // answering.
    EXPECT_EQ(ScaleOut(1).code, 2);
    EXPECT_NE(Log().find("[ERROR] StartHypervisor FAILED with error: The ServiceController can't start '" +
                         StartLine(1, "") + "' (exit status 1)\n"),
              std::string::npos)
        << Log();
    EXPECT_TRUE(answersRevision(base + 1));
}

TEST_F(ControllerTest, AControllerThatGoesAwayEndsTheWaitWithError)
{
    // Held by a pointer so that it can be destroyed in the middle of the test, while a client is
    // still waiting for its answer.
    auto gone = std::make_unique<TestHypervisor>();
    gone->SetSetIdAnswer([](int, JSON::JIStream const&) { return std::nullopt; });
    // Not answered before the controller is gone.
    gone->SetRequestAnswer([](HypervisorMessage const&) { return RequestAnswer{kStarted, 60000}; });
    // Started as a process of its own, because Client would block until the end and leave no
    // moment to take the controller away.
    Process client;
    ASSERT_TRUE(client.Start(In({}, {"scaleh", std::to_string(gone->Port()), "-is_scale_out", "1"})));
    // Waits until the request has arrived. The connection is then lost during the wait for the
    // answer and not before the client has asked.
    ASSERT_TRUE(gone->WaitForMessage([](HypervisorMessage const& m) { return m.name == "StartHypervisor"; }));
    gone.reset();
    EXPECT_EQ(client.Wait(20000), 2);
    EXPECT_EQ(client.Output(), "scale out 0 VMs\nERROR\n");
    // A connection that ends without an answer is treated like an empty answer: exit code 2 and a
    // message with nothing after the colon.
    EXPECT_EQ(Log(), "[ERROR] The ServiceController received an invalid message: \n");
}
