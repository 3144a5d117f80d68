// Stand-in for the elastic-scalability companion program, for the tests: started by a
// hypervisor as the node process of its companion pool, with the command line
//   WynElasticScalability <group>_VM0|<identifier> <harness pid> <arguments…> <settings path>
// It joins the pool that "ZOK_NODE_INDEX" names (else the one its arguments name), with
// the identifier when it was started by identifier, answers "status?" as a responsive
// program does, and ends when the harness process is gone or its hypervisor stops it.
//
// The tests steer the rest through its environment:
//   WYN_RECORD  a file that gets "pid <its pid>" at start, then each received message,
//               one line each;
//   WYN_SCRIPT  a file of lines "<command> <JSON text>", read at each message: a message
//               whose "_" is that command is answered with that text (several lines may
//               share a command);
//   WYN_EXIT    exit at once with this status (a program that keeps failing).
#include "ZOKChannel.h"
#include "ZOKContext.h"
#include "ZOKJIStream.h"
#include "ZOKMessage.h"
#include "ZOKNode.h"
#include "ZOKNodeSettings.h"
#include "ZOKNodesLauncher.h"
#include "ZOKStringView.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

namespace {

bool endsWith(std::string const& text, std::string const& end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

class Companion : public ZOK::Node {
public:
    Companion(std::string const& pool, ZOK::NodeSettings const& settings) : Node(pool.c_str(), settings)
    {
        if (char const* path = std::getenv("WYN_RECORD"))
            record_.open(path, std::ios::app);
    }

    using Node::OnText;
    ZOK::Result OnText(ZOK::StringView const& text, ZOK::Channel& channel) override
    {
        {
            std::lock_guard lock(mutex_);
            if (record_.is_open())
                record_ << text.ToString() << std::endl;
        }
        JSON::JIStream json;
        std::string const command = json.Parse(text) ? json.ReadStringView("_").ToString() : std::string();
        bool scripted = false;
        // Read again each time: a test changes its script while the program runs.
        if (char const* path = std::getenv("WYN_SCRIPT")) {
            std::ifstream script(path);
            for (std::string line; std::getline(script, line);) {
                if (line.size() > command.size() && line.compare(0, command.size(), command) == 0 &&
                    line[command.size()] == ' ') {
                    channel.AnswerText(ZOK::Message(line.substr(command.size() + 1)));
                    scripted = true;
                }
            }
        }
        if (command == "status?" && !scripted)
            channel.AnswerText(ZOK::Message(R"({"_":"elasticScalabilityAnswer","responsive":true,"expBackoff":false})"));
        return 0;
    }

private:
    std::mutex mutex_;
    std::ofstream record_;
};

} // namespace

int main(int argc, char** argv)
{
    if (char const* path = std::getenv("WYN_RECORD"))
        std::ofstream(path, std::ios::app) << "pid " << getpid() << std::endl;
    if (char const* status = std::getenv("WYN_EXIT"))
        return std::atoi(status);
    if (argc < 4) {
        std::fprintf(stderr, "usage: WynElasticScalability <group>_VM0|<identifier> <harness pid> <arguments> "
                             "<settings path>\n");
        return 2;
    }
    std::string const name = argv[1];
    int const harness = std::atoi(argv[2]);
    bool from0 = false;
    for (int i = 3; i < argc - 1; ++i)
        from0 = from0 || std::string(argv[i]) == "-startFrom0";
    bool const byIdentifier = !endsWith(name, "_VM0");
    std::string pool = "wyn_elasticscalability" +
                       (from0 ? std::string("_from0") : byIdentifier ? name : name.substr(0, name.size() - 4));
    if (char const* index = std::getenv("ZOK_NODE_INDEX"); index && *index) {
        std::string const value = index;
        pool = value.substr(0, value.rfind(':'));
    }
    ZOK::NodeSettings settings;
    if (byIdentifier)
        settings.SetIdentifier(name.c_str());
    ZOK::Context context;
    ZOK::NodesLauncher launcher(context);
    auto* node = new Companion(pool, settings);
    if (!launcher.Launch(*node))
        return 1;
    while (!node->IsStopped() && (harness <= 0 || kill(harness, 0) == 0 || errno == EPERM))
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    node->Stop();
    launcher.WaitAll();
    return 0;
}
