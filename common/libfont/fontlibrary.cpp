/*
 * Answers questions about fonts (metrics, outlines, bitmaps, names) for a font source and face
 * index, and turns a glyph run into one record per glyph. The queries go through findFace, which
 * returns a cached CFace or makes one, and hand the call on to that face. Glyph runs go through
 * CRunFlattener: makeFlattenedGlyphsFromNode keeps its records, validateGlyphs wants just its
 * errors, and getGlyphsBounds joins the records into one rectangle. Where two locks are needed,
 * m_createLock is taken before m_ftLock.
 */
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "domfont.h"
#include "dompath.h"
#include "fontlibraryimpl.h"
#include "kplerror.h"
#include "kplhash.h"
#include "kplnumbers.h"
#include "type3fontface.h"

namespace KPL {

namespace {

constexpr const char* kPlace = "common\\libfont\\fontlibrary";
constexpr int kFontError = KPL_ERR_FONT_PROCESSING;
// Malformed indices give this code in both uses of the flattener; a null font gives it when
// validating and kFontError when flattening.
constexpr int kBadGlyphs = KPL_ERR_INVALID_GLYPHS;

// Has no setter, so one object can be handed to many holders; getGlyphName relies on that.
class CDOMGlyphName : public IDOMGlyphName {
public:
    explicit CDOMGlyphName(const KPLSysString& name) : m_name(name) {}
    const KPLSysString& getName() const override { return m_name; }

private:
    KPLSysString m_name;
};

}  // namespace

shared_ptr<IKPLObject> createFontLibrary(const CClassParams*, IKPLClassFactory* factory) {
    if (!factory) {
        reportWarningMessage("KPL::createFontLibrary", "Could not set factory!");
        return nullptr;
    }
    return makeObject<CFontLibrary>(factory);
}

void registerFontLibrary(IKPLClassFactory* factory) {
    if (!factory) return;
    factory->registerClass(IFontLibrary::classID, &createFontLibrary);
    // Shared, so that users of one factory meet in the same face cache and name table.
    factory->registerSharedClass(IFontLibrary::classID);
}

CFontLibrary::CFontLibrary(IKPLClassFactory* factory) : m_factory(factory) {
    if (FT_Init_FreeType(&m_ft) != 0) {
        // The destructor does not run when a constructor throws, so nothing may be left here that
        // needs releasing.
        m_ft = nullptr;
        reportWarningMessage("KPL::CFontLibrary::CFontLibrary", "Could not initialise font library!");
        throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
    }
    // findFace adds each face at cost 1, so this limit of 20 is in effect a number of faces.
    m_faces.setCostLimit(kFaceCostLimit);
}

CFontLibrary::~CFontLibrary() {
    // Cached faces must go before the FreeType library: FT_Done_FreeType destroys the faces still
    // open in it, and releasing one afterwards would touch freed memory.
    m_faces.clear();
    CKPLLock lock(m_ftLock);
    if (m_ft) FT_Done_FreeType(m_ft);
    m_ft = nullptr;
}

// Drops the cache's own references; a face that a caller still holds lives on until its last
// shared_ptr goes. The glyph names in m_names stay.
void CFontLibrary::flushCaches() { m_faces.clear(); }

uint64_t CFontLibrary::cachedFaceCount() const { return m_faces.getCount(); }

// The source's 64-bit hash seeds a second hash over the face index, so faces 0 and 1 of one
// collection are cached under separate keys. A source that cannot be hashed has no key and is a
// font error.
uint64_t CFontLibrary::faceKey(const shared_ptr<IDOMFontSource>& source, uint32_t index) {
    uint64_t h = 0;
    auto* hashable = dynamic_cast<IDOMHashable*>(source.get());
    if (!hashable || !hashable->computeHash(h)) throwKPLError(kFontError, kPlace, __LINE__);
    uint32_t c = uint32_t(h), b = uint32_t(h >> 32);
    // Both halves go in as seeds and come back as the result, so b and c are changed in place.
    hashLittle2(&index, 4, &c, &b);
    return (uint64_t(b) << 32) | c;
}

// Looks in the cache, then again under m_createLock, and only then builds. The face is cached
// after its initialisation has succeeded; if that throws, nothing is added and the next call tries
// again.
shared_ptr<CFace> CFontLibrary::findFace(const shared_ptr<IDOMFontSource>& source, uint32_t index) {
    if (!source) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    const uint64_t key = faceKey(source, index);
    shared_ptr<CFace> face;
    if (m_faces.find(key, face)) return face;
    CKPLLock create(m_createLock);
    // Another thread may have made this face while we waited for the lock; without the second look
    // it would be built twice.
    if (m_faces.find(key, face)) return face;
    auto* font = dynamic_cast<IDOMFont*>(source.get());
    if (font && font->getFontType() == eDOMFontType3) {
        // A Type 3 font has a single face, so no index but 0 makes sense.
        if (index != 0) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
        shared_ptr<CType3Face> made = makeObject<CType3Face>();
        made->initFromFontSource(source);
        face = made;
    } else {
        // FreeType needs calls that open faces on one FT_Library to be serialised. The Type 3
        // branch makes no use of m_ft and skips the lock.
        CKPLLock lock(m_ftLock);
        if (!m_ft) throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
        shared_ptr<CFreeTypeFace> made = makeObject<CFreeTypeFace>();
        made->initFromFontSource(m_factory, this, m_ft, &m_ftLock, source, index);
        face = made;
    }
    m_faces.add(key, face, 1);
    return face;
}

// Picks what findFace is to key on: the font object itself for Type 3, otherwise the source behind
// the font. The index is passed on unchecked; findFace refuses a nonzero one for Type 3.
shared_ptr<CFace> CFontLibrary::faceOfFont(const shared_ptr<IDOMFont>& font, uint32_t index) {
    if (!font) throwKPLError(kFontError, kPlace, __LINE__);
    shared_ptr<IDOMFontSource> source =
        font->getFontType() == eDOMFontType3 ? shared_ptr<IDOMFontSource>(font) : font->getFontSource();
    return findFace(source, index);
}

uint32_t CFontLibrary::getUnitsPerEm(const shared_ptr<IDOMFontSource>& source, uint32_t index) {
    // The temporary shared_ptr lasts to the end of the statement, so the face survives being
    // dropped from the cache by another thread during the call. The queries below rely on the
    // same.
    return findFace(source, index)->getUnitsPerEm();
}
uint16_t CFontLibrary::getNumGlyphs(const shared_ptr<IDOMFontSource>& source, uint32_t index) {
    return findFace(source, index)->getNumGlyphs();
}
void CFontLibrary::getFontBBox(RectTmpl<int32_t>& box, const shared_ptr<IDOMFontSource>& source, uint32_t index) {
    findFace(source, index)->getFontBBox(box);
}
int32_t CFontLibrary::getLineHeight(const shared_ptr<IDOMFontSource>& source, uint32_t index) {
    return findFace(source, index)->getLineHeight();
}
void CFontLibrary::getAscentDescent(const shared_ptr<IDOMFontSource>& source, uint32_t index, int32_t& ascent,
                                    int32_t& descent) {
    findFace(source, index)->getAscentDescent(ascent, descent);
}
void CFontLibrary::getGlyphMetrics(const shared_ptr<IDOMFontSource>& source, uint32_t index, uint16_t glyph,
                                   IDOMGlyph::Data& record) {
    // Upright metrics only; sideways ones are asked for by CRunFlattener, straight from the face.
    findFace(source, index)->getGlyphMetrics(glyph, false, record);
}
shared_ptr<const CGlyphOutline> CFontLibrary::getGlyphOutlineData(const shared_ptr<IDOMFontSource>& source,
                                                                  uint32_t index, uint16_t glyph) {
    return findFace(source, index)->getGlyphOutlineData(glyph);
}
void CFontLibrary::getGlyphOutline(shared_ptr<IDOMPathNode>& path, const shared_ptr<IDOMFontSource>& source,
                                   uint32_t index, uint16_t glyph) {
    path = findFace(source, index)->getGlyphOutline(glyph);
}
const CGlyphBitmap& CFontLibrary::getGlyphBitmap(const shared_ptr<IDOMFontSource>& source, uint32_t index,
                                                 uint16_t glyph, double pixelsX, double pixelsY, double embolden,
                                                 CGlyphBitmap& bitmap) {
    findFace(source, index)->getGlyphBitmap(glyph, pixelsX, pixelsY, embolden, bitmap);
    // Returns the caller's own bitmap, so the reference lives no longer than that object.
    return bitmap;
}
bool CFontLibrary::hasGlyphNames(const shared_ptr<IDOMFontSource>& source, uint32_t index) {
    return findFace(source, index)->hasGlyphNames();
}
void CFontLibrary::getFaceNames(const shared_ptr<IDOMFontSource>& source, KPLSysString& postScriptName,
                                KPLSysString& fullName, uint32_t index) {
    findFace(source, index)->getNames(postScriptName, fullName);
}
uint16_t CFontLibrary::getGlyphIndexForUnicode(const shared_ptr<IDOMFont>& font, uint32_t index, uint32_t code) {
    // Checked here to report a bad argument; faceOfFont would report a font error instead.
    if (!font) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    return faceOfFont(font, index)->getGlyphIndex(code);
}
bool CFontLibrary::canHintGlyph(const shared_ptr<IDOMFontSource>& source, uint32_t index, uint16_t glyph) {
    return findFace(source, index)->canHintGlyph(glyph);
}

// Interns names: equal strings give the same object for as long as the library lives, since
// m_names is not trimmed. It has a lock of its own, so naming does not wait for a face being
// built.
shared_ptr<IDOMGlyphName> CFontLibrary::getGlyphName(const KPLSysString& name) {
    CKPLLock lock(m_nameLock);
    auto it = m_names.find(name);
    if (it != m_names.end()) return it->second;
    shared_ptr<IDOMGlyphName> made = makeObject<CDOMGlyphName>(name);
    m_names.emplace(name, made);
    return made;
}

// --- Glyph runs --------------------------------------------------------------------

namespace {

// The parts of a glyph run that flattening needs, filled either from a DOM node or from plain
// data, so both uses share one parser.
struct RunInput {
    shared_ptr<IDOMFont> font;
    uint32_t faceIndex = 0;
    bool rightToLeft = false;
    KPLString unicode;
    int32_t simulations = 0;
    bool sideways = false;
    KPLSysString indices;
};

// Walks the indices string and the text of one run side by side and writes the glyph records. It
// keeps a reference to the RunInput and raw pointers into its indices, so the run must outlive it
// and stay unchanged.
class CRunFlattener {
public:
    CRunFlattener(CFontLibrary& library, const RunInput& run, bool validating)
        : m_library(library), m_run(run), m_validating(validating),
          m_fn(validating ? "KPL::CFontLibrary::validateGlyphs" : "KPL::CFontLibrary::makeFlattenedGlyphsFromNode") {}

    void run(DOMGlyphDataVector& records) {
        if (!m_run.font) throwKPLError(m_validating ? kBadGlyphs : kFontError, kPlace, __LINE__);
        // Held in a member for the whole run, so a flushed cache cannot take the face away between
        // two glyphs.
        m_face = m_library.faceOfFont(m_run.font, m_run.faceIndex);
        if (!convertKPLStringToU32String(m_run.unicode, m_text)) throwKPLError(KPL_ERR_INVALID_UNICODE, kPlace, __LINE__);
        const uint32_t totalUnits = uint32_t(m_run.unicode.size());
        // Bit 1 asks for bold and bit 0 for italic; 3 asks for both.
        m_bold = (m_run.simulations & 2) != 0;
        m_italic = (m_run.simulations & 1) != 0;
        records.clear();
        records.reserve(uint32_t(m_text.size()));
        const char* s = m_run.indices.c_str();
        m_p = s;
        m_end = s + m_run.indices.size();
        size_t text = 0;
        uint32_t consumedUnits = 0;
        // Goes on until both are used up. With text "AB" and indices "36;", the first record is
        // glyph 36 and the second is looked up from B, as no entry is left for it.
        while (m_p < m_end || text < m_text.size()) {
            if (m_validating && m_p < m_end && !m_text.empty() && consumedUnits > totalUnits)
                throwKPLError(kBadGlyphs, kPlace, __LINE__);
            if (m_p < m_end && *m_p == '(') {
                long n = 0, m = 1;
                readClusterMap(n, m);
                U32String cluster;
                if (text < m_text.size()) {
                    long covered = 0;
                    // n counts UTF-16 units while m_text holds code points, so one above 0xFFFF
                    // counts as 2: "(2:1)" covers either two ordinary characters or one such
                    // character. Running out of text inside the cluster is an error.
                    while (covered < n) {
                        if (text >= m_text.size() || m_text[text] == 0) throwKPLError(kBadGlyphs, kPlace, __LINE__);
                        const uint32_t units = m_text[text] > 0xFFFF ? 2 : 1;
                        covered += units;
                        consumedUnits += units;
                        cluster.push_back(m_text[text++]);
                    }
                    // Zero was refused by readClusterMap, so this is a negative count: its
                    // characters are consumed and yield no glyph.
                    if (m < 1) continue;
                } else if (m != 1) {
                    reportWarningMessage(m_fn, "XPS cluster map has multiple glyphs and no unicode");
                    throwKPLError(kBadGlyphs, kPlace, __LINE__);
                }
                for (long g = 0; g < m; ++g) {
                    IDOMGlyph::Data record = freshRecord();
                    // No fallback character inside a cluster, so each of its entries must state
                    // its glyph index.
                    readEntry(record, nullptr);
                    // The text is attached only when one glyph stands for the whole cluster; with
                    // several glyphs there is no telling which character belongs to which, and
                    // their unicode stays empty.
                    if (m == 1 && !cluster.empty()) record.unicode = cluster;
                    records.push_back(record);
                }
                continue;
            }
            IDOMGlyph::Data record = freshRecord();
            // Points into m_text, which does not change during the loop. It is null past the end
            // of the text, where an entry without an index is an error.
            const char32_t* fallback = text < m_text.size() ? &m_text[text] : nullptr;
            readEntry(record, fallback);
            if (fallback) {
                record.unicode.assign(1, *fallback);
                consumedUnits += *fallback > 0xFFFF ? 2 : 1;
                ++text;
            }
            records.push_back(record);
        }
    }

private:
    static IDOMGlyph::Data freshRecord() {
        IDOMGlyph::Data r;
        // Negative width and height mark an empty rectangle, which differs from a box of zero
        // size.
        r.bounds = RectTmpl<double>(0, 0, -1, -1);
        return r;
    }

    // "(" n ")" or "(" n ":" m ")".
    void readClusterMap(long& n, long& m) {
        // On entry m_p is at "(", on return just past ")". "(2:3)" gives n 2 and m 3, "(2)" gives
        // n 2 and m 1; a missing or zero count throws. strtol may run up to m_end because the
        // string ends in a NUL there.
        ++m_p;
        char* after = nullptr;
        n = std::strtol(m_p, &after, 10);
        if (after == m_p) n = 0;
        m_p = after;
        if (n == 0) throwKPLError(kBadGlyphs, kPlace, __LINE__);
        m = 1;
        if (m_p < m_end && *m_p == ':') {
            ++m_p;
            m = std::strtol(m_p, &after, 10);
            if (after == m_p) m = 0;
            m_p = after;
            if (m == 0 || m_p >= m_end || *m_p != ')') throwKPLError(kBadGlyphs, kPlace, __LINE__);
        } else if (m_p >= m_end || *m_p != ')') {
            throwKPLError(kBadGlyphs, kPlace, __LINE__);
        }
        ++m_p;
    }

    bool at(char c) const { return m_p < m_end && *m_p == c; }
    void skipComma() {
        if (at(',')) ++m_p;
    }
    // On failure neither m_p nor value changes, so the caller can treat the field as absent. An
    // empty field, at "," or ";", counts as absent.
    bool readNumber(double& value) {
        if (m_p >= m_end || *m_p == ';' || *m_p == ',') return false;
        const char* after = nullptr;
        const double v = kplStrtod(m_p, &after);
        if (!after || after == m_p || after > m_end) return false;
        m_p = after;
        value = v;
        return true;
    }

    // Reads index, advance, u offset and v offset, each optional, and moves past the closing ";".
    // "36,50,10,-20;" gives glyph 36, advance 0.5 and offsets 0.1 and -0.2, as the numbers are
    // hundredths of an em. In "36,,10;" the advance is empty, so the font's own stays and 10
    // becomes the u offset.
    void readEntry(IDOMGlyph::Data& record, const char32_t* fallback) {
        bool haveIndex = false;
        uint16_t index = 0;
        if (at(',')) {
            ++m_p;
        } else if (m_p < m_end && *m_p != ';') {
            char* after = nullptr;
            const long v = std::strtol(m_p, &after, 10);
            if (after != m_p && after <= m_end) {
                index = uint16_t(v);
                haveIndex = true;
                m_p = after;
                skipComma();
            }
        }
        if (!haveIndex) {
            if (!fallback) throwKPLError(kBadGlyphs, kPlace, __LINE__);
            index = m_face->getGlyphIndex(uint32_t(*fallback));
        }
        // Must come before the remaining fields: it fills the record with the font's values, which
        // those fields then replace or add to.
        m_face->getGlyphMetrics(index, m_run.sideways, record);
        // Kept apart from record.advance, which the entry may replace; the right-to-left step
        // needs the glyph's own width.
        const double fontAdvance = record.fontAdvance;
        double v = 0;
        bool advanceRead = false;
        if (at(',')) {
            ++m_p;
        } else if (readNumber(v)) {
            record.advance = v / 100;
            record.isAdjusted = true;
            advanceRead = true;
            skipComma();
        }
        // Emboldened glyphs are wider, but an advance stated in the entry is taken as final.
        if (m_bold && !advanceRead) {
            record.advance += 0.02;
            record.isAdjusted = true;
        }
        if (at(',')) {
            ++m_p;
        } else if (!at(';') && readNumber(v)) {
            record.uOffset += v / 100;
            skipComma();
        }
        if (!at(';')) {
            if (at(',')) {
                ++m_p;
            } else if (readNumber(v)) {
                record.vOffset += v / 100;
                skipComma();
            }
        }
        // The box grows 0.02 em to the right and 0.02 em both above and below. This precedes the
        // slant, which then works on the enlarged box.
        if (m_bold) {
            record.bounds.width += 0.02;
            record.bounds.height += 0.04;
            record.bounds.y -= 0.02;
        }
        if (m_italic) {
            // The angle is 20 degrees in radians, so t is about 0.364.
            const double t = std::tan(0.34906585);
            RectTmpl<double>& b = record.bounds;
            if (m_run.sideways) {
                const double sh = -b.y * t;
                b.width += sh;
                b.x -= sh / 2;
            } else {
                // y runs downwards from the baseline, so y + height is the part below it, which
                // leans left while the top leans right. With y -0.7 and height 0.9, k is 0.2 *
                // 0.364 = 0.073: x moves left by that, and the width grows by 0.9 * 0.364 = 0.328.
                const double k = (b.y + b.height) * t;
                b.width = b.width - b.y * t + k;
                b.x -= k;
            }
        }
        // The pen moves left, so the glyph is set back by its own width and the advances change
        // sign. Font advance 0.6, u offset 0.1 and advance 0.5 become offset -0.7 and advance
        // -0.5.
        if (m_run.rightToLeft) {
            record.uOffset = -record.uOffset - fontAdvance;
            record.vOffset -= record.advanceY;
            record.advance = -record.advance;
            record.advanceY = -record.advanceY;
            record.fontAdvance = -record.fontAdvance;
            record.isAdjusted = true;
        }
        while (m_p < m_end && *m_p != ';') ++m_p;
        // Whatever the fields above did not read has been skipped, so the next entry starts right
        // after the semicolon.
        if (m_p < m_end) ++m_p;
    }

    CFontLibrary& m_library;
    const RunInput& m_run;
    bool m_validating;
    const char* m_fn;
    shared_ptr<CFace> m_face;
    U32String m_text;
    bool m_bold = false, m_italic = false;
    const char* m_p = nullptr;
    const char* m_end = nullptr;
};

RunInput inputOf(const IDOMGlyphs& g) {
    RunInput r;
    r.font = g.getFont();
    r.faceIndex = uint32_t(g.getFontIndex());
    // Odd bidi levels are right to left, even ones left to right.
    r.rightToLeft = (g.getBidiLevel() & 1) != 0;
    r.unicode = g.getUnicodeString();
    r.simulations = g.getStyleSimulations();
    r.sideways = g.getIsSideways() != 0;
    r.indices = g.getIndices();
    return r;
}

}  // namespace

void CFontLibrary::makeFlattenedGlyphsFromNode(const IDOMGlyphs& glyphs, DOMGlyphDataVector& records) {
    RunInput run;
    // Only reading the node is guarded: a bad-glyphs error raised there is turned into a font
    // error, while the same error from the flattener below reaches the caller unchanged.
    try {
        run = inputOf(glyphs);
    } catch (const IKPLError& e) {
        if (e.getErrorCode() == kBadGlyphs) throwKPLError(kFontError, kPlace, __LINE__);  // no font
        throw;
    }
    CRunFlattener(*this, run, false).run(records);
}

// Validates by doing the real work: the run is flattened with glyph lookup and metrics, and the
// records are thrown away. Returning without an exception means the run is valid.
void CFontLibrary::validateGlyphs(const IDOMGlyphs::Data& d) {
    RunInput run;
    run.font = d.font;
    run.faceIndex = uint32_t(d.fontIndex);
    run.rightToLeft = (d.bidiLevel & 1) != 0;
    run.unicode = d.unicodeString;
    run.simulations = d.styleSimulations;
    run.sideways = d.sideways != 0;
    run.indices = d.indices;
    DOMGlyphDataVector records;
    CRunFlattener(*this, run, true).run(records);
}

// Places each glyph's em-unit box at the pen and unites the boxes. An empty run gives the empty
// rectangle, before clip and transform.
RectTmpl<double> CFontLibrary::getGlyphsBounds(const IDOMGlyphs& glyphs, bool applyTransform, bool applyClip) {
    RectTmpl<double> result(0, 0, -1, -1);
    const double s = glyphs.getFontRenderingEmSize();
    const double ox = glyphs.getOriginX(), oy = glyphs.getOriginY();
    DOMGlyphDataVector records;
    makeFlattenedGlyphsFromNode(glyphs, records);
    double pen = ox;
    for (const IDOMGlyph::Data& g : records) {
        // Offsets scale with the em size, the pen does not: at size 10, with x 0.05, u offset 0.1
        // and pen 100, the box starts at 101.5. The v offset is subtracted because it points up
        // while y runs down.
        const RectTmpl<double> box((g.bounds.x + g.uOffset) * s + pen, (g.bounds.y - g.vOffset) * s + oy,
                                   g.bounds.width * s, g.bounds.height * s);
        // Until a non-empty box turns up, each one simply replaces the last, so leading blanks do
        // not stretch the result.
        if (result.isEmpty())
            result = box;
        else if (!box.isEmpty() && !result.contains(box))
            result.unionRect(box);
        pen += s * g.advance;
    }
    // Clipping comes before the transform, so the clip is taken in the run's own coordinates.
    if (applyClip) {
        if (shared_ptr<IDOMPathGeometry> clip = glyphs.getClip()) {
            RectTmpl<double> c = RectTmpl<double>::emptyRect();
            clip->getBounds(c, true);
            result.intersect(c);
        }
    }
    if (applyTransform) glyphs.getTransform().transformRect(result);
    return result;
}

}  // namespace KPL
