#pragma once
// The connection service's tunnel: our core from the service's own folder, its document in
// the service's private folder, started and watched as the client starts and watches it
// (the same start, readiness wait, failure kinds and restart policy).
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/core_start.h"
#include "core/manager.h"
#include "core/tunnel_watch.h"
#include "core/watchdog.h"
#include "tunnelsvc/dispatcher.h"

namespace zelnor::tunnelsvc {

class CoreTunnel : public Tunnel {
public:
    struct Options {
        std::shared_ptr<core::CoreManager> core;
        core::StartSettings start;  // its config.folder is the service's private folder
        core::RestartPolicy restarts;
        std::string testUrl;  // the delay test through the node
        std::chrono::milliseconds trafficInterval{2000};
        std::chrono::milliseconds healthInterval{10000};
    };
    explicit CoreTunnel(Options options);
    ~CoreTunnel() override;  // ends the core and waits for what watches it

    Result<void> connect(const Connect& c) override;
    void disconnect() override;
    std::string state() override;
    Result<Figures> live() override;
    // Why the tunnel ended by itself (kind and the core's last lines), while state() is "ended".
    Error endedHow() override;

private:
    void watch(const core::StartedCore& started);  // under mu_
    void ended(std::uint64_t run, const Error& how);
    void scheduleRestart(const Error& how);  // under mu_
    void restart(std::uint64_t generation, bool newPort);
    // Starts the core for `generation` and comes back holding `lock` (on mu_); nullopt when a
    // disconnect or another connect came first, and then nothing of the start stays.
    std::optional<Result<core::StartedCore>> start(std::uint64_t generation, const core::TunnelTarget& target, bool newPort,
                                                   std::unique_lock<std::mutex>& lock);
    void retire();  // under mu_

    Options options_;
    std::mutex startMu_;  // one start at a time: a connect or a restart
    std::mutex mu_;
    std::string state_ = "idle";
    core::TunnelTarget target_;
    std::uint64_t generation_ = 0;  // counts connects and disconnects; a restart of an older one does nothing
    int tries_ = 0;
    bool waitedForAdapter_ = false;
    core::Clock::time_point upSince_{};
    std::shared_ptr<core::TunnelWatch> watch_;
    std::uint64_t watchRun_ = 0;
    Error endedHow_;
    core::TunnelWatchSet watches_;
    core::DelayedRunner restarts_;  // last: its thread ends first
};

}  // namespace zelnor::tunnelsvc
