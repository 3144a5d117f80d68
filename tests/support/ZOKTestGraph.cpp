/*
 * Lets tests create node records and see what they send, without a running hypervisor.
 * GraphHarness makes a peer whose client and test share one mailbox, then a record for it, which
 * it owns and enters in the interpreter's registry. What a record sends waits in the engine's
 * queue until Flush passes it to MessageIPC, which files the text in the mailbox; Texts, Take and
 * Names flush first and then empty that mailbox. Calls the records make on the interpreter or a
 * trace are kept as strings to compare. Canonical rewrites JSON so that such comparisons ignore
 * key order and spacing.
 */
#include "ZOKTestGraph.h"

#include "ZOKAutoScalingCriterion.h"
#include "ZOKEngine.h"
#include "ZOKExecuteAutoScalingOptions.h"
#include "ZOKJOStream.h"
#include "ZOKOutput.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace ZOK::test {

bool MessageIPC::Send(Output& output)
{
    Binary const& payload = output.GetPayload();
    std::lock_guard lock(mailbox_->mutex);
    // A payload without data is filed as an empty text, so the mailbox still counts one entry for
    // each output.
    mailbox_->texts.emplace_back(payload.GetData() ? std::string(payload.GetData(), payload.GetSize()) : "");
    return true;
}

void MessageIPC::Close()
{
    std::lock_guard lock(mailbox_->mutex);
    mailbox_->closed = true;
}

void authenticate(HypervisorSettingsImpl& settings, std::string const& keyfortURL, std::string const& registryURL)
{
    auto section = std::make_shared<AuthenticationSettingsImpl>();
    section->keyfortURL = keyfortURL;
    section->registryURL = registryURL;
    settings.authentication = section;
}

// Null covers both an unknown tenant and a known tenant that has no entry for this pool.
Usage::PoolUsage const* poolUsage(HypervisorSettingsImpl const& settings, std::string const& tenant,
                                  std::string const& pool)
{
    auto const& tenants = settings.usage.GetTenants();
    auto byTenant = tenants.find(tenant);
    if (byTenant == tenants.end())
        return nullptr;
    auto byPool = byTenant->second.find(pool);
    return byPool == byTenant->second.end() ? nullptr : &byPool->second;
}

// A missing pool or key reads as 0, so the result does not tell a count of zero from one never
// made.
int32_t cumulative(HypervisorSettingsImpl const& settings, std::string const& pool, std::string const& key)
{
    auto const& pools = settings.usage.GetCumulative();
    auto counts = pools.find(pool);
    if (counts == pools.end())
        return 0;
    auto count = counts->second.find(key);
    return count == counts->second.end() ? 0 : count->second;
}

PoolResource poolResource(PoolLimits const& limits)
{
    JSON::JOStream launcher;
    launcher.Add("executable", "/bin/false");
    // A limit of 0 leaves the key out of the launcher altogether, rather than writing a zero for
    // UnSerialize to read.
    if (limits.softMemoryLimitInMB)
        launcher.Add("softMemoryLimitInMB", static_cast<unsigned long long>(limits.softMemoryLimitInMB));
    ExecuteAutoScalingOptions options;
    std::string error;
    options.UnSerialize(JSON::JIStream(launcher), "executable", error);
    // EXPECT_EQ marks the test as failed but lets it go on, so a resource is returned even when
    // the options were refused.
    EXPECT_EQ(error, "");
    AutoScalingCriterion criterion({CriterionStrategy::LinearDistribution, 0}, limits.maxConnectionsPerNode,
                                   limits.timeoutInSeconds, limits.reducedTimeoutInSeconds);
    return PoolResource(options, criterion, limits.estimatedMemoryInMB, limits.estimatedGPUMemoryInMB, 0, 8,
                        limits.limitToFirstCASUser, limits.limitToFirstTenant, false, false, false, limits.isPrivate,
                        limits.noWebSocket, false, 0, 0);
}

void GraphInterpreter::PublishError(std::string const& message, bool) { errors.push_back(message); }

GraphNode* GraphInterpreter::GetNode(unsigned long long clientId) const
{
    // The registry is ordered by identifier: a key of that identifier finds its record.
    auto it = registry.find(Client(clientId, nullptr));
    return it == registry.end() ? nullptr : it->second;
}

// Host and port are the same for every client, even one made with another hypervisor index; only
// the local number varies.
void GraphInterpreter::SerializeUniqueClientId(unsigned long long clientId, JSON::JOStream& out) const
{
    out.Add("id", ClientId::GetId(clientId));
    out.Add("hostname", "10.0.0.1");
    out.Add("port", 7000);
}

void GraphInterpreter::UpdateAutoScalingIfNeeded(GraphNode& node, bool reduced)
{
    // The local number 3 with reduced set gives "update 3 true"; nothing is scaled.
    calls.push_back("update " + std::to_string(ClientId::GetId(node.GetClientId())) + " " +
                    (reduced ? "true" : "false"));
}

void GraphInterpreter::RemovePendingConnection(std::string const& pool, unsigned long long clientId,
                                               Criterion const& criterion)
{
    calls.push_back("remove " + pool + " " + std::to_string(ClientId::GetId(clientId)) + " " +
                    std::to_string(Constraint::UniqueId(criterion)));
}

void linkAt(HypervisorsInfo& view, int index, Client const& link)
{
    for (int i = 0; view.Add(HypervisorIdentifier("10.9.0." + std::to_string(i), 7000), "", "", -1, false) < index;)
        ++i;
    view.SetHypervisor(index, link, JSON::JIStream());
}

void RecordingTrace::SelectResolved(std::string const& hypervisor, int localId)
{
    events.push_back("resolved " + hypervisor + " " + std::to_string(localId));
}

void RecordingTrace::SelectUnresolved(char const* reason) { events.push_back(std::string("unresolved ") + reason); }

GraphHarness::GraphHarness()
{
    context.SetOptions(options);
    settings.privateIP = "10.0.0.1";
    settings.publicAddress = "hv.example";
    settings.socketRange = "5000-5009";
    settings.webSocketRange = "9000-9009";
}

GraphHarness::~GraphHarness()
{
    // Records go first: their destructors still reach the settings.
    nodes_.clear();
}

GraphPeer GraphHarness::Peer(int id, bool local, bool webSocket, int hypervisorIndex)
{
    // Shared by the transport and the returned peer, so the texts can still be read after the
    // client has deleted its transport. The peer is not in the registry until Local or Distant
    // makes a record for it.
    auto mailbox = std::make_shared<Mailbox>();
    return {Client(ClientId::From(hypervisorIndex, id), new MessageIPC(mailbox, local, webSocket)), mailbox};
}

// The record lives on the heap, so the returned reference and the registry's pointer stay valid
// when nodes_ grows. They end with Remove or with the harness.
GraphNode& GraphHarness::Local(GraphPeer const& peer, std::string const& declaration, int launchedPid,
                               Criterion const& criterion)
{
    nodes_.push_back(std::make_unique<GraphNode>(*engine.engine, peer.client, parsed(declaration), context, settings,
                                                 criterion, launchedPid));
    interpreter.registry[peer.client] = nodes_.back().get();
    return *nodes_.back();
}

GraphNode& GraphHarness::Distant(GraphPeer const& peer, std::string const& declaration)
{
    // The host string in last place selects the constructor for a distant node, where Local passes
    // a criterion and a pid.
    nodes_.push_back(
        std::make_unique<GraphNode>(*engine.engine, peer.client, parsed(declaration), context, settings, "10.0.0.2"));
    interpreter.registry[peer.client] = nodes_.back().get();
    return *nodes_.back();
}

void GraphHarness::Remove(GraphNode& node)
{
    // The registry entry goes first, so GetNode no longer finds this record while ClientRemoved
    // runs. The record itself must live until that call is over.
    interpreter.registry.erase(node.GetClient());
    node.ClientRemoved(interpreter);
    // Owned records are matched by address. Erasing one deletes it, and the caller's reference is
    // dead from then on.
    auto it = std::find_if(nodes_.begin(), nodes_.end(), [&](auto const& owned) { return owned.get() == &node; });
    if (it != nodes_.end())
        nodes_.erase(it);
}

void GraphHarness::Flush()
{
    // Each pass hands over queued sends on the calling thread; the loop ends when Send returns
    // false.
    while (engine.outputs.Send(-1, Output::OnSent(), nullptr)) {
    }
}

std::vector<std::string> GraphHarness::Texts(GraphPeer const& peer)
{
    Flush();
    std::vector<std::string> texts;
    {
        std::lock_guard lock(peer.mailbox->mutex);
        // The swap leaves the mailbox empty, so a second call returns just what was sent since.
        // Texts, Take and Names draw on the same mailbox: what one has taken the others no longer
        // see.
        texts.swap(peer.mailbox->texts);
    }
    for (std::string& text : texts)
        text = canonicalJson(text);
    return texts;
}

std::vector<JSON::JIStream> GraphHarness::Take(GraphPeer const& peer)
{
    Flush();
    std::vector<std::string> texts;
    {
        std::lock_guard lock(peer.mailbox->mutex);
        texts.swap(peer.mailbox->texts);
    }
    std::vector<JSON::JIStream> messages;
    // The texts are parsed after the lock is released; one that does not parse fails the test
    // through parsed but still takes its place in the result.
    for (std::string const& text : texts)
        messages.push_back(parsed(text));
    return messages;
}

std::vector<std::string> GraphHarness::Names(GraphPeer const& peer)
{
    std::vector<std::string> names;
    for (JSON::JIStream const& message : Take(peer))
        names.push_back(message.ReadStringView("_").ToString());
    return names;
}

namespace {

// A recursive reader over text, which it only refers to and which must outlive it. The position at
// moves forward only, and ok, once false, stays false, so callers may check it at the end.
struct Canonical {
    std::string const& text;
    size_t at = 0;
    bool ok = true;

    void Space()
    {
        while (at < text.size() && (text[at] == ' ' || text[at] == '\n' || text[at] == '\t' || text[at] == '\r'))
            ++at;
    }
    // Skips spaces before it looks; on a mismatch the spaces stay skipped but the other character
    // is not consumed.
    bool Eat(char c)
    {
        Space();
        if (at < text.size() && text[at] == c) {
            ++at;
            return true;
        }
        return false;
    }
    std::string String()
    {
        // Taken before Eat can skip spaces, so the caller must already stand on the opening quote.
        size_t const start = at;
        if (!Eat('"'))
            return ok = false, std::string();
        // A backslash takes the next character with it, so an escaped quote does not end the
        // string. Escapes are kept as written: the same letter written plainly and as an escape
        // compares as different.
        while (at < text.size() && text[at] != '"')
            at += text[at] == '\\' ? 2 : 1;
        if (at >= text.size())
            return ok = false, std::string();
        ++at;
        return text.substr(start, at - start);
    }
    std::string Value()
    {
        Space();
        if (at >= text.size())
            return ok = false, std::string();
        char const c = text[at];
        if (c == '{') {
            ++at;
            // The map sorts the members by key: {"b":1, "a":2} comes out as {"a":2,"b":1}. Of two
            // equal keys the later value stays.
            std::map<std::string, std::string> members;
            if (!Eat('}')) {
                do {
                    Space();
                    std::string key = String();
                    if (!Eat(':'))
                        return ok = false, std::string();
                    members[key] = Value();
                } while (ok && Eat(','));
                if (!Eat('}'))
                    ok = false;
            }
            std::string out = "{";
            for (auto const& [key, value] : members)
                out += (out.size() > 1 ? "," : "") + key + ":" + value;
            return out + "}";
        }
        if (c == '[') {
            ++at;
            std::string out = "[";
            if (!Eat(']')) {
                // Elements keep their order. After a trailing comma, as in [1,], Value finds an
                // empty word at the bracket and clears ok.
                do
                    out += (out.size() > 1 ? "," : "") + Value();
                while (ok && Eat(','));
                if (!Eat(']'))
                    ok = false;
            }
            return out + "]";
        }
        if (c == '"')
            return String();
        size_t const start = at;
        while (at < text.size() && std::string(",}] \n\t\r").find(text[at]) == std::string::npos)
            ++at;
        std::string word = text.substr(start, at - start);
        if (word == "true" || word == "false" || word == "null")
            return word;
        char* end = nullptr;
        double const number = std::strtod(word.c_str(), &end);
        // strtod must use up the whole word. An empty word needs its own test, since end then
        // points at the terminator as well.
        if (word.empty() || *end != '\0')
            return ok = false, std::string();
        char buffer[64];
        // Numbers go through double, so 1, 1.0 and 1e0 all become 1; 17 digits are enough to keep
        // two different doubles apart.
        std::snprintf(buffer, sizeof buffer, "%.17g", number);
        return buffer;
    }
};

} // namespace

std::string canonicalJson(std::string const& text)
{
    Canonical reader{text};
    std::string out = reader.Value();
    reader.Space();
    // Spaces may follow the value but nothing else: "1 2" stops at the 2 and gives the bad JSON
    // mark.
    return reader.ok && reader.at == text.size() ? out : "<bad JSON>";
}

JSON::JIStream parsed(std::string const& text)
{
    JSON::JIStream json;
    // A failed parse is reported with its text but does not stop the test; the caller gets json in
    // whatever state Parse left it.
    EXPECT_TRUE(json.Parse(StringView(text))) << text;
    return json;
}

} // namespace ZOK::test
