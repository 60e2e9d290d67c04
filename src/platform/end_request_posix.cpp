/*
 * Turns end signals into an orderly shutdown through a pipe. The handler only writes the signal
 * number into it. A detached thread blocks reading that byte, runs the shutdown, then exits with
 * 128 plus that number.
 */
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>

#include "platform/end_request.h"

namespace zelnor::platform {
namespace {
int wakeWrite = -1;

void onSignal(int sig) {
    const int saved = errno;
    const unsigned char n = static_cast<unsigned char>(sig);
    (void)!::write(wakeWrite, &n, 1);  // all a handler may safely do
    errno = saved;
}
}  // namespace

void onEndRequest(std::function<void()> shutdown) {
    static std::once_flag once;
    std::call_once(once, [&] {
        int fds[2];
        // A failed pipe leaves the default signal actions in place, and the spent once flag makes
        // later calls do nothing.
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        wakeWrite = fds[1];
        std::thread([read = fds[0], shutdown = std::move(shutdown)] {
            unsigned char sig = 0;
            // Only EINTR is retried; at end of file or on another error `sig` stays 0 and the
            // status is 128.
            while (::read(read, &sig, 1) < 0 && errno == EINTR) {
            }
            if (shutdown) shutdown();
            ::_exit(128 + sig);
        }).detach();
        struct sigaction action {};
        action.sa_handler = onSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &action, nullptr);
    });
}

}  // namespace zelnor::platform
