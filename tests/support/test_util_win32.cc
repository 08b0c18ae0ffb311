// The shared test fixtures for the Windows build of the unit tests. Paths
// use "/" as the program does; the socket library is started once before
// the tests run, as the program's entry does. Starting programs is left to
// the tests that drive the Windows client from outside (windows_client_test).
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "test_util.h"
#include "transport/platform.h"

namespace test_util {

namespace {

struct socket_library : testing::Environment {
    void SetUp() override { ASSERT_EQ(platform_startup(), 0); }
};

const auto* registered = testing::AddGlobalTestEnvironment(new socket_library);

}  // namespace

scoped_temp_dir::scoped_temp_dir() {
    // The program takes only "/..." for an absolute path, so a directory on
    // the current drive is preferred to the system's "C:/..." one.
    std::error_code ec;
    const char* tmpdir = getenv("TMPDIR");
    std::string base = tmpdir && *tmpdir ? tmpdir : "/tmp";
    if (!std::filesystem::is_directory(base, ec))
        base = std::filesystem::temp_directory_path(ec).generic_string();
    if (ec || base.empty()) base = ".";
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    std::random_device rd;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string candidate = base + "/dorva-test-" + std::to_string(GetCurrentProcessId()) +
                                "-" + std::to_string(rd() % 1000000);
        if (std::filesystem::create_directory(candidate, ec)) {
            path_ = candidate;
            return;
        }
    }
    ADD_FAILURE() << "cannot make a temporary directory under " << base;
}

scoped_temp_dir::~scoped_temp_dir() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

run_result run_program(const std::vector<std::string>& argv, const run_options&) {
    ADD_FAILURE() << "starting " << (argv.empty() ? "" : argv[0])
                  << " is not part of the Windows unit tests";
    return {};
}

}  // namespace test_util
