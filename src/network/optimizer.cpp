/*
 * Applies the network tuning through a NetworkSystem's hooks. Two registry steps write DWORD
 * values and tally how many were written and how many were missed. The DNS step fetches the
 * system's flush command and runs it through the tool runner. OptimizeNetworkApply runs all three
 * whatever became of earlier steps; without a registry, both registry results stay "no registry"
 * failures. The answer functions turn outcomes into the page's flag and text, where success rests
 * on the registry steps alone.
 */
#include "network/optimizer.h"

namespace zelnor::network {

using platform::Hive;
namespace access = platform::access;

namespace {

// Every attempted value lands in exactly one counter, so written + missed equals the values
// attempted.
void count(RegistryWrites& w, const Result<void>& r) { ++(r ? w.written : w.missed); }

}  // namespace

Result<RegistryWrites> DisableNagleAlgorithm(platform::Registry& registry) {
    auto interfaces = registry.open(Hive::LocalMachine, kInterfacesKey, access::Read);
    if (!interfaces) return std::unexpected(interfaces.error());
    auto names = (*interfaces)->subkeyNames();
    if (!names) return std::unexpected(names.error());

    RegistryWrites w;
    for (const auto& name : *names) {
        // Opened, never created: only interfaces that exist are touched.
        auto key = registry.open(Hive::LocalMachine, std::string(kInterfacesKey) + "\\" + name, access::SetValue);
        if (!key) {
            // An interface key that cannot be opened forfeits all three of its values; e.g. two
            // interfaces, one refused: written 3, missed 3.
            w.missed += 3;
            continue;
        }
        count(w, (*key)->setDword("TcpAckFrequency", 1));
        count(w, (*key)->setDword("TCPNoDelay", 1));
        count(w, (*key)->setDword("TcpDelAckTicks", 0));
    }
    return w;
}

Result<RegistryWrites> RemoveNetworkThrottling(platform::Registry& registry) {
    // Created when absent, unlike the interface keys, so only a failure to create or open it fails
    // the step.
    auto key = registry.create(Hive::LocalMachine, kSystemProfileKey, access::SetValue);
    if (!key) return std::unexpected(key.error());
    RegistryWrites w;
    count(w, (*key)->setDword("NetworkThrottlingIndex", 0xFFFFFFFFu));
    count(w, (*key)->setDword("SystemResponsiveness", 0));
    return w;
}

Result<void> FlushDNS(const NetworkSystem& system) {
    // Each hook is checked before it is called, since calling an empty std::function throws.
    if (!system.dnsFlushCommand) return fail("no DNS cache on this system");
    auto command = system.dnsFlushCommand();
    if (!command) return std::unexpected(command.error());
    if (!system.runTool) return fail("no way to run " + command->front());
    auto ran = system.runTool(*command, kDnsFlushLimit);
    if (!ran) return std::unexpected(ran.error());
    return {};
}

bool OptimizeOutcome::machineValuesWritten() const {
    // A failed step, including "no registry", counts as not written; the DNS result plays no part.
    return nagle && nagle->missed == 0 && throttling && throttling->missed == 0;
}

OptimizeOutcome OptimizeNetworkApply(const NetworkSystem& system) {
    auto noRegistry = [] { return Result<RegistryWrites>(fail("no registry")); };
    // Both registry results start as failures, so a system without a registry reports nothing
    // written.
    OptimizeOutcome o{noRegistry(), noRegistry(), {}};
    if (system.registry) {
        o.nagle = DisableNagleAlgorithm(*system.registry);
        o.throttling = RemoveNetworkThrottling(*system.registry);
    }
    // Runs even after the registry steps failed, so the cache is flushed regardless.
    o.dns = FlushDNS(system);
    return o;
}

Answer OptimizeNetworkAnswer(const OptimizeOutcome& outcome, bool hasTcpRegistrySettings) {
    if (outcome.machineValuesWritten()) return {true, "بهینهسازیهای TCP/IP و رفع تاخیر شبکه ویندوز با موفقیت اعمال گردید."};
    // The wording depends on whether these settings exist on this system, and a sentence on the
    // DNS outcome is appended either way.
    std::string message =
        hasTcpRegistrySettings
            ? "بهینه‌سازی‌های TCP/IP اعمال نشد: برای تغییر این تنظیمات ویندوز، برنامه باید با دسترسی مدیر "
              "(Run as administrator) اجرا شود."
            : "بهینه‌سازی‌های TCP/IP تنظیمات ویندوز هستند و فقط در ویندوز، با اجرای برنامه با دسترسی مدیر "
              "(Administrator)، اعمال می‌شوند؛ روی این سیستم کاربرد ندارند و چیزی تغییر نکرد.";
    message += outcome.dns ? " حافظه کش DNS پاکسازی شد." : " پاکسازی کش DNS ناموفق بود.";
    return {false, message};
}

Answer FlushDNSAnswer(const Result<void>& flushed, bool windowsCache) {
    // Elsewhere the cache emptied is not Windows's: the text must not say it is.
    if (flushed) return {true, windowsCache ? "حافظه کش DNS ویندوز با موفقیت پاکسازی شد." : "حافظه کش DNS با موفقیت پاکسازی شد."};
    // The error's own text follows the fixed sentence.
    return {false, "پاکسازی کش DNS ناموفق بود. " + flushed.error().message()};
}

}  // namespace zelnor::network
