#pragma once
// httplib's server with a bound on the time a client may take to send one
// request: from its first byte to the last byte of its body. httplib itself
// bounds only the pause between two reads, so a client that sends a header
// line every fraction of a second would hold a worker thread for ever, and a
// few dozen of them would hold every worker.
//
// A connection holds no worker while it waits: one reception thread watches
// every connection until its request has arrived (the head, and the body
// when it is small; a new connection, or a kept-alive one between requests),
// and only then hands it to one of the server's own workers. At most
// `max_waiting` connections wait; a new one beyond that closes the one that
// has waited longest, so stalled or silent clients never delay a request
// that arrives whole.
//
// Handlers run as with httplib::Server; a handler (the pre-routing one
// included) that refuses a request may ask for the connection to be closed
// after its answer, so that a body it did not read is never read at all.

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace brimvale::shell {

class Reception;

class BoundedHttpServer : public httplib::Server {
public:
    // `workers` threads serve requests whose head has arrived (an open event
    // stream holds one for its whole life). REQUIRES: request_limit > 0,
    // workers > 0, max_waiting > 0.
    BoundedHttpServer(std::chrono::milliseconds request_limit, std::size_t workers, std::size_t max_waiting);
    ~BoundedHttpServer() override;
    BoundedHttpServer(const BoundedHttpServer&) = delete;
    BoundedHttpServer& operator=(const BoundedHttpServer&) = delete;

    // Called from a handler: the connection closes once the answer is sent,
    // whatever the client asked for.
    static void close_after_answer();

    // Ends the reception and the workers: waiting connections are closed.
    // Called after stop() has ended the listening loop (the destructor calls
    // it too). REQUIRES: no handler still waits for something only the
    // caller would end.
    void shut_down();

private:
    friend class Reception;
    bool process_and_close_socket(socket_t sock) override;
    // On a worker: serves the request of `sock` that starts with
    // `received`, then hands a kept-alive connection back to the reception.
    void serve(socket_t sock, std::string received, std::size_t requests_left);
    bool stopping() const;

    std::chrono::milliseconds request_limit_;
    std::unique_ptr<httplib::ThreadPool> workers_;
    std::unique_ptr<Reception> reception_;
    std::atomic<bool> shut_down_{false};
};

}  // namespace brimvale::shell
