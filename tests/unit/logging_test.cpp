/*
 * Checks the shared log buffer and the guards around code that may throw. Every logged line is
 * kept in a buffer of the newest 2000; info lines go to stdout, error lines to stderr, and error
 * lines get an "ERR: " prefix only in the buffer. guarded<f, fallback> catches what f throws, logs
 * it and answers the fallback, and a thread from spawn_thread logs what its body throws. The
 * js_log and get_app_logs commands write and read that same buffer.
 */
#include "fake_capture.h"
#include "test_app.h"
#include "util/guarded.h"
#include "util/process.h"

#include <gtest/gtest.h>
#include <stdexcept>

using nlohmann::json;

TEST(LogBuffer, KeepsTheNewest2000LinesInOrder) {
    for (int i = 1; i <= 2001; ++i)
        push_log("line " + std::to_string(i));
    auto logs = get_logs();
    ASSERT_EQ(logs.size(), 2000u);
    EXPECT_EQ(logs.front(), "line 2");
    EXPECT_EQ(logs.back(), "line 2001");
    for (std::size_t i = 0; i < logs.size(); ++i)
        EXPECT_EQ(logs[i], "line " + std::to_string(i + 2));
}

TEST(LogBuffer, ErrorLinesCarryThePrefixOnlyInTheBuffer) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    log_info("[Mavu] info");
    log_error("[Mavu] broken");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[Mavu] info\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[Mavu] broken\n");
    EXPECT_EQ(get_logs(), (std::vector<std::string>{"[Mavu] info", "ERR: [Mavu] broken"}));
}

namespace {

int doubled_unless_negative(int x) {
    if (x < 0) throw std::runtime_error("negative");
    return x * 2;
}

int tripled(int x) {
    return x * 3;
}

void throws_no_exception_class(int*) {
    throw 42;
}

} // namespace

// An exception must not pass through a C library's frames (std::terminate): a callback handed to
// one logs it and answers its fallback.
TEST(EscapedErrors, ACallbackThatThrowsIsLoggedAndAnswersItsFallback) {
    // Cleared first so the buffer holds only this test's lines.
    LOG_BUFFER.lock()->clear();
    testing::internal::CaptureStderr();
    EXPECT_EQ((guarded<doubled_unless_negative, -1>(21)), 42);
    EXPECT_EQ((guarded<doubled_unless_negative, -1>(-5)), -1);
    // A function given as the fallback gets the same argument, so tripled(-5) answers -15.
    EXPECT_EQ((guarded<doubled_unless_negative, tripled>(-5)), -15);
    // An int is no std::exception, so the log reads "unknown error"; a void callback has no
    // fallback to answer.
    guarded<throws_no_exception_class>(nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[Mavu] a callback failed: negative\n[Mavu] a callback failed: negative\n"
              "[Mavu] a callback failed: unknown error\n");
    EXPECT_EQ(get_logs(),
              (std::vector<std::string>{"ERR: [Mavu] a callback failed: negative",
                                        "ERR: [Mavu] a callback failed: negative",
                                        "ERR: [Mavu] a callback failed: unknown error"}));
}

TEST(EscapedErrors, ABackgroundBodyThatThrowsIsLoggedAndTheProgramGoesOn) {
    testing::internal::CaptureStderr();
    spawn_thread([] { throw std::runtime_error("the task broke"); });
    EXPECT_TRUE(
        wait_until([] { return log_has("ERR: [Mavu] a background task failed: the task broke"); }));
    // Ends the capture so that it does not leak into later tests.
    testing::internal::GetCapturedStderr();
}

TEST(LogCommands, JsLogAndGetAppLogs) {
    TestApp t;
    EXPECT_EQ(t.call("get_app_logs")->value(), json::array());

    testing::internal::CaptureStdout();
    // Each message, whether empty or holding a newline, becomes one "[JS] " line on stdout and one
    // buffer entry.
    EXPECT_EQ(t.call("js_log", {{"msg", ""}})->value(), nullptr);
    EXPECT_EQ(t.call("js_log", {{"msg", "two\nlines"}})->value(), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[JS] \n[JS] two\nlines\n");

    EXPECT_EQ(t.call("get_app_logs")->value(), json::array({"[JS] ", "[JS] two\nlines"}));
}
