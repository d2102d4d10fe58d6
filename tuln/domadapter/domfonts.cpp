// DOM fonts as interpreter fonts, once per job: the font key and userdict's
// /FontPtrMap, the definition step with its operands (XUID, restricted,
// face, page counter, font data, key), the temporary font files and the
// embedding decision.
#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "domfont.h"
#include "domfonttype3.h"
#include "domtext.h"
#include "fontlibrary.h"
#include "kplerror.h"
#include "kplhash.h"
#include "kplstream.h"
#include "vmcore.h"
#include "vmsysnamesidx.h"

namespace KPL {

namespace {

// The largest page counter that is handed on as an operand. pageCounterValue answers E_rangecheck
// above it, while the limit itself still passes. It lies far below 2^63, so the cast to int64_t
// there can't change the value.
constexpr uint64_t kMaxPageCounter = 0x7fffffff000ull;

// The names of the job's temporary font files, kept for their removal.
struct FontFiles {
    std::vector<std::string> names;
};
// The list hangs on the adapter state as an untyped pointer and is created on first use, when make
// is true. The answer is null without an adapter state, or when no list exists yet and make is
// false. domRemoveFontFiles deletes it.
FontFiles* fontFilesOf(VmContext* ctx, bool make) {
    DomAdapterState* s = domAdapterStateOf(ctx);
    if (!s) return nullptr;
    if (!s->fontFiles && make) s->fontFiles = new FontFiles;
    return static_cast<FontFiles*>(s->fontFiles);
}

// A successful push hands the integer's reference to the operand stack. On a failed push the
// reference is still held here and has to be released.
int pushInteger(VmContext* ctx, int64_t value) {
    VmValue v;
    if (vmMakeInteger(ctx, value, &v)) return E_VMerror;
    if (vmPush(ctx, v)) {
        objRelease(ctx, v);
        return E_stackoverflow;
    }
    return 0;
}

// Writes *out only on success, so callers must look at the code first.
int pageCounterValue(VmContext* ctx, int64_t* out) {
    DomAdapterState* s = domAdapterStateOf(ctx);
    if (!s) return E_undefined;
    if (s->pageCounter > kMaxPageCounter) return E_rangecheck;
    *out = int64_t(s->pageCounter);
    return 0;
}

// A missing userdict, a missing /FontPtrMap and a value of another type all give VM_EMPTY, so
// callers need a single test before vmDictOf.
VmValue fontPtrMap(VmContext* ctx) {
    const VmValue user = dictStackLookupSysName(ctx, SN_userdict);
    if (!vmIsType(user, VT_DICT)) return VM_EMPTY;
    const VmValue map = dictGetSysName(ctx, vmDictOf(user), SN_FontPtrMap);
    return vmIsType(map, VT_DICT) ? map : VM_EMPTY;
}

// domsetfont with the entry found.
int setFoundFont(VmContext* ctx, VmValue entry, double emSize, bool sideways) {
    // The counter is read before the first push, so a counter out of range leaves the operand
    // stack as it was.
    int64_t counter = 0;
    if (const int e = pageCounterValue(ctx, &counter)) return e;
    // Room for all four operands is made at once: sideways flag, entry, size and counter, from the
    // bottom up. That is why the results of the vmPush calls below go unchecked.
    if (ctx->top + 4 > ctx->limit && !vmGrowOperandStack(ctx, 4)) return E_stackoverflow;
    vmPush(ctx, vmInt(sideways ? 1 : 0));
    // The entry still belongs to the map, so the operand stack needs a reference of its own.
    if (vmIsHeap(entry)) objAddRef(entry);
    vmPush(ctx, entry);
    if (const int e = domPushReal(ctx, emSize)) return e;
    if (const int e = pushInteger(ctx, counter)) return e;
    return domExecName(ctx, "domsetfont");
}

// What has to outlive the return to the interpreter while the font is being defined: the size and
// the direction wait here until domsetfont can be run.
struct DefineAndSetStep {
    int32_t stage;
    IDOMFont* font;  // counted
    uint32_t face;
    uint8_t sideways;
    double emSize;
    DomDefineFontProc define;
};

// For reason 2 the font stays held. For other reasons the reference taken in domDefineAndSetFont
// is given back, and the null pointer keeps a second call from releasing it twice.
int defineAndSetCleanup(VmFrame* f, int reason) {
    if (reason == 2) return 1;
    auto* r = vmFrameDataAs<DefineAndSetStep>(f);
    if (r->font) r->font->release();
    r->font = nullptr;
    return 1;
}

// Defines the font, then looks it up and sets it. The stage moves on before the work of a case
// starts, because a non-zero code such as VM_PUSHED leaves the function, and the next entry must
// go on with the following stage. A zero code goes round the loop straight away.
VmValue defineAndSetStep(VmFrame* f) {
    VmContext* ctx = f->ctx;
    auto* r = vmFrameDataAs<DefineAndSetStep>(f);
    for (;;) {
        switch (r->stage) {
        case 0: {
            r->stage = 1;
            const int e = r->define(ctx, r->font, int32_t(r->face));
            if (e) return VmValue(e);
            break;
        }
        case 1: {
            r->stage = 2;
            // The lookup is made anew: domDefineAndSetFont found no entry, and the definition that
            // has run since is what should have supplied one.
            const VmValue entry = domLookupFontPtrMap(ctx, r->font, r->face);
            if (const int e = setFoundFont(ctx, entry, r->emSize, r->sideways)) return VmValue(e);
            break;
        }
        case 2: return 0;
        default: domUnknownStage("domDefineAndSetFontFetch", __LINE__);
        }
    }
}

// State of one font definition. The paint flags and the restricted-font permission are copied from
// the adapter state when the frame is pushed, so later changes there don't reach a definition
// under way.
struct DefineFontStep {
    int32_t stage;
    IDOMFont* font;  // counted
    int32_t face;
    uint32_t entryMode;
    uint32_t paintFlags;
    uint8_t allowRestricted;
    VmValue procedure;  // an executable name
    // Zero means one plain XUID. Any other value makes pushDefinitionOperands build a pair for
    // output.
    uint64_t cidHash;
};

int defineFontCleanup(VmFrame* f, int reason) {
    if (reason == 2) return 1;
    auto* r = vmFrameDataAs<DefineFontStep>(f);
    if (r->font) r->font->release();
    r->font = nullptr;
    VmContext* ctx = f->ctx;
    // Both modes are reduced to yes or no before comparing, so the mode is switched back only if
    // it really differs. This also runs when the definition failed, so the caller isn't left in
    // global mode.
    if ((ctx->allocMode != 0) != (r->entryMode != 0)) vmSetGlobalMode(ctx, r->entryMode ? 1 : 0);
    return 1;
}

// Pushes, from the bottom up, XUID or null, restricted flag, face, page counter, font data and
// key, then the procedure's executable name, which opExec runs. That makes the seven slots
// reserved here. Until the XUID is pushed it is owned by this function, so the early returns
// before that have to release it.
int pushDefinitionOperands(VmContext* ctx, DefineFontStep* r) {
    int64_t counter = 0;
    if (const int e = pageCounterValue(ctx, &counter)) return e;
    if (ctx->top + 7 > ctx->limit && !vmGrowOperandStack(ctx, 7)) return E_stackoverflow;
    // Without PDF or PostScript output no XUID is made and the procedure gets null in its place.
    const bool output = (r->paintFlags & (DOM_PAINT_PDFOUT | DOM_PAINT_PSOUT)) != 0;
    VmValue xuid = VM_NULL;
    if (output) {
        xuid = domMakeFontXUID(ctx, r->font, uint32_t(r->face), 0);
        if (vmIsCode(xuid)) return int(xuid);
        // With a cidHash the operand becomes a two-element array: the XUID made with hash 0 first,
        // the one made with the cidHash second. The array takes over both references, so from then
        // on releasing xuid covers the pair.
        if (r->cidHash) {
            const VmValue second = domMakeFontXUID(ctx, r->font, uint32_t(r->face), r->cidHash);
            if (vmIsCode(second)) {
                objRelease(ctx, xuid);
                return int(second);
            }
            VmArray* pair = vmNewArray(ctx, 2, ctx->allocMode ? 1 : 0);
            if (!pair) {
                objRelease(ctx, xuid);
                objRelease(ctx, second);
                return E_VMerror;
            }
            pair->elems[0] = xuid;
            pair->elems[1] = second;
            xuid = vmVal(pair);
        }
    }
    bool restricted = false;
    // If restricted fonts are allowed, the font isn't asked at all and false is pushed even for a
    // restricted one. Type 3 fonts skip the question too.
    if (!r->allowRestricted && r->font->getFontType() == eDOMFontOpenType) {
        if (const int e = domGuard(ctx, E_invalidfont, [&] {
                restricted = domFontIsRestricted(r->font, uint32_t(r->face));
                return 0;
            })) {
            if (vmIsHeap(xuid)) objRelease(ctx, xuid);
            return e;
        }
        // Under DOM_PAINT_PDFX a restricted font ends the definition with a message and
        // E_typecheck. Otherwise the procedure merely learns of it through the boolean operand.
        if (restricted && (r->paintFlags & DOM_PAINT_PDFX)) {
            if (vmIsHeap(xuid)) objRelease(ctx, xuid);
            static const char kAbort[] = "%%[ Restricted font encountered - Aborting ]%%\n";
            osWriteMessage(ctx, kAbort, sizeof kAbort - 1);
            return E_typecheck;
        }
    }
    vmPush(ctx, xuid);
    vmPush(ctx, restricted ? VM_TRUE : VM_FALSE);
    vmPush(ctx, vmInt(r->face));
    if (const int e = pushInteger(ctx, counter)) return e;
    if (const int e = domPushFont(ctx, r->font)) return e;
    uint64_t key = 0;
    if (const int e = domFontKey(r->font, uint32_t(r->face), &key)) return e;
    // The key takes the same form here as in domLookupFontPtrMap, so an entry the procedure stores
    // under this operand is found again by the lookup.
    vmPush(ctx, domFontKeyValue(key));
    vmPush(ctx, r->procedure);
    return opExec(ctx, nullptr);
}

VmValue defineFontStep(VmFrame* f) {
    VmContext* ctx = f->ctx;
    auto* r = vmFrameDataAs<DefineFontStep>(f);
    for (;;) {
        switch (r->stage) {
        case 0:
            r->stage = 1;
            r->entryMode = ctx->allocMode;
            // The XUID arrays and the font data string take their VM from the current allocation
            // mode. Switching to global first keeps them out of local VM, whose contents a
            // PostScript restore rolls back.
            if (!ctx->allocMode)
                if (const int e = vmSetGlobalMode(ctx, 1)) return VmValue(e);
            break;
        case 1: {
            r->stage = 2;
            if (const int e = pushDefinitionOperands(ctx, r)) return VmValue(e);
            break;
        }
        case 2: return 0;
        default: domUnknownStage("domDefineFontFetch", __LINE__);
        }
    }
}

// The 32-bit halves as interpreter integers (signed, as PostScript keeps them).
int64_t half(uint64_t v, bool high) { return int64_t(int32_t(uint32_t(high ? v >> 32 : v))); }

// Stores the high half at index at and the low half after it. For example, 0x00000001FFFFFFFF
// becomes 1 and -1. A half that can't be made into an integer is stored as 0.
void putIntPair(VmContext* ctx, VmArray* a, int at, uint64_t v) {
    VmValue hi, lo;
    if (vmMakeInteger(ctx, half(v, true), &hi)) hi = vmInt(0);
    if (vmMakeInteger(ctx, half(v, false), &lo)) lo = vmInt(0);
    a->elems[at] = hi;
    a->elems[at + 1] = lo;
}

// The type is tested first because the elements come from a dictionary that PostScript code can
// fill with anything.
bool sameInt(VmValue v, int64_t want) { return vmIsInteger(v) && vmIntValue(v) == want; }

}  // namespace

// Runs eight bytes that identify the font and then the four bytes of the face through one running
// hash, so faces 0 and 1 of the same font get separate keys. OpenType fonts contribute their
// computed hash, Type 3 fonts their unique ID. Other types are refused, and *key is written only
// on success.
int domFontKey(IDOMFont* font, uint32_t face, uint64_t* key) {
    if (!font) return E_invalidfont;
    uint64_t h = 0;
    const int32_t type = font->getFontType();
    if (type == eDOMFontOpenType) {
        auto* hashable = dynamic_cast<IDOMHashable*>(font);
        uint64_t fontHash = 0;
        if (!hashable || !hashable->computeHash(fontHash)) return E_undefined;
        hashData64(&fontHash, 8, &h);
    } else if (type == eDOMFontType3) {
        auto* t3 = dynamic_cast<IDOMType3Font*>(font);
        if (!t3) return E_invalidfont;
        const uint64_t id = t3->getUniqueID();
        hashData64(&id, 8, &h);
    } else {
        return E_invalidfont;
    }
    hashData64(&face, 4, &h);
    *key = h;
    return 0;
}

// A key that can't be computed, a missing map and an SDK exception all end as VM_EMPTY, just like
// a font not yet defined. Callers therefore can't tell an error from an absent entry. The value
// found is not given an extra reference.
VmValue domLookupFontPtrMap(VmContext* ctx, IDOMFont* font, uint32_t face) {
    uint64_t key = 0;
    int e = 0;
    try {
        e = domFontKey(font, face, &key);
    } catch (const IKPLError& error) {
        domConvertSdkError(ctx, error, E_undefined);
        return VM_EMPTY;
    }
    if (e) return VM_EMPTY;
    const VmValue map = fontPtrMap(ctx);
    if (map == VM_EMPTY) return VM_EMPTY;
    return dictGet(ctx, vmDictOf(map), domFontKeyValue(key));
}

int domDefineAndSetFont(VmContext* ctx, IDOMFont* font, double emSize, uint32_t face, bool sideways,
                        DomDefineFontProc define) {
    const VmValue entry = domLookupFontPtrMap(ctx, font, face);
    // An entry already in the map needs no definition and no step frame; domsetfont is started
    // directly.
    if (entry != VM_EMPTY) return setFoundFont(ctx, entry, emSize, sideways);
    int error = 0;
    auto* r = static_cast<DefineAndSetStep*>(
        domPushStep(ctx, defineAndSetStep, defineAndSetCleanup, sizeof(DefineAndSetStep), &error));
    if (!r) return error;
    // The frame outlives this call, so it holds its own reference to the font, which
    // defineAndSetCleanup releases.
    font->addRef();
    r->font = font;
    r->face = face;
    r->sideways = sideways;
    r->emSize = emSize;
    r->define = define;
    return VM_PUSHED;
}

int domDefineFont(VmContext* ctx, IDOMFont* font, int32_t face, uint64_t cidHash, const char* procedure) {
    // A negative face is refused because the key, the XUID and the restriction test later take it
    // as unsigned.
    if (!font || !procedure || face < 0) return E_undefined;
    DomAdapterState* s = domAdapterStateOf(ctx);
    if (!s) return E_undefined;
    const VmValue name = nameFromCString(ctx, procedure);
    if (vmIsCode(name)) return int(name);
    int error = 0;
    auto* r = static_cast<DefineFontStep*>(
        domPushStep(ctx, defineFontStep, defineFontCleanup, sizeof(DefineFontStep), &error));
    if (!r) return error;
    font->addRef();
    r->font = font;
    r->face = face;
    r->paintFlags = s->paintFlags;
    r->allowRestricted = s->allowRestrictedFonts;
    // Without the executable bit the name would be a literal, and opExec would leave it as an
    // operand instead of running the procedure.
    r->procedure = name | VM_EXECBIT;
    r->cidHash = cidHash;
    // Set here although stage 0 sets it again: the cleanup compares it with the current mode, and
    // a frame dropped before its first step must not cause a switch.
    r->entryMode = ctx->allocMode;
    return VM_PUSHED;
}

bool domFontIsRestricted(IDOMFont* font, uint32_t face) {
    auto* ot = dynamic_cast<IDOMFontOpenType*>(font);
    if (!ot) return false;
    const uint16_t fs = ot->getFsType(face);
    // The low four bits must equal 2 exactly, so 0x0002 is restricted, while 0x0006 is not, as a
    // more permissive bit is set beside it. Bit 0x200, which allows only bitmaps to be embedded,
    // counts as restricted whatever the low bits say: 0x0204 gives true.
    return (fs & 0xF) == 2 || (fs & 0x200) != 0;
}

// Builds nine integers: two fixed tags, the font key in two halves, a generation, the discard
// passes in two halves and the cidHash in two halves. If the font is already defined with a
// matching XUID, the answer is a copy with the generation raised by one; otherwise a new array
// starts at generation 0. The caller owns the result, or gets an error code in its place.
VmValue domMakeFontXUID(VmContext* ctx, IDOMFont* font, uint32_t face, uint64_t cidHash) {
    DomAdapterState* s = domAdapterStateOf(ctx);
    if (!s) return VmValue(E_undefined);
    uint64_t key = 0;
    if (const int e = domFontKey(font, face, &key)) return VmValue(e);
    constexpr int64_t kT = 0x74756c6e, kO = 0x6f72766f;  // "tuln", "orvo"
    const VmValue entry = domLookupFontPtrMap(ctx, font, face);
    if (entry != VM_EMPTY) {
        // An entry has to be a two-element array with the font's dictionary second. Anything else
        // is an error and not a reason to start afresh.
        if (!vmIsType(entry, VT_ARRAY) || vmArr(entry)->h.length != 2 ||
            !vmIsType(vmArr(entry)->elems[1], VT_DICT))
            return VmValue(E_typecheck);
        const VmValue old = dictGetSysName(ctx, vmDictOf(vmArr(entry)->elems[1]), SN_XUID);
        if (vmIsType(old, VT_ARRAY) && vmArr(old)->h.length == 9) {
            const VmValue* x = vmArr(old)->elems;
            // Elements 2 and 3 aren't compared, since the entry was found under that very key. If
            // the passes or the cidHash differ, the old XUID is passed over and a new one is built
            // below.
            if (sameInt(x[0], kT) && sameInt(x[1], kO) && vmIsInteger(x[4]) &&
                sameInt(x[5], half(s->discardPasses, true)) && sameInt(x[6], half(s->discardPasses, false)) &&
                sameInt(x[7], half(cidHash, true)) && sameInt(x[8], half(cidHash, false))) {
                // The old array still belongs to the defined font, so the raised generation goes
                // into a copy.
                const VmValue copy = objDeepCopySameVM(ctx, old);
                if (!vmIsType(copy, VT_ARRAY)) return vmIsCode(copy) ? copy : VmValue(E_VMerror);
                VmValue generation;
                if (vmMakeInteger(ctx, vmIntValue(x[4]) + 1, &generation)) {
                    objRelease(ctx, copy);
                    return VmValue(E_VMerror);
                }
                // The new integer exists before the old one is released, so a failure above never
                // leaves the copy with a released element.
                objRelease(ctx, vmArr(copy)->elems[4]);
                vmArr(copy)->elems[4] = generation;
                return copy;
            }
        }
    }
    VmArray* a = vmNewArray(ctx, 9, ctx->allocMode ? 1 : 0);
    if (!a) return VmValue(E_VMerror);
    VmValue t, o;
    if (vmMakeInteger(ctx, kT, &t) || vmMakeInteger(ctx, kO, &o)) {
        objRelease(ctx, vmVal(a));
        return VmValue(E_VMerror);
    }
    a->elems[0] = t;
    a->elems[1] = o;
    putIntPair(ctx, a, 2, key);
    a->elems[4] = vmInt(0);
    putIntPair(ctx, a, 5, s->discardPasses);
    putIntPair(ctx, a, 7, cidHash);
    return vmVal(a);
}

// Leaves exactly one operand on success: a rewound temporary file for an OpenType font when there
// is a %temp% device, otherwise a string. Type 3 data always goes as a string.
int domPushFont(VmContext* ctx, IDOMFont* font) {
    if (ctx->top + 1 > ctx->limit && !vmGrowOperandStack(ctx, 1)) return E_stackoverflow;
    shared_ptr<IInputStream> stream;
    try {
        stream = font->getFontStream();
    } catch (const IKPLError& error) {
        return domConvertSdkError(ctx, error, E_invalidfont);
    }
    if (!stream) {
        reportWarningMessage("domPushFont", "Couldn't get the font data stream!");
        return E_typecheck;
    }
    const bool openType = font->getFontType() == eDOMFontOpenType;
    std::vector<uint8_t> bytes;
    VmValue file = VM_NULL;
    char name[128] = {0};
    try {
        if (openType) {
            auto* hashable = dynamic_cast<IDOMHashable*>(font);
            uint64_t hash = 0;
            if (!hashable || !hashable->computeHash(hash)) {
                reportWarningMessage("domPushFont", "Could not hash opentype font!");
                return E_ioerror;
            }
            // The doubled percent signs are printf escapes: hash 0x1a2b gives "%temp%font-1a2b".
            // The face isn't part of the name, so the faces of one font share it.
            std::snprintf(name, sizeof name, "%%temp%%font-%" PRIx64, hash);
            // An instance without a temporary device hands the data over as a string.
            if (fsFindDevice(ctx, "%temp%")) {
                file = fsOpenFile(ctx, name, FM_READ | FM_WRITE | FM_CREATE | FM_TRUNCATE, 0666);
                if (vmIsCode(file)) return int(file);
            }
        }
        if (!stream->tryOpen()) {
            if (vmIsHeap(file)) objRelease(ctx, file);
            if (!openType) reportWarningMessage("domPushFont", "Could not load font stream!");
            return E_ioerror;
        }
        uint8_t block[1024];
        // Zero ends the data and a negative count is a failure. Error exits from this loop close
        // the stream and release the file, if there is one.
        for (;;) {
            const int32_t n = stream->read(block, sizeof block);
            if (n == 0) break;
            if (n < 0) {
                stream->close();
                if (vmIsHeap(file)) objRelease(ctx, file);
                if (!openType) reportWarningMessage("domPushFont", "Could not load font stream!");
                return E_ioerror;
            }
            if (vmIsHeap(file)) {
                if (const int e = fileWriteBytes(ctx, file, block, n)) {
                    stream->close();
                    objRelease(ctx, file);
                    return e;
                }
            } else {
                bytes.insert(bytes.end(), block, block + n);
            }
        }
        stream->close();
    } catch (const IKPLError& error) {
        if (vmIsHeap(file)) objRelease(ctx, file);
        return domConvertSdkError(ctx, error, E_invalidfont);
    }
    if (vmIsHeap(file)) {
        // After writing, the position is at the end of the file; without the rewind a reader would
        // get no data.
        if (const int e = fileRewind(ctx, vmFileOf(file))) {
            objRelease(ctx, file);
            return e;
        }
        if (FontFiles* files = fontFilesOf(ctx, true)) {
            bool known = false;
            // The same font can come by more than once, for another face for instance, and its
            // name should be listed once.
            for (const std::string& n : files->names) known = known || n == name;
            if (!known) files->names.emplace_back(name);
        }
        vmPush(ctx, file);
        return 0;
    }
    // Empty data is refused for fonts other than OpenType; an empty OpenType stream still becomes
    // an empty string.
    if (!openType && bytes.empty()) {
        reportWarningMessage("domPushFont", "Empty font!");
        return E_typecheck;
    }
    if (font->getFontType() == eDOMFontType3 && !domIssueType3Handle(ctx, font, bytes.data(), bytes.size()))
        reportWarningMessage("domPushFont", "The Type 3 font names no handle for its glyphs");
    VmString* s = vmNewStringFrom(ctx, bytes.data(), bytes.size(), ctx->allocMode ? 1 : 0);
    if (!s) return E_VMerror;
    vmPush(ctx, vmVal(s));
    return 0;
}

// The results of the deletions are ignored, so one file that can't be removed doesn't keep the
// others. Clearing the pointer makes a second call do nothing and lets a later font start a new
// list.
void domRemoveFontFiles(VmContext* ctx) {
    DomAdapterState* s = domAdapterStateOf(ctx);
    if (!s || !s->fontFiles) return;
    auto* files = static_cast<FontFiles*>(s->fontFiles);
    for (const std::string& n : files->names) fsDeleteFile(ctx, n.c_str());
    delete files;
    s->fontFiles = nullptr;
}

// Recognises the subset tag of PDF font names, six capital letters and a plus sign, in the
// PostScript name. "ABCDEF+X" is the shortest that passes; "ABCDEF+" has no name after the tag and
// "ABCDe1+X" has a wrong letter. If the name can't be asked for, the font counts as not being a
// subset.
bool domFontIsSubset(VmContext* ctx, IDOMFont* font, uint32_t face) {
    auto* ot = dynamic_cast<IDOMFontOpenType*>(font);
    IKPLClassFactory* factory = domJobGetClassFactory(ctx);
    if (!ot || !factory) return false;
    const shared_ptr<IFontLibrary> library = IFontLibrary::create(factory);
    if (!library) return false;
    KPLSysString ps, full;
    library->getFaceNames(shared_ptr<IDOMFontSource>(ot), ps, full, face);
    if (ps.size() < 8 || ps[6] != '+') return false;
    for (int i = 0; i < 6; ++i)
        if (ps[size_t(i)] < 'A' || ps[size_t(i)] > 'Z') return false;
    return true;
}

// Answers true only together with a name in *name under which the output can refer to the font.
// Every doubt, such as a missing library or name, gives false, which means embedding. For a font
// that isn't OpenType, *name isn't even cleared.
bool shouldFontNotBeEmbedded(VmContext* ctx, IDOMFont* font, uint32_t face, KPLSysString* name) {
    auto* ot = dynamic_cast<IDOMFontOpenType*>(font);
    if (!ot) {
        reportWarningMessage("shouldFontNotBeEmbedded", "Not an opentype?");
        return false;
    }
    name->clear();
    DomAdapterState* s = domAdapterStateOf(ctx);
    if (!s) return false;
    // The source's flags: not to be embedded in PDF, not in PostScript output.
    const bool notInPdf = ot->getSourceFlag1(), notInPs = ot->getSourceFlag2();
    // A flag counts only for its own kind of output: with PDF output alone, a font flagged just
    // for PostScript is still embedded.
    const bool candidate =
        ((s->paintFlags & DOM_PAINT_PDFOUT) && notInPdf) || ((s->paintFlags & DOM_PAINT_PSOUT) && notInPs);
    if (!candidate) return false;
    KPLSysString resident = ot->getName();
    if (resident.empty()) {
        IKPLClassFactory* factory = domJobGetClassFactory(ctx);
        if (!factory) {
            reportWarningMessage("shouldFontNotBeEmbedded", "Could not get class factory!");
            return false;
        }
        const shared_ptr<IFontLibrary> library = IFontLibrary::create(factory);
        if (!library) {
            reportWarningMessage("shouldFontNotBeEmbedded", "Could not get the font library!");
            return false;
        }
        KPLSysString ps, full;
        library->getFaceNames(shared_ptr<IDOMFontSource>(ot), ps, full, face);
        // Only the PostScript name is used, but a font without a full name is turned down as well.
        if (ps.empty() || full.empty()) return false;
        resident = ps;
    }
    *name = resident;
    return !name->empty();
}

}  // namespace KPL
