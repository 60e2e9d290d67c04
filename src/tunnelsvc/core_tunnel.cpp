/*
 * Keeps one tunnel core running for the current connect and restarts it when it dies. connect
 * starts the core under startMu_ and then watches it; the watch reports the core's end to ended,
 * which schedules a delayed restart through the restart policy until the policy gives up and state
 * becomes "ended". Every connect and disconnect bumps generation_, and any start or restart from
 * an older generation stops what it started and leaves nothing behind. startMu_ allows only one
 * start at a time, and the slow core start runs without mu_ held.
 */
#include "tunnelsvc/core_tunnel.h"

#include "singbox/config.h"

namespace zelnor::tunnelsvc {

CoreTunnel::CoreTunnel(Options options) : options_(std::move(options)) {}

// Pending restarts are cancelled first so that none starts a core after disconnect has stopped it.
// stopAll then waits for the watches.
CoreTunnel::~CoreTunnel() {
    restarts_.cancel();
    disconnect();
    watches_.stopAll();
}

Result<void> CoreTunnel::connect(const Connect& c) {
    std::unique_lock serial(startMu_);
    std::uint64_t generation;
    const core::TunnelTarget target{c.processNames, c.server, c.port, c.hopPorts, c.password};
    {
        std::lock_guard lock(mu_);
        // Cancels any pending restart and stops the old watch before the new generation begins, so
        // the old core's end cannot trigger a restart.
        retire();
        generation = ++generation_;
        target_ = target;
        tries_ = 0;
        waitedForAdapter_ = false;
        state_ = "connecting";
    }
    std::unique_lock lock(mu_, std::defer_lock);
    // mu_ is released for the start itself; start returns holding it, so the rest of connect,
    // including the state_ writes, runs under mu_.
    auto started = start(generation, target, false, lock);
    // nullopt means a disconnect or a newer connect took over while the core was starting.
    if (!started) return fail(core::kStartError, Error(core::kStartCancelled));
    if (!*started) {
        state_ = "idle";
        return std::unexpected(started->error());
    }
    watch(**started);
    return {};
}

std::optional<Result<core::StartedCore>> CoreTunnel::start(std::uint64_t generation, const core::TunnelTarget& target,
                                                          bool newPort, std::unique_lock<std::mutex>& lock) {
    // The callback lets startTunnelCore abandon its wait as soon as the generation has moved on.
    auto started = core::startTunnelCore(*options_.core, target, options_.start, newPort, [this, generation] {
        std::lock_guard l(mu_);
        return generation_ != generation;
    });
    lock.lock();
    if (generation_ != generation) {
        // Ended or replaced while it started: nothing of it may stay.
        if (started) (void)options_.core->Stop();
        return std::nullopt;
    }
    return started;
}

void CoreTunnel::disconnect() {
    {
        std::lock_guard lock(mu_);
        ++generation_;
        retire();
        state_ = "idle";
    }
    (void)options_.core->Stop();
}

std::string CoreTunnel::state() {
    std::lock_guard lock(mu_);
    return state_;
}

Error CoreTunnel::endedHow() {
    std::lock_guard lock(mu_);
    return endedHow_;
}

Result<Figures> CoreTunnel::live() {
    std::shared_ptr<core::TunnelWatch> w;
    {
        std::lock_guard lock(mu_);
        if (state_ != "connected" || !watch_) return fail("the tunnel is not connected");
        w = watch_;
    }
    w->look();
    const core::TrafficFigures t = w->figures().traffic;
    if (!t.known) return fail("no figures from the core yet");
    return Figures{t.uploadBytes, t.downloadBytes};
}

void CoreTunnel::watch(const core::StartedCore& started) {
    auto w = core::watchOptions(options_.core, started, target_.processes,
                                {options_.testUrl, options_.trafficInterval, options_.healthInterval,
                                 options_.start.healthTimeout});
    // The callback carries this run's id, so an end reported by a watch that has since been
    // retired or replaced is dropped in ended.
    w.onEnded = [this, run = started.run](const Error& how) { ended(run, how); };
    watch_ = core::TunnelWatch::start(std::move(w));
    watchRun_ = started.run;
    watches_.add(watch_);
    upSince_ = core::Clock::now();
    state_ = "connected";
}

void CoreTunnel::retire() {
    restarts_.cancel();
    if (watch_) watch_->stop();
    watch_.reset();
    watchRun_ = 0;
}

void CoreTunnel::ended(std::uint64_t run, const Error& how) {
    std::lock_guard lock(mu_);
    if (watchRun_ != run) return;  // stopped on request, or replaced
    retire();
    // A run that stayed up long enough was healthy: this death counts its tries anew.
    if (core::Clock::now() - upSince_ >= options_.restarts.healthyReset) {
        tries_ = 0;
        waitedForAdapter_ = false;
    }
    options_.core->Note(how.message());
    // The end's kind picks the restart policy's step, and for a rights failure the details show
    // the core's rights instead of its output.
    const std::string kind = core::classifyCoreEnd(how.message());
    scheduleRestart(Error(how.message(), kind, kind == "rights" ? core::rightsDetails(*options_.core)
                                                                : options_.core->LastOutput()));
}

void CoreTunnel::scheduleRestart(const Error& how) {
    // A start that failed at once or was not ready in time is one more try like any other.
    const std::string kind = how.kind() == "ended-at-once" || how.kind() == "not-ready" ? "" : how.kind();
    const core::RestartStep step = core::nextRestart(options_.restarts, kind, tries_, waitedForAdapter_);
    if (step.giveUp) {
        state_ = "ended";
        endedHow_ = how;
        tries_ = 0;
        return;
    }
    if (kind == "adapter-busy") waitedForAdapter_ = true;
    ++tries_;
    state_ = "connecting";
    // The captured generation makes the timed restart do nothing if a disconnect or connect
    // happens before it fires.
    const std::uint64_t generation = generation_;
    restarts_.after(step.wait, [this, generation, port = step.newControlPort] { restart(generation, port); });
}

void CoreTunnel::restart(std::uint64_t generation, bool newPort) {
    std::unique_lock serial(startMu_);
    core::TunnelTarget target;
    {
        std::lock_guard lock(mu_);
        if (generation_ != generation) return;  // a disconnect or a new connect came first
        target = target_;
    }
    std::unique_lock lock(mu_, std::defer_lock);
    auto started = start(generation, target, newPort, lock);
    if (!started) return;
    if (*started) {
        watch(**started);
        return;
    }
    // start left mu_ locked here, as scheduleRestart needs, so a failed restart simply counts as
    // one more try.
    options_.core->Note(started->error().message());
    scheduleRestart(started->error());
}

}  // namespace zelnor::tunnelsvc
