// Run-coded glyph bitmaps: rows of ink boundaries from the top down, each a
// literal list or a small update of the row above, with repeat and blank codes.
// Records come from the glyph cache and may be damaged: the decoder never
// reads past a record's codes and refuses what it cannot follow.
#include <algorithm>
#include <cstring>
#include <vector>

#include "glyphruns.h"
#include "vmcore.h"

namespace {

// Turns glyph bitmaps into rows of boundary columns and back, and draws such records into plain
// bitmaps. A Writer emits codes from the top row down, and glyphRunsDecodeStep reads them back one
// group of equal rows at a time; both remember the last row's boundaries, since small updates are
// coded against them. Shapes list their bands from the lowest row up while record data starts at
// the top row, so the conversions flip the order. The cache functions at the end replace an
// entry's record by a re-coded or cropped one and settle who frees the old one.
enum : uint8_t { kEnd = 'A', kBlanks = 'C', kBlank = 'E', kNibbles = 'G', kCrumbs = 'I', kRepeats = 'K', kAgain = 'M' };
// One less than 'A' (65), so a code byte up to 64 can be read as the boundary count of a literal
// row. It also bounds what the reader has to hold.
constexpr int kMaxBoundaries = 64;
constexpr int32_t kRowCap = int32_t(1) << 30;

// Saturates at the cap instead of overflowing; the comparison is written as a subtraction so that
// it cannot overflow either.
int32_t addRows(int32_t rows, int32_t n) { return rows > kRowCap - n ? kRowCap : rows + n; }

// The codes of a glyph, top row first.
class Writer {
public:
    // The limit is for the code bytes without the record's header. Passing it fails the writer for
    // good, and makeRecord then returns null.
    explicit Writer(size_t limit) : m_limit(limit) {}
    bool failed() const { return m_failed; }
    const std::vector<uint8_t>& bytes() const { return m_out; }
    void blanks(int32_t n) {
        // Counts take one byte, so 600 blank rows become 255, 255 and 90.
        for (; n > 255; n -= 255) put({kBlanks, 255});
        if (n == 1) put({kBlank});
        else if (n > 1) put({kBlanks, uint8_t(n)});
        // The decoder holds no boundaries after a blank, so the next inked row has to be a
        // literal; an empty m_prev matches no such row in size.
        m_prev.clear();
    }
    void repeats(int32_t n) {
        for (; n > 255; n -= 255) put({kRepeats, 255});
        if (n == 1) put({kAgain});
        else if (n > 1) put({kRepeats, uint8_t(n)});
    }
    // One row of boundaries relative to the bitmap's left edge (increasing pairs).
    void row(const std::vector<int32_t>& b, bool crumbs) {
        if (b.empty()) {
            blanks(1);
            return;
        }
        if (b.size() > size_t(kMaxBoundaries)) {
            m_failed = true;
            return;
        }
        if (b.size() == m_prev.size()) {
            // Both start at 0, so the range includes 0 even when all the boundaries move the same
            // way.
            int32_t lo = 0, hi = 0;
            for (size_t i = 0; i < b.size(); ++i) {
                lo = std::min(lo, b[i] - m_prev[i]);
                hi = std::max(hi, b[i] - m_prev[i]);
            }
            // Moves of -1 to 1 are stored plus 2 in two bits, first boundary highest, with unused
            // places holding 2 for no move. From {10, 20} to {11, 19} the fields are 3, 1, 2, 2,
            // which is the byte 0xDA.
            if (crumbs && lo >= -1 && hi <= 1) {
                std::vector<uint8_t> c{kCrumbs};
                for (size_t i = 0; i < b.size(); i += 4) {
                    uint8_t v = 0;
                    for (size_t k = 0; k < 4; ++k)
                        v |= uint8_t((i + k < b.size() ? b[i + k] - m_prev[i + k] + 2 : 2) << (6 - 2 * k));
                    c.push_back(v);
                }
                put(c);
                m_prev = b;
                return;
            }
            // Moves of -7 to 7 are stored plus 8, two to a byte. From {10, 20} to {13, 16} they
            // are +3 and -4, giving 0xB4.
            if (lo >= -7 && hi <= 7) {
                std::vector<uint8_t> c{kNibbles};
                for (size_t i = 0; i < b.size(); i += 2)
                    c.push_back(uint8_t((b[i] - m_prev[i] + 8) << 4 | (b[i + 1] - m_prev[i + 1] + 8)));
                put(c);
                m_prev = b;
                return;
            }
        }
        // A literal: byte deltas, gaps of 256 or more bridged by empty pairs.
        std::vector<int32_t> list;
        // Deltas count from the left edge, so a negative first boundary fails just as one out of
        // order does.
        int32_t at = 0;
        for (int32_t v : b) {
            if (v < at) {
                m_failed = true;
                return;
            }
            // Inside a run the bridge cuts it into two touching runs: {0, 300} becomes {0, 255,
            // 255, 300}, written as 4, 0, 255, 0, 45. Points go in by twos, so the count stays
            // even.
            while (v - at >= 256) {
                list.push_back(at + 255);
                list.push_back(at + 255);
                at += 255;
            }
            list.push_back(v);
            at = v;
        }
        // Bridging lengthens the list, so the bound is tested again on what is really written.
        if (list.size() > size_t(kMaxBoundaries)) {
            m_failed = true;
            return;
        }
        std::vector<uint8_t> c{uint8_t(list.size())};
        at = 0;
        for (int32_t v : list) {
            c.push_back(uint8_t(v - at));
            at = v;
        }
        put(c);
        // The bridged list is kept, not b, because it is what the decoder will hold and what a
        // later update is applied to.
        m_prev = list;
    }
    void end() { put({kEnd}); }

private:
    void put(std::initializer_list<uint8_t> c) { put(std::vector<uint8_t>(c)); }
    void put(const std::vector<uint8_t>& c) {
        // Once failed, nothing more is added, so callers may go on writing and test failed() at
        // the end.
        if (m_out.size() + c.size() > m_limit) m_failed = true;
        if (!m_failed) m_out.insert(m_out.end(), c.begin(), c.end());
    }
    size_t m_limit;
    bool m_failed = false;
    std::vector<uint8_t> m_out;
    std::vector<int32_t> m_prev;
};

CachedGlyph* makeRecord(VmContext* ctx, const Writer& w, int32_t width, int32_t height) {
    if (w.failed()) return nullptr;
    // The header is rounded up to 8 bytes and the codes follow it in the same block. The memory is
    // zeroed, so placement and position stay 0 until a caller sets them.
    const size_t head = (sizeof(CachedGlyph) + 7) & ~size_t(7);
    auto* g = static_cast<CachedGlyph*>(memAllocZero(ctx, head + w.bytes().size()));
    if (!g) return nullptr;
    g->kind = GLYPH_RUNS;
    g->dataOffset = int32_t(head);
    g->width = uint16_t(width);
    g->height = uint16_t(height);
    g->dataSize = uint32_t(w.bytes().size());
    std::memcpy(reinterpret_cast<uint8_t*>(g) + head, w.bytes().data(), w.bytes().size());
    return g;
}

// Column 0 is the lowest bit of the first byte.
bool plainBit(const uint8_t* row, int32_t i) { return (row[i >> 3] >> (i & 7)) & 1; }

// The pairs of one row made sound: sorted, empty ones dropped, touching and overlapping ones joined.
void normalise(std::vector<int32_t>& x) {
    // This also undoes the writer's bridging: {0, 255, 255, 300} comes back as {0, 300}.
    std::vector<std::pair<int32_t, int32_t>> p;
    for (size_t i = 0; i + 1 < x.size(); i += 2)
        if (x[i] < x[i + 1]) p.emplace_back(x[i], x[i + 1]);
    std::sort(p.begin(), p.end());
    x.clear();
    for (const auto& [a, b] : p) {
        if (!x.empty() && a <= x.back()) x.back() = std::max(x.back(), b);
        else {
            x.push_back(a);
            x.push_back(b);
        }
    }
}

// The runs of set bits of one bitmap row of the given width (bits from the
// low bit of each byte up; rows padded to whole 32-bit words), as boundary
// pairs moved by x: whole words at a time, each run found by counting zeros.
void rowRuns(const uint8_t* row, int32_t width, int32_t x, std::vector<int32_t>& out) {
    bool inside = false;
    for (int32_t base = 0; base < width; base += 32, row += 4) {
        uint32_t v = uint32_t(row[0]) | uint32_t(row[1]) << 8 | uint32_t(row[2]) << 16 | uint32_t(row[3]) << 24;
        // Clears the padding bits of the last word. The test also keeps the shift below 32.
        if (width - base < 32) v &= (uint32_t(1) << (width - base)) - 1;
        // A word entirely inside or entirely outside a run has no boundary.
        if (v == (inside ? ~uint32_t(0) : 0)) continue;
        // Bits below `at` are taken; the word is flipped while inside a run,
        // so the next boundary is always the lowest set bit at or above it.
        int at = 0;
        while (at < 32) {
            // For 0x0000F0F0 the boundaries come out as 4, 8, 12 and 16, the word being flipped
            // after each one.
            const uint32_t rest = (inside ? ~v : v) >> at;
            if (!rest) break;
            at += __builtin_ctz(rest);
            out.push_back(x + base + at);
            inside = !inside;
        }
    }
    // Reached with an open run only when the width is a multiple of 32; otherwise the cleared
    // padding bits have already closed it at the width.
    if (inside) out.push_back(x + width);
}

// A band reaches up to the y of the next one, so blank rows between inked ones need a band of
// their own without boundaries.
struct BandRows {
    int32_t y;  // first device row (lowest)
    std::vector<int32_t> x;
};

// A shape from bands listed from the top down.
VmValue shapeFromBands(VmContext* ctx, std::vector<BandRows> topDown, int32_t endRow) {
    std::reverse(topDown.begin(), topDown.end());
    // Bands in increasing y, equal neighbours joined, empty ones at either end cut.
    std::vector<BandRows> bands;
    for (BandRows& b : topDown) {
        // The lower band is already in the list and simply reaches further up when its equal is
        // skipped.
        if (!bands.empty() && bands.back().x == b.x) continue;
        if (bands.empty() && b.x.empty()) continue;
        bands.push_back(std::move(b));
    }
    int32_t end = endRow;
    // An empty band at the top gives its first row as the new end of the shape.
    while (!bands.empty() && bands.back().x.empty()) {
        end = bands.back().y;
        bands.pop_back();
    }
    if (bands.empty()) return shapeEmpty(ctx);
    size_t words = 0;
    for (const BandRows& b : bands) words += b.x.size();
    // One band more than there are inked ones: the last only closes the shape at its upper end.
    // The spans of all bands share one array, into which each band points.
    ShapeObj* s = shapeAlloc(ctx, int(bands.size() + 1), int(words));
    if (!s) return VmValue(E_VMerror);
    int32_t* at = s->spans;
    for (size_t i = 0; i < bands.size(); ++i) {
        std::copy(bands[i].x.begin(), bands[i].x.end(), at);
        s->bands[i] = ShapeBand{bands[i].y, int32_t(bands[i].x.size()), bands[i].x.empty() ? nullptr : at};
        at += bands[i].x.size();
    }
    s->bands[bands.size()] = ShapeBand{end, 0, nullptr};
    shapeComputeBounds(s);
    // One band with a single pair is a plain rectangle.
    if (bands.size() == 1 && bands[0].x.size() == 2) s->h.attrs |= SH_RECT | SH_ONESPAN;
    return vmVal(s);
}

}  // namespace

void glyphRunsStart(GlyphRunReader* r, const CachedGlyph* g, int32_t top, int32_t xOrigin) {
    // Zeroing leaves the boundary count at 0, so an update code at the very start has nothing to
    // change. top is one above the highest row still to come.
    std::memset(r, 0, sizeof *r);
    r->top = top;
    r->bottom = top - g->height;
    r->data = glyphBits(g);
    r->end = r->data + g->dataSize;
    r->xOrigin = xOrigin;
}

// Decodes one group of equal rows into rows and x but leaves top alone: the caller lowers it after
// using them. Boundaries persist between calls, as the next code may be an update of them.
int glyphRunsDecodeStep(GlyphRunReader* r) {
    if (!r->data || r->data >= r->end) return E_rangecheck;
    const uint8_t code = *r->data++;
    auto need = [&](int64_t n) { return int64_t(r->end - r->data) >= n; };
    if (code <= kMaxBoundaries) {
        // An odd count would leave a boundary without its partner.
        if ((code & 1) || !need(code)) return E_rangecheck;
        int32_t sum = 0;
        for (int k = 0; k < code; ++k) {
            // The deltas add up: 0, 255, 0, 45 gives columns 0, 255, 255 and 300 from the origin.
            sum += *r->data++;
            r->x[k] = r->xOrigin + sum;
        }
        r->count = code;
    } else if (code == kNibbles) {
        // The count is tested before the loop, which writes to the reader's array, and the bytes
        // before they are read.
        if (r->count > kMaxBoundaries || !need((r->count + 1) / 2)) return E_rangecheck;
        for (int k = 0; k < r->count; k += 2) {
            const uint8_t b = *r->data++;
            r->x[k] += (b >> 4) - 8;
            if (k + 1 < r->count) r->x[k + 1] += (b & 15) - 8;
        }
    } else if (code == kCrumbs) {
        if (r->count > kMaxBoundaries || !need((r->count + 3) / 4)) return E_rangecheck;
        for (int k = 0; k < r->count; k += 4) {
            const uint8_t b = *r->data++;
            // Fields run from the top bits down, as the writer packs them; those past the count
            // are padding and are ignored.
            for (int j = 0; j < 4 && k + j < r->count; ++j) r->x[k + j] += ((b >> (6 - 2 * j)) & 3) - 2;
        }
    } else if (code == kBlank || code == kBlanks || code == kEnd) {
        // Forgets the boundaries, matching the writer, which clears its own after blanks.
        r->count = 0;
        if (code == kBlank) {
            r->rows = 1;
        } else if (code == kBlanks) {
            if (!need(1)) return E_rangecheck;
            r->rows = *r->data++;
        } else {
            // The end code stands for all the rows left, so a record need not spell out its blank
            // tail.
            r->rows = r->top > r->bottom ? r->top - r->bottom : 0;
            r->data = r->end;  // nothing is read after the end
        }
        return 0;
    } else if (code == kRepeats) {
        // A leading repeat: the row above again, c more times.
        if (!need(1)) return E_rangecheck;
        r->rows = 1 + *r->data++;
        goto repeats;
    } else if (code != kAgain) {
        return E_rangecheck;
    }
    r->rows = 1;
repeats:
    // Repeats following a row are folded into the same step, so a row and its copies reach the
    // caller as one group.
    while (r->data < r->end && (*r->data == kRepeats || *r->data == kAgain)) {
        if (*r->data++ == kAgain) {
            r->rows = addRows(r->rows, 1);
        } else {
            if (!need(1)) return E_rangecheck;
            // The count is one byte, but repeats may follow one another without limit, hence the
            // capped sum.
            r->rows = addRows(r->rows, *r->data++);
        }
    }
    return 0;
}

int bitmapNextRun(const uint8_t* row, int32_t* start, int32_t* position, int32_t end) {
    int32_t i = *position;
    while (i < end) {
        // Whole empty bytes are skipped, but only from a byte boundary and only when all 8 columns
        // lie before the end. With bytes 0x00, 0xF0 and end 16 this jumps to 8, then steps to 12.
        if ((i & 7) == 0 && i + 8 <= end && row[i >> 3] == 0) i += 8;
        else if (plainBit(row, i)) break;
        else ++i;
    }
    if (i >= end) {
        *position = end;
        return 0;
    }
    *start = i;
    // The run is cut at the end. position is left there, so the next call goes on from it without
    // a change by the caller.
    while (i < end) {
        if ((i & 7) == 0 && i + 8 <= end && row[i >> 3] == 0xff) i += 8;
        else if (!plainBit(row, i)) break;
        else ++i;
    }
    *position = i;
    return 1;
}

CachedGlyph* glyphRunsFromShape(VmContext* ctx, const ShapeObj* shape, int32_t x, int32_t y, int32_t width,
                                int32_t height, size_t limit) {
    // Width and height are stored in 16 bits.
    if (width < 0 || height < 0 || width > 65535 || height > 65535) return nullptr;
    for (int32_t g = 0; g + 1 < shape->bandCount; ++g)
        if (shape->bands[g].count > kMaxBoundaries) return nullptr;
    Writer w(limit);
    const int64_t top = int64_t(y) + height;  // one above the top row
    // at is the lowest row written so far, so the rows still to write lie below it.
    int64_t at = top;
    // Bands from the top down, clipped to the bitmap box.
    for (int32_t g = shape->bandCount - 2; g >= 0 && !w.failed(); --g) {
        // For a box of rows 0 to 9 and a band of rows 2 to 4 this gives 2 and 5: 5 blank rows, the
        // row, 2 repeats and finally 2 blank rows, 10 in all.
        const int64_t b0 = std::max<int64_t>(shape->bands[g].y, y);
        const int64_t b1 = std::min<int64_t>(shape->bands[g + 1].y, at);
        if (b0 >= b1) continue;
        // Rows between two bands, or above the first one, are written as blanks, since the codes
        // carry no row numbers.
        if (b1 < at) w.blanks(int32_t(at - b1));
        std::vector<int32_t> xs;
        const ShapeBand& band = shape->bands[g];
        for (int32_t k = 0; k + 1 < band.count && band.x; k += 2) {
            // The subtraction is done in 64 bits, so far-off shapes cannot overflow before they
            // are clipped.
            const int64_t a = std::max<int64_t>(int64_t(band.x[k]) - x, 0);
            const int64_t b = std::min<int64_t>(int64_t(band.x[k + 1]) - x, width);
            if (a >= b) continue;
            xs.push_back(int32_t(a));
            xs.push_back(int32_t(b));
        }
        normalise(xs);
        if (xs.empty()) {
            w.blanks(int32_t(b1 - b0));
        } else {
            w.row(xs, true);
            w.repeats(int32_t(b1 - b0 - 1));
        }
        at = b0;
    }
    if (at > y) w.blanks(int32_t(at - y));
    w.end();
    return makeRecord(ctx, w, width, height);
}

CachedGlyph* glyphRunsFromBitmap(VmContext* ctx, const int32_t box[4], const CachedGlyph* plain, int32_t xShift) {
    const int32_t x0 = std::max(box[0], 0), x1 = std::min<int32_t>(box[2], plain->width);
    const int32_t y0 = std::max(box[1], 0), y1 = std::min<int32_t>(box[3], plain->height);
    // A shift beyond the first column would give negative boundaries, which a literal cannot hold.
    if (plain->kind == GLYPH_RUNS || x1 - xShift > 65535 || xShift > x0) return nullptr;
    // The width counts from xShift, not from x0, so columns between them stay blank in the result.
    const int32_t width = std::max(0, x1 - xShift), height = std::max(0, y1 - y0);
    Writer w(SIZE_MAX);
    const uint32_t rowBytes = glyphRowBytes(plain);
    std::vector<int32_t> prev, cur;
    int32_t blank = 0, same = 0;
    bool havePrev = false;
    // At most one of the two counts is set: a blank row flushes the repeats first, and an inked
    // row after blanks flushes those.
    auto flush = [&] {
        if (blank) w.blanks(blank);
        if (same) w.repeats(same);
        blank = same = 0;
    };
    for (int32_t r = y0; r < y1 && !w.failed(); ++r) {
        const uint8_t* row = glyphBits(plain) + size_t(r) * rowBytes;
        cur.clear();
        int32_t s = 0, p = x0;
        while (bitmapNextRun(row, &s, &p, x1)) {
            // 32 runs fill the 64 boundaries, so a 33rd refuses the glyph.
            if (cur.size() >= size_t(kMaxBoundaries)) return nullptr;
            cur.push_back(s - xShift);
            cur.push_back(p - xShift);
        }
        if (cur.empty()) {
            if (same) flush();
            ++blank;
            // A row after blanks cannot be a repeat, even if it equals the last inked one, because
            // the decoder has forgotten that one.
            havePrev = false;
            continue;
        }
        if (havePrev && cur == prev) {
            ++same;
            continue;
        }
        flush();
        // Two-bit updates are turned off on this path, so rows are coded as four-bit updates or
        // literals.
        w.row(cur, false);
        prev = cur;
        havePrev = true;
    }
    flush();
    w.end();
    return makeRecord(ctx, w, width, height);
}

VmValue glyphBitmapToShape(VmContext* ctx, const CachedGlyph* g, int32_t x, int32_t y) {
    if (!g || g->width == 0 || g->height == 0) return shapeEmpty(ctx);
    const int32_t top = y + g->height;
    std::vector<BandRows> bands;  // from the top down
    if (g->kind == GLYPH_RUNS) {
        GlyphRunReader r;
        glyphRunsStart(&r, g, top, x);
        while (r.top > r.bottom) {
            if (int e = glyphRunsDecodeStep(&r)) return VmValue(e);
            // A damaged record may claim more rows than remain; the surplus is cut off.
            const int32_t n = std::min(r.rows, r.top - r.bottom);
            // A blank code may carry the count 0. The data has moved on all the same, so the loop
            // ends when the codes run out.
            if (n <= 0) continue;
            BandRows b{r.top - n, std::vector<int32_t>(r.x, r.x + r.count)};
            normalise(b.x);
            bands.push_back(std::move(b));
            r.top -= n;
        }
    } else {
        const uint32_t rowBytes = glyphRowBytes(g);
        std::vector<int32_t> row;
        for (int32_t k = 0; k < g->height; ++k) {
            row.clear();
            rowRuns(glyphBits(g) + size_t(k) * rowBytes, g->width, x, row);
            // Rows arrive from the top down, so an equal row extends the band by lowering its
            // first row.
            if (!bands.empty() && bands.back().x == row) bands.back().y = top - 1 - k;
            else bands.push_back(BandRows{top - 1 - k, row});
        }
    }
    return shapeFromBands(ctx, std::move(bands), top);
}

// --- Bitmap operations ---------------------------------------------------------------------------

namespace {

// A plain record whose bytes hold all its rows.
bool plainWhole(const CachedGlyph* g) {
    // The product is taken in 64 bits so that a damaged header cannot wrap it to a small size.
    return g && g->kind == GLYPH_PLAIN && uint64_t(glyphRowBytes(g)) * g->height <= g->dataSize;
}

// Bits [a, b) of a plain row set (a < b, both inside the row).
void setBits(uint8_t* row, int32_t a, int32_t b) {
    while (a < b && (a & 7)) row[a >> 3] |= uint8_t(1u << (a & 7)), ++a;
    // Bits 3 to 20 show the parts: 3 to 7 one by one, 8 to 15 as a whole byte, then 16 to 20 one
    // by one.
    if (b - a >= 8) {
        std::memset(row + (a >> 3), 0xff, size_t((b - a) >> 3));
        a += (b - a) & ~7;
    }
    while (a < b) row[a >> 3] |= uint8_t(1u << (a & 7)), ++a;
}

// Bits [x0, x1) of the box rows [y0, y1) and columns [c0, c1) of both, as
// intersected; false when they do not meet.
bool meet(int32_t& y0, int32_t& y1, int32_t& x0, int32_t& x1, int32_t r0, int32_t r1, int32_t c0, int32_t c1) {
    y0 = std::max(y0, r0), y1 = std::min(y1, r1), x0 = std::max(x0, c0), x1 = std::min(x1, c1);
    return y0 < y1 && x0 < x1;
}

}  // namespace

int glyphBitmapFillSpans(uint8_t* row, int32_t stride, int32_t rows, int32_t x0, int32_t x1, int32_t count,
                         const int32_t* xs) {
    if (count & 1) return E_rangecheck;
    if (!row || rows <= 0 || x0 >= x1 || count <= 0) return 0;
    for (int32_t r = 0; r < rows; ++r, row += stride)
        for (int32_t k = 0; k + 1 < count; k += 2) {
            // Pairs that are reversed, empty or outside the columns end with a >= b and draw
            // nothing, so decoded boundaries need no sorting first.
            const int32_t a = std::max(xs[k], x0), b = std::min(xs[k + 1], x1);
            if (a < b) setBits(row, a, b);
        }
    return 0;
}

int glyphBitmapFillShape(CachedGlyph* bitmap, int32_t x, int32_t y, const ShapeObj* shape) {
    if (!plainWhole(bitmap)) return E_rangecheck;
    if (!shape || shape->bandCount < 2 || bitmap->width == 0 || bitmap->height == 0) return 0;
    const int32_t top = y + bitmap->height, stride = int32_t(glyphRowBytes(bitmap));
    uint8_t* data = const_cast<uint8_t*>(glyphBits(bitmap));
    std::vector<int32_t> local;
    for (int32_t g = 0; g + 1 < shape->bandCount; ++g) {
        const ShapeBand& band = shape->bands[g];
        // In a bitmap of rows 0 to 9 a band of rows 2 to 4 starts at data row 10 - 5 = 5 and fills
        // data rows 5, 6 and 7.
        const int32_t r0 = std::max(band.y, y), r1 = std::min(shape->bands[g + 1].y, top);
        if (r0 >= r1 || band.count < 2 || !band.x) continue;
        local.assign(band.x, band.x + (band.count & ~1));
        // A run outside the bitmap collapses to an empty pair at one edge, which the span fill
        // skips.
        for (int32_t& v : local) v = int32_t(std::clamp<int64_t>(int64_t(v) - x, 0, bitmap->width));
        // Data row 0 is the top row.
        const int e = glyphBitmapFillSpans(data + size_t(top - r1) * size_t(stride), stride, r1 - r0, 0, bitmap->width,
                                           int32_t(local.size()), local.data());
        if (e) return e;
    }
    return 0;
}

int glyphBitmapBlit(CachedGlyph* target, int32_t tx, int32_t ty, const CachedGlyph* glyph, int32_t gx, int32_t gy,
                    int32_t y0, int32_t y1, int32_t x0, int32_t x1) {
    if (!plainWhole(target) || !plainWhole(glyph)) return E_rangecheck;
    // The bounds are cut first to the target, then to the glyph, so the rows and columns below lie
    // in both bitmaps.
    if (!meet(y0, y1, x0, x1, ty, ty + target->height, tx, tx + target->width) ||
        !meet(y0, y1, x0, x1, gy, gy + glyph->height, gx, gx + glyph->width))
        return 0;
    const uint32_t tStride = glyphRowBytes(target), gStride = glyphRowBytes(glyph);
    uint8_t* tData = const_cast<uint8_t*>(glyphBits(target));
    const uint8_t* gData = glyphBits(glyph);
    for (int32_t r = y0; r < y1; ++r) {
        uint8_t* to = tData + size_t(ty + target->height - 1 - r) * tStride;
        const uint8_t* from = gData + size_t(gy + glyph->height - 1 - r) * gStride;
        // Each run of the glyph's row, moved into the target's columns.
        int32_t start = 0, position = x0 - gx;
        while (bitmapNextRun(from, &start, &position, x1 - gx)) setBits(to, start + gx - tx, position + gx - tx);
    }
    return 0;
}

int glyphRunsBlit(CachedGlyph* target, int32_t tx, int32_t ty, const CachedGlyph* glyph, int32_t gx, int32_t gy,
                  int32_t y0, int32_t y1, int32_t x0, int32_t x1) {
    if (!plainWhole(target) || !glyph || glyph->kind != GLYPH_RUNS) return E_rangecheck;
    if (!meet(y0, y1, x0, x1, ty, ty + target->height, tx, tx + target->width) ||
        !meet(y0, y1, x0, x1, gy, gy + glyph->height, gx, gx + glyph->width))
        return 0;
    const int32_t tStride = int32_t(glyphRowBytes(target));
    uint8_t* tData = const_cast<uint8_t*>(glyphBits(target));
    GlyphRunReader r;
    // The origin gx - tx makes the decoder deliver target columns directly.
    glyphRunsStart(&r, glyph, gy + glyph->height, gx - tx);
    // Decoding stops once the rows wanted are passed, but the rows above them must be decoded,
    // since later ones build on them.
    while (r.top > r.bottom && r.top > y0) {
        if (const int e = glyphRunsDecodeStep(&r)) return e;
        const int32_t n = std::min(r.rows, r.top - r.bottom);
        if (n <= 0) continue;
        // The step's rows [r.top - n, r.top), limited to [y0, y1).
        const int32_t a = std::max(r.top - n, y0), b = std::min(r.top, y1);
        // The whole step lowers top, even when it lies above the wanted rows and draws nothing.
        if (a < b && r.count > 0) {
            const int e = glyphBitmapFillSpans(tData + size_t(ty + target->height - b) * size_t(tStride), tStride,
                                               b - a, x0 - tx, x1 - tx, r.count, r.x);
            if (e) return e;
        }
        r.top -= n;
    }
    return 0;
}

int glyphBitmapsComposite(VmContext* ctx, const GlyphPlacement* glyphs, int32_t count, CachedGlyph* target, int32_t tx,
                          int32_t ty) {
    if (!plainWhole(target)) return E_rangecheck;
    if (!glyphs || count <= 0 || target->width == 0 || target->height == 0) return 0;
    const VmValue box = shapeRect(ctx, tx, ty, tx + target->width, ty + target->height);
    if (vmIsCode(box)) return int(box);
    ShapeObj* area = shapeOf(box);
    const GsState* gs = gsCurrent(ctx);
    if (gs && gs->clip && gs->clip->shape) {
        const VmValue v = shapeIntersect(ctx, area, gs->clip->shape, 0);
        // The box is released whether or not the intersection worked; from here on there is one
        // shape to release, at the end.
        shapeReleaseRef(ctx, area);
        if (vmIsCode(v)) return int(v);
        area = shapeOf(v);
    }
    int e = 0;
    for (int32_t g = 0; g + 1 < area->bandCount && !e; ++g) {
        const ShapeBand& band = area->bands[g];
        const int32_t r0 = band.y, r1 = area->bands[g + 1].y;
        // Each rectangle of the clipped area takes the glyphs in list order. Drawing only sets
        // bits, so overlapping glyphs merge.
        for (int32_t k = 0; k + 1 < band.count && !e; k += 2)
            for (int32_t i = 0; i < count && !e; ++i) {
                const CachedGlyph* glyph = glyphs[i].glyph;
                if (!glyph || glyph->width == 0 || glyph->height == 0) continue;
                // A placement's y is one above the glyph's top row, while the blits want the
                // lowest row.
                const int32_t gx = glyphs[i].x, gy = glyphs[i].y - int32_t(glyph->height);
                if (gy >= r1 || gy + glyph->height <= r0 || gx >= band.x[k + 1] || gx + glyph->width <= band.x[k])
                    continue;
                e = glyph->kind == GLYPH_RUNS
                        ? glyphRunsBlit(target, tx, ty, glyph, gx, gy, r0, r1, band.x[k], band.x[k + 1])
                        : glyphBitmapBlit(target, tx, ty, glyph, gx, gy, r0, r1, band.x[k], band.x[k + 1]);
            }
    }
    shapeReleaseRef(ctx, area);
    return e;
}

// --- Glyph-cache records -----------------------------------------------------------------------------

namespace {

constexpr size_t kRecordHead = (sizeof(CachedGlyph) + 7) & ~size_t(7);

void releaseFont(VmContext* ctx, GlyphCacheEntry* e) {
    if (vmIsHeap(e->font)) objRelease(ctx, e->font);
    // Cleared so that a second call does not release the font again.
    e->font = VM_NULL;
}

// The entry takes a new record; the old one goes unless it is handed back.
void takeRecord(VmContext* ctx, GlyphCacheEntry* e, CachedGlyph* g, bool freeOld = true) {
    if (freeOld && e->bitmap != g) memFree(ctx, e->bitmap);
    e->bitmap = g;
    // Header and data together; glyphCacheCompact later takes this as the room for a new coding.
    e->blockBytes = g ? size_t(g->dataOffset) + g->dataSize : 0;
}

// A plain record with the header of another (placement and position kept),
// its rows zeroed; null when the rows reach "MaxFontItem" bytes or memory
// runs out.
CachedGlyph* newPlain(VmContext* ctx, const CachedGlyph* from, int32_t width, int32_t height) {
    // Rows are padded to 32 bits: width 1 gives 4 bytes, width 33 gives 8, width 0 none.
    const uint64_t rowBytes = ((uint64_t(std::max(width, 0)) + 31) >> 3) & ~uint64_t(3);
    const uint64_t data = rowBytes * uint64_t(std::max(height, 0));
    // Data of exactly the limit is refused too.
    if (width > 65535 || height > 65535 || data >= uint64_t(std::max(0, upInt(ctx, UPI_MaxFontItem)))) return nullptr;
    auto* g = static_cast<CachedGlyph*>(memAllocZero(ctx, kRecordHead + size_t(data)));
    if (!g) return nullptr;
    *g = *from;
    g->kind = GLYPH_PLAIN;
    g->dataOffset = int32_t(kRecordHead);
    g->width = uint16_t(width);
    g->height = uint16_t(height);
    g->dataSize = uint32_t(data);
    return g;
}

// A new record's placement and position from the one it replaces.
void keepPlacement(CachedGlyph* to, const CachedGlyph* from) {
    to->offsetX = from->offsetX;
    to->offsetY = from->offsetY;
    to->x = from->x;
    to->y = from->y;
}

}  // namespace

int glyphCacheCompact(VmContext* ctx, const ShapeObj* shape, GlyphCacheEntry* entry, int keepPlain) {
    if (!entry || !entry->bitmap || !shape || shapeIsEmpty(shape)) return 0;
    const CachedGlyph* old = entry->bitmap;
    if (old->kind == GLYPH_RUNS && !keepPlain) {
        // The new codes may take no more bytes than the old block had after its header; a header
        // larger than the block leaves no room.
        const size_t head = size_t(std::max(old->dataOffset, 0));
        const size_t room = entry->blockBytes > head ? entry->blockBytes - head : 0;
        if (CachedGlyph* runs = glyphRunsFromShape(ctx, shape, old->x, old->y, old->width, old->height, room)) {
            keepPlacement(runs, old);
            takeRecord(ctx, entry, runs);
            return 0;
        }
    }
    // Also the way out when run coding was refused, for too many boundaries, lack of room or lack
    // of memory.
    CachedGlyph* plain = newPlain(ctx, old, old->width, old->height);
    if (!plain) {
        // The entry loses its font reference but keeps its old bitmap.
        releaseFont(ctx, entry);
        return kGlyphBitmapRefused;
    }
    const int e = glyphBitmapFillShape(plain, plain->x, plain->y, shape);
    // On failure the new record goes and the entry still has its old one.
    if (e) {
        memFree(ctx, plain);
        return e;
    }
    takeRecord(ctx, entry, plain);
    return 0;
}

int glyphBitmapCrop(VmContext* ctx, GlyphCropRecord* crop) {
    GlyphCacheEntry* entry = crop ? crop->entry : nullptr;
    if (!entry || !entry->bitmap) return 0;
    crop->previous = nullptr;
    const CachedGlyph* old = entry->bitmap;
    int32_t x0 = std::max(crop->x0, 0), y0 = std::max(crop->y0, 0);
    int32_t x1 = std::min<int32_t>(crop->x1, old->width), y1 = std::min<int32_t>(crop->y1, old->height);
    // A box that misses the bitmap becomes empty, which leads to a record without pixels instead
    // of an error.
    if (x1 <= x0 || y1 <= y0) x0 = x1 = y0 = y1 = 0;
    const int32_t width = x1 - x0, height = y1 - y0;
    const uint64_t plainSize = uint64_t(glyphRowBytes(old)) * old->height;
    const bool wasRuns = old->kind == GLYPH_RUNS;
    CachedGlyph* made = nullptr;
    // Run coding is tried once the plain rows reach the MinFontCompress size, and only for a plain
    // original; a null result falls through to a plain copy.
    if (plainSize >= uint64_t(std::max(0, upInt(ctx, UPI_MinFontCompress))) && !wasRuns && width > 0) {
        const int32_t box[4] = {x0, y0, x1, y1};
        made = glyphRunsFromBitmap(ctx, box, old, x0);
    }
    const GsState* gs = gsCurrent(ctx);
    const bool capturing = gs && (gs->devFlags & DEV_GLYPHCACHE);
    // With keep set, a glyph that was not run-coded stays uncropped, unless the device flag
    // DEV_GLYPHCACHE is set.
    if (!made && crop->keep && !capturing) return 0;
    // The kept box in device space: the top rows cut move the bottom up.
    const int32_t nx = old->x + x0, ny = old->y + (old->height - y1);
    if (!made) {
        made = newPlain(ctx, old, width, height);
        if (!made) {
            // The entry ends without a bitmap. A plain original is freed, a run-coded one passes
            // to the caller through previous.
            releaseFont(ctx, entry);
            if (!wasRuns) memFree(ctx, entry->bitmap);
            else crop->previous = entry->bitmap;
            entry->bitmap = nullptr;
            entry->blockBytes = 0;
            return kGlyphBitmapRefused;
        }
        if (width > 0) {
            const int e = wasRuns ? glyphRunsBlit(made, nx, ny, old, old->x, old->y, ny, ny + height, nx, nx + width)
                                  : glyphBitmapBlit(made, nx, ny, old, old->x, old->y, ny, ny + height, nx, nx + width);
            // The entry has not been touched yet, so dropping the new record is enough.
            if (e) {
                memFree(ctx, made);
                return e;
            }
        }
    }
    // Set for both kinds: a run-coded record comes with zeroed placement and a plain one with the
    // values of the old record.
    made->width = uint16_t(width);
    made->height = uint16_t(height);
    made->offsetX = int16_t(old->offsetX + x0);
    made->offsetY = int16_t(old->offsetY - y0);
    made->x = nx;
    made->y = ny;
    // The optional placement holds two x, y pairs, moved by the same cut as the record's own
    // offsets.
    if (crop->placement)
        for (int k = 0; k < 4; k += 2) {
            crop->placement[k] = int16_t(crop->placement[k] + x0);
            crop->placement[k + 1] = int16_t(crop->placement[k + 1] - y0);
        }
    // Taken before the entry changes. A run-coded original is handed to the caller instead of
    // being freed, which the last argument of takeRecord sees to.
    if (wasRuns) crop->previous = entry->bitmap;
    takeRecord(ctx, entry, made, !wasRuns);
    return 0;
}
