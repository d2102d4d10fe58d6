// Annotation appearances (a DOM form of one kind and state) and the
// appearances generated for shape, note and text-markup annotations.
#include <cmath>

#include "annotationsimpl.h"
#include "dombrush.h"
#include "domcolorspace.h"
#include "domgroup.h"
#include "dompath.h"
#include "kplerror.h"
#include "tulnorvo.h"

namespace TulnOrvo {

namespace {

const char* const kPlace = "tulnorvo\\pdfobjects";
[[noreturn]] void fail(int code, int line) { KPL::throwKPLError(code, kPlace, line); }

using KPL::PointTmpl;
using Matrix = KPL::CTransformMatrix<double>;

class CAnnotationAppearance : public IAnnotationAppearance {
public:
    CAnnotationAppearance(const KPL::shared_ptr<ITulnOrvo>& owner, const KPL::shared_ptr<KPL::IDOMForm>& content,
                          int32_t type, std::string_view state)
        : m_owner(owner), m_type(eAppearanceType(type)), m_state(state), m_content(content) {}

    KPL::shared_ptr<IAnnotationAppearance> clone() const override {
        if (!m_owner) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
        if (!m_content) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        KPL::shared_ptr<KPL::IDOMForm> copy = KPL::dynamicCast<KPL::IDOMForm>(m_content->cloneDeep(m_owner.get()));
        if (!copy) fail(KPL::KPL_ERR_OUT_OF_MEMORY, __LINE__);
        return create(m_owner, copy, m_type, std::string_view(m_state));
    }
    eAppearanceType getType() const override { return m_type; }
    KPL::KPLSysString getStateName() const override { return m_state; }
    KPL::shared_ptr<KPL::IDOMForm> getContent() const override {
        if (!m_content) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        return m_content;
    }
    KPL::shared_ptr<KPL::IDOMGroup> getContentInRect(const KPL::RectTmpl<double>& r) const override {
        if (!m_content || !m_owner) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        KPL::IKPLClassFactory* f = m_owner.get();
        const KPL::RectTmpl<double> b = m_content->getBounds(true, true);
        Matrix t = m_content->getTransform();
        if (r.width < 0 || r.height < 0 || b.width < 0 || b.height < 0) {
            t = Matrix(0, 0, 0, 0, 0, 0);
        } else {
            Matrix s;
            if (r.width > 0 && r.height > 0 && b.width > 0 && b.height > 0) {
                const double sx = r.width / b.width, sy = r.height / b.height;
                s = Matrix(sx, 0, 0, sy, r.x - sx * b.x, r.y - sy * b.y);
            }
            t.postMultiply(s);
        }
        KPL::shared_ptr<KPL::IDOMGroup> group = KPL::IDOMGroup::create(f, t, nullptr);
        for (KPL::shared_ptr<KPL::IDOMNode> c = m_content->getFirstChild(); c; c = c->getNextSibling())
            c->cloneDeepInto(f, group);
        if (b.width >= 0 && b.height >= 0)
            group->setClip(KPL::IDOMPathGeometry::createFromRect(f, m_content->getBounds(false, false), true, Matrix()));
        return group;
    }

private:
    KPL::shared_ptr<ITulnOrvo> m_owner;
    eAppearanceType m_type;
    KPL::KPLSysString m_state;
    KPL::shared_ptr<KPL::IDOMForm> m_content;
};

KPL::shared_ptr<KPL::IDOMBrush> solidBrush(KPL::IKPLClassFactory* f, const KPL::shared_ptr<KPL::IDOMColor>& color,
                                           float opacity) {
    return KPL::IDOMSolidColorBrush::create(f, color, opacity);
}

// The rotation for an angle, exact near the axes.
void rotationOf(double theta, double& c, double& s) {
    const double twoPi = 2 * M_PI;
    if (theta < 0) theta += twoPi;
    if (theta >= twoPi) theta -= twoPi;
    const double e = 1e-6;
    if (std::fabs(theta) < e || std::fabs(theta - twoPi) < e) {
        c = 1, s = 0;
    } else if (std::fabs(theta - M_PI / 2) < e) {
        c = 0, s = 1;
    } else if (std::fabs(theta - M_PI) < e) {
        c = -1, s = 0;
    } else if (std::fabs(theta - 3 * M_PI / 2) < e) {
        c = 0, s = -1;
    } else {
        c = std::cos(theta), s = std::sin(theta);
    }
}

// Text markup steps beyond this draw nothing: a hostile quad cannot make a
// zig-zag of unbounded length.
constexpr double kMaxSquigglySteps = 100000;

}  // namespace

KPL::shared_ptr<IAnnotationAppearance> IAnnotationAppearance::create(const KPL::shared_ptr<ITulnOrvo>& owner,
                                                                     const KPL::shared_ptr<KPL::IDOMForm>& content,
                                                                     int32_t type, std::string_view stateName) {
    if (!owner || !content || type < 0 || type > 2) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    return KPL::makeObject<CAnnotationAppearance>(owner, content, type, stateName);
}

KPL::shared_ptr<IAnnotationAppearance> CShapeAnnotation::generateAppearance() {
    KPL::CKPLLock l(m_lock);
    KPL::IKPLClassFactory* f = getFactory();
    KPL::shared_ptr<KPL::IDOMForm> form = appearanceForm();
    const double w = m_rect.width, h = m_rect.height;
    const double hw = m_border.width / 2.0;
    const double left = m_rd[0] + hw, top = m_rd[1] + hw, right = m_rd[2] + hw, bottom = m_rd[3] + hw;
    KPL::shared_ptr<KPL::IDOMPathGeometry> geometry = KPL::createInstance<KPL::IDOMPathGeometry>(f);
    if (!geometry) fail(KPL::KPL_ERR_DOM_CREATE, __LINE__);
    KPL::DOMSegmentVector segments;
    KPL::DOMPointVector points;
    PointTmpl<double> start;
    if (coreType() == IAnnotation::eATSquare) {
        start = PointTmpl<double>(0, 1);
        for (const PointTmpl<double>& p : {PointTmpl<double>(1, 1), PointTmpl<double>(1, 0), PointTmpl<double>(0, 0),
                                           PointTmpl<double>(0, 1)})
            points.push_back(p);
        segments.push_back(KPL::IDOMPolyLineSegment::create(f, true, points));
    } else {
        const double k = 0.2761423749333334, a = 0.5 + k, b = 0.5 - k;
        start = PointTmpl<double>(0.5, 0);
        const PointTmpl<double> curve[12] = {{a, 0},   {1, b},   {1, 0.5}, {1, a},   {a, 1},   {0.5, 1},
                                             {b, 1},   {0, a},   {0, 0.5}, {0, b},   {b, 0},   {0.5, 0}};
        for (const PointTmpl<double>& p : curve) points.push_back(p);
        segments.push_back(KPL::IDOMPolyBezierSegment::create(f, true, points));
    }
    geometry->appendFigure(KPL::IDOMPathFigure::create(f, start, true, true, segments));
    const double sx = w - (right + left), sy = h - (bottom + top);
    geometry->setTransform(sx > 0 && sy > 0 ? Matrix(sx, 0, 0, sy, left, top) : Matrix());

    KPL::IDOMPathNode::Data data;
    data.geometry = geometry;
    if (KPL::shared_ptr<KPL::IDOMColor> interior = readColor("IC")) data.fill = solidBrush(f, interior, 1.0f);
    data.opacity = coreOpacity();
    KPL::shared_ptr<KPL::IDOMPathNode> node = KPL::createInstance<KPL::IDOMPathNode>(f, &data);
    if (!node) fail(KPL::KPL_ERR_DOM_CREATE, __LINE__);
    if (KPL::shared_ptr<KPL::IDOMColor> color = readColor("C")) {
        node->setStroke(solidBrush(f, color, 1.0f));
        node->setZeroWidthHairline(true);
        node->setStrokeThickness(m_border.width);
        if (m_border.style == IAnnotation::eBSDashed && !m_border.dashes.empty()) {
            KPL::DOMDashArray dashes;
            for (float d : m_border.dashes) dashes.push_back(m_border.width > 0 ? d / m_border.width : d);
            node->setStrokeDashArray(dashes);
        }
    }
    node->setRenderingIntent(1);
    form->appendChild(node);
    return IAnnotationAppearance::create(m_root, form, IAnnotationAppearance::eAppearanceNormal, "");
}

KPL::shared_ptr<IAnnotationAppearance> CTextAnnotation::generateAppearance() {
    KPL::CKPLLock l(m_lock);
    KPL::IKPLClassFactory* f = getFactory();
    KPL::shared_ptr<KPL::IDOMForm> form = appearanceForm();
    const double w = m_rect.width, h = m_rect.height;
    const KPL::shared_ptr<KPL::IDOMColor> color = readColor("C");
    KPL::shared_ptr<KPL::IDOMNode> icon = createStandardIcon(f, std::string_view(getIconName()), color);
    if (!icon) icon = createStandardIcon(f, "Note", color);
    if (!icon) {
        KPL::CKPLError e(KPL::KPL_ERR_GENERAL, kPlace, __LINE__);
        e.setParameterUTF8(0, "Internal Error: Unable to create Note icon for text annotation appearance");
        throw e;
    }
    const float opacity = coreOpacity();
    if (opacity != 1.0f) {
        KPL::shared_ptr<KPL::IDOMTransparencyGroup> group = KPL::IDOMTransparencyGroup::create(
            f, Matrix(), nullptr, opacity, nullptr, KPL::kDOMBlendModeNormal, nullptr, false, false);
        group->appendChild(icon);
        icon = group;
    }
    const double s = w < h ? w : (h < w ? h : w);
    KPL::shared_ptr<KPL::IDOMGroup> placed = KPL::IDOMGroup::create(f, Matrix(s, 0, 0, s, (w - s) / 2, (h - s) / 2), nullptr);
    placed->appendChild(icon);
    form->appendChild(placed);
    return IAnnotationAppearance::create(m_root, form, IAnnotationAppearance::eAppearanceNormal, "");
}

KPL::shared_ptr<IAnnotationAppearance> CTextMarkupAnnotation::generateAppearance() {
    KPL::CKPLLock l(m_lock);
    KPL::IKPLClassFactory* f = getFactory();
    KPL::shared_ptr<KPL::IDOMForm> form = appearanceForm();
    const KPL::shared_ptr<KPL::IDOMColor> color = readColor("C");
    if (!color) return IAnnotationAppearance::create(m_root, form, IAnnotationAppearance::eAppearanceNormal, "");
    const IAnnotation::eAnnotationType type = coreType();
    if (type != IAnnotation::eATHighlight && type != IAnnotation::eATSquiggly && type != IAnnotation::eATStrikeOut &&
        type != IAnnotation::eATUnderline)
        fail(KPL::KPL_ERR_UNSUPPORTED, __LINE__);
    const KPL::shared_ptr<KPL::IDOMBrush> brush = solidBrush(f, color, coreOpacity());
    KPL::shared_ptr<KPL::IDOMPathGeometryBuilder> highlight;
    if (type == IAnnotation::eATHighlight) highlight = KPL::IDOMPathGeometryBuilder::create(f);
    for (const CQuadPoint& quad : m_quads.quads) {
        const PointTmpl<double> q0 = quad.points[2], q1 = quad.points[3], q2 = quad.points[1], q3 = quad.points[0];
        if (type == IAnnotation::eATHighlight) {
            highlight->moveTo(q0, true);
            highlight->lineTo(q1, true, true);
            highlight->lineTo(q2, true, true);
            highlight->lineTo(q3, true, true);
            highlight->closeFigure(true);
            continue;
        }
        const double length = std::hypot(q1.x - q0.x, q1.y - q0.y);
        const double height = std::hypot(q3.x - q0.x, q3.y - q0.y);
        double c = 1, s = 0;
        rotationOf(std::atan2(q1.y - q0.y, q1.x - q0.x), c, s);
        auto at = [&](double u, double v) { return PointTmpl<double>(q0.x + u * c - v * s, q0.y + u * s + v * c); };
        KPL::shared_ptr<KPL::IDOMPathGeometryBuilder> builder = KPL::IDOMPathGeometryBuilder::create(f);
        double thickness = 0.05 * height;
        if (type == IAnnotation::eATSquiggly) {
            const double lw = 0.025 * height, o = 0.1 * height + lw / 2;
            double amplitude = 0.05 * height;
            if (amplitude > 3.0) amplitude = 3.0;
            // A quad of no height has no step count: it draws nothing.
            if (!(amplitude > 0) || !std::isfinite(length)) continue;
            const double steps = std::floor(length / amplitude + 0.5);
            if (!(steps >= 1) || steps > kMaxSquigglySteps) continue;
            const int n = int(steps);
            const double step = length / n;
            builder->moveTo(at(0, -o), true);
            for (int k = 0; k < n; ++k) {
                const double dk = (k % 4 == 1) ? amplitude : (k % 4 == 3) ? -amplitude : 0;
                builder->lineTo(at(k * step, dk - o), true, true);
            }
            thickness = lw;
        } else if (type == IAnnotation::eATStrikeOut) {
            builder->moveTo(PointTmpl<double>((q0.x + q3.x) / 2, (q0.y + q3.y) / 2), true);
            builder->lineTo(PointTmpl<double>((q1.x + q2.x) / 2, (q1.y + q2.y) / 2), true, true);
        } else {
            const double d = 0.05 * height * 0.5 + 0.1 * height;
            builder->moveTo(at(0, -d), true);
            builder->lineTo(at(length, -d), true, true);
        }
        KPL::shared_ptr<KPL::IDOMPathGeometry> geometry;
        builder->createGeometry(geometry, f, KPL::eDOMFillEvenOdd, false, Matrix());
        KPL::shared_ptr<KPL::IDOMPathNode> node = KPL::IDOMPathNode::createStroked(
            f, geometry, brush, Matrix(), nullptr, thickness, 10.0, KPL::eDOMLineJoinMiter, KPL::eDOMLineCapFlat,
            KPL::eDOMLineCapFlat, KPL::eDOMLineCapFlat, 1, 0.0, KPL::DOMDashArray(), false, 1.0f,
            KPL::kDOMBlendModeNormal, 0);
        node->setRenderingIntent(1);
        form->appendChild(node);
    }
    if (highlight) {
        KPL::shared_ptr<KPL::IDOMPathGeometry> geometry;
        highlight->createGeometry(geometry, f, KPL::eDOMFillEvenOdd, false, Matrix());
        KPL::shared_ptr<KPL::IDOMPathNode> node =
            KPL::IDOMPathNode::createFilled(f, geometry, brush, Matrix(), nullptr, 1.0f, 2, 0);
        node->setRenderingIntent(1);
        form->appendChild(node);
    }
    return IAnnotationAppearance::create(m_root, form, IAnnotationAppearance::eAppearanceNormal, "");
}

}  // namespace TulnOrvo
