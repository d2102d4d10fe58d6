// Colour spaces and paint sources of the PCL XL input (see pxlpaint.h).
#include "pxlpaint.h"

#include <cmath>

#include "domcolor.h"

namespace TulnOrvo {

namespace {

// Keeps the current colour space and palette, and builds the brushes that brush and pen sources
// paint with. setPxlColorSpace fills a CPxlColorState, which setPxlBrushOrPenSource needs for
// colours given as a PrimaryArray, so a colour space must be set before those. Each source also
// records the matrix in force when it was chosen. makeBrush uses that matrix at painting time to
// hold a pattern in place under a changed CTM. NullBrush and NullPen leave a null brush pointer in
// the source.
constexpr uint32_t kPaletteDepth = 0x02;
constexpr uint32_t kColorSpace = 0x03;
constexpr uint32_t kNullBrush = 0x04;
constexpr uint32_t kNullPen = 0x05;
constexpr uint32_t kPaletteData = 0x06;
constexpr uint32_t kPatternSelectID = 0x08;
constexpr uint32_t kPatternOrigin = 0x0C;
constexpr uint32_t kNewDestinationSize = 0x0D;
constexpr uint32_t kGrayLevel = 0x09;
constexpr uint32_t kRGBColor = 0x0B;
constexpr uint32_t kPrimaryArray = 0x0E;
constexpr uint32_t kPrimaryDepth = 0x0F;

constexpr uint32_t kSetBrushSource = 0x63;
constexpr uint32_t kSetPenSource = 0x79;

// A component that is no number is taken as 0 (the DOM clamps the rest).
double component(double v) { return v == v ? v : 0; }

KPL::shared_ptr<KPL::IDOMBrush> solid(KPL::IKPLClassFactory* factory, const KPL::shared_ptr<KPL::IDOMColor>& color) {
    return KPL::IDOMSolidColorBrush::create(factory, color, 1.0f);
}

// Makes its own DeviceGray space, so GrayLevel and the white fallback work without a current
// colour space.
KPL::shared_ptr<KPL::IDOMBrush> gray(KPL::IKPLClassFactory* factory, double value) {
    KPL::shared_ptr<KPL::IDOMColorSpace> space = KPL::IDOMColorSpaceDeviceGray::create(factory);
    return solid(factory, KPL::IDOMColor::createWith1Component(factory, space, 1.0, component(value)));
}

}  // namespace

void setPxlColorSpace(CPxlAttributeList& attributes, CPxlStream& stream, KPL::IKPLClassFactory* factory,
                      CPxlColorState& state) {
    if (!attributes.hasAttribute(kColorSpace)) stream.raise("SetColorSpace: MissingAttributeColorSpace", __LINE__);
    // Only the low byte of the code is compared.
    const int64_t code = attributes.getIntegerAttribute(stream, kColorSpace) & 0xFF;
    bool rgb = false;
    if (code == 1) {
        state.colorSpace = KPL::IDOMColorSpaceDeviceGray::create(factory);
    } else if (code == 2) {
        state.colorSpace = KPL::IDOMColorSpaceDeviceRGB::create(factory);
        rgb = true;
    } else if (code == 6) {
        state.colorSpace = KPL::IDOMColorSpacesRGB::create(factory);
        rgb = true;
    } else {
        stream.raise("SetColorSpace: UnsupportedColorSpace", __LINE__);
    }
    // Without palette attributes the old palette is dropped, as its entries were laid out for the
    // colour space that was current before.
    if (!attributes.hasAttribute(kPaletteDepth) && !attributes.hasAttribute(kPaletteData)) {
        state.palette.clear();
        return;
    }
    // Depth code 2 is the one accepted, and palette data that comes without a depth is refused
    // here too.
    if (!attributes.hasAttribute(kPaletteDepth) || attributes.getIntegerAttribute(stream, kPaletteDepth) != 2)
        stream.raise("SetColorSpace: IllegalAttributeValue", __LINE__);
    // A palette without its data is the getter's missing attribute.
    const KPL::CKPLVector<unsigned int, 1> data = attributes.getUIntArrayAttribute(stream, kPaletteData);
    // An RGB palette holds three values per entry: 6 values make two colours, and 7 are refused. A
    // gray palette may have any count.
    if (rgb && data.size() % 3 != 0) stream.raise("SetColorSpace: IllegalAttributeValue", __LINE__);
    // Filled apart from the state, so a value over 255 raises while the stored palette is still
    // whole.
    KPL::CKPLVector<unsigned char, 1> palette;
    for (unsigned int v : data) {
        if (v > 255) stream.raise("SetColorSpace: IllegalAttributeValue", __LINE__);
        palette.push_back((unsigned char)v);
    }
    state.palette = std::move(palette);
}

void setPxlBrushOrPenSource(CPxlAttributeList& attributes, CPxlStream& stream, KPL::IKPLClassFactory* factory,
                            uint32_t tag, const CPxlColorState& colors, const KPL::CTransformMatrix<double>& ctm,
                            CPxlPaintSource& source, const CPxlPatternLookup& findPattern) {
    if (tag != kSetBrushSource && tag != kSetPenSource) stream.raise("SetBrushOrPenSource: IllegalOperator", __LINE__);
    // Only the pattern case sets this again. Left over from an earlier pattern, it would send a
    // plain colour through the pattern handling of makeBrush.
    source.isPattern = false;
    // Has to be recorded now, because the CTM may be a different one by the time something is
    // painted.
    source.matrix = ctm;
    // Each operator heeds its own null attribute, so a NullBrush does not clear the pen. The cases
    // below are tried in a fixed order, and the first attribute present decides: null, RGBColor,
    // GrayLevel, PrimaryArray, then the pattern.
    const uint32_t nullId = tag == kSetBrushSource ? kNullBrush : kNullPen;
    if (attributes.hasAttribute(nullId)) {
        (void)attributes.getRealAttribute(stream, nullId);
        source.brush.reset();
        return;
    }
    if (attributes.hasAttribute(kRGBColor)) {
        const KPL::CKPLVector<float, 1> rgb = attributes.getNormalizedArrayAttribute(stream, kRGBColor);
        // Checked before the three components are indexed. The colour is then made in DeviceRGB,
        // whatever the current colour space is.
        if (rgb.size() != 3) stream.raise("SetBrushOrPenSource: IllegalAttribute", __LINE__);
        KPL::shared_ptr<KPL::IDOMColorSpace> space = KPL::IDOMColorSpaceDeviceRGB::create(factory);
        source.brush = solid(factory, KPL::IDOMColor::createWith3Components(factory, space, 1.0, component(rgb[0]),
                                                                            component(rgb[1]), component(rgb[2])));
        return;
    }
    if (attributes.hasAttribute(kGrayLevel)) {
        const float level = attributes.getNormalizedNumberAttribute(stream, kGrayLevel);
        // The negated form also refuses NaN, which would pass a test for below 0 or above 1.
        if (!(level >= 0 && level <= 1)) stream.raise("SetBrushOrPenSource: IllegalColorValue", __LINE__);
        source.brush = gray(factory, level);
        return;
    }
    // Either attribute alone enters this case, so that the absent partner is reported by name and
    // the source does not fall through to white.
    if (attributes.hasAttribute(kPrimaryArray) || attributes.hasAttribute(kPrimaryDepth)) {
        if (!attributes.hasAttribute(kPrimaryArray)) stream.raise("SetBrushOrPenSource: MissingAttributePrimaryArray", __LINE__);
        if (!attributes.hasAttribute(kPrimaryDepth)) stream.raise("SetBrushOrPenSource: MissingAttributePrimaryDepth", __LINE__);
        if (!colors.colorSpace) stream.raise("SetBrushOrPenSource: NoCurrentColorSpace", __LINE__);
        // Values are divided by the maximum of the array's own type to bring them to the 0 to 1
        // scale. With a maximum of 255, a value of 51 gives 0.2.
        const double maximum = attributes.getAttributeTypeMaximum(stream, kPrimaryArray);
        const KPL::CKPLVector<double, 1> values = attributes.getArrayAttribute(stream, kPrimaryArray);
        // Components the array lacks count as 0, and extra ones are not read. In an RGB space with
        // a maximum of 255, {255, 255} gives (1, 1, 0), which is yellow.
        auto value = [&](uint32_t i) { return i < values.size() ? component(values[i] / maximum) : 0.0; };
        const int32_t type = colors.colorSpace->getColorSpaceType();
        KPL::shared_ptr<KPL::IDOMColor> color;
        if (type == KPL::eDOMColorSpaceDeviceRGB || type == KPL::eDOMColorSpacesRGB) {
            color = KPL::IDOMColor::createWith3Components(factory, colors.colorSpace, 1.0, value(0), value(1), value(2));
        } else if (type == KPL::eDOMColorSpaceDeviceGray) {
            color = KPL::IDOMColor::createWith1Component(factory, colors.colorSpace, 1.0, value(0));
        } else {
            stream.raise("SetBrushOrPenSource: UnsupportedColorSpace", __LINE__);
        }
        source.brush = solid(factory, color);
        return;
    }
    if (attributes.hasAttribute(kPatternSelectID)) {
        const int64_t id = attributes.getIntegerAttribute(stream, kPatternSelectID);
        // The lookup may be an empty function. That case, an unknown id and a pattern without an
        // image all end at the white brush below.
        KPL::shared_ptr<CPxlRastPattern> pattern = findPattern ? findPattern(id) : nullptr;
        if (pattern && pattern->image) {
            // The pattern's own width and height at (0, 0) are the starting values, and each
            // attribute replaces its part. An 8 by 8 pattern with PatternOrigin (4, 2) and no
            // NewDestinationSize fills the rectangle at (4, 2), 8 wide and 8 high.
            KPL::PointTmpl<double> size(pattern->width, pattern->height), origin(0, 0);
            if (attributes.hasAttribute(kNewDestinationSize)) size = attributes.getXYAttribute(stream, kNewDestinationSize);
            if (attributes.hasAttribute(kPatternOrigin)) origin = attributes.getXYAttribute(stream, kPatternOrigin);
            // The brush transform stays the identity here, since the right one depends on the CTM
            // at painting time; makeBrush sets it on a copy.
            source.brush = KPL::IDOMImageBrush::create(factory, pattern->image, KPL::RectTmpl<double>::emptyRect(),
                                                       KPL::RectTmpl<double>(origin.x, origin.y, size.x, size.y),
                                                       KPL::CTransformMatrix<double>(), 1.0f, 1, {}, nullptr, nullptr);
            source.isPattern = true;
            return;
        }
    }
    // No colour, or a pattern id that names none: white.
    source.brush = gray(factory, 1.0);
}

// Returns the stored brush itself for solid colours and null. For a pattern it returns a clone
// whose transform undoes the painting CTM and applies the recorded one, so the pattern stays where
// it was when the source was set.
KPL::shared_ptr<KPL::IDOMBrush> CPxlPaintSource::makeBrush(KPL::IKPLClassFactory* factory,
                                                          const KPL::CTransformMatrix<double>& ctm,
                                                          CPxlStream& stream) const {
    if (!brush || !isPattern) return brush;
    KPL::shared_ptr<KPL::IDOMImageBrush> image = KPL::objectCast<KPL::IDOMImageBrush>(brush);
    // invert changes its object, so it works on a copy of the CTM.
    KPL::CTransformMatrix<double> inverse = ctm;
    // A CTM without an inverse cannot be undone, and the stored brush is then used with its
    // transform as it is.
    if (!image || !inverse.invert()) return brush;
    KPL::shared_ptr<KPL::IKPLObject> copy;
    KPL::shared_ptr<KPL::IDOMImageBrush> clone;
    // The stored brush serves later paints under other CTMs, so the transform must go on a copy.
    if (image->clone(copy, factory)) clone = KPL::objectCast<KPL::IDOMImageBrush>(copy);
    if (!clone) stream.raise("PaintPath: Error cloning image brush", __LINE__);
    KPL::CTransformMatrix<double> m = matrix;
    // Points pass through the recorded matrix first and the inverse second, so that the painting
    // CTM cancels out. A pattern chosen at scale 2 and painted at scale 4 gets 2 / 4 = 0.5, and
    // 0.5 * 4 is the original 2 again.
    m.postMultiply(inverse);
    clone->setBrushTransform(m);
    return clone;
}

}  // namespace TulnOrvo
