/*
 * Watches one core run with up to three detached threads: a poller that turns controller
 * connections into traffic figures while someone keeps calling look, a checker that runs delay
 * tests and calls onUnhealthy at most once, and an end waiter that polls WatchStart and reports
 * the run's end. All of them share one mutex and condition variable. These guard the stop flag,
 * the figures, the pending look, the network-change state and the live-thread count that
 * waitFinished waits on. The same code also sorts a core's last output into failure classes and
 * builds the messages shown for an old or refusing core.
 */
#include "core/tunnel_watch.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <thread>

namespace zelnor::core {

void recordCheck(TunnelHealth& health, const DelayResult& result) {
    switch (result.verdict) {
        case DelayResult::Verdict::None:
            return;
        case DelayResult::Verdict::Carried:
            // A carried check resets the consecutive-failure count. A failed one adds to it and
            // clears the delay. A None verdict leaves the last health unchanged.
            health = {.checked = true, .ok = true, .delayMs = result.ms, .failures = 0};
            return;
        case DelayResult::Verdict::Failed:
            health = {.checked = true, .ok = false, .delayMs = 0, .failures = health.failures + 1};
            return;
    }
}

std::shared_ptr<TunnelWatch> TunnelWatch::start(Options options) {
    std::shared_ptr<TunnelWatch> w(new TunnelWatch(std::move(options)));
    const bool control = !w->options_.controller.empty();
    if (control) w->control_ = std::make_unique<ControlClient>(w->options_.controller, w->options_.secret, w->options_.testTimeout);
    // The count is set before any thread starts, so waitFinished cannot see zero while threads are
    // still launching; each loop decrements it through threadDone.
    w->threads_ = (control ? 2 : 0) + (w->options_.core ? 1 : 0);
    if (control) {
        std::thread([w] { w->pollLoop(); }).detach();
        std::thread([w] { w->checkLoop(); }).detach();
    }
    if (w->options_.core) std::thread([w] { w->endLoop(); }).detach();
    return w;
}

bool TunnelWatch::runGoesOn() const {
    {
        std::lock_guard lock(m_);
        if (stopped_) return false;
    }
    // Also false once the core manager's current run is no longer the one this watch was made for.
    return !options_.core || options_.core->RunId() == options_.run;
}

bool TunnelWatch::pause(std::chrono::milliseconds d) const {
    std::unique_lock lock(m_);
    return !cv_.wait_for(lock, d, [&] { return stopped_; });
}

void TunnelWatch::threadDone() {
    std::lock_guard lock(m_);
    --threads_;
    cv_.notify_all();
}

void TunnelWatch::pollLoop() {
    TrafficMeter meter(options_.gameProcesses);
    // Example: with a 2 s poll interval, 6 s without a look sends the poller idle.
    const auto idleAfter = 3 * options_.pollInterval;
    for (;;) {
        {
            std::unique_lock lock(m_);
            if (!cv_.wait_for(lock, idleAfter, [&] { return stopped_ || lookPending_; })) {
                // Nobody looks (the window is gone to the tray): the figures would only grow
                // stale, and the list is not read again until someone looks.
                figures_.traffic = {};
                current_ = false;
                meter.pause();
                // This wait has no timeout. lastReading_ is left untouched while idle, so the
                // first look afterwards always finds it stale enough to ask for a reading.
                cv_.wait(lock, [&] { return stopped_ || lookPending_; });
            }
            if (stopped_) break;
            lookPending_ = false;
            lastReading_ = std::chrono::steady_clock::now();
        }
        if (!runGoesOn()) break;
        meter.begin();
        // Read without the lock, so look, figures and stop are not held up by the controller. A
        // failed read drops the meter's partial pass and publishes empty figures.
        auto reading = control_->readConnections(options_.nodeTag, [&](const ConnectionView& c) { meter.add(c); });
        TrafficFigures f;  // not known unless the answer was usable
        if (reading) f = meter.end(TrafficMeter::Clock::now(), *reading);
        else meter.drop();
        {
            std::lock_guard lock(m_);
            if (stopped_) break;
            figures_.traffic = std::move(f);
            current_ = true;
            ++readings_;
        }
        cv_.notify_all();
    }
    threadDone();
}

void TunnelWatch::look() {
    std::unique_lock lock(m_);
    if (stopped_ || !control_) return;
    const auto now = std::chrono::steady_clock::now();
    // Readings are throttled. With a 2 s interval, looks 0.4 s and 0.9 s after a reading ask for
    // nothing, while one at 1.2 s wakes the poller.
    if (!lastReading_ || now - *lastReading_ >= options_.pollInterval / 2) {
        lookPending_ = true;
        cv_.notify_all();
    }
    // While the figures are not current (first look, or after idling), the caller blocks up to
    // firstLookWait until readings_ moves, so it sees a fresh reading.
    if (current_) return;
    const auto seen = readings_;
    cv_.wait_for(lock, options_.firstLookWait, [&] { return stopped_ || readings_ != seen; });
}

void TunnelWatch::checkLoop() {
    bool afterChange = false;  // checks since a network change, until one passes
    int changeFailures = 0;
    // onUnhealthy is called at most once for the whole life of this watch.
    bool acted = false;
    while (runGoesOn()) {
        const DelayResult result = control_->delay(options_.nodeTag, options_.testUrl);
        std::int64_t failures = 0;
        {
            std::lock_guard lock(m_);
            if (stopped_) break;
            recordCheck(figures_.health, result);
            failures = figures_.health.failures;
        }
        bool act = false, becauseOfChange = false;
        if (result.verdict == DelayResult::Verdict::Failed) {
            // Just after a network change, two failures since the change are enough, whatever
            // failuresToAct says and without directFails. Otherwise the consecutive count must
            // reach failuresToAct and directFails, when given, must return true. Example: with
            // failuresToAct 3 the watch acts on the third failure in a row.
            if (afterChange && ++changeFailures >= 2) act = becauseOfChange = true;
            else if (!afterChange && failures >= options_.failuresToAct && (!options_.directFails || options_.directFails()))
                act = true;
        } else if (result.verdict == DelayResult::Verdict::Carried) {
            afterChange = false;
            changeFailures = 0;
        }
        if (act && !acted && options_.onUnhealthy) {
            acted = true;
            afterChange = false;
            // Checked again because the delay test may have outlasted the run; the callback runs
            // without the lock.
            if (runGoesOn()) options_.onUnhealthy(becauseOfChange);
        }
        bool changed = false;
        // While a change is unsettled, checks come at most every settle period instead of every
        // checkInterval.
        const auto wait = afterChange ? std::min(options_.checkInterval, options_.settle) : options_.checkInterval;
        if (!pauseForCheck(wait, changed)) break;
        if (changed) {
            afterChange = true;
            changeFailures = 0;
        }
    }
    threadDone();
}

void TunnelWatch::networkChanged() {
    std::lock_guard lock(m_);
    const auto now = std::chrono::steady_clock::now();
    // firstChange_ marks the start of a burst and stays until pauseForCheck consumes it;
    // lastChange_ moves with every change.
    if (!changePending_) firstChange_ = now;
    changePending_ = true;
    lastChange_ = now;
    cv_.notify_all();
}

bool TunnelWatch::pauseForCheck(std::chrono::milliseconds d, bool& changed) {
    std::unique_lock lock(m_);
    changed = false;
    if (!cv_.wait_for(lock, d, [&] { return stopped_ || changePending_; })) return true;
    if (stopped_) return false;
    // Changes come in bursts (a link, then its addresses, then its routes): wait for quiet.
    for (;;) {
        // Quiet means settle has passed since the last change, but a burst never pushes the check
        // past settleMax from its first change. Example: with settle 2 s and settleMax 10 s,
        // changes at 0, 1 and 1.5 s end the wait at 3.5 s, while a change every second ends it at
        // 10 s.
        const auto until = std::min(lastChange_ + options_.settle, firstChange_ + options_.settleMax);
        if (std::chrono::steady_clock::now() >= until) break;
        // Only stop ends this wait early. Changes that arrive meanwhile move lastChange_ and are
        // picked up when the bound is recomputed.
        cv_.wait_until(lock, until, [&] { return stopped_; });
        if (stopped_) return false;
    }
    changePending_ = false;
    changed = true;
    return true;
}

void TunnelWatch::endLoop() {
    // Short waits, so that a stopped watch lets go soon. The owner stops the watch before it
    // stops the run or starts another, and onEnded checks that the watch is still its own.
    for (;;) {
        {
            std::lock_guard lock(m_);
            if (stopped_) break;
        }
        // Each call waits at most 250 ms and yields an error only once the run has ended.
        if (auto ended = options_.core->WatchStart(std::chrono::milliseconds(250))) {
            bool stopped;
            {
                std::lock_guard lock(m_);
                stopped = stopped_;
            }
            // The stop flag is read again after the wait, and onEnded runs outside the lock, so a
            // watch its owner has stopped reports nothing.
            if (!stopped && options_.onEnded) options_.onEnded(*ended);
            break;
        }
    }
    threadDone();
}

void TunnelWatch::stop() {
    std::lock_guard lock(m_);
    stopped_ = true;
    // The condition waits in pollLoop, checkLoop and look all test stopped_, so this wakes them.
    // endLoop notices within its 250 ms slice.
    cv_.notify_all();
}

bool TunnelWatch::finished() const {
    std::lock_guard lock(m_);
    return threads_ == 0;
}

void TunnelWatch::waitFinished() const {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return threads_ == 0; });
}

TunnelFigures TunnelWatch::figures() const {
    std::lock_guard lock(m_);
    return figures_;
}

void TunnelWatchSet::add(std::shared_ptr<TunnelWatch> watch) {
    std::lock_guard lock(m_);
    std::erase_if(watches_, [](const auto& w) { return w->finished(); });
    watches_.push_back(std::move(watch));
}

void TunnelWatchSet::stopAll() {
    std::lock_guard lock(m_);
    for (auto& w : watches_) w->stop();
}

TunnelWatchSet::~TunnelWatchSet() {
    std::vector<std::shared_ptr<TunnelWatch>> all;
    {
        std::lock_guard lock(m_);
        all.swap(watches_);
    }
    // Stopping every watch before waiting on any lets their threads wind down together; the
    // waiting happens off the lock.
    for (auto& w : all) w->stop();
    for (auto& w : all) w->waitFinished();
}

namespace {
std::string lowered(std::string_view output) {
    std::string text(output);
    // The cast to unsigned char keeps std::tolower defined for bytes above 127.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}
template <std::size_t N, std::size_t M>
bool anyRow(const std::string& text, const std::array<std::array<std::string_view, M>, N>& rows) {
    // A row matches when each of its non-empty parts occurs somewhere in the text, and one
    // matching row is enough. Example: a line holding both "configure tun interface" and "Access
    // is denied" matches the first rights row once lowered.
    return std::any_of(rows.begin(), rows.end(), [&](const auto& row) {
        return std::all_of(row.begin(), row.end(),
                           [&](std::string_view part) { return part.empty() || text.find(part) != std::string::npos; });
    });
}
}  // namespace

bool lacksTunRights(std::string_view output) {
    const std::string text = lowered(output);
    // Each row: everything it names must appear. The first part ties the refusal to the adapter.
    static constexpr std::array<std::array<std::string_view, 2>, 9> rows{{
        {"configure tun interface", "access is denied"},    // Windows without administrator rights
        {"configure tun interface", "access denied"},
        {"configure tun interface", "requires elevation"},
        {"wintun", "access is denied"},
        {"tun", "requires administrator"},
        {"configure tun interface", "operation not permitted"},  // Linux without CAP_NET_ADMIN
        {"configure tun interface", "permission denied"},
        {"/dev/net/tun", "operation not permitted"},
        {"/dev/net/tun", "permission denied"},
    }};
    return anyRow(text, rows);
}

std::string classifyCoreEnd(std::string_view output) {
    // Classes are tried in a fixed order and the first match wins. Output that shows both a rights
    // refusal and a config error is reported as "rights". No match gives an empty string.
    if (lacksTunRights(output)) return "rights";
    const std::string text = lowered(output);
    // Each row: everything it names must appear (an empty part matches anything).
    static constexpr std::array<std::array<std::string_view, 2>, 5> portTaken{{
        {"external controller listen error", ""},
        {"clash-api", "address already in use"},
        {"clash-api", "only one usage of each socket address"},
        {"controller", "bind: address already in use"},
        {"controller", "an attempt was made to access a socket"},
    }};
    if (anyRow(text, portTaken)) return "port-taken";
    static constexpr std::array<std::array<std::string_view, 2>, 6> adapterBusy{{
        {"configure tun interface", "file exists"},
        {"configure tun interface", "device or resource busy"},
        {"configure tun interface", "already exists"},
        {"wintun", "already exists"},
        {"create tun", "cannot create a file when that file already exists"},
        {"tun", "the object already exists"},
    }};
    if (anyRow(text, adapterBusy)) return "adapter-busy";
    static constexpr std::array<std::array<std::string_view, 2>, 14> config{{
        // A release's stop on a feature it no longer takes.
        {"is deprecated in sing-box", ""},
        {"removed in sing-box", ""},
        {"to continuing using this feature", ""},
        {"missing domain resolver", ""},
        {"decode config", ""},
        {"read config", ""},
        {"parse config", ""},
        {"unknown field", ""},
        {"legacy tun address fields", ""},
        {"outbound not found", ""},
        {"duplicate outbound tag", ""},
        {"missing server address", ""},
        {"unknown inbound type", ""},
        {"unknown outbound type", ""},
    }};
    if (anyRow(text, config)) return "config";
    return "";
}

namespace {
std::string named(std::string_view version) {
    // An empty version gets a fixed parenthesized phrase instead of a number.
    return version.empty() ? std::string("(نسخه نامشخص)") : "نسخه " + std::string(version);
}
}  // namespace

std::string coreTooOldText(std::string_view version) {
    // Names the core's release and gives kOldestRelease as the lowest release to install.
    return "هسته تانل " + named(version) + " قدیمی است و این برنامه با آن کار نمی‌کند. نسخه " +
           std::string(kOldestRelease) + " یا جدیدتر هسته تانل را نصب کنید.";
}

std::string configRefusedText(std::string_view version) {
    // Names a fixed release range instead of kOldestRelease.
    return "هسته تانل " + named(version) +
           " پیکربندی این اتصال را نپذیرفت. برنامه را به‌روز کنید یا نسخه‌ای از هسته تانل بین 1.11 و 1.14 نصب کنید.";
}

}  // namespace zelnor::core
