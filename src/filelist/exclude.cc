// Patterns are compiled once into exclude_pattern records and kept in
// exclude_list vectors, because the order of addition decides (the first
// match wins) and the lists are only ever appended to or cleared whole.
// Wild cards go to the C library's fnmatch: glibc already treats "[^...]" as
// negation unless POSIXLY_CORRECT is set, so the matcher needs no own parser;
// a pattern holding "**" is matched without FNM_PATHNAME so that its stars
// cross slashes.
#include "filelist/exclude.h"

#include <fnmatch.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "base/log.h"
#include "base/util.h"
#include "protocol/compat.h"
#include "protocol/io.h"

namespace {

// Longest pattern text on the wire (without the "+ " of an include).
constexpr int MAX_PATTERN_CHARS = MAX_PATH_CHARS;

// The CVS defaults, each ended by a NUL, in the order they are added (one
// of them holds a space, so they cannot be split on white space).
constexpr char CVS_DEFAULT_PATTERNS[] =
    "RCS/\0SCCS/\0CVS/\0.svn/\0CVS.adm\0RCSLOG\0cvslog.*\0tags\0TAGS\0.make.state\0"
    ".nse_depinfo\0*~\0#*\0.#*\0, *\0*.old\0*.bak\0*.BAK\0*.orig\0*.rej\0.del-*\0*.a\0*.o\0"
    "*.obj\0*.so\0*.Z\0*.elc\0*.ln\0core\0";

// A fixed ASCII set rather than the locale's idea of space, so no byte of a UTF-8 name ends a
// word.
bool is_pattern_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

void report_exclude_match(const char* name, const exclude_pattern& pattern, mode_t mode,
                          int verbose) {
    if (verbose < 2) return;
    msg_printf(MSG_INFO, "%s %s %s because of pattern %s%s\n",
               pattern.include ? "including" : "excluding", S_ISDIR(mode) ? "directory" : "file",
               name, pattern.pattern.c_str(), pattern.directory_only ? "/" : "");
}

// Returns -1 when nothing in list matches, else the matching pattern's verdict.
int check_list(const char* name, const exclude_list& list, mode_t mode, int verbose) {
    for (const exclude_pattern& p : list) {
        if (pattern_matches(name, p, mode)) {
            report_exclude_match(name, p, mode, verbose);
            return p.include ? 0 : 1;
        }
    }
    return -1;
}

// Whether the C library's matcher lets '*' cross '/' under FNM_PATHNAME,
// which "**" patterns are told apart by: asked once per process, with a
// warning when it does.
void check_matcher_once() {
    static const bool checked = [] {
        if (wildcard_match("a/b/*", "a/b/c/d", FNM_PATHNAME))
            msg_printf(MSG_ERROR, "WARNING: fnmatch FNM_PATHNAME is broken on your system\n");
        return true;
    }();
    (void)checked;
}

}  // namespace

size_t exclude_list::append(exclude_pattern pattern) {
    const size_t capacity = patterns_.capacity();
    patterns_.push_back(std::move(pattern));
    const size_t allocated = patterns_.capacity() != capacity ? patterns_.capacity() : 0;
    steps_ += allocated;
    return allocated;
}

int exclude_count(const exclude_list& list) {
    return static_cast<int>(list.size());
}

exclude_pattern make_exclude(const char* text, int include) {
    exclude_pattern ret;
    if (strncmp(text, "- ", 2) == 0) {
        text += 2;
        include = 0;
    } else if (strncmp(text, "+ ", 2) == 0) {
        text += 2;
        include = 1;
    }
    ret.include = include;
    try {
        ret.pattern = text;
    } catch (const std::bad_alloc&) {
        fail_out_of_memory("make_exclude");
    }

    if (strpbrk(text, "*[?")) {
        ret.has_wildcards = 1;
        ret.match_flags = FNM_PATHNAME;
        if (strstr(text, "**")) {
            check_matcher_once();
            ret.match_flags = 0;
        }
    }

    if (ret.pattern.size() > 1 && ret.pattern.back() == '/') {
        ret.pattern.pop_back();
        ret.directory_only = 1;
    }
    if (ret.pattern.find('/') == std::string::npos) ret.name_only = 1;
    return ret;
}

void add_exclude_to(const char* text, exclude_list* list, int include, int verbose) {
    if (strcmp(text, "!") == 0) {
        if (verbose >= 3) msg_printf(MSG_INFO, "clearing exclude list\n");
        *list = nullptr;
        return;
    }
    // The list's vector doubles when it is full, so building a list of n
    // patterns allocates O(n) slots.
    exclude_pattern pattern = make_exclude(text, include);
    try {
        list->append(std::move(pattern));
    } catch (const std::bad_alloc&) {
        fail_out_of_memory("add_exclude");
    }
    if (verbose >= 3)
        msg_printf(MSG_INFO, "add_exclude(%s,%s)\n", text, include ? "include" : "exclude");
}

exclude_list read_exclude_file(const char* path, exclude_list list, int fatal_flag, int include,
                               int verbose) {
    bool is_stdin = strcmp(path, "-") == 0;
    FILE* f = is_stdin ? stdin : do_fopen(path, "r");
    if (!f) {
        if (fatal_flag) {
            msg_syserr(MSG_ERROR, errno, "failed to open %s file %s",
                       include ? "include" : "exclude", path);
            fatal(EXIT_FILE_IO, "exclude", __LINE__);
        }
        return list;
    }
    // Lines longer than the buffer arrive as consecutive pieces, each a line.
    // The files are UTF-8; a byte-order mark before the first line, which
    // some editors write, is not part of a pattern.
    char line[PATH_BUFFER_SIZE];
    bool first = true;
    while (fgets(line, sizeof line, f)) {
        if (first && strncmp(line, "\xEF\xBB\xBF", 3) == 0)
            memmove(line, line + 3, strlen(line + 3) + 1);
        first = false;
        size_t len = strlen(line);
        while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\r')) line[--len] = '\0';
        if (len == 0 || line[0] == ';' || line[0] == '#') continue;
        add_exclude_to(line, &list, include, verbose);
    }
    if (!is_stdin) fclose(f);
    return list;
}

void load_exclude_file(const char* path, exclude_list* list, int fatal_flag, int include,
                       int verbose) {
    if (!path || !*path) return;
    *list = read_exclude_file(path, std::move(*list), fatal_flag, include, verbose);
}

// The returned word points into the caller's buffer, whose separator is overwritten with a NUL, so
// the buffer must be writable and outlive the word. "+ a.c b" yields "+ a.c", then "b".
char* next_pattern_word(char** cursor) {
    char* s = *cursor;
    while (*s && is_pattern_space(*s)) ++s;
    if (!*s) {
        *cursor = s;
        return nullptr;
    }
    char* word = s;
    // A "+ " or "- " prefix belongs to the word it introduces.
    if ((s[0] == '+' || s[0] == '-') && s[1] == ' ') s += 2;
    while (*s && !is_pattern_space(*s)) ++s;
    if (*s) *s++ = '\0';
    *cursor = s;
    return word;
}

void add_exclude_line(const char* text, exclude_list* list, int verbose) {
    if (!text || !*text) return;
    std::string copy;
    try {
        copy = text;
    } catch (const std::bad_alloc&) {
        fail_out_of_memory("add_exclude_line");
    }
    char* cursor = copy.data();
    while (char* word = next_pattern_word(&cursor)) add_exclude_to(word, list, 0, verbose);
}

void add_cvs_defaults(exclude_list* list, int verbose) {
    for (const char* p = CVS_DEFAULT_PATTERNS; *p; p += strlen(p) + 1)
        add_exclude_to(p, list, 0, verbose);
    const char* home = do_getenv("HOME");
    if (home && strlen(home) <= static_cast<size_t>(MAX_PATH_CHARS) - 12) {
        char path[PATH_BUFFER_SIZE];
        snprintf(path, sizeof path, "%s/.cvsignore", home);
        load_exclude_file(path, list, 0, 0, verbose);
    }
    add_exclude_line(do_getenv("CVSIGNORE"), list, verbose);
}

int pattern_matches(const char* name, const exclude_pattern& pattern, mode_t mode) {
    if (pattern.name_only) {
        const char* slash = strrchr(name, '/');
        if (slash) name = slash + 1;
    }
    // Reached for an empty name, and for a name-only pattern when the name ends in a slash.
    if (!*name) return 0;
    if (pattern.directory_only && !S_ISDIR(mode)) return 0;

    const char* text = pattern.pattern.c_str();
    bool anchored = false;
    // A leading slash ties the pattern to the start of a relative name: "/x.o" is compared as
    // "x.o" and must then match all of it. A name that itself starts with a slash is compared with
    // the pattern's slash in place.
    if (text[0] == '/' && name[0] != '/') {
        anchored = true;
        ++text;
    }
    if (pattern.has_wildcards) return wildcard_match(text, name, pattern.match_flags);

    size_t l1 = strlen(name), l2 = strlen(text);
    // The length test comes first because the offset l1 - l2 is unsigned and would wrap for a text
    // longer than the name.
    if (l2 > l1 || memcmp(name + l1 - l2, text, l2) != 0) return 0;
    if (l1 == l2) return 1;
    // A tail counts only from a component boundary: for "sub/x.o" the character before the tail is
    // '/' in "dir/sub/x.o" but 'r' in "dirsub/x.o".
    return !anchored && name[l1 - l2 - 1] == '/';
}

int is_excluded(const char* name, const exclude_list& session_list, const exclude_list& dir_list,
                mode_t mode, int verbose) {
    if (strcmp(name, ".") == 0) return 0;
    int verdict = check_list(name, session_list, mode, verbose);
    if (verdict < 0) verdict = check_list(name, dir_list, mode, verbose);
    return verdict > 0 ? 1 : 0;
}

void send_excludes(stream& io, const exclude_list& list) {
    for (const exclude_pattern& p : list) {
        char text[PATH_BUFFER_SIZE];
        snprintf(text, sizeof text, "%s%s", p.pattern.c_str(), p.directory_only ? "/" : "");
        int len = static_cast<int>(strlen(text));
        if (len == 0) continue;
        if (p.include) {
            if (io.peer_protocol < 19) {
                msg_printf(MSG_ERROR, "remote dorva does not support include syntax - aborting\n");
                fatal(EXIT_NOT_SUPPORTED, "exclude", __LINE__);
            }
            io.write_int32(len + 2);
            io.write_bytes({"+ ", 2});
        } else {
            io.write_int32(len);
        }
        io.write_bytes({text, static_cast<size_t>(len)});
    }
    io.write_int32(0);
}

void receive_excludes(stream& io, exclude_list* list, const exclude_limits& limits, int verbose) {
    char text[MAX_PATTERN_CHARS + 3];
    int received = 0;
    int64_t bytes = 0;
    for (;;) {
        int32_t len = io.read_int32();
        if (len == 0) return;
        if (len < 0 || len > MAX_PATTERN_CHARS + 2) {
            msg_printf(MSG_ERROR, "invalid exclude pattern length %d\n", static_cast<int>(len));
            fatal(EXIT_STREAM_DATA, "exclude", __LINE__);
        }
        // Counted as received: a "!" that clears the list frees nothing here.
        if (received >= limits.max_patterns) {
            msg_printf(MSG_ERROR, "exclude list has more than %d patterns\n", limits.max_patterns);
            fatal(EXIT_STREAM_DATA, "exclude", __LINE__);
        }
        if (bytes + len > limits.max_bytes) {
            msg_printf(MSG_ERROR, "exclude list has more than %lld bytes of patterns\n",
                       static_cast<long long>(limits.max_bytes));
            fatal(EXIT_STREAM_DATA, "exclude", __LINE__);
        }
        ++received;
        bytes += len;
        io.read_bytes({text, static_cast<size_t>(len)});
        text[len] = '\0';
        if (memchr(text, '\0', static_cast<size_t>(len))) {
            msg_printf(MSG_ERROR, "invalid exclude pattern: NUL byte in the text\n");
            fatal(EXIT_STREAM_DATA, "exclude", __LINE__);
        }
        add_exclude_to(text, list, 0, verbose);
    }
}
