// A distiller job writing to "%ram%" with a paint context holding an SDK
// storage and the glue record, and makers of SDK objects for the tests.
#pragma once

#include <zlib.h>

#include <string>
#include <vector>

#include "distforms.h"
#include "distpaint.h"
#include "distorvo.h"
#include "domadapter.h"
#include "domcatalog.h"
#include "kplerror.h"
#include "kplstream.h"
#include "paintfixture.h"
#include "pdfmetadatastorage.h"
#include "testsupport.h"

namespace gluetest {

using KPL::shared_ptr;
using TulnOrvo::IPDFArray;
using TulnOrvo::IPDFDictionary;
using TulnOrvo::IPDFObject;
using TulnOrvo::IPDFReference;
using TulnOrvo::IPDFStream;
using TulnOrvo::PDFReferenceId;

using Obj = shared_ptr<IPDFObject>;

// A stream whose reads raise the SDK error of its code.
class CFailingStream : public KPL::IInputStream {
public:
    // The code picks how the glue treats the failure: the tests use 5 for an ordinary error and 1
    // for a panic.
    explicit CFailingStream(int code) : m_code(code) {}
    KPL::CClassID getClassID() const override { return KPL::CClassID(7, 7, 7, 7); }
    bool init(const KPL::CClassParams&) override { return true; }
    // The copy fails with the same code but starts closed, since the open state is not carried
    // over.
    bool clone(shared_ptr<KPL::IKPLObject>& out, KPL::IKPLClassFactory*) const override {
        out = KPL::makeObject<CFailingStream>(m_code);
        return true;
    }
    void open() override { m_open = true; }
    void close() override { m_open = false; }
    bool isOpen() const override { return m_open; }
    int64_t getPos() const override { return 0; }
    // The throw is the sole way out, which is why no byte count is returned.
    int32_t read(void*, uint32_t) override { KPL::throwKPLError(m_code, "tests/failing", __LINE__); }
    // Answering false makes a reader that asks first go on to read() and meet the error, instead
    // of taking the stream for an empty one.
    bool atEnd() override { return false; }

private:
    int m_code;
    bool m_open = false;
};

// The fixture ties three lifetimes together: the interpreter job of its base, the SDK storage, and
// the glue record reached through the paint context. Set-up and teardown must keep their order.
class GlueJob : public painttest::Paint {
public:
    explicit GlueJob(int32_t level = 17, bool compress = false) : Paint(level) {
        // A dying host object lets go of its SDK object, as the instance's configuration has it.
        ctx()->g->config->userTypeFreeHook1 = releaseHost;
        // Compression is off by default, so tests can search the output for plain text.
        if (compress) state.switches |= DIST_SW_COMPRESS_PAGES;
        KPL::CPDFMetadataStorage::Data data;
        data.session = shared_ptr<KPL::ISession>(root);
        EXPECT_TRUE(storage->init(data));
        paint.sdkStorage = storage.get();
        // Must come before the glue record is asked for: distGlueRecord gets just the context, and
        // the record is kept in this paint state's distGlue.
        host.adapterState = &paint;
        host.classFactory = root.get();
        EXPECT_NE(distGlueRecord(ctx(), true), nullptr);
        distObjectMaps(ctx(), &maps);
        EXPECT_NE(maps, nullptr);
        dist = page();
    }
    // Values go first, while the context and the release hook still work. The adapter pointer is
    // cleared last, because paint is a member and is gone before the base destructor runs.
    ~GlueJob() {
        for (VmValue v : values) objRelease(ctx(), v);
        distFreeObjectMaps(ctx());
        // Freeing the maps must take the glue record with it.
        EXPECT_EQ(paint.distGlue, nullptr);
        host.adapterState = nullptr;
    }
    // Drops the one reference a host object holds on its SDK object. The pointer is cleared before
    // the release, so a second call for the same block finds nothing to release.
    static int releaseHost(VmContext*, void* block, VmConfig*, size_t) {
        auto* host = static_cast<KPL::OrvoHostObject*>(block);
        if (KPL::IRCObject* o = host->object) {
            host->object = nullptr;
            o->release();
        }
        return 0;
    }
    static Obj ref(int32_t n) { return IPDFReference::create(PDFReferenceId{n, 0}); }
    Obj name(const char* text) { return TulnOrvo::IPDFName::create(root.get(), text); }
    shared_ptr<IPDFDictionary> dict(std::initializer_list<std::pair<const char*, Obj>> entries) {
        shared_ptr<IPDFDictionary> d = IPDFDictionary::create(root.get(), 0);
        for (const auto& [k, v] : entries) d->put(k, v);
        return d;
    }
    void put(int32_t n, const Obj& object) { storage->putIndirectObject(PDFReferenceId{n, 0}, object); }
    // The entries are stored as given and not matched to the data, which lets a test give a stream
    // a Filter or Length that contradicts its bytes.
    shared_ptr<IPDFStream> stream(const shared_ptr<KPL::IInputStream>& data,
                                  std::initializer_list<std::pair<const char*, Obj>> entries) {
        shared_ptr<IPDFStream> s = IPDFStream::create(root.get(), data, 0);
        for (const auto& [k, v] : entries) s->put(k, v);
        return s;
    }
    // Callers pass temporaries, and flate() passes a local string, so the stream must not depend
    // on the text after this call.
    shared_ptr<KPL::IInputStream> bytes(const std::string& text) {
        return KPL::IInputStream::createFromMemory(root.get(), text.data(), int32_t(text.size()), true, true);
    }
    shared_ptr<KPL::IInputStream> flate(const std::string& text) {
        // compress() needs room for the worst case and then sets size to what it used; the string
        // is cut to that before it becomes a stream.
        uLongf size = compressBound(uLong(text.size()));
        std::string packed(size, '\0');
        EXPECT_EQ(compress(reinterpret_cast<Bytef*>(packed.data()), &size,
                           reinterpret_cast<const Bytef*>(text.data()), uLong(text.size())),
                  Z_OK);
        packed.resize(size);
        return KPL::IInputStream::createFromFlateCompressed(root.get(), bytes(packed), false);
    }
    // Converts with the job's maps; the value is released by the fixture.
    int emit(const Obj& object, VmValue* out, int metadata = 0, CDistObjectMaps* with = nullptr, bool noMaps = false) {
        // noMaps wins over a map given in "with", and without either the job's own maps are used.
        const int e = distEmitSdkObject(ctx(), object, storage.get(), dist, noMaps ? nullptr : (with ? with : maps),
                                        nullptr, metadata, out);
        // Only heap values carry a reference to give back. The value is read even after an error,
        // so callers set it to 0 first.
        if (*out && vmIsHeap(*out)) values.push_back(*out);
        return e;
    }
    // The value as the distiller writes it.
    std::string text(VmValue v) {
        DistObject* o = distNewObject(ctx(), &state);
        EXPECT_NE(o, nullptr);
        // Held in an array: a bare name is the writer's own reference form.
        VmArray* holder = vmNewArray(ctx(), 1, 0);
        // The holder gives up one reference when it dies, and values gives up another in the
        // destructor. Without this one the value would be released once too often.
        objAddRef(v);
        holder->elems[0] = v;
        o->value = vmVal(holder);
        EXPECT_EQ(distWriteObject(ctx(), dist, o), 0);
        std::string s = object(o->number);
        // Cuts off the holder's brackets, so "[-7]" comes back as "-7".
        return s.size() >= 2 ? s.substr(1, s.size() - 2) : s;
    }
    std::string written(DistObject* record) {
        EXPECT_EQ(distWriteObject(ctx(), dist, record), 0);
        return object(record->number);
    }
    DistObject* recordOf(VmValue refName) {
        DistObject* o = nullptr;
        EXPECT_EQ(distNamedObject(ctx(), dist, refName, &o), 0);
        return o;
    }

    // Declared before storage and paint so that it is destroyed after them; both use it or what
    // was made from it.
    shared_ptr<pdftest::CTestRoot> root = pdftest::makeRoot();
    shared_ptr<KPL::CPDFMetadataStorage> storage = KPL::makeObject<KPL::CPDFMetadataStorage>();
    KPL::DomAdapterState paint{};
    CDistObjectMaps* maps = nullptr;
    DistContent* dist = nullptr;
    // Heap values from emit(), one reference each, released by the destructor.
    std::vector<VmValue> values;
};

}  // namespace gluetest
