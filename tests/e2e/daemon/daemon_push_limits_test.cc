// How much one push may bring into a module: "max entries", "max file size"
// and "max push size" against the real daemon. The real client pushes trees
// just within and just past each bound (with -z, where a few kilobytes on
// the wire rebuild megabytes); a scripted client over a real socket sends a
// file whose data grows past its list entry and past the module's bound.
// Each case: one clear line to the client, the same in the daemon's log,
// and what the module holds afterwards.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "daemon_fixtures.h"
#include "protocol/checksum.h"
#include "protocol/compat.h"
#include "test_util.h"

#ifdef DORVA_BIN

namespace {

namespace fs = std::filesystem;
using daemon_fixtures::running_daemon;
using test_util::run_result;
using test_util::scoped_temp_dir;

constexpr int64_t MIB = 1 << 20;

// A file of n zero bytes (compresses to almost nothing).
std::string zeros(int64_t n) {
    return std::string(static_cast<size_t>(n), '\0');
}

struct push_case {
    const char* module;                    // its section name
    const char* keys;                      // its limit keys
    std::map<std::string, int64_t> files;  // the source tree: name -> size (zeros)
    int exit_code;                         // of the client
    const char* line;                      // on the client and in the log; null: none
    std::vector<std::string> landed;       // names in the module afterwards, whole
};

class daemon_push_limits : public testing::Test {
  protected:
    run_result push(const std::string& source, int port, const std::string& module) {
        std::vector<std::string> argv = {
            DORVA_UP_BIN, "-rz", source + "/",
            "dorva://127.0.0.1:" + std::to_string(port) + "/" + module};
        test_util::run_options o;
        o.unset_env = {"DORVA_PROXY", "DORVA_RSH", "DORVA_PASSWORD"};
        o.timeout_seconds = 60;
        return test_util::run_program(argv, o);
    }

    // What the module holds, by name (temporary files included).
    static std::vector<std::string> names_in(const std::string& dir) {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
        std::sort(out.begin(), out.end());
        return out;
    }

    scoped_temp_dir tmp;
};

TEST_F(daemon_push_limits, real_client_pushes_within_and_past_each_bound) {
    const push_case cases[] = {
        // "." and four files: five entries.
        {"entries_at",
         "max entries = 5\n",
         {{"a", 1}, {"b", 1}, {"c", 1}, {"d", 1}},
         0,
         nullptr,
         {"a", "b", "c", "d"}},
        {"entries_past",
         "max entries = 5\n",
         {{"a", 1}, {"b", 1}, {"c", 1}, {"d", 1}, {"e", 1}},
         5,  // the peer's refusal came before any data: the session did not start
         "file list has more than 5 entries (max entries of this module)",
         {}},
        {"file_at",
         "max file size = 1M\n",
         {{"big", MIB}, {"small", 10}},
         0,
         nullptr,
         {"big", "small"}},
        // Listed larger than the bound: not asked for, the rest goes on.
        {"file_past",
         "max file size = 1M\n",
         {{"big", MIB + 1}, {"small", 10}},
         23,
         "refusing big: its 1048577 bytes are over this module's max file size (1048576 bytes)",
         {"small"}},
        {"push_at",
         "max push size = 3M\n",
         {{"f1", MIB}, {"f2", MIB}, {"f3", MIB}},
         0,
         nullptr,
         {"f1", "f2", "f3"}},
        // Each file within any per-file bound, the four together past the
        // push's: the push stops writing in the third, the fourth is not
        // asked for, and the client ends in step with the reason.
        {"push_past",
         "max push size = 2M\n",
         {{"f1", MIB}, {"f2", MIB}, {"f3", MIB}, {"f4", MIB}},
         23,
         "stopping the push at f3: its files are over this module's max push size (2097152 "
         "bytes)",
         {"f1", "f2"}},
        // Stopped early in one large file: the rest of it still arrives and
        // is dropped, and the client reads the reason.
        {"push_past_in_one_file",
         "max push size = 1M\n",
         {{"huge", 64 * MIB}},
         23,
         "stopping the push at huge: its files are over this module's max push size (1048576 "
         "bytes)",
         {}},
    };
    std::string config;
    for (const push_case& c : cases) {
        fs::create_directories(tmp / (std::string("modules/") + c.module));
        config += std::string("[") + c.module + "]\npath = " + (tmp / "modules/") + c.module +
                  "\nread only = no\n" + c.keys;
    }
    running_daemon daemon(tmp, config);
    ASSERT_GT(daemon.port(), 0);

    for (const push_case& c : cases) {
        SCOPED_TRACE(c.module);
        const std::string source = tmp / (std::string("src/") + c.module);
        for (const auto& [name, size] : c.files)
            test_util::write_file(source + "/" + name, zeros(size));
        run_result r = push(source, daemon.port(), c.module);
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
        if (c.line) {
            EXPECT_NE(r.err.find(c.line), std::string::npos) << r.err;
            EXPECT_NE(daemon_fixtures::wait_for_text(daemon.log_path(), c.line).find(c.line),
                      std::string::npos);
        } else {
            EXPECT_EQ(r.err, "");
        }
        const std::string module = tmp / (std::string("modules/") + c.module);
        EXPECT_EQ(names_in(module), c.landed);
        for (const std::string& name : c.landed)
            EXPECT_TRUE(test_util::read_file(module + "/" + name) == zeros(c.files.at(name)))
                << name;
    }
}

void put32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// A file listed as 1000 bytes whose answer rebuilds 6000: the protocol lets
// a file grow between the list and its data (the client sends a file as it
// finds it then), so an unbounded module takes all of it and only the
// module's bound stops it. The scripted client speaks the daemon's lines,
// reads the seed, sends the list and the whole answer at once, then reads
// everything until the daemon closes.
TEST_F(daemon_push_limits, data_growing_past_the_bound_is_dropped) {
    struct grown_case {
        const char* module;
        const char* keys;
        bool dropped;
    };
    const grown_case cases[] = {
        {"bounded", "max file size = 4096\n", true},
        {"unbounded", "", false},
    };
    std::string config;
    for (const grown_case& c : cases) {
        fs::create_directories(tmp / c.module);
        config += std::string("[") + c.module + "]\npath = " + (tmp / c.module) +
                  "\nread only = no\n" + c.keys;
    }
    running_daemon daemon(tmp, config);
    ASSERT_GT(daemon.port(), 0);
    const std::string data = test_util::random_bytes(6000, 9);

    for (const grown_case& c : cases) {
        SCOPED_TRACE(c.module);
        int fd = daemon_fixtures::connect_loopback(daemon.port());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(daemon_fixtures::send_all(fd, std::string("@DORVAD: 26\n") + c.module + "\n"));
        ASSERT_EQ(daemon_fixtures::read_line(fd), "@DORVAD: 26");
        ASSERT_EQ(daemon_fixtures::read_line(fd), "@DORVAD: OK");
        ASSERT_TRUE(
            daemon_fixtures::send_all(fd, std::string("--server\n.\n") + c.module + "/\n\n"));
        char seed[4];
        ASSERT_EQ(recv(fd, seed, 4, MSG_WAITALL), 4);
        // The list: "grown", a regular file of 1000 bytes; end marker; io-error flag.
        std::string stream = "\x1C\x05grown";
        put32(stream, 1000);
        put32(stream, 0x5F000000);
        put32(stream, 0100644);
        stream += '\0';
        put32(stream, 0);
        // The answer to the request the peer makes (index 0, empty set:
        // count 0, n 700, rem 0): three literal tokens of 2000 bytes, the end
        // token and the whole-file checksum; then the end of both phases.
        for (uint32_t v : {0u, 0u, 700u, 0u}) put32(stream, v);
        for (size_t at = 0; at < data.size(); at += 2000) {
            put32(stream, 2000);
            stream += data.substr(at, 2000);
        }
        put32(stream, 0);
        int32_t session_seed = 0;
        std::memcpy(&session_seed, seed, 4);
        char sum[SUM_LENGTH];
        file_digest digest;
        digest.begin(session_seed);
        digest.add(data);
        digest.finish(sum);
        stream.append(sum, SUM_LENGTH);
        put32(stream, 0xFFFFFFFF);
        put32(stream, 0xFFFFFFFF);
        ASSERT_TRUE(daemon_fixtures::send_all(fd, stream));
        const std::string rest = daemon_fixtures::read_until_closed(fd, 20000);
        close(fd);
        const std::string line =
            "refusing grown: it is over this module's max file size (4096 bytes)";
        EXPECT_EQ(rest.find(line) != std::string::npos, c.dropped) << rest;
        if (c.dropped) {
            EXPECT_NE(daemon_fixtures::wait_for_text(daemon.log_path(), line).find(line),
                      std::string::npos);
            // Nothing of it is left, not even a temporary file.
            EXPECT_EQ(names_in(tmp / c.module), std::vector<std::string>{});
        } else {
            EXPECT_EQ(names_in(tmp / c.module), std::vector<std::string>{"grown"});
            EXPECT_TRUE(test_util::read_file(tmp / c.module + "/grown") == data);
        }
    }
}

}  // namespace

#endif
