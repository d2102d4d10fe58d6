// The adapter's host operators: their registration, the page-size query and
// the glyph queries of the Type 3 glyph procedure.
#include <cmath>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <string_view>

#include "domadapter.h"
#include "domadapter_guard.h"
#include "domfonttype3.h"
#include "dompage.h"
#include "domtext.h"
#include "kplerror.h"
#include "orvojob.h"
#include "vmcore.h"
#include "vmnames.h"

namespace KPL {

// The Type 3 fonts of the job by the handle their programs name: only these
// handles resolve, and the fonts live as long as the job can ask for them.
struct DomType3Handles {
    std::map<std::string, shared_ptr<IDOMFont>> fonts;
};

namespace {

// glyph name, font handle -> glyph
int opOrvoDOMLookupGlyph(VmContext* ctx, VmOperator*) {
    if (!vmHas(ctx, 2)) return E_stackunderflow;
    const VmValue handle = vmArg(ctx, 0), name = vmArg(ctx, 1);
    if (!vmIsType(handle, VT_STRING) || !vmIsName(name)) return E_typecheck;
    const uint8_t* text = nullptr;
    const int length = vmStringText(handle, &text);
    auto* font = dynamic_cast<IDOMType3Font*>(domFindType3Handle(ctx, text, size_t(length < 0 ? 0 : length)));
    if (!font) return E_typecheck;
    shared_ptr<IDOMGlyph> glyph;
    if (const int e = domGuard(ctx, E_undefined, [&] {
            glyph = font->getGlyphByName(KPLSysString(nameText(name), nameLength(name)));
            return 0;
        }))
        return e;
    if (!glyph) return E_undefined;
    const VmValue host = domMakeHostObject(ctx, glyph.get());
    if (host == VM_NULL) return E_VMerror;
    vmPop(ctx, 2);
    if (vmPush(ctx, host) != 0) {
        objRelease(ctx, host);
        return E_stackoverflow;
    }
    return 0;
}

// The glyph of a wrapped operand, or null.
IDOMGlyph* glyphOperand(VmContext* ctx) {
    const VmValue v = vmArg(ctx, 0);
    return vmIsType(v, VT_HOST1) ? dynamic_cast<IDOMGlyph*>(domHostObjectOf(v)) : nullptr;
}

// glyph -> wx wy llx lly urx ury
int opOrvoDOMGetGlyphMetrics(VmContext* ctx, VmOperator*) {
    if (!vmHas(ctx, 1)) return E_stackunderflow;
    IDOMGlyph* glyph = glyphOperand(ctx);
    if (!glyph) return E_typecheck;
    double m[6] = {0, 0, 0, 0, 0, 0};
    if (const int e = domGuard(ctx, E_undefined, [&] {
            m[0] = glyph->getAdvanceX();
            m[1] = glyph->getAdvanceY();
            const RectTmpl<double> box = glyph->getBox();
            if (!box.isEmpty()) {
                m[2] = box.x;
                m[3] = box.y;
                m[4] = box.x + box.width;
                m[5] = box.y + box.height;
            }
            return 0;
        }))
        return e;
    // The numbers become the glyph's cache device: none may be lost on the way.
    for (double v : m)
        if (!std::isfinite(float(v))) return E_rangecheck;
    if (ctx->top + 5 > ctx->limit && !vmGrowOperandStack(ctx, 5)) return E_stackoverflow;
    vmPop(ctx, 1);
    for (int i = 0; i < 6; ++i)
        if (const int e = domPushReal(ctx, m[i])) {
            vmPop(ctx, i);
            return e;
        }
    return 0;
}

// glyph -> bool: true for a glyph that paints its own colours.
int opOrvoDOMGetGlyphColoredFlag(VmContext* ctx, VmOperator*) {
    if (!vmHas(ctx, 1)) return E_stackunderflow;
    IDOMGlyph* glyph = glyphOperand(ctx);
    if (!glyph) return E_typecheck;
    bool coloured = false;
    if (const int e = domGuard(ctx, E_undefined, [&] {
            coloured = glyph->getMark();
            return 0;
        }))
        return e;
    vmPop(ctx, 1);
    vmPush(ctx, vmBool(coloured));
    return 0;
}

}  // namespace

bool domIssueType3Handle(VmContext* ctx, IDOMFont* font, const uint8_t* program, size_t size) {
    DomAdapterState* s = domAdapterStateOf(ctx);
    if (!s || !font || !program) return false;
    // The program ends with the font's own definitions: the last one names it.
    const std::string_view text(reinterpret_cast<const char*>(program), size);
    static constexpr std::string_view kKey = "/InternalFont (";
    const size_t at = text.rfind(kKey);
    if (at == std::string_view::npos) return false;
    const size_t start = at + kKey.size(), end = text.find(')', start);
    if (end == std::string_view::npos || end == start) return false;
    const std::string_view handle = text.substr(start, end - start);
    if (handle.find('\\') != std::string_view::npos || handle.find('(') != std::string_view::npos) return false;
    if (!s->type3Handles) s->type3Handles = new (std::nothrow) DomType3Handles;
    if (!s->type3Handles) return false;
    static_cast<DomType3Handles*>(s->type3Handles)->fonts[std::string(handle)] = shared_ptr<IDOMFont>(font);
    return true;
}

IDOMFont* domFindType3Handle(VmContext* ctx, const uint8_t* handle, size_t size) {
    DomAdapterState* s = domAdapterStateOf(ctx);
    if (!s || !s->type3Handles || !handle) return nullptr;
    const auto& fonts = static_cast<DomType3Handles*>(s->type3Handles)->fonts;
    const auto it = fonts.find(std::string(reinterpret_cast<const char*>(handle), size));
    return it == fonts.end() ? nullptr : it->second.get();
}

void domForgetType3Handles(DomAdapterState* s) {
    if (!s) return;
    delete static_cast<DomType3Handles*>(s->type3Handles);
    s->type3Handles = nullptr;
}

IRCObject* domHostObjectOf(VmValue v) {
    if (!vmIsType(v, VT_HOST1)) return nullptr;
    return reinterpret_cast<OrvoHostObject*>(vmObj(v))->object;
}

int domOpGetPageSize(VmContext* ctx, VmOperator*) {
    if (ctx->top + 1 > ctx->limit && !vmGrowOperandStack(ctx, 1)) return E_stackoverflow;
    if (!vmHas(ctx, 1)) return E_stackunderflow;
    const VmValue v = vmArg(ctx, 0);
    if (!vmIsType(v, VT_HOST1)) return E_typecheck;
    auto* page = dynamic_cast<IDOMFixedPage*>(domHostObjectOf(v));
    if (!page) {
        vmPop(ctx, 1);
        reportWarningMessage("DeziRoze::BOrvoDOMGetPageSize", "NULL page!");
        return E_typecheck;
    }
    double width = 0, height = 0;
    if (const int e = domGuard(ctx, E_undefined, [&] {
            width = page->getWidth() * 72.0 / 96.0;
            height = page->getHeight() * 72.0 / 96.0;
            return 0;
        }))
        return e;
    // The size becomes the page device's: a size no float holds is no page.
    if (!std::isfinite(float(width)) || !std::isfinite(float(height))) return E_rangecheck;
    vmPop(ctx, 1);  // the page's reference goes last: it was read above
    if (const int e = domPushReal(ctx, width)) return e == E_stackoverflow ? e : E_VMerror;
    if (const int e = domPushReal(ctx, height)) {
        vmPop(ctx, 1);
        return e == E_stackoverflow ? e : E_VMerror;
    }
    return 0;
}

bool domRegisterHostOperators(VmContext* ctx) {
    static const struct {
        const char* name;
        VmOpProc proc;
    } kOperators[] = {
        {"OrvoDOMPage", domOpPage},
        {"OrvoDOMPaintNode", domOpPaintNode},
        {"OrvoDOMGetPageSize", domOpGetPageSize},
        {"OrvoDOMLookupGlyph", opOrvoDOMLookupGlyph},
        {"OrvoDOMGetGlyphMetrics", opOrvoDOMGetGlyphMetrics},
        {"OrvoDOMGetGlyphColoredFlag", opOrvoDOMGetGlyphColoredFlag},
        {"OrvoDOMGetFonts", domOpGetFonts},
        {"OrvoDOMFindBase35Font", domOpFindBase35Font},
    };
    for (const auto& o : kOperators)
        if (vmDefineHostOperator(ctx, o.name, o.proc, VM_NULL) != 0) return false;
    return domRegisterDevices(ctx);
}

}  // namespace KPL
