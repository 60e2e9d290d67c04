// The page bridge over the web view's message channel. The page posts JSON texts:
//   {"kind":"call","id":N,"method":M,"args":[...]}  answered with
//       {"kind":"reply","id":N,"ok":true,"value":<result>} or
//       {"kind":"reply","id":N,"ok":false,"error":"<text>"};
//   {"kind":"drag"}  a primary-button press on a drag region;
//   {"kind":"ready"} the page shows something whole (unused: this window is shown when the
//                    first navigation completes).
// Native events go to the page as {"kind":"event","name":E,"args":[...]}.

#include "shell/bridge_script.h"
#include "shell/win32/win32_shell.h"

namespace zelnor::win32 {

std::string replyText(const json::Value& id, const CallResult& r) {
    json::Writer w;
    w.beginObject();
    w.key("kind");
    w.string("reply");
    w.key("id");
    w.value(id);
    w.key("ok");
    w.boolean(r.has_value());
    if (r) {
        w.key("value");
        w.raw(*r);
    } else {
        w.key("error");
        w.string(r.error().message);
    }
    w.endObject();
    return w.take();
}

std::wstring WinShell::bridgeScriptText() { return widen(shell::bridgeScript()); }

void WinShell::postJson(const std::string& json) {
    if (view_) view_->PostWebMessageAsJson(widen(json).c_str());
}

std::optional<json::Value> pageMessage(wv2::WebMessageReceivedEventArgs* args) {
    // Only our page may call: a message from any other document is dropped.
    LPWSTR raw = nullptr;
    if (FAILED(args->get_Source(&raw)) || !takeCoString(raw).starts_with(kPageRoot)) return std::nullopt;
    raw = nullptr;
    if (FAILED(args->TryGetWebMessageAsString(&raw))) {
        if (raw) CoTaskMemFree(raw);
        return std::nullopt;
    }
    auto msg = json::parse(narrow(takeCoString(raw)));
    if (!msg || !msg->is_object() || !json::findMember(*msg, "kind")) return std::nullopt;
    return std::move(*msg);
}

void WinShell::onWebMessage(wv2::WebMessageReceivedEventArgs* args) {
    auto msg = pageMessage(args);
    if (!msg) return;
    const json::Value* kind = json::findMember(*msg, "kind");
    if (*kind == "drag") {
        beginDrag();
        return;
    }
    if (*kind != "call") return;
    const json::Value* id = json::findMember(*msg, "id");
    if (!id || !id->is_number_integer()) return;  // nothing to answer to
    const json::Value* method = json::findMember(*msg, "method");
    const json::Value* callArgs = json::findMember(*msg, "args");
    if (!method || !method->is_string() || !callArgs) {
        postJson(replyText(*id, std::unexpected(CallError{CallError::Kind::BadArguments, "malformed bridge message"})));
        return;
    }
    // On the shell's workers; the answer goes out on the UI thread, and only to the web view
    // the call came from: one released meanwhile gets nothing.
    const std::uint64_t generation = viewGeneration_;
    const std::string name = method->get<std::string>();
    const bool queued = calls_.post(name, [this, generation, id = *id, name, a = *callArgs] {
        CallResult r = host_.call(name, a);
        std::string text = replyText(id, r);
        onUi([generation, text = std::move(text)](WinShell& s) {
            if (s.viewGeneration_ == generation) s.postJson(text);
        });
    });
    if (!queued)
        postJson(replyText(*id, std::unexpected(CallError{CallError::Kind::Rejected,
                                                          "the application is ending, or too many of these calls run"})));
}

void WinShell::emit(std::string_view event, std::string argsJson) {
    auto args = json::parse(argsJson);
    if (!args || !args->is_array()) return;
    json::Writer w;
    w.beginObject();
    w.key("kind");
    w.string("event");
    w.key("name");
    w.string(event);
    w.key("args");
    w.value(*args);
    w.endObject();
    onUi([text = w.take()](WinShell& s) {
        // A page being created gets it once loaded; without a web view it goes nowhere (a
        // page created later asks the application for the state).
        if (s.creatingView_) s.held_.push_back(text);
        else s.postJson(text);
    });
}

}  // namespace zelnor::win32
