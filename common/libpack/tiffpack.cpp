#include "tiffpack.h"

#include <tiffio.h>

#include <cstring>
#include <mutex>

#include "domcolorspace.h"
#include "kpltempstore.h"
#include "packcolour.h"

namespace KPL {

namespace {
constexpr const char* kPlace = "common\\libpack\\tiffpack";

// --- Client procedures ---------------------------------------------------------

TIFFCallback* callbackOf(thandle_t h) { return static_cast<TIFFCallback*>(h); }

tmsize_t tiffRead(thandle_t h, void* buffer, tmsize_t size) {
    return h ? tmsize_t(callbackOf(h)->streamRead(buffer, int64_t(size))) : -1;
}
tmsize_t tiffWrite(thandle_t h, void* buffer, tmsize_t size) {
    return h ? tmsize_t(callbackOf(h)->streamWrite(buffer, int64_t(size))) : -1;
}
toff_t tiffSeek(thandle_t h, toff_t offset, int whence) {
    return h ? toff_t(callbackOf(h)->streamSeek(int64_t(offset), whence)) : toff_t(-1);
}
int tiffClose(thandle_t h) { return h ? callbackOf(h)->streamClose() : -1; }
toff_t tiffSize(thandle_t h) { return h ? toff_t(callbackOf(h)->streamGetSize()) : toff_t(-1); }
int tiffMap(thandle_t, void**, toff_t*) { return 0; }
void tiffUnmap(thandle_t, void*, toff_t) {}

// libtiff's messages go nowhere: failures surface as its false results.
int quietHandler(TIFF*, void*, const char*, const char*, va_list) { return 1; }

void silenceLibtiff() {
    static std::once_flag once;
    std::call_once(once, [] {
        TIFFSetErrorHandler(nullptr);
        TIFFSetWarningHandler(nullptr);
    });
}

struct CompressionName {
    const char16_t* name;
    uint16_t code;
};
const CompressionName kCompressionNames[] = {
    {u"COMPRESSION_NONE", 1},          {u"COMPRESSION_CCITTRLE", 2},       {u"COMPRESSION_CCITTFAX3", 3},
    {u"COMPRESSION_CCITT_T4", 3},      {u"COMPRESSION_CCITTFAX4", 4},      {u"COMPRESSION_CCITT_T6", 4},
    {u"COMPRESSION_LZW", 5},           {u"COMPRESSION_OJPEG", 6},          {u"COMPRESSION_JPEG", 7},
    {u"COMPRESSION_NEXT", 32766},      {u"COMPRESSION_CCITTRLEW", 32771},  {u"COMPRESSION_PACKBITS", 32773},
    {u"COMPRESSION_THUNDERSCAN", 32809}, {u"COMPRESSION_IT8CTPAD", 32895}, {u"COMPRESSION_IT8LW", 32896},
    {u"COMPRESSION_IT8MP", 32897},     {u"COMPRESSION_IT8BL", 32898},      {u"COMPRESSION_PIXARFILM", 32908},
    {u"COMPRESSION_PIXARLOG", 32909},  {u"COMPRESSION_DEFLATE", 32946},    {u"COMPRESSION_ADOBE_DEFLATE", 8},
    {u"COMPRESSION_DCS", 32947},       {u"COMPRESSION_JBIG", 34661},       {u"COMPRESSION_SGILOG", 34676},
    {u"COMPRESSION_SGILOG24", 34677},  {u"COMPRESSION_JP2000", 34712},
};

// The compressions whose predictor field libtiff honours.
bool takesPredictor(uint16_t compression) {
    switch (compression) {
        case 5: case 8: case 32909: case 32946: case 34925: case 50000: case 50001: return true;
        default: return false;
    }
}

constexpr bool kLittleEndianHost = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

}  // namespace

uint16_t tiffCompressionFromName(const KPLString& name) {
    for (const CompressionName& c : kCompressionNames)
        if (name == c.name) return c.code;
    return COMPRESSION_LZW;
}

tiff* openTIFFClient(TIFFCallback* callback, const char* mode) {
    silenceLibtiff();
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (!options) return nullptr;
    TIFFOpenOptionsSetErrorHandlerExtR(options, quietHandler, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(options, quietHandler, nullptr);
    TIFF* t = TIFFClientOpenExt("", mode, callback, tiffRead, tiffWrite, tiffSeek, tiffClose, tiffSize, tiffMap,
                                tiffUnmap, options);
    TIFFOpenOptionsFree(options);
    return t;
}

// --- Writer callback -------------------------------------------------------------

int64_t TIFFWriterCallback::streamWrite(const void* buffer, int64_t size) {
    if (size < 0) return -1;
    const bool ok = m_pending.run([&] {
        if (!m_stream) Pack::fail(KPL_ERR_IO, kPlace, __LINE__, "No stream!");
        Pack::writeAllOrThrow(*m_stream, buffer, size_t(size), kPlace, __LINE__);
    });
    return ok ? size : -1;
}

int64_t TIFFWriterCallback::streamSeek(int64_t offset, int whence) {
    if (!m_stream) {
        reportWarningMessage("KPL::TIFFWriterCallback::streamSeek", "No stream!");
        return -1;
    }
    int64_t result = -1;
    m_pending.run([&] {
        const int64_t current = m_stream->getPos();
        int64_t target;
        switch (whence) {
            case SEEK_SET: target = offset; break;
            case SEEK_CUR: target = current + offset; break;
            case SEEK_END: target = m_stream->getLength() + offset; break;
            default:
                reportWarningMessage("KPL::TIFFWriterCallback::streamSeek", "Strange seek offset?");
                return;
        }
        if (target < 0 || !m_stream->setPos(target)) return;
        result = m_stream->getPos();
    });
    return result;
}

int64_t TIFFWriterCallback::streamGetSize() {
    int64_t length = -1;
    m_pending.run([&] { length = m_stream ? m_stream->getLength() : -1; });
    return length;
}

// --- Encoder ---------------------------------------------------------------------

void CTIFFImageEncoder::create(shared_ptr<IImageEncoder>& out, const shared_ptr<ISession>& session,
                               const shared_ptr<IOutputStream>& stream,
                               const shared_ptr<IDOMImageProperties>& properties) {
    CTIFFImageEncoderClassParams record;
    record.stream = stream;
    record.session = session;
    if (properties) {
        bool flag = false;
        if (properties->getBool(kplStr(ImagePropertyKeys::WriteICCProfile), flag)) record.writeICCProfile = flag;
        KPLString text;
        if (properties->getString(kplStr(ImagePropertyKeys::CompressionFormat), text))
            record.compression = tiffCompressionFromName(text);
        if (properties->getString(kplStr(ImagePropertyKeys::Prediction), text))
            record.predictor = text == u"PREDICTOR_HORIZONTAL" ? PREDICTOR_HORIZONTAL : PREDICTOR_NONE;
        if (properties->getBool(kplStr(ImagePropertyKeys::BigTiff), flag)) record.bigTiff = flag;
    }
    silenceLibtiff();
    Pack::createObject<CTIFFImageEncoder>(out, record, KPL_ERR_IMAGE_ENCODE, kPlace, __LINE__,
                                          "Failed to create TIFF encoder");
}

CTIFFImageEncoder::~CTIFFImageEncoder() {
    if (!m_tiff) return;
    try {
        closeTIFF();
    } catch (const IKPLError&) {
        reportWarningMessage("KPL::CTIFFImageEncoder::~CTIFFImageEncoder", "Failed to complete the TIFF file");
    }
}

bool CTIFFImageEncoder::init(const CClassParams& record) {
    const auto* p = dynamic_cast<const CTIFFImageEncoderClassParams*>(&record);
    if (!p || m_tiff) return false;
    m_session = p->session;
    m_stream = p->stream;
    m_writeICCProfile = p->writeICCProfile;
    m_compression = p->compression;
    m_predictor = p->predictor;

    m_raStream = objectCast<IRAOutputStream>(m_stream);
    m_usesTemporary = !m_raStream;
    if (!m_raStream && m_stream && m_session) {
        try {
            shared_ptr<IKPLTempStore> store = m_session->getTempStore();
            shared_ptr<IKPLTempStoreObject> object = store ? store->createTempObject() : nullptr;
            if (object) m_raStream = object->createReaderWriter();
        } catch (const IKPLError& e) {
            if (isPanic(e)) throw;
            m_raStream.reset();
        }
    }
    if (!m_raStream) {
        reportWarningMessage("KPL::CTIFFImageEncoder::init", "Could not create RA stream!");
        return false;
    }
    if (!m_raStream->tryOpen()) {
        reportWarningMessage("KPL::CTIFFImageEncoder::init", "Could not open underlying stream!");
        return false;
    }
    m_callback = new TIFFWriterCallback(m_raStream);
    m_tiff = openTIFFClient(m_callback, p->bigTiff ? "wm8" : "wm");
    if (!m_tiff) {
        delete m_callback;
        m_callback = nullptr;
        return false;
    }
    return true;
}

void CTIFFImageEncoder::createFrameWriter(shared_ptr<IImageFrameWriter>& out) {
    CTIFFImageFrameWriterClassParams record;
    record.session = m_session;
    record.encoder = shared_ptr<CTIFFImageEncoder>(this);
    Pack::createObject<CTIFFImageFrameWriter>(out, record, KPL_ERR_IMAGE_ENCODE, kPlace, __LINE__,
                                              "Failed to create image encoding frame");
}

void CTIFFImageEncoder::rethrowPending() {
    if (m_callback) m_callback->pending().rethrow();
}

void CTIFFImageEncoder::closeTIFF() {
    if (!m_tiff) return;
    // libtiff writes the directory here; a failure must not leave a file
    // that looks complete.
    const bool flushed = TIFFFlush(m_tiff) == 1;
    TIFFClose(m_tiff);
    m_tiff = nullptr;
    Pack::CPendingError pending;
    std::swap(pending, m_callback->pending());
    delete m_callback;
    m_callback = nullptr;

    m_raStream->close();
    pending.rethrow();
    if (!flushed) Pack::fail(KPL_ERR_IMAGE_ENCODE, kPlace, __LINE__, "Failed to write the TIFF directory");
    if (m_usesTemporary) {
        shared_ptr<IRAInputStream> temp = objectCast<IRAInputStream>(m_raStream);
        if (!temp) Pack::fail(KPL_ERR_IMAGE_ENCODE, kPlace, __LINE__, "Unexpected internal tiff encoder state");
        m_stream->open();  // nothing has opened the output itself
        IInputStream::copyToOutputStream(temp, m_stream);
    }
}

// --- Frame writer ----------------------------------------------------------------

CTIFFImageFrameWriter::CTIFFImageFrameWriter() : CFrameWriterBase(kPlace, 0xFFFFFFFFu, 255, -1.0) {
    m_rowsWritten = 0xFFFFFFFFu;
}

CTIFFImageFrameWriter::~CTIFFImageFrameWriter() {
    if (!m_encoder) return;
    try {
        m_encoder->closeTIFF();
    } catch (const IKPLError&) {
        reportWarningMessage("KPL::CTIFFImageFrameWriter::~CTIFFImageFrameWriter", "Failed to complete the TIFF file");
    }
}

bool CTIFFImageFrameWriter::init(const CClassParams& record) {
    const auto* p = dynamic_cast<const CTIFFImageFrameWriterClassParams*>(&record);
    if (!p) return false;
    m_session = p->session;
    m_encoder = p->encoder;
    return true;
}

void CTIFFImageFrameWriter::setColorSpace(const shared_ptr<IDOMColorSpace>& space) {
    if (!space) raise(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    IKPLClassFactory* factory = m_session ? m_session->getClassFactory() : nullptr;
    const int32_t type = space->getColorSpaceType();
    switch (type) {
        case eDOMColorSpaceDeviceRGB:
        case eDOMColorSpaceDeviceGray:
        case eDOMColorSpaceDeviceCMYK: break;
        case eDOMColorSpacesRGB:
        case eDOMColorSpacesGray: m_hasProfile = PackColour::defaultProfile(factory, type, m_profile); break;
        case eDOMColorSpaceICCBased: {
            const uint8_t n = space->getNumComponents();
            if (n != 1 && n != 3 && n != 4)
                raise(KPL_ERR_ENCODER_RANGE, __LINE__,
                      "Unsuported number of components in ICC based space for TIFF image");
            m_hasProfile = PackColour::spaceProfile(space, m_profile);
            break;
        }
        default: raise(KPL_ERR_ENCODER_RANGE, __LINE__, "Unsupported colour space for TIFF image output");
    }
    CFrameWriterBase::setColorSpace(space);
}

void CTIFFImageFrameWriter::setField(bool ok, int line, const char* message) {
    if (ok) return;
    m_encoder->rethrowPending();
    raise(KPL_ERR_IMAGE_ENCODE, line, message);
}

void CTIFFImageFrameWriter::beginWriting() {
    if (m_begun) raise(KPL_ERR_IMAGE_ENCODE, __LINE__, "Attempt to begin writing TIFF data when the data is already written");
    TIFF* t = m_encoder ? m_encoder->getHandle() : nullptr;
    if (!t) raise(KPL_ERR_IMAGE_ENCODE, __LINE__, "Internal state error - the TIFF data is already complete");
    m_begun = true;
    m_invert = false;
    if (m_bpc != 1 && m_bpc != 8 && m_bpc != 16)
        raise(KPL_ERR_ENCODER_RANGE, __LINE__, "Invalid bits per component for a TIFF image");
    if (m_xres < 0 || m_yres < 0)
        raise(KPL_ERR_ENCODER_RANGE, __LINE__, "Negative resolution encountered while producing TIFF output");
    if (!m_space) raise(KPL_ERR_IMAGE_ENCODE, __LINE__, "Internal state error - TIFF encoder color space is missing");
    if (m_width == 0xFFFFFFFFu || m_height == 0xFFFFFFFFu)
        raise(KPL_ERR_ENCODER_RANGE, __LINE__, "TIFF image dimensions have not been set");

    setField(TIFFSetField(t, TIFFTAG_IMAGEWIDTH, m_width) == 1 && TIFFSetField(t, TIFFTAG_IMAGELENGTH, m_height) == 1,
             __LINE__, "Failed to write TIFF dimensions");
    setField(TIFFSetField(t, TIFFTAG_XRESOLUTION, float(m_xres)) == 1 &&
                 TIFFSetField(t, TIFFTAG_YRESOLUTION, float(m_yres)) == 1 &&
                 TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, uint16_t(RESUNIT_INCH)) == 1,
             __LINE__, "Failed to write TIFF resolution");
    setField(TIFFSetField(t, TIFFTAG_PLANARCONFIG, uint16_t(PLANARCONFIG_CONTIG)) == 1, __LINE__,
             "Failed to write TIFF planar configuration");

    const uint16_t compression = m_encoder->getCompression();
    uint16_t photometric = 0;
    switch (m_components) {
        case 1:
            photometric = PHOTOMETRIC_MINISBLACK;
            if (compression == COMPRESSION_CCITTRLE) {
                if (m_bpc != 1)
                    raise(KPL_ERR_ENCODER_RANGE, __LINE__, "CCITT is supported only for 1 bit images");
                m_invert = true;
            }
            break;
        case 3: photometric = PHOTOMETRIC_RGB; break;
        case 4: photometric = PHOTOMETRIC_SEPARATED; break;
        default:
            raise(KPL_ERR_ENCODER_RANGE, __LINE__, "Unexpected number of samples per pixel for TIFF output");
    }
    const bool extra = hasExtraChannel();
    const uint16_t samples = uint16_t(m_components + (extra ? 1 : 0));
    const uint16_t extraKinds[1] = {EXTRASAMPLE_UNASSALPHA};
    setField(TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, samples) == 1 &&
                 TIFFSetField(t, TIFFTAG_EXTRASAMPLES, uint16_t(extra ? 1 : 0), extraKinds) == 1 &&
                 TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, uint16_t(m_bpc)) == 1,
             __LINE__, "Failed to write basic TIFF format tags");
    setField(TIFFSetField(t, TIFFTAG_PHOTOMETRIC, photometric) == 1, __LINE__,
             "Failed to write TIFF photometric interpretation tag");
    setField(TIFFSetField(t, TIFFTAG_COMPRESSION, compression) == 1, __LINE__, "Failed to write TIFF compression tag");
    const uint16_t predictor = m_encoder->getPredictor();
    if (predictor != 0 && takesPredictor(compression))
        setField(TIFFSetField(t, TIFFTAG_PREDICTOR, predictor) == 1, __LINE__, "Failed to write TIFF prediction tag");

    if (m_hasProfile && m_encoder->writesICCProfile()) {
        CKPLBuffer profile;
        if (!m_profile || !readStreamToBuffer(m_profile, profile, 0))
            raise(KPL_ERR_IMAGE_ENCODE, __LINE__, "Failed to retrieve ICC profile while writing to TIFF");
        const unsigned char* data = profile.at(0);  // an empty profile is error 2
        setField(TIFFSetField(t, TIFFTAG_ICCPROFILE, uint32_t(profile.length()), data) == 1, __LINE__,
                 "Failed to write TIFF ICC profile");
    }
    setField(TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(t, 0)) == 1, __LINE__,
             "Failed to write TIFF rows per strip");

    m_rowBuffer.resize(checkedRowBytes(__LINE__));
    if (m_invert && extra) {
        if (!IBitSampleReader::create(m_bpc, m_reader) || !IBitSampleWriter::create(m_bpc, m_writer))
            raise(KPL_ERR_IMAGE_ENCODE, __LINE__);
        m_samples.resize(uint32_t(samples) * m_width);
    }
    m_rowsWritten = 0;
}

void CTIFFImageFrameWriter::writeScanLine(const uint8_t* row) {
    if (!row) raise(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (!m_begun) raise(KPL_ERR_IMAGE_ENCODE, __LINE__, "TIFF writeScanLine() invoked before beginWriting()");
    if (m_rowsWritten >= m_height)
        raise(KPL_ERR_IMAGE_ENCODE, __LINE__, "TIFF writeScanLine() invoked after all scanlines already received");
    TIFF* t = m_encoder ? m_encoder->getHandle() : nullptr;
    if (!t) raise(KPL_ERR_IMAGE_ENCODE, __LINE__, "Internal state error - the TIFF data is already complete");
    if (m_rowBuffer.empty()) raise(KPL_ERR_IMAGE_ENCODE, __LINE__, "Internal TIFF state error - null row buffer");

    uint8_t* buffer = m_rowBuffer.data();
    const uint32_t n = m_rowBuffer.length();
    if (m_bpc == 16 && kLittleEndianHost) {
        // Rows come high byte first; libtiff takes samples in the host's order.
        for (uint32_t i = 0; i + 1 < n; i += 2) {
            buffer[i] = row[i + 1];
            buffer[i + 1] = row[i];
        }
    } else {
        std::memcpy(buffer, row, n);
    }
    if (m_invert) {
        if (m_reader) {
            const uint32_t channels = getNumChannels();
            m_reader->setBuffer(buffer);
            m_reader->readSamples(m_samples.data(), m_samples.size());
            for (uint32_t i = 0; i < m_samples.size(); ++i)
                if (i % channels != channels - 1) m_samples[i] = uint16_t(((1u << m_bpc) - 1) & ~m_samples[i]);
            m_writer->setBuffer(buffer);
            m_writer->writeSamples(m_samples.data(), m_samples.size());
            m_writer->flush();
        } else {
            for (uint32_t i = 0; i < n; ++i) buffer[i] = uint8_t(~buffer[i]);
        }
    }
    if (TIFFWriteScanline(t, buffer, m_rowsWritten, 0) != 1) {
        m_encoder->rethrowPending();
        raise(KPL_ERR_IMAGE_ENCODE, __LINE__, "Error writing TIFF scanline");
    }
    ++m_rowsWritten;
}

void CTIFFImageFrameWriter::flush() {
    if (!m_encoder) raise(KPL_ERR_IMAGE_ENCODE, __LINE__, "Internal state error while flushing TIFF data");
    m_encoder->closeTIFF();
    if (!m_begun || m_rowsWritten < m_height)
        raise(KPL_ERR_IMAGE_ENCODE, __LINE__, "TIFF data is incomplete: fewer scanlines were written than the image height");
}

}  // namespace KPL
