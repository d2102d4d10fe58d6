// What the DOM device's text work asks of the PDF reader: the ToUnicode map
// of the font the content stream selected, when the interpreter font being
// shown is the one the reader made for it.
#include <string>

#include "domdvfonts.h"
#include "fonts.h"
#include "pdfcontent.h"
#include "pdfread.h"
#include "tulninstanceimpl.h"
#include "vmcore.h"
#include "vmnames.h"

namespace KPL {

namespace {

bool toUnicodeOfCurrentFont(VmContext* ctx, FontRec* font, std::string& bytes) {
    PdfContentState* cs = pdfCurrentState(ctx);
    if (!cs || !vmIsType(cs->gs.font, VT_DICT) || !font) return false;
    PdfFile* pf = pdfStateFile(cs);
    VmDict* dict = vmDictOf(cs->gs.font);
    // The reader keeps the font it made in the font dictionary.
    FontRec* loaded = fontRecOf(dictGet(ctx, dict, nameFromCString(ctx, ".orvoloadedfont")));
    if (!loaded || fontRecIdentity(loaded) != fontRecIdentity(font)) return false;
    bytes.clear();
    const VmValue map = pdfDictGetResolvedStore(ctx, pf, dict, nameFromCString(ctx, "ToUnicode"));
    if (!vmIsHeap(map) || vmIsName(map)) return true;
    const VmValue s = pdfReadStreamString(ctx, pf, map, 0, 0);
    if (vmIsType(s, VT_STRING)) bytes.assign(reinterpret_cast<const char*>(vmStr(s)->chars), size_t(vmStr(s)->h.length));
    if (vmIsHeap(s) && !vmIsCode(s)) objRelease(ctx, s);
    return true;
}

}  // namespace

void installPdfTextFacts() { TulnOrvo::CDomDvFontCache::toUnicodeOf = toUnicodeOfCurrentFont; }

}  // namespace KPL
