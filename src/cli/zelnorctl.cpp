// zelnorctl: runs the bound methods from a terminal, exactly as the page calls them.
#include <cstdio>
#include <iostream>
#include <string>

#include "app/app.h"
#include "app/methods.h"

namespace {
int usage() {
    std::cerr << "usage: zelnorctl call <Method> ['<JSON array of arguments>']\n"
                 "       zelnorctl methods\n";
    return 2;
}
}  // namespace

int main(int argc, char** argv) {
    using namespace zelnor;
    if (argc < 2) return usage();
    const std::string command = argv[1];
    if (command == "methods") {
        for (const auto& m : boundMethods()) std::cout << m.name << " " << m.arity << "\n";
        return 0;
    }
    if (command != "call" || argc < 3 || argc > 4) return usage();

    App app;
    auto result = callMethod(app, argv[2], argc == 4 ? std::string_view(argv[3]) : std::string_view("[]"));
    app.shutdown(nullptr);
    if (!result) {
        std::cerr << result.error().message << "\n";
        return result.error().kind == CallError::Kind::UnknownMethod ? 2 : 1;
    }
    std::cout << *result << "\n";
    return 0;
}
