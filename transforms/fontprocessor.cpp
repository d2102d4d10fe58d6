// The font processor: source fonts merged into result fonts and cut into
// subsets, glyph runs rewritten to refer to them; the immediate form that
// finalises after every call.
#include <utility>

#include "domclassids.h"
#include "fontlibrary.h"
#include "fontprocessor-priv.h"
#include "kplerror.h"
#include "kplhash.h"
#include "kplstream.h"
#include "tulnorvo.h"

namespace TulnOrvo {

using namespace KPL;

namespace {

constexpr const char* kPlace = kFontProcessorPlace;
constexpr const char* kUninitialisedResult = "Internal Error: Uninitialized font processor result font";
constexpr const char* kUninitialisedSubset = "Internal Error: Uninitialized font processor subset font";
constexpr const char* kUninitialisedTransform = "Internal Error: Transform uninitialized";
// Bit 8 of the OpenType fsType field, which forbids subsetting the font.
constexpr uint16_t kNoSubsetting = 0x100;

// The default argument is evaluated at the call, so the error carries the line of the failing
// check and not of this helper.
[[noreturn]] void fail(int code, int line = __builtin_LINE()) { transformFail(code, kPlace, line); }
[[noreturn]] void fail(int code, std::string_view text, int line = __builtin_LINE()) {
    transformFail(code, kPlace, line, text);
}

// getFont refuses a run without font; such a run has nothing to rewrite.
shared_ptr<IDOMFont> runFont(const IDOMGlyphs& glyphs) {
    try {
        return glyphs.getFont();
    } catch (const CKPLError&) {
        return nullptr;
    }
}

}  // namespace

// --- Subsets -------------------------------------------------------------------------

namespace {

// What the subset's font says of itself comes from the font it is cut from:
// a default record would make a CIDFontType 2 font, say, a font of no kind,
// which outputs and renderers treat otherwise.
IDOMFontOpenType::Data subsetRecord(CResultFontInfo& owner) {
    IDOMFontOpenType::Data record;
    // An owner without font leaves the default record.
    if (!owner.font) return record;
    // Reads the owner's font directly, without taking the owner's lock; getFontForCluster already
    // holds it when it creates a subset.
    const shared_ptr<IDOMFontOpenType> whole = owner.font->getFont();
    record.embedded = whole->isEmbedded();
    record.name = whole->getName();
    record.sourceFlag1 = whole->getSourceFlag1();
    record.sourceFlag2 = whole->getSourceFlag2();
    record.sourceByte = whole->getSourceByte();
    record.cidMappingValue = whole->getCIDMappingValue();
    if (const CKPLBuffer* bytes = whole->getCIDMappingBytes()) record.cidMappingBytes = *bytes;
    record.documentFontKind = whole->getDocumentFontKind();
    record.documentDescriptor = whole->getDocumentDescriptor();
    return record;
}

}  // namespace

// The DOM font is made at once but gets its data in finalise. Runs can thus refer to it while
// glyphs are still being collected, and they see the data later through the same object.
shared_ptr<CFontSubset> CFontSubset::create(const shared_ptr<ISession>& session, CResultFontInfo* owner) {
    if (!session || !owner) fail(KPL_ERR_BAD_ARGUMENTS);
    IKPLClassFactory* factory = session->getClassFactory();
    if (!factory) fail(KPL_ERR_UNDEFINED);
    shared_ptr<IDOMFontOpenType> font = createInstance<IDOMFontOpenType>(factory, DOMClassID::CDOMFontOpenType);
    if (!font) fail(KPL_ERR_DOM_CREATE);
    if (!font->init(subsetRecord(*owner))) fail(KPL_ERR_UNDEFINED);
    shared_ptr<CFontSubset> subset = makeObject<CFontSubset>();
    subset->session = session;
    subset->owner = owner;
    subset->font = font;
    return subset;
}

// Adding a glyph twice has no effect. After finalise the data has been cut, so a late glyph is an
// error rather than one silently left out of the font.
void CFontSubset::addGlyph(uint16_t glyph) {
    CKPLLock held(lock);
    if (!session || finalised) fail(KPL_ERR_UNDEFINED);
    glyphs.insert(glyph);
}

bool CFontSubset::holds(uint16_t glyph) {
    CKPLLock held(lock);
    return glyphs.count(glyph) != 0;
}

bool CFontSubset::isFinalised() {
    CKPLLock held(lock);
    return finalised;
}

namespace {

// The stream's length when it is random-access and opens; -1 otherwise.
int64_t streamLength(const shared_ptr<IInputStream>& stream) {
    shared_ptr<IRAInputStream> ra = objectCast<IRAInputStream>(stream);
    if (!ra || !ra->tryOpen()) return -1;
    const int64_t length = ra->getLength();
    ra->close();
    return length;
}

}  // namespace

// Cuts a copy of the owner's whole font down to the collected glyphs and moves the outcome into
// the DOM font that runs already hold. Further calls return at once.
void CFontSubset::finalise() {
    CKPLLock held(lock);
    if (finalised) return;
    if (!owner || !font || !session) fail(KPL_ERR_GENERAL, kUninitialisedSubset);
    // getFont takes the owner's lock, which the calling CResultFontInfo::finalise already holds on
    // this thread, so the critical section has to allow re-entry.
    shared_ptr<IDOMFontOpenType> whole = owner->getFont();
    if (!whole) fail(KPL_ERR_UNDEFINED);

    // A second COTFFont over the same data, so that cutting it leaves the owner's mergeable font
    // complete for later merges and subsets.
    shared_ptr<COTFFont> cut = COTFFont::create(session, whole, false, 0);
    const uint32_t count = cut->getNumGlyphs();
    CKPLVector<bool> keep(count);
    for (uint32_t i = 0; i < count; ++i) keep[i] = false;
    for (uint16_t g : glyphs) {
        // Runs carry these indices already, so one outside the font is an error and not something
        // to skip.
        if (g >= count) fail(KPL_ERR_VECTOR_ACCESS);
        keep[g] = true;
    }
    cut->subsetGlyphs(keep);
    cut->finalise();
    shared_ptr<IDOMFontOpenType> finished = cut->getFont();
    shared_ptr<IDOMFontSource> source = finished->getFontSource();
    shared_ptr<IDOMFontOpenType::CCIDMap> cidMap = finished->getCIDMap();

    // With a whole font of 110000 bytes, a subset of 100000 is kept (1100000 is not below
    // 1100000), while one of 100001 gives way to the whole font. Source and CID map are replaced
    // together, since the map has to fit the data it is used with.
    if (subsetTakesWholeFont(streamLength(whole->getFontStream()), streamLength(finished->getFontStream()))) {
        source = whole->getFontSource();
        cidMap = whole->getCIDMap();
    }
    font->setFontSource(source);
    font->setCIDMap(cidMap);
    // Set last: if a step above throws, the subset stays open and a later call tries again.
    finalised = true;
}

// --- Result fonts -------------------------------------------------------------------

shared_ptr<CResultFontInfo> CResultFontInfo::create(const shared_ptr<ISession>& session,
                                                    const shared_ptr<COTFFont>& font, bool subset) {
    if (!session || !font) fail(KPL_ERR_BAD_ARGUMENTS);
    shared_ptr<CResultFontInfo> info = makeObject<CResultFontInfo>();
    info->session = session;
    info->font = font;
    // Decided once, from the glyphs the first font brings: 49 that draw turn subsetting off, 50
    // leave it as asked. Fonts merged in later do not change the choice.
    info->subset = subset && COTFFont::countNonEmptyGlyphs(font->getGlyphs()) >= kMinGlyphsToSubset;
    return info;
}

shared_ptr<IDOMFontOpenType> CResultFontInfo::getFont() {
    CKPLLock held(lock);
    if (!font) fail(KPL_ERR_GENERAL, kUninitialisedResult);
    return font->getFont();
}

// Looks in the merged font's character map, so the answer is already an index of the result font
// and needs no glyph map.
uint16_t CResultFontInfo::getGlyphForUnicode(uint32_t code) {
    CKPLLock held(lock);
    if (!font) fail(KPL_ERR_BAD_ARGUMENTS);
    return font->getGlyphIDForCode(code);
}

// Looks for a subset that can serve the whole cluster and starts a new one if there is none.
// Indices must already be those of the result font, so remapClusters has to run first. The lock is
// held throughout, which keeps two threads from filling or starting subsets of this font at once.
shared_ptr<IDOMFont> CResultFontInfo::getFontForCluster(const CGlyphsCluster& cluster, bool unicodeTest) {
    CKPLLock held(lock);
    if (!session || !font) fail(KPL_ERR_GENERAL, kUninitialisedResult);
    if (!subset) return font->getFont();
    // Such a cluster names no glyph itself: the glyph is found through the character map of
    // whichever font the run ends up with.
    const bool mapped = cluster.codePoints.size() == 1 && cluster.glyphs.size() == 1 && !cluster.glyphs[0].hasIndex;
    for (const shared_ptr<CFontSubset>& s : subsets) {
        if (!s) fail(KPL_ERR_GENERAL, kUninitialisedResult);
        // The answer stays true for the rest of the loop body, because subsets are finalised under
        // the owner's lock, which is held here.
        const bool closed = s->isFinalised();
        bool usable = true;
        // An open subset takes in whatever is missing and is therefore usable for any cluster; a
        // finalised one must hold all the glyphs already. If a finalised subset holds 3 and 7, a
        // cluster with 3 and 9 moves on to the next one. A new subset is thus started only when
        // all the existing ones are closed, and at most one is open at a time.
        for (const CIndicesGlyph& g : cluster.glyphs) {
            if (s->holds(g.index)) continue;
            if (closed) {
                usable = false;
                break;
            }
            s->addGlyph(g.index);
        }
        if (usable && closed && unicodeTest && mapped) {
            if (!s->session || !s->font) fail(KPL_ERR_UNDEFINED);
            IKPLClassFactory* factory = session->getClassFactory();
            if (!factory) fail(KPL_ERR_UNDEFINED);
            shared_ptr<IKPLObject> shared;
            factory->getSharedInstance(shared, IFontLibrary::classID);
            shared_ptr<IFontLibrary> library = objectCast<IFontLibrary>(std::move(shared));
            if (!library) fail(KPL_ERR_UNDEFINED);
            // Holding the glyph is not enough here: if the finished font's own map leads to
            // another index, the cluster would draw the wrong glyph.
            if (library->getGlyphIndexForUnicode(s->font, 0, cluster.codePoints[0]) != cluster.glyphs[0].index)
                usable = false;
        }
        if (usable) return s->font;
    }
    // Put in the list before its glyphs are added, so finalise will reach the font that is handed
    // out below.
    shared_ptr<CFontSubset> fresh = CFontSubset::create(session, this);
    subsets.push_back(fresh);
    for (const CIndicesGlyph& g : cluster.glyphs) fresh->addGlyph(g.index);
    return fresh->font;
}

// The whole font goes first because each subset is cut from its data. Calling this again is
// expected: finalised subsets return at once, and subsets opened since the last call are
// completed.
void CResultFontInfo::finalise() {
    CKPLLock held(lock);
    if (!font) fail(KPL_ERR_GENERAL, kUninitialisedResult);
    font->finalise();
    for (const shared_ptr<CFontSubset>& s : subsets) {
        if (!s) fail(KPL_ERR_GENERAL, kUninitialisedSubset);
        s->finalise();
    }
}

// --- The deferred processor ----------------------------------------------------------

void CFontProcessorDeferred::setUp(const shared_ptr<ITulnOrvo>& sdk, const shared_ptr<IAbort>& abort) {
    if (!sdk) fail(KPL_ERR_BAD_ARGUMENTS);
    Base::init(shared_ptr<ISession>(sdk.get()), abort);
    // The rewriting depends on the run and its font, not on the surrounding state, so cached
    // results may serve runs met under different clips, scales or colour spaces.
    stateInCacheKey = false;
    dependsOnClip = dependsOnGroupColorSpace = dependsOnRenderingIntent = dependsOnScale = false;
    dependsOnTranslation = dependsOnBrushUsage = dependsOnEdgeMode = dependsOnUncolouredPattern = false;
    // Runs inside Type 3 glyph procedures are processed too.
    changesType3Fonts = true;
    // Assigned directly rather than through the setters, which would reset and hash once per
    // option; the single hash below must follow the assignments.
    mergeFonts = subsetFonts = true;
    computeTransformHash();
}

// Folds all options into the transform's identity, so that results made under one set of options
// are told apart from those made under another. Each call continues from the previous hash, so the
// order counts, including the order of the ignored names.
void CFontProcessorDeferred::computeTransformHash() {
    uint64_t hash = 0;
    hashData64("IFontProcessor", 14, &hash);
    const uint8_t flags[4] = {uint8_t(subsetFonts), uint8_t(mergeFonts), uint8_t(ignoreNonEmbeddedFonts),
                              uint8_t(ignoreRestrictedFonts)};
    for (uint8_t flag : flags) hashData64(&flag, 1, &hash);
    for (const KPLSysString& name : fontsToIgnore) {
        // The marker separates the names: without it the lists "ab", "c" and "a", "bc" would feed
        // the same bytes. The length leaves out the closing null.
        hashData64("IgnoreFont-", 11, &hash);
        hashData64(name.data(), uint32_t(name.size()), &hash);
    }
    identitySeed = hash;
    updateIdentityHash();
}

// Setting the current value again keeps all the records. A real change drops them, because both
// the ignored flags and the result fonts were decided under the old options.
void CFontProcessorDeferred::setOption(bool& option, bool value) {
    if (option == value) return;
    option = value;
    reset();
    computeTransformHash();
}

// Unlike setOption this does not compare first, so passing the same list again also closes the
// current fonts and starts over.
void CFontProcessorDeferred::setFontsToIgnore(const CKPLVector<KPLSysString>& names) {
    fontsToIgnore = names;
    reset();
    computeTransformHash();
}

// Starts over: fonts met from here on get new records and result fonts, while runs already
// rewritten keep the fonts they were given. The two locks are taken one after the other, never
// nested.
void CFontProcessorDeferred::reset() {
    // Released outside the locks: a record's last reference may be the list's.
    std::list<shared_ptr<CResultFontInfo>> results;
    std::map<uint64_t, shared_ptr<CSourceFontInfo>> sources;
    {
        CKPLLock held(resultFontsLock);
        results.swap(resultFonts);
    }
    {
        CKPLLock held(sourceFontsLock);
        sources.swap(sourceFonts);
    }
    // The fonts already handed to runs would otherwise stay without data.
    for (const shared_ptr<CResultFontInfo>& r : results)
        if (r) r->finalise();
}

// The records stay in place. Later runs can still use the finished subsets, and glyphs missing
// from them go into new ones that need another call. Holding the list's lock while each result
// font locks itself and its subsets follows the nesting order.
void CFontProcessorDeferred::finaliseFonts() {
    if (!session) fail(KPL_ERR_UNDEFINED);
    CKPLLock held(resultFontsLock);
    for (const shared_ptr<CResultFontInfo>& r : resultFonts) {
        if (!r) fail(KPL_ERR_UNDEFINED);
        r->finalise();
    }
}

shared_ptr<CSourceFontInfo> CFontProcessorDeferred::getSourceFontInfo(const shared_ptr<IDOMFont>& anyFont,
                                                                      int32_t faceIndex) {
    if (!anyFont) fail(KPL_ERR_BAD_ARGUMENTS);
    if (!session) fail(KPL_ERR_UNDEFINED);
    shared_ptr<IDOMFontOpenType> font = objectCast<IDOMFontOpenType>(anyFont);
    if (!font) return nullptr;
    uint64_t key = 0;
    // The key comes from the font's hash, so separate DOM objects with equal hashes share one
    // record. The face index is hashed in as well, because the faces of a collection are different
    // fonts.
    if (!font->computeHash(key)) return nullptr;
    const uint32_t face = uint32_t(faceIndex);
    hashData64(&face, sizeof face, &key);
    {
        CKPLLock held(sourceFontsLock);
        const auto found = sourceFonts.find(key);
        if (found != sourceFonts.end()) {
            if (!found->second) fail(KPL_ERR_UNDEFINED);
            return found->second;
        }
    }
    // Runs without the map's lock, since it takes the result-font locks. Two threads may therefore
    // decide the same font at once; the later one fills the slot, and the earlier one goes on with
    // its own record.
    shared_ptr<CSourceFontInfo> info = decide(font, faceIndex);
    // Declared outside the locked block so that a replaced record is released only after the lock
    // is let go.
    shared_ptr<CSourceFontInfo> replaced;
    {
        CKPLLock held(sourceFontsLock);
        shared_ptr<CSourceFontInfo>& slot = sourceFonts[key];
        replaced = std::move(slot);
        slot = info;
    }
    return info;
}

// Settles whether a font is processed at all and which result font it goes into. The record starts
// out as ignored, so each early return below leaves the runs of that font as they are.
shared_ptr<CSourceFontInfo> CFontProcessorDeferred::decide(const shared_ptr<IDOMFontOpenType>& font,
                                                           int32_t faceIndex) {
    shared_ptr<CSourceFontInfo> info = makeObject<CSourceFontInfo>();
    info->ignored = true;
    if (ignoreNonEmbeddedFonts && !font->isEmbedded()) return info;
    if (ignoreRestrictedFonts && font->isEmbeddingRestricted(0)) return info;
    if (!fontsToIgnore.empty()) {
        const KPLSysString name = font->getPostScriptName(classFactory, uint32_t(faceIndex));
        for (const KPLSysString& listed : fontsToIgnore)
            if (listed == name) return info;
    }
    const bool subsetAllowed = subsetFonts && (font->getFsType(0) & kNoSubsetting) == 0;
    shared_ptr<COTFFont> otf;
    try {
        otf = COTFFont::create(session, font, false, uint32_t(faceIndex));
    } catch (const IKPLError& e) {
        // A font that cannot be read is left alone instead of failing the whole job; a panic is
        // passed on.
        if (isPanic(e)) throw;
        return info;
    }
    info->ignored = false;

    // Held from the search to the insertion: otherwise two threads with compatible fonts could
    // both find no match and start a result font each.
    CKPLLock held(resultFontsLock);
    if (mergeFonts) {
        for (const shared_ptr<CResultFontInfo>& r : resultFonts) {
            if (!r) fail(KPL_ERR_UNDEFINED);
            if (!otf) fail(KPL_ERR_BAD_ARGUMENTS);
            CKPLLock resultHeld(r->lock);
            if (!r->font) fail(KPL_ERR_GENERAL, kUninitialisedResult);
            // The first compatible result font in list order is taken, even if a later one would
            // fit too.
            if (!r->font->fontsAreCompatible(*otf)) continue;
            info->result = r;
            // Fills the map from this font's glyph indices to those of the result font. A font
            // that starts a result font gets no map, because its indices stay valid.
            r->font->mergeFont(*otf, info->glyphMap);
            info->merged = true;
            return info;
        }
        info->result = CResultFontInfo::create(session, otf, subsetFonts);
        resultFonts.push_back(info->result);
    } else if (subsetAllowed) {
        info->result = CResultFontInfo::create(session, otf, true);
        resultFonts.push_back(info->result);
    } else {
        // With merging off, a font that is not to be subset would come out as it went in, so its
        // runs are skipped.
        info->ignored = true;
    }
    return info;
}

// --- Glyph runs ------------------------------------------------------------------------

bool CFontProcessorDeferred::remapClusters(const shared_ptr<CSourceFontInfo>& source,
                                           const shared_ptr<IGlyphsClusters>& list) {
    if (!source) fail(KPL_ERR_BAD_ARGUMENTS);
    if (!list) fail(KPL_ERR_UNDEFINED);
    bool changed = false;
    for (uint32_t i = 0, n = list->getCount(); i < n; ++i) {
        CGlyphsCluster& c = list->getCluster(i);
        // A code point without glyph gets a placeholder, so that the look-up below has somewhere
        // to store the index and the subset learns of the glyph.
        if (c.codePoints.size() == 1 && c.glyphs.empty()) c.glyphs.push_back(CIndicesGlyph());
        if (c.codePoints.size() == 1 && c.glyphs.size() == 1 && !c.glyphs[0].hasIndex) {
            if (!source->result) fail(KPL_ERR_UNDEFINED);
            c.glyphs[0].index = source->result->getGlyphForUnicode(c.codePoints[0]);
            continue;
        }
        for (CIndicesGlyph& g : c.glyphs) {
            // Ligatures and other clusters that are not one code point to one glyph cannot be
            // resolved through the character map, so each of their glyphs must have an explicit
            // index.
            if (!g.hasIndex) fail(KPL_ERR_UNDEFINED);
            if (!source->merged) continue;
            const auto found = source->glyphMap.find(g.index);
            // A glyph the merge did not map becomes 0, the missing glyph. With a map of 5 to 205
            // alone, glyph 5 turns into 205 and glyph 9 into 0.
            const uint16_t mapped = found == source->glyphMap.end() ? 0 : found->second;
            if (mapped != g.index) {
                g.index = mapped;
                changed = true;
            }
        }
    }
    return changed;
}

shared_ptr<IDOMGroup> CFontProcessorDeferred::wrapGlyphsInGroup(shared_ptr<IDOMGlyphs>& run) {
    return wrapGlyphRunInGroup(run, classFactory, kPlace);
}

// Lets the base class do its work first, then moves the run to its result font. The run is edited
// in place when one output font serves all its clusters; otherwise a group with one run per
// stretch replaces it.
void CFontProcessorDeferred::transformGlyphs(shared_ptr<IDOMNode>& out, const shared_ptr<IDOMGlyphs>& glyphs,
                                             bool* changed, const CTransformState& state) {
    poll(kPlace);
    if (!glyphs) fail(KPL_ERR_BAD_ARGUMENTS);
    // A run without font has no font for the template's Type 3 step either.
    if (!runFont(*glyphs)) {
        *changed = false;
        out = glyphs;
        return;
    }
    shared_ptr<IDOMNode> result;
    Base::transformGlyphs(result, glyphs, changed, state);
    out = result;
    shared_ptr<IDOMGlyphs> run = objectCast<IDOMGlyphs>(result);
    if (!run) {
        // The base class may put another kind of node in place of the run, but then it must have
        // reported a change.
        if (!*changed) fail(KPL_ERR_UNDEFINED);
        return;
    }
    // Read again from the run the base class returned, which need not be the one passed in.
    const shared_ptr<IDOMFont> font = runFont(*run);
    if (!font) return;
    const shared_ptr<CSourceFontInfo> source = getSourceFontInfo(font, run->getFontIndex());
    if (!source || source->ignored) return;
    shared_ptr<IGlyphsClusters> clusters = run->getClusters();
    if (!clusters || clusters->getCount() == 0) return;
    if (!source->result) fail(KPL_ERR_UNDEFINED);

    // Must come before the fonts are chosen: subsets collect indices of the result font, and
    // unmapped ones would keep the wrong glyphs.
    const bool remapped = remapClusters(source, clusters);
    CKPLVector<CClusterRun, 1> runs;
    for (uint32_t i = 0, n = clusters->getCount(); i < n; ++i) {
        const CGlyphsCluster& c = clusters->getCluster(i);
        shared_ptr<IDOMFont> target = source->result->getFontForCluster(c, mergeFonts);
        if (!target) fail(KPL_ERR_UNDEFINED);
        // Compared with the last stretch only, so the clusters keep their order: fonts A, A, B, A
        // give three stretches, not two.
        if (runs.empty() || runs.back().font != target) {
            CClusterRun next;
            IGlyphsClusters::create(next.clusters);
            if (!next.clusters) fail(KPL_ERR_UNDEFINED);
            next.font = target;
            runs.push_back(next);
        }
        CClusterRun& last = runs.back();
        last.clusters->appendCluster(c);
        last.glyphCount += c.glyphs.size();
    }

    if (runs.size() == 1) {
        if (runs[0].font == font) return;
        // The face index belonged to the source font; result and subset fonts are used at face 0.
        run->setFontIndex(0);
        run->setFont(runs[0].font);
        if (remapped) run->setFromClusters(clusters);
        *changed = true;
        return;
    }

    *changed = true;
    // Taken before the run is split: the advances of the original glyphs are what places the
    // parts.
    DOMGlyphDataVector records;
    run->getGlyphs(records);
    double x = run->getOriginX(), y = run->getOriginY();
    // A separate pointer, because wrapGlyphsInGroup replaces the one it is given with the clone
    // that the parts are copied from.
    shared_ptr<IDOMGlyphs> model = run;
    shared_ptr<IDOMGroup> group = wrapGlyphsInGroup(model);
    uint32_t next = 0;
    for (const CClusterRun& part : runs) {
        shared_ptr<IDOMGlyphs> copy = cloneAs<IDOMGlyphs>(model, classFactory);
        copy->setFromClusters(part.clusters);
        // Each part starts where the previous one ended, so the text stays in place. With origin
        // 100, em size 10 and font advances 0.5 and 0.6 in the first part, the second starts at
        // 100 + 5 + 6 = 111.
        copy->setOriginX(x);
        copy->setOriginY(y);
        copy->setFont(part.font);
        copy->setFontIndex(0);
        group->appendChild(copy);
        const double emSize = copy->getFontRenderingEmSize();
        for (uint32_t k = 0; k < part.glyphCount; ++k, ++next) {
            // next runs on across the parts, so the clusters together must not count more glyphs
            // than the run has records.
            if (next >= records.size()) fail(KPL_ERR_UNDEFINED);
            const IDOMGlyph::Data& g = records[next];
            // An adjusted glyph moves the origin by the run's own advances in both directions, any
            // other by the font's advance along x alone.
            if (g.isAdjusted) {
                x += emSize * g.advance;
                y += emSize * g.advanceY;
            } else {
                x += emSize * g.fontAdvance;
            }
        }
    }
    out = group;
}

// --- The immediate processor ------------------------------------------------------------

namespace {

// Wraps a deferred processor and finalises its fonts after each transform call, so the nodes
// handed back refer to fonts that have their data. The price is that subsets close after each
// call: glyphs that a later call needs and no finished subset holds go into a further subset.
class CFontProcessor : public IFontProcessorTransform, public ITransformPriv {
public:
    void setUp(const shared_ptr<ITulnOrvo>& sdk, const shared_ptr<IAbort>& abort) {
        if (!sdk) fail(KPL_ERR_BAD_ARGUMENTS);
        shared_ptr<IProgressMonitor> monitor = IProgressMonitor::create(abort);
        // Does not touch m_inner and can therefore run before it exists. m_inner is assigned last,
        // so a set-up that fails leaves the object uninitialised, and its later calls are refused.
        setProgressMonitor(monitor);
        shared_ptr<CFontProcessorDeferred> inner = makeObject<CFontProcessorDeferred>();
        inner->setUp(sdk, monitor ? monitor->getAbort() : nullptr);
        m_inner = inner;
    }

    void transform(shared_ptr<IDOMNode>& out, const shared_ptr<IDOMNode>& node, bool* changed, bool walkChildren,
                   const CTransformState& state) override {
        // Checks for an abort before the inner processor starts, so an aborted job neither
        // transforms nor finalises anything.
        CFontProcessorDeferred& inner = forTransform();
        inner.transform(out, node, changed, walkChildren, state);
        inner.finaliseFonts();
    }
    void transformColorSpace(shared_ptr<IDOMColorSpace>& out, const shared_ptr<IDOMColorSpace>& space,
                             const CTransformState& state) override {
        CFontProcessorDeferred& inner = forTransform();
        inner.transformColorSpace(out, space, state);
        inner.finaliseFonts();
    }
    void transformColor(shared_ptr<IDOMColor>& out, const shared_ptr<IDOMColor>& color,
                        const CTransformState& state) override {
        CFontProcessorDeferred& inner = forTransform();
        inner.transformColor(out, color, state);
        inner.finaliseFonts();
    }
    void transformImage(shared_ptr<IDOMImage>& out, const shared_ptr<IDOMImage>& image,
                        const CTransformState& state) override {
        CFontProcessorDeferred& inner = forTransform();
        inner.transformImage(out, image, state);
        inner.finaliseFonts();
    }
    void transformBrush(shared_ptr<IDOMBrush>& out, const shared_ptr<IDOMBrush>& brush, int32_t usage,
                        const CTransformState& state) override {
        CFontProcessorDeferred& inner = forTransform();
        inner.transformBrush(out, brush, usage, state);
        inner.finaliseFonts();
    }
    void transformPage(const shared_ptr<IPage>& page, bool content, bool annotations) override {
        // Goes through forOther and so skips this class's own abort check; the inner processor
        // still has the abort object it was set up with.
        CFontProcessorDeferred& inner = forOther();
        inner.transformPage(page, content, annotations);
        inner.finaliseFonts();
    }
    void flushCaches() override { forOther().flushCaches(); }
    // The inner processor keeps the monitor it was made with.
    void setProgressMonitor(const shared_ptr<IProgressMonitor>& monitor) override {
        // A new monitor therefore affects just the check in forTransform, and a null one turns
        // that check off.
        m_abort = monitor ? monitor->getAbort() : nullptr;
    }
    void setTransformCache(const shared_ptr<CTransformCache>& cache) override { forOther().setTransformCache(cache); }

    // Changing an option makes the inner processor finalise and drop its current fonts, so nodes
    // already handed out keep complete fonts.
    void setSubsetFonts(bool subset) override { forOther().setSubsetFonts(subset); }
    void setMergeFonts(bool merge) override { forOther().setMergeFonts(merge); }
    void setIgnoreNonEmbeddedFonts(bool ignore) override { forOther().setIgnoreNonEmbeddedFonts(ignore); }
    void setIgnoreRestrictedFonts(bool ignore) override { forOther().setIgnoreRestrictedFonts(ignore); }
    void setFontsToIgnore(const CKPLVector<KPLSysString>& names) override { forOther().setFontsToIgnore(names); }
    bool getMergeFonts() const override { return forOther().getMergeFonts(); }
    bool getSubsetFonts() const override { return forOther().getSubsetFonts(); }

private:
    CFontProcessorDeferred& forTransform() {
        if (m_abort && m_abort->isAborted()) fail(KPL_ERR_JOB_ABORTED);
        if (!m_inner) fail(KPL_ERR_UNDEFINED);
        return *m_inner;
    }
    // Const yet returns a modifiable processor, so that getters and setters can share it.
    CFontProcessorDeferred& forOther() const {
        if (!m_inner) fail(KPL_ERR_GENERAL, kUninitialisedTransform);
        return *m_inner;
    }

    shared_ptr<CFontProcessorDeferred> m_inner;
    shared_ptr<IAbort> m_abort;
};

}  // namespace

// The caller has to call finaliseFonts when the runs are done: until then the subset fonts they
// refer to have no data.
shared_ptr<IFontProcessorDeferredTransform> IFontProcessorDeferredTransform::create(const shared_ptr<ITulnOrvo>& sdk,
                                                                                    const shared_ptr<IAbort>& abort) {
    shared_ptr<CFontProcessorDeferred> t = makeObject<CFontProcessorDeferred>();
    t->setUp(sdk, abort);
    return t;
}

// Here the caller needs no closing call, as the fonts are finished whenever a transform call
// returns.
shared_ptr<IFontProcessorTransform> IFontProcessorTransform::create(const shared_ptr<ITulnOrvo>& sdk,
                                                                    const shared_ptr<IAbort>& abort) {
    shared_ptr<CFontProcessor> t = makeObject<CFontProcessor>();
    t->setUp(sdk, abort);
    return t;
}

}  // namespace TulnOrvo
