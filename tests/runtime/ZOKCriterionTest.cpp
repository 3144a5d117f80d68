// Criteria: unique ids, the JSON form, the policy update, the static check of one node
// record and the selection pass over a pool's candidates.
#include "ZOKCriterion.h"

#include "ZOKCriterionImpl.h"
#include "ZOKJIStream.h"
#include "ZOKJOStream.h"
#include "ZOKSelectableNode.h"
#include "ZOKTestChild.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

using namespace ZOK;

namespace {

// A node record with every query a plain field.
struct FakeNode : SelectableNode {
    // The defaults describe a local, available, unidentified node without a command line, which a
    // default criterion accepts. A test changes just the fields it is about, so a new field needs
    // a default that keeps this node acceptable.
    std::string pool = "pool";
    bool distant = false;
    bool available = true;
    bool memoryOverride = false;
    bool selected = false;
    std::string identifier;
    bool canSetIdentifier = false;
    std::string cmdLine;
    bool tagged = false;
    bool compatible = true;

    StringView GetPoolName() const override { return pool; }
    bool IsDistant() const override { return distant; }
    bool IsAvailable() const override { return available; }
    bool IsEstimatedMemoryOverride() const override { return memoryOverride; }
    bool HasBeenSelected() const override { return selected; }
    StringView GetIdentifier() const override { return identifier; }
    bool CanSetIdentifier() const override { return canSetIdentifier; }
    StringView GetCmdLine() const override { return cmdLine; }
    bool IsTagged() const override { return tagged; }
    // The argument is ignored: compatibility is a fixed property of the candidate here, whichever
    // node asks.
    bool IsCompatible(SelectableNode const&) const override { return compatible; }
};

// Goes straight to the implementation class, so that a test can set policy numbers such as 4, 9 or
// -1 that the builders in these tests do not produce.
Criterion withPolicy(int policy, std::string identifier = {})
{
    return Criterion(std::make_unique<CriterionImpl>(policy, std::move(identifier)));
}

// Starts from an empty stream, so the text holds the criterion's own keys and nothing else.
std::string serialized(Criterion const& criterion)
{
    JSON::JOStream out;
    Constraint::Serialize(criterion, out);
    return out.ToString();
}

// Sends a criterion through its text form and back. The parse is tested with EXPECT because the
// fatal ASSERT macros work only in functions returning void; after a failed parse the test is
// marked as failed and UnSerialize still runs.
Criterion reread(Criterion const& criterion)
{
    JSON::JIStream in;
    EXPECT_TRUE(in.Parse(serialized(criterion).c_str()));
    return Constraint::UnSerialize(in);
}

// Runs in a child process. The order of the three declarations is the order in which the ids are
// drawn, so it must match the names printed below. The parent reads the name=value lines and
// expects 1, 2 and 3.
int reportFirstIds()
{
    Criterion const first;
    Criterion const second = Criterion::Identifier("x");
    Criterion const third = Constraint::Myself();
    std::printf("first=%d\nsecond=%d\nthird=%d\n", Constraint::UniqueId(first), Constraint::UniqueId(second),
                Constraint::UniqueId(third));
    return 0;
}

// The role is registered during static initialisation. Its name has to be the same text that the
// test passes to runChild.
test::ChildRole const firstIds("criterion-first-ids", reportFirstIds);

} // namespace

// ---- Unique ids

TEST(Criterion, TheFirstCriteriaOfAProcessCountFromOne)
{
    // The count is shared by the whole process, and other tests here may already have drawn ids.
    // Only a fresh process lets the test expect absolute numbers; the next test compares ids
    // relative to a base instead.
    test::ChildResult const child = test::runChild("criterion-first-ids");
    // A fatal check, so that a child that failed to run is reported with its output and not as
    // three wrong values.
    ASSERT_EQ(child.exitCode, 0) << child.output;
    auto values = child.Values();
    EXPECT_EQ(values["first"], "1");
    EXPECT_EQ(values["second"], "2");
    EXPECT_EQ(values["third"], "3");
}

TEST(Criterion, EveryBuilderDrawsTheNextIdAndCopiesKeepIt)
{
    Criterion const base;
    // If the base holds n, the ten criteria below must hold n+1 to n+10 in the order they are
    // built. A builder that drew a second id for a temporary would shift the ones after it and
    // fail the comparison.
    int id = Constraint::UniqueId(base);
    // The vector relocates its elements as it grows, so the id check also covers those
    // relocations: they must keep the id and draw none.
    std::vector<Criterion> built;
    built.push_back(Criterion::OnlyMyHypervisor());
    built.push_back(Criterion::NotMyHypervisor());
    built.push_back(Criterion::PreferMyHypervisor());
    built.push_back(Criterion::Identifier(VEXUnicodeString("x", 1)));
    built.push_back(Criterion::Identifier("x"));
    built.push_back(Criterion::Timeout(3));
    built.push_back(Criterion::NoQueuing());
    built.push_back(Criterion::NoProcessCreation());
    built.push_back(Constraint::Myself());
    built.push_back(Criterion(std::make_unique<CriterionImpl>()));
    for (Criterion const& c : built)
        EXPECT_EQ(Constraint::UniqueId(c), ++id);

    Criterion copy(built[3]);
    EXPECT_TRUE(Constraint::IsEqual(copy, built[3]));
    EXPECT_EQ(Constraint::Identifier(copy), "x");
    // The default construction gives this object an id of its own, which the assignment then
    // replaces with that of the source.
    Criterion assigned;
    assigned = built[5];
    EXPECT_EQ(Constraint::UniqueId(assigned), Constraint::UniqueId(built[5]));
    EXPECT_EQ(Constraint::Timeout(assigned), 3);
    // A copy is its own value.
    copy.WithCmdLine("run");
    EXPECT_EQ(Constraint::CmdLine(built[3]), "");

    Criterion moved(std::move(copy));
    EXPECT_EQ(Constraint::UniqueId(moved), Constraint::UniqueId(built[3]));
    EXPECT_EQ(Constraint::CmdLine(moved), "run");
    // A moved-from criterion has no implementation object left. The assignment on the next line
    // gives it one again, so assigning to such a criterion must work without reading its old
    // state.
    EXPECT_EQ(getImpl(copy), nullptr);
    copy = moved;
    EXPECT_TRUE(Constraint::IsEqual(copy, moved));
}

TEST(Criterion, TheComparatorOrdersByUniqueId)
{
    // The declarators are initialised from left to right, so a has the lowest id and c the
    // highest. The map is filled in the order c, a, b to show that the ids and not the insertions
    // decide the order.
    Criterion const a, b, c;
    std::map<Criterion, int, Constraint::Comparator> pending;
    pending.emplace(c, 3);
    pending.emplace(a, 1);
    pending.emplace(b, 2);
    EXPECT_EQ(pending.begin()->second, 1);
    EXPECT_EQ(pending.rbegin()->second, 3);
    // The lookup uses a copy. It finds the entry because a copy keeps the id, and the id is what
    // the comparator goes by.
    EXPECT_EQ(pending.count(Criterion(b)), 1u);
    EXPECT_FALSE(Constraint::IsEqual(a, b));
}

// ---- Fields, builders and setters

TEST(Criterion, BuildersAndSettersStoreTheirFields)
{
    struct Case {
        char const* what;
        Criterion criterion;
        int policy;
        int timeout;
        bool canQueue;
        bool canCreateProcess;
    };
    // A timeout of -1 is what a criterion holds when none was set. It cannot be set through the
    // builder or the setter, because they raise negative values to 0: Timeout(-5) and
    // WithTimeout(-1) both give 0. The rows that begin with a policy builder also show that the
    // setters leave the policy alone.
    Case const cases[] = {
        {"default", Criterion(), kPolicyAny, -1, true, true},
        {"only mine", Criterion::OnlyMyHypervisor(), kPolicyOnlyMyHypervisor, -1, true, true},
        {"not mine", Criterion::NotMyHypervisor(), kPolicyNotMyHypervisor, -1, true, true},
        {"prefer mine", Criterion::PreferMyHypervisor(), kPolicyPreferMyHypervisor, -1, true, true},
        {"myself", Constraint::Myself(), kPolicyMyself, -1, true, true},
        {"Timeout(-5)", Criterion::Timeout(-5), kPolicyAny, 0, true, true},
        {"Timeout(0)", Criterion::Timeout(0), kPolicyAny, 0, true, true},
        {"Timeout(7)", Criterion::Timeout(7), kPolicyAny, 7, true, true},
        {"WithTimeout(30)", Criterion().WithTimeout(30), kPolicyAny, 30, true, true},
        {"WithTimeout(-1)", Criterion::OnlyMyHypervisor().WithTimeout(-1), kPolicyOnlyMyHypervisor, 0, true, true},
        {"no queuing", Criterion::NoQueuing(), kPolicyAny, -1, false, true},
        {"no process", Criterion::NoProcessCreation(), kPolicyAny, -1, true, false},
        {"chained", Criterion::PreferMyHypervisor().WithoutQueuing().WithoutProcessCreation().WithTimeout(2),
         kPolicyPreferMyHypervisor, 2, false, false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Constraint::Policy(c.criterion), c.policy);
        EXPECT_EQ(Constraint::Timeout(c.criterion), c.timeout);
        EXPECT_EQ(Constraint::CanQueue(c.criterion), c.canQueue);
        EXPECT_EQ(Constraint::CanCreateProcess(c.criterion), c.canCreateProcess);
        EXPECT_EQ(Constraint::Identifier(c.criterion), "");
        EXPECT_EQ(Constraint::CmdLine(c.criterion), "");
        EXPECT_EQ(Constraint::EstimatedMemoryInMB(c.criterion), 0u);
        // The identifier text is empty in these cases, yet this is false: the query is true for a
        // criterion that asked for an identifier and gave an empty one, as the next test shows,
        // and not for one that never asked.
        EXPECT_FALSE(Constraint::IsEmptyIdentifier(c.criterion));
    }
}

TEST(Criterion, IdentifiersAndCommandLinesInBothTextForms)
{
    Criterion const empty = Criterion::Identifier("");
    EXPECT_EQ(Constraint::Policy(empty), kPolicyIdentifier);
    EXPECT_TRUE(Constraint::IsEmptyIdentifier(empty));
    // The cast selects the char const* form. A null pointer counts as an empty identifier there,
    // just like "" and a default unicode string.
    EXPECT_TRUE(Constraint::IsEmptyIdentifier(Criterion::Identifier(static_cast<char const*>(nullptr))));
    EXPECT_TRUE(Constraint::IsEmptyIdentifier(Criterion::Identifier(VEXUnicodeString())));

    // Any bytes, a NUL included, through the unicode form.
    VEXUnicodeString const wide("a\0\xc3\xa9", 4);
    Criterion named = Criterion::Identifier(wide);
    // The expected text needs its length as well. Built from the pointer alone it would end at the
    // NUL and be just "a".
    EXPECT_EQ(Constraint::Identifier(named), std::string("a\0\xc3\xa9", 4));
    EXPECT_FALSE(Constraint::IsEmptyIdentifier(named));
    named.WithCmdLine(wide).WithEstimatedMemoryInMB(512).WithEstimatedGPUMemoryInMB(64);
    EXPECT_EQ(Constraint::CmdLine(named), std::string("a\0\xc3\xa9", 4));
    EXPECT_EQ(Constraint::EstimatedMemoryInMB(named), 512u);
    EXPECT_EQ(Constraint::EstimatedGPUMemoryInMB(named), 64u);
    // A null command line clears the one set above and leaves an empty text.
    EXPECT_EQ(Constraint::CmdLine(named.WithCmdLine(static_cast<char const*>(nullptr))), "");
}

// ---- JSON form

TEST(Criterion, TheDefaultWritesExactlyThreeKeys)
{
    // Fields at their default are left out: no name, command line, estimate or flag is written.
    // The policy, timeout and id are present even when the first two hold their defaults, 0 and
    // -1.
    Criterion const c;
    EXPECT_EQ(serialized(c), "{\"policy\":0,\"timeout\":-1,\"uniqueId\":" + std::to_string(Constraint::UniqueId(c)) + "}");
}

TEST(Criterion, KeysStandBesideTheCommandsOwn)
{
    // The GPU estimate of 4000000000 is above 2147483647, the largest signed 32-bit value, so
    // writing it through a signed int would show up as a negative number.
    Criterion c = Criterion::Identifier("node \"7\"");
    c.WithCmdLine("run -x").WithoutQueuing().WithoutProcessCreation().WithEstimatedMemoryInMB(100)
        .WithEstimatedGPUMemoryInMB(4000000000u).WithTimeout(12);
    JSON::JOStream out;
    // The criterion adds its keys to a stream that already holds a command. The expected text has
    // the keys in byte order of their names, so "_" comes before the lower-case letters and
    // "noProcess" before "noQueuing".
    out.Add("_", "id?");
    Constraint::Serialize(c, out);
    EXPECT_EQ(out.ToString(), "{\"_\":\"id?\",\"cmdLine\":\"run -x\",\"estimatedGPUMemoryInMB\":4000000000,"
                              "\"estimatedMemoryInMB\":100,\"name\":\"node \\\"7\\\"\",\"noProcess\":true,"
                              "\"noQueuing\":true,\"policy\":5,\"timeout\":12,\"uniqueId\":" +
                                  std::to_string(Constraint::UniqueId(c)) + "}");
}

TEST(Criterion, ARoundTripKeepsAllNineFieldsAndDrawsNoId)
{
    Criterion c = Criterion::Identifier("id\n\"x\"");
    c.WithCmdLine("a b").WithoutQueuing().WithEstimatedMemoryInMB(1).WithEstimatedGPUMemoryInMB(2).WithTimeout(9);
    std::vector<Criterion> const sources = {c, Criterion(), Criterion::NoProcessCreation(), Constraint::Myself()};
    for (Criterion const& source : sources) {
        // The temporary draws an id, say 20. If UnSerialize drew one as well, the next temporary
        // would get 22 and not 21. The id of the reread criterion must come from the text alone.
        int const before = Constraint::UniqueId(Criterion());
        Criterion const back = reread(source);
        EXPECT_EQ(Constraint::UniqueId(Criterion()), before + 1);
        EXPECT_TRUE(Constraint::IsEqual(back, source));
        EXPECT_EQ(Constraint::Policy(back), Constraint::Policy(source));
        EXPECT_EQ(Constraint::Identifier(back), Constraint::Identifier(source));
        EXPECT_EQ(Constraint::CmdLine(back), Constraint::CmdLine(source));
        EXPECT_EQ(Constraint::Timeout(back), Constraint::Timeout(source));
        EXPECT_EQ(Constraint::CanQueue(back), Constraint::CanQueue(source));
        EXPECT_EQ(Constraint::CanCreateProcess(back), Constraint::CanCreateProcess(source));
        EXPECT_EQ(Constraint::EstimatedMemoryInMB(back), Constraint::EstimatedMemoryInMB(source));
        EXPECT_EQ(Constraint::EstimatedGPUMemoryInMB(back), Constraint::EstimatedGPUMemoryInMB(source));
    }
}

TEST(Criterion, WhatIsReadIsTakenAsWritten)
{
    struct Case {
        char const* text;
        int uniqueId, policy, timeout;
        std::string identifier;
    };
    // Reading does not validate or apply the constructor's defaults. A missing key gives 0 or an
    // empty text, so "{}" has timeout 0 and not -1, and a value of the wrong type counts as
    // missing. Negative numbers and policy 9 are kept as they are: a timeout of -30 is not raised
    // to 0 as the builder would do. When a key occurs twice, the last value holds.
    Case const cases[] = {
        {"{}", 0, 0, 0, ""},
        {"{\"uniqueId\":-4,\"policy\":9,\"timeout\":-30}", -4, 9, -30, ""},
        {"{\"uniqueId\":5,\"policy\":5,\"name\":\"\"}", 5, 5, 0, ""},
        {"{\"uniqueId\":\"x\",\"policy\":1,\"name\":7}", 0, 1, 0, ""},
        {"{\"uniqueId\":1,\"uniqueId\":2,\"name\":\"a\\u0041\"}", 2, 0, 0, "aA"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.text);
        JSON::JIStream in;
        ASSERT_TRUE(in.Parse(c.text));
        Criterion const back = Constraint::UnSerialize(in);
        EXPECT_EQ(Constraint::UniqueId(back), c.uniqueId);
        EXPECT_EQ(Constraint::Policy(back), c.policy);
        EXPECT_EQ(Constraint::Timeout(back), c.timeout);
        EXPECT_EQ(Constraint::Identifier(back), c.identifier);
        // The text carries the negated flag noQueuing, so a missing key means that queuing is
        // allowed.
        EXPECT_TRUE(Constraint::CanQueue(back));
        EXPECT_EQ(Constraint::EstimatedMemoryInMB(back), 0u);
    }
}

TEST(Criterion, UpdatePolicyWidensWhatAnotherHypervisorDispatched)
{
    // Policies 0, 1 and 2 change and the other values stay. The change is a single step, so it is
    // not idempotent: 1 becomes 2, and by the same table a second call would turn that 2 into 3.
    // It should therefore be applied once per dispatch.
    std::pair<int, int> const table[] = {{0, 3}, {1, 2}, {2, 3}, {3, 3}, {4, 4}, {5, 5}, {6, 6}, {-1, -1}};
    for (auto const& [from, to] : table) {
        Criterion c = withPolicy(from);
        // The new policy is returned and also stored in the criterion, which the next line
        // confirms.
        EXPECT_EQ(Constraint::UpdatePolicy(c), to) << from;
        EXPECT_EQ(Constraint::Policy(c), to) << from;
    }
}

// ---- The static check of one node record

namespace {

struct NodeCheckCase {
    char const* what;
    Criterion criterion;
    FakeNode node;
    bool expected;
    bool distantOnly = false;
    bool allowIdentifierChange = false;
    // Null means that no particular request is being looked for. Otherwise it points to the wanted
    // id; the table does not own the number, which has to outlive it.
    int const* uniqueId = nullptr;
};

// Takes a plain function pointer, which a lambda converts to only if it captures nothing.
FakeNode node(void (*change)(FakeNode&))
{
    FakeNode n;
    change(n);
    return n;
}

Criterion withMemory(unsigned memory, unsigned gpu)
{
    return Criterion().WithEstimatedMemoryInMB(memory).WithEstimatedGPUMemoryInMB(gpu);
}

} // namespace

// The cases fix the precedence of the rules. The distant-only demand comes first and binds even a
// matching id. A given id then settles the result: a match passes an unavailable node, and a
// mismatch fails a perfect one. A "myself" criterion likewise passes unavailable and identified
// nodes; whether the node really is the requester is left to the selection pass, since no
// requester is given here. For other criteria availability, memory, identifier, command line and
// policy all have to fit.
TEST(Constraint, StaticCheckOfOneNode)
{
    // Static storage lets the lambda below read the id without a capture and gives the table
    // addresses that stay valid.
    static int const matchingId = 1'000'000;
    static int const otherId = 1'000'001;
    // Sets the id explicitly, so that a case can point to the same number or to a different one.
    auto const pending = [] {
        return Criterion(std::make_unique<CriterionImpl>(matchingId, kPolicyAny, "", "", -1, false, false, 0, 0));
    };
    auto const unavailable = [](FakeNode& n) { n.available = false; };
    auto const distant = [](FakeNode& n) { n.distant = true; };
    auto const selected = [](FakeNode& n) { n.selected = true; };
    auto const identified = [](FakeNode& n) { n.identifier = "x"; };
    auto const settable = [](FakeNode& n) { n.canSetIdentifier = true; };

    // A criterion with a memory estimate refuses a node that was selected before. Each estimate
    // must be tested by itself: 0x80000000 + 0x80000000 is 0 in 32 bits, so their sum would look
    // like no demand. A differing identifier is accepted only if the node is settable and the
    // caller allows the change. A criterion without an identifier never takes an identified node,
    // not even then. An unwanted command line rules out an unidentified node but not one matched
    // by its identifier. Unknown policies act like "any": 4 accepts a distant node and 9 still
    // refuses an identified one.
    NodeCheckCase const cases[] = {
        {"any node", Criterion(), FakeNode(), true},
        {"distant only, local node", Criterion(), FakeNode(), false, true},
        {"distant only, distant node", Criterion(), node(distant), true, true},
        {"matching id passes an unavailable node", pending(), node(unavailable), true, false, false, &matchingId},
        {"other id fails a perfect node", pending(), FakeNode(), false, false, false, &otherId},
        {"matching id still needs a distant node", pending(), FakeNode(), false, true, false, &matchingId},
        {"myself passes an unavailable node", Constraint::Myself(), node(unavailable), true},
        {"myself passes an identified node", Constraint::Myself(), node(identified), true},
        {"unavailable", Criterion(), node(unavailable), false},
        {"memory, node started for memory", withMemory(10, 0),
         node([](FakeNode& n) { n.memoryOverride = true; }), false},
        {"memory, node selected before", withMemory(10, 0), node(selected), false},
        {"GPU memory, node selected before", withMemory(0, 10), node(selected), false},
        {"estimates whose 32-bit sum wraps", withMemory(0x80000000u, 0x80000000u), node(selected), false},
        {"no memory, node selected before", Criterion(), node(selected), true},
        {"empty identifier, identified node", Criterion(), node(identified), false},
        {"empty identifier, identified node, change allowed", Criterion(), node(identified), false, false, true},
        {"empty identifier, settable identified node", Criterion(),
         node([](FakeNode& n) { n.identifier = "x", n.canSetIdentifier = true; }), false, false, true},
        {"identifier x, node x", Criterion::Identifier("x"), node(identified), true},
        {"identifier y, node x", Criterion::Identifier("y"), node(identified), false},
        {"identifier y, node x, change allowed", Criterion::Identifier("y"), node(identified), false, false, true},
        {"identifier y, settable node", Criterion::Identifier("y"), node(settable), false},
        {"identifier y, settable node, change allowed", Criterion::Identifier("y"), node(settable), true, false, true},
        {"identifier differs by case", Criterion::Identifier("X"), node(identified), false},
        {"same command line", Criterion().WithCmdLine("run"), node([](FakeNode& n) { n.cmdLine = "run"; }), true},
        {"other command line", Criterion().WithCmdLine("run"), node([](FakeNode& n) { n.cmdLine = "go"; }), false},
        {"command line wanted, node has none", Criterion().WithCmdLine("run"), FakeNode(), false},
        {"none wanted, unidentified node has one", Criterion(), node([](FakeNode& n) { n.cmdLine = "go"; }), false},
        {"none wanted, identified node has one", Criterion::Identifier("x"),
         node([](FakeNode& n) { n.identifier = "x", n.cmdLine = "go"; }), true},
        {"only mine, local", Criterion::OnlyMyHypervisor(), FakeNode(), true},
        {"only mine, distant", Criterion::OnlyMyHypervisor(), node(distant), false},
        {"not mine, local", Criterion::NotMyHypervisor(), FakeNode(), false},
        {"not mine, distant", Criterion::NotMyHypervisor(), node(distant), true},
        {"prefer mine, distant", Criterion::PreferMyHypervisor(), node(distant), true},
        {"unknown policy 4, distant", withPolicy(4), node(distant), true},
        {"unknown policy 9, identified", withPolicy(9), node(identified), false},
    };
    // Check takes the id pointer before the two flags, while the table's struct has it last so
    // that most rows can omit it.
    for (NodeCheckCase const& c : cases)
        EXPECT_EQ(Constraint::Check(c.criterion, c.node, c.uniqueId, c.distantOnly, c.allowIdentifierChange),
                  c.expected)
            << c.what;
}

// ---- Selection passes

namespace {

// Each value is a bit of its own, so kinds combine with |: Foreign | Tagged is 4 | 2 = 6. The
// result is an unsigned number and no longer a Kind, which is why Candidate stores an unsigned.
enum Kind : unsigned { Plain = 0, Distant = 1, Tagged = 2, Foreign = 4, Incompatible = 8, Settable = 16 };

struct Candidate {
    unsigned kind;
    char const* identifier = "";
};

struct PassCase {
    char const* what;
    Criterion criterion;
    std::vector<Candidate> candidates;
    bool provisioned; // a pool resource is given
    // The position where the rotation starts. It may lie at or past the end of the candidates, in
    // which case the search falls back to the first suitable one.
    uint64_t cursor;
    int selected;     // -1: none
    // Separate from the selection: a pass may go through all candidates and still choose one,
    // because stopping early just means that no later candidate could be better.
    int stoppedAt;    // -1: the pass went through every candidate
    int requester = -1; // the candidate that asks; -1: a node outside the pool
    bool allowIdentifierChange = false;
};

// Stands for the hypervisor's provisioning record: the pass only tests the pointer.
ZOK::PoolResource const* const kProvisioned = reinterpret_cast<ZOK::PoolResource const*>(&kProvisioned);

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// PassCase. Without it a failing case would be shown as a dump of the struct's bytes.
void PrintTo(PassCase const& c, std::ostream* os) { *os << c.what; }

class SelectionPass : public ::testing::TestWithParam<PassCase> {};

std::vector<Candidate> equal(int n) { return std::vector<Candidate>(n, Candidate{Plain}); }

} // namespace

TEST_P(SelectionPass, SelectsAndMovesTheCursor)
{
    PassCase const& c = GetParam();
    // Sized once, since the pass hands back a pointer to a node and the test compares it with the
    // address of an element. Growing the vector later would invalidate both.
    std::vector<FakeNode> nodes(c.candidates.size());
    for (size_t i = 0; i < nodes.size(); ++i) {
        unsigned const kind = c.candidates[i].kind;
        nodes[i].distant = kind & Distant;
        nodes[i].tagged = kind & Tagged;
        nodes[i].pool = kind & Foreign ? "other" : "pool";
        nodes[i].compatible = !(kind & Incompatible);
        nodes[i].canSetIdentifier = kind & Settable;
        nodes[i].identifier = c.candidates[i].identifier;
    }
    FakeNode outsider;
    outsider.pool = "requesters";
    // Both operands are lvalues of the same type, so the reference names the candidate itself and
    // not a copy. The "myself" cases depend on that when they look for the requester among the
    // candidates.
    SelectableNode const& requester = c.requester < 0 ? outsider : nodes[c.requester];

    Constraint pass(c.criterion);
    int stoppedAt = -1;
    for (size_t i = 0; i < nodes.size(); ++i) {
        // True means that the search can end here, not that the node was accepted. False covers a
        // rejected node as well as one that was remembered while a better one may follow; Select
        // reports the choice afterwards.
        if (pass.Check(nodes[i], requester, "pool", i, c.cursor, c.provisioned ? kProvisioned : nullptr, false,
                       c.allowIdentifierChange)) {
            stoppedAt = static_cast<int>(i);
            break;
        }
    }
    EXPECT_EQ(stoppedAt, c.stoppedAt);
    // Select changes the cursor through its argument, so it gets a copy and the original stays
    // available for comparison. When nothing is chosen the cursor must stay as it was.
    uint64_t cursor = c.cursor;
    SelectableNode* chosen = pass.Select(cursor);
    if (c.selected < 0) {
        EXPECT_EQ(chosen, nullptr);
        EXPECT_EQ(cursor, c.cursor);
    } else {
        EXPECT_EQ(chosen, &nodes[c.selected]);
        // The cursor moves one past the chosen node and is not wrapped. Choosing index 2 of 3
        // leaves 3, and a pass that starts with 3 finds nothing at or past it and takes index 0.
        EXPECT_EQ(cursor, static_cast<uint64_t>(c.selected + 1));
    }
}

// Candidates are checked in index order and the best so far is kept. A tagged one at or past the
// cursor ends the pass, but where local nodes rank first it must also be local. With "prefer
// mine", a distant tagged candidate and a local untagged one each replace the other, so in both
// rows the later one, index 1, wins. Identifier matches do not rotate: with cursor 1 and matches
// at 0 and 1, index 0 is kept and the pass runs to its end.
INSTANTIATE_TEST_SUITE_P(
    Constraint, SelectionPass,
    ::testing::Values(
        // Rotation among equals: the first at or past the cursor, else the first of all.
        PassCase{"equal, cursor 0", Criterion(), equal(3), false, 0, 0, -1},
        PassCase{"equal, cursor 1", Criterion(), equal(3), false, 1, 1, -1},
        PassCase{"equal, cursor 2", Criterion(), equal(3), false, 2, 2, -1},
        PassCase{"equal, cursor 3 wraps", Criterion(), equal(3), false, 3, 0, -1},
        PassCase{"equal provisioned, cursor 1", Criterion(), equal(3), true, 1, 1, -1},
        PassCase{"equal provisioned, cursor 3 wraps", Criterion(), equal(3), true, 3, 0, -1},
        PassCase{"empty pool", Criterion(), {}, false, 5, -1, -1},
        PassCase{"foreign and incompatible candidates are skipped", Criterion(),
                 {{Foreign | Tagged}, {Incompatible | Tagged}, {Plain}}, false, 0, 2, -1},
        PassCase{"an identified candidate never serves an empty identifier", Criterion(),
                 {{Plain, "x"}, {Plain}}, false, 0, 1, -1},
        // Tagged before untagged.
        PassCase{"tagged past the cursor stops the pass", Criterion(), {{Plain}, {Tagged}, {Tagged}}, false, 0, 1, 1},
        PassCase{"tagged before the cursor beats untagged after it", Criterion(), {{Tagged}, {Plain}, {Plain}},
                 false, 1, 0, -1},
        PassCase{"tagged rotate", Criterion(), {{Tagged}, {Tagged}, {Plain}}, false, 1, 1, 1},
        PassCase{"untagged never replaces tagged", Criterion(), {{Plain}, {Tagged}, {Plain}}, false, 2, 1, -1},
        // Local before distant, when ranked.
        PassCase{"unranked: distant first at the cursor stays", Criterion(), {{Distant}, {Plain}}, false, 0, 0, -1},
        PassCase{"provisioned: local beats distant", Criterion(), {{Distant}, {Plain}}, true, 0, 1, -1},
        PassCase{"prefer mine: local beats distant", Criterion::PreferMyHypervisor(), {{Distant}, {Plain}, {Distant}},
                 false, 0, 1, -1},
        PassCase{"prefer mine: distant at the cursor never replaces local", Criterion::PreferMyHypervisor(),
                 {{Plain}, {Distant}}, false, 1, 0, -1},
        PassCase{"prefer mine: local untagged beats distant tagged", Criterion::PreferMyHypervisor(),
                 {{Distant | Tagged}, {Plain}}, false, 0, 1, -1},
        PassCase{"prefer mine: distant tagged beats local untagged", Criterion::PreferMyHypervisor(),
                 {{Plain}, {Distant | Tagged}}, false, 0, 1, -1},
        PassCase{"prefer mine: local tagged stops the pass", Criterion::PreferMyHypervisor(),
                 {{Distant | Tagged}, {Tagged}, {Tagged}}, false, 0, 1, 1},
        PassCase{"prefer mine: local tagged before the cursor does not stop it", Criterion::PreferMyHypervisor(),
                 {{Tagged}, {Tagged}}, false, 1, 1, 1},
        PassCase{"only mine keeps the distant out", Criterion::OnlyMyHypervisor(), {{Distant}, {Plain}}, false, 0,
                 1, -1},
        PassCase{"not mine keeps the local out", Criterion::NotMyHypervisor(), {{Plain}, {Distant}}, false, 0, 1,
                 -1},
        // Myself.
        PassCase{"myself finds the requester", Constraint::Myself(), equal(3), false, 0, 1, 1, 1},
        PassCase{"myself outside the pool finds none", Constraint::Myself(), equal(3), false, 2, -1, -1},
        // Identifier.
        PassCase{"identifier: the match stops the pass", Criterion::Identifier("b"),
                 {{Plain, "a"}, {Plain, "b"}, {Plain, "b"}}, false, 0, 1, 1},
        PassCase{"identifier: the first match holds against one past the cursor", Criterion::Identifier("b"),
                 {{Plain, "b"}, {Plain, "b"}}, false, 1, 0, -1},
        PassCase{"identifier: a settable node stands in until the match", Criterion::Identifier("b"),
                 {{Settable}, {Settable}, {Plain, "b"}}, false, 0, 2, 2, -1, true},
        PassCase{"identifier: a settable node alone is taken", Criterion::Identifier("b"), {{Settable}}, false, 0,
                 0, -1, -1, true},
        PassCase{"identifier: no change allowed, no match", Criterion::Identifier("b"), {{Settable}, {Plain, "a"}},
                 false, 0, -1, -1}),
    [](::testing::TestParamInfo<PassCase> const& info) {
        // GoogleTest accepts only letters, digits and underscores in a test name, so "equal,
        // cursor 0" becomes "equal__cursor_0". Names must also be unique: two descriptions that
        // differ only in punctuation would collide.
        std::string name;
        // The cast is needed because isalnum is undefined for negative values, which a plain char
        // can hold.
        for (char const* p = info.param.what; *p; ++p)
            name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return name;
    });
