// What the nodes of one process share: the hypervisor's address, the registry of
// running nodes, the launcher of child processes, the error handler and the hook
// through which the CAS server is asked.
#pragma once

#include "VEXUnicodeString.h"
#include "ZOKAuthenticationServices.h"
#include "ZOKProcess.h"
#include "ZOKResult.h"
#include "ZOKStringView.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ZOK {

class AuthenticationClientNode;
class Binary;
class ConnectionInfos;
class Client;
class Cpu;
class LocalIPC;
class Engine;
class Granting;
class HypervisorInterpreter;
class NodeImpl;

// Set by a hosting program; owned by the context once given.
struct ContextOptions {
    std::function<double(Cpu&)> loadProvider;
    std::function<double()> memoryLoadProvider;
    bool allowLocalConnection = true;
    bool forceSocketConnection = false;
};

class ContextImpl : public AuthenticationServices {
public:
    using ErrorHandler = std::function<void(StringView const& header, StringView const& message)>;
    using BinarySentHook = std::function<void(Binary const&, unsigned long)>;
    using TicketCallback = std::function<Result(Granting const&, VEXUnicodeString& serviceUrl, VEXUnicodeString& ticket)>;
    // 0 when the request succeeded with a status of the 2xx class.
    using HttpClientHook = std::function<int(std::string url, std::string& answer, int timeoutMs)>;
    using TimeSource = std::function<void(unsigned& seconds, unsigned& microseconds)>;

    static constexpr char const* kDefaultErrorSource = "Gridloom";
    static constexpr char const* kNoHypervisorUrl = "127.0.0.1:-1";

    // Socket mode; an empty url is replaced by the one from the environment.
    explicit ContextImpl(std::string url);
    // Web-socket mode; the url is kept as given, even empty.
    ContextImpl(std::string url, TicketCallback ticketCallback);
    virtual ~ContextImpl();
    ContextImpl(ContextImpl const&) = delete;
    ContextImpl& operator=(ContextImpl const&) = delete;

    virtual bool NoHypervisor() const { return false; }

    // From "ZOK_HYPERVISOR_PORT", read afresh on each call.
    static std::string HypervisorUrlFromEnvironment();
    static bool HasHypervisor();
    static bool HasHypervisor(int& port);

    std::string const& GetHypervisorUrl() const { return url_; }
    // -1 for a context without hypervisor.
    int GetHypervisorPort() const;
    // The host counts only with TLS: otherwise the hypervisor is this host's.
    void SetHypervisor(std::string const& host, int port, bool secured);
    bool UseSocket() const { return socketMode_; }

    void SetOptions(ContextOptions const* options);
    bool AllowLocalConnection() const;
    bool ForceSocketConnection() const;
    double GetLoad(Cpu& cpu) const;
    void GetRam(int& freeMB, int& totalMB) const;

    // The GET of the default HTTP client: its result as the hook's, and the response's
    // status (0 without an answer).
    static int HttpGet(std::string const& url, std::string& answer, int timeoutMs, int& status);
    // Set before nodes run; not locked.
    void SetHttpClient(HttpClientHook hook) { httpClient_ = std::move(hook); }
    HttpClientHook const& GetHttpClient() const { return httpClient_; }

    // Asks the CAS server to validate a service ticket; the caller owns the identity.
    // Null for an empty CAS URL or ticket, or a CAS URL refused as plain http to another
    // host (no request, httpResult untouched; the refusal published), for a
    // failed request (httpResult holds the hook's result) and for an answer that does
    // not validate.
    ConnectionInfos* ProxyValidate(std::string const& casUrl, std::string const& serviceUrl, std::string const& ticket,
                                   std::string const& peerIp, int& httpResult, double timeoutSeconds);
    // The CAS request that validates ticket for serviceUrl; empty for an empty CAS URL or
    // ticket.
    static std::string ProxyValidateUrl(std::string const& casUrl, std::string const& serviceUrl,
                                        std::string const& ticket);
    // The identity in a CAS validation answer already received; null when it does not validate.
    ConnectionInfos* CASValidate(std::string const& casUrl, std::string const& serviceUrl, std::string const& peerIp,
                                 std::string const& answer);

    // Through the authentication sub-process, when both casUrl and ticket are set; the
    // answer comes back to the client node's engine. Whether the request was sent.
    bool ProxyValidateWithSubProcess(AuthenticationClientNode& node, std::string const& casUrl,
                                     std::string const& serviceUrl, std::string const& ticket, Client const& client,
                                     double timeoutSeconds);

    // Each through a temporary internal node ("zok.local.authClientNode",
    // "zok.local.credentials"), which publishes the failures.
    std::string RetrieveServiceURL(std::string const& registryUrl, std::string const& tenant,
                                   std::string const& service, double timeoutSeconds) override;
    Secret RequestServiceSecret() override;

    Result CallGetServiceUrlAndTicket(Granting const& granting, VEXUnicodeString& serviceUrl, VEXUnicodeString& ticket);

    // The handler runs with the context locked: it must not call back into it.
    void RegisterErrors(ErrorHandler handler);
    void PublishError(std::string const& text);
    void PublishError(std::string const& text, char const* source);
    // Tests fix the clock that error lines are stamped with.
    void SetTimeSource(TimeSource source);

    void OnBinarySent(BinarySentHook hook);
    BinarySentHook OnBinarySent() const;

    // Registry of the nodes running in this process (not owned).
    void AddNode(NodeImpl* node, void* owner);
    void RemoveNode(NodeImpl* node);
    // The first node of owner not yet taken, now taken; null when none.
    NodeImpl* GetNode(void* owner);
    // Joins each node of owner once, in registration order (nodes registered meanwhile
    // too), with the mutex released.
    void WaitAll(void* owner);
    // Takes owner's nodes out of the registry, stops them, then joins them and deletes
    // their user nodes, last registered first each time.
    void DeleteNodes(void* owner);
    // The first running node whose own identity is peerClient's accepts the in-process
    // connection, under the context's mutex; nothing when none matches.
    void LocalConnect(Client const& peerClient, unsigned long long clientId, LocalIPC& peerChannel, Engine* peerEngine);

    // Launches with "ZOK_HYPERVISOR_PORT" set to this context's hypervisor unless the
    // environment map names it already.
    LaunchResult Launch(std::string const& command, std::string const& redirect,
                        std::map<std::string, std::string> environment, int flags, Engine* engine, Boxing* box,
                        std::atomic<int>* pidOut);
    int GetProcessStatusAndPid(Process::Data& record, int& pid, HypervisorInterpreter& interpreter, double delay);
    bool HasProcess() const { return !process_.Empty(); }
    size_t GetNumProcesses() const { return process_.Size(); }
    std::vector<int> GetPids() const { return process_.GetPids(); }
    bool RunsChild(int pid, std::string const& command) const { return process_.Runs(pid, command); }
    // Only a process this context launched and still supervises.
    bool KillProcess(int pid) { return process_.Kill(pid); }
    void Stop(bool kill) { process_.Stop(kill); }

private:
    struct Entry {
        NodeImpl* node;
        void* owner;
        bool taken;
    };

    mutable std::mutex mutex_;
    std::vector<Entry> nodes_;
    Process process_;
    ErrorHandler errorHandler_;
    BinarySentHook binarySent_;
    TicketCallback ticketCallback_;
    HttpClientHook httpClient_;
    ContextOptions const* options_ = nullptr;
    std::string url_;
    bool socketMode_;
    TimeSource timeSource_;
};

// A context whose nodes never join a hypervisor.
class NoHypervisorContextImpl : public ContextImpl {
public:
    NoHypervisorContextImpl() : ContextImpl(std::string()) {}
    ~NoHypervisorContextImpl() override = default;
    bool NoHypervisor() const override { return true; }
};

enum Secured : int {
    kUnsecured = 0,
    kSecured = 1,
};

class Context {
public:
    // The hypervisor's address from "ZOK_HYPERVISOR_PORT"; socket mode.
    Context();
    // "127.0.0.1:" + port; socket mode.
    explicit Context(int port);
    // "https://" when secured, then host ":" port; socket mode.
    Context(VEXUnicodeString const& host, int port, Secured secured);
    // A web socket URL ("ws://" or "wss://" added unless there); web-socket mode.
    Context(VEXUnicodeString const& url, bool secured);
    Context(VEXUnicodeString const& url, bool secured, ContextImpl::TicketCallback ticketCallback);
    explicit Context(std::shared_ptr<ContextImpl> impl) : impl_(std::move(impl)) {}

    static bool HasHypervisor() { return ContextImpl::HasHypervisor(); }
    static bool HasHypervisor(int& port) { return ContextImpl::HasHypervisor(port); }

    Result RegisterErrors(std::function<void(StringView const& header, StringView const& message)> handler);
    // Called once per error with header and message joined.
    Result RegisterErrors(std::function<void(VEXUnicodeString const& line)> handler);
    bool NoHypervisor() const { return impl_->NoHypervisor(); }

    friend ContextImpl* getImpl(Context const& context) { return context.impl_.get(); }

private:
    std::shared_ptr<ContextImpl> impl_;
};

ContextImpl* getImpl(Context const& context);

// The web socket form of url: kept when it has a web socket scheme, else "wss://"
// (secured) or "ws://" in front.
std::string webSocketUrl(std::string const& url, bool secured);

} // namespace ZOK
