// The PDF object accessor: typed, cached access to the objects of a PDF file
// that an interpreter context opened with its PDF reader (PDFfile). Results
// are counted handles on interpreter values (CTulnPtr); readObject turns
// values into SDK PDF objects, getStreamData and getRawStreamData give stream
// data as SDK streams (read once, cloned for every later request).
//
// Opening: in a job of an interpreter instance, bind the file's SDK stream on
// "%kpl%", run "(%kpl%name) (r) file PDFfile dup PDFpagecount", pop the count
// and take the PDF file object from the operand stack; create the accessor
// with that object (page-tree mode on for page access) and hand it the SDK
// stream with setSourceStream so that unencrypted stream data is read
// straight from it.
//
// Threads: an accessor runs on its context's owning thread, one thread at a
// time; only its two page-level caches lock. Errors (KPL::CKPLError, place
// "tuln\\pdfobjectaccessor"): 16 bad arguments or a page index at or past the
// page count, 2 a missing file or context or a value of the wrong kind, 6
// interpreter memory, 11 stream reading, 17 a page tree holding more pages
// than its Count, 99 and 2300 from getXRefSize. Errors of the PDF reader are
// not raised: what it answers for a reference (null for a missing object)
// comes back as a handle.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dommetadata.h"
#include "kplrcobject.h"
#include "kplsession.h"
#include "kplstream.h"
#include "kplvector.h"
#include "pdfobjects.h"
#include "progressmonitor.h"
#include "tulnpdfjob.h"

struct VmContext;

namespace TulnOrvo {

namespace tulnptr {
// The interpreter's reference counting and type codes, out of line.
void addRef(uint64_t value);
void release(VmContext* context, uint64_t value);
int getType(uint64_t value);
[[noreturn]] void fail(int code, int line);
}  // namespace tulnptr

// Handle tags.
struct object;
struct _dict_;
struct pdfreference;

// A counted handle on one interpreter value of a context. The type codes of
// getType: 0 operator, 1 boolean, 2 dictionary, 5 integer, 6 mark, 7 name,
// 8 null, 9 number object, 27 PDF file, 28 reference, 29 PDF stream,
// 34 string, 36 array (others as the interpreter numbers them).
template <class T>
class CTulnPtr {
public:
    CTulnPtr() = default;
    // Takes a reference; the empty marker gives an empty handle.
    CTulnPtr(VmContext* context, uint64_t value) : m_context(context) {
        if (value == kEmptyMarker) value = 0;
        if (value && !context) tulnptr::fail(16, __LINE__);
        m_value = value;
        tulnptr::addRef(m_value);
    }
    CTulnPtr(const CTulnPtr& other) : m_value(other.m_value), m_context(other.m_context) {
        if (m_value && !m_context) tulnptr::fail(16, __LINE__);
        tulnptr::addRef(m_value);
    }
    template <class U>
    explicit CTulnPtr(const CTulnPtr<U>& other) : CTulnPtr(other.getContext(), other.get()) {}
    CTulnPtr& operator=(const CTulnPtr& other) {
        assign(other);
        return *this;
    }
    ~CTulnPtr() { release(); }

    void assign(const CTulnPtr& other) {
        if (other.m_value && !other.m_context) tulnptr::fail(16, __LINE__);
        tulnptr::addRef(other.m_value);
        const uint64_t old = m_value;
        VmContext* oldContext = m_context;
        m_value = other.m_value;
        m_context = other.m_context;
        tulnptr::release(oldContext, old);
    }
    // Adopts a reference the caller holds.
    void assignRaw(uint64_t value) {
        if (!m_context) tulnptr::fail(2, __LINE__);
        release();
        m_value = value == kEmptyMarker ? 0 : value;
    }
    // Takes the context and the value, with a reference of its own when
    // addRef is set (else adopting the caller's); a value without a context is 16.
    void assignWithContext(VmContext* context, uint64_t value, bool addRef) {
        if (value == kEmptyMarker) value = 0;
        if (value && !context) tulnptr::fail(16, __LINE__);
        if (addRef) tulnptr::addRef(value);
        const uint64_t old = m_value;
        VmContext* oldContext = m_context;
        m_value = value;
        m_context = context;
        tulnptr::release(oldContext, old);
    }
    void release() {
        const uint64_t old = m_value;
        m_value = 0;
        tulnptr::release(m_context, old);
    }
    void setContext(VmContext* context) { m_context = context; }

    uint64_t get() const { return m_value; }
    VmContext* getContext() const { return m_context; }
    bool empty() const { return m_value == 0; }
    explicit operator bool() const { return m_value != 0; }
    int getType() const { return tulnptr::getType(m_value); }

private:
    static constexpr uint64_t kEmptyMarker = 362;
    uint64_t m_value = 0;
    VmContext* m_context = nullptr;
};

class IPdfObjectAccessor : public virtual KPL::IRCObject {
public:
    // An accessor over an open PDF file object (error 16 without one). With
    // page-tree mode the page table is sized from the catalog's Pages Count.
    static KPL::shared_ptr<IPdfObjectAccessor> create(const KPL::shared_ptr<KPL::ISession>& session,
                                                      VmContext* context, uint64_t pdfFile, bool pageTreeMode);
    // An accessor of a context without a file: only direct values can be read.
    static KPL::shared_ptr<IPdfObjectAccessor> createForContext(const KPL::shared_ptr<KPL::ISession>& session,
                                                                VmContext* context);

    // The SDK stream the interpreter's file reads (positions are the file's).
    virtual void setSourceStream(const KPL::shared_ptr<KPL::IRAInputStream>& stream) = 0;

    virtual CTulnPtr<_dict_> getCatalog() = 0;
    virtual CTulnPtr<_dict_> getTrailer() = 0;
    // The page table's size (page-tree mode; 0 otherwise).
    virtual uint32_t getPageCount() const = 0;
    virtual CTulnPtr<pdfreference> getPageReference(uint32_t page) = 0;
    virtual CTulnPtr<_dict_> getPageDictionary(uint32_t page) = 0;
    virtual bool isPageObject(uint64_t reference) = 0;
    // A copy of the page without Parent, with Resources, the boxes and Rotate
    // taken from the nearest ancestor that has them.
    virtual CTulnPtr<_dict_> getInheritedPageDictionary(uint64_t reference) = 0;
    virtual void getXRefInfo(int64_t& offset, bool& isStream) = 0;
    virtual int32_t getXRefSize() = 0;
    // Category 1 the document information, 2 the viewer preferences, 3
    // "PageMode" and "PageLayout", 4 the facts of the file ("Version",
    // "ExtensionLevel", "Marked", "UserProperties", "Suspects", "Standard",
    // "Linearized", "FileIdentifier1", "FileIdentifier2").
    virtual KPL::shared_ptr<KPL::IDOMMetadata> getDocumentMetadata() = 0;
    virtual KPL::shared_ptr<KPL::IRAInputStream> getXmpMetadataStream() = 0;
    virtual float getPdfVersion() = 0;
    // Where the newest cross-reference section starts and whether it is a stream.
    virtual void getFileState(uint64_t& newestOffset, bool& crossReferenceIsStream) = 0;
    virtual CTulnPtr<object> getPdfFile() = 0;
    // The fonts every page's resources reach (referenced fonts by reference,
    // then direct ones in the order met); with handles, each font's entry
    // value as the resources hold it, in the same order. The walk records the
    // whole page table as it goes.
    virtual KPL::CKPLVector<CPdfFontInfo, 1> scanFonts(KPL::CKPLVector<CTulnPtr<object>, 1>* handles,
                                                       IProgressMonitor* monitor) = 0;
    // The colorants of pages first up to, not including, end (0 or past the
    // count: the count), in name order; the whole page table is recorded
    // only when the range is every page.
    virtual KPL::CKPLVector<CPdfScannedInk, 1> scanInks(IProgressMonitor* monitor, uint32_t first, uint32_t end) = 0;
    // Whether the cross-reference data names the object as in use.
    virtual bool objectExists(uint32_t objectNumber, uint32_t generation) = 0;

    virtual CTulnPtr<object> getObject(uint32_t objectNumber, uint32_t generation) = 0;
    virtual CTulnPtr<object> resolveHandle(const CTulnPtr<object>& handle) = 0;
    virtual CTulnPtr<object> resolve(uint64_t value) = 0;
    // Missing and null entries give an empty handle.
    virtual CTulnPtr<object> getDictEntry(uint64_t dictionary, int32_t systemName) = 0;
    virtual CTulnPtr<object> getDictEntryByKey(uint64_t dictionary, const char* key) = 0;
    virtual CTulnPtr<object> getDictEntryByName(uint64_t dictionary, uint64_t name) = 0;
    virtual double getNumber(uint64_t value) = 0;
    virtual KPL::KPLSysString getString(uint64_t value) = 0;
    // With a store key, references become far references of that store.
    // decodeStreams: stream data decoded (else raw); directFlate: a stream
    // with one parameterless Flate filter is inflated in process.
    virtual KPL::shared_ptr<IPDFObject> readObject(uint64_t value, uint64_t storeKey, bool decodeStreams,
                                                   bool directFlate) = 0;
    // Decoded up to (not including) the first filter named by stopFilter (a
    // system-name index; 0 decodes fully).
    virtual KPL::shared_ptr<KPL::IRAInputStream> getStreamData(uint64_t stream, int32_t stopFilter) = 0;
    // The same, but a read error of the reader's filters ends the data where
    // it was met instead of failing: `fault` names the filter that failed
    // ("the data" when none says so), and is empty when all of it decoded.
    virtual KPL::shared_ptr<KPL::IRAInputStream> getStreamDataUpToFault(uint64_t stream, int32_t stopFilter,
                                                                       std::string& fault) = 0;
    virtual KPL::shared_ptr<KPL::IRAInputStream> readFileToStream(uint64_t file) = 0;
    virtual KPL::shared_ptr<KPL::IRAInputStream> readStringToStream(uint64_t string) = 0;
    virtual KPL::CKPLVector<uint64_t, 1> getStreamFilters(uint64_t stream) = 0;
    virtual CTulnPtr<object> resolveCached(uint64_t value) = 0;
    virtual CTulnPtr<object> resolveHandleCached(const CTulnPtr<object>& handle) = 0;
    virtual CTulnPtr<object> getDictEntryCached(uint64_t dictionary, int32_t systemName) = 0;
    virtual KPL::shared_ptr<KPL::IInputStream> getRawStreamData(uint64_t stream) = 0;
};

// The numbers of an interpreter array, integers and reals, each read
// through the accessor; 16 for a value that is no array or an element that
// is no number.
std::vector<double> readRealArray(IPdfObjectAccessor& accessor, uint64_t value);

}  // namespace TulnOrvo
