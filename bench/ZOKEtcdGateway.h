// etcd for the store benchmark: a cluster of one or three members started on free loopback
// ports with their data in a tmpfs folder, stopped and removed with the object, and a client
// of its v3 HTTP/JSON gateway over one kept-alive connection (keys and values in Base64, as
// the gateway takes them).
#pragma once

#include "ZOKBinary.h"
#include "ZOKJIStream.h"
#include "ZOKTestHypervisorProgram.h"
#include "ZOKTestProcess.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace bench {

// A fresh folder in /dev/shm, removed with its contents.
class TmpfsFolder {
public:
    explicit TmpfsFolder(char const* prefix)
    {
        std::string pattern = std::string("/dev/shm/") + prefix + "-XXXXXX";
        if (char const* made = mkdtemp(pattern.data()))
            path_ = made;
    }
    ~TmpfsFolder()
    {
        std::error_code ignored;
        if (!path_.empty())
            std::filesystem::remove_all(path_, ignored);
    }
    TmpfsFolder(TmpfsFolder const&) = delete;
    TmpfsFolder& operator=(TmpfsFolder const&) = delete;
    std::string const& Path() const { return path_; }

private:
    std::string path_;
};

// The program's path along PATH, or empty.
inline std::string programOnPath(char const* name)
{
    char const* path = std::getenv("PATH");
    std::string const dirs = path ? path : "/usr/bin";
    for (size_t start = 0; start <= dirs.size();) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        std::string const candidate = dirs.substr(start, end - start) + "/" + name;
        if (end > start && access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return {};
}

// One HTTP/1.1 connection to 127.0.0.1:port, kept alive from request to request; every
// read and write gives up after kIoLimitMs.
class EtcdGateway {
public:
    static constexpr int kIoLimitMs = 10000;

    explicit EtcdGateway(int port) : host_("127.0.0.1:" + std::to_string(port))
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(uint16_t(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int const on = 1;
        timeval const limit{kIoLimitMs / 1000, 0};
        if (fd_ < 0 || setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0 ||
            setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0 ||
            setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0 ||
            connect(fd_, reinterpret_cast<sockaddr const*>(&address), sizeof address) != 0) {
            Close();
        }
    }
    ~EtcdGateway() { Close(); }
    EtcdGateway(EtcdGateway const&) = delete;
    EtcdGateway& operator=(EtcdGateway const&) = delete;

    bool Connected() const { return fd_ >= 0; }

    // One key's new value.
    bool Put(uint64_t key, char const* value, size_t size)
    {
        body_.assign(R"({"key":")");
        AppendKey(key);
        body_ += R"(","value":")";
        body_ += ZOK::Binary::ToBase64(value, size);
        body_ += "\"}";
        return Post("/v3/kv/put");
    }

    // One transaction of count puts, keys [first, first + count), values from value(k, out).
    template <class Value>
    bool Txn(uint64_t first, long count, Value const& value)
    {
        body_.assign(R"({"success":[)");
        for (long k = 0; k < count; ++k) {
            body_ += k ? R"(,{"requestPut":{"key":")" : R"({"requestPut":{"key":")";
            AppendKey(first + uint64_t(k));
            body_ += R"(","value":")";
            ZOK::Binary const v = value(first + uint64_t(k));
            body_ += v.ToBase64();
            body_ += "\"}}";
        }
        body_ += "]}";
        return Post("/v3/kv/txn");
    }

    // A serializable read of key (from the member's own state, no consensus round): its
    // value decoded into out, false when absent.
    bool Range(uint64_t key, ZOK::Binary& out)
    {
        body_.assign(R"({"key":")");
        AppendKey(key);
        body_ += R"(","serializable":true})";
        if (!Post("/v3/kv/range"))
            return false;
        JSON::JIStream answer;
        if (!answer.Parse(ZOK::StringView(response_)))
            return false;
        std::vector<JSON::JIStream> const kvs = answer.ReadObjects("kvs");
        if (kvs.empty())
            return false;
        out = kvs.front().ReadBinary("value");
        return true;
    }

private:
    void Close()
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }

    // The key's eight bytes, in Base64.
    void AppendKey(uint64_t key) { body_ += ZOK::Binary::ToBase64(reinterpret_cast<char const*>(&key), sizeof key); }

    // Sends body_ to path and reads the whole answer into response_; true for status 200.
    bool Post(char const* path)
    {
        if (fd_ < 0)
            return false;
        request_.assign("POST ");
        request_ += path;
        request_ += " HTTP/1.1\r\nHost: ";
        request_ += host_;
        request_ += "\r\nContent-Type: application/json\r\nContent-Length: ";
        request_ += std::to_string(body_.size());
        request_ += "\r\n\r\n";
        request_ += body_;
        if (!SendAll() || !ReadAnswer()) {
            Close();
            return false;
        }
        return status_ == 200;
    }

    bool SendAll()
    {
        for (size_t sent = 0; sent < request_.size();) {
            ssize_t const n = send(fd_, request_.data() + sent, request_.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            sent += size_t(n);
        }
        return true;
    }

    // Status line, headers, and a body of Content-Length bytes or in chunks.
    bool ReadAnswer()
    {
        size_t headerEnd;
        while ((headerEnd = in_.find("\r\n\r\n")) == std::string::npos)
            if (!Fill())
                return false;
        std::string const head = in_.substr(0, headerEnd);
        in_.erase(0, headerEnd + 4);
        if (head.compare(0, 9, "HTTP/1.1 ") != 0 || head.size() < 12)
            return false;
        status_ = std::atoi(head.c_str() + 9);
        std::string lower(head);
        for (char& c : lower)
            c = char(std::tolower(static_cast<unsigned char>(c)));
        response_.clear();
        size_t const length = lower.find("\r\ncontent-length:");
        if (length != std::string::npos) {
            size_t const size = std::strtoul(lower.c_str() + length + 17, nullptr, 10);
            return Take(size);
        }
        if (lower.find("\r\ntransfer-encoding: chunked") == std::string::npos)
            return false;
        for (;;) {
            size_t lineEnd;
            while ((lineEnd = in_.find("\r\n")) == std::string::npos)
                if (!Fill())
                    return false;
            size_t const chunk = std::strtoul(in_.c_str(), nullptr, 16);
            in_.erase(0, lineEnd + 2);
            if (!Take(chunk) || !Skip(2))
                return false;
            if (chunk == 0)
                return true;
        }
    }

    // size bytes of the input appended to response_.
    bool Take(size_t size)
    {
        while (in_.size() < size)
            if (!Fill())
                return false;
        response_.append(in_, 0, size);
        in_.erase(0, size);
        return true;
    }
    bool Skip(size_t size)
    {
        while (in_.size() < size)
            if (!Fill())
                return false;
        in_.erase(0, size);
        return true;
    }
    bool Fill()
    {
        char buffer[16384];
        ssize_t const n = recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0)
            return false;
        in_.append(buffer, size_t(n));
        return true;
    }

    std::string host_;
    int fd_ = -1;
    int status_ = 0;
    std::string body_;
    std::string request_;
    std::string in_;
    std::string response_;
};

// An etcd cluster of `members` members on free loopback ports, each with its data and log in
// a folder of one tmpfs folder; killed, reaped and removed with the object. Ok() once the
// first member has answered a put, which takes a quorum. Clients speak to the first member.
class EtcdCluster {
public:
    static constexpr int kStartLimitMs = 20000;

    explicit EtcdCluster(int members) : folder_("zokstorebench-etcd"), processes_(size_t(members))
    {
        std::string const program = programOnPath("etcd");
        if (program.empty() || folder_.Path().empty())
            return;
        std::vector<std::string> clients;
        std::vector<std::string> peers;
        std::string cluster;
        for (int m = 0; m < members; ++m) {
            clients.push_back("http://127.0.0.1:" + std::to_string(ZOK::test::freePort()));
            peers.push_back("http://127.0.0.1:" + std::to_string(ZOK::test::freePort()));
            cluster += (m ? ",m" : "m") + std::to_string(m) + "=" + peers.back();
        }
        port_ = std::atoi(clients[0].c_str() + clients[0].rfind(':') + 1);
        for (int m = 0; m < members; ++m) {
            std::string const name = "m" + std::to_string(m);
            std::string const dir = folder_.Path() + "/" + name;
            if (!processes_[size_t(m)].Start({program, "--name", name, "--data-dir", dir, "--listen-client-urls",
                                              clients[size_t(m)], "--advertise-client-urls", clients[size_t(m)],
                                              "--listen-peer-urls", peers[size_t(m)], "--initial-advertise-peer-urls",
                                              peers[size_t(m)], "--initial-cluster", cluster,
                                              "--initial-cluster-state", "new", "--logger", "zap", "--log-level",
                                              "error", "--log-outputs", dir + ".log"}))
                return;
        }
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartLimitMs);
        while (std::chrono::steady_clock::now() < deadline) {
            EtcdGateway probe(port_);
            char const none = 0;
            if (probe.Connected() && probe.Put(0, &none, 0)) {
                ok_ = true;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ~EtcdCluster()
    {
        for (ZOK::test::Process& process : processes_)
            process.Kill();
    }
    EtcdCluster(EtcdCluster const&) = delete;
    EtcdCluster& operator=(EtcdCluster const&) = delete;

    bool Ok() const { return ok_; }
    char const* Why() const
    {
        return programOnPath("etcd").empty() ? "etcd is not installed: make bench-deps installs etcd-server"
                                             : "etcd did not start";
    }
    int Port() const { return port_; }
    std::vector<int> Pids() const
    {
        std::vector<int> pids;
        for (ZOK::test::Process const& process : processes_)
            pids.push_back(process.Pid());
        return pids;
    }

private:
    TmpfsFolder folder_;
    std::vector<ZOK::test::Process> processes_;
    int port_ = -1;
    bool ok_ = false;
};

// The cluster of one member, and of three.
struct EtcdMember : EtcdCluster {
    EtcdMember() : EtcdCluster(1) {}
};
struct EtcdThree : EtcdCluster {
    EtcdThree() : EtcdCluster(3) {}
};

} // namespace bench
