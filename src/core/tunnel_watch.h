#pragma once
// What a run of the tunnel core is doing, watched from background threads: the game's
// traffic through the node (only while someone looks), the core's delay test through the
// node (every 10 s) and the run's end. Readers take the latest figures; only a look that
// finds none current waits, briefly, for the reading it asked for.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/control.h"
#include "core/manager.h"

namespace zelnor::core {

struct TunnelHealth {
    bool checked = false;       // the core gave a verdict on at least one test in this run
    bool ok = false;            // the last verdict: the node carried the test
    std::int64_t delayMs = 0;   // full-path delay of the last good test, 0 otherwise
    std::int64_t failures = 0;  // failed tests in a row
};

struct TunnelFigures {
    TrafficFigures traffic;
    TunnelHealth health;
};

// Folds one delay test into the health figures; no verdict says nothing about the tunnel
// and changes nothing.
void recordCheck(TunnelHealth& health, const DelayResult& result);

class TunnelWatch : public std::enable_shared_from_this<TunnelWatch> {
public:
    struct Options {
        // The control interface; an empty controller: no traffic or health figures.
        std::string controller;
        std::string secret;
        std::string nodeTag;
        std::string testUrl;
        std::vector<std::string> gameProcesses;
        // The rhythm at which a reader looks (the page asks every 2 s): each look brings a
        // reading of the connection list, but looks closer together than half of this
        // share one. After three of these without a look the figures go, until the next.
        std::chrono::milliseconds pollInterval{2000};
        // How long a look that finds no current figures waits for its reading.
        std::chrono::milliseconds firstLookWait{300};
        std::chrono::milliseconds checkInterval{10000};
        std::chrono::milliseconds testTimeout{5000};
        // The run watched; when it ends by itself, onEnded gets how, quoting its last output.
        std::shared_ptr<CoreManager> core;
        std::uint64_t run = 0;
        std::function<void(const Error& how)> onEnded;
        // The health verdicts acted on: `failuresToAct` failed tests in a row while
        // directFails() says the direct probe gets no answer either, or two failed tests in a
        // row after a network change or resume. Called once per watch, on its check thread.
        std::function<void(bool afterNetworkChange)> onUnhealthy;
        std::function<bool()> directFails;  // null: taken as failing too
        std::int64_t failuresToAct = 3;
        // After a change the network must be still this long (at most settleMax) before the check.
        std::chrono::milliseconds settle{3000};
        std::chrono::milliseconds settleMax{10000};
    };

    static std::shared_ptr<TunnelWatch> start(Options options);

    void stop();  // never waits
    // Someone reads the traffic figures: the connection list is read for them. Returns at
    // once while the figures are current, else after the reading (or firstLookWait).
    void look();
    // The network changed or the system resumed: check as soon as the network is still.
    void networkChanged();
    void waitFinished() const;
    bool finished() const;
    TunnelFigures figures() const;

private:
    explicit TunnelWatch(Options options) : options_(std::move(options)) {}
    void pollLoop();
    void checkLoop();
    void endLoop();
    bool runGoesOn() const;  // not stopped and the run still current
    bool pause(std::chrono::milliseconds d) const;  // false once stopped
    // Waits out `d` or, after a network change, until the network is still; false once
    // stopped, and `changed` says whether a change ended the wait.
    bool pauseForCheck(std::chrono::milliseconds d, bool& changed);
    void threadDone();

    Options options_;
    std::unique_ptr<ControlClient> control_;
    mutable std::mutex m_;
    mutable std::condition_variable cv_;
    bool stopped_ = false;
    int threads_ = 0;
    TunnelFigures figures_;
    // The traffic reading: asked for by a look, the start of the last one, how many ended,
    // and whether figures_.traffic is from a reading someone is still looking at.
    bool lookPending_ = false;
    std::optional<std::chrono::steady_clock::time_point> lastReading_;
    std::uint64_t readings_ = 0;
    bool current_ = false;
    bool changePending_ = false;
    std::chrono::steady_clock::time_point firstChange_{}, lastChange_{};
};

// The watches an owner started; its destructor stops them and waits for their threads,
// so that none outlives what its callback touches.
class TunnelWatchSet {
public:
    TunnelWatchSet() = default;
    TunnelWatchSet(const TunnelWatchSet&) = delete;
    TunnelWatchSet& operator=(const TunnelWatchSet&) = delete;
    ~TunnelWatchSet();
    void add(std::shared_ptr<TunnelWatch> watch);
    void stopAll();

private:
    std::mutex m_;
    std::vector<std::shared_ptr<TunnelWatch>> watches_;
};

// Whether the core's output says it could not create the TUN adapter for lack of rights
// (administrator on Windows, CAP_NET_ADMIN or root on Linux).
bool lacksTunRights(std::string_view output);

// What the output of a core that ended says about why, as a failure kind: "rights",
// "config" (configuration refused), "port-taken" (its control port), "adapter-busy" (the
// adapter name still held by a left-over adapter), or "" when it names none of these.
// A release stopping on a feature it has deprecated or removed counts as "config".
std::string classifyCoreEnd(std::string_view output);

// Persian explanations that name the core's release (`version`: "1.13.2"; empty when it
// could not be read) and what to do. Plain text with no Latin words and no ": ", so that
// the page shows it whole as the failure's own text.
std::string coreTooOldText(std::string_view version);
std::string configRefusedText(std::string_view version);
// Whether starting the same configuration again can mend a failure of this kind.
inline bool cannotBeMendedByRestart(std::string_view kind) {
    return kind == "rights" || kind == "config" || kind == "core-missing";
}

}  // namespace zelnor::core
