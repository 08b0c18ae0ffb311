// Exclude and include patterns: compiling, the lists (a session's own, and
// the per-directory lists of -C, each a value its owner holds), pattern
// files, the CVS defaults, matching and deciding, and the wire form of the
// session's list (written by the client, read by the peer). Functions that
// trace take the verbosity they trace at (-v, counted).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/wildmatch.h"

struct stream;

// One compiled pattern; every field is set by make_exclude and never changes.
struct exclude_pattern {
    std::string pattern;     // text without its "+ "/"- " prefix and trailing slash
    int has_wildcards = 0;   // 1 when the text holds '*', '[' or '?'
    int match_flags = 0;     // flags for wildcard_match: FNM_PATHNAME, or 0 with "**"
    int include = 0;         // 1: a match is kept; 0: a match is excluded
    int directory_only = 0;  // 1 when the text ended in "/": matches directories only
    int name_only = 0;       // 1 when the text holds no "/": matched on the last component
};

// A pattern list in order of addition (the first match decides). It owns its
// patterns and copies as a value. An empty list stands for no list: it tests
// false and compares equal to nullptr, and nullptr converts to one, so
// "list = nullptr" empties a list.
class exclude_list {
  public:
    exclude_list() = default;
    exclude_list(std::nullptr_t) {}
    explicit operator bool() const { return !patterns_.empty(); }
    bool operator==(std::nullptr_t) const { return patterns_.empty(); }

    size_t size() const { return patterns_.size(); }
    const exclude_pattern& operator[](size_t i) const { return patterns_[i]; }
    auto begin() const { return patterns_.begin(); }
    auto end() const { return patterns_.end(); }

    // Appends a pattern; returns the number of slots the list had to
    // allocate for it (0 while there is room).
    size_t append(exclude_pattern pattern);
    // Pattern slots allocated while this list was built (copies carry the
    // count along, emptying resets it): a measure of the building's cost,
    // linear in the patterns added.
    uint64_t steps() const { return steps_; }

  private:
    std::vector<exclude_pattern> patterns_;
    uint64_t steps_ = 0;
};

// What a receiving peer takes from one client's exclude list: patterns
// received (a "!" among them counts too) and their bytes on the wire. Past
// either the session ends with code 12.
struct exclude_limits {
    int max_patterns;
    int64_t max_bytes;
};
constexpr exclude_limits RECEIVED_EXCLUDE_LIMITS = {1000000, int64_t{64} << 20};

// Compiles a text; a "- " or "+ " prefix overrides include. The first
// pattern with "**" in a process checks the wild-card matcher's path-name
// handling once (a warning when it is broken).
exclude_pattern make_exclude(const char* text, int include);
// Appends the compiled text to *list, or clears the list for the text "!";
// both traced from verbosity 3.
void add_exclude_to(const char* text, exclude_list* list, int include, int verbose = 0);
// Reads a pattern file ("-": standard input) into list and returns the list.
// An unopenable file ends the run with code 11 when fatal_flag is set.
exclude_list read_exclude_file(const char* path, exclude_list list, int fatal_flag, int include,
                               int verbose = 0);
// Reads a pattern file into *list; nothing for a null or empty path.
void load_exclude_file(const char* path, exclude_list* list, int fatal_flag, int include,
                       int verbose = 0);
// Cuts the next white-space separated word out of *cursor in place and
// advances it; a "+ " or "- " prefix stays with its word. Null at the end.
char* next_pattern_word(char** cursor);
// Adds every word of text to *list as an exclude pattern.
void add_exclude_line(const char* text, exclude_list* list, int verbose = 0);
// Adds to *list the CVS default patterns, $HOME/.cvsignore and the words of
// CVSIGNORE.
void add_cvs_defaults(exclude_list* list, int verbose = 0);
// Whether one pattern matches name; mode's type tells a directory apart.
int pattern_matches(const char* name, const exclude_pattern& pattern, mode_t mode);
// Whether name is excluded by the session's list, then by dir_list; the
// deciding pattern is traced from verbosity 2.
int is_excluded(const char* name, const exclude_list& session_list, const exclude_list& dir_list,
                mode_t mode, int verbose = 0);
// Writes list to the peer, ended by the integer 0.
void send_excludes(stream& io, const exclude_list& list);
// The peer's side: reads a list written by send_excludes into *list, within
// limits.
void receive_excludes(stream& io, exclude_list* list,
                      const exclude_limits& limits = RECEIVED_EXCLUDE_LIMITS, int verbose = 0);
// Number of patterns in a list.
int exclude_count(const exclude_list& list);
