// Program entry on Windows. The runtime's wide start-up (the program is
// linked with -municode) gives the words of the command line as UTF-16,
// after the wild-card expansion of wildcard_win32.cc, so that a name outside
// the process code page arrives whole; here they become UTF-8, the form of
// every name inside the program. A word that is not valid UTF-16 could only
// be passed on changed, so the run is refused instead, naming it.
#include <string>
#include <vector>

#include "base/log.h"
#include "base/win32/utf8_calls.h"

int client_main(int argc, char** argv);

int wmain(int argc, wchar_t** wargv) {
    // Kept for the whole run: the option parser holds on to the words.
    static std::vector<std::string> words;
    static std::vector<char*> argv;
    words.resize(static_cast<size_t>(argc));
    for (int i = 0; i < argc; ++i) {
        if (!to_utf8(wargv[i], &words[i])) {
            msg_printf(MSG_ERROR, "argument %d is not valid UTF-16: %s\n", i,
                       to_utf8_escaped(wargv[i]).c_str());
            fatal(EXIT_USAGE, "main", __LINE__);
        }
    }
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    return client_main(argc, argv.data());
}
