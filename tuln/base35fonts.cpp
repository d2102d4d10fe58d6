// The base-35 host callbacks.
#include "base35fonts.h"

#include "orvojob.h"
#include "vmcore.h"
#include "vmnames.h"

namespace KPL {

namespace {

// Answers an interpreter's font questions from the table on its page record; without a record or a
// usable table this gives null, which the callbacks turn into an empty marker or 0.
IBase35FontProvider* providerOf(VmContext* ctx) {
    OrvoDomPage* page = orvoDomPageOf(ctx);
    return page && page->base35Fonts ? dynamic_cast<IBase35FontProvider*>(page->base35Fonts.get()) : nullptr;
}

std::string_view textOf(VmValue name) { return std::string_view(nameText(name), nameLength(name)); }

}  // namespace

VmValue findBase35SubstituteName(VmContext* ctx, VmValue name) {
    if (!vmIsName(name)) return VM_EMPTY;
    IBase35FontProvider* provider = providerOf(ctx);
    if (!provider) return VM_EMPTY;
    KPLSysString font;
    // An exception from the table counts as no answer, so it does not travel on into the calling
    // interpreter.
    try {
        font = provider->getFont(textOf(name));
    } catch (...) {
        return VM_EMPTY;
    }
    if (font.empty()) return VM_EMPTY;
    const VmValue n = nameIntern(ctx, font.data(), font.size());
    // Interning can yield a code instead of a name; callers then get the empty marker.
    return vmIsCode(n) ? VM_EMPTY : n;
}

int isBase35Equivalent(VmContext* ctx, VmValue standardName, VmValue fontName) {
    if (!vmIsName(standardName) || !vmIsName(fontName)) return 0;
    IBase35FontProvider* provider = providerOf(ctx);
    if (!provider) return 0;
    try {
        return provider->isFontFor(textOf(standardName), textOf(fontName)) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

}  // namespace KPL
