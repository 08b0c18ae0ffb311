// Windows implementation of the platform layer (mingw-w64, msvcrt).
//
// The child gets two anonymous pipes: both ends are made non-inheritable and
// only the end the child uses is replaced by an inheritable duplicate, so the
// child holds nothing else of ours. CreateProcessW takes one command line,
// which quote_command_line builds from the word list (UTF-8, made wide just
// before the call, as every text the system gets); the parent's ends
// become C runtime descriptors in binary mode, so no byte is ever rewritten.
// Threads are the Windows objects themselves; the mutex and the semaphore
// are slim locks and condition variables, which wait without a kernel
// object, and a release at the semaphore's maximum count is a no-op, as the
// interface asks. Sockets are WinSock handles carried as integers; a
// small registry tells them from runtime descriptors when one is closed.

// WinSock's headers must come before windows.h.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
// clang-format on

#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <climits>
#include <mutex>
#include <new>
#include <set>
#include <string>

#include "base/win32/utf8_calls.h"
#include "transport/buffer_sizes.h"
#include "transport/platform.h"

namespace {

// Send buffer asked for on a connection to a daemon or proxy.
constexpr int SOCKET_SEND_BUFFER_SIZE = 1 << 20;

// The sockets made through this layer, so that platform_close knows which
// integers are WinSock handles and which are runtime descriptors. Per
// process, as the handles and descriptors are.
std::mutex socket_book_lock;
std::set<int> socket_book;

int remember_socket(SOCKET s) {
    int fd = static_cast<int>(s);
    std::lock_guard<std::mutex> hold(socket_book_lock);
    socket_book.insert(fd);
    return fd;
}

bool forget_socket(int fd) {
    std::lock_guard<std::mutex> hold(socket_book_lock);
    return socket_book.erase(fd) != 0;
}

void close_handle_quietly(HANDLE h) {
    if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
}

// An inheritable duplicate of h; h itself is closed by the duplication.
HANDLE make_inheritable(HANDLE h) {
    HANDLE dup = INVALID_HANDLE_VALUE;
    HANDLE self = GetCurrentProcess();
    if (!DuplicateHandle(self, h, self, &dup, 0, TRUE,
                         DUPLICATE_CLOSE_SOURCE | DUPLICATE_SAME_ACCESS))
        return INVALID_HANDLE_VALUE;
    return dup;
}

// A pipe with neither end inheritable, then the child's end (the read end
// when child_reads) replaced by an inheritable duplicate. The sizes are the
// POSIX side's (transport/buffer_sizes.h): 1 MiB towards the child, 64 KiB
// back.
bool make_child_pipe(bool child_reads, HANDLE* read_end, HANDLE* write_end) {
    SECURITY_ATTRIBUTES sa;
    sa.nLength = sizeof sa;
    sa.lpSecurityDescriptor = nullptr;
    sa.bInheritHandle = FALSE;
    const DWORD size = child_reads ? CHILD_INPUT_PIPE_SIZE : CHILD_OUTPUT_PIPE_SIZE;
    if (!CreatePipe(read_end, write_end, &sa, size)) {
        errno = EMFILE;
        return false;
    }
    HANDLE* child_end = child_reads ? read_end : write_end;
    *child_end = make_inheritable(*child_end);
    if (*read_end == INVALID_HANDLE_VALUE || *write_end == INVALID_HANDLE_VALUE) {
        close_handle_quietly(*read_end);
        close_handle_quietly(*write_end);
        errno = EMFILE;
        return false;
    }
    return true;
}

HANDLE create_child(std::wstring& command_line, HANDLE child_in, HANDLE child_out) {
    STARTUPINFOW si;
    memset(&si, 0, sizeof si);
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = child_in;
    si.hStdOutput = child_out;
    si.hStdError = reinterpret_cast<HANDLE>(_get_osfhandle(2));
    PROCESS_INFORMATION pi;
    memset(&pi, 0, sizeof pi);
    if (!CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                        &si, &pi)) {
        switch (GetLastError()) {
            case ERROR_ACCESS_DENIED:
                errno = EACCES;
                break;
            case ERROR_NOT_ENOUGH_MEMORY:
            case ERROR_OUTOFMEMORY:
                errno = ENOMEM;
                break;
            case ERROR_BAD_EXE_FORMAT:
                errno = ENOEXEC;
                break;
            default:
                errno = ENOENT;
                break;
        }
        return INVALID_HANDLE_VALUE;
    }
    CloseHandle(pi.hThread);
    return pi.hProcess;
}

// Windows handles are 32-bit values even in 64-bit processes, so they travel
// through the int interfaces unchanged.
int handle_to_int(HANDLE h) {
    return static_cast<int>(reinterpret_cast<intptr_t>(h));
}

int clamp_size(size_t n) {
    return n > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n);
}

}  // namespace

std::string quote_command_line(char* const* words) {
    // The child's runtime splits the line back into words: inside quotes, 2n
    // backslashes before a quote give n backslashes, 2n+1 give n and a literal
    // quote, and backslashes before anything else are plain. So a run of
    // backslashes is doubled only where a quote follows it, the closing one
    // included, and every word arrives exactly as it was given.
    std::string line;
    for (char* const* w = words; w && *w; ++w) {
        if (w != words) line += ' ';
        line += '"';
        size_t backslashes = 0;
        for (const char* c = *w;; ++c) {
            if (*c == '\\') {
                ++backslashes;
                continue;
            }
            bool quote_follows = *c == '"' || *c == '\0';
            line.append(quote_follows ? 2 * backslashes : backslashes, '\\');
            backslashes = 0;
            if (*c == '\0') break;
            if (*c == '"') line += '\\';
            line += *c;
        }
        line += '"';
    }
    return line;
}

namespace {

// Before main: every file the runtime opens is binary unless asked otherwise
// (a local file's bytes reach the peer unchanged, CR and ^Z included), and so
// are the standard streams: no "\n" is ever written as CR LF, and messages
// have the same bytes as on other systems.
struct binary_by_default {
    binary_by_default() {
        _fmode = _O_BINARY;
        _setmode(0, _O_BINARY);
        _setmode(1, _O_BINARY);
        _setmode(2, _O_BINARY);
    }
} binary_by_default_at_start;

}  // namespace

int platform_startup() {
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 0), &data) != 0) return -1;
    if (LOBYTE(data.wVersion) != 2 || HIBYTE(data.wVersion) != 0) {
        WSACleanup();
        return -2;
    }
    return 0;
}

// ---- Child process ---------------------------------------------------------

int platform_pipe(int fds[2]) {
    return _pipe(fds, CHILD_OUTPUT_PIPE_SIZE, _O_BINARY | _O_NOINHERIT);
}

std::string platform_default_remote_shell(std::string* missing) {
    // A 32-bit program on 64-bit Windows sees SysWOW64 where it asks for
    // System32, and the OpenSSH client is only in the real one, which such
    // a program reaches as Sysnative; a 64-bit program has no Sysnative.
    // The full path keeps a program of the same name in the current
    // directory or in PATH from being started instead.
    std::wstring candidates[2];
    wchar_t dir[MAX_PATH];
    UINT n = GetSystemWindowsDirectoryW(dir, MAX_PATH);
    if (n > 0 && n < MAX_PATH) candidates[0] = std::wstring(dir) + L"\\Sysnative\\OpenSSH\\ssh.exe";
    n = GetSystemDirectoryW(dir, MAX_PATH);
    if (n > 0 && n < MAX_PATH) candidates[1] = std::wstring(dir) + L"\\OpenSSH\\ssh.exe";
    for (const std::wstring& c : candidates) {
        if (c.empty()) continue;
        DWORD attributes = GetFileAttributesW(c.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY))
            continue;
        std::string path;
        if (to_utf8(c, &path)) return path;
    }
    *missing =
        "unable to start the remote shell \"ssh.exe\": the OpenSSH client of Windows is not "
        "installed\n"
        "add it in Settings > Apps > Optional features > OpenSSH Client, or in PowerShell as "
        "administrator with: Add-WindowsCapability -Online -Name OpenSSH.Client~~~~0.0.1.0\n"
        "(or name another remote shell with -e COMMAND or DORVA_RSH)\n";
    return "";
}

int platform_spawn(char* const* words, int* to_child, int* from_child) {
    if (!words || !words[0]) {
        errno = EINVAL;
        return -1;
    }
    std::wstring command_line;
    if (!to_wide(quote_command_line(words), &command_line)) {
        errno = EILSEQ;
        return -1;
    }
    HANDLE in_read, in_write, out_read, out_write;
    if (!make_child_pipe(true, &in_read, &in_write)) return -1;
    if (!make_child_pipe(false, &out_read, &out_write)) {
        close_handle_quietly(in_read);
        close_handle_quietly(in_write);
        return -1;
    }
    HANDLE child = create_child(command_line, in_read, out_write);
    // Our copies of the child's ends go either way: the child holds the only
    // ones, so our read end sees end of file when the child has ended.
    int saved = errno;
    close_handle_quietly(in_read);
    close_handle_quietly(out_write);
    errno = saved;
    if (child == INVALID_HANDLE_VALUE) {
        close_handle_quietly(in_write);
        close_handle_quietly(out_read);
        return -1;
    }
    int to = _open_osfhandle(reinterpret_cast<intptr_t>(in_write), _O_BINARY);
    if (to < 0) {
        close_handle_quietly(in_write);
        close_handle_quietly(out_read);
        return -1;
    }
    int from = _open_osfhandle(reinterpret_cast<intptr_t>(out_read), _O_BINARY | _O_RDONLY);
    if (from < 0) {
        _close(to);
        close_handle_quietly(out_read);
        return -1;
    }
    *to_child = to;
    *from_child = from;
    return handle_to_int(child);
}

int platform_wait_child(int child, int* status) {
    int code = 0;
    if (_cwait(&code, static_cast<intptr_t>(child), _WAIT_CHILD) == -1) return -1;
    *status = (code & 0xFF) << 8;
    return child;
}

// ---- Secrets ---------------------------------------------------------------

namespace {

// The system's text for one of its error codes, without the line end.
std::string system_error_text(DWORD code) {
    wchar_t* text = nullptr;
    DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string out;
    if (n == 0 || !to_utf8(std::wstring_view(text, n), &out)) out = "error " + std::to_string(code);
    if (text) LocalFree(text);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == '.'))
        out.pop_back();
    return out;
}

// DOMAIN\name of an account, or its S-1-... text when it has no name here.
std::string account_name(PSID sid) {
    wchar_t name[256], domain[256];
    DWORD name_size = 256, domain_size = 256;
    SID_NAME_USE use;
    std::string out;
    if (LookupAccountSidW(nullptr, sid, name, &name_size, domain, &domain_size, &use)) {
        std::wstring full = domain_size ? std::wstring(domain) + L"\\" + name : name;
        if (to_utf8(full, &out)) return out;
    }
    wchar_t* text = nullptr;
    if (ConvertSidToStringSidW(sid, &text)) {
        to_utf8(text, &out);
        LocalFree(text);
    }
    return out.empty() ? "an unknown account" : out;
}

// Who else than the owner, SYSTEM and Administrators the access list of h
// lets read the file: "" for nobody; *failed when it cannot be read.
std::string other_readers(HANDLE h, std::string* failed) {
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    DWORD rc =
        GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                        &owner, nullptr, &dacl, nullptr, &sd);
    if (rc != ERROR_SUCCESS) {
        *failed = "its access list cannot be read: " + system_error_text(rc);
        return "";
    }
    std::string who;
    // No access list at all lets everyone in.
    if (!dacl) who = "everyone (it has no access list)";
    const ACCESS_MASK read_rights = FILE_READ_DATA | GENERIC_READ | GENERIC_ALL | MAXIMUM_ALLOWED;
    for (DWORD i = 0; dacl && who.empty() && i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!GetAce(dacl, i, &ace)) continue;
        const ACE_HEADER* header = static_cast<const ACE_HEADER*>(ace);
        // Entries only for what is made inside (a directory's) and denials
        // give nobody access to this file.
        if (header->AceFlags & INHERIT_ONLY_ACE) continue;
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE &&
            header->AceType != ACCESS_ALLOWED_CALLBACK_ACE_TYPE)
            continue;
        const ACCESS_ALLOWED_ACE* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
        if (!(allowed->Mask & read_rights)) continue;
        PSID sid = const_cast<DWORD*>(&allowed->SidStart);
        if ((owner && EqualSid(sid, owner)) || IsWellKnownSid(sid, WinLocalSystemSid) ||
            IsWellKnownSid(sid, WinBuiltinAdministratorsSid))
            continue;
        who = account_name(sid);
    }
    LocalFree(sd);
    return who;
}

}  // namespace

int platform_read_private_file(const char* path, size_t max, std::string* text, std::string* why) {
    std::wstring wide;
    if (!system_path(path, &wide)) {
        *why = strerror(errno);
        return -1;
    }
    HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ | READ_CONTROL, FILE_SHARE_READ, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        *why = system_error_text(GetLastError());
        return -1;
    }
    struct handle_owner {
        HANDLE h;
        ~handle_owner() { CloseHandle(h); }
    } owned{h};
    if (GetFileType(h) != FILE_TYPE_DISK) {
        *why = "it is not a regular file";
        return -1;
    }
    std::string failed;
    std::string who = other_readers(h, &failed);
    if (!failed.empty()) {
        *why = failed;
        return -1;
    }
    if (!who.empty()) {
        *why = "its access list lets " + who +
               " read it; only its owner, SYSTEM and Administrators may (Properties > Security)";
        return -1;
    }
    text->clear();
    char buffer[4096];
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(h, buffer, sizeof buffer, &n, nullptr)) {
            *why = system_error_text(GetLastError());
            return -1;
        }
        if (n == 0) return 0;
        if (text->size() + n > max) {
            *why = "it is longer than " + std::to_string(max) + " bytes";
            return -1;
        }
        text->append(buffer, n);
    }
}

int platform_ask_terminal(const char* prompt, size_t max, std::string* answer) {
    // Windows asks for no password on its console: the documented lines
    // and DORVA_PASSWORD or a password file serve there.
    (void)prompt;
    (void)max;
    (void)answer;
    return 0;
}

// ---- Descriptors -----------------------------------------------------------

ssize_t platform_read(int fd, std::span<char> buffer) {
    int r = _read(fd, buffer.data(), static_cast<unsigned>(clamp_size(buffer.size())));
    // A pipe whose writer has gone reads as end of file, as on other systems.
    if (r < 0 && GetLastError() == ERROR_BROKEN_PIPE) return 0;
    return r;
}

ssize_t platform_write(int fd, std::span<const char> bytes) {
    return _write(fd, bytes.data(), static_cast<unsigned>(clamp_size(bytes.size())));
}

int platform_close(int fd) {
    if (forget_socket(fd)) return closesocket(static_cast<SOCKET>(fd)) == 0 ? 0 : -1;
    return _close(fd);
}

// ---- Threads ---------------------------------------------------------------

struct platform_thread {
    HANDLE handle = nullptr;
    platform_thread_fn fn = nullptr;
    void* arg = nullptr;
    // The function returned: the thread only has its exit left to do.
    std::atomic<bool> finished{false};
};

namespace {

DWORD WINAPI thread_entry(LPVOID raw) {
    auto* thread = static_cast<platform_thread*>(raw);
    thread->fn(thread->arg);
    thread->finished = true;
    return 0;
}

// The exit code a stopped thread is given, to tell it from one that ended.
constexpr DWORD STOPPED_EXIT_CODE = 10;
// How long a thread whose function has returned may take to end, and how
// long a stopped one.
constexpr DWORD FINISHED_EXIT_MS = 5000;
constexpr DWORD STOPPED_EXIT_MS = 100;

}  // namespace

platform_thread* platform_thread_start(platform_thread_fn fn, void* arg) {
    auto* thread = new (std::nothrow) platform_thread;
    if (!thread) return nullptr;
    thread->fn = fn;
    thread->arg = arg;
    thread->handle = CreateThread(nullptr, 0, thread_entry, thread, 0, nullptr);
    if (!thread->handle) {
        delete thread;
        errno = EAGAIN;
        return nullptr;
    }
    return thread;
}

bool platform_thread_running(platform_thread* thread) {
    return !thread->finished;
}

int platform_thread_stop(platform_thread* thread) {
    // A thread whose function has returned is waited for, never terminated:
    // its exit runs the system's thread detach under the loader lock, and a
    // thread terminated there would leave that lock held for every thread
    // started later.
    DWORD limit = FINISHED_EXIT_MS;
    if (!thread->finished) {
        TerminateThread(thread->handle, STOPPED_EXIT_CODE);
        limit = STOPPED_EXIT_MS;
    }
    if (WaitForSingleObject(thread->handle, limit) != WAIT_OBJECT_0) return -1;
    CloseHandle(thread->handle);
    delete thread;
    return 0;
}

// ---- Mutex and semaphore ---------------------------------------------------

static_assert(sizeof(SRWLOCK) == sizeof(void*));

void platform_mutex::lock() {
    AcquireSRWLockExclusive(reinterpret_cast<SRWLOCK*>(&srw_lock_));
}

void platform_mutex::unlock() {
    ReleaseSRWLockExclusive(reinterpret_cast<SRWLOCK*>(&srw_lock_));
}

// The count is a flag under a slim lock, and waiters sleep on a condition
// variable: as with the POSIX side's sem_t, a release or a wait that finds
// the count it needs enters no kernel object (a semaphore handle would cost
// a call to the kernel, under Wine one to its server, every time).
struct platform_semaphore::impl {
    SRWLOCK lock = SRWLOCK_INIT;
    CONDITION_VARIABLE released = CONDITION_VARIABLE_INIT;
    bool count = false;
};

platform_semaphore::platform_semaphore() {
    impl_ = new (std::nothrow) impl;
    valid_ = impl_ != nullptr;
}

platform_semaphore::~platform_semaphore() {
    delete impl_;
}

// At the maximum count the release changes nothing. The wake goes before
// the unlock: a waiter cannot return (and free the semaphore) until then.
void platform_semaphore::release() {
    AcquireSRWLockExclusive(&impl_->lock);
    impl_->count = true;
    WakeConditionVariable(&impl_->released);
    ReleaseSRWLockExclusive(&impl_->lock);
}

bool platform_semaphore::wait(int ms) {
    const ULONGLONG deadline = ms < 0 ? 0 : GetTickCount64() + static_cast<ULONGLONG>(ms);
    AcquireSRWLockExclusive(&impl_->lock);
    // Wake-ups may come without a release: the count decides, and a timed
    // wait sleeps only for what is left of its time.
    while (!impl_->count) {
        DWORD left = INFINITE;
        if (ms >= 0) {
            const ULONGLONG now = GetTickCount64();
            if (now >= deadline) break;
            left = static_cast<DWORD>(deadline - now);
        }
        SleepConditionVariableSRW(&impl_->released, &impl_->lock, left, 0);
    }
    const bool taken = impl_->count;
    impl_->count = false;
    ReleaseSRWLockExclusive(&impl_->lock);
    return taken;
}

// ---- Sockets ---------------------------------------------------------------

int socket_set_nonblocking(int fd) {
    u_long on = 1;
    return ioctlsocket(static_cast<SOCKET>(fd), FIONBIO, &on) == 0 ? 0 : -1;
}

int socket_wait(int fd, bool for_write, int ms) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(static_cast<SOCKET>(fd), &set);
    // Errors on a connecting or closing socket count as ready: the next
    // recv or send reports them.
    fd_set errors;
    FD_ZERO(&errors);
    FD_SET(static_cast<SOCKET>(fd), &errors);
    timeval tv;
    timeval* limit = nullptr;
    if (ms >= 0) {
        tv.tv_sec = ms / 1000;
        tv.tv_usec = (ms % 1000) * 1000;
        limit = &tv;
    }
    int r = select(0, for_write ? nullptr : &set, for_write ? &set : nullptr, &errors, limit);
    if (r == SOCKET_ERROR) return -1;
    return r > 0 ? 1 : 0;
}

ssize_t socket_recv(int fd, std::span<char> buffer) {
    int r = recv(static_cast<SOCKET>(fd), buffer.data(), clamp_size(buffer.size()), 0);
    return r == SOCKET_ERROR ? -1 : r;
}

ssize_t socket_send(int fd, std::span<const char> bytes) {
    int r = send(static_cast<SOCKET>(fd), bytes.data(), clamp_size(bytes.size()), 0);
    return r == SOCKET_ERROR ? -1 : r;
}

int socket_last_error() {
    return WSAGetLastError();
}
bool socket_error_interrupted(int err) {
    return err == WSAEINTR;
}
bool socket_error_would_block(int err) {
    return err == WSAEWOULDBLOCK;
}
bool socket_error_not_socket(int err) {
    return err == WSAENOTSOCK;
}

const char* platform_error_text(int err) {
    // Socket error numbers start at WSABASEERR; below it are errno values.
    if (err < WSABASEERR) return strerror(err);
    // The system's text in its own language, as UTF-8 like every message.
    static thread_local std::string text;
    wchar_t wide[256];
    DWORD len =
        FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                       static_cast<DWORD>(err), 0, wide, sizeof wide / sizeof wide[0], nullptr);
    while (len > 0 && (wide[len - 1] == L'\n' || wide[len - 1] == L'\r' || wide[len - 1] == L'.' ||
                       wide[len - 1] == L' '))
        --len;
    if (len == 0 || !to_utf8(std::wstring_view(wide, len), &text))
        text = "socket error " + std::to_string(err);
    return text.c_str();
}

int platform_socketpair(int fds[2]) {
    // No socketpair here: a listener on loopback, one connect, one accept.
    int port = 0;
    int listener = platform_listen_tcp4("127.0.0.1", 0, 1, &port);
    if (listener < 0) return -1;
    SOCKET a = socket(AF_INET, SOCK_STREAM, 0);
    if (a == INVALID_SOCKET) {
        platform_close(listener);
        return -1;
    }
    sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<u_short>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(a, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        closesocket(a);
        platform_close(listener);
        return -1;
    }
    SOCKET b = accept(static_cast<SOCKET>(listener), nullptr, nullptr);
    platform_close(listener);
    if (b == INVALID_SOCKET) {
        closesocket(a);
        return -1;
    }
    fds[0] = remember_socket(a);
    fds[1] = remember_socket(b);
    return 0;
}

// ---- TCP --------------------------------------------------------------------

struct platform_address_list {
    addrinfo* head = nullptr;
    int count = 0;
};

int platform_resolve_tcp(const char* host, const char* port_text, platform_address_list** list) {
    addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host, port_text, &hints, &res);
    if (rc != 0) return rc;
    auto* l = new platform_address_list;
    l->head = res;
    for (addrinfo* a = res; a; a = a->ai_next) ++l->count;
    *list = l;
    return 0;
}

const char* platform_resolver_error_text(int code) {
    static thread_local std::string text;
    if (!to_utf8(gai_strerrorW(code), &text)) text = "resolver error " + std::to_string(code);
    return text.c_str();
}

int platform_address_count(const platform_address_list* list) {
    return list ? list->count : 0;
}

int platform_connect_address(const platform_address_list* list, int index) {
    addrinfo* a = list->head;
    for (int i = 0; a && i < index; ++i) a = a->ai_next;
    if (!a) {
        WSASetLastError(WSAEINVAL);
        return -1;
    }
    SOCKET s = WSASocketA(a->ai_family, a->ai_socktype, a->ai_protocol, nullptr, 0, 0);
    if (s == INVALID_SOCKET) return -1;
    if (connect(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) != 0) {
        int err = WSAGetLastError();
        closesocket(s);
        WSASetLastError(err);
        return -1;
    }
    // A small send buffer makes each send wait for the peer to drain it
    // (under Wine a 64 MiB push took five times longer); only ever raised.
    int room = 0;
    int len = sizeof room;
    if (getsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<char*>(&room), &len) == 0 &&
        room < SOCKET_SEND_BUFFER_SIZE) {
        room = SOCKET_SEND_BUFFER_SIZE;
        setsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&room), sizeof room);
    }
    return remember_socket(s);
}

void platform_address_text(const platform_address_list* list, int index, char* text, size_t size) {
    if (size == 0) return;
    text[0] = '\0';
    addrinfo* a = list ? list->head : nullptr;
    for (int i = 0; a && i < index; ++i) a = a->ai_next;
    if (!a || getnameinfo(a->ai_addr, static_cast<socklen_t>(a->ai_addrlen), text,
                          static_cast<socklen_t>(size), nullptr, 0, NI_NUMERICHOST) != 0)
        text[0] = '\0';
}

void platform_free_addresses(platform_address_list* list) {
    if (!list) return;
    if (list->head) freeaddrinfo(list->head);
    delete list;
}

int platform_listen_tcp4(const char* address, int port, int backlog, int* bound_port) {
    sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<u_short>(port));
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    if (address) {
        sa.sin_addr.s_addr = inet_addr(address);
        if (sa.sin_addr.s_addr == INADDR_NONE) {
            WSASetLastError(WSAEINVAL);
            return -1;
        }
    }
    SOCKET s = WSASocketA(AF_INET, SOCK_STREAM, 0, nullptr, 0, 0);
    if (s == INVALID_SOCKET) return -1;
    int len = sizeof sa;
    if (bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(s, backlog) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        int err = WSAGetLastError();
        closesocket(s);
        WSASetLastError(err);
        return -1;
    }
    *bound_port = ntohs(sa.sin_port);
    return remember_socket(s);
}

int platform_accept(int listen_fd, char* address, size_t address_size, int* port) {
    sockaddr_in sa;
    int len = sizeof sa;
    SOCKET s = accept(static_cast<SOCKET>(listen_fd), reinterpret_cast<sockaddr*>(&sa), &len);
    if (s == INVALID_SOCKET) return -1;
    if (address_size > 0) {
        address[0] = '\0';
        if (sa.sin_family == AF_INET) snprintf(address, address_size, "%s", inet_ntoa(sa.sin_addr));
    }
    *port = sa.sin_family == AF_INET ? ntohs(sa.sin_port) : 0;
    return remember_socket(s);
}

// ---- Time ------------------------------------------------------------------

int64_t platform_time_seconds() {
    return static_cast<int64_t>(_time64(nullptr));
}

int64_t platform_monotonic_ms() {
    return static_cast<int64_t>(GetTickCount64());
}

void platform_sleep(int64_t sec, int64_t usec) {
    // Sleep counts whole milliseconds; a pause is never cut to nothing.
    int64_t ms = sec * 1000 + (usec + 999) / 1000;
    while (ms > 0) {
        DWORD step = ms > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<DWORD>(ms);
        Sleep(step);
        ms -= step;
    }
}
