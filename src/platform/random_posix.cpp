/*
 * Fills a buffer of the requested size from getrandom, calling it as many times as needed.
 */
#include "platform/random.h"

#include <cerrno>
#include <cstring>
#include <sys/random.h>

namespace zelnor::platform {

Result<std::string> randomBytes(std::size_t count) {
    std::string out(count, '\0');
    // A call can return fewer bytes than asked, so the loop resumes at done; EINTR retries.
    for (std::size_t done = 0; done < count;) {
        const ssize_t n = ::getrandom(out.data() + done, count - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(std::string("getrandom: ") + std::strerror(errno));
        }
        done += static_cast<std::size_t>(n);
    }
    return out;
}

}  // namespace zelnor::platform
