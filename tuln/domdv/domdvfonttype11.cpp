// CID fonts of TrueType outlines rebuilt: the program's tables but cmap and
// name (post only at version 3.0, OS/2 set aside; loca, glyf, head and maxp
// required), then a cmap of the CIDs' characters, OS/2, name and post. A
// substitute (the face standing in for an unembedded font) first takes the
// face's own glyph of each CID's character when the font is Identity-H, and
// afterwards is expanded to 65535 glyphs (Identity ordering: every glyph
// index a CID can be) or compacted to the glyphs its CIDs reach (any other
// ordering), each once per content in the root object's caches.
#include <algorithm>
#include <set>

#include "domdvdevice.h"
#include "domdvfontcommon.h"
#include "domdvfontkinds.h"
#include "fontprivate.h"
#include "domdvfontsfnts.h"
#include "domdvtruetype.h"
#include "kplerror.h"
#include "kplhash.h"
#include "kplsession.h"
#include "kplstreamclasses.h"

namespace TulnOrvo {

using namespace KPL;
using namespace KPL::Font;

namespace {

constexpr const char* kPlace = "tuln\\domdv\\domdvfonttype11";

[[noreturn]] void fail(int code, int line) { throwKPLError(code, kPlace, line); }
[[noreturn]] void general(const char* text, int line) {
    throwKPLErrorWithMessage(KPL_ERR_GENERAL, kPlace, line, text);
}

shared_ptr<IKPLObject> makeCaches(const CClassParams*, IKPLClassFactory*) {
    return makeObject<CDomDvSubstituteCaches>();
}

// A reader of its own over a cached stream.
shared_ptr<IRAInputStream> cloneOf(CDomDvSubstituteCaches& caches, const shared_ptr<IRAInputStream>& stream,
                                   IKPLClassFactory* factory) {
    std::lock_guard<std::mutex> l(caches.cloneLock);
    shared_ptr<IKPLObject> copy;
    if (!stream || !stream->clone(copy, factory) || !copy) fail(KPL_ERR_UNDEFINED, __LINE__);
    shared_ptr<IRAInputStream> ra = objectCast<IRAInputStream>(std::move(copy));
    if (!ra) fail(KPL_ERR_UNDEFINED, __LINE__);
    return ra;
}

uint64_t contentHash(const shared_ptr<IRAInputStream>& package, IKPLClassFactory* factory) {
    shared_ptr<IKPLObject> copy;
    if (!package->clone(copy, factory) || !copy) fail(KPL_ERR_UNDEFINED, __LINE__);
    shared_ptr<IRAInputStream> ra = objectCast<IRAInputStream>(std::move(copy));
    if (!ra) fail(KPL_ERR_UNDEFINED, __LINE__);
    uint64_t hash = 0;
    if (!ra->computeHash(hash)) general("Internal Error: Failed to hash substitute Type 11 font", __LINE__);
    return hash;
}

// The compacted-font key: the CID vector's bytes (little-endian, padded to
// whole words) hashed from the content hash; a font compacted without its
// CIDs renumbered is another font, and gets another key.
uint64_t compactedKey(uint64_t content, const std::vector<uint16_t>& cidToGlyph, bool renumbered) {
    // Complementing separates the two variants even when the map is empty and nothing more is
    // hashed.
    if (!renumbered) content = ~content;
    if (cidToGlyph.empty()) return content;
    // Three entries are 6 bytes, padded to 8 with zeros.
    std::vector<uint8_t> bytes((cidToGlyph.size() * 2 + 3) & ~size_t(3), 0);
    for (size_t i = 0; i < cidToGlyph.size(); ++i) {
        bytes[2 * i] = uint8_t(cidToGlyph[i]);
        bytes[2 * i + 1] = uint8_t(cidToGlyph[i] >> 8);
    }
    uint32_t c = uint32_t(content), b = uint32_t(content >> 32);
    hashLittle2(bytes.data(), bytes.size(), &c, &b);
    return uint64_t(b) << 32 | c;
}

CKPLVector<uint16_t> kplVector(const std::vector<uint16_t>& v) {
    CKPLVector<uint16_t> out;
    out.resize(uint32_t(v.size()));
    for (size_t i = 0; i < v.size(); ++i) out[uint32_t(i)] = v[i];
    return out;
}

shared_ptr<IRAInputStream> streamOf(const shared_ptr<IDOMFontOpenType>& font, IKPLClassFactory* factory) {
    shared_ptr<IInputStream> s = font ? font->getFontStream() : nullptr;
    if (!s) fail(KPL_ERR_UNDEFINED, __LINE__);
    return makeRandomAccessStream(factory, s);
}

// New CIDs past the font's map reach the glyphs the expansion added; the
// face's own glyphs they would hit by number are not theirs.
void extendToExpanded(std::vector<uint16_t>& cidToGlyph, uint32_t faceGlyphs) {
    const size_t from = cidToGlyph.size();
    // CIDs the map already holds stay as they are. With a map of 3 entries and a face of 10
    // glyphs, CIDs 3 to 9 go to glyph 0 and 10 to 65534 to the glyph of their own number.
    if (from >= 0xFFFF) return;
    cidToGlyph.resize(0xFFFF, 0);
    for (size_t i = from; i < 0xFFFF; ++i) cidToGlyph[i] = i >= faceGlyphs ? uint16_t(i) : 0;
}

}  // namespace

shared_ptr<CDomDvSubstituteCaches> CDomDvSubstituteCaches::of(IKPLClassFactory* factory) {
    if (!factory) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    shared_ptr<IKPLObject> made;
    // When no instance is found, the class is registered as shared and asked for again; later
    // calls get that same object, so fonts built with one factory share their caches.
    if (!factory->getSharedInstance(made, classID)) {
        factory->registerClass(classID, &makeCaches);
        factory->registerSharedClass(classID);
        factory->getSharedInstance(made, classID);
    }
    shared_ptr<CDomDvSubstituteCaches> caches = objectCast<CDomDvSubstituteCaches>(std::move(made));
    if (!caches) throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
    return caches;
}

// Works in stages. The tables are sorted into those carried over and those made anew, a first font
// is packaged from them, and an embedded font ends there. A substitute goes on: its package is
// hashed and, depending on the ordering, compacted or expanded, with the caches asked first. The
// returned cidToGlyph must match the returned font's glyph numbers, so a stage that changes the
// font brings the map into line with it.
CDomDvTrueTypeFont buildType11Font(const shared_ptr<ISession>& session, const CDomDvTrueTypeSource& source) {
    if (!session || !source.sfnt) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    IKPLClassFactory* factory = session->getClassFactory();
    if (!factory) fail(KPL_ERR_UNDEFINED, __LINE__);
    CDomDvFontCommon::FontDescription d;
    d.fontType = 11;
    d.isEmbedded = source.embedded;
    d.registry = source.registry;
    d.ordering = source.ordering;
    d.supplement = source.supplement;
    CDomDvFontCommon::describe(source.fontName, d);

    // CIDs end at 65535.
    if (source.cidToGlyph.size() > 0x10000 || source.cidUnicodes.size() > 0x10000) fail(KPL_ERR_FONT_PROCESSING, __LINE__);
    CDomDvTrueTypeFont out;
    out.cidToGlyph = source.cidToGlyph;
    const uint32_t start = sfntStart(source.sfnt, source.size, source.start);
    // Tested before unpacking, so that a missing table is reported as KPL_ERR_FONT_PROCESSING; the
    // repairs in CDomDvUnpackedSfnts would raise KPL_ERR_UNDEFINED for loca, head or maxp.
    for (const char* tag : {"loca", "glyf", "head", "maxp"})
        if (!CDomDvUnpackedSfnts::listsTable(source.sfnt, source.size, start, CDomDvUnpackedSfnts::tagValue(tag)))
            fail(KPL_ERR_FONT_PROCESSING, __LINE__);
    CDomDvUnpackedSfnts sfnts(source.sfnt, source.size, start);
    // A snapshot of raw pointers: removing tables from sfnts in the loop further down does not
    // disturb the walk, and a pointer stays valid as long as its table has an owner.
    const std::vector<TTTable*> tables = sfnts.getTables();

    // A substitute's glyphs through the face's own characters.
    if (d.ordering == "Identity" && !d.isEmbedded && !CDomDvFontCommon::switchOn("ORVO_DONT_REMAP_IDENTITY_TYPE11") &&
        source.remapAllowed && source.cmapName == "Identity-H") {
        for (TTTable* t : tables) {
            if (t->getTag() != makeTag("cmap") || t->getSize() <= 0) continue;
            TTCmapTable own;
            if (!own.unpack(0, t->getData(), uint32_t(t->getSize()))) continue;
            // Set once a cmap unpacks, even when no CID changes its glyph. The break below makes
            // the first usable cmap the only one consulted.
            out.remapped = true;
            for (size_t cid = 0; cid < source.cidUnicodes.size() && cid < out.cidToGlyph.size(); ++cid) {
                const uint32_t u = source.cidUnicodes[cid];
                if (!u) continue;
                auto at = own.codes.find(u);
                // A character the face lacks, or maps to glyph 0, leaves the CID's given glyph in
                // place.
                if (at != own.codes.end() && at->second != 0) out.cidToGlyph[cid] = at->second;
            }
            break;
        }
    }

    CDomDvFontCommon::FontMetrics m;
    CDomDvFontCommon::measureSfntsTables(tables, m);
    const std::vector<uint32_t> lengths = CDomDvFontCommon::glyphLengths(tables, m.numGlyphs);

    COTFPackager packager;
    std::unique_ptr<TTOS2Table> own;
    bool keptPost = false, head = false, maxp = false;
    std::unique_ptr<TTTable> loca, glyf;
    std::set<uint32_t> added;
    for (TTTable* t : tables) {
        const uint32_t tag = t->getTag();
        // Of several tables with one tag the first accepted wins. What is skipped stays with sfnts
        // and is freed with it.
        if (tag == 0 || tag == makeTag("cmap") || tag == makeTag("name") || added.count(tag)) continue;
        if (tag == makeTag("post")) {
            TTPostTable post(factory);
            // The table is unpacked into a scratch object to read its version, while the original
            // is what gets packaged. Any other version is dropped, and makePostTableWithoutNames
            // supplies a table later.
            if (keptPost || t->getSize() <= 0 || !post.unpack(0, t->getData(), uint32_t(t->getSize())) ||
                post.version != TTPostTable::kVersion3)
                continue;
            keptPost = true;
        } else if (tag == makeTag("OS/2")) {
            auto os2 = std::make_unique<TTOS2Table>();
            // The face's OS/2 is not packaged itself, but is handed to makeOS2Table and
            // createDOMFont as a source; own stays null when none unpacks, and both are then
            // called with null.
            if (!own && t->getSize() > 0 && os2->unpack(0, t->getData(), uint32_t(t->getSize()))) own = std::move(os2);
            continue;
        } else if (tag == makeTag("maxp")) {
            if (!dynamic_cast<TTMaxpTable*>(t)) fail(KPL_ERR_FONT_PROCESSING, __LINE__);
            maxp = true;
        } else if (tag == makeTag("head")) {
            if (!dynamic_cast<TTHeadTable*>(t)) fail(KPL_ERR_FONT_PROCESSING, __LINE__);
            head = true;
        } else if (tag == makeTag("loca") || tag == makeTag("glyf")) {
            // Both are held back so that they can be added next to each other, loca first,
            // whatever the directory's order.
            added.insert(tag);
            (tag == makeTag("loca") ? loca : glyf) = sfnts.removeTable(t);
            continue;
        }
        added.insert(tag);
        packager.addTable(sfnts.removeTable(t));
    }
    if (!loca || !glyf || !head || !maxp) fail(KPL_ERR_FONT_PROCESSING, __LINE__);
    packager.addTable(std::move(loca));
    packager.addTable(std::move(glyf));

    // The characters of the CIDs whose glyphs have outlines.
    auto cmap = std::make_unique<TTCmapTable>();
    // emplace keeps the first entry for a character, so character 0 stays on glyph 0, and when two
    // CIDs with outlined glyphs share a character the lower CID wins.
    cmap->codes.emplace(0, 0);
    auto present = [&](uint32_t g) { return g < m.numGlyphs && g < lengths.size() && lengths[g] > 0; };
    for (size_t cid = 0; cid < source.cidUnicodes.size(); ++cid) {
        const uint32_t u = source.cidUnicodes[cid];
        // Without a map the CID is the glyph index; a CID past the end of the map counts as glyph
        // 0.
        const uint32_t g = out.cidToGlyph.empty() ? uint32_t(cid) : cid < out.cidToGlyph.size() ? out.cidToGlyph[cid] : 0;
        if (u && present(g)) cmap->codes.emplace(u, uint16_t(g));
    }
    // The cmap is packed before makeOS2Table is given it, and moved into the packager only at the
    // end, since get() would be null after the move.
    if (!cmap->pack(0)) fail(KPL_ERR_FONT_PROCESSING, __LINE__);
    packager.addTable(CDomDvFontCommon::makeOS2Table(m, d, cmap.get(), own.get()));
    packager.addTable(CDomDvFontCommon::makeNameTable(d));
    if (!keptPost) {
        auto post = CDomDvFontCommon::makePostTableWithoutNames(factory, d);
        post->pack(0);
        packager.addTable(std::move(post));
    }
    packager.addTable(std::move(cmap));

    const shared_ptr<IRAInputStream> package = CDomDvFontCommon::writePackage(session, packager);
    const CKPLVector<uint16_t> map = kplVector(out.cidToGlyph);
    out.font = CDomDvFontCommon::createDOMFont(factory, package, d, own.get(), map);
    out.glyphCount = m.numGlyphs;
    if (d.isEmbedded) return out;

    shared_ptr<CDomDvSubstituteCaches> caches = CDomDvSubstituteCaches::of(factory);
    // The hash covers the package as written, new cmap included, so a face whose characters came
    // out differently gets its own cache entries.
    const uint64_t content = contentHash(package, factory);
    if (out.cidToGlyph.empty()) {
        // Spells out the identity map, which the branches below rewrite or extend: a face of 3
        // glyphs gives 0, 1, 2.
        out.cidToGlyph.resize(m.numGlyphs);
        for (uint32_t g = 0; g < m.numGlyphs; ++g) out.cidToGlyph[g] = uint16_t(g);
    }

    if (d.ordering != "Identity") {
        const bool renumber = !CDomDvFontCommon::switchOn("ORVO_DONT_GENERATE_OTF_CIDMAP");
        // The map is part of this key because it decides which glyphs are kept; the expanded font
        // further down is keyed by the content alone.
        const uint64_t key = compactedKey(content, out.cidToGlyph, renumber);
        shared_ptr<CDomDvSubstituteCaches::CCachedCompacted> entry;
        if (caches->compacted.find(key, entry) && entry) {
            ++caches->compactedHits;
        } else {
            shared_ptr<COTFFont> font = COTFFont::create(session, out.font, false);
            const uint16_t glyphs = font->getNumGlyphs();
            CKPLVector<bool> keep;
            keep.resize(glyphs, false);
            // Glyph 0 is kept whatever the map says, because CIDs without a glyph fall back to it.
            if (glyphs) keep[0] = true;
            for (uint16_t g : out.cidToGlyph)
                if (g < m.numGlyphs && g < glyphs) keep[g] = true;
            COTFFont::GlyphMap renumbered;
            font->subsetAndRenumberGlyphs(keep, renumbered);
            std::vector<uint16_t> cids = out.cidToGlyph;
            for (uint16_t& g : cids) {
                // If glyphs 0, 5 and 9 are kept and become 0, 1 and 2, a map of 5, 9, 5 turns into
                // 1, 2, 1. Glyphs that were not kept become 0.
                auto at = renumbered.find(g);
                g = at != renumbered.end() ? at->second : 0;
            }
            if (renumber) {
                CKPLVector<uint16_t> v = kplVector(cids);
                font->remapCIDs(v);
                cids.assign(v.begin(), v.end());
            }
            font->finalise();
            entry = makeObject<CDomDvSubstituteCaches::CCachedCompacted>();
            entry->stream = streamOf(font->getFont(), factory);
            entry->glyphMap = renumbered;
            entry->cidToGlyph = cids;
            caches->compacted.add(key, entry, 1);
            ++caches->compactions;
        }
        // Hit or miss, the result comes from the entry, and the font gets a clone so that the
        // cached stream is left for the next user.
        out.cidToGlyph = entry->cidToGlyph;
        const CKPLVector<uint16_t> compacted = kplVector(out.cidToGlyph);
        out.font = CDomDvFontCommon::createDOMFont(factory, cloneOf(*caches, entry->stream, factory), d, own.get(), compacted);
        return out;
    }

    if (CDomDvFontCommon::switchOn("ORVO_DONT_EXPAND_IDENTITY_SUBSTITUTE")) return out;
    shared_ptr<IRAInputStream> expanded;
    if (caches->substituteStreams.find(content, expanded) && expanded) {
        ++caches->expandedHits;
    } else {
        shared_ptr<COTFFont> font = COTFFont::create(session, out.font, false);
        // Empty glyphs are added to TrueType outlines only; a CFF font is returned as packaged,
        // with nothing cached.
        if (font->isCFFBased()) return out;
        while (font->getNumGlyphs() < 0xFFFF) {
            const uint32_t next = font->getNumGlyphs();
            // Each new glyph must land at the next index, since extendToExpanded relies on glyph
            // numbers equal to CIDs.
            if (font->addEmptyTrueTypeGlyph() != next) general("Internal Error: Failed to add an empty glyph to font", __LINE__);
        }
        font->finalise();
        expanded = streamOf(font->getFont(), factory);
        caches->substituteStreams.add(content, expanded, 1);
        ++caches->expansions;
    }
    extendToExpanded(out.cidToGlyph, m.numGlyphs);
    const CKPLVector<uint16_t> extended = kplVector(out.cidToGlyph);
    out.font = CDomDvFontCommon::createDOMFont(factory, cloneOf(*caches, expanded, factory), d, own.get(), extended);
    out.glyphCount = 0xFFFF;
    return out;
}

shared_ptr<CDomDvType11Font> CDomDvType11Font::create(CDomDevice* device, FontRec* record) {
    shared_ptr<CDomDvType11Font> font = makeObject<CDomDvType11Font>();
    font->build(device, record);
    return font;
}

void CDomDvType11Font::build(CDomDevice* device, FontRec* record) {
    if (!device || !record || !record->dict || programFontKind(record) != 11) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    takeFont(*device, record, kPlace);
}

// Before a font is built the answer is 0xFFFFFFFF, which no 16-bit glyph index can equal.
uint32_t CDomDvType11Font::getRemappedGlyphId(uint32_t cid) const {
    return m_font ? m_font->getRemappedGlyphId(cid) : 0xFFFFFFFFu;
}

}  // namespace TulnOrvo
