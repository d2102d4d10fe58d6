// The device's font table: one domdv font per interpreter font identity,
// equal fonts of several identities shared through their hash.
#include <cstdint>

#include "domdvdevice.h"
#include "domdvfontkinds.h"
#include "domdvfonts.h"
#include "domdvfonttype3.h"
#include "domdvinstance.h"
#include "fontprivate.h"
#include "fonts.h"
#include "kplerror.h"

namespace TulnOrvo {

using namespace KPL;

namespace {
const char* const kPlace = "tuln\\domdv\\domdvfont";
[[noreturn]] void fail(int code, int line) { domdvFail(code, kPlace, line); }

// A composite font: a Type 0 record, or the reader's CID font whose codes are two bytes.
bool isComposite(const FontRec* r) { return r->fontType == 0 || (r->data && r->data->twoByte); }
}  // namespace

shared_ptr<IDomDvFont> CDomDevice::findDomDvFont(uint64_t identity) const {
    auto it = m_fontTable.find(identity);
    return it == m_fontTable.end() ? nullptr : it->second;
}

shared_ptr<IDomDvFont> CDomDevice::getDomDvFont(VmValue font, bool reuseAny) {
    FontRec* record = fontRecOf(font);
    if (!record) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    const bool composite = isComposite(record);
    // A composite stands on exactly one descendant, whose data the record holds.
    if (composite && (!record->data || !record->data->parts.empty())) fail(KPL_ERR_UNDEFINED, __LINE__);
    const uint64_t identity = fontIdentityOf(record);
    if (!isValidFontIdentity(identity)) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    auto known = m_fontTable.find(identity);
    if (known != m_fontTable.end()) {
        if (!known->second) fail(KPL_ERR_UNDEFINED, __LINE__);
        if (reuseAny || !composite) return known->second;
        // A composite font is made again once its ToUnicode map is not the one registered.
        shared_ptr<IDomDvToUnicode> held = known->second->getToUnicode();
        if (held && hasToUnicode(font) && getToUnicode(font).get() == held.get()) return known->second;
    }
    shared_ptr<IDomDvFont> made;
    if (composite) {
        made = makeCidFont(record);
    } else if (record->fontType == 1 || record->fontType == 2 || record->fontType == 42) {
        // A CFF or TrueType program has its kind's font; a Type 1 program is rebuilt.
        switch (programFontKind(record)) {
            case 2:
                made = CDomDvType2Font::create(this, record);
                break;
            case 42:
                made = CDomDvType42Font::create(this, record);
                break;
            default: {
                CDomDvFont* program = CDomDvFontCache::of(*this).fontFor(m_ctx, getFontFactory(), record);
                if (program) made = CDomDvRebuiltFont::create(this, record, shared_ptr<CDomDvFont>(program));
            }
        }
    } else {
        fail(KPL_ERR_UNDEFINED, __LINE__);
    }
    if (!made) fail(KPL_ERR_UNDEFINED, __LINE__);
    const uint64_t hash = made->computeHash();
    auto same = m_fontsByHash.find(hash);
    if (same != m_fontsByHash.end()) {
        if (!same->second) fail(KPL_ERR_UNDEFINED, __LINE__);
        made = same->second;
    } else {
        m_fontsByHash.emplace(hash, made);
    }
    m_fontTable[identity] = made;
    return made;
}

shared_ptr<IDomDvFont> CDomDevice::makeCidFont(FontRec* record) {
    if (!record || !record->dict || !isComposite(record)) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (!record->data || !record->data->parts.empty()) fail(KPL_ERR_UNDEFINED, __LINE__);
    // Descendants of CFF or TrueType outlines (the reader's sfnt or bare CFF data) and of Type 1
    // charstrings (GlyphData); a CIDFontType 1 has no builder.
    const FontData* d = record->data;
    const bool outlines = !d->sfnt.empty() || d->type == 9;
    if (!outlines) fail(KPL_ERR_FONT_PROCESSING, __LINE__);
    shared_ptr<IDomDvFont> made;
    switch (programFontKind(record)) {
        case 9:
            made = CDomDvType9Font::create(this, record);
            break;
        case 11:
            made = CDomDvType11Font::create(this, record);
            break;
        default: {
            // An sfnt of CFF outlines, or a Type 1 CIDFont's charstrings: rebuilt.
            CDomDvFont* program = CDomDvFontCache::of(*this).fontFor(m_ctx, getFontFactory(), record);
            if (!program) return nullptr;
            made = CDomDvRebuiltFont::create(this, record, shared_ptr<CDomDvFont>(program));
        }
    }
    // The composite's own ToUnicode map, when one was registered.
    const VmValue font = vmVal(&record->dict->h);
    if (hasToUnicode(font)) made->setToUnicode(getToUnicode(font));
    return made;
}

bool CDomDevice::registerType3Font(CDomDvInstance*, VmValue font) {
    // No builder is needed: the reader makes fonts between pages too.
    FontRec* record = fontRecOf(font);
    const uint64_t identity = fontIdentityOf(record);
    if (!isValidFontIdentity(identity)) fail(KPL_ERR_FONT_PROCESSING, __LINE__);
    if (m_fontTable.count(identity)) return true;
    // The reader makes a font again for a document font it made before: that font, its glyphs captured.
    if (shared_ptr<CDomDvType3Font> same = CDomDvType3Font::ofSameContent(*this, font)) {
        m_fontTable[identity] = same;
        return true;
    }
    shared_ptr<CDomDvType3Font> made = CDomDvType3Font::create(shared_ptr<CDomDevice>(this), font);
    m_fontTable[identity] = made;
    CDomDvType3Font::keepContent(*this, font, made);
    return false;
}

}  // namespace TulnOrvo
