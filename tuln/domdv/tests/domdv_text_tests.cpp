// The device's text pieces that need no document: font name clean-up.
#include <gtest/gtest.h>

#include "domdvfonts.h"

namespace {

TEST(DomDvFontNames, DecorationsAreRemoved) {
    struct CCase {
        const char* in;
        bool removeBlanks;
        const char* out;
        bool subset;
    };
    const CCase cases[] = {
        {"TulnEmbedded_ABCDEF+Times Bold*12", true, "TimesBold", true},
        {"ABCDEF+", true, "Fallback", true},
        {"ABCDEf+Font", true, "ABCDEf+Font", false},
        {"Font*", true, "Font*", false},
        {"*12", true, "*12", false},
        {"Font*1a", true, "Font*1a", false},
        {"A*1*23", true, "A*1", false},
        {"", true, "Fallback", false},
        {"Times Bold", false, "Times Bold", false},
        {"TulnEmbedded_", true, "Fallback", false},
    };
    for (const CCase& c : cases) {
        std::string name = c.in;
        bool subset = !c.subset;
        TulnOrvo::normaliseFontName(name, subset, "Fallback", c.removeBlanks);
        EXPECT_EQ(name, c.out) << c.in;
        EXPECT_EQ(subset, c.subset) << c.in;
    }
}

}  // namespace
