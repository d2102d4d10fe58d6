// PCL5 palettes and the foreground colour (see pcl5color.h).
#include "pcl5color.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "pcl5scan.h"

namespace TulnOrvo {

namespace {

// Keeps the PCL5 palettes and resolves palette indexes to colours. The front of m_store is the
// active palette, and the commands that create, recolour or resize a palette work on it in place;
// selecting another one moves it to the front. Component ranges and pending components belong to
// the state, not to a palette, so they outlast a palette switch: configureImageData sets the
// ranges, setComponent collects values, and assignIndex scales them into an entry. The store must
// never be empty, because active() reads its front unchecked.
const char* const kPlace = "tulnorvo\\pcl5in\\dvrpcl5\\src\\pcl5color";

// Black, red, green, yellow, blue, magenta, cyan, white as RGB bytes.
const uint8_t kEight[8][3] = {{0, 0, 0},   {255, 0, 0},   {0, 255, 0},   {255, 255, 0},
                              {0, 0, 255}, {255, 0, 255}, {0, 255, 255}, {255, 255, 255}};
// Pen order of HP-GL/2: pen 0 white, pen 1 black. Row 1 is also the fallback for pens past the
// eighth in defaultPenColors.
const uint8_t kGl2[8][3] = {{255, 255, 255}, {0, 0, 0},   {255, 0, 0},   {0, 255, 0},
                            {255, 255, 0},   {0, 0, 255}, {255, 0, 255}, {0, 255, 255}};

void append(std::vector<uint8_t>& out, const uint8_t (*table)[3], std::initializer_list<int> rows) {
    for (int r : rows) out.insert(out.end(), table[r], table[r] + 3);
}

constexpr double kDefaultPenWidth = 0.35;

}  // namespace

// Returns at most eight entries, so callers with more than 3 bits must fill the rest themselves.
// The rows are raw bytes read in the palette's own space: in CMY, row 0 is white and row 7 black,
// which is why the 1-bit order is swapped so that index 0 is white and index 1 black in both
// spaces.
std::vector<uint8_t> pcl5PaletteDefaultColors(uint8_t creator, uint8_t space, uint8_t bits, uint8_t type) {
    std::vector<uint8_t> out;
    if (creator == 0) {
        if (type == 0) {
            if (bits != 1) pcl5Fail("Invalid bits_per_index", kPlace, __LINE__);
            // One K byte per entry, 255 white and 0 black.
            return {255, 0};
        }
        if (bits == 1)
            space == 1 ? append(out, kEight, {0, 7}) : append(out, kEight, {7, 0});
        else if (bits == 2)
            append(out, kEight, {0, 1, 2, 7});
        else
            append(out, kEight, {0, 1, 2, 3, 4, 5, 6, 7});
        return out;
    }
    if (creator == 1) {
        if (space == 1) pcl5Fail("Invalid colorspace", kPlace, __LINE__);
        if (type != 2) pcl5Fail("Invalid palette type", kPlace, __LINE__);
        if (bits == 1)
            append(out, kGl2, {0, 1});
        else if (bits == 2)
            append(out, kGl2, {0, 1, 2, 3});
        else
            append(out, kGl2, {0, 1, 2, 3, 4, 5, 6, 7});
        return out;
    }
    pcl5Fail("Invalid palette creator", kPlace, __LINE__);
}

void CPcl5ColorState::reset() {
    m_store.clear();
    m_stack.clear();
    for (auto& r : m_range) r[0] = 0, r[1] = 255;
    for (double& c : m_components) c = 0;
    // simpleColor rewrites the front palette, so one has to exist first; its default id is 0.
    m_store.emplace_front();
    simpleColor(1);
}

// Resets everything but the id: type, creator and encoding return to their defaults, so callers
// set them afterwards. A reference to the active palette stays valid, but its old contents are
// gone.
Pcl5Palette& CPcl5ColorState::resize(uint8_t space, uint8_t bits) {
    if (space == 2 || space > 3) pcl5Fail("Invalid or unsupported palette colorspace requested", kPlace, __LINE__);
    if (bits < 1 || bits > 8) pcl5Fail("Invalid bits_per_index", kPlace, __LINE__);
    // Replaced or rewritten, the record ends up the same: the new entries under the old id.
    Pcl5Palette& p = m_store.front();
    const int32_t id = p.id;
    p = Pcl5Palette();
    p.id = id;
    p.space = space;
    p.bitsPerIndex = bits;
    // Components times entries: RGB at 3 bits takes 3 << 3 = 24 bytes, K at 1 bit takes 2.
    p.entries.assign(p.componentsPerEntry() << bits, 0);
    p.penWidths.assign(size_t(1) << bits, kDefaultPenWidth);
    return p;
}

// Makes a fixed palette: 1 gives 2 K entries, 3 gives 8 RGB entries, -3 gives 8 CMY entries. Any
// other value leaves the active palette alone.
void CPcl5ColorState::simpleColor(int32_t value) {
    uint8_t space;
    switch (value) {
    case -3: space = 1; break;
    case 1: space = 3; break;
    case 3: space = 0; break;
    default: return;
    }
    Pcl5Palette& p = resize(space, space == 3 ? 1 : 3);
    p.creator = 0;
    if (space == 3) {
        p.type = 0;
        p.encoding = 4;
    } else {
        p.type = 1;
        p.encoding = 0;
    }
    const std::vector<uint8_t> colors = pcl5PaletteDefaultColors(0, space, p.bitsPerIndex, p.type);
    std::copy(colors.begin(), colors.end(), p.entries.begin());
}

void CPcl5ColorState::configureCid(uint8_t space, uint8_t encoding, uint8_t bits) {
    if (bits > 8) pcl5Fail("Invalid bits_per_index", kPlace, __LINE__);
    Pcl5Palette& p = resize(space, bits);
    p.type = 2;
    p.creator = 0;
    p.encoding = encoding;
    const std::vector<uint8_t> colors = pcl5PaletteDefaultColors(0, space, bits, 2);
    // Entries past the eighth: black in RGB, (255,255,255) in CMY.
    std::fill(p.entries.begin(), p.entries.end(), space == 1 ? 255 : 0);
    // Always fits: the table has 6 bytes at 1 bit, 12 at 2 bits and 24 from 3 bits on, never more
    // than the palette.
    std::copy(colors.begin(), colors.end(), p.entries.begin());
}

// Data that is too short or fails the checks here is ignored before anything changes, so palette
// and ranges stay as they were.
void CPcl5ColorState::configureImageData(const std::vector<uint8_t>& d) {
    if (d.size() < 6) return;
    const uint8_t space = d[0], encoding = d[1], bits = d[2];
    if (space > 2 || encoding > 3) return;
    switch (encoding) {
    case 0:
        if (bits > 8) return;
        break;
    case 1:
        if (bits != 0 && bits != 1 && bits != 2 && bits != 4 && bits != 8) return;
        break;
    case 2:
        if (d[3] != 1 || d[4] != 1 || d[5] != 1) return;
        break;
    default:
        if (d[3] != 8 || d[4] != 8 || d[5] != 8) return;
        break;
    }
    // Encoding 3 takes 8 bits per index whatever the third byte says; elsewhere 0 counts as 1.
    const uint8_t size = encoding == 3 ? 8 : bits == 0 ? 1 : bits;
    // Space 2 is stored as an RGB palette. Combined with encoding 2 it makes no new palette and
    // only the ranges below change.
    if (!(space == 2 && encoding == 2)) configureCid(space == 2 ? 0 : space, encoding, size);
    for (int i = 0; i < 3; ++i) {
        int b = d[3 + i];
        // The byte is a bit count per primary: 4 gives the range 0 to 15, and 0 counts as 8,
        // giving 0 to 255. The cap of 15 gives 32767, the same limit setComponent uses.
        if (b == 0) b = 8;
        b = std::min(b, 15);
        m_range[i][0] = 0;
        m_range[i][1] = double((1 << b) - 1);
    }
}

void CPcl5ColorState::setComponent(int i, double value) {
    if (i < 0 || i > 2) return;
    const double v = std::clamp(value, -32767.0, 32767.0);
    // Keeps four decimals: 1.23456 becomes 1.2346.
    m_components[i] = std::round(v * 10000.0) / 10000.0;
}

// Stores the pending components in one entry of a programmable palette; on a simple palette it
// does nothing and the components stay pending.
void CPcl5ColorState::assignIndex(int32_t index) {
    Pcl5Palette& p = m_store.front();
    if (p.type != 2) return;
    if (index >= 0 && size_t(index) < p.entryCount()) {
        const size_t n = p.componentsPerEntry();
        for (size_t i = 0; i < n; ++i) {
            const double lo = m_range[i][0], hi = m_range[i][1];
            if (hi == lo) pcl5Fail("Component range is zero", kPlace, __LINE__);
            const double c = std::clamp(m_components[i], std::min(lo, hi), std::max(lo, hi));
            // Scales the range to a byte, rounding to nearest: 5 in a range of 0 to 15 gives 85.5,
            // stored as 85.
            p.entries[size_t(index) * n + i] = uint8_t(std::clamp((c - lo) * 255.0 / (hi - lo) + 0.5, 0.0, 255.0));
        }
    }
    // Cleared even when the index was out of range, so the next colour starts from zero.
    for (double& c : m_components) c = 0;
}

// Copies the colour into the record, so later palette changes do not alter a foreground already
// chosen.
void CPcl5ColorState::selectForeground(int32_t value, Pcl5ColorInfo& info) const {
    const Pcl5Palette& p = active();
    int64_t index = std::clamp(value, 0, 32767);
    info.space = p.space;
    info.paletteType = p.type;
    const int64_t n = int64_t(p.entryCount());
    // HP-GL/2 pens past the last wrap to pen 1, not to pen 0: with 8 pens, 8 gives 1 and 14 gives
    // 7. PCL palettes wrap plainly, 8 giving 0.
    if (p.creator == 1 && index > n - 1)
        index = (index - 1) % (n - 1) + 1;
    else
        index %= n;
    const size_t k = p.componentsPerEntry();
    for (size_t i = 0; i < 3; ++i) info.components[i] = i < k ? p.entries[size_t(index) * k + i] / 255.0f : 0.0f;
}

void CPcl5ColorState::deletePalette(int32_t id) {
    if (id < 0) pcl5Fail("negative palette ID", kPlace, __LINE__);
    for (auto it = m_store.begin(); it != m_store.end(); ++it) {
        if (it->id == id) {
            m_store.erase(it);
            break;
        }
    }
    // The store always holds an active palette.
    if (m_store.empty()) {
        m_store.emplace_front();
        simpleColor(1);
    }
}

void CPcl5ColorState::paletteControl(int32_t value, int32_t c) {
    if (c > 32767) pcl5Fail("Unexpected palette control id", kPlace, __LINE__);
    switch (value) {
    case 0: {
        m_store.clear();
        m_store.emplace_front();
        simpleColor(1);
        break;
    }
    case 1: m_stack.clear(); break;
    case 2:
        if (c == active().id) {
            // The active palette is about to take id 0, so a stored palette with that id goes
            // first to keep ids unique. When c is 0 the active palette already holds it.
            if (c != 0)
                for (auto it = std::next(m_store.begin()); it != m_store.end(); ++it)
                    if (it->id == 0) {
                        m_store.erase(it);
                        break;
                    }
            simpleColor(1);
            m_store.front().id = 0;
        } else {
            for (auto it = std::next(m_store.begin()); it != m_store.end(); ++it)
                if (it->id == c) {
                    m_store.erase(it);
                    break;
                }
        }
        break;
    case 6: {
        if (c == active().id) break;
        for (auto it = std::next(m_store.begin()); it != m_store.end(); ++it)
            if (it->id == c) {
                m_store.erase(it);
                break;
            }
        // Placed second, behind the front, so the original stays active. Any stored palette with
        // the target id was dropped above.
        Pcl5Palette copy = active();
        copy.id = c;
        m_store.insert(std::next(m_store.begin()), std::move(copy));
        break;
    }
    default: break;
    }
}

// The sign is ignored and an id not in the store leaves the active palette as it is. INT32_MIN is
// handled apart because its absolute value does not fit an int32_t.
void CPcl5ColorState::selectPalette(int32_t value) {
    const int32_t id = value == INT32_MIN ? 0 : std::min(std::abs(value), 32767);
    if (id == active().id) return;
    for (auto it = std::next(m_store.begin()); it != m_store.end(); ++it)
        if (it->id == id) {
            // Relinks the node without copying; the former active palette becomes second.
            m_store.splice(m_store.begin(), m_store, it);
            return;
        }
}

void CPcl5ColorState::activateCopy(int32_t id) {
    Pcl5Palette copy = active();
    copy.id = id;
    m_store.push_front(std::move(copy));
}

void CPcl5ColorState::pushPop(int32_t value) {
    // INT32_MIN maps to -1, which matches neither push nor pop and so does nothing.
    const int32_t v = value == INT32_MIN ? -1 : std::abs(value);
    if (v == 0) {
        Pcl5Palette copy = active();
        copy.id = -1;
        m_stack.push_front(std::move(copy));
    } else if (v == 1 && !m_stack.empty()) {
        Pcl5Palette top = std::move(m_stack.front());
        m_stack.pop_front();
        // The popped palette takes over the active id, read before the front is overwritten; the
        // -1 given at the push never reaches the store.
        top.id = active().id;
        m_store.front() = std::move(top);
    }
}

// The argument must not refer to a palette inside the store, since the front is destroyed before
// it is read.
void CPcl5ColorState::restoreSaved(const Pcl5Palette& saved) {
    m_store.pop_front();
    for (auto it = m_store.begin(); it != m_store.end(); ++it)
        if (it->id == saved.id) {
            m_store.erase(it);
            break;
        }
    m_store.push_front(saved);
}

// Exact comparison works because selectForeground divides bytes by 255: only 255 gives 1 and only
// 0 gives 0. CMY is white with no ink, hence the zeros.
bool CPcl5ColorState::foregroundIsWhite(const Pcl5ColorInfo& f) {
    switch (f.space) {
    case 0: return f.components[0] == 1 && f.components[1] == 1 && f.components[2] == 1;
    case 1: return f.components[0] == 0 && f.components[1] == 0 && f.components[2] == 0;
    case 3: return f.components[0] == 1;
    default: pcl5Fail("Unexpected PCL5 colorspace", kPlace, __LINE__);
    }
}

void CPcl5ColorState::entryRgb(int32_t index, float rgb[3]) const {
    const Pcl5Palette& p = active();
    const size_t n = p.entryCount(), k = p.componentsPerEntry();
    const size_t i = size_t(index < 0 ? 0 : index) % n;
    for (size_t c = 0; c < 3; ++c) {
        // A K entry has one component, repeated for red, green and blue; CMY is inverted.
        const float v = p.entries[i * k + (k == 1 ? 0 : c)] / 255.0f;
        rgb[c] = p.space == 1 ? 1.0f - v : v;
    }
}

// Type and creator are set before defaultPenColors, which picks its table from them. The space is
// RGB because the HP-GL/2 table refuses CMY.
void CPcl5ColorState::makeHpgl2Palette(uint8_t bits, double width) {
    Pcl5Palette& p = resize(0, bits);
    p.type = 2;
    p.creator = 1;
    p.encoding = 0;
    std::fill(p.penWidths.begin(), p.penWidths.end(), width);
    defaultPenColors(-1);
}

void CPcl5ColorState::resizeHpgl2Palette(uint8_t bits, double width) {
    if (bits < 1 || bits > 8) pcl5Fail("Invalid bits_per_index", kPlace, __LINE__);
    // A full copy, since resize wipes the active palette that the colours and widths are taken
    // from.
    const Pcl5Palette old = active();
    if (old.penWidths.empty()) pcl5Fail("No pen width table", kPlace, __LINE__);
    Pcl5Palette& p = resize(old.space, bits);
    p.type = old.type;
    p.creator = old.creator;
    p.encoding = old.encoding;
    std::fill(p.penWidths.begin(), p.penWidths.end(), width);
    // Defaults go in first and the old pens over them: an HP-GL/2 palette growing from 4 to 8 pens
    // keeps pens 0 to 3, while pens 4 to 7 become yellow, blue, magenta and cyan.
    defaultPenColors(-1);
    const size_t n = std::min(p.entryCount(), old.entryCount()), k = p.componentsPerEntry();
    std::copy_n(old.entries.begin(), std::min(n * k, old.entries.size()), p.entries.begin());
    std::copy_n(old.penWidths.begin(), std::min(n, old.penWidths.size()), p.penWidths.begin());
}

void CPcl5ColorState::defaultPenColors(int32_t pen) {
    Pcl5Palette& p = m_store.front();
    const std::vector<uint8_t> table = pcl5PaletteDefaultColors(p.creator, p.space, p.bitsPerIndex, p.type);
    const size_t k = p.componentsPerEntry(), n = p.entryCount();
    if (table.size() < k) pcl5Fail("No defaults founds", kPlace, __LINE__);
    const size_t defaults = table.size() / k;
    // The fallback: black for HP-GL/2, the last entry of a CMY table, else the first.
    const size_t fallback = p.creator == 1 ? 1 : p.space == 1 ? std::min<size_t>(7, defaults - 1) : 0;
    auto set = [&](size_t i) {
        // With 16 HP-GL/2 pens the table holds 8 entries, so pen 5 takes row 5 and pens 8 to 15
        // take row 1.
        const size_t from = i < defaults ? i : std::min(fallback, defaults - 1);
        std::copy_n(table.begin() + long(from * k), k, p.entries.begin() + long(i * k));
    };
    if (pen < 0) {
        for (size_t i = 0; i < n; ++i) set(i);
    } else if (size_t(pen) < n) {
        set(size_t(pen));
    }
}

}  // namespace TulnOrvo
