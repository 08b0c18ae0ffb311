// Address lists of the daemon. IPv4 text is read here, strictly (four
// decimal parts of 0..255, nothing else); IPv6 literals go to inet_pton.
#include "daemon/host_access.h"

#include <arpa/inet.h>

namespace {

// The address is built in a local and copied to *out only at the end, so a refused text leaves
// *out as it was. Bytes 0 to 9 stay zero from the initializer, which with the two 0xFF bytes
// completes the mapped prefix.
bool parse_ipv4(std::string_view text, host_address* out) {
    host_address a;
    a.bytes[10] = 0xFF;
    a.bytes[11] = 0xFF;
    size_t at = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (at >= text.size() || text[at] != '.') return false;
            ++at;
        }
        int value = 0;
        size_t digits = 0;
        // Stopping after three digits keeps value at 999 or less. A fourth digit then stands where
        // a dot or the end must be: "1234.1.1.1" stops at the 4 and is refused.
        while (at < text.size() && text[at] >= '0' && text[at] <= '9' && digits < 3) {
            value = value * 10 + (text[at] - '0');
            ++at;
            ++digits;
        }
        if (digits == 0 || value > 255) return false;
        a.bytes[12 + static_cast<size_t>(part)] = static_cast<uint8_t>(value);
    }
    if (at != text.size()) return false;
    *out = a;
    return true;
}

bool parse_ipv6(std::string_view text, host_address* out) {
    // The longest literal, with an embedded IPv4 part, has 45 characters.
    if (text.empty() || text.size() > 45 || text.find(':') == std::string_view::npos) return false;
    // inet_pton reads up to a terminator, which a string_view does not promise.
    std::string copy(text);
    in6_addr a;
    if (inet_pton(AF_INET6, copy.c_str(), &a) != 1) return false;
    for (size_t i = 0; i < 16; ++i) out->bytes[i] = a.s6_addr[i];
    return true;
}

// At most three digits are taken, so n cannot overflow, and "0008" is refused for its length
// although its value is small.
bool parse_bits(std::string_view text, int high, int* out) {
    if (text.empty() || text.size() > 3) return false;
    int n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + (c - '0');
    }
    if (n > high) return false;
    *out = n;
    return true;
}

bool in_range(const host_range& r, const host_address& a) {
    int bits = r.prefix_bits;
    for (size_t i = 0; bits > 0; ++i, bits -= 8) {
        uint8_t mask = bits >= 8 ? 0xFF : static_cast<uint8_t>(0xFF << (8 - bits));
        if ((r.address.bytes[i] ^ a.bytes[i]) & mask) return false;
    }
    return true;
}

}  // namespace

bool parse_host_address(std::string_view text, host_address* out) {
    return parse_ipv4(text, out) || parse_ipv6(text, out);
}

bool parse_host_range(std::string_view text, host_range* out) {
    size_t slash = text.find('/');
    std::string_view address = text.substr(0, slash);
    host_range r;
    if (parse_ipv4(address, &r.address)) {
        int bits = 32;
        if (slash != std::string_view::npos && !parse_bits(text.substr(slash + 1), 32, &bits))
            return false;
        r.prefix_bits = 96 + bits;
    } else if (parse_ipv6(address, &r.address)) {
        // Without a slash prefix_bits keeps its default of 128, a single address.
        if (slash != std::string_view::npos &&
            !parse_bits(text.substr(slash + 1), 128, &r.prefix_bits))
            return false;
    } else {
        return false;
    }
    *out = r;
    return true;
}

bool parse_host_list(std::string_view text, std::vector<host_range>* out, std::string* bad) {
    std::vector<host_range> list;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find_first_of(", \t", at);
        if (end == std::string_view::npos) end = text.size();
        std::string_view entry = text.substr(at, end - at);
        at = end + 1;
        // Neighbouring separators, as in ", ", give an empty entry between them.
        if (entry.empty()) continue;
        host_range r;
        if (!parse_host_range(entry, &r)) {
            *bad = std::string(entry);
            return false;
        }
        list.push_back(r);
    }
    *out = std::move(list);
    return true;
}

bool host_in_list(std::span<const host_range> list, const host_address& address) {
    for (const host_range& r : list)
        if (in_range(r, address)) return true;
    return false;
}

bool host_allowed(std::span<const host_range> allow, std::span<const host_range> deny,
                  const host_address& address) {
    if (host_in_list(allow, address)) return true;
    if (host_in_list(deny, address)) return false;
    // Reached only by an address in neither list.
    return allow.empty();
}
