// The "run" form of ZOKServiceController: an interpreter on its own engine that starts one
// hypervisor program per simulated virtual-machine instance on this host, stops them by
// instance, and sets the deployment version of later starts. Its client forms reach it
// as a temporary node (SendMessageAndWait).
//
// Threads: Init and Run on the main thread, which becomes the I/O loop; every command on
// the one compute thread "ServiceController", so the members need no lock. The machines
// live in memory only: a new run knows none of the hypervisors an earlier one started.
#pragma once

#include "ZOKNodeInterpreter.h"
#include "ZOKProcess.h"
#include "ZOKResult.h"

#include <memory>
#include <set>
#include <string>

namespace JSON {
class JIStream;
} // namespace JSON

namespace ZOK {

class ConnectorComposite;
class ContextImpl;
class Engine;
class SocketConnector;

// The controller's log, "ZOKServiceController.log" in the current folder: "[ERROR] " and
// the text, its control bytes escaped so that a record stays one line.
void logError(std::string const& text);
// A received text as the log quotes it: secrets masked, at most 1024 bytes, then "...".
std::string quoteForLog(StringView const& text);

// An int as atoi reads one (leading blanks, a sign, digits, the rest ignored), saturated
// at the int limits instead of undefined beyond them.
int readIntSaturated(char const* text);

// The error handler of the controller's contexts: header and text on standard output.
void displayOnCout(StringView const& header, StringView const& message);

struct Machine {
    std::string instanceId;
    int port = -1;

    int GetPort() const { return port; }
    bool operator<(Machine const& other) const { return port < other.port; }
};

class ServiceController : public NodeInterpreter {
public:
    // Empties the log.
    ServiceController(ContextImpl& context, Engine& engine);
    ~ServiceController() override;
    ServiceController(ServiceController const&) = delete;
    ServiceController& operator=(ServiceController const&) = delete;

    // Loads the settings (when a file is named) and listens on serviceControllerPort of
    // 127.0.0.1 only; null when either fails, the reason logged. The connector is the
    // caller's, added to composite.
    std::unique_ptr<SocketConnector> Init(ConnectorComposite& composite, std::string const& settingsFile);
    bool LoadConfiguration(std::string const& file);
    // The compute thread, then the I/O loop on the calling thread until the engine stops.
    void Run();

    Result OnBinary(int type, Client const& sender, Binary const& payload, Channel& channel) override;
    Result OnText(int type, Client const& sender, StringView const& text, Channel& channel) override;
    bool AuthenticationCheckpointStop(Client const&, Binary const&, Channel&) override { return false; }
    void Loop(double) override {}

    void OnRunCommand(Channel& channel, std::string const& command, JSON::JIStream const& request);
    Result OnStartHypervisor(std::string& error, JSON::JIStream const& request);
    Result OnStopHypervisor(std::string& error, JSON::JIStream const& request);
    Result OnRollingUpgrade(std::string& error, JSON::JIStream const& request);
    void AddMachine(std::string const& instanceId, int port);
    void RemoveMachine(std::string const& instanceId);

    void SetInstallFolder(std::string const& value) { installFolder_ = value; }
    void SetIPList(std::string const& value) { ipList_ = value; }
    void SetServiceControllerPort(int value) { serviceControllerPort_ = value; }
    void SetHypSocketRangeMin(int value) { hypSocketRangeMin_ = value; }
    void SetHypWebSocket(int value) { hypWebSocket_ = value; }
    void SetTimeToScaleOut(int seconds) { timeToScaleOut_ = seconds; }
    void SetTimeToScaleIn(int seconds) { timeToScaleIn_ = seconds; }

    // The client forms: one command to the controller on 127.0.0.1:port (or the one the
    // context names), waited for timeoutMs (-1: no limit). The answer goes to answer when
    // given, else to standard output. 0 success, 1 no controller reached, 2 "ERROR" in the
    // answer, 99 "ERROR ABORT".
    static int SendMessageAndWait(int port, std::string const& message, std::string* answer, bool display,
                                  int timeoutMs);
    static int SendMessageAndWait(ContextImpl& context, std::string const& message, int timeoutMs,
                                  std::string* answer);

    static constexpr char const* kLogFile = "ZOKServiceController.log";
    static constexpr char const* kTemplateFile = "computeHypervisor.json";

private:
    // The start of VM number n on port, its settings written from the template.
    Result StartOne(std::string& error, int n, int port, std::string const& links);
    // A launch's outcome as the error of a request; S_OK when it ran.
    Result LaunchError(std::string& error, std::string const& command, LaunchResult const& result, bool waited);

    ContextImpl& context_;
    Engine& engine_;
    Process process_;
    std::set<Machine> machines_;
    std::string installFolder_;
    std::string ipList_;
    std::string podDefVersion_ = "20.0.0_small";
    int serviceControllerPort_ = -1;
    int hypSocketRangeMin_ = -1;
    int hypWebSocket_ = -1;
    int timeToScaleOut_ = 300;
    int timeToScaleIn_ = 120;
    // Only grows: numbers and ports are never reused within a run.
    int nextVmNumber_ = 1;
};

} // namespace ZOK
