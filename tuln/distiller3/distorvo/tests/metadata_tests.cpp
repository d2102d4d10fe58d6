// The document and page metadata of an SDK storage brought into a distiller
// job: page entries, boxes with the PDF/A limits, annotations shared between
// pages, the catalog under Optimize, the requests through the dispatcher, and
// the SDK dictionaries of images and forms with their far references.
#include "gluejob.h"

using namespace gluetest;

namespace {

// Adds to the glue job a way to register SDK pages and to read back what the distiller made of
// them. Tests fill the storage through addPage and put, call one conversion function, then look at
// the page dictionary, the object maps or the output.
class Metadata : public GlueJob {
public:
    explicit Metadata(int32_t level = 17, bool compress = false) : GlueJob(level, compress) {}
    ~Metadata() {
        // A derived destructor's body runs before the base class is torn down, so the context and
        // the job state are still there when the annotation nodes and the page map are freed.
        distFreeRecordNodes(ctx(), &state.annotationList);
        distPageMapFree(ctx(), &state);
    }
    // SDK page `index` (from 1) under object number n, distilled as page `distilled` (0: not distilled).
    shared_ptr<IPDFDictionary> addPage(int32_t index, int32_t n, int32_t distilled,
                                       std::initializer_list<std::pair<const char*, Obj>> entries) {
        // One dictionary object goes into the page entry, under object number n and back to the
        // caller, so the three share it rather than holding equal copies.
        KPL::CPDFMetadataStorage::PageEntry entry;
        entry.pageReference = ref(n);
        entry.pageDictionary = dict(entries);
        storage->registerPage(index, PDFReferenceId{n, 0}, entry);
        put(n, entry.pageDictionary);
        // With 0 the page exists in the storage but has no entry in the page map, which is how a
        // test sets up an SDK page that was not distilled.
        if (distilled > 0) {
            const DistPageMapEntry mapped{distilled, n, 0};
            EXPECT_EQ(distPageMapSet(ctx(), dist, &mapped), 0);
        }
        return entry.pageDictionary;
    }
    VmDict* pageDict(int32_t page) {
        // The lookup is checked with EXPECT because gtest's ASSERT macros need a function
        // returning void. A page without an object gives null, which the caller has to expect.
        DistObject* o = nullptr;
        EXPECT_EQ(distPageObject(ctx(), dist, page, &o), 0);
        return o ? distObjectDict(ctx(), o, 16) : nullptr;
    }
    VmValue entry(VmDict* d, const char* key) { return dictGet(ctx(), d, nameFromCString(ctx(), key)); }
    std::vector<float> box(VmDict* d, const char* key) {
        const VmValue v = entry(d, key);
        std::vector<float> out;
        // A missing entry and one of another type both come back as an empty vector, so comparing
        // with the expected numbers fails instead of reading a value that is no array.
        if (!vmIsType(v, VT_ARRAY)) return out;
        for (int32_t i = 0; i < vmArr(v)->h.length; ++i) {
            const VmValue e = vmArr(v)->elems[i];
            // The elements have to be reals. An integer 612 would come back as -999 and fail the
            // comparison, although its number is right.
            out.push_back(vmIsReal(e) ? vmRealOf(e)->f : -999);
        }
        return out;
    }
};

TEST(DistMetadata, PageEntriesTheDistillerWroteKeepTheirValues) {
    Metadata t;
    // The SDK page says UserUnit 3 while the distiller's own dictionary gets 2 below. The other
    // three entries exist on the SDK side only, so what becomes of them depends on the copying
    // alone.
    t.addPage(1, 5, 1, {{"UserUnit", pdftest::I(3)}, {"Dur", pdftest::I(8)}, {"Rotate", pdftest::I(90)},
                        {"Contents", Obj(TulnOrvo::IPDFNull::create())}});
    VmDict* d = t.pageDict(1);
    // This has to come before distSdkPageDict: the point is that an entry already present wins, so
    // 2 stays and the SDK's 3 is dropped.
    ASSERT_EQ(dictPut(t.ctx(), d, nameFromCString(t.ctx(), "UserUnit"), vmInt(2)), 0);
    ASSERT_EQ(distSdkPageDict(t.ctx(), t.dist, t.storage.get(), t.maps, 1, 0), 0);
    EXPECT_EQ(t.entry(d, "UserUnit"), vmInt(2));
    EXPECT_EQ(t.entry(d, "Dur"), vmInt(8));
    // Rotate and Contents are left out even though the distiller's dictionary has no value for
    // them, unlike Dur, which is taken over.
    EXPECT_EQ(t.entry(d, "Rotate"), VM_EMPTY);
    EXPECT_EQ(t.entry(d, "Contents"), VM_EMPTY);
}

TEST(DistMetadata, APageMetadataStreamIsCopiedUncompressedOnlyForPdfA) {
    const std::string xml = "<x:xmpmeta>page</x:xmpmeta>";
    for (const bool pdfa : {false, true}) {
        // Compression is switched on for the job, so finding the XML as plain text in the output
        // shows that this stream was written without it.
        Metadata t(17, true);
        t.put(40, t.stream(t.bytes(xml), {{"Type", t.name("Metadata")}}));
        t.addPage(1, 5, 1, {{"Metadata", GlueJob::ref(40)}});
        // PDF/A is asked for here through the capabilities argument. The page box test passes 0
        // there and sets a bit in the job's paint flags instead.
        const uint32_t capabilities = pdfa ? uint32_t(KPL::DOM_PAINT_PDFA) : 0u;
        ASSERT_EQ(distSdkPageDict(t.ctx(), t.dist, t.storage.get(), t.maps, 1, capabilities), 0);
        VmDict* d = t.pageDict(1);
        // Without PDF/A the entry must be missing altogether. The search of the output then
        // confirms that the stream was not written in plain form either.
        EXPECT_EQ(t.entry(d, "Metadata") != VM_EMPTY, pdfa);
        EXPECT_EQ(t.output().find(xml) != std::string::npos, pdfa);
    }
}

TEST(DistMetadata, PageBoxesAndThePdfALimits) {
    // The box 0 0 2 2 is 2 units wide, under the limit of 3. The reversed one runs from 100 to 10,
    // a width of -90, and is refused with the same message. 15000 exceeds 14,400. Three numbers
    // instead of four give E_undefined without a message, and PDF/A is off in that case.
    struct Case {
        const char* what;
        bool pdfa;
        const char* key;
        std::vector<double> numbers;
        int result;
        const char* message;
    } cases[] = {
        {"small TrimBox in PDF/A", true, "TrimBox", {0, 0, 2, 2}, E_limitcheck,
         "PDF/A: Page boundaries cannot be less than 3 units"},
        {"small TrimBox without PDF/A", false, "TrimBox", {0, 0, 2, 2}, 0, ""},
        {"reversed CropBox in PDF/A", true, "CropBox", {100, 0, 10, 50}, E_limitcheck,
         "PDF/A: Page boundaries cannot be less than 3 units"},
        {"huge ArtBox in PDF/A", true, "ArtBox", {0, 0, 15000, 50}, E_limitcheck,
         "PDF/A: Page boundaries cannot more than 14,400 units"},
        {"short BleedBox", false, "BleedBox", {0, 0, 20}, E_undefined, ""},
        {"plain CropBox in PDF/A", true, "CropBox", {0.5, 0, 612, 792}, 0, ""},
    };
    for (const Case& c : cases) {
        // A new job for each case keeps the message and the PDF/A flag of one case from reaching
        // the next.
        Metadata t;
        if (c.pdfa) t.state.jobPaintFlags |= 0x4u;
        std::vector<Obj> numbers;
        for (double v : c.numbers) numbers.push_back(pdftest::R(v));
        shared_ptr<IPDFArray> array = pdftest::arrayOf({});
        for (const Obj& o : numbers) array->append(o);
        t.addPage(1, 5, 1, {{c.key, array}});
        EXPECT_EQ(distSdkPageDict(t.ctx(), t.dist, t.storage.get(), t.maps, 1, 0), c.result) << c.what;
        // The message is compared in the passing cases too, where it has to be empty: the small
        // TrimBox must go through without PDF/A and leave no warning.
        EXPECT_EQ(t.message(), c.message) << c.what;
        if (c.result == 0) {
            std::vector<float> expected;
            // The box comes back as floats, so the expected doubles are narrowed the same way
            // before the exact comparison.
            for (double v : c.numbers) expected.push_back(float(v));
            EXPECT_EQ(t.box(t.pageDict(1), c.key), expected) << c.what;
        }
    }
}

TEST(DistMetadata, AnAnnotationSharedByTwoPagesIsOneObjectOnBoth) {
    Metadata t;
    t.put(20, t.dict({{"Type", t.name("Annot")}, {"Subtype", t.name("Text")}}));
    t.put(21, t.dict({{"Type", t.name("Annot")}, {"Subtype", t.name("Square")}}));
    // Page 1 lists annotations 20 and 21, page 2 only 20. Both pages go through the same maps,
    // which is what lets the second one find the object already made for 20.
    t.addPage(1, 5, 1, {{"Annots", pdftest::arrayOf({GlueJob::ref(20), GlueJob::ref(21)})}});
    t.addPage(2, 6, 2, {{"Annots", pdftest::arrayOf({GlueJob::ref(20)})}});
    for (int32_t page : {1, 2}) ASSERT_EQ(distSdkPageDict(t.ctx(), t.dist, t.storage.get(), t.maps, page, 0), 0);
    std::vector<std::pair<DistObject*, int32_t>> listed;
    for (DistRecordNode* n = t.state.annotationList.head; n; n = n->next) listed.push_back({n->record, n->page});
    DistObject* shared = t.maps->findObject(20, 0);
    DistObject* square = t.maps->findObject(21, 0);
    ASSERT_TRUE(shared && square);
    // Two objects give three nodes, one for each pair of annotation and page. The comparison also
    // fixes the order: the node of page 2 stands ahead of those of page 1.
    const std::vector<std::pair<DistObject*, int32_t>> expected = {{shared, 2}, {shared, 1}, {square, 1}};
    EXPECT_EQ(listed, expected);
}

// An annotation that lost an entry (its opacity made 1 by the renderer
// transform, say) keeps a free slot in its dictionary: the entries left are
// taken and the free slot passed over. Before, the page failed with
// invalidaccess.
TEST(DistMetadata, AnAnnotationWithARemovedEntryKeepsTheOthers) {
    Metadata t;
    shared_ptr<IPDFDictionary> annotation =
        t.dict({{"Type", t.name("Annot")}, {"CA", pdftest::R(0.5)}, {"Subtype", t.name("Square")}});
    annotation->remove("CA");
    // Three entries went in and one was removed, yet the length is still 3. This makes sure the
    // dictionary really has a free slot; if remove closed the gap, the test would pass without
    // trying the case.
    ASSERT_EQ(annotation->getLength(), 3u);
    t.put(20, annotation);
    t.addPage(1, 5, 1, {{"Annots", pdftest::arrayOf({GlueJob::ref(20)})}});
    ASSERT_EQ(distSdkPageDict(t.ctx(), t.dist, t.storage.get(), t.maps, 1, 0), 0);
    DistObject* record = t.maps->findObject(20, 0);
    ASSERT_TRUE(record && vmIsType(record->value, VT_DICT));
    VmDict* d = vmDictOf(record->value);
    EXPECT_EQ(t.entry(d, "CA"), VM_EMPTY);
    EXPECT_NE(t.entry(d, "Type"), VM_EMPTY);
    EXPECT_NE(t.entry(d, "Subtype"), VM_EMPTY);
}

TEST(DistMetadata, PagesWithoutAPageMapEntryAreSkipped) {
    Metadata t;
    t.put(20, t.dict({{"Type", t.name("Annot")}}));
    t.addPage(1, 5, 1, {});
    // Only this page carries an annotation, and it has no page map entry. An empty annotation list
    // afterwards therefore means that the page was passed over.
    t.addPage(2, 6, 0, {{"Annots", pdftest::arrayOf({GlueJob::ref(20)})}, {"Dur", pdftest::I(1)}});
    // The preparation runs first, as it does when the two requests come through the dispatcher.
    ASSERT_EQ(distPrepMetadata(t.ctx(), t.dist), 0);
    ASSERT_EQ(distSdkMetadata(t.ctx(), t.dist, nullptr), 0);
    EXPECT_EQ(t.state.annotationList.head, nullptr);
    // No page was counted in this job, and looking up the pages by the map must not raise the
    // count.
    EXPECT_EQ(t.state.pageCount, 0);
    distSdkJobRelease(t.ctx());
    EXPECT_EQ(t.paint.distGlue, nullptr);
    // The job's glue is gone after the release, so the fixture's pointer is cleared with it and
    // nothing later reaches the maps through it.
    t.maps = nullptr;
}

TEST(DistMetadata, CatalogEntriesWithNamesAnObjectOfItsOwnUnderOptimize) {
    for (const bool optimize : {false, true}) {
        Metadata t;
        if (optimize) t.state.switches |= DIST_SW_OPTIMIZE;
        const std::string xml = "<x:xmpmeta>doc</x:xmpmeta>";
        t.put(30, t.stream(t.bytes(xml), {{"Type", t.name("Metadata")}}));
        t.storage->setCatalog(t.dict({{"Type", t.name("Catalog")},
                                      {"Names", t.dict({{"Dests", t.dict({})}})},
                                      {"Pages", GlueJob::ref(3)},
                                      {"Lang", pdftest::S("en")},
                                      {"Metadata", GlueJob::ref(30)}}));
        ASSERT_EQ(distSdkCatalog(t.ctx(), t.dist, t.storage.get(), t.maps), 0);
        t.maps = nullptr;  // released with the catalog
        EXPECT_EQ(t.paint.distGlue, nullptr);
        VmDict* catalog = vmDictOf(t.state.catalog->value);
        const VmValue names = t.entry(catalog, "Names");
        // An entry held as an object of its own shows up in the catalog as a name, one held in
        // place as a dictionary. Metadata is a name in both runs, since a stream cannot be a
        // direct object in PDF.
        EXPECT_EQ(vmIsName(names), optimize);
        EXPECT_EQ(vmIsType(names, VT_DICT), !optimize);
        EXPECT_TRUE(vmIsType(t.entry(catalog, "Lang"), VT_STRING));
        EXPECT_TRUE(vmIsName(t.entry(catalog, "Metadata")));
        EXPECT_NE(t.entry(catalog, "Pages"), vmInt(3));
        // A linearised file stages its streams until the end of the job.
        if (!optimize) { EXPECT_NE(t.output().find(xml), std::string::npos); }
    }
}

TEST(DistMetadata, TheRequestsPassTheDispatcher) {
    Metadata t;
    distSdkInstallRequests();
    // The maps the fixture made are dropped first. Otherwise the glue record found after the first
    // request could be the old one and would not show that the request creates it.
    distFreeObjectMaps(t.ctx());
    t.maps = nullptr;
    ASSERT_EQ(t.paint.distGlue, nullptr);
    VmValue name = nameFromCString(t.ctx(), "dist_prepmetadata");
    EXPECT_EQ(distDeviceCall(t.ctx(), t.dist, nullptr, name), E_none);
    auto* glue = static_cast<DistGlueRecord*>(t.paint.distGlue);
    ASSERT_NE(glue, nullptr);
    EXPECT_NE(glue->updates, nullptr);
    EXPECT_EQ(distDeviceCall(t.ctx(), t.dist, nullptr, nameFromCString(t.ctx(), "dist_metadata")), E_none);
    // Without a storage the request is undefined.
    t.paint.sdkStorage = nullptr;
    EXPECT_EQ(distDeviceCall(t.ctx(), t.dist, nullptr, name), E_undefined);
    // The storage is put back before the release, so the rest of the test and the teardown see the
    // job as the fixture set it up.
    t.paint.sdkStorage = t.storage.get();
    distSdkJobRelease(t.ctx());
    EXPECT_EQ(t.paint.distGlue, nullptr);
    EXPECT_EQ(distSdkControlHook, &distSdkControl);
    EXPECT_EQ(distSdkFormObjectHook, &distMapFormObject);
    EXPECT_EQ(distSdkFormPropertiesHook, &distSdkDictionaryFromHost);
    // The hooks are global and outlive this job. Left in place, they would change how later tests
    // in the same process behave.
    distSdkRequestHook = nullptr;
    distSdkControlHook = nullptr;
    distSdkFormObjectHook = nullptr;
    distSdkFormPropertiesHook = nullptr;
}

TEST(DistMetadata, AppearanceStreamsAreMappedToTheFormsWritten) {
    Metadata t;
    DistObject* normal = distNewObject(t.ctx(), &t.state);
    DistObject* on = distNewObject(t.ctx(), &t.state);
    ASSERT_TRUE(normal && on);
    // Two forms the distiller has already written, linked by hand and kept on the stack. Their
    // objId values match the SDK references 30 and 32 used below.
    DistFormRecord records[2]{};
    records[0].object = normal;
    records[0].appearance = 1;
    records[0].objId = 30;
    records[1].object = on;
    records[1].appearance = 1;
    records[1].objId = 32;
    records[0].next = &records[1];
    DistFormStore store{};
    store.list = &records[0];
    t.state.forms = &store;
    t.put(30, t.stream(t.bytes("q Q"), {}));
    // N leads straight to a form, D to a dictionary of states whose On is 32 and Off is 33. The
    // second level has to be followed to reach 32.
    t.put(31, t.dict({{"On", GlueJob::ref(32)}, {"Off", GlueJob::ref(33)}}));
    t.put(20, t.dict({{"Type", t.name("Annot")}, {"AP", t.dict({{"N", GlueJob::ref(30)}, {"D", GlueJob::ref(31)}})}}));
    t.addPage(1, 5, 1, {{"Annots", pdftest::arrayOf({GlueJob::ref(20)})}});
    EXPECT_EQ(distSdkPageAppearances(t.ctx(), t.dist, t.storage.get(), t.maps, 1), 0);
    EXPECT_EQ(t.maps->findObject(30, 0), normal);
    EXPECT_EQ(t.maps->findObject(32, 0), on);
    // No record carries 33, so it stays unmapped without an error. The count of 2 also shows that
    // 31, a dictionary and not a form, was not mapped.
    EXPECT_EQ(t.maps->findObject(33, 0), nullptr);
    EXPECT_EQ(t.maps->objectCount(), 2u);
    // The annotation converted afterwards refers to the form written.
    ASSERT_EQ(distSdkPageDict(t.ctx(), t.dist, t.storage.get(), t.maps, 1, 0), 0);
    DistObject* annot = t.maps->findObject(20, 0);
    ASSERT_NE(annot, nullptr);
    const VmValue ap = t.entry(vmDictOf(annot->value), "AP");
    ASSERT_TRUE(vmIsType(ap, VT_DICT));
    EXPECT_EQ(t.recordOf(t.entry(vmDictOf(ap), "N")), normal);
    // The store and the records are declared after the fixture and so are destroyed before it. The
    // pointer has to go while they still exist, or the teardown would see a dangling list.
    t.state.forms = nullptr;
}

TEST(DistMetadata, FormsOfTheFormTableTakeTheirReferences) {
    Metadata t;
    // Number 60 belongs to the far reference and 61 to the storage. Mapping a form by the first
    // must file it under the second.
    t.storage->getFormTable()[TulnOrvo::PDFFarReferenceId{3, 4, 60, 0}] = GlueJob::ref(61);
    DistObject* form = distNewObject(t.ctx(), &t.state);
    ASSERT_NE(form, nullptr);
    EXPECT_EQ(distMapFormObject(t.ctx(), &t.state, 3, 4, 60, 0, form), 0);
    EXPECT_EQ(t.maps->findObject(61, 0), form);
    // The second part of the key is 5 instead of 4, so the table has no match. That is answered
    // with 0, and the count below stays at 1.
    EXPECT_EQ(distMapFormObject(t.ctx(), &t.state, 3, 5, 60, 0, form), 0);  // another store: unknown
    EXPECT_EQ(t.maps->objectCount(), 1u);
    // An annotation whose AP refers to the form's reference refers to the form object.
    t.put(61, t.stream(t.bytes("q Q"), {}));
    VmValue ap = 0;
    ASSERT_EQ(t.emit(t.dict({{"N", GlueJob::ref(61)}}), &ap), 0);
    EXPECT_EQ(t.recordOf(vmDictOf(ap) ? t.entry(vmDictOf(ap), "N") : 0), form);
}

TEST(DistFarReferences, SdkDictionariesGetTheStoragesObjects) {
    Metadata t;
    // The two references differ in the object number only, and just the first is entered in the
    // storage's table.
    const TulnOrvo::PDFFarReferenceId mappedId{7, 8, 1, 0}, loose{7, 8, 2, 0};
    t.put(50, t.dict({{"Type", t.name("OCG")}}));
    t.storage->getFarReferences()[mappedId] = GlueJob::ref(50);
    const Obj far = TulnOrvo::IPDFFarReference::create(mappedId);
    // A mapped far reference in the entry and in nested arrays; the SDK dictionary itself stays.
    const auto source = t.dict({{"OC", far}, {"List", pdftest::arrayOf({pdftest::arrayOf({far, far})})}});
    VmDict* d = nullptr;
    ASSERT_EQ(distSdkDictionary(t.ctx(), t.dist, source, &d), 0);
    ASSERT_NE(d, nullptr);
    t.values.push_back(vmVal(d));
    DistObject* ocg = t.maps->findObject(50, 0);
    ASSERT_NE(ocg, nullptr);
    // Two steps lead here: the far reference gives the storage's reference 50, and object 50 is
    // converted into the job, where the maps know it.
    EXPECT_EQ(t.recordOf(t.entry(d, "OC")), ocg);
    const VmValue list = t.entry(d, "List");
    ASSERT_TRUE(vmIsType(list, VT_ARRAY));
    const VmValue inner = vmArr(list)->elems[0];
    ASSERT_TRUE(vmIsType(inner, VT_ARRAY));
    // The second of two equal references is checked, two arrays deep, so replacing only the first
    // one found would not be enough.
    EXPECT_EQ(t.recordOf(vmArr(inner)->elems[1]), ocg);
    // The caller's dictionary still holds the far reference, so the replacing was done on a copy.
    EXPECT_EQ(source->get("OC")->getType(), TulnOrvo::ePDFFarReference);
    // In place: the arrays are the copy's own ones, changed where they are.
    shared_ptr<IPDFArray> nested = pdftest::arrayOf({pdftest::arrayOf({far})});
    const shared_ptr<IPDFArray> innerArray = KPL::dynamicCast<IPDFArray>(nested->get(0));
    // Unlike distSdkDictionary, this function changes the array it is given and returns the same
    // one. A caller that needs the original has to copy it first.
    EXPECT_EQ(distReplaceFarRefs(nested, t.storage.get()).get(), nested.get());
    EXPECT_EQ(nested->get(0).get(), innerArray.get());
    EXPECT_EQ(innerArray->get(0)->getType(), TulnOrvo::ePDFReference);
    // An unmapped far reference yields no dictionary and no error.
    VmDict* none = nullptr;
    // The return value is 0 although no dictionary was made, so a caller has to test the pointer
    // as well as the result.
    EXPECT_EQ(distSdkDictionary(t.ctx(), t.dist, t.dict({{"X", TulnOrvo::IPDFFarReference::create(loose)}}), &none),
              0);
    EXPECT_EQ(none, nullptr);
    // Without references nothing is copied: the values are the same either way.
    VmDict* plain = nullptr;
    ASSERT_EQ(distSdkDictionary(t.ctx(), t.dist, t.dict({{"W", pdftest::I(4)}}), &plain), 0);
    ASSERT_NE(plain, nullptr);
    t.values.push_back(vmVal(plain));
    EXPECT_EQ(t.entry(plain, "W"), vmInt(4));
    EXPECT_KPL_ERROR(16, distReplaceFarRefs(nullptr, t.storage.get()));
}

TEST(DistFarReferences, ASelfHoldingDictionaryIsRefused) {
    Metadata t;
    auto self = t.dict({{"A", pdftest::I(1)}});
    // The dictionary now contains itself, and a plain walk through its entries would not end. The
    // call has to stop with an error and leave the result null.
    self->put("Self", self);
    // Messages from setting up the job are cleared, so the check below can be met only by a
    // message from this call.
    t.job.job().messages.clear();
    VmDict* d = nullptr;
    EXPECT_EQ(distSdkDictionary(t.ctx(), t.dist, self, &d), E_undefined);
    EXPECT_EQ(d, nullptr);
    EXPECT_FALSE(t.job.job().messages.empty());
    // Taking the entry out breaks the cycle, so the dictionary no longer holds on to itself when
    // the test ends.
    self->remove("Self");
}

TEST(DistFarReferences, HostObjectsCarryingOtherObjectsGiveNothing) {
    Metadata t;
    KPL::OrvoHostObject host{};
    host.h.type = VT_HOST1;
    shared_ptr<IPDFArray> array = pdftest::arrayOf({pdftest::I(1)});
    // The host object carries a bare pointer, so the array has to stay alive in this scope for as
    // long as it is used.
    host.object = array.get();
    VmDict* d = nullptr;
    EXPECT_EQ(distSdkDictionaryFromHost(t.ctx(), t.dist, vmVal(&host), &d), 0);
    EXPECT_EQ(d, nullptr);
    auto dictionary = t.dict({{"Z", pdftest::I(9)}});
    host.object = dictionary.get();
    EXPECT_EQ(distSdkDictionaryFromHost(t.ctx(), t.dist, vmVal(&host), &d), 0);
    ASSERT_NE(d, nullptr);
    t.values.push_back(vmVal(d));
    EXPECT_EQ(t.entry(d, "Z"), vmInt(9));
    // A value that is no host object is a type error, while a host object carrying something other
    // than a dictionary gives 0 and a null result.
    EXPECT_EQ(distSdkDictionaryFromHost(t.ctx(), t.dist, vmInt(3), &d), E_typecheck);
}

}  // namespace
