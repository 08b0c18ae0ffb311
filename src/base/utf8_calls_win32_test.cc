/*
 * Runs the UTF-8 wrappers for paths, files, directories, environment and console against the real
 * system and compares the results with what the wide calls or the raw bytes show. The fixture
 * moves into a temporary directory through utf8_chdir, so relative names in the tests resolve
 * against the current directory the wrappers keep. The helpers make, read and list files through
 * the same wrappers, and errno, io_error_flag and that current directory are shared state which
 * the tests reset or restore.
 */
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/posix_win32.h"
#include "base/win32/dirent.h"
#include "base/win32/utf8_calls.h"
#include "test_util.h"

namespace {

std::string utf8_of(const std::wstring& w) {
    std::string out;
    EXPECT_TRUE(to_utf8(w, &out));
    return out;
}

// The text comes back with forward slashes, so tests can append "/name" to it and compare whole
// strings.
std::string cwd() {
    char buffer[8192];
    EXPECT_NE(utf8_getcwd(buffer, sizeof buffer), nullptr);
    return buffer;
}

// Takes the long form, so the path may exceed the usual limit, but makes one level: the parent
// must exist.
bool make_dir(const std::string& path) {
    std::wstring w;
    return system_path(path.c_str(), &w) && CreateDirectoryW(w.c_str(), nullptr);
}

bool make_file(const std::string& path, const std::string& data) {
    // utf8_open adds _O_BINARY, so a line feed is not widened and the file has exactly data.size()
    // bytes.
    int fd = utf8_open(path.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC, _S_IREAD | _S_IWRITE);
    if (fd < 0) return false;
    bool ok = _write(fd, data.data(), static_cast<unsigned>(data.size())) ==
              static_cast<int>(data.size());
    // The close stands first in the condition so that the descriptor is released even after a
    // short write.
    return _close(fd) == 0 && ok;
}

std::string read_all(const std::string& path) {
    FILE* f = utf8_fopen(path.c_str(), "rb");
    // A marker instead of an empty string, so that a file that cannot be opened differs from an
    // empty one.
    if (!f) return "<cannot open>";
    std::string out;
    char buffer[256];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, f)) > 0;) out.append(buffer, n);
    fclose(f);
    return out;
}

std::vector<std::string> listing(const std::string& path) {
    std::vector<std::string> names;
    DIR* d = opendir(path.c_str());
    if (!d) return {"<cannot open>"};
    // readdir returns null both at the end and on a failure, and sets errno just for the failure;
    // cleared here, a zero after the loop means the listing is complete.
    errno = 0;
    while (dirent* e = readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
            names.push_back(e->d_name);
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(closedir(d), 0);
    // The system promises no order that suits a comparison, so callers sort their expected names
    // by bytes too.
    std::sort(names.begin(), names.end());
    return names;
}

// Each test runs in a temporary directory of its own and goes back after.
class utf8_calls_test : public testing::Test {
  protected:
    void SetUp() override {
        start_ = cwd();
        ASSERT_EQ(utf8_chdir(tmp_.path().c_str()), 0);
        // Read back rather than copied from tmp_: this is the normalized form that later cwd()
        // calls are compared with.
        here_ = cwd();
        io_error_flag = 0;
    }
    void TearDown() override {
        // Leaves before tmp_ is destroyed, since Windows does not remove a directory that is a
        // process's current one.
        EXPECT_EQ(utf8_chdir(start_.c_str()), 0);
        io_error_flag = 0;
    }
    test_util::scoped_temp_dir tmp_;
    std::string start_, here_;
};

// A path reaches the system absolute, in its long form, with backslashes and
// without "." and ".." components; the long form itself is passed unchanged.
TEST_F(utf8_calls_test, paths_become_absolute_long_forms) {
    const std::string here = here_;
    ASSERT_GE(here.size(), 3u);
    ASSERT_EQ(here[1], ':');
    const std::string drive = here.substr(0, 2);
    // Cuts the last component: the parent of "C:/t/x" is "C:/t". The cases need the temporary
    // directory on a drive and below its root.
    const std::string parent = here.substr(0, here.rfind('/'));
    // Turns the slashes and adds the prefix but resolves nothing, so the expected paths below are
    // written already resolved.
    auto long_of = [](std::string p) {
        std::replace(p.begin(), p.end(), '/', '\\');
        return "\\\\?\\" + p;
    };
    // In "a/../../x" the first ".." drops "a" and the second the last component of here, which
    // leaves parent/x. "/../.." stops at the root and keeps its backslash. A drive with a bare
    // name, such as "C:name", counts from the current directory because that is on the same drive.
    // Drive Q: and the server need not exist, as system_path works on the text alone.
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"a/b", long_of(here + "/a/b")},
        {"./a/./b/", long_of(here + "/a/b")},
        {".", long_of(here)},
        {"a/../../x", long_of(parent + "/x")},
        {"h\xC3\xA9"
         "bit/\xE6\x8A\xA5",
         long_of(here + "/h\xC3\xA9"
                        "bit/\xE6\x8A\xA5")},
        {"/", long_of(drive + "/")},
        {"/x//y", long_of(drive + "/x/y")},
        {"/../..", long_of(drive + "/")},
        {drive + "name", long_of(here + "/name")},
        {"Q:/w/../v", long_of("Q:/v")},
        {"q:\\w\\v", long_of("q:/w/v")},
        {"//server/share/d/../e", "\\\\?\\UNC\\server\\share\\e"},
        {"\\\\?\\Q:\\kept\\..\\as is", "\\\\?\\Q:\\kept\\..\\as is"},
        {"//./NUL", "\\\\.\\NUL"},
    };
    for (const auto& c : cases) {
        std::wstring w;
        ASSERT_TRUE(system_path(c.in.c_str(), &w)) << c.in;
        EXPECT_EQ(utf8_of(w), c.out) << c.in;
    }
}

// Failures carry the error numbers of the runtime's own calls.
TEST_F(utf8_calls_test, failures_carry_the_runtime_error_numbers) {
    ASSERT_TRUE(make_file("file", "x"));
    // One name of 33000 units is past the 32767 limit, which system_path checks itself, before any
    // system call.
    const std::string too_long(33000, 'x');
    struct stat st;
    std::wstring w;
    const struct {
        const char* what;
        std::function<bool()> fails;
        int err;
    } cases[] = {
        {"stat of a missing name", [&] { return utf8_stat("missing", &st) != 0; }, ENOENT},
        {"open of a missing name", [&] { return utf8_open("missing/f", _O_RDONLY, 0) < 0; },
         ENOENT},
        {"fopen of a missing name", [&] { return utf8_fopen("missing", "r") == nullptr; }, ENOENT},
        {"opendir of a file", [&] { return opendir("file") == nullptr; }, ENOTDIR},
        {"opendir of a missing name", [&] { return opendir("missing") == nullptr; }, ENOENT},
        {"chdir into a file", [&] { return utf8_chdir("file") != 0; }, ENOTDIR},
        {"chdir into a missing name", [&] { return utf8_chdir("missing") != 0; }, ENOENT},
        {"a name that is not UTF-8", [&] { return utf8_stat("bad\xFF", &st) != 0; }, EILSEQ},
        {"an empty name", [&] { return utf8_stat("", &st) != 0; }, ENOENT},
        {"longer than the system takes", [&] { return !system_path(too_long.c_str(), &w); },
         ENAMETOOLONG},
    };
    for (const auto& c : cases) {
        // Cleared for each case, so that the number left by the one before cannot pass for this
        // one's.
        errno = 0;
        EXPECT_TRUE(c.fails()) << c.what;
        EXPECT_EQ(errno, c.err) << c.what;
    }
    // utf8_chdir checks its target before it stores anything, so the two failed calls must not
    // have moved the directory.
    EXPECT_EQ(cwd(), here_);
}

// Names outside the process code page are made, listed, opened and told
// apart under their real characters: the system sees the wide names.
TEST_F(utf8_calls_test, names_outside_the_code_page_keep_their_characters) {
    // The first literal is split because "b" is a hex digit and would be read as part of \xA9. The
    // third name holds a character of four UTF-8 bytes and two UTF-16 units, a surrogate pair.
    const std::vector<std::pair<std::string, std::wstring>> names = {
        {"hi\xC3\xA9"
         "bit",
         L"hi\u00E9bit"},
        {"\xE6\x8A\xA5\xE5\x91\x8A.txt", L"\u62A5\u544A.txt"},
        {"x\xF0\x9F\x98\x80y", L"x\U0001F600y"},
        {"plain", L"plain"},
    };
    ASSERT_TRUE(make_dir("d"));
    std::vector<std::string> expected;
    for (const auto& [utf8, wide] : names) {
        ASSERT_TRUE(make_file("d/" + utf8, utf8 + " data")) << utf8;
        // Asks the system directly, past the wrappers. The relative path works because utf8_chdir
        // moves the system's own directory along when the path is short enough.
        EXPECT_NE(GetFileAttributesW((L"d\\" + wide).c_str()), INVALID_FILE_ATTRIBUTES) << utf8;
        struct stat st;
        ASSERT_EQ(utf8_stat(("d/" + utf8).c_str(), &st), 0) << utf8;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << utf8;
        // The size counts UTF-8 bytes plus the five of " data": the first name has 7 bytes, so its
        // file has 12.
        EXPECT_EQ(st.st_size, static_cast<off_t>(utf8.size() + 5)) << utf8;
        EXPECT_EQ(read_all(here_ + "/d/" + utf8), utf8 + " data") << utf8;
        expected.push_back(utf8);
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listing("d"), expected);
    // The trailing slash is dropped when the path is normalized, so both spellings list the same
    // directory.
    EXPECT_EQ(listing(here_ + "/d/"), expected);
    struct stat st;
    ASSERT_EQ(utf8_stat("d", &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

// Paths past the system's 260 characters work by the long form, absolute or
// relative, also from a current directory that long.
TEST_F(utf8_calls_test, long_paths_pass_the_system_limit) {
    // Each component has 61 characters, so six with five slashes make 371, past the limit even
    // without the directory in front. Every level is made in turn, as the one above must exist.
    const std::string level(60, 'l');
    std::string rel;
    for (int i = 0; i < 6; ++i) {
        rel += (i ? "/" : "") + level + std::to_string(i);
        ASSERT_TRUE(make_dir(rel)) << rel.size();
    }
    const std::string file = rel + "/\xE6\x8A\xA5.txt";
    ASSERT_GT(file.size(), 330u);
    ASSERT_TRUE(make_file(file, "deep"));
    struct stat st;
    EXPECT_EQ(utf8_stat(file.c_str(), &st), 0);
    EXPECT_EQ(utf8_stat((here_ + "/" + file).c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 4);
    EXPECT_EQ(read_all(file), "deep");
    EXPECT_EQ(listing(rel), std::vector<std::string>{"\xE6\x8A\xA5.txt"});

    // Too long for SetCurrentDirectoryW, so the system's directory stays where it was and the
    // relative paths below resolve against the wrappers' own copy.
    ASSERT_EQ(utf8_chdir(rel.c_str()), 0);
    EXPECT_EQ(cwd(), here_ + "/" + rel);
    EXPECT_EQ(read_all("\xE6\x8A\xA5.txt"), "deep");
    // Goes up out of the sixth level and down into it again, so ".." is resolved within a long
    // current directory.
    EXPECT_EQ(utf8_stat(("../" + level + "5/\xE6\x8A\xA5.txt").c_str(), &st), 0);
    EXPECT_EQ(listing("."), std::vector<std::string>{"\xE6\x8A\xA5.txt"});
    // Six steps up undo the six levels.
    ASSERT_EQ(utf8_chdir("../../../../../.."), 0);
    EXPECT_EQ(cwd(), here_);
}

// A listed name that is not valid UTF-16 is reported with its valid parts
// and the bad unit escaped, marks the run as partial and is left out.
TEST_F(utf8_calls_test, name_with_an_unpaired_surrogate_is_reported_and_left_out) {
    // Static because the hook captures nothing and could not reach a plain local; it outlives the
    // test, hence the clear.
    static std::vector<std::pair<int, std::string>> messages;
    messages.clear();
    set_msg_sink_hook([](int cls, std::string_view text) {
        messages.emplace_back(cls, std::string(text));
        return true;
    });
    std::string out;
    EXPECT_TRUE(listed_name_to_utf8(L"\u62A5\U0001F600", "src", &out));
    EXPECT_EQ(out, "\xE6\x8A\xA5\xF0\x9F\x98\x80");
    EXPECT_EQ(io_error_flag, 0);
    EXPECT_TRUE(messages.empty());
    // A valid name is checked first, with no message and no flag. For the bad one errno must stay
    // zero, because a caller of readdir would take a change for a failed listing.
    errno = 0;
    EXPECT_FALSE(listed_name_to_utf8(L"bad\xD800\u00E9.txt", "src/sub", &out));
    // Removed before the assertions, so that one that ends the test early cannot leave the hook in
    // place.
    set_msg_sink_hook(nullptr);
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(io_error_flag, 1);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].first, MSG_ERROR);
    EXPECT_EQ(messages[0].second,
              "skipping bad\\uD800\xC3\xA9.txt in directory src/sub: the name is not valid "
              "UTF-16\n");
}

// The environment is read and written wide: values outside the code page
// arrive whole, and the system's block holds the same characters.
TEST_F(utf8_calls_test, environment_is_read_and_written_wide) {
    const char* name = "DORVA_TEST_WIDE_VALUE";
    const std::string value = "h\xC3\xA9 \xE6\x8A\xA5 \xF0\x9F\x98\x80";
    ASSERT_EQ(setenv(name, value.c_str(), 1), 0);
    ASSERT_NE(utf8_getenv(name), nullptr);
    EXPECT_EQ(std::string(utf8_getenv(name)), value);
    wchar_t wide[64];
    ASSERT_GT(GetEnvironmentVariableW(L"DORVA_TEST_WIDE_VALUE", wide, 64), 0u);
    EXPECT_EQ(std::wstring(wide), L"h\u00E9 \u62A5 \U0001F600");
    // With a last argument of 0 an existing value is kept, and the call still succeeds.
    EXPECT_EQ(setenv(name, "other", 0), 0);
    EXPECT_EQ(std::string(utf8_getenv(name)), value);

    ASSERT_TRUE(SetEnvironmentVariableW(L"DORVA_TEST_WIDE_VALUE", L"a\xDC00z"));
    ASSERT_NE(utf8_getenv(name), nullptr);
    EXPECT_EQ(std::string(utf8_getenv(name)), "a\\uDC00z");

    ASSERT_EQ(unsetenv(name), 0);
    EXPECT_EQ(utf8_getenv(name), nullptr);
}

// Files and pipes get the UTF-8 bytes themselves: the console path leaves
// them alone.
TEST_F(utf8_calls_test, console_write_leaves_files_and_pipes_to_the_bytes) {
    FILE* file = utf8_fopen("out.txt", "wb");
    ASSERT_NE(file, nullptr);
    // False tells the caller to write the bytes itself; GetConsoleMode fails for a handle that is
    // no console.
    EXPECT_FALSE(utf8_console_write(file, "\xE6\x8A\xA5\n"));
    fclose(file);
    // Read after the close, so that bytes left in the stream's buffer would have reached the file
    // and shown here.
    EXPECT_EQ(read_all("out.txt"), "");
    int fds[2];
    ASSERT_EQ(_pipe(fds, 4096, _O_BINARY), 0);
    FILE* pipe_end = _fdopen(fds[1], "wb");
    ASSERT_NE(pipe_end, nullptr);
    EXPECT_FALSE(utf8_console_write(pipe_end, "x"));
    // Closes fds[1] with the stream. With no writer left, the read below returns 0 at once instead
    // of blocking, unless a byte was written.
    fclose(pipe_end);
    char c;
    EXPECT_EQ(_read(fds[0], &c, 1), 0);
    _close(fds[0]);
}

}  // namespace
