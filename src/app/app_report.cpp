// The problem report: what support needs to see of this client and machine, without secrets.
#include <chrono>

#include "app/app.h"
#include "app/report.h"
#include "base/version.h"
#include "platform/netinfo.h"
#include "platform/path_text.h"
#include "platform/paths.h"
#include "settings/autostart.h"
#include "zelnor/build_settings.h"

namespace zelnor {
namespace {

// A value that could not be found still gets a word in the report, instead of an empty gap after
// its label.
std::string orUnknown(std::string text) { return text.empty() ? "unknown" : text; }

// Per user (the installer's place), else wherever the program was unpacked or built.
std::string installKind() {
    auto exe = platform::executablePath();
    if (!exe) return "unknown";
    // Both sides are compared after lexically_normal, so spellings such as "a/./b" and "a/b" count
    // as the same folder.
    const std::filesystem::path perUser = platform::userDataBase() / "Programs" / "Zelnor";
    const auto folder = exe->parent_path();
    // The non-empty check keeps a missing data base from turning the per-user path into a bare
    // relative "Programs/Zelnor".
    if (!platform::userDataBase().empty() && folder.lexically_normal() == perUser.lexically_normal())
        return "per user, " + platform::pathToUtf8(folder);
    return "portable or unpacked, " + platform::pathToUtf8(folder);  // there is no system service
}

}  // namespace

// Every shown caller holds mu. stateChanges_ keeps each change with its cause, and the Tunnel
// section of the report lists them in order.
void App::setTunnelState(std::string state, std::string cause) {
    tunnelState_ = state;
    stateChanges_.add(std::move(state), std::move(cause));
}

std::string App::reportText() {
    using report::Section;
    // The shell may be null, for example before a window exists. The web engine line then reads
    // "unknown".
    Shell* shell = ctx.load();
    report::Secrets secrets;
    secrets.home = platform::pathToUtf8(platform::homeDir());
    std::vector<Section> sections;
    std::string announced, node, stateNow, game, coreStarted;
    std::vector<std::string> configLines;
    std::optional<DiagnosticsResponse> diagnostics;
    bool signedIn = false;
    {
        std::lock_guard lock(mu);
        // Every secret is gathered under mu, together with the home folder and any kept phone
        // number. report::render then masks each of them wherever it appears in the text.
        secrets.values = {userToken, session_.password, lastControl_.secret};
        if (kept_) {
            secrets.values.push_back(kept_->token);
            secrets.phones.push_back(kept_->answer.User.Phone);
            announced = kept_->answer.Config.ClientVersion;
            signedIn = true;
        }
        node = session_.node;
        coreStarted = coreVersion_;
        stateNow = tunnelState_;
        game = session_.game;
        diagnostics = lastDiagnostics_;
        // The configuration is rebuilt only while a session has a node. Its password and control
        // secret are replaced by report::kHidden, and the other values are passed through
        // unchanged.
        if (!session_.node.empty()) {
            // The document as the core got it, with its secrets replaced.
            const auto doc = singbox::BuildConfig(session_.node, session_.port, std::string(report::kHidden),
                                                  session_.processes, session_.hopPorts, tunnel.config,
                                                  {lastControl_.controller, std::string(report::kHidden)});
            std::string text = singbox::RenderConfig(doc);
            // The loop bound is `at <= size`, so a trailing newline yields a final empty line. For
            // example, "a\n" gives "a" and "". An empty text gives one empty line.
            for (std::size_t at = 0; at <= text.size();) {
                const std::size_t end = std::min(text.find('\n', at), text.size());
                configLines.push_back(text.substr(at, end - at));
                at = end + 1;
            }
        }
    }

    // The release the core file gives now (read once per file), and the one last started.
    const core::CoreVersion coreNow = tunnelCore()->Version();
    std::string coreText = coreNow.known() ? "tunnel core sing-box " + coreNow.text : "tunnel core unknown";
    // The last-started version is added only when it differs from the core file now on disk. For
    // example, this happens when the file was replaced after the core started.
    if (!coreStarted.empty() && coreStarted != coreNow.number()) coreText += ", last started " + coreStarted;

    const auto now = std::chrono::system_clock::now();
    sections.push_back({"Zelnor problem report", {"made " + report::timeText(now)}});
    std::string update = "the service announces " + orUnknown(announced);
    // Only Newer and Unknown add a note. When the user is not signed in, announced is empty, so
    // the line reads "unknown" and the comparison decides the note.
    switch (version::compare(settings::ClientVersion, announced)) {
    case version::Announced::Newer: update += " (newer)"; break;
    case version::Announced::Unknown: update += " (not comparable)"; break;
    default: break;
    }
    sections.push_back({"Versions",
                        {"program " + std::string(settings::ClientVersion) + ", " + update,
                         coreText,
                         "web engine " + orUnknown(shell ? shell->webEngineVersion() : std::string()),
                         "system " + platform::systemDescription(), "install " + installKind()}});
    sections.push_back({"Settings",
                        {"signed in: " + std::string(signedIn ? "yes" : "no"),
                         "launch at sign-in: " + std::string(settings::IsAutoStartEnabled() ? "on" : "off"),
                         "service " + std::string(settings::ServiceOrigin),
                         "default tunnel server " + std::string(settings::DefaultTunnelServer),
                         "tunnel TLS name " + std::string(settings::TunnelTlsServerName) +
                             (settings::TunnelTlsInsecure ? " (not verified)" : ""),
                         "health check " + std::string(settings::HealthCheckUrl)}});
    Section changes{"Tunnel", {"now " + stateNow + (game.empty() ? "" : ", game " + game) +
                                   (node.empty() ? "" : ", server " + node)}};
    for (const report::StateChange& c : stateChanges_.entries())
        changes.lines.push_back(report::timeText(c.at) + "  " + c.state + "  (" + c.cause + ")");
    sections.push_back(std::move(changes));
    // This call can return null, for example before any connection. The output section is then
    // empty, and no supervisor is made just for the report.
    auto core = existingTunnelCore();
    sections.push_back({"Tunnel core output", core ? core->GetLogs() : std::vector<std::string>{}});
    sections.push_back({"Tunnel configuration", std::move(configLines)});
    const platform::NetworkState net = platform::readNetworkState(node);
    sections.push_back({"Network adapters", net.adapters});
    sections.push_back({"Routes", net.routes});
    sections.push_back({"DNS servers", net.dns});
    Section diag{"Latest diagnostics", {}};
    if (diagnostics) {
        // Diagnostics that have never run, or that have no targets, leave this section with its
        // heading only.
        for (const GameServerTarget& t : diagnostics->Targets.value_or(std::vector<GameServerTarget>{}))
            diag.lines.push_back(t.Name + " (" + t.Host + ":" + std::to_string(t.Port) + "): " +
                                 std::to_string(t.PingMs) + " ms, " + t.Status);
    }
    sections.push_back(std::move(diag));
    return report::render(sections, secrets);
}

Result<ResultMap> App::CreateReport() {
    const std::string text = reportText();
    const auto downloads = platform::downloadsDir();
    const auto base = platform::userDataBase();
    // With no user data base, the fallback folder is passed as an empty path. Otherwise it is the
    // reports folder under the data base. saved->fallback tells the page which of the two folders
    // was used.
    auto saved = report::save(text, downloads, base.empty() ? base : base / "Zelnor" / "reports",
                              std::chrono::system_clock::now());
    if (!saved) return fail("ساخت گزارش ممکن نشد", saved.error());
    {
        std::lock_guard lock(mu);
        // The folder is remembered so that OpenReportFolder can open it later.
        lastReportFolder_ = saved->path.parent_path();
    }
    return ResultMap{{"path", platform::pathToUtf8(saved->path)},
                     {"folder", platform::pathToUtf8(saved->path.parent_path())},
                     {"fallback", saved->fallback}};
}

void App::OpenReportFolder() {
    std::filesystem::path folder;
    {
        std::lock_guard lock(mu);
        folder = lastReportFolder_;
    }
    Shell* s = ctx.load();
    // Nothing opens before a report has been saved, or while there is no shell.
    if (s && !folder.empty()) s->openFolder(folder);
}

}  // namespace zelnor
