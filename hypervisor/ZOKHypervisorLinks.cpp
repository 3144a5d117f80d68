// Links between hypervisors: the "link" request and its four-message handshake ("doLink",
// "newHypervisor", "newHypervisorAdded", "addDistantNodesToNewHyp") with the checks that
// two hypervisors may share pools and nodes, the distant records of the peer's nodes and
// pools, the grid bookkeeping the peers exchange ("infos", "hypStop", "grid",
// "repairStatus", "removeLink") and the repair run that links a broken grid again.
//
// Each handshake step is taken once and only on the connection that expects it. The
// connection for a link is opened off the compute thread; its outcome comes back as the
// internal "linkOpened".
#include "ZOKHypervisor.h"

#include "ZOKClock.h"
#include "ZOKConnectionInfos.h"
#include "ZOKContext.h"
#include "ZOKDistantIPC.h"
#include "ZOKEngine.h"
#include "ZOKHypervisorSettingsImpl.h"
#include "ZOKJIStream.h"
#include "ZOKJOStream.h"
#include "ZOKLog.h"
#include "ZOKMonitorNode.h"
#include "ZOKPoolResource.h"
#include "ZOKProcess.h"
#include "ZOKSendOptions.h"

#include <algorithm>
#include <chrono>

namespace ZOK {

namespace {

double now() { return getCurrentTime(); }

// rfind from position 0 can match at the start only, so the rest of the text is not scanned.
bool startsWith(std::string const& text, char const* prefix) { return text.rfind(prefix, 0) == 0; }

// Shared by CheckAndRepairLinks, which builds the command from it, and IsRepairCommand, which
// recognises the command by it.
constexpr char kRepairHead[] = "ZOKHypervisor -q link ";

// RequestLink compares these words: "SUCCEEDED" becomes S_OK, "BUSY" becomes S_FALSE, and any
// other answer E_FAIL. Changing a word changes what the embedding object gets.
char const* reasonText(int reason)
{
    switch (reason) {
    case Hypervisor::kLinkSucceeded:
        return "SUCCEEDED";
    case Hypervisor::kLinkBusy:
        return "BUSY";
    default:
        return "ERROR";
    }
}

// What a link may be made with: a host the grid can name and a port.
bool isPossibleIdentity(HypervisorIdentifier const& peer, HypervisorIdentifier const& self)
{
    // Applied both to the target of a link started here and to the identity a peer claims for
    // itself. Port 0, a port above 65535 and this hypervisor's own identity are refused.
    return Grid::IsValidHost(peer.GetHostname()) && peer.GetPort() > 0 && peer.GetPort() <= 65535 && peer != self;
}

} // namespace

// ---- Start of a link

void Hypervisor::OnLink(Call const& call)
{
    // The channel stays with the request because the answer usually comes later, when the
    // handshake ends, through EndLink.
    LinkRequester requester;
    requester.channel = call.channel;
    StartLink(call.json, requester);
}

void Hypervisor::OnLinkWith(Call const& call)
{
    // The embedding object's own request: link with that host and port as this
    // hypervisor itself.
    JSON::JOStream request;
    JSON::JOStream target;
    target.Add("hostname", call.json.ReadStringView("hostname"));
    target.Add("port", call.json.ReadUnsigned("port"));
    request.Add("linkto", target);
    // Makes StartLink take this hypervisor's own identity as "myself", which this request does not
    // carry.
    request.Add("reverseLink", true);
    LinkRequester requester;
    requester.waiter = call.json.ReadUint64("waiter");
    // StartLink reads parsed JSON, so the request built here is written out and parsed back, and
    // both kinds of request then share one path.
    JSON::JIStream parsed;
    parsed.Parse(StringView(request.ToString()));
    StartLink(parsed, requester);
}

void Hypervisor::AnswerLink(LinkRequester const& requester, std::string const& text)
{
    // A requester has a channel (an operator), a waiter number (the embedding object) or neither,
    // as when the attempt was ended already; in the last case nothing is sent.
    if (requester.channel.GetImpl())
        requester.channel.AnswerText(Message(text));
    if (requester.waiter != 0) {
        // RequestLink waits on another thread. The answer is stored under its number before the
        // wake-up, and all waiters are woken because each looks for its own number.
        std::lock_guard lock(linkWaitersMutex);
        linkWaiters[requester.waiter] = text;
        linkWaitersChanged.notify_all();
    }
}

void Hypervisor::StartLink(JSON::JIStream const& json, LinkRequester const& requester)
{
    // The grid takes these hypervisors whatever becomes of the link itself: even a request
    // answered BUSY below adds them.
    if (size_t const refused = hypervisors.AddToGrid(json.ReadObjects("links")))
        PublishError("The hypervisor left " + std::to_string(refused) +
                         " hypervisors of a link request out of its grid: their host or port can't be linked",
                     true);
    HypervisorIdentifier const linkto(json.ReadObject("linkto"));
    HypervisorIdentifier myself(json.ReadObject("myself"));
    // Mode 0 is a plain link, 1 a fast repair, and 2 a fast repair with "reverseLink". It settles
    // who sends the repair "infos" once linked: with 1 the peer does, as "doLink" carries
    // fastRepair 1; with 2 this hypervisor does, through linkState 2.
    int mode = json.ReadBoolean("fastRepair") ? 1 : 0;
    if (json.ReadBoolean("reverseLink")) {
        myself = identifier;
        mode *= 2;
    }
    double const time = now();
    // The embedding object waits without a channel: only the 60 s make its link stale.
    bool const requesterGone = linkRequester.channel.GetImpl() && linkRequester.channel.GetStatus() == 2;
    // Comes before the BUSY test, so that an attempt whose requester is gone or whose time has run
    // out does not block later ones.
    if (linkAttempt != 0 && (requesterGone || time - linkStartTime > kLinkStaleSeconds))
        AbortStaleLink();
    if (linkto.GetHostname().empty() && linkto.GetPort() == 0) {
        AnswerLink(requester,
                   "ERROR: Link failed to " + json.ReadStringView("links").ToString() + ", linkto is unknown");
        return;
    }
    // Tested before BUSY: a link to oneself needs no attempt, so it succeeds even while another
    // link is being made.
    if (myself == linkto) {
        AnswerLink(requester, "SUCCEEDED");
        return;
    }
    if (linkAttempt != 0) {
        AnswerLink(requester, "BUSY");
        return;
    }
    // A repeated request for a peer already linked succeeds without opening a second connection.
    if (hypervisors.Exists(linkto)) {
        AnswerLink(requester, "SUCCEEDED");
        return;
    }
    Log::HypervisorLinkRequest(identifier, linkto);
    // True means just that opening has begun. The requester hears the outcome from EndLink, after
    // later messages.
    if (!Link(linkto.GetHostname(), static_cast<int>(linkto.GetPort()), mode)) {
        AnswerLink(requester, "ERROR: Link failed to " + linkto.Stringify());
        return;
    }
    // Stored after Link has accepted. The outcome arrives as a separate message for the compute
    // thread, so it cannot get ahead of these two assignments.
    linkRequester = requester;
    linkStartTime = time;
}

bool Hypervisor::Link(std::string const& host, int port, int mode)
{
    // A negative port becomes 0, which isPossibleIdentity refuses, instead of wrapping to a large
    // unsigned number.
    HypervisorIdentifier const target(host, static_cast<unsigned>(std::max(0, port)));
    // A host that can't be one word of a command line is no host to link with.
    if (!isPossibleIdentity(target, identifier))
        return false;
    // Attempts are numbered from a counter that is raised first, and 0 means that no link is being
    // made. The number lets late messages of an older attempt be told apart.
    linkAttempt = ++lastLinkAttempt;
    linkTarget = target;
    linkMode = mode;
    linkStep = kLinkOpening;
    // Cleared so that no message from an earlier peer passes the sender tests of this attempt.
    linkPeer = Client();
    JSON::JOStream timeout;
    timeout.Add("_", "linkTimeout");
    timeout.Add("attempt", static_cast<unsigned long long>(linkAttempt));
    // The event carries the attempt's number, so OnLinkTimeout ignores it once another attempt has
    // begun.
    PushDelayedEvent(timeout, kLinkOpenSeconds);
    uint64_t const attempt = linkAttempt;
    bool const tls = settings->sslForSocket;
    std::lock_guard lock(linkOpenersMutex);
    // Openers that are done are joined here; the others by the destructor.
    for (auto it = linkOpeners.begin(); it != linkOpeners.end();) {
        if (it->done->load()) {
            // Joining under the lock cannot deadlock: an opener sets done as its last step, after
            // it has given up this same mutex.
            it->thread.join();
            it = linkOpeners.erase(it);
        } else {
            ++it;
        }
    }
    // Shared by the list entry and the thread, so the flag lives as long as either of them needs
    // it.
    auto done = std::make_shared<std::atomic<bool>>(false);
    linkOpeners.push_back({std::thread([this, attempt, host, port, tls, done] {
                               // Connecting can block for long, hence the separate thread.
                               // JoinLinkOpeners raises the abandon flag passed here before it
                               // waits for the thread.
                               Client client = engine.Connect(ClientId::From(0, 0), host, port, tls, &linkOpenersAbandon);
                               {
                                   // The connection is stored before the event is pushed, so
                                   // OnLinkOpened finds it. The event itself is text and carries
                                   // only the attempt number.
                                   std::lock_guard opened(linkOpenersMutex);
                                   openedLinks[attempt] = client;
                               }
                               JSON::JOStream event;
                               event.Add("_", "linkOpened");
                               event.Add("attempt", static_cast<unsigned long long>(attempt));
                               engine.PushInput(event.ToMessage());
                               done->store(true);
                           }),
                           done});
    return true;
}

void Hypervisor::OnLinkOpened(Call const& call)
{
    uint64_t const attempt = call.json.ReadUint64("attempt");
    Client client;
    {
        // The lock covers just the hand-over of the connection; the handshake below runs without
        // it, and openers can go on storing theirs.
        std::lock_guard lock(linkOpenersMutex);
        auto found = openedLinks.find(attempt);
        if (found == openedLinks.end())
            return;
        client = found->second;
        openedLinks.erase(found);
    }
    // The attempt was timed out, aborted or replaced while its thread was connecting. The new
    // connection belongs to nobody, so it is closed here.
    if (attempt != linkAttempt || linkStep != kLinkOpening) {
        // Too late: the attempt already failed.
        if (client.IsValid())
            engine.ClientRemoved(client);
        return;
    }
    if (!client.IsValid()) {
        EndLink("ERROR: Link failed to " + linkTarget.Stringify());
        return;
    }
    linkPeer = client;
    // The next step is set before "doLink" goes out, and only a "newHypervisor" from linkPeer is
    // accepted at that step.
    linkStep = kLinkAwaitNewHypervisor;
    JSON::JOStream doLink;
    doLink.Add("_", "doLink");
    JSON::JOStream origin;
    identifier.Serialize(origin);
    doLink.Add("origin", origin);
    // In mode 2 this side remembers to send the repair "infos" itself when the handshake ends;
    // otherwise the peer is told the mode and acts on 1.
    if (linkMode == 2)
        linkState = 2;
    else
        doLink.Add("fastRepair", linkMode);
    engine.SendText(linkPeer, doLink.ToMessage(), SendOptions());
}

void Hypervisor::OnLinkTimeout(Call const& call)
{
    // Covers the opening alone. Once "doLink" has been sent, a silent peer is dealt with by the
    // stale test in StartLink, at the next link request. The opener thread keeps running, and its
    // late result is dropped by OnLinkOpened.
    if (call.json.ReadUint64("attempt") != linkAttempt || linkStep != kLinkOpening)
        return;
    EndLink("ERROR: Link failed to " + linkTarget.Stringify());
}

void Hypervisor::AbortStaleLink()
{
    // Once a connection exists its address is the useful one to report; before that only the
    // target's host name is known.
    std::string const address = linkPeer.IsValid() ? linkPeer.GetIP() : linkTarget.GetHostname();
    InterruptLink(linkPeer, "Abort link. Hypervisors are connected but can't send messages to " + address +
                                ". Check the network configuration.");
}

void Hypervisor::EndLink(std::string const& answer)
{
    // The requester is copied and the attempt reset before the answer goes out, so whoever hears
    // the answer finds this hypervisor free for another link, and no requester is answered twice.
    LinkRequester const requester = linkRequester;
    linkRequester = LinkRequester();
    linkAttempt = 0;
    linkStep = kLinkNone;
    AnswerLink(requester, answer);
}

void Hypervisor::ExitCreatingLink(int reason)
{
    // Lets InterruptLink also close a connection when no attempt is running, without answering
    // anyone.
    if (linkAttempt == 0)
        return;
    EndLink(reasonText(reason));
}

void Hypervisor::InterruptLink(Client const& client, std::string const& text)
{
    // The text selects the outcome: empty for success, "busy" for BUSY, anything else for a
    // failure. A failure's text goes to the error list, while the requester only gets "ERROR".
    int const reason = text.empty() ? kLinkSucceeded : text == "busy" ? kLinkBusy : kLinkFailed;
    if (reason == kLinkFailed)
        PublishError(text, true);
    // The attempt ends before the connection is removed. RemoveLinkRecords would otherwise still
    // see it as current and answer a plain "ERROR" in place of this reason.
    ExitCreatingLink(reason);
    if (client.IsValid())
        ClientRemoved(client);
}

// ---- The handshake

void Hypervisor::RefuseStep(Call const& call, char const* step)
{
    Reject(StringView(step));
    // A linked hypervisor keeps its link; a connection that is not one has nothing to
    // wait for.
    if (!call.sender.IsHypervisor() && call.sender != linkPeer)
        ClientRemoved(call.sender);
}

void Hypervisor::RefuseIdentity(Client const& sender, HypervisorIdentifier const& peer)
{
    // The identity is the peer's own text and did not pass the check, so it is quoted before it
    // enters the error list.
    PublishError("The hypervisor refuses to link with " + quoteReceived(StringView(peer.Stringify())) + " from " +
                     sender.GetIP(),
                 true);
}

void Hypervisor::OnDoLink(Call const& call)
{
    // The asked side registers nothing yet. It remembers the connection and describes itself; the
    // peer gets its index only when "newHypervisorAdded" comes back on the same connection.
    HypervisorIdentifier const origin(call.json.ReadObject("origin"));
    if (!isPossibleIdentity(origin, identifier)) {
        RefuseIdentity(call.sender, origin);
        ClientRemoved(call.sender);
        return;
    }
    // Two hypervisors linking with each other at once: the attempt of the one whose
    // identity orders first goes on, the other is told busy.
    bool const crossing = linkAttempt != 0 && linkTarget == origin;
    // With A ordering before B and both linking at once, A answers B's "doLink" with busy, as A <
    // B. On B the comparison is false, so B gives up its own attempt below and goes on answering
    // A.
    if (hypervisors.Exists(origin) || (crossing && identifier < origin)) {
        call.channel.AnswerText(Message("{\"_\":\"newHypervisor\",\"busy\":true}"));
        return;
    }
    if (crossing) {
        // This side lost the crossing: its own requester hears BUSY and its own connection is
        // closed, while the one the peer opened carries the link.
        InterruptLink(linkPeer, "busy");
        linkPeer = Client();
    }
    double const time = now();
    // Answers older than the handshake's time are forgotten; one per connection.
    std::erase_if(answeredDoLinks, [&](AnsweredDoLink const& answered) {
        return time - answered.time > kLinkStaleSeconds || answered.client == call.sender ||
               answered.client.IsClosed();
    });
    // Counted after the old entries are removed, so only handshakes still open count. Beyond the
    // bound the request gets no answer.
    if (answeredDoLinks.size() >= HypervisorsInfo::kMaxHypervisors) {
        ReportBound(call.sender, "handshakes");
        return;
    }
    // OnNewHypervisorAdded accepts a connection only if it finds this entry with the same identity
    // and within the time limit.
    answeredDoLinks.push_back({call.sender, origin, time});
    // The peer asked for this side to send the repair "infos"; OnNewHypervisorAdded does so and
    // resets the state.
    if (call.json.ReadInteger("fastRepair") == 1)
        linkState = 1;
    JSON::JOStream answer;
    answer.Add("_", "newHypervisor");
    answer.Add("group", StringView(settings->group));
    answer.Add("vmInstanceId", StringView(settings->vmInstanceId));
    answer.Add("vmInstanceNumber", settings->vmInstanceNumber);
    answer.Add("maxNodesByTenant", settings->maxNodesByTenant);
    answer.Add("maxNodesByTenantByUser", settings->maxNodesByTenantByUser);
    // Written only when true, because CheckHypervisorMode on the other side tests for the field's
    // presence, not for its value.
    if (settings->UseProcessServices())
        answer.Add("processServices", true);
    identifier.Serialize(answer);
    SerializeAutoScalingPool(answer);
    answer.Add("distantProvisioning", settings->HasDistantProvisioning());
    // The own load is refreshed first, so the peer starts from current figures.
    hypervisors.UpdateInfo(ComputeLoad());
    hypervisors.SerializeLoadInfo(answer);
    // A missing "credentials" tells the peer that authentication is off here, and CheckCredentials
    // relies on that.
    if (settings->Authentication()) {
        JSON::JOStream credentials;
        settings->Granting(credentials);
        answer.Add("credentials", credentials);
    }
    if (settings->simulMode == 2)
        answer.Add("simulController", true);
    if (elasticScalabilityClient)
        elasticScalabilityClient->SerializeLastOperation(answer);
    Answer(call.channel, answer);
}

bool Hypervisor::CheckSettings(JSON::JIStream const& message) const
{
    // Only pools that both sides know are compared. A pool unknown here passes and is declared
    // later by DeclareUnknownPoolResources.
    for (JSON::JIStream const& entry : message.ReadObjects("autoScalingPools")) {
        auto pool = poolResources.find(entry.ReadStringView("poolName").ToString());
        if (pool != poolResources.end() && !pool->second.IsCompatible(entry))
            return false;
    }
    return true;
}

bool Hypervisor::CheckCredentials(JSON::JIStream const& message) const
{
    // Both sides must agree: sent credentials have to match the local ones, and when none are sent
    // authentication must be off here as well.
    return message.Exist("credentials") ? settings->CompareAuthSettings(message.ReadObject("credentials"))
                                        : !settings->Authentication();
}

bool Hypervisor::CheckGridLimits(JSON::JIStream const& message) const
{
    return message.ReadInteger("maxNodesByTenant") == settings->maxNodesByTenant &&
           message.ReadInteger("maxNodesByTenantByUser") == settings->maxNodesByTenantByUser;
}

bool Hypervisor::CheckHypervisorMode(JSON::JIStream const& message) const
{
    // One side with process services is enough to forbid the link. The next check works the same
    // way for distant provisioning.
    return !message.Exist("processServices") && !settings->UseProcessServices();
}

bool Hypervisor::CheckDistantProvisioning(JSON::JIStream const& message) const
{
    return !settings->HasDistantProvisioning() && !message.ReadBoolean("distantProvisioning");
}

void Hypervisor::OnNewHypervisor(Call const& call)
{
    // The message counts only during an attempt, at this very step and from the connection that
    // attempt opened. A repeated or unasked "newHypervisor" is refused.
    if (linkAttempt == 0 || linkStep != kLinkAwaitNewHypervisor || call.sender != linkPeer) {
        RefuseStep(call, "newHypervisor");
        return;
    }
    if (call.json.Exist("busy")) {
        InterruptLink(linkPeer, "busy");
        linkPeer = Client();
        return;
    }
    HypervisorIdentifier const peer(call.json);
    // Before the already-linked answer: a target that answers as this hypervisor is not
    // this hypervisor (its own "doLink" is refused), and linked with nothing.
    if (!isPossibleIdentity(peer, identifier)) {
        RefuseIdentity(call.sender, peer);
        InterruptLink(call.sender, "IMPOSSIBLE TO CONNECT to " + quoteReceived(StringView(peer.Stringify())));
        return;
    }
    if (hypervisors.Exists(peer)) {
        // The empty text means success: the requester hears SUCCEEDED and the surplus connection
        // is closed, since the peer is already linked through another one.
        InterruptLink(call.sender, std::string());
        return;
    }
    using Check = bool (Hypervisor::*)(JSON::JIStream const&) const;
    // Each row pairs a check with the end of its error message. They run in this order and the
    // first that fails gives the reason, so a new condition for linking needs just a new row.
    static constexpr struct {
        Check check;
        char const* reason;
    } kChecks[] = {
        {&Hypervisor::CheckSettings, ". The processProvisioning settings are not compatible, check this section of "
                                     "both hypervisors' settings."},
        {&Hypervisor::CheckCredentials, ". The authentication settings are not compatible, check this section of "
                                        "both hypervisors' settings."},
        {&Hypervisor::CheckGridLimits,
         ". The gridLimits settings are not compatible, check this section of both hypervisors' settings."},
        {&Hypervisor::CheckHypervisorMode, ". Process Services is activated: Hypervisor link is forbidden."},
        {&Hypervisor::CheckDistantProvisioning, ". There is Distant Provisioning: Hypervisor link is forbidden."},
    };
    for (auto const& row : kChecks) {
        Check const check = row.check;
        if (!(this->*check)(call.json)) {
            InterruptLink(call.sender, "IMPOSSIBLE TO CONNECT to " + peer.Stringify() + row.reason);
            return;
        }
    }
    // The peer is registered only after all checks have passed, so a refused one leaves no index
    // or node record behind.
    int const index = RegisterLink(call, peer);
    if (index < 0) {
        InterruptLink(call.sender, "IMPOSSIBLE TO CONNECT to " + peer.Stringify() +
                                       ". The hypervisor already holds as many hypervisors as it can.");
        return;
    }
    JSON::JOStream added;
    added.Add("_", "newHypervisorAdded");
    // The number this hypervisor has given the peer.
    added.Add("index", index);
    added.Add("group", StringView(settings->group));
    added.Add("vmInstanceId", StringView(settings->vmInstanceId));
    added.Add("vmInstanceNumber", settings->vmInstanceNumber);
    if (settings->simulMode == 2)
        added.Add("simulController", true);
    // The later of the two last operations holds on both sides.
    if (elasticScalabilityClient && !elasticScalabilityClient->UpdateLastOperation(call.json))
        elasticScalabilityClient->SerializeLastOperation(added);
    identifier.Serialize(added);
    // The same index goes into each node entry as "distantId"; the peer's AddDistantNode refuses
    // entries where it is not positive.
    FillDistantMessage(index, added);
    // OnAddDistantNodesToNewHyp takes the peer's nodes at this step alone, which makes it the last
    // step of the attempt.
    linkStep = kLinkAwaitDistantNodes;
    engine.SendText(call.sender, added.ToMessage(), SendOptions());
}

int Hypervisor::RegisterLink(Call const& call, HypervisorIdentifier const& peer)
{
    hypervisors.AddToGrid(peer);
    int const index = hypervisors.Add(peer, call.json.ReadStringView("group").ToString(),
                                      call.json.ReadStringView("vmInstanceId").ToString(),
                                      call.json.ReadInteger("vmInstanceNumber"),
                                      call.json.ReadBoolean("simulController"), monitorNode.get());
    // A negative index means that no place was left. The connection is then not bound to a
    // hypervisor, and both callers close it.
    if (index >= 0)
        hypervisors.SetHypervisor(index, call.sender, call.json);
    return index;
}

void Hypervisor::OnNewHypervisorAdded(Call const& call)
{
    HypervisorIdentifier const peer(call.json);
    double const time = now();
    // The same connection, within the time limit and with the identity it gave in "doLink": a peer
    // cannot ask under one name and register under another.
    auto answered = std::find_if(answeredDoLinks.begin(), answeredDoLinks.end(), [&](AnsweredDoLink const& a) {
        return a.client == call.sender && time - a.time <= kLinkStaleSeconds && a.origin == peer;
    });
    // A connection that never asked, asked as someone else, or whose hypervisor is linked
    // already: closed, so that a link the far end has in progress ends at once.
    if (answered == answeredDoLinks.end() || hypervisors.Exists(peer)) {
        RefuseStep(call, "newHypervisorAdded");
        return;
    }
    // Erased at once, so the same "doLink" cannot register a second time.
    answeredDoLinks.erase(answered);
    int const index = RegisterLink(call, peer);
    if (index < 0) {
        ReportBound(call.sender, "hypervisors");
        ClientRemoved(call.sender);
        return;
    }
    if (elasticScalabilityClient)
        elasticScalabilityClient->UpdateLastOperation(call.json);
    JSON::JOStream nodesToNew;
    // Built and sent before the peer's pools and nodes are taken in below, so it describes this
    // side as it was before the link.
    nodesToNew.Add("_", "addDistantNodesToNewHyp");
    identifier.Serialize(nodesToNew);
    FillDistantMessage(index, nodesToNew);
    engine.SendText(call.sender, nodesToNew.ToMessage(), SendOptions());
    // Set by OnDoLink for a peer in mode 1. Reset before sending, so one repair link gives one set
    // of repair "infos".
    if (linkState == 1) {
        linkState = 0;
        SendRepairInfos(call.sender);
    }
    hypervisors.UpdateInfo(engine, call.sender, call.json);
    DistantHypervisor(call.json, call.sender);
}

void Hypervisor::OnAddDistantNodesToNewHyp(Call const& call)
{
    // Unlike RefuseStep, this leaves the sender's connection open.
    if (linkAttempt == 0 || linkStep != kLinkAwaitDistantNodes || call.sender != linkPeer) {
        Reject(StringView("addDistantNodesToNewHyp"));
        return;
    }
    hypervisors.UpdateInfo(engine, call.sender, call.json);
    DistantHypervisor(call.json, call.sender);
    // The peer's nodes are already in place when the requester hears SUCCEEDED, so it can use them
    // at once.
    ExitCreatingLink(kLinkSucceeded);
    hypervisors.SetStatus(hypervisors.FindByClient(call.sender), Grid::kSucceeded);
    // Mode 2: this side started the repair and now sends the "infos" itself.
    if (linkState == 2) {
        linkState = 0;
        SendRepairInfos(call.sender);
    }
}

void Hypervisor::SendRepairInfos(Client const& client)
{
    JSON::JOStream infos;
    infos.Add("_", "infos");
    // Makes the receiver's OnInfos consider a repair run of its own after taking in the load and
    // the known links.
    infos.Add("repair", true);
    hypervisors.SerializeLoadInfo(infos);
    hypervisors.SerializeKnownLinks(infos);
    engine.SendText(client, infos.ToMessage(), SendOptions());
}

// ---- Distant nodes and pools

void Hypervisor::FillDistantMessage(int number, JSON::JOStream& out)
{
    SerializeAutoScalingPool(out);
    hypervisors.SerializeLoadInfo(out);
    if (settings->Authentication())
        hypervisors.SerializeMonitoringUsers(out);
    std::vector<JSON::JOStream> distantNodes;
    for (auto const& [client, node] : nodes) {
        // Only live nodes of this hypervisor are announced. Distant ones are left out because
        // their own hypervisor announces them, and under authentication a client that still has to
        // be granted is left out too.
        if (node->IsDistant() || node->IsPreDeclared() || node->IsStopped() ||
            startsWith(node->GetPool(), "zok.local") || (settings->Authentication() && client.MustBeGranted()))
            continue;
        JSON::JOStream entry;
        node->FullSerialize(entry);
        // The index this hypervisor knows the receiver by, written after the node's own fields.
        entry.Add("distantId", number);
        distantNodes.push_back(std::move(entry));
    }
    out.Add("distantNodes", distantNodes);
}

void Hypervisor::DistantHypervisor(JSON::JIStream const& message, Client const& sender)
{
    // Pools come before nodes: AddDistantNode looks for the node's pool and treats the node
    // differently when that pool is unknown.
    DeclareUnknownPoolResources(message.ReadObjects("autoScalingPools"), sender);
    for (JSON::JIStream const& entry : message.ReadObjects("distantNodes"))
        AddDistantNode(entry, sender);
    // Dispatching can change the registry, so it works from a copy of the identifiers. Each is
    // looked up again and a node gone in the meantime is skipped.
    std::vector<unsigned long long> ids;
    for (auto const& [client, node] : nodes)
        ids.push_back(node->GetClientId());
    for (unsigned long long id : ids)
        if (GraphNode* node = GetNode(id))
            node->Dispatch(*this, nullptr);
}

void Hypervisor::OnAddDistantNode(Call const& call) { AddDistantNode(call.json, call.sender); }

void Hypervisor::AddDistantNode(JSON::JIStream const& entry, Client const& sender)
{
    // An index of 0 or less means that the sender is not a linked hypervisor, and its node is
    // ignored.
    int const index = hypervisors.FindIndexByClient(sender);
    if (index <= 0)
        return;
    // Internal pools serve this host alone, and a record without the index its hypervisor
    // knows this one by would read as one of this hypervisor's own nodes: no link ever
    // announces either.
    if (startsWith(entry.ReadStringView("pool").ToString(), "zok.local") || entry.ReadInt32("distantId") <= 0) {
        Reject(StringView("addDistantNode"));
        return;
    }
    int const id = entry.ReadInteger("id");
    // The identifier combines the node's local number with the link it came through, so equal
    // numbers from two hypervisors do not collide.
    unsigned long long const clientId = ClientId::From(entry, sender);
    // A node names itself once, with a local number of its own hypervisor.
    if (id < 0 || GetNode(clientId)) {
        ReportBound(sender, "distant node identifiers");
        return;
    }
    // A reference to this link's own count, so one link reaching its bound does not affect the
    // others. RemoveLinkRecords drops the count with the link.
    size_t& held = linkHoldings[index].distantNodes;
    if (held >= kMaxDistantNodesPerLink) {
        ReportBound(sender, "distant nodes");
        return;
    }
    // The node has no connection of its own here; its client is built on the link's connection.
    Client client(clientId, new DistantIPC(sender));
    auto* node = new GraphNode(engine, client, entry, context, *settings, hypervisors.FindByIndex(index).GetHostname());
    if (entry.Exist("casuser") || entry.Exist("host"))
        client.Grant(new ConnectionInfos(entry.ReadStringView("host").ToString(),
                                         entry.ReadStringView("casuser").ToString(), std::string(), std::string()));
    ++held;
    // Run before AddGraphNode, so the search by identifier cannot return the new record itself.
    LocalRemoveDuplicateIdentifier(*node);
    if (!poolResources.count(node->GetPool()))
        ResolvePending(*node);
    AddGraphNode(client, node);
}

void Hypervisor::LocalRemoveDuplicateIdentifier(GraphNode& distant)
{
    GraphNode* local = FindByIdentifier(distant.GetPool(), distant.GetIdentifier().ToString());
    // The local node gives way only if Compare says so. Without a local namesake, or when the one
    // found is distant too, both records stay.
    if (!local || local->IsDistant() || !local->Compare(distant))
        return;
    // A duplicate companion program is removed without an error in the list; in other pools the
    // operator is told.
    if (!startsWith(local->GetPool(), "wyn_elasticscalability"))
        PublishError("A node with this identifier already exists in the pool '" + local->GetPool() +
                         "': " + local->GetIdentifier().ToString(),
                     true);
    // A copy of the client is passed, so the argument does not depend on the record that is being
    // removed.
    ClientRemoved(Client(local->GetClient()));
}

void Hypervisor::OnSetDistantNodeIdentifier(Call const& call)
{
    // A link may rename only nodes behind itself, not this hypervisor's own or those of a third
    // one.
    if (!NamesRecordBehind(call.sender, call.json.ReadObject("distant"))) {
        Reject(StringView("setDistantNodeIdentifier"));
        return;
    }
    if (GraphNode* node = GetNode(call.json.ReadObject("distant"))) {
        SetNodeIdentifier(*node, call.json.ReadStringView("identifier").ToString());
        // The new name may now equal that of a local node, so the duplicate test runs again as it
        // does for a new node.
        LocalRemoveDuplicateIdentifier(*node);
    }
}

bool Hypervisor::NamesRecordBehind(Client const& link, JSON::JIStream const& uniqueClientId) const
{
    // The index is checked in two ways: the one inside the decoded identifier and the one found
    // from the named host and port must both be the link's own. Index 0 and negative local numbers
    // are refused.
    unsigned long long const named = UnserializeUniqueClientId(uniqueClientId);
    int const index = ClientId::GetHypervisorId(link.Get());
    return link.IsHypervisor() && index != 0 && ClientId::GetHypervisorId(named) == index &&
           ClientId::GetId(named) >= 0 && hypervisors.FindIndex(uniqueClientId.ReadStringView("hostname").ToString(),
                                                                 uniqueClientId.ReadUnsigned("port")) == index;
}

void Hypervisor::OnDeclarePools(Call const& call)
{
    DeclareUnknownPoolResources(call.json.ReadObjects("autoScalingPools"), call.sender);
}

void Hypervisor::OnRemovePool(Call const& call)
{
    std::string const pool = call.json.ReadStringView("autoScalingPool").ToString();
    auto entry = poolResources.find(pool);
    // Only a hypervisor that holds the pool can withdraw from it, so a repeated or unfounded
    // removal does not touch the count below.
    if (entry == poolResources.end() || !entry->second.HasThisHypervisor(call.sender))
        return;
    RemovePoolResource(pool, call.sender);
    size_t& held = linkHoldings[ClientId::GetHypervisorId(call.sender.Get())].pools;
    // Takes off 1 only while the count is above 0, so the unsigned number cannot wrap.
    held -= held > 0;
}

void Hypervisor::DeclareUnknownPoolResources(std::vector<JSON::JIStream> const& entries, Client const& sender)
{
    size_t& held = linkHoldings[ClientId::GetHypervisorId(sender.Get())].pools;
    for (JSON::JIStream const& entry : entries) {
        std::string const name = entry.ReadStringView("poolName").ToString();
        if (name.empty())
            continue;
        auto found = poolResources.find(name);
        // A pool counts once for each link, when that link first declares it. Declaring it again
        // is free, so a link at its bound can still refresh the pools it holds.
        if (found == poolResources.end() || !found->second.HasThisHypervisor(sender)) {
            if (held >= kMaxPoolsPerLink) {
                ReportBound(sender, "pools");
                // Goes on with the next entry instead of leaving, since later entries may name
                // pools this link already holds.
                continue;
            }
            ++held;
        }
        if (found == poolResources.end()) {
            std::string error;
            AutoScalingCriterion const criterion =
                AutoScalingCriterion::UnSerialize(entry.ReadObject("criterion"), error);
            // A maximum of 0 nodes: this hypervisor never starts one of its processes.
            found = poolResources
                        .emplace(name, PoolResource(ExecuteAutoScalingOptions(), criterion, 0, 0, 0, 0, false, false,
                                                    false, false, false, false, entry.ReadBoolean("noWebSocket"),
                                                    entry.ReadBoolean("noProcessCreationForWebSocket"), 0, 0))
                        .first;
        }
        // A pool that exists here already keeps its launcher and criterion; the sender is just
        // added to the hypervisors that have it.
        found->second.AddHypervisor(sender);
        if (entry.ReadBoolean("usage"))
            AddLinkUsagePool(name, sender);
    }
}

void Hypervisor::AddLinkUsagePool(std::string const& name, Client const& sender)
{
    // A usage pool outlives the link that declared it: the links together, not each one,
    // stay within a link's bound on pools.
    if (linkUsagePools.size() >= kMaxPoolsPerLink && !linkUsagePools.count(name)) {
        ReportBound(sender, "usage pools");
        return;
    }
    linkUsagePools.insert(name);
    settings->AddUsagePool(name);
}

void Hypervisor::CleanPoolResources(Client const& client)
{
    for (auto it = poolResources.begin(); it != poolResources.end();) {
        it->second.RemoveHypervisor(client);
        // A pool shared with another hypervisor survives the loss of this link; it goes with its
        // last holder. erase returns the next entry, hence no increment on that branch.
        if (!it->second.HasHypervisors())
            it = poolResources.erase(it);
        else
            ++it;
    }
}

void Hypervisor::ReportBound(Client const& link, char const* bound)
{
    int const index = ClientId::GetHypervisorId(link.Get());
    // Each kind of bound is reported once for a link, so a peer that keeps sending cannot flood
    // the error list. The memory of it goes with the link's holdings.
    if (!linkHoldings[index].reported.insert(bound).second)
        return;
    PublishError(std::string("The hypervisor drops what a linked hypervisor sends beyond its bound on ") + bound +
                     " (from " + link.GetIP() + ")",
                 true);
}

// ---- Grid bookkeeping

void Hypervisor::OnInfos(Call const& call)
{
    if (!hypervisors.UpdateInfo(engine, call.sender, call.json))
        return;
    if (hypervisors.UnserializeKnownLinks(call.json))
        ReportBound(call.sender, "known links");
    // A repair goes on from here only if this hypervisor is neither stopping nor frozen and still
    // counts at most two hypervisors.
    if (call.json.ReadBoolean("repair") && !stopping && !frozen && hypervisors.Size(std::string()) <= 2)
        CheckAndRepairLinks();
}

void Hypervisor::OnHypStop(Call const& call)
{
    // This local hides the member of the same name, the flag that OnInfos reads.
    HypervisorIdentifier const stopping(call.json);
    // A hypervisor speaks for itself only.
    if (stopping != hypervisors.FindByClient(call.sender)) {
        Reject(StringView("hypStop"));
        return;
    }
    // Only the grid entry goes here, so that no repair tries to link it again; its nodes and pools
    // are dropped by RemoveLinkRecords.
    hypervisors.RemoveFromGrid(stopping, now());
}

void Hypervisor::OnRemoveLink(Call const& call)
{
    // Ignored during an attempt, because InterruptLink would end that attempt although the message
    // concerns another connection.
    if (linkAttempt != 0)
        return;
    InterruptLink(call.sender, "Remove link. Hypervisors are connected but can't send messages to " +
                                   call.sender.GetIP() + ".");
}

void Hypervisor::OnRepairStatus(Call const& call)
{
    for (JSON::JIStream const& link : call.json.ReadObjects("links"))
        hypervisors.SetStatus(HypervisorIdentifier(link), Grid::kFailed);
}

void Hypervisor::OnGrid(Call const& call)
{
    // The request replaces the whole grid: hypervisors it does not list are forgotten.
    hypervisors.ClearGrid();
    size_t refused = 0;
    for (JSON::JIStream const& entry : call.json.ReadObjects("set")) {
        HypervisorIdentifier id(entry);
        // A loopback address would mean a different machine on each hypervisor that reads it, so
        // it is replaced by this host's private address, with the port kept.
        if (id.GetHostname() == "127.0.0.1" || id.GetHostname() == "localhost")
            id = HypervisorIdentifier(settings->privateIP, id.GetPort());
        // For a single identity AddToGrid returns whether it was accepted, so the negation adds 1
        // for a refusal; for a list, as in StartLink, it returns the number refused.
        refused += !hypervisors.AddToGrid(id);
    }
    if (refused)
        PublishError("The hypervisor left " + std::to_string(refused) +
                         " hypervisors of a grid request out of its grid: their host or port can't be linked",
                     true);
}

void Hypervisor::RemoveLinkRecords(Client const& link)
{
    int const index = ClientId::GetHypervisorId(link.Get());
    // The identifiers are collected first, since RemoveGraphNode changes the registry this loop
    // walks. Each is then searched again, in case removing one node took another with it.
    std::vector<unsigned long long> behind;
    for (auto const& [client, node] : nodes)
        if (client.IsFromHypervisor(link))
            behind.push_back(node->GetClientId());
    for (unsigned long long id : behind)
        if (auto it = nodes.find(Client(id, nullptr)); it != nodes.end())
            RemoveGraphNode(it);
    if (monitorNode)
        monitoring = monitorNode->Stop(link);
    CleanPoolResources(link);
    hypervisors.Remove(link, monitorNode.get());
    // A later link that gets the same index then starts with zero nodes and pools and with no
    // bound reported.
    linkHoldings.erase(index);
    // The connection broke in the middle of a handshake, so the waiting requester is answered now
    // and not at the next stale test.
    if (linkAttempt != 0 && link == linkPeer)
        EndLink("ERROR");
}

// ---- Repair

void Hypervisor::CheckAndRepairLinks()
{
    repairTick = 0;
    std::string command = kRepairHead + context.GetHypervisorUrl();
    // CheckAndRepairLinks extends the command with what has to be linked and returns false when
    // there is nothing to do. A repair already running also stops here, so two do not overlap.
    if (hypervisors.IsRepairingGrid() || !hypervisors.CheckAndRepairLinks(command, now()))
        return;
    // Set before the launch and taken back below if the launch fails; otherwise a failed start
    // would block later repairs.
    hypervisors.RepairingGrid(true);
    // The "-repair" word is also what IsRepairCommand looks for.
    command += " -maxTries 1 -repair";
    // Every word is an address or a fixed word (the grid holds only plain hosts), so the
    // launcher's expansion gives back exactly these words.
    LaunchResult const result = context.Launch(command, std::string(), {}, 4, &engine, nullptr, nullptr);
    // A launch can fail with an error text or just with the failure status, so both are tested.
    if (!result.GetError().empty() || result.GetStatus() == kLaunchFailedStatus) {
        PublishError("The hypervisor can't start the repair of its links '" + command + "'", true);
        hypervisors.RepairingGrid(false);
    }
}

bool Hypervisor::IsRepairCommand(std::string const& command) const
{
    // Both parts are needed: a link command without "-repair" is an ordinary one, and its failures
    // are published.
    return command.rfind(kRepairHead, 0) == 0 && command.find("-repair") != std::string::npos;
}

// ---- The embedding object's link

Result Hypervisor::RequestLink(std::string const& host, int port)
{
    uint64_t waiter = 0;
    {
        std::lock_guard lock(linkWaitersMutex);
        // Numbers start at 1, because AnswerLink takes 0 to mean that no one is waiting.
        waiter = ++lastLinkWaiter;
    }
    JSON::JOStream request;
    request.Add("_", "linkWith");
    request.Add("hostname", StringView(host));
    request.Add("port", static_cast<unsigned>(std::max(0, port)));
    request.Add("waiter", static_cast<unsigned long long>(waiter));
    // Handled by the compute thread, so this method must run on another one; called there, it
    // would hold up its own answer until the deadline. An answer that comes before the wait begins
    // is not lost, as the loop first looks in linkWaiters.
    engine.PushInput(request.ToMessage());
    std::unique_lock lock(linkWaitersMutex);
    // A steady clock, so a change of the system time neither shortens nor extends the wait.
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kLinkAnswerSeconds);
    // A stopped engine answers nothing: it is looked at every 100 ms.
    while (!linkWaiters.count(waiter) && !engine.IsStopped() && std::chrono::steady_clock::now() < deadline)
        linkWaitersChanged.wait_for(lock, std::chrono::milliseconds(100));
    auto found = linkWaiters.find(waiter);
    // After a timeout or an engine stop there is no entry, and the empty answer ends as E_FAIL.
    std::string const answer = found == linkWaiters.end() ? std::string() : found->second;
    if (found != linkWaiters.end())
        linkWaiters.erase(found);
    if (answer == "SUCCEEDED")
        return S_OK;
    return answer == "BUSY" ? S_FALSE : E_FAIL;
}

void Hypervisor::JoinLinkOpeners()
{
    // Raised first, so that threads still connecting can give up and the joins below need not wait
    // for full connection attempts.
    linkOpenersAbandon.store(true);
    std::list<LinkOpener> openers;
    {
        std::lock_guard lock(linkOpenersMutex);
        // The list is taken out under the lock and joined without it: an opener needs this mutex
        // to store its connection, so joining while holding it would deadlock.
        openers.swap(linkOpeners);
    }
    for (LinkOpener& opener : openers)
        opener.thread.join();
}

} // namespace ZOK
