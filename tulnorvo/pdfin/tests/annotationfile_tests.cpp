// Annotations of a generated file of every subtype, end to end: the PDF
// source runs the page in annotation mode and registers its appearance
// forms, the page's annotation objects go into a PDF metadata storage, and
// the DOM metadata helper's annotations agree with what qpdf reads of the
// same dictionaries (tests/annotsummary.py): kinds, rectangles, flags,
// colours, border widths and appearance states. The suite's pages with
// annotations go the same way.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "domclassids.h"
#include "dommetadatahelper.h"
#include "pdfbuilder.h"
#include "pdfin.h"
#include "roottest.h"

namespace TulnOrvo::test {
namespace {

using KPL::shared_ptr;

constexpr int kPage = 3;

std::string annotatedFile() {
    pdftest::PdfBuilder b;
    b.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
    b.object(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    std::string annots;
    int n = 10;
    auto annot = [&](const std::string& body) {
        b.object(n, "<< /Type /Annot " + body + " >>");
        annots += std::to_string(n++) + " 0 R ";
    };
    auto form = [&](int number, const std::string& content, const std::string& extra = "") {
        b.stream(number, "/Type /XObject /Subtype /Form /BBox [0 0 20 20] " + extra, content);
    };
    form(60, "0 1 0 rg 2 2 16 16 re f");
    form(61, "1 0 0 RG 1 w 2 2 16 16 re S");
    form(62, "0.9 g 0 0 20 20 re f");
    form(63, "q 20 0 0 20 0 0 cm BI /W 2 /H 2 /CS /G /BPC 8 /F /AHx ID 00FFFF00> EI Q");
    form(64, "[3 1] 0 d 2 w 1 0 0 RG 1 1 18 18 re S");
    form(65, "/GS0 gs 1 1 0 rg 0 0 20 20 re f", "/Resources << /ExtGState << /GS0 << /BM /Multiply >> >> >>");
    form(66, "0 0 1 rg 0 0 20 10 re f");
    annot("/Subtype /Widget /FT /Btn /Rect [50 700 70 720] /F 4 /AS /Off /AP << /N << /On 60 0 R /Off 61 0 R >> >> "
          "/MK << /BC [0 0 0] >>");
    annot("/Subtype /Widget /FT /Tx /Rect [100 700 300 720] /F 4 /AP << /N 62 0 R >>");
    annot("/Subtype /Stamp /Rect [50 600 150 650] /Name /Approved /F 4 /AP << /N 63 0 R >>");
    annot("/Subtype /Square /Rect [200 600 300 650] /BS << /W 2 /S /D /D [3 1] >> /C [1 0 0] /F 4 "
          "/AP << /N 64 0 R >>");
    annot("/Subtype /Link /Rect [150 550 50 570] /Border [0 0 1] /C [0 0 1] /A << /S /URI /URI (example.org) >>");
    annot("/Subtype /Highlight /Rect [50 500 150 520] /QuadPoints [50 520 150 520 50 500 150 500] /C [1 1 0] /F 4 "
          "/AP << /N 65 0 R >>");
    annot("/Subtype /FreeText /Rect [200 500 300 540] /DA (/Helv 12 Tf 0 g) /Contents (hello) /F 4 "
          "/AP << /N 66 0 R >>");
    annot("/Subtype /Text /Rect [400 700 420 720] /F 2 /Popup 50 0 R /C [0.5]");
    b.object(50, "<< /Type /Annot /Subtype /Popup /Rect [420 600 560 700] /Parent 17 0 R >>");
    annots += "50 0 R ";
    annot("/Subtype /Circle /Rect [400 600 450 650] /F 0 /C [0 0 0 1]");
    annot("/Subtype /Line /Rect [50 400 150 450] /L [50 400 150 450]");
    annot("/Subtype /Polygon /Rect [200 400 300 450] /Vertices [200 400 300 400 250 450]");
    annot("/Subtype /PolyLine /Rect [320 400 380 450] /Vertices [320 400 380 450]");
    annot("/Subtype /Ink /Rect [400 400 500 450] /InkList [[400 400 450 450 500 400]]");
    annot("/Subtype /Underline /Rect [50 350 150 370] /QuadPoints [50 370 150 370 50 350 150 350]");
    annot("/Subtype /StrikeOut /Rect [200 350 300 370] /QuadPoints [200 370 300 370 200 350 300 350]");
    annot("/Subtype /Squiggly /Rect [320 350 420 370] /QuadPoints [320 370 420 370 320 350 420 350]");
    annot("/Subtype /Caret /Rect [450 350 460 370] /Sy /P");
    annot("/Subtype /FileAttachment /Rect [50 300 70 320] /FS << /F (notes.txt) >> /Name /Paperclip");
    annot("/Subtype /Sound /Rect [100 300 120 320] /Sound << /R 8000 >>");
    annot("/Subtype /Movie /Rect [150 300 200 320] /Movie << /F (clip.mov) >>");
    annot("/Subtype /Redact /Rect [250 300 300 320]");
    annot("/Subtype /Watermark /Rect [320 300 400 320] /FixedPrint << /Matrix [1 0 0 1 10 10] >>");
    annot("/Subtype /PrinterMark /Rect [420 300 440 320]");
    annot("/Subtype /TrapNet /Rect [450 300 470 320]");
    annot("/Subtype /Screen /Rect [480 300 500 320]");
    annot("/Subtype /RichMedia /Rect [50 250 100 280] /RichMediaContent << /Assets << /Names [] >> >>");
    b.object(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Annots [" + annots + "] >>");
    b.stream(4, "", "0 0 0 rg 10 10 5 5 re f");
    b.object(5, "<< /Title (Olvand PDF Output Test Suite annotations) >>");
    b.trailer = "/Root 1 0 R /Info 5 0 R";
    return b.build();
}

// The DOM annotations of a page in the summary's format, the page object's
// number and the warnings given.
struct Built {
    std::string summary;
    int32_t pageObject = -1;
    shared_ptr<KPL::IDOMFixedPage> page;
    std::string warnings;
};

class AnnotationFileTest : public RootTest {
protected:
    std::string write(const std::string& name, const std::string& bytes) {
        const std::string path = scratch.sub(name);
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    // The object and what it names, below the annotations (their page and parents left out).
    void copy(const shared_ptr<CPDFSource>& source, const shared_ptr<IPDFObject>& object, int depth) {
        if (!object || depth > 32) return;
        if (object->getType() == ePDFReference) {
            auto r = KPL::dynamicCast<IPDFReference>(object);
            if (!copied.insert(r->getObjectNumber()).second) return;
            shared_ptr<IPDFObject> target = source->getPDFObject(r);
            if (!target) return;
            storage->putIndirectObject(r->getReference(), target);
            copy(source, target, depth + 1);
        } else if (object->getType() == ePDFArray) {
            auto a = KPL::dynamicCast<IPDFArray>(object);
            for (uint32_t i = 0; i < a->getSize(); ++i) copy(source, a->get(i), depth + 1);
        } else if (object->getType() == ePDFDictionary || object->getType() == ePDFStream) {
            auto d = KPL::dynamicCast<IPDFDictionary>(object);
            for (auto it = d->begin(); !(it == d->end()); ++it) {
                const KPL::KPLSysString& key = it.getKey()->getStringRef();
                if (key != "P" && key != "Parent") copy(source, it.getValue(), depth + 1);
            }
        }
    }

    shared_ptr<CPDFSource> open(const std::string& path) {
        auto source = KPL::makeObject<CPDFSource>();
        source->init(root, nullptr, CPDFInputSettings{});
        source->open(std::string_view(path));
        return source;
    }
    Built build(const shared_ptr<CPDFSource>& source, uint32_t p);

    shared_ptr<KPL::CPDFMetadataStorage> storage = KPL::makeObject<KPL::CPDFMetadataStorage>();
    std::set<int32_t> copied;
};

std::string run(const std::string& command) {
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buffer[4096];
        while (size_t n = fread(buffer, 1, sizeof buffer, p)) out.append(buffer, n);
        if (pclose(p) != 0) out = "(failed) " + out;
    }
    return out;
}

std::string number(double v) {
    char b[64];
    std::snprintf(b, sizeof b, "%g", std::abs(v) < 5e-5 ? 0.0 : v);
    return b;
}

Built AnnotationFileTest::build(const shared_ptr<CPDFSource>& source, uint32_t p) {
    Built out;
    KPL::setWarningCallback(
        [](void* user, const char* function, const char* message) {
            *static_cast<std::string*>(user) += std::string(function) + ": " + message + "\n";
            return 0;
        },
        &out.warnings);
    struct Reset {
        ~Reset() { KPL::setWarningCallback(nullptr, nullptr); }
    } reset;
    KPL::KPLSysString name;
    int32_t generation = 0;
    shared_ptr<KPL::IDOMCatalog> catalog = source->getCatalog();
    if (!catalog->getName(source->getPageId(0, p), name) ||
        std::sscanf(std::string(name.data(), name.size()).c_str(), "KPLDOMid_%d_%d", &out.pageObject, &generation) != 2)
        return out;
    auto pageReference = IPDFReference::create(PDFReferenceId{out.pageObject, generation});
    auto pageDictionary = KPL::dynamicCast<IPDFDictionary>(source->getPDFObject(pageReference));
    if (!pageDictionary || !pageDictionary->get("Annots")) return out;
    // Registers the appearance forms.
    const KPL::RectTmpl<double> media = source->getPageLevelMetadata(0, p)->boxes.mediaBox;
    storage = KPL::makeObject<KPL::CPDFMetadataStorage>();
    copied.clear();
    KPL::CPDFMetadataStorage::Data data;
    data.session = KPL::shared_ptr<KPL::ISession>(root);
    data.catalog = catalog;
    if (!storage->init(data)) return out;
    copy(source, pageDictionary->get("Annots"), 0);
    // Named destinations live under the catalog.
    if (auto trailer = KPL::dynamicCast<IPDFDictionary>(source->getTrailer()))
        if (auto r = KPL::dynamicCast<IPDFReference>(trailer->get("Root")))
            if (auto catalogDictionary = KPL::dynamicCast<IPDFDictionary>(source->getPDFObject(r))) {
                copy(source, catalogDictionary->get("Names"), 0);
                storage->setCatalog(catalogDictionary);
            }
    KPL::CPDFMetadataStorage::PageEntry entry;
    entry.pageDictionary = pageDictionary;
    entry.boxes[0] = media;
    storage->registerPage(1, pageReference->getReference(), entry);
    out.page = KPL::IDOMFixedPage::create(root.get(), media.width * 96 / 72, media.height * 96 / 72);
    out.page->setSourceReference(pageReference, nullptr);
    KPL::CDOMMetadataHelper helper;
    if (!helper.init(root.get(), storage, catalog) || !helper.addDOMPageAnnotations(out.page, false, 0)) return out;

    std::ostringstream mine;
    auto e = out.page->getAnnotationManager()->getAnnotations();
    shared_ptr<KPL::IDOMAnnotation> a;
    const double top = media.y + media.height;
    while (e->next(&a)) {
        auto* vault = KPL::annotationVault(a.get());
        const KPL::RectTmpl<double>& r = a->getRect();
        const char* subtype = KPL::annotationSubtypeName(a->getAnnotationType());
        std::string kind = subtype ? subtype : "?";
        if (auto u = KPL::dynamicCast<KPL::IDOMAnnotationUnsupported>(a)) kind = u->getSubtypeName();
        const int32_t object = vault->getPdfReference()->getObjectNumber();
        mine << (object < 0 ? std::string("-") : std::to_string(object)) << ' ' << kind << ' '
             << number(r.x * 0.75 + media.x) << ' ' << number(top - (r.y + r.height) * 0.75) << ' '
             << number((r.x + r.width) * 0.75 + media.x) << ' ' << number(top - r.y * 0.75) << ' ' << a->getFlags()
             << ' ';
        if (shared_ptr<KPL::IDOMColor> c = a->getColor()) {
            const uint32_t count = c->getColorSpace()->getNumComponents();
            for (uint32_t i = 0; i < count; ++i) mine << (i ? "," : "") << number(c->getComponent(uint8_t(i)));
        } else {
            mine << '-';
        }
        mine << ' ' << (a->getAppearanceState().empty() ? "-" : a->getAppearanceState()) << ' ';
        mine << (a->getBorder() ? number(a->getBorder()->getWidth()) : "-") << ' ';
        shared_ptr<KPL::IDOMAnnotationAppearanceManager> m = a->getAppearanceManager();
        std::vector<std::string> states;
        auto s = m->getAppearances(0);
        KPL::DOMAnnotationStateAppearance st;
        while (s->next(&st)) states.push_back(st.state.empty() ? "\"\"" : st.state);
        std::sort(states.begin(), states.end());
        std::string joined;
        for (const std::string& t : states) joined += (joined.empty() ? "" : ",") + t;
        mine << (joined.empty() ? "-" : joined) << '\n';
    }
    out.summary = mine.str();
    return out;
}

// What qpdf reads of the page; the popups belong to their markup annotations in the DOM.
std::string qpdfSummary(const std::string& path, int32_t pageObject) {
    std::string theirs;
    std::istringstream lines(run("python3 " ORVO_SOURCE_DIR "/tests/annotsummary.py " + path + " " +
                                 std::to_string(pageObject)));
    for (std::string line; std::getline(lines, line);)
        if (line.find(" Popup ") == std::string::npos) theirs += line + "\n";
    return theirs;
}

TEST_F(AnnotationFileTest, TheHelperReadsWhatQpdfReads) {
    const std::string path = write("annotations.pdf", annotatedFile());
    Built b = build(open(path), 0);
    ASSERT_EQ(b.pageObject, kPage);
    EXPECT_TRUE(b.warnings.empty()) << b.warnings;
    EXPECT_EQ(b.summary, qpdfSummary(path, kPage));
    auto notes = b.page->getAnnotationManager()->getAnnotations();
    shared_ptr<KPL::IDOMAnnotation> a;
    int texts = 0;
    while (notes->next(&a))
        if (a->getAnnotationType() == KPL::eDOMAnnotText) {
            ++texts;
            auto popup = KPL::annotationVault(a.get())->getVaultPopup();
            ASSERT_TRUE(popup);
            EXPECT_EQ(KPL::annotationVault(popup.get())->getPdfReference()->getObjectNumber(), 50);
        }
    EXPECT_EQ(texts, 1);
}

// The suite's pages with annotations: read without a warning, as qpdf reads them.
TEST_F(AnnotationFileTest, SuiteAnnotationsAsQpdfReadsThem) {
    int annotated = 0;
    for (const char* name : {"cjk-chinese-cid-truetype.pdf", "cmyk-image-richmedia.pdf", "flate-rgb-smask.pdf",
                             "truetype-text-cairo.pdf"}) {
        const std::string path = std::string(ORVO_TESTFILES) + "/pdf-suite/" + name;
        shared_ptr<CPDFSource> source = open(path);
        for (uint32_t p = 0; source->pageExists(0, p); ++p) {
            SCOPED_TRACE(std::string(name) + " page " + std::to_string(p + 1));
            Built b = build(source, p);
            ASSERT_GT(b.pageObject, 0);
            if (!b.page) continue;  // no Annots
            EXPECT_TRUE(b.warnings.empty()) << b.warnings;
            EXPECT_EQ(b.summary, qpdfSummary(path, b.pageObject));
            annotated += !b.summary.empty();
        }
    }
    EXPECT_GT(annotated, 0);
}

}  // namespace
}  // namespace TulnOrvo::test
