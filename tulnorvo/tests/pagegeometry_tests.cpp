// Page geometry: size and boxes from content, metadata or source, rotation,
// the media box and what moves with it, and the user unit.
#include "annotationsimpl.h"
#include "domgroup.h"
#include "page.h"
#include "roottest.h"

namespace TulnOrvo::test {
namespace {

// Checks the geometry of single pages served by a fake source. Two systems meet here: PDF media
// boxes are in points, 72 to the inch with y going up, while page size and the other boxes are in
// DOM units, 96 to the inch with y going down from the top edge. Until content is loaded the
// answers come from the metadata; afterwards the content answers, so a setter has to change both.
// The tests go from reading sizes and boxes to rotation, the media box with all that moves along
// with it, and the user unit.
class GeometryTest : public RootTest {
protected:
    KPL::shared_ptr<IPage> pageOf(const FakePage& fp) {
        auto source = KPL::makeObject<CFakeSource>(f(), std::vector<FakePage>{fp});
        return sourcePage(root, source, 0);
    }
    static CPage* impl(const KPL::shared_ptr<IPage>& p) { return dynamic_cast<CPage*>(p.get()); }
};

TEST_F(GeometryTest, SizeAndBoxesInDOMUnits) {
    FakePage fp = letterPage();
    fp.boxes.cropBox = KPL::RectTmpl<double>(48, 48, 720, 960);  // [36 36 576 756] in [0 0 612 792]
    fp.boxes.trimBox = KPL::RectTmpl<double>(60, 60, 600, 900);
    KPL::shared_ptr<IPage> p = pageOf(fp);
    // The record holds the media box in points, so the size is converted: 612 * 96 / 72 = 816. The
    // crop and trim boxes are stored in DOM units already and come back as they are.
    EXPECT_DOUBLE_EQ(p->getWidth(), 816.0);
    EXPECT_DOUBLE_EQ(p->getHeight(), 1056.0);
    const KPL::RectTmpl<double> crop = p->getCropBox();
    EXPECT_EQ(crop.x, 48);
    EXPECT_EQ(crop.y, 48);
    EXPECT_EQ(crop.width, 720);
    EXPECT_EQ(crop.height, 960);
    EXPECT_EQ(p->getTrimBox().width, 600);
    EXPECT_EQ(p->getBleedBox().width, 720);  // unset: the crop box
    EXPECT_EQ(p->getArtBox().height, 960);
    EXPECT_FALSE(p->isLoaded());  // all from the source
    // With content loaded, the content answers.
    p->getContent()->setCropBox(KPL::RectTmpl<double>(1, 2, 3, 4));
    EXPECT_EQ(p->getCropBox().width, 3);
    // A page without any box answers its size.
    KPL::shared_ptr<IPage> bare = pageOf(letterPage());
    const KPL::RectTmpl<double> whole = bare->getCropBox();
    EXPECT_EQ(whole.x, 0);
    EXPECT_EQ(whole.width, 816);
    EXPECT_EQ(whole.height, 1056);
    EXPECT_EQ(bare->getBleedBox().width, 816);
}

TEST_F(GeometryTest, Rotation) {
    // Angles are brought into 0 to 270: 450 - 360 = 90, and -90 + 360 = 270. The remainder of a
    // negative number is negative in C++, so it has to be lifted by 360. Anything but a multiple
    // of 90 is refused and leaves the stored 0.
    const struct {
        int32_t in;
        int32_t stored;
        int error;
    } cases[] = {{-90, 270, 0}, {450, 90, 0}, {0, 0, 0}, {-720, 0, 0}, {180, 180, 0},
                 {45, 0, KPL::KPL_ERR_BAD_ARGUMENTS}, {91, 0, KPL::KPL_ERR_BAD_ARGUMENTS}};
    for (const auto& c : cases) {
        KPL::shared_ptr<IPage> p = pageOf(letterPage());
        EXPECT_EQ(errorCodeOf([&] { p->setRotate(c.in); }), c.error) << c.in;
        EXPECT_EQ(p->getRotate(), c.stored) << c.in;
    }
    // With content loaded, the content's property is set too.
    KPL::shared_ptr<IPage> p = pageOf(letterPage());
    KPL::shared_ptr<KPL::IDOMFixedPage> content = p->getContent();
    EXPECT_EQ(p->getRotate(), 0);  // no property: 0
    p->setRotate(90);
    KPL::PValue v;
    ASSERT_TRUE(content->getProperty("Rotate", v));
    EXPECT_EQ(v.getInt(), 90);
    EXPECT_EQ(p->getRotate(), 90);
}

TEST_F(GeometryTest, MediaBoxInAndOut) {
    KPL::shared_ptr<IPage> p = pageOf(letterPage());
    PDFBox m = p->getMediaBox();
    EXPECT_EQ(m.left, 0);
    EXPECT_EQ(m.bottom, 0);
    EXPECT_EQ(m.top, 792);
    EXPECT_EQ(m.right, 612);
    // The members of PDFBox run left, bottom, top, right, with top before right. This one
    // therefore has left 612, bottom 792, top 0 and right 0.
    p->setMediaBox(PDFBox{612, 792, 0, 0});  // reversed corners set the same box
    m = p->getMediaBox();
    EXPECT_EQ(m.right, 612);
    EXPECT_EQ(m.top, 792);
    std::string text;
    // Top equals bottom here, so the box is 40 wide but has no height; one empty direction is
    // enough for a refusal.
    EXPECT_EQ(errorCodeOf([&] { p->setMediaBox(PDFBox{10, 10, 10, 50}); }, &text), KPL::KPL_ERR_BAD_ARGUMENTS);
    EXPECT_NE(text.find("Empty media box passed to IPage::setMediaBox()"), std::string::npos) << text;
    // NaN makes every ordered comparison false, so a test such as top <= bottom alone would let it
    // through.
    EXPECT_EQ(errorCodeOf([&] { p->setMediaBox(PDFBox{0, 0, std::nan(""), 10}); }), KPL::KPL_ERR_BAD_ARGUMENTS);
    PDFBox b{5, 9, 1, 2};
    // Each pair is put in order on its own: left 5 and right 2 change places, and so do bottom 9
    // and top 1.
    b.normalise();
    EXPECT_EQ(b.left, 2);
    EXPECT_EQ(b.right, 5);
    EXPECT_EQ(b.bottom, 1);
    EXPECT_EQ(b.top, 9);
}

TEST_F(GeometryTest, MovingTheCornerMovesBoxesAnnotationsAndContent) {
    FakePage fp = letterPage();
    fp.boxes.cropBox = KPL::RectTmpl<double>(100, 100, 200, 200);
    fp.children = 1;  // one group
    KPL::shared_ptr<IPage> p = pageOf(fp);
    // Content is loaded before the box changes, so the change has to reach it at once and not at a
    // later fetch.
    KPL::shared_ptr<KPL::IDOMFixedPage> content = p->getContent();
    KPL::shared_ptr<IAnnotation> annotation = makeSquareAnnotation(root, KPL::RectTmpl<double>(10, 20, 30, 40));
    // An annotation never read from a dictionary holds the empty rectangle.
    KPL::shared_ptr<IAnnotation> unset = KPL::makeObject<CAnnotation>();
    impl(p)->getWritablePageLevelMetadata()->annotations.push_back(annotation);
    impl(p)->getWritablePageLevelMetadata()->annotations.push_back(unset);
    // (0, 0) to (36, 36), the top-right corner kept: everything moves 48 left.
    p->setMediaBox(PDFBox{36, 36, 792, 612});
    // The left edge moves by 36 points, which is 36 * 96 / 72 = 48 units, and 10 - 48 = -38. y
    // stays because it is measured from the top edge, still at 792.
    EXPECT_NEAR(annotation->getRect().x, -38.0, 1e-9);
    EXPECT_NEAR(annotation->getRect().y, 20.0, 1e-9);
    // The negative size marks the rectangle as empty. It must not be shifted, or it would no
    // longer equal that mark.
    EXPECT_EQ(unset->getRect(), KPL::RectTmpl<double>(0, 0, -1, -1));
    EXPECT_DOUBLE_EQ(impl(p)->getPageLevelMetadata()->boxes.cropBox.x, 52.0);
    EXPECT_DOUBLE_EQ(content->getCropBox().x, 52.0);
    // 612 - 36 = 576 points are 768 units, and 792 - 36 = 756 points are 1008.
    EXPECT_DOUBLE_EQ(content->getWidth(), 768.0);
    EXPECT_DOUBLE_EQ(content->getHeight(), 1008.0);
    auto* group = dynamic_cast<KPL::IDOMGroup*>(content->getFirstChild().get());
    ASSERT_TRUE(group);
    EXPECT_EQ(content->getFirstChild().get(), content->getLastChild().get());  // not wrapped again
    EXPECT_DOUBLE_EQ(group->getTransform().dx, -48.0);
    // The top edge moving up moves everything down in DOM space.
    p->setMediaBox(PDFBox{36, 36, 828, 612});
    // The top rises from 792 to 828, 36 points or 48 units, so content must move down by that much
    // to stay in place.
    EXPECT_DOUBLE_EQ(group->getTransform().dy, 48.0);
    // A page without children gets an empty group.
    KPL::shared_ptr<IPage> empty = pageOf(letterPage());
    KPL::shared_ptr<KPL::IDOMFixedPage> c2 = empty->getContent();
    empty->setMediaBox(PDFBox{72, 0, 792, 612});
    ASSERT_TRUE(c2->getFirstChild());
    EXPECT_FALSE(c2->getFirstChild()->hasChildren());
    EXPECT_EQ(errorCodeOf([&] { impl(empty)->updateContentForMediaBoxChange(1, 1, 0, 10); }), KPL::KPL_ERR_BAD_ARGUMENTS);
    // Changing the media box does not make the page edited, so the release really drops the
    // content. The next call has usable arguments and fails only because there is nothing to
    // update.
    empty->releaseContent();
    std::string text;
    EXPECT_EQ(errorCodeOf([&] { impl(empty)->updateContentForMediaBoxChange(1, 1, 5, 10); }, &text),
              KPL::KPL_ERR_GENERAL);
    EXPECT_NE(text.find("Content not present"), std::string::npos);
}

TEST_F(GeometryTest, UserUnitTable) {
    // A side may be 200 inches at most. For a longer one the unit becomes the larger side divided
    // by 200, rounded up: 300 / 200 = 1.5 gives 2, and 1000 / 200 gives 5. A larger unit already
    // set is kept, and one below 1 is an error. Without scaling the answer is 1, or an error if
    // the page is too large.
    const struct {
        double widthInches;
        double heightInches;
        float userUnit;
        bool noScaling;
        float result;
        int error;
    } cases[] = {
        {8.5, 11, 1.0f, false, 1.0f, 0},
        {8.5, 11, 3.0f, false, 3.0f, 0},
        {8.5, 11, 3.0f, true, 1.0f, 0},
        {8.5, 11, 0.5f, false, 0, KPL::KPL_ERR_GENERAL},
        {300, 100, 1.0f, false, 2.0f, 0},
        {300, 100, 2.0f, false, 2.0f, 0},
        {300, 100, 1.0f, true, 0, KPL::KPL_ERR_PAGE_TOO_LARGE},
        {200, 200, 1.0f, false, 1.0f, 0},  // exactly the largest side
        {1000, 50, 1.0f, false, 5.0f, 0},
        {300, 100, -2.0f, false, 0, KPL::KPL_ERR_GENERAL},
    };
    for (const auto& c : cases) {
        FakePage fp;
        fp.boxes.mediaBox = KPL::RectTmpl<double>(0, 0, c.widthInches * 72, c.heightInches * 72);
        fp.boxes.userUnit = c.userUnit;
        KPL::shared_ptr<IPage> p = pageOf(fp);
        float got = 0;
        const int e = errorCodeOf([&] { got = p->getUserUnit(c.noScaling); });
        EXPECT_EQ(e, c.error) << c.widthInches << " " << c.userUnit;
        // After an error nothing was assigned to got, so the result is compared only for calls
        // that succeeded.
        if (!e) { EXPECT_FLOAT_EQ(got, c.result) << c.widthInches << " " << c.userUnit; }
    }
}

}  // namespace
}  // namespace TulnOrvo::test
