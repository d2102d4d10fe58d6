// The document-level metadata of hostile PDF files: the input is a whole
// PDF opened by the PDF source, whose document unpacker copies the catalog's
// objects (the structure tree into element stores of its own) and makes the
// structure tree. The parent tree is asked for every key the first pages and
// their annotations name, those pages are built (the DOM device tags their
// marked content) and scanned by the marked-content scanner, the tree is
// searched, cloned and exported, and the export is read again. The optional
// content is read whole (every group with its usage, every configuration
// with its lists, Order and usage applications), then a clone is edited
// (each configuration made the default, a group made and switched, each
// group removed in turn) and packed.
#include <cstdio>
#include <string>

#include "domdump.h"
#include "fuzzcommon.h"
#include "markedcontentscanner.h"
#include "optionalcontent.h"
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

// Groups and configurations beyond these are left alone: files may hold many.
constexpr uint32_t kMaxGroups = 64, kMaxConfigurations = 16;

void readAll(TulnOrvo::IOptionalContent& oc) {
    uint32_t n = 0;
    for (const auto& g : oc.getGroups()) {
        if (++n > kMaxGroups) break;
        fuzz::guarded([&] {
            (void)g->getName();
            (void)g->getIntent();
            for (uint32_t e = 0; e < 4; ++e) (void)oc.isGroupVisible(g, TulnOrvo::eOptionalContentEvent(e), nullptr);
            if (const auto u = g->getUsage()) {
                KPLSysString type;
                float mn = 0, mx = 0;
                (void)u->getUser(type);
                u->getZoom(mn, mx);
                (void)u->getLanguage();
                (void)u->getPrintSubtype();
                (void)u->getPageElement();
                (void)u->getStateForCategories({TulnOrvo::eCategoryView, TulnOrvo::eCategoryPrint, TulnOrvo::eCategoryExport, TulnOrvo::eCategoryLanguage});
            }
        });
    }
    n = 0;
    for (const auto& c : oc.getConfigurations()) {
        if (++n > kMaxConfigurations) break;
        fuzz::guarded([&] {
            (void)c->getName();
            (void)c->getBaseState();
            (void)c->getON();
            (void)c->getOFF();
            (void)c->getIntent();
            (void)c->getOrder();
            (void)c->getRBGroups();
            (void)c->getLocked();
            for (const auto& a : c->getAS()) {
                (void)a->getEvent();
                (void)a->getGroups();
                (void)a->getCategory();
            }
        });
    }
}

void editAndPack(const shared_ptr<TulnOrvo::IOptionalContent>& original) {
    shared_ptr<TulnOrvo::IOptionalContent> oc = original->clone();
    uint32_t n = 0;
    for (const auto& c : oc->getConfigurations()) {
        if (++n > kMaxConfigurations) break;
        fuzz::guarded([&] { oc->setDefaultConfiguration(c); });
    }
    fuzz::guarded([&] {
        shared_ptr<TulnOrvo::IOptionalContentGroup> made = oc->createGroup("made", false);
        oc->setGroupVisibility(made, true);
    });
    n = 0;
    for (const auto& g : oc->getGroups()) {
        if (++n > kMaxGroups) break;
        fuzz::guarded([&] { oc->removeGroup(g); });
    }
    fuzz::guarded([&] {
        TulnOrvo::OptionalContentStoreList stores;
        if (auto* p = dynamic_cast<TulnOrvo::IOptionalContentPrivate*>(original.get())) (void)p->pack(stores);
        if (auto* p = dynamic_cast<TulnOrvo::IOptionalContentPrivate*>(oc.get())) (void)p->pack(stores);
    });
}

void exercise(const shared_ptr<TulnOrvo::ITulnOrvo>& root, const uint8_t* data, size_t size) {
    auto source = makeObject<TulnOrvo::CPDFSource>();
    source->init(root, nullptr, TulnOrvo::CPDFInputSettings{});
    source->open(IInputStream::createFromMemory(root.get(), data, int32_t(size), true, false));
    shared_ptr<TulnOrvo::CDocumentLevelMetadata> metadata = source->getDocumentLevelMetadata(0);
    if (shared_ptr<TulnOrvo::IOptionalContent> oc = metadata->optionalContent) {
        fuzz::guarded([&] { readAll(*oc); });
        fuzz::guarded([&] { editAndPack(oc); });
    }
    shared_ptr<TulnOrvo::IStructure> tree = metadata->structure;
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
