/*
 * Reads, writes, appends and replaces files in temporary folders, then checks the results with
 * small helpers that use the standard library or stat directly. Text reading yields UTF-8 and
 * converts content that does not pass as such, while binary reading returns the bytes unchanged.
 * The plain writers work on the target itself; writeFileSafely leaves the old file alone until the
 * new content is complete, and its tests also check modes, error texts and leftover files. A full
 * disk is imitated by a file-size limit in a child process, because the limit would hamper the
 * other tests.
 */
#include "ZOKFiles.h"

#include "ZOKBinary.h"
#include "ZOKMessage.h"
#include "ZOKTestChild.h"
#include "ZOKTestFiles.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using ZOK::test::TempFolder;

// Gives an empty text for a file that cannot be opened as well as for an empty one.
std::string contentOf(std::string const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The mask drops the file type and keeps the permission and special bits; a failed stat gives 0
// because the structure starts zeroed.
unsigned modeOf(std::string const& path)
{
    struct stat st{};
    stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

// Sorted because a directory is listed in no particular order, and the tests compare whole lists.
std::vector<std::string> entries(std::string const& folder)
{
    std::vector<std::string> names;
    for (auto const& e : fs::directory_iterator(folder))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string utf8Of(VEXUnicodeString const& text)
{
    return ZOK::toStd(text);
}

TEST(Files, ReadTextKeepsUtf8AndConvertsLatin1)
{
    using namespace std::string_literals;
    // Bytes that fail the UTF-8 check are each taken as one Latin-1 character: "\xe9" becomes c3
    // a9. In "\xc3\xa9\xe9" the last byte fails, so all three are converted on their own, to c3
    // 83, c2 a9 and c3 a9. The case with a zero byte needs the s suffix, since a plain literal
    // would end at the zero.
    struct Case {
        std::string bytes;
        std::string text;
    } const cases[] = {
        {"hello", "hello"},
        {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
        {"\xe9", "\xc3\xa9"},
        // One bad sequence converts the whole file, valid ones included.
        {"\xc3\xa9\xe9", "\xc3\x83\xc2\xa9\xc3\xa9"},
        {"a\xe2\x82", "a\xc3\xa2\xc2\x82"},
        {"\x80", "\xc2\x80"},
        {"\xe9t\xe9", "\xc3\xa9t\xc3\xa9"},
        // Lenient: overlong forms, surrogates and stray continuation bytes pass.
        {"\xc0\x80", "\xc0\x80"},
        {"\xed\xa0\x80", "\xed\xa0\x80"},
        {"\x80\x80", "\x80\x80"},
        {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
        {"\xff\x80\x80\x80", "\xff\x80\x80\x80"},
        {"\xf0\x9f\x98", "\xc3\xb0\xc2\x9f\xc2\x98"},
        {"a\0b"s, "a\0b"s},
    };
    TempFolder folder;
    for (auto const& c : cases) {
        std::string const path = folder.Write("case", c.bytes);
        char* data = nullptr;
        unsigned long length = 99;
        ASSERT_TRUE(ZOK::readFile(path.c_str(), data, length));
        ASSERT_NE(data, nullptr);
        EXPECT_EQ(std::string(data, length), c.text) << c.bytes;
        // The array carries a terminating zero that the length does not count. The caller owns the
        // array and frees it with delete[].
        EXPECT_EQ(data[length], '\0');
        delete[] data;

        VEXUnicodeString text;
        ASSERT_TRUE(ZOK::readFile(path.c_str(), text));
        EXPECT_EQ(utf8Of(text), c.text);
    }
}

TEST(Files, ReadEmptyAndMissing)
{
    TempFolder folder;
    std::string const empty = folder.Write("empty", "");
    // A non-null address that did not come from new[]: for an empty file readFile must overwrite
    // it with null and must not try to free it.
    char* data = reinterpret_cast<char*>(&folder);
    unsigned long length = 5;
    EXPECT_TRUE(ZOK::readFile(empty.c_str(), data, length));
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(length, 0u);

    VEXUnicodeString text("kept?", 5);
    EXPECT_TRUE(ZOK::readFile(empty.c_str(), text));
    EXPECT_TRUE(text.IsEmpty());

    text = VEXUnicodeString("kept?", 5);
    std::string const missing = folder / "missing";
    EXPECT_FALSE(ZOK::readFile(missing.c_str(), text));
    EXPECT_TRUE(text.IsEmpty()) << "emptied first";
    EXPECT_FALSE(ZOK::readFile(missing.c_str(), data, length));

    // Unlike the text overload, which empties its target first, the binary one leaves it alone
    // when the file cannot be read. An empty file is a successful read and does empty it.
    ZOK::Binary binary = ZOK::toBinary("untouched");
    EXPECT_FALSE(ZOK::readFile(missing.c_str(), binary));
    EXPECT_TRUE(binary.IsEqual("untouched", 9));
    EXPECT_TRUE(ZOK::readFile(empty.c_str(), binary));
    EXPECT_EQ(binary.GetSize(), 0u);
    EXPECT_FALSE(ZOK::readFile(nullptr, binary));
}

TEST(Files, ReadBinaryIsRaw)
{
    TempFolder folder;
    std::string bytes;
    // All 256 byte values in a row are not valid UTF-8, so any text conversion on this path would
    // change them.
    for (int i = 0; i < 256; ++i)
        bytes.push_back(static_cast<char>(i));
    std::string const path = folder.Write("raw", bytes);
    ZOK::Binary data;
    ASSERT_TRUE(ZOK::readFile(path.c_str(), data));
    EXPECT_TRUE(data.IsEqual(bytes.data(), bytes.size()));
    EXPECT_TRUE(ZOK::isShallowCopiable(data)) << "owned as a new[] array";
}

TEST(Files, ReadsWholeFilesWhateverTheirStatusSays)
{
    // /proc files report a size of 0.
    std::string status;
    ASSERT_TRUE(ZOK::readFileBytes("/proc/self/status", status));
    // This entry comes well after the start of the file, so finding it shows that reading went on
    // despite the reported size of 0.
    EXPECT_NE(status.find("VmRSS"), std::string::npos);

    TempFolder folder;
    std::string big(3 << 20, 'x');
    // The one odd byte in three mebibytes of x makes a shifted or repeated block show up in the
    // comparison.
    big[12345] = 'y';
    std::string const path = folder.Write("big", big);
    std::string back;
    ASSERT_TRUE(ZOK::readFileBytes(path.c_str(), back));
    EXPECT_EQ(back, big);
    ZOK::Binary data;
    ASSERT_TRUE(ZOK::readFile(path.c_str(), data));
    EXPECT_TRUE(data.IsEqual(big.data(), big.size()));
}

TEST(Files, WriteAndAppend)
{
    TempFolder folder;
    std::string const path = folder / "out.txt";
    // The length counts bytes: four characters, of which the last takes two.
    EXPECT_TRUE(ZOK::writeFile(path.c_str(), VEXUnicodeString("caf\xc3\xa9", 5)));
    EXPECT_EQ(contentOf(path), "caf\xc3\xa9");
    EXPECT_TRUE(ZOK::appendToFile(path.c_str(), VEXUnicodeString("!", 1)));
    EXPECT_EQ(contentOf(path), "caf\xc3\xa9!");
    EXPECT_TRUE(ZOK::writeFile(path.c_str(), VEXUnicodeString()));
    EXPECT_EQ(contentOf(path), "") << "truncated";

    ZOK::Binary const sliced(std::vector<ZOK::Binary>{ZOK::toBinary("abc"), ZOK::toBinary("def")});
    // Makes sure the value really is in two pieces, since the write below is meant to show that
    // every slice reaches the file in order.
    ASSERT_EQ(ZOK::getNbSlices(sliced), 2u);
    EXPECT_TRUE(ZOK::writeFile(path.c_str(), sliced));
    EXPECT_EQ(contentOf(path), "abcdef");
    EXPECT_TRUE(ZOK::appendToFile(path.c_str(), ZOK::toBinary("gh")));
    EXPECT_EQ(contentOf(path), "abcdefgh");

    std::string const created = folder / "created";
    EXPECT_TRUE(ZOK::appendToFile(created.c_str(), ZOK::toBinary("x")));
    EXPECT_EQ(contentOf(created), "x");
}

TEST(Files, FailedWritesAreReported)
{
    TempFolder folder;
    std::string const missingFolder = folder / "no/such/file";
    // /dev/full opens but refuses every byte; /proc/version is read-only even for root.
    for (std::string const& path : {std::string("/dev/full"), std::string("/proc/version"), missingFolder,
                                    folder.Path()}) {
        // Four bytes fit in a stream buffer, so with a buffered writer /dev/full refuses them only
        // at the flush or close; that late error has to count as a failure too.
        EXPECT_FALSE(ZOK::writeFile(path.c_str(), VEXUnicodeString("data", 4))) << path;
        EXPECT_FALSE(ZOK::writeFile(path.c_str(), ZOK::toBinary("data"))) << path;
        EXPECT_FALSE(ZOK::appendToFile(path.c_str(), VEXUnicodeString("data", 4))) << path;
        EXPECT_FALSE(ZOK::appendToFile(path.c_str(), ZOK::toBinary("data"))) << path;
    }
    EXPECT_FALSE(ZOK::writeFile(nullptr, ZOK::toBinary("data")));
}

TEST(Files, Existence)
{
    TempFolder folder;
    std::string const file = folder.Write("f", "x");
    EXPECT_TRUE(ZOK::fileExist(file.c_str()));
    EXPECT_FALSE(ZOK::dirExist(file.c_str()));
    EXPECT_TRUE(ZOK::dirExist(folder.Path().c_str()));
    EXPECT_FALSE(ZOK::fileExist(folder.Path().c_str()));
    EXPECT_FALSE(ZOK::fileExist((folder / "none").c_str()));
    EXPECT_FALSE(ZOK::dirExist((folder / "none").c_str()));
    EXPECT_FALSE(ZOK::fileExist(nullptr));

    // Sockets carry both bits.
    std::string const socketPath = folder / "s";
    int const s = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The copy stops one byte short, so the zeroed path stays terminated.
    std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // The type value of a socket, 0140000, contains the bits of a regular file, 0100000, and of a
    // folder, 0040000. A test by bit mask therefore says yes to both, while S_ISREG and S_ISDIR
    // would say no.
    EXPECT_TRUE(ZOK::fileExist(socketPath.c_str()));
    EXPECT_TRUE(ZOK::dirExist(socketPath.c_str()));
    close(s);
}

TEST(SafeWrite, CreatesAndReplacesWithoutLeftovers)
{
    TempFolder folder;
    std::string const path = folder / "settings.json";
    std::string error;
    ASSERT_TRUE(ZOK::writeFileSafely(path.c_str(), std::string("{\"a\":1}"), ZOK::FileAccess::Normal, &error))
        << error;
    EXPECT_EQ(contentOf(path), "{\"a\":1}");

    // This mode differs from the 0600 and 0644 that new files usually get, so finding it again
    // shows it was carried over from the replaced file.
    chmod(path.c_str(), 0640);
    ASSERT_TRUE(ZOK::writeFileSafely(path.c_str(), VEXUnicodeString("{\"a\":2}", 7)));
    EXPECT_EQ(contentOf(path), "{\"a\":2}");
    EXPECT_EQ(modeOf(path), 0640u) << "a replaced file keeps its mode";

    ZOK::Binary const sliced(std::vector<ZOK::Binary>{ZOK::toBinary("store"), ZOK::toBinary("-file")});
    ASSERT_TRUE(ZOK::writeFileSafely(path.c_str(), sliced));
    EXPECT_EQ(contentOf(path), "store-file");
    ASSERT_TRUE(ZOK::writeFileSafely(path.c_str(), ZOK::StringView()));
    EXPECT_EQ(contentOf(path), "");
    EXPECT_EQ(entries(folder.Path()), std::vector<std::string>{"settings.json"});

    // A name without a folder lands in the current one.
    std::string const cwd = fs::current_path();
    // The current folder belongs to the whole process, so it is put back before the checks go on.
    fs::current_path(folder.Path());
    EXPECT_TRUE(ZOK::writeFileSafely("here.txt", std::string("h")));
    fs::current_path(cwd);
    EXPECT_EQ(contentOf(folder / "here.txt"), "h");
}

TEST(SafeWrite, SecretsAreOwnerOnly)
{
    TempFolder folder;
    std::string const path = folder / "secret";
    ASSERT_TRUE(ZOK::writeFileSafely(path.c_str(), std::string("s1"), ZOK::FileAccess::Secret));
    EXPECT_EQ(modeOf(path), 0600u);
    // Widens the mode on purpose: secret access must win over the rule that a replaced file keeps
    // its mode.
    chmod(path.c_str(), 0644);
    ASSERT_TRUE(ZOK::writeFileSafely(path.c_str(), std::string("s2"), ZOK::FileAccess::Secret));
    EXPECT_EQ(modeOf(path), 0600u) << "even over a wider file";
    EXPECT_EQ(contentOf(path), "s2");
}

TEST(SafeWrite, FailuresLeaveTheOldFile)
{
    TempFolder folder;
    std::string error;
    std::string const missing = folder / "no/such/file";
    EXPECT_FALSE(ZOK::writeFileSafely(missing.c_str(), std::string("x"), ZOK::FileAccess::Normal, &error));
    EXPECT_NE(error.find(" failed with error "), std::string::npos) << error;

    // Renaming a file over a folder fails; the folder and nothing else remains.
    std::string const sub = folder / "sub";
    // The rename is the last step, so by then the new content already exists under a temporary
    // name. The listing below shows that this file is removed when the rename fails.
    fs::create_directory(sub);
    error.clear();
    EXPECT_FALSE(ZOK::writeFileSafely(sub.c_str(), std::string("x"), ZOK::FileAccess::Normal, &error));
    EXPECT_NE(error.find("rename"), std::string::npos) << error;
    EXPECT_TRUE(fs::is_directory(sub));
    EXPECT_EQ(entries(folder.Path()), std::vector<std::string>{"sub"});

    // A path ending in a slash names no file; it is refused, as are an empty and a null path.
    EXPECT_FALSE(ZOK::writeFileSafely((folder.Path() + "/").c_str(), std::string("x")));
    EXPECT_FALSE(ZOK::writeFileSafely("", std::string("x")));
    EXPECT_FALSE(ZOK::writeFileSafely(nullptr, std::string("x")));
}

// A file-size limit stands for a full disk; it holds for the whole process.
int sizeLimitChild()
{
    // By default a write beyond the limit raises this signal and ends the process. When it is
    // ignored, the write fails with EFBIG instead, which the parent looks for in the error text.
    signal(SIGXFSZ, SIG_IGN);
    // Sixteen bytes, against the thousand written below, so neither writer can finish.
    rlimit const limit{16, 16};
    setrlimit(RLIMIT_FSIZE, &limit);
    std::string const big(1000, 'n');
    std::string error;
    bool const safe = ZOK::writeFileSafely(std::getenv("ZOKT_SAFE"), big, ZOK::FileAccess::Normal, &error);
    bool const plain = ZOK::writeFile(std::getenv("ZOKT_PLAIN"), ZOK::toBinary(big.c_str()));
    // One name=value pair per line, which the parent looks up by name through Values().
    std::printf("safe=%d\nplain=%d\nerror=%s\n", safe, plain, error.c_str());
    return 0;
}
// Ties the function to a role name; runChild must be given the same name to have it run in the
// child.
ZOK::test::ChildRole const sizeLimitRole("files-size-limit", sizeLimitChild);

TEST(SafeWrite, FullTargetIsReportedAndOldContentKept)
{
    TempFolder folder;
    std::string const safe = folder.Write("safe", "old content");
    std::string const plain = folder / "plain";
    auto const child = ZOK::test::runChild("files-size-limit", {{"ZOKT_SAFE", safe}, {"ZOKT_PLAIN", plain}});
    ASSERT_EQ(child.exitCode, 0) << child.output;
    auto values = child.Values();
    EXPECT_EQ(values["safe"], "0");
    EXPECT_EQ(values["plain"], "0");
    EXPECT_NE(values["error"].find("write "), std::string::npos) << values["error"];
    EXPECT_NE(values["error"].find("failed with error " + std::to_string(EFBIG)), std::string::npos)
        << values["error"];
    EXPECT_EQ(contentOf(safe), "old content");
    // The plain file is there because writeFile creates its target before the write fails. The
    // safe one still has its old content, and its temporary file is gone.
    EXPECT_EQ(entries(folder.Path()), (std::vector<std::string>{"plain", "safe"})) << "no temporary file left";
}

} // namespace
