// A node of a hypervisor spoken by hand over a real socket (or a web socket): it declares
// itself, reads its "setId", asks for nodes of a pool and listens for what comes.
#pragma once

#include "ZOKJIStream.h"
#include "ZOKJOStream.h"
#include "ZOKTestHypervisorTool.h"
#include "ZOKTestWait.h"

#include <string>

namespace ZOK::test {

// A node spoken by hand over a socket: it declares itself and reads its "setId".
class RawNode {
public:
    RawNode(int port, std::string const& pool, std::string const& identifier = "", int pid = 4242,
            bool web = false)
        : tool(port)
    {
        if (web && !tool.Upgrade())
            return;
        JSON::JOStream create;
        create.Add("_", "createNode");
        create.Add("pool", StringView(pool));
        if (!identifier.empty())
            create.Add("identifier", StringView(identifier));
        if (!web)
            create.Add("pid", pid);
        create.Add("revision", 427250623);
        setId = tool.Ask(create.ToString());
        JSON::JIStream answer;
        if (answer.Parse(StringView(setId)))
            id = answer.ReadInteger("id");
    }
    // "id?" for pool; the criterion's unique id stands for the request.
    bool Ask(std::string const& pool, int uniqueId, std::string const& extra = R"("timeout":-1)")
    {
        return tool.Say(R"({"_":"id?","pool":")" + pool + R"(","uniqueId":)" + std::to_string(uniqueId) +
                        R"(,"policy":0,)" + extra + "}");
    }
    // Reads until a text holding what comes, within the wait; heard is that text.
    bool Hears(char const* what, std::string& heard)
    {
        return waitUntil([&] {
            std::string const text = tool.ReadText(100);
            if (text.find(what) != std::string::npos)
                heard = text;
            return !heard.empty();
        });
    }

    HypervisorTool tool;
    std::string setId;
    int id = -1;
};

} // namespace ZOK::test
