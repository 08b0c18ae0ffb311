// Who may reach a daemon module: the "hosts allow" and "hosts deny" lists of
// its configuration. Every address is kept as 16 bytes, an IPv4 one in its
// IPv4-mapped IPv6 form (::ffff:a.b.c.d), so that one matcher serves both
// families and an IPv4 range can never match an IPv6 client by accident.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct host_address {
    std::array<uint8_t, 16> bytes{};
};

// The addresses whose first prefix_bits bits (0..128) agree with address.
struct host_range {
    host_address address;
    int prefix_bits = 128;
};

// A dotted IPv4 address ("192.0.2.1") or an IPv6 literal ("2001:db8::1",
// "::ffff:192.0.2.1"); false for anything else, host names included.
bool parse_host_address(std::string_view text, host_address* out);
// An address alone, or ADDRESS/BITS with 0..32 bits for an IPv4 address and
// 0..128 for an IPv6 one. Bits past the prefix are ignored.
bool parse_host_range(std::string_view text, host_range* out);
// A "hosts allow" or "hosts deny" value: entries separated by commas and
// blanks (none at all gives an empty list). False with the first entry that
// is not an address or range in *bad.
bool parse_host_list(std::string_view text, std::vector<host_range>* out, std::string* bad);

// Whether the address lies in one of the ranges.
bool host_in_list(std::span<const host_range> list, const host_address& address);
// The rule of the two lists: an address in "hosts allow" is let in; else one
// in "hosts deny" is refused; else it is let in only when there is no
// "hosts allow" list.
bool host_allowed(std::span<const host_range> allow, std::span<const host_range> deny,
                  const host_address& address);
