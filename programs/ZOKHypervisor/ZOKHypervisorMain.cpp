// ZOKHypervisor: the host program of the embeddable hypervisor.
//   ZOKHypervisor start <settings.json> [-detach] [-o <log file>] [-listenOnWebSocket]
//                 [-linkWith <host:port>...]
//   ZOKHypervisor stop <port> [-onlyIfNoNodes] [-delayed <s>] [-waitProcesses <s>]
//   ZOKHypervisor freeze <port> [-off] [-vmInstanceId <id>]
//   ZOKHypervisor execute <port> <program> [<argument>...]
//   ZOKHypervisor probes <port or ""> <settings.json>
//   ZOKHypervisor -q link <own address> <host:port>... [-maxTries N] [-repair]
//   ZOKHypervisor authentication
//   ZOKHypervisor --help | -h
// "start" prints the port it listens on and where its log goes, or why it could not
// start; "-detach" returns once the hypervisor listens. "stop" asks the hypervisor on that
// port of this host to stop and exits with its stop result: 0, 1 when a process the
// hypervisor launched failed, 2 when no stop result came; a refused stop prints the
// hypervisor's "ERROR: " text and exits 1. "-onlyIfNoNodes" stops only when no node of its
// own is left, "-delayed" waits for its nodes to leave and "-waitProcesses" for its
// processes, each at most that many seconds. "freeze" freezes the hypervisor ("-off"
// unfreezes it), prints its answer and exits 1 on "ERROR: ". "execute" becomes the program,
// its node processes joining the hypervisor on that port (127 when it can't be run).
// "probes" runs the probes the settings file lists and reports their findings to the
// hypervisor on that port ("" for the one "ZOK_HYPERVISOR_PORT" names) every 5 s, until
// the hypervisor goes or stops. "-linkWith" links the started hypervisor with each
// address in turn. "-q link" asks the hypervisor at the own address, as a local tool, to
// link with each target ("BUSY" ones asked again 1 s later, up to N tries, 3 by
// default), prints "<host:port>: " and each answer, with "-repair" then reports the
// targets it did not link ("repairStatus"), and exits 0 when every one answered
// "SUCCEEDED", else 1. "authentication" is the authentication sub-process: it joins
// the hypervisor "ZOK_HYPERVISOR_PORT" names as pool "zok.local.authentication" and
// serves it until it goes (ZOKAuthenticationSubProcess.h).
#include "ZOKAuthenticationSubProcess.h"
#include "ZOKClock.h"
#include "ZOKContext.h"
#include "ZOKEmbeddedHypervisor.h"
#include "ZOKEnvironment.h"
#include "ZOKFileMapping.h"
#include "ZOKFrame.h"
#include "ZOKHeader.h"
#include "ZOKHypervisor.h"
#include "ZOKHypervisorSettingsImpl.h"
#include "ZOKJIStream.h"
#include "ZOKJOStream.h"
#include "ZOKLibServices.h"
#include "ZOKSocket.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <string>
#include <sys/types.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kUsage = 2;
constexpr int kNoStopResult = 2;
// A plain stop ends within the hypervisor's 10 s stop time-out; the rest is slack for
// a loaded host.
constexpr int kStopWaitSeconds = 30;
constexpr int kProbesPeriodMs = 5000;
// The link tool: tries per target, the pause before a "BUSY" one is asked again, and the
// wait for each answer (a link may take the hypervisor's 60 s before it is stale).
constexpr int kDefaultLinkTries = 3;
constexpr int kBusyRetryMs = 1000;
constexpr int kLinkAnswerMs = 70000;

// Asked for (--help, -h): on standard output, and the program succeeds; after a wrong
// command line: on standard error, and it fails with kUsage.
int usage(bool asked = false)
{
    std::fprintf(asked ? stdout : stderr,
                 "usage: ZOKHypervisor start <settings.json> [-detach] [-o <log file>] [-listenOnWebSocket]"
                 " [-linkWith <host:port>...]\n"
                 "       ZOKHypervisor stop <port> [-onlyIfNoNodes] [-delayed <s>] [-waitProcesses <s>]\n"
                 "       ZOKHypervisor freeze <port> [-off] [-vmInstanceId <id>]\n"
                 "       ZOKHypervisor execute <port> <program> [<argument>...]\n"
                 "       ZOKHypervisor probes <port or \"\"> <settings.json>\n"
                 "       ZOKHypervisor -q link <own address> <host:port>... [-maxTries N] [-repair]\n"
                 "       ZOKHypervisor authentication\n"
                 "       ZOKHypervisor --help | -h\n");
    return asked ? 0 : kUsage;
}

struct StartOptions {
    std::string settingsFile;
    std::string logFile;
    bool detach = false;
    bool listenOnWebSocket = false;
    std::vector<std::string> links;
};

bool parseStart(int argc, char** argv, StartOptions& options)
{
    for (int i = 2; i < argc; ++i) {
        std::string const arg = argv[i];
        if (arg == "-detach") {
            options.detach = true;
        } else if (arg == "-listenOnWebSocket") {
            options.listenOnWebSocket = true;
        } else if (arg == "-o") {
            if (++i >= argc)
                return false;
            options.logFile = argv[i];
        } else if (arg == "-linkWith") {
            // Every address up to the next option.
            while (i + 1 < argc && argv[i + 1][0] != '-')
                options.links.push_back(argv[++i]);
        } else if (!arg.empty() && arg[0] != '-' && options.settingsFile.empty()) {
            options.settingsFile = arg;
        } else {
            return false;
        }
    }
    return !options.settingsFile.empty();
}

// Standard output and error into the log file (created 0600, never through a link).
bool redirectTo(std::string const& path)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::fprintf(stderr, "ZOKHypervisor: can't open the log file %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    bool const ok = dup2(fd, 1) >= 0 && dup2(fd, 2) >= 0;
    close(fd);
    return ok;
}

void detachOutput()
{
    int fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return;
    dup2(fd, 0);
    dup2(fd, 1);
    dup2(fd, 2);
    close(fd);
}

std::string commandLineOf(int argc, char** argv)
{
    std::string line;
    for (int i = 0; i < argc; ++i)
        line += (i ? " " : "") + std::string(argv[i]);
    return line;
}

// What the detached child tells its parent: the port, or -1 with the reason.
void report(int fd, int port, std::string const& why)
{
    if (fd < 0)
        return;
    std::string const text = std::to_string(port) + "\n" + why;
    ssize_t written = write(fd, text.data(), text.size());
    (void)written;
    close(fd);
}

// A decimal port of 1 to 65535; -1 otherwise.
long portOf(char const* text);
// "host:port" (the port after the last colon) into its parts; false when it is none.
bool splitAddress(std::string const& address, std::string& host, long& port);

int start(int argc, char** argv)
{
    StartOptions options;
    if (!parseStart(argc, argv, options))
        return usage();
    int reportFd = -1;
    if (options.detach) {
        int pipeFds[2];
        if (pipe(pipeFds) != 0) {
            std::perror("ZOKHypervisor: pipe");
            return 1;
        }
        pid_t const pid = fork();
        if (pid < 0) {
            std::perror("ZOKHypervisor: fork");
            return 1;
        }
        if (pid > 0) {
            close(pipeFds[1]);
            std::string text;
            char buffer[4096];
            for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) != 0;) {
                if (n < 0 && errno == EINTR)
                    continue;
                if (n < 0)
                    break;
                text.append(buffer, static_cast<size_t>(n));
            }
            close(pipeFds[0]);
            size_t const end = text.find('\n');
            int const port = end == std::string::npos ? -1 : std::atoi(text.substr(0, end).c_str());
            if (port <= 0) {
                std::fprintf(stderr, "ZOKHypervisor can't start: %s\n",
                             end == std::string::npos ? "the hypervisor ended before it listened"
                                                      : text.substr(end + 1).c_str());
                return 1;
            }
            std::printf("ZOKHypervisor (pid %d) listening on port %d\nLog: %s\n", static_cast<int>(pid), port,
                        options.logFile.empty() ? "none (detached without -o)" : options.logFile.c_str());
            return 0;
        }
        close(pipeFds[0]);
        reportFd = pipeFds[1];
        setsid();
        detachOutput();
    }
    // Whoever started the program in the foreground still learns the port when the log
    // goes to a file.
    int const terminal = !options.detach && !options.logFile.empty() ? dup(1) : -1;
    if (!options.logFile.empty() && !redirectTo(options.logFile)) {
        report(reportFd, -1, "can't open the log file " + options.logFile);
        return 1;
    }

    // The hypervisor's peers never need the transports' own, far larger, limit.
    ZOK::setMaxMessageSize(ZOK::Hypervisor::kMaxMessageSize);
    auto context = std::make_shared<ZOK::ContextImpl>(std::string());
    std::string firstError;
    context->RegisterErrors([&firstError](ZOK::StringView const& header, ZOK::StringView const& message) {
        if (firstError.empty())
            firstError = message.ToString();
        std::fprintf(stderr, "%s%s\n", header.ToString().c_str(), message.ToString().c_str());
        std::fflush(stderr);
    });
    auto* settings = new ZOK::HypervisorSettingsImpl();
    settings->LoadFromFile(options.settingsFile, context.get());
    int exitCode = 0;
    {
        ZOK::EmbeddedHypervisor hypervisor(*context, settings);
        settings->Release();
        int port = -1;
        if (!hypervisor.IsUsable() || hypervisor.Declare(port) < 0) {
            std::string const why = firstError.empty() ? "the hypervisor could not start" : firstError;
            std::fprintf(stderr, "ZOKHypervisor can't start: %s\n", why.c_str());
            if (terminal >= 0) {
                std::string const line = "ZOKHypervisor can't start: " + why + "\n";
                ssize_t written = write(terminal, line.data(), line.size());
                (void)written;
            }
            report(reportFd, -1, why);
            return 1;
        }
        hypervisor.DeclareCmdLine(commandLineOf(argc, argv));
        // Runs now: with authentication through the sub-process, once that has joined.
        if (hypervisor.Start(port) != ZOK::S_OK) {
            std::string const why = "The authentication sub-process did not join the hypervisor in time";
            hypervisor.Stop(ZOK::StopOptions());
            std::fprintf(stderr, "ZOKHypervisor can't start: %s\n", why.c_str());
            report(reportFd, -1, why);
            return 1;
        }
        if (options.listenOnWebSocket) {
            int webPort = -1;
            if (ZOK::succeeded(hypervisor.ListenOnWebSocket(webPort)))
                std::printf("ZOKHypervisor listening on websocket port %d\n", webPort);
        }
        std::printf("ZOKHypervisor (pid %d) listening on port %d\nLog: %s\n", static_cast<int>(getpid()), port,
                    options.logFile.empty() ? "standard output" : options.logFile.c_str());
        std::fflush(stdout);
        if (terminal >= 0) {
            std::string const line = "ZOKHypervisor listening on port " + std::to_string(port) + "\nLog: " +
                                     options.logFile + "\n";
            ssize_t written = write(terminal, line.data(), line.size());
            (void)written;
            close(terminal);
        }
        report(reportFd, port, std::string());
        // Each link waits for the compute thread.
        std::thread linker([&hypervisor, &options] {
            for (std::string const& address : options.links) {
                std::string host;
                long target = -1;
                if (!splitAddress(address, host, target)) {
                    std::fprintf(stderr, "ZOKHypervisor: -linkWith '%s' is no host:port\n", address.c_str());
                    continue;
                }
                ZOK::Result rc = hypervisor.Link(host, static_cast<int>(target));
                for (int tries = 1; rc == ZOK::S_FALSE && tries < kDefaultLinkTries; ++tries) {
                    ZOK::sleep(kBusyRetryMs);
                    rc = hypervisor.Link(host, static_cast<int>(target));
                }
                std::printf("ZOKHypervisor: link with %s %s\n", address.c_str(),
                            rc == ZOK::S_OK ? "SUCCEEDED" : "failed");
                std::fflush(stdout);
            }
        });
        int const flags = hypervisor.Wait();
        linker.join();
        std::printf("ZOKHypervisor on port %d stopped (stop flags %d)\n", port, flags);
        std::fflush(stdout);
        exitCode = hypervisor.GetInterpreter() && hypervisor.GetInterpreter()->ProcessFailed() ? 1 : 0;
    }
    return exitCode;
}

// A plain text message as one frame: the frame header, the one-byte header of a type-0
// text, the text.
std::string textFrame(std::string const& text)
{
    char head[ZOK::kMaxFrameHeader];
    int const n = ZOK::makeFrame(head, text.size() + 1, false);
    return std::string(head, static_cast<size_t>(n)) + '\0' + text;
}

long portOf(char const* text)
{
    char* end = nullptr;
    errno = 0;
    long const port = std::strtol(text, &end, 10);
    return end != text && !*end && errno == 0 && port > 0 && port <= 65535 ? port : -1;
}

std::string readText(ZOK::Socket& socket, int timeoutMs);

// A whole number of seconds, as the stop and freeze forms take them; -1 when not one.
long secondsOf(char const* text)
{
    char* end = nullptr;
    errno = 0;
    long const seconds = std::strtol(text, &end, 10);
    return end != text && !*end && errno == 0 && seconds >= 0 && seconds <= 86400 ? seconds : -1;
}

bool sendRequest(ZOK::Socket& socket, JSON::JOStream const& request)
{
    std::string const frame = textFrame(request.ToString());
    return socket.FullSend(frame.data(), frame.size());
}

// The port of a form's command line, -1 (said why) when it is not one.
long portArgument(char const* form, char const* text)
{
    long const port = portOf(text);
    if (port < 0)
        std::fprintf(stderr, "ZOKHypervisor %s: '%s' is not a port\n", form, text);
    return port;
}

// A refusal is the hypervisor's one answer: printed, and the tool fails.
bool isError(std::string const& answer) { return answer.rfind("ERROR: ", 0) == 0; }

int stop(int argc, char** argv)
{
    long const port = argc < 3 ? -1 : portArgument("stop", argv[2]);
    if (port < 0)
        return usage();
    unsigned flags = 0;
    long delayed = 0, waitProcesses = 0;
    for (int i = 3; i < argc; ++i) {
        std::string const arg = argv[i];
        if (arg == "-onlyIfNoNodes") {
            flags |= ZOK::StopOptions::kOnlyIfNoNodes;
        } else if ((arg == "-delayed" || arg == "-waitProcesses") && i + 1 < argc) {
            long const seconds = secondsOf(argv[++i]);
            if (seconds < 0) {
                std::fprintf(stderr, "ZOKHypervisor stop: '%s' is not a number of seconds\n", argv[i]);
                return usage();
            }
            (arg == "-delayed" ? delayed : waitProcesses) = seconds;
            flags |= arg == "-delayed" ? ZOK::StopOptions::kDelayed : ZOK::StopOptions::kWaitProcesses;
        } else {
            return usage();
        }
    }
    ZOK::FileMapping result;
    unsigned key = ZOK::FileMapping::kAnyKey;
    auto* words = static_cast<std::atomic<int32_t>*>(result.Create(static_cast<int>(port), key,
                                                                   ZOK::Hypervisor::kStopResultSize));
    if (!words) {
        std::fprintf(stderr, "ZOKHypervisor stop: can't create the stop result mapping\n");
        return kNoStopResult;
    }
    words = static_cast<std::atomic<int32_t>*>(result.GetBuffer());
    signal(SIGPIPE, SIG_IGN);
    ZOK::Socket socket;
    if (!socket.Connect("127.0.0.1", static_cast<int>(port), false)) {
        std::fprintf(stderr, "ZOKHypervisor stop: no hypervisor listening on port %ld\n", port);
        return kNoStopResult;
    }
    JSON::JOStream request;
    request.Add("_", "stop");
    request.Add("stopOptions", flags);
    request.Add("delayedTimeout", static_cast<unsigned>(delayed));
    request.Add("waitProcessesTimeout", static_cast<unsigned>(waitProcesses));
    request.Add("seed", key);
    if (!sendRequest(socket, request)) {
        std::fprintf(stderr, "ZOKHypervisor stop: can't send the stop request to port %ld\n", port);
        return kNoStopResult;
    }
    // A delayed stop or one waiting for the processes may take that long before its own.
    int const waitSeconds = kStopWaitSeconds + static_cast<int>(std::max(delayed, waitProcesses));
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(waitSeconds);
    while (words[0].load() != 1) {
        if (std::chrono::steady_clock::now() > deadline) {
            std::fprintf(stderr, "ZOKHypervisor stop: the hypervisor on port %ld gave no stop result within %d s\n",
                         port, waitSeconds);
            return kNoStopResult;
        }
        // The stop has no answer of its own but a refusal.
        std::string const answer = readText(socket, 20);
        if (isError(answer)) {
            std::printf("%s\n", answer.c_str());
            return 1;
        }
    }
    int const failed = words[1].load();
    std::printf("ZOKHypervisor on port %ld stopped%s\n", port, failed ? "; a process it launched failed" : "");
    return failed ? 1 : 0;
}

// How long the freeze form waits for the hypervisor's answer.
constexpr int kFreezeAnswerMs = 10000;

int freeze(int argc, char** argv)
{
    long const port = argc < 3 ? -1 : portArgument("freeze", argv[2]);
    if (port < 0)
        return usage();
    bool status = true;
    std::string vmInstanceId;
    for (int i = 3; i < argc; ++i) {
        std::string const arg = argv[i];
        if (arg == "-off")
            status = false;
        else if (arg == "-vmInstanceId" && i + 1 < argc)
            vmInstanceId = argv[++i];
        else
            return usage();
    }
    signal(SIGPIPE, SIG_IGN);
    ZOK::Socket socket;
    if (!socket.Connect("127.0.0.1", static_cast<int>(port), false)) {
        std::fprintf(stderr, "ZOKHypervisor freeze: no hypervisor listening on port %ld\n", port);
        return 1;
    }
    JSON::JOStream request;
    request.Add("_", "freeze");
    request.Add("status", status);
    if (!vmInstanceId.empty())
        request.Add("vmInstanceId", ZOK::StringView(vmInstanceId));
    if (!sendRequest(socket, request)) {
        std::fprintf(stderr, "ZOKHypervisor freeze: can't send the freeze request to port %ld\n", port);
        return 1;
    }
    // A freeze without a VM answers nothing: the answer to a question sent behind it
    // tells that it was taken.
    JSON::JOStream revision;
    revision.Add("_", "revision");
    sendRequest(socket, revision);
    std::string answer = readText(socket, kFreezeAnswerMs);
    if (answer.empty()) {
        std::fprintf(stderr, "ZOKHypervisor freeze: no answer from port %ld within %d s\n", port,
                     kFreezeAnswerMs / 1000);
        return 1;
    }
    if (answer.rfind("{", 0) == 0)
        answer.clear();
    else
        std::printf("%s\n", answer.c_str());
    return isError(answer) ? 1 : 0;
}

// The program is run as it is given, never through a shell: its arguments stay data.
int execute(int argc, char** argv)
{
    if (argc < 4)
        return usage();
    if (portArgument("execute", argv[2]) < 0)
        return usage();
    if (setenv("ZOK_HYPERVISOR_PORT", argv[2], 1) != 0) {
        std::perror("ZOKHypervisor execute: setenv");
        return 1;
    }
    execvp(argv[3], argv + 3);
    std::fprintf(stderr, "ZOKHypervisor execute: can't execute '%s': %s\n", argv[3], std::strerror(errno));
    return 127;
}

// A probe is a function of no arguments in a library the settings name, returning a
// text: a JSON object, reported as one, or anything else, reported as a string.
using ProbeFunction = char const* (*)();

struct Probe {
    std::string name;
    ProbeFunction function;
};

// A library named with a "/" is that file; any other name is looked for as the
// library loader looks for short names.
void* loadLibrary(std::string const& library)
{
    return library.find('/') != std::string::npos ? dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL)
                                                  : ZOK::LibServices::Load(library);
}

std::vector<Probe> loadProbes(std::string const& settingsFile)
{
    std::vector<Probe> probes;
    JSON::JIStream settings;
    if (!settings.ParseFile(settingsFile.c_str())) {
        std::fprintf(stderr, "ZOKHypervisor probes: can't read the settings file %s\n", settingsFile.c_str());
        return probes;
    }
    for (JSON::JIStream const& entry : settings.ReadObjects("probes")) {
        std::string const name = entry.ReadStringView("name").ToString();
        std::string const function = entry.ReadStringView("function").ToString();
        std::string const library = entry.ReadStringView("library").ToString();
        if (name.empty() || function.empty() || library.empty())
            continue;
        void* handle = loadLibrary(library);
        void* symbol = handle ? ZOK::LibServices::GetSymbol(handle, function.c_str()) : nullptr;
        if (!symbol) {
            std::fprintf(stderr, "ZOKHypervisor probes: probe '%s': can't load %s from %s: %s\n", name.c_str(),
                         function.c_str(), library.c_str(), ZOK::LibServices::GetLastError().c_str());
            continue;
        }
        probes.push_back({name, reinterpret_cast<ProbeFunction>(symbol)});
    }
    return probes;
}

// An object only when the text is exactly one: nothing before or after it may add keys.
bool isObject(std::string const& text)
{
    size_t const first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos || text[first] != '{')
        return false;
    JSON::JIStream wrapped;
    return wrapped.Parse(ZOK::StringView("{\"v\":" + text + "}")) && wrapped.GetPropertiesCount() == 1;
}

int probes(int argc, char** argv)
{
    if (argc != 4)
        return usage();
    std::string const portText = *argv[2] ? std::string(argv[2]) : ZOK::getEnvAsString("ZOK_HYPERVISOR_PORT");
    long const port = portOf(portText.c_str());
    if (port < 0) {
        std::fprintf(stderr, "ZOKHypervisor probes: no hypervisor port in '%s'\n", portText.c_str());
        return usage();
    }
    std::vector<Probe> const list = loadProbes(argv[3]);
    if (list.empty()) {
        // Nothing to report: ending with 0 keeps the hypervisor from starting it again.
        std::fprintf(stderr, "ZOKHypervisor probes: no probe to run\n");
        return 0;
    }
    // A hypervisor gone is a failed send, not a signal.
    signal(SIGPIPE, SIG_IGN);
    ZOK::Socket socket;
    if (!socket.Connect("127.0.0.1", static_cast<int>(port), false)) {
        std::fprintf(stderr, "ZOKHypervisor probes: no hypervisor listening on port %ld\n", port);
        return 1;
    }
    while (true) {
        JSON::JOStream report;
        report.Add("_", "probes");
        for (Probe const& probe : list) {
            char const* found = probe.function();
            std::string const text = found ? found : "";
            if (isObject(text))
                report.AddRawObject(ZOK::StringView(probe.name), ZOK::StringView(text));
            else
                report.Add(probe.name.c_str(), ZOK::StringView(text));
        }
        std::string const frame = textFrame(report.ToString());
        // The hypervisor went away: nothing is left to report to.
        if (!socket.FullSend(frame.data(), frame.size()))
            return 0;
        // Until the next report, heard at once when the hypervisor closes the connection.
        auto const due = std::chrono::steady_clock::now() + std::chrono::milliseconds(kProbesPeriodMs);
        for (auto now = std::chrono::steady_clock::now(); now < due; now = std::chrono::steady_clock::now()) {
            auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count();
            if (!ZOK::waitForData(socket.GetFd(), static_cast<int>(left) + 1))
                break;
            // The hypervisor sends it nothing but its stop.
            char buffer[4096];
            if (socket.Receive(buffer, sizeof buffer) != 0)
                return 0;
        }
    }
}

} // namespace

namespace {

// The text of the next text message on socket, within timeoutMs; pings are answered
// and other frames skipped. Empty when none comes or the hypervisor goes.
std::string readText(ZOK::Socket& socket, int timeoutMs)
{
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string pending;
    auto need = [&](size_t n) {
        while (pending.size() < n) {
            auto const left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                    .count();
            if (left <= 0 || !ZOK::waitForData(socket.GetFd(), static_cast<int>(left)))
                return false;
            char buffer[65536];
            int const n = socket.Receive(buffer, sizeof buffer);
            if (n < 0)
                return false;
            pending.append(buffer, static_cast<size_t>(n));
        }
        return true;
    };
    while (need(2)) {
        unsigned const opcode = static_cast<unsigned char>(pending[0]) & 0x0F;
        uint64_t length = static_cast<unsigned char>(pending[1]) & 0x7F;
        size_t head = 2;
        if (length >= 126) {
            size_t const extra = length == 126 ? 2 : 8;
            if (!need(2 + extra))
                return {};
            length = 0;
            for (size_t i = 0; i < extra; ++i)
                length = length << 8 | static_cast<unsigned char>(pending[2 + i]);
            head += extra;
        }
        // An answer to a tool is a short text.
        if (length > (uint64_t(1) << 26) || !need(head + length))
            return {};
        std::string const body = pending.substr(head, length);
        pending.erase(0, head + length);
        if (opcode == 0x9) {
            std::string pong = std::string(1, char(0x8A)) + char(body.size()) + body;
            if (body.size() < 126)
                socket.FullSend(pong.data(), pong.size());
            continue;
        }
        if (opcode != 0x2 || body.empty())
            continue;
        uint64_t const header = ZOK::Header::decode(body.data(), body.size());
        size_t const skip = static_cast<size_t>(ZOK::Header::size(header));
        if (skip == 0 || ZOK::Header::type(header) == ZOK::kMessageEndOfAnswers)
            continue;
        return body.substr(skip);
    }
    return {};
}

bool splitAddress(std::string const& address, std::string& host, long& port)
{
    size_t const colon = address.rfind(':');
    if (colon == std::string::npos || colon == 0)
        return false;
    host = address.substr(0, colon);
    port = portOf(address.c_str() + colon + 1);
    return port > 0;
}

JSON::JOStream identity(std::string const& host, long port)
{
    JSON::JOStream id;
    id.Add("hostname", ZOK::StringView(host));
    id.Add("port", static_cast<unsigned>(port));
    return id;
}

int link(int argc, char** argv)
{
    if (argc < 5)
        return usage();
    std::string own = argv[3];
    bool const tls = own.rfind("https://", 0) == 0;
    if (tls)
        own = own.substr(8);
    std::string ownHost;
    long ownPort = -1;
    if (!splitAddress(own, ownHost, ownPort)) {
        std::fprintf(stderr, "ZOKHypervisor -q link: '%s' is no address\n", argv[3]);
        return usage();
    }
    int maxTries = kDefaultLinkTries;
    bool repair = false;
    std::vector<std::string> targets;
    for (int i = 4; i < argc; ++i) {
        std::string const arg = argv[i];
        if (arg == "-repair") {
            repair = true;
        } else if (arg == "-maxTries" && i + 1 < argc) {
            maxTries = std::max(1, std::atoi(argv[++i]));
        } else if (!arg.empty() && arg[0] != '-') {
            targets.push_back(arg);
        } else {
            return usage();
        }
    }
    if (targets.empty())
        return usage();
    signal(SIGPIPE, SIG_IGN);
    ZOK::Socket socket;
    if (!socket.Connect(tls ? ownHost : std::string("127.0.0.1"), static_cast<int>(ownPort), tls)) {
        std::fprintf(stderr, "ZOKHypervisor -q link: no hypervisor listening at %s\n", argv[3]);
        return 1;
    }
    std::vector<JSON::JOStream> links;
    for (std::string const& target : targets) {
        std::string host;
        long port = -1;
        if (splitAddress(target, host, port))
            links.push_back(identity(host, port));
    }
    std::vector<JSON::JOStream> failed;
    for (std::string const& target : targets) {
        std::string host;
        long port = -1;
        std::string answer;
        if (!splitAddress(target, host, port)) {
            answer = "ERROR: '" + target + "' is no host:port";
        } else {
            for (int tries = 0; tries < maxTries; ++tries) {
                if (tries > 0)
                    ZOK::sleep(kBusyRetryMs);
                JSON::JOStream request;
                request.Add("_", "link");
                request.Add("links", links);
                request.Add("linkto", identity(host, port));
                request.Add("myself", identity(ownHost, ownPort));
                std::string const frame = textFrame(request.ToString());
                if (!socket.FullSend(frame.data(), frame.size())) {
                    answer = "ERROR: the hypervisor went away";
                    break;
                }
                answer = readText(socket, kLinkAnswerMs);
                if (answer.empty())
                    answer = "ERROR: no answer within " + std::to_string(kLinkAnswerMs / 1000) + " s";
                if (answer != "BUSY")
                    break;
            }
        }
        std::printf("%s: %s\n", target.c_str(), answer.c_str());
        std::fflush(stdout);
        if (answer != "SUCCEEDED" && splitAddress(target, host, port))
            failed.push_back(identity(host, port));
    }
    bool const all = failed.size() == 0 && links.size() == targets.size();
    if (repair) {
        JSON::JOStream status;
        status.Add("_", "repairStatus");
        status.Add("links", failed);
        std::string const frame = textFrame(status.ToString());
        socket.FullSend(frame.data(), frame.size());
    }
    return all ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return usage();
    std::string const command = argv[1];
    if ((command == "--help" || command == "-h") && argc == 2)
        return usage(true);
    if (command == "-q" && argc > 2 && std::string(argv[2]) == "link")
        return link(argc, argv);
    if (command == "start")
        return start(argc, argv);
    if (command == "stop")
        return stop(argc, argv);
    if (command == "freeze")
        return freeze(argc, argv);
    if (command == "execute")
        return execute(argc, argv);
    if (command == "probes")
        return probes(argc, argv);
    if (command == "authentication")
        return argc == 2 ? ZOK::runAuthenticationSubProcess() : usage();
    return usage();
}
