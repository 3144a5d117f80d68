#include "ZOKAuthenticationSubProcess.h"

#include "ZOKAuthenticationClientNode.h"
#include "ZOKChannel.h"
#include "ZOKContext.h"
#include "ZOKHttpClient.h"
#include "ZOKJIStream.h"
#include "ZOKJOStream.h"
#include "ZOKMessage.h"
#include "ZOKNode.h"
#include "ZOKNodeImpl.h"
#include "ZOKNodeSettings.h"

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

namespace ZOK {

namespace {

// A request without a usable time-out still ends.
constexpr int kDefaultTimeoutMs = 60000;
// Requests served at once; past it a request is answered as failed at once, so that a
// flood cannot exhaust the process's threads.
constexpr int kMaxInFlight = 512;
// What the client's answers carry when no request was made.
constexpr int kNotRequested = -1;

class AuthenticationServer : public Node {
public:
    explicit AuthenticationServer(ContextImpl& context)
        : Node(*new NodeImpl(AuthenticationClientNode::kPool, NodeSettings(), true)), context_(context)
    {
    }

    Result OnText(StringView const& text, Channel& channel) override
    {
        // A copy of its own: the request outlives the message on the thread that serves it.
        JSON::JIStream request;
        if (!request.Parse(text))
            return S_OK;
        {
            std::lock_guard lock(mutex_);
            if (inFlight_ >= kMaxInFlight) {
                channel.AnswerText(Answer(request, kNotRequested, std::string()).ToMessage());
                return S_OK;
            }
            ++inFlight_;
        }
        try {
            std::thread([this, request, channel] {
                JSON::JOStream const answer = Serve(request);
                channel.AnswerText(answer.ToMessage());
                Done();
            }).detach();
        } catch (std::system_error const&) {
            channel.AnswerText(Answer(request, kNotRequested, std::string()).ToMessage());
            Done();
        }
        return S_OK;
    }

    // Waits for every request still served; each ends by its time-out.
    void Drain()
    {
        std::unique_lock lock(mutex_);
        idle_.wait(lock, [this] { return inFlight_ == 0; });
    }

private:
    void Done()
    {
        std::lock_guard lock(mutex_);
        if (--inFlight_ == 0)
            idle_.notify_all();
    }

    static int TimeoutOf(JSON::JIStream const& request)
    {
        int const ms = request.ReadInteger("timeoutInMilliseconds");
        return ms > 0 ? ms : kDefaultTimeoutMs;
    }

    // 0 and the body for a 2xx answer, else the status or the client's result; with
    // status, the response's own status too.
    int Get(std::string const& url, int timeoutMs, std::string& body, int* status = nullptr)
    {
        if (std::string const refusal = HttpClient::RefuseInTheClear(url); !refusal.empty()) {
            GetImpl()->PublishError("The authentication sub-process " + refusal);
            return kNotRequested;
        }
        if (status)
            return ContextImpl::HttpGet(url, body, timeoutMs, *status);
        return context_.GetHttpClient()(url, body, timeoutMs);
    }

    JSON::JOStream Serve(JSON::JIStream const& request)
    {
        if (request.Exist("registry"))
            return Lookup(request);
        std::string const url = ContextImpl::ProxyValidateUrl(request.ReadStringView("keyfortURL").ToString(),
                                                              request.ReadStringView("serviceURL").ToString(),
                                                              request.ReadStringView("serviceTicket").ToString());
        std::string body;
        int const code = url.empty() ? kNotRequested : Get(url, TimeoutOf(request), body);
        return Answer(request, code, code == 0 ? body : std::string());
    }

    // The validation answer, echoing what the client reads back.
    static JSON::JOStream Answer(JSON::JIStream const& request, int code, std::string const& xml)
    {
        JSON::JOStream answer;
        if (request.Exist("registry")) {
            Echo(request, answer);
            answer.Add("serviceURL", "");
            return answer;
        }
        answer.Add("hypervisorId", request.ReadInteger("hypervisorId"));
        answer.Add("id", request.ReadInteger("id"));
        answer.Add("xml", StringView(xml));
        answer.Add("internalReturnCode", code);
        for (char const* key : {"keyfortURL", "serviceURL", "serviceTicket"})
            answer.Add(key, request.ReadStringView(key));
        return answer;
    }

    // What a lookup's answer echoes: the client identifier (asynchronous requests only),
    // the pool and the "createNode" object.
    static void Echo(JSON::JIStream const& request, JSON::JOStream& answer)
    {
        if (request.Exist("hypervisorId") && request.Exist("id")) {
            answer.Add("hypervisorId", request.ReadInteger("hypervisorId"));
            answer.Add("id", request.ReadInteger("id"));
        }
        answer.Add("pool", request.ReadStringView("pool"));
        JSON::JOStream createNode;
        request.ReadObject("createNode").Fill(createNode);
        answer.Add("createNode", createNode);
    }

    JSON::JOStream Lookup(JSON::JIStream const& request)
    {
        std::string const url = request.ReadStringView("registry").ToString() + "/services/" +
                                HttpClient::EncodeURI(request.ReadStringView("service").ToString()) +
                                "?tenant=" + HttpClient::EncodeURI(request.ReadStringView("tenant").ToString());
        std::string body;
        std::string found;
        JSON::JIStream json;
        // Found only with status 200: another 2xx answer is no lookup result.
        int status = 0;
        if (Get(url, TimeoutOf(request), body, &status) == 0 && status == 200 && json.Parse(StringView(body)))
            found = json.ReadStringView("serviceURL").ToString();
        JSON::JOStream answer;
        Echo(request, answer);
        answer.Add("serviceURL", StringView(found));
        return answer;
    }

    ContextImpl& context_;
    std::mutex mutex_;
    std::condition_variable idle_;
    int inFlight_ = 0; // mutex_
};

} // namespace

int runAuthenticationSubProcess()
{
    Context context;
    ContextImpl& impl = *getImpl(context);
    AuthenticationServer server(impl);
    NodeImpl* node = server.GetImpl();
    if (node->ExecuteAsync(impl, node, nullptr) < 0) {
        std::fprintf(stderr, "ZOKHypervisor authentication: no hypervisor to join at %s\n",
                     impl.GetHypervisorUrl().c_str());
        return 1;
    }
    // Until the hypervisor goes or stops the node.
    node->Join();
    server.Drain();
    return 0;
}

} // namespace ZOK
