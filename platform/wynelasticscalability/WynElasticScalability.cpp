// Stand-in for the elastic-scalability companion program, for the tests: started by a
// hypervisor as the node process of its companion pool, with the command line
//   WynElasticScalability <group>_VM0|<identifier> <harness pid> <arguments…> <settings path>
// It joins the pool that "ZOK_NODE_INDEX" names (else the one its arguments name), with
// the identifier when it was started by identifier, answers "status?" as a responsive
// program does, and ends when the harness process is gone or its hypervisor stops it.
//
// It carries out "rollingUpgrade" ("scalein" of instance ids, "scaleout" of a number) and a
// from-zero "load!" with a "group" (one machine, at most once in 30 s per group) through
// the service controller on the port of its settings file's
// "simulation"."serviceControllerPort": one "ZOKServiceController scaleh" run per request,
// each value one argument (no shell), in the order received, on a worker thread; its
// hypervisor is told "requestScalability" before and "infoScalability" after each run.
//
// The tests steer the rest through its environment:
//   WYN_RECORD  a file that gets "pid <its pid>" at start, then each received message,
//               one line each, and "ran <argument vector as JSON> <exit status>" after
//               each controller run;
//   WYN_SCRIPT  a file of lines "<command> <JSON text>", read at each message: a message
//               whose "_" is that command is answered with that text (several lines may
//               share a command);
//   WYN_EXIT    exit at once with this status (a program that keeps failing).
#include "ZOKChannel.h"
#include "ZOKContext.h"
#include "ZOKClock.h"
#include "ZOKJIStream.h"
#include "ZOKJOStream.h"
#include "ZOKMessage.h"
#include "ZOKNode.h"
#include "ZOKNodeSettings.h"
#include "ZOKNodesLauncher.h"
#include "ZOKStringView.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

bool endsWith(std::string const& text, std::string const& end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// A controller run: waited for at most this long, then killed.
constexpr int kRunSeconds = 120;
constexpr double kFrom0RepeatSeconds = 30;

// Runs argv (found on PATH) with its output on /dev/null; its exit status, -1 when it
// could not start or was killed.
int run(std::vector<std::string> const& argv)
{
    std::vector<char*> args;
    for (std::string const& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int const spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return -1;
    for (int tenths = 0; tenths < kRunSeconds * 10; ++tenths) {
        int status = 0;
        pid_t const got = waitpid(pid, &status, WNOHANG);
        if (got == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (got < 0 && errno != EINTR)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

class Companion : public ZOK::Node {
public:
    Companion(std::string const& pool, ZOK::NodeSettings const& settings, int controllerPort)
        : Node(pool.c_str(), settings), controllerPort_(controllerPort)
    {
        if (char const* path = std::getenv("WYN_RECORD"))
            record_.open(path, std::ios::app);
        worker_ = std::thread([this] { Work(); });
    }
    ~Companion() override { EndWork(); }

    void EndWork()
    {
        {
            std::lock_guard lock(mutex_);
            ending_ = true;
        }
        changed_.notify_all();
        if (worker_.joinable())
            worker_.join();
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
        // Without a controller to reach there is nothing to carry out.
        if (controllerPort_ > 0 && (command == "rollingUpgrade" || (command == "load!" && json.Exist("group"))))
            Queue(json, command == "load!", channel);
        return 0;
    }

private:
    struct Job {
        std::vector<std::string> argv;
        std::string vmInstanceId;
        int diff;
        ZOK::Channel channel;
    };

    void Queue(JSON::JIStream const& json, bool from0, ZOK::Channel const& channel)
    {
        std::vector<std::string> const head = {"ZOKServiceController", "scaleh", std::to_string(controllerPort_)};
        std::vector<Job> jobs;
        auto job = [&](std::vector<std::string> const& tail, std::string const& id, int diff) {
            Job one{head, id, diff, channel};
            one.argv.insert(one.argv.end(), tail.begin(), tail.end());
            jobs.push_back(std::move(one));
        };
        if (from0) {
            std::string const group = json.ReadStringView("group").ToString();
            double const now = ZOK::getCurrentTime();
            std::lock_guard lock(mutex_);
            auto const last = from0Asked_.find(group);
            if (last != from0Asked_.end() && now - last->second < kFrom0RepeatSeconds)
                return;
            from0Asked_[group] = now;
            job({"-is_scale_out", "1", "-number_of_scaled_vm", "1"}, std::string(), 1);
        } else if (json.Exist("scaleout")) {
            int const count = json.ReadInteger("scaleout");
            job({"-is_scale_out", "1", "-number_of_scaled_vm", std::to_string(count)}, std::string(), count);
        } else {
            for (ZOK::StringView const& id : json.ReadStringViews("scalein"))
                job({"-is_scale_out", "0", "-scale_in_instance_id", id.ToString()}, id.ToString(), -1);
        }
        {
            std::lock_guard lock(mutex_);
            for (Job& one : jobs)
                jobs_.push_back(std::move(one));
        }
        changed_.notify_all();
    }

    void Work()
    {
        for (;;) {
            Job job;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return ending_ || !jobs_.empty(); });
                if (ending_)
                    return;
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            JSON::JOStream request;
            request.Add("_", "requestScalability");
            request.Add("requestTime", ZOK::getCurrentTime());
            request.Add("diff", job.diff);
            request.Add("vmInstanceId", ZOK::StringView(job.vmInstanceId));
            job.channel.AnswerText(request.ToMessage());
            int const status = run(job.argv);
            JSON::JOStream argv;
            argv.Add("argv", job.argv);
            {
                std::lock_guard lock(mutex_);
                if (record_.is_open())
                    record_ << "ran " << argv.ToString() << " " << status << std::endl;
            }
            JSON::JOStream info;
            info.Add("_", "infoScalability");
            info.Add("responseTime", ZOK::getCurrentTime());
            job.channel.AnswerText(info.ToMessage());
        }
    }

    int const controllerPort_;
    std::mutex mutex_;
    std::ofstream record_;
    std::condition_variable changed_;
    std::deque<Job> jobs_;
    std::map<std::string, double> from0Asked_;
    bool ending_ = false;
    std::thread worker_;
};

// "simulation"."serviceControllerPort" of the settings file; -1 when it has none.
int controllerPortOf(char const* settingsPath)
{
    JSON::JIStream settings;
    if (!settings.ParseFile(settingsPath) || !settings.Exist("simulation"))
        return -1;
    JSON::JIStream const simulation = settings.ReadObject("simulation");
    return simulation.Exist("serviceControllerPort") ? simulation.ReadInteger("serviceControllerPort") : -1;
}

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
    auto* node = new Companion(pool, settings, controllerPortOf(argv[argc - 1]));
    if (!launcher.Launch(*node))
        return 1;
    while (!node->IsStopped() && (harness <= 0 || kill(harness, 0) == 0 || errno == EPERM))
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    node->EndWork();
    node->Stop();
    launcher.WaitAll();
    return 0;
}
