// The object source over an open PDF file.
#include "tulnpdfobjectsource.h"

#include "kplerror.h"
#include "progressmonitor.h"
#include "tulnorvo.h"

namespace TulnOrvo {

namespace {

// Passed with a line number to every error thrown here.
const char* const kPlace = "tulnorvo\\pdfin\\tulnpdfobjectsource";

// Callers pass __LINE__ themselves, so the error carries the line of the failed check and not of
// this helper. As it never returns, code after a call can rely on the checked condition.
[[noreturn]] void fail(int code, int line) { KPL::throwKPLError(code, kPlace, line); }

// A stream counts too, because its entries are read through the same dictionary interface. Null
// gives false.
bool isDictionary(const KPL::shared_ptr<IPDFObject>& object) {
    return object && (object->getType() == ePDFDictionary || object->getType() == ePDFStream);
}

// Gives null both for a null object and for a direct one, so callers use the result to tell
// whether there is something to fetch.
KPL::shared_ptr<IPDFReference> asReference(const KPL::shared_ptr<IPDFObject>& object) {
    return object && object->getType() == ePDFReference ? KPL::dynamicCast<IPDFReference>(object) : nullptr;
}

}  // namespace

KPL::shared_ptr<CTulnPdfObjectSource> CTulnPdfObjectSource::create(
    const KPL::shared_ptr<ITulnOrvo>& root, const KPL::shared_ptr<IProgressMonitor>& progressMonitor,
    const KPL::shared_ptr<IPDFInputJob>& job, int32_t pageCount) {
    // Only the root and the job are required; a null progress monitor is stored as it is.
    if (!root || !job) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    KPL::shared_ptr<CTulnPdfObjectSource> source = KPL::makeObject<CTulnPdfObjectSource>();
    source->m_root = root;
    source->m_progressMonitor = progressMonitor;
    source->m_job = job;
    source->m_pageCount = pageCount;
    return source;
}

uint64_t CTulnPdfObjectSource::keyOf(const KPL::shared_ptr<IPDFReference>& reference) {
    if (!reference) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    // The generation is made unsigned before it is widened, since a negative one would otherwise
    // fill the upper half with ones. Object 7 generation 0 gives 30064771072, generation 1 gives
    // 30064771073.
    return (uint64_t(uint32_t(reference->getObjectNumber())) << 32) | uint32_t(reference->getGeneration());
}

// For methods that cannot work without a job. getObject and objectExists make their own check and
// throw KPL_ERR_UNDEFINED instead.
void CTulnPdfObjectSource::requireJob() const {
    if (!m_job)
        KPL::throwKPLErrorWithMessage(KPL::KPL_ERR_GENERAL, kPlace, __LINE__, "Internal Error: Interpreter not started");
}

KPL::shared_ptr<IPDFObject> CTulnPdfObjectSource::getObject(const KPL::shared_ptr<IPDFReference>& reference) {
    // Null must be stopped here, because the job takes a null reference as a request for the
    // catalog, as getCatalogDictionary uses it.
    if (!reference) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (!m_job) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    return m_job->getObject(reference, m_convertStreams);
}

KPL::shared_ptr<IPDFObject> CTulnPdfObjectSource::resolve(const KPL::shared_ptr<IPDFObject>& object) {
    // Makes one fetch at most, through getObject and not the m_objects cache. Direct objects and
    // null come back unchanged.
    if (KPL::shared_ptr<IPDFReference> reference = asReference(object)) return getObject(reference);
    return object;
}

KPL::shared_ptr<IPDFDictionary> CTulnPdfObjectSource::resolveDictionary(const KPL::shared_ptr<IPDFObject>& object) {
    if (!object) return nullptr;
    // Through the job's cache of resolved dictionaries.
    if (KPL::shared_ptr<IPDFReference> reference = asReference(object)) {
        requireJob();
        return m_job->getDictionary(reference);
    }
    // A direct object of another type gives null and no error, so callers must test the result.
    return isDictionary(object) ? KPL::dynamicCast<IPDFDictionary>(object) : nullptr;
}

// The key list ends with a null pointer; a null or empty list returns start itself. A start that
// is a reference is not followed, so with at least one key it gives null.
KPL::shared_ptr<IPDFObject> CTulnPdfObjectSource::getObjectAtPath(const KPL::shared_ptr<IPDFObject>& start,
                                                                  const char* const* keys) {
    if (!start) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    KPL::shared_ptr<IPDFObject> current = start;
    // Each step looks one key up; the walk is as long as the caller's list.
    for (; keys && *keys; ++keys) {
        // Arrays and simple values cannot be entered by key, so the walk ends with null.
        if (!isDictionary(current)) return nullptr;
        KPL::shared_ptr<IPDFObject> value = KPL::dynamicCast<IPDFDictionary>(current)->get(*keys);
        if (!value) return nullptr;
        // The interpreter finishes a walk that leaves the objects in hand.
        if (KPL::shared_ptr<IPDFReference> reference = asReference(value)) {
            requireJob();
            // Hands over the keys after the one just used. With "Pages", "Count" from the catalog
            // and /Pages 2 0 R, the job gets 2 0 R and "Count". After the last key, keys + 1
            // points at the closing null, so the job gets an empty list.
            return m_job->getObjectAtPath(reference, keys + 1);
        }
        current = value;
    }
    return current;
}

bool CTulnPdfObjectSource::objectExists(const KPL::shared_ptr<IPDFReference>& reference) {
    // Comes first because keyOf also rejects a null reference, before either cache is searched.
    const uint64_t key = keyOf(reference);
    // Each answer is kept in one of two maps, so the job is asked once per object number and
    // generation. A known answer is returned even before the job is checked.
    if (m_existing.count(key)) return true;
    if (m_absent.count(key)) return false;
    if (!m_job) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    const bool exists = m_job->objectExists(reference);
    if (exists)
        m_existing[key] = reference;
    else
        m_absent[key] = true;
    return exists;
}

KPL::shared_ptr<IPDFReference> CTulnPdfObjectSource::getPageReference(uint32_t pageIndex) {
    requireJob();
    PDFReferenceId id;
    // The index is not compared with m_pageCount here; the job decides, and its refusal becomes
    // null.
    if (!m_job->getPageReference(pageIndex, id)) return nullptr;
    return IPDFReference::create(id);
}

KPL::shared_ptr<IPDFObject> CTulnPdfObjectSource::getObjectCached(const KPL::shared_ptr<IPDFReference>& reference) {
    requireJob();
    const uint64_t key = keyOf(reference);
    auto it = m_objects.find(key);
    if (it != m_objects.end()) {
        if (!it->second) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        return it->second;
    }
    // The conversion flag counts only at this first fetch. Later calls return the stored object,
    // so the flag has to be set before an object is first asked for here.
    KPL::shared_ptr<IPDFObject> object = m_job->getObject(reference, m_convertStreams);
    m_objects.emplace(key, object);
    return object;
}

KPL::shared_ptr<IPDFDictionary> CTulnPdfObjectSource::getCatalogDictionary() {
    requireJob();
    // The null reference stands for the catalog.
    KPL::shared_ptr<IPDFObject> catalog = m_job->getObject(nullptr, m_convertStreams);
    return isDictionary(catalog) ? KPL::dynamicCast<IPDFDictionary>(catalog) : nullptr;
}

KPL::shared_ptr<IPDFReference> CTulnPdfObjectSource::trailerReference(const char* key) {
    requireJob();
    KPL::shared_ptr<IPDFObject> trailer = m_job->getTrailer();
    if (!isDictionary(trailer)) return nullptr;
    // Only an indirect entry is found. A dictionary written directly in the trailer gives null,
    // just like a missing key.
    return asReference(KPL::dynamicCast<IPDFDictionary>(trailer)->get(key));
}

KPL::shared_ptr<IPDFReference> CTulnPdfObjectSource::getRootReference() {
    KPL::shared_ptr<IPDFReference> root = trailerReference("Root");
    // A file must have a Root, so its absence is an error, while Info and Encrypt may be null.
    if (!root) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    return root;
}

KPL::shared_ptr<IPDFReference> CTulnPdfObjectSource::getInfoReference() { return trailerReference("Info"); }

// Null does not prove that the file is unencrypted, as the dictionary may stand directly in the
// trailer.
KPL::shared_ptr<IPDFReference> CTulnPdfObjectSource::getEncryptReference() { return trailerReference("Encrypt"); }

KPL::shared_ptr<IPDFReference> CTulnPdfObjectSource::getPagesReference() {
    KPL::shared_ptr<IPDFDictionary> catalog = getCatalogDictionary();
    KPL::shared_ptr<IPDFReference> pages = catalog ? asReference(catalog->get("Pages")) : nullptr;
    // One error covers a missing catalog, a missing /Pages entry and one that is not a reference.
    if (!pages) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    return pages;
}

void CTulnPdfObjectSource::getFileState(uint64_t& packed, bool& flag) {
    requireJob();
    m_job->getFileState(packed, flag);
}

void CTulnPdfObjectSource::getFreeObjectNumberRanges(KPL::CKPLVector<std::pair<uint32_t, uint32_t>, 1>& ranges) {
    requireJob();
    const int32_t size = m_job->getXRefSize();
    // Checked before the list is cleared, so the caller's ranges are untouched when this throws. A
    // positive size also keeps the subtraction below from overflowing.
    if (size <= 0)
        KPL::throwKPLErrorWithMessage(KPL::KPL_ERR_GENERAL, kPlace, __LINE__,
                                      "PDF has invalid number of objects in the xref table");
    ranges.clear();
    // Gives one range, from the table's size upward; free numbers inside the table are not listed.
    // A size of 6 covers objects 0 to 5 and gives 6 and 2147483641.
    ranges.push_back({uint32_t(size), uint32_t(2147483647 - size)});
}

bool CTulnPdfObjectSource::getFileIdentifiers(KPL::KPLSysString& first, KPL::KPLSysString& second) {
    requireJob();
    KPL::shared_ptr<IPDFObject> trailer = m_job->getTrailer();
    if (!isDictionary(trailer)) return false;
    // The array may be indirect, and so may its two strings, so each is resolved. A missing entry
    // stays null and ends in false.
    KPL::shared_ptr<IPDFObject> id = resolve(KPL::dynamicCast<IPDFDictionary>(trailer)->get("ID"));
    if (!id || id->getType() != ePDFArray) return false;
    KPL::shared_ptr<IPDFArray> array = KPL::dynamicCast<IPDFArray>(id);
    if (!array || array->getSize() != 2) return false;
    KPL::shared_ptr<IPDFObject> a = resolve(array->get(0)), b = resolve(array->get(1));
    if (!a || !b || a->getType() != ePDFString || b->getType() != ePDFString) return false;
    // Read into locals first, so that the caller's strings change only when both identifiers were
    // read.
    KPL::KPLSysString x, y;
    if (!a->getString(x) || !b->getString(y)) return false;
    first = x;
    second = y;
    return true;
}

}  // namespace TulnOrvo
