// The translator's token and data writers: numbers, matrices, string
// literals, encoded string and sample data, and any interpreter object.
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "filters.h"
#include "vmnames.h"
#include "vmsysnamesidx.h"
#include "xlatdevice.h"

namespace {

// The largest length that fits the two length bytes of the longer binary header in stringData, and
// the limit for the text forms of a string too.
constexpr size_t kMaxString = 65535;
// Compared with the job's column only between array elements, so it is a point after which a break
// is due and not a hard limit: one long element can carry a line well past 160.
constexpr int32_t kLineLimit = 160;

// Output gathered in pieces so that each write is one call of the file.
struct Chunk {
    XlatDevice* dev = nullptr;
    VmValue file = 0;
    uint8_t bytes[512] = {};
    size_t used = 0;
    // The first error sticks. Later flushes then write nothing, so a caller can go on putting
    // bytes and look at err once, after its last flush.
    int err = 0;

    void put(uint8_t c) {
        // Room is made before the byte is stored, so the last bytes stay in the buffer until the
        // caller flushes; without that final flush the tail of the output is lost.
        if (used == sizeof bytes) flush();
        bytes[used++] = c;
    }
    void flush() {
        if (err == 0 && used) err = xlatWriteBytes(dev->ctx, file, bytes, used, &dev->job->column);
        // Emptied even after an error, which keeps used within the buffer while put goes on being
        // called.
        used = 0;
    }
};

// Hands the job's column along with the text, since writeArray decides its line breaks from that
// shared count.
int writeText(XlatDevice* dev, VmValue file, const char* text) {
    return xlatWriteText(dev->ctx, file, text, &dev->job->column);
}

}  // namespace

int xlatWriteNumber(XlatDevice* dev, float value, int decimals) {
    char buffer[64];
    return writeText(dev, dev->pageFile, xlatFormatNumber(buffer, value, decimals));
}

int xlatWriteNumberSpace(XlatDevice* dev, float value, int decimals) {
    const int err = xlatWriteNumber(dev, value, decimals);
    return err ? err : writeText(dev, dev->pageFile, " ");
}

// Each number picks its own decimals from its value and is followed by a space, the sixth too, so
// the closing bracket comes after a space.
int xlatWriteMatrix(XlatDevice* dev, const float m[6]) {
    int err = writeText(dev, dev->pageFile, "[");
    for (int k = 0; k < 6 && err == 0; ++k) err = xlatWriteNumberSpace(dev, m[k], xlatMatrixDecimals(m[k]));
    return err ? err : writeText(dev, dev->pageFile, "]");
}

// Expresses m relative to the device's default matrix. With a default of [2 0 0 2 10 20] the
// inverse is [0.5 0 0 0.5 -5 -10], and m = [4 0 0 4 30 40] is written as [2 0 0 2 10 10].
int xlatWriteMatrixRelative(XlatDevice* dev, const float m[6]) {
    // m times the inverse of the default matrix.
    const float* d = dev->defaultMatrix;
    // The products are taken in double and narrowed to float only in the final result, so that
    // large translations lose less in the subtraction.
    const double det = double(d[0]) * d[3] - double(d[1]) * d[2];
    // A default matrix without an inverse is refused before the divisions and before anything is
    // written.
    if (det == 0 || !std::isfinite(det)) return E_rangecheck;
    const double inv[6] = {d[3] / det,
                           -d[1] / det,
                           -d[2] / det,
                           d[0] / det,
                           (double(d[2]) * d[5] - double(d[3]) * d[4]) / det,
                           (double(d[1]) * d[4] - double(d[0]) * d[5]) / det};
    const float r[6] = {float(m[0] * inv[0] + m[1] * inv[2]),
                        float(m[0] * inv[1] + m[1] * inv[3]),
                        float(m[2] * inv[0] + m[3] * inv[2]),
                        float(m[2] * inv[1] + m[3] * inv[3]),
                        float(m[4] * inv[0] + m[5] * inv[2] + inv[4]),
                        float(m[4] * inv[1] + m[5] * inv[3] + inv[5])};
    return xlatWriteMatrix(dev, r);
}

// Writes a literal in parentheses. The length is checked before the file, so an overlong string is
// an error even when there is no file to write to; otherwise a zero file counts as success.
int xlatWriteString(XlatDevice* dev, VmValue file, const uint8_t* bytes, size_t length, int binary) {
    if (length > kMaxString) return E_limitcheck;
    if (!file) return 0;
    int depth = 0;
    // Parentheses may stand bare in a literal only when they pair up in order. The scan stops as
    // soon as the depth goes negative: "(a)" ends at 0 and stays bare, while ")(" stops at -1 and
    // "((" ends at 2, so both get backslashes.
    for (size_t i = 0; i < length && depth >= 0; ++i) {
        if (bytes[i] == '(') ++depth;
        else if (bytes[i] == ')') --depth;
    }
    const bool escape = depth != 0;
    Chunk out;
    out.dev = dev;
    out.file = file;
    out.put('(');
    for (size_t i = 0; i < length; ++i) {
        const uint8_t c = bytes[i];
        // Line ends are escaped in binary output as well, because a PostScript scanner reads a
        // bare carriage return inside a literal as a newline.
        if (c == '\r' || c == '\n') {
            out.put('\\');
            out.put(c == '\r' ? 'r' : 'n');
        } else if (c == '\\') {
            out.put('\\');
            out.put('\\');
        } else if (c == '(' || c == ')') {
            if (escape) out.put('\\');
            out.put(c);
        } else if ((c >= 32 && c <= 126) || binary) {
            out.put(c);
        } else {
            // Always three octal digits, so that a digit following in the string is not taken into
            // the escape. Byte 233 gives 3, 5 and 1, written as \351.
            out.put('\\');
            out.put(uint8_t('0' + (c >> 6)));
            out.put(uint8_t('0' + ((c >> 3) & 7)));
            out.put(uint8_t('0' + (c & 7)));
        }
    }
    out.put(')');
    out.flush();
    return out.err;
}

namespace {

// Writes bytes through an encode filter over file; closing it writes the end marker.
int throughFilter(XlatDevice* dev, VmValue file, int filterName, const uint8_t* bytes, size_t length,
                  int (*write)(XlatDevice*, VmValue, const uint8_t*, size_t, int, int), int hostOrder, int bits) {
    VmContext* ctx = dev->ctx;
    const VmValue filter = filterCreateEncode(ctx, file, filterName, VM_NULL);
    // A failed create comes back as an error code in place of the filter, so there is nothing to
    // close or release yet.
    if (vmIsCode(filter)) return int(filter);
    // Without a write function the bytes go in as they are. Empty data skips the write but still
    // reaches the close, which gives the string its end.
    int err = write ? write(dev, filter, bytes, length, hostOrder, bits)
                    : (length ? fileWriteBytes(ctx, filter, bytes, int32_t(length)) : 0);
    // Closed and released even when the write failed; the write's error is the one reported, and
    // the close's only if the write went well.
    const int closed = fileClose(ctx, vmFileOf(filter), 0);
    objRelease(ctx, filter);
    if (err == 0) err = closed;
    // The encoder breaks its lines where it likes: count as if it had not.
    const size_t encoded = filterName == SN_ASCIIHexEncode ? 2 * length + 1 : length / 4 * 5 + 7;
    // An estimate from the input length, end marker included: 10 bytes count as 21 in hexadecimal
    // and as 10 / 4 * 5 + 7 = 17 in ASCII85.
    dev->job->column += int32_t(encoded);
    return err;
}

// Shared by plain and sample strings: write is null for bytes that go out unchanged, or the
// function that reorders samples on the way. It picks a binary token, ASCII85 or hexadecimal from
// the job's options, the binary option taking precedence over level 2.
int stringData(XlatDevice* dev, VmValue file, const uint8_t* bytes, size_t length,
               int (*write)(XlatDevice*, VmValue, const uint8_t*, size_t, int, int), int hostOrder, int bits) {
    if (length > kMaxString) return E_limitcheck;
    if (!file) return 0;
    VmContext* ctx = dev->ctx;
    const uint32_t options = dev->job->options;
    if (options & XLAT_OPT_BINARY) {
        uint8_t head[3];
        size_t n;
        // Up to 255 bytes the length takes one byte, above that two with the high one first: 300
        // gives 1 and 44. The header promises exactly length bytes, so the write function must not
        // change the count.
        if (length < 256) {
            head[0] = 142;
            head[1] = uint8_t(length);
            n = 2;
        } else {
            head[0] = 143;
            head[1] = uint8_t(length >> 8);
            head[2] = uint8_t(length);
            n = 3;
        }
        int err = xlatWriteBytes(ctx, file, head, n, &dev->job->column);
        if (err) return err;
        if (write) return write(dev, file, bytes, length, hostOrder, bits);
        return xlatWriteBytes(ctx, file, bytes, length, &dev->job->column);
    }
    const bool level2 = (options & XLAT_OPT_LEVEL2) != 0;
    // Only the opening mark is written here; the matching close comes from the encode filter when
    // throughFilter closes it.
    int err = writeText(dev, file, level2 ? "<~" : "<");
    if (err) return err;
    return throughFilter(dev, file, level2 ? SN_ASCII85Encode : SN_ASCIIHexEncode, bytes, length, write, hostOrder,
                         bits);
}

}  // namespace

int xlatWriteStringData(XlatDevice* dev, VmValue file, const uint8_t* bytes, size_t length) {
    return stringData(dev, file, bytes, length, nullptr, 0, 8);
}

int xlatWriteSampleData(XlatDevice* dev, VmValue file, const uint8_t* bytes, size_t length, int hostOrder,
                        int bitsPerSample) {
    return stringData(dev, file, bytes, length, xlatWriteSamples, hostOrder, bitsPerSample);
}

int xlatWriteTextString(XlatDevice* dev, VmValue file, const uint8_t* bytes, size_t length, int binary) {
    // Either flag is enough to turn text into hexadecimal, but a binary request overrides both.
    if (binary || !(dev->fontFlags & (XLAT_FONT_HEXTEXT | XLAT_FONT_HEXTEXT2)))
        return xlatWriteString(dev, file, bytes, length, binary);
    if (length > kMaxString) return E_limitcheck;
    if (!file) return 0;
    const int err = writeText(dev, file, "<");
    return err ? err : throughFilter(dev, file, SN_ASCIIHexEncode, bytes, length, nullptr, 0, 8);
}

// Writes exactly length bytes in each case, which the binary string header and the stream's byte
// count rely on. Data not in host order, and depths other than 12, 16 and 32, pass through
// unchanged.
int xlatWriteSamples(XlatDevice* dev, VmValue file, const uint8_t* bytes, size_t length, int hostOrder,
                     int bitsPerSample) {
    VmContext* ctx = dev->ctx;
    int32_t* column = &dev->job->column;
    if (!file) return 0;
    if (!hostOrder || (bitsPerSample != 12 && bitsPerSample != 16 && bitsPerSample != 32))
        return xlatWriteBytes(ctx, file, bytes, length, column);
    // Never asks for zero bytes, so a null result means only that memory ran out. The zero fill
    // also covers bytes that no whole sample reaches.
    uint8_t* copy = static_cast<uint8_t*>(memAllocZero(ctx, length ? length : 1));
    if (!copy) return E_VMerror;
    if (bitsPerSample == 12) {
        // Host 16-bit words, two samples to every three bytes written.
        // As many whole samples as the packed bytes hold: a last half byte is padding.
        const size_t samples = length * 8 / 12;
        size_t out = 0;
        for (size_t s = 0; s < samples && out < length; ++s) {
            uint16_t w;
            std::memcpy(&w, bytes + 2 * s, 2);
            w &= 0xfff;
            if ((s & 1) == 0) {
                // An even sample fills one byte and the high half of the next, leaving out on that
                // shared byte for the odd sample to complete. Samples 0xABC and 0x123 become AB C1
                // 23.
                copy[out++] = uint8_t(w >> 4);
                if (out < length) copy[out] = uint8_t((w & 15) << 4);
            } else {
                copy[out++] |= uint8_t(w >> 8);
                if (out < length) copy[out++] = uint8_t(w);
            }
        }
    } else {
        const size_t width = size_t(bitsPerSample / 8);
        const size_t whole = length - length % width;
        // Reverses the bytes inside each sample, so 16-bit 34 12 goes out as 12 34. A tail shorter
        // than one sample is copied as it stands.
        for (size_t i = 0; i < whole; i += width)
            for (size_t k = 0; k < width; ++k) copy[i + k] = bytes[i + width - 1 - k];
        std::memcpy(copy + whole, bytes + whole, length - whole);
    }
    const int err = xlatWriteBytes(ctx, file, copy, length, column);
    memFree(ctx, copy);
    return err;
}

namespace {

constexpr int kMaxObjectDepth = 64;

int writeObject(XlatDevice* dev, VmValue file, VmValue v, int depth);

int writeName(XlatDevice* dev, VmValue file, VmValue name, bool literal) {
    // Noted in the job as a side effect of writing the name, whether literal or executable, so the
    // job knows that its output uses it.
    if (nameSystemIndex(dev->ctx, name) == SN_execfunction) dev->job->procsets |= XLAT_PROCSET_EXECFUNCTION;
    int err = literal ? writeText(dev, file, "/") : 0;
    return err ? err
               : xlatWriteBytes(dev->ctx, file, reinterpret_cast<const uint8_t*>(nameText(name)), nameLength(name),
                                &dev->job->column);
}

int writeArray(XlatDevice* dev, VmValue file, VmArray* a, int depth) {
    const bool exec = (a->h.attrs & A_EXEC) != 0;
    int err = writeText(dev, file, exec ? "{" : "[");
    const int64_t n = a->h.length;
    for (int64_t k = 0; k < n && err == 0; ++k) {
        // A bound procedure holds its numbers, procedures and literals in boxes.
        err = writeObject(dev, file, objArrayGet(a, k), depth + 1);
        // The separator goes between elements only, and a newline replaces the space once the
        // column has passed the limit.
        if (err == 0 && k + 1 < n)
            err = writeText(dev, file, dev->job->column > kLineLimit ? "\n" : " ");
    }
    return err ? err : writeText(dev, file, exec ? "}" : "]");
}

int writeDict(XlatDevice* dev, VmValue file, VmDict* d, int depth) {
    int err = writeText(dev, file, "<<\n");
    const VmDictStorage* st = d->storage;
    // Walks the storage slots, so pairs come out in slot order; unused slots are skipped by their
    // key.
    for (uint32_t k = 0; k < st->capacity && err == 0; ++k) {
        const VmValue key = st->keys[k];
        if (key == VM_NULL || key == VM_EMPTY || key == 0) continue;
        err = writeObject(dev, file, key, depth + 1);
        if (err == 0) err = writeText(dev, file, " ");
        if (err == 0) err = writeObject(dev, file, st->values[k], depth + 1);
        if (err == 0) err = writeText(dev, file, "\n");
    }
    return err ? err : writeText(dev, file, ">>\n");
}

int writeObject(XlatDevice* dev, VmValue file, VmValue v, int depth) {
    // The outermost object has depth 0 and each array or dictionary adds one. This also ends the
    // recursion for an array that contains itself, with an error after part of it has been
    // written.
    if (depth > kMaxObjectDepth) return E_limitcheck;
    // The scratch buffer is shared by the whole recursion, which works because its text is written
    // out before any nested object is visited.
    char* text = dev->scratch;
    if (vmIsInt(v)) {
        std::snprintf(text, sizeof dev->scratch, "%d", vmIntOf(v));
        return writeText(dev, file, text);
    }
    // The executable bit decides the slash, so names inside a procedure keep their literal or
    // executable sense when read back.
    if (vmIsName(v)) return writeName(dev, file, v, (v & VM_EXECBIT) == 0);
    if (vmIsSpecial(v)) {
        switch (vmLiteral(v)) {
            case VM_NULL: return writeText(dev, file, "null");
            case VM_TRUE: return writeText(dev, file, "true");
            case VM_FALSE: return writeText(dev, file, "false");
            case VM_MARK: return writeText(dev, file, "mark");
            default: return 0;
        }
    }
    if (!vmIsHeap(v)) return 0;
    switch (vmObj(v)->type) {
        case VT_OPERATOR: {
            const VmValue name = vmOpOf(v)->name;
            // An operator is written by its name without a slash, so the reader looks it up again.
            return vmIsName(name) ? writeName(dev, file, name, false) : 0;
        }
        case VT_REAL:
            if (vmIsBoxedInt(v)) std::snprintf(text, sizeof dev->scratch, "%" PRId64, vmRealOf(v)->i);
            else std::snprintf(text, sizeof dev->scratch, "%g", double(vmRealOf(v)->f));
            return writeText(dev, file, text);
        case VT_STRING: {
            const VmString* s = vmStr(v);
            return xlatWriteString(dev, file, s->chars, size_t(s->h.length),
                                   (dev->job->options & XLAT_OPT_BINARY) != 0);
        }
        case VT_ARRAY: return writeArray(dev, file, vmArr(v), depth);
        case VT_DICT: return writeDict(dev, file, vmDictOf(v), depth);
        default: return 0;
    }
}

}  // namespace

int xlatWriteObject(XlatDevice* dev, VmValue file, VmValue object) {
    if (!file) return 0;
    return writeObject(dev, file, object, 0);
}

int xlatWriteStreamData(XlatDevice* dev, VmValue file, const uint8_t* bytes, size_t length, int hostOrder,
                        int bitsPerSample) {
    // A stream is not held to the string limit, but its length has to fit the signed 32-bit counts
    // used for writing and for the column.
    if (length > size_t(0x7fffffff)) return E_limitcheck;
    if (!file) return 0;
    const bool binary = (dev->job->options & XLAT_OPT_BINARY) != 0;
    char head[160];
    if (binary)
        std::snprintf(head, sizeof head,
                      "currentfile <</Intent 2/Filter[/SubFileDecode]/DecodeParms[<</EODString()/EODCount %zu>>]>>"
                      "/ReusableStreamDecode filter\n",
                      length);
    else
        std::snprintf(head, sizeof head, "currentfile <</Intent 2/Filter[/ASCII85Decode]>>/ReusableStreamDecode filter\n");
    if (int err = writeText(dev, file, head)) return err;
    if (binary) return xlatWriteSamples(dev, file, bytes, length, hostOrder, bitsPerSample);
    // The encoded data starts without the "<~" that stringData writes, since that mark belongs to
    // string literals and not to what ASCII85Decode reads; the encoder's end marker finishes the
    // data.
    return throughFilter(dev, file, SN_ASCII85Encode, bytes, length, xlatWriteSamples, hostOrder, bitsPerSample);
}
