// Stand-in until the WinHTTP client (src/platform/http_win32.cpp) lands: every request
// fails plainly. CMake drops this file once that source exists.
#include "platform/http.h"

namespace zelnor::platform {
namespace {
class NoHttp final : public HttpClient {
public:
    Result<HttpResponse> send(const HttpRequest&) override { return fail("the HTTP client is not built yet"); }
};
}  // namespace

std::shared_ptr<HttpClient> makeHttpClient(HttpLimits) { return std::make_shared<NoHttp>(); }

}  // namespace zelnor::platform
