// The recording device: every call becomes one line of text (README.md).
#include "devrecord.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "colourops.h"
#include "devprivate.h"

namespace {

// Holds a copy of the options struct, so the node does not depend on the caller's struct after
// opening. What `user` points to is not copied and must stay valid while callbacks can still run.
struct Recorder {
    DevRecordOptions options;
};

// Carries the options from devRecordInstall to onOpen, which has no parameter for them. It is set
// only around devSetBase, and being per thread it cannot reach an install on another thread.
thread_local const DevRecordOptions* tPending = nullptr;

Recorder* rec(DeviceNode* n) { return static_cast<Recorder*>(n->priv); }

// Prints at most three decimals and trims what is not needed: 2.5 becomes "2.500" and then "2.5",
// while 100 becomes "100.000", "100." and then "100". The point stops the trimming before it
// reaches the integer's zeros.
std::string num(double v) {
    if (!std::isfinite(v)) return v != v ? "nan" : v > 0 ? "inf" : "-inf";
    char b[64];
    std::snprintf(b, sizeof b, "%.3f", v);
    std::string s = b;
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
    // Small negative values round to zero but keep their sign: -0.0004 prints as "-0.000" and
    // trims to "-0". Dropping the sign keeps equal-looking traces equal.
    if (s == "-0") s = "0";
    return s;
}

std::string hex16(uint16_t v) {
    char b[8];
    std::snprintf(b, sizeof b, "%04x", v);
    return b;
}

std::string hexWord(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%x", v);
    return b;
}

// The hooks write their lines through here. Without a private state or a write callback the line
// is dropped. The newline is added here, and the text lives only until the callback returns, so a
// callback that keeps it must copy it.
void emit(VmContext*, DeviceNode* n, const std::string& line) {
    Recorder* r = rec(n);
    if (!r || !r->options.write) return;
    const std::string l = line + "\n";
    r->options.write(r->options.user, l.data(), l.size());
}

// The value is made literal first, so executable and literal names print alike. Anything that is
// not a name gives "?".
std::string nameOf(VmValue v) {
    const VmValue l = vmLiteral(v);
    if (vmIsName(l)) return std::string(nameText(l), nameLength(l));
    return "?";
}

// An array space shows only its first element, as in "[Indexed ...]". Its parameters are left out,
// so two different spaces of one family read the same.
std::string spaceText(VmValue space) {
    if (vmIsName(vmLiteral(space))) return nameOf(space);
    if (vmIsType(space, VT_ARRAY) && vmObj(space)->length > 0) {
        std::string s = "[" + nameOf(objArrayGet(vmArr(space), 0));
        return s + " ...]";
    }
    if (space == VM_NULL) return "none";
    return "?";
}

std::string matrixText(const float* m) {
    std::string s = "[";
    for (int i = 0; i < 6; ++i) s += (i ? " " : "") + num(m[i]);
    return s + "]";
}

// Segments carry their own start point, so a move is written only when that point is not where the
// last segment ended. Lines from 0,0 to 10,0 and from there to 10,5 give "M 0 0 L 10 0 L 10 5".
std::string pathText(const PathObj* p) {
    if (!p || p->count == 0) {
        if (p && p->shape) return "(shape only)";
        return "(empty)";
    }
    std::string s;
    bool open = false;
    float last[2] = {0, 0};
    auto pt = [&](float x, float y) { return num(x) + " " + num(y); };
    for (int i = 0; i < p->count; ++i) {
        const float* q = p->slots[i].p;
        switch (p->kinds[i]) {
        // Nothing is printed, but the next line or curve starts with a move even if it begins at
        // the same point.
        case SEG_END: open = false; break;
        case SEG_GLYPH:
            s += " G " + pt(q[0], q[1]);
            open = false;
            break;
        case SEG_CLOSE:
            // A close that does not follow on from the current point gets a move first, so a
            // subpath without lines or curves still shows its position.
            if (!open || q[0] != last[0] || q[1] != last[1]) s += " M " + pt(q[0], q[1]);
            s += " Z";
            open = false;
            break;
        case SEG_LINE:
            if (!open || q[0] != last[0] || q[1] != last[1]) s += " M " + pt(q[0], q[1]);
            s += " L " + pt(q[2], q[3]);
            last[0] = q[2];
            last[1] = q[3];
            open = true;
            break;
        case SEG_CURVE: {
            // A curve takes two slots: the start and first control point, then the second control
            // point and the end. The extra ++i below keeps the second slot from being read as a
            // segment.
            const float* t = p->slots[i + 1].p;
            if (!open || q[0] != last[0] || q[1] != last[1]) s += " M " + pt(q[0], q[1]);
            s += " C " + pt(q[2], q[3]) + " " + pt(t[0], t[1]) + " " + pt(t[2], t[3]);
            last[0] = t[2];
            last[1] = t[3];
            open = true;
            ++i;
            break;
        }
        default: break;
        }
    }
    // Each piece begins with a blank, so the first character is cut off. A path holding nothing
    // but end marks leaves no text and counts as empty.
    return s.empty() ? "(empty)" : s.substr(1);
}

std::string shapeText(const ShapeObj* s) {
    if (!s || s->bandCount == 0) return "empty";
    std::string out;
    // A band reaches down to the y of the next one, so the last band only closes the one before
    // it. Bands at y 10 with x values 2 and 5, and at y 12, give "10-12:2..5". A band without x
    // values prints "-", which keeps gaps visible.
    for (int i = 0; i + 1 < s->bandCount; ++i) {
        const ShapeBand& b = s->bands[i];
        if (!out.empty()) out += " ";
        out += std::to_string(b.y) + "-" + std::to_string(s->bands[i + 1].y) + ":";
        if (b.count == 0) out += "-";
        for (int k = 0; k < b.count; k += 2) {
            if (k) out += ",";
            out += std::to_string(b.x[k]) + ".." + std::to_string(b.x[k + 1]);
        }
    }
    return out;
}

// The values come from the current graphics state; `change` is only printed. Four family and eight
// device values are written whatever the family is, so the fields keep their places from line to
// line.
int onSetColour(VmContext* ctx, int change, DeviceNode* n) {
    const ColourRecord& c = gsCurrent(ctx)->colour;
    std::string l = "setcolour " + std::to_string(change) + " " + spaceText(c.space) + " fam=" + hexWord(c.family);
    if (c.colorantName == VM_EMPTY) l += " erase";
    else if (vmIsName(c.colorantName)) l += " colorant=" + nameOf(c.colorantName);
    l += " values=";
    for (int i = 0; i < 4; ++i) l += (i ? "," : "") + hex16(c.familyValues[i]);
    l += " dev=";
    for (int i = 0; i < 8; ++i) l += (i ? "," : "") + hex16(c.deviceValues[i]);
    if (c.family & FAM_SEPARATION) l += " sep=" + hex16(c.separationValue);
    emit(ctx, n, l);
    return 0;
}

int onSetOverprint(VmContext* ctx, int change, DeviceNode* n) {
    const uint32_t f = gsCurrent(ctx)->sp.paintFlags;
    emit(ctx, n,
         "setoverprint " + std::to_string(change) + " fill=" + std::to_string(f & PF_OVERPRINT ? 1 : 0) +
             " mode=" + std::to_string(f & PF_OPMODE ? 1 : 0));
    return 0;
}

int onSetHalftone(VmContext* ctx, int change, DeviceNode* n) {
    emit(ctx, n, "sethalftone " + std::to_string(change));
    return 0;
}

int onSetTransfer(VmContext* ctx, int change, DeviceNode* n) {
    std::string l = "settransfer " + std::to_string(change);
    if (TransferWhites* w = gsCurrent(ctx)->whites) {
        l += " whites=";
        for (int i = 0; i < w->count; ++i) l += (i ? "," : "") + nameOf(w->names[i]) + ":" + hex16(w->values[i]);
    }
    emit(ctx, n, l);
    return 0;
}

int onSetPath(VmContext* ctx, PathObj* p, int rule, DeviceNode* n) {
    emit(ctx, n, "setpath rule=" + std::to_string(rule) + " " + pathText(p));
    return 0;
}

int onSetShape(VmContext* ctx, ShapeObj* s, DeviceNode* n) {
    emit(ctx, n, "setshape rule=" + std::to_string(s ? s->rule : 0) + " " + shapeText(s));
    return 0;
}

int onFill(VmContext* ctx, DeviceNode* n) {
    emit(ctx, n, "fill");
    return 0;
}

int onStroke(VmContext* ctx, DeviceNode* n) {
    GsState* gs = gsCurrent(ctx);
    // The state holds half the line width, so it is doubled for the trace: a half width of 0.5
    // prints as width=1.
    std::string l = "stroke width=" + num(gs->sp.halfWidth * 2) + " cap=" + std::to_string(gsCap(gs)) +
                    " join=" + std::to_string(gsJoin(gs)) + " miter=" + num(gs->sp.miterLimit) + " dash=";
    if (gs->dash) {
        l += "[";
        for (int i = 0; i < gs->dash->count; ++i) l += (i ? " " : "") + num(gs->dash->lengths[i]);
        l += "]@" + num(gs->dash->offset);
    } else {
        l += "none";
    }
    l += std::string(" adjust=") + ((gs->sp.paintFlags & PF_STROKEADJUST) ? "1" : "0");
    l += " ctm=" + matrixText(gs->sp.dm);
    emit(ctx, n, l);
    return 0;
}

int onClip(VmContext* ctx, int mode, DeviceNode* n) {
    GsState* gs = gsCurrent(ctx);
    std::string l = "clip " + std::to_string(mode) + ((gs->stateFlags & SF_EOCLIP) ? " eo" : " nz");
    // The result has three meanings: a code is an error, a nonzero value is a shape, and zero
    // means there is no shape to print here.
    const VmValue s = clipCurrentShape(ctx);
    if (vmIsCode(s))
        l += " error";
    else if (s)
        l += " " + shapeText(shapeOf(s));
    else
        l += " (kept by the device)";
    emit(ctx, n, l);
    return 0;
}

int onGlyphMasks(VmContext* ctx, const void* glyphs, int count, DeviceNode* n) {
    std::string l = "glyphmasks " + std::to_string(count);
    // Each placement: where the glyph's top left corner goes and the mask's size.
    const auto* p = static_cast<const GlyphPlacement*>(glyphs);
    // A null placement list leaves just the count. A placement without a glyph prints its position
    // but no size.
    for (int i = 0; p && i < count; ++i) {
        l += " " + std::to_string(p[i].x) + "," + std::to_string(p[i].y);
        if (const CachedGlyph* g = p[i].glyph) l += " " + std::to_string(g->width) + "x" + std::to_string(g->height);
    }
    emit(ctx, n, l);
    return 0;
}

int onImageBegin(VmContext* ctx, ImageRecord* r, DeviceNode* n) {
    std::string l = "imagebegin kind=" + std::to_string(r->kind) + " bpc=" + std::to_string(r->bitsPerComponent) +
                    " size=" + std::to_string(r->width[0]) + "x" + std::to_string(r->rows[0]);
    // Kind 2 has a second source, the mask, whose size may differ from that of the image.
    if (r->kind == 2) l += " mask=" + std::to_string(r->width[1]) + "x" + std::to_string(r->rows[1]);
    if (r->colour) l += " " + spaceText(r->colour->space) + " fam=" + hexWord(r->colour->family);
    l += " matrix=" + matrixText(r->matrix);
    emit(ctx, n, l);
    Recorder* rc = rec(n);
    // The flag is set on the caller's record, so it is visible above this device once the call
    // returns.
    if (rc && rc->options.skipImageRows) r->paintsNothing = 1;
    // The line is written even for a declined image. "@imgprerotate", for one, answers
    // VM_NOTHANDLED by sending neither rows nor an image end, so no further lines follow for that
    // band.
    return rc && rc->options.declineImages ? VM_NOTHANDLED : 0;
}

int onImageEnd(VmContext* ctx, DeviceNode* n) {
    emit(ctx, n, "imageend");
    return 0;
}

// Bytes as lower-case hex pairs: rows of enlarged images run to many
// megabytes, where a formatted print per byte takes seconds.
void appendHex(std::string& l, const uint8_t* p, size_t count) {
    static constexpr char kHex[] = "0123456789abcdef";
    const size_t at = l.size();
    // The string grows once and is then filled in place, two characters per byte with the high
    // half first: 0xA3 becomes "a3".
    l.resize(at + 2 * count);
    for (size_t i = 0; i < count; ++i) {
        l[at + 2 * i] = kHex[p[i] >> 4];
        l[at + 2 * i + 1] = kHex[p[i] & 15];
    }
}

int onImageData(VmContext* ctx, ImageRecord* r, DeviceNode* n) {
    // Nobody reads the trace: the rows need not be spelt out.
    if (!rec(n) || !rec(n)->options.write) return 0;
    // Written as first row plus row count, so rows=4+2 covers rows 4 and 5.
    std::string l = "imagedata rows=" + std::to_string(r->firstRow) + "+" + std::to_string(r->rowCount);
    if (r->data && r->rowBytes > 0) {
        // The rows lie rowBytes apart in the data. A slash separates them in the trace, while the
        // first follows a blank.
        for (int32_t row = 0; row < r->rowCount; ++row) {
            l += row ? "/" : " ";
            appendHex(l, r->data + size_t(row) * size_t(r->rowBytes), size_t(r->rowBytes));
        }
    }
    // The mask travels beside the samples with its own row number and length. One mask row is
    // printed per call, whatever rowCount says.
    if (r->maskData && r->maskRowBytes > 0) {
        l += " mask=" + std::to_string(r->maskRow) + ":";
        appendHex(l, r->maskData, size_t(r->maskRowBytes));
    }
    emit(ctx, n, l);
    return 0;
}

int onOpen(VmContext* ctx, DeviceNode* n) {
    auto* r = static_cast<Recorder*>(memAllocZero(ctx, sizeof(Recorder)));
    if (!r) return E_VMerror;
    // Options from devRecordInstall win over those stored by devRecordSetOptions. The lookup does
    // not create the globals, and with neither source the zeroed options make a recorder that
    // writes nothing.
    if (tPending) {
        r->options = *tPending;
    } else if (DevGlobals* g = devGlobals(ctx, false); g && g->recordOptions) {
        r->options = *static_cast<const DevRecordOptions*>(g->recordOptions);
    }
    // This has to precede the emit below, which finds its callback through priv; otherwise the
    // "open" line would be lost.
    n->priv = r;
    n->flags |= r->options.flags;
    // Asked to, it takes image samples of 16 bits as they come.
    if (r->options.flags & DEV_DEPTH_AWARE) {
        // These bits go on the descriptor the node points to, in addition to the node flags set
        // above.
        n->desc->flags |= DEV_DEPTH_AWARE;
        n->desc->state |= DEVS_DEEP;
    }
    emit(ctx, n, "open");
    return 0;
}

int onClose(VmContext* ctx, DeviceNode* n) {
    emit(ctx, n, "close");
    return 0;
}

int onBeginPage(VmContext* ctx, DeviceNode* n) {
    emit(ctx, n, "beginpage");
    return 0;
}

int onSetFont(VmContext* ctx, int change, DeviceNode* n) {
    emit(ctx, n, "setfont " + std::to_string(change));
    return 0;
}

int onShowGlyphs(VmContext* ctx, GlyphRun* run, DeviceNode* n) {
    emit(ctx, n, "showglyphs code=" + std::to_string(run->charCode));
    return 0;  // go on: the show paints the glyphs one by one
}

int onForm(VmContext* ctx, void*, void*, void*, DeviceNode* n) {
    emit(ctx, n, "form");
    // The form is only noted. Returning 0 here would report it as handled although nothing was
    // painted.
    return VM_NOTHANDLED;
}

int onSetColourSpace(VmContext* ctx, int change, VmValue space, DeviceNode* n) {
    emit(ctx, n, "setcolourspace " + std::to_string(change) + " " + (space == VM_NULL ? std::string("none") : spaceText(space)));
    return 0;
}

// Blend colours: one byte per component as hex (format 8), or the
// (start, increment) pairs of the float form.
std::string blendBytes(VmContext* ctx, const void* data, int count, int format, const ColourRecord* c) {
    // Formats 3 to 6 and absent data or colour add nothing, so the blend's line ends after its
    // fixed fields.
    if (!data || !c || count <= 0 || (format >= 3 && format <= 6)) return "";
    const int n = colourCountComponents(ctx, c);
    if (format != 8) {
        if (n <= 0 || n > 32) return "";
        std::string l = " ramp=";
        for (int i = 0; i < n; ++i) {
            // Component i has its start at float 2i and its increment at 2i + 1. Two components
            // might print as " ramp=0,0.5;1,-0.25". Increments are rounded to three decimals, so
            // 0.0002 shows as 0.
            const float* p = static_cast<const float*>(data) + 2 * i;
            l += (i ? ";" : "") + devRecordNumber(p[0]) + "," + devRecordNumber(p[1]);
        }
        return l;
    }
    // Keeps the line short: 1024 steps of 4 components are exactly 4096 bytes and still printed,
    // 1025 steps are not. The product is taken in 64 bits so that a large count cannot overflow
    // before the comparison.
    if (n <= 0 || int64_t(count) * n > 4096) return "";
    std::string l = " data=";
    for (int64_t i = 0; i < int64_t(count) * n; ++i) {
        char b[4];
        std::snprintf(b, sizeof b, "%02x", static_cast<const uint8_t*>(data)[i]);
        l += b;
    }
    return l;
}

int onLinearBlend(VmContext* ctx, const void* data, int count, int format, ColourRecord* c, int, const void*, int bits,
                  DeviceNode* n) {
    emit(ctx, n,
         "linearblend count=" + std::to_string(count) + " format=" + std::to_string(format) +
             " bits=" + std::to_string(bits) + (c ? " fam=" + hexWord(c->family) : "") +
             blendBytes(ctx, data, count, format, c));
    return 0;
}

int onRadialBlend(VmContext* ctx, const void* data, int count, int format, ColourRecord* c, int, const void*, int, int,
                  int64_t, DeviceNode* n) {
    emit(ctx, n,
         "radialblend count=" + std::to_string(count) + " format=" + std::to_string(format) +
             (c ? " fam=" + hexWord(c->family) : "") + blendBytes(ctx, data, count, format, c));
    return 0;
}

// The request is logged first; then the options' callback, if there is one, supplies the answer
// and may fill the block. Without a callback the answer is 0 and the block stays as it came.
int onControl(VmContext* ctx, int code, void* block, size_t size, DeviceNode* n) {
    emit(ctx, n, "control " + hexWord(uint32_t(code)) + " size=" + std::to_string(size));
    Recorder* r = rec(n);
    if (r && r->options.control) return r->options.control(ctx, code, block, size, r->options.user);
    return 0;
}

int onSaveRestore(VmContext* ctx, int code, DeviceNode* n) {
    emit(ctx, n, "saverestore " + std::to_string(code));
    // As with control, a callback's result becomes the device's answer, so a test can make a save
    // or restore fail here.
    Recorder* r = rec(n);
    if (r && r->options.saveRestore) return r->options.saveRestore(ctx, code, r->options.user);
    return 0;
}

int onFlush(VmContext* ctx, int code, DeviceNode* n) {
    emit(ctx, n, "flush " + std::to_string(code));
    return 0;
}

DeviceDescriptor makeRecord() {
    // Value initialisation leaves every hook not assigned below null.
    DeviceDescriptor d{};
    d.name = "@record";
    d.flags = DEV_BASE;
    d.setColour = onSetColour;
    d.setOverprint = onSetOverprint;
    d.setHalftone = onSetHalftone;
    d.setTransfer = onSetTransfer;
    d.setPath = onSetPath;
    d.setShape = onSetShape;
    d.fill = onFill;
    d.stroke = onStroke;
    d.clip = onClip;
    d.glyphMasks = onGlyphMasks;
    d.imageBegin = onImageBegin;
    d.imageEnd = onImageEnd;
    d.imageData = onImageData;
    d.open = onOpen;
    d.close = onClose;
    d.beginPage = onBeginPage;
    d.setFont = onSetFont;
    d.showGlyphs = onShowGlyphs;
    d.form = onForm;
    d.setColourSpace = onSetColourSpace;
    d.linearBlend = onLinearBlend;
    d.radialBlend = onRadialBlend;
    d.control = onControl;
    d.saveRestore = onSaveRestore;
    d.flush = onFlush;
    return d;
}

}  // namespace

// These two give code outside this file the same text forms as the trace, since the helpers
// themselves are local to it.
std::string devRecordShapeText(const ShapeObj* s) { return shapeText(s); }
std::string devRecordNumber(double v) { return num(v); }

const DeviceDescriptor kDevRecord = makeRecord();

// Stores the pointer, not a copy, so the options must stay valid for as long as "@record" may be
// opened by name. Passing null clears them and never creates the globals; without globals that is
// already done and returns 0.
int devRecordSetOptions(VmContext* ctx, const DevRecordOptions* options) {
    DevGlobals* g = devGlobals(ctx, options != nullptr);
    if (!g) return options ? E_VMerror : 0;
    g->recordOptions = options;
    return 0;
}

// Makes the recorder the base device of the current state. Without a graphics state it fails with
// E_undefined before anything is changed.
int devRecordInstall(VmContext* ctx, const DevRecordOptions* options) {
    GsState* gs = gsCurrent(ctx);
    if (!gs) return E_undefined;
    tPending = options;
    const int e = devSetBase(ctx, &kDevRecord);
    // Cleared before the error check, so that a failed install does not leave its options for a
    // later open on this thread.
    tPending = nullptr;
    if (e) return e;
    // A process model of 0 leaves the state's own value in place.
    if (options && options->processModel) gs->processModel = options->processModel;
    // The saved states take the device too, as they would a page device
    // installed at the start of the job: restoring never returns to the old chain.
    devShareChainWithSaved(ctx, options ? options->processModel : 0, nullptr);
    return 0;
}
