// ICC profile resources, print tickets, resource dictionaries, audio and raw
// data files.
#include "dombase.h"
#include "domcolorspace.h"
#include "dompaint.h"
#include "domresourceimpl.h"
#include "domwav.h"
#include "kplhashtable.h"

namespace KPL {

using namespace paint;

namespace {

// Raises an error under the place text these resources share. Marked noreturn, so callers need no
// return after it and domFail must not come back.
[[noreturn]] void resFail(int code, int line, const char* text = nullptr) { domFail(code, kResourcesPlace, line, text); }

// A profile answers questions about itself by asking the colour manager through a short-lived
// ICC-based colour space, built by Query. The version is the one answer kept between calls; the
// others are asked for afresh. Without a factory each of these queries fails with
// KPL_ERR_UNDEFINED.
class CDOMICCProfile : public CDOMResourceImpl<IDOMICCProfile> {
public:
    static const CClassID& classID() { return DOMClassID::CDOMICCProfile; }
    // The record is left unread here; init copies it later.
    static shared_ptr<IKPLObject> createObject(const CClassParams*, IKPLClassFactory* factory) {
        shared_ptr<CDOMICCProfile> p = makeObject<CDOMICCProfile>();
        p->setFactory(factory);
        return p;
    }

    CClassID getClassID() const override { return classID(); }
    bool clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const override {
        CKPLLock lock(m_lock);
        // Cleared first, so that a null factory does not leave an older object in the caller's
        // pointer.
        out.reset();
        return factory && factory->createInstance(out, classID(), &m_data) && out;
    }

    void getVersion(uint8_t& major, uint8_t& minor) override {
        // Held while the colour manager works, too. The space made by Query refers to this same
        // profile, so a call that comes back to it on this thread has to be able to take the lock
        // again.
        CKPLLock lock(m_lock);
        if (!m_factory) resFail(KPL_ERR_UNDEFINED, __LINE__);
        // A version of 0.0 stands for not read yet. A kept 4.3 is answered from the fields, while
        // a profile that yields 0 and 0 is asked again on the next call.
        if (m_major || m_minor) {
            major = m_major;
            minor = m_minor;
            return;
        }
        Query q(*this);
        q.cm->getProfileVersion(q.space, m_major, m_minor);
        major = m_major;
        minor = m_minor;
    }
    uint32_t getProfileClass() override {
        CKPLLock lock(m_lock);
        Query q(*this);
        return q.cm->getDeviceClass(q.space);
    }
    uint32_t getColorSpaceSignature() override {
        CKPLLock lock(m_lock);
        if (!m_factory) resFail(KPL_ERR_UNDEFINED, __LINE__);
        Query q(*this);
        return q.cm->getColorSpaceSignature(q.space);
    }
    uint32_t getPCS() override {
        CKPLLock lock(m_lock);
        Query q(*this);
        return q.cm->getPCSSignature(q.space);
    }
    bool isIntentSupported(int32_t intent, bool input) override {
        CKPLLock lock(m_lock);
        Query q(*this);
        return q.cm->isIntentSupported(q.space, intent, input);
    }
    KPLSysString getDescription() override {
        CKPLLock lock(m_lock);
        if (!m_factory) resFail(KPL_ERR_UNDEFINED, __LINE__);
        Query q(*this);
        KPLSysString text;
        q.cm->getProfileDescription(q.space, text);
        return text;
    }

private:
    // The colour manager and a transient ICC-based space over this profile.
    struct Query {
        // The space refers back to the profile, so it lives no longer than one query; kept as a
        // member it could hold the profile in a cycle of references. The caller already holds the
        // lock.
        explicit Query(CDOMICCProfile& p) {
            if (!p.m_factory) resFail(KPL_ERR_UNDEFINED, __LINE__);
            cm = IColorManager::create(p.m_factory);
            space = IDOMColorSpaceICCBased::create(p.m_factory, shared_ptr<IDOMICCProfile>(&p), nullptr);
        }
        shared_ptr<IColorManager> cm;
        shared_ptr<IDOMColorSpace> space;
    };

    // A new record or stream may be another profile.
    void copyRest(const Data&) override { m_major = m_minor = 0; }
    void streamChanged() override { m_major = m_minor = 0; }

    uint8_t m_major = 0, m_minor = 0;
};

// The resources that are their record and nothing more, made and cloned
// through the factory with it.
template <class I, const CClassID& ID>
class CDOMPlainResource : public CDOMResourceImpl<I> {
public:
    // Makes this very class, not one derived from it. A derived resource therefore needs a
    // creation function of its own, as CDOMRawDataFile has.
    static shared_ptr<IKPLObject> createObject(const CClassParams*, IKPLClassFactory* factory) {
        shared_ptr<CDOMPlainResource> r = makeObject<CDOMPlainResource>();
        r->setFactory(factory);
        return r;
    }
    CClassID getClassID() const override { return ID; }
    bool clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const override {
        CKPLLock lock(this->m_lock);
        out.reset();
        // The record is passed by address with the lock held, so name, stream and length belong to
        // the same moment.
        return factory && factory->createInstance(out, ID, &this->m_data) && out;
    }
};

using CDOMPrintTicket = CDOMPlainResource<IDOMPrintTicket, DOMClassID::CDOMPrintTicket>;

// A plain resource with a content type besides. The type is part of the record, so the inherited
// clone serves unchanged: the factory makes the new object under the registered ID, and copyRest
// brings the type over.
class CDOMRawDataFile : public CDOMPlainResource<IDOMRawDataFile, DOMClassID::CDOMRawDataFile> {
public:
    static shared_ptr<IKPLObject> createObject(const CClassParams*, IKPLClassFactory* factory) {
        shared_ptr<CDOMRawDataFile> r = makeObject<CDOMRawDataFile>();
        r->setFactory(factory);
        return r;
    }
    const KPLSysString& getContentType() const override {
        CKPLLock lock(m_lock);
        return m_data.contentType;
    }

private:
    // Called from the base init, which holds the lock and has already copied name, stream and
    // length.
    void copyRest(const Data& record) override { m_data.contentType = record.contentType; }
};

// Maps keys to shared objects. The entries are not part of the record, so clone has to carry them
// over itself.
class CDOMResourceDictionary : public CDOMResourceImpl<IDOMResourceDictionary> {
public:
    static shared_ptr<IKPLObject> createObject(const CClassParams*, IKPLClassFactory* factory) {
        shared_ptr<CDOMResourceDictionary> r = makeObject<CDOMResourceDictionary>();
        r->setFactory(factory);
        return r;
    }
    CClassID getClassID() const override { return DOMClassID::CDOMResourceDictionary; }
    // A new dictionary of the same record holding the same objects.
    bool clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const override {
        CKPLLock lock(m_lock);
        out.reset();
        if (!factory || !factory->createInstance(out, DOMClassID::CDOMResourceDictionary, &m_data) || !out)
            return false;
        auto* copy = dynamic_cast<IDOMResourceDictionary*>(out.get());
        if (!copy) return false;
        // The copy is new and empty and the keys here are unique, so add meets no duplicate. The
        // objects are shared, not cloned: a change made to one of them shows in both dictionaries.
        m_entries.forEach([&](const KPLSysString& key, const shared_ptr<IKPLObject>& object) { copy->add(key, object); });
        return true;
    }

    // The table takes the resource's lock too, so that readers may share a
    // dictionary with the thread that fills it.
    shared_ptr<IKPLObject> lookup(std::string_view key) const override {
        CKPLLock lock(m_lock);
        return m_entries.get(key);
    }
    void add(std::string_view key, const shared_ptr<IKPLObject>& object) override {
        CKPLLock lock(m_lock);
        // Tested and added under one lock, so two threads cannot both find the same key free. A
        // repeated key is an error and the first object stays.
        if (m_entries.contains(key))
            resFail(KPL_ERR_UNDEFINED, __LINE__, "Resource dictionary entry already exists");
        m_entries.put(key, object);
    }

private:
    CHashTable<KPLSysString, shared_ptr<IKPLObject>> m_entries{64};
};

// Keeps two records: m_record as it was given, and m_data as readers see it. For raw samples
// m_data holds a wave stream made from the given one, with that stream's length; for other audio
// the two are equal after init.
class CDOMAudioFile : public CDOMResourceImpl<IDOMAudioFile> {
public:
    static shared_ptr<IKPLObject> createObject(const CClassParams*, IKPLClassFactory* factory) {
        shared_ptr<CDOMAudioFile> r = makeObject<CDOMAudioFile>();
        r->setFactory(factory);
        return r;
    }
    CClassID getClassID() const override { return DOMClassID::CDOMAudioFile; }
    // The copy is made from the record: it presents the same samples afresh.
    bool clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const override {
        CKPLLock lock(m_lock);
        out.reset();
        // Passing m_data instead would hand an already wrapped stream to init, which would wrap it
        // again because rawAudio is still set.
        return factory && factory->createInstance(out, DOMClassID::CDOMAudioFile, &m_record) && out;
    }

    // Replaces the base init, because the whole record is stored twice. The factory must be set by
    // now, as makeWaveStream is given it.
    bool init(const CClassParams& record) override {
        const auto* r = dynamic_cast<const Data*>(&record);
        if (!r) return false;
        CKPLLock lock(m_lock);
        m_record = *r;
        m_data = *r;
        m_cachedHash = 0;
        // Anything not marked raw, or without a format or a stream, is shown exactly as it was
        // given.
        if (r->rawAudio && r->audioFormat != 0 && r->stream) {
            uint64_t length = 0;
            shared_ptr<IInputStream> wave;
            try {
                wave = makeWaveStream(m_factory, r->stream, r->length, r->audioFormat, r->sampleRate, r->channels,
                                      r->bitsPerSample, &length);
            } catch (const IKPLError& e) {
                // A panic goes on to the caller. After another KPL error wave is still null, so
                // init succeeds with the bare samples.
                if (isPanic(e)) throw;
            }
            // Without a header (an unknown format) the samples stay as given.
            if (wave) {
                m_data.stream = std::move(wave);
                // Set together with the stream, so that getStreamLength describes the wave stream
                // and not the samples inside it.
                m_data.length = length;
            }
        }
        return true;
    }

private:
    Data m_record;  // as given, for copies
};

}  // namespace

shared_ptr<IDOMICCProfile> IDOMICCProfile::create(IKPLClassFactory* factory, const shared_ptr<IInputStream>& stream,
                                                  uint64_t length, const KPLSysString& name) {
    if (!factory || !stream) resFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    Data record;
    record.name = name;
    record.stream = stream;
    record.length = length;
    // Zero means that the caller does not know the length, and it is measured here. A nonzero
    // length is taken as given and not compared with the stream.
    if (length == 0) {
        if (auto ra = dynamicCast<IRAInputStream>(stream)) {
            if (!ra->tryOpen()) resFail(KPL_ERR_GENERAL, __LINE__, "Unable to open ICC profile stream");
            const int64_t n = ra->getLength();
            // Closed before the result is tested, so the failure below leaves no open stream
            // behind.
            ra->close();
            if (n < 0) resFail(KPL_ERR_GENERAL, __LINE__, "Unable to determine profile length");
            record.length = uint64_t(n);
        } else {
            if (!stream->tryOpen()) resFail(KPL_ERR_FILE_NOT_FOUND, __LINE__);
            uint64_t total = 0;
            for (;;) {
                // Measures by skipping to the end and adding up what was skipped: steps of 1024,
                // 1024, 452 and then 0 give 2500. A negative step is a read error, and the stream
                // is closed before it is raised.
                const int64_t skipped = stream->skip(1024);
                if (skipped < 0) {
                    stream->close();
                    resFail(KPL_ERR_IO, __LINE__);
                }
                if (skipped == 0) break;
                total += uint64_t(skipped);
            }
            stream->close();
            record.length = total;
        }
    }
    // Made without a record and filled in a second step, so that a failed creation and a failed
    // init raise different errors.
    shared_ptr<IDOMICCProfile> profile = createInstance<IDOMICCProfile>(factory);
    if (!profile) resFail(KPL_ERR_OUT_OF_MEMORY, __LINE__);
    if (!profile->init(record)) resFail(KPL_ERR_UNDEFINED, __LINE__);
    return profile;
}

// The clone methods above ask the factory for these same IDs, so an ID and its creation function
// must stay paired: a class registered under another's ID would be made in its place.
void registerResourceClasses(IKPLClassFactory* factory) {
    factory->registerClass(CDOMICCProfile::classID(), &CDOMICCProfile::createObject);
    factory->registerClass(DOMClassID::CDOMPrintTicket, &CDOMPrintTicket::createObject);
    factory->registerClass(DOMClassID::CDOMRawDataFile, &CDOMRawDataFile::createObject);
    factory->registerClass(DOMClassID::CDOMAudioFile, &CDOMAudioFile::createObject);
    factory->registerClass(DOMClassID::CDOMResourceDictionary, &CDOMResourceDictionary::createObject);
}

}  // namespace KPL
