// Password checks of the daemon: the secrets file, fresh challenges, the
// digest comparison and the delay that slows repeated failures.
#pragma once

#include <string>
#include <string_view>

// Bytes of randomness in a challenge (22 characters once encoded).
constexpr int CHALLENGE_BYTES = 16;
// Largest secrets file read.
constexpr long SECRETS_FILE_MAX = 1 << 20;

// A fresh random challenge text; empty when no randomness could be had.
std::string make_challenge();
// The checks a login applies to the secrets file, without reading it: a
// regular file owned by root or the daemon's user, no access for others, at
// most SECRETS_FILE_MAX bytes. False with *error set when it fails them.
bool check_secrets_file(const std::string& secrets_file, std::string* error);
// Looks up user in the secrets file (USER:PASSWORD lines). False with *error
// set when the file cannot be used (unreadable, not a regular file, owned by
// another user, readable by others, too large) or holds no line for the user.
bool lookup_secret(const std::string& secrets_file, std::string_view user, std::string* password,
                   std::string* error);
// Compares the client's response with the expected digest in time that does
// not depend on where they differ.
bool digest_matches(std::string_view expected, std::string_view given);
// Seconds to wait before answering a failed login, given the failures seen
// recently from the same address (1, 2, 4 ... up to 16).
int auth_failure_delay(int recent_failures);
