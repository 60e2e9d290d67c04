#pragma once
// The live measurement of a run's tunnel node: a TCP connect probe every few seconds,
// the last 16 results kept for the page's figures.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "network/latency.h"

namespace zelnor::core {

struct ProbeFigures {
    std::int64_t jitterMs = 0;  // mean absolute difference of consecutive successful samples
    std::int64_t sent = 0;      // results kept
    std::int64_t lost = 0;      // kept results that measured nothing
    std::vector<std::int64_t> history;  // the successful samples, oldest first
    bool answered = false;              // the node has answered at least once
};

// The last kSize results; a result of 0 or less (an error or a 0 ms connect) is a loss,
// but only once the node has answered: a node that never answers this probe (one that
// takes the tunnel over UDP only, say) says nothing about loss.
class ProbeWindow {
public:
    static constexpr std::size_t kSize = 16;
    void add(std::int64_t ms);
    ProbeFigures figures() const;

private:
    std::deque<std::int64_t> results_;
    bool answered_ = false;
};

class Prober : public std::enable_shared_from_this<Prober> {
public:
    using Measure = std::function<Latency(const std::string& host, std::int64_t port, std::chrono::nanoseconds limit)>;
    struct Options {
        std::string host;
        std::int64_t port = 0;
        std::chrono::milliseconds interval{2000};
        std::chrono::nanoseconds limit{std::chrono::seconds(2)};
        Measure measure;                      // null: MeasureLatency
        std::function<bool()> runIsCurrent;   // the prober ends once this turns false
        // Each positive measurement, on the prober's thread.
        std::function<void(Prober&, std::int64_t ms)> onMeasured;
    };

    // Starts the prober's thread; the first probe goes out at once.
    static std::shared_ptr<Prober> start(Options options);

    void stop();  // never waits
    bool stopped() const;
    bool finished() const;
    void waitFinished() const;
    ProbeFigures figures() const;

private:
    explicit Prober(Options options) : options_(std::move(options)) {}
    void loop();

    Options options_;
    mutable std::mutex m_;
    mutable std::condition_variable cv_;
    bool stopped_ = false;
    bool finished_ = false;
    ProbeWindow window_;
};

// The probers an owner started. Its destructor stops them and waits for their threads,
// so that none outlives what its callback touches.
class ProberSet {
public:
    ProberSet() = default;
    ProberSet(const ProberSet&) = delete;
    ProberSet& operator=(const ProberSet&) = delete;
    ~ProberSet();
    void add(std::shared_ptr<Prober> prober);
    void stopAll();

private:
    std::mutex m_;
    std::vector<std::shared_ptr<Prober>> probers_;
};

}  // namespace zelnor::core
