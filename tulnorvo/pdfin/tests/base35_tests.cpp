// The base-35 font table over a root object with fonts of its own and a font
// library whose reported names the test chooses.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "fontlibraryimpl.h"
#include "kplerror.h"
#include "pdfin.h"
#include "tulnorvoimpl.h"

namespace {

using TulnOrvo::CTulnBase35Fonts;

// The two names the library reports for each font index.
class NamedFontLibrary : public KPL::CFontLibrary {
public:
    explicit NamedFontLibrary(KPL::IKPLClassFactory* f) : CFontLibrary(f) {}
    void getFaceNames(const KPL::shared_ptr<KPL::IDOMFontSource>&, KPL::KPLSysString& first, KPL::KPLSysString& second,
                      uint32_t index) override {
        const auto it = names.find(index);
        if (it == names.end()) return;
        first = KPL::sysStr(it->second.first);
        second = KPL::sysStr(it->second.second);
    }
    std::map<uint32_t, std::pair<std::string, std::string>> names;
};

// A root that finds the fonts of its table by name (115 for others).
class FontRoot : public TulnOrvo::CTulnOrvo {
public:
    void findFont(std::string_view name, KPL::shared_ptr<KPL::IDOMFontSource>& source, uint32_t& index) override {
        const auto it = fonts.find(std::string(name));
        if (it == fonts.end()) KPL::throwKPLError(KPL::KPL_ERR_FONT_NOT_FOUND);
        source = nullptr;
        index = it->second;
    }
    std::map<std::string, uint32_t> fonts;
};

struct Fixture {
    Fixture() {
        root = KPL::makeObject<FontRoot>();
        root->init("", "", {});
        library = KPL::makeObject<NamedFontLibrary>(root.get());
        root->setSharedInstance(KPL::IFontLibrary::classID, library);
        // The font reported as Arial and ArialMT, one whose names are equal, and
        // one whose names differ from what the root calls it; line ends are dropped.
        root->fonts = {{"Arial", 1}, {"ArialMT", 1}, {"Same", 2}, {"Other", 3}, {"Crlf", 4}};
        library->names = {{1, {"Arial", "ArialMT"}}, {2, {"Same", "Same"}}, {3, {"Neither", "Nor"}},
                          {4, {"Cr\r\nlf", "Crlf Regular\n"}}};
        table = KPL::makeObject<CTulnBase35Fonts>(KPL::shared_ptr<TulnOrvo::ITulnOrvo>(root));
    }
    KPL::shared_ptr<FontRoot> root;
    KPL::shared_ptr<NamedFontLibrary> library;
    KPL::shared_ptr<CTulnBase35Fonts> table;
};

int errorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const KPL::IKPLError& e) {
        return e.getErrorCode();
    }
    return 0;
}

std::string text(const KPL::KPLSysString& s) { return std::string(s.data(), s.size()); }

TEST(Base35Fonts, AssignmentsAndTheirAlternateNames) {
    Fixture f;
    CTulnBase35Fonts& t = *f.table;
    struct Case {
        const char* standard;
        const char* font;
        int error;
        const char* assigned;  // getFont afterwards
        std::vector<std::pair<const char*, bool>> isFor;
    };
    const std::vector<Case> cases = {
        {"Helvetica", "Arial", 0, "Arial",
         {{"Arial", true}, {"ArialMT", true}, {"Courier", false}, {"Same", false}, {"", false}}},
        {"Courier", "ArialMT", 0, "ArialMT", {{"Arial", true}, {"ArialMT", true}}},
        {"Symbol", "Same", 0, "Same", {{"Same", true}, {"", false}}},
        {"Times-Roman", "Crlf", 0, "Crlf", {{"Crlf", true}, {"Crlf Regular", true}, {"Crlf Regular\n", false}}},
        {"Arial-Bold", "Arial", KPL::KPL_ERR_BAD_FONT, "", {{"Arial", false}}},
        {"", "Arial", KPL::KPL_ERR_BAD_ARGUMENTS, "", {}},
        {"Palatino-Roman", "Missing", KPL::KPL_ERR_FONT_NOT_FOUND, "", {{"Missing", false}}},
        {"Palatino-Roman", "Other", KPL::KPL_ERR_GENERAL, "", {{"Other", false}}},
        // An empty font clears the entry.
        {"Helvetica", "", 0, "", {{"Arial", false}, {"ArialMT", false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.standard) + " " + c.font);
        EXPECT_EQ(errorOf([&] { t.setFont(c.standard, c.font); }), c.error);
        EXPECT_EQ(text(t.getFont(c.standard)), c.assigned);
        for (const auto& [name, expected] : c.isFor) EXPECT_EQ(t.isFontFor(c.standard, name), expected) << name;
    }
    // Courier's assignment stands; other names are nobody's.
    EXPECT_TRUE(t.isFontFor("Courier", "Arial"));
    EXPECT_FALSE(t.isFontFor("Helvetica-Bold", "Arial"));
    EXPECT_EQ(text(t.getFont("Times New Roman")), "");
    EXPECT_FALSE(t.isFontFor("Times New Roman", "Arial"));
}

TEST(Base35Fonts, TheThirtyFiveNamesAndAFailedAssignmentLeavingTheEntry) {
    Fixture f;
    for (const char* name : CTulnBase35Fonts::kStandardNames) {
        SCOPED_TRACE(name);
        EXPECT_EQ(errorOf([&] { f.table->setFont(name, "Arial"); }), 0);
        EXPECT_EQ(text(f.table->getFont(name)), "Arial");
    }
    EXPECT_EQ(errorOf([&] { f.table->setFont("ZapfDingbats", "Other"); }), KPL::KPL_ERR_GENERAL);
    EXPECT_EQ(text(f.table->getFont("ZapfDingbats")), "Arial");
    EXPECT_TRUE(f.table->isFontFor("ZapfDingbats", "ArialMT"));
}

TEST(Base35Fonts, ARootWithoutFontsOrLibrary) {
    // The real root has a font library and knows the installed fonts by their names only.
    KPL::shared_ptr<TulnOrvo::ITulnOrvo> plain = TulnOrvo::ITulnOrvo::create("", "", {});
    auto table = KPL::makeObject<CTulnBase35Fonts>(plain);
    EXPECT_EQ(errorOf([&] { table->setFont("Courier", "NimbusMono"); }), KPL::KPL_ERR_FONT_NOT_FOUND);
    EXPECT_EQ(errorOf([&] { table->setFont("Courier", ""); }), 0);
    // Without a root the table is empty and assignments are undefined.
    auto none = KPL::makeObject<CTulnBase35Fonts>(KPL::shared_ptr<TulnOrvo::ITulnOrvo>());
    EXPECT_EQ(errorOf([&] { none->setFont("Courier", "Arial"); }), KPL::KPL_ERR_UNDEFINED);
    EXPECT_EQ(text(none->getFont("Courier")), "");
    EXPECT_FALSE(none->isFontFor("Courier", ""));
}

// The real root finds the installed fonts: the base 35 of fonts-urw-base35 (scripts/install-deps.sh)
// stand for the standard names, each known by its PostScript and its full name.
TEST(Base35Fonts, TheRealRootFindsTheInstalledFonts) {
    KPL::shared_ptr<TulnOrvo::ITulnOrvo> root = TulnOrvo::ITulnOrvo::create("", "", {});
    auto table = KPL::makeObject<CTulnBase35Fonts>(root);
    const struct {
        const char* standard;
        const char* font;
        const char* fullName;
    } cases[] = {
        {"Helvetica", "NimbusSans-Regular", "Nimbus Sans"},
        {"Times-Roman", "NimbusRoman-Regular", "Nimbus Roman"},
        {"Courier-Bold", "NimbusMonoPS-Bold", "Nimbus Mono PS Bold"},
        {"ZapfDingbats", "D050000L", "D050000L"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.font);
        ASSERT_EQ(errorOf([&] { table->setFont(c.standard, c.font); }), 0) << "fonts-urw-base35 comes with scripts/install-deps.sh";
        EXPECT_EQ(text(table->getFont(c.standard)), c.font);
        EXPECT_TRUE(table->isFontFor(c.standard, c.font));
        EXPECT_TRUE(table->isFontFor(c.standard, c.fullName));
        EXPECT_FALSE(table->isFontFor("Symbol", c.font));
    }
    // By its full name too; a name no installed face has is 115 and leaves the entry.
    EXPECT_EQ(errorOf([&] { table->setFont("Helvetica", "Nimbus Sans"); }), 0);
    EXPECT_TRUE(table->isFontFor("Helvetica", "NimbusSans-Regular"));
    EXPECT_EQ(errorOf([&] { table->setFont("Helvetica", "No Such Font"); }), KPL::KPL_ERR_FONT_NOT_FOUND);
    EXPECT_EQ(text(table->getFont("Helvetica")), "Nimbus Sans");
}

}  // namespace
