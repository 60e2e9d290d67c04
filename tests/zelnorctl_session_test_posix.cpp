#include <gtest/gtest.h>

#include <cstdlib>

#include "tunnel_test_support.h"

using namespace tunneltest;

// One application answers a series of calls, one line each, until the input ends.
TEST(ZelnorctlSession, AnswersEachLineAndEndsWithTheInput) {
    TempDir dir;
    writeFile(dir / "in", "SetUserToken [\"  tok \"]\n"
                          "GetLiveStats []\n"
                          "\n"
                          "NoSuchMethod []\n"
                          "SetUserToken [1]\n"
                          "SetUserToken [\"a\"\n"
                          "DisconnectGame\r\n");
    const fs::path ctl = fs::path(ZELNOR_TEST_BINARY_DIR) / "zelnorctl";
    const std::string command = "'" + ctl.string() + "' session < '" + (dir / "in").string() + "' > '" +
                                (dir / "out").string() + "' 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << readFile(dir / "out");

    std::vector<std::string> lines;
    std::istringstream out(readFile(dir / "out"));
    for (std::string line; std::getline(out, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 6u) << readFile(dir / "out");
    EXPECT_EQ(lines[0], "ok true");
    EXPECT_TRUE(lines[1].starts_with(R"(ok {"is_connected":false,)")) << lines[1];
    EXPECT_EQ(lines[2], "error unknown method \"NoSuchMethod\"");
    EXPECT_TRUE(lines[3].starts_with("error SetUserToken: argument 1: ")) << lines[3];
    EXPECT_TRUE(lines[4].starts_with("error SetUserToken: ")) << lines[4];
    EXPECT_EQ(lines[5], R"(ok {"message":"اتصال تانل با موفقیت قطع شد.","success":true})");
}
