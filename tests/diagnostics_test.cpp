/*
 * Tests the game-server latency diagnostics through injected probe functions, so no network is
 * used. A shared Gate makes each probe wait until the expected number are in flight together,
 * which turns parallel running into a yes-or-no result instead of a timing one. The first test
 * checks that GetOfficialGameServerPings keeps table order even when later rows finish first. It
 * also checks how each probe outcome (a latency, zero, an error or an exception) becomes a PingMs
 * and a Status, and that every probe gets port 443 and a 1500 ms limit. Other tests cover the
 * built-in table, ProbeTargets calls running at once on two threads, and GetDiagnostics fetching
 * logs only after the probes and writing an empty log list as a JSON array.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "json/json.h"
#include "network/diagnostics.h"

using namespace zelnor;
using namespace std::chrono_literals;

namespace {

// Lets probes through only once `needed` of them are running at the same time, which
// proves they run in parallel without measuring time. Gives up after a while so a
// sequential implementation fails instead of hanging.
struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    int arrived = 0;
    int needed;
    explicit Gate(int n) : needed(n) {}
    // Counts this caller in, wakes all waiters once the count reaches `needed`, and returns
    // whether it got there within 10 s. With needed = 5 and five parallel callers, the fifth
    // caller's notify releases the other four, and all five return true. If probes run one at a
    // time, the first caller waits the full 10 s and gets false.
    bool pass() {
        std::unique_lock lock(mu);
        if (++arrived >= needed) cv.notify_all();
        // The predicate form returns true at once for the caller that completed the count and for
        // any caller after it, and it ignores spurious wakeups.
        return cv.wait_for(lock, 10s, [&] { return arrived >= needed; });
    }
};

// Tags expected for the five rows of the built-in table, in row order; both table tests index into
// it.
const char* const kTags[] = {"valve", "riot", "blizzard", "ea", "epic"};

}  // namespace

TEST(Diagnostics, RowsInTableOrderProbedInParallelWithTheirOutcome) {
    const auto& table = network::officialGameServers();
    // Per host: how long the probe sleeps, what it returns, whether it throws instead, and the
    // PingMs and Status the row must end up with.
    struct Outcome {
        std::chrono::milliseconds delay;
        Latency result;
        bool throws;
        std::int64_t pingMs;
        const char* status;
    };
    // Later rows finish first.
    const std::map<std::string, Outcome> outcomes = {
        {table[0].Host, {40ms, {60, std::nullopt}, false, 60, "عالی"}},
        {table[1].Host, {30ms, {0, std::nullopt}, false, 0, "ناموفق"}},
        {table[2].Host, {20ms, {-1, Error("dial tcp: i/o timeout")}, false, 0, "ناموفق"}},
        {table[3].Host, {10ms, {1, std::nullopt}, false, 1, "عالی"}},
        {table[4].Host, {0ms, {}, true, 0, "ناموفق"}},
    };
    // All five probes must be inside the gate together. The outcomes cover a normal latency of 60,
    // a zero latency with no error, an error carrying -1, a latency of 1, and a throwing probe.
    // The zero, error and throw cases are all expected to come out as ping 0 with the failure
    // status.
    Gate gate(5);
    std::mutex mu;
    bool allAtOnce = true;
    std::vector<std::pair<std::int64_t, std::chrono::nanoseconds>> calls;
    // Passes the gate first, then records its port and limit under `mu` because the five calls run
    // on different threads, then sleeps so that later rows return first.
    auto probe = [&](const std::string& host, std::int64_t port, std::chrono::nanoseconds limit) -> Latency {
        const bool together = gate.pass();
        const auto& o = outcomes.at(host);
        {
            std::lock_guard lock(mu);
            // One probe that timed out in the gate is enough to clear the flag for good.
            allAtOnce = allAtOnce && together;
            calls.emplace_back(port, limit);
        }
        std::this_thread::sleep_for(o.delay);
        // The exception must not escape GetOfficialGameServerPings: five rows still come back, and
        // this one is expected as a failure.
        if (o.throws) throw std::runtime_error("probe broke");
        return o.result;
    };

    // Completion order is the reverse of table order, so rows matching table order show that
    // results are placed by index rather than appended as probes finish.
    const auto rows = network::GetOfficialGameServerPings(probe);
    EXPECT_TRUE(allAtOnce) << "the five probes did not run at the same time";
    ASSERT_EQ(rows.size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) {
        const auto& o = outcomes.at(table[i].Host);
        EXPECT_EQ(rows[i].Tag, kTags[i]);
        EXPECT_EQ(rows[i].Name, table[i].Name);
        EXPECT_EQ(rows[i].Port, 443);
        EXPECT_EQ(rows[i].PingMs, o.pingMs) << kTags[i];
        EXPECT_EQ(rows[i].Status, o.status) << kTags[i];
    }
    // The calls themselves are checked too, not only the rows: each probe got port 443 and a 1500
    // ms limit.
    ASSERT_EQ(calls.size(), 5u);
    for (const auto& [port, limit] : calls) {
        EXPECT_EQ(port, 443);
        EXPECT_EQ(limit, 1500ms);
    }
    EXPECT_EQ(table[0].PingMs, 0);  // the built-in table is untouched
    EXPECT_EQ(table[0].Status, "");
}

TEST(Diagnostics, BuiltInTableNamesFivePublishersByIpv4OnPort443) {
    const char* const names[] = {"Valve / CS2 (EU West - Frankfurt)", "Riot Games / Valorant (EU Central)",
                                 "Blizzard / Battle.net (Europe)", "EA / Apex Legends & FIFA (Europe)",
                                 "Epic Games / Fortnite (EU)"};
    const auto& table = network::officialGameServers();
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(table[i].Tag, kTags[i]);
        EXPECT_EQ(table[i].Name, names[i]);
        EXPECT_EQ(table[i].Port, 443);
        unsigned a, b, c, d;
        char rest;
        // Exactly four conversions must succeed. A fifth into `rest` would mean text after the
        // address, and a host name fails the first %u, so only a dotted-quad IPv4 literal returns
        // 4.
        EXPECT_EQ(std::sscanf(table[i].Host.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &rest), 4) << table[i].Host;
        EXPECT_TRUE(a <= 255 && b <= 255 && c <= 255 && d <= 255) << table[i].Host;
    }
}

TEST(Diagnostics, OverlappingCallsEachGetTheirOwnRows) {
    // Five targets whose host encodes the call number and the row index as 10.0.<call>.<i>, so the
    // probe can work out a distinct answer from the host alone.
    auto rowsFor = [](int call) {
        std::vector<GameServerTarget> rows;
        for (int i = 0; i < 5; ++i)
            rows.push_back({"t" + std::to_string(i), "", "10.0." + std::to_string(call) + "." + std::to_string(i), 443, 0, ""});
        return rows;
    };
    Gate gate(10);  // both calls' probes in flight at once
    std::atomic<bool> overlapped{true};
    auto probe = [&](const std::string& host, std::int64_t, std::chrono::nanoseconds) -> Latency {
        // A false return means fewer than ten probes were ever in flight together, so the two
        // calls did not overlap or a call ran its probes one at a time.
        if (!gate.pass()) overlapped = false;
        unsigned call, i;
        std::sscanf(host.c_str(), "10.0.%u.%u", &call, &i);
        return {static_cast<std::int64_t>(100 * (call + 1) + i), std::nullopt};
    };
    std::vector<GameServerTarget> first, second;
    // One call runs on a second thread while the other runs here, and both share the same probe
    // and gate.
    std::thread other([&] { second = network::ProbeTargets(rowsFor(1), probe); });
    first = network::ProbeTargets(rowsFor(0), probe);
    other.join();
    EXPECT_TRUE(overlapped);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(first[i].PingMs, 100 + i);
        EXPECT_EQ(second[i].PingMs, 200 + i);
        EXPECT_EQ(second[i].Tag, "t" + std::to_string(i));
    }
}

TEST(Diagnostics, LogsAreFetchedOnceTheProbesAreDoneAndNeverNull) {
    std::atomic<int> done{0};
    // Each probe sleeps, so a log fetch started before all probes finish would see `done` below 5.
    auto probe = [&](const std::string&, std::int64_t, std::chrono::nanoseconds) -> Latency {
        std::this_thread::sleep_for(5ms);
        ++done;
        return {20, std::nullopt};
    };
    // Stays -1 if the log callback is never called.
    int doneWhenFetched = -1;
    auto r = network::GetDiagnostics(
        [&] {
            doneWhenFetched = done.load();
            return std::vector<std::string>{"line 1", "<b>line 2</b>"};
        },
        probe);
    EXPECT_EQ(doneWhenFetched, 5);
    EXPECT_EQ(r.Logs, (std::vector<std::string>{"line 1", "<b>line 2</b>"}));

    // An empty log list must still be written as an empty JSON array, not as null or a missing
    // key.
    auto empty = network::GetDiagnostics([] { return std::vector<std::string>{}; }, probe);
    const std::string text = json::write(empty);
    EXPECT_NE(text.find("\"logs\":[]"), std::string::npos) << text;
    // Checks the row's JSON as one piece: ping_ms 20 with the top status right after it and no
    // whitespace between the keys.
    EXPECT_NE(text.find("\"ping_ms\":20,\"status\":\"عالی\""), std::string::npos) << text;
}
