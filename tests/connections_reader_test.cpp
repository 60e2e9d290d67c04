#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "core/connections_reader.h"
#include "core/control.h"

using namespace zelnor;
using core::ConnectionsReader;
using core::ConnectionView;

namespace {

constexpr const char* kNode = "zelnor-gaming-node";

struct Seen {
    std::string id;
    std::int64_t up, down;
    bool viaNode;
    std::string path;
    bool operator==(const Seen&) const = default;
};

struct Reading {
    std::vector<Seen> connections;
    bool whole, listRead, usable, stoppedEarly;
};

// Feeds `body` in pieces of `piece` bytes (0: at once), then ends it.
Reading read(std::string_view body, std::size_t piece = 0) {
    Reading r{};
    ConnectionsReader reader(kNode, [&](const ConnectionView& c) {
        r.connections.push_back({std::string(c.id), c.upload, c.download, c.viaNode, std::string(c.processPath)});
    });
    if (piece == 0) piece = std::max<std::size_t>(body.size(), 1);
    for (std::size_t at = 0; at < body.size(); at += piece) {
        if (!reader.feed(body.substr(at, piece))) {
            r.stoppedEarly = at + piece < body.size();
            break;
        }
    }
    reader.finish();
    r.whole = reader.whole();
    r.listRead = reader.listRead();
    r.usable = reader.usable();
    EXPECT_EQ(reader.connections(), r.connections.size());
    EXPECT_EQ(r.whole, reader.problem().empty()) << reader.problem();
    return r;
}

// A connection as the core writes it, with members the figures never use around the ones
// they do.
std::string connection(const std::string& id, std::int64_t up, std::int64_t down, const std::string& chain,
                       const std::string& pathJson) {
    return R"({"id":")" + id +
           R"(","metadata":{"network":"tcp","type":"tun/tun-in","sourceIP":"172.19.0.1","destinationPort":"443",)"
           R"("host":"a.example","dnsMode":"normal","processPath":)" +
           pathJson + R"(},"upload":)" + std::to_string(up) + R"(,"download":)" + std::to_string(down) +
           R"(,"start":"2024-01-01T00:00:00Z","chains":[")" + chain + R"(","group"],"rule":"final","rulePayload":""})";
}

}  // namespace

// A list cut at every byte gives exactly the connections that ended before the cut, the
// same as read whole; pieces of any size read the same as one.
TEST(ConnectionsReader, AnAnswerCutAtEveryPointGivesTheConnectionsBeforeTheCut) {
    // Escapes of every kind where the figures read them, a pair of surrogates, and members
    // the figures skip: nested, with numbers in every form and literals.
    const std::vector<std::string> items = {
        connection("a1", 10, 20, kNode, R"("C:\\Games\\cs2.exe")"),
        connection(R"(b\"2)", 0, 1125899906842624, "direct", R"x("\/usr\/bin\/br\u00f6wser (1000)")x"),
        R"({ "rule" : { "deep" : [ [ 1, -2.5e+3, 0.0, true, false, null, "x\ty" ] ] },)"
        R"( "metadata" : { "processPath" : "D:\\\ud83c\udfae\\g.exe" } , "upload" : 7 , "download" : 8 ,)"
        R"( "chains" : [ "zelnor-gaming-node" ] , "id" : "c3" })",
        connection("d4", 5, 6, kNode, R"("")"),
    };
    const std::vector<Seen> all = {
        {"a1", 10, 20, true, "C:\\Games\\cs2.exe"},
        {"b\"2", 0, 1125899906842624, false, "/usr/bin/br\xC3\xB6wser (1000)"},
        {"c3", 7, 8, true, "D:\\\xF0\x9F\x8E\xAE\\g.exe"},
        {"d4", 5, 6, true, ""},
    };
    std::string body = R"( {"downloadTotal":1,"pad":{"a":[{}, []]},"connections": [ )";
    std::vector<std::size_t> ends;  // where each connection's text ends
    for (std::size_t i = 0; i < items.size(); ++i) {
        body += (i ? " , " : "") + items[i];
        ends.push_back(body.size());
    }
    body += " ]";
    const std::size_t listEnd = body.size();
    body += R"(,"uploadTotal":2,"memory":1048576})";

    for (std::size_t piece : {0, 1, 2, 3, 7, 64, 4096}) {
        const Reading r = read(body, piece);
        EXPECT_TRUE(r.whole) << piece;
        EXPECT_EQ(r.connections, all) << piece;
    }
    for (std::size_t cut = 0; cut < body.size(); ++cut) {
        const std::size_t done = static_cast<std::size_t>(std::upper_bound(ends.begin(), ends.end(), cut) - ends.begin());
        const std::vector<Seen> before(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(done));
        for (std::size_t piece : {0, 3}) {
            const Reading r = read(std::string_view(body).substr(0, cut), piece);
            EXPECT_FALSE(r.whole) << cut;
            EXPECT_EQ(r.connections, before) << "cut at " << cut << " in pieces of " << piece;
            EXPECT_EQ(r.listRead, cut >= listEnd) << cut;
            EXPECT_EQ(r.usable, done > 0 || cut >= listEnd) << cut;
        }
    }
}

// What goes wrong halfway ends the reading there: the connections before it stand, nothing
// after it is read, and the caller is told to stop fetching.
TEST(ConnectionsReader, AnAnswerThatGoesWrongHalfwayGivesWhatCameBefore) {
    const std::string good = connection("a", 1, 2, kNode, R"("/g/game")");
    const std::string head = R"({"connections":[)" + good + ",";
    struct Case {
        const char* name;
        std::string body;
        std::size_t connections;
        bool listRead;
        bool onlyInPieces = false;  // held only when it comes in pieces, as over HTTP
    };
    const std::string deep = std::string(70, '[') + std::string(70, ']');
    const Case cases[] = {
        {"garbage for a connection", head + "%%%%" + good + "]}", 1, false},
        {"a count as text", head + R"({"id":"b","upload":"1","download":1,"chains":[],"metadata":{}},)" + good + "]}", 1, false},
        {"a count past belief", head + connection("b", 1125899906842625, 0, kNode, R"("x")") + "]}", 1, false},
        {"a connection without metadata", head + R"({"id":"b","upload":1,"download":1,"chains":[]}]})", 1, false},
        {"chains of numbers", head + R"({"id":"b","upload":1,"download":1,"chains":[7],"metadata":{}}]})", 1, false},
        {"a raw line break in a string", head + "{\"id\":\"b\nc\"}]}", 1, false},
        {"an unknown escape", head + R"({"id":"b\qc"}]})", 1, false},
        {"a bad \\u escape", head + R"({"id":"b\u12G4"}]})", 1, false},
        {"a number with a leading zero", head + R"({"id":"b","upload":01}]})", 1, false},
        {"nested past the limit in a skipped member", head + R"({"rule":)" + deep + "}]}", 1, false},
        {"the list missing its comma", R"({"connections":[)" + good + good + "]}", 1, false},
        // After the list, what goes wrong cannot change the figures: the list stands whole.
        {"rubbish after the list", R"({"connections":[)" + good + R"(],"memory":12x})", 1, true},
        {"a second list", R"({"connections":[)" + good + R"(],"connections":[)" + good + "]}", 1, true},
        {"more after the end", R"({"connections":[)" + good + "]} {}", 1, true},
        {"a member after the list larger than a piece may be",
         R"({"connections":[)" + good + R"(],"pad":")" + std::string(ConnectionsReader::kMaxPiece + 10, 'x') + "\"}", 1, true,
         true},
    };
    for (const Case& c : cases) {
        for (std::size_t piece : {0, 5, 16384}) {
            if (piece == 0 && c.onlyInPieces) continue;
            const Reading r = read(c.body, piece);
            EXPECT_FALSE(r.whole) << c.name;
            EXPECT_EQ(r.connections.size(), c.connections) << c.name << " in pieces of " << piece;
            EXPECT_EQ(r.listRead, c.listRead) << c.name;
            EXPECT_TRUE(r.usable) << c.name;
        }
    }
    // Nothing at all to go by: no figures.
    for (const std::string& body : std::vector<std::string>{"", "   ", "<html>", "[]", R"({"connections":{}})",
                                                            R"({"connections":[1]})", R"({"uploadTotal":1})",
                                                            R"({"connections":[)" + good}) {
        const Reading r = read(body);
        EXPECT_EQ(r.usable, body == R"({"connections":[)" + good) << body;
        EXPECT_FALSE(r.whole) << body;
    }
    // The reader says to stop at once, without the rest of a long answer.
    std::string rest;
    for (int i = 0; i < 1000; ++i) rest += "," + good;
    const Reading r = read(head + "!" + rest + "]}", 4096);
    EXPECT_TRUE(r.stoppedEarly);
    EXPECT_EQ(r.connections.size(), 1u);
}

// The list of a busy machine: far past the old 2 MiB cap, read to its end; the game's
// connection at the end of it is there. One piece too large to hold stops the reading
// without losing what came before.
TEST(ConnectionsReader, AListFarPastTheCapIsReadToItsEndInPieces) {
    std::string body = R"({"connections":[)";
    const int count = 170000;  // over 50 MB
    for (int i = 0; i < count - 1; ++i) {
        body += connection("c" + std::to_string(i), i, i, "direct", R"x("/usr/lib/browser/browser (1000)")x");
        body += ',';
    }
    body += connection("game", 5, 6, kNode, R"("C:\\Games\\cs2.exe")") + "]}";
    ASSERT_GT(body.size(), std::size_t{50} << 20);

    std::size_t seen = 0, viaNode = 0;
    std::string last;
    ConnectionsReader reader(kNode, [&](const ConnectionView& c) {
        ++seen;
        viaNode += c.viaNode;
        last = c.processPath;
    });
    for (std::size_t at = 0; at < body.size(); at += 16384) ASSERT_TRUE(reader.feed(std::string_view(body).substr(at, 16384)));
    reader.finish();
    EXPECT_TRUE(reader.whole()) << reader.problem();
    EXPECT_EQ(seen, static_cast<std::size_t>(count));
    EXPECT_EQ(viaNode, 1u);
    EXPECT_EQ(last, "C:\\Games\\cs2.exe");

    // A process path of 2 MiB: the reading stops there.
    const std::string huge = R"({"connections":[)" + connection("a", 1, 1, kNode, R"("a")") + "," +
                             connection("b", 1, 1, kNode, "\"" + std::string(2 << 20, 'p') + "\"") + "]}";
    const Reading r = read(huge, 16384);
    EXPECT_TRUE(r.stoppedEarly);
    EXPECT_EQ(r.connections.size(), 1u);
    EXPECT_TRUE(r.usable);
}

// Readings that break off, and lists longer than what is followed, never count a byte twice.
TEST(ConnectionsReader, TheMeterCountsEachByteOnceWhenAReadingBreaksOffOrTheListIsLong) {
    using core::TrafficMeter;
    const auto t0 = TrafficMeter::Clock::now();
    auto at = [&](int s) { return t0 + std::chrono::seconds(s); };
    TrafficMeter meter({"cs2.exe"});
    auto reading = [&](std::vector<std::tuple<const char*, std::int64_t, bool>> list, int second, bool whole) {
        meter.begin();
        for (auto [id, bytes, node] : list) meter.add({id, bytes, bytes, node, "C:\\Games\\cs2.exe"});
        return meter.end(at(second), whole);
    };
    auto f = reading({{"a", 100, true}, {"b", 100, true}, {"x", 9, false}}, 0, true);
    EXPECT_EQ(std::tie(f.connections, f.uploadBytes, f.bypassConnections), std::make_tuple(2, 200, 1));
    f = reading({{"a", 150, true}}, 1, false);  // b not reached, not gone
    EXPECT_EQ(std::tie(f.connections, f.uploadBytes, f.uploadRate), std::make_tuple(1, 250, 50));
    f = reading({{"a", 150, true}, {"b", 200, true}}, 2, true);
    EXPECT_EQ(std::tie(f.connections, f.uploadBytes, f.uploadRate), std::make_tuple(2, 350, 100));
    f = reading({{"a", 160, true}}, 3, true);  // b gone: when it comes back, it counts from nothing
    EXPECT_EQ(f.uploadBytes, 360);
    // After a pause, no rate over the gap; the bytes still count once.
    meter.pause();
    f = reading({{"a", 260, true}}, 60, true);
    EXPECT_EQ(std::tie(f.uploadBytes, f.uploadRate), std::make_tuple(460, 0));
    // A dropped reading leaves nothing behind.
    meter.begin();
    meter.add({"a", 999, 999, true, ""});
    meter.drop();
    f = reading({{"a", 270, true}}, 61, true);
    EXPECT_EQ(std::tie(f.uploadBytes, f.uploadRate), std::make_tuple(470, 10));

    // Past the connections followed: counted, their bytes not followed, and never twice.
    TrafficMeter many({});
    const std::size_t n = core::kMaxTrackedConnections + 50;
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < n; ++i) ids.push_back("id" + std::to_string(i));
    for (int round = 1; round <= 2; ++round) {
        many.begin();
        for (const auto& id : ids) many.add({id, round, 0, true, ""});
        const auto g = many.end(at(round));
        EXPECT_EQ(g.connections, static_cast<std::int64_t>(n));
        EXPECT_EQ(g.uploadBytes, static_cast<std::int64_t>(core::kMaxTrackedConnections) * round);
    }
}
