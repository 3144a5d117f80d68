// The collectors of a node's questions to its hypervisor, and the questions themselves.
#include "ZOKHypervisorsResults.h"

#include "ZOKChannelInfos.h"
#include "ZOKClient.h"
#include "ZOKContext.h"
#include "ZOKEngine.h"
#include "ZOKJIStream.h"
#include "ZOKJOStream.h"
#include "ZOKMessage.h"
#include "ZOKMultiplexer.h"
#include "ZOKNode.h"
#include "ZOKNodeId.h"
#include "ZOKNodeImpl.h"
#include "ZOKRequestHypervisorNode.h"
#include "ZOKSendOptions.h"

namespace ZOK {

HypervisorsResults::HypervisorsResults(NodeImpl& node, std::shared_ptr<HypervisorAnswer> data)
    : Results(node), data_(std::move(data))
{
}

// The answer is published when the collector is destroyed, not when its text arrives. A collector
// that never received a text therefore still signals, with the value 0.
HypervisorsResults::~HypervisorsResults()
{
    // Set before the signal, so a caller woken by it finds the answer marked as given.
    data_->answered.store(true);
    data_->Signal(value_);
}

Result HypervisorsResults::OnText(StringView const& text, Channel&)
{
    // Text that does not parse counts as 0 instead of leaving an earlier value in place.
    value_ = 0;
    JSON::JIStream answer;
    if (answer.ParseView(text))
        value_ = answer.ReadInteger("answer");
    return S_OK;
}

// Runs before the base destructor, so the url is in the record before answered is set and the
// caller is signalled.
HypervisorsResultsWithURL::~HypervisorsResultsWithURL()
{
    std::lock_guard lock(data_->mutex);
    data_->url = url_;
}

Result HypervisorsResultsWithURL::OnText(StringView const& text, Channel&)
{
    value_ = 0;
    JSON::JIStream answer;
    if (answer.ParseView(text)) {
        value_ = answer.ReadInteger("answer");
        url_ = answer.ReadStringView("url").ToString();
    }
    return S_OK;
}

// ---- the questions

Result NodeImpl::SendBalancerConnect(std::string const& poolName)
{
    JSON::JOStream command;
    command.Add("_", "connect?");
    command.Add("balancer", true);
    command.Add("pool", StringView(poolName));
    return SendText(GetHypervisor(), command);
}

// Sends one question and waits up to ten seconds for its answer. A timeout returns 0 and leaves
// the caller's url alone, so 0 can mean an answer of 0 or none at all. Once answered, url is
// overwritten whatever the value.
int NodeImpl::Ask(JSON::JOStream const& question, bool reconnect, std::string* url)
{
    auto data = std::make_shared<HypervisorAnswer>();
    {
        Results* results =
            url ? new HypervisorsResultsWithURL(*this, data) : new HypervisorsResults(*this, data);
        // The multiplexer and the link live only in this block: the collector signals from its
        // destructor, so no local handle may outlast the sending.
        Multiplexer multiplexer(results);
        // A link dropped on "webAdded" is opened again for the question, unless it is a
        // web socket link.
        Client link = Link();
        if (reconnect && !link.IsWebSocket())
            link = GetHypervisor();
        multiplexer.SendText(NodeId(*engine_, link), question.ToMessage(), SendOptions());
    }
    engine_->AndWait(*this, *data, S_OK, kHypervisorQueryTimeoutMs);
    // Copied out only now: a late answer writes into the record alone.
    if (!data->answered.load())
        return 0;
    if (url) {
        std::lock_guard lock(data->mutex);
        *url = data->url;
    }
    return data->GetValue();
}

int32_t NodeImpl::GetNbHypervisors()
{
    // Refused inside a compute, with -1 to tell it from the 0 of a timeout.
    if (PublishErrorIfInsideCompute("GetNbHypervisors"))
        return -1;
    JSON::JOStream question;
    question.Add("_", "nbHypervisors");
    return Ask(question, false, nullptr);
}

bool NodeImpl::IsPoolProvisionable(std::string const& poolName, SelectOptions const& options)
{
    // With channel infos requested, only a web socket link gets the question; on another link the
    // result is false and nothing is sent.
    if (!(options.infos == ChannelInfos::none) && !Link().IsWebSocket())
        return false;
    if (engine_->IsInsideCompute()) {
        if (!context_)
            return false;
        // Inside a compute the question goes through a temporary node built on the context, which
        // lives until the result is returned.
        RequestHypervisorNode asking(*context_);
        return asking.GetImpl()->IsPoolProvisionableImpl(poolName, options);
    }
    return IsPoolProvisionableImpl(poolName, options);
}

bool NodeImpl::IsPoolProvisionableImpl(std::string const& poolName, SelectOptions const& options)
{
    JSON::JOStream question;
    question.Add("_", "isPoolProvisionable");
    question.Add("pool", StringView(poolName));
    Constraint::Serialize(options.criterion, question);
    return Ask(question, true, nullptr) == 1;
}

bool NodeImpl::IsPoolDistant(std::string const& poolName, std::string& url)
{
    if (engine_->IsInsideCompute()) {
        if (!context_)
            return false;
        RequestHypervisorNode asking(*context_);
        return asking.GetImpl()->IsPoolDistantImpl(poolName, url);
    }
    return IsPoolDistantImpl(poolName, url);
}

bool NodeImpl::IsPoolDistantImpl(std::string const& poolName, std::string& url)
{
    JSON::JOStream question;
    question.Add("_", "isPoolDistant");
    question.Add("pool", StringView(poolName));
    // The url may be replaced even when this returns false, as Ask copies it for whatever value
    // was answered.
    return Ask(question, true, &url) == 1;
}

} // namespace ZOK
