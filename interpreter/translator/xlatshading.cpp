// Function dictionaries written from the interpreter's compiled function
// records: the sampled, exponential, stitching and calculator types.
#include "xlatshading.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "colour.h"
#include "forms.h"
#include "xlatlayers.h"
#include "xlatpaint.h"
#include "xlatregister.h"

namespace {

// Stitching functions contain further functions, so the recursion needs a bound. The outermost
// function is depth 0.
constexpr int kMaxNesting = 32;

// A writer with a sticky error: after the first failure further text is dropped and the first code
// is kept. Callers can thus chain many writes and test once at the end, but a direct call that
// assigns err must check it first, or it would overwrite an earlier failure.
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
        // Infinities and NaN have no spelling as a number in the output, so they become 0.
        if (!std::isfinite(v)) v = 0;
        // Rounding turns 1e-8 into 0 and 0.10000000149 into 0.1. Very large values skip it, as
        // they have no residue worth removing.
        if (std::fabs(v) < 1e9) v = std::round(v * 1e6) / 1e6;
        // The test against zero also turns a negative zero into 0, so that it is not printed as
        // "-0". The %g format keeps six significant digits.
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

// Writes one function dictionary and calls itself for the parts of a stitching function. An error
// may leave half a dictionary in the file, so the caller has to discard the text on any nonzero
// result.
int writeFunction(Out& o, const FuncRecord* f, int depth) {
    if (depth > kMaxNesting) return E_limitcheck;
    // The caps of 32 inputs and outputs bound the loops below, and the range is the one array that
    // may be absent.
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
        // The flag stands for an exponent of 1 and takes precedence over the stored value.
        o.number((f->flags & FUNC_EXP_N1) ? 1.0 : e->n);
        o.text("/C0[");
        o.numbers(e->c0, f->n);
        o.text("]\n/C1[");
        for (int i = 0; i < f->n; ++i) {
            if (i) o.text(" ");
            // The record keeps the difference between the end values, so C1 is the sum: C0 of 0.2
            // and a difference of 0.5 give 0.7.
            o.number(double(e->c0[i]) + double(e->diff[i]));
        }
        o.text("]\n");
        break;
    }
    case 3: {
        const auto* s = static_cast<const FuncStitching*>(f->data);
        // All three arrays are needed, and the cap on k bounds the output of a damaged record.
        if (s->k <= 0 || s->k > 4096 || !s->bounds || !s->encode || !s->subs) return E_rangecheck;
        o.text("/Bounds[");
        // The record holds k + 1 bounds, with the domain's two ends included. The dictionary takes
        // the k - 1 inner ones, so a single part gives an empty array.
        o.numbers(s->bounds + 1, s->k - 1);
        o.text("]\n/Encode[");
        for (int i = 0; i < s->k; ++i) {
            if (i) o.text(" ");
            // Encode is kept as an offset and a slope for each part and is turned back into the
            // values at the part's two ends. For the part from 0.5 to 1 with offset -1 and slope
            // 2, the first is 0.5 * 2 - 1 = 0 and the second 0.5 * 2 + 0 = 1.
            const double first = double(s->bounds[i]) * s->encode[2 * i + 1] + s->encode[2 * i];
            o.pair(first, double(s->bounds[i + 1] - s->bounds[i]) * s->encode[2 * i + 1] + first);
        }
        o.text("]\n/Functions[");
        // The parts are written in place, one complete dictionary after another, and the loop
        // stops as soon as the writer has failed.
        for (int i = 0; i < s->k && !o.err; ++i)
            if (int e = writeFunction(o, s->subs[i], depth + 1)) return e;
        o.text("]");
        break;
    }
    case 4: {
        const auto* c = static_cast<const FuncCalculator*>(f->data);
        o.text("/DataSource");
        // The program is written as an ordinary object. It bypasses the writer's own text method,
        // hence the explicit error test.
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
            // Testing after each factor, not at the end, keeps the 64-bit product from wrapping
            // however many sizes follow.
            if (count > (uint64_t(1) << 31)) return E_limitcheck;
        }
        const uint64_t bytes = count * uint64_t(s->bytes);
        // The byte count has its own limit: 2^30 two-byte samples pass the test on the count but
        // make 2^31 bytes and are refused here.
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
            // The same offset and slope form as in stitching, applied to the domain. A domain of 0
            // to 1 with offset 0 and slope 255 comes out as "0 255".
            const double first = d0 * s->encode[2 * i + 1] + s->encode[2 * i];
            o.pair(first, (d1 - d0) * s->encode[2 * i + 1] + first);
        }
        o.text("]\n/Decode[");
        const double top = largestSample(s->bytes);
        for (int i = 0; i < f->n; ++i) {
            if (i) o.text(" ");
            // Decode is kept as a base and a step per sample unit, so the upper end is the base
            // plus the largest sample times the step. One-byte samples with base 0 and step 1/255
            // give "0 1".
            o.pair(s->decode[2 * i], s->decode[2 * i] + top * s->decode[2 * i + 1]);
        }
        // A sampled function must state a range, so without one the decode limits serve. The text
        // here first closes the Decode array; the bracket after this block closes whichever array
        // is still open.
        if (!f->range) {
            o.text("]\n/Range[");
            for (int i = 0; i < f->n; ++i) {
                if (i) o.text(" ");
                o.pair(s->decode[2 * i], s->decode[2 * i] + top * s->decode[2 * i + 1]);
            }
        }
        o.text("] /DataSource\n");
        // The data writers below are called directly and their result replaces err, so an earlier
        // failure has to leave here.
        if (o.err) return o.err;
        // Two- and four-byte samples are host words.
        const int hostOrder = s->bytes == 2 || s->bytes == 4;
        // A PostScript string holds at most 65535 bytes. Data up to that length is written by the
        // sample writer, and one byte more goes through the stream writer.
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
    // Some refusals are returned without being stored in the writer, so both places are consulted.
    return e ? e : o.err;
}

// Writes the space as one operand: an Indexed array, a fetch from Transspaces, or a device name.
// E_limitcheck reports a space this output does not carry.
int xlatWriteShadingSpace(XlatDevice* dev, VmValue file, const ColourRecord* colour, int32_t* spaceIndex,
                          const uint8_t* lookupTable, int32_t lookupBytes) {
    if (!colour) return E_rangecheck;
    const uint32_t f = colour->family;
    XlatJob* job = dev->job;
    // The caller's index stays -1 unless the space becomes a Transspaces entry, so it also tells
    // whether there is an entry to mark.
    if (spaceIndex) *spaceIndex = -1;
    if (f & FAM_PATTERN) return E_limitcheck;
    if (f & FAM_INDEXED) {
        // "[/Indexed base hival lookup]" over a device base, the lookup as a
        // data string: the space's own, or the entries the interpreter's
        // lookup procedure gave; another base stays with the interpreter.
        const VmValue space = colour->space;
        if (!vmIsType(space, VT_ARRAY) || vmArr(space)->h.length != 4) return E_limitcheck;
        VmArray* a = vmArr(space);
        const VmValue base = objArrayGet(a, 1), hival = objArrayGet(a, 2), lookup = objArrayGet(a, 3);
        const int32_t bf = colourSpaceFamily(dev->ctx, base);
        // The device families' values are also their component counts, which the size computation
        // below relies on.
        if (bf != FAM_GRAY && bf != FAM_RGB && bf != FAM_CMYK) return E_limitcheck;
        if (!vmIsInt(hival) || vmIntOf(hival) < 0 || vmIntOf(hival) > 4095) return E_limitcheck;
        // Every index from 0 to hival has one byte per component: RGB with hival 255 needs 3 * 256
        // = 768 bytes.
        const size_t need = size_t(bf) * size_t(vmIntOf(hival) + 1);
        const uint8_t* entries = nullptr;
        if (vmIsType(lookup, VT_STRING)) {
            // A string longer than needed is accepted and its tail is not written, whereas the
            // interpreter's table must have exactly the needed length.
            if (size_t(vmStr(lookup)->h.length) < need) return E_rangecheck;
            entries = vmStr(lookup)->chars;
        } else if (lookupTable && lookupBytes > 0 && size_t(lookupBytes) == need) {
            entries = lookupTable;
        } else {
            return E_limitcheck;
        }
        ColourRecord b{};
        b.family = uint32_t(bf);
        if (int e = xlatWriteText(dev->ctx, file, "[/Indexed ", &job->column)) return e;
        // The base is written by this same function from a bare record holding just the family. It
        // is a device space, so the recursion ends after one level, and it may still come out as
        // the job's default space.
        if (int e = xlatWriteShadingSpace(dev, file, &b)) return e;
        char t[32];
        std::snprintf(t, sizeof t, " %d\n", int(vmIntOf(hival)));
        if (int e = xlatWriteText(dev->ctx, file, t, &job->column)) return e;
        if (int e = xlatWriteStringData(dev, file, entries, need)) return e;
        return xlatWriteText(dev->ctx, file, "]", &job->column);
    }
    // Spot, DeviceN and CIE-based spaces the output carries: an entry of
    // Transspaces, defined before the patterns that name it.
    bool entry = false;
    if (f & (FAM_SEPARATION | FAM_DEVICEN)) {
        const bool one = (f & FAM_SEPARATION) || colour->colorantCount == 1;
        // A spot or DeviceN space needs an output of level 2 or 3, DeviceN permission unless it
        // has a single colorant, no treatment as process colour, and acceptance as a custom
        // colour.
        entry = (job->options & (XLAT_OPT_LEVEL2 | XLAT_OPT_LEVEL3)) && (one || !job->noDeviceN) &&
                !colourDeviceNAsProcess(const_cast<ColourRecord*>(colour)) && xlatIsCustomColour(dev, colour) == 10;
        if (!entry) return E_limitcheck;
    } else if (f & FAM_CIE) {
        entry = xlatCieAllowed(dev, colour) != 0;
        if (!entry) return E_limitcheck;
    }
    if (entry) {
        int32_t index = -1;
        if (int e = xlatRegisterColourSpace(dev, colour, &index)) return e;
        // A caller that takes the index marks the entry once its text is whole.
        if (spaceIndex) {
            *spaceIndex = index;
        } else {
            // Without an index to hand back nobody else would mark the entry, so it is marked here
            // and its inks are noted at once.
            job->spaces[index].used = 1;
            if (int e = xlatNoteSpaceInks(dev, job->spaces[index].object ? job->spaces[index].object : colour->space, f))
                return e;
        }
        char b[64];
        std::snprintf(b, sizeof b, "Transspaces /S%d get", int(index));
        return xlatWriteText(dev->ctx, file, b, &job->column);
    }
    const char* name = nullptr;
    switch (f & 0xFF) {
    case FAM_GRAY: name = "/DeviceGray"; break;
    case FAM_RGB: name = "/DeviceRGB"; break;
    case FAM_CMYK: name = "/DeviceCMYK"; break;
    default: return E_limitcheck;
    }
    // At level 3 the job's default space of the family paints it.
    bool defaults = false;
    if (int e = xlatUseDefaultSpaces(dev, &defaults)) return e;
    if (defaults) {
        char b[64];
        // The key depends on the component count alone, matching the entries xlatWriteTransspaces
        // writes for the defaults.
        std::snprintf(b, sizeof b, "Transspaces /%s get", xlatDefaultSpaceKey(int32_t(f & FAM_COUNT)));
        return xlatWriteText(dev->ctx, file, b, &job->column);
    }
    return xlatWriteText(dev->ctx, file, name, &job->column);
}

// Writes the whole pattern definition, with its functions referred to by index. The indices must
// come from xlatRegisterFunctions beforehand, and the text stays right only while the job's
// function list keeps its order.
int xlatWriteShadingPattern(XlatDevice* dev, VmValue file, const ShadingRecord* s, const float bbox[4],
                            const int32_t* functionIndices, int32_t* spaceIndex) {
    if (!s || s->type < 1 || s->type > 7 || s->functionCount < 0 || s->functionCount > 32) return E_rangecheck;
    if (s->functionCount && !functionIndices) return E_rangecheck;
    Out o{dev, file};
    char b[160];
    std::snprintf(b, sizeof b, "<</PatternType 2/Shading<</ShadingType %d%s\n/ColorSpace ", int(s->type),
                  s->antiAlias ? "/AntiAlias true" : "");
    o.text(b);
    if (!o.err) o.err = xlatWriteShadingSpace(dev, file, &s->colour, spaceIndex, s->lookupTable, s->lookupBytes);
    o.text("\n");
    const uint32_t family = s->colour.family;
    if (s->background) {
        // The colour's own values (tints for spots and DeviceN colorants, an Indexed colour's index).
        const int components = (family & (FAM_SEPARATION | FAM_INDEXED)) ? 1
                               : (family & FAM_DEVICEN)                  ? int(s->colour.colorantCount)
                                                                         : int(family & FAM_COUNT);
        // The record keeps four values of a background.
        if (components < 1 || components > 4) return E_limitcheck;
        o.text("/Background[");
        char n[64];
        for (int i = 0; i < components; ++i) {
            const double v = double(s->backgroundColour.components[i]);
            if (family & FAM_INDEXED) {
                // An Indexed background is a table index, so it is rounded to the nearest integer:
                // 2.9999 becomes 3.
                std::snprintf(b, sizeof b, "%d", int(std::lround(v)));
                o.text(b);
            } else if (family & FAM_DEVICEN) {
                o.text(xlatFormatNumber(n, float(v), 3));
                o.text(" ");
            } else {
                // A blank precedes every value but the first. CIE-based spaces have one before the
                // first as well, and their closing bracket is set off the same way.
                std::snprintf(b, sizeof b, (family & FAM_CIE) || i ? " %.3g" : "%.3g", v);
                o.text(b);
            }
        }
        o.text((family & (FAM_CIE | FAM_SEPARATION | FAM_DEVICEN)) == FAM_CIE ? " ]\n" : "]\n");
    }
    // The box is left out when there is none or when it has no width.
    if (bbox && bbox[2] > bbox[0]) {
        std::snprintf(b, sizeof b, "/BBox[%g %g %g %g]\n", double(bbox[0]), double(bbox[1]), double(bbox[2]),
                      double(bbox[3]));
        o.text(b);
    }
    // One function delivers all the components and is named directly; several are collected in an
    // array, in the order of the indices.
    if (s->functionCount == 1) {
        std::snprintf(b, sizeof b, "/Function Transfunctions /FN%d get\n", int(functionIndices[0]));
        o.text(b);
    } else if (s->functionCount > 1) {
        o.text("/Function[");
        for (int i = 0; i < s->functionCount; ++i) {
            std::snprintf(b, sizeof b, "Transfunctions /FN%d get\n", int(functionIndices[i]));
            o.text(b);
        }
        o.text("]\n");
    }
    // The domain is kept as a start and a length for each axis. The values 0, 2, 1, 3 are written
    // as "0 2 1 4". The unit square and the identity matrix are the defaults of the shading
    // dictionary and are left out.
    if (s->type == 1) {
        const float* d = s->domain;
        if (!(d[0] == 0 && d[0] + d[1] == 1 && d[2] == 0 && d[2] + d[3] == 1)) {
            o.text("/Domain[");
            o.pair(d[0], double(d[0]) + d[1]);
            o.text(" ");
            o.pair(d[2], double(d[2]) + d[3]);
            o.text("]");
        }
        const float* m = s->matrix;
        if (!(m[0] == 1 && m[1] == 0 && m[2] == 0 && m[3] == 1 && m[4] == 0 && m[5] == 0)) {
            o.text("/Matrix[");
            o.numbers(m, 6);
            o.text("]");
        }
    } else if (s->type <= 3) {
        o.text("/Coords[");
        // An axial shading has two points, 4 numbers; a radial one has two circles with their
        // radii, 6 numbers.
        o.numbers(s->coords, s->type == 3 ? 6 : 4);
        o.text("]");
        if (!(s->domain[0] == 0 && s->domain[0] + s->domain[1] == 1)) {
            o.text("/Domain[");
            o.pair(s->domain[0], double(s->domain[0]) + s->domain[1]);
            o.text("]");
        }
        // Extend is written when at least one end extends, since both are false by default.
        if (s->extend[0] || s->extend[1]) {
            std::snprintf(b, sizeof b, "/Extend[%s %s]", s->extend[0] ? "true" : "false", s->extend[1] ? "true" : "false");
            o.text(b);
        }
    } else {
        // A lattice mesh gives its row length where the other mesh types give a flag size, so type
        // 5 has VerticesPerRow and no BitsPerFlag.
        if (s->type == 5) {
            std::snprintf(b, sizeof b, "/VerticesPerRow %d\n", int(s->verticesPerRow));
            o.text(b);
        }
        if (s->dataLength < 0 || s->dataLength > 0x7fffffff) return E_limitcheck;
        // The data length counts values in this branch and bytes in the other. Plain numbers need
        // no bit sizes and no Decode array.
        if (s->numbers) {
            o.text("/DataSource[\n");
            for (int64_t i = 0; i < s->dataLength && !o.err; ++i) {
                // A line is broken once it has reached column 73; otherwise a blank separates the
                // values.
                if (i) o.text(dev->job->column >= 73 ? "\n" : " ");
                char v[64];
                o.text(xlatFormatNumber(v, s->numbers[i], 4));
            }
            o.text("]\n");
        } else {
            if (!s->bytes) return E_rangecheck;
            if (s->type != 5) {
                std::snprintf(b, sizeof b, "/BitsPerFlag %d", int(s->bitsPerFlag));
                o.text(b);
            }
            std::snprintf(b, sizeof b, "/BitsPerCoordinate %d/BitsPerComponent %d\n/Decode[", int(s->bitsPerCoordinate),
                          int(s->bitsPerComponent));
            o.text(b);
            // The array holds a pair each for x and y and then one per colour component, so RGB
            // needs 2 * 3 + 4 = 10 values. With a function there is one parameter in place of the
            // components, which makes 6.
            const int want = s->functionCount ? 6 : 2 * int(s->components) + 4;
            if (!s->decode || s->decodeCount < want) return E_rangecheck;
            for (int i = 0; i < want; i += 2) {
                if (i) o.text(" ");
                // Each pair is kept as a minimum and an extent: -100 and 200 are written as "-100
                // 100".
                o.pair(s->decode[i], double(s->decode[i]) + s->decode[i + 1]);
            }
            o.text("]\n/DataSource\n");
            if (o.err) return o.err;
            const size_t n = size_t(s->dataLength);
            // The bytes are copied as they are, with no change of byte order, and split between
            // string and stream at the same 65535 limit as function samples.
            o.err = n > 65535 ? xlatWriteStreamData(dev, file, s->bytes, n, 0, 8) : xlatWriteStringData(dev, file, s->bytes, n);
            o.text("\n");
        }
    }
    // Closes the shading dictionary and the pattern dictionary around it, then ends the definition
    // that the "/P" key in front of the text begins.
    o.text(">> >>;\n");
    return o.err;
}

namespace {

// The limit applies to each list by itself, and like the form list it is met exactly by doubling
// from 8.
constexpr int32_t kMaxRecords = 1 << 16;
// One captured text may have at most 64 MiB.
constexpr size_t kMaxRecordText = size_t(1) << 26;

// Writes through the temporary file of the tag, reads the text back into an
// owned copy and deletes the file.
template <class Writer>
int captureText(XlatDevice* dev, const char* tag, Writer&& write, uint8_t** text, size_t* length) {
    // On success the caller owns the copy and frees it with memFree; on failure text and length
    // stay null and 0. A writer must not capture again under the same tag, because the inner open
    // would truncate the outer file.
    VmContext* ctx = dev->ctx;
    XlatJob* job = dev->job;
    *text = nullptr;
    *length = 0;
    const VmValue file = xlatTempOpen(dev, tag);
    if (vmIsCode(file)) return int(file);
    const int32_t column = job->column;
    // The temporary file has lines of its own, so its column starts at 0. The job's value is put
    // back afterwards, as the real output may be in the middle of a line.
    job->column = 0;
    int err = write(file);
    job->column = column;
    // A flush that fails counts as a failed capture; otherwise a short text could be taken for the
    // whole one.
    if (!err) err = fileFlushBuffer(ctx, vmFileOf(file));
    fileClose(ctx, vmFileOf(file), 0);
    objRelease(ctx, file);
    std::string t;
    if (!err) {
        char name[512];
        const VmValue in = fsOpenFile(ctx, xlatTempName(dev, name, tag), FM_READ, 0);
        if (vmIsCode(in)) err = int(in);
        else {
            for (int ch; (ch = fileGetc(ctx, vmFileOf(in))) >= 0;) {
                if (t.size() >= kMaxRecordText) {
                    err = E_limitcheck;
                    break;
                }
                t += char(ch);
            }
            fileClose(ctx, vmFileOf(in), 0);
            objRelease(ctx, in);
        }
    }
    // Reached on success and on failure alike, so once the file was opened it does not remain.
    xlatTempDelete(dev, tag);
    if (err) return err;
    // At least one byte is requested, so an empty text still has a block and a null pointer can
    // only mean lack of memory.
    auto* bytes = static_cast<uint8_t*>(memAlloc(ctx, std::max<size_t>(t.size(), 1)));
    if (!bytes) return E_VMerror;
    std::memcpy(bytes, t.data(), t.size());
    *text = bytes;
    *length = t.size();
    return 0;
}

// Makes room for one more record. Records are copied bytewise into a new block, so a pointer or
// reference into the list is void after a growth, while indices stay valid. On failure the old
// list is untouched.
template <class Record>
int growList(VmContext* ctx, Record** list, int32_t count, int32_t* capacity) {
    if (count >= kMaxRecords) return E_limitcheck;
    if (count < *capacity) return 0;
    const int32_t cap = *capacity ? *capacity * 2 : 8;
    auto* grown = static_cast<Record*>(memAllocZero(ctx, sizeof(Record) * size_t(cap)));
    if (!grown) return E_VMerror;
    if (*list) std::memcpy(grown, *list, sizeof(Record) * size_t(count));
    memFree(ctx, *list);
    *list = grown;
    *capacity = cap;
    return 0;
}

}  // namespace

// Fills indices with one position in the job's function list per function. The serial finds a
// function already seen, without writing it out; an unknown one is written to text and then
// compared by that text.
int xlatRegisterFunctions(XlatDevice* dev, const ShadingRecord* shading, int32_t* indices) {
    VmContext* ctx = dev->ctx;
    XlatJob* job = dev->job;
    if (shading->functionCount < 0 || shading->functionCount > 32) return E_limitcheck;
    for (int32_t i = 0; i < shading->functionCount; ++i) {
        const FuncRecord* f = funcOf(ctx, shading->functions[i]);
        if (!f) return E_typecheck;
        int32_t found = -1;
        for (int32_t k = 0; k < job->functionCount && found < 0; ++k)
            if (job->functions[k].serial == f->serial) found = k;
        if (found < 0) {
            // Room is made before the text is captured, so a full list or lack of memory leaves no
            // text to free.
            if (int e = growList(ctx, &job->functions, job->functionCount, &job->functionCapacity)) return e;
            uint8_t* text;
            size_t length;
            const int e = captureText(
                dev, "pt2fn",
                [&](VmValue file) {
                    int err = xlatWriteFunction(dev, file, f);
                    return err ? err : xlatWriteText(ctx, file, ";\n", &job->column);
                },
                &text, &length);
            if (e) return e;
            // An equal function of another object shares the entry, so that
            // equal patterns come out equal.
            for (int32_t k = 0; k < job->functionCount && found < 0; ++k)
                if (job->functions[k].length == length && !std::memcmp(job->functions[k].text, text, length)) found = k;
            // Functions with serials 7 and 9 and equal text both get the index of the first.
            // Serial 9 is not recorded, so it is written out and compared again the next time.
            if (found >= 0) {
                memFree(ctx, text);
            } else {
                found = job->functionCount++;
                job->functions[found] = XlatFunctionRecord{f->serial, text, length, 0, 0};
            }
        }
        indices[i] = found;
    }
    return 0;
}

// Finds or creates the record of a shading pattern, marks everything its text refers to as used in
// the current file, and returns the index to name it by. Emitting the same pattern again costs
// only the search and the marks.
int xlatEmitShadingPattern(XlatDevice* dev, const PatternRecord* pattern, int32_t* index) {
    VmContext* ctx = dev->ctx;
    XlatJob* job = dev->job;
    const ShadingRecord* shading = pattern->shading;
    if (!shading) return E_typecheck;
    int32_t at = -1;
    for (int32_t k = 0; k < job->patternCount && at < 0; ++k)
        if (job->patterns[k].key == pattern->id && job->patterns[k].kind == 0) at = k;
    if (at < 0) {
        int32_t indices[32] = {};
        int32_t space = -1;
        // The functions come first because the pattern's text contains their indices.
        if (int e = xlatRegisterFunctions(dev, shading, indices)) return e;
        if (int e = growList(ctx, &job->patterns, job->patternCount, &job->patternCapacity)) return e;
        uint8_t* text;
        size_t length;
        if (int e = captureText(
                dev, "pt2",
                [&](VmValue file) { return xlatWriteShadingPattern(dev, file, shading, pattern->bbox, indices, &space); },
                &text, &length))
            return e;
        XlatPatternRecord r{};
        r.key = pattern->id;
        r.kind = 0;
        r.sameAs = -1;
        std::memcpy(r.matrix, pattern->matrix, sizeof r.matrix);
        r.functionCount = shading->functionCount;
        std::memcpy(r.functionIndices, indices, sizeof indices);
        // Stored one higher, so that 0 means the text names no entry of Transspaces: entry 0 is
        // kept as 1.
        r.shadingSpace = space + 1;
        r.text = text;
        r.length = length;
        // An equal earlier pattern is used instead; this one keeps the key so
        // that setting it again finds it without writing it again.
        for (int32_t k = 0; k < job->patternCount && r.sameAs < 0; ++k) {
            const XlatPatternRecord& o = job->patterns[k];
            // Copies are passed over, so sameAs leads to an original in one step. The matrix is
            // compared separately because the text does not contain it. The function indices can
            // be compared because equal functions share an entry.
            if (o.sameAs < 0 && o.kind == r.kind && o.length == r.length && o.functionCount == r.functionCount &&
                !std::memcmp(o.matrix, r.matrix, sizeof r.matrix) &&
                !std::memcmp(o.functionIndices, r.functionIndices, sizeof(int32_t) * size_t(r.functionCount)) &&
                !std::memcmp(o.text, r.text, r.length))
                r.sameAs = k;
        }
        if (r.sameAs >= 0) {
            // A copy gives up its text and relies on the original's, which is why the writer skips
            // records of length 0.
            memFree(ctx, r.text);
            r.text = nullptr;
            r.length = 0;
        }
        at = job->patternCount++;
        job->patterns[at] = r;
        if (space >= 0)
            if (int e = xlatNoteSpaceInks(dev, job->spaces[space].object ? job->spaces[space].object : shading->colour.space,
                                          shading->colour.family))
                return e;
    }
    // Uses and marks go to the original, since its name is the one that appears in the output.
    const int32_t current = job->patterns[at].sameAs >= 0 ? job->patterns[at].sameAs : at;
    XlatPatternRecord& p = job->patterns[current];
    ++p.useCount;
    p.used = 1;
    // The marks are set on every emission, not just the first, because the reset between files
    // clears them.
    for (int32_t i = 0; i < p.functionCount; ++i) job->functions[p.functionIndices[i]].used = 1;
    if (p.shadingSpace > 0 && p.shadingSpace <= job->spaceCount) job->spaces[p.shadingSpace - 1].used = 1;
    job->level3Used = 1;
    *index = current;
    return 0;
}

// Looks a pattern up by id and kind without marking anything, and gives the original's index for a
// copy. The result is -1 when there is none.
int32_t xlatFindPattern(const XlatJob* job, int32_t id, int32_t kind) {
    for (int32_t k = 0; k < job->patternCount; ++k) {
        const XlatPatternRecord& p = job->patterns[k];
        if (p.key != id || p.kind != kind) continue;
        const int32_t at = p.sameAs >= 0 ? p.sameAs : k;
        return at < job->patternCount ? at : -1;
    }
    return -1;
}

// Marks a pattern that is already registered, with its functions and its space, for the file being
// written. An index outside the list is ignored, so a -1 from xlatFindPattern may be passed on.
void xlatUsePattern(XlatJob* job, int32_t index) {
    if (index < 0 || index >= job->patternCount) return;
    XlatPatternRecord& p = job->patterns[index];
    p.used = 1;
    for (int32_t i = 0; i < p.functionCount && i < 32; ++i) {
        const int32_t f = p.functionIndices[i];
        if (f >= 0 && f < job->functionCount) job->functions[f].used = 1;
    }
    // A file of its own defines the space its shading names too.
    if (p.shadingSpace > 0 && p.shadingSpace <= job->spaceCount) job->spaces[p.shadingSpace - 1].used = 1;
    // Shading patterns need level 3; tiling cells are written for the output's level.
    if (p.kind == 0) job->level3Used = 1;
    else if (job->options & XLAT_OPT_LEVEL2) job->level2Used = 1;
    job->procsets |= 0x20;
}

// Gives callers with a plain function pointer the same capture, with user handed through
// unchanged. Ownership of the text is the same too.
int xlatCaptureRecordText(XlatDevice* dev, const char* tag, int (*write)(VmValue file, void* user), void* user,
                          uint8_t** text, size_t* length) {
    return captureText(dev, tag, [&](VmValue file) { return write(file, user); }, text, length);
}

// Takes over the text in every case: the record keeps it on success, and it is freed here on
// failure, so the caller must not free it. Equal records are not looked for, and each call adds a
// new one.
int xlatAddPatternRecord(XlatDevice* dev, int32_t key, int32_t kind, const float matrix[6], uint8_t* text,
                         size_t length, int32_t* index) {
    XlatJob* job = dev->job;
    if (int e = growList(dev->ctx, &job->patterns, job->patternCount, &job->patternCapacity)) {
        memFree(dev->ctx, text);
        return e;
    }
    XlatPatternRecord r{};
    r.key = key;
    r.kind = kind;
    r.sameAs = -1;
    std::memcpy(r.matrix, matrix, sizeof r.matrix);
    r.text = text;
    r.length = length;
    *index = job->patternCount++;
    job->patterns[*index] = r;
    return 0;
}
