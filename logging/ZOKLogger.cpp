#include "ZOKLogger.h"

#include "ZOKClock.h"
#include "ZOKEnvironment.h"
#include "ZOKEventRecord.h"
#include "ZOKLoggerHost.h"
#include "ZOKLogWriter.h"

#include <atomic>
#include <cstring>
#include <iostream>
#include <mutex>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

namespace ZOK {

namespace {

std::atomic<LoggerHost*> installedHost{nullptr};

// The six providers that the embedded file serves, in this order.
std::vector<std::string> embeddedProviders()
{
    return {"runmesh_zok", "runmesh_pxn", "runmesh_pxn_queuing", "runmesh_elasc", "runmesh_users", "runmesh_pxn_graph"};
}

// Records are made on the emitters' threads and freed on the logger node's (or an I/O
// thread's): handed back to the allocator from another thread, every block costs it more
// than the rest of the record. A short record is copied into a record made with its bytes,
// whose blocks are reused in runs across threads; a long one, rare, goes as written.
Binary recordOf(BinaryWriter& writer)
{
    constexpr uint64_t kShort = 512;
    uint64_t size = 0;
    char* bytes = writer.CreateBinary(size);
    char* block = nullptr;
    Binary record = bytes && size <= kShort ? Binary::Make(size, &block) : Binary();
    if (!block)
        return Binary(bytes, size, deallocateArrayChar);
    std::memcpy(block, bytes, size);
    // Freed on the thread that took it: the allocator's cheap case.
    deallocateArrayChar(bytes);
    return record;
}

class Logger {
public:
    ~Logger() { FreeContext(true); }

    // Chooses the mode and starts it; the logger is initialised when a link exists.
    void Init()
    {
        std::lock_guard<std::mutex> guard(lock_);
        LogProvider const provider = GetLogProvider();
        LoggerHost* const host = installedHost.load();
        // Taken once: emitters of an earlier start may still read it.
        if (!sourceTaken_) {
            source_ = currentEventSource();
            sourceTaken_ = true;
        }
        counter_.store(1);
        url_.clear();
        std::unique_ptr<LoggerLink> link;
        if (host && host->HasHypervisor(context_, provider)) {
            link = host->ConnectToHypervisor(context_);
            if (!link)
                std::cerr << "Failed to start logger node in hypervisor mode!" << std::endl;
        } else if (provider == LogProvider::Url) {
            url_ = GetLogUrl();
            if (host)
                link = host->ConnectToUrl(context_, url_);
        } else {
            link = StartEmbedded(host);
            if (!link)
                std::cerr << "ERROR: Failed to start the embedded logger node!" << std::endl;
        }
        link_ = std::move(link);
        initialised_.store(link_ != nullptr);
    }

    void Log(LogLevel level, char const* provider, char const* event, logger::PayloadWriter const& write)
    {
        if (!initialised_.load(std::memory_order_acquire) || closing_.load(std::memory_order_acquire) ||
            LinkClosing::OnThisThread())
            return;
        BinaryWriter writer(512);
        EventStamp const stamp = stampNow(counter_.fetch_add(1, std::memory_order_relaxed));
        if (!writeEventHeader(writer, source_, stamp, static_cast<int>(level), provider, event) || !write(writer))
            return;
        Binary record = recordOf(writer);
        std::lock_guard<std::mutex> guard(lock_);
        if (link_ && link_->Open() && !closing_.load())
            link_->Send(std::move(record));
    }

    void FreeContext(bool atExit = false)
    {
        initialised_.store(false);
        std::unique_ptr<LoggerLink> link;
        {
            std::lock_guard<std::mutex> guard(lock_);
            closing_.store(true);
            link = std::move(link_);
            if (link)
                link->Close(atExit);
            closing_.store(false);
        }
        link.reset();
        context_.reset();
    }

    void SetContext(std::shared_ptr<ContextImpl>&& context)
    {
        if (initialised_.load())
            return;
        context_ = std::move(context);
        Init();
    }

    void SetUrl(char const* url)
    {
        if (!initialised_.load())
            return;
        // Destroyed after the lock is released: the link's context flushes the logger as
        // it goes, which would wait on this lock.
        std::unique_ptr<LoggerLink> retired;
        std::lock_guard<std::mutex> guard(lock_);
        if (link_) {
            closing_.store(true);
            link_->Close(false);
            closing_.store(false);
        }
        url_ = url ? url : "";
        retired = std::move(link_);
        if (LoggerHost* host = installedHost.load(); host && !url_.empty()) {
            link_ = host->ConnectToUrl(context_, url_);
            if (link_)
                link_->WaitConnected(10000);
        }
    }

    void Flush(bool sync)
    {
        if (!initialised_.load())
            return;
        std::lock_guard<std::mutex> guard(lock_);
        if (!link_ || !link_->Open())
            return;
        if (sync)
            link_->Sync(10000);
        else
            link_->Flush(10000);
    }

private:
    std::unique_ptr<LoggerLink> StartEmbedded(LoggerHost* host)
    {
        std::filesystem::path const folder = logger::embeddedLogFolder(GetLogHome());
        if (folder.empty())
            return nullptr;
        EmbeddedLoggerSettings settings;
        settings.level = GetLogLevel();
        std::tm const start = localtime(static_cast<long>(std::time(nullptr)));
        std::string const path = (folder / logger::embeddedLogFileName(source_.procname, start, source_.pid)).string();
        settings.events[path] = embeddedProviders();
        return host ? host->StartEmbedded(context_, settings) : nullptr;
    }

    // Read by emitters without the lock.
    std::atomic<bool> initialised_{false};
    std::atomic<bool> closing_{false};
    std::atomic<uint8_t> counter_{1};
    EventSource source_; // written by the first Init, before initialised is set
    bool sourceTaken_ = false;

    std::mutex lock_; // serialises sending, connecting, flushing and closing
    std::unique_ptr<LoggerLink> link_;
    std::string url_;
    std::shared_ptr<ContextImpl> context_;
};

// The one logger, built at the first call. A thread that logs while it starts the logger
// (a failed launch reporting its error, say) has its event dropped instead of waiting on
// itself; other threads wait for the start.
struct LoggerSlot {
    std::mutex mutex;
    std::atomic<Logger*> logger{nullptr};
    std::atomic<std::thread::id> starting{};
};

LoggerSlot& slot()
{
    static LoggerSlot s;
    return s;
}

Logger* GetLogger(bool start)
{
    LoggerSlot& s = slot();
    if (Logger* existing = s.logger.load(std::memory_order_acquire))
        return existing;
    if (s.starting.load() == std::this_thread::get_id())
        return nullptr;
    std::lock_guard<std::mutex> guard(s.mutex);
    if (Logger* existing = s.logger.load())
        return existing;
    s.starting.store(std::this_thread::get_id());
    static Logger instance;
    if (start)
        instance.Init();
    s.starting.store(std::thread::id());
    s.logger.store(&instance, std::memory_order_release);
    return &instance;
}

} // namespace

int& LinkClosing::Depth()
{
    thread_local int depth = 0;
    return depth;
}

void setLoggerHost(LoggerHost* host)
{
    installedHost.store(host);
}

namespace logger {

void Log(LogLevel level, char const* provider, char const* event, PayloadWriter const& write)
{
    if (Logger* l = GetLogger(true))
        l->Log(level, provider, event, write);
}

void WaitForContext()
{
    GetLogger(false);
}

void SetContext(std::shared_ptr<ContextImpl>&& context)
{
    if (Logger* l = GetLogger(false))
        l->SetContext(std::move(context));
}

void FreeContext()
{
    if (Logger* l = GetLogger(false))
        l->FreeContext();
}

void SetUrl(char const* url)
{
    if (Logger* l = GetLogger(true))
        l->SetUrl(url);
}

void Flush()
{
    if (Logger* l = GetLogger(true))
        l->Flush(false);
}

void Sync()
{
    if (Logger* l = GetLogger(true))
        l->Flush(true);
}

std::string embeddedLogFileName(std::string const& procname, std::tm const& localStart, unsigned pid)
{
    char when[32];
    std::strftime(when, sizeof when, "%Y.%m.%d-%H.%M.%S", &localStart);
    return std::filesystem::path(procname).stem().string() + "_" + when + "_" + std::to_string(pid) + ".log";
}

std::filesystem::path embeddedLogFolder(std::filesystem::path const& home)
{
    if (!home.empty())
        return privateLogFolder(home);
    std::error_code error;
    std::filesystem::path const temporary = std::filesystem::temp_directory_path(error);
    if (error)
        return {};
    // The temporary folder is anyone's, whatever its modes say.
    return privateLogFolder(temporary, true);
}

} // namespace logger
} // namespace ZOK
