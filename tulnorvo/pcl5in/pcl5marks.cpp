// The emulation's colour, palette and print-model commands and the area
// fill drawn through the device's painter (see pcl5interp.h).
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <string_view>

#include "domcolorspace.h"
#include "domimage.h"
#include "kplerror.h"
#include "orvopaint.h"
#include "pcl5interp.h"
#include "pcl5rasterrow.h"

namespace TulnOrvo {

namespace {

constexpr uint32_t K(char g, char p, char f) { return pcl5CommandKey(uint8_t(g), uint8_t(p), uint8_t(f)); }

// The emulation's raster limit: the side of an image.
constexpr int32_t kPcl5MaxRasterRows = 65535;

int32_t magnitude(int32_t v) { return v == INT32_MIN ? 0 : std::min(std::abs(v), 32767); }

KPL::shared_ptr<KPL::IDOMColor> foregroundColor(KPL::IKPLClassFactory* f, const Pcl5ColorInfo& c) {
    switch (c.space) {
    case 0:
        return KPL::IDOMColor::createWith3Components(f, KPL::IDOMColorSpaceDeviceRGB::create(f), 1.0,
                                                     c.components[0], c.components[1], c.components[2]);
    case 1:
        return KPL::IDOMColor::createWith4Components(f, KPL::IDOMColorSpaceDeviceCMYK::create(f), 1.0,
                                                     c.components[0], c.components[1], c.components[2], 0.0);
    default:
        return KPL::IDOMColor::createWith1Component(f, KPL::IDOMColorSpaceDeviceGray::create(f), 1.0,
                                                    c.components[0]);
    }
}

}  // namespace

// The cell of a pattern as a DOM image: uncoloured 1-bit cells a stencil,
// coloured ones their palette colours in RGB.
KPL::shared_ptr<KPL::IDOMImage> pcl5PatternImage(COrvoDevice& device, const Pcl5PatternEntry& e,
                                                 const CPcl5ColorState& color, uint8_t& bits) {
    KPL::IKPLClassFactory* f = device.factory();
    Pcl5PaintRecord cell;
    cell.kind = 4;
    cell.width = e.width, cell.height = e.height;
    cell.xResolution = e.xResolution, cell.yResolution = e.yResolution;
    if (!e.coloured) {
        bits = 1;
        return device.makePatternImage(cell, e.pixels.data(), e.pixels.size(), 1, uint32_t(e.bytesPerRow),
                                       KPL::IDOMColorSpaceDeviceGray::create(f), 0, false);
    }
    bits = 8;
    std::vector<uint8_t> rgb;
    rgb.reserve(size_t(e.width) * size_t(e.height) * 3);
    for (int32_t y = 0; y < e.height; ++y) {
        const uint8_t* row = e.pixels.data() + size_t(y) * size_t(e.bytesPerRow);
        for (int32_t x = 0; x < e.width; ++x) {
            const int32_t index = e.bitsPerPixel == 8 ? row[x] : (row[x >> 3] >> (7 - (x & 7))) & 1;
            float c[3];
            color.entryRgb(index, c);
            for (float v : c) rgb.push_back(uint8_t(std::lround(v * 255)));
        }
    }
    return device.makePatternImage(cell, rgb.data(), rgb.size(), 8, uint32_t(e.width) * 3,
                                   KPL::IDOMColorSpaceDeviceRGB::create(f), 0, false);
}

// The active palette as an indexed space (h the highest index used, -1 for
// every entry): CMY entries over DeviceCMYK, K entries over DeviceGray, RGB
// entries over DeviceGray while every used one is black or white.
KPL::shared_ptr<KPL::IDOMColorSpace> pcl5PaletteIndexedSpace(KPL::IKPLClassFactory* f, const Pcl5Palette& p,
                                                             int32_t h) {
    const size_t n = p.entryCount();
    const uint8_t* e = p.entries.data();
    KPL::CKPLVector<uint8_t> table;
    KPL::shared_ptr<KPL::IDOMColorSpace> base;
    switch (p.space) {
    case 1:
        base = KPL::IDOMColorSpaceDeviceCMYK::create(f);
        for (size_t i = 0; i < n; ++i)
            for (uint8_t b : {e[i * 3], e[i * 3 + 1], e[i * 3 + 2], uint8_t(0)}) table.push_back(b);
        break;
    case 3:
        base = KPL::IDOMColorSpaceDeviceGray::create(f);
        for (size_t i = 0; i < n; ++i) table.push_back(e[i]);
        break;
    case 0: {
        bool gray = h >= 0;
        for (size_t i = 0; gray && i <= std::min(n - 1, size_t(std::max(h, 0))); ++i)
            gray = e[i * 3] == e[i * 3 + 1] && e[i * 3] == e[i * 3 + 2] && (e[i * 3] == 0 || e[i * 3] == 255);
        if (gray)
            base = KPL::IDOMColorSpaceDeviceGray::create(f);
        else
            base = KPL::IDOMColorSpaceDeviceRGB::create(f);
        for (size_t i = 0; i < n; ++i)
            for (size_t k = 0; k < (gray ? 1u : 3u); ++k) table.push_back(e[i * 3 + k]);
        break;
    }
    default: pcl5Fail("Unexpected palette colorspace", "tulnorvo\\pcl5in\\dvrpcl5\\src\\pcl5color", __LINE__);
    }
    if (!base) KPL_THROW(KPL::KPL_ERR_DOM_CREATE, "tulnorvo\\pcl5in\\dvrpcl5\\src\\pcl5color");
    return KPL::IDOMColorSpaceIndexed::createFromTable(f, base, table);
}

void CPcl5Interpreter::resetMarks() {
    m_color.reset();
    m_colorInfo = Pcl5ColorInfo();
    m_printModel = Pcl5PrintModel();
    m_userPatterns.removeAll(true);
    resetMacros();
}

void CPcl5Interpreter::indexedRaster() {
    Raster& r = m_raster;
    const Pcl5Palette& p = m_color.active();
    r.indexBits = 0;
    r.indexDepth = 0;
    r.planes = 1;
    r.plane = 0;
    r.planeExtent = 0;
    r.planeSeeds.clear();
    r.lastMerged.clear();
    r.lastExtent = 0;
    r.planeCmy = false;
    r.planeDirect = false;
    // 1-bit rows of black and white stay masks of ink; the simple RGB and
    // CMY palettes are indexed by plane, 3 bits.
    if (r.rgb || p.type == 0 || p.encoding > 2) return;
    if (p.encoding == 2) {
        // Direct by plane: one bit a primary, plane 0 the first.
        // In CMY the bits are inks, kept as such for DeviceCMYK strips.
        r.planes = 3;
        r.planeDirect = true;
        r.planeCmy = p.space == 1;
        return;
    }
    if (p.bitsPerIndex < 1) return;
    if (p.bitsPerIndex == 1) {
        // One bit an index: ones black on white stay masks of ink; other entries colour the pixels.
        float zero[3], one[3];
        m_color.entryRgb(0, zero);
        m_color.entryRgb(1, one);
        if (zero[0] == 1 && zero[1] == 1 && zero[2] == 1 && one[0] == 0 && one[1] == 0 && one[2] == 0) return;
    }
    // A single plane of one-bit indices is the same row as one bit by pixel.
    if (p.encoding == 1 || p.bitsPerIndex == 1)
        r.indexBits = p.bitsPerIndex;
    else
        r.planes = p.bitsPerIndex;
    // Indices are kept packed: three bits to four, five to seven to eight.
    const uint8_t b = p.bitsPerIndex;
    r.indexDepth = b == 3 ? 4 : b > 4 ? 8 : b;
}

void CPcl5Interpreter::planeTransfer(const std::vector<uint8_t>& data, bool last) {
    Raster& r = m_raster;
    if (r.empty) {
        if (last) skipRasterRow();
        return;
    }
    if (r.rowCount >= r.effHeight) return;
    if (r.rowCount >= kPcl5MaxRasterRows) return;
    // Planes past the configured ones are surplus.
    if (r.plane >= r.planes) {
        if (last) r.plane = 0;
        return;
    }
    const size_t planeBytes = (size_t(r.effWidth) + 7) / 8;
    r.planeSeeds.resize(size_t(r.planes));
    std::vector<uint8_t>& seed = r.planeSeeds[size_t(r.plane)];
    const size_t seedBytes = seed.size();
    if (r.compression == 5) {
        // An adaptive block holds rows of the current plane alone: each is a row, its other planes zero
        // (but for planes that came before it, in its first row).
        const size_t p = size_t(r.plane);
        std::vector<uint8_t> row = seed;
        pcl5DecodeAdaptive(data.data(), data.size(), row, planeBytes, [&](const std::vector<uint8_t>& out, size_t extent) {
            if (r.rowCount >= r.effHeight) return false;
            r.planeSeeds[p] = out;
            if (r.reader) {
                raster_keep_plane_row(*r.reader, int32_t(p), out, extent);
                mergePlane(int32_t(p), true);
            }
            r.planeExtent = std::max(r.planeExtent, std::max(extent, std::min(seedBytes, planeBytes)));
            r.plane = int32_t(p) + 1;
            composePlaneRow();
            return true;
        });
        return;
    }
    const int32_t method = r.compression;
    if (r.plane == 0 && last && method == 3 && data.empty() && !r.lastMerged.empty()) {
        // An empty delta row transfer of a whole row repeats the row before, every plane of it.
        if (r.reader && r.reader->mergedRow.size() == r.lastMerged.size()) r.reader->mergedRow = r.lastMerged;
        r.plane = r.planes;
        r.planeExtent = r.lastExtent;
    } else {
        const size_t extent = pcl5DecodeRow(method, data.data(), data.size(), seed, planeBytes);
        r.planeExtent =
            std::max(r.planeExtent, method == 3 ? std::max(extent, std::min(seedBytes, planeBytes)) : extent);
        if (r.reader) {
            raster_keep_plane_row(*r.reader, r.plane, seed, extent);
            mergePlane(r.plane, last);
        }
        ++r.plane;
    }
    if (!last) return;
    composePlaneRow();
}

void CPcl5Interpreter::mergePlane(int32_t plane, bool rowTransfer) {
    Raster& r = m_raster;
    if (!r.reader || plane >= r.reader->planes) return;
    Pcl5RasterReader& reader = *r.reader;
    // A row none of whose earlier planes came (an adaptive block's later rows) starts from zero.
    if (r.plane == 0 && plane > 0) std::fill(reader.mergedRow.begin(), reader.mergedRow.end(), 0);
    // Merged as the rows are drawn: 3-bit direct pixels, or indices packed to their depth.
    if (r.planeDirect)
        raster_merge_plane(reader, 2, 3, 1, 1, plane, rowTransfer);
    else
        raster_merge_plane(reader, 0, 1, r.planes, r.indexDepth, plane, rowTransfer);
}

void CPcl5Interpreter::composePlaneRow() {
    Raster& r = m_raster;
    const bool declared = r.width != Raster::kNotSet;
    const size_t width = declared ? size_t(r.effWidth) : std::min(r.planeExtent * 8, size_t(kPcl5MaxRasterRows));
    // The image takes the merged row, cut where the row's data ends: the
    // page past it is blank, not index 0.
    const size_t bits = width * (r.planeDirect ? 3 : r.indexDepth);
    std::vector<uint8_t> row((bits + 7) / 8);
    if (r.reader) {
        const std::vector<uint8_t>& merged = r.reader->mergedRow;
        std::copy_n(merged.begin(), std::min(row.size(), merged.size()), row.begin());
        r.lastMerged = merged;
        ++r.reader->rowsProduced;
    }
    if (bits % 8) row.back() &= uint8_t(0xFF00 >> (bits % 8));
    r.lastExtent = r.planeExtent;
    r.plane = 0;
    r.planeExtent = 0;
    keepRasterRow(std::move(row), int32_t(width));
}

void CPcl5Interpreter::finishPartialPlaneRow() {
    Raster& r = m_raster;
    if (r.planes < 2 || r.plane <= 0 || r.plane >= r.planes) return;
    // Without a declared height the missing planes are empty transfers (zero,
    // or the seed again under delta row); with one the row is dropped.
    if (r.height == Raster::kNotSet)
        for (int32_t k = r.plane; k < r.planes; ++k) planeTransfer(std::vector<uint8_t>(), k + 1 == r.planes);
    r.plane = 0;
    r.planeExtent = 0;
}

void CPcl5Interpreter::refreshColour() {
    KPL::shared_ptr<KPL::IDOMColor> color = foregroundColor(m_factory, m_colorInfo);
    if (!color) KPL_THROW(KPL::KPL_ERR_DOM_CREATE, "tulnorvo\\pcl5in\\dvrpcl5\\src\\printmodel");
    m_device.painter().state().setColor(color);
}

void CPcl5Interpreter::applyPrintMode() { m_device.setColorPage(m_printMode != 1); }

KPL::shared_ptr<KPL::IDOMBrush> CPcl5Interpreter::textBrush() {
    applyPrintMode();
    COrvoPainter& painter = m_device.painter();
    painter.setRop(uint8_t(m_printModel.rop));
    painter.setSourceTransparent(m_printModel.sourceTransparent == 1);
    painter.setPatternTransparent(m_printModel.patternTransparent == 1);
    if (m_printModel.patternType == 1) return m_device.whiteBrush();
    KPL::shared_ptr<KPL::IDOMColor> color = foregroundColor(m_factory, m_colorInfo);
    if (!color) KPL_THROW(KPL::KPL_ERR_DOM_CREATE, "tulnorvo\\pcl5in\\dvrpcl5\\src\\printmodel");
    KPL::shared_ptr<KPL::IDOMBrush> solid = painter.getSolidColorBrush(color);
    if (m_printModel.patternType == 0) return solid;
    // Shading, cross-hatch and user patterns: the cells the area fill would
    // tile, laid in page units (the device re-expresses them for each run).
    const Pcl5PaintChoice choice =
        pcl5SelectPaint(m_printModel, m_userPatterns, m_printModel.currentPatternId, 5, m_builtinPatterns);
    if (choice.kind == 0) return solid;
    if (choice.kind != 4 || !choice.pattern) return m_device.whiteBrush();
    // Under the plain raster operation a transparent pattern's clear dots
    // paint nothing; elsewhere the flattener reads the cell over white.
    const bool background = !(m_printModel.patternTransparent == 1 && m_printModel.rop == 252);
    const KPL::PointTmpl<double> axis = m_ctm.transformVector({1, 0});
    TextPatternKey key;
    key.entry = choice.pattern;
    key.pixels = std::hash<std::string_view>()(std::string_view(
        reinterpret_cast<const char*>(choice.pattern->pixels.data()), choice.pattern->pixels.size()));
    key.width = choice.pattern->width;
    key.height = choice.pattern->height;
    key.xResolution = choice.pattern->xResolution;
    key.yResolution = choice.pattern->yResolution;
    key.colour = solid;
    key.reference = {m_printModel.referenceSet ? m_printModel.referenceX : 0.0,
                     m_printModel.referenceSet ? m_printModel.referenceY : -double(m_page.top_margin)};
    key.origin = m_ctm.transform(key.reference);
    key.axis = axis;
    key.background = background;
    // Consecutive characters share one brush, so that they share one run.
    // Coloured cells take the palette's colours: their brushes are shared by the painter's cache instead.
    if (m_textPattern && key == m_textPatternKey && !choice.pattern->coloured) return m_textPattern;
    preparePaint(choice);
    IPcl5GraphicsState::Matrix fromPage = painter.state().getPageTransformation();
    if (!fromPage.invert()) KPL_THROW(KPL::KPL_ERR_GENERAL, "tulnorvo\\pcl5in\\dvrpcl5\\src\\printmodel");
    m_textPattern = painter.state().patternBrush(fromPage, background);
    m_textPatternKey = key;
    return m_textPattern;
}

bool CPcl5Interpreter::marksCommand(uint32_t key, const pcl5_value& v) {
    const int32_t i = v.integerPart;
    switch (key) {
    // Colour.
    case K('*', 'r', 'U'):
        m_color.simpleColor(i);
        // A simple palette is indexed: raster rows stop being direct RGB.
        if (i == 1 || i == 3 || i == -3) m_raster.rgb = false;
        return true;
    case K('*', 'v', 'A'): m_color.setComponent(0, pcl5RealOf(v)); return true;
    case K('*', 'v', 'B'): m_color.setComponent(1, pcl5RealOf(v)); return true;
    case K('*', 'v', 'C'): m_color.setComponent(2, pcl5RealOf(v)); return true;
    case K('*', 'v', 'I'): m_color.assignIndex(i); return true;
    case K('*', 'v', 'S'): m_color.selectForeground(i, m_colorInfo); return true;
    case K('&', 'p', 'I'): m_colorInfo.paletteControlId = magnitude(i); return true;
    case K('&', 'p', 'C'): m_color.paletteControl(i, m_colorInfo.paletteControlId); return true;
    case K('&', 'p', 'S'): m_color.selectPalette(i); return true;
    case K('*', 'p', 'P'): m_color.pushPop(i); return true;
    case K('*', 'b', 'V'): {
        std::vector<uint8_t> data;
        const uint32_t n = std::min<uint32_t>(pcl5CountOf(v), 32767);
        readData(n, data, 32767);
        if (m_parseMode != kPcl5ModeRaster) startRaster(0, false, 2, int32_t(data.size()));
        rasterTransfer(pcl5CountOf(v));
        // With a single plane a plane transfer is a row; under the adaptive method it is a row transfer.
        // A plane the end of the input cut short is none.
        if (!m_rasterTrimming && (m_raster.empty || data.size() == n))
            m_raster.planes > 1 ? planeTransfer(data, m_raster.compression == 5) : rasterRow(data);
        rasterImageComplete();
        return true;
    }
    case K('*', 't', 'I'):
    case K('*', 't', 'J'): return true;
    // Colour-lookup, dither and viewing data: skipped, at most 32767 bytes.
    case K('*', 'i', 'W'):
    case K('*', 'l', 'W'):
    case K('*', 'm', 'W'):
    case K('*', 'o', 'W'):
        // Data cut short fails the command, as any handler's failure does.
        if (!skipBytes(std::min<uint32_t>(pcl5CountOf(v), 32767))) fail("Generic PCL5 Parser error", __LINE__);
        return true;
    case K('&', 'b', 'M'): {
        if (m_defaults.passthroughKind == 2 || (i != 0 && i != 1)) return true;
        if ((i == 0) != (m_printMode == 1)) return true;
        // The mode goes through the page set-up, which keeps it on a marked page.
        if (m_device.pageMarked()) return true;
        m_printMode = i == 1 ? 1 : m_defaultPrintMode;
        applySetup(nullptr, 4, false);
        return true;
    }
    // The print model.
    case K('*', 'v', 'N'):
    case K('*', 'v', 'O'):
    case K('*', 'l', 'O'): {
        // A change of how marks combine is one the text layer must notice.
        const Pcl5PrintModel before = m_printModel;
        if (key == K('*', 'v', 'N'))
            m_printModel.setSourceTransparency(i);
        else if (key == K('*', 'v', 'O'))
            m_printModel.setPatternTransparency(i);
        else
            m_printModel.setLogicalOperation(i);
        if (m_printModel.sourceTransparent != before.sourceTransparent ||
            m_printModel.patternTransparent != before.patternTransparent || m_printModel.rop != before.rop)
            ++m_stateGeneration;
        return true;
    }
    case K('*', 'c', 'G'): m_printModel.setPatternId(i); return true;
    case K('*', 'v', 'T'): m_printModel.selectCurrentPattern(i, m_userPatterns); return true;
    case K('*', 'c', 'Q'): Pcl5PrintModel::patternControl(i, m_printModel.patternId, m_userPatterns); return true;
    case K('*', 'c', 'W'): {
        KPL::shared_ptr<KPL::IInputPushbackStream> stream = m_stream;
        const Pcl5ReadBytes read = [stream](uint8_t* out, uint32_t n) { return stream->read(out, n); };
        if (!pcl5DownloadPattern(m_userPatterns, m_printModel.patternId, i, m_defaults.colourMode != 0, read))
            fail("Generic PCL5 Parser error", __LINE__);
        return true;
    }
    case K('*', 'p', 'R'):
        m_printModel.referenceX = m_x;
        m_printModel.referenceY = m_y;
        m_printModel.referenceSet = true;
        if (i == 0 || i == 1) m_printModel.rotateWithDirection = i == 0 ? 1 : 0;
        return true;
    default: return false;
    }
}

void CPcl5Interpreter::fillRectangle(int32_t f) {
    // An underline run left behind on another line is drawn first, beneath the rectangle.
    updateUnderline(false);
    const double x = m_x, y = m_y;
    double w = m_rectWidth, h = m_rectHeight;
    // Clipped to the logical page and the room below the top margin.
    if (x + w >= m_page.logical_width) w = std::max(0.0, m_page.logical_width - x);
    if (y + h >= m_page.max_text_length) h = std::max(0.0, m_page.max_text_length - y);
    if (w <= 0 || h <= 0) return;
    preparePaint(pcl5AreaFillPaint(m_printModel, m_userPatterns, f, CPcl5ColorState::foregroundIsWhite(m_colorInfo),
                                  m_builtinPatterns));
    m_device.painter().fillRectangle(x, y, w, h);
}

void CPcl5Interpreter::prepareRasterPaint() {
    preparePaint(pcl5SelectPaint(m_printModel, m_userPatterns, m_printModel.currentPatternId, 5, m_builtinPatterns));
}

void CPcl5Interpreter::preparePaint(const Pcl5PaintChoice& choice) {
    COrvoPainter& painter = m_device.painter();
    IPcl5GraphicsState& state = painter.state();
    installCtm();
    KPL::shared_ptr<KPL::IDOMColor> color = foregroundColor(m_factory, m_colorInfo);
    if (!color) KPL_THROW(KPL::KPL_ERR_DOM_CREATE, "tulnorvo\\pcl5in\\dvrpcl5\\src\\areafill");
    state.setColor(color);
    Pcl5PaintRecord paint;
    paint.kind = choice.kind;
    paint.deviceResolution = 600;
    if (choice.kind == 4 && choice.pattern) {
        const Pcl5PatternEntry& e = *choice.pattern;
        paint.width = e.width;
        paint.height = e.height;
        paint.xResolution = e.xResolution;
        paint.yResolution = e.yResolution;
        if (e.coloured) {
            // The cell's own indices over the active palette, an index past it taken modulo its size.
            const uint32_t n = e.bitsPerPixel == 8 ? uint32_t(m_color.active().entryCount()) : 0;
            int32_t h = -1;
            if (e.bitsPerPixel == 8)
                for (uint8_t v : e.pixels) h = std::max<int32_t>(h, n ? int32_t(v % n) : v);
            KPL::shared_ptr<KPL::IDOMColorSpace> space = pcl5PaletteIndexedSpace(m_factory, m_color.active(), h);
            if (space)
                m_device.makePatternImage(paint, e.pixels.data(), e.pixels.size(), e.bitsPerPixel,
                                          uint32_t(e.bytesPerRow), space, n, false);
            paint.bitsPerComponent = 8;
        } else {
            paint.image = pcl5PatternImage(m_device, e, m_color, paint.bitsPerComponent);
        }
        if (!paint.image) KPL_THROW(KPL::KPL_ERR_DOM_CREATE, "tulnorvo\\pcl5in\\dvrpcl5\\src\\printmodel");
        // The reference point defaults to the top of the logical page.
        const KPL::PointTmpl<double> ref =
            m_printModel.referenceSet ? KPL::PointTmpl<double>(m_printModel.referenceX, m_printModel.referenceY)
                                      : KPL::PointTmpl<double>(0, -double(m_page.top_margin));
        const KPL::PointTmpl<int32_t> device = pcl5CtmToDevicePixel(m_ctmRecord, ref.x, ref.y);
        // Cells follow the orientation: their rows run along the logical page's x axis, turned with
        // the print direction unless ESC * p 1 R asked otherwise.
        const KPL::PointTmpl<double> axis =
            (m_printModel.rotateWithDirection == 1 ? m_ctm : orientationToPage()).transformVector({1, 0});
        int32_t degrees = int32_t(std::lround(std::atan2(axis.y, axis.x) * 180.0 / M_PI));
        paint.rotation = ((degrees % 360) + 360) % 360;
        paint.referenceX = device.x;
        paint.referenceY = device.y;
    }
    state.setPaint(paint);
    painter.setRop(uint8_t(m_printModel.rop));
    painter.setSourceTransparent(m_printModel.sourceTransparent == 1);
    painter.setPatternTransparent(m_printModel.patternTransparent == 1);
    applyPrintMode();
}

}  // namespace TulnOrvo
