// The font, symbol-set and identifier commands of the PCL5 emulation and the
// underline they print with, over small jobs.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dombrush.h"
#include "domcolor.h"
#include "domglyphs.h"
#include "domgroup.h"
#include "dompath.h"
#include "kplerror.h"
#include "orvofontbitmap.h"
#include "pcl5interp.h"
#include "roottest.h"

namespace TulnOrvo::test {
namespace {

const std::string E = "\x1b";

std::string be16(uint32_t v) { return std::string{char(v >> 8), char(v & 0xFF)}; }

// A format 0 bitmap header of 64 bytes: height and pitch in dots at 300 dpi.
std::string bitmapHeader(uint32_t heightDots, uint32_t pitchDots) {
    std::string h(64, '\0');
    h[1] = 64;
    h[3] = 1;
    h.replace(14, 2, be16(277));
    h.replace(16, 2, be16(pitchDots * 4));
    h.replace(18, 2, be16(heightDots * 4));
    h[25] = char(4099 & 0xFF);
    h[26] = char(4099 >> 8);
    h[30] = char(-5);
    h[31] = 3;
    return h;
}

// A stroked line on the page: its centre line and its thickness, in page units.
struct Stroke {
    KPL::RectTmpl<double> bounds;
    double thickness = 0;
};
Stroke strokeOf(const KPL::shared_ptr<KPL::IDOMPathNode>& node) {
    Stroke s;
    node->getGeometry()->getBounds(s.bounds, true);
    const KPL::CTransformMatrix<double>& m = node->getTransform();
    m.transformRect(s.bounds);
    s.thickness = node->getStrokeThickness() * std::sqrt(std::fabs(m.xx * m.yy - m.xy * m.yx));
    return s;
}

class Pcl5FontCommandsTest : public RootTest {
protected:
    std::unique_ptr<CPcl5Interpreter> interpreterOf(const std::string& bytes,
                                                    const Pcl5JobDefaults& defaults = Pcl5JobDefaults()) {
        jobs.push_back(std::make_unique<std::string>(bytes));
        KPL::shared_ptr<KPL::IInputStream> s = KPL::IInputStream::createFromMemory(
            f(), jobs.back()->data(), int32_t(jobs.back()->size()), false, false);
        KPL::shared_ptr<KPL::IInputPushbackStream> p = KPL::IInputPushbackStream::create(f(), s, true);
        p->open();
        return std::make_unique<CPcl5Interpreter>(f(), p, defaults);
    }
    // Run to the end of the bytes, the pages kept on the device.
    std::unique_ptr<CPcl5Interpreter> parsed(const std::string& bytes,
                                             const Pcl5JobDefaults& defaults = Pcl5JobDefaults()) {
        std::unique_ptr<CPcl5Interpreter> interpreter = interpreterOf(bytes, defaults);
        interpreter->parsePages();
        return interpreter;
    }
    // Run up to the end of the first page: the state there, before the end of the job lets the fonts go.
    std::unique_ptr<CPcl5Interpreter> atFirstPage(const std::string& bytes,
                                                  const Pcl5JobDefaults& defaults = Pcl5JobDefaults()) {
        std::unique_ptr<CPcl5Interpreter> interpreter = interpreterOf(bytes, defaults);
        EXPECT_EQ(interpreter->parsePages(), 2);
        return interpreter;
    }
    // The cursor's advance over five characters after the commands.
    double advance(const std::string& before, const Pcl5JobDefaults& defaults) {
        const double x0 = parsed(E + "E" + before, defaults)->cursor().x;
        return parsed(E + "E" + before + "AAAAA", defaults)->cursor().x - x0;
    }
    // Error code and first parameter of what the job raised; 0 and empty when it ran.
    std::pair<int, std::string> failureOf(const std::string& bytes) {
        try {
            parsed(bytes);
        } catch (const KPL::CKPLError& e) {
            return {e.getErrorCode(), std::string(KPL::toUTF8SysString(e.getParameter(0)))};
        }
        return {0, std::string()};
    }
    std::vector<std::unique_ptr<std::string>> jobs;
};

TEST_F(Pcl5FontCommandsTest, DefaultFontIsTheStartUpChoice) {
    // The job starts at 12 characters an inch (an HMI of 600 units); ESC ( 3 @ and ESC ) 3 @ come back to that
    // choice, not to the emulation's own 10.
    Pcl5JobDefaults defaults;
    defaults.font.pitch = 12;
    struct Case {
        const char* what;
        std::string before;
        double advance;
    };
    const Case cases[] = {
        {"primary", E + "(s20H" + E + "(3@", 5 * 600},
        {"secondary", E + ")s20H" + E + ")3@" + "\x0e", 5 * 600},
        {"after a choice by ID", E + "(s20H" + E + "(5X" + E + "(3@", 5 * 600},
        {"other values do nothing", E + "(s20H" + E + "(2@", 5 * 360},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_NEAR(advance(c.before, defaults), c.advance, 1e-6);
    }
    // The copy is a valid choice, of no stability, used as it is.
    std::unique_ptr<CPcl5Interpreter> i = atFirstPage(E + "E" + E + "(s20H" + E + "(3@" + "A\f", defaults);
    const Pcl5FontCriteria& primary = i->textState().fonts[0];
    EXPECT_EQ(primary.selectedFont.valid, 1u);
    EXPECT_EQ(primary.selectedFont.selectionKind, 0u);
    EXPECT_DOUBLE_EQ(primary.pitch, 12);
}

TEST_F(Pcl5FontCommandsTest, IdentifiersIgnoreValuesPastTheirLimits) {
    // Font ID 7, character code 9 and symbol set ID 11 first; the values are taken without sign.
    const std::string start = E + "E" + E + "*c7D" + E + "*c9E" + E + "*c11R";
    struct Case {
        std::string command;
        uint32_t fontId, characterCode, symbolSetId;
    };
    const Case cases[] = {
        {"*c12D", 12, 9, 11},    {"*c32767D", 32767, 9, 11}, {"*c32768D", 7, 9, 11}, {"*c-5D", 7, 9, 11},
        {"*c65535E", 7, 65535, 11}, {"*c65536E", 7, 9, 11},  {"*c-5E", 7, 9, 11},    {"*c32767R", 7, 9, 32767},
        {"*c32768R", 7, 9, 11},  {"*c-3R", 7, 9, 11},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        std::unique_ptr<CPcl5Interpreter> i = parsed(start + E + c.command);
        EXPECT_EQ(i->textState().fontId, c.fontId);
        EXPECT_EQ(i->textState().characterCode, c.characterCode);
        EXPECT_EQ(i->textState().symbolSetId, c.symbolSetId);
    }
    // A font ID given by number drops the string ID; an ignored one keeps it.
    EXPECT_TRUE(parsed(start + E + std::string("&n3W\x00" "ab", 7) + E + "*c4D")->textState().stringId.empty());
    EXPECT_EQ(parsed(start + E + std::string("&n3W\x00" "ab", 7) + E + "*c-4D")->textState().stringId, "ab");
}

TEST_F(Pcl5FontCommandsTest, FontControlRefusesUnknownOperations) {
    for (const char* command : {"*c7F", "*c-1F", "*c100F"}) {
        SCOPED_TRACE(command);
        const auto failure = failureOf(E + "E" + E + command + "A");
        EXPECT_EQ(failure.first, KPL::KPL_ERR_PCL5);
        EXPECT_EQ(failure.second, "Invalid font control command");
    }
    for (const char* command : {"*c0F", "*c1F", "*c2F", "*c3F", "*c4F", "*c5F", "*c6F"}) {
        SCOPED_TRACE(command);
        EXPECT_EQ(failureOf(E + "E" + E + command + "A").first, 0);
    }
}

TEST_F(Pcl5FontCommandsTest, DeletingSymbolSetsDropsTheChoices) {
    // Text makes both choices; deleting user symbol sets drops them, the other operations keep them.
    struct Case {
        const char* command;
        bool dropped;
    };
    const Case cases[] = {{"*c0S", true},  {"*c1S", true},  {"*c2S", true}, {"*c3S", false},
                          {"*c4S", false}, {"*c5S", false}, {"*c6S", false}, {"*c-1S", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        // A page size ends the page without text, which would choose the font again.
        std::unique_ptr<CPcl5Interpreter> i = atFirstPage(E + "E" + "A\x0e" + "A\x0f" + E + c.command + E + "&l2A");
        for (const Pcl5FontCriteria& font : i->textState().fonts)
            EXPECT_EQ(font.selectedFont.valid, c.dropped ? 0u : 1u);
    }
}

TEST_F(Pcl5FontCommandsTest, ShortFontHeadersLeaveTheFontOfTheId) {
    // Soft font 1, then a header command too short for any header under the same ID: the bytes are skipped
    // and font 1 can still be chosen.
    const std::string header = bitmapHeader(50, 30);
    const std::string font = E + "E" + E + "*c1D" + E + ")s64W" + header;
    struct Case {
        const char* what;
        std::string command;
    };
    const Case cases[] = {
        {"no data", E + ")s0W"},
        {"40 bytes", E + ")s40W" + std::string(40, 'A')},
        {"63 bytes", E + ")s63W" + std::string(63, 'A')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<CPcl5Interpreter> i = parsed(font + c.command + E + "(1X");
        const Pcl5FontCriteria& primary = i->textState().fonts[0];
        EXPECT_EQ(primary.lastFontId, 1);
        EXPECT_EQ(primary.selectedFont.selectionKind, 2u);
        // The skipped bytes printed nothing.
        EXPECT_DOUBLE_EQ(i->cursor().x, parsed(font + E + "(1X")->cursor().x);
    }
}

TEST_F(Pcl5FontCommandsTest, MakingAFontTemporaryOrPermanentKeepsTheChoices) {
    // Soft font 1 chosen by ID and printed with; changing its kind keeps that choice, deleting it drops it
    // (its stability too, so the next command chooses afresh).
    // A rule marks the page (the soft font has no characters), so that the page size ends it.
    const std::string font =
        E + "E" + E + "*c1D" + E + ")s64W" + bitmapHeader(50, 30) + E + "(1X" + "A" + E + "*c10a10b0P";
    struct Case {
        const char* command;
        uint32_t valid;
        uint32_t selectionKind;
    };
    const Case cases[] = {{"*c4F", 1, 2}, {"*c5F", 1, 2}, {"*c2F", 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        std::unique_ptr<CPcl5Interpreter> i = atFirstPage(font + E + c.command + E + "&l2A");
        const Pcl5FontCriteria& primary = i->textState().fonts[0];
        EXPECT_EQ(primary.selectedFont.valid, c.valid);
        EXPECT_EQ(primary.selectedFont.selectionKind, c.selectionKind);
        EXPECT_EQ(primary.lastFontId, 1);
    }
}

TEST_F(Pcl5FontCommandsTest, StringAssociationsResolveOneLevel) {
    // Soft font "Z"; "Y" names it. Making "Y" the target of "X" makes its entry afresh, without its own alias.
    auto op = [](char operation, const std::string& string) {
        return E + "&n" + std::to_string(string.size() + 1) + "W" + std::string(1, operation) + string;
    };
    const std::string z = E + "E" + op(0, "Z") + E + ")s64W" + bitmapHeader(50, 30);
    const std::string y = op(0, "Y") + op(1, "Z");
    const std::string x = op(0, "X") + op(1, "Y");
    struct Case {
        const char* what;
        std::string job;
        int font;  // 0 primary, 1 secondary
        bool chosen;
    };
    const Case cases[] = {
        {"the font's own string", z + op(2, "Z"), 0, true},
        {"an alias", z + y + op(2, "Y"), 0, true},
        {"an alias made a target", z + y + x + op(2, "Y"), 0, false},
        {"one level only", z + x + y + op(2, "X"), 0, false},
        {"the secondary font", z + y + op(3, "Y"), 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<CPcl5Interpreter> i = parsed(c.job);
        EXPECT_EQ(i->textState().fonts[c.font].selectedFont.selectionKind, c.chosen ? 2u : 0u);
    }
}

TEST_F(Pcl5FontCommandsTest, TextPathSwitchesComeBackAfterTheCharacters) {
    // Vertical text turns the font's two switches on while its characters print; the font has its own
    // back after them, horizontal again for a label that shares it.
    for (const char* path : {"-1", "0"}) {
        SCOPED_TRACE(path);
        std::unique_ptr<CPcl5Interpreter> i = atFirstPage(E + "E" + E + "&c" + path + "T" + "AB\f");
        const Pcl5TextState& text = i->textState();
        const KPL::shared_ptr<CPcl5Font> font = text.registry->getFont(text.fonts[0].selectedFont);
        EXPECT_EQ(font->getRotation(), 0);
        EXPECT_EQ(font->getVertical(), 0);
    }
}

TEST_F(Pcl5FontCommandsTest, RescaledFontsCarryTheirUnderlineWithTheSize) {
    // The font just printed with, copied as soft font 5 and chosen by that ID; a height (proportional) or
    // pitch (fixed) command then rescales it without the registry, the underline's distance and thickness
    // with it.
    struct Case {
        const char* what;
        std::string font, resize;
        double size;
    };
    const Case cases[] = {
        {"proportional, height", E + "(s1p12v16602T", E + "(s24V", 24},
        {"fixed pitch, pitch", "", E + "(s20H", 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string byId = E + "E" + c.font + "A" + E + "*c5D" + E + "*c6F" + E + "(5X" + "A";
        std::unique_ptr<CPcl5Interpreter> before = atFirstPage(byId + "\f");
        std::unique_ptr<CPcl5Interpreter> after = atFirstPage(byId + c.resize + "A\f");
        const Pcl5SelectedFont& a = before->textState().fonts[0].selectedFont;
        const Pcl5SelectedFont& b = after->textState().fonts[0].selectedFont;
        ASSERT_EQ(a.selectionKind, 2u);
        ASSERT_EQ(b.selectionKind, 2u);
        ASSERT_DOUBLE_EQ(a.size, 12);
        EXPECT_DOUBLE_EQ(b.size, c.size);
        ASSERT_GT(a.underlinePosition, 0);
        ASSERT_GT(a.underlineThickness, 0);
        EXPECT_NEAR(b.underlinePosition, a.underlinePosition * c.size / 12, 1e-9);
        EXPECT_NEAR(b.underlineThickness, a.underlineThickness * c.size / 12, 1e-9);
    }
}

TEST_F(Pcl5FontCommandsTest, ADroppedCharacterLeavesTheBackspacePending) {
    // A backspace after a proportional character, then a character on the right edge of the logical page
    // (dropped) or where the backspace left the cursor (printed over the first).
    const std::string start = E + "E" + E + "(s1p12v16602T" + "W\b";
    struct Case {
        const char* what;
        std::string move;
        bool pending;
    };
    const Case cases[] = {
        {"on the page's edge", E + "*p99999X", true},
        {"left of it", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(atFirstPage(start + c.move + "i\f")->textState().pendingBackspace, c.pending);
    }
}

TEST_F(Pcl5FontCommandsTest, ShortContinuationBlocksAddNothing) {
    // A class 1 cell of 16 x 67 dots (150 bytes) sent as 100 bytes and a continuation of 50, with blocks of
    // no data or of a format byte alone, or escapes no command answers, between them: the character is
    // still whole.
    std::string rows;
    for (int k = 0; k < 67; ++k) rows += std::string{char(0xF0), char(k)};
    std::string cell = {4, 0, 14, 1, 0, 0};
    cell += be16(0) + be16(40) + be16(16) + be16(67) + be16(120) + rows;
    ASSERT_EQ(cell.size(), 150u);
    const std::string first = E + "(s100W" + cell.substr(0, 100);
    const std::string rest = E + "(s52W" + std::string("\x04\x01", 2) + cell.substr(100);
    const std::string start = E + "E" + E + "*c7D" + E + ")s64W" + bitmapHeader(50, 30) + E + "*c65E";
    struct Case {
        const char* what;
        std::string between;
    };
    const Case cases[] = {
        {"none", ""},
        {"no data", E + "(s0W"},
        {"a format byte", E + "(s1W" + "\x04"},
        {"both", E + "(s0W" + E + "(s1W" + "\x04"},
        // Escapes the command table lacks are passed over.
        {"unknown commands", E + "&z5Q" + E + "1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<CPcl5Interpreter> i = atFirstPage(start + first + c.between + rest + E + "(7X" + "A\f");
        // The cell is stored whole: all its rows, from both blocks.
        ASSERT_EQ(i->textState().fonts[0].lastFontId, 7);
        const Pcl5TextState& text = i->textState();
        auto* font = dynamic_cast<CPcl5BitmapFont*>(text.registry->getFont(text.fonts[0].selectedFont)->underlying().get());
        ASSERT_TRUE(font);
        const CPcl5BitmapFont::Glyph* glyph = font->glyph('A');
        ASSERT_TRUE(glyph);
        EXPECT_EQ(glyph->height, 67u);
        EXPECT_EQ(std::string(glyph->rows.begin(), glyph->rows.end()), rows);
    }
}

TEST_F(Pcl5FontCommandsTest, FontsCopiedAsTemporaryKeepTheirSymbolSet) {
    // The font chosen for a symbol set, copied as soft font 5 and chosen by that ID: the copy is bound to the
    // same set, which the choice by ID gives back to the requested font.
    for (const char* set : {"8U", "10U", "18N"}) {
        SCOPED_TRACE(set);
        std::unique_ptr<CPcl5Interpreter> i =
            atFirstPage(E + "E" + E + "(" + set + "A" + E + "*c5D" + E + "*c6F" + E + "(0U" + E + "(5X" + "A\f");
        const Pcl5FontCriteria& primary = i->textState().fonts[0];
        ASSERT_EQ(primary.selectedFont.selectionKind, 2u);
        const std::string s(set);
        const uint32_t code = uint32_t(std::stoi(s.substr(0, s.size() - 1))) * 32 + uint32_t(s.back() - 64);
        EXPECT_EQ(primary.symbolSet, code);
    }
}

TEST_F(Pcl5FontCommandsTest, AStretchOfTextChoosesTheFontAtItsStart) {
    // Deleting user symbol sets drops the choice; the next stretch of text bytes, control codes alone
    // included, chooses the font again as its run opens. A page size ends the page without text.
    struct Case {
        const char* what;
        std::string text;
        uint32_t valid;
    };
    const Case cases[] = {
        {"no text", "", 0},
        {"a carriage return", "\r", 1},
        {"a line feed and a tab", "\n\t", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<CPcl5Interpreter> i = atFirstPage(E + "E" + "A" + E + "*c0S" + c.text + E + "&l2A");
        EXPECT_EQ(i->textState().fonts[0].selectedFont.valid, c.valid);
        EXPECT_FALSE(i->textState().inTextRun);
    }
}

TEST_F(Pcl5FontCommandsTest, UnderlinesTakeTheColourAndPattern) {
    // A fixed underline stroked 72 units wide in what the text takes: black, the simple RGB palette's red,
    // the white pattern.
    struct Case {
        const char* what;
        std::string before;
        std::vector<float> rgb;
        size_t copies;
    };
    const Case cases[] = {
        {"black", "", {0}, 1},
        {"red", E + "*r3U" + E + "*v1S", {1, 0, 0}, 1},
        {"white pattern", E + "*v1T", {1}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<CPcl5Interpreter> i =
            parsed(E + "E" + E + "&l0E" + E + "*p300x300Y" + c.before + E + "&d0D" + "AB" + E + "&d@" + E + "E");
        auto page = i->device().takeCompletedPage();
        ASSERT_TRUE(page);
        // Under a raster operation the line is the source of its group.
        std::vector<KPL::shared_ptr<KPL::IDOMPathNode>> lines;
        std::function<void(const KPL::shared_ptr<KPL::IDOMNode>&)> collect = [&](const KPL::shared_ptr<KPL::IDOMNode>& first) {
            for (auto n = first; n; n = n->getNextSibling()) {
                if (auto g = KPL::dynamicCast<KPL::IDOMGroup>(n)) collect(g->getFirstChild());
                if (auto path = KPL::dynamicCast<KPL::IDOMPathNode>(n); path && path->getStroke()) lines.push_back(path);
            }
        };
        collect(page->getFirstChild());
        // One line, or the group's source and paint copies of it, the paint last.
        ASSERT_EQ(lines.size(), c.copies);
        auto solid = KPL::dynamicCast<KPL::IDOMSolidColorBrush>(lines.back()->getStroke());
        ASSERT_TRUE(solid);
        for (size_t j = 0; j < c.rgb.size(); ++j) EXPECT_FLOAT_EQ(solid->getColor()->getComponent(uint8_t(j)), c.rgb[j]);
        for (const KPL::shared_ptr<KPL::IDOMPathNode>& node : lines) {
            const Stroke line = strokeOf(node);
            const double k = 96.0 / 7200;
            EXPECT_NEAR(line.thickness, 72 * k, 1e-6);
            // Two characters of 720 units, 168 units below the baseline an inch down, through the
            // transformation that places rules (half a 600 dpi dot on).
            EXPECT_NEAR(line.bounds.width, 1440 * k, 1e-6);
            EXPECT_NEAR(line.bounds.height, 0, 1e-6);
            EXPECT_NEAR(line.bounds.y, (7200 + 168 + 6) * k, 1e-6);
        }
    }
}

}  // namespace
}  // namespace TulnOrvo::test
