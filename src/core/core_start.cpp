#include "core/core_start.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <thread>

#include "base/text.h"
#include "core/control.h"
#include "core/tunnel_watch.h"
#include "platform/core_files.h"
#include "platform/dns_servers.h"
#include "platform/loopback.h"
#include "platform/netwatch.h"
#include "platform/path_text.h"
#include "platform/random.h"

namespace zelnor::core {
namespace {

constexpr const char* kConfigError = "خطا در تولید کانفیگ تانل";
constexpr const char* kNotReadyControl = "the core's control interface did not answer within ";
constexpr const char* kNotReadyAdapter = "the tunnel adapter %s did not appear within ";
constexpr const char* kCoreVersionNote = "[%s] نسخه هسته تانل: ";

// Where the core's control interface listens for this run, and its secret (128 bits).
// Without either the run goes ahead without the interface: no traffic or health figures.
singbox::ControlAccess controlAccess() {
    auto port = platform::freeLoopbackPort();
    auto secret = platform::randomBytes(16);
    if (!port || !secret) return {};
    return {"127.0.0.1:" + std::to_string(*port), hexText(*secret)};
}

}  // namespace

std::string withTime(std::string_view format) {
    std::string line(format);
    line.replace(line.find("%s"), 2, platform::localTimeOfDay());
    return line;
}

std::string rightsDetails(CoreManager& core) {
    const std::string file = core.GetSingboxPath();
    const std::string lines = core.LastOutput();
    return file.empty() ? lines : file + "\n" + lines;
}

Result<StartedCore> startTunnelCore(CoreManager& core, const TunnelTarget& t, const StartSettings& s, bool freshPort,
                                    const std::function<bool()>& cancelled) {
    if (core.IsRunning()) {
        (void)core.Stop();
        std::this_thread::sleep_for(s.restartPause);
    }
    // The document this core's release takes; one too old for it is refused before it starts.
    // A release that cannot be read gets the newest form, and the core's own verdict decides.
    const CoreVersion version = core.Version();
    if (version.tooOld())
        return fail(kStartError, Error(coreTooOldText(version.number()), "core-missing", "sing-box " + version.text));
    singbox::ConfigSettings settings = s.config;
    settings.dialect = singbox::dialectFor(version.major, version.minor);
    // Where this release's "local" server would send lookups back into the TUN, the core asks
    // a server of the user's network directly (read now, while no TUN of ours stands).
    if (settings.dnsServer.empty() && !platform::localDnsAvoidsTunnel(version.major, version.minor)) {
        const auto servers = platform::physicalDnsServers(singbox::kTunDnsAddress);
        if (!servers.empty()) settings.dnsServer = servers.front();
    }
    core.Note(withTime(kCoreVersionNote) + (version.known() ? "sing-box " + version.text : "? (" + version.failure + ")"));
    const std::function<bool(const std::string&)> adapterCheck =
        s.adapterPresent ? s.adapterPresent : platform::adapterPresent;
    // The interface's port was free when chosen; another program may take it before the core
    // listens. Then the core says so at once and a second port is tried.
    for (int attempt = freshPort ? 2 : 1;; ++attempt) {
        if (cancelled()) return fail(kStartError, Error(kStartCancelled));
        const singbox::ControlAccess control = s.controlInterface ? controlAccess() : singbox::ControlAccess{};
        auto path = singbox::GenerateConfig(t.node, t.port, t.password, t.processes, t.hopPorts, settings, control);
        if (!path) return fail(kConfigError, path.error());
        if (auto started = core.Start(*path); !started) {
            // A core that is not there: the details name the folder where it belongs, for the page to say.
            Error missing = started.error();
            if (missing.kind() == "core-missing" && !core.binDir().empty())
                missing.withKind("core-missing", platform::pathToUtf8(core.binDir()));
            return fail(kStartError, std::move(missing));
        }

        // Ready: the control interface answers and the adapter exists. A core that refuses its
        // configuration or cannot create the adapter ends instead, mostly at once.
        std::unique_ptr<ControlClient> client;
        if (!control.controller.empty())
            client = std::make_unique<ControlClient>(control.controller, control.secret, s.healthTimeout);
        bool controlOk = !client, adapterOk = false;
        const auto deadline = Clock::now() + s.readyLimit;
        std::optional<Error> ended;
        // Asked soon after the start and then less and less often: a core that is ready at
        // once is seen at once, a slow one is not asked in a busy loop.
        auto wait = std::min(std::chrono::milliseconds(1), s.readyPoll);
        for (;;) {
            if ((ended = core.WatchStart(wait))) break;
            wait = std::min(wait * 2, s.readyPoll);
            if (cancelled()) {
                (void)core.Stop();
                return fail(kStartError, Error(kStartCancelled));
            }
            if (!controlOk) controlOk = client->answers();
            if (controlOk && !adapterOk) adapterOk = adapterCheck(singbox::kTunInterfaceName);
            if (controlOk && adapterOk) return StartedCore{core.RunId(), control, version};
            if (Clock::now() >= deadline) {
                const std::string details = core.LastOutput();
                (void)core.Stop();  // with its configuration
                const std::string limit = std::to_string(s.readyLimit.count() / 1000) + " s";
                std::string step = controlOk ? kNotReadyAdapter + limit : kNotReadyControl + limit;
                if (auto at = step.find("%s"); at != std::string::npos) step.replace(at, 2, singbox::kTunInterfaceName);
                return fail(kStartError, Error(step, "not-ready", details));
            }
        }
        std::string kind = classifyCoreEnd(ended->message());
        if (kind == "port-taken" && attempt == 1 && !control.controller.empty()) continue;
        if (kind.empty()) kind = "ended-at-once";
        if (kind == "config") {
            std::string details = core.LastOutput();
            if (version.known()) details = "sing-box " + version.text + "\n" + details;
            return fail(kStartError, Error(configRefusedText(version.number()), kind, details));
        }
        // Missing rights are given to a file: its path leads the details, for the page to name.
        if (kind == "rights") return fail(kStartError, Error(ended->message(), kind, rightsDetails(core)));
        return fail(kStartError, Error(ended->message(), kind, core.LastOutput()));
    }
}

TunnelWatch::Options watchOptions(std::shared_ptr<CoreManager> core, const StartedCore& started,
                                  std::vector<std::string> processes, const WatchRhythm& rhythm) {
    TunnelWatch::Options w;
    w.controller = started.control.controller;
    w.secret = started.control.secret;
    w.nodeTag = singbox::kNodeTag;
    w.testUrl = rhythm.testUrl;
    w.gameProcesses = std::move(processes);
    w.pollInterval = rhythm.traffic;
    w.checkInterval = rhythm.health;
    w.testTimeout = rhythm.testTimeout;
    w.core = std::move(core);
    w.run = started.run;
    return w;
}

}  // namespace zelnor::core
