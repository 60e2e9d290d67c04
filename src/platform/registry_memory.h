#pragma once
// An in-memory registry for tests: keys and values, a log of every operation, and
// failures that a test can inject.
#include <map>
#include <set>
#include <variant>

#include "platform/registry.h"

namespace zelnor::platform {

class MemoryRegistry final : public Registry {
public:
    using Value = std::variant<std::string, std::uint32_t>;
    struct Key {
        std::map<std::string, Value> values;  // "" is the default value
    };

    Result<std::unique_ptr<RegistryKey>> open(Hive hive, const std::string& path, std::uint32_t access) override;
    Result<std::unique_ptr<RegistryKey>> create(Hive hive, const std::string& path, std::uint32_t access) override;

    // Test set-up and inspection. Paths compare ignoring letter case, as on Windows.
    void addKey(Hive hive, const std::string& path);
    bool hasKey(Hive hive, const std::string& path) const;
    const Value* value(Hive hive, const std::string& path, const std::string& name) const;
    void denyHive(Hive hive) { denied_.insert(hive); }          // open/create there fail (no rights)
    void failOpen(const std::string& path) { failOpen_.insert(lower(path)); }
    void failWrite(const std::string& path, const std::string& name) { failWrite_.insert(lower(path) + "|" + name); }

    // "open HKCU\path 0xf003f", "create ...", "set path|name=value", "dword path|name=n", "delete path|name", "close path"
    std::vector<std::string> log;

    static std::string lower(const std::string& s);
    static std::string hiveName(Hive h) { return h == Hive::CurrentUser ? "HKCU" : "HKLM"; }

private:
    friend class MemoryKey;
    std::string id(Hive hive, const std::string& path) const { return hiveName(hive) + "\\" + lower(path); }
    std::map<std::string, Key> keys_;
    std::set<Hive> denied_;
    std::set<std::string> failOpen_;
    std::set<std::string> failWrite_;
};

}  // namespace zelnor::platform
