// ZOKServiceController: "run" serves the scale and rolling-upgrade commands of an
// autoscaler by starting and stopping hypervisor programs on this host; "scaleh" and
// "rollingUpgrade" send one such command to a running controller and turn its answer into
// the exit code. The usage below lists the forms.
#include "ZOKConnector.h"
#include "ZOKConnectorComposite.h"
#include "ZOKContext.h"
#include "ZOKEngine.h"
#include "ZOKJOStream.h"
#include "ZOKMessage.h"
#include "ZOKOutputs.h"
#include "ZOKServiceController.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

// Exit code 1 stands both for refused arguments and for a "run" that served and then ended, so a
// caller can single out only a failed start, which gives 3. No path through "run" gives 0.
constexpr int kBadArguments = 1;
constexpr int kNotLoaded = 3;
constexpr int kStopped = 1;

// The option record of the command line.
struct Scaling {
    bool scaleOut = false;
    int numberOfScaledVms = 0;
    int maxNumberOfScaleOut = 100;
    std::string scaleInInstanceId;
    std::string settingsFile;
};

// A newline is added to each entry when printed, so an empty string makes a blank line. The
// parentheses mark two literals that form one entry; a comma between them would split the line.
char const* const kUsage[] = {
    "",
    "Usage:",
    "  ZOKServiceController -h    Produce this help message.",
    "",
    ("  ZOKServiceController scaleh socketPort -is_scale_out flag -max_number_of_scale_out n [-number_of_scaled_vm m]"
     " [-scale_in_instance_id id] [-v]"),
    "    Scalein/scaleout machines.",
    "    Return code is 0 on success (1 on failure)",
    "      port : send scaleh command to the Hypervisor listening on socketPort.",
    "      flag : 1 to scale out (0 to scale in).",
    "         n : max number of VMs to scale out.",
    "         m : number of VMs to scale out.",
    "        id : VM instance id (Compute resource ID) to scale in.",
    "",
    "  ZOKServiceController run file",
    "    Run and wait commands.",
    "      file : configuration file.",
    "",
};

void displayBadArgs(int argc, char** argv, char const* prefix = "")
{
    std::string line = std::string("ERROR: ") + prefix + "Invalid arguments: 'ZOKServiceController";
    for (int i = 1; i < argc; ++i)
        line += std::string(" ") + argv[i];
    line += "'\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
}

// Base 10, written back as read: a leading zero or sign, blanks, trailing text or a value
// past int give -1.
int portOf(char const* text)
{
    int const value = ZOK::readIntSaturated(text);
    // Comparing the text written back does the checking: "08080" and "8080x" both read as 8080 and
    // differ from it, and "99999999999" saturates to 2147483647, which differs too.
    return value >= 0 && std::to_string(value) == text ? value : -1;
}

void print(std::string const& line)
{
    std::fwrite(line.data(), 1, line.size(), stdout);
    // Flushed at once so that the line is out before main waits for the controller's answer, which
    // has no time limit.
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    // Must come before anything is printed. "-q" counts only as the first argument, and the loop
    // below then starts at 2.
    if (argc > 1 && std::string(argv[1]) == "-q" && !std::freopen("/dev/null", "w", stdout))
        return kBadArguments;

    Scaling scaling;
    std::string command;
    std::string newVersion;
    int port = -1;
    // Both flags are gathered over the whole line and judged after the loop, so at most one
    // message appears; invalidParameter wins when both are set.
    bool invalidParameter = false;
    bool incomplete = false;
    for (int i = argc > 1 && std::string(argv[1]) == "-q" ? 2 : 1; i < argc; ++i) {
        std::string const arg = argv[i];
        bool const hasValue = i + 1 < argc;
        char const* value = hasValue ? argv[i + 1] : "";
        if (arg == "-h")
            continue;
        if (arg == "-is_scale_out") {
            // A value starting with '-' is refused, negative numbers included. Otherwise a nonzero
            // integer scales out: "1" and "2" do, while "0" and "yes" scale in, since text without
            // leading digits reads as 0.
            if (!hasValue || value[0] == '-')
                invalidParameter = true;
            scaling.scaleOut = ZOK::readIntSaturated(value) != 0;
            i += hasValue;
            continue;
        }
        bool const takesValue = arg == "run" || arg == "scaleh" || arg == "rollingUpgrade" || arg == "-newVersion" ||
                                arg == "-number_of_scaled_vm" || arg == "-max_number_of_scale_out" ||
                                arg == "-scale_in_instance_id";
        // The first unlisted word becomes the command, to be reported as unknown further down.
        // Such a word after a command makes the line incomplete: "run a.json b" is refused because
        // of b.
        if (!takesValue) {
            if (command.empty())
                command = arg;
            else
                incomplete = true;
            continue;
        }
        if (!hasValue) {
            incomplete = true;
            continue;
        }
        // The next argument is consumed whatever it looks like, so "-number_of_scaled_vm -5" reads
        // as -5.
        ++i;
        if (arg == "run") {
            command = arg;
            scaling.settingsFile = value;
        } else if (arg == "scaleh" || arg == "rollingUpgrade") {
            command = arg;
            port = portOf(value);
        } else if (arg == "-newVersion") {
            newVersion = value;
        } else if (arg == "-number_of_scaled_vm") {
            scaling.numberOfScaledVms = ZOK::readIntSaturated(value);
        } else if (arg == "-max_number_of_scale_out") {
            scaling.maxNumberOfScaleOut = ZOK::readIntSaturated(value);
        } else {
            scaling.scaleInInstanceId = value;
        }
    }
    if (invalidParameter) {
        displayBadArgs(argc, argv, "Invalid parameter. ");
        return kBadArguments;
    }
    if (incomplete) {
        displayBadArgs(argc, argv);
        return kBadArguments;
    }

    if (command == "scaleh") {
        JSON::JOStream request;
        // Only the options of the chosen direction are sent: an instance id is dropped when
        // scaling out, the two counts when scaling in. Without -is_scale_out the request is a
        // scale in.
        if (scaling.scaleOut) {
            print("scale out " + std::to_string(scaling.numberOfScaledVms) + " VMs\n");
            request.Add("_", "StartHypervisor");
            request.Add("numberOfScaledVms", scaling.numberOfScaledVms);
            request.Add("maxNumberOfScaleOut", scaling.maxNumberOfScaleOut);
        } else {
            print("scale in " + scaling.scaleInInstanceId + "\n");
            request.Add("_", "StopHypervisor");
            request.Add("instanceId", ZOK::StringView(scaling.scaleInInstanceId));
        }
        return ZOK::ServiceController::SendMessageAndWait(port, request.ToString(), nullptr, true, -1);
    }
    if (command == "rollingUpgrade") {
        print("rollingUpgrade " + newVersion + "\n");
        JSON::JOStream request;
        request.Add("_", "RollingUpgrade");
        request.Add("newVersion", ZOK::StringView(newVersion));
        return ZOK::ServiceController::SendMessageAndWait(port, request.ToString(), nullptr, true, -1);
    }
    if (command == "run") {
        // The hypervisors it starts listen where their own settings say.
        unsetenv("ZOK_HYPERVISOR_PORT");
        ZOK::ConnectorComposite connectors;
        ZOK::Outputs outputs(false);
        // A plain pointer: Close and Release at the end of this block give the engine up, and both
        // outcomes of Init lead there.
        auto* engine = new ZOK::Engine(connectors, outputs, false, std::string());
        ZOK::ContextImpl context(ZOK::ContextImpl::kNoHypervisorUrl);
        context.RegisterErrors(ZOK::displayOnCout);
        int code = kStopped;
        {
            // The inner scope ends the controller before the engine is closed, because the
            // controller keeps references to the engine and the context.
            auto controller = std::make_unique<ZOK::ServiceController>(context, *engine);
            // Declared after the controller, the connector would be destroyed first at the end of
            // the scope; the explicit reset below ends the controller while the connector still
            // exists.
            std::unique_ptr<ZOK::SocketConnector> connector = controller->Init(connectors, scaling.settingsFile);
            if (!connector) {
                engine->Stop();
                code = kNotLoaded;
            } else {
                controller->Run();
                engine->PushInput(ZOK::Message("{\"_\":\"stop\"}"));
            }
            // Waits for the hypervisor programs still starting or stopping.
            controller.reset();
        }
        engine->Close(nullptr);
        engine->Release();
        return code;
    }
    // With no command, as for "-h" alone, only the usage is printed; the exit code is 1 either
    // way.
    if (!command.empty())
        print("ERROR: Unknown command: '" + command + "'\n\n");
    for (char const* line : kUsage)
        print(std::string(line) + "\n");
    return kBadArguments;
}
