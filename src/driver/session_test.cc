/*
 * Checks the text parsing and child handling of the session driver without opening a connection.
 * Most tests run a table of inputs through one function and print the input beside a failed check,
 * so the failing row can be found. The destination test chains two functions: the offset from
 * find_host_colon cuts the text, and the host part goes to unbracket_host. The argument and wait
 * tests work on real memory and a real child process, so they need a shell on the machine.
 */
#include "driver/session.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "transport/platform.h"

namespace {

// The offset 0 for ":x" is a colon found, with an empty host before it; only a negative result
// means none. A drive path such as "c:/backup" counts as host "c", since its slash comes after the
// colon.
TEST(find_host_colon_test, cases) {
    struct {
        const char* text;
        int want;
    } cases[] = {
        {"host:dest", 4},   {"c:/backup", 1}, {"dir/a:b", -1}, {"/abs:x", -1}, {"plain", -1},
        {"host::mod/x", 4}, {":x", 0},        {"u@h:p:q", 3},  {"", -1},
    };
    for (const auto& c : cases) EXPECT_EQ(find_host_colon(c.text), c.want) << c.text;
}

TEST(daemon_url_test, prefix_in_any_case) {
    EXPECT_TRUE(is_daemon_url("dorva://h/m"));
    EXPECT_TRUE(is_daemon_url("DORVA://h/m"));
    EXPECT_TRUE(is_daemon_url("DoRvA://"));
    EXPECT_FALSE(is_daemon_url("dorva:/h/m"));
    EXPECT_FALSE(is_daemon_url("dorva"));
    EXPECT_FALSE(is_daemon_url("xdorva://h"));
}

// The port is read as leading digits: "12ab" gives 12, while "abc", an empty port and "-5" give 0,
// and a number too large for int stops at 2147483647. None of these makes the URL invalid. Just
// one slash is dropped before the module, so "host//abs" keeps "/abs".
TEST(daemon_url_test, split) {
    struct {
        const char* text;
        const char* host;
        int port;
        const char* module;
    } cases[] = {
        {"dorva://host/mod/dir", "host", 873, "mod/dir"},
        {"DORVA://host/mod/dir", "host", 873, "mod/dir"},
        {"dorva://host:8873/mod", "host", 8873, "mod"},
        {"dorva://host:abc/mod", "host", 0, "mod"},
        {"dorva://host:12ab/mod", "host", 12, "mod"},
        {"dorva://host:/mod", "host", 0, "mod"},
        {"dorva://host:-5/mod", "host", 0, "mod"},
        {"dorva://host:99999999999999/m", "host", 2147483647, "m"},
        {"dorva://host", "host", 873, ""},
        {"dorva://host:9000", "host", 9000, ""},
        {"dorva://bob@host:1/m/a:b", "bob@host", 1, "m/a:b"},
        {"dorva://host//abs", "host", 873, "/abs"},
        {"dorva://", "", 873, ""},
    };
    for (const auto& c : cases) {
        daemon_url url = split_daemon_url(c.text);
        EXPECT_EQ(url.host, c.host) << c.text;
        EXPECT_EQ(url.port, c.port) << c.text;
        EXPECT_EQ(url.module, c.module) << c.text;
        EXPECT_TRUE(url.valid) << c.text;
    }
}

// Destinations whose host is a bracketed IPv6 literal: where the host colon
// is, the host without brackets, and what follows the colon (-1 and "": the
// argument has no host colon and is refused as a local copy).
TEST(bracketed_host_test, host_colon_and_host) {
    struct {
        const char* text;
        int colon;
        const char* host;
        const char* rest;
    } cases[] = {
        {"[::1]::mod/path", 5, "::1", ":mod/path"},
        {"[::1]:dir/x", 5, "::1", "dir/x"},
        {"bob@[2001:db8::1]::mod", 17, "bob@2001:db8::1", ":mod"},
        {"[fe80::1%eth0]:p", 14, "fe80::1%eth0", "p"},
        {"host::mod", 4, "host", ":mod"},
        {"bob@host:p", 8, "bob@host", "p"},
        {"[::1", -1, "", ""},          // no closing bracket
        {"[]::m", -1, "", ""},         // nothing inside
        {"[::1]x:p", -1, "", ""},      // text between "]" and the colon
        {"[::1]", -1, "", ""},         // no host colon after the literal
        {"[a/b]:x", -1, "", ""},       // a "/" before the colon: a local path
        {"dir/[::1]:x", -1, "", ""},   // likewise
        {"h:[::1]", 1, "h", "[::1]"},  // brackets after the host colon are the path's
    };
    for (const auto& c : cases) {
        int colon = find_host_colon(c.text);
        EXPECT_EQ(colon, c.colon) << c.text;
        // Without a colon there is nothing to cut, and -1 cast to size_t would become a huge
        // length. For "[::1]:dir/x" the offset 5 yields "[::1]" before the colon and "dir/x" from
        // position 6.
        if (colon < 0 || colon != c.colon) continue;
        std::string text = c.text;
        EXPECT_EQ(unbracket_host(text.substr(0, static_cast<size_t>(colon))), c.host) << c.text;
        EXPECT_EQ(text.substr(static_cast<size_t>(colon) + 1), c.rest) << c.text;
    }
}

// A colon after the bracket with no digits gives port 0, whereas no colon at all gives 873.
TEST(bracketed_host_test, daemon_url_split) {
    struct {
        const char* text;
        bool valid;
        const char* host;
        int port;
        const char* module;
    } cases[] = {
        {"dorva://[::1]:8730/mod/p", true, "::1", 8730, "mod/p"},
        {"dorva://[2001:db8::1]/mod", true, "2001:db8::1", 873, "mod"},
        {"dorva://[::1]", true, "::1", 873, ""},
        {"dorva://[::1]:", true, "::1", 0, ""},
        {"dorva://bob@[::1]:9/m", true, "bob@::1", 9, "m"},
        {"DORVA://[::ffff:192.0.2.1]:1/m", true, "::ffff:192.0.2.1", 1, "m"},
        {"dorva://[::1/mod", false, "", 873, ""},    // no closing bracket
        {"dorva://[]/mod", false, "", 873, ""},      // nothing inside
        {"dorva://[::1]x/mod", false, "", 873, ""},  // neither ":" nor "/" after "]"
    };
    for (const auto& c : cases) {
        daemon_url url = split_daemon_url(c.text);
        EXPECT_EQ(url.valid, c.valid) << c.text;
        // For a malformed host just the flag is promised, so the other columns of those rows are
        // fillers.
        if (!c.valid) continue;
        EXPECT_EQ(url.host, c.host) << c.text;
        EXPECT_EQ(url.port, c.port) << c.text;
        EXPECT_EQ(url.module, c.module) << c.text;
    }
}

// Brackets come off only as a pair. "[]" becomes an empty host here, although find_host_colon
// already refuses it.
TEST(bracketed_host_test, unbracket_leaves_other_hosts_alone) {
    EXPECT_EQ(unbracket_host("host"), "host");
    EXPECT_EQ(unbracket_host("bob@host"), "bob@host");
    EXPECT_EQ(unbracket_host("[::1]"), "::1");
    EXPECT_EQ(unbracket_host("[]"), "");
    EXPECT_EQ(unbracket_host("["), "[");
    EXPECT_EQ(unbracket_host("[::1"), "[::1");
}

TEST(copy_arguments_test, replaces_every_string_by_a_copy) {
    char a[] = "one";
    char b[] = "two";
    // The null entry ends the vector, as no count is passed.
    char* args[] = {a, b, nullptr};
    ASSERT_EQ(copy_arguments(args), 0);
    // These two compare addresses, the next two compare text.
    EXPECT_NE(args[0], a);
    EXPECT_NE(args[1], b);
    EXPECT_STREQ(args[0], "one");
    EXPECT_STREQ(args[1], "two");
    EXPECT_EQ(args[2], nullptr);
    a[0] = 'X';  // the copies are private
    EXPECT_STREQ(args[0], "one");
    // Copies of a later call leave the earlier ones where they are.
    char* first = args[0];
    char c[] = "three";
    // A second vector shows that a later call neither moves nor overwrites earlier copies.
    char* more[] = {c, nullptr};
    ASSERT_EQ(copy_arguments(more), 0);
    EXPECT_STREQ(more[0], "three");
    EXPECT_EQ(args[0], first);
    EXPECT_STREQ(args[0], "one");
    // The classification cuts the copies in place.
    args[1][1] = '\0';
    EXPECT_STREQ(args[1], "t");
}

TEST(wait_for_child_test, exit_status_of_a_real_child) {
    // 255 is the largest code an eight-bit exit status can carry.
    for (int code : {0, 3, 255}) {
        std::string script = "exit " + std::to_string(code);
        char sh[] = "sh", dash_c[] = "-c";
        // The words are writable arrays because the vector holds plain char pointers.
        char* words[] = {sh, dash_c, script.data(), nullptr};
        int to_child = -1, from_child = -1;
        int child = platform_spawn(words, &to_child, &from_child);
        ASSERT_GT(child, 0);
        // The script uses neither pipe, so both ends are closed before the wait and no descriptors
        // pile up over the loop.
        close(to_child);
        close(from_child);
        // Starting from a value no exit code has shows that the call really stored one.
        int status = -1;
        EXPECT_EQ(wait_for_child(child, &status), code);
        EXPECT_EQ(status, code);
    }
}

TEST(wait_for_child_test, failed_wait_is_not_a_success) {
    // Process 1 is never our child: the wait fails with ECHILD.
    int status = 0;
    // Status starts at 0, so a failed wait that left it untouched would look like success. The
    // captured text is fetched before the checks, which ends the capture.
    testing::internal::CaptureStderr();
    int got = wait_for_child(1, &status);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, 21);
    EXPECT_EQ(status, 21);
    EXPECT_EQ(err, "waiting for the remote shell (pid 1) failed: No child processes\n");
}

}  // namespace
