// JBIG2Decode over jbig2dec, in its embedded-stream mode (the segments of
// one page without a file header, as PDF stores them). /JBIG2Globals, a file
// read to its end or a string, is decoded in a context of its own that then
// becomes the global context of the page's. The source's bytes go to
// jbig2dec as they arrive; at the source's end the page is completed and
// served row by row, inverted: JBIG2 has 1 for black, the filter's samples 0.
// jbig2dec's fatal errors make the data an error (ioerror to the reader), its
// warnings are dropped. Data that end inside a region's segment end the rows
// served at that region's top: the rows below were never decoded. Everything jbig2dec holds, globals included, comes
// from an allocator that refuses to hold more than 128 MiB: decoding a
// hostile generic region costs time in proportion to its area. jbig2dec
// loops on some data that have run out (height classes without symbols, one
// after another); its messages tell, and the decoding is then left by a jump
// back out of jbig2dec, every block it held freed, the contexts dropped. A
// symbol or pattern dictionary takes blocks in proportion to its length at
// most: its bitmaps come from its data, and decoding them from data that
// have run out took seconds.
// jbig2.h uses the fixed-width types without including their header.
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unordered_set>

#include <jbig2.h>

#include "filterimpl.h"

namespace {

// Follows the segment headers of the data as they go by: the numbers given
// so far, whether a header refers to one that was not, and whether a text
// region names more instances than a page can hold.
class SegmentScan {
public:
    // Whether the data ended inside a region segment's data, and the top row
    // of that region on the page (0 while its region information is not
    // whole): the rows from there on were never decoded.
    bool endedInsideRegion(uint32_t& top) const {
        if (m_off || m_skip == 0 || !m_region) return false;
        top = m_infoHave >= 16 ? be32(m_info + 12) : 0;
        return true;
    }

    // The page's data after the globals': segments begin anew there (a
    // segment the globals leave unfinished goes with them), and the numbers
    // the globals gave stay known. When the globals' headers could not all be
    // followed, the page's references are not checked.
    void newStream() {
        if (m_off) m_refsUnknown = true;
        m_off = false;
        m_have = 0;
        m_skip = 0;
        m_region = m_pageInfo = m_peek = false;
        m_infoHave = m_peekHave = 0;
    }

    // False when a segment refers to one the data have not given, or a text
    // region names too many instances.
    bool take(const uint8_t* p, size_t n) {
        while (n > 0 && !m_off) {
            if (m_skip > 0) {
                size_t k = m_skip < n ? size_t(m_skip) : n;
                // A region's place and size (16 bytes), or the page's information (19).
                const size_t want = m_pageInfo ? 19 : m_region ? 16 : 0;
                const bool placed = m_infoHave >= want;
                for (size_t i = 0; i < k && m_infoHave < want; ++i) m_info[m_infoHave++] = p[i];
                if (!placed && m_infoHave == want) {
                    if (m_pageInfo) takePage();
                    else if (!regionCanShow()) m_bad = true;
                }
                if (m_peek) k = peekStep(p, k);
                if (m_bad) return false;
                m_skip -= k;
                p += k;
                n -= k;
                continue;
            }
            m_head[m_have++] = *p++;
            --n;
            if (!headerStep()) return false;
        }
        return true;
    }

private:
    // One more header byte: false for a reference to a missing segment.
    bool headerStep() {
        if (m_have < 6) return true;
        const uint32_t number = be32(m_head);
        uint64_t count = m_head[5] >> 5, retention = 0, at = 6;
        if (count == 7) {
            if (m_have < 9) return true;
            count = be32(m_head + 5) & 0x1FFFFFFF;
            retention = (count + 8) / 8;
            at = 9;
        }
        // A long list of references is not followed: checking stops there.
        if (count > 64) return stop();
        const uint64_t size = number <= 256 ? 1 : number <= 65536 ? 2 : 4;
        const uint64_t page = (m_head[4] & 0x40) ? 4 : 1;
        const uint64_t total = at + retention + count * size + page + 4;
        if (total > sizeof m_head) return stop();
        if (m_have < total) return true;
        for (uint64_t i = 0; i < count; ++i) {
            const uint8_t* r = m_head + at + retention + i * size;
            const uint32_t ref = size == 1 ? r[0] : size == 2 ? uint32_t(r[0] << 8 | r[1]) : be32(r);
            if (!m_refsUnknown && !m_seen.count(ref)) return false;
        }
        m_seen.insert(number);
        const uint32_t length = be32(m_head + total - 4);
        const uint8_t type = m_head[4] & 0x3F;
        // Only an immediate generic region may leave its length unknown; it ends where its data
        // say, and boundaries are lost from there. Any other segment so marked (a text region
        // among them, whose instance count would go unchecked) is refused.
        if (length == 0xFFFFFFFFu) return (type == 38 || type == 39) ? stop() : false;
        m_skip = length;
        m_have = 0;
        // Text, halftone, generic and refinement regions begin with their place on the page.
        m_region = type == 4 || type == 6 || type == 7 || type == 20 || type == 22 || type == 23 || type == 36 ||
                   type == 38 || type == 39 || type == 40 || type == 42 || type == 43;
        m_pageInfo = type == 48;
        m_infoHave = 0;
        // Text regions (immediate, lossless or not, and intermediate) name their instance count.
        m_peek = type == 4 || type == 6 || type == 7;
        m_peekHave = 0;
        return true;
    }

    // The first bytes of a text region's data, up to its instance count:
    // jbig2dec decodes every instance the count names, from exhausted data
    // too, so a count past any page is refused before the segment is decoded.
    // Takes at most n bytes; answers how many it looked at (all of them).
    size_t peekStep(const uint8_t* p, size_t n) {
        for (size_t i = 0; i < n && m_peek; ++i) {
            m_data[m_peekHave++] = p[i];
            if (m_peekHave < 19) continue;
            const uint32_t flags = uint32_t(m_data[17]) << 8 | m_data[18];
            const bool huffman = flags & 1, refine = flags & 2, refineTemplate = flags & 0x8000;
            const size_t at = 19 + (huffman ? 2 : 0) + (refine && !refineTemplate ? 4 : 0);
            if (m_peekHave < at + 4) continue;
            if (be32(m_data + at) > kMaxTextInstances) m_bad = true;
            m_peek = false;
        }
        return n;
    }
    bool stop() {
        m_off = true;
        return true;
    }
    // A page information segment begins with the page's width and height (0xFFFFFFFF: unknown,
    // the page comes in stripes), its resolutions, flags and striping word.
    void takePage() {
        m_pageWidth = be32(m_info);
        m_pageHeight = be32(m_info + 4);
        m_maxStripe = (m_info[17] & 0x80) ? (uint32_t(m_info[17] & 0x7F) << 8 | m_info[18]) : 0;
        m_havePage = true;
    }
    // jbig2dec decodes every pixel of a region, however little of it lies on the page: a region
    // wholly off the page, or more than twice as wide or tall as the page (or, on a page of unknown
    // height, as its stripes), cannot show what it costs, and is refused as damaged.
    bool regionCanShow() const {
        if (!m_havePage) return true;
        const uint64_t w = be32(m_info), h = be32(m_info + 4), x = be32(m_info + 8), y = be32(m_info + 12);
        if (x >= m_pageWidth || w > 2 * uint64_t(m_pageWidth)) return false;
        if (m_pageHeight != 0xFFFFFFFFu) return y < m_pageHeight && h <= 2 * uint64_t(m_pageHeight);
        return m_maxStripe == 0 || h <= 2 * uint64_t(m_maxStripe);
    }
    static uint32_t be32(const uint8_t* p) {
        return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
    }

    // More glyph placements than any page holds (a dense page has tens of
    // thousands); each costs jbig2dec about 30 microseconds.
    static constexpr uint32_t kMaxTextInstances = 1u << 17;

    std::unordered_set<uint32_t> m_seen;
    uint8_t m_head[9 + 9 + 64 * 4 + 8];
    size_t m_have = 0;
    uint64_t m_skip = 0;
    bool m_off = false;
    bool m_refsUnknown = false;
    uint8_t m_data[29];
    bool m_region = false;
    bool m_pageInfo = false;
    bool m_havePage = false;
    uint32_t m_pageWidth = 0, m_pageHeight = 0, m_maxStripe = 0;
    uint8_t m_info[19];
    size_t m_infoHave = 0;
    size_t m_peekHave = 0;
    bool m_peek = false;
    bool m_bad = false;
};

constexpr size_t kMaxHeld = size_t(128) << 20;

// malloc with a header in front: the size, so that free can count what it
// returns, and the links of the list of every block held, so that an
// abandoned decoding can free them all.
struct Block {
    Block* prev;
    Block* next;
    size_t size;
    size_t pad;  // keeps the blocks 16-byte aligned
};
static_assert(sizeof(Block) % 16 == 0, "block header alignment");
struct BoundedAllocator {
    Jbig2Allocator base;
    size_t held;
    Block* blocks;
    size_t dictionaryRoom;  // what the dictionary being decoded may still take; SIZE_MAX outside one
};

// A symbol or pattern dictionary makes its bitmaps from its data, and jbig2dec decodes every pixel
// of them, from data that have run out too (the decoder then reads a marker's bits without end):
// what it takes is bounded by its length, 2 MiB and 2 KiB a byte (16,384 pixels a byte, where a
// glyph's bitmap takes tens). A block past that bound is refused before its pixels are decoded,
// and the dictionary fails.
constexpr size_t kDictionaryFloor = size_t(2) << 20;
constexpr size_t kDictionaryPerByte = 2048;

size_t dictionaryBound(uint32_t length) {
    const uint64_t bound = uint64_t(kDictionaryFloor) + uint64_t(length) * kDictionaryPerByte;
    return bound > kMaxHeld ? kMaxHeld : size_t(bound);
}

// The dictionary's share of a new block: false when it would pass its bound.
bool dictionaryTakes(BoundedAllocator* b, size_t size) {
    if (b->dictionaryRoom == SIZE_MAX) return true;
    if (size > b->dictionaryRoom) return false;
    b->dictionaryRoom -= size;
    return true;
}
constexpr size_t kHeader = sizeof(Block);

void link(BoundedAllocator* b, Block* k) {
    k->prev = nullptr;
    k->next = b->blocks;
    if (b->blocks) b->blocks->prev = k;
    b->blocks = k;
}

void unlink(BoundedAllocator* b, Block* k) {
    if (k->prev) k->prev->next = k->next;
    else b->blocks = k->next;
    if (k->next) k->next->prev = k->prev;
}

void* boundedAlloc(Jbig2Allocator* a, size_t size) {
    auto* b = reinterpret_cast<BoundedAllocator*>(a);
    if (size > kMaxHeld - b->held || size > kMaxHeld || !dictionaryTakes(b, size)) return nullptr;
    auto* k = static_cast<Block*>(std::malloc(size + kHeader));
    if (!k) return nullptr;
    k->size = size;
    link(b, k);
    b->held += size;
    return reinterpret_cast<uint8_t*>(k) + kHeader;
}

void boundedFree(Jbig2Allocator* a, void* q) {
    if (!q) return;
    auto* b = reinterpret_cast<BoundedAllocator*>(a);
    auto* k = reinterpret_cast<Block*>(static_cast<uint8_t*>(q) - kHeader);
    unlink(b, k);
    b->held -= k->size;
    std::free(k);
}

void* boundedRealloc(Jbig2Allocator* a, void* q, size_t size) {
    if (!q) return boundedAlloc(a, size);
    auto* b = reinterpret_cast<BoundedAllocator*>(a);
    auto* k = reinterpret_cast<Block*>(static_cast<uint8_t*>(q) - kHeader);
    const size_t old = k->size;
    if (size > kMaxHeld || (size > old && size - old > kMaxHeld - b->held)) return nullptr;
    if (size > old && !dictionaryTakes(b, size - old)) return nullptr;
    unlink(b, k);
    auto* n = static_cast<Block*>(std::realloc(k, size + kHeader));
    if (!n) {
        link(b, k);
        return nullptr;
    }
    n->size = size;
    link(b, n);
    b->held = b->held - old + size;
    return reinterpret_cast<uint8_t*>(n) + kHeader;
}

// Every block still held, freed.
void freeAllBlocks(BoundedAllocator* b) {
    while (Block* k = b->blocks) {
        b->blocks = k->next;
        std::free(k);
    }
    b->held = 0;
}

// Height classes in a row that decode no symbol before the decoding is left
// (a real dictionary's classes each hold symbols), and the messages of one
// filter at most (a dense page's text region gives some per instance).
constexpr uint32_t kMaxEmptyHeightClasses = 1024;
constexpr uint64_t kMaxMessages = uint64_t(1) << 22;

struct Jbig2Rec {
    FilterRec base;
    BoundedAllocator alloc;
    Jbig2GlobalCtx* globals;
    Jbig2Ctx* page;
    Jbig2Image* image;
    SegmentScan* scan;
    int fatal;       // jbig2dec reported a fatal error, or a segment refers to a missing one
    uint32_t row;    // the next row served
    uint32_t rowPos; // bytes of it served
    uint32_t rows;   // the rows served: the page's, or those above a region whose data ran out
    // Leaving jbig2dec: where its calls return to while they run, the messages counted, the
    // height classes in a row that decoded no symbol, and whether the decoding was abandoned.
    std::jmp_buf* escape;
    uint64_t messages;
    uint32_t emptyClasses;
    int32_t symbolsDecoded;
    int abandoned;
};

void onMessage(void* data, const char* message, Jbig2Severity severity, uint32_t) {
    auto* r = static_cast<Jbig2Rec*>(data);
    if (severity == JBIG2_SEVERITY_FATAL) r->fatal = 1;
    // jbig2dec names each segment as it begins to decode it: a dictionary's blocks are bounded from
    // there by its length.
    uint32_t number = 0, flags = 0, length = 0;
    int type = 0;
    if (message && std::sscanf(message, "segment %u, flags=%x, type=%d, data_length=%u", &number, &flags, &type,
                               &length) == 4)
        r->alloc.dictionaryRoom = type == 0 || type == 16 ? dictionaryBound(length) : SIZE_MAX;
    int32_t height = 0, decoded = 0;
    if (message && std::sscanf(message, "decoding height class %d with %d syms decoded", &height, &decoded) == 2) {
        r->emptyClasses = decoded == r->symbolsDecoded ? r->emptyClasses + 1 : 0;
        r->symbolsDecoded = decoded;
    }
    if ((++r->messages > kMaxMessages || r->emptyClasses > kMaxEmptyHeightClasses) && r->escape)
        std::longjmp(*r->escape, 1);
}

// The decoding abandoned: every block jbig2dec held is freed and its contexts are not used again.
void abandon(Jbig2Rec* r) {
    freeAllBlocks(&r->alloc);
    r->page = nullptr;
    r->globals = nullptr;
    r->image = nullptr;
    r->fatal = 1;
    r->abandoned = 1;
}

// jbig2_data_in (or, without data, jbig2_complete_page) under the escape: its result, or -1 when
// the decoding was abandoned.
int guarded(Jbig2Rec* r, Jbig2Ctx* c, const uint8_t* p, size_t n) {
    std::jmp_buf escape;
    if (setjmp(escape)) {
        r->escape = nullptr;
        abandon(r);
        return -1;
    }
    r->escape = &escape;
    const int result = p ? jbig2_data_in(c, p, n) : jbig2_complete_page(c);
    r->escape = nullptr;
    return result;
}

// Hands bytes to a context of jbig2dec: false on a fatal error.
bool takeBytes(Jbig2Rec* r, Jbig2Ctx* c, const uint8_t* p, size_t n) {
    if (r->scan && !r->scan->take(p, n)) r->fatal = 1;
    if (!r->fatal && guarded(r, c, p, n) < 0) r->fatal = 1;
    return !r->fatal;
}

// Feeds the source to the page until it has no data yet or ends; at its end
// the page is completed and taken.
int feed(VmContext* ctx, Jbig2Rec* r) {
    for (;;) {
        const uint8_t* p;
        const int32_t got = filterSourcePeek(ctx, &r->base, &p);
        if (got == 0) return FD_WAIT;
        if (got == -2) return FD_ERROR;
        if (got == -1) break;
        if (!takeBytes(r, r->page, p, size_t(got))) return FD_ERROR;
        filterSourceTake(&r->base, got);
    }
    if (guarded(r, r->page, nullptr, 0) < 0 || r->fatal) return FD_ERROR;
    r->image = jbig2_page_out(r->page);
    // No page information segment: there is no page to give.
    if (!r->image || r->fatal) return FD_ERROR;
    // Data that end inside a region leave its rows and those below undecoded:
    // they are not served, so that the reader sees the data end early.
    uint32_t top = 0;
    r->rows = r->image->height;
    if (r->scan && r->scan->endedInsideRegion(top) && top < r->rows) r->rows = top;
    return FD_MORE;
}

int jbig2Decode(VmContext* ctx, FilterRec* fr, uint8_t* out, int32_t room, int32_t* produced) {
    auto* r = reinterpret_cast<Jbig2Rec*>(fr);
    *produced = 0;
    if (r->fatal || !r->page) return FD_ERROR;
    if (!r->image) {
        const int st = feed(ctx, r);
        if (st != FD_MORE) return st;
    }
    const Jbig2Image* im = r->image;
    const uint32_t rowBytes = (im->width + 7) / 8;
    int32_t n = 0;
    while (n < room && r->row < r->rows && rowBytes > 0) {
        const uint8_t* src = im->data + size_t(r->row) * im->stride + r->rowPos;
        uint32_t k = rowBytes - r->rowPos;
        if (k > uint32_t(room - n)) k = uint32_t(room - n);
        for (uint32_t i = 0; i < k; ++i) out[n + int32_t(i)] = uint8_t(~src[i]);
        n += int32_t(k);
        r->rowPos += k;
        if (r->rowPos == rowBytes) {
            r->rowPos = 0;
            r->row++;
        }
    }
    *produced = n;
    return r->row >= r->rows || rowBytes == 0 ? FD_END : FD_MORE;
}

void jbig2Finish(VmContext*, FilterRec* fr) {
    auto* r = reinterpret_cast<Jbig2Rec*>(fr);
    if (r->image) jbig2_release_page(r->page, r->image);
    r->image = nullptr;
    if (r->page) jbig2_ctx_free(r->page);
    r->page = nullptr;
    if (r->globals) jbig2_global_ctx_free(r->globals);
    r->globals = nullptr;
    delete r->scan;
    r->scan = nullptr;
}

const FilterOps kJbig2Ops = {jbig2Decode, jbig2Finish};

// Hands /JBIG2Globals (a string, or a file read to its end) to a context of
// its own: 0, or the error of reading the value.
int decodeGlobals(VmContext* ctx, Jbig2Rec* r, VmValue g) {
    if (g == VM_EMPTY || vmLiteral(g) == VM_NULL) return 0;
    Jbig2Ctx* c = jbig2_ctx_new(&r->alloc.base, JBIG2_OPTIONS_EMBEDDED, nullptr, onMessage, r);
    if (!c) return E_VMerror;
    int e = 0;
    if (vmIsType(g, VT_STRING)) {
        if (!(vmAccessOf(g) & A_READ)) e = E_invalidaccess;
        else takeBytes(r, c, vmStr(g)->chars, size_t(vmObj(g)->length));
    } else if (vmIsType(g, VT_FILE)) {
        VmFile* f = vmFileOf(g);
        if (!f->stream) e = E_ioerror;
        else if (!(vmAccessOf(g) & A_READ)) e = E_invalidaccess;
        while (!e && !r->fatal) {
            FileStream* s = f->stream;
            if (s->avail > 0) {
                takeBytes(r, c, s->cur, size_t(s->avail));
                s->cur += s->avail;
                s->avail = 0;
                continue;
            }
            const int got = fileFillBuffer(ctx, f);
            if (got == -1) break;
            // The globals must be whole when the filter is made: a file with no data yet is no use.
            if (got < 1) e = E_ioerror;
        }
    } else {
        e = E_typecheck;
    }
    if (r->abandoned) return 0;
    r->globals = jbig2_make_global_ctx(c);
    if (!r->globals) {
        jbig2_ctx_free(c);
        if (!e) e = E_VMerror;
    }
    return e;
}

}  // namespace

VmValue filterMakeJBIG2(VmContext* ctx, VmValue src, VmDict* params, int closeSource, int name) {
    auto* r = reinterpret_cast<Jbig2Rec*>(filterNewRec(ctx, sizeof(Jbig2Rec), &kJbig2Ops));
    if (!r) {
        objRelease(ctx, src);
        return VmValue(E_VMerror);
    }
    r->alloc.base = Jbig2Allocator{boundedAlloc, boundedFree, boundedRealloc};
    r->alloc.dictionaryRoom = SIZE_MAX;
    r->scan = new (std::nothrow) SegmentScan;
    if (!r->scan) {
        filterFreeRec(ctx, &r->base);
        objRelease(ctx, src);
        return VmValue(E_VMerror);
    }
    const VmValue g = params ? dictGetSysName(ctx, params, SN_JBIG2Globals) : VM_EMPTY;
    int e = decodeGlobals(ctx, r, g);
    r->scan->newStream();
    if (!e && !r->abandoned) {
        r->page = jbig2_ctx_new(&r->alloc.base, JBIG2_OPTIONS_EMBEDDED, r->globals, onMessage, r);
        if (!r->page) e = E_VMerror;
    }
    if (e) {
        filterFreeRec(ctx, &r->base);
        objRelease(ctx, src);
        return VmValue(e);
    }
    return filterMakeFile(ctx, src, name, closeSource, &r->base, 4096);
}
