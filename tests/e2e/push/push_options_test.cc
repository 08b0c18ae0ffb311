// The options the receiving peer carries out, pushed for real through the
// local stand-in for the remote shell: backups (beside the file or in a
// backup directory, for replaced and deleted files), temporary directories
// (also on another file system), a comparison directory, sparse files,
// ownership as a normal user, and the options that have nothing to act on
// here. Timeouts, the bandwidth limit and the daemon's protocol-22 framing
// are checked on the peer alone, fed hand-written streams.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "daemon_fixtures.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;
using test_util::files_under;
using test_util::random_bytes;
using test_util::read_file;
using test_util::run_program;
using test_util::run_result;
using test_util::scoped_temp_dir;
using test_util::stat_value;
using test_util::write_file;

// A second file system for the temporary directory: /dev/shm when it is
// one, else none.
std::optional<std::string> other_file_system(const std::string& than) {
    struct stat a, b;
    if (stat("/dev/shm", &b) != 0 || stat(than.c_str(), &a) != 0 || a.st_dev == b.st_dev)
        return std::nullopt;
    if (access("/dev/shm", W_OK) != 0) return std::nullopt;
    return std::string("/dev/shm");
}

// A small tmpfs mounted for one test (root only); unmounted at the end.
class small_mount {
  public:
    small_mount(const std::string& path, const char* size) : path_(path) {
        fs::create_directories(path);
        std::string opts = std::string("size=") + size;
        mounted_ = geteuid() == 0 && mount("tmpfs", path.c_str(), "tmpfs", 0, opts.c_str()) == 0;
    }
    ~small_mount() {
        if (mounted_) umount2(path_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }

  private:
    std::string path_;
    bool mounted_ = false;
};

class push_options : public ::testing::Test {
  protected:
    void SetUp() override {
        src = tmp / "src";
        dst = tmp / "dst";
        fs::create_directories(src);
    }

    run_result run_push(const std::vector<std::string>& options,
                        const std::string& peer = DORVA_BIN) {
        std::vector<std::string> argv = {DORVA_UP_BIN, "-e", LOCAL_SHELL, "--dorva-path=" + peer};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back(src + "/");
        argv.push_back("localhost:" + dst);
        test_util::run_options o;
        o.timeout_seconds = 120;
        return run_program(argv, o);
    }

    scoped_temp_dir tmp;
    std::string src, dst;
};

// -b keeps what is replaced or deleted: beside the file with the suffix, or
// under --backup-dir at the same relative path.
TEST_F(push_options, backups_of_replaced_and_deleted_files) {
    struct backup_case {
        const char* title;
        std::vector<std::string> options;
        std::map<std::string, std::string> backups;  // name -> contents, under backup_root
        std::string backup_root;                     // relative to the temporary directory
    };
    const backup_case cases[] = {
        {"beside", {"-rb", "--delete"}, {{"d/f~", "older f"}, {"d/gone~", "gone"}}, "dst"},
        {"beside with a suffix",
         {"-rb", "--delete", "--suffix=.bak"},
         {{"d/f.bak", "older f"}, {"d/gone.bak", "gone"}},
         "dst"},
        {"backup directory under the destination",
         {"-rb", "--delete", "--backup-dir=old"},
         {{"d/f", "older f"}, {"d/gone", "gone"}, {"gone dir/inner", "inner"}},
         "dst/old"},
        {"absolute backup directory with a suffix",
         {"-rb", "--delete", "--backup-dir=" + (tmp / "saved"), "--suffix=.1"},
         {{"d/f.1", "older f"}, {"d/gone.1", "gone"}, {"gone dir/inner.1", "inner"}},
         "saved"},
        {"backup directory, replaced only",
         {"-rb", "--backup-dir=../kept"},
         {{"d/f", "older f"}},
         "kept"},
    };
    for (const backup_case& c : cases) {
        SCOPED_TRACE(c.title);
        for (const char* d : {"src", "dst", "saved", "kept"}) fs::remove_all(tmp / d);
        write_file(src + "/d/f", "new f");
        write_file(src + "/d/same", "same");
        write_file(dst + "/d/f", "older f");
        write_file(dst + "/d/gone", "gone");
        write_file(dst + "/gone dir/inner", "inner");
        ASSERT_EQ(run_program({"cp", "-p", src + "/d/same", dst + "/d/same"}).exit_code, 0);
        run_result r = run_push(c.options);
        ASSERT_FALSE(r.timed_out);
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        EXPECT_EQ(read_file(dst + "/d/f").value_or(""), "new f");
        EXPECT_EQ(read_file(dst + "/d/same").value_or(""), "same");
        std::map<std::string, std::string> found;
        for (const auto& [name, data] : files_under(tmp / c.backup_root)) {
            bool live = c.backup_root == "dst" && (name == "d/f" || name == "d/same");
            bool old_tree = c.backup_root == "dst/old" ? false : (name.rfind("old/", 0) == 0);
            if (!live && !old_tree) found[name] = data;
        }
        if (c.backup_root == "dst") {
            // Files of a deleted directory stay beside their backups.
            found.erase("gone dir/inner");
            found.erase("gone dir/inner~");
            found.erase("gone dir/inner.bak");
        }
        EXPECT_EQ(found, c.backups);
        // An unchanged file is not backed up.
        for (const auto& [name, data] : found) EXPECT_EQ(name.find("same"), std::string::npos);
        if (c.options.size() > 1 && c.options[1] == "--delete") {
            EXPECT_FALSE(fs::exists(dst + "/d/gone"));
        }
    }
}

// A file that gives way to a directory or a FIFO is a replaced file too.
TEST_F(push_options, backups_of_files_replaced_by_other_types) {
    fs::create_directories(src + "/became dir");
    write_file(src + "/became dir/inside", "i");
    ASSERT_EQ(mkfifo((src + "/became fifo").c_str(), 0644), 0);
    for (const char* name : {"became dir", "became fifo"}) write_file(dst + "/" + name, name);
    run_result r = run_push({"-rbD", "--backup-dir=" + (tmp / "bak")});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(fs::is_directory(dst + "/became dir"));
    EXPECT_EQ(read_file(dst + "/became dir/inside").value_or(""), "i");
    EXPECT_TRUE(fs::is_fifo(dst + "/became fifo"));
    const std::map<std::string, std::string> backups = {{"became dir", "became dir"},
                                                        {"became fifo", "became fifo"}};
    EXPECT_EQ(files_under(tmp / "bak"), backups);
}

// Temporary files go to --temp-dir and leave nothing there; from another
// file system they are copied beside their target and renamed into place.
TEST_F(push_options, temporary_directory_on_the_same_or_another_file_system) {
    std::vector<std::string> temp_dirs = {tmp / "temp"};
    std::optional<scoped_temp_dir> far;
    if (auto other = other_file_system(tmp.path())) {
        setenv("TMPDIR", other->c_str(), 1);
        far.emplace();
        unsetenv("TMPDIR");
        temp_dirs.push_back(far->path());
    } else {
        ADD_FAILURE() << "no second file system at /dev/shm: the copy across is not tested";
    }
    for (const std::string& temp : temp_dirs) {
        SCOPED_TRACE(temp);
        fs::remove_all(src);
        fs::remove_all(dst);
        fs::create_directories(temp);
        write_file(src + "/big", random_bytes(300000, 1));
        write_file(src + "/sub/small", "small");
        write_file(dst + "/big", random_bytes(300000, 1).substr(0, 200000) + "changed");
        chmod((src + "/big").c_str(), 0640);
        run_result r = run_push({"-rpt", "--temp-dir", temp, "--stats"});
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        EXPECT_EQ(files_under(dst), files_under(src));
        EXPECT_TRUE(fs::is_empty(temp)) << "temporary files left in " << temp;
        struct stat st;
        ASSERT_EQ(stat((dst + "/big").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        // The old copy still served as the basis.
        EXPECT_GT(stat_value(r.out, "Matched data:"), 100000) << r.out;
    }
}

// A temporary directory too small for the file shows that the data really
// goes there: the transfer fails, the old copy stays, nothing is left.
TEST_F(push_options, full_temporary_directory_keeps_the_old_copy) {
    small_mount small(tmp / "small", "64k");
    if (!small.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
    write_file(src + "/big", random_bytes(1 << 20, 2));
    write_file(dst + "/big", "old copy");
    run_result r = run_push({"-r", "--temp-dir", tmp / "small"});
    // A full file system stops the session: no later file could be written.
    EXPECT_NE(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.err.find("write failed on big: No space left on device\n"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("(code 11)"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(dst + "/big").value_or(""), "old copy");
    EXPECT_TRUE(fs::is_empty(tmp / "small"));
    EXPECT_EQ(files_under(dst).size(), 1u);
}

// --compare-dest: a copy there that is up to date means no transfer and no
// new file; an older one serves as the basis; none means a whole transfer.
TEST_F(push_options, comparison_directory_decides_and_serves_as_basis) {
    const std::string big = random_bytes(200000, 3);
    write_file(src + "/same", "same contents");
    write_file(src + "/changed", big);
    write_file(src + "/new", "brand new");
    write_file(tmp / "cmp/changed", big.substr(0, 150000) + "older tail");
    ASSERT_EQ(run_program({"cp", "-p", src + "/same", tmp / "cmp/same"}).exit_code, 0);
    fs::create_directories(dst);
    for (const char* path : {"../cmp", "ABS"}) {
        SCOPED_TRACE(path);
        fs::remove_all(dst);
        fs::create_directories(dst);
        std::string where = std::string(path) == "ABS" ? tmp / "cmp" : path;
        run_result r = run_push({"-rt", "--compare-dest=" + where, "--stats", "-vv"});
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        EXPECT_FALSE(fs::exists(dst + "/same"));
        EXPECT_EQ(read_file(dst + "/changed").value_or(""), big);
        EXPECT_EQ(read_file(dst + "/new").value_or(""), "brand new");
        EXPECT_NE(r.out.find("same is already up to date"), std::string::npos) << r.out;
        EXPECT_GE(stat_value(r.out, "Matched data:"), 140000) << r.out;
        EXPECT_LT(stat_value(r.out, "Literal data:"), 60000) << r.out;
        // The comparison directory is only read.
        EXPECT_EQ(read_file(tmp / "cmp/changed").value_or(""),
                  big.substr(0, 150000) + "older tail");
    }
}

// -S leaves runs of zeros as holes; without it every block is written.
TEST_F(push_options, sparse_writes_holes) {
    const std::string data = random_bytes(10000, 4) + std::string(4 << 20, '\0') +
                             random_bytes(10000, 5) + std::string(1 << 20, '\0');
    write_file(src + "/sparse", data);
    struct sparse_case {
        std::vector<std::string> options;
        bool holes;
    };
    const sparse_case cases[] = {{{"-r"}, false}, {{"-rS"}, true}, {{"-rSz"}, true}};
    for (const sparse_case& c : cases) {
        SCOPED_TRACE(c.options[0]);
        fs::remove_all(dst);
        run_result r = run_push(c.options);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(read_file(dst + "/sparse").value_or(""), data);
        struct stat st;
        ASSERT_EQ(stat((dst + "/sparse").c_str(), &st), 0);
        int64_t allocated = int64_t{st.st_blocks} * 512;
        if (c.holes) {
            EXPECT_LT(allocated, 1 << 20) << "allocated " << allocated;
        } else {
            EXPECT_GE(allocated, static_cast<int64_t>(data.size())) << "allocated " << allocated;
        }
    }
}

// The options that act on links and file systems have nothing to act on in
// this receiver: they are accepted and the tree arrives as without them.
TEST_F(push_options, link_and_file_system_options_are_accepted) {
    write_file(src + "/a", "a");
    write_file(src + "/d/b", "b");
    const std::vector<std::string> options[] = {
        {"-rl"}, {"-rL"}, {"-r", "--safe-links"}, {"-r", "--copy-unsafe-links"}, {"-rx"}};
    for (const auto& o : options) {
        SCOPED_TRACE(o.back());
        fs::remove_all(dst);
        run_result r = run_push(o);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(files_under(dst), files_under(src));
    }
}

// As a normal user the peer ignores -o and sets only the groups the user is
// in (the others stay the user's own group).
TEST_F(push_options, normal_user_sets_only_its_own_groups) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to start the peer as another user";
    if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is not installed";
    const uid_t user = 65534;
    const gid_t primary = 65534, member = 4242, other = 4343;
    std::string peer = tmp / "dorva-as-user";
    write_file(peer, "#!/bin/sh\nexec /usr/bin/setpriv --reuid=" + std::to_string(user) +
                         " --regid=" + std::to_string(primary) +
                         " --groups=" + std::to_string(member) + " '" + DORVA_BIN + "' \"$@\"\n");
    chmod(peer.c_str(), 0755);
    chmod(tmp.path().c_str(), 0755);
    fs::create_directories(dst);
    chmod(dst.c_str(), 0777);
    write_file(src + "/mine", "m");
    write_file(src + "/theirs", "t");
    ASSERT_EQ(chown((src + "/mine").c_str(), 1234, member), 0);
    ASSERT_EQ(chown((src + "/theirs").c_str(), 1234, other), 0);
    run_result r = run_push({"-rog", "--numeric-ids"}, peer);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    struct expected {
        const char* name;
        gid_t gid;
    };
    for (const expected& e : {expected{"mine", member}, expected{"theirs", primary}}) {
        SCOPED_TRACE(e.name);
        struct stat st;
        ASSERT_EQ(stat((dst + "/" + e.name).c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, user);
        EXPECT_EQ(st.st_gid, e.gid);
    }
}

// As root the peer maps owners and groups through the names the client
// sends, unless --numeric-ids. The peer runs in a mount namespace of its
// own where user and group files give "daemon" other numbers than here.
TEST_F(push_options, root_maps_owners_and_groups_by_name) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to set owners and mount the name files";
    if (access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "unshare is not installed";
    test_util::run_result probe = test_util::run_program({"/usr/bin/unshare", "-m", "true"});
    if (probe.exit_code != 0) GTEST_SKIP() << "mount namespaces not permitted: " << probe.err;
    struct passwd* daemon_user = getpwnam("daemon");
    struct group* daemon_group = getgrnam("daemon");
    if (!daemon_user || !daemon_group) GTEST_SKIP() << "no user and group named daemon here";
    const uid_t here_uid = daemon_user->pw_uid;
    const gid_t here_gid = daemon_group->gr_gid;
    write_file(tmp / "passwd", "root:x:0:0::/root:/bin/sh\ndaemon:x:4444:4445::/:/bin/false\n");
    write_file(tmp / "group", "root:x:0:\ndaemon:x:5555:\n");
    std::string peer = tmp / "dorva-renamed";
    write_file(peer,
               "#!/bin/sh\nexec /usr/bin/unshare -m /bin/sh -c 'mount --bind \"$0\" "
               "/etc/passwd && mount --bind \"$1\" /etc/group && shift && exec \"$@\"' '" +
                   (tmp / "passwd") + "' '" + (tmp / "group") + "' '" + DORVA_BIN + "' \"$@\"\n");
    chmod(peer.c_str(), 0755);
    write_file(src + "/owned", "o");
    ASSERT_EQ(chown((src + "/owned").c_str(), here_uid, here_gid), 0);
    struct ids_case {
        std::vector<std::string> options;
        uid_t uid;
        gid_t gid;
    };
    const ids_case cases[] = {
        {{"-rog"}, 4444, 5555},
        {{"-rog", "--numeric-ids"}, here_uid, here_gid},
        {{"-rg"}, 0, 5555},
    };
    for (const ids_case& c : cases) {
        SCOPED_TRACE(c.options.back());
        fs::remove_all(dst);
        run_result r = run_push(c.options, peer);
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        struct stat st;
        ASSERT_EQ(stat((dst + "/owned").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, c.uid);
        EXPECT_EQ(st.st_gid, c.gid);
    }
}

// Through the daemon the option directories stay inside the module: a
// relative name is walked under the destination there, while an absolute one
// or one with ".." ends the session before anything is written.
TEST_F(push_options, daemon_keeps_option_directories_inside_the_module) {
    fs::create_directories(tmp / "module");
    daemon_fixtures::running_daemon daemon(
        tmp, "[files]\npath = " + (tmp / "module") + "\nread only = no\n");
    ASSERT_GT(daemon.port(), 0);
    const std::string url = "dorva://127.0.0.1:" + std::to_string(daemon.port()) + "/files/in";
    write_file(src + "/f", "new contents");
    write_file(tmp / "module/in/f", "old");
    write_file(tmp / "outside/keep", "x");
    struct confined_case {
        std::vector<std::string> options;
        int exit_code;      // over TCP the client reports the peer's error frame as 23
        const char* error;  // on the client's standard error, or ""
    };
    const confined_case cases[] = {
        {{"-b", "--backup-dir=" + (tmp / "outside")}, 23, "refusing --backup-dir"},
        {{"-b", "--backup-dir=../../outside"},
         23,
         "refusing --backup-dir \"../../outside\": \"..\""},
        {{"--temp-dir=/tmp"}, 23, "refusing --temp-dir \"/tmp\""},
        {{"--compare-dest=" + (tmp / "outside")}, 23, "refusing --compare-dest"},
        {{"-b", "--backup-dir=old"}, 0, ""},
    };
    for (const confined_case& c : cases) {
        SCOPED_TRACE(c.options.back());
        std::vector<std::string> argv = {DORVA_UP_BIN, "-r"};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        argv.push_back(src + "/");
        argv.push_back(url);
        test_util::run_options o;
        o.unset_env = {"DORVA_PROXY", "DORVA_RSH", "DORVA_PASSWORD"};
        o.timeout_seconds = 60;
        run_result r = run_program(argv, o);
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
        if (*c.error) {
            EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
            EXPECT_EQ(read_file(tmp / "module/in/f").value_or(""), "old");
        }
        EXPECT_EQ(files_under(tmp / "outside"),
                  (std::map<std::string, std::string>{{"keep", "x"}}));
    }
    EXPECT_EQ(read_file(tmp / "module/in/f").value_or(""), "new contents");
    EXPECT_EQ(read_file(tmp / "module/in/old/f").value_or(""), "old");
}

// --- The peer alone ---------------------------------------------------------

std::string bytes_of(std::initializer_list<int> values) {
    std::string s;
    for (int v : values) s.push_back(static_cast<char>(v));
    return s;
}
const std::string VERSION_26 = bytes_of({0x1A, 0, 0, 0});
const std::string END = bytes_of({0xFF, 0xFF, 0xFF, 0xFF});
// The entry "f" (file 0100644, size 5, mtime 0x5F000000; flags 04|08|10:
// rdev, uid and gid as before), the end marker and the io-error flag 0.
const std::string ONE_FILE_LIST =
    bytes_of({0x1C, 0x01, 'f', 0x05, 0, 0, 0, 0, 0, 0, 0x5F, 0xA4, 0x81, 0, 0, 0, 0, 0, 0, 0});

// Runs the peer with input written and then held open (never closed), so
// that it sees a client that has gone silent. Waits at most limit_s.
struct held_run {
    int status = -1;
    bool finished = false;
    double seconds = 0;
    std::string out;
};
held_run run_with_open_input(const std::vector<std::string>& argv, const std::string& input,
                             int limit_s) {
    int to_child[2], from_child[2];
    held_run result;
    if (pipe(to_child) != 0 || pipe(from_child) != 0) {
        ADD_FAILURE() << "pipe";
        return result;
    }
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        dup2(to_child[0], 0);
        dup2(from_child[1], 1);
        for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1]}) close(fd);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    close(to_child[0]);
    close(from_child[1]);
    EXPECT_EQ(write(to_child[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    char buf[4096];
    while (true) {
        auto elapsed = std::chrono::steady_clock::now() - start;
        int left = limit_s * 1000 -
                   static_cast<int>(
                       std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
        if (left <= 0) break;
        pollfd p{from_child[0], POLLIN, 0};
        if (poll(&p, 1, left) <= 0) break;
        ssize_t n = read(from_child[0], buf, sizeof buf);
        if (n <= 0) {
            result.finished = true;
            break;
        }
        result.out.append(buf, static_cast<size_t>(n));
    }
    if (!result.finished) kill(pid, SIGKILL);
    int raw = 0;
    waitpid(pid, &raw, 0);
    result.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    close(to_child[1]);
    close(from_child[0]);
    return result;
}

// Message frames (tag 8 errors, 9 information) after version and seed.
std::string frame_texts(const std::string& out) {
    std::string texts;
    for (size_t at = 8; at + 4 <= out.size();) {
        uint32_t h = static_cast<uint8_t>(out[at]) | static_cast<uint8_t>(out[at + 1]) << 8 |
                     static_cast<uint8_t>(out[at + 2]) << 16 |
                     static_cast<uint32_t>(static_cast<uint8_t>(out[at + 3])) << 24;
        size_t len = h & 0xFFFFFF;
        if ((h >> 24) != 7) texts += out.substr(at + 4, len);
        at += 4 + len;
    }
    return texts;
}

// --timeout on the peer's side: a client that goes silent ends the session
// with code 30, at the list and in the middle of the answers alike.
TEST(peer_limits, silent_client_times_out) {
    struct silent_case {
        const char* title;
        std::string input;
    };
    const silent_case cases[] = {
        {"before the list", VERSION_26},
        {"before the answers", VERSION_26 + ONE_FILE_LIST},
    };
    for (const silent_case& c : cases) {
        SCOPED_TRACE(c.title);
        scoped_temp_dir tmp;
        held_run r = run_with_open_input(
            {DORVA_BIN, "--checksum-seed=7", "--server", "-r", "--timeout=1", ".", tmp / "dest"},
            c.input, 30);
        ASSERT_TRUE(r.finished) << "the peer did not end a silent session";
        EXPECT_EQ(r.status, 30);
        EXPECT_NE(frame_texts(r.out).find("io timeout after 1 seconds - exiting"),
                  std::string::npos)
            << frame_texts(r.out);
        EXPECT_FALSE(fs::exists(tmp / "dest/f"));
    }
}

// A client that never sends a byte is dropped after --timeout seconds, not at
// the second expired wait (2T). The bounds are wide: after T-1 seconds, and
// a second short of 2T.
TEST(peer_limits, client_silent_from_the_start_ends_after_the_timeout) {
    constexpr int T = 4;
    scoped_temp_dir tmp;
    held_run r = run_with_open_input(
        {DORVA_BIN, "--server", "-r", "--timeout=" + std::to_string(T), ".", tmp / "dest"}, "", 30);
    ASSERT_TRUE(r.finished) << "the peer did not end a silent session";
    EXPECT_EQ(r.status, 30);
    EXPECT_EQ(r.out, "");  // not even its version: the client speaks first
    EXPECT_GE(r.seconds, T - 1);
    EXPECT_LT(r.seconds, 2 * T - 1);
}

// --bwlimit: what the peer writes (here a large checksum set) leaves no
// faster than the limit. The same session without it is the baseline.
TEST(peer_limits, bandwidth_limit_paces_the_peer) {
    scoped_temp_dir tmp;
    // A 1 MB basis cut into 100-byte blocks: a set of about 60 KB.
    write_file(tmp / "dest/f", random_bytes(1000000, 6));
    const std::string input = VERSION_26 + ONE_FILE_LIST + END + END;
    struct timed {
        double seconds;
        size_t bytes;
    };
    auto session = [&](std::vector<std::string> extra) {
        std::vector<std::string> argv = {DORVA_BIN, "--checksum-seed=7", "--server", "-r", "-B100"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.push_back(".");
        argv.push_back(tmp / "dest");
        test_util::run_options o;
        o.input = input;
        o.timeout_seconds = 60;
        auto start = std::chrono::steady_clock::now();
        run_result r = run_program(argv, o);
        // The client side here ends both phases without answering the
        // request: the file is reported as not sent.
        EXPECT_EQ(r.exit_code, 23) << r.err;
        return timed{
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
            r.out.size()};
    };
    timed free_run = session({});
    timed limited = session({"--bwlimit=30"});
    ASSERT_GT(limited.bytes, 60000u);
    EXPECT_EQ(limited.bytes, free_run.bytes);
    // 30 KB/s: the set cannot have left in less than bytes / 30000 seconds
    // (a little slack for the first write, which is not held back).
    const double floor = 0.8 * static_cast<double>(limited.bytes) / 30000.0;
    EXPECT_GE(limited.seconds, floor) << "baseline took " << free_run.seconds << " s";
    EXPECT_GT(limited.seconds, free_run.seconds);
}

// Through the daemon, protocol 22 frames the peer's output from the seed
// on; 23 and later frame after the seed; older ones never.
TEST(peer_limits, daemon_frames_protocol_22_from_the_seed_on) {
    scoped_temp_dir tmp;
    fs::create_directories(tmp / "module");
    write_file(tmp / "dorvad.conf", daemon_fixtures::own_identity_keys() + "[files]\npath = " +
                                        (tmp / "module") + "\nread only = no\n");
    struct version_case {
        int version;
        bool framed_seed;
        bool framed_rest;
    };
    const version_case cases[] = {
        {21, false, false}, {22, true, true}, {23, false, true}, {26, false, true}};
    for (const version_case& c : cases) {
        SCOPED_TRACE(c.version);
        std::string input = "@DORVAD: " + std::to_string(c.version) +
                            "\nfiles\n--server\n-r\n.\n"
                            "files/in\n\n";
        // An empty list, the io-error flag, both phase ends.
        input += bytes_of({0}) + bytes_of({0, 0, 0, 0}) + END + END;
        test_util::run_options o;
        o.input = input;
        o.timeout_seconds = 30;
        run_result r = run_program(
            {DORVA_BIN, "--config", tmp / "dorvad.conf", "--server", "--daemon", "."}, o);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        const std::string lines = "@DORVAD: 26\n@DORVAD: OK\n";
        ASSERT_EQ(r.out.substr(0, lines.size()), lines);
        std::string rest = r.out.substr(lines.size());
        const std::string data_frame_4 = bytes_of({4, 0, 0, 7});
        std::string expected;
        std::string seed = c.framed_seed ? rest.substr(4, 4) : rest.substr(0, 4);
        expected += c.framed_seed ? data_frame_4 + seed : seed;
        for (int phase = 0; phase < 2; ++phase)
            expected += c.framed_rest ? data_frame_4 + END : END;
        if (c.version >= 24) expected += data_frame_4 + bytes_of({0, 0, 0, 0});
        EXPECT_EQ(rest, expected);
    }
}

}  // namespace
