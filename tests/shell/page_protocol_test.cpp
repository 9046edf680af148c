/*
 * Checks the text exchanged with a page in both directions: JSON messages parsed into commands and
 * events, and script calls built to hand answers and events back. Parsing reports bad input as an
 * error value, and script building must cope with quotes, markup and broken UTF-8. The functions
 * keep no state between calls, so the tests need no shell or loop.
 */
#include "shell/page_protocol.hpp"

#include <gtest/gtest.h>

namespace brimvale::shell {
namespace {

// The id may be a number or a string and is kept in its own type, because the page matches the
// answer by it. Absent "args" become an empty object.
TEST(PageProtocol, ParsesInvokeMessages) {
    const auto numeric = parse_page_invoke(R"({"id": 7, "cmd": "get_settings", "args": {"key": "x"}})");
    ASSERT_TRUE(numeric) << numeric.error();
    EXPECT_EQ(numeric->id, Json(7));
    EXPECT_EQ(numeric->cmd, "get_settings");
    EXPECT_EQ(numeric->args, (Json{{"key", "x"}}));

    const auto without_args = parse_page_invoke(R"({"id": "a-1", "cmd": "exit_app"})");
    ASSERT_TRUE(without_args) << without_args.error();
    EXPECT_EQ(without_args->id, Json("a-1"));
    EXPECT_EQ(without_args->args, Json::object());
}

// Beyond text that is not a JSON object, a message fails when its id is absent or an object, or
// when "cmd" is absent, empty or not a string.
TEST(PageProtocol, RefusesMalformedInvokeMessages) {
    for (const char* text : {
             "",
             "not json",
             "[1, 2]",
             R"({"cmd": "x"})",
             R"({"id": {"n": 1}, "cmd": "x"})",
             R"({"id": 1})",
             R"({"id": 1, "cmd": ""})",
             R"({"id": 1, "cmd": 5})",
         }) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parse_page_invoke(text));
    }
}

// An absent payload reads as null and an absent target as no target. A target of the wrong type
// refuses the whole message; the last bad input is valid JSON, but a string and not an object.
TEST(PageProtocol, ParsesEventMessagesWithOptionalPayloadAndTarget) {
    const auto plain = parse_page_event(R"({"event": "splash:ready"})");
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_EQ(plain->event, "splash:ready");
    EXPECT_TRUE(plain->payload.is_null());
    EXPECT_FALSE(plain->target);

    const auto targeted = parse_page_event(R"({"event": "bv:x", "payload": [1], "target": "transcribe"})");
    ASSERT_TRUE(targeted) << targeted.error();
    EXPECT_EQ(targeted->payload, Json::array({1}));
    EXPECT_EQ(targeted->target, "transcribe");

    for (const char* text : {"{}", R"({"event": ""})", R"({"event": "x", "target": 3})", "\"x\""}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parse_page_event(text));
    }
}

// The comparison is on exact text, so it also fixes the key order, "code" before "error" before
// "reason", and the lack of spaces.
TEST(PageProtocol, ScriptsCarryJsonArgumentsVerbatim) {
    EXPECT_EQ(resolve_script(Json(7), InvokeResult(Json{{"a", 1}})), R"(window.__brimvale_ipc_resolve(7,true,{"a":1});)");
    // A failure settles with the same shape the loopback bridge answers.
    EXPECT_EQ(resolve_script(Json("x"),
                             InvokeResult(tl::unexpected(InvokeError("command \"q\" not found", ErrorCode::NotFound)))),
              R"(window.__brimvale_ipc_resolve("x",false,{"code":"not_found","error":"command \"q\" not found"});)");
    EXPECT_EQ(
        resolve_script(Json(1), InvokeResult(tl::unexpected(InvokeError(AppError(
                                    AppErrorKind::Engine, AppErrorReason::AlreadyRecording, "Already recording"))))),
        R"(window.__brimvale_ipc_resolve(1,false,{"code":"busy","error":"Engine error: Already recording","reason":"already_recording"});)");
    EXPECT_EQ(event_script("bv:audio_level", Json(0.5)), R"(window.__brimvale_ipc_event("bv:audio_level",0.5);)");
    // A quote or a script end tag inside a string must stay inside it.
    EXPECT_EQ(event_script("e", Json("');</script>")), R"(window.__brimvale_ipc_event("e","');</script>");)");
}

TEST(PageProtocol, InvalidUtf8DoesNotThrowAndIsReplaced) {
    // The byte 0xff occurs nowhere in valid UTF-8. It must come out as U+FFFD, the three bytes ef
    // bf bd, with "ab" before it untouched.
    const Json broken = std::string("ab\xff");
    std::string script;
    ASSERT_NO_THROW(script = event_script("e", broken));
    EXPECT_EQ(script, "window.__brimvale_ipc_event(\"e\",\"ab\xef\xbf\xbd\");");
}

}  // namespace
}  // namespace brimvale::shell
