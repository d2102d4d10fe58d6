// Option strings of the named output devices: "name;key=value;flag..." read
// by prefix against each device's keys in a fixed order, with numbers,
// dimensions, integers, byte counts, texts and flags.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "pagedevice.h"
#include "vmcore.h"
#include "vmpdfscan.h"

namespace {

enum Kind { K_FLAG, K_NUMBER, K_DIMENSION, K_INTEGER, K_BYTES, K_TEXT, K_DIMINT, K_ADDRESS, K_UNSIGNED };

enum Key {
    ROLL, IGNOREBBOX, AUTOBBOX, WIDTH, HEIGHT, DPI, BITS, GRANULARITY, WRITEWHITE, PALETTE, BANDSIZE, BUFSIZE,
    TOTALSIZE, FILENAME, FORMAT, TEMP, PARALLEL, INTERLEAVED, CC, MASK, EDS, DN, CLO, CHI, BUFFER, STRIDE,
    PIXELSTRIDE, REVERSE, SUPERSAMPLE, FILTER, AAFACTOR,
};

struct KeyDef {
    const char* text;
    Kind kind;
    Key key;
};

const KeyDef kAllKeys[] = {
    {";roll", K_FLAG, ROLL},
    {";ignorebbox", K_FLAG, IGNOREBBOX},
    {";autobbox", K_FLAG, AUTOBBOX},
    {";width=", K_DIMENSION, WIDTH},
    {";height=", K_DIMENSION, HEIGHT},
    {";dpi=", K_NUMBER, DPI},
    {";bits=", K_INTEGER, BITS},
    {";granularity=", K_INTEGER, GRANULARITY},
    {";writewhite=", K_NUMBER, WRITEWHITE},
    {";palette", K_FLAG, PALETTE},
    {";bandsize=", K_BYTES, BANDSIZE},
    {";bufsize=", K_BYTES, BUFSIZE},
    {";totalsize=", K_BYTES, TOTALSIZE},
    {";filename=", K_TEXT, FILENAME},
    {";format=", K_TEXT, FORMAT},
    {";temp=", K_TEXT, TEMP},
    {";parallel", K_FLAG, PARALLEL},
    {";interleaved", K_FLAG, INTERLEAVED},
    {";cc", K_FLAG, CC},
    {";mask", K_FLAG, MASK},
    {";eds", K_FLAG, EDS},
    {";dn", K_FLAG, DN},
    {";color_thresh_lo=", K_DIMINT, CLO},
    {";color_thresh_hi=", K_DIMINT, CHI},
    {";buffer=", K_ADDRESS, BUFFER},
    {";stride=", K_UNSIGNED, STRIDE},
    {";pixelstride=", K_UNSIGNED, PIXELSTRIDE},
    {";reversecomponents=", K_UNSIGNED, REVERSE},
    {";supersample=", K_INTEGER, SUPERSAMPLE},
    {";filter=", K_TEXT, FILTER},
    {";aafactor=", K_INTEGER, AAFACTOR},
};

struct DeviceKeys {
    const char* name;
    bool skipsUnknown;
    const char* defaultFile;
    Key keys[24];
    int count;
    // Defaults where a device departs from 300 dpi, 1 bit and 18-inch rolls.
    double dpi = 300;
    int32_t bits = 1;
    double rollWidth = 18;
};

const DeviceKeys kDevices[] = {
    {"newfiledn", false, "%%os%%tuln%03d.%s",
     {ROLL, IGNOREBBOX, AUTOBBOX, WIDTH, HEIGHT, DPI, BITS, GRANULARITY, BANDSIZE, BUFSIZE, TOTALSIZE, FILENAME, FORMAT,
      TEMP, PARALLEL, CC, MASK, CLO, CHI},
     19},
    {"filepage", false, "%%os%%tuln%03d.out",
     {WIDTH, HEIGHT, DPI, BITS, GRANULARITY, WRITEWHITE, PALETTE, FILENAME, FORMAT, CC},
     10},
    {"fileband", false, "%%os%%tuln%03d.out",
     {ROLL, IGNOREBBOX, AUTOBBOX, WIDTH, HEIGHT, DPI, BITS, GRANULARITY, BANDSIZE, BUFSIZE, TOTALSIZE, FILENAME, FORMAT,
      TEMP, CC, EDS},
     16},
    {"filepageseparation", false, "%%os%%tuln%03d.%s", {WIDTH, HEIGHT, DPI, BITS, GRANULARITY, FILENAME, FORMAT, CC}, 8},
    {"filebandseparation", true, "%%os%%tuln%03d.%s",
     {ROLL, IGNOREBBOX, AUTOBBOX, WIDTH, HEIGHT, DPI, BITS, GRANULARITY, PALETTE, BANDSIZE, BUFSIZE, TOTALSIZE, FILENAME,
      FORMAT, INTERLEAVED, PARALLEL, TEMP, CC, EDS, DN},
     20},
    {"filebanddirect", false, "",
     {ROLL, IGNOREBBOX, AUTOBBOX, WIDTH, HEIGHT, BUFFER, STRIDE, PIXELSTRIDE, REVERSE, DPI, BITS, GRANULARITY, BUFSIZE,
      TEMP, CC},
     15},
    {"antialiased", false, "%%os%%tuln%03d.out",
     {ROLL, IGNOREBBOX, AUTOBBOX, WIDTH, HEIGHT, DPI, BITS, PALETTE, GRANULARITY, SUPERSAMPLE, BANDSIZE, TOTALSIZE,
      BUFSIZE, FILENAME, FORMAT, TEMP, FILTER, CC},
     18, 72, 24},
    {"dither", false, "tuln%03d.%s",
     {ROLL, IGNOREBBOX, AUTOBBOX, WIDTH, HEIGHT, DPI, GRANULARITY, BANDSIZE, BUFSIZE, TOTALSIZE, FILENAME, TEMP, FORMAT},
     13, 300, 1, 36},
    {"filebandseparationaa", true, "%%os%%tuln%03d.%s",
     {ROLL, IGNOREBBOX, AUTOBBOX, WIDTH, HEIGHT, DPI, BITS, BANDSIZE, BUFSIZE, TOTALSIZE, FILENAME, FORMAT, PARALLEL,
      TEMP, CC, AAFACTOR, DN},
     17},
};

// An unsigned decimal of at most 32 bits: 1 read, 0 not a number, -1 out of range.
int readUnsigned(const char* v, uint32_t* out) {
    uint64_t x = 0;
    int digits = 0;
    for (; *v >= '0' && *v <= '9'; ++v, ++digits) {
        x = x * 10 + uint64_t(*v - '0');
        if (x > UINT32_MAX) return -1;
    }
    if (!digits) return 0;
    *out = uint32_t(x);
    return 1;
}

// An address in hexadecimal with an optional 0x: 1 read, 0 not an address, -1 out of range.
int readAddress(const char* v, uintptr_t* out) {
    if (v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) v += 2;
    uint64_t x = 0;
    int digits = 0;
    for (;; ++v, ++digits) {
        const char c = *v;
        const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (d < 0) break;
        if (x >> 60) return -1;
        x = x << 4 | uint64_t(d);
    }
    if (!digits) return 0;
    if (x > UINTPTR_MAX) return -1;
    *out = uintptr_t(x);
    return 1;
}

const KeyDef& defOf(Key k) {
    for (const KeyDef& d : kAllKeys)
        if (d.key == k) return d;
    return kAllKeys[0];
}

size_t valueLength(const char* v) {
    const char* e = std::strchr(v, ';');
    return e ? size_t(e - v) : std::strlen(v);
}

}  // namespace

int rasterWriterIndex(const char* f, int* index) {
    *index = rasterWriterNumber(f);
    if (*index == 0) {
        if (*f == 0 || std::strncmp(f, "tiff", 4) == 0) return 0;
        return E_rangecheck;  // a format no writer knows ends in the TIFF writer's refusal
    }
    if (*index == 4) {
        static const char* const variants[] = {"pdfraster", "pdfrasterflate", "pdfrasterlzw", "pdfrasterascii85",
                                               "pdfrasterasciihex", "pdfrasteruncompressed"};
        for (const char* v : variants)
            if (std::strcmp(f, v) == 0) return 0;
        return E_configurationerror;
    }
    return 0;
}

int devParseOptions(VmContext* ctx, const char* device, const char* s, DevOptions* o) {
    std::memset(o, 0, sizeof *o);
    o->colourLow = 16384;
    o->colourHigh = 49150;
    o->supersample = 4;
    o->filter = 1;
    const DeviceKeys* dk = nullptr;
    for (const DeviceKeys& d : kDevices)
        if (std::strcmp(d.name, device) == 0) dk = &d;
    if (!dk) return 0;
    o->dpi = dk->dpi;
    o->bits = dk->bits;
    std::snprintf(o->filename, sizeof o->filename, "%s", dk->defaultFile);
    std::snprintf(o->temp, sizeof o->temp, "%s", "%temp%tuln");
    const char* p = std::strchr(s, ';');
    while (p) {
        const KeyDef* hit = nullptr;
        for (int i = 0; i < dk->count && !hit; ++i) {
            const KeyDef& d = defOf(dk->keys[i]);
            if (std::strncmp(p, d.text, std::strlen(d.text)) == 0) hit = &d;
        }
        if (!hit) {
            if (!dk->skipsUnknown) return 0;
            p = std::strchr(p + 1, ';');
            continue;
        }
        ++o->items;
        const char* v = p + std::strlen(hit->text);
        const char* resume = v;
        double x = 0;
        switch (hit->kind) {
        case K_FLAG:
            switch (hit->key) {
            case ROLL: o->roll = true; break;
            case IGNOREBBOX: o->ignoreBBox = true; break;
            case AUTOBBOX: o->autoBBox = true; break;
            case PALETTE: o->palette = true; break;
            case PARALLEL: o->parallel = true; break;
            case INTERLEAVED: o->interleaved = true; break;
            case CC: o->cc = true; break;
            case MASK: o->mask = true; break;
            case EDS: o->eds = true; break;
            case DN: o->dn = true; break;
            default: break;
            }
            break;
        case K_NUMBER:
        case K_DIMENSION:
        case K_INTEGER:
        case K_BYTES:
        case K_DIMINT: {
            const bool dim = hit->kind == K_DIMENSION || hit->kind == K_DIMINT;
            if ((dim ? devParseDimension(ctx, v, &x) : devParseNumber(ctx, v, &x)) != 0) break;
            auto toInt = [](double d) -> int32_t {
                return d >= -2147483648.0 && d < 2147483648.0 ? int32_t(d) : INT32_MIN;
            };
            switch (hit->key) {
            case WIDTH: o->width = x; break;
            case HEIGHT: o->height = x; break;
            case DPI: o->dpi = x; break;
            case BITS: o->bits = toInt(x); break;
            case GRANULARITY: o->granularity = toInt(x); break;
            case WRITEWHITE: o->writeWhite = x; break;
            case BANDSIZE: o->bandSize = x < 0 ? 0 : x >= 18446744073709551616.0 ? UINT64_MAX : uint64_t(x); o->hasBandSize = true; break;
            case BUFSIZE: o->bufSize = x < 0 ? 0 : uint64_t(std::fmin(x, 1.8e19)); o->hasBufSize = true; break;
            case TOTALSIZE: o->totalSize = x < 0 ? 0 : uint64_t(std::fmin(x, 1.8e19)); o->hasTotalSize = true; break;
            case CLO: o->colourLow = toInt(x); break;
            case CHI: o->colourHigh = toInt(x); break;
            case SUPERSAMPLE: o->supersample = toInt(x); break;
            case AAFACTOR: o->aaFactor = toInt(x); break;
            default: break;
            }
            break;
        }
        case K_ADDRESS: {
            uintptr_t a = 0;
            const int r = readAddress(v, &a);
            if (r < 0) return 0;
            if (r > 0) o->buffer = a;
            break;
        }
        case K_UNSIGNED: {
            uint32_t u = 0;
            if (readUnsigned(v, &u) < 0) return 0;
            (hit->key == STRIDE ? o->stride : hit->key == PIXELSTRIDE ? o->pixelStride : o->reverse) = u;
            break;
        }
        case K_TEXT: {
            size_t n = valueLength(v);
            resume = v + n;
            if (hit->key == FILTER) {
                // Any other value keeps the filter chosen so far.
                if (std::strncmp(v, "box", 3) == 0) o->filter = 0;
                else if (std::strncmp(v, "triangle", 8) == 0) o->filter = 1;
                break;
            }
            if (n > 255) n = 255;
            char* dst = hit->key == FILENAME ? o->filename : hit->key == FORMAT ? o->format : o->temp;
            if (n == 0) {
                if (hit->key == FILENAME) std::snprintf(o->filename, sizeof o->filename, "%s", dk->defaultFile);
                else if (hit->key == TEMP) std::snprintf(o->temp, sizeof o->temp, "%s", "%temp%tuln");
                else dst[0] = 0;
            } else {
                std::memcpy(dst, v, n);
                dst[n] = 0;
            }
            break;
        }
        }
        p = std::strchr(resume, ';');
    }
    if (o->items > 0 && !(o->dpi > 0)) return 0;
    if (o->dpi <= 0) o->dpi = dk->dpi;
    const double defaults[2] = {o->roll ? dk->rollWidth : 8.5, o->roll ? 99.0 : 11.0};
    const double sizes[2] = {o->width, o->height};
    for (int i = 0; i < 2; ++i) {
        const double v = sizes[i] == 0 ? defaults[i] : sizes[i];
        const double px = v > 0 ? std::floor(v * o->dpi + 0.5) : std::fabs(v);
        o->pixels[i] = int32_t(std::fmin(px, 2147483647.0));
        o->points[i] = double(o->pixels[i]) * 72.0 / o->dpi;
    }
    // Band memory: the sizes; the constructors of banded devices reserve them.
    if (o->hasTotalSize && o->hasBandSize && o->totalSize < o->bandSize) {
        o->hasTotalSize = false;
        o->totalSize = 0;
    } else if (o->hasTotalSize && !o->hasBandSize) {
        o->bandSize = uint64_t(double(o->totalSize) * 0.2);
    } else if (!o->hasTotalSize && !o->hasBandSize) {
        o->bandSize = 2000000;
    }
    if (int e = rasterWriterIndex(o->format, &o->writer)) return e;
    return 1;
}
