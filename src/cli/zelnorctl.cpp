// zelnorctl: runs the bound methods from a terminal, exactly as the page calls them.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/methods.h"
#include "platform/arguments.h"

namespace {
int usage() {
    std::cerr << "usage: zelnorctl call <Method> ['<JSON array of arguments>']\n"
                 "       zelnorctl session   (lines \"<Method> <JSON array>\" on standard input)\n"
                 "       zelnorctl methods\n";
    return 2;
}

// One line of answer: the text may not break the one-line-per-call framing.
std::string oneLine(std::string text) {
    for (char& c : text) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    return text;
}

// One application for a series of calls, answered line by line, then shut down as the
// window would.
int session() {
    using namespace zelnor;
    App app;
    std::string line;
    while (std::getline(std::cin, line)) {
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
        else std::cout << "error " << oneLine(result.error().message) << std::endl;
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
    if (command == "session") return args.size() == 1 ? session() : usage();
    if (command != "call" || args.size() < 2 || args.size() > 3) return usage();

    App app;
    auto result = callMethod(app, args[1], args.size() == 3 ? std::string_view(args[2]) : std::string_view("[]"));
    app.shutdown(nullptr);
    if (!result) {
        std::cerr << result.error().message << "\n";
        return result.error().kind == CallError::Kind::UnknownMethod ? 2 : 1;
    }
    std::cout << *result << "\n";
    return 0;
}
