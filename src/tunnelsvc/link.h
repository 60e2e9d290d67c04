#pragma once
// The client's end of the connection service: one connection, held for as long as a tunnel
// of ours runs through it (the service ends that tunnel when the connection closes).
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "tunnelsvc/protocol.h"

namespace zelnor::tunnelsvc {

class Link {
public:
    virtual ~Link() = default;
    // One request and its reply; an error once the connection is broken or silent too long.
    virtual Result<Reply> ask(const Request& r) = 0;
};

// Whether this system has a connection service at all (a Windows one).
#ifdef _WIN32
inline constexpr bool kServiceSupported = true;
#else
inline constexpr bool kServiceSupported = false;
#endif

using LinkOpener = std::function<Result<std::unique_ptr<Link>>()>;

// How long a reply may take: a connect waits for the core to be ready (10 s) and may first
// end a core that runs.
inline constexpr std::chrono::milliseconds kReplyLimit{30000};

// The installed service's pipe (Windows); an error where there is none (not installed,
// stopped, or no such service on this system).
Result<std::unique_ptr<Link>> openServiceLink();
// The same at another pipe name (tests).
Result<std::unique_ptr<Link>> openServiceLinkAt(const std::string& pipe);

// Says hello: fine when the service speaks this client's version, else why not.
Result<void> greet(Link& link);

}  // namespace zelnor::tunnelsvc
