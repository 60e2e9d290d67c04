// The platform's network watch: the resume the window procedure reports reaches every live
// watch and none that is gone; on Linux the watch hears changes of links in a namespace.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include "platform/netwatch.h"
#include "tunnel_test_support.h"

using namespace zelnor;
using namespace tunneltest;

TEST(NetworkWatch, AReportedResumeReachesLiveWatchesOnly) {
    auto heard = std::make_shared<std::atomic<int>>(0);
    auto watch = platform::watchNetwork([heard](const platform::NetworkEvent& e) {
        if (e.kind == platform::NetworkEvent::Kind::Resume) ++*heard;
    });
    ASSERT_NE(watch, nullptr);
    platform::reportResume();
    EXPECT_TRUE(eventually([&] { return *heard >= 1; }));
    watch.reset();
    const int before = *heard;
    platform::reportResume();
    EXPECT_EQ(*heard, before);
    EXPECT_FALSE(platform::adapterPresent("zelnor-none-9"));
}

#ifdef __linux__
// Changes of our own adapter and of another come with their names, so that ours can be left out.
TEST(NetworkWatch, LinkChangesInANamespaceComeWithTheAdaptersName) {
    const char* unshare = std::system("unshare -rn true >/dev/null 2>&1") == 0 ? "unshare -rn" : "unshare -n";
    if (std::system((std::string(unshare) + " true >/dev/null 2>&1").c_str()) != 0) GTEST_SKIP() << "no namespaces";
    TempDir dir;
    const std::string command = std::string(unshare) + " '" + supportProgram("netwatch-probe").string() + "' > '" +
                                (dir / "out").string() + "' 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << readFile(dir / "out");
    const std::string out = readFile(dir / "out");
    EXPECT_NE(out.find("present 0 1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("change zt-other0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("change ZelnorGamingTun\n"), std::string::npos) << out;
    EXPECT_NE(out.find("resume\n"), std::string::npos) << out;
}
#endif
