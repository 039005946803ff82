// What both socket sources do alike with IPv4 addresses: the conversion
// between Ipv4Endpoint and sockaddr_in, and a host name or dotted address
// resolved to its first IPv4 address. Internal to the platform layer;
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

}  // namespace kx71::platform::detail
