// Text operators with the text state in force: each writes only what changed.
#include <cmath>
#include <cstdio>

#include "distpaint.h"
#include "distprivate.h"
#include "disttextrun.h"

namespace {

// Powers up to 10^10 are exact in a float; a zero or negative n gives 1.
float tenTo(int n) {
    float r = 1.0f;
    for (int k = 0; k < n; ++k) r *= 10.0f;
    return r;
}

double roundHalfAway(double v) { return std::round(v); }

}  // namespace

// Asks whether two coordinates would be written with the same digits, not whether they are near.
// With 3 decimals, 1.0006 and 1.0014 both round to 1001 and agree, while 1.0004 and 1.0006 become
// 1000 and 1001 and differ.
bool distSameAtPrecision(DistContent* content, double a, double b) {
    const double d = a - b;
    // Written as a negation so that a NaN difference also counts as a change.
    if (!(d > -0.1 && d < 0.1)) return false;
    const double p = double(tenTo(content->positionDecimals));
    return roundHalfAway(a * p) == roundHalfAway(b * p);
}

int distSelectFont(VmContext* ctx, DistContent* content) {
    // fontInForce is -1 after ET and at each new BT, so the first real font of a text object is
    // always written.
    if (content->runFont == content->fontInForce) return 0;
    content->fontInForce = content->runFont;
    if (int e = distMarkFontUsed(ctx, content, content->runFont)) return e;
    // The resource names the font's object, registered under the same name at the end of the job.
    DistState* job = content->job;
    if (content->runFont >= 0 && content->runFont < job->fontCount && job->fonts[content->runFont]) {
        const VmValue name = job->fonts[content->runFont]->resourceName;
        VmDict*& fonts = content->resources[DIST_RES_FONT];
        if (!fonts) fonts = vmNewDict(ctx, 16, 8);
        if (!fonts) return E_VMerror;
        if (vmIsName(name))
            if (int e = dictPut(ctx, fonts, vmLiteral(name), vmLiteral(name) | VM_EXECBIT)) return e;
        content->contentFlags |= DIST_CF_TEXT;
    }
    // The size is always 1, which leaves the actual glyph size to the text matrix.
    std::snprintf(content->line, sizeof content->line, "/F%d 1 Tf\n", content->runFont);
    return distWriteContentString(ctx, content, content->line);
}

int distWriteRenderMode(VmContext* ctx, DistContent* content) {
    const int mode = content->runRenderMode;
    if (mode != content->renderModeInForce) {
        content->renderModeInForce = mode;
        std::snprintf(content->line, sizeof content->line, "%d Tr\n", mode);
        if (int e = distWriteContentString(ctx, content, content->line)) return e;
    }
    DistState* job = content->job;
    const DistFont* font =
        content->runFont >= 0 && content->runFont < job->fontCount ? job->fonts[content->runFont] : nullptr;
    const uint32_t t3 = font && font->fontType == 3 ? font->type3Paint : 0;
    // Colours are written only when the mode paints with them, so modes 3 and 7 write none. A Type
    // 3 glyph procedure paints for itself, so its own flags can ask for a colour whatever the mode
    // is.
    const bool fills = mode == 0 || mode == 2 || mode == 4 || mode == 6 || (t3 & DIST_TYPE3_FILLS);
    const bool strokes = mode == 1 || mode == 2 || mode == 5 || mode == 6 || (t3 & DIST_TYPE3_STROKES);
    if (fills)
        if (int e = distWriteFillColour(ctx, content, content->runFill)) return e;
    if (strokes)
        if (int e = distWriteStrokeColour(ctx, content, content->runStroke)) return e;
    return 0;
}

namespace {

int writeSpacing(VmContext* ctx, DistContent* content, double v, float* inForce, const char* op) {
    if (!std::isfinite(v)) return E_rangecheck;
    const int d = content->job->kernDecimals;
    const double s = double(tenTo(d));
    // Both values are compared at d + 4 decimals, the precision they are written with. With d = 0,
    // 0.0001 and 0.00012 both scale to 1 and nothing is written; inForce then keeps the value that
    // the reader really has.
    if (roundHalfAway(v * 10000 * s) == roundHalfAway(double(*inForce) * 10000 * s)) return 0;
    *inForce = float(v);
    if (int e = distWriteNumber(ctx, content, v, d + 4)) return e;
    return distWriteContentString(ctx, content, op);
}

}  // namespace

int distWriteCharSpacing(VmContext* ctx, DistContent* content, double value) {
    return writeSpacing(ctx, content, value, &content->charSpacing, "Tc\n");
}

int distWriteWordSpacing(VmContext* ctx, DistContent* content, double value) {
    return writeSpacing(ctx, content, value, &content->wordSpacing, "Tw\n");
}

int distWriteTd(VmContext* ctx, DistContent* content, double tx, double ty) {
    const int p = content->positionDecimals;
    if (int e = distWriteNumber(ctx, content, tx, p)) return e;
    if (int e = distWriteNumber(ctx, content, ty, p)) return e;
    if (int e = distWriteContentString(ctx, content, "Td\n")) return e;
    // Td moves from the line start, not from the pen, so the line start and the run start coincide
    // afterwards. The leading is untouched, as only TD sets it.
    content->lineStartX += float(tx);
    content->runStartX = content->lineStartX;
    content->runStartY += float(ty);
    return 0;
}

int distWriteTD(VmContext* ctx, DistContent* content, double tx, double ty) {
    // A step straight down by the leading in force needs no numbers. With leading 1.2, a move of
    // (0, -1.2) only marks the next line as due, and the following show operator supplies it as '
    // or T*. The positions are not advanced on this path, so the callers set them themselves.
    if (content->leadingKnown && distSameAtPrecision(content, double(content->leading), -ty) &&
        distSameAtPrecision(content, tx, 0)) {
        content->nextLineDue = 1;
        return 0;
    }
    content->nextLineDue = 0;
    const int p = content->positionDecimals;
    if (int e = distWriteNumber(ctx, content, tx, p)) return e;
    if (int e = distWriteNumber(ctx, content, ty, p)) return e;
    if (int e = distWriteContentString(ctx, content, "TD\n")) return e;
    content->leading = float(-ty);
    content->leadingKnown = 1;
    content->lineStartX += float(tx);
    content->runStartX += float(tx);
    content->runStartY += float(ty);
    return 0;
}

int distWriteKern(VmContext* ctx, DistContent* content, double value) {
    // Beyond a 32-bit magnitude the ±32000 steps would never end in time.
    if (!std::isfinite(value) || std::fabs(value) > 2147483647.0) return E_limitcheck;
    if (value == 0) return 0;
    // Larger values are split: 70000 is written as 32000 32000 6000.
    while (value < -32000) {
        if (int e = distWriteContentString(ctx, content, "-32000 ")) return e;
        value += 32000;
    }
    while (value > 32000) {
        if (int e = distWriteContentString(ctx, content, "32000 ")) return e;
        value -= 32000;
    }
    const int d = content->job->kernDecimals;
    return distWriteNumber(ctx, content, d ? value : roundHalfAway(value), d);
}

int distEndText(VmContext* ctx, DistContent* content) {
    if (!content->inText) return 0;
    // The current run is written; a pending one stays pending for its glyph masks.
    if (DistTextRuns* runs = content->textRuns)
        if (int e = runs->flushCurrent(ctx, content)) return e;
    // Cleared only after the flush, whose operators must still fall between BT and ET.
    content->inText = 0;
    content->fontInForce = -1;
    return distWriteContentString(ctx, content, "ET\n");
}

int distWriteEntryString(VmContext* ctx, DistContent* content, const DistGlyphEntry* entries, int32_t count,
                         const char* op) {
    size_t total = 0;
    // An upper bound: lengths above 4 are counted in full here but written as 4 bytes below.
    for (int32_t k = 0; k < count; ++k) total += size_t(entries[k].outputLength > 0 ? entries[k].outputLength : 0);
    auto* block = static_cast<uint8_t*>(memAlloc(ctx, total + 1));
    if (!block) return E_VMerror;
    size_t at = 0;
    for (int32_t k = 0; k < count; ++k) {
        const int32_t n = entries[k].outputLength > 4 ? 4 : entries[k].outputLength;
        // The code goes out high byte first: outputCode 0x0141 with length 2 gives the bytes 01
        // 41. An entry of zero or negative length adds nothing.
        for (int32_t b = n - 1; b >= 0; --b) block[at++] = uint8_t(uint32_t(entries[k].outputCode) >> (8 * b));
    }
    int e = distWriteString(ctx, content, content->file, block, at);
    memFree(ctx, block);
    // A null op leaves the bare string, as needed for an element of a TJ array.
    if (!e && op) e = distWriteContentString(ctx, content, op);
    return e;
}
