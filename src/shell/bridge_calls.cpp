// Page calls: who may call, where a call goes, and how it is answered.
#include "c_handle.h"
#include "page_bridge/dispatcher.h"
#include "log.h"
#include "shell/bridge.h"
#include "shell/gobject_ptr.h"
#include "shell/main_loop.h"
#include "shell/shell.h"
#include "shell/shell_impl.h"
#include "util/guarded.h"
#include "util/text.h"

#include <expected>
#include <fmt/core.h>
#include <functional>
#include <glib.h>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

using nlohmann::json;
using shell::ShellWindow;

namespace {

// Answers one page call exactly once, on the main thread, from whichever thread the answer
// comes. A call that lost its last owner unanswered is rejected, so no page waits forever.
class PageCall {
public:
    // Takes its own reference to the reply and retains the context, so both outlive the message
    // callback. They are held in a shared Channel so that the delivery closure can carry them to
    // the main thread.
    PageCall(WebKitScriptMessageReply* reply, JSCContext* context)
        : channel_(
              std::make_shared<Channel>(webkit_script_message_reply_ref(reply), retain(context))) {}
    // A copy would hold the same channel, and each destructor could then answer the call again.
    PageCall(const PageCall&) = delete;
    PageCall& operator=(const PageCall&) = delete;
    // The last owner is dropping the call unanswered, so the page gets a rejection. A failure here
    // is logged, because no exception may leave a destructor.
    ~PageCall() {
        if (channel_)
            catch_at_boundary(
                [&] {
                    send(std::move(channel_),
                         std::unexpected("the command ended without an answer"));
                },
                [](std::string_view words) noexcept { log_escape("a page call's answer", words); });
    }

    // The channel is moved out under the lock, so only the first answer from any thread takes it.
    // Later answers, and the destructor, find it empty. The send happens outside the lock.
    void answer(CommandResult result) {
        std::shared_ptr<Channel> channel;
        {
            std::lock_guard guard(mutex_);
            channel = std::move(channel_);
        }
        if (channel) send(std::move(channel), std::move(result));
    }

private:
    struct Channel {
        CHandle<WebKitScriptMessageReply, webkit_script_message_reply_unref> reply;
        GObjectPtr<JSCContext> context;
        Channel(WebKitScriptMessageReply* r, GObjectPtr<JSCContext> c)
            : reply(r), context(std::move(c)) {}
    };

    // WebKit is used on the main thread only; the channel is released there too.
    static void send(std::shared_ptr<Channel> channel, CommandResult result) {
        auto deliver = [channel = std::move(channel), result = std::move(result)] {
            if (result) {
                // As JSON text: the bridge's world hands it to the page without parsing it.
                std::string text = result->dump(-1, ' ', false, json::error_handler_t::replace);
                // adopt takes ownership of the new JSC string, releasing it after the reply has
                // used it.
                auto value = adopt(jsc_value_new_string(channel->context.get(), text.c_str()));
                webkit_script_message_reply_return_value(channel->reply.get(), value.get());
            } else {
                webkit_script_message_reply_return_error_message(
                    channel->reply.get(), utf8_lossy(result.error()).c_str());
            }
        };
        // An answer made on the main thread is delivered at once; any other thread queues it on
        // the main loop.
        if (shell::on_main_thread())
            deliver();
        else
            shell::post_to_main(std::move(deliver));
    }

    std::mutex mutex_;
    std::shared_ptr<Channel> channel_;
};

// These names are always recognised as built-ins; is_builtin lets the capability add more.
constexpr std::string_view IMPLEMENTED_BUILTINS[] = {
    shell::builtin::EMIT,
    shell::builtin::EMIT_TO,
    shell::builtin::LISTEN,
    shell::builtin::UNLISTEN,
    shell::builtin::APP_NAME,
    shell::builtin::APP_VERSION,
    shell::builtin::APP_IDENTIFIER,
    shell::builtin::APP_BUNDLE_TYPE,
    shell::builtin::APP_SHELL_VERSION,
    shell::builtin::APP_ADD_LISTENER,
    shell::builtin::APP_REMOVE_LISTENER,
};

} // namespace

// data is the ShellWindow the handler was registered with. Every path returns TRUE because the
// reply is always answered through the PageCall, now or later. respond owns the call, so it stays
// open while any copy of respond lives and is rejected once the last copy goes unanswered.
gboolean Shell::Impl::on_page_message(WebKitUserContentManager*, JSCValue* message,
                                      WebKitScriptMessageReply* reply, gpointer data) {
    auto& window = *static_cast<ShellWindow*>(data);
    auto call = std::make_shared<PageCall>(reply, jsc_value_get_context(message));
    std::function<void(CommandResult)> respond = [call](CommandResult r) {
        call->answer(std::move(r));
    };

    // Only the bridge's own world can post here, and only in top frames; the key tells
    // whether the call comes from the document the view shows now.
    shell::BridgeCall body;
    // A message that is not a string stays Malformed.
    shell::CallCheck check = shell::CallCheck::Malformed;
    if (jsc_value_is_string(message)) {
        GCharPtr text(jsc_value_to_string(message));
        check = shell::parse_bridge_call(text.get(), window.key, body);
    }
    // A valid call from an untrusted page falls through to the refusal below, with the window's
    // own refusal text.
    if (check == shell::CallCheck::Ok && window.trust != shell::PageTrust::Other) {
        window.owner->handle_page_call(window, std::move(body.command), std::move(body.args),
                                       respond);
        return TRUE;
    }
    if (check == shell::CallCheck::StaleKey) {
        // From a document the view no longer shows (its calls crossed the next load's commit).
        respond(std::unexpected("the page that made this call is no longer shown"));
        return TRUE;
    }
    std::string refusal =
        check == shell::CallCheck::Malformed ? "a call needs a command name" : window.refusal;
    if (!window.refusal_logged) {
        // Once per document: a hostile page may call without end.
        window.refusal_logged = true;
        std::string origin = shell::page_origin(window.committed_uri);
        log_error(fmt::format("[Mavu] Refused a page call in the {} window ({}): {}", window.label,
                              origin.empty() ? "no origin" : origin, refusal));
    }
    respond(std::unexpected(std::move(refusal)));
    return TRUE;
}

bool Shell::Impl::is_builtin(std::string_view command) const {
    for (std::string_view name : IMPLEMENTED_BUILTINS)
        if (name == command) return true;
    return context->capability != nullptr && context->capability->grants(command);
}

// Built-ins run only when the page_command_allowed predicate exists and approves. Without it,
// every built-in is refused. Other commands go to invoke_handler, which returns true once it has
// taken respond to answer; otherwise the call is reported as not found.
void Shell::Impl::handle_page_call(ShellWindow& window, std::string command, json args,
                                   const std::function<void(CommandResult)>& respond) {
    if (is_builtin(command)) {
        bool local_page = window.trust == shell::PageTrust::AppPage;
        if (!options.page_command_allowed ||
            !options.page_command_allowed(window.label, local_page, command)) {
            respond(std::unexpected(fmt::format("{} is not allowed for this page", command)));
            return;
        }
        respond(error_on_escape([&] { return run_builtin(window, command, args); }));
        return;
    }
    if (invoke_handler &&
        invoke_handler(Invocation{command, std::move(args), window.label, respond}))
        return;
    respond(std::unexpected(fmt::format("command {} not found", command)));
}

CommandResult Shell::Impl::run_builtin(ShellWindow& window, std::string_view command,
                                       const json& args) {
    namespace b = shell::builtin;
    // A null payload when args is not an object or has no payload key.
    auto payload_of = [&] {
        return args.is_object() && args.contains("payload") ? args["payload"] : json();
    };
    auto read = [&](const std::vector<ArgSpec>& specs) { return read_args(command, specs, args); };

    // The payload is dumped for native listeners before it is moved to the pages.
    if (command == b::EMIT) {
        auto a = read({{"event", ArgType::Text}});
        if (!a) return std::unexpected(a.error());
        json payload = payload_of();
        emit_to_native(a->text("event"),
                       payload.dump(-1, ' ', false, json::error_handler_t::replace));
        emit_to_pages(a->text("event"), std::move(payload));
        return nullptr;
    }
    if (command == b::EMIT_TO) {
        // One window's page only.
        auto a = read({{"target", ArgType::Text}, {"event", ArgType::Text}});
        if (!a) return std::unexpected(a.error());
        emit_to_pages(a->text("event"), payload_of(), a->text("target"));
        return nullptr;
    }
    // Listeners are counted per event. Two listens make 2 and two unlistens erase the entry; an
    // unlisten of an unknown event briefly creates -1, which is then erased.
    if (command == b::LISTEN || command == b::UNLISTEN) {
        auto a = read({{"event", ArgType::Text}});
        if (!a) return std::unexpected(a.error());
        int& count = window.page_listeners[a->text("event")];
        count += command == b::LISTEN ? 1 : -1;
        if (count <= 0) window.page_listeners.erase(a->text("event"));
        return nullptr;
    }
    if (command == b::APP_NAME) return context->package.name;
    if (command == b::APP_VERSION) return context->package.version;
    if (command == b::APP_IDENTIFIER) return context->config.app_identifier;
    // Installed from source: no package format to name.
    if (command == b::APP_BUNDLE_TYPE) return nullptr;
    // The version of the WebKit library in use at run time.
    if (command == b::APP_SHELL_VERSION)
        return fmt::format("{}.{}.{}", webkit_get_major_version(), webkit_get_minor_version(),
                           webkit_get_micro_version());
    // The event argument is still checked, so a missing event is an error, not a silent success.
    if (command == b::APP_ADD_LISTENER || command == b::APP_REMOVE_LISTENER) {
        // The desktop sends this application no application-level events to subscribe to.
        auto a = read({{"event", ArgType::Text}});
        if (!a) return std::unexpected(a.error());
        return nullptr;
    }
    // A name granted by the capability but not handled above ends here.
    return std::unexpected(fmt::format("{} is not available in this shell", command));
}
