#pragma once
// The outgoing interface's address as the kernel picks it: a UDP socket bound
// to 0.0.0.0:0 is connected (no datagram is sent) to a routable address on
// port 80 and its local address read back.

#include "platform/local_network.hpp"

namespace brimvale::platform::linux {

class UdpLocalNetwork final : public LocalNetwork {
public:
    std::string outgoing_address() override;
};

}  // namespace brimvale::platform::linux
