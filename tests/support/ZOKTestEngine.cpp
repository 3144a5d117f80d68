/*
 * Drives an engine in tests and records what it delivers. Run starts the engine and a thread that
 * executes it with the RecordingInterpreter; each message is stored under a mutex, then passed to
 * the test's hook, while the test reads copies from its own thread. The destructor stops the
 * engine and joins that thread before it closes and releases the engine.
 */
#include "ZOKTestEngine.h"

#include "ZOKBinary.h"
#include "ZOKJIStream.h"
#include "ZOKStringView.h"
#include "ZOKTestWait.h"

#include <cstring>

namespace ZOK::test {

Result RecordingInterpreter::OnBinary(int type, Client const& sender, Binary const& payload, Channel& channel)
{
    // A payload without data is recorded as an empty string, because std::string can't be built
    // from a null pointer.
    std::string bytes = payload.GetData() ? std::string(payload.GetData(), payload.GetSize()) : std::string();
    Record(type, sender, bytes, true, false);
    // Record has released the mutex by now, so the hook may call Got or Count without a deadlock.
    // Without a hook the result is S_OK.
    return onMessage ? onMessage(type, bytes, channel) : S_OK;
}

Result RecordingInterpreter::OnText(int type, Client const& sender, StringView const& text, Channel& channel)
{
    Record(type, sender, text.ToString(), false, false);
    // Only an internal sender can stop or close the engine this way; the same text from another
    // client is just recorded. Text that does not parse is recorded too and still reaches the
    // hook.
    if (engine && sender.IsInternal()) {
        JSON::JIStream command;
        if (command.Parse(text)) {
            StringView name = commandName(command);
            if (name.ToStd() == "stop")
                engine->Stop();
            else if (name.ToStd() == "close")
                engine->Close(nullptr);
        }
    }
    return onMessage ? onMessage(type, text.ToString(), channel) : S_OK;
}

void RecordingInterpreter::Loop(double now)
{
    loops.fetch_add(1);
    // A hook watches for something at every Loop: the loop must come back soon.
    if (onLoop) {
        onLoop(now);
        if (engine)
            engine->GetState().LoopBy(now + 0.001);
    }
}

void RecordingInterpreter::StopPending(unsigned delayedTimeout)
{
    std::lock_guard<std::mutex> lock(mutex_);
    stopPendings_.push_back(delayedTimeout);
}

void RecordingInterpreter::OnInvalidMessage(int type, Client const& sender, Binary const& payload)
{
    std::string bytes = payload.GetData() ? std::string(payload.GetData(), payload.GetSize()) : std::string();
    Record(type, sender, bytes, isBinary(payload), true);
}

void RecordingInterpreter::Record(int type, Client const& sender, std::string text, bool binary, bool invalid)
{
    std::lock_guard<std::mutex> lock(mutex_);
    got_.push_back({type, sender, sender.Get(), std::move(text), binary, invalid});
}

std::vector<Received> RecordingInterpreter::Got() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return got_;
}

std::vector<std::string> RecordingInterpreter::Texts() const
{
    // Works on the copy Got returns and takes no lock itself: mutex_ is not recursive, so locking
    // it around Got would deadlock.
    std::vector<std::string> texts;
    for (Received const& r : Got())
        texts.push_back(r.text);
    return texts;
}

size_t RecordingInterpreter::Count() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return got_.size();
}

std::vector<unsigned> RecordingInterpreter::StopPendings() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return stopPendings_;
}

// connectors and outputs are declared before engine, so they exist when the engine is given them.
TestEngine::TestEngine(std::string const& name) : engine(new Engine(connectors, outputs, false, name))
{
    interpreter.engine = engine;
}

TestEngine::~TestEngine()
{
    if (io_.joinable()) {
        engine->Stop();
        if (!JoinIo()) {
            // The test has failed already; an engine still running is left alone.
            io_.detach();
            return;
        }
    }
    // As a node's destructor does: in callback mode this frees what was never pumped,
    // which may hold the clients (and so the channels) of another engine.
    engine->Close(nullptr);
    engine->Release();
}

void TestEngine::Run(bool threaded)
{
    // In callback mode Start gets no interpreter, but Execute gets it in both modes. Start comes
    // before the thread, so Execute runs on a started engine.
    engine->Start(threaded ? &interpreter : nullptr, "test");
    io_ = std::thread([this] {
        engine->Execute(interpreter, nullptr);
        // Set last, so that JoinIo can wait for it with a time limit, which std::thread::join does
        // not offer.
        ioEnded_.store(true);
    });
}

bool TestEngine::JoinIo(int timeoutMs)
{
    // True as well when Run was never called or the thread is already joined, so repeated calls do
    // no harm.
    if (!io_.joinable())
        return true;
    if (!waitUntil([this] { return ioEnded_.load(); }, timeoutMs))
        return false;
    io_.join();
    return true;
}

char* frameBody(std::string const& bytes)
{
    // Allocates at least one byte, so an empty body is still a block of its own, to be freed with
    // delete[]. The length is not stored; the caller takes it from bytes.
    char* body = new char[bytes.size() ? bytes.size() : 1];
    std::memcpy(body, bytes.data(), bytes.size());
    return body;
}

} // namespace ZOK::test
