// The command line: the option table, the usage text, the extension tables
// and the output pattern.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "kplcolormanager.h"
#include "kplerror.h"
#include "renderoptions.h"
#include "tooldoubles.h"

namespace tooltest {
namespace {

// The usage text, as users see it (program name "orvorender").
const std::string kUsage = std::string("Usage: orvorender <source file> <output file or file pattern> [ key=value ... ]\n") +
                           R"USAGE(Where: 
 <source file>                       Path to any input file supported by Orvo
 <output file | file pattern | none> Can either be a PDF file, "none", or a printf style pattern
                                     for a PNG, JPEG or TIFF where %u is replaced with the page
                                     number (starting from 1).
                                     For example:
                                       - "out.pdf", where each page will be rendered
                                         into images within a single pdf "out.pdf".
                                       - "out%u.png", where each page will be rendered
                                         into a series of PNG files (out1.png, out2.png etc.
                                       - "out%u.tif", where each page will be rendered
                                         into a series of TIFF files (out1.tif, out2.tif etc.
                                       - "out%u.jpg", where each page will be rendered
                                         into a series of JPEG files (out1.jpg, out2.jpg etc.
                                     Here, PNG only supports RGB formats. JPEG only supports 8-bit results.
                                     Specifying "none" as the file name results in rendering only with no output.
 [ key=value ... ]                   A trailing series of key/value pairs can be provided,
                                     Supported options are:
                                       - res=<integral resolution for x & y axes>
                                       - xres=<integral resolution for x axis>
                                       - yres=<integral resolution for y axis>
                                       - depth=<8 | 16>
                                       - alpha=<true | false>
                                       - overprintpreview=<true | false> (cannot be used with alpha)
                                       - aafactor=<1 | 2 | 3 | 4>
                                       - bigtiff=<true | false>
                                       - use16bitinternalrendering=<true | false>
                                         If true, then all intermediate rendering is performed using 16-bit
                                         depth before being downconverted to 8-bit before being copied from
                                         the GPU. The default is false.
                                       - processspace=<gray | rgb | cmyk>
                                       - processprofile=<path to a gray, RGB or CMYK ICC profile>
                                       - useoutputintent=<true | false>
                                         If true, and the input has a PDF CMYK output intent, then the output
                                         intent will be used as the process space, and if the final space is
                                         CMYK, then this intent will be use as the final space.
                                       - finalspace=<gray | rgb | cmyk>
                                       - finalprofile=<path to a gray, RGB or CMYK ICC profile>
                                       - optionalcontentevent=<none | view | print | export>
                                       - threadspergpu=<integer> The number of tile threads to use per GPU. The default is 1.
                                       - useallgpus=<true | false> If true, multiple renderers will be used for
                                         different pages if multiple GPUS are present. The default is false.
                                       - excludeintegratedgpus=<true | false> If true, integrated GPUs will not be used for
                                         usallgpus. The default is true.
)USAGE";

// GoogleTest builds a new fixture object for each TEST_F, but several tests call parse many times
// within one object. The helper therefore starts from a new CRenderOptions on each call, while
// m_root stays the same for the whole test. After a call, m_options holds the outcome of the
// latest parse only, so checks must run before the next call.
class OptionsTest : public ::testing::Test {
protected:
    // Parses "in.pdf out%u.png" and the options; err collects the usage.
    bool parse(std::vector<std::string> options, std::string* err = nullptr, std::string source = "in.pdf",
               std::string output = "out%u.png") {
        // Without this reset a row of a table would inherit what the row before it set. For
        // example, the yResolution of 300 left by "RES=300" would still be there for a row that
        // sets only another option.
        m_options = CRenderOptions();
        // The reset above also drops the root and the program name, so both are set again here.
        // The name must stay "orvorender", because kUsage is compared character by character and
        // begins with it.
        m_options.root = m_root;
        m_options.programName = "orvorender";
        // The order matters: source first, output second, then the options, as the usage text lays
        // them out. With these two always present, this helper can't produce the case of too few
        // arguments, which RefusedCommandLinesPrintTheUsage sets up by hand.
        m_options.pendingArguments = {source, output};
        for (auto& o : options) m_options.pendingArguments.push_back(o);
        CCapture capture;
        // When parse throws instead of returning false, the next line isn't reached: the caller's
        // err keeps its old text and m_options is left as far as the parse got. Otherwise err is
        // overwritten, not appended to, so one string can serve several calls.
        const bool ok = m_options.parse(capture.console().err);
        if (err) *err = capture.err();
        return ok;
    }
    KPL::shared_ptr<CFakeRoot> m_root = KPL::makeObject<CFakeRoot>();
    CRenderOptions m_options;
};

// The format, 0, and the PNG render type are not defaults: they follow from the extensions of
// "in.pdf" and "out%u.png". The remaining values are what a command line without options yields,
// so a changed default has to be changed here and, where it is mentioned, in the usage text.
TEST_F(OptionsTest, DefaultsAfterAParseWithoutOptions) {
    ASSERT_TRUE(parse({}));
    EXPECT_EQ(m_options.sourcePath, "in.pdf");
    EXPECT_EQ(m_options.inputFormat, 0);
    EXPECT_EQ(m_options.outputPath, "out%u.png");
    EXPECT_EQ(m_options.renderType, eRenderPNG);
    EXPECT_EQ(m_options.xResolution, 150u);
    EXPECT_EQ(m_options.yResolution, 150u);
    EXPECT_EQ(m_options.depth, 8);
    EXPECT_EQ(m_options.processColorSpace->getColorSpaceType(), KPL::eDOMColorSpaceDeviceRGB);
    // Unlike the process space, the final space has no default: it stays null until finalspace or
    // finalprofile gives one.
    EXPECT_FALSE(m_options.finalColorSpace);
    // The six switches are joined into one check, so a failure says that one of them is on, but
    // not which.
    EXPECT_FALSE(m_options.bigTiff || m_options.useOutputIntent || m_options.overprintPreview || m_options.alpha ||
                 m_options.use16BitInternalRendering || m_options.useAllGpus);
    EXPECT_TRUE(m_options.excludeIntegratedGpus);
    EXPECT_EQ(m_options.antiAliasFactor, 1);
    EXPECT_EQ(m_options.optionalContentEvent, 0);
    EXPECT_EQ(m_options.threadsPerGpu, 1u);
    // A successful parse uses up the argument list, the two paths included.
    EXPECT_TRUE(m_options.pendingArguments.empty());
}

// The rows show that keys and keyword values ignore case, and that options apply from left to
// right: "res=72" sets both axes, then "xres=100" replaces x alone, which leaves 100 by 72. A
// number may have a leading space and a plus sign, as in "yres= +96". For the 8-bit numbers, 264
// is 256 + 8 and counts as 8, 257 counts as 1 and 260 as 4. A resolution uses the full 32 bits, up
// to 4294967295.
TEST_F(OptionsTest, AcceptedOptions) {
    using Check = std::function<void(const CRenderOptions&)>;
    const struct {
        std::vector<std::string> options;
        Check check;
    } cases[] = {
        {{"RES=300"}, [](const CRenderOptions& o) { EXPECT_EQ(o.xResolution, 300u); EXPECT_EQ(o.yResolution, 300u); }},
        {{"res=72", "xres=100"}, [](const CRenderOptions& o) { EXPECT_EQ(o.xResolution, 100u); EXPECT_EQ(o.yResolution, 72u); }},
        {{"yres= +96"}, [](const CRenderOptions& o) { EXPECT_EQ(o.yResolution, 96u); }},
        {{"res=4294967295"}, [](const CRenderOptions& o) { EXPECT_EQ(o.xResolution, 4294967295u); }},
        // Only the low 8 bits of these numbers count.
        {{"depth=264"}, [](const CRenderOptions& o) { EXPECT_EQ(o.depth, 8); }},
        {{"depth=16"}, [](const CRenderOptions& o) { EXPECT_EQ(o.depth, 16); }},
        {{"threadspergpu=257"}, [](const CRenderOptions& o) { EXPECT_EQ(o.threadsPerGpu, 1u); }},
        {{"threadspergpu=3"}, [](const CRenderOptions& o) { EXPECT_EQ(o.threadsPerGpu, 3u); }},
        {{"aafactor=260"}, [](const CRenderOptions& o) { EXPECT_EQ(o.antiAliasFactor, 4); }},
        {{"alpha=TRUE"}, [](const CRenderOptions& o) { EXPECT_TRUE(o.alpha); }},
        {{"overprintpreview=true", "alpha=true"},
         [](const CRenderOptions& o) { EXPECT_TRUE(o.overprintPreview && o.alpha); }},
        {{"bigtiff=true", "use16bitinternalrendering=true", "useoutputintent=true", "useallgpus=true",
          "excludeintegratedgpus=false"},
         [](const CRenderOptions& o) {
             // Each switch in this row is given the opposite of its default:
             // excludeIntegratedGpus, the one that starts as true, is turned off, and the others
             // are turned on. A switch that parse ignored would therefore show up here.
             EXPECT_TRUE(o.bigTiff && o.use16BitInternalRendering && o.useOutputIntent && o.useAllGpus);
             EXPECT_FALSE(o.excludeIntegratedGpus);
         }},
        {{"processspace=cmyk", "finalspace=gray"},
         [](const CRenderOptions& o) {
             EXPECT_EQ(o.processColorSpace->getColorSpaceType(), KPL::eDOMColorSpaceDeviceCMYK);
             EXPECT_EQ(o.finalColorSpace->getColorSpaceType(), KPL::eDOMColorSpaceDeviceGray);
         }},
        {{"ProcessSpace=RGB"},
         [](const CRenderOptions& o) { EXPECT_EQ(o.processColorSpace->getColorSpaceType(), KPL::eDOMColorSpaceDeviceRGB); }},
        {{"optionalcontentevent=Print"}, [](const CRenderOptions& o) { EXPECT_EQ(o.optionalContentEvent, 2); }},
        {{"optionalcontentevent=export"}, [](const CRenderOptions& o) { EXPECT_EQ(o.optionalContentEvent, 3); }},
    };
    // The trace names a row by its first option, so a failure in the row "res=72", "xres=100" is
    // reported under "res=72". ASSERT_TRUE ends the test at the first refused row, since checking
    // m_options after a failed parse would mean nothing.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options.front());
        ASSERT_TRUE(parse(c.options));
        c.check(m_options);
    }
}

// A refused option makes parse return false, with one line of reason before the usage; it doesn't
// throw. The reason depends on how far the argument gets: "res" and the empty argument have no
// "=", "foo=bar" has one but an unknown key, and "res=" has a known key whose empty value fails
// the check of that key.
TEST_F(OptionsTest, RefusedCommandLinesPrintTheUsage) {
    // The range is checked on the whole number, not on its low bits: 4294967296, one past the top,
    // is refused, and so is a number too large for 64 bits. Text after the digits is refused too,
    // even the single space of "5 ", although a space before them is accepted.
    const std::string resolution = "the resolution must be a whole number of dots per inch from 1 to 4294967295";
    const std::string boolean = "the value must be true or false";
    const std::string unknown = "there is no option of that name";
    const std::string pair = "an option is written key=value";
    // The limits of the 8-bit options apply after the cut to the low 8 bits. "threadspergpu=256"
    // becomes 0, which is below 1, and is refused, while 257 in AcceptedOptions becomes 1 and
    // passes.
    const struct {
        std::vector<std::string> options;
        std::string reason;  // of the last option
    } cases[] = {
        {{"res=0"}, resolution},
        {{"res=abc"}, resolution},
        {{"aafactor=9"}, "the anti-alias factor must be 1, 2, 3 or 4"},
        {{"foo=bar"}, unknown},
        {{"res=300dpi"}, resolution},
        {{"res="}, resolution},
        {{"res=-5"}, resolution},
        {{"res=5 "}, resolution},
        {{"res=4294967296"}, resolution},
        {{"res=99999999999999999999"}, resolution},
        {{"XRES=0"}, resolution},
        {{"yres=x"}, resolution},
        {{"depth=12"}, "the depth must be 8 or 16"},
        {{"depth=0"}, "the depth must be 8 or 16"},
        {{"aafactor=5"}, "the anti-alias factor must be 1, 2, 3 or 4"},
        {{"aafactor=0"}, "the anti-alias factor must be 1, 2, 3 or 4"},
        {{"threadspergpu=256"}, "the threads per GPU must be a whole number from 1 to 255"},
        {{"threadspergpu=0"}, "the threads per GPU must be a whole number from 1 to 255"},
        {{"alpha=yes"}, boolean},
        {{"alpha=1"}, boolean},
        {{"bigtiff="}, boolean},
        {{"useallgpus=on"}, boolean},
        {{"processspace=lab"}, "the process space must be gray, rgb or cmyk"},
        {{"finalspace=cmy"}, "the final space must be gray, rgb or cmyk"},
        {{"optionalcontentevent=display"}, "the optional content event must be none, view, print or export"},
        {{"unknown=1"}, unknown},
        {{"res"}, pair},
        {{""}, pair},
        {{"res=300", "alpha"}, pair},
        {{"res=300", "Alpha=Maybe"}, boolean},
    };
    for (const auto& c : cases) {
        // Rows are named by their last option here, because that is the one refused. In "res=300",
        // "alpha" the first option is fine, and the message must quote the second.
        SCOPED_TRACE(c.options.back());
        std::string err;
        EXPECT_FALSE(parse(c.options, &err));
        // The argument as given, and the usage after it unchanged.
        EXPECT_EQ(err, "Refused option '" + c.options.back() + "': " + c.reason + "\n" + kUsage);
    }
    // Fewer than two arguments: the usage alone.
    m_options = CRenderOptions();
    // The fixture's parse always passes two paths, so this case fills the options itself. No
    // single argument is to blame here, so no "Refused option" line comes before the usage.
    m_options.root = m_root;
    m_options.programName = "orvorender";
    m_options.pendingArguments = {"in.pdf"};
    CCapture capture;
    EXPECT_FALSE(m_options.parse(capture.console().err));
    EXPECT_EQ(capture.err(), kUsage);
}

// The key is written in capitals to show that it is matched without regard to case while the path
// is left alone. On a file system that tells cases apart, a lowered path would not open. The "="
// inside the file name catches a split at the last "=", which would leave only "Case.icc" as the
// path.
TEST_F(OptionsTest, ProfilePathsKeepTheirCase) {
    CTempDir dir;
    // Only the value after the first "=" is the path, in its own case.
    const std::string path = dir.file("Mixed=Case.icc");
    const uint8_t* bytes = nullptr;
    uint32_t length = 0;
    KPL::getBuiltInCMYKProfile(bytes, length);
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_TRUE(f);
    std::fwrite(bytes, 1, length, f);
    // The file has to be closed before parse opens it, because bytes still in the stream's buffer
    // would be missing from the profile it reads.
    std::fclose(f);
    ASSERT_TRUE(parse({"PROCESSPROFILE=" + path, "finalprofile=" + path}));
    EXPECT_EQ(m_options.processColorSpace->getColorSpaceType(), KPL::eDOMColorSpaceICCBased);
    // Four components can only come from the CMYK profile in the file, so this shows that its
    // contents were used and not just its name.
    EXPECT_EQ(m_options.processColorSpace->getNumComponents(), 4);
    EXPECT_EQ(m_options.finalColorSpace->getColorSpaceType(), KPL::eDOMColorSpaceICCBased);
    // A missing profile is an SDK error, not a usage refusal.
    EXPECT_THROW(parse({"processprofile=" + dir.file("missing.icc")}), KPL::IKPLError);
}

// The format numbers follow the table below, and upper case makes no difference. "a.ps" needs an
// extension of two letters to work, and the dot in "dir.x/a.prn" must not be taken for the start
// of the extension.
TEST_F(OptionsTest, ExtensionTables) {
    const struct {
        const char* path;
        int32_t format;
    } inputs[] = {{"a.pdf", 0}, {"a.PDF", 0}, {"a.xps", 1}, {"a.ps", 2}, {"a.eps", 3}, {"a.svg", 4},
                  {"a.pcl", 5}, {"a.pxl", 6}, {"a.ijp", 7}, {"a.zip", 8}, {"a.oxps", 9}, {"dir.x/a.prn", 10}};
    for (const auto& c : inputs) EXPECT_EQ(getInputType(c.path), c.format) << c.path;
    const struct {
        const char* path;
        int32_t type;
    } outputs[] = {{"o.pdf", eRenderPDF}, {"o%u.tif", eRenderTIFF}, {"o%u.PNG", eRenderPNG}, {"o.jpg", eRenderJPEG}};
    for (const auto& c : outputs) EXPECT_EQ(getRenderType(c.path), c.type) << c.path;

    // Puts the type of the exception and its text into one string, so that a single comparison
    // checks both. The two types are siblings under std::logic_error, so the order of the handlers
    // doesn't matter. Any other exception passes through and fails the test.
    auto message = [](const std::function<void()>& f) -> std::string {
        try {
            f();
        } catch (const std::length_error& e) {
            return std::string("length: ") + e.what();
        } catch (const std::invalid_argument& e) {
            return std::string("invalid: ") + e.what();
        }
        return "no error";
    };
    EXPECT_EQ(message([] { getInputType("x.p"); }), "invalid: Unsupported file type for path x.p");
    // Two characters are too short to look for an extension and give a length_error. "x.p", with
    // three, and "nodot" are long enough, and fail only because nothing in the table matches.
    EXPECT_EQ(message([] { getInputType("ab"); }), "length: Cannot determine file extension for path ab");
    EXPECT_EQ(message([] { getInputType("nodot"); }), "invalid: Unsupported file type for path nodot");
    // The output table knows "tif" and "jpg" only; the longer spellings are refused and not
    // treated as the same type.
    EXPECT_EQ(message([] { getRenderType("o.tiff"); }), "invalid: Unsupported render file type for path o.tiff");
    EXPECT_EQ(message([] { getRenderType("o.jpeg"); }), "invalid: Unsupported render file type for path o.jpeg");
    // Only the exact word none renders without output.
    std::string err;
    EXPECT_TRUE(parse({}, &err, "in.pdf", "none"));
    EXPECT_EQ(m_options.renderType, eRenderNone);
    // "NONE" is looked up like a file name and fails there. The exception leaves parse, whereas a
    // refused option makes it return false with the usage.
    EXPECT_EQ(message([&] { parse({}, &err, "in.pdf", "NONE"); }), "invalid: Unsupported render file type for path NONE");
}

TEST_F(OptionsTest, OutputPatterns) {
    // The number may be printed with flags, a width and another base: "%05u" pads 1 to 00001,
    // "%-4u" pads 7 on the right, "%x" turns 255 into ff and "%#o" turns 8 into 010. "%%" is a
    // literal percent sign and doesn't count as the one conversion allowed. A pattern without any
    // conversion is accepted and gives the same name whatever the page.
    const struct {
        const char* pattern;
        uint32_t page;
        const char* name;
    } names[] = {
        {"out%u.png", 12, "out12.png"}, {"page%05u.tif", 1, "page00001.tif"}, {"out.png", 3, "out.png"},
        {"100%%-%x.jpg", 255, "100%-ff.jpg"}, {"p%-4u|.png", 7, "p7   |.png"}, {"p%#o.png", 8, "p010.png"},
    };
    for (const auto& c : names) {
        EXPECT_NO_THROW(checkOutputPattern(c.pattern)) << c.pattern;
        EXPECT_EQ(formatOutputName(c.pattern, c.page), c.name);
    }
    // A name of 260 bytes or more is error 2.
    const std::string longPattern(255, 'a');
    // The limit applies to the finished name, not to the pattern: 255 letters and the four digits
    // of 1234 make 259 bytes, which still fit, while the five digits of 12345 make 260. The same
    // pattern can thus work for early pages and fail for later ones.
    EXPECT_EQ(formatOutputName(longPattern + "%u", 1234), longPattern + "1234");
    try {
        formatOutputName(longPattern + "%u", 12345);
        ADD_FAILURE() << "no error";
    } catch (const KPL::IKPLError& e) {
        EXPECT_EQ(e.getErrorCode(), 2);
    }

    // One unsigned page number is all that is passed to the pattern. In printf terms, "%s", "%n"
    // and "%p" would take it for a pointer, "%lu" may read a wider type, and "%u%u" and "%*u"
    // would read an argument that isn't there. A signed "%d", a precision and an unfinished "%"
    // are refused as well.
    for (const char* bad : {"out%s.png", "out%d.png", "out%u%u.png", "out%lu.png", "out%n.png", "out%*u.png",
                            "out%.3u.png", "out%", "out%u%x.png", "%p.png"}) {
        SCOPED_TRACE(bad);
        try {
            checkOutputPattern(bad);
            ADD_FAILURE() << "accepted";
        } catch (const KPL::IKPLError& e) {
            // Code 99 alone doesn't say what was wrong, so the text in parameter 0 is searched for
            // the pattern in quotes, which lets a user see which argument to change.
            EXPECT_EQ(e.getErrorCode(), 99);
            const std::string text(KPL::toUTF8SysString(e.getParameter(0)));
            EXPECT_NE(text.find(std::string("output pattern \"") + bad + "\""), std::string::npos) << text;
        }
        // The pattern is refused when the command line is parsed, before anything is rendered.
        EXPECT_THROW(parse({}, nullptr, "in.pdf", bad + std::string(".png")), KPL::IKPLError);
    }
    // Render types without files take any text.
    EXPECT_TRUE(parse({}, nullptr, "in.pdf", "out%s.pdf"));
}

}  // namespace
}  // namespace tooltest
