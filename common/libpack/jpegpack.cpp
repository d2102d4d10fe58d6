/*
 * Writes and reads JPEG images through libjpeg, and settles an image's resolution from its JFIF,
 * Exif and Photoshop data. The library reports failure by a jump, so its work runs in steps under
 * guarded(), and errors raised by stream callbacks wait in pending until the step has returned. A
 * writer goes through beginWriting, one writeScanLine per row, then flush. A decoder owns the
 * decompression state; the frame reader it hands out shares that state, reads the header and
 * starts decompression in init, and then takes rows strictly in order.
 */
#include "jpegpack.h"

#include <cstdio>
#include <jpeglib.h>
#include <jerror.h>

#include <cmath>
#include <csetjmp>
#include <cstdlib>
#include <cstring>

#include "domclassids.h"
#include "domcolorspace.h"
#include "domresources.h"
#include "kplbuffer.h"
#include "kplplatform.h"
#include "packcolour.h"

namespace KPL {

namespace {
constexpr const char* kPlace = "common\\libpack\\jpegpack";
constexpr const char* kReaderInit = "KPL::CJPEGImageFrameReader::init";
// A file decides how much the library allocates (a progressive image keeps
// all its coefficients) and how many scans it runs through: both are bounded.
constexpr long kMaxDecoderMemory = 1L << 30;
// Checked by limitScans: scan 1000 is still decoded, scan 1001 ends the operation with an error.
constexpr int kMaxScans = 1000;
}  // namespace

// What the library's error exit and the stream managers need: the recovery
// point of the operation in progress and the error a callback kept.
struct CJPEGCommon {
    // Filled by guarded() at the start of a step and meaningful only until that step returns.
    jmp_buf recovery;
    jpeg_error_mgr err;
    // A C++ exception must not travel through the library's C frames. Callbacks park it here, and
    // the method that ran the step raises it again afterwards.
    Pack::CPendingError pending;
};

struct CJPEGCompressState : CJPEGCommon {
    jpeg_compress_struct cinfo;
    jpeg_destination_mgr dest;
    shared_ptr<IOutputStream> stream;  // the destination's; released when it ends
    // The library writes its output here. destEmpty passes it on when full, and destTerm passes on
    // the rest.
    JOCTET buffer[4096];
    // Tells whether the library object exists, so that it is destroyed only if its creation got
    // through.
    bool created = false;

    // False when there is no stream, when it does not open or when opening raises. The stream is
    // then dropped, so later callbacks find none.
    bool openStream() noexcept {
        bool open = false;
        pending.run([&] { open = stream && stream->tryOpen(); });
        if (!open) stream.reset();
        return open;
    }
    bool writeOut(size_t n) noexcept {
        return pending.run([&] { Pack::writeAllOrThrow(*stream, buffer, n, kPlace, __LINE__); });
    }
    // The reference goes even when closing fails, so this state does not try to close the stream a
    // second time.
    bool closeStream() noexcept {
        const bool ok = pending.run([&] { stream->close(); });
        stream.reset();
        return ok;
    }
};

struct CJPEGDecompressState : CJPEGCommon {
    jpeg_decompress_struct cinfo;
    jpeg_source_mgr src;
    jpeg_progress_mgr progress;
    shared_ptr<IInputStream> stream;
    JOCTET buffer[2048];
    bool created = false;
    JOCTET* profile = nullptr;  // assembled by the library (malloc)
    unsigned int profileLength = 0;

    ~CJPEGDecompressState() { dropProfile(); }
    // Can be called at any time and repeatedly, since free accepts null and the pointer is
    // cleared.
    void dropProfile() noexcept {
        std::free(profile);
        profile = nullptr;
        profileLength = 0;
    }
    // A read that fails counts as the end of the data; only the panic code
    // is kept to be raised again.
    size_t readSome() noexcept {
        // Stays 0 if the read raises. A negative count is also turned into 0, so srcFill has a
        // single end-of-data case.
        int32_t n = 0;
        pending.run([&] { n = stream ? stream->read(buffer, sizeof buffer) : 0; });
        pending.absorbUnlessPanic();
        return n > 0 ? size_t(n) : 0;
    }
    void skipStream(int64_t n) noexcept {
        pending.run([&] {
            if (stream) stream->skip(n);
        });
        pending.absorbUnlessPanic();
    }
};

namespace {

// The library requires that its error exit does not return. This jumps to the setjmp in guarded(),
// so it must run only while a guarded step is active.
void jpegErrorExit(j_common_ptr c) { longjmp(static_cast<CJPEGCommon*>(c->client_data)->recovery, 1); }
// Replaces the default that prints the library's messages to stderr.
void jpegSilent(j_common_ptr) {}

// Must come before the library object is created, because creation can already report an error
// through this manager.
void installErrors(CJPEGCommon& s) {
    jpeg_std_error(&s.err);
    s.err.error_exit = jpegErrorExit;
    s.err.output_message = jpegSilent;
}

// One step of library calls; false when the library failed. The error exit
// jumps back here, so neither this frame nor the step's may hold an object
// with a destructor.
template <class Step>
__attribute__((noinline)) bool guarded(CJPEGCommon& s, Step&& step) {
    // setjmp gives 0 on the direct call and 1 when jpegErrorExit jumps back. Each call overwrites
    // the one recovery point, so steps must not be nested.
    if (setjmp(s.recovery)) return false;
    step();
    return true;
}

// --- Destination manager ---------------------------------------------------------

CJPEGCompressState* compressState(j_compress_ptr c) {
    // client_data is a void pointer that was stored as CJPEGCommon*. It has to be read back as
    // that same type before the cast down to the full state.
    return static_cast<CJPEGCompressState*>(static_cast<CJPEGCommon*>(c->client_data));
}

// Called by the library from jpeg_start_compress, so the output stream is opened inside
// beginWriting.
void destInit(j_compress_ptr c) {
    CJPEGCompressState* s = compressState(c);
    s->dest.next_output_byte = s->buffer;
    s->dest.free_in_buffer = sizeof s->buffer;
    // Without a stream nothing could be written: fail now, not at the end.
    if (!s->openStream()) ERREXIT(c, JERR_FILE_WRITE);
}

boolean destEmpty(j_compress_ptr c) {
    CJPEGCompressState* s = compressState(c);
    if (!s->stream) {
        reportWarningMessage("KPL::kpl_empty_output_buffer", "No stream?");
        ERREXIT(c, JERR_FILE_WRITE);
    }
    // The whole buffer is written, not just the part up to next_output_byte: the library's
    // contract says to ignore its pointers in this callback.
    if (!s->writeOut(sizeof s->buffer)) {
        reportWarningMessage("KPL::kpl_empty_output_buffer", "Write failed!");
        ERREXIT(c, JERR_FILE_WRITE);
    }
    s->dest.next_output_byte = s->buffer;
    s->dest.free_in_buffer = sizeof s->buffer;
    return TRUE;
}

// Called from jpeg_finish_compress to write the tail and close the stream. For a file of 5000
// bytes, destEmpty has written 4096 and 904 remain for this call.
void destTerm(j_compress_ptr c) {
    CJPEGCompressState* s = compressState(c);
    if (!s->stream) {
        reportWarningMessage("KPL::kpl_term_destination", "No stream?");
        ERREXIT(c, JERR_FILE_WRITE);
    }
    const ptrdiff_t n = s->dest.next_output_byte - s->buffer;
    if (n < 0 || size_t(n) > sizeof s->buffer) {
        reportWarningMessage("KPL::kpl_term_destination", "Bad pointer in JPEG struct!");
        ERREXIT(c, JERR_FILE_WRITE);
    }
    if (n > 0 && !s->writeOut(size_t(n))) {
        reportWarningMessage("KPL::kpl_term_destination", "Write failed!");
        ERREXIT(c, JERR_FILE_WRITE);
    }
    s->dest.next_output_byte = s->buffer;
    s->dest.free_in_buffer = sizeof s->buffer;
    // A failed close counts as a failed write, so flush reports it instead of claiming a complete
    // file.
    if (!s->closeStream()) ERREXIT(c, JERR_FILE_WRITE);
}

// --- Source manager --------------------------------------------------------------

CJPEGDecompressState* decompressState(j_decompress_ptr c) {
    return static_cast<CJPEGDecompressState*>(static_cast<CJPEGCommon*>(c->client_data));
}

void srcInit(j_decompress_ptr c) {
    CJPEGDecompressState* s = decompressState(c);
    s->src.next_input_byte = s->buffer;
    // An empty buffer makes the library call srcFill for its first byte, so nothing is read from
    // the stream yet.
    s->src.bytes_in_buffer = 0;
}

// Returns TRUE in all cases, since FALSE would ask the library to suspend, and no caller here
// resumes a suspended step.
boolean srcFill(j_decompress_ptr c) {
    CJPEGDecompressState* s = decompressState(c);
    size_t n = s->readSome();
    if (n == 0) {
        // The data ended early: an end-of-image marker lets the library
        // finish the image with defined rows, as its own file sources do.
        s->buffer[0] = 0xFF;
        s->buffer[1] = JPEG_EOI;
        n = 2;
    }
    s->src.next_input_byte = s->buffer;
    s->src.bytes_in_buffer = n;
    return TRUE;
}

// A skip inside the buffer just moves the pointers. With 500 bytes buffered and a skip of 2000,
// the stream skips the other 1500 and the emptied buffer forces a refill. Zero and negative counts
// do nothing, as the library expects.
void srcSkip(j_decompress_ptr c, long count) {
    if (count <= 0) return;
    CJPEGDecompressState* s = decompressState(c);
    if (size_t(count) <= s->src.bytes_in_buffer) {
        s->src.next_input_byte += count;
        s->src.bytes_in_buffer -= size_t(count);
        return;
    }
    s->skipStream(int64_t(count) - int64_t(s->src.bytes_in_buffer));
    s->src.next_input_byte = s->buffer;
    s->src.bytes_in_buffer = 0;
}

// Nothing to release here: the decoder closes the stream in its destructor.
void srcTerm(j_decompress_ptr) {}

// The library calls this progress monitor again and again while it works, including while it
// absorbs the scans of a progressive file, so a long run of scans is cut off early.
void limitScans(j_common_ptr c) {
    auto* d = reinterpret_cast<j_decompress_ptr>(c);
    if (d->is_decompressor && d->input_scan_number > kMaxScans) ERREXIT1(d, JERR_BAD_SCAN_SCRIPT, d->input_scan_number);
}

// --- Big-endian helpers of the resolution segments -----------------------------------

void putU16(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
void putU32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// The low 32 bits of a non-negative whole number held in a double.
uint32_t low32(double v) {
    // Written as a negation so that NaN gives 0 as well.
    if (!(v >= 0)) return 0;
    // Reduced before the conversion, because a double beyond the integer's range has no defined
    // result. 4294967297.0 gives 1.
    return uint32_t(uint64_t(std::fmod(v, 4294967296.0)));
}

bool hasFraction(double v) { return std::fmod(v, 1.0) != 0.0; }

// A reader of a byte range that refuses every read outside it.
class CBoundedReader {
public:
    CBoundedReader(const uint8_t* begin, const uint8_t* end, bool littleEndian)
        : m_begin(begin), m_end(end), m_little(littleEndian) {}
    bool u16(uint64_t offset, uint32_t& v) const {
        if (!fits(offset, 2)) return false;
        const uint8_t* p = m_begin + offset;
        v = m_little ? uint32_t(p[0] | (p[1] << 8)) : uint32_t((p[0] << 8) | p[1]);
        return true;
    }
    bool u32(uint64_t offset, uint32_t& v) const {
        if (!fits(offset, 4)) return false;
        const uint8_t* p = m_begin + offset;
        v = m_little ? uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24
                     : uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
        return true;
    }

private:
    // Compares by subtraction, so a huge offset cannot wrap round. In a range of 20 bytes, 4 bytes
    // at offset 18 are refused because only 2 remain.
    bool fits(uint64_t offset, uint64_t n) const { return offset <= uint64_t(m_end - m_begin) && n <= uint64_t(m_end - m_begin) - offset; }
    const uint8_t* m_begin;
    const uint8_t* m_end;
    bool m_little;
};

}  // namespace

// --- Resolution segments -------------------------------------------------------------

void resolutionToRational(double value, uint32_t& numerator, uint32_t& denominator) {
    // Multiplies by ten until the fraction is gone: 72.5 becomes 725/10. The loop also stops when
    // the next numerator would pass 32 bits or the denominator reaches 1e9, and the rest is cut
    // off, so a third becomes 333333333/1000000000.
    double v = value;
    double num = std::trunc(value);
    double den = 1.0;
    for (;;) {
        if (v * 10.0 > 4294967295.0) break;
        if (!hasFraction(v)) break;
        den *= 10.0;
        v *= 10.0;
        num = std::trunc(v);
        if (den >= 1e9) break;
    }
    numerator = low32(num);
    denominator = low32(den);
}

// Lays out a fixed 74-byte segment: the 6-byte Exif prefix, a big-endian TIFF header at 6, a
// directory at 14 with three 12-byte entries from 16, a zero link at 52, and the two fractions at
// 58 and 66.
std::vector<uint8_t> makeExifResolutionSegment(double xResolution, double yResolution) {
    std::vector<uint8_t> s(74, 0);
    std::memcpy(s.data(), "Exif\0\0MM", 8);
    putU16(&s[8], 42);
    putU32(&s[10], 8);
    putU16(&s[14], 3);
    // Tag, type, count, then a value or an offset. Offsets count from the TIFF header at byte 6,
    // so 52 and 60 mean segment bytes 58 and 66.
    const uint32_t entries[3][4] = {{282, 5, 1, 52}, {283, 5, 1, 60}, {296, 3, 1, 0}};
    for (int i = 0; i < 3; ++i) {
        uint8_t* e = &s[16 + 12 * i];
        putU16(e, entries[i][0]);
        putU16(e + 2, entries[i][1]);
        putU32(e + 4, entries[i][2]);
        putU32(e + 8, entries[i][3]);
    }
    putU16(&s[48], 2);  // inches, in the value's first two bytes
    uint32_t num, den;
    resolutionToRational(xResolution, num, den);
    putU32(&s[58], num);
    putU32(&s[62], den);
    resolutionToRational(yResolution, num, den);
    putU32(&s[66], num);
    putU32(&s[70], den);
    return s;
}

// Gives the resolution in dots per inch. x and y are written only when the result is true.
bool readExifResolution(const uint8_t* data, int32_t length, double& x, double& y) {
    // 14 bytes are the 6-byte prefix and the 8-byte TIFF header, so the byte order mark can be
    // read without a further test.
    if (!data || length < 14) return false;
    // A non-empty value of this variable drops the checks of the prefix, the number 42 and the
    // entry types, and judges byte order by one letter. The range checks of the reader still
    // apply.
    const bool relaxed = !kplGetEnv("ORVO_JPEG_RELAXED_EXIF_VALIDATION").empty();
    if (!relaxed && std::memcmp(data, "Exif\0", 5) != 0) return false;
    const uint8_t* base = data + 6;
    bool little;
    if (relaxed) {
        little = base[0] == 'I';
    } else {
        if (base[0] == 'I' && base[1] == 'I') {
            little = true;
        } else if (base[0] == 'M' && base[1] == 'M') {
            little = false;
        } else {
            return false;
        }
    }
    // Offsets inside the segment count from the byte order mark, so the reader starts there and
    // not at the Exif prefix.
    const CBoundedReader r(base, data + length, little);
    uint32_t v = 0;
    if (!relaxed && (!r.u16(2, v) || v != 42)) return false;
    uint32_t directory = 0, count = 0;
    if (!r.u32(4, directory) || !r.u16(directory, count) || count == 0) return false;

    bool haveX = false, haveY = false;
    // Inches are assumed when the segment has no unit entry.
    uint32_t xOffset = 0, yOffset = 0, unit = 2;
    for (uint32_t i = 0; i < count; ++i) {
        // Computed in 64 bits, because a directory offset near the 32-bit limit would otherwise
        // wrap to a low address. With the directory at 8, entry 1 lies at 8 + 2 + 12 = 22.
        const uint64_t entry = uint64_t(directory) + 2 + 12ull * i;
        uint32_t tag = 0, type = 0;
        // A count larger than the data ends here at the first entry outside the range.
        if (!r.u16(entry, tag)) return false;
        if (tag != 282 && tag != 283 && tag != 296) continue;
        if (!relaxed) {
            if (!r.u16(entry + 2, type)) return false;
            if (type != (tag == 296 ? 3u : 5u)) return false;
        }
        if (tag == 296) {
            // A 16-bit value occupies the first two bytes of the four-byte value field in either
            // byte order.
            if (!r.u16(entry + 8, unit)) return false;
        } else if (!r.u32(entry + 8, tag == 282 ? xOffset : yOffset)) {
            return false;
        } else {
            (tag == 282 ? haveX : haveY) = true;
        }
    }
    // One axis is enough; the other then becomes 72 below.
    if (!haveX && !haveY) return false;
    if (unit != 2 && unit != 3) return false;
    auto value = [&](bool have, uint32_t offset, double& out) {
        if (!have) {
            out = 72;
            return true;
        }
        uint32_t num = 0, den = 0;
        // A zero denominator or an offset outside the data rejects the whole segment, including a
        // good value for the other axis.
        if (!r.u32(offset, num) || !r.u32(uint64_t(offset) + 4, den) || den == 0) return false;
        out = double(num) / double(den);
        // Values below 1 are replaced by 96 with no unit conversion. Others given per centimetre
        // are scaled: 118/1 becomes 299.72.
        if (out < 1) {
            out = 96;
        } else if (unit == 3) {
            out *= 2.54;
        }
        return true;
    };
    double rx, ry;
    if (!value(haveX, xOffset, rx) || !value(haveY, yOffset, ry)) return false;
    // Copied out after both axes have succeeded, so a failure on y leaves the caller's x as it
    // was.
    x = rx;
    y = ry;
    return true;
}

// Walks the resource blocks of each Photoshop segment until it meets the resolution block. A block
// is a 4-byte signature, a 2-byte id, a padded name, a 4-byte size and padded data. A block that
// overruns its segment ends that segment, and the search goes on with the next marker.
bool readPhotoshopResolution(const std::vector<CJPEGMarker>& markers, double& x, double& y) {
    static const char kSignature[] = "Photoshop 3.0";  // with its zero byte, 14 bytes
    for (const CJPEGMarker& m : markers) {
        if (m.code != 0xED || !m.data || m.length <= 14 || std::memcmp(m.data, kSignature, 14) != 0) continue;
        const uint8_t* p = m.data + 14;
        uint64_t remaining = m.length - 14;
        // More than 8 remaining bytes are needed before the id and the name length at p[4] to p[6]
        // may be read.
        while (remaining > 8 && std::memcmp(p, "8BIM", 4) == 0) {
            const uint32_t id = uint32_t(p[4]) << 8 | p[5];
            // An empty name takes 2 bytes, a two-letter name 4 and a three-letter name also 4.
            const uint64_t name = (1u + p[6] + 1u) & ~1ull;  // length byte and name, made even
            const uint64_t header = 10 + name;
            // Tested before the size field is read, because a long name could push that field past
            // the end of the segment.
            if (header > remaining - 4) break;
            const uint8_t* sizeField = p + 6 + name;
            const uint64_t size = uint64_t(sizeField[0]) << 24 | uint64_t(sizeField[1]) << 16 |
                                  uint64_t(sizeField[2]) << 8 | sizeField[3];
            // Odd data is followed by one padding byte. Five bytes of data under an empty name
            // make 12 + 5 + 1 = 18. The sum is 64-bit, so a size near the 32-bit limit cannot
            // wrap.
            const uint64_t total = header + size + (size & 1);
            if (total > remaining) break;
            if (id == 0x03ED) {
                // A resolution block of another size ends the whole search, with no look at later
                // markers.
                if (size != 16) return false;
                const uint8_t* d = sizeField + 4;
                // A 16.16 fixed-point number: the bytes 01 2C 00 00 give 300. Values under 0.5
                // become 96.
                auto fixed = [](const uint8_t* q) {
                    const double v = double(uint32_t(q[0]) << 24 | uint32_t(q[1]) << 16 | uint32_t(q[2]) << 8 | q[3]) / 65536.0;
                    return v < 0.5 ? 96.0 : v;
                };
                x = fixed(d);
                y = fixed(d + 8);
                return true;
            }
            p += total;
            remaining -= total;
        }
    }
    return false;
}

// Later sources override earlier ones: 96 by default, then the JFIF density, then Photoshop data,
// then the first Exif segment that can be read, which ends the walk. sawApp13 therefore tells of
// 0xED markers met before that segment.
void settleJPEGResolution(int densityUnit, uint16_t xDensity, uint16_t yDensity,
                          const std::vector<CJPEGMarker>& markers, double& x, double& y, bool& sawApp13) {
    x = y = 96;
    if (densityUnit == 1) {
        x = xDensity;
        y = yDensity;
    } else if (densityUnit == 2) {
        // Dots per centimetre become dots per inch: 100 gives 254.
        x = xDensity * 2.54;
        y = yDensity * 2.54;
    }
    sawApp13 = false;
    for (const CJPEGMarker& m : markers) {
        if (m.code == 0xE1) {
            double ex, ey;
            if (readExifResolution(m.data, int32_t(m.length), ex, ey)) {
                x = ex;
                y = ey;
                break;
            }
        } else if (m.code == 0xED) {
            double px, py;
            // Searches the full marker list, not just m, so the outcome is the same whichever 0xED
            // marker leads here.
            if (readPhotoshopResolution(markers, px, py)) {
                x = px;
                y = py;
            }
            sawApp13 = true;
        }
    }
    // A zero can come from the JFIF density. The Exif and Photoshop readers replace small values
    // themselves.
    if (x == 0) x = 96;
    if (y == 0) y = 96;
}

// --- Encoder ---------------------------------------------------------------------

void CJPEGImageEncoder::create(shared_ptr<IImageEncoder>& out, const shared_ptr<ISession>& session,
                               const shared_ptr<IOutputStream>& stream,
                               const shared_ptr<IDOMImageProperties>& properties) {
    make<CJPEGImageEncoder>(out, session, stream, properties, kPlace, __LINE__, "Could not create JPEG encoder");
}

void CJPEGImageEncoder::createFrameWriter(shared_ptr<IImageFrameWriter>& out) {
    CJPEGImageFrameWriterClassParams record;
    record.session = m_session;
    // The writer keeps this reference, so the encoder and its stream last as long as the writer
    // does.
    record.encoder = shared_ptr<CJPEGImageEncoder>(this);
    Pack::createObject<CJPEGImageFrameWriter>(out, record, KPL_ERR_IMAGE_DECODE, kPlace, __LINE__);
}

// --- Frame writer ----------------------------------------------------------------

CJPEGImageFrameWriter::CJPEGImageFrameWriter() : CFrameWriterBase(kPlace, 0, 8, 96.0) {}

// Closes the stream even if writing never began or flush was not called. A close that raises
// IKPLError ends as a warning, since a destructor must not throw.
CJPEGImageFrameWriter::~CJPEGImageFrameWriter() {
    if (m_encoder && m_encoder->getStream()) {
        try {
            m_encoder->getStream()->close();
        } catch (const IKPLError&) {
            reportWarningMessage("KPL::CJPEGImageFrameWriter::~CJPEGImageFrameWriter", "Failed to close the JPEG stream");
        }
    }
    destroyCompressor();
}

// Drops the stream, destroys the library object, then frees the state, in that order: cinfo lives
// inside the state. Destroying is done under guarded() too, so that a library error has a recovery
// point to jump to.
void CJPEGImageFrameWriter::destroyCompressor() noexcept {
    if (!m_jpeg) return;
    CJPEGCompressState& s = *m_jpeg;
    s.stream.reset();
    if (s.created) guarded(s, [&] { jpeg_destroy_compress(&s.cinfo); });
    s.created = false;
    m_jpeg.reset();
}

bool CJPEGImageFrameWriter::init(const CClassParams& record) {
    const auto* p = dynamic_cast<const CJPEGImageFrameWriterClassParams*>(&record);
    if (!p) return false;
    m_session = p->session;
    m_encoder = p->encoder;
    m_bpc = 8;
    return true;
}

void CJPEGImageFrameWriter::setExtraChannelType(int32_t kind) {
    if (kind != eImageExtraChannelNone)
        raise(KPL_ERR_ENCODER_PARAMETER, __LINE__, "No extra channels allowed for JPEG");
}

void CJPEGImageFrameWriter::setColorSpace(const shared_ptr<IDOMColorSpace>& space) {
    if (!space) raise(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    switch (space->getColorSpaceType()) {
        case eDOMColorSpaceDeviceRGB:
        case eDOMColorSpaceDeviceGray:
        case eDOMColorSpaceDeviceCMYK:
        case eDOMColorSpacesRGB:
        case eDOMColorSpacesGray: break;
        case eDOMColorSpaceICCBased: {
            const uint8_t n = space->getNumComponents();
            // These are the counts beginWriting can map to an input space: gray, RGB and CMYK.
            if (n != 1 && n != 3 && n != 4)
                raise(KPL_ERR_ENCODER_RANGE, __LINE__, "Unsupported number of components for a JPEG image!");
            break;
        }
        default: raise(KPL_ERR_ENCODER_RANGE, __LINE__, "Unsupported colour space for JPEG");
    }
    CFrameWriterBase::setColorSpace(space);
}

// Collects everything that can raise or needs a destructor first, then starts the library in one
// guarded step. m_jpeg is set only on success, so after a failure writeScanLine and flush refuse
// to run.
void CJPEGImageFrameWriter::beginWriting() {
    if (!m_encoder || !m_encoder->getStream()) raise(KPL_ERR_IMAGE_ENCODE, __LINE__);
    if (m_jpeg) raise(KPL_ERR_IMAGE_ENCODE, __LINE__, "JPEG writing has already begun");
    const uint32_t width = getWidth();
    const uint32_t height = getHeight();
    const shared_ptr<IDOMColorSpace> space = getColorSpace();
    J_COLOR_SPACE inputSpace;
    switch (m_components) {
        case 1: inputSpace = JCS_GRAYSCALE; break;
        case 3: inputSpace = JCS_RGB; break;
        case 4: inputSpace = JCS_CMYK; break;
        default: raise(KPL_ERR_IMAGE_ENCODE, __LINE__, "Invalid color space for JPEG encoding");
    }
    const int components = m_components;

    int quality = 75;
    int32_t asked = 0;
    // Out-of-range requests are clamped: -5 becomes 0 and 250 becomes 100. Without the property,
    // 75 stays.
    if (m_encoder->getProperties() && m_encoder->getProperties()->getInt(kplStr(ImagePropertyKeys::JpegQuality), asked))
        quality = asked < 0 ? 0 : (asked > 100 ? 100 : asked);
    // The JFIF density fields hold 16-bit whole numbers, so 72.5 is stored as 73.
    const UINT16 xDensity = UINT16(low32(std::floor(m_xres + 0.5)));
    const UINT16 yDensity = UINT16(low32(std::floor(m_yres + 0.5)));
    std::vector<uint8_t> exif;
    // Written only when rounding lost something: for 72.5 the Exif segment carries the exact
    // 725/10.
    if (hasFraction(m_xres) || hasFraction(m_yres)) exif = makeExifResolutionSegment(m_xres, m_yres);

    // The profile is read before the library starts, so that a failure leaves nothing half written.
    const int32_t type = space->getColorSpaceType();
    shared_ptr<IInputStream> profileStream;
    bool haveProfile = false;
    // Device spaces take neither branch and are written without a profile.
    if (type == eDOMColorSpacesGray || type == eDOMColorSpacesRGB) {
        IKPLClassFactory* factory = m_session ? m_session->getClassFactory() : nullptr;
        if (!factory) raise(KPL_ERR_IMAGE_ENCODE, __LINE__);
        haveProfile = PackColour::defaultProfile(factory, type, profileStream);
    } else if (type == eDOMColorSpaceICCBased) {
        haveProfile = PackColour::spaceProfile(space, profileStream);
    }
    CKPLBuffer profile;
    // A profile that was promised but cannot be read stops the write. Going on would give a file
    // whose colours have lost their definition.
    if (haveProfile && (!profileStream || !readStreamToBuffer(profileStream, profile, 0) || profile.empty()))
        raise(KPL_ERR_IMAGE_ENCODE, __LINE__);

    // Kept on the heap because cinfo holds pointers to err and dest in the same object. Moving the
    // unique_ptr into m_jpeg leaves those addresses as they are.
    auto state = std::make_unique<CJPEGCompressState>();
    CJPEGCompressState& s = *state;
    installErrors(s);
    s.cinfo.err = &s.err;
    s.cinfo.client_data = static_cast<CJPEGCommon*>(&s);
    s.stream = m_encoder->getStream();
    const bool ok = guarded(s, [&] {
        jpeg_create_compress(&s.cinfo);
        // Set inside the step, so that a failure in any later call of the step still gets the
        // object destroyed.
        s.created = true;
        s.dest.init_destination = destInit;
        s.dest.empty_output_buffer = destEmpty;
        s.dest.term_destination = destTerm;
        s.cinfo.dest = &s.dest;
        s.cinfo.image_width = width;
        s.cinfo.image_height = height;
        s.cinfo.input_components = components;
        s.cinfo.in_color_space = inputSpace;
        // Needs in_color_space to choose its defaults and resets the density fields, so it stands
        // between the two.
        jpeg_set_defaults(&s.cinfo);
        s.cinfo.density_unit = 1;
        s.cinfo.X_density = xDensity;
        s.cinfo.Y_density = yDensity;
        jpeg_set_quality(&s.cinfo, quality, TRUE);
        jpeg_start_compress(&s.cinfo, TRUE);
        // The library accepts extra markers only after jpeg_start_compress and before the first
        // row.
        if (!exif.empty()) jpeg_write_marker(&s.cinfo, JPEG_APP0 + 1, exif.data(), unsigned(exif.size()));
        if (!profile.empty()) jpeg_write_icc_profile(&s.cinfo, profile.data(), profile.length());
    });
    if (!ok) {
        if (s.created) guarded(s, [&] { jpeg_destroy_compress(&s.cinfo); });
        s.created = false;
        // If a stream callback kept an error, that one is raised. The general error below covers
        // failures of the library itself.
        s.pending.rethrow();
        raise(KPL_ERR_IMAGE_ENCODE, __LINE__);
    }
    m_jpeg = std::move(state);
    m_rowsWritten = 0;
}

void CJPEGImageFrameWriter::writeScanLine(const uint8_t* row) {
    if (!row) raise(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (!m_jpeg || m_finished) raise(KPL_ERR_IMAGE_ENCODE, __LINE__, "JPEG writeScanLine() invoked outside beginWriting() and flush()");
    if (m_rowsWritten >= m_height)
        raise(KPL_ERR_IMAGE_ENCODE, __LINE__, "JPEG writeScanLine() invoked after all scanlines already received");
    CJPEGCompressState& s = *m_jpeg;
    JDIMENSION written = 0;
    const bool ok = guarded(s, [&] {
        // The library's row type is not const, but compression only reads the samples.
        JSAMPROW rows[1] = {const_cast<JSAMPLE*>(row)};
        written = jpeg_write_scanlines(&s.cinfo, rows, 1);
    });
    if (!ok) {
        s.pending.rethrow();
        raise(KPL_ERR_IMAGE_DECODE, __LINE__);
    }
    if (written != 1) raise(KPL_ERR_IMAGE_DECODE, __LINE__);
    ++m_rowsWritten;
}

// Ends the file: through destTerm this writes the last bytes and closes the stream. The library
// fails here if fewer rows than the height were written. A second call after success does nothing.
void CJPEGImageFrameWriter::flush() {
    if (!m_jpeg) raise(KPL_ERR_IMAGE_ENCODE, __LINE__);
    if (m_finished) return;
    CJPEGCompressState& s = *m_jpeg;
    if (!guarded(s, [&] { jpeg_finish_compress(&s.cinfo); })) {
        s.pending.rethrow();
        raise(KPL_ERR_IMAGE_ENCODE, __LINE__);
    }
    m_finished = true;
}

// --- Decoder ---------------------------------------------------------------------

void CJPEGImageDecoder::create(shared_ptr<IImageDecoder>& out, IKPLClassFactory* factory,
                               const shared_ptr<IDOMImageProperties>& properties,
                               const shared_ptr<IInputStream>& stream) {
    CJPEGImageDecoderClassParams record;
    record.stream = stream;
    record.factory = factory;
    record.properties = properties;
    Pack::createObject<CJPEGImageDecoder>(out, record, KPL_ERR_IMAGE_DECODE, kPlace, __LINE__);
}

CJPEGImageDecoder::CJPEGImageDecoder() = default;

// The library object must be destroyed before the state that contains it goes away. Destroying it
// reads no input, so the stream may be closed first.
CJPEGImageDecoder::~CJPEGImageDecoder() {
    Pack::closeQuietly(m_stream);
    if (m_jpeg && m_jpeg->created) {
        CJPEGDecompressState& s = *m_jpeg;
        guarded(s, [&] { jpeg_destroy_decompress(&s.cinfo); });
    }
}

// Sets up the library and its source but reads no image data: the header is left to the frame
// reader. A second init on the same decoder is refused.
bool CJPEGImageDecoder::init(const CClassParams& record) {
    const auto* p = dynamic_cast<const CJPEGImageDecoderClassParams*>(&record);
    if (!p || m_jpeg || !p->stream) return false;
    m_stream = p->stream;
    m_factory = p->factory;
    m_properties = p->properties;
    m_stream->tryOpen();
    m_jpeg.reset(new (std::nothrow) CJPEGDecompressState());
    if (!m_jpeg) return false;
    CJPEGDecompressState& s = *m_jpeg;
    installErrors(s);
    s.cinfo.err = &s.err;
    s.cinfo.client_data = static_cast<CJPEGCommon*>(&s);
    if (!guarded(s, [&] { jpeg_create_decompress(&s.cinfo); })) return false;
    s.created = true;
    s.stream = m_stream;
    s.src.init_source = srcInit;
    s.src.fill_input_buffer = srcFill;
    s.src.skip_input_data = srcSkip;
    s.src.resync_to_restart = jpeg_resync_to_restart;
    s.src.term_source = srcTerm;
    s.cinfo.src = &s.src;
    // cinfo.mem is made by jpeg_create_decompress, so the limit can only be set after it.
    s.cinfo.mem->max_memory_to_use = kMaxDecoderMemory;
    s.progress.progress_monitor = limitScans;
    s.cinfo.progress = &s.progress;
    return true;
}

// The frame number is ignored. The reader holds a reference to this decoder, because it works
// directly on the decoder's library state.
void CJPEGImageDecoder::getFrame(shared_ptr<IImageFrame>& out, uint32_t) {
    CJPEGImageFrameReaderClassParams record;
    record.factory = m_factory;
    record.decoder = shared_ptr<CJPEGImageDecoder>(this);
    Pack::createObject<CJPEGImageFrameReader>(out, record, KPL_ERR_IMAGE_DECODE, kPlace, __LINE__);
}

// --- Frame reader ----------------------------------------------------------------

bool CJPEGImageFrameReader::init(const CClassParams& record) {
    const auto* p = dynamic_cast<const CJPEGImageFrameReaderClassParams*>(&record);
    if (!p || !p->decoder || m_decoder) return false;
    m_decoder = p->decoder;
    m_factory = p->factory;
    // An ordinary error while reading the file becomes a refusal; a panic goes on to the caller.
    try {
        return initFromFile();
    } catch (const IKPLError& e) {
        if (isPanic(e)) throw;
        return false;
    }
}

bool CJPEGImageFrameReader::initFromFile() {
    CJPEGDecompressState& s = m_decoder->state();
    int header = 0;
    boolean haveProfile = FALSE;
    s.dropProfile();
    const bool ok = guarded(s, [&] {
        // Markers are discarded unless saving is asked for before the header is read. APP1 carries
        // Exif, APP13 Photoshop data, and APP2 the profile pieces jpeg_read_icc_profile joins.
        jpeg_save_markers(&s.cinfo, JPEG_APP0 + 1, 65536);
        jpeg_save_markers(&s.cinfo, JPEG_APP0 + 13, 65535);
        jpeg_save_markers(&s.cinfo, JPEG_APP0 + 2, 65535);
        header = jpeg_read_header(&s.cinfo, TRUE);
        if (header != JPEG_HEADER_OK) return;
        haveProfile = jpeg_read_icc_profile(&s.cinfo, &s.profile, &s.profileLength);
        jpeg_start_decompress(&s.cinfo);
    });
    // A panic kept during a read outranks the result of the step, so it is raised first.
    s.pending.rethrow();
    if (!ok || header != JPEG_HEADER_OK) return false;

    m_width = s.cinfo.image_width;
    m_height = s.cinfo.image_height;
    // Known only after jpeg_start_decompress, which works out the output format.
    m_components = s.cinfo.output_components;
    uint32_t components;
    switch (s.cinfo.out_color_space) {
        case JCS_GRAYSCALE: components = 1; break;
        case JCS_RGB: components = 3; break;
        case JCS_CMYK: components = 4; break;
        default: reportWarningMessage(kReaderInit, "Unknown JPEG image colorspace"); return false;
    }
    // readScanLine and the CMYK inversion count on this many bytes per pixel, so a differing count
    // is refused.
    if (uint32_t(m_components) != components) return false;
    m_space = PackColour::deviceSpace(m_factory, components);
    if (!m_space) return false;

    std::vector<CJPEGMarker> markers;
    // The list entries point into the library's memory and are not copied. They are used right
    // below and not kept.
    for (jpeg_saved_marker_ptr m = s.cinfo.marker_list; m; m = m->next)
        markers.push_back(CJPEGMarker{uint8_t(m->marker), m->data, m->data_length});
    // Without a JFIF marker the density fields say nothing about the file, so unit 0 is passed and
    // 96 remains the starting value.
    settleJPEGResolution(s.cinfo.saw_JFIF_marker ? s.cinfo.density_unit : 0, s.cinfo.X_density, s.cinfo.Y_density,
                         markers, m_xres, m_yres, m_app13);

    // The properties work both ways: the Adobe transform and the APP13 flag are stored for the
    // caller, and the XPS flag is taken from it.
    if (const shared_ptr<IDOMImageProperties>& properties = m_decoder->getProperties()) {
        if (s.cinfo.saw_Adobe_marker) properties->setInt(kplStr(ImagePropertyKeys::ColorTransform), s.cinfo.Adobe_transform);
        properties->setBool(kplStr(ImagePropertyKeys::HasApp13), m_app13);
        bool xps = false;
        if (properties->getBool(kplStr(ImagePropertyKeys::XpsJpeg), xps)) m_xps = xps;
    }

    if (haveProfile && s.profile && s.profileLength > 0) {
        shared_ptr<IDOMICCProfile> profile = createInstance<IDOMICCProfile>(m_factory, DOMClassID::CDOMICCProfile);
        if (!profile) {
            reportWarningMessage(kReaderInit, "Could not create ICC profile!");
            return false;
        }
        shared_ptr<IInputStream> data =
            IInputStream::createFromMemory(m_factory, s.profile, int32_t(s.profileLength), true, false);
        if (!data) {
            reportWarningMessage(kReaderInit, "Could not create stream for embedded profile!");
            return false;
        }
        profile->setStream(data);
        m_profile = profile;
        // A profile that cannot serve the image is dropped, the image kept.
        shared_ptr<IDOMColorSpace> icc;
        try {
            IDOMColorSpaceICCBased::Data record;
            record.profile = profile;
            icc = createInstance<IDOMColorSpaceICCBased>(m_factory, DOMClassID::CDOMColorSpaceICCBased, &record);
        } catch (const IKPLError& e) {
            if (isPanic(e)) throw;
        }
        // A three-component profile in a gray image, for example, would not match the decoded
        // rows, so the device space stays.
        if (!icc || icc->getNumComponents() != m_space->getNumComponents()) {
            reportWarningMessage(kReaderInit, "JPEG profile corrupt ... ignoring profile");
        } else {
            m_space = icc;
        }
    }
    s.dropProfile();
    // Four-component samples are inverted when the XPS property asks for it, or when the file has
    // both an APP13 marker and an Adobe marker with transform 2. Either marker alone is not
    // enough.
    m_invertCMYK = m_components == 4 &&
                   (m_xps || (m_app13 && s.cinfo.saw_Adobe_marker && s.cinfo.Adobe_transform == 2));
    return true;
}

// Decodes the next row into the caller's buffer. Rows come in file order, and the position is held
// by the library.
void CJPEGImageFrameReader::readScanLine(uint8_t* buffer, uint64_t size) {
    if (!buffer) Pack::fail(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    if (size < getRawBytesPerRow())
        Pack::fail(KPL_ERR_GENERAL, kPlace, __LINE__,
                   "Buffer passed to readScanLine is not large enough for the image data");
    CJPEGDecompressState& s = m_decoder->state();
    bool past = false;
    const bool ok = guarded(s, [&] {
        // Tested here because the library only warns when asked for a row past the end, which
        // would leave the buffer unfilled without an error.
        if (s.cinfo.output_scanline >= s.cinfo.output_height) {
            past = true;
            return;
        }
        JSAMPROW rows[1] = {buffer};
        jpeg_read_scanlines(&s.cinfo, rows, 1);
    });
    s.pending.rethrow();
    if (!ok || past) Pack::fail(KPL_ERR_IMAGE_DECODE, kPlace, __LINE__);
    if (m_invertCMYK) {
        const uint64_t n = uint64_t(m_width) * 4;
        // Turns 0 into 255 and 200 into 55, in place, over width times 4 bytes; anything beyond
        // them in a larger buffer stays untouched.
        for (uint64_t i = 0; i < n; ++i) buffer[i] = uint8_t(255 - buffer[i]);
    }
}

}  // namespace KPL
