// The ToUnicode maps the PDF font loader registers with the device: the
// CMap's bfchar and bfrange blocks read strictly, maps shared by content
// and code kind, the identity map, and control 0x1098A.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "domdvtest.h"
#include "domdvtounicode.h"
#include "fontprivate.h"
#include "fonts.h"
#include "kplerror.h"
#include "vmcore.h"
#include "vmnames.h"

namespace {

using TulnOrvo::CDomDvToUnicode;

int errorOf(const std::function<void()>& work) {
    try {
        work();
    } catch (const KPL::IKPLError& e) {
        return e.getErrorCode();
    }
    return 0;
}

// The warnings reported while the object lives.
struct CWarnings {
    std::string text;
    // The callback gets this object's address, so the object must stay where it is. Only one can
    // usefully live at a time, since the destructor clears the callback instead of restoring an
    // earlier one.
    CWarnings() { KPL::setWarningCallback(&CWarnings::take, this); }
    ~CWarnings() { KPL::setWarningCallback(nullptr, nullptr); }
    static int take(void* user, const char* function, const char* message) {
        static_cast<CWarnings*>(user)->text += std::string(function) + ": " + message + "\n";
        return 0;
    }
};

// Built from data and size, so that a zero inside the text survives the comparison. A code without
// an entry gives an empty string.
std::u32string textOf(TulnOrvo::IDomDvToUnicode& map, uint32_t code) {
    const KPL::U32String& t = map.lookup(code);
    return std::u32string(t.data(), t.size());
}

// When error is not 0, entries and kind are not looked at. The kind is 2 for a map with one-byte
// codes only or with none, 1 when a font that is not simple has two-byte codes, and 0 when a
// simple font's CMap contained them, even if they were skipped.
struct CParseCase {
    const char* cmap;
    bool simpleFont;
    bool predefined;
    int error;
    std::map<uint32_t, std::u32string> entries;  // every entry of the map
    int kind;
};

// Error 120 refuses the whole CMap. Some entries are passed over instead: a code already mapped
// keeps its first text, and a range whose text is a lone surrogate is dropped, while the same text
// in a bfchar is an error. A simple font's two-byte range is skipped before its texts are checked,
// so the odd text 006 fails only for the other fonts.
TEST(DomDvToUnicode, BlocksAreReadStrictly) {
    // A range counts its last code point up: codes 01 to 03 from 0041 give A, B, C, and 00410301
    // from code 20 gives A with U+0301, then A with U+0302. Texts are UTF-16: D835 DC00 is 0x10000
    // + 0x35 * 0x400 = 0x1D400. A source code of three digits, 041, is read as 0x41 only in a
    // predefined map.
    const CParseCase cases[] = {
        {"1 begincodespacerange <00> <FF> endcodespacerange 2 beginbfchar <41> <0041> <0042> <0042> endbfchar",
         true, false, 0, {{0x41, U"A"}}, 0},
        {"1 beginbfrange <01> <03> <0041> endbfrange", true, false, 0, {{1, U"A"}, {2, U"B"}, {3, U"C"}}, 2},
        {"1 beginbfchar <41> <41> endbfchar", true, false, 120, {}, 0},
        {"2 beginbfchar <41> <0041> <41> <0042> endbfchar", true, false, 0, {{0x41, U"A"}}, 2},
        {"1 beginbfchar <41> <0041>", true, false, 120, {}, 0},
        {"1 beginbfrange <41> <41> <0041>", true, false, 0, {{0x41, U"A"}}, 2},
        {"1 beginbfrange <01> <02> [<0041> <00420043>] endbfrange", false, false, 0, {{1, U"A"}, {2, U"BC"}}, 2},
        {"1 beginbfrange <01> <02> [<0041> <0042> endbfrange", false, false, 120, {}, 0},
        {"1 beginbfrange <01> <02> [<0041>] endbfrange", false, false, 120, {}, 0},
        {"1 beginbfrange <01> <02> [<0041> <0042>", false, false, 120, {}, 0},
        {"1 beginbfrange <03> <01> <0041> endbfrange", false, false, 120, {}, 0},
        {"1 beginbfrange <01> <0003> <0041> endbfrange", false, false, 120, {}, 0},
        {"1 beginbfrange <01> <02> <> endbfrange", false, false, 120, {}, 0},
        // Text beyond the first plane, and a lone surrogate.
        {"1 beginbfchar <0001> <D835DC00> endbfchar", false, false, 0, {{1, U"\U0001D400"}}, 1},
        {"1 beginbfchar <0001> <D835> endbfchar", false, false, 120, {}, 0},
        {"2 beginbfrange <0001> <0002> <D835> <0005> <0005> <0061> endbfrange", false, false, 0, {{5, U"a"}}, 1},
        {"1 beginbfchar <01> <00000041> endbfchar", false, false, 120, {}, 0},
        {"1 beginbfchar <01> <00410000> endbfchar", false, false, 0, {{1, std::u32string(U"A\0", 2)}}, 2},
        {"1 beginbfchar <01> <00 41> endbfchar", false, false, 120, {}, 0},
        // Source codes: four digits at most, whole bytes unless the map is predefined.
        {"1 beginbfchar <00041> <0041> endbfchar", false, false, 120, {}, 0},
        {"1 beginbfchar <041> <0041> endbfchar", false, false, 120, {}, 0},
        {"1 beginbfchar <041> <0041> endbfchar", false, true, 0, {{0x41, U"A"}}, 2},
        {"1 beginbfchar 41 <0041> endbfchar", false, false, 120, {}, 0},
        {"1 beginbfchar <4g> <0041> endbfchar", false, false, 120, {}, 0},
        {"1 beginbfchar <aB> <00e9> endbfchar", false, false, 0, {{0xAB, U"\u00E9"}}, 2},
        // Strings, names and dictionaries are tokens of their own.
        {"/CMapName /A-B def (beginbfchar \\) \\101) <</Registry (x)>> 1 beginbfchar <41><0041>endbfchar", false,
         false, 0, {{0x41, U"A"}}, 2},
        {"(a\\q) 1 beginbfchar <41> <0041> endbfchar", false, false, 120, {}, 0},
        {"1 beginbfchar <41> <0041> endbfchar (unclosed", false, false, 0, {{0x41, U"A"}}, 2},
        // A range's last code point counts up.
        {"1 beginbfrange <20> <21> <00410301> endbfrange", false, false, 0, {{0x20, U"A\u0301"}, {0x21, U"A\u0302"}},
         2},
        {"1 beginbfrange <0100> <0101> <0061> endbfrange", false, false, 0, {{0x100, U"a"}, {0x101, U"b"}}, 1},
        {"1 beginbfrange <0100> <0101> <0061> endbfrange", true, false, 0, {}, 0},
        {"1 beginbfrange <0100> <0101> [<0061> <006>] endbfrange", true, false, 0, {}, 0},
        {"1 beginbfrange <0100> <0101> [<0061> <006>] endbfrange", false, false, 120, {}, 0},
        {"", false, false, 0, {}, 2},
    };
    for (const CParseCase& c : cases) {
        CWarnings warnings;
        auto map = KPL::makeObject<CDomDvToUnicode>();
        const std::string bytes = c.cmap;
        // parse() takes predefined before simpleFont, the reverse of their order in the table.
        EXPECT_EQ(errorOf([&] {
                      map->parse(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), c.predefined,
                                 c.simpleFont);
                  }),
                  c.error)
            << c.cmap;
        if (c.error) continue;
        EXPECT_EQ(map->size(), c.entries.size()) << c.cmap;
        for (const auto& [code, text] : c.entries) EXPECT_EQ(textOf(*map, code), text) << c.cmap << " " << code;
        EXPECT_EQ(map->getCodeKind(), c.kind) << c.cmap;
        EXPECT_EQ(map->isKeyedByCid(), c.predefined) << c.cmap;
    }
    auto map = KPL::makeObject<CDomDvToUnicode>();
    // A null buffer is error 2 even at length 0, whereas the empty CMap in the table parses to an
    // empty map.
    EXPECT_EQ(errorOf([&] { map->parse(nullptr, 0, false, false); }), 2);
}

// Skipped entries are still read to their end, which is how the second range is found after the
// first. A range is warned about once for its start and once for its end, so one bfchar and two
// ranges give five warnings.
TEST(DomDvToUnicode, ASimpleFontsMultiByteCodesAreWarnedAboutAndSkipped) {
    CWarnings warnings;
    auto map = KPL::makeObject<CDomDvToUnicode>();
    const std::string bytes =
        "2 beginbfchar <41> <0041> <0041> <0061> endbfchar\n"
        "2 beginbfrange <0102> <0104> <0062> <0001> <0002> [<0063> <0064>] endbfrange";
    map->parse(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), false, true);
    EXPECT_EQ(map->size(), 1u);
    EXPECT_EQ(textOf(*map, 0x41), U"A");
    EXPECT_EQ(warnings.text,
              "TulnOrvo::CDomDvToUnicode::handleBfChar: 2 byte code 0041 invalid for a simple font! Ignoring.\n"
              "TulnOrvo::CDomDvToUnicode::handleBfRange: 2 byte start code 0102 invalid for a simple font! "
              "Ignoring.\n"
              "TulnOrvo::CDomDvToUnicode::handleBfRange: 2 byte end code 0104 invalid for a simple font! Ignoring.\n"
              "TulnOrvo::CDomDvToUnicode::handleBfRange: 2 byte start code 0001 invalid for a simple font! "
              "Ignoring.\n"
              "TulnOrvo::CDomDvToUnicode::handleBfRange: 2 byte end code 0002 invalid for a simple font! Ignoring.\n");
    // The kind records that two-byte codes were met, although none was kept.
    EXPECT_EQ(map->getCodeKind(), 0);
}

TEST(DomDvToUnicode, TheIdentityMapAnswersEachScalarValueItself) {
    auto map = KPL::makeObject<TulnOrvo::CDomDvIdentityToUnicode>();
    EXPECT_TRUE(map->isKeyedByCid());
    EXPECT_EQ(map->getCodeKind(), 2);
    // Surrogates, D800 to DFFF, and values above 10FFFF are not scalar values and get an empty
    // text; E000 is the first value after the surrogates. The text for 0 is built with an explicit
    // length, since a plain literal would end at its zero and compare as empty.
    const std::pair<uint32_t, std::u32string> cases[] = {
        {0x41, U"A"}, {0, std::u32string(1, U'\0')}, {0x10FFFF, U"\U0010FFFF"}, {0xD800, U""}, {0xDFFF, U""},
        {0x110000, U""}, {0xE000, U"\uE000"},
    };
    for (const auto& [code, text] : cases) EXPECT_EQ(textOf(*map, code), text) << code;
}


// A file reading the bytes, as the loader hands a predefined resource.
struct CFile {
    VmContext* ctx;
    VmValue file;
    // Writes the bytes as a PostScript hex string, the letter A as 41, so that none needs
    // escaping. The interpreter leaves the string on the operand stack, and it is popped only once
    // a file has been opened over it.
    CFile(domdvtest::DomDvJob& job, const std::string& bytes) : ctx(job.ctx()) {
        std::string ps = "<";
        static const char* hex = "0123456789ABCDEF";
        for (unsigned char c : bytes) ps += hex[c >> 4], ps += hex[c & 15];
        job.run(ps + ">");
        file = fileOpenString(ctx, vmStr(vmArg(ctx, 0)), 0);
        vmPop(ctx, 1);
    }
    // Each object closes and releases its own file, so a copy would do both twice.
    ~CFile() {
        fileClose(ctx, vmFileOf(file), 0);
        objRelease(ctx, file);
    }
};

// Passed whole to control 0x1098A, which refuses a shorter size, so the order and types of the
// fields matter.
struct CBlock {
    uint32_t flags;
    uint64_t identity;
    VmValue value;
};

TEST(DomDvToUnicode, FontsShareAMapOfTheSameBytesAndCodeKind) {
    domdvtest::DomDvJob job;
    // Without an accessor registerToUnicode() fails with error 2, as the next test shows.
    domdvtest::giveObjectAccessor(job);
    TulnOrvo::CDomDevice* device = job.device();
    VmValue fonts[6];
    uint64_t ids[6];
    for (int i = 0; i < 6; ++i) {
        fonts[i] = domdvtest::plainFont(job.ctx());
        ids[i] = TulnOrvo::fontIdentityOf(fontRecOf(fonts[i]));
    }
    const std::string oneByte = "1 beginbfrange <20> <7E> <0020> endbfrange";
    const std::string twoByte = "1 beginbfchar <0001> <0041> endbfchar";
    {
        // Two contents over five separate files: sharing has to come from the bytes, not from the
        // file object. The files close at the end of this block, while the maps are still used
        // after it.
        CFile a(job, oneByte), b(job, oneByte), c(job, twoByte), d(job, twoByte), e(job, twoByte);
        // One-byte codes: one map whatever the font kinds.
        CBlock block{2, ids[0], a.file};
        // Font 0 goes through the control and font 1 through the device, and both must reach the
        // same map.
        EXPECT_EQ(job.control(0x1098A, &block, sizeof block), 0);
        device->registerToUnicode(ids[1], b.file, false, false);
        ASSERT_TRUE(device->hasToUnicode(fonts[0]) && device->hasToUnicode(fonts[1]));
        EXPECT_EQ(device->getToUnicode(fonts[0]).get(), device->getToUnicode(fonts[1]).get());
        EXPECT_EQ(textOf(*device->getToUnicode(fonts[0]), 0x41), U"A");
        // Two-byte codes: one map per kind.
        device->registerToUnicode(ids[2], c.file, false, false);
        device->registerToUnicode(ids[3], d.file, false, false);
        // The last argument marks a simple font. The same bytes now give a map of kind 0 without
        // code 1, which therefore cannot be the one fonts 2 and 3 share.
        device->registerToUnicode(ids[4], e.file, false, true);
        EXPECT_EQ(device->getToUnicode(fonts[2]).get(), device->getToUnicode(fonts[3]).get());
        EXPECT_NE(device->getToUnicode(fonts[2]).get(), device->getToUnicode(fonts[4]).get());
        EXPECT_EQ(device->getToUnicode(fonts[2])->getCodeKind(), 1);
        EXPECT_EQ(textOf(*device->getToUnicode(fonts[2]), 1), U"A");
        EXPECT_EQ(device->getToUnicode(fonts[4])->getCodeKind(), 0);
        EXPECT_EQ(textOf(*device->getToUnicode(fonts[4]), 1), U"");
        EXPECT_FALSE(device->getToUnicode(fonts[4])->isKeyedByCid());
    }
    // The first registration wins.
    const TulnOrvo::IDomDvToUnicode* first = device->getToUnicode(fonts[0]).get();
    device->registerToUnicode(ids[0], nameFromCString(job.ctx(), "Identity-H"), false, true);
    EXPECT_EQ(device->getToUnicode(fonts[0]).get(), first);
    // Names: Identity-H alone gives a map.
    device->registerToUnicode(ids[5], nameFromCString(job.ctx(), "Identity-V"), false, false);
    // An integer or null is ignored without an error, like the name before it. The font stays
    // without a map, so the later Identity-H still counts as its first registration.
    device->registerToUnicode(ids[5], vmInt(3), false, false);
    device->registerToUnicode(ids[5], VM_NULL, false, false);
    EXPECT_FALSE(device->hasToUnicode(fonts[5]));
    EXPECT_EQ(errorOf([&] { device->getToUnicode(fonts[5]); }), 2);
    device->registerToUnicode(ids[5], nameFromCString(job.ctx(), "Identity-H"), false, false);
    ASSERT_TRUE(device->hasToUnicode(fonts[5]));
    EXPECT_EQ(textOf(*device->getToUnicode(fonts[5]), 0x263A), U"\u263A");
    for (VmValue f : fonts) objRelease(job.ctx(), f);
}

TEST(DomDvToUnicode, ABadMapGivesTheFontNoneAndErrorsAreChecked) {
    domdvtest::DomDvJob job;
    TulnOrvo::CDomDevice* device = job.device();
    const VmValue font = domdvtest::plainFont(job.ctx());
    // Outside a PDF file an accessor must have been given.
    EXPECT_EQ(errorOf([&] {
                  device->registerToUnicode(TulnOrvo::fontIdentityOf(fontRecOf(font)),
                                            nameFromCString(job.ctx(), "Identity-H"), false, false);
              }),
              2);
    EXPECT_FALSE(device->hasToUnicode(font));
    domdvtest::giveObjectAccessor(job);
    const uint64_t id = TulnOrvo::fontIdentityOf(fontRecOf(font));
    {
        CFile bad(job, "1 beginbfchar <41> <41> endbfchar");
        // The parse error 120 does not leave the device: the call succeeds and the font simply has
        // no map.
        EXPECT_EQ(errorOf([&] { device->registerToUnicode(id, bad.file, false, true); }), 0);
        EXPECT_FALSE(device->hasToUnicode(font));
        // An empty file gives no map, although parse() accepts empty input. A CMap whose codes
        // were all skipped does register, as font 4 in the test above shows.
        CFile empty(job, "");
        device->registerToUnicode(id, empty.file, false, true);
        EXPECT_FALSE(device->hasToUnicode(font));
        // Neither attempt above counts as a registration, so a good file is still taken.
        CFile good(job, "1 beginbfchar <41> <0041> endbfchar");
        device->registerToUnicode(id, good.file, false, true);
        EXPECT_TRUE(device->hasToUnicode(font));
    }
    const VmValue name = nameFromCString(job.ctx(), "Identity-H");
    // Error 16 is for the arguments, here a value of 0 and below an identity of 0 or null, or
    // something that is not a font. Error 2 comes from the device that has no interpreter bound to
    // it, though its arguments are good.
    EXPECT_EQ(errorOf([&] { device->registerToUnicode(vmInt(8), 0, false, false); }), 16);
    auto unbound = KPL::makeObject<TulnOrvo::CDomDevice>();
    EXPECT_EQ(errorOf([&] { unbound->registerToUnicode(vmInt(8), name, false, false); }), 2);
    EXPECT_EQ(errorOf([&] { device->registerToUnicode(0, name, false, false); }), 16);
    EXPECT_EQ(errorOf([&] { device->registerToUnicode(VM_NULL, name, false, false); }), 16);
    EXPECT_EQ(errorOf([&] { device->hasToUnicode(0); }), 16);
    EXPECT_EQ(errorOf([&] { device->getToUnicode(name); }), 16);
    // The control: a block of the flags and two words, an identity that is an integer or a name.
    job.run("(x)");
    CBlock block{0, vmArg(job.ctx(), 0), name};
    // The control reports its refusals as E_undefined: no block, a block one byte short, and an
    // identity that is a string.
    EXPECT_EQ(job.control(0x1098A, nullptr, 0), E_undefined);
    EXPECT_EQ(job.control(0x1098A, &block, sizeof block - 1), E_undefined);
    EXPECT_EQ(job.control(0x1098A, &block, sizeof block), E_undefined);  // error 2, as the interpreter's code
    vmPop(job.ctx(), 1);
    block.identity = nameFromCString(job.ctx(), "F1");
    EXPECT_EQ(job.control(0x1098A, &block, sizeof block), 0);
    objRelease(job.ctx(), font);
}

}  // namespace
