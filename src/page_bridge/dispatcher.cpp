/*
 * Page calls reach invoke_handler, which looks up the command by name in a table built once, and
 * dispatch then runs it either on the calling thread or as a runtime task. In both cases
 * run_command reads the JSON arguments against the command's specs, calls the body with the typed
 * Args and the caller's window, and passes the result, or the text of anything thrown, to the
 * invocation's respond.
 */
#include "page_bridge/dispatcher.h"

#include "app.h"
#include "commands/audio.h"
#include "commands/auth_cmds.h"
#include "commands/overlay.h"
#include "commands/panel.h"
#include "commands/recording.h"
#include "commands/studio.h"
#include "commands/window.h"
#include "log.h"
#include "types.h"
#include "util/guarded.h"

#include <cstdint>
#include <exception>
#include <expected>
#include <fmt/core.h>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

using nlohmann::json;

namespace {

std::string arg_error(std::string_view command, std::string_view key, std::string_view reason) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

// v is null when the key is absent. Absence is an error for the required types, but for OptU32 and
// OptText it counts, like an explicit JSON null, as an empty optional. A JSON null given for a
// required type fails the type check instead: {"msg": null} read as Text gives "expected a
// string".
std::expected<ArgValue, std::string> read_one(std::string_view command, const ArgSpec& spec,
                                              const json* v) {
    auto fail = [&](std::string_view reason) {
        return std::unexpected(arg_error(command, spec.key, reason));
    };
    bool absent = v == nullptr || v->is_null();
    switch (spec.type) {
    case ArgType::Text:
        if (v == nullptr) return fail("command is missing required key");
        if (!v->is_string()) return fail("expected a string");
        return v->get<std::string>();
    case ArgType::Bool:
        if (v == nullptr) return fail("command is missing required key");
        if (!v->is_boolean()) return fail("expected a boolean");
        return v->get<bool>();
    case ArgType::Number:
        if (v == nullptr) return fail("command is missing required key");
        if (!v->is_number()) return fail("expected a number");
        // get<double> also accepts integers, so 3 reads as 3.0.
        return v->get<double>();
    case ArgType::I32: {
        if (v == nullptr) return fail("command is missing required key");
        constexpr auto lo = std::numeric_limits<std::int32_t>::min();
        constexpr auto hi = std::numeric_limits<std::int32_t>::max();
        // Unsigned and signed integers are checked separately so neither conversion can wrap:
        // 3000000000 is unsigned and above hi, -5 is signed and within lo, and 1.5 is not an
        // integer of either kind, so it falls through to the error.
        if (v->is_number_unsigned() && v->get<std::uint64_t>() <= static_cast<std::uint64_t>(hi))
            return static_cast<std::int32_t>(v->get<std::uint64_t>());
        if (v->is_number_integer() && !v->is_number_unsigned() && v->get<std::int64_t>() >= lo &&
            v->get<std::int64_t>() <= hi)
            return static_cast<std::int32_t>(v->get<std::int64_t>());
        return fail("expected an integer from -2147483648 to 2147483647");
    }
    case ArgType::OptU32:
        if (absent) return std::optional<std::uint32_t>{};
        // A negative integer fails the first bound before the uint64 read happens; 4294967296
        // fails the second.
        if (v->is_number_integer() && v->get<std::int64_t>() >= 0 &&
            v->get<std::uint64_t>() <= 0xFFFFFFFFull)
            return std::optional<std::uint32_t>(
                static_cast<std::uint32_t>(v->get<std::uint64_t>()));
        return fail("expected null or an integer from 0 to 4294967295");
    case ArgType::OptText:
        if (absent) return std::optional<std::string>{};
        if (!v->is_string()) return fail("expected null or a string");
        return std::optional<std::string>(v->get<std::string>());
    }
    return fail("unknown argument type");
}

// Runs the body and answers; errors escaping a body are answered as its error text.
void run_command(App& app, const Command& command, const Invocation& inv) {
    // Whatever a command throws is its answer's error.
    CommandResult result = error_on_escape([&]() -> CommandResult {
        // Arguments are read inside the wrapper, so an exception thrown while reading also becomes
        // the answer's error; a reading failure skips the body.
        auto args = read_args(command.name, command.args, inv.args);
        return args ? command.body(app, *args, Caller{inv.window})
                    : CommandResult(std::unexpected(args.error()));
    });
    // This is the single call to respond for the invocation, made whatever the body did.
    inv.respond(std::move(result));
}

} // namespace

std::expected<Args, std::string> read_args(std::string_view command,
                                           const std::vector<ArgSpec>& specs, const json& args) {
    Args out;
    for (const ArgSpec& spec : specs) {
        const json* v = nullptr;
        // Arguments that are not a JSON object are treated as having no keys, so only commands
        // whose specs are all optional, or that have none, can succeed.
        if (args.is_object()) {
            auto it = args.find(spec.key);
            if (it != args.end()) v = &*it;
        }
        auto value = read_one(command, spec, v);
        if (!value) return std::unexpected(value.error());
        // Args keeps the spec's key view, so the specs must outlive the Args.
        out.add(spec.key, std::move(*value));
    }
    return out;
}

const CommandTable& command_table() {
    // A function-local static, initialised once even if the first calls happen at the same time,
    // and never changed afterwards.
    static const CommandTable table = [] {
        CommandTable t;
        add_core_commands(t);
        commands::window::add_commands(t);
        commands::panel::add_commands(t);
        commands::overlay::add_commands(t);
        commands::recording::add_commands(t);
        commands::audio::add_commands(t);
        commands::auth_cmds::add_commands(t);
        commands::studio::add_commands(t);
        return t;
    }();
    return table;
}

bool invoke_handler(App& app, Invocation invocation) {
    const CommandTable& table = command_table();
    const Command* command = nullptr;
    // A linear search; if two commands share a name, the first one registered wins, so core
    // commands shadow later modules' commands of the same name.
    for (const Command& c : table) {
        if (c.name == invocation.command) {
            command = &c;
            break;
        }
    }
    if (command == nullptr) return false;
    dispatch(app, *command, std::move(invocation));
    return true;
}

void dispatch(App& app, const Command& command, Invocation invocation) {
    if (command.kind == CommandKind::Sync) {
        run_command(app, command, invocation);
        return;
    }
    // The task owns the invocation; if no thread can be had, the call is still answered.
    auto shared = std::make_shared<Invocation>(std::move(invocation));
    try {
        app.runtime.spawn([&app, &command, shared] { run_command(app, command, *shared); });
    } catch (const std::exception& e) {
        shared->respond(std::unexpected(std::string(e.what())));
    }
}

void add_core_commands(CommandTable& t) {
    t.push_back({"js_log",
                 CommandKind::Sync,
                 {{"msg", ArgType::Text}},
                 [](App&, const Args& a, const Caller&) -> CommandResult {
                     log_info("[JS] " + a.text("msg"));
                     return nullptr;
                 }});
    t.push_back(
        {"get_app_logs",
         CommandKind::Sync,
         {},
         [](App&, const Args&, const Caller&) -> CommandResult { return json(get_logs()); }});
    t.push_back({"get_api_url",
                 CommandKind::Sync,
                 {},
                 [](App& app, const Args&, const Caller&) -> CommandResult {
                     return app.config.api_base_url;
                 }});
    t.push_back({"get_base_url",
                 CommandKind::Sync,
                 {},
                 [](App& app, const Args&, const Caller&) -> CommandResult {
                     return app.config.web_base_url;
                 }});
    t.push_back({"get_recording_state",
                 CommandKind::Sync,
                 {},
                 [](App& app, const Args&, const Caller&) -> CommandResult {
                     return std::string(recording_state_name(app.state.recording_state.get()));
                 }});
    // Each setter command takes one boolean, "enabled", and writes it through a member pointer to
    // its flag under the settings lock; for example, set_webcam_enabled(true) sets webcam_enabled.
    auto setter = [&t](std::string_view name, bool RecordingSettings::*field) {
        t.push_back({name,
                     CommandKind::Sync,
                     {{"enabled", ArgType::Bool}},
                     [field](App& app, const Args& a, const Caller&) -> CommandResult {
                         // The lock guard lives until the end of this full expression, so the
                         // write happens while the lock is held.
                         app.state.recording_settings.lock().operator*().*field = a.flag("enabled");
                         return nullptr;
                     }});
    };
    setter("set_mic_enabled", &RecordingSettings::mic_enabled);
    setter("set_system_audio_enabled", &RecordingSettings::system_audio_enabled);
    setter("set_webcam_enabled", &RecordingSettings::webcam_enabled);
}
