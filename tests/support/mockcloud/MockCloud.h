// Test peer: the mock cloud. Starts tests/support/mockcloud/mockcloud.py on 127.0.0.1 with a
// free port, lets a test load data and faults into it, reads its request log and stops it.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>

namespace zvtest {

class MockCloud {
public:
    struct Reply {
        int status = 0;  // 0: the control request itself failed
        std::string body;
    };

    // Starts the server with the given API key and shared secret (the ones it checks every
    // signature against). ok() tells whether it came up. With tls, the same is also served over
    // TLS with a freshly made self-signed certificate (one no client should trust).
    MockCloud(const std::string &apiKey, const std::string &apiSecret, bool tls = false);
    ~MockCloud();
    MockCloud(const MockCloud &) = delete;
    MockCloud &operator=(const MockCloud &) = delete;

    bool ok() const { return port_ != 0; }
    uint16_t port() const { return port_; }
    std::string baseUrl() const;      // "http://127.0.0.1:<port>"
    std::string serverUrl() const;    // baseUrl() + "/api/"
    std::string timeHostUrl() const;  // baseUrl() + "/time/"
    std::string tlsBaseUrl() const;   // "https://127.0.0.1:<tls port>" (empty without tls)

    // Replaces the data (JSON object with any of "users", "permissions", "teams", "records",
    // "api_version_header"). Users carry a "password" that the Basic header must match.
    bool setState(const std::string &json);
    // Adds a fault (JSON object: "method", "path" prefix, "status", "body", "headers",
    // "delay" seconds, "hang", "drop", "reset" (after that many body bytes), "date", "times").
    // Newest route wins.
    bool addRoute(const std::string &json);
    // Clears the routes and the request log.
    bool reset();
    // The request log: a JSON list of {"method", "path", "url", "headers", "body_length",
    // "auth_ok", "signature_ok", "json"?}.
    std::string requestLog();
    // Stored records (JSON list) and the assembled timeline of a record
    // ({"size", "covered", "sha1", "ranges": [[first, last], ...]}).
    std::string records();
    Reply timeline(long long recordId);
    // The bytes uploaded to a record, reassembled from their Content-Range parts (empty when
    // nothing was uploaded).
    std::string timelineData(long long recordId);

    // Faults of an upload (or of any request), as routes:
    // The nth request (from 1) whose method matches and whose path starts with pathPrefix is
    // answered with status and body; the others pass untouched.
    bool failNthRequest(const std::string &method, const std::string &pathPrefix, int nth, int status,
                        const std::string &body = {});
    // Requests whose path starts with pathPrefix are answered slowly: their body is read at
    // bytesPerSecond (0: at full speed), then the answer waits delaySeconds.
    bool answerSlowly(const std::string &pathPrefix, long long bytesPerSecond, double delaySeconds = 0);
    // Requests whose path starts with pathPrefix are logged as they come, and answered only once
    // releaseAnswers() (or reset()) lets them go; later ones then pass untouched.
    bool holdAnswers(const std::string &pathPrefix);
    bool releaseAnswers();

    // One plain HTTP/1.1 request to the mock (Connection: close).
    Reply request(const std::string &method, const std::string &path, const std::string &body = {},
                  const std::string &extraHeaders = {});

private:
    pid_t pid_ = -1;
    int stdinFd_ = -1;
    uint16_t port_ = 0;
    uint16_t tlsPort_ = 0;
    std::string tlsDir_;
};

}  // namespace zvtest
