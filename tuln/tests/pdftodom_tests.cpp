// The PDF-to-DOM job without a file and the base-35 fonts its conversion uses.
#include <gtest/gtest.h>

#include <string>

#include <ft2build.h>
#include FT_FREETYPE_H

#include "domfont.h"
#include "fontlibrary.h"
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
    instance->endJob();
    EXPECT_EQ(instance->getJobState(), CTulnInstance::eIdle);
    EXPECT_EQ(errorCodeOf([&] { instance->findBase35Font("Helvetica"); }), KPL_ERR_UNDEFINED);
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
