# Unit tests left out of the Windows build, each with its reason. They stay
# in the POSIX build, where they run; the Windows client is checked end to end
# under Wine instead (tests/windows/windows_client_test.cc).
set(DORVA_WINDOWS_EXCLUDED_UNIT_TESTS
  "src/driver/daemon_client_start_test.cc: scripted daemon over socketpair with poll"
  "src/filelist/exclude_test.cc: pattern files read from POSIX pipes"
  "src/filelist/flist_test.cc: user and group database, symbolic links and modes"
  "src/protocol/idlist_test.cc: user and group database"
  "src/protocol/compat_test.cc: scripted peer over socketpair with poll"
  "src/protocol/io_test.cc: scripted peer over socketpair with poll, fork for death tests"
  "src/protocol/fileio_test.cc: pwrite into sparse files"
  "src/protocol/token_test.cc: pwrite into sparse files"
  "src/protocol/token_reader_test.cc: child processes with waitpid"
  "src/sender/match_test.cc: scripted peer over socketpair with poll"
  "src/sender/sender_test.cc: scripted peer over socketpair with poll"
  "src/transport/socket_test.cc: scripted proxy with poll and fork"
  "src/transport/nbio_test.cc: close-on-exec flags of POSIX pipes"
  "src/transport/shell_test.cc: the POSIX local-shell stand-in"
  "src/transport/platform_test.cc: the POSIX implementation's children and socketpairs"
)

# Single cases left out under Windows, with the reason.
set(DORVA_WINDOWS_EXCLUDED_UNIT_CASES
  "options_test.empty_shell_command_is_refused: GoogleTest's regular expressions lack [] on Windows"
  "log_format_test.time_escape_has_the_timestamp_shape: GoogleTest's regular expressions lack [] on Windows"
  "log_format_death_test.overflow_ends_with_13: GoogleTest's regular expressions lack [] on Windows"
  "util_death_test.out_of_memory_exits_with_22: GoogleTest's regular expressions lack [] on Windows"
  "open_checked_test.double_leading_slash_and_errors: POSIX permission bits of a new file"
  "wait_for_child_test.exit_status_of_a_real_child: starts a POSIX shell"
)
