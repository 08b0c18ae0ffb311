// Expansion of --log-format escapes in place, in a message-sized buffer:
// every escape is replaced by its text, and a line that would pass the
// message limit ends the program rather than being cut.
#include "sender/log_format.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "base/log.h"
#include "base/settings.h"
#include "base/stats.h"
#include "base/util.h"
#include "filelist/entry.h"
#include "filelist/flist.h"

namespace {

// The replacement text of a log-format escape; false when the escape has
// none and stays in the line as written.
bool log_escape_text(char escape, const char* op, const file_entry* entry,
                     const transfer_stats_record& before, std::string& out) {
    char buf[2 * PATH_BUFFER_SIZE + 2];
    switch (escape) {
        case 'l':
            snprintf(buf, sizeof buf, "%.0f", static_cast<double>(entry->size));
            break;
        case 'p':
            snprintf(buf, sizeof buf, "%d", static_cast<int>(getpid()));
            break;
        case 'o':
            out = op;
            return true;
        case 'f': {
            snprintf(buf, sizeof buf, "%s/%s", entry->root_dir() ? entry->root_dir() : "",
                     entry_path(entry));
            clean_path(buf);
            out = buf[0] == '/' ? buf + 1 : buf;
            return true;
        }
        case 't':
            out = format_timestamp(time(nullptr));
            return true;
        case 'b':
            snprintf(buf, sizeof buf, "%.0f",
                     static_cast<double>(transfer_stats.bytes_written - before.bytes_written));
            break;
        case 'c':
            snprintf(buf, sizeof buf, "%.0f",
                     static_cast<double>(transfer_stats.bytes_read - before.bytes_read));
            break;
        case 'm':  // this client never serves a module
        case 'P':
            out.clear();
            return true;
        default:  // %u included: no user is ever authenticated here
            return false;
    }
    out = buf;
    return true;
}

}  // namespace

void expand_log_format(int cls, const char* format, const char* op, const file_entry* entry,
                       const transfer_stats_record& before) {
    constexpr size_t LIMIT = MSG_BUFFER_SIZE - 1;
    char buf[MSG_BUFFER_SIZE] = {};
    strncpy(buf, format, LIMIT);

    std::string text;
    char* p = buf;
    while ((p = strchr(p, '%')) != nullptr) {
        char escape = *++p;
        if (!log_escape_text(escape, op, entry, before, text)) continue;
        // The whole line must still fit once the two escape characters are
        // replaced, including everything after them.
        size_t head = static_cast<size_t>(p - 1 - buf);
        size_t tail = strlen(p + 1);
        if (head + text.size() + tail > LIMIT) {
            msg_printf(MSG_ERROR, "buffer overflow expanding %%%c - exiting\n", escape);
            fatal(EXIT_DIAGNOSTICS, "log", __LINE__);
        }
        memmove(p - 1 + text.size(), p + 1, tail + 1);
        memcpy(p - 1, text.data(), text.size());
        p = p - 1 + text.size();
    }
    msg_printf(cls, "%s\n", buf);
}

void log_sent_file(const file_entry* entry, const transfer_stats_record& before) {
    if (settings.log_format)
        expand_log_format(MSG_INFO, settings.log_format, "send", entry, before);
}

void log_file_name(const file_entry* entry, const char* name) {
    (void)entry;
    if (settings.verbose >= 1) msg_printf(MSG_INFO, "%s\n", name);
}
