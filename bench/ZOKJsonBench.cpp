// Reading and writing of JSON documents, in MB/s of text: small commands, a settings
// file and a large document of many members, with RapidJSON's DOM and Writer on the
// same documents when it is installed, and a 50 MB array of numbers. The texts keep their
// members in the order a person or a program writes them, and both readers read every value
// (strings to the last byte); rows of the two libraries alternate. Brannock keeps members in
// key order, so texts whose keys arrive out of order are sorted on its side: the rows of
// RapidJSON+sort give RapidJSON the same sort (a stable sort of each object's members by key).
#include "ZOKBenchSupport.h"
#include "ZOKJIStream.h"
#include "ZOKJOStream.h"
#include "ZOKJParser.h"
#include "ZOKMessage.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <random>
#include <string>
#include <utility>
#include <vector>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_TOGGLE_COLLECT
#endif

#ifdef ZOK_BENCH_RAPIDJSON
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#endif

namespace {

// Under callgrind --collect-atstart=no (bench/cycles.sh), only the rows' loops are counted, not
// the making of the inputs; elsewhere it does nothing.
struct Counted {
    Counted() { CALLGRIND_TOGGLE_COLLECT; }
    ~Counted() { CALLGRIND_TOGGLE_COLLECT; }
    Counted(Counted const&) = delete;
    Counted& operator=(Counted const&) = delete;
};

struct Member;

// A document as data, so that every library writes and reads the same members.
struct Node {
    enum Kind { String, Integer, Double, Boolean, Null, Object, Strings, Numbers } kind = Null;
    std::string text;
    long long integer = 0;
    double number = 0;
    bool flag = false;
    std::vector<Member> members;
    std::vector<std::string> strings;
    std::vector<double> numbers;
};

// Not a std::pair: a pair's member may not be of a type still being defined.
struct Member {
    std::string key;
    Node value;
};

Node str(std::string s)
{
    Node n;
    n.kind = Node::String;
    n.text = std::move(s);
    return n;
}
Node num(long long v)
{
    Node n;
    n.kind = Node::Integer;
    n.integer = v;
    return n;
}
Node dbl(double v)
{
    Node n;
    n.kind = Node::Double;
    n.number = v;
    return n;
}
Node flag(bool v)
{
    Node n;
    n.kind = Node::Boolean;
    n.flag = v;
    return n;
}
Node obj(std::vector<Member> members)
{
    Node n;
    n.kind = Node::Object;
    n.members = std::move(members);
    return n;
}
Node strs(std::vector<std::string> v)
{
    Node n;
    n.kind = Node::Strings;
    n.strings = std::move(v);
    return n;
}
Node nums(std::vector<double> v)
{
    Node n;
    n.kind = Node::Numbers;
    n.numbers = std::move(v);
    return n;
}

// ---- the corpus

std::vector<Node> commands()
{
    return {
        obj({{"_", str("id?")},
             {"pool", str("wyn_simulserverpool")},
             {"requestId", num(4711)},
             {"criterion", obj({{"minFreeMemory", num(2048)}, {"maxLoad", dbl(0.75)}, {"tenant", str("acme")}})},
             {"timeout", num(5000)}}),
        obj({{"_", str("createNode")},
             {"pool", str("app.workers.eu-west")},
             {"id", str("cl9x2k7a80000qz0h3c4d5e6f")},
             {"revision", str("4.12.0-rc3")},
             {"host", str("127.0.0.1")},
             {"tenant", str("acme")},
             {"user", str("svc-deploy")},
             {"index", num(3)},
             {"pid", num(48213)},
             {"listener", obj({{"type", num(2)}, {"url", str("127.0.0.1:40123")}})}}),
        obj({{"_", str("listen!")},
             {"clientId", num(281474976710657LL)},
             {"type", num(1)},
             {"url", str("zok+shm://40000/qwertzu")},
             {"requester", num(17)},
             {"ok", flag(true)}}),
        obj({{"_", str("monitor")},
             {"time", dbl(1734567890.125)},
             {"cpu", dbl(12.5)},
             {"memory", num(734003200)},
             {"queue", num(0)},
             {"outputs", num(12)},
             {"pools", strs({"app.workers", "app.front", "zok.store."})},
             {"message", str("queue drained after \"stop\" request\n")}}),
        obj({{"_", str("connect!")},
             {"id", num(1099511627776LL + 42)},
             {"pool", str("app.front.eu-west-1")},
             {"identifier", str("front-7f3c2a9e-4b1d-4c8e-9a6f-2d5e8b1c0a77")},
             {"hypervisorId", obj({{"hostname", str("hv3.grid.example")}, {"port", num(9003)}, {"uuid", str("cl9x2k7a80001qz0h3c4d5e6f")}})},
             {"urls", strs({"zok+shm://40003/plmokni", "127.0.0.1:40123", "ws://127.0.0.1:40124/zok"})},
             {"user", str("svc-front")},
             {"tenant", str("acme")},
             {"noCallback", flag(false)},
             {"timeout", num(30000)},
             {"trace", obj({{"traceId", str("4bf92f3577b34da6a3ce929d0e0e4736")}, {"spanId", str("00f067aa0ba902b7")}, {"sampled", flag(true)}})}}),
        obj({{"_", str("processEnd")},
             {"data", obj({{"pid", num(48213)}, {"status", num(0)}, {"signal", num(15)}, {"respawn", flag(false)}})},
             {"pool", str("app.workers")},
             {"answerTo", num(99)}}),
    };
}

Node settings()
{
    std::vector<Member> pools;
    for (int i = 0; i < 72; ++i) {
        std::string name = "app.pool" + std::to_string(i);
        pools.push_back({name, obj({{"command", str("/opt/app/bin/worker --pool " + name + " --threads 4 --log /var/log/app/" + name + ".log")},
                                    {"min", num(i % 3)},
                                    {"max", num(4 + i % 5)},
                                    {"memory", num(512 + 64 * i)},
                                    {"loadCategory", str(i % 2 ? "cpu" : "memory")},
                                    {"env", strs({"APP_MODE=prod", "APP_POOL=" + name, "APP_REGION=eu-west-1"})},
                                    {"scaleDown", dbl(0.25)},
                                    {"enabled", flag(i % 7 != 0)}})});
    }
    std::vector<Member> links;
    for (int i = 0; i < 12; ++i)
        links.push_back({"hv" + std::to_string(i), obj({{"host", str("hv" + std::to_string(i) + ".grid.example")}, {"port", num(9000 + i)}})});
    return obj({{"$schema", str("https://example.org/schemas/hypervisor-settings.json")},
                {"port", num(9000)},
                {"portRange", str("40000-40999")},
                {"certificate", str("/etc/app/tls/hypervisor.pem")},
                {"logging", obj({{"enabled", flag(true)}, {"folder", str("/var/log/app")}, {"levels", strs({"error", "warning", "info"})}})},
                {"links", obj(std::move(links))},
                {"pools", obj(std::move(pools))},
                {"autoscaling", obj({{"period", dbl(30)}, {"cpuHigh", dbl(0.8)}, {"cpuLow", dbl(0.2)}})}});
}

Node largeDocument()
{
    std::mt19937 rng(11);
    std::vector<Member> members;
    std::set<std::string> keys;
    for (int i = 0; members.size() < 13500; ++i) {
        std::string key = "node-" + std::to_string(rng() % 1000000);
        if (!keys.insert(key).second)
            continue;
        switch (i % 3) {
        case 0:
            members.push_back({key, obj({{"id", num(rng())},
                                         {"name", str("worker " + std::to_string(i) + " of pool app.workers")},
                                         {"load", dbl(static_cast<double>(rng() % 1000) / 8)},
                                         {"tags", strs({"eu", "gpu", "spot"})},
                                         {"alive", flag(rng() % 2)}})});
            break;
        case 1:
            members.push_back({key, str("last seen at 2026-12-18T12:" + std::to_string(10 + i % 50) + " with \"ok\" status")});
            break;
        default:
            members.push_back({key, nums({1.5, 2.25, static_cast<double>(i), -4})});
        }
    }
    return obj(std::move(members));
}

// 3.5 million numbers as monitoring answers and store values bring them: mostly short
// decimals and integers, every fourth one with all 17 digits of a double.
std::string numbersArray()
{
    std::mt19937_64 rng(5);
    std::string out = "[";
    out.reserve(52u << 20);
    char digits[40];
    for (int i = 0; i < 3500000; ++i) {
        if (i)
            out += ',';
        double const unit = static_cast<double>(rng() >> 11) / 9007199254740992.0;
        switch (i % 4) {
        case 0: std::snprintf(digits, sizeof digits, "%.17g", unit * 1000); break;
        case 1: std::snprintf(digits, sizeof digits, "%lld", static_cast<long long>(rng() % 10000000000LL) - 5000000000LL); break;
        default: std::snprintf(digits, sizeof digits, "%.12g", (unit - 0.5) * 2e6); break;
        }
        out += digits;
    }
    out += ']';
    return out;
}

// Made once per process: the object {"values":[...]}, whose array is the same bytes.
struct Numbers {
    std::string object;
    ZOK::StringView Array() const { return ZOK::StringView(object.data() + 10, static_cast<unsigned long>(object.size() - 11)); }
};

Numbers const& numbers()
{
    static Numbers const n{"{\"values\":" + numbersArray() + "}"};
    return n;
}

uint64_t bits(double d)
{
    uint64_t b;
    std::memcpy(&b, &d, sizeof b);
    return b;
}

// ---- this library

void write(JSON::JOStream& out, Node const& doc)
{
    for (auto const& [key, v] : doc.members) {
        char const* k = key.c_str();
        switch (v.kind) {
        case Node::String: out.Add(k, ZOK::StringView(v.text)); break;
        case Node::Integer: out.Add(k, v.integer); break;
        case Node::Double: out.Add(k, v.number); break;
        case Node::Boolean: out.Add(k, v.flag); break;
        case Node::Null: out.AddNullValue(k); break;
        case Node::Object: {
            JSON::JOStream nested;
            write(nested, v);
            out.Add(k, nested);
            break;
        }
        case Node::Strings: out.Add(k, v.strings); break;
        case Node::Numbers: out.Add(k, v.numbers); break;
        }
    }
}

// A value that is neither an object nor an array, by its key.
uint64_t readScalar(JSON::JIStream const& in, ZOK::StringView k, Node::Kind kind)
{
    switch (kind) {
    case Node::String: {
        ZOK::StringView const view = in.ReadStringView(k);
        return bench::checksum(view.Data(), view.Size());
    }
    case Node::Integer: return uint64_t(in.ReadInt64(k));
    case Node::Double: return uint64_t(static_cast<long long>(in.ReadDouble(k)));
    case Node::Boolean: return in.ReadBoolean(k);
    case Node::Null: return in.IsNullValue(k);
    default: return 0;
    }
}

// Every top-level value by its key; nested objects and arrays taken as their text.
uint64_t readTop(JSON::JIStream const& in, Node const& doc)
{
    uint64_t sum = 0;
    for (auto const& [key, v] : doc.members) {
        ZOK::StringView const k = key;
        switch (v.kind) {
        case Node::Object:
        case Node::Strings:
        case Node::Numbers: sum += in.ReadRawObject(k).Size(); break;
        default: sum += readScalar(in, k, v.kind);
        }
    }
    return sum;
}

// What a program that reads by key holds: its keys, one after the other as literals in its
// code (whose lengths are known as it compiles), and what each value is. The document's tree flattened so, in the order of its
// members; walking it costs the reading side what reading the literals would, not a walk
// through the scattered records the documents were made from.
struct Plan {
    struct Step {
        ZOK::StringView key;
        Node::Kind kind;
        // An object's members are the steps after it up to here.
        uint32_t end;
    };
    std::string keys;
    std::vector<Step> steps;
};

size_t keyBytes(Node const& doc)
{
    size_t n = 0;
    for (auto const& [key, v] : doc.members)
        n += key.size() + 1 + (v.kind == Node::Object ? keyBytes(v) : 0);
    return n;
}

void addSteps(Plan& plan, Node const& doc)
{
    for (auto const& [key, v] : doc.members) {
        ZOK::StringView const k(plan.keys.data() + plan.keys.size(), static_cast<unsigned long>(key.size()));
        plan.keys.append(key).push_back('\0');
        size_t const at = plan.steps.size();
        plan.steps.push_back({k, v.kind, 0});
        if (v.kind == Node::Object)
            addSteps(plan, v);
        plan.steps[at].end = uint32_t(plan.steps.size());
    }
}

Plan planOf(Node const& doc)
{
    Plan plan;
    // Reserved whole, so that the keys' addresses stay put.
    plan.keys.reserve(keyBytes(doc));
    addSteps(plan, doc);
    return plan;
}

uint64_t readSteps(JSON::JIStream const& in, Plan::Step const* steps, uint32_t from, uint32_t to)
{
    uint64_t sum = 0;
    for (uint32_t i = from; i < to; ++i) {
        Plan::Step const& step = steps[i];
        ZOK::StringView const k = step.key;
        switch (step.kind) {
        default: sum += readScalar(in, k, step.kind); break;
        case Node::Object:
            sum += readSteps(in.ReadObject(k), steps, i + 1, step.end);
            i = step.end - 1;
            break;
        case Node::Strings:
            for (ZOK::StringView const& view : in.ReadStringViews(k))
                sum += bench::checksum(view.Data(), view.Size());
            break;
        case Node::Numbers:
            for (double d : in.ReadDoubles(k))
                sum += uint64_t(static_cast<long long>(d));
            break;
        }
    }
    return sum;
}

// Every value by its key, nested objects and arrays read through.
uint64_t read(JSON::JIStream const& in, Plan const& plan)
{
    return readSteps(in, plan.steps.data(), 0, uint32_t(plan.steps.size()));
}


// ---- the texts read, with members in the order given

void quoted(std::string& out, std::string const& s)
{
    out += '"';
    for (char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                out += escaped;
            } else {
                out += c;
            }
        }
    }
    out += '"';
}

void number(std::string& out, double d)
{
    char digits[32];
    std::snprintf(digits, sizeof digits, "%.17g", d);
    std::string n = digits;
    if (n.find_first_of(".e") == std::string::npos)
        n += ".0";
    out += n;
}

void natural(std::string& out, Node const& doc)
{
    out += '{';
    bool first = true;
    for (auto const& [key, v] : doc.members) {
        if (!first)
            out += ',';
        first = false;
        quoted(out, key);
        out += ':';
        switch (v.kind) {
        case Node::String: quoted(out, v.text); break;
        case Node::Integer: out += std::to_string(v.integer); break;
        case Node::Double: number(out, v.number); break;
        case Node::Boolean: out += v.flag ? "true" : "false"; break;
        case Node::Null: out += "null"; break;
        case Node::Object: natural(out, v); break;
        case Node::Strings:
            out += '[';
            for (size_t i = 0; i < v.strings.size(); ++i) {
                if (i)
                    out += ',';
                quoted(out, v.strings[i]);
            }
            out += ']';
            break;
        case Node::Numbers:
            out += '[';
            for (size_t i = 0; i < v.numbers.size(); ++i) {
                if (i)
                    out += ',';
                number(out, v.numbers[i]);
            }
            out += ']';
            break;
        }
    }
    out += '}';
}

std::string text(Node const& doc)
{
    std::string out;
    natural(out, doc);
    return out;
}

struct Corpus {
    std::vector<Node> docs;
    std::vector<Plan> plans;
    std::vector<std::string> texts;
    long long bytes = 0;
};

Corpus corpusOf(std::vector<Node> docs)
{
    Corpus c;
    c.docs = std::move(docs);
    for (Node const& d : c.docs) {
        c.plans.push_back(planOf(d));
        c.texts.push_back(text(d));
        c.bytes += static_cast<long long>(c.texts.back().size());
    }
    return c;
}

Corpus const& corpus(int which)
{
    static Corpus const all[3] = {corpusOf(commands()), corpusOf({settings()}), corpusOf({largeDocument()})};
    return all[which];
}

char const* const kCorpusNames[] = {"commands", "settings", "large"};

void label(benchmark::State& state, Corpus const& c, bench::Meter const& meter)
{
    state.counters["cpu_us_per_doc"] = meter.CpuUs() / double(state.iterations() * int64_t(c.texts.size()));
    state.SetBytesProcessed(state.iterations() * c.bytes);
    state.SetLabel(std::string(kCorpusNames[state.range(0)]) + " (" + std::to_string(c.bytes / static_cast<long long>(c.texts.size())) +
                   " bytes/doc)");
}

// A row over a corpus: one pass per document, given its text and its data.
template <void (*Pass)(std::string const& text, Node const& doc)>
void corpusRow(benchmark::State& state)
{
    Corpus const& c = corpus(static_cast<int>(state.range(0)));
    bench::Meter const meter;
    Counted const counted;
    for (auto _ : state) {
        for (size_t i = 0; i < c.docs.size(); ++i)
            Pass(c.texts[i], c.docs[i]);
    }
    label(state, c, meter);
}

// Brannock's read by key, which takes the keys from the document's plan.
void zokReadByKeyRow(benchmark::State& state)
{
    Corpus const& c = corpus(static_cast<int>(state.range(0)));
    bench::Meter const meter;
    Counted const counted;
    for (auto _ : state) {
        for (size_t i = 0; i < c.docs.size(); ++i) {
            JSON::JIStream in;
            in.Parse(ZOK::StringView(c.texts[i]));
            benchmark::DoNotOptimize(read(in, c.plans[i]));
        }
    }
    label(state, c, meter);
}

void zokParseDoc(std::string const& text, Node const&)
{
    JSON::JIStream in;
    benchmark::DoNotOptimize(in.Parse(ZOK::StringView(text)));
}

void zokReadTopDoc(std::string const& text, Node const& doc)
{
    JSON::JIStream in;
    in.Parse(ZOK::StringView(text));
    benchmark::DoNotOptimize(readTop(in, doc));
}

void zokWriteDoc(std::string const&, Node const& doc)
{
    JSON::JOStream out;
    write(out, doc);
    ZOK::Message m = out.ToMessage();
    benchmark::DoNotOptimize(m);
}

void zokWriteToStringDoc(std::string const&, Node const& doc)
{
    JSON::JOStream out;
    write(out, doc);
    std::string s = out.ToString();
    benchmark::DoNotOptimize(s);
}

// Copying a parsed document into a writer and producing its text.
void zokRoundTripDoc(std::string const& text, Node const&)
{
    JSON::JIStream in;
    in.Parse(ZOK::StringView(text));
    JSON::JOStream out(in);
    std::string s = out.ToString();
    benchmark::DoNotOptimize(s);
}

void numbersLabel(benchmark::State& state, bench::Meter const& meter)
{
    state.counters["cpu_us_per_doc"] = meter.CpuUs() / double(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(numbers().object.size()));
    state.SetLabel("50 MB numbers (" + std::to_string(numbers().object.size()) + " bytes/doc)");
}

uint64_t zokReadDoubles()
{
    JSON::JIStream in;
    in.Parse(ZOK::StringView(numbers().object.data(), static_cast<unsigned long>(numbers().object.size())));
    uint64_t sum = 0;
    for (double d : in.ReadDoubles("values"))
        sum += bits(d);
    return sum;
}

uint64_t zokElements()
{
    std::vector<JSON::JParser::Element> elements;
    ZOK::StringView const array = numbers().Array();
    JSON::JParser parser(array);
    if (!parser.ParseArray(elements))
        return 0;
    uint64_t sum = 0;
    bool error = false;
    for (JSON::JParser::Element const& e : elements)
        sum += bits(JSON::JParser(ZOK::StringView(array.Data() + e.first, static_cast<unsigned long>(e.last - e.first + 1))).Read<double>(error));
    return sum;
}

// A row over the numbers document: one sum of every number per iteration.
template <uint64_t (*Sum)()>
void numbersRow(benchmark::State& state)
{
    numbers();
    bench::Meter const meter;
    Counted const counted;
    for (auto _ : state)
        benchmark::DoNotOptimize(Sum());
    numbersLabel(state, meter);
}


#ifdef ZOK_BENCH_RAPIDJSON

template <bool Sorted, class Writer>
void rjWrite(Writer& w, Node const& doc);

// One member; a nested object is written as its parent is, sorted or not.
template <bool Sorted, class Writer>
void rjMember(Writer& w, std::string const& key, Node const& v)
{
    w.Key(key.data(), static_cast<rapidjson::SizeType>(key.size()));
    switch (v.kind) {
    case Node::String: w.String(v.text.data(), static_cast<rapidjson::SizeType>(v.text.size())); break;
    case Node::Integer: w.Int64(v.integer); break;
    case Node::Double: w.Double(v.number); break;
    case Node::Boolean: w.Bool(v.flag); break;
    case Node::Null: w.Null(); break;
    case Node::Object: rjWrite<Sorted>(w, v); break;
    case Node::Strings:
        w.StartArray();
        for (auto const& s : v.strings)
            w.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
        w.EndArray();
        break;
    case Node::Numbers:
        w.StartArray();
        for (double d : v.numbers)
            w.Double(d);
        w.EndArray();
        break;
    }
}

// Sorted writes each object's members in key order, as Brannock's writer does.
template <bool Sorted, class Writer>
void rjWrite(Writer& w, Node const& doc)
{
    w.StartObject();
    if constexpr (Sorted) {
        std::vector<Member const*> order;
        order.reserve(doc.members.size());
        for (Member const& m : doc.members)
            order.push_back(&m);
        std::stable_sort(order.begin(), order.end(), [](Member const* a, Member const* b) { return a->key < b->key; });
        for (Member const* m : order)
            rjMember<Sorted>(w, m->key, m->value);
    } else {
        for (auto const& [key, v] : doc.members)
            rjMember<Sorted>(w, key, v);
    }
    w.EndObject();
}

// Every value of the DOM, walked in document order.
uint64_t rjRead(rapidjson::Value const& v)
{
    switch (v.GetType()) {
    case rapidjson::kStringType:
        return bench::checksum(v.GetString(), v.GetStringLength());
    case rapidjson::kNumberType:
        return uint64_t(v.IsInt64() ? v.GetInt64() : static_cast<long long>(v.GetDouble()));
    case rapidjson::kTrueType: return 1;
    case rapidjson::kFalseType: return 0;
    case rapidjson::kNullType: return 1;
    case rapidjson::kObjectType: {
        uint64_t sum = 0;
        for (auto const& member : v.GetObject())
            sum += rjRead(member.value);
        return sum;
    }
    case rapidjson::kArrayType: {
        uint64_t sum = 0;
        for (auto const& element : v.GetArray())
            sum += rjRead(element);
        return sum;
    }
    }
    return 0;
}

// The same walk with each object's members taken in key order, as Brannock keeps them.
bool rjKeyLess(rapidjson::Value::ConstMemberIterator a, rapidjson::Value::ConstMemberIterator b)
{
    ZOK::StringView const x(a->name.GetString(), a->name.GetStringLength());
    ZOK::StringView const y(b->name.GetString(), b->name.GetStringLength());
    return x < y;
}

uint64_t rjReadSorted(rapidjson::Value const& v)
{
    if (v.IsArray()) {
        uint64_t sum = 0;
        for (auto const& element : v.GetArray())
            sum += rjReadSorted(element);
        return sum;
    }
    if (!v.IsObject())
        return rjRead(v);
    std::vector<rapidjson::Value::ConstMemberIterator> order;
    order.reserve(v.MemberCount());
    for (auto m = v.MemberBegin(); m != v.MemberEnd(); ++m)
        order.push_back(m);
    std::stable_sort(order.begin(), order.end(), rjKeyLess);
    uint64_t sum = 0;
    for (auto m : order)
        sum += rjReadSorted(m->value);
    return sum;
}

// Every top-level value; nested objects and arrays are only found.
uint64_t rjReadTop(rapidjson::Document const& d, Node const& doc)
{
    uint64_t sum = 0;
    for (auto const& [key, v] : doc.members) {
        auto const m = d.FindMember(rapidjson::StringRef(key.data(), static_cast<rapidjson::SizeType>(key.size())));
        if (m == d.MemberEnd())
            continue;
        switch (v.kind) {
        case Node::Object: sum += m->value.MemberCount(); break;
        case Node::Strings:
        case Node::Numbers: sum += m->value.Size(); break;
        default: sum += rjRead(m->value);
        }
    }
    return sum;
}

uint64_t rjNumbers(char const* text, size_t size, bool inObject)
{
    rapidjson::Document d;
    d.Parse(text, size);
    rapidjson::Value const& array = inObject ? d["values"] : d;
    uint64_t sum = 0;
    for (auto const& element : array.GetArray())
        sum += bits(element.GetDouble());
    return sum;
}

uint64_t rjReadDoubles()
{
    Numbers const& n = numbers();
    return rjNumbers(n.object.data(), n.object.size(), true);
}

uint64_t rjElements()
{
    ZOK::StringView const array = numbers().Array();
    return rjNumbers(array.Data(), array.Size(), false);
}

void rjParseDoc(std::string const& text, Node const&)
{
    rapidjson::Document d;
    d.Parse(text.data(), text.size());
    benchmark::DoNotOptimize(d.HasParseError());
}

void rjReadTopDoc(std::string const& text, Node const& doc)
{
    rapidjson::Document d;
    d.Parse(text.data(), text.size());
    benchmark::DoNotOptimize(rjReadTop(d, doc));
}

void rjReadDoc(std::string const& text, Node const&)
{
    rapidjson::Document d;
    d.Parse(text.data(), text.size());
    benchmark::DoNotOptimize(rjRead(d));
}

void rjSortReadDoc(std::string const& text, Node const&)
{
    rapidjson::Document d;
    d.Parse(text.data(), text.size());
    benchmark::DoNotOptimize(rjReadSorted(d));
}

template <bool Sorted>
void rjWriteDoc(std::string const&, Node const& doc)
{
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
    rjWrite<Sorted>(w, doc);
    benchmark::DoNotOptimize(buffer.GetString());
}

void rjWriteToStringDoc(std::string const&, Node const& doc)
{
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
    rjWrite<false>(w, doc);
    std::string s(buffer.GetString(), buffer.GetSize());
    benchmark::DoNotOptimize(s);
}

void rjRoundTripDoc(std::string const& text, Node const&)
{
    rapidjson::Document d;
    d.Parse(text.data(), text.size());
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
    d.Accept(w);
    std::string s(buffer.GetString(), buffer.GetSize());
    benchmark::DoNotOptimize(s);
}


#endif

using Row = void (*)(benchmark::State&);

// One pattern on some corpora, beside RapidJSON and, where Brannock sorts, beside RapidJSON
// with the same sort.
struct Pairing {
    char const* name;
    std::vector<int> corpora;
    Row brannock;
    Row rapidjson;
    Row rapidjsonSorted;
};

// Both readers must come to the same sum of every value, or one of them skipped some.
bool readersAgree()
{
#ifdef ZOK_BENCH_RAPIDJSON
    for (int which = 0; which < 3; ++which) {
        Corpus const& c = corpus(which);
        for (size_t i = 0; i < c.docs.size(); ++i) {
            JSON::JIStream in;
            in.Parse(ZOK::StringView(c.texts[i]));
            rapidjson::Document d;
            d.Parse(c.texts[i].data(), c.texts[i].size());
            uint64_t const ours = read(in, c.plans[i]);
            uint64_t const theirs = rjRead(d);
            if (ours != theirs || rjReadSorted(d) != theirs) {
                std::fprintf(stderr, "%s document %zu: read %llu, RapidJSON %llu\n", kCorpusNames[which], i,
                             static_cast<unsigned long long>(ours), static_cast<unsigned long long>(theirs));
                return false;
            }
        }
    }
#endif
    // Every number exactly as strtod reads it, by both of Brannock's ways.
    ZOK::StringView const array = numbers().Array();
    uint64_t expected = 0;
    for (char const* p = array.Data() + 1; *p != ']';) {
        char* end = nullptr;
        expected += bits(std::strtod(p, &end));
        p = *end == ',' ? end + 1 : end;
    }
    if (zokReadDoubles() != expected || zokElements() != expected) {
        std::fprintf(stderr, "numbers: ReadDoubles or Read<double> differs from strtod\n");
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    // The check reads every corpus; a profile of one row may do without it.
    if (!std::getenv("ZOK_BENCH_NO_CHECK") && !readersAgree())
        return 1;
#ifdef ZOK_BENCH_RAPIDJSON
#define ZOK_RJ(row) row
#else
#define ZOK_RJ(row) nullptr
#endif
    std::vector<int> const documents = {0, 1, 2};
    Pairing const pairings[] = {
        {"Read", documents, zokReadByKeyRow, ZOK_RJ(corpusRow<rjReadDoc>), ZOK_RJ(corpusRow<rjSortReadDoc>)},
        {"Parse", {1}, corpusRow<zokParseDoc>, ZOK_RJ(corpusRow<rjParseDoc>), nullptr},
        {"ReadTop", {1}, corpusRow<zokReadTopDoc>, ZOK_RJ(corpusRow<rjReadTopDoc>), nullptr},
        {"ReadDoubles", {3}, numbersRow<zokReadDoubles>, ZOK_RJ(numbersRow<rjReadDoubles>), nullptr},
        {"Elements", {3}, numbersRow<zokElements>, ZOK_RJ(numbersRow<rjElements>), nullptr},
        {"Write", documents, corpusRow<zokWriteDoc>, ZOK_RJ(corpusRow<rjWriteDoc<false>>), ZOK_RJ(corpusRow<rjWriteDoc<true>>)},
        {"WriteToString", documents, corpusRow<zokWriteToStringDoc>, ZOK_RJ(corpusRow<rjWriteToStringDoc>), nullptr},
        {"RoundTrip", documents, corpusRow<zokRoundTripDoc>, ZOK_RJ(corpusRow<rjRoundTripDoc>), nullptr}};
#undef ZOK_RJ
    // A fixed count of iterations, for bench/cycles.sh: ZOK_BENCH_ITERATIONS=N.
    char const* const fixed = std::getenv("ZOK_BENCH_ITERATIONS");
    auto add = [fixed](std::string const& name, Row row, int which) {
        benchmark::internal::Benchmark* b = benchmark::RegisterBenchmark(name.c_str(), row)->Arg(which);
        if (fixed)
            b->Iterations(std::atoll(fixed));
    };
    for (Pairing const& p : pairings) {
        for (int which : p.corpora) {
            add(std::string("Brannock/") + p.name, p.brannock, which);
            if (p.rapidjson)
                add(std::string("RapidJSON/") + p.name, p.rapidjson, which);
            if (p.rapidjsonSorted)
                add(std::string("RapidJSON+sort/") + p.name, p.rapidjsonSorted, which);
        }
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
