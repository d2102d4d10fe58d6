// Text of PDF files through the translator: the fonts the reader makes carry their PDF font
// dictionary, and a .notdef code of a simple font keeps the width the PDF's Widths give it.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "pdfread.h"
#include "xlatjobfixture.h"
#include "xlatrender.h"

namespace {

const bool kPdfInstalled = [] {
    pdfReadInstall();
    return true;
}();

// A one-page letter PDF showing code 1 alone, then (A\005B), in a non-embedded Times-Roman with the
// given Widths (codes 1 and 5 are .notdef in its encoding).
std::string notdefPdf(int firstChar, const std::string& widths) {
    const std::string content = "BT /F1 48 Tf 72 700 Td (\\001) Tj ET BT /F1 48 Tf 72 600 Td (A\\005B) Tj ET";
    std::vector<std::string> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Count 1 /Kids [3 0 R] >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 5 0 R >> >> "
        "/Contents 4 0 R >>",
        "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
        "<< /Type /Font /Subtype /Type1 /BaseFont /Times-Roman /FirstChar " + std::to_string(firstChar) +
            " /Widths [" + widths + "] /FontDescriptor 6 0 R >>",
        "<< /Type /FontDescriptor /FontName /Times-Roman /Flags 34 /FontBBox [-168 -218 1000 898] /ItalicAngle 0 "
        "/Ascent 683 /Descent -217 /CapHeight 662 /StemV 84 /MissingWidth 250 >>",
    };
    std::string out = "%PDF-1.4\n";
    std::vector<size_t> offsets;
    for (size_t i = 0; i < objects.size(); ++i) {
        offsets.push_back(out.size());
        out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const size_t xref = out.size();
    out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    char line[32];
    for (size_t o : offsets) {
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", o);
        out += line;
    }
    out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    return out;
}

std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (unsigned char c : bytes) s += digits[c >> 4], s += digits[c & 15];
    return s;
}

// The hsbw width of each CharStrings entry of the first Type 1 font written (eexec in hexadecimal,
// lenIV 0), by glyph name.
std::map<std::string, int> writtenWidths(const std::string& doc) {
    std::map<std::string, int> widths;
    const size_t at = doc.find("currentfile eexec\n");
    if (at == std::string::npos) return widths;
    std::string plain;
    uint16_t r = 55665;
    int high = -1;
    for (size_t k = at + 18; k < doc.size(); ++k) {
        const char c = doc[k];
        if (c == '\n' || c == '\r') continue;
        if (!std::isxdigit(uint8_t(c))) break;
        const int v = std::isdigit(uint8_t(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
        if (high < 0) {
            high = v;
            continue;
        }
        const uint8_t b = uint8_t(high * 16 + v);
        high = -1;
        plain += char(b ^ (r >> 8));
        r = uint16_t((b + r) * 52845u + 22719u);
    }
    // Entries "/name length -| bytes".
    for (size_t k = plain.find("/CharStrings"); k != std::string::npos && k < plain.size();) {
        const size_t slash = plain.find('/', k + 1);
        if (slash == std::string::npos) break;
        const size_t sp = plain.find(' ', slash);
        const size_t rd = plain.find(" -| ", sp);
        if (sp == std::string::npos || rd == std::string::npos) break;
        const std::string name = plain.substr(slash + 1, sp - slash - 1);
        const size_t n = size_t(std::atoi(plain.c_str() + sp + 1));
        const size_t start = rd + 4;
        if (start + n > plain.size()) break;
        uint16_t q = 4330;
        std::vector<int> v;
        std::vector<uint8_t> p;
        for (size_t j = 0; j < n; ++j) {
            const uint8_t b = uint8_t(plain[start + j]);
            p.push_back(uint8_t(b ^ (q >> 8)));
            q = uint16_t((b + q) * 52845u + 22719u);
        }
        for (size_t j = 0; j < p.size() && p[j] >= 32 && v.size() < 2;) {
            const uint8_t b = p[j];
            if (b <= 246) v.push_back(b - 139), j += 1;
            else if (b <= 250 && j + 1 < p.size()) v.push_back((b - 247) * 256 + p[j + 1] + 108), j += 2;
            else if (b <= 254 && j + 1 < p.size()) v.push_back(-(b - 251) * 256 - p[j + 1] - 108), j += 2;
            else break;
        }
        if (v.size() == 2) widths[name] = v[1];
        k = start + n;
    }
    return widths;
}

// A .notdef code outside the Widths (1) and one within them (5, width 600) of a Times-Roman the
// PDF does not embed: code 0's .notdef takes code 1's width, code 5 becomes a glyph of its own with
// the PDF's width, and the translation renders as the PDF lays the text out.
TEST(XlatPdfText, NotdefCodesKeepThePdfWidths) {
    ASSERT_TRUE(kPdfInstalled);
    xlattest::Instance in;
    gfxtest::defineStringFile(in.ctx());
    std::string pdfWidths = "600";
    for (int c = 6; c <= 64; ++c) pdfWidths += " 0";
    const std::string pdf = notdefPdf(5, pdfWidths + " 722 667");
    const std::string said = in.translate("xlat;filename=%kpl%out.ps;temp=%temp%xt;width=8.5;height=11;allfonts",
                                          "<" + hex(pdf) + "> _strfile PDFfile 1 PDFpage showpage\n");
    EXPECT_EQ(said, "");
    const std::string doc = in.file("out.ps");
    EXPECT_NE(doc.find(" 5/g05 ,,"), std::string::npos) << doc;
    EXPECT_NE(doc.find(" /g05 600 ;"), std::string::npos) << doc;
    const std::map<std::string, int> widths = writtenWidths(doc);
    ASSERT_EQ(widths.count(".notdef"), 1u) << doc;
    EXPECT_EQ(widths.at(".notdef"), 250);  // code 1's width, the program's own
    EXPECT_EQ(widths.count("g05"), 1u);
    xlattest::expectValidDocument(doc);
    // The page as the PDF lays it out: code 5 advances by its 600 units, code 1's line paints nothing
    // (the PDF shown by gs advances its .notdef codes otherwise).
    xlattest::expectRendersLikeTheJob("/Times-Roman findfont 48 scalefont setfont 72 600 moveto (A) show "
                                      "28.8 0 rmoveto (B) show showpage",
                                      doc);
}

}  // namespace
