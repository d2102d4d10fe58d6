// The glyph lists of systemdict: AdobeGlyphList maps each glyph name of the
// glyph list to its Unicode value; ISOAdobeCharSet holds the standard Latin
// glyph names, the system names 1 to 228 (the standard strings of compact
// font programs).
#include "fontprivate.h"
#include "glyphnames_data.h"
#include "vmnames.h"

namespace {

constexpr int kLatinLast = 228;

// Takes over d: a put that fails releases it here, so the caller must clear its own pointer
// whatever the result, or its cleanup would release the dictionary twice.
int define(VmContext* ctx, int sysName, VmDict* d) {
    const int e = dictPutSysNameRaw(ctx, ctx->g->systemdict, sysName, vmVal(d));
    if (e) objRelease(ctx, vmVal(d));
    return e;
}

}  // namespace

int fontDefineGlyphLists(VmContext* ctx) {
    if (!ctx->g->systemdict) return 0;
    using KPL::GlyphNameData::kStandard;
    using KPL::GlyphNameData::kStandardCount;
    // Both dictionaries are made under the mode set next. From here errors travel in e instead of
    // returning early, so that each path reaches the line that puts the old mode back.
    const uint32_t mode = ctx->allocMode;
    ctx->allocMode = 8;
    int e = 0;
    VmDict* list = vmNewDict(ctx, int64_t(kStandardCount), 8);
    if (!list) e = E_VMerror;
    for (uint32_t i = 0; !e && i < kStandardCount; ++i) {
        const VmValue name = nameFromCString(ctx, kStandard[i].name);
        // nameFromCString may give an error code in place of a name, which must be caught before
        // it is used as a key.
        e = vmIsCode(name) ? int(name) : dictPutRaw(ctx, list, name, vmInt(int32_t(kStandard[i].code)));
    }
    if (!e) {
        e = define(ctx, SN_AdobeGlyphList, list);
        list = nullptr;
    }
    if (list) objRelease(ctx, vmVal(list));
    VmDict* latin = e ? nullptr : vmNewDict(ctx, kLatinLast, 8);
    if (!e && !latin) e = E_VMerror;
    // System names start at 1 and the bound is included, which gives the 228 entries the
    // dictionary was sized for. The value true is a marker; what counts is that the key is there.
    for (int i = 1; !e && i <= kLatinLast; ++i) e = dictPutRaw(ctx, latin, nameSystem(ctx, i), VM_TRUE);
    if (!e) {
        e = define(ctx, SN_ISOAdobeCharSet, latin);
        latin = nullptr;
    }
    if (latin) objRelease(ctx, vmVal(latin));
    ctx->allocMode = mode;
    return e;
}

// The whole name must match, case included: Courier-Bold is found, Courier-Italic and courier are
// not.
bool fontIsBase35Name(std::string_view name) {
    static constexpr std::string_view kNames[] = {
        "AvantGarde-Book", "AvantGarde-BookOblique", "AvantGarde-Demi", "AvantGarde-DemiOblique",
        "Bookman-Demi", "Bookman-DemiItalic", "Bookman-Light", "Bookman-LightItalic",
        "Courier", "Courier-Bold", "Courier-BoldOblique", "Courier-Oblique",
        "Helvetica", "Helvetica-Bold", "Helvetica-BoldOblique", "Helvetica-Oblique",
        "Helvetica-Narrow", "Helvetica-Narrow-Bold", "Helvetica-Narrow-BoldOblique", "Helvetica-Narrow-Oblique",
        "NewCenturySchlbk-Bold", "NewCenturySchlbk-BoldItalic", "NewCenturySchlbk-Italic", "NewCenturySchlbk-Roman",
        "Palatino-Bold", "Palatino-BoldItalic", "Palatino-Italic", "Palatino-Roman",
        "Symbol", "Times-Bold", "Times-BoldItalic", "Times-Italic", "Times-Roman",
        "ZapfChancery-MediumItalic", "ZapfDingbats",
    };
    for (std::string_view n : kNames)
        if (n == name) return true;
    return false;
}
