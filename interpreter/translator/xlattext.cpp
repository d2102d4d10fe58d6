// The base layer's text: glyphs captured into the job's font table as the
// replay offers them, runs written as one show each, and the page's font
// section kept in a temporary file until the page is assembled.
#include "xlattext.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "fonts.h"
#include "fontprivate.h"
#include "graphics.h"
#include "vmcore.h"
#include "vmsysnamesidx.h"
#include "xlatfonts.h"
#include "xlatlayers.h"
#include "xlatpaint.h"
#include "xlatregister.h"

// A Type 3 glyph captured into its record: what its procedure declared.
struct XlatType3Glyph {
    float w[2] = {0, 0};
    float box[4] = {0, 0, 0, 0};
    bool cached = false;  // setcachedevice: the drawing is in the entry and the glyph is shown as text
};

// A glyph procedure under capture (see the Type 3 section below).
struct XlatType3Capture {
    DeviceNode* node = nullptr;  // the "@xlatt3" layer
    XlatDevice* front = nullptr;
    DeviceNode* frontNode = nullptr;
    int32_t record = -1, code = -1;
    XlatGlyphKey key;
    bool write = false;  // the drawing is written for the entry
    bool pass = false;   // and passed on to the page
    bool show = false;   // the glyph is shown as text at its end
    bool refused = false;
    bool widthOnly = false;  // setcharwidth before the first drawing
    bool cached = false;     // the width and box were written ("cd"): the drawing follows
    bool ended = false;      // the glyph's end was told (0x10402)
    float w[2] = {0, 0};     // what the glyph declared (glyph space)
    float box[4] = {0, 0, 0, 0};
    int32_t nested = 0;      // Type 3 glyphs begun inside the procedure and not ended
    // A stencil mask being received: its rows, size and matrix (image space to the device).
    bool inMask = false;
    std::vector<uint8_t> mask;
    int32_t maskWidth = 0, maskRows = 0;
    float maskMatrix[6] = {1, 0, 0, 1, 0, 0};
    VmValue file = 0;     // the job's spill file (the fonts' own reference)
    int64_t start = 0;    // where this capture's text begins in it
    int32_t column = 0;
    std::string colour;  // the colour the glyph is shown in
};

struct XlatTextFonts {
    XlatFontTable table;
    std::set<int32_t> sections;  // pages whose font section waits in its temporary file
    bool pageShown = false;      // the page being recorded shows text in a font of the table
    std::map<std::pair<int32_t, int32_t>, XlatType3Glyph> type3;  // by record and code
    std::set<std::pair<int32_t, int32_t>> type3Refused;             // painted by their procedures
    XlatType3Capture* capture = nullptr;                             // the glyph being captured
    VmValue t3File = 0;  // the spill file of the job's captures, made on first use, each reusing it from its start
    // A capture whose layer a restore inside the procedure took away before the glyph's end (a
    // procedure of "save ... setcachedevice ... restore"): what it made waits for the glyph's end.
    struct Pending {
        bool held = false;
        bool show = false;  // the glyph is shown as text
        XlatDevice* front = nullptr;
        DeviceNode* frontNode = nullptr;
        VmValue font = 0;  // not counted
        int32_t record = -1, code = -1;
        XlatGlyph entry;
        XlatType3Glyph glyph;
    } pending;
};

namespace {

// A run holds at most this many glyphs (its string stays well within a literal's limit).
constexpr size_t kMaxRunGlyphs = 256;

struct RunGlyph {
    float origin[2];   // device space
    float advance[2];  // device space, as the show moved
    float natural[2];  // the written font's own advance, text space
};

}  // namespace

struct XlatTextRun {
    int32_t record = -1;
    float textMatrix[6] = {1, 0, 0, 1, 0, 0};
    float fontMatrix[6] = {1, 0, 0, 1, 0, 0};
    XlatColour colour{};
    bool composite = false;  // codes of a composite font (in hexadecimal, and the CID procset)
    std::string name;        // a glyph shown by name (Tg), a run of its own
    std::string bytes;
    std::vector<RunGlyph> glyphs;
    bool flushing = false;
};

namespace {

// The .notdef width switch goes on for the rest of the job once text is shown in a font read from a
// PDF file (one carrying its PDF font dictionary): a PDF gives .notdef codes widths of their own.
void notePdfFont(VmContext* ctx, XlatFontTable* t, VmValue font) {
    if (!t->notdefWidths && vmIsType(font, VT_DICT))
        t->notdefWidths = vmIsType(dictGetSysName(ctx, vmDictOf(font), SN_PDFFontDict), VT_DICT);
}

int text(XlatDevice* dev, const char* s) { return xlatWriteText(dev->ctx, dev->pageFile, s, &dev->job->column); }

XlatTextFonts* fontsOf(XlatDevice* dev) {
    XlatJob* job = dev->job;
    if (!job->fonts) {
        job->fonts = new (std::nothrow) XlatTextFonts;
        if (!job->fonts) return nullptr;
    }
    XlatFontTable& t = job->fonts->table;
    t.options = job->options & (kXlatOptBinary | kXlatOptCid | kXlatOptType42 | kXlatOptAllFonts | kXlatOptEmbedAllFonts);
    t.mode = job->outputMode;
    return job->fonts;
}

XlatTextRun* runOf(XlatDevice* dev) {
    if (!dev->textRun) dev->textRun = new (std::nothrow) XlatTextRun;
    return dev->textRun;
}

void clearRun(XlatTextRun* r) {
    r->record = -1;
    r->composite = false;
    r->name.clear();
    r->bytes.clear();
    r->glyphs.clear();
}

// a x b for matrices of six entries (row vectors).
void multiply(const float a[6], const float b[6], float out[6]) {
    float r[6];
    r[0] = a[0] * b[0] + a[1] * b[2];
    r[1] = a[0] * b[1] + a[1] * b[3];
    r[2] = a[2] * b[0] + a[3] * b[2];
    r[3] = a[2] * b[1] + a[3] * b[3];
    r[4] = a[4] * b[0] + a[5] * b[2] + b[4];
    r[5] = a[4] * b[1] + a[5] * b[3] + b[5];
    std::memcpy(out, r, sizeof r);
}

bool invert(const float m[6], float out[6]) {
    const double det = double(m[0]) * m[3] - double(m[1]) * m[2];
    if (det == 0 || !std::isfinite(det)) return false;
    out[0] = float(m[3] / det);
    out[1] = float(-m[1] / det);
    out[2] = float(-m[2] / det);
    out[3] = float(m[0] / det);
    out[4] = float((double(m[2]) * m[5] - double(m[3]) * m[4]) / det);
    out[5] = float((double(m[1]) * m[4] - double(m[0]) * m[5]) / det);
    for (int k = 0; k < 6; ++k)
        if (!std::isfinite(out[k])) return false;
    return true;
}

float roundTo(float v, double step) { return float((v < 0 ? -1 : 1) * std::floor(std::fabs(double(v)) / step + 0.5) * step); }

// Half away from zero, as the spacing and the adjustments are rounded.
int64_t roundWhole(double v) { return int64_t(v < 0 ? -std::floor(-v + 0.5) : std::floor(v + 0.5)); }

bool sameMatrix(const float a[6], const float b[6]) {
    for (int k = 0; k < 6; ++k)
        if (std::fabs(a[k] - b[k]) > 1e-5f * std::max(1.0f, std::max(std::fabs(a[k]), std::fabs(b[k])))) return false;
    return true;
}

// The glyph entry for the code in the record (or the program it is a variant of).
bool holdsGlyph(const XlatFontTable& t, const XlatFontRecord& r, int32_t code) {
    const XlatGlyphKey& key = r.encoding[code];
    auto in = [&](const XlatFontRecord& rec) {
        for (const XlatGlyph& g : rec.glyphs)
            if (g.code == code || (key.kind == XlatGlyphKey::Name && g.key == key)) return true;
        return false;
    };
    if (in(r)) return true;
    return r.base >= 0 && size_t(r.base) < t.fonts.size() && in(t.fonts[size_t(r.base)]);
}

int writeNumbers(XlatDevice* dev, const std::vector<float>& values, bool pairs, size_t* since) {
    char buffer[64];
    for (size_t k = 0; k < values.size(); ++k) {
        const char* s = xlatFormatNumber(buffer, values[k], 3);
        if (int e = text(dev, s)) return e;
        if (int e = text(dev, " ")) return e;
        *since += std::strlen(s) + 1;
        if ((!pairs || (k & 1)) && *since > 72) {
            if (int e = text(dev, "\n")) return e;
            *since = 0;
        }
    }
    return 0;
}

int writeRun(XlatDevice* dev, XlatTextRun* r) {
    XlatJob* job = dev->job;
    const float* f = r->fontMatrix;
    const bool uniform = f[0] == f[3] && f[1] == 0 && f[2] == 0 && f[4] == 0 && f[5] == 0;
    // Nothing would be visible at a scale of 0.
    if (uniform && f[0] == 0) return 0;
    if (int e = xlatSelectHalftone(dev)) return e;
    if (int e = xlatSelectTransfer(dev)) return e;
    if (int e = xlatSetMatrix(dev, r->textMatrix)) return e;
    // The font stays selected in the output until a Q takes it back.
    XlatWritten& w = dev->written;
    if (!w.fontSet || w.font != r->record || std::memcmp(w.fontMatrix, f, sizeof w.fontMatrix) != 0) {
        if (uniform) {
            if (int e = xlatWriteNumber(dev, f[0], 4)) return e;
        } else if (int e = xlatWriteMatrix(dev, f)) {
            return e;
        }
        if (int e = xlatWritef(dev, dev->pageFile, "/F%d Tf\n", r->record)) return e;
        w.fontSet = 1;
        w.font = r->record;
        std::memcpy(w.fontMatrix, f, sizeof w.fontMatrix);
    }
    job->procsets |= XLAT_PROCSET_TEXT;
    if (r->composite) job->procsets |= XLAT_PROCSET_CIDFONT;
    if (int e = xlatSetColour(dev, &r->colour, 0)) return e;
    const RunGlyph& first = r->glyphs.front();
    if (int e = xlatWritePoint(dev, first.origin[0], first.origin[1])) return e;
    if (int e = text(dev, "m\n")) return e;
    if (!r->name.empty()) {
        std::vector<char> literal;
        try {
            literal.resize(4 * r->name.size() + 6);
        } catch (const std::bad_alloc&) {
            return E_VMerror;
        }
        const uint8_t* name = reinterpret_cast<const uint8_t*>(r->name.data());
        if (int e = text(dev, xlatBytesNameLiteral(dev->ctx, literal.data(), name, r->name.size()))) return e;
        // glyphshow is a level 2 operator.
        job->level2Used = 1;
        return text(dev, " Tg\n");
    }

    // Each glyph's advance in text space against the written font's own.
    float inv[6];
    if (!invert(r->textMatrix, inv)) return E_undefinedresult;
    const size_t n = r->glyphs.size();
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(r->bytes.data());
    std::vector<float> advance(2 * n), adjust(2 * n);
    for (size_t k = 0; k < n; ++k) {
        const RunGlyph& g = r->glyphs[k];
        float dx = g.advance[0], dy = g.advance[1];
        if (k + 1 < n) dx = r->glyphs[k + 1].origin[0] - g.origin[0], dy = r->glyphs[k + 1].origin[1] - g.origin[1];
        advance[2 * k] = dx * inv[0] + dy * inv[2];
        advance[2 * k + 1] = dx * inv[1] + dy * inv[3];
        adjust[2 * k] = advance[2 * k] - g.natural[0];
        adjust[2 * k + 1] = advance[2 * k + 1] - g.natural[1];
    }
    // The spacing the show gave, in thousandths: the commonest adjustment of the glyphs (ax, ay) and
    // what the spaces of a simple font have beyond it (cx, cy). What is left over is the glyphs' own.
    const bool simple = !r->composite && r->bytes.size() == n;
    auto isSpace = [&](size_t k) { return simple && bytes[k] == 32; };
    auto commonest = [&](bool spaces, int c, double less) {
        std::map<int64_t, size_t> counts;
        for (size_t k = 0; k < n; ++k)
            if (isSpace(k) == spaces) ++counts[roundWhole(1000.0 * (double(adjust[2 * k + size_t(c)]) - less))];
        int64_t best = 0;
        size_t most = 0;
        for (const auto& [v, m] : counts)
            if (m > most || (m == most && std::llabs(v) < std::llabs(best))) best = v, most = m;
        return double(best) / 1000.0;
    };
    const double ax = commonest(false, 0, 0), ay = commonest(false, 1, 0);
    const double cx = commonest(true, 0, ax), cy = commonest(true, 1, ay);
    std::vector<float> own(2 * n);
    size_t adjusted = 0;
    bool yAdjusted = false;
    for (size_t k = 0; k < n; ++k) {
        own[2 * k] = float(adjust[2 * k] - ax - (isSpace(k) ? cx : 0));
        own[2 * k + 1] = float(adjust[2 * k + 1] - ay - (isSpace(k) ? cy : 0));
        const bool ox = std::fabs(own[2 * k]) > 0.001f, oy = std::fabs(own[2 * k + 1]) > 0.001f;
        if (ox || oy) ++adjusted;
        yAdjusted = yAdjusted || oy;
    }
    const bool horizontal = f[1] == 0 && f[2] == 0 && !yAdjusted;
    const int binary = (job->options & XLAT_OPT_BINARY) ? 1 : 0;
    auto number = [&](double v) -> int {
        char b[64];
        if (int e = text(dev, xlatFormatNumber(b, float(v), 3))) return e;
        return text(dev, " ");
    };
    auto string = [&]() { return xlatWriteTextString(dev, dev->pageFile, bytes, r->bytes.size(), binary); };
    if (adjusted == 0) {
        // The spacing alone: the show operator that carries it.
        if (ay != 0 || cy != 0) {
            if (int e = number(cx)) return e;
            if (int e = number(cy)) return e;
            if (int e = text(dev, "32 ")) return e;
            if (int e = number(ax)) return e;
            if (int e = number(ay)) return e;
            if (int e = string()) return e;
            return text(dev, "Ty\n");
        }
        if (cx != 0) {
            if (int e = number(cx)) return e;
            if (int e = text(dev, "32 ")) return e;
            if (int e = number(ax)) return e;
            if (int e = string()) return e;
            return text(dev, "Tx\n");
        }
        if (ax != 0) {
            if (int e = number(ax)) return e;
            if (int e = string()) return e;
            return text(dev, "Tj\n");
        }
        if (int e = string()) return e;
        return text(dev, "T\n");
    }
    if (!horizontal || adjusted * 4 >= n || ay != 0 || cy != 0 || r->bytes.size() != n) {
        // The advances themselves (the spacing with them), each rounded against the running total so
        // that no error builds up.
        const bool pairs = !horizontal || ay != 0 || cy != 0;
        std::vector<float> values;
        values.reserve(2 * n);
        double target[2] = {0, 0}, written[2] = {0, 0};
        for (size_t k = 0; k < n; ++k)
            for (int c = 0; c < (pairs ? 2 : 1); ++c) {
                target[c] += advance[2 * k + size_t(c)];
                const float v = roundTo(float(target[c] - written[c]), 0.001);
                written[c] += v;
                values.push_back(v);
            }
        if (int e = text(dev, "[")) return e;
        size_t since = 1;
        if (int e = writeNumbers(dev, values, pairs, &since)) return e;
        if (since > 0)
            if (int e = text(dev, "\n")) return e;
        if (int e = text(dev, "] ")) return e;
        if (int e = string()) return e;
        return text(dev, pairs ? "$ xyshow\n" : "$ xshow\n");
    }
    // A few kerned glyphs: segments ending at each, with whole thousandths between them; with the
    // spacing in front of the array when there is any.
    const bool spaced = ax != 0 || cx != 0;
    if (spaced) {
        if (int e = number(cx)) return e;
        if (int e = text(dev, "32 ")) return e;
        if (int e = number(ax)) return e;
    }
    if (int e = text(dev, "[")) return e;
    size_t since = 1, start = 0;
    double sum = 0;
    int64_t given = 0;
    for (size_t k = 0; k < n; ++k) {
        const bool last = k + 1 == n;
        if (!last && std::fabs(own[2 * k]) <= 0.001f) continue;
        if (int e = xlatWriteTextString(dev, dev->pageFile, bytes + start, k + 1 - start, binary)) return e;
        since += 2 + (k + 1 - start);
        start = k + 1;
        if (!last) {
            sum += 1000.0 * own[2 * k];
            const int64_t whole = roundWhole(sum) - given;
            given += whole;
            char b[32];
            std::snprintf(b, sizeof b, "%lld", static_cast<long long>(whole));
            if (int e = text(dev, b)) return e;
            since += std::strlen(b);
        }
        if (since > 72) {
            if (int e = text(dev, "\n")) return e;
            since = 0;
        }
    }
    return text(dev, spaced ? "]TK\n" : "]TJ\n");
}

}  // namespace

void xlatSetTextMatrices(XlatDevice* dev, float fm[6], const float newMatrix[6], float textMatrix[6]) {
    // Entries lost in the others' rounding are cleaned before the matrices are combined.
    float largest = 0;
    for (int k = 0; k < 6; ++k) largest = std::max(largest, std::fabs(fm[k]));
    for (int k = 0; k < 6; ++k)
        if (largest > 0 && std::fabs(fm[k]) / largest < 0.0001f) fm[k] = 0;
    const float* written = dev->written.matrix;
    // The font's x axis under the matrix last written and under the new one.
    auto angle = [&](const float m[6]) {
        return std::atan2(double(fm[0]) * m[1] + double(fm[1]) * m[3], double(fm[0]) * m[0] + double(fm[1]) * m[2]);
    };
    double turn = std::fabs(angle(written) - angle(newMatrix)) * 180.0 / M_PI;
    if (turn > 180) turn = 360 - turn;
    const bool pending = dev->textRun && !dev->textRun->glyphs.empty();
    float inv[6];
    if (pending && turn > 0.01) {
        // Text pending in another direction: the new matrix is written for the text, the font as it is.
        std::memcpy(textMatrix, newMatrix, 4 * sizeof(float));
        textMatrix[4] = textMatrix[5] = 0;
    } else if (invert(written, inv)) {
        // The font matrix carries the difference from the matrix last written, so no matrix is written for text.
        float linear[6] = {newMatrix[0], newMatrix[1], newMatrix[2], newMatrix[3], 0, 0};
        float back[6] = {inv[0], inv[1], inv[2], inv[3], 0, 0};
        float t[6];
        multiply(fm, linear, t);
        multiply(t, back, fm);
        std::memcpy(textMatrix, written, 6 * sizeof(float));
    } else {
        std::memcpy(textMatrix, newMatrix, 6 * sizeof(float));
    }
    for (int k = 0; k < 6; ++k) {
        fm[k] = roundTo(fm[k], 0.0001);
        if (fm[k] == 0) fm[k] = 0;  // no negative zero
    }
    // A mirror goes into the text matrix: the selection's scale stays positive.
    if (fm[1] == 0 && fm[2] == 0 && fm[0] * fm[3] < 0) {
        if (fm[0] < 0) {
            fm[0] = -fm[0], fm[4] = -fm[4];
            textMatrix[0] = -textMatrix[0], textMatrix[1] = -textMatrix[1];
        } else {
            fm[3] = -fm[3], fm[5] = -fm[5];
            textMatrix[2] = -textMatrix[2], textMatrix[3] = -textMatrix[3];
        }
    }
}

namespace {

// One glyph as the front layer sends it down through the page recorder
// (control 0x1201e): what the base needs to add it to its run at replay.
struct GlyphBlock {
    uint32_t length;
    uint32_t type;        // kGlyphBlockType
    int32_t record;       // the font record selected (Transfonts key F<record>)
    uint32_t code;        // the code's bytes as the string held them (big-endian)
    int32_t codeLength;   // 1 for a simple font, 1 to 4 for a composite one
    int32_t composite;
    float font[4];        // glyph space of the written program to device space (linear part)
    float natural[2];     // the written program's own advance, device space
    float origin[2];      // device space
    float advance[2];     // device space, as the show moved
    float box[4];         // device box of the glyph's outline
    int32_t nameLength;   // a glyph shown by name at level 2: the name's bytes follow the block
};
constexpr uint32_t kGlyphBlockType = 0x2000000;
// Longer names are shown by their code.
constexpr int32_t kMaxGlyphName = 4096;

// The code a glyph shown by name takes among codes 1 to 255 of the record: the first that names it,
// else the first that names nothing in the record and in the shown font's Encoding (or lies past its
// end) and was never shown (its width unknown: a glyph already on the page keeps its look), so that
// the written encoding carries the name there. -1 when every code is taken.
int32_t codeForName(VmContext* ctx, const XlatFontRecord& r, VmValue font, const std::string& name) {
    for (int32_t c = 1; c < 256; ++c)
        if (r.encoding[c].kind == XlatGlyphKey::Name && r.encoding[c].text == name) return c;
    const VmValue enc = dictGetSysName(ctx, vmDictOf(font), SN_Encoding);
    const VmArray* a = vmIsType(enc, VT_ARRAY) ? vmArr(enc) : nullptr;
    for (int32_t c = 1; c < 256; ++c) {
        if (!r.encoding[c].isNotdef() || r.widths[c] != -32768.0f) continue;
        if (a && c < a->h.length) {
            const VmValue e = a->elems[c];
            if (vmIsName(e) && std::string(nameText(e), nameLength(e)) != ".notdef") continue;
        }
        return c;
    }
    return -1;
}

// The glyph entry for a CID in a CID-keyed record.
bool holdsCid(const XlatFontRecord& r, int32_t cid) {
    for (const XlatGlyph& g : r.glyphs)
        if (g.key.kind == XlatGlyphKey::Integer && g.key.value == cid) return true;
    return false;
}

}  // namespace

int xlatFrontGlyph(XlatDevice* dev, DeviceNode* front, const ShownGlyph& glyph, bool* taken) {
    *taken = false;
    VmContext* ctx = dev->ctx;
    XlatJob* job = dev->job;
    // Only the page recorder plays the glyph back into the base; a capture below would lose it.
    DeviceNode* next = front ? front->next : nullptr;
    if (!job || !next || !next->desc || !next->desc->name || std::strcmp(next->desc->name, "@disclist") != 0) return 0;
    // An embedded EPS file is written without font sections: its text stays outlines.
    // A glyph shown by name (glyphshow) has no code: it is given one of the record's.
    const bool byName = glyph.code < 0 && vmIsName(glyph.selector);
    if (dev->epsSubFile || dev->inGlyph > 0 || glyph.invisible || (glyph.code < 0 && !byName) || !glyph.font) return 0;
    GsState* gs = gsCurrent(ctx);
    const VmValue font = gs->font;
    // A composite font over several descendants shows each glyph with its descendant's record.
    if (!vmIsType(font, VT_DICT) || fontRecOf(font) != fontRecComposite(glyph.font) || fontRecVertical(glyph.font))
        return 0;
    const int32_t part = fontRecDescendant(glyph.font);
    const int type = fontRecType(glyph.font);
    const bool composite = type == 0;
    // A base font's character of a composite font is painted by its outline.
    if (!composite && fontRecComposite(glyph.font) != glyph.font) return 0;
    if (type != 1 && type != 42 && !composite) return 0;
    if (!composite && glyph.code > 255) return 0;
    if (byName && composite) return 0;
    if (composite && (glyph.rawLength < 1 || glyph.rawLength > 4)) return 0;
    float fm[6];
    if (!objArrayToFloats(dictGetSysName(ctx, vmDictOf(font), SN_FontMatrix), fm, 6)) return 0;
    // A composite font's glyphs are the descendant's its CMap selects.
    VmValue program = font;
    if (composite) {
        const VmValue fdv = dictGetSysName(ctx, vmDictOf(font), SN_FDepVector);
        if (!vmIsType(fdv, VT_ARRAY) || part >= vmArr(fdv)->h.length || !vmIsType(vmArr(fdv)->elems[part], VT_DICT))
            return 0;
        program = vmArr(fdv)->elems[part];
        if (!fontRecOf(program)) return 0;
        // A Type 0 font is written over CIDFonts only: one with a base font among its
        // descendants is painted by its outlines.
        for (int64_t k = 0; k < vmArr(fdv)->h.length && k < 256; ++k) {
            const FontRec* d = fontRecOf(vmArr(fdv)->elems[k]);
            if (d && fontRecType(d) != 9 && fontRecType(d) != 10 && fontRecType(d) != 11) return 0;
        }
    }
    // The outline the show builds (a composite font's from the descendant's program it holds).
    FontOutline outline{};
    if (composite) {
        if (!glyph.font->data) return 0;
        const GlyphShape* shape = fontDataGlyph(ctx, glyph.font->data, glyph.selector);
        if (!shape || shape->error) return 0;
        outline.ops = shape->ops.data();
        outline.opCount = int32_t(shape->ops.size());
        outline.points = shape->points.data();
        outline.w[0] = shape->w[0];
        outline.w[1] = shape->w[1];
    } else if (fontGlyphOutline(ctx, glyph.font, glyph.selector, &outline) != 0) {
        return 0;
    }
    XlatTextFonts* fonts = fontsOf(dev);
    if (!fonts) return E_VMerror;
    XlatFontTable& t = fonts->table;
    notePdfFont(ctx, &t, font);
    int32_t selected = -1;
    if (composite) {
        XlatFontSource src;
        int e = xlatFontSourceOf(ctx, font, &src);
        if (e == 0) e = xlatRegisterFont(&t, ctx, false, false, &selected, src);
        if (e == E_VMerror) return e;
        if (e || selected < 0 || size_t(selected) >= t.fonts.size()) return 0;
    }
    int32_t code = glyph.code;
    bool assigned = false;
    if (byName) {
        XlatFontSource src;
        int32_t named = -1;
        int e = xlatFontSourceOf(ctx, font, &src);
        if (e == 0) e = xlatRegisterFont(&t, ctx, false, false, &named, src);
        if (e == E_VMerror) return e;
        if (e || named < 0 || size_t(named) >= t.fonts.size()) return 0;
        const XlatFontRecord& r = t.fonts[size_t(named)];
        code = codeForName(ctx, r, font, std::string(nameText(glyph.selector), nameLength(glyph.selector)));
        if (code < 0) return E_limitcheck;
        assigned = r.encoding[code].isNotdef();
    }
    // A simple font read from a PDF file builds its glyphs with the widths of its Widths array.
    float pdfWidth;
    if (!composite && !byName && glyph.code >= 0 && glyph.code < 256 && fontRecPdfWidth(glyph.font, glyph.code, &pdfWidth)) {
        // Text space to glyph space: the matrix holds the scaling too.
        const float *fm = glyph.font->matrix, *sz = glyph.font->size;
        const float w = fm[0] != 0 ? pdfWidth * sz[0] / fm[0] : 0;
        if (pdfWidth >= 0 && fm[0] != 0 && fm[1] == 0 && fm[2] == 0 && sz[1] == 0 && sz[2] == 0 && w >= 0 &&
            std::isfinite(w))
            outline.w[0] = w, outline.w[1] = 0;
    }
    XlatGlyphInfo info;
    info.font = program;
    info.key = vmInt(code);
    info.secondKey = composite ? vmInt(glyph.code) : glyph.selector;
    info.w0x = outline.w[0];
    info.w0y = outline.w[1];
    int32_t n = -1;
    t.currentCode = composite ? -1 : code;
    const int e = xlatCaptureGlyph(&t, ctx, info, &n);
    t.currentCode = -1;
    if (e == E_VMerror) return e;
    // A font the table cannot write (or damaged data) is painted by its outline.
    if (e || n < 0 || size_t(n) >= t.fonts.size()) return 0;
    const XlatFontRecord& rec = t.fonts[size_t(n)];
    if (composite) {
        const XlatFontRecord& top = t.fonts[size_t(selected)];
        if (top.kind != kXlatType0 || size_t(part) >= top.descendants.size() || top.descendants[size_t(part)] != n ||
            !rec.cidKeyed ||
            (rec.kind != kXlatCid2 && rec.kind != kXlatCid0) || !holdsCid(rec, glyph.code))
            return 0;
    } else {
        if (rec.cidKeyed || (rec.kind != kXlatType1 && rec.kind != kXlatType42)) return 0;
        if ((rec.embed || (t.options & kXlatOptAllFonts)) && !holdsGlyph(t, rec, code)) return 0;
        selected = n;
        // The encoding names the new code: no longer a standard one, and a key written on an
        // earlier page lacks it, so the key is defined again.
        if (assigned) {
            t.fonts[size_t(n)].standardEncoding.clear();
            t.fonts[size_t(n)].hasEncoding = true;
            xlatMarkFontDirty(&t, n);
        }
    }
    // A CIDFont written again is a new resource: the composite fonts over it are composed again.
    if (composite && rec.dirty) xlatMarkFontDirty(&t, n);
    const XlatFontRecord& top = t.fonts[size_t(selected)];

    // The written program's glyph space to the device: its matrix undone, the shown font's and the CTM applied.
    float own[6], tf[6], full[6];
    if (!invert(top.fontMatrix, own)) return 0;
    multiply(own, fm, tf);
    multiply(tf, gs->sp.dm, full);
    float shown[6], inner[6], glyphToDevice[6];
    multiply(fm, gs->sp.dm, shown);
    fontRecInnerMatrix(glyph.font, inner);
    multiply(inner, shown, glyphToDevice);
    GlyphBlock b{};
    b.length = sizeof b;
    b.type = kGlyphBlockType;
    // At level 2 the glyph is shown by its name (glyphshow); the code keeps the name in the encoding.
    if (byName && (job->options & XLAT_OPT_LEVEL2) && nameLength(glyph.selector) <= kMaxGlyphName) {
        b.nameLength = int32_t(nameLength(glyph.selector));
        b.length += uint32_t(b.nameLength);
    }
    b.record = selected;
    b.code = composite ? glyph.rawCode : uint32_t(code);
    b.codeLength = composite ? glyph.rawLength : 1;
    b.composite = composite ? 1 : 0;
    for (int k = 0; k < 4; ++k) b.font[k] = full[k];
    // The advance the written program gives the glyph: a converted outline carries its width in whole
    // units of the record's scale.
    float w = outline.w[0];
    const bool converted = rec.kind == kXlatType42 && (!(t.options & kXlatOptType42) || rec.cffOutlines);
    if (!composite && rec.widths[code] != -32768.0f && rec.fontMatrix[0] != 0) w = rec.widths[code] / rec.fontMatrix[0];
    if (converted && rec.scale > 0) w = float(std::nearbyint(double(outline.w[0]) * rec.scale) / rec.scale);
    b.natural[0] = w * glyphToDevice[0] + outline.w[1] * glyphToDevice[2];
    b.natural[1] = w * glyphToDevice[1] + outline.w[1] * glyphToDevice[3];
    b.origin[0] = glyph.origin[0], b.origin[1] = glyph.origin[1];
    b.advance[0] = glyph.advance[0], b.advance[1] = glyph.advance[1];
    for (float v : b.font)
        if (!std::isfinite(v) || std::fabs(v) > 1e7f) return 0;
    if (!std::isfinite(b.natural[0]) || !std::isfinite(b.natural[1])) return 0;
    // The glyph's box on the device, from its outline.
    float x0 = glyph.origin[0], y0 = glyph.origin[1], x1 = x0, y1 = y0;
    size_t points = 0;
    for (int32_t k = 0; k < outline.opCount; ++k) points += outline.ops[k] == 'C' ? 3 : outline.ops[k] == 'Z' ? 0 : 1;
    for (size_t k = 0; k < points; ++k) {
        const float px = outline.points[2 * k], py = outline.points[2 * k + 1];
        const float x = glyph.origin[0] + px * glyphToDevice[0] + py * glyphToDevice[2];
        const float y = glyph.origin[1] + px * glyphToDevice[1] + py * glyphToDevice[3];
        x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
    }
    b.box[0] = x0, b.box[1] = y0, b.box[2] = x1, b.box[3] = y1;
    // The glyph's colour is decided as a fill's is: its decision goes down just before it.
    if (int e = xlatRegisterColour(ctx, dev, 0, 0, &gs->colour, front)) return e;
    int r;
    if (b.nameLength > 0) {
        std::vector<uint8_t> block;
        try {
            block.resize(b.length);
        } catch (const std::bad_alloc&) {
            return E_VMerror;
        }
        std::memcpy(block.data(), &b, sizeof b);
        std::memcpy(block.data() + sizeof b, nameText(glyph.selector), size_t(b.nameLength));
        job->glyphNameUsed = 1;
        r = devForwardControl(ctx, 0x1201e, block.data(), block.size(), next);
    } else {
        r = devForwardControl(ctx, 0x1201e, &b, sizeof b, next);
    }
    if (r && r != VM_NOTHANDLED) return r;
    xlatMarkFontUsed(&t, selected);
    fonts->pageShown = true;
    *taken = true;
    return 0;
}

int xlatBaseGlyph(XlatDevice* dev, const void* block, size_t size, float box[4], bool* handled) {
    *handled = false;
    GlyphBlock b;
    if (!block || size < sizeof b) return 0;
    std::memcpy(&b, block, sizeof b);
    if (b.type != kGlyphBlockType || b.nameLength < 0 || b.nameLength > kMaxGlyphName ||
        b.length != sizeof b + size_t(b.nameLength) || size != b.length)
        return 0;
    *handled = true;
    if (b.nameLength > 0 && (b.composite || b.codeLength != 1)) return 0;
    XlatJob* job = dev->job;
    XlatTextFonts* fonts = job ? job->fonts : nullptr;
    if (!fonts || b.record < 0 || size_t(b.record) >= fonts->table.fonts.size() || b.codeLength < 1 || b.codeLength > 4 ||
        (!b.composite && (b.codeLength != 1 || b.code > 255)))
        return 0;
    if (!dev->pageFile) return 0;
    XlatTextRun* run = runOf(dev);
    if (!run) return E_VMerror;
    // The font in the page's default space, which is the new matrix: text
    // pending in another direction is then written under that space.
    const float* space = dev->defaultMatrix;
    float inv[6], tf[6], tm[6];
    const float unit[6] = {space[0], space[1], space[2], space[3], 0, 0};
    if (!invert(unit, inv)) return 0;
    const float font[6] = {b.font[0], b.font[1], b.font[2], b.font[3], 0, 0};
    multiply(font, inv, tf);
    xlatSetTextMatrices(dev, tf, unit, tm);
    if (!invert(tm, inv)) return 0;
    XlatColour colour;
    if (int c = xlatCaptureColour(dev, gsCurrent(dev->ctx), &colour)) return c;
    if (colour.skip) return 0;
    // A glyph continues the run where the last one left the pen (another show elsewhere starts a run of its own).
    bool continues = false;
    if (!run->glyphs.empty()) {
        const RunGlyph& last = run->glyphs.back();
        continues = std::fabs(last.origin[0] + last.advance[0] - b.origin[0]) < 0.01f &&
                    std::fabs(last.origin[1] + last.advance[1] - b.origin[1]) < 0.01f;
    }
    // A glyph shown by name is a run of its own.
    const bool joins = continues && b.nameLength == 0 && run->name.empty() && run->record == b.record &&
                       run->composite == (b.composite != 0) &&
                       run->glyphs.size() < kMaxRunGlyphs && sameMatrix(run->fontMatrix, tf) &&
                       sameMatrix(run->textMatrix, tm) && xlatColoursEqual(&run->colour, &colour);
    if (!joins) {
        // What came before the glyph is written before it.
        if (int f = xlatFlushPath(dev, 1)) return f;
        if (int f = xlatFlushText(dev)) return f;
        run->record = b.record;
        run->composite = b.composite != 0;
        std::memcpy(run->fontMatrix, tf, sizeof tf);
        std::memcpy(run->textMatrix, tm, sizeof tm);
        run->colour = colour;
        try {
            run->name.assign(static_cast<const char*>(block) + sizeof b, size_t(b.nameLength));
        } catch (const std::bad_alloc&) {
            return E_VMerror;
        }
    }
    RunGlyph g{};
    g.origin[0] = b.origin[0], g.origin[1] = b.origin[1];
    g.advance[0] = b.advance[0], g.advance[1] = b.advance[1];
    g.natural[0] = b.natural[0] * inv[0] + b.natural[1] * inv[2];
    g.natural[1] = b.natural[0] * inv[1] + b.natural[1] * inv[3];
    try {
        run->glyphs.push_back(g);
        for (int k = b.codeLength - 1; k >= 0; --k) run->bytes.push_back(char(uint8_t(b.code >> (8 * k))));
    } catch (const std::bad_alloc&) {
        return E_VMerror;
    }
    std::memcpy(box, b.box, sizeof b.box);
    return 0;
}

int xlatFlushText(XlatDevice* dev) {
    XlatTextRun* r = dev->textRun;
    if (!r || r->glyphs.empty() || r->flushing) return 0;
    // A level 1 cell's glyphs take the colour of its show: text sets its own.
    if (dev->level1Cell) dev->cellRefused = 1;
    if (!dev->pageFile || !dev->job || dev->level1Cell) {
        clearRun(r);
        return 0;
    }
    r->flushing = true;
    if (int e = xlatWriteOwedQ(dev)) {
        r->flushing = false;
        return e;
    }
    // A composite font's codes are written in hexadecimal.
    const uint32_t flags = dev->fontFlags;
    dev->fontFlags = r->composite ? uint32_t(XLAT_FONT_HEXTEXT) : 0u;
    const int err = writeRun(dev, r);
    dev->fontFlags = flags;
    r->flushing = false;
    clearRun(r);
    return err;
}

void xlatDropText(XlatDevice* dev) {
    if (dev->textRun) clearRun(dev->textRun);
}

namespace {

void fontTag(int32_t index, char tag[32]) { std::snprintf(tag, 32, "pf%d", index); }

}  // namespace

int xlatWritePageFonts(XlatDevice* dev, int32_t index) {
    XlatJob* job = dev->job;
    XlatTextFonts* fonts = job ? job->fonts : nullptr;
    if (!fonts) return 0;
    XlatFontTable& t = fonts->table;
    // A page that shows no text writes no section.
    if (!fonts->pageShown) return 0;
    fonts->pageShown = false;
    char tag[32];
    fontTag(index, tag);
    const VmValue file = xlatTempOpen(dev, tag);
    if (vmIsCode(file)) return int(file);
    XlatFontOutput out;
    out.ctx = dev->ctx;
    out.file = file;
    out.column = &job->column;
    out.binaryWritten = &job->binaryUsed;
    out.notdefWidths = xlatNotdefWidthRule(&t, dev->ctx);
    int err = xlatWriteFontSet(&t, &out, false);
    if (err == 0) err = fileFlushBuffer(dev->ctx, vmFileOf(file));
    fileClose(dev->ctx, vmFileOf(file), 0);
    objRelease(dev->ctx, file);
    if (err) {
        xlatTempDelete(dev, tag);
        return err;
    }
    if (t.procsets & kXlatProcsetType3) job->procsets |= 0x40;
    if (t.procsets & kXlatProcsetCid) job->procsets |= XLAT_PROCSET_CIDFONT;
    if (t.procsets & kXlatProcsetFlex) job->procsets |= XLAT_PROCSET_TYPE1_FLEX;
    for (const XlatFontRecord& r : t.fonts)
        if (r.used && r.kind == kXlatType42 && (t.options & kXlatOptType42)) job->type42Used = 1;
    try {
        fonts->sections.insert(index);
    } catch (const std::bad_alloc&) {
        xlatTempDelete(dev, tag);
        return E_VMerror;
    }
    return 0;
}

int xlatCopyPageFonts(XlatDevice* dev, VmValue file, int32_t index) {
    XlatTextFonts* fonts = dev->job ? dev->job->fonts : nullptr;
    if (!fonts || !fonts->sections.erase(index)) return 0;
    char tag[32], name[512];
    fontTag(index, tag);
    const VmValue in = fsOpenFile(dev->ctx, xlatTempName(dev, name, tag), FM_READ, 0);
    if (vmIsCode(in)) return int(in);
    const int err = fileCopyToFile(dev->ctx, vmFileOf(in), file);
    fileClose(dev->ctx, vmFileOf(in), 0);
    objRelease(dev->ctx, in);
    xlatTempDelete(dev, tag);
    return err;
}

void xlatResetFonts(XlatDevice* dev) {
    XlatJob* job = dev->job;
    if (!job || !job->fonts) return;
    // A capture under way (a page ended inside a glyph procedure) ends unstored; its layer then only
    // passes the drawing on.
    if (XlatType3Capture* c = job->fonts->capture) {
        if (c->node && c->node->priv) static_cast<XlatDevice*>(c->node->priv)->pageFile = 0;
        job->column = c->column;
        delete c;
        job->fonts->capture = nullptr;
    }
    if (const VmValue f = job->fonts->t3File) {
        job->fonts->t3File = 0;
        fileClose(dev->ctx, vmFileOf(f), 0);
        objRelease(dev->ctx, f);
        xlatTempDelete(dev, "t3");
    }
    for (int32_t index : job->fonts->sections) {
        char tag[32];
        fontTag(index, tag);
        xlatTempDelete(dev, tag);
    }
    delete job->fonts;
    job->fonts = nullptr;
}

void xlatFreeTextRun(XlatDevice* dev) {
    if (!dev->textRun) return;
    clearRun(dev->textRun);
    delete dev->textRun;
    dev->textRun = nullptr;
}

void xlatFreeTextState(XlatDevice* dev) {
    xlatFreeTextRun(dev);
    xlatResetFonts(dev);
}

void xlatFreeJobFonts(XlatJob* job) {
    if (!job) return;
    delete job->fonts;
    job->fonts = nullptr;
}

// --- Type 3 glyphs ---------------------------------------------------------------------------------
// A glyph procedure painting in place is captured through the "@xlatt3" layer
// the first time its code is shown: its drawing is written, through the base
// layer's writers in the glyph's own space, into the glyph's entry of the
// font's record, and also reaches the page as it is. A glyph captured with
// setcachedevice is shown as text from then on (its procedure, when the show
// runs it again, paints nothing); one that only set its width, or that
// paints what an entry cannot hold (an image other than a stencil mask, a
// blend, a form, another colour, a Type 3 glyph of its own), stays the
// drawing of its procedure.

namespace {

constexpr size_t kMaxType3Text = 65535;
const char kType3Tag[] = "t3";

XlatType3Capture* captureOf(DeviceNode* node) {
    auto* dev = static_cast<XlatDevice*>(node->priv);
    XlatTextFonts* fonts = dev && dev->job ? dev->job->fonts : nullptr;
    return fonts && fonts->capture && fonts->capture->node == node ? fonts->capture : nullptr;
}

XlatDevice* captureDev(DeviceNode* node) { return static_cast<XlatDevice*>(node->priv); }

// Drawing the entry cannot hold: the glyph stays its procedure's drawing.
void refuse(XlatType3Capture* c) {
    if (c->write && !c->widthOnly) c->refused = true;
    c->write = false;
}

// A paint in another colour than the glyph's: an entry built under setcachedevice takes the show's colour.
int checkColour(VmContext* ctx, DeviceNode* node, XlatType3Capture* c) {
    if (!c->write) return 0;
    XlatColour colour;
    if (int e = xlatCaptureColour(captureDev(node), gsCurrent(ctx), &colour)) return e;
    if (c->colour != colour.text) refuse(c);
    return 0;
}

const DeviceDescriptor& baseProcs() {
    static const DeviceDescriptor d = xlatCaptureDescriptor("@xlatt3");
    return d;
}

int t3SetPath(VmContext* ctx, PathObj* path, int rule, DeviceNode* node) {
    XlatType3Capture* c = captureOf(node);
    if (c && c->write)
        if (int e = baseProcs().setPath(ctx, path, rule, node)) return e;
    return c && !c->pass ? 0 : devForwardSetPath(ctx, path, rule, node->next);
}
int t3SetShape(VmContext* ctx, ShapeObj* shape, DeviceNode* node) {
    XlatType3Capture* c = captureOf(node);
    if (c && c->write)
        if (int e = baseProcs().setShape(ctx, shape, node)) return e;
    return c && !c->pass ? 0 : devForwardSetShape(ctx, shape, node->next);
}
int t3Fill(VmContext* ctx, DeviceNode* node) {
    XlatType3Capture* c = captureOf(node);
    if (c) {
        if (int e = checkColour(ctx, node, c)) return e;
        if (c->write)
            if (int e = baseProcs().fill(ctx, node)) return e;
    }
    return c && !c->pass ? 0 : devForwardFill(ctx, node->next);
}
int t3Stroke(VmContext* ctx, DeviceNode* node) {
    XlatType3Capture* c = captureOf(node);
    if (c) {
        if (int e = checkColour(ctx, node, c)) return e;
        if (c->write)
            if (int e = baseProcs().stroke(ctx, node)) return e;
    }
    return c && !c->pass ? 0 : devForwardStroke(ctx, node->next);
}
int t3Clip(VmContext* ctx, int kind, DeviceNode* node) {
    XlatType3Capture* c = captureOf(node);
    if (c && c->write)
        if (int e = baseProcs().clip(ctx, kind, node)) return e;
    return c && !c->pass ? 0 : devForwardClip(ctx, kind, node->next);
}
int t3GlyphMasks(VmContext* ctx, const void* glyphs, int count, DeviceNode* node) {
    XlatType3Capture* c = captureOf(node);
    if (c) {
        refuse(c);
    }
    return c && !c->pass ? 0 : devForwardGlyphMasks(ctx, glyphs, count, node->next);
}
// A stencil mask in a glyph is written inline, its rows in a hexadecimal string after the glyph's
// drawing so far; any other image leaves the glyph to its procedure.
int t3ImageBegin(VmContext* ctx, ImageRecord* image, DeviceNode* node) {
    XlatType3Capture* c = captureOf(node);
    if (c) {
        const int32_t w = image->width[0], h = image->rows[0];
        const int64_t rowBytes = (int64_t(w) + 7) / 8;
        if (c->write && !c->inMask && image->kind == 0 && image->bitsPerComponent == 1 && w > 0 && h > 0 &&
            rowBytes * h <= int64_t(kMaxType3Text)) {
            if (int e = checkColour(ctx, node, c)) return e;
            if (c->write) {
                try {
                    c->mask.assign(size_t(rowBytes * h), 0);
                } catch (const std::bad_alloc&) {
                    return E_VMerror;
                }
                c->inMask = true;
                c->maskWidth = w, c->maskRows = h;
                std::memcpy(c->maskMatrix, image->matrix, sizeof c->maskMatrix);
            }
        } else {
            refuse(c);
        }
    }
    return c && !c->pass ? 0 : devForwardImageBegin(ctx, image, node->next);
}
int t3ImageData(VmContext* ctx, ImageRecord* image, DeviceNode* node) {
    XlatType3Capture* c = captureOf(node);
    if (c && c->inMask && image->data && image->rowBytes > 0 && image->firstRow >= 0 && image->rowCount > 0) {
        const size_t rowBytes = (size_t(c->maskWidth) + 7) / 8, take = std::min(rowBytes, size_t(image->rowBytes));
        for (int32_t k = 0; k < image->rowCount && image->firstRow + k < c->maskRows; ++k)
            std::memcpy(&c->mask[size_t(image->firstRow + k) * rowBytes], image->data + size_t(k) * size_t(image->rowBytes),
                        take);
    }
    return c && !c->pass ? 0 : devForwardImageData(ctx, image, node->next);
}
int writeMask(XlatDevice* dev, XlatType3Capture* c) {
    if (int e = xlatFlushPath(dev, 0)) return e;
    // Image space to the space the glyph's drawing is written in.
    const float* m = c->maskMatrix;
    const float* v = dev->written.inverse;
    const float r[6] = {m[0] * v[0] + m[1] * v[2], m[0] * v[1] + m[1] * v[3], m[2] * v[0] + m[3] * v[2],
                        m[2] * v[1] + m[3] * v[3], m[4] * v[0] + m[5] * v[2] + v[4], m[4] * v[1] + m[5] * v[3] + v[5]};
    for (float x : r)
        if (!std::isfinite(x)) return E_rangecheck;
    std::string s = "gsave[";
    char b[64];
    for (float x : r) s += std::string(xlatFormatNumber(b, x, 6)) + " ";
    s += "]concat " + std::to_string(c->maskWidth) + " " + std::to_string(c->maskRows) + " true[1 0 0 1 0 0]<";
    static const char hex[] = "0123456789abcdef";
    for (size_t k = 0; k < c->mask.size(); ++k) {
        if (k % 36 == 0) s += "\n";
        s += hex[c->mask[k] >> 4];
        s += hex[c->mask[k] & 15];
    }
    s += ">imagemask grestore\n";
    return xlatWriteBytes(dev->ctx, dev->pageFile, reinterpret_cast<const uint8_t*>(s.data()), s.size(), &dev->job->column);
}
int t3ImageEnd(VmContext* ctx, DeviceNode* node) {
    XlatType3Capture* c = captureOf(node);
    if (c && c->inMask) {
        c->inMask = false;
        int e = 0;
        try {
            if (c->write) e = writeMask(captureDev(node), c);
        } catch (const std::bad_alloc&) {
            e = E_VMerror;
        }
        c->mask.clear();
        if (e) return e;
    }
    return c && !c->pass ? 0 : devForwardImageEnd(ctx, node->next);
}
int t3Form(VmContext* ctx, void* form, void* matrix, void* box, DeviceNode* node) {
    XlatType3Capture* c = captureOf(node);
    if (c) {
        refuse(c);
    }
    return c && !c->pass ? 0 : devForwardForm(ctx, form, matrix, box, node->next);
}
int t3Linear(VmContext* ctx, const void* data, int count, int format, ColourRecord* colour, int pad, const void* geometry,
             int bits, DeviceNode* node) {
    XlatType3Capture* c = captureOf(node);
    if (c) {
        refuse(c);
    }
    return c && !c->pass ? 0 : devForwardLinearBlend(ctx, data, count, format, colour, pad, geometry, bits, node->next);
}
int t3Radial(VmContext* ctx, const void* data, int count, int format, ColourRecord* colour, int pad, const void* geometry,
             int a, int b, int64_t skip, DeviceNode* node) {
    XlatType3Capture* c = captureOf(node);
    if (c) {
        refuse(c);
    }
    return c && !c->pass ? 0
                         : devForwardRadialBlend(ctx, data, count, format, colour, pad, geometry, a, b, skip, node->next);
}
// Text inside a glyph procedure is painted by its outlines, which the layer captures.
int t3ShowGlyphs(VmContext* ctx, GlyphRun* run, DeviceNode* node) {
    return captureOf(node) ? 0 : devForwardShowGlyphs(ctx, run, node->next);
}
int t3SetColour(VmContext* ctx, int change, DeviceNode* node) {
    XlatType3Capture* c = captureOf(node);
    return c && !c->pass ? 0 : devForwardSetColour(ctx, change, node->next);
}
int t3SetOverprint(VmContext* ctx, int change, DeviceNode* node) {
    XlatType3Capture* c = captureOf(node);
    return c && !c->pass ? 0 : devForwardSetOverprint(ctx, change, node->next);
}
int t3SetHalftone(VmContext* ctx, int change, DeviceNode* node) {
    XlatType3Capture* c = captureOf(node);
    return c && !c->pass ? 0 : devForwardSetHalftone(ctx, change, node->next);
}
int t3SetTransfer(VmContext* ctx, int change, DeviceNode* node) {
    XlatType3Capture* c = captureOf(node);
    return c && !c->pass ? 0 : devForwardSetTransfer(ctx, change, node->next);
}

int t3Control(VmContext* ctx, int code, void* block, size_t size, DeviceNode* node);
int endCapture(VmContext* ctx, DeviceNode* node, XlatType3Capture* c);

// The layer leaves with the glyph's save level (or by itself after "cw"): the entry is made from
// what was captured, or the glyph captured before is shown as text.
int t3Close(VmContext* ctx, DeviceNode* node) {
    auto* dev = captureDev(node);
    XlatTextFonts* fonts = dev && dev->job ? dev->job->fonts : nullptr;
    int err = 0;
    if (fonts && fonts->capture && fonts->capture->node == node) {
        XlatType3Capture* c = fonts->capture;
        try {
            err = endCapture(ctx, node, c);
        } catch (const std::bad_alloc&) {
            err = E_VMerror;
        }
        dev->pageFile = 0;
        // Text not taken (a refused or broken capture): the next capture writes over it.
        if (c->file && fileFlushBuffer(ctx, vmFileOf(c->file)) == 0) fileSeek(ctx, vmFileOf(c->file), c->start);
        c->file = 0;
        dev->job->column = c->column;
        fonts->capture = nullptr;
        delete c;
        xlatFreeTextRun(dev);
    }
    const int r = xlatCaptureClose(ctx, node);
    return err ? err : r;
}

const DeviceDescriptor* type3Descriptor() {
    static const DeviceDescriptor d = [] {
        DeviceDescriptor c = baseProcs();
        c.setColour = t3SetColour;
        c.setOverprint = t3SetOverprint;
        c.setHalftone = t3SetHalftone;
        c.setTransfer = t3SetTransfer;
        c.setPath = t3SetPath;
        c.setShape = t3SetShape;
        c.fill = t3Fill;
        c.stroke = t3Stroke;
        c.clip = t3Clip;
        c.glyphMasks = t3GlyphMasks;
        c.imageBegin = t3ImageBegin;
        c.imageData = t3ImageData;
        c.imageEnd = t3ImageEnd;
        c.form = t3Form;
        c.linearBlend = t3Linear;
        c.radialBlend = t3Radial;
        c.showGlyphs = t3ShowGlyphs;
        c.close = t3Close;
        c.control = t3Control;
        return c;
    }();
    return &d;
}

// The record of a Type 3 font as registration gives it (-1 when the table cannot take it).
int type3Record(XlatDevice* dev, XlatTextFonts* fonts, VmValue font, int32_t* n) {
    *n = -1;
    notePdfFont(dev->ctx, &fonts->table, font);
    XlatFontSource src;
    int e = xlatFontSourceOf(dev->ctx, font, &src);
    if (e == 0) e = xlatRegisterFont(&fonts->table, dev->ctx, false, false, n, src);
    if (e == E_VMerror) return e;
    if (e || *n < 0 || size_t(*n) >= fonts->table.fonts.size() || fonts->table.fonts[size_t(*n)].kind != kXlatType3) *n = -1;
    return 0;
}

// The glyph down through the page recorder as text of its record: glyphToDevice is the linear part of
// the glyph space to the device.
int sendType3Glyph(XlatDevice* dev, DeviceNode* front, XlatTextFonts* fonts, int32_t n, int32_t code,
                   const float glyphToDevice[4], const float origin[2], const float advance[2],
                   const XlatType3Glyph& g, bool* taken) {
    XlatFontTable& t = fonts->table;
    const XlatFontRecord& rec = t.fonts[size_t(n)];
    float own[6];
    if (!invert(rec.fontMatrix, own)) return 0;
    const float gd[6] = {glyphToDevice[0], glyphToDevice[1], glyphToDevice[2], glyphToDevice[3], 0, 0};
    float full[6];
    multiply(own, gd, full);
    GlyphBlock b{};
    b.length = sizeof b;
    b.type = kGlyphBlockType;
    b.record = n;
    b.code = uint32_t(code);
    b.codeLength = 1;
    for (int k = 0; k < 4; ++k) b.font[k] = full[k];
    b.natural[0] = g.w[0] * gd[0] + g.w[1] * gd[2];
    b.natural[1] = g.w[0] * gd[1] + g.w[1] * gd[3];
    b.origin[0] = origin[0], b.origin[1] = origin[1];
    b.advance[0] = advance[0], b.advance[1] = advance[1];
    for (float v : b.font)
        if (!std::isfinite(v) || std::fabs(v) > 1e7f) return 0;
    if (!std::isfinite(b.natural[0]) || !std::isfinite(b.natural[1])) return 0;
    float x0 = origin[0], y0 = origin[1], x1 = x0, y1 = y0;
    const float cx[2] = {g.box[0], g.box[2]}, cy[2] = {g.box[1], g.box[3]};
    for (float px : cx)
        for (float py : cy) {
            const float x = origin[0] + px * gd[0] + py * gd[2], y = origin[1] + px * gd[1] + py * gd[3];
            x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
        }
    b.box[0] = x0, b.box[1] = y0, b.box[2] = x1, b.box[3] = y1;
    const int r = devForwardControl(dev->ctx, 0x1201e, &b, sizeof b, front->next);
    if (r && r != VM_NOTHANDLED) return r;
    xlatMarkFontUsed(&t, n);
    fonts->pageShown = true;
    *taken = true;
    return 0;
}

std::string number(float v) {
    char b[64];
    return std::string(xlatFormatNumber(b, v, 3)) + " ";
}

// The captured text read back from the spill file, from the capture's start to its end; the file is
// put back at the start, so that the next capture reuses the space.
int readCapture(XlatDevice* dev, XlatType3Capture* c, std::string* out) {
    VmContext* ctx = dev->ctx;
    dev->pageFile = 0;
    VmFile* f = vmFileOf(c->file);
    c->file = 0;
    if (int e = fileFlushBuffer(ctx, f)) return e;
    const int64_t length = fileTell(f) - c->start;
    int err = 0;
    if (length > int64_t(kMaxType3Text)) {
        c->refused = true;
    } else if (length > 0) {
        char name[512];
        const VmValue in = fsOpenFile(ctx, xlatTempName(dev, name, kType3Tag), FM_READ, 0);
        if (vmIsCode(in)) return int(in);
        out->resize(size_t(length));
        err = fileSeekRead(ctx, vmFileOf(in), c->start, reinterpret_cast<uint8_t*>(&(*out)[0]), int32_t(length));
        fileClose(ctx, vmFileOf(in), 0);
        objRelease(ctx, in);
    }
    const int e = fileSeek(ctx, f, c->start);
    return err ? err : e;
}

// The end of a capture: the glyph shown as text (show mode, when its procedure ran to its end), or the
// entry made from the text written since the capture began. A capture refused, or ended by an error
// before "cw" or the procedure's end, stores nothing. A layer a restore inside the procedure takes away
// leaves what it made for the glyph's end (the glyph still running, its end not yet told).
int commitCapture(VmContext* ctx, XlatTextFonts* fonts, XlatTextFonts::Pending& p) {
    p.held = false;
    const std::pair<int32_t, int32_t> at{p.record, p.code};
    if (p.show) {
        Type3GlyphState st;
        const auto it = fonts->type3.find(at);
        // A mark the page does not take (a suppressed or cleared output) is no text either.
        if (!showType3Glyph(ctx, &st) || it == fonts->type3.end() || xlatSkipMark(ctx, p.front, p.frontNode)) return 0;
        const float adv[2] = {st.w[0] * st.matrix[0] + st.w[1] * st.matrix[2], st.w[0] * st.matrix[1] + st.w[1] * st.matrix[3]};
        bool taken = false;
        return sendType3Glyph(p.front, p.frontNode, fonts, p.record, p.code, st.matrix, st.origin, adv, it->second,
                              &taken);
    }
    XlatFontTable& t = fonts->table;
    if (p.code >= 0 && p.record >= 0 && size_t(p.record) < t.fonts.size()) {
        t.fonts[size_t(p.record)].glyphs.push_front(std::move(p.entry));
        xlatMarkFontDirty(&t, p.record);
        fonts->type3[at] = p.glyph;
    }
    p.entry = XlatGlyph{};
    // The translator notes that a glyph was captured.
    const int r = devForwardControl(ctx, 0x12019, nullptr, 0, p.frontNode->next);
    return r == VM_NOTHANDLED ? 0 : r;
}

int endCapture(VmContext* ctx, DeviceNode* node, XlatType3Capture* c) {
    XlatDevice* dev = captureDev(node);
    XlatTextFonts* fonts = dev->job->fonts;
    Type3GlyphState st;
    const bool running = showType3Glyph(ctx, &st);
    const bool finished = running && st.finished;
    // Taken away inside the procedure: the glyph's end decides.
    const bool early = running && !finished && !c->ended && !c->widthOnly;
    XlatTextFonts::Pending p;
    p.show = c->show;
    p.front = c->front;
    p.frontNode = c->frontNode;
    p.font = st.font;
    p.record = c->record;
    p.code = c->code;
    if (c->show) {
        if (!finished && !early) return 0;
    } else {
        if (!c->file || (!finished && !c->widthOnly && !early)) return 0;
        const std::pair<int32_t, int32_t> at{c->record, c->code};
        if (c->refused) {
            fonts->type3Refused.insert(at);
            return 0;
        }
        std::string text;
        if (int e = xlatCloseSaves(dev)) return e;
        if (int e = readCapture(dev, c, &text)) return e;
        // Past what an entry holds: the glyph stays its procedure's drawing.
        if (c->refused) {
            fonts->type3Refused.insert(at);
            return 0;
        }
        p.glyph.w[0] = c->w[0], p.glyph.w[1] = c->w[1];
        std::memcpy(p.glyph.box, c->box, sizeof p.glyph.box);
        p.glyph.cached = c->cached;
        p.entry.key = c->key;
        p.entry.code = c->code;
        p.entry.data.assign(text.begin(), text.end());
        p.entry.length = int32_t(p.entry.data.size());
    }
    if (early) {
        p.held = true;
        fonts->pending = std::move(p);
        return 0;
    }
    return commitCapture(ctx, fonts, p);
}

// What the layer is told when it is installed: the translator's front device and node, and whether a
// glyph captured before is to be shown as text (its drawing held back).
struct Type3Begin {
    XlatDevice* front;
    DeviceNode* frontNode;
    bool show;
};
// The glyph the layer captures: the glyph info and its record.
struct Type3GlyphBlock {
    XlatGlyphInfo info;
    int32_t record;
};

// Control 0x12004: the capture begins, its text going to the "t3" spill file.
int beginCapture(VmContext* ctx, DeviceNode* node, const Type3Begin& b) {
    XlatDevice* dev = b.front;
    XlatTextFonts* fonts = fontsOf(dev);
    if (!fonts) return E_VMerror;
    if (fonts->capture) return 0;
    Type3GlyphState st;
    if (!showType3Glyph(ctx, &st)) return 0;
    auto* c = new (std::nothrow) XlatType3Capture;
    if (!c) return E_VMerror;
    c->node = node;
    c->front = dev;
    c->frontNode = b.frontNode;
    c->code = st.code;
    c->show = b.show;
    fonts->capture = c;
    if (int e = type3Record(dev, fonts, st.font, &c->record)) return e;
    if (vmIsName(st.name) && std::string(nameText(st.name), nameLength(st.name)) != ".notdef")
        c->key = XlatGlyphKey::name(std::string(nameText(st.name), nameLength(st.name)));
    else
        c->key = XlatGlyphKey::integer(st.code);
    XlatDevice* cap = captureDev(node);
    // The base's pending run is its own: the capture starts without one.
    if (cap) cap->textRun = nullptr;
    c->column = dev->job->column;
    dev->job->column = 0;
    if (!cap || c->record < 0) {
        refuse(c);
        return 0;
    }
    // The glyph's own space: what the procedure draws is written relative to it.
    GsState* gs = gsCurrent(ctx);
    std::memcpy(cap->defaultMatrix, st.matrix, sizeof cap->defaultMatrix);
    std::memcpy(cap->writtenMatrix, st.matrix, sizeof cap->writtenMatrix);
    xlatResetState(cap, gs->sp.flatness, gs->sp.paintFlags);
    XlatColour colour;
    if (int e = xlatCaptureColour(cap, gs, &colour)) return e;
    c->colour = colour.text;
    std::snprintf(cap->written.colour, sizeof cap->written.colour, "%s", colour.text);
    if (c->show) return 0;
    if (!fonts->t3File) {
        const VmValue file = xlatTempOpen(cap, kType3Tag);
        if (vmIsCode(file)) return E_ioerror;
        fonts->t3File = file;
    }
    c->file = fonts->t3File;
    c->start = fileTell(vmFileOf(c->file));
    cap->pageFile = c->file;
    return 0;
}

// Control 0x12005: the glyph's width, and its box when it declared one, begin the captured text; a
// glyph of its width alone ("cw") is no drawing of the entry, and the layer leaves at once.
int glyphCapture(VmContext* ctx, DeviceNode* node, const Type3GlyphBlock& b) {
    XlatType3Capture* c = captureOf(node);
    if (!c || c->show) return 0;
    const XlatGlyphInfo& g = b.info;
    c->pass = (g.flags & 2) != 0 || (node->flags & 0x80) != 0;
    c->write = c->file != 0 && !c->refused;
    // The glyph info's values are in the glyph's own space, where the entry is written.
    const float values[6] = {g.w0x, g.w0y, g.llx, g.lly, g.urx, g.ury};
    const bool box = (g.flags & 1) != 0;
    for (int k = 0; k < (box ? 6 : 2); ++k)
        if (!std::isfinite(values[k]) || std::fabs(values[k]) > 1e9f) {
            c->refused = true;
            c->write = false;
            return E_rangecheck;
        }
    c->w[0] = g.w0x, c->w[1] = g.w0y;
    std::string text = number(g.w0x) + number(g.w0y);
    if (box) {
        for (int k = 0; k < 4; ++k) c->box[k] = values[2 + k], text += number(values[2 + k]);
        c->cached = true;
        if (g.wmode == 0) {
            text += "cd\n";
        } else {
            text += number(g.w1x) + number(g.w1y) + number(g.vx) + number(g.vy) + "cd2\n";
        }
    } else {
        text += "cw\n";
    }
    XlatDevice* cap = captureDev(node);
    if (c->write)
        if (int e = xlatWriteText(ctx, cap->pageFile, text.c_str(), &cap->job->column)) return e;
    if (box) return 0;
    // The drawing reaches the devices below uncaptured; the capture ends here.
    c->widthOnly = true;
    c->write = false;
    GsState* gs = gsCurrent(ctx);
    if (gs->chain == node) return devPop(ctx);
    devRemoveNode(ctx, node);
    return 0;
}

int t3Control(VmContext* ctx, int code, void* block, size_t size, DeviceNode* node) {
    XlatType3Capture* c = captureOf(node);
    switch (code) {
    case 0x12004:
        if (!block || size != sizeof(Type3Begin)) return E_rangecheck;
        return beginCapture(ctx, node, *static_cast<const Type3Begin*>(block));
    case 0x12005:
        if (!block || size != sizeof(Type3GlyphBlock)) return E_rangecheck;
        return glyphCapture(ctx, node, *static_cast<const Type3GlyphBlock*>(block));
    case 0x10401:
        // A glyph built inside the procedure: its drawing is the procedure's, a Type 3 glyph's no part of the
        // entry.
        if (c) {
            ++c->nested;
            if (block && size == sizeof(GlyphRecord)) {
                const FontRec* f = static_cast<const GlyphRecord*>(block)->font;
                if (f && f->fontType == 3) refuse(c);
            }
        }
        return baseProcs().control(ctx, code, block, size, node);
    case 0x10402:
        if (c && c->nested > 0) {
            --c->nested;
            return baseProcs().control(ctx, code, block, size, node);
        }
        if (c) c->ended = true;
        return devForwardControl(ctx, code, block, size, node->next);
    case 0x12002: case 0x12006: case 0x1201e: case 0x12030: case 0x20014:
        return baseProcs().control(ctx, code, block, size, node);
    default: return devForwardControl(ctx, code, block, size, node->next);
    }
}

// The owner of the install hook: the front that asked for the capture.
struct Type3Owner {
    XlatDevice* dev;
    DeviceNode* front;
};

// The glyph capture's install of the layer for a glyph it does not hold yet.
int installType3(void* owner, VmContext* ctx, const XlatGlyphInfo& info, int32_t record) {
    const auto* o = static_cast<const Type3Owner*>(owner);
    if (int e = devPush(ctx, type3Descriptor())) return e;
    DeviceNode* node = gsCurrent(ctx)->chain;
    const Type3Begin begin{o->dev, o->front, false};
    int e = node->desc->control(ctx, 0x12004, const_cast<Type3Begin*>(&begin), sizeof begin, node);
    // A glyph that declared its box is drawn through the front layer before it reaches the capture.
    if (!e && (info.flags & 1)) e = devPush(ctx, xlatFrontDescriptor());
    Type3GlyphBlock glyph{info, record};
    if (!e) e = node->desc->control(ctx, 0x12005, &glyph, sizeof glyph, node);
    return e;
}

}  // namespace

int xlatFrontGlyphBuild(XlatDevice* dev, DeviceNode* front, const void* block, size_t size) {
    if (!block || size != sizeof(GlyphRecord)) return 0;
    const auto* rec = static_cast<const GlyphRecord*>(block);
    VmContext* ctx = dev->ctx;
    XlatJob* job = dev->job;
    DeviceNode* next = front ? front->next : nullptr;
    if (!rec->font || rec->font->fontType != 3) return 0;
    if (!job || !next || !next->desc || !next->desc->name || std::strcmp(next->desc->name, "@disclist") != 0) return 0;
    if (dev->epsSubFile || dev->inGlyph > 0) return 0;
    Type3GlyphState st;
    if (!showType3Glyph(ctx, &st) || st.code < 0 || st.code > 255) return 0;
    GsState* gs = gsCurrent(ctx);
    const FontRec* f = fontRecOf(st.font);
    // The text writer shows no vertical Type 3 text.
    if (!vmIsType(st.font, VT_DICT) || gs->font != st.font || !f || fontRecVertical(f)) return 0;
    // The written font shows a glyph by its code, so the code must name it: glyphshow of a name the
    // Encoding lacks runs the procedure at code 0, which another glyph (.notdef) holds.
    if (vmIsName(st.name)) {
        const VmValue enc = dictGetSysName(ctx, vmDictOf(st.font), SN_Encoding);
        if (!vmIsType(enc, VT_ARRAY) || st.code >= vmArr(enc)->h.length || vmArr(enc)->elems[st.code] != st.name) return 0;
    }
    XlatTextFonts* fonts = fontsOf(dev);
    if (!fonts) return E_VMerror;
    if (fonts->capture) return 0;
    int32_t n = -1;
    if (int e = type3Record(dev, fonts, st.font, &n)) return e;
    if (n < 0 || fonts->type3Refused.count({n, st.code})) return 0;
    const auto it = fonts->type3.find({n, st.code});
    if (it != fonts->type3.end()) {
        // A glyph captured with its width alone keeps being drawn by its procedure; one captured with its
        // box is shown as text, its drawing held back.
        if (!it->second.cached) return 0;
        if (int e = devPush(ctx, type3Descriptor())) return e;
        DeviceNode* node = gsCurrent(ctx)->chain;
        const Type3Begin begin{dev, front, true};
        return node->desc->control(ctx, 0x12004, const_cast<Type3Begin*>(&begin), sizeof begin, node);
    }
    // The glyph capture: its metrics and encoding recorded, and the layer installed for a glyph it does not
    // hold. The drawing also reaches the page, which shows this first time by its procedure.
    const InterpGlyphInfo& gi = rec->info;
    XlatGlyphInfo info;
    info.font = st.font;
    info.key = vmInt(st.code);
    info.secondKey = vmIsName(st.name) ? st.name : vmIsName(gi.secondKey) ? gi.secondKey : vmInt(st.code);
    info.wmode = gi.wmode;
    info.flags = (gi.flags & kGlyphInfoBox ? 1u : 0u) | 2u;
    info.w0x = gi.w0x, info.w0y = gi.w0y, info.llx = gi.llx, info.lly = gi.lly, info.urx = gi.urx, info.ury = gi.ury;
    info.w1x = gi.w1x, info.w1y = gi.w1y, info.vx = gi.vx, info.vy = gi.vy;
    XlatFontTable& t = fonts->table;
    Type3Owner owner{dev, front};
    t.installType3 = installType3;
    t.installOwner = &owner;
    t.currentCode = st.code;
    int32_t captured = -1;
    int e = 0;
    try {
        e = xlatCaptureGlyph(&t, ctx, info, &captured);
    } catch (const std::bad_alloc&) {
        e = E_VMerror;
    }
    t.installType3 = nullptr;
    t.installOwner = nullptr;
    t.currentCode = -1;
    // A glyph the capture cannot take (a width or box out of range) stays its procedure's drawing.
    if (e && e != E_VMerror) {
        fonts->type3Refused.insert({n, st.code});
        e = 0;
    }
    return e;
}

int xlatFrontGlyphEnd(XlatDevice* dev, DeviceNode* front, const void* block, size_t size) {
    XlatTextFonts* fonts = dev->job ? dev->job->fonts : nullptr;
    if (!fonts || !fonts->pending.held || !block || size != sizeof(GlyphRecord)) return 0;
    const auto* rec = static_cast<const GlyphRecord*>(block);
    Type3GlyphState st;
    if (!rec->font || rec->font->fontType != 3 || !showType3Glyph(dev->ctx, &st) || st.font != fonts->pending.font ||
        st.code != fonts->pending.code || fonts->pending.frontNode != front) {
        return 0;
    }
    try {
        return commitCapture(dev->ctx, fonts, fonts->pending);
    } catch (const std::bad_alloc&) {
        fonts->pending.held = false;
        return E_VMerror;
    }
}
