// Test doubles and helpers for the DOM tests: a path-like leaf node on the
// node template, brushes, colour spaces and geometries that answer only what
// the tree operations ask, and error assertions.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "dombrush.h"
#include "domgroup.h"
#include "domcolorspace.h"
#include "domnodesingle.h"
#include "dompath.h"
#include "dompathimpl.h"
#include "kplerror.h"

namespace KPL::test {

// The class factory of the tests, with the DOM classes and the test leaf registered.
shared_ptr<IKPLClassFactory> makeFactory();
// A factory with nothing registered.
shared_ptr<IKPLClassFactory> makeEmptyFactory();

// The fixture of the DOM tests: a class factory with the DOM classes.
class DOMTest : public ::testing::Test {
protected:
    IKPLClassFactory* f() const { return m_factory.get(); }
    shared_ptr<IKPLClassFactory> m_factory = makeFactory();
};

// Implements the IKPLObject part of the doubles.
template <class I>
class CTestObject : public I {
public:
    CClassID getClassID() const override { return CClassID(1, 2, 3, 4); }
    bool init(const CClassParams&) override { return false; }
    bool clone(shared_ptr<IKPLObject>&, IKPLClassFactory*) const override { return false; }
};

// A leaf with bounds and up to three brushes (node type 12), a path node
// otherwise at its defaults. Counts live objects.
class CTestPath : public CDOMPathNode {
public:
    static inline const CClassID kClassID{0x54455354, 1, 2, 3};
    static std::atomic<int64_t> s_live;
    struct Data : CClassParams {
        RectTmpl<double> bounds;
        shared_ptr<IDOMBrush> fill, stroke, mask;
    };

    CTestPath() { ++s_live; }
    ~CTestPath() override { --s_live; }
    CClassID getClassID() const override { return kClassID; }
    bool init(const CClassParams& record) override;
    bool clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const override;
    int32_t getNodeType() const override { return eDOMPathNode; }
    RectTmpl<double> getBounds(bool, bool) const override { return m_data.bounds; }
    float getOpacity() const override { return 1.0f; }
    int32_t getBlendMode() const override { return kDOMBlendModeNormal; }
    shared_ptr<IDOMBrush> getFill() const override { return m_data.fill; }
    shared_ptr<IDOMBrush> getStroke() const override { return m_data.stroke; }
    shared_ptr<IDOMBrush> getOpacityMask() const override { return m_data.mask; }

    Data m_data;
};

shared_ptr<IDOMPathNode> makePath(const RectTmpl<double>& bounds = RectTmpl<double>::emptyRect(),
                                  shared_ptr<IDOMBrush> fill = nullptr, shared_ptr<IDOMBrush> stroke = nullptr,
                                  shared_ptr<IDOMBrush> mask = nullptr);
shared_ptr<IDOMGroup> makeGroup(IKPLClassFactory* f, const CTransformMatrix<double>& m = {});

// The brush part of the brush doubles.
template <class I>
class CTestBrush : public CTestObject<I> {
public:
    float getOpacity() const override { return 1.0f; }
    void setOpacity(float) override {}
};
template <class I>
class CTestTransformableBrush : public CTestBrush<I> {
public:
    const CDOMBrushMatrix& getBrushTransform() const override { return m_transform; }
    void setBrushTransform(const CDOMBrushMatrix& m) override { m_transform = m; }
    CDOMBrushMatrix m_transform;
};

class CTestSolidBrush : public CTestBrush<IDOMBrush> {
public:
    int32_t getBrushType() const override { return eDOMSolidColorBrush; }
};

// Details of PDF content that the groups only keep.
class CTestOptionalContent : public TulnOrvo::IOptionalContentDetails {};
class CTestMarkedContent : public TulnOrvo::IMarkedContentDetails {
public:
    KPL::KPLSysString getTag() const override { return "Test"; }
    shared_ptr<TulnOrvo::IPDFObject> getProperties() const override { return nullptr; }
    bool isPoint() const override { return false; }
};
class CTestVisualBrush : public CTestTransformableBrush<IDOMVisualBrush> {
public:
    explicit CTestVisualBrush(shared_ptr<IDOMNode> visual) : m_visual(std::move(visual)) {}
    int32_t getBrushType() const override { return eDOMVisualBrush; }
    shared_ptr<IDOMNode> getVisual() const override { return m_visual; }
    void setVisual(const shared_ptr<IDOMNode>& v) override { m_visual = v; }
    int32_t getTileMode() const override { return m_tileMode; }
    void setTileMode(int32_t mode) override { m_tileMode = mode; }
    int32_t getViewboxUnits() const override { return 0; }
    void setViewboxUnits(int32_t) override {}
    int32_t getViewportUnits() const override { return 0; }
    void setViewportUnits(int32_t) override {}
    const RectTmpl<double>& getViewbox() const override { return m_viewbox; }
    void setViewbox(const RectTmpl<double>& r) override { m_viewbox = r; }
    const RectTmpl<double>& getViewport() const override { return m_viewport; }
    void setViewport(const RectTmpl<double>& r) override { m_viewport = r; }
    shared_ptr<IDOMTilingPatternBrush> getEquivalentTilingBrush(IKPLClassFactory*) override { return nullptr; }
    shared_ptr<IDOMVisualBrush> getEquivalentUnflippedBrush(IKPLClassFactory*) override { return nullptr; }
    shared_ptr<IDOMNode> m_visual;
    int32_t m_tileMode = eDOMTileNone;
    RectTmpl<double> m_viewbox, m_viewport;
};
class CTestTilingBrush : public CTestTransformableBrush<IDOMTilingPatternBrush> {
public:
    explicit CTestTilingBrush(shared_ptr<IDOMNode> visual) : m_visual(std::move(visual)) {}
    int32_t getBrushType() const override { return eDOMTilingPatternBrush; }
    shared_ptr<IDOMNode> getVisual() const override { return m_visual; }
    void setVisual(const shared_ptr<IDOMNode>& v) override { m_visual = v; }
    uint8_t getTilingFlag() const override { return 1; }
    const CDOMBrushBox& getCellBox() const override { return m_box; }
    void setCellBox(const CDOMBrushBox& b) override { m_box = b; }
    void getStep(float& x, float& y) const override { x = y = 1; }
    void setStep(float, float) override {}
    void setPaintType(uint8_t) override {}
    uint8_t getPaintType() const override { return m_paintType; }
    void setTilingType(uint8_t) override {}
    uint8_t getTilingType() const override { return 1; }
    void setPatternColor(const shared_ptr<IDOMColor>&) override {}
    shared_ptr<IDOMColor> getPatternColor() const override { return shared_ptr<IDOMColor>(); }
    shared_ptr<IDOMVisualBrush> getEquivalentVisualBrush(IKPLClassFactory*) override { return nullptr; }
    shared_ptr<IDOMTilingPatternBrush> getColoredEquivalent(IKPLClassFactory*, bool) override { return nullptr; }
    CDOMBrushBox m_box;
    shared_ptr<IDOMNode> m_visual;
    uint8_t m_paintType = 1;
};
// The image-brush part of the image and masked brush doubles.
template <class I>
class CTestImageBrushBase : public CTestTransformableBrush<I> {
public:
    int32_t getTileMode() const override { return m_tileMode; }
    void setTileMode(int32_t mode) override { m_tileMode = mode; }
    int32_t getViewboxUnits() const override { return 0; }
    void setViewboxUnits(int32_t) override {}
    int32_t getViewportUnits() const override { return 0; }
    void setViewportUnits(int32_t) override {}
    const RectTmpl<double>& getViewbox() const override { return m_box; }
    void setViewbox(const RectTmpl<double>&) override {}
    const RectTmpl<double>& getViewport() const override { return m_box; }
    void setViewport(const RectTmpl<double>&) override {}
    shared_ptr<IDOMICCProfile> getColorProfile() const override { return nullptr; }
    void setColorProfile(const shared_ptr<IDOMICCProfile>&) override {}
    shared_ptr<IDOMImage> getImageSource() const override { return nullptr; }
    void setImageSource(const shared_ptr<IDOMImage>&) override {}
    CKPLVector<shared_ptr<IDOMPDFAlternateImage>> getAlternates() const override { return {}; }
    void setAlternates(const CKPLVector<shared_ptr<IDOMPDFAlternateImage>>&) override {}
    shared_ptr<TulnOrvo::IOptionalContentDetails> getOptionalContentDetails() const override { return nullptr; }
    void setOptionalContentDetails(const shared_ptr<TulnOrvo::IOptionalContentDetails>&) override {}
    shared_ptr<TulnOrvo::IPDFDictionary> getImageDictionary() const override { return nullptr; }
    void setImageDictionary(const shared_ptr<TulnOrvo::IPDFDictionary>&) override {}
    shared_ptr<IDOMTilingPatternBrush> getEquivalentTilingBrush(IKPLClassFactory*) override { return nullptr; }
    shared_ptr<IDOMVisualBrush> getEquivalentVisualBrush(IKPLClassFactory*) override { return nullptr; }
    int32_t m_tileMode = eDOMTileNone;
    RectTmpl<double> m_box;
};
class CTestImageBrush : public CTestImageBrushBase<IDOMImageBrush> {
public:
    int32_t getBrushType() const override { return eDOMImageBrush; }
};
class CTestMaskedBrush : public CTestImageBrushBase<IDOMMaskedBrush> {
public:
    explicit CTestMaskedBrush(shared_ptr<IDOMBrush> sub) : m_sub(std::move(sub)) {}
    int32_t getBrushType() const override { return eDOMMaskedBrush; }
    shared_ptr<IDOMBrush> getSubBrush() const override { return m_sub; }
    void setSubBrush(const shared_ptr<IDOMBrush>& b) override { m_sub = b; }
    bool hasSoftMask(IKPLClassFactory*) override { return false; }
    shared_ptr<IDOMBrush> getEquivalentVisualBrushForArea(IKPLClassFactory*, const RectTmpl<double>&) override {
        return nullptr;
    }
    shared_ptr<IDOMBrush> getSimplifiedBrush(IKPLClassFactory*) override { return nullptr; }
    shared_ptr<IDOMBrush> m_sub;
};
class CTestSoftMaskBrush : public CTestTransformableBrush<IDOMSoftMaskBrush> {
public:
    explicit CTestSoftMaskBrush(shared_ptr<IDOMTransparencyGroup> group) : m_group(std::move(group)) {}
    int32_t getBrushType() const override { return eDOMSoftMaskBrush; }
    shared_ptr<IDOMTransparencyGroup> getGroup() const override { return m_group; }
    int32_t getType() const override { return eAlpha; }
    shared_ptr<IDOMColor> getBackdropColor() const override { return nullptr; }
    shared_ptr<IDOMFunction> getTransferFunction() const override { return nullptr; }
    shared_ptr<IDOMTransparencyGroup> m_group;
};

class CTestColorSpace : public CTestObject<IDOMColorSpace> {
public:
    CTestColorSpace(int32_t type, uint8_t count, std::optional<std::pair<float, float>> range = std::nullopt)
        : m_type(type), m_count(count), m_range(range) {}
    int32_t getColorSpaceType() const override { return m_type; }
    uint8_t getNumComponents() const override { return m_count; }
    bool hasDefaultRanges() const override { return true; }
    int32_t getRenderingIntent() const override { return 1; }
    KPLSysString getColorantName(uint8_t) const override { return KPLSysString(); }
    bool equals(const shared_ptr<IDOMColorSpace>& o, bool) override { return o.get() == this; }
    bool isEquivalent(const shared_ptr<IDOMColorSpace>& o, int32_t, uint32_t) override { return o.get() == this; }
    bool computeHash(uint64_t& h) override {
        h = uint64_t(m_type) + 1;
        return true;
    }
    bool getComponentRange(uint8_t, float& lo, float& hi) const override {
        if (!m_range) return false;
        lo = m_range->first;
        hi = m_range->second;
        return true;
    }
    int32_t m_type;
    uint8_t m_count;
    std::optional<std::pair<float, float>> m_range;
};
shared_ptr<IDOMColorSpace> makeSpace(int32_t type, uint8_t count,
                                     std::optional<std::pair<float, float>> range = std::nullopt);

// A figure-based geometry that reports fixed bounds.
class CTestGeometry : public CDOMPathGeometry {
public:
    explicit CTestGeometry(const RectTmpl<double>& r) : m_rect(r) {}
    void getBounds(RectTmpl<double>& out, bool) const override { out = m_rect; }
    RectTmpl<double> m_rect;
};

// Runs fn, expects an SDK error with the code and (when given) parameter 0.
// With a line of 0 or more, the error must also carry that line.
void expectKPLError(const std::function<void()>& fn, int code, const char* parameter = nullptr,
                    const char* place = nullptr, int line = -1);

// The children of a node, in order.
std::vector<IDOMNode*> childrenOf(const IDOMNode* node);

}  // namespace KPL::test
