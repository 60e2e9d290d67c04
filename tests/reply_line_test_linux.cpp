// The answer line from the application process to its window process carries the result as JSON, read back
// as the same text without being parsed.
#include <gtest/gtest.h>

#include <string>

#include "json/json.h"
#include "shell/linux/reply_line.h"

namespace zelnor::shell {
namespace {

// replyLine must put the result under "value" as JSON in its own right, on one line. readReplyLine
// must return the same text byte for byte. The cases cover scalars, escaped quotes, braces inside
// strings, raw UTF-8 and an array of 2000 objects.
TEST(ReplyLine, CarriesTheResultAsTheSameJsonText) {
    std::string many = "[";
    for (int i = 0; i < 2000; ++i) many += std::string(i ? "," : "") + R"({"id":)" + std::to_string(i) + R"(,"name":"g\"}"})";
    many += "]";
    const std::string cases[] = {
        "null",
        "true",
        R"("a \"quoted\" text, a \\ and a line\nend")",
        R"({"success":true,"user":{"id":"u-1"},"games":[{"name":"Caf\u00e9 \"}\" {"}],"error":""})",
        "{\"name\":\"\xd8\xa2\xd9\x84\xd9\x85\xd8\xa7\xd9\x86\"}",  // UTF-8 as it is
        many,
    };
    for (const std::string& result : cases) {
        // Only the first 60 characters go into the trace, because the large case runs to many
        // kilobytes.
        SCOPED_TRACE(result.substr(0, 60));
        const std::string line = replyLine(42, CallResult(result));
        EXPECT_EQ(line.find('\n'), std::string::npos);
        // The line is JSON whose value is the result, not a string holding it.
        auto parsed = json::parse(line);
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ((*parsed)["value"], *json::parse(result));
        auto back = readReplyLine(line);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(back->id, 42);
        EXPECT_TRUE(back->ok);
        EXPECT_EQ(back->value, result);
    }
}

// A failure travels as plain error text and comes back unchanged: text that looks like JSON, one
// holding a newline, or an empty one. A negative id also survives.
TEST(ReplyLine, CarriesAFailureAsText) {
    for (const std::string& message : {std::string("plain"), std::string(R"({"zelnor_error":1,"message":"x\ny"})"), std::string()}) {
        const std::string line = replyLine(-7, std::unexpected(CallError{CallError::Kind::Rejected, message}));
        auto back = readReplyLine(line);
        ASSERT_TRUE(back.has_value()) << line;
        EXPECT_EQ(back->id, -7);
        EXPECT_FALSE(back->ok);
        EXPECT_EQ(back->error, message);
    }
}

// readReplyLine refuses other line kinds and replies whose id is a string, whose value or ok is
// not valid JSON, or whose error is not a string. It also refuses unterminated JSON and the empty
// line.
TEST(ReplyLine, OtherLinesAreNoReplies) {
    for (const std::string_view line : {
             std::string_view(R"({"t":"script","text":"x"})"),
             std::string_view(R"({"t":"do","op":"show","on":false})"),
             std::string_view(R"({"t":"reply","id":"1","ok":true,"value":1})"),
             std::string_view(R"({"t":"reply","id":1,"ok":true,"value":})"),
             std::string_view(R"({"t":"reply","id":1,"ok":false,"error":3})"),
             std::string_view(R"({"t":"reply","id":1,"ok":maybe,"value":1})"),
             std::string_view(R"({"t":"reply","id":1,"ok":true,"value":1)"),
             std::string_view(""),
         }) {
        EXPECT_FALSE(readReplyLine(line).has_value()) << line;
    }
}

}  // namespace
}  // namespace zelnor::shell
