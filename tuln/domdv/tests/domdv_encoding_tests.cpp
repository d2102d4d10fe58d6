// The encodings the PDF font loader registers with the device: the glyph
// names of a base encoding and Differences, the table kept by font identity,
// and control 0x1098B.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "domdvencoding.h"
#include "domdvtest.h"
#include "fontprivate.h"
#include "fonts.h"
#include "kplerror.h"
#include "vmcore.h"
#include "vmnames.h"

namespace {

using TulnOrvo::CDomDvEncoding;

int errorOf(const std::function<void()>& work) {
    try {
        work();
    } catch (const KPL::IKPLError& e) {
        return e.getErrorCode();
    }
    return 0;
}

// Every named code of an encoding, by its name's text.
std::map<int, std::string> namesOf(const TulnOrvo::IDomDvEncoding& e) {
    std::map<int, std::string> out;
    for (int code = 0; code < 256; ++code) {
        const VmValue n = e.getGlyphName(uint32_t(code));
        if (n != VM_EMPTY) out[code] = vmIsName(n) ? std::string(nameText(n), nameLength(n)) : "(not a name)";
    }
    return out;
}


struct CFillCase {
    const char* value;  // PostScript leaving the Encoding value
    int error;
    std::map<int, std::string> some;  // codes whose names are checked
    int named;                        // how many codes are named (-1: not checked)
};

TEST(DomDvEncoding, FillTakesTheBaseTableThenTheDifferences) {
    domdvtest::DomDvJob job;
    domdvtest::giveObjectAccessor(job);
    const std::map<int, std::string> none;
    const CFillCase cases[] = {
        {"<< /BaseEncoding /WinAnsiEncoding /Differences [128 /Euro /bullet] >>", 0,
         {{128, "Euro"}, {129, "bullet"}, {65, "A"}, {39, "quotesingle"}, {160, "space"}, {173, "hyphen"},
          {127, "bullet"}, {141, "bullet"}, {143, "bullet"}, {144, "bullet"}, {157, "bullet"}, {255, "ydieresis"}},
         224},
        {"/WinAnsiEncoding", 0, {{128, "Euro"}, {129, "bullet"}, {142, "Zcaron"}}, 224},
        {"<< /Differences [65 /A] >>", 0, {{65, "A"}}, 1},
        {"/MacExpertEncoding", 0, none, 0},
        {"/MacRomanEncoding", 0, {{202, "space"}, {32, "space"}, {219, "currency"}, {39, "quotesingle"}}, -1},
        {"/StandardEncoding", 0, {{39, "quoteright"}, {96, "quoteleft"}, {225, "AE"}}, 149},
        // Past 255 a name is dropped and the position stays; an integer sets it again.
        {"<< /BaseEncoding /Unknown /Differences [254 /a /b /c /d 1 /e] >>", 0, {{254, "a"}, {255, "b"}, {1, "e"}}, 3},
        // A base of no meaning leaves the slots empty.
        {"<< /BaseEncoding 5 /Differences [3 /x] >>", 0, {{3, "x"}}, 1},
        {"<< /BaseEncoding true >>", 0, none, 0},
        {"<< /BaseEncoding (WinAnsiEncoding) >>", 0, none, 0},
        {"<< /Differences (x) >>", 0, none, 0},
        {"<< /Differences [1 (x)] >>", 2402, none, -1},
        {"<< /Differences [1 /a 2.5 /b] >>", 2402, none, -1},
        {"(WinAnsiEncoding)", 16, none, -1},
        {"[/a /b]", 16, none, -1},
    };
    for (const CFillCase& c : cases) {
        job.run(c.value);
        ASSERT_EQ(job.messages(), "") << c.value;
        auto e = KPL::makeObject<CDomDvEncoding>();
        EXPECT_EQ(errorOf([&] { e->fill(job.device(), vmArg(job.ctx(), 0)); }), c.error) << c.value;
        vmPop(job.ctx(), 1);
        if (c.error) continue;
        const std::map<int, std::string> names = namesOf(*e);
        for (const auto& [code, name] : c.some) {
            auto it = names.find(code);
            EXPECT_EQ(it == names.end() ? "(none)" : it->second, name) << c.value << " code " << code;
        }
        if (c.named >= 0) {
            EXPECT_EQ(int(names.size()), c.named) << c.value;
        }
        // The low 8 bits of a code choose its slot.
        EXPECT_EQ(e->getGlyphName(0x141), e->getGlyphName(0x41)) << c.value;
    }
    auto e = KPL::makeObject<CDomDvEncoding>();
    EXPECT_EQ(errorOf([&] { e->fill(nullptr, nameFromCString(job.ctx(), "WinAnsiEncoding")); }), 16);
    EXPECT_EQ(errorOf([&] { e->fill(job.device(), 0); }), 16);
    EXPECT_EQ(errorOf([&] { e->fill(job.device(), VM_NULL); }), 16);
}

TEST(DomDvEncoding, TheFirstRegistrationOfAFontWinsAndDropRemovesIt) {
    domdvtest::DomDvJob job;
    domdvtest::giveObjectAccessor(job);
    TulnOrvo::CDomDevice* device = job.device();
    const VmValue font = domdvtest::plainFont(job.ctx());
    const uint64_t identity = TulnOrvo::fontIdentityOf(fontRecOf(font));
    ASSERT_TRUE(TulnOrvo::isValidFontIdentity(identity));
    EXPECT_FALSE(device->hasEncoding(font));
    EXPECT_EQ(errorOf([&] { device->getEncoding(font); }), 2);

    // Through the control, as the font loader sends it.
    job.run("<< /BaseEncoding /WinAnsiEncoding /Differences [65 /Alpha] >>");
    struct {
        uint64_t identity;
        VmValue value;
    } block{identity, vmArg(job.ctx(), 0)};
    EXPECT_EQ(job.control(0x1098B, &block, sizeof block), 0);
    vmPop(job.ctx(), 1);
    ASSERT_TRUE(device->hasEncoding(font));
    KPL::shared_ptr<CDomDvEncoding> first = device->getEncoding(font);
    EXPECT_EQ(namesOf(*first)[65], "Alpha");
    EXPECT_EQ(namesOf(*first)[66], "B");

    device->registerEncoding(identity, nameFromCString(job.ctx(), "MacExpertEncoding"));
    EXPECT_EQ(device->getEncoding(font).get(), first.get());

    EXPECT_EQ(device->dropEncoding(font), 1u);
    EXPECT_EQ(device->dropEncoding(font), 0u);
    EXPECT_FALSE(device->hasEncoding(font));
    // A value that is neither a dictionary nor a name registers nothing.
    job.run("[/a]");
    device->registerEncoding(identity, vmArg(job.ctx(), 0));
    vmPop(job.ctx(), 1);
    EXPECT_FALSE(device->hasEncoding(font));
    device->registerEncoding(identity, vmInt(4));
    EXPECT_FALSE(device->hasEncoding(font));
    // A failing fill leaves the table as it was.
    job.run("<< /Differences [1 (x)] >>");
    EXPECT_EQ(errorOf([&] { device->registerEncoding(identity, vmArg(job.ctx(), 0)); }), 2402);
    vmPop(job.ctx(), 1);
    EXPECT_FALSE(device->hasEncoding(font));
    device->registerEncoding(identity, nameFromCString(job.ctx(), "MacExpertEncoding"));
    ASSERT_TRUE(device->hasEncoding(font));
    EXPECT_TRUE(namesOf(*device->getEncoding(font)).empty());
    objRelease(job.ctx(), font);
}

// A font made for a PDF font is found under the key the loader registered it by.
TEST(DomDvEncoding, AFontOfAPdfFontIsFoundUnderItsKey) {
    domdvtest::DomDvJob job;
    domdvtest::giveObjectAccessor(job);
    TulnOrvo::CDomDevice* device = job.device();
    const VmValue font = domdvtest::plainFont(job.ctx());
    FontRec* rec = fontRecOf(font);
    ASSERT_TRUE(rec && rec->data);
    const uint64_t program = TulnOrvo::fontIdentityOf(rec);
    rec->data->pdfKey = vmInt(0x20000123);
    EXPECT_EQ(TulnOrvo::fontRegistryKeyOf(rec), uint64_t(vmInt(0x20000123)));
    device->registerEncoding(program, nameFromCString(job.ctx(), "WinAnsiEncoding"));
    EXPECT_FALSE(device->hasEncoding(font));
    device->registerEncoding(vmInt(0x20000123), nameFromCString(job.ctx(), "MacRomanEncoding"));
    ASSERT_TRUE(device->hasEncoding(font));
    EXPECT_EQ(namesOf(*device->getEncoding(font))[0xDB], "currency");  // MacRoman's, not WinAnsi's
    rec->data->pdfKey = 0;
    objRelease(job.ctx(), font);
}

TEST(DomDvEncoding, IdentitiesAndBlocksAreChecked) {
    domdvtest::DomDvJob job;
    TulnOrvo::CDomDevice* device = job.device();
    const VmValue name = nameFromCString(job.ctx(), "WinAnsiEncoding");
    // Outside a PDF file an accessor must have been given.
    EXPECT_EQ(errorOf([&] { device->registerEncoding(vmInt(5), name); }), 2);
    job.run("<< >>");
    auto e = KPL::makeObject<CDomDvEncoding>();
    EXPECT_EQ(errorOf([&] { e->fill(device, vmArg(job.ctx(), 0)); }), 2);
    vmPop(job.ctx(), 1);
    domdvtest::giveObjectAccessor(job);
    job.run("(x)");
    const VmValue heap = vmArg(job.ctx(), 0);
    struct CCase {
        uint64_t identity;
        bool valid;
    };
    const CCase identities[] = {
        {0, false}, {vmInt(0), true}, {vmInt(77), true}, {name, true}, {VM_NULL, false}, {VM_EMPTY, false},
        {VM_MARK | VM_EXECBIT, false}, {VM_TRUE, false}, {heap, false}, {uint64_t(E_undefined), false},
    };
    for (const CCase& c : identities) {
        EXPECT_EQ(TulnOrvo::isValidFontIdentity(c.identity), c.valid) << c.identity;
        EXPECT_EQ(errorOf([&] { device->registerEncoding(c.identity, name); }), c.valid ? 0 : 16) << c.identity;
    }
    EXPECT_EQ(errorOf([&] { device->registerEncoding(vmInt(5), 0); }), 16);
    auto unbound = KPL::makeObject<TulnOrvo::CDomDevice>();
    EXPECT_EQ(errorOf([&] { unbound->registerEncoding(vmInt(5), name); }), 2);
    EXPECT_EQ(errorOf([&] { device->hasEncoding(0); }), 16);
    EXPECT_EQ(errorOf([&] { device->hasEncoding(name); }), 16);
    EXPECT_EQ(errorOf([&] { device->getEncoding(VM_NULL); }), 16);
    EXPECT_EQ(errorOf([&] { device->dropEncoding(heap); }), 16);

    // The control: a block of two words, an identity that is an integer or a name.
    struct {
        uint64_t identity;
        VmValue value;
    } block{heap, name};
    EXPECT_EQ(job.control(0x1098B, nullptr, 0), E_undefined);
    EXPECT_EQ(job.control(0x1098B, &block, sizeof block - 1), E_undefined);
    EXPECT_EQ(job.control(0x1098B, &block, sizeof block), E_undefined);  // error 2, as the interpreter's code
    block.identity = vmInt(9);
    EXPECT_EQ(job.control(0x1098B, &block, sizeof block), 0);
    vmPop(job.ctx(), 1);
}

}  // namespace
