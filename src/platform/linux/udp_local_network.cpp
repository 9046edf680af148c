/*
 * Finds this machine's outgoing IPv4 address by letting the kernel choose a route for a UDP socket
 * and then asking which local address it took. Any step that fails gives the loopback address, so
 * callers always get an address and no error.
 */
#include "platform/linux/udp_local_network.hpp"

#include "unique_fd.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

namespace brimvale::platform::linux {
namespace {

// A root name server's address: routable from anywhere, and only used to
// let the kernel choose a route.
constexpr const char* kRouteProbeHost = "198.41.0.4";
constexpr const char* kRouteProbePort = "80";

}  // namespace

std::string UdpLocalNetwork::outgoing_address() {
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return kLoopbackAddress;
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    any.sin_port = 0;
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) return kLoopbackAddress;

    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    // Host and port are given as numbers, so no name lookup takes place and the call does not wait
    // for a DNS server.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (::getaddrinfo(kRouteProbeHost, kRouteProbePort, &hints, &found) != 0) return kLoopbackAddress;
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> targets(found, ::freeaddrinfo);
    bool connected = false;
    for (const addrinfo* a = targets.get(); a && !connected; a = a->ai_next) {
        // For UDP, connecting only fixes the peer and the route; that replaces the wildcard
        // address with that of the chosen interface. The first target that works ends the loop.
        connected = ::connect(fd.get(), a->ai_addr, a->ai_addrlen) == 0;
    }
    if (!connected) return kLoopbackAddress;

    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0) return kLoopbackAddress;
    // Room for the longest dotted IPv4 text, 15 characters, and its terminating null.
    char text[INET_ADDRSTRLEN] = {};
    if (!::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text)) return kLoopbackAddress;
    return text;
}

}  // namespace brimvale::platform::linux
