/*
 * Runs two nodes in one process: the requester sends "world", the worker's OnText answers "hello,
 * world", and the requester's OnText prints that answer. Main launches both, waits for the
 * requester's registration, then connects to the worker's pool, selects a node there and sends.
 */
#include "ZOKChannel.h"
#include "ZOKContext.h"
#include "ZOKCriterion.h"
#include "ZOKMessage.h"
#include "ZOKNode.h"
#include "ZOKNodeId.h"
#include "ZOKNodePool.h"
#include "ZOKNodesLauncher.h"
#include <chrono>
#include <cstdio>
#include <future>
struct Worker : ZOK::Node {
    Worker() : Node("hello.worker") {}
    ZOK::Result OnText(ZOK::StringView const& text, ZOK::Channel& channel) override
    { return channel.AnswerText(ZOK::Message("hello, " + text.ToString())); }
};
struct Requester : ZOK::Node {
    Requester() : Node("hello.requester") {}
    // Fulfils the promise whose future main waits on before it connects.
    void OnHypervisorConnect() override { registered.set_value(); }
    ZOK::Result OnText(ZOK::StringView const& text, ZOK::Channel&) override
    { std::printf("%s\n", text.ToString().c_str()); return ZOK::S_OK; }
    std::promise<void> registered;
};
int main()
{
    ZOK::Context context;  // the library's errors, a failed start among them, to stderr:
    context.RegisterErrors([](ZOK::StringView const& header, ZOK::StringView const& text)
    { std::fprintf(stderr, "%s%s\n", header.ToString().c_str(), text.ToString().c_str()); });
    ZOK::NodesLauncher launcher(context);  // owns the nodes it launched
    if (!launcher.Launch(*new Worker)) return 1;
    auto* requester = new Requester;
    // Taken before the launch: after a failed launch the node and its promise may be gone, and the
    // || below then skips the wait.
    auto registered = requester->registered.get_future();
    if (!launcher.Launch(*requester) || registered.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
        return 1;
    ZOK::NodePool pool; ZOK::NodeId worker;
    if (ZOK::failed(requester->Connect("hello.worker", pool)) || ZOK::failed(pool.Select(worker, ZOK::Criterion())))
        return 1;
    return ZOK::failed(requester->SendTextAndWaitWithTimeout(worker, ZOK::Message("world"), 10000)) ? 1 : 0;
}
