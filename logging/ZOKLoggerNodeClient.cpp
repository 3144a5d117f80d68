// The logger client over the node runtime: a node "zok.local.loggerclient.<pid>" whose
// node id reaches the logger node, in the hypervisor, at a URL or inside the process, and
// the host through which the process logger builds it. Installed when the library loads.
#include "ZOKContext.h"
#include "ZOKLoggerHost.h"
#include "ZOKLoggerNode.h"
#include "ZOKMessage.h"
#include "ZOKNodeId.h"
#include "ZOKNodeImpl.h"
#include "ZOKNodePool.h"
#include "ZOKEnvironment.h"
#include "ZOKSemaphore.h"
#include "ZOKSendOptions.h"

#include <atomic>
#include <iostream>
#include <mutex>
#include <vector>

namespace ZOK {

namespace {

constexpr int kConnecting = 0;
constexpr int kConnected = 1;
constexpr int kClosed = 2;
constexpr double kCheckDelaySeconds = 10.0;

class LoggerNodeClient : public Node {
public:
    LoggerNodeClient() : Node(*new NodeImpl("zok.local.loggerclient." + std::to_string(getPid()))) {}
};

// Clients left running to the process's exit; kept reachable, never deleted.
std::vector<Node*>& abandoned()
{
    static auto* nodes = new std::vector<Node*>;
    return *nodes;
}

template <class N>
void stopAndJoin(std::unique_ptr<N>& node)
{
    if (!node)
        return;
    node->Stop();
    node->GetImpl()->Join();
    node.reset();
}

// One client's link. The logger serialises the calls; the connection check runs on the
// client's compute thread, so the link's own mutex guards what the two share.
class ClientLink final : public LoggerLink {
public:
    ClientLink(std::shared_ptr<ContextImpl> context, std::string url, std::unique_ptr<LoggerNode> embedded)
        : context_(std::move(context)), url_(std::move(url)), embedded_(std::move(embedded))
    {
    }
    ~ClientLink() override { Close(true); }

    // Launches the client and begins the connection; false when the client cannot start.
    bool Start()
    {
        client_ = std::make_unique<LoggerNodeClient>();
        if (client_->GetImpl()->ExecuteAsync(*context_, client_->GetImpl(), nullptr) < 0) {
            client_.reset();
            return false;
        }
        std::lock_guard<std::mutex> guard(mutex_);
        logger_.OnStatusChange([this](NodeId const& id, StringView const&) {
            int const status = id.GetStatus();
            state_.store(status);
            if (status == kConnected)
                connected_.Signal();
        });
        state_.store(kConnecting);
        Result rc;
        if (url_.empty()) {
            NodePool pool;
            rc = client_->GetImpl()->Connect("zok.local.logger", pool);
            if (rc >= 0)
                rc = pool.Select(logger_, SelectOptions());
        } else {
            rc = client_->GetImpl()->ConnectNode(url_, logger_);
        }
        if (rc < 0) {
            state_.store(kClosed);
            return true;
        }
        checkId_.store(client_->GetImpl()->PushDelayedCallback(
            [this] {
                std::lock_guard<std::mutex> g(mutex_);
                CheckConnection();
            },
            kCheckDelaySeconds));
        return true;
    }

    bool Open() const override { return state_.load() != kClosed && !closing_.load(); }

    void WaitConnected(int timeoutMs) override
    {
        if (state_.load() == kConnecting && connected_.TimedWait(timeoutMs) == S_OK)
            connected_.Signal(); // the count stays for whoever waits next
    }

    void Send(Binary&& record) override
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (client_ && Open())
            client_->SendBinary(logger_, record, SendOptions());
    }

    void Flush(int timeoutMs) override
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (client_ && Open())
            client_->SendBinaryAndWaitWithTimeout(logger_, Binary(), timeoutMs);
    }

    void Sync(int timeoutMs) override
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (client_ && Open())
            client_->SendTextAndWaitWithTimeout(logger_, Message(""), timeoutMs);
    }

    void Close(bool atExit) override
    {
        bool abandon = false;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            if (client_) {
                closing_.store(true);
                // A process that ends does not wait out the connection time: a second
                // is enough for a link that is coming.
                if (state_.load() == kConnecting)
                    connected_.TimedWait(atExit ? 1000 : 10000);
                if (state_.load() == kConnected)
                    client_->SendBinaryAndWaitWithTimeout(logger_, Binary(), 1000);
                abandon = atExit && state_.load() == kConnecting;
                if (uint64_t const id = checkId_.exchange(0)) {
                    client_->GetImpl()->ClearDelayedCallback(id);
                    if (!atExit)
                        CheckConnection();
                }
                {
                    LinkClosing const quiet;
                    logger_.Close();
                }
                state_.store(kClosed);
                closing_.store(false);
            }
        }
        if (abandon) {
            // Its compute thread may sit in a connection probe for up to 10 s, which a
            // stop does not cut short: the ending process leaves it, stopped, to the exit.
            client_->Stop();
            abandoned().push_back(client_.release());
        }
        stopAndJoin(client_);
        stopAndJoin(embedded_);
    }

private:
    // REQUIRES: mutex_ held.
    bool CheckConnection()
    {
        checkId_.store(0);
        if (state_.load() == kConnected)
            return true;
        // Also when the id closed already (nothing listened): the line says why events go.
        closing_.store(true);
        {
            LinkClosing const quiet;
            logger_.Close();
        }
        closing_.store(false);
        state_.store(kClosed);
        if (url_.empty())
            std::cerr << "ERROR: Failed to connect to \"zok.local.logger\"" << std::endl;
        else
            std::cerr << "ERROR: Failed to connect to logger at '" << url_ << "'" << std::endl;
        return false;
    }

    std::shared_ptr<ContextImpl> const context_;
    std::string const url_; // empty in the hypervisor mode
    std::unique_ptr<LoggerNode> embedded_;
    std::unique_ptr<LoggerNodeClient> client_;

    std::mutex mutex_; // serialises sending, checking and closing
    NodeId logger_;
    Semaphore connected_;
    std::atomic<int> state_{kClosed};
    std::atomic<bool> closing_{false};
    std::atomic<uint64_t> checkId_{0};
};

std::shared_ptr<ContextImpl> contextFor(std::shared_ptr<ContextImpl> const& given, bool hypervisor)
{
    if (given)
        return given;
    if (hypervisor)
        return std::make_shared<ContextImpl>(ContextImpl::HypervisorUrlFromEnvironment());
    return std::make_shared<NoHypervisorContextImpl>();
}

class RuntimeLoggerHost final : public LoggerHost {
public:
    bool HasHypervisor(std::shared_ptr<ContextImpl> const& context, LogProvider provider) override
    {
        if (context)
            return !context->NoHypervisor();
        // Asked for, the hypervisor's logger is tried even without an address: its absence
        // is reported, and no file of the program's own stands in for it.
        return provider == LogProvider::Hypervisor;
    }

    std::unique_ptr<LoggerLink> ConnectToHypervisor(std::shared_ptr<ContextImpl> const& context) override
    {
        return Connect(contextFor(context, true), std::string(), nullptr);
    }

    std::unique_ptr<LoggerLink> ConnectToUrl(std::shared_ptr<ContextImpl> const& context, std::string const& url) override
    {
        return Connect(contextFor(context, false), url, nullptr);
    }

    std::unique_ptr<LoggerLink> StartEmbedded(std::shared_ptr<ContextImpl> const& given,
                                              EmbeddedLoggerSettings const& settings) override
    {
        std::shared_ptr<ContextImpl> const context = contextFor(given, false);
        NodeSettings nodeSettings;
        nodeSettings.SetConnectionType(ConnectionType::InProcess);
        auto node = std::make_unique<LoggerNode>(nodeSettings, settings.level, settings.flushFrequency,
                                                 settings.bufferSize, settings.events);
        if (node->GetImpl()->ExecuteAsync(*context, node->GetImpl(), nullptr) < 0)
            return nullptr;
        std::string const url = node->GetImpl()->GetUrl(0);
        return Connect(context, url, std::move(node));
    }

private:
    static std::unique_ptr<LoggerLink> Connect(std::shared_ptr<ContextImpl> const& context, std::string const& url,
                                               std::unique_ptr<LoggerNode> embedded)
    {
        auto link = std::make_unique<ClientLink>(context, url, std::move(embedded));
        if (!link->Start())
            return nullptr;
        return link;
    }
};

RuntimeLoggerHost runtimeHost;
bool const installed = (setLoggerHost(&runtimeHost), true);

} // namespace

} // namespace ZOK
