// Document structuring comments handed over by the job's set-up ("distmark"):
// orientation, copy counts and embedded documents for automatic page
// rotation; and the Panose table read from the file named by PanoseDB.
// Comment texts and database files are read within their lengths; records
// that do not parse are dropped.
#include <cstring>

#include "distpaint.h"
#include "domadapter.h"
#include "vmcore.h"
#include "vmnames.h"

namespace {

// A stretch of characters inside someone else's buffer, not ended by a zero. It owns nothing, so
// the buffer must outlive it, and each read has to check n first.
struct Text {
    const char* p;
    size_t n;
};

// On a match, rest is what follows the prefix; otherwise rest is not touched and must not be used.
bool startsWith(Text t, const char* prefix, Text* rest) {
    const size_t k = std::strlen(prefix);
    if (t.n < k || std::memcmp(t.p, prefix, k) != 0) return false;
    *rest = {t.p + k, t.n - k};
    return true;
}

// Only the space character is skipped; a tab stays and makes the parsers below fail to match.
Text skipSpaces(Text t) {
    while (t.n && t.p[0] == ' ') ++t.p, --t.n;
    return t;
}

// An optional "-" and decimal digits; false without digits.
bool readInt(Text* t, int32_t* out) {
    // Works on a copy, so a failed read leaves the caller's position where it was.
    Text s = skipSpaces(*t);
    bool negative = false;
    if (s.n && s.p[0] == '-') negative = true, ++s.p, --s.n;
    int64_t v = 0;
    size_t digits = 0;
    while (s.n && s.p[0] >= '0' && s.p[0] <= '9') {
        // Stops taking digits in once the value has nine of them, which keeps it within 32 bits;
        // the rest are only skipped. 1234567890123 reads as 123456789.
        if (v < 100000000) v = v * 10 + (s.p[0] - '0');
        ++s.p, --s.n, ++digits;
    }
    if (!digits) return false;
    *out = int32_t(negative ? -v : v);
    *t = s;
    return true;
}

// Maps the four matrix numbers to degrees by exact comparison with the quarter turns: 0 1 -1 0 is
// 90. A scaled or mirrored matrix gives -1, and the caller ignores the comment.
int rotationOf(const int32_t m[4]) {
    static const struct {
        int32_t m[4];
        int rotation;
    } kTable[] = {{{1, 0, 0, 1}, 0}, {{0, 1, -1, 0}, 90}, {{-1, 0, 0, -1}, 180}, {{0, -1, 1, 0}, 270}};
    for (const auto& k : kTable)
        if (std::memcmp(k.m, m, sizeof k.m) == 0) return k.rotation;
    return -1;
}

// Landscape 1, Portrait 0, anything else -1.
int orientationOf(Text t) {
    Text rest;
    t = skipSpaces(t);
    if (startsWith(t, "Landscape", &rest)) return 1;
    if (startsWith(t, "Portrait", &rest)) return 0;
    return -1;
}

// Reads a copy count into the defaults or the page record. With star set, one leading asterisk is
// skipped.
void copies(DistDsc& dsc, Text t, bool star) {
    Text rest;
    t = skipSpaces(t);
    if (star && t.n && t.p[0] == '*') ++t.p, --t.n;
    if (!startsWith(t, "NumCopies", &rest)) return;
    int32_t n = 0;
    // A missing number is recorded as 0 copies and still marked as seen.
    if (!readInt(&rest, &n)) n = 0;
    DistDscRecord& r = dsc.inDefaults ? dsc.defaults : dsc.page;
    r.copies = n;
    r.copiesSeen = 1;
}

// Handles one comment, given without its leading percent signs. The first usable orientation of a
// kind wins, because later ones find its seen flag set; malformed ones set no flag, so a good one
// can still follow.
void comment(VmContext* ctx, DistState* s, Text t) {
    DistDsc& dsc = s->dsc;
    DistDscRecord& target = dsc.inDefaults ? dsc.defaults : dsc.page;
    Text rest;
    if (startsWith(t, "Page:", &rest)) {
        // Clears the flags so that the new page can state its own orientation. The colon in the
        // prefix keeps PageOrientation from matching here.
        dsc.page.viewingSeen = dsc.page.pageOrientationSeen = 0;
    } else if (startsWith(t, "Title:", &rest)) {
        dsc.page.qxd = t.n >= 4 && std::memcmp(t.p + t.n - 4, ".qxd", 4) == 0;
    } else if (startsWith(t, "BeginDefaults", &rest)) {
        dsc.inDefaults = 1;
    } else if (startsWith(t, "EndDefaults", &rest)) {
        dsc.inDefaults = 0;
    } else if (startsWith(t, "ViewingOrientation:", &rest)) {
        // Bits 1, 2 and 4 of the skip mask switch off the three orientation comments one by one.
        // The 6 set by distResetDsc leaves only this one active.
        if ((s->dscOrientationSkip & 1u) || target.viewingSeen) return;
        int32_t m[4];
        for (int32_t& v : m)
            if (!readInt(&rest, &v)) return;
        const int rotation = rotationOf(m);
        if (rotation < 0) return;
        target.viewingSeen = 1;
        target.viewingRotation = int16_t(rotation);
    } else if (startsWith(t, "PageOrientation:", &rest)) {
        if ((s->dscOrientationSkip & 2u) || target.pageOrientationSeen) return;
        const int o = orientationOf(rest);
        if (o < 0) return;
        target.pageOrientationSeen = 1;
        target.pageLandscape = uint8_t(o);
    } else if (startsWith(t, "Orientation:", &rest)) {
        // Unlike the two above, this one goes to the page record even between the defaults
        // comments.
        if ((s->dscOrientationSkip & 4u) || dsc.page.orientationSeen) return;
        const int o = orientationOf(rest);
        if (o < 0) return;
        dsc.page.orientationSeen = 1;
        dsc.page.orientationLandscape = uint8_t(o);
    } else if (startsWith(t, "BeginDocument:", &rest)) {
        auto* saved = static_cast<DistDscSaved*>(memAlloc(ctx, sizeof(DistDscSaved)));
        if (!saved) return;  // the embedded document then shares the outer state
        // The copy includes the current stack pointer and depth, which is what links the saved
        // states together.
        saved->state = dsc;
        const int32_t depth = dsc.depth + 1;
        // The embedded document starts from nothing: no flags seen and not inside defaults. Only
        // the stack and depth are put back.
        std::memset(&dsc, 0, sizeof dsc);
        dsc.stack = saved;
        dsc.depth = depth;
    } else if (startsWith(t, "EndDocument", &rest)) {
        DistDscSaved* saved = dsc.stack;
        // An end without a beginning is ignored.
        if (!saved) return;
        // Restores the outer stack pointer and depth along with the rest, so there is no separate
        // pop. The copy must be made before the block is freed.
        dsc = saved->state;
        memFree(ctx, saved);
    } else if (startsWith(t, "BeginNonPPDFeature:", &rest)) {
        if (!KPL::domAdapterActive(ctx)) copies(dsc, rest, false);
    } else if (startsWith(t, "RBIBeginNonPPDFeature:", &rest)) {
        copies(dsc, rest, true);
    }
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Expects a character that isHex accepted. Digits sort below the letters, and setting bit 0x20
// folds the cases, so both 'C' and 'c' give 12.
uint8_t hexValue(char c) {
    if (c <= '9') return uint8_t(c - '0');
    return uint8_t((c | 0x20) - 'a' + 10);
}

}  // namespace

// Frees the states of embedded documents that were never ended, then returns everything to its
// starting values. The chain has to be freed first, since clearing the state loses its head.
void distResetDsc(VmContext* ctx, DistState* state) {
    for (DistDscSaved* s = state->dsc.stack; s;) {
        DistDscSaved* next = s->state.stack;
        memFree(ctx, s);
        s = next;
    }
    std::memset(&state->dsc, 0, sizeof state->dsc);
    state->dscOrientationSkip = 6;
    state->rotateLandscapeToPortrait = 90;
    state->rotatePortraitToLandscape = 90;
}

// Expects the kind of comment on top of the stack and, for DSC, its text below. Other kinds are
// accepted and ignored, and whatever is left down to the mark is removed at the end.
int distDscComment(VmContext* ctx, DistState* state) {
    if (!vmHas(ctx, 1)) return E_stackunderflow;
    const VmValue name = vmLiteral(vmArg(ctx, 0));
    const bool isDsc = vmIsName(name) && nameLength(name) == 3 && std::memcmp(nameText(name), "DSC", 3) == 0;
    const bool isDiag = vmIsName(name) && nameLength(name) == 10 && std::memcmp(nameText(name), "DIAGNOSTIC", 10) == 0;
    if (isDsc) {
        if (!vmHas(ctx, 2)) return E_stackunderflow;
        const VmValue text = vmArg(ctx, 1);
        if (!vmIsType(text, VT_STRING)) return E_typecheck;
        // Only the name is popped. The string stays on the stack while its characters are read,
        // and goes with the mark.
        vmPop(ctx, 1);
        if (state->switches2 & DIST_SW2_PARSE_DSC) {
            Text t = {reinterpret_cast<const char*>(vmStr(text)->chars), size_t(vmStr(text)->h.length)};
            if (t.n && t.p[0] == '%') ++t.p, --t.n;  // the second percent sign, when the mode leaves it
            comment(ctx, state, t);
        }
    } else {
        vmPop(ctx, 1);
        // Removes the run of names directly below the kind and stops at the first operand that is
        // not a name.
        if (isDiag)
            while (vmHas(ctx, 1) && vmIsName(vmLiteral(vmArg(ctx, 0)))) vmPop(ctx, 1);
    }
    return opCleartomark(ctx, nullptr);
}

// --- The Panose table ---------------------------------------------------------------------------

int distPanoseParseLine(VmContext* ctx, DistContent* content, const char* record, size_t length) {
    const void* tab = nullptr;
    // Searches from the end, so a font name may itself contain tabs.
    for (size_t i = length; i-- > 0;)
        if (record[i] == '\t') {
            tab = record + i;
            break;
        }
    if (!tab) return 0;
    const size_t at = size_t(static_cast<const char*>(tab) - record);
    const char* digits = record + at + 1;
    // Twelve bytes at two hex digits each. A trailing space or a shorter number makes the record
    // count as unparsable, and it is dropped without an error.
    if (length - at - 1 != 24) return 0;
    uint8_t number[12];
    for (int i = 0; i < 12; ++i) {
        if (!isHex(digits[2 * i]) || !isHex(digits[2 * i + 1])) return 0;
        // The first digit is the high half: "0B" gives 11.
        number[i] = uint8_t(hexValue(digits[2 * i]) << 4 | hexValue(digits[2 * i + 1]));
    }
    size_t first = 0, last = at;
    while (first < last && (record[first] == ' ' || record[first] == '\t')) ++first;
    while (last > first && (record[last - 1] == ' ' || record[last - 1] == '\t')) --last;
    // The name is stored right behind the structure in one block. The extra zeroed byte ends it,
    // so the copy below needs no terminator of its own.
    auto* e = static_cast<DistPanose*>(memAllocZero(ctx, sizeof(DistPanose) + (last - first) + 1));
    if (!e) return E_VMerror;
    std::memcpy(e->number, number, 12);
    std::memcpy(e->name, record + first, last - first);
    // Added at the end, which keeps the entries in file order.
    DistPanose** tail = &content->panose;
    while (*tail) tail = &(*tail)->next;
    *tail = e;
    return 0;
}

namespace {

// The buffer doubles from 4096 and reaches exactly this size after 14 steps, so a file of 64 MiB
// still loads and one byte more gives E_limitcheck.
constexpr size_t kMaxPanoseFile = size_t(64) << 20;

int loadPanose(VmContext* ctx, DistContent* content, const VmString* name) {
    char path[1024];
    // An empty name, or one that leaves no room for the terminating zero, is passed over without a
    // message.
    if (name->h.length <= 0 || size_t(name->h.length) >= sizeof path) return 0;
    std::memcpy(path, name->chars, size_t(name->h.length));
    path[name->h.length] = 0;
    const VmValue f = fsOpenFile(ctx, path, FM_READ, 0);
    // A file that cannot be opened only produces a message; the job goes on without a table.
    if (vmIsCode(f)) {
        const char* m = "%%[ Error: The specified Panose data base file was not found. ] %%\n";
        osWriteMessage(ctx, m, int32_t(std::strlen(m)));
        return 0;
    }
    size_t n = 0, capacity = 4096;
    char* text = static_cast<char*>(memAlloc(ctx, capacity));
    int e = text ? 0 : E_VMerror;
    for (int c; !e && (c = fileGetc(ctx, vmFileOf(f))) >= 0;) {
        if (n == capacity) {
            if (capacity >= kMaxPanoseFile) {
                e = E_limitcheck;
                break;
            }
            // The buffer pointer changes only when growing succeeded, so the old block can still
            // be freed at the end.
            void* grown = text;
            if (!memReallocPtr(ctx, &grown, capacity * 2)) e = E_VMerror;
            else text = static_cast<char*>(grown), capacity *= 2;
            if (e) break;
        }
        text[n++] = char(c);
    }
    fileClose(ctx, vmFileOf(f), 0);
    objRelease(ctx, f);
    // Records end at CR LF when the first CR is followed by LF, at CR when it is not, else at LF; a text of one line
    // with a tab and "<Tail" is split at every "<" and "T".
    const char* cr = e ? nullptr : static_cast<const char*>(std::memchr(text, '\r', n));
    const bool crlf = cr && size_t(cr - text) + 1 < n && cr[1] == '\n';
    const bool lf = !cr && std::memchr(text, '\n', n);
    bool tail = false;
    // Looked for only in a text without any line ends, so ordinary files are not split at these
    // letters.
    if (!e && !cr && !lf && std::memchr(text, '\t', n))
        for (size_t i = 0; i + 5 <= n && !tail; ++i) tail = std::memcmp(text + i, "<Tail", 5) == 0;
    size_t start = 0;
    // Runs one step past the last character so that a final record without a line end is parsed
    // too.
    for (size_t i = 0; !e && i <= n; ++i) {
        bool end = i == n;
        size_t skip = 0;
        if (!end) {
            if (crlf && text[i] == '\r' && i + 1 < n && text[i + 1] == '\n') end = true, skip = 1;
            else if (cr && !crlf && text[i] == '\r') end = true;
            else if (lf && text[i] == '\n') end = true;
            else if (tail && (text[i] == '<' || text[i] == 'T')) end = true;
        }
        if (!end) continue;
        if (i > start) e = distPanoseParseLine(ctx, content, text + start, i - start);
        // Steps over the LF of a pair: with CR at 10 and LF at 11, the next record starts at 12.
        i += skip;
        start = i + 1;
    }
    memFree(ctx, text);
    return e;
}

// Compares lengths first, so a key that merely begins with the text does not match, and no
// terminating zero is relied on.
bool keyIs(VmValue key, const char* text) {
    const VmValue k = vmLiteral(key);
    return vmIsName(k) && nameLength(k) == std::strlen(text) && std::memcmp(nameText(k), text, nameLength(k)) == 0;
}

}  // namespace

int distApplyPanoseParams(VmContext* ctx, DistContent* content, VmDict* dict) {
    VmDictStorage* st = dict->storage;
    // Goes through every slot of the table, used or not; slots whose key is not a name are
    // skipped.
    for (uint32_t i = 0; i < st->capacity; ++i) {
        const VmValue key = st->keys[i], v = st->values[i];
        if (!vmIsName(vmLiteral(key))) continue;
        if (keyIs(key, "EnablePanoseSupport")) {
            content->panoseSupport = vmLiteral(v) == VM_TRUE;
            if (vmLiteral(v) != VM_TRUE && vmLiteral(v) != VM_FALSE) return E_typecheck;
        } else if (keyIs(key, "DefaultPanoseStyle")) {
            // Exactly 12 bytes are needed, the size of a Panose number as stored here; any other
            // value leaves the default unchanged.
            if (vmIsType(v, VT_STRING) && vmStr(v)->h.length == 12) std::memcpy(content->defaultPanose, vmStr(v)->chars, 12);
        } else if (keyIs(key, "PanoseDB")) {
            // A table already loaded is kept and a later PanoseDB ignored, until distFreePanose
            // empties it.
            if (!content->panose && vmIsType(v, VT_STRING))
                if (int e = loadPanose(ctx, content, vmStr(v))) return e;
        }
        // Fetched again on each turn, so that the loop does not go on with an old pointer if the
        // storage was replaced meanwhile.
        st = dict->storage;
    }
    return 0;
}

void distFreePanose(VmContext* ctx, DistContent* content) {
    for (DistPanose* p = content->panose; p;) {
        DistPanose* next = p->next;
        memFree(ctx, p);
        p = next;
    }
    // The null head also allows the next PanoseDB to be loaded.
    content->panose = nullptr;
}
