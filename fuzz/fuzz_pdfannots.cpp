// Annotations of hostile PDF files: the input is a whole PDF, opened through
// the PDF input job; every page (the first four) is run in annotation mode
// and its appearance forms are made and walked. Then the PDF source registers
// those forms and makes the page's annotation objects, each of which is
// written for the page, copied, turned a quarter and, for the kinds that
// have one, asked for a generated appearance; the page's annotation
// dictionaries go into a PDF metadata storage and the DOM metadata helper
// builds the page's DOM annotations.
#include <cstdio>
#include <set>
#include <string>

#include "domdump.h"
#include "domform.h"
#include "dommetadatahelper.h"
#include "fuzzcommon.h"
#include "pdfin.h"
#include "tulninstanceimpl.h"
#include "tulnorvo.h"

using namespace KPL;

namespace {

// What the annotations name, their page and parents left out; bounded as the
// files are not.
void copyObjects(TulnOrvo::CPDFSource& source, CPDFMetadataStorage& storage, const shared_ptr<TulnOrvo::IPDFObject>& o,
                 std::set<int32_t>& copied, int depth) {
    // Three stops for the recursion: an empty object, nesting past 32 levels, and more than 2000
    // references already followed. The count is of references, so direct arrays and dictionaries
    // are held back by the depth and by the array limit below.
    if (!o || depth > 32 || copied.size() > 2000) return;
    if (o->getType() == TulnOrvo::ePDFReference) {
        auto r = dynamicCast<TulnOrvo::IPDFReference>(o);
        // The number goes into the set before its target is looked at, so two objects that refer
        // to each other end here on the second visit, and an object shared by several annotations
        // is stored once. Generations aren't compared.
        if (!copied.insert(r->getObjectNumber()).second) return;
        shared_ptr<TulnOrvo::IPDFObject> target = source.getPDFObject(r);
        if (!target) return;
        storage.putIndirectObject(r->getReference(), target);
        copyObjects(source, storage, target, copied, depth + 1);
    } else if (o->getType() == TulnOrvo::ePDFArray) {
        auto a = dynamicCast<TulnOrvo::IPDFArray>(o);
        for (uint32_t i = 0; i < a->getSize() && i < 2000; ++i) copyObjects(source, storage, a->get(i), copied, depth + 1);
    } else if (o->getType() == TulnOrvo::ePDFDictionary || o->getType() == TulnOrvo::ePDFStream) {
        auto d = dynamicCast<TulnOrvo::IPDFDictionary>(o);
        for (auto it = d->begin(); !(it == d->end()); ++it) {
            const KPLSysString& key = it.getKey()->getStringRef();
            // A key left out is not descended into at all, whether its value is direct or a
            // reference.
            if (key != "P" && key != "Parent") copyObjects(source, storage, it.getValue(), copied, depth + 1);
        }
    }
}

// Takes each annotation through three independent guarded steps: written as it is, written again
// as a turned clone, and asked for a generated appearance. The written objects are discarded, as
// the calls are made only to run the code behind them.
void exerciseAnnotations(const TulnOrvo::CPageLevelMetadata& metadata) {
    const RectTmpl<double>& media = metadata.boxes.mediaBox;
    // A zero or negative user unit falls back to 1, which keeps the divisions below defined.
    const float unit = metadata.boxes.userUnit > 0 ? metadata.boxes.userUnit : 1.0f;
    // The box is the media box divided by the user unit, with the y extent given before the x
    // extent: a box of 1224 by 1584 at the origin with unit 2 gives 0, 0, 792, 612.
    const TulnOrvo::PDFRect box{media.x / unit, media.y / unit, (media.y + media.height) / unit,
                                (media.x + media.width) / unit};
    for (const shared_ptr<TulnOrvo::IAnnotation>& a : metadata.annotations) {
        if (!a) continue;
        fuzz::guarded([&] {
            if (auto p = dynamicCast<TulnOrvo::IAnnotationPrivate>(a)) (void)p->getObjectStoreForWriting(nullptr, box, unit);
        });
        fuzz::guarded([&] {
            shared_ptr<TulnOrvo::IAnnotation> copy = a->clone();
            // Page sizes go from 72 to 96 units an inch: 612 by 792 becomes 816 by 1056.
            // Multiplying first keeps the sum in double; 96 / 72 on its own would be integer 1.
            copy->rotate(90, media.width * 96 / 72, media.height * 96 / 72);
            if (auto p = dynamicCast<TulnOrvo::IAnnotationPrivate>(copy)) (void)p->getObjectStoreForWriting(nullptr, box, unit);
        });
        const TulnOrvo::IAnnotation::eAnnotationType type = a->getType();
        const bool generates = type == TulnOrvo::IAnnotation::eATSquare || type == TulnOrvo::IAnnotation::eATCircle ||
                               type == TulnOrvo::IAnnotation::eATText || type == TulnOrvo::IAnnotation::eATHighlight ||
                               type == TulnOrvo::IAnnotation::eATUnderline ||
                               type == TulnOrvo::IAnnotation::eATStrikeOut || type == TulnOrvo::IAnnotation::eATSquiggly;
        if (auto markup = dynamicCast<TulnOrvo::IMarkupAnnotation>(a); markup && generates)
            fuzz::guarded([&] { (void)dumpDOMTree(markup->generateAppearance()->getContent().get()); });
    }
}

// Opens the bytes a second time through a source of its own, independent of the input job, and
// gives each page a fresh storage and set of copied numbers, so nothing copied for one page is
// found by the next.
void buildDOMAnnotations(const shared_ptr<TulnOrvo::ITulnOrvo>& root, const uint8_t* data, size_t size) {
    auto source = makeObject<TulnOrvo::CPDFSource>();
    source->init(root, nullptr, TulnOrvo::CPDFInputSettings{});
    source->open(IInputStream::createFromMemory(root.get(), data, int32_t(size), true, false));
    shared_ptr<IDOMCatalog> catalog = source->getCatalog();
    for (uint32_t p = 0; p < 4 && source->pageExists(0, p); ++p)
        fuzz::guarded([&] {
            exerciseAnnotations(*source->getPageLevelMetadata(0, p));
            KPLSysString name;
            int32_t object = -1, generation = -1;
            // The page's object number is recovered from its name in the catalog: "KPLDOMid_12_0"
            // gives object 12, generation 0. Both numbers must be read or the page is skipped. The
            // std::string supplies the terminating null that sscanf needs.
            if (!catalog->getName(source->getPageId(0, p), name) ||
                std::sscanf(std::string(name.data(), name.size()).c_str(), "KPLDOMid_%d_%d", &object, &generation) != 2)
                return;
            auto reference = TulnOrvo::IPDFReference::create({object, generation});
            auto page = dynamicCast<TulnOrvo::IPDFDictionary>(source->getPDFObject(reference));
            if (!page) return;
            auto storage = makeObject<CPDFMetadataStorage>();
            CPDFMetadataStorage::Data record;
            record.session = shared_ptr<ISession>(root);
            record.catalog = catalog;
            if (!storage->init(record)) return;
            std::set<int32_t> copied;
            copyObjects(*source, *storage, page->get("Annots"), copied, 0);
            CPDFMetadataStorage::PageEntry entry;
            entry.pageDictionary = page;
            // A fixed box whatever the file says, in step with the 816 by 1056 page made below at
            // 96 units an inch.
            entry.boxes[0] = RectTmpl<double>(0, 0, 612, 792);
            storage->registerPage(1, reference->getReference(), entry);
            shared_ptr<IDOMFixedPage> fixed = IDOMFixedPage::create(root.get(), 816, 1056);
            fixed->setSourceReference(reference, nullptr);
            CDOMMetadataHelper helper;
            if (!helper.init(root.get(), storage, catalog) || !helper.addDOMPageAnnotations(fixed, false, 0)) return;
            auto e = fixed->getAnnotationManager()->getAnnotations();
            shared_ptr<IDOMAnnotation> a;
            while (e->next(&a))
                for (uint32_t type = 0; type < 3; ++type)
                    (void)a->getAppearance(type, "");
        });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static shared_ptr<TulnOrvo::ITulnOrvo> root = TulnOrvo::ITulnOrvo::create("", "", {});
    static shared_ptr<CTulnInstance> instance = CTulnInstance::create(shared_ptr<ISession>(root));
    fuzz::guarded([&] {
        CTulnInstance::PdfInputSettings s;
        s.stream = dynamicCast<IRAInputStream>(
            IInputStream::createFromMemory(root.get(), data, int32_t(size), true, false));
        s.sourceId = 1;
        // Declared before the job begins, so endJob runs on every way out, including an exception
        // from beginPDFInputJob. The destructor swallows IKPLError because an exception leaving it
        // would terminate the process.
        struct End {
            CTulnInstance& i;
            ~End() {
                try {
                    i.endJob();
                } catch (const IKPLError&) {
                }
            }
        } end{*instance};
        const int32_t pages = instance->beginPDFInputJob(nullptr, s);
        for (int32_t p = 0; p < pages && p < 4; ++p)
            fuzz::guarded([&] {
                for (const shared_ptr<IDOMForm>& form : instance->getAnnotationForms(uint32_t(p)))
                    if (form) (void)dumpDOMTree(form.get());
            });
    });
    // Has a guard of its own and starts once the job above has been ended.
    fuzz::guarded([&] { buildDOMAnnotations(root, data, size); });
    return 0;
}
