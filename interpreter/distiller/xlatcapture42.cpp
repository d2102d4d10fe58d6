// The outline capture layer "@xlat42": while a TrueType glyph is drawn
// through it, the path last set is kept and, at the fill or stroke, encoded
// as a Type 1 charstring (hsbw or sbw, the segments, closepath, endchar),
// encrypted with the charstring key into a new glyph entry of the glyph's
// font record. Nothing reaches the devices below unless the capture passes
// the drawing on.
#include <cmath>
#include <limits>
#include <new>

#include "devices.h"
#include "filters.h"
#include "graphics.h"
#include "vmcore.h"
#include "xlatfonts.h"

namespace {

// The state of one capture, held in the node's priv. The begin control makes it, the glyph control
// fills it in for each glyph, and close deletes it.
struct Capture42 {
    // Borrowed from the caller of the begin control and never freed here, so the table must stay
    // alive while glyphs are painted.
    XlatFontTable* table = nullptr;
    // An index into the table's fonts, checked against their number at each paint. It and the code
    // start at -1, so a paint before the first glyph control stores nothing.
    int32_t record = -1;
    int32_t code = -1;
    XlatGlyphKey key;
    float matrix[6] = {1, 0, 0, 1, 0, 0};
    float width[2] = {0, 0};
    float deviceWidthY = 0;
    bool pass = false;
    // Set once a glyph has been stored and not cleared by the next glyph, so that close knows
    // whether to report to the devices below.
    bool painted = false;
    PathObj* kept = nullptr;  // counted
    int error = 0;
};

// Null until a begin control has run; in that state the drawing calls are simply passed to the
// next device.
Capture42* captureOf(DeviceNode* node) { return static_cast<Capture42*>(node->priv); }

// Clearing the pointer makes a second call do nothing, so the counted path is released once.
void releaseKept(VmContext* ctx, Capture42* c) {
    if (c->kept) pathRelease(ctx, c->kept);
    c->kept = nullptr;
}

int open42(VmContext*, DeviceNode* node) {
    // The node's data is the capture, made by the begin control.
    node->priv = nullptr;
    node->flags &= ~0x2000u;
    return 0;
}

// Also called when a capture begins while another is open. The flag is copied before the capture
// is deleted, and priv is cleared first, so the control sent below finds this node already without
// a capture.
int close42(VmContext* ctx, DeviceNode* node) {
    Capture42* c = captureOf(node);
    if (!c) return 0;
    node->priv = nullptr;
    const bool painted = c->painted;
    releaseKept(ctx, c);
    delete c;
    if (painted) devForwardControl(ctx, kXlatControlGlyphCaptured, nullptr, 0, node->next);
    return 0;
}

// The path is retained because it is encoded later, at the fill or stroke, when the caller may
// have let it go. A null path just drops the kept one. The rule is forwarded but not kept.
int setPath42(VmContext* ctx, PathObj* path, int rule, DeviceNode* node) {
    Capture42* c = captureOf(node);
    if (!c) return devForwardSetPath(ctx, path, rule, node->next);
    releaseKept(ctx, c);
    if (path) {
        pathRetain(path);
        c->kept = path;
    }
    return c->pass ? devForwardSetPath(ctx, path, rule, node->next) : 0;
}

int paint42(VmContext* ctx, DeviceNode* node, bool stroke) {
    Capture42* c = captureOf(node);
    if (!c) return stroke ? devForwardStroke(ctx, node->next) : devForwardFill(ctx, node->next);
    XlatFontTable* t = c->table;
    // If any of these is missing, nothing is encoded, but the drawing is still passed on when the
    // capture asks for that.
    if (c->kept && t && c->record >= 0 && size_t(c->record) < t->fonts.size() && c->code >= 0) {
        XlatFontRecord& r = t->fonts[size_t(c->record)];
        XlatGlyph entry;
        entry.key = c->key;
        entry.code = c->code;
        std::vector<uint8_t> data;
        const int e = xlatT1EncodePath(c->kept, c->matrix, r.scale, c->width[0], c->width[1], c->deviceWidthY, &data);
        // The path is dropped whether or not encoding worked, so a stroke after a fill adds no
        // second entry unless a path is set again.
        releaseKept(ctx, c);
        if (e) {
            c->error = e;
            return e;
        }
        // A CID-keyed record's charstrings start with their FD index.
        data.insert(data.begin(), size_t(r.cidKeyed ? r.fdBytes : 0), uint8_t(0));
        // The length includes the FD bytes put in front. They are added after encryption, so they
        // stay plain, and being zero they select FD 0.
        entry.length = int32_t(data.size());
        entry.data = std::move(data);
        r.glyphs.push_front(std::move(entry));
        r.dirty = true;
        c->painted = true;
    }
    if (!c->pass) return 0;
    return stroke ? devForwardStroke(ctx, node->next) : devForwardFill(ctx, node->next);
}

int fill42(VmContext* ctx, DeviceNode* node) { return paint42(ctx, node, false); }
int stroke42(VmContext* ctx, DeviceNode* node) { return paint42(ctx, node, true); }

// The expected order is begin, then a glyph control before each glyph is drawn, then close. Other
// codes go to the next device.
int control42(VmContext* ctx, int code, void* block, size_t size, DeviceNode* node) {
    if (code == kXlatControlCaptureBegin) {
        // The block holds a pointer to the table, not the table itself, so its size must be that
        // of a pointer.
        if (!block || size != sizeof(XlatFontTable*)) return E_rangecheck;
        // An open capture is closed first, which frees its kept path and reports its glyphs before
        // its pointer is replaced.
        if (captureOf(node)) close42(ctx, node);
        auto* c = new (std::nothrow) Capture42;
        if (!c) return E_VMerror;
        c->table = *static_cast<XlatFontTable**>(block);
        node->priv = c;
        return 0;
    }
    if (code == kXlatControlCaptureGlyph) {
        Capture42* c = captureOf(node);
        // A glyph control without a begin is refused, as there is no capture to fill.
        if (!c || !block || size != sizeof(Xlat42Glyph)) return E_rangecheck;
        const auto* g = static_cast<const Xlat42Glyph*>(block);
        c->record = g->record;
        c->code = g->code;
        c->key = g->key;
        // The fields are copied one by one, so the caller's block is not needed after the call.
        for (int k = 0; k < 6; ++k) c->matrix[k] = g->matrix[k];
        c->width[0] = g->width[0];
        c->width[1] = g->width[1];
        c->deviceWidthY = g->deviceWidthY;
        c->pass = g->pass;
        return 0;
    }
    return devForwardControl(ctx, code, block, size, node->next);
}

}  // namespace

// Built once on the first call and shared from then on; entries not set here stay null from the
// value initialisation.
const DeviceDescriptor* xlatOutlineCaptureDescriptor() {
    static const DeviceDescriptor d = [] {
        DeviceDescriptor x{};
        x.name = "@xlat42";
        x.setPath = setPath42;
        x.fill = fill42;
        x.stroke = stroke42;
        x.open = open42;
        x.close = close42;
        x.control = control42;
        return x;
    }();
    return &d;
}

// Builds the whole plain charstring first and encrypts it last, so a range or limit error leaves
// the caller's vector untouched.
int xlatT1EncodePath(const PathObj* path, const float m[6], float scale, float wx, float wy, float deviceWidthY,
                     std::vector<uint8_t>* encrypted) {
    if (!path || !encrypted || !std::isfinite(scale)) return E_rangecheck;
    try {
        XlatCharOut out;
        bool bad = false;
        // Halves away from zero; a value no charstring number can hold is refused.
        auto n = [&](double v) -> int32_t {
            // For example 2.5 becomes 3 and -2.5 becomes -3. The lambda cannot return an error
            // code, so it sets bad, which stops the loop and becomes E_rangecheck.
            const double r = std::round(v);
            if (!std::isfinite(r) || std::fabs(r) > 32000) {
                bad = true;
                return 0;
            }
            return int32_t(r);
        };
        // The emitter takes 16.16 fixed point, so 5 is passed as 327680. Shifting as unsigned
        // keeps negative values well defined.
        auto number = [&](int32_t v) { xlatEmitNumber(&out, int32_t(uint32_t(v) << 16)); };
        auto op = [&](uint8_t b) { out.bytes.push_back(b); };
        if (deviceWidthY == 0) {
            // Byte 139 is the charstring number 0: the left sidebearing is zero, so the current
            // point starts at the origin, as x and y do below. With scale 1000 a width of 0.5 is
            // written as 500.
            op(139);
            number(n(double(scale) * wx));
            op(13);  // hsbw
        } else {
            op(139), op(139);
            number(n(double(scale) * wx));
            number(n(double(scale) * wy));
            op(12), op(7);  // sbw
        }
        // The current point in rounded units. Steps are differences of rounded positions, so
        // rounding does not add up: 0.4, 0.8 and 1.2 round to 0, 1 and 1, giving steps 0, 1 and 0.
        int32_t x = 0, y = 0;
        bool open = false;
        auto point = [&](const float* p, int32_t* px, int32_t* py) {
            const double tx = double(m[0]) * p[0] + double(m[2]) * p[1] + m[4];
            const double ty = double(m[1]) * p[0] + double(m[3]) * p[1] + m[5];
            *px = n(tx * scale);
            *py = n(ty * scale);
        };
        auto move = [&](int32_t dx, int32_t dy) {
            // True when both steps are nonzero or both are zero. A zero move is still written, so
            // that each subpath starts with a move operator.
            if ((dx != 0) == (dy != 0)) number(dx), number(dy), op(21);  // rmoveto
            else if (dx != 0) number(dx), op(22);                        // hmoveto
            else number(dy), op(4);                                      // vmoveto
        };
        auto line = [&](int32_t dx, int32_t dy) {
            // Unlike a move, a line of zero length writes nothing.
            if (dx != 0 && dy != 0) number(dx), number(dy), op(5);  // rlineto
            else if (dx != 0) number(dx), op(6);                    // hlineto
            else if (dy != 0) number(dy), op(7);                    // vlineto
        };
        // To A: a move when no subpath is open, else a line.
        auto reach = [&](int32_t ax, int32_t ay) {
            // Each segment record carries its own start point. When that is already the current
            // point of an open subpath, the line is empty and nothing is written.
            if (!open) move(ax - x, ay - y);
            else line(ax - x, ay - y);
            x = ax, y = ay;
        };
        for (int32_t i = 0; i < path->count && !bad; ++i) {
            const uint8_t kind = path->kinds[i];
            const PathSlot& s = path->slots[i];
            if (kind == SEG_LINE) {
                int32_t ax, ay, bx, by;
                point(&s.p[0], &ax, &ay);
                point(&s.p[2], &bx, &by);
                reach(ax, ay);
                line(bx - x, by - y);
                x = bx, y = by;
                open = true;
            } else if (kind == SEG_CURVE) {
                // A curve takes two records, the second holding the last control point and the
                // end; a path that stops between them is refused.
                if (i + 1 >= path->count) return E_rangecheck;
                const PathSlot& t = path->slots[i + 1];
                int32_t ax, ay, c1x, c1y, c2x, c2y, dx, dy;
                point(&s.p[0], &ax, &ay);
                point(&s.p[2], &c1x, &c1y);
                point(&t.p[0], &c2x, &c2y);
                point(&t.p[2], &dx, &dy);
                reach(ax, ay);
                // Each step is taken from the point before it, so the six values add up to the
                // move from A to the end point.
                const int32_t d1x = c1x - ax, d1y = c1y - ay, d2x = c2x - c1x, d2y = c2y - c1y, d3x = dx - c2x,
                              d3y = dy - c2y;
                // A curve that starts horizontal and ends vertical has two zero steps, which the
                // short operator leaves out: steps 10 0, 5 5, 0 10 are written as 10 5 5 10. The
                // next branch does the same for vertical to horizontal.
                if (d1y == 0 && d3x == 0) {
                    number(d1x), number(d2x), number(d2y), number(d3y), op(31);  // hvcurveto
                } else if (d1x == 0 && d3y == 0) {
                    number(d1y), number(d2x), number(d2y), number(d3x), op(30);  // vhcurveto
                } else {
                    for (int32_t v : {d1x, d1y, d2x, d2y, d3x, d3y}) number(v);
                    op(8);  // rrcurveto
                }
                x = dx, y = dy;
                open = true;
                ++i;  // the curve's second record
            } else if (kind == SEG_END) {
                // The subpath ends without a closepath, and the next segment begins with a move.
                open = false;
            } else if (kind == SEG_CLOSE) {
                // closepath does not change the current point in Type 1, so x and y stay valid for
                // the next relative move.
                if (open) op(9);  // closepath
                open = false;
            }
            // Checked after each segment, so a huge path is given up early instead of being built
            // in full.
            if (out.bytes.size() > 65535) return E_limitcheck;
        }
        if (bad) return E_rangecheck;
        // A subpath still open at the end of the path is closed here.
        if (open) op(9);
        op(14);  // endchar
        // Checked again because the closing operators may have added up to two bytes since the
        // loop.
        if (out.bytes.size() > 65535) return E_limitcheck;
        encrypted->resize(out.bytes.size());
        fontCharstringEncrypt(out.bytes.data(), encrypted->data(), out.bytes.size());
        return 0;
    } catch (const std::bad_alloc&) {
        return E_VMerror;
    }
}
