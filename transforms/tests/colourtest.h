// Helpers of the colour transforms' tests: spaces, colours, DeviceN spaces
// over a tint transform, small images and the filters under an image.
#pragma once

#include "colourconverter-priv.h"
#include "domderivedimages.h"
#include "transformtest.h"

namespace TulnOrvo::test {

using namespace KPL;
using Info = IDOMColorSpaceDeviceN::CColorantInfo;

// Builds the inputs that the colour transforms' tests feed in and compares what comes out. Spaces
// come first, colours are made in a space, and brushes, groups and images are made from those, all
// through the factory f(). Results are then taken apart again: a solid brush gives back its
// colour, and a filtered image gives its filters and the image under them. Nothing here keeps
// state, so the helpers can be called in whatever order a test needs.
inline shared_ptr<IDOMColorSpace> gray() { return IDOMColorSpaceDeviceGray::create(f()); }
inline shared_ptr<IDOMColorSpace> cmyk() { return IDOMColorSpaceDeviceCMYK::create(f()); }
inline shared_ptr<IDOMColorSpace> srgb() { return IDOMColorSpacesRGB::create(f()); }
inline shared_ptr<IDOMColorSpace> sgray() { return IDOMColorSpacesGray::create(f()); }
inline shared_ptr<IDOMColorSpace> iccCmyk() {
    return IDOMColorSpaceICCBased::create(f(), IColorManager::create(f())->getDefaultCMYKProfile(), nullptr);
}
// Each pair names one ink and gives its full-tint colour in the alternate space, so the values
// need as many entries as that space has components: {"Gold", {0, 0.2f, 1, 0}} fits the default
// CMYK.
inline shared_ptr<IDOMColorSpaceDeviceN> deviceN(std::initializer_list<std::pair<const char*, CKPLVector<float>>> inks,
                                          const shared_ptr<IDOMColorSpace>& alternate = cmyk()) {
    CKPLVector<Info> infos;
    CKPLVector<KPLSysString> names;
    for (const auto& [name, values] : inks) {
        Info info;
        info.name = name;
        info.values = values;
        infos.push_back(info);
        names.push_back(info.name);
    }
    // The names and the tint transform's infos were filled in one loop, so ink i means the same
    // colorant in both.
    return IDOMColorSpaceDeviceN::createFromColorantNames(
        f(), names, alternate, createDeviceNTintTransform(f(), infos, alternate), nullptr);
}
inline shared_ptr<IDOMColor> in(const shared_ptr<IDOMColorSpace>& space, CKPLVector<float> values, float alpha = 1.0f) {
    return IDOMColor::createFromVector(f(), space, alpha, values);
}
inline shared_ptr<IDOMBrush> fill(const shared_ptr<IDOMColor>& c) { return IDOMSolidColorBrush::create(f(), c, 1.0f); }
inline shared_ptr<IDOMColor> colourOf(const shared_ptr<IDOMBrush>& b) {
    auto s = objectCast<IDOMSolidColorBrush>(b);
    return s ? s->getColor() : nullptr;
}
// The colour converted directly, through the colour manager.
inline shared_ptr<IDOMColor> converted(const shared_ptr<IDOMColor>& c, const shared_ptr<IDOMColorSpace>& target,
                                int32_t intent, int32_t bpc) {
    // The conversion works in place, so it runs on a clone and the caller's colour stays usable as
    // the source of further checks.
    shared_ptr<IDOMColor> copy = cloneAs<IDOMColor>(c, f());
    copy->convertToColorSpace(target, uint32_t(bpc), uint32_t(intent), f());
    return copy;
}
inline void expectColour(const shared_ptr<IDOMColor>& got, const shared_ptr<IDOMColor>& want, float tolerance = 1e-4f) {
    // These ASSERTs leave only this helper, not the calling test; they keep a null colour from
    // being dereferenced below.
    ASSERT_TRUE(got);
    ASSERT_TRUE(want);
    EXPECT_TRUE(got->getColorSpace()->equals(want->getColorSpace(), true));
    // A space mismatch above does not stop the helper, so the component counts must agree before
    // both colours are read by one index.
    ASSERT_EQ(got->getColorSpace()->getNumComponents(), want->getColorSpace()->getNumComponents());
    for (uint8_t i = 0; i < got->getColorSpace()->getNumComponents(); ++i)
        EXPECT_NEAR(got->getComponent(i), want->getComponent(i), tolerance) << "component " << int(i);
}
inline shared_ptr<IDOMTransparencyGroup> tgroup(const shared_ptr<IDOMColorSpace>& space, bool isolated,
                                         std::initializer_list<shared_ptr<IDOMNode>> children) {
    auto g = createInstance<IDOMTransparencyGroup>(f(), DOMClassID::CDOMTransparencyGroup);
    if (space) g->setColorSpace(space);
    g->setIsolated(isolated);
    for (const auto& c : children) g->appendChild(c);
    return g;
}
inline shared_ptr<IDOMImage> trivialImage(const shared_ptr<IDOMColorSpace>& space, uint16_t w = 2, uint16_t h = 2,
                                   uint8_t bpc = 8) {
    // Rows are rounded up to whole bytes: two RGB pixels at 8 bits give (48 + 7) / 8 = 6 bytes,
    // two gray ones at 1 bit give (2 + 7) / 8 = 1.
    const uint32_t rowBytes = uint32_t((uint64_t(w) * space->getNumComponents() * bpc + 7) / 8);
    std::vector<uint8_t> samples(size_t(rowBytes) * h, 0x40);
    return IDOMTrivialImage::create(f(), space, w, h, rowBytes, bpc, samples.data(), samples.size(),
                                    eImageExtraChannelNone, eDITNone);
}
inline std::vector<shared_ptr<IDOMImageFilter>> filtersOf(const shared_ptr<IDOMImage>& image, shared_ptr<IDOMImage>* base) {
    CKPLVector<shared_ptr<IDOMImageFilter>, 1> list;
    shared_ptr<IDOMImage> b;
    // The filters are listed from the base image outwards; pass null for base when only the
    // filters matter.
    CColorConverterTransform::collectImageFilters(image, list, b);
    if (base) *base = b;
    return std::vector<shared_ptr<IDOMImageFilter>>(list.begin(), list.end());
}
template <class T>
inline bool is(const shared_ptr<IDOMImageFilter>& filter) {
    return bool(objectCast<T>(filter));
}

}  // namespace TulnOrvo::test
