/*
 * Passes requests for scaling to an HTTP service without making the caller wait for the answer.
 * Send puts a body into a bounded queue and starts the worker thread if there is none; Run takes
 * the bodies out in order and hands each to Deliver, which builds the address and sends the PATCH.
 * The mutex guards the queue and the stop flag but is released during delivery.
 */
#include "ZOKExternalScaler.h"

#include "ZOKEnvironment.h"
#include "ZOKHttpClient.h"

#include "VEXHttpClient.h"

#include <cstdio>

namespace ZOK {

namespace {

// An operator's value as a published text may show it: control bytes written as \xNN.
std::string printable(std::string const& text)
{
    std::string out;
    for (unsigned char c : text) {
        // Bytes are taken as unsigned, so those from 0x80 up, as in UTF-8, pass unchanged. A line
        // feed becomes \x0A.
        if (c < 0x20 || c == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

} // namespace

ExternalScaler::ExternalScaler(ErrorCallback onError) : onError_(std::move(onError)) {}

ExternalScaler::~ExternalScaler()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        queue_.clear();
    }
    wake_.notify_all();
    // There is no thread to join if nothing was ever sent.
    if (worker_.joinable())
        worker_.join();
}

void ExternalScaler::Send(std::string body)
{
    {
        std::lock_guard lock(mutex_);
        if (queue_.size() >= kMaxQueued) {
            onError_("The hypervisor drops a request to the external scaler: " + std::to_string(kMaxQueued) +
                     " are waiting");
            return;
        }
        queue_.push_back(std::move(body));
        // The new thread first waits for the mutex held here, so it finds the body already queued.
        if (!worker_.joinable())
            worker_ = std::thread([this] { Run(); });
    }
    wake_.notify_one();
}

void ExternalScaler::Run()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        // The condition is checked before sleeping, so a body queued before the worker got here is
        // not missed.
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (stopping_)
            return;
        std::string body = std::move(queue_.front());
        queue_.pop_front();
        // Released so that Send does not block for as long as a request may take.
        lock.unlock();
        Deliver(body);
        lock.lock();
    }
}

bool ExternalScaler::ScaleUrl(std::string const& host, std::string const& port, std::string& url, std::string& reason)
{
    if (host.empty() || port.empty()) {
        reason = "SC_SCALER_HOST and SC_SCALER_PORT must be set";
        return false;
    }
    for (unsigned char c : host) {
        if (c <= 0x20 || c == 0x7F) {
            reason = "the host holds blanks or control characters";
            return false;
        }
    }
    long number = 0;
    for (char c : port) {
        // Testing after each digit keeps the number small, so even a very long row of digits
        // cannot overflow it.
        if (c < '0' || c > '9' || (number = number * 10 + (c - '0')) > 65535) {
            reason = "the port is not a number from 1 to 65535";
            return false;
        }
    }
    // Reached by "0" and by "000", whose digits are valid but name no port.
    if (number == 0) {
        reason = "the port is not a number from 1 to 65535";
        return false;
    }
    // Plain HTTP unless the host names its scheme.
    std::string const base = host.find("://") == std::string::npos ? "http://" + host : host;
    url = base + ":" + port + "/scale";
    return true;
}

void ExternalScaler::Deliver(std::string const& body)
{
    std::string const host = getEnvAsString("SC_SCALER_HOST");
    std::string const port = getEnvAsString("SC_SCALER_PORT");
    std::string url, reason;
    if (ScaleUrl(host, port, url, reason)) {
        HttpClient client;
        std::string response;
        int const rc = client.Patch(url, body, "Content-Type: application/json\r\nAccept: application/json\r\n",
                                    response, kTimeoutMs);
        if (rc == 0)
            return;
        reason = rc == VEXHttpClient::kErrorTimeout   ? "no answer within " + std::to_string(kTimeoutMs / 1000) + " s"
                 : rc == VEXHttpClient::kErrorConnect ? std::string("no connection")
                 : rc == VEXHttpClient::kErrorUrl     ? std::string("not a well-formed URL")
                                                      : "error " + std::to_string(rc);
    }
    onError_("The hypervisor can't reach the external scaler at " + printable(host) + ":" + printable(port) + ": " +
             reason);
}

} // namespace ZOK
