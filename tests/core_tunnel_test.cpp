// The connection service's tunnel, against the stand-in core: started, watched and ended
// as the client's own, with the restart policy the client uses.
#include <gtest/gtest.h>

#include "tunnel_test_support.h"
#include "tunnelsvc/core_tunnel.h"

using namespace zelnor;
using namespace tunneltest;
using namespace std::chrono_literals;

namespace {

class CoreTunnelTest : public ::testing::Test {
protected:
    CoreTunnelTest() {
        placeCore(dir / "bin", "zelnor-test-core");
        fs::create_directories(configs);
        core::CoreOptions c;
        c.binDir = dir / "bin";
        c.executableName = "zelnor-test-core";
        c.sweep = [] {};
        options.core = std::make_shared<core::CoreManager>(c);
        options.start.config = testSettings(configs);
        // Every adapter name counts as present, so a start never depends on this machine's network
        // adapters.
        options.start.adapterPresent = [](const std::string&) { return true; };
        options.start.readyLimit = 5s;
        options.start.restartPause = 20ms;
        // No restart pauses by default; the restart test sets its own two pauses before building
        // its tunnels.
        options.restarts.backoff = {};
        // A short traffic interval lets live() report figures well within the polling limit of
        // eventually().
        options.trafficInterval = 20ms;
        options.healthInterval = 1h;  // no delay tests: the stand-in's node is nowhere
    }
    // The application list, node host, port, port range and secret of one connection; the tests
    // look for "game.exe" and "secret" in the written document.
    tunnelsvc::Connect game() const { return {{"game.exe"}, "node.example", 8443, "20000:30000", "secret"}; }
    fs::path document() const { return configs / "zelnor_singbox_config.json"; }

    // Declared before configs on purpose: members are built in declaration order, and configs is
    // made from dir.
    TempDir dir;
    fs::path configs = dir / "configs";
    tunnelsvc::CoreTunnel::Options options;
};

}  // namespace

TEST_F(CoreTunnelTest, ConnectsReportsFiguresAndLeavesNothingWhenDisconnected) {
    tunnelsvc::CoreTunnel tunnel(options);
    EXPECT_EQ(tunnel.state(), "idle");
    EXPECT_FALSE(tunnel.live());
    ASSERT_TRUE(tunnel.connect(game()));
    EXPECT_EQ(tunnel.state(), "connected");
    EXPECT_TRUE(options.core->IsRunning());
    const std::string doc = readFile(document());
    EXPECT_NE(doc.find("\"game.exe\""), std::string::npos);
    EXPECT_NE(doc.find("\"secret\""), std::string::npos);
    tunnelsvc::Figures figures;
    EXPECT_TRUE(eventually([&] {
        auto f = tunnel.live();
        if (f) figures = *f;
        return f && figures.download > 0;
    }));
    EXPECT_GT(figures.upload, 0);

    tunnel.disconnect();
    EXPECT_EQ(tunnel.state(), "idle");
    EXPECT_FALSE(options.core->IsRunning());
    // The document holds the secret, so disconnect must remove it as well as stop the core.
    EXPECT_FALSE(fs::exists(document()));
    EXPECT_FALSE(tunnel.live());
}

TEST_F(CoreTunnelTest, AStartThatFailsSaysHowAndLeavesItIdle) {
    tunnelsvc::CoreTunnel tunnel(options);
    ScopedEnv mode("FAKE_SING_BOX_MODE", "exit");
    auto r = tunnel.connect(game());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), "rights") << r.error().message();
    EXPECT_NE(r.error().details().find("zelnor-test-core"), std::string::npos) << "names the core file";
    EXPECT_EQ(tunnel.state(), "idle");
    EXPECT_FALSE(fs::exists(document()));
}

TEST_F(CoreTunnelTest, ACoreThatEndsIsStartedAgainAndOneThatKeepsEndingIsGivenUp) {
    options.restarts.backoff = {10ms, 10ms};
    {
        // Dies once, then runs: the same connection again, with a new run.
        ScopedEnv die("FAKE_SING_BOX_DIE_AFTER_MS", "100");
        ScopedEnv once("FAKE_SING_BOX_DIE_ONCE", (dir / "died").string());
        tunnelsvc::CoreTunnel tunnel(options);
        ASSERT_TRUE(tunnel.connect(game()));
        // Recorded so a later run can be told apart from this first one.
        const auto firstRun = options.core->RunId();
        EXPECT_TRUE(eventually([&] {
            const auto run = options.core->RunId();  // 0 between the end and the next start
            return tunnel.state() == "connected" && run != 0 && run != firstRun;
        }));
        EXPECT_NE(readFile(document()).find("\"game.exe\""), std::string::npos);
    }
    // The tunnel went out of scope at the closing brace, and its destructor must have stopped the
    // core.
    EXPECT_FALSE(options.core->IsRunning()) << "the tunnel's end ends its core";
    {
        // Refuses its document every time: tried as the policy says, then ended with the kind.
        ScopedEnv die("FAKE_SING_BOX_DIE_AFTER_MS", "50");
        // Every run dies after 50 ms as a configuration failure, so the two pauses above are used
        // up and the tunnel settles in "ended" with that kind.
        ScopedEnv as("FAKE_SING_BOX_DIE_AS", "config");
        tunnelsvc::CoreTunnel tunnel(options);
        ASSERT_TRUE(tunnel.connect(game()));
        ASSERT_TRUE(eventually([&] { return tunnel.state() == "ended"; }));
        EXPECT_EQ(tunnel.endedHow().kind(), "config");
        EXPECT_FALSE(options.core->IsRunning());
        EXPECT_FALSE(fs::exists(document()));
        // A new connect starts afresh.
        ScopedEnv live("FAKE_SING_BOX_DIE_AFTER_MS", "");
        ASSERT_TRUE(tunnel.connect(game()));
        EXPECT_EQ(tunnel.state(), "connected");
    }
}
