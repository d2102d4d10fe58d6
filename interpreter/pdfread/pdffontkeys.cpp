// Font keys and the file's list of the fonts made for it: a font object or a
// direct font dictionary is made once per file and found again by its key;
// at the end of a page the fonts its restore would take are let go.
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "fontprivate.h"
#include "pdfcontent.h"
#include "pdfprivate.h"
#include "vmdigest.h"

namespace {

constexpr int kObjectKeyBucket = 4096;  // keys that are not integers share the last bucket

uint32_t crcOf(const void* bytes, size_t length) {
    return uint32_t(crc32(crc32(0L, Z_NULL, 0), static_cast<const Bytef*>(bytes), uInt(length)));
}

const char* fileName(PdfFile* pf) {
    if (!pf || !vmIsType(pf->file, VT_FILE)) return "";
    const FileStream* s = vmFileOf(pf->file)->stream;
    return s && s->name ? s->name : "";
}

int bucketOf(VmValue key) { return vmIsInt(key) ? int(uint32_t(vmIntOf(key)) & 0xFFF) : kObjectKeyBucket; }

void touch(PdfFile* pf, VmValue key) { pf->fontTouched[bucketOf(key)] = 1; }

// Whether the innermost save of the dictionary's VM leaves its storage in place.
bool protectedBySave(VmContext* ctx, VmValue dict) {
    if (vmObj(dict)->attrs & A_GLOBAL) return vmPredatesGlobalSave(ctx, dict) != 0;
    VmSave* kept = ctx->g->saveUnderTest;
    ctx->g->saveUnderTest = ctx->g->innermostLocalSave;
    const bool survives = vmPredatesSave(ctx, dict) != 0;
    ctx->g->saveUnderTest = kept;
    return survives;
}

// The entries of a font directory whose value is the font go; in GlobalFontDirectory only
// those nothing else holds.
void forgetInDirectory(VmContext* ctx, VmDict* dir, VmValue font, bool onlyUnshared) {
    if (!dir) return;
    std::vector<VmValue> keys;
    for (uint32_t i = 0; i < dir->storage->capacity; ++i) {
        const VmValue k = dir->storage->keys[i];
        if (k == VM_EMPTY || k == VM_NULL || dir->storage->values[i] != font) continue;
        if (onlyUnshared && vmObj(font)->refs > 2) continue;  // this entry and the list's
        keys.push_back(k);
    }
    for (const VmValue k : keys) dictUndef(ctx, dir, k);
}

}  // namespace

uint32_t pdfObjectCrc(PdfFile* pf, int32_t objectNumber) {
    const char* name = fileName(pf);
    const uint32_t words[2] = {crcOf(name, std::strlen(name)), uint32_t(objectNumber)};
    uint8_t bytes[8];
    for (int w = 0; w < 2; ++w)
        for (int b = 0; b < 4; ++b) bytes[w * 4 + b] = uint8_t(words[w] >> (8 * b));
    return crcOf(bytes, sizeof bytes);
}

int32_t pdfFontKeyOf(PdfFile* pf, int32_t objectNumber) {
    return int32_t(0x20000000u + (pdfObjectCrc(pf, objectNumber) & 0x1FFFFFFFu));
}

VmValue pdfObjectKeyName(VmContext* ctx, PdfFile* pf, int32_t objectNumber) {
    char text[16];
    std::snprintf(text, sizeof text, "%u", pdfObjectCrc(pf, objectNumber));
    return nameIntern(ctx, text, std::strlen(text));
}

VmValue pdfFontDirectKey(VmContext* ctx, VmValue dict) {
    DistMd5 md5;
    distMd5Init(&md5);
    distMd5AddObject(ctx, &md5, dict);
    uint8_t digest[16];
    distMd5FinishDigest(&md5, digest);
    return nameIntern(ctx, digest, sizeof digest);
}

VmValue pdfFontKey(VmContext* ctx, PdfFile* pf, int32_t objectNumber, VmValue dict) {
    return objectNumber >= 0 ? vmInt(pdfFontKeyOf(pf, objectNumber)) : pdfFontDirectKey(ctx, dict);
}

VmValue fontFindByKey(VmContext* ctx, PdfFile* pf, VmValue key) {
    if (!pf || !vmIsType(pf->fontList, VT_DICT)) return VM_EMPTY;
    const VmValue font = dictGet(ctx, vmDictOf(pf->fontList), key);
    if (font == VM_EMPTY) return VM_EMPTY;
    if (!vmIsType(font, VT_DICT)) return VmValue(E_typecheck);
    const FontRec* rec = fontRecOf(font);
    return rec && rec->dict == vmDictOf(font) ? font : VmValue(E_invalidfont);
}

VmValue pdfFontCacheLookup(VmContext* ctx, PdfFile* pf, VmValue reference, VmValue key) {
    if (!pdfIsRef(reference)) return VmValue(E_typecheck);
    const VmValue cached = pdfCacheGet(ctx, pf, pdfRefOf(reference)->objNum);
    if (cached != VM_EMPTY) {
        // The object cache holds the file's own dictionaries: a font is made for a font
        // dictionary, never for a page or a resource dictionary it holds.
        const FontRec* rec = fontRecOf(cached);
        if (!vmIsType(cached, VT_DICT) || !rec) return VmValue(E_typecheck);
        if (rec->data && rec->data->pdfKey == key) return cached;
    }
    return fontFindByKey(ctx, pf, key);
}

int pdfFontListAdd(VmContext* ctx, PdfFile* pf, VmValue key, VmValue font) {
    if (!pf || !vmIsType(pf->fontList, VT_DICT) || !fontRecOf(font)) return 0;
    VmDict* list = vmDictOf(pf->fontList);
    // A global list keeps global fonts only: a local one would outlive its VM.
    if ((list->h.attrs & A_GLOBAL) && !(vmObj(font)->attrs & A_GLOBAL)) return 0;
    if (FontRec* rec = fontRecOf(font))
        if (rec->data) rec->data->pdfKey = key;
    objAddRef(font);
    if (const int e = dictPut(ctx, list, key, font)) {
        objRelease(ctx, font);
        return e;
    }
    touch(pf, key);
    return 0;
}

void pdfFontPurge(VmContext* ctx, PdfFile* pf) {
    if (!pf || !vmIsType(pf->fontList, VT_DICT)) return;
    VmDict* list = vmDictOf(pf->fontList);
    uint8_t visit[sizeof pf->fontTouched];
    std::memcpy(visit, pf->fontTouched, sizeof visit);
    std::memset(pf->fontTouched, 0, sizeof pf->fontTouched);
    std::vector<VmValue> discard, directories;
    for (uint32_t i = 0; i < list->storage->capacity; ++i) {
        const VmValue key = list->storage->keys[i];
        if (key == VM_EMPTY || key == VM_NULL || !visit[bucketOf(key)]) continue;
        const VmValue font = list->storage->values[i];
        const FontRec* rec = fontRecOf(font);
        if (!rec) {
            discard.push_back(key);
            continue;
        }
        if (rec->fontType == 3) continue;
        const PdfFontRecord* pr = rec->data ? fontPdfRecord(rec->data) : nullptr;
        const int32_t object = pr ? pr->objectNumber : -1;
        if (vmIsInt(key) && object >= 0 && pf->xref && object < pf->xref->count) {
            const int32_t kind = pf->xref->entries[object].kind;
            if (kind == 1 || kind == 2) continue;
        }
        // A scaled copy of it still draws (it shares the font's data).
        if (object < 0 && rec->data && rec->data->refs > 1) {
            touch(pf, key);
            continue;
        }
        if (protectedBySave(ctx, font)) touch(pf, key);
        else discard.push_back(key);
        directories.push_back(font);
    }
    for (const VmValue font : directories) {
        forgetInDirectory(ctx, ctx->fontDirectory, font, false);
        if (vmObj(font)->attrs & A_GLOBAL) forgetInDirectory(ctx, ctx->g->globalFontDirectory, font, true);
    }
    for (const VmValue key : discard) dictUndef(ctx, list, key);
}

VmValue pdfLoadingFontDict(VmContext* ctx) {
    const PdfContentState* cs = pdfCurrentState(ctx);
    return cs && vmIsType(cs->loadingFont, VT_DICT) ? cs->loadingFont : VM_NULL;
}

VmValue pdfLoadingFontDescriptor(VmContext* ctx) {
    const VmValue font = pdfLoadingFontDict(ctx);
    if (font == VM_NULL) return VM_NULL;
    const VmValue d = pdfDictGetResolvedStore(ctx, pdfStateFile(pdfCurrentState(ctx)), vmDictOf(font),
                                              nameFromCString(ctx, "FontDescriptor"));
    return vmIsType(d, VT_DICT) ? d : VM_NULL;
}
