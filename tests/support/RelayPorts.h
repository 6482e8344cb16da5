// What the test relays share: a loopback address, and one port taken for both UDP (the
// ENet datagrams) and TCP (the data link), as a program's own port is.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace tandrel::testing {

inline sockaddr_in LoopbackAddress(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

// A free loopback port bound for UDP and listened on for TCP, both non-blocking; false
// (nothing left open) when the port the system gave for UDP is taken for TCP.
inline bool BindRelayPorts(int& udp, int& listener, std::uint16_t& port) {
  const int datagrams = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in address = LoopbackAddress(0);
  socklen_t length = sizeof address;
  if (::bind(datagrams, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(datagrams, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(datagrams);
    return false;
  }
  const int stream = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int yes = 1;
  ::setsockopt(stream, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (::bind(stream, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(stream, 16) != 0) {
    ::close(stream);
    ::close(datagrams);
    return false;
  }
  udp = datagrams;
  listener = stream;
  port = ntohs(address.sin_port);
  return true;
}

}  // namespace tandrel::testing
