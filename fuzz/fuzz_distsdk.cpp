// The distiller's SDK glue over hostile PDF files: the input is a whole PDF,
// opened through the PDF input (which repairs what it can); its catalog,
// the first pages' dictionaries with their annotations, and the objects they
// reach go into a metadata storage, the pages are entered as distilled, and
// "dist_prepmetadata" and "dist_metadata" bring them into a distiller job
// writing "%ram%distill.pdf"; the job's catalog is then written.
#include <cstdio>
#include <set>
#include <string>

#include "distfuzzjob.h"
#include "distorvo.h"
#include "domadapter.h"
#include "domcatalog.h"
#include "fuzzcommon.h"
#include "orvojob.h"
#include "pdfin.h"
#include "pdfmetadatastorage.h"
#include "tulninstanceimpl.h"
#include "tulnorvo.h"
#include "vmembed.h"

using namespace KPL;

namespace {

// What the objects name, bounded as the files are not; the walk of the glue is the one under test.
void copyObjects(TulnOrvo::CPDFSource& source, CPDFMetadataStorage& storage, const shared_ptr<TulnOrvo::IPDFObject>& o,
                 std::set<int32_t>& copied, int depth) {
    // The set is shared by the calls for the catalog and the pages, so they draw on one budget:
    // once it holds 4001 object numbers, later calls return at once. Direct arrays and
    // dictionaries are not entered in it; depth is what ends their nesting.
    if (!o || depth > 48 || copied.size() > 4000) return;
    if (o->getType() == TulnOrvo::ePDFReference) {
        auto r = dynamicCast<TulnOrvo::IPDFReference>(o);
        // The number is recorded before the target is fetched, so a cycle such as 5 to 7 to 5 ends
        // at the second visit to 5. The generation plays no part: 5 0 and 5 1 count as one object,
        // and the first met is the one looked up.
        if (!copied.insert(r->getObjectNumber()).second) return;
        shared_ptr<TulnOrvo::IPDFObject> target = source.getPDFObject(r);
        if (!target) return;
        storage.putIndirectObject(r->getReference(), target);
        copyObjects(source, storage, target, copied, depth + 1);
    } else if (o->getType() == TulnOrvo::ePDFArray) {
        auto a = dynamicCast<TulnOrvo::IPDFArray>(o);
        for (uint32_t i = 0; i < a->getSize() && i < 4000; ++i) copyObjects(source, storage, a->get(i), copied, depth + 1);
    } else if (o->getType() == TulnOrvo::ePDFDictionary || o->getType() == TulnOrvo::ePDFStream) {
        auto d = dynamicCast<TulnOrvo::IPDFDictionary>(o);
        for (auto it = d->begin(); !(it == d->end()); ++it) {
            const KPLSysString& key = it.getKey()->getStringRef();
            // Parent and Pages would lead into the page tree and on to other pages, Contents and
            // Resources to what the page paints, and all of it would use up the budget. An object
            // under such a key is still copied when another key reaches it.
            if (key != "Parent" && key != "Pages" && key != "Contents" && key != "Resources")
                copyObjects(source, storage, it.getValue(), copied, depth + 1);
        }
    }
}

// The storage of the file: null when the file gives no catalog.
shared_ptr<CPDFMetadataStorage> fill(const shared_ptr<TulnOrvo::ITulnOrvo>& root, const uint8_t* data, size_t size,
                                     shared_ptr<TulnOrvo::CPDFSource>& source) {
    source = makeObject<TulnOrvo::CPDFSource>();
    source->init(root, nullptr, TulnOrvo::CPDFInputSettings{});
    source->open(IInputStream::createFromMemory(root.get(), data, int32_t(size), true, false));
    auto storage = makeObject<CPDFMetadataStorage>();
    CPDFMetadataStorage::Data record;
    record.session = shared_ptr<ISession>(root);
    shared_ptr<IDOMCatalog> catalog = source->getCatalog();
    record.catalog = catalog;
    if (!storage->init(record)) return nullptr;
    auto trailer = dynamicCast<TulnOrvo::IPDFDictionary>(source->getTrailer());
    // Root has to be an indirect reference to a dictionary, because the reference itself goes into
    // the facts below; a direct dictionary gives null.
    auto rootRef = trailer ? dynamicCast<TulnOrvo::IPDFReference>(trailer->get("Root")) : nullptr;
    auto catalogDict = rootRef ? dynamicCast<TulnOrvo::IPDFDictionary>(source->getPDFObject(rootRef)) : nullptr;
    if (!catalogDict) return nullptr;
    std::set<int32_t> copied;
    copyObjects(*source, *storage, catalogDict, copied, 0);
    storage->setCatalog(catalogDict);
    CPDFMetadataStorage::FileFacts facts;
    facts.root = rootRef;
    storage->setFileFacts(facts);
    for (uint32_t p = 0; p < 4 && source->pageExists(0, p); ++p) {
        KPLSysString name;
        int32_t object = -1, generation = -1;
        // The catalog's name for a page carries its object: KPLDOMid_12_0 gives object 12,
        // generation 0. A page whose name lacks either number is skipped. The std::string copy
        // supplies the terminating zero that sscanf needs.
        if (!catalog || !catalog->getName(source->getPageId(0, p), name) ||
            std::sscanf(std::string(name.data(), name.size()).c_str(), "KPLDOMid_%d_%d", &object, &generation) != 2)
            continue;
        auto reference = TulnOrvo::IPDFReference::create({object, generation});
        auto page = dynamicCast<TulnOrvo::IPDFDictionary>(source->getPDFObject(reference));
        if (!page) continue;
        copyObjects(*source, *storage, page, copied, 0);
        CPDFMetadataStorage::PageEntry entry;
        entry.pageReference = reference;
        entry.pageDictionary = page;
        // Page numbers start at 1 here, and a skipped page leaves a gap: if p = 1 is skipped, p =
        // 2 is still registered as page 3.
        storage->registerPage(int32_t(p) + 1, reference->getReference(), entry);
    }
    return storage;
}

// The context points at host and paint, which live in this frame, and paint borrows the storage,
// so the caller must hold the storage throughout the call.
void glue(VmContext* ctx, CPDFMetadataStorage* storage, IKPLClassFactory* factory) {
    OrvoPrivate host{};
    DomAdapterState paint{};
    host.classFactory = factory;
    host.adapterState = &paint;
    paint.sdkStorage = storage;
    ctx->g->hostJob = &host;
    const auto& order = storage->getPageOrder();
    for (size_t i = 0; i < order.size(); ++i) {
        // An entry passed over still counts as a place: object numbers 12, -1, 20 map pages 1 and
        // 3.
        if (order[i].objectNumber < 0) continue;
        const DistPageMapEntry entry{int32_t(i) + 1, order[i].objectNumber, order[i].generation};
        if (distPageMapSet(ctx, gContent, &entry) != 0) break;
    }
    fuzz::guarded([&] {
        if (distPrepMetadata(ctx, gContent) == 0) distSdkMetadata(ctx, gContent, nullptr);
    });
    // This runs whatever status the requests above returned, and while hostJob is still set, so
    // that ending the job can still reach host. The page map is freed only after the job has
    // finished.
    distSdkJobRelease(ctx);
    finishJob(ctx);
    distPageMapFree(ctx, &gState);
    // The caller destroys the context after host has gone out of scope, so the pointer must not
    // stay behind.
    ctx->g->hostJob = nullptr;
}

void quiet(VmContext*, const char*, int32_t, VmConfig*) {}
VmConfig* setup(VmConfig* cfg, void*) {
    cfg->messageHook = quiet;
    cfg->outputHook = quiet;
    return cfg;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = [] {
        gsRegister();
        return true;
    }();
    // The bridge's instance initialises the interpreter (the PDF input runs in it).
    static shared_ptr<TulnOrvo::ITulnOrvo> root = TulnOrvo::ITulnOrvo::create("", "", {});
    static shared_ptr<CTulnInstance> instance = CTulnInstance::create(shared_ptr<ISession>(root));
    // The limit of 64 MiB also keeps the size within the int32_t that fill passes to the memory
    // stream.
    if (!ready || !instance || size < 1 || size > (size_t(1) << 26)) return 0;
    shared_ptr<TulnOrvo::CPDFSource> source;
    shared_ptr<CPDFMetadataStorage> storage;
    fuzz::guarded([&] { storage = fill(root, data, size, source); });
    if (!storage) return 0;
    VmContext* ctx = vmCreateContext(nullptr, setup, nullptr);
    if (!ctx) return 0;
    if (vmStart(ctx, kDistDevices) == 0 && startJob(ctx, false, nullptr, 0) == 0) glue(ctx, storage.get(), root.get());
    vmDestroyContext(&ctx, 0, 1, nullptr);
    if (vmLeakedBlocks() != 0) {
        std::fprintf(stderr, "blocks left after a job\n");
        std::abort();
    }
    return 0;
}
