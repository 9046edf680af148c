#pragma once
// A stand-in model hub for the download tests: an HTTPS server on 127.0.0.1
// (cpp-httplib) with a throwaway certificate made at start-up for the test
// host names, serving files from memory with ETags and byte ranges, and
// scripted misbehaviour (statuses, redirects, slow or broken-off bodies,
// ignored ranges). Every request is recorded. Nothing reaches the internet:
// the clients resolve the test names to 127.0.0.1 through curl's resolve list.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace brimvale::testing {

struct ServedFile {
    std::string body;
    std::string etag;                   // empty: no validator sent
    bool honour_ranges = true;          // false: always the whole file with 200
    int status = 0;                     // non-zero: answer this status with `body` as text
    std::string location;               // with a 3xx status
    int head_status = 0;                // non-zero: answer a HEAD request with this status
    std::size_t stop_after = SIZE_MAX;  // announce the full length, close after this many bytes
    std::size_t chunk = 64 * 1024;
    std::chrono::milliseconds chunk_delay{0};
    std::chrono::milliseconds head_delay{0};  // before any answer
};

struct SeenRequest {
    std::string method;  // "GET" or "HEAD"
    std::string host;
    std::string path;
    std::string range;
    std::string if_range;
    std::string user_agent;
    std::string target;  // the path with its query, as sent
};

class StandInHub {
public:
    // The names the certificate is made for: hub.test, mirror.test,
    // cdn.short.test, other.test (and 127.0.0.1).
    StandInHub();
    ~StandInHub();

    int port() const { return port_; }
    std::string origin(const std::string& host) const;
    const std::filesystem::path& ca_file() const { return ca_file_; }
    // curl resolve entries mapping every test name to this server.
    std::vector<std::string> resolve_list() const;

    void serve(const std::string& path, ServedFile file);
    std::vector<SeenRequest> requests() const;
    std::vector<SeenRequest> requests_for(const std::string& path) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    int port_ = 0;
    std::filesystem::path ca_file_;
};

}  // namespace brimvale::testing
