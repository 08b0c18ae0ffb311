// Reading a module's file back through its checksum set. A client that may
// only push lists a name the module already holds and asks for -B1: with
// one-byte blocks each weak sum is the byte itself. A scripted client over
// a real socket (or over a socket pair to `dorva --server`) captures the
// first set the peer sends and tries to read the file out of it, solving
// every block short enough to be pinned down by its weak sum. Each set-up
// says what block length and how many recovered bytes it must give.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "daemon_fixtures.h"
#include "protocol/checksum.h"
#include "test_util.h"

#ifdef DORVA_BIN

namespace {

using daemon_fixtures::running_daemon;
using test_util::scoped_temp_dir;

constexpr int SECRET_SIZE = 3000;
constexpr int32_t STRONG_BYTES = 2;  // of each block in the first phase (protocol 26)

void put32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

uint32_t get32(const std::string& s, size_t at) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t{static_cast<uint8_t>(s[at + i])} << (8 * i);
    return v;
}

// The client's file list: one regular file "secret" whose size and time
// differ from the module's copy (so that it is asked for), the end marker
// and the io-error flag.
std::string one_entry_list() {
    std::string list;
    list += "\x1C\x06secret";
    put32(list, SECRET_SIZE + 1);
    put32(list, 0x5F000000);
    put32(list, 0100600);
    list += '\0';
    put32(list, 0);
    return list;
}

// The first request the peer sends, with its set, taken out of the
// multiplexed frames that follow the seed.
struct captured_set {
    bool complete = false;
    int32_t count = 0, n = 0, rem = 0;
    std::vector<uint32_t> sum1;  // per block
    std::string errors;          // error frames' texts
};

captured_set read_first_set(int fd) {
    captured_set set;
    std::string raw, data;
    const int64_t end = daemon_fixtures::now_ms() + 20000;
    while (daemon_fixtures::now_ms() < end) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char buf[65536];
        ssize_t k = recv(fd, buf, sizeof buf, 0);
        if (k <= 0) break;
        raw.append(buf, static_cast<size_t>(k));
        while (raw.size() >= 4) {
            const uint32_t header = get32(raw, 0);
            const size_t len = header & 0xFFFFFF;
            if (raw.size() < 4 + len) break;
            const uint32_t tag = header >> 24;
            if (tag == 7) data += raw.substr(4, len);
            if (tag == 8) set.errors += raw.substr(4, len);
            raw.erase(0, 4 + len);
        }
        if (data.size() < 16) continue;
        set.count = static_cast<int32_t>(get32(data, 4));
        set.n = static_cast<int32_t>(get32(data, 8));
        set.rem = static_cast<int32_t>(get32(data, 12));
        if (set.count < 0 || set.count > SECRET_SIZE) return set;
        const size_t record = 4 + STRONG_BYTES;
        if (data.size() < 16 + static_cast<size_t>(set.count) * record) continue;
        for (int32_t i = 0; i < set.count; ++i) set.sum1.push_back(get32(data, 16 + i * record));
        set.complete = true;
        return set;
    }
    return set;
}

// What the weak sums give away: a block of one or two bytes is solved by
// trying every value; longer blocks have more values than sums. Returns the
// bytes recovered in order, up to the first block that cannot be solved.
std::string read_back(const captured_set& set) {
    std::string out;
    for (int32_t i = 0; i < set.count; ++i) {
        const int32_t len = (i == set.count - 1 && set.rem) ? set.rem : set.n;
        if (len > 2) break;
        std::string found;
        int matches = 0;
        for (uint32_t v = 0; v < (1u << (8 * len)); ++v) {
            const char bytes[2] = {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
            if (rolling_checksum({bytes, static_cast<size_t>(len)}) !=
                set.sum1[static_cast<size_t>(i)])
                continue;
            found.assign(bytes, static_cast<size_t>(len));
            ++matches;
        }
        if (matches != 1) break;
        out += found;
    }
    return out;
}

struct sums_case {
    const char* name;
    const char* module_keys;  // null: `dorva --server` over a socket pair
    int32_t n;                // block length of the set
    int32_t count;            // blocks in it
    bool reads_back;          // the whole copy is recovered
};

class daemon_attack_sums : public testing::Test {
  protected:
    scoped_temp_dir tmp;
};

TEST_F(daemon_attack_sums, one_byte_blocks_give_nothing_of_a_module_file_away) {
    const std::string secret = test_util::random_bytes(SECRET_SIZE, 27);
    const sums_case cases[] = {
        // The module's floor of 700, whatever -B1 asks: 5 blocks of 6 bytes
        // of sums for 3000 bytes of file.
        {"daemon_defaults", "", 700, 5, false},
        // Lowered by its key: the set spells the file out.
        {"daemon_min_block_size_1", "min block size = 1\n", 1, SECRET_SIZE, true},
        {"daemon_whole_files", "whole files = yes\n", 700, 0, false},
        // The user's own files over a remote shell: -B is followed.
        {"server_mode", nullptr, 1, SECRET_SIZE, true},
    };
    std::string config;
    for (const sums_case& c : cases) {
        if (!c.module_keys) continue;
        std::filesystem::create_directories(tmp / c.name);
        config += std::string("[") + c.name + "]\npath = " + (tmp / c.name) + "\nread only = no\n" +
                  c.module_keys;
    }
    running_daemon daemon(tmp, config);
    ASSERT_GT(daemon.port(), 0);

    for (const sums_case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string copy = tmp / (std::string(c.name) + "/secret");
        test_util::write_file(copy, secret);
        ASSERT_EQ(chmod(copy.c_str(), 0600), 0);
        int fd = -1;
        pid_t server = -1;
        if (c.module_keys) {
            fd = daemon_fixtures::connect_loopback(daemon.port());
            ASSERT_GE(fd, 0);
            ASSERT_TRUE(
                daemon_fixtures::send_all(fd, std::string("@DORVAD: 26\n") + c.name + "\n"));
            ASSERT_EQ(daemon_fixtures::read_line(fd), "@DORVAD: 26");
            ASSERT_EQ(daemon_fixtures::read_line(fd), "@DORVAD: OK");
            ASSERT_TRUE(daemon_fixtures::send_all(
                fd, std::string("--server\n-t\n-B1\n.\n") + c.name + "/\n\n"));
            char seed[4];
            ASSERT_EQ(recv(fd, seed, 4, MSG_WAITALL), 4);
        } else {
            int pair[2];
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
            test_util::spawn_options o;
            o.in_fd = o.out_fd = pair[1];
            server = test_util::spawn_program(
                {DORVA_BIN, "--server", "-t", "-B1", ".", tmp / c.name}, o);
            close(pair[1]);
            fd = pair[0];
            std::string version;
            put32(version, 26);
            ASSERT_TRUE(daemon_fixtures::send_all(fd, version));
            char version_and_seed[8];
            ASSERT_EQ(recv(fd, version_and_seed, 8, MSG_WAITALL), 8);
        }
        ASSERT_TRUE(daemon_fixtures::send_all(fd, one_entry_list()));
        const captured_set set = read_first_set(fd);
        close(fd);
        if (server > 0) waitpid(server, nullptr, 0);

        ASSERT_TRUE(set.complete) << set.errors;
        EXPECT_EQ(set.n, c.n);
        EXPECT_EQ(set.count, c.count);
        const std::string recovered = read_back(set);
        if (c.reads_back) {
            EXPECT_TRUE(recovered == secret) << recovered.size() << " bytes recovered";
        } else {
            EXPECT_EQ(recovered.size(), 0u);
        }
        // The module's copy is as it was.
        EXPECT_TRUE(test_util::read_file(copy) == secret);
    }
}

// The real client follows the block length each set announces, not its own
// -B: pushed with -B1 over a module's copy, the sets it reads (shown at -vvvv)
// have blocks of 700 bytes and the file it rebuilds there is right.
TEST_F(daemon_attack_sums, real_client_follows_the_block_length_of_each_set) {
    const std::string module = tmp / "module";
    std::filesystem::create_directories(module);
    running_daemon daemon(tmp, "[m]\npath = " + module + "\nread only = no\n");
    ASSERT_GT(daemon.port(), 0);
    const std::string old_copy = test_util::random_bytes(SECRET_SIZE, 5);
    std::string changed = old_copy;
    changed.replace(1000, 10, "0123456789");
    changed += "tail";
    test_util::write_file(module + "/secret", old_copy);
    test_util::write_file(tmp / "src/secret", changed);
    test_util::run_options o;
    o.unset_env = {"DORVA_PROXY", "DORVA_RSH", "DORVA_PASSWORD"};
    test_util::run_result r =
        test_util::run_program({DORVA_UP_BIN, "-B1", "-vvvv", tmp / "src/secret",
                                "dorva://127.0.0.1:" + std::to_string(daemon.port()) + "/m/"},
                               o);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("count=5 n=700 rem=200\n"), std::string::npos) << r.out.substr(0, 2000);
    EXPECT_EQ(r.out.find(" n=1 "), std::string::npos);
    EXPECT_TRUE(test_util::read_file(module + "/secret") == changed);
}

}  // namespace

#endif
