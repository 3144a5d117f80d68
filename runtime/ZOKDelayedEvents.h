// JSON commands due at an absolute time, posted to the engine by the owner's Loop.
#pragma once

#include "ZOKJOStream.h"

#include <map>
#include <mutex>

namespace ZOK {

class Engine;

class DelayedEvents {
public:
    DelayedEvents() = default;
    ~DelayedEvents();
    DelayedEvents(DelayedEvents const&) = delete;
    DelayedEvents& operator=(DelayedEvents const&) = delete;

    // due: seconds on the clock of getCurrentTime. Events due at the same time keep the
    // order they were added in.
    void Add(unsigned long long clientId, JSON::JOStream const& command, double due);
    // {"_": name}, for no client.
    void Add(char const* name, double due);
    // {"_": name} with the client's "hypervisorId" and "id".
    void Add(char const* name, unsigned long long clientId, double due);
    void Add(JSON::JOStream const& command, double due);

    // Every event of that command name and client identifier.
    void Remove(char const* name, unsigned long long clientId);
    // Every event of that command name whose "pid" is pid.
    void Remove(char const* name, int pid);

    // Posts, in due order, every event due strictly before now, and forgets it. The
    // engine's next Loop is asked for by the next due time, and from now on each Add
    // of an earlier one wakes it (the events keep a reference on that engine).
    void Push(double now, Engine& engine);

    size_t Size() const;

private:
    struct Event {
        unsigned long long clientId;
        JSON::JOStream command;
    };
    using Events = std::multimap<double, Event>;

    template <class Match>
    void RemoveIf(char const* name, Match const& match);

    mutable std::mutex mutex_;
    Events events_;
    Engine* engine_ = nullptr;
};

} // namespace ZOK
