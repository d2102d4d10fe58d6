// The PCL5 print model's patterns: the built-in shading and cross-hatch
// cells, the user-defined pattern cache with its download, the print-model
// record of an environment and the choice of paint an area fill makes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

namespace TulnOrvo {

// One pattern cell: rows top to bottom; 1-bit rows most significant bit
// first, a 1 bit ink. No pixels: it paints as the solid foreground colour.
struct Pcl5PatternEntry {
    int32_t id = 0;
    bool permanent = false;
    int32_t width = 0, height = 0;
    int32_t yResolution = 300, xResolution = 300;
    bool coloured = false;
    uint8_t bitsPerPixel = 1;
    int32_t bytesPerRow = 0;
    std::vector<uint8_t> pixels;
};

// Shading levels 1 to 7 and cross-hatch ids 1 to 6 of the built-in set
// that work without a parser uses; none for others.
const Pcl5PatternEntry* pcl5BuiltinShading(int32_t level);
const Pcl5PatternEntry* pcl5BuiltinCrossHatch(int32_t id);
// 0 for 0, 1 to 7 by the percentage's band, 8 (solid) from 100.
int32_t pcl5ShadingLevel(int32_t percent);
// An uncoloured pattern with every pixel set; error 124 "Unexpected bit
// depth." for depths other than 1 and 8.
bool pcl5PatternIsSolid(const Pcl5PatternEntry& entry);
// Bytes of a cell: rows padded to bytes for 1 bit.
uint64_t pcl5PatternDataSize(int32_t width, int32_t height, uint8_t bitsPerPixel);

// User-defined patterns by id.
class CPcl5PatternCache {
public:
    // Replaces an entry of the same id.
    Pcl5PatternEntry& insert(int32_t id);
    const Pcl5PatternEntry* find(int32_t id) const;
    void remove(int32_t id) { m_entries.erase(id); }
    // Every entry, or only the temporary ones.
    void removeAll(bool temporaryOnly);
    void setPermanent(int32_t id, bool permanent);
    size_t size() const { return m_entries.size(); }

private:
    std::map<int32_t, Pcl5PatternEntry> m_entries;
};

// The built-in shading and cross-hatch caches a parser makes with its other
// caches, and their registration: shadings 1 to 7 (8 pixels wide, 16 high
// for 1, 8 for the others), cross-hatches 1 to 6 (16 by 16), 300 dpi, one
// bit a pixel, permanent; false as soon as one cannot be inserted.
struct Pcl5BuiltinPatterns {
    CPcl5PatternCache shading, crossHatch;
    const Pcl5PatternEntry* shadingOf(int32_t level) const { return shading.find(level); }
    const Pcl5PatternEntry* crossHatchOf(int32_t id) const { return crossHatch.find(id); }
};
bool pcl5RegisterShadingPatterns(CPcl5PatternCache& cache);
bool pcl5RegisterCrossHatchPatterns(CPcl5PatternCache& cache);
bool pcl5RegisterBuiltinPatterns(Pcl5BuiltinPatterns& caches);
// The set of work without a parser (registered once).
const Pcl5BuiltinPatterns& pcl5DefaultBuiltinPatterns();

// Reads up to the count into the buffer; 0 or less at the end of data.
using Pcl5ReadBytes = std::function<int32_t(uint8_t* buffer, uint32_t count)>;

// ESC * c # W: the count's bytes of a pattern read into the cache under the
// id. False for a short header, and for bytes skipped whole (fewer than 8,
// or a coloured cell of a depth other than 1 and 8) that did not all
// arrive; short pixel data is no failure (missing bytes are 0). colourMode
// 0 skips coloured patterns.
bool pcl5DownloadPattern(CPcl5PatternCache& cache, int32_t id, int32_t count, bool colourMode,
                         const Pcl5ReadBytes& read);

// The print-model settings of an environment (emulation units are 1/7200 inch).
struct Pcl5PrintModel {
    int32_t sourceTransparent = 1, patternTransparent = 1;
    int32_t rop = 252;
    int32_t patternType = 0;  // 0 solid, 1 white, 2 shading, 3 cross-hatch, 4 user
    int32_t patternId = 0, currentPatternId = 0;
    double referenceX = 0, referenceY = 0;
    bool referenceSet = false;  // else the top of the logical page
    int32_t rotateWithDirection = 1;
    double rectWidth = 0, rectHeight = 0;

    // ESC * v # N, ESC * v # O: 0 transparent, 1 opaque; others ignored.
    void setSourceTransparency(int32_t value);
    void setPatternTransparency(int32_t value);
    // ESC * l # O: 0 to 255; others ignored.
    void setLogicalOperation(int32_t value);
    // ESC * c # G.
    void setPatternId(int32_t value);
    // ESC * v # T against the user-pattern cache.
    void selectCurrentPattern(int32_t value, const CPcl5PatternCache& user);
    // ESC * c # Q.
    static void patternControl(int32_t value, int32_t patternId, CPcl5PatternCache& user);
};

// The paint a fill chooses: kind 0 the foreground colour, 1 to 3 white,
// 4 the pattern.
struct Pcl5PaintChoice {
    int32_t kind = 0;
    const Pcl5PatternEntry* pattern = nullptr;
};

// The selection of a paint of type 0 to 6 (5 the current type) and id,
// shadings and cross-hatches from the parser's built-in caches.
Pcl5PaintChoice pcl5SelectPaint(const Pcl5PrintModel& model, const CPcl5PatternCache& user, int32_t id,
                                int32_t type, const Pcl5BuiltinPatterns& builtins = pcl5DefaultBuiltinPatterns());
// ESC * c # P's choice: fill type f (0 to 5, others 0), white foreground.
Pcl5PaintChoice pcl5AreaFillPaint(const Pcl5PrintModel& model, const CPcl5PatternCache& user, int32_t f,
                                  bool foregroundWhite,
                                  const Pcl5BuiltinPatterns& builtins = pcl5DefaultBuiltinPatterns());

}  // namespace TulnOrvo
