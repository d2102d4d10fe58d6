// The source registration reads from fonts defined by a real interpreter,
// and text of a base-35 font captured glyph by glyph, written as the
// translator's own font and shown through Transfonts, rendered by gs against
// gs showing it with the source font.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "devices.h"
#include "filters.h"
#include "graphics.h"
#include "vmdevicekinds.h"
#include "xlatprocsets.h"

#include "fonttest.h"
#include "harness.h"
#include "vmcore.h"
#include "vmnames.h"
#include "xlatfonts.h"

namespace {

// One job for the file's tests, ended at exit, so that what its fonts hold is freed.
fonttest::FontJob& job() {
    static const bool registered = (fonttest::registerOnce(), true);
    (void)registered;
    static fonttest::FontJob j;
    return j;
}

TEST(FontSource, ReadFromADefinedFont) {
    fonttest::FontJob& fj = job();
    vmtest::Job& j = fj.job();
    j.run("/T3src 12 dict begin /FontType 3 def /FontName /T3src def /FontMatrix [0.001 0 0 0.001 0 0] def /FontBBox [0 -10 500 700] def "
          "/Encoding 256 array def 0 1 255 {Encoding exch /.notdef put} for Encoding 65 /A put "
          "/PaintType 2 def /StrokeWidth 3 def /Embedded true def "
          "/BuildGlyph {pop pop 500 0 setcharwidth} def currentdict end /T3src exch definefont def");
    const VmValue v = dictStackLookup(j.ctx, nameFromCString(j.ctx, "T3src"));
    XlatFontSource f;
    ASSERT_EQ(xlatFontSourceOf(j.ctx, v, &f), 0) << j.messages << j.stack() << vmtest::show(j.ctx, v);
    EXPECT_EQ(f.kind, kXlatType3);
    EXPECT_TRUE(f.hasFontName);
    EXPECT_EQ(f.fontName, "T3src");
    ASSERT_EQ(f.encoding.size(), 256u);
    EXPECT_EQ(f.encoding[65], "A");
    EXPECT_EQ(f.encoding[66], ".notdef");
    EXPECT_TRUE(f.hasBBox);
    EXPECT_EQ(f.bbox[3], 700);
    EXPECT_EQ(f.paintType, 2);
    EXPECT_EQ(f.strokeWidth, 3);
    EXPECT_TRUE(f.embedded);
    EXPECT_EQ(xlatFontSourceOf(j.ctx, vmInt(3), &f), E_invalidfont);
    XlatFontTable t;
    int32_t n = -1;
    ASSERT_EQ(xlatRegisterFont(&t, j.ctx, false, false, &n, f), 0);
    EXPECT_EQ(xlatRegisterFont(&t, j.ctx, false, false, &n, f), 0);
    EXPECT_EQ(t.fonts.size(), 1u);
}

TEST(FontSource, ABase35FontMatchesItsRecordByIdentity) {
    fonttest::FontJob& fj = job();
    vmtest::Job& j = fj.job();
    j.run("/TR /Times-Roman findfont def /TR2 /Times-Roman findfont 12 scalefont def");
    XlatFontSource a, b;
    ASSERT_EQ(xlatFontSourceOf(j.ctx, dictStackLookup(j.ctx, nameFromCString(j.ctx, "TR")), &a), 0) << j.messages;
    ASSERT_EQ(xlatFontSourceOf(j.ctx, dictStackLookup(j.ctx, nameFromCString(j.ctx, "TR2")), &b), 0);
    EXPECT_EQ(a.kind, kXlatType1);
    EXPECT_TRUE(a.hasFontName);
    EXPECT_EQ(a.fontName, b.fontName);
    EXPECT_EQ(a.encodingName, "StandardEncoding");
    EXPECT_EQ(a.identity, b.identity);
    XlatFontTable t;
    int32_t n1 = -1, n2 = -1;
    ASSERT_EQ(xlatRegisterFont(&t, j.ctx, false, false, &n1, a), 0);
    ASSERT_EQ(xlatRegisterFont(&t, j.ctx, false, false, &n2, b), 0);
    EXPECT_EQ(n1, n2);
    EXPECT_EQ(t.fonts[0].standardEncoding, a.embedded ? "" : "StandardEncoding");
}

// A page of gs at 72 dpi in grey (empty when gs fails).
std::vector<uint8_t> gsPage(const std::string& ps, int* width, int* height, const std::string& options = "") {
    const std::string base = "/tmp/tulnxlatfonts-" + std::to_string(::getpid());
    if (FILE* f = std::fopen((base + ".ps").c_str(), "wb")) {
        std::fwrite(ps.data(), 1, ps.size(), f);
        std::fclose(f);
    }
    const std::string cmd = "gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=pgmraw -r72 -g400x200 " + options + " -sOutputFile=" + base + ".pgm " +
                            base + ".ps > " + base + ".log 2>&1";
    const int rc = std::system(cmd.c_str());
    std::vector<uint8_t> pixels;
    FILE* f = std::fopen((base + ".pgm").c_str(), "rb");
    // The header's numbers, past its comment lines.
    auto number = [&]() {
        int c = std::fgetc(f), v = 0;
        while (c == '#' || c == ' ' || c == '\n' || c == '\r' || c == '\t') {
            if (c == '#')
                while (c >= 0 && c != '\n') c = std::fgetc(f);
            c = std::fgetc(f);
        }
        for (; c >= '0' && c <= '9'; c = std::fgetc(f)) v = v * 10 + (c - '0');
        return v;
    };
    if (rc == 0 && f && std::fgetc(f) == 'P' && std::fgetc(f) == '5' && (*width = number()) > 0 && (*height = number()) > 0 &&
        number() == 255) {
        pixels.resize(size_t(*width) * size_t(*height));
        if (std::fread(pixels.data(), 1, pixels.size(), f) != pixels.size()) pixels.clear();
    }
    if (f) std::fclose(f);
    std::remove((base + ".ps").c_str());
    std::remove((base + ".pgm").c_str());
    std::remove((base + ".log").c_str());
    return pixels;
}

double psnrBox4(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, int w, int h) {
    double sum = 0;
    int64_t n = 0;
    for (int y = 0; y + 4 <= h; y += 4)
        for (int x = 0; x + 4 <= w; x += 4) {
            double sa = 0, sb = 0;
            for (int j = 0; j < 4; ++j)
                for (int i = 0; i < 4; ++i) {
                    sa += a[size_t(y + j) * size_t(w) + size_t(x + i)];
                    sb += b[size_t(y + j) * size_t(w) + size_t(x + i)];
                }
            sum += (sa - sb) * (sa - sb) / 256;
            ++n;
        }
    const double mse = n ? sum / double(n) : 0;
    return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

std::string prolog() {
    std::string s = "%!PS-Adobe-3.0\n";
    for (int id : {XLAT_PS_BASIC, XLAT_PS_TEXT})
        for (int k = 1; kXlatProcsets[id].lines[k]; ++k) s += std::string(kXlatProcsets[id].lines[k]) + "\n";
    return s;
}

}  // namespace

// Text of Times-Roman captured glyph by glyph (allfonts writes the resident program), the font
// section read back from a file of the job, and the page run by gs: within 35 dB of gs's own.
TEST(FontCaptureGs, Type1TextShownWithTheTranslatorsFont) {
    fonttest::FontJob& fj = job();
    vmtest::Job& j = fj.job();
    VmContext* ctx = j.ctx;
    j.run("/TRc /Times-Roman findfont def");
    const VmValue font = dictStackLookup(ctx, nameFromCString(ctx, "TRc"));
    FontRec* rec = fontRecOf(font);
    ASSERT_NE(rec, nullptr);
    XlatFontTable t;
    t.options |= kXlatOptAllFonts;
    const std::string shown = "Handgloves, AVWay 0123!";
    int32_t n = -1;
    for (unsigned char c : shown) {
        XlatGlyphInfo g;
        g.font = font;
        g.key = vmInt(c);
        g.secondKey = fontEncodingName(ctx, rec, c);
        FontOutline o{};
        ASSERT_EQ(fontGlyphOutline(ctx, rec, g.secondKey, &o), 0);
        g.w0x = o.w[0];
        g.urx = g.ury = 1;
        ASSERT_EQ(xlatCaptureGlyph(&t, ctx, g, &n), 0);
        ASSERT_EQ(n, 0);
    }
    xlatMarkFontUsed(&t, n);
    const XlatFontRecord& r = t.fonts[0];
    EXPECT_TRUE(xlatHasSubsetPrefix(r.outputName)) << r.outputName;
    EXPECT_FALSE(r.subrs.empty());
    size_t withData = 0;
    for (const XlatGlyph& g : r.glyphs) withData += g.length >= 0;
    EXPECT_EQ(withData, 21u);  // the distinct glyphs of the text, once each
    EXPECT_NEAR(r.widths['H'], 0.722f, 0.001f);
    EXPECT_EQ(t.glyphCount, 21);  // a glyph found again is not counted

    VmValue f = fsOpenFile(ctx, "%ram%fonts.ps", FM_WRITE | FM_CREATE | FM_TRUNCATE, 0);
    ASSERT_FALSE(vmIsCode(f));
    int32_t column = 0;
    uint8_t binary = 0;
    XlatFontOutput out;
    out.ctx = ctx;
    out.file = f;
    out.column = &column;
    out.binaryWritten = &binary;
    ASSERT_EQ(xlatWriteFontSet(&t, &out, true), 0);
    fileClose(ctx, vmFileOf(f), 0);
    objRelease(ctx, f);
    std::string section;
    const VmValue in = fsOpenFile(ctx, "%ram%fonts.ps", FM_READ, 0);
    for (int c; (c = fileGetc(ctx, vmFileOf(in))) >= 0;) section += char(c);
    fileClose(ctx, vmFileOf(in), 0);
    objRelease(ctx, in);
    EXPECT_NE(section.find("/F0/" + r.outputName + " ff\n"), std::string::npos) << section.substr(0, 300);

    const std::string text = "(" + std::string("Handgloves, AVWay 0123!") + ")";
    const std::string translated = prolog() + "Transdict begin\n" + section + "end\n" +
                                   // gs would find a font of that name without the section: the key must hold ours.
                                   "Transdict /Transfonts get /F0 get /CharStrings get length 22 ne {/not_the_written_font cvx exec} if\n"
                                   "Transdict begin 36 /F0 Tf 10 100 moveto " + text + " T end showpage\n";
    const std::string source = "%!PS\n/Times-Roman findfont 36 scalefont setfont 10 100 moveto " + text + " show showpage\n";
    int w1 = 0, h1 = 0, w2 = 0, h2 = 0;
    if (const char* keep = std::getenv("XLATFONTS_KEEP"))
        if (FILE* k = std::fopen(keep, "wb")) {
            std::fwrite(translated.data(), 1, translated.size(), k);
            std::fclose(k);
        }
    const std::vector<uint8_t> a = gsPage(translated, &w1, &h1), b = gsPage(source, &w2, &h2);
    ASSERT_FALSE(a.empty()) << "gs failed on the translated page";
    ASSERT_FALSE(b.empty());
    ASSERT_EQ(w1, w2);
    ASSERT_EQ(h1, h2);
    size_t inked = 0;
    for (uint8_t v : a) inked += v < 128;
    EXPECT_GT(inked, 1000u);
    const double psnr = psnrBox4(a, b, w1, h1);
    std::printf("Type 1 text through Transfonts against the source font: %.2f dB\n", psnr);
    EXPECT_GE(psnr, 35.0);
}

namespace {

XlatGlyphInfo info(VmValue font, VmValue key, VmValue second, float w0x) {
    XlatGlyphInfo g;
    g.font = font;
    g.key = key;
    g.secondKey = second;
    g.w0x = w0x;
    g.urx = g.ury = 1;
    return g;
}

}  // namespace

TEST(FontCapture, CodesKeysWidthsAndWhatIsKept) {
    fonttest::FontJob& fj = job();
    vmtest::Job& j = fj.job();
    VmContext* ctx = j.ctx;
    // Times-Roman with A at 65 and 97, and nothing at 66.
    j.run("/TRx /Times-Roman findfont dup length dict copy dup /Encoding 256 array "
          "0 1 255 {1 index exch /.notdef put} for dup 65 /A put dup 97 /A put dup 90 /Z put put "
          "/TRx exch definefont def");
    const VmValue font = dictStackLookup(ctx, nameFromCString(ctx, "TRx"));
    const VmValue a = nameFromCString(ctx, "A");
    XlatFontTable t;
    t.options |= kXlatOptAllFonts;
    int32_t n = -1;
    ASSERT_EQ(xlatCaptureGlyph(&t, ctx, info(font, vmInt(65), a, 722), &n), 0);
    ASSERT_EQ(n, 0);
    // The same name at a second code of the same width: no second charstring, a dataless entry.
    ASSERT_EQ(xlatCaptureGlyph(&t, ctx, info(font, vmInt(97), a, 722)), 0);
    const XlatFontRecord& r = t.fonts[0];
    int data = 0, dataless97 = 0;
    for (const XlatGlyph& g : r.glyphs) {
        if (g.key.text != "A") continue;
        data += g.length >= 0;
        dataless97 += g.length < 0 && g.code == 97;
    }
    EXPECT_EQ(data, 1);
    EXPECT_EQ(dataless97, 1);
    // Shown there again at another width, no entry with data stands for code 97 any more: the dataless
    // entry goes and the glyph is captured as the code's one entry.
    {
        XlatFontTable again;
        again.options |= kXlatOptAllFonts;
        ASSERT_EQ(xlatCaptureGlyph(&again, ctx, info(font, vmInt(65), a, 722)), 0);
        ASSERT_EQ(xlatCaptureGlyph(&again, ctx, info(font, vmInt(97), a, 722)), 0);
        ASSERT_EQ(xlatCaptureGlyph(&again, ctx, info(font, vmInt(97), a, 500)), 0);
        int withData = 0, without = 0;
        for (const XlatGlyph& g : again.fonts[0].glyphs)
            if (g.key.text == "A" && g.code == 97) (g.length >= 0 ? withData : without) += 1;
        EXPECT_EQ(withData, 1);
        EXPECT_EQ(without, 0);
    }
    // An integer key at a .notdef code puts g41 into the encoding; a named code keeps its name.
    ASSERT_EQ(xlatCaptureGlyph(&t, ctx, info(font, vmInt(66), vmInt(65), 500)), 0);
    EXPECT_EQ(r.encoding[66].text, "g41");
    ASSERT_EQ(xlatCaptureGlyph(&t, ctx, info(font, vmInt(90), vmInt(65), 500)), 0);
    EXPECT_EQ(r.encoding[90].text, "Z");
    // ... and the integer key there is the glyph the Encoding names: Z's charstring is kept for code 90.
    bool z = false;
    for (const XlatGlyph& g : r.glyphs) z = z || (g.key.text == "Z" && g.code == 90 && g.length > 0);
    EXPECT_TRUE(z);
    // A name key takes the code of the current show, else its first place in the encoding.
    ASSERT_EQ(xlatCaptureGlyph(&t, ctx, info(font, a, 0, 722)), 0);
    t.currentCode = 120;
    ASSERT_EQ(xlatCaptureGlyph(&t, ctx, info(font, nameFromCString(ctx, "x"), 0, 500)), 0);
    EXPECT_EQ(r.encoding[120].text, "x");
    t.currentCode = -1;
    // Metrics only where the glyph needs them: a negative width, a vertical component.
    EXPECT_TRUE(r.codeMetrics.empty());
    ASSERT_EQ(xlatCaptureGlyph(&t, ctx, info(font, vmInt(67), nameFromCString(ctx, "C"), -100)), 0);
    XlatGlyphInfo up = info(font, vmInt(68), nameFromCString(ctx, "D"), 600);
    up.w0y = 10;
    ASSERT_EQ(xlatCaptureGlyph(&t, ctx, up), 0);
    EXPECT_EQ(r.codeMetrics.size(), 2u);
    EXPECT_NEAR(r.widths[67], -0.1f, 1e-6f);
    // A name without a charstring is kept as .notdef.
    ASSERT_EQ(xlatCaptureGlyph(&t, ctx, info(font, vmInt(69), nameFromCString(ctx, "nosuchglyph"), 250)), 0);
    bool notdef = false;
    for (const XlatGlyph& g : r.glyphs) notdef = notdef || (g.key.text == ".notdef" && g.code == 69 && g.length >= 0);
    EXPECT_TRUE(notdef);
    // Suppressed capture records nothing; codes beyond one byte and a negative code record no width or
    // encoding, but their glyph is kept; a resident font only counts.
    const size_t entries = r.glyphs.size();
    t.suppressCapture = 1;
    ASSERT_EQ(xlatCaptureGlyph(&t, ctx, info(font, vmInt(66), nameFromCString(ctx, "B"), 600)), 0);
    t.suppressCapture = 0;
    EXPECT_EQ(t.fonts[0].glyphs.size(), entries);
    const float width66 = r.widths[66];
    ASSERT_EQ(xlatCaptureGlyph(&t, ctx, info(font, vmInt(300), nameFromCString(ctx, "B"), 600)), 0);
    ASSERT_EQ(xlatCaptureGlyph(&t, ctx, info(font, vmInt(-5), nameFromCString(ctx, "B"), 600)), 0);
    EXPECT_EQ(r.widths[66], width66);
    EXPECT_EQ(r.encoding[66].text, "g41");
    int outside = 0;
    for (const XlatGlyph& g : r.glyphs) outside += g.key.text == "B" && (g.code == 300 || g.code == -5) && g.length > 0;
    EXPECT_EQ(outside, 2);
    XlatFontTable resident;
    ASSERT_EQ(xlatCaptureGlyph(&resident, ctx, info(font, vmInt(65), a, 722)), 0);
    EXPECT_TRUE(resident.fonts[0].glyphs.empty());
    EXPECT_NEAR(resident.fonts[0].widths[65], 0.722f, 1e-6f);
    EXPECT_EQ(resident.glyphCount, 1);
    // Not a font: invalidfont.
    EXPECT_EQ(xlatCaptureGlyph(&resident, ctx, info(vmInt(1), vmInt(65), a, 722)), E_invalidfont);
}

namespace {

// The font section of the table as a file of the job would hold it.
std::string writtenSection(VmContext* ctx, XlatFontTable& t) {
    VmValue f = fsOpenFile(ctx, "%ram%flex.ps", FM_WRITE | FM_CREATE | FM_TRUNCATE, 0);
    EXPECT_FALSE(vmIsCode(f));
    int32_t column = 0;
    uint8_t binary = 0;
    XlatFontOutput out;
    out.ctx = ctx;
    out.file = f;
    out.column = &column;
    out.binaryWritten = &binary;
    EXPECT_EQ(xlatWriteFontSet(&t, &out, false), 0);
    fileClose(ctx, vmFileOf(f), 0);
    objRelease(ctx, f);
    std::string text;
    const VmValue in = fsOpenFile(ctx, "%ram%flex.ps", FM_READ, 0);
    for (int c; (c = fileGetc(ctx, vmFileOf(in))) >= 0;) text += char(c);
    fileClose(ctx, vmFileOf(in), 0);
    objRelease(ctx, in);
    return text;
}

}  // namespace

// A program whose charstrings call the flex OtherSubrs (from a Subr or from the glyph itself) is
// written with the OtherSubrs that call FlxProc, and the table asks for its procset; one that
// never calls them keeps the empty ones.
// The .notdef width rule: a .notdef shown while code 0's width is unknown becomes code 0's own, with
// this code's width in its hsbw; later ones (the font's charstring, the writer naming them by code),
// the rule off, or a PDF font's width of the code keep their own codes.
TEST(FontCapture, NotdefRecapturedAsCodeZerosOwnWithTheWidthRule) {
    fonttest::FontJob& fj = job();
    vmtest::Job& j = fj.job();
    VmContext* ctx = j.ctx;
    j.run("/TRn /Times-Roman findfont dup length dict copy dup /Encoding 256 array "
          "0 1 255 {1 index exch /.notdef put} for put /TRn exch definefont def "
          "/TRp0 TRn dup length dict copy dup /PDFFontDict << /FirstChar 0 /Widths [1 2 3 4 5 6] >> put "
          "/TRp0 exch definefont def "
          "/TRp10 TRn dup length dict copy dup /PDFFontDict << /FirstChar 10 /Widths [1 2 3] >> put "
          "/TRp10 exch definefont def");
    const VmValue notdef = nameFromCString(ctx, ".notdef");
    // The hsbw width of an entry's charstring (lenIV 0).
    auto hsbwWidth = [](const XlatGlyph& g) {
        std::vector<uint8_t> p(g.data.size());
        uint16_t r = 4330;
        for (size_t k = 0; k < g.data.size(); ++k) {
            p[k] = uint8_t(g.data[k] ^ (r >> 8));
            r = uint16_t((g.data[k] + r) * 52845u + 22719u);
        }
        std::vector<int32_t> v;
        for (size_t k = 0; k < p.size() && p[k] >= 32 && v.size() < 3;) {
            const uint8_t b = p[k];
            if (b <= 246) v.push_back(b - 139), k += 1;
            else if (b <= 250 && k + 1 < p.size()) v.push_back((b - 247) * 256 + p[k + 1] + 108), k += 2;
            else if (b <= 254 && k + 1 < p.size()) v.push_back(-(b - 251) * 256 - p[k + 1] - 108), k += 2;
            else break;
        }
        return v.size() == 2 ? v[1] : -99999;
    };
    static const struct {
        const char* font;
        bool rule;
        int32_t atZero;  // the hsbw width of code 0's .notdef after the show at code 5 (-1: none)
        bool atFive;     // an entry of its own at code 5
        bool matching = true;  // the interpreter's matching switch
    } cases[] = {
        {"TRn", true, 300, false},  // the font's .notdef has 250
        {"TRn", false, -1, true},
        {"TRp0", true, -1, true},   // Widths give code 5 a width
        {"TRp10", true, 300, false},
        {"TRn", true, -1, true, false},  // the translator's switch alone is no rule
    };
    const uint32_t options2 = ctx->options2;
    EXPECT_TRUE(options2 & CO2_NOTDEF_MATCHING);  // on unless the embedder clears it
    for (const auto& c : cases) {
        const VmValue font = dictStackLookup(ctx, nameFromCString(ctx, c.font));
        XlatFontTable t;
        t.options |= kXlatOptAllFonts;
        t.notdefWidths = c.rule;
        ctx->options2 = c.matching ? options2 | CO2_NOTDEF_MATCHING : options2 & ~CO2_NOTDEF_MATCHING;
        EXPECT_EQ(xlatNotdefWidthRule(&t, ctx), c.rule && c.matching);
        int32_t n = -1;
        const int e = xlatCaptureGlyph(&t, ctx, info(font, vmInt(5), notdef, 300), &n);
        ctx->options2 = options2;
        ASSERT_EQ(e, 0) << c.font;
        ASSERT_GE(n, 0);
        const XlatFontRecord& r = t.fonts[size_t(n)];
        const XlatGlyph* zero = nullptr;
        bool five = false;
        for (const XlatGlyph& g : r.glyphs) {
            if (g.code == 0 && g.key.isNotdef() && g.length >= 0) zero = &g;
            five = five || (g.code == 5 && g.length >= 0);
        }
        EXPECT_EQ(five, c.atFive) << c.font << " " << c.rule;
        if (c.atZero < 0) {
            EXPECT_EQ(zero, nullptr) << c.font << " " << c.rule;
            continue;
        }
        ASSERT_NE(zero, nullptr) << c.font;
        EXPECT_EQ(hsbwWidth(*zero), c.atZero) << c.font;
        EXPECT_FLOAT_EQ(r.widths[0], r.widths[5]);
        EXPECT_NEAR(r.widths[0], 0.3f, 1e-6f);
        // Shown again at code 5: found. At code 7 with another width: captured at its own code, code 0 kept.
        const size_t entries = r.glyphs.size();
        ASSERT_EQ(xlatCaptureGlyph(&t, ctx, info(font, vmInt(5), notdef, 300)), 0);
        EXPECT_EQ(r.glyphs.size(), entries);
        ASSERT_EQ(xlatCaptureGlyph(&t, ctx, info(font, vmInt(7), notdef, 400)), 0);
        bool seven = false;
        int zeros = 0;
        for (const XlatGlyph& g : r.glyphs) {
            seven = seven || (g.code == 7 && g.key.isNotdef() && g.length >= 0);
            zeros += g.code == 0 && g.length >= 0;
        }
        EXPECT_TRUE(seven) << c.font;
        EXPECT_EQ(zeros, 1) << c.font;
        EXPECT_EQ(hsbwWidth(*zero), c.atZero) << c.font;
        // Nothing more to do once code 0's width is known, nor when both widths are unknown.
        EXPECT_EQ(xlatRecaptureNotdef(&t, ctx, n, 9, font, 300), 0);
        // The record is written with its own .notdef: no second one added.
        xlatMarkFontUsed(&t, n);
        VmValue f = fsOpenFile(ctx, "%ram%notdef.ps", FM_WRITE | FM_CREATE | FM_TRUNCATE, 0);
        int32_t column = 0;
        uint8_t binary = 0;
        XlatFontOutput out;
        out.ctx = ctx;
        out.file = f;
        out.column = &column;
        out.binaryWritten = &binary;
        out.notdefWidths = true;
        EXPECT_EQ(xlatWriteFontSet(&t, &out, true), 0) << c.font;
        fileClose(ctx, vmFileOf(f), 0);
        objRelease(ctx, f);
        zeros = 0;
        for (const XlatGlyph& g : r.glyphs) zeros += g.code == 0 && g.key.isNotdef() && g.length >= 0;
        EXPECT_EQ(zeros, 1) << c.font;
    }
    XlatFontTable fresh;
    fresh.options |= kXlatOptAllFonts;
    int32_t n = -1;
    const VmValue font = dictStackLookup(ctx, nameFromCString(ctx, "TRn"));
    ASSERT_EQ(xlatCaptureGlyph(&fresh, ctx, info(font, vmInt(66), nameFromCString(ctx, "B"), 667), &n), 0);
    EXPECT_EQ(xlatRecaptureNotdef(&fresh, ctx, n, 9, font, 300), 0);
    EXPECT_EQ(xlatRecaptureNotdef(&fresh, ctx, n, 66, font, 667), 10);
    EXPECT_EQ(xlatRecaptureNotdef(&fresh, ctx, 99, 66, font, 667), E_rangecheck);
}

namespace {

// What the install hook of a Type 3 capture was given.
struct Installs {
    int calls = 0;
    int32_t record = -1;
    XlatGlyphInfo info;
};
int noteInstall(void* owner, VmContext*, const XlatGlyphInfo& info, int32_t record) {
    auto* i = static_cast<Installs*>(owner);
    ++i->calls;
    i->record = record;
    i->info = info;
    return i->calls == 3 ? E_ioerror : 0;
}

// The font a program defines under a name of the job's dictionaries.
VmValue jobFont(const std::string& program, const char* name) {
    vmtest::Job& j = job().job();
    j.run(program);
    return dictStackLookup(j.ctx, nameFromCString(j.ctx, name));
}

}  // namespace

// A Type 3 glyph the record does not hold is captured by the layer the translator installs, once its
// metrics and encoding are recorded; a held glyph (by its key, or by its code) installs nothing and
// is counted only when it declared a box; the install's error is the capture's.
TEST(FontCapture, AType3GlyphIsCapturedByTheLayerTheTranslatorInstalls) {
    VmContext* ctx = job().job().ctx;
    const VmValue font =
        jobFont("/T3c dup << /FontType 3 /Embedded true /FontMatrix [0.001 0 0 0.001 0 0] /FontBBox [0 0 1000 1000] "
                "/Encoding 256 array dup 0 1 255 {/.notdef put dup} for pop dup 65 /A put dup 66 /A put dup 67 /C put "
                "/BuildChar {pop pop 500 0 setcharwidth} >> definefont def",
                "T3c");
    XlatFontTable t;
    Installs seen;
    t.installType3 = noteInstall;
    t.installOwner = &seen;
    XlatGlyphInfo g = info(font, vmInt(65), nameFromCString(ctx, "A"), 500);
    g.flags = 1;
    int32_t n = -1;
    ASSERT_EQ(xlatCaptureGlyph(&t, ctx, g, &n), 0);
    ASSERT_GE(n, 0);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.record, n);
    EXPECT_EQ(seen.info.key, vmInt(65));
    EXPECT_EQ(seen.info.flags, 1u);
    const XlatFontRecord& r = t.fonts[size_t(n)];
    EXPECT_EQ(r.kind, kXlatType3);
    EXPECT_EQ(r.encoding[65].text, "A");
    EXPECT_NEAR(r.widths[65], 0.5f, 1e-6f);
    // Code 66 holds the same name: it gets a dataless entry at once.
    ASSERT_EQ(r.glyphs.size(), 1u);
    EXPECT_EQ(r.glyphs.front().code, 66);
    EXPECT_LT(r.glyphs.front().length, 0);
    // The layer's entry, as it is made at the glyph's end.
    XlatGlyph entry;
    entry.key = XlatGlyphKey::name("A");
    entry.code = 65;
    entry.data = {'c', 'w'};
    entry.length = 2;
    t.fonts[size_t(n)].glyphs.push_front(entry);
    const int64_t counted = t.glyphCount;
    ASSERT_EQ(xlatCaptureGlyph(&t, ctx, g), 0);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(t.glyphCount, counted + 1);
    // Code 66 under its name: found by the width it shares; without a box it is not counted.
    g = info(font, vmInt(66), nameFromCString(ctx, "A"), 500);
    ASSERT_EQ(xlatCaptureGlyph(&t, ctx, g), 0);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(t.glyphCount, counted + 1);
    // A name key at the current code whose entry is held by code: found (the key's integer value).
    g = info(font, vmInt(65), vmInt(65), 500);
    ASSERT_EQ(xlatCaptureGlyph(&t, ctx, g), 0);
    EXPECT_EQ(seen.calls, 1);
    // A glyph it does not hold: installed, and the install's error returned.
    g = info(font, vmInt(67), nameFromCString(ctx, "C"), 600);
    ASSERT_EQ(xlatCaptureGlyph(&t, ctx, g), 0);
    EXPECT_EQ(seen.calls, 2);
    t.fonts[size_t(n)].glyphs.clear();
    g = info(font, vmInt(67), nameFromCString(ctx, "C"), 600);
    EXPECT_EQ(xlatCaptureGlyph(&t, ctx, g), E_ioerror);
    // While capture is suppressed nothing is installed.
    t.fonts[size_t(n)].glyphs.clear();
    ++t.suppressCapture;
    ASSERT_EQ(xlatCaptureGlyph(&t, ctx, g), 0);
    EXPECT_EQ(seen.calls, 3);
}

TEST(FontCapture, FlexOtherSubrsWithTheFlexProcedure) {
    fonttest::FontJob& fj = job();
    vmtest::Job& j = fj.job();
    VmContext* ctx = j.ctx;
    // lenIV -1: plain charstrings. A is "0 500 hsbw endchar"; B adds "0 1 callothersubr".
    j.run("/FlexT 12 dict begin /FontName /FlexT def /FontType 1 def /PaintType 0 def "
          "/FontMatrix [0.001 0 0 0.001 0 0] def /FontBBox [0 0 1000 1000] def "
          "/Encoding 256 array 0 1 255 {1 index exch /.notdef put} for dup 65 /A put dup 66 /B put def "
          "/Private 8 dict dup begin /lenIV -1 def /Subrs [<8B8E0B>] def /BlueValues [] def /password 5839 def end def "
          "/CharStrings 4 dict dup begin /.notdef <8BF8880D0E> def /A <8BF8880D0E> def /B <8BF8880D8B8C0C100E> def end def "
          "currentdict end /FlexT exch definefont pop /FlexF /FlexT findfont def");
    const VmValue font = dictStackLookup(ctx, nameFromCString(ctx, "FlexF"));
    ASSERT_NE(fontRecOf(font), nullptr);
    XlatFontTable t;
    t.options |= kXlatOptAllFonts;
    int32_t n = -1;
    ASSERT_EQ(xlatCaptureGlyph(&t, ctx, info(font, vmInt(65), nameFromCString(ctx, "A"), 500), &n), 0);
    ASSERT_EQ(n, 0);
    EXPECT_FALSE(t.fonts[0].flex);
    xlatMarkFontUsed(&t, 0);
    EXPECT_EQ(t.procsets & kXlatProcsetFlex, 0u);
    std::string section = writtenSection(ctx, t);
    EXPECT_NE(section.find("currentfile eexec"), std::string::npos) << section.substr(0, 300);
    ASSERT_EQ(xlatCaptureGlyph(&t, ctx, info(font, vmInt(66), nameFromCString(ctx, "B"), 500)), 0);
    EXPECT_TRUE(t.fonts[0].flex);
    xlatMarkFontUsed(&t, 0);
    EXPECT_NE(t.procsets & kXlatProcsetFlex, 0u);

    // Times-Roman's Subrs hold the flex end: written with FlxProc from its first section.
    j.run("/TRflex /Times-Roman findfont def");
    const VmValue tr = dictStackLookup(ctx, nameFromCString(ctx, "TRflex"));
    XlatFontTable times;
    times.options |= kXlatOptAllFonts;
    ASSERT_EQ(xlatCaptureGlyph(&times, ctx, info(tr, vmInt(65), nameFromCString(ctx, "A"), 722), &n), 0);
    ASSERT_EQ(n, 0);
    ASSERT_FALSE(times.fonts[0].subrs.empty());
    EXPECT_TRUE(times.fonts[0].flex);
    xlatMarkFontUsed(&times, 0);
    EXPECT_NE(times.procsets & kXlatProcsetFlex, 0u);
    section = writtenSection(ctx, times);
    EXPECT_NE(section.find("currentfile eexec"), std::string::npos);
}

// DejaVu Sans as a Type 42 font of the job: StandardEncoding, CharStrings of the printable codes
// (its glyph index of those codes is the code minus 29).
VmValue dejaVu42(fonttest::FontJob& fj) {
    vmtest::Job& j = fj.job();
    static bool defined = false;
    if (!defined) {
        fj.defineStrings("DejaVuSfnts42", fonttest::readFile("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"));
        j.run("/DVCS 200 dict def DVCS /.notdef 0 put 32 1 126 {dup StandardEncoding exch get exch 29 sub DVCS 3 1 roll put} for "
              "/DV42x << /FontType 42 /FontMatrix [1 0 0 1 0 0] /Encoding StandardEncoding /FontName /DejaVuSans "
              "/CharStrings DVCS /sfnts DejaVuSfnts42 /FontBBox [-1 -0.5 2 1.2] /PaintType 0 >> definefont pop "
              "/DV42 /DV42x findfont def");
        defined = true;
    }
    return dictStackLookup(j.ctx, nameFromCString(j.ctx, "DV42"));
}

// The first glyph shown of a face of CFF outlines converts the whole font once, so that its Subrs
// hold every hint replacement its glyphs need before they are written; only the shown glyphs are
// kept, and a glyph shown again costs a lookup.
TEST(FontCapture, ACffFaceIsConvertedOnceWithEveryHintReplacement) {
    fonttest::FontJob& fj = job();
    vmtest::Job& j = fj.job();
    VmContext* ctx = j.ctx;
    const std::vector<uint8_t> otf = fonttest::readFile("/usr/share/fonts/opentype/urw-base35/NimbusSans-Regular.otf");
    ASSERT_GT(otf.size(), 1000u);
    {
        const VmValue f = fsOpenFile(ctx, "%ram%nimbus.otf", FM_WRITE | FM_CREATE | FM_TRUNCATE, 0);
        ASSERT_FALSE(vmIsCode(f));
        ASSERT_EQ(fileWriteBytes(ctx, f, otf.data(), int32_t(otf.size())), 0);
        fileClose(ctx, vmFileOf(f), 0);
        objRelease(ctx, f);
    }
    j.run("<< /DataSource (%ram%nimbus.otf) (r) file /Embedded true >> definesfntfontset 0 get "
          "dup length dict begin {1 index /FID ne {def} {pop pop} ifelse} forall /Encoding StandardEncoding def "
          "currentdict end /SansOTx exch definefont pop /SansOT /SansOTx findfont def");
    const VmValue font = dictStackLookup(ctx, nameFromCString(ctx, "SansOT"));
    FontRec* rec = fontRecOf(font);
    ASSERT_NE(rec, nullptr) << j.messages;
    XlatFontTable t;
    auto show = [&](unsigned char c, int32_t* n) {
        XlatGlyphInfo g = info(font, vmInt(c), fontEncodingName(ctx, rec, c), 0);
        FontOutline o{};
        ASSERT_EQ(fontGlyphOutline(ctx, rec, g.secondKey, &o), 0);
        g.w0x = o.w[0];
        ASSERT_EQ(xlatCaptureGlyph(&t, ctx, g, n), 0);
    };
    int32_t n = -1;
    show('A', &n);
    ASSERT_GE(n, 0);
    const XlatFontRecord& r = t.fonts[size_t(n)];
    ASSERT_TRUE(r.cffOutlines);
    ASSERT_FALSE(r.fds.empty()) << "converted from its charstrings";
    const size_t subrs = r.subrs.size();
    // Every glyph of the font converted on its own gives the same Subrs.
    XlatCffProgram cff;
    ASSERT_TRUE(xlatReadCffProgram(otf.data(), otf.size(), &cff));
    XlatFontRecord all;
    all.fds.assign(1, cff.fd);
    all.priv = cff.fd.priv;
    all.hasPrivate = true;
    for (int32_t k = 0; k < cff.t2.charStrings.count; ++k)
        xlatConvertCffGlyph(&all, &all, -1, XlatGlyphKey{}, k, -1, &cff.t2, XlatCharStrings{}, 0, true);
    EXPECT_GT(subrs, 5u) << "hint replacements after the five standard Subrs";
    EXPECT_EQ(subrs, all.subrs.size());
    EXPECT_TRUE(r.subrs == all.subrs);
    EXPECT_TRUE(all.glyphs.empty());
    // Only the shown glyph is kept; later glyphs add no Subr; a glyph shown again is found.
    auto kept = [&] {
        std::vector<std::string> names;
        for (const XlatGlyph& g : r.glyphs)
            if (g.length >= 0) names.push_back(g.key.text);
        return names;
    };
    EXPECT_EQ(kept(), std::vector<std::string>{"A"});
    for (unsigned char c : std::string("Q&x")) show(c, &n);
    show('A', &n);
    EXPECT_EQ(r.subrs.size(), subrs);
    EXPECT_EQ(kept(), (std::vector<std::string>{"x", "ampersand", "Q", "A"}));
}

TEST(FontCapture, TrueTypeGlyphsFromLocaWithGlyphZeroFirst) {
    fonttest::FontJob& fj = job();
    VmContext* ctx = fj.job().ctx;
    const VmValue font = dejaVu42(fj);
    ASSERT_NE(fontRecOf(font), nullptr) << fj.job().messages;
    XlatFontTable t;
    t.options |= kXlatOptAllFonts | kXlatOptType42;
    int32_t n = -1;
    ASSERT_EQ(xlatCaptureGlyph(&t, ctx, info(font, vmInt(65), nameFromCString(ctx, "A"), 0.684f), &n), 0);
    const XlatFontRecord& r = t.fonts[size_t(n)];
    EXPECT_GT(r.glyphCount, 100);
    ASSERT_EQ(r.glyphs.size(), 2u);
    EXPECT_EQ(r.glyphs.back().key.text, ".notdef");
    EXPECT_EQ(r.glyphs.back().outIndex, 0);
    EXPECT_EQ(r.glyphs.front().outIndex, 36);
    EXPECT_GT(r.glyphs.front().length, 10);
    EXPECT_GT(r.glyphs.back().length, 0);
    EXPECT_FALSE(r.hmtxChanged);
    // Not embedded, without the interpreter's TrueType option: the entries are made without their bytes.
    {
        ASSERT_FALSE(r.embed);
        ASSERT_TRUE(ctx->options2 & CO2_TRUETYPE_BYTES);  // on unless the embedder clears it
        XlatFontTable bare;
        bare.options = t.options;
        const uint32_t options2 = ctx->options2;
        ctx->options2 &= ~CO2_TRUETYPE_BYTES;
        const int e = xlatCaptureGlyph(&bare, ctx, info(font, vmInt(65), nameFromCString(ctx, "A"), 0.684f));
        ctx->options2 = options2;
        ASSERT_EQ(e, 0);
        ASSERT_EQ(bare.fonts[0].glyphs.size(), 2u);
        for (const XlatGlyph& g : bare.fonts[0].glyphs) EXPECT_EQ(g.length, 0) << g.outIndex;
        EXPECT_EQ(bare.fonts[0].glyphs.front().outIndex, 36);
    }
    // With the .notdef width rule a glyph shown at its own advance leaves the hmtx; at another it marks it.
    {
        XlatFontTable rule;
        rule.options = t.options;
        rule.notdefWidths = true;
        ASSERT_EQ(xlatCaptureGlyph(&rule, ctx, info(font, vmInt(65), nameFromCString(ctx, "A"), 0.684f)), 0);
        EXPECT_FALSE(rule.fonts[0].hmtxChanged);
        ASSERT_EQ(xlatCaptureGlyph(&rule, ctx, info(font, vmInt(66), nameFromCString(ctx, "B"), 0.9f)), 0);
        EXPECT_TRUE(rule.fonts[0].hmtxChanged);
    }
    // Aacute is not in the CharStrings: .notdef, found.
    ASSERT_EQ(xlatCaptureGlyph(&t, ctx, info(font, vmInt(65), nameFromCString(ctx, "A"), 0.684f)), 0);
    EXPECT_EQ(r.glyphs.size(), 2u);
    // A glyph index beyond the font's count: invalidfont, no entry.
    XlatFontTable big;
    big.options = t.options;
    XlatGlyphInfo beyond = info(font, vmInt(66), vmInt(60000), 0.5f);
    beyond.key = vmInt(60000);
    beyond.secondKey = vmInt(60000);
    // A code beyond one byte records no width, but its glyph is still looked for: past the glyphs.
    EXPECT_EQ(xlatCaptureGlyph(&big, ctx, beyond), E_invalidfont);
    ASSERT_EQ(big.fonts.size(), 1u);
    for (const XlatGlyph& g : big.fonts[0].glyphs) EXPECT_NE(g.outIndex, 60000);
    XlatGlyphInfo idx = info(font, nameFromCString(ctx, "B"), 0, 0.686f);
    big.currentCode = 66;
    ASSERT_EQ(xlatCaptureGlyph(&big, ctx, idx), 0);
    XlatFontRecord& b = big.fonts[0];
    b.glyphCount = 30;  // as if the font had 30 glyphs: glyph 37 is past them
    big.fonts[0].glyphs.clear();
    EXPECT_EQ(xlatCaptureGlyph(&big, ctx, info(font, vmInt(67), nameFromCString(ctx, "B"), 0.686f)), E_invalidfont);
}

TEST(FontCaptureGs, Type42TextShownWithTheTranslatorsFont) {
    fonttest::FontJob& fj = job();
    VmContext* ctx = fj.job().ctx;
    const VmValue font = dejaVu42(fj);
    FontRec* rec = fontRecOf(font);
    ASSERT_NE(rec, nullptr);
    XlatFontTable t;
    t.options |= kXlatOptAllFonts | kXlatOptType42;
    const std::string shown = "Handgloves, AVWay 0123!";
    int32_t n = -1;
    for (unsigned char c : shown) {
        XlatGlyphInfo g = info(font, vmInt(c), fontEncodingName(ctx, rec, c), 0);
        FontOutline o{};
        ASSERT_EQ(fontGlyphOutline(ctx, rec, g.secondKey, &o), 0);
        g.w0x = o.w[0];
        ASSERT_EQ(xlatCaptureGlyph(&t, ctx, g, &n), 0);
    }
    xlatMarkFontUsed(&t, n);
    VmValue f = fsOpenFile(ctx, "%ram%fonts42.ps", FM_WRITE | FM_CREATE | FM_TRUNCATE, 0);
    ASSERT_FALSE(vmIsCode(f));
    int32_t column = 0;
    uint8_t binary = 0;
    XlatFontOutput out;
    out.ctx = ctx;
    out.file = f;
    out.column = &column;
    out.binaryWritten = &binary;
    ASSERT_EQ(xlatWriteFontSet(&t, &out, true), 0);
    fileClose(ctx, vmFileOf(f), 0);
    objRelease(ctx, f);
    std::string section;
    const VmValue in = fsOpenFile(ctx, "%ram%fonts42.ps", FM_READ, 0);
    for (int c; (c = fileGetc(ctx, vmFileOf(in))) >= 0;) section += char(c);
    fileClose(ctx, vmFileOf(in), 0);
    objRelease(ctx, in);
    EXPECT_NE(section.find("/FontType 42 ;"), std::string::npos) << section.substr(0, 300);
    const std::string text = "(" + shown + ")";
    const std::string translated = prolog() + "Transdict begin\n" + section + "end\n" +
                                   "Transdict /Transfonts get /F0 get /CharStrings get length 22 ne {/not_the_written_font cvx exec} if\n"
                                   "Transdict begin 36 /F0 Tf 10 100 moveto " + text + " T end showpage\n";
    if (const char* keep = std::getenv("XLATFONTS_KEEP42"))
        if (FILE* k = std::fopen(keep, "wb")) {
            std::fwrite(translated.data(), 1, translated.size(), k);
            std::fclose(k);
        }
    // gs showing the text with the whole DejaVu program under the same CharStrings.
    const std::vector<uint8_t> ttf = fonttest::readFile("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
    std::string source = "%!PS\n/DVCS 200 dict def DVCS /.notdef 0 put 32 1 126 {dup StandardEncoding exch get exch 29 sub DVCS 3 1 roll put} for\n"
                         "/Src << /FontType 42 /FontMatrix [1 0 0 1 0 0] /Encoding StandardEncoding /FontName /Src /CharStrings DVCS "
                         "/FontBBox [-1 -0.5 2 1.2] /PaintType 0 /sfnts [\n";
    static const char kHex[] = "0123456789abcdef";
    for (size_t at = 0; at < ttf.size(); at += 65534) {
        source += "<";
        for (size_t k = at; k < std::min(ttf.size(), at + 65534); ++k) {
            source += kHex[ttf[k] >> 4];
            source += kHex[ttf[k] & 15];
            if ((k - at) % 40 == 39) source += "\n";
        }
        source += ">\n";
    }
    source += "] >> definefont 36 scalefont setfont 10 100 moveto " + text + " show showpage\n";
    int w = 0, h = 0, w2 = 0, h2 = 0;
    const std::vector<uint8_t> a = gsPage(translated, &w, &h), b = gsPage(source, &w2, &h2);
    ASSERT_FALSE(a.empty()) << "gs failed on the translated page";
    ASSERT_FALSE(b.empty());
    ASSERT_EQ(w, w2);
    ASSERT_EQ(h, h2);
    size_t inked = 0;
    for (uint8_t v : a) inked += v < 128;
    EXPECT_GT(inked, 1000u);
    const double psnr = psnrBox4(a, b, w, h);
    std::printf("Type 42 text through Transfonts against the source font: %.2f dB\n", psnr);
    EXPECT_GE(psnr, 35.0);
}

// CMaps the job defines, captured with their usecmap parents first and once per name and mode.
TEST(FontCapture, CMapsWithTheirParentsFirstAndOnce) {
    fonttest::FontJob& fj = job();
    vmtest::Job& j = fj.job();
    VmContext* ctx = j.ctx;
    auto define = [&](const std::string& name, const std::string& body) {
        j.run("/CIDInit /ProcSet findresource begin 12 dict begin begincmap /CMapName /" + name + " def " + body +
              " endcmap CMapName currentdict /CMap defineresource pop end end");
    };
    define("XParent-H", "/CIDSystemInfo << /Registry (any) /Ordering (any) /Supplement 0 >> def "
                        "1 begincodespacerange <00> <ff> endcodespacerange 1 begincidrange <20> <7e> 1 endcidrange "
                        "1 beginnotdefrange <00> <1f> 1 endnotdefrange");
    define("XChild-V", "/XParent-H usecmap /WMode 1 def 1 begincidrange <41> <42> 500 endcidrange");
    j.run("/XC /XChild-V /CMap findresource def");
    const VmValue child = dictStackLookup(ctx, nameFromCString(ctx, "XC"));
    ASSERT_TRUE(vmIsType(child, VT_DICT)) << j.messages;
    XlatFontTable t;
    ASSERT_EQ(xlatCaptureCMap(&t, ctx, child), 0) << j.messages;
    ASSERT_EQ(xlatCaptureCMap(&t, ctx, child), 0);
    ASSERT_EQ(t.cmaps.size(), 2u);
    EXPECT_EQ(t.cmaps[0].name, "XParent-H");
    EXPECT_EQ(t.cmaps[1].name, "XChild-V");
    EXPECT_TRUE(t.cmaps[1].hasUsecmap);
    EXPECT_EQ(t.cmaps[1].usecmap, "XParent-H");
    EXPECT_EQ(t.cmaps[1].flags, uint32_t(kXlatCMapHasWMode | kXlatCMapVertical));
    ASSERT_EQ(t.cmaps[1].cidRanges.size(), 1u);  // only its own
    EXPECT_EQ(t.cmaps[1].cidFirst[0], 500);
    ASSERT_EQ(t.cmaps[0].codespace.size(), 1u);
    EXPECT_EQ(t.cmaps[0].codespace[0].span, 0xffu);
    ASSERT_EQ(t.cmaps[0].notdefRanges.size(), 1u);
    ASSERT_EQ(t.cmaps[0].cidSystemInfo.size(), 1u);
    EXPECT_EQ(t.cmaps[0].cidSystemInfo[0].registry, "Adobe");
    EXPECT_EQ(t.cmaps[0].cidSystemInfo[0].ordering, "Identity");
    EXPECT_TRUE(t.procsets & kXlatProcsetCid);
    // Written, the parent defines its ranges and the child uses it: gs runs both.
    VmValue f = fsOpenFile(ctx, "%ram%cmaps.ps", FM_WRITE | FM_CREATE | FM_TRUNCATE, 0);
    int32_t column = 0;
    XlatFontOutput out;
    out.ctx = ctx;
    out.file = f;
    out.column = &column;
    for (XlatCMapRecord& c : t.cmaps) ASSERT_EQ(xlatWriteCMap(&out, &c), 0);
    fileClose(ctx, vmFileOf(f), 0);
    objRelease(ctx, f);
    std::string text;
    const VmValue in = fsOpenFile(ctx, "%ram%cmaps.ps", FM_READ, 0);
    for (int c; (c = fileGetc(ctx, vmFileOf(in))) >= 0;) text += char(c);
    fileClose(ctx, vmFileOf(in), 0);
    objRelease(ctx, in);
    EXPECT_NE(text.find("1 begincidrange\n   <20> <7e> 1\nendcidrange\n"), std::string::npos) << text;
    EXPECT_NE(text.find("/XParent-H usecmap\n"), std::string::npos);
    int w = 0, h = 0;
    const std::vector<uint8_t> page =
        gsPage("%!PS\n" + text + "/XChild-V /CMap findresource /WMode get 1 ne {/wrong_cmap cvx exec} if showpage\n", &w, &h);
    EXPECT_FALSE(page.empty()) << text;
}

// A composite font of the job over a CIDFontType 2 of DejaVu: registration makes the Type 0 record
// with its descendant and CMap; a CID shown is captured through the CIDMap.
TEST(FontCapture, CompositeFontOfTheJobWithItsCidFontAndCMap) {
    fonttest::FontJob& fj = job();
    vmtest::Job& j = fj.job();
    VmContext* ctx = j.ctx;
    dejaVu42(fj);
    // CIDs 0 to 3 map to glyphs 0, 36, 37, 38 (A, B, C).
    j.run("/CidDV << /CIDFontType 2 /CIDFontName /CidDV /CIDSystemInfo << /Registry (Adobe) /Ordering (Identity) "
          "/Supplement 0 >> /FontMatrix [1 0 0 1 0 0] /CIDCount 4 /GDBytes 2 /FontBBox [0 0 1 1] "
          "/sfnts DejaVuSfnts42 /CIDMap <0000002400250026> >> /CIDFont defineresource pop "
          "/PairDV /Identity-H [/CidDV] composefont pop /PairF /PairDV findfont def "
          "/CidF /CidDV /CIDFont findresource def");
    const VmValue comp = dictStackLookup(ctx, nameFromCString(ctx, "PairF"));
    const VmValue cid = dictStackLookup(ctx, nameFromCString(ctx, "CidF"));
    XlatFontSource src;
    ASSERT_EQ(xlatFontSourceOf(ctx, comp, &src), 0) << j.messages;
    EXPECT_EQ(src.kind, kXlatType0);
    EXPECT_TRUE(src.cmapIsDict);
    EXPECT_EQ(src.cmapName, "Identity-H");
    ASSERT_EQ(src.descendants.size(), 1u);
    EXPECT_EQ(src.descendants[0].kind, kXlatCid2);
    XlatFontTable t;
    t.options |= kXlatOptAllFonts | kXlatOptType42;
    int32_t n = -1;
    ASSERT_EQ(xlatRegisterFont(&t, ctx, false, false, &n, src), 0);
    ASSERT_EQ(t.fonts.size(), 2u);
    EXPECT_EQ(t.fonts[size_t(n)].descendants, std::vector<int32_t>{1});
    EXPECT_EQ(t.fonts[1].registry, "Adobe");
    EXPECT_EQ(t.fonts[1].ordering, "Identity");
    ASSERT_EQ(t.cmaps.size(), 1u);
    EXPECT_EQ(t.cmaps[0].name, "Identity-H");
    // CID 2 is glyph 37 (B); the descendant's record takes it.
    XlatGlyphInfo g = info(cid, vmInt(2), vmInt(2), 0.686f);
    int32_t d = -1;
    ASSERT_EQ(xlatCaptureGlyph(&t, ctx, g, &d), 0);
    EXPECT_EQ(d, 1);
    ASSERT_EQ(t.fonts[1].glyphs.size(), 2u);
    EXPECT_EQ(t.fonts[1].glyphs.front().outIndex, 37);
    EXPECT_EQ(t.fonts[1].glyphs.front().key.value, 2);
    EXPECT_EQ(t.fonts[1].glyphs.back().key.value, 0);
    // nocid refuses the composite.
    XlatFontTable no;
    no.options &= ~uint32_t(kXlatOptCid);
    EXPECT_EQ(xlatRegisterFont(&no, ctx, false, false, &n, src), E_limitcheck);
}

namespace {

// The whole DejaVu program as sfnts hex strings of a source page.
std::string dejaVuHex() {
    const std::vector<uint8_t> ttf = fonttest::readFile("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
    static const char kHex[] = "0123456789abcdef";
    std::string s = "[\n";
    for (size_t at = 0; at < ttf.size(); at += 65534) {
        s += "<";
        for (size_t k = at; k < std::min(ttf.size(), at + 65534); ++k) {
            s += kHex[ttf[k] >> 4];
            s += kHex[ttf[k] & 15];
            if ((k - at) % 40 == 39) s += "\n";
        }
        s += ">\n";
    }
    return s + "]";
}

}  // namespace

// The composite font captured CID by CID, written (CIDFontType 2, the Identity-H CMap, the Type 0
// font and the keys) and shown by gs through Transfonts, against gs showing the CIDs with the whole
// program. The printer's CID procset is not part of this library: the page defines the two
// procedures the keys and FDepVector call, as a printer that has the CIDFont resource would.
TEST(FontCaptureGs, CompositeTextShownWithTheTranslatorsFonts) {
    fonttest::FontJob& fj = job();
    vmtest::Job& j = fj.job();
    VmContext* ctx = j.ctx;
    dejaVu42(fj);
    j.run("/CidDV2 << /CIDFontType 2 /CIDFontName /CidDV2 /CIDSystemInfo << /Registry (Adobe) /Ordering (Identity) "
          "/Supplement 0 >> /FontMatrix [1 0 0 1 0 0] /CIDCount 4 /GDBytes 2 /FontBBox [0 0 1 1] "
          "/sfnts DejaVuSfnts42 /CIDMap <0000002400250026> >> /CIDFont defineresource pop "
          "/PairDV2 /Identity-H [/CidDV2] composefont pop /PairF2 /PairDV2 findfont def /CidF2 /CidDV2 /CIDFont findresource def");
    const VmValue comp = dictStackLookup(ctx, nameFromCString(ctx, "PairF2"));
    const VmValue cid = dictStackLookup(ctx, nameFromCString(ctx, "CidF2"));
    XlatFontTable t;
    t.options |= kXlatOptAllFonts | kXlatOptType42;
    XlatFontSource src;
    ASSERT_EQ(xlatFontSourceOf(ctx, comp, &src), 0);
    int32_t n = -1;
    ASSERT_EQ(xlatRegisterFont(&t, ctx, false, false, &n, src), 0);
    // The advances come from the written program's hmtx: the capture's widths only decide metrics.
    for (int c : {1, 2, 3, 1}) ASSERT_EQ(xlatCaptureGlyph(&t, ctx, info(cid, vmInt(c), vmInt(c), 0.7f)), 0);
    xlatMarkFontUsed(&t, n);
    VmValue f = fsOpenFile(ctx, "%ram%fonts0.ps", FM_WRITE | FM_CREATE | FM_TRUNCATE, 0);
    int32_t column = 0;
    uint8_t binary = 0;
    XlatFontOutput out;
    out.ctx = ctx;
    out.file = f;
    out.column = &column;
    out.binaryWritten = &binary;
    ASSERT_EQ(xlatWriteFontSet(&t, &out, true), 0);
    fileClose(ctx, vmFileOf(f), 0);
    objRelease(ctx, f);
    std::string section;
    const VmValue in = fsOpenFile(ctx, "%ram%fonts0.ps", FM_READ, 0);
    for (int c; (c = fileGetc(ctx, vmFileOf(in))) >= 0;) section += char(c);
    fileClose(ctx, vmFileOf(in), 0);
    objRelease(ctx, in);
    EXPECT_NE(section.find("/CIDFontType 2 ;"), std::string::npos) << section.substr(0, 400);
    EXPECT_NE(section.find("%%BeginResource: CMap (Identity-H)"), std::string::npos);
    EXPECT_NE(section.find("/FMapType 9 ;"), std::string::npos);
    const std::string key = "36 /F" + std::to_string(n) + " Tf";
    const std::string translated =
        prolog() +
        "Transdict begin /findnearestcidfontresource {4 1 roll pop pop pop /CIDFont findresource} bind def\n"
        "/composehfont {4 1 roll pop pop pop composefont} bind def end\n"
        "Transdict begin\n" + section + "end\n" +
        "Transdict begin " + key + " 10 100 moveto <0001000200030001> T end showpage\n";
    const std::string source = "%!PS\n/Src << /CIDFontType 2 /CIDFontName /Src /CIDSystemInfo << /Registry (Adobe) /Ordering "
                               "(Identity) /Supplement 0 >> /FontMatrix [1 0 0 1 0 0] /CIDCount 4 /GDBytes 2 /FontBBox [0 0 1 1] "
                               "/CIDMap <0000002400250026> /sfnts " + dejaVuHex() +
                               " >> /CIDFont defineresource pop /SrcPair /Identity-H [/Src] composefont 36 scalefont setfont "
                               "10 100 moveto <0001000200030001> show showpage\n";
    int w = 0, h = 0, w2 = 0, h2 = 0;
    const std::vector<uint8_t> a = gsPage(translated, &w, &h), b = gsPage(source, &w2, &h2);
    if (const char* keep = std::getenv("XLATFONTS_KEEP0"))
        if (FILE* k = std::fopen(keep, "wb")) {
            std::fwrite(translated.data(), 1, translated.size(), k);
            std::fclose(k);
        }
    ASSERT_FALSE(a.empty()) << "gs failed on the translated page";
    ASSERT_FALSE(b.empty()) << "gs failed on the source page";
    ASSERT_EQ(w, w2);
    ASSERT_EQ(h, h2);
    size_t inked = 0;
    for (uint8_t v : a) inked += v < 128;
    EXPECT_GT(inked, 500u);
    const double psnr = psnrBox4(a, b, w, h);
    std::printf("Type 0 over CIDFontType 2 through Transfonts against the source fonts: %.2f dB\n", psnr);
    EXPECT_GE(psnr, 35.0);
}

// DejaVu Sans without type42: converted to Type 1 ("+T42"), each glyph's outline as a charstring,
// against gs showing the Type 42 source.
TEST(FontCaptureGs, ConvertedTrueTypeTextShownWithTheTranslatorsFont) {
    fonttest::FontJob& fj = job();
    VmContext* ctx = fj.job().ctx;
    const VmValue font = dejaVu42(fj);
    FontRec* rec = fontRecOf(font);
    ASSERT_NE(rec, nullptr);
    XlatFontTable t;
    t.options |= kXlatOptAllFonts;
    const std::string shown = "Handgloves, AVWay 0123!";
    int32_t n = -1;
    for (unsigned char c : shown) {
        XlatGlyphInfo g = info(font, vmInt(c), fontEncodingName(ctx, rec, c), 0);
        FontOutline o{};
        ASSERT_EQ(fontGlyphOutline(ctx, rec, g.secondKey, &o), 0);
        g.w0x = o.w[0];
        ASSERT_EQ(xlatCaptureGlyph(&t, ctx, g, &n), 0);
    }
    xlatMarkFontUsed(&t, n);
    const XlatFontRecord& r = t.fonts[size_t(n)];
    EXPECT_EQ(r.outputName.substr(6), "+DejaVuSans");  // "+T42" is for embedded fonts
    EXPECT_EQ(r.scale, 1000.0f);
    VmValue f = fsOpenFile(ctx, "%ram%fontsT.ps", FM_WRITE | FM_CREATE | FM_TRUNCATE, 0);
    int32_t column = 0;
    uint8_t binary = 0;
    XlatFontOutput out;
    out.ctx = ctx;
    out.file = f;
    out.column = &column;
    out.binaryWritten = &binary;
    ASSERT_EQ(xlatWriteFontSet(&t, &out, true), 0);
    fileClose(ctx, vmFileOf(f), 0);
    objRelease(ctx, f);
    std::string section;
    const VmValue in = fsOpenFile(ctx, "%ram%fontsT.ps", FM_READ, 0);
    for (int c; (c = fileGetc(ctx, vmFileOf(in))) >= 0;) section += char(c);
    fileClose(ctx, vmFileOf(in), 0);
    objRelease(ctx, in);
    EXPECT_NE(section.find("/FontType 1 ;"), std::string::npos) << section.substr(0, 300);
    EXPECT_NE(section.find("/FontMatrix[0.001 0 0 0.001 0 0]R ;"), std::string::npos);
    const std::string text = "(" + shown + ")";
    const std::string translated = prolog() + "Transdict begin\n" + section + "end\n" +
                                   "Transdict /Transfonts get /F0 get /CharStrings get length 22 ne {/not_the_written_font cvx exec} if\n"
                                   "Transdict begin 36 /F0 Tf 10 100 moveto " + text + " T end showpage\n";
    const std::string source = "%!PS\n/DVCS 200 dict def DVCS /.notdef 0 put 32 1 126 {dup StandardEncoding exch get exch 29 sub DVCS 3 1 roll put} for\n"
                               "/Src << /FontType 42 /FontMatrix [1 0 0 1 0 0] /Encoding StandardEncoding /FontName /Src /CharStrings DVCS "
                               "/FontBBox [-1 -0.5 2 1.2] /PaintType 0 /sfnts " + dejaVuHex() +
                               " >> definefont 36 scalefont setfont 10 100 moveto " + text + " show showpage\n";
    if (const char* keep = std::getenv("XLATFONTS_KEEPT"))
        if (FILE* k = std::fopen(keep, "wb")) {
            std::fwrite(translated.data(), 1, translated.size(), k);
            std::fclose(k);
        }
    // The source without gs's grid fitting of TrueType outlines, which the converted outlines do not
    // carry (with it, the stems gs moves to the pixel grid cost some 20 dB at 72 dpi).
    int w = 0, h = 0, w2 = 0, h2 = 0;
    const std::vector<uint8_t> a = gsPage(translated, &w, &h), b = gsPage(source, &w2, &h2, "-dGridFitTT=0");
    ASSERT_FALSE(a.empty()) << "gs failed on the translated page";
    ASSERT_FALSE(b.empty());
    ASSERT_EQ(w, w2);
    ASSERT_EQ(h, h2);
    const double psnr = psnrBox4(a, b, w, h);
    std::printf("TrueType converted to Type 1 through Transfonts against the Type 42 source: %.2f dB\n", psnr);
    EXPECT_GE(psnr, 35.0);
}

namespace {

// A Type 1 charstring (encrypted, lenIV 0) decoded: the width of its hsbw or sbw, and its contours as
// absolute points ('M', 'L', 'C' with 1, 1 and 3 points, 'Z' for closepath), in charstring units.
struct Decoded {
    int32_t width = 0;
    bool sbw = false;
    std::vector<uint8_t> ops;
    std::vector<int32_t> points;
    bool endchar = false;
};

Decoded decodeCharstring(const std::vector<uint8_t>& encrypted) {
    std::vector<uint8_t> p(encrypted.size());
    uint16_t r = 4330;
    for (size_t i = 0; i < encrypted.size(); ++i) {
        p[i] = uint8_t(encrypted[i] ^ (r >> 8));
        r = uint16_t((encrypted[i] + r) * 52845u + 22719u);
    }
    Decoded d;
    std::vector<int32_t> st;
    int32_t x = 0, y = 0;
    auto to = [&](uint8_t op, int32_t nx, int32_t ny) {
        d.ops.push_back(op);
        d.points.push_back(nx), d.points.push_back(ny);
        x = nx, y = ny;
    };
    for (size_t i = 0; i < p.size(); ++i) {
        const uint8_t b = p[i];
        if (b >= 32 && b <= 246) st.push_back(int32_t(b) - 139);
        else if (b >= 247 && b <= 250 && i + 1 < p.size()) st.push_back((b - 247) * 256 + p[++i] + 108);
        else if (b >= 251 && b <= 254 && i + 1 < p.size()) st.push_back(-(b - 251) * 256 - p[++i] - 108);
        else if (b == 255 && i + 4 < p.size()) {
            st.push_back(int32_t(uint32_t(p[i + 1]) << 24 | uint32_t(p[i + 2]) << 16 | uint32_t(p[i + 3]) << 8 | p[i + 4]));
            i += 4;
        } else {
            const int op = b == 12 && i + 1 < p.size() ? 1200 + p[++i] : b;
            auto arg = [&](size_t k) { return k < st.size() ? st[k] : 0; };
            switch (op) {
            case 13: d.width = arg(1); break;
            case 1207: d.width = arg(2), d.sbw = true; break;
            case 21: to('M', x + arg(0), y + arg(1)); break;
            case 22: to('M', x + arg(0), y); break;
            case 4: to('M', x, y + arg(0)); break;
            case 5: to('L', x + arg(0), y + arg(1)); break;
            case 6: to('L', x + arg(0), y); break;
            case 7: to('L', x, y + arg(0)); break;
            case 8: {
                const int32_t ax = x + arg(0), ay = y + arg(1), bx = ax + arg(2), by = ay + arg(3);
                d.ops.push_back('C');
                for (int32_t v : {ax, ay, bx, by, bx + arg(4), by + arg(5)}) d.points.push_back(v);
                x = bx + arg(4), y = by + arg(5);
                break;
            }
            case 30: case 31: {
                const bool v = op == 30;
                const int32_t ax = v ? x : x + arg(0), ay = v ? y + arg(0) : y;
                const int32_t bx = ax + arg(1), by = ay + arg(2);
                const int32_t cx = v ? bx + arg(3) : bx, cy = v ? by : by + arg(3);
                d.ops.push_back('C');
                for (int32_t w : {ax, ay, bx, by, cx, cy}) d.points.push_back(w);
                x = cx, y = cy;
                break;
            }
            case 9: d.ops.push_back('Z'); break;
            case 14: d.endchar = true; break;
            default: break;
            }
            st.clear();
        }
    }
    return d;
}

// The outline a glyph paints, from charpath at 1000 units an em: its contours in absolute points,
// rounded to whole units, the move to the advance at the end left out.
Decoded paintedOutline(vmtest::Job& j, uint8_t code) {
    const std::string octal =
        "\\" + std::to_string(code / 64) + std::to_string(code / 8 % 8) + std::to_string(code % 8);
    j.clearStack();
    j.run("gsave [1 0 0 1 0 0] setmatrix DV42 1000 scalefont setfont newpath 0 0 moveto (" + octal +
          ") false charpath [ { /M 3 1 roll } { /L 3 1 roll } { /C 7 1 roll } { /Z } pathforall ] grestore");
    Decoded d;
    const VmArray* a = vmArr(vmArg(j.ctx, 0));
    for (int64_t i = 0; i < a->h.length; ++i) {
        const VmValue v = a->elems[i];
        float f = 0;
        if (objGetFloat(v, &f)) {
            d.points.push_back(int32_t(std::lround(f)));
            continue;
        }
        d.ops.push_back(uint8_t(nameText(v)[0]));
    }
    j.clearStack();
    // charpath ends on a move to the glyph's advance, as show does: no part of what the glyph paints.
    Decoded out = d;
    if (!out.ops.empty() && out.ops.back() == 'M') {
        out.ops.pop_back();
        out.points.resize(out.points.size() - 2);
    }
    return out;
}

}  // namespace

// Without Type 42 output a TrueType glyph is drawn through the outline capture layer "@xlat42",
// which keeps the path it is given and encodes it at the fill: the charstring decoded is the outline
// the glyph paints (its moves, lines and curves at the same points, a closepath for each contour,
// endchar) with its advance in hsbw; the layer is gone from the chain afterwards.
TEST(FontCapture, ATrueTypeGlyphThroughTheOutlineLayerIsTheOutlineItPaints) {
    fonttest::FontJob& fj = job();
    vmtest::Job& j = fj.job();
    VmContext* ctx = j.ctx;
    const VmValue font = dejaVu42(fj);
    FontRec* rec = fontRecOf(font);
    ASSERT_NE(rec, nullptr);
    XlatFontTable t;
    t.options |= kXlatOptAllFonts;
    int32_t n = -1;
    const DeviceNode* chain = gsCurrent(ctx)->chain;
    for (const char c : std::string("HgO&a%")) {
        SCOPED_TRACE(std::string(1, c));
        XlatGlyphInfo g = info(font, vmInt(uint8_t(c)), fontEncodingName(ctx, rec, uint8_t(c)), 0);
        FontOutline o{};
        ASSERT_EQ(fontGlyphOutline(ctx, rec, g.secondKey, &o), 0);
        g.w0x = o.w[0];
        ASSERT_EQ(xlatCaptureGlyph(&t, ctx, g, &n), 0);
        EXPECT_EQ(gsCurrent(ctx)->chain, chain);
        const XlatFontRecord& r = t.fonts[size_t(n)];
        ASSERT_EQ(r.scale, 1000.0f);
        const XlatGlyph* captured = nullptr;
        for (const XlatGlyph& e : r.glyphs)
            if (e.code == uint8_t(c) && e.length >= 0) captured = &e;
        ASSERT_NE(captured, nullptr);
        const Decoded got = decodeCharstring(captured->data);
        EXPECT_TRUE(got.endchar);
        EXPECT_FALSE(got.sbw);
        EXPECT_EQ(got.width, int32_t(std::lround(o.w[0] * 1000.0f)));
        const Decoded want = paintedOutline(j, uint8_t(c));
        ASSERT_EQ(std::string(got.ops.begin(), got.ops.end()), std::string(want.ops.begin(), want.ops.end()));
        ASSERT_EQ(got.points.size(), want.points.size());
        for (size_t k = 0; k < got.points.size(); ++k) EXPECT_NEAR(got.points[k], want.points[k], 1) << k;
    }
}

// The encoder of the layer, as the Part's cases give it: a square contour at scale 1 is hsbw, one
// rmoveto, three lines, closepath, endchar; a contour starting at the current point writes 0 0
// rmoveto; halves round away from zero; a vertical advance gives sbw; a capture whose code is
// negative keeps no entry.
TEST(FontCapture, TheOutlineLayerEncodesPathsAsType1Charstrings) {
    fonttest::FontJob& fj = job();
    VmContext* ctx = fj.job().ctx;
    auto line = [&](PathObj* p, float x0, float y0, float x1, float y1) {
        PathSlot* s = pathAppendSegment(ctx, p, SEG_LINE);
        s->p[0] = x0, s->p[1] = y0, s->p[2] = x1, s->p[3] = y1;
    };
    PathObj* square = pathNew(ctx, 8);
    ASSERT_NE(square, nullptr);
    line(square, 0, 0, 100, 0);
    line(square, 100, 0, 100, 100);
    line(square, 100, 100, 0, 100);
    PathSlot* close = pathAppendSegment(ctx, square, SEG_CLOSE);
    close->p[0] = 0, close->p[1] = 100, close->p[2] = 0, close->p[3] = 0;
    const float identity[6] = {1, 0, 0, 1, 0, 0};
    std::vector<uint8_t> out;
    ASSERT_EQ(xlatT1EncodePath(square, identity, 1, 500, 0, 0, &out), 0);
    Decoded d = decodeCharstring(out);
    EXPECT_EQ(std::string(d.ops.begin(), d.ops.end()), "MLLLZ");
    EXPECT_EQ(d.width, 500);
    EXPECT_EQ(d.points, (std::vector<int32_t>{0, 0, 100, 0, 100, 100, 0, 100}));
    EXPECT_TRUE(d.endchar);
    // Halves away from zero: 0.5 and -0.5 at scale 1 become 1 and -1; the vertical advance gives sbw.
    PathObj* half = pathNew(ctx, 4);
    line(half, 0.5f, -0.5f, 10.5f, -0.5f);
    ASSERT_EQ(xlatT1EncodePath(half, identity, 1, 250, -1000, -1000, &out), 0);
    d = decodeCharstring(out);
    EXPECT_TRUE(d.sbw);
    EXPECT_EQ(d.points, (std::vector<int32_t>{1, -1, 11, -1}));
    // A point no charstring number holds.
    PathObj* far = pathNew(ctx, 4);
    line(far, 0, 0, 1e9f, 0);
    EXPECT_EQ(xlatT1EncodePath(far, identity, 1, 0, 0, 0, &out), E_rangecheck);
    // Through the layer: a negative code leaves no entry; the record gets one for a code.
    XlatFontTable t;
    t.fonts.emplace_back();
    t.fonts[0].scale = 1;
    DeviceDescriptor desc = *xlatOutlineCaptureDescriptor();
    DeviceNode node{};
    node.refs = 1;
    node.desc = &desc;
    for (int32_t code : {-1, 65}) {
        SCOPED_TRACE(code);
        ASSERT_EQ(desc.open(ctx, &node), 0);
        XlatFontTable* table = &t;
        ASSERT_EQ(desc.control(ctx, kXlatControlCaptureBegin, &table, sizeof table, &node), 0);
        Xlat42Glyph g;
        g.record = 0;
        g.code = code;
        g.key = XlatGlyphKey::name("A");
        g.width[0] = 500;
        ASSERT_EQ(desc.control(ctx, kXlatControlCaptureGlyph, &g, sizeof g, &node), 0);
        ASSERT_EQ(desc.setPath(ctx, square, 0, &node), 0);
        ASSERT_EQ(desc.fill(ctx, &node), 0);
        ASSERT_EQ(desc.close(ctx, &node), 0);
        EXPECT_EQ(t.fonts[0].glyphs.size(), code < 0 ? 0u : 1u);
    }
    EXPECT_EQ(std::string(desc.name), "@xlat42");
    ASSERT_EQ(t.fonts[0].glyphs.size(), 1u);
    d = decodeCharstring(t.fonts[0].glyphs.front().data);
    EXPECT_EQ(std::string(d.ops.begin(), d.ops.end()), "MLLLZ");
    pathRelease(ctx, square);
    pathRelease(ctx, half);
    pathRelease(ctx, far);
}

namespace {

// Nimbus Sans (or a CID-keyed copy of it) as a CIDFontType 2 of CFF outlines, its CIDs the glyph
// indices: converted from its charstrings with their hints, the whole program once at its first
// glyph, each glyph under its FD, written as a CIDFontType 0 with the hint-replacement Subrs, and
// shown by gs like gs's own Nimbus Sans.
void showCidFontOfCffOutlines(const std::string& path, size_t fdCount) {
    fonttest::FontJob& fj = job();
    vmtest::Job& j = fj.job();
    VmContext* ctx = j.ctx;
    const std::vector<uint8_t> otf = fonttest::readFile(path);
    ASSERT_GT(otf.size(), 1000u) << path;
    {
        const VmValue f = fsOpenFile(ctx, "%ram%nimbuscid.otf", FM_WRITE | FM_CREATE | FM_TRUNCATE, 0);
        ASSERT_FALSE(vmIsCode(f));
        ASSERT_EQ(fileWriteBytes(ctx, f, otf.data(), int32_t(otf.size())), 0);
        fileClose(ctx, vmFileOf(f), 0);
        objRelease(ctx, f);
    }
    // The glyphs' names come from Nimbus Sans itself: a CID-keyed copy has none, and keeps its glyph order.
    {
        const std::vector<uint8_t> names =
            fonttest::readFile("/usr/share/fonts/opentype/urw-base35/NimbusSans-Regular.otf");
        ASSERT_GT(names.size(), 1000u);
        const VmValue f = fsOpenFile(ctx, "%ram%nimbusnames.otf", FM_WRITE | FM_CREATE | FM_TRUNCATE, 0);
        ASSERT_FALSE(vmIsCode(f));
        ASSERT_EQ(fileWriteBytes(ctx, f, names.data(), int32_t(names.size())), 0);
        fileClose(ctx, vmFileOf(f), 0);
        objRelease(ctx, f);
    }
    j.run("/SansCid << /DataSource (%ram%nimbuscid.otf) (r) file /CIDFont true /Embedded true >> definesfntfontset 0 get def "
          "/SansByName << /DataSource (%ram%nimbusnames.otf) (r) file /Embedded true >> definesfntfontset 0 get def");
    const VmValue font = dictStackLookup(ctx, nameFromCString(ctx, "SansCid"));
    const VmValue byName = dictStackLookup(ctx, nameFromCString(ctx, "SansByName"));
    FontRec* rec = fontRecOf(font);
    ASSERT_NE(rec, nullptr) << j.messages;
    ASSERT_TRUE(vmIsType(byName, VT_DICT)) << j.messages;
    const VmValue cs = dictGetSysName(ctx, vmDictOf(byName), SN_CharStrings);
    ASSERT_TRUE(vmIsType(cs, VT_DICT));
    const std::string shown = "Handgloves";
    std::vector<int32_t> gids;
    for (char c : shown) {
        const char letter[2] = {c, 0};  // each letter is its glyph's name
        const VmValue g = dictGet(ctx, vmDictOf(cs), nameFromCString(ctx, letter));
        ASSERT_TRUE(vmIsInt(g)) << c;
        gids.push_back(vmIntOf(g));
    }
    XlatFontTable t;
    int32_t n = -1;
    for (int32_t gid : gids) {
        FontOutline o{};
        ASSERT_EQ(fontGlyphOutline(ctx, rec, vmInt(gid), &o), 0);
        ASSERT_EQ(xlatCaptureGlyph(&t, ctx, info(font, vmInt(gid), vmInt(gid), o.w[0]), &n), 0);
    }
    ASSERT_GE(n, 0);
    XlatFontRecord& r = t.fonts[size_t(n)];
    ASSERT_EQ(r.kind, kXlatCid2);
    ASSERT_TRUE(r.cffOutlines);
    ASSERT_EQ(r.fds.size(), fdCount) << "converted from its charstrings";
    EXPECT_EQ(r.fdBytes, fdCount > 1 ? 1 : 0);
    // The Subrs are those of every glyph converted, and only the shown glyphs are kept.
    XlatCffProgram cff;
    ASSERT_TRUE(xlatReadCffProgram(otf.data(), otf.size(), &cff));
    EXPECT_EQ(cff.cidKeyed, fdCount > 1);
    XlatFontRecord all;
    all.fds = cff.fds;
    for (int32_t k = 0; k < cff.t2.charStrings.count; ++k) {
        const int32_t fd = cff.fdSelect.empty() ? 0 : cff.fdSelect[size_t(k)];
        cff.t2.localSubrs = cff.fdSubrs[size_t(fd)];
        xlatConvertCffGlyph(&all, &all, -1, XlatGlyphKey{}, k, -1, &cff.t2, XlatCharStrings{}, fd, true);
    }
    EXPECT_GT(r.subrs.size(), 5u);
    EXPECT_TRUE(r.subrs == all.subrs);
    size_t kept = 0;
    for (const XlatGlyph& g : r.glyphs) {
        if (g.length < 0) continue;
        ++kept;
        // The FD byte of each glyph: its FD in FDSelect.
        if (fdCount > 1 && !g.data.empty()) {
            EXPECT_EQ(g.data[0], cff.fdSelect[size_t(g.key.value)]) << g.key.value;
        }
    }
    EXPECT_EQ(kept, 10u) << "the ten letters shown";
    xlatMarkFontUsed(&t, n);
    VmValue f = fsOpenFile(ctx, "%ram%fontsC.ps", FM_WRITE | FM_CREATE | FM_TRUNCATE, 0);
    int32_t column = 0;
    uint8_t binary = 0;
    XlatFontOutput out;
    out.ctx = ctx;
    out.file = f;
    out.column = &column;
    out.binaryWritten = &binary;
    ASSERT_EQ(xlatWriteFontSet(&t, &out, true), 0);
    fileClose(ctx, vmFileOf(f), 0);
    objRelease(ctx, f);
    std::string section;
    const VmValue in = fsOpenFile(ctx, "%ram%fontsC.ps", FM_READ, 0);
    for (int c; (c = fileGetc(ctx, vmFileOf(in))) >= 0;) section += char(c);
    fileClose(ctx, vmFileOf(in), 0);
    objRelease(ctx, in);
    EXPECT_NE(section.find("/CIDFontType 0 ;"), std::string::npos) << section.substr(0, 400);
    EXPECT_NE(section.find("/SubrCount " + std::to_string(r.subrs.size()) + " ;"), std::string::npos) << section.substr(0, 2000);
    std::string codes = "<";
    for (int32_t gid : gids) {
        char b[8];
        std::snprintf(b, sizeof b, "%04x", unsigned(gid));
        codes += b;
    }
    codes += ">";
    const std::string translated =
        prolog() +
        "Transdict begin /findnearestcidfontresource {4 1 roll pop pop pop /CIDFont findresource} bind def\n"
        "/composehfont {4 1 roll pop pop pop composefont} bind def end\n"
        "Transdict begin\n" + section + "end\n" +
        "Transdict begin 36 /F" + std::to_string(n) + " Tf 10 100 moveto " + codes + " T end showpage\n";
    const std::string source =
        "%!PS\n/NimbusSans-Regular findfont 36 scalefont setfont 10 100 moveto (" + shown + ") show showpage\n";
    int w = 0, h = 0, w2 = 0, h2 = 0;
    const std::vector<uint8_t> a = gsPage(translated, &w, &h), b = gsPage(source, &w2, &h2);
    if (const char* keep = std::getenv("XLATFONTS_KEEPC"))
        if (FILE* k = std::fopen(keep, "wb")) {
            std::fwrite(translated.data(), 1, translated.size(), k);
            std::fclose(k);
        }
    ASSERT_FALSE(a.empty()) << "gs failed on the translated page";
    ASSERT_FALSE(b.empty()) << "gs failed on the source page";
    ASSERT_EQ(w, w2);
    ASSERT_EQ(h, h2);
    size_t inked = 0;
    for (uint8_t v : a) inked += v < 128;
    EXPECT_GT(inked, 500u);
    const double psnr = psnrBox4(a, b, w, h);
    std::printf("CIDFontType 0 of hinted CFF glyphs (%zu FDs) through Transfonts against gs's Nimbus Sans: %.2f dB\n",
                fdCount, psnr);
    EXPECT_GE(psnr, 35.0);
}

// Nimbus Sans made CID-keyed by fontTools: ROS, two FDs (the font's Private and a copy, each with the
// local Subrs), glyphs alternating between them through an FDSelect of format 3, charset of CIDs.
const char* const kMakeCidKeyed = R"py(
import sys, copy
from fontTools.ttLib import TTFont
from fontTools.cffLib import FDArrayIndex, FontDict, FDSelect
f = TTFont(sys.argv[1])
order = f.getGlyphOrder()
cff = f['CFF '].cff
top = cff.topDictIndex[0]
cs = top.CharStrings
rename = {n: ('.notdef' if i == 0 else 'cid%05d' % i) for i, n in enumerate(order)}
fds = FDArrayIndex()
for k in range(2):
    fd = FontDict()
    fd.Private = top.Private if k == 0 else copy.deepcopy(top.Private)
    fd.FontMatrix = [0.001, 0, 0, 0.001, 0, 0]
    fds.append(fd)
for i, name in enumerate(order):
    cs[name].private = fds[i % 2].Private
    cs[name].decompile()
top.ROS = ('Adobe', 'Identity', 0)
top.FDArray = fds
sel = FDSelect()
sel.format = 3
sel.gidArray = [i % 2 for i in range(len(order))]
top.FDSelect = sel
top.FontMatrix = [1, 0, 0, 1, 0, 0]
top.CIDCount = len(order)
del top.Private
cs.charStrings = {rename[n]: cs.charStrings[n] for n in order}
top.charset = [rename[n] for n in order]
f['hmtx'].metrics = {rename[n]: m for n, m in f['hmtx'].metrics.items()}
for st in f['cmap'].tables:
    st.cmap = {c: rename[n] for c, n in st.cmap.items()}
for t in ('GSUB', 'GPOS', 'GDEF'):
    if t in f:
        del f[t]
f['post'].formatType = 3.0
f.setGlyphOrder(top.charset)
f.save(sys.argv[2])
)py";

}  // namespace

TEST(FontCaptureGs, ACidFontOfCffOutlinesKeepsItsHints) {
    showCidFontOfCffOutlines("/usr/share/fonts/opentype/urw-base35/NimbusSans-Regular.otf", 1);
}

TEST(FontCaptureGs, ACidKeyedCffProgramKeepsItsHintsUnderEachFd) {
    const std::string base = "/tmp/tulnxlatcid-" + std::to_string(::getpid());
    if (FILE* py = std::fopen((base + ".py").c_str(), "wb")) {
        std::fputs(kMakeCidKeyed, py);
        std::fclose(py);
    }
    const std::string cmd = "/usr/bin/python3 " + base + ".py /usr/share/fonts/opentype/urw-base35/NimbusSans-Regular.otf " +
                            base + ".otf > " + base + ".log 2>&1";
    const int rc = std::system(cmd.c_str());
    std::remove((base + ".py").c_str());
    std::remove((base + ".log").c_str());
    ASSERT_EQ(rc, 0) << "python3 with fontTools (scripts/install-deps.sh) made no CID-keyed font";
    showCidFontOfCffOutlines(base + ".otf", 2);
    std::remove((base + ".otf").c_str());
}
