// The cost of one trace event: at the emitter with logging disabled and with the embedded
// logger (the logger node writing the lines on its own threads), and the lines per second
// that the logger node writes; beside spdlog's asynchronous file logger writing the same
// line (when spdlog is installed). CPU time of the whole process, consumers included:
// each row waits, in its loop, for its consumer to have every line sent in its file's
// buffer (the barrier of zokFlushLoggerNode; spdlog's sink counts them).
#include "ZOKEnvironment.h"
#include "ZOKLoggerLib.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include <unistd.h>

#ifdef BRANNOCK_BENCH_SPDLOG
#include <spdlog/async.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#endif

using namespace ZOK;

namespace {

constexpr int kBatch = 1000;

// Made at the first call, removed with what the rows wrote once they have run.
struct BenchFolder {
    std::string path;
    bool made = false;
};

BenchFolder& benchFolderOnce()
{
    static BenchFolder folder = [] {
        char path[] = "/tmp/zoklogbench.XXXXXX";
        char const* made = mkdtemp(path);
        return made ? BenchFolder{made, true} : BenchFolder{"/tmp", false};
    }();
    return folder;
}

std::string benchFolder()
{
    return benchFolderOnce().path;
}

// The files may still be open (the loggers write their last lines at exit): unlinked,
// they go once closed.
void removeBenchFolder()
{
    BenchFolder const& folder = benchFolderOnce();
    if (!folder.made)
        return;
    std::error_code error;
    std::filesystem::remove_all(folder.path, error);
}

// The logger exists but is not started: every event is dropped at once.
void startDisabled()
{
    static bool const once = [] {
        LoggerLib::zokLoggerNodeWaitForContext();
        return true;
    }();
    (void)once;
}

// The embedded logger, its file in the bench folder; started after the disabled rows ran.
void startEmbedded()
{
    static bool const once = [] {
        setenv("ZOKLOG", "EMBEDDED", 1);
        setenv("ZOKLOG_HOME", benchFolder().c_str(), 1);
        LoggerLib::zokLoggerNodeWaitForContext();
        LoggerLib::zokSetLoggerNodeContext(nullptr);
        return true;
    }();
    (void)once;
}

void OursDisabled(benchmark::State& state)
{
    startDisabled();
    int i = 0;
    for (auto _ : state)
        LoggerLib::zokNodeCreation("pool1", ++i);
    state.SetItemsProcessed(state.iterations());
}

void OursEmit(benchmark::State& state)
{
    startEmbedded();
    int i = 0;
    for (auto _ : state) {
        LoggerLib::zokNodeCreation("pool1", ++i);
        if ((i & 1023) == 0)
            LoggerLib::zokFlushLoggerNode();
    }
    LoggerLib::zokFlushLoggerNode();
    state.SetItemsProcessed(state.iterations());
}

void OursLines(benchmark::State& state)
{
    startEmbedded();
    int i = 0;
    for (auto _ : state) {
        for (int k = 0; k < kBatch; ++k)
            LoggerLib::zokNodeCreation("pool1", ++i);
        LoggerLib::zokFlushLoggerNode();
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

#ifdef BRANNOCK_BENCH_SPDLOG

// A buffered file, as the logger node's, that counts the lines it was given.
class CountingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    // The logger node's buffer size in the embedded mode: the file is written as often.
    explicit CountingFileSink(std::string const& path) : file_(std::fopen(path.c_str(), "a"))
    {
        if (file_)
            std::setvbuf(file_, nullptr, _IOFBF, 16000);
    }
    ~CountingFileSink() override
    {
        if (file_)
            std::fclose(file_);
    }
    // Blocks until lines lines are in the file's buffer. spdlog's flush does not wait for its
    // queue, so the sink wakes this waiter itself, as the logger node answers a sync.
    void WaitFor(uint64_t lines)
    {
        awaited_.store(lines);
        std::unique_lock lock(mutex_);
        drained_.wait(lock, [&] { return written_.load() >= lines; });
        awaited_.store(kNone);
    }

protected:
    void sink_it_(spdlog::details::log_msg const& msg) override
    {
        spdlog::memory_buf_t line;
        formatter_->format(msg, line);
        std::fwrite(line.data(), 1, line.size(), file_);
        // Sequentially consistent with the waiter's store of awaited_ and its load of written_:
        // one of the two sees the other, so no wake-up is lost.
        if (written_.fetch_add(1) + 1 >= awaited_.load()) {
            std::lock_guard lock(mutex_);
            drained_.notify_one();
        }
    }
    void flush_() override { std::fflush(file_); }

private:
    static constexpr uint64_t kNone = ~uint64_t(0);
    std::FILE* file_;
    std::atomic<uint64_t> written_{0};
    std::atomic<uint64_t> awaited_{kNone};
    std::mutex mutex_;
    std::condition_variable drained_;
};

// The line's two header values that spdlog has no flag for, made as the logger node makes
// them: the packet counter (1, 2, ..., 255, 0, ...) and the level's name.
class PacketSeqNumFlag final : public spdlog::custom_flag_formatter {
public:
    void format(spdlog::details::log_msg const&, std::tm const&, spdlog::memory_buf_t& dest) override
    {
        fmt::format_int const text(static_cast<unsigned>(counter_++));
        dest.append(text.data(), text.data() + text.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<PacketSeqNumFlag>(); }

private:
    uint8_t counter_ = 1;
};

class LevelNameFlag final : public spdlog::custom_flag_formatter {
public:
    void format(spdlog::details::log_msg const& msg, std::tm const&, spdlog::memory_buf_t& dest) override
    {
        std::string_view name = "TRACE_UNKNOWN (0)";
        switch (msg.level) {
        case spdlog::level::critical: name = "TRACE_CRIT (2)"; break;
        case spdlog::level::err: name = "TRACE_ERR (3)"; break;
        case spdlog::level::warn: name = "TRACE_WARNING (4)"; break;
        case spdlog::level::info: name = "TRACE_INFO (6)"; break;
        case spdlog::level::debug: name = "TRACE_DEBUG (14)"; break;
        default: break;
        }
        dest.append(name.data(), name.data() + name.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelNameFlag>(); }
};

struct Spdlog {
    std::shared_ptr<CountingFileSink> sink;
    std::shared_ptr<spdlog::async_logger> logger;
    uint64_t sent = 0;

    Spdlog()
    {
        spdlog::init_thread_pool(8192, 1);
        sink = std::make_shared<CountingFileSink>(benchFolder() + "/spdlog.log");
        logger = std::make_shared<spdlog::async_logger>("bench", sink, spdlog::thread_pool(),
                                                        spdlog::async_overflow_policy::block);
        std::string const host = getHostname(true);
        // The logger node's line, byte for byte: UTC time, its level names, its packet
        // counter; the thread id stands for cpu_id as it does in the event header.
        auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
        formatter->add_flag<PacketSeqNumFlag>('*').add_flag<LevelNameFlag>('&');
        formatter->set_pattern("timestamp = %Y-%m-%d %H:%M:%S.%F, trace:hostname = " + host +
                               ", trace:domain = zokloggernode, loglevel = %&, name = runmesh_zok:node_creation, "
                               "stream.packet.context = { packet_seq_num = %*, cpu_id = %t }, stream.event.context = { "
                               "procname = ZOKLoggerBench, vpid = %P, vtid = %t }, event.fields = { %v }");
        logger->set_formatter(std::move(formatter));
    }
    void Log(int i)
    {
        logger->info("message = \"{}\", index = {}, version = {}", "pool1", i, 1);
        ++sent;
    }
    // The consumer's end: every line sent is in the file's buffer.
    void Wait() { sink->WaitFor(sent); }
};

Spdlog& spd()
{
    static Spdlog s;
    return s;
}

void SpdlogDisabled(benchmark::State& state)
{
    Spdlog& s = spd();
    s.logger->set_level(spdlog::level::off);
    int i = 0;
    for (auto _ : state)
        s.logger->info("message = \"{}\", index = {}, version = {}", "pool1", ++i, 1);
    s.logger->set_level(spdlog::level::info);
    state.SetItemsProcessed(state.iterations());
}

void SpdlogEmit(benchmark::State& state)
{
    Spdlog& s = spd();
    int i = 0;
    for (auto _ : state) {
        s.Log(++i);
        if ((i & 1023) == 0)
            s.Wait();
    }
    s.Wait();
    state.SetItemsProcessed(state.iterations());
}

void SpdlogLines(benchmark::State& state)
{
    Spdlog& s = spd();
    int i = 0;
    for (auto _ : state) {
        for (int k = 0; k < kBatch; ++k)
            s.Log(++i);
        s.Wait();
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

#endif

} // namespace

// Rows alternate between the two libraries.
BENCHMARK(OursDisabled)->MeasureProcessCPUTime();
#ifdef BRANNOCK_BENCH_SPDLOG
BENCHMARK(SpdlogDisabled)->MeasureProcessCPUTime();
#endif
BENCHMARK(OursEmit)->MeasureProcessCPUTime();
#ifdef BRANNOCK_BENCH_SPDLOG
BENCHMARK(SpdlogEmit)->MeasureProcessCPUTime();
#endif
BENCHMARK(OursLines)->MeasureProcessCPUTime()->UseRealTime();
#ifdef BRANNOCK_BENCH_SPDLOG
BENCHMARK(SpdlogLines)->MeasureProcessCPUTime()->UseRealTime();
#endif

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    removeBenchFolder();
    return 0;
}
