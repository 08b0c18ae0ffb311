// Directory listing for the Windows build, in place of the runtime's, whose
// listing goes through the process code page (a name outside it comes back as
// "?" and cannot be opened again): this one lists by the wide API and gives
// every name as UTF-8. A name that is not valid UTF-16 is reported and left
// out. The build puts this folder first on the include path.
#pragma once

// Room for the longest name the system lists (259 UTF-16 units, at most three
// UTF-8 bytes each) and its NUL.
constexpr int DIRENT_NAME_SIZE = 1024;

struct dirent {
    char d_name[DIRENT_NAME_SIZE];
};

struct directory_stream;
typedef directory_stream DIR;

// As on POSIX systems: null with errno set when the directory cannot be read;
// readdir gives null at the end (errno unchanged) or after an error (errno
// set).
DIR* opendir(const char* path);
struct dirent* readdir(DIR* dir);
int closedir(DIR* dir);
