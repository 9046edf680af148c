#pragma once
// A stand-in for a remote service: a cpp-httplib server on a 127.0.0.x
// address that records every request (method, path, query, headers, raw
// body, and multipart parts in their order) and answers through the reply
// set for its method and path (404 when none is set).

#include <httplib.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brimvale::testing {

struct RecordedPart {
    std::string name;
    std::string filename;
    std::string content_type;
    std::string content;
};

struct RecordedRequest {
    std::string method;
    std::string path;
    std::multimap<std::string, std::string> query;
    httplib::Headers headers;
    std::string body;  // empty for a multipart body, whose parts are below
    std::vector<RecordedPart> parts;

    std::string header(const std::string& name) const {
        const auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
    bool has_header(const std::string& name) const { return headers.count(name) > 0; }
    std::string query_value(const std::string& key) const {
        const auto it = query.find(key);
        return it == query.end() ? std::string() : it->second;
    }
    std::vector<std::string> part_names() const {
        std::vector<std::string> names;
        for (const auto& p : parts) names.push_back(p.name);
        return names;
    }
    const RecordedPart* part(const std::string& name) const {
        for (const auto& p : parts) {
            if (p.name == name) return &p;
        }
        return nullptr;
    }
};

class FakeService {
public:
    using Reply = std::function<void(const RecordedRequest&, httplib::Response&)>;

    // Listens on `host` at `port` (0: a free port).
    explicit FakeService(const std::string& host = "127.0.0.1", int port = 0) : host_(host) {
        server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) { handle(record(req), res); });
        server_.Post(".*", [this](const httplib::Request& req, httplib::Response& res,
                                  const httplib::ContentReader& reader) {
            RecordedRequest r = record(req);
            if (req.is_multipart_form_data()) {
                reader(
                    [&](const httplib::MultipartFormData& file) {
                        r.parts.push_back({file.name, file.filename, file.content_type, {}});
                        return true;
                    },
                    [&](const char* data, size_t n) {
                        r.parts.back().content.append(data, n);
                        return true;
                    });
            } else {
                reader([&](const char* data, size_t n) {
                    r.body.append(data, n);
                    return true;
                });
            }
            handle(std::move(r), res);
        });
        // One request per connection: a connection the client keeps idle would
        // hold the server's shutdown for its read time-out.
        server_.set_keep_alive_max_count(1);
        port_ = port == 0 ? server_.bind_to_any_port(host_) : (server_.bind_to_port(host_, port) ? port : -1);
        if (port_ > 0) {
            thread_ = std::thread([this] { server_.listen_after_bind(); });
            // A stop before the loop runs would be lost and the join would hang.
            while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    ~FakeService() {
        server_.stop();
        if (thread_.joinable()) thread_.join();
    }
    FakeService(const FakeService&) = delete;
    FakeService& operator=(const FakeService&) = delete;

    bool listening() const { return port_ > 0; }
    int port() const { return port_; }
    std::string origin() const { return "http://" + host_ + ":" + std::to_string(port_); }

    void on(const std::string& method, const std::string& path, Reply reply) {
        std::lock_guard hold(lock_);
        replies_[method + " " + path] = std::move(reply);
    }
    // Answers `status` with `body` (as application/json unless said otherwise).
    void answer(const std::string& method, const std::string& path, int status, std::string body,
                std::string content_type = "application/json") {
        on(method, path, [status, body, content_type](const RecordedRequest&, httplib::Response& res) {
            res.status = status;
            res.set_content(body, content_type.c_str());
        });
    }

    std::vector<RecordedRequest> requests() const {
        std::lock_guard hold(lock_);
        return requests_;
    }

private:
    static RecordedRequest record(const httplib::Request& req) {
        RecordedRequest r;
        r.method = req.method;
        r.path = req.path;
        for (const auto& [k, v] : req.params) r.query.emplace(k, v);
        r.headers = req.headers;
        return r;
    }

    void handle(RecordedRequest r, httplib::Response& res) {
        Reply reply;
        {
            std::lock_guard hold(lock_);
            requests_.push_back(r);
            const auto it = replies_.find(r.method + " " + r.path);
            if (it != replies_.end()) reply = it->second;
        }
        if (reply) {
            reply(r, res);
        } else {
            res.status = 404;
            res.set_content("not found", "text/plain");
        }
    }

    std::string host_;
    int port_ = -1;
    httplib::Server server_;
    std::thread thread_;
    mutable std::mutex lock_;
    std::map<std::string, Reply> replies_;
    std::vector<RecordedRequest> requests_;
};

}  // namespace brimvale::testing
