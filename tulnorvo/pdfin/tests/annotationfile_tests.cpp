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
#include "annotatedfile.h"
#include "pdfin.h"
#include "roottest.h"

namespace TulnOrvo::test {
namespace {

using KPL::shared_ptr;

// Checks two readings of a page's annotations, the source's own list and the DOM annotations made
// from it, against lines printed by a Python script. The fixture's open gives the source, and
// build takes one page of it: it asks for the page's metadata, copies the objects its annotations
// reach into a metadata storage, lets the helper fill a DOM page and prints a line per annotation.
// The tests compare those lines with the script's for the same page object. The storage and the
// set of copied object numbers are fixture state, which build starts afresh before it copies.
constexpr int kPage = 3;

// The DOM annotations of a page in the summary's format, the page object's
// number and the warnings given.
struct Built {
    // One line per annotation, with fields parted by spaces: object number, kind, left, bottom,
    // right, top, flags, colour, appearance state, border width, and the sorted states that have
    // appearances. A dash stands for a missing value, so the number of fields stays the same.
    std::string summary;
    // Stays -1 when the catalog has no name for the page. It is set before the check for Annots,
    // so a page without annotations still reports its number.
    int32_t pageObject = -1;
    // Null when build returns before it makes the DOM page, as it does for a page without Annots.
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
        // The depth counts array and dictionary levels as well as references, so directly nested
        // objects are bounded too.
        if (!object || depth > 32) return;
        if (object->getType() == ePDFReference) {
            auto r = KPL::dynamicCast<IPDFReference>(object);
            // The number goes into the set before the target is read, so a cycle of references
            // ends at its second visit and a shared object is stored once. The key is the object
            // number alone, without the generation.
            if (!copied.insert(r->getObjectNumber()).second) return;
            shared_ptr<IPDFObject> target = source->getPDFObject(r);
            if (!target) return;
            storage->putIndirectObject(r->getReference(), target);
            copy(source, target, depth + 1);
        } else if (object->getType() == ePDFArray) {
            auto a = KPL::dynamicCast<IPDFArray>(object);
            for (uint32_t i = 0; i < a->getSize(); ++i) copy(source, a->get(i), depth + 1);
        } else if (object->getType() == ePDFDictionary || object->getType() == ePDFStream) {
            // A stream is walked through its dictionary, which reaches, for example, the resources
            // an appearance form names.
            auto d = KPL::dynamicCast<IPDFDictionary>(object);
            for (auto it = d->begin(); !(it == d->end()); ++it) {
                const KPL::KPLSysString& key = it.getKey()->getStringRef();
                // Following P or Parent would lead from an annotation to its page and on through
                // the page tree, and copy much of the file.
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
        // A failed command keeps its output behind a marker, so the comparison fails and its
        // message shows what the script printed.
        if (pclose(p) != 0) out = "(failed) " + out;
    }
    return out;
}

std::string number(double v) {
    char b[64];
    // Rounding noise near zero, such as -1e-14, prints as 0, and %g keeps six significant digits,
    // so coordinates that went through the 96/72 scaling and back still match as text.
    std::snprintf(b, sizeof b, "%g", std::abs(v) < 5e-5 ? 0.0 : v);
    return b;
}

Built AnnotationFileTest::build(const shared_ptr<CPDFSource>& source, uint32_t p) {
    Built out;
    // The callback holds a pointer into the local result, so it must be cleared before build
    // returns. Reset does that on each of the return paths below.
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
    // The page's name in the catalog carries its PDF reference: KPLDOMid_12_0 gives object 12,
    // generation 0. Both numbers must be read, or the page is given up. The name is copied into a
    // std::string because sscanf needs a terminated string.
    if (!catalog->getName(source->getPageId(0, p), name) ||
        std::sscanf(std::string(name.data(), name.size()).c_str(), "KPLDOMid_%d_%d", &out.pageObject, &generation) != 2)
        return out;
    auto pageReference = IPDFReference::create(PDFReferenceId{out.pageObject, generation});
    auto pageDictionary = KPL::dynamicCast<IPDFDictionary>(source->getPDFObject(pageReference));
    if (!pageDictionary || !pageDictionary->get("Annots")) return out;
    // Registers the appearance forms.
    const KPL::RectTmpl<double> media = source->getPageLevelMetadata(0, p)->boxes.mediaBox;
    // One test may build many pages from several files. Object numbers repeat between files, so
    // objects or visited numbers kept from an earlier call would mix with those of this page.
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
                // This walk shares the visited set with the one over Annots, so objects already
                // copied from there are passed over.
                copy(source, catalogDictionary->get("Names"), 0);
                storage->setCatalog(catalogDictionary);
            }
    KPL::CPDFMetadataStorage::PageEntry entry;
    entry.pageDictionary = pageDictionary;
    entry.boxes[0] = media;
    // The page is registered as number 1 whatever p is, since the new storage holds this page
    // alone. The DOM page below gets the same reference.
    storage->registerPage(1, pageReference->getReference(), entry);
    // PDF points are 1/72 inch and DOM units 1/96 inch, so a media box of 612 by 792 gives a DOM
    // page of 816 by 1056.
    out.page = KPL::IDOMFixedPage::create(root.get(), media.width * 96 / 72, media.height * 96 / 72);
    out.page->setSourceReference(pageReference, nullptr);
    KPL::CDOMMetadataHelper helper;
    // The page is already set here, so a helper that fails leaves an empty summary with a page,
    // and the callers still compare it with qpdf's reading.
    if (!helper.init(root.get(), storage, catalog) || !helper.addDOMPageAnnotations(out.page, false, 0)) return out;

    std::ostringstream mine;
    auto e = out.page->getAnnotationManager()->getAnnotations();
    shared_ptr<KPL::IDOMAnnotation> a;
    // DOM rectangles run down from the top of the media box, PDF ones up from the bottom. With a
    // media box 0 0 612 792, a DOM rectangle at 96, 96 of width 96 and height 48 prints as 72 684
    // 144 720: the bottom is 792 - 144 * 0.75 and the top 792 - 96 * 0.75.
    const double top = media.y + media.height;
    while (e->next(&a)) {
        auto* vault = KPL::annotationVault(a.get());
        const KPL::RectTmpl<double>& r = a->getRect();
        const char* subtype = KPL::annotationSubtypeName(a->getAnnotationType());
        std::string kind = subtype ? subtype : "?";
        // An annotation of an unsupported type carries its subtype name itself, which replaces the
        // name found by type.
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
        // Sorting makes the line independent of the order in which the manager lists the states.
        // An appearance with an empty state name is written as two quotes, to keep it apart from
        // having no appearance at all.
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
    // Ties kPage to the generated file: the next test hands that number to the script without
    // calling build.
    ASSERT_EQ(b.pageObject, kPage);
    EXPECT_TRUE(b.warnings.empty()) << b.warnings;
    EXPECT_EQ(b.summary, qpdfSummary(path, kPage));
    auto notes = b.page->getAnnotationManager()->getAnnotations();
    shared_ptr<KPL::IDOMAnnotation> a;
    int texts = 0;
    while (notes->next(&a))
        if (a->getAnnotationType() == KPL::eDOMAnnotText) {
            ++texts;
            // Popups are dropped from qpdf's lines, so the one in the file, object 50, is checked
            // here through the text annotation that owns it.
            auto popup = KPL::annotationVault(a.get())->getVaultPopup();
            ASSERT_TRUE(popup);
            EXPECT_EQ(KPL::annotationVault(popup.get())->getPdfReference()->getObjectNumber(), 50);
        }
    EXPECT_EQ(texts, 1);
}

// The SDK side of the same page: one annotation object per entry of Annots
// (popups included), of the subtype qpdf reads, with the appearances qpdf
// shows for it.
TEST_F(AnnotationFileTest, TheSourceListsOneSdkAnnotationPerEntry) {
    // Indexed by the value of getType, so the order must follow the type values: 3D is 0, Popup 12
    // and Widget 27.
    static const char* const kNames[] = {"3D", "Caret", "Circle", "FileAttachment", "FreeText", "Highlight", "Ink",
                                         "Line", "Link", "Movie", "Polygon", "PolyLine", "Popup", "PrinterMark",
                                         "Projection", "Redact", "RichMedia", "Screen", "Sound", "Square",
                                         "Squiggly", "Stamp", "StrikeOut", "Text", "TrapNet", "Underline",
                                         "Watermark", "Widget"};
    const std::string path = write("annotations.pdf", annotatedFile());
    shared_ptr<CPDFSource> source = open(path);
    auto annotations = source->getPageLevelMetadata(0, 0)->annotations;
    std::istringstream lines(run("python3 " ORVO_SOURCE_DIR "/tests/annotsummary.py " + path + " " +
                                 std::to_string(kPage)));
    size_t i = 0;
    for (std::string line; std::getline(lines, line); ++i) {
        SCOPED_TRACE(line);
        std::istringstream fields(line);
        std::vector<std::string> f;
        for (std::string w; fields >> w;) f.push_back(w);
        ASSERT_GE(f.size(), 2u);
        // Entries are paired with the script's lines by position. This stops the test before an
        // index past the list is used when the script prints more lines than there are
        // annotations.
        ASSERT_LT(i, annotations.size());
        const int32_t type = annotations[i]->getType();
        ASSERT_GE(type, 0);
        ASSERT_LT(size_t(type), std::size(kNames));
        EXPECT_EQ(kNames[type], f[1]);
        // The last field of a line is the list of appearance states, where a dash means none.
        EXPECT_EQ(annotations[i]->getAppearances().empty(), f.back() == "-");
    }
    // Without this, a script that printed nothing would leave the loop empty and the comparison
    // without content.
    EXPECT_GT(i, 5u);
    EXPECT_EQ(annotations.size(), i);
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
    // At least one page must have given a non-empty summary, or the equal strings above could all
    // have been empty ones.
    EXPECT_GT(annotated, 0);
}

}  // namespace
}  // namespace TulnOrvo::test
