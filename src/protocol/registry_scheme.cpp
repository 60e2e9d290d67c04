/*
 * Writes the Windows registration under the current user's hive. The scheme key gets a default
 * value and an empty "URL Protocol" value. The command key gets the quoted executable path
 * followed by a quoted "%1", where the link is passed. A missing executable path fails before any
 * key is created.
 */
#include "protocol/messages.h"
#include "protocol/registration.h"
#include "platform/path_text.h"

namespace zelnor::protocol {

using platform::Hive;
namespace access = platform::access;

Result<void> registerInRegistry(platform::Registry& registry, const Result<std::filesystem::path>& executable) {
    if (!executable) return fail(kExecutableNotFound, executable.error());
    const std::string path = platform::pathToUtf8(*executable);

    auto scheme = registry.create(Hive::CurrentUser, std::string(kSchemeKey), access::AllAccess);
    if (!scheme) return fail(kSchemeKeyFailed, scheme.error());
    if (auto r = (*scheme)->setString("", "URL:Zelnor Protocol"); !r) return r;
    if (auto r = (*scheme)->setString("URL Protocol", ""); !r) return r;

    auto command = registry.create(Hive::CurrentUser, std::string(kCommandKey), access::AllAccess);
    if (!command) return fail(kCommandKeyFailed, command.error());
    if (auto r = (*command)->setString("", "\"" + path + "\" \"%1\""); !r) return fail(kCommandValueFailed, r.error());
    return {};  // the command key closes first, then the scheme's key
}

}  // namespace zelnor::protocol
