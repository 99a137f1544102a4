#include "tests/support/mockcloud/MockCloud.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace zvtest {

namespace {

// Reads the first line the child prints ("PORT <n>"), waiting at most timeoutMs.
uint16_t readPortLine(int fd, int timeoutMs)
{
    std::string line;
    while (line.find('\n') == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, timeoutMs);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return 0;
        char buf[64];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return 0;
        line.append(buf, static_cast<size_t>(n));
    }
    unsigned port = 0;
    if (std::sscanf(line.c_str(), "PORT %u", &port) != 1 || port == 0 || port > 65535)
        return 0;
    return static_cast<uint16_t>(port);
}

bool sendAll(int fd, const std::string &data)
{
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

MockCloud::MockCloud(const std::string &apiKey, const std::string &apiSecret)
{
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0)
        return;
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);

    std::string script = ZV_MOCKCLOUD_SCRIPT;
    std::string key = apiKey;
    std::string secret = apiSecret;
    char python[] = "python3";
    char keyFlag[] = "--api-key";
    char secretFlag[] = "--api-secret";
    char *argv[] = {python, script.data(), keyFlag, key.data(), secretFlag, secret.data(), nullptr};
    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, "python3", &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    if (rc != 0) {
        ::close(in[1]);
        ::close(out[0]);
        return;
    }
    pid_ = pid;
    stdinFd_ = in[1];
    port_ = readPortLine(out[0], 20000);
    ::close(out[0]);
}

MockCloud::~MockCloud()
{
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        if (stdinFd_ >= 0)
            ::close(stdinFd_);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    } else if (stdinFd_ >= 0) {
        ::close(stdinFd_);
    }
}

std::string MockCloud::baseUrl() const
{
    return "http://127.0.0.1:" + std::to_string(port_);
}

std::string MockCloud::serverUrl() const
{
    return baseUrl() + "/api/";
}

std::string MockCloud::timeHostUrl() const
{
    return baseUrl() + "/time/";
}

MockCloud::Reply MockCloud::request(const std::string &method, const std::string &path,
                                    const std::string &body, const std::string &extraHeaders)
{
    Reply reply;
    if (!ok())
        return reply;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return reply;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return reply;
    }
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\nConnection: close\r\n" + extraHeaders + "\r\n" + body;
    std::string raw;
    if (sendAll(fd, req)) {
        char buf[65536];
        for (;;) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            raw.append(buf, static_cast<size_t>(n));
        }
    }
    ::close(fd);
    int status = 0;
    if (std::sscanf(raw.c_str(), "HTTP/1.%*d %d", &status) != 1)
        return reply;
    size_t headerEnd = raw.find("\r\n\r\n");
    reply.status = status;
    if (headerEnd != std::string::npos)
        reply.body = raw.substr(headerEnd + 4);
    return reply;
}

bool MockCloud::setState(const std::string &json)
{
    return request("POST", "/_mock/state", json).status == 200;
}

bool MockCloud::addRoute(const std::string &json)
{
    return request("POST", "/_mock/route", json).status == 200;
}

bool MockCloud::reset()
{
    return request("POST", "/_mock/reset").status == 200;
}

std::string MockCloud::requestLog()
{
    return request("GET", "/_mock/log").body;
}

std::string MockCloud::records()
{
    return request("GET", "/_mock/records").body;
}

MockCloud::Reply MockCloud::timeline(long long recordId)
{
    return request("GET", "/_mock/timeline/" + std::to_string(recordId));
}

}  // namespace zvtest
