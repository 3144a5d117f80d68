#include "ZOKTestHttpServer.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <cstdlib>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace ZOK::test {

namespace {

constexpr int kStartBudgetMs = 15000;

// Reads the port line the server prints once it listens.
int readPort(int fd)
{
    std::string line;
    for (int waited = 0; waited < kStartBudgetMs;) {
        pollfd p{fd, POLLIN, 0};
        int ready = poll(&p, 1, 100);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0) {
            waited += 100;
            continue;
        }
        char c;
        ssize_t n = read(fd, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return 0;
        if (c == '\n')
            return std::atoi(line.c_str());
        line += c;
    }
    return 0;
}

} // namespace

HttpTestServer::HttpTestServer(std::string const& certFile, std::string const& keyFile) : tls_(!certFile.empty())
{
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0)
        return;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return;
    }
    std::string script = std::string(BRANNOCK_SOURCE_DIR) + "/tests/support/http_test_server.py";
    std::vector<std::string> args{"/usr/bin/python3", script};
    if (tls_) {
        args.push_back(certFile);
        args.push_back(keyFile);
    }
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    stdinFd_ = in[1];
    if (pid_ > 0)
        port_ = readPort(out[0]);
    close(out[0]);
}

HttpTestServer::~HttpTestServer()
{
    if (stdinFd_ >= 0)
        close(stdinFd_);
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}

std::string HttpTestServer::Url(std::string const& path) const
{
    return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_) + path;
}

} // namespace ZOK::test
