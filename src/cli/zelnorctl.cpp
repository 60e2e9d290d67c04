// zelnorctl: runs the bound methods from a terminal, exactly as the page calls them.
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/methods.h"
#include "core/manager.h"
#include "json/json.h"
#include "platform/arguments.h"
#include "platform/end_request.h"

namespace {
int usage() {
    std::cerr << "usage: zelnorctl call <Method> ['<JSON array of arguments>' | -]   (-: the array on standard input)\n"
                 "       zelnorctl session   (lines \"<Method> <JSON array>\" on standard input)\n"
                 "       zelnorctl methods\n"
                 "       zelnorctl report    (writes a problem report for support, secrets left out)\n";
    return 2;
}

// The arguments that carry an account token or a sign-in code, by method: a command line is
// readable by every local user (/proc/<pid>/cmdline, the process list), standard input is not.
struct Secret {
    std::string_view method;
    std::size_t index;  // of the argument
};
constexpr Secret kSecrets[] = {
    {"Bootstrap", 0}, {"KeptAccount", 0}, {"SetUserToken", 0}, {"VerifyOTP", 1},
};

// True when `args`, given on the command line, holds a secret for `method`. Only an empty
// string is harmless; anything that does not read as an array is refused as well.
bool carriesSecret(std::string_view method, std::string_view args) {
    for (const Secret& s : kSecrets) {
        if (s.method != method) continue;
        auto parsed = zelnor::json::parse(args);
        if (!parsed || !parsed->is_array()) return true;
        if (parsed->size() <= s.index) return false;
        const auto& v = (*parsed)[s.index];
        return !(v.is_string() && v.get<std::string>().empty());
    }
    return false;
}

// All of standard input, at most `limit` bytes; nullopt when longer.
std::optional<std::string> readAll(std::istream& in, std::size_t limit) {
    std::string text;
    char buffer[4096];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        text.append(buffer, static_cast<std::size_t>(in.gcount()));
        if (text.size() > limit) return std::nullopt;
    }
    return text;
}

// One line of answer: the text may not break the one-line-per-call framing.
std::string oneLine(std::string text) {
    for (char& c : text) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    return text;
}

// A rejection as one line: its message, then its details if any (never its transport form).
std::string failureLine(const std::string& text) {
    const zelnor::Failure f = zelnor::readRejection(text);
    std::string line = oneLine(f.message);
    if (!f.details.empty()) line += " | " + oneLine(f.details);
    return line;
}

// One application for a series of calls, answered line by line, then shut down as the
// window would.
// Reads one line of at most kMaxLine bytes into `line`; a longer one is read to its end and
// dropped (too long: true). False at the end of the input.
constexpr std::size_t kMaxLine = std::size_t{1} << 20;
bool readLine(std::istream& in, std::string& line, bool& tooLong) {
    line.clear();
    tooLong = false;
    std::streambuf* buf = in.rdbuf();
    for (;;) {
        const int c = buf->sbumpc();
        if (c == std::char_traits<char>::eof()) return !line.empty() || tooLong;
        if (c == '\n') return true;
        if (line.size() < kMaxLine) line += static_cast<char>(c);
        else tooLong = true;
    }
}

int session() {
    using namespace zelnor;
    std::ios::sync_with_stdio(false);  // lines are read byte by byte
    App app;
    app.tunnel.service = tunnelsvc::openServiceLink;  // as the window does
    // A signal ends the session as its input's end would: the core stops, its configuration goes.
    platform::onEndRequest([&app] { app.shutdown(nullptr); });
    std::string line;
    bool tooLong = false;
    while (readLine(std::cin, line, tooLong)) {
        if (tooLong) {
            std::cout << "error line longer than " << kMaxLine << " bytes" << std::endl;
            continue;
        }
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const auto start = line.find_first_not_of(" \t");
        if (start == std::string::npos) continue;
        const auto end = line.find_first_of(" \t", start);
        const std::string method = line.substr(start, end == std::string::npos ? std::string::npos : end - start);
        std::string_view args = "[]";
        if (end != std::string::npos) {
            const auto a = line.find_first_not_of(" \t", end);
            if (a != std::string::npos) args = std::string_view(line).substr(a);
        }
        auto result = callMethod(app, method, args);
        if (result) std::cout << "ok " << *result << std::endl;
        else std::cout << "error " << failureLine(result.error().message) << std::endl;
    }
    app.shutdown(nullptr);
    return 0;
}
}  // namespace

int main(int argc, char** argv) {
    using namespace zelnor;
    const std::vector<std::string> args = platform::commandLineArguments(argc, argv);
    if (args.empty()) return usage();
    const std::string& command = args[0];
    if (command == "methods") {
        for (const auto& m : boundMethods()) std::cout << m.name << " " << m.arity << "\n";
        return 0;
    }
    if (command == "report") {
        if (args.size() != 1) return usage();
        App app;
        auto saved = app.CreateReport();
        app.shutdown(nullptr);
        if (!saved) {
            std::cerr << saved.error().message() << "\n";
            return 1;
        }
        if ((*saved)["fallback"].get<bool>())
            std::cerr << "the Downloads folder could not take the report; it is in the local data folder\n";
        std::cout << (*saved)["path"].get<std::string>() << "\n";
        return 0;
    }
    if (command != "session" && (command != "call" || args.size() < 2 || args.size() > 3)) return usage();
    // Before anything else: the tunnel secrets a killed client left behind go.
    core::removeLeftConfigurations();
    if (command == "session") return args.size() == 1 ? session() : usage();

    std::string callArgs = args.size() == 3 ? args[2] : "[]";
    if (callArgs == "-") {
        auto read = readAll(std::cin, kMaxLine);
        if (!read) {
            std::cerr << "zelnorctl: the arguments on standard input are longer than " << kMaxLine << " bytes\n";
            return 2;
        }
        callArgs = std::move(*read);
    } else if (carriesSecret(args[1], callArgs)) {
        std::cerr << "zelnorctl: " << args[1]
                  << " takes a token or a code, which a command line shows to every user of this machine.\n"
                     "Give the arguments on standard input instead:\n"
                     "  zelnorctl call "
                  << args[1]
                  << " - < file-with-the-json-array\n"
                     "or use zelnorctl session.\n";
        return 2;
    }
    App app;
    app.tunnel.service = tunnelsvc::openServiceLink;
    platform::onEndRequest([&app] { app.shutdown(nullptr); });
    auto result = callMethod(app, args[1], std::string_view(callArgs));
    app.shutdown(nullptr);
    if (!result) {
        const Failure f = readRejection(result.error().message);
        std::cerr << f.message << "\n";
        if (!f.details.empty()) std::cerr << f.details << "\n";
        return result.error().kind == CallError::Kind::UnknownMethod ? 2 : 1;
    }
    std::cout << *result << "\n";
    return 0;
}
