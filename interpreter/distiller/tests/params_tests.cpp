// The distiller parameters: defaults, the checks of each key, what a key
// switches, and what the stored dictionary (the answer of
// currentdistillerparams) holds after a dictionary was applied.
#include <gtest/gtest.h>

#include <cstdio>

#include "paintfixture.h"

using painttest::Paint;

namespace {

// Turns a value into text that keeps its type visible: a name has a slash and a string has
// parentheses, so /Auto and (Auto) can't be confused in the expected columns. VM_EMPTY, the answer
// for a key that isn't in the dictionary, becomes <absent>.
std::string show(VmValue v) {
    if (v == VM_EMPTY) return "<absent>";
    if (vmIsInt(v)) return std::to_string(vmIntOf(v));
    if (vmIsReal(v)) {
        char b[32];
        // %g drops a zero fraction, so a stored 2.0 reads as 2, just like the integer, and a
        // single-precision 1.3 still reads as 1.3.
        std::snprintf(b, sizeof b, "%g", double(objToFloat(v)));
        return b;
    }
    if (vmLiteral(v) == VM_TRUE) return "true";
    if (vmLiteral(v) == VM_FALSE) return "false";
    if (vmIsName(vmLiteral(v))) return "/" + std::string(nameText(v), nameLength(v));
    if (vmIsType(v, VT_STRING)) return "(" + std::string(reinterpret_cast<char*>(vmStr(v)->chars), size_t(vmStr(v)->h.length)) + ")";
    if (vmIsType(v, VT_ARRAY)) return "[array]";
    return "<other>";
}

// Adds the parameter defaults to the paint fixture. The tests look at two separate results of
// applying a dictionary: the fields of state, which steer the writer, and storedParams, which
// holds the answer to a query. They can differ after an error. The base class counts leaked blocks
// at the end, so an unreleased reference fails the test.
class Params : public Paint {
public:
    Params() { EXPECT_EQ(distReapplyParams(ctx(), &state), 0); }
    int apply(const std::string& dict) {
        const VmValue d = eval(dict);
        EXPECT_TRUE(vmIsType(d, VT_DICT)) << dict;
        if (!vmIsType(d, VT_DICT)) return -1;
        // The final 0 says that this is not a page boundary; the thumbnail test calls
        // distSetParams itself because it needs both settings. The reference taken by eval is
        // given back below, after the call.
        const int e = distSetParams(ctx(), &state, vmDictOf(d), 0);
        objRelease(ctx(), d);
        return e;
    }
    std::string stored(const char* key) { return show(dictGet(ctx(), state.storedParams, name(key))); }
    // The list ends at a zero value. A null list gives an empty text as well, so a test that needs
    // to know the list is gone must compare the pointer.
    std::string list(const VmValue* l) {
        std::string s;
        for (; l && *l; ++l) s += (s.empty() ? "/" : " /") + std::string(nameText(*l), nameLength(*l));
        return s;
    }
};

TEST(DistParams, DefaultsAreAppliedAndStored) {
    Params p;
    EXPECT_EQ(p.state.compatLevel, 13);
    // DIST_SW_OPTIMIZE is in the mask but not in the expected value, which checks that it is off
    // by default.
    EXPECT_EQ(p.state.switches & (DIST_SW_COMPRESS_PAGES | DIST_SW_ASCII85_PAGES | DIST_SW_OPTIMIZE),
              DIST_SW_COMPRESS_PAGES | DIST_SW_ASCII85_PAGES);
    EXPECT_TRUE(p.state.switches & DIST_SW_OPM);
    EXPECT_TRUE(p.state.switches & DIST_SW_CRYPT_FILTER_LENGTH);
    EXPECT_EQ(p.state.transferInfo, 1);
    EXPECT_EQ(p.state.glyphTableSize, 256);
    EXPECT_EQ(p.state.imageResolutions[1], 288);
    EXPECT_EQ(p.state.downsampleTypes[0], 1);
    EXPECT_EQ(p.state.downsampleTypes[2], 0);
    EXPECT_EQ(p.state.imageFilters[2], SN_FlateEncode);
    EXPECT_EQ(p.state.rotateLandscapeToPortrait, 90);
    EXPECT_EQ(p.state.dscOrientationSkip & 7u, 6u);  // -7: only %%ViewingOrientation
    EXPECT_EQ(p.stored("CoreDistVersion"), "8000");
    EXPECT_EQ(p.stored("CompatibilityLevel"), "1.3");
    EXPECT_EQ(p.stored("ImageDirectIndexed"), "false");
    // Counts only the keys that have a stored default. Accepted keys such as PDFXTrapped are
    // absent until they are set, so they are not among the 57.
    EXPECT_EQ(p.state.storedParams->storage->count, 57u);
}

// Each row starts from fresh defaults, so after an error the last column is the default that must
// have survived: 1.8 is refused and CompatibilityLevel still reads 1.3. The error depends on the
// key as well as on the value, since an unknown name is a typecheck, a rangecheck or undefined.
// Success does not mean the value was stored: CoreDistVersion stays 8000 and an unknown key is
// ignored.
TEST(DistParams, KeysAreCheckedBeforeTheyAreStored) {
    struct Case {
        const char* dict;
        int error;
        const char* key;
        const char* stored;  // in the stored dictionary afterwards
    };
    const Case cases[] = {
        {"<< /CompatibilityLevel 1.2 >>", 0, "CompatibilityLevel", "1.2"},
        {"<< /CompatibilityLevel 1.8 >>", E_invalidaccess, "CompatibilityLevel", "1.3"},
        {"<< /CompatibilityLevel 1 >>", E_invalidaccess, "CompatibilityLevel", "1.3"},
        {"<< /CompatibilityLevel 2 >>", 0, "CompatibilityLevel", "2"},
        {"<< /CompatibilityLevel 2.0 >>", 0, "CompatibilityLevel", "2"},
        {"<< /CompatibilityLevel (1.4) >>", E_typecheck, "CompatibilityLevel", "1.3"},
        {"<< /ParseDSCCommentsForOrientation true >>", E_typecheck, "ParseDSCCommentsForOrientation", "-7"},
        {"<< /ParseDSCCommentsForOrientation 7 >>", 0, "ParseDSCCommentsForOrientation", "7"},
        {"<< /ParseDSCCommentsForOrientation 0 >>", 0, "ParseDSCCommentsForOrientation", "0"},
        {"<< /GlyphTableSize /Auto >>", 0, "GlyphTableSize", "/Auto"},
        {"<< /GlyphTableSize (Auto) >>", E_typecheck, "GlyphTableSize", "256"},
        {"<< /AutoRotatePages /All >>", E_typecheck, "AutoRotatePages", "true"},
        {"<< /AutoRotatePages /None >>", 0, "AutoRotatePages", "/None"},
        {"<< /ColorImageDownsampleType /Bilinear >>", E_undefined, "ColorImageDownsampleType", "/Subsample"},
        {"<< /CompressObjects /Some >>", E_rangecheck, "CompressObjects", "/Off"},
        {"<< /CompressObjects 1 >>", E_typecheck, "CompressObjects", "/Off"},
        {"<< /CoreDistVersion 1 >>", 0, "CoreDistVersion", "8000"},
        {"<< /EmbedAllFonts 3 >>", E_typecheck, "EmbedAllFonts", "true"},
        {"<< /OPM 1.5 >>", E_typecheck, "OPM", "1"},
        {"<< /PDFXTrapped /Maybe >>", E_typecheck, "PDFXTrapped", "<absent>"},
        {"<< /PDFXTrapped /Unknown >>", 0, "PDFXTrapped", "/Unknown"},
        {"<< /ColorImageResolution 150.5 >>", 0, "ColorImageResolution", "150.5"},
        {"<< /ColorImageDict 5 >>", E_typecheck, "ColorImageDict", "<absent>"},
        {"<< /CalRGBProfile /sRGB >>", E_typecheck, "CalRGBProfile", "<absent>"},
        {"<< /CreateJobTicket 0 >>", E_typecheck, "CreateJobTicket", "false"},
        {"<< /NoSuchKey 5 >>", 0, "NoSuchKey", "<absent>"},
        {"<< /EmulatePatterns (anything) >>", 0, "EmulatePatterns", "(anything)"},
    };
    for (const Case& k : cases) {
        Params p;
        EXPECT_EQ(p.apply(k.dict), k.error) << k.dict;
        EXPECT_EQ(p.stored(k.key), k.stored) << k.dict;
    }
}

// Checks the fields where the stored value is not simply copied. Level 1.2 is stored as 1.2 but
// the writer works at 13, and 1.45 becomes 15; a resolution of 150.5 is stored unchanged but used
// as 151. A refused value can still change a field: /Bilinear takes the downsample type from its
// default 1 to 0, although /Subsample stays stored.
TEST(DistParams, AppliedValuesSwitchTheWriter) {
    struct Case {
        const char* dict;
        int32_t DistState::*field;
        int32_t expected;
    };
    const Case cases[] = {
        {"<< /CompatibilityLevel 1.2 >>", &DistState::compatLevel, 13},
        {"<< /CompatibilityLevel 1.45 >>", &DistState::compatLevel, 15},
        {"<< /CompatibilityLevel 2 >>", &DistState::compatLevel, 20},
        {"<< /CompatibilityLevel 1.8 >>", &DistState::compatLevel, 13},
        {"<< /GlyphTableSize /Auto >>", &DistState::glyphTableSize, -1},
        {"<< /GlyphTableSize 64 >>", &DistState::glyphTableSize, 64},
        {"<< /AutoRotatePages /None >>", &DistState::autoRotatePages, 0},
        {"<< /AutoRotatePages /PageByPage >>", &DistState::autoRotatePages, 1},
        {"<< /TransferFunctionInfo /Preserve >>", &DistState::transferInfo, 2},
        {"<< /TransferFunctionInfo /Whatever >>", &DistState::transferInfo, 0},
        {"<< /ColorConversionStrategy /UseDeviceIndependentColor >>", &DistState::colourConversion, 1},
        {"<< /ColorConversionStrategy /Unknown >>", &DistState::colourConversion, 0},
        {"<< /CompressObjects /All >>", &DistState::compressObjects, 2},
        {"<< /ColorImageResolution 150.5 >>", nullptr, 151},
        {"<< /ColorImageDownsampleType /Bilinear >>", nullptr, 0},
        {"<< /ColorImageDownsampleType /Bicubic >>", nullptr, 3},
    };
    for (const Case& k : cases) {
        Params p;
        // The result is left unchecked because some rows are refused on purpose; only the field
        // matters here.
        p.apply(k.dict);
        if (k.field) {
            EXPECT_EQ(p.state.*(k.field), k.expected) << k.dict;
        } else if (std::string(k.dict).find("Resolution") != std::string::npos) {
            // A member pointer can't name an array element, so rows with a null field are told
            // apart by their text. A new row of this kind is compared with the downsample type
            // unless its dictionary contains "Resolution".
            EXPECT_EQ(p.state.imageResolutions[0], k.expected) << k.dict;
        } else {
            EXPECT_EQ(p.state.downsampleTypes[0], k.expected) << k.dict;
        }
    }
}

// The field holds the bits to skip, so it is the inverse of the parameter. The low three bits of
// -7 are 001, which leaves 110, or 6, the same as for a mask of 1. The bits above are inverted
// too, hence the & 7u.
TEST(DistParams, OrientationMaskIsKeptAsItsComplement) {
    const struct {
        int32_t mask;
        uint32_t skip;
    } cases[] = {{7, 0}, {0, 7}, {-7, 6}, {1, 6}};
    for (const auto& k : cases) {
        Params p;
        ASSERT_EQ(p.apply("<< /ParseDSCCommentsForOrientation " + std::to_string(k.mask) + " >>"), 0);
        EXPECT_EQ(p.state.dscOrientationSkip & 7u, k.skip) << k.mask;
    }
}

// A dictionary is not applied as a unit: an error stops it, but what was done earlier is not
// undone. The order is that of the key groups and not of the dictionary's text. The second apply
// continues from the state the first one left.
TEST(DistParams, KeysBeforeAnErrorStayAppliedAndStored) {
    Params p;
    EXPECT_EQ(p.apply("<< /CompressPages false /AutoRotatePages /All >>"), E_typecheck);
    EXPECT_FALSE(p.state.switches & DIST_SW_COMPRESS_PAGES);  // the file-structure keys go first
    EXPECT_EQ(p.stored("AutoRotatePages"), "true");
    EXPECT_EQ(p.state.autoRotatePages, 1);
    // A bad boolean turns its switch off but is not stored.
    EXPECT_EQ(p.apply("<< /SubsetFonts 5 >>"), E_typecheck);
    EXPECT_FALSE(p.state.switches & DIST_SW_SUBSET_FONTS);
    EXPECT_EQ(p.stored("SubsetFonts"), "true");
}

TEST(DistParams, StoredDictionaryReappliedIgnoresItsOwnErrors) {
    Params p;
    // Writing straight into the dictionary gets past the checks, since apply would refuse /All
    // with a typecheck. Reapplying must still answer 0 and must let the other key through, which
    // the 99 shows.
    ASSERT_EQ(dictPut(p.ctx(), p.state.storedParams, p.name("AutoRotatePages"), p.name("All")), 0);
    ASSERT_EQ(dictPut(p.ctx(), p.state.storedParams, p.name("GlyphTableSize"), vmInt(99)), 0);
    EXPECT_EQ(distReapplyParams(p.ctx(), &p.state), 0);
    EXPECT_EQ(p.state.glyphTableSize, 99);
}

// The calls build on each other, so their order matters. An array adds its names, once each,
// unless it begins with false, which removes them: /Alpha /Beta plus /Beta /Gamma gives three
// names, and removing /Alpha and /Gamma leaves /Beta. An empty array changes nothing, and removing
// the last name leaves a null pointer, not an empty list.
TEST(DistParams, FontNameListsAddAndRemove) {
    Params p;
    EXPECT_EQ(p.apply("<< /AlwaysEmbed [/Alpha /Beta] >>"), 0);
    EXPECT_EQ(p.list(p.state.alwaysEmbed), "/Alpha /Beta");
    EXPECT_EQ(p.apply("<< /AlwaysEmbed [/Beta /Gamma] >>"), 0);
    EXPECT_EQ(p.list(p.state.alwaysEmbed), "/Alpha /Beta /Gamma");
    EXPECT_EQ(p.apply("<< /AlwaysEmbed [false /Alpha /Gamma] >>"), 0);
    EXPECT_EQ(p.list(p.state.alwaysEmbed), "/Beta");
    EXPECT_EQ(p.apply("<< /AlwaysEmbed [] >>"), 0);
    EXPECT_EQ(p.list(p.state.alwaysEmbed), "/Beta");
    EXPECT_EQ(p.apply("<< /AlwaysEmbed [false /Beta] >>"), 0);
    EXPECT_EQ(p.state.alwaysEmbed, nullptr);
    EXPECT_EQ(p.apply("<< /NeverEmbed [true /Delta] >>"), 0);
    EXPECT_EQ(p.list(p.state.neverEmbed), "/Delta");
    // Unlike a whole dictionary, one list is taken entirely or not at all: /Epsilon comes before
    // the bad element and is still not added.
    EXPECT_EQ(p.apply("<< /NeverEmbed [/Epsilon 3] >>"), E_typecheck);
    EXPECT_EQ(p.list(p.state.neverEmbed), "/Delta");
    EXPECT_EQ(p.apply("<< /NeverEmbed /Delta >>"), E_typecheck);
}

TEST(DistParams, ProfileTextIsReadAsUtf16OrDocEncoding) {
    Params p;
    // The leading bytes choose the reading: FEFF is big-endian UTF-16, FFFE little-endian, and
    // anything else is one byte per character. The slots are gray 0, RGB 1 and CMYK 2, not the
    // order written here. A byte without a meaning still counts in the length, so <41809F> has
    // three characters.
    ASSERT_EQ(p.apply("<< /CalRGBProfile <FEFF00410042> /CalGrayProfile <FFFE4100> /CalCMYKProfile <41809F> >>"), 0);
    ASSERT_EQ(p.state.profileLengths[1], 2);
    EXPECT_EQ(p.state.profiles[1][0], 'A');
    EXPECT_EQ(p.state.profiles[1][1], 'B');
    ASSERT_EQ(p.state.profileLengths[0], 1);
    EXPECT_EQ(p.state.profiles[0][0], 'A');
    ASSERT_EQ(p.state.profileLengths[2], 3);
    EXPECT_EQ(p.state.profiles[2][1], 0x2022);  // a bullet
    EXPECT_EQ(p.state.profiles[2][2], 0);       // undefined in the encoding
}

// Control 5 is expected once when the thumbnail settings change, even if two keys change together,
// and control 4 follows only at a page boundary. Setting the value already in force sends neither.
TEST(DistParams, ThumbnailChangesTellTheDevice) {
    struct Case {
        const char* dict;
        int pageBoundary;
        const char* controls;
    };
    const Case cases[] = {
        {"<< /DoThumbnails true >>", 0, "5 "},
        {"<< /DoThumbnails true >>", 1, "5 4:1 "},
        {"<< /DoThumbnails false >>", 1, ""},
        {"<< /MonoThumbnails true >>", 1, ""},  // without thumbnails nothing changes
        {"<< /DoThumbnails true /MonoThumbnails true >>", 0, "5 "},
        {"<< /DoThumbnails 3 >>", 1, ""},
    };
    for (const Case& k : cases) {
        Params p;
        // Being static, the text can be used by the lambda without a capture, but it also outlives
        // each row and has to be cleared.
        static std::string seen;
        seen.clear();
        // The hook is set after the fixture has applied its defaults and removed before the
        // fixture is destroyed, so only the controls of this one call are recorded.
        p.job.extraControl = [](gfxtest::TraceJob*, int code, void* block, size_t size) {
            if (code == 5) seen += "5 ";
            if (code == 4) seen += "4:" + std::to_string(size) + " ";
            (void)block;
            return 0;
        };
        const VmValue d = p.eval(k.dict);
        distSetParams(p.ctx(), &p.state, vmDictOf(d), k.pageBoundary);
        objRelease(p.ctx(), d);
        EXPECT_EQ(seen, k.controls) << k.dict << " " << k.pageBoundary;
        p.job.extraControl = nullptr;
    }
}

}  // namespace
