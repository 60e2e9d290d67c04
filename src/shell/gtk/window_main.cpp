// The window process: started by the application process with the descriptor of its
// channel; `--minimized` maps the window minimised, `--held` keeps it off screen until the
// application says show, `--await-page` until the page has restored the account it is given.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <signal.h>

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
    // WebKit's network and web processes are started from here: the channel to the
    // application must not reach them.
    const int flags = fcntl(channel, F_GETFD);
    if (flags < 0 || fcntl(channel, F_SETFD, flags | FD_CLOEXEC) != 0) {
        std::cerr << "zelnor-window: no channel on descriptor " << channel << "\n";
        return 2;
    }
    // A write to an application that has gone fails instead of ending this process
    // unasked. A handler rather than SIG_IGN: the processes started from here get the default.
    struct sigaction brokenPipe {};
    brokenPipe.sa_handler = [](int) {};
    sigemptyset(&brokenPipe.sa_mask);
    brokenPipe.sa_flags = SA_RESTART;
    sigaction(SIGPIPE, &brokenPipe, nullptr);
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
