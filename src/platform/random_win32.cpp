/*
 * Fills a buffer of the requested size from BCryptGenRandom's system-preferred generator, in
 * chunks whose length fits the API's ULONG parameter.
 */
#include "platform/random.h"

#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <climits>
#include <cstdio>

namespace zelnor::platform {

Result<std::string> randomBytes(std::size_t count) {
    std::string out(count, '\0');
    for (std::size_t done = 0; done < count;) {
        // ULONG is 32 bits on Windows, so a chunk is at most 2147483647 bytes; for example,
        // 5000000000 bytes take chunks of 2147483647, 2147483647 and 705032706.
        const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(count - done, ULONG_MAX / 2));
        const NTSTATUS rc = ::BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data() + done), chunk,
                                              BCRYPT_USE_SYSTEM_PREFERRED_RNG);
        // Negative NTSTATUS values are errors; the status is shown as eight hex digits.
        if (rc < 0) {
            char hex[16];
            std::snprintf(hex, sizeof hex, "0x%08lx", static_cast<unsigned long>(rc));
            return fail(std::string("BCryptGenRandom: status ") + hex);
        }
        done += chunk;
    }
    return out;
}

}  // namespace zelnor::platform
