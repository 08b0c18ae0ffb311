// Names as long as a path may be (4,095 bytes below the argument's base
// directory), pushed from a source argument that is itself a long absolute
// path, to the real receiving peer. Together the two run far past the
// system's limit on one path, so the files must be opened inside their
// base directory; every file must arrive whole.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "test_util.h"

namespace {

// Opens the directory rel below base one component at a time, making the
// missing ones with make; -1 when a component cannot be opened.
int open_dir_deep(const std::string& base, const std::string& rel, bool make) {
    int fd = open(base.c_str(), O_RDONLY | O_DIRECTORY);
    size_t start = 0;
    while (fd >= 0 && start < rel.size()) {
        size_t end = rel.find('/', start);
        if (end == std::string::npos) end = rel.size();
        const std::string part = rel.substr(start, end - start);
        if (make) mkdirat(fd, part.c_str(), 0755);
        const int next = openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY);
        close(fd);
        fd = next;
        start = end + 1;
    }
    return fd;
}

std::string dir_part(const std::string& path) {
    return path.substr(0, path.rfind('/'));
}
std::string base_part(const std::string& path) {
    return path.substr(path.rfind('/') + 1);
}

void write_deep(const std::string& base, const std::string& rel, const std::string& data) {
    const int dir = open_dir_deep(base, dir_part(rel), true);
    ASSERT_GE(dir, 0) << rel.size();
    const int fd = openat(dir, base_part(rel).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    close(dir);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    close(fd);
}

// The contents of rel below base, or "<missing>".
std::string read_deep(const std::string& base, const std::string& rel) {
    const int dir = open_dir_deep(base, dir_part(rel), false);
    if (dir < 0) return "<missing>";
    const int fd = openat(dir, base_part(rel).c_str(), O_RDONLY);
    close(dir);
    if (fd < 0) return "<missing>";
    std::string data;
    char buf[65536];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) data.append(buf, static_cast<size_t>(n));
    close(fd);
    return data;
}

TEST(long_path_push, names_up_to_the_limit_arrive_from_a_long_argument) {
    test_util::scoped_temp_dir dir;
    // The argument: an absolute path of about 3,000 bytes.
    std::string base = dir.path();
    while (base.size() < 3000) base += "/" + std::string(200, 's');
    std::filesystem::create_directories(base);
    ASSERT_GT(base.size(), 3000u);

    // Below it, "top" and directories of 240 bytes: 3 + 16 * 241 = 3,859.
    std::string deep = "top";
    for (int i = 0; i < 16; ++i) deep += "/" + std::string(240, static_cast<char>('a' + i));
    std::vector<std::string> names = {
        "top/short",
        deep + "/" + std::string(4095 - deep.size() - 1, 'x'),  // 4,095 bytes
        deep + "/" + std::string(4094 - deep.size() - 1, 'y'),  // 4,094 bytes
        deep + "/" + std::string(200, 'z'),
    };
    ASSERT_EQ(names[1].size(), 4095u);
    ASSERT_EQ(names[2].size(), 4094u);
    for (size_t i = 0; i < names.size(); ++i)
        write_deep(base, names[i], test_util::random_bytes(3000 + 1000 * i, 60 + i));
    std::filesystem::create_directories(dir / "dst");

    const auto result = test_util::run_program(
        {DORVA_UP_BIN, "-e", LOCAL_SHELL, "--dorva-path", DORVA_BIN, "-r", base + "/top",
         "somehost:" + dir.path() + "/dst/"},
        test_util::run_options{
            .input = "", .env = {}, .unset_env = {}, .cwd = "", .timeout_seconds = 120});
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, 0) << result.err.substr(0, 2000);
    EXPECT_EQ(result.err, "");
    for (const auto& name : names)
        EXPECT_EQ(read_deep(dir / "dst", name), read_deep(base, name)) << name.size();
    // The sources were read, not just compared with themselves.
    EXPECT_NE(read_deep(base, names[1]), "<missing>");
}

}  // namespace
