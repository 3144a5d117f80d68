// The context's authentication services: validation through the sub-process, registry
// lookups and the hypervisor's service secret, each through an internal node.
#include "ZOKAuthenticationClientNode.h"
#include "ZOKClient.h"
#include "ZOKClock.h"
#include "ZOKContext.h"
#include "ZOKJIStream.h"
#include "ZOKJOStream.h"
#include "ZOKNodeImpl.h"
#include "ZOKNodeSettings.h"

#include <mutex>

namespace ZOK {

namespace {

// Upper bound, in milliseconds, on the wait for the hypervisor's answer. It covers only that
// exchange, not the Stop and Join that follow it.
constexpr int kSecretWaitMs = 10000;

// The temporary "zok.local.credentials" node: keeps what its hypervisor answered.
class CredentialsNode : public Node {
public:
    CredentialsNode() : Node(*new NodeImpl("zok.local.credentials", NodeSettings(), true)) {}

    // Text that does not parse as JSON is dropped and secret_ stays as it was; the call still
    // returns S_OK.
    Result OnText(StringView const& text, Channel&) override
    {
        JSON::JIStream answer;
        if (!answer.ParseView(text))
            return S_OK;
        // Taken only after parsing. All three fields change under one lock, so Taken cannot see
        // the name of one answer beside the key of another.
        std::lock_guard lock(mutex_);
        secret_.name = answer.ReadStringView("name").ToString();
        secret_.key = answer.ReadStringView("key").ToString();
        // True for an answer such as {}, which tells "nothing there" from an answer that has
        // properties but lacks a name or key.
        secret_.empty = answer.GetPropertiesCount() == 0;
        return S_OK;
    }

    AuthenticationServices::Secret Taken()
    {
        std::lock_guard lock(mutex_);
        return secret_;
    }

private:
    std::mutex mutex_;
    AuthenticationServices::Secret secret_;
};

} // namespace

bool ContextImpl::ProxyValidateWithSubProcess(AuthenticationClientNode& node, std::string const& casUrl,
                                              std::string const& serviceUrl, std::string const& ticket,
                                              Client const& client, double timeoutSeconds)
{
    // Without a server URL or a ticket the sub-process is not asked. An empty serviceUrl is not
    // checked here and is passed on.
    if (casUrl.empty() || ticket.empty())
        return false;
    return node.ProxyValidate(client, casUrl, serviceUrl, ticket, wholeMilliseconds(timeoutSeconds));
}

std::string ContextImpl::RetrieveServiceURL(std::string const& registryUrl, std::string const& tenant,
                                            std::string const& service, double timeoutSeconds)
{
    return AuthenticationClientNode::LookUp(*this, registryUrl, tenant, service, timeoutSeconds,
                                            "unable to retrieve the service URL (" + service + ") from the Dirhall (" +
                                                registryUrl + ") with the given tenant (" + tenant + ")");
}

// Runs a short-lived node for one question to the hypervisor. If the node does not start or no
// answer comes in time, the secret goes back as constructed.
AuthenticationServices::Secret ContextImpl::RequestServiceSecret()
{
    CredentialsNode node;
    NodeImpl* impl = node.GetImpl();
    Secret secret;
    if (impl->ExecuteAsync(*this, impl, nullptr) >= 0) {
        JSON::JOStream question;
        question.Add("_", "secret?");
        NodeId hypervisor(impl->GetEngine(), impl->GetHypervisor());
        if (node.SendTextAndWaitWithTimeout(hypervisor, question.ToMessage(), kSecretWaitMs) == S_OK) {
            secret = node.Taken();
            // Set after the assignment, which overwrites the whole struct.
            secret.answered = true;
        }
    }
    // Reached after a failed start or a timeout too. The node is a local, so its work has to end
    // before its mutex and secret are destroyed.
    impl->Stop();
    impl->Join();
    return secret;
}

} // namespace ZOK
