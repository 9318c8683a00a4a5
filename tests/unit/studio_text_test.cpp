// Texts the studio flow builds: the escaping of outside text in page scripts, the content
// item's date, and the result calls to the studio page.
#include "commands/studio.h"
#include "test_app.h"
#include "util/text.h"

#include <clocale>
#include <gtest/gtest.h>

using commands::studio::format_content_date;
using commands::studio::notify_studio_result;
using namespace std::string_view_literals;

TEST(StudioText, EscapeSingleQuotesTable) {
    // The sv literal keeps the embedded NUL; a plain char pointer would end the string there.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain text, ünïcödé and 🎬", "plain text, ünïcödé and 🎬"},
        {"back\\slash", "back\\\\slash"},
        {"it's", "it\\'s"},
        {"a\nb", "a\\nb"},
        {"a\rb", "a\\rb"},
        {"line\u2028sep\u2029para", "line\\u2028sep\\u2029para"},
        {std::string("nul\0tab\tesc\x1b"
                     "us\x1f"sv),
         "nul\\u0000tab\\u0009esc\\u001bus\\u001f"},
        {"\\'", "\\\\\\'"},
        {"\"double\" and del\x7f stay", "\"double\" and del\x7f stay"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) {
        // On failure the trace prints the input, so the failing row can be told apart.
        SCOPED_TRACE(in);
        EXPECT_EQ(escape_single_quotes(in), out);
    }
}

TEST(StudioText, ContentDateTable) {
    // Fields not set stay zero; the expected texts show only month, day, hour and minute reach the
    // output.
    auto tm_of = [](int mon, int mday, int hour, int min) {
        std::tm t{};
        t.tm_year = 126;
        t.tm_mon = mon;
        t.tm_mday = mday;
        t.tm_hour = hour;
        t.tm_min = min;
        return t;
    };
    // A locale with other month names and no AM/PM must not change the text.
    std::setlocale(LC_ALL, "de_DE.UTF-8");
    // Twelve-hour clock with zero padding: hour 0 gives 12 AM, 12 gives 12 PM, 21 gives 09 PM;
    // month 0 is Jan.
    const std::vector<std::pair<std::tm, std::string>> cases = {
        {tm_of(2, 7, 21, 5), "Mar 07, 09:05 PM"},    {tm_of(0, 1, 0, 0), "Jan 01, 12:00 AM"},
        {tm_of(4, 15, 12, 30), "May 15, 12:30 PM"},  {tm_of(9, 9, 11, 59), "Oct 09, 11:59 AM"},
        {tm_of(11, 31, 23, 59), "Dec 31, 11:59 PM"},
    };
    for (const auto& [t, text] : cases)
        EXPECT_EQ(format_content_date(t), text);
    // Restores the C locale so later tests run under the usual setting.
    std::setlocale(LC_ALL, "C");
}

TEST(StudioText, ResultsReachTheStudioPageEscaped) {
    TestApp t;
    // Without a studio window the result is dropped.
    notify_studio_result(t.app, "c1", std::nullopt);
    EXPECT_TRUE(t.shell.calls().empty());

    t.shell.add_window("studio");
    notify_studio_result(t.app, "c'1\\x\ry", std::nullopt);
    notify_studio_result(t.app, "c1", "first line\nsecond 'quoted'\r\nthird\\");
    // The id is escaped as in the table. In the error message each \n becomes a space before
    // escaping, so "\r\n" ends as an escaped \r followed by a space.
    EXPECT_EQ(t.shell.scripts("studio"),
              (std::vector<std::string>{
                  R"(window.__onUploadComplete && window.__onUploadComplete('c\'1\\x\ry'))",
                  R"(window.__onUploadError && window.__onUploadError('c1', )"
                  R"('first line second \'quoted\'\r third\\'))"}));
}
