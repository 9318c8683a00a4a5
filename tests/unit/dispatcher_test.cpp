/*
 * Tests the command layer that a page's call passes through. read_args checks a call's arguments
 * object against a command's typed argument table. dispatch and invoke_handler route a call to its
 * handler and deliver the answer through the caller's callback. command_table lists every command
 * with its kind. Sync commands have answered by the time the call returns, while Async ones run as
 * runtime tasks, which the tests wait for with wait_idle before checking what the callbacks
 * collected. TestApp supplies the App, its config and its state.
 */
#include "test_app.h"

#include <atomic>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

namespace {
// Set during static initialisation, which runs on the thread that goes on to run main, so an async
// handler can compare its own thread id with it.
const std::thread::id main_thread = std::this_thread::get_id();
}

using nlohmann::json;

// One row of the read_args table: a single argument k of the given type, the arguments object to
// read it from, whether reading must succeed, and on success the value the matching typed accessor
// must return.
struct ArgCase {
    const char* name;
    ArgType type;
    json args; // the call's arguments object; the key is always "k"
    bool ok;
    // Used only when ok is true; failing rows leave it default-constructed, and the alternative it
    // holds must be the one the switch below picks for type.
    ArgValue expected;
};

TEST(ReadArgs, TypeTable) {
    using OU = std::optional<std::uint32_t>;
    using OT = std::optional<std::string>;
    // No coercion between JSON types: "true" is not a Bool and "1" is not a Number. Number reads
    // 10 as 10.0. I32 takes only integer JSON values from -2147483648 to 2147483647, so a whole
    // 2.0 written as a float fails. OptU32 takes 0 to 4294967295 and reads null and absence alike
    // as empty. Text refuses both null and absence.
    const std::vector<ArgCase> cases = {
        {"text", ArgType::Text, {{"k", "a"}}, true, std::string("a")},
        {"text missing", ArgType::Text, json::object(), false, {}},
        {"text null", ArgType::Text, {{"k", nullptr}}, false, {}},
        {"text number", ArgType::Text, {{"k", 1}}, false, {}},
        {"bool", ArgType::Bool, {{"k", true}}, true, true},
        {"bool as string", ArgType::Bool, {{"k", "true"}}, false, {}},
        {"bool missing", ArgType::Bool, json::object(), false, {}},
        {"number integer", ArgType::Number, {{"k", 10}}, true, 10.0},
        {"number negative", ArgType::Number, {{"k", -2.5}}, true, -2.5},
        {"number string", ArgType::Number, {{"k", "1"}}, false, {}},
        {"i32", ArgType::I32, {{"k", -7}}, true, std::int32_t{-7}},
        {"i32 max", ArgType::I32, {{"k", 2147483647}}, true, std::int32_t{2147483647}},
        {"i32 min", ArgType::I32, {{"k", -2147483648LL}}, true, std::int32_t{-2147483647 - 1}},
        {"i32 too big", ArgType::I32, {{"k", 2147483648LL}}, false, {}},
        {"i32 too small", ArgType::I32, {{"k", -2147483649LL}}, false, {}},
        {"i32 fraction", ArgType::I32, {{"k", 1.5}}, false, {}},
        {"i32 float form", ArgType::I32, {{"k", 2.0}}, false, {}},
        {"opt u32", ArgType::OptU32, {{"k", 5}}, true, OU(5)},
        {"opt u32 max", ArgType::OptU32, {{"k", 4294967295LL}}, true, OU(4294967295u)},
        {"opt u32 null", ArgType::OptU32, {{"k", nullptr}}, true, OU()},
        {"opt u32 absent", ArgType::OptU32, json::object(), true, OU()},
        {"opt u32 negative", ArgType::OptU32, {{"k", -1}}, false, {}},
        {"opt u32 too big", ArgType::OptU32, {{"k", 4294967296LL}}, false, {}},
        {"opt u32 fraction", ArgType::OptU32, {{"k", 0.5}}, false, {}},
        {"opt text", ArgType::OptText, {{"k", "x"}}, true, OT("x")},
        {"opt text absent", ArgType::OptText, json::object(), true, OT()},
        {"opt text number", ArgType::OptText, {{"k", 3}}, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every row reads through the same one-entry table named cmd_x, so each failure message
        // can be checked for both the command name and the backquoted argument name.
        auto args = read_args("cmd_x", {{"k", c.type}}, c.args);
        if (!c.ok) {
            ASSERT_FALSE(args.has_value());
            EXPECT_NE(args.error().find("cmd_x"), std::string::npos);
            EXPECT_NE(args.error().find("`k`"), std::string::npos);
            continue;
        }
        ASSERT_TRUE(args.has_value()) << args.error();
        // The expected alternative is chosen by the same type, so a row whose expected value holds
        // another alternative makes std::get throw std::bad_variant_access instead of comparing.
        switch (c.type) {
        case ArgType::Text:
            EXPECT_EQ(args->text("k"), std::get<std::string>(c.expected));
            break;
        case ArgType::Bool:
            EXPECT_EQ(args->flag("k"), std::get<bool>(c.expected));
            break;
        case ArgType::Number:
            EXPECT_EQ(args->number("k"), std::get<double>(c.expected));
            break;
        case ArgType::I32:
            EXPECT_EQ(args->i32("k"), std::get<std::int32_t>(c.expected));
            break;
        case ArgType::OptU32:
            EXPECT_EQ(args->opt_u32("k"), std::get<OU>(c.expected));
            break;
        case ArgType::OptText:
            EXPECT_EQ(args->opt_text("k"), std::get<OT>(c.expected));
            break;
        }
    }
}

TEST(ReadArgs, StopsAtTheFirstBadArgumentInTableOrder) {
    // id is present and passes, name is missing; the error names `name`, so the table is read
    // entry by entry and the first refusal is reported.
    auto args =
        read_args("select_mic", {{"id", ArgType::Text}, {"name", ArgType::Text}}, {{"id", "mic1"}});
    ASSERT_FALSE(args.has_value());
    EXPECT_NE(args.error().find("`name`"), std::string::npos);
}

TEST(Dispatcher, UnknownNamesAreNotHandled) {
    TestApp t;
    // Names match exactly: another letter case, a trailing blank, the empty name and an unlisted
    // name all give an empty optional, meaning no command took the call, not an error answer.
    for (const char* name : {"Get_App_Logs", "get_app_logs ", "", "nope"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(t.call(name).has_value());
    }
}

TEST(Dispatcher, RejectedArgumentsLeaveTheStateAlone) {
    TestApp t;
    // The outer optional is set because the command exists, while the inner result holds the
    // refusal of the string "true" for a Bool; mic_enabled keeps its starting value true.
    auto r = t.call("set_mic_enabled", {{"enabled", "true"}});
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->has_value());
    EXPECT_TRUE(t.state.recording_settings.get().mic_enabled);
}

TEST(Dispatcher, TrivialCommands) {
    TestApp t;
    // A Sync result comes back inside call's return value; the state starts as Idle, and the two
    // URLs are the config's values.
    EXPECT_EQ(t.call("get_recording_state")->value(), "Idle");
    EXPECT_EQ(t.call("get_api_url")->value(), t.config.api_base_url);
    EXPECT_EQ(t.call("get_base_url")->value(), t.config.web_base_url);

    // Setters answer with JSON null and leave the recording state Idle.
    EXPECT_EQ(t.call("set_webcam_enabled", {{"enabled", true}})->value(), nullptr);
    EXPECT_EQ(t.call("set_mic_enabled", {{"enabled", false}})->value(), nullptr);
    EXPECT_EQ(t.call("set_system_audio_enabled", {{"enabled", false}})->value(), nullptr);
    EXPECT_EQ(t.call("get_recording_state")->value(), "Idle");

    // Only the three toggled flags change; fps 60 and cursor tracking stay at their starting
    // values.
    RecordingSettings s = t.state.recording_settings.get();
    EXPECT_TRUE(s.webcam_enabled);
    EXPECT_FALSE(s.mic_enabled);
    EXPECT_FALSE(s.system_audio_enabled);
    EXPECT_EQ(s.fps, 60u);
    EXPECT_TRUE(s.cursor_tracking_enabled);
}

TEST(Dispatcher, SyncAnswersBeforeReturningAsyncRunConcurrentlyOnOtherThreads) {
    TestApp t;
    bool answered = false;
    // invoke_handler finds the command by name and returns true if it exists; for a Sync command
    // the callback has already run by the time it returns, which answered checks.
    ASSERT_TRUE(invoke_handler(t.app, {"get_recording_state", json::object(), "toolbar",
                                       [&](CommandResult r) { answered = r.has_value(); }}));
    EXPECT_TRUE(answered);

    // Two asynchronous calls of one command must be able to run at the same time: each waits
    // (boundedly) for the other to be inside.
    std::atomic<int> arrived{0};
    // inside counts handlers running now, arrived counts handlers that have ever entered, and
    // max_inside keeps the highest value of inside seen.
    std::atomic<int> inside{0};
    std::atomic<int> max_inside{0};
    const Command probe{
        "probe_async",
        CommandKind::Async,
        {{"n", ArgType::I32}},
        [&](App&, const Args& a, const Caller&) -> CommandResult {
            // inside is raised before arrived, so once arrived reaches 2 both calls have been
            // counted inside at some point.
            int now = ++inside;
            ++arrived;
            max_inside = std::max(max_inside.load(), now);
            // Waits at most 1000 × 2 ms, about two seconds, for the other call; if the calls ran
            // one after the other, the first would give up and max_inside would stay 1, failing
            // the test rather than hanging it.
            for (int i = 0; i < 1000 && arrived.load() < 2; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            --inside;
            // Echoes n so each answer can be told apart, and reports whether the handler ran on
            // main_thread.
            return json{{"n", a.i32("n")}, {"main", std::this_thread::get_id() == main_thread}};
        }};
    std::mutex m;
    std::vector<json> answers;
    // dispatch is given the Command itself rather than a name, so probe_async needs no entry in
    // command_table.
    for (int n = 0; n < 2; ++n)
        dispatch(t.app, probe, {"probe_async", {{"n", n}}, "toolbar", [&](CommandResult r) {
                                    std::lock_guard g(m);
                                    answers.push_back(*r);
                                }});
    // A string for the I32 argument n is refused by read_args; its answer is the error text, which
    // the loop below recognises as a JSON string.
    dispatch(t.app, probe, {"probe_async", {{"n", "x"}}, "toolbar", [&](CommandResult r) {
                                std::lock_guard g(m);
                                answers.push_back(r.error());
                            }});
    // Returns once the runtime has no tasks left, so every callback has run before answers is
    // read.
    t.runtime.wait_idle();
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(max_inside, 2);
    for (const json& a : answers) {
        if (a.is_string())
            EXPECT_NE(a.get<std::string>().find("`n`"), std::string::npos);
        else
            EXPECT_FALSE(a["main"].get<bool>());
    }
}

// A command that throws is answered with the exception's words, whether it runs on the caller's
// thread or a task of its own, and whatever it throws: a page's call never goes unanswered.
TEST(Dispatcher, ACommandThatThrowsIsAnsweredWithItsError) {
    TestApp t;
    struct Case {
        CommandKind kind;
        std::function<void()> fault;
        std::string error;
    };
    // Each fault is thrown once on the caller's thread and once from a task; a std::runtime_error
    // is answered with its message, and a thrown int with the fixed words "unknown error".
    const std::vector<Case> cases{
        {CommandKind::Sync, [] { throw std::runtime_error("no disk"); }, "no disk"},
        {CommandKind::Async, [] { throw std::runtime_error("no disk"); }, "no disk"},
        {CommandKind::Sync, [] { throw 7; }, "unknown error"},
        {CommandKind::Async, [] { throw 7; }, "unknown error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        // The handler captures c by reference; wait_idle below returns only after any task running
        // it has finished, and that happens before this iteration ends.
        const Command failing{
            "failing", c.kind, {}, [&](App&, const Args&, const Caller&) -> CommandResult {
                c.fault();
                // Not reached: fault always throws. The return only gives the lambda a value of
                // its declared type.
                return nullptr;
            }};
        std::mutex m;
        // Written by whichever thread runs the callback, hence the mutex; if it stayed empty, the
        // call went unanswered.
        std::optional<CommandResult> answer;
        dispatch(t.app, failing, {"failing", json::object(), "toolbar", [&](CommandResult r) {
                                      std::lock_guard g(m);
                                      answer = std::move(r);
                                  }});
        t.runtime.wait_idle();
        std::lock_guard g(m);
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(*answer, CommandResult(std::unexpected(c.error)));
    }
}

// googletest prints a CommandKind through this overload, as Sync or Async, when the EXPECT_EQ on
// kinds below fails.
void PrintTo(CommandKind kind, std::ostream* os) {
    *os << (kind == CommandKind::Sync ? "Sync" : "Async");
}

// Every command the pages call, with where it runs: queries and quick window steps answer on the
// main thread; anything that waits (the network, the helper, the user, a sleep) runs as a task.
TEST(CommandTable, HoldsTheProgramsCommandsOnceEachWithTheirKinds) {
    constexpr auto S = CommandKind::Sync;
    constexpr auto A = CommandKind::Async;
    const std::map<std::string_view, CommandKind> expected = {
        {"js_log", S},
        {"get_app_logs", S},
        {"get_api_url", S},
        {"get_base_url", S},
        {"get_auth_state", S},
        {"set_auth", A},
        {"sign_out", A},
        {"open_auth_window", A},
        {"open_browser", A},
        {"show_toolbar", S},
        {"notify_toolbar_recording", A},
        {"quit_app", S},
        {"start_drag", S},
        {"move_panel", S},
        {"resize_panel", S},
        {"get_panel_position", S},
        {"set_toolbar_sharing", S},
        {"set_dock_icon_hidden", S},
        {"set_desktop_content_hidden", S},
        {"show_overlay", A},
        {"hide_overlay", A},
        {"get_recording_state", S},
        {"set_mic_enabled", S},
        {"set_system_audio_enabled", S},
        {"set_webcam_enabled", S},
        {"start_recording", A},
        {"stop_recording", A},
        {"pause_recording", A},
        {"resume_recording", A},
        {"discard_recording", A},
        {"set_area_crop", A},
        {"pick_area", A},
        {"list_windows", S},
        {"list_displays", S},
        {"get_frontmost_window", S},
        {"get_audio_devices", S},
        {"get_cameras", S},
        {"check_permissions", S},
        {"request_mic_access", S},
        {"request_camera_access", S},
        {"request_screen_access", S},
        {"select_mic", S},
        {"select_camera", S},
        {"start_mic_monitor", S},
        {"stop_mic_monitor", S},
        {"open_studio", A},
        {"upload_and_open_studio", A},
        {"pick_and_upload_video", A},
    };
    // Every name in the table goes in here; insert's second is false on a repeat, which reports a
    // duplicate entry.
    std::set<std::string_view> listed;
    for (const Command& c : command_table()) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(listed.insert(c.name).second) << "listed twice";
        auto it = expected.find(c.name);
        // A name missing from expected is reported and skipped, since there is no kind to compare
        // it with.
        if (it == expected.end()) {
            ADD_FAILURE() << "not expected: " << c.name;
            continue;
        }
        EXPECT_EQ(c.kind, it->second);
    }
    // The reverse pass catches commands the table lacks.
    for (const auto& [name, kind] : expected)
        EXPECT_TRUE(listed.contains(name)) << "missing: " << name;
}
