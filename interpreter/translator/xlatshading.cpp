// Function dictionaries written from the interpreter's compiled function
// records: the sampled, exponential, stitching and calculator types.
#include "xlatshading.h"

#include <cmath>
#include <cstdio>
#include <string>

namespace {

constexpr int kMaxNesting = 32;

struct Out {
    XlatDevice* dev;
    VmValue file;
    int err = 0;
    void text(const char* t) {
        if (!err) err = xlatWriteText(dev->ctx, file, t, &dev->job->column);
    }
    // Six places at most: the float arithmetic of the records leaves residues like 1e-8.
    void number(double v) {
        char b[48];
        if (!std::isfinite(v)) v = 0;
        if (std::fabs(v) < 1e9) v = std::round(v * 1e6) / 1e6;
        std::snprintf(b, sizeof b, "%g", v == 0 ? 0.0 : v);
        text(b);
    }
    // Values separated by blanks.
    void numbers(const float* v, int count) {
        for (int i = 0; i < count; ++i) {
            if (i) text(" ");
            number(v[i]);
        }
    }
    void pair(double a, double b) {
        number(a);
        text(" ");
        number(b);
    }
};

// The largest stored sample of a sampled record's width.
double largestSample(int bytes) {
    switch (bytes) {
    case 1: return 255;
    case 2: return 65535;
    case 3: return 16777215;
    default: return 4294967296.0;
    }
}

int writeFunction(Out& o, const FuncRecord* f, int depth) {
    if (depth > kMaxNesting) return E_limitcheck;
    if (!f || f->m <= 0 || f->n <= 0 || f->m > 32 || f->n > 32 || !f->domain || !f->data) return E_rangecheck;
    char b[64];
    std::snprintf(b, sizeof b, "<</FunctionType %d/Domain[", int(f->type));
    o.text(b);
    for (int i = 0; i < f->m; ++i) {
        if (i) o.text(" ");
        o.pair(f->domain[2 * i], f->domain[2 * i + 1]);
    }
    o.text("]\n");
    if (f->range) {
        o.text("/Range[");
        for (int i = 0; i < f->n; ++i) {
            if (i) o.text(" ");
            o.pair(f->range[2 * i], f->range[2 * i + 1]);
        }
        o.text("]\n");
    }
    switch (f->type) {
    case 2: {
        const auto* e = static_cast<const FuncExponential*>(f->data);
        o.text("/N ");
        o.number((f->flags & FUNC_EXP_N1) ? 1.0 : e->n);
        o.text("/C0[");
        o.numbers(e->c0, f->n);
        o.text("]\n/C1[");
        for (int i = 0; i < f->n; ++i) {
            if (i) o.text(" ");
            o.number(double(e->c0[i]) + double(e->diff[i]));
        }
        o.text("]\n");
        break;
    }
    case 3: {
        const auto* s = static_cast<const FuncStitching*>(f->data);
        if (s->k <= 0 || s->k > 4096 || !s->bounds || !s->encode || !s->subs) return E_rangecheck;
        o.text("/Bounds[");
        o.numbers(s->bounds + 1, s->k - 1);
        o.text("]\n/Encode[");
        for (int i = 0; i < s->k; ++i) {
            if (i) o.text(" ");
            const double first = double(s->bounds[i]) * s->encode[2 * i + 1] + s->encode[2 * i];
            o.pair(first, double(s->bounds[i + 1] - s->bounds[i]) * s->encode[2 * i + 1] + first);
        }
        o.text("]\n/Functions[");
        for (int i = 0; i < s->k && !o.err; ++i)
            if (int e = writeFunction(o, s->subs[i], depth + 1)) return e;
        o.text("]");
        break;
    }
    case 4: {
        const auto* c = static_cast<const FuncCalculator*>(f->data);
        o.text("/DataSource");
        if (!o.err) o.err = xlatWriteObject(o.dev, o.file, c->program);
        break;
    }
    case 0: {
        const auto* s = static_cast<const FuncSampled*>(f->data);
        if (s->bytes < 1 || s->bytes > 4 || !s->sizes || !s->encode || !s->decode || !s->samples) return E_rangecheck;
        // The sample count is checked before the bytes are read.
        uint64_t count = uint64_t(f->n);
        for (int i = 0; i < f->m; ++i) {
            if (s->sizes[i] <= 0) return E_rangecheck;
            count *= uint64_t(s->sizes[i]);
            if (count > (uint64_t(1) << 31)) return E_limitcheck;
        }
        const uint64_t bytes = count * uint64_t(s->bytes);
        if (bytes > 0x7fffffffu) return E_limitcheck;
        std::snprintf(b, sizeof b, "/Order %d /BitsPerSample %d/Size[", (f->flags & FUNC_ORDER1) ? 1 : 3, 8 * s->bytes);
        o.text(b);
        for (int i = 0; i < f->m; ++i) {
            std::snprintf(b, sizeof b, i ? " %d" : "%d", int(s->sizes[i]));
            o.text(b);
        }
        o.text("]\n/Encode[");
        for (int i = 0; i < f->m; ++i) {
            if (i) o.text(" ");
            const double d0 = f->domain[2 * i], d1 = f->domain[2 * i + 1];
            const double first = d0 * s->encode[2 * i + 1] + s->encode[2 * i];
            o.pair(first, (d1 - d0) * s->encode[2 * i + 1] + first);
        }
        o.text("]\n/Decode[");
        const double top = largestSample(s->bytes);
        for (int i = 0; i < f->n; ++i) {
            if (i) o.text(" ");
            o.pair(s->decode[2 * i], s->decode[2 * i] + top * s->decode[2 * i + 1]);
        }
        if (!f->range) {
            o.text("]\n/Range[");
            for (int i = 0; i < f->n; ++i) {
                if (i) o.text(" ");
                o.pair(s->decode[2 * i], s->decode[2 * i] + top * s->decode[2 * i + 1]);
            }
        }
        o.text("] /DataSource\n");
        if (o.err) return o.err;
        // Two- and four-byte samples are host words.
        const int hostOrder = s->bytes == 2 || s->bytes == 4;
        o.err = bytes > 65535 ? xlatWriteStreamData(o.dev, o.file, s->samples, size_t(bytes), hostOrder, 8 * s->bytes)
                              : xlatWriteSampleData(o.dev, o.file, s->samples, size_t(bytes), hostOrder, 8 * s->bytes);
        o.text("\n");
        break;
    }
    default: return E_rangecheck;
    }
    o.text(">>\n");
    return o.err;
}

}  // namespace

int xlatWriteFunction(XlatDevice* dev, VmValue file, const FuncRecord* function) {
    Out o{dev, file};
    const int e = writeFunction(o, function, 0);
    return e ? e : o.err;
}
