#pragma once
// Shared pieces of the Win32 sources (platform layer only): UTF-8/UTF-16 conversion,
// system error texts and a handle owner.
#include <windows.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <vector>
#include <string>
#include <system_error>
#include <string_view>
#include <utility>

#include "platform/path_text.h"

namespace zelnor::platform::win32 {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// The system's text for an error code, without the trailing line break; "error <n>" when
// the system has none.
std::string errorText(DWORD code);
inline std::string lastErrorText() { return errorText(::GetLastError()); }

// std::error_code for a Win32 error, whose message() is the system's text.
const std::error_category& category();
inline std::error_code lastError() { return {static_cast<int>(::GetLastError()), category()}; }

// The current user's SID as an owned copy; empty on failure.
std::string currentUserSid();  // raw bytes of the SID

// A security descriptor that grants full access to the current user's SID only and takes
// nothing from the parent (protected DACL), and names that user as the owner: what an
// elevated run makes stays the user's, not the Administrators group's. Owns the memory.
class PrivateSecurity {
public:
    PrivateSecurity();
    ~PrivateSecurity();
    PrivateSecurity(const PrivateSecurity&) = delete;
    PrivateSecurity& operator=(const PrivateSecurity&) = delete;
    bool ok() const { return acl_ != nullptr; }
    DWORD error() const { return error_; }
    SECURITY_ATTRIBUTES* attributes() { return ok() ? &attributes_ : nullptr; }
    PACL acl() const { return acl_; }
    PSID sid() const { return reinterpret_cast<PSID>(const_cast<char*>(sid_.data())); }

private:
    std::string sid_;
    PACL acl_ = nullptr;
    SECURITY_DESCRIPTOR descriptor_{};
    SECURITY_ATTRIBUTES attributes_{};
    DWORD error_ = 0;
};

// A security descriptor for a named kernel object that this user's processes share at
// medium integrity and above (a normal launch and an elevated copy): the user as owner and
// the only one let in, with `userAccess` and nothing more; the owner's implied right to
// change the list is withdrawn (an "owner rights" entry that grants reading it alone); and
// a medium label that keeps lower levels (a browser's sandbox) from reading, writing or
// waiting on it. Owns the memory.
class ObjectSecurity {
public:
    explicit ObjectSecurity(DWORD userAccess);
    ObjectSecurity(const ObjectSecurity&) = delete;
    ObjectSecurity& operator=(const ObjectSecurity&) = delete;
    bool ok() const { return error_ == 0; }
    DWORD error() const { return error_; }
    SECURITY_ATTRIBUTES* attributes() { return ok() ? &attributes_ : nullptr; }

private:
    std::string sid_;
    std::string dacl_, sacl_;
    SECURITY_DESCRIPTOR descriptor_{};
    SECURITY_ATTRIBUTES attributes_{};
    DWORD error_ = 0;
};

// The integrity level (its RID, e.g. SECURITY_MANDATORY_MEDIUM_RID) that a mandatory
// label list names; medium when it names none, as the system reads an unlabelled object.
DWORD labelLevel(PACL sacl);

// One argument as the C runtime's command-line parser reads it back: quoted when it is
// empty or holds a space, tab, line break or quote; backslashes doubled only where they
// come before a quote.
std::wstring quoteArgument(std::wstring_view arg);
// The program (always quoted: it cannot hold a quote) and its arguments.
std::wstring commandLine(const std::filesystem::path& program, const std::vector<std::string>& args);

// A program to start: a path as given, or a bare name looked up through PATH (absolute
// entries only, never the current folder), with ".exe" added when it has no extension.
std::optional<std::filesystem::path> findProgram(const std::filesystem::path& program);

class Handle;

// A started process: its handle and id (the thread handle is closed already).
struct Started;

class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
    Handle(Handle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
    Handle& operator=(Handle&& o) noexcept {
        if (this != &o) {
            reset();
            h_ = std::exchange(o.h_, nullptr);
        }
        return *this;
    }
    ~Handle() { reset(); }
    HANDLE get() const { return h_; }
    HANDLE release() { return std::exchange(h_, nullptr); }
    void reset() {
        if (h_) ::CloseHandle(h_);
        h_ = nullptr;
    }
    explicit operator bool() const { return h_ != nullptr; }

private:
    HANDLE h_ = nullptr;
};

struct Started {
    Handle process;
    DWORD id = 0;
};

// Starts `program` hidden (no window, standard input from NUL), with standard output and
// error on `out` and `err` (which need not be inheritable; only they and NUL are handed
// down), inside `job` when given (assigned before its first instruction runs, so all it
// starts is in the job too). Errors: "<program>: <reason>".
std::expected<Started, std::string> startHidden(const std::filesystem::path& program,
                                                const std::vector<std::string>& args, HANDLE out, HANDLE err,
                                                HANDLE job);

// A job object whose processes all end when its last handle closes.
Handle killOnCloseJob();

}  // namespace zelnor::platform::win32
