// Paths, clips and raster operations on the PCL5 DOM device's page, with
// the graphics state they draw under.
//
// A mark lands in a group that carries the current clip (consecutive marks
// under one clip share the group); a mark under a raster operation other
// than the plain ones becomes a group marked "RopGroup" holding a black copy
// of its shape ("RopSource") and the mark itself ("RopPaint"), which the
// raster-operation flattener renders. Solid-colour brushes are shared
// through a cache of the 256 most recently used colours, pattern brushes of
// 8-bit pattern images through a cache of 100 keyed by matrix and image.
//
// Errors (place "tulnorvo\\pcl5in\\dvrpcl5\\orvo\\orvodevice"): 2 a restore
// or exchange with nothing saved, a clip pop with no clip anywhere, an
// unknown cap or join code, a drawing without page; 16 an unknown path
// handle, a null colour, node or brush; 124 "Unexpected fill and stroke when
// applying ROP"; 99 "Internal Error: Could not hash color", "Unable to
// calculate pattern image hash".
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "dombrush.h"
#include "domcolor.h"
#include "domimage.h"
#include "dompath.h"
#include "kplcache.h"
#include "pcl5path.h"

namespace TulnOrvo {

class COrvoDevice;

struct Pcl5StrokeParams {
    double lineWidth = 1.0, extra = 1.0, miterLimit = 10.0, dashOffset = 0.0;
    std::vector<double> dashArray;
    int16_t dashMode = 0;
    uint8_t startCap = 0, endCap = 0, dashCap = 0, join = 0;
};

class CPcl5ColorState;
struct Pcl5PatternEntry;

// What the current paint is: kind 0 the colour, 4 a pattern, any other
// kind white.
struct Pcl5PaintRecord {
    int32_t kind = 0;
    KPL::shared_ptr<KPL::IDOMImage> image;
    // Of the pattern image: 8 an image shared through the device's brush
    // cache, 1 a mask painted in the current colour.
    uint8_t bitsPerComponent = 8;
    int32_t width = 0, height = 0;
    int32_t yResolution = 300, xResolution = 300, deviceResolution = 600, pclUnit = 300;
    int32_t rotation = 0;
    // Device pixels.
    double referenceX = 0, referenceY = 0;
};

// The DOM image of a pattern cell (with the print model, pcl5marks.cpp):
// uncoloured 1-bit cells a stencil (bits 1), coloured ones their palette
// colours in RGB (bits 8).
KPL::shared_ptr<KPL::IDOMImage> pcl5PatternImage(KPL::IKPLClassFactory* f, const Pcl5PatternEntry& e,
                                                 const CPcl5ColorState& color, uint8_t& bits);

// The state a mark is drawn under. Copies share the colour and the saved
// and clip paths and copy the current path.
struct CPcl5GraphicsState {
    using Matrix = KPL::CTransformMatrix<double>;

    // Emulation units (1/7200 inch) to device units (1/600 inch).
    Matrix transform{1.0 / 12, 0, 0, 1.0 / 12, 0, 0};
    // Device units to DOM page units (1/96 inch).
    Matrix pageTransformation{0.16, 0, 0, 0.16, 0, 0};
    std::shared_ptr<CPcl5Path> path;
    std::vector<std::shared_ptr<CPcl5Path>> savedPaths;
    std::vector<std::shared_ptr<CPcl5Path>> clipPaths;
    Pcl5StrokeParams stroke;
    KPL::shared_ptr<KPL::IDOMColor> color;
    Pcl5PaintRecord paint;
    int32_t tag = 0;

    // The transformation followed by the page transformation.
    Matrix pageTransform() const { return Matrix::product(transform, pageTransformation); }
    CPcl5GraphicsState clone() const;
};

class COrvoPainter {
public:
    using Matrix = KPL::CTransformMatrix<double>;

    explicit COrvoPainter(COrvoDevice& device);

    CPcl5GraphicsState& state() { return m_state; }
    // Pushes a tagged copy; the current state stays current.
    void saveGraphicsState(int32_t tag);
    void restoreGraphicsState();
    // When the latest saved state carries the expected tag, it and the
    // current state (given the new tag) change places.
    bool exchangeGraphicsState(int32_t expectedTag, int32_t newTag);
    size_t savedStates() const { return m_saved.size(); }

    // Handles are never reused.
    uint64_t newPath();
    std::shared_ptr<CPcl5Path> getPath(uint64_t handle) const;
    void deletePath(uint64_t handle);

    // Fill rule 0 even-odd, any other value non-zero; a null path is the current path.
    void fillPath(int32_t fillRule, const std::shared_ptr<CPcl5Path>& path);
    void strokePath(const std::shared_ptr<CPcl5Path>& path);
    // A rectangle in user units.
    void fillRectangle(double x, double y, double w, double h);
    void pushClipPath(const std::shared_ptr<CPcl5Path>& path);
    void pushClipRectangle(double x, double y, double w, double h);
    // The latest clip of the current state, else (not removed) the latest of
    // the latest saved state.
    std::shared_ptr<CPcl5Path> popClipPath();

    void setRop(uint8_t rop) { m_rop = rop; }
    uint8_t getRop() const { return m_rop; }
    void setSourceTransparent(bool on) { m_sourceTransparent = on; }
    bool getSourceTransparent() const { return m_sourceTransparent; }
    void setPatternTransparent(bool on) { m_patternTransparent = on; }
    bool getPatternTransparent() const { return m_patternTransparent; }

    // The node itself, or the group that stands for it under the raster operation.
    KPL::shared_ptr<KPL::IDOMNode> applyRopToPath(const KPL::shared_ptr<KPL::IDOMPathNode>& node);
    // The same for a mark whose shape is its own (an image): the node is the
    // source, a copy filled with the paint the pattern; placement maps the
    // node's space to the page.
    KPL::shared_ptr<KPL::IDOMNode> applyRopToImage(const KPL::shared_ptr<KPL::IDOMPathNode>& node,
                                                   const KPL::shared_ptr<KPL::IDOMBrush>& paint,
                                                   const Matrix& placement);
    static bool isBlackSolidBrush(const KPL::shared_ptr<KPL::IDOMBrush>& brush);
    static bool isWhiteSolidBrush(const KPL::shared_ptr<KPL::IDOMBrush>& brush);

    // Shared per colour; DeviceRGB black and white give the device's gray brushes.
    KPL::shared_ptr<KPL::IDOMBrush> getSolidColorBrush(const KPL::shared_ptr<KPL::IDOMColor>& color);
    bool solidBrushCached(const KPL::shared_ptr<KPL::IDOMColor>& color) const;
    KPL::shared_ptr<KPL::IDOMBrush> currentBrush();
    // The fill brush of a pattern paint under the transformation (with a
    // white background behind a 1-bit pattern when asked).
    KPL::shared_ptr<KPL::IDOMBrush> patternBrush(const Matrix& transform, bool background);
    bool patternBrushCached(uint64_t key) const { return m_patternBrushes.contains(key); }
    // Where text goes: the page, or the innermost group of the current clips
    // with fromPage mapping page units into it. Null without clips.
    KPL::shared_ptr<KPL::IDOMNode> clipContainer(Matrix& fromPage);
    // The same for clips kept from an earlier state (text gathered while they were current).
    KPL::shared_ptr<KPL::IDOMNode> clipContainer(Matrix& fromPage, const std::vector<std::shared_ptr<CPcl5Path>>& clips,
                                                 const Matrix& transform, const Matrix& pageTransformation);
    size_t patternBrushesMade() const { return m_patternBrushesMade; }

private:
    struct Target {
        KPL::shared_ptr<KPL::IDOMNode> container;
        Matrix pageTransform;
    };
    Target target();
    std::shared_ptr<CPcl5Path> rectanglePath(double x, double y, double w, double h) const;

    COrvoDevice& m_device;
    CPcl5GraphicsState m_state;
    std::vector<CPcl5GraphicsState> m_saved;
    uint64_t m_nextHandle = 1;
    std::map<uint64_t, std::shared_ptr<CPcl5Path>> m_paths;
    uint8_t m_rop = 252;
    bool m_sourceTransparent = false, m_patternTransparent = false;
    mutable KPL::CKPLCache<KPL::shared_ptr<KPL::IDOMBrush>> m_solidBrushes{256};
    mutable KPL::CKPLCache<KPL::shared_ptr<KPL::IDOMBrush>> m_patternBrushes{100};
    size_t m_patternBrushesMade = 0;
};

}  // namespace TulnOrvo
