// ZOKDemoRequester [request...]: a node of pool "demo.requester" that selects a node of
// pool "demo.calc" through its hypervisor, sends it each request (by default a few sums and
// a greeting) and prints the answers, then prints the hypervisor's graph: its nodes and the
// channels between them. Exits 0 when every request and the graph were answered.
#include "ZOKDemoSupport.h"

#include "ZOKCriterion.h"
#include "ZOKJIStream.h"
#include "ZOKMessage.h"
#include "ZOKNode.h"
#include "ZOKNodeId.h"
#include "ZOKNodeImpl.h"
#include "ZOKNodePool.h"
#include "ZOKStringView.h"

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr int kAnswerTimeoutMs = 10000;

// Keeps the answers to its requests; the runtime calls OnText on the node's compute thread.
class RequesterNode : public ZOK::Node {
public:
    RequesterNode() : Node("demo.requester") {}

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

std::string nodeName(JSON::JIStream const& entry)
{
    return "node " + std::to_string(entry.ReadInteger("id")) + " (" + entry.ReadStringView("pool").ToString() + ")";
}

void printGraph(std::string const& text)
{
    JSON::JIStream graph;
    if (!graph.Parse(text.c_str())) {
        std::printf("the graph is not JSON: %s\n", text.c_str());
        return;
    }
    std::vector<JSON::JIStream> const nodes = graph.ReadObjects("nodes");
    std::printf("graph of the hypervisor on port %d: %zu node%s\n", graph.ReadInteger("port"), nodes.size(),
                nodes.size() == 1 ? "" : "s");
    for (JSON::JIStream const& node : nodes) {
        std::printf("  %s\n", nodeName(node).c_str());
        for (JSON::JIStream const& client : node.ReadObjects("clients"))
            std::printf("    -- %s%s --> %s\n", client.ReadStringView("type").ToString().c_str(),
                        client.ReadBoolean("pending") ? " (pending)" : "", nodeName(client).c_str());
    }
}

} // namespace

int main(int argc, char** argv)
{
    demo::blockStopSignals();
    // Each line reaches a pipe as it is printed, not when the program ends.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::vector<std::string> requests(argv + 1, argv + argc);
    if (requests.empty())
        requests = {"hello, brannock", "6 * 7", "1.5 + 2.25", "10 / 4"};

    ZOK::Context context;
    RequesterNode node;
    if (!demo::start(context, node))
        return 1;
    int failures = 0;
    ZOK::NodePool calc;
    ZOK::NodeId worker;
    if (!demo::waitForRegistration(node, kAnswerTimeoutMs) || ZOK::failed(node.Connect("demo.calc", calc)) ||
        ZOK::failed(calc.Select(worker, ZOK::Criterion()))) {
        std::fprintf(stderr, "requester: no selection of pool demo.calc\n");
        demo::finish(node);
        return 1;
    }
    std::printf("requester: node %d selected a node of pool demo.calc\n", node.GetImpl()->GetNodeId());
    // What is sent while the selection is pending waits in the handle and goes first once
    // the hypervisor joined the two nodes.
    for (std::string const& request : requests) {
        ZOK::Result const rc = node.SendTextAndWaitWithTimeout(worker, ZOK::Message(request), kAnswerTimeoutMs);
        std::vector<std::string> const answers = node.TakeAnswers();
        if (ZOK::failed(rc) || answers.empty()) {
            std::printf("  %s -> no answer\n", request.c_str());
            ++failures;
            continue;
        }
        std::printf("  %s -> %s\n", request.c_str(), answers.front().c_str());
    }

    // The hypervisor answers "graph" to a local peer with every node and its channels.
    ZOK::NodeId hypervisor(node.GetImpl()->GetEngine(), node.GetImpl()->GetHypervisor());
    ZOK::Result const rc =
        node.SendTextAndWaitWithTimeout(hypervisor, ZOK::Message(R"({"_":"graph"})"), kAnswerTimeoutMs);
    std::vector<std::string> const graph = node.TakeAnswers();
    if (ZOK::failed(rc) || graph.empty()) {
        std::printf("no graph from the hypervisor\n");
        ++failures;
    } else {
        printGraph(graph.front());
    }

    worker.Close();
    demo::finish(node);
    std::printf("requester: stopped\n");
    return failures == 0 ? 0 : 1;
}
