/*
 * Implements the test registry. Keys live in one map whose key is the hive name plus the
 * lower-cased path, and each MemoryKey handle looks its key up in that map by this id, so every
 * handle on a key sees the same values. open and create log first, then apply injected failures,
 * then find or add the key. The setters and deleteValue log, then check the handle's access mask
 * and injected write failures before changing the map.
 */
#include "platform/registry_memory.h"

#include <algorithm>
#include <cstdio>

namespace zelnor::platform {

// Folds each byte with std::tolower; the unsigned char parameter keeps bytes above 127 from
// reaching tolower as negative values.
std::string MemoryRegistry::lower(const std::string& s) {
    std::string r = s;
    std::transform(r.begin(), r.end(), r.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return r;
}

// id_ is the lower-cased map id used for lookups, and path_ is the path as the caller spelled it,
// used in log lines. The handle keeps a reference to the registry and logs to it when destroyed,
// so the registry must outlive it.
class MemoryKey final : public RegistryKey {
public:
    MemoryKey(MemoryRegistry& reg, std::string id, std::string path, std::uint32_t access)
        : reg_(reg), id_(std::move(id)), path_(std::move(path)), access_(access) {}
    ~MemoryKey() override { reg_.log.push_back("close " + path_); }

    Result<void> setString(const std::string& name, const std::string& value) override {
        // Logged before the access check, so a refused write still appears in the log.
        reg_.log.push_back("set " + path_ + "|" + name + "=" + value);
        if (auto r = writable(name); !r) return r;
        reg_.keys_[id_].values[name] = value;
        return {};
    }
    Result<void> setDword(const std::string& name, std::uint32_t value) override {
        char hex[16];
        // For example, 5 is logged as 0x00000005.
        std::snprintf(hex, sizeof hex, "0x%08x", value);
        reg_.log.push_back("dword " + path_ + "|" + name + "=" + hex);
        if (auto r = writable(name); !r) return r;
        reg_.keys_[id_].values[name] = value;
        return {};
    }
    Result<std::string> getString(const std::string& name) override {
        // Reads are not logged; a DWORD stored under the name fails as not a string.
        if (!(access_ & access::QueryValue)) return fail("Access is denied.");
        auto& values = reg_.keys_[id_].values;
        auto it = values.find(name);
        if (it == values.end()) return fail("The system cannot find the file specified.");
        if (auto s = std::get_if<std::string>(&it->second)) return *s;
        return fail("The value is not a string.");
    }
    Result<void> deleteValue(const std::string& name) override {
        reg_.log.push_back("delete " + path_ + "|" + name);
        if (!(access_ & access::SetValue)) return fail("Access is denied.");
        if (reg_.keys_[id_].values.erase(name) == 0) return fail("The system cannot find the file specified.");
        return {};
    }
    Result<std::vector<std::string>> subkeyNames() override {
        if (!(access_ & access::EnumerateSubKeys)) return fail("Access is denied.");
        std::vector<std::string> names;
        // Only direct children match: with id_ "HKCU\software", "HKCU\software\a" gives "a", but
        // "HKCU\software\a\b" is skipped because a backslash follows the prefix. Names come back
        // lower-cased, in map order.
        const std::string prefix = id_ + "\\";
        for (const auto& [k, v] : reg_.keys_) {
            if (k.size() > prefix.size() && k.compare(0, prefix.size(), prefix) == 0 &&
                k.find('\\', prefix.size()) == std::string::npos)
                names.push_back(k.substr(prefix.size()));
        }
        return names;
    }

private:
    // Needs SetValue in the handle's mask, then fails if the test registered this path (case
    // ignored) and value name (case kept) through failWrite.
    Result<void> writable(const std::string& name) {
        if (!(access_ & access::SetValue)) return fail("Access is denied.");
        if (reg_.failWrite_.count(MemoryRegistry::lower(path_) + "|" + name)) return fail("Access is denied.");
        return {};
    }
    MemoryRegistry& reg_;
    std::string id_, path_;
    std::uint32_t access_;
};

// Adds every prefix up to each backslash: for "A\B\C" it adds "A", "A\B" and "A\B\C". operator[]
// leaves existing keys and their values untouched.
void MemoryRegistry::addKey(Hive hive, const std::string& path) {
    std::string p;
    std::size_t start = 0;
    for (;;) {  // every key on the path exists too
        auto slash = path.find('\\', start);
        keys_[id(hive, path.substr(0, slash))];
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
}

bool MemoryRegistry::hasKey(Hive hive, const std::string& path) const { return keys_.count(id(hive, path)) > 0; }

// Returns nullptr when the key or the value is missing; the value name is matched with its case
// kept.
const MemoryRegistry::Value* MemoryRegistry::value(Hive hive, const std::string& path, const std::string& name) const {
    auto k = keys_.find(id(hive, path));
    if (k == keys_.end()) return nullptr;
    auto v = k->second.values.find(name);
    return v == k->second.values.end() ? nullptr : &v->second;
}

// The mask is logged in hex, for example access::Read as 0x20019. A denied hive or a failOpen path
// is checked before existence. failOpen ignores the hive, so it applies under both HKCU and HKLM.
Result<std::unique_ptr<RegistryKey>> MemoryRegistry::open(Hive hive, const std::string& path, std::uint32_t mask) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%x", mask);
    log.push_back("open " + hiveName(hive) + "\\" + path + " " + buf);
    if (denied_.count(hive) || failOpen_.count(lower(path))) return fail("Access is denied.");
    if (!hasKey(hive, path)) return fail("The system cannot find the file specified.");
    return std::unique_ptr<RegistryKey>(std::make_unique<MemoryKey>(*this, id(hive, path), path, mask));
}

// Unlike open, this never reports a missing key: addKey makes the whole path and keeps any values
// already there.
Result<std::unique_ptr<RegistryKey>> MemoryRegistry::create(Hive hive, const std::string& path, std::uint32_t mask) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%x", mask);
    log.push_back("create " + hiveName(hive) + "\\" + path + " " + buf);
    if (denied_.count(hive) || failOpen_.count(lower(path))) return fail("Access is denied.");
    addKey(hive, path);
    return std::unique_ptr<RegistryKey>(std::make_unique<MemoryKey>(*this, id(hive, path), path, mask));
}

}  // namespace zelnor::platform
