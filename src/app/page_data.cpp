/*
 * Finds and creates the folder where the web view stores page data, named after the running
 * executable. The name falls back to "zelnor" when the executable path is unknown, and a "-window"
 * ending is stripped, so "zelnor-window" shares the folder of "zelnor"; a name that is only
 * "-window" is kept as it is.
 */
#include "app/page_data.h"

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/path_text.h"

namespace zelnor {

Result<std::filesystem::path> preparePageDataFolder() {
    std::string exeName = "zelnor";
    if (auto exe = platform::executablePath(); exe && !exe->filename().empty()) exeName = platform::pathToUtf8(exe->filename());
    // The Linux window process (<name>-window) keeps the page data of the program it serves.
    if (constexpr std::string_view suffix = "-window"; exeName.size() > suffix.size() && exeName.ends_with(suffix))
        exeName.resize(exeName.size() - suffix.size());
    const auto base = platform::userDataBase();
    if (base.empty()) return fail("no user data folder");
    const auto folder = base / platform::pathFromUtf8(exeName);
    if (auto r = platform::makePrivateFolder(folder); !r) return std::unexpected(r.error());
    if (auto r = platform::makePrivateFolder(folder / "cache"); !r) return std::unexpected(r.error());
    return folder;
}

}  // namespace zelnor
