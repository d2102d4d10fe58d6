// Images: frames and keys, the image record's preparation, the rows of every
// image style, and image fills painted through the recording device.
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dombrush.h"
#include "domcolorspace.h"
#include "domderivedimages.h"
#include "domimagefilters.h"
#include "domimagepaint.h"
#include "dompage.h"
#include "dompagejob.h"
#include "dompaint.h"
#include "dompath.h"
#include "domtesthelpers.h"
#include "kplimageframe.h"
#include "kplstreamclasses.h"
#include "vmcore.h"

using namespace KPL;
using domadaptertest::linesWith;
using domadaptertest::PageJob;

namespace {

class DomImageTest : public ::testing::Test {
protected:
    IKPLClassFactory* f() const { return factory.get(); }
    shared_ptr<IDOMColorSpace> rgb() const { return IDOMColorSpaceDeviceRGB::create(f()); }
    shared_ptr<IDOMColorSpace> gray() const { return IDOMColorSpaceDeviceGray::create(f()); }
    shared_ptr<IDOMImage> trivial(const shared_ptr<IDOMColorSpace>& space, uint16_t w, uint16_t h, uint8_t bpc,
                                  const std::vector<uint8_t>& samples, int32_t extra = eImageExtraChannelNone) const {
        const uint32_t channels = space->getNumComponents() + (extra ? 1 : 0);
        const uint32_t rowBytes = uint32_t(imageScanLineSize(w, channels, bpc));
        auto image = IDOMTrivialImage::create(f(), space, w, h, rowBytes, bpc, samples.data(), samples.size(), extra,
                                              eDITNone);
        EXPECT_TRUE(image);
        return image;
    }
    shared_ptr<IDOMImageBrush> brush(const shared_ptr<IDOMImage>& image, RectTmpl<double> viewbox,
                                     RectTmpl<double> viewport, const CDOMBrushMatrix& m = {}) const {
        return IDOMImageBrush::create(f(), image, viewbox, viewport, m, 1, eDOMTileNone, {}, nullptr, nullptr);
    }
    shared_ptr<IDOMPathNode> filled(const shared_ptr<IDOMBrush>& b, RectTmpl<double> area = {10, 20, 30, 40}) const {
        return IDOMPathNode::createFilled(f(), IDOMPathGeometry::createFromRect(f(), area, true, {}), b, {}, nullptr, 1,
                                          kDOMBlendModeNormal, 0);
    }
    std::string paint(PageJob& j, const std::vector<shared_ptr<IDOMNode>>& nodes) {
        auto page = IDOMFixedPage::create(f(), 96, 192);
        for (auto& n : nodes) page->appendChild(n);
        const std::string t = j.paint(page);
        paintError = j.error();
        return t;
    }
    static std::string images(const std::string& t) { return linesWith(t, {"imagebegin", "imagedata", "imageend"}); }

    std::string paintError;
    shared_ptr<IKPLClassFactory> factory = [] {
        shared_ptr<IKPLClassFactory> fac = test::makeFactory();
        registerStreamClasses(fac.get());
        return fac;
    }();
};

TEST_F(DomImageTest, Probe) {
    PageJob j(DOM_PAINT_RENDER, f());
    auto img = trivial(rgb(), 2, 2, 8, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
    const std::string t = paint(j, {filled(brush(img, {0, 0, 2, 2}, {10, 20, 30, 40}))});
    std::cout << t << "\n--" << paintError << "\n" << j.controls;
}

}  // namespace
