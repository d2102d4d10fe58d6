// Font keys and the reuse of loaded fonts: the same font object, or the same
// direct dictionary, is made once per file; the fonts a page made go at its end.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>

#include <set>
#include <string>

#include "fontprivate.h"
#include "pdfcontent.h"
#include "pdftest.h"
#include "pdfbuilder.h"

using pdftest::PdfBuilder;
using pdftest::PdfJob;

namespace {

// Pages that each have resources of their own: the font entries of each page,
// each shown in turn.
std::string pages(const std::vector<std::vector<std::string>>& fontEntries, const std::string& font30) {
    PdfBuilder b;
    b.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
    std::string kids;
    int n = 100;
    for (const auto& entries : fontEntries) {
        kids += std::to_string(n) + " 0 R ";
        std::string fonts, content = "BT 10 10 Td ";
        for (size_t i = 0; i < entries.size(); ++i) {
            fonts += "/F" + std::to_string(i + 1) + " " + entries[i] + " ";
            content += "/F" + std::to_string(i + 1) + " 10 Tf (AB) Tj ";
        }
        b.object(n, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Resources << /Font << " + fonts +
                        ">> >> /Contents " + std::to_string(n + 1) + " 0 R >>");
        b.stream(n + 1, "", content + "ET");
        n += 2;
    }
    b.object(2, "<< /Type /Pages /Count " + std::to_string(fontEntries.size()) + " /Kids [" + kids + "] >>");
    if (!font30.empty()) b.object(30, font30);
    b.trailer = "/Root 1 0 R";
    return b.build();
}

std::set<uint32_t> gPrograms;  // the program identity of each glyph built

int recordProgram(PdfJob*, int code, void* block, size_t size) {
    if (code == 0x10401 && size == sizeof(GlyphRecord))
        if (const FontRec* f = static_cast<const GlyphRecord*>(block)->font) gPrograms.insert(fontRecIdentity(f));
    return 0;
}

const char kHelvetica[] = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>";

}  // namespace

// A font is made once for a file: the same object on two pages of a file in
// global VM, and two direct dictionaries of the same contents, draw with one
// program. In local VM the page's restore takes what the page made: the next
// page makes its own.
TEST(PdfFontKey, AFontIsMadeOncePerFile) {
    const std::string courier = "<< /Type /Font /Subtype /Type1 /BaseFont /Courier /Encoding /WinAnsiEncoding >>";
    const struct {
        const char* what;
        std::vector<std::vector<std::string>> entries;
        bool global;
        size_t programs;
        int announced;  // 0x1098B: each page's devices hear of the fonts it uses
    } cases[] = {
        {"one object on two pages", {{"30 0 R"}, {"30 0 R"}}, true, 1, 2},
        {"one object on two pages, local VM", {{"30 0 R"}, {"30 0 R"}}, false, 2, 2},
        {"two direct dictionaries alike", {{kHelvetica, kHelvetica}}, false, 1, 2},
        {"two direct dictionaries that differ", {{kHelvetica, courier}}, false, 2, 2},
        {"a direct dictionary like an object", {{"30 0 R", kHelvetica}}, false, 2, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PdfJob job(true);
        job.run("1000000 setcachelimit");
        job.answer = recordProgram;
        gPrograms.clear();
        job.putFile("%ram%doc.pdf", pages(c.entries, kHelvetica));
        std::string run = c.global ? "true setglobal (%ram%doc.pdf) PDFfile" : "(%ram%doc.pdf) PDFfile";
        for (size_t p = 1; p <= c.entries.size(); ++p) run += " dup " + std::to_string(p) + " PDFpage";
        const std::string trace = job.run(run + " pop false setglobal");
        EXPECT_EQ(job.lastError(), "") << job.messages();
        EXPECT_EQ(gPrograms.size(), c.programs) << trace;
        EXPECT_EQ(pdftest::count(trace, "control 0x1098b "), c.announced);
    }
}

namespace {

uint32_t crcOf(const void* bytes, size_t n) {
    return uint32_t(crc32(crc32(0L, Z_NULL, 0), static_cast<const Bytef*>(bytes), uInt(n)));
}

// CRC-32 of the CRC-32 of the name and the number, each four bytes, low byte first.
uint32_t expectedCrc(const std::string& name, uint32_t number) {
    const uint32_t words[2] = {crcOf(name.data(), name.size()), number};
    uint8_t bytes[8];
    for (int w = 0; w < 2; ++w)
        for (int b = 0; b < 4; ++b) bytes[w * 4 + b] = uint8_t(words[w] >> (8 * b));
    return crcOf(bytes, 8);
}

}  // namespace

// The key of a font object comes from the file's name and the object number;
// a direct dictionary's is the MD5 digest of its contents.
TEST(PdfFontKey, KeysOfObjectsAndOfDirectDictionaries) {
    PdfJob job(false);
    VmContext* ctx = job.ctx();
    const std::string pdf = pdftest::onePage("");
    job.putFile("%ram%a.pdf", pdf);
    job.putFile("%ram%b.pdf", pdf);
    job.run("(%ram%a.pdf) PDFfile (%ram%b.pdf) PDFfile");
    ASSERT_EQ(job.lastError(), "") << job.messages();
    PdfFile* a = pdfFileOf(vmArg(ctx, 1));
    PdfFile* b = pdfFileOf(vmArg(ctx, 0));
    const struct {
        PdfFile* file;
        const char* name;
        int32_t number;
    } cases[] = {{a, "%ram%a.pdf", 30}, {a, "%ram%a.pdf", 0}, {a, "%ram%a.pdf", 1234567}, {b, "%ram%b.pdf", 30}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.number));
        const uint32_t crc = expectedCrc(c.name, uint32_t(c.number));
        EXPECT_EQ(pdfObjectCrc(c.file, c.number), crc);
        EXPECT_EQ(uint32_t(pdfFontKeyOf(c.file, c.number)), 0x20000000u + (crc & 0x1FFFFFFFu));
        const VmValue keyName = pdfObjectKeyName(ctx, c.file, c.number);
        ASSERT_TRUE(vmIsName(keyName));
        EXPECT_EQ(std::string(nameText(keyName), nameLength(keyName)), std::to_string(crc));
        EXPECT_EQ(pdfFontKey(ctx, c.file, c.number, VM_NULL), vmInt(pdfFontKeyOf(c.file, c.number)));
    }
    // Two files whose names differ: one object number, two keys.
    EXPECT_NE(pdfFontKeyOf(a, 30), pdfFontKeyOf(b, 30));

    const std::string helvetica = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Widths [1 2 3] >>";
    job.run(helvetica + " " + helvetica + " << /Type /Font /Subtype /Type1 /BaseFont /Courier /Widths [1 2 3] >>");
    const VmValue one = pdfFontDirectKey(ctx, vmArg(ctx, 2));
    const VmValue two = pdfFontDirectKey(ctx, vmArg(ctx, 1));
    const VmValue other = pdfFontDirectKey(ctx, vmArg(ctx, 0));
    ASSERT_TRUE(vmIsName(one));
    EXPECT_EQ(nameLength(one), 16u);
    EXPECT_EQ(one, two);
    EXPECT_NE(one, other);
    EXPECT_EQ(pdfFontKey(ctx, a, -1, vmArg(ctx, 0)), other);
    job.job().clearStack();
}

// The end of a page lets go of the fonts its restore takes (and of their
// font-directory entries); a font of an object the file still has stays, and so
// does one a scaled copy still draws with.
TEST(PdfFontKey, ThePageEndLetsGoOfTheFontsItsRestoreTakes) {
    PdfJob job(true);
    VmContext* ctx = job.ctx();
    job.putFile("%ram%doc.pdf",
                pdftest::onePage("", "/Font << /F1 30 0 R >>",
                                 {{30, "<< /Type /Font /Subtype /Type1 /BaseFont /Times-Roman /Encoding /WinAnsiEncoding >>"}}));
    job.run("(%ram%doc.pdf) PDFfile save");
    ASSERT_EQ(job.lastError(), "") << job.messages();
    const VmValue file = vmArg(ctx, 1);
    PdfFile* pf = pdfFileOf(file);
    PdfContentState* cs = nullptr;
    ASSERT_EQ(pdfFontStateOpen(ctx, file, 1, &cs), 0);
    PdfContentState* before = pdfSwapCurrentState(ctx, cs);
    // Made after the save: a direct dictionary's font, and object 30's.
    job.run("<< /Type /Font /Subtype /Type1 /BaseFont /Courier /Encoding /WinAnsiEncoding >>");
    const VmValue direct = vmArg(ctx, 0);
    objAddRef(direct);
    job.run("pop");
    const VmValue directKey = pdfFontDirectKey(ctx, direct);
    int e = pdfFontStateLoad(ctx, cs, direct, -1);
    if (e == VM_PUSHED) job.run("");
    ASSERT_EQ(job.lastError(), "") << job.messages();
    VmPdfRef ref{{1, A_READ, VT_PDFREF, 0, 0, 0}, 30, 0};
    const VmValue object = pdfResolve(ctx, pf, vmVal(&ref));
    e = pdfFontStateLoad(ctx, cs, object, 30);
    if (e == VM_PUSHED) job.run("");
    ASSERT_EQ(job.lastError(), "") << job.messages();
    const VmValue objectKey = vmInt(pdfFontKeyOf(pf, 30));
    const VmValue directFont = fontFindByKey(ctx, pf, directKey);
    ASSERT_TRUE(vmIsType(directFont, VT_DICT));
    ASSERT_TRUE(vmIsType(fontFindByKey(ctx, pf, objectKey), VT_DICT));
    // The current font is a scaled copy of object 30's: the direct one draws no more.
    objAddRef(directFont);
    ASSERT_EQ(dictPut(ctx, ctx->fontDirectory, nameFromCString(ctx, "ProbeFont"), directFont), 0);

    pdfFontPurge(ctx, pf);
    EXPECT_EQ(fontFindByKey(ctx, pf, directKey), VM_EMPTY);
    EXPECT_TRUE(vmIsType(fontFindByKey(ctx, pf, objectKey), VT_DICT));
    EXPECT_EQ(dictGet(ctx, ctx->fontDirectory, nameFromCString(ctx, "ProbeFont")), VM_EMPTY);

    // A direct dictionary's font that a scaled copy still draws with stays.
    job.run("<< /Type /Font /Subtype /Type1 /BaseFont /Courier /Encoding /WinAnsiEncoding >>");
    const VmValue again = vmArg(ctx, 0);
    objAddRef(again);
    job.run("pop");
    e = pdfFontStateLoad(ctx, cs, again, -1);
    if (e == VM_PUSHED) job.run("");
    ASSERT_EQ(job.lastError(), "") << job.messages();
    pdfFontPurge(ctx, pf);
    EXPECT_TRUE(vmIsType(fontFindByKey(ctx, pf, directKey), VT_DICT));
    job.run("/Helvetica findfont 10 scalefont setfont");
    pdfFontPurge(ctx, pf);
    EXPECT_EQ(fontFindByKey(ctx, pf, directKey), VM_EMPTY);

    if (vmIsHeap(object)) objRelease(ctx, object);
    objRelease(ctx, direct);
    objRelease(ctx, again);
    pdfSwapCurrentState(ctx, before);
    pdfFontStateFree(ctx, cs);
    job.run("restore pop");
    EXPECT_EQ(job.lastError(), "") << job.messages();
}

namespace {

// Font object 30 of page 1 loaded as Tf would: the error name, or what the
// procedure answers about the current font (the messages when asked).
std::string loaded(const std::vector<std::pair<int, std::string>>& objects, const std::string& proc,
                   bool repair = false, std::string* messages = nullptr) {
    PdfJob job(true);
    VmContext* ctx = job.ctx();
    if (repair) job.run(pdftest::kRepair);
    job.pushBytes(pdftest::onePage("", "/Font << /F1 30 0 R >>", objects));
    job.run("PDFfile");
    PdfContentState* cs = nullptr;
    if (!pdfIsFile(vmArg(ctx, 0)) || pdfFontStateOpen(ctx, vmArg(ctx, 0), 1, &cs) != 0) return "no state";
    PdfContentState* before = pdfSwapCurrentState(ctx, cs);
    VmPdfRef ref{{1, A_READ, VT_PDFREF, 0, 0, 0}, 30, 0};
    const VmValue font = pdfResolve(ctx, pdfFileOf(vmArg(ctx, 0)), vmVal(&ref));
    const int e = pdfFontStateLoad(ctx, cs, font, 30);
    if (e == VM_PUSHED) job.run("");
    if (vmIsHeap(font)) objRelease(ctx, font);
    if (messages) *messages = job.messages();
    std::string out = job.lastError();
    // The frames' error is reported, not left in $error.
    const std::string m = job.messages();
    if (const size_t at = m.find("%%[ Error: "); out.empty() && at != std::string::npos)
        out = "/" + m.substr(at + 11, m.find(';', at) - at - 11);
    if (e == E_typecheck) out = "/typecheck";
    else if (e == E_invalidfont) out = "/invalidfont";
    else if (e && e != VM_PUSHED) out = "error " + std::to_string(e);
    job.job().clearStack();
    if (out.empty()) out = job.eval(proc);
    pdfSwapCurrentState(ctx, before);
    pdfFontStateFree(ctx, cs);
    return out;
}

// The FontName of the font an unembedded font (object 30, with its descriptor 31) is drawn with.
std::string substituteOf(const std::string& baseFont, const std::string& fontName) {
    std::vector<std::pair<int, std::string>> objects = {
        {30, "<< /Type /Font /Subtype /Type1 /BaseFont /" + baseFont + " /Encoding /WinAnsiEncoding" +
                 (fontName.empty() ? "" : " /FontDescriptor 31 0 R") + " >>"}};
    if (!fontName.empty())
        objects.push_back({31, "<< /Type /FontDescriptor /FontName /" + fontName + " /Flags 34 /ItalicAngle 0 >>"});
    return loaded(objects, "currentfont /FontName get");
}

}  // namespace

// An unembedded font is looked up by its BaseFont; a subset prefix goes when
// the descriptor names the font without it, and the substitution finds the
// name a tag of six capitals hides.
TEST(PdfFontKey, AnUnembeddedFontIsLookedUpByItsNameWithoutASubsetPrefix) {
    // The substitutes of the base 35 are their URW faces; Helvetica's stands for an unknown name.
    const struct {
        const char *baseFont, *fontName, *drawnWith;
    } cases[] = {
        {"ABCDEF+Times-Bold", "Times-Bold", "/NimbusRoman-Bold"},
        {"abcdef+Times-Bold", "Times-Bold", "/NimbusRoman-Bold"},
        {"ABCDEF+Times-Bold", "ABCDEF+Times-Bold", "/NimbusRoman-Bold"},
        {"ABCDEF+Courier", "", "/NimbusMonoPS-Regular"},
        {"abcdef+Times-Bold", "abcdef+Times-Bold", "/NimbusSans-Regular"},
        {"ABCDEF+Times-Bold", "GHIJKL+Times-Bold", "/NimbusRoman-Bold"},
        {"Times-Bold", "Times-Roman", "/NimbusRoman-Bold"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.baseFont) + " " + c.fontName);
        EXPECT_EQ(substituteOf(c.baseFont, c.fontName), c.drawnWith);
    }
}

// The entries of a font dictionary and its descriptor: a Subtype that is no
// name, a font file entry that is no stream (passed over with a warning under
// RepairBrokenPDF), FontFile before FontFile2; the font made carries the
// descriptor.
TEST(PdfFontKey, EntriesOfTheFontAndItsDescriptor) {
    static const std::string dejaVu = pdftest::readFile("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
    ASSERT_FALSE(dejaVu.empty());
    const std::string font = "<< /Type /Font /Subtype /TrueType /BaseFont /DejaVuSans /FontDescriptor 31 0 R >>";
    auto descriptor = [](const std::string& files) {
        return "<< /Type /FontDescriptor /FontName /DejaVuSans /Flags 32 " + files + " >>";
    };
    const std::string drawnWith =
        "currentfont /FontName get currentfont dup /FontDescriptor known { /FontDescriptor get /FontName get } "
        "{ pop /none } ifelse";
    const struct {
        const char* what;
        std::vector<std::pair<int, std::string>> objects;
        bool repair;
        const char *answer, *warning;
    } cases[] = {
        {"a Subtype that is no name",
         {{30, "<< /Type /Font /Subtype 5 /BaseFont /Helvetica >>"}}, true, "/typecheck", ""},
        {"no Subtype: Type1", {{30, "<< /Type /Font /BaseFont /Helvetica >>"}}, false, "/NimbusSans-Regular /none", ""},
        {"the program", {{30, font}, {31, descriptor("/FontFile2 32 0 R")}, {32, "stream:|" + dejaVu}}, false,
         "/DejaVuSans /DejaVuSans", ""},
        {"a FontFile that is no stream",
         {{30, font}, {31, descriptor("/FontFile 7 /FontFile2 32 0 R")}, {32, "stream:|" + dejaVu}}, false,
         "/typecheck", ""},
        {"a FontFile that is no stream, repaired",
         {{30, font}, {31, descriptor("/FontFile 7 /FontFile2 32 0 R")}, {32, "stream:|" + dejaVu}}, true,
         "/DejaVuSans /DejaVuSans", "%%[ Warning: FontFile has invalid type ]%%\n"},
        {"a CIDSystemInfo that is no dictionary",
         {{30, "<< /Type /Font /Subtype /Type0 /BaseFont /X /Encoding /Identity-H /DescendantFonts [32 0 R] >>"},
          {32, "<< /Type /Font /Subtype /CIDFontType2 /BaseFont /X /CIDSystemInfo 5 >>"}},
         true, "/typecheck", ""},
        {"FontFile comes first",
         {{30, font}, {31, descriptor("/FontFile 33 0 R /FontFile2 32 0 R")}, {32, "stream:|" + dejaVu},
          {33, "stream:|no program"}},
         false, "/invalidfont", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string messages;
        EXPECT_EQ(loaded(c.objects, drawnWith, c.repair, &messages), c.answer);
        if (*c.warning) EXPECT_NE(messages.find(c.warning), std::string::npos) << messages;
        else EXPECT_EQ(messages.find("Warning"), std::string::npos) << messages;
    }
}

namespace {

std::vector<uint64_t> gAnnounced;  // the key of each Encoding announced (0x1098B)

int recordAnnounced(PdfJob*, int code, void* block, size_t size) {
    struct Block {
        uint64_t identity;
        VmValue value;
    };
    if (code == 0x1098B && size == sizeof(Block)) gAnnounced.push_back(static_cast<const Block*>(block)->identity);
    return 0;
}

}  // namespace

// The devices hear of a font's Encoding under its key: the integer key of its
// object, the digest name of a direct dictionary.
TEST(PdfFontKey, TheDevicesHearOfAFontUnderItsKey) {
    PdfJob job(true);
    VmContext* ctx = job.ctx();
    job.answer = recordAnnounced;
    gAnnounced.clear();
    job.putFile("%ram%doc.pdf", pages({{"30 0 R", kHelvetica}}, kHelvetica));
    job.run("(%ram%doc.pdf) PDFfile");
    PdfFile* pf = pdfFileOf(vmArg(ctx, 0));
    const VmValue objectKey = vmInt(pdfFontKeyOf(pf, 30));
    job.run("dup 1 PDFpage");
    ASSERT_EQ(job.lastError(), "") << job.messages();
    job.run(kHelvetica);
    const VmValue direct = pdfFontDirectKey(ctx, vmArg(ctx, 0));
    job.job().clearStack();
    ASSERT_EQ(gAnnounced.size(), 2u);
    EXPECT_EQ(gAnnounced[0], uint64_t(objectKey));
    EXPECT_EQ(gAnnounced[1], uint64_t(direct));
}

// When the devices ask for it (bit 0 of the page answer), a simple font's
// dictionary keeps a copy of itself, as the file gave it, under /PDFDict.
TEST(PdfFontKey, APageAnswerKeepsTheFontsDictionary) {
    for (const int32_t answer : {0, 1}) {
        SCOPED_TRACE(answer);
        PdfJob job(true);
        VmContext* ctx = job.ctx();
        job.pushBytes(pdftest::onePage("", "/Font << /F1 30 0 R >>", {{30, kHelvetica}}));
        job.run("PDFfile");
        PdfContentState* cs = nullptr;
        ASSERT_EQ(pdfFontStateOpen(ctx, vmArg(ctx, 0), 1, &cs), 0);
        PdfContentState* before = pdfSwapCurrentState(ctx, cs);
        cs->pageAnswer = answer;
        VmPdfRef ref{{1, A_READ, VT_PDFREF, 0, 0, 0}, 30, 0};
        const VmValue font = pdfResolve(ctx, pdfFileOf(vmArg(ctx, 0)), vmVal(&ref));
        ASSERT_TRUE(vmIsType(font, VT_DICT));
        if (pdfFontStateLoad(ctx, cs, font, 30) == VM_PUSHED) job.run("");
        EXPECT_EQ(job.lastError(), "");
        const VmValue kept = dictGet(ctx, vmDictOf(font), nameFromCString(ctx, "PDFDict"));
        if (answer) {
            ASSERT_TRUE(vmIsType(kept, VT_DICT));
            EXPECT_NE(kept, font);
            EXPECT_EQ(dictGet(ctx, vmDictOf(kept), nameFromCString(ctx, "BaseFont")), nameFromCString(ctx, "Helvetica"));
        } else {
            EXPECT_EQ(kept, VM_EMPTY);
        }
        // The font made carries the dictionary as read, without the kept copy.
        job.job().clearStack();
        const std::string pdfFontDict = job.eval("currentfont /PDFFontDict get /PDFDict known");
        EXPECT_EQ(pdfFontDict, "false");
        objRelease(ctx, font);
        pdfSwapCurrentState(ctx, before);
        pdfFontStateFree(ctx, cs);
        job.job().clearStack();
    }
}

// Files of one name give one object number one key (the bridge opens every
// document under the same name): each file keeps the fonts made for it, so a
// later file's object is made from its own dictionary.
TEST(PdfFontKey, FilesOfOneNameKeepTheirOwnFonts) {
    PdfJob job(true);
    VmContext* ctx = job.ctx();
    std::vector<std::string> drawnWith;
    std::vector<int32_t> keys;
    for (const char* base : {"Helvetica", "Courier"}) {
        job.putFile("%ram%doc.pdf",
                    pdftest::onePage("", "/Font << /F1 30 0 R >>",
                                     {{30, std::string("<< /Type /Font /Subtype /Type1 /BaseFont /") + base + " >>"}}));
        job.run("(%ram%doc.pdf) PDFfile");
        ASSERT_EQ(job.lastError(), "") << job.messages();
        const VmValue file = vmArg(ctx, 0);
        PdfContentState* cs = nullptr;
        ASSERT_EQ(pdfFontStateOpen(ctx, file, 1, &cs), 0);
        PdfContentState* before = pdfSwapCurrentState(ctx, cs);
        keys.push_back(pdfFontKeyOf(pdfFileOf(file), 30));
        VmPdfRef ref{{1, A_READ, VT_PDFREF, 0, 0, 0}, 30, 0};
        const VmValue font = pdfResolve(ctx, pdfFileOf(file), vmVal(&ref));
        if (pdfFontStateLoad(ctx, cs, font, 30) == VM_PUSHED) job.run("");
        EXPECT_EQ(job.lastError(), "");
        if (vmIsHeap(font)) objRelease(ctx, font);
        drawnWith.push_back(job.eval("currentfont /FontName get"));
        pdfSwapCurrentState(ctx, before);
        pdfFontStateFree(ctx, cs);
        job.job().clearStack();
    }
    EXPECT_EQ(keys[0], keys[1]);
    EXPECT_EQ(drawnWith, (std::vector<std::string>{"-obj- /NimbusSans-Regular", "-obj- /NimbusMonoPS-Regular"}));
}

// Fonts are made when a page selects them: a font of the resources that the
// page never shows cannot fail it (gs and pdftoppm draw such a page too).
TEST(PdfFontKey, AFontThePageNeverShowsCannotFailIt) {
    const pdftest::Ran r = pdftest::run(pdftest::onePage(
        "BT /F1 10 Tf 10 10 Td (AB) Tj ET",
        "/Font << /F1 30 0 R /F2 31 0 R >>",
        {{30, kHelvetica}, {31, "<< /Type /Font /Subtype 5 /BaseFont /Courier >>"}}));
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(pdftest::count(r.trace, "\nfill\n"), 2) << r.trace;
}

// The page's end runs the purge over the buckets its fonts touched: a font of an
// object the file still has is left alone (its bucket not marked again).
TEST(PdfFontKey, APagesEndPurgesTheFontsItTouched) {
    PdfJob job(true);
    VmContext* ctx = job.ctx();
    job.putFile("%ram%doc.pdf", pages({{"30 0 R"}}, kHelvetica));
    job.run("true setglobal (%ram%doc.pdf) PDFfile dup 1 PDFpage false setglobal");
    ASSERT_EQ(job.lastError(), "") << job.messages();
    ASSERT_TRUE(pdfIsFile(vmArg(ctx, 0)));
    PdfFile* pf = pdfFileOf(vmArg(ctx, 0));
    const int bucket = pdfFontKeyOf(pf, 30) & 0xFFF;
    EXPECT_TRUE(vmIsType(fontFindByKey(ctx, pf, vmInt(pdfFontKeyOf(pf, 30))), VT_DICT));
    EXPECT_EQ(pf->fontTouched[bucket], 0);
    job.job().clearStack();
}
