// The distill job's set-up texts: PDF text strings in hexadecimal and the
// JPEG dictionaries of the quality classes.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "distilltext.h"
#include "kplerror.h"

namespace {

int errorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const KPL::IKPLError& e) {
        return e.getErrorCode();
    }
    return 0;
}

TEST(DistillText, HexPdfTextStrings) {
    struct Case {
        const char* utf8;
        const char* hex;  // null: error 19
    };
    const Case cases[] = {
        {"Doe", "446f65"},
        {"", ""},
        {"\xCE\x91\xCE\xB2", "feff039103b2"},                      // Greek: UTF-16BE
        {"\xE2\x82\xAC", "a0"},                                     // the euro sign has a PDFDocEncoding byte
        {"\xC3\xBE\xC3\xBFx", "feff00fe00ff0078"},                  // bytes that would read as FE FF
        {"\xC3\xAF\xC2\xBB\xC2\xBF" "a", "feff00ef00bb00bf0061"},   // and as EF BB BF
        {"\xF0\x9F\x98\x80", "feffd83dde00"},                       // beyond the BMP: a surrogate pair
        {"\xFF", nullptr},
        {"a\xC3", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.utf8);
        if (!c.hex) {
            EXPECT_EQ(errorOf([&] { KPL::hexPdfTextString(c.utf8); }), KPL::KPL_ERR_INVALID_UNICODE);
            continue;
        }
        const KPL::KPLSysString s = KPL::hexPdfTextString(c.utf8);
        EXPECT_EQ(std::string(s.data(), s.size()), c.hex);
    }
}

TEST(DistillText, JpegDictionariesOfTheQualityClasses) {
    struct Case {
        int32_t quality;
        double qFactor;
        const char* text;  // null: error 110
    };
    const Case cases[] = {
        {0, 9, "<<\n    /QFactor 0.1\n    /HSamples[1 1 1 1]\n    /VSamples[1 1 1 1]\n /Blend 1\n>>\n"},
        {1, 9, "<<\n    /QFactor 0.5\n    /HSamples[2 1 1 2]\n    /VSamples[2 1 1 2]\n /Blend 1\n>>\n"},
        {2, 9, "<<\n    /QFactor 1.3\n    /HSamples[2 1 1 2]\n    /VSamples[2 1 1 2]\n /Blend 1\n>>\n"},
        {3, 0.25, "<<\n/QFactor 0.250000\n /Blend 1\n>>\n"},
        {3, NAN, nullptr},
        {4, 0.25, nullptr},
        {-1, 0.25, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.quality);
        if (!c.text) {
            EXPECT_EQ(errorOf([&] { KPL::jpegImageDictText(c.quality, c.qFactor); }), KPL::KPL_ERR_CONFIGURATION);
            continue;
        }
        const KPL::KPLSysString s = KPL::jpegImageDictText(c.quality, c.qFactor);
        EXPECT_EQ(std::string(s.data(), s.size()), c.text);
    }
}

}  // namespace
