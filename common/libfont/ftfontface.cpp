/*
 * Wraps one FreeType face: it opens a font from a document font source, chooses a character map
 * and then answers queries for glyph indices, metrics, outlines, bitmaps and names.
 * initFromFontSource must succeed first, since the queries throw without a face. The FreeType
 * calls run under m_ftLock, which the caller supplies, while short spin locks guard the result
 * tables. A typical query looks in its table, computes under m_ftLock on a miss and then stores
 * the result. Two threads may compute the same glyph at once; the later store replaces an equal
 * result.
 */
#include "ftfontface.h"

#include FT_BITMAP_H
#include FT_OUTLINE_H
#include FT_SFNT_NAMES_H
#include FT_TRUETYPE_IDS_H
#include FT_TRUETYPE_TABLES_H

#include <algorithm>
#include <cstring>

#include "dompath.h"
#include "fontlibraryimpl.h"
#include "kplerror.h"
#include "otfcodepages.h"

namespace KPL {

namespace {

constexpr const char* kPlace = "common\\libfont\\ftfontface";
constexpr int kFontError = KPL_ERR_FONT_PROCESSING;

// Load flags: no scale, no hinting, ignore global advance width, ignore
// transform, linear design (metrics); pedantic, no bitmap, ignore transform
// (outlines, hinted), and the same without hinting.
constexpr FT_Int32 kMetricsFlags = 0x2A03;
constexpr FT_Int32 kOutlineHinted = 0x888;
constexpr FT_Int32 kOutlineUnhinted = 0x88A;
// This load must also render: getGlyphBitmap reads slot->bitmap straight after FT_Load_Glyph, with
// no separate render call.
constexpr FT_Int32 kBitmapFlags = 0x1804;

// Holds a spin lock for one scope. Lock order: canHintGlyph takes a spin lock while it holds
// m_ftLock, so m_ftLock must not be requested while a spin lock is held. The lookups close their
// spin scope before they turn to FreeType for this reason.
struct CSpin {
    CKPLSpinLock& l;
    explicit CSpin(CKPLSpinLock& lock) : l(lock) { l.lock(); }
    ~CSpin() { l.unlock(); }
};

class CIdentityEncoding : public CEncoding {
public:
    uint32_t mapCode(uint32_t unicode) const override { return unicode; }
};

// Maps Unicode to a legacy code by binary search. The table must be sorted by pair, and it is held
// by reference, so it must outlive the encoding.
class CLookupEncoding : public CEncoding {
public:
    explicit CLookupEncoding(const std::vector<std::pair<uint32_t, uint32_t>>& table) : m_table(table) {}
    uint32_t mapCode(uint32_t unicode) const override {
        // Searching for (unicode, 0) lands on the first entry for that character, whatever its
        // code. With entries for 0x41 and 0xAC00, a search for 0x50 lands on 0xAC00; the first
        // members differ, so the result is 0.
        auto it = std::lower_bound(m_table.begin(), m_table.end(), std::make_pair(unicode, 0u));
        return it != m_table.end() && it->first == unicode ? it->second : 0;
    }

private:
    const std::vector<std::pair<uint32_t, uint32_t>>& m_table;
};

// Symbol fonts keep their glyphs at U+F0xx; the one-byte code is tried first.
class CSymbolEncoding : public CEncoding {
public:
    explicit CSymbolEncoding(FT_Face face) : m_face(face) {}
    // Calls FreeType on the face's selected character map, so the caller must hold m_ftLock, as
    // getGlyphIndex does.
    uint32_t mapCode(uint32_t unicode) const override {
        if (!m_face) {
            reportWarningMessage("CSymbolEncoding::mapCode", "No face?!");
            return 0;
        }
        if (unicode >= 0xE000) return unicode;
        if (FT_Get_Char_Index(m_face, unicode) != 0) return unicode;
        // For example 0x41 without a glyph becomes 0xF041. That code is not checked here; if it
        // has no glyph either, the later index lookup gives glyph 0.
        return unicode | 0xF000;
    }

private:
    FT_Face m_face;
};

}  // namespace

// Bounds of all points, control points included, so the box can be larger than the drawn curve but
// never cuts it. An outline without figures gives the empty rectangle.
RectTmpl<double> CGlyphOutline::controlBounds() const {
    RectTmpl<double> r = RectTmpl<double>::emptyRect();
    for (const Figure& f : figures) {
        r.includePoint(f.start);
        for (const Segment& s : f.segments)
            for (const auto& p : s.points) r.includePoint(p);
    }
    return r;
}

CFreeTypeFace::~CFreeTypeFace() {
    if (m_face) {
        // The face goes first: FT_Done_Face can still call back into streamClose, which needs this
        // object and m_stream alive.
        CKPLLock lock(m_ftLock);
        FT_Done_Face(m_face);
        m_face = nullptr;
    }
    if (m_stream) m_stream->close();
}

FT_Face CFreeTypeFace::requireFace() const {
    if (!m_face) throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
    return m_face;
}

// FreeType's read callback, which has two meanings. With count 0 it is a seek, where 0 means
// success and nonzero means failure; otherwise the result is the number of bytes read, and a short
// count tells FreeType that the read failed. Hence a failed seek returns 1 in the first case and 0
// in the second.
unsigned long CFreeTypeFace::streamRead(FT_Stream stream, unsigned long offset, unsigned char* buffer,
                                        unsigned long count) {
    auto* self = static_cast<CFreeTypeFace*>(stream->descriptor.pointer);
    IRAInputStream& s = *self->m_stream;
    try {
        if (s.getPos() != int64_t(offset) && !s.setPos(int64_t(offset))) return count == 0 ? 1 : 0;
        if (count == 0) return 0;
        unsigned long done = 0;
        while (done < count) {
            // The stream reports its count as int32_t, so one request is capped at 0x40000000
            // bytes to keep the result positive. Larger reads take several rounds, and short reads
            // are continued until the data ends.
            const uint32_t want = uint32_t(std::min<unsigned long>(count - done, 0x40000000ul));
            const int32_t n = s.read(buffer + done, want);
            if (n <= 0) break;
            done += unsigned(n);
        }
        return done;
    } catch (const IKPLError& e) {
        // No SDK error crosses FreeType's C frames.
        (void)e;
        return count == 0 ? 1 : 0;
    }
}

// FreeType's close callback. Like streamRead it swallows SDK errors, because an exception must not
// unwind through C code.
void CFreeTypeFace::streamClose(FT_Stream stream) {
    auto* self = static_cast<CFreeTypeFace*>(stream->descriptor.pointer);
    try {
        if (self->m_stream) self->m_stream->close();
    } catch (const IKPLError&) {
    }
}

// Sets up the face, once per object. A face or buffered data from an earlier call is refused,
// because the open face reads from that data. The source only decides where the stream comes from
// and whether hinting is off; the kind of stream then decides how FreeType gets at the bytes.
void CFreeTypeFace::initFromFontSource(IKPLClassFactory* factory, CFontLibrary* library, FT_Library ftLibrary,
                                       CKPLCriticalSection* ftLock, const shared_ptr<IDOMFontSource>& source,
                                       uint32_t faceIndex) {
    constexpr const char* fn = "CFreeTypeFace::initFromFontSource";
    if (m_face || !m_buffer.empty()) throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
    if (!factory || !ftLibrary || !ftLock || !source) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    m_factory = factory;
    m_library = library;
    m_ftLibrary = ftLibrary;
    m_ftLock = ftLock;
    m_noHinting = false;
    shared_ptr<IInputStream> stream;
    switch (source->getFontSourceType()) {
        case eFontSourceStreamFilter: {
            auto filter = objectCast<IDOMFontSourceStreamFilter>(source);
            if (!filter) throwKPLError(kFontError, kPlace, __LINE__);
            stream = filter->getStream();
            break;
        }
        case eFontSourceStream: {
            auto fromStream = objectCast<IDOMFontSourceFromStream>(source);
            if (!fromStream) throwKPLError(kFontError, kPlace, __LINE__);
            stream = fromStream->getStream();
            m_noHinting = fromStream->getStreamFlag();
            break;
        }
        case eFontSourceFont: {
            auto font = objectCast<IDOMFont>(source);
            if (!font) throwKPLError(kFontError, kPlace, __LINE__);
            stream = font->getFontStream();
            if (auto openType = objectCast<IDOMFontOpenType>(font))
                if (openType->getDocumentFontKind() == 6) m_noHinting = true;
            break;
        }
        default:
            reportWarningMessage(fn, "Unhandled font source type...");
            throwKPLError(kFontError, kPlace, __LINE__);
    }
    if (!stream) throwKPLError(KPL_ERR_IO, kPlace, __LINE__);

    CKPLLock lock(m_ftLock);
    FT_Error error;
    // A random access stream is read on demand and stays open as long as the face. Any other
    // stream is copied whole into m_buffer, as FreeType needs to jump about in the data.
    if (shared_ptr<IRAInputStream> ra = objectCast<IRAInputStream>(stream)) {
        if (!ra->tryOpen()) throwKPLError(KPL_ERR_IO, kPlace, __LINE__);
        const int64_t length = ra->getLength();
        if (length < 0) throwKPLError(KPL_ERR_IO, kPlace, __LINE__);
        // Set before FT_Open_Face, which already reads through the callbacks, and these reach the
        // stream through this object. FreeType keeps the addresses of m_ftStream and of this
        // object, so the object must not move while the face is open.
        m_stream = ra;
        std::memset(&m_ftStream, 0, sizeof m_ftStream);
        m_ftStream.size = static_cast<unsigned long>(length);
        m_ftStream.descriptor.pointer = this;
        m_ftStream.read = &CFreeTypeFace::streamRead;
        m_ftStream.close = &CFreeTypeFace::streamClose;
        FT_Open_Args args{};
        args.flags = FT_OPEN_STREAM;
        args.stream = &m_ftStream;
        error = FT_Open_Face(m_ftLibrary, &args, FT_Long(faceIndex), &m_face);
    } else {
        if (!stream->tryOpen()) throwKPLError(KPL_ERR_IO, kPlace, __LINE__);
        uint8_t block[65536];
        for (;;) {
            const int32_t n = stream->read(block, sizeof block);
            if (n < 0) throwKPLError(KPL_ERR_IO, kPlace, __LINE__);
            if (n == 0) break;
            m_buffer.insert(m_buffer.end(), block, block + n);
        }
        stream->close();
        if (m_buffer.empty()) throwKPLError(kFontError, kPlace, __LINE__);
        // FreeType does not copy the memory of such a face: m_buffer must stay unchanged until
        // FT_Done_Face.
        error = FT_New_Memory_Face(m_ftLibrary, m_buffer.data(), FT_Long(m_buffer.size()), FT_Long(faceIndex),
                                   &m_face);
    }
    if (error || !m_face) {
        m_face = nullptr;
        throwKPLError(kFontError, kPlace, __LINE__);
    }
    selectEncoding();
}

// Chooses the character map and the encoding that turns Unicode into that map's codes. Called with
// m_ftLock held, once the face is open.
void CFreeTypeFace::selectEncoding() {
    FT_Face face = m_face;
    auto find = [&](int platform, int encoding) -> FT_CharMap {
        for (int i = 0; i < face->num_charmaps; ++i) {
            FT_CharMap c = face->charmaps[i];
            if (c->platform_id == platform && (encoding < 0 || c->encoding_id == encoding)) return c;
        }
        return nullptr;
    };
    using Font::LegacyCharMap;
    // One choice of character map. An encoding of -1 accepts any encoding of the platform, and
    // table matters for kind 1 only.
    struct Rule {
        int platform, encoding;
        int kind;  // 0 identity, 1 lookup, 2 symbol
        LegacyCharMap table;
    };
    // The order is the priority, and the first rule with a matching map wins. Windows Unicode maps
    // come first, the full range (3, 10) before the 16-bit one (3, 1), then the legacy East Asian
    // maps, symbol, any map of platform 0 and at last Mac Roman. A font with both (3, 1) and (1,
    // 0) therefore uses (3, 1) with identity codes.
    static const Rule rules[] = {
        {3, 10, 0, LegacyCharMap::MacRoman}, {3, 1, 0, LegacyCharMap::MacRoman},
        {3, 5, 1, LegacyCharMap::Wansung},   {3, 4, 1, LegacyCharMap::Big5},
        {3, 3, 1, LegacyCharMap::PRC},       {3, 2, 1, LegacyCharMap::ShiftJIS},
        {3, 0, 2, LegacyCharMap::MacRoman},  {0, -1, 0, LegacyCharMap::MacRoman},
        {1, 0, 1, LegacyCharMap::MacRoman},
    };
    for (const Rule& r : rules) {
        FT_CharMap map = find(r.platform, r.encoding);
        if (!map) continue;
        if (FT_Set_Charmap(face, map) != 0)
            reportWarningMessage("CFreeTypeFace::getEncodingMap", "Failed to set char map - incorrect output may result...");
        m_charMap = {map->platform_id, map->encoding_id};
        if (r.kind == 0)
            m_encoding = std::make_unique<CIdentityEncoding>();
        else if (r.kind == 1)
            m_encoding = std::make_unique<CLookupEncoding>(Font::unicodeToLegacyCode(r.table));
        else
            m_encoding = std::make_unique<CSymbolEncoding>(face);
        return;
    }
    // No rule matched: Unicode values go to FreeType unchanged, with whatever map it selected on
    // opening, if any.
    m_encoding = std::make_unique<CIdentityEncoding>();
}

bool CFreeTypeFace::hasGlyphNames() {
    CKPLLock lock(m_ftLock);
    FT_Face face = requireFace();
    if (!FT_HAS_GLYPH_NAMES(face)) return false;
    auto* post = static_cast<TT_Postscript*>(FT_Get_Sfnt_Table(face, FT_SFNT_POST));
    // A 'post' table of format 4.0 counts as having no names even if FreeType reports them. A font
    // without that table keeps FreeType's answer.
    return !(post && post->FormatType == 0x00040000);
}

uint32_t CFreeTypeFace::getUnitsPerEm() { return requireFace()->units_per_EM; }
uint16_t CFreeTypeFace::getNumGlyphs() { return uint16_t(requireFace()->num_glyphs); }

void CFreeTypeFace::getFontBBox(RectTmpl<int32_t>& box) {
    const FT_BBox& b = requireFace()->bbox;
    // The last two values are width and height, not the far corner: x from -100 to 1000 and y from
    // -200 to 900 give (-100, -200, 1100, 1100), in font units.
    box = RectTmpl<int32_t>(int32_t(b.xMin), int32_t(b.yMin), int32_t(b.xMax - b.xMin), int32_t(b.yMax - b.yMin));
}

int32_t CFreeTypeFace::getLineHeight() { return int16_t(requireFace()->height); }

void CFreeTypeFace::getAscentDescent(int32_t& ascent, int32_t& descent) {
    FT_Face face = requireFace();
    ascent = face->ascender;
    descent = face->descender;
}

// Maps a character to its glyph through the chosen encoding. A character without a glyph gives 0,
// and that answer is stored as well, so it is not looked up again.
uint16_t CFreeTypeFace::getGlyphIndex(uint32_t unicode) {
    {
        CSpin spin(m_indexLock);
        auto it = m_indices.find(unicode);
        if (it != m_indices.end()) return it->second;
    }
    uint16_t glyph;
    {
        CKPLLock lock(m_ftLock);
        FT_Face face = requireFace();
        glyph = uint16_t(FT_Get_Char_Index(face, m_encoding ? m_encoding->mapCode(unicode) : unicode));
    }
    CSpin spin(m_indexLock);
    m_indices[unicode] = glyph;
    return glyph;
}

// Fills the record in em units with y pointing down. The table holds the raw font unit values, so
// one entry serves both upright and sideways requests.
void CFreeTypeFace::getGlyphMetrics(uint16_t glyph, bool sideways, IDOMGlyph::Data& record) {
    RawMetrics raw;
    bool cached = false;
    {
        CSpin spin(m_metricsLock);
        auto it = m_metrics.find(glyph);
        if (it != m_metrics.end()) raw = it->second, cached = true;
    }
    if (!cached) {
        KPLSysString name;
        {
            CKPLLock lock(m_ftLock);
            FT_Face face = requireFace();
            if (FT_Load_Glyph(face, glyph, kMetricsFlags) != 0) throwKPLError(kFontError, kPlace, __LINE__);
            raw.metrics = face->glyph->metrics;
            raw.linearHori = face->glyph->linearHoriAdvance;
            raw.linearVert = face->glyph->linearVertAdvance;
            if (FT_HAS_GLYPH_NAMES(face)) {
                char buffer[129] = {};
                if (FT_Get_Glyph_Name(face, glyph, buffer, sizeof buffer) == 0 && buffer[0]) name = buffer;
            }
        }
        // Done after m_ftLock is released, so the library is not called with that lock held.
        // Without a library or a name, raw.name keeps its default.
        if (!name.empty() && m_library) raw.name = m_library->getGlyphName(name);
        CSpin spin(m_metricsLock);
        m_metrics[glyph] = raw;
    }
    // A face that reports 0 units per em is treated as having 1000, which avoids a division by
    // zero. The outline scale uses the same fallback.
    const double u = double(getUnitsPerEm() ? getUnitsPerEm() : 1000);
    const FT_Glyph_Metrics& m = raw.metrics;
    record.isAdjusted = false;
    record.advanceY = record.uOffset = record.vOffset = 0;
    record.unicode.clear();
    record.glyphIndex = glyph;
    record.glyphName = raw.name;
    record.advance = record.fontAdvance = double(sideways ? raw.linearVert : raw.linearHori) / u;
    if (!sideways) {
        // The bearing is measured upwards, hence the minus sign. With 1000 units per em, bearings
        // 50 and 700, width 400 and height 700 the box is (0.05, -0.7, 0.4, 0.7).
        record.bounds = RectTmpl<double>(double(m.horiBearingX) / u, -double(m.horiBearingY) / u,
                                         double(m.width) / u, double(m.height) / u);
    } else {
        // Sideways, the box is turned by a quarter, so width and height change places. The same
        // glyph gives (-0.7, -0.45, 0.7, 0.4); with a vertical bearing of 100 and a horizontal
        // advance of 500 the offsets are 0.8 and -0.25.
        record.bounds = RectTmpl<double>(-double(m.horiBearingY) / u, -double(m.width + m.horiBearingX) / u,
                                         double(m.height) / u, double(m.width) / u);
        record.uOffset = double(m.horiBearingY + m.vertBearingY) / u;
        record.vOffset = -double(raw.linearHori) / (2 * u);
        record.isAdjusted = true;
    }
}

// Sets the fixed scale for outlines. FreeType takes width and height here as 16.16 factors, so
// 0x800000 is 128: every font unit becomes 128 outline units, which leaves fine steps for hinted
// points. getGlyphOutlineData divides by the same 128, so the two must change together.
void CFreeTypeFace::requestOutlineSize() {
    FT_Size_RequestRec request{};
    request.type = FT_SIZE_REQUEST_TYPE_SCALES;
    request.width = 0x800000;
    request.height = 0x800000;
    request.horiResolution = 72;
    request.vertResolution = 72;
    if (FT_Request_Size(requireFace(), &request) != 0) throwKPLError(kFontError, kPlace, __LINE__);
}

// Loads the glyph into the face's slot, hinted if allowed and otherwise unhinted. The caller must
// hold m_ftLock until it has read the slot, as the next load overwrites it. The result is false
// only when a hinted load was tried and the unhinted one had to replace it; if both fail, it
// throws.
bool CFreeTypeFace::loadForOutline(uint16_t glyph, bool warn) {
    constexpr const char* fn = "CFreeTypeFace::getGlyphOutline";
    // Needed before each load, because getGlyphBitmap sets a pixel size on the same face.
    requestOutlineSize();
    FT_Face face = requireFace();
    if (!m_noHinting && FT_Load_Glyph(face, glyph, kOutlineHinted) == 0) return true;
    if (!m_noHinting && warn) reportWarningMessage(fn, "Failed to load a glyph. Retrying without hinting...");
    if (FT_Load_Glyph(face, glyph, kOutlineUnhinted) != 0) throwKPLError(kFontError, kPlace, __LINE__);
    if (!m_noHinting && warn) reportWarningMessage(fn, "Loaded without hinting.");
    return m_noHinting;
}

namespace {

// FreeType's outline as figures in em units.
void convertOutline(const FT_Outline& outline, double scale, CGlyphOutline& out) {
    using P = PointTmpl<double>;
    auto pt = [&](int i) { return P(double(outline.points[i].x) * scale, double(outline.points[i].y) * scale); };
    auto tag = [&](int i) { return FT_CURVE_TAG(outline.tags[i]); };
    auto mid = [](const P& a, const P& b) { return P((a.x + b.x) / 2, (a.y + b.y) / 2); };
    int first = 0;
    for (int c = 0; c < outline.n_contours; ++c) {
        const int last = outline.contours[c];
        // Contour ends must rise and stay within the point array; this check keeps the point and
        // tag reads below in range.
        if (last < first || last >= outline.n_points) throwKPLError(kFontError, kPlace, __LINE__);
        CGlyphOutline::Figure fig;
        int i;
        // A contour that begins with a quadratic control point has no start of its own. It starts
        // at its last point if that lies on the curve, else halfway between first and last, and
        // the walk then begins with the first point itself.
        if (tag(first) == FT_CURVE_TAG_ON || tag(first) == FT_CURVE_TAG_CUBIC || last == first) {
            fig.start = pt(first);
            i = first + 1;
        } else {
            fig.start = tag(last) == FT_CURVE_TAG_ON ? pt(last) : mid(pt(first), pt(last));
            i = first;
        }
        // A contour that starts at its last point does not walk that point again.
        const int end = (i == first && tag(last) == FT_CURVE_TAG_ON) ? last - 1 : last;
        while (i <= end) {
            CGlyphOutline::Segment seg;
            if (tag(i) == FT_CURVE_TAG_ON) {
                seg.kind = CGlyphOutline::kLine;
                seg.points.push_back(pt(i));
                ++i;
            } else if (tag(i) == FT_CURVE_TAG_CUBIC) {
                // A cubic needs two control points, so one at the very end of the contour is an
                // error. If the second control point is the last point, the curve ends at the
                // figure's start.
                if (i == last) throwKPLError(kFontError, kPlace, __LINE__);
                seg.kind = CGlyphOutline::kCubic;
                seg.points.push_back(pt(i));
                seg.points.push_back(pt(i + 1));
                seg.points.push_back(i + 2 <= last ? pt(i + 2) : fig.start);
                i += 3;
            } else {
                // Gathers a run of quadratic control points into one segment of control and end
                // point pairs. Between two neighbouring control points the format implies a curve
                // point at their middle. Four control points P0 to P3 and no curve point start at
                // mid(P0, P3) and give P0, mid(P0,P1), P1, mid(P1,P2), P2, mid(P2,P3), P3, start:
                // four curves.
                seg.kind = CGlyphOutline::kQuadratic;
                seg.points.push_back(pt(i));
                P previous = pt(i);
                ++i;
                bool ended = false;
                while (i <= end) {
                    if (tag(i) == FT_CURVE_TAG_ON) {
                        seg.points.push_back(pt(i));
                        ++i;
                        ended = true;
                        break;
                    }
                    seg.points.push_back(mid(previous, pt(i)));
                    seg.points.push_back(pt(i));
                    previous = pt(i);
                    ++i;
                }
                // The run reached the end of the contour without a curve point, so its last curve
                // closes the figure.
                if (!ended) seg.points.push_back(fig.start);
            }
            fig.segments.push_back(std::move(seg));
        }
        out.figures.push_back(std::move(fig));
        first = last + 1;
    }
}

}  // namespace

// Returns the glyph's outline in em units, shared with the table and other callers, so it must not
// change once stored. A glyph that is not in outline format gives an outline without figures,
// which is stored too.
shared_ptr<const CGlyphOutline> CFreeTypeFace::getGlyphOutlineData(uint16_t glyph) {
    {
        CSpin spin(m_outlineLock);
        auto it = m_outlines.find(glyph);
        if (it != m_outlines.end()) {
            if (!it->second) throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
            return it->second;
        }
    }
    shared_ptr<CGlyphOutline> outline = makeObject<CGlyphOutline>();
    {
        CKPLLock lock(m_ftLock);
        loadForOutline(glyph, true);
        FT_Face face = requireFace();
        // Undoes the 128 of requestOutlineSize and the units per em: with 2048 units per em, a
        // point at 2048 is loaded as 262144 and comes out as 1.0.
        const double scale = 1.0 / (128.0 * double(face->units_per_EM ? face->units_per_EM : 1000));
        if (face->glyph->format == FT_GLYPH_FORMAT_OUTLINE) convertOutline(face->glyph->outline, scale, *outline);
    }
    CSpin spin(m_outlineLock);
    m_outlines[glyph] = outline;
    return outline;
}

// Builds a path node from an outline, one path figure per contour, filled by the nonzero rule.
// Segments and figures are made immutable before they are added, and a failed creation throws, so
// the result is never null. It uses no face and needs no lock.
shared_ptr<IDOMPathNode> outlinePathNode(IKPLClassFactory* factory, const CGlyphOutline& outline) {
    DOMFigureVector figures;
    for (const CGlyphOutline::Figure& fig : outline.figures) {
        DOMSegmentVector segments;
        for (const CGlyphOutline::Segment& seg : fig.segments) {
            DOMPointVector points;
            points.reserve(uint32_t(seg.points.size()));
            for (const auto& p : seg.points) points.push_back(p);
            shared_ptr<IDOMPathSegment> made;
            switch (seg.kind) {
                case CGlyphOutline::kLine: made = IDOMPolyLineSegment::create(factory, true, points); break;
                case CGlyphOutline::kCubic: made = IDOMPolyBezierSegment::create(factory, true, points); break;
                case CGlyphOutline::kQuadratic:
                    made = IDOMPolyQuadraticBezierSegment::create(factory, true, points);
                    break;
            }
            if (!made) throwKPLError(KPL_ERR_OUT_OF_MEMORY, kPlace, __LINE__);
            made->makeImmutable();
            segments.push_back(made);
        }
        shared_ptr<IDOMPathFigure> figure = IDOMPathFigure::create(factory, fig.start, true, true, segments);
        if (!figure) throwKPLError(KPL_ERR_OUT_OF_MEMORY, kPlace, __LINE__);
        figure->makeImmutable();
        figures.push_back(figure);
    }
    shared_ptr<IDOMPathGeometry> geometry =
        IDOMPathGeometry::create(factory, figures, CTransformMatrix<double>(), eDOMFillNonZero);
    if (!geometry) throwKPLError(KPL_ERR_OUT_OF_MEMORY, kPlace, __LINE__);
    IDOMPathNode::Data d;
    d.geometry = geometry;
    shared_ptr<IDOMPathNode> path = createInstance<IDOMPathNode>(factory, DOMClassID::CDOMPathNode, &d);
    if (!path) throwKPLError(KPL_ERR_OUT_OF_MEMORY, kPlace, __LINE__);
    return path;
}

shared_ptr<IDOMPathNode> CFreeTypeFace::getGlyphOutline(uint16_t glyph) {
    {
        // m_outlineLock guards both m_paths and m_outlines. This scope must end before
        // getGlyphOutlineData, which takes the same lock.
        CSpin spin(m_outlineLock);
        auto it = m_paths.find(glyph);
        if (it != m_paths.end()) return it->second;
    }
    shared_ptr<const CGlyphOutline> outline = getGlyphOutlineData(glyph);
    shared_ptr<IDOMPathNode> path = outlinePathNode(m_factory, *outline);
    CSpin spin(m_outlineLock);
    m_paths[glyph] = path;
    return path;
}

bool CFreeTypeFace::canHintGlyph(uint16_t glyph) {
    CKPLLock lock(m_ftLock);
    // m_hinting has no spin lock of its own: it is read and written under m_ftLock, which is
    // therefore taken even for a stored answer.
    auto it = m_hinting.find(glyph);
    if (it != m_hinting.end()) return it->second;
    {
        CSpin spin(m_outlineLock);
        auto o = m_outlines.find(glyph);
        if (o != m_outlines.end()) {
            if (!o->second) throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
            m_hinting[glyph] = true;
            return true;
        }
    }
    requestOutlineSize();
    FT_Face face = requireFace();
    bool hinted = true;
    if (FT_Load_Glyph(face, glyph, kOutlineHinted) != 0) {
        if (FT_Load_Glyph(face, glyph, kOutlineUnhinted) != 0) throwKPLError(kFontError, kPlace, __LINE__);
        hinted = false;
    }
    m_hinting[glyph] = hinted;
    return hinted;
}

// Renders the glyph at a pixel size, optionally emboldened, and hands out a copy of the stored
// bitmap. FreeType takes whole pixels, so 12.5 is rendered as 12, though the two sizes have
// separate table entries.
void CFreeTypeFace::getGlyphBitmap(uint16_t glyph, double pixelsX, double pixelsY, double embolden,
                                   CGlyphBitmap& bitmap) {
    if (!m_face || !m_factory || !m_ftLibrary) throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
    uint64_t key = 0;
    hashData64(&glyph, 2, &key);
    hashData64(&pixelsX, 8, &key);
    hashData64(&pixelsY, 8, &key);
    hashData64(&embolden, 8, &key);
    {
        CSpin spin(m_bitmapLock);
        auto it = m_bitmaps.find(key);
        if (it != m_bitmaps.end()) {
            bitmap = it->second;
            return;
        }
    }
    CGlyphBitmap made;
    {
        CKPLLock lock(m_ftLock);
        FT_Face face = requireFace();
        // Written as a negated range test so that NaN fails it too. It also keeps the conversions
        // to FT_UInt in range.
        if (!(pixelsX >= 1 && pixelsX < 65536 && pixelsY >= 1 && pixelsY < 65536))
            throwKPLError(kFontError, kPlace, __LINE__);
        if (FT_Set_Pixel_Sizes(face, FT_UInt(pixelsX), FT_UInt(pixelsY)) != 0)
            throwKPLError(kFontError, kPlace, __LINE__);
        if (FT_Load_Glyph(face, glyph, kBitmapFlags) != 0) throwKPLError(kFontError, kPlace, __LINE__);
        FT_GlyphSlot slot = face->glyph;
        int32_t extra = 0;
        if (embolden > 0 && slot->bitmap.buffer) {
            // Strength in 26.6 units, 64 to a pixel: an embolden of 0.0625 at 32 pixels gives 32 *
            // 8 = 256, that is 4 pixels. A value of 0 or less leaves the bitmap as it is.
            const double e = 128.0 * embolden;
            const FT_Pos sx = FT_Pos(pixelsX * e), sy = FT_Pos(pixelsY * e);
            // The slot must own its bitmap before it is changed, because FreeType may have lent it
            // memory that belongs to something else.
            if (FT_GlyphSlot_Own_Bitmap(slot) != 0 || FT_Bitmap_Embolden(m_ftLibrary, &slot->bitmap, sx, sy) != 0)
                throwKPLError(kFontError, kPlace, __LINE__);
            // Emboldening adds rows, so the top edge is raised by the same whole number of pixels.
            extra = int32_t(sy / 64);
        }
        const FT_Bitmap& b = slot->bitmap;
        made.width = b.width;
        made.rows = b.rows;
        made.left = slot->bitmap_left;
        made.top = slot->bitmap_top + extra;
        const uint32_t pitch = uint32_t(b.pitch < 0 ? -b.pitch : b.pitch);
        // A glyph without pixels, such as a space, leaves data empty but still has its size and
        // position set.
        if (b.buffer && pitch && b.rows) {
            // A negative pitch stores rows bottom first: copy them top first.
            made.data.resize(pitch * b.rows);
            for (uint32_t r = 0; r < b.rows; ++r) {
                // With 3 rows and a pitch of -4, row 0 is taken from byte 8 and row 2 from byte 0.
                // Rows keep their full pitch, padding included.
                const unsigned char* row = b.pitch < 0 ? b.buffer + (b.rows - 1 - r) * pitch : b.buffer + r * pitch;
                std::memcpy(made.data.data() + r * pitch, row, pitch);
            }
        }
    }
    CSpin spin(m_bitmapLock);
    m_bitmaps[key] = made;
    bitmap = made;
}

// Reads the PostScript and full names from the font's name records. Only Mac Roman English and
// Windows Unicode US English records count, and for each name the first one that is not empty
// wins.
void CFreeTypeFace::getNames(KPLSysString& postScriptName, KPLSysString& fullName) {
    CKPLLock lock(m_ftLock);
    FT_Face face = requireFace();
    postScriptName.clear();
    fullName.clear();
    const FT_UInt count = FT_Get_Sfnt_Name_Count(face);
    for (FT_UInt i = 0; i < count; ++i) {
        FT_SfntName name;
        if (FT_Get_Sfnt_Name(face, i, &name) != 0) throwKPLError(kFontError, kPlace, __LINE__);
        KPLSysString text;
        if (name.platform_id == 1 && name.encoding_id == 0 && name.language_id == 0) {
            text.assign(reinterpret_cast<const char*>(name.string), name.string_len);
        } else if (name.platform_id == 3 && name.encoding_id == 1 && name.language_id == 1033) {
            KPLString wide;
            // Windows names are UTF-16; a record that does not convert is skipped so that a later
            // one can supply the name.
            if (!convertUTF16BytesToKPLString(name.string, name.string_len, wide)) continue;
            text = toUTF8SysString(wide);
        } else {
            continue;
        }
        if (name.name_id == 6 && postScriptName.empty()) postScriptName = text;
        if (name.name_id == 4 && fullName.empty()) fullName = text;
    }
    // Without a full name, family and style are joined with no space: "Sans" and "Bold" give
    // "SansBold". A face that has neither is an error.
    if (fullName.empty()) {
        if (!face->family_name && !face->style_name) throwKPLError(kFontError, kPlace, __LINE__);
        if (face->family_name) fullName += face->family_name;
        if (face->style_name) fullName += face->style_name;
    }
    // With no name records at all, FreeType may still know a PostScript name from the font's own
    // format.
    if (count == 0) {
        const char* ps = FT_Get_Postscript_Name(face);
        if (ps) postScriptName = ps;
    }
    // Must come last, once fullName has had its own fallback.
    if (postScriptName.empty()) postScriptName = fullName;
}

}  // namespace KPL
