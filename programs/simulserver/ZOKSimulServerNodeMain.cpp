// ZOKSimulServerNode: the simulation server, the one node of pool "wyn_simulserverpool". A
// hypervisor in simulation mode 2 starts it through "ZOKHypervisor execute <port>
// ZOKSimulServerNode"; simulated nodes send it task records and hypervisors ask it
// "getSimulLoad?". No command line; exits 0 once the node stopped, 255 when it could not be
// launched, 1 when no hypervisor is named ("ZOK_HYPERVISOR_PORT").
#include "ZOKChannel.h"
#include "ZOKClock.h"
#include "ZOKContext.h"
#include "ZOKEngine.h"
#include "ZOKJIStream.h"
#include "ZOKJOStream.h"
#include "ZOKMessage.h"
#include "ZOKNode.h"
#include "ZOKNodesLauncher.h"
#include "ZOKSimulTasks.h"
#include "ZOKStringView.h"

#include <cstdio>
#include <string>

namespace {

class SimulServerNode : public ZOK::Node {
public:
    SimulServerNode() : Node("wyn_simulserverpool") {}

    ZOK::Result OnText(ZOK::StringView const& text, ZOK::Channel& channel) override
    {
        JSON::JIStream json;
        if (!json.Parse(text))
            return ZOK::E_NOTIMPL;
        double const now = ZOK::getCurrentTime();
        if (ZOK::commandName(json) != ZOK::StringView("getSimulLoad?")) {
            tasks_.Add(json, now);
            return ZOK::S_OK;
        }
        JSON::JOStream answer;
        tasks_.Answer(json, now, answer);
        return channel.AnswerText(answer.ToMessage());
    }

private:
    ZOK::SimulTasks tasks_;
};

} // namespace

int main()
{
    if (!ZOK::Context::HasHypervisor()) {
        std::string const rule(79, '#');
        std::string const title = std::string(33, '#') + "  GRIDLOOM  " + std::string(34, '#');
        std::printf("##\n##\n##\n%s\n%s\n##\n## This executable is only launched using simulation.\n", rule.c_str(),
                    title.c_str());
        return 1;
    }
    ZOK::Context context;
    ZOK::NodesLauncher launcher(context);
    // The launcher owns the node; a failed launch has deleted it.
    if (!launcher.Launch(*new SimulServerNode()))
        return 255;
    launcher.WaitAll();
    return 0;
}
