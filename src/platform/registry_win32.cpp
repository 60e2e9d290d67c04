/*
 * Backs the registry interface with the Win32 API. WinRegistry opens or creates a key under HKCU
 * or HKLM and wraps the HKEY in a WinKey, which owns it and closes it when destroyed. Names and
 * values go through widen for the calls and through narrow for results. Each failure message
 * starts with the key as shown, for example "HKCU\Software\X: read Name: ", followed by the
 * system's error text.
 */
#include "platform/registry.h"

#include "platform/win32_util.h"

namespace zelnor::platform {
namespace {

using win32::narrow;
using win32::widen;

HKEY root(Hive hive) { return hive == Hive::CurrentUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE; }
std::string hiveName(Hive hive) { return hive == Hive::CurrentUser ? "HKCU" : "HKLM"; }

class WinKey final : public RegistryKey {
public:
    // Takes ownership of key, which is closed in the destructor; shown_ only labels error
    // messages.
    WinKey(HKEY key, std::string shown) : key_(key), shown_(std::move(shown)) {}
    ~WinKey() override { ::RegCloseKey(key_); }

    Result<void> setString(const std::string& name, const std::string& value) override {
        const std::wstring v = widen(value);
        // The byte count includes the terminating null: "abc" is 4 wide characters, which is 8
        // bytes with Windows' 2-byte wchar_t.
        const auto bytes = static_cast<DWORD>((v.size() + 1) * sizeof(wchar_t));
        return check("set " + name,
                     ::RegSetValueExW(key_, widen(name).c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(v.c_str()), bytes));
    }
    Result<void> setDword(const std::string& name, std::uint32_t value) override {
        // Copied into a DWORD so the API reads exactly the 4-byte type it is told REG_DWORD holds.
        const DWORD v = value;
        return check("set " + name,
                     ::RegSetValueExW(key_, widen(name).c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v));
    }
    // The first query asks only for type and size. The second reads into a buffer one wide
    // character longer than the reported size, so a value stored without a terminating null still
    // fits with room for one.
    Result<std::string> getString(const std::string& name) override {
        const std::wstring wname = widen(name);
        for (;;) {
            DWORD type = 0, size = 0;
            LSTATUS rc = ::RegQueryValueExW(key_, wname.c_str(), nullptr, &type, nullptr, &size);
            if (rc != ERROR_SUCCESS) return failure("read " + name, rc);
            // REG_EXPAND_SZ is returned as stored, with its variables not expanded.
            if (type != REG_SZ && type != REG_EXPAND_SZ) return fail(shown_ + ": read " + name + ": not a string value");
            std::wstring buf(size / sizeof(wchar_t) + 1, L'\0');
            DWORD got = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
            rc = ::RegQueryValueExW(key_, wname.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &got);
            if (rc == ERROR_MORE_DATA) continue;  // it grew in between
            if (rc != ERROR_SUCCESS) return failure("read " + name, rc);
            // got is the byte count actually written; trailing nulls are trimmed, so "abc" stored
            // with its terminator comes back as 3 characters.
            buf.resize(got / sizeof(wchar_t));
            while (!buf.empty() && buf.back() == L'\0') buf.pop_back();
            return narrow(buf);
        }
    }
    Result<void> deleteValue(const std::string& name) override {
        return check("delete " + name, ::RegDeleteValueW(key_, widen(name).c_str()));
    }
    Result<std::vector<std::string>> subkeyNames() override {
        std::vector<std::string> names;
        wchar_t buf[256];  // a key name has at most 255 characters
        // Enumerates from index 0 until ERROR_NO_MORE_ITEMS. n is reset on each pass because the
        // call overwrites it with the name's length, which excludes the null.
        for (DWORD i = 0;; ++i) {
            DWORD n = static_cast<DWORD>(std::size(buf));
            const LSTATUS rc = ::RegEnumKeyExW(key_, i, buf, &n, nullptr, nullptr, nullptr, nullptr);
            if (rc == ERROR_NO_MORE_ITEMS) return names;
            if (rc != ERROR_SUCCESS) return failure("list subkeys", rc);
            names.push_back(narrow(std::wstring_view(buf, n)));
        }
    }

private:
    // Returns std::unexpected so that functions returning Result<void> and Result<std::string> can
    // both return it directly.
    std::unexpected<Error> failure(const std::string& what, LSTATUS rc) const {
        return fail(shown_ + ": " + what + ": " + win32::errorText(static_cast<DWORD>(rc)));
    }
    Result<void> check(const std::string& what, LSTATUS rc) const {
        if (rc == ERROR_SUCCESS) return {};
        return failure(what, rc);
    }

    HKEY key_;
    std::string shown_;
};

class WinRegistry final : public Registry {
public:
    // access is passed straight through as the REGSAM mask, which is why the masks in registry.h
    // use the registry's own values.
    Result<std::unique_ptr<RegistryKey>> open(Hive hive, const std::string& path, std::uint32_t access) override {
        HKEY key = nullptr;
        const LSTATUS rc = ::RegOpenKeyExW(root(hive), widen(path).c_str(), 0, access, &key);
        if (rc != ERROR_SUCCESS) return fail(hiveName(hive) + "\\" + path + ": open: " + win32::errorText(rc));
        return std::make_unique<WinKey>(key, hiveName(hive) + "\\" + path);
    }
    // Creates every missing key on the path as non-volatile, so the keys persist; an existing key
    // is simply opened.
    Result<std::unique_ptr<RegistryKey>> create(Hive hive, const std::string& path, std::uint32_t access) override {
        HKEY key = nullptr;
        const LSTATUS rc = ::RegCreateKeyExW(root(hive), widen(path).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                             access, nullptr, &key, nullptr);
        if (rc != ERROR_SUCCESS) return fail(hiveName(hive) + "\\" + path + ": create: " + win32::errorText(rc));
        return std::make_unique<WinKey>(key, hiveName(hive) + "\\" + path);
    }
};

}  // namespace

Registry& systemRegistry() {
    // One function-local instance serves every caller; it holds no state.
    static WinRegistry registry;
    return registry;
}

}  // namespace zelnor::platform
