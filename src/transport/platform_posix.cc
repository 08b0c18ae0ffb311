// POSIX implementation of the platform layer.
//
// Children start through posix_spawnp so that an exec failure comes back to
// the parent as an error number instead of a child that exits 127. Every
// descriptor we make is close-on-exec; only the dup2'ed copies on 0 and 1
// reach the child. Threads are plain pthreads that run with cancellation
// disabled except inside the blocking calls below (read, write, semaphore
// wait), so a thread can be stopped there without ever being torn down while
// it holds a lock. The binary semaphore is a sem_t whose releasers serialise
// on a small mutex so that "post only when the count is 0" is one step.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <new>

#include "base/unique_fd.h"
#include "transport/buffer_sizes.h"
#include "transport/platform.h"

extern char** environ;

namespace {

// Lets a pending stop request take effect only during the blocking call it
// wraps; a no-op on threads nobody cancels (the main thread).
class cancellation_window {
  public:
    cancellation_window() { pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &old_); }
    ~cancellation_window() {
        int ignored;
        pthread_setcancelstate(old_, &ignored);
    }

  private:
    int old_ = PTHREAD_CANCEL_DISABLE;
};

void close_quietly(int fd) {
    if (fd >= 0) {
        int saved = errno;
        close(fd);
        errno = saved;
    }
}

}  // namespace

int platform_startup() {
    signal(SIGPIPE, SIG_IGN);
    return 0;
}

// ---- Secrets ---------------------------------------------------------------

int platform_read_private_file(const char* path, size_t max, std::string* text, std::string* why) {
    // Not blocking, so that a FIFO put in its place cannot hold the run.
    unique_fd fd(open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st;
    if (!fd.valid() || fstat(fd.get(), &st) != 0) {
        *why = strerror(errno);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        *why = "it is not a regular file";
        return -1;
    }
    if (st.st_mode & 077) {
        char mode[128];
        snprintf(mode, sizeof mode,
                 "its mode %04o lets group or others in; only its owner may read it (chmod 600)",
                 static_cast<unsigned>(st.st_mode & 07777));
        *why = mode;
        return -1;
    }
    text->clear();
    char buffer[4096];
    for (;;) {
        ssize_t n = read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *why = strerror(errno);
            return -1;
        }
        if (n == 0) return 0;
        if (text->size() + static_cast<size_t>(n) > max) {
            *why = "it is longer than " + std::to_string(max) + " bytes";
            return -1;
        }
        text->append(buffer, static_cast<size_t>(n));
    }
}

namespace {

// The terminal while its echo is off, for the signal handlers below: a
// handler reaches nothing but the process's own state, and one prompt at a
// time is open.
int asking_fd = -1;
struct termios asking_saved;
struct sigaction asking_old_int, asking_old_term;

volatile sig_atomic_t asking_signal = 0;

// An interrupt while echo is off: give the terminal back as it was at once.
// The read it broke sees the signal, and the handler that was there gets it
// again once the old handlers are back.
void restore_terminal_on_signal(int sig) {
    tcsetattr(asking_fd, TCSANOW, &asking_saved);
    asking_signal = sig;
}

}  // namespace

int platform_ask_terminal(const char* prompt, size_t max, std::string* answer) {
    unique_fd fd(open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
    struct termios saved;
    if (!fd.valid() || tcgetattr(fd.get(), &saved) != 0) return 0;
    struct termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ICANON;
    asking_fd = fd.get();
    asking_saved = saved;
    asking_signal = 0;
    // The two signals stay blocked but while the wait for input runs, so
    // that one cannot land between the check of the flag and a read that
    // would then wait for ever.
    sigset_t stop_signals, outside;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, &outside);
    sigset_t while_waiting = outside;
    sigdelset(&while_waiting, SIGINT);
    sigdelset(&while_waiting, SIGTERM);
    struct sigaction restore = {};
    restore.sa_handler = restore_terminal_on_signal;
    sigemptyset(&restore.sa_mask);
    sigaction(SIGINT, &restore, &asking_old_int);
    sigaction(SIGTERM, &restore, &asking_old_term);

    int result = 1;
    const size_t prompt_length = strlen(prompt);
    // Echo goes off before the prompt shows: what is typed once it is there
    // is the answer, and the flush of older input cannot take part of it.
    if (tcsetattr(fd.get(), TCSAFLUSH, &quiet) != 0 ||
        write(fd.get(), prompt, prompt_length) != static_cast<ssize_t>(prompt_length))
        result = -1;
    answer->clear();
    while (result == 1) {
        struct pollfd ready = {fd.get(), POLLIN, 0};
        const int waited = ppoll(&ready, 1, nullptr, &while_waiting);
        if (asking_signal) break;
        if (waited < 0 && errno == EINTR) continue;
        if (waited < 0) {
            result = -1;
            break;
        }
        char c;
        ssize_t n = read(fd.get(), &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) result = -1;
        if (n <= 0 || c == '\n') break;
        if (answer->size() < max) *answer += c;
    }
    const int saved_errno = errno;
    tcsetattr(fd.get(), TCSAFLUSH, &saved);
    [[maybe_unused]] ssize_t ignored = write(fd.get(), "\n", 1);
    sigaction(SIGINT, &asking_old_int, nullptr);
    sigaction(SIGTERM, &asking_old_term, nullptr);
    pthread_sigmask(SIG_SETMASK, &outside, nullptr);
    asking_fd = -1;
    // The handler that was there takes the signal now, outside any handler
    // (the default action by the signal itself).
    if (const int sig = asking_signal) {
        const struct sigaction& old = sig == SIGINT ? asking_old_int : asking_old_term;
        if (old.sa_flags & SA_SIGINFO || old.sa_handler == SIG_DFL)
            raise(sig);
        else if (old.sa_handler != SIG_IGN)
            old.sa_handler(sig);
    }
    errno = saved_errno;
    if (!answer->empty() && answer->back() == '\r') answer->pop_back();
    return result;
}

// ---- Child process ---------------------------------------------------------

int platform_pipe(int fds[2]) {
    return pipe2(fds, O_CLOEXEC);
}

std::string platform_default_remote_shell(std::string* missing) {
    (void)missing;
    return "ssh";
}

int platform_spawn(char* const* words, int* to_child, int* from_child) {
    if (!words || !words[0]) {
        errno = EINVAL;
        return -1;
    }
    int in_pipe[2];   // child reads [0], we write [1]
    int out_pipe[2];  // we read [0], child writes [1]
    if (platform_pipe(in_pipe) < 0) return -1;
#ifdef F_SETPIPE_SZ
    // The size of transport/buffer_sizes.h. Best effort: the system may
    // refuse, and the pipe then keeps its size (the default 64 KiB).
    (void)fcntl(in_pipe[1], F_SETPIPE_SZ, CHILD_INPUT_PIPE_SIZE);
#endif
    if (platform_pipe(out_pipe) < 0) {
        close_quietly(in_pipe[0]);
        close_quietly(in_pipe[1]);
        return -1;
    }
    posix_spawn_file_actions_t actions;
    int err = posix_spawn_file_actions_init(&actions);
    if (err == 0) {
        err = posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
        if (err == 0) err = posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
        pid_t pid = -1;
        if (err == 0) err = posix_spawnp(&pid, words[0], &actions, nullptr, words, environ);
        posix_spawn_file_actions_destroy(&actions);
        if (err == 0) {
            // The child holds the only copies of its ends now, so our read
            // end sees end of file when the child is gone.
            close_quietly(in_pipe[0]);
            close_quietly(out_pipe[1]);
            *to_child = in_pipe[1];
            *from_child = out_pipe[0];
            return static_cast<int>(pid);
        }
    }
    close_quietly(in_pipe[0]);
    close_quietly(in_pipe[1]);
    close_quietly(out_pipe[0]);
    close_quietly(out_pipe[1]);
    errno = err;
    return -1;
}

int platform_wait_child(int child, int* status) {
    int raw = 0;
    pid_t r;
    do {
        r = waitpid(static_cast<pid_t>(child), &raw, 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return -1;
    int code = 0;
    if (WIFEXITED(raw))
        code = WEXITSTATUS(raw);
    else if (WIFSIGNALED(raw))
        code = 128 + WTERMSIG(raw);
    *status = (code & 0xFF) << 8;
    return child;
}

// ---- Descriptors -----------------------------------------------------------

ssize_t platform_read(int fd, std::span<char> buffer) {
    cancellation_window window;
    ssize_t r;
    do {
        r = read(fd, buffer.data(), buffer.size());
    } while (r < 0 && errno == EINTR);
    return r;
}

ssize_t platform_write(int fd, std::span<const char> bytes) {
    cancellation_window window;
    ssize_t r;
    do {
        r = write(fd, bytes.data(), bytes.size());
    } while (r < 0 && errno == EINTR);
    return r;
}

int platform_close(int fd) {
    return close(fd);
}

// ---- Threads ---------------------------------------------------------------

struct platform_thread {
    pthread_t id;
    platform_thread_fn fn;
    void* arg;
    // Guarded by thread_book: the function returned; the thread detached
    // itself (nobody had asked to stop it); a stop has been asked for.
    bool finished = false;
    bool detached = false;
    bool stop_requested = false;
};

namespace {

// One lock for the three flags of every thread record, held only for a few
// instructions and never together with another lock; the process's, as its
// threads are.
pthread_mutex_t thread_book = PTHREAD_MUTEX_INITIALIZER;

void* thread_entry(void* raw) {
    auto* thread = static_cast<platform_thread*>(raw);
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    thread->fn(thread->arg);
    // A thread that ends by itself leaves nothing to wait for, unless a stop
    // is already on its way and will join it.
    pthread_mutex_lock(&thread_book);
    thread->finished = true;
    if (!thread->stop_requested) {
        thread->detached = true;
        pthread_detach(pthread_self());
    }
    pthread_mutex_unlock(&thread_book);
    return nullptr;  // the record is not touched after the unlock
}

}  // namespace

platform_thread* platform_thread_start(platform_thread_fn fn, void* arg) {
    auto* thread = new (std::nothrow) platform_thread;
    if (!thread) return nullptr;
    thread->fn = fn;
    thread->arg = arg;
    // Workers start with the program's signals blocked, so that the
    // interrupt handler (which flushes the session's output and exits) always
    // runs on the main thread, never on a pump thread it would wait for.
    sigset_t blocked, previous;
    sigemptyset(&blocked);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2, SIGALRM}) sigaddset(&blocked, sig);
    pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    int err = pthread_create(&thread->id, nullptr, thread_entry, thread);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (err != 0) {
        delete thread;
        errno = err;
        return nullptr;
    }
    return thread;
}

bool platform_thread_running(platform_thread* thread) {
    pthread_mutex_lock(&thread_book);
    bool running = !thread->finished;
    pthread_mutex_unlock(&thread_book);
    return running;
}

int platform_thread_stop(platform_thread* thread) {
    pthread_mutex_lock(&thread_book);
    thread->stop_requested = true;
    bool detached = thread->detached;
    bool finished = thread->finished;
    pthread_mutex_unlock(&thread_book);
    if (detached) {
        delete thread;
        return 0;
    }
    // Still joinable: cancel it unless it already returned (it then leaves
    // at its next blocking call) and wait for it a while. A cancelled thread
    // goes at once, but on a busy machine it may wait long for a core.
    if (!finished) pthread_cancel(thread->id);
    struct timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 2;
    if (pthread_timedjoin_np(thread->id, nullptr, &deadline) != 0) return -1;
    delete thread;
    return 0;
}

// ---- Semaphore -------------------------------------------------------------

struct platform_semaphore::impl {
    sem_t sem;
    pthread_mutex_t release_lock = PTHREAD_MUTEX_INITIALIZER;
};

platform_semaphore::platform_semaphore() {
    impl_ = new (std::nothrow) impl;
    if (!impl_) return;
    if (sem_init(&impl_->sem, 0, 0) != 0) {
        delete impl_;
        impl_ = nullptr;
        return;
    }
    valid_ = true;
}

platform_semaphore::~platform_semaphore() {
    if (!impl_) return;
    sem_destroy(&impl_->sem);
    pthread_mutex_destroy(&impl_->release_lock);
    delete impl_;
}

void platform_semaphore::release() {
    // Only a waiter lowers the count, so reading 0 here and posting cannot
    // overshoot the maximum while releasers take turns.
    pthread_mutex_lock(&impl_->release_lock);
    int value = 0;
    if (sem_getvalue(&impl_->sem, &value) == 0 && value < 1) sem_post(&impl_->sem);
    pthread_mutex_unlock(&impl_->release_lock);
}

bool platform_semaphore::wait(int ms) {
    cancellation_window window;
    if (ms < 0) {
        while (sem_wait(&impl_->sem) != 0)
            if (errno != EINTR) return false;
        return true;
    }
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += ms / 1000;
    deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    while (sem_clockwait(&impl_->sem, CLOCK_MONOTONIC, &deadline) != 0)
        if (errno != EINTR) return false;
    return true;
}

// ---- Sockets ---------------------------------------------------------------

int socket_set_nonblocking(int fd) {
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0) return -1;
    if (flags & O_NONBLOCK) return 0;
    return fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

int socket_wait(int fd, bool for_write, int ms) {
    struct stat st;
    if (fstat(fd, &st) != 0) return -1;
    if (!S_ISSOCK(st.st_mode)) {
        errno = ENOTSOCK;
        return -1;
    }
    struct pollfd p = {fd, static_cast<short>(for_write ? POLLOUT : POLLIN), 0};
    int r = poll(&p, 1, ms);
    if (r <= 0) return r;
    // Hang-up and errors count as ready: the next recv or send reports them.
    return 1;
}

ssize_t socket_recv(int fd, std::span<char> buffer) {
    return recv(fd, buffer.data(), buffer.size(), 0);
}

ssize_t socket_send(int fd, std::span<const char> bytes) {
    return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

int socket_last_error() {
    return errno;
}
bool socket_error_interrupted(int err) {
    return err == EINTR;
}
bool socket_error_would_block(int err) {
    return err == EAGAIN || err == EWOULDBLOCK;
}
bool socket_error_not_socket(int err) {
    return err == ENOTSOCK;
}
const char* platform_error_text(int err) {
    return strerror(err);
}

int platform_socketpair(int fds[2]) {
    return socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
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
    return gai_strerror(code);
}

int platform_address_count(const platform_address_list* list) {
    return list ? list->count : 0;
}

int platform_connect_address(const platform_address_list* list, int index) {
    addrinfo* a = list->head;
    for (int i = 0; a && i < index; ++i) a = a->ai_next;
    if (!a) {
        errno = EINVAL;
        return -1;
    }
    int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) return -1;
    int rc;
    do {
        rc = connect(fd, a->ai_addr, a->ai_addrlen);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        close_quietly(fd);
        return -1;
    }
    return fd;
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
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    if (address && inet_pton(AF_INET, address, &sa.sin_addr) != 1) {
        errno = EINVAL;
        return -1;
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    socklen_t len = sizeof sa;
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, backlog) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        close_quietly(fd);
        return -1;
    }
    *bound_port = ntohs(sa.sin_port);
    return fd;
}

int platform_accept(int listen_fd, char* address, size_t address_size, int* port) {
    sockaddr_in sa;
    socklen_t len = sizeof sa;
    int fd;
    do {
        fd = accept4(listen_fd, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return -1;
    if (address_size > 0) {
        address[0] = '\0';
        if (sa.sin_family == AF_INET)
            inet_ntop(AF_INET, &sa.sin_addr, address, static_cast<socklen_t>(address_size));
    }
    *port = sa.sin_family == AF_INET ? ntohs(sa.sin_port) : 0;
    return fd;
}

// ---- Time ------------------------------------------------------------------

int64_t platform_time_seconds() {
    return static_cast<int64_t>(time(nullptr));
}

int64_t platform_monotonic_ms() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void platform_sleep(int64_t sec, int64_t usec) {
    struct timespec left = {static_cast<time_t>(sec + usec / 1000000),
                            static_cast<long>(usec % 1000000) * 1000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}
