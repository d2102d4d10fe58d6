// End to end: orvorender refuses PPML packages, whose job carries no
// document information naming the suite, with exit code 1 and no file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "jpxfixtures.h"
#include "toolenvironment.h"

namespace tooltest {
namespace {

namespace fx = KPL::test::jpx;

TEST(EndToEndPpml, PackagesAreOpenedAndRefused) {
    for (const char* package : {"marks.zip", "documents.zip"}) {
        SCOPED_TRACE(package);
        fx::TempDir dir;
        std::string log;
        EXPECT_EQ(fx::run(toolEnvironment() + ORVO_TOOL_PATH " " + std::string(ORVO_PPML_PACKAGES) + "/" + package +
                              " " + dir.path() + "/out-%u.png res=72",
                          &log),
                  1)
            << log;
        EXPECT_NE(log.find("does not appear to be a Olvand Working Group test file"), std::string::npos) << log;
        EXPECT_FALSE(std::ifstream(dir.file("out-1.png")));
    }
}

}  // namespace
}  // namespace tooltest
