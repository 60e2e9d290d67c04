#pragma once
// The service runs one tunnel at a time, and it belongs to the user who connected it: only
// that user, or an administrator, may end it or read its figures; another user's connect
// while it runs is refused. Callers are known by their token's user, never by a process id.
#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"

namespace zelnor::tunnelsvc {

struct Caller {
    std::string user;           // the token's user SID, as text
    std::uint32_t session = 0;  // the token's logon session
    bool administrator = false; // the token holds the Administrators group enabled
};

class Ownership {
public:
    // Free, or the same user again (a new connect replaces the old one).
    Result<void> mayConnect(const Caller& c) const;
    // Disconnect and live figures: the owner, or an administrator.
    Result<void> mayControl(const Caller& c) const;
    void take(const Caller& c) { owner_ = c; }
    void release() { owner_.reset(); }
    const std::optional<Caller>& owner() const { return owner_; }

private:
    std::optional<Caller> owner_;
};

}  // namespace zelnor::tunnelsvc
