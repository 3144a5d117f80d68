// A hypervisor run inside a host program: it loads or takes the settings, sets up TLS,
// opens the listening socket on the first free port of the range, builds the engine and
// the interpreter and runs them on an I/O thread of its own ("Hypervisor I/O") or on the
// caller's. The ZOKHypervisor program is its host.
//
// Usable exactly when the listener opened: otherwise the engine is stopped, the reason
// was published through the context, and every operation answers E_FAIL.
//
// Thread safety: Start, Stop and the destructor belong to the host's thread; Execute,
// ListenOnWebSocket and DeclareCmdLine call the interpreter on the caller's thread and are
// meant for before Start (Execute also later: launches are thread-safe).
#pragma once

#include "ZOKConnectorComposite.h"
#include "ZOKHypervisorImpl.h"
#include "ZOKOutputs.h"
#include "ZOKResult.h"
#include "ZOKStopOptions.h"

#include <map>
#include <memory>
#include <string>
#include <thread>

namespace ZOK {

class ContextImpl;
class Engine;
class Hypervisor;
class HypervisorSettingsImpl;
class SocketConnector;

class EmbeddedHypervisor : public HypervisorImpl {
public:
    // settings may be null: the file named by "ZOK_HYPERVISOR_SETTINGS" is loaded, or the
    // defaults are used when the variable is unset or empty. Given settings are referenced.
    EmbeddedHypervisor(ContextImpl& context, HypervisorSettingsImpl* settings);
    ~EmbeddedHypervisor() override;
    EmbeddedHypervisor(EmbeddedHypervisor const&) = delete;
    EmbeddedHypervisor& operator=(EmbeddedHypervisor const&) = delete;

    bool IsUsable() const { return socketConnector_ != nullptr; }

    // port: the hypervisor's. E_FAIL when unusable, 1 when the thread runs already, else 0
    // once the interpreter is ready; E_FAIL too, the hypervisor still running, when the
    // authentication sub-process did not join within the authentication time-out.
    Result Start(int& port);
    // After Start: waits for the hypervisor's end; the stop flags.
    int Wait();
    // E_FAIL when unusable, 1 while the thread runs, 0 otherwise.
    Result Declare(int& port);
    // The interpreter's run on this thread; the stop flags, or E_FAIL when unusable.
    Result Run();
    // Posts the stop request and waits for the I/O thread; 0.
    Result Stop(StopOptions const& options);
    void DeclareCmdLine(std::string const& commandLine);
    Result Execute(std::string const& command, int flags, std::string const& redirect,
                   std::map<std::string, std::string> const& environment, int* status) override;
    Result Execute(std::string const& command, int flags, std::string const& redirect,
                   std::map<std::string, std::string> const& environment, int* status, int* pid);
    Result ListenOnWebSocket(int& port);
    // Links with that hypervisor and waits for the outcome: 0 linked (or linked
    // already), S_FALSE busy, else E_FAIL; a failure publishes "IMPOSSIBLE TO CONNECT to "
    // + host:port. Not on the hypervisor's compute thread.
    Result Link(std::string const& host, int port);

    // The interpreter, null when unusable (tests).
    Hypervisor* GetInterpreter() const { return interpreter_.get(); }

private:
    ContextImpl& context_;
    ConnectorComposite connectors_;
    Outputs outputs_{false};
    Engine* engine_;
    std::unique_ptr<Hypervisor> interpreter_;
    std::thread ioThread_;
    int runFlags_ = 0; // written by the I/O thread before it ends
    std::unique_ptr<SocketConnector> socketConnector_;
};

} // namespace ZOK
