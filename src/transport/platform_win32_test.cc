#include "transport/platform.h"

// windows.h first: shellapi.h builds on its definitions.
// clang-format off
#include <windows.h>
#include <shellapi.h>
#include <aclapi.h>
// clang-format on

#include <gtest/gtest.h>
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "base/win32/utf8_calls.h"
#include "test_util.h"
#include "transport/buffer_sizes.h"

namespace {

std::string quoted(std::vector<std::string> words) {
    std::vector<char*> list;
    for (auto& w : words) list.push_back(w.data());
    list.push_back(nullptr);
    return quote_command_line(list.data());
}

// Each word quoted so that the child's runtime gives it back unchanged:
// backslashes stay single unless a quote follows them.
TEST(quote_command_line_test, each_word_comes_back_as_it_was_given) {
    const struct {
        std::vector<std::string> words;
        const char* line;
    } cases[] = {
        {{"a\"b"}, "\"a\\\"b\""},
        {{"a b"}, "\"a b\""},
        {{""}, "\"\""},
        {{"C:\\dir\\"}, "\"C:\\dir\\\\\""},
        {{"C:\\dir"}, "\"C:\\dir\""},
        {{"a\\\"b"}, "\"a\\\\\\\"b\""},
        {{"a\\\\b"}, "\"a\\\\b\""},
        {{"rsh", "host", "dorva"}, "\"rsh\" \"host\" \"dorva\""},
        {{}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(quoted(c.words), c.line);
}

// The system's own splitter gives every word back unchanged, whatever
// backslashes, quotes and characters outside the code page it holds, once
// the line is made wide as the child is started with it.
TEST(quote_command_line_test, system_splitter_gives_the_words_back) {
    const std::vector<std::string> words = {"rsh",
                                            "C:\\dir\\",
                                            "a\\\"b",
                                            "a\\\\b",
                                            "\\\\",
                                            "say \"hi\"",
                                            "",
                                            "x\\\\\"",
                                            "plain",
                                            "hi\xC3\xA9"
                                            "bit",
                                            "\xE6\x8A\xA5\xE5\x91\x8A \"x\"",
                                            "\xF0\x9F\x98\x80\\"};
    std::string line = "prog.exe " + quoted(words);
    std::wstring wide;
    ASSERT_TRUE(to_wide(line, &wide));
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(wide.c_str(), &argc);
    ASSERT_NE(argv, nullptr);
    ASSERT_EQ(argc, static_cast<int>(words.size()) + 1) << line;
    for (size_t i = 0; i < words.size(); ++i) {
        std::string got;
        EXPECT_TRUE(to_utf8(argv[i + 1], &got));
        EXPECT_EQ(got, words[i]) << line;
    }
    LocalFree(argv);
}

TEST(platform_win32_test, program_that_does_not_exist_is_reported_at_start) {
    std::string name = "no-such-program-here.exe";
    char* words[] = {name.data(), nullptr};
    int to = -1, from = -1;
    errno = 0;
    EXPECT_EQ(platform_spawn(words, &to, &from), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(to, -1);
    EXPECT_EQ(from, -1);
}

TEST(platform_win32_test, semaphore_releases_at_the_maximum_count_as_one) {
    platform_semaphore sem;
    ASSERT_TRUE(sem.valid());
    EXPECT_FALSE(sem.wait(10));
    sem.release();
    sem.release();
    EXPECT_TRUE(sem.wait(10));
    EXPECT_FALSE(sem.wait(10));
}

// Two threads hand a token back and forth through two semaphores many
// times while both add to one counter under the mutex: a lost wake-up
// hangs the exchange (and fails the bounded wait), a mutex that lets both
// in loses additions.
TEST(platform_win32_test, mutex_and_semaphores_hand_work_between_threads) {
    constexpr int ROUNDS = 2000;
    constexpr int ADDS = 50;
    struct shared {
        platform_semaphore to_worker, to_main;
        platform_mutex lock;
        long counter = 0;
        int served = 0;
    } s;
    ASSERT_TRUE(s.to_worker.valid() && s.to_main.valid());
    platform_thread* worker = platform_thread_start(
        [](void* raw) {
            auto* w = static_cast<shared*>(raw);
            for (int i = 0; i < ROUNDS; ++i) {
                if (!w->to_worker.wait(10000)) return;
                for (int k = 0; k < ADDS; ++k) {
                    std::lock_guard<platform_mutex> hold(w->lock);
                    ++w->counter;
                }
                ++w->served;
                w->to_main.release();
            }
        },
        &s);
    ASSERT_NE(worker, nullptr);
    int answered = 0;
    for (int i = 0; i < ROUNDS; ++i) {
        s.to_worker.release();
        for (int k = 0; k < ADDS; ++k) {
            std::lock_guard<platform_mutex> hold(s.lock);
            ++s.counter;
        }
        if (!s.to_main.wait(10000)) break;
        ++answered;
    }
    EXPECT_EQ(answered, ROUNDS) << "a wake-up was lost";
    EXPECT_EQ(platform_thread_stop(worker), 0);
    EXPECT_EQ(s.served, ROUNDS);
    EXPECT_EQ(s.counter, 2L * ROUNDS * ADDS) << "the mutex let two threads in at once";
}

// A timed wait gives up once its time has passed, and a release that comes
// while a thread waits without limit wakes it.
TEST(platform_win32_test, semaphore_waits_end_by_time_or_by_release) {
    platform_semaphore sem;
    ASSERT_TRUE(sem.valid());
    const int64_t start = platform_monotonic_ms();
    EXPECT_FALSE(sem.wait(30));
    EXPECT_GE(platform_monotonic_ms() - start, 30 - 16) << "returned long before its time";
    struct args {
        platform_semaphore* sem;
        bool woken = false;
    } a{&sem};
    platform_thread* waiter = platform_thread_start(
        [](void* raw) {
            auto* w = static_cast<args*>(raw);
            w->woken = w->sem->wait(-1);
        },
        &a);
    ASSERT_NE(waiter, nullptr);
    sleep_ms(20);
    sem.release();
    for (int i = 0; i < 1000 && platform_thread_running(waiter); ++i) sleep_ms(10);
    EXPECT_FALSE(platform_thread_running(waiter)) << "the release did not wake the waiter";
    EXPECT_EQ(platform_thread_stop(waiter), 0);
    EXPECT_TRUE(a.woken);
}

// The pipes a child gets are sized like the POSIX side's: 1 MiB towards
// the child, 64 KiB back, as the system reports them.
TEST(platform_win32_test, child_pipes_have_the_posix_sizes) {
    char program[] = "hostname";
    char* words[] = {program, nullptr};
    int to = -1, from = -1;
    int child = platform_spawn(words, &to, &from);
    ASSERT_GE(child, 0) << "hostname could not be started";
    struct pipe_case {
        int fd;
        DWORD expected;
    } cases[] = {{to, CHILD_INPUT_PIPE_SIZE}, {from, CHILD_OUTPUT_PIPE_SIZE}};
    for (const pipe_case& c : cases) {
        DWORD out_size = 0, in_size = 0;
        HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(c.fd));
        ASSERT_TRUE(GetNamedPipeInfo(h, nullptr, &out_size, &in_size, nullptr));
        EXPECT_EQ(std::max(out_size, in_size), c.expected);
    }
    char name[256];
    EXPECT_GT(platform_read(from, name), 0) << "the child's output did not arrive";
    int status = -1;
    EXPECT_EQ(platform_wait_child(child, &status), child);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(platform_close(to), 0);
    EXPECT_EQ(platform_close(from), 0);
}

TEST(platform_win32_test, socket_errors_are_win_sock_numbers) {
    int fds[2];
    ASSERT_EQ(platform_socketpair(fds), 0);
    ASSERT_EQ(socket_set_nonblocking(fds[0]), 0);
    char c;
    EXPECT_EQ(socket_recv(fds[0], {&c, 1}), -1);
    EXPECT_TRUE(socket_error_would_block(socket_last_error()));
    EXPECT_EQ(socket_send(fds[1], {"x", 1}), 1);
    EXPECT_EQ(socket_wait(fds[0], false, 5000), 1);
    EXPECT_EQ(socket_recv(fds[0], {&c, 1}), 1);
    EXPECT_EQ(c, 'x');
    int pipe_fds[2];
    ASSERT_EQ(platform_pipe(pipe_fds), 0);
    EXPECT_EQ(socket_wait(pipe_fds[0], false, 10), -1);
    EXPECT_TRUE(socket_error_not_socket(socket_last_error()));
    for (int fd : {fds[0], fds[1], pipe_fds[0], pipe_fds[1]}) EXPECT_EQ(platform_close(fd), 0);
}

// The number of entries in the access list of path; -1 when it has none.
int access_entries(const std::wstring& path) {
    PACL acl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, &acl, nullptr, &sd) != ERROR_SUCCESS)
        return -1;
    int n = acl ? static_cast<int>(acl->AceCount) : -1;
    LocalFree(sd);
    return n;
}

// Gives path an access list of its own (nothing inherited) that lets the
// well-known accounts in extra read it, besides the current user; false
// when the system refuses. *kept tells whether the system then shows that
// list (Wine without extended attributes shows one made from the modes).
bool set_readers(const std::string& path, const std::vector<WELL_KNOWN_SID_TYPE>& extra,
                 bool* kept) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    char user_buffer[256];
    DWORD size = 0;
    bool ok = GetTokenInformation(token, TokenUser, user_buffer, sizeof user_buffer, &size);
    CloseHandle(token);
    if (!ok) return false;
    std::vector<EXPLICIT_ACCESSW> entries;
    auto allow = [&](PSID sid, DWORD rights) {
        EXPLICIT_ACCESSW e = {};
        e.grfAccessPermissions = rights;
        e.grfAccessMode = SET_ACCESS;
        e.grfInheritance = NO_INHERITANCE;
        e.Trustee.TrusteeForm = TRUSTEE_IS_SID;
        e.Trustee.ptstrName = static_cast<LPWSTR>(sid);
        entries.push_back(e);
    };
    allow(reinterpret_cast<TOKEN_USER*>(user_buffer)->User.Sid, GENERIC_ALL);
    std::vector<std::vector<char>> sids;
    for (WELL_KNOWN_SID_TYPE type : extra) {
        std::vector<char> sid(SECURITY_MAX_SID_SIZE);
        DWORD sid_size = static_cast<DWORD>(sid.size());
        if (!CreateWellKnownSid(type, nullptr, sid.data(), &sid_size)) return false;
        sids.push_back(std::move(sid));
    }
    for (size_t i = 0; i < extra.size(); ++i) allow(sids[i].data(), GENERIC_READ);
    PACL acl = nullptr;
    if (SetEntriesInAclW(static_cast<ULONG>(entries.size()), entries.data(), nullptr, &acl) !=
        ERROR_SUCCESS)
        return false;
    std::wstring wide;
    to_wide(path, &wide);
    DWORD rc =
        SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT,
                              DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, acl, nullptr);
    LocalFree(acl);
    *kept = access_entries(wide) == static_cast<int>(entries.size());
    return rc == ERROR_SUCCESS;
}

// A password file is read only while its access list lets nobody but its
// owner, SYSTEM and Administrators read it.
TEST(platform_win32_test, private_file_is_refused_when_others_may_read_it) {
    test_util::scoped_temp_dir dir;
    const std::string path = dir.path() + "/password";
    test_util::write_file(path, "secret\n");
    const struct {
        std::vector<WELL_KNOWN_SID_TYPE> extra;
        const char* refused_for;  // "" when the file is read
    } cases[] = {
        {{}, ""},
        {{WinLocalSystemSid, WinBuiltinAdministratorsSid}, ""},
        {{WinWorldSid}, "Everyone"},
        {{WinBuiltinUsersSid}, "Users"},
        {{WinAuthenticatedUserSid}, "Authenticated Users"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.refused_for);
        bool kept = false;
        ASSERT_TRUE(set_readers(path, c.extra, &kept)) << GetLastError();
        if (!kept)
            GTEST_SKIP() << "this system does not keep a file's access list (Wine without "
                            "extended attributes); windows_client_test checks the refusal there";
        std::string text, why;
        int rc = platform_read_private_file(path.c_str(), 1024, &text, &why);
        if (!*c.refused_for) {
            EXPECT_EQ(rc, 0) << why;
            EXPECT_EQ(text, "secret\n");
            continue;
        }
        EXPECT_EQ(rc, -1);
        EXPECT_NE(why.find("its access list lets "), std::string::npos) << why;
        EXPECT_NE(why.find(c.refused_for), std::string::npos) << why;
    }
    std::string text, why;
    EXPECT_EQ(platform_read_private_file((dir.path() + "/missing").c_str(), 1024, &text, &why), -1);
    EXPECT_FALSE(why.empty());
}

}  // namespace
