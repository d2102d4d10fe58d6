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
// group removed in turn) and packed. The interactive form is walked field
// by field, every widget of the first pages reads each attribute it inherits
// and builds its basic appearances in a test font, and a clone of the form is
// edited and written. Every page is asked for its label, the embedded
// files are listed, repaired and added to, the named destinations and
// threads copied, and the outline walked.
#include <cstdio>
#include <fstream>
#include <string>

#include "domdump.h"
#include "domoutline.h"
#include "kplfilespec.h"
#include "fuzzcommon.h"
#include "markedcontentscanner.h"
#include "optionalcontent.h"
#include "domfont.h"
#include "kplstream.h"
#include "pdfin.h"
#include "pdfinteractive.h"
#include "pdfstructure.h"
#include "tulnorvo.h"

using namespace KPL;

namespace {

using TulnOrvo::StructureElementVector;

// A null dictionary, a missing key and a value of another type all give -1, so callers may pass
// the result of a failed cast straight in. The -1 is then used as a key like any other, which puts
// an absent key to the parent tree as well.
int32_t integerEntry(const shared_ptr<TulnOrvo::IPDFDictionary>& d, const char* key) {
    int32_t v = -1;
    if (const shared_ptr<TulnOrvo::IPDFObject> o = d ? d->get(key) : nullptr)
        if (o->getType() == TulnOrvo::ePDFInteger) o->getInt(v);
    return v;
}

// Every element's entries and children, each element searched for in the tree.
void walk(TulnOrvo::IStructure& tree, const StructureElementVector& elements, int depth, int& budget) {
    // Callers start at depth 0, so levels 0 to 2000 are entered. This bounds the stack, while the
    // budget bounds the total work: it is passed by reference, so siblings, descendants and
    // ancestors all draw on one count.
    if (depth > 2000) return;
    for (const shared_ptr<TulnOrvo::IStructureElement>& e : elements) {
        // A null element ends its sibling list without costing budget. Once the budget goes below
        // zero, the levels above also return at their next element, so the whole walk unwinds
        // quickly. With a budget of 1 the first element is read and the second ends the walk.
        if (!e || --budget < 0) return;
        (void)e->getStructureType();
        (void)e->getTitle();
        (void)e->getAlternateDescription();
        (void)e->getAttributes();
        (void)tree.findElement(e->getReference());
        StructureElementVector kids;
        // Only children that refer to another element are followed; other kinds fail the cast and
        // are passed over. The kids are gathered first and walked after the loop, so no recursion
        // runs while the child list is being iterated.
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
        // The count is raised before the test, so groups 1 to 64 are read and the 65th ends the
        // loop.
        if (++n > kMaxGroups) break;
        fuzz::guarded([&] {
            (void)g->getName();
            (void)g->getIntent();
            for (uint32_t e = 0; e < 4; ++e) (void)oc.isGroupVisible(g, TulnOrvo::eOptionalContentEvent(e), nullptr);
            if (const auto u = g->getUsage()) {
                KPLSysString type;
                // Set beforehand, so both are defined even if getZoom writes nothing.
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
    // The counter is shared by both loops and must start again here. After 20 groups, for example,
    // it would already stand above the limit of 16 and no configuration would be read.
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

// All edits go to a clone, so the original can still be packed as it was read. The steps build on
// one another: the defaults are switched while the clone still has its groups, then a group is
// added, then groups are removed, and only the result is packed.
void editAndPack(const shared_ptr<TulnOrvo::IOptionalContent>& original) {
    shared_ptr<TulnOrvo::IOptionalContent> oc = original->clone();
    uint32_t n = 0;
    for (const auto& c : oc->getConfigurations()) {
        if (++n > kMaxConfigurations) break;
        fuzz::guarded([&] { oc->setDefaultConfiguration(c); });
    }
    // Both calls share a guard because the second needs the group the first returns. The removal
    // loop asks for the groups after this, so it works on a collection that has already been added
    // to.
    fuzz::guarded([&] {
        shared_ptr<TulnOrvo::IOptionalContentGroup> made = oc->createGroup("made", false);
        oc->setGroupVisibility(made, true);
    });
    n = 0;
    for (const auto& g : oc->getGroups()) {
        if (++n > kMaxGroups) break;
        fuzz::guarded([&] { oc->removeGroup(g); });
    }
    // The original is packed first and the edited clone second, both into the same list. An
    // exception from the first pack leaves the lambda, so the clone is then not packed. A failed
    // cast only skips its own pack.
    fuzz::guarded([&] {
        TulnOrvo::OptionalContentStoreList stores;
        if (auto* p = dynamic_cast<TulnOrvo::IOptionalContentPrivate*>(original.get())) (void)p->pack(stores);
        if (auto* p = dynamic_cast<TulnOrvo::IOptionalContentPrivate*>(oc.get())) (void)p->pack(stores);
    });
}

// The font the widgets draw in (null without it: the appearances are then not asked for).
shared_ptr<IDOMFont> testFont(const shared_ptr<TulnOrvo::ITulnOrvo>& root) {
    // Loaded on the first call and kept for the life of the process, so the root of later calls is
    // ignored. That holds because the entry point uses a single root throughout. A null result is
    // kept too: a missing font file is not looked for again.
    static shared_ptr<IDOMFont> font = [&] {
        std::ifstream in("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", std::ios::binary);
        // The stream is made over this string's memory and the font outlives the initialiser, so
        // the bytes are static too and stay in place for as long as the font may read them.
        static const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // A file that can't be opened reads as no bytes, which gives the null font that
        // exerciseWidget tests for.
        if (bytes.empty()) return shared_ptr<IDOMFont>();
        return shared_ptr<IDOMFont>(IDOMFontOpenType::create(
            root.get(), IInputStream::createFromMemory(root.get(), bytes.data(), int32_t(bytes.size()), false, false)));
    }();
    return font;
}

void walkFields(TulnOrvo::IForm& form, const CKPLVector<shared_ptr<TulnOrvo::IFormField>, 1>& fields, int depth,
                int& budget) {
    // Kids may nest as deeply as the file likes, so depth is bounded here and the number of fields
    // by the shared budget, 2000 for a whole form.
    if (depth > 64) return;
    for (const auto& f : fields) {
        if (!f || --budget < 0) return;
        // The guard covers only this field's own readings. The descent into its kids stands
        // outside, so kids are still walked when a reading of the parent fails.
        fuzz::guarded([&] {
            (void)f->getPartialName();
            (void)f->getAlternateName();
            (void)f->getFieldType();
            uint32_t flags = 0;
            (void)f->getFieldFlags(flags);
            TulnOrvo::FieldValues values;
            (void)f->getValue(values);
            (void)f->getDefaultValue(values);
            TulnOrvo::FieldOptions options;
            (void)f->getOptions(options);
            KPLSysString da;
            (void)f->getDefaultAppearance(da);
            (void)f->getQuadding();
            (void)form.containsField(f);
            (void)form.getFieldAncestors(f);
            (void)form.getInheritedValue(f);
            (void)form.getInheritedDefaultValue(f);
            if (auto* p = dynamic_cast<TulnOrvo::IFormFieldPrivate*>(f.get())) (void)p->getObjectStoreForWriting(nullptr);
        });
        walkFields(form, f->getKids(), depth + 1, budget);
    }
}

// Widgets beyond these per page are left alone.
constexpr uint32_t kMaxWidgets = 64;

void exerciseWidget(const shared_ptr<TulnOrvo::ITulnOrvo>& root, const shared_ptr<TulnOrvo::IForm>& form,
                    const shared_ptr<TulnOrvo::IWidgetAnnotation>& w) {
    // Every inherited attribute is asked for under a guard of its own. In a shared one, an
    // exception from the first lookup would skip all those after it.
    fuzz::guarded([&] { (void)form->getWidgetFieldChain(w); });
    fuzz::guarded([&] { (void)form->getInheritedFieldType(w); });
    fuzz::guarded([&] { (void)form->getInheritedFieldFlags(w); });
    fuzz::guarded([&] { (void)form->getInheritedDefaultAppearance(w); });
    fuzz::guarded([&] { (void)form->getInheritedValue(w); });
    fuzz::guarded([&] { (void)form->getInheritedDefaultValue(w); });
    fuzz::guarded([&] { (void)form->getInheritedOptions(w); });
    fuzz::guarded([&] { (void)form->getInheritedQuadding(w); });
    fuzz::guarded([&] {
        (void)w->getHighlightMode();
        (void)w->getSelectedIndices();
        (void)w->getTopIndex();
        (void)w->getAction();
        (void)w->getAdditionalActions();
        // The characteristics are set back just as they were read, so the setter runs on values
        // from the file. A widget without them skips this.
        if (auto mk = w->getAppearanceCharacteristics()) {
            (void)mk->getRotation();
            (void)mk->getBorderColor();
            (void)mk->getNormalCaption();
            w->setAppearanceCharacteristics(mk);
        }
    });
    if (shared_ptr<IDOMFont> font = testFont(root))
        fuzz::guarded([&] { w->createBasicAppearances(form, "On", font, 0, 12); });
}

void exerciseForm(const shared_ptr<TulnOrvo::ITulnOrvo>& root, const shared_ptr<TulnOrvo::CPDFSource>& source,
                  const shared_ptr<TulnOrvo::IForm>& form) {
    // One budget serves the whole field tree; the recursion counts it down rather than starting
    // afresh for each branch.
    int budget = 2000;
    walkFields(*form, form->getFields(), 0, budget);
    fuzz::guarded([&] {
        (void)form->getNeedAppearances();
        for (const auto& packet : form->getXFAPackets()) {
            KPLSysString bytes;
            (void)readStreamToString(packet.stream, bytes, 0);
        }
    });
    // At most the first four pages of document 0, and pageExists is asked before each, so a
    // shorter document ends the loop early.
    for (uint32_t p = 0; p < 4 && source->pageExists(0, p); ++p)
        fuzz::guarded([&] {
            // Counts widgets only. Other annotations fail the cast before the count is raised, so
            // 64 widgets are exercised however many annotations of other kinds lie between them.
            uint32_t n = 0;
            for (const auto& a : source->getPageLevelMetadata(0, p)->annotations)
                if (auto w = dynamicCast<TulnOrvo::IWidgetAnnotation>(a); w && ++n <= kMaxWidgets)
                    exerciseWidget(root, form, w);
        });
    // A clone edited, then written; the original written too.
    fuzz::guarded([&] {
        // Taken after the fields and widgets of the original have been read. The edits below
        // change the copy's fields, and removal comes last because the value and quadding are set
        // on a field that is still in the form.
        shared_ptr<TulnOrvo::IForm> copy = form->clone();
        for (const auto& f : copy->getFields()) {
            fuzz::guarded([&] { f->setValue("edited"); });
            fuzz::guarded([&] { f->setQuadding(1); });
            fuzz::guarded([&] { copy->removeField(f); });
        }
        fuzz::guarded([&] { copy->setNeedAppearances(true); });
        fuzz::guarded([&] { copy->setXFAPackets(copy->getXFAPackets()); });
        // Written only after all edits, so the stores are built from the changed form. The
        // original follows in the same guard, and an exception while writing the copy therefore
        // skips it.
        if (auto* p = dynamic_cast<TulnOrvo::IFormPrivate*>(copy.get())) (void)p->getObjectStoreForWriting();
        if (auto* p = dynamic_cast<TulnOrvo::IFormPrivate*>(form.get())) (void)p->getObjectStoreForWriting();
    });
}

// Outline entries beyond these are left alone.
void walkOutline(const shared_ptr<IDOMOutlineTreeNode>& node, int depth, int& budget) {
    // Null is accepted, so the loop below can pass a child on without testing it first.
    if (!node || depth > 2000) return;
    // The count is tested before the budget, so a leaf costs nothing more. The budget is shared by
    // the whole outline: when it runs out here, the loops of the ancestors end at their next test
    // as well.
    for (uint32_t i = 0; i < node->getChildCount() && --budget >= 0; ++i) {
        shared_ptr<IDOMOutlineTreeNode> child = node->getChild(i);
        shared_ptr<IDOMOutlineEntry> entry;
        // A child that yields no entry is not read, but the walk still descends into it, as its
        // own children may have entries.
        if (child && child->getValue(entry) && entry) {
            std::u16string title;
            shared_ptr<IDOMTarget> target;
            (void)entry->getDescription(title);
            (void)entry->getTarget(target);
            (void)entry->isOpen();
        }
        walkOutline(child, depth + 1, budget);
    }
}

// Every page's label, the embedded files listed, repaired and added to, the
// named destinations copied and cloned, the threads cloned, the outline walked.
void exerciseDocumentObjects(const shared_ptr<TulnOrvo::ITulnOrvo>& root,
                             const shared_ptr<TulnOrvo::CPDFSource>& source,
                             const shared_ptr<TulnOrvo::CDocumentLevelMetadata>& metadata) {
    // Each page has its own guard, so a page whose metadata can't be made does not keep later
    // labels from being asked for.
    for (uint32_t p = 0; p < 64 && source->pageExists(0, p); ++p)
        fuzz::guarded([&] {
            if (auto label = source->getPageLevelMetadata(0, p)->pageLabel) (void)label->getPrefix();
        });
    if (auto files = metadata->embeddedFiles) {
        fuzz::guarded([&] {
            for (const auto& f : files->getEmbeddedFiles()) {
                // Declared inside the loop, so each file starts with a null stream and can't be
                // read through the stream of the one before. Both the result and the pointer are
                // tested before reading.
                shared_ptr<IRAInputStream> data;
                KPLSysString bytes;
                if (f->getStream(data) && data) (void)readStreamToString(data, bytes, 0);
            }
        });
        fuzz::guarded([&] {
            // Repair comes before the addition, so it works on the file's own specifications
            // alone. Its inner guard lets the addition go ahead even when the repair fails.
            shared_ptr<TulnOrvo::IEmbeddedFiles> copy = files->clone();
            fuzz::guarded([&] { copy->normaliseFileSpecs(); });
            IFileSpecAsEmbeddedData::Data record;
            record.fileName = sysStr("added.txt");
            // Static because the stream is made over this memory and may outlive the block. The
            // length of 5 given below leaves out the terminating null, which sizeof would count as
            // a sixth byte.
            static const char kBytes[] = "added";
            record.stream = dynamicCast<IRAInputStream>(
                IInputStream::createFromMemory(root.get(), kBytes, 5, false, false));
            if (auto added = createInstance<IFileSpecAsEmbeddedData>(root.get(), IFileSpecAsEmbeddedData::classID, &record))
                copy->addEmbeddedFile(added);
            (void)copy->getEmbeddedFiles();
        });
    }
    for (const auto& d : metadata->namedDestinations)
        fuzz::guarded([&] {
            (void)d->clone();
            if (const auto* p = TulnOrvo::namedDestinationPrivate(d.get())) (void)p->getObjectStore();
        });
    if (metadata->threads) fuzz::guarded([&] { (void)metadata->threads->clone(); });
    // The walk has no guards inside, so this one covers all of it: an exception at any entry ends
    // the whole outline, not just that branch.
    if (metadata->outline) {
        int budget = 20000;
        fuzz::guarded([&] { walkOutline(metadata->outline->getTree()->getRoot(), 0, budget); });
    }
}

void exercise(const shared_ptr<TulnOrvo::ITulnOrvo>& root, const uint8_t* data, size_t size) {
    // The source must be initialised before it opens the stream. These first steps have no guard
    // here, so an exception from them goes to the one in the entry point and ends the input; the
    // parts after them are guarded one by one.
    auto source = makeObject<TulnOrvo::CPDFSource>();
    source->init(root, nullptr, TulnOrvo::CPDFInputSettings{});
    source->open(IInputStream::createFromMemory(root.get(), data, int32_t(size), true, false));
    shared_ptr<TulnOrvo::CDocumentLevelMetadata> metadata = source->getDocumentLevelMetadata(0);
    fuzz::guarded([&] { exerciseDocumentObjects(root, source, metadata); });
    if (shared_ptr<TulnOrvo::IOptionalContent> oc = metadata->optionalContent) {
        fuzz::guarded([&] { readAll(*oc); });
        fuzz::guarded([&] { editAndPack(oc); });
    }
    if (shared_ptr<TulnOrvo::IForm> form = metadata->form) fuzz::guarded([&] { exerciseForm(root, source, form); });
    shared_ptr<TulnOrvo::IStructure> tree = metadata->structure;
    // Borrowed from tree, which stays alive to the end of the function. Without a structure tree
    // the cast gives null, and the page loop then skips its parent tree lookups.
    auto* parents = dynamic_cast<TulnOrvo::IStructurePrivate*>(tree.get());
    shared_ptr<IDOMCatalog> catalog = source->getCatalog();
    for (uint32_t p = 0; p < 4 && source->pageExists(0, p); ++p) {
        fuzz::guarded([&] {
            KPLSysString name;
            int32_t object = -1, generation = -1;
            // The object number is recovered from the page's name in the catalogue: KPLDOMid_12_0
            // gives object 12, generation 0. A name of another form yields fewer than two numbers
            // and skips the lookups. The copy into a string adds the terminating null that sscanf
            // needs.
            if (parents && catalog->getName(source->getPageId(0, p), name) &&
                std::sscanf(std::string(name.data(), name.size()).c_str(), "KPLDOMid_%d_%d", &object, &generation) == 2) {
                auto page = dynamicCast<TulnOrvo::IPDFDictionary>(
                    source->getPDFObject(TulnOrvo::IPDFReference::create({object, generation})));
                (void)parents->getParentTreeEntry(integerEntry(page, "StructParents"));
                // A null page gives null annotations and the loop does not run. Only entries that
                // are references are looked up, and the limit of 64 counts positions in the array,
                // not references found.
                auto annots = dynamicCast<TulnOrvo::IPDFArray>(page ? page->get("Annots") : nullptr);
                for (uint32_t i = 0; annots && i < annots->getSize() && i < 64; ++i)
                    if (auto r = dynamicCast<TulnOrvo::IPDFReference>(annots->get(i)))
                        (void)parents->getParentTreeEntry(
                            integerEntry(dynamicCast<TulnOrvo::IPDFDictionary>(source->getPDFObject(r)), "StructParent"));
            }
        });
        // A separate guard, so the page is built and scanned even when the lookups above have
        // failed.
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
    // Tested only here because pages are built and scanned with or without a structure tree;
    // everything below needs one.
    if (!tree) return;
    int budget = 20000;
    fuzz::guarded([&] { walk(*tree, tree->getElements(), 0, budget); });
    fuzz::guarded([&] { (void)tree->clone(); });
    // The export fills out and stores, and the new tree is made from those two alone; referenced
    // only receives what the export hands over.
    fuzz::guarded([&] {
        shared_ptr<TulnOrvo::IPDFObjectStore> out;
        CKPLVector<shared_ptr<TulnOrvo::IPDFObjectStore>, 1> stores;
        CKPLVector<shared_ptr<TulnOrvo::IPDFFarReference>, 1> referenced;
        parents->exportStructure(out, stores, referenced);
        shared_ptr<TulnOrvo::IStructure> back = TulnOrvo::IStructure::create(root, out, stores);
        // A budget of its own: the first walk may have left the other below zero, and this walk
        // would then return at its first element.
        int again = 20000;
        walk(*back, back->getElements(), 0, again);
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Made on the first input and shared by all later ones. The test font is created from it
    // afterwards, so at exit the font is destroyed first.
    static shared_ptr<TulnOrvo::ITulnOrvo> root = TulnOrvo::ITulnOrvo::create("", "", {});
    fuzz::guarded([&] { exercise(root, data, size); });
    return 0;
}
