// UTF-8 wrappers over the wide Windows calls (see base/win32/utf8_calls.h)
// and the directory listing of base/win32/dirent.h.
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <string.h>
#include <windows.h>

#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "base/log.h"
#include "base/utf16.h"
#include "base/win32/dirent.h"
#include "base/win32/utf8_calls.h"

namespace {

// The longest path the system's wide calls take, in UTF-16 units.
constexpr size_t SYSTEM_PATH_LIMIT = 32767;

std::u16string_view as_utf16(std::wstring_view w) {
    return {reinterpret_cast<const char16_t*>(w.data()), w.size()};
}

int errno_of(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
        case ERROR_BAD_PATHNAME:
        case ERROR_INVALID_DRIVE:
        case ERROR_BAD_NETPATH:
        case ERROR_BAD_NET_NAME:
            return ENOENT;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
            return EACCES;
        case ERROR_DIRECTORY:
            return ENOTDIR;
        case ERROR_FILENAME_EXCED_RANGE:
            return ENAMETOOLONG;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
            return ENOMEM;
        default:
            return EIO;
    }
}

bool starts_with(std::wstring_view text, std::wstring_view head) {
    return text.substr(0, head.size()) == head;
}

bool has_drive(std::wstring_view p) {
    return p.size() >= 2 && p[1] == L':' && p[0] < 0x80 && isalpha(static_cast<int>(p[0]));
}

// The plain form of a long path: "\\?\UNC\s\x" is "\\s\x", "\\?\X:\y" is "X:\y".
std::wstring without_long_prefix(std::wstring p) {
    if (starts_with(p, L"\\\\?\\UNC\\")) return L"\\\\" + p.substr(8);
    if (starts_with(p, L"\\\\?\\")) return p.substr(4);
    return p;
}

// The root of an absolute plain path, "X:" or "\\server\share", and its length.
size_t root_length(std::wstring_view p) {
    if (starts_with(p, L"\\\\")) {
        size_t server_end = p.find(L'\\', 2);
        if (server_end == std::wstring_view::npos) return p.size();
        size_t share_end = p.find(L'\\', server_end + 1);
        return share_end == std::wstring_view::npos ? p.size() : share_end;
    }
    return has_drive(p) ? 2 : 0;
}

// The current directory: absolute, plain, backslashes. The system's own one
// cannot hold a long path, so the program keeps its own beside it, changed by
// utf8_chdir; when the system's has changed since (some other code changed
// it), the system's is taken again.
std::mutex current_lock;
std::wstring current_directory;
std::wstring system_directory_seen;

std::wstring system_directory() {
    DWORD size = GetCurrentDirectoryW(0, nullptr);
    std::wstring dir(size, L'\0');
    DWORD got = size ? GetCurrentDirectoryW(size, dir.data()) : 0;
    dir.resize(got < size ? got : 0);
    return dir;
}

const std::wstring& current_locked() {
    std::wstring system = system_directory();
    if (current_directory.empty() || system != system_directory_seen) {
        current_directory = system.empty() ? L"C:\\" : without_long_prefix(system);
        system_directory_seen = system;
    }
    return current_directory;
}

// p (backslashes) made absolute against the current directory.
std::wstring absolute_of(const std::wstring& p) {
    if (starts_with(p, L"\\\\")) return p;
    if (has_drive(p) && p.size() >= 3 && p[2] == L'\\') return p;
    std::lock_guard<std::mutex> hold(current_lock);
    const std::wstring& cur = current_locked();
    if (has_drive(p)) {
        // "X:name" is relative to the current directory when that is on X:,
        // else to X:'s root.
        bool same = has_drive(cur) && towupper(cur[0]) == towupper(p[0]);
        return (same ? cur : p.substr(0, 2)) + L"\\" + p.substr(2);
    }
    if (!p.empty() && p[0] == L'\\') return cur.substr(0, root_length(cur)) + p;
    return cur + L"\\" + p;
}

// The root and the components of an absolute path, "." and ".." resolved
// (".." stops at the root), empty components dropped.
std::wstring normalized(const std::wstring& absolute) {
    size_t root = root_length(absolute);
    std::wstring out = absolute.substr(0, root);
    std::vector<std::wstring_view> parts;
    std::wstring_view rest(absolute);
    rest.remove_prefix(root);
    while (!rest.empty()) {
        size_t cut = rest.find(L'\\');
        std::wstring_view part = rest.substr(0, cut);
        rest.remove_prefix(cut == std::wstring_view::npos ? rest.size() : cut + 1);
        if (part.empty() || part == L".") continue;
        if (part == L"..") {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    for (std::wstring_view part : parts) {
        out += L'\\';
        out += part;
    }
    if (parts.empty()) out += L'\\';
    return out;
}

bool long_form(const char* path, std::wstring* out, std::wstring* plain) {
    std::wstring wide;
    if (!to_wide(path, &wide)) {
        errno = EILSEQ;
        return false;
    }
    if (wide.empty()) {
        errno = ENOENT;
        return false;
    }
    for (wchar_t& c : wide)
        if (c == L'/') c = L'\\';
    // A long form or a device name ("\\.\NUL") is the system's already.
    if (starts_with(wide, L"\\\\?\\") || starts_with(wide, L"\\\\.\\")) {
        *out = wide;
    } else {
        std::wstring full = normalized(absolute_of(wide));
        *out = starts_with(full, L"\\\\") ? L"\\\\?\\UNC\\" + full.substr(2) : L"\\\\?\\" + full;
    }
    if (out->size() >= SYSTEM_PATH_LIMIT) {
        errno = ENAMETOOLONG;
        return false;
    }
    if (plain) *plain = without_long_prefix(*out);
    return true;
}

int64_t unix_seconds(const FILETIME& t) {
    uint64_t ticks = (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    return static_cast<int64_t>(ticks / 10000000) - 11644473600LL;
}

// Programs by their extension, as the runtime's own stat tells them.
bool has_program_extension(std::wstring_view p) {
    if (p.size() < 4 || p[p.size() - 4] != L'.') return false;
    std::wstring ext(p.substr(p.size() - 3));
    for (wchar_t& c : ext) c = towlower(c);
    return ext == L"exe" || ext == L"com" || ext == L"bat" || ext == L"cmd";
}

}  // namespace

bool to_wide(std::string_view utf8, std::wstring* out) {
    std::u16string wide;
    if (!utf8_to_utf16(utf8, &wide)) return false;
    out->assign(wide.begin(), wide.end());
    return true;
}

bool to_utf8(std::wstring_view wide, std::string* out) {
    return utf16_to_utf8(as_utf16(wide), out);
}

std::string to_utf8_escaped(std::wstring_view wide) {
    return utf16_to_utf8_escaped(as_utf16(wide));
}

bool system_path(const char* path, std::wstring* out) {
    return long_form(path, out, nullptr);
}

int utf8_open(const char* path, int flags, int mode) {
    std::wstring w;
    if (!system_path(path, &w)) return -1;
    return _wopen(w.c_str(), flags | _O_BINARY, mode);
}

int utf8_stat(const char* path, struct stat* st) {
    std::wstring w, plain;
    if (!long_form(path, &w, &plain)) return -1;
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(w.c_str(), GetFileExInfoStandard, &data)) {
        errno = errno_of(GetLastError());
        return -1;
    }
    memset(st, 0, sizeof *st);
    // The same mode the runtime's stat gives: no owner, group or other apart.
    unsigned mode = _S_IREAD | (_S_IREAD >> 3) | (_S_IREAD >> 6);
    if (!(data.dwFileAttributes & FILE_ATTRIBUTE_READONLY))
        mode |= _S_IWRITE | (_S_IWRITE >> 3) | (_S_IWRITE >> 6);
    const unsigned exec = _S_IEXEC | (_S_IEXEC >> 3) | (_S_IEXEC >> 6);
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        mode |= _S_IFDIR | exec;
    else
        mode |= _S_IFREG | (has_program_extension(plain) ? exec : 0);
    st->st_mode = static_cast<unsigned short>(mode);
    st->st_nlink = 1;
    // The drive as its number (A: is 0), as the runtime gives it.
    std::wstring_view drive = has_drive(plain) ? std::wstring_view(plain) : std::wstring_view();
    if (drive.empty()) {
        std::lock_guard<std::mutex> hold(current_lock);
        const std::wstring& cur = current_locked();
        st->st_dev = has_drive(cur) ? towupper(cur[0]) - L'A' : 0;
    } else {
        st->st_dev = towupper(drive[0]) - L'A';
    }
    st->st_rdev = st->st_dev;
    st->st_size =
        static_cast<int64_t>((static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
    st->st_mtime = unix_seconds(data.ftLastWriteTime);
    st->st_atime = unix_seconds(data.ftLastAccessTime);
    st->st_ctime = unix_seconds(data.ftCreationTime);
    return 0;
}

FILE* utf8_fopen(const char* path, const char* mode) {
    std::wstring w, wide_mode;
    if (!system_path(path, &w)) return nullptr;
    if (!to_wide(mode, &wide_mode)) {
        errno = EINVAL;
        return nullptr;
    }
    return _wfopen(w.c_str(), wide_mode.c_str());
}

int utf8_chdir(const char* path) {
    std::wstring w, plain;
    if (!long_form(path, &w, &plain)) return -1;
    DWORD attributes = GetFileAttributesW(w.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        errno = errno_of(GetLastError());
        return -1;
    }
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        errno = ENOTDIR;
        return -1;
    }
    std::lock_guard<std::mutex> hold(current_lock);
    // The system's own current directory, which a started program inherits,
    // follows where its length allows.
    if (plain.size() < MAX_PATH - 1) SetCurrentDirectoryW(plain.c_str());
    current_directory = plain;
    system_directory_seen = system_directory();
    return 0;
}

char* utf8_getcwd(char* buffer, size_t size) {
    std::string text;
    {
        std::lock_guard<std::mutex> hold(current_lock);
        if (!to_utf8(current_locked(), &text)) {
            errno = EILSEQ;
            return nullptr;
        }
    }
    for (char& c : text)
        if (c == '\\') c = '/';
    if (text.size() + 1 > size) {
        errno = ERANGE;
        return nullptr;
    }
    memcpy(buffer, text.c_str(), text.size() + 1);
    return buffer;
}

const char* utf8_getenv(const char* name) {
    std::wstring wide_name;
    if (!to_wide(name, &wide_name)) return nullptr;
    std::wstring value(256, L'\0');
    for (;;) {
        SetLastError(0);
        DWORD n = GetEnvironmentVariableW(wide_name.c_str(), value.data(),
                                          static_cast<DWORD>(value.size()));
        if (n == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return nullptr;
        if (n < value.size()) {
            value.resize(n);
            break;
        }
        value.resize(n);
    }
    // Values are kept for the rest of the run: callers hold on to them as
    // they do to getenv's. A value that is not valid UTF-16 comes with the
    // bad units escaped, so that it cannot pass for some other text.
    static std::mutex kept_lock;
    static std::set<std::string> kept;
    std::lock_guard<std::mutex> hold(kept_lock);
    return kept.insert(to_utf8_escaped(value)).first->c_str();
}

int utf8_setenv(const char* name, const char* value) {
    std::wstring wide_name, wide_value;
    if (!to_wide(name, &wide_name) || !to_wide(value, &wide_value)) {
        errno = EILSEQ;
        return -1;
    }
    return _wputenv_s(wide_name.c_str(), wide_value.c_str()) == 0 ? 0 : -1;
}

bool utf8_console_write(FILE* stream, std::string_view text) {
    HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    DWORD mode;
    if (h == INVALID_HANDLE_VALUE || !GetConsoleMode(h, &mode)) return false;
    fflush(stream);
    std::u16string wide = utf8_to_utf16_lenient(text);
    const wchar_t* p = reinterpret_cast<const wchar_t*>(wide.data());
    size_t left = wide.size();
    while (left > 0) {
        DWORD done = 0;
        if (!WriteConsoleW(h, p, static_cast<DWORD>(left), &done, nullptr) || done == 0) break;
        p += done;
        left -= done;
    }
    // Nothing written at all: the bytes go the ordinary way instead.
    return left < wide.size() || wide.empty();
}

bool listed_name_to_utf8(std::wstring_view name, const char* dir, std::string* out) {
    if (to_utf8(name, out)) return true;
    int saved = errno;
    io_error_flag = 1;
    msg_printf(MSG_ERROR, "skipping %s in directory %s: the name is not valid UTF-16\n",
               to_utf8_escaped(name).c_str(), dir);
    errno = saved;
    return false;
}

// ---- Directory listing -----------------------------------------------------

// A listed name has at most MAX_PATH - 1 units, three UTF-8 bytes each.
static_assert(DIRENT_NAME_SIZE > 3 * MAX_PATH);

struct directory_stream {
    HANDLE find = INVALID_HANDLE_VALUE;
    WIN32_FIND_DATAW found;
    // found holds a name not yet given out.
    bool pending = false;
    std::string path;
    dirent entry;
};

DIR* opendir(const char* path) {
    std::wstring w;
    if (!system_path(path, &w)) return nullptr;
    DWORD attributes = GetFileAttributesW(w.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        errno = errno_of(GetLastError());
        return nullptr;
    }
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        errno = ENOTDIR;
        return nullptr;
    }
    auto dir = std::make_unique<directory_stream>();
    dir->path = path;
    if (w.back() != L'\\') w += L'\\';
    w += L'*';
    dir->find = FindFirstFileW(w.c_str(), &dir->found);
    if (dir->find == INVALID_HANDLE_VALUE) {
        // A directory without even "." and ".." (a drive's root) is empty.
        DWORD error = GetLastError();
        if (error != ERROR_FILE_NOT_FOUND) {
            errno = errno_of(error);
            return nullptr;
        }
    } else {
        dir->pending = true;
    }
    return dir.release();
}

struct dirent* readdir(DIR* dir) {
    for (;;) {
        if (dir->find == INVALID_HANDLE_VALUE) return nullptr;
        if (!dir->pending && !FindNextFileW(dir->find, &dir->found)) {
            DWORD error = GetLastError();
            if (error != ERROR_NO_MORE_FILES) errno = errno_of(error);
            FindClose(dir->find);
            dir->find = INVALID_HANDLE_VALUE;
            return nullptr;
        }
        dir->pending = false;
        std::string name;
        if (!listed_name_to_utf8(dir->found.cFileName, dir->path.c_str(), &name)) continue;
        memcpy(dir->entry.d_name, name.c_str(), name.size() + 1);
        return &dir->entry;
    }
}

int closedir(DIR* dir) {
    if (!dir) {
        errno = EBADF;
        return -1;
    }
    if (dir->find != INVALID_HANDLE_VALUE) FindClose(dir->find);
    delete dir;
    return 0;
}
