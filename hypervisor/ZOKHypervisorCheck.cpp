// What local tools ask of the hypervisor beside running it: one question about its
// internal state ("checkInternals", for test tools on this host), the command line to
// restart it with, and the findings of its probes process.
#include "ZOKHypervisor.h"

#include "ZOKContext.h"
#include "ZOKEngine.h"
#include "ZOKEstimatedMemory.h"
#include "ZOKHeader.h"
#include "ZOKJIStream.h"
#include "ZOKJOStream.h"
#include "ZOKMonitorNode.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

namespace ZOK {

namespace {

// The decimal port after the first ':'; 0 (names no hypervisor) when it is not one.
unsigned portAfterColon(StringView const& check)
{
    std::string const text = check.ToString();
    size_t const colon = text.find(':');
    unsigned port = 0;
    // Without a colon, npos + 1 wraps to 0 and the whole text is parsed. The pointers refer to the
    // local copy, which has to live until the parse ends.
    char const* first = text.data() + colon + 1;
    char const* last = text.data() + text.size();
    auto const [end, error] = std::from_chars(first, last, port);
    // The digits must reach the end of the text: ":7000" gives 7000, while ":70x", an empty rest
    // or a number too large for unsigned gives 0.
    return error == std::errc() && end == last ? port : 0;
}

} // namespace

void Hypervisor::OnCheckInternals(Call const& call) { CheckInternals(call.json.ReadStringView("check"), call.channel); }

// Named questions are answered first and return at once. Any other text falls through to a general
// check of nodes and pools, where the first finding is the answer and "OK" means that none was
// found.
void Hypervisor::CheckInternals(StringView const& check, Channel const& channel)
{
    auto answer = [&](std::string const& text) { channel.AnswerText(Message(text)); };
    if (check == StringView("CHECK_HypervisorIsFrozen"))
        return answer(frozen ? "OK" : "Error");
    if (check == StringView("CHECK_HypervisorIsNotFrozen"))
        return answer(frozen ? "Error" : "OK");
    if (check == StringView("CHECK_NumProcesses"))
        return answer(std::to_string(static_cast<int>(context.GetNumProcesses())));
    if (check == StringView("CHECK_RUNotRunning"))
        return answer(rollingUpgrade.IsRunning() ? "Error" : "OK");
    if (check.StartsWith(StringView("FORCE_RemoveHyp:"))) {
        // The host name is this hypervisor's own, so only an entry on the same host, told apart by
        // its port, can be named.
        hypervisors.Remove(HypervisorIdentifier(identifier.GetHostname(), portAfterColon(check)), monitorNode.get());
        return answer("OK");
    }

    // The count shares the node loop with the general check, so a pre-declared node or one over
    // its pool's connection limit is still answered by name instead of a number.
    bool const countPending = check == StringView("CHECK_NumPendingConnections");
    int pending = 0;
    for (auto const& [client, node] : nodes) {
        (void)client;
        if (node->IsPreDeclared())
            return answer("PreDeclared");
        pending += node->NbPendingConnections(nullptr);
        if (pending > 0 && !countPending)
            return answer("PendingConnections");
        if (node->GetIdentifier().Size() == 0)
            continue;
        // A node whose pool has no entry here has no limit to exceed, so it passes.
        auto const resource = poolResources.find(node->GetPool());
        if (resource != poolResources.end() &&
            node->GetNbConnections() > resource->second.GetMaxNumConnectionsPerNode())
            return answer("MaxNumConnectionsPerNode");
    }
    if (countPending)
        return answer(std::to_string(pending));
    // This text skips only the pools' node counts; the node loop above has already run for it.
    if (check != StringView("DO_NOT_CHECK_NumberOfNodesByHypervisor")) {
        for (auto const& [name, pool] : poolResources) {
            (void)name;
            if (pool.GetNumberOfNodes() > 0)
                return answer("NumberOfNodesByHypervisor not null");
        }
    }
    answer("OK");
}

void Hypervisor::OnRestart(Call const& call)
{
    // The stored channel marks a restart as under way. A second request is turned away, while the
    // delayed event queued below carries "retry" and passes; the answer goes to the stored
    // channel, not to that event's.
    if (!restartRequesterChannel.GetImpl()) {
        restartRequesterChannel = call.channel;
    } else if (!call.json.ReadBoolean("retry")) {
        call.channel.AnswerText(Message("RESTART IN PROGRESS"));
        return;
    }
    if (linkAttempt == 0) {
        restartRequesterChannel.AnswerText(Message(commandLine));
        // Clearing the channel ends the restart, so that a later request is accepted as a new one.
        restartRequesterChannel = Channel();
        return;
    }
    // Asked again until the link in progress ended.
    JSON::JOStream retry(call.json);
    retry.Add("retry", true);
    PushDelayedEvent(retry, 0.5);
}

void Hypervisor::OnProbes(Call const& call)
{
    JSON::JOStream probes(call.json);
    probes.Delete("_");
    StringView const raw = call.json.ReadRawObject("gpu");
    // "gpu" may be absent or not an object; it is then passed on as it came, without an estimate.
    if (raw.Size() != 0 && raw.Data()[0] == '{') {
        // What the provisioned nodes are expected to take, when above what the probe saw.
        uint64_t estimated = 0;
        for (auto const& [client, node] : nodes) {
            (void)client;
            if (node->WasProvisioned())
                estimated += gpuOf(node->GetEstimatedMemory());
        }
        JSON::JIStream const gpu = call.json.ReadObject("gpu");
        JSON::JOStream replaced(gpu);
        // The larger value wins: with 6 expected by the nodes and 4 seen by the probe, 6 is
        // reported, and with 9 seen, 9.
        replaced.Add("estimatedMemory",
                     static_cast<unsigned long long>(std::max<uint64_t>(estimated, gpu.ReadUint64("currentMemory"))));
        probes.Add("gpu", replaced);
    }
    hypervisors.UpdateProbes(JSON::JIStream(probes));
    // Kept before the stop test below, since StopProbes() sends to this client.
    probesClient = call.sender;
    // Started again while a stop waits: it is told at once.
    if (stopAccepted)
        StopProbes();
}

void Hypervisor::StopProbes()
{
    // With no probes process connected there is nobody to tell; if a stop was accepted, OnProbes()
    // calls this again at the next findings.
    if (!probesClient.GetImpl() || probesClient.IsClosed())
        return;
    engine.PushOutput(probesClient, toHeader(false, kMessageStop), Message("{\"_\":\"stop\"}").AsBinary(), nullptr);
}

} // namespace ZOK
