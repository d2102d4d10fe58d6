// Spot colorant equivalents: the table and the staged capture.
//
// The capture runs setcolor on a private copy of the colour record, inside a
// gsave, so that tint transforms may change the graphics state and the
// current colour and its devices see nothing of the work.
#include "xlatcolorants.h"

#include <cstring>

#include "colour.h"
#include "colourops.h"
#include "devices.h"
#include "graphics.h"
#include "vmcore.h"
#include "vmnames.h"
#include "vmsysnamesidx.h"

namespace {

// Flags of a space whose underlying colour space is element 1 of its array; start unwraps such a
// space, and a Colorants entry that carries one is not used as a plain Separation.
constexpr uint32_t kSecondElement = FAM_INDEXED | FAM_PATTERN;

// A non-array or an index out of range gives VM_EMPTY, so calls can be nested without checks:
// arrayAt(arrayAt(space, 1), i) on a malformed space just ends in VM_EMPTY. A caller that keeps
// the element takes its own reference, as start does.
VmValue arrayAt(VmValue v, int i) {
    if (!vmIsType(v, VT_ARRAY) || i < 0 || vmObj(v)->length <= i) return VM_EMPTY;
    return objArrayGet(vmArr(v), i);
}

// The bytes of a name or string; false for anything else.
bool textOf(VmValue v, const char** text, size_t* length) {
    if (vmIsType(v, VT_STRING)) {
        *text = reinterpret_cast<const char*>(vmStr(v)->chars);
        *length = size_t(vmObj(v)->length);
        return true;
    }
    const VmValue l = vmLiteral(v);
    if (vmIsName(l)) {
        *text = nameText(l);
        *length = nameLength(l);
        return true;
    }
    return false;
}

// Compares the literal values first, then the system indexes, then the bytes. The last test lets
// the string (Gold) match the name Gold. Values that are neither names nor strings match only when
// they are identical.
bool sameName(VmContext* ctx, VmValue a, VmValue b) {
    if (a == b || vmLiteral(a) == vmLiteral(b)) return true;
    const VmValue la = vmLiteral(a), lb = vmLiteral(b);
    if (vmIsName(la) && vmIsName(lb)) {
        const int ia = nameSystemIndex(ctx, la);
        if (ia > 0 && ia == nameSystemIndex(ctx, lb)) return true;
    }
    const char *ta, *tb;
    size_t na, nb;
    if (!textOf(a, &ta, &na) || !textOf(b, &tb, &nb)) return false;
    // Two empty texts are equal without a call to memcmp, whose pointers must be valid even for a
    // length of zero.
    return na == nb && (na == 0 || std::memcmp(ta, tb, na) == 0);
}

// A linear search that returns the position of the first match. A null table gives -1 whatever the
// count says.
int findEntry(VmContext* ctx, const ColorantEntry* table, int32_t count, VmValue name) {
    if (!table) return -1;
    for (int32_t i = 0; i < count; ++i)
        if (sameName(ctx, table[i].name, name)) return i;
    return -1;
}

// A colorant name as the colour code keys it: strings become names.
VmValue normalName(VmContext* ctx, VmValue v) {
    if (vmIsType(v, VT_STRING)) return nameIntern(ctx, vmStr(v)->chars, size_t(vmObj(v)->length));
    const VmValue l = vmLiteral(v);
    // The error travels as a VmValue, so a caller must test the result with vmIsCode before using
    // it as a name.
    return vmIsName(l) ? l : VmValue(E_typecheck);
}

// A value that cannot be a name counts as no process colorant. The table functions ask with family
// 0, the DeviceN walk with the family of the work record.
bool processName(VmContext* ctx, VmValue name, uint32_t family) {
    const VmValue key = normalName(ctx, name);
    if (vmIsCode(key)) return false;
    return colourIsProcessColorant(ctx, key, family) != 0;
}

// --- The staged procedure -----------------------------------------------------------------------

struct CaptureState {
    // Copied before setcolor runs, because its device values are the fallback for a component
    // without a better equivalent. Its space carries no reference of its own, unlike those of work
    // and sub.
    ColourRecord original;  // the colour as it was handed over (its device values, flags and space)
    ColourRecord work;      // the record setcolor runs on
    ColourRecord sub;       // a Colorants Separation of a DeviceN component
    // The address of the caller's pointer, not the array itself: colorantTableAdd replaces the
    // array, so the current one must be read through this each time.
    ColorantEntry** table;
    int32_t* count;
    ColourRecord* record;   // the caller's record: its working byte
    DeviceNode* node;
    void* arrays;           // the work record's component arrays
    int32_t resend;
    int32_t component;      // the DeviceN component in hand
    uint8_t savedWorking;
    // Like marked, this is raised only after its change has been made, so that undo reverses
    // exactly what start got done.
    uint8_t gsaved;
    uint8_t marked;
    uint8_t done;
};

// The frame owns the state behind s; captureControl frees it.
struct CaptureFrame {
    int32_t stage;
    int32_t spare;
    CaptureState* s;
};

// A Separation goes through START, SEPARATION_SET, SEPARATION_STORE and END. A DeviceN colour goes
// through START and DEVICEN_ADD, then alternates between DEVICEN_NEXT and one of the two STORE
// stages until no component is left, and ends at END.
enum : int32_t {
    ST_START,
    ST_SEPARATION_SET,
    ST_SEPARATION_STORE,
    ST_DEVICEN_ADD,
    ST_DEVICEN_NEXT,
    ST_DEVICEN_STORE_WORK,
    ST_DEVICEN_STORE_SUB,
    ST_END,
    ST_FINISHED,
};

// Puts back what the start changed; idempotent (the end and the clean-up of an error both call it).
int undo(VmContext* ctx, CaptureState* s) {
    if (s->marked) {
        s->marked = 0;
        colorantWorkingByte(s->record) = s->savedWorking;
    }
    int e = 0;
    if (s->gsaved) {
        // Cleared before the restore, so that a failing gsRestore is not attempted again by the
        // clean-up.
        s->gsaved = 0;
        e = gsRestore(ctx);
    }
    return e;
}

// Works for a capture that stopped at any stage: undo looks at its flags, sub.space starts as
// VM_NULL and arrays stays null until allocated. The undo must come first, since it needs the
// state that is freed last.
void releaseState(VmContext* ctx, CaptureState* s) {
    if (!s) return;
    undo(ctx, s);
    objRelease(ctx, s->work.space);
    objRelease(ctx, s->sub.space);
    if (s->arrays) memFree(ctx, s->arrays);
    memFree(ctx, s);
}

// Code 2 leaves the state alone; other codes release it. Clearing d->s makes a repeated call
// harmless, because releaseState accepts null.
int captureControl(VmFrame* f, int code) {
    if (code == 2) return 1;
    auto* d = vmFrameDataAs<CaptureFrame>(f);
    releaseState(f->ctx, d->s);
    d->s = nullptr;
    return 1;
}

// Component arrays of the work record built from the space, so that the
// caller's record is never written.
int makeComponentArrays(VmContext* ctx, CaptureState* s) {
    ColourRecord& w = s->work;
    const VmValue names = arrayAt(w.space, 1);
    if (!vmIsType(names, VT_ARRAY)) return E_typecheck;
    const int n = vmObj(names)->length;
    if (n < 1 || n > 65535) return E_rangecheck;
    // One block holds four arrays, widest elements first so that each is aligned. With 3
    // components the names take bytes 0 to 23, tints start at 24, tints16 at 36 and
    // transferredTints at 42, 48 bytes in all.
    const size_t bytes = size_t(n) * (sizeof(VmValue) + sizeof(float) + 2 * sizeof(uint16_t));
    auto* block = static_cast<uint8_t*>(memAllocZero(ctx, bytes));
    if (!block) return E_VMerror;
    // The state owns the block from here on, so the error return in the loop below can leave it to
    // releaseState.
    s->arrays = block;
    w.colorantCount = uint16_t(n);
    w.names = reinterpret_cast<VmValue*>(block);
    w.tints = reinterpret_cast<float*>(block + size_t(n) * sizeof(VmValue));
    w.tints16 = reinterpret_cast<uint16_t*>(block + size_t(n) * (sizeof(VmValue) + sizeof(float)));
    w.transferredTints = w.tints16 + n;
    bool allProcess = true;
    for (int i = 0; i < n; ++i) {
        const VmValue nm = normalName(ctx, arrayAt(names, i));
        if (vmIsCode(nm)) return int(nm);
        w.names[i] = nm;
        if (colourProcessIndex(ctx, nm) < 0) allProcess = false;
        w.tints[i] = 1.0f;
    }
    // The equivalent comes from the tint transform, whatever the device paints.
    w.someColorantMissing = 1;
    w.allProcess = allProcess;
    w.tableBorrowed = 1;
    // Only a five-element space carries attributes. The value is borrowed from work.space and
    // stays valid as long as that space is held.
    w.attributes = vmObj(w.space)->length == 5 ? arrayAt(w.space, 4) : VM_NULL;
    return 0;
}

// Takes the gsave first and sets each flag directly after its change. A failure further down
// returns without cleaning up, as releaseState undoes the finished steps through those flags.
int start(VmContext* ctx, CaptureState* s) {
    if (int e = gsSave(ctx)) return e;
    s->gsaved = 1;
    s->savedWorking = colorantWorkingByte(s->record);
    colorantWorkingByte(s->record) = 1;
    s->marked = 1;
    ColourRecord& w = s->work;
    if (w.family & kSecondElement) {
        const VmValue inner = arrayAt(w.space, 1);
        if (inner == VM_EMPTY) return E_typecheck;
        // The inner space is referenced before the outer one is released, because the outer array
        // may hold the only other reference to it.
        objAddRef(inner);
        objRelease(ctx, w.space);
        w.space = inner;
    }
    w.family &= ~(kSecondElement | FAM_FORCE | FAM_ONESHOT);
    w.family |= FAM_NONOTIFY;
    w.pattern = VM_NULL;
    for (uint16_t& v : w.familyValues) v = kColourNotPainted;
    if (w.family & FAM_DEVICEN) return makeComponentArrays(ctx, s);
    return 0;
}

// The tint operands must already be on the stack, since the stack top is read at this call.
int pushSetcolor(VmContext* ctx, ColourRecord* r) { return colourPushSetcolor(ctx, r, colourStackTop(ctx), 0, 0); }

// The four values from DV_CYAN onwards are what colorantTableSet copies into an entry.
const uint16_t* cmykOf(const ColourRecord* r) { return r->deviceValues + DV_CYAN; }

// Stores the values of a name whose entry was made by this procedure (18 when the table lost it is no error).
void store(VmContext* ctx, CaptureState* s, VmValue name, const uint16_t* cmyk) {
    colorantTableSet(ctx, *s->table, *s->count, name, cmyk);
}

// A component named C, M, Y or K: its own ink full, the others none.
bool pureProcess(VmValue name, uint16_t* cmyk) {
    const char* t;
    size_t n;
    if (!textOf(name, &t, &n) || n != 1) return false;
    const char* inks = "CMYK";
    // strchr also finds the terminating zero of its text, so a name made of one zero byte is
    // excluded by the test of t[0]. For "M" the offset is 1, which gives kColourOne, 0,
    // kColourOne, kColourOne.
    const char* at = std::strchr(inks, t[0]);
    if (!at || !t[0]) return false;
    for (int i = 0; i < 4; ++i) cmyk[i] = kColourOne;
    cmyk[at - inks] = 0;
    return true;
}

// The next DeviceN component to capture: 0 when one was started (stage set), 1 when none is left.
int nextComponent(VmContext* ctx, CaptureState* s, CaptureFrame* d, int* result) {
    ColourRecord& w = s->work;
    const int n = w.colorantCount;
    const bool fiveElements = vmObj(w.space)->length == 5;
    const VmValue attrs = w.attributes;
    const VmValue colorants =
        vmIsType(attrs, VT_DICT) ? dictGet(ctx, vmDictOf(attrs), nameSystem(ctx, SN_Colorants)) : VM_EMPTY;
    for (; s->component < n; ++s->component) {
        const VmValue name = w.names[s->component];
        if (processName(ctx, name, w.family)) continue;
        const int at = findEntry(ctx, *s->table, *s->count, name);
        // Skips names that were never added to the table and those already known. A name that
        // occurs twice in the space is therefore captured once.
        if (at < 0 || (*s->table)[at].set) continue;
        if (!fiveElements) {
            // Sets this component to full tint and the others to none: for the second of three the
            // operands are 0 1 0. If push i fails, the i operands already pushed are taken off
            // again.
            for (int i = 0; i < n; ++i) {
                if (int e = vmPush(ctx, vmInt(i == s->component ? 1 : 0))) {
                    vmPop(ctx, i);
                    *result = e;
                    return 0;
                }
            }
            d->stage = ST_DEVICEN_STORE_WORK;
            *result = pushSetcolor(ctx, &w);
            return 0;
        }
        uint16_t cmyk[4];
        // Applies only when there is an attributes dictionary without a Colorants entry. If
        // Colorants exists, a component named C, M, Y or K is looked up there like any other.
        if (vmIsType(attrs, VT_DICT) && colorants == VM_EMPTY && pureProcess(name, cmyk)) {
            store(ctx, s, name, cmyk);
            continue;
        }
        const VmValue sep = vmIsType(colorants, VT_DICT) ? dictGet(ctx, vmDictOf(colorants), name) : VM_EMPTY;
        const int32_t family = sep == VM_EMPTY ? -1 : colourSpaceFamily(ctx, sep);
        if (family >= 0 && (uint32_t(family) & FAM_SEPARATION) && !(uint32_t(family) & kSecondElement)) {
            ColourRecord& sub = s->sub;
            objRelease(ctx, sub.space);
            // Starts as a copy of the work record, then gets its own space reference and null
            // array pointers, so that the component arrays keep a single owner. The space of an
            // earlier component was released just above.
            sub = w;
            objAddRef(sep);
            sub.space = sep;
            sub.family = uint32_t(family) | FAM_NONOTIFY;
            sub.colorantName = name;
            sub.colorantCount = 0;
            sub.names = nullptr;
            sub.tints = nullptr;
            sub.tints16 = nullptr;
            sub.transferredTints = nullptr;
            sub.attributes = VM_NULL;
            for (uint16_t& v : sub.familyValues) v = kColourNotPainted;
            if (int e = vmPush(ctx, vmInt(1))) {
                *result = e;
                return 0;
            }
            d->stage = ST_DEVICEN_STORE_SUB;
            *result = pushSetcolor(ctx, &sub);
            return 0;
        }
        // Nothing better is known of it: the colour's current device values.
        store(ctx, s, name, cmykOf(&s->original));
    }
    return 1;
}

// Runs stages in a loop until one pushes setcolor or ends. The next stage is set before the push,
// so that the step resumes at the matching STORE stage once setcolor has left its values in the
// record.
VmValue captureStep(VmFrame* f) {
    VmContext* ctx = f->ctx;
    auto* d = vmFrameDataAs<CaptureFrame>(f);
    CaptureState* s = d->s;
    for (;;) {
        switch (d->stage) {
        case ST_START:
            if (int e = start(ctx, s)) return VmValue(e);
            d->stage = (s->work.family & FAM_DEVICEN) ? ST_DEVICEN_ADD : ST_SEPARATION_SET;
            continue;
        case ST_SEPARATION_SET: {
            const VmValue name = normalName(ctx, s->work.colorantName);
            if (vmIsCode(name)) return name;
            s->work.colorantName = name;
            // A DeviceN test may have let the name in already, so it is added only when still new;
            // a second entry of the same name would never be found.
            if (colorantTableIsNew(ctx, *s->table, *s->count, name))
                if (int e = colorantTableAdd(ctx, s->table, s->count, name)) return VmValue(e);
            if (int e = vmPush(ctx, vmInt(1))) return VmValue(e);
            d->stage = ST_SEPARATION_STORE;
            return VmValue(pushSetcolor(ctx, &s->work));
        }
        case ST_SEPARATION_STORE:
            store(ctx, s, s->work.colorantName, cmykOf(&s->work));
            d->stage = ST_END;
            continue;
        case ST_DEVICEN_ADD:
            // All names are entered as unset before any is captured. The walk that follows tells
            // its remaining work by the set flag of the entries.
            for (int i = 0; i < s->work.colorantCount; ++i) {
                const VmValue name = s->work.names[i];
                if (colorantTableIsNew(ctx, *s->table, *s->count, name))
                    if (int e = colorantTableAdd(ctx, s->table, s->count, name)) return VmValue(e);
            }
            s->component = 0;
            d->stage = ST_DEVICEN_NEXT;
            continue;
        case ST_DEVICEN_NEXT: {
            int result = 0;
            if (nextComponent(ctx, s, d, &result)) {
                d->stage = ST_END;
                continue;
            }
            return VmValue(result);
        }
        case ST_DEVICEN_STORE_WORK:
        case ST_DEVICEN_STORE_SUB: {
            // The values come from whichever record setcolor ran on, but the name is always taken
            // from the work record. Only after the store may the component advance.
            const ColourRecord* from = d->stage == ST_DEVICEN_STORE_WORK ? &s->work : &s->sub;
            store(ctx, s, s->work.names[s->component], cmykOf(from));
            ++s->component;
            d->stage = ST_DEVICEN_NEXT;
            continue;
        }
        case ST_END: {
            // Set before the work, so that if sending the colour pushes a procedure, the next call
            // falls into the default case and ends instead of restoring and sending twice.
            d->stage = ST_FINISHED;
            if (int e = undo(ctx, s)) return VmValue(e);
            if (s->resend) {
                // Happens after undo, so the devices get the colour with the caller's graphics
                // state and working byte back in place. A chain that does not handle the call is
                // no error.
                const int e = devForwardSetColour(ctx, 0, s->node);
                if (e && e != VM_NOTHANDLED) return VmValue(e);
            }
            return 0;
        }
        default: return 0;
        }
    }
}

// Whether the colour names a colorant the table should learn.
bool wantsCapture(VmContext* ctx, const ColorantEntry* table, int32_t count, const ColourRecord* r) {
    if (r->family & FAM_SEPARATION) {
        // Anything but a string or name becomes VM_NULL, which means there is nothing to capture.
        const VmValue name = vmIsType(r->colorantName, VT_STRING) || vmIsName(vmLiteral(r->colorantName))
                                 ? r->colorantName
                                 : VM_NULL;
        return name != VM_NULL && colorantTableIsNew(ctx, table, count, name);
    }
    if (!(r->family & FAM_DEVICEN)) return false;
    if (r->names) {
        for (int i = 0; i < r->colorantCount; ++i)
            if (colorantTableIsNew(ctx, table, count, r->names[i])) return true;
        return false;
    }
    VmValue space = r->space;
    // A record without a names array is judged by its space; for an Indexed or Pattern space the
    // names sit one level deeper, in the underlying space.
    if (r->family & kSecondElement) space = arrayAt(space, 1);
    const VmValue names = arrayAt(space, 1);
    if (!vmIsType(names, VT_ARRAY)) return false;
    const int n = vmObj(names)->length;
    for (int i = 0; i < n; ++i) {
        const VmValue nm = arrayAt(names, i);
        if ((vmIsType(nm, VT_STRING) || vmIsName(vmLiteral(nm))) && colorantTableIsNew(ctx, table, count, nm))
            return true;
    }
    return false;
}

}  // namespace

int colorantTableIsNew(VmContext* ctx, const ColorantEntry* table, int32_t count, VmValue name) {
    const VmValue key = normalName(ctx, name);
    if (vmIsCode(key)) return 0;
    if (processName(ctx, key, 0)) return 0;
    if (!colourDeviceHasColorant(ctx, key, 0)) return 0;
    return findEntry(ctx, table, count, name) < 0 ? kColorantNoEquivalent : 0;
}

// Builds a larger array and swaps it in last, so on failure the caller's table and count are
// unchanged. Each call moves the array, and pointers into the old one become invalid.
int colorantTableAdd(VmContext* ctx, ColorantEntry** table, int32_t* count, VmValue name) {
    if (*count < 0 || *count >= (1 << 24)) return E_VMerror;
    auto* grown = static_cast<ColorantEntry*>(memAlloc(ctx, sizeof(ColorantEntry) * size_t(*count + 1)));
    if (!grown) return E_VMerror;
    // A string name is kept as a copy in global memory: the table lives for
    // the job, and a restore takes the job's strings away whatever their
    // references.
    VmValue kept = name;
    if (vmIsType(name, VT_STRING)) {
        kept = objDeepCopy(ctx, name);
        if (vmIsCode(kept)) {
            memFree(ctx, grown);
            return E_VMerror;
        }
    } else {
        objAddRef(name);
    }
    if (*count) std::memcpy(grown, *table, sizeof(ColorantEntry) * size_t(*count));
    ColorantEntry& e = grown[*count];
    e.set = 0;
    e.name = kept;
    // Placeholder values meaning no ink; colorantTableGet does not hand them out while set is 0.
    for (uint16_t& v : e.cmyk) v = kColourOne;
    if (*table) memFree(ctx, *table);
    *table = grown;
    ++*count;
    return 0;
}

int colorantTableSet(VmContext* ctx, ColorantEntry* table, int32_t count, VmValue name, const uint16_t* cmyk) {
    if (processName(ctx, name, 0)) return kColorantNoEquivalent;
    const int at = findEntry(ctx, table, count, name);
    if (at < 0) return kColorantNoEquivalent;
    std::memcpy(table[at].cmyk, cmyk, sizeof table[at].cmyk);
    table[at].set = 1;
    return 0;
}

int colorantTableGet(VmContext* ctx, const ColorantEntry* table, int32_t count, VmValue name, uint16_t* cmyk) {
    if (processName(ctx, name, 0)) return kColorantNoEquivalent;
    const int at = findEntry(ctx, table, count, name);
    // An entry that was added but not yet captured answers like a missing one, and cmyk is left
    // untouched.
    if (at < 0 || !table[at].set) return kColorantNoEquivalent;
    std::memcpy(cmyk, table[at].cmyk, sizeof table[at].cmyk);
    return 0;
}

// An entry that exists already is overwritten with the new values. A process colorant, or a name
// the device cannot render and the table lacks, is not added and gives 18.
int colorantTableNote(VmContext* ctx, ColorantEntry** table, int32_t* count, VmValue name, const uint16_t* cmyk) {
    if (colorantTableIsNew(ctx, *table, *count, name))
        if (int e = colorantTableAdd(ctx, table, count, name)) return e;
    return colorantTableSet(ctx, *table, *count, name, cmyk);
}

// Each entry owns one reference to its name, released before the array goes. The pointer and count
// are reset, so a second call does nothing.
void colorantTableFree(VmContext* ctx, ColorantEntry** table, int32_t* count) {
    if (*table) {
        for (int32_t i = 0; i < *count; ++i) objRelease(ctx, (*table)[i].name);
        memFree(ctx, *table);
    }
    *table = nullptr;
    *count = 0;
}

ColorantEntry* colorantTableCopy(VmContext* ctx, const ColorantEntry* table, int32_t count) {
    if (!table || count <= 0) return nullptr;
    auto* copy = static_cast<ColorantEntry*>(memAlloc(ctx, sizeof(ColorantEntry) * size_t(count)));
    if (!copy) return nullptr;
    std::memcpy(copy, table, sizeof(ColorantEntry) * size_t(count));
    // The byte copy duplicated the name values but not their references; without this, freeing
    // both tables would release each name twice.
    for (int32_t i = 0; i < count; ++i) objAddRef(copy[i].name);
    return copy;
}

int colorantDefineCustomColour(VmContext* ctx, ColorantEntry** table, int32_t* count, VmValue name, VmValue amounts) {
    if (!vmIsType(name, VT_STRING) && !vmIsName(vmLiteral(name))) return E_typecheck;
    if (!vmIsType(amounts, VT_ARRAY) || vmObj(amounts)->length != 4) return E_typecheck;
    uint16_t cmyk[4];
    for (int i = 0; i < 4; ++i) {
        float x;
        if (!objGetFloat(arrayAt(amounts, i), &x)) return E_typecheck;
        // Written as a negated range test so that a NaN is rejected too.
        if (!(x >= 0 && x <= 1)) return E_rangecheck;
        // Turns an ink amount into the stored scale, rounded to nearest: 1 gives 0, 0 gives 65534
        // and 0.25 gives 49151.
        cmyk[i] = uint16_t((1.0f - x) * 65534.0f + 0.5f);
    }
    const int e = colorantTableNote(ctx, table, count, name, cmyk);
    // A name the table does not take, such as a process colorant, is accepted silently.
    return e == kColorantNoEquivalent ? 0 : e;
}

// Only prepares the state and pushes the frame; the capture itself runs later. The record must
// therefore stay in place as long as the table, because start and undo write its working byte.
int colorantCaptureEquivalents(VmContext* ctx, ColorantEntry** table, int32_t* count, ColourRecord* record, int kind,
                               int resend, DeviceNode* node) {
    if (kind == 1 || !record || !table || !count) return 0;
    if (!wantsCapture(ctx, *table, *count, record)) return 0;
    auto* s = static_cast<CaptureState*>(memAllocZero(ctx, sizeof(CaptureState)));
    if (!s) return E_VMerror;
    s->original = *record;
    s->work = *record;
    // The copied pointers belong to the caller's record. They are cleared so that setcolor on the
    // work record cannot write through them; makeComponentArrays supplies separate ones.
    s->work.names = nullptr;
    s->work.tints = nullptr;
    s->work.tints16 = nullptr;
    s->work.transferredTints = nullptr;
    objAddRef(s->work.space);
    s->sub.space = VM_NULL;
    s->table = table;
    s->count = count;
    s->record = record;
    s->node = node;
    s->resend = resend;
    VmFrame* f = vmPushFrameNamed(ctx, captureStep, captureControl, 0, SN_setcolor, sizeof(CaptureFrame));
    if (vmFrameFailed(f)) {
        // The frame does not own the state yet, so it is freed by hand. Nothing has been saved or
        // marked at this point, which leaves just the space reference to give back.
        objRelease(ctx, s->work.space);
        memFree(ctx, s);
        return vmFrameCode(f) == E_execstackoverflow ? E_execstackoverflow : E_VMerror;
    }
    auto* d = vmFrameDataAs<CaptureFrame>(f);
    d->stage = ST_START;
    d->spare = 0;
    d->s = s;
    return VM_PUSHED;
}
