#include "pngpack.h"

#include <png.h>

#include <cmath>
#include <csetjmp>
#include <cstring>
#include <vector>

#include "domcolorspace.h"
#include "domfunction.h"
#include "kplbuffer.h"
#include "packcolour.h"

namespace KPL {

namespace {
constexpr const char* kPlace = "common\\libpack\\pngpack";
constexpr int kCompressionLevel = 6;
}  // namespace

// libpng's write state and what its callbacks need. libpng reports errors by
// jumping back to the step in progress; the callbacks run SDK code only inside
// CPendingError, so no SDK error crosses the library.
struct CPNGWriteState {
    png_structp png = nullptr;
    png_infop info = nullptr;
    IOutputStream* stream = nullptr;  // kept alive by the writer's encoder
    Pack::CPendingError pending;
    char message[256] = {};

    ~CPNGWriteState() {
        if (png) png_destroy_write_struct(&png, &info);
    }

    bool write(const void* data, size_t length) noexcept {
        return pending.run([&] {
            shared_ptr<IOutputStream> keep(stream);
            Pack::writeAllOrThrow(*keep, data, length, kPlace, __LINE__);
        });
    }
    bool flushStream() noexcept {
        return pending.run([&] {
            shared_ptr<IOutputStream> keep(stream);
            if (keep->isOpen()) keep->flush();
        });
    }

    // One step of libpng calls; false when libpng failed. The jump lands here,
    // so neither this frame nor the step's may hold an object with a destructor.
    template <class Step>
    __attribute__((noinline)) bool guarded(Step&& step) {
        if (setjmp(png_jmpbuf(png))) return false;
        step();
        return true;
    }
    // Raises the failure of the last guarded step: the stream's own error, or
    // error 5 with libpng's text.
    [[noreturn]] void raise(int line) {
        pending.rethrow();
        Pack::fail(KPL_ERR_CORRUPT_PNG, kPlace, line, message);
    }
};

namespace {

void pngError(png_structp png, png_const_charp text) {
    auto* s = static_cast<CPNGWriteState*>(png_get_error_ptr(png));
    if (s) std::snprintf(s->message, sizeof s->message, "%s", text ? text : "");
    png_longjmp(png, 1);
}

void pngWarning(png_structp, png_const_charp) {}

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
    shared_ptr<IDOMFunction> lookup;
    PackColour::indexedSpace(space, base, lookup);
    const int32_t baseType = base->getColorSpaceType();
    if (baseType == eDOMColorSpaceICCBased && base->getNumComponents() != 3)
        Pack::fail(KPL_ERR_ENCODER_RANGE, kPlace, __LINE__,
                   "Only 3 component ICC spaces are supported for paletted PNG");
    if (baseType != eDOMColorSpaceDeviceRGB && baseType != eDOMColorSpacesRGB && baseType != eDOMColorSpaceICCBased)
        Pack::fail(KPL_ERR_ENCODER_RANGE, kPlace, __LINE__,
                   "Unsupported indexed space for a paletted PNG image");
    const uint32_t entries = 1u << bpc;
    palette.assign(entries, png_color{0, 0, 0});
    if (lookup->getNumInputs() != 1 || lookup->getNumOutputs() != 3)
        Pack::fail(KPL_ERR_ENCODER_RANGE, kPlace, __LINE__,
                   "Indexed color space not compatible with PNG palette - unexpected number of inputs/outputs for "
                   "indexed lookup function");
    float low = 0, high = 0;
    lookup->getDomain(0, low, high);
    if (!(low == 0.0f && high == std::floor(high)))
        Pack::fail(KPL_ERR_BAD_COLOR_SPACE, kPlace, __LINE__,
                   "Non-integral high and low values for an indexed colour space");
    const double count = double(high) + 1.0;
    if (!(count >= 1.0 && count <= double(entries)))
        Pack::fail(KPL_ERR_BAD_COLOR_SPACE, kPlace, __LINE__, "Out of range high value for indexed space");
    for (uint32_t j = 0; j < uint32_t(count); ++j) {
        const float in = float(j);
        float out[3] = {0, 0, 0};
        lookup->evaluate(&in, out);
        png_byte rgb[3];
        for (int k = 0; k < 3; ++k) {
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
    record.encoder = shared_ptr<CPNGImageEncoder>(this);
    Pack::createObject<CPNGImageFrameWriter>(out, record, KPL_ERR_IMAGE_DECODE, kPlace, __LINE__);
}

// --- Frame writer ----------------------------------------------------------------

CPNGImageFrameWriter::CPNGImageFrameWriter() : CFrameWriterBase(kPlace, 0, 0, 96.0) {}

CPNGImageFrameWriter::~CPNGImageFrameWriter() {
    if (m_encoder && m_encoder->getStream()) {
        try {
            m_encoder->getStream()->close();
        } catch (const IKPLError&) {
            reportWarningMessage("KPL::CPNGImageFrameWriter::~CPNGImageFrameWriter", "Failed to close the PNG stream");
        }
    }
}

bool CPNGImageFrameWriter::init(const CClassParams& record) {
    const auto* p = dynamic_cast<const CPNGImageFrameWriterClassParams*>(&record);
    if (!p) return false;
    m_session = p->session;
    m_encoder = p->encoder;
    return true;
}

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
    shared_ptr<IDOMColorSpace> identity = m_space;
    std::vector<png_color> palette;
    const int32_t type = m_space->getColorSpaceType();
    if (type == eDOMColorSpaceIndexed) {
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
        if (extra && bpc != 8 && bpc != 16)
            raise(KPL_ERR_ENCODER_RANGE, __LINE__,
                  "Only 8 or 16 bpc supported for PNG if a mask or alpha is present");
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
    if (identityType == eDOMColorSpacesRGB) {
        srgbChunk = true;
    } else if (identityType == eDOMColorSpacesGray) {
        IKPLClassFactory* factory = m_session ? m_session->getClassFactory() : nullptr;
        if (!factory) raise(KPL_ERR_IMAGE_ENCODE, __LINE__);
        haveProfile = PackColour::defaultProfile(factory, identityType, profileStream);
    } else if (identityType == eDOMColorSpaceICCBased) {
        haveProfile = PackColour::spaceProfile(identity, profileStream);
    }
    if (haveProfile && (!profileStream || !readStreamToBuffer(profileStream, profile, 0) || profile.empty()))
        raise(KPL_ERR_IMAGE_ENCODE, __LINE__, "Failed to read the ICC profile to embed in PNG");

    auto state = std::make_unique<CPNGWriteState>();
    state->stream = m_encoder->getStream().get();
    state->png = png_create_write_struct(PNG_LIBPNG_VER_STRING, state.get(), pngError, pngWarning);
    if (!state->png) raise(KPL_ERR_IMAGE_ENCODE, __LINE__);
    state->info = png_create_info_struct(state->png);
    if (!state->info) raise(KPL_ERR_IMAGE_ENCODE, __LINE__);
    png_set_write_fn(state->png, state.get(), pngWrite, pngFlush);
    m_encoder->getStream()->open();

    CPNGWriteState& s = *state;
    const double xres = m_xres, yres = m_yres;
    const bool ok = s.guarded([&] {
        png_set_compression_level(s.png, kCompressionLevel);
        png_set_filter(s.png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
        png_set_IHDR(s.png, s.info, width, height, bpc, colorType, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                     PNG_FILTER_TYPE_DEFAULT);
        if (xres != 96.0 || yres != 96.0)
            png_set_pHYs(s.png, s.info, pixelsPerMetre(xres), pixelsPerMetre(yres), PNG_RESOLUTION_METER);
        if (!palette.empty()) png_set_PLTE(s.png, s.info, palette.data(), int(palette.size()));
        if (srgbChunk) png_set_sRGB(s.png, s.info, PNG_sRGB_INTENT_PERCEPTUAL);
        if (haveProfile) {
            png_set_option(s.png, PNG_SKIP_sRGB_CHECK_PROFILE, PNG_OPTION_ON);
            png_set_iCCP(s.png, s.info, "ICC Profile", PNG_COMPRESSION_TYPE_BASE, profile.data(), profile.length());
        }
        png_write_info(s.png, s.info);
    });
    if (!ok) s.raise(__LINE__);
    m_png = std::move(state);
    m_rowBytes = rowBytes;
    m_rowsWritten = 0;
}

void CPNGImageFrameWriter::writeScanLine(const uint8_t* row) {
    if (!row) raise(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (!m_png) raise(KPL_ERR_IMAGE_DECODE, __LINE__);
    if (m_rowsWritten >= m_height)
        raise(KPL_ERR_IMAGE_ENCODE, __LINE__, "PNG writeScanLine() invoked after all scanlines already received");
    CPNGWriteState& s = *m_png;
    if (!s.guarded([&] { png_write_row(s.png, row); })) s.raise(__LINE__);
    ++m_rowsWritten;
}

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
    m_finished = true;
    m_encoder->getStream()->flush();
}

}  // namespace KPL
