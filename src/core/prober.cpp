/*
 * Runs one detached thread per prober. Each thread measures the node, puts the result into a
 * capped window and sleeps for the interval, until it is stopped or its run stops being current.
 * One mutex guards the stop flag, the finished flag and the window; the measurement and the
 * callback run outside it. ProberSet stops its probers and then waits for each one to finish.
 */
#include "core/prober.h"

#include <cstdlib>
#include <thread>

namespace zelnor::core {

void ProbeWindow::add(std::int64_t ms) {
    // Until the first positive result, non-positive results are dropped rather than counted as
    // losses; after that every result stays. Example: -1, -1, 40, -1 keeps 40, -1.
    if (!answered_ && ms <= 0) return;
    answered_ = true;
    results_.push_back(ms);
    while (results_.size() > kSize) results_.pop_front();
}

ProbeFigures ProbeWindow::figures() const {
    ProbeFigures f;
    f.answered = answered_;
    f.sent = static_cast<std::int64_t>(results_.size());
    for (std::int64_t r : results_) {
        if (r > 0) f.history.push_back(r);
        else ++f.lost;
    }
    // Integer mean of the gaps between consecutive successes: history 10, 30, 20 gives (20 + 10) /
    // 2 = 15. With fewer than two successes jitter stays 0.
    if (f.history.size() >= 2) {
        std::int64_t sum = 0;
        for (std::size_t i = 1; i < f.history.size(); ++i) sum += std::llabs(f.history[i] - f.history[i - 1]);
        f.jitterMs = sum / static_cast<std::int64_t>(f.history.size() - 1);
    }
    return f;
}

std::shared_ptr<Prober> Prober::start(Options options) {
    std::shared_ptr<Prober> p(new Prober(std::move(options)));
    // The thread holds its own shared_ptr, so the prober lives until loop returns even after every
    // caller has dropped it.
    std::thread([p] { p->loop(); }).detach();
    return p;
}

void Prober::loop() {
    const Measure measure = options_.measure ? options_.measure : Measure(MeasureLatency);
    for (;;) {
        {
            std::lock_guard lock(m_);
            if (stopped_) break;
        }
        if (options_.runIsCurrent && !options_.runIsCurrent()) break;
        const Latency l = measure(options_.host, options_.port, options_.limit);
        const std::int64_t ms = !l.error && l.ms > 0 ? l.ms : -1;
        {
            std::lock_guard lock(m_);
            // Checked again because the measurement ran unlocked, so a result that arrives after
            // stop is discarded.
            if (stopped_) break;
            window_.add(ms);
        }
        // Called without the lock, so the callback may call figures or stop without deadlocking.
        if (ms > 0 && options_.onMeasured) options_.onMeasured(*this, ms);
        std::unique_lock lock(m_);
        if (cv_.wait_for(lock, options_.interval, [&] { return stopped_; })) break;
    }
    std::lock_guard lock(m_);
    finished_ = true;
    cv_.notify_all();
}

void Prober::stop() {
    std::lock_guard lock(m_);
    stopped_ = true;
    cv_.notify_all();
}

bool Prober::stopped() const {
    std::lock_guard lock(m_);
    return stopped_;
}

bool Prober::finished() const {
    std::lock_guard lock(m_);
    return finished_;
}

void Prober::waitFinished() const {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return finished_; });
}

ProbeFigures Prober::figures() const {
    std::lock_guard lock(m_);
    return window_.figures();
}

void ProberSet::add(std::shared_ptr<Prober> prober) {
    std::lock_guard lock(m_);
    std::erase_if(probers_, [](const auto& p) { return p->finished(); });
    probers_.push_back(std::move(prober));
}

void ProberSet::stopAll() {
    std::lock_guard lock(m_);
    for (auto& p : probers_) p->stop();
}

ProberSet::~ProberSet() {
    std::vector<std::shared_ptr<Prober>> all;
    {
        std::lock_guard lock(m_);
        all.swap(probers_);
    }
    // All probers are stopped before any is waited on, so their last sleeps end together; the
    // waiting happens off m_ on the swapped-out list.
    for (auto& p : all) p->stop();
    for (auto& p : all) p->waitFinished();
}

}  // namespace zelnor::core
