// IPv4 addresses as the server reads and prints them: dotted text, a peer's
// address and port, and the address ranges of the allow lists.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kx71 {

// Dotted-decimal IPv4 text ("192.168.0.7": four numbers 0-255 without
// leading zeros) as a host-order address; nothing for anything else.
std::optional<uint32_t> parse_dotted_ipv4(std::string_view text);
// A host-order address as dotted-decimal text.
std::string dotted_ipv4(uint32_t address);

// An IPv4 peer: dotted address text and port.
struct PeerAddress {
  std::string ip;
  int port = 0;

  // The console form: ('127.0.0.1', 54321)
  std::string str() const;
  friend bool operator==(const PeerAddress&, const PeerAddress&) = default;
};

// An IPv4 address range: one address ("127.0.0.2", a /32) or a network in
// prefix form ("127.0.0.0/8"). Address bits beyond the prefix are ignored, so
// "127.0.0.1/8" is the range 127.0.0.0/8.
struct Ipv4Range {
  uint32_t network = 0;  // host byte order, bits beyond the prefix zero
  int prefix = 32;       // 0-32

  // Parses "A.B.C.D" or "A.B.C.D/N" (dotted decimal, N 0-32). Throws
  // std::invalid_argument naming the text otherwise.
  static Ipv4Range parse_or_throw(std::string_view text);
  // True if `ip`, dotted IPv4 text as in PeerAddress::ip, lies in the range;
  // false for anything that is not an IPv4 address.
  bool contains(const std::string& ip) const;
  // "127.0.0.0/8"
  std::string str() const;
};

}  // namespace kx71
