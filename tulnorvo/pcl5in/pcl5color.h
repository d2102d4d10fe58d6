// PCL5 colour: the palettes (simple, programmable and HP-GL/2 ones), the
// palette store whose first palette is the active one, the palette stack,
// the colour components and index assignment, and the foreground colour of
// a print environment.
//
// Errors: 124 with the messages of the colour commands ("Invalid
// bits_per_index", "Component range is zero", "Unexpected PCL5
// colorspace", ...).
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <vector>

namespace TulnOrvo {

struct Pcl5Palette {
    int32_t id = 0;
    uint8_t type = 0;     // 0 simple monochrome, 1 simple colour, 2 programmable
    uint8_t creator = 0;  // 0 PCL, 1 HP-GL/2
    uint8_t encoding = 4;
    uint8_t bitsPerIndex = 1;
    uint8_t space = 3;  // 0 RGB, 1 CMY, 3 K
    std::vector<uint8_t> entries;
    std::vector<double> penWidths;

    size_t entryCount() const { return size_t(1) << bitsPerIndex; }
    size_t componentsPerEntry() const { return space == 3 ? 1 : 3; }
};

// The colour record of a print environment.
struct Pcl5ColorInfo {
    int32_t paletteControlId = 0;
    uint8_t space = 3, paletteType = 0;
    float components[3] = {0, 0, 0};
};

// The default entries of a palette: creator, colour space, bits per index
// and palette type.
std::vector<uint8_t> pcl5PaletteDefaultColors(uint8_t creator, uint8_t space, uint8_t bits, uint8_t type);

class CPcl5ColorState {
public:
    CPcl5ColorState() { reset(); }
    // Empties store and stack and makes the simple K palette with id 0.
    void reset();

    const Pcl5Palette& active() const { return m_store.front(); }
    const std::list<Pcl5Palette>& store() const { return m_store; }
    size_t stackDepth() const { return m_stack.size(); }
    double component(int i) const { return m_components[i]; }

    // ESC * v # W with the bytes the command carried.
    void configureImageData(const std::vector<uint8_t>& data);
    // ESC * r # U.
    void simpleColor(int32_t value);
    // ESC * v # A, B, C (i 0 to 2).
    void setComponent(int i, double value);
    // ESC * v # I.
    void assignIndex(int32_t index);
    // ESC * v # S into the environment's record.
    void selectForeground(int32_t value, Pcl5ColorInfo& info) const;
    // ESC & p # C with the palette control id.
    void paletteControl(int32_t value, int32_t controlId);
    // ESC & p # S.
    void selectPalette(int32_t value);
    // A copy of the active palette under the id goes first and is active;
    // the palette it copies stays stored under its own id.
    void activateCopy(int32_t id);
    // ESC * p # P.
    void pushPop(int32_t value);
    // Environment pop: the saved palette (kept from the push, same id)
    // replaces the active one and any stored palette of its id.
    void restoreSaved(const Pcl5Palette& saved);
    // The component range of a primary.
    double rangeMin(int i) const { return m_range[i][0]; }
    double rangeMax(int i) const { return m_range[i][1]; }

    // True when the foreground is white in its space.
    static bool foregroundIsWhite(const Pcl5ColorInfo& info);
    // The RGB colour (0 to 1) of a palette entry (index modulo the entries).
    void entryRgb(int32_t index, float rgb[3]) const;

    // HP-GL/2's side of the active palette: its pen widths and entries.
    Pcl5Palette& activeToChange() { return m_store.front(); }
    // IN in colour mode: the active palette made an HP-GL/2 one of 2^bits
    // pens (RGB, default colours, pens past the eighth black, every width
    // the one given); it keeps its id.
    void makeHpgl2Palette(uint8_t bits, double width);
    // NP: the active palette at 2^bits pens, its kind kept, the pens both
    // sizes have keeping their colours and widths, new pens their defaults.
    void resizeHpgl2Palette(uint8_t bits, double width);
    // One pen (or every pen for -1) of the active palette back to its
    // default colour; pens past the default table take the fallback entry.
    void defaultPenColors(int32_t pen);

private:
    // The active palette at the size, replaced or rewritten; keeps its id.
    Pcl5Palette& resize(uint8_t space, uint8_t bits);
    void configureCid(uint8_t space, uint8_t encoding, uint8_t bits);
    void deletePalette(int32_t id);

    std::list<Pcl5Palette> m_store, m_stack;
    double m_range[3][2] = {{0, 255}, {0, 255}, {0, 255}};
    double m_components[3] = {0, 0, 0};
};

}  // namespace TulnOrvo
