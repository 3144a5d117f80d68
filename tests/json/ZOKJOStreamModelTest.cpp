// Random mixes of adds, replacements, deletes, copies, moves and self-adds on a
// few writers, each checked after every step against a sorted map of the texts
// it must hold.
#include "ZOKJOStream.h"

#include "ZOKBinaryWriter.h"
#include "ZOKMessage.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using JSON::JOStream;

// Reference escaper for the model, working byte by byte without calling the library, so that an
// error there cannot hide in the expected text.
std::string escaped(std::string const& s)
{
    std::string out;
    for (unsigned char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
            if (c < 0x20) {
                char hex[8];
                std::snprintf(hex, sizeof hex, "\\u%04X", c);
                out += hex;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out;
}

using Model = std::map<std::string, std::string>; // key -> value text as written

// Builds the expected object in the map's byte order of keys. Values are stored as finished JSON
// text, so only keys are escaped here. A length above 1 means a member already follows the brace
// and a comma is due.
std::string textOf(Model const& m)
{
    std::string t = "{";
    for (auto const& [k, v] : m)
        t += (t.size() > 1 ? ",\"" : "\"") + escaped(k) + "\":" + v;
    return t + "}";
}

// Writer w[i] and map m[i] describe the same object, so an operation that changes one must change
// the other before check runs.
struct Fuzz {
    std::mt19937_64 rng;
    static constexpr int kWriters = 4;
    std::unique_ptr<JOStream> w[kWriters];
    Model m[kWriters];
    unsigned long growth = 1; // one delete or move in this many tries goes ahead

    explicit Fuzz(unsigned long seed) : rng(seed)
    {
        for (auto& p : w)
            p = std::make_unique<JOStream>();
    }

    // n must not be zero; callers that pick from a map first make sure it has members.
    unsigned long pick(unsigned long n) { return static_cast<unsigned long>(rng() % n); }

    std::string bytes(unsigned long max, bool nul)
    {
        static char const alphabet[] = {'a', 'b', 'z', '0', '"', '\\', '\n', '\x01', '\x1F', '\x7F', '\x80', '\xFF', '/', '\0'};
        std::string s;
        // NUL is the last entry of the alphabet, so shortening the range by one is enough to
        // exclude it.
        for (unsigned long n = pick(max + 1); n > 0; --n)
            s += alphabet[pick(sizeof alphabet - (nul ? 0 : 1))];
        return s;
    }

    std::string key(bool nul)
    {
        // Stems of 8, 9 and 15 bytes give keys that agree over a long prefix and differ only
        // later, which tests the ordering. The usually short suffix also makes repeated keys, and
        // so replacements, likely.
        static char const* const stems[] = {"", "a", "node-ste", "node-stem-long-", "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", "k"};
        std::string k = stems[pick(6)];
        if (!nul)
            k = k.substr(0, k.find('\0'));
        return k + bytes(pick(4) ? 3 : 12, nul);
    }

    std::string longText()
    {
        std::string s = bytes(8, false);
        // The filler is 0 to 63 characters two times in three, otherwise 200 to 1699. A filler of
        // quotes doubles in length once escaped.
        return s + std::string(pick(3) ? pick(64) : 200 + pick(1500), pick(2) ? 'x' : '"') + s;
    }

    void check(int i, unsigned long step)
    {
        std::string expected = textOf(m[i]);
        ASSERT_EQ(w[i]->ToString(), expected) << "writer " << i << " step " << step;
        ASSERT_EQ(w[i]->GetPropertiesCount(), m[i].size()) << "writer " << i << " step " << step;
        ASSERT_EQ(w[i]->Empty(), m[i].empty()) << "writer " << i << " step " << step;
        // The buffer and writer outputs are compared only on one step in 16. The terminating NUL
        // lies just past the reported length, and the caller frees the buffer with delete[].
        if (step % 16 == 0) {
            unsigned long length = 0;
            std::unique_ptr<char[]> buffer(w[i]->ToBuffer(length));
            ASSERT_TRUE(buffer);
            ASSERT_EQ(std::string(buffer.get(), length), expected);
            ASSERT_EQ(buffer[length], '\0');
            ZOK::BinaryWriter bw;
            ASSERT_TRUE(w[i]->Fill(bw));
            ASSERT_EQ(bw.CreateStdString(), expected);
        }
    }

    void step(unsigned long s)
    {
        // Writer 0 is chosen five times in eight, so it tends to grow larger than the others. i
        // and j may be equal, which brings in the self-operations.
        int i = pick(2) ? 0 : static_cast<int>(pick(kWriters)), j = static_cast<int>(pick(kWriters));
        JOStream& o = *w[i];
        bool nulKey = pick(3) == 0;
        std::string k = key(nulKey);
        // This view keeps NUL bytes inside the key, while k.c_str() stops at the first one. The
        // model has to follow whichever form the operation uses.
        ZOK::StringView kv(k.data(), k.size());
        unsigned long op = pick(20);
        if ((op == 7 || op == 8 || op == 12 || op == 13) && pick(growth) != 0)
            op = 0; // deletes and moves held back so that objects grow large
        switch (op) {
        case 0:
        case 1: {
            if (nulKey)
                break;
            // Shifting by 0 to 63 bits spreads the values over all magnitudes, down to 0 or -1.
            long long v = static_cast<long long>(rng()) >> pick(64);
            o.Add(k.c_str(), v);
            m[i][k] = std::to_string(v);
            break;
        }
        case 2: {
            if (nulKey)
                break;
            static double const values[] = {0.1, 1.0, -0.0, 1e300, 2.5e-8, 0.5, -3.25, 123456789012345678.0, 1.0 / 3};
            double v = values[pick(9)];
            // A null key must act as the empty key, so both forms update the same model entry.
            o.Add(k.empty() && pick(2) ? nullptr : k.c_str(), v);
            char text[40];
            // Doubles are expected with 17 significant digits: 0.1 is written as
            // 0.10000000000000001 and -0.0 as -0.
            std::snprintf(text, sizeof text, "%.17g", v);
            m[i][k] = text;
            break;
        }
        case 3:
        case 4:
        case 16:
        case 17:
        case 18:
        case 19: {
            std::string v = pick(2) ? bytes(6, true) : longText();
            o.Add(k.c_str(), ZOK::StringView(v.data(), v.size()));
            if (nulKey) { // the NUL-terminated key is cut at its first NUL
                m[i][k.substr(0, k.find('\0'))] = "\"" + escaped(v) + "\"";
                break;
            }
            m[i][k] = "\"" + escaped(v) + "\"";
            break;
        }
        case 5: {
            static char const* const raws[] = {"12", "", "\"", "\"a\"b\"", "[1,\"\\n\"]", "\"x", "{\"q\":\"\\\"\"}", "null"};
            std::string v = raws[pick(8)];
            if (pick(4) == 0)
                v = "\"" + longText() + "\"";
            o.AddRawObject(kv, ZOK::StringView(v.data(), v.size()));
            // From two characters up, an opening quote means that the first and last characters
            // stay and the middle is escaped. Thus "x is unchanged, and an empty text leaves
            // nothing after the colon.
            m[i][k] = v.size() >= 2 && v[0] == '"' ? "\"" + escaped(v.substr(1, v.size() - 2)) + v.back() : v;
            break;
        }
        case 6:
            o.AddNullValue(vex(k));
            m[i][k] = "null";
            break;
        case 7:
        case 8: {
            // Deletes mostly hit present keys.
            if (!m[i].empty() && pick(4)) {
                auto it = m[i].begin();
                std::advance(it, static_cast<long>(pick(m[i].size())));
                k = it->first;
            }
            o.Delete(vex(k));
            m[i].erase(k);
            break;
        }
        case 9: { // nested, possibly itself or a copy sharing its block
            // The text is taken before the add because i may equal j, and the nested value must be
            // the object as it was. The size limit stops repeated nesting from growing the texts
            // without bound.
            std::string text = textOf(m[j]);
            if (text.size() > 20000)
                break;
            if (pick(2)) {
                o.Add(vex(k), *w[j]);
            } else {
                // This copy is gone right after the add, so the nested member must not depend on
                // its lifetime.
                JOStream copy(*w[j]);
                o.Add(vex(k), copy);
            }
            m[i][k] = text;
            check(j, s);
            break;
        }
        case 10:
            // The new writer is built before the old one is destroyed, so i == j works. From here
            // o refers to a destroyed object and must not be used.
            w[i] = std::make_unique<JOStream>(*w[j]);
            m[i] = m[j];
            check(j, s);
            break;
        case 11:
            *w[i] = *w[j]; // self-assignment too
            m[i] = m[j];
            check(j, s);
            break;
        case 12:
            w[i] = std::make_unique<JOStream>(std::move(*w[j]));
            // When i == j the new writer takes over the contents and the emptied one is destroyed,
            // so the model stays as it is. Otherwise the source must read as an empty object.
            if (i != j) {
                m[i] = m[j];
                m[j].clear();
                check(j, s);
            }
            break;
        case 13:
            if (i != j) {
                *w[i] = std::move(*w[j]);
                m[i] = m[j];
                m[j].clear();
                check(j, s);
            }
            break;
        case 14: { // a copy that is changed, then kept or dropped, while the original is read
            JOStream copy(o);
            Model cm = m[i];
            copy.AddRawObject(kv, ZOK::StringView("1"));
            cm[k] = "1";
            ASSERT_EQ(copy.ToString(), textOf(cm)) << s;
            // The original must still give its old text after the copy has changed.
            check(i, s);
            if (pick(2)) {
                *w[i] = std::move(copy);
                m[i] = cm;
            }
            break;
        }
        case 15: {
            std::string text = "[" + textOf(m[j]) + "," + textOf(m[i]) + "]";
            if (text.size() > 20000)
                break;
            // The list holds copies of both writers, o included, so o can receive itself as an
            // array element.
            std::vector<JOStream> list{*w[j], o};
            o.Add(vex(k), list);
            m[i][k] = text;
            break;
        }
        }
        // Cases that break early still come here, where an unchanged writer must match its
        // unchanged model.
        check(i, s);
    }

    static VEXUnicodeString vex(std::string const& s) { return VEXUnicodeString(s.data(), s.size()); }
};

TEST(JOStreamModel, RandomOperationsMatchASortedMap)
{
    for (unsigned long seed = 1; seed <= 3; ++seed) {
        Fuzz f(seed);
        // Seeds 1 and 2 turn seven in eight deletes and moves into integer adds, so objects grow;
        // seed 3 lets them through.
        f.growth = seed == 3 ? 1 : 8;
        // A failed ASSERT only returns from the function it is in, so the loop has to look for the
        // failure itself.
        for (unsigned long s = 0; s < 2500 && !testing::Test::HasFatalFailure(); ++s) {
            f.step(s);
            // Clear now and then so that small and large objects, inline and on the heap, both come up.
            if (s % 1500 == 1499)
                for (int i = 0; i < Fuzz::kWriters; ++i)
                    if (f.pick(2)) {
                        *f.w[i] = JOStream();
                        f.m[i].clear();
                    }
        }
        ASSERT_FALSE(testing::Test::HasFatalFailure()) << "seed " << seed;
        // Step 0 is divisible by 16, so this last pass compares the buffer and writer outputs too.
        for (int i = 0; i < Fuzz::kWriters; ++i)
            f.check(i, 0);
    }
}

// Copies sharing one block, each changed, copied again, moved and dropped on its
// own thread while the others read theirs.
TEST(JOStreamModel, CopiesOfOneBlockChangeOnSeveralThreads)
{
    Fuzz f(99);
    for (int n = 0; n < 300; ++n)
        f.w[0]->Add(f.key(false).c_str(), n);
    JOStream const original(*f.w[0]);
    std::string const text = original.ToString();
    std::vector<std::thread> threads;
    // t is captured by value because the loop changes it while threads run. The shared original
    // and text are only read, and they outlive the threads because of the joins below.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            std::mt19937 rng(static_cast<unsigned>(t));
            for (int round = 0; round < 200; ++round) {
                JOStream mine(original);
                JOStream other;
                switch (rng() % 4) {
                case 0: mine.Add("\x01t", t); break;
                case 1: other = mine; other.Delete("k"); break;
                // After the move mine is filled again from other, so both hold the same contents
                // when the checks below read it.
                case 2: other = std::move(mine); mine = other; break;
                case 3: mine.Add("self", mine); break;
                }
                EXPECT_EQ(original.ToString(), text);
                EXPECT_NE(mine.ToString(), "");
            }
        });
    for (auto& t : threads)
        t.join();
    // Read once more after the threads' copies are gone, to show that dropping them left the
    // original's contents alone.
    EXPECT_EQ(original.ToString(), text);
}

} // namespace
