// The PDF-to-DOM job without a file and the base-35 fonts its conversion uses.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include <ft2build.h>
#include FT_FREETYPE_H

#include "domfont.h"
#include "fontlibrary.h"
#include "formfonts.h"
#include "tulninstanceimpl.h"
#include "tulnorvo.h"
#include "tulntest.h"

namespace KPL::test {
namespace {

class PdfToDomTest : public BridgeTest {
protected:
    shared_ptr<TulnOrvo::ITulnOrvo> root = TulnOrvo::ITulnOrvo::create("", "", {});
    shared_ptr<CTulnInstance> instance = CTulnInstance::create(shared_ptr<ISession>(root));
};

TEST_F(PdfToDomTest, TheJobAndItsBase35Fonts) {
    // Outside a PDF-to-DOM job the lookup is undefined.
    EXPECT_EQ(errorCodeOf([&] { instance->findBase35Font("Helvetica"); }), KPL_ERR_UNDEFINED);
    instance->beginPDFToDOMJob(nullptr);
    EXPECT_EQ(instance->getJobState(), CTulnInstance::ePDFToDOM);
    // A second job cannot begin over it.
    EXPECT_EQ(errorCodeOf([&] { instance->beginPDFToDOMJob(nullptr); }), KPL_ERR_UNDEFINED);
    struct Case {
        const char* name;
        int error;
    };
    const Case cases[] = {
        {"No-Such-Font", KPL_ERR_FONT_PROCESSING},
        {"", KPL_ERR_FONT_PROCESSING},
        // Bytes that would end the string reach the operator as a name.
        {"a) pop (b", KPL_ERR_FONT_PROCESSING},
        {"back\\slash\n", KPL_ERR_FONT_PROCESSING},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(errorCodeOf([&] { instance->findBase35Font(c.name); }), c.error);
        EXPECT_EQ(instance->getJobState(), CTulnInstance::ePDFToDOM);
    }
    // A standard name answers the DOM font the conversion draws it with: the installed standard
    // fonts carry names of their own.
    const std::pair<const char*, const char*> found[] = {{"Helvetica", "NimbusSans-Regular"},
                                                         {"Times-Roman", "NimbusRoman-Regular"},
                                                         {"Courier-Bold", "NimbusMonoPS-Bold"},
                                                         {"Symbol", "StandardSymbolsPS"}};
    for (const auto& [standard, fontName] : found) {
        SCOPED_TRACE(standard);
        shared_ptr<IDOMFontOpenType> font;
        try {
            font = instance->findBase35Font(standard);
        } catch (const IKPLError& e) {
            FAIL() << e.what();
        }
        ASSERT_TRUE(font);
        const KPLSysString name = font->getName();
        EXPECT_EQ(std::string(name.data(), name.size()), fontName);
        EXPECT_TRUE(font->isEmbedded());
        EXPECT_EQ(instance->getJobState(), CTulnInstance::ePDFToDOM);
    }
    instance->endJob();
    EXPECT_EQ(instance->getJobState(), CTulnInstance::eIdle);
    EXPECT_EQ(errorCodeOf([&] { instance->findBase35Font("Helvetica"); }), KPL_ERR_UNDEFINED);
}

// The W array as text: integers and bracketed runs.
std::string widthsText(const shared_ptr<TulnOrvo::IPDFArray>& a) {
    std::string t;
    for (uint32_t i = 0; i < a->getSize(); ++i) {
        const shared_ptr<TulnOrvo::IPDFObject> o = a->get(i);
        if (!t.empty()) t += ' ';
        if (auto n = dynamicCast<TulnOrvo::IPDFInteger>(o)) t += std::to_string(n->getValue());
        else if (auto r = dynamicCast<TulnOrvo::IPDFArray>(o)) t += "[" + widthsText(r) + "]";
        else t += "?";
    }
    return t;
}

TEST_F(PdfToDomTest, CIDWidthsArrays) {
    struct Case {
        std::vector<CIDWidthEntry> table;
        std::string text;
    };
    std::vector<CIDWidthEntry> long25;
    for (int32_t c = 10; c < 35; ++c) long25.push_back({c, c, float(c)});
    const Case cases[] = {
        {{{1, 1, 332.031f}, {2, 2, 312.5f}, {5, 9, 500}}, "1 [332 313] 5 9 500"},
        {{{1, 95, 500}, {97, 97, 500}, {99, 105, 500}, {107, 107, 500}}, "1 95 500 97 [500] 99 105 500 107 [500]"},
        // A gap or a range ends a run.
        {{{3, 3, 1}, {4, 4, 2}, {6, 6, 3}, {7, 8, 4}, {9, 9, 5}}, "3 [1 2] 6 [3] 7 8 4 9 [5]"},
        // At most 20 widths a run.
        {long25, "10 [10 11 12 13 14 15 16 17 18 19 20 21 22 23 24 25 26 27 28 29] 30 [30 31 32 33 34]"},
        {{{2147483647, 2147483647, 1}, {-2147483647 - 1, -2147483647 - 1, 2}}, "2147483647 [1] -2147483648 [2]"},
        {{{1, 1, NAN}, {2, 2, 1e30f}, {3, 3, -0.5f}}, "1 [0 0 0]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const shared_ptr<TulnOrvo::IPDFArray> w = makeCIDWidthsArray(f(), c.table.data(), c.table.size());
        ASSERT_TRUE(w);
        EXPECT_EQ(widthsText(w), c.text);
    }
    const CIDWidthEntry one{1, 1, 1};
    EXPECT_FALSE(makeCIDWidthsArray(nullptr, &one, 1));
    EXPECT_FALSE(makeCIDWidthsArray(f(), nullptr, 0));
    EXPECT_EQ(widthsText(makeCIDWidthsArray(f(), &one, 0)), "");
}

TEST_F(PdfToDomTest, DeletingFonts) {
    // An empty name does nothing, even inside another job.
    instance->beginPDFToDOMJob(nullptr);
    EXPECT_EQ(errorCodeOf([&] { instance->deleteFont("", "fonts", "cid"); }), 0);
    EXPECT_EQ(instance->getJobState(), CTulnInstance::ePDFToDOM);
    EXPECT_EQ(errorCodeOf([&] { instance->deleteFont("Font", "fonts", ""); }), KPL_ERR_UNDEFINED);
    instance->endJob();
    EXPECT_EQ(errorCodeOf([&] { instance->deleteFont("", "", ""); }), 0);
    EXPECT_EQ(instance->getJobState(), CTulnInstance::eIdle);
}

TEST_F(PdfToDomTest, TheCJKFallbackFontIsTheFaceOfTheROM) {
    EXPECT_EQ(errorCodeOf([&] { instance->getCJKFallbackFont(); }), KPL_ERR_UNDEFINED);
    instance->beginPDFToDOMJob(nullptr);
    shared_ptr<IDOMFontOpenType> font = instance->getCJKFallbackFont();
    ASSERT_TRUE(font);
    // The same face as the file the ROM was packed from.
    FT_Library library = nullptr;
    ASSERT_EQ(FT_Init_FreeType(&library), 0);
    FT_Face face = nullptr;
    ASSERT_EQ(FT_New_Face(library, "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc", 0, &face), 0);
    const long glyphs = face->num_glyphs;
    FT_Done_Face(face);
    FT_Done_FreeType(library);
    shared_ptr<IFontLibrary> fonts = IFontLibrary::create(root.get());
    EXPECT_EQ(long(fonts->getNumGlyphs(font, 0)), glyphs);
    EXPECT_GT(glyphs, 20000);
    // Twice in one job: the binding of the first copy is gone.
    EXPECT_TRUE(instance->getCJKFallbackFont());
    instance->endJob();
}

}  // namespace
}  // namespace KPL::test
