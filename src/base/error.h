#pragma once
// The one error type: a message and an optional cause. Wrapping writes
// "<context>: <cause message>" and keeps the cause reachable.
#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace zelnor {

class Error {
public:
    Error() = default;
    explicit Error(std::string message) : message_(std::move(message)) {}

    // "<context>: <cause's text>", with the cause kept.
    static Error wrap(std::string_view context, Error cause) {
        Error e(std::string(context) + ": " + cause.message_);
        e.cause_ = std::make_shared<const Error>(std::move(cause));
        return e;
    }

    const std::string& message() const { return message_; }
    const Error* cause() const { return cause_.get(); }
    // The innermost error of the chain.
    const Error& root() const {
        const Error* e = this;
        while (e->cause_) e = e->cause_.get();
        return *e;
    }

private:
    std::string message_;
    std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> fail(std::string_view context, Error cause) {
    return std::unexpected(Error::wrap(context, std::move(cause)));
}

}  // namespace zelnor
