// Serials of downloaded PCL5 fonts: one a built font, none for a header no
// back-end takes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvofonts.h"
#include "roottest.h"

namespace TulnOrvo::test {
namespace {

std::string be16(uint32_t v) { return std::string{char(v >> 8), char(v & 0xFF)}; }

// A bitmap header of the format, 8U, 50 dots high and 30 across at 300 dpi.
std::string header(uint8_t format) {
    std::string h(64, '\0');
    h[1] = 64;
    h[2] = char(format);
    h[3] = 1;
    h.replace(14, 2, be16(277));
    h.replace(16, 2, be16(30 * 4));
    h.replace(18, 2, be16(50 * 4));
    return h;
}

class OrvoFontSerialsTest : public RootTest {};

TEST_F(OrvoFontSerialsTest, UnknownFormatsTakeNoSerial) {
    KPL::shared_ptr<CPcl5FontRegistry> registry = CPcl5FontRegistry::create(f(), nullptr);
    auto download = [&](uint16_t number, uint8_t format) {
        const std::string h = header(format);
        registry->downloadFont(makePcl5ResourceId("", number), reinterpret_cast<const uint8_t*>(h.data()), h.size());
        return registry->fontById(makePcl5ResourceId("", number));
    };
    // A font under the ID is deleted first; the unknown formats register nothing.
    ASSERT_TRUE(download(1, 0));
    EXPECT_EQ(download(1, 0)->getSerial(), 1);
    for (uint8_t format : {1, 2, 12, 99, 255}) {
        SCOPED_TRACE(int(format));
        EXPECT_FALSE(download(1, format));
    }
    ASSERT_TRUE(download(3, 0));
    EXPECT_EQ(registry->fontById(makePcl5ResourceId("", 3))->getSerial(), 2);
    EXPECT_EQ(registry->softFonts().size(), 1u);
    EXPECT_FALSE(registry->fontById(makePcl5ResourceId("", 1)));
}

TEST_F(OrvoFontSerialsTest, NewFontsTakeNoSerialOfAFontKeptFromAnEarlierDocument) {
    // A removal names its font by serial: a new font sharing the serial of a
    // kept one would drop the kept one's choices too.
    auto cache = CPcl5FontResourceCache::create();
    auto load = [](CPcl5FontRegistry& r, uint16_t number) {
        const std::string h = header(0);
        r.downloadFont(makePcl5ResourceId("", number), reinterpret_cast<const uint8_t*>(h.data()), h.size());
        return r.fontById(makePcl5ResourceId("", number));
    };
    KPL::shared_ptr<CPcl5FontRegistry> first = CPcl5FontRegistry::create(f(), cache);
    ASSERT_TRUE(load(*first, 1));
    ASSERT_TRUE(load(*first, 2));
    first->fontControl(5, makePcl5ResourceId("", 1));
    first->fontControl(5, makePcl5ResourceId("", 2));
    first->storeOrRestoreFonts(1);
    first->fontControl(0, Pcl5ResourceId());

    KPL::shared_ptr<CPcl5FontRegistry> next = CPcl5FontRegistry::create(f(), cache);
    next->storeOrRestoreFonts(0);
    const auto kept1 = next->fontById(makePcl5ResourceId("", 1));
    const auto kept2 = next->fontById(makePcl5ResourceId("", 2));
    ASSERT_TRUE(kept1 && kept2);
    for (uint16_t number : {7, 8, 9}) {
        SCOPED_TRACE(number);
        const auto fresh = load(*next, number);
        ASSERT_TRUE(fresh);
        EXPECT_NE(fresh->getSerial(), kept1->getSerial());
        EXPECT_NE(fresh->getSerial(), kept2->getSerial());
    }
    // Removing a new font reports its own serial only.
    std::vector<int32_t> reported;
    next->setFontsChangedCallback(&reported, [](void* u, int32_t v) { static_cast<std::vector<int32_t>*>(u)->push_back(v); });
    const int32_t serial7 = next->fontById(makePcl5ResourceId("", 7))->getSerial();
    next->fontControl(2, makePcl5ResourceId("", 7));
    EXPECT_EQ(reported, std::vector<int32_t>{serial7});
    EXPECT_TRUE(next->fontById(makePcl5ResourceId("", 1)));
}

}  // namespace
}  // namespace TulnOrvo::test
