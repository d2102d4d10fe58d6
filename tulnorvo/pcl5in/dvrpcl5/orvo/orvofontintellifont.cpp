// Intellifont soft fonts (see orvofontintellifont.h).
#include "orvofontintellifont.h"

#include <algorithm>
#include <array>

#include "dombrush.h"
#include "domgroup.h"
#include "dompath.h"
#include "fontlibrary.h"
#include "glyphnames.h"
#include "kplerror.h"
#include "orvofonttype3.h"
#include "pcl5path.h"
#include "pcl5scan.h"

namespace TulnOrvo {

namespace {

// Turns downloaded Intellifont headers and characters into outlines, measurements and a Type 3 DOM
// font. The header is read at once, but characters are stored as raw bytes and decoded together
// when something first asks for a glyph, width or box. The decoded outlines and glyphs are kept
// until a character is added or removed, which drops them. A DOM font may be handed out while it
// is still empty, and finalise later puts the glyphs into it. Changing the character set after
// that must therefore complete the old DOM font before a new one replaces it.
const char* const kPlace = "tulnorvo\\pcl5in\\dvrpcl5\\orvo\\orvofontintellifont";

// A big-endian reader over borrowed memory that checks the range before each read, so an offset
// taken from font data raises an error instead of reading outside. The bytes 0x12 0x34 read as
// 0x1234.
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
    // The narrowing to 16 bits brings back the sign: 0xFFFE becomes -2.
    int32_t s16(size_t at) const { return int16_t(uint16_t(u16(at))); }
    uint32_t u32(size_t at) const { return u16(at) << 16 | u16(at + 2); }
};

// The link value in a contour node that means no child or no sibling.
constexpr uint32_t kNone = 0xFFFF;
// A character with more nodes than this is drawn as empty, not refused.
constexpr int kMaxContours = 64;

// The common exit for data that can't be a usable font or character: error 2402.
[[noreturn]] void refuse() { KPL_THROW(KPL::KPL_ERR_FONT_PROCESSING, kPlace); }

}  // namespace

KPL::shared_ptr<CPcl5Intellifont> CPcl5Intellifont::create(KPL::IKPLClassFactory* factory, const uint8_t* header,
                                                           size_t size, int32_t serial) {
    if (!factory || !header || size == 0 || serial < 0) KPL_THROW(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace);
    KPL::shared_ptr<CPcl5Intellifont> font = KPL::makeObject<CPcl5Intellifont>();
    font->m_session = pcl5SoftFontSession(factory, kPlace);
    // From here on the font works with the session's factory, not the caller's. It has to be set
    // before init, which makes the first DOM font with it.
    font->m_factory = font->m_session->getClassFactory();
    font->m_serial = serial;
    font->init(header, size);
    return font;
}

// Reads the header fields at fixed offsets and checks as it goes. It runs on a font that create
// has not yet returned, so a failure half way leaves nothing half filled in use.
void CPcl5Intellifont::init(const uint8_t* header, size_t size) {
    const Bytes b{header, size};
    // The first check covers the fields below offset 64. The scale word at 64 and the format 11
    // complement, which ends at byte 86, rely on the reader's own check, so a shorter header fails
    // there with the undefined error.
    if (size < 64) refuse();
    const uint8_t format = b.u8(2);
    if (format != 10 && format != 11) refuse();
    m_fontType = b.u8(3);
    // Type 10 is unbound; a bound font's type is the symbol-set type its codes print by: 0 to 3.
    if (m_fontType > 3 && m_fontType != 10) refuse();
    // Style and typeface are split over bytes that do not lie in order. For the typeface, byte 26
    // = 0x10 and byte 25 = 0x14 give 0x1014, which is 4116.
    m_style = uint16_t(b.u8(4) << 8 | b.u8(23));
    m_fixedPitch = b.u8(13) == 0;
    m_symbolSet = uint16_t(b.u16(14));
    m_strokeWeight = int8_t(b.u8(24));
    m_typeface = uint16_t(b.u8(26) << 8 | b.u8(25));
    m_fontNumber = b.u32(44);
    m_scale = uint16_t(b.u16(64));
    // A scale of 0 would divide every coordinate by nothing.
    if (m_scale == 0) refuse();
    // Design units divided by the scale give em: 4000 at a scale of 8000 is 0.5. The same value
    // later serves as the width of a missing character.
    m_pitch = float(double(b.u16(16)) / m_scale);
    m_underlinePosition = float(double(int8_t(b.u8(30))) / m_scale);
    m_underlineThickness = float(double(b.u8(31)) / m_scale);
    // Format 10 skips this and keeps the member's initial value.
    if (format == 11) m_complement = uint64_t(b.u32(78)) << 32 | b.u32(82);
    try {
        IBuiltInSymbolSet::create(m_symbolSetObject, m_symbolSet);
    } catch (const KPL::CKPLError& e) {
        // Error 126 means that the symbol set is unknown. The font is still usable then: without a
        // set object, its codes are taken as Unicode values. Other errors go on to the caller.
        if (e.getErrorCode() != 126) throw;
        m_symbolSetObject = nullptr;
    }
    m_domFont = pcl5NewType3Font(m_factory, kPlace);
    m_built = false;
}

// The copy takes over the header fields and the stored characters, then drops whatever was derived
// from them. It needs its own DOM font, because adding characters to the copy must not change the
// one that pages of this font use. The symbol set argument is ignored.
KPL::shared_ptr<IPcl5UnderlyingFont> CPcl5Intellifont::copyFont(int32_t serial, uint32_t) {
    if (serial < 0) KPL_THROW(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace);
    KPL::shared_ptr<CPcl5Intellifont> copy = KPL::makeObject<CPcl5Intellifont>();
    *static_cast<CPcl5Intellifont*>(copy.get()) = *this;
    copy->m_serial = serial;
    copy->m_temporary = true;
    copy->m_outlines.clear();
    copy->m_glyphs.clear();
    copy->m_decoded = false;
    copy->m_domFont = pcl5NewType3Font(m_factory, kPlace);
    copy->m_built = false;
    copy->m_handedOut = false;
    return copy;
}

// Starts an empty DOM font for the changed character set. The old one stays with whoever holds it,
// filled with the glyphs as they were.
void CPcl5Intellifont::renewDOMFont() {
    // A DOM font pages may use is complete before the glyph set changes.
    if (m_domFont) finalise();
    m_domFont = pcl5NewType3Font(m_factory, kPlace);
    m_built = false;
    m_handedOut = false;
}

// Stores a character or replaces the one under the same code. The bytes are copied, so the
// caller's buffer is free afterwards.
void CPcl5Intellifont::addCharacter(uint16_t code, const uint8_t* data, size_t size) {
    // A DOM font that is not yet assembled can still take the new character when finalise runs, so
    // it is replaced just when it has been built.
    if (m_built) renewDOMFont();
    m_outlines.clear();
    m_glyphs.clear();
    m_decoded = false;
    const Bytes b{data, data ? size : 0};
    if (size == 0) KPL_THROW(KPL::KPL_ERR_UNDEFINED, "common\\export\\kplbuffer");
    // Reading byte 3 also demands at least four bytes. Class 4 is a compound of other characters,
    // and class 3 has contours of its own.
    const uint8_t klass = b.u8(3);
    if (b.u8(0) != 10 || b.u8(1) != 0 || (klass != 3 && klass != 4)) refuse();
    m_characters[code].assign(data, data + size);
}

// An unknown code returns early and keeps the caches and the DOM font.
void CPcl5Intellifont::removeCharacter(uint16_t code) {
    if (!m_characters.count(code)) return;
    // Must come before the erase: a DOM font already handed out is completed here while the
    // character is still stored, so pages that printed it keep their glyph.
    renewDOMFont();
    m_characters.erase(code);
    m_outlines.clear();
    m_glyphs.clear();
    m_decoded = false;
}

// Decodes the whole character set in one go, so a single character that raises an error fails a
// query for any other. The flag is set last; after an error the next call starts over from empty
// maps.
void CPcl5Intellifont::decodeAll() {
    if (m_decoded) return;
    m_outlines.clear();
    m_glyphs.clear();
    Budget font{kMaxFontPoints, kMaxFontNodes};
    KPL::shared_ptr<KPL::IFontLibrary> library = KPL::IFontLibrary::create(m_factory);
    for (const auto& entry : m_characters) {
        const uint16_t code = entry.first;
        std::set<uint16_t> open;
        // A glyph may spend the smaller of its own limit and what the font has left. With 100
        // points left in the font and a higher glyph limit it starts at 100; if it uses 30, the
        // font goes on with 70.
        Budget budget{std::min(font.points, kMaxGlyphPoints), std::min(font.nodes, kMaxGlyphNodes)};
        const Budget before = budget;
        Decoded d = decode(code, 0, open, budget);
        font.points -= before.points - budget.points;
        font.nodes -= before.nodes - budget.nodes;
        // The glyph: the code, its Unicode value and standard name, the advance and the drawing's box.
        const uint32_t unicode = m_symbolSetObject ? m_symbolSetObject->mapToUnicode(code) : code;
        KPL::KPLSysString name;
        KPL::unicodeToGlyphName(unicode, name, false);
        KPL::IDOMGlyph::Data record;
        record.glyphIndex = code;
        record.unicode.assign(1, pcl5SoftFontText(unicode));
        record.glyphName = library->getGlyphName(name);
        record.advance = record.fontAdvance = d.outline.advance;
        // Decoding leaves the content null when the budget is already spent. An empty group stands
        // in, so the character still has a glyph with a box.
        if (!d.content) d.content = KPL::IDOMGroup::create(m_factory, KPL::CTransformMatrix<double>(), nullptr);
        if (!d.content) KPL_THROW(KPL::KPL_ERR_UNDEFINED, kPlace);
        record.bounds = d.content->getBounds(true, false);
        KPL::shared_ptr<KPL::IDOMGlyph> glyph = KPL::IDOMGlyph::create(m_factory, record);
        if (!glyph) KPL_THROW(KPL::KPL_ERR_UNDEFINED, kPlace);
        glyph->appendChild(d.content);
        m_box.unionRect(record.bounds);
        // The outline is moved away here, so its advance has to be read before this line.
        m_outlines[code] = std::move(d.outline);
        m_glyphs[code] = glyph;
    }
    m_decoded = true;
}

// Decodes one character and, for a compound, its components by recursion. The set open holds the
// compounds on the path from the top character down to this one, which stops cycles yet lets a
// compound use the same component twice.
CPcl5Intellifont::Decoded CPcl5Intellifont::decode(uint16_t code, int depth, std::set<uint16_t>& open,
                                                   Budget& budget) {
    Decoded out;
    // Every character visited costs a point and a node of the budget, so that empty components cannot multiply either.
    if (budget.points == 0 || budget.nodes == 0) return out;
    --budget.points;
    --budget.nodes;
    auto it = m_characters.find(code);
    if (it == m_characters.end()) return out;
    std::vector<uint8_t>& data = it->second;
    const Bytes b{data.data(), data.size()};
    if (data.size() < 3) KPL_THROW(KPL::KPL_ERR_UNDEFINED, "common\\export\\kplbuffer");
    // The contents start at d + 2. For a compound with d = 2, the escapement is at 4, the count at
    // 6 and the first component at 8.
    const size_t d = b.u8(2);
    KPL::IKPLClassFactory* f = m_factory;
    if (b.u8(3) == 4) {
        // The escapement must be there; the count past it is read as any other byte.
        if (data.size() < d + 4) refuse();
        out.outline.advance = double(b.u16(d + 2)) / m_scale;
        const uint32_t n = b.u8(d + 4);
        KPL::shared_ptr<KPL::IDOMGroup> group = KPL::IDOMGroup::create(f, KPL::CTransformMatrix<double>(), nullptr);
        if (!group) KPL_THROW(KPL::KPL_ERR_UNDEFINED, kPlace);
        out.content = group;
        open.insert(code);
        // Past the budget the rest of the compound is left out.
        for (uint32_t k = 0; k < n && budget.points > 0 && budget.nodes > 0; ++k) {
            // A component takes six bytes: its code, then a signed x and y offset.
            const size_t at = d + 6 + size_t(k) * 6;
            if (at + 6 > data.size()) {
                // The set is shared with the callers, so the code is taken out on each way out,
                // errors included.
                open.erase(code);
                refuse();
            }
            const uint16_t part = uint16_t(b.u16(at));
            // A component that leads back to a character being decoded, or nests too deep, is left out.
            if (open.count(part) || depth + 1 > kMaxDepth || !m_characters.count(part)) continue;
            // The y offset is stored in the opposite direction to the outline's y, hence the
            // minus. At a scale of 8000, offsets of 800 and 400 give dx 0.1 and dy -0.05.
            const double dx = double(b.s16(at + 2)) / m_scale, dy = -double(b.s16(at + 4)) / m_scale;
            Decoded sub;
            try {
                sub = decode(part, depth + 1, open, budget);
            } catch (...) {
                open.erase(code);
                throw;
            }
            // The contours are copied with the offset added, which keeps outline and drawing of
            // the compound in step.
            for (const auto& contour : sub.outline.contours) {
                std::vector<KPL::PointTmpl<double>> moved;
                for (const auto& p : contour) moved.emplace_back(p.x + dx, p.y + dy);
                out.outline.contours.push_back(std::move(moved));
            }
            if (!sub.content) continue;
            // The component's drawing moved by its offsets; it is made for this compound alone.
            KPL::shared_ptr<KPL::IDOMGroup> moved =
                KPL::IDOMGroup::create(f, KPL::CTransformMatrix<double>(1, 0, 0, 1, dx, dy), nullptr);
            if (!moved) KPL_THROW(KPL::KPL_ERR_UNDEFINED, kPlace);
            moved->appendChild(sub.content);
            group->appendChild(moved);
        }
        open.erase(code);
        return out;
    }
    double shift = 0;
    // A false result means an empty character with no contours, not an error; errors raised inside
    // pass through to the caller.
    if (!decodeScalable(data, out.outline, shift)) out.outline = Outline();
    size_t points = 0;
    for (const auto& contour : out.outline.contours) points += contour.size();
    // An outline that costs more than the budget has left is dropped whole rather than cut in the
    // middle of a contour. It also keeps the subtraction below from wrapping around.
    if (points > budget.points) {
        out.outline = Outline();
        points = 0;
        shift = 0;
    }
    budget.points -= points;
    // The polygons, filled even-odd, moved by the shift.
    KPL::shared_ptr<IPcl5Path> path = IPcl5Path::create(f);
    const KPL::CTransformMatrix<double> identity;
    for (const auto& contour : out.outline.contours) {
        for (size_t i = 0; i < contour.size(); ++i)
            i == 0 ? path->moveTo(contour[i], identity, true) : path->lineTo(contour[i], identity, true, true);
        path->closePath();
    }
    KPL::shared_ptr<KPL::IDOMPathGeometry> geometry =
        out.outline.contours.empty() ? nullptr : path->getGeometry(identity, KPL::eDOMFillEvenOdd, false, false);
    if (geometry) {
        out.content = KPL::IDOMPathNode::createFilled(f, geometry, KPL::IDOMNullBrush::create(f),
                                                      KPL::CTransformMatrix<double>(1, 0, 0, 1, shift, 0), nullptr,
                                                      1.0f, KPL::kDOMBlendModeNormal, 0);
    } else {
        // A character without contours, such as a space, still gets a node, so a compound can
        // place it like any other.
        out.content = KPL::IDOMGroup::create(f, KPL::CTransformMatrix<double>(1, 0, 0, 1, shift, 0), nullptr);
    }
    if (!out.content) KPL_THROW(KPL::KPL_ERR_UNDEFINED, kPlace);
    // Must come after the path is built: the drawing gets the shift from its matrix, and shifting
    // the points earlier would move it twice.
    for (auto& contour : out.outline.contours)
        for (auto& p : contour) p.x += shift;
    return out;
}

// Reads a character's own contours and metrics. False means that the layout can't be used and the
// caller takes an empty outline; broken nodes and metrics raise errors instead. It changes the
// stored bytes while putting the tree in order, which is why data is not const.
bool CPcl5Intellifont::decodeScalable(std::vector<uint8_t>& data, Outline& out, double& shift) const {
    const size_t d = Bytes{data.data(), data.size()}.u8(2);
    const size_t c = d + 2;
    if (c > data.size()) return false;
    // The offsets stored in the character count from c, so the reader b is set up to start there.
    // Writes go through data and have to add c themselves.
    const size_t S = data.size() - c;
    const Bytes b{data.data() + c, S};
    if (b.u16(0) > S) return false;
    const size_t metric = b.u16(2), tree = b.u16(6), coordinates = b.u16(8);
    if (tree + 4 > S) return false;
    const uint32_t N = b.u16(tree);
    if (N > kMaxContours) return false;
    // The tree has four bytes before its nodes, and a node takes eight: record offset, two bytes
    // of which the second is the direction, child link and sibling link.
    if (tree + 4 + size_t(N) * 8 > S) return false;
    // A record's counts: P points and A auxiliary bytes, 0xFFFF for neither; none with more bytes than points.
    auto counts = [&](size_t record, uint32_t& P, uint32_t& A) {
        if (record + 4 > S) return false;
        P = b.u16(record);
        A = b.u16(record + 2);
        if (A == 0xFFFF) P = A = 0;
        // Four bytes of counts, then P x words, P y words and two bytes for each of the A entries.
        // P = 4 and A = 2 need 4 + 16 + 4 = 24 bytes.
        return P >= A && record + 4 + 4 * size_t(P) + 2 * size_t(A) <= S;
    };
    // Grows to the end of the furthest record, giving the coordinate block a length for the
    // overlap test.
    size_t coordinateEnd = coordinates;
    for (uint32_t k = 0; k < N; ++k) {
        const size_t record = b.u16(tree + 4 + 8 * k);
        uint32_t P = 0, A = 0;
        if (!counts(record, P, A)) return false;
        coordinateEnd = std::max(coordinateEnd, record + 4 + 4 * size_t(P) + 2 * size_t(A));
    }
    // The metric block, the tree and the coordinates lie apart.
    std::array<std::pair<size_t, size_t>, 3> regions = {std::pair<size_t, size_t>{metric, metric + 20},
                                                        {tree, tree + 4 + 8 * size_t(N)},
                                                        {coordinates, coordinateEnd}};
    if (metric == tree || metric == coordinates || tree == coordinates)
        pcl5Fail("Failed to sort fields correctly.", kPlace, __LINE__);
    std::sort(regions.begin(), regions.end());
    // After sorting, a region may end exactly where the next begins: a metric block at 10 to 30
    // and a two-node tree at 30 to 50 pass.
    if (regions[0].second > regions[1].first || regions[1].second > regions[2].first) return false;
    // Directions above 1 read as forwards.
    for (uint32_t k = 0; k < N; ++k)
        if (data[c + tree + 4 + 8 * k + 3] > 1) data[c + tree + 4 + 8 * k + 3] = 1;
    // Two or three nodes linked to themselves are relinked as a chain.
    auto node = [&](uint32_t k) { return tree + 4 + 8 * size_t(k); };
    auto put16 = [&](size_t at, uint32_t v) {
        data[c + at] = uint8_t(v >> 8);
        data[c + at + 1] = uint8_t(v);
    };
    // Applies when the first node runs forwards and has both links on itself. Neighbours with the
    // same direction become siblings, and a change of direction makes the next one a child:
    // directions 1, 1, 0 give node 1 as sibling of node 0 and node 2 as child of node 1. The last
    // node keeps its links, as the walk has spent its budget by then.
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
    // anywhere, so the walk keeps its own stack and a budget of N nodes. A
    // node it cannot draw ends it (2402).
    uint32_t budget = N;
    std::vector<size_t> stack;
    // With no nodes nothing is drawn, but the metrics below still give the character its advance.
    if (N != 0) stack.push_back(node(0));
    while (!stack.empty() && budget > 0) {
        const size_t at = stack.back();
        stack.pop_back();
        if (at + 8 > S) refuse();
        const size_t record = b.u16(at);
        uint32_t P = 0, A = 0;
        // A contour before the coordinate data is no contour of this character.
        if (record < coordinates || !counts(record, P, A)) refuse();
        const bool forwards = data[c + at + 3] != 0;
        // A record with fewer than two points adds no contour, yet its node counts against the
        // budget and its links are followed.
        if (P >= 2) {
            auto xWord = [&](uint32_t k) { return b.u16(record + 4 + 2 * size_t(k)); };
            auto point = [&](uint32_t k) {
                // The low 14 bits hold the coordinate; the two top bits of an x word are flags
                // that the walks below test. A y word of 5380 lands on 0, and at a scale of 8000
                // one of 1380 gives -0.5.
                const double x = double(xWord(k) & 0x3FFF);
                const double y = double(b.u16(record + 4 + 2 * size_t(P) + 2 * size_t(k)) & 0x3FFF);
                return KPL::PointTmpl<double>(x / m_scale, (y - 5380) / m_scale);
            };
            // Each step draws to the neighbour and counts the auxiliary bytes of
            // the point it moves to; they do not shape the outline.
            std::vector<KPL::PointTmpl<double>> contour;
            // Visits the points from 0 to P - 1. With P = 3 the contour is 0, 1, 2, and just the
            // inner point 1 is tested for auxiliary data.
            if (forwards) {
                uint32_t i = 0;
                int64_t aux = 0;
                contour.push_back(point(0));
                for (;;) {
                    contour.push_back(point(i + 1));
                    if (i + 2 >= P) break;
                    ++i;
                    if (!(xWord(i) & 0x4000) && ++aux > int64_t(A))
                        pcl5Fail("read past end of auxillary point data.", kPlace, __LINE__);
                }
            } else {
                // The same walk from the last point down, with a different flag bit and the
                // auxiliary entries counted from the end. With P = 3 it gives 2, 1, 0.
                uint32_t i = P - 1;
                int64_t aux = int64_t(A) - 1;
                contour.push_back(point(P - 1));
                for (;;) {
                    contour.push_back(point(i - 1));
                    if (i < 2) break;
                    --i;
                    if (!(xWord(i) & 0x8000)) {
                        if (aux < 0)
                            pcl5Fail("read past end of auxiliary point data in reverse direction.", kPlace, __LINE__);
                        --aux;
                    }
                }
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
    // The left edge L is read as signed and the right edge R as unsigned. With L = -100, R = 900
    // and a scale of 1000, the advance is 1.0 and the shift 0.1, which moves the left edge to 0.
    const int32_t L = b.s16(metric + 8), R = int32_t(b.u16(metric + 12));
    if (R < L) refuse();
    out.advance = double(R - L) / m_scale;
    shift = -double(L) / m_scale;
    return true;
}

// The pointer leads into the cached map, so it must not be kept across a call that adds or removes
// a character.
const CPcl5Intellifont::Outline* CPcl5Intellifont::outline(uint16_t code) {
    decodeAll();
    auto it = m_outlines.find(code);
    return it == m_outlines.end() ? nullptr : &it->second;
}

KPL::shared_ptr<KPL::IDOMGlyph> CPcl5Intellifont::domGlyph(uint16_t code) {
    decodeAll();
    auto it = m_glyphs.find(code);
    return it == m_glyphs.end() ? nullptr : it->second;
}

KPL::RectTmpl<double> CPcl5Intellifont::getGlyphBounds(uint16_t code) {
    KPL::shared_ptr<KPL::IDOMGlyph> glyph = domGlyph(code);
    return glyph ? glyph->getBox() : KPL::RectTmpl<double>(0, 0, -1, -1);
}

KPL::shared_ptr<KPL::IDOMFont> CPcl5Intellifont::getDOMFont() {
    if (!m_domFont) refuse();
    // Records that pages may now refer to this DOM font, which is what obliges finalise to fill
    // it.
    m_handedOut = true;
    return m_domFont;
}

void CPcl5Intellifont::finalise() {
    // A DOM font no page can hold needs no glyphs: a stored character that
    // never prints, and fails to decode, does not fail the job when the font
    // is deleted or the job ends.
    if (m_built || !m_handedOut) return;
    if (!m_domFont) KPL_THROW(KPL::KPL_ERR_UNDEFINED, kPlace);
    decodeAll();
    pcl5AssembleType3Font(m_session, *m_domFont, m_box, m_glyphs, kPlace);
    // Set after the assembly, so a failed attempt does not count as built.
    m_built = true;
}

void CPcl5Intellifont::mapCharacter(uint16_t code, KPL::U32String& text, uint16_t& glyph, bool& approximate) {
    // The glyph index is the character code itself. Code 0 therefore gives 0 whether or not it is
    // stored.
    glyph = domGlyph(code) ? code : 0;
    text.assign(1, pcl5SoftFontText(m_symbolSetObject ? m_symbolSetObject->mapToUnicode(code) : code));
    approximate = true;
}

bool CPcl5Intellifont::getAdvanceWidth(uint16_t code, bool useMissingGlyph, float& width) {
    const Outline* o = outline(code);
    if (!o) {
        // A code without a stored character is as wide as the header's pitch value, if the caller
        // accepts a missing glyph.
        if (!useMissingGlyph) return false;
        width = m_pitch;
        return true;
    }
    // Index 0 also stands for no glyph, so code 0 is treated as missing here even when a character
    // is stored under it.
    if (code == 0 && !useMissingGlyph) return false;
    width = float(o->advance);
    return true;
}

}  // namespace TulnOrvo
