#include "driver/log.h"

#include <gtest/gtest.h>

#include <string>

#include "driver/settings.h"

namespace {

TEST(LogDeathTest, ExitLineForTableCodeAndUnknownCode) {
    EXPECT_EXIT(fatal(EXIT_STREAM_DATA, "io", 42), testing::ExitedWithCode(12),
                "^dorva-up error: error in dorva protocol data stream \\(code 12\\) at io\\(42\\)\n$");
    EXPECT_EXIT(fatal(255, "main", 7), testing::ExitedWithCode(255),
                "^dorva-up error: unexplained error \\(code 255\\) at main\\(7\\)\n$");
}

TEST(LogDeathTest, CleanExitBecomesPartialAfterAnError) {
    EXPECT_EXIT(
        {
            msg_printf(MSG_ERROR, "boom\n");
            _exit_cleanup(0, "main", 1);
        },
        testing::ExitedWithCode(23), "boom\ndorva-up error: some files could not be transferred");
    EXPECT_EXIT(_exit_cleanup(0, "main", 1), testing::ExitedWithCode(0), "^$");
}

TEST(LogTest, LongMessageIsCutWithMarker) {
    struct case_t {
        int length;
        bool newline;
        bool cut;
    };
    for (case_t c : {case_t{1023, false, false}, case_t{1022, true, false},
                     case_t{1024, false, true}, case_t{2000, true, true}}) {
        std::string body(static_cast<size_t>(c.length - (c.newline ? 1 : 0)), 'x');
        testing::internal::CaptureStderr();
        msg_printf(MSG_ERROR, c.newline ? "%s\n" : "%s", body.c_str());
        msg_flush(MSG_ERROR);
        std::string got = testing::internal::GetCapturedStderr();
        if (!c.cut) {
            EXPECT_EQ(got.size(), static_cast<size_t>(c.length));
        } else {
            // 1023 bytes in all: the marker, then the newline or a zero byte.
            std::string want = std::string(1017, 'x') + "[...]" + (c.newline ? "\n" : std::string(1, '\0'));
            EXPECT_EQ(got, want) << c.length;
        }
    }
}

TEST(LogTest, QuietSilencesInformationOnly) {
    settings.quiet = 1;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    msg_printf(MSG_INFO, "hidden\n");
    msg_printf(MSG_ERROR, "shown\n");
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    settings.quiet = 0;
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "shown\n");
}

}  // namespace
