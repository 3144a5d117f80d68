#include "ZOKSharedMemory.h"

#include "ZOKEngine.h"

namespace ZOK {

namespace {

class EngineSink : public IShm::Sink {
public:
    EngineSink(Engine& engine, Client const& client) : engine_(engine), client_(client) {}
    // No wire size: ring messages are never compressed.
    void OnMessage(char* body, size_t length) override { engine_.PushInput(client_, body, length, 0, nullptr); }
    void OnPartial() override { engine_.SetWorking(); }

private:
    Engine& engine_;
    Client const& client_;
};

} // namespace

bool IShm::Listen(Engine& engine, Client const& client)
{
    EngineSink sink(engine, client);
    return Read(sink);
}

bool Shm::Listen(Engine& engine, Client const& self, NodeInterpreter& interpreter)
{
    (void)interpreter;
    if (!sawBytes_ && in_.GetAvailable() > 0)
        sawBytes_ = true;
    return in_.Listen(engine, self);
}

} // namespace ZOK
