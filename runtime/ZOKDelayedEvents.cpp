/*
 * Keeps commands in a map sorted by due time and turns those whose time has passed into engine
 * inputs. One mutex guards both the map and the engine pointer, which is null until the first
 * Push; an event added before then wakes nothing and waits for that Push. Afterwards Add and Push
 * both report due times through LoopBy, so the engine's wait ends in time. Removal searches the
 * stored commands by their JSON name.
 */
#include "ZOKDelayedEvents.h"

#include "ZOKEngine.h"
#include "ZOKClient.h"
#include "ZOKJIStream.h"
#include "ZOKMessage.h"

#include <cstring>

namespace ZOK {

namespace {

unsigned long long const kNoClient = ClientId::From(0, -1);

JSON::JOStream named(char const* name)
{
    JSON::JOStream command;
    command.Add("_", name);
    return command;
}

} // namespace

// Gives back the reference that Push took; there is none if Push never ran.
DelayedEvents::~DelayedEvents()
{
    if (engine_)
        engine_->Release();
}

void DelayedEvents::Add(unsigned long long clientId, JSON::JOStream const& command, double due)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // upper_bound keeps events of one due time in the order they were added.
    events_.emplace_hint(events_.upper_bound(due), due, Event{clientId, command});
    // After the event is in: the Loop it wakes finds it.
    if (engine_)
        engine_->GetState().LoopBy(due);
}

void DelayedEvents::Add(char const* name, double due) { Add(kNoClient, named(name), due); }

// The id is stored twice: in the command for its receiver, and in the event, where Remove compares
// it.
void DelayedEvents::Add(char const* name, unsigned long long clientId, double due)
{
    JSON::JOStream command = named(name);
    ClientId::Serialize(command, clientId);
    Add(clientId, command, due);
}

void DelayedEvents::Add(JSON::JOStream const& command, double due) { Add(kNoClient, command, due); }

// Serializes and parses each event under the mutex, so the cost grows with the queue, and match
// must not call back into this object.
template <class Match>
void DelayedEvents::RemoveIf(char const* name, Match const& match)
{
    if (!name)
        return;
    size_t length = std::strlen(name);
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = events_.begin(); it != events_.end();) {
        std::string text = it->second.command.ToString();
        JSON::JIStream command;
        bool found = false;
        if (command.Parse(StringView(text))) {
            StringView n = commandName(command);
            found = n.Data() && n.Size() == length && std::memcmp(n.Data(), name, length) == 0 &&
                    match(it->second, command);
        }
        it = found ? events_.erase(it) : std::next(it);
    }
}

void DelayedEvents::Remove(char const* name, unsigned long long clientId)
{
    RemoveIf(name, [clientId](Event const& event, JSON::JIStream const&) { return event.clientId == clientId; });
}

void DelayedEvents::Remove(char const* name, int pid)
{
    // Exist comes first so that a command without "pid" is not matched by the value a missing key
    // reads as.
    RemoveIf(name, [pid](Event const&, JSON::JIStream const& command) {
        return command.Exist("pid") && command.ReadInteger("pid") == pid;
    });
}

void DelayedEvents::Push(double now, Engine& engine)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (engine_ != &engine) {
        // The new engine is referenced before the old one is released.
        engine.AddRef();
        if (engine_)
            engine_->Release();
        engine_ = &engine;
    }
    // Strictly before: with events due at 5.0 and 7.5, a Push at 5.0 posts nothing, while one at
    // 6.0 posts the first and asks for a Loop by 7.5.
    while (!events_.empty() && events_.begin()->first < now) {
        engine.PushInput(events_.begin()->second.command.ToMessage());
        events_.erase(events_.begin());
    }
    // Needed after each Push, because the engine's wait clears the due time it was given.
    if (!events_.empty())
        engine.GetState().LoopBy(events_.begin()->first);
}

size_t DelayedEvents::Size() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return events_.size();
}

} // namespace ZOK
