// SDK objects converted into a distiller job writing to "%ram%": scalars,
// references and their cycles, far references, streams on their three roads,
// metadata streams shared by hash, pages the job did not write, self-holding
// and deep containers, and SDK errors at the glue's boundary.
#include "gluejob.h"

using namespace gluetest;

namespace {

using Convert = GlueJob;

// A row is emitted and the result written out again through text(), so both the interpreter value
// and its written form are covered, such as -7 giving "-7" and the zero byte in a string giving
// \000.
TEST(DistConvert, ScalarsBecomeTheirInterpreterValues) {
    Convert t;
    struct Case {
        Obj object;
        const char* written;
    } cases[] = {
        {TulnOrvo::IPDFInteger::create(-7), "-7"},
        {TulnOrvo::IPDFInteger::create(2147483647), "2147483647"},
        {TulnOrvo::IPDFBoolean::create(true), "true"},
        {TulnOrvo::IPDFNull::create(), "null"},
        {TulnOrvo::IPDFString::create(std::string_view("a\0b", 3), false, false), "(a\\000b)"},
        {t.name("Pa ge"), "/Pa#20ge"},
    };
    for (const Case& c : cases) {
        VmValue v = 0;
        ASSERT_EQ(t.emit(c.object, &v), 0) << c.written;
        // Checked before writing because the interpreter name holds a plain space. The "#20"
        // belongs to the written form, so "Pa ge" becomes "/Pa#20ge" on output.
        if (c.object->getType() == TulnOrvo::ePDFName) {
            ASSERT_TRUE(vmIsName(v));
            EXPECT_EQ(std::string(nameText(v), nameLength(v)), "Pa ge");
        }
        ASSERT_NE(v, 0u) << c.written;
        EXPECT_EQ(t.text(v), c.written);
    }
}

TEST(DistConvert, RealsPassThroughSinglePrecision) {
    Convert t;
    VmValue v = 0;
    ASSERT_EQ(t.emit(TulnOrvo::IPDFReal::create(0.123456789), &v), 0);
    ASSERT_TRUE(vmIsReal(v));
    EXPECT_EQ(vmRealOf(v)->f, 0.123456789f);
    // Widening the float back gives roughly 0.12345679104, which shows the double's extra digits
    // are gone and that the line above did not match by luck.
    EXPECT_NE(double(vmRealOf(v)->f), 0.123456789);
}

// Objects 10 and 11 point at each other, so a conversion that followed references without noting
// what it had met would not end. The map is what closes the loop.
TEST(DistConvert, AReferenceCycleGivesTwoObjectsMetAgainThroughTheMap) {
    Convert t;
    t.put(10, t.dict({{"Name", t.name("A")}, {"Next", Convert::ref(11)}}));
    t.put(11, t.dict({{"Name", t.name("B")}, {"Next", Convert::ref(10)}}));
    VmValue v = 0;
    ASSERT_EQ(t.emit(Convert::ref(10), &v), 0);
    // Emitting a reference to a dictionary yields a name standing for the record, not the
    // dictionary itself. recordOf() resolves that name.
    ASSERT_TRUE(vmIsName(v));
    EXPECT_EQ(t.maps->objectCount(), 2u);
    DistObject* a = t.maps->findObject(10, 0);
    DistObject* b = t.maps->findObject(11, 0);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(t.recordOf(v), a);
    // Written once each: a refers to b and b back to a.
    EXPECT_EQ(distWriteDefinedObjects(t.ctx(), t.dist), 0);
    // The texts can be read once the defined objects have been written above. The numbers compared
    // are the distiller's own, taken from the records, not the SDK's 10 and 11.
    const std::string textA = t.object(a->number), textB = t.object(b->number);
    EXPECT_NE(textA.find("/Next " + std::to_string(b->number) + " 0 R"), std::string::npos) << textA;
    EXPECT_NE(textB.find("/Next " + std::to_string(a->number) + " 0 R"), std::string::npos) << textB;
    // A second conversion finds both in the map.
    VmValue again = 0;
    // Entering the cycle from its other end must answer the existing record b and leave the count
    // at two, so no duplicate of either object is made.
    ASSERT_EQ(t.emit(Convert::ref(11), &again), 0);
    EXPECT_EQ(t.recordOf(again), b);
    EXPECT_EQ(t.maps->objectCount(), 2u);
}

TEST(DistConvert, MissingAndReferenceTargetsBecomeNull) {
    Convert t;
    // Object 12 is itself a reference. Its target 13 holds 5, yet the second hop is not followed
    // and the entry is written as null.
    t.put(12, Convert::ref(13));
    t.put(13, TulnOrvo::IPDFInteger::create(5));
    t.put(14, TulnOrvo::IPDFInteger::create(42));
    VmValue v = 0;
    // Three outcomes in one dictionary: 99 was not put in the storage and gives null, 12 leads to
    // another reference and gives null, and 14 leads to the integer 42, written directly instead
    // of as "n 0 R".
    ASSERT_EQ(t.emit(t.dict({{"Missing", Convert::ref(99)}, {"Indirect", Convert::ref(12)},
                              {"Scalar", Convert::ref(14)}}),
                     &v),
              0);
    const std::string s = t.text(v);
    EXPECT_NE(s.find("/Missing null"), std::string::npos) << s;
    EXPECT_NE(s.find("/Indirect null"), std::string::npos) << s;
    EXPECT_NE(s.find("/Scalar 42"), std::string::npos) << s;  // converted in place
}

// A far reference without an entry in the storage's far reference table makes the whole value
// vanish, however deep it sits. Callers must therefore test the value for 0 as well as the
// returned code.
TEST(DistConvert, AFarReferenceAnywhereGivesNoValueAndNoError) {
    Convert t;
    const Obj far = TulnOrvo::IPDFFarReference::create(TulnOrvo::PDFFarReferenceId{1, 2, 3, 0});
    const Obj cases[] = {
        far,
        pdftest::arrayOf({pdftest::I(1), far}),
        t.dict({{"A", pdftest::arrayOf({pdftest::I(1), pdftest::arrayOf({far})})}}),
    };
    for (const Obj& c : cases) {
        VmValue v = 0;
        EXPECT_EQ(t.emit(c, &v), 0);
        EXPECT_EQ(v, 0u);
    }
    // Through a reference too.
    t.put(20, t.dict({{"F", far}}));
    VmValue v = 0;
    // Object 20 holds the far reference, and the dictionary that merely refers to 20 is lost with
    // it. The missing value travels back through references as it does through nested containers.
    EXPECT_EQ(t.emit(t.dict({{"R", Convert::ref(20)}}), &v), 0);
    EXPECT_EQ(v, 0u);
}

TEST(DistConvert, APageTheJobDidNotWriteIsNull) {
    Convert t;
    KPL::CPDFMetadataStorage::PageEntry entry;
    entry.pageReference = Convert::ref(5);
    entry.pageDictionary = t.dict({{"Type", t.name("Page")}});
    // The storage knows reference 5 0 as page 1, but the job's page map has no entry for it yet.
    // The reference is then written as null instead of the page dictionary being converted as an
    // ordinary object.
    t.storage->registerPage(1, PDFReferenceId{5, 0}, entry);
    t.storage->resizePageList(1);
    VmValue v = 0;
    ASSERT_EQ(t.emit(t.dict({{"P", Convert::ref(5)}}), &v), 0);
    const std::string s = t.text(v);
    EXPECT_NE(s.find("/P null"), std::string::npos) << s;
    // Once the page map knows it, the reference is the distiller's page object.
    const DistPageMapEntry mapped{1, 5, 0};
    // The entry ties page 1 to SDK object 5, generation 0. After it, the same reference that gave
    // null resolves to the record distPageObject answers for page 1.
    ASSERT_EQ(distPageMapSet(t.ctx(), t.dist, &mapped), 0);
    DistObject* page = nullptr;
    ASSERT_EQ(distPageObject(t.ctx(), t.dist, 1, &page), 0);
    VmValue w = 0;
    ASSERT_EQ(t.emit(Convert::ref(5), &w), 0);
    EXPECT_EQ(t.recordOf(w), page);
    // GlueJob's destructor does not free the page map, so the test that filled it does.
    distPageMapFree(t.ctx(), &t.state);
}

// Filter, DecodeParms and Length describe the source's bytes, so they may survive only where those
// bytes are written as they are. Other keys, here Kind, are kept on every road.
TEST(DistConvert, StreamsKeepOrDropFilterKeysByTheirRoad) {
    const std::string data = "0 0 m 10 10 l S";
    struct Case {
        const char* what;
        bool flate;
        int32_t level;
        bool compress;
        bool passThrough;
    } cases[] = {
        {"plain data", false, 17, true, false},
        {"flate under CompressPages at 1.7", true, 17, true, true},
        {"flate without CompressPages", true, 17, false, false},
        {"flate at level 1.1", true, 11, true, false},
    };
    for (const Case& c : cases) {
        Convert t(c.level, c.compress);
        // The dictionary claims FlateDecode even for the plain data, so the kind of the stream
        // object has to decide the road. Length 99 fits neither the 15 plain bytes nor their
        // packed form, so finding it in the output would mean it was copied.
        auto s = t.stream(c.flate ? t.flate(data) : t.bytes(data),
                          {{"Filter", t.name("FlateDecode")},
                           {"DecodeParms", t.dict({{"Predictor", pdftest::I(12)}})},
                           {"Length", pdftest::I(99)},
                           {"Kind", t.name("Mine")}});
        DistObject* o = nullptr;
        ASSERT_EQ(distConvertSdkObject(t.ctx(), s, t.storage.get(), t.dist, t.maps, nullptr, 0, &o), 0) << c.what;
        ASSERT_NE(o, nullptr);
        const std::string text = t.written(o);
        EXPECT_NE(text.find("/Kind/Mine"), std::string::npos) << c.what << ": " << text;
        EXPECT_EQ(text.find("/Length 99"), std::string::npos) << c.what << ": " << text;
        // DecodeParms stays in the second row alone, where the packed bytes pass through. In the
        // other rows a Predictor left behind would describe data that are not in the file.
        EXPECT_EQ(text.find("/Predictor") != std::string::npos, c.passThrough) << c.what << ": " << text;
        const bool flateFilter = text.find("/FlateDecode") != std::string::npos;
        // Level 17 with compression gives the filter in the first two rows, by packing or by
        // passing through. The third row has compression off, and in the fourth level 11 is below
        // 12.
        EXPECT_EQ(flateFilter, c.compress && c.level >= 12) << c.what << ": " << text;
        // Without any compression the decoded bytes are in the file.
        if (!c.compress) { EXPECT_NE(text.find(data), std::string::npos) << c.what << ": " << text; }
    }
}

TEST(DistConvert, PassedThroughFlateDataAreTheSourcesBytes) {
    Convert t(17, true);
    const std::string data(5000, 'x');
    auto s = t.stream(t.flate(data), {});
    DistObject* o = nullptr;
    ASSERT_EQ(distConvertSdkObject(t.ctx(), s, t.storage.get(), t.dist, t.maps, nullptr, 0, &o), 0);
    // The flag marks a record whose data the writer must not filter again. Here the data are
    // already packed, so a second filter would wrap one flate stream in another.
    ASSERT_TRUE(o->flags & DIST_OBJ_UNFILTERED);
    const std::string text = t.written(o);
    // The last "endstream" is searched for, since packed bytes may hold anything. The 7 below is
    // the length of "stream\n".
    const size_t at = text.find("stream\n"), end = text.rfind("endstream");
    ASSERT_NE(at, std::string::npos);
    std::string body = text.substr(at + 7, end - at - 7);
    while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
    // The 16 spare bytes let a result longer than 5000 be seen in the comparison instead of
    // failing for lack of room. One inflate must give the data back; bytes packed twice would
    // still be packed.
    std::string out(data.size() + 16, '\0');
    uLongf size = uLongf(out.size());
    ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(body.data()),
                         uLong(body.size())),
              Z_OK);
    out.resize(size);
    EXPECT_EQ(out, data);
}

// The job compresses pages, yet metadata must stay readable as plain text in the file. The
// argument 1 asks for the metadata road.
TEST(DistConvert, MetadataStreamsAreUnfilteredAndSharedByHash) {
    Convert t(17, true);
    const std::string xml = "<?xpacket begin=''?><x:xmpmeta/>";
    auto one = t.stream(t.bytes(xml), {{"Type", t.name("Metadata")}, {"Subtype", t.name("XML")}});
    auto two = t.stream(t.bytes(xml), {{"Type", t.name("Metadata")}, {"Subtype", t.name("XML")}});
    DistObject *a = nullptr, *b = nullptr;
    ASSERT_EQ(distConvertSdkObject(t.ctx(), one, t.storage.get(), t.dist, t.maps, nullptr, 1, &a), 0);
    ASSERT_EQ(distConvertSdkObject(t.ctx(), two, t.storage.get(), t.dist, t.maps, nullptr, 1, &b), 0);
    // The two streams are separate SDK objects with equal bytes and keys. Getting the same record
    // for both means the packet is written once.
    EXPECT_EQ(a, b);
    const std::string text = t.written(a);
    EXPECT_NE(text.find(xml), std::string::npos) << text;
    EXPECT_EQ(text.find("/Filter"), std::string::npos) << text;
    EXPECT_NE(t.state.fileId, 0u);
    // A compressed metadata stream is written as its decoded bytes.
    auto packed = t.stream(t.flate(xml + " "), {{"Filter", t.name("FlateDecode")}, {"Type", t.name("Metadata")}});
    DistObject* c = nullptr;
    // The added space makes these bytes differ from the first two streams, so the shared record
    // cannot answer for them and the decoding is really exercised.
    ASSERT_EQ(distConvertSdkObject(t.ctx(), packed, t.storage.get(), t.dist, t.maps, nullptr, 1, &c), 0);
    const std::string ctext = t.written(c);
    EXPECT_NE(ctext.find(xml + " "), std::string::npos) << ctext;
    EXPECT_EQ(ctext.find("/Filter"), std::string::npos) << ctext;
}

TEST(DistConvert, ACatalogMetadataReferenceIsConvertedAsMetadata) {
    Convert t(17, true);
    const std::string xml = "<x:xmpmeta>plain</x:xmpmeta>";
    t.put(30, t.stream(t.bytes(xml), {{"Type", t.name("Metadata")}}));
    VmValue v = 0;
    // emit() passes 0 for metadata here, so the conversion must recognise the stream by itself
    // while walking the dictionary. Otherwise CompressPages would pack it and the plain XML would
    // not be found below.
    ASSERT_EQ(t.emit(t.dict({{"Metadata", Convert::ref(30)}}), &v), 0);
    DistObject* m = t.maps->findObject(30, 0);
    ASSERT_NE(m, nullptr);
    EXPECT_TRUE(m->flags & DIST_OBJ_UNFILTERED);
    const std::string all = t.output();
    EXPECT_NE(all.find(xml), std::string::npos);
}

TEST(DistConvert, SelfHoldingAndTooDeepContainersAreRefused) {
    Convert t;
    shared_ptr<IPDFArray> self = pdftest::arrayOf({pdftest::I(1)});
    // The array now holds itself at index 1 and keeps its own reference count above zero, so it
    // cannot be freed until that element is erased.
    self->append(self);
    shared_ptr<IPDFArray> deep = pdftest::arrayOf({});
    shared_ptr<IPDFArray> within = deep;
    // This puts kDistSdkMaxNesting + 1 arrays below the outermost one, a single level more than is
    // accepted. The loop further down stops at kDistSdkMaxNesting and must convert.
    for (int i = 0; i < kDistSdkMaxNesting + 1; ++i) {
        shared_ptr<IPDFArray> inner = pdftest::arrayOf({});
        within->append(inner);
        within = inner;
    }
    for (const Obj& c : {Obj(self), Obj(deep)}) {
        // Cleared per case, so that the second container cannot pass on the message left by the
        // first.
        t.job.job().messages.clear();
        VmValue v = 0;
        EXPECT_EQ(t.emit(c, &v), E_undefined);
        EXPECT_EQ(v, 0u);
        EXPECT_NE(t.job.job().messages.find("128"), std::string::npos) << t.job.job().messages;
        EXPECT_EQ(t.job.job().messages.back(), '\n');
    }
    self->erase(1);  // the cycle freed
    // Exactly the bound is converted; a container shared by two slots is not a cycle.
    shared_ptr<IPDFArray> bound = pdftest::arrayOf({});
    within = bound;
    for (int i = 0; i < kDistSdkMaxNesting; ++i) {
        shared_ptr<IPDFArray> inner = pdftest::arrayOf({});
        within->append(inner);
        within = inner;
    }
    VmValue v = 0;
    EXPECT_EQ(t.emit(bound, &v), 0);
    EXPECT_NE(v, 0u);
    shared_ptr<IPDFArray> shared = pdftest::arrayOf({pdftest::I(3)});
    VmValue w = 0;
    // The same array in two slots is written twice. Refusing a container for having been met
    // before would be wrong; what counts is whether it is nested in itself.
    EXPECT_EQ(t.emit(pdftest::arrayOf({shared, shared}), &w), 0);
    EXPECT_EQ(t.text(w), "[[3][3]]");
}

TEST(DistConvert, ALongOutlineChainIsWalkedWithoutRecursion) {
    Convert t;
    // A million linked dictionaries would exhaust the native stack if the walk took a call per
    // link. Keep the number large, as a short chain would pass either way.
    constexpr int32_t kItems = 1000000;
    for (int32_t n = 1; n <= kItems; ++n)
        t.put(n, t.dict({{"Next", n < kItems ? Convert::ref(n + 1) : Obj(TulnOrvo::IPDFNull::create())}}));
    VmValue v = 0;
    ASSERT_EQ(t.emit(Convert::ref(1), &v), 0);
    EXPECT_EQ(t.maps->objectCount(), size_t(kItems));
    DistObject* last = t.maps->findObject(kItems, 0);
    ASSERT_NE(last, nullptr);
    // The type of the last value shows the walk filled the far end of the chain and did not just
    // reserve a record for it.
    ASSERT_TRUE(vmIsType(last->value, VT_DICT));
}

TEST(DistConvert, AnInterruptEndsTheWalk) {
    Convert t;
    t.put(60, t.dict({{"Next", Convert::ref(61)}}));
    t.put(61, t.dict({}));
    // Raised before the conversion starts, so the walk from 60 to 61 has to notice it. The caller
    // gets the interrupt's own code and no value.
    t.ctx()->interrupt = E_interrupt;
    VmValue v = 0;
    EXPECT_EQ(t.emit(Convert::ref(60), &v), E_interrupt);
    EXPECT_EQ(v, 0u);
    t.ctx()->interrupt = 0;
    // Scalars need no walk.
    EXPECT_EQ(t.emit(pdftest::I(1), &v), 0);
}

TEST(DistConvert, SdkErrorsPanicPassesOthersBecomeAMessageLine) {
    Convert t;
    // The stream fails when its data are read, and the error is raised as a C++ exception. Code 5
    // must be turned into E_ioerror with one message line, while code 1 below must leave the glue
    // as the exception it was.
    auto failing = t.stream(KPL::makeObject<CFailingStream>(5), {});
    DistObject* o = nullptr;
    t.job.job().messages.clear();
    EXPECT_EQ(distConvertSdkObject(t.ctx(), failing, t.storage.get(), t.dist, t.maps, nullptr, 0, &o), E_ioerror);
    ASSERT_FALSE(t.job.job().messages.empty());
    EXPECT_EQ(t.job.job().messages.back(), '\n');
    EXPECT_EQ(std::count(t.job.job().messages.begin(), t.job.job().messages.end(), '\n'), 1);
    auto panicking = t.stream(KPL::makeObject<CFailingStream>(1), {});
    EXPECT_THROW(distConvertSdkObject(t.ctx(), panicking, t.storage.get(), t.dist, t.maps, nullptr, 0, &o),
                 KPL::IKPLError);
    VmValue v = 0;
    // The panic must also get out from within a dictionary being walked, not just from a direct
    // stream conversion.
    EXPECT_THROW(t.emit(t.dict({{"S", Obj(panicking)}}), &v), KPL::IKPLError);
}

// With maps, a reference to an unknown object became null; without them it keeps its SDK number.
// Object 41 shows this, as it is in neither the storage nor the base file's table.
TEST(DistConvert, WithoutMapsReferencesStayReferencesToTheBaseFile) {
    Convert t;
    t.storage->getBaseFileObjects()[PDFReferenceId{40, 0}] = t.dict({});
    t.put(40, t.dict({}));
    DistObject* mapped = distNewObject(t.ctx(), &t.state);
    ASSERT_NE(mapped, nullptr);
    VmValue v = 0;
    ASSERT_EQ(t.emit(t.dict({{"Base", Convert::ref(40)}, {"Other", Convert::ref(41)}}), &v, 0, nullptr, true), 0);
    std::string s = t.text(v);
    EXPECT_NE(s.find("/Base 40 0 R"), std::string::npos) << s;
    EXPECT_NE(s.find("/Other 41 0 R"), std::string::npos) << s;
    // A base-file object the job's maps know refers to its record.
    t.maps->setObject(PDFReferenceId{40, 0}, mapped);
    VmValue w = 0;
    // No maps are passed, yet the answer is the record set in the job's own maps. They are looked
    // up before the reference falls back to "40 0 R".
    ASSERT_EQ(t.emit(Convert::ref(40), &w, 0, nullptr, true), 0);
    EXPECT_EQ(t.recordOf(w), mapped);
}

TEST(DistConvert, MapsNeedAGlueRecord) {
    Convert t;
    distFreeObjectMaps(t.ctx());
    // A deliberately bad pointer, so that the null expected below proves the call wrote its
    // result. A job without a glue record is answered with null maps and no error.
    CDistObjectMaps* maps = reinterpret_cast<CDistObjectMaps*>(1);
    EXPECT_EQ(distObjectMaps(t.ctx(), &maps), 0);
    EXPECT_EQ(maps, nullptr);
    // The maps were freed above, so the fixture's pointer must not be used again. The destructor
    // calls distFreeObjectMaps a second time, which has to work without a record.
    t.maps = nullptr;
}

}  // namespace
