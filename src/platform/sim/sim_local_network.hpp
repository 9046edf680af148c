#pragma once
// The simulated machine's network address: the loopback address unless a
// test sets another, so a scan stays on 127.0.0.0/8.

#include "platform/local_network.hpp"

#include <mutex>
#include <string>

namespace brimvale::platform::sim {

class SimLocalNetwork final : public LocalNetwork {
public:
    std::string outgoing_address() override {
        std::lock_guard hold(lock_);
        return address_;
    }
    void set_address(std::string address) {
        std::lock_guard hold(lock_);
        address_ = std::move(address);
    }

private:
    std::mutex lock_;
    std::string address_ = kLoopbackAddress;
};

}  // namespace brimvale::platform::sim
