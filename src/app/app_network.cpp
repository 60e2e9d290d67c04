// Network tools and settings: diagnostics, network tuning, launch at sign-in.
#include "app/app.h"
#include "network/diagnostics.h"
#include "network/optimizer.h"
#include "settings/autostart.h"

namespace zelnor {

namespace {
ResultMap toMap(const network::Answer& a) { return {{"success", a.success}, {"message", a.message}}; }
}  // namespace

DiagnosticsResponse App::GetDiagnostics() {
    // The core's output, read after the probes; none when no supervisor exists yet.
    DiagnosticsResponse answer = network::GetDiagnostics([this] {
        auto core = existingTunnelCore();
        return core ? core->GetLogs() : std::vector<std::string>{};
    });
    std::lock_guard lock(mu);  // for the problem report
    lastDiagnostics_ = answer;
    return answer;
}

ResultMap App::OptimizeNetwork() {
    const auto system = network::systemNetwork();
    return toMap(network::OptimizeNetworkAnswer(network::OptimizeNetworkApply(system), system.hasTcpRegistrySettings));
}

ResultMap App::FlushDNS() {
    const network::NetworkSystem system = network::systemNetwork();
    return toMap(network::FlushDNSAnswer(network::FlushDNS(system), system.hasTcpRegistrySettings));
}

bool App::IsAutoStartEnabled() { return settings::IsAutoStartEnabled(); }

bool App::SetAutoStart(bool enabled) { return settings::SetAutoStart(enabled).has_value(); }

}  // namespace zelnor
