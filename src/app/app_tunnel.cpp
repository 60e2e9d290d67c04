// The game tunnel. Not built yet: connecting fails.
#include "app/app.h"

namespace zelnor {

Result<ResultMap> App::ConnectGame(std::int64_t, std::string, std::vector<std::string>, std::string, std::int64_t,
                                   std::string) {
    return fail("not available in this build");
}

Result<ResultMap> App::DisconnectGame() { return fail("not available in this build"); }

LiveStatsResponse App::GetLiveStats() {
    LiveStatsResponse r;
    std::lock_guard lock(mu);
    r.PingMs = lastPingMs;
    return r;
}

}  // namespace zelnor
