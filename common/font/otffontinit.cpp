// Initialising the mergeable font from a DOM OpenType font: tables, glyphs
// and the vertical and half-width substitutions of GSUB.
#include <algorithm>

#include "kplerror.h"
#include "kplsession.h"
#include "otffont.h"
#include "pdfobjects.h"

namespace KPL {

namespace {

constexpr const char* kPlace = "common/font/otffont";
constexpr const char* kInit = "KPL::COTFFont::initFromOpenTypeFont";

[[noreturn]] void fontError(int line) { throwKPLError(KPL_ERR_FONT_PROCESSING, kPlace, line); }

// Throws on both paths, so code after a call may assume the check passed. A null message means no
// warning is reported here, for cases where the caller has already reported its own.
[[noreturn]] void fail(const char* message, int line) {
    if (message) reportWarningMessage(kInit, message);
    throwKPLError(KPL_ERR_FONT_PROCESSING, kPlace, line);
}

// Ownership passes in and back out, so a member is assigned only once its table has unpacked. If
// unpacking fails, fail() throws, the half-read table is destroyed with the argument and the
// member keeps its earlier value.
template <class T>
std::unique_ptr<T> unpackInto(std::unique_ptr<T> table, Font::TTBlobTable& blob, const char* message,
                              int line) {
    if (!table->unpack(0, blob.data(), blob.size())) fail(message, line);
    return table;
}

}  // namespace

// Null means the table is absent or its size is refused, and the caller decides whether that ends
// the load. A table that is present but cannot be copied throws instead.
std::unique_ptr<Font::TTBlobTable> COTFFont::getTable(const shared_ptr<IFontOpenTypeTableAccessor>& accessor,
                                                      uint32_t tag) {
    constexpr const char* fn = "KPL::COTFFont::getTable";
    if (!accessor) {
        reportWarningMessage(fn, "No accessor?");
        return nullptr;
    }
    if (!accessor->hasTable(tag)) return nullptr;
    const uint32_t size = accessor->getTableSize(tag, false);
    // The upper bound keeps the size within the positive range of a signed 32-bit integer:
    // 0x7FFFFFFF passes and 0x80000000 does not. A refused size looks like a missing table to the
    // caller, so it ends the load for head but merely skips GSUB.
    if (size == 0 || size == 0xFFFFFFFF || size > 0x7FFFFFFF) {
        reportWarningMessage(fn, "table size is <= 0");
        return nullptr;
    }
    auto blob = std::make_unique<Font::TTBlobTable>(tag, size);
    if (!blob->data()) {
        reportWarningMessage(fn, "No blob buffer?");
        throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
    }
    // A short copy throws rather than returning null, since null would pass for an absent optional
    // table.
    if (accessor->tableCopy(blob->data(), size, tag, false) != size) {
        reportWarningMessage(fn, "Could not copy table data?");
        throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
    }
    return blob;
}

// The steps depend on one another: the record comes before the result font, maxp before cmap and
// the metrics, the metrics before the glyphs, and the glyphs before cmap pruning and GSUB. The
// fields cleared at the end are still read on the way. A throw leaves the object partly filled;
// create() then returns no font.
void COTFFont::initFromOpenTypeFont(const shared_ptr<ISession>& session, const shared_ptr<IDOMFontOpenType>& source,
                                    bool forceRebuild, uint32_t faceIndex) {
    if (!session || !source) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    m_session = session;
    m_factory = session->getClassFactory();
    if (!m_factory) throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
    m_source = source;

    // The record has to be filled before the first markModified() below, which creates the result
    // font from it.
    m_record = IDOMFontOpenType::Data();
    m_record.embedded = source->isEmbedded();
    m_record.obfuscated = false;
    m_record.name = source->getName();
    m_record.sourceFlag1 = source->getSourceFlag1();
    m_record.sourceFlag2 = source->getSourceFlag2();
    m_record.sourceByte = source->getSourceByte();
    m_record.cidMappingValue = source->getCIDMappingValue();
    if (const CKPLBuffer* bytes = source->getCIDMappingBytes()) m_record.cidMappingBytes = *bytes;
    m_record.documentFontKind = source->getDocumentFontKind();
    m_record.documentDescriptor = source->getDocumentDescriptor();
    shared_ptr<IDOMFontOpenType::CCIDMap> cidMap = source->getCIDMap();
    // An Identity map stays out of the record. The same test in the TrueType branch further down
    // keeps such a font from being treated as CID-keyed.
    if (cidMap && cidMap->ordering != "Identity") m_record.cidMap = cidMap;

    shared_ptr<IFontOpenTypeTableAccessor> accessor = source->getFontOpenTypeTableAccessor(faceIndex);
    // This call is made for its side effect: it creates the result font, so getFont() works even
    // if nothing is ever merged. The flag is then cleared because nothing has changed yet; a later
    // call just sets it again.
    markModified();
    m_modified = false;
    // The source's own program holds every face: another face is written anew.
    if (forceRebuild || faceIndex != 0) markModified();

    std::unique_ptr<Font::TTBlobTable> blob = getTable(accessor, Font::makeTag("head"));
    if (!blob) fail("No head table?", __LINE__);
    m_head = unpackInto(std::make_unique<Font::TTHeadTable>(), *blob, "Could not unpack head table!", __LINE__);
    // The box is held as x, y, width and height, not as two corners. With xMin -50 and xMax 1000
    // it stores -50 and a width of 1050. mergeFont() reads a negative width or height as having no
    // box.
    m_bbox[0] = m_head->xMin;
    m_bbox[1] = m_head->yMin;
    m_bbox[2] = int32_t(m_head->xMax) - m_head->xMin;
    m_bbox[3] = int32_t(m_head->yMax) - m_head->yMin;
    // The extents now live in m_bbox. They are zeroed here because fontsAreCompatible() compares
    // the packed head tables byte for byte, and two subsets with different extents would otherwise
    // never match.
    m_head->xMin = m_head->yMin = m_head->xMax = m_head->yMax = 0;

    if (!(blob = getTable(accessor, Font::makeTag("hhea")))) fail("No hhea table?", __LINE__);
    m_hhea = unpackInto(std::make_unique<Font::TTHheaTable>(), *blob, "Could not unpack hhea table!", __LINE__);
    if (!(blob = getTable(accessor, Font::makeTag("maxp")))) fail("No maxp table?", __LINE__);
    m_maxp = unpackInto(std::make_unique<Font::TTMaxpTable>(), *blob, "Could not unpack maxp table!", __LINE__);
    // A local copy is used from here on, because the field in m_maxp is reset to zero at the end
    // of this method.
    const uint16_t numGlyphs = m_maxp->numGlyphs;

    if (!(blob = getTable(accessor, Font::makeTag("cmap")))) fail("No cmap table?", __LINE__);
    m_cmap = std::make_unique<Font::TTCmapTable>();
    if (!m_cmap->unpack(0, numGlyphs, blob->data(), blob->size())) fail("Could not unpack cmap table!", __LINE__);

    if (!(blob = getTable(accessor, Font::makeTag("name")))) fail("No name table?", __LINE__);
    // The name table is never parsed, just kept as raw bytes for the comparison in
    // fontsAreCompatible().
    m_name = std::move(blob);

    if (!(blob = getTable(accessor, Font::makeTag("OS/2")))) fail("No os2 table?", __LINE__);
    m_os2 = unpackInto(std::make_unique<Font::TTOS2Table>(), *blob, "Could not unpack os2 table!", __LINE__);

    if ((blob = getTable(accessor, Font::makeTag("vhea")))) {
        m_vhea = unpackInto(std::make_unique<Font::TTVheaTable>(), *blob, "Could not unpack vhea table!", __LINE__);
        // This is provisional: the flag is taken back below if the font turns out to have no vmtx
        // table.
        m_hasVertical = true;
    }
    // These three may be null. The compatibility test wants each one present in both fonts or in
    // neither, with the same bytes.
    m_cvt = getTable(accessor, Font::makeTag("cvt "));
    m_fpgm = getTable(accessor, Font::makeTag("fpgm"));
    m_prep = getTable(accessor, Font::makeTag("prep"));

    if ((blob = getTable(accessor, Font::makeTag("post")))) {
        m_post = std::make_unique<Font::TTPostTable>(m_factory);
        if (!m_post->unpack(0, blob->data(), blob->size())) fail(nullptr, __LINE__);
        // Of the post versions, just version 2 sets this flag. collectTrueTypeGlyphs() moves the
        // names onto the glyphs.
        m_hasGlyphNames = m_post->version == Font::TTPostTable::kVersion2;
    }

    // Metrics, one long metric per glyph.
    const uint32_t longMetrics = m_hhea->numberOfHMetrics;
    // At least one long metric is needed as soon as there are glyphs, because the loop below reads
    // entry longMetrics - 1 for the glyphs past the long ones. More long metrics than glyphs would
    // make the count of remaining bearings wrap around.
    if (longMetrics > numGlyphs || (longMetrics == 0 && numGlyphs > 0)) fail("Incorrect number of metrics!", __LINE__);
    if (!(blob = getTable(accessor, Font::makeTag("hmtx")))) fail("No hmtx table?", __LINE__);
    // A long metric takes 4 bytes and each remaining glyph a 2-byte bearing, so the need is 4L +
    // 2(n - L) = 2(L + n). With 3 long metrics and 5 glyphs that is 12 + 4 = 16 bytes.
    if (blob->size() < 2u * (longMetrics + numGlyphs))
        fail("Incorrect size for hmtx table (going to ignore this one)!", __LINE__);
    Font::TTHmtxTable hmtx(longMetrics, numGlyphs - longMetrics);
    if (!hmtx.unpack(0, blob->data(), blob->size())) fail("Could not unpack hmtx table!", __LINE__);
    std::vector<Metric> horizontal(numGlyphs), vertical;
    for (uint32_t g = 0; g < numGlyphs; ++g) {
        if (g < longMetrics) {
            horizontal[g] = {hmtx.metrics[g].advance, hmtx.metrics[g].bearing};
        } else {
            // Glyphs past the long metrics share the last advance and have a bearing of their own.
            // With 3 long metrics, glyph 4 takes the advance of metrics[2] and the value of
            // bearings[1].
            horizontal[g] = {hmtx.metrics[longMetrics - 1].advance, hmtx.bearings[g - longMetrics]};
        }
    }
    if (m_hasVertical) {
        if ((blob = getTable(accessor, Font::makeTag("vmtx")))) {
            // Unlike the horizontal count, one that is too large is cut down to the number of
            // glyphs: 700 in a font of 500 glyphs is read as 500 long metrics and no extra
            // bearings.
            const uint32_t v = std::min<uint32_t>(m_vhea->numberOfHMetrics, numGlyphs);
            if (v == 0 && numGlyphs > 0) fail("Incorrect number of metrics!", __LINE__);
            if (blob->size() < 2 * v + 2u * numGlyphs) {
                reportWarningMessage(kInit, "Incorrect size for vmtx table (going to ignore this one)!");
                reportWarning(kInit, "Actual %d, calculated %d\n", int(blob->size()), int(2 * v + 2 * numGlyphs));
                fail(nullptr, __LINE__);
            }
            Font::TTVmtxTable vmtx(v, numGlyphs - v);
            if (!vmtx.unpack(0, blob->data(), blob->size())) fail("Could not unpack vmtx table!", __LINE__);
            vertical.resize(numGlyphs);
            for (uint32_t g = 0; g < numGlyphs; ++g) {
                if (g < v)
                    vertical[g] = {vmtx.metrics[g].advance, vmtx.metrics[g].bearing};
                else
                    vertical[g] = {vmtx.metrics[v - 1].advance, vmtx.bearings[g - v]};
            }
        } else {
            // A vhea table without vmtx is dropped, so the flag, m_vhea and the vertical vector
            // agree. setMetrics() indexes that vector whenever the flag is set.
            m_vhea.reset();
            m_hasVertical = false;
        }
    }

    if ((blob = getTable(accessor, Font::makeTag("VORG")))) {
        m_vorg = std::make_unique<Font::TTVORGTable>();
        if (!m_vorg->unpack(0, blob->data(), blob->size())) fail("Could not unpack vorg table!", __LINE__);
    }

    // The presence of this table decides the kind of font. From here on a non-null m_cff means CFF
    // outlines, and glyf and loca are then not looked at.
    if ((blob = getTable(accessor, Font::makeTag("CFF ")))) {
        m_cff = std::make_unique<CCFFFont>(m_factory);
        m_cff->init(TulnOrvo::IPDFString::create(
            std::string_view(reinterpret_cast<const char*>(blob->data()), blob->size()), false, false));
        if (m_cff->isCIDFont()) {
            // These members must be set before the glyphs are collected, because
            // collectCIDCFFGlyphs() reads m_ordering for each glyph.
            m_isCID = true;
            m_registry = m_cff->getRegistry();
            m_ordering = m_cff->getOrdering();
            m_supplement = m_cff->getSupplement();
            collectCIDCFFGlyphs(horizontal, vertical, m_vorg.get());
        } else {
            m_hasGlyphNames = true;
            collectCFFGlyphs(horizontal, vertical, m_vorg.get());
        }
        // The CFF name follows the DOM font's (a font named by its document
        // keeps that name; an unnamed one keeps the CFF's).
        const KPLSysString reported = source->getName();
        std::string_view cffName;
        // The object is declared outside the try block so that it outlives it: cffName is a view
        // that owns no bytes.
        shared_ptr<TulnOrvo::IPDFObject> nameObject;
        try {
            nameObject = m_cff->getFontName();
            cffName = CCFFFont::getObjectBytes(nameObject);
        } catch (const IKPLError& e) {
            // A panic passes through. Another KPL error means the name is unreadable, and dropping
            // the object makes the test below leave the CFF name as it is.
            if (isPanic(e)) throw;
            nameObject.reset();
        }
        if (nameObject && !reported.empty() && cffName != std::string_view(reported.data(), reported.size())) {
            reportWarningMessage(kInit, "Font name does not match CFF name. Fixing...");
            m_cff->setFontName(TulnOrvo::IPDFString::create(std::string_view(reported.data(), reported.size()),
                                                            false, false));
            // The renamed CFF differs from the source's own program, so the font counts as
            // modified before anything is merged.
            markModified();
        }
    } else {
        // A TrueType font becomes CID-keyed solely through a non-Identity map of the DOM font. In
        // that case its glyphs are given CIDs; otherwise they take their names from post.
        if (cidMap && cidMap->ordering != "Identity") {
            m_isCID = true;
            m_registry = std::string(cidMap->registry.data(), cidMap->registry.size());
            m_ordering = std::string(cidMap->ordering.data(), cidMap->ordering.size());
            m_supplement = cidMap->supplement;
        }
        std::unique_ptr<Font::TTBlobTable> glyf = getTable(accessor, Font::makeTag("glyf"));
        if (!glyf) fail("No glyf table??", __LINE__);
        if (!(blob = getTable(accessor, Font::makeTag("loca")))) fail("No loca table??", __LINE__);
        // The format has to be read here, before it is overwritten at the end of the method. A
        // value other than 1 is treated as 0.
        Font::TTLocaTable loca(numGlyphs, m_head->indexToLocFormat == 1 ? 1 : 0);
        if (!loca.unpack(0, blob->data(), blob->size())) fail("Could not unpack loca table!", __LINE__);
        collectTrueTypeGlyphs(horizontal, vertical, *glyf, loca, m_post.get(), m_isCID ? cidMap : nullptr);
    }
    if (m_post) m_post->glyphNames.clear();

    // Codes that lead to no glyph are removed. mergeFont() relies on this: it throws when a code
    // of the other font leads to a glyph with no entry in the glyph map. erase() already returns
    // the next position, so the iterator advances by hand just in the other branch.
    for (auto it = m_cmap->codes.begin(); it != m_cmap->codes.end();) {
        if (it->second >= m_glyphCount || !m_glyphs[it->second])
            it = m_cmap->codes.erase(it);
        else
            ++it;
    }

    // GSUB comes after the glyphs because a substitution is kept only if its target exists and is
    // not empty. An unreadable table costs the font its substitutions but does not end the load.
    if ((blob = getTable(accessor, Font::makeTag("GSUB")))) {
        Font::TTGSUBTable gsub;
        if (!gsub.unpack(0, blob->data(), blob->size())) {
            reportWarningMessage(kInit, "Could not unpack GSUB table. Ignoring.");
        } else {
            try {
                extractSubstitutions(gsub);
            } catch (const IKPLError& e) {
                // A font processing error here is swallowed, and substitutions stored before it
                // stay in place.
                if (e.getErrorCode() != KPL_ERR_FONT_PROCESSING) throw;
            }
        }
    }

    // From now on m_glyphCount holds the number of glyphs. The head fields are set to fixed values
    // so that two fonts differing just in loca format, checksum or dates still pack to equal bytes
    // in the compatibility test.
    m_maxp->numGlyphs = 0;
    m_head->indexToLocFormat = 1;
    m_head->checkSumAdjustment = 0;
    m_head->created = 0;
    m_head->modified = 0;
    m_os2->usFirstCharIndex = 0;
    m_os2->usLastCharIndex = 0;
}

// --- Collecting glyphs -------------------------------------------------------------

int16_t COTFFont::setMetrics(COTFGlyph& glyph, uint32_t i, const std::vector<Metric>& h, const std::vector<Metric>& v,
                             const Font::TTVORGTable* vorg) const {
    // The caller must have checked that i lies within h and, for a vertical font, within v. The
    // return value is the vertical origin: with a default of 880 and an entry of 900 for glyph 5,
    // glyph 5 gets 900 and glyph 6 gets 880. Without vertical metrics or a VORG table it is 0.
    glyph.advance = h[i].advance;
    glyph.leftSideBearing = h[i].bearing;
    glyph.hasVertical = m_hasVertical;
    if (!m_hasVertical) return 0;
    glyph.advanceHeight = v[i].advance;
    glyph.topSideBearing = v[i].bearing;
    if (!vorg) return 0;
    auto it = vorg->origins.find(uint16_t(i));
    return it != vorg->origins.end() ? it->second : vorg->defaultVertOriginY;
}

// Glyph ids follow the order of the CFF, which is what ties glyph i to metric i.
void COTFFont::collectCIDCFFGlyphs(const std::vector<Metric>& h, const std::vector<Metric>& v,
                                   const Font::TTVORGTable* vorg) {
    if (!m_cff || !m_factory) throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
    const uint32_t n = m_cff->getNumGlyphs();
    if (m_hasVertical && v.size() < n) fontError(__LINE__);
    m_glyphs.clear();
    m_glyphs.reserve(n);
    std::vector<uint8_t> charString;
    for (uint32_t i = 0; i < n; ++i) {
        uint16_t cid = 0;
        uint8_t fd = 0;
        m_cff->getGlyphDetails(uint16_t(i), charString, cid, fd);
        if (i >= h.size()) throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
        shared_ptr<CCFFCIDGlyph> glyph = makeObject<CCFFCIDGlyph>();
        glyph->data = charString;
        glyph->fdIndex = fd;
        glyph->identityOrdering = m_ordering == "Identity";
        glyph->cid = cid;
        glyph->vertOriginY = setMetrics(*glyph, i, h, v, vorg);
        // The hash is computed once the glyph is complete, since appendGlyph() files it under that
        // value.
        glyph->computeHash();
        appendGlyph(glyph);
    }
    // The loop throws when the CFF has more glyphs than hmtx; this catches fewer. With 500
    // metrics, a CFF of 502 glyphs fails inside the loop at 500 and one of 498 fails here.
    if (m_glyphCount != h.size()) throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
}

void COTFFont::collectCFFGlyphs(const std::vector<Metric>& h, const std::vector<Metric>& v,
                                const Font::TTVORGTable* vorg) {
    if (!m_cff || !m_factory) throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
    const uint32_t n = m_cff->getNumGlyphs();
    if (m_hasVertical && v.size() < n) fontError(__LINE__);
    m_glyphs.clear();
    m_glyphs.reserve(n);
    std::vector<uint8_t> charString;
    for (uint32_t i = 0; i < n; ++i) {
        shared_ptr<TulnOrvo::IPDFName> name;
        m_cff->getGlyphDetails(uint16_t(i), charString, name);
        // Names are mandatory here, as merging tells the glyphs of a font that is not CID-keyed
        // apart by name.
        if (!name) throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
        if (i >= h.size()) throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
        shared_ptr<CCFFGlyph> glyph = makeObject<CCFFGlyph>();
        glyph->setCharString(charString.data(), uint32_t(charString.size()));
        glyph->setGlyphName(name);
        glyph->vertOriginY = setMetrics(*glyph, i, h, v, vorg);
        glyph->computeHash();
        appendGlyph(glyph);
    }
    if (m_glyphCount != h.size()) throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
}

void COTFFont::collectTrueTypeGlyphs(const std::vector<Metric>& h, const std::vector<Metric>& v,
                                     Font::TTBlobTable& glyf, const Font::TTLocaTable& loca,
                                     const Font::TTPostTable* post,
                                     const shared_ptr<IDOMFontOpenType::CCIDMap>& cidMap) {
    // The count is read from m_maxp, so this has to run before the caller resets the field.
    const uint32_t n = m_maxp->numGlyphs;
    if (!glyf.size()) fontError(__LINE__);
    if (m_hasVertical && v.size() < n) fontError(__LINE__);
    std::map<uint16_t, uint16_t> cidOfGlyph;
    if (cidMap) {
        // The map is turned round from CID to glyph into glyph to CID. emplace() keeps the first
        // entry, so with cidToGlyph {0, 7, 7} glyph 7 gets CID 1, not 2. The bound keeps the
        // narrowing to 16 bits exact.
        for (uint32_t cid = 0; cid < cidMap->cidToGlyph.size() && cid <= 0xFFFF; ++cid)
            cidOfGlyph.emplace(cidMap->cidToGlyph[cid], uint16_t(cid));
    }
    m_glyphs.clear();
    m_glyphs.reserve(n);
    for (uint32_t i = 0; i < n; ++i) {
        // The table holds one offset more than there are glyphs, and glyph i ends where the next
        // begins. Offsets 0, 120, 120 give glyph 0 its 120 bytes and leave glyph 1 empty. The
        // check below must precede the pointer arithmetic on glyf.
        const uint32_t start = loca.offsets[i], end = loca.offsets[i + 1];
        if (end < start || end > glyf.size()) fontError(__LINE__);
        shared_ptr<CTTFGlyph> glyph = makeObject<CTTFGlyph>();
        // No VORG table is passed, and the returned origin is dropped: TrueType glyphs store none
        // here.
        setMetrics(*glyph, i, h, v, nullptr);
        if (cidMap) {
            auto it = cidOfGlyph.find(uint16_t(i));
            // A glyph that no CID leads to is left without one; with a CID map its post name is
            // not used either.
            if (it != cidOfGlyph.end()) glyph->setCID(it->second);
        } else if (post && i < post->glyphNames.size()) {
            glyph->setGlyphName(post->glyphNames[i]);
        }
        glyph->setData(glyf.size() ? glyf.data() + start : nullptr, end - start);
        appendGlyph(glyph);
    }
}

// --- Substitutions -------------------------------------------------------------------

void COTFFont::getCombinedLookup(const Font::TTGSUBTable& gsub, const std::vector<uint16_t>& lookups,
                                 Substitutions& into) {
    // Just one form is handled: a feature with one lookup that has one subtable. Other forms are
    // reported and skipped without touching the result, while a lookup index out of range throws.
    if (lookups.size() != 1) {
        reportWarningMessage("KPL::COTFFont::getCombinedLookup", "Single lookups only for now");
        return;
    }
    if (lookups[0] >= gsub.lookups.size()) throwVectorAccessError();
    const Font::TTGSUBTable::CLookupTable& lookup = gsub.lookups[lookups[0]];
    if (lookup.subtables.size() != 1) {
        reportWarningMessage("KPL::COTFFont::getCombinedLookup", "Single lookups only for now");
        return;
    }
    // emplace() leaves an earlier entry alone, so if two features of a script map the same glyph,
    // the first one listed wins.
    for (const auto& [from, to] : lookup.subtables[0]) into.emplace(from, to);
}

// The result rests on priority: tags are tried in list order with DFLT first, and a glyph that
// already has a substitution keeps it. Both maps are rebuilt from nothing.
void COTFFont::extractSubstitutions(const Font::TTGSUBTable& gsub) {
    if (!m_os2) fontError(__LINE__);
    m_vertical.clear();
    m_halfWidth.clear();
    std::vector<uint32_t> tags = {Font::makeTag("DFLT")};
    const auto addTag = [&](uint32_t tag) {
        if (std::find(tags.begin(), tags.end(), tag) == tags.end()) tags.push_back(tag);
    };
    // One set bit of a mask is enough to add its tags. With ranges 0x000A0000, bits 17 and 19 are
    // set and the list becomes DFLT, kana, hani, hang, jamo; the second hani is dropped by addTag.
    const uint32_t ranges = m_os2->ulCodePageRange1;
    if (ranges & 0x00020000) addTag(Font::makeTag("kana")), addTag(Font::makeTag("hani"));
    if (ranges & 0x00081000) addTag(Font::makeTag("hang")), addTag(Font::makeTag("jamo")), addTag(Font::makeTag("hani"));
    if (ranges & 0x00140000) addTag(Font::makeTag("hani"));
    const uint32_t vert = Font::makeTag("vert"), hwid = Font::makeTag("hwid");
    for (uint32_t tag : tags) {
        for (const Font::TTGSUBTable::CScript& script : gsub.scripts) {
            if (script.tag != tag) continue;
            // A matching script without a default language system ends the search for this tag,
            // and the next tag is tried.
            if (!script.hasDefault) break;
            Substitutions v, w;
            for (uint16_t f : script.defaultLangSys.featureIndices) {
                if (f >= gsub.features.size()) throwVectorAccessError();
                const Font::TTGSUBTable::CFeature& feature = gsub.features[f];
                if (feature.tag == vert) getCombinedLookup(gsub, feature.lookupIndices, v);
                if (feature.tag == hwid) getCombinedLookup(gsub, feature.lookupIndices, w);
            }
            // An entry whose target is missing or empty is not stored, which leaves room for a
            // later tag. If DFLT maps 10 to an empty glyph and kana maps 10 to a drawn glyph 60,
            // the result is 10 to 60; had the first target been drawn, it would have stayed.
            const auto keep = [this](Substitutions& into, const Substitutions& found) {
                for (const auto& [from, to] : found)
                    if (!into.count(from) && to < m_glyphCount && m_glyphs[to] && !m_glyphs[to]->isEmpty())
                        into[from] = to;
            };
            keep(m_vertical, v);
            keep(m_halfWidth, w);
        }
    }
}

}  // namespace KPL
