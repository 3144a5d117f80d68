/*
 * Prepares a hypervisor in the constructor, then runs it on one of two paths: Start gives the
 * interpreter's loop a thread of its own, Run keeps it on the caller's. A failed setup leaves
 * socketConnector_ null and the engine stopped; Start, Run, Execute and Link test both before they
 * touch the interpreter, which is built only once a listener is open. Stop and the destructor end
 * the loop through a message pushed to the engine's input, then join the thread.
 */
#include "ZOKEmbeddedHypervisor.h"

#include "ZOKClock.h"
#include "ZOKConnector.h"
#include "ZOKContext.h"
#include "ZOKEngine.h"
#include "ZOKEnvironment.h"
#include "ZOKHypervisor.h"
#include "ZOKHypervisorSettingsImpl.h"
#include "ZOKJOStream.h"
#include "ZOKPortsRange.h"
#include "ZOKTask.h"
#include "ZOKTls.h"

namespace ZOK {

EmbeddedHypervisor::EmbeddedHypervisor(ContextImpl& context, HypervisorSettingsImpl* given)
    : context_(context), engine_(new Engine(connectors_, outputs_, false, std::string()))
{
    HypervisorSettingsImpl* settings = given;
    if (settings) {
        // Given settings gain a reference here, while new ones start with their own, so the single
        // Release at the end balances either case. A failed load nulls the pointer, which skips
        // that Release.
        settings->AddRef();
    } else {
        settings = new HypervisorSettingsImpl();
        std::string const path = getEnvAsString("ZOK_HYPERVISOR_SETTINGS");
        if (!path.empty() && !settings->LoadFromFile(path, &context)) {
            settings->Release();
            settings = nullptr;
        }
    }
    if (!settings || !settings->IsValid()) {
        context.PublishError("The hypervisor can't start because the settings are invalid");
    } else {
        // Missing addresses are filled into the settings object itself, so a caller that passed
        // one sees them too.
        if (settings->publicAddress.empty())
            settings->publicAddress = getHostname(true);
        if (settings->privateIP.empty())
            settings->privateIP = settings->sslForSocket ? getHostname(true) : getPrivateIP();
        std::string tlsError;
        if (!settings->certificate.empty()) {
            if (!sslInit())
                tlsError = "The hypervisor can't start because ssl/crypto librairies can't be loaded";
            else if (!sslLoad(settings->certificate.c_str(), settings->privateKey.c_str()))
                tlsError = "The hypervisor can't start because the certificate or privatekey is invalid";
        }
        int p = settings->socketPort;
        int const c = context.GetHypervisorPort();
        // A positive context port overrides the settings, and 0 only fills in for a missing one:
        // context 8080 with settings 9000 gives 8080, context 0 gives 9000. When p stays -1,
        // socketRange is used.
        if (c > 0 || (c == 0 && p == -1))
            p = c;
        std::string const ports = p != -1 ? std::to_string(p) : settings->socketRange;
        if (tlsError.empty()) {
            PortsRange range(ports);
            // Ports are tried in turn until a listener opens or the range gives -1; p then holds
            // the port that opened, which the context is told below.
            for (int port = range.GetPort(); port != -1 && !socketConnector_; port = range.GetPort()) {
                socketConnector_.reset(
                    SocketConnector::Create(port, settings->sslForSocket, settings->onlyLocalConnection));
                if (socketConnector_)
                    p = port;
            }
        }
        if (!socketConnector_) {
            context.PublishError(!tlsError.empty() ? tlsError
                                 : !ports.empty()
                                     ? "The hypervisor can't listen on these socket ports: [" + ports + "]"
                                     : std::string("The hypervisor can't listen on any socket ports"));
        } else {
            context.SetHypervisor(settings->privateIP, p, settings->sslForSocket);
            connectors_.Add(*socketConnector_);
            interpreter_ = std::make_unique<Hypervisor>(context, *settings, *engine_, connectors_);
        }
    }
    if (!socketConnector_)
        engine_->Stop();
    if (settings)
        settings->Release();
}

EmbeddedHypervisor::~EmbeddedHypervisor()
{
    // The thread runs inside interpreter_, so it must be joined before the interpreter is
    // destroyed. The engine is released last, while connectors_ and outputs_, handed to its
    // constructor, still exist.
    if (ioThread_.joinable()) {
        engine_->PushInput(Message("{\"_\":\"stop\"}"));
        ioThread_.join();
    }
    interpreter_.reset();
    socketConnector_.reset();
    context_.Stop(false);
    engine_->Close(nullptr);
    engine_->Release();
}

Result EmbeddedHypervisor::Start(int& port)
{
    if (!IsUsable() || engine_->IsStopped())
        return E_FAIL;
    port = context_.GetHypervisorPort();
    // A thread whose Run has returned stays joinable until Wait, Stop or the destructor joins it.
    if (ioThread_.joinable())
        return 1;
    ioThread_ = std::thread([this] { runFlags_ = interpreter_->Run(); });
    setThreadName(ioThread_, "Hypervisor I/O");
    return interpreter_->WaitUntilReady() ? S_OK : E_FAIL;
}

Result EmbeddedHypervisor::Declare(int& port)
{
    if (!IsUsable() || engine_->IsStopped())
        return E_FAIL;
    port = context_.GetHypervisorPort();
    return ioThread_.joinable() ? 1 : 0;
}

Result EmbeddedHypervisor::Run()
{
    if (!IsUsable() || engine_->IsStopped())
        return E_FAIL;
    return interpreter_->Run();
}

int EmbeddedHypervisor::Wait()
{
    // runFlags_ is read after the join, so the I/O thread's write is complete and visible here;
    // without a Start it is still 0.
    if (ioThread_.joinable())
        ioThread_.join();
    return runFlags_;
}

Result EmbeddedHypervisor::Stop(StopOptions const& options)
{
    JSON::JOStream stop;
    stop.Add("_", "stop");
    stop.Add("stopOptions", options.GetFlags());
    // At most one timeout is sent, and a delayed stop takes precedence over waiting for processes.
    if (options.Delayed())
        stop.Add("delayedTimeout", options.Timeout());
    else if (options.WaitProcesses())
        stop.Add("waitProcessesTimeout", options.Timeout());
    engine_->PushInput(stop.ToMessage());
    // When the loop runs through Run on a caller's thread there is nothing to join, and Stop
    // returns once the request is queued.
    if (ioThread_.joinable())
        ioThread_.join();
    return S_OK;
}

void EmbeddedHypervisor::DeclareCmdLine(std::string const& commandLine)
{
    if (interpreter_)
        interpreter_->DeclareCmdLine(commandLine);
}

Result EmbeddedHypervisor::Execute(std::string const& command, int flags, std::string const& redirect,
                                   std::map<std::string, std::string> const& environment, int* status)
{
    return Execute(command, flags, redirect, environment, status, nullptr);
}

Result EmbeddedHypervisor::Execute(std::string const& command, int flags, std::string const& redirect,
                                   std::map<std::string, std::string> const& environment, int* status, int* pid)
{
    if (!IsUsable() || engine_->IsStopped())
        return E_FAIL;
    return interpreter_->Execute(command, redirect, flags, environment, status, pid, nullptr);
}

Result EmbeddedHypervisor::ListenOnWebSocket(int& port)
{
    if (!IsUsable() || engine_->IsStopped())
        return E_FAIL;
    return interpreter_->ListenOnWebSocket(port);
}

Result EmbeddedHypervisor::Link(std::string const& host, int port)
{
    if (!IsUsable() || engine_->IsStopped())
        return E_FAIL;
    Result const rc = interpreter_->RequestLink(host, port);
    if (rc == S_OK)
        return S_OK;
    // A busy result is published as a failure too but keeps its S_FALSE; other failures become
    // E_FAIL.
    interpreter_->PublishError("IMPOSSIBLE TO CONNECT to " + host + ":" + std::to_string(port), true);
    return rc == S_FALSE ? S_FALSE : E_FAIL;
}

} // namespace ZOK
