#pragma once
// Shared pieces of the account tests: a loopback stand-in for the service, a folder of
// the test's own and scoped environment variables.
#include <httplib.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "test_env.h"

namespace account_test {

// A folder of the test's own, removed at the end.
struct TempDir {
    std::filesystem::path path;
    TempDir() {
        std::string t = (std::filesystem::temp_directory_path() / "zelnor-test-XXXXXX").string();
        path = ::mkdtemp(t.data());
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

using testenv::EnvVar;

// What the stand-in saw of one request.
struct Seen {
    std::string method, target, path, body;
    std::multimap<std::string, std::string> params;
    std::optional<std::string> header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::nullopt : std::optional(it->second);
    }
    httplib::Headers headers;
};

// A loopback HTTP server on a port picked by the system.
class Stub {
public:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

    Stub() {
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // stop() before the accept loop runs would be lost and leave it running.
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~Stub() {
        release();
        server_.stop();
        thread_.join();
    }

    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // Answers GET and POST on `path`; every request is recorded first.
    void on(const std::string& path, Handler handler) {
        auto recording = [this, handler](const httplib::Request& req, httplib::Response& res) {
            {
                std::lock_guard g(mu_);
                seen_.push_back({req.method, req.target, req.path, req.body,
                                 std::multimap<std::string, std::string>(req.params.begin(), req.params.end()),
                                 req.headers});
            }
            handler(req, res);
        };
        server_.Get(path, recording);
        server_.Post(path, recording);
    }
    void answer(const std::string& path, int status, std::string body, std::string type = "application/json") {
        on(path, [=](const httplib::Request&, httplib::Response& res) {
            res.status = status;
            res.set_content(body, type);
        });
    }

    // Handlers that stall wait here until the test ends.
    void waitForRelease() {
        std::unique_lock l(mu_);
        cv_.wait_for(l, std::chrono::seconds(10), [this] { return released_; });
    }
    void release() {
        std::lock_guard g(mu_);
        released_ = true;
        cv_.notify_all();
    }

    std::vector<Seen> seen() {
        std::lock_guard g(mu_);
        return seen_;
    }

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool released_ = false;
    std::vector<Seen> seen_;
};

// A loopback address where nothing listens.
inline std::string closedOrigin() { return "http://127.0.0.1:1"; }

}  // namespace account_test
