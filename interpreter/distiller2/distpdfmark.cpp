// The pdfmark dispatcher: the operands above the mark are taken off the
// stack, the mark name picks its handler from the table, and page-level
// marks are dropped inside embedded pages. Marked content (MP, BMC, DP, BDC,
// EMC), the structure marks that only warn, document information and the
// crop boxes of PAGE and PAGES are handled here.
#include <cstdio>
#include <cstring>
#include <unordered_set>
#include <string>

#include "distforms.h"
#include "distpaint.h"
#include "domadapter.h"
#include "pdfcontent.h"
#include "vmnames.h"
#include "vmsysnamesidx.h"

// One open marked-content sequence. The entries form a stack shared by the whole job, newest first
// at markStack, while each content counts its own open ones in markedDepth. An EMC pops one entry
// and learns from it whether the stream needs a closing operator.
struct DistMarkEntry {
    DistMarkEntry* next;
    // Stored as a literal name so it can be compared by value. Only BMC and BDC get an EMC
    // written; other names, such as the "Unwritten" that distReaderMarkedContent pushes, are
    // closed silently.
    VmValue mark;  // BMC, BDC, StBMC or StBDC
    // Held without a reference count, so freeEntry leaves it alone; 0 for the structure marks.
    VmValue tag;
    VmValue props;  // counted copy, or 0
};

namespace {

// What a handler sees of one pdfmark. pdfmarkStep builds it afresh for each run of the handler, so
// nothing stored here survives a wait except through steps, which points into the frame. The frame
// owns ops; handlers must not release it.
struct MarkCall {
    DistContent* content;
    DeviceNode* node;
    VmArray* ops;  // element n-1 is the mark name
    int32_t n;
    // Copied from the table record: 1 for the forms that open a sequence (BMC, BDC), 1 to 3 to
    // tell ANN, OUT and LNK apart.
    int32_t variant;
    int32_t pageDepth;
    DistMarkSteps* steps;  // where a multi-step handler stands
};

// A handler returns 0 when done. pdfmarkStep treats VM_NOTHANDLED the same way and passes any
// other result on unchanged.
typedef int (*MarkHandler)(VmContext* ctx, MarkCall* m);

struct MarkRecord {
    const char* name;  // null: matches every name
    MarkHandler handler;
    int32_t variant;
    uint32_t flags;  // bit 0: ignored inside embedded pages
};

// Index 0 is the operand just above the mark. The index is not checked, so handlers test n first.
VmValue op(const MarkCall* m, int32_t i) { return m->ops->elems[i]; }

// Writes, for example, "%%[ Warning: /StPNE pdfmark ignored: Not implemented ]%%". Callers then
// return 0, so the job goes on.
void warn(VmContext* ctx, VmValue name, const char* reason) {
    std::string text = "%%[ Warning: /";
    if (vmIsName(vmLiteral(name))) text.append(nameText(vmLiteral(name)), nameLength(vmLiteral(name)));
    text += " pdfmark ignored";
    text += ": ";
    text += reason;
    text += " ]%%\n";
    osWriteMessage(ctx, text.data(), int32_t(text.size()));
}

int unknownMark(VmContext* ctx, MarkCall* m) {
    warn(ctx, op(m, m->n - 1), "Unknown");
    return 0;
}

int notImplemented(VmContext* ctx, MarkCall* m) {
    warn(ctx, op(m, m->n - 1), "Not implemented");
    return 0;
}

// The name's text into a buffer ("/%s" needs it NUL-terminated); rangecheck when it does not fit.
int nameInto(VmValue name, char* out, size_t size) {
    const VmValue n = vmLiteral(name);
    const size_t len = size_t(nameLength(n));
    // One byte is kept for the NUL: a 256-byte buffer takes names of up to 255 bytes.
    if (len + 1 > size) return E_rangecheck;
    std::memcpy(out, nameText(n), len);
    out[len] = 0;
    return 0;
}

// Writes "/", the tag and the tail. The tag is copied first, so a name that is too long fails
// before anything reaches the stream.
int writeTagged(VmContext* ctx, MarkCall* m, VmValue tag, const char* tail) {
    DistContent* c = m->content;
    char name[256];
    if (int e = nameInto(tag, name, sizeof name)) return e;
    if (int e = distSyncContent(ctx, c, m->node, 0)) return e;
    if (int e = distWriteContentString(ctx, c, "/")) return e;
    if (int e = distContentWriteBytes(ctx, c, reinterpret_cast<const uint8_t*>(name), std::strlen(name))) return e;
    return distWriteContentString(ctx, c, tail);
}

// Puts a sequence on top of the job's stack. It does not touch markedDepth; the caller counts the
// sequence on its own content, and the two must agree for EMC to balance.
int pushEntry(VmContext* ctx, DistState* s, VmValue mark, VmValue tag, VmValue props) {
    // The job's property list as the job keeps it past the restores of its saves.
    const VmValue kept = props && vmIsHeap(props) ? distKeptValue(ctx, props) : props;
    // A property list was given but no kept value came back: this is reported as memory run out,
    // not as an entry without properties.
    if (props && !kept) return E_VMerror;
    auto* e = static_cast<DistMarkEntry*>(memAllocZero(ctx, sizeof(DistMarkEntry)));
    if (!e) {
        // The kept value belongs to no entry yet, so it has to be let go here.
        if (vmIsHeap(kept)) objRelease(ctx, kept);
        return E_VMerror;
    }
    // The job may have given an executable name. The literal form is what distEndMarkedContent
    // compares with.
    e->mark = vmLiteral(mark);
    e->tag = tag;
    e->props = kept;
    e->next = s->markStack;
    s->markStack = e;
    return 0;
}

// The entry must already be off the stack, since its next pointer goes with it.
void freeEntry(VmContext* ctx, DistMarkEntry* e) {
    if (e->props && vmIsHeap(e->props)) objRelease(ctx, e->props);
    memFree(ctx, e);
}

// MP and BMC: tag, name.
int markContent(VmContext* ctx, MarkCall* m) {
    // n counts the mark name too, so a tag followed by /BMC gives 2.
    if (m->n != 2) return E_rangecheck;
    if (!vmIsName(vmLiteral(op(m, 0)))) return E_typecheck;
    DistContent* c = m->content;
    // Without a stream nothing is written or pushed. distEndMarkedContent returns early in the
    // same case, so the pair stays balanced.
    if (!c->stream) return 0;
    char text[8];
    std::snprintf(text, sizeof text, " %s\n", m->variant ? "BMC" : "MP");
    if (int e = writeTagged(ctx, m, op(m, 0), text)) return e;
    // MP marks a point and opens nothing, so it needs no entry and no EMC.
    if (!m->variant) return 0;
    ++c->markedDepth;
    return pushEntry(ctx, c->job, op(m, 1), vmLiteral(op(m, 0)), 0);
}

// Whether a value refers to a named object anywhere inside it (bounded walk).
// Containers already found to need nothing are not looked at again: a list that shares its
// parts would otherwise be walked once for every path to them.
bool needsObject(VmValue v, int depth, std::unordered_set<const void*>* clean) {
    // Too deep to decide, so the answer is the one that leads to a separate object. This also ends
    // the walk of a container that holds itself, because a container enters the clean set only
    // after all its parts have been looked at.
    if (depth > 64) return true;
    // An executable name, one that differs from its literal form, stands for a named object.
    if (vmIsName(v) && v != vmLiteral(v)) return true;
    if (vmIsType(v, VT_ARRAY)) {
        // A procedure such as {name} is how a mark refers to an object, so its elements need no
        // look.
        if (vmObj(v)->attrs & A_EXEC) return true;
        const VmArray* a = vmArr(v);
        if (clean->count(a)) return false;
        for (int64_t i = 0; i < a->h.length; ++i)
            if (needsObject(a->elems[i], depth + 1, clean)) return true;
        // Recorded only now that no element needed an object; recording it earlier could hide a
        // reference found later in the walk.
        clean->insert(a);
        return false;
    }
    if (vmIsType(v, VT_DICT)) {
        const VmDictStorage* st = vmDictOf(v)->storage;
        if (clean->count(st)) return false;
        for (uint32_t i = 0; i < st->capacity; ++i) {
            // Slots without an entry: their values must not be read. Only values are examined, not
            // keys.
            if (st->keys[i] == VM_EMPTY || st->keys[i] == 0) continue;
            if (needsObject(st->values[i], depth + 1, clean)) return true;
        }
        clean->insert(st);
    }
    return false;
}

// Each question starts with an empty clean set, since the job can change its containers between
// two marks.
bool needsObject(VmValue v) {
    std::unordered_set<const void*> clean;
    return needsObject(v, 0, &clean);
}

// Gives MC0, MC1 and so on. The counter belongs to the job, not to one content, so two contents do
// not get the same name until distFreeDocMarks starts it again at 0.
VmValue newPropertyName(VmContext* ctx, DistState* s) {
    char text[24];
    std::snprintf(text, sizeof text, "MC%d", s->propertyCounter++);
    return nameFromCString(ctx, text);
}

// The Properties name of an object reference: the key that already holds it, else a new one.
int propertyName(VmContext* ctx, DistContent* c, VmValue ref, VmValue* out) {
    // The Properties dictionary may not exist yet; resetting the resources has to provide it
    // before it is searched.
    if (!c->resources[DIST_RES_PROPERTIES])
        if (int e = distResetResources(ctx, c)) return e;
    VmDict* props = c->resources[DIST_RES_PROPERTIES];
    // The keys are searched by value, so a second mark with the same object reuses its name and
    // adds no resource entry.
    const VmDictStorage* st = props->storage;
    for (uint32_t i = 0; i < st->capacity; ++i)
        if (st->keys[i] != VM_EMPTY && st->keys[i] != 0 && st->values[i] == ref) {
            *out = st->keys[i];
            return 0;
        }
    const VmValue name = newPropertyName(ctx, c->job);
    // Making the name can fail, and the result is then an error code in place of a name.
    if (vmIsCode(name)) return int(name);
    if (int e = dictPut(ctx, props, name, ref)) return e;
    *out = name;
    return 0;
}

// DP and BDC: tag, property list, name.
int markContentProps(VmContext* ctx, MarkCall* m) {
    // The tag, the property list and the mark name make 3.
    if (m->n != 3) return E_rangecheck;
    const VmValue tag = vmLiteral(op(m, 0)), list = op(m, 1);
    // The list is either a dictionary or a procedure holding one object name, as in {myobj}.
    const bool isProc = vmIsType(list, VT_ARRAY) && (vmObj(list)->attrs & A_EXEC);
    if (!vmIsName(tag) || !(vmIsType(list, VT_DICT) || isProc)) return E_typecheck;
    DistContent* c = m->content;
    DistState* s = c->job;
    if (int e = distBeginContentMarked(ctx, c)) return e;
    // Tested after distBeginContentMarked has run; a content that still has no stream gets neither
    // operator nor entry.
    if (!c->stream) return 0;
    // The tag goes out first in all cases. Each branch below then adds the second operand with a
    // space after it, and the operator comes last.
    if (int e = writeTagged(ctx, m, tag, " ")) return e;
    VmValue props = 0;
    // A reference to a named object: the object is listed under Properties and the stream names
    // it, as in "/Span /MC0 BDC".
    if (isProc) {
        VmArray* a = vmArr(list);
        if (a->h.length != 1) return E_rangecheck;
        const VmValue n = objArrayGet(a, 0);
        // The element must be an executable name; a literal one is no reference.
        if (!vmIsName(n) || n == vmLiteral(n)) return E_typecheck;
        DistObject* o = nullptr;
        if (int e = distLookupObject(ctx, c, 0, vmLiteral(n), 1, &o)) return e;
        if (!o) return E_VMerror;
        const VmValue ref = distObjectRefName(ctx, s, o);
        if (vmIsCode(ref)) return int(ref);
        VmValue key = 0;
        if (int e = propertyName(ctx, c, ref, &key)) return e;
        char text[256];
        // Two bytes less than the buffer, so the space appended next still fits along with the
        // NUL.
        if (int e = nameInto(key, text, sizeof text - 2)) return e;
        std::strcat(text, " ");
        if (int e = distWriteContentString(ctx, c, "/")) return e;
        if (int e = distWriteContentString(ctx, c, text)) return e;
    } else if (!needsObject(list)) {
        // Nothing in the list refers to an object, so it can stand inline in the stream. Strings
        // there are not encrypted one by one, hence no encryption.
        if (int e = distWriteDict(ctx, c, kDistNoEncryption, c->file, vmDictOf(list), 0)) return e;
        // An empty dictionary is recorded as 0, as if there were no properties.
        props = vmDictOf(list)->storage->count ? list : 0;
    } else {
        // A property list with indirect references may not stand inline in a content stream. It is
        // converted, written as an object of its own and reached through a Properties name.
        const VmValue value = distResolveValue(ctx, c, list);
        if (vmIsCode(value)) return int(value);
        DistObject* o = distNewObject(ctx, s);
        if (!o) {
            // No object has taken the converted value over yet, so it is released here.
            if (vmIsHeap(value)) objRelease(ctx, value);
            return E_VMerror;
        }
        // The object holds the value from here on; the failures below do not release it.
        o->value = value;
        if (int e = distWriteObject(ctx, c, o)) return e;
        const VmValue ref = distObjectRefName(ctx, s, o);
        if (vmIsCode(ref)) return int(ref);
        // No search for an existing name as in propertyName: the object was made just now, so
        // Properties cannot hold it already.
        const VmValue name = newPropertyName(ctx, s);
        if (vmIsCode(name)) return int(name);
        if (!c->resources[DIST_RES_PROPERTIES])
            if (int e = distResetResources(ctx, c)) return e;
        if (int e = dictPut(ctx, c->resources[DIST_RES_PROPERTIES], name, ref)) return e;
        char text[256];
        if (int e = nameInto(name, text, sizeof text - 2)) return e;
        std::strcat(text, " ");
        if (int e = distWriteContentString(ctx, c, "/")) return e;
        if (int e = distWriteContentString(ctx, c, text)) return e;
        // The entry keeps the job's own list, not the converted value that went to the file.
        props = list;
    }
    if (int e = distWriteContentString(ctx, c, m->variant ? "BDC\n" : "DP\n")) return e;
    if (!m->variant) return 0;
    ++c->markedDepth;
    return pushEntry(ctx, s, op(m, 2), tag, props);
}

// StBMC and StBDC: an entry that the matching EMC closes without writing.
int markStructBegin(VmContext* ctx, MarkCall* m) {
    DistContent* c = m->content;
    // The operands are not checked. The name alone goes on the stack, with neither tag nor
    // properties.
    if (int e = pushEntry(ctx, c->job, op(m, m->n - 1), 0, 0)) return e;
    // Counted like a written sequence; otherwise its EMC would close an outer BMC or BDC instead.
    ++c->markedDepth;
    warn(ctx, op(m, m->n - 1), "Not implemented");
    return 0;
}

int markEndContent(VmContext* ctx, MarkCall* m) {
    if (m->n != 1) return E_rangecheck;
    return distEndMarkedContent(ctx, m->content, m->node);
}

// DOCINFO: only the first mark of a job counts. Values are strings or names (and dictionaries while
// an SDK page is painted), converted for the file.
int markDocInfo(VmContext* ctx, MarkCall* m) {
    DistState* s = m->content->job;
    // Tested before the operands, so a later DOCINFO is passed over even when it is malformed.
    if (s->pages.docInfo) return 0;
    // Key and value pairs plus the mark name give an odd count: two pairs make n 5.
    if (!(m->n & 1)) return E_unmatchedmark;
    const bool dictionaries = KPL::domAdapterActive(ctx);
    // All pairs are checked before the dictionary is made, so a wrong type leaves nothing to undo.
    // With n 5 the loop sees i 0 and 2 and stops before the mark name.
    for (int32_t i = 0; i + 1 < m->n; i += 2) {
        if (!vmIsName(vmLiteral(op(m, i)))) return E_typecheck;
        const VmValue v = op(m, i + 1);
        if (!vmIsType(v, VT_STRING) && !vmIsName(vmLiteral(v)) && !(dictionaries && vmIsType(v, VT_DICT)))
            return E_typecheck;
    }
    VmDict* d = vmNewDict(ctx, m->n / 2 + 1, 8);
    if (!d) return E_VMerror;
    for (int32_t i = 0; i + 1 < m->n; i += 2) {
        // The dictionary lives in global VM for the whole job: strings and dictionaries are copied
        // there rather than kept from the job's VM (which a save left open at the job's end would hold).
        const VmValue given = op(m, i + 1);
        // A name is taken literally even when executable; it is not looked up as an object here.
        const VmValue v = vmIsName(given) ? vmLiteral(given) : distResolveValue(ctx, m->content, given);
        if (vmIsCode(v)) {
            objRelease(ctx, vmVal(d));
            return int(v);
        }
        if (int e = dictPut(ctx, d, vmLiteral(op(m, i)), v)) {
            // The dictionary did not take the value, so it is released separately.
            if (vmIsHeap(v)) objRelease(ctx, v);
            objRelease(ctx, vmVal(d));
            return e;
        }
    }
    // Set only when every pair is in. After a failure docInfo is still null, and a later DOCINFO
    // can count.
    s->pages.docInfo = d;
    return 0;
}

// Reads the box of the first pair only: element 0, the key, is not looked at, and further pairs
// are ignored.
int boxOf(const MarkCall* m, float out[4]) {
    if (m->n < 3) return E_rangecheck;
    const VmValue a = op(m, 1);
    if (!vmIsType(a, VT_ARRAY) || vmArr(a)->h.length != 4) return E_typecheck;
    float v[4];
    for (int i = 0; i < 4; ++i) {
        const VmValue x = vmArr(a)->elems[i];
        if (vmIsInt(x)) v[i] = float(vmIntOf(x));
        else if (vmIsReal(x)) v[i] = vmRealOf(x)->f;
        else return E_typecheck;
    }
    // x0, x1, y0, y1.
    out[0] = v[0];
    // The array gives x0 y0 x1 y1, the result has both x first: [10 20 300 400] becomes 10, 300,
    // 20, 400. markPages relies on this order when it compares the first two.
    out[1] = v[2];
    out[2] = v[1];
    out[3] = v[3];
    return 0;
}

bool keyIs(VmValue key, const char* text) {
    const VmValue k = vmLiteral(key);
    const size_t len = std::strlen(text);
    // The type test comes first because the length and text may only be read from a name.
    return vmIsName(k) && size_t(nameLength(k)) == len && std::memcmp(nameText(k), text, len) == 0;
}

// SetTransparency: pairs, then the name; the six keys with their defaults become the pending
// transparency of the content that follows.
int markSetTransparency(VmContext* ctx, MarkCall* m) {
    DistContent* c = m->content;
    DistState* s = c->job;
    // The previous setting goes before the operands are checked, so a mark that fails does not
    // leave it in force.
    if (c->extraGState) objRelease(ctx, vmVal(c->extraGState));
    c->extraGState = nullptr;
    if (!(m->n & 1)) return E_unmatchedmark;
    VmDict* d = vmNewDict(ctx, m->n / 2 + 6, 8);
    if (!d) return E_VMerror;
    // The content owns the dictionary from here on, which is why the returns below do not release
    // it.
    c->extraGState = d;
    // Needs both the switch and a requested level above 13: level 14 passes, 13 is undefined.
    if (!(s->switches & DIST_SW_ALLOW_TRANSPARENCY) || distLevelRequested(s) <= 13) return E_undefined;
    static const char* const kKeys[6] = {"CA", "ca", "BM", "AIS", "TK", "SMask"};
    int e = 0;
    bool any = false;
    // The first error is kept and returned after the loop; once there is one, the remaining pairs
    // are no longer converted.
    for (int32_t i = 0; i + 1 < m->n; i += 2) {
        const VmValue key = op(m, i);
        if (!vmIsName(vmLiteral(key))) {
            if (!e) e = E_typecheck;
            continue;
        }
        bool known = false;
        for (const char* k : kKeys) known = known || keyIs(key, k);
        // Keys outside the six are passed over without an error.
        if (!known || e) continue;
        const VmValue v = distResolveValue(ctx, c, op(m, i + 1));
        if (vmIsCode(v)) {
            e = int(v);
            continue;
        }
        // A soft mask whose group is a form: the form is marked as used for one where it is listed.
        if (keyIs(key, "SMask") && vmIsType(v, VT_DICT)) {
            const VmValue g = dictGet(ctx, vmDictOf(v), nameFromCString(ctx, "G"));
            DistObject* group = nullptr;
            // A group that is not an executable name, or that cannot be looked up, is left
            // unmarked and does not fail the mark.
            if (vmIsName(vmLiteral(g)) && (g & VM_EXECBIT) && distLookupObject(ctx, c, 0, g, -1, &group) == 0)
                distMarkSoftMaskForm(c, group);
        }
        if (int x = dictPut(ctx, d, vmLiteral(key), v)) {
            if (vmIsHeap(v)) objRelease(ctx, v);
            e = x;
            continue;
        }
        any = true;
    }
    // Without any of the six keys the dictionary stays empty, no defaults are filled in and
    // transparencyNonDefault is not set.
    if (!any || e) return e;
    const VmValue defaults[6] = {vmInt(1), vmInt(1), nameFromCString(ctx, "Normal"), VM_FALSE, VM_TRUE,
                                 nameFromCString(ctx, "None")};
    // Fills in only what the mark left out. With just /ca given, CA becomes 1, BM Normal, AIS
    // false, TK true and SMask None.
    for (int k = 0; k < 6; ++k) {
        const VmValue key = nameFromCString(ctx, kKeys[k]);
        if (dictGet(ctx, d, key) != VM_EMPTY) continue;
        if (int x = dictPut(ctx, d, key, defaults[k])) return x;
    }
    // Set last, so it goes with a complete set of six keys.
    c->transparencyNonDefault = 1;
    return 0;
}

// NamespacePush and NamespacePop: names made afterwards live in the new namespace until it goes.
int markNamespacePush(VmContext* ctx, MarkCall* m) {
    DistState* s = m->content->job;
    // Zeroed memory: the scope starts with no names and no images, a state freeScope accepts.
    auto* scope = static_cast<DistScope*>(memAllocZero(ctx, sizeof(DistScope)));
    if (!scope) return E_VMerror;
    scope->outer = s->scope;
    s->scope = scope;
    return 0;
}

// Does not unlink the scope; callers move s->scope to the outer one first.
void freeScope(VmContext* ctx, DistScope* scope) {
    distFreeNamedImageList(ctx, &scope->namedImages);
    if (scope->names) objRelease(ctx, vmVal(scope->names));
    memFree(ctx, scope);
}

int markNamespacePop(VmContext* ctx, MarkCall* m) {
    DistState* s = m->content->job;
    DistScope* scope = s->scope;
    // The job's first namespace stays.
    if (!scope || !scope->outer) return 0;
    s->scope = scope->outer;
    freeScope(ctx, scope);
    return 0;
}

// EMBED: Name (a string) and FS (a dictionary or an object reference) into EmbeddedFiles. Values
// of other kinds are passed over; a missing key or a value that fails to convert is undefined.
int markEmbed(VmContext* ctx, MarkCall* m) {
    if (!(m->n & 1)) return E_rangecheck;
    DistContent* c = m->content;
    DistState* s = c->job;
    // Both hold references of this function's own, so errors are collected in e and lead to the
    // releases at the end rather than returning at once.
    VmValue name = 0, fileSpecValue = 0;
    int e = 0;
    for (int32_t i = 0; i + 1 < m->n && !e; i += 2) {
        const VmValue key = op(m, i), value = op(m, i + 1);
        if (keyIs(key, "Name") && vmIsType(value, VT_STRING)) {
            // When Name is given twice the last one counts, and the earlier copy is released.
            if (name) objRelease(ctx, name);
            VmString* copy = vmNewStringFrom(ctx, vmStr(value)->chars, size_t(vmStr(value)->h.length), 8);
            name = copy ? vmVal(copy) : 0;
            if (!copy) e = E_undefined;
        } else if (keyIs(key, "FS") && vmIsType(value, VT_DICT)) {
            const VmValue v = distResolveValue(ctx, c, value);
            if (vmIsCode(v)) e = E_undefined;
            if (fileSpecValue && vmIsHeap(fileSpecValue)) objRelease(ctx, fileSpecValue);
            // An error code must not stay here, or the release at the end would treat it as a
            // value.
            fileSpecValue = vmIsCode(v) ? 0 : v;
        } else if (keyIs(key, "FS") && vmIsType(value, VT_ARRAY) && (vmObj(value)->attrs & A_EXEC) &&
                   vmArr(value)->h.length == 1 && vmIsName(objArrayGet(vmArr(value), 0)) &&
                   (objArrayGet(vmArr(value), 0) & VM_EXECBIT)) {
            // An object reference: the object must exist.
            DistObject* o = nullptr;
            VmValue v = 0;
            if (distLookupObject(ctx, c, s->scope ? 1 : 0, vmLiteral(objArrayGet(vmArr(value), 0)), -1, &o) || !o)
                e = E_undefined;
            if (!e) {
                v = distObjectRefName(ctx, s, o);
                if (vmIsCode(v)) {
                    e = E_undefined;
                    v = 0;
                }
            }
            // A repeated FS replaces the earlier one, whichever of the two kinds that was.
            if (fileSpecValue && vmIsHeap(fileSpecValue)) objRelease(ctx, fileSpecValue);
            fileSpecValue = v;
        }
    }
    // Both keys are required, and this also catches a mark with no pairs at all.
    if (!e && (!name || !fileSpecValue)) e = E_undefined;
    // The tree is made by the first EMBED that gets this far and is shared by the later ones.
    if (!e && !s->pages.embeddedFiles) {
        s->pages.embeddedFiles = distTreeNew(ctx, DIST_TREE_NAMES, 0, 1, DIST_DUPLICATES_REPLACE);
        if (!s->pages.embeddedFiles) e = E_VMerror;
    }
    if (!e) {
        // A tree that replaces equal keys stores every entry: anything else is memory run out.
        if (distTreeInsert(ctx, s->pages.embeddedFiles, name, &fileSpecValue) != 1) e = E_VMerror;
    }
    // Runs after success as well as failure: this function's references end here either way.
    if (name) objRelease(ctx, name);
    if (fileSpecValue && vmIsHeap(fileSpecValue)) objRelease(ctx, fileSpecValue);
    return e;
}

int markAnnotation(VmContext* ctx, MarkCall* m) {
    return distMarkAnnotationOperands(ctx, m->content, m->ops, m->variant);
}
int markObj(VmContext* ctx, MarkCall* m) { return distMarkObjOperands(ctx, m->content, m->ops); }
// PUT and PS are handed steps as well, so that when the frame runs them again they can continue
// where they stood.
int markPut(VmContext* ctx, MarkCall* m) { return distMarkPutOperands(ctx, m->content, m->ops, m->steps); }
int markPutInterval(VmContext* ctx, MarkCall* m) { return distMarkPutIntervalOperands(ctx, m->content, m->ops); }
int markAppend(VmContext* ctx, MarkCall* m) { return distMarkAppendOperands(ctx, m->content, m->ops); }
int markClose(VmContext* ctx, MarkCall* m) { return distMarkCloseOperands(ctx, m->content, m->ops); }
int markMetadata(VmContext* ctx, MarkCall* m) { return distMarkMetadataOperands(ctx, m->content, m->ops); }
int markPostScript(VmContext* ctx, MarkCall* m) {
    return distMarkPostScriptOperands(ctx, m->content, m->node, m->ops, m->steps);
}
int markNamedImage(VmContext* ctx, MarkCall* m) { return distMarkNamedImageOperands(ctx, m->content, m->ops); }
int markDest(VmContext* ctx, MarkCall* m) { return distMarkDestOperands(ctx, m->content, m->ops); }
int markArticle(VmContext* ctx, MarkCall* m) { return distMarkArticleOperands(ctx, m->content, m->ops); }
int markDocView(VmContext* ctx, MarkCall* m) { return distMarkDocViewOperands(ctx, m->content, m->ops); }

int markBeginPicture(VmContext* ctx, MarkCall* m) { return distBeginPicture(ctx, m->node, m->ops); }
int markEndPicture(VmContext* ctx, MarkCall* m) { return distEndLevel(ctx, m->node); }
int markShowPicture(VmContext* ctx, MarkCall* m) { return distShowPicture(ctx, m->node, m->ops); }

int markPageLabel(VmContext* ctx, MarkCall* m) {
    return distMarkPageLabelOperands(ctx, m->content, m->ops->elems, m->n);
}

// Sets the crop box of the current page, replacing one that PAGES may have put there.
int markPage(VmContext*, MarkCall* m) {
    float box[4];
    if (int e = boxOf(m, box)) return e;
    std::memcpy(m->content->job->pages.crop, box, sizeof box);
    return 0;
}

int markPages(VmContext*, MarkCall* m) {
    float box[4];
    if (int e = boxOf(m, box)) return e;
    DistPageEnd& p = m->content->job->pages;
    std::memcpy(p.nextCrop, box, sizeof box);
    // The current page takes the box only if it has none yet, that is when x0 is not below x1, as
    // with all zeros. A box set by PAGE is kept.
    if (!(p.crop[0] < p.crop[1])) std::memcpy(p.crop, box, sizeof box);
    return 0;
}

// Searched from the top with exact, case-sensitive comparison. The record without a name matches
// everything, so it must stay last; a mark added after it would not be found.
const MarkRecord kMarks[] = {
    {"DOCINFO", markDocInfo, 0, 0},
    {"DOCVIEW", markDocView, 0, 0},
    {"ANN", markAnnotation, 1, 0},
    {"OUT", markAnnotation, 2, 0},
    {"LNK", markAnnotation, 3, 0},
    {"DEST", markDest, 0, 0},
    {"ARTICLE", markArticle, 0, 0},
    {"PAGE", markPage, 0, 0},
    {"PAGES", markPages, 0, 0},
    {"BP", markBeginPicture, 0, 0},
    {"EP", markEndPicture, 0, 0},
    {"SP", markShowPicture, 0, 0},
    {"OBJ", markObj, 0, 0},
    {"PUT", markPut, 0, 0},
    {"PUTINTERVAL", markPutInterval, 0, 0},
    {"CLOSE", markClose, 0, 0},
    {"PS", markPostScript, 0, 0},
    {"MP", markContent, 0, 0},
    {"DP", markContentProps, 0, 0},
    {"BMC", markContent, 1, 0},
    {"BDC", markContentProps, 1, 0},
    {"EMC", markEndContent, 0, 0},
    {"APPEND", markAppend, 0, 0},
    {"NamespacePush", markNamespacePush, 0, 0},
    {"NamespacePop", markNamespacePop, 0, 0},
    {"NI", markNamedImage, 0, 0},
    {"PAGELABEL", markPageLabel, 0, 0},
    {"Metadata", markMetadata, 0, 1},
    {"EMBED", markEmbed, 0, 0},
    {"SetTransparency", markSetTransparency, 0, 0},
    {"StBMC", markStructBegin, 0, 0},
    {"StBDC", markStructBegin, 1, 0},
    {"StRoleMap", notImplemented, 0, 0},
    {"StClassMap", notImplemented, 0, 0},
    {"StPNE", notImplemented, 0, 0},
    {"StBookmarkRoot", notImplemented, 0, 0},
    {"StPush", notImplemented, 0, 0},
    {"StPop", notImplemented, 0, 0},
    {"StPopAll", notImplemented, 0, 0},
    {"StOBJ", notImplemented, 0, 0},
    {"StAttr", notImplemented, 0, 0},
    {"StStore", notImplemented, 0, 0},
    {"StRetrieve", notImplemented, 0, 0},
    {nullptr, unknownMark, 0, 0},
};
// lookup refers to the last record as index 43. Adding a mark means changing this count and that
// index together.
static_assert(sizeof kMarks / sizeof kMarks[0] == 44, "the table has 44 records");

// The argument must be a name, literal or executable, which distPdfmark checks beforehand.
const MarkRecord* lookup(VmValue name) {
    const VmValue n = vmLiteral(name);
    const size_t len = size_t(nameLength(n));
    for (const MarkRecord& r : kMarks)
        if (!r.name || (std::strlen(r.name) == len && std::memcmp(r.name, nameText(n), len) == 0)) return &r;
    return &kMarks[43];
}

// A missing dictionary or a value that is not an integer counts as 0, meaning not inside an
// embedded page.
int32_t pageDepth(VmContext* ctx) {
    VmDict* t = nullptr;
    if (distTarvikDict(ctx, &t)) return 0;
    const VmValue d = dictGet(ctx, t, nameFromCString(ctx, "PageDepth"));
    return vmIsInt(d) ? vmIntOf(d) : 0;
}

// The "@pdfmark" frame: the handler runs as its step, again after an input wait or a frame its
// file's source pushed, until it is done or fails (raised under the frame's name).
struct PdfmarkFrame {
    // Neither content nor node is released by the cleanup; the frame only refers to them.
    DistContent* content;
    DeviceNode* node;
    VmArray* ops;  // owned by the frame
    const MarkRecord* record;
    int32_t n;
    int32_t pageDepth;
    DistMarkSteps steps;
};

VmValue pdfmarkStep(VmFrame* f) {
    VmContext* ctx = f->ctx;
    auto* d = vmFrameDataAs<PdfmarkFrame>(f);
    // The call record is rebuilt on each run from the frame's data. Because steps is passed by
    // address, progress made by the handler is still there the next time.
    MarkCall m{d->content, d->node, d->ops, d->n, d->record->variant, d->pageDepth, &d->steps};
    const int r = d->record->handler(ctx, &m);
    return r == 0 || r == VM_NOTHANDLED ? 0 : VmValue(r);
}

// Code 2 asks whether a restore may go ahead: 0 refuses and 1 agrees. Codes 0 and 1 end the frame
// and release what it holds.
int pdfmarkCleanup(VmFrame* f, int code) {
    VmContext* ctx = f->ctx;
    auto* d = vmFrameDataAs<PdfmarkFrame>(f);
    if (code == 2) {
        // A restore may not take what the frame still holds: its operands (the array is global, the
        // job's operands in it may be local), the file it copies and the stream it copies into.
        for (const VmValue v : {d->ops ? vmVal(d->ops) : VmValue(0), d->steps.source, d->steps.target})
            if (v && !vmPredatesSave(ctx, v)) return 0;
        // The array can be older than the save while an operand in it is newer, so each element is
        // asked about as well.
        for (int64_t i = 0; d->ops && i < d->ops->h.length; ++i)
            if (!vmPredatesSave(ctx, d->ops->elems[i])) return 0;
        return 1;
    }
    if (code == 0 || code == 1) {
        distReleaseMarkSteps(ctx, &d->steps);
        if (d->ops) objRelease(ctx, vmVal(d->ops));
        // Cleared so that another cleanup call finds nothing left to release.
        d->ops = nullptr;
    }
    return 1;
}

}  // namespace

int distPdfmark(VmContext* ctx, DistContent* c, void* node) {
    if (!vmHas(ctx, 1)) return E_stackunderflow;
    if (!vmIsName(vmLiteral(vmArg(ctx, 0)))) return E_typecheck;
    int32_t n = 0;
    // Counts down from the top of the stack to the mark. The mark itself is not counted but the
    // name is, so n is at least 1 here.
    for (;; ++n) {
        if (!vmHas(ctx, n + 1)) return E_unmatchedmark;
        if (vmLiteral(vmArg(ctx, n)) == VM_MARK) break;
    }
    const MarkRecord* r = lookup(vmArg(ctx, 0));
    VmArray* ops = vmNewArray(ctx, n, 8);
    if (!ops) return E_VMerror;
    // Turns stack order into writing order: with n 3, element 0 comes from argument 2 and element
    // 2, the name, from argument 0.
    for (int32_t i = 0; i < n; ++i) {
        const VmValue v = vmArg(ctx, n - 1 - i);
        // The array needs its own reference before the pop below takes the operands off the stack.
        if (vmIsHeap(v)) objAddRef(v);
        ops->elems[i] = v;
    }
    // One more than n, for the mark. The errors returned above leave the operands on the stack; a
    // handler's failure comes after they are gone.
    vmPop(ctx, n + 1);
    const int32_t depth = pageDepth(ctx);
    // A dropped mark still consumes its operands and raises no error.
    if ((r->flags & 1) && depth > 0) {
        objRelease(ctx, vmVal(ops));
        return 0;
    }
    VmFrame* f = vmPushFrameValue(ctx, pdfmarkStep, pdfmarkCleanup, 0, nameFromCString(ctx, "@pdfmark"),
                                  sizeof(PdfmarkFrame));
    if (vmFrameFailed(f)) {
        objRelease(ctx, vmVal(ops));
        return vmFrameCode(f);
    }
    auto* d = vmFrameDataAs<PdfmarkFrame>(f);
    // The steps must start out as zero: the cleanup reads source and target, and zero there means
    // nothing is held.
    std::memset(d, 0, sizeof *d);
    d->content = c;
    d->node = static_cast<DeviceNode*>(node);
    d->ops = ops;
    d->record = r;
    d->n = n;
    d->pageDepth = depth;
    // The handler has not run yet at this point; it runs as the step of the frame just pushed.
    return VM_PUSHED;
}

int distEndMarkedContent(VmContext* ctx, DistContent* c, DeviceNode* node) {
    // The stack is left as it is, matching the begin marks that write and push nothing without a
    // stream.
    if (!c->stream) return 0;
    DistState* s = c->job;
    DistMarkEntry* top = s->markStack;
    if (top) s->markStack = top->next;
    int e = 0;
    if (c->markedDepth > 0 && top) {
        const VmValue mark = top->mark;
        if (mark == nameFromCString(ctx, "BDC") || mark == nameFromCString(ctx, "BMC")) {
            // The content is brought up to date before the operator, so that what was painted
            // inside the sequence does not end up after its EMC.
            e = distSyncContent(ctx, c, node, 0);
            if (!e) e = distWriteContentString(ctx, c, "EMC\n");
        }
        // Lowered even when the write failed, because the entry is gone from the stack as well.
        --c->markedDepth;
    } else {
        static const char kText[] = "%%[ Warning: ignoring EMC without balancing (St)BMC/(St)BDC ]%%\n";
        osWriteMessage(ctx, kText, int32_t(sizeof kText - 1));
    }
    if (top) freeEntry(ctx, top);
    return e;
}

// Handles the marked content of a PDF document being painted. Only a BDC whose property list has
// an ActualText string is written to the output, and with that key alone; the other sequences just
// get an entry so that each EMC finds its own beginning.
int distReaderMarkedContent(VmContext* ctx, DistContent* c, DeviceNode* node, int64_t kind, VmValue tag,
                            VmValue properties) {
    DistState* s = c->job;
    if (kind == SN_EMC) {
        // A document's EMC without an open sequence is its own imbalance: dropped without a warning.
        if (!c->stream || c->markedDepth <= 0 || !s->markStack) return 0;
        return distEndMarkedContent(ctx, c, node);
    }
    if (kind != SN_BMC && kind != SN_BDC) return 0;  // points mark no text
    // Points into actual without a reference of its own, so it may not be used after release has
    // run.
    VmString* text = nullptr;
    VmValue list = VM_EMPTY, actual = VM_EMPTY;  // counted: the property list and its ActualText
    auto release = [&] {
        for (VmValue v : {list, actual})
            if (vmIsHeap(v) && !vmIsCode(v)) objRelease(ctx, v);
        list = actual = VM_EMPTY;
    };
    // Adds a reference where no file resolves the value, so release can treat both origins alike.
    auto hold = [](VmValue v) {
        if (vmIsHeap(v)) objAddRef(v);
        return v;
    };
    char name[256];
    // A tag too long for the buffer is no error here; the sequence is then handled as an unwritten
    // one.
    if (kind == SN_BDC && vmIsName(tag) && nameInto(tag, name, sizeof name) == 0) {
        // The property list is inline or names a Properties resource of the content; it and its
        // ActualText may be indirect objects.
        PdfContentState* cs = pdfCurrentState(ctx);
        PdfFile* pf = cs ? pdfStateFile(cs) : nullptr;
        VmValue p = properties;
        // A name is looked up in the resources of the content being read. Without a current state
        // there is nothing to look in.
        if (vmIsName(p)) p = cs ? pdfFindResource(ctx, cs->resources, PDFR_PROPERTIES, vmLiteral(p)) : VM_EMPTY;
        if (p != VM_EMPTY) list = pf ? pdfResolve(ctx, pf, p) : hold(p);
        if (vmIsCode(list)) return int(list);
        if (vmIsType(list, VT_DICT)) {
            const VmValue v = dictGet(ctx, vmDictOf(list), nameFromCString(ctx, "ActualText"));
            if (v != VM_EMPTY) actual = pf ? pdfResolve(ctx, pf, v) : hold(v);
            if (vmIsCode(actual)) {
                const int e = int(actual);
                // An error code is not a counted value, so it is cleared before the list is
                // released.
                actual = VM_EMPTY;
                release();
                return e;
            }
            if (vmIsType(actual, VT_STRING)) text = vmStr(actual);
        }
    }
    if (!text) {
        release();
        // Another sequence is not written; its entry pairs it with its EMC.
        if (!c->stream) return 0;
        // Counted although nothing is written; otherwise the document's EMC would close a sequence
        // further out.
        ++c->markedDepth;
        return pushEntry(ctx, s, nameFromCString(ctx, "Unwritten"), 0, 0);
    }
    int e = distBeginContentMarked(ctx, c);
    if (e || !c->stream) {
        release();
        return e;
    }
    // The text the span stands for, inline: the document's other entries may refer to its objects.
    e = distSyncContent(ctx, c, node, 0);
    if (!e) e = distWriteContentString(ctx, c, "/");
    if (!e) e = distContentWriteBytes(ctx, c, reinterpret_cast<const uint8_t*>(name), std::strlen(name));
    // With the tag Span the finished operator has the form "/Span <</ActualText (text)>> BDC".
    if (!e) e = distWriteContentString(ctx, c, " <</ActualText ");
    if (!e) e = distWriteStringValue(ctx, c, kDistNoEncryption, c->file, text);
    if (!e) e = distWriteContentString(ctx, c, ">> BDC\n");
    release();
    if (e) return e;
    ++c->markedDepth;
    // Recorded as BDC, which makes distEndMarkedContent write the EMC. The property list is not
    // kept, since its text is already in the stream.
    return pushEntry(ctx, s, nameFromCString(ctx, "BDC"), vmLiteral(tag), 0);
}

// Forgets this content's open sequences without writing anything. Only as many entries go as the
// content opened: with depth 2 and five on the stack, the three below belong to others and stay.
void distDropMarkedContent(VmContext* ctx, DistContent* c) {
    DistState* s = c->job;
    for (int32_t k = c->markedDepth; k > 0 && s->markStack; --k) {
        DistMarkEntry* top = s->markStack;
        s->markStack = top->next;
        freeEntry(ctx, top);
    }
    c->markedDepth = 0;
}

int distCloseMarkedContent(VmContext* ctx, DistContent* c, DeviceNode* node) {
    int e = 0;
    // Counts with its own k because distEndMarkedContent lowers markedDepth as it goes. An error
    // ends the loop.
    for (int32_t k = c->markedDepth; k > 0 && !e; --k) e = distEndMarkedContent(ctx, c, node);
    // Reset in any case, as without a stream the calls above change nothing.
    c->markedDepth = 0;
    return e;
}

// Lets go of whatever a restore is about to take away. Each pointer is cleared along with its
// reference, so later code finds "none" instead of a value that has gone.
void distDropMarksNewerThanSave(VmContext* ctx, DistContent* c) {
    DistState* s = c->job;
    // The lists first: they are judged by their records' values, which go last.
    for (DistRecordList* l : {&s->outlineList, &s->annotationList, &s->threadList, &s->beadList, &s->thumbnailList,
                              &s->definedList})
        distDropTakenRecordNodes(ctx, s, l);
    distTreeDropTaken(ctx, &s->pages.dests);
    distTreeDropTaken(ctx, &s->pages.embeddedFiles);
    distDropPageLabelsTaken(ctx, s);
    distDropNamedImagesTaken(ctx, s);
    if (s->pages.docInfo && distTakenByRestore(ctx, vmVal(s->pages.docInfo))) {
        objRelease(ctx, vmVal(s->pages.docInfo));
        // With docInfo null again, the next DOCINFO of the job is accepted.
        s->pages.docInfo = nullptr;
    }
    if (distTakenByRestore(ctx, s->pages.trapped)) {
        objRelease(ctx, s->pages.trapped);
        s->pages.trapped = 0;
    }
    // The entries stay on the stack and lose only their values, so the depth still matches and
    // their EMCs are still written.
    for (DistMarkEntry* e = s->markStack; e; e = e->next) {
        if (distTakenByRestore(ctx, e->props)) {
            objRelease(ctx, e->props);
            e->props = 0;
        }
        // Only cleared, not released: the entry never counted its tag.
        if (distTakenByRestore(ctx, e->tag)) e->tag = 0;
    }
    // Outer namespaces can have gained names since the save too, so the whole chain is checked,
    // not just the current one.
    for (DistScope* scope = s->scope; scope; scope = scope->outer)
        if (scope->names && distTakenByRestore(ctx, vmVal(scope->names))) {
            objRelease(ctx, vmVal(scope->names));
            scope->names = nullptr;
        }
    // The contents that enclose a picture may each have pending transparency of their own.
    for (DistContent* k = c; k; k = k->pictureParent)
        if (k->extraGState && distTakenByRestore(ctx, vmVal(k->extraGState))) {
            objRelease(ctx, vmVal(k->extraGState));
            k->extraGState = nullptr;
        }
    distDropFormRecordsTaken(ctx, s);
    distLetGoObjectsNewerThanSave(ctx, s);
}

int distStartJobNamespace(VmContext* ctx, DistState* s) {
    // Calling it again is harmless: an existing namespace is kept.
    if (s->scope) return 0;
    auto* scope = static_cast<DistScope*>(memAllocZero(ctx, sizeof(DistScope)));
    if (!scope) return E_VMerror;
    s->scope = scope;
    return 0;
}

// Ends the job's marks. Entries still open are freed without an EMC.
void distFreeDocMarks(VmContext* ctx, DistState* s) {
    while (DistMarkEntry* e = s->markStack) {
        s->markStack = e->next;
        freeEntry(ctx, e);
    }
    // Property names start again at MC0.
    s->propertyCounter = 0;
    s->psCounter = 0;
    distFreeNamedImages(ctx, s);
    // The nodes are the way to the records, so the flag has to be cleared before the nodes are
    // freed.
    for (DistRecordNode* n = s->definedList.head; n; n = n->next) n->record->flags &= ~DIST_OBJ_DEFINED;
    distFreeRecordNodes(ctx, &s->definedList);
    // Unlike NamespacePop this takes the first namespace too, so distStartJobNamespace has to make
    // a new one for the next job.
    while (DistScope* scope = s->scope) {
        s->scope = scope->outer;
        freeScope(ctx, scope);
    }
}
