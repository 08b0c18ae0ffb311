/*
 * Checks the host lists in steps, from the text of one address to the decision about a client.
 * Single addresses come first, then matching against one range, then malformed ranges and whole
 * lists, and last the allow and deny lists together. Two helpers turn table texts into values and
 * record a failure when a text does not parse, so a mistyped table row shows up as such. The tests
 * share no state and can run in any order.
 */
#include "daemon/host_access.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A text that does not parse fails the test but does not stop it; the caller then gets the
// all-zero address.
host_address address(const char* text) {
    host_address a;
    EXPECT_TRUE(parse_host_address(text, &a)) << text;
    return a;
}

// On failure the message names both the whole text and the entry that was refused.
std::vector<host_range> list(const char* text) {
    std::vector<host_range> out;
    std::string bad;
    EXPECT_TRUE(parse_host_list(text, &out, &bad)) << text << ": " << bad;
    return out;
}

TEST(host_access, addresses_in_both_forms) {
    struct {
        const char* text;
        bool ok;
        const char* same_as;  // another text of the same address, or null
    } cases[] = {
        {"127.0.0.1", true, "::ffff:127.0.0.1"},
        {"0.0.0.0", true, "::ffff:0.0.0.0"},
        {"255.255.255.255", true, "::ffff:ffff:ffff"},
        {"010.1.2.3", true, "10.1.2.3"},  // decimal, never octal
        {"2001:db8::1", true, "2001:0db8:0:0:0:0:0:1"},
        {"::1", true, nullptr},
        {"256.1.1.1", false, nullptr},
        {"1.2.3", false, nullptr},
        {"1.2.3.4.5", false, nullptr},
        {"1.2.3.4 ", false, nullptr},
        {"1..2.3", false, nullptr},
        {"1234.1.1.1", false, nullptr},
        {"-1.2.3.4", false, nullptr},
        {"localhost", false, nullptr},
        {"2001:db8::1::2", false, nullptr},
        {"[::1]", false, nullptr},
        {"fe80::1%eth0", false, nullptr},
        {"", false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        host_address a;
        EXPECT_EQ(parse_host_address(c.text, &a), c.ok);
        if (c.same_as) {
            EXPECT_EQ(a.bytes, address(c.same_as).bytes);
        }
    }
    // An IPv4 address and the IPv6 loopback are different addresses.
    EXPECT_NE(address("0.0.0.1").bytes, address("::1").bytes);
}

TEST(host_access, ranges_match_their_prefix) {
    struct {
        const char* range;
        const char* client;
        bool matches;
    } cases[] = {
        {"127.0.0.1", "127.0.0.1", true},
        {"127.0.0.1", "127.0.0.2", false},
        {"127.0.0.0/8", "127.255.0.9", true},
        {"127.0.0.0/8", "128.0.0.1", false},
        {"10.1.2.3/8", "10.200.0.1", true},  // bits past the prefix are ignored
        {"192.168.1.0/24", "192.168.1.255", true},
        {"192.168.1.0/24", "192.168.2.1", false},
        {"192.168.1.128/25", "192.168.1.127", false},
        {"192.168.1.128/25", "192.168.1.200", true},
        {"10.0.0.0/9", "10.127.0.1", true},
        {"10.0.0.0/9", "10.128.0.1", false},
        {"0.0.0.0/0", "203.0.113.7", true},
        {"0.0.0.0/0", "2001:db8::1", false},  // every IPv4 address, no IPv6 one
        {"::/0", "2001:db8::1", true},
        {"::/0", "127.0.0.1", true},
        {"2001:db8::/32", "2001:db8:ffff::1", true},
        {"2001:db8::/32", "2001:db9::1", false},
        {"::ffff:127.0.0.0/104", "127.1.2.3", true},
        {"::1", "0.0.0.1", false},
        {"1.2.3.4/32", "1.2.3.4", true},
        {"1.2.3.4/32", "1.2.3.5", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.range) + " / " + c.client);
        host_range r;
        // ASSERT ends the test here, since matching against a range that was not parsed would say
        // nothing.
        ASSERT_TRUE(parse_host_range(c.range, &r));
        // The temporary vector lives until the end of the full expression, so the span that
        // host_in_list receives stays valid during the call.
        EXPECT_EQ(host_in_list(std::vector<host_range>{r}, address(c.client)), c.matches);
    }
}

TEST(host_access, bad_ranges_and_lists) {
    // These cover a prefix past the family's limit, an empty one, characters that are not digits,
    // a second slash, a missing address, a host name and a prefix with too many digits.
    for (const char* bad : {"1.2.3.4/33", "1.2.3.4/", "1.2.3.4/-1", "1.2.3.4/8x", "::1/129",
                            "1.2.3.4/8/8", "/8", "host.example/8", "1.2.3.4/0008"}) {
        host_range r;
        EXPECT_FALSE(parse_host_range(bad, &r)) << bad;
    }
    // Starting with one entry makes it visible whether the failed parse below touches the caller's
    // list.
    std::vector<host_range> out = list("127.0.0.1");
    std::string bad;
    // The first entry is good and the second is refused because 300 is over 255; the third is
    // never looked at.
    EXPECT_FALSE(parse_host_list("10.0.0.0/8, 10.0.0.300 ,192.0.2.1", &out, &bad));
    EXPECT_EQ(bad, "10.0.0.300");
    EXPECT_EQ(out.size(), 1u);  // left as it was
    // Three entries remain once the doubled comma, the tab and the blanks at both ends are
    // skipped.
    EXPECT_EQ(list(" 10.0.0.0/8,,192.0.2.1\t::1 , ").size(), 3u);
    EXPECT_TRUE(list("").empty());
    EXPECT_TRUE(list(" , ").empty());
}

TEST(host_access, allow_is_checked_before_deny) {
    struct {
        const char* allow;
        const char* deny;
        const char* client;
        bool allowed;
    } cases[] = {
        {"", "", "192.0.2.1", true},
        {"127.0.0.1", "", "127.0.0.1", true},
        {"127.0.0.1", "", "127.0.0.2", false},
        {"", "127.0.0.1", "127.0.0.1", false},
        {"", "127.0.0.1", "127.0.0.2", true},
        {"127.0.0.1", "127.0.0.0/8", "127.0.0.1", true},  // allow overrides deny
        {"127.0.0.1", "127.0.0.0/8", "127.0.0.2", false},
        {"10.0.0.0/8", "0.0.0.0/0", "10.9.9.9", true},
        {"10.0.0.0/8", "0.0.0.0/0", "11.0.0.1", false},
        {"10.0.0.0/8", "192.0.2.0/24", "198.51.100.1", false},  // in neither: allow is set
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.allow) + " | " + c.deny + " | " + c.client);
        // Both lists are temporaries that outlive the call, as the spans need.
        EXPECT_EQ(host_allowed(list(c.allow), list(c.deny), address(c.client)), c.allowed);
    }
}

}  // namespace
