#pragma once
// What the connection service does with one request from one pipe connection: the codec
// reads it, Ownership decides who may, and the tunnel behind its interface does it. The
// tunnel belongs to the connection that connected it: when that connection closes, the
// tunnel ends, as the window's close button ends it.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "tunnelsvc/ownership.h"
#include "tunnelsvc/protocol.h"

namespace zelnor::tunnelsvc {

struct Figures {
    std::int64_t upload = 0, download = 0;
};

// The one tunnel the service runs. A connect runs without the dispatcher's lock (it may take
// the core's whole readiness wait): a disconnect, the state and the figures may be asked
// meanwhile, and a disconnect then makes the connect end without a tunnel.
struct Tunnel {
    virtual ~Tunnel() = default;
    // Starts it with these values, replacing one that runs.
    virtual Result<void> connect(const Connect& c) = 0;
    virtual void disconnect() = 0;
    // "idle", "connecting", "connected" or "ended" (it stopped by itself).
    virtual std::string state() = 0;
    // While state() is "ended": why (its kind and the core's last lines).
    virtual Error endedHow() = 0;
    virtual Result<Figures> live() = 0;
};

// A pipe connection, numbered by the server from 1 in the order they come.
using ClientId = std::uint64_t;

class Dispatcher {
public:
    explicit Dispatcher(Tunnel& tunnel) : tunnel_(tunnel) {}

    // One message's body from `client`, known as `caller`: the reply to send back.
    Reply handle(ClientId client, const Caller& caller, std::string_view body);
    Reply handle(ClientId client, const Caller& caller, const Request& request);
    // The client's pipe closed: its tunnel, if it has one, ends.
    void clientGone(ClientId client);
    // The service stops: the tunnel ends, whoever has it.
    void shutdown();

    // A refusal that says why, for the reply: the codec's, the pipe's or the caller's.
    static Reply refusal(const Error& e);

private:
    Reply stateReply();
    void endTunnel();

    Reply connect(ClientId client, const Caller& caller, const Connect& c);

    std::mutex mu_;
    Tunnel& tunnel_;
    Ownership ownership_;
    std::optional<ClientId> ownerClient_;
    // Counts the tunnel's owners: a connect whose owner was ended or replaced meanwhile
    // leaves the place to whoever holds it now.
    std::uint64_t tenure_ = 0;
    std::uint64_t starting_ = 0;  // the tenure whose connect is under way, or 0
};

}  // namespace zelnor::tunnelsvc
