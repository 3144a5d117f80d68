// An engine with its owner's parts, and an interpreter that records what reaches it
// and answers "stop" and "close" as a node does.
#pragma once

#include "ZOKClient.h"
#include "ZOKEngine.h"
#include "ZOKConnectorComposite.h"
#include "ZOKNodeInterpreter.h"
#include "ZOKOutputs.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ZOK::test {

struct Received {
    int type;
    Client sender;
    unsigned long long senderId; // as it was when received
    std::string text;
    bool binary;
    bool invalid;
};

class RecordingInterpreter : public NodeInterpreter {
public:
    Result OnBinary(int type, Client const& sender, Binary const& payload, Channel& channel) override;
    Result OnText(int type, Client const& sender, StringView const& text, Channel& channel) override;
    bool AuthenticationCheckpointStop(Client const&, Binary const&, Channel&) override { return false; }
    void Loop(double now) override;
    void StopPending(unsigned delayedTimeout) override;
    void OnInvalidMessage(int type, Client const& sender, Binary const& payload) override;

    std::vector<Received> Got() const;
    // The texts received, in order.
    std::vector<std::string> Texts() const;
    size_t Count() const;
    std::vector<unsigned> StopPendings() const;

    // Set before the engine runs.
    Engine* engine = nullptr;
    // Called on the compute thread for each message (the bytes of a binary one), after
    // recording it; its result is the interpreter's.
    std::function<Result(int type, std::string const& text, Channel& channel)> onMessage;
    // Called on the I/O thread at each Loop.
    std::function<void(double)> onLoop;
    std::atomic<int> loops{0};

private:
    void Record(int type, Client const& sender, std::string text, bool binary, bool invalid);

    mutable std::mutex mutex_;
    std::vector<Received> got_;
    std::vector<unsigned> stopPendings_;
};

// One engine, its connectors and outputs, and an I/O thread when run.
class TestEngine {
public:
    explicit TestEngine(std::string const& name = "test");
    ~TestEngine();
    TestEngine(TestEngine const&) = delete;
    TestEngine& operator=(TestEngine const&) = delete;

    // threaded false: callback mode. Starts the I/O thread running Execute.
    void Run(bool threaded);
    // Joins the I/O thread; false when it has not ended within timeoutMs.
    bool JoinIo(int timeoutMs = 10000);
    bool IoEnded() const { return ioEnded_.load(); }

    ConnectorComposite connectors;
    Outputs outputs{false};
    RecordingInterpreter interpreter;
    Engine* engine;

private:
    std::thread io_;
    std::atomic<bool> ioEnded_{false};
};

// A new[] copy of the bytes, as a transport hands a frame body to the engine.
char* frameBody(std::string const& bytes);

} // namespace ZOK::test
