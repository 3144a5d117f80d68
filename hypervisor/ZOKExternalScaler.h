// The hypervisor's requests to the external scaler, the HTTP service that adds or
// removes replicas of a pool under process services: each a PATCH "/scale" with a JSON
// body, sent by one worker thread in call order so that the compute thread never waits.
// The endpoint is read from "SC_SCALER_HOST" and "SC_SCALER_PORT" as each request goes
// out; the answer is not read. A request that cannot be delivered is reported through
// the error callback, from the worker thread.
//
// Thread safety: Send from any thread; the callback runs on the worker.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace ZOK {

class ExternalScaler {
public:
    static constexpr int kTimeoutMs = 10000;
    // Requests waiting beyond this are refused: a scaler that never answers holds
    // the worker 10 s per request.
    static constexpr size_t kMaxQueued = 256;

    using ErrorCallback = std::function<void(std::string const& message)>;

    explicit ExternalScaler(ErrorCallback onError);
    // Ends the worker after the request it is sending; those still queued are dropped.
    ~ExternalScaler();
    ExternalScaler(ExternalScaler const&) = delete;
    ExternalScaler& operator=(ExternalScaler const&) = delete;

    // Queues body; the worker starts with the first request.
    void Send(std::string body);

    // The URL of the scale route for a host and port, and why there is none: a host that
    // is empty, holds blanks or control bytes, or a port that is not 1 to 65535.
    static bool ScaleUrl(std::string const& host, std::string const& port, std::string& url, std::string& reason);

private:
    void Run();
    void Deliver(std::string const& body);

    ErrorCallback onError_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::string> queue_; // under mutex_
    bool stopping_ = false;         // under mutex_
    std::thread worker_;            // started under mutex_
};

} // namespace ZOK
