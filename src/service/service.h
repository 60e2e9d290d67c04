#pragma once
// The service's HTTPS API: one-time codes and the bootstrap. Every failure ends in
// the `error` member of the answer; nothing here throws or retries.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "network/latency.h"
#include "platform/http.h"
#include "records/records.h"

namespace zelnor::service {

using Prober = std::function<Latency(const std::string& host, std::int64_t port, std::chrono::nanoseconds limit)>;

inline constexpr auto kOtpLimit = std::chrono::seconds(30);
inline constexpr auto kBootstrapLimit = std::chrono::seconds(6);
inline constexpr auto kProbeLimit = std::chrono::milliseconds(1200);
// Server probes at the same time during a bootstrap.
inline constexpr std::size_t kProbeThreads = 16;

// How the service is reached. The defaults are the built-in origin, the two clients
// with their overall limits and the TCP latency probe.
struct Options {
    std::string origin;
    std::shared_ptr<platform::HttpClient> otpHttp;        // one-time-code requests
    std::shared_ptr<platform::HttpClient> bootstrapHttp;  // the bootstrap
    Prober probe;
};
// cancel: set when the application quits; the requests still waiting end then.
Options defaultOptions(std::shared_ptr<const std::atomic<bool>> cancel = nullptr);

// "%XX" for every byte outside ASCII letters, digits and - _ . ~
std::string queryEscape(std::string_view value);

AuthResponse SendOTP(const Options& options, std::string_view phone);

// On success the caller keeps the token (trimmed); the answer carries it as sent.
AuthResponse VerifyOTP(const Options& options, std::string_view phone, std::string_view code);

// `token` is the one to send ("" when nobody is signed in). The cache answers when the
// service cannot be reached, but only with the answer saved for this same token.
BootstrapResponse Bootstrap(const Options& options, const std::string& token);

}  // namespace zelnor::service
