/*
 * Writes and reads TIFF images through libtiff, which reaches the library's streams by way of
 * callback objects. For output, the encoder opens the file on a seekable stream or a temporary
 * one, the frame writer sets the tags in beginWriting() and passes rows on in order, and
 * closeTIFF() finishes the file and copies a temporary one to the real output. For input, the
 * decoder owns the handles, and the frame reader checks the tags once and then turns each row into
 * interleaved samples, high byte first at 16 bits. Exceptions from a stream are held in the
 * callback during a libtiff call and rethrown after it returns.
 */
#include "tiffpack.h"

#include <tiffio.h>

#include <cstring>
#include <mutex>

#include "domclassids.h"
#include "domcolorspace.h"
#include "domresources.h"
#include "kpltempstore.h"
#include "packcolour.h"

namespace KPL {

namespace {
constexpr const char* kPlace = "common\\libpack\\tiffpack";

// --- Client procedures ---------------------------------------------------------

TIFFCallback* callbackOf(thandle_t h) { return static_cast<TIFFCallback*>(h); }

// libtiff hands back the client pointer given at open time, which is the callback object. A null
// handle gives -1, the failure value of this procedure.
tmsize_t tiffRead(thandle_t h, void* buffer, tmsize_t size) {
    return h ? tmsize_t(callbackOf(h)->streamRead(buffer, int64_t(size))) : -1;
}
tmsize_t tiffWrite(thandle_t h, void* buffer, tmsize_t size) {
    return h ? tmsize_t(callbackOf(h)->streamWrite(buffer, int64_t(size))) : -1;
}
// toff_t is unsigned, so a result of -1 arrives as all ones, which is how libtiff recognises a
// failed seek.
toff_t tiffSeek(thandle_t h, toff_t offset, int whence) {
    return h ? toff_t(callbackOf(h)->streamSeek(int64_t(offset), whence)) : toff_t(-1);
}
// Does not free the callback object. The encoder and the decoder delete it themselves once
// TIFFClose() has returned.
int tiffClose(thandle_t h) { return h ? callbackOf(h)->streamClose() : -1; }
toff_t tiffSize(thandle_t h) { return h ? toff_t(callbackOf(h)->streamGetSize()) : toff_t(-1); }
// Returning 0 says that the file cannot be mapped, so libtiff does its input through the read
// procedure.
int tiffMap(thandle_t, void**, toff_t*) { return 0; }
void tiffUnmap(thandle_t, void*, toff_t) {}

// libtiff's messages go nowhere: failures surface as its false results.
int quietHandler(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// These handlers are global to the process, so they are cleared once, and call_once covers the
// case of several threads getting here first. Handles opened below have their own handlers as
// well.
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
// Names are unique but codes are not: CCITTFAX3 and CCITT_T4 both give 3, CCITTFAX4 and CCITT_T6
// both give 4. Being listed does not mean that the linked libtiff has a codec for the code.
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
        // 5, 8, 32909 and 32946 are LZW, Adobe deflate, PixarLog and deflate in the table above.
        // The other three codes have no name there.
        case 5: case 8: case 32909: case 32946: case 34925: case 50000: case 50001: return true;
        default: return false;
    }
}

constexpr bool kLittleEndianHost = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

}  // namespace

uint16_t tiffCompressionFromName(const KPLString& name) {
    for (const CompressionName& c : kCompressionNames)
        if (name == c.name) return c.code;
    // An unknown, empty or differently cased name is not an error but selects LZW.
    return COMPRESSION_LZW;
}

// Opens a TIFF on the callback and returns null on failure. The callback stays the caller's
// property in both cases.
tiff* openTIFFClient(TIFFCallback* callback, const char* mode) {
    silenceLibtiff();
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (!options) return nullptr;
    // The handler returns 1, which tells libtiff that the message has been dealt with, so the
    // global handlers are not called after it.
    TIFFOpenOptionsSetErrorHandlerExtR(options, quietHandler, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(options, quietHandler, nullptr);
    // A file decides how much libtiff allocates for a strip or a tag: bounded.
    if (mode[0] == 'r') TIFFOpenOptionsSetMaxSingleMemAlloc(options, tmsize_t(1) << 30);
    TIFF* t = TIFFClientOpenExt("", mode, callback, tiffRead, tiffWrite, tiffSeek, tiffClose, tiffSize, tiffMap,
                                tiffUnmap, options);
    // libtiff copies what it needs from the options while opening, so they can be freed whether or
    // not the open worked.
    TIFFOpenOptionsFree(options);
    return t;
}

// --- Writer callback -------------------------------------------------------------

int64_t TIFFWriterCallback::streamWrite(const void* buffer, int64_t size) {
    // A negative size would turn into a huge one in the size_t conversion below.
    if (size < 0) return -1;
    // The callback is called from libtiff's C code, which an exception must not unwind through.
    // run() keeps the error for a later rethrow() and reports false.
    const bool ok = m_pending.run([&] {
        if (!m_stream) Pack::fail(KPL_ERR_IO, kPlace, __LINE__, "No stream!");
        Pack::writeAllOrThrow(*m_stream, buffer, size_t(size), kPlace, __LINE__);
    });
    // There are no short writes: either the whole block was written or the result is -1.
    return ok ? size : -1;
}

int64_t TIFFWriterCallback::streamSeek(int64_t offset, int whence) {
    if (!m_stream) {
        reportWarningMessage("KPL::TIFFWriterCallback::streamSeek", "No stream!");
        return -1;
    }
    // Stays -1 unless the target is valid and the stream really moved.
    int64_t result = -1;
    m_pending.run([&] {
        const int64_t current = m_stream->getPos();
        int64_t target;
        switch (whence) {
            case SEEK_SET: target = offset; break;
            case SEEK_CUR: target = current + offset; break;
            // Offsets count from the end, so with a length of 1000 an offset of -10 gives 990 and
            // an offset of 0 gives the place to append.
            case SEEK_END: target = m_stream->getLength() + offset; break;
            default:
                reportWarningMessage("KPL::TIFFWriterCallback::streamSeek", "Strange seek offset?");
                return;
        }
        // This failure stores no error. libtiff just sees -1, and the caller raises its own
        // message.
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
    // Starts with the record's defaults. A property changes a field only when it is present and
    // can be read.
    CTIFFImageEncoderClassParams record;
    record.stream = stream;
    record.session = session;
    if (properties) {
        bool flag = false;
        if (properties->getBool(kplStr(ImagePropertyKeys::WriteICCProfile), flag)) record.writeICCProfile = flag;
        KPLString text;
        if (properties->getString(kplStr(ImagePropertyKeys::CompressionFormat), text))
            record.compression = tiffCompressionFromName(text);
        // Any text other than the exact horizontal name means PREDICTOR_NONE. That is a real tag
        // value, not 0, so the field is still written for codecs that take it.
        if (properties->getString(kplStr(ImagePropertyKeys::Prediction), text))
            record.predictor = text == u"PREDICTOR_HORIZONTAL" ? PREDICTOR_HORIZONTAL : PREDICTOR_NONE;
        if (properties->getBool(kplStr(ImagePropertyKeys::BigTiff), flag)) record.bigTiff = flag;
    }
    silenceLibtiff();
    Pack::createObject<CTIFFImageEncoder>(out, record, KPL_ERR_IMAGE_ENCODE, kPlace, __LINE__,
                                          "Failed to create TIFF encoder");
}

CTIFFImageEncoder::~CTIFFImageEncoder() {
    // Nothing to do after a flush(), since closeTIFF() has cleared the handle. Otherwise the file
    // is completed here.
    if (!m_tiff) return;
    try {
        closeTIFF();
    } catch (const IKPLError&) {
        // A destructor must not throw, so a failure to complete the file can only be reported as a
        // warning.
        reportWarningMessage("KPL::CTIFFImageEncoder::~CTIFFImageEncoder", "Failed to complete the TIFF file");
    }
}

bool CTIFFImageEncoder::init(const CClassParams& record) {
    const auto* p = dynamic_cast<const CTIFFImageEncoderClassParams*>(&record);
    // A second init() on an open encoder is refused, as it would lose the handle and the callback
    // in use.
    if (!p || m_tiff) return false;
    m_session = p->session;
    m_stream = p->stream;
    m_writeICCProfile = p->writeICCProfile;
    m_compression = p->compression;
    m_predictor = p->predictor;

    m_raStream = objectCast<IRAOutputStream>(m_stream);
    // Taken before the temporary stream is put into m_raStream. Afterwards the pointer is set in
    // both cases and no longer tells whether a copy to the output is due.
    m_usesTemporary = !m_raStream;
    // libtiff has to seek while writing. An output that cannot do so is replaced by a temporary
    // object from the session, which is why such an output needs a session.
    if (!m_raStream && m_stream && m_session) {
        try {
            shared_ptr<IKPLTempStore> store = m_session->getTempStore();
            shared_ptr<IKPLTempStoreObject> object = store ? store->createTempObject() : nullptr;
            if (object) m_raStream = object->createReaderWriter();
        } catch (const IKPLError& e) {
            // Panic errors go on to the caller. Any other failure to get a temporary store ends in
            // the warning and the false result below.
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
    // The encoder owns this object. libtiff holds just the raw pointer, so it must stay alive
    // until TIFFClose() has returned.
    m_callback = new TIFFWriterCallback(m_raStream);
    // In the mode string "w" creates the file, "m" turns memory mapping off and "8" selects
    // BigTIFF.
    m_tiff = openTIFFClient(m_callback, p->bigTiff ? "wm8" : "wm");
    if (!m_tiff) {
        // A failed open leaves the callback with the encoder, so it is deleted here.
        delete m_callback;
        m_callback = nullptr;
        return false;
    }
    return true;
}

void CTIFFImageEncoder::createFrameWriter(shared_ptr<IImageFrameWriter>& out) {
    CTIFFImageFrameWriterClassParams record;
    record.session = m_session;
    // The frame writer keeps this reference to the encoder and reaches the TIFF handle through it.
    record.encoder = shared_ptr<CTIFFImageEncoder>(this);
    Pack::createObject<CTIFFImageFrameWriter>(out, record, KPL_ERR_IMAGE_ENCODE, kPlace, __LINE__,
                                              "Failed to create image encoding frame");
}

void CTIFFImageEncoder::rethrowPending() {
    // Once the file is closed there is no callback left, and the call does nothing.
    if (m_callback) m_callback->pending().rethrow();
}

void CTIFFImageEncoder::closeTIFF() {
    // May be called by flush() and by both destructors; the first call does the work and the
    // others return here.
    if (!m_tiff) return;
    // libtiff writes the directory here; a failure must not leave a file
    // that looks complete.
    const bool flushed = TIFFFlush(m_tiff) == 1;
    // TIFFClose() returns nothing, so the result of the flush before it is what shows whether the
    // directory could be written.
    TIFFClose(m_tiff);
    // Cleared before anything below can throw, so that a destructor running after an error does
    // not close the handle again.
    m_tiff = nullptr;
    Pack::CPendingError pending;
    // The stored error lives inside the callback, so it is moved out before the callback is
    // deleted.
    std::swap(pending, m_callback->pending());
    delete m_callback;
    m_callback = nullptr;

    // Closed before any error is raised, so the stream is also released when the file has failed.
    m_raStream->close();
    // The stream's own error says more than the general message about the directory, so it goes
    // first.
    pending.rethrow();
    if (!flushed) Pack::fail(KPL_ERR_IMAGE_ENCODE, kPlace, __LINE__, "Failed to write the TIFF directory");
    // Reached only after a clean close, so a file that failed in the temporary store does not get
    // to the real output at all.
    if (m_usesTemporary) {
        // The temporary object was created for reading and writing, and the copy needs its reading
        // side.
        shared_ptr<IRAInputStream> temp = objectCast<IRAInputStream>(m_raStream);
        if (!temp) Pack::fail(KPL_ERR_IMAGE_ENCODE, kPlace, __LINE__, "Unexpected internal tiff encoder state");
        m_stream->open();  // nothing has opened the output itself
        IInputStream::copyToOutputStream(temp, m_stream);
    }
}

// --- Frame writer ----------------------------------------------------------------

CTIFFImageFrameWriter::CTIFFImageFrameWriter() : CFrameWriterBase(kPlace, 0xFFFFFFFFu, 255, -1.0) {
    // The largest value makes every row count as too many. writeScanLine() therefore refuses rows
    // until beginWriting() has gone through to its last line, even if it failed half way with
    // m_begun already set.
    m_rowsWritten = 0xFFFFFFFFu;
}

CTIFFImageFrameWriter::~CTIFFImageFrameWriter() {
    // Without an encoder init() has not succeeded, and there is no file to finish.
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

// Decides here which profile may be embedded, but leaves reading its bytes to beginWriting().
void CTIFFImageFrameWriter::setColorSpace(const shared_ptr<IDOMColorSpace>& space) {
    if (!space) raise(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    IKPLClassFactory* factory = m_session ? m_session->getClassFactory() : nullptr;
    const int32_t type = space->getColorSpaceType();
    switch (type) {
        case eDOMColorSpaceDeviceRGB:
        case eDOMColorSpaceDeviceGray:
        case eDOMColorSpaceDeviceCMYK: break;
        case eDOMColorSpacesRGB:
        // The standard spaces carry no profile of their own, so the default profile for their type
        // is used.
        case eDOMColorSpacesGray: m_hasProfile = PackColour::defaultProfile(factory, type, m_profile); break;
        case eDOMColorSpaceICCBased: {
            const uint8_t n = space->getNumComponents();
            // These counts are the ones beginWriting() can map to a photometric: 1 to
            // min-is-black, 3 to RGB and 4 to separated.
            if (n != 1 && n != 3 && n != 4)
                raise(KPL_ERR_ENCODER_RANGE, __LINE__,
                      "Unsuported number of components in ICC based space for TIFF image");
            m_hasProfile = PackColour::spaceProfile(space, m_profile);
            break;
        }
        default: raise(KPL_ERR_ENCODER_RANGE, __LINE__, "Unsupported colour space for TIFF image output");
    }
    // The base class gets the space last, so a refused space does not replace one set earlier.
    CFrameWriterBase::setColorSpace(space);
}

// Takes the result of TIFFSetField() calls already made. If a stream error is stored it is thrown
// instead of the message, since it is the cause. The line is the caller's, so the error points to
// the tag that failed.
void CTIFFImageFrameWriter::setField(bool ok, int line, const char* message) {
    if (ok) return;
    m_encoder->rethrowPending();
    raise(KPL_ERR_IMAGE_ENCODE, line, message);
}

void CTIFFImageFrameWriter::beginWriting() {
    if (m_begun) raise(KPL_ERR_IMAGE_ENCODE, __LINE__, "Attempt to begin writing TIFF data when the data is already written");
    // The encoder clears its handle in closeTIFF(), so null means that the file has been finished.
    TIFF* t = m_encoder ? m_encoder->getHandle() : nullptr;
    if (!t) raise(KPL_ERR_IMAGE_ENCODE, __LINE__, "Internal state error - the TIFF data is already complete");
    // Set before the checks, so a start that failed cannot be tried again on the same writer.
    m_begun = true;
    m_invert = false;
    // A depth that was not set still has the constructor's 255 and is refused here too.
    if (m_bpc != 1 && m_bpc != 8 && m_bpc != 16)
        raise(KPL_ERR_ENCODER_RANGE, __LINE__, "Invalid bits per component for a TIFF image");
    // The constructor's -1.0 for a resolution that was not set is caught here, while 0 passes.
    if (m_xres < 0 || m_yres < 0)
        raise(KPL_ERR_ENCODER_RANGE, __LINE__, "Negative resolution encountered while producing TIFF output");
    if (!m_space) raise(KPL_ERR_IMAGE_ENCODE, __LINE__, "Internal state error - TIFF encoder color space is missing");
    // 0xFFFFFFFF is the constructor's mark for a dimension that was not set.
    if (m_width == 0xFFFFFFFFu || m_height == 0xFFFFFFFFu)
        raise(KPL_ERR_ENCODER_RANGE, __LINE__, "TIFF image dimensions have not been set");

    setField(TIFFSetField(t, TIFFTAG_IMAGEWIDTH, m_width) == 1 && TIFFSetField(t, TIFFTAG_IMAGELENGTH, m_height) == 1,
             __LINE__, "Failed to write TIFF dimensions");
    // TIFFSetField() is variadic and cannot convert its arguments, so each value is cast to the
    // type the tag expects.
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
            // Run-length CCITT data is stored complemented while the tag stays min-is-black. The
            // frame reader below treats this compression as min-is-white and complements again, so
            // 0xF0 is stored as 0x0F and read back as 0xF0.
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
    // The sample count goes first, because libtiff checks the number of extra samples against it.
    // Gray with alpha gives 2 samples, one of them extra; with no extra channel the count is 0 and
    // the array is not used.
    setField(TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, samples) == 1 &&
                 TIFFSetField(t, TIFFTAG_EXTRASAMPLES, uint16_t(extra ? 1 : 0), extraKinds) == 1 &&
                 TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, uint16_t(m_bpc)) == 1,
             __LINE__, "Failed to write basic TIFF format tags");
    setField(TIFFSetField(t, TIFFTAG_PHOTOMETRIC, photometric) == 1, __LINE__,
             "Failed to write TIFF photometric interpretation tag");
    // Setting the compression loads the codec, and the codec is what makes the predictor tag known
    // to libtiff. The predictor therefore has to come after it.
    setField(TIFFSetField(t, TIFFTAG_COMPRESSION, compression) == 1, __LINE__, "Failed to write TIFF compression tag");
    const uint16_t predictor = m_encoder->getPredictor();
    // For a codec without prediction the tag is unknown and setting it would fail the whole image,
    // so the request is dropped without an error.
    if (predictor != 0 && takesPredictor(compression))
        setField(TIFFSetField(t, TIFFTAG_PREDICTOR, predictor) == 1, __LINE__, "Failed to write TIFF prediction tag");

    if (m_hasProfile && m_encoder->writesICCProfile()) {
        CKPLBuffer profile;
        // A space can have a profile object with no data behind it. That is an error here rather
        // than a file that lacks its profile.
        if (!m_profile || !readStreamToBuffer(m_profile, profile, 0))
            raise(KPL_ERR_IMAGE_ENCODE, __LINE__, "Failed to retrieve ICC profile while writing to TIFF");
        const unsigned char* data = profile.at(0);  // an empty profile is error 2
        // libtiff copies the bytes, so the local buffer may go away at the end of this block.
        setField(TIFFSetField(t, TIFFTAG_ICCPROFILE, uint32_t(profile.length()), data) == 1, __LINE__,
                 "Failed to write TIFF ICC profile");
    }
    // The 0 lets libtiff choose the strip height. It works this out from the row size, so width,
    // depth, sample count and compression must be set by now.
    setField(TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(t, 0)) == 1, __LINE__,
             "Failed to write TIFF rows per strip");

    m_rowBuffer.resize(checkedRowBytes(__LINE__));
    // Both buffers have the same size, so writeScanLine() can copy a whole row from one to the
    // other.
    m_swapBuffer.resize(m_rowBuffer.length());
    // Inverting whole bytes would flip the alpha bits too. With an extra channel the row is taken
    // apart into samples instead, which needs this reader and writer pair.
    if (m_invert && extra) {
        if (!IBitSampleReader::create(m_bpc, m_reader) || !IBitSampleWriter::create(m_bpc, m_writer))
            raise(KPL_ERR_IMAGE_ENCODE, __LINE__);
        m_samples.resize(uint32_t(samples) * m_width);
    }
    // Comes last because it is what lets writeScanLine() accept rows.
    m_rowsWritten = 0;
}

void CTIFFImageFrameWriter::writeScanLine(const uint8_t* row) {
    if (!row) raise(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (!m_begun) raise(KPL_ERR_IMAGE_ENCODE, __LINE__, "TIFF writeScanLine() invoked before beginWriting()");
    // Also stops rows after a beginWriting() that failed, since the counter then still has its
    // largest value.
    if (m_rowsWritten >= m_height)
        raise(KPL_ERR_IMAGE_ENCODE, __LINE__, "TIFF writeScanLine() invoked after all scanlines already received");
    TIFF* t = m_encoder ? m_encoder->getHandle() : nullptr;
    if (!t) raise(KPL_ERR_IMAGE_ENCODE, __LINE__, "Internal state error - the TIFF data is already complete");
    const uint32_t n = getRawBytesPerRow();
    if (m_bpc == 16 && kLittleEndianHost) {
        // Rows come high byte first; libtiff takes samples in the host's order.
        if (m_swapBuffer.empty()) raise(KPL_ERR_IMAGE_ENCODE, __LINE__, "Internal TIFF state error - null scratch buffer");
        uint8_t* swap = m_swapBuffer.data();
        // The caller's row is const, so the swapped row goes to a buffer of its own: 12 34 in the
        // input becomes 34 12 here.
        for (uint32_t i = 0; i + 1 < n && i + 1 < m_swapBuffer.length(); i += 2) {
            const uint8_t high = row[i];
            swap[i] = row[i + 1];
            swap[i + 1] = high;
        }
        row = swap;
    }
    if (m_rowBuffer.empty()) raise(KPL_ERR_IMAGE_ENCODE, __LINE__, "Internal TIFF state error - null row buffer");
    uint8_t* buffer = m_rowBuffer.data();
    // The row is copied because the inversion below changes it, and because libtiff takes a buffer
    // it may modify.
    if (buffer != row) std::memcpy(buffer, row, m_rowBuffer.length());
    if (m_invert) {
        // The reader exists only for an image with an extra channel; beginWriting() creates it for
        // that case.
        if (m_reader) {
            const uint32_t channels = getNumChannels();
            m_reader->setBuffer(buffer);
            m_reader->readSamples(m_samples.data(), m_samples.size());
            // The last channel of each pixel is the extra one and is left alone. With gray and
            // alpha at 1 bit, samples 1 1 0 1 become 0 1 1 1.
            for (uint32_t i = 0; i < m_samples.size(); ++i)
                if (i % channels != channels - 1) m_samples[i] = uint16_t(((1u << m_bpc) - 1) & ~m_samples[i]);
            m_writer->setBuffer(buffer);
            m_writer->writeSamples(m_samples.data(), m_samples.size());
            m_writer->flush();
        } else {
            // With no extra channel each bit is gray, so whole bytes can be flipped.
            for (uint32_t i = 0; i < n; ++i) buffer[i] = uint8_t(~buffer[i]);
        }
    }
    // Rows go out in rising order, as libtiff's compressed strips require. The sample number is 0
    // because the channels are interleaved.
    if (TIFFWriteScanline(t, buffer, m_rowsWritten, 0) != 1) {
        m_encoder->rethrowPending();
        raise(KPL_ERR_IMAGE_ENCODE, __LINE__, "Error writing TIFF scanline");
    }
    // Counted only after libtiff took the row, so flush() can tell whether the image is complete.
    ++m_rowsWritten;
}

// Finishes the file. A further call after a successful one finds the handle closed and has no
// effect.
void CTIFFImageFrameWriter::flush() {
    if (!m_encoder) raise(KPL_ERR_IMAGE_ENCODE, __LINE__, "Internal state error while flushing TIFF data");
    // The close comes before the row check, so an incomplete image raises an error but does not
    // leave the handle open. With a height of 3 and one row written, the file is closed and the
    // error follows.
    m_encoder->closeTIFF();
    if (!m_begun || m_rowsWritten < m_height)
        raise(KPL_ERR_IMAGE_ENCODE, __LINE__, "TIFF data is incomplete: fewer scanlines were written than the image height");
}

// --- Reader callback -------------------------------------------------------------

namespace {
constexpr const char* kReaderInit = "KPL::CTIFFImageFrameReader::init";
// Largest block handed to one stream read.
constexpr int64_t kReadBlock = 0x40000000;
}  // namespace

// Members are initialised in the order of their declaration, so m_stream has to be declared before
// m_raStream, which is cast from it. m_raStream is null for a stream that has no random access.
TIFFReaderCallback::TIFFReaderCallback(shared_ptr<IInputStream> stream)
    : m_stream(std::move(stream)), m_raStream(objectCast<IRAInputStream>(m_stream)) {}

// Collects partial reads until the request is filled or the stream ends. At the end of the data it
// returns the smaller count, and on an error -1.
int64_t TIFFReaderCallback::streamRead(void* buffer, int64_t size) {
    if (size < 0 || !m_stream) return -1;
    int64_t done = 0;
    const bool ok = m_pending.run([&] {
        uint8_t* p = static_cast<uint8_t*>(buffer);
        while (done < size) {
            // The stream returns its count as a signed 32-bit number. A block of at most
            // 0x40000000 bytes keeps the count positive.
            const int32_t n = m_stream->read(p + done, uint32_t(std::min(size - done, kReadBlock)));
            if (n < 0) {
                // An error also discards what earlier rounds delivered, so libtiff does not take a
                // broken read for a short one.
                done = -1;
                return;
            }
            if (n == 0) return;
            done += n;
        }
    });
    // A stream that cannot deliver is a failed read; only the panic error is kept.
    m_pending.absorbUnlessPanic();
    return ok ? done : -1;
}

int64_t TIFFReaderCallback::streamGetSize() {
    // Only a positive length is kept as an answer. After 0 the stream is asked again.
    if (m_length > 0) return m_length;
    int64_t length = 0;
    m_pending.run([&] {
        if (m_raStream) {
            length = m_raStream->getLength();
        } else if (m_stream) {
            // A stream without random access is measured by skipping to its end and taking the
            // position there. It stays at the end, and a later backward seek has to reopen it.
            while (m_stream->skip(0x7FFFFFFF) > 0) {
            }
            length = m_stream->getPos();
        }
    });
    m_pending.absorbUnlessPanic();
    m_length = length;
    if (length > 0) return length;
    reportWarningMessage("KPL::TIFFReaderCallback::streamGetSize", "Problem with stream length!");
    return 0;
}

int64_t TIFFReaderCallback::streamSeek(int64_t offset, int whence) {
    if (!m_stream) return -1;
    // The length is needed before the position is read below, because measuring it can move the
    // stream.
    if (whence == SEEK_END && m_length < 0 && streamGetSize() <= 0) {
        reportWarningMessage("KPL::TIFFReaderCallback::streamSeek", "Problem with stream length!");
        return 0;
    }
    int64_t result = -1;
    m_pending.run([&] {
        const int64_t current = m_stream->getPos();
        int64_t target;
        switch (whence) {
            case SEEK_SET: target = offset; break;
            case SEEK_CUR: target = current + offset; break;
            case SEEK_END: target = m_length + offset; break;
            default:
                reportWarningMessage("KPL::TIFFReaderCallback::streamSeek", "Strange seek offset?");
                return;
        }
        if (target < 0) return;
        // A random-access stream goes to the target directly. The branch below imitates a seek
        // with the help of skip().
        if (m_raStream) {
            if (!m_raStream->setPos(target)) return;
        } else if (target != current) {
            int64_t from = current;
            // A forward-only stream goes back by being closed, reopened and skipped from 0. From
            // position 100, a target of 40 reopens and skips 40, while a target of 130 just skips
            // 30.
            if (target < current) {
                m_stream->close();
                if (!m_stream->tryOpen()) {
                    reportWarningMessage("KPL::TIFFReaderCallback::streamSeek", "Could not reopen stream!");
                    return;
                }
                from = 0;
            }
            // A shorter skip means that the target lies beyond the end, so the result stays -1.
            if (m_stream->skip(target - from) != target - from) {
                reportWarningMessage("KPL::TIFFReaderCallback::streamSeek", "Skip failed!");
                return;
            }
        }
        result = m_stream->getPos();
    });
    m_pending.absorbUnlessPanic();
    return result;
}

// --- Decoder ---------------------------------------------------------------------

void CTIFFImageDecoder::create(shared_ptr<IImageDecoder>& out, IKPLClassFactory* factory,
                               const shared_ptr<IInputStream>& stream, uint16_t directoryIndex, bool multiChannel) {
    silenceLibtiff();
    CTIFFImageDecoderClassParams record;
    record.stream = stream;
    record.factory = factory;
    record.directoryIndex = directoryIndex;
    record.multiChannel = multiChannel;
    Pack::createObject<CTIFFImageDecoder>(out, record, KPL_ERR_IMAGE_DECODE, kPlace, __LINE__);
}

CTIFFImageDecoder::~CTIFFImageDecoder() {
    // The handles and callbacks still use the stream, so they go before it is closed.
    closeHandles(0);
    Pack::closeQuietly(m_stream);
}

// Closes the handles from the given index on: 0 for all of them, 1 to keep the main handle and
// drop those opened for further planes.
void CTIFFImageDecoder::closeHandles(size_t from) {
    for (size_t i = from; i < m_handles.size(); ++i) {
        // TIFFClose() still calls the client's close procedure, so all handles are closed before
        // the callbacks are deleted.
        if (m_handles[i]) TIFFClose(m_handles[i]);
        m_handles[i] = nullptr;
    }
    for (size_t i = from; i < m_callbacks.size(); ++i) {
        delete m_callbacks[i];
        m_callbacks[i] = nullptr;
    }
}

void CTIFFImageDecoder::rethrowPending() {
    // Each handle has its own callback, so all of them are asked, and the first stored error is
    // thrown.
    for (TIFFCallback* c : m_callbacks)
        if (c) c->pending().rethrow();
}

bool CTIFFImageDecoder::init(const CClassParams& record) {
    const auto* p = dynamic_cast<const CTIFFImageDecoderClassParams*>(&record);
    if (!p || !m_handles.empty() || !p->stream) return false;
    m_factory = p->factory;
    m_stream = p->stream;
    m_directory = p->directoryIndex;
    m_multiChannel = p->multiChannel;
    if (!m_stream->tryOpen()) return false;
    // Stored before the open, so the destructor frees the callback even if the open fails.
    m_callbacks.push_back(new TIFFReaderCallback(m_stream));
    m_handles.push_back(openTIFFClient(m_callbacks[0], "rm"));
    // A stream error is the cause of a null handle, so it is thrown before the handle is tested.
    rethrowPending();
    if (!m_handles[0]) return false;
    // Opening a file for reading already loads its first directory.
    if (m_directory == 0) return true;
    const bool found = TIFFSetDirectory(m_handles[0], m_directory) == 1;
    rethrowPending();
    return found;
}

// Opens one more handle for each plane after the first. A handle decodes a strip row by row, and
// taking row y from several planes through one handle would make it start strips over again for
// each plane.
void CTIFFImageDecoder::openPlaneHandles(uint32_t n) {
    closeHandles(1);
    // Index 0 is the main handle, so n further planes need n + 1 places, and plane i is read
    // through handle i.
    m_handles.resize(size_t(n) + 1, nullptr);
    m_callbacks.resize(size_t(n) + 1, nullptr);
    for (uint32_t j = 1; j <= n; ++j) {
        // Each handle needs its own read position and therefore its own copy of the stream.
        shared_ptr<IInputStream> copy = IInputStream::cloneStream(m_stream, m_factory);
        if (!copy) Pack::fail(KPL_ERR_UNDEFINED, kPlace, __LINE__);
        if (!copy->tryOpen()) Pack::fail(KPL_ERR_IO, kPlace, __LINE__);
        // Stored at once, so closeHandles() can free it if a later step throws.
        m_callbacks[j] = new TIFFReaderCallback(copy);
        m_handles[j] = openTIFFClient(m_callbacks[j], "rm");
        rethrowPending();
        if (!m_handles[j]) Pack::fail(KPL_ERR_IMAGE_DECODE, kPlace, __LINE__, "Failed to reopen a TIFF");
        // A new handle starts at the first directory, so it has to be moved to the page the main
        // handle shows.
        const bool found = TIFFSetDirectory(m_handles[j], m_directory) == 1;
        rethrowPending();
        if (!found)
            Pack::fail(KPL_ERR_IMAGE_DECODE, kPlace, __LINE__,
                       "Failed to set TIFF directory for images other than the first");
    }
}

// The frame number is ignored, because the page was fixed by the directory index when the decoder
// was created.
void CTIFFImageDecoder::getFrame(shared_ptr<IImageFrame>& out, uint32_t) {
    CTIFFImageFrameReaderClassParams record;
    record.factory = m_factory;
    record.decoder = shared_ptr<CTIFFImageDecoder>(this);
    Pack::createObject<CTIFFImageFrameReader>(out, record, KPL_ERR_IMAGE_DECODE, kPlace, __LINE__);
}

// --- Frame reader ----------------------------------------------------------------

namespace {

// The colorants of an image with spot channels: the process colorants, then
// one per spot named by its channel number, with alternates from a cycle of three.
struct SpotTable {
    const char* process[4];
    // Each process colorant is full strength in its own component. Only the first 1, 3 or 4
    // columns are used, depending on the table.
    float processValues[4][4];
    // Alternate values for the spot channels, taken in turn and repeated from the fourth spot on.
    float spots[3][4];
};
const SpotTable kGraySpots = {{"Gray"}, {{1.0f}}, {{0.5588f}, {0.59f}, {0.21f}}};
const SpotTable kRGBSpots = {{"Red", "Green", "Blue"},
                             {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}},
                             {{1.0f, 0.42f, 0.1f}, {0, 1.0f, 0}, {0.16f, 0.09f, 0.99f}}};
const SpotTable kCMYKSpots = {{"Cyan", "Magenta", "Yellow", "Black"},
                              {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}},
                              {{0, 0.58f, 0.9f, 0}, {1.0f, 0, 1.0f, 0}, {0.84f, 0.91f, 0.01f, 0}}};

// Builds a DeviceN space whose first colorants are the process ones. They keep the position they
// have in the file's pixels.
shared_ptr<IDOMColorSpace> spotSpace(IKPLClassFactory* factory, const SpotTable& table, uint32_t process,
                                     uint32_t components, const shared_ptr<IDOMColorSpace>& alternate) {
    CKPLVector<IDOMColorSpaceDeviceN::CColorantInfo> infos;
    for (uint32_t i = 0; i < components; ++i) {
        IDOMColorSpaceDeviceN::CColorantInfo info;
        const float* values;
        if (i < process) {
            info.name = table.process[i];
            values = table.processValues[i];
        } else {
            char name[16];
            // A spot's name is its channel number counted from 1. In an RGB image with two spots,
            // i is 3 and 4, so the names are "4" and "5".
            std::snprintf(name, sizeof name, "%u", i + 1);
            info.name = name;
            // The first spot uses entry 0. In an RGB image the seventh channel has (6 - 3) % 3 = 0
            // and uses it again.
            values = table.spots[(i - process) % 3];
        }
        // Each colorant has as many values as the alternate space has components.
        for (uint32_t k = 0; k < process; ++k) info.values.push_back(values[k]);
        infos.push_back(info);
    }
    return IDOMColorSpaceDeviceN::createFromColorantInfo(factory, infos, alternate, nullptr);
}

}  // namespace

void CTIFFImageFrameReader::refuse(int line) const { Pack::fail(KPL_ERR_IMAGE_DECODE, kPlace, line); }

bool CTIFFImageFrameReader::init(const CClassParams& record) {
    const auto* p = dynamic_cast<const CTIFFImageFrameReaderClassParams*>(&record);
    // Needs a decoder with an open main handle, and refuses to be set up twice.
    if (!p || !p->decoder || !p->decoder->handle(0) || m_decoder) return false;
    m_decoder = p->decoder;
    m_factory = p->factory;
    try {
        const bool ok = initFromFile();
        // libtiff can go on after a failed read, so a stored stream error is raised even when the
        // tags looked right.
        m_decoder->rethrowPending();
        return ok;
    } catch (const IKPLError& e) {
        // A file that cannot be used gives false, and only a panic error leaves as an exception.
        if (isPanic(e)) throw;
        return false;
    }
}

// Checks the tags in the order in which they depend on each other: size, resolution, sample
// layout, profile, photometric, channels, and from those the buffers. Later row code relies on
// these checks and does not repeat them all.
bool CTIFFImageFrameReader::initFromFile() {
    TIFF* t = m_decoder->handle(0);
    auto warn = [](const char* text) {
        reportWarningMessage(kReaderInit, text);
        return false;
    };
    uint32_t width = 0, height = 0;
    if (TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &width) != 1 || TIFFGetField(t, TIFFTAG_IMAGELENGTH, &height) != 1 ||
        width == 0 || height == 0)
        return warn("Failed to get TIFF width and height!");
    m_width = width;
    m_height = height;

    float xres = 0, yres = 0;
    uint16_t unit = RESUNIT_INCH;
    // Both resolutions must be present. If either is missing, the pair is replaced by 96 per inch,
    // so that the two axes cannot come from different sources.
    if (TIFFGetField(t, TIFFTAG_XRESOLUTION, &xres) == 1 && TIFFGetField(t, TIFFTAG_YRESOLUTION, &yres) == 1 &&
        TIFFGetFieldDefaulted(t, TIFFTAG_RESOLUTIONUNIT, &unit) == 1) {
        m_xres = xres;
        m_yres = yres;
    } else {
        reportWarningMessage(kReaderInit, "Tiff has no resolution - defaulting to 96");
        m_xres = m_yres = 96.0;
        unit = RESUNIT_INCH;
    }
    uint32_t rowsPerStrip = 0;
    // A value of 0 means that the strip height is unknown, and skipScanLines() then reads row by
    // row.
    if (TIFFGetFieldDefaulted(t, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip) != 1) rowsPerStrip = 0;
    m_rowsPerStrip = rowsPerStrip;
    // The result is per inch: 100 per centimetre becomes about 254. A file with no unit is taken
    // as it stands, like one in inches.
    if (unit == RESUNIT_CENTIMETER) {
        m_xres *= double(2.54f);
        m_yres *= double(2.54f);
    } else if (unit != RESUNIT_NONE && unit != RESUNIT_INCH) {
        return warn("Resolution unit is unsupported in XPS!");
    }

    uint16_t planar = 0;
    if (TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &planar) != 1) return warn("No planar configuration!");
    if (planar == PLANARCONFIG_CONTIG)
        m_planar = false;
    else if (planar == PLANARCONFIG_SEPARATE)
        m_planar = true;
    else
        return warn("Invalid planar configuration!");

    uint16_t samplesPerPixel = 0, extraCount = 0, bits = 0, photometric = 0, compression = 0;
    uint16_t* extraValues = nullptr;
    if (TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &samplesPerPixel) != 1 ||
        TIFFGetFieldDefaulted(t, TIFFTAG_EXTRASAMPLES, &extraCount, &extraValues) != 1 ||
        TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bits) != 1 ||
        TIFFGetFieldDefaulted(t, TIFFTAG_PHOTOMETRIC, &photometric) != 1 ||
        TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &compression) != 1)
        return warn("Could not get basic Tiff parameter tags!");
    if (extraCount > 0 && !extraValues) return warn("Could not get basic Tiff parameter tags!");

    shared_ptr<IDOMColorSpace> embedded;
    uint32_t profileLength = 0;
    void* profileData = nullptr;
    // The stream below takes its length as a signed 32-bit number, hence the upper limit.
    if (TIFFGetField(t, TIFFTAG_ICCPROFILE, &profileLength, &profileData) == 1 && profileData && profileLength > 0 &&
        profileLength <= 0x7FFFFFFFu) {
        shared_ptr<IDOMICCProfile> profile = createInstance<IDOMICCProfile>(m_factory, DOMClassID::CDOMICCProfile);
        if (!profile) return warn("Could not create ICC profile!");
        shared_ptr<IInputStream> bytes =
            IInputStream::createFromMemory(m_factory, profileData, int32_t(profileLength), true, false);
        if (!bytes) return warn("Could not create stream for embedded profile!");
        profile->setStream(bytes);
        // A profile the space cannot use refuses the image.
        embedded = IDOMColorSpaceICCBased::create(m_factory, profile, nullptr);
    }
    // Is 0 without a profile. It then equals none of the counts tested below, and the device
    // spaces are used.
    const uint32_t embeddedCount = embedded ? embedded->getNumComponents() : 0;

    // Overrides the tag for this compression, because the writer above stores such data
    // complemented under a min-is-black tag.
    if (compression == COMPRESSION_CCITTRLE) photometric = PHOTOMETRIC_MINISWHITE;

    uint32_t process = 0;
    shared_ptr<IDOMColorSpace> base;
    const char* samplesText = nullptr;       // refusal without extra samples
    const char* extraSamplesText = nullptr;  // refusal with them
    const SpotTable* spots = nullptr;
    // Depth in the file, while m_bpc is the depth delivered to the caller. The two differ for
    // 4-bit gray and for palettes, which are delivered as 8 bits. Other depths are refused in the
    // switch, so the narrowing loses nothing that matters.
    m_fileBits = uint8_t(bits);
    switch (photometric) {
        case PHOTOMETRIC_MINISWHITE:
        case PHOTOMETRIC_MINISBLACK:
            process = 1;
            if (bits == 1) m_bpc = 1;
            else if (bits == 4 || bits == 8) m_bpc = 8;
            else if (bits == 16) m_bpc = 16;
            else return warn("Invalid bits per component for RGB image!");
            base = embeddedCount == 1 ? embedded : PackColour::deviceSpace(m_factory, 1);
            samplesText = "Gray/Bilevel Tiff with bad number of samples per pixel";
            extraSamplesText = "Separated/Gray/Bilevel Tiff with bad number of samples per pixel";
            spots = &kGraySpots;
            // One plane has the same layout as interleaved data with one channel, so the simpler
            // path is used.
            if (extraCount == 0) m_planar = false;
            break;
        case PHOTOMETRIC_RGB:
        case PHOTOMETRIC_CIELAB:
            process = 3;
            if (photometric == PHOTOMETRIC_CIELAB && bits == 16)
                return warn("Only 8 bits per component may be used for CIELAB TIFF");
            if (bits == 8) m_bpc = 8;
            else if (bits == 16 && photometric == PHOTOMETRIC_RGB) m_bpc = 16;
            else return warn("Invalid bits per component for RGB image!");
            // A Lab image gets the Lab space even if the file has a profile. The range of -127 to
            // 127 goes with the offset that readScanLine() adds.
            if (photometric == PHOTOMETRIC_CIELAB)
                base = IDOMColorSpaceLAB::create(m_factory, 0.950489f, 1.0f, 1.08884f, 0, 0, 0, -127, 127, -127, 127);
            else
                base = embeddedCount == 3 ? embedded : PackColour::deviceSpace(m_factory, 3);
            samplesText = "RGB/LAB Tiff with bad number of samples per pixel";
            extraSamplesText = "Separated/RGB Tiff with bad number of samples per pixel";
            spots = &kRGBSpots;
            break;
        case PHOTOMETRIC_PALETTE: {
            process = 3;
            if (extraCount > 0) return warn("Extra samples on a paletted image? Invalid!");
            if (bits != 1 && bits != 4 && bits != 8) return warn("Invalid bits per component for RGB image!");
            m_bpc = 8;
            uint16_t *red = nullptr, *green = nullptr, *blue = nullptr;
            if (TIFFGetField(t, TIFFTAG_COLORMAP, &red, &green, &blue) != 1 || !red || !green || !blue)
                return warn("Could not get the TIFF color map!");
            // The three tables belong to libtiff and have one entry for each index value. The
            // pointers stay good while the main handle stays on this directory.
            m_map[0] = red;
            m_map[1] = green;
            m_map[2] = blue;
            // Each pixel is a single index, so there are no planes to tell apart.
            m_planar = false;
            m_palette = true;
            base = embeddedCount == 3 ? embedded : PackColour::deviceSpace(m_factory, 3);
            break;
        }
        case PHOTOMETRIC_SEPARATED:
            process = 4;
            if (bits == 8) m_bpc = 8;
            else if (bits == 16) m_bpc = 16;
            else return warn("Invalid bits per component for CMYK image!");
            base = embeddedCount == 4 ? embedded : PackColour::deviceSpace(m_factory, 4);
            samplesText = "CMYK Tiff with bad number of samples per pixel";
            extraSamplesText = "Separated/CMYK Tiff with bad number of samples per pixel";
            spots = &kCMYKSpots;
            break;
        default: return warn("Unsupported TIFF image format.");
    }
    if (!base) return false;
    m_minIsWhite = photometric == PHOTOMETRIC_MINISWHITE;
    m_components = process;
    // A palette image stores one sample per pixel but delivers three components, so the two counts
    // are kept apart.
    m_fileSamples = m_palette ? 1 : process;

    if (!m_palette) {
        if (extraCount == 0) {
            if (samplesPerPixel != process) return warn(samplesText);
        } else {
            // Without permission for more channels, the only extra sample accepted is a single
            // alpha.
            if (!m_decoder->allowsMultiChannel() && (extraCount != 1 || (extraValues[0] != EXTRASAMPLE_ASSOCALPHA &&
                                                                         extraValues[0] != EXTRASAMPLE_UNASSALPHA)))
                return warn("Multi-channel TIFF found when blocked");
            for (uint16_t i = 0; i < extraCount; ++i) {
                switch (extraValues[i]) {
                    case EXTRASAMPLE_UNSPECIFIED:
                        // An unspecified extra sample is a spot colour and counts as a component,
                        // unlike alpha. RGB with one spot and alpha has 4 components and 5 samples
                        // per pixel.
                        ++m_components;
                        ++m_fileSamples;
                        break;
                    case EXTRASAMPLE_ASSOCALPHA:
                    case EXTRASAMPLE_UNASSALPHA:
                        m_extraChannel = extraValues[i] == EXTRASAMPLE_ASSOCALPHA ? eImageExtraChannelPremultipliedAlpha
                                                                                 : eImageExtraChannelAlpha;
                        // The row code takes the channel after all components as alpha, so alpha
                        // must come last in the file.
                        if (i + 1 != extraCount) return warn("Alpha channel is not the last sample in a separated TIFF");
                        break;
                    default: return warn("Unknown extra sample in separated TIFF");
                }
            }
            const bool alpha = m_extraChannel != eImageExtraChannelNone;
            if (samplesPerPixel != m_components + (alpha ? 1 : 0)) return warn(extraSamplesText);
        }
    }
    const bool alpha = m_extraChannel != eImageExtraChannelNone;

    if (m_components == process) {
        // With no spot channels the base space already has the right number of components.
        m_space = base;
    } else if (photometric == PHOTOMETRIC_SEPARATED && m_decoder->allowsMultiChannel() && m_components >= 5 &&
               embeddedCount == m_components) {
        // A profile that covers all channels describes the image better than made-up spot colours,
        // so it is used as it is.
        m_space = embedded;
    } else {
        // Spot channels take a DeviceN space over the base; at most 32 colorants.
        if (m_components > 32) return false;
        m_space = spotSpace(m_factory, *spots, process, m_components, base);
    }
    // The row layout is computed from m_components, so a space with another count would make the
    // caller read the pixels wrongly.
    if (!m_space || m_space->getNumComponents() != m_components) return false;

    // Samples per pixel as stored in the file: 1 for a palette image, and including alpha if there
    // is one.
    const uint32_t w = m_fileSamples + (alpha ? 1 : 0);
    // Size of one row from libtiff, for separate planes the row of a single plane.
    const uint64_t libRow = uint64_t(TIFFScanlineSize64(t));
    m_decoder->rethrowPending();
    if (libRow == 0 || libRow > 0x7FFFFFFFu) return false;
    const uint64_t frameRow = imageScanLineSize(m_width, m_components + (alpha ? 1 : 0), m_bpc);
    if (frameRow > 0x7FFFFFFFu) return false;
    // The direct path lets libtiff decode into the caller's buffer and so allows no conversion at
    // all. 16-bit data is excluded because libtiff gives host order, while rows are delivered high
    // byte first.
    m_direct = !m_minIsWhite && !m_palette && (!m_planar || (m_components < 2 && !alpha)) && bits == m_bpc &&
               bits != 16;
    if (m_direct) {
        // libtiff writes its whole scan line into the caller's buffer.
        if (libRow < frameRow) return false;
        // The caller must supply libtiff's full row, even where the frame row would be shorter.
        m_rowBytes = uint32_t(libRow);
    } else {
        // Rounded up to whole bytes. 4-bit gray that is 5 pixels wide is delivered at 8 bits and
        // gives 5 bytes, although its row in the file has 3.
        uint64_t rowBytes = (uint64_t(w) * m_bpc * m_width + 7) / 8;
        // The line above counts one index per pixel. 10 indices become 10 * 3 = 30 bytes of
        // colour.
        if (m_palette) rowBytes *= m_components;
        if (rowBytes < frameRow || rowBytes > 0x7FFFFFFFu) return false;
        m_rowBytes = uint32_t(rowBytes);
        // Unpacked samples take a byte each, or two at 16 bits.
        const uint64_t unpacked =
            (m_planar ? uint64_t(m_width) : uint64_t(m_width) * w) * (bits == 16 ? 2u : 1u);
        if (unpacked > 0x7FFFFFFFu) return false;
        m_rowBuffer.resize(uint32_t(libRow));
        // The scratch must hold the unpacked samples and also m_rowBytes, because the plain
        // interleaved case copies that many bytes out of it.
        m_scratch.resize(uint32_t(std::max<uint64_t>(m_rowBytes, unpacked)));
    }
    if (m_planar) {
        const uint32_t planes = m_fileSamples + (alpha ? 1 : 0);
        // The main handle reads plane 0, so planar RGB opens two more.
        if (planes > 1) m_decoder->openPlaneHandles(planes - 1);
    }
    m_nextRow = 0;
    return true;
}

uint32_t CTIFFImageFrameReader::getWidth() const {
    if (m_width == 0) Pack::fail(KPL_ERR_INVALID_IMAGE, kPlace, __LINE__, "Image has zero width");
    return m_width;
}

uint32_t CTIFFImageFrameReader::getHeight() const {
    if (m_height == 0) Pack::fail(KPL_ERR_INVALID_IMAGE, kPlace, __LINE__, "Image has zero height");
    return m_height;
}

uint8_t CTIFFImageFrameReader::getBPC() const {
    if (m_bpc == 0) Pack::fail(KPL_ERR_INVALID_IMAGE, kPlace, __LINE__, "Image has zero bits per component");
    return m_bpc;
}

shared_ptr<IDOMColorSpace> CTIFFImageFrameReader::getColorSpace() const {
    if (!m_space) Pack::fail(KPL_ERR_INVALID_IMAGE, kPlace, __LINE__, "Missing image color space");
    return m_space;
}

double CTIFFImageFrameReader::getXResolution() const {
    // Written as a negated comparison so that NaN, which is not greater than 0, is refused as
    // well.
    if (!(m_xres > 0)) Pack::fail(KPL_ERR_INVALID_IMAGE, kPlace, __LINE__, "Image has invalid X resolution");
    return m_xres;
}

double CTIFFImageFrameReader::getYResolution() const {
    if (!(m_yres > 0)) Pack::fail(KPL_ERR_INVALID_IMAGE, kPlace, __LINE__, "Image has invalid Y resolution");
    return m_yres;
}

void CTIFFImageFrameReader::readScanLine(uint8_t* buffer, uint64_t size) {
    if (!buffer) Pack::fail(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    TIFF* t = m_decoder ? m_decoder->handle(0) : nullptr;
    if (!t || (!m_direct && m_rowBuffer.empty())) refuse(__LINE__);
    // Compared with m_rowBytes, which on the direct path is libtiff's own row size, since libtiff
    // writes all of it.
    if (size < m_rowBytes)
        Pack::fail(KPL_ERR_GENERAL, kPlace, __LINE__,
                   "Buffer passed to readScanLine is not large enough for the image data");
    if (m_nextRow >= m_height) refuse(__LINE__);
    const bool alpha = m_extraChannel != eImageExtraChannelNone;
    auto readRow = [&](TIFF* h, void* into, uint16_t sample) {
        // All handles are asked for the same row, so the planes of one output row stay together. A
        // stored stream error is thrown before the general refusal.
        const int r = TIFFReadScanline(h, into, m_nextRow, sample);
        m_decoder->rethrowPending();
        if (r < 0) refuse(__LINE__);
    };
    if (m_direct) {
        readRow(t, buffer, 0);
    } else if (m_planar) {
        const uint32_t planes = m_fileSamples + (alpha ? 1 : 0);
        for (uint32_t i = 0; i < planes; ++i) {
            TIFF* h = m_decoder->handle(i);
            if (!h) refuse(__LINE__);
            readRow(h, m_rowBuffer.data(), uint16_t(i));
            // Each plane fills its own channel of the interleaved output. The row is complete
            // after the last one.
            unpackRowToOutput(i, buffer);
        }
    } else {
        readRow(t, m_rowBuffer.data(), 0);
        unpackRowToOutput(0, buffer);
    }
    // The file stores a* and b* as signed bytes. Adding 127 moves them into the unsigned range of
    // the Lab space: 0 becomes 127, and -127, stored as 129, becomes 256 and so wraps to 0. L and
    // alpha are not changed.
    if (m_space->getColorSpaceType() == eDOMColorSpaceLab) {
        if (m_bpc != 8) refuse(__LINE__);
        const uint32_t pixel = alpha ? 4 : 3;
        for (uint64_t x = 0; x < m_width; ++x) {
            uint8_t* px = buffer + x * pixel;
            px[1] = uint8_t(px[1] + 127);
            px[2] = uint8_t(px[2] + 127);
        }
    }
    // Moves on only when the whole row was delivered, so a failed row is not counted as read.
    ++m_nextRow;
}

void CTIFFImageFrameReader::unpackRowToOutput(uint32_t plane, uint8_t* buffer) {
    const bool alpha = m_extraChannel != eImageExtraChannelNone;
    const uint32_t channels = m_components + (alpha ? 1 : 0);
    if (plane >= channels) refuse(__LINE__);
    if (m_palette) {
        // The indices are not scaled, since they are positions in the colour tables and not gray
        // levels.
        unpackRowToScratch(false);
        const uint8_t* index = m_scratch.data();
        for (uint64_t i = 0; i < m_width; ++i) {
            const uint8_t v = index[i];
            // Colour map entries have 16 bits. Dividing by 257 maps 65535 to 255 and 32896 to 128.
            buffer[3 * i] = uint8_t(m_map[0][v] / 257);
            buffer[3 * i + 1] = uint8_t(m_map[1][v] / 257);
            buffer[3 * i + 2] = uint8_t(m_map[2][v] / 257);
        }
        return;
    }
    if (m_bpc == 1) {
        // Only one gray channel, with or without alpha, keeps its bits.
        if (m_components != 1 || m_planar) refuse(__LINE__);
        // 10 pixels with alpha are 20 bits, which take 3 bytes.
        const uint64_t n = ((1 + (alpha ? 1u : 0u)) * uint64_t(m_width) + 7) / 8;
        if (n > m_rowBuffer.length()) refuse(__LINE__);
        std::memcpy(buffer, m_rowBuffer.data(), size_t(n));
        if (m_minIsWhite) {
            if (!alpha) {
                for (uint64_t i = 0; i < n; ++i) buffer[i] = uint8_t(~buffer[i]);
            } else {
                // Gray bits are the even ones, counted from the most significant.
                for (uint64_t i = 0; i < n; ++i) buffer[i] ^= 0xAA;
            }
            // Padding bits stay zero.
            const uint32_t used = uint32_t(((1 + (alpha ? 1u : 0u)) * uint64_t(m_width)) % 8);
            // The inversion also turned the padding bits on. 10 gray pixels use 2 bits of the last
            // byte, so the mask is 0xC0. With no padding the step is skipped, as the mask would
            // clear the whole byte.
            if (used) buffer[n - 1] &= uint8_t(0xFF << (8 - used));
        }
        return;
    }
    // Scaling widens 4-bit gray to the full 8-bit range before any inversion below.
    unpackRowToScratch(true);
    const uint8_t* scratch = m_scratch.data();
    if (m_planar) {
        if (m_bpc == 8) {
            for (uint64_t i = 0; i < m_width; ++i) {
                const uint8_t v = scratch[i];
                // Sample i of this plane goes to its place in pixel i: in RGB, pixel 2 of plane 1
                // goes to byte 7. Alpha is the plane after the components and is not inverted.
                buffer[i * channels + plane] = m_minIsWhite && plane < m_components ? uint8_t(255 - v) : v;
            }
        } else if (m_bpc == 16) {
            for (uint64_t i = 0; i < m_width; ++i) {
                // The scratch already has the high byte first. Complementing the two bytes
                // separately gives the same as complementing the 16-bit value.
                uint8_t hi = scratch[2 * i], lo = scratch[2 * i + 1];
                if (m_minIsWhite && plane < m_components) {
                    hi = uint8_t(~hi);
                    lo = uint8_t(~lo);
                }
                buffer[2 * (i * channels + plane)] = hi;
                buffer[2 * (i * channels + plane) + 1] = lo;
            }
        } else {
            Pack::fail(KPL_ERR_IMAGE_DECODE, kPlace, __LINE__, "Internal Error: Unexpected bit depth for planar image");
        }
        return;
    }
    // Interleaved min-is-white data with 8 or 16 bits delivered; the 1-bit case has returned
    // above.
    if (m_minIsWhite) {
        const uint32_t bytes = m_bpc == 16 ? 2 : 1;
        if (m_bpc != 8 && m_bpc != 16)
            Pack::fail(KPL_ERR_IMAGE_DECODE, kPlace, __LINE__, "Internal Error: Unexpected bit depth for planar image");
        for (uint64_t i = 0; i < m_width; ++i) {
            for (uint32_t k = 0; k < channels; ++k) {
                for (uint32_t b = 0; b < bytes; ++b) {
                    const uint64_t at = (i * channels + k) * bytes + b;
                    // Works byte by byte at either depth, and copies the alpha channel as it is.
                    buffer[at] = k < m_components ? uint8_t(~scratch[at]) : scratch[at];
                }
            }
        }
        return;
    }
    // The scratch already has the output's layout, so no step is left but the copy.
    std::memcpy(buffer, scratch, m_rowBytes);
}

// Turns the row that libtiff delivered into one byte per sample, or two with the high byte first
// at 16 bits. With scale set, 1- and 4-bit samples are spread over 0 to 255; without it they keep
// their value, as a palette index must.
void CTIFFImageFrameReader::unpackRowToScratch(bool scale) {
    if (m_rowBuffer.empty() || m_scratch.empty()) throwKPLError(KPL_ERR_UNDEFINED, "common\\export\\kplbuffer", __LINE__);
    const bool alpha = m_extraChannel != eImageExtraChannelNone;
    // For separate planes the buffer holds one sample per pixel, otherwise all samples of each
    // pixel.
    const uint64_t n = m_planar ? uint64_t(m_width) : uint64_t(m_width) * (m_fileSamples + (alpha ? 1 : 0));
    const uint8_t* in = m_rowBuffer.data();
    uint8_t* out = m_scratch.data();
    // The row read and the scratch hold n samples (checked when they were sized).
    if ((n * m_fileBits + 7) / 8 > m_rowBuffer.length() || n * (m_fileBits == 16 ? 2 : 1) > m_scratch.length())
        refuse(__LINE__);
    switch (m_fileBits) {
        case 1:
            for (uint64_t i = 0; i < n; ++i) {
                // Bits are counted from the most significant: sample 10 is in byte 1, shifted down
                // by 5.
                const bool on = (in[i >> 3] >> (7 - (i & 7))) & 1;
                out[i] = on ? (scale ? 255 : 1) : 0;
            }
            break;
        case 4:
            for (uint64_t i = 0; i < n; ++i) {
                // Two samples share a byte, and the even one is in the high half.
                const uint8_t v = (i & 1) ? (in[i >> 1] & 0x0F) : (in[i >> 1] >> 4);
                // Multiplying by 17 repeats the four bits: 8 becomes 136 and 15 becomes 255.
                out[i] = scale ? uint8_t(v * 17) : v;
            }
            break;
        case 8: std::memcpy(out, in, size_t(n)); break;
        case 16:
            for (uint64_t i = 0; i < n; ++i) {
                uint16_t v;
                std::memcpy(&v, in + 2 * i, 2);  // libtiff gives the host's order
                // Shifting the value, not copying bytes, puts the high byte first on any host.
                out[2 * i] = uint8_t(v >> 8);
                out[2 * i + 1] = uint8_t(v);
            }
            break;
        // initFromFile() admits only the four depths above, so this branch is not expected to be
        // reached.
        default: reportWarningMessage("KPL::CTIFFImageFrameReader::unpackRowToScratch", "Unsupported depth!");
    }
}

// Skips rows by jumping to the strip that holds the target row and decoding the rest. libtiff can
// start at the beginning of any strip, but within a compressed strip the rows must be decoded in
// order.
void CTIFFImageFrameReader::skipScanLines(uint32_t count) {
    if (m_rowsPerStrip != 0) {
        const uint64_t target = uint64_t(m_nextRow) + count;
        // First row of the target's strip. With 16 rows per strip, row 5 next and 40 to skip, the
        // target is row 45 and its strip starts at row 32.
        const uint64_t start = uint64_t(m_rowsPerStrip) * (target / m_rowsPerStrip);
        // False when the target is in the current strip, and all the rows are then read. From row
        // 5, skipping 5 rows gives a start of 0, so nothing is jumped over.
        if (start > m_nextRow) {
            m_nextRow = uint32_t(std::min<uint64_t>(start, 0xFFFFFFFFu));
            // What is left lies within one strip: in the example above 45 - 32 = 13 rows.
            count = uint32_t(target - start);
        }
    }
    if (count == 0) return;
    const uint32_t n = getRawBytesPerRow();
    if (n == 0) throwKPLError(KPL_ERR_OUT_OF_BOUNDS, kPlace, __LINE__);
    CKPLBuffer row(n);
    // The rows are decoded into a buffer that is thrown away. Each call moves m_nextRow on, and
    // running past the last row is refused by readScanLine().
    for (uint32_t i = 0; i < count; ++i) readScanLine(row.data(), n);
}

}  // namespace KPL
