// What both socket sources do alike with addresses: the conversion between
// Ipv4Endpoint and sockaddr_in, a host name or dotted address resolved to its
// first IPv4 address, and the first address of any family to listen on. Internal to the platform layer;
// included by socket_ops_posix.cpp and socket_ops_windows.cpp after their
// system socket headers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/socket_ops.h"

namespace kx71::platform::detail {

inline sockaddr_in to_sockaddr(Ipv4Endpoint e) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(e.port);
  addr.sin_addr.s_addr = htonl(e.address);
  return addr;
}

inline Ipv4Endpoint from_sockaddr(const sockaddr_in& addr) {
  return Ipv4Endpoint{.address = ntohl(addr.sin_addr.s_addr), .port = ntohs(addr.sin_port)};
}

// `lookup_error_text` turns getaddrinfo's non-zero result into the
// platform's message text for *why.
template <class LookupErrorText>
std::optional<uint32_t> resolve_ipv4_address(const std::string& host, std::string* why,
                                             LookupErrorText lookup_error_text) {
  in_addr parsed{};
  if (::inet_pton(AF_INET, host.c_str(), &parsed) == 1) return ntohl(parsed.s_addr);
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0 || found == nullptr) {
    *why = rc != 0 ? lookup_error_text(rc) : "no address";
    return std::nullopt;
  }
  const std::unique_ptr<addrinfo, void (*)(addrinfo*)> owner(found, [](addrinfo* a) { ::freeaddrinfo(a); });
  return ntohl(reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr);
}

// The first address of `host` to listen on at `port`, of any family; null
// with the resolver's reason in *why when there is none.
using AddressList = std::unique_ptr<addrinfo, void (*)(addrinfo*)>;
template <class LookupErrorText>
AddressList first_listening_address(const std::string& host, uint16_t port, std::string* why,
                                    LookupErrorText lookup_error_text) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0 || found == nullptr) *why = rc != 0 ? lookup_error_text(rc) : "no address";
  return AddressList(rc == 0 ? found : nullptr, [](addrinfo* a) {
    if (a != nullptr) ::freeaddrinfo(a);
  });
}

// The port of a bound address of either family.
inline uint16_t port_of(const sockaddr_storage& local) {
  return ntohs(local.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6*>(&local)->sin6_port
                                           : reinterpret_cast<const sockaddr_in*>(&local)->sin_port);
}

}  // namespace kx71::platform::detail
