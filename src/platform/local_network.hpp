#pragma once
// The machine's own address on the local network: the IPv4 address of the
// interface that outgoing traffic to the internet would leave through.

#include <string>

namespace brimvale::platform {

// Answered when no address can be found.
inline constexpr const char* kLoopbackAddress = "127.0.0.1";

class LocalNetwork {
public:
    virtual ~LocalNetwork() = default;
    // The address in dotted form; kLoopbackAddress when it cannot be found.
    // Sends nothing. Never fails.
    virtual std::string outgoing_address() = 0;
};

}  // namespace brimvale::platform
