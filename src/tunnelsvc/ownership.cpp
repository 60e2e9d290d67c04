/*
 * Decides, from the current owner and the caller's user SID, whether a connect or a control
 * request may go ahead, refusing an unidentified caller first.
 */
#include "tunnelsvc/ownership.h"

namespace zelnor::tunnelsvc {

Result<void> Ownership::mayConnect(const Caller& c) const {
    if (c.user.empty()) return std::unexpected(Error("کاربر درخواست‌دهنده شناخته نشد", "refused"));
    // Administrators get no exception here: only the owner's own user may connect over a running
    // tunnel.
    if (owner_ && owner_->user != c.user)
        return std::unexpected(Error("کاربر دیگری روی این رایانه اکنون متصل است؛ تا پایان اتصال او نمی‌توان وصل شد", "busy"));
    return {};
}

Result<void> Ownership::mayControl(const Caller& c) const {
    if (c.user.empty()) return std::unexpected(Error("کاربر درخواست‌دهنده شناخته نشد", "refused"));
    if (owner_ && owner_->user != c.user && !c.administrator)
        return std::unexpected(Error("این اتصال متعلق به کاربر دیگری است", "refused"));
    return {};
}

}  // namespace zelnor::tunnelsvc
