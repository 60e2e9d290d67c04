#include "network/diagnostics.h"

#include <thread>

namespace zelnor::network {

const std::string kStatusExcellent = "عالی";
const std::string kStatusFailed = "ناموفق";

const std::array<GameServerTarget, 5>& officialGameServers() {
    // The addresses were chosen from memory when this table was written: the build machines
    // have no internet, so none of them could be checked there. Check them before a release.
    static const std::array<GameServerTarget, 5> table{{
        // In Valve's Frankfurt relay block 155.133.226.0/24 (the "fra" site of Steam's
        // datagram relay network).
        {"valve", "Valve / CS2 (EU West - Frankfurt)", "155.133.226.66", 443, 0, ""},
        // The address commonly published by Riot Games for testing the latency to its EU West
        // game servers (Riot's own network 104.160.128.0/19).
        {"riot", "Riot Games / Valorant (EU Central)", "104.160.141.3", 443, 0, ""},
        // An address commonly published for Blizzard's European game servers (Blizzard's own
        // network 185.60.112.0/22).
        {"blizzard", "Blizzard / Battle.net (Europe)", "185.60.112.157", 443, 0, ""},
        // An address in Electronic Arts' own network 159.153.0.0/16; that this host serves its
        // European games is remembered, not verified.
        {"ea", "EA / Apex Legends & FIFA (Europe)", "159.153.64.175", 443, 0, ""},
        // Epic runs its EU game servers in Amazon's Frankfurt region (eu-central-1, which holds
        // 3.120.0.0/14); this host in that block is remembered, not verified.
        {"epic", "Epic Games / Fortnite (EU)", "3.120.0.100", 443, 0, ""},
    }};
    return table;
}

namespace {

void fill(GameServerTarget& row, const Latency& r) {
    // An error, or 0 ms (a loopback-fast or broken answer), is no measurement.
    if (r.error || r.ms <= 0) {
        row.PingMs = 0;
        row.Status = kStatusFailed;
    } else {
        row.PingMs = r.ms;
        row.Status = kStatusExcellent;
    }
}

void probeRow(GameServerTarget& row, const LatencyProbe& probe) {
    try {
        fill(row, probe(row.Host, row.Port, kGameServerProbeLimit));
    } catch (...) {
        fill(row, Latency{});
    }
}

}  // namespace

std::vector<GameServerTarget> ProbeTargets(std::vector<GameServerTarget> rows, const LatencyProbe& probe) {
    // Each task writes only its own row; joining them publishes the rows to this thread.
    std::vector<std::jthread> tasks;
    tasks.reserve(rows.size());
    for (auto& row : rows) {
        try {
            tasks.emplace_back([&row, &probe] { probeRow(row, probe); });
        } catch (...) {
            // No thread to be had: this row is reported as not measured.
            fill(row, Latency{});
        }
    }
    tasks.clear();
    return rows;
}

std::vector<GameServerTarget> GetOfficialGameServerPings(const LatencyProbe& probe) {
    const auto& table = officialGameServers();
    return ProbeTargets(std::vector<GameServerTarget>(table.begin(), table.end()), probe);
}

DiagnosticsResponse GetDiagnostics(const LogSource& logs, const LatencyProbe& probe) {
    DiagnosticsResponse r;
    r.Targets = GetOfficialGameServerPings(probe);
    r.Logs = logs ? logs() : std::vector<std::string>{};
    return r;
}

}  // namespace zelnor::network
