// The Linux tool carries none of the macOS listing: that code exists only in the
// macOS build (and in its stand-in build here).
#include "sandbox.h"

#include <gtest/gtest.h>

TEST(LinuxBuild, LinksNoneOfTheMacosListing)
{
    std::string linuxTool = readFile(MIRELTO_BINARY);
    std::string macosTool = readFile(MIRELTO_MACOS_BINARY);
    ASSERT_FALSE(linuxTool.empty());
    // The probe works: the macOS tool names getfsstat, in its calls and its error line.
    EXPECT_NE(macosTool.find("getfsstat"), std::string::npos);
    EXPECT_EQ(linuxTool.find("getfsstat"), std::string::npos);
    EXPECT_EQ(linuxTool.find("mountLookupMacos"), std::string::npos);
}
