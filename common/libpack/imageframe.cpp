// The shared bodies of the frame model: the frame getters written once over
// the colour space and the extra channel, the default skip, the filter frame
// base and the frame writer settings.
#include <cmath>
#include <limits>

#include "domcolorspace.h"
#include "kplbuffer.h"
#include "kplimagefilter.h"
#include "kplstream.h"
#include "packcommon.h"

namespace KPL {

namespace {
// Derives frame properties from a few basic getters and gives filter frames and frame writers
// their common checks. A filter frame passes through init: the record is cast, source and factory
// are required, the derived setUp runs, and only then are both stored for source() to hand out.
// Failures travel two ways: init turns errors other than panics into a false answer, while
// getters, row checks and writer settings throw with a place and a line. A writer's size, depth,
// resolutions and colour space must be set before their getters are used, as a zero or missing
// value raises instead of being returned.
constexpr const char* kFramePlace = "common\\libpack\\imageframe";
}

bool IImageFrame::hasExtraChannel() const { return getExtraChannelType() != eImageExtraChannelNone; }

// A frame without a colour space counts 0 colour components, so only its extra channel remains.
// Four components with alpha give 4 + 1 = 5.
uint8_t IImageFrame::getNumChannels() const {
    shared_ptr<IDOMColorSpace> space = getColorSpace();
    const uint32_t n = space ? space->getNumComponents() : 0;
    return uint8_t(n + (hasExtraChannel() ? 1 : 0));
}

bool IImageFrame::hasAlpha() const {
    const int32_t kind = getExtraChannelType();
    return kind == eImageExtraChannelAlpha || kind == eImageExtraChannelPremultipliedAlpha;
}

// The flag is written on every call, even when the answer is false, so a value preset by the
// caller does not survive. An inverted mask answers true and sets it.
bool IImageFrame::hasMask(bool& inverted) const {
    const int32_t kind = getExtraChannelType();
    inverted = kind == eImageExtraChannelInvertedMask;
    return kind == eImageExtraChannelMask || inverted;
}

// Rows are skipped by reading them into a scratch row, so a skip costs as much as reading and
// moves the frame on only through readScanLine. A count of 0 returns before the row size is asked
// for.
void IImageFrame::skipScanLines(uint32_t count) {
    if (count == 0) return;
    const uint32_t n = getRawBytesPerRow();
    if (n == 0) throwKPLError(KPL_ERR_OUT_OF_BOUNDS, kFramePlace, __LINE__);
    CKPLBuffer row(n);
    for (uint32_t i = 0; i < count; ++i) readScanLine(row.data(), n);
}

// --- Filter frames -------------------------------------------------------------

bool CImageFilterFrame::init(const CClassParams& record) {
    try {
        const CImageFilterClassParams* params = castRecord(record);
        if (!params) return reportFailure("No params! (or incorrect type)");
        if (!params->source || !params->factory) return refuseMissingSourceOrFactory(*params);
        // On a first init source() still throws while setUp runs, so setUp has to take the source
        // from the record. A refusal here leaves m_source and m_factory untouched.
        if (!setUp(*params)) return false;
        m_factory = params->factory;
        m_source = params->source;
        return true;
    } catch (const IKPLError& e) {
        // A panic must reach the caller; other IKPLError exceptions end as a plain false, without
        // a warning from here.
        if (isPanic(e)) throw;
        return false;
    }
}

bool CImageFilterFrame::refuseMissingSourceOrFactory(const CImageFilterClassParams&) const {
    return reportFailure("Missing source image frame or factory!");
}

shared_ptr<IDOMColorSpace> CImageFilterFrame::getColorSpace() const { return source()->getColorSpace(); }

// The text and place of the error come from the derived class, so a missing source is reported
// under the filter's own name.
const shared_ptr<IImageFrame>& CImageFilterFrame::source() const {
    if (!m_source) Pack::fail(KPL_ERR_INVALID_IMAGE, errorPlace(), __LINE__, noSourceText());
    return m_source;
}

// The constant false lets a caller warn and refuse in one return statement.
bool CImageFilterFrame::reportFailure(const char* message) const {
    reportWarningMessage(initName(), message);
    return false;
}

void reportFrameCreationFailure(const char* function) noexcept {
    reportWarningMessage(function, "Could not create frame!");
}

namespace Pack {

void fail(int code, const char* place, int line, const char* message) {
    if (message) throwKPLErrorWithMessage(code, place, line, message);
    throwKPLError(code, place, line);
}

// A larger buffer is accepted. A null one and a short one raise different codes, so callers can
// tell them apart.
void checkRowBuffer(const uint8_t* buffer, uint64_t size, uint64_t need, const char* place, int line) {
    if (!buffer) fail(KPL_ERR_BAD_ARGUMENTS, place, line);
    if (size < need) fail(KPL_ERR_GENERAL, place, line, "Buffer passed to readScanLine is not large enough for the image data");
}

// Samples and bytes are both bounded: below 8 bits the sample count is the tighter limit, above 8
// bits the byte count. Ten pixels of 3 channels at 1 bit are 30 samples and (30 + 7) / 8 = 4
// bytes.
bool rowFits(uint64_t width, uint32_t channels, uint32_t bitsPerComponent) {
    return width * channels <= kMaxFilterRowUnits &&
           (width * channels * bitsPerComponent + 7) / 8 <= kMaxFilterRowUnits;
}

bool sourceRowsFit(const IImageFrame& source, uint32_t channels) {
    const uint32_t width = source.getWidth();
    const uint32_t bits = source.getBPC();
    const uint32_t row = source.getRawBytesPerRow();
    // The last test refuses a source whose reported row is shorter than its width, channels and
    // depth need; unpacking such a row would run past its buffer.
    return rowFits(width, channels, bits) && row <= kMaxFilterRowUnits &&
           imageScanLineSize(width, channels, bits) <= row;
}

bool writeAll(IOutputStream& stream, const void* data, size_t length) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    while (length > 0) {
        // The stream takes a 32-bit length, so data goes out in blocks of at most 1 GiB: 2.5 GiB
        // becomes 1, 1 and 0.5. A failed block stops the loop with the earlier ones already
        // written.
        const uint32_t block = uint32_t(std::min<size_t>(length, 0x40000000));
        if (!stream.completeWrite(p, block)) return false;
        p += block;
        length -= block;
    }
    return true;
}

void writeAllOrThrow(IOutputStream& stream, const void* data, size_t length, const char* place, int line) {
    // Tested first, so that even an empty write to a closed stream fails; writeAll alone would
    // answer true for length 0.
    if (!stream.isOpen()) fail(KPL_ERR_IO, place, line, "The output stream is closed");
    if (!writeAll(stream, data, length)) fail(KPL_ERR_IO, place, line, "Error writing to output stream");
}

// --- Frame writer settings -------------------------------------------------------

uint32_t CFrameWriterBase::getWidth() const {
    if (m_width == 0) raise(KPL_ERR_INVALID_IMAGE, __LINE__, "Image has zero width");
    return m_width;
}

uint32_t CFrameWriterBase::getHeight() const {
    if (m_height == 0) raise(KPL_ERR_INVALID_IMAGE, __LINE__, "Image has zero height");
    return m_height;
}

uint8_t CFrameWriterBase::getBPC() const {
    if (m_bpc == 0) raise(KPL_ERR_INVALID_IMAGE, __LINE__, "Image has zero bits per component");
    return m_bpc;
}

shared_ptr<IDOMColorSpace> CFrameWriterBase::getColorSpace() const {
    if (!m_space) raise(KPL_ERR_INVALID_IMAGE, __LINE__, "Missing image color space");
    return m_space;
}

double CFrameWriterBase::getXResolution() const {
    // Written as a negated comparison so that NaN is refused along with zero and negative values.
    if (!(m_xres > 0)) raise(KPL_ERR_INVALID_IMAGE, __LINE__, "Image has invalid X resolution");
    return m_xres;
}

double CFrameWriterBase::getYResolution() const {
    if (!(m_yres > 0)) raise(KPL_ERR_INVALID_IMAGE, __LINE__, "Image has invalid Y resolution");
    return m_yres;
}

// Works on the members directly, so unlike getWidth or getBPC it does not raise for a value of
// zero.
uint32_t CFrameWriterBase::getRawBytesPerRow() const {
    const uint32_t channels = m_components + (m_extraChannel != eImageExtraChannelNone ? 1 : 0);
    return uint32_t(imageScanLineSize(m_width, channels, m_bpc));
}

uint32_t CFrameWriterBase::checkedRowBytes(int line) const {
    const uint32_t channels = m_components + (m_extraChannel != eImageExtraChannelNone ? 1 : 0);
    const uint64_t n = imageScanLineSize(m_width, channels, m_bpc);
    // The size stays in 64 bits until it is known to fit a signed 32-bit integer; the error
    // carries the caller's line.
    if (n > uint64_t(std::numeric_limits<int32_t>::max()))
        raise(KPL_ERR_ENCODER_RANGE, line, "Image scan lines are too long to be written");
    return uint32_t(n);
}

void CFrameWriterBase::readScanLine(uint8_t*, uint64_t) { raise(KPL_ERR_UNSUPPORTED, __LINE__); }

// The shared default would read; a writer has nothing to read, so it fails at
// its first row as that would.
void CFrameWriterBase::skipScanLines(uint32_t count) {
    if (count > 0) raise(KPL_ERR_UNSUPPORTED, __LINE__);
}

void CFrameWriterBase::setWidth(uint32_t width) {
    if (width == 0) raise(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    m_width = width;
}

void CFrameWriterBase::setHeight(uint32_t height) {
    if (height == 0) raise(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    m_height = height;
}

void CFrameWriterBase::setBPC(uint8_t bitsPerComponent) {
    // Zero is refused before acceptsBPC is asked, so an override need not handle it.
    if (bitsPerComponent == 0 || !acceptsBPC(bitsPerComponent)) raise(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    m_bpc = bitsPerComponent;
}

void CFrameWriterBase::setXResolution(double ppi) {
    if (!(ppi > 0)) raise(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    m_xres = ppi;
}

void CFrameWriterBase::setYResolution(double ppi) {
    if (!(ppi > 0)) raise(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    m_yres = ppi;
}

void CFrameWriterBase::setColorSpace(const shared_ptr<IDOMColorSpace>& space) {
    if (!space) raise(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    // The count is cached beside the space because the row size calculations use it; the two must
    // change together.
    m_components = space->getNumComponents();
    m_space = space;
}

}  // namespace Pack
}  // namespace KPL
