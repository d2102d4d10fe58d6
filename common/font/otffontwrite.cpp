// Writing the mergeable font: the output tables, the CFF and GSUB tables,
// and finalising the result DOM font.
#include <algorithm>

#include "domclassids.h"
#include "kplerror.h"
#include "kplnumbers.h"
#include "kplsession.h"
#include "kplstreamclasses.h"
#include "kpltempstore.h"
#include "otffont.h"
#include "pdfobjects.h"

namespace KPL {

namespace {

// Turns the edited font back into an OpenType file and attaches it to the result DOM font.
// finalise either passes the source stream through or has the tables built, packed into a
// temporary object and read back from there. The tables are assembled from copies of the font's
// stored tables, with counts, metrics and names filled in from the glyph list. After the common
// tables the path splits: CFF fonts refill m_cff and serialise it, while TrueType fonts lay out
// loca and glyf.
constexpr const char* kPlace = "common/font/otffont";

shared_ptr<IDOMFontSourceFromStream> makeStreamSource(IKPLClassFactory* factory, const KPLSysString& name,
                                                      const shared_ptr<IInputStream>& stream) {
    IDOMFontSourceFromStream::Data record;
    record.name = name;
    record.stream = stream;
    // The length is known only for random access streams. The stream is opened for the query if
    // need be and then put back into the state it came in; a negative length is stored as 0.
    if (auto* ra = dynamic_cast<IRAInputStream*>(stream.get())) {
        const bool wasOpen = ra->isOpen();
        if (!wasOpen) ra->open();
        const int64_t length = ra->getLength();
        if (!wasOpen) ra->close();
        record.length = length > 0 ? uint64_t(length) : 0;
    }
    shared_ptr<IDOMFontSourceFromStream> source =
        createInstance<IDOMFontSourceFromStream>(factory, DOMClassID::CDOMFontSourceFromStream, &record);
    if (!source) throwKPLError(KPL_ERR_DOM_CREATE, kPlace, __LINE__);
    return source;
}

// Clones a table and keeps its concrete type, since clone returns the base type. Ownership is
// released only after the cast has succeeded, so a mismatch still frees the clone.
template <class T>
std::unique_ptr<T> copyOf(const T& table) {
    std::unique_ptr<Font::TTTable> copy = table.clone();
    auto* typed = dynamic_cast<T*>(copy.get());
    if (!typed) throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
    (void)copy.release();
    return std::unique_ptr<T>(typed);
}

}  // namespace

// Runs once: later calls return at the pending check. In the rebuilding path the flag is cleared
// last, so an exception leaves the font pending.
void COTFFont::finalise() {
    if (!m_pending) return;
    if (!m_modified) {
        // Cleared before the source is asked for its stream, so a source that cannot deliver is
        // not tried again. In that case the result font gets no source from here. A failure to get
        // the name alone still lets the stream through under an empty name.
        m_pending = false;
        shared_ptr<IInputStream> stream;
        try {
            stream = m_source->getFontStream();
        } catch (const IKPLError& e) {
            if (isPanic(e)) throw;
            stream.reset();
        }
        if (!stream) return;
        KPLSysString name;
        try {
            name = m_source->getFontSourceName();
        } catch (const IKPLError& e) {
            if (isPanic(e)) throw;
        }
        m_result->setFontSource(makeStreamSource(m_factory, name, stream));
        return;
    }
    COTFPackager packager;
    createFontTablesAndAddToPackager(&packager);
    shared_ptr<IKPLTempStore> store = m_session->getTempStore();
    if (!store) throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
    shared_ptr<IKPLTempStoreObject> object = store->createTempObject();
    if (!object) throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
    shared_ptr<IOutputStream> writer(object->createWriter().get());
    if (!writer) throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
    packager.write(writer);
    // The writer is let go before a reader is created on the same temporary object.
    writer.reset();
    char name[40];
    // The name is the object's id in hexadecimal, so id 255 gives ff.otf. Sixteen digits, the
    // suffix and the terminator take 21 characters, well within the buffer.
    kplSnprintf(name, sizeof name, "%llx.otf", static_cast<unsigned long long>(object->getId()));
    // CFF glyphs carry their CID into the font itself through addCIDGlyph. Other CID fonts need
    // this separate map from CID to glyph.
    if (m_isCID && !m_cff) {
        if (m_cidMap.empty())
            throwKPLErrorWithMessage(KPL_ERR_GENERAL, kPlace, __LINE__, "Attempting to finalise an empty CID font");
        // The table reaches up to the highest CID, so a highest CID of 5 gives six entries. The
        // sum is done in 32 bits, which lets CID 65535 give 65536. The check for an empty map must
        // come first, as there would be no last entry to read.
        CKPLVector<uint16_t> cidToGlyph(uint32_t(m_cidMap.rbegin()->first) + 1);
        for (const auto& [cid, glyph] : m_cidMap) cidToGlyph[cid] = glyph;
        m_result->setCIDMap(IDOMFontOpenType::CCIDMap::create(KPLSysString(m_registry), KPLSysString(m_ordering),
                                                              m_supplement, cidToGlyph));
    }
    shared_ptr<IInputStream> reader(object->createReader().get());
    m_result->setFontSource(makeStreamSource(m_factory, name, reader));
    m_pending = false;
}

// Adds all output tables to the packager. Most stored tables are cloned before being adjusted, so
// the members keep their values; the OS/2 version and the glyphs inside m_cff are changed in
// place.
void COTFFont::createFontTablesAndAddToPackager(COTFPackager* packager) {
    if (!packager) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    if (!m_maxp || !m_cmap || !m_hhea || !m_head || !m_name || !m_os2) throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
    // The code page ranges exist from OS/2 version 1 on, so a version 0 table has no values for
    // them and they start at zero.
    if (m_os2->version == 0) {
        m_os2->version = 1;
        m_os2->ulCodePageRange1 = 0;
        m_os2->ulCodePageRange2 = 0;
    }
    const uint16_t count = uint16_t(m_glyphCount);

    auto maxp = copyOf(*m_maxp);
    maxp->numGlyphs = count;
    packager->addTable(std::move(maxp));
    auto cmap = copyOf(*m_cmap);
    if (!cmap->pack(0)) throwKPLError(KPL_ERR_FONT_PROCESSING, kPlace, __LINE__);
    packager->addTable(std::move(cmap));
    auto hhea = copyOf(*m_hhea);
    // Equal to the glyph count because hmtx below stores a full advance and bearing pair per
    // glyph. The two must agree, or readers would misread hmtx.
    hhea->numberOfHMetrics = count;
    packager->addTable(std::move(hhea));
    if (m_hasVertical && m_vhea) {
        auto vhea = copyOf(*m_vhea);
        vhea->numberOfHMetrics = count;
        packager->addTable(std::move(vhea));
    }
    auto head = copyOf(*m_head);
    head->xMin = int16_t(m_bbox[0]);
    head->yMin = int16_t(m_bbox[1]);
    // m_bbox holds x, y, width and height, while head wants corners. An x of -50 and a width of
    // 1050 give an xMax of 1000. The sum is made in 64 bits so that it cannot overflow before it
    // is narrowed.
    head->xMax = int16_t(int64_t(m_bbox[0]) + m_bbox[2]);
    head->yMax = int16_t(int64_t(m_bbox[1]) + m_bbox[3]);
    // Format 1 means 32-bit offsets and has to match the loca table built further down.
    head->indexToLocFormat = m_cff ? 0 : 1;
    head->created = 0;
    head->modified = 0;
    packager->addTable(std::move(head));
    packager->addTable(m_name->clone());
    auto os2 = copyOf(*m_os2);
    if (!m_cmap->codes.empty()) {
        // These fields have 16 bits, so codes beyond the basic plane are capped: codes from 0x20
        // to 0x1F600 give 0x20 and 0xFFFF. With an empty cmap the copied values stay.
        os2->usFirstCharIndex = uint16_t(std::min<uint32_t>(m_cmap->codes.begin()->first, 0xFFFF));
        os2->usLastCharIndex = uint16_t(std::min<uint32_t>(m_cmap->codes.rbegin()->first, 0xFFFF));
    }
    packager->addTable(std::move(os2));
    for (const auto* table : {m_cvt.get(), m_prep.get(), m_fpgm.get()})
        if (table) packager->addTable(table->clone());

    auto hmtx = std::make_unique<Font::TTHmtxTable>(count, 0);
    std::unique_ptr<Font::TTVmtxTable> vmtx;
    std::unique_ptr<Font::TTVORGTable> vorg;
    if (m_hasVertical) {
        vmtx = std::make_unique<Font::TTVmtxTable>(count, 0);
        if (m_vorg) {
            vorg = copyOf(*m_vorg);
            vorg->origins.clear();
        }
    }
    std::unique_ptr<Font::TTPostTable> post;
    if (m_post) {
        post = copyOf(*m_post);
        post->glyphNames.clear();
    }
    const bool postNames = post && post->version == Font::TTPostTable::kVersion2;
    const shared_ptr<TulnOrvo::IPDFName> notdef = postNames ? makeName(".notdef") : nullptr;
    for (uint32_t k = 0; k < count && k < m_glyphs.size(); ++k) {
        const shared_ptr<COTFGlyph>& glyph = m_glyphs[k];
        if (!glyph) continue;
        hmtx->metrics[k] = {glyph->advance, glyph->leftSideBearing};
        if (vmtx) {
            // A font with vertical metrics needs them for each glyph present, so a glyph without
            // them stops the build.
            if (!glyph->hasVertical) throwKPLError(KPL_ERR_FONT_PROCESSING, kPlace, __LINE__);
            vmtx->metrics[k] = {glyph->advanceHeight, glyph->topSideBearing};
        }
        if (postNames) {
            // Growing to k + 1 fills skipped slots with .notdef. If glyph 3 is missing, glyph 4
            // extends the list to five names and slot 3 gets the filler. Missing glyphs at the end
            // are covered after the loop.
            if (post->glyphNames.size() < k + 1) post->glyphNames.resize(k + 1, notdef);
            shared_ptr<TulnOrvo::IPDFName> name = glyph->getGlyphName();
            post->glyphNames[k] = name ? name : notdef;
        }
    }
    if (postNames && post->glyphNames.size() < count) post->glyphNames.resize(count, notdef);
    packager->addTable(std::move(hmtx));
    if (vmtx) packager->addTable(std::move(vmtx));
    if (post) packager->addTable(std::move(post));
    if (std::unique_ptr<Font::TTGSUBTable> gsub = makeGSUBTable()) {
        if (!gsub->pack(0)) throwKPLError(KPL_ERR_FONT_PROCESSING, kPlace, __LINE__);
        packager->addTable(std::move(gsub));
    }

    if (m_cff) {
        // m_cff is emptied and refilled in glyph order, so that its numbering matches the metrics
        // written above. Unlike the TrueType path, this one does not accept a missing glyph.
        m_cff->clearGlyphs();
        for (uint32_t k = 0; k < count; ++k) {
            const shared_ptr<COTFGlyph>& glyph = k < m_glyphs.size() ? m_glyphs[k] : nullptr;
            const std::string_view bytes =
                glyph ? std::string_view(reinterpret_cast<const char*>(glyph->data.data()), glyph->data.size())
                      : std::string_view();
            if (glyph && glyph->getGlyphType() == COTFGlyph::eCFF) {
                m_cff->addGlyph(uint16_t(k), bytes, glyph->getGlyphName());
                // VORG lists only exceptions: with a default of 880, a glyph at 880 gets no entry
                // and one at 900 does.
                if (vorg && static_cast<CCFFGlyph*>(glyph.get())->vertOriginY != vorg->defaultVertOriginY)
                    vorg->origins[uint16_t(k)] = static_cast<CCFFGlyph*>(glyph.get())->vertOriginY;
            } else if (glyph && glyph->getGlyphType() == COTFGlyph::eCIDCFF) {
                auto* cid = static_cast<CCFFCIDGlyph*>(glyph.get());
                m_cff->addCIDGlyph(uint16_t(k), bytes, cid->cid, cid->fdIndex);
                if (vorg && cid->vertOriginY != vorg->defaultVertOriginY) vorg->origins[uint16_t(k)] = cid->vertOriginY;
            } else {
                reportWarningMessage("KPL::COTFFont::createFontTablesAndAddToPackager", "Missing glyph!?");
                throwKPLError(KPL_ERR_FONT_PROCESSING, kPlace, __LINE__);
            }
        }
        if (vorg) packager->addTable(std::move(vorg));
        // The CFF data is written out only now, after the loop has added all glyphs to m_cff.
        packager->addTable(makeCFFTable());
        return;
    }

    // First pass: works out where each outline starts. Odd lengths are padded to even, so sizes
    // 13, 0 and 20 give the offsets 0, 14, 14 and 34. Two equal offsets mark a glyph without an
    // outline, and the extra final offset closes the last glyph.
    auto loca = std::make_unique<Font::TTLocaTable>(count, 1);
    uint64_t offset = 0;
    for (uint32_t k = 0; k < count; ++k) {
        loca->offsets[k] = uint32_t(offset);
        const shared_ptr<COTFGlyph>& glyph = k < m_glyphs.size() ? m_glyphs[k] : nullptr;
        if (glyph && glyph->getGlyphType() == COTFGlyph::eTrueType) {
            const size_t n = glyph->getGlyphData().size();
            offset += n + (n & 1);
        }
        // Checked after each glyph, so the total stays within 32 bits even with the bytes added
        // when glyf is allocated.
        if (offset > 0x7FFFFFF0) throwKPLError(KPL_ERR_FONT_PROCESSING, kPlace, __LINE__);
    }
    loca->offsets[count] = uint32_t(offset);
    auto glyf = std::make_unique<Font::TTBlobTable>(Font::makeTag("glyf"), offset ? uint32_t(offset) + 2 : 12);
    if (!glyf->data()) throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
    for (uint32_t k = 0; k < count; ++k) {
        const shared_ptr<COTFGlyph>& glyph = k < m_glyphs.size() ? m_glyphs[k] : nullptr;
        if (!glyph || glyph->getGlyphType() != COTFGlyph::eTrueType) continue;
        const std::vector<uint8_t>& bytes = glyph->getGlyphData();
        // A composite that could not be restored is empty now; its room stays zero.
        const size_t room = size_t(loca->offsets[k + 1]) - loca->offsets[k];
        // The glyph data is fetched a second time here and may differ in length from the first
        // pass. Copying no more than the reserved room keeps it from running into the next glyph.
        if (!bytes.empty()) std::memcpy(glyf->data() + loca->offsets[k], bytes.data(), std::min(room, bytes.size()));
    }
    packager->addTable(std::move(loca));
    packager->addTable(std::move(glyf));
}

// Serialises m_cff through a memory stream into a CFF table. An empty result or one above
// 0x7FFFFFFF bytes counts as an error.
std::unique_ptr<Font::TTBlobTable> COTFFont::makeCFFTable() {
    if (!m_cff) throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
    shared_ptr<CIORAMemoryStream> stream = CIORAMemoryStream::create(m_factory);
    if (!stream) throwKPLError(KPL_ERR_OUT_OF_MEMORY, kPlace, __LINE__);
    m_cff->write(shared_ptr<IOutputStream>(stream.get()));
    const size_t size = stream->size();
    if (size == 0 || size > 0x7FFFFFFF) throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
    auto table = std::make_unique<Font::TTBlobTable>(Font::makeTag("CFF "), uint32_t(size));
    if (!table->unpack(0, stream->data(), uint32_t(size))) {
        reportWarningMessage("KPL::COTFFont::makeCFFTable", "Could not unpack CFF table!");
        throwKPLError(KPL_ERR_UNDEFINED, kPlace, __LINE__);
    }
    return table;
}

// Builds one single-substitution lookup per non-empty map under the default script, or returns
// null if both maps are empty, in which case no GSUB table is written.
std::unique_ptr<Font::TTGSUBTable> COTFFont::makeGSUBTable() const {
    if (m_halfWidth.empty() && m_vertical.empty()) return nullptr;
    auto gsub = std::make_unique<Font::TTGSUBTable>();
    Font::TTGSUBTable::CScript script;
    script.tag = Font::makeTag("DFLT");
    script.hasDefault = true;
    // 0xFFFF says that no feature is required.
    script.defaultLangSys.requiredFeatureIndex = 0xFFFF;
    const auto add = [&](uint32_t tag, const Substitutions& map) {
        // Features and lookups grow together, so one index serves both. With both maps present
        // hwid gets 0 and vert gets 1; with vertical forms alone vert gets 0.
        const uint16_t index = uint16_t(gsub->features.size());
        Font::TTGSUBTable::CFeature feature;
        feature.tag = tag;
        feature.lookupIndices.push_back(index);
        gsub->features.push_back(feature);
        Font::TTGSUBTable::CLookupTable lookup;
        lookup.lookupType = 1;
        lookup.subtables.push_back(map);
        gsub->lookups.push_back(lookup);
        script.defaultLangSys.featureIndices.push_back(index);
    };
    // hwid goes before vert because OpenType wants feature records sorted by tag.
    if (!m_halfWidth.empty()) add(Font::makeTag("hwid"), m_halfWidth);
    if (!m_vertical.empty()) add(Font::makeTag("vert"), m_vertical);
    // The script is copied into the table, so it must be added after its feature indices have been
    // filled in.
    gsub->scripts.push_back(script);
    return gsub;
}

}  // namespace KPL
