// The few POSIX names the portable code uses that the Windows C runtime
// lacks: the file types of links and sockets and the environment calls.
// A file that uses them includes this header, which is empty on other
// systems, and so names no platform itself. Files on Windows have no links
// or sockets: those types exist only so that entries received from others
// can be told apart.
#pragma once

#ifdef _WIN32
#include <stddef.h>
#include <sys/stat.h>

#ifndef S_IFLNK
#define S_IFLNK 0xA000
#endif
#ifndef S_IFSOCK
#define S_IFSOCK 0xC000
#endif
#ifndef S_ISLNK
#define S_ISLNK(m) (((m)&S_IFMT) == S_IFLNK)
#endif
#ifndef S_ISSOCK
#define S_ISSOCK(m) (((m)&S_IFMT) == S_IFSOCK)
#endif

#ifdef __cplusplus
extern "C" {
#endif
// Environment changes through the wide environment; 0, or -1 with errno.
int setenv(const char* name, const char* value, int overwrite);
int unsetenv(const char* name);
#ifdef __cplusplus
}
#endif
#endif
