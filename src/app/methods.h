#pragma once
// The table of bound methods: the shell's bridge and zelnorctl both call through it.
#include <span>
#include <string>
#include <string_view>

#include "app/app.h"
#include "json/json.h"

namespace zelnor {

struct CallError {
    enum class Kind { UnknownMethod, BadArguments, Rejected };
    Kind kind;
    std::string message;
};

// The JSON text that the page receives, or why the call was refused or rejected.
using CallResult = std::expected<std::string, CallError>;

// Input shown back in a message: quoted, control characters escaped, cut after `limit` bytes.
std::string quoteForEcho(std::string_view text, std::size_t limit = 64);

// A rejection by an error of a known kind travels as the text of a JSON object:
// {"zelnor_error":1,"message":..,"kind":..,"details":..,"can_elevate":..}; others as plain text.
std::string rejectionText(const Error& error);
struct Failure {
    std::string message;
    std::string kind;  // empty for a plain rejection
    std::string details;
    bool canElevate = false;
};
// Reads a rejection text back: the object's members, or the plain text as the message.
Failure readRejection(std::string_view text);

struct MethodInfo {
    std::string_view name;
    std::size_t arity;
    CallResult (*invoke)(App&, const json::Value& args);  // args: a JSON array
};

std::span<const MethodInfo> boundMethods();
const MethodInfo* findMethod(std::string_view name);

// Checks the argument count, reads each argument by the reading rules, runs the
// method and writes its result by the writing rules.
CallResult callMethod(App& app, std::string_view name, const json::Value& args);
CallResult callMethod(App& app, std::string_view name, std::string_view argsJson);

}  // namespace zelnor
