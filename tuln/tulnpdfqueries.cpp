// The open PDF's queries: objects, dictionaries, the catalog and trailer,
// the cross-reference facts, through the object accessor the open made.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "kplerror.h"
#include "pdfscans.h"
#include "vmnames.h"
#include "vmsysnamesidx.h"
#include "pdfread.h"
#include "tulninstanceimpl.h"
#include "vmcore.h"
#include "vmembed.h"

namespace KPL {

const char* const kPlace = "tuln\\tulnpdfqueries";

namespace {

[[noreturn]] void fail(int code, int line) { throwKPLError(code, kPlace, line); }

bool isDictOrStream(const shared_ptr<TulnOrvo::IPDFObject>& o) {
    return o && (o->getType() == TulnOrvo::ePDFDictionary || o->getType() == TulnOrvo::ePDFStream);
}

// A dictionary or stream taken as a dictionary; null for anything else.
shared_ptr<TulnOrvo::IPDFDictionary> asDictionary(const shared_ptr<TulnOrvo::IPDFObject>& o) {
    return isDictOrStream(o) ? dynamicCast<TulnOrvo::IPDFDictionary>(o) : nullptr;
}

}  // namespace

TulnOrvo::IPdfObjectAccessor& CTulnInstance::pdfAccessor() {
    if (m_jobState != ePDFInput || !m_context || !m_accessor) fail(KPL_ERR_UNDEFINED, __LINE__);
    vmAttachThread(m_context);
    return *m_accessor;
}

shared_ptr<TulnOrvo::IPDFDictionary> CTulnInstance::getCatalog() {
    TulnOrvo::IPdfObjectAccessor& a = pdfAccessor();
    if (!m_catalog) {
        TulnOrvo::CTulnPtr<TulnOrvo::_dict_> catalog = a.getCatalog();
        if (catalog.empty()) return nullptr;
        m_catalog = asDictionary(a.readObject(catalog.get(), 0, false, false));
    }
    return m_catalog;
}

shared_ptr<TulnOrvo::IPDFDictionary> CTulnInstance::getTrailer() {
    TulnOrvo::IPdfObjectAccessor& a = pdfAccessor();
    if (!m_trailer) {
        TulnOrvo::CTulnPtr<TulnOrvo::_dict_> trailer = a.getTrailer();
        if (trailer.empty() || trailer.getType() != VT_DICT) return nullptr;
        m_trailer = asDictionary(a.readObject(trailer.get(), 0, false, false));
    }
    return m_trailer;
}

bool CTulnInstance::isPageReference(const shared_ptr<TulnOrvo::IPDFReference>& reference) {
    TulnOrvo::IPdfObjectAccessor& a = pdfAccessor();
    if (!reference) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    const int32_t number = reference->getObjectNumber(), generation = reference->getGeneration();
    if (number <= 0 || generation < 0) return false;
    // A page of the tree: the accessor's cached answer.
    for (uint32_t p = 0, n = a.getPageCount(); p < n; ++p) {
        TulnOrvo::CTulnPtr<TulnOrvo::pdfreference> ref = a.getPageReference(p);
        if (ref.empty() || !pdfIsRef(ref.get())) continue;
        const VmPdfRef* r = pdfRefOf(ref.get());
        if (r->objNum == number && r->gen == generation) return a.isPageObject(ref.get());
    }
    TulnOrvo::CTulnPtr<TulnOrvo::object> o = a.getObject(uint32_t(number), uint32_t(generation));
    if (o.empty() || o.getType() != VT_DICT) return false;
    TulnOrvo::CTulnPtr<TulnOrvo::object> type = a.getDictEntryByKey(o.get(), "Type");
    return !type.empty() && type.getType() == VT_NAME && a.getString(type.get()) == "Page";
}

shared_ptr<TulnOrvo::IPDFDictionary> CTulnInstance::getPageDictionary(
    const shared_ptr<TulnOrvo::IPDFReference>& reference) {
    TulnOrvo::IPdfObjectAccessor& a = pdfAccessor();
    if (!reference) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    const int32_t number = reference->getObjectNumber(), generation = reference->getGeneration();
    for (uint32_t p = 0, n = a.getPageCount(); p < n; ++p) {
        TulnOrvo::CTulnPtr<TulnOrvo::pdfreference> ref = a.getPageReference(p);
        if (ref.empty() || !pdfIsRef(ref.get())) continue;
        const VmPdfRef* r = pdfRefOf(ref.get());
        if (r->objNum != number || r->gen != generation) continue;
        TulnOrvo::CTulnPtr<TulnOrvo::_dict_> page = a.getInheritedPageDictionary(ref.get());
        shared_ptr<TulnOrvo::IPDFDictionary> d =
            page.empty() ? nullptr : asDictionary(a.readObject(page.get(), 0, true, false));
        if (!d) fail(KPL_ERR_UNDEFINED, __LINE__);
        return d;
    }
    fail(KPL_ERR_UNDEFINED, __LINE__);
}

shared_ptr<TulnOrvo::IPDFObject> CTulnInstance::getObject(uint32_t number, uint32_t generation, bool decodeStreams) {
    TulnOrvo::IPdfObjectAccessor& a = pdfAccessor();
    if (number == 0 || number > 0x7FFFFFFF || generation > 0x7FFFFFFF) return nullptr;
    TulnOrvo::CTulnPtr<TulnOrvo::object> o = a.getObject(number, generation);
    if (o.empty() || vmLiteral(o.get()) == VM_NULL) return nullptr;
    return a.readObject(o.get(), 0, decodeStreams, false);
}

shared_ptr<TulnOrvo::IPDFObject> CTulnInstance::resolveIfReference(const shared_ptr<TulnOrvo::IPDFObject>& object) {
    if (!object) fail(KPL_ERR_UNDEFINED, __LINE__);
    if (object->getType() != TulnOrvo::ePDFReference) return object;
    return resolveReference(dynamicCast<TulnOrvo::IPDFReference>(object), false);
}

shared_ptr<TulnOrvo::IPDFObject> CTulnInstance::resolveReference(const shared_ptr<TulnOrvo::IPDFReference>& reference,
                                                                 bool directFlate) {
    if (!reference || !m_context) fail(KPL_ERR_UNDEFINED, __LINE__);
    TulnOrvo::IPdfObjectAccessor& a = pdfAccessor();
    const int32_t number = reference->getObjectNumber(), generation = reference->getGeneration();
    if (number <= 0 || generation < 0) return nullptr;
    TulnOrvo::CTulnPtr<TulnOrvo::object> o = a.getObject(uint32_t(number), uint32_t(generation));
    if (o.empty() || vmLiteral(o.get()) == VM_NULL) return nullptr;
    return a.readObject(o.get(), 0, false, directFlate);
}

shared_ptr<TulnOrvo::IPDFDictionary> CTulnInstance::getDictionary(const shared_ptr<TulnOrvo::IPDFReference>& reference) {
    if (!reference) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (m_jobState != ePDFInput || !m_accessor)
        throwKPLErrorWithMessage(KPL_ERR_GENERAL, kPlace, __LINE__,
                                 "Internal error: Tuln instance running in unexpected mode or accessor absent");
    TulnOrvo::IPdfObjectAccessor& a = pdfAccessor();
    const uint32_t number = uint32_t(reference->getObjectNumber()), generation = uint32_t(reference->getGeneration());
    const uint64_t key = uint64_t(generation) << 32 | number;
    shared_ptr<TulnOrvo::IPDFDictionary> hit;
    if (m_dictionaryCache.find(key, hit)) return hit;
    // The lock is not held while the interpreter resolves and converts.
    if (reference->getObjectNumber() <= 0 || reference->getGeneration() < 0) return nullptr;
    TulnOrvo::CTulnPtr<TulnOrvo::object> o = a.getObject(number, generation);
    if (o.empty()) return nullptr;
    const VmValue v = o.get();
    if (!vmIsHeap(v)) {
        switch (vmLiteral(v) == VM_NULL ? VT_NULL : o.getType()) {
            case VT_NAME: case VT_INTEGER: case VT_BOOLEAN: case VT_NULL: case VT_MARK: return nullptr;
            default: fail(KPL_ERR_UNDEFINED, __LINE__);
        }
    }
    if (o.getType() != VT_DICT && o.getType() != VT_PDFSTREAM) return nullptr;
    shared_ptr<TulnOrvo::IPDFDictionary> dictionary = asDictionary(a.readObject(v, 0, true, false));
    if (dictionary) m_dictionaryCache.add(key, dictionary, 1);
    return dictionary;
}

shared_ptr<TulnOrvo::IPDFObject> CTulnInstance::getObjectByPath(const shared_ptr<TulnOrvo::IPDFReference>& reference,
                                                                const char* const* keys) {
    if (!reference || !keys) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    TulnOrvo::IPdfObjectAccessor& a = pdfAccessor();
    const int32_t number = reference->getObjectNumber(), generation = reference->getGeneration();
    if (number <= 0 || generation < 0) return nullptr;
    TulnOrvo::CTulnPtr<TulnOrvo::object> current = a.getObject(uint32_t(number), uint32_t(generation));
    for (; *keys; ++keys) {
        if (current.empty() || vmLiteral(current.get()) == VM_NULL) return nullptr;
        const VmValue v = current.get();
        if (!vmIsHeap(v)) {
            switch (current.getType()) {
                case VT_NAME: case VT_INTEGER: case VT_BOOLEAN: case VT_NULL: case VT_MARK: return nullptr;
                default: fail(KPL_ERR_UNDEFINED, __LINE__);
            }
        }
        VmValue dict = v;
        if (vmIsType(v, VT_PDFSTREAM)) dict = pdfStreamOf(v)->dict;
        if (!vmIsType(dict, VT_DICT)) return nullptr;
        current = a.getDictEntryByKey(dict, *keys);
    }
    if (current.empty() || vmLiteral(current.get()) == VM_NULL) return nullptr;
    return a.readObject(current.get(), 0, true, false);
}

void CTulnInstance::getXRefLocation(int64_t& offset, bool& isStream) { pdfAccessor().getXRefInfo(offset, isStream); }

uint32_t CTulnInstance::getXRefSize() {
    if (!m_context) throwKPLErrorWithMessage(KPL_ERR_GENERAL, kPlace, __LINE__, "Internal Error: Process missing");
    if (m_jobState != ePDFInput)
        throwKPLErrorWithMessage(KPL_ERR_GENERAL, kPlace, __LINE__,
                                 "Internal Error: XRef size requested when PDF not open");
    if (!m_accessor) throwKPLErrorWithMessage(KPL_ERR_GENERAL, kPlace, __LINE__, "Internal Error: Object accessor missing");
    return uint32_t(pdfAccessor().getXRefSize());
}

shared_ptr<IDOMMetadata> CTulnInstance::getFileInformation() { return pdfAccessor().getDocumentMetadata(); }

shared_ptr<IInputStream> CTulnInstance::getMetadataStream() { return pdfAccessor().getXmpMetadataStream(); }

float CTulnInstance::getPDFVersion() { return pdfAccessor().getPdfVersion(); }

TulnOrvo::CTulnPtr<TulnOrvo::object> CTulnInstance::runOrvoDOMGetFonts(
    const CKPLVector<TulnOrvo::CTulnPtr<TulnOrvo::object>, 1>& fonts, uint32_t page) {
    TulnOrvo::IPdfObjectAccessor& a = pdfAccessor();
    if (fonts.empty()) return {};
    if (m_context->top + 3 > m_context->limit && !vmGrowOperandStack(m_context, 3))
        throwKPLErrorWithMessage(KPL_ERR_GENERAL, kPlace, __LINE__, "Stack overflow");
    VmDict* dict = vmNewDict(m_context, int64_t(fonts.size()), vmAllocGlobal(m_context));
    if (!dict) fail(KPL_ERR_OUT_OF_MEMORY, __LINE__);
    TulnOrvo::CTulnPtr<TulnOrvo::object> held;
    held.setContext(m_context);
    held.assignRaw(vmVal(dict));
    for (size_t i = 0; i < fonts.size(); ++i) {
        const VmValue key = nameFromCString(m_context, std::to_string(i).c_str());
        const VmValue value = fonts[i].empty() ? VM_NULL : VmValue(fonts[i].get());
        if (vmIsCode(key)) fail(KPL_ERR_UNDEFINED, __LINE__);
        // The dictionary takes a reference of its own: the handle keeps the caller's.
        if (vmIsHeap(value)) objAddRef(value);
        if (dictPut(m_context, dict, key, value) != 0) {
            if (vmIsHeap(value)) objRelease(m_context, value);
            fail(KPL_ERR_UNDEFINED, __LINE__);
        }
    }
    const TulnOrvo::CTulnPtr<TulnOrvo::object> file = a.getPdfFile();
    if (file.empty()) fail(KPL_ERR_UNDEFINED, __LINE__);
    const int64_t depth = vmStackCount(m_context);
    // The operator's order: the page number, the fonts, the file on top.
    if (vmPush(m_context, vmInt(int64_t(page))) != 0 || vmPushRef(m_context, held.get()) != 0 ||
        vmPushRef(m_context, file.get()) != 0) {
        vmPop(m_context, int(vmStackCount(m_context) - depth));
        throwKPLErrorWithMessage(KPL_ERR_GENERAL, kPlace, __LINE__, "Stack overflow");
    }
    sendPostScript("OrvoDOMGetFonts\n");
    if (vmStackCount(m_context) <= depth) fail(KPL_ERR_UNDEFINED, __LINE__);
    TulnOrvo::CTulnPtr<TulnOrvo::object> result(m_context, vmArg(m_context, 0));
    vmPop(m_context, 1);
    return result;
}

namespace {

// The DOM font a run answered at position i: a host object holding one; 2 otherwise.
shared_ptr<IDOMFont> domFontAt(VmValue array, size_t i) {
    const VmValue v = objArrayGet(vmArr(array), int32_t(i));
    if (!vmIsType(v, VT_HOST1)) throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
    IRCObject* held = reinterpret_cast<const OrvoHostObject*>(vmObj(v))->object;
    auto* font = held ? dynamic_cast<IDOMFont*>(held) : nullptr;
    if (!font) throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
    return shared_ptr<IDOMFont>(font);
}

// The run's answer: an array of count entries; 2 otherwise.
void requireFontArray(const TulnOrvo::CTulnPtr<TulnOrvo::object>& result, size_t count) {
    if (result.empty() || !vmIsType(result.get(), VT_ARRAY) || size_t(vmObj(result.get())->length) != count)
        throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
}

}  // namespace

CKPLVector<TulnOrvo::CPdfFontInfo, 1> CTulnInstance::getFonts(bool domFonts, TulnOrvo::IProgressMonitor* monitor) {
    TulnOrvo::IPdfObjectAccessor& a = pdfAccessor();
    if (!m_classFactory) fail(KPL_ERR_UNDEFINED, __LINE__);
    CKPLVector<TulnOrvo::CTulnPtr<TulnOrvo::object>, 1> handles;
    CKPLVector<TulnOrvo::CPdfFontInfo, 1> records = a.scanFonts(domFonts ? &handles : nullptr, monitor);
    if (!domFonts) return records;
    if (handles.size() != records.size())
        throwKPLErrorWithMessage(KPL_ERR_GENERAL, kPlace, __LINE__, "Failed to scan font objects");
    // Type 3 fonts that take their glyphs' resources from the page: by the first page using them.
    std::map<uint32_t, std::vector<size_t>> byPage;
    for (size_t i = 0; i < records.size(); ++i) {
        if (std::string_view(records[i].subtype.c_str()) != "Type3") continue;
        if (handles[i].empty()) throwKPLErrorWithMessage(KPL_ERR_GENERAL, kPlace, __LINE__, "Failed to scan font object");
        const TulnOrvo::CTulnPtr<TulnOrvo::object> font = a.resolveHandle(handles[i]);
        if (font.empty() || font.getType() != VT_DICT)
            throwKPLErrorWithMessage(KPL_ERR_GENERAL, kPlace, __LINE__, "Failed to retrieve font object");
        if (!a.getDictEntry(font.get(), SN_Resources).empty()) continue;
        if (records[i].pages.empty()) throwVectorAccessError();
        byPage[records[i].pages[0]].push_back(i);
    }
    for (const auto& [page, members] : byPage) {
        CKPLVector<TulnOrvo::CTulnPtr<TulnOrvo::object>, 1> group;
        for (size_t i : members) group.push_back(handles[i]);
        const TulnOrvo::CTulnPtr<TulnOrvo::object> result = runOrvoDOMGetFonts(group, page + 1);
        requireFontArray(result, members.size());
        for (size_t k = 0; k < members.size(); ++k) {
            if (members[k] >= records.size()) fail(KPL_ERR_UNDEFINED, __LINE__);
            records[members[k]].domFont = domFontAt(result.get(), k);
            // The run of the others passes null under this font's key.
            handles[members[k]].assignWithContext(m_context, VM_NULL, false);
        }
    }
    bool remaining = false;
    for (const TulnOrvo::CPdfFontInfo& r : records) remaining = remaining || !r.domFont;
    if (remaining) {
        const TulnOrvo::CTulnPtr<TulnOrvo::object> result = runOrvoDOMGetFonts(handles, 0);
        requireFontArray(result, records.size());
        for (size_t i = 0; i < records.size(); ++i)
            if (!records[i].domFont) records[i].domFont = domFontAt(result.get(), i);
    }
    return records;
}

}  // namespace KPL

namespace TulnOrvo {

std::vector<double> readRealArray(IPdfObjectAccessor& accessor, uint64_t value) {
    if (!value || !vmIsType(value, VT_ARRAY)) KPL::throwKPLError(KPL::KPL_ERR_BAD_ARGUMENTS, KPL::kPlace, __LINE__);
    const int32_t n = vmObj(value)->length;
    std::vector<double> out;
    out.reserve(size_t(n > 0 ? n : 0));
    // getNumber answers 16 itself for an element that is no number.
    for (int32_t i = 0; i < n; ++i) out.push_back(accessor.getNumber(objArrayGet(vmArr(value), i)));
    return out;
}

}  // namespace TulnOrvo
