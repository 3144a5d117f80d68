/*
 * Models the launcher of a node process from its JSON declaration to the launch. UnSerialize walks
 * the declaration with two visitors that write straight into the options' members, then checks the
 * limits and reports one problem. ApplyModifiers cuts the two templates into segments, so that
 * substituted values stay apart from text still being searched, and joins them again by different
 * rules for a command line and for a file name. It overwrites the templates, so it is meant for a
 * copy and must run before Execute, which fills nothing in.
 */
#include "ZOKExecuteAutoScalingOptions.h"

#include "ZOKClock.h"
#include "ZOKEnvironment.h"
#include "ZOKHypervisorInterpreter.h"
#include "ZOKJIStream.h"
#include "ZOKJOStream.h"
#include "ZOKJVisitor.h"
#include "ZOKMessage.h"
#include "ZOKProbes.h"
#include "ZOKProcess.h"

#include <atomic>
#include <cmath>
#include <ctime>
#include <utility>
#include <vector>

namespace ZOK {

namespace {

// Both UnSerialize and Serialize use this spelling, so a policy that is written can be read back.
constexpr char const* kShowWindow = "showWindow";
constexpr char const* kSoftInPercent = "softMemoryLimitInPercent";
constexpr char const* kHardInPercent = "hardMemoryLimitInPercent";
constexpr char const* kSoftInMB = "softMemoryLimitInMB";
constexpr char const* kHardInMB = "hardMemoryLimitInMB";

// Tells apart output files of launches made within one second.
std::atomic<int32_t> dateCounter{0};

// Every string member becomes a variable; other members are passed over.
class EnvironmentVisitor : public JSON::JVisitor {
public:
    // The base gets true as its default answer, so a member that is not a string does not end the
    // walk.
    explicit EnvironmentVisitor(ExecuteAutoScalingOptions::Environment& environment)
        : JVisitor(true), environment_(environment)
    {
    }
    using JVisitor::Visit;
    bool Visit(StringView const& key, StringView const& value) override
    {
        // Assignment through the index means that a name met twice keeps its last value.
        environment_[key.ToString()] = value.ToString();
        return true;
    }

private:
    ExecuteAutoScalingOptions::Environment& environment_;
};

// Fills one launcher. Unknown keys stop the walk, except beside "launcherExecutable",
// where the launcher shares its object with the pool's other keys.
class LauncherVisitor : public JSON::JVisitor {
public:
    // The references lead into the options being read, so the visitor must not outlive them. The
    // executable key alone decides how strict the walk is: with "executable" an unknown key ends
    // it, with "launcherExecutable" it is skipped.
    LauncherVisitor(StringView executableKey, std::string& executable, std::string& redirectOutput,
                    ExecuteAutoScalingOptions::Environment& environment, ExecutePolicy& policy)
        : JVisitor(StringView::Compare(executableKey, "launcherExecutable") == 0), executableKey_(executableKey),
          executable_(executable), redirectOutput_(redirectOutput), environment_(environment), policy_(policy)
    {
    }

    using JVisitor::Visit;
    bool Visit(StringView const& key, StringView const& value) override
    {
        // The key is compared with executableKey_ and not with a fixed text, so one visitor serves
        // both declaration layouts.
        if (StringView::Compare(key, executableKey_) == 0)
            executable_ = value.ToString();
        else if (StringView::Compare(key, "redirectOutput") == 0)
            redirectOutput_ = value.ToString();
        else if (StringView::Compare(key, "policy") == 0)
            policy_ = StringView::Compare(value, kShowWindow) == 0 ? kExecuteShowWindow : kExecuteDefault;
        else
            return defaultResult_;
        // True tells the walk to go on; defaultResult_ above does so only in the lenient layout.
        return true;
    }
    bool Visit(StringView const& key, JSON::JIStream const& value) override
    {
        // An object under another key gets the same treatment as an unknown string key.
        if (StringView::Compare(key, "environment") != 0)
            return defaultResult_;
        EnvironmentVisitor environment(environment_);
        value.Apply(environment);
        return true;
    }
    // Limits are matched by name in the table below. Presence is what matters for the two MB
    // limits, since UnSerialize reads their values again as integers; the two percentages are used
    // as they are stored here.
    bool Visit(StringView const& key, double value) override
    {
        for (auto& [name, limit] : limits) {
            if (StringView::Compare(key, name) == 0) {
                limit = value;
                return true;
            }
        }
        return defaultResult_;
    }

    // The limits met as numbers, in the order of kSoftInPercent ... kHardInMB.
    std::pair<char const*, std::optional<double>> limits[4] = {
        {kSoftInPercent, {}}, {kHardInPercent, {}}, {kSoftInMB, {}}, {kHardInMB, {}}};

private:
    StringView executableKey_;
    std::string& executable_;
    std::string& redirectOutput_;
    ExecuteAutoScalingOptions::Environment& environment_;
    ExecutePolicy& policy_;
};

// A limit in percent of the host's memory: 0 for none, the range error otherwise.
uint64_t limitFromPercent(std::optional<double> percent, std::optional<uint64_t> memoryInMiB, char const* key,
                          std::string& problem)
{
    // An absent limit is treated like 0. The range is checked before the host's memory is looked
    // at, so a bad percentage is reported even when that memory is unknown.
    double const p = percent.value_or(0);
    if (p < 0 || p > 100) {
        problem = std::string("The key ") + key + " must be in the range [0, 100]";
        return 0;
    }
    if (p == 0 || !memoryInMiB)
        return 0;
    // The fraction is cut off and 1 added, so a tiny percentage cannot come out as 0, which would
    // mean no limit. With 16384 MiB, 50 percent gives 8192 + 1 = 8193; 0.001 percent gives 0 + 1 =
    // 1.
    return static_cast<uint64_t>(static_cast<double>(*memoryInMiB) * (p / 100)) + 1;
}

// A text being filled in: template runs, still searched for placeholders and %NAME%, and
// substituted values, which are data.
struct Segment {
    // Template text carries quoting and is still searched. Value is one literal text, and Words is
    // literal text that assembleCommand splits at blanks when it stands outside quotes.
    enum Kind { Template, Value, Words };
    Kind kind;
    std::string text;
};
using Segments = std::vector<Segment>;

// Every occurrence in the template runs, left to right, resuming behind the insertion.
void replace(Segments& segments, std::string const& placeholder, Segment const& insertion)
{
    // The result is built aside, because one template run can break into many segments while the
    // list is being read.
    Segments out;
    for (auto& segment : segments) {
        // Values pass through untouched, which is what keeps a placeholder spelled inside a value
        // from being replaced.
        if (segment.kind != Segment::Template) {
            out.push_back(std::move(segment));
            continue;
        }
        size_t start = 0;
        for (size_t at = segment.text.find(placeholder); at != std::string::npos;
             at = segment.text.find(placeholder, start)) {
            out.push_back({Segment::Template, segment.text.substr(start, at - start)});
            out.push_back(insertion);
            // The search goes on in the old text behind the placeholder, so an insertion
            // containing the same placeholder cannot cause an endless loop.
            start = at + placeholder.size();
        }
        out.push_back({Segment::Template, segment.text.substr(start)});
    }
    // Adjacent template runs join, so later steps see what an earlier step inserted.
    segments.clear();
    for (auto& segment : out) {
        // Only empty template runs are dropped. An empty Value stays, because assembleCommand may
        // have to write it as an argument of its own.
        if (segment.kind == Segment::Template && segment.text.empty())
            continue;
        if (segment.kind == Segment::Template && !segments.empty() && segments.back().kind == Segment::Template)
            segments.back().text += segment.text;
        else
            segments.push_back(std::move(segment));
    }
}

// Looks at template runs only, as replace does, so a value that spells the placeholder does not
// count.
bool holds(Segments const& segments, std::string const& placeholder)
{
    for (auto const& segment : segments)
        if (segment.kind == Segment::Template && segment.text.find(placeholder) != std::string::npos)
            return true;
    return false;
}

// Each template run is expanded by itself and values are left alone. The inserted variable text
// becomes part of the template, so assembleCommand reads its quotes and backslashes as quoting.
void expandVariables(Segments& segments)
{
    for (auto& segment : segments)
        if (segment.kind == Segment::Template)
            replaceAllEnvironmentVariables(segment.text);
}

// Splits at runs of blanks without looking at quotes: " a  'b c' " gives a, 'b and c'. Text that
// is empty or all blanks gives no words.
std::vector<std::string> wordsOf(std::string const& text)
{
    std::vector<std::string> words;
    size_t start = 0;
    while (true) {
        start = text.find_first_not_of(" \t\n", start);
        if (start == std::string::npos)
            return words;
        size_t const end = text.find_first_of(" \t\n", start);
        // For the last word end is npos; the difference is then larger than the rest of the text,
        // and substr stops at its end.
        words.push_back(text.substr(start, end - start));
        if (end == std::string::npos)
            return words;
        start = end;
    }
}

// This set must stay the same as the one wordsOf splits at, or the two would disagree about where
// a word ends.
bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n';
}

// Whether the segments after position i add to the current word.
bool wordGoesOn(Segments const& segments, size_t i)
{
    // Empty segments are looked past, since they add nothing; the first one with content decides.
    // Template text goes on with the word unless it starts with a blank.
    for (++i; i < segments.size(); ++i) {
        Segment const& next = segments[i];
        if (next.kind == Segment::Template && !next.text.empty())
            return !isBlank(next.text.front());
        if (next.kind == Segment::Value && !next.text.empty())
            return true;
        if (next.kind == Segment::Words && !wordsOf(next.text).empty())
            return true;
    }
    return false;
}

// The command line as the launch expands it (shell-like words): the template's quoting
// is followed so that each value is written in the form its position needs. No word
// begins with an empty quoted run followed by more of the word: the expansion would
// split it there.
std::string assembleCommand(Segments const& segments)
{
    // These variables mirror what a shell would know at the end of the text written so far. They
    // are carried across segments, because a quote opened in one template run can close in a later
    // one, with values in between.
    enum class Quote { None, Single, Double } quote = Quote::None;
    bool escaped = false;     // the template's last character was an active backslash
    bool inWord = false;      // outside quotes: a word has begun
    bool emptyQuote = false;  // inside single quotes: nothing written since the quote opened
    bool wordBeforeEscape = false;
    std::string out;
    for (size_t i = 0; i < segments.size(); ++i) {
        Segment const& segment = segments[i];
        if (segment.kind == Segment::Template) {
            for (char const c : segment.text) {
                // Template characters are copied unchanged; the branches below only keep track of
                // the quoting they cause.
                out += c;
                // Taken before the state changes, because whether this character separates words
                // depends on the quoting in front of it.
                bool const blank = quote == Quote::None && !escaped && isBlank(c);
                if (escaped) {
                    escaped = false;
                } else if (quote == Quote::Single) {
                    // Within single quotes a backslash is ordinary, so only the next single quote
                    // matters, and it closes the run.
                    quote = c == '\'' ? Quote::None : quote;
                    emptyQuote = false;
                } else if (c == '\\') {
                    escaped = true;
                    // Kept in case the backslash is taken out again below; the word it seemed to
                    // begin then never began.
                    wordBeforeEscape = inWord;
                } else if (c == '"') {
                    quote = quote == Quote::Double ? Quote::None : Quote::Double;
                } else if (c == '\'' && quote == Quote::None) {
                    quote = Quote::Single;
                    emptyQuote = true;
                }
                // A blank inside quotes or behind a backslash belongs to the word, so only an
                // active blank ends it.
                inWord = !blank;
            }
            continue;
        }
        if (escaped) {
            // The backslash stood before the placeholder's "<": it escaped nothing that
            // remains (outside quotes), or was a plain backslash (inside double quotes).
            if (quote == Quote::None) {
                // Taking the backslash out keeps it from escaping the first character that
                // quoteArgument writes, which would break that quoting.
                out.pop_back();
                inWord = wordBeforeEscape;
            } else {
                // Doubled, the backslash stands for itself and cannot escape the first character
                // of the value.
                out += '\\';
            }
            escaped = false;
        }
        switch (quote) {
        case Quote::None:
            if (segment.kind == Segment::Words) {
                bool first = true;
                for (auto const& word : wordsOf(segment.text)) {
                    // Only later words get a blank in front, so the first one joins text directly
                    // before the placeholder: "--x=<ZOK_CMD_LINE>" with "a b" gives an argument
                    // made of --x= and a, then b as another.
                    out += first ? "" : " ";
                    out += quoteArgument(word);
                    first = false;
                    inWord = true;
                }
            } else if (!segment.text.empty()) {
                out += quoteArgument(segment.text);
                inWord = true;
            } else if (!inWord && !wordGoesOn(segments, i)) {
                // An empty value that is a word of its own.
                out += "''";
                inWord = true;
            }
            break;
        case Quote::Single:
            // Nothing can be escaped within single quotes, so a quote in the value has to be
            // written outside them. Words are not split here; the whole text stays in the one
            // quoted argument.
            for (char const c : segment.text) {
                if (c != '\'') {
                    out += c;
                    emptyQuote = false;
                } else if (emptyQuote) {
                    // Leave the quote before opening it: no empty run.
                    out.back() = '\\';
                    // The opening quote has become a backslash, so the first quote added here is
                    // the escaped one and the second opens the run again. The value 'a in a quoted
                    // placeholder ends up as \''a'.
                    out += "''";
                } else {
                    // Closes the run, writes an escaped quote and opens a new run: it's becomes
                    // 'it'\''s'. The new run is empty, hence the flag.
                    out += "'\\''";
                    emptyQuote = true;
                }
            }
            break;
        case Quote::Double:
            for (char const c : segment.text) {
                // These four characters keep a special meaning within double quotes; a backslash
                // makes each literal.
                if (c == '$' || c == '`' || c == '"' || c == '\\')
                    out += '\\';
                out += c;
            }
            break;
        }
    }
    return out;
}

// The output file name: a value stays inside the folder the template names.
std::string assemblePath(Segments const& segments)
{
    // Template text is copied as it is, so its slashes do choose folders; only values are altered.
    std::string out;
    for (auto const& segment : segments) {
        if (segment.kind == Segment::Template) {
            out += segment.text;
            continue;
        }
        // Dots are replaced only when the value has nothing else: ".." becomes "__" and "a/b"
        // becomes "a_b", while "v1.2" is kept.
        bool const onlyDots = segment.text.find_first_not_of('.') == std::string::npos;
        for (char const c : segment.text)
            out += c == '/' || c == '\0' || (onlyDots && c == '.') ? '_' : c;
    }
    return out;
}

// Local time to the second, then the number of this call within the process, starting at 1. The
// atomic increment gives concurrent launches different numbers.
std::string dateText()
{
    int32_t const count = dateCounter.fetch_add(1) + 1;
    std::tm const now = localtime(static_cast<long>(getCurrentTimeInUs() / 1000000));
    char text[64];
    // A four-digit year makes 18 characters, well within the buffer; the returned length leaves
    // out the terminating zero.
    size_t const length = std::strftime(text, sizeof text, "%Y-%m-%d-%H%M%S-", &now);
    return std::string(text, length) + std::to_string(count);
}

} // namespace

ExecuteAutoScalingOptions::ExecuteAutoScalingOptions(std::string executable, ExecutePolicy policy)
    : executable_(std::move(executable)), policy_(policy)
{
}

ExecuteAutoScalingOptions::ExecuteAutoScalingOptions(VEXUnicodeString const& executable,
                                                     VEXUnicodeString const& redirectOutput,
                                                     ExecuteOptions::UnicodeEnvironment const& environment,
                                                     ExecutePolicy policy)
    : executable_(toStd(executable)), redirectOutput_(toStd(redirectOutput)), policy_(policy)
{
    // If two names give the same converted text, the first one's value is kept.
    for (auto const& [name, value] : environment)
        environment_.emplace(toStd(name), toStd(value));
}

ExecuteAutoScalingOptions ExecuteAutoScalingOptions::Create(VEXUnicodeString const& executable,
                                                            VEXUnicodeString const& redirectOutput)
{
    // The empty braces stand for the environment and select the constructor with four parameters.
    // Placeholders in both texts stay as they are until ApplyModifiers.
    return {executable, redirectOutput, {}, kExecuteDefault};
}

void ExecuteAutoScalingOptions::Serialize(JSON::JOStream& out) const
{
    JSON::JOStream launcher;
    launcher.Add("executable", StringView(executable_));
    // Another policy is left out, and reading such an object back gives kExecuteDefault again.
    if (policy_ == kExecuteShowWindow)
        launcher.Add("policy", kShowWindow);
    if (!redirectOutput_.empty())
        launcher.Add("redirectOutput", StringView(redirectOutput_));
    if (!environment_.empty()) {
        JSON::JOStream environment;
        for (auto const& [name, value] : environment_)
            environment.Add(toString(name), toString(value));
        launcher.Add("environment", environment);
    }
    out.Add("launcher", launcher);
}

std::optional<uint64_t> ExecuteAutoScalingOptions::PhysicalMemoryInMiB()
{
    uint64_t free = 0;
    uint64_t total = 0;
    if (!getPhysicalMemory(free, total))
        return std::nullopt;
    // Shifting by 20 divides bytes by 1048576 and drops the remainder: 17179869184 bytes give
    // 16384.
    return total >> 20;
}

void ExecuteAutoScalingOptions::UnSerialize(JSON::JIStream const& in, StringView executableKey, std::string& error)
{
    // The host is asked on each call, whether or not a percentage is declared.
    UnSerialize(in, executableKey, error, PhysicalMemoryInMiB());
}

void ExecuteAutoScalingOptions::UnSerialize(JSON::JIStream const& in, StringView executableKey, std::string& error,
                                            std::optional<uint64_t> physicalMemoryInMiB)
{
    *this = ExecuteAutoScalingOptions();
    LauncherVisitor visitor(executableKey, executable_, redirectOutput_, environment_, policy_);
    StringView stoppedAt;
    // The walk ends early when the visitor answers false, and stoppedAt then tells the key it
    // ended at.
    bool const complete = in.Apply(visitor, &stoppedAt);
    std::string const unknown = complete ? std::string() : stoppedAt.ToString();
    // The names are bound by position, so the order of the visitor's table must not change without
    // this line.
    auto const& [softPercent, hardPercent, softMB, hardMB] = visitor.limits;

    // Each failing check replaces the text of an earlier one: the last is reported.
    std::string problem;
    if (executable_.empty())
        problem = "The key " + executableKey.ToString() + " must be set";
    if (softMB.second && softPercent.second)
        problem = "The keys softMemoryLimitInMB and softMemoryLimitInPercent are mutually exclusive";
    if (hardMB.second && hardPercent.second)
        problem = "The keys hardMemoryLimitInMB and hardMemoryLimitInPercent are mutually exclusive";
    // Percentages come first so that a value in MB, read below, replaces them when both were
    // given; the error about the pair is still reported.
    softMemoryLimitInMB_ = limitFromPercent(softPercent.second, physicalMemoryInMiB, kSoftInPercent, problem);
    hardMemoryLimitInMB_ = limitFromPercent(hardPercent.second, physicalMemoryInMiB, kHardInPercent, problem);
    if (softMB.second)
        softMemoryLimitInMB_ = in.ReadUint64(kSoftInMB);
    if (hardMB.second)
        hardMemoryLimitInMB_ = in.ReadUint64(kHardInMB);
    // Checked last so that it wins: keys behind the unknown one were not visited, and an earlier
    // message about a missing key may only be a result of that.
    if (!complete)
        problem = "Unknown key: " + unknown;
    if (!problem.empty())
        error = problem;
}

void ExecuteAutoScalingOptions::ApplyModifiers(std::string const& pool, std::string const& identifier,
                                               bool limitedToFirstCASUser, bool limitedToFirstTenant,
                                               std::string const& casUser, std::string const& tenantId,
                                               std::string const& cmdLine)
{
    // The options are template text with placeholders of their own, so the pool and identifier are
    // quoted like values written directly in the command.
    std::string options = "-p <ZOK_POOL>";
    if (!identifier.empty())
        options += " -id <ZOK_IDENTIFIER>";
    // The CAS user limit wins when both are set; only one of the two switches is passed.
    if (limitedToFirstCASUser)
        options += " -lfu";
    else if (limitedToFirstTenant)
        options += " -lft";

    Segments command{{Segment::Template, executable_}};
    Segments output{{Segment::Template, redirectOutput_}};
    // This has to come before the loop over the values, which fills the placeholders inserted
    // here. With no identifier and the CAS user limit, "run <ZOK_OPTIONS>" becomes "run -p
    // <ZOK_POOL> -lfu".
    replace(command, "<ZOK_OPTIONS>", {Segment::Template, options});
    replace(output, "<ZOK_OPTIONS>",
            {Segment::Template, identifier.empty() ? "<ZOK_POOL>" : "<ZOK_POOL>_<ZOK_IDENTIFIER>"});
    std::pair<char const*, std::string const*> const values[] = {
        {"<ZOK_POOL>", &pool},
        {"<ZOK_IDENTIFIER>", &identifier},
        {"<ZOK_CASUSER>", &casUser},
        {"<ZOK_TENANT_ID>", &tenantId},
    };
    for (auto const& [placeholder, value] : values) {
        // Inserted as Value, so a pool named "<ZOK_CASUSER>" is not replaced again in a later
        // round.
        replace(command, placeholder, {Segment::Value, *value});
        replace(output, placeholder, {Segment::Value, *value});
    }
    replace(command, "<ZOK_CMD_LINE>", {Segment::Words, cmdLine});
    // Asked first so that the launch counter moves on only for a template that uses the date.
    if (holds(output, "<ZOK_DATE>"))
        replace(output, "<ZOK_DATE>", {Segment::Value, dateText()});
    // Variables are expanded after the placeholders, so a variable whose text contains a
    // placeholder does not have it filled.
    expandVariables(command);
    expandVariables(output);

    executable_ = assembleCommand(command);
    redirectOutput_ = assemblePath(output);
}

void ExecuteAutoScalingOptions::AddEnvironmentVariable(std::string const& name, std::string const& value)
{
    environment_.emplace(name, value);
}

Result ExecuteAutoScalingOptions::Execute(HypervisorInterpreter& interpreter, int& pid, Boxing* box) const
{
    return interpreter.Execute(executable_, redirectOutput_, policy_, environment_, nullptr, &pid, box);
}

} // namespace ZOK
