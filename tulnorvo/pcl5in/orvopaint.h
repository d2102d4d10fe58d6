// Paths, clips and raster operations on the PCL5 DOM device's page, with
// the graphics state they draw under (IPcl5GraphicsState: transformations,
// paths, stroke parameters, colour, paint, font, and the fill and glyph
// brushes built from them when they change).
//
// A mark lands in a group that carries the current clip (consecutive marks
// under one clip share the group); a mark under a raster operation other
// than the plain ones becomes a group marked "RopGroup" holding a black copy
// of its shape ("RopSource") and the mark itself ("RopPaint"), which the
// raster-operation flattener renders. Solid-colour brushes are shared
// through a cache of the 256 most recently used colours, pattern brushes of
// 8-bit pattern images through a cache of 100 keyed by matrix and image.
//
// Errors of the graphics state (place "tulnorvo\\pcl5in\\dvrpcl5\\orvo\\orvogstate"):
// 16 a missing factory, device, path or font given to it, 2 a missing path or
// font read from it, 124 "Internal Error: Missing device" for a brush built
// without device. Errors (place "tulnorvo\\pcl5in\\dvrpcl5\\orvo\\orvodevice"): 2 a restore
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
#include "orvofonts.h"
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
// Made through the device's pattern images, so that equal cells share one.
KPL::shared_ptr<KPL::IDOMImage> pcl5PatternImage(COrvoDevice& device, const Pcl5PatternEntry& e,
                                                 const CPcl5ColorState& color, uint8_t& bits);

using Pcl5BrushCache = KPL::CKPLCache<KPL::shared_ptr<KPL::IDOMBrush>>;

// The state a mark is drawn under. Counted; clones share the colour, the
// saved and clip paths, the brushes and the font and copy the current path.
// The fill brush follows the colour, paint and transformation, the glyph
// brush the colour, paint, font and font matrix under the transformation of
// the moment one of them was last set: each is built again on its first use
// after a change.
class IPcl5GraphicsState : public virtual KPL::IRCObject {
public:
    using Matrix = KPL::CTransformMatrix<double>;
    using Path = KPL::shared_ptr<IPcl5Path>;

    // Emulation units (1/7200 inch) to device units (1/600 inch), and device units to DOM page units (1/96 inch).
    static constexpr Matrix kTransformation{1.0 / 12, 0, 0, 1.0 / 12, 0, 0};
    static constexpr Matrix kPageTransformation{0.16, 0, 0, 0.16, 0, 0};

    virtual KPL::shared_ptr<IPcl5GraphicsState> clone() const = 0;
    // 1 a PCL context, 2 an HP-GL/2 one.
    virtual int32_t getMode() const = 0;
    virtual void setMode(int32_t mode) = 0;
    // The initial transformations, stroke parameters (the dash array and mode
    // kept), colour (black) and paint (the colour), an empty path, no saved paths.
    virtual void reset() = 0;
    // Kind 0 the device's brush of the colour, 4 the pattern brush, any other white.
    virtual KPL::shared_ptr<KPL::IDOMBrush> getFillBrush() = 0;
    // A brush the caller made for the paint (PCL text's, with its own pattern
    // origin and background) as the fill brush; null builds it again on its next use.
    virtual void setFillBrush(const KPL::shared_ptr<KPL::IDOMBrush>& brush) = 0;
    // The same under the font matrix and the transformation, its second row
    // negated (y upwards in glyph space), never with a background.
    virtual KPL::shared_ptr<KPL::IDOMBrush> getGlyphBrush() = 0;
    virtual void setColor(const KPL::shared_ptr<KPL::IDOMColor>& color) = 0;
    virtual KPL::shared_ptr<KPL::IDOMColor> getColor() const = 0;
    virtual void setPaint(const Pcl5PaintRecord& paint) = 0;
    virtual const Pcl5PaintRecord& getPaint() const = 0;
    virtual Pcl5StrokeParams& getStrokeParams() = 0;
    virtual Path getPath() const = 0;
    virtual void setPath(const Path& path) = 0;
    virtual void newPath() = 0;
    virtual KPL::shared_ptr<CPcl5Font> getFont() const = 0;
    virtual const Matrix& getFontMatrix() const = 0;
    virtual void setFont(const KPL::shared_ptr<CPcl5Font>& font, const Matrix& fontMatrix) = 0;
    // Through the transformation; a vector without its translation.
    virtual KPL::PointTmpl<double> transformPoint(double x, double y, bool vector) const = 0;
    // Through its inverse; (0, 0) when the determinant is 0.
    virtual KPL::PointTmpl<double> inverseTransformPoint(double x, double y, bool vector) const = 0;
    virtual const Matrix& getTransform() const = 0;
    virtual void setTransform(const Matrix& m) = 0;
    // The matrix applied first, then the transformation.
    virtual void concatTransform(const Matrix& m) = 0;
    // The transformation followed by the page transformation.
    virtual Matrix getPageTransform() const = 0;
    virtual const Matrix& getPageTransformation() const = 0;
    virtual void pushPath(const Path& path) = 0;
    // None when there is none.
    virtual Path popPath() = 0;
    virtual Path topPath() const = 0;
    virtual std::vector<Path> getSavedPaths() const = 0;
    // The clips the painter keeps with the state, the innermost last.
    virtual std::vector<Path>& clipPaths() = 0;
    // The pattern brush of the paint under a transformation (with white behind
    // a 1-bit pattern when background is set); white for a pattern without cells.
    virtual KPL::shared_ptr<KPL::IDOMBrush> patternBrush(const Matrix& transform, bool background) = 0;
};

// A state for the factory and device, in the mode, with the device's pattern
// brush cache (may be null), reset; it holds one reference for the caller.
// Error 16 for a missing factory or device.
IPcl5GraphicsState* pcl5_gstate_create(KPL::IKPLClassFactory* factory, COrvoDevice* device, int32_t mode,
                                       Pcl5BrushCache* cache);
KPL::shared_ptr<IPcl5GraphicsState> pcl5_gstate_create_shared(KPL::IKPLClassFactory* factory, COrvoDevice* device,
                                                              int32_t mode, Pcl5BrushCache* cache);

class COrvoPainter {
public:
    using Matrix = KPL::CTransformMatrix<double>;

    explicit COrvoPainter(COrvoDevice& device);

    IPcl5GraphicsState& state() { return *m_state; }
    const KPL::shared_ptr<IPcl5GraphicsState>& currentState() const { return m_state; }
    // Pushes a tagged copy; the current state stays current.
    void saveGraphicsState(int32_t tag);
    void restoreGraphicsState();
    // When the latest saved state carries the expected tag, it and the
    // current state (given the new tag) change places.
    bool exchangeGraphicsState(int32_t expectedTag, int32_t newTag);
    size_t savedStates() const { return m_saved.size(); }
    // The current state back to its initial values (an image still pending
    // is placed first, under the state it was made with).
    void resetGraphicsState();

    // Handles are never reused.
    uint64_t newPath();
    KPL::shared_ptr<IPcl5Path> getPath(uint64_t handle) const;
    void deletePath(uint64_t handle);

    // Fill rule 0 even-odd, any other value non-zero; a null path is the current path.
    void fillPath(int32_t fillRule, const KPL::shared_ptr<IPcl5Path>& path);
    void strokePath(const KPL::shared_ptr<IPcl5Path>& path);
    // A rectangle in user units.
    void fillRectangle(double x, double y, double w, double h);
    void pushClipPath(const KPL::shared_ptr<IPcl5Path>& path);
    void pushClipRectangle(double x, double y, double w, double h);
    // The latest clip of the current state, else (not removed) the latest of
    // the latest saved state.
    KPL::shared_ptr<IPcl5Path> popClipPath();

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
    bool patternBrushCached(uint64_t key) const { return m_patternBrushes.contains(key); }
    // Counts the pattern brushes the graphics states make.
    void notePatternBrushMade() { ++m_patternBrushesMade; }
    // Where text goes: the page, or the innermost group of the current clips
    // with fromPage mapping page units into it. Null without clips.
    KPL::shared_ptr<KPL::IDOMNode> clipContainer(Matrix& fromPage);
    // The same for clips kept from an earlier state (text gathered while they were current).
    KPL::shared_ptr<KPL::IDOMNode> clipContainer(Matrix& fromPage, const std::vector<KPL::shared_ptr<IPcl5Path>>& clips,
                                                 const Matrix& transform, const Matrix& pageTransformation);
    size_t patternBrushesMade() const { return m_patternBrushesMade; }
    // The paint record of the latest fill, kept past the reset of the state at the page's end.
    const Pcl5PaintRecord& lastFillPaint() const { return m_lastFillPaint; }

private:
    struct Target {
        KPL::shared_ptr<KPL::IDOMNode> container;
        Matrix pageTransform;
    };
    Target target();
    Target target(const std::vector<KPL::shared_ptr<IPcl5Path>>& clips, const Matrix& transform,
                  const Matrix& pageTransformation);
    KPL::shared_ptr<IPcl5Path> rectanglePath(double x, double y, double w, double h) const;

    COrvoDevice& m_device;
    // The pattern brushes of 8-bit cells, shared by every state of the device.
    mutable Pcl5BrushCache m_patternBrushes{100};
    KPL::shared_ptr<IPcl5GraphicsState> m_state;
    std::vector<KPL::shared_ptr<IPcl5GraphicsState>> m_saved;
    uint64_t m_nextHandle = 1;
    std::map<uint64_t, KPL::shared_ptr<IPcl5Path>> m_paths;
    uint8_t m_rop = 252;
    bool m_sourceTransparent = false, m_patternTransparent = false;
    mutable Pcl5BrushCache m_solidBrushes{256};
    size_t m_patternBrushesMade = 0;
    Pcl5PaintRecord m_lastFillPaint;
};

}  // namespace TulnOrvo
