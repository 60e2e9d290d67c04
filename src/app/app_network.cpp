// Network tools and settings. Not built yet: every method reports failure.
#include "app/app.h"

namespace zelnor {

ResultMap App::FlushDNS() { return {{"success", false}, {"message", "not available in this build"}}; }

DiagnosticsResponse App::GetDiagnostics() {
    DiagnosticsResponse r;
    r.Targets.emplace();
    r.Logs.emplace();
    return r;
}

bool App::IsAutoStartEnabled() { return false; }

ResultMap App::OptimizeNetwork() { return {{"success", false}, {"message", "not available in this build"}}; }

bool App::SetAutoStart(bool) { return false; }

}  // namespace zelnor
