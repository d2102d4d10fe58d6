// The encoding filters: round trips through the decoders of this module and
// through independent decoders (zlib, libjpeg-turbo, libtiff), exact bytes
// where the encoding leaves no choice, and the parameter checks.
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <tiffio.h>
#include <unistd.h>
#include <zlib.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "filtertest.h"

using namespace ftest;

namespace {

// A writable file that keeps what reaches it.
struct Sink {
    Bytes bytes;
    // Tests switch this on in mid-use: from then on sinkFlush answers -2 and stores nothing, while
    // bytes keeps what arrived before.
    bool fail = false;
};
// The Sink is found through the stream's priv pointer. A call with null data or a count of zero
// appends nothing and still reports success (1), so a bare flush does not look like a failed
// write.
int sinkFlush(VmContext*, VmFile* f, const uint8_t* data, int32_t count) {
    auto* s = static_cast<Sink*>(f->stream->priv);
    if (s->fail) return -2;
    if (data && count > 0) s->bytes.append(reinterpret_cast<const char*>(data), size_t(count));
    return 1;
}
int sinkClose(VmContext*, VmFile*, int) { return 1; }
// The file borrows the Sink: priv is a plain pointer and sinkClose frees nothing, so the Sink has
// to outlive the file. The callers declare it on their stack ahead of the file. The returned value
// belongs to the caller, who gives it back with objRelease.
VmValue sinkFile(VmContext* ctx, Sink* s) {
    const VmValue f = fileNew(ctx, "", -1, FM_WRITE, 0);
    FileStream* st = vmFileOf(f)->stream;
    st->flush = sinkFlush;
    st->close = sinkClose;
    st->priv = s;
    return f;
}

// filterCreateEncode takes a system-name index, not text. Tables that hold filter names as strings
// come through here, while other tests pass SN_ constants directly.
int nameIndex(VmContext* ctx, const char* name) { return nameSystemIndex(ctx, nameFromCString(ctx, name)); }

// The bytes the encoder writes for data, given in pieces of `piece` bytes.
Bytes encode(FilterJob& job, const char* name, const Bytes& data, const std::string& params = "", size_t piece = 0) {
    VmContext* ctx = job.ctx;
    Sink sink;
    const VmValue target = sinkFile(ctx, &sink);
    // An empty parameter text passes the null value, not an empty dictionary, so the encoder runs
    // on its defaults.
    const VmValue p = params.empty() ? VM_NULL : job.eval(params);
    const VmValue f = filterCreateEncode(ctx, target, nameIndex(ctx, name), p);
    // The test's reference to the parameters ends here, before the first byte is written, so the
    // encoder cannot count on the caller to keep the dictionary for it. Releasing VM_NULL takes
    // the same path.
    objRelease(ctx, p);
    EXPECT_FALSE(vmIsCode(f)) << name << " " << params << ": " << int(f);
    // An error arrives as the value itself, so there is no filter to close or release in this
    // branch, just the target.
    if (vmIsCode(f)) {
        objRelease(ctx, target);
        return "";
    }
    // A piece of 0 means one write of everything. The + 1 keeps the step above zero for empty data
    // too, where the loop makes no write and the close alone produces the output. With 81 bytes
    // and a piece of 37 the writes are 37, 37 and 7 bytes.
    const size_t step = piece ? piece : data.size() + 1;
    for (size_t at = 0; at < data.size(); at += step) {
        const size_t n = std::min(step, data.size() - at);
        EXPECT_EQ(fileWriteBytes(ctx, f, reinterpret_cast<const uint8_t*>(data.data() + at), int32_t(n)), 0);
    }
    // The close has to come before sink.bytes is read, because the end marker is written by it:
    // RunLengthEncode on empty data gets no write at all and still has to give the byte 80.
    EXPECT_EQ(fileClose(ctx, vmFileOf(f), 0), 0) << name;
    objRelease(ctx, f);
    objRelease(ctx, target);
    return sink.bytes;
}

// Expects a clean end of data (-1) as well as returning the bytes, so a decoder that delivers the
// right bytes and then reports an error still fails. The parameters must be the ones used for
// encoding where they change the format, as EarlyChange and Predictor do.
Bytes decodeWhole(FilterJob& job, const char* name, const Bytes& data, const std::string& params = "") {
    const VmValue s = job.string(data);
    const Drained d = decodeFrom(job, s, name, params);
    objRelease(job.ctx, s);
    EXPECT_EQ(d.end, -1) << name << " " << params;
    return d.bytes;
}

// A linear congruential generator: the unsigned arithmetic wraps modulo 2^32, so a seed gives the
// same bytes on each run and platform. The result is taken from bit 13 upwards because the low
// bits of such a generator repeat after short periods. The alphabet bounds the values: 5 gives
// bytes 0 to 4, which compress, and 256 gives the full range. It must not be 0, being a divisor.
Bytes pseudoRandom(size_t n, uint32_t seed, int alphabet = 256) {
    Bytes b(n, '\0');
    uint32_t x = seed;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1664525u + 1013904223u;
        b[i] = char((x >> 13) % uint32_t(alphabet));
    }
    return b;
}

struct Input {
    const char* what;
    Bytes bytes;
};
// The run lengths 128 and 129 lie on both sides of the longest run that a single run-length code
// can carry. The short inputs also end in the middle of a row for most of the predictor settings,
// so an incomplete last row has to come back at its own length, without padding.
std::vector<Input> inputs() {
    return {
        {"empty", ""},
        {"one byte", "A"},
        {"run of 128", Bytes(128, 'x')},
        {"run of 129", Bytes(129, 'x')},
        {"run of 300 after a literal", "abc" + Bytes(300, '\0') + "d"},
        {"pairs inside a literal", "aabbccddeeffgghh"},
        {"incompressible", pseudoRandom(5000, 7)},
        {"text", "The quick brown fox jumps over the lazy dog; the quick brown fox again and again."},
        // Enough short strings over a small alphabet for LZW to widen its
        // codes to 12 bits and clear its table several times.
        {"long, small alphabet", pseudoRandom(120000, 3, 5)},
        {"long, incompressible", pseudoRandom(40000, 11)},
    };
}

TEST(Encode, RoundTripsThroughTheDecoders) {
    FilterJob job;
    // Encoder and decoder get the same parameter text, since a predictor can be undone only with
    // the same row layout. Several rows do not end on a byte: 21 columns of 1 bit take 3 bytes, 17
    // columns of 2 bits take 34 bits and so 5 bytes.
    const struct {
        const char* encoder;
        const char* decoder;
        const char* params;
    } kinds[] = {
        {"RunLengthEncode", "RunLengthDecode", ""},
        {"RunLengthEncode", "RunLengthDecode", "<< /RecordSize 5 >>"},
        {"LZWEncode", "LZWDecode", ""},
        {"LZWEncode", "LZWDecode", "<< /EarlyChange 0 >>"},
        {"FlateEncode", "FlateDecode", ""},
        {"ASCII85Encode", "ASCII85Decode", ""},
        {"ASCIIHexEncode", "ASCIIHexDecode", ""},
        {"FlateEncode", "FlateDecode", "<< /Predictor 2 /Colors 3 /Columns 7 /BitsPerComponent 8 >>"},
        {"LZWEncode", "LZWDecode", "<< /Predictor 2 /Colors 1 /Columns 9 /BitsPerComponent 16 >>"},
        {"LZWEncode", "LZWDecode", "<< /Predictor 2 /Colors 2 /Columns 13 /BitsPerComponent 4 >>"},
        {"FlateEncode", "FlateDecode", "<< /Predictor 2 /Colors 1 /Columns 21 /BitsPerComponent 1 >>"},
        {"FlateEncode", "FlateDecode", "<< /Predictor 10 /Colors 3 /Columns 5 >>"},
        {"FlateEncode", "FlateDecode", "<< /Predictor 11 /Colors 3 /Columns 5 >>"},
        {"FlateEncode", "FlateDecode", "<< /Predictor 12 /Colors 1 /Columns 33 >>"},
        {"LZWEncode", "LZWDecode", "<< /Predictor 13 /Colors 4 /Columns 6 >>"},
        {"FlateEncode", "FlateDecode", "<< /Predictor 14 /Colors 2 /Columns 10 /BitsPerComponent 16 >>"},
        {"FlateEncode", "FlateDecode", "<< /Predictor 15 /Colors 1 /Columns 17 /BitsPerComponent 2 >>"},
    };
    for (const auto& k : kinds)
        for (const Input& in : inputs()) {
            // Written whole and in odd pieces: the encoding must not depend on the writes.
            const Bytes whole = encode(job, k.encoder, in.bytes, k.params);
            // 37 is prime and no row length in the table divides it, so the writes end inside
            // rows, records and code groups. State kept between two writes is what this comparison
            // checks.
            EXPECT_EQ(hex(encode(job, k.encoder, in.bytes, k.params, 37)), hex(whole)) << k.encoder << " " << in.what;
            const Bytes back = decodeWhole(job, k.decoder, whole, k.params);
            // Compared as a bool so that a failure prints the two sizes and not up to 120000 raw
            // bytes.
            EXPECT_TRUE(back == in.bytes) << k.encoder << " " << k.params << " on " << in.what << ": "
                                          << back.size() << " bytes back of " << in.bytes.size();
        }
}

TEST(Encode, ExactBytes) {
    FilterJob job;
    // In the run-length cases a run of n is coded as 257 - n: 128 gives 81 and 2 gives ff. A
    // literal of n bytes starts with n - 1, so "abcd" starts with 03, and 80 ends the data.
    // Strings with a zero byte inside need an explicit length. Literals are split after an escape
    // such as \x03 because a following a to f would be read as more hex digits.
    const struct {
        const char* encoder;
        const char* params;
        Bytes in, out;
    } cases[] = {
        {"RunLengthEncode", "", Bytes(128, 'x'), "\x81x\x80"},
        {"RunLengthEncode", "", Bytes(129, 'x'), Bytes("\x81x\x00x\x80", 5)},
        {"RunLengthEncode", "", "abcd", Bytes("\x03" "abcd\x80")},
        {"RunLengthEncode", "", "", "\x80"},
        // A record boundary ends a run: TIFF rows are coded one by one.
        {"RunLengthEncode", "<< /RecordSize 2 >>", "aaaa", "\xff" "a" "\xff" "a" "\x80"},
        {"RunLengthEncode", "<< /RecordSize 3 >>", "abcabc", "\x02" "abc\x02" "abc\x80"},
        {"ASCIIHexEncode", "", "\x01\xab", "01ab>"},
        {"ASCIIHexEncode", "<< /EOD false >>", "\x01\xab", "01ab"},
        {"ASCII85Encode", "", Bytes(4, '\0') + "Man ", "z9jqo^~>"},
        {"ASCII85Encode", "", "Ma", "9jn~>"},
        {"ASCII85Encode", "<< /EOD false >>", "Ma", "9jn"},
        {"ASCII85Encode", "", "", "~>"},
        // Clear, 'A', end: the codes 256, 65, 257 in nine bits.
        {"LZWEncode", "", "A", "\x80\x10\x60\x20"},
    };
    // In the LZW case the 27 bits 100000000 001000001 100000001 are cut into bytes from the high
    // end, 80 10 60, and the last three bits are filled up with zeros to 20. Comparing as hex
    // keeps unprintable bytes readable in a failure.
    for (const auto& c : cases)
        EXPECT_EQ(hex(encode(job, c.encoder, c.in, c.params)), hex(c.out)) << c.encoder << " " << c.params;
}

// 1000 bytes become 2000 hex digits or about 1250 base-85 characters, so the encoder has to break
// lines to pass. The newline itself is not counted, and the last line is measured even if no
// newline follows it.
TEST(Encode, TextLinesStayShort) {
    FilterJob job;
    for (const char* name : {"ASCIIHexEncode", "ASCII85Encode"}) {
        const Bytes text = encode(job, name, pseudoRandom(1000, 5));
        size_t longest = 0, run = 0;
        for (char c : text) {
            run = c == '\n' ? 0 : run + 1;
            longest = std::max(longest, run);
        }
        EXPECT_LE(longest, 66u) << name;
    }
}

TEST(Encode, FlateIsReadByZlib) {
    FilterJob job;
    for (const Input& in : inputs()) {
        const Bytes z = encode(job, "FlateEncode", in.bytes);
        // The 16 spare bytes let a slightly too long result show up as a mismatch instead of a
        // full buffer, and give the empty input a real buffer. n goes in as the capacity and comes
        // back as the length produced.
        Bytes out(in.bytes.size() + 16, '\0');
        uLongf n = uLongf(out.size());
        // uncompress wants the complete zlib stream, header and Adler-32 checksum included, so
        // this checks the wrapping as well as the deflate data.
        ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(z.data()),
                             uLong(z.size())),
                  Z_OK)
            << in.what;
        out.resize(n);
        EXPECT_TRUE(out == in.bytes) << in.what;
    }
}

// Runners for the pieces of a Flate encoder: one that runs every task on a
// thread of its own, one that refuses, and one that keeps its tasks until the
// test ends (the encoder must then run each piece itself, in order).
std::vector<std::thread> gThreads;
// Returning true tells the encoder that the task was taken. The thread objects are kept in
// gThreads until encodeInPieces joins them.
bool threadRunner(void (*run)(void*), void* arg) {
    gThreads.emplace_back(run, arg);
    return true;
}
// False hands the task back: the encoder has to compress the piece itself and still produce the
// same bytes.
bool refusingRunner(void (*)(void*), void*) { return false; }
std::vector<std::pair<void (*)(void*), void*>> gHeld;
// Claims the task without running it, so an encoder that merely waited for its runner would hang.
// The task is run late, by encodeInPieces.
bool holdingRunner(void (*run)(void*), void* arg) {
    gHeld.emplace_back(run, arg);
    return true;
}

// The default step of 70001 exceeds the 40000-byte pieces used below, so one write can run over a
// cut. A step of 1234 does the opposite and fills a piece from many writes.
Bytes encodeInPieces(FilterJob& job, const Bytes& data, FlatePieceRunner runner, uint32_t pieceBytes,
                     const std::string& params = "", size_t step = 70001) {
    VmContext* ctx = job.ctx;
    Sink sink;
    const VmValue target = sinkFile(ctx, &sink);
    const VmValue p = params.empty() ? VM_NULL : job.eval(params);
    const VmValue f = filterCreateEncode(ctx, target, nameIndex(ctx, "FlateEncode"), p);
    objRelease(ctx, p);
    EXPECT_FALSE(vmIsCode(f));
    // This belongs between the creation and the first write; once a byte has been written the call
    // is refused with E_invalidaccess.
    EXPECT_EQ(filterFlateInPieces(f, runner, pieceBytes), 0);
    for (size_t at = 0; at < data.size(); at += step) {
        const size_t n = std::min(step, data.size() - at);
        EXPECT_EQ(fileWriteBytes(ctx, f, reinterpret_cast<const uint8_t*>(data.data() + at), int32_t(n)), 0);
    }
    EXPECT_EQ(fileClose(ctx, vmFileOf(f), 0), 0);
    objRelease(ctx, f);
    objRelease(ctx, target);
    // The threads have to be joined before the vector is cleared, as destroying a joinable
    // std::thread ends the program.
    for (std::thread& t : gThreads) t.join();
    gThreads.clear();
    // The held tasks run after the encoder was closed and released, so arg has to stay usable
    // beyond the encoder's life. The sink is read after this loop, so a late task that wrote its
    // piece a second time would spoil the comparison.
    for (auto& [run, arg] : gHeld) run(arg);
    gHeld.clear();
    return sink.bytes;
}

// The expected size only sizes the buffer, with 16 bytes to spare; the caller compares the
// contents.
Bytes inflated(const Bytes& z, size_t expected) {
    Bytes out(expected + 16, '\0');
    uLongf n = uLongf(out.size());
    EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(z.data()),
                         uLong(z.size())),
              Z_OK);
    out.resize(n);
    return out;
}

// Pieces give the same data back through zlib and this module's decoder, for
// every runner alike (the bytes depend on the piece size only), whatever the
// sizes of the writes and of the last piece; a piece matches across its cut
// (a repeated unit longer than nothing but the window before it).
TEST(Encode, FlateInPiecesDecodesToTheSameData) {
    FilterJob job;
    const uint32_t piece = 40000;
    // The unit of 30000 bytes fits in deflate's 32768-byte window, so a repetition can be matched
    // 30000 bytes back. The loop stops at 14 units, 420000 bytes, which makes 11 pieces of at most
    // 40000. A piece compressed without the data before it would have to store its first 30000
    // bytes almost uncompressed.
    Bytes unit = pseudoRandom(30000, 5), repeated;
    while (repeated.size() < 400000) repeated += unit;
    // The sizes 39999, 40000 and 40001 surround the piece size: a last piece one byte short, one
    // that ends exactly at the cut, and a second piece of a single byte.
    const std::vector<Input> cases = {
        {"empty", ""},
        {"one byte", "A"},
        {"less than a piece", pseudoRandom(39999, 2, 7)},
        {"exactly a piece", pseudoRandom(40000, 3, 7)},
        {"a piece and a byte", pseudoRandom(40001, 4, 7)},
        {"many pieces", pseudoRandom(1000003, 6, 11)},
        {"incompressible", pseudoRandom(300000, 8)},
        {"repeated across cuts", repeated},
    };
    for (const Input& in : cases) {
        // The threaded result is the reference. It is checked by two decoders; the other runners
        // then need only match it byte for byte.
        const Bytes threaded = encodeInPieces(job, in.bytes, threadRunner, piece);
        EXPECT_TRUE(inflated(threaded, in.bytes.size()) == in.bytes) << in.what;
        EXPECT_TRUE(decodeWhole(job, "FlateDecode", threaded) == in.bytes) << in.what;
        EXPECT_TRUE(encodeInPieces(job, in.bytes, refusingRunner, piece) == threaded) << in.what;
        EXPECT_TRUE(encodeInPieces(job, in.bytes, holdingRunner, piece, "", 1234) == threaded) << in.what;
    }
    // The window carries matches over the cuts: the repeated data packs as well as in one stream.
    const Bytes whole = encode(job, "FlateEncode", repeated);
    // 200 bytes is the allowance for ten cuts, about 20 bytes each. Losing the window at even one
    // cut would cost thousands.
    EXPECT_LT(encodeInPieces(job, repeated, threadRunner, piece).size(), whole.size() + 200);
    // With a predictor in front.
    const Bytes rows = pseudoRandom(21 * 3 * 5000, 9, 4);
    const std::string params = "<< /Predictor 12 /Colors 3 /Columns 21 >>";
    const Bytes z = encodeInPieces(job, rows, threadRunner, piece, params);
    EXPECT_TRUE(decodeWhole(job, "FlateDecode", z, params) == rows);
}

// The same Flate encoder goes through the refused calls and is then written and closed normally,
// so the test also shows that a refusal leaves it usable.
TEST(Encode, FlateInPiecesOnlyBeforeTheFirstByteOfAFlateEncoder) {
    FilterJob job;
    VmContext* ctx = job.ctx;
    Sink hexSink, flateSink;
    const VmValue hexTarget = sinkFile(ctx, &hexSink), flateTarget = sinkFile(ctx, &flateSink);
    const VmValue hex = filterCreateEncode(ctx, hexTarget, nameIndex(ctx, "ASCIIHexEncode"), VM_NULL);
    EXPECT_EQ(filterFlateInPieces(hex, threadRunner, 65536), E_typecheck);
    const VmValue flate = filterCreateEncode(ctx, flateTarget, nameIndex(ctx, "FlateEncode"), VM_NULL);
    EXPECT_EQ(filterFlateInPieces(flate, threadRunner, 1000), E_rangecheck);
    EXPECT_EQ(filterFlateInPieces(flate, nullptr, 65536), E_rangecheck);
    const uint8_t byte = 'x';
    EXPECT_EQ(fileWriteBytes(ctx, flate, &byte, 1), 0);
    // The arguments are acceptable here, unlike in the two calls before, so the byte already
    // written is what causes the error.
    EXPECT_EQ(filterFlateInPieces(flate, threadRunner, 65536), E_invalidaccess);
    EXPECT_EQ(fileClose(ctx, vmFileOf(flate), 0), 0);
    EXPECT_EQ(fileClose(ctx, vmFileOf(hex), 0), 0);
    EXPECT_TRUE(inflated(flateSink.bytes, 1) == "x");
    for (VmValue v : {flate, hex, flateTarget, hexTarget}) objRelease(ctx, v);
}

// One target serves the whole table: a refused creation must leave it fit for the next case. The
// errors come back in the returned value, which is why the codes are compared as VmValue.
TEST(Encode, ParametersAndTargets) {
    FilterJob job;
    VmContext* ctx = job.ctx;
    Sink sink;
    const VmValue target = sinkFile(ctx, &sink);
    // The decoder names are valid filters but not encoders. DCTEncode has no defaults for its
    // dimensions, so leaving out Columns is a range error. Sampling factors of 4 by 1 for three
    // components make 12 blocks a unit, above the 10 that JPEG allows in an interleaved scan.
    const struct {
        const char* name;
        const char* params;
        int error;
    } cases[] = {
        {"FlateDecode", "", E_rangecheck},
        {"SubFileDecode", "", E_rangecheck},
        {"RunLengthEncode", "<< /RecordSize -1 >>", E_rangecheck},
        {"LZWEncode", "<< /Predictor 3 >>", E_rangecheck},
        {"FlateEncode", "<< /Predictor 2 /BitsPerComponent 3 >>", E_rangecheck},
        {"FlateEncode", "<< /Columns (x) >>", E_typecheck},
        {"CCITTFaxEncode", "<< /Columns 0 >>", E_rangecheck},
        {"CCITTFaxEncode", "<< /BlackIs1 1 >>", E_typecheck},
        {"DCTEncode", "<< /Columns 8 /Rows 8 /Colors 2 >>", E_rangecheck},
        {"DCTEncode", "<< /Rows 8 /Colors 1 >>", E_rangecheck},
        {"DCTEncode", "<< /Columns 8 /Rows 8 /Colors 3 /HSamples [4 4 4] /VSamples [1 1 1] >>", E_rangecheck},
        {"DCTEncode", "<< /Columns 8 /Rows 8 /Colors 1 /QFactor 0 >>", E_rangecheck},
        {"ASCIIHexEncode", "<< /EOD 1 >>", E_typecheck},
    };
    for (const auto& c : cases) {
        const VmValue p = *c.params ? job.eval(c.params) : VM_NULL;
        EXPECT_EQ(filterCreateEncode(ctx, target, nameIndex(ctx, c.name), p), VmValue(c.error)) << c.name << " " << c.params;
        objRelease(ctx, p);
    }
    // A file that cannot be written is no target.
    const VmValue str = job.string("abc");
    const VmValue readOnly = fileOpenString(ctx, vmStr(str), 0);
    // Two different refusals: a file without write access is E_invalidaccess, a value that is no
    // file at all is E_typecheck.
    EXPECT_EQ(filterCreateEncode(ctx, readOnly, SN_ASCIIHexEncode, VM_NULL), VmValue(E_invalidaccess));
    EXPECT_EQ(filterCreateEncode(ctx, str, SN_ASCIIHexEncode, VM_NULL), VmValue(E_typecheck));
    objRelease(ctx, readOnly);
    objRelease(ctx, str);

    // A target that fails makes the close fail, not a silent short file.
    const VmValue f = filterCreateEncode(ctx, target, SN_FlateEncode, VM_NULL);
    ASSERT_FALSE(vmIsCode(f));
    const Bytes data = pseudoRandom(20000, 9);
    // Switched on after the creation, so that the filter exists and the failure falls on its
    // output.
    sink.fail = true;
    const int w = fileWriteBytes(ctx, f, reinterpret_cast<const uint8_t*>(data.data()), int32_t(data.size()));
    const int c = fileClose(ctx, vmFileOf(f), 0);
    // Either call may report the failure, because it depends on how much output the encoder holds
    // back before it reaches the target.
    EXPECT_TRUE(w != 0 || c != 0);
    objRelease(ctx, f);
    objRelease(ctx, target);
}

// --- Fax ------------------------------------------------------------------------------------------

// A 1-bit page (1 black) with runs of many lengths, including ones past the
// longest make-up code, vertical edges and isolated pixels.
struct Bitmap {
    // Rows are packed from the high bit down and start on a byte boundary. Pixel 10 of a row is in
    // byte 1 at shift 7 - 2 = 5. set can only blacken a pixel; faxPage clears bits by hand where
    // it needs to.
    int32_t width, height;
    Bytes bits;
    int32_t rowBytes() const { return (width + 7) / 8; }
    bool get(int32_t x, int32_t y) const { return (uint8_t(bits[size_t(y) * rowBytes() + x / 8]) >> (7 - x % 8)) & 1; }
    void set(int32_t x, int32_t y) { bits[size_t(y) * rowBytes() + x / 8] |= char(0x80 >> (x % 8)); }
};
// With `alternating`, some rows alternate single pixels across the whole width
// (libtiff's one-dimensional decoder cannot hold that many runs in a row).
Bitmap faxPage(int32_t width, int32_t height, uint32_t seed, bool alternating = true) {
    // Starting from zeros leaves the page white, including the unused bits after the width in a
    // row's last byte, which the drawing below does not touch.
    Bitmap b{width, height, Bytes(size_t((width + 7) / 8) * height, '\0')};
    uint32_t x = seed;
    for (int32_t y = 0; y < height; ++y) {
        int32_t at = 0;
        bool black = (y % 5) == 3;
        while (at < width) {
            x = x * 1664525u + 1013904223u;
            // Every fourth row draws runs of up to 2999 pixels, past the 2560 of the longest
            // make-up code; the others stay below 90.
            int32_t run = int32_t((x >> 8) % (y % 4 == 0 ? 3000u : 90u));
            if (y % 7 == 2 && (alternating || at < width / 3)) run = 1;
            for (int32_t i = at; i < at + run && i < width; ++i)
                if (black) b.set(i, y);
            // A run of 0 still moves on by one pixel, which stays white, before the colour
            // changes.
            at += run + (run == 0);
            black = !black;
        }
        // Rows repeating the one above with edges moved by 0 to 3 pixels (vertical modes).
        if (y % 3 == 1 && y > 0)
            for (int32_t i = 0; i < width; ++i) {
                // Taking the pixel y % 4 places to the right moves an edge left by that much: in
                // row 7 the shift is 3, so an edge at 100 in row 6 lands at 97. The last column is
                // the limit. Both branches write, because the row was already drawn above and its
                // old pixels have to go.
                const int32_t from = std::min(width - 1, i + int32_t(y % 4));
                if (b.get(from, y - 1)) b.set(i, y);
                else b.bits[size_t(y) * b.rowBytes() + i / 8] &= char(~(0x80 >> (i % 8)));
            }
    }
    return b;
}

Bytes invert(Bytes b) {
    for (char& c : b) c = char(~uint8_t(c));
    return b;
}

TEST(Encode, FaxRoundTrips) {
    FilterJob job;
    const struct {
        int32_t width, height;
    } pages[] = {{1, 3}, {7, 5}, {64, 9}, {1728, 40}, {5000, 12}};
    // K selects the scheme: 0 codes each row by itself, a negative value is Group 4, a positive
    // one mixes both kinds of row. Without an end-of-block code the decoder has to stop by Rows,
    // which the parameters below supply.
    const char* kinds[] = {
        "/K 0 /EndOfLine true", "/K 0", "/K -1", "/K -1 /EndOfBlock false", "/K 2 /EndOfLine true",
        "/K 3", "/K 0 /EndOfLine true /EndOfBlock false",
    };
    for (const auto& pg : pages)
        for (const char* k : kinds)
            for (const bool blackIs1 : {true, false}) {
                const Bitmap b = faxPage(pg.width, pg.height, uint32_t(pg.width));
                const std::string params = "<< " + std::string(k) + " /Columns " + std::to_string(pg.width) +
                                           " /Rows " + std::to_string(pg.height) +
                                           (blackIs1 ? " /BlackIs1 true" : "") + " >>";
                // The unused bits at the end of a row are part of the comparison. They are white
                // in both polarities, 0 with BlackIs1 and 1 after the inversion, so the decoder
                // has to fill them with white too.
                const Bytes rows = blackIs1 ? b.bits : invert(b.bits);
                const Bytes coded = encode(job, "CCITTFaxEncode", rows, params);
                EXPECT_TRUE(decodeWhole(job, "CCITTFaxDecode", coded, params) == rows) << params;
            }
}

// --- libtiff as the independent reader ------------------------------------------------------------

struct TiffTag {
    uint16_t tag;
    uint32_t value;
};
// A one-strip little-endian TIFF holding the strip as given.
Bytes tiffFile(int32_t width, int32_t height, int bits, int samples, int compression, int photometric,
               const Bytes& strip, std::vector<TiffTag> extra = {}) {
    // Tag 273, the strip's offset, stays 0 here because it depends on the final number of tags; it
    // is filled in while the entries are written.
    std::vector<TiffTag> tags = {{256, uint32_t(width)},      {257, uint32_t(height)}, {258, uint32_t(bits)},
                                 {259, uint32_t(compression)}, {262, uint32_t(photometric)}, {273, 0},
                                 {277, uint32_t(samples)},    {278, uint32_t(height)}, {279, uint32_t(strip.size())}};
    tags.insert(tags.end(), extra.begin(), extra.end());
    // TIFF wants the entries of a directory in ascending tag order, and the extra tags were
    // appended at the end.
    std::sort(tags.begin(), tags.end(), [](const TiffTag& a, const TiffTag& b) { return a.tag < b.tag; });
    Bytes f = "II*";
    // Appended separately, as a zero inside the literal would end it. Together with the '*' it
    // forms the number 42 in little-endian order.
    f += '\0';
    auto u16 = [&](uint32_t v) { f += char(v & 255); f += char(v >> 8 & 255); };
    auto u32 = [&](uint32_t v) { u16(v & 0xffff); u16(v >> 16); };
    u32(8);
    // The header takes 8 bytes, the entry count 2, each entry 12 and the link to a next directory
    // 4. Nine tags put the strip at 122, a tenth moves it to 134.
    const uint32_t dataAt = uint32_t(8 + 2 + tags.size() * 12 + 4);
    u16(uint32_t(tags.size()));
    for (const TiffTag& t : tags) {
        // Dimensions, offsets and byte counts are written as LONG (4), the rest as SHORT (3). In
        // little-endian order a SHORT occupies the first two bytes of the four-byte value field,
        // so u32 below serves both types.
        const bool isShort = t.tag != 256 && t.tag != 257 && t.tag != 273 && t.tag != 278 && t.tag != 279;
        u16(t.tag);
        u16(isShort ? 3 : 4);
        u32(1);
        if (t.tag == 258 && samples > 1) {
            // Every sample of the same depth: libtiff takes one value as it reads.
        }
        u32(t.tag == 273 ? dataAt : t.value);
    }
    u32(0);
    return f + strip;
}

// The rows libtiff reads from a file of those bytes.
Bytes libtiffRows(const Bytes& file) {
    // A writable array, because mkstemp replaces the X's in place and the completed name is used
    // again for opening and for removing the file.
    char name[] = "/tmp/encodetiffXXXXXX";
    const int fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, file.data(), file.size()), ssize_t(file.size()));
    close(fd);
    TIFFSetWarningHandler(nullptr);
    Bytes rows;
    if (TIFF* t = TIFFOpen(name, "r")) {
        uint32_t height = 0;
        TIFFGetField(t, TIFFTAG_IMAGELENGTH, &height);
        const tmsize_t line = TIFFScanlineSize(t);
        Bytes row(size_t(line), '\0');
        for (uint32_t y = 0; y < height; ++y) {
            if (TIFFReadScanline(t, row.data(), y, 0) < 0) {
                // The failure is recorded in the returned rows, so the caller's comparison fails
                // without a separate error path. The file is still closed and removed.
                rows += "<error>";
                break;
            }
            rows += row;
        }
        TIFFClose(t);
    } else {
        rows = "<not opened>";
    }
    unlink(name);
    return rows;
}

TEST(Encode, LibtiffReadsPackBitsLzwAndFax) {
    FilterJob job;
    // PackBits and LZW over 8-bit rows: runs, literals and a long incompressible stretch.
    const int32_t w = 301, h = 40;
    Bytes gray;
    // Every third row is one long run. Of the others, odd rows draw on 4 values and even rows on
    // all 256, so runs and literals alternate within the strip.
    for (int32_t y = 0; y < h; ++y)
        gray += y % 3 == 0 ? Bytes(size_t(w), char(y)) : pseudoRandom(size_t(w), uint32_t(y), y % 2 ? 4 : 256);
    // The record is one row wide because TIFF readers unpack PackBits row by row, and a run across
    // the boundary would not fit.
    const std::string record = "<< /RecordSize " + std::to_string(w) + " >>";
    EXPECT_TRUE(libtiffRows(tiffFile(w, h, 8, 1, 32773, 1, encode(job, "RunLengthEncode", gray, record))) == gray);
    EXPECT_TRUE(libtiffRows(tiffFile(w, h, 8, 1, 5, 1, encode(job, "LZWEncode", gray))) == gray);
    const Bytes big = pseudoRandom(size_t(w) * 400, 2, 6);  // past several table resets
    EXPECT_TRUE(libtiffRows(tiffFile(w, 400, 8, 1, 5, 1, encode(job, "LZWEncode", big))) == big);

    // Group 3 with EOLs and Group 4, 1 black (WhiteIsZero).
    for (const int32_t width : {1, 13, 1728, 4000}) {
        const Bitmap b = faxPage(width, 30, 17, false);
        const std::string cols = " /Columns " + std::to_string(width) + " /BlackIs1 true >>";
        const Bytes g3 = encode(job, "CCITTFaxEncode", b.bits, "<< /K 0 /EndOfLine true" + cols);
        // Compression 3 is Group 3, and tag 292 with the value 0 declares one-dimensional coding,
        // which matches /K 0. Photometric 0 makes a 0 bit white, as BlackIs1 does, so the rows
        // compare without inversion.
        EXPECT_TRUE(libtiffRows(tiffFile(width, 30, 1, 1, 3, 0, g3, {{292, 0}})) == b.bits) << "G3 " << width;
        const Bytes g4 = encode(job, "CCITTFaxEncode", b.bits, "<< /K -1" + cols);
        EXPECT_TRUE(libtiffRows(tiffFile(width, 30, 1, 1, 4, 0, g4)) == b.bits) << "G4 " << width;
    }
}

// --- DCT ------------------------------------------------------------------------------------------

// A smooth picture with an edge, n samples a pixel.
Bytes picture(int32_t w, int32_t h, int n) {
    Bytes b;
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            for (int c = 0; c < n; ++c) {
                // The largest value is 30 + 150 + 60 + 3 * 5 = 255 for four samples, so nothing
                // wraps on the way to a byte. The std::max calls avoid a division by zero for a
                // picture one pixel wide or high.
                int v = 30 + x * 150 / std::max(1, w - 1) + y * 60 / std::max(1, h - 1) + c * 5;
                if (x > w / 2 && y > h / 3) v = 255 - v / 2;
                b += char(v);
            }
    return b;
}

// Pictures of different sizes, or empty ones, score 0 and so fail a minimum; identical ones score
// 99, as the formula would divide by zero. The 30 used below stands for a mean squared error of
// about 65, or roughly 8 levels a sample.
double psnr(const Bytes& a, const Bytes& b) {
    if (a.size() != b.size() || a.empty()) return 0;
    double se = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        const double d = double(uint8_t(a[i])) - double(uint8_t(b[i]));
        se += d * d;
    }
    return se == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / (se / double(a.size())));
}

struct Decoded {
    int32_t width = 0, height = 0, components = 0;
    Bytes samples;
};
Decoded libjpegDecode(const Bytes& jpeg) {
    Decoded d;
    jpeg_decompress_struct c{};
    jpeg_error_mgr err{};
    c.err = jpeg_std_error(&err);
    jpeg_create_decompress(&c);
    jpeg_mem_src(&c, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size());
    if (jpeg_read_header(&c, TRUE) == JPEG_HEADER_OK) {
        jpeg_start_decompress(&c);
        // The output dimensions and component count are set by jpeg_start_decompress, so they are
        // read after it.
        d.width = int32_t(c.output_width);
        d.height = int32_t(c.output_height);
        d.components = c.output_components;
        Bytes row(size_t(d.width) * size_t(d.components), '\0');
        // jpeg_read_scanlines advances output_scanline, which ends the loop;
        // jpeg_finish_decompress then needs all the rows to have been read.
        while (c.output_scanline < c.output_height) {
            JSAMPROW r[1] = {reinterpret_cast<JSAMPROW>(row.data())};
            jpeg_read_scanlines(&c, r, 1);
            d.samples += row;
        }
        jpeg_finish_decompress(&c);
    }
    jpeg_destroy_decompress(&c);
    return d;
}

TEST(Encode, DctIsReadByLibjpegAndTheDecoder) {
    FilterJob job;
    const struct {
        int32_t w, h;
        int colors;
        const char* extra;
    } cases[] = {
        {64, 48, 1, ""},
        {65, 33, 3, ""},
        {40, 40, 3, "/ColorTransform 0"},
        {31, 17, 4, ""},
        {31, 17, 4, "/ColorTransform 1"},
        {48, 32, 3, "/HSamples [2 1 1] /VSamples [2 1 1]"},
        {48, 32, 1, "/QFactor 0.25"},
    };
    for (const auto& c : cases) {
        const std::string params = "<< /Columns " + std::to_string(c.w) + " /Rows " + std::to_string(c.h) +
                                   " /Colors " + std::to_string(c.colors) + " " + c.extra + " >>";
        const Bytes pic = picture(c.w, c.h, c.colors);
        const Bytes jpeg = encode(job, "DCTEncode", pic, params, 100);
        const Decoded d = libjpegDecode(jpeg);
        EXPECT_EQ(d.width, c.w) << params;
        EXPECT_EQ(d.height, c.h) << params;
        EXPECT_EQ(d.components, c.colors) << params;
        EXPECT_GE(psnr(d.samples, pic), 30.0) << params;
        // No parameters are passed: size, components and colour transform have to come from the
        // JPEG data. The samples must equal libjpeg's exactly, while the original picture has to
        // be met only approximately.
        const Bytes back = decodeWhole(job, "DCTDecode", jpeg);
        EXPECT_TRUE(back == d.samples) << params << ": the decoder and libjpeg differ";
    }
    // A higher QFactor means coarser quantisation and fewer bytes.
    const Bytes pic = picture(64, 64, 1);
    EXPECT_LT(encode(job, "DCTEncode", pic, "<< /Columns 64 /Rows 64 /Colors 1 /QFactor 4 >>").size(),
              encode(job, "DCTEncode", pic, "<< /Columns 64 /Rows 64 /Colors 1 /QFactor 0.1 >>").size());
}

TEST(Encode, DctMissingRowsFailTheClose) {
    FilterJob job;
    VmContext* ctx = job.ctx;
    Sink sink;
    const VmValue target = sinkFile(ctx, &sink);
    const VmValue p = job.eval("<< /Columns 8 /Rows 8 /Colors 1 >>");
    const VmValue f = filterCreateEncode(ctx, target, SN_DCTEncode, p);
    ASSERT_FALSE(vmIsCode(f));
    // 32 bytes are four of the eight rows declared.
    const Bytes half(32, 'x');
    EXPECT_EQ(fileWriteBytes(ctx, f, reinterpret_cast<const uint8_t*>(half.data()), 32), 0);
    EXPECT_NE(fileClose(ctx, vmFileOf(f), 0), 0);
    ASSERT_GT(sink.bytes.size(), 100u);
    EXPECT_EQ(libjpegDecode(sink.bytes).height, 8);  // still a complete JPEG
    objRelease(ctx, f);
    objRelease(ctx, p);
    objRelease(ctx, target);
}

TEST(MaskSetBitRange, Cases) {
    // The range includes from and excludes to, counting from the high bit of the first byte: 3 to
    // 5 sets bits 3 and 4, 10 + 08 = 18 in hex. 7 to 9 crosses into the second byte and gives 01
    // 80. An empty or reversed range, as 9 to 8, changes nothing.
    const struct {
        int32_t from, to;
        int set;
        const char* before;
        const char* after;
    } cases[] = {
        {0, 0, 1, "0000", "0000"},   {0, 1, 1, "0000", "8000"},   {3, 5, 1, "0000", "1800"},
        {7, 9, 1, "0000", "0180"},   {0, 16, 1, "0000", "ffff"},  {4, 12, 0, "ffff", "f00f"},
        {1, 15, 0, "ffff", "8001"},  {9, 8, 1, "0000", "0000"},   {8, 16, 1, "0000", "00ff"},
    };
    for (const auto& c : cases) {
        Bytes row(2, '\0');
        for (int i = 0; i < 2; ++i) row[size_t(i)] = char(std::stoi(std::string(c.before + 2 * i, 2), nullptr, 16));
        maskSetBitRange(reinterpret_cast<uint8_t*>(row.data()), c.from, c.to, c.set);
        EXPECT_EQ(hex(row), c.after) << c.from << ".." << c.to;
    }
}

}  // namespace
