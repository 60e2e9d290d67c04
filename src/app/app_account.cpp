// Sign-in and the account's state. Not built yet: every method reports failure.
#include "app/app.h"

namespace zelnor {

namespace {
constexpr const char* kNotBuilt = "not available in this build";
}

BootstrapResponse App::Bootstrap(std::string) {
    BootstrapResponse r;
    r.Error = kNotBuilt;
    return r;
}

AuthResponse App::SendOTP(std::string) {
    AuthResponse r;
    r.Error = kNotBuilt;
    return r;
}

AuthResponse App::VerifyOTP(std::string, std::string) {
    AuthResponse r;
    r.Error = kNotBuilt;
    return r;
}

bool App::RegisterCustomProtocol() { return false; }

}  // namespace zelnor
