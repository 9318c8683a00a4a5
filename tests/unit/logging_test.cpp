#include "test_app.h"

#include <gtest/gtest.h>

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

TEST(LogCommands, JsLogAndGetAppLogs) {
    TestApp t;
    EXPECT_EQ(t.call("get_app_logs")->value(), json::array());

    testing::internal::CaptureStdout();
    EXPECT_EQ(t.call("js_log", {{"msg", ""}})->value(), nullptr);
    EXPECT_EQ(t.call("js_log", {{"msg", "two\nlines"}})->value(), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[JS] \n[JS] two\nlines\n");

    EXPECT_EQ(t.call("get_app_logs")->value(), json::array({"[JS] ", "[JS] two\nlines"}));
}
