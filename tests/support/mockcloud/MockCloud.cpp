/*
 * Runs a Python mock cloud server as a child process and drives it over loopback HTTP. The
 * constructor can write a self-signed certificate to a temporary directory, spawns the script with
 * the API key, secret and TLS files, and blocks until it has read the port numbers the child
 * prints. Each request opens a fresh connection to the plain port, and the helpers configure the
 * server by posting JSON to its /_mock/ endpoints. The destructor terminates and reaps the child
 * and removes the certificate files.
 */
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

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <memory>

extern char **environ;

namespace zvtest {

namespace {

// How long the child may stay silent before its start counts as stuck. Its start (the
// interpreter, its imports, TLS) takes a second of processor time; on a loaded two-core machine
// that has been seen to take half a minute and more, so only a child that is stuck reaches this.
constexpr int kSilenceMs = 180000;

// Reads one line the child prints ("<word> <n>"), waiting at most timeoutMs for each byte; 0 when
// the child ends or stays silent that long.
uint16_t readPortLine(int fd, const char *word, int timeoutMs) {
    std::string line;
    char c = 0;
    while (c != '\n') {
        pollfd p{fd, POLLIN, 0};
        // The timeout restarts for every byte, so a slowly printing child is waited on as long as
        // bytes keep coming.
        int r = ::poll(&p, 1, timeoutMs);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return 0;
        ssize_t n = ::read(fd, &c, 1);  // one byte at a time: the next line stays in the pipe
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return 0;
        line.push_back(c);
    }
    unsigned port = 0;
    const std::string format = std::string(word) + " %u";
    // With word PORT, the line "PORT 8080\n" yields 8080; a mismatched line, port 0 or a value
    // above 65535 yields 0, the same as failure.
    if (std::sscanf(line.c_str(), format.c_str(), &port) != 1 || port == 0 || port > 65535)
        return 0;
    return static_cast<uint16_t>(port);
}

// A self-signed certificate for 127.0.0.1 and its key (EC P-256), as PEM files.
bool writeSelfSignedCertificate(const std::string &certPath, const std::string &keyPath) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    if (!key || !cert)
        return false;
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    // Valid from an hour before now to a day after, so small clock differences do not reject it;
    // issuer equals subject below, making it self-signed.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600L * 24);
    X509_NAME *name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("127.0.0.1"), -1, -1,
                               0);
    X509_set_issuer_name(cert.get(), name);
    X509_set_pubkey(cert.get(), key.get());
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0)
        return false;
    bool ok = false;
    if (FILE *f = std::fopen(certPath.c_str(), "w")) {
        ok = PEM_write_X509(f, cert.get()) == 1;
        std::fclose(f);
    }
    if (FILE *f = std::fopen(keyPath.c_str(), "w")) {
        // The key is written with no cipher or passphrase; if the certificate write failed, ok
        // stays false.
        ok = ok && PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
        std::fclose(f);
    } else {
        ok = false;
    }
    return ok;
}

// A JSON string literal of text.
std::string jsonText(const std::string &text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

bool sendAll(int fd, const std::string &data) {
    size_t off = 0;
    while (off < data.size()) {
        // MSG_NOSIGNAL makes a send on a closed connection return an error instead of raising
        // SIGPIPE in the test process; partial sends advance the offset and loop.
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

MockCloud::MockCloud(const std::string &apiKey, const std::string &apiSecret, bool tls) {
    std::string certPath;
    std::string keyPath;
    if (tls) {
        char dirTemplate[] = "/tmp/zv-mockcloud-XXXXXX";
        // On any setup failure the constructor returns early, leaving the port at 0.
        if (!::mkdtemp(dirTemplate))
            return;
        tlsDir_ = dirTemplate;
        certPath = tlsDir_ + "/cert.pem";
        keyPath = tlsDir_ + "/key.pem";
        if (!writeSelfSignedCertificate(certPath, keyPath))
            return;
    }
    int in[2];
    int out[2];
    // Close-on-exec keeps these pipe ends out of the child; the dup2 copies onto its stdin and
    // stdout lack that flag, so the child keeps only those.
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
    char certFlag[] = "--tls-cert";
    char keyFileFlag[] = "--tls-key";
    // Without TLS, the nullptr in the seventh slot ends argv, so the child gets only python3, the
    // script, --api-key K and --api-secret S, and the certificate arguments after it are ignored.
    char *argv[] = {
        python,          script.data(), keyFlag,        key.data(), secretFlag, secret.data(), tls ? certFlag : nullptr,
        certPath.data(), keyFileFlag,   keyPath.data(), nullptr};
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
    port_ = readPortLine(out[0], "PORT", kSilenceMs);
    if (tls && port_ != 0) {
        tlsPort_ = readPortLine(out[0], "TLSPORT", kSilenceMs);
        // A missing TLS port fails the whole start by clearing the plain port as well; the child
        // keeps running and the destructor reaps it.
        if (tlsPort_ == 0)
            port_ = 0;
    }
    ::close(out[0]);
}

MockCloud::~MockCloud() {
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
    if (!tlsDir_.empty()) {
        ::unlink((tlsDir_ + "/cert.pem").c_str());
        ::unlink((tlsDir_ + "/key.pem").c_str());
        ::rmdir(tlsDir_.c_str());
    }
}

std::string MockCloud::baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string MockCloud::tlsBaseUrl() const {
    // Empty when the cloud was started without TLS or its TLS port never arrived.
    return tlsPort_ ? "https://127.0.0.1:" + std::to_string(tlsPort_) : std::string();
}

std::string MockCloud::serverUrl() const { return baseUrl() + "/api/"; }

std::string MockCloud::timeHostUrl() const { return baseUrl() + "/time/"; }

MockCloud::Reply MockCloud::request(const std::string &method, const std::string &path, const std::string &body,
                                    const std::string &extraHeaders) {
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
    // Connection: close lets the server end the response by closing, which is how the read loop
    // knows it has the whole reply; extraHeaders must end each header with CRLF, since the blank
    // line follows directly.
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
    // "HTTP/1.1 404 Not Found" gives 404; without a parseable status line the default Reply is
    // returned. The body is everything after the first blank line, taken as sent.
    if (std::sscanf(raw.c_str(), "HTTP/1.%*d %d", &status) != 1)
        return reply;
    size_t headerEnd = raw.find("\r\n\r\n");
    reply.status = status;
    if (headerEnd != std::string::npos)
        reply.body = raw.substr(headerEnd + 4);
    return reply;
}

bool MockCloud::setState(const std::string &json) { return request("POST", "/_mock/state", json).status == 200; }

bool MockCloud::addRoute(const std::string &json) { return request("POST", "/_mock/route", json).status == 200; }

bool MockCloud::reset() { return request("POST", "/_mock/reset").status == 200; }

std::string MockCloud::requestLog() { return request("GET", "/_mock/log").body; }

std::string MockCloud::records() { return request("GET", "/_mock/records").body; }

MockCloud::Reply MockCloud::timeline(long long recordId) {
    return request("GET", "/_mock/timeline/" + std::to_string(recordId));
}

std::string MockCloud::timelineData(long long recordId) {
    Reply r = request("GET", "/_mock/timeline/" + std::to_string(recordId) + "/data");
    return r.status == 200 ? r.body : std::string();
}

bool MockCloud::failNthRequest(const std::string &method, const std::string &pathPrefix, int nth, int status,
                               const std::string &body) {
    // skip counts matching requests to let through first: nth 3 passes two and fails the third,
    // once; nth 0 or below fails the first.
    return addRoute("{\"method\": " + jsonText(method) + ", \"path\": " + jsonText(pathPrefix) +
                    ", \"skip\": " + std::to_string(nth > 0 ? nth - 1 : 0) +
                    ", \"times\": 1, \"status\": " + std::to_string(status) + ", \"body\": " + jsonText(body) + "}");
}

bool MockCloud::answerSlowly(const std::string &pathPrefix, long long bytesPerSecond, double delaySeconds) {
    char delay[32];
    // The delay goes out with millisecond precision, so 1.5 becomes 1.500.
    std::snprintf(delay, sizeof delay, "%.3f", delaySeconds);
    return addRoute("{\"path\": " + jsonText(pathPrefix) + ", \"rate\": " + std::to_string(bytesPerSecond) +
                    ", \"delay\": " + delay + "}");
}

bool MockCloud::holdAnswers(const std::string &pathPrefix) {
    return addRoute("{\"path\": " + jsonText(pathPrefix) + ", \"hold\": true}");
}

bool MockCloud::releaseAnswers() { return request("POST", "/_mock/release").status == 200; }

}  // namespace zvtest
