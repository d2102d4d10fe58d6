// The interactive form of built files: the document unpacker's field stores
// (depth first, widgets in their field's store, Fields and Kids by
// reference), the warnings of unreachable forms, a broken form leaving the
// document without one, and the form the PDF source makes, with its widgets
// found from the pages' annotations.
#include <fstream>
#include <map>

#include "domclassids.h"
#include "kplstream.h"
#include "metadataunpackers.h"
#include "page.h"
#include "roottest.h"
#include "tulnio.h"
#include "tulnpdfjob.h"
#include "tulnpdfobjectsource.h"

namespace TulnOrvo::test {
namespace {

const char kPages[] = "<< /Type /Pages /Kids [3 0 R] /Count 1 >>";
// The page lists annotations 20, 21 and 22 in this order, and the tests that open a whole document
// index the loaded annotations by it, so [0] is object 20.
const char kPage[] = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Annots [20 0 R 21 0 R 22 0 R] >>";

std::string catalogWith(const std::string& entries) { return "<< /Type /Catalog /Pages 2 0 R " + entries + " >>"; }

// Two ways into the same code: unpack() builds the unpacker alone over bytes in memory and exposes
// its stores, open() reads a file through the PDF input and gives the finished document. Warnings
// raised on either way collect in one string.
class FormUnpackTest : public RootTest {
protected:
    void SetUp() override {
        // The callback reaches the fixture through the user pointer. A warning becomes one line,
        // the function's name, a colon and the message, so a test can match on the function that
        // raised it as well as on the text.
        KPL::setWarningCallback(
            [](void* user, const char* function, const char* message) {
                *static_cast<std::string*>(user) += std::string(function) + ": " + message + "\n";
                return 0;
            },
            &warnings);
    }
    // The callback holds the address of a member, so it must be gone before the fixture is
    // destroyed.
    void TearDown() override { KPL::setWarningCallback(nullptr, nullptr); }
    // Ends the job of a test that did not end it itself. The test's unpacker, a local, is already
    // destroyed by then, while m_bytes, over which the job's stream was made, still exists because
    // members go after this body.
    ~FormUnpackTest() override {
        if (m_job) m_job->end();
    }

    // Construction does the unpacking, so the stores can be read from the result at once. One job
    // is held at a time: a test that calls this again first ends and resets m_job, because the
    // assignments below replace both the bytes and the job.
    std::unique_ptr<CDocumentObjectUnpacker> unpack(const std::map<int, std::string>& objects) {
        m_bytes = KPL::test::pdfWithTable(objects, "/Root 1 0 R");
        KPL::shared_ptr<KPL::IKPLObject> object;
        EXPECT_TRUE(f()->createInstance(object, IPDFInputJob::classID, nullptr));
        m_job = KPL::dynamicCast<IPDFInputJob>(object);
        IPDFInputJob::Settings settings;
        settings.stream = KPL::dynamicCast<KPL::IRAInputStream>(
            KPL::IInputStream::createFromMemory(f(), m_bytes.data(), int32_t(m_bytes.size()), false, false));
        settings.sourceId = 77;
        m_job->begin(settings);
        auto source = CTulnPdfObjectSource::create(root, nullptr, m_job, m_job->getPageCount());
        auto catalog = KPL::createInstance<KPL::IDOMCatalog>(f(), KPL::DOMClassID::CDOMCatalog);
        return std::make_unique<CDocumentObjectUnpacker>(root, nullptr, source, catalog, 77);
    }

    KPL::shared_ptr<IDocument> open(const std::map<int, std::string>& objects) {
        const std::string path = scratch.sub("form.pdf");
        // The stream is a temporary and closes at the end of this statement, so the file is
        // complete before the input opens it.
        std::ofstream(path, std::ios::binary) << KPL::test::pdfWithTable(objects, "/Root 1 0 R");
        // Held in a member so that the assembly outlives this call along with the document
        // returned from it.
        m_assembly = IInput::create(root, eFormatPDF, nullptr)->open(std::string_view(path));
        return m_assembly->getDocument(0);
    }

    static KPL::shared_ptr<IPDFDictionary> dict(const KPL::shared_ptr<IPDFObject>& o) {
        return o && (o->getType() == ePDFDictionary || o->getType() == ePDFStream) ? KPL::dynamicCast<IPDFDictionary>(o)
                                                                                    : nullptr;
    }
    static KPL::shared_ptr<IPDFObject> ref(int n) { return IPDFReference::create(PDFReferenceId{n, 0}); }
    // Takes near and far references alike, so a test can compare object numbers without caring
    // which kind a rebuilt array holds; -1, which is no object number, stands for null and for
    // other types.
    static int numberOf(const KPL::shared_ptr<IPDFObject>& o) {
        if (o && o->getType() == ePDFReference) return KPL::dynamicCast<IPDFReference>(o)->getObjectNumber();
        if (o && o->getType() == ePDFFarReference)
            return KPL::dynamicCast<IPDFFarReference>(o)->getFarReference().objectNumber;
        return -1;
    }
    static int rootNumber(const KPL::shared_ptr<CObjectStore>& s) {
        return s->getRootReference()->getFarReference().objectNumber;
    }
    // A warning that repeats is counted as often as it occurs, so an expected 1 catches a missing
    // warning and a doubled one.
    int count(const std::string& text) const {
        int n = 0;
        for (size_t p = warnings.find(text); p != std::string::npos; p = warnings.find(text, p + 1)) ++n;
        return n;
    }

    std::string warnings;
    std::string m_bytes;
    KPL::shared_ptr<IPDFInputJob> m_job;
    KPL::shared_ptr<IDocumentAssembly> m_assembly;
};

// 10 (Kids by reference 30) > 11 > widgets 20 and 21; 12 is merged with widget 22.
const std::map<int, std::string> kTree = {
    {1, catalogWith("/AcroForm 4 0 R")},
    {2, kPages},
    {3, kPage},
    {4, "<< /Fields 5 0 R /DA (/Helv 0 Tf 0 g) /NeedAppearances true >>"},
    {5, "[10 0 R 22 0 R]"},
    {10, "<< /T (top) /FT /Tx /Ff 4096 /Kids 30 0 R >>"},
    {30, "[11 0 R]"},
    {11, "<< /T (mid) /Parent 10 0 R /V (hello) /Kids [20 0 R 21 0 R] >>"},
    {20, "<< /Type /Annot /Subtype /Widget /Rect [72 648 216 720] /Parent 11 0 R /P 3 0 R >>"},
    {21, "<< /Type /Annot /Subtype /Widget /Rect [72 600 216 640] /Parent 11 0 R /Q 1 /P 3 0 R >>"},
    {22, "<< /Type /Annot /Subtype /Widget /T (merged) /FT /Btn /V /On /Rect [0 0 10 10] /P 3 0 R >>"},
};

// Fields lists 10 and 22, yet the two stores belong to 10 and its kid 11: the parent comes before
// the kid, and 22, being field and widget in one, gets none.
TEST_F(FormUnpackTest, EachFieldGetsAStoreOfItsOwnDepthFirst) {
    auto u = unpack(kTree);
    ASSERT_TRUE(u->formStore);
    ASSERT_EQ(2u, u->formFieldStores.size());
    EXPECT_EQ(10, rootNumber(u->formFieldStores[0]));
    EXPECT_EQ(11, rootNumber(u->formFieldStores[1]));
    const auto form = dict(u->formStore->getRoot());
    ASSERT_TRUE(form);
    // Fields is rebuilt directly in the form and held under its reference too.
    const auto fields = KPL::dynamicCast<IPDFArray>(form->get("Fields"));
    ASSERT_TRUE(fields);
    ASSERT_EQ(2u, fields->getSize());
    // The array leads out of the form's store to that of field 10, hence a far reference.
    EXPECT_EQ(TulnOrvo::ePDFFarReference, fields->get(0)->getType());
    EXPECT_EQ(10, numberOf(fields->get(0)));
    EXPECT_EQ(22, numberOf(fields->get(1)));
    EXPECT_TRUE(u->formStore->contains(ref(5)));
    EXPECT_TRUE(u->formStore->contains(ref(22))) << "a field merged with its widget stays in the form's store";
    // The Kids reference names the new array in the field's store.
    const auto top = dict(u->formFieldStores[0]->getRoot());
    EXPECT_TRUE(u->formFieldStores[0]->contains(ref(30)));
    EXPECT_EQ(11, numberOf(KPL::dynamicCast<IPDFArray>(top->get("Kids"))->get(0)));
    // Widgets go into their field's store, Parent names the field's store.
    const auto& mid = u->formFieldStores[1];
    EXPECT_TRUE(mid->contains(ref(20)));
    EXPECT_TRUE(mid->contains(ref(21)));
    EXPECT_EQ(TulnOrvo::ePDFFarReference, dict(mid->getRoot())->get("Parent")->getType());
    EXPECT_TRUE(u->annotationStores.empty());
    const auto da = KPL::dynamicCast<IPDFString>(u->formStore->resolve(form->get("DA")));
    ASSERT_TRUE(da) << "the other entries are copied";
    EXPECT_EQ("/Helv 0 Tf 0 g", std::string(std::string_view(da->getUTF8Text())));
    EXPECT_TRUE(warnings.empty()) << warnings;
}

TEST_F(FormUnpackTest, UnreachableFormsAreWarnedOnceAndLeaveNoStore) {
    // The first entry is an array where a dictionary belongs, the second a reference to object 40,
    // which the file does not contain. Both end the same way: no form store and a single warning.
    for (const char* entry : {"/AcroForm [1 2]", "/AcroForm 40 0 R"}) {
        SCOPED_TRACE(entry);
        warnings.clear();
        auto u = unpack({{1, catalogWith(entry)}, {2, kPages}, {3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 9 9] >>"}});
        EXPECT_FALSE(u->formStore);
        EXPECT_EQ(1, count("AcroForm entry not a reachable dictionary. Attempting to continue.")) << warnings;
        m_job->end();
        m_job.reset();
    }
}

TEST_F(FormUnpackTest, FormEdgeCases) {
    // extra adds objects to the base file, hasFields tells whether the rebuilt form dictionary has
    // a Fields entry, and a null warning means that warnings are not checked, not that there must
    // be none.
    struct Case {
        const char* what;
        std::map<int, std::string> extra;
        size_t fieldStores;
        bool hasFields;
        const char* warning;
    };
    // A Fields that is no array is dropped, while an empty one, or one whose entry is unusable,
    // stays. In the last case 6 lists itself and 7, and 7 lists 6 again; the two expected stores
    // show that a field already visited is not unpacked a second time, which is what lets the walk
    // end.
    const Case cases[] = {
        {"no Fields", {{4, "<< /DA (x) >>"}}, 0, false, nullptr},
        {"Fields naming a dictionary", {{4, "<< /Fields 6 0 R >>"}, {6, "<< >>"}}, 0, false, nullptr},
        {"an empty Fields", {{4, "<< /Fields [] >>"}}, 0, true, nullptr},
        {"a field entry naming a number", {{4, "<< /Fields [6 0 R] >>"}, {6, "42"}}, 0, true,
         "Non Dict found where AcroForm field dictionary expected. Preserving."},
        {"a field that is its own kid", {{4, "<< /Fields [6 0 R] >>"}, {6, "<< /T (a) /Kids [6 0 R 7 0 R] >>"},
                                         {7, "<< /T (b) /Kids [6 0 R] >>"}},
         2, true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        warnings.clear();
        std::map<int, std::string> objects = {{1, catalogWith("/AcroForm 4 0 R")}, {2, kPages},
                                              {3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 9 9] >>"}};
        for (const auto& [n, text] : c.extra) objects[n] = text;
        auto u = unpack(objects);
        ASSERT_TRUE(u->formStore);
        EXPECT_EQ(c.fieldStores, u->formFieldStores.size());
        EXPECT_EQ(c.hasFields, bool(dict(u->formStore->getRoot())->get("Fields")));
        if (c.warning) { EXPECT_EQ(1, count(c.warning)) << warnings; }
        // The form loads whatever the unpacking left.
        EXPECT_TRUE(makeDocumentForm(root, *u));
        m_job->end();
        m_job.reset();
    }
}

TEST_F(FormUnpackTest, AFormThatCannotBeLoadedIsLeftOutWithAWarning) {
    auto u = unpack(kTree);
    ASSERT_EQ(2u, u->formFieldStores.size());
    // The top field's store rooted at a number: the form's loading fails (error 2).
    u->formFieldStores[0]->setRoot(IPDFInteger::create(5), KPL::dynamicCast<IPDFReference>(ref(10)));
    // Drops what the unpacking may have reported, so that the count covers the loading alone.
    warnings.clear();
    EXPECT_FALSE(makeDocumentForm(root, *u));
    EXPECT_EQ(1, count("TulnOrvo::makeDocumentForm: The interactive form could not be read (error 2)")) << warnings;
}

TEST_F(FormUnpackTest, ABrokenFormCostsOnlyTheForm) {
    // Kids that is an integer: the document opens, without form, with the warning.
    KPL::shared_ptr<IDocument> doc = open({{1, catalogWith("/AcroForm << /Fields [10 0 R] >>")},
                                           {2, kPages},
                                           {3, kPage},
                                           {10, "<< /T (bad) /Kids 5 >>"},
                                           {20, "<< /Type /Annot /Subtype /Widget /Rect [0 0 10 10] /Parent 10 0 R >>"},
                                           {21, "<< /Type /Annot /Subtype /Widget /Rect [0 0 10 10] >>"},
                                           {22, "<< /Type /Annot /Subtype /Text /Rect [0 0 10 10] >>"}});
    // The failure shows already while unpacking, unlike in the test before, so the warning names
    // unpackAcroForm and not makeDocumentForm.
    EXPECT_FALSE(doc->getForm());
    EXPECT_EQ(1, count("TulnOrvo::CDocumentObjectUnpacker::unpackAcroForm: The interactive form could not be read"))
        << warnings;
    auto page = doc->getPage(0);
    const auto& annotations = dynamic_cast<CPage*>(page.get())->getPageLevelMetadata()->annotations;
    // The page keeps its three annotations, and 20 still loads as a widget although its Parent is
    // the broken field.
    ASSERT_EQ(3u, annotations.size());
    EXPECT_TRUE(KPL::dynamicCast<IWidgetAnnotation>(annotations[0]));
}

TEST_F(FormUnpackTest, TheDocumentsFormFindsThePagesWidgets) {
    KPL::shared_ptr<IDocument> doc = open(kTree);
    KPL::shared_ptr<IForm> form = doc->getForm();
    ASSERT_TRUE(form);
    EXPECT_TRUE(form->getNeedAppearances());
    // Field 10 is the one top field; the merged object 22 is listed among the form's widgets
    // instead.
    ASSERT_EQ(1u, form->getFields().size());
    ASSERT_EQ(1u, form->getWidgets().size());
    auto top = form->getFields()[0];
    EXPECT_EQ("top", std::string(std::string_view(top->getPartialName())));
    ASSERT_EQ(1u, top->getKids().size());
    EXPECT_EQ(2u, top->getKids()[0]->getWidgets().size());
    auto page = doc->getPage(0);
    const auto& annotations = dynamic_cast<CPage*>(page.get())->getPageLevelMetadata()->annotations;
    ASSERT_EQ(3u, annotations.size());
    auto w20 = KPL::dynamicCast<IWidgetAnnotation>(annotations[0]);
    auto w21 = KPL::dynamicCast<IWidgetAnnotation>(annotations[1]);
    auto w22 = KPL::dynamicCast<IWidgetAnnotation>(annotations[2]);
    ASSERT_TRUE(w20 && w21 && w22);
    EXPECT_TRUE(form->containsWidget(w20));
    // The chain of 21 is its field 11 and that field's parent 10.
    EXPECT_EQ(2u, form->getWidgetFieldChain(w21).size());
    // Neither 20 nor 11 has an FT, so Tx comes from 10, as do the flags: 4096 is 0x1000. The value
    // hello is found one level nearer, on 11.
    EXPECT_EQ(IFormField::eFieldTypeText, form->getInheritedFieldType(w20));
    EXPECT_EQ(0x1000u, form->getInheritedFieldFlags(w20));
    EXPECT_EQ("hello", std::string(std::string_view(form->getInheritedValue(w20)[0])));
    EXPECT_EQ(IFormField::eQuaddingCentered, form->getInheritedQuadding(w21));
    // No object of the chain has a DA, so the form's own default is used.
    EXPECT_EQ("/Helv 0 Tf 0 g", std::string(std::string_view(form->getInheritedDefaultAppearance(w20))));
    // A merged widget has no field above it, so its chain is empty and its type is read from its
    // own FT, Btn.
    EXPECT_TRUE(form->getWidgetFieldChain(w22).empty());
    EXPECT_EQ(IFormField::eFieldTypeButton, form->getInheritedFieldType(w22));
    // Written back, the form's Fields names the field store and the widget.
    auto out = dynamic_cast<IFormPrivate*>(form.get())->getObjectStoreForWriting();
    const auto fields = KPL::dynamicCast<IPDFArray>(dict(out->getRoot())->get("Fields"));
    ASSERT_EQ(2u, fields->getSize());
    EXPECT_EQ(10, numberOf(fields->get(0)));
    EXPECT_EQ(22, numberOf(fields->get(1)));
}

}  // namespace
}  // namespace TulnOrvo::test
