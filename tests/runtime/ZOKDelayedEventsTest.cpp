/*
 * Checks that timed commands reach an engine's queue in the right order and that messages stored
 * for a client's disconnection are delivered once. Events are added with a due time; Push with a
 * current time moves the due ones into the queue, where the tests drain and compare their JSON
 * texts. Most tests pass invented times, and one runs the real interpreter loop against the clock.
 * The last test stores messages per client in a cache and releases them for one client or for all.
 */
#include "ZOKDelayedEvents.h"

#include "ZOKClient.h"
#include "ZOKClock.h"
#include "ZOKHeader.h"
#include "ZOKInputCache.h"
#include "ZOKInputs.h"
#include "ZOKJOStream.h"
#include "ZOKMessage.h"
#include "ZOKTestEngine.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

using namespace ZOK;
using ZOK::test::TestEngine;

namespace {

// The commands posted so far, in queue order.
std::vector<std::string> posted(Engine& engine)
{
    std::vector<std::string> texts;
    // Pop(false) returns null once the queue is empty instead of waiting. The popped input belongs
    // to the caller, hence the delete. Draining also means that the next call sees only what was
    // posted in between.
    while (Input* in = engine.Pop(false)) {
        EXPECT_EQ(Header::type(in->header), kMessagePlain);
        EXPECT_FALSE(Header::isBinary(in->header));
        EXPECT_TRUE(in->client.IsInternal());
        texts.push_back(std::string(in->payload.GetData(), in->payload.GetSize()));
        delete in;
    }
    return texts;
}

JSON::JOStream commandWithPid(char const* name, int pid)
{
    JSON::JOStream command;
    command.Add("_", name);
    command.Add("pid", pid);
    return command;
}

} // namespace

TEST(DelayedEvents, PostedInDueOrderStrictlyAfterTheirTime)
{
    TestEngine t;
    DelayedEvents events;
    // Whole numbers of this size are exact in a double, so the checks at exactly the due time are
    // reliable.
    double const at = 5000.0;
    events.Add("second", at + 1);
    events.Add("firstA", at);
    events.Add("firstB", at);

    events.Push(at - 1, *t.engine);
    events.Push(at, *t.engine); // due exactly now: the next step
    EXPECT_TRUE(posted(*t.engine).empty());

    events.Push(at + 0.5, *t.engine);
    // Events due at the same time keep the order in which they were added, and "second" stays
    // behind although it was added first.
    EXPECT_EQ(posted(*t.engine), (std::vector<std::string>{R"({"_":"firstA"})", R"({"_":"firstB"})"}));
    events.Push(at + 1, *t.engine);
    EXPECT_TRUE(posted(*t.engine).empty());
    events.Push(at + 1.001, *t.engine);
    EXPECT_EQ(posted(*t.engine), (std::vector<std::string>{R"({"_":"second"})"}));
    EXPECT_EQ(events.Size(), 0u);
}

TEST(DelayedEvents, ReachTheInterpreterThroughItsLoop)
{
    TestEngine t;
    DelayedEvents events;
    t.interpreter.onLoop = [&](double now) { events.Push(now, *t.engine); };
    t.interpreter.onMessage = [&](int, std::string const& text, Channel&) {
        if (text == R"({"_":"last"})")
            t.engine->Stop();
        return S_OK;
    };
    double const now = getCurrentTime();
    // Added in the reverse of their due order, so that insertion order cannot pass for the right
    // one. The event due last is the one that stops the engine.
    events.Add("last", now + 0.02);
    events.Add("middle", now + 0.01);
    events.Add("first", now - 1);
    t.Run(true);
    ASSERT_TRUE(t.JoinIo());
    std::vector<std::string> texts = t.interpreter.Texts();
    // Fatal, because the iterator three places past the beginning is valid only with at least
    // three texts. Further messages are tolerated.
    ASSERT_GE(texts.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(texts.begin(), texts.begin() + 3),
              (std::vector<std::string>{R"({"_":"first"})", R"({"_":"middle"})", R"({"_":"last"})"}));
}

TEST(DelayedEvents, TheClientFormCarriesTheIdentifier)
{
    TestEngine t;
    DelayedEvents events;
    // The identifier's two parts, 3 and 9, become the fields hypervisorId and id. A ready-made
    // command is posted unchanged.
    events.Add("selectTimeout", ClientId::From(3, 9), 1.0);
    JSON::JOStream command;
    command.Add("_", "callback");
    command.Add("cbId", 7ull);
    events.Add(command, 2.0);
    events.Push(3.0, *t.engine);
    EXPECT_EQ(posted(*t.engine), (std::vector<std::string>{R"({"_":"selectTimeout","hypervisorId":3,"id":9})",
                                                           R"({"_":"callback","cbId":7})"}));
}

TEST(DelayedEvents, RemovalByNameAndClientOrPid)
{
    TestEngine t;
    DelayedEvents events;
    unsigned long long const a = ClientId::From(0, 1), b = ClientId::From(0, 2);
    events.Add("selectTimeout", a, 1.0);
    events.Add("selectTimeout", b, 1.0);
    events.Add("other", a, 1.0);
    events.Add(a, commandWithPid("checkProcess", 40), 1.0);
    events.Add(a, commandWithPid("checkProcess", 41), 1.0);
    JSON::JOStream unnamed;
    unnamed.Add("pid", 40);
    events.Add(unnamed, 1.0);
    JSON::JOStream notAString;
    notAString.Add("_", 40);
    events.Add(a, notAString, 1.0);

    events.Remove("selectTimeout", a);
    // The int argument selects removal by pid, while the unsigned long long a selects removal by
    // client. Name and pid must both match: pid 41 stays, and so does the unnamed command with pid
    // 40.
    events.Remove("checkProcess", 40);
    events.Remove("40", a);   // a "_" that is not a text names nothing
    events.Remove(nullptr, a);
    events.Push(2.0, *t.engine);
    EXPECT_EQ(posted(*t.engine),
              (std::vector<std::string>{R"({"_":"selectTimeout","hypervisorId":0,"id":2})",
                                        R"({"_":"other","hypervisorId":0,"id":1})",
                                        R"({"_":"checkProcess","pid":41})", R"({"pid":40})", R"({"_":40})"}));
}

TEST(InputCache, DeliveryOnDisconnectionNewestFirstPerClient)
{
    Inputs inputs;
    InputCache cache;
    Client one(ClientId::From(0, 1), nullptr), two(ClientId::From(0, 2), nullptr);
    unsigned long long const header = toHeader(false, kMessageStoreOnDisconnect);
    cache.StoreOnDisconnect(one, header, toBinary("1a"));
    cache.StoreOnDisconnect(two, header, toBinary("2a"));
    // Interleaved with the other client's message, so that the delivery has to separate the
    // clients.
    cache.StoreOnDisconnect(one, header, toBinary("1b"));

    auto take = [&] {
        std::vector<std::string> texts;
        while (Input* in = inputs.TryPop()) {
            EXPECT_EQ(in->header, header);
            EXPECT_EQ(in->extensions, nullptr);
            texts.push_back(std::string(in->payload.GetData(), in->payload.GetSize()));
            delete in;
        }
        return texts;
    };
    cache.PushOnDisconnect(one, inputs);
    EXPECT_EQ(take(), (std::vector<std::string>{"1b", "1a"}));
    // The first push emptied this client's store, so a second one delivers nothing.
    cache.PushOnDisconnect(one, inputs);
    EXPECT_TRUE(take().empty());

    cache.StoreOnDisconnect(one, header, toBinary("1c"));
    cache.Close(inputs);
    std::vector<std::string> all = take();
    // Sorted because the order between different clients is not part of what is checked.
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all, (std::vector<std::string>{"1c", "2a"}));

    // A closed queue refuses them; nothing is left behind.
    cache.StoreOnDisconnect(two, header, toBinary("2b"));
    inputs.Close();
    cache.Close(inputs);
    EXPECT_TRUE(take().empty());
}
