/*
 * Drives the network optimizer against MemoryRegistry, an in-memory registry that appends each
 * open, create, DWORD write and close to its log. The Machine fixture builds a NetworkSystem whose
 * tool runner writes to the same log, so one vector shows the order of the registry steps and the
 * DNS flush. The tests check the per-interface Nagle values, the throttling profile key, the error
 * each step returns when its key is refused, the combined optimize answer and the DNS flush
 * answer.
 */
#include <gtest/gtest.h>

#include "network/optimizer.h"
#include "platform/registry_memory.h"

using namespace zelnor;
using platform::Hive;
using platform::MemoryRegistry;

namespace {

const std::string kInterfaces = network::kInterfacesKey;
const std::string kProfile = network::kSystemProfileKey;
// The answers are compared as exact text, so these strings must match what the optimizer returns
// byte for byte.
const std::string kOptimized = "بهینهسازیهای TCP/IP و رفع تاخیر شبکه ویندوز با موفقیت اعمال گردید.";
const std::string kFlushed = "حافظه کش DNS ویندوز با موفقیت پاکسازی شد.";
const std::string kFlushFailed = "پاکسازی کش DNS ناموفق بود.";

// Reports a missing or non-DWORD value as a failure and returns 12345, a number no test expects,
// so the caller's comparison fails as well instead of the test stopping.
std::uint32_t dword(const MemoryRegistry& reg, const std::string& path, const std::string& name) {
    const auto* v = reg.value(Hive::LocalMachine, path, name);
    if (!v || !std::holds_alternative<std::uint32_t>(*v)) {
        ADD_FAILURE() << path << "|" << name << " is not a DWORD";
        return 12345;
    }
    return std::get<std::uint32_t>(*v);
}

// A machine with three interfaces; the tool runner writes into the registry's log so the
// order of all steps shows in one place.
struct Machine {
    MemoryRegistry reg;
    // What each tool run returns; the default empty string is a successful run.
    Result<std::string> toolResult = std::string();
    Result<std::vector<std::string>> command = std::vector<std::string>{"ipconfig", "/flushdns"};
    // Holds the time limit last passed to the tool runner, zero until a tool runs.
    std::chrono::milliseconds toolLimit{0};

    // Names are added in upper case, but the log and lookups use {aaa}: the MemoryRegistry test
    // shows keys match regardless of case and subkeys are listed in lower case.
    Machine() {
        for (const char* i : {"{AAA}", "{BBB}", "{CCC}"}) reg.addKey(Hive::LocalMachine, kInterfaces + "\\" + i);
    }
    network::NetworkSystem system(bool tcpSettings = true) {
        network::NetworkSystem s;
        s.registry = &reg;
        // Logging the argv joined by spaces places tool runs in reg.log between the registry
        // steps, so a test can check that the flush comes last.
        s.runTool = [this](const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
            std::string line = "tool";
            for (const auto& a : argv) line += " " + a;
            reg.log.push_back(line);
            toolLimit = limit;
            return toolResult;
        };
        // The command itself may be a failure, in which case no tool should run.
        s.dnsFlushCommand = [this] { return command; };
        s.hasTcpRegistrySettings = tcpSettings;
        return s;
    }
    // A process without administrator rights: the interfaces can be listed but not written,
    // and the profile key can be neither opened nor created for writing.
    void withoutAdminRights() {
        // Only the interface subkeys and the profile key are refused; the Interfaces key itself
        // still opens for reading, so listing succeeds.
        for (const char* i : {"{aaa}", "{bbb}", "{ccc}"}) reg.failOpen(kInterfaces + "\\" + i);
        reg.failOpen(kProfile);
    }
};

}  // namespace

TEST(Optimizer, NagleOffOnEveryInterfaceThatOpensInOrder) {
    Machine m;
    // Refusing {bbb} leaves two interfaces with three values each, so written is 6 and missed is
    // 3, the values {bbb} never got.
    m.reg.failOpen(kInterfaces + "\\{bbb}");
    auto r = network::DisableNagleAlgorithm(m.reg);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->written, 6u);
    EXPECT_EQ(r->missed, 3u);
    const std::string a = kInterfaces + "\\{aaa}", b = kInterfaces + "\\{bbb}", c = kInterfaces + "\\{ccc}";
    // The parent opens with the mask that access::Read logs (0x20019 in the MemoryRegistry test),
    // each subkey opens in listed order, and the parent closes last; the refused {bbb} logs only
    // its open.
    const std::vector<std::string> expected = {
        "open HKLM\\" + kInterfaces + " 0x20019",
        "open HKLM\\" + a + " 0x2",
        "dword " + a + "|TcpAckFrequency=0x00000001",
        "dword " + a + "|TCPNoDelay=0x00000001",
        "dword " + a + "|TcpDelAckTicks=0x00000000",
        "close " + a,
        "open HKLM\\" + b + " 0x2",
        "open HKLM\\" + c + " 0x2",
        "dword " + c + "|TcpAckFrequency=0x00000001",
        "dword " + c + "|TCPNoDelay=0x00000001",
        "dword " + c + "|TcpDelAckTicks=0x00000000",
        "close " + c,
        "close " + kInterfaces,
    };
    EXPECT_EQ(m.reg.log, expected);
    EXPECT_EQ(dword(m.reg, c, "TcpDelAckTicks"), 0u);
    EXPECT_EQ(m.reg.value(Hive::LocalMachine, b, "TCPNoDelay"), nullptr);
}

TEST(Optimizer, RegistryStepsReturnTheRegistrysErrorWhenTheirKeyIsRefused) {
    struct Case {
        const char* name;
        void (*setUp)(MemoryRegistry&);
        const char* nagleError;
        const char* throttlingError;
    };
    // A fresh registry has no Interfaces key, so the Nagle step fails with not found in the first
    // and third cases; the throttling step needs only the profile key, which it creates unless
    // that key or the hive is refused.
    const Case cases[] = {
        {"no Interfaces key", [](MemoryRegistry&) {}, "The system cannot find the file specified.", nullptr},
        {"machine hive refused", [](MemoryRegistry& r) { r.denyHive(Hive::LocalMachine); }, "Access is denied.",
         "Access is denied."},
        {"profile key refused", [](MemoryRegistry& r) { r.failOpen(kProfile); }, "The system cannot find the file specified.",
         "Access is denied."},
    };
    for (const auto& c : cases) {
        MemoryRegistry reg;
        c.setUp(reg);
        auto nagle = network::DisableNagleAlgorithm(reg);
        ASSERT_FALSE(nagle) << c.name;
        EXPECT_EQ(nagle.error().message(), c.nagleError) << c.name;
        auto throttling = network::RemoveNetworkThrottling(reg);
        EXPECT_EQ(throttling.has_value(), c.throttlingError == nullptr) << c.name;
        if (c.throttlingError) {
            EXPECT_EQ(throttling.error().message(), c.throttlingError) << c.name;
        }
        // A refused throttling step leaves no profile key behind.
        if (!throttling) {
            EXPECT_FALSE(reg.hasKey(Hive::LocalMachine, kProfile)) << c.name;
        }
    }
}

TEST(Optimizer, ThrottlingCreatesTheProfileKeyAndStoresAll32Bits) {
    MemoryRegistry reg;
    auto r = network::RemoveNetworkThrottling(reg);
    ASSERT_TRUE(r);
    // The key is created rather than opened, so the step works on a registry without it; the index
    // is stored with all 32 bits set and reads back as 4294967295.
    const std::vector<std::string> expected = {
        "create HKLM\\" + kProfile + " 0x2",
        "dword " + kProfile + "|NetworkThrottlingIndex=0xffffffff",
        "dword " + kProfile + "|SystemResponsiveness=0x00000000",
        "close " + kProfile,
    };
    EXPECT_EQ(reg.log, expected);
    EXPECT_EQ(dword(reg, kProfile, "NetworkThrottlingIndex"), 4294967295u);
    EXPECT_EQ(dword(reg, kProfile, "SystemResponsiveness"), 0u);

    // A refused write is skipped and counted; the other value is still written.
    MemoryRegistry again;
    // Refusing one value name shows the step goes on after a failed write: written 1, missed 1.
    again.failWrite(kProfile, "NetworkThrottlingIndex");
    r = network::RemoveNetworkThrottling(again);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->written, 1u);
    EXPECT_EQ(r->missed, 1u);
    EXPECT_EQ(dword(again, kProfile, "SystemResponsiveness"), 0u);
}

TEST(Optimizer, OptimizeRunsAllThreeStepsAndSucceedsOnlyWhenTheMachineValuesAreWritten) {
    struct Case {
        const char* name;
        bool admin;
        bool tcpSettings;  // false: a system without the Windows TCP/IP settings
        bool dnsOk;
        bool success;
        std::vector<std::string> pieces;  // "" = exactly the success text
    };
    // In these cases success follows the machine-wide values alone: an administrator succeeds even
    // when the DNS tool fails, while a run without rights or without TCP settings fails and its
    // message carries both the cause and the DNS outcome.
    const Case cases[] = {
        {"administrator", true, true, true, true, {}},
        {"administrator, DNS tool fails", true, true, false, true, {}},
        {"no administrator rights", false, true, true, false, {"(Run as administrator)", "حافظه کش DNS پاکسازی شد."}},
        {"no administrator rights, DNS fails", false, true, false, false, {"(Run as administrator)", kFlushFailed}},
        {"not Windows", false, false, true, false, {"کاربرد ندارند", "حافظه کش DNS پاکسازی شد."}},
        {"not Windows, no DNS cache", false, false, false, false, {"کاربرد ندارند", kFlushFailed}},
    };
    for (const auto& c : cases) {
        Machine m;
        if (!c.admin) m.withoutAdminRights();
        if (!c.tcpSettings) m.reg.denyHive(Hive::LocalMachine);
        if (!c.dnsOk) m.toolResult = fail("ipconfig: exited with status 1");
        const auto outcome = network::OptimizeNetworkApply(m.system(c.tcpSettings));
        const auto answer = network::OptimizeNetworkAnswer(outcome, c.tcpSettings);
        EXPECT_EQ(answer.success, c.success) << c.name;
        if (c.success) {
            EXPECT_EQ(answer.message, kOptimized) << c.name;
        }
        for (const auto& p : c.pieces)
            EXPECT_NE(answer.message.find(p), std::string::npos) << c.name << ": " << answer.message;
        // Registry steps first, the DNS flush last, each whatever became of the others.
        ASSERT_FALSE(m.reg.log.empty());
        // Whatever the registry steps did, the first log line is the read of the Interfaces key
        // and the last is the flush tool.
        EXPECT_EQ(m.reg.log.back(), "tool ipconfig /flushdns") << c.name;
        EXPECT_EQ(m.reg.log.front(), "open HKLM\\" + kInterfaces + " 0x20019") << c.name;
        EXPECT_EQ(c.admin, m.reg.hasKey(Hive::LocalMachine, kProfile)) << c.name;
        // Any line not starting with create passes, so the profile key is the only key the
        // optimizer may create; interface keys are never created.
        for (const auto& line : m.reg.log)
            EXPECT_TRUE(line.rfind("create", 0) != 0 || line == "create HKLM\\" + kProfile + " 0x2") << line;
    }
}

TEST(Optimizer, TwoRunsLeaveTheSameValuesAsOne) {
    Machine m;
    auto system = m.system();
    network::OptimizeNetworkApply(system);
    // A second run writes the same values, so each interface stays at 1, 1, 0 and the profile at
    // all bits set and 0.
    network::OptimizeNetworkApply(system);
    for (const char* i : {"{aaa}", "{bbb}", "{ccc}"}) {
        EXPECT_EQ(dword(m.reg, kInterfaces + "\\" + i, "TcpAckFrequency"), 1u);
        EXPECT_EQ(dword(m.reg, kInterfaces + "\\" + i, "TCPNoDelay"), 1u);
        EXPECT_EQ(dword(m.reg, kInterfaces + "\\" + i, "TcpDelAckTicks"), 0u);
    }
    EXPECT_EQ(dword(m.reg, kProfile, "NetworkThrottlingIndex"), 0xFFFFFFFFu);
    EXPECT_EQ(dword(m.reg, kProfile, "SystemResponsiveness"), 0u);
}

TEST(Optimizer, FlushDnsAnswersWithTheOutcomeOfTheTool) {
    struct Case {
        const char* name;
        Result<std::vector<std::string>> command;
        Result<std::string> tool;
        bool success;
        std::string message;
        const char* ran;  // the tool line in the log, or nullptr
    };
    const std::vector<std::string> ipconfig = {"ipconfig", "/flushdns"};
    // A tool failure's message follows the flush-failed text and one space; when dnsFlushCommand
    // returns an error, that error is used and the log stays empty because no tool runs.
    const Case cases[] = {
        {"flushed", ipconfig, std::string("Successfully flushed."), true, kFlushed, "tool ipconfig /flushdns"},
        {"tool fails", ipconfig, fail("ipconfig: exited with status 1: boom"), false,
         kFlushFailed + " ipconfig: exited with status 1: boom", "tool ipconfig /flushdns"},
        {"tool missing", ipconfig, fail("ipconfig: not found"), false, kFlushFailed + " ipconfig: not found",
         "tool ipconfig /flushdns"},
        {"no DNS cache here", fail("no resolver cache"), std::string(), false, kFlushFailed + " no resolver cache",
         nullptr},
    };
    for (const auto& c : cases) {
        Machine m;
        m.command = c.command;
        m.toolResult = c.tool;
        const auto answer = network::FlushDNSAnswer(network::FlushDNS(m.system()));
        EXPECT_EQ(answer.success, c.success) << c.name;
        EXPECT_EQ(answer.message, c.message) << c.name;
        EXPECT_EQ(m.reg.log, c.ran ? std::vector<std::string>{c.ran} : std::vector<std::string>{}) << c.name;
        if (c.ran) {
            // The tool is given kDnsFlushLimit as its time limit.
            EXPECT_EQ(m.toolLimit, network::kDnsFlushLimit);
        }
    }
    // Off Windows, a success does not claim to have emptied Windows's cache.
    EXPECT_EQ(network::FlushDNSAnswer({}, false).message, "حافظه کش DNS با موفقیت پاکسازی شد.");
}
