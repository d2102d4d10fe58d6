// MD5 and the digest of an object's contents.
#include "vmdigest.h"

#include <algorithm>
#include <cstring>

#include "vmcore.h"
#include "vmpdfscan.h"

namespace {

constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
constexpr uint8_t kShift[16] = {7, 12, 17, 22, 5, 9, 14, 20, 4, 11, 16, 23, 6, 10, 15, 21};

inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

void transform(uint32_t state[4], const uint8_t block[64]) {
    uint32_t m[16];
    for (int i = 0; i < 16; ++i)
        m[i] = uint32_t(block[4 * i]) | uint32_t(block[4 * i + 1]) << 8 | uint32_t(block[4 * i + 2]) << 16 |
               uint32_t(block[4 * i + 3]) << 24;
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (int i = 0; i < 64; ++i) {
        uint32_t f;
        int g;
        const int round = i >> 4;
        if (round == 0) {
            f = (b & c) | (~b & d);
            g = i;
        } else if (round == 1) {
            f = (d & b) | (~d & c);
            g = (5 * i + 1) & 15;
        } else if (round == 2) {
            f = b ^ c ^ d;
            g = (3 * i + 5) & 15;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) & 15;
        }
        const uint32_t t = d;
        d = c;
        c = b;
        b = b + rotl(a + f + kSine[i] + m[g], kShift[round * 4 + (i & 3)]);
        a = t;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

// One walk: each composite is fed once, at its first meeting; a later meeting
// (a cycle or shared substructure) feeds its number in order of first meeting,
// so the work is bounded by the object's size and equal shapes give equal digests.
// The walk keeps its own stack of open composites, so nesting of any depth ends
// without deep native recursion.
struct Frame {
    VmValue v;
    uint32_t next;           // next element, slot or sorted entry
    uint32_t count;          // sorted entries (dictionaries in key order)
    uint32_t* order;         // storage slots in key order, or null for storage order
    uint8_t kind;            // Kind
    uint8_t keyDone;         // storage order: the key of slot next has been fed
};
enum Kind : uint8_t { K_ARRAY, K_DICT_SORTED, K_DICT_SLOTS, K_ONE };

struct Walk {
    VmContext* ctx;
    DistMd5* md5;
    const VmObject** slots = nullptr;  // open addressing on the object's address
    uint32_t* numbers = nullptr;
    uint32_t capacity = 0;
    uint32_t count = 0;
    bool full = false;  // no memory for more: new composites are fed as a marker only
    size_t fed = 0;
    Frame* frames = nullptr;
    uint32_t depth = 0;
    uint32_t frameCapacity = 0;
    // The access bits fed: with the global bit, a copy in the other VM digests otherwise.
    uint32_t accessMask = A_EXEC | A_ACCESS | A_GLOBAL | A_XARRAY | A_XOPER;
};

void addWord(DistMd5* md5, uint64_t w, int bytes) {
    uint8_t b[8];
    for (int i = 0; i < bytes; ++i) b[i] = uint8_t(w >> (8 * i));
    distMd5Update(md5, b, size_t(bytes));
}

// A name is fed by its text, not by its value word: the word is the address
// of the name's record, which moves from run to run, and digests become the
// names of images and resources, so the words would make every run intern
// names of other lengths and lay out the name area (and with it the slot
// order of every dictionary) differently. Equal names still feed equal input.
void addName(DistMd5* md5, VmValue v) {
    const size_t n = nameLength(v);
    addWord(md5, uint64_t(0x4E414D45u) << 32 | uint64_t(n) << 3 | (v & 7), 8);
    if (n) distMd5Update(md5, nameText(v), n);
}

void addImmediate(DistMd5* md5, VmValue v) {
    if (vmIsName(v))
        addName(md5, v);
    else
        addWord(md5, v, 8);
}

uint32_t slotOf(const Walk& w, const VmObject* o) {
    uint64_t h = uint64_t(uintptr_t(o)) * 0x9E3779B97F4A7C15ull;
    uint32_t i = uint32_t(h >> 32) & (w.capacity - 1);
    while (w.slots[i] && w.slots[i] != o) i = (i + 1) & (w.capacity - 1);
    return i;
}

bool grow(Walk& w) {
    if (w.capacity >= (1u << 30)) return false;
    const uint32_t cap = w.capacity ? w.capacity * 2 : 64;
    auto* slots = static_cast<const VmObject**>(memAllocZero(w.ctx, size_t(cap) * sizeof(VmObject*)));
    auto* numbers = static_cast<uint32_t*>(memAlloc(w.ctx, size_t(cap) * sizeof(uint32_t)));
    if (!slots || !numbers) {
        memFree(w.ctx, slots);
        memFree(w.ctx, numbers);
        return false;
    }
    Walk old = w;
    w.slots = slots;
    w.numbers = numbers;
    w.capacity = cap;
    for (uint32_t i = 0; i < old.capacity; ++i) {
        if (!old.slots[i]) continue;
        const uint32_t j = slotOf(w, old.slots[i]);
        w.slots[j] = old.slots[i];
        w.numbers[j] = old.numbers[i];
    }
    memFree(w.ctx, old.slots);
    memFree(w.ctx, old.numbers);
    return true;
}

// True when the composite is to be fed now; otherwise its reference has been fed.
bool firstMeeting(Walk& w, const VmObject* o) {
    if (w.capacity) {
        const uint32_t i = slotOf(w, o);
        if (w.slots[i]) {
            distMd5Update(w.md5, "#", 1);
            addWord(w.md5, w.numbers[i], 4);
            return false;
        }
    }
    if (!w.full && uint64_t(w.count + 1) * 2 > w.capacity && !grow(w)) w.full = true;
    if (w.full) {
        distMd5Update(w.md5, "?", 1);
        return false;
    }
    const uint32_t i = slotOf(w, o);
    w.slots[i] = o;
    w.numbers[i] = w.count++;
    return true;
}

// Opens a composite for the loop; false (with a marker fed) when the stack cannot grow.
bool push(Walk& w, const Frame& f) {
    if (w.depth == w.frameCapacity) {
        const uint32_t cap = w.frameCapacity ? w.frameCapacity * 2 : 64;
        auto* frames = static_cast<Frame*>(memAlloc(w.ctx, size_t(cap) * sizeof(Frame)));
        if (!frames || cap < w.frameCapacity) {
            memFree(w.ctx, frames);
            distMd5Update(w.md5, "?", 1);
            return false;
        }
        if (w.depth) std::memcpy(frames, w.frames, size_t(w.depth) * sizeof(Frame));
        memFree(w.ctx, w.frames);
        w.frames = frames;
        w.frameCapacity = cap;
    }
    w.frames[w.depth++] = f;
    return true;
}

bool usedKey(VmValue k) { return k != VM_EMPTY && k != VM_NULL; }

void openDict(Walk& w, VmValue v) {
    VmContext* ctx = w.ctx;
    const VmDictStorage* st = vmDictOf(v)->storage;
    if (!st) return;
    bool allNames = true;
    uint32_t n = 0;
    for (uint32_t i = 0; i < st->capacity; ++i) {
        if (!usedKey(st->keys[i])) continue;
        ++n;
        if (!vmIsName(st->keys[i])) allNames = false;
    }
    uint32_t* order = nullptr;
    if (allNames && n > 0) order = static_cast<uint32_t*>(memAlloc(ctx, size_t(n) * sizeof(uint32_t)));
    if (allNames && (n == 0 || order)) {
        uint32_t k = 0;
        for (uint32_t i = 0; i < st->capacity; ++i)
            if (usedKey(st->keys[i])) order[k++] = i;
        std::sort(order, order + n, [st](uint32_t x, uint32_t y) {
            const VmValue a = st->keys[x], b = st->keys[y];
            const size_t la = nameLength(a), lb = nameLength(b);
            const int c = std::memcmp(nameText(a), nameText(b), std::min(la, lb));
            return c != 0 ? c < 0 : la < lb;
        });
        distMd5Update(w.md5, "<<", 2);
        if (!push(w, Frame{v, 0, n, order, K_DICT_SORTED, 0})) {
            memFree(ctx, order);
            distMd5Update(w.md5, ">>", 2);
        }
        return;
    }
    // Other keys (or no memory to sort): storage order.
    push(w, Frame{v, 0, 0, nullptr, K_DICT_SLOTS, 0});
}

// Feeds a value's own part; a composite's parts follow through the loop.
void addValue(Walk& w, VmValue v) {
    DistMd5* md5 = w.md5;
    ++w.fed;
    if (!vmIsHeap(v)) {
        addImmediate(md5, v);
        return;
    }
    const VmObject* o = vmObj(v);
    addWord(md5, vmAccessOf(v) & w.accessMask, 4);
    const bool composite =
        o->type == VT_OPERATOR || o->type == VT_DICT || o->type == VT_STRING || o->type == VT_ARRAY;
    if (composite && !firstMeeting(w, o)) return;
    switch (o->type) {
    case VT_OPERATOR: {
        const VmOperator* op = vmOpOf(v);
        // Where the procedure lies relative to this file's code: the same in every run of one build.
        addWord(md5, uint64_t(reinterpret_cast<uintptr_t>(op->proc)) - uint64_t(reinterpret_cast<uintptr_t>(&distMd5Init)), 8);
        if (vmIsElementBox(op)) {
            // A compiled procedure's element: its content is the boxed value.
            push(w, Frame{op->name, 0, 0, nullptr, K_ONE, 0});
            break;
        }
        addImmediate(md5, op->name);
        if ((o->perType & 2) && vmIsHeap(op->arg)) push(w, Frame{op->arg, 0, 0, nullptr, K_ONE, 0});
        break;
    }
    case VT_DICT: openDict(w, v); break;
    case VT_REAL: {
        const VmReal* r = vmRealOf(v);
        const float f = (o->attrs & A_INT64) ? float(r->i) : r->f;
        uint32_t bits;
        std::memcpy(&bits, &f, 4);
        addWord(md5, bits, 4);
        break;
    }
    case VT_PDFREF: {
        const auto* r = reinterpret_cast<const VmPdfRef*>(o);
        addWord(md5, uint32_t(r->objNum), 4);
        addWord(md5, uint32_t(r->gen), 4);
        break;
    }
    case VT_STRING: {
        const VmString* s = vmStr(v);
        if (s->h.length > 0) distMd5Update(md5, s->chars, size_t(s->h.length));
        break;
    }
    case VT_FILE: addWord(md5, uint64_t(uintptr_t(vmFileOf(v)->stream)), 4); break;
    case VT_ARRAY:
        if (vmArr(v)->h.length > 0) push(w, Frame{v, 0, 0, nullptr, K_ARRAY, 0});
        break;
    default: break;
    }
}

void walk(Walk& w, VmValue root) {
    addValue(w, root);
    while (w.depth > 0) {
        Frame& f = w.frames[w.depth - 1];
        VmValue child = VM_EMPTY;
        bool have = false;
        switch (f.kind) {
        case K_ONE:
            if (f.next++ == 0) {
                child = f.v;
                have = true;
            }
            break;
        case K_ARRAY: {
            const VmArray* a = vmArr(f.v);
            if (f.next < uint32_t(a->h.length)) {
                child = a->elems[f.next++];
                have = true;
            }
            break;
        }
        case K_DICT_SORTED: {
            const VmDictStorage* st = vmDictOf(f.v)->storage;
            if (f.next < f.count) {
                const uint32_t slot = f.order[f.next++];
                const VmValue key = st->keys[slot];
                if (nameLength(key) > 0) distMd5Update(w.md5, nameText(key), nameLength(key));
                child = st->values[slot];
                have = true;
            } else {
                distMd5Update(w.md5, ">>", 2);
                memFree(w.ctx, f.order);
                f.order = nullptr;
            }
            break;
        }
        case K_DICT_SLOTS: {
            const VmDictStorage* st = vmDictOf(f.v)->storage;
            while (f.next < st->capacity && !usedKey(st->keys[f.next])) ++f.next;
            if (f.next < st->capacity) {
                if (!f.keyDone) {
                    child = st->keys[f.next];
                    f.keyDone = 1;
                } else {
                    child = st->values[f.next++];
                    f.keyDone = 0;
                }
                have = true;
            }
            break;
        }
        }
        if (have)
            addValue(w, child);  // may move the frames: f is not used after this
        else
            --w.depth;
    }
}

}  // namespace

void distMd5Init(DistMd5* md5) {
    md5->state[0] = 0x67452301;
    md5->state[1] = 0xefcdab89;
    md5->state[2] = 0x98badcfe;
    md5->state[3] = 0x10325476;
    md5->bits[0] = md5->bits[1] = 0;
}

void distMd5Transform(DistMd5* md5, const uint8_t block[64]) { transform(md5->state, block); }

void distMd5Update(DistMd5* md5, const void* bytes, size_t count) {
    const auto* p = static_cast<const uint8_t*>(bytes);
    size_t have = (md5->bits[0] >> 3) & 63;
    const uint64_t bits = (uint64_t(md5->bits[1]) << 32 | md5->bits[0]) + (uint64_t(count) << 3);
    md5->bits[0] = uint32_t(bits);
    md5->bits[1] = uint32_t(bits >> 32);
    if (have) {
        const size_t take = std::min(count, 64 - have);
        std::memcpy(md5->buffer + have, p, take);
        p += take;
        count -= take;
        have += take;
        if (have < 64) return;
        transform(md5->state, md5->buffer);
    }
    for (; count >= 64; p += 64, count -= 64) transform(md5->state, p);
    if (count) std::memcpy(md5->buffer, p, count);
}

void distMd5AddBytes(DistMd5* md5, const void* bytes, size_t count) {
    if (md5 && bytes && count) distMd5Update(md5, bytes, count);
}

void distMd5FinishDigest(DistMd5* md5, uint8_t out[16]) {
    uint8_t length[8];
    for (int i = 0; i < 4; ++i) {
        length[i] = uint8_t(md5->bits[0] >> (8 * i));
        length[4 + i] = uint8_t(md5->bits[1] >> (8 * i));
    }
    static const uint8_t kPad[64] = {0x80};
    const size_t have = (md5->bits[0] >> 3) & 63;
    distMd5Update(md5, kPad, have < 56 ? 56 - have : 120 - have);
    distMd5Update(md5, length, 8);
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) out[4 * i + j] = uint8_t(md5->state[i] >> (8 * j));
    std::memset(md5, 0, sizeof *md5);
}

DistMd5* distMd5New(VmContext* ctx) {
    auto* md5 = static_cast<DistMd5*>(memAlloc(ctx, sizeof(DistMd5)));
    if (md5) distMd5Init(md5);
    return md5;
}

size_t distMd5AddObject(VmContext* ctx, DistMd5* md5, VmValue v) {
    if (!md5) return 0;
    Walk w{ctx, md5};
    walk(w, v);
    memFree(ctx, w.slots);
    memFree(ctx, w.numbers);
    memFree(ctx, w.frames);
    return w.fed;
}

VmValue distMd5FinishToString(VmContext* ctx, DistMd5* md5) {
    if (!md5) return VmValue(E_VMerror);
    uint8_t digest[16];
    distMd5FinishDigest(md5, digest);
    memFree(ctx, md5);
    VmString* s = vmNewStringFrom(ctx, digest, 16, vmAllocGlobal(ctx));
    return s ? vmVal(s) : VmValue(E_VMerror);
}

VmValue distObjectDigest(VmContext* ctx, VmValue v) {
    DistMd5* md5 = distMd5New(ctx);
    if (!md5) return VM_NULL;
    distMd5AddObject(ctx, md5, v);
    return distMd5FinishToString(ctx, md5);
}

VmValue distContentDigest(VmContext* ctx, VmValue v) {
    DistMd5* md5 = distMd5New(ctx);
    if (!md5) return VM_NULL;
    Walk w{ctx, md5};
    w.accessMask &= ~uint32_t(A_GLOBAL);
    walk(w, v);
    memFree(ctx, w.slots);
    memFree(ctx, w.numbers);
    memFree(ctx, w.frames);
    return distMd5FinishToString(ctx, md5);
}
