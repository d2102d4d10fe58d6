// The downsampling filters: a source frame at a lower resolution, streamed
// once from top to bottom. Subsampling takes the top-left source pixel of
// each output box; averaging the area-weighted mean of the box (fractional
// weights for partly covered rows and columns, truncated); bicubic a
// separable 4 x 4 cubic B-spline sum whose taps spread apart beyond 2 : 1.
// Averaging and bicubic deliver 8 bits for sources of up to 8 bits, else 16.
#include <algorithm>
#include <cmath>
#include <deque>
#include <memory>
#include <vector>

#include "domcolorspace.h"
#include "imagefilterframes.h"
#include "kplbitsamples.h"
#include "kplbuffer.h"
#include "kplimagefilter.h"
#include "packcommon.h"

namespace KPL {

namespace {

constexpr const char* kPlace = "common\\libpack\\imagedownsamplerfilterpack";
constexpr const char* kCommonInit = "KPL::CImageDownsamplerFilterCommon::commonInit";

class CImageDownsamplerFilterClassParams : public CImageFilterClassParams {
public:
    CImageDownsamplerFilterClassParams(IKPLClassFactory* f, shared_ptr<IImageFrame> s, float x, float y)
        : CImageFilterClassParams(f, std::move(s)), xResolution(x), yResolution(y) {}
    float xResolution = 0.0f;
    float yResolution = 0.0f;
};

[[noreturn]] void fail(int code, int line, const char* text = nullptr) { Pack::fail(code, kPlace, line, text); }

// The members and set-up the three methods share.
class CImageDownsamplerFilterCommon : public CImageFilterFrame {
public:
    uint32_t getWidth() const override {
        source();
        if (m_outWidth == 0) fail(KPL_ERR_INVALID_IMAGE, __LINE__, "Image downsampler filter frame has zero output width");
        return m_outWidth;
    }
    uint32_t getHeight() const override {
        source();
        if (m_outHeight == 0)
            fail(KPL_ERR_INVALID_IMAGE, __LINE__, "Image downsampler filter frame has zero output height");
        return m_outHeight;
    }
    uint8_t getBPC() const override {
        source();
        if (m_outBits == 0) fail(KPL_ERR_INVALID_IMAGE, __LINE__, "Image downsampler filter frame has invalid depth");
        return m_outBits;
    }
    double getXResolution() const override {
        if (m_xres == 0) fail(KPL_ERR_INVALID_IMAGE, __LINE__, "Image downsampler filter frame has zero X resolution");
        source();
        return m_xres;
    }
    double getYResolution() const override {
        if (m_yres == 0) fail(KPL_ERR_INVALID_IMAGE, __LINE__, "Image downsampler filter frame has zero Y resolution");
        source();
        return m_yres;
    }
    uint32_t getRawBytesPerRow() const override {
        return uint32_t(imageScanLineSize(getWidth(), m_channels, getBPC()));
    }

protected:
    const CImageFilterClassParams* castRecord(const CClassParams& record) const override {
        return dynamic_cast<const CImageDownsamplerFilterClassParams*>(&record);
    }
    const char* noSourceText() const override { return "Image downsampler filter frame has no source frame"; }
    // A record without source is "No params!" under the method's init; one
    // without factory reaches the common set-up, which says what is missing.
    bool refuseMissingSourceOrFactory(const CImageFilterClassParams& record) const override {
        if (!record.source) return reportFailure("No params! (or incorrect type)");
        reportWarningMessage(kCommonInit, "Missing source image frame or factory!");
        return false;
    }
    const char* errorPlace() const override { return kPlace; }

    // The geometry, readers and writers of every method; false (after a
    // warning where one is due) when the settings or the source cannot be taken.
    bool commonInit(const CImageDownsamplerFilterClassParams& record, uint8_t outBits) {
        const shared_ptr<IImageFrame>& s = record.source;
        if (!s || !record.factory) {
            reportWarningMessage(kCommonInit, "Missing source image frame or factory!");
            return false;
        }
        const double sx = s->getXResolution(), sy = s->getYResolution();
        double x = record.xResolution, y = record.yResolution;
        // The record keeps single precision: a target that is the source's
        // resolution may come back a little above it, and still means it.
        if (x == double(float(sx))) x = sx;
        if (y == double(float(sy))) y = sy;
        // A source without a positive resolution gives no scale to work from.
        if (!(x >= 0) || !(y >= 0) || !(sx > 0) || !(sy > 0) || x > sx || y > sy) {
            reportWarningMessage(kCommonInit, "Resolution out of range!");
            return false;
        }
        if (x == 0) x = sx;
        if (y == 0) y = sy;
        if (x != sx) x = std::min(std::ceil(x), sx);
        if (y != sy) y = std::min(std::ceil(y), sy);
        m_xres = x;
        m_yres = y;
        m_sourceWidth = s->getWidth();
        m_sourceHeight = s->getHeight();
        if (m_sourceWidth == 0 || m_sourceHeight == 0) return false;
        const double w = std::ceil(double(m_sourceWidth) * x / sx);
        const double h = std::ceil(double(m_sourceHeight) * y / sy);
        if (!(w <= double(m_sourceWidth)) || !(h <= double(m_sourceHeight))) return false;
        m_outWidth = w < 1 ? 1 : uint32_t(w);
        m_outHeight = h < 1 ? 1 : uint32_t(h);
        m_xScale = double(m_sourceWidth) / double(m_outWidth);
        m_yScale = double(m_sourceHeight) / double(m_outHeight);
        m_channels = s->getNumChannels();
        if (m_channels == 0) return false;
        m_sourceBits = s->getBPC();
        if (m_sourceBits == 0) return false;
        if (!IBitSampleReader::create(m_sourceBits, m_reader) || !IBitSampleWriter::create(outBits, m_writer)) return false;
        const uint32_t row = s->getRawBytesPerRow();
        if (row == 0 || !Pack::sourceRowsFit(*s, m_channels) || !Pack::rowFits(m_outWidth, m_channels, outBits))
            return false;
        m_line.resize(row);
        m_line.zero();
        m_outBits = outBits;
        return true;
    }

    // The common set-up of the methods that compute: 8 bits out for sources of
    // up to 8 bits, else 16, with a scaler when the source has another depth.
    bool averagingInit(const CImageDownsamplerFilterClassParams& record) {
        const uint8_t out = record.source->getBPC() <= 8 ? 8 : 16;
        if (!commonInit(record, out)) return false;
        return m_sourceBits == out || IBitScaler::create(m_sourceBits, out, m_scaler);
    }

    // Unpacks the row in the line buffer into samples (channels x source width).
    void unpack(uint16_t* samples) {
        m_reader->setBuffer(m_line.data());
        m_reader->readSamples(samples, uint32_t(m_channels) * m_sourceWidth);
    }

    uint8_t m_channels = 0;
    double m_xres = 0, m_yres = 0;
    double m_xScale = 1, m_yScale = 1;
    uint8_t m_outBits = 0;
    uint8_t m_sourceBits = 0;
    shared_ptr<IBitSampleReader> m_reader;
    shared_ptr<IBitSampleWriter> m_writer;
    CKPLBuffer m_line;
    shared_ptr<IBitScaler> m_scaler;  // averaging methods, sources of another depth
    uint32_t m_outWidth = 0, m_outHeight = 0;
    uint32_t m_sourceWidth = 0, m_sourceHeight = 0;
};


// What the subsampler and the averager share: one source row in memory, the
// rows produced, and skipping that only counts.
class CImageRowDownsampler : public CImageDownsamplerFilterCommon {
public:
    void skipScanLines(uint32_t count) override {
        source();
        if (uint64_t(m_rowsProduced) + count > m_outHeight)
            fail(KPL_ERR_GENERAL, __LINE__, "Attempted to skip a scanline beyond the end of an image");
        m_rowsProduced += count;
    }

protected:
    // The checks of every read; the output row to make.
    uint32_t beginRow(uint8_t* buffer, uint64_t size) {
        if (!buffer) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
        if (!hasSource()) fail(KPL_ERR_INVALID_IMAGE, __LINE__, "Image frame has missing source");
        Pack::checkRowBuffer(buffer, size, getRawBytesPerRow(), kPlace, __LINE__);
        if (m_rowsProduced >= m_outHeight)
            fail(KPL_ERR_GENERAL, __LINE__, "Attempted to read a scanline beyond the end of an image");
        if (!m_firstRowLoaded) {
            if (m_currentRow != 0) fail(KPL_ERR_GENERAL, __LINE__, "Internal Error: Bad input buffer state");
            loadRow();
            m_firstRowLoaded = true;
        }
        return m_rowsProduced;
    }
    // Reads the next source row into the line buffer.
    virtual void loadRow() { source()->readScanLine(m_line.data(), m_line.length()); }
    // Brings source row `row` into the line buffer, skipping the rows before it.
    void advanceTo(uint32_t row) {
        if (row < m_currentRow) fail(KPL_ERR_IMAGE_DECODE, __LINE__);
        if (row == m_currentRow) return;
        if (row - m_currentRow > 1) source()->skipScanLines(row - m_currentRow - 1);
        m_currentRow = row - 1;
        loadRow();
        ++m_currentRow;
    }

    bool m_firstRowLoaded = false;
    uint32_t m_currentRow = 0;
    uint32_t m_rowsProduced = 0;
};

class CImageSubsamplerFilter : public CImageRowDownsampler {
public:
    CClassID getClassID() const override { return CClassID(0x349c9f22, 0xffe54d7c, 0xaed5e9ff, 0x67ed0498); }

    void readScanLine(uint8_t* buffer, uint64_t size) override {
        const uint32_t r = beginRow(buffer, size);
        advanceTo(std::min<uint32_t>(uint32_t(std::floor(double(r) * m_yScale)), m_sourceHeight - 1));
        m_reader->setBuffer(m_line.data());
        m_writer->setBuffer(buffer);
        uint64_t p = 0;
        for (uint32_t i = 0; i < m_outWidth; ++i) {
            const uint64_t c = uint64_t(std::floor(double(i) * m_xScale));
            if (c < p || c >= m_sourceWidth) fail(KPL_ERR_IMAGE_DECODE, __LINE__);
            if (c > p) m_reader->skipSamples(uint32_t((c - p) * m_channels));
            for (uint32_t k = 0; k < m_channels; ++k) {
                uint16_t v;
                m_reader->readSample(v);
                m_writer->writeSample(v);
            }
            p = c + 1;
        }
        m_writer->flush();
        m_rowsProduced = r + 1;
    }

protected:
    bool setUp(const CImageFilterClassParams& params) override {
        const auto& record = static_cast<const CImageDownsamplerFilterClassParams&>(params);
        return commonInit(record, record.source->getBPC());
    }
    const char* initName() const override { return "KPL::CImageSubsamplerFilter::init"; }
};

class CImageAveragerFilter : public CImageRowDownsampler {
public:
    CClassID getClassID() const override { return CClassID(0x019e3196, 0x5cee4c99, 0xa1db014c, 0x72ed4a84); }

    void readScanLine(uint8_t* buffer, uint64_t size) override {
        const uint32_t r = beginRow(buffer, size);
        double y0 = double(r) * m_yScale, y1 = double(r + 1) * m_yScale;
        const uint32_t u = uint32_t(std::floor(y0));
        uint32_t o = uint32_t(std::min(std::floor(y1), double(m_sourceHeight)));
        if (o >= m_sourceHeight) {
            o = m_sourceHeight - 1;
            y1 = m_sourceHeight;
        }
        if (m_currentRow < u) advanceTo(u);
        std::fill(m_accumulators.begin(), m_accumulators.end(), 0.0f);
        if (o == u) {
            accumulate(y1 - y0);
        } else {
            accumulate(rightEdge(y0) - y0);
            advanceTo(m_currentRow + 1);
            while (m_currentRow < o) {
                accumulate(1.0);
                advanceTo(m_currentRow + 1);
            }
            if (y1 > o) accumulate(y1 - o);
        }
        const double scale = 1.0 / ((y1 - y0) * m_xScale);
        const double top = double((1u << m_outBits) - 1);
        const size_t n = m_output.size();
        for (size_t k = 0; k < n; ++k) {
            const double v = double(m_accumulators[k]) * scale;
            m_output[k] = uint16_t(v >= top ? top : (v > 0 ? v : 0));
        }
        m_writer->setBuffer(buffer);
        m_writer->writeSamples(m_output.data(), uint32_t(n));
        m_writer->flush();
        m_rowsProduced = r + 1;
    }

protected:
    bool setUp(const CImageFilterClassParams& params) override {
        if (!averagingInit(static_cast<const CImageDownsamplerFilterClassParams&>(params))) return false;
        const size_t in = size_t(m_channels) * m_sourceWidth;
        m_samples.assign(in, 0);
        if (m_scaler) m_scaled.assign(in, 0);
        m_accumulators.assign(size_t(m_channels) * m_outWidth, 0.0f);
        m_output.assign(size_t(m_channels) * m_outWidth, 0);
        coverColumns();
        return true;
    }
    const char* initName() const override { return "KPL::CImageAveragerFilter::init"; }

    void loadRow() override {
        CImageRowDownsampler::loadRow();
        unpack(m_samples.data());
        if (m_scaler) m_scaler->scale(m_samples.data(), m_scaled.data(), uint32_t(m_samples.size()));
    }

private:
    // The right edge of the row or column a coordinate lies in (the next one
    // when it lies on an edge).
    static double rightEdge(double v) {
        const double c = std::ceil(v);
        return c == v ? v + 1 : c;
    }

    // The source columns of each output column with their cover, worked out
    // once: the first column partly from the left edge x0 to its right edge,
    // whole columns, and the last one partly up to x1.
    void coverColumns() {
        double x0 = 0;
        uint32_t j = 0;
        for (uint32_t i = 0; i < m_outWidth; ++i) {
            m_firstCover.push_back(uint32_t(m_cover.size()));
            const double x1 = x0 + m_xScale;
            const double fe = std::floor(x1);
            const uint32_t e = fe >= double(m_sourceWidth) ? m_sourceWidth : uint32_t(fe);
            if (e != j) {
                cover(j, rightEdge(x0) - x0);
                for (uint32_t c = j + 1; c < e && c < m_sourceWidth; ++c) cover(c, 1.0);
                if (x1 > e && x1 < m_sourceWidth) cover(e, x1 - e);
            } else {
                cover(j, 1.0);
            }
            j = e;
            x0 = x1;
        }
        m_firstCover.push_back(uint32_t(m_cover.size()));
    }
    void cover(uint32_t column, double weight) {
        if (column < m_sourceWidth) m_cover.push_back({column, weight});
    }

    // Adds the row in memory with weight w, columns weighted by their cover.
    void accumulate(double w) {
        if (!(w > 0)) return;
        const uint16_t* s = m_scaler ? m_scaled.data() : m_samples.data();
        const uint32_t ch = m_channels;
        for (uint32_t i = 0; i < m_outWidth; ++i) {
            float* acc = m_accumulators.data() + size_t(i) * ch;
            for (uint32_t c = m_firstCover[i]; c < m_firstCover[i + 1]; ++c) {
                const uint16_t* p = s + size_t(m_cover[c].column) * ch;
                const double weight = m_cover[c].weight;
                for (uint32_t k = 0; k < ch; ++k) acc[k] += float(double(p[k]) * weight * w);
            }
        }
    }

    struct CCover {
        uint32_t column;
        double weight;
    };
    std::vector<CCover> m_cover;
    std::vector<uint32_t> m_firstCover;  // output column i covers m_cover[first[i] .. first[i + 1])
    std::vector<uint16_t> m_samples, m_scaled;
    std::vector<float> m_accumulators;
    std::vector<uint16_t> m_output;
};

// The cubic B-spline: R(t) = (P(t + 2) - 4 P(t + 1) + 6 P(t) - 4 P(t - 1)) / 6
// with P(v) = v^3 for v >= 0.00001, else 0.
float bicubicKernel(float t) {
    auto p = [](float v) { return double(v) >= 0.00001 ? v * v * v : 0.0f; };
    return (p(t + 2.0f) - 4.0f * p(t + 1.0f) + 6.0f * p(t) - 4.0f * p(t - 1.0f)) * 0.16666667f;
}

struct CBicubicSpline {
    int32_t index[4] = {};
    float weight[4] = {};
};

// The four taps of output position `at` (in output pixels) at the scale.
CBicubicSpline splineAt(uint32_t at, double scale, double stretch, uint32_t sourceSize) {
    CBicubicSpline s;
    const float x = float(double(at) * scale);
    const float m = std::floor(x);
    const float f = x - m;
    for (int o = -1; o <= 2; ++o) {
        int64_t index = int64_t(m) + 1 + int64_t(std::trunc(double(o) * stretch));
        if (index < 0) index = 0;
        if (index >= int64_t(sourceSize)) index = int64_t(sourceSize) - 1;
        s.index[o + 1] = int32_t(index);
        s.weight[o + 1] = bicubicKernel(float(o) - f);
    }
    return s;
}

class CImageBicubicDownsamplerFilter : public CImageDownsamplerFilterCommon {
public:
    CClassID getClassID() const override { return CClassID(0xdac3cd11, 0xc2db4953, 0x9c17cb15, 0x3ddc8039); }

    void readScanLine(uint8_t* buffer, uint64_t size) override {
        if (!buffer) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
        if (!hasSource() || m_queue.empty()) fail(KPL_ERR_INVALID_IMAGE, __LINE__, "Image frame has bad state");
        Pack::checkRowBuffer(buffer, size, getRawBytesPerRow(), kPlace, __LINE__);
        if (m_rowsProduced >= m_outHeight)
            fail(KPL_ERR_GENERAL, __LINE__, "Attempted to read a scanline beyond the end of an image");
        while (!m_queue.front().complete) {
            if (m_rowsConsumed >= m_sourceHeight) fail(KPL_ERR_IMAGE_DECODE, __LINE__);
            consume();
        }
        CRow& row = m_queue.front();
        const size_t n = size_t(m_channels) * m_outWidth;
        const float top = float((1u << m_outBits) - 1);
        const float* acc = row.accumulator.get();
        if (m_outBits == 8) {
            for (size_t k = 0; k < n; ++k) {
                const float v = acc[k] + 0.5f;
                buffer[k] = uint8_t(v >= top ? top : (v > 0 ? v : 0));
            }
        } else {
            for (size_t k = 0; k < n; ++k) {
                const float v = acc[k] + 0.5f;
                m_output[k] = uint16_t(v >= top ? top : (v > 0 ? v : 0));
            }
            m_writer->setBuffer(buffer);
            m_writer->writeSamples(m_output.data(), uint32_t(n));
            m_writer->flush();
        }
        ++m_rowsProduced;
        retireFront();
    }
    void skipScanLines(uint32_t count) override {
        source();
        if (uint64_t(m_rowsProduced) + count > m_outHeight)
            fail(KPL_ERR_GENERAL, __LINE__, "Attempted to skip a scanline beyond the end of an image");
        for (uint32_t i = 0; i < count; ++i) retireFront();
        m_rowsProduced += count;
        if (m_queue.empty()) return;
        const uint32_t t0 = uint32_t(m_queue.front().spline.index[0]);
        if (uint64_t(m_rowsConsumed) + 1 < t0) {
            source()->skipScanLines(t0 - m_rowsConsumed - 1);
            m_rowsConsumed = t0 - 1;
        }
    }

protected:
    bool setUp(const CImageFilterClassParams& params) override {
        if (!averagingInit(static_cast<const CImageDownsamplerFilterClassParams&>(params))) return false;
        m_xStretch = m_xScale > 2 ? m_xScale * 0.5 : 1.0;
        m_yStretch = m_yScale > 2 ? m_yScale * 0.5 : 1.0;
        m_columns.resize(m_outWidth);
        for (uint32_t i = 0; i < m_outWidth; ++i) m_columns[i] = splineAt(i, m_xScale, m_xStretch, m_sourceWidth);
        const size_t in = size_t(m_channels) * m_sourceWidth;
        if (!(m_sourceBits == 8 && m_outBits == 8)) m_samples.assign(in, 0);
        if (m_scaler) m_scaled.assign(in, 0);
        if (m_outBits != 8) m_output.assign(size_t(m_channels) * m_outWidth, 0);
        m_horizontal.assign(size_t(m_channels) * m_outWidth, 0.0f);
        // One descriptor per output row, in order.
        for (uint32_t r = 0; r < m_outHeight; ++r) {
            CRow row;
            row.spline = splineAt(r, m_yScale, m_yStretch, m_sourceHeight);
            m_queue.push_back(std::move(row));
        }
        return true;
    }
    const char* initName() const override { return "KPL::CImageBicubicDownsamplerFilter::init"; }

private:
    // An output row not yet delivered: its four source rows and their
    // weights, and the sums they have added so far.
    struct CRow {
        CBicubicSpline spline;
        std::unique_ptr<float[]> accumulator;
        bool complete = false;
    };

    void retireFront() {
        CRow& row = m_queue.front();
        if (row.accumulator) m_free.push_back(std::move(row.accumulator));
        m_queue.pop_front();
    }

    std::unique_ptr<float[]> newAccumulator() {
        const size_t n = size_t(m_channels) * m_outWidth;
        std::unique_ptr<float[]> a;
        if (!m_free.empty()) {
            a = std::move(m_free.back());
            m_free.pop_back();
        } else {
            a.reset(new (std::nothrow) float[n]);
            if (!a) throwKPLError(KPL_ERR_OUT_OF_MEMORY, kPlace, __LINE__);
        }
        std::fill(a.get(), a.get() + n, 0.0f);
        return a;
    }

    // Reads source row k and adds it to every row whose taps reach it.
    void consume() {
        const uint32_t k = m_rowsConsumed;
        source()->readScanLine(m_line.data(), m_line.length());
        const bool direct = m_samples.empty();
        const uint8_t* bytes = m_line.data();
        const uint16_t* samples = nullptr;
        if (!direct) {
            unpack(m_samples.data());
            if (m_scaler) m_scaler->scale(m_samples.data(), m_scaled.data(), uint32_t(m_samples.size()));
            samples = m_scaler ? m_scaled.data() : m_samples.data();
        }
        const uint32_t ch = m_channels;
        const size_t n = size_t(ch) * m_outWidth;
        bool filtered = false;
        for (CRow& row : m_queue) {
            if (uint32_t(row.spline.index[0]) > k) break;
            for (int t = 0; t < 4; ++t) {
                if (uint32_t(row.spline.index[t]) != k) continue;
                // The row's four column taps summed once, for every row that takes it.
                if (!filtered) {
                    filterRow(direct, bytes, samples);
                    filtered = true;
                }
                if (!row.accumulator) row.accumulator = newAccumulator();
                const float rw = row.spline.weight[t];
                float* acc = row.accumulator.get();
                const float* h = m_horizontal.data();
                for (size_t q = 0; q < n; ++q) acc[q] += h[q] * rw;
                if (t == 3) row.complete = true;
            }
        }
        m_rowsConsumed = k + 1;
    }
    void filterRow(bool direct, const uint8_t* bytes, const uint16_t* samples) {
        const uint32_t ch = m_channels;
        float* h = m_horizontal.data();
        for (uint32_t i = 0; i < m_outWidth; ++i) {
            const CBicubicSpline& c = m_columns[i];
            for (uint32_t q = 0; q < ch; ++q) {
                float sum = 0.0f;
                for (int m = 0; m < 4; ++m) {
                    const size_t at = size_t(c.index[m]) * ch + q;
                    const float v = direct ? float(bytes[at]) : float(samples[at]);
                    sum += v * c.weight[m];
                }
                h[size_t(i) * ch + q] = sum;
            }
        }
    }

    uint32_t m_rowsConsumed = 0, m_rowsProduced = 0;
    double m_xStretch = 1, m_yStretch = 1;
    std::vector<CBicubicSpline> m_columns;
    std::deque<CRow> m_queue;
    std::vector<std::unique_ptr<float[]>> m_free;
    std::vector<uint16_t> m_samples, m_scaled, m_output;
    std::vector<float> m_horizontal;  // the source row in consumption through the column taps
};

}  // namespace

bool createImageDownsamplerImageFrame(IKPLClassFactory* factory, const shared_ptr<IImageFrame>& source,
                                      shared_ptr<IImageFrame>& out, const IDOMImageDownsamplerFilter::Data& settings) {
    constexpr const char* kName = "KPL::createImageDownsamplerImageFrame";
    CImageDownsamplerFilterClassParams record(factory, source, float(settings.xResolution),
                                              float(settings.yResolution));
    switch (settings.method) {
        case 1: return createFilterFrame<CImageAveragerFilter>(kName, record, out);
        case 2: return createFilterFrame<CImageBicubicDownsamplerFilter>(kName, record, out);
        case 0: break;
        default: reportWarningMessage(kName, "Unsupported downsampling method; falling back to subsampling.");
    }
    return createFilterFrame<CImageSubsamplerFilter>(kName, record, out);
}

}  // namespace KPL
