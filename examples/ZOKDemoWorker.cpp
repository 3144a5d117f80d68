// ZOKDemoWorker [--socket] [-p POOL] [-id IDENTIFIER]: a node of pool "demo.calc" (or
// POOL). It answers each text request with one text: "a op b" (op one of + - * /) gives
// the result, any other text comes back upper-cased. It runs until SIGINT or SIGTERM, or
// until its hypervisor stops it.
// --socket declares the node containerized, which makes the hypervisor join it to its
// peers over a socket rather than shared memory. -p and -id are what a launcher's
// "<ZOK_OPTIONS>" gives: a worker created for an identifier must declare it.
#include "ZOKDemoSupport.h"

#include "ZOKChannel.h"
#include "ZOKMessage.h"
#include "ZOKNodeSettings.h"
#include "ZOKNodesLauncher.h"
#include "ZOKStringView.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>

namespace {

// The result of "a op b", or the text upper-cased when it is not such a sum.
std::string calculate(std::string const& text)
{
    std::istringstream in(text);
    double a = 0, b = 0;
    char op = 0;
    if (in >> a >> op >> b && (in >> std::ws).eof()) {
        std::ostringstream out;
        switch (op) {
        case '+': out << a + b; return out.str();
        case '-': out << a - b; return out.str();
        case '*': out << a * b; return out.str();
        case '/':
            if (b == 0)
                return "division by zero";
            out << a / b;
            return out.str();
        default: break;
        }
    }
    std::string upper = text;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return upper;
}

class CalcNode : public demo::RegisteredNode {
public:
    CalcNode(std::string const& pool, ZOK::NodeSettings const& settings) : RegisteredNode(pool.c_str(), settings) {}

    ZOK::Result OnText(ZOK::StringView const& text, ZOK::Channel& channel) override
    {
        return channel.AnswerText(ZOK::Message(calculate(text.ToString())));
    }
};

} // namespace

int main(int argc, char** argv)
{
    demo::blockStopSignals();
    // Each line reaches a pipe as it is printed, not when the program ends.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    ZOK::NodeSettings settings;
    std::string pool = "demo.calc";
    for (int i = 1; i < argc; ++i) {
        bool const valued = i + 1 < argc;
        if (std::strcmp(argv[i], "--socket") == 0) {
            settings.SetContainerized();
        } else if (valued && std::strcmp(argv[i], "-p") == 0) {
            pool = argv[++i];
        } else if (valued && std::strcmp(argv[i], "-id") == 0) {
            settings.identifier = argv[++i];
        } else {
            std::fprintf(stderr, "usage: ZOKDemoWorker [--socket] [-p POOL] [-id IDENTIFIER]\n");
            return 2;
        }
    }
    ZOK::Context context;
    demo::printErrors(context);
    // Owns the node once launched: a failed launch deletes it, the launcher's end too.
    ZOK::NodesLauncher launcher(context);
    auto* node = new CalcNode(pool, settings);
    if (!launcher.Launch(*node))
        return 1;
    if (!node->WaitForRegistration(10000)) {
        std::fprintf(stderr, "worker: the hypervisor did not register the node\n");
        return 1;
    }
    std::printf("worker: ready in pool %s\n", pool.c_str());
    demo::waitForStop(*node);
    node->Stop();
    launcher.WaitAll();
    std::printf("worker: stopped\n");
    return 0;
}
