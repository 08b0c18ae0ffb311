// The allow-list names every call the session makes on any of its paths:
// the stream and its waits, the file list and the look-ahead helpers, the
// receiving session's file operations (temporary files, links, devices and
// pipes where the module allows them, owners, modes, times, the stale-file
// cleanup's probe of other processes), compression, time and memory, the
// threads and signals of the C library. A few calls are answered with an
// error instead: clone3, which the C library tries first and then falls
// back to clone (whose flags can be checked, so only threads are made,
// never processes), and socket, which only the system logger's reconnect
// attempts (there is nothing to reach inside a chroot).
//
// Anything else is trapped: the handler writes one line with the call's
// number to the log (scmp_sys_resolver gives its name) and ends the process
// by the same signal, so the listener's line "ended by signal 31" follows.
// An error return would let the session go on with a failure that names no
// call, and being killed outright would leave only the signal; a trapped
// call is never made either way.
//
// The sanitizers' run-time libraries make calls of their own (reading
// their maps, stopping the world for the leak check, forking a symbolizer);
// the builds with them allow those too.
#include "daemon/session_seal.h"

#include <linux/capability.h>
#include <linux/sched.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif

bool fail(std::string* reason, const std::string& text) {
    *reason = text;
    return false;
}

bool fail_errno(std::string* reason, const std::string& text) {
    return fail(reason, text + ": " + strerror(errno));
}

// Calls allowed with any arguments.
const char* const ALLOWED[] = {
    // descriptors and files
    "read", "write", "readv", "writev", "pread64", "pwrite64", "preadv", "pwritev", "lseek", "open",
    "openat", "close", "close_range", "fstat", "stat", "lstat", "newfstatat", "statx", "fstatfs",
    "statfs", "getdents64", "readlink", "readlinkat", "mkdir", "mkdirat", "rmdir", "unlink",
    "unlinkat", "rename", "renameat", "renameat2", "link", "linkat", "symlink", "symlinkat",
    "mknod", "mknodat", "chmod", "fchmod", "fchmodat", "fchmodat2", "chown", "fchown", "lchown",
    "fchownat", "utimensat", "futimesat", "utime", "utimes", "ftruncate", "fallocate", "fsync",
    "fdatasync", "fadvise64", "access", "faccessat", "faccessat2", "fcntl", "dup", "dup2", "dup3",
    "pipe", "pipe2", "splice", "chdir", "fchdir", "getcwd", "umask", "flock",
    // the connection
    "recvfrom", "sendto", "recvmsg", "sendmsg", "shutdown", "getsockopt", "setsockopt",
    "getsockname", "getpeername", "poll", "ppoll", "select", "pselect6",
    // memory
    "brk", "mmap", "munmap", "mprotect", "mremap", "madvise",
    // threads
    "futex", "set_robust_list", "get_robust_list", "rseq", "set_tid_address", "sched_yield",
    "sched_getaffinity", "gettid", "exit", "exit_group", "membarrier",
    // signals
    "rt_sigaction", "rt_sigprocmask", "rt_sigreturn", "sigaltstack", "rt_sigtimedwait",
    "restart_syscall",
    // time
    "clock_gettime", "clock_getres", "gettimeofday", "time", "nanosleep", "clock_nanosleep",
    // who and where
    "getpid", "getppid", "getuid", "geteuid", "getgid", "getegid", "getgroups", "getresuid",
    "getresgid", "uname", "getrandom", "getrlimit", "prlimit64", "sysinfo", "getrusage", "capget"};

// The login process: its sockets, the log, memory, time and signals.
const char* const LOGIN_ALLOWED[] = {"read",
                                     "write",
                                     "readv",
                                     "writev",
                                     "close",
                                     "fcntl",
                                     "fstat",
                                     "newfstatat",
                                     "lseek",
                                     "recvfrom",
                                     "sendto",
                                     "recvmsg",
                                     "sendmsg",
                                     "shutdown",
                                     "getsockopt",
                                     "setsockopt",
                                     "getsockname",
                                     "getpeername",
                                     "poll",
                                     "ppoll",
                                     "select",
                                     "pselect6",
                                     "brk",
                                     "mmap",
                                     "munmap",
                                     "mprotect",
                                     "mremap",
                                     "madvise",
                                     "futex",
                                     "rseq",
                                     "set_robust_list",
                                     "sched_yield",
                                     "gettid",
                                     "exit",
                                     "exit_group",
                                     "rt_sigaction",
                                     "rt_sigprocmask",
                                     "rt_sigreturn",
                                     "sigaltstack",
                                     "restart_syscall",
                                     "clock_gettime",
                                     "clock_getres",
                                     "gettimeofday",
                                     "time",
                                     "nanosleep",
                                     "clock_nanosleep",
                                     "getpid",
                                     "getppid",
                                     "getuid",
                                     "geteuid",
                                     "getgid",
                                     "getegid",
                                     "getrandom"};

// What the sanitizers' run-time libraries add.
const char* const SANITIZER_ALLOWED[] = {
    "ptrace", "wait4",  "waitid", "prctl",       "clone",   "kill",      "tgkill",
    "tkill",  "execve", "vfork",  "personality", "mincore", "setrlimit", "sched_setaffinity"};

// Calls newer than the library's own table, by their number (the same on
// every architecture that has them).
struct numbered_call {
    const char* name;
    int number;
};
constexpr numbered_call NUMBERED[] = {{"fchmodat2", 452}};

int resolve(const char* name) {
    int nr = seccomp_syscall_resolve_name(name);
    if (nr != __NR_SCMP_ERROR) return nr;
    for (const numbered_call& c : NUMBERED)
        if (strcmp(c.name, name) == 0) return c.number;
    return nr;
}

bool allow(scmp_filter_ctx ctx, const char* name, std::string* reason) {
    int nr = resolve(name);
    if (nr == __NR_SCMP_ERROR) return true;  // not a call of this machine
    int rc = seccomp_rule_add(ctx, SCMP_ACT_ALLOW, nr, 0);
    if (rc != 0) return fail(reason, std::string("cannot allow ") + name + ": " + strerror(-rc));
    return true;
}

bool allow_if(scmp_filter_ctx ctx, const char* name, scmp_arg_cmp cmp, std::string* reason) {
    int nr = resolve(name);
    if (nr == __NR_SCMP_ERROR) return true;
    int rc = seccomp_rule_add(ctx, SCMP_ACT_ALLOW, nr, 1, cmp);
    if (rc != 0) return fail(reason, std::string("cannot allow ") + name + ": " + strerror(-rc));
    return true;
}

bool refuse(scmp_filter_ctx ctx, const char* name, int err, std::string* reason) {
    int nr = resolve(name);
    if (nr == __NR_SCMP_ERROR) return true;
    int rc = seccomp_rule_add(ctx, SCMP_ACT_ERRNO(static_cast<uint32_t>(err)), nr, 0);
    if (rc != 0) return fail(reason, std::string("cannot refuse ") + name + ": " + strerror(-rc));
    return true;
}

// The calls allowed only with some arguments, by add_narrow_rules.
const char* const NARROW_CALLS[] = {"clone", "tgkill", "kill", "ioctl", "prctl"};

// Argument arg equals value (under mask, when one is given). Written out
// rather than with the library's macros, whose partial initializers some
// compilers warn about.
scmp_arg_cmp argument_is(unsigned arg, scmp_datum_t value, scmp_datum_t mask = 0) {
    scmp_arg_cmp cmp{};
    cmp.arg = arg;
    cmp.op = mask ? SCMP_CMP_MASKED_EQ : SCMP_CMP_EQ;
    cmp.datum_a = mask ? mask : value;
    cmp.datum_b = mask ? value : 0;
    return cmp;
}

// The calls allowed only with some arguments.
bool add_narrow_rules(scmp_filter_ctx ctx, std::string* reason) {
    const scmp_datum_t self = static_cast<scmp_datum_t>(getpid());
    bool ok = allow_if(ctx, "clone", argument_is(0, CLONE_THREAD, CLONE_THREAD), reason);
    // abort() and raise() signal the process itself; signal 0 asks whether
    // another process is still there (the stale-temporary cleanup).
    ok = ok && allow_if(ctx, "tgkill", argument_is(0, self), reason);
    ok = ok && allow_if(ctx, "kill", argument_is(0, self), reason);
    ok = ok && allow_if(ctx, "kill", argument_is(1, 0), reason);
    for (unsigned long request : {TCGETS, TIOCGWINSZ, FIONREAD, FIONBIO, FIOCLEX})
        ok = ok && allow_if(ctx, "ioctl", argument_is(1, request), reason);
    for (int option : {PR_SET_NAME, PR_GET_NAME, PR_GET_NO_NEW_PRIVS, PR_CAPBSET_READ})
        ok =
            ok && allow_if(ctx, "prctl", argument_is(0, static_cast<scmp_datum_t>(option)), reason);
    return ok;
}

int trap_log_fd = -1;
bool trap_in_login = false;  // the login process's filter, not a session's

// Appends the decimal digits of n to *at.
void put_number(char** at, long n) {
    char digits[24];
    int len = 0;
    if (n < 0) {
        *(*at)++ = '-';
        n = -n;
    }
    do digits[len++] = static_cast<char>('0' + n % 10);
    while ((n /= 10) > 0 && len < 20);
    while (len > 0) *(*at)++ = digits[--len];
}

void put_text(char** at, const char* text) {
    while (*text) *(*at)++ = *text++;
}

// Only calls that are safe in a signal handler, and allowed by the list.
void on_forbidden_call(int sig, siginfo_t* info, void*) {
    if (trap_log_fd >= 0) {
        char line[160];
        char* at = line;
        put_text(&at, "[");
        put_number(&at, static_cast<long>(getpid()));
        put_text(&at, trap_in_login ? "] login process stopped: system call "
                                    : "] session stopped: system call ");
        put_number(&at, static_cast<long>(info->si_syscall));
        put_text(&at, trap_in_login
                          ? " is not in the allow-list (\"login seccomp = no\" lifts it)\n"
                          : " is not in the allow-list (\"seccomp = no\" lifts it)\n");
        ssize_t w = write(trap_log_fd, line, static_cast<size_t>(at - line));
        (void)w;
    }
    signal(sig, SIG_DFL);
    raise(sig);
}

struct call_list {
    const char* const* names;
    size_t count;
};

bool load_filter(int log_fd, call_list calls, bool login, std::string* reason) {
    trap_log_fd = log_fd;
    trap_in_login = login;
    struct sigaction sa {};
    sa.sa_sigaction = on_forbidden_call;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGSYS, &sa, nullptr) != 0) return fail_errno(reason, "cannot catch SIGSYS");
    scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_TRAP);
    if (!ctx) return fail(reason, "cannot make the system-call filter");
    // Every thread, the relay threads of a session over a remote shell too.
    bool ok = seccomp_attr_set(ctx, SCMP_FLTATR_CTL_TSYNC, 1) == 0 ||
              fail(reason, "the system-call filter cannot cover every thread");
    for (size_t i = 0; i < calls.count; ++i) ok = ok && allow(ctx, calls.names[i], reason);
    if (SANITIZED) {
        for (const char* name : SANITIZER_ALLOWED) ok = ok && allow(ctx, name, reason);
    } else {
        ok = ok && add_narrow_rules(ctx, reason);
    }
    ok = ok && refuse(ctx, "clone3", ENOSYS, reason) && refuse(ctx, "socket", EACCES, reason);
    // The C library may look for a file now and then (the time zone, say):
    // it is told there is none to be had.
    if (login)
        for (const char* name : {"open", "openat", "openat2", "stat", "lstat", "access",
                                 "faccessat", "faccessat2", "readlink", "readlinkat"})
            ok = ok && refuse(ctx, name, EACCES, reason);
    if (ok) {
        int rc = seccomp_load(ctx);
        if (rc != 0)
            ok = fail(reason, std::string("cannot load the system-call filter: ") + strerror(-rc));
    }
    seccomp_release(ctx);
    return ok;
}

// The capabilities a root session of module keeps, of those the daemon had
// (a service manager may have withheld some).
bool keep_root_capabilities(const daemon_module& m, std::string* reason) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct had[2] = {};
    if (syscall(SYS_capget, &header, had) != 0)
        return fail_errno(reason, "cannot read the session's capabilities");
    __user_cap_data_struct data[2] = {};
    std::initializer_list<int> kept = {CAP_CHOWN, CAP_FOWNER, CAP_FSETID, CAP_DAC_OVERRIDE};
    for (int cap : kept) {
        data[cap / 32].effective |= 1u << (cap % 32);
        data[cap / 32].permitted |= 1u << (cap % 32);
    }
    if (m.allow_devices) {
        data[CAP_MKNOD / 32].effective |= 1u << (CAP_MKNOD % 32);
        data[CAP_MKNOD / 32].permitted |= 1u << (CAP_MKNOD % 32);
    }
    for (int i = 0; i < 2; ++i) {
        data[i].permitted &= had[i].permitted;
        data[i].effective &= had[i].permitted;
    }
    header = {_LINUX_CAPABILITY_VERSION_3, 0};
    if (syscall(SYS_capset, &header, data) != 0)
        return fail_errno(reason, "cannot limit the session's capabilities");
    __user_cap_data_struct now[2] = {};
    header = {_LINUX_CAPABILITY_VERSION_3, 0};
    if (syscall(SYS_capget, &header, now) != 0 || memcmp(now, data, sizeof data) != 0)
        return fail(reason, "the session's capabilities did not change as asked");
    return true;
}

}  // namespace

bool seal_bounding_set(const session_identity& id, std::string* reason) {
    if (!id.change) return true;
    for (int cap = 0; prctl(PR_CAPBSET_READ, cap, 0, 0, 0) >= 0; ++cap) {
        if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0)
            return fail_errno(reason,
                              "cannot empty the capability bounding set (the daemon needs "
                              "CAP_SETPCAP)");
    }
    if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL)
        return fail_errno(reason, "cannot clear the ambient capabilities");
    return true;
}

bool seal_session(const daemon_module& m, const session_identity& id, int log_fd,
                  std::string* reason) {
    const std::string what = "module " + m.name + ": ";
    if (id.change && id.uid == 0 && !keep_root_capabilities(m, reason)) {
        *reason = what + *reason;
        return false;
    }
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return fail_errno(reason, what + "cannot set no-new-privileges");
    if (m.seccomp && !load_filter(log_fd, {ALLOWED, std::size(ALLOWED)}, false, reason)) {
        *reason = what + *reason;
        return false;
    }
    return true;
}

bool seal_login_filter(int log_fd, std::string* reason) {
    return load_filter(log_fd, {LOGIN_ALLOWED, std::size(LOGIN_ALLOWED)}, true, reason);
}

std::vector<std::string> sealed_call_names() {
    std::vector<std::string> names;
    for (const char* name : ALLOWED) names.emplace_back(name);
    for (const char* name : LOGIN_ALLOWED) names.emplace_back(name);
    for (const char* name : NARROW_CALLS) names.emplace_back(name);
    for (const numbered_call& call : NUMBERED) names.emplace_back(call.name);
    return names;
}
