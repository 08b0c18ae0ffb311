#include "receiver/installer.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/settings.h"
#include "filelist/entry.h"
#include "receiver/session.h"
#include "test_util.h"

namespace {

using test_util::random_bytes;
using test_util::read_file;
using test_util::scoped_temp_dir;

unique_fd open_dir(const std::string& path) {
    return unique_fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

std::vector<char> bytes_of(const std::string& text) {
    return {text.begin(), text.end()};
}

// The names in a directory, hidden ones (temporary files) included.
std::vector<std::string> names_in(const std::string& path) {
    std::vector<std::string> names;
    DIR* d = opendir(path.c_str());
    if (!d) return names;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
    return names;
}

class peer_installer_test : public ::testing::Test {
  protected:
    void SetUp() override {
        settings = settings_record{};
        settings.perms = 1;
        settings.times = 1;
    }
    void TearDown() override { settings = settings_record{}; }

    file_entry entry(uint16_t mode, int32_t mtime) {
        file_entry e{};
        e.mode = mode;
        e.mtime = mtime;
        return e;
    }

    scoped_temp_dir tmp;
    peer_session session;
};

// How many of this process's descriptors name something under prefix.
size_t open_descriptors_under(const std::string& prefix) {
    size_t count = 0;
    DIR* d = opendir("/proc/self/fd");
    if (!d) return 0;
    while (dirent* e = readdir(d)) {
        char target[4096];
        std::string link = std::string("/proc/self/fd/") + e->d_name;
        ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, static_cast<size_t>(n)).rfind(prefix, 0) == 0) ++count;
    }
    closedir(d);
    return count;
}

// Many files over more directories than the installer holds at once, each
// file in another directory than the one before, and more bytes than the
// queue holds: every one arrives whole, with its mode and time, no temporary
// name is left behind, and no copy of a directory stays open.
TEST_F(peer_installer_test, every_file_reaches_its_place_with_its_attributes) {
    const int dirs = static_cast<int>(INSTALL_DIRS) * 2 + 3;
    const int files = 120;
    for (int d = 0; d < dirs; ++d) ASSERT_EQ(mkdir((tmp / std::to_string(d)).c_str(), 0755), 0);
    std::vector<std::string> names;
    std::vector<std::string> contents;
    std::vector<file_entry> entries;
    names.reserve(files);
    entries.reserve(files);
    for (int i = 0; i < files; ++i) {
        names.push_back(std::to_string(i % dirs) + "/f" + std::to_string(i));
        // Some empty, some large enough that the queue fills up.
        size_t size = i % 10 == 0 ? 0 : (i % 7 == 0 ? INSTALL_QUEUE_BYTES / 3 : 100 + i * 37);
        contents.push_back(random_bytes(size, static_cast<unsigned>(i)));
        entries.push_back(
            entry(static_cast<uint16_t>(S_IFREG | (i % 2 ? 0640 : 0604)), 1000000 + i));
    }
    std::vector<unique_fd> dir_fds;
    for (int d = 0; d < dirs; ++d) dir_fds.push_back(open_dir(tmp / std::to_string(d)));
    {
        installer inst(session, 3);
        for (int i = 0; i < files; ++i)
            ASSERT_TRUE(inst.submit(dir_fds[static_cast<size_t>(i % dirs)].get(),
                                    "f" + std::to_string(i), names[static_cast<size_t>(i)],
                                    entries[static_cast<size_t>(i)],
                                    bytes_of(contents[static_cast<size_t>(i)])));
        inst.wait_idle();
        EXPECT_EQ(open_descriptors_under(tmp.path() + "/"), dir_fds.size());
        for (int i = 0; i < files; ++i) {
            const std::string path = tmp / names[static_cast<size_t>(i)];
            EXPECT_EQ(read_file(path).value_or("<missing>"), contents[static_cast<size_t>(i)])
                << path;
            struct stat st;
            ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
            EXPECT_EQ(st.st_mode & 07777, entries[static_cast<size_t>(i)].mode & 07777u) << path;
            EXPECT_EQ(st.st_mtime, entries[static_cast<size_t>(i)].mtime) << path;
        }
    }
    size_t listed = 0;
    for (int d = 0; d < dirs; ++d)
        for (const std::string& n : names_in(tmp / std::to_string(d))) {
            EXPECT_NE(n[0], '.') << "left behind: " << n;
            ++listed;
        }
    EXPECT_EQ(listed, static_cast<size_t>(files));
    EXPECT_EQ(session.failures.load(), 0);
}

// Files as a sorted list brings them: long runs in one directory, then the
// next. The helpers share the directories out between them, and within one
// directory the files go in the order they came: a name queued twice ends
// with the later data.
TEST_F(peer_installer_test, runs_of_one_directory_go_in_order) {
    const int dirs = 6;
    const int per_dir = 200;
    std::vector<unique_fd> dir_fds;
    for (int d = 0; d < dirs; ++d) {
        ASSERT_EQ(mkdir((tmp / std::to_string(d)).c_str(), 0755), 0);
        dir_fds.push_back(open_dir(tmp / std::to_string(d)));
    }
    const file_entry e = entry(S_IFREG | 0644, 1234567);
    {
        installer inst(session, 4);
        for (int d = 0; d < dirs; ++d) {
            for (int i = 0; i < per_dir; ++i) {
                // Every tenth name comes twice in a row: first and second.
                const std::string leaf = "f" + std::to_string(i);
                const std::string name = std::to_string(d) + "/" + leaf;
                const int copies = i % 10 == 0 ? 2 : 1;
                for (int c = 0; c < copies; ++c)
                    ASSERT_TRUE(inst.submit(dir_fds[static_cast<size_t>(d)].get(), leaf, name, e,
                                            bytes_of(name + (c ? " second" : " first"))));
            }
        }
        inst.wait_idle();
    }
    for (int d = 0; d < dirs; ++d) {
        EXPECT_EQ(names_in(tmp / std::to_string(d)).size(), static_cast<size_t>(per_dir));
        for (int i = 0; i < per_dir; i += 10) {
            const std::string name = std::to_string(d) + "/f" + std::to_string(i);
            EXPECT_EQ(read_file(tmp / name).value_or("<missing>"), name + " second");
        }
    }
    EXPECT_EQ(session.failures.load(), 0);
}

// A directory removed before its file is written: the failure is counted
// and nothing else is disturbed; the files after it are still written.
TEST_F(peer_installer_test, a_file_that_cannot_be_written_is_counted_as_failed) {
    ASSERT_EQ(mkdir((tmp / "gone").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((tmp / "here").c_str(), 0755), 0);
    unique_fd gone = open_dir(tmp / "gone");
    ASSERT_EQ(rmdir((tmp / "gone").c_str()), 0);
    const std::string gone_name = "gone/f";
    const std::string here_name = "here/f";
    file_entry e = entry(S_IFREG | 0644, 5000);
    unique_fd here = open_dir(tmp / "here");
    installer inst(session, 2);
    ASSERT_TRUE(inst.submit(gone.get(), "f", gone_name, e, bytes_of("lost")));
    ASSERT_TRUE(inst.submit(here.get(), "f", here_name, e, bytes_of("kept")));
    inst.wait_idle();
    EXPECT_EQ(session.failures.load(), 1);
    EXPECT_EQ(read_file(tmp / "here/f").value_or(""), "kept");
}

// The exit path lets queued files reach their place; with nothing running
// it returns at once.
TEST_F(peer_installer_test, the_exit_path_drains_what_was_queued) {
    drain_pending_installs(1000);
    file_entry e = entry(S_IFREG | 0600, 7000);
    const std::string name = "late";
    unique_fd top = open_dir(tmp.path());
    installer inst(session, 1);
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(inst.submit(top.get(), "late" + std::to_string(i), name, e,
                                bytes_of(std::string(5000, static_cast<char>('a' + i)))));
    drain_pending_installs(10000);
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(read_file(tmp / ("late" + std::to_string(i))).value_or("").size(), 5000u) << i;
}

}  // namespace
