// Patterns of the PCL5 print model (see pcl5pattern.h).
#include "pcl5pattern.h"

#include <algorithm>
#include <cstdlib>
#include <new>

#include "pcl5scan.h"

namespace TulnOrvo {

namespace {

// Keeps pattern cells in caches keyed by id, reads downloaded cells from a byte stream, and
// chooses the paint for a fill from the print model. Built-in shadings and cross hatches are
// copied from static tables into caches of the same kind as the user's, so lookups work alike.
// Model setters ignore or clamp values outside their range. A choice for a fill may point into a
// cache, so it holds only while that entry is neither removed nor replaced.
const char* const kPlace = "tulnorvo\\pcl5in\\dvrpcl5\\src\\printmodel";

Pcl5PatternEntry builtin(int32_t id, int32_t width, std::vector<uint8_t> rows) {
    Pcl5PatternEntry e;
    e.id = id;
    e.permanent = true;
    e.width = width;
    e.bytesPerRow = (width + 7) / 8;
    // The height follows from the data: 16 bytes at width 8 make 16 rows, and 32 bytes at width 16
    // also make 16.
    e.height = int32_t(rows.size()) / e.bytesPerRow;
    e.pixels = std::move(rows);
    return e;
}

std::vector<uint8_t> words(std::initializer_list<uint16_t> rows) {
    std::vector<uint8_t> out;
    // High byte first, whatever the host's byte order, so the top bit of a word is the leftmost
    // pixel.
    for (uint16_t r : rows) out.push_back(uint8_t(r >> 8)), out.push_back(uint8_t(r));
    return out;
}

const std::vector<Pcl5PatternEntry>& shadings() {
    static const std::vector<Pcl5PatternEntry> table = {
        builtin(1, 8, {0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00, 0x00}),
        builtin(2, 8, {0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x40, 0x00}),
        builtin(3, 8, {0x00, 0x00, 0x06, 0x06, 0x00, 0x00, 0x60, 0x60}),
        builtin(4, 8, {0x40, 0x04, 0x0E, 0x0E, 0x04, 0x40, 0xE0, 0xE0}),
        builtin(5, 8, {0x44, 0x0E, 0x5F, 0x0E, 0x44, 0xE0, 0xF5, 0xE0}),
        builtin(6, 8, {0xEE, 0x1F, 0x1F, 0x1F, 0xEE, 0xF1, 0xF1, 0xF1}),
        builtin(7, 8, {0xFF, 0xBF, 0x1F, 0xBF, 0xFF, 0xFB, 0xF1, 0xFB}),
    };
    return table;
}

const std::vector<Pcl5PatternEntry>& crossHatches() {
    static const std::vector<Pcl5PatternEntry> table = {
        builtin(1, 16, words({0, 0, 0, 0, 0, 0, 0, 0xFFFF, 0xFFFF, 0, 0, 0, 0, 0, 0, 0})),
        builtin(2, 16, words({0x0180, 0x0180, 0x0180, 0x0180, 0x0180, 0x0180,
                                                               0x0180, 0x0180, 0x0180, 0x0180, 0x0180, 0x0180,
                                                               0x0180, 0x0180, 0x0180, 0x0180})),
        builtin(3, 16, words({0x8001, 0x0003, 0x0006, 0x000C, 0x0018, 0x0030, 0x0060, 0x00C0, 0x0180, 0x0300,
                              0x0600, 0x0C00, 0x1800, 0x3000, 0x6000, 0xC000})),
        builtin(4, 16, words({0x8001, 0xC000, 0x6000, 0x3000, 0x1800, 0x0C00, 0x0600, 0x0300, 0x0180, 0x00C0,
                              0x0060, 0x0030, 0x0018, 0x000C, 0x0006, 0x0003})),
        builtin(5, 16, words({0x0180, 0x0180, 0x0180, 0x0180, 0x0180, 0x0180, 0x0180, 0xFFFF, 0xFFFF, 0x0180,
                              0x0180, 0x0180, 0x0180, 0x0180, 0x0180, 0x0180})),
        builtin(6, 16, words({0x8001, 0xC003, 0x6006, 0x300C, 0x1818, 0x0C30, 0x0660, 0x03C0, 0x0180, 0x03C0,
                              0x0660, 0x0C30, 0x1818, 0x300C, 0x6006, 0xC003})),
    };
    return table;
}

// Reads exactly the count, as far as the data goes.
uint32_t readFully(const Pcl5ReadBytes& read, uint8_t* out, uint32_t count) {
    uint32_t done = 0;
    while (done < count) {
        const int32_t got = read(out + done, count - done);
        if (got <= 0) break;
        done += uint32_t(got);
    }
    return done;
}

// Skips the count; true when every byte arrived.
bool skipFully(const Pcl5ReadBytes& read, uint32_t count) {
    uint8_t buffer[4096];
    while (count > 0) {
        const uint32_t want = std::min<uint32_t>(count, sizeof buffer);
        const uint32_t got = readFully(read, buffer, want);
        count -= got;
        if (got < want) return false;
    }
    return true;
}

}  // namespace

namespace {

bool registerAll(CPcl5PatternCache& cache, const std::vector<Pcl5PatternEntry>& table) {
    for (const Pcl5PatternEntry& e : table) {
        try {
            // insert resets the entry and the assignment then copies the whole table row,
            // including the permanent flag. If memory runs out, the entries already copied remain
            // in the cache.
            cache.insert(e.id) = e;
        } catch (const std::bad_alloc&) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool pcl5RegisterShadingPatterns(CPcl5PatternCache& cache) { return registerAll(cache, shadings()); }

bool pcl5RegisterCrossHatchPatterns(CPcl5PatternCache& cache) { return registerAll(cache, crossHatches()); }

bool pcl5RegisterBuiltinPatterns(Pcl5BuiltinPatterns& caches) {
    return pcl5RegisterShadingPatterns(caches.shading) && pcl5RegisterCrossHatchPatterns(caches.crossHatch);
}

const Pcl5BuiltinPatterns& pcl5DefaultBuiltinPatterns() {
    // Built once on first use. If the initializer throws, the static stays unset and the next call
    // tries again. Pointers handed out from this set last until program exit.
    static const Pcl5BuiltinPatterns set = [] {
        Pcl5BuiltinPatterns p;
        if (!pcl5RegisterBuiltinPatterns(p)) throw std::bad_alloc();
        return p;
    }();
    return set;
}

const Pcl5PatternEntry* pcl5BuiltinShading(int32_t level) { return pcl5DefaultBuiltinPatterns().shadingOf(level); }

const Pcl5PatternEntry* pcl5BuiltinCrossHatch(int32_t id) { return pcl5DefaultBuiltinPatterns().crossHatchOf(id); }

// Turns a percentage into a level: 15 gives 3, 35 gives 4 and 36 gives 5. The shading table holds
// levels 1 to 7, so 0 and 8 have no cell there.
int32_t pcl5ShadingLevel(int32_t p) {
    if (p <= 0) return 0;
    if (p <= 2) return 1;
    if (p <= 10) return 2;
    if (p <= 20) return 3;
    if (p <= 35) return 4;
    if (p <= 55) return 5;
    if (p <= 80) return 6;
    if (p <= 99) return 7;
    return 8;
}

uint64_t pcl5PatternDataSize(int32_t width, int32_t height, uint8_t bitsPerPixel) {
    if (width <= 0 || height <= 0) return 0;
    // Rows are padded to whole bytes: 10 by 3 takes 6 bytes at one bit and 30 at eight. The 64-bit
    // type matters because 65535 by 65535 exceeds int32_t.
    const uint64_t row = bitsPerPixel == 8 ? uint64_t(width) : (uint64_t(width) + 7) / 8;
    return row * uint64_t(height);
}

// True when every pixel of an uncoloured cell is set. One-bit cells are read for height times
// bytesPerRow bytes, so call this while the pixels are still present.
bool pcl5PatternIsSolid(const Pcl5PatternEntry& e) {
    if (e.bitsPerPixel != 1 && e.bitsPerPixel != 8) pcl5Fail("Unexpected bit depth.", kPlace, __LINE__);
    if (e.coloured) return false;
    if (e.bitsPerPixel == 8)
        return std::all_of(e.pixels.begin(), e.pixels.end(), [](uint8_t v) { return v != 0; });
    const int32_t full = e.width / 8, rest = e.width % 8;
    for (int32_t y = 0; y < e.height; ++y) {
        const uint8_t* row = e.pixels.data() + size_t(y) * size_t(e.bytesPerRow);
        for (int32_t k = 0; k < full; ++k)
            if (row[k] != 0xFF) return false;
        if (rest) {
            // Only the leftmost rest bits belong to the cell: width 10 leaves 2, the mask is 0xC0,
            // and padding bits have no say.
            const uint8_t mask = uint8_t(0xFF << (8 - rest));
            if ((row[full] & mask) != mask) return false;
        }
    }
    return true;
}

Pcl5PatternEntry& CPcl5PatternCache::insert(int32_t id) {
    Pcl5PatternEntry& e = m_entries[id];
    // Clears what an earlier pattern under this id left behind, its permanent flag included, so
    // callers set every field they need.
    e = Pcl5PatternEntry();
    e.id = id;
    return e;
}

const Pcl5PatternEntry* CPcl5PatternCache::find(int32_t id) const {
    auto it = m_entries.find(id);
    return it == m_entries.end() ? nullptr : &it->second;
}

void CPcl5PatternCache::removeAll(bool temporaryOnly) {
    for (auto it = m_entries.begin(); it != m_entries.end();)
        it = !temporaryOnly || !it->second.permanent ? m_entries.erase(it) : std::next(it);
}

void CPcl5PatternCache::setPermanent(int32_t id, bool permanent) {
    auto it = m_entries.find(id);
    if (it != m_entries.end()) it->second.permanent = permanent;
}

// Reads an 8-byte header, an optional resolution and the pixels, then stores the cell. Each way
// out consumes the declared count as far as data arrives, so that the stream stands after this
// command. The result is false when the header is cut short, or when a skipped remainder is cut
// short for counts under 8 and for unsupported depths.
bool pcl5DownloadPattern(CPcl5PatternCache& cache, int32_t id, int32_t count, bool colourMode,
                         const Pcl5ReadBytes& read) {
    uint32_t n = uint32_t(std::clamp(count, 0, 32767));
    if (n == 0) return true;
    if (n < 8) return skipFully(read, n);
    uint8_t header[8];
    if (readFully(read, header, 8) < 8) return false;
    n -= 8;
    const bool coloured = header[0] == 1;
    uint8_t bits = 1;
    if (coloured) {
        if (!colourMode) {
            skipFully(read, n);
            return true;
        }
        if (header[2] != 1 && header[2] != 8) return skipFully(read, n);
        bits = header[2];
    }
    // Both sizes are big-endian: bytes 0x01 0x20 mean 288.
    const int32_t height = (header[4] << 8) | header[5], width = (header[6] << 8) | header[7];
    if (width == 0 || height == 0) {
        skipFully(read, n);
        return true;
    }
    // A cell larger than any command can carry (32767 bytes) is never filled: it is skipped rather than
    // allocated at its declared size.
    const uint64_t size = pcl5PatternDataSize(width, height, bits);
    if (size > 32767) {
        skipFully(read, n);
        return true;
    }
    int32_t xres = 300, yres = 300;
    // The resolution is recognised by length alone. A 16 by 16 one-bit cell has 32 bytes, so a
    // count of 44 leaves 36 and the first 4 are the resolution; a count of 40 leaves 32 and keeps
    // 300.
    if (uint64_t(n) == size + 4) {
        uint8_t res[4];
        const uint32_t got = readFully(read, res, 4);
        n -= got;
        if (got == 4) {
            xres = (res[0] << 8) | res[1];
            yres = (res[2] << 8) | res[3];
            if (xres == 0) xres = 300;
            if (yres == 0) yres = 300;
        }
    }
    const uint32_t take = uint32_t(std::min<uint64_t>(n, size));
    std::vector<uint8_t> pixels(take);
    const uint32_t got = readFully(read, pixels.data(), take);
    pixels.resize(got);
    if (got == take && n > take) skipFully(read, n - take);
    // Missing bytes are zero; the cell is kept whole only when the data carried it.
    pixels.resize(size_t(size), 0);
    // The cache is first touched here, so a command skipped above leaves an older pattern with
    // this id in place.
    Pcl5PatternEntry& e = cache.insert(id);
    e.width = width;
    e.height = height;
    e.xResolution = xres;
    e.yResolution = yres;
    e.coloured = coloured;
    e.bitsPerPixel = bits;
    e.bytesPerRow = int32_t(size / uint64_t(height));
    e.pixels = std::move(pixels);
    // A solid cell stays in the cache without pixels: it can still be selected, and
    // pcl5SelectPaint then answers as for type 0. The test needs all the fields above filled in.
    if (pcl5PatternIsSolid(e)) e.pixels.clear();
    return true;
}

void Pcl5PrintModel::setSourceTransparency(int32_t v) {
    // The stored flag is the opposite of the command value: 0 stores 1 and 1 stores 0. Other
    // values leave the flag as it was.
    if (v == 0 || v == 1) sourceTransparent = v == 0 ? 1 : 0;
}

void Pcl5PrintModel::setPatternTransparency(int32_t v) {
    if (v == 0 || v == 1) patternTransparent = v == 0 ? 1 : 0;
}

void Pcl5PrintModel::setLogicalOperation(int32_t v) {
    if (v >= 0 && v <= 255) rop = v;
}

// The sign is dropped, so -5 selects 5. Clamping first matters because the absolute value of the
// lowest int32_t cannot be represented.
void Pcl5PrintModel::setPatternId(int32_t v) { patternId = std::abs(std::clamp(v, -32767, 32767)); }

// Takes a snapshot of patternId, so the id must be set first, and a later setPatternId has no
// effect on the current pattern until the next selection. A refused selection changes nothing:
// type 3 needs an id from 1 to 6, type 4 a pattern in the user cache.
void Pcl5PrintModel::selectCurrentPattern(int32_t value, const CPcl5PatternCache& user) {
    const int32_t t = std::abs(std::clamp(value, -32767, 32767));
    if (t > 4) return;
    if (t == 3 && (patternId < 1 || patternId > 6)) return;
    if (t == 4 && !user.find(patternId)) return;
    currentPatternId = patternId;
    patternType = t;
}

void Pcl5PrintModel::patternControl(int32_t value, int32_t id, CPcl5PatternCache& user) {
    switch (value) {
    // Value 0 removes permanent patterns as well, 1 spares them; 4 and 5 set the flag that decides
    // this.
    case 0: user.removeAll(false); break;
    case 1: user.removeAll(true); break;
    case 2: user.remove(id); break;
    case 4: user.setPermanent(id, false); break;
    case 5: user.setPermanent(id, true); break;
    default: break;
    }
}

Pcl5PaintChoice pcl5SelectPaint(const Pcl5PrintModel& model, const CPcl5PatternCache& user, int32_t id,
                                int32_t type, const Pcl5BuiltinPatterns& builtins) {
    // Type 5 takes only the type from the model, so the caller must pass the matching id, as
    // pcl5AreaFillPaint does with currentPatternId.
    if (type == 5) type = model.patternType;
    Pcl5PaintChoice c;
    switch (type) {
    case 0: break;
    case 1: c.kind = 1; break;
    case 2:
        if (id == 0) {
            c.kind = 2;
        } else if (const Pcl5PatternEntry* e = builtins.shadingOf(pcl5ShadingLevel(id))) {
            c.kind = 4;
            c.pattern = e;
        }
        break;
    case 3:
    case 4: {
        const Pcl5PatternEntry* e = type == 3 ? builtins.crossHatchOf(id) : user.find(id);
        // A missing pattern and an empty one differ: the first gives kind 3, the second, a solid
        // cell, keeps the default choice.
        if (!e)
            c.kind = 3;
        else if (!e->pixels.empty())
            c.kind = 4, c.pattern = e;
        break;
    }
    case 6: c.kind = 2; break;
    default: break;
    }
    return c;
}

Pcl5PaintChoice pcl5AreaFillPaint(const Pcl5PrintModel& model, const CPcl5PatternCache& user, int32_t f,
                                  bool foregroundWhite, const Pcl5BuiltinPatterns& builtins) {
    if (f < 0 || f > 5) f = 0;
    const int32_t effective = f == 5 ? model.patternType : f;
    // Uses the resolved type, so the white case also applies when f is 5 and the current pattern
    // type is 0.
    if (effective == 0 && foregroundWhite) return pcl5SelectPaint(model, user, 0, 1, builtins);
    // Types 1 to 4 go with the id set last, type 5 with the id captured at the last selection; the
    // two can differ.
    return pcl5SelectPaint(model, user, f == 5 ? model.currentPatternId : model.patternId, f, builtins);
}

}  // namespace TulnOrvo
