/*
 * Turns a feedback request into a JSON body and hands it to a spawned task that posts it to the
 * relay. The checks run in a fixed order: parameter types, relay address, blank message, automated
 * run. A wrong type is an error, whereas the other refusals are normal answers with `sent` false
 * and a reason. The body is built only after they all pass.
 */
#include "engine/diagnostics/feedback.hpp"

#include "runtime/async_runtime.hpp"
#include "engine/diagnostics/diagnostics_text.hpp"
#include "engine/error_reporting/error_report_builder.hpp"
#include "reporting/panic_hook.hpp"
#include "engine/error_reporting/relay.hpp"
#include "reporting/report_text.hpp"
#include "reporting/secret_redaction.hpp"
#include "engine/router/params.hpp"
#include "log/log.hpp"
#include "settings/settings_cache.hpp"
#include "settings/settings_flags.hpp"

#include <string>

namespace brimvale::engine::diagnostics {
namespace {

constexpr auto kLog = "brimvale_lib::engine::diagnostics";
constexpr const char* kDefaultCategory = "question";

using Json = nlohmann::json;

// Returns a pointer into `params`, not a copy, so it is valid only while `params` lives unchanged.
// Null stands for a non-object, a missing key and a value of another type alike.
const std::string* string_param(const Json& params, const char* key) {
    if (!params.is_object()) return nullptr;
    const auto it = params.find(key);
    return it != params.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// An empty text counts as blank too, since the search then finds nothing.
bool is_blank(const std::string& text) { return text.find_first_not_of(" \t\r\n\v\f") == std::string::npos; }

Json sent_false(const char* reason) { return Json{{"sent", false}, {"reason", reason}}; }

// The feedback's keys of the wrong type, refused before anything is decided.
AppResult<void> check_param_types(const Json& params) {
    for (const char* key : {"category", "message", "contact", "screenshot_b64"}) {
        if (auto text = router::optional_str(params, key); !text) return tl::unexpected(text.error());
    }
    if (auto attach = router::optional_bool(params, "attach_diagnostics"); !attach) {
        return tl::unexpected(attach.error());
    }
    return {};
}

}  // namespace

// Refuses nothing itself: a value of the wrong type is treated as absent, so callers wanting an
// error must run check_param_types first.
Json build_feedback_body(residency::ModelBackend& backend, const hotkeys::HotkeyState& hotkeys, const Json& params) {
    const auto* category = string_param(params, "category");
    const auto* message = string_param(params, "message");
    const auto* contact = string_param(params, "contact");
    const auto* screenshot = string_param(params, "screenshot_b64");
    // Attaching is the default; only an explicit boolean false turns it off and leaves
    // `diagnostics` null.
    const bool attach = !(params.is_object() && params.contains("attach_diagnostics") &&
                          params["attach_diagnostics"].is_boolean() && !params["attach_diagnostics"].get<bool>());

    Json diagnostics = nullptr;
    if (attach) {
        const auto env = error_reporting::report_environment();
        diagnostics = Json{{"app_version", env.app_version}, {"os", env.os},         {"gpu", env.gpu},
                           {"accelerator", env.accelerator}, {"engine", env.engine}, {"settings_summary", build_diagnostics_text(backend, hotkeys)}};
    }
    Json body = Json::object();
    body["category"] = category ? *category : kDefaultCategory;
    // Redaction comes before the cut. The other way round, a key straddling the 4000 limit would
    // be shortened to a piece that no longer matches the stored one.
    body["message"] = reporting::truncate_chars(
        reporting::redact_stored_secrets(message ? *message : std::string()), kFeedbackMessageLimit);
    body["contact"] = contact ? Json(*contact) : Json(nullptr);
    body["diagnostics"] = std::move(diagnostics);
    // The limit applies to the string as received, before any decoding: 8,388,608 bytes pass, one
    // more makes the field null while the rest is still sent.
    body["screenshot_b64"] = screenshot && screenshot->size() <= kScreenshotMaxBytes ? Json(*screenshot) : Json(nullptr);
    body["install_id"] = settings_cache::get_str("error_reporting_install_id", "");
    body["ts"] = reporting::utc_ts_now();
    return body;
}

AppResult<Json> send_feedback(residency::ModelBackend& backend, const hotkeys::HotkeyState& hotkeys, const Json& params) {
    if (auto typed = check_param_types(params); !typed) return tl::unexpected(typed.error());
    const auto relay = error_reporting::relay_base_url();
    if (relay.empty()) return sent_false("relay_not_configured");
    const auto* message = string_param(params, "message");
    if (message == nullptr || is_blank(*message)) return sent_false("empty");
    if (settings_cache::e2e_mode()) {
        log::info(kLog, "feedback not sent: automated run or debug build (BV_FEEDBACK_ALLOW_DEBUG=1 to send)");
        return sent_false("suppressed_debug_or_automated_run");
    }
    // The body is built here in the calling thread, when the capture is initialised. The task thus
    // owns its data and needs none of the references passed to this function.
    runtime::spawn([relay, body = build_feedback_body(backend, hotkeys, params)] {
        (void)error_reporting::send_error_report(relay, error_reporting::kFeedbackPath, body);
    });
    return Json{{"sent", true}};
}

}  // namespace brimvale::engine::diagnostics
