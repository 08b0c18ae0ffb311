// The one place where the program's names meet the Windows system's: UTF-8
// wrappers for the handful of runtime and system calls the portable code
// makes with a path, a directory listing, the environment or the console.
// Inside the program every name is UTF-8 with "/" as the separator; here it
// becomes UTF-16 with backslashes, and a path is handed to the system in its
// long form ("\\?\" and an absolute path), so that its length is limited by
// the program's own MAX_PATH_CHARS, not by the system's 260 characters.
// Relative paths are taken from a current directory kept here, which
// utf8_chdir changes; the system's own one follows it where it can.
// Included only by the Windows build.
#pragma once

#include <stdio.h>
#include <sys/stat.h>

#include <string>
#include <string_view>

// UTF-8 to UTF-16 and back, strictly (see base/utf16.h).
bool to_wide(std::string_view utf8, std::wstring* out);
bool to_utf8(std::wstring_view wide, std::string* out);
// UTF-8 for a message: an unpaired surrogate is shown as "\uXXXX".
std::string to_utf8_escaped(std::wstring_view wide);

// The long form of a path for the system: "\\?\" (or "\\?\UNC\" for a
// network share), the absolute path with "." and ".." resolved, backslashes.
// False with errno EILSEQ when the path is not UTF-8, ENAMETOOLONG when the
// result is longer than the system takes.
bool system_path(const char* path, std::wstring* out);

// The calls themselves; each takes and gives UTF-8 and sets errno as its
// runtime namesake does.
int utf8_open(const char* path, int flags, int mode);
int utf8_stat(const char* path, struct stat* st);
FILE* utf8_fopen(const char* path, const char* mode);
int utf8_chdir(const char* path);
// The current directory with "/" separators; null with errno ERANGE when it
// does not fit in size bytes.
char* utf8_getcwd(char* buffer, size_t size);
// The value of an environment variable, read wide; null when unset. The text
// stays valid for the rest of the run.
const char* utf8_getenv(const char* name);
// Sets (or with an empty value removes) a variable of the wide environment.
int utf8_setenv(const char* name, const char* value);

// Writes text to stream as wide characters when stream is a console and
// returns true; false, writing nothing, when it is a file or a pipe, which
// get the UTF-8 bytes themselves.
bool utf8_console_write(FILE* stream, std::string_view text);

// The UTF-8 form of a name found in directory dir (for the message); false
// after an error line naming it, with io_error_flag set, when the name is not
// valid UTF-16. Used by the directory listing (dirent.h).
bool listed_name_to_utf8(std::wstring_view name, const char* dir, std::string* out);
