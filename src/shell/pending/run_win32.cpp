// Stand-in until the WebView2 window (src/shell/win32/) lands: the program ends with the
// start-up error. src/shell/CMakeLists.txt drops this file once that shell exists.
#include "shell/run.h"

namespace zelnor::shell {

Result<void> runShell(App&, const ShellConfig&) { return fail("the Windows window is not built yet"); }

}  // namespace zelnor::shell
