// Shared by the pattern, entry, id-list and file-list tests: a socketpair that
// captures what the stream layer writes, a message catcher, and a reset of
// the process-wide state those units read.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/settings.h"
#include "base/stats.h"
#include "filelist/entry.h"
#include "filelist/exclude.h"
#include "filelist/flist.h"
#include "protocol/compat.h"
#include "protocol/idlist.h"
#include "protocol/io.h"
#include "test_util.h"
#include "transport/platform.h"

namespace filelist_test {

// A connected socket pair: the code under test writes to (or reads from)
// fd() through io(), a stream speaking protocol, and the test reads (or
// writes) the other end.
class wire {
  public:
    explicit wire(int protocol = 26) {
        if (platform_socketpair(fds_) != 0) ADD_FAILURE() << "socketpair failed";
        // The test's end never blocks: take() reads what is there, feed()
        // waits a bounded time for room.
        socket_set_nonblocking(fds_[1]);
        io_.in_fd = io_.out_fd = fds_[0];
        io_.peer_protocol = protocol;
    }
    ~wire() {
        if (fds_[0] >= 0) platform_close(fds_[0]);
        if (fds_[1] >= 0) platform_close(fds_[1]);
    }
    wire(const wire&) = delete;
    wire& operator=(const wire&) = delete;
    int fd() const { return fds_[0]; }
    // The stream on fd(), fresh for every wire. Its id mapping follows the
    // settings the test has set, as a session's comes from its command line.
    stream& io() {
        io_.ids.mapping = {settings.numeric_ids != 0, settings.owner != 0, settings.group != 0};
        return io_;
    }
    // Everything written to fd() so far.
    std::string take() {
        std::string out;
        char buf[65536];
        for (;;) {
            ssize_t n = socket_recv(fds_[1], buf);
            if (n > 0) {
                out.append(buf, static_cast<size_t>(n));
                continue;
            }
#ifdef _WIN32
            // There the pair is a loopback connection: what was sent may
            // still be on its way.
            if (n < 0 && socket_error_would_block(socket_last_error()) &&
                socket_wait(fds_[1], false, 200) > 0)
                continue;
#endif
            break;
        }
        return out;
    }
    // Makes bytes available for the code under test to read from fd().
    void feed(const std::string& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = socket_send(fds_[1], {bytes.data() + done, bytes.size() - done});
            if (n > 0) {
                done += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && socket_error_would_block(socket_last_error()) &&
                socket_wait(fds_[1], true, 5000) > 0)
                continue;
            ADD_FAILURE() << "feed failed after " << done << " bytes";
            return;
        }
    }
    // Ends the stream the code under test reads.
    void close_other() {
        platform_close(fds_[1]);
        fds_[1] = -1;
    }

  private:
    int fds_[2] = {-1, -1};
    stream io_;
};

// Collects every message instead of printing it.
struct message_catcher {
    static std::vector<std::pair<int, std::string>>& messages() {
        static std::vector<std::pair<int, std::string>> all;
        return all;
    }
    message_catcher() {
        messages().clear();
        set_msg_sink_hook([](int cls, std::string_view text) {
            messages().emplace_back(cls, std::string(text));
            return true;
        });
    }
    ~message_catcher() { set_msg_sink_hook(nullptr); }
    // All text of one class, concatenated.
    static std::string text(int cls) {
        std::string out;
        for (auto& [c, t] : messages())
            if (c == cls) out += t;
        return out;
    }
    static int count(int cls, const std::string& exact) {
        int n = 0;
        for (auto& [c, t] : messages())
            if (c == cls && t == exact) ++n;
        return n;
    }
};

// The process-wide state that the file-list units read from the layers below
// them (the settings record, the error flags, the statistics) back to its start values; the units'
// own state lives in the objects each test makes.
inline void reset_state() {
    settings = settings_record{};
    io_error_flag = 0;
    error_reported = 0;
    transfer_stats = transfer_stats_record{};
}

// Little-endian wire values, for expected byte strings.
using test_util::le32;
inline std::string u8(int v) {
    return std::string(1, static_cast<char>(v));
}

// Hex dump for readable failure messages.
inline std::string hex(const std::string& s) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
        out += ' ';
    }
    return out;
}

}  // namespace filelist_test
