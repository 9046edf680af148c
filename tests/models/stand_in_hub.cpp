/*
 * Runs an HTTPS server inside the test process that answers from an in-memory table of scripted
 * files. The constructor writes a certificate, binds a free port and starts a listening thread. A
 * test then fills the table with serve(), points its client at origin() with ca_file() and
 * resolve_list(), and reads back what arrived through requests(). Requests are handled on the
 * server's threads while the test runs on its own, so the table and the request log share one
 * mutex.
 */
#include "models/stand_in_hub.hpp"

#include "support/test_data_root.hpp"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <stdexcept>
#include <thread>

namespace brimvale::testing {
namespace {

namespace fs = std::filesystem;

const char* const kHostNames[] = {"hub.test", "mirror.test", "cdn.short.test", "other.test"};

// The callback follows OpenSSL's convention of returning 1 for success, so a failed open and a
// failed write end in the same exception.
void write_pem(const fs::path& path, const std::function<int(FILE*)>& write) {
    FILE* out = std::fopen(path.c_str(), "wb");
    if (!out || write(out) != 1) throw std::runtime_error("cannot write " + path.string());
    std::fclose(out);
}

// A self-signed certificate and its key, valid for the test names for a day.
void make_certificate(const fs::path& cert_path, const fs::path& key_path) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    // The X.509 version field counts from zero: 2 means version 3, the one that allows extensions
    // such as the name list below.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("stand-in hub"), -1,
                               -1, 0);
    // Issuer and subject are the same name and the certificate is signed with its own key, so a
    // client given this one file as its CA can verify the server.
    X509_set_issuer_name(cert, name);
    std::string san = "IP:127.0.0.1";
    for (const char* host : kHostNames) san += std::string(",DNS:") + host;
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san.c_str());
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
    // Signing comes after every field and the extension are set, because the signature covers them
    // all.
    X509_sign(cert, key, EVP_sha256());
    write_pem(cert_path, [&](FILE* f) { return PEM_write_X509(f, cert); });
    write_pem(key_path,
              [&](FILE* f) { return PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr); });
    X509_free(cert);
    EVP_PKEY_free(key);
}

}  // namespace

struct StandInHub::Impl {
    std::unique_ptr<httplib::SSLServer> server;
    std::thread thread;
    // Guards files and seen.
    mutable std::mutex lock;
    std::map<std::string, ServedFile> files;
    std::vector<SeenRequest> seen;

    // Answers in a fixed order of precedence: 404 for an unknown path, then head_status for a
    // HEAD, then the scripted status, then the file, whole or from an offset.
    void handle(const httplib::Request& req, httplib::Response& res) {
        // Ranges are answered here, not by the library's own range handling.
        const_cast<httplib::Request&>(req).ranges.clear();
        // A copy taken under the lock, so the sleeps and the sending below do not block other
        // requests or a serve() call.
        ServedFile file;
        {
            std::lock_guard hold(lock);
            // Recorded before the lookup, so requests that end in 404 are logged too. A header
            // that was not sent is stored as an empty string.
            seen.push_back({req.method, req.get_header_value("Host"), req.path, req.get_header_value("Range"),
                            req.get_header_value("If-Range"), req.get_header_value("User-Agent"), req.target});
            const auto it = files.find(req.path);
            if (it == files.end()) {
                res.status = 404;
                return;
            }
            file = it->second;
        }
        if (file.head_delay.count() > 0) std::this_thread::sleep_for(file.head_delay);
        if (req.method == "HEAD" && file.head_status != 0) {
            res.status = file.head_status;
            return;
        }
        if (file.status != 0) {
            res.status = file.status;
            if (!file.location.empty()) res.set_header("Location", file.location);
            if (!file.body.empty()) res.set_content(file.body, "text/plain; charset=utf-8");
            return;
        }
        if (!file.etag.empty()) res.set_header("ETag", file.etag);
        std::size_t start = 0;
        res.status = 200;
        const std::string range = req.get_header_value("Range");
        if (file.honour_ranges && range.starts_with("bytes=")) {
            const std::string if_range = req.get_header_value("If-Range");
            // An If-Range that differs from the current ETag leaves start at 0 and the status at
            // 200: the client gets the whole body, not a tail of a file it no longer holds.
            const bool same = if_range.empty() || if_range == file.etag;
            if (same) {
                // Parsing stops at the dash and the end is not read: "bytes=4-6" starts at 4 and
                // runs to the end of the file.
                start = std::stoull(range.substr(6));
                if (start >= file.body.size()) {
                    res.status = 416;
                    res.set_header("Content-Range", "bytes */" + std::to_string(file.body.size()));
                    return;
                }
                res.status = 206;
                res.set_header("Content-Range", "bytes " + std::to_string(start) + "-" +
                                                    std::to_string(file.body.size() - 1) + "/" +
                                                    std::to_string(file.body.size()));
            }
        }
        // Shared with the provider below, which httplib calls after this method has returned.
        auto body = std::make_shared<std::string>(file.body.substr(start));
        const std::size_t stop = file.stop_after;
        res.set_content_provider(body->size(), "application/octet-stream",
                                 [body, file, stop](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                     // Returning false breaks off a transfer whose full length was
                                     // already announced. The offset counts from start, not from
                                     // the beginning of the file.
                                     if (offset >= stop) return false;
                                     if (file.chunk_delay.count() > 0) std::this_thread::sleep_for(file.chunk_delay);
                                     std::size_t n = std::min(file.chunk, body->size() - offset);
                                     // With chunk 4, a 10-byte body and stop_after 7, the writes
                                     // are 4 and then 3 bytes, and the next call breaks off.
                                     n = std::min(n, stop - offset);
                                     return sink.write(body->data() + offset, n);
                                 });
    }
};

StandInHub::StandInHub() : impl_(std::make_unique<Impl>()) {
    const fs::path dir = make_temp_dir("stand-in-hub");
    ca_file_ = dir / "cert.pem";
    // The files must exist before the server is constructed, since it loads them by path.
    make_certificate(ca_file_, dir / "key.pem");
    impl_->server = std::make_unique<httplib::SSLServer>(ca_file_.c_str(), (dir / "key.pem").c_str());
    // The pattern matches every path, so unknown ones also reach handle() and its log. httplib
    // sends HEAD requests through the Get handlers as well.
    impl_->server->Get(".*", [this](const httplib::Request& req, httplib::Response& res) { impl_->handle(req, res); });
    port_ = impl_->server->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("stand-in hub: cannot bind");
    impl_->thread = std::thread([this] { impl_->server->listen_after_bind(); });
    // A stop() before the listening loop runs would be lost and the join in
    // the destructor would wait for ever: return only once it listens.
    while (!impl_->server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

StandInHub::~StandInHub() {
    // The thread's listening call returns only once the server is stopped, so the join has to come
    // second.
    impl_->server->stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

std::string StandInHub::origin(const std::string& host) const {
    return "https://" + host + ":" + std::to_string(port_);
}

std::vector<std::string> StandInHub::resolve_list() const {
    std::vector<std::string> entries;
    for (const char* host : kHostNames) entries.push_back(std::string(host) + ":" + std::to_string(port_) + ":127.0.0.1");
    return entries;
}

// A second call for the same path replaces the entry; a request already being answered keeps its
// own copy.
void StandInHub::serve(const std::string& path, ServedFile file) {
    std::lock_guard hold(impl_->lock);
    impl_->files[path] = std::move(file);
}

std::vector<SeenRequest> StandInHub::requests() const {
    std::lock_guard hold(impl_->lock);
    return impl_->seen;
}

std::vector<SeenRequest> StandInHub::requests_for(const std::string& path) const {
    std::vector<SeenRequest> out;
    // requests() takes the lock and returns a copy, so the entries can be moved out here and the
    // lock must not be held around this call.
    for (auto& r : requests())
        if (r.path == path) out.push_back(std::move(r));
    return out;
}

}  // namespace brimvale::testing
