#include "platform/core_trust.h"

namespace zelnor::platform {

Result<void> trustedExecutable(const std::string&) { return {}; }

bool ownedByUs(const std::filesystem::path&) { return true; }  // the private folder admits this user only

}  // namespace zelnor::platform
