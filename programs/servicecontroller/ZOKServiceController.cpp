/*
 * Serves JSON commands that start, stop and version local hypervisors, and also holds the client
 * calls that send such a command. Init applies the optional settings and opens the port, Run
 * starts the engine, and OnText then parses each message and dispatches on its "_" field. The run
 * commands share machines_, nextVmNumber_ and podDefVersion_: starting fills the machine list,
 * stopping looks up its port there, and an upgrade changes the version later starts write. The
 * client side sends through a temporary node, waits, and turns the held answer into a text and an
 * exit code.
 */
#include "ZOKServiceController.h"

#include "ZOKChannel.h"
#include "ZOKClock.h"
#include "ZOKConnector.h"
#include "ZOKConnectorComposite.h"
#include "ZOKContext.h"
#include "ZOKControllerNode.h"
#include "ZOKEngine.h"
#include "ZOKFiles.h"
#include "ZOKHypervisorErrors.h"
#include "ZOKHypervisorSettingsImpl.h"
#include "ZOKJIStream.h"
#include "ZOKJOStream.h"
#include "ZOKJVisitor.h"
#include "ZOKLogText.h"
#include "ZOKMessage.h"
#include "ZOKNodeId.h"
#include "ZOKNodeImpl.h"
#include "ZOKSendOptions.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>

namespace ZOK {

namespace {

constexpr int kMaxPort = 65535;

// Seconds to the milliseconds of a sleep, kept within int.
int secondsToMs(int seconds)
{
    // Multiplied as long long, because 3000000 seconds would already overflow an int; that value
    // comes back as INT_MAX.
    long long const ms = static_cast<long long>(seconds) * 1000;
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// Routes each setting to its setter by key and value type. Returning false is how a key is
// refused, and a known key with the wrong type of value is refused too.
class SettingsVisitor : public JSON::JVisitor {
public:
    explicit SettingsVisitor(ServiceController& controller) : JSON::JVisitor(false), controller_(controller) {}

    using JSON::JVisitor::Visit;

    bool Visit(StringView const& key, StringView const& value) override
    {
        std::string const text = value.ToString();
        if (key == StringView("installFolder"))
            controller_.SetInstallFolder(text);
        else if (key == StringView("IPList"))
            controller_.SetIPList(text);
        else
            return false;
        return true;
    }

    bool Visit(StringView const& key, double value) override
    {
        // Each row pairs a key with a member pointer, so a new whole-number setting needs one more
        // row and no new branch.
        static constexpr struct {
            char const* key;
            void (ServiceController::*set)(int);
        } kNumbers[] = {
            {"serviceControllerPort", &ServiceController::SetServiceControllerPort},
            {"hypSocketRangeMin", &ServiceController::SetHypSocketRangeMin},
            {"hypWebSocket", &ServiceController::SetHypWebSocket},
            {"timeToScaleOutInSeconds", &ServiceController::SetTimeToScaleOut},
            {"timeToScaleInInSeconds", &ServiceController::SetTimeToScaleIn},
        };
        // Read before the visit; nothing uses it further.
        if (key == StringView("version"))
            return true;
        for (auto const& entry : kNumbers) {
            if (key == StringView(entry.key)) {
                (controller_.*entry.set)(toInt32(value));
                return true;
            }
        }
        return false;
    }

private:
    ServiceController& controller_;
};

} // namespace

std::string quoteForLog(StringView const& text) { return quoteReceived(text); }

void logError(std::string const& text)
{
    std::string line = "[ERROR] ";
    logtext::appendControlsEscaped(line, StringView(text));
    // Added after the escaping, so that the line's own end stays a real newline.
    line += '\n';
    (void)appendToFile(ServiceController::kLogFile, VEXUnicodeString(line.data(), line.size()));
}

// Skips leading spaces, takes one optional sign, then reads digits up to the first other
// character: "12ab" gives 12 and "abc" gives 0. Values outside int saturate instead of
// overflowing. The text must be non-null and null-terminated.
int readIntSaturated(char const* text)
{
    char const* p = text;
    while (std::isspace(static_cast<unsigned char>(*p)))
        ++p;
    bool const negative = *p == '-';
    if (*p == '-' || *p == '+')
        ++p;
    long long value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + (*p - '0');
        // Capped after every digit, so any number of digits fits in long long. The cap is
        // 2147483648, one above INT_MAX, so that its negation is exactly INT_MIN.
        if (value > static_cast<long long>(INT_MAX) + 1)
            value = static_cast<long long>(INT_MAX) + 1;
    }
    if (negative)
        value = -value;
    return value > INT_MAX ? INT_MAX : value < INT_MIN ? INT_MIN : static_cast<int>(value);
}

void displayOnCout(StringView const& header, StringView const& message)
{
    std::string const line = header.ToString() + message.ToString() + "\n";
    // Written by size and flushed at once, so the message appears even when stdout is buffered
    // into a pipe.
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

ServiceController::ServiceController(ContextImpl& context, Engine& engine) : context_(context), engine_(engine)
{
    (void)writeFile(kLogFile, VEXUnicodeString());
}

ServiceController::~ServiceController() = default;

// Returns null after logging the reason on any failure. The caller owns the returned connector,
// while the composite is handed the same object by reference. An empty settingsFile skips loading
// and keeps the settings already in place.
std::unique_ptr<SocketConnector> ServiceController::Init(ConnectorComposite& composite,
                                                         std::string const& settingsFile)
{
    if (!settingsFile.empty() && !LoadConfiguration(settingsFile))
        return nullptr;
    // Its commands start and stop processes unauthenticated: this host's own only.
    int port = serviceControllerPort_;
    std::unique_ptr<SocketConnector> connector;
    // A port outside 1 to 65535 leaves the connector null, so it ends in the same error as a port
    // that can't be opened.
    if (port > 0 && port <= kMaxPort)
        connector.reset(SocketConnector::Create(port, false, true));
    if (!connector) {
        logError("The ServiceController can't listen on port " + std::to_string(serviceControllerPort_));
        return nullptr;
    }
    composite.Add(*connector);
    return connector;
}

// Values go straight into the controller while the keys are visited, and a failure does not undo
// those already set.
bool ServiceController::LoadConfiguration(std::string const& file)
{
    auto fail = [](std::string const& why) {
        logError("Invalid ServiceController settings: " + why);
        return false;
    };
    std::string text;
    if (!readFileBytes(file.c_str(), text))
        return fail("Unable to read configuration file " + file);
    JSON::JIStream settings;
    if (!settings.Parse(StringView(text)))
        return fail("Unable to parse configuration file " + file);
    (void)settings.ReadInteger("version");
    SettingsVisitor visitor(*this);
    StringView rejected;
    if (!settings.Apply(visitor, &rejected))
        return fail("Invalid configuration file " + file + ". Unknown key: " + quoteForLog(rejected));
    return true;
}

void ServiceController::Run()
{
    engine_.Start(this, "ServiceController");
    engine_.Execute(*this, nullptr);
}

// Binary messages are not handled; they get the same result as a text that does not parse.
Result ServiceController::OnBinary(int, Client const&, Binary const&, Channel&) { return 1; }

// Returns 1 only for text that is not valid JSON; an unknown command is logged but still gives
// S_OK. Only the three run commands are answered here, and their delays and launches happen inside
// this call.
Result ServiceController::OnText(int, Client const&, StringView const& text, Channel& channel)
{
    JSON::JIStream request;
    if (!request.Parse(text)) {
        logError("The ServiceController received an invalid message: " + quoteForLog(text));
        return 1;
    }
    std::string const command = request.ReadStringView("_").ToString();
    if (command == "StartHypervisor" || command == "StopHypervisor" || command == "RollingUpgrade") {
        OnRunCommand(channel, command, request);
    } else if (command == "stop") {
        engine_.Stop();
    } else if (command == "close") {
        engine_.Close(nullptr);
    } else if (command != "exit" && command != "processEnd" && command != "clientClosed" &&
               command != "createNode" && command != "clientRemoved") {
        logError("The ServiceController received an unknown command: " + quoteForLog(StringView(command)));
    }
    return S_OK;
}

void ServiceController::OnRunCommand(Channel& channel, std::string const& command, JSON::JIStream const& request)
{
    using Operation = Result (ServiceController::*)(std::string&, JSON::JIStream const&);
    // The last branch is the fallback, so OnText must let only these three names through. A
    // command added there without a branch here would run as a rolling upgrade.
    Operation const operation = command == "StartHypervisor"  ? &ServiceController::OnStartHypervisor
                                : command == "StopHypervisor" ? &ServiceController::OnStopHypervisor
                                                              : &ServiceController::OnRollingUpgrade;
    std::string error;
    // A negative result means failure, and the operation has then filled error. SendMessageAndWait
    // reads back the same "result", "command" and "error" fields.
    bool const ok = (this->*operation)(error, request) >= 0;
    JSON::JOStream answer;
    answer.Add("command", command.c_str());
    answer.Add("result", ok);
    if (!ok)
        answer.Add("error", StringView(error));
    (void)channel.AnswerText(answer.ToMessage());
}

// Turns a launch outcome into S_OK or E_FAIL with a message. The launcher's own error is the most
// precise and goes first, then the status for a command that could not be executed. Any other
// non-zero status counts only when the program was waited for; without a wait it is ignored.
Result ServiceController::LaunchError(std::string& error, std::string const& command, LaunchResult const& result,
                                      bool waited)
{
    if (!result.GetError().empty())
        error = "The ServiceController " + result.GetError();
    else if (result.GetStatus() == kLaunchFailedStatus)
        error = "The ServiceController can't execute '" + command + "'";
    else if (waited && result.GetStatus() != 0)
        error = "The ServiceController can't start '" + command + "' (exit status " +
                std::to_string(result.GetStatus()) + ")";
    else
        return S_OK;
    return E_FAIL;
}

// Starts the VMs one by one and stops at the first failure; those already started stay registered.
// A count of zero or less starts none and still succeeds, after the scale-out delay.
Result ServiceController::OnStartHypervisor(std::string& error, JSON::JIStream const& request)
{
    int const count = request.ReadInteger("numberOfScaledVms");
    // Built once: the VMs of this request do not appear in each other's list.
    std::string links = ipList_;
    for (Machine const& machine : machines_)
        links += " 127.0.0.1:" + std::to_string(machine.port);
    // One delay for the whole request, not one per VM.
    sleepAccel(secondsToMs(timeToScaleOut_));
    for (int i = 0; i < count; ++i) {
        int const n = nextVmNumber_;
        // The VM number is the offset into the port range: a minimum of 9000 and number 3 give
        // 9003. The sum is made in long long so that it can't overflow before the range check.
        long long const port = static_cast<long long>(hypSocketRangeMin_) + n;
        if (port < 1 || port > kMaxPort) {
            error = "The ServiceController can't use port " + std::to_string(port) + " for i-compute_" +
                    std::to_string(n);
            return E_FAIL;
        }
        if (StartOne(error, n, static_cast<int>(port), links) < 0)
            return E_FAIL;
        // Registered and counted only after a successful start, so a failed number and its port
        // are tried again by the next request.
        AddMachine("i-compute_" + std::to_string(n), static_cast<int>(port));
        ++nextVmNumber_;
    }
    return S_OK;
}

// Writes a configuration for VM n from the template, then launches its hypervisor. The caller must
// have checked the port and registers the machine itself. The template is read anew for each VM,
// so an edit to it applies from the next start.
Result ServiceController::StartOne(std::string& error, int n, int port, std::string const& links)
{
    std::string text;
    if (!readFileBytes(kTemplateFile, text)) {
        error = std::string("The ServiceController can't read the template ") + kTemplateFile;
        return E_FAIL;
    }
    JSON::JIStream model;
    if (!model.Parse(StringView(text))) {
        error = std::string("The ServiceController can't parse the template ") + kTemplateFile;
        return E_FAIL;
    }
    // The nested objects are built from the template's own, completed with this VM's values, and
    // added to the settings once they are filled.
    JSON::JOStream settings(model);
    JSON::JOStream network(model.ReadObject("network"));
    network.Add("socketPort", port);
    // One web socket port can't serve several hypervisors, so only VM 1 gets it; -1 means no port
    // is set.
    if (n == 1 && hypWebSocket_ != -1)
        network.Add("webSocketPort", hypWebSocket_);
    JSON::JOStream deployment(model.ReadObject("deploymentInfos"));
    deployment.Add("podDefVersion", StringView(podDefVersion_));
    deployment.Add("vmInstanceID", StringView("i-compute_" + std::to_string(n)));
    deployment.Add("vmInstanceName", StringView("compute_" + std::to_string(n)));
    deployment.Add("vmInstanceNumber", n);
    settings.Add("network", network);
    settings.Add("deploymentInfos", deployment);

    // The port in the name, such as tmpConfig_9003.json, keeps VMs on different ports from
    // overwriting each other's file.
    std::string const file = "tmpConfig_" + std::to_string(port) + ".json";
    std::string why;
    if (!writeFileSafely(file.c_str(), StringView(settings.ToString()), FileAccess::Normal, &why)) {
        error = "The ServiceController can't write " + file + ": " + why;
        return E_FAIL;
    }
    std::string const command = installFolder_ + "/ZOKHypervisor start " + file +
                                (n == 1 ? " -listenOnWebSocket" : "") + " -detach -linkWith " + links +
                                " -o " + kLogFile;
    // Waited for: the program returns once its hypervisor listens, or fails.
    return LaunchError(error, command, process_.Launch(command, std::string(), &engine_, kLaunchWait, {}, nullptr,
                                                       nullptr),
                       true);
}

// Finds the machine by its id, for example "i-compute_2", and stops it by port. An unknown id or a
// port of -1 fails before any delay.
Result ServiceController::OnStopHypervisor(std::string& error, JSON::JIStream const& request)
{
    std::string const instanceId = request.ReadStringView("instanceId").ToString();
    auto const found = std::find_if(machines_.begin(), machines_.end(),
                                    [&](Machine const& machine) { return machine.instanceId == instanceId; });
    if (found == machines_.end() || found->port == -1) {
        error = "The ServiceController can't find the machine " + instanceId;
        return E_FAIL;
    }
    // Copied out now, as the entry itself is erased at the end.
    int const port = found->port;
    sleepAccel(secondsToMs(timeToScaleIn_));
    std::string const command = installFolder_ + "/ZOKHypervisor stop " + std::to_string(port);
    // Not waited for, so success means the stop command was launched, not that the hypervisor has
    // ended. If the launch fails the machine stays listed and can be stopped again.
    if (LaunchError(error, command, process_.Launch(command, std::string(), &engine_, 0, {}, nullptr, nullptr),
                    false) < 0)
        return E_FAIL;
    RemoveMachine(instanceId);
    return S_OK;
}

// Records the version only: running machines are left alone, and StartOne writes it as
// podDefVersion for VMs started afterwards.
Result ServiceController::OnRollingUpgrade(std::string& error, JSON::JIStream const& request)
{
    std::string const version = request.ReadStringView("newVersion").ToString();
    if (version.empty()) {
        error = "RollingUpgrade: newVersion is empty !";
        return E_FAIL;
    }
    podDefVersion_ = version;
    return S_OK;
}

void ServiceController::AddMachine(std::string const& instanceId, int port) { machines_.insert({instanceId, port}); }

// An id that is not listed is ignored.
void ServiceController::RemoveMachine(std::string const& instanceId)
{
    auto const found = std::find_if(machines_.begin(), machines_.end(),
                                    [&](Machine const& machine) { return machine.instanceId == instanceId; });
    if (found != machines_.end())
        machines_.erase(found);
}

// ---- The client forms

int ServiceController::SendMessageAndWait(int port, std::string const& message, std::string* answer, bool display,
                                          int timeoutMs)
{
    // Connects to this host only. The error display is registered before anything is sent, so that
    // it is in place for connection errors.
    ContextImpl context("127.0.0.1:" + std::to_string(port));
    if (display)
        context.RegisterErrors(displayOnCout);
    return SendMessageAndWait(context, message, timeoutMs, answer);
}

// Returns 0 on success, 1 if the node can't start, 2 on an error and 99 on an abort. The text
// passed in through answer is what the node holds until a reply arrives, so it is judged as the
// answer if none does. When the node can't start, answer is left unchanged.
int ServiceController::SendMessageAndWait(ContextImpl& context, std::string const& message, int timeoutMs,
                                          std::string* answer)
{
    // Holding nothing back: the controller never answers the "setId" held outputs wait for.
    auto* impl = new NodeImpl("zok.local.send", NodeSettings(), false);
    ControllerNode node(*impl, answer ? *answer : std::string());
    if (impl->ExecuteAsync(context, impl, nullptr) < 0) {
        impl->Stop();
        impl->Join();
        return 1;
    }
    Result const sent = impl->SendTextAndWait(impl->GetNodeId(impl->GetHypervisor()), Message(message.c_str()),
                                              SendOptions(timeoutMs, Interruption::none, TraceContext::none));
    // Copied once, so that all the checks below judge the same text even if another answer
    // arrives.
    std::string const held = node.Text();
    std::string result;
    JSON::JIStream parsed;
    // The held text is judged before the send's own result: text that does not parse gives "ERROR"
    // even if the send was aborted.
    if (!parsed.Parse(StringView(held))) {
        logError("The ServiceController received an invalid message: " + quoteForLog(StringView(held)));
        result = "ERROR";
    } else if (!parsed.Exist("result") || parsed.ReadBoolean("result")) {
        // An answer without "result" counts as accepted. E_ABORT is itself negative, so it has to
        // be tested before the general failure.
        result = sent == E_ABORT ? "ERROR ABORT" : sent < 0 ? "ERROR" : held;
    } else {
        logError(quoteForLog(parsed.ReadStringView("command")) +
                 " FAILED with error: " + quoteForLog(parsed.ReadStringView("error")));
        result = "ERROR";
    }
    // Stopped and joined on this path too, before the result is handed over.
    impl->Stop();
    impl->Join();
    if (answer) {
        *answer = result;
    } else if (!result.empty()) {
        result += '\n';
        std::fwrite(result.data(), 1, result.size(), stdout);
        std::fflush(stdout);
    }
    // The code is taken from the final text, so an accepted answer containing "ERROR" also gives
    // 2. The longer marker is searched first because "ERROR ABORT" contains "ERROR".
    return result.find("ERROR ABORT") != std::string::npos ? 99 : result.find("ERROR") != std::string::npos ? 2 : 0;
}

} // namespace ZOK
