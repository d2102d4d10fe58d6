/*
 * Writes and reads PNG images with libpng behind the SDK's image encoder and decoder interfaces.
 * On the writing side the encoder owns the stream, and its frame writer must get beginWriting,
 * then one writeScanLine for each row, then flush. On the reading side the decoder parses
 * everything ahead of the pixel data in init, and the frame readers it hands out work on that one
 * shared libpng state. A reader settles colour space, depth and alpha kind first, then either
 * streams rows straight from libpng or serves them from a whole image held in memory.
 */
#include "pngpack.h"

#include <png.h>

#include <cmath>
#include <csetjmp>
#include <cstring>
#include <vector>

#include "domclassids.h"
#include "domcolorspace.h"
#include "domfunction.h"
#include "domresources.h"
#include "kplbuffer.h"
#include "packcolour.h"

namespace KPL {

namespace {
constexpr const char* kPlace = "common\\libpack\\pngpack";
constexpr int kCompressionLevel = 6;
constexpr const char* kReaderInit = "KPL::CPNGImageFrameReader::init";
// Images analysed for their alpha are held whole: only below this many pixels.
constexpr uint64_t kAnalysedPixels = 7000000;
// The most a whole image held in memory may take.
constexpr uint64_t kMaxWholeImage = uint64_t(1) << 30;
}  // namespace

// libpng's write state and what its callbacks need. libpng reports errors by
// jumping back to the step in progress; the callbacks run SDK code only inside
// CPendingError, so no SDK error crosses the library.
struct CPNGWriteState {
    png_structp png = nullptr;
    png_infop info = nullptr;
    IOutputStream* stream = nullptr;  // kept alive by the writer's encoder
    // Holds an SDK error caught inside a callback until raise() can throw it again outside libpng.
    Pack::CPendingError pending;
    // A fixed array, so that the error callback can fill it just before the jump without
    // allocating anything.
    char message[256] = {};

    ~CPNGWriteState() {
        // Also serves a state that is only half built: info may still be null here if beginWriting
        // gave up early.
        if (png) png_destroy_write_struct(&png, &info);
    }

    // On an SDK error the exception stays in pending and the result is false; pngWrite turns that
    // into png_error, which jumps back to guarded(), and raise() then throws the stored error.
    bool write(const void* data, size_t length) noexcept {
        return pending.run([&] {
            shared_ptr<IOutputStream> keep(stream);
            Pack::writeAllOrThrow(*keep, data, length, kPlace, __LINE__);
        });
    }
    bool flushStream() noexcept {
        return pending.run([&] {
            shared_ptr<IOutputStream> keep(stream);
            // A stream that is no longer open is skipped and counts as a success.
            if (keep->isOpen()) keep->flush();
        });
    }

    // One step of libpng calls; false when libpng failed. The jump lands here,
    // so neither this frame nor the step's may hold an object with a destructor.
    template <class Step>
    __attribute__((noinline)) bool guarded(Step&& step) {
        // setjmp returns 0 on the first pass and nonzero when png_longjmp comes back, which skips
        // the rest of the step. The jump target is valid only while this frame is live, so the
        // step has to run from inside it.
        if (setjmp(png_jmpbuf(png))) return false;
        step();
        return true;
    }
    // Raises the failure of the last guarded step: the stream's own error, or
    // error 5 with libpng's text.
    [[noreturn]] void raise(int line) {
        // Throws if a callback left an SDK error behind, and otherwise falls through to libpng's
        // message. The order matters: after a stream error the message holds just the generic
        // callback text, which would hide the real cause.
        pending.rethrow();
        Pack::fail(KPL_ERR_CORRUPT_PNG, kPlace, line, message);
    }
};

namespace {

// Must not return, as libpng requires of an error handler. The text is copied first, cut to 255
// characters, because it is needed after the jump has discarded the frames below.
void pngError(png_structp png, png_const_charp text) {
    auto* s = static_cast<CPNGWriteState*>(png_get_error_ptr(png));
    if (s) std::snprintf(s->message, sizeof s->message, "%s", text ? text : "");
    png_longjmp(png, 1);
}

// Drops libpng's warnings for both writing and reading.
void pngWarning(png_structp, png_const_charp) {}

// The jump starts here, after write() has returned and released its shared_ptr, so no frame that
// is skipped still owns an object.
void pngWrite(png_structp png, png_bytep data, size_t length) {
    auto* s = static_cast<CPNGWriteState*>(png_get_io_ptr(png));
    if (!s->write(data, length)) png_error(png, "Failed to write PNG data");
}

void pngFlush(png_structp png) {
    auto* s = static_cast<CPNGWriteState*>(png_get_io_ptr(png));
    if (!s->flushStream()) png_error(png, "Failed to flush PNG data");
}

// pixels per inch to pixels per metre, as pHYs stores them.
png_uint_32 pixelsPerMetre(double ppi) { return png_uint_32(ppi / 25.4 * 1000.0 + 0.5); }

// The palette of an Indexed space: 2^bpc entries, those past the highest index black.
void buildPalette(const shared_ptr<IDOMColorSpace>& space, uint8_t bpc, shared_ptr<IDOMColorSpace>& base,
                  std::vector<png_color>& palette) {
    // The base space goes back to the caller, which uses it to pick the profile to embed; the
    // lookup function supplies the colours.
    shared_ptr<IDOMFunction> lookup;
    PackColour::indexedSpace(space, base, lookup);
    const int32_t baseType = base->getColorSpaceType();
    if (baseType == eDOMColorSpaceICCBased && base->getNumComponents() != 3)
        Pack::fail(KPL_ERR_ENCODER_RANGE, kPlace, __LINE__,
                   "Only 3 component ICC spaces are supported for paletted PNG");
    // The looked-up values go into the palette without any colour conversion, so the base has to
    // be an RGB space already.
    if (baseType != eDOMColorSpaceDeviceRGB && baseType != eDOMColorSpacesRGB && baseType != eDOMColorSpaceICCBased)
        Pack::fail(KPL_ERR_ENCODER_RANGE, kPlace, __LINE__,
                   "Unsupported indexed space for a paletted PNG image");
    // With bpc 4 there are 16 entries; if the highest index is 9, entries 0 to 9 are looked up and
    // 10 to 15 keep the black set here.
    const uint32_t entries = 1u << bpc;
    palette.assign(entries, png_color{0, 0, 0});
    // Has to come before evaluate(), which is given room for exactly one input and three outputs.
    if (lookup->getNumInputs() != 1 || lookup->getNumOutputs() != 3)
        Pack::fail(KPL_ERR_ENCODER_RANGE, kPlace, __LINE__,
                   "Indexed color space not compatible with PNG palette - unexpected number of inputs/outputs for "
                   "indexed lookup function");
    float low = 0, high = 0;
    lookup->getDomain(0, low, high);
    // A NaN bound fails this comparison and is refused. An infinite high value passes it, but the
    // range check on count stops that.
    if (!(low == 0.0f && high == std::floor(high)))
        Pack::fail(KPL_ERR_BAD_COLOR_SPACE, kPlace, __LINE__,
                   "Non-integral high and low values for an indexed colour space");
    // Computed as a double, so that a huge high value is compared with the palette size before it
    // is converted to an integer. For bpc 8 the largest accepted high value is 255, giving 256
    // entries.
    const double count = double(high) + 1.0;
    if (!(count >= 1.0 && count <= double(entries)))
        Pack::fail(KPL_ERR_BAD_COLOR_SPACE, kPlace, __LINE__, "Out of range high value for indexed space");
    for (uint32_t j = 0; j < uint32_t(count); ++j) {
        const float in = float(j);
        float out[3] = {0, 0, 0};
        lookup->evaluate(&in, out);
        png_byte rgb[3];
        for (int k = 0; k < 3; ++k) {
            // Scales 0..1 to 0..255 and cuts the fraction off: 0.5 gives 127.5 and is stored as
            // 127. Values outside the range are clamped.
            const float v = out[k] * 255.0f;
            rgb[k] = v >= 255.0f ? 255 : (v > 0.0f ? png_byte(v) : 0);  // NaN gives 0
        }
        palette[j] = png_color{rgb[0], rgb[1], rgb[2]};
    }
}

}  // namespace

// --- Encoder ---------------------------------------------------------------------

void CPNGImageEncoder::create(shared_ptr<IImageEncoder>& out, const shared_ptr<ISession>& session,
                              const shared_ptr<IOutputStream>& stream,
                              const shared_ptr<IDOMImageProperties>& properties) {
    make<CPNGImageEncoder>(out, session, stream, properties, kPlace, __LINE__, "Failed to create PNG image encoder");
}

void CPNGImageEncoder::createFrameWriter(shared_ptr<IImageFrameWriter>& out) {
    CPNGImageFrameWriterClassParams record;
    record.session = m_session;
    // The writer keeps this reference to the encoder, and through it the stream that libpng's
    // callbacks use by raw pointer.
    record.encoder = shared_ptr<CPNGImageEncoder>(this);
    Pack::createObject<CPNGImageFrameWriter>(out, record, KPL_ERR_IMAGE_DECODE, kPlace, __LINE__);
}

// --- Frame writer ----------------------------------------------------------------

CPNGImageFrameWriter::CPNGImageFrameWriter() : CFrameWriterBase(kPlace, 0, 0, 96.0) {}

// Closes the stream whether or not flush() was reached. An SDK error from closing becomes a
// warning, since a destructor must not throw.
CPNGImageFrameWriter::~CPNGImageFrameWriter() {
    if (m_encoder && m_encoder->getStream()) {
        try {
            m_encoder->getStream()->close();
        } catch (const IKPLError&) {
            reportWarningMessage("KPL::CPNGImageFrameWriter::~CPNGImageFrameWriter", "Failed to close the PNG stream");
        }
    }
}

// Accepts only its own record type. A missing encoder is not refused here but in beginWriting().
bool CPNGImageFrameWriter::init(const CClassParams& record) {
    const auto* p = dynamic_cast<const CPNGImageFrameWriterClassParams*>(&record);
    if (!p) return false;
    m_session = p->session;
    m_encoder = p->encoder;
    return true;
}

// Checks space, depth and profile before the stream is opened, so an unsupported image is refused
// with nothing written. It then writes all chunks that precede the pixels. The space must have
// been set beforehand, and a second call after a success is an error.
void CPNGImageFrameWriter::beginWriting() {
    if (!m_encoder || !m_encoder->getStream()) raise(KPL_ERR_IMAGE_ENCODE, __LINE__);
    if (!m_space) raise(KPL_ERR_IMAGE_ENCODE, __LINE__);
    if (m_png) raise(KPL_ERR_IMAGE_ENCODE, __LINE__, "PNG writing has already begun");
    const uint32_t width = getWidth();
    const uint32_t height = getHeight();
    const uint8_t bpc = getBPC();
    const bool extra = m_extraChannel != eImageExtraChannelNone;

    // The colour type; for an Indexed space the base space identifies the colours.
    int colorType = -1;
    // Decides which colour chunk is written. For an Indexed space buildPalette() replaces it with
    // the base, so Indexed over sRGB gives a palette plus an sRGB chunk.
    shared_ptr<IDOMColorSpace> identity = m_space;
    std::vector<png_color> palette;
    const int32_t type = m_space->getColorSpaceType();
    if (type == eDOMColorSpaceIndexed) {
        // A palette image has no separate channel that could take alpha samples.
        if (extra) raise(KPL_ERR_ENCODER_PARAMETER, __LINE__);
        if (bpc != 1 && bpc != 2 && bpc != 4 && bpc != 8)
            raise(KPL_ERR_ENCODER_RANGE, __LINE__, "Unsupported bit depth provided for a paletted PNG image");
        buildPalette(m_space, bpc, identity, palette);
        colorType = PNG_COLOR_TYPE_PALETTE;
    } else {
        const uint8_t n = m_space->getNumComponents();
        switch (type) {
            case eDOMColorSpaceDeviceRGB:
            case eDOMColorSpacesRGB: colorType = extra ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB; break;
            case eDOMColorSpaceDeviceGray:
            case eDOMColorSpacesGray: colorType = extra ? PNG_COLOR_TYPE_GRAY_ALPHA : PNG_COLOR_TYPE_GRAY; break;
            case eDOMColorSpaceICCBased:
                if (n == 1) {
                    colorType = extra ? PNG_COLOR_TYPE_GRAY_ALPHA : PNG_COLOR_TYPE_GRAY;
                } else if (n == 3) {
                    colorType = extra ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB;
                } else {
                    raise(KPL_ERR_ENCODER_RANGE, __LINE__,
                          "Only one or three component ICC colour spaces are supported for PNG");
                }
                break;
            default: raise(KPL_ERR_ENCODER_RANGE, __LINE__, "Unsupported colour space for PNG output");
        }
        // PNG defines alpha colour types at 8 and 16 bits only.
        if (extra && bpc != 8 && bpc != 16)
            raise(KPL_ERR_ENCODER_RANGE, __LINE__,
                  "Only 8 or 16 bpc supported for PNG if a mask or alpha is present");
        // PNG allows depths 1, 2 and 4 only with a single component. The palette case has been
        // handled above, which leaves gray.
        if ((bpc == 1 || bpc == 2 || bpc == 4) && n != 1)
            raise(KPL_ERR_ENCODER_RANGE, __LINE__, "< 8 bits per component invalid for PNG unless gray or paletted!");
        if (bpc != 1 && bpc != 2 && bpc != 4 && bpc != 8 && bpc != 16)
            raise(KPL_ERR_ENCODER_RANGE, __LINE__, "Unsupported bit depth specified for PNG");
    }
    const uint32_t rowBytes = checkedRowBytes(__LINE__);

    // The profile to embed, read before libpng starts.
    bool srgbChunk = false;
    CKPLBuffer profile;
    shared_ptr<IInputStream> profileStream;
    const int32_t identityType = identity->getColorSpaceType();
    bool haveProfile = false;
    // sRGB is marked by its own small chunk, sRGB gray gets the default profile, and an ICC space
    // carries its own. Device spaces match none of these and are written with no colour chunk.
    if (identityType == eDOMColorSpacesRGB) {
        srgbChunk = true;
    } else if (identityType == eDOMColorSpacesGray) {
        IKPLClassFactory* factory = m_session ? m_session->getClassFactory() : nullptr;
        if (!factory) raise(KPL_ERR_IMAGE_ENCODE, __LINE__);
        haveProfile = PackColour::defaultProfile(factory, identityType, profileStream);
    } else if (identityType == eDOMColorSpaceICCBased) {
        haveProfile = PackColour::spaceProfile(identity, profileStream);
    }
    // A profile that was announced but is unreadable or empty stops the write, rather than
    // producing a file whose colours are left unlabelled.
    if (haveProfile && (!profileStream || !readStreamToBuffer(profileStream, profile, 0) || profile.empty()))
        raise(KPL_ERR_IMAGE_ENCODE, __LINE__, "Failed to read the ICC profile to embed in PNG");

    // Allocated on the heap because libpng keeps its address as error and I/O pointer. Moving the
    // unique_ptr into m_png later changes the owner and not the address.
    auto state = std::make_unique<CPNGWriteState>();
    state->stream = m_encoder->getStream().get();
    state->png = png_create_write_struct(PNG_LIBPNG_VER_STRING, state.get(), pngError, pngWarning);
    if (!state->png) raise(KPL_ERR_IMAGE_ENCODE, __LINE__);
    state->info = png_create_info_struct(state->png);
    if (!state->info) raise(KPL_ERR_IMAGE_ENCODE, __LINE__);
    png_set_write_fn(state->png, state.get(), pngWrite, pngFlush);
    // Must precede png_write_info, which already sends the signature and the first chunks through
    // pngWrite.
    m_encoder->getStream()->open();

    CPNGWriteState& s = *state;
    const double xres = m_xres, yres = m_yres;
    // The image header and the optional chunks have to be set before png_write_info, which writes
    // them out. The step uses only outer objects by reference and owns none itself, so a jump out
    // of it skips no destructor.
    const bool ok = s.guarded([&] {
        png_set_compression_level(s.png, kCompressionLevel);
        png_set_IHDR(s.png, s.info, width, height, bpc, colorType, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                     PNG_FILTER_TYPE_DEFAULT);
        // The reader below takes a missing pHYs chunk as 96, so that resolution need not be
        // stored. 300 per inch is written as 300 / 25.4 * 1000 + 0.5, cut to 11811 per metre.
        if (xres != 96.0 || yres != 96.0)
            png_set_pHYs(s.png, s.info, pixelsPerMetre(xres), pixelsPerMetre(yres), PNG_RESOLUTION_METER);
        if (!palette.empty()) png_set_PLTE(s.png, s.info, palette.data(), int(palette.size()));
        if (srgbChunk) png_set_sRGB(s.png, s.info, PNG_sRGB_INTENT_PERCEPTUAL);
        if (haveProfile) {
            // Keeps libpng from comparing the profile with the sRGB profiles it knows.
            png_set_option(s.png, PNG_SKIP_sRGB_CHECK_PROFILE, PNG_OPTION_ON);
            png_set_iCCP(s.png, s.info, "ICC Profile", PNG_COMPRESSION_TYPE_BASE, profile.data(), profile.length());
        }
        png_write_info(s.png, s.info);
    });
    if (!ok) s.raise(__LINE__);
    // Set only once the header is out. After a failure m_png stays null, so writeScanLine() and
    // flush() go on refusing.
    m_png = std::move(state);
    m_rowBytes = rowBytes;
    m_rowsWritten = 0;
}

// Takes rows from top to bottom. No length is passed: libpng reads a full row for the width, depth
// and colour type given in beginWriting(), so the caller must supply that many bytes.
void CPNGImageFrameWriter::writeScanLine(const uint8_t* row) {
    if (!row) raise(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (!m_png) raise(KPL_ERR_IMAGE_DECODE, __LINE__);
    if (m_rowsWritten >= m_height)
        raise(KPL_ERR_IMAGE_ENCODE, __LINE__, "PNG writeScanLine() invoked after all scanlines already received");
    CPNGWriteState& s = *m_png;
    if (!s.guarded([&] { png_write_row(s.png, row); })) s.raise(__LINE__);
    // Counts a row only after libpng has taken it; flush() relies on this to tell whether the
    // image is complete.
    ++m_rowsWritten;
}

// Completes the file, and not just its buffers. It raises an error while rows are missing, and
// once it has succeeded no more rows fit and further calls do nothing.
void CPNGImageFrameWriter::flush() {
    if (!m_png || !m_encoder || !m_encoder->getStream()) raise(KPL_ERR_IMAGE_ENCODE, __LINE__);
    if (m_finished) return;  // completed by an earlier flush
    CPNGWriteState& s = *m_png;
    if (m_rowsWritten < m_height)
        raise(KPL_ERR_IMAGE_ENCODE, __LINE__, "PNG data is incomplete: fewer scanlines were written than the image height");
    if (!s.guarded([&] {
            png_write_flush(s.png);
            png_write_end(s.png, s.info);
        }))
        s.raise(__LINE__);
    // Set before the stream's own flush, so that even if that flush raises, a later call does not
    // write the closing chunk a second time.
    m_finished = true;
    m_encoder->getStream()->flush();
}

// --- Decoder ---------------------------------------------------------------------

// libpng's read state and the stream its read callback reads. As for writing,
// libpng's errors jump back to the guarded step, and the callback keeps SDK
// errors away from the library.
struct CPNGReadState {
    png_structp png = nullptr;
    png_infop info = nullptr;
    IInputStream* stream = nullptr;  // kept alive by the decoder
    Pack::CPendingError pending;
    char message[256] = {};
    bool rowsStarted = false;  // png_read_update_info has run

    ~CPNGReadState() {
        if (png) png_destroy_read_struct(&png, &info, nullptr);
    }

    // Exactly length bytes; a short read or a failed stream counts as the end
    // of the data (only the panic error is kept to be raised again).
    bool read(void* data, size_t length) noexcept {
        bool complete = false;
        pending.run([&] {
            shared_ptr<IInputStream> keep(stream);
            if (!keep || !keep->isOpen()) return;
            uint8_t* p = static_cast<uint8_t*>(data);
            while (length > 0) {
                // Limits each request to 1 GiB, so that the count fits the signed 32-bit result of
                // read().
                const uint32_t block = uint32_t(std::min<size_t>(length, 0x40000000));
                const int32_t n = keep->read(p, block);
                // Leaves complete false, so an end of data or an error code partway through the
                // block fails the whole read.
                if (n <= 0) return;
                p += n;
                length -= size_t(n);
            }
            complete = true;
        });
        pending.absorbUnlessPanic();
        return complete;
    }

    template <class Step>
    __attribute__((noinline)) bool guarded(Step&& step) {
        if (setjmp(png_jmpbuf(png))) return false;
        step();
        return true;
    }
    [[noreturn]] void raise(int line) {
        pending.rethrow();
        Pack::fail(KPL_ERR_CORRUPT_PNG, kPlace, line, message);
    }
};

namespace {

void pngReadData(png_structp png, png_bytep data, size_t length) {
    auto* s = static_cast<CPNGReadState*>(png_get_io_ptr(png));
    // A failed read becomes a libpng error here, once read() has returned and its shared_ptr is
    // gone, since the jump runs no destructors.
    if (!s->read(data, length)) png_error(png, "Read Error");
}

void pngReadError(png_structp png, png_const_charp text) {
    auto* s = static_cast<CPNGReadState*>(png_get_error_ptr(png));
    if (s) std::snprintf(s->message, sizeof s->message, "%s", text ? text : "");
    png_longjmp(png, 1);
}

}  // namespace

void CPNGImageDecoder::create(shared_ptr<IImageDecoder>& out, IKPLClassFactory* factory,
                              const shared_ptr<IInputStream>& stream,
                              const shared_ptr<IDOMImageProperties>& properties) {
    CPNGImageDecoderClassParams record;
    record.stream = stream;
    record.factory = factory;
    record.properties = properties;
    Pack::createObject<CPNGImageDecoder>(out, record, KPL_ERR_IMAGE_DECODE, kPlace, __LINE__);
}

CPNGImageDecoder::CPNGImageDecoder() = default;

CPNGImageDecoder::~CPNGImageDecoder() {
    Pack::closeQuietly(m_stream);
}

// Returns false for a wrong record, a missing stream or a second call, but throws when the data
// cannot be parsed as PNG, so that libpng's message is not lost.
bool CPNGImageDecoder::init(const CClassParams& record) {
    const auto* p = dynamic_cast<const CPNGImageDecoderClassParams*>(&record);
    if (!p || m_png || !p->stream) return false;
    m_stream = p->stream;
    m_factory = p->factory;
    m_properties = p->properties;

    auto state = std::unique_ptr<CPNGReadState>(new (std::nothrow) CPNGReadState());
    if (!state) return false;
    // The headers' own version: libpng takes any 1.6 string.
    state->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!state->png) return false;
    // A chunk whose checksum does not match is used as it stands, with neither an error nor a
    // warning, so slightly damaged files still decode.
    png_set_crc_action(state->png, PNG_CRC_QUIET_USE, PNG_CRC_QUIET_USE);
    state->info = png_create_info_struct(state->png);
    if (!state->info) return false;
    // A raw pointer: m_stream holds the reference that keeps it valid.
    state->stream = m_stream.get();
    png_set_error_fn(state->png, state.get(), pngReadError, pngWarning);
    // The outcome is not checked here. If the stream is not open, the first read() fails and
    // png_read_info reports it.
    m_stream->tryOpen();
    png_set_read_fn(state->png, state.get(), pngReadData);
    // Has to be set before png_read_info, because the comparison with known sRGB profiles takes
    // place while the profile chunk is being read.
    png_set_option(state->png, PNG_SKIP_sRGB_CHECK_PROFILE, PNG_OPTION_ON);

    CPNGReadState& s = *state;
    // Stops ahead of the first pixel data, so header, palette, transparency, resolution and
    // profile are known before a frame reader sets its transformations.
    if (!s.guarded([&] { png_read_info(s.png, s.info); })) s.raise(__LINE__);
    m_png = std::move(state);
    return true;
}

uint32_t CPNGImageDecoder::getNumFrames() const {
    if (!m_png) Pack::fail(KPL_ERR_IMAGE_DECODE, kPlace, __LINE__);
    return 1;
}

// The index is ignored, as a PNG holds one image here. Each call makes a new reader on the same
// libpng state.
void CPNGImageDecoder::getFrame(shared_ptr<IImageFrame>& out, uint32_t) {
    if (!m_png) Pack::fail(KPL_ERR_IMAGE_DECODE, kPlace, __LINE__);
    CPNGImageFrameReaderClassParams record;
    record.factory = m_factory;
    record.decoder = shared_ptr<CPNGImageDecoder>(this);
    Pack::createObject<CPNGImageFrameReader>(out, record, KPL_ERR_IMAGE_DECODE, kPlace, __LINE__);
}

// --- Frame reader ----------------------------------------------------------------

bool CPNGImageFrameReader::init(const CClassParams& record) {
    const auto* p = dynamic_cast<const CPNGImageFrameReaderClassParams*>(&record);
    if (!p || !p->decoder || !p->decoder->state() || m_decoder) return false;
    // Set before the file is examined, because initFromFile() reaches libpng's state through it.
    m_decoder = p->decoder;
    m_factory = p->factory;
    try {
        return initFromFile();
    } catch (const IKPLError& e) {
        // Only the panic error leaves init(); other SDK errors become a plain refusal of the
        // frame.
        if (isPanic(e)) throw;
        return false;
    }
}

// Chooses libpng's transformations from the header, then the space, resolution and alpha handling,
// and lets libpng apply the transformations last. The sizes are compared at the end, so a frame is
// accepted only if its row layout matches what libpng will deliver.
bool CPNGImageFrameReader::initFromFile() {
    CPNGReadState& s = *m_decoder->state();
    png_uint_32 width = 0, height = 0;
    int depth = 0, colorType = -1, interlace = 0;
    png_get_IHDR(s.png, s.info, &width, &height, &depth, &colorType, &interlace, nullptr, nullptr);
    if (width == 0 || height == 0) return false;
    m_width = width;
    m_height = height;
    const bool interlaced = interlace != PNG_INTERLACE_NONE;

    // Reduces 16-bit samples to 8, so a frame has 8 bits per component, or 1 for the packed
    // two-level images below.
    png_set_strip_16(s.png);
    m_bpc = 8;
    m_extraChannel = eImageExtraChannelNone;
    png_bytep trnsAlpha = nullptr;
    int trnsCount = 0;
    png_color_16p trnsColour = nullptr;
    // A transparency chunk, whether a list of palette alphas or one transparent colour, counts as
    // alpha, because the expansion below turns it into a real alpha sample per pixel.
    if ((colorType == PNG_COLOR_TYPE_GRAY || colorType == PNG_COLOR_TYPE_RGB || colorType == PNG_COLOR_TYPE_PALETTE) &&
        png_get_tRNS(s.png, s.info, &trnsAlpha, &trnsCount, &trnsColour) && trnsCount > 0)
        m_extraChannel = eImageExtraChannelAlpha;
    if (colorType == PNG_COLOR_TYPE_GRAY_ALPHA || colorType == PNG_COLOR_TYPE_RGB_ALPHA)
        m_extraChannel = eImageExtraChannelAlpha;

    bool expand = true;
    switch (colorType) {
        case PNG_COLOR_TYPE_GRAY:
        case PNG_COLOR_TYPE_GRAY_ALPHA:
            m_channels = 1;
            m_space = PackColour::deviceSpace(m_factory, 1);
            // Plain two-level gray stays packed: a row of 10 pixels takes 2 bytes rather than 10.
            if (depth == 1 && !interlaced && m_extraChannel == eImageExtraChannelNone) expand = false;
            break;
        case PNG_COLOR_TYPE_RGB:
        case PNG_COLOR_TYPE_RGB_ALPHA:
            m_channels = 3;
            m_space = PackColour::deviceSpace(m_factory, 3);
            break;
        case PNG_COLOR_TYPE_PALETTE: {
            png_colorp palette = nullptr;
            int entries = 0;
            // A palette of exactly black then white means the indices already are 1-bit gray
            // values, so the row can be passed on unexpanded. The reverse order does not qualify,
            // as its bits would read inverted. Nor does an image with a profile, since a profile
            // for palette colours has three components and would not fit one channel.
            const bool twoLevel = depth == 1 && m_extraChannel == eImageExtraChannelNone && !interlaced &&
                                  !png_get_valid(s.png, s.info, PNG_INFO_iCCP) &&
                                  png_get_PLTE(s.png, s.info, &palette, &entries) && entries == 2 &&
                                  palette[0].red == 0 && palette[0].green == 0 && palette[0].blue == 0 &&
                                  palette[1].red == 255 && palette[1].green == 255 && palette[1].blue == 255;
            if (twoLevel) {
                m_channels = 1;
                m_space = PackColour::deviceSpace(m_factory, 1);
                expand = false;
            } else {
                m_channels = 3;
                m_space = PackColour::deviceSpace(m_factory, 3);
            }
            break;
        }
        default: return false;
    }
    if (!m_space) return false;
    if (expand) {
        // Turns palette indices into RGB, widens low-depth gray to 8 bits and transparency into an
        // alpha sample, which gives one byte per sample for the code below.
        png_set_expand(s.png);
        png_set_packing(s.png);
        png_set_packswap(s.png);
    } else {
        m_bpc = 1;
    }

    png_uint_32 xppm = 0, yppm = 0;
    int unit = 0;
    if (png_get_pHYs(s.png, s.info, &xppm, &yppm, &unit) && unit == PNG_RESOLUTION_METER) {
        // Rounds to whole pixels per inch: 11811 per metre gives 299.999 + 0.5, cut to 300, which
        // undoes the writer's conversion. If the unit is not the metre, the chunk states just a
        // pixel aspect ratio and 96 is used.
        m_xres = std::floor(double(xppm) / 39.37007874015748 + 0.5);
        m_yres = std::floor(double(yppm) / 39.37007874015748 + 0.5);
    } else {
        m_xres = m_yres = 96.0;
    }

    if (png_get_valid(s.png, s.info, PNG_INFO_iCCP)) {
        png_charp name = nullptr;
        int compression = 0;
        png_bytep data = nullptr;
        png_uint_32 length = 0;
        // The length must fit the int32_t passed on below. Failing to get the data, the profile
        // object or its stream refuses the frame, whereas a profile that makes no usable space
        // merely loses its effect.
        if (!png_get_iCCP(s.png, s.info, &name, &compression, &data, &length) || !data || length == 0 ||
            length > 0x7FFFFFFFu) {
            reportWarningMessage(kReaderInit, "Failed to read PNG profile!");
            return false;
        }
        shared_ptr<IDOMICCProfile> profile = createInstance<IDOMICCProfile>(m_factory, DOMClassID::CDOMICCProfile);
        if (!profile) {
            reportWarningMessage(kReaderInit, "Could not create ICC profile!");
            return false;
        }
        shared_ptr<IInputStream> bytes = IInputStream::createFromMemory(m_factory, data, int32_t(length), true, false);
        if (!bytes) {
            reportWarningMessage(kReaderInit, "Could not create stream for embedded profile!");
            return false;
        }
        profile->setStream(bytes);
        shared_ptr<IDOMColorSpace> icc;
        try {
            icc = IDOMColorSpaceICCBased::create(m_factory, profile, nullptr);
        } catch (const IKPLError& e) {
            if (isPanic(e)) throw;
            icc.reset();
        }
        // The profile replaces the device space only if it has as many components as the rows have
        // colour channels. A gray image with a three-component profile keeps DeviceGray and logs a
        // warning.
        if (icc && icc->getNumComponents() == m_space->getNumComponents())
            m_space = icc;
        else
            reportWarningMessage(kReaderInit, "PNG profile corrupt ... ignoring profile");
    }

    if (m_extraChannel == eImageExtraChannelAlpha) {
        bool stored = false;
        int32_t kind = 0;
        bool opaque = false;
        const shared_ptr<IDOMImageProperties>& properties = m_decoder->getProperties();
        // Reuses the findings an earlier analyseAlpha() left in the properties. All three must be
        // present and the kind in range and not premultiplied; otherwise the alpha is examined
        // afresh if the image is small enough.
        if (properties && properties->getBool(kplStr(ImagePropertyKeys::HasAlphaProperties), stored) && stored &&
            properties->getBool(kplStr(ImagePropertyKeys::ReallyStupidAlpha), opaque) &&
            properties->getInt(kplStr(ImagePropertyKeys::ExtraChannelType), kind) && kind >= 0 &&
            kind <= eImageExtraChannelInvertedMask && kind != eImageExtraChannelPremultipliedAlpha) {
            // A stored kind 0 means the alpha samples are dropped, whatever the flag says.
            m_opaqueAlpha = opaque || kind == eImageExtraChannelNone;
            // With dropped alpha the frame reports no extra channel, although libpng still
            // delivers the alpha samples.
            m_extraChannel = m_opaqueAlpha ? eImageExtraChannelNone : kind;
        } else if (uint64_t(m_width) * m_height < kAnalysedPixels) {
            // Puts the costly scan off until the alpha kind or a row is asked for. 2000 x 3000 is
            // 6 million pixels and gets analysed; 3000 x 3000 is 9 million and stays ordinary
            // alpha.
            m_analysisPending = true;
        }
    }
    // An interlaced image has no finished rows until its last pass, and the analysis may have to
    // look at every sample, so neither can be streamed row by row.
    m_wholeRequired = interlaced || m_analysisPending;

    const uint32_t channels = m_channels + (m_extraChannel != eImageExtraChannelNone ? 1 : 0);
    const uint64_t rowBytes = imageScanLineSize(m_width, channels, m_bpc);
    if (rowBytes > 0x7FFFFFFFu) return false;
    m_rowBytes = uint32_t(rowBytes);

    // The flag lives in the decoder's state because several readers may share it, and libpng
    // accepts png_read_update_info once per image.
    if (!s.rowsStarted) {
        // Must be requested before png_read_update_info, which fixes the transformations.
        if (interlaced) png_set_interlace_handling(s.png);
        if (!s.guarded([&] { png_read_update_info(s.png, s.info); })) return false;
        s.rowsStarted = true;
    }
    // What libpng delivers per row must be what the frame expects of it.
    const uint64_t libRow = png_get_rowbytes(s.png, s.info);
    // Dropped alpha is still in libpng's rows: at width 100 an RGB row has 300 bytes for the
    // caller but 400 from libpng. Without this match, libpng could write past the end of a buffer
    // sized from m_rowBytes.
    const uint64_t fileRow = m_opaqueAlpha ? uint64_t(m_width) * (m_channels + 1u) : rowBytes;
    return libRow == fileRow;
}

uint32_t CPNGImageFrameReader::getWidth() const {
    if (m_width == 0) Pack::fail(KPL_ERR_INVALID_IMAGE, kPlace, __LINE__, "Image has zero width");
    return m_width;
}

uint32_t CPNGImageFrameReader::getHeight() const {
    if (m_height == 0) Pack::fail(KPL_ERR_INVALID_IMAGE, kPlace, __LINE__, "Image has zero height");
    return m_height;
}

uint8_t CPNGImageFrameReader::getBPC() const {
    if (m_bpc == 0) Pack::fail(KPL_ERR_INVALID_IMAGE, kPlace, __LINE__, "Image has zero bits per component");
    return m_bpc;
}

shared_ptr<IDOMColorSpace> CPNGImageFrameReader::getColorSpace() const {
    if (!m_space) Pack::fail(KPL_ERR_INVALID_IMAGE, kPlace, __LINE__, "Missing image color space");
    return m_space;
}

int32_t CPNGImageFrameReader::getExtraChannelType() const {
    // The first call may decode the whole image, despite being const, and so can raise decoding
    // errors.
    if (m_analysisPending) const_cast<CPNGImageFrameReader*>(this)->analyseAlpha();
    return m_extraChannel;
}

double CPNGImageFrameReader::getXResolution() const {
    // Catches a NaN as well as zero. Zero is possible from a file: 19 pixels per metre is 0.48 per
    // inch, which rounds to 0.
    if (!(m_xres > 0)) Pack::fail(KPL_ERR_INVALID_IMAGE, kPlace, __LINE__, "Image has invalid X resolution");
    return m_xres;
}

double CPNGImageFrameReader::getYResolution() const {
    if (!(m_yres > 0)) Pack::fail(KPL_ERR_INVALID_IMAGE, kPlace, __LINE__, "Image has invalid Y resolution");
    return m_yres;
}

uint32_t CPNGImageFrameReader::getRawBytesPerRow() const {
    if (m_rowBytes == 0) Pack::fail(KPL_ERR_IMAGE_DECODE, kPlace, __LINE__);
    return m_rowBytes;
}

// Decodes all rows into m_image, once; later calls return at once. This uses up the pixel data of
// the shared state.
void CPNGImageFrameReader::loadWholeImage() {
    if (m_loaded) return;
    CPNGReadState& s = *m_decoder->state();
    // Bytes per pixel as libpng stores them, so an alpha that will be dropped still counts. One
    // byte per sample holds here, because interlaced images and those with alpha are expanded.
    const uint64_t pixel = m_channels + ((m_extraChannel != eImageExtraChannelNone || m_opaqueAlpha) ? 1u : 0u);
    const uint64_t stride = std::max<uint64_t>(uint64_t(m_width) * pixel, png_get_rowbytes(s.png, s.info));
    const uint64_t total = stride * m_height;
    // Tested before the allocation, so a header claiming huge dimensions is refused without
    // reserving memory for them.
    if (stride == 0 || total > kMaxWholeImage) Pack::fail(KPL_ERR_OUT_OF_MEMORY, kPlace, __LINE__);
    std::vector<png_bytep> rows;
    try {
        m_image.resize(size_t(total));
        rows.resize(m_height);
    } catch (const std::bad_alloc&) {
        Pack::fail(KPL_ERR_OUT_OF_MEMORY, kPlace, __LINE__);
    }
    // libpng wants one pointer per row. The vector is declared outside the guarded step, because a
    // jump would skip its destructor.
    for (uint32_t y = 0; y < m_height; ++y) rows[y] = m_image.data() + y * stride;
    m_imageStride = stride;
    png_bytepp table = rows.data();
    // Runs through all interlace passes itself, so the rows are final when it returns.
    if (!s.guarded([&] { png_read_image(s.png, table); })) s.raise(__LINE__);
    m_loaded = true;
    m_allRead = true;
}

// Sorts the alpha into four kinds: none if all samples are 255, true alpha if one lies between 0
// and 255, and otherwise a mask, normal or inverted depending on how often the samples change. The
// result is kept in the frame and in the image's properties.
void CPNGImageFrameReader::analyseAlpha() {
    if (!m_analysisPending) return;
    loadWholeImage();
    int32_t kind = eImageExtraChannelMask;
    bool opaque = true;
    uint64_t transitions = 0;
    const uint32_t pixel = m_channels + 1u;
    for (uint32_t y = 0; y < m_height && kind == eImageExtraChannelMask; ++y) {
        const uint8_t* row = m_image.data() + y * m_imageStride;
        // Starts again at 0 on each row, so a row that begins with 255 counts one change at its
        // first pixel.
        uint8_t previous = 0;
        for (uint32_t x = 0; x < m_width; ++x) {
            const uint8_t a = row[uint64_t(x) * pixel + m_channels];
            if (a != 255) opaque = false;
            if (a != previous) ++transitions;
            // One intermediate value settles the kind and ends both loops. The opaque flag is
            // already false by then, since it is updated first.
            if (a != 0 && a != 255) {
                kind = eImageExtraChannelAlpha;
                break;
            }
            previous = a;
        }
    }
    // Compares the average number of pixels per change, as a whole number, with 6. In 10000
    // pixels, 2000 changes give 5 and an inverted mask, while 1000 give 10 and a normal one. The
    // test for transitions above 0 avoids dividing by zero when every sample is 0.
    if (kind == eImageExtraChannelMask && transitions > 0 && (uint64_t(m_height) * m_width) / transitions <= 6)
        kind = eImageExtraChannelInvertedMask;
    // Must come after the change count: a fully opaque 4 x 4 image has 4 changes, 16 / 4 = 4, and
    // would otherwise end up as an inverted mask.
    if (opaque) kind = eImageExtraChannelNone;
    m_opaqueAlpha = opaque;
    m_extraChannel = kind;
    if (const shared_ptr<IDOMImageProperties>& properties = m_decoder->getProperties()) {
        properties->setBool(kplStr(ImagePropertyKeys::ReallyStupidAlpha), opaque);
        properties->setInt(kplStr(ImagePropertyKeys::ExtraChannelType), kind);
        // Marks the two values above as valid; initFromFile() ignores them without it.
        properties->setBool(kplStr(ImagePropertyKeys::HasAlphaProperties), true);
    }
    // Cleared last, so the analysis stays pending if loading the image raises an error.
    m_analysisPending = false;
}

// Delivers the next row from the top; there is no way to go back. The first call may decode and
// analyse the whole image, and a call past the last row is an error.
void CPNGImageFrameReader::readScanLine(uint8_t* buffer, uint64_t size) {
    if (!buffer) Pack::fail(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    CPNGReadState* state = m_decoder ? m_decoder->state() : nullptr;
    if (!state) Pack::fail(KPL_ERR_IMAGE_DECODE, kPlace, __LINE__);
    if (size < m_rowBytes)
        Pack::fail(KPL_ERR_GENERAL, kPlace, __LINE__,
                   "Buffer passed to readScanLine is not large enough for the image data");
    if (m_wholeRequired) loadWholeImage();
    // Has to run before the branches below, because it may set m_opaqueAlpha, which decides how a
    // row is copied.
    if (m_analysisPending) analyseAlpha();
    if (m_nextRow >= m_height) Pack::fail(KPL_ERR_IMAGE_DECODE, kPlace, __LINE__);

    CPNGReadState& s = *state;
    if (m_loaded) {
        const uint8_t* row = m_image.data() + uint64_t(m_nextRow) * m_imageStride;
        if (m_opaqueAlpha) {
            // Copies the colour samples and skips the alpha after them: for RGB, pixel 2 moves
            // from offset 8 in the stored row to offset 6 in the buffer.
            const uint32_t pixel = m_channels + 1u;
            for (uint32_t x = 0; x < m_width; ++x)
                std::memcpy(buffer + uint64_t(x) * m_channels, row + uint64_t(x) * pixel, m_channels);
        } else {
            std::memcpy(buffer, row, std::min<uint64_t>(m_rowBytes, m_imageStride));
        }
    } else if (m_opaqueAlpha) {
        // Reached when stored properties say to drop the alpha and the image is not interlaced.
        // libpng writes the alpha too, so the row first goes to a wider buffer of our own,
        // allocated once and reused.
        if (m_rowBuffer.empty()) {
            const uint64_t n = std::max<uint64_t>(uint64_t(m_width) * (m_channels + 1u), png_get_rowbytes(s.png, s.info));
            try {
                m_rowBuffer.resize(size_t(n));
            } catch (const std::bad_alloc&) {
                Pack::fail(KPL_ERR_OUT_OF_MEMORY, kPlace, __LINE__);
            }
        }
        png_bytep row = m_rowBuffer.data();
        if (!s.guarded([&] { png_read_rows(s.png, &row, nullptr, 1); })) s.raise(__LINE__);
        const uint32_t pixel = m_channels + 1u;
        for (uint32_t x = 0; x < m_width; ++x)
            std::memcpy(buffer + uint64_t(x) * m_channels, row + uint64_t(x) * pixel, m_channels);
    } else {
        // Decodes straight into the caller's buffer. The size test above and the row comparison in
        // initFromFile() ensure that a libpng row fits.
        png_bytep row = buffer;
        if (!s.guarded([&] { png_read_rows(s.png, &row, nullptr, 1); })) s.raise(__LINE__);
    }
    // Advances only after the row has been delivered, so a failed read does not count.
    if (++m_nextRow >= m_height) m_allRead = true;
}

}  // namespace KPL
