// A transport for tests: records the byte stream that outputs write through it,
// takes only what its budget allows per write, and reports the peer gone on demand.
#pragma once

#include "ZOKBinary.h"
#include "ZOKIPC.h"

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <memory>
#include <string>
#include <vector>

namespace ZOK {
struct Extensions;
}

namespace ZOK::test {

// A binary payload holding a copy of s.
Binary bytes(std::string const& s);
// n bytes that differ with seed.
std::string pattern(size_t n, int seed);
Binary sliced(std::vector<std::string> const& parts);
std::string flatten(Binary const& b);
std::string extensionBlock(Extensions const& extensions);
// Flags 1 with a trace context of a fixed identifier.
std::shared_ptr<Extensions> tracedExtensions();
// The message header's bytes as a sender writes them.
std::string headerBytes(uint64_t header);
// A frame written from the frame layout itself, not from the sender's helpers.
std::string referenceFrame(std::string const& body, bool compressed);
// The frame of one message as an uncompressed stream carries it.
std::string referenceFrame(uint64_t header, Binary const& payload, std::shared_ptr<Extensions> const& extensions);

class RecordingIPC : public IPC {
public:
    // Shared by the test and the transport, which its client owns and deletes.
    struct Record {
        std::mutex mutex;
        std::string bytes;
        int sends = 0;
        int closes = 0;
        int listens = 0;
        int registered = 0;
        bool destroyed = false;
        std::atomic<bool> gone{false};
        // Bytes accepted by one write; everything by default.
        std::function<size_t(size_t)> budget;

        std::string Bytes()
        {
            std::lock_guard lock(mutex);
            return bytes;
        }
    };

    explicit RecordingIPC(Record& record, bool local = false, bool webSocket = false)
        : record_(record), local_(local), webSocket_(webSocket)
    {
    }
    ~RecordingIPC() override;

    bool Send(Output& output) override;
    void Close() override;
    bool IsLocal() const override { return local_; }
    bool IsWebSocket() const override { return webSocket_; }
    bool Listen(Engine& engine, Client const& self, NodeInterpreter& interpreter) override;
    void Register(int handle) override;

private:
    Record& record_;
    bool local_;
    bool webSocket_;
};

} // namespace ZOK::test
