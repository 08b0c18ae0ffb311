// The daemon's side of the password challenge. The secrets file is read
// afresh for every login, so edits take effect without a restart, and it is
// refused outright when other users could read or write it, its group's
// members included (or it belongs to a user other than root or the
// daemon's): a daemon must not serve passwords that others can see. The digest itself is the
// client's challenge_digest, so both ends share one implementation.
#include "daemon/daemon_auth.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/unique_fd.h"
#include "protocol/clientserver.h"

std::string make_challenge() {
    unsigned char bytes[CHALLENGE_BYTES];
    size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::string();
        }
        got += static_cast<size_t>(n);
    }
    return base64_text(bytes);
}

namespace {

bool secrets_file_acceptable(const struct stat& st, const std::string& secrets_file,
                             std::string* error) {
    if (!S_ISREG(st.st_mode)) {
        *error = "secrets file " + secrets_file + " is not a regular file";
        return false;
    }
    // Whoever owns the file can change what it says.
    if (st.st_uid != 0 && st.st_uid != geteuid()) {
        *error = "secrets file " + secrets_file + " is owned by uid " + std::to_string(st.st_uid) +
                 ", neither root nor the daemon's user: refused";
        return false;
    }
    if (st.st_mode & (S_IROTH | S_IWOTH)) {
        *error = "secrets file " + secrets_file + " is accessible by others: refused";
        return false;
    }
    // A group's members are other users too.
    if (st.st_mode & (S_IRGRP | S_IWGRP)) {
        *error = "secrets file " + secrets_file + " is accessible by its group: refused";
        return false;
    }
    if (st.st_size > SECRETS_FILE_MAX) {
        *error = "secrets file " + secrets_file + " is too large";
        return false;
    }
    return true;
}

}  // namespace

bool check_secrets_file(const std::string& secrets_file, std::string* error) {
    unique_fd fd(open(secrets_file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.valid()) {
        *error = "cannot open secrets file " + secrets_file + ": " + strerror(errno);
        return false;
    }
    struct stat st;
    return fstat(fd.get(), &st) == 0 && secrets_file_acceptable(st, secrets_file, error);
}

bool lookup_secret(const std::string& secrets_file, std::string_view user, std::string* password,
                   std::string* error) {
    unique_fd fd(open(secrets_file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.valid()) {
        *error = "cannot open secrets file " + secrets_file + ": " + strerror(errno);
        return false;
    }
    struct stat st;
    if (fstat(fd.get(), &st) != 0 || !secrets_file_acceptable(st, secrets_file, error))
        return false;
    std::string text(static_cast<size_t>(st.st_size), '\0');
    size_t got = 0;
    while (got < text.size()) {
        ssize_t n = read(fd.get(), text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    fd.reset();
    text.resize(got);

    bool found = false;
    size_t pos = 0;
    while (pos < text.size() && !found) {
        size_t nl = text.find('\n', pos);
        std::string_view line(text.data() + pos,
                              (nl == std::string::npos ? text.size() : nl) - pos);
        pos = nl == std::string::npos ? text.size() : nl + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty() || line[0] == '#') continue;
        size_t colon = line.find(':');
        if (colon == std::string_view::npos || line.substr(0, colon) != user) continue;
        password->assign(line.substr(colon + 1));
        found = true;
    }
    // The copy of the file held passwords of other users too.
    explicit_bzero(text.data(), text.size());
    if (!found) *error = "no secret for this user in " + secrets_file;
    return found;
}

bool digest_matches(std::string_view expected, std::string_view given) {
    unsigned diff = expected.size() != given.size() ? 1u : 0u;
    for (size_t i = 0; i < expected.size(); ++i) {
        unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
        diff |= static_cast<unsigned char>(expected[i]) ^ g;
    }
    return diff == 0;
}

int auth_failure_delay(int recent_failures) {
    if (recent_failures <= 0) return 1;
    if (recent_failures >= 4) return 16;
    return 1 << recent_failures;
}
