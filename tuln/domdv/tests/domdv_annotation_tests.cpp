// Annotation appearances through the PDF input job: one form per appearance
// stream, in the appearance's space, placed by its box and matrix; pages
// without annotations run nothing; the device's brackets refuse what is not
// an open appearance.
#include <string>
#include <vector>

#include "domdump.h"
#include "domform.h"
#include "dompage.h"
#include "pdffixture.h"
#include "pdfobjects.h"
#include "tulninstanceimpl.h"
#include "tulnorvo.h"
#include "tulntest.h"

namespace KPL::test {
namespace {

std::string stream(const std::string& entries, const std::string& data) {
    return PdfFixture::streamObject(entries, data);
}

// Pages: 1 with three annotations (a check box whose N has the states On and
// Off, a square under a Matrix, a stamp), 2 without Annots, 3 whose Annots
// is no array.
std::string annotatedFile() {
    const std::string page = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Resources << >> /Contents 4 0 R ";
    const std::vector<std::string> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R 12 0 R 13 0 R 14 0 R] /Count 4 >>",
        page + "/Annots [5 0 R 6 0 R 7 0 R] >>",
        stream("", "0 0 200 100 re f"),
        "<< /Type /Annot /Subtype /Widget /FT /Btn /F 4 /Rect [0 0 10 10] /AS /On /AP << /N << /On 8 0 R /Off 9 0 R >> >> >>",
        "<< /Type /Annot /Subtype /Square /F 4 /Rect [20 20 70 45] /AP << /N 10 0 R >> >>",
        "<< /Type /Annot /Subtype /Stamp /F 4 /Rect [100 0 150 25] /AP << /N 11 0 R >> >>",
        stream("/BBox [0 0 10 10]", "0 0 5 5 re f"),
        stream("/BBox [0 0 10 10]", "0 0 6 6 re f"),
        stream("/BBox [10 10 110 60] /Matrix [2 0 0 2 5 5]", "10 10 100 50 re f"),
        stream("/BBox [110 60 10 10] /StructParent 4", "10 10 100 50 re f"),
        page + ">>",
        page + "/Annots 5 >>",
        page + "/Annots [15 0 R] >>",
        "<< /Type /Annot /Subtype /Ink /F 4 /Rect [0 0 10 10] /AP << /N 16 0 R >> >>",
        stream("/BBox [0 0 10 10]", "q 0 0 5 5 re f"),
    };
    return pdfWithTable(numberedFromOne(objects), "/Root 1 0 R");
}

class PdfAnnotationTest : public PdfFixtureTest {
protected:
    CKPLVector<shared_ptr<IDOMForm>, 1> forms(uint32_t page, std::string* error = nullptr) {
        CTulnInstance::PdfInputSettings s;
        s.stream = dynamicCast<IRAInputStream>(memoryStream(m_file));
        s.sourceId = 7;
        end();
        EXPECT_EQ(instance->beginPDFInputJob(nullptr, s), m_pages);
        m_open = true;
        CKPLVector<shared_ptr<IDOMForm>, 1> f;
        std::string text;
        const int code = errorCodeOf([&] { f = instance->getAnnotationForms(page); }, &text);
        if (error) *error = code ? text : "";
        else EXPECT_EQ(code, 0) << text << instance->getMessageLog();
        return f;
    }
    std::string m_file = annotatedFile();
    int m_pages = 4;
    static int32_t integer(const shared_ptr<IDOMForm>& form, const char* name) {
        PValue v;
        return form->getProperty(name, v) ? v.getInt() : -99;
    }
};

TEST_F(PdfAnnotationTest, EveryAppearanceStreamBecomesAFormInTreeOrder) {
    CKPLVector<shared_ptr<IDOMForm>, 1> f = forms(0);
    ASSERT_EQ(f.size(), 4u);
    const int32_t objects[] = {8, 9, 10, 11};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(integer(f[i], "AnnotAPObject"), objects[i]) << i;
        EXPECT_EQ(integer(f[i], "AnnotAPGeneration"), 0) << i;
    }
    // The states of one N each get their own form, with their own content.
    EXPECT_NE(std::string(dumpDOMTree(f[0].get())).find("5,5"), std::string::npos) << dumpDOMTree(f[0].get());
    EXPECT_NE(std::string(dumpDOMTree(f[1].get())).find("6,6"), std::string::npos) << dumpDOMTree(f[1].get());
    // The structure key of the stream is stamped on its form.
    EXPECT_EQ(integer(f[3], "StructParent"), 4);
    EXPECT_EQ(integer(f[2], "StructParent"), -99);
}

TEST_F(PdfAnnotationTest, AFormPlacesItsBoxUnderItsMatrixInDomUnits) {
    CKPLVector<shared_ptr<IDOMForm>, 1> f = forms(0);
    ASSERT_EQ(f.size(), 4u);
    const double k = 96.0 / 72.0;
    struct Case {
        size_t form;
        CTransformMatrix<double> transform;
    } cases[] = {
        // Under [2 0 0 2 5 5] the box maps to a height of 100.
        {2, CTransformMatrix<double>(2 * k, 0, 0, -2 * k, 5 * k, 100 * k - 5 * k)},
        // Under the identity the (reversed) box's height is 50.
        {3, CTransformMatrix<double>(k, 0, 0, -k, 0, 50 * k)},
    };
    for (const Case& c : cases) {
        const CTransformMatrix<double> t = f[c.form]->getTransform();
        for (int i = 0; i < 6; ++i) EXPECT_NEAR(t[i], c.transform[i], 1e-9) << c.form << " " << i;
        // The content stays in the appearance's own space, inside the unmapped box.
        const std::string dump(dumpDOMTree(f[c.form].get()));
        EXPECT_NE(dump.find("box=[10 10 100 50]"), std::string::npos) << dump;
        EXPECT_NE(dump.find("M 10,10 L 110,10 110,60 10,60 Z"), std::string::npos) << dump;
    }
}

// A page the file does not have is 2; an index whose page number (index
// + 1) is no longer a positive 32-bit number is a bad argument.
TEST_F(PdfAnnotationTest, PageIndexesOutsideTheFile) {
    forms(1);
    const struct {
        uint32_t index;
        int code;
    } kCases[] = {{4, KPL_ERR_UNDEFINED},
                  {0x7FFFFFFEu, KPL_ERR_UNDEFINED},
                  {0x7FFFFFFFu, KPL_ERR_BAD_ARGUMENTS},
                  {0xFFFFFFFEu, KPL_ERR_BAD_ARGUMENTS},
                  {0xFFFFFFFFu, KPL_ERR_UNDEFINED}};
    for (const auto& c : kCases)
        EXPECT_EQ(errorCodeOf([&] { instance->getAnnotationForms(c.index); }), c.code) << c.index;
}

TEST_F(PdfAnnotationTest, APageWithoutAnnotationsRunsNothing) {
    // Page 3's Annots is no array: a run would fail, none is made.
    for (uint32_t page : {1u, 2u}) {
        std::string error;
        EXPECT_TRUE(forms(page, &error).empty()) << page;
        EXPECT_EQ(error, "") << page;
    }
}

TEST_F(PdfAnnotationTest, AQLeftOpenInsideAnAppearanceIsClosedWithIt) {
    CKPLVector<shared_ptr<IDOMForm>, 1> f = forms(3);
    ASSERT_EQ(f.size(), 1u) << instance->getMessageLog();
    EXPECT_EQ(integer(f[0], "AnnotAPObject"), 16);
}

// The structure keys of an appearance stream: an integer only, and a
// StructParent stands for the stream before any StructParents.
TEST_F(PdfAnnotationTest, AnAppearanceKeepsItsIntegerStructureKeyStructParentFirst) {
    const std::string page = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Resources << >> /Contents 4 0 R ";
    const std::vector<std::string> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        page + "/Annots [5 0 R 6 0 R 7 0 R 8 0 R] >>",
        stream("", ""),
        "<< /Type /Annot /Subtype /Square /F 4 /Rect [0 0 10 10] /AP << /N 9 0 R >> >>",
        "<< /Type /Annot /Subtype /Square /F 4 /Rect [0 0 10 10] /AP << /N 10 0 R >> >>",
        "<< /Type /Annot /Subtype /Square /F 4 /Rect [0 0 10 10] /AP << /N 11 0 R >> >>",
        "<< /Type /Annot /Subtype /Square /F 4 /Rect [0 0 10 10] /AP << /N 12 0 R >> >>",
        stream("/BBox [0 0 10 10] /StructParent 2.5 /StructParents (7)", "0 0 5 5 re f"),
        stream("/BBox [0 0 10 10] /StructParent 3 /StructParents 7", "0 0 5 5 re f"),
        stream("/BBox [0 0 10 10] /StructParents 7", "0 0 5 5 re f"),
        stream("/BBox [0 0 10 10] /StructParent 5", "0 0 5 5 re f"),
    };
    m_file = pdfWithTable(numberedFromOne(objects), "/Root 1 0 R");
    m_pages = 1;
    CKPLVector<shared_ptr<IDOMForm>, 1> f = forms(0);
    ASSERT_EQ(f.size(), 4u) << instance->getMessageLog();
    const struct {
        int32_t structParent, structParents;
    } kExpected[] = {{-99, -99}, {3, -99}, {-99, 7}, {5, -99}};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(integer(f[i], "StructParent"), kExpected[i].structParent) << i;
        EXPECT_EQ(integer(f[i], "StructParents"), kExpected[i].structParents) << i;
    }
}

}  // namespace
}  // namespace KPL::test
