// The window process: started by the application process with the descriptor of its
// channel; `--minimized` maps the window minimised, `--held` keeps it off screen until the
// application says show, `--await-page` until the page has restored the account it is given.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "shell/run.h"

int main(int argc, char** argv) {
    using namespace zelnor;
    std::vector<std::string> args;
    int channel = -1;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--channel-fd" && i + 1 < argc) channel = std::atoi(argv[++i]);
        else args.push_back(a);
    }
    if (channel < 0) {
        std::cerr << "zelnor-window: started by zelnor only (--channel-fd)\n";
        return 2;
    }
    const bool held = std::erase(args, "--held") > 0;
    const bool awaitPage = std::erase(args, "--await-page") > 0;
    shell::ShellConfig config = shell::clientShellConfig(args);
    config.startHeld = held;
    config.awaitPage = awaitPage;
    // A failure is told to the application process, which reports it.
    auto r = shell::runWindowHost(channel, config);
    std::fflush(nullptr);
    // WebKit's threads end with the process.
    std::_Exit(r ? 0 : 1);
}
