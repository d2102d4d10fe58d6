// The document-level metadata of hostile PDF files: the input is a whole
// PDF opened by the PDF source, whose document unpacker copies the catalog's
// objects (the structure tree into element stores of its own) and makes the
// structure tree. The parent tree is asked for every key the first pages and
// their annotations name, those pages are built (the DOM device tags their
// marked content) and scanned by the marked-content scanner, the tree is
// searched, cloned and exported, and the export is read again.
#include <cstdio>
#include <string>

#include "domdump.h"
#include "fuzzcommon.h"
#include "markedcontentscanner.h"
#include "pdfin.h"
#include "pdfstructure.h"
#include "tulnorvo.h"

using namespace KPL;

namespace {

using TulnOrvo::StructureElementVector;

int32_t integerEntry(const shared_ptr<TulnOrvo::IPDFDictionary>& d, const char* key) {
    int32_t v = -1;
    if (const shared_ptr<TulnOrvo::IPDFObject> o = d ? d->get(key) : nullptr)
        if (o->getType() == TulnOrvo::ePDFInteger) o->getInt(v);
    return v;
}

// Every element's entries and children, each element searched for in the tree.
void walk(TulnOrvo::IStructure& tree, const StructureElementVector& elements, int depth, int& budget) {
    if (depth > 2000) return;
    for (const shared_ptr<TulnOrvo::IStructureElement>& e : elements) {
        if (!e || --budget < 0) return;
        (void)e->getStructureType();
        (void)e->getTitle();
        (void)e->getAlternateDescription();
        (void)e->getAttributes();
        (void)tree.findElement(e->getReference());
        StructureElementVector kids;
        for (const auto& c : e->getChildren())
            if (auto* k = dynamic_cast<TulnOrvo::IStructureElementReferenceChild*>(c.get())) kids.push_back(k->getElement());
        walk(tree, kids, depth + 1, budget);
    }
}

void exercise(const shared_ptr<TulnOrvo::ITulnOrvo>& root, const uint8_t* data, size_t size) {
    auto source = makeObject<TulnOrvo::CPDFSource>();
    source->init(root, nullptr, TulnOrvo::CPDFInputSettings{});
    source->open(IInputStream::createFromMemory(root.get(), data, int32_t(size), true, false));
    shared_ptr<TulnOrvo::IStructure> tree = source->getDocumentLevelMetadata(0)->structure;
    auto* parents = dynamic_cast<TulnOrvo::IStructurePrivate*>(tree.get());
    shared_ptr<IDOMCatalog> catalog = source->getCatalog();
    for (uint32_t p = 0; p < 4 && source->pageExists(0, p); ++p) {
        fuzz::guarded([&] {
            KPLSysString name;
            int32_t object = -1, generation = -1;
            if (parents && catalog->getName(source->getPageId(0, p), name) &&
                std::sscanf(std::string(name.data(), name.size()).c_str(), "KPLDOMid_%d_%d", &object, &generation) == 2) {
                auto page = dynamicCast<TulnOrvo::IPDFDictionary>(
                    source->getPDFObject(TulnOrvo::IPDFReference::create({object, generation})));
                (void)parents->getParentTreeEntry(integerEntry(page, "StructParents"));
                auto annots = dynamicCast<TulnOrvo::IPDFArray>(page ? page->get("Annots") : nullptr);
                for (uint32_t i = 0; annots && i < annots->getSize() && i < 64; ++i)
                    if (auto r = dynamicCast<TulnOrvo::IPDFReference>(annots->get(i)))
                        (void)parents->getParentTreeEntry(
                            integerEntry(dynamicCast<TulnOrvo::IPDFDictionary>(source->getPDFObject(r)), "StructParent"));
            }
        });
        fuzz::guarded([&] {
            shared_ptr<IDOMFixedPage> page = source->getFixedPage(0, p);
            (void)dumpDOMTree(page.get());
            // The output's bookkeeping over the tagged page.
            shared_ptr<TulnOrvo::IMarkedContentScanner> scanner = TulnOrvo::IMarkedContentScanner::create(root, tree, nullptr);
            shared_ptr<IDOMNode> out;
            bool changed = false;
            scanner->transform(out, page, &changed, true, TulnOrvo::CTransformState());
            (void)scanner->takeFarReferences();
            (void)scanner->takeFormReferences();
        });
    }
    if (!tree) return;
    int budget = 20000;
    fuzz::guarded([&] { walk(*tree, tree->getElements(), 0, budget); });
    fuzz::guarded([&] { (void)tree->clone(); });
    fuzz::guarded([&] {
        shared_ptr<TulnOrvo::IPDFObjectStore> out;
        CKPLVector<shared_ptr<TulnOrvo::IPDFObjectStore>, 1> stores;
        CKPLVector<shared_ptr<TulnOrvo::IPDFFarReference>, 1> referenced;
        parents->exportStructure(out, stores, referenced);
        shared_ptr<TulnOrvo::IStructure> back = TulnOrvo::IStructure::create(root, out, stores);
        int again = 20000;
        walk(*back, back->getElements(), 0, again);
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static shared_ptr<TulnOrvo::ITulnOrvo> root = TulnOrvo::ITulnOrvo::create("", "", {});
    fuzz::guarded([&] { exercise(root, data, size); });
    return 0;
}
