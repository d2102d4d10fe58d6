// The PDF object accessor: handles, resolution in a scanner scope of its own,
// conversion to SDK PDF objects, stream data, the page table and its walk,
// the page-level caches, trailer facts and the document metadata.
#include "pdfobjectaccessor.h"
#include "pdfscans.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kplcache.h"
#include "kplerror.h"
#include "kplhash.h"
#include "kplstreamclasses.h"
#include "kpltempstore.h"
#include "kpltime.h"
#include "kplxmp.h"
#include "pdfdocencoding.h"
#include "pdfprivate.h"
#include "pdfread.h"
#include "vmcore.h"
#include "vmnames.h"
#include "vmsysnamesidx.h"

namespace TulnOrvo {

namespace {
// Errors raised here carry this place and the line of the raising call: callers pass __LINE__
// themselves, because a __LINE__ inside fail would name the helper instead of the check that
// failed.
const char* const kPlace = "tuln\\pdfobjectaccessor";
[[noreturn]] void fail(int code, int line) { KPL::throwKPLError(code, kPlace, line); }
// Builds the error by hand because fail takes no text; the text goes in as UTF-8 under parameter
// 0.
[[noreturn]] void failWith(int code, int line, const char* text) {
    KPL::CKPLError e(code, kPlace, line);
    e.setParameterUTF8(0, text);
    throw e;
}
}  // namespace

namespace tulnptr {
// Immediate values (small integers, names, booleans, null) have no heap object and so no count;
// they pass through untouched.
void addRef(uint64_t value) {
    if (vmIsHeap(value)) objAddRef(value);
}
// Without a context nothing can be released, so a handle that was never given one drops its value
// without effect.
void release(VmContext* context, uint64_t value) {
    if (vmIsHeap(value) && context) objRelease(context, value);
}
// The heap test comes first because a heap object states its own type. Of the immediates, integers
// and names have tests of their own; the rest are compared with the executable bit stripped, so
// both forms of a value give the same type. Any other immediate raises KPL_ERR_UNDEFINED.
int getType(uint64_t value) {
    if (vmIsHeap(value)) return vmObj(value)->type;
    if (vmIsInt(value)) return VT_INTEGER;
    if (vmIsName(value)) return VT_NAME;
    const VmValue l = vmLiteral(value);
    if (l == VM_TRUE || l == VM_FALSE) return VT_BOOLEAN;
    if (l == VM_NULL) return VT_NULL;
    if (l == VM_MARK) return VT_MARK;
    fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
}
void fail(int code, int line) { TulnOrvo::fail(code, line); }
}  // namespace tulnptr

namespace {

// Counts objects, not bytes: entries go into the caches at a cost of 1 each. The object cache and
// the flattened-page cache each get the full limit.
constexpr uint64_t kDefaultPageTreeCache = 10000;
// A page tree node that starts at page 0 and has more kids than this makes a lookup record the
// whole tree; see walkPageTreeNode.
constexpr uint32_t kDefaultKidsThreshold = 3000;
// Page trees deeper than this are taken as loops.
constexpr int kMaxPageTreeDepth = 256;
// The starting capacity only: the scanner may swap in another buffer, which
// CScannerStateScope::leave then carries back.
constexpr int kTokenBufferSize = 1024;

// The whole text has to be a number above zero, else the fallback holds: unset, empty, "0", "-5"
// and "12k" all give the fallback, "500" gives 500.
uint64_t envPositive(const char* name, uint64_t fallback) {
    const char* text = std::getenv(name);
    if (!text || !*text) return fallback;
    char* end = nullptr;
    const long long v = std::strtoll(text, &end, 10);
    if (*end || v <= 0) return fallback;
    return uint64_t(v);
}

// The object number fills the low half and the generation the high half, so 12 0 gives 12 and 12 1
// gives 0x10000000C. The casts through uint32_t keep a negative number from spreading its sign
// bits into the other half.
uint64_t referenceKey(VmValue ref) {
    const VmPdfRef* r = pdfRefOf(ref);
    return uint64_t(uint32_t(r->objNum)) | uint64_t(uint32_t(r->gen)) << 32;
}

// Feeds the value as four bytes, lowest first, and carries the hash on in state, so a run of calls
// hashes a sequence and their order matters.
void hash32(uint32_t value, uint64_t& state) {
    const uint8_t b[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
    KPL::hashData64(b, 4, &state);
}

// Compares the literal form, so an executable name matches as well. Anything that is not a name,
// such as the value of an empty handle, answers false, which lets callers test a lookup without
// checking it first.
bool isName(VmValue v, VmContext* ctx, int sysName) { return vmIsName(v) && vmLiteral(v) == nameSystem(ctx, sysName); }

class CPdfObjectAccessor;

// Parses in the accessor's own scanner state, leaving the interpreter's as it was.
class CScannerStateScope {
public:
    // Scopes over one scanner state must not nest: the inner one would parse into the token buffer
    // the outer one is using, and could replace it. That is why the stream code looks up filters
    // and lengths, which may resolve references, before it opens its scope.
    CScannerStateScope(VmContext* ctx, VmScanner& own) : m_ctx(ctx), m_own(own) {
        if (!ctx) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        m_saved = ctx->g->scanner;
        ctx->g->scanner = own;
        // The character class table is shared with the interpreter. The entries for bytes 4, 26
        // and 128 to 159 are kept here before scanSetCharClasses runs, and leave() writes them
        // back.
        const int8_t* c = ctx->g->charClass;
        m_c4 = c[4];
        m_c26 = c[26];
        std::memcpy(m_high, c + 128, sizeof m_high);
        scanSetCharClasses(ctx, 0, 0);
    }
    // Covers the exits by exception: a failure while parsing must not leave the interpreter
    // running on the accessor's scanner.
    ~CScannerStateScope() { leave(); }
    void leave() {
        // An explicit leave() is followed by the destructor's; a second restore would overwrite
        // whatever the interpreter's scanner has done in between.
        if (m_left) return;
        m_left = true;
        int8_t* c = m_ctx->g->charClass;
        c[4] = m_c4;
        c[26] = m_c26;
        std::memcpy(c + 128, m_high, sizeof m_high);
        // The scanner may have replaced its token buffer.
        m_own.buf = m_ctx->g->scanner.buf;
        m_own.bufCap = m_ctx->g->scanner.bufCap;
        // The next scope starts with no token pending. The buffer fields have to be read out
        // before the next line, which overwrites the live scanner with the interpreter's.
        m_own.bufLen = 0;
        m_ctx->g->scanner = m_saved;
    }

private:
    VmContext* m_ctx;
    // Refers to the accessor's m_scanner, which therefore has to outlive the scope.
    VmScanner& m_own;
    VmScanner m_saved;
    int8_t m_c4 = 0, m_c26 = 0;
    int8_t m_high[32] = {};
    bool m_left = false;
};

// Reads one PDF file through the interpreter's reader and hands the results out as counted
// handles, SDK objects or streams. References go through resolve(), which parses under a
// CScannerStateScope; the cached variants put m_objectCache in front of it. Page references are
// found on demand by walking the tree and kept in m_pageTable. Stream data is either a window onto
// m_source or a copy in the session's temp store, kept for the accessor's lifetime and handed out
// as clones. Nothing here locks, and the scanner is swapped inside the shared context, so calls
// must not overlap.
class CPdfObjectAccessor : public IPdfObjectAccessor {
public:
    // A zeroed scanner has a null buffer, which tells the destructor that init() did not get as
    // far as allocating one.
    CPdfObjectAccessor() { std::memset(&m_scanner, 0, sizeof m_scanner); }
    ~CPdfObjectAccessor() override {
        // Every handle goes before the file: the file's release may free what
        // the reader made for it.
        m_dictCache.clear();
        m_objectCache.clear();
        m_pagesRoot.release();
        m_decoded.clear();
        m_faults.clear();
        m_raw.clear();
        m_names[0].clear();
        m_names[1].clear();
        m_pageTable.clear();
        // Both steps need the interpreter, and m_context is a plain pointer, so the context has to
        // be alive when the accessor goes.
        if (m_context) {
            m_file.release();
            if (m_scanner.buf) memFree(m_context, m_scanner.buf);
        }
    }

    // Call once, before anything else. A file of 0 makes an accessor without a file, which can
    // convert and read direct values but raises KPL_ERR_UNDEFINED in whatever needs file().
    void init(const KPL::shared_ptr<KPL::ISession>& session, VmContext* ctx, uint64_t file, bool pageTreeMode) {
        if (!session || !ctx) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
        m_session = session;
        m_context = ctx;
        if (file) {
            if (!pdfIsFile(file)) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
            m_file = CTulnPtr<object>(ctx, file);
        }
        // The buffer comes from the interpreter's allocator because the scanner may replace it and
        // the destructor frees it with memFree.
        auto* buffer = static_cast<uint8_t*>(memAlloc(ctx, kTokenBufferSize));
        if (!buffer) fail(KPL::KPL_ERR_OUT_OF_MEMORY, __LINE__);
        m_scanner.buf = buffer;
        m_scanner.bufLen = 0;
        m_scanner.bufCap = kTokenBufferSize;
        // Has to come last: it resolves the catalog and the page tree root, which needs both
        // m_file and the token buffer. Without page tree mode the page table stays empty, so the
        // page count is 0 and a page lookup raises KPL_ERR_BAD_ARGUMENTS.
        if (pageTreeMode) initPageTree();
    }

    // The stream must hold the bytes of the same file, since the reader's data offsets are used as
    // positions in it. Set it before stream data is read: data already cached stays as it was
    // made.
    void setSourceStream(const KPL::shared_ptr<KPL::IRAInputStream>& stream) override { m_source = stream; }

    // --- Small reading operations -------------------------------------------------------------

    PdfFile* file() {
        // The one gate to the file: methods that need it call this even when they ignore the
        // result, so an accessor without a file raises before any work is done.
        if (!m_context || !m_file) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        return pdfFileOf(m_file.get());
    }

    // Resolved afresh on each call and raised as an error when Root is missing or no dictionary,
    // so callers get a catalog they can read at once.
    CTulnPtr<_dict_> getCatalog() override {
        PdfFile* pf = file();
        CTulnPtr<object> root = getDictEntry(pf->trailer, SN_Root);
        if (root.empty() || root.getType() != VT_DICT) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        return CTulnPtr<_dict_>(root);
    }
    CTulnPtr<_dict_> getTrailer() override {
        PdfFile* pf = file();
        return CTulnPtr<_dict_>(m_context, pf->trailer);
    }
    float getPdfVersion() override { return file()->version; }
    void getFileState(uint64_t& newestOffset, bool& crossReferenceIsStream) override {
        PdfFile* pf = file();
        // An unknown offset is reported as 0 here, where getXRefInfo raises an error for a
        // negative one.
        newestOffset = pf->newestOffset > 0 ? uint64_t(pf->newestOffset) : 0;
        crossReferenceIsStream = (pf->flags & PDFF_XREFSTREAM) != 0;
    }
    CTulnPtr<object> getPdfFile() override {
        file();
        return m_file;
    }
    KPL::CKPLVector<CPdfFontInfo, 1> scanFonts(KPL::CKPLVector<CTulnPtr<object>, 1>* handles,
                                               IProgressMonitor* monitor) override {
        file();
        // Recording the whole tree at the first missing page turns later lookups into table hits;
        // otherwise each page could cost a walk from the root.
        return scanPdfFonts(*this, monitor, handles, [this](uint32_t page) { return lookupPageReference(page, true); });
    }
    KPL::CKPLVector<CPdfScannedInk, 1> scanInks(IProgressMonitor* monitor, uint32_t first, uint32_t end) override {
        file();
        // An end of 0 or beyond the document means its last page. With 10 pages, first 0 and end 0
        // give last 10, the range covers the document and the whole tree is recorded; first 2 and
        // end 5 cover 3 pages, so lookups stop at the page they want. Testing first < last before
        // subtracting keeps the unsigned difference from wrapping.
        const uint32_t count = uint32_t(m_pageTable.size());
        const uint32_t last = end == 0 || end > count ? count : end;
        const bool recordAll = first < last && last - first == count;
        return scanPdfInks(*this, monitor, first, end,
                           [this, recordAll](uint32_t page) { return lookupPageReference(page, recordAll); });
    }
    bool objectExists(uint32_t objectNumber, uint32_t generation) override {
        PdfFile* pf = file();
        int kind = 0;
        int64_t position = 0;
        int32_t gen = 0;
        // Numbers above 0x7FFFFFFF would turn negative in the cast, so they count as not existing.
        // A nonzero answer from the table lookup means that it has no usable entry.
        if (objectNumber > 0x7FFFFFFF || pdfXrefEntryInfo(m_context, pf, int32_t(objectNumber), &kind, &position, &gen))
            return false;
        // Kind 1 is an object with a body of its own, whose generation has to match. Kind 2 lies
        // in an object stream, where PDF fixes the generation at 0.
        if (kind == 1) return gen == int32_t(generation);
        return kind == 2 && generation == 0;
    }

    // Takes any value: a direct one comes back as it is in a handle, a reference is read from the
    // file. A reference the reader cannot resolve gives an empty handle, not an error, so callers
    // have to test empty() or the type.
    CTulnPtr<object> resolve(uint64_t value) override {
        if (!value) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
        if (!m_context) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        if (!pdfIsRef(value)) return CTulnPtr<object>(m_context, value);
        // A file-less accessor has nothing to resolve a reference in.
        PdfFile* pf = file();
        CScannerStateScope scope(m_context, m_scanner);
        // The reader picks the VM its objects go to (a file opened in local VM keeps them there).
        const VmValue r = pdfResolve(m_context, pf, value);
        scope.leave();
        CTulnPtr<object> out;
        out.setContext(m_context);
        // assignRaw is used in this class for a value whose reference is already ours to keep; the
        // two-argument constructor takes a reference of its own, which is why getObject releases
        // afterwards. Mixing them up leaks the object or frees it too early.
        if (!vmIsCode(r)) out.assignRaw(r);
        return out;
    }
    CTulnPtr<object> resolveHandle(const CTulnPtr<object>& handle) override { return resolve(handle.get()); }

    // Only references are cached, under object number and generation; a direct value has no such
    // identity and goes straight through resolve().
    CTulnPtr<object> resolveCached(uint64_t value) override {
        if (!value) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
        if (!m_context) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        if (!pdfIsRef(value)) return resolve(value);
        const uint64_t key = referenceKey(value);
        CTulnPtr<object> hit;
        if (m_objectCache.find(key, hit)) return hit;
        CTulnPtr<object> r = resolve(value);
        // Empty results are stored too, so a reference that failed once is not tried again while
        // its entry stays in the cache.
        m_objectCache.add(key, r, 1);
        return r;
    }
    CTulnPtr<object> resolveHandleCached(const CTulnPtr<object>& handle) override { return resolveCached(handle.get()); }

    // Builds a reference object and resolves it like one met in the file, so a missing object
    // gives an empty handle here as well.
    CTulnPtr<object> getObject(uint32_t objectNumber, uint32_t generation) override {
        if (!m_context) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        VmValue n = 0, g = 0;
        if (vmMakeInteger(m_context, int64_t(objectNumber), &n) || vmMakeInteger(m_context, int64_t(generation), &g))
            fail(KPL::KPL_ERR_OUT_OF_MEMORY, __LINE__);
        const VmValue ref = pdfMakeReference(m_context, n, g);
        // A large number may be a heap object, so both are released, and that before the result is
        // checked, so the failure path drops them too.
        tulnptr::release(m_context, n);
        tulnptr::release(m_context, g);
        if (vmIsCode(ref)) fail(KPL::KPL_ERR_OUT_OF_MEMORY, __LINE__);
        // The handle takes its own reference first; only then is the one from creation dropped,
        // which keeps the reference object alive through resolve().
        CTulnPtr<object> held(m_context, ref);
        objRelease(m_context, ref);
        return resolve(held.get());
    }

    // Shared check of the dictionary lookups. It tests the type before the pointer is used and the
    // context before a caller goes on to use it.
    VmDict* dictOf(uint64_t dictionary) {
        if (!dictionary || !vmIsType(dictionary, VT_DICT)) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
        if (!m_context) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        return vmDictOf(dictionary);
    }
    // A missing key comes back as VM_EMPTY. A null value counts as missing too, as PDF treats an
    // entry whose value is null like one that is not there.
    static bool absent(VmValue v) { return v == 0 || v == VM_EMPTY || vmLiteral(v) == VM_NULL; }

    // Carries the context although it holds no value, like the empty handle that resolve() gives
    // for a failure.
    CTulnPtr<object> emptyHandle() {
        CTulnPtr<object> h;
        h.setContext(m_context);
        return h;
    }
    // An empty handle can mean a missing entry, a null value or a reference that could not be
    // resolved; callers cannot tell these apart from the result.
    CTulnPtr<object> getDictEntry(uint64_t dictionary, int32_t systemName) override {
        const VmValue v = dictGetSysName(m_context, dictOf(dictionary), systemName);
        return absent(v) ? emptyHandle() : resolve(v);
    }
    CTulnPtr<object> getDictEntryCached(uint64_t dictionary, int32_t systemName) override {
        const VmValue v = dictGetSysName(m_context, dictOf(dictionary), systemName);
        return absent(v) ? emptyHandle() : resolveCached(v);
    }
    CTulnPtr<object> getDictEntryByKey(uint64_t dictionary, const char* key) override {
        if (!key) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
        // Run for its checks alone: nameFromCString on the next line needs the context that dictOf
        // has tested.
        dictOf(dictionary);
        return getDictEntryByName(dictionary, nameFromCString(m_context, key));
    }
    CTulnPtr<object> getDictEntryByName(uint64_t dictionary, uint64_t name) override {
        VmDict* d = dictOf(dictionary);
        // Any key a dictionary can hold; the special immediates (null, true,
        // false, mark, the empty marker) are none.
        if (!name || (!vmIsHeap(name) && !vmIsInt(name) && !vmIsName(name))) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
        const VmValue v = dictGet(m_context, d, name);
        return absent(v) ? emptyHandle() : resolve(v);
    }

    // Resolves first, so an indirect number works too. Values that are not numbers raise an error,
    // and so does a reference that cannot be resolved.
    double getNumber(uint64_t value) override {
        if (!value) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
        CTulnPtr<object> r = resolve(value);
        const VmValue v = r.get();
        if (vmIsInt(v)) return vmIntOf(v);
        // A 64-bit integer lives in the same kind of heap object as a real but in its i member, so
        // it is told apart before f is read. As a double it is exact up to 2^53.
        if (vmIsBoxedInt(v)) return double(vmRealOf(v)->i);
        if (vmIsReal(v)) return double(vmRealOf(v)->f);
        fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    }

    // Returns the bytes of a name or a string without decoding them as text. The length is passed
    // along, so zero bytes inside a string survive.
    KPL::KPLSysString getString(uint64_t value) override {
        if (!value) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
        CTulnPtr<object> r = resolve(value);
        const VmValue v = r.get();
        if (vmIsName(v)) {
            const char* t = nameText(v);
            if (!t) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
            return KPL::KPLSysString(t, nameLength(v));
        }
        if (vmIsType(v, VT_STRING))
            return KPL::KPLSysString(reinterpret_cast<const char*>(vmStr(v)->chars), size_t(vmObj(v)->length));
        fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    }

    // --- Conversion ---------------------------------------------------------------------------

    KPL::IKPLClassFactory* factory() {
        if (!m_session) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        KPL::IKPLClassFactory* f = m_session->getClassFactory();
        if (!f) fail(KPL::KPL_ERR_PANIC, __LINE__);
        return f;
    }
    // PDF 2.0 is the version that allows text strings in UTF-8, so older files, and an accessor
    // without a file, do not have their strings read that way.
    bool utf8Strings() { return m_file && pdfFileOf(m_file.get())->version >= 2.0f; }

    // Literal and executable names with the same text have the same literal key, so they need a
    // map each; with one map, whichever came first would be handed out for both.
    KPL::shared_ptr<IPDFName> convertName(VmValue v) {
        const bool executable = (v & VM_EXECBIT) != 0;
        const VmValue key = vmLiteral(v);
        auto& cache = m_names[executable ? 1 : 0];
        auto it = cache.find(key);
        if (it != cache.end()) return it->second;
        const std::string_view text(nameText(key), nameLength(key));
        KPL::shared_ptr<IPDFName> name =
            executable ? IPDFName::createUncached(text, true) : IPDFName::create(factory(), text);
        if (!name) fail(KPL::KPL_ERR_PANIC, __LINE__);
        cache[key] = name;
        return name;
    }

    // A storeKey of 0 turns references into plain PDF references; any other value turns them into
    // far references that carry the key. The two stream flags pass down through arrays and
    // dictionaries to the streams inside.
    KPL::shared_ptr<IPDFObject> readObject(uint64_t value, uint64_t storeKey, bool decodeStreams,
                                           bool directFlate) override {
        return convert(value, storeKey, decodeStreams, directFlate, 0);
    }

    // Converts a value and the direct objects inside it. A reference becomes a reference object
    // and is not followed, so loops through indirect objects end here and depth counts direct
    // nesting alone: 512 levels down are accepted, the next raises.
    KPL::shared_ptr<IPDFObject> convert(VmValue v, uint64_t storeKey, bool decode, bool direct, int depth) {
        if (!v) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
        KPL::IKPLClassFactory* f = factory();
        // Direct objects nest only as deep as the file's text does; a bound keeps the stack safe.
        if (depth > 512) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        KPL::shared_ptr<IPDFObject> out;
        if (!vmIsHeap(v)) {
            const VmValue l = vmLiteral(v);
            // Integers are tested on v and the constants on the literal l, while convertName gets
            // v itself, since it needs the executable bit.
            if (vmIsInt(v)) out = IPDFInteger::create(vmIntOf(v));
            else if (l == VM_TRUE || l == VM_FALSE) out = IPDFBoolean::create(l == VM_TRUE);
            else if (l == VM_NULL) out = IPDFNull::create();
            else if (vmIsName(v)) out = convertName(v);
            else if (l == VM_MARK || l == VM_EMPTY)
                failWith(KPL::KPL_ERR_GENERAL, __LINE__, "Unexpected object type encountered while reading a PDF object");
            else failWith(KPL::KPL_ERR_GENERAL, __LINE__, "Internal error attempting to read a PDF object");
        } else {
            VmObject* o = vmObj(v);
            switch (o->type) {
            case VT_OPERATOR: {
                const VmValue n = vmOpOf(v)->name;
                if (!vmIsName(n)) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
                out = IPDFOperator::create(std::string_view(nameText(n), nameLength(n)));
                break;
            }
            case VT_DICT: {
                KPL::shared_ptr<IPDFDictionary> d = IPDFDictionary::create(f, 0);
                if (!d) fail(KPL::KPL_ERR_PANIC, __LINE__);
                // Passes depth unchanged; copyDictionaryEntries adds the level for the entries.
                copyDictionaryEntries(*d, v, storeKey, decode, direct, depth);
                out = d;
                break;
            }
            case VT_REAL:
                if (o->attrs & A_INT64) out = IPDFInteger::create(int32_t(uint32_t(uint64_t(vmRealOf(v)->i))));
                else out = IPDFReal::create(double(vmRealOf(v)->f));
                break;
            case VT_PDFREF: {
                const VmPdfRef* r = pdfRefOf(v);
                if (storeKey == 0) {
                    out = IPDFReference::create(PDFReferenceId{r->objNum, r->gen});
                } else {
                    PDFFarReferenceId far{};
                    far.storeWord1 = storeKey;
                    far.storeWord2 = storeKey;
                    far.objectNumber = r->objNum;
                    far.generation = r->gen;
                    out = IPDFFarReference::create(far);
                }
                break;
            }
            case VT_PDFSTREAM: {
                const VmPdfStream* st = pdfStreamOf(v);
                if (!vmIsType(st->dict, VT_DICT)) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
                // Decoding runs the whole filter chain, since the stop filter is 0. The dictionary
                // below is copied as it stands, Filter and Length included, so with decoded data
                // those entries still describe the bytes in the file and not the data returned.
                KPL::shared_ptr<KPL::IInputStream> data =
                    decode ? getDecodedStream(v, direct, 0) : getRawStreamData(v);
                KPL::shared_ptr<IPDFStream> s = IPDFStream::create(f, data, 0);
                if (!s) fail(KPL::KPL_ERR_PANIC, __LINE__);
                copyDictionaryEntries(*s, st->dict, storeKey, decode, direct, depth);
                out = s;
                break;
            }
            case VT_STRING:
                out = IPDFString::create(
                    std::string_view(reinterpret_cast<const char*>(vmStr(v)->chars), size_t(o->length)),
                    (o->attrs & (A_EXEC | A_XARRAY)) != 0, utf8Strings());
                break;
            case VT_ARRAY: {
                // Elements are converted in index order and null elements are kept, unlike null
                // dictionary entries, because a gap would shift the positions after it.
                const int32_t n = o->length;
                KPL::shared_ptr<IPDFArray> a = IPDFArray::create(uint32_t(n), (o->attrs & (A_EXEC | A_XARRAY)) != 0);
                if (!a) fail(KPL::KPL_ERR_PANIC, __LINE__);
                for (int32_t i = 0; i < n; ++i)
                    a->set(uint32_t(i), convert(objArrayGet(vmArr(v), i), storeKey, decode, direct, depth + 1));
                out = a;
                break;
            }
            default: fail(KPL::KPL_ERR_UNSUPPORTED, __LINE__);
            }
        }
        if (!out) fail(KPL::KPL_ERR_PANIC, __LINE__);
        return out;
    }

    // Also fills streams, which take their entries through the same interface. Entries with a null
    // value are left out by forEachEntry.
    void copyDictionaryEntries(IPDFDictionary& target, VmValue source, uint64_t storeKey, bool decode, bool direct,
                               int depth) {
        if (!vmIsType(source, VT_DICT)) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
        forEachEntry(source, [&](VmValue key, VmValue value) {
            // The key goes through convert to reuse the name maps; the stream flags mean nothing
            // for a name. A key of another type, such as a string, fails the cast below and raises
            // an error.
            KPL::shared_ptr<IPDFObject> k = convert(key, storeKey, true, false, depth + 1);
            KPL::shared_ptr<IPDFName> name = KPL::objectCast<IPDFName>(k);
            if (!name) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
            // Numbers are put straight into the target, without a round through convert.
            if (vmIsInt(value)) target.putInteger(name, vmIntOf(value));
            else if (vmIsBoxedInt(value)) target.putInteger(name, int32_t(uint32_t(uint64_t(vmRealOf(value)->i))));
            else if (vmIsReal(value)) target.putReal(name, double(vmRealOf(value)->f));
            else target.put(name, convert(value, storeKey, decode, direct, depth + 1));
        });
    }

    // Each entry with a key and a value that is not null. Reading may resolve
    // references in place (the reader stores what they resolve to), so the
    // dictionary and the value are held and the storage is read afresh.
    template <class F>
    void forEachEntry(VmValue dict, F&& f) {
        CTulnPtr<object> hold(m_context, dict);
        for (uint32_t i = 0;; ++i) {
            VmDictStorage* st = vmDictOf(dict)->storage;
            if (i >= st->capacity) break;
            const VmValue key = st->keys[i], value = st->values[i];
            // 0 and VM_EMPTY mark slots that hold no key; the table is sparse, so they are passed
            // over and do not end the loop.
            if (key == 0 || key == VM_EMPTY || vmLiteral(key) == VM_NULL || absent(value)) continue;
            CTulnPtr<object> held(m_context, value);
            f(key, value);
        }
    }

    // --- Stream data --------------------------------------------------------------------------

    KPL::CKPLVector<uint64_t, 1> getStreamFilters(uint64_t stream) override {
        if (!stream || !pdfIsStream(stream) || !m_context) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
        KPL::CKPLVector<uint64_t, 1> out;
        CTulnPtr<object> filter = getDictEntry(pdfStreamOf(stream)->dict, SN_Filter);
        if (filter.empty()) return out;
        const VmValue f = filter.get();
        if (vmIsName(f)) {
            out.push_back(vmLiteral(pdfFilterNameExpand(m_context, f)));
            return out;
        }
        if (!vmIsType(f, VT_ARRAY)) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        for (int32_t i = 0; i < vmObj(f)->length; ++i) {
            // The elements of the array may be references themselves. One that is not a name
            // raises an error, as leaving it out would describe a different chain.
            CTulnPtr<object> e = resolve(objArrayGet(vmArr(f), i));
            if (e.empty() || !vmIsName(e.get())) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
            out.push_back(vmLiteral(pdfFilterNameExpand(m_context, e.get())));
        }
        return out;
    }

    // In an encrypted file the bytes at a stream's offset are not its plain data, so the stream
    // methods use this to rule out reading the source stream directly.
    bool encrypted() { return vmIsType(file()->sec.encrypt, VT_DICT); }

    // The stream's data length: its own, else its Length entry.
    int64_t streamLength(VmValue stream, bool rounded) {
        const VmPdfStream* st = pdfStreamOf(stream);
        // A negative length means the stream object has none recorded; the dictionary's Length
        // entry, possibly a reference, is asked then.
        if (st->length >= 0) return st->length;
        CTulnPtr<object> l = getDictEntry(st->dict, SN_Length);
        const VmValue v = l.get();
        if (!vmIsInteger(v) && !vmIsReal(v)) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        const double d = getNumber(v);
        // The bound lies just below 2^53, so a whole number that passes is held exactly by the
        // double and converts to int64_t without loss.
        if (d < 0 || d > 9e15) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        // Matters only when Length is a real: 10.6 gives 11 rounded and 10 cut.
        return rounded ? int64_t(d + 0.5) : int64_t(d);
    }

    // A window of length bytes onto m_source starting at the stream's data. Callers first check
    // that a source is set and the file is not encrypted.
    KPL::shared_ptr<KPL::IRAInputStream> subfile(VmValue stream, int64_t length) {
        KPL::shared_ptr<KPL::IRAInputStream> out;
        KPL::CPDFSubfileStream::create(out, factory(), m_source, pdfStreamOf(stream)->dataPos, length);
        if (!out) fail(KPL::KPL_ERR_IO, __LINE__);
        return out;
    }

    // Callers get a clone and the cached stream stays here, so one reader's position does not
    // disturb the next. A clone that does not offer the interface asked for raises an error.
    template <class S>
    KPL::shared_ptr<S> cloneOf(const KPL::shared_ptr<KPL::IInputStream>& stream) {
        KPL::shared_ptr<KPL::IInputStream> c = KPL::IInputStream::cloneStream(stream, factory());
        KPL::shared_ptr<S> out = KPL::objectCast<S>(c);
        if (!out) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        return out;
    }

    // Opens the stream through the reader, decoded up to the stop filter.
    VmValue openUpTo(PdfFile* pf, VmValue stream, int32_t stopFilter, bool rawOnly) {
        // Used when Flate is left to the SDK stream: the data must arrive still compressed.
        if (rawOnly) return pdfOpenRawStream(m_context, pf, stream);
        // A stop filter of 0 is passed as null, meaning that no filter stops the chain.
        return pdfOpenRawStreamFiltered(m_context, pf, stream, stopFilter ? nameSystem(m_context, stopFilter) : VM_NULL);
    }

    // The common path for decoded data: look in m_decoded, else make a window onto the source when
    // the bytes need no work by the reader, else let the reader decode into the temp store. With a
    // fault string, a read error shortens the data instead of raising, and the string says what
    // failed.
    KPL::shared_ptr<KPL::IInputStream> getDecodedStream(VmValue stream, bool directFlateAllowed, int32_t stopFilter,
                                                       std::string* fault = nullptr) {
        if (!stream || !pdfIsStream(stream) || stopFilter < 0) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
        PdfFile* pf = file();
        KPL::IKPLClassFactory* f = factory();
        const VmPdfStream* st = pdfStreamOf(stream);
        KPL::CKPLVector<uint64_t, 1> filters;
        bool haveFilters = false;
        bool directFlate = false;
        if (directFlateAllowed) {
            filters = getStreamFilters(stream);
            haveFilters = true;
            VmDict* d = vmDictOf(st->dict);
            // Flate can be left to the SDK stream only when it is the sole filter and the
            // dictionary has no decode parameters under either name. Parameters may ask for a
            // predictor, which plain inflating would not undo.
            directFlate = filters.size() == 1 && filters[0] == nameSystem(m_context, SN_FlateDecode) && stopFilter == 0 &&
                          absent(dictGetSysName(m_context, d, SN_DecodeParms)) && absent(dictGetSysName(m_context, d, SN_DP));
        }
        // The key is built from the object number, generation and stop filter, not from the value,
        // so separate handles to the same stream share one entry.
        uint64_t running = 0;
        hash32(uint32_t(st->objNum), running);
        hash32(uint32_t(st->gen), running);
        hash32(uint32_t(stopFilter), running);
        uint32_t a = uint32_t(running), b = uint32_t(running >> 32);
        KPL::hashLittle2(nullptr, 0, &a, &b);
        // Both flags have to be part of the key. Data read with a fault record may stop early, and
        // a caller without one, who expects an error in that case, must not be given it from the
        // cache.
        const uint8_t flag[4] = {uint8_t(directFlate ? 1 : 0), uint8_t(fault ? 1 : 0), 0, 0};
        KPL::hashLittle2(flag, 4, &a, &b);
        const uint64_t key = uint64_t(b) << 32 | a;
        // Cleared before the cache is asked, so a string the caller uses again does not keep the
        // fault of an earlier stream.
        if (fault) fault->clear();
        auto it = m_decoded.find(key);
        if (it != m_decoded.end()) {
            // Data from the cache reports its fault again; without this a second request would
            // take shortened data for complete.
            if (fault) {
                auto f2 = m_faults.find(key);
                if (f2 != m_faults.end()) *fault = f2->second;
            }
            return cloneOf<KPL::IInputStream>(it->second);
        }

        KPL::shared_ptr<KPL::IInputStream> result;
        if (!encrypted() && m_source) {
            if (directFlate) {
                result = KPL::IInputStream::createFromFlateCompressed(f, subfile(stream, streamLength(stream, false)));
            } else {
                if (!haveFilters) filters = getStreamFilters(stream);
                // The file's bytes serve as they are in two cases: no filters and no stop filter,
                // or a stop filter that comes first in the chain. With the filter list DCTDecode
                // and that same stop, nothing has to be decoded; with FlateDecode before
                // DCTDecode, the reader has to undo Flate first.
                const bool undecoded = filters.empty() ? stopFilter == 0
                                                       : stopFilter != 0 && filters[0] == nameSystem(m_context, stopFilter);
                if (undecoded) result = subfile(stream, streamLength(stream, false));
            }
        }
        // Reached when the file is encrypted, no source is set, or filters have to be undone. The
        // filter and length lookups are done by now, so no other scanner scope opens inside this
        // one.
        if (!result) {
            CScannerStateScope scope(m_context, m_scanner);
            const VmValue opened = openUpTo(pf, stream, stopFilter, directFlate);
            if (vmIsCode(opened)) fail(KPL::KPL_ERR_IO, __LINE__);
            CTulnPtr<object> held;
            held.setContext(m_context);
            held.assignRaw(opened);
            // The data is copied in full before the file is closed, so the result does not depend
            // on the interpreter's file object.
            KPL::shared_ptr<KPL::IRAInputStream> copy = readFileToStream(opened, fault);
            fileClose(m_context, vmFileOf(opened), 0);
            scope.leave();
            if (fault && !fault->empty()) m_faults[key] = *fault;
            // With direct Flate the copy is still compressed and is wrapped to inflate as it is
            // read.
            result = directFlate ? KPL::IInputStream::createFromFlateCompressed(f, copy)
                                 : KPL::shared_ptr<KPL::IInputStream>(copy);
        }
        if (!result) fail(KPL::KPL_ERR_IO, __LINE__);
        // Stored only once everything has worked: a stream that raised is tried again at the next
        // request.
        m_decoded[key] = result;
        return cloneOf<KPL::IInputStream>(result);
    }

    // Asks without direct Flate, so what lies behind the result is a window onto the source or a
    // temp store copy, both of which offer the random access this method promises.
    KPL::shared_ptr<KPL::IRAInputStream> getStreamData(uint64_t stream, int32_t stopFilter) override {
        return KPL::objectCast<KPL::IRAInputStream>(getDecodedStream(stream, false, stopFilter));
    }

    // An empty fault after the call means that the data is complete; otherwise the data ends where
    // the named filter failed.
    KPL::shared_ptr<KPL::IRAInputStream> getStreamDataUpToFault(uint64_t stream, int32_t stopFilter,
                                                               std::string& fault) override {
        return KPL::objectCast<KPL::IRAInputStream>(getDecodedStream(stream, false, stopFilter, &fault));
    }

    // Gives the data with its filters still applied. It has a map of its own, so its key needs no
    // stop filter or flags: object number and generation say it all.
    KPL::shared_ptr<KPL::IInputStream> getRawStreamData(uint64_t stream) override {
        if (!stream || !pdfIsStream(stream)) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
        PdfFile* pf = file();
        factory();
        const VmPdfStream* st = pdfStreamOf(stream);
        uint64_t key = 0;
        hash32(uint32_t(st->objNum), key);
        hash32(uint32_t(st->gen), key);
        auto it = m_raw.find(key);
        if (it != m_raw.end()) return cloneOf<KPL::IRAInputStream>(it->second);
        KPL::shared_ptr<KPL::IInputStream> result;
        // The same condition as in getDecodedStream: offsets into the source are of use only when
        // the file is not encrypted.
        if (!encrypted() && m_source) {
            result = subfile(stream, streamLength(stream, true));
        } else {
            CScannerStateScope scope(m_context, m_scanner);
            const VmValue opened = pdfOpenRawStream(m_context, pf, stream);
            if (vmIsCode(opened)) fail(KPL::KPL_ERR_IO, __LINE__);
            CTulnPtr<object> held;
            held.setContext(m_context);
            held.assignRaw(opened);
            result = readFileToStream(opened);
            fileClose(m_context, vmFileOf(opened), 0);
        }
        m_raw[key] = result;
        return cloneOf<KPL::IRAInputStream>(result);
    }

    // The two streams are a pair: what goes into the writer is read back through the reader. The
    // writer is opened here, and the caller has to close it before handing the reader out.
    void tempStreams(KPL::shared_ptr<KPL::IRAInputStream>& reader, KPL::shared_ptr<KPL::IOutputStream>& writer) {
        if (!m_session) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        KPL::shared_ptr<KPL::IKPLTempStore> store = m_session->getTempStore();
        if (!store) fail(KPL::KPL_ERR_GENERAL, __LINE__);
        store->createTempStreams(reader, writer);
        if (!reader || !writer) fail(KPL::KPL_ERR_IO, __LINE__);
        writer->open();
    }

    KPL::shared_ptr<KPL::IRAInputStream> readFileToStream(uint64_t fileValue) override {
        return readFileToStream(fileValue, nullptr);
    }

    // The name of the innermost filter of the chain that failed, or "" when none says so.
    std::string failedFilter(VmFile* f) {
        std::string name;
        // Walks from the outermost filter towards the source. A later hit overwrites the name, so
        // when Flate reads from ASCII85Decode and both are marked failed, ASCII85Decode is named.
        // The bound ends a chain that links back to itself.
        for (int depth = 0; f && f->stream && depth < 64; ++depth) {
            FileStream* s = f->stream;
            if ((s->flags & FS_ERROR) && s->kind == SK_FILTER && s->filterName != SN_None)
                name = nameText(nameSystem(m_context, s->filterName));
            if (!vmIsType(s->linked, VT_FILE)) break;
            f = vmFileOf(s->linked);
        }
        return name;
    }

    // With a fault record, a read error ends the data where it was met
    // (the filter that failed, or "the data", goes into the record).
    KPL::shared_ptr<KPL::IRAInputStream> readFileToStream(uint64_t fileValue, std::string* fault) {
        if (!fileValue || !vmIsType(fileValue, VT_FILE)) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
        KPL::shared_ptr<KPL::IRAInputStream> reader;
        KPL::shared_ptr<KPL::IOutputStream> writer;
        tempStreams(reader, writer);
        VmFile* f = vmFileOf(fileValue);
        // A file that can seek is copied from its start, wherever it stands; one that cannot is
        // copied from its present position.
        if (f->stream->seek && fileTell(f) != 0 && fileRewind(m_context, f) != 0) fail(KPL::KPL_ERR_IO, __LINE__);
        for (;;) {
            // Read anew in each round, as filling the buffer may change what the file holds.
            FileStream* s = f->stream;
            if (s->avail < 0) fail(KPL::KPL_ERR_IO, __LINE__);
            if (s->avail > 0) {
                if (writer->write(s->cur, uint32_t(s->avail)) != s->avail) fail(KPL::KPL_ERR_IO, __LINE__);
                // Marks the bytes as used before the next fill, so they are neither written twice
                // nor taken for fresh data.
                s->cur += s->avail;
                s->avail = 0;
            }
            // 1 means go on, even with nothing in the buffer yet; 0 means go on if bytes arrived
            // and the end if none did; -1 is the end. Whatever is left is a read error, which
            // raises without a fault record and otherwise ends the copy with the data so far.
            const int r = fileFillBuffer(m_context, f);
            if (r == 1 || (r == 0 && f->stream->avail > 0)) continue;
            if (r == -1 || r == 0) break;
            if (!fault) fail(KPL::KPL_ERR_IO, __LINE__);
            *fault = failedFilter(f);
            if (fault->empty()) *fault = "the data";
            break;
        }
        // Closed on the fault path as well, as that data is handed out too.
        writer->close();
        return reader;
    }

    // An empty string gives an empty stream; the write is skipped then.
    KPL::shared_ptr<KPL::IRAInputStream> readStringToStream(uint64_t string) override {
        if (!string || !vmIsType(string, VT_STRING)) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
        KPL::shared_ptr<KPL::IRAInputStream> reader;
        KPL::shared_ptr<KPL::IOutputStream> writer;
        tempStreams(reader, writer);
        const int32_t n = vmObj(string)->length;
        if (n > 0 && writer->write(vmStr(string)->chars, uint32_t(n)) != n) fail(KPL::KPL_ERR_IO, __LINE__);
        writer->close();
        return reader;
    }

    // --- Page tree ----------------------------------------------------------------------------

    void initPageTree() {
        // Sizes the table from the root's Count and leaves the slots empty; the pages themselves
        // are looked up later, so opening a long document does not read its tree.
        m_pageTable.clear();
        CTulnPtr<_dict_> catalog = getCatalog();
        CTulnPtr<object> pages = getDictEntry(catalog.get(), SN_Pages);
        if (pages.empty() || pages.getType() != VT_DICT) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
        CTulnPtr<object> count = getDictEntry(pages.get(), SN_Count);
        double n = count.empty() ? 0 : getNumber(count.get());
        // Written as a negated comparison so that a value that is not a number also becomes 0.
        if (!(n >= 0)) n = 0;
        // The clamp comes before the cast, as converting a double too large for the integer type
        // is undefined.
        const uint32_t size = n >= 4294967295.0 ? 0xFFFFFFFFu : uint32_t(int64_t(n));
        // Every slot is a handle: the table grows only as far as memory allows.
        if (size > (1u << 28)) fail(KPL::KPL_ERR_VECTOR_ACCESS, __LINE__);
        try {
            m_pageTable.resize(size);
        } catch (const std::bad_alloc&) {
            fail(KPL::KPL_ERR_VECTOR_ACCESS, __LINE__);
        }
        // Each of the two caches gets this limit, so together they may hold twice as many entries.
        const uint64_t limit = envPositive("PDF_MAX_PAGE_TREE_CACHE", kDefaultPageTreeCache);
        m_objectCache.setCostLimit(limit);
        m_dictCache.setCostLimit(limit);
        m_kidsThreshold = uint32_t(envPositive("PDF_KIDS_ARRAY_THRESHOLD", kDefaultKidsThreshold));
    }

    uint32_t getPageCount() const override { return uint32_t(m_pageTable.size()); }

    // Pages count from 0. A slot that is already filled is returned without touching the file. An
    // index outside the table raises an error, as does a page the walk does not reach.
    CTulnPtr<pdfreference> lookupPageReference(uint32_t index, bool recordAll) {
        if (index >= m_pageTable.size()) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
        if (m_pageTable[index].empty()) findPage(index, recordAll);
        if (m_pageTable[index].empty()) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        return m_pageTable[index];
    }
    CTulnPtr<pdfreference> getPageReference(uint32_t page) override { return lookupPageReference(page, false); }
    // Holds the page's own entries alone; getInheritedPageDictionary adds those taken from its
    // ancestors.
    CTulnPtr<_dict_> getPageDictionary(uint32_t page) override {
        CTulnPtr<object> d = resolve(getPageReference(page).get());
        if (d.empty() || d.getType() != VT_DICT) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        return CTulnPtr<_dict_>(d);
    }

    void findPage(uint32_t index, bool recordAll) {
        // The root is looked up once and then held, so later walks start without going through the
        // catalog.
        if (m_pagesRoot.empty()) {
            CTulnPtr<object> pages = getDictEntry(getCatalog().get(), SN_Pages);
            if (pages.empty() || pages.getType() != VT_DICT) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
            m_pagesRoot = CTulnPtr<_dict_>(pages);
        }
        bool found = false;
        // The return value only steers the recursion; whether the page turned up is told by found,
        // which also stays false when a Count promises more pages than the subtree has.
        walkPageTreeNode(index, m_pagesRoot.get(), 0, recordAll, found, 0);
        if (!found) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    }

    // The table does not grow: a tree with more pages than the root's Count raises an error when a
    // page past the end is stored.
    void storePage(uint32_t at, VmValue ref) {
        if (at >= m_pageTable.size()) fail(KPL::KPL_ERR_VECTOR_ACCESS, __LINE__);
        m_pageTable[at] = CTulnPtr<pdfreference>(m_context, ref);
    }

    // Answers whether the walk is over (the page found by a node that does not record all).
    bool walkPageTreeNode(uint32_t target, VmValue node, uint32_t first, bool recordAll, bool& found, int depth) {
        if (!node) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
        // A tree whose kids lead back to a node on the path would never end.
        if (depth > kMaxPageTreeDepth) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        // Each node's Type is checked, the root included. The cached lookups matter here because
        // nodes near the root are visited again by walk after walk.
        CTulnPtr<object> type = getDictEntryCached(node, SN_Type);
        if (!isName(type.get(), m_context, SN_Pages)) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        CTulnPtr<object> kids = getDictEntryCached(node, SN_Kids);
        if (kids.empty() || kids.getType() != VT_ARRAY) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        const int32_t n = vmObj(kids.get())->length;
        // A wide node at the front of the tree would be scanned from its first kid for each page.
        // With 5000 kids against a threshold of 3000, the first lookup goes through all of them
        // and fills the table, and later ones need no walk. The choice is passed down to the nodes
        // below.
        const bool recordsAll = recordAll || (first == 0 && uint32_t(n) > m_kidsThreshold);
        uint32_t running = first;
        for (int32_t i = 0; i < n; ++i) {
            const VmValue kid = objArrayGet(vmArr(kids.get()), i);
            // The table holds references, so a page or node written directly into Kids is an
            // error. Other direct values, such as null, are skipped and take no page number.
            if (!pdfIsRef(kid)) {
                if (vmIsType(kid, VT_DICT)) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
                continue;
            }
            CTulnPtr<object> k = resolveCached(kid);
            if (k.empty() || k.getType() != VT_DICT) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
            CTulnPtr<object> kt = getDictEntryCached(k.get(), SN_Type);
            if (!vmIsName(kt.get())) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
            if (isName(kt.get(), m_context, SN_Pages)) {
                CTulnPtr<object> c = getDictEntryCached(k.get(), SN_Count);
                const double cd = c.empty() ? 0 : getNumber(c.get());
                // A missing or negative Count is 0, so when not recording, such a subtree is
                // passed over without a look inside.
                const uint32_t count = cd <= 0 ? 0 : cd >= 4294967295.0 ? 0xFFFFFFFFu : uint32_t(cd);
                // A subtree starting at page 10 with Count 5 covers 10 to 14: target 12 goes into
                // it, target 15 skips it without reading its kids. When recording all, each
                // subtree is entered.
                if (recordsAll || target < running + count) {
                    walkPageTreeNode(target, k.get(), running, recordsAll, found, depth + 1);
                    // The target belongs to this subtree by its Count, so the walk is over whether
                    // or not it was found there; the kids after it start at higher page numbers.
                    if (!recordsAll) return true;
                }
                // Page numbers move on by the Count entry, also after the subtree has been walked,
                // so recording and skipping number the following pages alike.
                running += count;
            } else if (isName(kt.get(), m_context, SN_Page)) {
                // Pages passed on the way are stored too, so a lookup leaves behind the siblings
                // it had to cross. Slots already filled are kept, except for the target's, which
                // is empty when the walk begins.
                if (running == target) {
                    storePage(running, kid);
                    found = true;
                    if (!recordsAll) return true;
                } else if (running >= m_pageTable.size() || m_pageTable[running].empty()) {
                    storePage(running, kid);
                }
                ++running;
            } else {
                fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
            }
        }
        return false;
    }

    // Tells whether the reference leads to a dictionary whose Type is Page; whether the page tree
    // reaches it is not asked.
    bool isPageObject(uint64_t reference) override {
        if (!reference || !pdfIsRef(reference)) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
        const uint64_t key = referenceKey(reference);
        CTulnPtr<object> o;
        const bool hit = m_objectCache.find(key, o);
        // Resolved without the cache and added below only once it proves to be a page, so asking
        // about many other objects does not push pages and nodes out.
        if (!hit) o = resolve(reference);
        if (o.empty() || o.getType() != VT_DICT) return false;
        CTulnPtr<object> type = getDictEntry(o.get(), SN_Type);
        if (!isName(type.get(), m_context, SN_Page)) return false;
        if (!hit) m_objectCache.add(key, o, 1);
        return true;
    }

    // Stores a value the dictionary then holds a reference of its own to
    // (a store adopts the reference it is given).
    bool putCounted(VmDict* dict, VmValue key, VmValue value) {
        // Counted before the store because dictPut keeps the reference it is given; when it fails,
        // that reference is taken back.
        objAddRef(value);
        if (dictPut(m_context, dict, key, value) == 0) return true;
        objRelease(m_context, value);
        return false;
    }

    // Returns a flattened copy of the page dictionary and leaves the original alone. The copy
    // stays in m_dictCache and later calls get the same object, so callers must not change it.
    CTulnPtr<_dict_> getInheritedPageDictionary(uint64_t reference) override {
        if (!reference || !pdfIsRef(reference)) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
        const uint64_t key = referenceKey(reference);
        CTulnPtr<_dict_> hit;
        if (m_dictCache.find(key, hit)) return hit;
        CTulnPtr<object> page = resolveCached(reference);
        if (page.empty() || page.getType() != VT_DICT) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        VmDict* copy = vmNewDict(m_context, 20, vmAllocGlobal(m_context));
        if (!copy) fail(KPL::KPL_ERR_OUT_OF_MEMORY, __LINE__);
        // The handle takes the new dictionary over at once, so an error further down releases it.
        CTulnPtr<_dict_> flat;
        flat.setContext(m_context);
        flat.assignRaw(vmVal(copy));
        const VmValue parentKey = nameSystem(m_context, SN_Parent);
        // The storage pointer may be kept over this loop, unlike in forEachEntry: nothing is
        // resolved here, and the stores go into the copy.
        VmDictStorage* st = vmDictOf(page.get())->storage;
        for (uint32_t i = 0; i < st->capacity; ++i) {
            const VmValue k = st->keys[i];
            // Parent is left out because the flat copy no longer needs the tree. The other values
            // are copied as they are, references unresolved.
            if (k == 0 || k == VM_EMPTY || vmLiteral(k) == VM_NULL || vmLiteral(k) == parentKey) continue;
            if (!putCounted(copy, k, st->values[i])) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        }
        // PDF makes Resources, MediaBox, CropBox and Rotate inheritable; the other three boxes are
        // taken from ancestors here as well.
        static const int kInherited[] = {SN_Resources, SN_MediaBox, SN_CropBox, SN_BleedBox,
                                         SN_TrimBox,   SN_ArtBox,   SN_Rotate};
        CTulnPtr<object> parent = getDictEntryCached(page.get(), SN_Parent);
        std::set<VmValue> seen{page.get()};
        while (!parent.empty() && parent.getType() == VT_DICT) {
            // A Parent chain that comes back to a node seen already ends there.
            if (!seen.insert(parent.get()).second || seen.size() > size_t(kMaxPageTreeDepth)) break;
            for (int sn : kInherited) {
                // What is already there stays, so the page wins over its ancestors and a near
                // ancestor over a far one: if both the parent and the grandparent have a MediaBox,
                // the parent's is used.
                if (dictGetSysName(m_context, copy, sn) != VM_EMPTY) continue;
                const VmValue v = dictGetSysName(m_context, vmDictOf(parent.get()), sn);
                if (v == VM_EMPTY) continue;
                if (!putCounted(copy, nameSystem(m_context, sn), v)) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
            }
            parent = getDictEntryCached(parent.get(), SN_Parent);
        }
        m_dictCache.add(key, flat, 1);
        return flat;
    }

    // --- Trailer facts and metadata -----------------------------------------------------------

    void getXRefInfo(int64_t& offset, bool& isStream) override {
        PdfFile* pf = file();
        if (pf->newestOffset < 0) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        offset = pf->newestOffset;
        isStream = (pf->flags & PDFF_XREFSTREAM) != 0;
    }

    int32_t getXRefSize() override {
        if (!m_context || !m_file || !pdfFileOf(m_file.get())->xref)
            failWith(KPL::KPL_ERR_GENERAL, __LINE__, "Internal Error: Bad state in accessor");
        PdfFile* pf = file();
        CTulnPtr<object> size = getDictEntry(pf->trailer, SN_Size);
        // A Size that is missing or no number becomes 0 and ends in the same error as a zero or
        // negative one.
        const double n = size.empty() || (!vmIsInteger(size.get()) && !vmIsReal(size.get())) ? 0 : getNumber(size.get());
        if (n <= 0) failWith(KPL::KPL_ERR_PDF_OPEN, __LINE__, "PDF has invalid XRef /Size");
        return n >= 2147483647.0 ? 0x7FFFFFFF : int32_t(n);
    }

    KPL::shared_ptr<KPL::IRAInputStream> getXmpMetadataStream() override {
        file();
        CTulnPtr<object> m = getDictEntry(getCatalog().get(), SN_Metadata);
        // A document without metadata is a normal case and gives a null stream; data that cannot
        // be decoded raises instead.
        if (m.empty() || m.getType() != VT_PDFSTREAM) return {};
        return getStreamData(m.get(), 0);
    }

    // Raises when the metadata object refuses a value, so a lost property does not go unnoticed.
    static void set(KPL::IDOMMetadata& metadata, uint32_t category, std::string_view key, const KPL::PValue& value) {
        if (!metadata.setProperty(category, key, value)) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
    }

    // Translates one PDF value by its type. The callers use category 1 for document information, 2
    // for viewer preferences, 3 for the catalog's page mode and layout, and 4 for facts about the
    // document.
    void addProperty(uint32_t category, KPL::IDOMMetadata& metadata, std::string_view key, const CTulnPtr<object>& value,
                     int depth = 0) {
        if (value.empty() || key.empty()) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
        const VmValue v = value.get();
        switch (value.getType()) {
        case VT_BOOLEAN: set(metadata, category, key, KPL::PValue(vmLiteral(v) == VM_TRUE)); break;
        case VT_INTEGER: set(metadata, category, key, KPL::PValue(int32_t(getNumber(v)))); break;
        case VT_NAME: {
            const std::string_view text(nameText(v), nameLength(v));
            // Names are bytes without a stated encoding; one that is not valid UTF-8 is left out,
            // since it could not be stored as text.
            if (KPL::isValidUTF8(text)) set(metadata, category, key, KPL::PValue(KPL::KPLSysString(text)));
            break;
        }
        case VT_REAL: set(metadata, category, key, KPL::PValue(double(float(getNumber(v))))); break;
        case VT_PDFREF:
            // Info entries may chain references; a chain that loops is left out.
            if (depth < 32) addProperty(category, metadata, key, resolveHandle(value), depth + 1);
            break;
        case VT_STRING: {
            const std::string_view bytes(reinterpret_cast<const char*>(vmStr(v)->chars), size_t(vmObj(v)->length));
            // Only the two dates of the document information become time objects; a string under
            // such a key in another category stays text.
            if (category == 1 && (key == "CreationDate" || key == "ModDate")) {
                KPL::IKPLClassFactory* f = m_session ? m_session->getClassFactory() : nullptr;
                KPL::shared_ptr<KPL::IKPLObject> made;
                if (!f || !f->createInstance(made, KPL::IKPLTime::classID, nullptr)) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
                KPL::shared_ptr<KPL::IKPLTime> date = KPL::dynamicCast<KPL::IKPLTime>(made);
                if (!date) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
                // A string that is not a date is left out.
                if (date->fromPDFString(bytes)) set(metadata, category, key, KPL::PValue(made));
                break;
            }
            KPL::KPLString text;
            if (!KPL::pdfTextStringToU16String(bytes, text, utf8Strings())) break;
            // A string that decodes to a single zero character is stored as empty.
            if (text.size() == 1 && text[0] == 0) text.clear();
            set(metadata, category, key, KPL::PValue(std::u16string_view(text)));
            break;
        }
        // Arrays, dictionaries, streams and nulls have no property form and are passed over.
        default: break;
        }
    }

    void addEntryProperty(uint32_t category, KPL::IDOMMetadata& metadata, uint64_t dictionary, const char* key) {
        if (!vmIsType(dictionary, VT_DICT)) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
        CTulnPtr<object> v = getDictEntryByKey(dictionary, key);
        if (!v.empty()) addProperty(category, metadata, key, v);
    }

    // Values are handed on unresolved; addProperty follows references itself. Keys that are not
    // names are skipped.
    void addDictionaryProperties(uint64_t dictionary, KPL::IDOMMetadata& metadata, uint32_t category) {
        if (!vmIsType(dictionary, VT_DICT)) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
        forEachEntry(dictionary, [&](VmValue k, VmValue value) {
            if (!vmIsName(k)) return;
            const char* t = nameText(k);
            if (!t) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
            addProperty(category, metadata, std::string_view(t, nameLength(k)), CTulnPtr<object>(m_context, value));
        });
    }

    void addPdfXStandard(KPL::IDOMMetadata& metadata) {
        KPL::KPLSysString text;
        CTulnPtr<object> info = getDictEntry(file()->trailer, SN_Info);
        if (!info.empty() && info.getType() == VT_DICT) {
            for (const char* key : {"GTS_PDFXConformance", "GTS_PDFXVersion"}) {
                // The first key with text wins, so GTS_PDFXVersion counts only when
                // GTS_PDFXConformance gives nothing. The XMP packet is asked after both.
                if (!text.empty()) break;
                CTulnPtr<object> v = getDictEntryByKey(info.get(), key);
                if (!v.empty() && (v.getType() == VT_STRING || v.getType() == VT_NAME)) text = getString(v.get());
            }
        }
        if (text.empty()) {
            if (KPL::IXmp* xmp = catalogXmp()) xmpStep([&] { text = xmp->getConformanceIdentification(); });
        }
        if (!text.empty()) metadata.setProperty(4, "Standard", KPL::PValue(KPL::toKPLString(text)));
    }

    // The XMP object over the catalog's metadata stream (strict, as the
    // document information takes it), made once per metadata request; null
    // without a stream. A packet the XMP object cannot use costs the
    // document nothing but a warning.
    KPL::IXmp* catalogXmp() {
        // Without the flag, a missing or unusable packet would be read again at each call, and its
        // warning reported again; a null m_xmp alone does not tell "not tried" from "tried in
        // vain".
        if (m_xmpTried) return m_xmp.get();
        m_xmpTried = true;
        xmpStep([&] {
            if (KPL::shared_ptr<KPL::IRAInputStream> stream = getXmpMetadataStream())
                m_xmp = KPL::IXmp::create(m_session, stream, 0, true);
        });
        return m_xmp.get();
    }
    void xmpStep(const std::function<void()>& step) {
        try {
            step();
        } catch (const KPL::IKPLError& e) {
            // A panic is passed on. Other errors become a warning, and dropping the object makes
            // later catalogXmp calls return null, so a packet that failed in one step is not used
            // in the next.
            if (KPL::isPanic(e)) throw;
            const std::string why = "The document's XMP metadata was left out: " +
                                    std::string(KPL::toUTF8SysString(e.getErrorDescription()));
            KPL::reportWarningMessage("TulnOrvo::CPdfObjectAccessor::getDocumentMetadata", why.c_str());
            m_xmp.reset();
        }
    }

    // Looks for the first object within the first 1024 bytes and takes the file as linearized when
    // that object has the linearization keys and its L equals the file's length. Bytes appended by
    // a later update make the two differ, and the property is then not set.
    void detectLinearization(KPL::IDOMMetadata& metadata) {
        PdfFile* pf = file();
        VmFile* f = pdfRawFile(pf);
        if (!f) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        // From position 0 the bytes available are the whole file's length, which is compared with
        // L further down.
        if (fileSeek(m_context, f, 0)) fail(KPL::KPL_ERR_IO, __LINE__);
        const int64_t available = fileBytesAvailable(m_context, f);
        // A file that reports no length cannot be compared with L.
        if (available < 0) return;
        uint8_t head[1024];
        const int32_t n = int32_t(available < 1024 ? available : 1024);
        if (n > 0 && fileSeekRead(m_context, f, 0, head, n) != 0) fail(KPL::KPL_ERR_IO, __LINE__);
        auto digit = [](uint8_t c) { return c >= '0' && c <= '9'; };
        auto blank = [](uint8_t c) { return c == ' ' || c == '\t'; };
        // Reads backwards from "obj". In "12 0 obj" the word is found at 5, the generation is
        // taken from 3 up to 4 and the number from 0 up to 2. "endobj" is passed over because no
        // blank stands before its "obj". The search starts at 1 since a blank has to come before
        // the word.
        for (int32_t at = 1; at + 3 <= n; ++at) {
            if (std::memcmp(head + at, "obj", 3) != 0) continue;
            int32_t p = at - 1;
            if (p < 0 || !blank(head[p])) continue;
            int32_t genEnd = p;
            while (p > 0 && digit(head[p - 1])) --p;
            if (p == genEnd || p == 0 || !blank(head[p - 1])) continue;
            const int32_t genStart = p;
            p -= 1;
            int32_t numEnd = p;
            while (p > 0 && digit(head[p - 1])) --p;
            if (p == numEnd) continue;
            // The digits are copied into a string because the head buffer has no terminating zero
            // for strtoull to stop at.
            const uint64_t number = std::strtoull(std::string(head + p, head + numEnd).c_str(), nullptr, 10);
            const uint64_t gen = std::strtoull(std::string(head + genStart, head + genEnd).c_str(), nullptr, 10);
            // From here on a mismatch ends the search: only the first object in the file can be
            // the linearization dictionary.
            if (number > 0x7FFFFFFF || gen > 0x7FFFFFFF) return;
            CTulnPtr<object> o = getObject(uint32_t(number), uint32_t(gen));
            if (o.empty() || o.getType() != VT_DICT) return;
            for (const char* k : {"Linearized", "L", "H", "O", "E", "N"})
                if (dictGet(m_context, vmDictOf(o.get()), nameFromCString(m_context, k)) == VM_EMPTY) return;
            CTulnPtr<object> l = getDictEntryByKey(o.get(), "L");
            if (!vmIsInteger(l.get())) return;
            if (int64_t(vmIntValue(l.get())) == available) set(metadata, 4, "Linearized", KPL::PValue(true));
            return;
        }
    }

    // Builds the metadata in layers, and their order matters: the header version comes before the
    // Extensions entry that may replace it, and the document information before the XMP packet
    // that is merged into it.
    KPL::shared_ptr<KPL::IDOMMetadata> getDocumentMetadata() override {
        PdfFile* pf = file();
        // The XMP object belongs to one request, so what a former call left is cleared, including
        // the mark that the packet was tried.
        m_xmp.reset();
        m_xmpTried = false;
        KPL::shared_ptr<KPL::IDOMMetadata> md = KPL::IDOMMetadata::create(factory());
        if (!md) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        char version[32];
        std::snprintf(version, sizeof version, "%0.1f", double(pf->version));
        set(*md, 4, "Version", KPL::PValue(KPL::KPLSysString(version)));
        CTulnPtr<_dict_> catalog = getCatalog();
        CTulnPtr<object> ext = getDictEntry(catalog.get(), SN_Extensions);
        if (!ext.empty() && ext.getType() == VT_DICT) {
            CTulnPtr<object> adbe = getDictEntry(ext.get(), SN_ADBE);
            if (!adbe.empty() && adbe.getType() == VT_DICT) {
                CTulnPtr<object> base = getDictEntry(adbe.get(), SN_BaseVersion);
                // BaseVersion goes under the same key as the header version above and has to come
                // after it.
                if (vmIsName(base.get())) set(*md, 4, "Version", KPL::PValue(getString(base.get())));
                CTulnPtr<object> level = getDictEntry(adbe.get(), SN_ExtensionLevel);
                if (vmIsInt(level.get())) set(*md, 4, "ExtensionLevel", KPL::PValue(int32_t(vmIntOf(level.get()))));
            }
        }
        addEntryProperty(3, *md, catalog.get(), "PageMode");
        addEntryProperty(3, *md, catalog.get(), "PageLayout");
        CTulnPtr<object> mark = getDictEntry(catalog.get(), SN_MarkInfo);
        if (!mark.empty() && mark.getType() == VT_DICT)
            for (const char* k : {"Marked", "UserProperties", "Suspects"}) addEntryProperty(4, *md, mark.get(), k);
        CTulnPtr<object> prefs = getDictEntry(catalog.get(), SN_ViewerPreferences);
        if (!prefs.empty() && prefs.getType() == VT_DICT) addDictionaryProperties(prefs.get(), *md, 2);
        CTulnPtr<object> info = getDictEntry(pf->trailer, SN_Info);
        if (!info.empty() && info.getType() == VT_DICT) addDictionaryProperties(info.get(), *md, 1);
        addPdfXStandard(*md);
        detectLinearization(*md);
        CTulnPtr<object> id = getDictEntry(pf->trailer, SN_ID);
        // Both parts have to be there as strings; an ID of another shape is left out whole.
        if (!id.empty() && id.getType() == VT_ARRAY && vmObj(id.get())->length == 2) {
            CTulnPtr<object> a = resolve(objArrayGet(vmArr(id.get()), 0));
            CTulnPtr<object> b = resolve(objArrayGet(vmArr(id.get()), 1));
            if (vmIsType(a.get(), VT_STRING) && vmIsType(b.get(), VT_STRING)) {
                int which = 1;
                for (const CTulnPtr<object>* s : {&a, &b}) {
                    const VmValue v = s->get();
                    std::u16string text;
                    // The identifiers are binary, so each byte becomes one character of the same
                    // value, 0xE9 becoming U+00E9, and no text decoding can alter them.
                    for (int32_t i = 0; i < vmObj(v)->length; ++i) text += char16_t(vmStr(v)->chars[i]);
                    set(*md, 4, which == 1 ? "FileIdentifier1" : "FileIdentifier2", KPL::PValue(std::u16string_view(text)));
                    ++which;
                }
            }
        }
        if (KPL::IXmp* xmp = catalogXmp())
            xmpStep([&] {
                // The usual case leaves the merging of packet and document information to the XMP
                // object.
                if (!infoUpdatedAfterPacket()) {
                    xmp->updateDocumentInfo(md);
                    return;
                }
                // An update that rewrote the document information and left the
                // packet as it was: the packet, whatever its date, only fills
                // the entries the newer information lacks.
                KPL::shared_ptr<KPL::IDOMMetadata> packet = KPL::IDOMMetadata::create(factory());
                if (!packet) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
                xmp->updateDocumentInfo(packet);
                for (const char* key : {"Title", "Author", "Subject", "Keywords", "Producer", "Trapped", "Creator",
                                        "CreationDate", "ModDate"}) {
                    // A key is copied only when the information has no value for it and the packet
                    // has one. Going through a separate metadata object is what keeps the packet
                    // from touching md directly.
                    KPL::PValue value;
                    if (!md->getProperty(1, key, value) && packet->getProperty(1, key, value)) set(*md, 1, key, value);
                }
            });
        m_xmp.reset();
        return md;
    }

    // Where an object's body lies in the file: its offset, or that of the
    // object stream holding it; -1 when the table does not place it.
    int64_t bodyOffset(VmValue reference) {
        if (!pdfIsRef(reference)) return -1;
        PdfFile* pf = file();
        int kind = 0;
        int64_t position = 0;
        int32_t gen = 0;
        if (pdfXrefEntryInfo(m_context, pf, pdfRefOf(reference)->objNum, &kind, &position, &gen)) return -1;
        // For kind 2 the position is the number of the object stream, so the table is asked again
        // for that object. If object 12 lies in object stream 40 and object 40 starts at 9000, the
        // answer is 9000. A holder that has no plain offset itself gives -1.
        if (kind == 2 && position > 0 && position < 0x7FFFFFFF &&
            !pdfXrefEntryInfo(m_context, pf, int32_t(position), &kind, &position, &gen) && kind == 1)
            return position;
        return kind == 1 ? position : -1;
    }

    // True when the document information was written by a later revision of
    // the file than the catalog's metadata stream: an end of revision
    // ("startxref", its offset, "%%EOF") lies between the two.
    bool infoUpdatedAfterPacket() {
        PdfFile* pf = file();
        // The comparison rests on the table's offsets standing for the file's revisions, which is
        // not assumed for a repaired file; the packet is then merged the usual way.
        if (pf->flags & PDFF_REPAIRED) return false;
        // Looked up without resolving, as the reference itself is needed to find the offset; a
        // direct Info dictionary gives -1 and the answer false.
        const int64_t info = bodyOffset(dictGetSysName(m_context, vmDictOf(pf->trailer), SN_Info));
        CTulnPtr<_dict_> catalog = getCatalog();
        const int64_t packet =
            catalog.empty() ? -1 : bodyOffset(dictGetSysName(m_context, vmDictOf(catalog.get()), SN_Metadata));
        // Information that lies before the packet cannot have been appended after it, so nothing
        // has to be read.
        if (info < 0 || packet < 0 || info <= packet || info > pf->length) return false;
        VmFile* f = pdfRawFile(pf);
        // Chunks overlap so that a marker cut at a chunk's end appears whole in the next one: each
        // step moves on by 65472 bytes. "startxref", a ten-digit offset and "%%EOF" with line ends
        // take about 26 bytes, well within the 64.
        constexpr int32_t kChunk = 65536, kOverlap = 64;
        std::vector<uint8_t> buffer(kChunk);
        for (int64_t at = packet; at < info; at += kChunk - kOverlap) {
            const int32_t want = int32_t(std::min<int64_t>(kChunk, info - at));
            const int32_t got = pdfReadAt(m_context, f, at, buffer.data(), want);
            if (got <= 0) return false;
            const std::string_view text(reinterpret_cast<const char*>(buffer.data()), size_t(got));
            for (size_t eof = text.find("%%EOF"); eof != std::string_view::npos; eof = text.find("%%EOF", eof + 1)) {
                // Takes the nearest "startxref" before the mark and wants it close by, so a
                // "%%EOF" that merely occurs in some data does not count as an end of revision.
                const size_t mark = text.rfind("startxref", eof);
                if (mark != std::string_view::npos && eof - mark < kOverlap) return true;
            }
            // A short read means that the rest cannot be seen; the answer is then false, as if no
            // revision had ended.
            if (got < want) return false;
        }
        return false;
    }

private:
    // Not owned: the interpreter has to outlive the accessor, whose handles are released through
    // it.
    VmContext* m_context = nullptr;
    KPL::shared_ptr<KPL::ISession> m_session;
    KPL::shared_ptr<KPL::IXmp> m_xmp;
    bool m_xmpTried = false;
    CTulnPtr<object> m_file;
    // Optional. Without it, stream data goes through the reader into the temp store.
    KPL::shared_ptr<KPL::IRAInputStream> m_source;
    // One slot for each page, counted from 0; an empty slot means that the page has not been
    // looked up yet.
    KPL::CKPLVector<CTulnPtr<pdfreference>, 1> m_pageTable;
    // Keyed by the hash made in getDecodedStream. Entries stay until the accessor goes, as do
    // those of m_raw, so temp store copies add up with the number of streams read.
    std::map<uint64_t, KPL::shared_ptr<KPL::IInputStream>> m_decoded;
    // What stopped the decoded data kept under the same keys, when something did.
    std::map<uint64_t, std::string> m_faults;
    std::map<uint64_t, KPL::shared_ptr<KPL::IInputStream>> m_raw;
    std::map<VmValue, KPL::shared_ptr<IPDFName>> m_names[2];  // literal, executable
    CTulnPtr<_dict_> m_pagesRoot;
    // Keyed by referenceKey. It may hold empty handles for references that did not resolve, so a
    // hit still has to be checked.
    KPL::CKPLCache<CTulnPtr<object>> m_objectCache;
    // Flattened copies from getInheritedPageDictionary, not the page dictionaries of the file,
    // though under the same kind of key.
    KPL::CKPLCache<CTulnPtr<_dict_>> m_dictCache;
    // The accessor's scanner between scopes; while a scope is open, the live copy is the one in
    // the context.
    VmScanner m_scanner;
    // Set by initPageTree; walks need the page table, so outside page tree mode the 0 is not used.
    uint32_t m_kidsThreshold = 0;
};

}  // namespace

KPL::shared_ptr<IPdfObjectAccessor> IPdfObjectAccessor::create(const KPL::shared_ptr<KPL::ISession>& session,
                                                               VmContext* context, uint64_t pdfFile, bool pageTreeMode) {
    // A missing file is refused here because init() takes 0 as the wish for an accessor without
    // one.
    if (!pdfFile) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    KPL::shared_ptr<CPdfObjectAccessor> a = KPL::makeObject<CPdfObjectAccessor>();
    a->init(session, context, pdfFile, pageTreeMode);
    return a;
}

// For values of a context with no PDF file behind them: numbers, strings, direct objects and
// interpreter files can be read, while resolving a reference raises KPL_ERR_UNDEFINED.
KPL::shared_ptr<IPdfObjectAccessor> IPdfObjectAccessor::createForContext(const KPL::shared_ptr<KPL::ISession>& session,
                                                                         VmContext* context) {
    KPL::shared_ptr<CPdfObjectAccessor> a = KPL::makeObject<CPdfObjectAccessor>();
    a->init(session, context, 0, false);
    return a;
}

}  // namespace TulnOrvo
