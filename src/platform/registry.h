#pragma once
// The Windows registry as the client uses it. Registry logic is written once against
// this interface; Windows backs it with the real registry, tests with MemoryRegistry.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace zelnor::platform {

enum class Hive { CurrentUser, LocalMachine };

// Access masks, with the registry's own values.
namespace access {
inline constexpr std::uint32_t QueryValue = 0x0001;
inline constexpr std::uint32_t SetValue = 0x0002;
inline constexpr std::uint32_t CreateSubKey = 0x0004;
inline constexpr std::uint32_t EnumerateSubKeys = 0x0008;
inline constexpr std::uint32_t Read = 0x20019;
inline constexpr std::uint32_t Write = 0x20006;
inline constexpr std::uint32_t AllAccess = 0xF003F;
}  // namespace access

// An open key; closed when destroyed.
class RegistryKey {
public:
    virtual ~RegistryKey() = default;
    virtual Result<void> setString(const std::string& name, const std::string& value) = 0;  // REG_SZ; "" = default value
    virtual Result<void> setDword(const std::string& name, std::uint32_t value) = 0;        // REG_DWORD
    virtual Result<std::string> getString(const std::string& name) = 0;
    virtual Result<void> deleteValue(const std::string& name) = 0;
    virtual Result<std::vector<std::string>> subkeyNames() = 0;
};

class Registry {
public:
    virtual ~Registry() = default;
    // Opens an existing key (path with backslashes, relative to the hive).
    virtual Result<std::unique_ptr<RegistryKey>> open(Hive hive, const std::string& path, std::uint32_t access) = 0;
    // Opens a key, creating it and every missing key on its path.
    virtual Result<std::unique_ptr<RegistryKey>> create(Hive hive, const std::string& path, std::uint32_t access) = 0;
};

// The registry of this machine: the real one on Windows; on other systems a registry
// that does not exist, whose every operation fails.
Registry& systemRegistry();

}  // namespace zelnor::platform
