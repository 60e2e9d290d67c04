// The connection service's messages and who may use its tunnel: what a hostile local client
// could send is refused before anything runs.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "tunnelsvc/dispatcher.h"
#include "tunnelsvc/ownership.h"
#include "tunnelsvc/protocol.h"

using namespace zelnor;
using namespace zelnor::tunnelsvc;

namespace {

// Baseline connect that passes every check: two bare process names, a host name, port 443, a hop
// range written low:high and a non-empty password; the round-trip and dispatcher tests all start
// from it.
Connect goodConnect() { return {{"cs2.exe", "VALORANT-Win64-Shipping.exe"}, "fra1.nodes.example", 443, "20000:50000", "pass-1"}; }

// Wraps members in a version 1 connect envelope; the prefix already ends with a comma, so
// `members` must not start with one.
std::string connectText(const std::string& members) {
    return R"({"v":1,"kind":"connect",)" + members + "}";
}

// The smallest members a connect is accepted with, an empty hop_ports included; refusal cases
// append one extra member to it, so that member alone is why they fail.
const std::string kGoodMembers =
    R"("process_names":["cs2.exe"],"server":"127.0.0.1","port":443,"hop_ports":"","password":"p")";

}  // namespace

TEST(ServiceMessages, EveryKindRoundTrips) {
    // Only the variant index is compared per kind here; the fields of a connect are checked
    // separately below.
    for (const Request& r : {Request{Hello{}}, Request{goodConnect()}, Request{Disconnect{}}, Request{Status{}},
                             Request{LiveFigures{}}}) {
        // kindName labels the iteration, so a failure names the kind that did not come back.
        SCOPED_TRACE(std::string(kindName(r)));
        auto back = readRequest(writeRequest(r));
        ASSERT_TRUE(back) << back.error().message();
        EXPECT_EQ(back->index(), r.index());
    }
    auto c = readRequest(writeRequest(goodConnect()));
    ASSERT_TRUE(c);
    const auto& got = std::get<Connect>(*c);
    EXPECT_EQ(got.processNames, goodConnect().processNames);
    EXPECT_EQ(got.server, "fra1.nodes.example");
    EXPECT_EQ(got.port, 443);
    EXPECT_EQ(got.hopPorts, "20000:50000");
    EXPECT_EQ(got.password, "pass-1");

    // Fields in order: ok, error, version, state, upload, download, endKind, endDetails; download
    // is 34 here, as checked below.
    Reply reply{true, "", 1, "ended", 12, 34, "config", "FATAL[0000] legacy DNS servers"};
    auto r = readReply(writeReply(reply));
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->ok);
    EXPECT_EQ(r->state, "ended");
    EXPECT_EQ(r->download, 34);
    EXPECT_EQ(r->endKind, "config");
    EXPECT_EQ(r->endDetails, reply.endDetails);
}

TEST(ServiceMessages, AnythingOutsideTheFixedKindsIsRefused) {
    // A 256-character process name is refused, so the accepted length lies below 256.
    const std::string longName(256, 'a');
    // Builds a JSON array of 65 names, "g0.exe" through "g64.exe"; 65 names is refused.
    const std::string manyNames = [] {
        std::string s = "[";
        // Only the first name (i == 0) has no leading comma, giving ["g0.exe","g1.exe",...].
        for (int i = 0; i < 65; ++i) s += std::string(i ? "," : "") + "\"g" + std::to_string(i) + ".exe\"";
        return s + "]";
    }();
    // Each body differs from an accepted message in one way; each must be refused with a non-empty
    // message. The "too long" body holds kMaxMessageBytes of padding plus the rest, so it is over
    // the limit.
    const struct {
        const char* what;
        std::string body;
    } cases[] = {
        {"not JSON", "connect cs2.exe"},
        {"truncated", connectText(kGoodMembers).substr(0, 40)},
        {"not an object", R"([1,"connect"])"},
        {"no version", R"({"kind":"status"})"},
        {"another version", R"({"v":2,"kind":"status"})"},
        {"version as text", R"({"v":"1","kind":"status"})"},
        {"unknown kind", R"({"v":1,"kind":"run"})"},
        {"no kind", R"({"v":1})"},
        {"a member a bare kind does not have", R"({"v":1,"kind":"disconnect","all":true})"},
        {"a path for the core", connectText(kGoodMembers + R"(,"core":"C:\\evil.exe")")},
        {"a log file", connectText(kGoodMembers + R"(,"log":"C:\\Windows\\x.dll")")},
        {"a raw configuration", connectText(kGoodMembers + R"(,"config":{})")},
        {"a missing member", connectText(R"("process_names":["cs2.exe"],"server":"a","port":1,"hop_ports":"")")},
        {"a process path", connectText(R"("process_names":["C:\\Games\\cs2.exe"],"server":"a","port":1,"hop_ports":"","password":"p")")},
        {"a relative path", connectText(R"("process_names":["..\\x.exe"],"server":"a","port":1,"hop_ports":"","password":"p")")},
        {"a slash", connectText(R"("process_names":["a/b.exe"],"server":"a","port":1,"hop_ports":"","password":"p")")},
        {"a control character", connectText(R"("process_names":["cs2.exe\n"],"server":"a","port":1,"hop_ports":"","password":"p")")},
        {"an empty name", connectText(R"("process_names":[""],"server":"a","port":1,"hop_ports":"","password":"p")")},
        {"no names", connectText(R"("process_names":[],"server":"a","port":1,"hop_ports":"","password":"p")")},
        {"too many names", connectText(R"("process_names":)" + manyNames + R"(,"server":"a","port":1,"hop_ports":"","password":"p")")},
        {"a long name", connectText(R"("process_names":[")" + longName + R"("],"server":"a","port":1,"hop_ports":"","password":"p")")},
        {"a name that is not text", connectText(R"("process_names":[7],"server":"a","port":1,"hop_ports":"","password":"p")")},
        {"a server with a space", connectText(R"("process_names":["g.exe"],"server":"fra 1","port":1,"hop_ports":"","password":"p")")},
        {"a server with an argument", connectText(R"("process_names":["g.exe"],"server":"a\" --x","port":1,"hop_ports":"","password":"p")")},
        {"port zero", connectText(R"("process_names":["g.exe"],"server":"a","port":0,"hop_ports":"","password":"p")")},
        {"port too high", connectText(R"("process_names":["g.exe"],"server":"a","port":65536,"hop_ports":"","password":"p")")},
        {"port as text", connectText(R"("process_names":["g.exe"],"server":"a","port":"443","hop_ports":"","password":"p")")},
        {"port as a fraction", connectText(R"("process_names":["g.exe"],"server":"a","port":443.5,"hop_ports":"","password":"p")")},
        {"bad hop ports", connectText(R"("process_names":["g.exe"],"server":"a","port":1,"hop_ports":"9:1","password":"p")")},
        {"no password", connectText(R"("process_names":["g.exe"],"server":"a","port":1,"hop_ports":"","password":"")")},
        {"too long", connectText(kGoodMembers + R"(,"x":")" + std::string(kMaxMessageBytes, 'x') + "\"")},
    };
    // SCOPED_TRACE carries the case's label into any failure inside the loop.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = readRequest(c.body);
        EXPECT_FALSE(r);
        // The error is read only when refused, since a Result holding a value has no error to
        // read.
        if (!r) {
            EXPECT_FALSE(r.error().message().empty());
        }
    }
    // A client of another version is told so, not failed oddly.
    auto other = readRequest(R"({"v":2,"kind":"hello"})");
    ASSERT_FALSE(other);
    // The kind "version" is what lets a caller tell a version mismatch apart from any other
    // refusal.
    EXPECT_EQ(other.error().kind(), "version");
    // Control case: the baseline members alone are accepted, so each refusal above comes from its
    // one change.
    EXPECT_TRUE(readRequest(connectText(kGoodMembers)));
}

// The frame header is four bytes (see the 4 + kMaxMessageBytes bound below); until all four have
// arrived, the size is not yet known.
TEST(ServiceMessages, FramesAreBoundedAndKnownOnlyWhenWhole) {
    const std::string body = writeRequest(Status{});
    const std::string whole = frame(body);
    // Cuts of 0 to 3 bytes: frameSize succeeds but holds an empty optional, meaning "read more",
    // not an error.
    for (std::size_t cut = 0; cut < 4; ++cut) {
        auto size = frameSize(whole.substr(0, cut));
        ASSERT_TRUE(size);
        EXPECT_FALSE(*size) << cut;
    }
    auto size = frameSize(whole);
    ASSERT_TRUE(size && *size);
    // The size given counts the header too, so it equals the whole frame's length.
    EXPECT_EQ(**size, whole.size());
    // A header announcing zero bytes is an error rather than an empty message.
    EXPECT_FALSE(frameSize(std::string("\0\0\0\0", 4)));                      // empty
    // The boundary: a body of exactly kMaxMessageBytes is accepted, one byte more is refused.
    EXPECT_FALSE(frameSize(frame(std::string(kMaxMessageBytes + 1, 'x'))));  // past the limit
    EXPECT_TRUE(frameSize(frame(std::string(kMaxMessageBytes, 'x'))));
}

TEST(ServiceOwnership, TheTunnelIsItsUsersAndAnAdministratorsOnly) {
    // The first field is the user's identity; ali and aliElsewhere share it and differ only in the
    // second; the last field marks an administrator.
    const Caller ali{"S-1-5-21-1-1001", 2, false};
    const Caller aliElsewhere{"S-1-5-21-1-1001", 3, false};
    const Caller sara{"S-1-5-21-1-1002", 4, false};
    const Caller admin{"S-1-5-21-1-500", 5, true};
    // An empty identity can neither connect nor control, even with no owner.
    const Caller nobody{"", 0, false};
    Ownership o;
    EXPECT_TRUE(o.mayConnect(ali));
    EXPECT_FALSE(o.mayConnect(nobody));
    // take makes ali the owner; mayConnect itself records nothing.
    o.take(ali);
    EXPECT_TRUE(o.mayConnect(ali));           // reconnecting replaces their own
    EXPECT_TRUE(o.mayConnect(aliElsewhere));  // the same user in another session
    // Refusing a different user gives the error kind "busy".
    auto busy = o.mayConnect(sara);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().kind(), "busy");
    EXPECT_FALSE(o.mayConnect(admin));  // an administrator ends it first, never takes it over in silence
    // Control belongs to the owner and to administrators; other users and the empty identity are
    // refused.
    EXPECT_TRUE(o.mayControl(ali));
    EXPECT_FALSE(o.mayControl(sara));
    EXPECT_TRUE(o.mayControl(admin));
    EXPECT_FALSE(o.mayControl(nobody));
    // After release anyone known may connect again.
    o.release();
    EXPECT_TRUE(o.mayConnect(sara));
}

namespace {

// The tunnel as the dispatcher sees it: what was asked of it, and a state to set.
struct FakeTunnel final : Tunnel {
    // Public so each test can read it afterwards or set it directly, as the ended-core case does.
    std::string current = "idle";
    // Counts calls that reach the tunnel; a refused request must leave them at one connect and no
    // disconnect.
    int connects = 0, disconnects = 0;
    // When set, connect counts the call and returns this error without changing `current`.
    std::optional<Error> connectFails;
    Result<void> connect(const Connect&) override {
        ++connects;
        if (connectFails) return std::unexpected(*connectFails);
        current = "connected";
        return {};
    }
    void disconnect() override {
        ++disconnects;
        current = "idle";
    }
    std::string state() override { return current; }
    // What endedHow reports; set by a test to stand for how the core ended.
    Error how;
    Error endedHow() override { return how; }
    // Figures exist only while connected: 12 up and 34 down, which the table test checks.
    Result<Figures> live() override {
        if (current != "connected") return std::unexpected(Error("اتصالی برقرار نیست"));
        return Figures{12, 34};
    }
};

// The same identities as in the ownership test, so the dispatcher is checked against the same
// rules.
const Caller kAli{"S-1-5-21-1-1001", 2, false};
const Caller kSara{"S-1-5-21-1-1002", 4, false};
const Caller kAdmin{"S-1-5-21-1-500", 5, true};
const Caller kNobody{"", 0, false};

std::string body(const Request& r) { return writeRequest(r); }

}  // namespace

// In each case Ali already holds the tunnel through client 1; the case then sends one raw body as
// another client or caller.
TEST(ServiceDispatcher, EachCallersRequestsOnATunnelAnotherUserHolds) {
    const std::string longKind(10000, 'k');
    const struct {
        const char* what;
        ClientId client;
        Caller caller;
        std::string body;
        bool ok;
        std::string error;  // a part of the refusal
        std::string stateAfter;
    } cases[] = {
        {"owner says hello", 1, kAli, body(Hello{}), true, "", "connected"},
        {"another user says hello", 2, kSara, body(Hello{}), true, "", "connected"},
        {"another user reads the state", 2, kSara, body(Status{}), true, "", "connected"},
        {"owner reads the figures", 1, kAli, body(LiveFigures{}), true, "", "connected"},
        {"another user reads the figures", 2, kSara, body(LiveFigures{}), false, "کاربر دیگری", "connected"},
        {"an administrator reads the figures", 3, kAdmin, body(LiveFigures{}), true, "", "connected"},
        {"another user disconnects", 2, kSara, body(Disconnect{}), false, "کاربر دیگری", "connected"},
        {"an administrator disconnects", 3, kAdmin, body(Disconnect{}), true, "", "idle"},
        {"owner disconnects from another pipe", 4, kAli, body(Disconnect{}), true, "", "idle"},
        {"another user connects", 2, kSara, body(goodConnect()), false, "کاربر دیگری", "connected"},
        {"an administrator connects over it", 3, kAdmin, body(goodConnect()), false, "کاربر دیگری", "connected"},
        {"owner connects again", 4, kAli, body(goodConnect()), true, "", "connected"},
        {"an unknown caller", 2, kNobody, body(Hello{}), false, "شناخته نشد", "connected"},
        {"an unknown kind", 1, kAli, R"({"v":1,"kind":"run"})", false, "سرویس اتصال درخواست را نپذیرفت", "connected"},
        {"a long unknown kind", 1, kAli, R"({"v":1,"kind":")" + longKind + "\"}", false, "نپذیرفت", "connected"},
        {"a path for the core", 1, kAli, connectText(kGoodMembers + R"(,"core":"C:\\evil.exe")"), false, "نپذیرفت",
         "connected"},
        {"not JSON", 1, kAli, "disconnect", false, "نپذیرفت", "connected"},
        {"a client of another version", 1, kAli, R"({"v":2,"kind":"disconnect"})", false,
         "نسخه Zelnor و سرویس اتصال با هم سازگار نیستند", "connected"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh tunnel and dispatcher per case, so no case sees an earlier case's state.
        FakeTunnel tunnel;
        Dispatcher d(tunnel);
        // Sets up the starting point: connected, owned by Ali through client 1, with connects at
        // 1.
        ASSERT_TRUE(d.handle(1, kAli, Request{goodConnect()}).ok);
        const Reply r = d.handle(c.client, c.caller, c.body);
        EXPECT_EQ(r.ok, c.ok) << r.error;
        // The 10000-character kind also shows the refusal text is bounded: at most 1024 bytes.
        EXPECT_EQ(r.version, kProtocolVersion);  // even a refusal says which version this is
        if (c.ok) {
            EXPECT_EQ(r.error, "");
        } else {
            EXPECT_NE(r.error.find(c.error), std::string::npos) << r.error;
        }
        EXPECT_LE(r.error.size(), 1024u);
        EXPECT_EQ(tunnel.current, c.stateAfter);
        // Matching the body identifies the figures cases; only successful ones carry 12 and 34.
        if (c.ok && c.body == body(LiveFigures{})) {
            EXPECT_EQ(r.upload, 12);
            EXPECT_EQ(r.download, 34);
        }
        // A refused request leaves the tunnel as it was: the one connect, no disconnect.
        if (!c.ok) {
            EXPECT_EQ(tunnel.connects, 1);
            EXPECT_EQ(tunnel.disconnects, 0);
        }
    }
}

TEST(ServiceDispatcher, TheOwningPipeClosingEndsTheTunnel) {
    FakeTunnel tunnel;
    Dispatcher d(tunnel);
    ASSERT_TRUE(d.handle(1, kAli, Request{goodConnect()}).ok);
    // A client that holds nothing going away changes nothing.
    d.clientGone(2);  // someone else's pipe
    EXPECT_EQ(tunnel.current, "connected");
    // The owning client going away disconnects once and frees the place for Sara.
    d.clientGone(1);
    EXPECT_EQ(tunnel.current, "idle");
    EXPECT_EQ(tunnel.disconnects, 1);
    EXPECT_TRUE(d.handle(2, kSara, Request{goodConnect()}).ok);  // the place is free

    // A connect again from another pipe takes the tunnel there: the first pipe no longer ends it.
    d.handle(2, kSara, Request{Disconnect{}});
    // Ali connecting again from client 4 moves the holding client from 3 to 4.
    ASSERT_TRUE(d.handle(3, kAli, Request{goodConnect()}).ok);
    ASSERT_TRUE(d.handle(4, kAli, Request{goodConnect()}).ok);
    // Client 3 no longer holds the tunnel, so its closing is ignored; only 4's closing ends it.
    d.clientGone(3);
    EXPECT_EQ(tunnel.current, "connected");
    d.clientGone(4);
    EXPECT_EQ(tunnel.current, "idle");

    // Ended by an administrator: the owner's pipe closing later asks nothing more of it.
    ASSERT_TRUE(d.handle(5, kAli, Request{goodConnect()}).ok);
    // An administrator's disconnect also forgets client 5 as holder, so its closing adds no second
    // disconnect.
    ASSERT_TRUE(d.handle(6, kAdmin, Request{Disconnect{}}).ok);
    const int ended = tunnel.disconnects;
    d.clientGone(5);
    EXPECT_EQ(tunnel.disconnects, ended);

    // The service stopping ends it whoever holds it.
    ASSERT_TRUE(d.handle(7, kSara, Request{goodConnect()}).ok);
    // shutdown disconnects whoever holds it and frees the place, as the next connect shows.
    d.shutdown();
    EXPECT_EQ(tunnel.current, "idle");
    EXPECT_TRUE(d.handle(8, kAli, Request{goodConnect()}).ok);
}

TEST(ServiceDispatcher, ATunnelThatFailedOrEndedHoldsNoPlace) {
    FakeTunnel tunnel;
    Dispatcher d(tunnel);
    // The second argument is the error's kind; the reply carries the first, the message,
    // unchanged.
    tunnel.connectFails = Error("هسته اتصال اجرا نشد", "core");
    // A failed connect leaves no owner, so Sara can connect straight after.
    const Reply failed = d.handle(1, kAli, Request{goodConnect()});
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.error, "هسته اتصال اجرا نشد");  // the tunnel's own sentence
    tunnel.connectFails.reset();
    EXPECT_TRUE(d.handle(2, kSara, Request{goodConnect()}).ok);

    // Sets the state behind the dispatcher's back, as a core that ended by itself would.
    tunnel.current = "ended";  // the core stopped by itself
    // 20000 quote characters each grow to two when escaped as JSON, so the details must be cut to
    // keep the framed reply within the limit.
    tunnel.how = Error("core ended", "config", "FATAL[0000] " + std::string(20000, '"'));
    const Reply ended = d.handle(5, kSara, Request{Status{}});
    EXPECT_EQ(ended.state, "ended");
    EXPECT_EQ(ended.endKind, "config");  // the client explains it as its own core's end
    // The start is kept and the end cut, so the first line of the core's output survives.
    EXPECT_TRUE(ended.endDetails.starts_with("FATAL[0000] \"\"")) << ended.endDetails.substr(0, 40);
    EXPECT_LE(frame(writeReply(ended)).size(), 4 + kMaxMessageBytes) << "lines that grow when escaped still fit";
    // An ended tunnel holds no place: Ali may connect over Sara's, and it is his from then on.
    const Reply taken = d.handle(3, kAli, Request{goodConnect()});
    EXPECT_TRUE(taken.ok) << taken.error;
    EXPECT_EQ(taken.state, "connected");
    EXPECT_FALSE(d.handle(4, kSara, Request{Disconnect{}}).ok);  // and it is Ali's now
}

namespace {

// A tunnel whose connect waits until the test lets it go on (or a disconnect ends it), as a
// core's readiness wait does.
struct SlowTunnel final : Tunnel {
    // Guards every field below; cv is notified on each change so both connect and waitFor wake.
    std::mutex mu;
    std::condition_variable cv;
    std::string current = "idle";
    // release is set by letGo and stays set until the test clears it; cancelled is set by
    // disconnect.
    bool release = false, cancelled = false;
    int disconnects = 0;

    Result<void> connect(const Connect&) override {
        std::unique_lock lock(mu);
        current = "connecting";
        // Cleared on entry so a disconnect before this connect does not cancel it.
        cancelled = false;
        cv.notify_all();
        // The wait releases mu, so state, disconnect and letGo from other threads proceed
        // meanwhile.
        cv.wait(lock, [&] { return release || cancelled; });
        // A disconnect during the wait makes the start fail.
        if (cancelled) return std::unexpected(Error("start cancelled"));
        current = "connected";
        return {};
    }
    void disconnect() override {
        std::lock_guard lock(mu);
        ++disconnects;
        cancelled = true;
        current = "idle";
        cv.notify_all();
    }
    std::string state() override {
        std::lock_guard lock(mu);
        return current;
    }
    Error endedHow() override { return {}; }
    Result<Figures> live() override { return Figures{}; }
    // Blocks the test until connect (or disconnect) has reached state `s`.
    void waitFor(const std::string& s) {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return current == s; });
    }
    void letGo() {
        std::lock_guard lock(mu);
        release = true;
        cv.notify_all();
    }
};

}  // namespace

TEST(ServiceDispatcher, OthersAreAnsweredWhileAConnectWaitsForItsCore) {
    SlowTunnel tunnel;
    Dispatcher d(tunnel);
    Reply first;
    // This handle blocks inside SlowTunnel::connect until letGo.
    std::thread connecting([&] { first = d.handle(1, kAli, Request{goodConnect()}); });
    tunnel.waitFor("connecting");
    // Answered now, not after the core is ready; the place is Ali's already.
    EXPECT_EQ(d.handle(2, kSara, Request{Status{}}).state, "connecting");
    // Sara is refused as busy at once rather than waiting for Ali's start to finish.
    const Reply refused = d.handle(2, kSara, Request{goodConnect()});
    EXPECT_FALSE(refused.ok);
    EXPECT_NE(refused.error.find("کاربر دیگری"), std::string::npos) << refused.error;
    tunnel.letGo();
    connecting.join();
    EXPECT_TRUE(first.ok) << first.error;
    EXPECT_EQ(first.state, "connected");
    // The whole first start ran without any disconnect.
    EXPECT_EQ(tunnel.disconnects, 0);

    // The owner's pipe closing during a start ends it, and its failure then takes nothing more.
    tunnel.release = false;
    // With release cleared, the next connect waits again.
    d.handle(1, kAli, Request{Disconnect{}});
    Reply second;
    std::thread again([&] { second = d.handle(3, kAli, Request{goodConnect()}); });
    tunnel.waitFor("connecting");
    // Client 3's closing calls disconnect, which cancels the waiting connect and makes it fail.
    d.clientGone(3);
    again.join();
    EXPECT_FALSE(second.ok);
    EXPECT_EQ(tunnel.state(), "idle");
    // The failed start left no owner behind, so Sara is served normally.
    EXPECT_TRUE(d.handle(4, kSara, Request{Hello{}}).ok);
    // release is set again, so Sara's connect below completes without waiting.
    tunnel.letGo();
    EXPECT_TRUE(d.handle(4, kSara, Request{goodConnect()}).ok) << "the place is free";
}
