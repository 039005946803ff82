/*
 * Converts between dotted-decimal IPv4 text and host-order 32-bit addresses, and parses, tests and
 * prints address ranges on top of that. Ipv4Range::parse_or_throw uses parse_dotted_ipv4 for the
 * address part, and contains uses it for each candidate, so text the parser rejects never lies in
 * a range. Both range functions derive the mask from the prefix the same way, and the network is
 * stored already masked, so contains needs only one equality test.
 */
#include "server/ipv4_address.h"

#include <charconv>
#include <stdexcept>

namespace kx71 {

std::optional<uint32_t> parse_dotted_ipv4(std::string_view text) {
  uint32_t address = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (text.empty() || text.front() != '.') return std::nullopt;
      text.remove_prefix(1);
    }
    size_t digits = 0;
    while (digits < text.size() && digits < 4 && text[digits] >= '0' && text[digits] <= '9') ++digits;
    // A lone "0" is accepted, but "07" or "00" is rejected as a leading zero.
    if (digits == 0 || digits > 3 || (digits > 1 && text.front() == '0')) return std::nullopt;
    unsigned value = 0;
    // At most three checked digits, so the conversion cannot fail; values such as 999 are rejected
    // just below.
    std::from_chars(text.data(), text.data() + digits, value);
    if (value > 255) return std::nullopt;
    address = address << 8 | value;
    text.remove_prefix(digits);
  }
  if (!text.empty()) return std::nullopt;
  return address;
}

std::string dotted_ipv4(uint32_t address) {
  return std::to_string(address >> 24) + "." + std::to_string(address >> 16 & 0xFF) + "." +
         std::to_string(address >> 8 & 0xFF) + "." + std::to_string(address & 0xFF);
}

std::string PeerAddress::str() const { return "('" + ip + "', " + std::to_string(port) + ")"; }

Ipv4Range Ipv4Range::parse_or_throw(std::string_view text) {
  auto fail = [&]() -> Ipv4Range {
    throw std::invalid_argument("invalid IPv4 address range '" + std::string(text) +
                                "': expected A.B.C.D or A.B.C.D/N with N from 0 to 32");
  };
  const size_t slash = text.find('/');
  const std::optional<uint32_t> address = parse_dotted_ipv4(text.substr(0, slash));
  if (!address) return fail();
  int prefix = 32;
  if (slash != std::string_view::npos) {
    const std::string_view digits = text.substr(slash + 1);
    if (digits.empty() || digits.size() > 2) return fail();
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
    if (ec != std::errc() || end != digits.data() + digits.size() || prefix < 0 || prefix > 32) return fail();
  }
  // Shifting a 32-bit value by 32 is undefined, so prefix 0 gets an explicit zero mask; prefix 8
  // gives 0xFF000000.
  const uint32_t mask = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
  return Ipv4Range{.network = *address & mask, .prefix = prefix};
}

bool Ipv4Range::contains(const std::string& ip) const {
  const std::optional<uint32_t> address = parse_dotted_ipv4(ip);
  if (!address) return false;
  const uint32_t mask = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
  // The network has no bits beyond the prefix, so masking the candidate is enough for an exact
  // match.
  return (*address & mask) == network;
}

std::string Ipv4Range::str() const {
  return dotted_ipv4(network) + "/" + std::to_string(prefix);
}

}  // namespace kx71
