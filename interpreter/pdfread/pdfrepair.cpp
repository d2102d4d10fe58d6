// Repair of damaged files: one pass over the whole file finds the object
// headers, the trailers and the cross-reference streams; the trailers are put
// in /Prev order and the newest taken; the objects held in object streams are
// listed; a table of the usual form is rebuilt from what was found.
//
// Each body is parsed up to the next "endobj" (a trailer up to the next
// "startxref"); the pass goes on right after each header, so objects inside
// stream data are found too. A body is parsed once its keyword is found,
// and never more than kReach bytes past the next header found, those reaches
// together no more than twice the file: headers that share one far "endobj"
// (a damaged or hostile file) would otherwise each be parsed up to it, over
// and over. What the pass reads and keeps is bounded.
#include <algorithm>
#include <cstring>
#include <vector>

#include "filters.h"
#include "pdfprivate.h"

namespace {

// Object numbers the table may hold (as for a /Size read from a trailer).
constexpr int32_t kMaxObjectNumber = 8388608;
// Trailers kept; a file with more is pathological, the rest are ignored.
constexpr size_t kMaxTrailers = 4096;
constexpr int32_t kWindow = 1024;
// How far a body may be read past the next header (or trailer) found.
constexpr int64_t kReach = 4096;
constexpr int32_t kBlock = 65536;
// Decoded bytes of an object stream read for its pairs.
constexpr int64_t kMaxPairBytes = int64_t(1) << 26;

struct ObjNode {
    int32_t num;
    int32_t gen;    // kind 2: index in the object stream
    int64_t pos;    // kind 1: offset of the header line; kind 2: the object stream's number
    int32_t kind;   // 1 in the file body, 2 in an object stream
    bool objStm;
};

struct TrailerNode {
    VmValue dict;  // counted dictionary, or the error met parsing it
    int64_t offset;
    int64_t xrefOffset;
    int64_t found;  // where the pass found it: the list is kept in that order
};

struct Found {
    int64_t bodyStart = 0;
    int64_t headerPos = 0;
    int32_t num = 0, gen = 0;
    int64_t xrefOffset = 0;
};

struct Repair {
    VmContext* ctx;
    VmValue file;
    VmFile* f;
    int64_t length;
    std::vector<ObjNode> objects;
    std::vector<TrailerNode> trailers;
    std::vector<Found> waitingObjects;   // headers found since the last "endobj"
    std::vector<Found> waitingTrailers;  // trailers found since the last "startxref"
    int64_t reachLeft = 0;               // bytes bodies may still be read past the next header

    ~Repair() {
        for (TrailerNode& t : trailers)
            if (!vmIsCode(t.dict) && vmIsHeap(t.dict)) objRelease(ctx, t.dict);
    }
};

bool isNameText(VmValue v, const char* text) { return vmIsName(v) && std::strcmp(nameText(v), text) == 0; }

// A file over the bytes [start, end) of the PDF.
VmValue openBounded(Repair& r, int64_t start, int64_t end) {
    if (end <= start) return VmValue(E_syntaxerror);
    if (fileSeek(r.ctx, r.f, start)) return VmValue(E_ioerror);
    return filterOpenSubFile(r.ctx, r.file, nullptr, 0, end - start, nullptr, 0, 0);
}

void finishObject(Repair& r, const Found& p, int64_t end) {
    VmContext* ctx = r.ctx;
    if (int64_t(r.objects.size()) >= kMaxObjectNumber) return;
    const VmValue sub = openBounded(r, p.bodyStart, end);
    if (vmIsCode(sub)) return;
    const int64_t depth = vmStackCount(ctx);
    const VmValue v = pdfScanIndirectObject(ctx, sub, nullptr, p.num, p.gen, 0, 0);
    while (vmStackCount(ctx) > depth) vmPop(ctx, 1);
    objRelease(ctx, sub);
    if (vmIsCode(v) || v == 0) return;  // nothing usable: the header is dropped
    ObjNode node{p.num, p.gen, p.headerPos, 1, false};
    if (pdfIsStream(v)) {
        const VmValue dict = pdfStreamOf(v)->dict;
        const VmValue type = dictGetSysName(ctx, vmDictOf(dict), SN_Type);
        if (isNameText(type, "ObjStm")) node.objStm = true;
        if (isNameText(type, "XRef") && r.trailers.size() < kMaxTrailers) {
            objAddRef(dict);
            r.trailers.push_back(TrailerNode{dict, p.headerPos, p.headerPos, p.bodyStart});
        }
    }
    if (vmIsHeap(v)) objRelease(ctx, v);
    r.objects.push_back(node);
}

void finishTrailer(Repair& r, const Found& p, int64_t end) {
    VmContext* ctx = r.ctx;
    if (r.trailers.size() >= kMaxTrailers) return;
    VmValue d = openBounded(r, p.bodyStart, end);
    if (!vmIsCode(d)) {
        const VmValue sub = d;
        const int64_t depth = vmStackCount(ctx);
        d = pdfScanDictBefore(ctx, sub, "startxref");
        while (vmStackCount(ctx) > depth) vmPop(ctx, 1);
        objRelease(ctx, sub);
    }
    r.trailers.push_back(TrailerNode{d, p.bodyStart, p.xrefOffset, p.bodyStart});
}

// The bodies waiting for the keyword found at end (or the end of the file):
// each is read up to it, but no further than kReach past the next one.
void finishWaiting(Repair& r, std::vector<Found>& waiting, int64_t end, bool objects) {
    for (size_t i = 0; i < waiting.size(); ++i) {
        const int64_t next = std::min(end, i + 1 < waiting.size() ? waiting[i + 1].headerPos : end);
        int64_t stop = std::min(end, std::max(next, waiting[i].bodyStart + kReach));
        if (stop - next > r.reachLeft) stop = next;
        r.reachLeft -= stop - next;
        if (objects) finishObject(r, waiting[i], stop);
        else finishTrailer(r, waiting[i], stop);
    }
    waiting.clear();
}

bool endsWith(const uint8_t* w, int32_t n, const char* text) {
    const int32_t k = int32_t(std::strlen(text));
    return n >= k && std::memcmp(w + n - k, text, size_t(k)) == 0;
}

inline bool isSpace(uint8_t c) { return c == ' ' || c == 9 || c == 0 || c == 12; }

// "n g obj" alone on its line (leading blanks allowed): the two numbers.
bool headerNumbers(const uint8_t* w, int32_t n, int32_t* num, int32_t* gen) {
    n -= 3;  // "obj"
    int32_t i = 0;
    auto number = [&](int32_t* out) {
        if (i >= n || !pdfIsDigit(w[i])) return false;
        int64_t v = 0;
        while (i < n && pdfIsDigit(w[i])) {
            v = v * 10 + (w[i++] - '0');
            if (v > 0x7FFFFFFF) return false;
        }
        *out = int32_t(v);
        return true;
    };
    while (i < n && isSpace(w[i])) ++i;
    if (!number(num)) return false;
    const int32_t before = i;
    while (i < n && isSpace(w[i])) ++i;
    if (i == before || !number(gen)) return false;
    while (i < n && isSpace(w[i])) ++i;
    return i == n;
}

// The pass over the whole file, a block at a time through a window of the
// current line.
void scanFile(Repair& r) {
    std::vector<uint8_t> block(static_cast<size_t>(kBlock));
    uint8_t w[kWindow];
    int32_t wn = 0;
    int64_t wstart = 0;
    int64_t lastXref = 0;
    int64_t pos = 0;
    while (pos < r.length) {
        const int32_t n = int32_t(std::min<int64_t>(kBlock, r.length - pos));
        if (fileSeekRead(r.ctx, r.f, pos, block.data(), n)) break;
        for (int32_t i = 0; i < n; ++i) {
            const uint8_t c = block[size_t(i)];
            const int64_t at = pos + i;
            if (c == 10 || c == 13) {
                wn = 0;
                wstart = at + 1;
                continue;
            }
            if (wn == kWindow) {
                std::memmove(w, w + kWindow / 2, kWindow / 2);
                wn = kWindow / 2;
                wstart += kWindow / 2;
            }
            w[wn++] = c;
            if (c == 'f') {
                if (endsWith(w, wn, "startxref")) {
                    finishWaiting(r, r.waitingTrailers, at - 8, false);
                    wn = 0;
                    wstart = at + 1;
                } else if (endsWith(w, wn, "xref")) {
                    lastXref = wstart;
                    --wn;
                }
            } else if (c == 'j') {
                if (endsWith(w, wn, "endobj")) {
                    finishWaiting(r, r.waitingObjects, at - 5, true);
                    wn = 0;
                    wstart = at + 1;
                } else if (endsWith(w, wn, "obj")) {
                    int32_t num, gen;
                    if (headerNumbers(w, wn, &num, &gen)) {
                        if (num < kMaxObjectNumber && int64_t(r.waitingObjects.size()) < kMaxObjectNumber) {
                            Found p;
                            p.bodyStart = at + 1;
                            p.headerPos = wstart;
                            p.num = num;
                            p.gen = gen;
                            r.waitingObjects.push_back(p);
                        }
                        wn = 0;
                        wstart = at + 1;
                    }
                }
            } else if (c == 'r' && endsWith(w, wn, "trailer")) {
                if (r.waitingTrailers.size() < kMaxTrailers) {
                    Found p;
                    p.bodyStart = at + 1;
                    p.headerPos = at + 1;
                    p.xrefOffset = lastXref;
                    r.waitingTrailers.push_back(p);
                }
                lastXref = 0;
                wn = 0;
                wstart = at + 1;
            }
        }
        pos += n;
    }
    finishWaiting(r, r.waitingObjects, pos, true);
    finishWaiting(r, r.waitingTrailers, pos, false);
    // In the order found: a trailer waits for its "startxref", an object
    // (a cross-reference stream) for its "endobj".
    std::stable_sort(r.trailers.begin(), r.trailers.end(),
                     [](const TrailerNode& a, const TrailerNode& b) { return a.found < b.found; });
}

int64_t intEntry(VmContext* ctx, VmValue dict, int sysName, bool* present) {
    int64_t v = 0;
    *present = pdfIntValue(dictGetSysName(ctx, vmDictOf(dict), sysName), &v);
    return v;
}

// Puts the trailers in /Prev order, oldest first: the newest ends the list.
int orderTrailers(Repair& r) {
    VmContext* ctx = r.ctx;
    std::vector<TrailerNode>& t = r.trailers;
    if (t.empty()) return E_ioerror;
    auto isDict = [](const TrailerNode& n) { return !vmIsCode(n.dict) && vmIsType(n.dict, VT_DICT); };
    auto hasPrev = [&](const TrailerNode& n) { return dictGetSysName(ctx, vmDictOf(n.dict), SN_Prev) != VM_EMPTY; };
    if (t.size() == 1) return isDict(t[0]) ? 0 : E_ioerror;
    size_t chosen = t.size();
    for (size_t i = 0; i < t.size(); ++i) {
        if (!isDict(t[i])) return E_ioerror;
        if (!hasPrev(t[i])) {
            chosen = i;
            break;
        }
    }
    if (chosen == t.size()) return E_ioerror;
    std::rotate(t.begin(), t.begin() + ptrdiff_t(chosen), t.begin() + ptrdiff_t(chosen) + 1);
    // /Prev links that lead round in a circle would move nodes for ever: the
    // moves are bounded, and the order reached by then is kept.
    size_t moves = 0;
    const size_t maxMoves = 4 * t.size();
    for (size_t i = 1; i < t.size(); ++i) {
        // A later trailer that cannot be read (a file cut inside it) is
        // passed over: the revisions before it are still whole.
        if (!isDict(t[i])) {
            if (vmIsHeap(t[i].dict) && !vmIsCode(t[i].dict)) objRelease(ctx, t[i].dict);
            t.erase(t.begin() + ptrdiff_t(i));
            --i;
            continue;
        }
        if (!hasPrev(t[i])) continue;
        bool present;
        const int64_t prev = intEntry(ctx, t[i].dict, SN_Prev, &present);
        if (!present) return E_typecheck;
        size_t found = t.size();
        for (size_t k = i - 1; k < t.size(); ++k)
            if (t[k].xrefOffset == prev) {
                found = k;
                break;
            }
        if (found == t.size()) {
            int64_t best = -1;
            for (size_t k = i - 1; k < t.size(); ++k) {
                const int64_t d = t[k].offset > prev ? t[k].offset - prev : prev - t[k].offset;
                if (best < 0 || d < best) {
                    best = d;
                    found = k;
                }
            }
        }
        if (found == i || found == i - 1 || moves >= maxMoves) continue;
        const TrailerNode moved = t[found];
        t.erase(t.begin() + ptrdiff_t(found));
        t.insert(t.begin() + ptrdiff_t(i), moved);
        ++moves;
        --i;  // go on from the moved node
    }
    return 0;
}

// Sorts by object number and keeps one node a number: a copy in the file body
// wins over one in an object stream (and an earlier object stream over a
// later one), a higher generation over a lower one, a later copy over an
// earlier one. Each later copy is weighed against the one kept so far, so
// that of a body copy and two object streams' the body's stays. The entry
// count: the highest number plus 1, 0 for an empty list.
int32_t pdfRepairSortEntries(std::vector<ObjNode>& objects) {
    std::stable_sort(objects.begin(), objects.end(), [](const ObjNode& a, const ObjNode& b) { return a.num < b.num; });
    size_t out = 0;
    for (size_t i = 0; i < objects.size(); ++i) {
        const ObjNode& n = objects[i];
        if (out > 0 && objects[out - 1].num == n.num) {
            ObjNode& first = objects[out - 1];
            bool second;
            if (n.kind == 2) second = false;
            else if (first.kind == 2) second = true;
            else if (first.gen == n.gen) second = n.pos > first.pos;
            else second = n.gen > first.gen;
            if (second) first = n;
            continue;
        }
        objects[out++] = n;
    }
    objects.resize(out);
    return objects.empty() ? 0 : objects.back().num + 1;
}

// The object of that number and generation as the pass found it in the file
// body: read from its header up to "endobj", not decrypted (/Encrypt, /ID,
// an object stream's /Length, /Filter and /DecodeParms). typecheck when the
// list has no such object. The reference is released.
VmValue pdfRepairResolve(VmContext* ctx, VmValue file, const std::vector<ObjNode>& objects, VmValue ref) {
    if (!pdfIsRef(ref)) return VmValue(E_typecheck);
    const int32_t num = pdfRefOf(ref)->objNum, gen = pdfRefOf(ref)->gen;
    if (vmIsHeap(ref)) objRelease(ctx, ref);
    auto it = std::lower_bound(objects.begin(), objects.end(), num, [](const ObjNode& n, int32_t v) { return n.num < v; });
    if (it == objects.end() || it->num != num || it->gen != gen || it->kind != 1) return VmValue(E_typecheck);
    VmFile* f = vmFileOf(file);
    if (fileSeek(ctx, f, it->pos)) return VmValue(E_ioerror);
    for (int i = 0;; ++i) {
        const int c = fileGetc(ctx, f);
        if (c < 0 || i > 256) return VmValue(E_typecheck);
        if (c == 'j') break;
    }
    const VmValue sub = filterOpenSubFile(ctx, file, reinterpret_cast<const uint8_t*>("endobj"), 6, 0, nullptr, 0, 0);
    if (vmIsCode(sub)) return sub;
    const int64_t depth = vmStackCount(ctx);
    VmValue v = pdfScanIndirectObject(ctx, sub, nullptr, num, gen, 0, 0);
    while (vmStackCount(ctx) > depth) vmPop(ctx, 1);
    objRelease(ctx, sub);
    if (v == 0) v = VmValue(E_typecheck);
    return v;
}

PdfXref* makeTable(VmContext* ctx, const std::vector<ObjNode>& objects, int32_t count) {
    auto* t = static_cast<PdfXref*>(memAlloc(ctx, sizeof(PdfXref) + sizeof(PdfXrefEntry) * size_t(count)));
    if (!t) return nullptr;
    t->count = count;
    for (int32_t i = 0; i < count; ++i) t->entries[i] = PdfXrefEntry{-1, -1, -1};
    for (const ObjNode& n : objects) t->entries[n.num] = PdfXrefEntry{n.pos, n.gen, n.kind};
    return t;
}

// A file object over the rebuilt table, for reading the object streams (and
// /Encrypt) through the ordinary loader while the repair runs.
struct Loader {
    VmContext* ctx;
    PdfFile* pf = nullptr;

    Loader(VmContext* c, VmValue file, int64_t length, PdfXref* table) : ctx(c) {
        pf = static_cast<PdfFile*>(memAllocZero(ctx, sizeof(PdfFile)));
        if (!pf) return;
        pf->h = VmObject{1, 4, VT_PDFFILE, 0, 0, 0};
        // The object streams are read as they stand: a /Length is what the
        // stream dictionary says.
        pf->flags = 0;
        pf->file = file;
        pf->xref = table;
        pf->length = length;
        pf->trailer = VM_NULL;
        pdfFileInitSlots(pf);
    }
    ~Loader() {
        if (!pf) return;
        if (pf->sec.handler) pdfSecurityHookClose(ctx, &pf->sec);
        for (VmValue v : {pf->sec.encrypt, pf->sec.fileId, pf->sec.certData})
            if (vmIsHeap(v)) objRelease(ctx, v);
        if (pf->sec.password) {
            std::memset(pf->sec.password, 0, size_t(pf->sec.passwordLength));
            memFree(ctx, pf->sec.password);
        }
        memFree(ctx, pf);
    }
    VmValue resolve(VmValue v) { return pdfResolveUncached(ctx, pf, v); }
};

// The security handler of the newest trailer's /Encrypt, so that object
// streams are read decrypted.
// The value of an entry, through the scan list when it is a reference (a
// new reference).
VmValue repairEntry(VmContext* ctx, VmValue file, const std::vector<ObjNode>& objects, VmValue v) {
    if (pdfIsRef(v)) {
        objAddRef(v);
        return pdfRepairResolve(ctx, file, objects, v);
    }
    if (vmIsHeap(v)) objAddRef(v);
    return v;
}

int openSecurity(Loader& l, VmValue file, const std::vector<ObjNode>& objects, VmValue trailer,
                 const PdfOpenOptions& options) {
    VmContext* ctx = l.ctx;
    VmDict* td = vmDictOf(trailer);
    const VmValue encEntry = dictGetSysName(ctx, td, SN_Encrypt);
    if (pdfAbsent(encEntry)) return 0;
    const VmValue enc = repairEntry(ctx, file, objects, encEntry);
    if (vmIsCode(enc)) return int(enc);
    if (!vmIsType(enc, VT_DICT)) {
        if (vmIsHeap(enc)) objRelease(ctx, enc);
        return E_typecheck;
    }
    l.pf->sec.encrypt = enc;
    const VmValue id = repairEntry(ctx, file, objects, dictGetSysName(ctx, td, SN_ID));
    if (vmIsCode(id)) return int(id);
    const bool ok = vmIsType(id, VT_ARRAY) && vmObj(id)->length > 0 && vmIsType(objArrayGet(vmArr(id), 0), VT_STRING);
    if (ok) {
        const VmValue first = objArrayGet(vmArr(id), 0);
        objAddRef(first);
        l.pf->sec.fileId = first;
    }
    if (vmIsHeap(id)) objRelease(ctx, id);
    if (!ok) return E_typecheck;
    if (options.passwordLength > 0) {
        l.pf->sec.password = static_cast<uint8_t*>(memDup(ctx, options.password, size_t(options.passwordLength)));
        if (!l.pf->sec.password) return E_VMerror;
        l.pf->sec.passwordLength = options.passwordLength;
    }
    if (vmIsHeap(options.certData)) {
        objAddRef(options.certData);
        l.pf->sec.certData = options.certData;
    }
    return pdfSecurityHookOpen(ctx, &l.pf->sec);
}

// The object numbers an object stream holds, as nodes of kind 2: /N pairs
// read from the start of its decoded data. /N and /Length must be integers
// (references to them, to /Filter and to /DecodeParms are read through the
// scan list), else typecheck. A stream whose data cannot be opened gives
// none, and data that end early what they hold: the rest of the file is
// still worth opening.
int objectStreamNodes(Loader& l, VmValue file, const std::vector<ObjNode>& objects, const ObjNode& node,
                      std::vector<ObjNode>& out) {
    VmContext* ctx = l.ctx;
    VmPdfRef ref{{1, A_READ | A_GLOBAL, VT_PDFREF, 0, 0, 0}, node.num, node.gen};
    const VmValue st = l.resolve(vmVal(&ref));
    if (vmIsCode(st)) return int(st) == E_VMerror ? E_VMerror : 0;
    if (!pdfIsStream(st)) {
        if (vmIsHeap(st)) objRelease(ctx, st);
        return 0;
    }
    VmDict* dict = vmDictOf(pdfStreamOf(st)->dict);
    int e = 0;
    for (int key : {SN_Length, SN_Filter, SN_DecodeParms}) {
        const VmValue v = dictGetSysName(ctx, dict, key);
        if (!pdfIsRef(v)) continue;
        const VmValue r = repairEntry(ctx, file, objects, v);
        if (vmIsCode(r)) {
            e = int(r);
            break;
        }
        if ((e = dictPutSysName(ctx, dict, key, r))) {
            if (vmIsHeap(r)) objRelease(ctx, r);
            break;
        }
    }
    int64_t n = 0, length = 0;
    if (!e && (!pdfIntValue(dictGetSysName(ctx, dict, SN_N), &n) ||
               !pdfIntValue(dictGetSysName(ctx, dict, SN_Length), &length)))
        e = E_typecheck;
    if (!e && n > 0) {
        const VmValue data = pdfOpenStream(ctx, l.pf, st);
        if (!vmIsCode(data)) {
            VmFile* df = vmFileOf(data);
            int64_t read = 0;
            auto next = [&] {
                if (read >= kMaxPairBytes) return -1;
                const int c = fileGetc(ctx, df);
                if (c >= 0) ++read;
                return c;
            };
            int c = next();
            auto number = [&](int64_t* v) {
                while (c >= 0 && !pdfIsDigit(c)) c = next();
                if (c < 0) return false;
                *v = 0;
                while (c >= 0 && pdfIsDigit(c)) {
                    if (*v < (int64_t(1) << 40)) *v = *v * 10 + (c - '0');
                    c = next();
                }
                return true;
            };
            for (int64_t j = 0; j < n && j < 0x7FFFFFFF; ++j) {
                int64_t num, offset;
                if (!number(&num) || !number(&offset)) break;
                if (num < kMaxObjectNumber) out.push_back(ObjNode{int32_t(num), int32_t(j), node.num, 2, false});
            }
            objRelease(ctx, data);
        } else if (int(data) == E_VMerror) {
            e = E_VMerror;
        }
    }
    objRelease(ctx, st);
    return e;
}

int repairXref(VmContext* ctx, VmValue file, const PdfOpenOptions& options, PdfXref** table, VmValue* trailer) {
    Repair r{ctx, file, vmFileOf(file), 0, {}, {}, {}, {}};
    r.length = pdfFileLength(ctx, r.f);
    if (r.length <= 0) return E_ioerror;
    r.reachLeft = 2 * r.length;
    scanFile(r);
    if (const int e = orderTrailers(r)) return e;
    const VmValue newest = r.trailers.back().dict;
    // With no object at all the table is empty: the open finds no catalog.
    int32_t count = pdfRepairSortEntries(r.objects);
    PdfXref* t = makeTable(ctx, r.objects, count);
    if (!t) return E_VMerror;

    bool anyObjStm = false;
    for (const ObjNode& n : r.objects) anyObjStm = anyObjStm || n.objStm;
    if (anyObjStm || !pdfAbsent(dictGetSysName(ctx, vmDictOf(newest), SN_Encrypt))) {
        int e = 0;
        std::vector<ObjNode> held;
        {
            Loader l(ctx, file, r.length, t);
            if (!l.pf) e = E_VMerror;
            if (!e) e = openSecurity(l, file, r.objects, newest, options);
            for (size_t i = 0; !e && i < r.objects.size(); ++i)
                if (r.objects[i].objStm) e = objectStreamNodes(l, file, r.objects, r.objects[i], held);
        }
        if (e) {
            memFree(ctx, t);
            return e;
        }
        if (!held.empty()) {
            r.objects.insert(r.objects.end(), held.begin(), held.end());
            count = pdfRepairSortEntries(r.objects);
            memFree(ctx, t);
            t = makeTable(ctx, r.objects, count);
            if (!t) return E_VMerror;
        }
    }
    objAddRef(newest);
    *trailer = newest;
    *table = t;
    return 0;
}

}  // namespace

int pdfRepairXref(VmContext* ctx, VmValue file, const PdfOpenOptions& options, PdfXref** table, VmValue* trailer) {
    if (!vmIsType(file, VT_FILE)) return E_typecheck;
    const int64_t depth = vmStackCount(ctx);
    const int e = repairXref(ctx, file, options, table, trailer);
    while (vmStackCount(ctx) > depth) vmPop(ctx, 1);
    return e;
}
