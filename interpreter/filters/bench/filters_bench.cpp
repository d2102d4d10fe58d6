// Decoding speed of the filters, in bytes of output per second: Flate with
// and without a PNG predictor, LZW, ASCIIHex and DCT, each read to its end
// through the file layer as the interpreter's readers do; and JPXDecode on a
// 2000 x 2000 RGB code stream beside OpenJPEG's own decode of it (the
// filter's packing is the difference); and CCITTFaxDecode on a 300 dpi A4
// text page (FreeType's glyphs) in G4 and in G3 two-dimensional form,
// beside libtiff's decoding of the same data from the TIFF tiffcp made, in
// pages per second.
#include <benchmark/benchmark.h>
#include <jpeglib.h>
#include <openjpeg.h>
#include <tiffio.h>
#include <zlib.h>

#include <cstring>

#include <cstdlib>
#include <string>

#include "faxfixtures.h"
#include "filters.h"
#include "jpxfixtures.h"
#include "testbytes.h"
#include "vmembed.h"

namespace {

// One VM serves all the benchmarks: the static is filled by the first call, and later calls return
// the same context. Callers fetch it before their timing loops, so the start-up is not measured.
VmContext* context() {
    static VmContext* ctx = [] {
        filterInstall();
        VmInitParams p{};
        vmInitialise(&p);
        VmContext* c = vmCreateContext(nullptr, nullptr, nullptr);
        static const IODevice none[] = {{nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr}};
        vmStart(c, none);
        return c;
    }();
    return ctx;
}

// Appends whole lines until there are at least n bytes, then cuts to exactly n, so the last line
// may be broken off. The y coordinate cycles through 50 values, from 700 down to 700 - 49 * 14 =
// 14.
std::string pageLike(size_t n) {
    std::string s;
    for (int i = 0; s.size() < n; ++i)
        s += "BT /F1 12 Tf 72 " + std::to_string(700 - i % 50 * 14) + " Td (line " + std::to_string(i) + ") Tj ET\n";
    s.resize(n);
    return s;
}

std::string deflated(const std::string& in) {
    // n goes in as the capacity of out and comes back as the compressed length. compressBound
    // gives the worst case, so compress2 cannot run out of room, and the resize then drops the
    // unused tail.
    uLongf n = compressBound(uLong(in.size()));
    std::string out(n, '\0');
    compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(in.data()), uLong(in.size()), 6);
    out.resize(n);
    return out;
}

std::string jpeg(int width, int height) {
    jpeg_compress_struct c{};
    jpeg_error_mgr err{};
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    // With a null buffer and size 0, jpeg_mem_dest allocates the memory itself. Both variables
    // hold the final result only after jpeg_finish_compress, and the buffer stays the caller's to
    // free, since jpeg_destroy_compress leaves it alone.
    unsigned char* mem = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &mem, &size);
    c.image_width = JDIMENSION(width);
    c.image_height = JDIMENSION(height);
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    // The defaults depend on in_color_space, so that field has to be set before this call.
    jpeg_set_defaults(&c);
    jpeg_start_compress(&c, TRUE);
    std::string row(size_t(width) * 3, '\0');
    while (c.next_scanline < c.image_height) {
        for (size_t i = 0; i < row.size(); ++i) row[i] = char((i * 5 + c.next_scanline * 3) & 0xFF);
        JSAMPROW r = reinterpret_cast<JSAMPROW>(row.data());
        jpeg_write_scanlines(&c, &r, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    std::string out(reinterpret_cast<char*>(mem), size);
    std::free(mem);
    return out;
}

// Reads a filter over the data to its end; the bytes it delivered.
int64_t decodeOnce(VmContext* ctx, const std::string& data, int name, VmValue params) {
    VmString* s = vmNewStringFrom(ctx, data.data(), data.size(), 0);
    const VmValue f = filterCreate(ctx, vmVal(s), name, params);
    int64_t total = 0;
    // When no filter could be made the function returns 0, so a caller that compares totals sees
    // the failure.
    if (!vmIsCode(f)) {
        FileStream* st = vmFileOf(f)->stream;
        // Setting avail to 0 marks the buffer as consumed without copying it, so the next call
        // fetches fresh bytes. Any result but 1 ends the loop, an error as well as the end of
        // data, and a decode that fails part way shows up as a short total.
        while (fileFillBuffer(ctx, vmFileOf(f)) == 1) {
            total += st->avail;
            st->avail = 0;
        }
        objRelease(ctx, f);
    }
    // The source string is released after the filter that reads from it.
    objRelease(ctx, vmVal(s));
    return total;
}

// Times decodeOnce as a whole, so making and releasing the string and the filter count along with
// the decoding. The caller builds the encoded data beforehand, outside the loop. The rate is of
// decoded bytes, not of encoded ones.
void run(benchmark::State& state, const std::string& data, int name, VmValue params = VM_NULL) {
    VmContext* ctx = context();
    int64_t bytes = 0;
    for (auto _ : state) bytes += decodeOnce(ctx, data, name, params);
    state.SetBytesProcessed(bytes);
}

void BM_Flate(benchmark::State& state) { run(state, deflated(pageLike(1 << 20)), SN_FlateDecode); }

void BM_FlatePng(benchmark::State& state) {
    // Rows of 1,000 RGB pixels, each tagged Up.
    std::string rows;
    // 300 rows of one tag byte and 3,000 data bytes: 900,300 bytes go into the compressor and
    // 900,000 should come out of the filter.
    for (int y = 0; y < 300; ++y) {
        rows += '\2';
        for (int x = 0; x < 3000; ++x) rows += char((x * 7 + y) & 0xFF);
    }
    VmContext* ctx = context();
    VmDict* d = vmNewDict(ctx, 4, 0);
    // With a PNG predictor the tag byte of each row chooses the method. Colors times Columns at
    // the default 8 bits gives 3,000 bytes, which has to match the rows built above, or the tags
    // would be looked for in the wrong places.
    dictPutSysName(ctx, d, SN_Predictor, vmInt(15));
    dictPutSysName(ctx, d, SN_Colors, vmInt(3));
    dictPutSysName(ctx, d, SN_Columns, vmInt(1000));
    run(state, deflated(rows), SN_FlateDecode, vmVal(d));
    // The dictionary is the parameter of every iteration's filter, so it is released only after
    // run returns.
    objRelease(ctx, vmVal(d));
}

void BM_AsciiHex(benchmark::State& state) {
    static const char* digits = "0123456789abcdef";
    const std::string plain = pageLike(1 << 19);
    std::string hex;
    // Each byte becomes two digits, high half first: 'B' (0x42) gives "42". The unsigned type
    // keeps both indexes within 0 to 15. The closing '>' is the format's end-of-data mark.
    for (unsigned char c : plain) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    hex += '>';
    run(state, hex, SN_ASCIIHexDecode);
}

void BM_Lzw(benchmark::State& state) {
    // Literal codes only (9 bits, a clear every 250 codes): the decoder's main loop.
    std::string codes;
    uint32_t acc = 0;
    int nacc = 0, count = 0, width = 9;
    // Packs codes high bit first. At most 7 bits are left over between calls, so no more than 16
    // are pending and the 32-bit accumulator loses only bits already written. For example,
    // put(256) is 100000000 in binary: it emits 0x80 and keeps one 0 bit.
    auto put = [&](int code) {
        acc = (acc << width) | uint32_t(code);
        nacc += width;
        while (nacc >= 8) {
            codes += char((acc >> (nacc - 8)) & 0xFF);
            nacc -= 8;
        }
    };
    for (int i = 0; i < (1 << 20); ++i) {
        // The count starts at 0, so the data opens with a clear code. The first literal after a
        // clear adds no table entry and the other 249 add one each, filling 258 to 506. That stays
        // below the point where a decoder would move to 10-bit codes, so the fixed width of 9
        // holds.
        if (count++ % 250 == 0) put(256);
        put(i * 31 % 256);
    }
    put(257);
    // After the end-of-data code 257, the remaining bits are moved to the top of a last byte and
    // padded with zeros.
    if (nacc) codes += char((acc << (8 - nacc)) & 0xFF);
    run(state, codes, SN_LZWDecode);
}

void BM_LzwImage(benchmark::State& state) {
    // 4 MB of RGB rows of flat bands, as drawn pages scanned to images are:
    // long strings, the decoder's copies.
    std::string rows;
    for (int y = 0; y < 1024; ++y)
        for (int x = 0; x < 1365; ++x) {
            // Bands are 160 pixels wide and 128 high, in five colours. At x = 500, y = 300 the
            // band is (3 + 2) % 5 = 0, which gives the bytes 0, 250, 128.
            const int band = (x / 160 + y / 128) % 5;
            rows += char(40 * band);
            rows += char(250 - 30 * band);
            rows += char(band == 2 ? 255 : 128);
        }
    // The benchmark library may call this function several times while it settles the iteration
    // count. The static keeps the compression to the first call.
    static const std::string codes = KPL::test::lzwCompress(rows);
    // An untimed decode checks the length first, so a speed is not reported for data that stops
    // short.
    if (decodeOnce(context(), codes, SN_LZWDecode, VM_NULL) != int64_t(rows.size())) {
        state.SkipWithError("the codes do not decode to the rows");
        return;
    }
    run(state, codes, SN_LZWDecode);
}

void BM_Dct(benchmark::State& state) { run(state, jpeg(1024, 768), SN_DCTDecode); }

// A lossless J2K code stream of a size x size RGB image, made by OpenJPEG's encoder.
std::string j2k(uint32_t size) {
    opj_image_cmptparm_t parms[3];
    std::memset(parms, 0, sizeof parms);
    for (auto& p : parms) p.dx = p.dy = 1, p.w = p.h = size, p.prec = 8;
    opj_image_t* image = opj_image_create(3, parms, OPJ_CLRSPC_SRGB);
    // opj_image_create sets up the components but leaves the image's own extent to the caller. x0
    // and y0 stay 0.
    image->x1 = image->y1 = size;
    // A gradient per component plus a small ripple of 0 to 12. For size 2000, pixel 2001 lies at x
    // = 1, y = 1 with ripple 11, so its components are 14, 15 and 16.
    for (uint32_t c = 0; c < 3; ++c)
        for (uint32_t i = 0; i < size * size; ++i)
            image->comps[c].data[i] = int32_t(((i % size) * (c + 1) + (i / size) * 2 + (i * 7919 % 13)) & 0xFF);
    opj_cparameters_t p;
    opj_set_default_encoder_parameters(&p);
    p.tcp_numlayers = 1;
    // Rate 0 in the single layer means no bits are discarded, which is what makes the stream
    // lossless.
    p.tcp_rates[0] = 0;
    p.cp_disto_alloc = 1;
    p.tcp_mct = 1;
    opj_codec_t* codec = opj_create_compress(OPJ_CODEC_J2K);
    opj_setup_encoder(codec, &p, image);
    // The callbacks are passed as plain function pointers, so their lambdas cannot capture; a
    // static can be used without capture. It is emptied on each call, and the return hands out a
    // copy. The end of the string serves as the stream's position.
    static std::string out;
    out.clear();
    opj_stream_t* stream = opj_stream_create(1 << 20, OPJ_FALSE);
    opj_stream_set_write_function(stream, [](void* b, OPJ_SIZE_T n, void*) -> OPJ_SIZE_T {
        out.append(static_cast<const char*>(b), n);
        return n;
    });
    opj_stream_set_seek_function(stream, [](OPJ_OFF_T n, void*) -> OPJ_BOOL {
        if (n < 0 || size_t(n) > out.size()) return OPJ_FALSE;
        out.resize(size_t(n));
        return OPJ_TRUE;
    });
    opj_stream_set_skip_function(stream, [](OPJ_OFF_T n, void*) -> OPJ_OFF_T {
        out.append(size_t(n), '\0');
        return n;
    });
    opj_start_compress(codec, image, stream);
    opj_encode(codec, stream);
    opj_end_compress(codec, stream);
    opj_stream_destroy(stream);
    opj_destroy_codec(codec);
    opj_image_destroy(image);
    return out;
}

const std::string& jpxData() {
    // Encoded once and shared, so the filter and OpenJPEG decode identical bytes.
    static const std::string data = j2k(2000);
    return data;
}

void BM_JpxFilter(benchmark::State& state) {
    VmContext* ctx = context();
    VmDict* d = vmNewDict(ctx, 2, 0);
    run(state, jpxData(), SN_JPXDecode, vmVal(d));
    objRelease(ctx, vmVal(d));
}

// OpenJPEG alone on the same data: header, decode, the image freed.
void BM_JpxOpenJPEG(benchmark::State& state) {
    struct Memory {
        const std::string* data;
        size_t pos;
    };
    const std::string& data = jpxData();
    int64_t bytes = 0;
    for (auto _ : state) {
        Memory m{&data, 0};
        opj_stream_t* stream = opj_stream_create(65536, OPJ_TRUE);
        opj_stream_set_user_data(stream, &m, nullptr);
        // A stream over memory has no size the library could find out, so the length is given to
        // tell it how many bytes remain.
        opj_stream_set_user_data_length(stream, data.size());
        opj_stream_set_read_function(stream, [](void* b, OPJ_SIZE_T n, void* u) -> OPJ_SIZE_T {
            auto* mm = static_cast<Memory*>(u);
            // OpenJPEG takes the value -1, not 0, as the end of the data. A position moved past
            // the end by a skip or seek also ends up here.
            if (mm->pos >= mm->data->size()) return OPJ_SIZE_T(-1);
            const size_t k = std::min<size_t>(n, mm->data->size() - mm->pos);
            std::memcpy(b, mm->data->data() + mm->pos, k);
            mm->pos += k;
            return k;
        });
        opj_stream_set_skip_function(stream, [](OPJ_OFF_T n, void* u) -> OPJ_OFF_T {
            static_cast<Memory*>(u)->pos += size_t(n);
            return n;
        });
        opj_stream_set_seek_function(stream, [](OPJ_OFF_T n, void* u) -> OPJ_BOOL {
            static_cast<Memory*>(u)->pos = size_t(n);
            return OPJ_TRUE;
        });
        opj_codec_t* codec = opj_create_decompress(OPJ_CODEC_J2K);
        opj_dparameters_t p;
        opj_set_default_decoder_parameters(&p);
        opj_setup_decoder(codec, &p);
        opj_decoder_set_strict_mode(codec, OPJ_FALSE);
        opj_image_t* image = nullptr;
        if (opj_read_header(stream, codec, &image) && opj_decode(codec, stream, image)) {
            opj_end_decompress(codec, stream);
            // Counts one byte per 8-bit sample, 2000 * 2000 * 3 = 12,000,000 per decode, to be
            // comparable with the filter's output. A failed decode adds nothing.
            bytes += int64_t(image->x1 - image->x0) * (image->y1 - image->y0) * image->numcomps;
        }
        // The image is still null if the header could not be read; opj_image_destroy accepts that.
        opj_image_destroy(image);
        opj_destroy_codec(codec);
        opj_stream_destroy(stream);
    }
    state.SetBytesProcessed(bytes);
}

// The text page in one strip of the scheme's TIFF, and the strip's data.
struct FaxPage {
    std::string tiff;
    std::string data;
};
const FaxPage& faxPage(bool g4) {
    static const auto make = [](bool four) {
        const KPL::test::fax::Bitmap page = KPL::test::fax::textPage();
        FaxPage p;
        // Passing the page height as the rows per strip puts the whole page in one strip, which is
        // why strip 0 is all the data there is.
        p.tiff = KPL::test::fax::libtiffFile(page, four ? "g4" : "g3:2d", page.height);
        p.data = KPL::test::fax::libtiffStrips(p.tiff).at(0).data;
        return p;
    };
    // Both pages are made on the first call, whichever scheme is asked for.
    static const FaxPage g4Page = make(true), g3Page = make(false);
    return g4 ? g4Page : g3Page;
}

void faxFilter(benchmark::State& state, bool g4) {
    VmContext* ctx = context();
    const FaxPage& page = faxPage(g4);
    VmDict* d = vmNewDict(ctx, 8, 0);
    dictPutSysName(ctx, d, SN_Columns, vmInt(2480));
    dictPutSysName(ctx, d, SN_Rows, vmInt(3508));
    // The sign of K selects the scheme: negative for G4, positive for mixed one- and
    // two-dimensional G3. The G3 data also carries end-of-line codes, hence EndOfLine below.
    dictPutSysName(ctx, d, SN_K, vmInt(g4 ? -1 : 4));
    if (!g4) dictPutSysName(ctx, d, SN_EndOfLine, VM_TRUE);
    int64_t bytes = 0;
    for (auto _ : state) bytes += decodeOnce(ctx, page.data, SN_CCITTFaxDecode, vmVal(d));
    objRelease(ctx, vmVal(d));
    // 2480 columns at one bit each are 310 bytes a row, so a page is 310 * 3508 = 1,087,480 bytes.
    // The sum over all iterations has to match exactly.
    if (bytes != int64_t(state.iterations()) * 310 * 3508) state.SkipWithError("the filter did not decode the page");
    state.counters["pages"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

// libtiff over the same strip: the TIFF opened once, the strip decoded each time.
void faxLibtiff(benchmark::State& state, bool g4) {
    const FaxPage& page = faxPage(g4);
    // The directory object lives until the function returns, so the file outlasts the TIFF handle
    // opened on it.
    KPL::test::jpx::TempDir dir;
    KPL::test::jpx::writeFile(dir.file("page.tif"), page.tiff);
    TIFF* t = TIFFOpen(dir.file("page.tif").c_str(), "r");
    if (!t) {
        state.SkipWithError("libtiff cannot open the page");
        return;
    }
    // Sized by libtiff for one decoded strip, here the full page, and reused by every iteration so
    // that allocation is not timed.
    std::string rows(size_t(TIFFStripSize(t)), '\0');
    for (auto _ : state)
        if (TIFFReadEncodedStrip(t, 0, rows.data(), tmsize_t(rows.size())) != tmsize_t(310 * 3508))
            state.SkipWithError("libtiff did not decode the page");
    TIFFClose(t);
    state.counters["pages"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_CcittG4Filter(benchmark::State& state) { faxFilter(state, true); }
void BM_CcittG4Libtiff(benchmark::State& state) { faxLibtiff(state, true); }
void BM_CcittG3TwoDFilter(benchmark::State& state) { faxFilter(state, false); }
void BM_CcittG3TwoDLibtiff(benchmark::State& state) { faxLibtiff(state, false); }

BENCHMARK(BM_Flate);
BENCHMARK(BM_FlatePng);
BENCHMARK(BM_AsciiHex);
BENCHMARK(BM_Lzw);
BENCHMARK(BM_LzwImage);
BENCHMARK(BM_Dct);
// Each filter is registered next to its library counterpart, so the two results appear together.
// Milliseconds suit decodes of a whole image or page.
BENCHMARK(BM_JpxFilter)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JpxOpenJPEG)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CcittG4Filter)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CcittG4Libtiff)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CcittG3TwoDFilter)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CcittG3TwoDLibtiff)->Unit(benchmark::kMillisecond);

}  // namespace
