// start-wide PROGRAM [ARG...]: runs PROGRAM with the arguments, each "\uXXXX"
// in them replaced by that UTF-16 unit, and ends with its exit code. A
// Windows program gets its command line as UTF-16 from another Windows
// program, so words that no UTF-8 text stands for (an unpaired surrogate)
// reach it this way, where Wine cannot pass them on from Linux. Standard
// input, output and error are the program's own.
#include <wchar.h>
#include <windows.h>

#include <string>

namespace {

std::wstring with_units(const wchar_t* arg) {
    std::wstring out;
    for (const wchar_t* p = arg; *p; ++p) {
        if (p[0] == L'\\' && p[1] == L'u' && wcslen(p) >= 6) {
            wchar_t hex[5] = {p[2], p[3], p[4], p[5], 0};
            wchar_t* end = nullptr;
            unsigned long unit = wcstoul(hex, &end, 16);
            if (end == hex + 4) {
                out += static_cast<wchar_t>(unit);
                p += 5;
                continue;
            }
        }
        out += *p;
    }
    return out;
}

// Quoted so that the runtime's splitter gives the word back unchanged.
void append_quoted(std::wstring* line, const std::wstring& word) {
    *line += L'"';
    size_t backslashes = 0;
    for (wchar_t c : word) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        line->append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        backslashes = 0;
        *line += c;
    }
    line->append(2 * backslashes, L'\\');
    *line += L'"';
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) return 255;
    std::wstring line;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) line += L' ';
        append_quoted(&line, with_units(argv[i]));
    }
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION pi = {};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si,
                        &pi))
        return 255;
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 255;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return static_cast<int>(code);
}
