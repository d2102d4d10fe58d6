// The PDF output's option record: keys and their parsers, the typed setters'
// checks, and every preset against its table.
#include <limits>
#include <string>

#include "domcolorspace.h"
#include "pdfoutput.h"
#include "roottest.h"

namespace TulnOrvo::test {
namespace {

// Drives one CPDFOutput through its text keys (setParameter), typed setters and presets, and reads
// the result back as a CPDFOutputOptions record. GoogleTest builds a new fixture for each test, so
// every test starts from the default options; inside a test, settings pile up, and many checks
// depend on what earlier lines stored.
class PDFOptionsTest : public RootTest {
protected:
    // root belongs to the base class, which is constructed first, so it can already be used here;
    // create refuses a null root.
    PDFOptionsTest() : output(CPDFOutput::create(root, nullptr)) {}
    // Returns the record by value, so a copy taken before a change can be compared with one taken
    // after it.
    CPDFOutputOptions o() { return output->snapshot(); }
    // Sends one key through setParameter and gives 0 when it is accepted, otherwise the code of
    // the error raised. Tests can thus check acceptance and refusal with the same comparison.
    int set(const std::string& key, const std::string& value) {
        return errorCodeOf([&] { output->setParameter(key, value); });
    }
    // A minimal intent that is not null. The tests only count the stored intents, so its texts do
    // not matter to them.
    KPL::shared_ptr<IOutputIntent> intent() {
        return IOutputIntent::create(root, "GTS_PDFX", "c", "id", "", "", nullptr, "", {}, 0, "", "", {});
    }
    // Gives -1 when no target space is set, so a missing space fails the comparison instead of
    // dereferencing null.
    static int spaceType(const CPDFOutputOptions& options) {
        return options.targetColorSpace ? options.targetColorSpace->getColorSpaceType() : -1;
    }
    KPL::shared_ptr<CPDFOutput> output;
};

TEST_F(PDFOptionsTest, CreationNeedsTheSdkRoot) {
    EXPECT_EQ(errorCodeOf([&] { CPDFOutput::create(nullptr, nullptr); }), KPL::KPL_ERR_BAD_ARGUMENTS);
    // The defaults are those after "Preserve": encrypt metadata off, DeviceRGB.
    const CPDFOutputOptions d = o();
    EXPECT_FALSE(d.encryptMetadata);
    EXPECT_EQ(spaceType(d), KPL::eDOMColorSpaceDeviceRGB);
    EXPECT_EQ(d.version, kPDF17);
    EXPECT_EQ(d.maxAccumulatedPages, 30u);
    EXPECT_EQ(d.monoImageCompression, kCompressCCITT);
    EXPECT_EQ(d.renderedImageCompression, kCompressFlate);
}

TEST_F(PDFOptionsTest, KeysIgnoreCaseAndValuesKeepIt) {
    EXPECT_EQ(set("PDFVersion", "PDF/A-1b"), 0);
    EXPECT_EQ(o().version, kPDFA1b);
    // The key is in lower case again and still found; only the value's spelling is wrong, so the
    // error comes from the value.
    EXPECT_EQ(set("pdfversion", "pdf/a-1b"), KPL::KPL_ERR_CONFIGURATION);
    EXPECT_EQ(o().version, kPDFA1b);  // a refused value changes nothing
    EXPECT_EQ(set("nosuchkey", "true"), KPL::KPL_ERR_CONFIGURATION);
    struct Case {
        const char* value;
        int32_t code;
    } versions[] = {{"1.3", kPDF13}, {"1.4", kPDF14}, {"1.5", kPDF15}, {"1.6", kPDF16},      {"1.7", kPDF17},
                    {"2.0", kPDF20}, {"PDF/A-2b", kPDFA2b}, {"PDF/A-3b", kPDFA3b}, {"PDF/A-2u", kPDFA2u},
                    {"PDF/UA", kPDFUA}, {"PDF/X-1a", kPDFX1a}, {"PDF/X-4", kPDFX4}};
    // The version is overwritten on each pass and read back at once, so a value that is accepted
    // but not stored shows up against the code left by the row before.
    for (const Case& c : versions) {
        EXPECT_EQ(set("pdfversion", c.value), 0) << c.value;
        EXPECT_EQ(o().version, c.code) << c.value;
    }
    // Has the form of a version number but is not in the list: the text is matched against known
    // names, not parsed as a number.
    EXPECT_EQ(set("pdfversion", "1.8"), KPL::KPL_ERR_CONFIGURATION);
    // The typed setter names the same case 100.
    EXPECT_EQ(errorCodeOf([&] { output->setVersion(0x18); }), KPL::KPL_ERR_UNSUPPORTED);
}

// After level 3 chroma subsampling reads true; once switched off by its own key, it stays off when
// the level changes to 4. The preset table further down pairs them alike: level 3 with
// subsampling, levels 4 and 5 without.
TEST_F(PDFOptionsTest, JPEGQualityAndChromaSubsampling) {
    EXPECT_EQ(set("jpegquality", "3"), 0);
    EXPECT_EQ(o().jpegQuality, 3);
    EXPECT_TRUE(o().jpegChromaSubsampling);
    EXPECT_EQ(set("jpegquality", "6"), KPL::KPL_ERR_CONFIGURATION);
    // 256 must not wrap to 0 on its way to an 8-bit level.
    EXPECT_EQ(set("jpegquality", "256"), KPL::KPL_ERR_CONFIGURATION);
    // Both refused values, 6 and 256, must leave the accepted 3 in place.
    EXPECT_EQ(o().jpegQuality, 3);
    EXPECT_EQ(set("jpegchromasubsampling", "false"), 0);
    EXPECT_FALSE(o().jpegChromaSubsampling);
    EXPECT_EQ(set("jpegquality", "4"), 0);
    EXPECT_FALSE(o().jpegChromaSubsampling);
}

// Each image class has its own set of allowed names: CCITT is refused for colour and gray, DCT for
// mono. "auto" is resolved when it is set, to CCITT for mono images and to Flate for rendered
// ones, so the record never shows "auto" for these two.
TEST_F(PDFOptionsTest, CompressionNames) {
    struct Case {
        const char* key;
        const char* value;
        int error;
        // A pointer to member lets one loop read a different field for each row.
        uint32_t CPDFOutputOptions::*field;
        // Filler in rows that expect an error; the loop does not read it there.
        uint32_t stored;
    } cases[] = {
        {"monoimagecompression", "auto", 0, &CPDFOutputOptions::monoImageCompression, kCompressCCITT},
        {"monoimagecompression", "dct", KPL::KPL_ERR_CONFIGURATION, &CPDFOutputOptions::monoImageCompression, 0},
        {"monoimagecompression", "RLE", 0, &CPDFOutputOptions::monoImageCompression, kCompressRLE},
        {"colorimagecompression", "CCITT", KPL::KPL_ERR_CONFIGURATION, &CPDFOutputOptions::colorImageCompression, 0},
        {"colorimagecompression", "DCT", 0, &CPDFOutputOptions::colorImageCompression, kCompressDCT},
        {"grayimagecompression", "ccitt", KPL::KPL_ERR_CONFIGURATION, &CPDFOutputOptions::grayImageCompression, 0},
        {"grayimagecompression", "lzw", 0, &CPDFOutputOptions::grayImageCompression, kCompressLZW},
        {"renderedimagecompression", "auto", 0, &CPDFOutputOptions::renderedImageCompression, kCompressFlate},
        {"renderedimagecompression", "jpeg", KPL::KPL_ERR_CONFIGURATION,
         &CPDFOutputOptions::renderedImageCompression, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(set(c.key, c.value), c.error) << c.key << " " << c.value;
        if (!c.error) {
            EXPECT_EQ(o().*c.field, c.stored) << c.key << " " << c.value;
        }
    }
}

TEST_F(PDFOptionsTest, KeyLengthByKeyAndBySetter) {
    // The key stores the length alone; the combination is the writer's check.
    EXPECT_EQ(set("keylength", "40"), 0);
    EXPECT_EQ(o().keyLength, 40);
    // 64 is refused by the key itself, so the key does check the length on its own, though not
    // against the other encryption settings.
    EXPECT_EQ(set("keylength", "64"), KPL::KPL_ERR_CONFIGURATION);
    // The setter is stricter than the key: 40 was accepted as text just above, yet here it is
    // refused with either value of the third argument.
    EXPECT_EQ(errorCodeOf([&] { output->setEncryption(40, 0, true, "", ""); }), KPL::KPL_ERR_CONFIGURATION);
    EXPECT_EQ(errorCodeOf([&] { output->setEncryption(40, 0, false, "o", ""); }), KPL::KPL_ERR_CONFIGURATION);
    EXPECT_EQ(errorCodeOf([&] { output->setEncryption(64, 0, true, "o", ""); }), KPL::KPL_ERR_CONFIGURATION);
    // An empty owner password is accepted along with a user password. The reads below show that
    // length, password and permissions all arrive in the record.
    EXPECT_EQ(errorCodeOf([&] { output->setEncryption(128, 4, false, "", "u"); }), 0);
    EXPECT_EQ(o().keyLength, 128);
    EXPECT_EQ(o().userPassword, "u");
    EXPECT_EQ(o().permissions, 4u);
    EXPECT_EQ(errorCodeOf([&] { output->setPublicKeyEncryption(40, {}, true); }), KPL::KPL_ERR_CONFIGURATION);
    // Changing to public-key encryption drops what the password setter stored: the user password
    // "u" becomes empty and the permissions go from 4 to 0.
    EXPECT_EQ(errorCodeOf([&] { output->setPublicKeyEncryption(256, {}, true); }), 0);
    EXPECT_TRUE(o().userPassword.empty());
    EXPECT_EQ(o().permissions, 0u);
    // This key takes a signed number and stores its 32-bit two's complement, so -4 becomes
    // 0xFFFFFFFC. The AllowedPermissions key, in contrast, refuses a minus sign.
    EXPECT_EQ(set("permissions", "-4"), 0);
    EXPECT_EQ(o().permissions, 0xFFFFFFFCu);
}

// The rows share one output and check only the error code; the reads after the loop see the last
// accepted value for each key. For maxaccumulatedpages that is " 12", since the refused "12 "
// after it changes nothing.
TEST_F(PDFOptionsTest, UnsignedAndNumberKeys) {
    struct Case {
        const char* key;
        const char* value;
        int error;
    } cases[] = {
        {"maxaccumulatedpages", "-12", KPL::KPL_ERR_CONFIGURATION},
        {"maxaccumulatedpages", "+12", 0},
        {"maxaccumulatedpages", " 12", 0},
        {"maxaccumulatedpages", "12 ", KPL::KPL_ERR_CONFIGURATION},
        {"colorimagedownsamplingresolution", "-1", KPL::KPL_ERR_CONFIGURATION},
        {"grayimagedownsamplingthreshold", "-0.5", KPL::KPL_ERR_CONFIGURATION},
        {"monoimagedownsamplingresolution", "nan", KPL::KPL_ERR_CONFIGURATION},
        {"colorimagedownsamplingresolution", "1e2", 0},
        {"renderresolution", "299.9", 0},
        {"renderresolution", "-1", KPL::KPL_ERR_CONFIGURATION},
        {"renderresolution", "1e20", KPL::KPL_ERR_CONFIGURATION},
    };
    for (const Case& c : cases) EXPECT_EQ(set(c.key, c.value), c.error) << c.key << " '" << c.value << "'";
    EXPECT_EQ(o().maxAccumulatedPages, 12u);
    EXPECT_FLOAT_EQ(o().colorDownsampling.resolution, 100.0f);
    EXPECT_EQ(o().colorDownsampling.method, kDownsampleBicubic);  // the others of its class kept
    // 299.9 is cut to 299, and the refused "-1" and "1e20" that follow leave it there.
    EXPECT_EQ(o().renderResolution, 299u);
    EXPECT_EQ(set("monoimagedownsamplingmethod", "Average"), 0);
    EXPECT_EQ(o().monoDownsampling.method, kDownsampleAverage);
    // The typed setter refuses a negative resolution with the same error as the text key.
    EXPECT_EQ(errorCodeOf([&] { output->setGrayImageDownsampling(-1, 0, 0); }), KPL::KPL_ERR_CONFIGURATION);
    // A resolution past the float range is no limit, not a narrowing out of range.
    EXPECT_EQ(set("grayimagedownsamplingresolution", "1e39"), 0);
    // 1e39 fits a double but exceeds the largest float, about 3.4e38, and so is kept as infinity.
    EXPECT_EQ(o().grayDownsampling.resolution, std::numeric_limits<float>::infinity());
}

// "renderresolution" is a number truncated toward zero: a fraction below 0
// gives 0; what has no 32-bit truncation is refused.
TEST_F(PDFOptionsTest, RenderResolutionTruncatesTowardZero) {
    struct Case {
        const char* value;
        int error;
        // The field's value after the row has run, also for refused rows. Those carry 72, left by
        // the " 72" row, so the order of the rows matters: a new accepted row after it changes
        // what the later ones must expect.
        uint32_t stored;
    } cases[] = {
        {"299.9", 0, 299},
        {"-0.5", 0, 0},
        {"0.99", 0, 0},
        {"4294967295.5", 0, 4294967295u},
        {" 72", 0, 72},
        {"-1", KPL::KPL_ERR_CONFIGURATION, 72},
        {"4294967296", KPL::KPL_ERR_CONFIGURATION, 72},
        {"nan", KPL::KPL_ERR_CONFIGURATION, 72},
        {"72dpi", KPL::KPL_ERR_CONFIGURATION, 72},
    };
    // The limits apply to the truncated number: 4294967295.5 becomes 4294967295, the largest
    // 32-bit value, and passes, while 4294967296 does not fit. Likewise -0.5 becomes 0, but -1
    // stays negative and is refused.
    for (const Case& c : cases) {
        EXPECT_EQ(set("renderresolution", c.value), c.error) << c.value;
        EXPECT_EQ(o().renderResolution, c.stored) << c.value;
    }
}

// A semicolon ends a name and a backslash takes the next character literally. In the first row,
// "Arial", "Times;Roman", an empty name and "X" come out; the last semicolon closes "X" and starts
// no fifth name. By the same rule ";" holds one empty name and "" holds none. A backslash at the
// very end, with nothing to escape, is dropped.
TEST_F(PDFOptionsTest, FontNameLists) {
    struct Case {
        std::string text;
        std::vector<std::string> names;
    } cases[] = {
        {"Arial;Times\\;Roman;;X;", {"Arial", "Times;Roman", "", "X"}},
        {"", {}},
        {";", {""}},
        {"A\\\\B", {"A\\B"}},
        {"Last", {"Last"}},
        {"A\\", {"A"}},
    };
    for (const Case& c : cases) {
        // Each call replaces the list rather than adding to it: the second row must leave no names
        // after the four of the first.
        ASSERT_EQ(set("AlwaysEmbed", c.text), 0) << c.text;
        const CPDFOutputOptions now = o();
        // Must be an ASSERT: the loop below indexes the stored list by the expected size and would
        // run past the end of a shorter one.
        ASSERT_EQ(now.alwaysEmbed.size(), c.names.size()) << c.text;
        for (size_t i = 0; i < c.names.size(); ++i) EXPECT_EQ(std::string(now.alwaysEmbed[i]), c.names[i]) << c.text;
    }
    ASSERT_EQ(set("neverembed", "Courier"), 0);
    EXPECT_EQ(o().neverEmbed.size(), 1u);
}

TEST_F(PDFOptionsTest, OutputIntentsAndTargetSpace) {
    // Null is accepted here and means that no intents are wanted. The record keeps this apart from
    // a list that is merely empty, through noOutputIntents.
    output->setOutputIntent(nullptr);
    EXPECT_TRUE(o().outputIntents.empty());
    EXPECT_TRUE(o().noOutputIntents);
    output->setTargetColorSpace(KPL::IDOMColorSpaceDeviceGray::create(f()));
    // Setting a target space withdraws the earlier request for no intents.
    EXPECT_FALSE(o().noOutputIntents);
    EXPECT_EQ(spaceType(o()), KPL::eDOMColorSpaceDeviceGray);
    // A null space and a null profile are refused with different codes, so a caller can tell the
    // two setters apart by the error.
    EXPECT_EQ(errorCodeOf([&] { output->setTargetColorSpace(nullptr); }), KPL::KPL_ERR_UNDEFINED);
    EXPECT_EQ(errorCodeOf([&] { output->setTargetProfile(nullptr); }), KPL::KPL_ERR_BAD_ARGUMENTS);
    // One null entry is enough to refuse a list that also holds a valid intent.
    EXPECT_EQ(errorCodeOf([&] { output->setOutputIntents({intent(), nullptr}); }), KPL::KPL_ERR_BAD_ARGUMENTS);

    // "PDF/X-1a" keeps earlier intents and the target space; "PDF/X-4" sets
    // DeviceCMYK through the setter, which empties them.
    output->setOutputIntent(intent());
    output->setPreset("PDF/X-1a");
    EXPECT_EQ(o().outputIntents.size(), 1u);
    EXPECT_EQ(spaceType(o()), KPL::eDOMColorSpaceDeviceRGB);
    output->setPreset("PDF/X-4");
    // Because setting a target space empties the intents, an intent meant to stay has to be set
    // after the space or after this preset.
    EXPECT_TRUE(o().outputIntents.empty());
    EXPECT_EQ(spaceType(o()), KPL::eDOMColorSpaceDeviceCMYK);

    struct Case {
        const char* value;
        int type;
    } spaces[] = {{"sRGB", KPL::eDOMColorSpacesRGB},
                  {"sGray", KPL::eDOMColorSpacesGray},
                  {"DeviceCMYK", KPL::eDOMColorSpaceDeviceCMYK},
                  {"DeviceGray", KPL::eDOMColorSpaceDeviceGray},
                  {"DeviceRGB", KPL::eDOMColorSpaceDeviceRGB}};
    // The names map to distinct kinds of space: "sGray" and "DeviceGray", like "sRGB" and
    // "DeviceRGB", must not end up as the same type.
    for (const Case& c : spaces) {
        EXPECT_EQ(set("targetcolorspace", c.value), 0) << c.value;
        EXPECT_EQ(spaceType(o()), c.type) << c.value;
    }
    // Differs from the accepted "DeviceRGB" in case alone, so these names are matched exactly.
    EXPECT_EQ(set("targetcolorspace", "devicergb"), KPL::KPL_ERR_CONFIGURATION);
}

TEST_F(PDFOptionsTest, SmallerKeys) {
    // 4 is the first value out of range; the loop below covers the accepted ones, 0 to 3.
    EXPECT_EQ(errorCodeOf([&] { output->setPreferredCJKFormLanguage(4); }), KPL::KPL_ERR_CONFIGURATION);
    // Indexed by the setter's argument, with the code the record keeps as the entry. The two
    // numberings differ: 1 is stored as 3, 2 as 1 and 3 as 2.
    const uint32_t stored[] = {0, 3, 1, 2};
    for (uint32_t language = 0; language < 4; ++language) {
        output->setPreferredCJKFormLanguage(language);
        EXPECT_EQ(o().cjkFormLanguage, stored[language]);
    }
    EXPECT_EQ(set("ttfinvalidhints", "StripAll"), 0);
    EXPECT_EQ(o().ttfInvalidHints, 3u);
    EXPECT_EQ(set("ttfinvalidhints", "strip all"), KPL::KPL_ERR_CONFIGURATION);
    EXPECT_EQ(set("nonutf8inknamefallbackencoding", "ShiftJIS"), 0);
    EXPECT_EQ(o().nonUTF8InkNameFallbackEncoding, 4u);
    EXPECT_EQ(set("nonutf8inknamefallbackencoding", "shiftjis"), KPL::KPL_ERR_CONFIGURATION);
    // The key is matched without regard to case but the value is not: "True" fails here and "true"
    // passes on the next line under a capitalised key.
    EXPECT_EQ(set("linearize", "True"), KPL::KPL_ERR_CONFIGURATION);
    EXPECT_EQ(set("Linearize", "true"), 0);
    EXPECT_TRUE(o().linearize);
    EXPECT_EQ(set("overridemaximumiccversionminor", "2"), 0);
    EXPECT_EQ(o().overrideICCMinor, 2u);
    // The major and minor limits are separate fields; setting the minor one leaves the major at 0.
    EXPECT_EQ(o().overrideICCMajor, 0u);
    EXPECT_EQ(set("producer", "Me"), 0);
    EXPECT_EQ(o().producer, "Me");
    // Errors of opening and reading the profile pass unchanged.
    EXPECT_EQ(set("targetprofile", scratch.sub("missing.icc")), KPL::KPL_ERR_GENERAL);
    // Put in place first, so that the empty list at the end can only come from setting the
    // profile.
    output->setOutputIntent(intent());
    EXPECT_EQ(set("TargetProfile", ORVO_SOURCE_DIR "/common/libcmm/profiles/builtin-cmyk.icc"), 0);
    // The key's value is a file path. The profile read from it becomes an ICC-based target space,
    // with four components for this CMYK profile.
    EXPECT_EQ(spaceType(o()), KPL::eDOMColorSpaceICCBased);
    EXPECT_EQ(o().targetColorSpace->getNumComponents(), 4u);
    EXPECT_TRUE(o().outputIntents.empty());
}

// Preset names must match in case, by setter and by key alike. A preset overwrites the fields it
// covers, so single options belong after it: "Print" gives version 1.4, and the later pdfversion
// key raises that to 1.6.
TEST_F(PDFOptionsTest, PresetsByName) {
    EXPECT_EQ(errorCodeOf([&] { output->setPreset("print"); }), KPL::KPL_ERR_CONFIGURATION);
    EXPECT_EQ(set("preset", "Print"), 0);
    EXPECT_EQ(o().version, kPDF14);
    EXPECT_EQ(set("pdfversion", "1.6"), 0);
    EXPECT_EQ(o().version, kPDF16);
    // "Preserve" leaves these alone.
    output->setProducer("P");
    // These values are set before the preset so that finding them unchanged afterwards means
    // something.
    output->setAllowedPermissions(0x4);
    output->setEnableTrueTypeNotdef(false);
    output->setNonUTF8InkNameFallbackEncoding(2);
    output->setOutputIntent(intent());
    output->setPreset("Preserve");
    EXPECT_EQ(o().producer, "P");
    EXPECT_EQ(o().allowedPermissions, 0x4u);
    EXPECT_FALSE(o().enableTrueTypeNotdef);
    EXPECT_EQ(o().nonUTF8InkNameFallbackEncoding, 2u);
    EXPECT_EQ(o().outputIntents.size(), 1u);
    // The version was 1.6 before the call; reading 1.7 shows that the preset did run and did not
    // simply leave everything alone.
    EXPECT_EQ(o().version, kPDF17);
}

// One preset's expected record: the fields every preset sets.
struct PresetCase {
    // Rows of the table are filled by position, so the order of the members here has to match the
    // order of the values there. Neighbours of the same type, such as chroma and convertAll, would
    // swap without a compile error.
    const char* name;
    int32_t version;
    bool embedFonts;
    uint32_t renderResolution;
    uint8_t jpegQuality;
    bool chroma;
    bool convertAll;
    // Each holds resolution, threshold and method in that order: {300, 450, 2} means a resolution
    // of 300, a threshold of 450 and method 2.
    CPDFDownsampling color, gray, mono;
    uint32_t colorCompression, grayCompression, monoCompression;
    bool linearize, retainEmbeddedFiles, ignoreXMP;
};

TEST_F(PDFOptionsTest, EveryPresetsRecord) {
    // Stands for presets without downsampling limits. The method is still bicubic and is compared
    // too, so it must be reset even where resolution and threshold are 0.
    const CPDFDownsampling none{0, 0, kDownsampleBicubic};
    const PresetCase cases[] = {
        {"Preserve", kPDF17, false, 300, 5, false, false, none, none, none, 0, 0, 5, false, true, false},
        {"PDF1.3", kPDF13, false, 300, 5, false, true, none, none, none, 0, 0, 5, false, true, false},
        {"General", kPDF17, true, 400, 3, true, true, {400, 500, 2}, {400, 500, 2}, {800, 1000, 0}, 0, 0, 5, false,
         true, false},
        {"Print", kPDF14, true, 600, 4, false, false, {300, 450, 2}, {300, 450, 2}, {1200, 1800, 0}, 2, 2, 5, false,
         true, false},
        {"Web", kPDF17, false, 600, 3, true, false, {100, 150, 2}, {100, 150, 2}, {300, 450, 0}, 2, 2, 5, true, true,
         false},
        {"PDF/A-1b", kPDFA1b, true, 600, 3, true, false, none, none, none, 0, 0, 5, false, false, true},
        {"PDF/A-2b", kPDFA2b, true, 600, 3, true, false, none, none, none, 0, 0, 5, false, false, true},
        {"PDF/A-2u", kPDFA2u, true, 600, 3, true, false, none, none, none, 0, 0, 5, false, false, true},
        {"PDF/UA", kPDFUA, true, 600, 3, true, false, none, none, none, 0, 0, 5, false, false, true},
        {"PDF/A-3b", kPDFA3b, true, 600, 3, true, false, none, none, none, 0, 0, 5, false, true, true},
        {"PDF/X-1a", kPDFX1a, false, 300, 5, false, false, none, none, none, 0, 0, 5, false, false, false},
        {"PDF/X-4", kPDFX4, false, 300, 5, false, false, none, none, none, 0, 0, 5, false, false, false},
    };
    // Exact comparison of floating-point members works here because the table holds only small
    // whole numbers, which a float represents exactly.
    auto same = [](const CPDFDownsampling& a, const CPDFDownsampling& b) {
        return a.resolution == b.resolution && a.threshold == b.threshold && a.method == b.method;
    };
    // One output runs through all the presets, so a field that a preset failed to set would keep
    // the previous row's value and be caught. For example, "Web" turns linearize on, and
    // "PDF/A-1b" right after it must turn it off again.
    for (const PresetCase& c : cases) {
        // Something every preset resets, set differently first.
        output->setEncryption(128, 0, true, "o", "u");
        output->setCompressObjects(false);
        output->setSubsetFonts(false);
        output->setParameter("maxaccumulatedpages", "3");
        output->setPreset(c.name);
        const CPDFOutputOptions r = o();
        EXPECT_EQ(r.version, c.version) << c.name;
        EXPECT_EQ(r.embedFonts, c.embedFonts) << c.name;
        EXPECT_EQ(r.renderResolution, c.renderResolution) << c.name;
        EXPECT_EQ(r.jpegQuality, c.jpegQuality) << c.name;
        EXPECT_EQ(r.jpegChromaSubsampling, c.chroma) << c.name;
        EXPECT_EQ(r.convertAllColors, c.convertAll) << c.name;
        EXPECT_TRUE(same(r.colorDownsampling, c.color)) << c.name;
        EXPECT_TRUE(same(r.grayDownsampling, c.gray)) << c.name;
        EXPECT_TRUE(same(r.monoDownsampling, c.mono)) << c.name;
        EXPECT_EQ(r.colorImageCompression, c.colorCompression) << c.name;
        EXPECT_EQ(r.grayImageCompression, c.grayCompression) << c.name;
        EXPECT_EQ(r.monoImageCompression, c.monoCompression) << c.name;
        EXPECT_EQ(r.linearize, c.linearize) << c.name;
        EXPECT_EQ(r.retainEmbeddedFiles, c.retainEmbeddedFiles) << c.name;
        EXPECT_EQ(r.ignoreXMP, c.ignoreXMP) << c.name;
        // The 128-bit encryption set above must be gone completely, length and password both.
        EXPECT_EQ(r.keyLength, 0) << c.name;
        EXPECT_TRUE(r.userPassword.empty()) << c.name;
        EXPECT_FALSE(r.encryptMetadata) << c.name;
        EXPECT_TRUE(r.compressObjects) << c.name;
        EXPECT_TRUE(r.subsetFonts) << c.name;
        // Back to the default of 30 from the 3 given above.
        EXPECT_EQ(r.maxAccumulatedPages, 30u) << c.name;
        EXPECT_EQ(r.renderedImageCompression, kCompressFlate) << c.name;
    }
}

// Each flag and number key writes its own field and no other: a key wired
// to a neighbour's field would pass every test that reads one field alone.
TEST_F(PDFOptionsTest, EveryFlagAndNumberKeyReachesItsOwnField) {
    struct Flag {
        const char* key;
        // Says which bool of the record the key must reach, so that a new flag needs only one more
        // row in the table.
        bool CPDFOutputOptions::*field;
    };
    const Flag flags[] = {
        {"IncrementalOutput", &CPDFOutputOptions::incrementalOutput},
        {"Linearize", &CPDFOutputOptions::linearize},
        {"EncryptMetadata", &CPDFOutputOptions::encryptMetadata},
        {"CompressPages", &CPDFOutputOptions::compressPages},
        {"CompressObjects", &CPDFOutputOptions::compressObjects},
        {"AutoRotatePages", &CPDFOutputOptions::autoRotatePages},
        {"ForceEmitPageGroup", &CPDFOutputOptions::forceEmitPageGroup},
        {"ForceMediaBoxOriginZero", &CPDFOutputOptions::forceMediaBoxOriginZero},
        {"RetainClippedContent", &CPDFOutputOptions::retainClippedContent},
        {"AllowOptionalContentUpdateDuringWrite", &CPDFOutputOptions::allowOptionalContentUpdateDuringWrite},
        {"ConvertAllColors", &CPDFOutputOptions::convertAllColors},
        {"ConvertGray", &CPDFOutputOptions::convertGray},
        {"DownsampleMaskedImages", &CPDFOutputOptions::downsampleMaskedImages},
        {"UseMaskResolutionForMaskedImages", &CPDFOutputOptions::useMaskResolution},
        {"DilateMaskedImages", &CPDFOutputOptions::dilateMaskedImages},
        {"JPEGChromaSubsampling", &CPDFOutputOptions::jpegChromaSubsampling},
        {"ReencodeImages", &CPDFOutputOptions::reencodeImages},
        {"SubsetFonts", &CPDFOutputOptions::subsetFonts},
        {"EmbedFonts", &CPDFOutputOptions::embedFonts},
        {"EmbedBase14Fonts", &CPDFOutputOptions::embedBase14Fonts},
        {"EmbedIdentityCIDFonts", &CPDFOutputOptions::embedIdentityCIDFonts},
        {"AllowRestrictedFonts", &CPDFOutputOptions::allowRestrictedFonts},
        {"BlockNotdefGlyphs", &CPDFOutputOptions::blockNotdefGlyphs},
        {"Emit30CmapSubtableForSymbolicTrueTypeFonts", &CPDFOutputOptions::emit30CmapSubtable},
        {"EnableTrueTypeNotdef", &CPDFOutputOptions::enableTrueTypeNotdef},
        {"RetainEmbeddedFiles", &CPDFOutputOptions::retainEmbeddedFiles},
        {"ValidateXMP", &CPDFOutputOptions::validateXMP},
        {"IgnoreXMP", &CPDFOutputOptions::ignoreXMP},
    };
    struct Number {
        const char* key;
        uint32_t CPDFOutputOptions::*field;
    };
    const Number numbers[] = {
        {"MaxAccumulatedPages", &CPDFOutputOptions::maxAccumulatedPages},
        {"AllowedPermissions", &CPDFOutputOptions::allowedPermissions},
        {"OverrideMaximumICCVersionMajor", &CPDFOutputOptions::overrideICCMajor},
        {"OverrideMaximumICCVersionMinor", &CPDFOutputOptions::overrideICCMinor},
        {"DeviceNErrorHandling", &CPDFOutputOptions::deviceNErrorHandling},
        {"OptionalContentErrorHandling", &CPDFOutputOptions::optionalContentErrorHandling},
        {"ExtendedGraphicsStateErrorHandling", &CPDFOutputOptions::extendedGraphicsStateErrorHandling},
        {"AlternateImageErrorHandling", &CPDFOutputOptions::alternateImageErrorHandling},
    };
    // Checks that every listed field except own is equal in both records. own must be an address
    // inside the same object passed as after; an address in before would match none of them, and
    // the changed field would be reported as a side effect. It is a void pointer so that bool and
    // uint32_t fields can both be compared with it. Fields outside the two tables are not looked
    // at.
    auto unchangedBut = [&](const CPDFOutputOptions& before, const CPDFOutputOptions& after, const void* own) {
        for (const Flag& g : flags)
            if (&(after.*g.field) != own) EXPECT_EQ(after.*g.field, before.*g.field) << g.key;
        for (const Number& n : numbers)
            if (&(after.*n.field) != own) EXPECT_EQ(after.*n.field, before.*n.field) << n.key;
    };
    for (const Flag& c : flags) {
        const CPDFOutputOptions before = o();
        // Takes the opposite of the present value, so the test shows a real change whatever the
        // default is. Flags stay flipped on later passes, which does no harm since each pass takes
        // its own before record.
        const bool flipped = !(before.*c.field);
        EXPECT_EQ(set(c.key, flipped ? "true" : "false"), 0) << c.key;
        const CPDFOutputOptions after = o();
        EXPECT_EQ(after.*c.field, flipped) << c.key;
        unchangedBut(before, after, &(after.*c.field));
        // Only the exact lower-case words are booleans; a refusal changes nothing.
        EXPECT_EQ(set(c.key, flipped ? "FALSE" : "TRUE"), KPL::KPL_ERR_CONFIGURATION) << c.key;
        EXPECT_EQ(set(c.key, ""), KPL::KPL_ERR_CONFIGURATION) << c.key;
        // The refused capital word named the opposite value, so a parser that ignored case would
        // have flipped the field back, and this check would see it.
        EXPECT_EQ(o().*c.field, flipped) << c.key;
    }
    // Raised before each use, so the eight keys receive 8 to 15. Different numbers make sure that
    // a value landing in the wrong field cannot look like the right one.
    uint32_t value = 7;
    for (const Number& c : numbers) {
        const CPDFOutputOptions before = o();
        const std::string text = std::to_string(++value);
        EXPECT_EQ(set(c.key, text), 0) << c.key;
        const CPDFOutputOptions after = o();
        EXPECT_EQ(after.*c.field, value) << c.key;
        unchangedBut(before, after, &(after.*c.field));
        EXPECT_EQ(set(c.key, "-1"), KPL::KPL_ERR_CONFIGURATION) << c.key;
        EXPECT_EQ(set(c.key, "0x10"), KPL::KPL_ERR_CONFIGURATION) << c.key;
        // Neither the refused minus sign nor the refused hexadecimal form may disturb the stored
        // number.
        EXPECT_EQ(o().*c.field, value) << c.key;
        // Above 32 bits the value is held at the largest one.
        EXPECT_EQ(set(c.key, "99999999999"), 0) << c.key;
        // The field stays at this maximum for the rest of the loop; the next pass takes its before
        // record afterwards, so its comparison is not affected.
        EXPECT_EQ(o().*c.field, 0xFFFFFFFFu) << c.key;
    }
}

}  // namespace
}  // namespace TulnOrvo::test
