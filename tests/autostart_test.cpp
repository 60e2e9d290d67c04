/*
 * Tests the registry-based autostart against an in-memory registry that records each call as a
 * text line in `log`. `SetRunValue` writes or deletes the `ZelnorClient` string under the user
 * hive's Run key, and `IsRunValueSet` reports whether that value exists as a string. The tests
 * check the stored command, the order of registry calls and the access each call asks for. They
 * also check that every failure path leaves no value behind and never creates a key.
 */
#include <gtest/gtest.h>

#include "platform/registry_memory.h"
#include "settings/autostart.h"

using namespace zelnor;
using platform::Hive;
using platform::MemoryRegistry;
namespace fs = std::filesystem;

namespace {

const std::string kRun = settings::kRunKey;
const fs::path kExe = "C:\\Program Files\\Zelnor Client\\zelnor.exe";

// Wraps a fixed path in the `ExecutablePath` callable, so the test decides what gets written
// instead of asking the running process.
settings::ExecutablePath exeAt(fs::path p) {
    return [p] { return Result<fs::path>(p); };
}

}  // namespace

TEST(AutoStartRunValue, OnOffAndReadBack) {
    MemoryRegistry reg;
    reg.addKey(Hive::CurrentUser, kRun);
    const std::string command = "\"C:\\Program Files\\Zelnor Client\\zelnor.exe\" --minimized";

    ASSERT_TRUE(settings::SetRunValue(reg, false, exeAt(kExe)));  // nothing there yet: no error
    ASSERT_TRUE(settings::SetRunValue(reg, true, exeAt("C:\\old\\zelnor.exe")));
    // A second enable overwrites the earlier path; the expected command is the quoted path
    // followed by `--minimized`.
    ASSERT_TRUE(settings::SetRunValue(reg, true, exeAt(kExe)));
    EXPECT_EQ(std::get<std::string>(*reg.value(Hive::CurrentUser, kRun, "ZelnorClient")), command);
    // The three last log entries show a write: it opens the existing key with access 0x2, sets the
    // value, then closes the key, with no create step.
    EXPECT_EQ(reg.log.back(), "close " + kRun);
    EXPECT_EQ(reg.log[reg.log.size() - 2], "set " + kRun + "|ZelnorClient=" + command);
    EXPECT_EQ(reg.log[reg.log.size() - 3], "open HKCU\\" + kRun + " 0x2");

    reg.log.clear();
    EXPECT_TRUE(settings::IsRunValueSet(reg));
    // A read opens the key with a different access value (0x1) than a write does.
    EXPECT_EQ(reg.log.front(), "open HKCU\\" + kRun + " 0x1");

    ASSERT_TRUE(settings::SetRunValue(reg, false, exeAt(kExe)));
    EXPECT_EQ(reg.value(Hive::CurrentUser, kRun, "ZelnorClient"), nullptr);
    EXPECT_FALSE(settings::IsRunValueSet(reg));
}

TEST(AutoStartRunValue, WhatCountsAsSet) {
    MemoryRegistry reg;
    EXPECT_FALSE(settings::IsRunValueSet(reg));  // no Run key
    reg.addKey(Hive::CurrentUser, kRun);
    {
        auto key = reg.open(Hive::CurrentUser, kRun, platform::access::AllAccess);
        ASSERT_TRUE((*key)->setDword("ZelnorClient", 1));
    }
    // A DWORD under the same name does not count; only a string value does.
    EXPECT_FALSE(settings::IsRunValueSet(reg));  // not a string
    ASSERT_TRUE(settings::SetRunValue(reg, true, exeAt(kExe)));
    EXPECT_TRUE(std::holds_alternative<std::string>(*reg.value(Hive::CurrentUser, kRun, "ZelnorClient")));
    {
        auto key = reg.open(Hive::CurrentUser, kRun, platform::access::AllAccess);
        ASSERT_TRUE((*key)->setString("ZelnorClient", ""));
    }
    EXPECT_TRUE(settings::IsRunValueSet(reg));  // content is not looked at
}

TEST(AutoStartRunValue, FailuresWriteNothing) {
    struct Case {
        const char* name;
        void (*setUp)(MemoryRegistry&);
        settings::ExecutablePath exe;
        std::string error;
    };
    // Each case sets up the registry, supplies the executable source and names the exact error
    // message expected.
    const Case cases[] = {
        {"no Run key", [](MemoryRegistry&) {}, exeAt(kExe),
         "خطا در دسترسی به رجیستری: The system cannot find the file specified."},
        {"user hive refused",
         [](MemoryRegistry& r) {
             r.addKey(Hive::CurrentUser, kRun);
             r.denyHive(Hive::CurrentUser);
         },
         exeAt(kExe), "خطا در دسترسی به رجیستری: Access is denied."},
        {"no executable path", [](MemoryRegistry& r) { r.addKey(Hive::CurrentUser, kRun); },
         [] { return Result<fs::path>(fail("readlink /proc/self/exe: gone")); }, "readlink /proc/self/exe: gone"},
        {"write refused",
         [](MemoryRegistry& r) {
             r.addKey(Hive::CurrentUser, kRun);
             r.failWrite(kRun, "ZelnorClient");
         },
         exeAt(kExe), "Access is denied."},
    };
    for (const auto& c : cases) {
        MemoryRegistry reg;
        c.setUp(reg);
        auto r = settings::SetRunValue(reg, true, c.exe);
        ASSERT_FALSE(r) << c.name;
        // Errors from opening the key carry a prefix. The executable-path error and the write
        // refusal arrive without it.
        EXPECT_EQ(r.error().message(), c.error) << c.name;
        EXPECT_EQ(reg.value(Hive::CurrentUser, kRun, "ZelnorClient"), nullptr) << c.name;
        // `rfind(x, 0) == 0` is a prefix test, so no log line may start with "create".
        for (const auto& line : reg.log) EXPECT_NE(line.rfind("create", 0), 0u) << c.name << ": " << line;
    }
}
