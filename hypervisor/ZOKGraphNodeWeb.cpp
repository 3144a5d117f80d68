// Web clients attached directly to a node that serves them: the hypervisor stops
// brokering between the two and keeps a small record of the client in the serving node's
// record, counted, selectable and shown once.
#include "ZOKEngine.h"
#include "ZOKGraphNode.h"
#include "ZOKJOStream.h"
#include "ZOKMessage.h"
#include "ZOKHypervisorSettingsImpl.h"
#include "ZOKSelectTracer.h"

namespace ZOK {

// Replaces the brokered link by a direct one: both sides drop their adjacency, the selection count
// moves into a small record, and the web client is told.
void GraphNode::WebClientAdded(GraphNode& webClient)
{
    // The usage session goes on under the web client's record: no session closes here.
    adjacencies_.ClientRemoved(nullptr, webClient);
    webClient.adjacencies_.ClientRemoved(nullptr, *this);
    // A web client that never selected this node has no count to carry over and gets no small
    // record.
    auto counted = selectCounts_.find(webClient.GetClientId());
    if (counted != selectCounts_.end()) {
        if (!IsDistant())
            webClients_.try_emplace(webClient.GetClientId(), webClient.pool_, webClient.Infos(),
                                    webClient.HypervisorText(), webClient.startTime_, counted->second,
                                    webClient.GetEstimatedMemory(), webClient.java_, webClient.web_);
        // Must follow the copy above, which reads the count through this iterator. The count goes
        // even when a distant node keeps no small record.
        EraseSelects(counted);
    }
    JSON::JOStream added;
    added.Add("_", "webAdded");
    // A distant web client also needs the serving hypervisor's host and port, and its own id; a
    // local one gets only the node's id.
    if (webClient.IsDistant()) {
        DistantSerialize(added);
        webClient.Serialize(added);
        added.Add("hypervisorId", 0);
    } else {
        Serialize(added);
    }
    webClient.Send(added);
}

// With force the record goes at once, without touching its count. Otherwise Decrement decides
// whether it ends.
void GraphNode::WebClientRemoved(unsigned long long clientId, bool force)
{
    auto it = webClients_.find(clientId);
    if (it == webClients_.end() || !(force || it->second.Decrement()))
        return;
    // The session is closed from the record, so this must come before the erase.
    it->second.DelSession(settings_, pool_);
    webClients_.erase(it);
    JSON::JOStream removed;
    removed.Add("_", "clientRemoved");
    ClientId::Serialize(removed, clientId);
    Send(removed);
}

// Answers with the first attached client of the pool and leaves its count unchanged. False means
// none matched and nothing was sent.
bool GraphNode::WebClientSelect(std::string const& pool, Criterion const& criterion,
                                std::shared_ptr<SelectTracer> const& trace) const
{
    for (auto const& [id, webClient] : webClients_) {
        if (webClient.GetPoolName() != pool)
            continue;
        JSON::JOStream answer;
        answer.Add("_", "id!");
        answer.Add("pool", StringView(pool));
        ClientId::Serialize(answer, id);
        Constraint::Serialize(criterion, answer);
        Send(answer);
        if (trace)
            trace->SelectResolved(webClient.GetHypervisorIdentifier(), ClientId::GetId(id));
        return true;
    }
    return false;
}

// Releases one selection wherever it is counted, and returns true once neither table knows the
// client. A count of 2 in selectCounts_ gives false, then true on the next call; an unknown client
// gives true at once.
bool GraphNode::CanCloseThisConnection(unsigned long long clientId)
{
    auto counted = selectCounts_.find(clientId);
    if (counted != selectCounts_.end()) {
        if (counted->second <= 1)
            EraseSelects(counted);
        else
            --counted->second;
    }
    WebClientRemoved(clientId, false);
    return selectCounts_.count(clientId) == 0 && webClients_.count(clientId) == 0;
}

// The pointer leads into webClients_, so it must not be kept past WebClientRemoved, which can
// erase the entry.
DisconnectedNode* GraphNode::GetDisconnectedNode(unsigned long long clientId)
{
    auto it = webClients_.find(clientId);
    return it == webClients_.end() ? nullptr : &it->second;
}

// Adds up selections, not clients: counts of 2 and 1 plus a web client with 3 give 6.
int GraphNode::GetNbConnections() const
{
    int count = 0;
    for (auto const& [id, selects] : selectCounts_) {
        (void)id;
        count += selects;
    }
    for (auto const& [id, webClient] : webClients_) {
        (void)id;
        count += webClient.GetNbConnections();
    }
    return count;
}

// The caller's set is shared between calls, so a client attached to several nodes is written only
// for the first.
void GraphNode::SerializeWebClients(std::set<unsigned long long>& seen, std::vector<JSON::JOStream>& out) const
{
    for (auto const& [id, webClient] : webClients_) {
        if (!seen.insert(id).second)
            continue;
        JSON::JOStream& item = out.emplace_back();
        ClientId::Serialize(item, id);
        webClient.Serialize(item);
    }
}

} // namespace ZOK
