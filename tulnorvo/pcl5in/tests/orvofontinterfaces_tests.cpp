// The PCL5 font registry, its selected fonts and the permanent stores used
// through their interfaces alone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvofonts.h"
#include "roottest.h"

namespace TulnOrvo::test {
namespace {

class OrvoFontInterfacesTest : public RootTest {};

TEST_F(OrvoFontInterfacesTest, SelectionAndStoresThroughTheInterfaces) {
    KPL::shared_ptr<CPcl5FontRegistry> made = CPcl5FontRegistry::create(f(), CPcl5FontResourceCache::create());
    // A reference owns nothing, so `made` has to stay in scope for as long as `registry` is used.
    IPcl5FontRegistry& registry = *made;
    Pcl5FontCriteria criteria;
    criteria.symbolSet = 277;
    // Fills `criteria.selectedFont`, which the font lookup and the width query below both take as
    // their key.
    registry.selectByCharacteristics(criteria, 300);
    EXPECT_EQ(criteria.selectedFont.selectionKind, 1u);
    KPL::shared_ptr<CPcl5Font> selected = registry.getFont(criteria.selectedFont);
    IPcl5Font& font = *selected;
    EXPECT_TRUE(font.getDOMFont());
    font.setRotation(1);
    // Both settings are on before either is read back, so a setter that reset the other would
    // show.
    font.setVertical(1);
    EXPECT_EQ(font.getRotation(), 1);
    EXPECT_EQ(font.getVertical(), 1);
    float width = 0;
    EXPECT_TRUE(font.getAdvanceWidth('A', width, false));
    // This width is a fraction of the em, before any size applies.
    EXPECT_NEAR(width, 0.6, 1e-3);
    float points = 0;
    EXPECT_TRUE(registry.getCharacterWidth(criteria.selectedFont, 'A', points));
    // The registry scales by the selected size: at size 10, 0.6 em would give 6.
    EXPECT_NEAR(points, 0.6 * criteria.selectedFont.size, 1e-3);
    // Nothing was downloaded under number 1 in this registry.
    EXPECT_THROW(registry.fontControl(3, makePcl5ResourceId("", 1)), KPL::IKPLError);
    // A macro store hands its entries back in order, then is empty.
    KPL::shared_ptr<CPcl5MacroResourceCache> macros = CPcl5MacroResourceCache::create();
    IPcl5MacroResourceCache& store = *macros;
    auto bytes = std::make_shared<const std::vector<uint8_t>>(std::vector<uint8_t>{1, 2});
    // "b" goes in before "a", so the sorted result below cannot be mere insertion order.
    store.storeMacro(makePcl5ResourceId("b", 0), bytes);
    store.storeMacro(makePcl5ResourceId("a", 0), bytes);
    std::vector<std::string> seen;
    store.enumerateAndClear(
        nullptr,
        [](void*, const Pcl5ResourceId& id, const Pcl5MacroData&, void* user) {
            // The lambda captures nothing; `seen` reaches it through the `user` pointer.
            static_cast<std::vector<std::string>*>(user)->push_back(id.name);
            return true;
        },
        &seen);
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(macros->size(), 0u);
}

}  // namespace
}  // namespace TulnOrvo::test
