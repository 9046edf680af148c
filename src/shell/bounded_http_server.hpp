#pragma once
// httplib's server with a bound on the time a client may take to send one
// request: from its first byte to the last byte of its body. httplib itself
// bounds only the pause between two reads, so a client that sends a header
// line every fraction of a second would hold a worker thread for ever, and a
// few dozen of them would hold every worker.
//
// Handlers run as with httplib::Server; a handler (the pre-routing one
// included) that refuses a request may ask for the connection to be closed
// after its answer, so that a body it did not read is never read at all.

#include <httplib.h>

#include <chrono>

namespace brimvale::shell {

class BoundedHttpServer : public httplib::Server {
public:
    // REQUIRES: request_limit > 0.
    explicit BoundedHttpServer(std::chrono::milliseconds request_limit) : request_limit_(request_limit) {}

    // Called from a handler: the connection closes once the answer is sent,
    // whatever the client asked for.
    static void close_after_answer();

private:
    bool process_and_close_socket(socket_t sock) override;

    std::chrono::milliseconds request_limit_;
};

}  // namespace brimvale::shell
