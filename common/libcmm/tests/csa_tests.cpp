// PostScript colour-space text and the profiles of CIE-based spaces: the texts
// byte for byte, the cache, the refusals, the profiles read back by Little
// CMS and ArgyllCMS's iccdump, and the texts run by Ghostscript.
#include <gtest/gtest.h>

#include <lcms2.h>
#include <sys/wait.h>

#include <array>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "dombase.h"
#include "domcolorspace.h"
#include "kplcolormanager.h"
#include "kplerror.h"
#include "kplstream.h"
#include "kplstreamclasses.h"
#include "lcmsimpl.h"

namespace KPL {
namespace {

using Bytes = std::vector<uint8_t>;
using Doubles = CKPLVector<double>;

// The texts print these as 0.964200 1.000000 0.824900, so changing a digit here also changes the
// literal texts expected below.
const Doubles kD50{0.9642, 1.0, 0.8249};

// A status of -1 means the command could not be started, its status could not be collected, or it
// ended by a signal. A plain exit gives 0 to 255.
struct ToolRun {
    int status = -1;
    std::string output;
};

// Runs a shell command, keeping its exit status and what it printed.
ToolRun run(const std::string& command) {
    ToolRun r;
    // Standard error is joined to standard output, so the tools' diagnostics reach the text that
    // the tests search and print on failure.
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (!p) return r;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) r.output.append(buffer, n);
    // pclose comes after the loop has read to the end of the pipe. Closing earlier could cut the
    // tool off while it was still writing and spoil its status.
    const int status = pclose(p);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// GoogleTest builds a new fixture for each test, so each one starts with its own class factory and
// its own scratch directory.
class CSATest : public ::testing::Test {
protected:
    CSATest() : m_factory(createClassFactory()) {
        registerStreamClasses(m_factory.get());
        registerDOMClasses(m_factory.get());
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char dir[] = "/tmp/orvo-csa-XXXXXX";
        m_dir = mkdtemp(dir) ? dir : "";
    }
    ~CSATest() override {
        std::error_code ignored;
        // The overload with an error code reports a failed removal through that code, because an
        // exception leaving a destructor would end the program. An empty m_dir means that no
        // directory was made, so nothing is removed.
        if (!m_dir.empty()) std::filesystem::remove_all(m_dir, ignored);
    }
    IKPLClassFactory* f() const { return m_factory.get(); }
    // The tests ask for the manager anew at each call and keep no pointer to it, so a cache hit
    // across two calls cannot depend on the caller holding on to one manager.
    shared_ptr<IColorManager> cm() const { return IColorManager::create(f()); }
    shared_ptr<IDOMColorSpace> space(const shared_ptr<IDOMICCProfile>& profile) const {
        return IDOMColorSpaceICCBased::create(f(), profile, nullptr);
    }
    // Copies the profile's stream into a vector, which the tests hand to Little CMS directly. That
    // way the serialized profile is checked and not the object that built it.
    static Bytes bytesOf(const shared_ptr<IDOMICCProfile>& profile) {
        CKPLBuffer b;
        EXPECT_TRUE(readStreamToBuffer(profile->getStream(), b, 0));
        return Bytes(b.data(), b.data() + b.length());
    }
    // The temporary stream is destroyed at the end of its statement, which flushes and closes the
    // file before a tool is given the path. Writing to a name again replaces the earlier content,
    // and the loops below rely on that.
    std::string file(const std::string& name, const std::string& content) const {
        const std::string path = m_dir + "/" + name;
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    // Takes the length from the buffer and not from a terminator, so a NUL inside or at the end of
    // the text is kept and can be compared.
    static std::string text(const CKPLBuffer& b) { return std::string(reinterpret_cast<const char*>(b.data()), b.length()); }
    template <class F>
    static void expectError(F&& fn, int code) {
        // An exception of another type is not caught here. It leaves the helper and GoogleTest
        // reports it as a failure of the test.
        try {
            fn();
            ADD_FAILURE() << "no error, expected " << code;
        } catch (const IKPLError& e) {
            EXPECT_EQ(e.getErrorCode(), code) << e.what();
        }
    }
    // Whether another thread can take the Little CMS lock now.
    static bool lcmsLockFree() {
        bool free = false;
        // The try runs on a second thread because the calling thread could get in again if the
        // lock is re-entrant, which would hide a lock it still holds. A lock taken by the probe is
        // left at once, and join makes the result visible before it is read.
        std::thread t([&] {
            free = getLcmsLock().tryEnter();
            if (free) getLcmsLock().leave();
        });
        t.join();
        return free;
    }
    // A page filling a patch with the values in the space the text sets.
    static std::string page(const std::string& csa, const std::string& values) {
        // PostScript takes operands before operators, so the text is left on the stack for
        // setcolorspace and the values for setcolor. The number of values must match the
        // components of the space. At 72 dpi the rectangle covers 20 by 20 pixels.
        return csa + " setcolorspace " + values + " setcolor 0 0 20 20 rectfill showpage\n";
    }

    shared_ptr<IKPLClassFactory> m_factory;
    std::string m_dir;
};

TEST_F(CSATest, TextsAreGeneratedOnceAndKeptPerIntent) {
    shared_ptr<IDOMColorSpace> srgb = IDOMColorSpacesRGB::create(f());
    // The counter may already have advanced, so the checks below compare with this starting value
    // and not with fixed totals.
    const uint64_t before = lcmsPostScriptCSAsMade();
    CKPLBuffer first, second, other;
    cm()->getPostScriptCSA(first, srgb, 1);
    EXPECT_EQ(lcmsPostScriptCSAsMade(), before + 1);
    EXPECT_NE(text(first).find("/CIEBasedABC"), std::string::npos);
    // An equal space made anew hashes alike and is served by the cache.
    cm()->getPostScriptCSA(second, IDOMColorSpacesRGB::create(f()), 1);
    EXPECT_EQ(lcmsPostScriptCSAsMade(), before + 1);
    EXPECT_EQ(first, second);
    // The same space with another intent needs a text of its own, which brings the count to two
    // above the start.
    cm()->getPostScriptCSA(other, srgb, 0);
    EXPECT_EQ(lcmsPostScriptCSAsMade(), before + 2);

    CKPLBuffer unused;
    // ICC rendering intents run from 0 to 3, so 4 and -1 are the nearest values outside on either
    // side.
    expectError([&] { cm()->getPostScriptCSA(unused, srgb, 4); }, KPL_ERR_BAD_ARGUMENTS);
    expectError([&] { cm()->getPostScriptCSA(unused, srgb, -1); }, KPL_ERR_BAD_ARGUMENTS);
    expectError([&] { cm()->getPostScriptCSA(unused, nullptr, 0); }, KPL_ERR_BAD_ARGUMENTS);
    // Device spaces have no profile of their own.
    expectError([&] { cm()->getPostScriptCSA(unused, IDOMColorSpaceDeviceRGB::create(f()), 0); },
                KPL_ERR_COLOR_CONVERSION);
    expectError([&] { cm()->getEmbeddedCSA(unused, nullptr); }, KPL_ERR_BAD_ARGUMENTS);
    // A space without an embedded text is an ordinary answer of false, unlike the null space
    // above, which raises an error. The buffer has been through all the refused calls too, so the
    // next check also shows that none of them left data in it.
    EXPECT_FALSE(cm()->getEmbeddedCSA(unused, srgb));
    EXPECT_TRUE(unused.empty());
}

TEST_F(CSATest, ProfilesCarryTheirExactText) {
    // These values have at most four decimals, so printing them with six loses nothing and the
    // expected texts can be written out as literals.
    const Doubles white{0.9505, 1.0, 1.089}, black{0.01, 0.02, 0.03};
    const Doubles matrix{0.4124, 0.2126, 0.0193, 0.3576, 0.7152, 0.1192, 0.1805, 0.0722, 0.9505};
    // The comparison is exact, down to the order of the keys and the two spaces before the closing
    // brackets. An argument left empty drops its key: without a black point there is no
    // /BlackPoint, and without gammas no /DecodeLMN. In the CIEBasedA texts /MatrixA repeats the
    // white point.
    struct Case {
        const char* name;
        shared_ptr<IDOMICCProfile> profile;
        const char* text;
    } cases[] = {
        {"CIEBasedA with a black point", cm()->createCIEBasedAProfile(white, 2.2, black),
         "[ /CIEBasedA << /DecodeA { 2.200000 exp } bind /WhitePoint [ 0.950500 1.000000 1.089000 ] "
         "/MatrixA [ 0.950500 1.000000 1.089000 ] /BlackPoint [ 0.010000 0.020000 0.030000 ] "
         "/RangeLMN [ 0 100 0 100 0 100 ]  >> ]"},
        {"CIEBasedA", cm()->createCIEBasedAProfile(kD50, 1.0, {}),
         "[ /CIEBasedA << /DecodeA { 1.000000 exp } bind /WhitePoint [ 0.964200 1.000000 0.824900 ] "
         "/MatrixA [ 0.964200 1.000000 0.824900 ] /RangeLMN [ 0 100 0 100 0 100 ]  >> ]"},
        {"CIEBasedABC in full", cm()->createCIEBasedABCProfile(white, {1.8, 2.0, 2.2}, matrix, black),
         "[ /CIEBasedABC << /DecodeLMN [ { 1.800000 exp } bind { 2.000000 exp } bind { 2.200000 exp } bind ] "
         "/WhitePoint [ 0.950500 1.000000 1.089000 ] /BlackPoint [ 0.010000 0.020000 0.030000 ] "
         "/MatrixLMN [ 0.412400 0.212600 0.019300 0.357600 0.715200 0.119200 0.180500 0.072200 0.950500 ]  >> ]"},
        {"CIEBasedABC of a white point only", cm()->createCIEBasedABCProfile(white, {}, {}, {}),
         "[ /CIEBasedABC << /WhitePoint [ 0.950500 1.000000 1.089000 ]  >> ]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new buffer for each case keeps the text of one profile from standing in for the next.
        CKPLBuffer embedded;
        ASSERT_TRUE(cm()->getEmbeddedCSA(embedded, space(c.profile)));
        // The tag holds the text and its terminating NUL.
        EXPECT_EQ(text(embedded), std::string(c.text, std::strlen(c.text) + 1));
    }
    // The table and XYZ profiles carry no text.
    CKPLBuffer none;
    EXPECT_FALSE(cm()->getEmbeddedCSA(none, space(cm()->createCIEBasedATableProfile(kD50, {0.0f, 0.5f, 1.0f}, {}))));
    EXPECT_FALSE(cm()->getEmbeddedCSA(none, space(cm()->createXYZProfile(kD50, {}))));
}

TEST_F(CSATest, TextNumbersIgnoreTheProcessLocale) {
    // A decimal-comma locale must not reach the PostScript numbers.
    const std::string saved = std::setlocale(LC_ALL, nullptr);
    // A null result means that the locale is not installed. The process locale is then unchanged,
    // so the test can stop here with nothing to restore.
    ASSERT_TRUE(std::setlocale(LC_ALL, "de_DE.UTF-8")) << "scripts/install-deps.sh generates de_DE.UTF-8";
    // The text is written while the profile is built, so this is the call that must run under the
    // decimal-comma locale. Formatting that followed the locale would give 2,500000 here, and the
    // search below would miss it.
    shared_ptr<IDOMICCProfile> profile = cm()->createCIEBasedAProfile(kD50, 2.5, {});
    std::setlocale(LC_ALL, saved.c_str());
    CKPLBuffer embedded;
    ASSERT_TRUE(cm()->getEmbeddedCSA(embedded, space(profile)));
    EXPECT_NE(text(embedded).find("{ 2.500000 exp } bind /WhitePoint [ 0.964200 1.000000 0.824900 ]"),
              std::string::npos);
}

TEST_F(CSATest, BuildersRefuseBadArgumentsBeforeLittleCMS) {
    // A well-formed matrix, so that the cases using it are refused for their gammas alone. Its
    // three triples add up to a white of 1.0, 1.0, 0.8.
    const Doubles nine{0.4, 0.2, 0.0, 0.4, 0.7, 0.1, 0.2, 0.1, 0.7};
    const double nan = std::nan("");
    // Each case spoils one argument. An empty list means "not given" and is accepted elsewhere, so
    // the wrong sizes are lists that are neither empty nor full. In the zero-sum matrix the second
    // triple 1, -1, 0 adds up to 0, which leaves its chromaticity X / (X + Y + Z) undefined. A
    // gamma of 1e80 is finite but has 81 digits before the decimal point.
    struct Case {
        const char* name;
        std::function<void()> build;
    } cases[] = {
        {"negative gamma", [&] { cm()->createCIEBasedAProfile(kD50, -1.0, {}); }},
        {"not-a-number gamma", [&] { cm()->createCIEBasedAProfile(kD50, nan, {}); }},
        {"two-value black point", [&] { cm()->createCIEBasedAProfile(kD50, 1.0, {0.0, 0.0}); }},
        {"two-value white point", [&] { cm()->createCIEBasedAProfile({1.0, 1.0}, 1.0, {}); }},
        {"white point of Y 0", [&] { cm()->createXYZProfile({0.9, 0.0, 0.8}, {}); }},
        {"infinite white point", [&] { cm()->createXYZProfile({INFINITY, 1.0, 0.8}, {}); }},
        {"one-value table", [&] { cm()->createCIEBasedATableProfile(kD50, {0.5f}, {}); }},
        {"table with a NaN", [&] { cm()->createCIEBasedATableProfile(kD50, {0.0f, float(nan)}, {}); }},
        {"six-value matrix", [&] { cm()->createCIEBasedABCProfile(kD50, {}, {1, 0, 0, 0, 1, 0}, {}); }},
        {"two gammas", [&] { cm()->createCIEBasedABCProfile(kD50, {1.0, 1.0}, nine, {}); }},
        {"negative ABC gamma", [&] { cm()->createCIEBasedABCProfile(kD50, {1.0, -2.0, 1.0}, nine, {}); }},
        {"matrix column adding up to 0", [&] { cm()->createCIEBasedABCProfile(kD50, {}, {1, 0, 0, 1, -1, 0, 0, 0, 1}, {}); }},
        {"number too long for its text", [&] { cm()->createCIEBasedAProfile(kD50, 1e80, {}); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expectError(c.build, KPL_ERR_BAD_ARGUMENTS);
        // A refusal that kept the lock would still pass the error check but block the next thread
        // that needs Little CMS, so the lock is probed after each case.
        EXPECT_TRUE(lcmsLockFree());
    }
    // Primaries on one line: Little CMS refuses the profile; the lock is left.
    expectError([&] { cm()->createCIEBasedABCProfile(kD50, {}, {1, 0, 0, 2, 0, 0, 0, 0, 1}, {}); }, KPL_ERR_UNDEFINED);
    // The triples of that matrix add up to 1, 2 and 1, so the zero-sum check lets them through.
    // The first two share the chromaticity (1, 0), so no triangle is left, and the error code
    // differs from the argument refusals above.
    EXPECT_TRUE(lcmsLockFree());
}

TEST_F(CSATest, ProfilesReadBackInLittleCMSAndArgyll) {
    const Doubles black{0.0034, 0.0036, 0.0030};
    // hasBlack is checked in both directions: a black point that was given must come back, and one
    // that was not given must leave no tag behind.
    struct Case {
        const char* name;
        shared_ptr<IDOMICCProfile> profile;
        cmsColorSpaceSignature space;
        cmsProfileClassSignature deviceClass;
        double version;
        bool hasBlack;
    } cases[] = {
        {"CIEBasedA", cm()->createCIEBasedAProfile(kD50, 2.2, black), cmsSigGrayData, cmsSigDisplayClass, 2.1, true},
        {"CIEBasedA table", cm()->createCIEBasedATableProfile(kD50, {0.0f, 0.2f, 0.7f, 1.0f}, {}), cmsSigGrayData,
         cmsSigDisplayClass, 2.1, false},
        {"CIEBasedABC", cm()->createCIEBasedABCProfile({0.9505, 1.0, 1.089}, {2.2, 2.2, 2.2},
                                                       {0.4124, 0.2126, 0.0193, 0.3576, 0.7152, 0.1192, 0.1805, 0.0722, 0.9505},
                                                       black),
         cmsSigRgbData, cmsSigDisplayClass, 2.1, true},
        {"XYZ", cm()->createXYZProfile({0.9505, 1.0, 1.089}, black), cmsSigXYZData, cmsSigAbstractClass, 4.3, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes bytes = bytesOf(c.profile);
        cmsHPROFILE h = cmsOpenProfileFromMem(bytes.data(), cmsUInt32Number(bytes.size()));
        ASSERT_TRUE(h);
        EXPECT_EQ(cmsGetColorSpace(h), c.space);
        EXPECT_EQ(cmsGetDeviceClass(h), c.deviceClass);
        EXPECT_NEAR(cmsGetProfileVersion(h), c.version, 1e-9);
        // The returned structure belongs to the profile. It must not be freed, and it can be read
        // only until cmsCloseProfile.
        const auto* bkpt = static_cast<const cmsCIEXYZ*>(cmsReadTag(h, cmsSigMediaBlackPointTag));
        ASSERT_EQ(bkpt != nullptr, c.hasBlack);
        if (bkpt) {
            // The tag stores s15Fixed16 numbers in steps of 1/65536, about 0.000015, so the values
            // come back rounded and 1e-4 leaves room for that.
            EXPECT_NEAR(bkpt->X, black[0], 1e-4);
            EXPECT_NEAR(bkpt->Y, black[1], 1e-4);
            EXPECT_NEAR(bkpt->Z, black[2], 1e-4);
        }
        if (c.space == cmsSigXYZData) {
            EXPECT_EQ(cmsGetPCS(h), cmsSigXYZData);
            const auto* lut = static_cast<cmsPipeline*>(cmsReadTag(h, cmsSigAToB0Tag));
            ASSERT_TRUE(lut);
            EXPECT_EQ(cmsPipelineInputChannels(lut), 3u);
            EXPECT_EQ(cmsPipelineOutputChannels(lut), 3u);
            // The channels get different values, so swapped or mixed channels would show. For v =
            // 0.3 the input is 0.3, 0.7, 0.15, and the pipeline must return the same three
            // numbers.
            for (float v : {0.0f, 0.3f, 0.77f, 1.0f}) {
                const float in[3] = {v, 1.0f - v, v / 2}, expect[3] = {in[0], in[1], in[2]};
                float out[3];
                cmsPipelineEvalFloat(in, out, lut);
                for (int i = 0; i < 3; ++i) EXPECT_NEAR(out[i], expect[i], 1e-6);
            }
            char description[64] = {};
            cmsGetProfileInfoASCII(h, cmsInfoDescription, "en", "US", description, sizeof description);
            EXPECT_STREQ(description, "XYZ identity built-in");
        }
        // Closing the profile also ends the life of the black point and the pipeline read from it,
        // so this comes after the last use of both.
        cmsCloseProfile(h);
        // iccdump reads version 2 profiles only ("ICC V4 not supported!").
        if (c.version < 4) {
            const std::string path = file("profile.icc", std::string(bytes.begin(), bytes.end()));
            const ToolRun dump = run("iccdump -v 3 " + path);
            // The exit status and the printed text are both checked, which also covers a tool that
            // reports an error and still exits with 0.
            EXPECT_EQ(dump.status, 0) << dump.output;
            EXPECT_EQ(dump.output.find("Error"), std::string::npos) << dump.output;
        }
    }
}

TEST_F(CSATest, ProfilesConvertAsTheirCIESpaces) {
    // A matrix whose columns add up to the D50 white point, as MatrixLMN.
    const Doubles m{0.43605, 0.22244, 0.01390, 0.38510, 0.71690, 0.09706, 0.14307, 0.06065, 0.71394};
    // The sums are 0.96422, 0.99999 and 0.82490. With the white point at D50, the white of the ICC
    // connection space, the expected colours below follow from the matrix alone, with no chromatic
    // adaptation to add.
    const Doubles white{m[0] + m[3] + m[6], m[1] + m[4] + m[7], m[2] + m[5] + m[8]};
    // Three different gammas, so that curves attached to the wrong channels would change the
    // results.
    const double gamma[3] = {1.8, 2.2, 2.4};
    cmsHPROFILE xyz = cmsCreateXYZProfile();
    // Reads count colours from in, packed as the format says, and writes three doubles for each to
    // out. The lambda returns nothing because a failing ASSERT_TRUE leaves through a plain return.
    auto toXYZ = [&](const shared_ptr<IDOMICCProfile>& profile, cmsUInt32Number format, const double* in, double* out,
                     uint32_t count) {
        const Bytes bytes = bytesOf(profile);
        cmsHPROFILE h = cmsOpenProfileFromMem(bytes.data(), cmsUInt32Number(bytes.size()));
        ASSERT_TRUE(h);
        // Relative colorimetric keeps the media white on the D50 white, and TYPE_XYZ_DBL delivers
        // plain XYZ numbers, so the output can be compared directly with the formulas.
        cmsHTRANSFORM t = cmsCreateTransform(h, format, xyz, TYPE_XYZ_DBL, INTENT_RELATIVE_COLORIMETRIC, 0);
        ASSERT_TRUE(t);
        cmsDoTransform(t, in, out, count);
        cmsDeleteTransform(t);
        cmsCloseProfile(h);
    };

    shared_ptr<IDOMICCProfile> abc = cm()->createCIEBasedABCProfile(white, {gamma[0], gamma[1], gamma[2]}, m, {});
    std::vector<double> grid, result;
    for (double r : {0.0, 0.25, 0.5, 1.0})
        for (double g : {0.0, 0.4, 1.0})
            for (double b : {0.0, 0.6, 0.9}) grid.insert(grid.end(), {r, g, b});
    result.resize(grid.size());
    // The grid has 4 x 3 x 3 = 36 colours in 108 doubles, so the count passed is 108 / 3 = 36.
    toXYZ(abc, TYPE_RGB_DBL, grid.data(), result.data(), uint32_t(grid.size() / 3));
    for (size_t p = 0; p < grid.size(); p += 3) {
        double lmn[3];
        // For r = 0.5 with g and b at 0, the first value is 0.5 to the power 1.8, about 0.287. X
        // is then 0.43605 x 0.287, about 0.125.
        for (int c = 0; c < 3; ++c) lmn[c] = std::pow(grid[p + c], gamma[c]);
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(result[p + k], m[k] * lmn[0] + m[3 + k] * lmn[1] + m[6 + k] * lmn[2], 0.001)
                << grid[p] << " " << grid[p + 1] << " " << grid[p + 2];
    }

    // Gray v gives the D50 white times v to the gamma.
    shared_ptr<IDOMICCProfile> a = cm()->createCIEBasedAProfile(kD50, 2.2, {});
    const double grays[] = {0.0, 0.1, 0.5, 0.8, 1.0};
    // Five grays with three XYZ values each.
    double xyzOfGray[15];
    toXYZ(a, TYPE_GRAY_DBL, grays, xyzOfGray, 5);
    // Gray 0.5 to the power 2.2 is about 0.218, so its Y is about 0.218 and its X about 0.9642 x
    // 0.218 = 0.210.
    for (int i = 0; i < 5; ++i)
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(xyzOfGray[3 * i + k], kD50[k] * std::pow(grays[i], 2.2), 0.001) << grays[i];

    // Without gammas and matrix: linear curves and unit-vector primaries.
    shared_ptr<IDOMICCProfile> plain = cm()->createCIEBasedABCProfile(kD50, {}, {}, {});
    const Bytes bytes = bytesOf(plain);
    cmsHPROFILE h = cmsOpenProfileFromMem(bytes.data(), cmsUInt32Number(bytes.size()));
    ASSERT_TRUE(h);
    // The two arrays run in parallel: index c picks the curve and the colorant of the same
    // channel.
    const cmsTagSignature trc[3] = {cmsSigRedTRCTag, cmsSigGreenTRCTag, cmsSigBlueTRCTag};
    const cmsTagSignature colorant[3] = {cmsSigRedColorantTag, cmsSigGreenColorantTag, cmsSigBlueColorantTag};
    for (int c = 0; c < 3; ++c) {
        const auto* curve = static_cast<const cmsToneCurve*>(cmsReadTag(h, trc[c]));
        ASSERT_TRUE(curve);
        EXPECT_TRUE(cmsIsToneCurveLinear(curve));
        const auto* xyzOf = static_cast<const cmsCIEXYZ*>(cmsReadTag(h, colorant[c]));
        ASSERT_TRUE(xyzOf);
        const double v[3] = {xyzOf->X, xyzOf->Y, xyzOf->Z};
        // Red should hold 0.9642, 0, 0, green 0, 1, 0 and blue 0, 0, 0.8249. Together they add up
        // to the white point.
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(v[k], k == c ? kD50[k] : 0.0, 1e-4) << c << " " << k;
    }
    cmsCloseProfile(h);
    cmsCloseProfile(xyz);
}

TEST_F(CSATest, GhostscriptRunsEveryText) {
    const Doubles matrix{0.43605, 0.22244, 0.01390, 0.38510, 0.71690, 0.09706, 0.14307, 0.06065, 0.71394};
    shared_ptr<IDOMICCProfile> a = cm()->createCIEBasedAProfile(kD50, 2.2, {0.0, 0.0, 0.0});
    shared_ptr<IDOMICCProfile> abc = cm()->createCIEBasedABCProfile(kD50, {2.2, 2.2, 2.2}, matrix, {});
    // values must have one number per component of the space: one for gray, three for RGB and four
    // for CMYK.
    struct Case {
        const char* name;
        shared_ptr<IDOMColorSpace> space;
        const char* values;
    } cases[] = {
        {"sGray", IDOMColorSpacesGray::create(f()), "0.5"},
        {"sRGB", IDOMColorSpacesRGB::create(f()), "0.8 0.4 0.2"},
        {"built-in CMYK", cm()->getCMYKSubstitute(), "0.1 0.5 0.9 0.2"},
        {"CIEBasedA profile", space(a), "0.5"},
        {"CIEBasedABC profile", space(abc), "0.8 0.4 0.2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> texts;
        for (int32_t intent : {0, 1}) {
            CKPLBuffer csa;
            cm()->getPostScriptCSA(csa, c.space, intent);
            texts.push_back(text(csa));
        }
        CKPLBuffer embedded;
        // c_str() cuts the string at the terminating NUL stored in the tag, which would otherwise
        // end up in the middle of the page. Spaces without an embedded text add nothing here, so a
        // space has two or three texts to run.
        if (cm()->getEmbeddedCSA(embedded, c.space)) texts.push_back(text(embedded).c_str());
        for (const std::string& csa : texts) {
            const std::string path = file("page.ps", page(csa, c.values));
            // The nullpage device draws nothing, so this checks that the text is accepted and not
            // how it looks. Without -dNOPAUSE and -dBATCH Ghostscript would wait for input at the
            // end of the page or file.
            const ToolRun gs = run("gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=nullpage " + path);
            EXPECT_EQ(gs.status, 0) << gs.output;
            EXPECT_EQ(gs.output.find("Error"), std::string::npos) << gs.output;
        }
    }
}

TEST_F(CSATest, GhostscriptPaintsTheSRGBTextAsLittleCMSConverts) {
    CKPLBuffer csa;
    // Intent 1 is relative colorimetric, the same intent as in the Little CMS transform below. The
    // two must agree for the colours to be comparable.
    cm()->getPostScriptCSA(csa, IDOMColorSpacesRGB::create(f()), 1);
    // The same colour as the text passed to page() on the next line, so both have to be changed
    // together.
    const double colour[3] = {0.8, 0.4, 0.2};
    const std::string path = file("patch.ps", page(text(csa), "0.8 0.4 0.2"));
    const std::string ppm = m_dir + "/patch.ppm";
    const ToolRun gs = run("gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=ppmraw -r72 -g20x20 -sOutputFile=" + ppm + " " + path);
    ASSERT_EQ(gs.status, 0) << gs.output;
    std::ifstream in(ppm, std::ios::binary);
    // The header's fields, past Ghostscript's comment line.
    auto field = [&in] {
        std::string token;
        while (in >> token && token[0] == '#') std::getline(in, token);
        return token;
    };
    const std::string magic = field();
    // The declarators are evaluated from left to right, so width takes the first number and height
    // the second, in the order of the PPM header.
    const int width = std::atoi(field().c_str()), height = std::atoi(field().c_str());
    const int maximum = std::atoi(field().c_str());
    // One whitespace byte separates the maximum from the samples. Left unread, it would shift
    // every sample by one byte.
    in.get();
    ASSERT_EQ(magic, "P6");
    ASSERT_EQ(maximum, 255);
    std::vector<uint8_t> pixels(size_t(width) * height * 3);
    in.read(reinterpret_cast<char*>(pixels.data()), std::streamsize(pixels.size()));
    // A file with fewer bytes than the header promises sets the stream's fail bit, and the test
    // stops here.
    ASSERT_TRUE(in);
    // For 20 by 20 pixels this is (10 x 20 + 10) x 3 = byte 630. The middle pixel stays clear of
    // the edges of the filled rectangle.
    const uint8_t* centre = pixels.data() + (size_t(height / 2) * width + width / 2) * 3;

    const uint8_t* data;
    uint32_t length;
    getBuiltInsRGBProfile(data, length);
    cmsHPROFILE source = cmsOpenProfileFromMem(data, length), target = cmsCreate_sRGBProfile();
    // The source is the library's built-in profile and the target Little CMS's own sRGB, since the
    // samples in the PPM are taken as sRGB values.
    cmsHTRANSFORM t = cmsCreateTransform(source, TYPE_RGB_DBL, target, TYPE_RGB_DBL, INTENT_RELATIVE_COLORIMETRIC, 0);
    double expected[3];
    cmsDoTransform(t, colour, expected, 1);
    cmsDeleteTransform(t);
    cmsCloseProfile(source);
    cmsCloseProfile(target);
    // Scales 0 to 1 to the byte range and allows 8 levels of difference. If 0.8 stays 0.8 in the
    // transform, 204 is expected and 196 to 212 pass.
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(centre[c], expected[c] * 255.0, 8.0) << c;
}

}  // namespace
}  // namespace KPL
