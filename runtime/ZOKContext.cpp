/*
 * Resolves where the hypervisor listens, hands that address on to launched child processes, and
 * keeps the registry through which nodes of the process are found, joined and deleted. The address
 * is held as one URL string and split into port and TLS flag whenever it is needed, with port -1
 * standing for no hypervisor. One non-recursive mutex guards the node registry, the error handler,
 * the time source and the binary hook; the address, the options and the HTTP hook are read without
 * it, so they belong to the setup before nodes run. Context is a thin handle that chooses the URL
 * form and the mode, then shares the implementation.
 */
#include "ZOKContext.h"

#include "ZOKClock.h"
#include "ZOKConnectionInfos.h"
#include "ZOKEnvironment.h"
#include "ZOKHttpClient.h"
#include "ZOKLog.h"
#include "ZOKMessage.h"
#include "ZOKNodeImpl.h"
#include "ZOKProbes.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <ctime>

namespace ZOK {

namespace {

bool startsWith(std::string const& text, char const* prefix)
{
    // A text shorter than the prefix compares unequal, so no length check is needed first.
    return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

// Port and TLS of a URL, split as outgoing connections split it: a known scheme,
// then host ":" port before the first "/", the port read as a signed decimal;
// without a port 443 with TLS, 80 without.
void splitPort(std::string const& url, int& port, bool& tls)
{
    size_t start = 0;
    tls = false;
    for (auto const& [scheme, secure] : {std::pair{"ws://", false}, std::pair{"wss://", true},
                                         std::pair{"http://", false}, std::pair{"https://", true}}) {
        if (startsWith(url, scheme)) {
            start = std::char_traits<char>::length(scheme);
            tls = secure;
            break;
        }
    }
    size_t const colon = url.find(':', start);
    size_t const slash = url.find('/', start);
    if (colon == std::string::npos || (slash != std::string::npos && slash < colon)) {
        port = tls ? 443 : 80;
        return;
    }
    size_t i = colon + 1;
    bool negative = false;
    if (i < url.size() && (url[i] == '-' || url[i] == '+'))
        negative = url[i++] == '-';
    // Clamping at each digit keeps the product far inside long long however many digits follow,
    // and the final cast in range. No digit at all leaves 0.
    long long value = 0;
    for (; i < url.size() && url[i] >= '0' && url[i] <= '9'; ++i)
        value = std::min<long long>(value * 10 + (url[i] - '0'), INT_MAX);
    port = static_cast<int>(negative ? -value : value);
}

// Whatever the handle's constructor meets while building, the process ends: the
// handle is never left without an implementation.
template <class Build>
std::shared_ptr<ContextImpl> build(Build const& make)
{
    try {
        return make();
    } catch (...) {
        std::abort();
    }
}

// The status of the last status line (after redirections); 0 when there is none.
int statusOf(std::string const& header)
{
    // Searches backwards and accepts "HTTP/" only at the start of a line, so the same text inside
    // a header value is skipped. With a 302 block followed by a 200 block the result is 200.
    size_t line = header.rfind("HTTP/");
    while (line != std::string::npos && line != 0 && header[line - 1] != '\n')
        line = line == 0 ? std::string::npos : header.rfind("HTTP/", line - 1);
    if (line == std::string::npos)
        return 0;
    size_t const space = header.find(' ', line);
    if (space == std::string::npos)
        return 0;
    return std::atoi(header.c_str() + space + 1);
}

// A reply of a class other than 2xx counts as a failed request: its status is the result.
int defaultHttpClient(std::string url, std::string& answer, int timeoutMs)
{
    int status = 0;
    return ContextImpl::HttpGet(url, answer, timeoutMs, status);
}

} // namespace

// The transport's own result wins; the status is looked at only when that result is 0. A 404 then
// returns 404 with status 404, and a response without a readable status line returns -1 with
// status 0. A body that came with a failure is still copied to answer, while an empty one leaves
// answer as it was.
int ContextImpl::HttpGet(std::string const& url, std::string& answer, int timeoutMs, int& status)
{
    HttpClient client;
    char* body = nullptr;
    unsigned long length = 0;
    int rc = client.Get(url.c_str(), body, length, timeoutMs);
    if (body && length)
        answer.assign(body, length);
    // The client hands over a new[] buffer, released here on success and failure alike; it may
    // still be null.
    delete[] body;
    status = 0;
    if (rc == 0) {
        std::string header;
        client.GetResponseHeader(header);
        status = statusOf(header);
        if (status < 200 || status > 299)
            rc = status ? status : -1;
    }
    return rc;
}

std::string webSocketUrl(std::string const& url, bool secured)
{
    if (startsWith(url, "ws://") || startsWith(url, "wss://"))
        return url;
    return (secured ? "wss://" : "ws://") + url;
}

ContextImpl::ContextImpl(std::string url)
    : httpClient_(defaultHttpClient), url_(url.empty() ? HypervisorUrlFromEnvironment() : std::move(url)),
      socketMode_(true)
{
    initSimulation();
}

ContextImpl::ContextImpl(std::string url, TicketCallback ticketCallback)
    : ticketCallback_(std::move(ticketCallback)), httpClient_(defaultHttpClient), url_(std::move(url)),
      socketMode_(false)
{
    initSimulation();
}

ContextImpl::~ContextImpl()
{
    Log::Flush();
    delete options_;
}

std::string ContextImpl::HypervisorUrlFromEnvironment()
{
    std::string const value = getEnvAsString("ZOK_HYPERVISOR_PORT");
    if (value.empty())
        return kNoHypervisorUrl;
    if (startsWith(value, "http://") || startsWith(value, "https://"))
        return value;
    return "127.0.0.1:" + value;
}

bool ContextImpl::HasHypervisor()
{
    int port = 0;
    return HasHypervisor(port);
}

bool ContextImpl::HasHypervisor(int& port)
{
    bool tls = false;
    splitPort(HypervisorUrlFromEnvironment(), port, tls);
    return port != -1;
}

int ContextImpl::GetHypervisorPort() const
{
    int port = 0;
    bool tls = false;
    splitPort(url_, port, tls);
    return port;
}

void ContextImpl::SetHypervisor(std::string const& host, int port, bool secured)
{
    // The https prefix is what later tells splitPort, and through it Launch, that TLS is in use;
    // no separate flag is kept.
    url_ = (secured ? "https://" + host + ":" : std::string("127.0.0.1:")) + std::to_string(port);
}

void ContextImpl::SetOptions(ContextOptions const* options)
{
    options_ = options;
}

bool ContextImpl::AllowLocalConnection() const
{
    return options_ ? options_->allowLocalConnection : true;
}

bool ContextImpl::ForceSocketConnection() const
{
    return options_ ? options_->forceSocketConnection : false;
}

double ContextImpl::GetLoad(Cpu& cpu) const
{
    if (options_ && options_->loadProvider)
        return options_->loadProvider(cpu);
    return cpu.GetLoadAverage();
}

void ContextImpl::GetRam(int& freeMB, int& totalMB) const
{
    // Must run before the provider is applied, because the free amount is derived from the
    // measured total. With 16000 MB in total and a provider reporting 25 percent used, freeMB
    // becomes 12000.
    getPhysicalMemoryInMB(freeMB, totalMB);
    if (options_ && options_->memoryLoadProvider)
        freeMB = static_cast<int>(totalMB * (100.0 - options_->memoryLoadProvider()) / 100.0);
}

// Runs in three steps: build the URL, refuse it if it would expose the ticket in the clear, then
// send it through the HTTP hook and hand the answer to CASValidate. Only a hook result of 0
// reaches the last step.
ConnectionInfos* ContextImpl::ProxyValidate(std::string const& casUrl, std::string const& serviceUrl,
                                            std::string const& ticket, std::string const& peerIp, int& httpResult,
                                            double timeoutSeconds)
{
    std::string const url = ProxyValidateUrl(casUrl, serviceUrl, ticket);
    if (url.empty())
        return nullptr;
    if (std::string const refusal = HttpClient::RefuseInTheClear(url); !refusal.empty()) {
        PublishError("The proxy validation " + refusal);
        return nullptr;
    }
    std::string answer;
    httpResult = httpClient_(url, answer, wholeMilliseconds(timeoutSeconds));
    if (httpResult != 0)
        return nullptr;
    return CASValidate(casUrl, serviceUrl, peerIp, answer);
}

std::string ContextImpl::ProxyValidateUrl(std::string const& casUrl, std::string const& serviceUrl,
                                          std::string const& ticket)
{
    if (casUrl.empty() || ticket.empty())
        return std::string();
    // Ticket and service are encoded because either may hold "&" or "=", which would otherwise
    // split the query.
    return casUrl + "/proxyValidate?ticket=" + HttpClient::EncodeURI(ticket) +
           "&service=" + HttpClient::EncodeURI(serviceUrl);
}

ConnectionInfos* ContextImpl::CASValidate(std::string const& casUrl, std::string const& serviceUrl,
                                          std::string const& peerIp, std::string const& answer)
{
    // The unique_ptr frees the identity when validation fails; release passes it to the caller
    // only after success.
    auto infos = std::make_unique<ConnectionInfos>(this, peerIp);
    if (!infos->CASValidate(answer, casUrl, serviceUrl))
        return nullptr;
    return infos.release();
}

Result ContextImpl::CallGetServiceUrlAndTicket(Granting const& granting, VEXUnicodeString& serviceUrl,
                                               VEXUnicodeString& ticket)
{
    // The callback runs with the mutex held, so it must not call anything here that locks it
    // again, such as PublishError or AddNode. Without a callback the result is E_FAIL and both
    // strings stay untouched.
    std::lock_guard<std::mutex> lock(mutex_);
    if (!ticketCallback_)
        return E_FAIL;
    return ticketCallback_(granting, serviceUrl, ticket);
}

void ContextImpl::RegisterErrors(ErrorHandler handler)
{
    std::lock_guard<std::mutex> lock(mutex_);
    errorHandler_ = std::move(handler);
}

void ContextImpl::SetTimeSource(TimeSource source)
{
    std::lock_guard<std::mutex> lock(mutex_);
    timeSource_ = std::move(source);
}

void ContextImpl::PublishError(std::string const& text)
{
    PublishError(text, kDefaultErrorSource);
}

// The lock is held from the handler check through the handler's call, so the handler cannot be
// replaced midway and error lines from several threads do not interleave. The time source runs
// under it too. For the same reason no method may call this while it holds the mutex.
void ContextImpl::PublishError(std::string const& text, char const* source)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!errorHandler_)
        return;
    unsigned seconds = 0, microseconds = 0;
    if (timeSource_)
        timeSource_(seconds, microseconds);
    else
        getCurrentTime(seconds, microseconds);
    std::tm const local = localtime(static_cast<long>(seconds));
    char date[64] = {};
    std::strftime(date, sizeof date, "%F %T", &local);
    // The microseconds are not padded: readers of these lines rely on it.
    std::string const header = std::string(date) + "." + std::to_string(microseconds) + " [" +
                               (source ? source : kDefaultErrorSource) + "] [pid: " + std::to_string(getPid()) +
                               "] ERROR: ";
    errorHandler_(StringView(header), StringView(text));
}

void ContextImpl::OnBinarySent(BinarySentHook hook)
{
    std::lock_guard<std::mutex> lock(mutex_);
    binarySent_ = std::move(hook);
}

// Returns a copy, so the caller runs the hook after the lock is released, and replacing the hook
// meanwhile does not disturb that call.
ContextImpl::BinarySentHook ContextImpl::OnBinarySent() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return binarySent_;
}

void ContextImpl::AddNode(NodeImpl* node, void* owner)
{
    std::lock_guard<std::mutex> lock(mutex_);
    nodes_.push_back({node, owner, false});
}

void ContextImpl::RemoveNode(NodeImpl* node)
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::erase_if(nodes_, [node](Entry const& entry) { return entry.node == node; });
}

// Marking the entry instead of erasing it keeps the node visible to LocalConnect and DeleteNodes
// while someone waits for it.
NodeImpl* ContextImpl::GetNode(void* owner)
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& entry : nodes_) {
        if (entry.owner == owner && !entry.taken) {
            entry.taken = true;
            return entry.node;
        }
    }
    return nullptr;
}

void ContextImpl::WaitAll(void* owner)
{
    // GetNode locks and unlocks on each turn, so Join blocks without the mutex and running nodes
    // can still use the context. Nodes taken by an earlier call are not joined again.
    while (NodeImpl* node = GetNode(owner))
        node->Join();
}

// Works on a private list: entries, taken or not, leave the registry under the lock, and the slow
// part follows without it, since a node that is ending may need the mutex, for instance to publish
// an error.
void ContextImpl::DeleteNodes(void* owner)
{
    std::vector<NodeImpl*> moved;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (Entry const& entry : nodes_)
            if (entry.owner == owner)
                moved.push_back(entry.node);
        std::erase_if(nodes_, [owner](Entry const& entry) { return entry.owner == owner; });
    }
    // All nodes are told to stop before the first is waited for, so they wind down side by side.
    // With A, B, C registered, the stops go C, B, A, then the joins in the same order.
    for (auto it = moved.rbegin(); it != moved.rend(); ++it)
        (*it)->Stop();
    // Join yields the user node to delete; null means there is nothing to delete for that entry.
    for (auto it = moved.rbegin(); it != moved.rend(); ++it)
        if (Node* node = (*it)->Join())
            deleteNode(*node);
}

void ContextImpl::LocalConnect(Client const& peerClient, unsigned long long clientId, LocalIPC& peerChannel,
                               Engine* peerEngine)
{
    // Held across the node's own LocalConnect, so the matched entry cannot be removed from the
    // registry meanwhile. That call must therefore not lock this context again.
    std::lock_guard<std::mutex> lock(mutex_);
    for (Entry const& entry : nodes_)
        if (!entry.node->IsStopped() && entry.node->Compare(peerClient)) {
            entry.node->LocalConnect(peerClient, clientId, peerChannel, peerEngine);
            return;
        }
}

LaunchResult ContextImpl::Launch(std::string const& command, std::string const& redirect,
                                 std::map<std::string, std::string> environment, int flags, Engine* engine,
                                 Boxing* box, std::atomic<int>* pidOut)
{
    int port = 0;
    bool tls = false;
    splitPort(url_, port, tls);
    environment.emplace("ZOK_HYPERVISOR_PORT", tls ? url_ : std::to_string(port));
    return process_.Launch(command, redirect, engine, flags, environment, box, pidOut);
}

int ContextImpl::GetProcessStatusAndPid(Process::Data& record, int& pid, HypervisorInterpreter& interpreter,
                                        double delay)
{
    std::string command;
    return process_.GetProcessStatusAndPid(record, pid, command, interpreter, delay);
}

// The empty string makes the implementation read the environment; the other constructors in socket
// mode pass a non-empty URL and so bypass it.
Context::Context() : impl_(build([] { return std::make_shared<ContextImpl>(std::string()); })) {}

Context::Context(int port)
    : impl_(build([port] { return std::make_shared<ContextImpl>("127.0.0.1:" + std::to_string(port)); }))
{
}

Context::Context(VEXUnicodeString const& host, int port, Secured secured)
    : impl_(build([&] {
          std::string url = secured == kSecured ? "https://" : "";
          url += toStd(host) + ":" + std::to_string(port);
          return std::make_shared<ContextImpl>(url);
      }))
{
}

// The empty callback still selects web-socket mode, and a later request for a service URL and
// ticket returns E_FAIL.
Context::Context(VEXUnicodeString const& url, bool secured)
    : impl_(build([&] {
          return std::make_shared<ContextImpl>(webSocketUrl(toStd(url), secured), ContextImpl::TicketCallback());
      }))
{
}

Context::Context(VEXUnicodeString const& url, bool secured, ContextImpl::TicketCallback ticketCallback)
    : impl_(build([&] {
          return std::make_shared<ContextImpl>(webSocketUrl(toStd(url), secured), std::move(ticketCallback));
      }))
{
}

Result Context::RegisterErrors(std::function<void(StringView const& header, StringView const& message)> handler)
{
    impl_->RegisterErrors(std::move(handler));
    return S_OK;
}

Result Context::RegisterErrors(std::function<void(VEXUnicodeString const& line)> handler)
{
    // The closure owns the caller's handler and adapts it to the two-part form, so it runs under
    // the context's mutex like any other error handler.
    impl_->RegisterErrors([handler = std::move(handler)](StringView const& header, StringView const& message) {
        VEXUnicodeString line = header.ToUnicode();
        line += message.ToUnicode();
        handler(line);
    });
    return S_OK;
}

} // namespace ZOK
