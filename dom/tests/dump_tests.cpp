// The DOM dump: a deterministic text of a tree for comparing content in tests.
#include "domdump.h"
#include "domform.h"
#include "domgroup.h"
#include "dompage.h"
#include "domtesthelpers.h"

namespace KPL::test {
namespace {

TEST(DOMDumpTest, ListsKindsAndKeyAttributesInPreOrder) {
    shared_ptr<IKPLClassFactory> f = makeFactory();
    shared_ptr<IDOMFixedPage> page = IDOMFixedPage::create(f.get(), 612, 792);
    page->setCropBox({0, 0, 600, 700});
    shared_ptr<IDOMGroup> g =
        IDOMGroup::create(f.get(), {1, 0, 0, -1, 0, 792}, makeObject<CTestGeometry>(RectTmpl<double>(0, 0, 10, 20)));
    page->appendChild(g);
    g->appendChild(makePath({}, makeObject<CTestSolidBrush>(), nullptr, makeObject<CTestSolidBrush>()));
    shared_ptr<IDOMTransparencyGroup> tg = IDOMTransparencyGroup::create(
        f.get(), {}, nullptr, 0.5f, nullptr, 3, makeSpace(eDOMColorSpaceDeviceCMYK, 4), true, false);
    tg->setRenderingIntent(2);
    tg->getFlags()->setFlag(8, true);
    page->appendChild(tg);
    shared_ptr<IDOMForm> form = IDOMForm::create(f.get(), {}, {0, 0, 5, 5}, nullptr);
    form->appendChild(makePath());
    tg->appendChild(IDOMFormInstance::create(f.get(), form, {1, 0, 0, 1, 3, 4}));
    tg->appendChild(IDOMFormInstance::create(f.get(), form, {}));
    page->setCompleted();

    EXPECT_EQ(dumpDOMTree(page.get()),
              "FixedPage size=[612 792] crop=[0 0 600 700] completed\n"
              "  Group matrix=[1 0 0 -1 0 792] clip=[0 0 10 20]\n"
              "    Path fill=SolidColor mask=SolidColor\n"
              "  TransparencyGroup opacity=0.5 blend=3 space=DeviceCMYK isolated flags=0x100 {RenderingIntent=2}\n"
              "    FormInstance matrix=[1 0 0 1 3 4] form=#1\n"
              "      Form #1 box=[0 0 5 5]\n"
              "        Path\n"
              "    FormInstance form=#1\n");
    EXPECT_EQ(dumpDOMTree(nullptr), "");
}

}  // namespace
}  // namespace KPL::test
