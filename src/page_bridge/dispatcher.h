// Page bridge: what pages may call, how a call reaches its command, and calls into pages.
//
// The page command dispatcher: the table of the program's commands, how their JSON arguments
// are read, and how each call is answered exactly once.
#pragma once

#include "app.h"

#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

using CommandResult = std::expected<nlohmann::json, std::string>;

// One call from a page, as the shell hands it over.
struct Invocation {
    std::string command;
    nlohmann::json args;                        // an object with camelCase keys
    std::string window;                         // label of the calling window
    std::function<void(CommandResult)> respond; // to be called exactly once
};

enum class CommandKind { Sync, Async };

enum class ArgType {
    Text,    // a string
    Bool,    // true or false
    Number,  // any number, integers converted
    I32,     // an integer from -2147483648 to 2147483647
    OptU32,  // null/absent, or an integer from 0 to 4294967295
    OptText, // null/absent, or a string
};

struct ArgSpec {
    std::string_view key;
    ArgType type;
};

using ArgValue = std::variant<std::string, bool, double, std::int32_t, std::optional<std::uint32_t>,
                              std::optional<std::string>>;

// The arguments of one call, read and checked against the command's specs.
class Args {
public:
    void add(std::string_view key, ArgValue value) { values_.emplace_back(key, std::move(value)); }

    const std::string& text(std::string_view key) const { return get<std::string>(key); }
    bool flag(std::string_view key) const { return get<bool>(key); }
    double number(std::string_view key) const { return get<double>(key); }
    std::int32_t i32(std::string_view key) const { return get<std::int32_t>(key); }
    std::optional<std::uint32_t> opt_u32(std::string_view key) const {
        return get<std::optional<std::uint32_t>>(key);
    }
    const std::optional<std::string>& opt_text(std::string_view key) const {
        return get<std::optional<std::string>>(key);
    }

private:
    template <class T> const T& get(std::string_view key) const {
        for (const auto& [k, v] : values_)
            if (k == key) return std::get<T>(v);
        throw std::logic_error("command body reads an argument it did not declare");
    }
    std::vector<std::pair<std::string_view, ArgValue>> values_;
};

struct Caller {
    std::string window; // label of the calling window
};

using CommandBody = std::function<CommandResult(App&, const Args&, const Caller&)>;

struct Command {
    std::string_view name;
    CommandKind kind;
    std::vector<ArgSpec> args; // read in this order
    CommandBody body;
};

using CommandTable = std::vector<Command>;

// The complete table, built once.
const CommandTable& command_table();

// Reads the arguments in the order of the specs; the first one that cannot be read ends the
// reading with an error naming the command and the key.
std::expected<Args, std::string>
read_args(std::string_view command, const std::vector<ArgSpec>& specs, const nlohmann::json& args);

// Routes one page call. Returns false for a name that is not in the table (the shell then
// rejects the call as not found); otherwise the call is answered exactly once: a synchronous
// command before this returns, an asynchronous one from its task.
bool invoke_handler(App& app, Invocation invocation);

// Runs one command for a call: synchronously on this thread, or as a task of the runtime.
void dispatch(App& app, const Command& command, Invocation invocation);

// The trivial commands that belong to no module of their own.
void add_core_commands(CommandTable& table);
