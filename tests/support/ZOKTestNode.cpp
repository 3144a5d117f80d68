/*
 * Gives node tests a recording node, an error log and helpers that play the hypervisor's side of a
 * conversation. Callbacks store what they receive under a mutex and count in atomics, so a test
 * can watch from its own thread. The helpers build JSON requests and send them through askNode,
 * which returns a shared record that fills as answers arrive; callers wait for its ended flag
 * before relying on its texts.
 */
#include "ZOKTestNode.h"

#include "ZOKChannel.h"
#include "ZOKChannelInfos.h"
#include "ZOKClient.h"
#include "ZOKEngine.h"
#include "ZOKJOStream.h"
#include "ZOKMultiplexer.h"
#include "ZOKNodeId.h"
#include "ZOKResults.h"
#include "ZOKSendOptions.h"
#include "ZOKMessage.h"
#include "ZOKTestHypervisor.h"
#include "ZOKTestWait.h"

namespace ZOK::test {

ErrorLog::ErrorLog(ContextImpl& context)
{
    // The handler captures this, so the log must outlive the context's publishing.
    context.RegisterErrors([this](StringView const& header, StringView const& message) {
        std::lock_guard lock(mutex_);
        texts_.push_back(header.ToString() + message.ToString());
    });
}

std::vector<std::string> ErrorLog::Texts() const
{
    std::lock_guard lock(mutex_);
    return texts_;
}

bool ErrorLog::Contains(std::string const& part) const
{
    std::lock_guard lock(mutex_);
    for (std::string const& text : texts_)
        if (text.find(part) != std::string::npos)
            return true;
    return false;
}

bool ErrorLog::WaitFor(std::string const& part, int timeoutMs) const
{
    // The mutex is taken inside Contains and not across the wait, so the handler can add messages
    // meanwhile.
    return waitUntil([&] { return Contains(part); }, timeoutMs);
}

// Stopping and joining must happen here, while the members and overrides that the callbacks use
// still exist; the base destructor would be too late.
RecordingNode::~RecordingNode() { Finish(); }

void RecordingNode::OnHypervisorConnect()
{
    hypervisorConnects.fetch_add(1);
    if (onHypervisorConnect)
        onHypervisorConnect();
}

Result RecordingNode::OnText(StringView const& text, Channel& channel)
{
    {
        // The lock ends with this block, so onText may call Texts without deadlock.
        std::lock_guard lock(mutex_);
        texts_.push_back(text.ToString());
    }
    if (onText)
        return onText(text, channel);
    return channel.AnswerText(Message("echo:" + text.ToString()));
}

Result RecordingNode::OnNodeConnect(ChannelId const&, ChannelInfos const& infos)
{
    {
        std::lock_guard lock(mutex_);
        // Stored before nodeConnects goes up, so a test that waited for the count finds the user
        // in the list.
        users_.push_back(infos.GetConnectionInfos() ? infos.StdCASUser() : std::string("<none>"));
    }
    nodeConnects.fetch_add(1);
    return nodeConnectResult;
}

void RecordingNode::OnNodeDisconnect(ChannelId const&) { nodeDisconnects.fetch_add(1); }

void RecordingNode::OnNodeStopping(ChannelId const&, StoppingInfos const& infos)
{
    peerStoppingDelay.store(infos.delayedTimeout);
}

Result RecordingNode::Launch(ContextImpl& context) { return GetImpl()->ExecuteAsync(context, GetImpl(), nullptr); }

void RecordingNode::Finish()
{
    if (finished_)
        return;
    // Set first, so the destructor's call does nothing after an explicit Finish. Stop comes before
    // Join, which waits for the node's end.
    finished_ = true;
    Stop();
    GetImpl()->Join();
}

std::vector<std::string> RecordingNode::Texts() const
{
    std::lock_guard lock(mutex_);
    return texts_;
}

std::vector<std::string> RecordingNode::ConnectedUsers() const
{
    std::lock_guard lock(mutex_);
    return users_;
}

std::vector<std::string> HypervisorAnswers::Texts()
{
    std::lock_guard lock(mutex);
    return texts;
}

namespace {

// Turns the callbacks of one request into a record the test can poll: OnText appends an answer,
// Join marks the end. The record is shared, so it stays valid whether the collector or the test
// lets go first.
class AnswerCollector : public Results {
public:
    AnswerCollector(Engine& engine, std::shared_ptr<HypervisorAnswers> answers)
        : Results(engine), answers_(std::move(answers))
    {
    }
    Result OnText(StringView const& text, Channel&) override
    {
        std::lock_guard lock(answers_->mutex);
        answers_->texts.push_back(text.ToString());
        return S_OK;
    }
    Result Join() override
    {
        answers_->ended.store(true);
        return S_OK;
    }

private:
    std::shared_ptr<HypervisorAnswers> answers_;
};

} // namespace

std::shared_ptr<HypervisorAnswers> askNode(Engine& hypervisorEngine, int clientId, std::string const& text)
{
    Client client = hypervisorEngine.FindClient(ClientId::From(0, clientId));
    // A number that matches no client and a client already closed both give null, so callers test
    // the pointer before waiting on it.
    if (!client.GetImpl() || !client.IsValid() || client.IsClosed())
        return nullptr;
    auto answers = std::make_shared<HypervisorAnswers>();
    Multiplexer multiplexer(new AnswerCollector(hypervisorEngine, answers));
    if (failed(multiplexer.SendText(NodeId(hypervisorEngine, client), Message(text), SendOptions())))
        return nullptr;
    return answers;
}

bool joinInProcess(TestHypervisor& hypervisor, int requester, int server, std::string const& pool)
{
    JSON::JOStream listen;
    listen.Add("_", "listen?");
    listen.Add("type", 0);
    auto answers = askNode(hypervisor.GetEngine(), server, listen.ToString());
    // The server must have finished answering "listen?" before the requester is told to connect,
    // or it could come before the server listens. The wait is for the end of answers; their
    // content isn't examined.
    if (!answers || !waitUntil([&] { return answers->ended.load(); }))
        return false;
    ConnectOrder order;
    order.pool = pool;
    order.type = 0;
    // The order goes to the requester, so me is the requester and peer is the server it must
    // reach; both sides use type 0.
    order.peer = ClientId::From(0, server);
    order.me = ClientId::From(0, requester);
    return hypervisor.SendConnect(requester, order);
}

std::string proxyValidateIntroduction(std::string const& serviceUrl, std::string const& ticket,
                                      std::string const& tenant)
{
    JSON::JOStream sub;
    sub.Add("_", "proxyValidate");
    sub.Add("serviceURL", StringView(serviceUrl));
    sub.Add("serviceTicket", StringView(ticket));
    // Without a tenant the key is left out altogether, not sent as an empty string.
    if (!tenant.empty())
        sub.Add("tenant", StringView(tenant));
    JSON::JOStream setPool;
    setPool.Add("_", "setPool");
    setPool.Add("pool", "caller");
    setPool.Add("hypervisorId", 0);
    setPool.Add("id", 42);
    // The ticket request travels nested as an object inside the "setPool", not as a message of its
    // own.
    setPool.Add("subMessage", sub);
    return setPool.ToString();
}

JSON::JIStream askToListen(TestHypervisor& hypervisor, int client, int type, unsigned long long announced)
{
    JSON::JOStream request;
    request.Add("_", "listen?");
    request.Add("type", type);
    request.Add("range", "0");
    request.Add("onlyLocal", true);
    // Zero means that no peer is announced, and the request then carries no client identifier.
    if (announced)
        ClientId::Serialize(request, announced);
    auto answers = askNode(hypervisor.GetEngine(), client, request.ToString());
    JSON::JIStream answer;
    // A null record, a timeout and an end without texts all leave the object empty. When several
    // answers came, the first is parsed and the others are ignored.
    if (answers && waitUntil([&] { return answers->ended.load(); }) && !answers->Texts().empty())
        answer.Parse(answers->Texts()[0].c_str());
    return answer;
}

} // namespace ZOK::test
