// Opening a PDF file: header, startxref, the cross-reference chain, the file
// object with its caches, the security record, /Info, /Root and the page tree.
#include <cstring>

#include "pdfprivate.h"

bool pdfParamOn(VmContext* ctx, const char* name) { return upBool(ctx, upBoolIndex(name)); }

bool pdfRepairOn(VmContext* ctx) {
    static const int index = upBoolIndex("RepairBrokenPDF");
    return upBool(ctx, index);
}

// Looks up a device descriptor by name (the device pipeline fills it in);
// null answers "none".
const void* (*pdfFindDescriptorHook)(VmContext* ctx, const char* name) = nullptr;

void pdfFileDestroy(VmContext* ctx, VmObject* obj) {
    auto* pf = reinterpret_cast<PdfFile*>(obj);
    auto drop = [ctx](VmValue& v) {
        if (vmIsHeap(v)) objRelease(ctx, v);
        v = VM_NULL;
    };
    // The host hears of every file that goes, opened through it or not.
    osHostPdfFileClose(ctx, &pf->sec);
    drop(pf->file);
    drop(pf->trailer);
    drop(pf->pageRoot);
    for (VmValue& b : pf->cache) drop(b);
    drop(pf->pageResources);
    drop(pf->spotProcset);
    drop(pf->cidSubstProcset);
    drop(pf->fauxProcset);
    drop(pf->ocProperties);
    drop(pf->ocDefault);
    drop(pf->forms);
    drop(pf->localForms);
    drop(pf->fontList);
    drop(pf->sec.encrypt);
    drop(pf->sec.fileId);
    drop(pf->sec.certData);
    if (pf->sec.password) {
        std::memset(pf->sec.password, 0, size_t(pf->sec.passwordLength));
        memFree(ctx, pf->sec.password);
    }
    pdfStreamCacheFree(ctx, pf->objStreams);
    pdfProfileNumbersFree(pf);
    memFree(ctx, pf->xref);
    memFree(ctx, pf);
}

void pdfFileInitSlots(PdfFile* pf) {
    pf->sec.file = pf;
    pf->sec.encrypt = pf->sec.fileId = pf->sec.certData = VM_NULL;
    pf->pageRoot = pf->pageResources = pf->spotProcset = pf->cidSubstProcset = pf->fauxProcset = VM_NULL;
    pf->ocProperties = pf->ocDefault = VM_EMPTY;
    pf->forms = pf->localForms = pf->fontList = VM_NULL;
    for (VmValue& b : pf->cache) b = VM_NULL;
}

namespace {

VmValue failWith(VmContext* ctx, VmValue file, const char* text, int code) {
    vmSetErrorInfoText(ctx, file, text);
    return VmValue(code);
}

int readVersion(VmContext* ctx, const uint8_t* text, int32_t n, float* version) {
    int32_t k = 0;
    while (k < n && k < 32 && text[k] != 0 && text[k] != 10 && text[k] != 13 && text[k] != 32) ++k;
    *version = 1.0f;
    const VmValue v = scanNumber(ctx, text, size_t(k));
    float f;
    if (!vmIsCode(v) && pdfNumValue(v, &f)) *version = f;
    if (vmIsHeap(v)) objRelease(ctx, v);
    return 0;
}

// Steps 6 to 11 of opening, on the new object. noDocument tells that /Root
// or its /Pages could not be read.
int finishOpen(VmContext* ctx, PdfFile* pf, const PdfOpenOptions& options, bool* noDocument) {
    VmDict* trailer = vmDictOf(pf->trailer);
    const int global = vmAllocGlobal(ctx);
    // Caches first: the objects resolved below may go there.
    for (VmValue& b : pf->cache) {
        VmDict* d = vmNewDict(ctx, 4, global);
        if (!d) return E_VMerror;
        b = vmVal(d);
    }
    VmDict* kept = vmNewDict(ctx, 4, global);
    if (!kept) return E_VMerror;
    pf->pageResources = vmVal(kept);
    // Prepared forms are kept where the file lives, made now like the caches:
    // one made during a page would go with the page's restore while the file
    // still held it.
    VmDict* forms = vmNewDict(ctx, 8, global);
    if (!forms) return E_VMerror;
    (global ? pf->forms : pf->localForms) = vmVal(forms);
    // So are the fonts made for the file.
    VmDict* fonts = vmNewDict(ctx, 8, global);
    if (!fonts) return E_VMerror;
    pf->fontList = vmVal(fonts);

    const VmValue enc = pdfDictGetResolved(ctx, pf, trailer, SN_Encrypt);
    if (vmIsCode(enc)) return int(enc);
    if (vmIsType(enc, VT_DICT)) {
        pf->sec.encrypt = enc;
        const VmValue id = pdfDictGetResolved(ctx, pf, trailer, SN_ID);
        if (vmIsCode(id)) return int(id);
        if (pdfParamOn(ctx, "PDFDecryptID")) {
            const bool ok = vmIsType(id, VT_ARRAY) && vmObj(id)->length > 0 &&
                            vmIsType(objArrayGet(vmArr(id), 0), VT_STRING);
            if (!ok) {
                if (vmIsHeap(id)) objRelease(ctx, id);
                return E_invalidaccess;
            }
            const VmValue first = objArrayGet(vmArr(id), 0);
            objAddRef(first);
            pf->sec.fileId = first;
            objRelease(ctx, id);
        } else {
            // The handler reads the identifier as a string: the first string of /ID when there is one.
            if (vmIsType(id, VT_ARRAY) && vmObj(id)->length > 0 && vmIsType(objArrayGet(vmArr(id), 0), VT_STRING)) {
                const VmValue first = objArrayGet(vmArr(id), 0);
                objAddRef(first);
                pf->sec.fileId = first;
            }
            if (vmIsHeap(id)) objRelease(ctx, id);
        }
        if (options.passwordLength > 0) {
            pf->sec.password = static_cast<uint8_t*>(memDup(ctx, options.password, size_t(options.passwordLength)));
            if (!pf->sec.password) return E_VMerror;
            pf->sec.passwordLength = options.passwordLength;
        }
        if (vmIsHeap(options.certData)) {
            objAddRef(options.certData);
            pf->sec.certData = options.certData;
        }
        if (const int e = pdfSecurityHookOpen(ctx, &pf->sec)) return e;
    } else if (!pdfAbsent(enc)) {
        if (vmIsHeap(enc)) objRelease(ctx, enc);
        return E_invalidaccess;
    }

    const VmValue info = pdfDictGetResolved(ctx, pf, trailer, SN_Info);
    if (vmIsCode(info) || (!pdfAbsent(info) && !vmIsType(info, VT_DICT))) {
        if (vmIsHeap(info)) objRelease(ctx, info);
        if (!pdfRepairOn(ctx)) return vmIsCode(info) ? int(info) : E_ioerror;
        pdfMessage(ctx, "%%[ Warning: Invalid PDF /Info dictionary, ignoring. ]%%\n");
    } else if (vmIsType(info, VT_DICT)) {
        const VmValue producer = pdfDictGetResolved(ctx, pf, vmDictOf(info), SN_Producer);
        if (vmIsType(producer, VT_STRING)) {
            const uint8_t* p = vmStr(producer)->chars;
            const int32_t n = vmObj(producer)->length;
            for (int32_t i = 0; i + 9 <= n; ++i)
                if (std::memcmp(p + i, "PDFWriter", 9) == 0) {
                    pf->flags |= PDFF_PDFWRITER;
                    break;
                }
        }
        if (vmIsHeap(producer)) objRelease(ctx, producer);
        objRelease(ctx, info);
    }

    *noDocument = true;
    const VmValue root = pdfDictGetResolved(ctx, pf, trailer, SN_Root);
    if (vmIsCode(root)) return int(root);
    if (!vmIsType(root, VT_DICT)) {
        if (vmIsHeap(root)) objRelease(ctx, root);
        return E_ioerror;
    }
    VmDict* rd = vmDictOf(root);
    const VmValue pagesEntry = dictGetSysName(ctx, rd, SN_Pages);
    if (!vmIsType(pagesEntry, VT_DICT) && !pdfIsRef(pagesEntry)) {
        objRelease(ctx, root);
        return E_ioerror;
    }
    const VmValue version = pdfDictGetResolved(ctx, pf, rd, SN_Version);
    float v = 0;
    if (vmIsName(version)) {
        const VmValue n = scanNumber(ctx, reinterpret_cast<const uint8_t*>(nameText(version)), nameLength(version));
        if (!vmIsCode(n)) {
            pdfNumValue(n, &v);
            if (vmIsHeap(n)) objRelease(ctx, n);
        }
    } else {
        pdfNumValue(version, &v);
    }
    if (vmIsHeap(version)) objRelease(ctx, version);
    if (v > pf->version) pf->version = v;

    if (((pf->version >= 1.399f) || pdfParamOn(ctx, "TransparencyInOldPDF")) && pdfParamOn(ctx, "Transparency") &&
        pdfFindDescriptorHook) {
        const void* null = pdfFindDescriptorHook(ctx, "@null");
        const char* names[3] = {"@transparencyfront", "@transparency", "@transparencyfront2"};
        const void* found[3] = {};
        bool any = true;
        for (int i = 0; i < 3 && any; ++i) {
            found[i] = pdfFindDescriptorHook(ctx, names[i]);
            if (!found[i] || found[i] == null) any = false;
        }
        if (any) {
            pf->transparency[0] = found[0];
            pf->transparency[1] = found[2];
            pf->transparency[2] = found[1];
        }
    }

    const VmValue pages = pdfDictGetResolved(ctx, pf, rd, SN_Pages);
    if (vmIsCode(pages) || !vmIsType(pages, VT_DICT)) {
        if (vmIsHeap(pages)) objRelease(ctx, pages);
        objRelease(ctx, root);
        return vmIsCode(pages) ? int(pages) : E_ioerror;
    }
    *noDocument = false;
    pf->pageRoot = pages;
    if (pdfIsRef(pagesEntry))
        if (const int e = pdfCachePut(ctx, pf, pdfRefOf(pagesEntry)->objNum, pages)) {
            objRelease(ctx, root);
            return e;
        }

    const VmValue oc = pdfDictGetResolved(ctx, pf, rd, SN_OCProperties);
    objRelease(ctx, root);
    if (vmIsCode(oc)) return int(oc);
    if (oc == VM_EMPTY) return 0;
    if (!vmIsType(oc, VT_DICT)) {
        if (vmIsHeap(oc)) objRelease(ctx, oc);
        return E_ioerror;
    }
    const VmValue d = pdfDictGetResolved(ctx, pf, vmDictOf(oc), SN_D);
    if (vmIsCode(d)) {
        objRelease(ctx, oc);
        return int(d);
    }
    if (d == VM_EMPTY) {
        objRelease(ctx, oc);
        pdfMessage(ctx, "%%[ Missing required Optional Content key (/D) ]%%\n");
        pdfMessage(ctx, "%%[ Optional Content processing will be disabled. ]%%\n");
        return 0;
    }
    if (!vmIsType(d, VT_DICT)) {
        if (vmIsHeap(d)) objRelease(ctx, d);
        objRelease(ctx, oc);
        return E_typecheck;
    }
    pf->ocProperties = oc;
    pf->ocDefault = d;
    return 0;
}

}  // namespace

VmValue pdfOpenFile(VmContext* ctx, VmValue fileValue, const PdfOpenOptions& options) {
    if (!vmIsType(fileValue, VT_FILE)) return VmValue(E_typecheck);
    VmFile* f = vmFileOf(fileValue);
    const int64_t length = pdfFileLength(ctx, f);
    if (length < 0) return VmValue(E_ioerror);
    uint8_t head[4096];
    const int32_t n = pdfReadAt(ctx, f, 0, head, int32_t(length < 4096 ? length : 4096));
    if (n < 0) return VmValue(E_ioerror);
    int32_t at = -1;
    for (int32_t i = 0; i + 5 <= n; ++i)
        if (std::memcmp(head + i, "%PDF-", 5) == 0) {
            at = i;
            break;
        }
    if (at < 0) return failWith(ctx, fileValue, "Not a PDF file", E_ioerror);
    const bool displaced = at > 0;
    float version;
    readVersion(ctx, head + at + 5, n - at - 5, &version);

    // A table read from startxref whose trailer leads to no catalog or page
    // tree (offsets gone wrong) is given to repair as well: a second round, once.
    for (bool forceRepair = false;; forceRepair = true) {
        PdfXref* table = nullptr;
        VmValue trailer = 0;
        int64_t newest = 0;
        int isStream = 0;
        int e = E_ioerror;
        bool repaired = false;
        if (!displaced && !forceRepair) {
            const int64_t start = pdfFindStartxref(ctx, f, length);
            if (start > 0 && start < length && fileSeek(ctx, f, start) == 0)
                e = pdfReadXref(ctx, fileValue, &table, &trailer, &newest, &isStream, nullptr);
        }
        if (e) {
            int code = e;
            if (pdfRepairOn(ctx)) {
                pdfMessage(ctx, "%%[ Damaged/invalid PDF file detected ]%%\n%%[ Attempting repair... ]%%\n");
                code = pdfRepairHook ? pdfRepairHook(ctx, fileValue, options, &table, &trailer) : E_ioerror;
                if (!code) {
                    repaired = true;
                    newest = 0;
                    isStream = 0;
                } else {
                    pdfMessage(ctx, "%%[ Repair failed, aborting file. ]%%\n");
                }
            }
            if (!repaired) return failWith(ctx, fileValue, "Bad PDF file trailer", code ? code : E_ioerror);
        }

        auto* pf = static_cast<PdfFile*>(memAllocZero(ctx, sizeof(PdfFile)));
        if (!pf) {
            memFree(ctx, table);
            objRelease(ctx, trailer);
            return VmValue(E_VMerror);
        }
        pf->h = VmObject{1, uint32_t(4 | vmAllocGlobal(ctx)), VT_PDFFILE, 0, 0, 0};
        pf->version = version;
        pf->flags = (repaired ? uint32_t(PDFF_REPAIRED) : 0u) | (isStream ? uint32_t(PDFF_XREFSTREAM) : 0u);
        objAddRef(fileValue);
        pf->file = fileValue;
        pf->xref = table;
        pf->trailer = trailer;
        pf->newestOffset = newest;
        pf->length = length;
        pdfFileInitSlots(pf);
        bool noDocument = false;
        e = pdfStreamCacheCreate(ctx, &pf->objStreams);
        if (!e) e = finishOpen(ctx, pf, options, &noDocument);
        if (e) {
            pdfFileDestroy(ctx, &pf->h);
            if (noDocument && e != E_VMerror && !repaired && !forceRepair && pdfRepairOn(ctx)) continue;
            return VmValue(e);
        }
        return vmVal(pf);
    }
}
