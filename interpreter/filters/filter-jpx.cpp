// JPXDecode over OpenJPEG. OpenJPEG needs the whole code stream, so the
// filter reads its source to the end when it is made, decodes it (a JP2 file
// or a raw J2K code stream, told by its signature), packs the colour samples
// into a buffer of its own and frees OpenJPEG's image; the file then serves
// that buffer. What the data say about themselves goes into the parameter
// dictionary as /JPXVals: /ColorSpace, /BitsPerComponent (8, or 16 when a
// colour component is deeper than 8 bits), /Decode for array spaces and,
// with /SMaskInData 1 or 2, /SMask, an image dictionary of the alpha samples.
// A parameter /ColorSpace that is Indexed leaves JP2 palettes unapplied and
// passes the index values as they are.
#include <openjpeg.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "filterimpl.h"

namespace {

constexpr uint64_t kMaxDecodeBytes = uint64_t(1) << 30;  // OpenJPEG's sample buffers
constexpr size_t kMaxCodeStream = size_t(1) << 30;

struct JpxRec {
    FilterRec base;
    uint8_t* data;  // the packed rows (memAlloc)
    size_t size, pos;
};

int jpxDecode(VmContext*, FilterRec* fr, uint8_t* out, int32_t room, int32_t* produced) {
    auto* r = reinterpret_cast<JpxRec*>(fr);
    size_t k = r->size - r->pos;
    if (k > size_t(room)) k = size_t(room);
    if (k) std::memcpy(out, r->data + r->pos, k);
    r->pos += k;
    *produced = int32_t(k);
    return r->pos >= r->size ? FD_END : FD_MORE;
}

void jpxFinish(VmContext* ctx, FilterRec* fr) {
    auto* r = reinterpret_cast<JpxRec*>(fr);
    memFree(ctx, r->data);
    r->data = nullptr;
    r->size = r->pos = 0;
}

const FilterOps kJpxOps = {jpxDecode, jpxFinish};

// --- The code stream -----------------------------------------------------------------------

struct Held {
    uint8_t* p = nullptr;
    size_t size = 0, cap = 0;
    ~Held() { std::free(p); }
};

// The whole source: 0, or the error (a source with no data yet is ioerror:
// /JPXVals must be complete when the filter is made).
int readAll(VmContext* ctx, FilterRec* r, Held* h) {
    for (;;) {
        const uint8_t* p;
        const int32_t got = filterSourcePeek(ctx, r, &p);
        if (got == -1) return 0;
        if (got <= 0) return E_ioerror;
        if (size_t(got) > kMaxCodeStream - h->size) return E_limitcheck;
        if (h->size + size_t(got) > h->cap) {
            size_t cap = h->cap ? h->cap * 2 : 65536;
            while (cap < h->size + size_t(got)) cap *= 2;
            void* n = std::realloc(h->p, cap);
            if (!n) return E_VMerror;
            h->p = static_cast<uint8_t*>(n);
            h->cap = cap;
        }
        std::memcpy(h->p + h->size, p, size_t(got));
        h->size += size_t(got);
        filterSourceTake(r, got);
    }
}

struct Memory {
    const uint8_t* p;
    size_t size, pos;
};
OPJ_SIZE_T memRead(void* buffer, OPJ_SIZE_T n, void* user) {
    auto* m = static_cast<Memory*>(user);
    if (m->pos >= m->size) return OPJ_SIZE_T(-1);
    const size_t k = n < m->size - m->pos ? size_t(n) : m->size - m->pos;
    std::memcpy(buffer, m->p + m->pos, k);
    m->pos += k;
    return k;
}
OPJ_OFF_T memSkip(OPJ_OFF_T n, void* user) {
    auto* m = static_cast<Memory*>(user);
    if (n < 0) {
        if (uint64_t(-n) > m->pos) n = -OPJ_OFF_T(m->pos);
    } else if (uint64_t(n) > m->size - m->pos) {
        n = OPJ_OFF_T(m->size - m->pos);
    }
    m->pos = size_t(OPJ_OFF_T(m->pos) + n);
    return n;
}
OPJ_BOOL memSeek(OPJ_OFF_T n, void* user) {
    auto* m = static_cast<Memory*>(user);
    if (n < 0 || uint64_t(n) > m->size) return OPJ_FALSE;
    m->pos = size_t(n);
    return OPJ_TRUE;
}
void quiet(const char*, void*) {}

// The JP2 boxes the filter reads itself: the first colour box (colr) and
// the channel definition of the header box.
struct Jp2Facts {
    int method = 0;       // 1 enumerated, 2 or 3 ICC profile; 0 none
    uint32_t enumCS = 0;
    const uint8_t* icc = nullptr;
    size_t iccLength = 0;
    int alphaChannel = -1;  // the channel the definition box names as opacity
};

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// Walks boxes in [p, end) calling visit(type, body, length) for each.
template <typename Visit>
void boxes(const uint8_t* p, const uint8_t* end, Visit visit) {
    while (end - p >= 8) {
        uint64_t length = be32(p);
        const uint32_t type = be32(p + 4);
        size_t head = 8;
        if (length == 1) {
            if (end - p < 16) return;
            length = uint64_t(be32(p + 8)) << 32 | be32(p + 12);
            head = 16;
        } else if (length == 0) {
            length = uint64_t(end - p);
        }
        if (length < head || length > uint64_t(end - p)) return;
        visit(type, p + head, size_t(length - head));
        p += length;
    }
}

constexpr uint32_t tag(const char (&s)[5]) {
    return uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16 | uint32_t(uint8_t(s[2])) << 8 | uint8_t(s[3]);
}

Jp2Facts jp2Facts(const uint8_t* data, size_t size) {
    Jp2Facts f;
    boxes(data, data + size, [&](uint32_t type, const uint8_t* body, size_t n) {
        if (type != tag("jp2h")) return;
        boxes(body, body + n, [&](uint32_t t, const uint8_t* b, size_t m) {
            if (t == tag("colr") && f.method == 0 && m >= 3) {
                const int meth = b[0];
                if (meth == 1 && m >= 7) {
                    f.method = 1;
                    f.enumCS = be32(b + 3);
                } else if ((meth == 2 || meth == 3) && m > 3) {
                    f.method = 2;
                    f.icc = b + 3;
                    f.iccLength = m - 3;
                }
            } else if (t == tag("cdef") && m >= 2) {
                const size_t count = size_t(b[0]) << 8 | b[1];
                for (size_t i = 0; i < count && 2 + 6 * i + 6 <= m; ++i) {
                    const uint8_t* e = b + 2 + 6 * i;
                    const int type = e[2] << 8 | e[3];
                    if ((type == 1 || type == 2) && f.alphaChannel < 0) f.alphaChannel = e[0] << 8 | e[1];
                }
            }
        });
    });
    return f;
}

// The colour component count an ICC profile's header names, 0 when unknown.
int iccComponents(const uint8_t* icc, size_t n) {
    if (n < 20) return 0;
    const uint32_t sig = be32(icc + 16);
    if (sig == tag("GRAY")) return 1;
    if (sig == tag("CMYK")) return 4;
    if (sig == tag("RGB ") || sig == tag("Lab ") || sig == tag("XYZ ") || sig == tag("YCbr") || sig == tag("Luv ") ||
        sig == tag("Yxy ") || sig == tag("HSV ") || sig == tag("HLS ") || sig == tag("CMY "))
        return 3;
    // "2CLR" to "FCLR": that many colorants.
    const uint8_t c = icc[16];
    if (std::memcmp(icc + 17, "CLR", 3) != 0) return 0;
    return c >= '2' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : 0;
}

struct Codec {
    Memory memory{};
    opj_codec_t* codec = nullptr;
    opj_stream_t* stream = nullptr;
    opj_image_t* image = nullptr;
    ~Codec() {
        if (image) opj_image_destroy(image);
        if (codec) opj_destroy_codec(codec);
        if (stream) opj_stream_destroy(stream);
    }
};

enum SpaceKind { kGray, kRGB, kSYCC, kCMYK, kLab, kICC };

struct Layout {
    SpaceKind kind = kGray;
    int colours = 1;             // colour components served
    int comp[16] = {};           // their OpenJPEG components
    int alpha = -1;              // the alpha component, or -1
    int depth = 8;
};

// Scales component c's samples of one row, for pixels 0..width-1 at image
// row y, to depth bits into out (one value per pixel).
struct Scaler {
    const opj_image_comp_t* c;
    const uint32_t* column;  // component column for each pixel, or null (the same index)
    int64_t shift, maxIn;
    uint32_t maxOut;
    bool identity;
    bool raw;  // index values: clamped only
};

inline uint32_t scaleOne(const Scaler& s, int32_t v) {
    int64_t x = int64_t(v) + s.shift;
    if (s.raw) return uint32_t(x < 0 ? 0 : x > 255 ? 255 : x);
    if (x < 0) x = 0;
    if (x > s.maxIn) x = s.maxIn;
    if (s.identity) return uint32_t(x);
    return uint32_t((uint64_t(x) * s.maxOut * 2 + uint64_t(s.maxIn)) / (uint64_t(s.maxIn) * 2));
}

const int32_t* rowOf(const opj_image_t* im, const opj_image_comp_t* c, uint32_t y) {
    const uint64_t gy = uint64_t(im->y0) + y;
    int64_t cy = int64_t(gy / c->dy) - int64_t(c->y0);
    if (cy < 0) cy = 0;
    if (cy >= int64_t(c->h)) cy = int64_t(c->h) - 1;
    return c->data + size_t(cy) * c->w;
}

}  // namespace

namespace {

// Everything from the decoded image to the packed rows and /JPXVals.
struct Packed {
    uint8_t* rows = nullptr;
    size_t size = 0;
    VmString* mask = nullptr;
};

uint32_t be16(const uint8_t* p) { return uint32_t(p[0]) << 8 | p[1]; }

// Where the code stream starts: 0 for a bare one, the contents of the first
// top-level jp2c box of a JP2 file (even one whose length runs past the end,
// which the decoder reads all the same); size when there is none.
size_t codeStreamStart(const uint8_t* data, size_t size) {
    if (size >= 2 && data[0] == 0xFF && data[1] == 0x4F) return 0;
    for (size_t at = 0; size - at >= 8;) {
        uint64_t length = be32(data + at);
        size_t header = 8;
        if (length == 1) {
            if (size - at < 16) return size;
            length = uint64_t(be32(data + at + 8)) << 32 | be32(data + at + 12);
            header = 16;
        } else if (length == 0) {
            length = size - at;
        }
        if (be32(data + at + 4) == tag("jp2c")) return at + header;
        if (length < header || length > size - at) return size;
        at += size_t(length);
    }
    return size;
}

// OpenJPEG sizes a tile-part's buffer by its declared length (Psot) before it
// reads the data: a length past the end of the stream is cut to what is
// there, so a hostile length costs nothing and a truncated stream still
// decodes what it holds. Every SOT marker segment (FF90 with Lsot 10) of the
// code stream is found by a scan rather than a walk, since the decoder also
// finds tile-parts behind damaged marker segments; entropy-coded data never
// holds FF followed by a byte above 8F, so a valid stream has no false match.
void clampTileParts(uint8_t* data, size_t size) {
    const size_t start = codeStreamStart(data, size);
    for (size_t at = start; at + 12 <= size; ++at) {
        if (data[at] != 0xFF || data[at + 1] != 0x90 || be16(data + at + 2) != 10) continue;
        const uint32_t psot = be32(data + at + 6);
        if (psot <= size - at) continue;
        const uint32_t rest = uint32_t(std::min<size_t>(size - at, UINT32_MAX));
        data[at + 6] = uint8_t(rest >> 24);
        data[at + 7] = uint8_t(rest >> 16);
        data[at + 8] = uint8_t(rest >> 8);
        data[at + 9] = uint8_t(rest);
    }
}

int decodeImage(uint8_t* data, size_t size, bool indexed, Codec& c) {
    static const uint8_t kJp2Signature[12] = {0, 0, 0, 12, 'j', 'P', ' ', ' ', 13, 10, 0x87, 10};
    OPJ_CODEC_FORMAT format;
    if (size >= 12 && std::memcmp(data, kJp2Signature, 12) == 0) format = OPJ_CODEC_JP2;
    else if (size >= 4 && data[0] == 0xFF && data[1] == 0x4F && data[2] == 0xFF && data[3] == 0x51) format = OPJ_CODEC_J2K;
    else return E_ioerror;
    clampTileParts(data, size);
    c.codec = opj_create_decompress(format);
    if (!c.codec) return E_VMerror;
    opj_set_info_handler(c.codec, quiet, nullptr);
    opj_set_warning_handler(c.codec, quiet, nullptr);
    opj_set_error_handler(c.codec, quiet, nullptr);
    opj_dparameters_t p;
    opj_set_default_decoder_parameters(&p);
    if (indexed) p.flags |= OPJ_DPARAMETERS_IGNORE_PCLR_CMAP_CDEF_FLAG;
    if (!opj_setup_decoder(c.codec, &p)) return E_ioerror;
    // OpenJPEG is strict unless told otherwise: a truncated code stream is to give what decodes.
    opj_decoder_set_strict_mode(c.codec, OPJ_FALSE);
    c.stream = opj_stream_create(65536, OPJ_TRUE);
    if (!c.stream) return E_VMerror;
    c.memory = Memory{data, size, 0};
    opj_stream_set_user_data(c.stream, &c.memory, nullptr);
    opj_stream_set_user_data_length(c.stream, size);
    opj_stream_set_read_function(c.stream, memRead);
    opj_stream_set_skip_function(c.stream, memSkip);
    opj_stream_set_seek_function(c.stream, memSeek);
    if (!opj_read_header(c.stream, c.codec, &c.image) || !c.image) return E_ioerror;
    const opj_image_t* im = c.image;
    if (im->numcomps < 1 || im->x1 <= im->x0 || im->y1 <= im->y0) return E_ioerror;
    for (uint32_t i = 0; i < im->numcomps; ++i)
        if (im->comps[i].dx < 1 || im->comps[i].dy < 1 || im->comps[i].prec < 1 || im->comps[i].prec > 31)
            return E_ioerror;
    const uint64_t pixels = uint64_t(im->x1 - im->x0) * uint64_t(im->y1 - im->y0);
    if (pixels > kMaxDecodeBytes / 4 / im->numcomps) return E_limitcheck;
    const bool decoded = opj_decode(c.codec, c.stream, c.image) != 0;
    if (decoded) opj_end_decompress(c.codec, c.stream);
    for (uint32_t i = 0; i < im->numcomps; ++i)
        if (!im->comps[i].data || im->comps[i].w == 0 || im->comps[i].h == 0) return E_ioerror;
    return 0;
}

// Chooses the space, the served components, the alpha component and the depth.
int chooseLayout(const opj_image_t* im, const Jp2Facts& jp2, bool indexed, Layout* l, int* iccCount) {
    const int n = int(im->numcomps);
    *iccCount = 0;
    int colours = 0;
    SpaceKind kind = kGray;
    if (jp2.method == 1) {
        switch (jp2.enumCS) {
        case 16: kind = kRGB, colours = 3; break;
        case 17: kind = kGray, colours = 1; break;
        case 18: kind = kSYCC, colours = 3; break;
        case 12: kind = kCMYK, colours = 4; break;
        case 14: kind = kLab, colours = 3; break;
        default: break;
        }
    } else if (jp2.method == 2) {
        const int k = iccComponents(jp2.icc, jp2.iccLength);
        if (k > 0 && k <= 15) kind = kICC, colours = k, *iccCount = k;
    }
    if (indexed) {
        l->kind = colours ? kind : kGray;
        l->colours = 1;
        l->alpha = jp2.alphaChannel >= 0 && jp2.alphaChannel < n ? jp2.alphaChannel : -1;
        l->comp[0] = l->alpha == 0 && n > 1 ? 1 : 0;
        if (l->alpha < 0 && n > 1) l->alpha = l->comp[0] == 0 ? 1 : 0;
        if (im->comps[l->comp[0]].prec > 8) return E_rangecheck;
        l->depth = 8;
        return 0;
    }
    int alpha = -1;
    for (int i = 0; i < n && alpha < 0; ++i)
        if (im->comps[i].alpha) alpha = i;
    const int available = n - (alpha >= 0 ? 1 : 0);
    if (colours == 0 || available < colours) {
        // No colour box to go by: the component count says it.
        *iccCount = 0;
        if (available == 1 || available == 2) kind = kGray, colours = 1;
        else if (available == 3) kind = kRGB, colours = 3;
        else if (available == 4) kind = kCMYK, colours = 4;
        else return E_rangecheck;
    }
    l->kind = kind;
    l->colours = colours;
    int k = 0;
    for (int i = 0; i < n && k < colours; ++i)
        if (i != alpha) l->comp[k++] = i;
    if (alpha < 0 && n > colours) alpha = colours;  // the first component beyond the colours
    l->alpha = alpha;
    uint32_t deepest = 0;
    for (int i = 0; i < colours; ++i)
        if (im->comps[l->comp[i]].prec > deepest) deepest = im->comps[l->comp[i]].prec;
    l->depth = deepest > 8 ? 16 : 8;
    return 0;
}

// The component's column for each pixel, or null when it is the pixel's own.
uint32_t* columnsOf(VmContext* ctx, const opj_image_t* im, const opj_image_comp_t* c, uint32_t width, int* error) {
    if (c->dx == 1 && c->x0 == im->x0 && c->w >= width) return nullptr;
    auto* t = static_cast<uint32_t*>(memAlloc(ctx, sizeof(uint32_t) * width));
    if (!t) {
        *error = E_VMerror;
        return nullptr;
    }
    for (uint32_t x = 0; x < width; ++x) {
        int64_t cx = int64_t((uint64_t(im->x0) + x) / c->dx) - int64_t(c->x0);
        if (cx < 0) cx = 0;
        if (cx >= int64_t(c->w)) cx = int64_t(c->w) - 1;
        t[x] = uint32_t(cx);
    }
    return t;
}

Scaler scalerOf(const opj_image_comp_t* c, const uint32_t* column, int depth, bool raw) {
    Scaler s{};
    s.c = c;
    s.column = column;
    s.shift = c->sgnd ? int64_t(1) << (c->prec - 1) : 0;
    s.maxIn = (int64_t(1) << c->prec) - 1;
    s.maxOut = (uint32_t(1) << depth) - 1;
    s.identity = int(c->prec) == depth;
    s.raw = raw;
    return s;
}

inline void put(uint8_t* out, size_t i, uint32_t v, int depth) {
    if (depth == 8) {
        out[i] = uint8_t(v);
    } else {
        out[2 * i] = uint8_t(v >> 8);
        out[2 * i + 1] = uint8_t(v);
    }
}

inline uint32_t clampTo(double v, uint32_t top) { return v <= 0 ? 0 : v >= top ? top : uint32_t(v + 0.5); }

// Packs the colour rows (and the alpha samples when asked) of the image.
int pack(VmContext* ctx, const opj_image_t* im, const Layout& l, bool indexed, bool wantMask, int global, Packed* out) {
    const uint32_t width = im->x1 - im->x0, height = im->y1 - im->y0;
    const size_t bytes = size_t(l.depth / 8);
    const size_t pixels = size_t(width) * height;
    out->size = pixels * size_t(l.colours) * bytes;
    out->rows = static_cast<uint8_t*>(memAlloc(ctx, out->size ? out->size : 1));
    if (!out->rows) return E_VMerror;
    if (wantMask) {
        out->mask = vmNewString(ctx, int64_t(pixels * bytes), global);
        if (!out->mask) return E_VMerror;
    }
    int e = 0;
    uint32_t* columns[17] = {};
    Scaler s[17];
    const int served = l.colours + (wantMask && l.alpha >= 0 ? 1 : 0);
    for (int i = 0; i < served && !e; ++i) {
        const opj_image_comp_t* c = &im->comps[i < l.colours ? l.comp[i] : l.alpha];
        columns[i] = columnsOf(ctx, im, c, width, &e);
        s[i] = scalerOf(c, columns[i], l.depth, indexed && i == 0);
    }
    bool plain = l.depth == 8 && l.kind != kSYCC;
    for (int i = 0; i < l.colours && !e; ++i) plain = plain && !s[i].column && s[i].identity && !s[i].c->sgnd && !s[i].raw;
    if (!e) {
        const uint32_t top = (uint32_t(1) << l.depth) - 1;
        uint32_t v[17];
        for (uint32_t y = 0; y < height; ++y) {
            const int32_t* rows[17];
            for (int i = 0; i < served; ++i) rows[i] = rowOf(im, s[i].c, y);
            uint8_t* dst = out->rows + size_t(y) * width * size_t(l.colours) * bytes;
            if (plain) {
                // 8-bit samples on the full grid, as most images are: no scaling to do.
                const size_t n = size_t(l.colours);
                for (size_t i = 0; i < n; ++i) {
                    const int32_t* src = rows[i];
                    uint8_t* d = dst + i;
                    for (uint32_t x = 0; x < width; ++x, d += n) {
                        const int32_t v = src[x];
                        *d = uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
                    }
                }
            }
            for (uint32_t x = 0; x < width && !plain; ++x) {
                for (int i = 0; i < l.colours; ++i) v[i] = scaleOne(s[i], rows[i][s[i].column ? s[i].column[x] : x]);
                if (l.kind == kSYCC) {
                    const double off = double(uint32_t(1) << (l.depth - 1));
                    const double Y = v[0], cb = double(v[1]) - off, cr = double(v[2]) - off;
                    v[0] = clampTo(Y + 1.402 * cr, top);
                    v[1] = clampTo(Y - 0.344136 * cb - 0.714136 * cr, top);
                    v[2] = clampTo(Y + 1.772 * cb, top);
                }
                for (int i = 0; i < l.colours; ++i) put(dst, size_t(x) * size_t(l.colours) + size_t(i), v[i], l.depth);
            }
            if (wantMask) {
                uint8_t* m = out->mask->chars + size_t(y) * width * bytes;
                const int a = l.colours;
                for (uint32_t x = 0; x < width; ++x)
                    put(m, x, l.alpha >= 0 ? scaleOne(s[a], rows[a][s[a].column ? s[a].column[x] : x]) : top, l.depth);
            }
        }
    }
    for (uint32_t* t : columns) memFree(ctx, t);
    return e;
}

// --- /JPXVals ------------------------------------------------------------------------------

struct Builder {
    VmContext* ctx;
    int global;
    int e = 0;
    VmDict* dict(int capacity) {
        VmDict* d = e ? nullptr : vmNewDict(ctx, capacity, global);
        if (!d && !e) e = E_VMerror;
        return d;
    }
    VmArray* array(int64_t n) {
        VmArray* a = e ? nullptr : vmNewArray(ctx, n, global);
        if (!a && !e) e = E_VMerror;
        return a;
    }
    VmValue real(float f) {
        VmValue v = VM_NULL;
        if (!e) e = vmMakeReal(ctx, f, &v);
        return e ? VmValue(VM_NULL) : v;
    }
    // Stores the value (its reference goes to the dictionary, or is dropped).
    void put(VmDict* d, int key, VmValue v) {
        if (!e && d) e = dictPutSysName(ctx, d, key, v);
        else objRelease(ctx, v);
    }
    VmValue numbers(std::initializer_list<float> values) {
        VmArray* a = array(int64_t(values.size()));
        if (!a) return VM_NULL;
        int i = 0;
        for (float f : values) {
            const VmValue v = f == std::floor(f) ? vmInt(int32_t(f)) : real(f);
            a->elems[i++] = v;
        }
        return vmVal(a);
    }
};

VmValue colourSpaceOf(Builder& b, const Layout& l, const Jp2Facts& jp2, int iccCount) {
    VmContext* ctx = b.ctx;
    switch (l.kind) {
    case kGray: return nameSystem(ctx, SN_DeviceGray);
    case kRGB:
    case kSYCC: return nameSystem(ctx, SN_DeviceRGB);
    case kCMYK: return nameSystem(ctx, SN_DeviceCMYK);
    case kLab: {
        VmArray* a = b.array(2);
        VmDict* d = b.dict(2);
        if (!a || !d) {
            if (a) objRelease(ctx, vmVal(a));
            if (d) objRelease(ctx, vmVal(d));
            return VM_NULL;
        }
        a->elems[0] = nameSystem(ctx, SN_Lab);
        a->elems[1] = vmVal(d);
        b.put(d, SN_WhitePoint, b.numbers({0.9505f, 1.0f, 1.089f}));
        b.put(d, SN_Range, b.numbers({-128, 127, -128, 127}));
        return vmVal(a);
    }
    case kICC: {
        VmArray* a = b.array(2);
        VmDict* d = b.dict(2);
        VmString* p = b.e ? nullptr : vmNewStringFrom(ctx, jp2.icc, jp2.iccLength, b.global);
        if (!a || !d || !p) {
            if (!b.e) b.e = E_VMerror;
            if (a) objRelease(ctx, vmVal(a));
            if (d) objRelease(ctx, vmVal(d));
            if (p) objRelease(ctx, vmVal(p));
            return VM_NULL;
        }
        a->elems[0] = nameSystem(ctx, SN_ICCBased);
        a->elems[1] = vmVal(d);
        b.put(d, SN_N, vmInt(iccCount));
        b.put(d, SN_P, vmVal(p));
        return vmVal(a);
    }
    }
    return VM_NULL;
}

int storeValues(VmContext* ctx, VmDict* params, const opj_image_t* im, const Layout& l, const Jp2Facts& jp2,
                int iccCount, int maskMode, VmString* mask) {
    Builder b{ctx, int(params->h.attrs & A_GLOBAL)};
    VmDict* vals = b.dict(4);
    if (!vals) {
        if (mask) objRelease(ctx, vmVal(mask));
        return b.e;
    }
    b.put(vals, SN_ColorSpace, colourSpaceOf(b, l, jp2, iccCount));
    b.put(vals, SN_BitsPerComponent, vmInt(l.depth));
    if (l.kind == kLab) b.put(vals, SN_Decode, b.numbers({0, 100, -128, 127, -128, 127}));
    if (l.kind == kICC) {
        VmArray* a = b.array(2 * int64_t(iccCount));
        for (int i = 0; a && i < iccCount; ++i) a->elems[2 * i] = vmInt(0), a->elems[2 * i + 1] = vmInt(1);
        if (a) b.put(vals, SN_Decode, vmVal(a));
    }
    if (mask) {
        VmDict* m = b.dict(10);
        if (m) {
            b.put(m, SN_Type, nameSystem(ctx, SN_XObject));
            b.put(m, SN_Subtype, nameSystem(ctx, SN_Image));
            b.put(m, SN_Width, vmInt(int32_t(im->x1 - im->x0)));
            b.put(m, SN_Height, vmInt(int32_t(im->y1 - im->y0)));
            b.put(m, SN_BitsPerComponent, vmInt(l.depth));
            b.put(m, SN_ColorSpace, nameSystem(ctx, SN_DeviceGray));
            b.put(m, SN_DataSource, vmVal(mask));
            mask = nullptr;
            if (maskMode == 2) {
                VmArray* a = b.array(l.colours);
                for (int i = 0; a && i < l.colours; ++i) a->elems[i] = vmInt(0);
                if (a) b.put(m, SN_Matte, vmVal(a));
            }
            b.put(vals, SN_SMask, vmVal(m));
        }
    }
    if (mask) objRelease(ctx, vmVal(mask));
    if (b.e) {
        objRelease(ctx, vmVal(vals));
        return b.e;
    }
    if (const int e = dictPutSysName(ctx, params, SN_JPXVals, vmVal(vals))) {
        objRelease(ctx, vmVal(vals));
        return e;
    }
    return 0;
}

bool isIndexedSpace(VmContext* ctx, VmValue space) {
    if (!vmIsType(space, VT_ARRAY) || vmObj(space)->length < 1) return false;
    const VmValue family = objArrayGet(vmArr(space), 0);
    if (!vmIsName(family)) return false;
    if (nameSystemIndex(ctx, vmLiteral(family)) == SN_Indexed) return true;
    return nameLength(family) == 1 && nameText(family)[0] == 'I';
}

int makeJpx(VmContext* ctx, JpxRec* r, VmDict* params) {
    int maskMode = 0;
    bool indexed = false;
    if (params) {
        if (!(vmAccessOf(vmVal(params)) & A_WRITE)) return E_invalidaccess;
        int64_t v = 0;
        if (objGetIntegral64(dictGetSysName(ctx, params, SN_SMaskInData), &v) && (v == 1 || v == 2)) maskMode = int(v);
        indexed = isIndexedSpace(ctx, dictGetSysName(ctx, params, SN_ColorSpace));
    }
    Held held;
    if (const int e = readAll(ctx, &r->base, &held)) return e;
    Codec c;
    if (const int e = decodeImage(held.p, held.size, indexed, c)) return e;
    const Jp2Facts jp2 = jp2Facts(held.p, held.size);
    Layout l;
    int iccCount = 0;
    if (const int e = chooseLayout(c.image, jp2, indexed, &l, &iccCount)) return e;
    Packed p;
    const int global = params ? int(params->h.attrs & A_GLOBAL) : 0;
    const int e = pack(ctx, c.image, l, indexed, params && maskMode, global, &p);
    r->data = p.rows;
    r->size = p.size;
    if (e) {
        if (p.mask) objRelease(ctx, vmVal(p.mask));
        return e;
    }
    if (!params) return 0;
    return storeValues(ctx, params, c.image, l, jp2, iccCount, maskMode, p.mask);
}

}  // namespace

VmValue filterMakeJPX(VmContext* ctx, VmValue src, VmDict* params, int closeSource, int name) {
    auto* r = reinterpret_cast<JpxRec*>(filterNewRec(ctx, sizeof(JpxRec), &kJpxOps));
    const VmValue f = filterMakeFile(ctx, src, name, closeSource, r ? &r->base : nullptr, 4096);
    if (vmIsCode(f)) return f;
    if (const int e = makeJpx(ctx, r, params)) {
        // A filter that could not be made leaves its source open.
        vmFileOf(f)->stream->closeLinked = 0;
        objRelease(ctx, f);
        return VmValue(e);
    }
    return f;
}
