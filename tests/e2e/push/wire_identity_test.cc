// The buffer sizes of the pump layer and the stream layer are internal: a
// push must put exactly the same bytes on the wire whether it runs with the
// large rings, bulk reads and large output buffer, or with the small
// 256-byte rings, one-byte reads and 4092-byte buffer (DORVA_SMALL_BUFFERS=1),
// which also has the sender hash the sent bytes in its own thread and take
// the block checksums of an unchanged run one at a time.
//
// Each case pushes one tree twice through a recording stand-in shell that
// copies the client's stream to a file on its way to the peer, whose
// checksum seed is fixed so that both runs get the same checksum sets. The
// destinations start from the same older copies, so the streams carry block
// references as well as literal data; the two recordings must be equal byte
// for byte, and both destinations must equal the source.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "test_util.h"

#ifdef DORVA_BIN

namespace {

namespace fs = std::filesystem;
using test_util::read_file;
using test_util::scoped_temp_dir;
using test_util::write_file;

// Every file below root gets the same fixed modification time, so that both
// runs make the same decisions whenever they run.
void set_times(const std::string& root, fs::file_time_type when) {
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file()) fs::last_write_time(e.path(), when);
}

// The source tree and the older copies the destinations start from.
void make_tree(const scoped_temp_dir& dir) {
    std::string big = test_util::random_bytes(1500000, 21);
    std::string edited = big;
    for (size_t at = 1000; at + 5000 < edited.size(); at += 200000)
        edited.replace(at, 5000, test_util::random_bytes(5000, static_cast<unsigned>(at)));
    write_file(dir / "src/big.bin", edited);
    write_file(dir / "src/small.txt", "a short text\n");
    write_file(dir / "src/empty", "");
    write_file(dir / "src/sub/deep/mid.bin", test_util::random_bytes(300000, 22));
    write_file(dir / "src/sub/text.txt", std::string(200000, 'x') + "tail\n");
    write_file(dir / "old/big.bin", big);
    write_file(dir / "old/sub/text.txt", std::string(190000, 'x') + "other tail\n");
    // The older copies are older, also when they have the source's size.
    auto source_time = fs::file_time_type::clock::now() - std::chrono::hours(24);
    set_times(dir / "src", source_time);
    set_times(dir / "old", source_time - std::chrono::hours(24));
}

// Drops -l USER and the host like the plain stand-in and starts the peer
// with a fixed checksum seed, its input coming through tee, which writes
// each piece to $WIRE_RECORD before it passes it on: whatever the peer read
// is on record when it ends. The copy is stopped then, because the client
// keeps its end open until it has seen the remote shell end.
void make_recording_shell(const std::string& path) {
    write_file(path,
               "#!/bin/sh\n"
               "if [ \"$1\" = \"-l\" ]; then shift 2; fi\n"
               "shift\n"
               "program=\"$1\"\n"
               "shift\n"
               "fifo=\"$WIRE_RECORD.fifo\"\n"
               "mkfifo \"$fifo\" || exit 255\n"
               "exec 3<&0\n"
               "tee \"$fifo\" <&3 > \"$WIRE_RECORD\" &\n"
               "copier=$!\n"
               "\"$program\" --checksum-seed=305419896 \"$@\" < \"$fifo\"\n"
               "status=$?\n"
               "kill $copier 2>/dev/null\n"
               "rm -f \"$fifo\"\n"
               "exit $status\n");
    chmod(path.c_str(), 0755);
}

// Every regular file below root by relative name, with its size and an
// FNV-1a digest of its contents (short failure messages, exact comparison).
std::vector<std::string> tree_files(const std::string& root) {
    std::vector<std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (!e.is_regular_file()) continue;
        std::string data = read_file(e.path().string()).value_or("<unreadable>");
        uint64_t h = 1469598103934665603ull;
        for (unsigned char c : data) h = (h ^ c) * 1099511628211ull;
        files.push_back(fs::relative(e.path(), root).string() + " " + std::to_string(data.size()) +
                        " " + std::to_string(h));
    }
    std::sort(files.begin(), files.end());
    return files;
}

struct push_case {
    const char* name;
    std::vector<std::string> options;
};

class wire_identity_test : public testing::TestWithParam<push_case> {};

TEST_P(wire_identity_test, small_and_large_buffers_send_the_same_bytes) {
    scoped_temp_dir dir;
    make_tree(dir);
    make_recording_shell(dir / "rec-shell");
    std::string streams[2];
    for (int small = 0; small < 2; ++small) {
        SCOPED_TRACE(small ? "small buffers" : "large buffers");
        std::string dest = dir / (small ? "dest-small" : "dest-large");
        fs::copy(dir / "old", dest, fs::copy_options::recursive);
        set_times(dest, fs::last_write_time(dir / "old/big.bin"));
        std::string record = dir / (small ? "wire-small" : "wire-large");
        std::vector<std::string> argv = {DORVA_UP_BIN, "-e", dir / "rec-shell",
                                         std::string("--dorva-path=") + DORVA_BIN};
        for (const std::string& o : GetParam().options) argv.push_back(o);
        argv.push_back(dir / "src/");
        argv.push_back("host:" + dest + "/");
        test_util::run_options opts;
        opts.env["WIRE_RECORD"] = record;
        if (small) opts.env["DORVA_SMALL_BUFFERS"] = "1";
        opts.unset_env = {"DORVA_RSH", "DORVA_PROXY"};
        if (!small) opts.unset_env.push_back("DORVA_SMALL_BUFFERS");
        opts.timeout_seconds = 120;
        test_util::run_result r = test_util::run_program(argv, opts);
        ASSERT_FALSE(r.timed_out);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(tree_files(dest), tree_files(dir / "src")) << "destination differs from source";
        streams[small] = read_file(record).value_or("");
    }
    ASSERT_GT(streams[0].size(), 100000u) << "the recording holds the file data";
    ASSERT_EQ(streams[0].size(), streams[1].size());
    EXPECT_TRUE(streams[0] == streams[1]) << "client-to-peer streams differ";
}

INSTANTIATE_TEST_SUITE_P(pushes, wire_identity_test,
                         testing::Values(push_case{"plain", {"-a"}},
                                         push_case{"compressed", {"-a", "-z"}},
                                         push_case{"whole_run_checksums", {"-a", "-I", "-c"}}),
                         [](const testing::TestParamInfo<push_case>& param_info) {
                             return std::string(param_info.param.name);
                         });

}  // namespace

#endif  // DORVA_BIN
