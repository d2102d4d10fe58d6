// IJPDS fonts (see ijpfont.h).
#include "ijpfont.h"

#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <cstring>
#include <iterator>
#include <vector>

#include "dombrush.h"
#include "domclassids.h"
#include "domcolorspace.h"
#include "domgroup.h"
#include "domimage.h"
#include "dompath.h"
#include "fontlibrary.h"
#include "ijppriv.h"
#include "kplerror.h"
#include "kplimageframe.h"
#include "kplsession.h"
#include "kplstream.h"
#include "kpltempstore.h"
#include "pdfobjects.h"

namespace TulnOrvo {

namespace {
constexpr const char* kFontPlace = "tulnorvo\\ijpdsin\\ijpfont";
}

// Leaves both resolutions 0. The font also has no factory, so getType3Font on it ends in error 2.
KPL::shared_ptr<IIJPFont> IIJPFont::create(uint64_t serial, uint32_t type, int32_t ripNumber, int32_t number,
                                           int32_t xEscapement, int32_t yEscapement, uint32_t rotation) {
    return create(serial, 0, 0, type, ripNumber, number, xEscapement, yEscapement, rotation);
}

KPL::shared_ptr<IIJPFont> IIJPFont::create(uint64_t serial, uint32_t resolutionX, uint32_t resolutionY,
                                           uint32_t type, int32_t ripNumber, int32_t number,
                                           int32_t xEscapement, int32_t yEscapement, uint32_t rotation) {
    // The first glyph set is opened here with the font, so m_sets has an entry from the start and
    // openGlyphSet and addGlyph can use its last one without a check. Rotation is cut to 0 to 3
    // quarter turns: 5 is kept as 1.
    KPL::shared_ptr<IIJPFont> f = KPL::makeObject<IIJPFont>();
    f->m_firstSerial = serial;
    f->m_resolutionX = resolutionX;
    f->m_resolutionY = resolutionY;
    f->m_type = type;
    f->m_ripNumber = ripNumber;
    f->m_number = number;
    f->m_xEscapement = xEscapement;
    f->m_yEscapement = yEscapement;
    f->m_rotation = rotation & 3;
    IJPGlyphSet first;
    first.first = int64_t(serial);
    first.fontNumber = number;
    first.ripNumber = ripNumber;
    f->m_sets.push_back(first);
    return f;
}

KPL::shared_ptr<IIJPFont> IIJPFont::create(KPL::IKPLClassFactory* factory, int64_t serial, uint32_t resolutionX,
                                           uint32_t resolutionY, uint32_t type, int32_t ripNumber, int32_t number,
                                           int32_t xEscapement, int32_t yEscapement, uint32_t rotation) {
    // The serial is checked before the cast below, where -1 would turn into the largest unsigned
    // value and pass as a valid first serial.
    if (!factory || serial < 0) KPL::throwKPLError(KPL::KPL_ERR_BAD_ARGUMENTS, kFontPlace, __LINE__);
    KPL::shared_ptr<IIJPFont> f =
        create(uint64_t(serial), resolutionX, resolutionY, type, ripNumber, number, xEscapement, yEscapement, rotation);
    // Kept for buildType3Font, which needs this object to be a session as well as a class factory.
    f->m_root = KPL::shared_ptr<KPL::IKPLClassFactory>(factory);
    return f;
}

void IIJPFont::openGlyphSet(uint64_t serial) {
    freezeGlyphs();
    // Opened at the serial the glyph is defined at, so that the older set
    // still covers the records read before it.
    IJPGlyphSet& newest = m_sets.back();
    // A set that endAt has already closed keeps its end; only an open one is cut off, at the
    // serial just before the new set.
    if (newest.last == -1) newest.last = int64_t(serial) - 1;
    IJPGlyphSet set;
    // The sizes copied here are those of the glyphs added so far. The glyph that causes the new
    // set is measured later in addGlyph, so it does not count in this set's largest sizes.
    set.first = int64_t(serial);
    set.largestWidth = m_maxWidth;
    set.largestHeight = m_maxHeight;
    set.fontNumber = m_number;
    set.ripNumber = m_ripNumber;
    m_sets.push_back(set);
    m_frozen = false;
}

// Serials must not go down from one call to the next for a code, because getGlyph searches its
// versions by halving. Adding a version can move the code's list in memory, so pointers from
// getGlyph must not be kept across a call.
IJPGlyph IIJPFont::addGlyph(uint16_t code, uint64_t serial, const IJPGlyph& glyph) {
    std::vector<Version>& versions = m_glyphs[code];
    // A code new to the font joins the newest set unless the glyphs are frozen. Codes 65 and 66
    // added at serials 5 and 6 share the first set; 65 added again at 9 ends that set at 8 and
    // opens one from 9. So a set holds at most one version of a code.
    if (!versions.empty() || m_frozen) openGlyphSet(serial);
    IJPGlyph g = glyph;
    g.code = code;
    // A fresh glyph has turns -1 and so passes through here even at rotation 0, where turned
    // becomes the bitmap itself. A glyph returned by an earlier call already matches and is not
    // turned again.
    if (g.turns != int32_t(m_rotation & 3)) {
        g.turned = ijpRotated(g.bitmap, m_rotation);
        g.turns = int32_t(m_rotation & 3);
    }
    // The set index is taken after openGlyphSet may have run, so the version belongs to the set
    // just opened.
    versions.push_back(Version{uint32_t(m_sets.size() - 1), serial, g});
    const int16_t w = int16_t(uint16_t(g.width)), h = int16_t(uint16_t(g.height));
    // A size of 0 or less counts as not yet set and is replaced by the next glyph. Widths 20 and
    // then 12 give smallest 12 and largest 20. The sizes are those of the unturned glyph.
    m_minWidth = m_minWidth <= 0 ? w : std::min(m_minWidth, w);
    m_minHeight = m_minHeight <= 0 ? h : std::min(m_minHeight, h);
    m_maxWidth = m_maxWidth <= 0 ? w : std::max(m_maxWidth, w);
    m_maxHeight = m_maxHeight <= 0 ? h : std::max(m_maxHeight, h);
    return g;
}

const IJPGlyph* IIJPFont::getGlyph(uint16_t code, uint64_t serial) const {
    auto it = m_glyphs.find(code);
    if (it == m_glyphs.end()) return nullptr;
    // Versions are in serial order: the last one defined at the serial or before.
    const std::vector<Version>& v = it->second;
    // Finds the first version later than the serial and steps back one. With versions at 3 and 9,
    // serial 8 gives the one from 3, serial 9 the one from 9, and serial 2 null.
    auto after = std::upper_bound(v.begin(), v.end(), serial,
                                  [](uint64_t s, const Version& x) { return s < x.serial; });
    return after == v.begin() ? nullptr : &std::prev(after)->glyph;
}

// Takes the version added last, whatever its serial. A code can have an empty list when addGlyph
// threw after making the entry, hence the second test.
const IJPGlyph* IIJPFont::getGlyph(uint16_t code) const {
    auto it = m_glyphs.find(code);
    return it == m_glyphs.end() || it->second.empty() ? nullptr : &it->second.back().glyph;
}

// Both ends of a range belong to the set, and sets are tried oldest first. A set replaced at its
// own first serial, say 7, ends at 6 and so covers nothing, which leaves 7 to the set after it.
const IJPGlyphSet* IIJPFont::coveringSet(int64_t serial) const {
    for (const IJPGlyphSet& set : m_sets)
        if (set.first <= serial && (set.last == -1 || serial <= set.last)) return &set;
    return nullptr;
}

const IJPGlyphSet& IIJPFont::glyphSetAt(int64_t serial) const {
    // The font's own range is tested first, so a serial outside it gives error 16 and not the
    // error 2 of a gap between sets. After endAt(10), serial 9 is accepted and 10 refused.
    if (serial < int64_t(m_firstSerial) || (m_lastSerial != -1 && serial > m_lastSerial))
        KPL::throwKPLError(KPL::KPL_ERR_BAD_ARGUMENTS, kFontPlace, __LINE__);
    const IJPGlyphSet* set = coveringSet(serial);
    if (!set) KPL::throwKPLError(KPL::KPL_ERR_UNDEFINED, kFontPlace, __LINE__);
    return *set;
}

namespace {

[[noreturn]] void undefined(int line) { KPL::throwKPLError(KPL::KPL_ERR_UNDEFINED, kFontPlace, line); }

KPL::shared_ptr<IPDFArray> numbers(std::initializer_list<double> values) {
    KPL::shared_ptr<IPDFArray> a = IPDFArray::create(0, false);
    for (double v : values) a->append(IPDFReal::create(v));
    return a;
}

// The bitmap as a mask over its own rectangle, ink where a dot is set.
KPL::shared_ptr<KPL::IDOMBrush> maskBrush(const KPL::shared_ptr<KPL::ISession>& session, IRaster& bitmap) {
    KPL::IKPLClassFactory* f = session->getClassFactory();
    const uint32_t w = bitmap.getWidth(), h = bitmap.getHeight();
    // The pixels go through a temporary stream pair: the rows are written to one end and the image
    // reads them from the other.
    KPL::shared_ptr<KPL::IKPLTempStore> store = session->getTempStore();
    if (!store) undefined(__LINE__);
    KPL::shared_ptr<KPL::IRAInputStream> reader;
    KPL::shared_ptr<KPL::IOutputStream> writer;
    store->createTempStreams(reader, writer);
    if (!reader || !writer) undefined(__LINE__);
    writer->open();
    KPL::shared_ptr<KPL::IImageFrameWriter> frame;
    // One bit per dot at 96 dots per inch, so the image measures w by h units, the same as the
    // brush rectangle and the glyph's path.
    KPL::shared_ptr<KPL::IDOMImage> image =
        KPL::IDOMRawImage::create(session, frame, KPL::IDOMColorSpaceDeviceGray::create(f), w, h, 1, 96.0, 96.0,
                                  KPL::eImageExtraChannelNone, reader, writer);
    if (!image || !frame) undefined(__LINE__);
    const uint8_t* pixels = bitmap.getPixels();
    // Rows are stepped by the raster's stride, which need not equal the packed row length. The
    // bits are passed on as they are, not inverted as in the page image.
    for (uint32_t y = 0; y < h; ++y) frame->writeScanLine(pixels + size_t(y) * bitmap.getStride());
    frame->flush();
    writer->close();
    KPL::shared_ptr<KPL::IDOMBrush> brush = KPL::IDOMMaskedBrush::create(
        f, image, KPL::IDOMNullBrush::create(f), KPL::RectTmpl<double>(0, 0, -1, -1),
        KPL::RectTmpl<double>(0, 0, double(w), double(h)), KPL::CDOMBrushMatrix(), 1.0f, {}, nullptr, nullptr);
    if (!brush) undefined(__LINE__);
    return brush;
}

}  // namespace

KPL::shared_ptr<KPL::IDOMType3Font> IIJPFont::getType3Font(int64_t serial) {
    // glyphSetAt returns an element of m_sets, so the distance from the start of the vector is the
    // set's index.
    const uint32_t set = uint32_t(&glyphSetAt(serial) - m_sets.data());
    // The font is kept on the set and holds the codes added by the time of this first call. If the
    // build throws, nothing is kept and the next call tries again.
    if (!m_sets[set].type3) m_sets[set].type3 = buildType3Font(set);
    return m_sets[set].type3;
}

KPL::shared_ptr<KPL::IDOMType3Font> IIJPFont::buildType3Font(uint32_t set) {
    // A font made without a factory has a null m_root; the cast then gives null and the call ends
    // in error 2.
    KPL::shared_ptr<KPL::ISession> session(dynamic_cast<KPL::ISession*>(m_root.get()));
    if (!session || !session->getClassFactory()) undefined(__LINE__);
    KPL::IKPLClassFactory* f = session->getClassFactory();
    const IJPGlyphSet& s = m_sets[set];
    KPL::shared_ptr<IPDFDictionary> dictionary = IPDFDictionary::create(f, 2);
    if (!dictionary) undefined(__LINE__);
    // The identity matrix leaves glyph coordinates in dots, without the usual scale of a
    // thousandth.
    dictionary->put("FontMatrix", numbers({1, 0, 0, 1, 0, 0}));
    dictionary->put("FontBBox", numbers({0, 0, double(s.largestWidth), double(s.largestHeight)}));
    KPL::IDOMType3Font::Data record;
    record.fontDictionary = dictionary;
    record.tempStore = session->getTempStore();
    record.factory = f;
    // Empty when the factory makes no Type 3 font or refuses the record.
    KPL::shared_ptr<KPL::IDOMType3Font> font =
        KPL::createInstance<KPL::IDOMType3Font>(f, KPL::DOMClassID::CDOMType3Font, &record);
    if (!font) undefined(__LINE__);
    KPL::shared_ptr<KPL::IFontLibrary> library = KPL::IFontLibrary::create(f);
    // A bitmap under many codes (a whole-font fill) gives one mask.
    std::map<const IRaster*, KPL::shared_ptr<KPL::IDOMBrush>> masks;
    for (const auto& [code, versions] : m_glyphs) {
        // The code's glyph in this set: its last version added up to it.
        const Version* held = nullptr;
        // Versions are in rising set order, so the last match is the newest one visible to this
        // set. With versions from sets 0 and 2, set 1 shows the first and set 3 the second.
        for (const Version& v : versions)
            if (v.set <= set) held = &v;
        // The code was first defined in a later set, so this font leaves it out.
        if (!held) continue;
        const IJPGlyph& g = held->glyph;
        // A glyph without a bitmap has size 0 by 0. It still gets an entry and an advance below,
        // but no drawing.
        const double w = g.bitmap ? g.bitmap->getWidth() : 0, h = g.bitmap ? g.bitmap->getHeight() : 0;
        // The glyph's own escapements count only in a proportional font and when one of them is
        // set. With width 20 and xEscapement 25, type 32 advances 25 and type 16 advances 20.
        const bool escapes = proportional() && (g.xEscapement != 0 || g.yEscapement != 0);
        KPL::IDOMGlyph::Data d;
        d.advance = escapes ? g.xEscapement : g.width;
        d.advanceY = escapes ? g.yEscapement : 0;
        // The bitmap's top left lies at the offsets from the pen, rows downwards.
        d.uOffset = g.xOffset;
        // The lower edge of the bitmap measured upwards from the pen. With yOffset -30 and height
        // 40 it is 30 - 40 = -10: the bitmap reaches from 10 dots below the pen to 30 above.
        d.vOffset = -double(g.yOffset) - h;
        d.unicode = KPL::U32String(1, char32_t(code));
        d.glyphIndex = code;
        char name[16];
        std::snprintf(name, sizeof name, "id%u", unsigned(code));
        d.glyphName = library->getGlyphName(name);
        d.bounds = KPL::RectTmpl<double>(0, 0, w, h);
        KPL::shared_ptr<KPL::IDOMGlyph> glyph = KPL::IDOMGlyph::create(f, d);
        if (!glyph) undefined(__LINE__);
        if (w > 0 && h > 0) {
            // The raw pointer can serve as key because the glyph versions hold their rasters for
            // the whole loop.
            KPL::shared_ptr<KPL::IDOMBrush>& mask = masks[g.bitmap.get()];
            if (!mask) mask = maskBrush(session, *g.bitmap);
            KPL::shared_ptr<KPL::IDOMPathGeometry> rect = KPL::IDOMPathGeometry::createFromRect(
                f, KPL::RectTmpl<double>(0, 0, w, h), true, KPL::CTransformMatrix<double>());
            KPL::shared_ptr<KPL::IDOMPathNode> node = KPL::IDOMPathNode::createFilled(
                f, rect, mask, KPL::CTransformMatrix<double>(), nullptr, 1.0f, KPL::kDOMBlendModeNormal, 0);
            // Rows run down, glyph space up.
            KPL::shared_ptr<KPL::IDOMGroup> group =
                KPL::IDOMGroup::create(f, KPL::CTransformMatrix<double>(1, 0, 0, -1, 0, h), nullptr);
            // With height 40, the group's matrix takes the top edge from y 0 to 40 and the bottom
            // edge from 40 to 0.
            if (!rect || !node || !group) undefined(__LINE__);
            group->appendChild(node);
            glyph->appendChild(group);
        }
        font->addGlyph(glyph);
    }
    return font;
}

bool IIJPFont::definedAt(int64_t serial) const {
    // Outside the font the answer is simply false, where glyphSetAt throws; a gap between sets is
    // still an error.
    if (serial < int64_t(m_firstSerial) || (m_lastSerial != -1 && serial > m_lastSerial)) return false;
    const IJPGlyphSet* set = coveringSet(serial);
    if (!set) KPL::throwKPLError(KPL::KPL_ERR_UNDEFINED, kFontPlace, __LINE__);
    const uint32_t index = uint32_t(set - m_sets.data());
    // Each code's serial as the set holds it: its last version added up to the set.
    for (const auto& [code, versions] : m_glyphs) {
        const Version* held = nullptr;
        for (const Version& v : versions)
            if (v.set <= index) held = &v;
        // For a code defined at 5 and again at 9, serials 5 and 9 answer true and 7 false, though
        // the glyph from 5 is still in force at 7.
        if (held && int64_t(held->serial) == serial) return true;
    }
    return false;
}

void IIJPFont::endAt(int64_t serial) {
    if (m_sets.empty()) KPL::throwKPLError(KPL::KPL_ERR_UNDEFINED, kFontPlace, __LINE__);
    // The serial given is the first one no longer in the font. The glyphs are frozen too, so a
    // glyph added afterwards opens a set of its own and leaves the closed one unchanged.
    m_lastSerial = serial - 1;
    freezeGlyphs();
    if (m_sets.back().last == -1) m_sets.back().last = serial - 1;
}

uint32_t IIJPFont::codeBytes() const {
    if (m_type == 16 || m_type == 32) return 1;
    if (m_type == 17 || m_type == 33) return 2;
    raiseIJPError("Unknown font type", kFontPlace, __LINE__);
}

namespace {

// The 8 x 8 dots of eight bytes (the first byte the top row, the high bit the
// left dot) turned about their diagonal: byte j of the result is column j.
inline uint64_t transposed8x8(uint64_t x) {
    // Swaps across the diagonal in three steps: single dots in 2 x 2 squares, then 2 x 2 squares
    // in 4 x 4, then 4 x 4 in 8 x 8. The dot in row 0, column 1 is bit 62; the first step moves it
    // down 7 to bit 55, which is row 1, column 0.
    uint64_t t = (x ^ (x >> 7)) & 0x00AA00AA00AA00AAULL;
    x ^= t ^ (t << 7);
    t = (x ^ (x >> 14)) & 0x0000CCCC0000CCCCULL;
    x ^= t ^ (t << 14);
    t = (x ^ (x >> 28)) & 0x00000000F0F0F0F0ULL;
    x ^= t ^ (t << 28);
    return x;
}

// Swaps halves, then pairs, then neighbours: 0x01 becomes 0x10, 0x40 and at last 0x80.
inline uint8_t reversedBits(uint8_t b) {
    b = uint8_t((b & 0xF0) >> 4 | (b & 0x0F) << 4);
    b = uint8_t((b & 0xCC) >> 2 | (b & 0x33) << 2);
    return uint8_t((b & 0xAA) >> 1 | (b & 0x55) << 1);
}

// Each row of width dots read right to left; dots past the width are dropped.
void mirrorRows(uint8_t* pixels, uint32_t width, uint32_t height, uint32_t stride) {
    const uint32_t bytes = (width + 7) / 8, pad = bytes * 8 - width;
    // The spare zero byte is what the last byte of a row shifts in from.
    std::vector<uint8_t> reversed(bytes + 1, 0);
    for (uint32_t y = 0; y < height; ++y) {
        uint8_t* row = pixels + size_t(y) * stride;
        for (uint32_t i = 0; i < bytes; ++i) reversed[i] = reversedBits(row[bytes - 1 - i]);
        // Reversing whole bytes puts the pad dots in front, and the shift drops them. At width 12
        // the pad is 4: a row 80 00 (dot 0) reverses to 00 01 and shifts to 00 10, which is dot
        // 11.
        for (uint32_t i = 0; i < bytes; ++i)
            row[i] = pad ? uint8_t(reversed[i] << pad | reversed[i + 1] >> (8 - pad)) : reversed[i];
    }
}

}  // namespace

KPL::shared_ptr<IRaster> ijpRotated(const KPL::shared_ptr<IRaster>& bitmap, uint32_t quarterTurns) {
    quarterTurns &= 3;
    // Without a turn the caller gets the same raster, not a copy, so a change to one shows in the
    // other.
    if (!bitmap || quarterTurns == 0) return bitmap;
    const uint32_t w = bitmap->getWidth(), h = bitmap->getHeight();
    const bool odd = quarterTurns & 1;
    const uint32_t rx = bitmap->getResolutionX(), ry = bitmap->getResolutionY();
    KPL::shared_ptr<IRaster> r = IRaster::create(odd ? h : w, odd ? w : h, odd ? ry : rx, odd ? rx : ry, false);
    r->setCombineMode(bitmap->getCombineMode());
    // The turns add to those the bitmap already had: 3 and 2 more give 1.
    r->setRotation((bitmap->getRotation() + int32_t(quarterTurns)) % 4);
    uint8_t* to = r->getBuffer();
    const uint8_t* from = bitmap->getPixels();
    const uint32_t fromStride = bitmap->getStride(), toStride = r->getStride();
    // Below its drawn rows a raster of paper has no dots to move.
    const uint32_t rows = bitmap->isFilled() ? h : bitmap->getDrawnRows();
    if (odd) {
        // Dot (x, y) to (y, x) eight by eight, the rows upwards for three
        // quarters; a quarter turn clockwise then reads each row backwards.
        for (uint32_t by = 0; by * 8 < rows; ++by) {
            for (uint32_t bx = 0; bx * 8 < w; ++bx) {
                uint64_t block = 0;
                for (uint32_t i = 0; i < 8; ++i) {
                    const uint32_t y = by * 8 + i;
                    // Rows past the drawn ones read as paper, so a last block of fewer than eight
                    // rows does not read beyond them.
                    block = block << 8 | (y < rows ? from[size_t(y) * fromStride + bx] : 0);
                }
                // Skipping an empty block relies on the new raster starting out without dots.
                if (!block) continue;
                block = transposed8x8(block);
                for (uint32_t j = 0; j < 8 && bx * 8 + j < w; ++j) {
                    // Column x becomes row x, or row w - 1 - x for three quarters. With w 20,
                    // column 0 goes to row 0 or to row 19.
                    const uint32_t y = quarterTurns == 1 ? bx * 8 + j : w - 1 - (bx * 8 + j);
                    to[size_t(y) * toStride + by] = uint8_t(block >> (56 - 8 * j));
                }
            }
        }
        // Has to wait until all blocks are in place, as it reverses full rows. The sides are
        // exchanged here: rows are h dots wide and there are w of them.
        if (quarterTurns == 1) mirrorRows(to, h, w, toStride);
    } else {
        // Half a turn: the drawn rows to the bottom, each read backwards.
        for (uint32_t y = 0; y < rows; ++y)
            std::memcpy(to + size_t(h - 1 - y) * toStride, from + size_t(y) * fromStride, (w + 7) / 8);
        // Dots past the width are dropped by the mirror.
        mirrorRows(to + size_t(h - rows) * toStride, w, rows, toStride);
    }
    // The dots were written straight into the buffer, so the mark is set by hand.
    r->setMarked(true);
    return r;
}

}  // namespace TulnOrvo
