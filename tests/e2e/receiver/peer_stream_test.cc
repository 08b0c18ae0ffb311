// The receiving peer fed client streams written out by hand, byte by byte,
// from the wire formats (not produced by our encoders), so that a mistake
// shared by our encoder and decoder cannot hide. Each case checks the exact
// bytes the peer sends back (version, seed, requests with their checksum
// sets, end markers, closing integer) and what it leaves on disk.
//
// Digests below were computed with an independent MD4 (OpenSSL's legacy
// provider), e.g. printf '\x07\0\0\0hello' | openssl dgst -md4 -provider legacy.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "test_util.h"

namespace {

using test_util::read_file;
using test_util::run_program;
using test_util::run_result;
using test_util::scoped_temp_dir;
using test_util::write_file;

// "1A 00 00 00" -> the bytes; blanks and line breaks are ignored.
std::string hex(const std::string& text) {
    std::string out;
    int half = -1;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else
            continue;
        if (half < 0) {
            half = v;
        } else {
            out += static_cast<char>(half * 16 + v);
            half = -1;
        }
    }
    return out;
}

uint32_t le32(const std::string& s, size_t at) {
    return static_cast<uint32_t>(static_cast<unsigned char>(s[at])) |
           static_cast<uint32_t>(static_cast<unsigned char>(s[at + 1])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(s[at + 2])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(s[at + 3])) << 24;
}

// What the peer wrote: the plain version and seed, then (multiplexed) the
// data stream taken out of its frames and the message frames' texts.
struct peer_output {
    uint32_t version = 0;
    uint32_t seed = 0;
    std::string data;
    std::string errors;
    std::string infos;
    bool well_formed = true;
};

peer_output split_output(const std::string& out, bool multiplexed) {
    peer_output p;
    if (out.size() < 8) {
        p.well_formed = false;
        return p;
    }
    p.version = le32(out, 0);
    p.seed = le32(out, 4);
    if (!multiplexed) {
        p.data = out.substr(8);
        return p;
    }
    size_t at = 8;
    while (at < out.size()) {
        if (at + 4 > out.size()) {
            p.well_formed = false;
            break;
        }
        uint32_t header = le32(out, at);
        size_t len = header & 0xFFFFFF;
        int tag = static_cast<int>(header >> 24);
        at += 4;
        if (at + len > out.size()) {
            p.well_formed = false;
            break;
        }
        std::string payload = out.substr(at, len);
        at += len;
        if (tag == 7)
            p.data += payload;
        else if (tag == 8)
            p.errors += payload;
        else if (tag == 9)
            p.infos += payload;
        else
            p.well_formed = false;
    }
    return p;
}

// The start every case shares: version 26 from the client.
const char* const CLIENT_VERSION_26 = "1A 00 00 00";

// A two-entry list, as a client sends it:
//   "dir"       directory 040755, size 4096, mtime 0x5F000000; rdev, uid and
//               gid equal the zero start values (flags 04|08|10 = 1C)
//   "dir/a.txt" file 0100644, size 5, same mtime (80), shares "dir" (20:
//               prefix 3, suffix "/a.txt" of 6)
// then the end marker and the io-error flag 0.
const char* const TWO_ENTRY_LIST =
    "1C 03 64 69 72  00 10 00 00  00 00 00 5F  ED 41 00 00"
    "BC 03 06 2F 61 2E 74 78 74  05 00 00 00  A4 81 00 00"
    "00"
    "00 00 00 00";

// Header of the request and of the answer for index 1 with an empty set
// (count 0, block length 700 = 0x2BC, remainder 0).
const char* const EMPTY_SET_1 = "01 00 00 00  00 00 00 00  BC 02 00 00  00 00 00 00";
// For index 1 over the basis "abc": one block of 3 bytes (count 1, n 700,
// rem 3), as header only.
const char* const ABC_HEADER_1 = "01 00 00 00  01 00 00 00  BC 02 00 00  03 00 00 00";
// The block's sums with seed 7: rolling checksum of "abc" is s1 = 294 =
// 0x126, s2 = 3*97 + 2*98 + 99 = 586 = 0x24A; MD4("abc" 07 00 00 00) =
// 1e156271802bf3884589136094879aea.
const char* const ABC_SUM1 = "26 01 4A 02";
const char* const ABC_STRONG_2 = "1E 15";
const char* const ABC_STRONG_16 = "1E 15 62 71 80 2B F3 88 45 89 13 60 94 87 9A EA";

const char* const END = "FF FF FF FF";
const char* const CLOSING = "00 00 00 00";

// Whole-file checksums with seed 7: MD4(07 00 00 00 ‖ contents).
const char* const SUM_HELLO = "E3 36 D2 98 ED 28 E8 24 10 9F 30 A0 2B 67 D5 B4";
const char* const SUM_ABCDE = "65 C0 44 FA F9 D3 AC 88 21 AC CD 71 BE 50 FC D4";
const char* const SUM_ABCABCABC = "44 ED E4 73 13 FC 16 36 D6 16 1D B5 33 30 5C 26";
const char* const SUM_WRONG = "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00";

// Runs `dorva --checksum-seed=7 [before] --server FLAGS . DEST` on input.
run_result run_peer(const std::string& dest, const std::vector<std::string>& flags,
                    const std::string& input, const std::vector<std::string>& before_server = {}) {
    std::vector<std::string> argv = {DORVA_BIN, "--checksum-seed=7"};
    argv.insert(argv.end(), before_server.begin(), before_server.end());
    argv.push_back("--server");
    argv.insert(argv.end(), flags.begin(), flags.end());
    argv.push_back(".");
    argv.push_back(dest);
    test_util::run_options options;
    options.input = input;
    options.timeout_seconds = 30;
    return run_program(argv, options);
}

int64_t mtime_of(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return -1;
    return st.st_mtime;
}

// New files, existing bases, plain and compressed token streams: each row is
// one whole session and the exact stream the peer must send back.
struct session_case {
    const char* title;
    std::vector<std::string> flags;
    const char* basis;          // contents of dest/dir/a.txt before the run, or null
    std::string answers;        // client -> peer after the list
    std::string expected_data;  // peer -> client after version and seed
    const char* result;         // dest/dir/a.txt afterwards
};

TEST(peer_stream, rebuilds_files_from_hand_written_answers) {
    const std::string plain_new = hex(EMPTY_SET_1) + hex("05 00 00 00 68 65 6C 6C 6F 00 00 00 00") +
                                  hex(SUM_HELLO) + hex(END) + hex(END);
    const std::string request_abc = hex(ABC_HEADER_1) + hex(ABC_SUM1) + hex(ABC_STRONG_2);
    const session_case cases[] = {
        {"new file, plain literal",
         {"-t"},
         nullptr,
         plain_new,
         hex(EMPTY_SET_1) + hex(END) + hex(END) + hex(CLOSING),
         "hello"},
        {"basis block then literal, plain",
         {"-t"},
         "abc",
         // block 0 as -(0+1), literal "de", end
         hex(ABC_HEADER_1) + hex("FF FF FF FF  02 00 00 00 64 65  00 00 00 00") + hex(SUM_ABCDE) +
             hex(END) + hex(END),
         request_abc + hex(END) + hex(END) + hex(CLOSING),
         "abcde"},
        {"basis block then literal, compressed",
         {"-tz"},
         "abc",
         // relative token 0 (80); a data frame of 8 bytes (40 08) holding the
         // stored deflate block "de" (00 02 00 FD FF 64 65) and the first byte
         // of the sync flush whose 00 00 FF FF is held back; end flag 00
         hex(ABC_HEADER_1) + hex("80  40 08 00 02 00 FD FF 64 65 00  00") + hex(SUM_ABCDE) +
             hex(END) + hex(END),
         request_abc + hex(END) + hex(END) + hex(CLOSING),
         "abcde"},
        {"new file, compressed literal only",
         {"-z"},
         nullptr,
         // one data frame of 11 bytes: stored block "hello" + flush start
         hex(EMPTY_SET_1) + hex("40 0B 00 05 00 FA FF 68 65 6C 6C 6F 00  00") + hex(SUM_HELLO) +
             hex(END) + hex(END),
         hex(EMPTY_SET_1) + hex(END) + hex(END) + hex(CLOSING),
         "hello"},
    };
    for (const session_case& c : cases) {
        SCOPED_TRACE(c.title);
        scoped_temp_dir tmp;
        const std::string dest = tmp / "dest";
        if (c.basis) {
            write_file(dest + "/dir/a.txt", c.basis);
        }
        run_result r =
            run_peer(dest, c.flags, hex(CLIENT_VERSION_26) + hex(TWO_ENTRY_LIST) + c.answers);
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        peer_output p = split_output(r.out, true);
        ASSERT_TRUE(p.well_formed);
        EXPECT_EQ(p.version, 26u);
        EXPECT_EQ(p.seed, 7u);
        EXPECT_EQ(p.errors, "");
        EXPECT_EQ(p.data, c.expected_data);
        EXPECT_EQ(read_file(dest + "/dir/a.txt").value_or("<missing>"), c.result);
        bool times = c.flags[0].find('t') != std::string::npos;
        if (times) {
            EXPECT_EQ(mtime_of(dest + "/dir/a.txt"), 0x5F000000);
            EXPECT_EQ(mtime_of(dest + "/dir"), 0x5F000000);
        }
    }
}

// The protocol's run example: blocks 0, 1, 2 as one relative run C0 02 00.
TEST(peer_stream, compressed_block_run_rebuilds_three_blocks) {
    scoped_temp_dir tmp;
    const std::string dest = tmp / "dest";
    write_file(dest + "/dir/a.txt", "abcabcabc");
    // -B3: three blocks of 3 bytes, every one with the sums of "abc".
    std::string request = hex("01 00 00 00  03 00 00 00  03 00 00 00  00 00 00 00");
    for (int i = 0; i < 3; ++i) request += hex(ABC_SUM1) + hex(ABC_STRONG_2);
    std::string answers = hex("01 00 00 00  03 00 00 00  03 00 00 00  00 00 00 00") +
                          hex("C0 02 00  00") + hex(SUM_ABCABCABC) + hex(END) + hex(END);
    std::string list = TWO_ENTRY_LIST;  // -I requests it whatever its size
    run_result r = run_peer(dest, {"-Iz", "-B3"}, hex(CLIENT_VERSION_26) + hex(list) + answers);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    peer_output p = split_output(r.out, true);
    EXPECT_EQ(p.data, request + hex(END) + hex(END) + hex(CLOSING));
    EXPECT_EQ(read_file(dest + "/dir/a.txt").value_or(""), "abcabcabc");
}

// A failed verification is asked for again in the second phase with 16-byte
// sums. A second failure, or a second request the client never answers, is
// reported by name with status 23, and the old copy stays as it was; so does
// a first request left unanswered. No temporary file is left in any case.
TEST(peer_stream, failed_verification_is_retried_then_reported) {
    const std::string tokens = hex("FF FF FF FF  02 00 00 00 64 65  00 00 00 00");
    const std::string wrong_answer = hex(ABC_HEADER_1) + tokens + hex(SUM_WRONG);
    const std::string first_request = hex(ABC_HEADER_1) + hex(ABC_SUM1) + hex(ABC_STRONG_2);
    const std::string second_request = hex(ABC_HEADER_1) + hex(ABC_SUM1) + hex(ABC_STRONG_16);
    struct retry_case {
        const char* title;
        std::string answers;
        std::string expected_data;
        int exit_code;
        const char* result;
        const char* error;  // expected in the error frames, or null for none
    };
    const retry_case cases[] = {
        {"second try verifies",
         wrong_answer + hex(END) + hex(ABC_HEADER_1) + tokens + hex(SUM_ABCDE) + hex(END),
         first_request + hex(END) + second_request + hex(END) + hex(CLOSING), 0, "abcde", nullptr},
        {"second try fails too", wrong_answer + hex(END) + wrong_answer + hex(END),
         first_request + hex(END) + second_request + hex(END) + hex(CLOSING), 23, "abc",
         "ERROR: dir/a.txt failed verification -- update discarded.\n"},
        {"second request not answered", wrong_answer + hex(END) + hex(END),
         first_request + hex(END) + second_request + hex(END) + hex(CLOSING), 23, "abc",
         "ERROR: dir/a.txt was requested again but not resent -- update discarded.\n"},
        {"first request not answered", hex(END) + hex(END),
         first_request + hex(END) + hex(END) + hex(CLOSING), 23, "abc",
         "ERROR: dir/a.txt was requested but not sent -- update discarded.\n"},
    };
    for (const retry_case& c : cases) {
        SCOPED_TRACE(c.title);
        scoped_temp_dir tmp;
        const std::string dest = tmp / "dest";
        write_file(dest + "/dir/a.txt", "abc");
        run_result r =
            run_peer(dest, {"-I"}, hex(CLIENT_VERSION_26) + hex(TWO_ENTRY_LIST) + c.answers);
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
        peer_output p = split_output(r.out, true);
        EXPECT_EQ(p.data, c.expected_data);
        EXPECT_EQ(read_file(dest + "/dir/a.txt").value_or(""), c.result);
        if (c.error) {
            EXPECT_NE(p.errors.find(c.error), std::string::npos) << p.errors;
            // Named once: the exit line follows on standard error.
            EXPECT_EQ(p.errors.find(c.error), p.errors.rfind(c.error)) << p.errors;
            EXPECT_NE(r.err.find("some files could not be transferred (code 23)"),
                      std::string::npos)
                << r.err;
        } else {
            EXPECT_EQ(p.errors, "");
        }
        std::vector<std::string> left;
        for (auto& e : std::filesystem::directory_iterator(dest + "/dir"))
            left.push_back(e.path().filename());
        EXPECT_EQ(left, std::vector<std::string>{"a.txt"});
    }
}

// The plain token stream of contents as literal pieces of at most 32 KiB.
std::string literal_tokens(const std::string& contents) {
    std::string out;
    for (size_t at = 0; at < contents.size(); at += 32768) {
        size_t n = std::min<size_t>(32768, contents.size() - at);
        for (int b = 0; b < 4; ++b) out += static_cast<char>((n >> (8 * b)) & 0xFF);
        out += contents.substr(at, n);
    }
    return out + std::string(4, '\0');
}

// New files whose data is gathered in memory before it is written: one that
// turns out far larger than its list entry said (the file grew on the
// client), and one that fails verification once and is asked for again.
TEST(peer_stream, new_files_larger_than_announced_or_retried_arrive_whole) {
    std::string grown;
    for (int i = 0; i < 300001; ++i) grown += static_cast<char>(i % 251);
    // MD4(07 00 00 00 ‖ grown), computed as above.
    const char* const SUM_GROWN = "A7 9A E7 A2 38 57 D2 92 51 DC FA E1 20 FC EC 6D";
    struct grown_case {
        const char* title;
        std::string answers;
        std::string expected_data;
        std::string result;
    };
    const grown_case cases[] = {
        {"larger than announced",
         hex(EMPTY_SET_1) + literal_tokens(grown) + hex(SUM_GROWN) + hex(END) + hex(END),
         hex(EMPTY_SET_1) + hex(END) + hex(END) + hex(CLOSING), grown},
        {"retried after a failed verification",
         hex(EMPTY_SET_1) + literal_tokens("hello") + hex(SUM_WRONG) + hex(END) + hex(EMPTY_SET_1) +
             literal_tokens("hello") + hex(SUM_HELLO) + hex(END),
         hex(EMPTY_SET_1) + hex(END) + hex(EMPTY_SET_1) + hex(END) + hex(CLOSING), "hello"},
    };
    for (const grown_case& c : cases) {
        SCOPED_TRACE(c.title);
        scoped_temp_dir tmp;
        const std::string dest = tmp / "dest";
        run_result r =
            run_peer(dest, {"-t"}, hex(CLIENT_VERSION_26) + hex(TWO_ENTRY_LIST) + c.answers);
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        peer_output p = split_output(r.out, true);
        EXPECT_EQ(p.errors, "");
        EXPECT_EQ(p.data, c.expected_data);
        EXPECT_TRUE(read_file(dest + "/dir/a.txt").value_or("<missing>") == c.result);
        EXPECT_EQ(mtime_of(dest + "/dir/a.txt"), 0x5F000000);
        std::vector<std::string> left;
        for (auto& e : std::filesystem::directory_iterator(dest + "/dir"))
            left.push_back(e.path().filename());
        EXPECT_EQ(left, std::vector<std::string>{"a.txt"});
    }
}

// Up to date by size and time: nothing is requested; -I requests it anyway;
// a dry run asks with the index alone and creates nothing.
TEST(peer_stream, decides_what_to_request) {
    struct decide_case {
        const char* title;
        std::vector<std::string> flags;
        bool make_current;  // dest/dir/a.txt with size 5 and mtime 0x5F000000
        std::string expected;
    };
    const decide_case cases[] = {
        {"same size and time", {"-t"}, true, hex(END) + hex(END) + hex(CLOSING)},
        {"dry run asks by index only",
         {"-n"},
         false,
         hex("01 00 00 00") + hex(END) + hex(END) + hex(CLOSING)},
        {"existing skips a new file", {"--existing"}, false, hex(END) + hex(END) + hex(CLOSING)},
        {"ignore-existing skips",
         {"--ignore-existing", "-I"},
         true,
         hex(END) + hex(END) + hex(CLOSING)},
    };
    for (const decide_case& c : cases) {
        SCOPED_TRACE(c.title);
        scoped_temp_dir tmp;
        const std::string dest = tmp / "dest";
        ASSERT_EQ(mkdir(dest.c_str(), 0755), 0);
        if (c.make_current) {
            write_file(dest + "/dir/a.txt", "hello");
            struct timespec t[2] = {{0x5F000000, 0}, {0x5F000000, 0}};
            ASSERT_EQ(utimensat(AT_FDCWD, (dest + "/dir/a.txt").c_str(), t, 0), 0);
        }
        std::string answers =
            c.flags[0] == "-n" ? hex("01 00 00 00") + hex(END) + hex(END) : hex(END) + hex(END);
        run_result r =
            run_peer(dest, c.flags, hex(CLIENT_VERSION_26) + hex(TWO_ENTRY_LIST) + answers);
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        peer_output p = split_output(r.out, true);
        EXPECT_EQ(p.data, c.expected);
        // A dry run and --existing make no new directory either.
        struct stat st;
        bool dir_made = stat((dest + "/dir").c_str(), &st) == 0;
        EXPECT_EQ(dir_made, c.make_current || (c.flags[0] != "-n" && c.flags[0] != "--existing"));
    }
}

// Before protocol 23 nothing is framed; below 24 there is no closing integer.
TEST(peer_stream, older_protocols_change_the_formats) {
    scoped_temp_dir tmp;
    const std::string dest = tmp / "dest";
    run_result r = run_peer(dest, {"-t"},
                            hex(CLIENT_VERSION_26) + hex(TWO_ENTRY_LIST) + hex(EMPTY_SET_1) +
                                hex("05 00 00 00 68 65 6C 6C 6F 00 00 00 00") + hex(SUM_HELLO) +
                                hex(END) + hex(END),
                            {"--protocol=22"});
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    peer_output p = split_output(r.out, false);
    EXPECT_EQ(p.version, 22u);
    EXPECT_EQ(p.data, hex(EMPTY_SET_1) + hex(END) + hex(END));
    EXPECT_EQ(read_file(dest + "/dir/a.txt").value_or(""), "hello");

    // Protocol 16: no io-error flag after the list.
    scoped_temp_dir tmp16;
    const std::string dest16 = tmp16 / "dest";
    std::string list16 = TWO_ENTRY_LIST;
    list16 = list16.substr(0, list16.rfind("00 00 00 00"));
    r = run_peer(dest16, {},
                 hex(CLIENT_VERSION_26) + hex(list16) + hex(EMPTY_SET_1) +
                     hex("05 00 00 00 68 65 6C 6C 6F 00 00 00 00") + hex(SUM_HELLO) + hex(END) +
                     hex(END),
                 {"--protocol=16"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    p = split_output(r.out, false);
    EXPECT_EQ(p.version, 16u);
    EXPECT_EQ(p.data, hex(EMPTY_SET_1) + hex(END) + hex(END));
    EXPECT_EQ(read_file(dest16 + "/dir/a.txt").value_or(""), "hello");
}

// Names that would leave the destination are refused and nothing is written
// outside it; the session still ends in order with exit status 23.
TEST(peer_stream, refuses_names_outside_the_destination) {
    struct name_case {
        const char* title;
        std::string entry;  // one regular file entry, first in the list
        const char* shown;
    };
    const name_case cases[] = {
        // flags 1C, name length 9 "../escape", size 1, mtime, mode 0100644
        {"dot-dot", "1C 09 2E 2E 2F 65 73 63 61 70 65  01 00 00 00  00 00 00 5F  A4 81 00 00",
         "../escape"},
        {"absolute", "1C 07 2F 65 73 63 61 70 65  01 00 00 00  00 00 00 5F  A4 81 00 00",
         "/escape"},
    };
    for (const name_case& c : cases) {
        SCOPED_TRACE(c.title);
        scoped_temp_dir tmp;
        const std::string dest = tmp / "dest";
        ASSERT_EQ(mkdir(dest.c_str(), 0755), 0);
        std::string input =
            hex(CLIENT_VERSION_26) + hex(c.entry) + hex("00  00 00 00 00") + hex(END) + hex(END);
        run_result r = run_peer(dest, {}, input);
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_code, 23) << r.err;
        peer_output p = split_output(r.out, true);
        EXPECT_EQ(p.data, hex(END) + hex(END) + hex(CLOSING));
        EXPECT_NE(p.errors.find(std::string("refusing file name \"") + c.shown), std::string::npos)
            << p.errors;
        struct stat st;
        EXPECT_NE(stat((tmp / "escape").c_str(), &st), 0);
        EXPECT_NE(stat("/escape", &st), 0);
    }
}

// A long list has its names checked in parts on several threads: the
// names that climb out are still refused one by one and reported in list
// order. A dry run, so that nothing is made of the many directories.
TEST(peer_stream, refuses_climbing_names_anywhere_in_a_long_list) {
    scoped_temp_dir tmp;
    const std::string dest = tmp / "dest";
    ASSERT_EQ(mkdir(dest.c_str(), 0755), 0);
    const int dirs = 40000;
    const std::vector<int> climbing = {3, 9999, 20000, 30001, 39990};
    // Directory entries, each written whole: the repeated device, owner and
    // group bits (0x1C), a one-byte name length, size 0, mtime, mode 040755.
    std::string list;
    auto add = [&](const std::string& name) {
        list += '\x1C';
        list += static_cast<char>(name.size());
        list += name;
        list += hex("00 00 00 00  00 00 00 5F  ED 41 00 00");
    };
    char name[32];
    for (int i = 0; i < dirs; ++i) {
        snprintf(name, sizeof name, "d%05d", i);
        add(name);
        if (std::find(climbing.begin(), climbing.end(), i) != climbing.end())
            add(std::string(name) + "/../x" + std::to_string(i));
    }
    run_result r =
        run_peer(dest, {"-rn"},
                 hex(CLIENT_VERSION_26) + list + hex("00  00 00 00 00") + hex(END) + hex(END));
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 23) << r.err.substr(0, 2000);
    peer_output p = split_output(r.out, true);
    size_t at = 0;
    for (int i : climbing) {
        snprintf(name, sizeof name, "d%05d", i);
        const std::string line = std::string("refusing file name \"") + name + "/../x" +
                                 std::to_string(i) + "\": \"..\" component";
        const size_t found = p.errors.find(line, at);
        ASSERT_NE(found, std::string::npos) << line;
        at = found + line.size();
    }
    EXPECT_EQ(p.errors.find("refusing file name", at), std::string::npos) << p.errors;
}

// Answers the peer did not ask for end the session with code 12, after an
// error frame that says why.
TEST(peer_stream, protocol_errors_end_with_a_frame_and_code_12) {
    struct bad_case {
        const char* title;
        std::string answers;
        const char* message;
    };
    const bad_case cases[] = {
        {"index past the list", hex("02 00 00 00"), "Invalid file index 2 (count=2)"},
        {"index of a directory that was not requested", hex("00 00 00 00"),
         "answer for file index 0 that was not requested"},
        {"header differing from the request",
         hex("01 00 00 00  00 00 00 00  00 04 00 00  00 00 00 00"), "does not match its request"},
    };
    for (const bad_case& c : cases) {
        SCOPED_TRACE(c.title);
        scoped_temp_dir tmp;
        const std::string dest = tmp / "dest";
        run_result r = run_peer(dest, {}, hex(CLIENT_VERSION_26) + hex(TWO_ENTRY_LIST) + c.answers);
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_code, 12) << r.err;
        peer_output p = split_output(r.out, true);
        EXPECT_NE(p.errors.find(c.message), std::string::npos) << p.errors;
    }
}

// -c: the entries carry whole-file digests (16 bytes from protocol 21 on,
// the first 2 before it); a destination copy with the same digest is left
// alone whatever its time, any other is requested.
TEST(peer_stream, checksum_mode_compares_the_listed_digests) {
    // Unseeded MD4("hello") = 866437cb7a794bce2b727acc0362ee27.
    const std::string hello16 = "86 64 37 CB 7A 79 4B CE 2B 72 7A CC 03 62 EE 27";
    const std::string other16 = "86 65 37 CB 7A 79 4B CE 2B 72 7A CC 03 62 EE 27";
    const std::string zeros16 = "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00";
    // The request over the basis "hello": one block of 5 (rem 5); rolling
    // checksum s1 = 532 = 0x214, s2 = 1575 = 0x627; MD4("hello" 07 00 00 00)
    // begins 87 FD.
    const std::string header = "01 00 00 00  01 00 00 00  BC 02 00 00  05 00 00 00";
    const std::string request = hex(header) + hex("14 02 27 06  87 FD");
    const std::string answer = hex(header) + hex("FF FF FF FF  00 00 00 00") + hex(SUM_HELLO);
    struct sum_case {
        const char* title;
        int protocol;
        std::string dir_sum, file_sum;
        bool requested;
    };
    const sum_case cases[] = {
        {"protocol 26, same digest", 26, zeros16, hello16, false},
        {"protocol 26, other digest", 26, zeros16, other16, true},
        {"protocol 20, same 2 bytes", 20, "00 00", "86 64", false},
        {"protocol 20, other 2 bytes", 20, "00 00", "86 65", true},
    };
    for (const sum_case& c : cases) {
        SCOPED_TRACE(c.title);
        scoped_temp_dir tmp;
        const std::string dest = tmp / "dest";
        write_file(dest + "/dir/a.txt", "hello");  // its time is now, not the list's
        std::string list = hex("1C 03 64 69 72  00 10 00 00  00 00 00 5F  ED 41 00 00") +
                           hex(c.dir_sum) +
                           hex("BC 03 06 2F 61 2E 74 78 74  05 00 00 00  A4 81 00 00") +
                           hex(c.file_sum) + hex("00  00 00 00 00");
        std::string input =
            hex(CLIENT_VERSION_26) + list + (c.requested ? answer : "") + hex(END) + hex(END);
        run_result r = run_peer(dest, {"-c"}, input, {"--protocol=" + std::to_string(c.protocol)});
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        peer_output p = split_output(r.out, c.protocol >= 23);
        std::string expected = (c.requested ? request : "") + hex(END) + hex(END) +
                               (c.protocol >= 24 ? hex(CLOSING) : "");
        EXPECT_EQ(p.data, expected);
        EXPECT_EQ(read_file(dest + "/dir/a.txt").value_or(""), "hello");
    }
}

// A client that vanishes in the middle of a file leaves no temporary file
// behind and the old copy untouched; with --partial the data that did
// arrive takes the target's place.
TEST(peer_stream, cut_short_answer_cleans_up) {
    struct cut_case {
        const char* title;
        std::vector<std::string> flags;
        const char* result;
        std::vector<std::string> left;  // in dest/dir afterwards
        const char* backup;             // contents of a.txt~, or null
    };
    const cut_case cases[] = {
        {"plain", {"-I"}, "abc", {"a.txt"}, nullptr},
        {"plain with backups", {"-Ib"}, "abc", {"a.txt"}, nullptr},
        {"partial", {"-I", "--partial"}, "hello", {"a.txt"}, nullptr},
        // The copy the partial data replaces is kept under -b.
        {"partial with backups", {"-Ib", "--partial"}, "hello", {"a.txt", "a.txt~"}, "abc"},
        {"partial through a temporary directory",
         {"-I", "--partial", "--temp-dir", "../t"},
         "hello",
         {"a.txt"},
         nullptr},
        {"temporary directory", {"-I", "--temp-dir", "../t"}, "abc", {"a.txt"}, nullptr},
    };
    for (const cut_case& c : cases) {
        SCOPED_TRACE(c.title);
        scoped_temp_dir tmp;
        const std::string dest = tmp / "dest";
        write_file(dest + "/dir/a.txt", "abc");
        std::filesystem::create_directories(tmp / "t");
        // "hello" arrives whole; the next piece announces 5 bytes and brings 2.
        std::string answers =
            hex(ABC_HEADER_1) + hex("05 00 00 00 68 65 6C 6C 6F  05 00 00 00 77 6F");
        run_result r =
            run_peer(dest, c.flags, hex(CLIENT_VERSION_26) + hex(TWO_ENTRY_LIST) + answers);
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_code, 12) << r.err;
        peer_output p = split_output(r.out, true);
        EXPECT_NE(p.errors.find("connection unexpectedly closed"), std::string::npos) << p.errors;
        EXPECT_EQ(read_file(dest + "/dir/a.txt").value_or(""), c.result);
        std::vector<std::string> left;
        for (auto& e : std::filesystem::directory_iterator(dest + "/dir"))
            left.push_back(e.path().filename());
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, c.left);
        if (c.backup) {
            EXPECT_EQ(read_file(dest + "/dir/a.txt~").value_or(""), c.backup);
        }
        EXPECT_TRUE(std::filesystem::is_empty(tmp / "t")) << "temporary file left behind";
    }
}

// The client's io-error flag stops deletion unless --ignore-errors; a dry
// run only names what would go.
TEST(peer_stream, io_error_flag_stops_deletion) {
    std::string list_with_error = hex(TWO_ENTRY_LIST);
    list_with_error[list_with_error.size() - 4] = 1;
    struct flag_case {
        const char* title;
        std::vector<std::string> flags;
        bool error_flag;
        bool deleted;
        const char* message;  // in the frames
    };
    const flag_case cases[] = {
        {"no error", {"-rv", "--delete"}, false, true, "deleting dir/extra"},
        {"error",
         {"-rv", "--delete"},
         true,
         false,
         "IO error encountered - skipping file deletion"},
        {"error ignored", {"-rv", "--delete", "--ignore-errors"}, true, true, "deleting dir/extra"},
        {"dry run", {"-rvn", "--delete"}, false, false, "deleting dir/extra"},
    };
    for (const flag_case& c : cases) {
        SCOPED_TRACE(c.title);
        scoped_temp_dir tmp;
        const std::string dest = tmp / "dest";
        write_file(dest + "/dir/a.txt", "hello");
        write_file(dest + "/dir/extra", "x");
        // No exclude patterns (an empty list), then the file list.
        std::string list = c.error_flag ? list_with_error : hex(TWO_ENTRY_LIST);
        bool dry = c.flags[0].find('n') != std::string::npos;
        // The client's answer: in a dry run the index alone.
        std::string answers =
            dry ? hex("01 00 00 00")
                : hex(EMPTY_SET_1) + hex("05 00 00 00 68 65 6C 6C 6F 00 00 00 00") + hex(SUM_HELLO);
        run_result r = run_peer(
            dest, c.flags,
            hex(CLIENT_VERSION_26) + hex("00 00 00 00") + list + answers + hex(END) + hex(END));
        ASSERT_FALSE(r.timed_out);
        peer_output p = split_output(r.out, true);
        EXPECT_NE((p.errors + p.infos).find(c.message), std::string::npos) << p.errors << p.infos;
        EXPECT_EQ(std::filesystem::exists(dest + "/dir/extra"), !c.deleted);
        EXPECT_EQ(read_file(dest + "/dir/a.txt").value_or(""), "hello");
    }
}

TEST(peer_stream, option_directories_must_be_there) {
    scoped_temp_dir tmp;
    const std::string dest = tmp / "dest";
    std::filesystem::create_directories(tmp / "temp");
    struct dir_case {
        std::vector<std::string> flags;
        int exit_code;
        const char* error;  // in the error frames, or "" for none
    };
    const dir_case cases[] = {
        {{"--temp-dir", tmp / "temp", "--compare-dest", tmp / "temp"}, 0, ""},
        {{"--temp-dir", tmp / "missing"}, 3, "cannot open --temp-dir "},
        {{"--compare-dest", "missing"}, 3, "cannot open --compare-dest missing"},
        // A backup directory is made when it is missing, but only under -b.
        {{"-b", "--backup-dir", "new/backups"}, 0, ""},
        {{"-b", "--backup-dir", tmp / "temp/.."}, 0, ""},
    };
    for (const dir_case& c : cases) {
        SCOPED_TRACE(c.flags[1]);
        run_result r = run_peer(
            dest, c.flags, hex(CLIENT_VERSION_26) + hex("00  00 00 00 00") + hex(END) + hex(END));
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
        peer_output p = split_output(r.out, true);
        EXPECT_EQ(p.data, hex(END) + hex(END) + hex(CLOSING));
        if (*c.error)
            EXPECT_NE(p.errors.find(c.error), std::string::npos) << p.errors;
        else
            EXPECT_EQ(p.errors, "");
    }
    EXPECT_TRUE(std::filesystem::is_directory(dest + "/new/backups"));
}

// Words the client never sends are refused before any protocol, with code 1.
TEST(peer_words, refuses_unknown_words) {
    struct word_case {
        std::vector<std::string> words;
        const char* message;
    };
    const word_case cases[] = {
        {{"--server", "--remote-path=x", ".", "d"}, "unknown option \"--remote-path=x\""},
        {{"--server", "-vK", ".", "d"}, "unknown option letter 'K'"},
        {{"--server", "-B0", ".", "d"}, "invalid block size in \"-B0\""},
        {{"--server", "--timeout=x", ".", "d"}, "invalid number in \"--timeout=x\""},
        {{"--server", "--suffix"}, "missing value after \"--suffix\""},
        {{"--server", "-t", "d"}, "unknown option \"d\""},
        {{"--server", "-t", ".", "a", "b"}, "more than one destination"},
        {{"--protocol=14", "--server", ".", "d"}, "invalid protocol version"},
    };
    for (const word_case& c : cases) {
        std::vector<std::string> argv = {DORVA_BIN};
        argv.insert(argv.end(), c.words.begin(), c.words.end());
        run_result r = run_program(argv);
        EXPECT_EQ(r.exit_code, 1) << c.message;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

}  // namespace
