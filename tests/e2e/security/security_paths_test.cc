// Names that try to leave the destination through what is already there:
// symbolic links in the destination or in a module that point outside, and
// names swapped for links while the peer works on them. Nothing may be
// written outside, whatever the outcome of the run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "daemon_fixtures.h"
#include "test_util.h"

namespace fs = std::filesystem;
using test_util::random_bytes;
using test_util::read_file;
using test_util::run_program;
using test_util::run_result;
using test_util::scoped_temp_dir;
using test_util::write_file;

namespace {

// Every entry under root, links included, by relative name.
std::vector<std::string> entries_under(const std::string& root) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root))
        out.push_back(fs::relative(e.path(), root).string());
    return out;
}

class security_paths : public ::testing::Test {
  protected:
    void SetUp() override {
        src = tmp / "src";
        dst = tmp / "dst";
        outside = tmp / "outside";
        fs::create_directories(dst);
        fs::create_directories(outside);
        write_file(outside + "/victim", "must stay as it is\n");
    }

    run_result push_shell(const std::vector<std::string>& options) {
        std::vector<std::string> argv = {DORVA_UP_BIN, "-e", LOCAL_SHELL,
                                         "--dorva-path=" + std::string(DORVA_BIN)};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back(src + "/");
        argv.push_back("localhost:" + dst);
        test_util::run_options o;
        o.timeout_seconds = 60;
        return run_program(argv, o);
    }

    void expect_outside_untouched() {
        EXPECT_EQ(entries_under(outside), std::vector<std::string>{"victim"});
        EXPECT_EQ(read_file(outside + "/victim"), "must stay as it is\n");
    }

    scoped_temp_dir tmp;
    std::string src, dst, outside;
};

TEST_F(security_paths, links_already_in_the_destination_are_not_followed) {
    // Each case: a link the destination holds, and the source names that
    // would reach through it.
    struct link_case {
        const char* name;
        std::string link;    // name of the link in the destination
        std::string target;  // where it points
        std::map<std::string, std::string> files;
    };
    const link_case cases[] = {
        {"directory link to an outside directory",
         "sub",
         outside,
         {{"sub/victim", "overwritten"}, {"sub/new", "planted"}}},
        {"file link to an outside file",
         "victim",
         outside + "/victim",
         {{"victim", "overwritten"}}},
        {"relative link upwards", "up", "../outside", {{"up/victim", "overwritten"}}},
        {"link deeper down", "a/b", "../../outside", {{"a/b/victim", "overwritten"}}},
    };
    for (const link_case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(src);
        fs::remove_all(dst);
        fs::create_directories(fs::path(dst + "/" + c.link).parent_path());
        fs::create_symlink(c.target, dst + "/" + c.link);
        for (const auto& [name, data] : c.files) write_file(src + "/" + name, data);
        for (const auto& options :
             {std::vector<std::string>{"-r"}, std::vector<std::string>{"-a", "--delete"},
              std::vector<std::string>{"-r", "-z", "-c"}}) {
            run_result r = push_shell(options);
            ASSERT_FALSE(r.timed_out);
            expect_outside_untouched();
            // The link gave way to what the source holds, inside.
            EXPECT_EQ(r.exit_code, 0) << r.err;
            EXPECT_FALSE(fs::is_symlink(dst + "/" + c.link));
            for (const auto& [name, data] : c.files) EXPECT_EQ(read_file(dst + "/" + name), data);
        }
    }
}

TEST_F(security_paths, names_swapped_for_links_while_the_peer_works) {
    // A racer turns the destination's directory and file into links to the
    // outside and back as fast as it can while pushes write into them. Where
    // the peer checks a name and then uses it, the link wins some rounds.
    write_file(src + "/sub/file", random_bytes(200000, 1));
    write_file(src + "/victim", random_bytes(50000, 2));
    std::atomic<bool> stop{false};
    std::atomic<int> swaps{0};
    std::thread racer([&] {
        const std::string sub = dst + "/sub", file = dst + "/victim";
        const std::string sub_link = dst + "/.sub-link", file_link = dst + "/.victim-link";
        std::error_code ec;
        while (!stop) {
            fs::create_symlink(outside, sub_link, ec);
            fs::create_symlink(outside + "/victim", file_link, ec);
            // rename() puts a link in the place of a name atomically; a
            // directory in the way is moved aside first.
            fs::rename(sub, dst + "/.sub-aside", ec);
            fs::rename(sub_link, sub, ec);
            fs::rename(file_link, file, ec);
            ++swaps;
            usleep(200);
            fs::remove(sub, ec);
            fs::rename(dst + "/.sub-aside", sub, ec);
            fs::remove_all(dst + "/.sub-aside", ec);
        }
    });
    for (int i = 0; i < 12; ++i) {
        run_result r = push_shell({"-r", "--whole-file"});
        ASSERT_FALSE(r.timed_out);
        run_result d = push_shell({"-r"});
        ASSERT_FALSE(d.timed_out);
    }
    stop = true;
    racer.join();
    EXPECT_GT(swaps.load(), 12);
    expect_outside_untouched();
}

TEST_F(security_paths, daemon_never_serves_through_links_in_its_module) {
    const std::string module = tmp / "module";
    fs::create_directories(module);
    fs::create_symlink(outside, module + "/escape");
    fs::create_symlink("../outside/victim", module + "/victim");
    daemon_fixtures::running_daemon d(tmp, "[m]\npath = " + module + "\nread only = no\n");
    ASSERT_GT(d.port(), 0);
    write_file(src + "/victim", "overwritten");
    write_file(src + "/f", "planted");
    const std::string base = "dorva://127.0.0.1:" + std::to_string(d.port()) + "/m/";
    for (const std::string path : {"escape", "escape/deeper", "victim", ""}) {
        SCOPED_TRACE(path);
        test_util::run_options o;
        o.timeout_seconds = 60;
        o.unset_env = {"DORVA_PROXY", "DORVA_PASSWORD"};
        run_result r = run_program({DORVA_UP_BIN, "-r", src + "/", base + path}, o);
        ASSERT_FALSE(r.timed_out);
        expect_outside_untouched();
    }
}

}  // namespace
