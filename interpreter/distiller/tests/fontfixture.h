// A distiller job for the font records: an interpreter job with the font
// operators and the base 35 fonts, a job state and a content context; the
// records are freed and leaks counted at the end.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "distfont.h"
#include "distiller2.h"
#include "fonttest.h"
#include "vmnames.h"
#include "vmsysnamesidx.h"

namespace fonttests {

// A view the test made takes the Encoding of its dictionary as its encoding vector.
inline void encodingOf(VmContext* ctx, DistInterpFont& v) {
    const VmValue e = v.dict ? dictGetSysName(ctx, v.dict, SN_Encoding) : VM_EMPTY;
    if (!vmIsType(e, VT_ARRAY)) return;
    v.encoding = vmArr(e)->elems;
    v.encodingLength = int32_t(vmArr(e)->h.length);
}

class Fonts {
public:
    Fonts() : leakBase(vmLeakedBlocks()), job(new fonttest::FontJob()) {
        content.job = &state;
        state.glyphTableSize = -1;
    }
    ~Fonts() {
        VmContext* c = ctx();
        distFreeFontRecords(c, &content);
        state.alwaysEmbed = state.neverEmbed = nullptr;
        for (VmValue v : held) objRelease(c, v);
        job->job().clearStack();
        job.reset();
        const int64_t left = vmLeakedBlocks() - leakBase;
        if (left != 0) ADD_FAILURE() << left << " blocks were left when the context ended";
    }
    VmContext* ctx() const { return job->ctx(); }
    VmValue name(const std::string& text) { return nameFromCString(ctx(), text.c_str()); }
    std::string text(VmValue n) const {
        return vmIsName(n) ? std::string(nameText(n), nameLength(n)) : std::string("<none>");
    }
    // Runs PostScript and keeps the top operand for the fixture's life.
    VmValue top(const std::string& code) {
        vmtest::Job& j = job->job();
        j.clearStack();
        j.run(code);
        EXPECT_TRUE(vmHas(ctx(), 1)) << code << ": " << job->lastError();
        if (!vmHas(ctx(), 1)) return VM_NULL;
        const VmValue v = vmArg(ctx(), 0);
        objAddRef(v);
        held.push_back(v);
        j.clearStack();
        return v;
    }
    // The view of the font the code leaves on the stack.
    DistInterpFont view(const std::string& code) {
        DistInterpFont f;
        const VmValue font = top(code);
        EXPECT_EQ(distFontView(ctx(), font, &f), 0) << code;
        return f;
    }
    // A dictionary of the code as a font's dictionary for a view the test makes.
    VmDict* dict(const std::string& code) {
        const VmValue d = top(code);
        EXPECT_TRUE(vmIsType(d, VT_DICT)) << code;
        return vmIsType(d, VT_DICT) ? vmDictOf(d) : nullptr;
    }
    void neverEmbed(const std::vector<std::string>& names) { list(names, &never, &state.neverEmbed); }
    void alwaysEmbed(const std::vector<std::string>& names) { list(names, &always, &state.alwaysEmbed); }
    DistFont* at(int32_t index) { return index >= 0 && index < state.fontCount ? state.fonts[index] : nullptr; }
    // Captures with distUseFont; the record, or null with the error in *error.
    DistFont* use(const DistInterpFont& f, int mode = 0, int* error = nullptr) {
        int32_t index = -1;
        const int e = distUseFont(ctx(), &content, &f, mode, &index);
        if (error) *error = e;
        else EXPECT_EQ(e, 0);
        return e ? nullptr : at(index);
    }
    // A Type 1 font with the encoding's names at codes from 32 (FontName F, UniqueID when not 0).
    std::string type1(const std::string& fontName, const std::string& names, int uniqueId = 0,
                      const std::string& extra = "") {
        return "/" + fontName + " << /FontType 1 /FontMatrix [0.001 0 0 0.001 0 0] /FontName /" + fontName +
               " /FontBBox [-50 -200 950 800] /Encoding 256 array dup 0 1 255 { /.notdef put dup } for pop "
               "dup 32 [" + names + "] putinterval /CharStrings << /.notdef <> >> /Private << >> " +
               (uniqueId ? "/UniqueID " + std::to_string(uniqueId) + " " : std::string()) + extra +
               " >> definefont";
    }

    int64_t leakBase;
    std::unique_ptr<fonttest::FontJob> job;
    DistState state{};
    DistContent content{};
    std::vector<VmValue> held;
    std::vector<VmValue> never, always;

private:
    void list(const std::vector<std::string>& names, std::vector<VmValue>* store, VmValue** to) {
        store->clear();
        for (const std::string& n : names) store->push_back(name(n));
        store->push_back(0);
        *to = store->data();
    }
};

}  // namespace fonttests
