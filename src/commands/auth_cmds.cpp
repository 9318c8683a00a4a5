/*
 * Page commands for the signed-in session. get_auth_state reads the shared session record,
 * set_auth saves new credentials and then copies them into that record, and sign_out clears both
 * the stored credentials and the record.
 */
#include "commands/auth_cmds.h"

#include "app.h"
#include "session/auth.h"
#include "page_bridge/dispatcher.h"
#include "types.h"
#include <expected>
#include <optional>
#include <string>

namespace commands::auth_cmds {

namespace {

using nlohmann::json;

// Absent text becomes JSON null, so each reply key is present whether or not it has a value.
json optional_text(const std::optional<std::string>& value) {
    return value ? json(*value) : json(nullptr);
}

CommandResult get_auth_state(App& app, const Args&, const Caller&) {
    AuthInfo session = app.state.session.get();
    // Being signed in is judged by the token alone; a missing name or workspace id does not change
    // it.
    return json{{"authenticated", session.token.has_value()},
                {"name", optional_text(session.name)},
                {"token", optional_text(session.token)},
                {"workspaceId", optional_text(session.workspace_id)}};
}

CommandResult set_auth(App& app, const Args& args, const Caller&) {
    const std::string& token = args.text("token");
    const std::string& workspace_id = args.text("workspaceId");
    // The session is touched only after the credentials are saved, so a failed save returns its
    // error and leaves the session as it was; the session's name is not changed here.
    if (auto saved = auth::save_credentials_with_name(token, workspace_id, std::nullopt); !saved)
        return std::unexpected(saved.error());
    auto session = app.state.session.lock();
    session->token = token;
    session->workspace_id = workspace_id;
    return nullptr;
}

CommandResult sign_out(App& app, const Args&, const Caller&) {
    auth::clear_credentials();
    app.state.session.set(AuthInfo{});
    return nullptr;
}

} // namespace

void add_commands(CommandTable& table) {
    table.push_back({"get_auth_state", CommandKind::Sync, {}, get_auth_state});
    table.push_back({"set_auth",
                     CommandKind::Async,
                     {{"token", ArgType::Text}, {"workspaceId", ArgType::Text}},
                     set_auth});
    table.push_back({"sign_out", CommandKind::Async, {}, sign_out});
}

} // namespace commands::auth_cmds
