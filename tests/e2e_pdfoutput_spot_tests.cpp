// End to end: spot colours through the PDF output. A page's Separation and
// DeviceN spaces (fills and images) keep their inks in the written file:
// the spaces with their names and a tint function (qpdf's JSON), a file
// that passes `qpdf --check`, pages that pdftoppm draws like the source at
// the spot areas and whose plates gs's tiffsep device makes.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "jpxfixtures.h"
#include "kplerror.h"
#include "kplstring.h"
#include "pdfbuilder.h"
#include "tulnio.h"
#include "tulnorvo.h"

namespace TulnOrvo::e2e {
namespace {

namespace fx = KPL::test::jpx;

const std::string kSuiteDir = ORVO_TESTFILES_DIR "/pdf-suite";

// Writes the PDF file through the PDF output with the preset given (none: the defaults); the error
// text when it fails.
std::string writeThroughPdfOutput(const std::string& source, const std::string& out, const std::string& preset = "") {
    try {
        KPL::shared_ptr<ITulnOrvo> root = ITulnOrvo::create({}, {}, ITulnOrvo::TempStoreLimits{});
        KPL::shared_ptr<IDocumentAssembly> assembly =
            IInput::create(root, eFormatPDF, nullptr)->open(std::string_view(source));
        if (!assembly) return "no assembly";
        KPL::shared_ptr<IOutput> output = IOutput::create(root, eFormatPDF, nullptr);
        if (!preset.empty()) output->setPreset(preset);
        output->writeAssemblyToFile(assembly, std::string_view(out));
        // ORVO_E2E_KEEP names a folder that keeps a copy of each file written, for a look.
        if (const char* keep = std::getenv("ORVO_E2E_KEEP"); keep && *keep)
            fx::writeFile(std::string(keep) + "/spots-" + source.substr(source.rfind('/') + 1), fx::readFile(out));
        return "";
    } catch (const KPL::IKPLError& e) {
        const KPL::KPLString text = e.getParameter(0);
        KPL::KPLSysString utf8;
        KPL::convertKPLStringToUTF8(std::u16string_view(text.data(), text.size()), utf8);
        return std::string("error: ") + e.what() + " " + std::string(utf8.data(), utf8.size());
    } catch (...) {
        return "exception";
    }
}

// qpdf's JSON without the white space outside strings.
std::string compactJson(const std::string& file) {
    std::string json;
    if (fx::run("qpdf --json " + file, &json) != 0) return "";
    std::string out;
    out.reserve(json.size());
    bool inString = false;
    for (size_t i = 0; i < json.size(); ++i) {
        const char c = json[i];
        if (inString) {
            out += c;
            if (c == '\\' && i + 1 < json.size()) out += json[++i];
            else if (c == '"') inString = false;
        } else if (c == '"') {
            inString = true;
            out += c;
        } else if (c != ' ' && c != '\n' && c != '\r' && c != '\t') {
            out += c;
        }
    }
    return out;
}

// A spot space found in the JSON: its family, its ink names and its tint's object number (0 when
// the fourth element is no reference).
struct CSpotSpace {
    std::string family;
    std::vector<std::string> inks;
    int function = 0;
};

// Reads a JSON string at `at` (on its opening quote); the position after it, or npos.
size_t readString(const std::string& j, size_t at, std::string* text) {
    if (at >= j.size() || j[at] != '"') return std::string::npos;
    size_t i = at + 1;
    for (; i < j.size() && j[i] != '"'; ++i)
        if (j[i] == '\\') ++i;
    if (i >= j.size()) return std::string::npos;
    *text = j.substr(at + 1, i - at - 1);
    return i + 1;
}

// Skips one JSON value (a string or a bracketed array of strings and arrays).
size_t skipValue(const std::string& j, size_t at) {
    std::string ignored;
    if (at < j.size() && j[at] == '"') return readString(j, at, &ignored);
    if (at >= j.size() || j[at] != '[') return std::string::npos;
    int depth = 0;
    for (size_t i = at; i < j.size(); ++i) {
        if (j[i] == '"') {
            i = readString(j, i, &ignored);
            if (i == std::string::npos) return i;
            --i;
        } else if (j[i] == '[') {
            ++depth;
        } else if (j[i] == ']' && --depth == 0) {
            return i + 1;
        }
    }
    return std::string::npos;
}

std::vector<CSpotSpace> spotSpaces(const std::string& j) {
    std::vector<CSpotSpace> found;
    for (const char* family : {"/Separation", "/DeviceN"}) {
        const std::string start = std::string("[\"") + family + "\",";
        for (size_t at = j.find(start); at != std::string::npos; at = j.find(start, at + 1)) {
            CSpotSpace s;
            s.family = family;
            size_t i = at + start.size();
            std::string name;
            if (s.family == "/Separation") {
                i = readString(j, i, &name);
                if (i == std::string::npos) continue;
                s.inks.push_back(name);
            } else {
                if (i >= j.size() || j[i] != '[') continue;
                ++i;
                while (i < j.size() && j[i] == '"') {
                    i = readString(j, i, &name);
                    if (i == std::string::npos) break;
                    s.inks.push_back(name);
                    if (i < j.size() && j[i] == ',') ++i;
                }
                if (i == std::string::npos || i >= j.size() || j[i] != ']') continue;
                ++i;
            }
            if (i >= j.size() || j[i] != ',') continue;
            i = skipValue(j, i + 1);  // the alternate
            if (i == std::string::npos || i >= j.size() || j[i] != ',') continue;
            std::string tint;
            if (readString(j, i + 1, &tint) != std::string::npos) std::sscanf(tint.c_str(), "%d 0 R", &s.function);
            found.push_back(s);
        }
    }
    return found;
}

// The JSON of object n, up to the next object.
std::string objectJson(const std::string& j, int n) {
    const std::string key = "\"obj:" + std::to_string(n) + " 0 R\":";
    const size_t at = j.find(key);
    if (at == std::string::npos) return "";
    const size_t next = j.find("\"obj:", at + key.size());
    return j.substr(at, next == std::string::npos ? std::string::npos : next - at);
}

// Whether object n of the JSON is a function (its dictionary, or its stream's, has /FunctionType).
bool isFunction(const std::string& j, int n) { return objectJson(j, n).find("\"/FunctionType\":") != std::string::npos; }

// A page of four spot areas on 400 x 100 points: a Separation "Gold" fill (an exponential
// tint), a DeviceN "Teal" and "Rose" image of 2 x 2 samples (a calculator tint), a Separation
// "Plum" fill (a sampled tint over DeviceRGB) and a DeviceN "Lime" and "Sand" fill (a sampled
// tint of two inputs over DeviceGray).
std::string spotPage() {
    pdftest::PdfBuilder b;
    b.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
    b.object(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    b.object(3,
             "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 400 100] /Contents 4 0 R /Resources << "
             "/ColorSpace << /Gold [/Separation /Gold /DeviceCMYK 5 0 R] /Plum [/Separation /Plum /DeviceRGB 7 0 R] "
             "/Duo [/DeviceN [/Lime /Sand] /DeviceGray 9 0 R] >> "
             "/XObject << /Im0 8 0 R >> >> >>");
    b.stream(4, "", "/Gold cs 1 scn 10 10 80 80 re f q 80 0 0 80 110 10 cm /Im0 Do Q /Plum cs 1 scn 210 10 80 80 re f "
             "/Duo cs 1 0 scn 310 10 80 80 re f\n");
    b.object(5, "<< /FunctionType 2 /Domain [0 1] /C0 [0 0 0 0] /C1 [0 0.25 0.9 0] /N 1 >>");
    b.stream(6, "/FunctionType 4 /Domain [0 1 0 1] /Range [0 1 0 1 0 1 0 1]", "{ 0 exch 0 }");
    b.stream(7, "/FunctionType 0 /Domain [0 1] /Range [0 1 0 1 0 1] /Size [2] /BitsPerSample 8",
             std::string("\xff\xff\xff\x60\x20\x80", 6));
    b.stream(8,
             "/Type /XObject /Subtype /Image /Width 2 /Height 2 /BitsPerComponent 8 "
             "/ColorSpace [/DeviceN [/Teal /Rose] /DeviceCMYK 6 0 R]",
             std::string("\xff\x00\x00\xff\xff\xff\x80\x00", 8));
    b.stream(9, "/FunctionType 0 /Domain [0 1 0 1] /Range [0 1] /Size [2 2] /BitsPerSample 8",
             std::string("\xff\x80\xc0\x40", 4));
    b.trailer = "/Root 1 0 R";
    return b.build();
}

// The centres of the spot areas of the page, in points from its top left, with the plates inked
// there.
struct CSpot {
    int x, y;
    std::vector<std::string> inks;
    bool rgbAlternate = false;
};
const CSpot kSpots[] = {
    {50, 50, {"Gold"}},            // the Gold fill
    {130, 30, {"Teal"}},           // the image's top row: Teal, then Rose
    {170, 30, {"Rose"}},
    {130, 70, {"Teal", "Rose"}},   // bottom row: both, then Teal at half
    {170, 70, {"Teal"}},
    {250, 50, {"Plum"}, true},     // the Plum fill
    {350, 50, {"Lime"}},           // the Lime and Sand fill, Lime alone
};

// One pixel (RGB) of pdftoppm's page at 72 dpi.
struct CPpm {
    uint32_t width = 0, height = 0;
    std::string pixels;
    const unsigned char* at(int x, int y) const {
        return reinterpret_cast<const unsigned char*>(pixels.data()) + (size_t(y) * width + size_t(x)) * 3;
    }
};

CPpm renderPpm(const std::string& pdf, const fx::TempDir& dir, const std::string& name) {
    CPpm r;
    const std::string prefix = dir.file(name);
    if (fx::run("pdftoppm -r 72 -singlefile " + pdf + " " + prefix) != 0) return r;
    const std::string bytes = fx::readFile(prefix + ".ppm");
    std::istringstream in(bytes);
    std::string magic;
    uint32_t w = 0, h = 0, maxval = 0;
    in >> magic >> w >> h >> maxval;
    in.get();
    const size_t at = size_t(in.tellg());
    if (magic != "P6" || maxval != 255 || !w || !h || bytes.size() - at != size_t(w) * h * 3) return r;
    r.width = w;
    r.height = h;
    r.pixels = bytes.substr(at);
    return r;
}

// One plate of gs's tiffsep device (uncompressed, 8 bits, 255 no ink): its value at a pixel, or -1.
int plateValue(const std::string& file, int x, int y) {
    const std::string d = fx::readFile(file);
    auto byte = [&](size_t at) { return at < d.size() ? uint32_t(uint8_t(d[at])) : 0u; };
    auto u16 = [&](size_t at) { return byte(at) | byte(at + 1) << 8; };
    auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
    if (d.size() < 8 || d[0] != 'I' || d[1] != 'I') return -1;
    const size_t ifd = u32(4);
    uint32_t width = 0, height = 0, bits = 0, compression = 1, offsets = 0, offsetCount = 0, offsetType = 0;
    for (uint32_t i = 0; i < u16(ifd) && i < 64; ++i) {
        const size_t e = ifd + 2 + 12 * size_t(i);
        const uint32_t tag = u16(e), type = u16(e + 2), n = u32(e + 4);
        const uint32_t value = type == 3 && n == 1 ? u16(e + 8) : u32(e + 8);
        if (tag == 256) width = value;
        if (tag == 257) height = value;
        if (tag == 258) bits = value;
        if (tag == 259) compression = value;
        if (tag == 273) offsets = value, offsetCount = n, offsetType = type;
    }
    if (compression != 1 || bits != 8 || x < 0 || y < 0 || uint32_t(x) >= width || uint32_t(y) >= height) return -1;
    // The strips follow each other: the first offset starts the image.
    const size_t start = offsetCount == 1 ? offsets : (offsetType == 3 ? u16(offsets) : u32(offsets));
    const size_t at = start + size_t(y) * width + size_t(x);
    return at < d.size() ? int(byte(at)) : -1;
}

class EndToEndPdfOutputSpots : public ::testing::TestWithParam<const char*> {};

// Under the default options and the PDF/X presets, whose plates are the point of the spot inks.
TEST_P(EndToEndPdfOutputSpots, SeparationAndDeviceNSpacesKeepTheirInks) {
    fx::TempDir dir;
    const std::string source = dir.file("spots.pdf"), out = dir.file("out.pdf");
    fx::writeFile(source, spotPage());
    ASSERT_EQ(writeThroughPdfOutput(source, out, GetParam()), "");
    std::string log;
    EXPECT_EQ(fx::run("qpdf --check " + out, &log), 0) << log;

    // The spaces, their inks and a function for each tint.
    const std::string json = compactJson(out);
    ASSERT_FALSE(json.empty());
    std::set<std::string> spaces;
    for (const CSpotSpace& s : spotSpaces(json)) {
        std::string text = s.family;
        for (const std::string& ink : s.inks) text += " " + ink;
        spaces.insert(text);
        EXPECT_TRUE(s.function && isFunction(json, s.function)) << text << ": the tint is no function object";
        // The sampled tints interpolate linearly, as the source's.
        EXPECT_EQ(objectJson(json, s.function).find("\"/Order\":3"), std::string::npos) << text;
    }
    // PDF/X adds a Separation of each DeviceN ink to the DeviceN's attributes.
    for (const char* space : {"/Separation /Gold", "/Separation /Plum", "/DeviceN /Teal /Rose", "/DeviceN /Lime /Sand"})
        EXPECT_EQ(spaces.count(space), 1u) << space;
    // PDF/X-1a allows no RGB: Plum's alternate is moved to CMYK.
    if (std::string(GetParam()) == "PDF/X-1a") {
        for (const char* family : {"\"/DeviceRGB\"", "\"/CalRGB\"", "\"/ICCBased\""})
            EXPECT_EQ(json.find(family), std::string::npos) << family;
    }

    // pdftoppm draws the spot areas as it draws the source's.
    const CPpm written = renderPpm(out, dir, "written"), original = renderPpm(source, dir, "source");
    ASSERT_TRUE(written.width == 400 && written.height == 100 && original.width == 400 && original.height == 100);
    for (const CSpot& s : kSpots) {
        // PDF/X turns a DeviceRGB alternate into the ICC-based RGB space or into CMYK, which pdftoppm draws
        // otherwise; the CMYK of PDF/X-1a comes back near the RGB colour.
        int tolerance = 3;
        if (s.rgbAlternate && *GetParam()) {
            if (std::string(GetParam()) != "PDF/X-1a") continue;
            tolerance = 24;
        }
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(int(written.at(s.x, s.y)[c]), int(original.at(s.x, s.y)[c]), tolerance)
                << "at " << s.x << "," << s.y << " component " << c;
    }

    // gs makes a plate of each ink, inked where the page uses it.
    const std::string tiff = dir.file("sep.tif");
    ASSERT_EQ(fx::run("gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=tiffsep -r72 -sCompression=none -sOutputFile=" +
                          tiff + " " + out,
                      &log),
              0)
        << log;
    for (const char* ink : {"Gold", "Teal", "Rose", "Plum", "Lime", "Sand"}) {
        const std::string plate = dir.file(std::string("sep(") + ink + ").tif");
        for (const CSpot& s : kSpots) {
            bool inked = false;
            for (const std::string& i : s.inks) inked = inked || i == ink;
            const int v = plateValue(plate, s.x, s.y);
            ASSERT_GE(v, 0) << "no plate " << ink;
            if (inked)
                EXPECT_LT(v, 160) << ink << " at " << s.x << "," << s.y;
            else
                EXPECT_EQ(v, 255) << ink << " at " << s.x << "," << s.y;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Presets, EndToEndPdfOutputSpots, ::testing::Values("", "PDF/X-4", "PDF/X-1a"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(*info.param ? (info.param[6] == '4' ? "PDFX4" : "PDFX1a") : "Defaults");
                         });

// The suite's spot file: the three Separations its pages paint with stay Separations of the
// written file, by name, with a function for each tint.
TEST(EndToEndPdfOutputSpotsSuite, TheSuiteSpotFileKeepsItsSeparations) {
    fx::TempDir dir;
    const std::string out = dir.file("out.pdf");
    ASSERT_EQ(writeThroughPdfOutput(kSuiteDir + "/cjk-japanese-cid-cff-spot.pdf", out), "");
    std::string log;
    EXPECT_EQ(fx::run("qpdf --check " + out, &log), 0) << log;
    const std::string json = compactJson(out);
    std::set<std::string> inks;
    for (const CSpotSpace& s : spotSpaces(json)) {
        inks.insert(s.family + " " + s.inks[0]);
        EXPECT_TRUE(s.function && isFunction(json, s.function)) << s.inks[0];
    }
    EXPECT_EQ(inks, (std::set<std::string>{"/Separation /HKS 68 N", "/Separation /PANTONE Green PC",
                                           "/Separation /Spot Color Name in PDF"}));
}

// A DeviceN "Lime" and "Navy" fill over DeviceCMYK whose attributes describe each ink in
// DeviceRGB (the Separations of its Colorants). Under PDF/X-1a, which allows no RGB, the inks stay
// and no RGB description is left in the file; the defaults keep the RGB descriptions.
TEST(EndToEndPdfOutputSpotsInks, PdfX1aLeavesNoRGBInkDescription) {
    pdftest::PdfBuilder b;
    b.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
    b.object(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    b.object(3,
             "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] /Contents 4 0 R /Resources << "
             "/ColorSpace << /Duo [/DeviceN [/Lime /Navy] /DeviceCMYK 5 0 R << /Colorants << "
             "/Lime [/Separation /Lime /DeviceRGB 6 0 R] /Navy [/Separation /Navy /DeviceRGB 7 0 R] >> >>] >> "
             ">> >>");
    b.stream(4, "", "/Duo cs 0.5 0.5 scn 10 10 80 80 re f\n");
    b.stream(5, "/FunctionType 4 /Domain [0 1 0 1] /Range [0 1 0 1 0 1 0 1]", "{ 0 0 }");
    b.object(6, "<< /FunctionType 2 /Domain [0 1] /C0 [1 1 1] /C1 [0.5 1 0] /N 1 >>");
    b.object(7, "<< /FunctionType 2 /Domain [0 1] /C0 [1 1 1] /C1 [0 0 0.5] /N 1 >>");
    b.trailer = "/Root 1 0 R";
    fx::TempDir dir;
    for (const char* preset : {"PDF/X-1a", ""}) {
        const std::string name = *preset ? "x1a" : "plain";
        const std::string source = dir.file("inks-" + name + ".pdf"), out = dir.file(name + ".pdf");
        fx::writeFile(source, b.build());
        ASSERT_EQ(writeThroughPdfOutput(source, out, preset), "") << name;
        std::string log;
        EXPECT_EQ(fx::run("qpdf --check " + out, &log), 0) << preset << log;
        const std::string json = compactJson(out);
        ASSERT_FALSE(json.empty()) << preset;
        std::set<std::string> spaces;
        for (const CSpotSpace& s : spotSpaces(json)) {
            std::string text = s.family;
            for (const std::string& ink : s.inks) text += " " + ink;
            spaces.insert(text);
        }
        EXPECT_EQ(spaces.count("/DeviceN /Lime /Navy"), 1u) << name;
        if (*preset) {
            EXPECT_EQ(json.find("\"/DeviceRGB\""), std::string::npos) << preset;
        } else {
            EXPECT_EQ(spaces.count("/Separation /Lime") + spaces.count("/Separation /Navy"), 2u);
            EXPECT_NE(json.find("\"/DeviceRGB\""), std::string::npos) << "the defaults keep the descriptions";
        }
    }
}

}  // namespace
}  // namespace TulnOrvo::e2e
