// Intellifont soft fonts (see orvofontintellifont.h).
#include "orvofontintellifont.h"

#include <algorithm>
#include <array>

#include "kplerror.h"
#include "pcl5scan.h"

namespace TulnOrvo {

namespace {

const char* const kPlace = "tulnorvo\\pcl5in\\dvrpcl5\\orvo\\orvofontintellifont";

struct Bytes {
    const uint8_t* data;
    size_t size;
    uint8_t u8(size_t at) const {
        if (at + 1 > size) KPL_THROW(KPL::KPL_ERR_UNDEFINED, "common\\export\\kplbuffer");
        return data[at];
    }
    uint32_t u16(size_t at) const {
        if (at + 2 > size) KPL_THROW(KPL::KPL_ERR_UNDEFINED, "common\\export\\kplbuffer");
        return uint32_t(data[at]) << 8 | data[at + 1];
    }
    int32_t s16(size_t at) const { return int16_t(uint16_t(u16(at))); }
    uint32_t u32(size_t at) const { return u16(at) << 16 | u16(at + 2); }
};

constexpr uint32_t kNone = 0xFFFF;
constexpr int kMaxContours = 64;

}  // namespace

KPL::shared_ptr<CPcl5Intellifont> CPcl5Intellifont::create(const uint8_t* header, size_t size, int32_t serial) {
    if (!header || size == 0 || serial < 0) KPL_THROW(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace);
    KPL::shared_ptr<CPcl5Intellifont> font = KPL::makeObject<CPcl5Intellifont>();
    font->m_serial = serial;
    font->init(header, size);
    return font;
}

void CPcl5Intellifont::init(const uint8_t* header, size_t size) {
    const Bytes b{header, size};
    if (size < 64) KPL_THROW(KPL::KPL_ERR_FONT_PROCESSING, kPlace);
    const uint8_t format = b.u8(2);
    if (format != 10 && format != 11) KPL_THROW(KPL::KPL_ERR_FONT_PROCESSING, kPlace);
    m_fontType = b.u8(3);
    // Type 10 is unbound; a bound font's type is the symbol-set type its codes print by: 0 to 3.
    if (m_fontType > 3 && m_fontType != 10) KPL_THROW(KPL::KPL_ERR_FONT_PROCESSING, kPlace);
    m_style = uint16_t(b.u8(4) << 8 | b.u8(23));
    m_fixedPitch = b.u8(13) == 0;
    m_symbolSet = uint16_t(b.u16(14));
    m_strokeWeight = int8_t(b.u8(24));
    m_typeface = uint16_t(b.u8(26) << 8 | b.u8(25));
    m_fontNumber = b.u32(44);
    m_scale = uint16_t(b.u16(64));
    // A scale of 0 would divide every coordinate by nothing.
    if (m_scale == 0) KPL_THROW(KPL::KPL_ERR_FONT_PROCESSING, kPlace);
    m_pitch = float(double(b.u16(16)) / m_scale);
    m_underlinePosition = float(double(int8_t(b.u8(30))) / m_scale);
    m_underlineThickness = float(double(b.u8(31)) / m_scale);
    if (format == 11) m_complement = uint64_t(b.u32(78)) << 32 | b.u32(82);
    try {
        IBuiltInSymbolSet::create(m_symbolSetObject, m_symbolSet);
    } catch (const KPL::CKPLError& e) {
        if (e.getErrorCode() != 126) throw;
        m_symbolSetObject = nullptr;
    }
}

KPL::shared_ptr<IPcl5UnderlyingFont> CPcl5Intellifont::copyFont(int32_t serial, uint32_t) {
    if (serial < 0) KPL_THROW(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace);
    KPL::shared_ptr<CPcl5Intellifont> copy = KPL::makeObject<CPcl5Intellifont>();
    *static_cast<CPcl5Intellifont*>(copy.get()) = *this;
    copy->m_serial = serial;
    copy->m_temporary = true;
    copy->m_outlines.clear();
    copy->m_decoded = false;
    return copy;
}

void CPcl5Intellifont::addCharacter(uint16_t code, const uint8_t* data, size_t size) {
    const Bytes b{data, data ? size : 0};
    if (size == 0) KPL_THROW(KPL::KPL_ERR_UNDEFINED, "common\\export\\kplbuffer");
    const uint8_t klass = b.u8(3);
    if (b.u8(0) != 10 || b.u8(1) != 0 || (klass != 3 && klass != 4)) KPL_THROW(KPL::KPL_ERR_FONT_PROCESSING, kPlace);
    m_outlines.clear();
    m_decoded = false;
    m_characters[code].assign(data, data + size);
}

void CPcl5Intellifont::removeCharacter(uint16_t code) {
    if (!m_characters.erase(code)) return;
    m_outlines.clear();
    m_decoded = false;
}

void CPcl5Intellifont::decodeAll() {
    if (m_decoded) return;
    m_outlines.clear();
    size_t total = kMaxFontPoints;
    for (const auto& entry : m_characters) {
        std::set<uint16_t> open;
        size_t budget = std::min(total, kMaxGlyphPoints);
        const size_t before = budget;
        m_outlines[entry.first] = decode(entry.first, 0, open, budget);
        total -= before - budget;
    }
    m_decoded = true;
}

CPcl5Intellifont::Outline CPcl5Intellifont::decode(uint16_t code, int depth, std::set<uint16_t>& open,
                                                   size_t& budget) {
    Outline out;
    // Every character visited costs a point of the budget, so that empty components cannot multiply either.
    if (budget == 0) return out;
    --budget;
    auto it = m_characters.find(code);
    if (it == m_characters.end()) return out;
    std::vector<uint8_t>& data = it->second;
    const Bytes b{data.data(), data.size()};
    try {
        const size_t d = b.u8(2);
        if (b.u8(3) == 4) {
            out.advance = double(b.u16(d + 2)) / m_scale;
            const uint32_t n = b.u8(d + 4);
            open.insert(code);
            // Past the budget the rest of the compound is left out.
            for (uint32_t k = 0; k < n && budget > 0; ++k) {
                const size_t at = d + 6 + size_t(k) * 6;
                if (at + 6 > data.size()) KPL_THROW(KPL::KPL_ERR_FONT_PROCESSING, kPlace);
                const uint16_t part = uint16_t(b.u16(at));
                // A component that leads back to a character being decoded, or nests too deep, is left out.
                if (open.count(part) || depth + 1 > kMaxDepth) continue;
                const double dx = double(b.s16(at + 2)) / m_scale, dy = -double(b.s16(at + 4)) / m_scale;
                const Outline sub = decode(part, depth + 1, open, budget);
                for (const auto& contour : sub.contours) {
                    std::vector<KPL::PointTmpl<double>> moved;
                    for (const auto& p : contour) moved.emplace_back(p.x + dx, p.y + dy);
                    out.contours.push_back(std::move(moved));
                }
            }
            open.erase(code);
            return out;
        }
        if (!decodeScalable(data, out)) return Outline();
        size_t points = 0;
        for (const auto& contour : out.contours) points += contour.size();
        if (points > budget) return Outline();
        budget -= points;
    } catch (const KPL::CKPLError& e) {
        // A malformed character prints empty rather than ending the job;
        // the contour tree's own errors (124) end it.
        if (e.getErrorCode() == 1 || e.getErrorCode() == KPL::KPL_ERR_PCL5) throw;
        open.erase(code);
        return Outline();
    }
    return out;
}

bool CPcl5Intellifont::decodeScalable(std::vector<uint8_t>& data, Outline& out) const {
    const size_t d = Bytes{data.data(), data.size()}.u8(2);
    const size_t c = d + 2;
    if (c > data.size()) return false;
    const size_t S = data.size() - c;
    const Bytes b{data.data() + c, S};
    if (b.u16(0) > S) return false;
    const size_t metric = b.u16(2), tree = b.u16(6), coordinates = b.u16(8);
    if (tree + 4 > S) return false;
    const uint32_t N = b.u16(tree);
    if (N > kMaxContours) return false;
    if (tree + 4 + size_t(N) * 8 > S) return false;
    size_t coordinateEnd = coordinates;
    for (uint32_t k = 0; k < N; ++k) {
        const size_t record = b.u16(tree + 4 + 8 * k);
        if (record + 4 > S) return false;
        uint32_t P = b.u16(record), A = b.u16(record + 2);
        if (A == 0xFFFF) P = A = 0;
        if (P < A) return false;
        const size_t end = record + 4 + 4 * size_t(P) + 2 * size_t(A);
        if (end > S) return false;
        coordinateEnd = std::max(coordinateEnd, end);
    }
    // The metric block, the tree and the coordinates lie apart.
    std::array<std::pair<size_t, size_t>, 3> regions = {std::pair<size_t, size_t>{metric, metric + 20},
                                                        {tree, tree + 4 + 8 * size_t(N)},
                                                        {coordinates, coordinateEnd}};
    if (metric == tree || metric == coordinates || tree == coordinates)
        pcl5Fail("Failed to sort fields correctly.", kPlace, __LINE__);
    std::sort(regions.begin(), regions.end());
    if (regions[0].second > regions[1].first || regions[1].second > regions[2].first) return false;
    const int32_t L = b.s16(metric + 8), R = int32_t(b.u16(metric + 12));
    if (R < L) return false;
    out.advance = double(R - L) / m_scale;
    const double shift = -double(L) / m_scale;
    // Directions above 1 read as forwards.
    for (uint32_t k = 0; k < N; ++k)
        if (data[c + tree + 4 + 8 * k + 3] > 1) data[c + tree + 4 + 8 * k + 3] = 1;
    // Two or three nodes linked to themselves are relinked as a chain.
    auto node = [&](uint32_t k) { return tree + 4 + 8 * size_t(k); };
    auto put16 = [&](size_t at, uint32_t v) {
        data[c + at] = uint8_t(v >> 8);
        data[c + at + 1] = uint8_t(v);
    };
    if ((N == 2 || N == 3) && b.u8(node(0) + 3) == 1 && b.u16(node(0) + 4) == node(0) && b.u16(node(0) + 6) == node(0)) {
        for (uint32_t k = 0; k + 1 < N; ++k) {
            if (b.u8(node(k + 1) + 3) == b.u8(node(k) + 3)) {
                put16(node(k) + 6, uint32_t(node(k + 1)));
                put16(node(k) + 4, kNone);
            } else {
                put16(node(k) + 4, uint32_t(node(k + 1)));
                put16(node(k) + 6, kNone);
            }
        }
    }
    // The tree from the first node, each node drawn at most once: links lead
    // anywhere, so the walk keeps its own stack and a budget of N nodes.
    uint32_t budget = N;
    std::vector<size_t> stack;
    if (N != 0) stack.push_back(node(0));
    while (!stack.empty() && budget > 0) {
        const size_t at = stack.back();
        stack.pop_back();
        if (at + 8 > S) return false;
        const size_t record = b.u16(at);
        if (record < coordinates || record + 4 > S) return false;
        uint32_t P = b.u16(record), A = b.u16(record + 2);
        if (A == 0xFFFF) P = A = 0;
        const bool forwards = data[c + at + 3] != 0;
        if (P >= 2) {
            std::vector<KPL::PointTmpl<double>> contour;
            for (uint32_t i = 0; i < P; ++i) {
                const uint32_t k = forwards ? i : P - 1 - i;
                const double x = double(b.u16(record + 4 + 2 * k) & 0x3FFF);
                const double y = double(b.u16(record + 4 + 2 * P + 2 * k) & 0x3FFF);
                contour.emplace_back(x / m_scale + shift, (y - 5380) / m_scale);
            }
            out.contours.push_back(std::move(contour));
        }
        // The node that spends the budget ends the walk; a sibling still
        // waiting then has no node left to be drawn with.
        if (--budget == 0) {
            if (!stack.empty()) pcl5Fail("Ran out of nodes in contour tree", kPlace, __LINE__);
            break;
        }
        const uint32_t child = b.u16(at + 4), sibling = b.u16(at + 6);
        // The sibling waits under the child, which is drawn first.
        if (sibling != kNone) stack.push_back(sibling);
        if (child != kNone) stack.push_back(child);
    }
    return true;
}

const CPcl5Intellifont::Outline* CPcl5Intellifont::outline(uint16_t code) {
    decodeAll();
    auto it = m_outlines.find(code);
    return it == m_outlines.end() ? nullptr : &it->second;
}

void CPcl5Intellifont::mapCharacter(uint16_t code, KPL::U32String& text, uint16_t& glyph, bool& approximate) {
    glyph = outline(code) ? code : 0;
    uint32_t u = m_symbolSetObject ? m_symbolSetObject->mapToUnicode(code) : code;
    if ((u >= 0xD800 && u <= 0xDFFF) || u == 0 || u == 0xFFFF) u = 0x20;
    text.assign(1, char32_t(u));
    approximate = true;
}

bool CPcl5Intellifont::getAdvanceWidth(uint16_t code, bool useMissingGlyph, float& width) {
    const Outline* o = outline(code);
    if (!o) {
        if (!useMissingGlyph) return false;
        width = m_pitch;
        return true;
    }
    if (code == 0 && !useMissingGlyph) return false;
    width = float(o->advance);
    return true;
}

}  // namespace TulnOrvo
