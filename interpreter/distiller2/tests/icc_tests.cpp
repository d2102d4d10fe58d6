// ICC profiles found by their description among the profiles of "%ram%/icc_profiles/": real
// profiles of icc-profiles-free and the SDK's colour module, and profiles made here to show the
// desc and mluc rules and hostile counts and offsets.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "distiller2.h"
#include "distshading.h"
#include "paintfixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

void put32(Bytes& b, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
}
void put16(Bytes& b, uint16_t v) {
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}
void putText(Bytes& b, const char* s) { b.insert(b.end(), s, s + std::strlen(s)); }
void putUnits(Bytes& b, const std::u16string& s) {
    for (char16_t c : s) put16(b, uint16_t(c));
}

// A profile of one colour space whose only tag is the desc tag given (its element's bytes).
Bytes profileWith(const char* space, const Bytes& element, uint32_t tagCount = 1, uint32_t offsetShift = 0,
                  uint32_t sizeShift = 0) {
    Bytes b(128, 0);
    std::memcpy(b.data() + 12, "mntr", 4);
    std::memcpy(b.data() + 16, space, 4);
    std::memcpy(b.data() + 20, "XYZ ", 4);
    std::memcpy(b.data() + 36, "acsp", 4);
    put32(b, tagCount);
    putText(b, "desc");
    put32(b, 144 + offsetShift);
    put32(b, uint32_t(element.size()) + sizeShift);
    b.insert(b.end(), element.begin(), element.end());
    while (b.size() % 4) b.push_back(0);
    const uint32_t size = uint32_t(b.size());
    for (int i = 0; i < 4; ++i) b[size_t(i)] = uint8_t(size >> (24 - 8 * i));
    return b;
}

// A textDescriptionType element: the ASCII part with its count, the Unicode part, the ScriptCode part.
Bytes descElement(const std::string& ascii, uint32_t asciiCount, const std::u16string& unicode, uint8_t scriptCount,
                  const char* mac) {
    Bytes e;
    putText(e, "desc");
    put32(e, 0);
    put32(e, asciiCount);
    e.insert(e.end(), ascii.begin(), ascii.end());
    put32(e, 0);
    put32(e, uint32_t(unicode.size()));
    putUnits(e, unicode);
    put16(e, 0);
    e.push_back(scriptCount);
    Bytes script(67, 0);
    std::memcpy(script.data(), mac, std::strlen(mac));
    e.insert(e.end(), script.begin(), script.end());
    return e;
}

Bytes mlucElement(const std::vector<std::pair<const char*, std::u16string>>& records) {
    Bytes e;
    putText(e, "mluc");
    put32(e, 0);
    put32(e, uint32_t(records.size()));
    put32(e, 12);
    uint32_t offset = 16 + 12 * uint32_t(records.size());
    for (const auto& r : records) {
        putText(e, r.first);  // language and country, four letters
        put32(e, uint32_t(r.second.size() * 2));
        put32(e, offset);
        offset += uint32_t(r.second.size() * 2);
    }
    for (const auto& r : records) putUnits(e, r.second);
    return e;
}

Bytes fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

constexpr uint32_t kGray = 0x47524159, kRgb = 0x52474220, kCmyk = 0x434D594B;

class Profiles : public painttest::Paint {
public:
    Profiles() {
        const std::string free = "/usr/share/color/icc/";
        put("sRGB.icc", fileBytes(free + "sRGB.icc"));
        put("Gray.icc", fileBytes(free + "Gray.icc"));
        put("AdobeCompatible.icc", fileBytes(free + "compatibleWithAdobeRGB1998.icc"));
        put("builtin-cmyk.icc", fileBytes(std::string(ORVO_SOURCE_DIR) + "/common/libcmm/profiles/builtin-cmyk.icc"));
        EXPECT_GT(fileBytes(free + "sRGB.icc").size(), 128u) << "icc-profiles-free (scripts/install-deps.sh)";
        // The desc rules.
        put("unicode.icc", profileWith("RGB ", descElement(std::string(1, '\0'), 1, u"Unicode Name", 0, "")));
        put("trailing.icc", profileWith("RGB ", descElement(std::string(1, '\0'), 1, std::u16string(u"Zero Ended") + u'\0', 0, "")));
        put("mac.icc", profileWith("GRAY", descElement(std::string("A\0", 2), 2, u"", 9, "Caf\x8E Noir")));
        put("languages.icc", profileWith("CMYK", mlucElement({{"enUS", u"Press English"}, {"deDE", u"Druck Deutsch"}})));
        // Hostile counts and offsets: each file is passed over.
        put("hostile-count.icc", profileWith("RGB ", descElement(std::string("Hostile\0", 8), 8, u"", 0, ""), 0x10000000));
        put("hostile-offset.icc", profileWith("RGB ", descElement(std::string("Hostile\0", 8), 8, u"", 0, ""), 1, 0x7FFFFFF0));
        put("hostile-size.icc", profileWith("RGB ", descElement(std::string("Hostile\0", 8), 8, u"", 0, ""), 1, 0, 0x7FFFFFF0));
        put("hostile-ascii.icc", profileWith("RGB ", descElement(std::string("Hostile\0", 8), 0x7FFFFFFF, u"", 0, "")));
        // A Unicode count larger than its element.
        Bytes unicode = descElement(std::string(1, '\0'), 1, u"Hostile", 0, "");
        unicode[17] = 0x40;
        put("hostile-unicode.icc", profileWith("RGB ", unicode));
        put("not-a-profile.icc", Bytes(300, 'x'));
        // A file shorter than its header says.
        const Bytes whole = profileWith("RGB ", descElement(std::string("Short\0", 6), 6, u"", 0, ""));
        put("short.icc", Bytes(whole.begin(), whole.begin() + 150));
    }
    void put(const std::string& name, const Bytes& bytes) {
        const std::string path = "%ram%/icc_profiles/" + name;
        const VmValue f = fsOpenFile(ctx(), path.c_str(), FM_WRITE | FM_CREATE | FM_TRUNCATE, 0);
        ASSERT_FALSE(vmIsCode(f)) << path << " " << int(f);
        if (!bytes.empty()) {
            EXPECT_EQ(fileWriteBytes(ctx(), f, bytes.data(), int32_t(bytes.size())), 0);
        }
        EXPECT_EQ(fileClose(ctx(), vmFileOf(f), 0), 0);
        objRelease(ctx(), f);
        files.emplace_back(name, bytes);
    }
    // The file found for a wanted text given as PDF text string bytes, "" for none, or the error.
    std::string find(const std::string& wanted, uint32_t space) {
        int32_t length = 0;
        uint16_t* text = distTextToUtf16(ctx(), reinterpret_cast<const uint8_t*>(wanted.data()), int32_t(wanted.size()),
                                         &length);
        if (!text) return "<no memory>";
        char path[600];
        int found = -1;
        const int e = distFindIccProfile(ctx(), text, length, space, path, sizeof path, &found);
        memFree(ctx(), text);
        if (e) return "error " + std::to_string(e);
        if (found != 1) return "";
        return path;
    }
    std::vector<std::pair<std::string, Bytes>> files;
};

TEST(IccLookup, ByDescriptionAndColourSpace) {
    struct Case {
        std::string wanted;
        uint32_t space;
        const char* found;
    };
    const Case cases[] = {
        {"sRGB", kRgb, "%ram%/icc_profiles/sRGB.icc"},
        {"sRGB", kGray, ""},  // the right text under another colour space
        {"Gray", kGray, "%ram%/icc_profiles/Gray.icc"},
        {"Compatible with Adobe RGB (1998)", kRgb, "%ram%/icc_profiles/AdobeCompatible.icc"},
        {"(ECI) U.S. Web Coated (SWOP)", kCmyk, "%ram%/icc_profiles/builtin-cmyk.icc"},
        {"(ECI) U.S. Web Coated (SWOP)", kRgb, ""},
        // UTF-16 with its byte-order mark, either order, equals the same text in PDFDocEncoding.
        {std::string("\xFE\xFF\0s\0R\0G\0B", 10), kRgb, "%ram%/icc_profiles/sRGB.icc"},
        {std::string("\xFF\xFEs\0R\0G\0B\0", 10), kRgb, "%ram%/icc_profiles/sRGB.icc"},
        // The desc element's parts read from their places after an ASCII count of 1.
        {"Unicode Name", kRgb, "%ram%/icc_profiles/unicode.icc"},
        {"Zero Ended", kRgb, "%ram%/icc_profiles/trailing.icc"},
        {"A", kGray, "%ram%/icc_profiles/mac.icc"},
        {"Caf\x83 Noir", kGray, ""},
        {std::string("\xFE\xFF\0C\0a\0f\0\xE9\0 \0N\0o\0i\0r", 20), kGray, "%ram%/icc_profiles/mac.icc"},
        // mluc descriptions in any of their languages.
        {"Press English", kCmyk, "%ram%/icc_profiles/languages.icc"},
        {"Druck Deutsch", kCmyk, "%ram%/icc_profiles/languages.icc"},
        // Nothing matches: no file, no error; the hostile files are passed over.
        {"Hostile", kRgb, ""},
        {"Short", kRgb, ""},
        {"No Such Profile", kRgb, ""},
    };
    Profiles j;
    for (const Case& c : cases) EXPECT_EQ(j.find(c.wanted, c.space), c.found) << c.wanted;
}

TEST(IccLookup, TextToUtf16) {
    struct Case {
        std::string bytes;
        std::u16string units;
    };
    const Case cases[] = {
        {"abc", u"abc"},
        {std::string("\xFE\xFF\x20\xAC\0x", 6), u"\u20ACx"},
        {std::string("\xFF\xFE\xAC\x20x\0", 6), u"\u20ACx"},
        // PDFDocEncoding: 0x80 is a bullet, 0x18 a breve, 0xA0 the euro sign.
        {"\x80\x18\xA0", u"\u2022\u02D8\u20AC"},
        {"", u""},
        {std::string("\xFE\xFF", 2), u""},
    };
    Profiles j;
    for (const Case& c : cases) {
        int32_t length = -1;
        uint16_t* t = distTextToUtf16(j.ctx(), reinterpret_cast<const uint8_t*>(c.bytes.data()), int32_t(c.bytes.size()),
                                      &length);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(t), size_t(length)), c.units) << c.bytes;
        memFree(j.ctx(), t);
    }
}

}  // namespace

namespace {

TEST(IccLookup, DeviceSpacesTakeTheProfileOfTheirDescription) {
    struct Case {
        const char* params;
        const char* colour;
        bool icc;
        const char* n;  // the stream's component count
    };
    const Case cases[] = {
        {"<< /CalRGBProfile (sRGB) >>", "1 0 0 setrgbcolor", true, "/N 3"},
        {"<< /CalGrayProfile (Gray) >>", "0.5 setgray", true, "/N 1"},
        {"<< /CalCMYKProfile ((ECI) U.S. Web Coated \\(SWOP\\)) >>", "0 0 0 1 setcmykcolor", true, "/N 4"},
        // The right text for another family is not taken.
        {"<< /CalGrayProfile (sRGB) >>", "0.5 setgray", false, nullptr},
        {"<< /CalRGBProfile (No Such Profile) >>", "1 0 0 setrgbcolor", false, nullptr},
    };
    for (const Case& c : cases) {
        Profiles j;
        j.state.colourConversion = 1;
        const VmValue d = j.eval(c.params);
        ASSERT_EQ(distSetParams(j.ctx(), &j.state, vmDictOf(d), 0), 0);
        objRelease(j.ctx(), d);
        DistContent* page = j.page();
        ASSERT_EQ(j.fill(page, c.colour), 0) << c.params;
        const std::string text = j.content(page);
        const std::string all = j.output();
        EXPECT_EQ(all.find("/ICCBased") != std::string::npos, c.icc) << c.params << "\n" << text;
        if (c.n) {
            EXPECT_NE(all.find(c.n), std::string::npos) << c.params << "\n" << all;
        }
    }
}

}  // namespace
