/*
 * Pins down how an identifier made of host, port and uuid is compared, printed and carried through
 * its binary and JSON forms. The uuid differs between instances and processes but takes no part in
 * comparison. The binary form leaves it out, while JSON keeps it and puts a marker where it is
 * missing or empty. One test starts a child process to obtain a uuid drawn elsewhere.
 */
#include "ZOKHypervisorIdentifier.h"

#include "ZOKBinary.h"
#include "ZOKBinaryReader.h"
#include "ZOKBinaryWriter.h"
#include "ZOKClock.h"
#include "ZOKJIStream.h"
#include "ZOKJOStream.h"
#include "ZOKMessage.h"

#include "ZOKTestChild.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

using ZOK::HypervisorIdentifier;

namespace {

std::string bytesOf(ZOK::Binary const& b)
{
    // An empty binary is answered without touching its data pointer, which may be null.
    return b.GetSize() ? std::string(b.GetData(), b.GetSize()) : std::string();
}

// The uuid that another process draws for the same host and port.
ZOK::test::ChildRole const childUuid("hypervisor-uuid", [] {
    // The parent looks the value up under the key before the equals sign, so both sides must use
    // the same word.
    std::printf("uuid=%s\n", HypervisorIdentifier("host-1", 4000).GetUuid().c_str());
    return 0;
});

} // namespace

TEST(HypervisorIdentifier, FreshIdentifiersDifferInUuidOnly)
{
    HypervisorIdentifier a("host-1", 4000);
    EXPECT_EQ(a.GetHostname(), "host-1");
    EXPECT_EQ(a.GetPort(), 4000u);
    EXPECT_EQ(a.Stringify(), "host-1:4000");
    // Base64 turns 20 bytes into 28 characters: six full groups of three give 24, and the last two
    // bytes give three characters and one '='.
    ASSERT_EQ(a.GetUuid().size(), 28u);
    EXPECT_EQ(a.GetUuid().back(), '=');
    EXPECT_EQ(ZOK::Binary::FromBase64(a.GetUuid()).GetSize(), 20u); // a SHA-1 digest

    // A later moment: wait (bounded) until the clock's microseconds move on.
    std::string const then = std::to_string(ZOK::getCurrentTime());
    // The bound keeps a clock that stands still from hanging the test.
    for (int i = 0; i < 100000 && std::to_string(ZOK::getCurrentTime()) == then; ++i) {
    }
    HypervisorIdentifier b("host-1", 4000);
    EXPECT_NE(a.GetUuid(), b.GetUuid());
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a != b);
    EXPECT_EQ(a.Compare(b), 0);

    std::string other = ZOK::test::runChild("hypervisor-uuid").Values()["uuid"];
    EXPECT_EQ(other.size(), 28u);
    EXPECT_NE(other, a.GetUuid());

    HypervisorIdentifier empty;
    EXPECT_EQ(empty.GetHostname(), "");
    EXPECT_EQ(empty.GetPort(), 0u);
    EXPECT_EQ(empty.GetUuid(), "");
}

TEST(HypervisorIdentifier, OrderByPortThenHostBytes)
{
    struct Case {
        char const* hostA;
        unsigned portA;
        char const* hostB;
        unsigned portB;
        int order;
    };
    // The expected order is for A against B. Port decides first, so 80 sorts before 443 although
    // "zzz" is above "aaa". Byte 0xC3 is 195 unsigned, above 'z' at 122, but would be negative as
    // a signed char. In the last case, a port difference of 4294967295 squeezed into a signed
    // 32-bit int would come out as -1, hence the expected 1.
    const Case cases[] = {
        {"zzz", 80, "aaa", 443, -1},
        {"h", 443, "host", 443, -1}, // a prefix first
        {"host", 443, "host", 443, 0},
        {"b", 1, "a", 1, 1},
        {"\xC3\xA9", 1, "z", 1, 1}, // bytes compare unsigned
        {"a", 4294967295u, "a", 0, 1},
    };
    for (auto const& c : cases) {
        HypervisorIdentifier x(c.hostA, c.portA), y(c.hostB, c.portB);
        EXPECT_EQ(x.Compare(y), c.order) << c.hostA << " " << c.hostB;
        // Swapping the sides must flip the sign exactly, so results are -1, 0 or 1 and not just
        // any negative or positive number.
        EXPECT_EQ(y.Compare(x), -c.order) << c.hostA << " " << c.hostB;
        EXPECT_EQ(x < y, c.order < 0);
        EXPECT_EQ(x == y, c.order == 0);
        EXPECT_EQ(x != y, c.order != 0);
    }
}

TEST(HypervisorIdentifier, BinaryForm)
{
    HypervisorIdentifier id("h", 7);
    ZOK::BinaryWriter writer;
    ASSERT_EQ(id.Write(writer), ZOK::S_OK);
    std::string const bytes = bytesOf(writer.CreateBinary(true));
    // Four bytes of port, low byte first, then four bytes of host length, then the host without a
    // terminating zero: 4 + 4 + 1 = 9. The explicit size is needed because the literal would
    // otherwise end at its first zero byte.
    EXPECT_EQ(bytes, std::string("\x07\x00\x00\x00\x01\x00\x00\x00h", 9));

    HypervisorIdentifier back;
    ZOK::Binary data = ZOK::toBinary(bytes.data(), bytes.size());
    ZOK::BinaryReader reader(data);
    ASSERT_EQ(back.Read(reader), ZOK::S_OK);
    EXPECT_EQ(back.GetHostname(), "h");
    EXPECT_EQ(back.GetPort(), 7u);
    EXPECT_EQ(back.GetUuid(), ""); // the uuid does not travel
    EXPECT_TRUE(back == id);

    // Reading into an identifier keeps its uuid.
    HypervisorIdentifier kept("other", 9);
    // Copied before the read, so the later check compares against the old value.
    std::string const uuid = kept.GetUuid();
    ZOK::BinaryReader again(data);
    ASSERT_EQ(kept.Read(again), ZOK::S_OK);
    EXPECT_EQ(kept.Stringify(), "h:7");
    EXPECT_EQ(kept.GetUuid(), uuid);
}

TEST(HypervisorIdentifier, ShortBinaryFormFails)
{
    std::string const full("\x07\x00\x00\x00\x04\x00\x00\x00host", 12);
    // The cuts fall before and inside the port, right after it, inside the length, right after
    // that, and one byte short of the four-byte host.
    for (size_t n : {0u, 3u, 4u, 7u, 8u, 11u}) {
        HypervisorIdentifier id("before", 1);
        ZOK::Binary data = ZOK::toBinary(full.data(), n);
        ZOK::BinaryReader reader(data);
        EXPECT_EQ(id.Read(reader), ZOK::E_FAIL) << n;
        // A failed read must leave the identifier untouched. From 4 bytes on the port is already
        // readable, so storing it before the host has been read would show up here as "7" in place
        // of "1".
        EXPECT_EQ(id.Stringify(), "before:1") << n;
    }
}

TEST(HypervisorIdentifier, JsonForm)
{
    HypervisorIdentifier id("host-2", 8443);
    JSON::JOStream out;
    id.Serialize(out);
    EXPECT_EQ(out.ToString(), "{\"hostname\":\"host-2\",\"port\":8443,\"uuid\":\"" + id.GetUuid() + "\"}");

    JSON::JIStream in;
    ASSERT_TRUE(in.Parse(out.ToString().c_str()));
    HypervisorIdentifier back(in);
    EXPECT_EQ(back.GetHostname(), "host-2");
    EXPECT_EQ(back.GetPort(), 8443u);
    EXPECT_EQ(back.GetUuid(), id.GetUuid());

    struct Case {
        char const* json;
        char const* stringified;
        char const* uuid;
    };
    // A missing or empty uuid reads as "INVALID". Missing host and port fall back to an empty
    // string and 0, which print as ":0".
    const Case cases[] = {
        {R"({"hostname":"a","port":1})", "a:1", "INVALID"},
        {R"({"hostname":"a","port":1,"uuid":""})", "a:1", "INVALID"},
        {R"({"hostname":"a\"b","port":4294967295,"uuid":"u"})", "a\"b:4294967295", "u"},
        {R"({})", ":0", "INVALID"},
    };
    for (auto const& c : cases) {
        JSON::JIStream json;
        ASSERT_TRUE(json.Parse(c.json)) << c.json;
        HypervisorIdentifier read(json);
        EXPECT_EQ(read.Stringify(), c.stringified) << c.json;
        EXPECT_EQ(read.GetUuid(), c.uuid) << c.json;
    }
}
