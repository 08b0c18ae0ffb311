// Small shared routines. Paths are plain "/"-separated texts in fixed
// PATH_BUFFER_SIZE buffers, cleaned in place by repeated single edits so that every
// caller sees the same canonical form the peer computes. The remembered
// working directory is only ever replaced by a text that fits whole: a cut
// path would name some other directory, so a directory change whose result
// cannot be remembered is refused before it happens.
#include "base/util.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <list>
#include <new>
#include <string>

#include "base/log.h"
#ifdef _WIN32
#include "base/win32/utf8_calls.h"
#endif

char current_dir[PATH_BUFFER_SIZE];

namespace {

// Set once current_dir holds the start directory; stays clear when the
// operating system could not tell it (or it was too long to keep).
bool current_dir_known = false;
bool current_dir_filled = false;

// The copies push_dir hands out with save set, each kept until pop_dir takes
// it back; a list keeps every text at its address while others come and go.
// Only the main thread changes directories.
std::list<std::string>& saved_dirs() {
    static std::list<std::string> dirs;
    return dirs;
}

// Drops the copy push_dir handed out as dir; a text it did not hand out is
// left to its owner.
void release_saved_dir(const char* dir) {
    saved_dirs().remove_if([dir](const std::string& saved) { return saved.data() == dir; });
}

bool is_safe_word(const char* word) {
    static const char safe[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789,.-_=+@/";
    return word[strspn(word, safe)] == '\0';
}

char* current_directory_text(char* buffer, size_t size) {
#ifdef _WIN32
    return utf8_getcwd(buffer, size);
#else
    return getcwd(buffer, size);
#endif
}

int change_directory(const char* dir) {
#ifdef _WIN32
    return utf8_chdir(dir);
#else
    return chdir(dir);
#endif
}

void fill_current_dir() {
    if (current_dir_filled) return;
    current_dir_filled = true;
    if (current_directory_text(current_dir, MAX_PATH_CHARS) != nullptr) {
        current_dir_known = true;
    } else {
        current_dir[0] = '\0';
    }
}

}  // namespace

void show_command_line(const char* const* words) {
    msg_printf(MSG_INFO, "opening connection using ");
    for (; *words; ++words) {
        if (is_safe_word(*words))
            msg_printf(MSG_INFO, "%s ", *words);
        else
            msg_printf(MSG_INFO, "\"%s\" ", *words);
    }
    msg_printf(MSG_INFO, "\n");
}

void fail_out_of_memory(const char* tag) {
    msg_printf(MSG_ERROR, "ERROR: out of memory in %s\n", tag);
    fatal(EXIT_NO_MEMORY, "util", __LINE__);
}

namespace {

// Whether clean_path has anything to do: most paths are clean already, and
// the walk cleans every name it makes.
bool needs_cleaning(const char* path) {
    if (path[0] == '.' && path[1] == '/') return true;
    size_t i = 0;
    for (; path[i]; ++i)
        if (path[i] == '/' && (path[i + 1] == '/' || (path[i + 1] == '.' && path[i + 2] == '/')))
            return true;
    return i > 1 && path[i - 1] == '/';
}

}  // namespace

void clean_path(char* path) {
    if (!path || !needs_cleaning(path)) return;
    bool changed = true;
    while (changed) {
        changed = false;
        if (char* p = strstr(path, "/./")) {
            memmove(p, p + 2, strlen(p + 2) + 1);
            changed = true;
        }
        if (char* p = strstr(path, "//")) {
            memmove(p, p + 1, strlen(p + 1) + 1);
            changed = true;
        }
        if (path[0] == '.' && path[1] == '/') {
            memmove(path, path + 2, strlen(path + 2) + 1);
            changed = true;
        }
        size_t len = strlen(path);
        if (len > 1 && path[len - 1] == '/') {
            path[len - 1] = '\0';
            changed = true;
        }
    }
}

char* push_dir(const char* dir, int save) {
    fill_current_dir();
    if (!dir) return nullptr;

    // Work out the new remembered directory before changing anything: a
    // relative change needs a known start, and the result must fit.
    char next[2 * PATH_BUFFER_SIZE + 2];
    size_t dir_len = strlen(dir);
    if (dir[0] == '/') {
        if (dir_len > MAX_PATH_CHARS) return nullptr;
        memcpy(next, dir, dir_len + 1);
    } else {
        if (!current_dir_known) return nullptr;
        size_t cur_len = strlen(current_dir);
        if (cur_len + 1 + dir_len >= sizeof next) return nullptr;
        memcpy(next, current_dir, cur_len);
        next[cur_len] = '/';
        memcpy(next + cur_len + 1, dir, dir_len + 1);
    }
    clean_path(next);
    if (strlen(next) > MAX_PATH_CHARS) return nullptr;

    if (change_directory(dir) != 0) return nullptr;

    char* result = current_dir;
    if (save) {
        try {
            result = saved_dirs().emplace_back(current_dir).data();
        } catch (const std::bad_alloc&) {
            fail_out_of_memory("push_dir");
        }
    }
    memcpy(current_dir, next, strlen(next) + 1);
    current_dir_known = true;
    return result;
}

int pop_dir(char* dir) {
    int ret = change_directory(dir);
    if (ret == 0) {
        size_t len = strnlen(dir, MAX_PATH_CHARS);
        memcpy(current_dir, dir, len);
        current_dir[len] = '\0';
        current_dir_known = true;
    }
    const int err = errno;
    release_saved_dir(dir);
    errno = err;  // the caller reports the failed change
    return ret;
}

const char* format_timestamp(time_t t) {
    static char buffer[200];
    struct tm tm_local;
    if (!localtime_r(&t, &tm_local)) {
        buffer[0] = '\0';
        return buffer;
    }
    size_t len = strftime(buffer, sizeof buffer, "%Y/%m/%d %H:%M:%S", &tm_local);
    buffer[len] = '\0';
    if (len > 0 && buffer[len - 1] == '\n') buffer[len - 1] = '\0';
    return buffer;
}

void lowercase_ascii(char* text) {
    for (; *text; ++text) {
        unsigned char c = static_cast<unsigned char>(*text);
        if (isupper(c)) *text = static_cast<char>(tolower(c));
    }
}

int unsigned_strcmp(const char* a, const char* b) {
    const unsigned char* x = reinterpret_cast<const unsigned char*>(a);
    const unsigned char* y = reinterpret_cast<const unsigned char*>(b);
    while (*x && *x == *y) {
        ++x;
        ++y;
    }
    return static_cast<int>(*x) - static_cast<int>(*y);
}

int open_checked(const char* path, int flags, int mode) {
    // This platform has no newline translation to switch off.
    if (path[0] == '/' && path[1] == '/') ++path;
#ifdef _WIN32
    return utf8_open(path, flags, mode & 0xFFFF);
#else
    return open(path, flags, static_cast<mode_t>(mode & 0xFFFF));
#endif
}

int do_stat(const char* path, struct stat* st) {
#ifdef _WIN32
    return utf8_stat(path, st);
#else
    return stat(path, st);
#endif
}
int do_fstat(int fd, struct stat* st) {
    return fstat(fd, st);
}
off_t do_lseek(int fd, off_t offset, int whence) {
    return lseek(fd, offset, whence);
}
const char* dirent_name(const struct dirent* entry) {
    return entry->d_name;
}
FILE* do_fopen(const char* path, const char* mode) {
#ifdef _WIN32
    return utf8_fopen(path, mode);
#else
    return fopen(path, mode);
#endif
}
const char* do_getenv(const char* name) {
#ifdef _WIN32
    return utf8_getenv(name);
#else
    return getenv(name);
#endif
}
