#include "ZOKSharedMemory.h"

#include "ZOKEngine.h"

namespace ZOK {

namespace {

class EngineSink : public IShm::Sink {
public:
    EngineSink(Engine& engine, Client const& client) : engine_(engine), client_(client) {}
    // No wire size: ring messages are never compressed.
    void OnMessage(char* body, size_t length) override { engine_.PushBody(client_, body, length, 0, nullptr); }
    void OnPartial() override { engine_.SetWorking(); }

private:
    Engine& engine_;
    Client const& client_;
};

// Pieces one step reads at most, and the bytes they may bring: a writer that keeps the
// ring full cannot keep the loop from sending.
constexpr int kPiecesPerStep = 64;
constexpr uint64_t kBytesPerStep = kShmDataSize;

} // namespace

bool IShm::Listen(Engine& engine, Client const& client)
{
    EngineSink sink(engine, client);
    return Read(sink);
}

bool Shm::Listen(Engine& engine, Client const& self, NodeInterpreter& interpreter)
{
    (void)interpreter;
    // Everything the ring holds now, piece by piece (a frame never mixes with the next
    // in one copy): one step hands the engine its inputs together, and the compute
    // thread is woken once for them instead of once a message.
    // The bytes bound counts what the pieces took, not what the ring held before each.
    uint64_t const start = in_.Taken();
    for (int pieces = 0; pieces < kPiecesPerStep && in_.Taken() - start < kBytesPerStep; ++pieces) {
        if (in_.GetAvailable() <= 0)
            return false;
        sawBytes_ = true;
        if (in_.Listen(engine, self))
            return true;
    }
    return false;
}

} // namespace ZOK
