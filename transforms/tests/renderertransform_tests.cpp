// The stand-in of the CPU renderer transform: its option, a query that finds
// nothing to rasterise, and the ink queries it carries.
#include <gtest/gtest.h>

#include "dompage.h"
#include "domtesthelpers.h"
#include "renderertransform.h"

namespace {

using KPL::test::expectKPLError;
using TulnOrvo::IRendererTransform;

TEST(RendererTransform, TheStandInRastersNothing) {
    KPL::shared_ptr<KPL::IKPLClassFactory> factory = KPL::createClassFactory();
    KPL::registerDOMClasses(factory.get());
    KPL::shared_ptr<IRendererTransform> transform = IRendererTransform::create(factory.get());
    EXPECT_FALSE(transform->getRenderTransparency());
    transform->setRenderTransparency(true);
    EXPECT_TRUE(transform->getRenderTransparency());
    KPL::shared_ptr<KPL::IDOMFixedPage> page = KPL::IDOMFixedPage::create(factory.get(), 100, 100);
    EXPECT_FALSE(transform->needsRendering(page));
    expectKPLError([&] { transform->needsRendering(nullptr); }, 16, nullptr, "transforms\\renderertransform");
    expectKPLError([] { IRendererTransform::create(nullptr); }, 16, nullptr, "transforms\\renderertransform");
    // The ink queries come with it.
    EXPECT_TRUE(IRendererTransform::findInks(factory.get(), page).empty());
}

}  // namespace
