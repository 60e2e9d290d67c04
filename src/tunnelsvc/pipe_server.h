#pragma once
// The connection service's named pipe (Windows): local clients only, each request framed
// as protocol.h says and answered by the dispatcher. A connection is served by a thread of
// its own, up to a bound; the tunnel's owner keeps its connection open while connected.
//
// Who a caller is comes from the pipe client's token (impersonation), never from a process
// id. Its first message must arrive whole within `messageLimit` of connecting, and any
// later message within that limit of its first byte; a connection that breaks these rules,
// sends a length past the limit or is one too many is answered with a refusal where one
// can be sent, and closed.
//
// A client opens the pipe for FILE_GENERIC_READ | FILE_WRITE_DATA (GENERIC_WRITE would ask
// for the right to add instances, which users lack) with SECURITY_IDENTIFICATION: the
// service may learn who it is, never act as it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "tunnelsvc/dispatcher.h"

namespace zelnor::tunnelsvc {

// Under the protected prefix only an administrator (the service) can make the pipe, so a
// standard user's program cannot take the name before the service does.
inline constexpr std::wstring_view kPipeName = L"\\\\.\\pipe\\ProtectedPrefix\\Administrators\\Zelnor\\Connection";

// Interactive users may read and write (FILE_GENERIC_READ | FILE_GENERIC_WRITE without
// FILE_CREATE_PIPE_INSTANCE, so none of them can add an instance of their own); SYSTEM and
// Administrators have full access; network logons are denied. Nothing is inherited.
inline constexpr std::string_view kPipeSecurity = "D:P(D;;GA;;;NU)(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x12019b;;;IU)";

// The caller at the other end of `pipe` (a HANDLE) from the token it connected with.
Result<Caller> pipeClientIdentity(void* pipe);

struct PipeServerOptions {
    std::wstring name{kPipeName};
    std::chrono::milliseconds messageLimit{5000};
    std::size_t maxClients = 16;
    // Connections of one user at once, counted once they are identified: one user's
    // flood leaves room for the others.
    std::size_t maxClientsPerUser = 4;
    // Who a connection's caller is; asked once, after its first message has arrived.
    // Tests replace it (Wine does not keep tokens as Windows does).
    std::function<Result<Caller>(void* pipe, ClientId client)> identify = [](void* pipe, ClientId) {
        return pipeClientIdentity(pipe);
    };
};

class PipeServer {
public:
    virtual ~PipeServer() = default;  // stops
    // Closes the pipe, drops every connection (each one's tunnel ends through the
    // dispatcher) and waits for their threads.
    virtual void stop() = 0;
    // Connections being served now.
    virtual std::size_t clients() const = 0;
};

// Makes the pipe's first instance (failing when the name exists already) and serves it
// until stopped. The dispatcher must outlive the server.
Result<std::unique_ptr<PipeServer>> startPipeServer(Dispatcher& dispatcher, PipeServerOptions options = {});

}  // namespace zelnor::tunnelsvc
