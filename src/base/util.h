// Small routines that several units share: the descriptor mode switch, the
// command-line trace, the out-of-memory exit, path cleaning, the remembered
// working directory, time stamps, sleeping and thin file-system wrappers.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdio>
#include <ctime>

struct dirent;

// Longest local path we handle, and the buffer that holds it: the POSIX
// systems' own limit (4,095 bytes and the NUL), on Windows too, where paths
// reach the system in their long form.
constexpr int MAX_PATH_CHARS = 4095;
constexpr int PATH_BUFFER_SIZE = 4096;

// The directory the program believes to be its working directory.
extern char current_dir[PATH_BUFFER_SIZE];

// Prints "opening connection using " and the words, quoting unsafe ones.
void show_command_line(const char* const* words);
// Prints "ERROR: out of memory in %s\n" and ends with code 22.
[[noreturn]] void fail_out_of_memory(const char* tag);
// Removes "/./", "//", a leading "./" and a trailing "/" in place.
void clean_path(char* path);
// Changes into dir (null: only records the start directory); returns the
// previously remembered directory or null. With save set the result is a
// copy kept for pop_dir, else current_dir itself.
char* push_dir(const char* dir, int save);
// Changes back to a directory push_dir returned with save set and releases
// that copy, whether or not the change worked.
int pop_dir(char* dir);
// "%Y/%m/%d %T" of a time, in a static buffer.
const char* format_timestamp(time_t t);
// Lower-cases a text in place.
void lowercase_ascii(char* text);
// Byte-wise comparison as unsigned values.
int unsigned_strcmp(const char* a, const char* b);
// open() without newline translation, "//x" opened as "/x", mode & 0xFFFF.
int open_checked(const char* path, int flags, int mode);

// Thin wrappers over the platform's calls. Paths and values are UTF-8 on
// every platform.
int do_stat(const char* path, struct stat* st);
int do_fstat(int fd, struct stat* st);
off_t do_lseek(int fd, off_t offset, int whence);
const char* dirent_name(const struct dirent* entry);
FILE* do_fopen(const char* path, const char* mode);
// An environment variable's value, null when unset.
const char* do_getenv(const char* name);
