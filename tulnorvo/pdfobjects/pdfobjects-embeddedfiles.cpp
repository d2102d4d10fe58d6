// The EmbeddedFiles name tree of a document and its article threads: the
// tree listed as and added from filespecs with embedded data,
// with a repair of its filespecs; the threads carried unread.
#include "kplerror.h"
#include "kplfilespec.h"
#include "kplobject.h"
#include "kplstream.h"
#include "objectstore.h"
#include "objectstoredict.h"
#include "pdfinteractive.h"
#include "tulnorvo.h"

namespace TulnOrvo {

namespace {

// Place name carried by the errors that fail and failGeneral raise.
const char* const kPlace = "tulnorvo\\pdfobjects";
[[noreturn]] void fail(int code, int line) { KPL::throwKPLError(code, kPlace, line); }
[[noreturn]] void failGeneral(int line, std::string_view text) {
    KPL::CKPLError e(KPL::KPL_ERR_GENERAL, kPlace, line);
    e.setParameterUTF8(0, text);
    throw e;
}

using Obj = KPL::shared_ptr<IPDFObject>;
using Dict = KPL::shared_ptr<IPDFDictionary>;

// The order defines the numeric values: a name's number is its position plus one, so "Source" is 1
// and "Unspecified" is 8. Zero is left to mean no relationship. The conversions below use the
// count 8 directly and must change with this list.
const char* const kRelationships[] = {"Source",   "Data",   "Alternative", "Supplement",
                                      "EncryptedPayload", "FormData", "Schema", "Unspecified"};

// Gives null both for a missing object and for one of another type, so callers can treat a wrongly
// typed entry like an absent one.
KPL::shared_ptr<IPDFString> asString(const Obj& o) {
    return o && o->getType() == ePDFString ? KPL::dynamicCast<IPDFString>(o) : nullptr;
}
KPL::shared_ptr<IPDFName> asName(const Obj& o) {
    return o && o->getType() == ePDFName ? KPL::dynamicCast<IPDFName>(o) : nullptr;
}

}  // namespace

bool isValidAFRelationship(std::string_view name) {
    for (const char* r : kRelationships)
        if (name == r) return true;
    return false;
}

// "Data" at position 1 gives 2. The comparison is exact, case included, and an unknown name
// throws, so callers reading from a document ask isValidAFRelationship first.
int32_t afRelationshipFromName(std::string_view name) {
    for (int32_t i = 0; i < 8; ++i)
        if (name == kRelationships[i]) return i + 1;
    failGeneral(__LINE__, "Invalid AFRelationship value");
}

KPL::shared_ptr<IPDFName> afRelationshipToName(KPL::IKPLClassFactory* factory, int32_t value) {
    if (value < 1 || value > 8) failGeneral(__LINE__, "Invalid AFRelationship value");
    return IPDFName::create(factory, kRelationships[value - 1]);
}

namespace {

// A view on a name tree kept in an object store: reading and changing go through m_store and the
// tree dictionary, under the lock of this object. The tree walk hands its callbacks the base
// class, which they cast back to reach readEntry or repairEntry.
class CEmbeddedFiles : public IEmbeddedFiles, public CObjectStoreDictImplementation {
public:
    // Second half of construction, called by create before the object is handed out. The methods
    // below rely on the root and the store set here.
    void bind(const KPL::shared_ptr<ITulnOrvo>& root, const KPL::shared_ptr<IPDFObjectStore>& store) {
        KPL::CKPLLock l(m_lock);
        init(root, store);
    }

    KPL::shared_ptr<IEmbeddedFiles> clone() override {
        KPL::CKPLLock l(m_lock);
        if (!m_store || !m_root) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        KPL::shared_ptr<IPDFObjectStore> copy = m_store->clone();
        if (!copy) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
        return IEmbeddedFiles::create(m_root, copy);
    }

    // Hands out a clone, so changes a caller makes to that store do not reach this tree.
    KPL::shared_ptr<IPDFObjectStore> getObjectStore() override {
        KPL::CKPLLock l(m_lock);
        if (!m_store || !m_root) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        return m_store->clone();
    }

    KPL::CKPLVector<KPL::shared_ptr<KPL::IFileSpecAsEmbeddedData>, 1> getEmbeddedFiles() override {
        KPL::CKPLLock l(m_lock);
        // The list is rebuilt from the tree on each call. Clearing it first keeps files from
        // appearing twice, and also drops what a listing ended by an exception left behind.
        m_files.clear();
        forEachNameTreeEntry(getDictionary(), [](CObjectStoreDictImplementation& object, const KPL::KPLSysString&,
                                                 const Obj& value) {
            auto* self = dynamic_cast<CEmbeddedFiles*>(&object);
            if (!self || !value) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
            self->readEntry(value);
        });
        return m_files;
    }

    void addEmbeddedFile(const KPL::shared_ptr<KPL::IFileSpecAsEmbeddedData>& file) override {
        if (!file) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
        KPL::CKPLLock l(m_lock);
        const Dict tree = getDictionary();
        KPL::IKPLClassFactory* factory = getFactory();
        // A new tree has neither entry. It gets an empty Kids array as an object of its own, and
        // the root is marked dirty because the reference to that array was added to it.
        if (!tree->get("Kids") && !tree->get("Names")) {
            KPL::shared_ptr<IPDFReference> r = m_store->newReference();
            m_store->setObject(IPDFArray::create(0, false), r, true);
            tree->put("Kids", r);
            m_store->markRootDirty();
        }
        KPL::KPLSysString name;
        if (!file->getFileName(name) || name.empty()) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
        KPL::shared_ptr<KPL::IRAInputStream> data;
        if (!file->getStream(data) || !data) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);

        KPL::shared_ptr<IPDFStream> stream = IPDFStream::create(factory, data, 4);
        stream->put("Type", IPDFName::create(factory, "EmbeddedFile"));
        // One buffer serves all the optional fields. Testing the result of each call together with
        // the text keeps a value left over from the field before from being written under the
        // wrong key.
        KPL::KPLSysString text;
        if (file->getMimeType(text) && !text.empty()) stream->put("Subtype", IPDFName::create(factory, text));
        Dict params = IPDFDictionary::create(factory, 4);
        if (file->getCreationDate(text) && !text.empty()) params->put("CreationDate", IPDFString::create(text, false, false));
        if (file->getModDate(text) && !text.empty()) params->put("ModDate", IPDFString::create(text, false, false));
        if (file->getCheckSum(text) && !text.empty()) params->put("CheckSum", IPDFString::create(text, false, false));
        const uint64_t size = file->getSize();
        // IPDFInteger is made from an int32_t, so 2147483647 is the largest size written. A file
        // of 3221225472 bytes gets no Size entry rather than a wrapped negative one; a size of 0
        // is left out too.
        if (size >= 1 && size <= 2147483647u) params->put("Size", IPDFInteger::create(int32_t(size)));
        stream->put("Params", params);
        // PDF requires streams to be indirect objects, so the filespec points to the data by
        // reference. F and UF below share this one reference, and the data is stored once.
        KPL::shared_ptr<IPDFReference> streamReference = m_store->newReference();
        m_store->setObject(stream, streamReference, true);

        Dict ef = IPDFDictionary::create(factory, 2);
        ef->put("F", streamReference);
        ef->put("UF", streamReference);
        Dict spec = IPDFDictionary::create(factory, 6);
        spec->put("Type", IPDFName::create(factory, "Filespec"));
        // F is for readers of plain file names: bytes beyond ASCII are left out.
        KPL::KPLSysString ascii;
        for (char c : name)
            if (static_cast<unsigned char>(c) < 128) ascii.push_back(c);
        // "Résumé.pdf" in UTF-8 becomes "Rsum.pdf", and a name without any ASCII gives an empty F.
        // Reading still finds the full name, since readEntry tries UF first and passes over empty
        // strings.
        spec->put("F", IPDFString::create(ascii, false, false));
        spec->put("UF", IPDFString::createConverted(name, false, false));
        spec->put("EF", ef);
        // Zero stands for no relationship and must be kept from afRelationshipToName, which throws
        // outside 1 to 8.
        if (const int32_t relationship = file->getAFRelationship(); relationship != 0)
            spec->put("AFRelationship", afRelationshipToName(factory, relationship));
        if (file->getDescription(text) && !text.empty())
            spec->put("Desc", IPDFString::createConverted(text, false, false));
        insertNameTreeEntry(tree, name, spec);
    }

    void normaliseFileSpecs() override {
        KPL::CKPLLock l(m_lock);
        // The repairs change the filespecs and the dictionaries of their data, not the nodes of
        // the tree being walked.
        forEachNameTreeEntry(getDictionary(), [](CObjectStoreDictImplementation& object, const KPL::KPLSysString&,
                                                 const Obj& value) {
            auto* self = dynamic_cast<CEmbeddedFiles*>(&object);
            if (!self || !value) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
            self->repairEntry(value);
        });
    }

private:
    // Appends one record to m_files. An entry that is no filespec, or lacks data or a usable name,
    // is skipped without an error, so it does not stop the listing. Data that cannot be opened
    // does throw.
    void readEntry(const Obj& value) {
        const Dict spec = asDictionaryOrStream(m_store->resolve(value));
        if (!spec) return;
        const Dict ef = asDictionaryOrStream(m_store->resolve(spec->get("EF")));
        if (!ef) return;
        KPL::shared_ptr<IPDFStream> stream;
        KPL::KPLSysString name;
        bool haveName = false;
        // Name and data are looked for independently, in order of preference, and may come from
        // different keys. If the filespec has UF and F but EF holds just F, the first round takes
        // the name from UF, the second the stream from F, and the loop ends.
        for (const char* key : {"UF", "F", "DOS", "Unix", "Mac"}) {
            if (!stream) {
                const Obj s = m_store->resolve(ef->get(key));
                if (s && s->getType() == ePDFStream) stream = KPL::dynamicCast<IPDFStream>(s);
            }
            if (!haveName) {
                if (const KPL::shared_ptr<IPDFString> s = asString(m_store->resolve(spec->get(key)));
                    s && !s->getStringRef().empty()) {
                    if (std::string_view(key) == "UF") {
                        // A name that is no text is passed over for the next key.
                        try {
                            name = s->getUTF8Text();
                        } catch (const KPL::IKPLError&) {
                            name.clear();
                        }
                    } else {
                        name = s->getStringRef();
                    }
                    // Stays false after a UF that could not be decoded or decoded to nothing,
                    // which lets the next key supply the name.
                    haveName = !name.empty();
                }
            }
            if (stream && haveName) break;
        }
        if (!stream || !haveName) return;

        KPL::IFileSpecAsEmbeddedData::Data record;
        record.fileName = name;
        if (const KPL::shared_ptr<IPDFString> d = asString(m_store->resolve(spec->get("Desc")))) {
            try {
                record.description = d->getUTF8Text();
            } catch (const KPL::IKPLError&) {
            }
        }
        // The name is checked first because the conversion throws on an unknown one; such a
        // relationship is simply left unset.
        if (const KPL::shared_ptr<IPDFName> r = asName(m_store->resolve(spec->get("AFRelationship"))))
            if (isValidAFRelationship(r->getStringRef())) record.afRelationship = afRelationshipFromName(r->getStringRef());
        if (const KPL::shared_ptr<IPDFName> m = asName(m_store->resolve(stream->get("Subtype"))))
            record.mimeType = m->getStringRef();
        if (const Dict params = asDictionaryOrStream(m_store->resolve(stream->get("Params")))) {
            // This is the size stated in the document, not one measured from the data, and it is
            // taken over just when it is an integer.
            if (const Obj size = m_store->resolve(params->get("Size")); size && size->getType() == ePDFInteger)
                record.size = static_cast<const IPDFInteger*>(size.get())->getValue();
            if (const KPL::shared_ptr<IPDFString> s = asString(m_store->resolve(params->get("CreationDate"))))
                record.creationDate = s->getStringRef();
            if (const KPL::shared_ptr<IPDFString> s = asString(m_store->resolve(params->get("ModDate"))))
                record.modDate = s->getStringRef();
            // PDF defines CheckSum as a 16-byte MD5 digest, so a string of any other length is
            // dropped.
            if (const KPL::shared_ptr<IPDFString> s = asString(m_store->resolve(params->get("CheckSum")));
                s && s->getStringRef().size() == 16)
                record.checkSum = s->getStringRef();
        }
        KPL::IKPLClassFactory* factory = getFactory();
        if (!factory) KPL::throwKPLError(KPL::KPL_ERR_UNDEFINED);
        const KPL::shared_ptr<KPL::IRAInputStream> data = stream->getRandomAccessStream();
        if (!data) KPL::throwKPLError(KPL::KPL_ERR_UNDEFINED);
        KPL::shared_ptr<KPL::IRAInputStream> copy;
        try {
            // The record gets a clone with a read position of its own. A KPL error raised while
            // cloning is reported as undefined, whatever its own code was.
            copy = KPL::cloneAs<KPL::IRAInputStream>(data, factory);
        } catch (const KPL::IKPLError&) {
            KPL::throwKPLError(KPL::KPL_ERR_UNDEFINED);
        }
        record.stream = copy;
        KPL::shared_ptr<KPL::IFileSpecAsEmbeddedData> file = KPL::createInstance<KPL::IFileSpecAsEmbeddedData>(
            factory, KPL::IFileSpecAsEmbeddedData::classID, &record);
        if (!file) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        m_files.push_back(file);
    }

    void repairEntry(const Obj& value) {
        if (!value) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
        const Dict spec = asDictionaryOrStream(m_store->resolve(value));
        if (!spec) return;
        const Obj efEntry = spec->get("EF");
        if (!efEntry) return;
        const Dict ef = asDictionaryOrStream(m_store->resolve(efEntry));
        // asDictionaryOrStream lets a stream through as well, so the type is tested again. Unlike
        // readEntry, which passes over an unusable EF, the repair stops here with an error.
        if (!ef || ef->getType() != ePDFDictionary) failGeneral(__LINE__, "Invalid EF dictionary");
        KPL::IKPLClassFactory* factory = getFactory();
        KPL::shared_ptr<IPDFString> f = asString(m_store->resolve(spec->get("F")));
        const KPL::shared_ptr<IPDFString> uf = asString(m_store->resolve(spec->get("UF")));
        // F is settled before UF because a missing UF is made from F. With both missing, F becomes
        // "embeddedfile" and UF follows it. A UF of "Report.pdf" is copied to F, while one with an
        // accented letter gives "embeddedfile".
        if (!f) {
            std::string_view plain = "embeddedfile";
            KPL::KPLSysString text;
            if (uf) {
                // A UF that is no text is taken as not plain ASCII.
                bool ascii = true;
                try {
                    text = uf->getUTF8Text();
                } catch (const KPL::IKPLError&) {
                    ascii = false;
                }
                for (char c : text)
                    if (static_cast<unsigned char>(c) >= 128) ascii = false;
                if (ascii) plain = text;
            }
            f = IPDFString::create(plain, false, false);
            spec->put("F", f);
            m_store->markDirty(spec);
        }
        if (!uf) {
            // F holds bytes; taken as PDFDocEncoding text when they are no UTF-8.
            KPL::shared_ptr<IPDFObject> made;
            try {
                made = IPDFString::createConverted(f->getStringRef(), false, false);
            } catch (const KPL::IKPLError&) {
                made = IPDFString::createConverted(f->getUTF8Text(), false, false);
            }
            spec->put("UF", made);
            m_store->markDirty(spec);
        }
        // Both keys may refer to the same stream, as they do for files added by addEmbeddedFile;
        // the second round then finds the Subtype already set and changes nothing.
        for (const char* key : {"F", "UF"}) {
            const Obj entry = ef->get(key);
            if (!entry) continue;
            const Dict s = asDictionaryOrStream(m_store->resolve(entry));
            if (!s) failGeneral(__LINE__, "Invalid F dictionary");
            if (!asName(m_store->resolve(s->get("Subtype")))) {
                s->put("Subtype", IPDFName::create(factory, "application/octet-stream"));
                // A referenced stream is marked through its reference, one held directly through
                // the object itself.
                m_store->markDirty(entry->getType() == ePDFReference ? entry : Obj(s));
            }
        }
        const KPL::shared_ptr<IPDFName> r = asName(m_store->resolve(spec->get("AFRelationship")));
        // Covers a missing entry, one that is not a name and a name outside the known list.
        // Afterwards afRelationshipFromName accepts the value.
        if (!r || !isValidAFRelationship(r->getStringRef())) {
            spec->put("AFRelationship", IPDFName::create(factory, "Unspecified"));
            m_store->markDirty(spec);
        }
    }

    // Filled by readEntry during a listing; getEmbeddedFiles returns it as its result.
    KPL::CKPLVector<KPL::shared_ptr<KPL::IFileSpecAsEmbeddedData>, 1> m_files;
};

// Carries the store of the article threads without looking into it. Its getObjectStore returns the
// held store itself, where CEmbeddedFiles gives a clone; an independent copy comes from clone.
class CThreads : public IPDFObjectsWrapper, public IThreads {
public:
    explicit CThreads(const KPL::shared_ptr<IPDFObjectStore>& store) : m_store(store) {}
    KPL::shared_ptr<IThreads> clone() override { return IThreads::create(m_store->clone()); }
    KPL::shared_ptr<IPDFObjectStore> getObjectStore() override {
        if (!m_store) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        return m_store;
    }

private:
    KPL::shared_ptr<IPDFObjectStore> m_store;
};

}  // namespace

KPL::shared_ptr<IEmbeddedFiles> IEmbeddedFiles::create(const KPL::shared_ptr<ITulnOrvo>& root) {
    if (!root) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    KPL::shared_ptr<CObjectStore> store = KPL::makeObject<CObjectStore>(root.get(), KPL::generateUniqueID());
    // The tree starts as an empty dictionary, which is the state addEmbeddedFile recognises by the
    // absence of both Kids and Names.
    store->setRoot(IPDFDictionary::create(root.get(), 0), nullptr);
    return create(root, store);
}

KPL::shared_ptr<IEmbeddedFiles> IEmbeddedFiles::create(const KPL::shared_ptr<ITulnOrvo>& root,
                                                       const KPL::shared_ptr<IPDFObjectStore>& store) {
    if (!root || !store) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    KPL::shared_ptr<CEmbeddedFiles> files = KPL::makeObject<CEmbeddedFiles>();
    files->bind(root, store);
    return files;
}

KPL::shared_ptr<IThreads> IThreads::create(const KPL::shared_ptr<IPDFObjectStore>& store) {
    if (!store) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    return KPL::makeObject<CThreads>(store);
}

}  // namespace TulnOrvo
