// ZOKDemoRequester [request...]: a node of pool "demo.requester" that selects a node of
// pool "demo.calc" through its hypervisor, sends it each request (by default a few sums and
// a greeting) and prints the answers. Exits 0 when every request was answered.
// With ZOK_DEMO_HOLD naming a file, it keeps its channel to the worker once answered until
// that file exists (30 s at most), so that the hypervisors' graphs show the two joined.
#include "ZOKDemoSupport.h"

#include "ZOKCriterion.h"
#include "ZOKMessage.h"
#include "ZOKNode.h"
#include "ZOKNodeId.h"
#include "ZOKNodePool.h"
#include "ZOKNodesLauncher.h"
#include "ZOKStringView.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr int kAnswerTimeoutMs = 10000;

// Keeps the answers to its requests; the runtime calls OnText on the node's compute thread.
class RequesterNode : public demo::RegisteredNode {
public:
    RequesterNode() : RegisteredNode("demo.requester") {}

    ZOK::Result OnText(ZOK::StringView const& text, ZOK::Channel&) override
    {
        std::lock_guard lock(mutex_);
        answers_.push_back(text.ToString());
        return ZOK::S_OK;
    }
    // The answers since the last call.
    std::vector<std::string> TakeAnswers()
    {
        std::lock_guard lock(mutex_);
        return std::move(answers_);
    }

private:
    std::mutex mutex_;
    std::vector<std::string> answers_;
};

} // namespace

int main(int argc, char** argv)
{
    // Each line reaches a pipe as it is printed, not when the program ends.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::vector<std::string> requests(argv + 1, argv + argc);
    if (requests.empty())
        requests = {"hello, brannock", "6 * 7", "1.5 + 2.25", "10 / 4"};

    ZOK::Context context;
    demo::printErrors(context);
    // Owns the node once launched: a failed launch deletes it, the launcher's end too.
    ZOK::NodesLauncher launcher(context);
    auto* node = new RequesterNode;
    if (!launcher.Launch(*node))
        return 1;
    ZOK::NodePool calc;
    ZOK::NodeId worker;
    if (!node->WaitForRegistration(kAnswerTimeoutMs) || ZOK::failed(node->Connect("demo.calc", calc)) ||
        ZOK::failed(calc.Select(worker, ZOK::Criterion()))) {
        std::fprintf(stderr, "requester: no selection of pool demo.calc\n");
        return 1;
    }
    std::printf("requester: selected a node of pool demo.calc\n");
    // What is sent while the selection is pending waits in the handle and goes first once
    // the hypervisor joined the two nodes.
    int failures = 0;
    for (std::string const& request : requests) {
        ZOK::Result const rc = node->SendTextAndWaitWithTimeout(worker, ZOK::Message(request), kAnswerTimeoutMs);
        std::vector<std::string> const answers = node->TakeAnswers();
        if (ZOK::failed(rc) || answers.empty()) {
            std::printf("  %s -> no answer\n", request.c_str());
            ++failures;
            continue;
        }
        std::printf("  %s -> %s\n", request.c_str(), answers.front().c_str());
    }
    if (char const* hold = std::getenv("ZOK_DEMO_HOLD")) {
        std::printf("requester: answered, holding the channel\n");
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            if (std::FILE* done = std::fopen(hold, "r")) {
                std::fclose(done);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    worker.Close();
    node->Stop();
    launcher.WaitAll();
    std::printf("requester: stopped\n");
    return failures == 0 ? 0 : 1;
}
