// The Type 3 scaler of PCL5 pages: small Type 3 fonts enlarged with their
// glyph runs at a smaller em size, the cache of enlarged fonts, the refused
// boxes, and runs in other fonts left alone.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "customtransform.h"
#include "domclassids.h"
#include "domfonttype3.h"
#include "domglyphs.h"
#include "domgroup.h"
#include "dompage.h"
#include "domfont.h"
#include "fontlibrary.h"
#include "fonttesthelpers.h"
#include "kplstream.h"
#include "glyphsclusters.h"
#include "kplerror.h"
#include "kpltempstore.h"
#include "pcl5type3scaler.h"
#include "pdfobjects.h"
#include "roottest.h"
#include "transformstate.h"

namespace TulnOrvo::test {
namespace {

// Runs the scaler over one-run pages and compares the run that comes out with the one that went
// in. The fixture builds a Type 3 font from a chosen box, sets it in a page, sends the page
// through a custom transform around the scaler and hands back the resulting run. Tests that pass
// the same scaler to several calls share its cache between them, while a new scaler starts with an
// empty one. Identity of font pointers shows whether a font was left alone, reused or built anew.
class Type3ScalerTest : public RootTest {
protected:
    // A Type 3 font of box b with one glyph 'a' (advance 8, box 0 0 8 8) drawn by one group.
    KPL::shared_ptr<KPL::IDOMType3Font> font(const std::vector<double>& b) {
        KPL::shared_ptr<KPL::ISession> session(root.get());
        KPL::IDOMType3Font::Data record;
        record.fontDictionary = IPDFDictionary::create(f(), 2);
        // The array takes as many numbers as the caller gives, so a test can also build a box with
        // too few.
        KPL::shared_ptr<IPDFArray> box = IPDFArray::create(0, false);
        for (double v : b) box->append(IPDFReal::create(v));
        record.fontDictionary->put("FontBBox", box);
        record.tempStore = session->getTempStore();
        record.factory = f();
        auto t3 = KPL::createInstance<KPL::IDOMType3Font>(f(), KPL::DOMClassID::CDOMType3Font, &record);
        KPL::IDOMGlyph::Data g;
        // The first test fetches the enlarged glyph by this index, so the two must agree.
        g.glyphIndex = 1;
        g.unicode = U"a";
        g.bounds = {0, 0, 8, 8};
        g.advance = 8;
        g.fontAdvance = 8;
        g.glyphName = KPL::IFontLibrary::create(f())->getGlyphName("a");
        KPL::shared_ptr<KPL::IDOMGlyph> glyph = KPL::IDOMGlyph::create(f(), g);
        // The empty group stands for the glyph's drawing. It lets the first test see that the
        // original content is still there below the group the scaler adds.
        glyph->appendChild(KPL::IDOMGroup::create(f(), KPL::CTransformMatrix<double>(), nullptr));
        t3->addGlyph(glyph);
        return t3;
    }
    // A page of one run "aa" at em size 12 with an explicit advance of 50 hundredths.
    KPL::shared_ptr<KPL::IDOMFixedPage> page(const KPL::shared_ptr<KPL::IDOMFont>& withFont) {
        KPL::shared_ptr<KPL::IDOMFixedPage> p = KPL::IDOMFixedPage::create(f(), 816, 1056);
        KPL::shared_ptr<KPL::IDOMGlyphs> run = KPL::IDOMGlyphs::create(
            f(), KPL::KPLString(u"aa"), 12.0, {10, 20}, nullptr, withFont, 0, 0, KPL::CTransformMatrix<double>(),
            nullptr, 1.0f);
        // The glyph index before the first comma is left out. 50, 5 and 2 are the advance and the
        // two offsets that the first test reads back, and the second glyph has no entry of its
        // own.
        run->setIndices(KPL::KPLSysString(",50,5,2;"));
        p->appendChild(run);
        return p;
    }
    KPL::shared_ptr<KPL::IDOMGlyphs> scaled(CType3ScalerTransformImplementation& scaler,
                                             const KPL::shared_ptr<KPL::IDOMFixedPage>& p) {
        // The scaler belongs to the caller and is only passed by address, so it must outlive the
        // transform made here.
        KPL::shared_ptr<ICustomTransform> t =
            ICustomTransform::create(root, &scaler, nullptr, false, false, false, false, false, false, false, false);
        KPL::shared_ptr<KPL::IDOMNode> out;
        bool changed = false;
        t->transform(out, p, &changed, true, CTransformState());
        // Null comes back when the transform yields no page or the page's first child is not a
        // glyph run.
        return out ? KPL::dynamicCast<KPL::IDOMGlyphs>(out->getFirstChild()) : nullptr;
    }
    static std::vector<double> boxOf(const KPL::shared_ptr<KPL::IDOMFont>& f) {
        KPL::CKPLVector<double> b;
        auto t3 = KPL::dynamicCast<KPL::IDOMType3Font>(f);
        // A font of another kind gives an empty vector, which fails the caller's size check before
        // an element is read.
        if (!t3) return {};
        KPL::dynamicCast<IPDFArray>(t3->getFontDictionary()->get("FontBBox"))->getNumbers(b);
        return std::vector<double>(b.begin(), b.end());
    }
};

TEST_F(Type3ScalerTest, SmallFontsAreEnlargedAtASmallerEmSize) {
    struct Case {
        std::vector<double> box;
        double s;  // 0: left alone
    };
    // The expected factors equal 100 over the shorter side: 100 / 16 = 6.25 and 100 / 50 = 2,
    // although the second box is 200 wide. Boxes whose shorter side is 100 or more stay as they
    // are, and so does one of zero width, which has no usable factor.
    const Case cases[] = {{{0, 0, 16, 16}, 6.25}, {{0, 0, 200, 50}, 2}, {{0, 0, 100, 100}, 0}, {{0, 0, 200, 300}, 0},
                          {{0, 0, 0, 16}, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.box[2]);
        CType3ScalerTransformImplementation scaler(root);
        KPL::shared_ptr<KPL::IDOMType3Font> source = font(c.box);
        KPL::shared_ptr<KPL::IDOMGlyphs> run = scaled(scaler, page(source));
        ASSERT_TRUE(run);
        if (c.s == 0) {
            EXPECT_EQ(run->getFont().get(), source.get());
            EXPECT_EQ(run->getFontRenderingEmSize(), 12.0);
            continue;
        }
        // The enlarged font must be a new object, since other runs may still use the source font
        // at its own size.
        ASSERT_NE(run->getFont().get(), source.get());
        const std::vector<double> box = boxOf(run->getFont());
        ASSERT_EQ(box.size(), 4u);
        for (size_t k = 0; k < 4; ++k) EXPECT_NEAR(box[k], c.box[k] * c.s, 1e-9);
        // For the 16 unit box the size drops to 12 / 6.25 = 1.92 while the advance grows to 50 *
        // 6.25 = 312.5. Their product is 600, as 50 * 12 was, so the text keeps its place.
        EXPECT_NEAR(run->getFontRenderingEmSize(), 12.0 / c.s, 1e-9);
        // Advances and offsets in ems grow by s: the run keeps its positions.
        KPL::shared_ptr<KPL::IGlyphsClusters> clusters = run->getClusters();
        ASSERT_GE(clusters->getCount(), 1u);
        const KPL::CIndicesGlyph& g = clusters->getCluster(0).glyphs[0];
        EXPECT_NEAR(g.advance, 50 * c.s, 1e-3);
        EXPECT_NEAR(g.uOffset, 5 * c.s, 1e-3);
        EXPECT_NEAR(g.vOffset, 2 * c.s, 1e-3);
        // The glyph's metrics grow by s, its procedure in a group scaled by s.
        auto t3 = KPL::dynamicCast<KPL::IDOMType3Font>(run->getFont());
        KPL::shared_ptr<KPL::IDOMGlyph> glyph = t3->getGlyphByID(1);
        EXPECT_NEAR(glyph->getAdvanceX(), 8 * c.s, 1e-9);
        EXPECT_NEAR(glyph->getBox().width, 8 * c.s, 1e-9);
        auto group = KPL::dynamicCast<KPL::IDOMGroup>(glyph->getFirstChild());
        ASSERT_TRUE(group);
        // The scale has no translation, so the drawing grows about the glyph's origin, in step
        // with its metrics.
        EXPECT_EQ(group->getTransform(), KPL::CTransformMatrix<double>(c.s, 0, 0, c.s, 0, 0));
        EXPECT_TRUE(group->getFirstChild());
    }
}

TEST_F(Type3ScalerTest, EnlargedFontsAreCachedPerSourceFont) {
    CType3ScalerTransformImplementation scaler(root);
    EXPECT_EQ(scaler.cacheCostLimit(), 25u);
    KPL::shared_ptr<KPL::IDOMType3Font> small = font({0, 0, 16, 16}), other = font({0, 0, 10, 10});
    KPL::shared_ptr<KPL::IDOMFont> first = scaled(scaler, page(small))->getFont();
    // The page is new but the source font is the same object, so the enlarged font has to come
    // from the cache.
    EXPECT_EQ(scaled(scaler, page(small))->getFont().get(), first.get());
    EXPECT_NE(scaled(scaler, page(other))->getFont().get(), first.get());
    // Using another font in between does not push the first one out while the limit is 25.
    EXPECT_EQ(scaled(scaler, page(small))->getFont().get(), first.get());
    // With room for one, alternating fonts builds a new enlarged font at every switch.
    ScopedEnv one("ORVO_PCL5_TYPE3_SCALED_CACHE_SIZE", "1");
    CType3ScalerTransformImplementation tight(root);
    EXPECT_EQ(tight.cacheCostLimit(), 1u);
    // Holding this font keeps its address taken. Otherwise a rebuilt font could land at the same
    // address and the pointer comparison below would mean nothing.
    KPL::shared_ptr<KPL::IDOMFont> a = scaled(tight, page(small))->getFont();
    scaled(tight, page(other));
    EXPECT_NE(scaled(tight, page(small))->getFont().get(), a.get());
    // A negative size is not taken as a limit, and the default of 25 applies again.
    ScopedEnv refused("ORVO_PCL5_TYPE3_SCALED_CACHE_SIZE", "-3");
    EXPECT_EQ(CType3ScalerTransformImplementation(root).cacheCostLimit(), 25u);
}

TEST_F(Type3ScalerTest, BoxesThatCannotBeReadAndOtherFonts) {
    CType3ScalerTransformImplementation scaler(root);
    // Three numbers: error 124.
    try {
        scaled(scaler, page(font({0, 0, 16})));
        ADD_FAILURE() << "no error";
    } catch (const KPL::CKPLError& e) {
        EXPECT_EQ(e.getErrorCode(), KPL::KPL_ERR_PCL5);
        EXPECT_EQ(std::string(KPL::toUTF8SysString(e.getParameter(0)).c_str()), "Invalid Font Bounding Box found");
    }
    // No box array: left alone.
    KPL::shared_ptr<KPL::ISession> session(root.get());
    KPL::IDOMType3Font::Data record;
    record.fontDictionary = IPDFDictionary::create(f(), 2);
    // An integer stands where the array belongs. Unlike an array of the wrong length, this raises
    // no error and the run keeps its font.
    record.fontDictionary->put("FontBBox", IPDFInteger::create(3));
    record.tempStore = session->getTempStore();
    record.factory = f();
    auto boxless = KPL::createInstance<KPL::IDOMType3Font>(f(), KPL::DOMClassID::CDOMType3Font, &record);
    ASSERT_TRUE(boxless);
    EXPECT_EQ(scaled(scaler, page(boxless))->getFont().get(), boxless.get());
    // A run in an OpenType font passes unchanged.
    KPL::shared_ptr<KPL::IDOMFont> open =
        KPL::IDOMFontOpenType::create(f(), KPL::IInputStream::createFromFile(f(), KPL::test::nimbusSans()));
    ASSERT_TRUE(open);
    KPL::shared_ptr<KPL::IDOMGlyphs> run = scaled(scaler, page(open));
    EXPECT_EQ(run->getFont().get(), open.get());
    EXPECT_EQ(run->getFontRenderingEmSize(), 12.0);
}

}  // namespace
}  // namespace TulnOrvo::test
