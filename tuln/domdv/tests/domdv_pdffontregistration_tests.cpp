// What the PDF font loader registers with the device for each font before
// it is used: its ToUnicode map (the stream, the name Identity-H, or the
// interpreter's UCS2 map of a composite font's character collection) and
// its Encoding, under the identity of the interpreter font it made.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "domglyphs.h"
#include "dompage.h"

#include "devices.h"
#include "domdvdevice.h"
#include "fonts.h"
#include "pdffixture.h"
#include "pdfobjectaccessor.h"
#include "pdfread.h"
#include "tulninstanceimpl.h"
#include "vmcore.h"
#include "vmnames.h"

namespace KPL::test {
namespace {

// The text of each glyph run of the page, in order.
std::vector<std::u16string> runTexts(const shared_ptr<IDOMNode>& node) {
    std::vector<std::u16string> out;
    for (shared_ptr<IDOMNode> c = node ? node->getFirstChild() : nullptr; c; c = c->getNextSibling()) {
        if (auto g = dynamicCast<IDOMGlyphs>(c)) {
            const KPLString t = g->getUnicodeString();
            out.emplace_back(t.data(), t.size());
        }
        for (const std::u16string& t : runTexts(c)) out.push_back(t);
    }
    return out;
}

TEST_F(PdfFixtureTest, TheRegisteredToUnicodeMapAndEncodingGiveTheRunsTheirText) {
    PdfFixture fx;
    fx.content = "BT /F1 12 Tf 10 10 Td (AB) Tj /F2 12 Tf <0022> Tj /F3 12 Tf <CA> Tj /F4 12 Tf (C) Tj ET";
    fx.resources = "/Font << /F1 5 0 R /F2 8 0 R /F3 10 0 R /F4 11 0 R >>";
    fx.objects = {
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding 6 0 R /ToUnicode 7 0 R >>",
        "<< /BaseEncoding /WinAnsiEncoding /Differences [66 /Beta] >>",
        PdfFixture::streamObject("", "1 beginbfchar <41> <0391> endbfchar"),
        // Without a ToUnicode entry: the UCS2 map of the collection, keyed by CID (34 is A).
        "<< /Type /Font /Subtype /Type0 /BaseFont /Mincho /Encoding /Identity-H /DescendantFonts [9 0 R] >>",
        "<< /Type /Font /Subtype /CIDFontType0 /BaseFont /Mincho /CIDSystemInfo << /Registry (Adobe) /Ordering "
        "(Japan1) /Supplement 2 >> /DW 1000 >>",
        // The name Identity-H: each code is its own text (202 is space by its glyph name).
        "<< /Type /Font /Subtype /Type1 /BaseFont /Courier /ToUnicode /Identity-H /Encoding /MacRomanEncoding >>",
        // A bad map gives the font none: the glyph name's text.
        "<< /Type /Font /Subtype /Type1 /BaseFont /Times-Roman /ToUnicode 12 0 R >>",
        PdfFixture::streamObject("", "2 beginbfchar <43> <0044> <44> <45> endbfchar"),
    };
    shared_ptr<IDOMFixedPage> p = page(fx);
    ASSERT_TRUE(p);
    EXPECT_EQ(runTexts(p), (std::vector<std::u16string>{u"\u0391\u0392", u"A", u"\u00CA", u"C"}));
}

}  // namespace
}  // namespace KPL::test
