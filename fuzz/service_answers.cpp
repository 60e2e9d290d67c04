// The service's answers: any body to the three requests gives a well-formed answer for the
// page, with bounded error texts. The service is a stand-in that answers with the input.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>

#include "json/json.h"
#include "service/service.h"

using namespace zelnor;

namespace {

class Canned final : public platform::HttpClient {
public:
    std::string body;
    Result<platform::HttpResponse> send(const platform::HttpRequest&) override {
        platform::HttpResponse r;
        r.status = 200;
        r.body = body;
        return r;
    }
};

// The bootstrap cache goes to a folder of this run, never the user's.
const bool kPrivateFolders = [] {
    const auto dir = std::filesystem::temp_directory_path() / ("zelnor-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    ::setenv("LOCALAPPDATA", dir.c_str(), 1);
    return true;
}();

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static auto canned = std::make_shared<Canned>();
    canned->body.assign(reinterpret_cast<const char*>(data), size);
    service::Options o;
    o.origin = "http://127.0.0.1:1";
    o.otpHttp = canned;
    o.bootstrapHttp = canned;
    o.probe = [](const std::string&, std::int64_t, std::chrono::nanoseconds) { return Latency{7, std::nullopt}; };

    for (const AuthResponse& a : {service::SendOTP(o, "0912"), service::VerifyOTP(o, "0912", "12345")}) {
        if (a.Error.size() > 1024 || !json::parse(json::write(a))) std::abort();
    }
    const BootstrapResponse b = service::Bootstrap(o, "token");
    if (!json::parse(json::write(b))) std::abort();
    return 0;
}
