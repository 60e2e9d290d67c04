#pragma once
// The one error type: a message and an optional cause. Wrapping writes
// "<context>: <cause message>" and keeps the cause reachable. An error may also say what
// kind of failure it is (for the page to explain it) and carry details (the core's last
// lines); wrapping keeps both.
#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace zelnor {

class Error {
public:
    Error() = default;
    explicit Error(std::string message) : message_(std::move(message)) {}
    Error(std::string message, std::string kind, std::string details = {})
        : message_(std::move(message)), kind_(std::move(kind)), details_(std::move(details)) {}

    // "<context>: <cause's text>", with the cause kept, and the cause's kind and details.
    static Error wrap(std::string_view context, Error cause) {
        Error e(std::string(context) + ": " + cause.message_);
        e.kind_ = cause.kind_;
        e.details_ = cause.details_;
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

    // Empty: no particular kind.
    const std::string& kind() const { return kind_; }
    const std::string& details() const { return details_; }
    // Sets the kind (and the details when given); the outermost one set wins.
    Error& withKind(std::string kind, std::string details = {}) & {
        kind_ = std::move(kind);
        if (!details.empty()) details_ = std::move(details);
        return *this;
    }
    Error&& withKind(std::string kind, std::string details = {}) && { return std::move(withKind(std::move(kind), std::move(details))); }

private:
    std::string message_;
    std::string kind_;
    std::string details_;
    std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> fail(std::string_view context, Error cause) {
    return std::unexpected(Error::wrap(context, std::move(cause)));
}

}  // namespace zelnor
