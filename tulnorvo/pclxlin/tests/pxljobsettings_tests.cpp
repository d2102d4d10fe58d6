// PJL settings onto the job defaults, the media tables, and the job
// metadata from JOB NAME, JOBNAME and USERNAME.
#include <gtest/gtest.h>

#include <string>

#include "domclassids.h"
#include "dommetadata.h"
#include "domstructure.h"
#include "pxljobsettings.h"
#include "roottest.h"

namespace TulnOrvo::test {
namespace {

// Takes PJL settings through to three kinds of result: page settings, media numbers and sizes, and
// document metadata. The fixture's pjl() turns a case's lines into a filled CPjlParser, which the
// first and last tests hand to applyPjlAttributes or setPxlJobMetadata. Each case parses into a
// new store, so nothing carries over from the case before. The media test needs no store and asks
// the two lookup functions directly.
class PxlJobSettingsTest : public RootTest {
protected:
    // A PJL store with the input's defaults and then the job's own lines.
    KPL::shared_ptr<CPjlParser> pjl(const std::string& lines) {
        KPL::shared_ptr<CPjlParser> p = CPjlParser::create(root);
        // The defaults go in ahead of parse() so that the job's lines can replace them: COPIES = 3
        // ends as 3, while a job without that line keeps the 1 set here.
        p->setOrientation(false);
        p->setCopies(1);
        p->setDuplex(false);
        p->setBinding(false);
        p->setManualFeed(false);
        // The closing line names the language, which is what lets parse() report PCL XL even when
        // lines is empty. job is declared before the stream and so outlives it.
        const std::string job = lines + ") HP-PCL XL;2;0\n";
        KPL::shared_ptr<KPL::IInputPushbackStream> s = KPL::IInputPushbackStream::create(
            f(), KPL::IInputStream::createFromMemory(f(), job.data(), int32_t(job.size()), true, false), true);
        s->open();
        EXPECT_EQ(p->parse(s), IPJLParser::eLangPCLXL);
        return p;
    }
};

TEST_F(PxlJobSettingsTest, PjlOntoTheDefaults) {
    struct Case {
        std::string lines;
        double width, height;
        int32_t orientation, copies, duplex, shortEdge;
        uint8_t source;
    };
    // A4 in 1/96 inch: 210 mm / 25.4 * 96 = 793.70 and 297 mm / 25.4 * 96 = 1122.52.
    const double a4w = 793.7007874015749, a4h = 1122.5196850393702;
    // A value that isn't accepted leaves the default and raises no error: unquoted JISB5 keeps A4,
    // lower-case landscape keeps 0, and copies of 0, abc or 4294967295 keep 1. When a setting
    // comes twice the later line counts, so LEGAL then A3 gives the A3 size.
    const Case cases[] = {
        {"", a4w, a4h, 0, 1, 0, 0, 0},
        {"@PJL SET PAPER = LETTER\n", 816, 1056, 0, 1, 0, 0, 0},
        {"@PJL SET PAPER = JISB5\n", a4w, a4h, 0, 1, 0, 0, 0},
        {"@PJL SET PAPER = \"JIS B5\"\n", 691.6535433070867, 971.3385826771653, 0, 1, 0, 0, 0},
        {"@PJL SET PAPER = LEGAL\n@PJL SET PAPER = A3\n", 1122.5196850393702, 1587.4015748031497, 0, 1, 0, 0, 0},
        {"@PJL SET ORIENTATION = LANDSCAPE\n", a4w, a4h, 1, 1, 0, 0, 0},
        {"@PJL SET ORIENTATION = landscape\n", a4w, a4h, 0, 1, 0, 0, 0},
        {"@PJL SET COPIES = 3\n", a4w, a4h, 0, 3, 0, 0, 0},
        {"@PJL SET COPIES = 0\n", a4w, a4h, 0, 1, 0, 0, 0},
        {"@PJL SET COPIES = abc\n", a4w, a4h, 0, 1, 0, 0, 0},
        {"@PJL SET COPIES = 4294967295\n", a4w, a4h, 0, 1, 0, 0, 0},
        {"@PJL SET DUPLEX = On\n", a4w, a4h, 0, 1, 1, 0, 0},
        {"@PJL SET DUPLEX = ONE\n", a4w, a4h, 0, 1, 0, 0, 0},
        {"@PJL SET BINDING = SHORTEDGE\n", a4w, a4h, 0, 1, 0, 1, 0},
        {"@PJL SET BINDING = SHORTEDGE\n@PJL SET BINDING = EDGE\n", a4w, a4h, 0, 1, 0, 0, 0},
        {"@PJL SET MANUALFEED = ON\n", a4w, a4h, 0, 1, 0, 0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines);
        CPxlPageSettings settings;
        // No case expects 9 copies or a shortEdge of 7, so a match proves that applyPjlAttributes
        // wrote both, even for a job without PJL lines.
        settings.copies = 9;
        int32_t shortEdge = 7;
        applyPjlAttributes(*pjl(c.lines), settings, shortEdge);
        EXPECT_DOUBLE_EQ(settings.width, c.width);
        EXPECT_DOUBLE_EQ(settings.height, c.height);
        EXPECT_EQ(settings.orientation, c.orientation);
        EXPECT_EQ(settings.copies, c.copies);
        EXPECT_EQ(settings.duplex, c.duplex);
        EXPECT_EQ(shortEdge, c.shortEdge);
        EXPECT_EQ(settings.mediaSource, c.source);
    }
}

TEST_F(PxlJobSettingsTest, MediaTables) {
    struct Case {
        const char* name;
        uint32_t number;
    };
    // Names must match exactly, and 96 is the answer for no match: upper-case LETTER and "a4 "
    // with its trailing blank both give it, as does jb4 although jb5 is known.
    const Case names[] = {
        {"letter", 0}, {"exec", 3}, {"executive", 3}, {"com10", 6},  {"b4", 10},      {"jb4", 96},
        {"jis b4", 10}, {"jb5", 11}, {"b5 env", 12},   {"jpostd", 15}, {"jis b6", 18}, {"LETTER", 96},
        {"a4 ", 96},   {"", 96},
    };
    for (const Case& c : names) EXPECT_EQ(pxlMediaSizeFromName(c.name), c.number) << c.name;
    // Every name of the table.
    const Case all[] = {
        {"letter", 0}, {"legal", 1}, {"a4", 2}, {"exec", 3}, {"executive", 3}, {"ledger", 4}, {"a3", 5},
        {"com10envelope", 6}, {"com10", 6}, {"monarchenvelope", 7}, {"monarch", 7}, {"c5envelope", 8}, {"c5", 8},
        {"dlenvelope", 9}, {"dl", 9}, {"b4", 10}, {"jis b4", 10}, {"jb5", 11}, {"jis b5", 11}, {"b5envelope", 12},
        {"b5 env", 12}, {"jpostcard", 14}, {"jpost", 14}, {"jdoublepostcard", 15}, {"jpostd", 15}, {"a5", 16},
        {"a6", 17}, {"jb6", 18}, {"jis b6", 18},
    };
    for (const Case& c : all) EXPECT_EQ(pxlMediaSizeFromName(c.name), c.number) << c.name;
    // Every size of the table, in 1/96 inch.
    const struct {
        uint32_t number;
        double width, height;
    } sizes[] = {
        {0, 816, 1056}, {1, 816, 1344}, {2, 793.7007874015749, 1122.5196850393702}, {3, 696, 1008},
        {4, 1056, 1632}, {5, 1122.5196850393702, 1587.4015748031497}, {6, 396, 912}, {7, 372, 720},
        {8, 612.2834645669292, 865.511811023622}, {9, 415.74803149606305, 831.4960629921261},
        {10, 971.3385826771653, 1375.748031496063}, {11, 691.6535433070867, 971.3385826771653},
        {12, 665.1968503937007, 944.8818897637796}, {14, 377.9527559055118, 559.3700787401575},
        {15, 559.3700787401575, 755.9055118110236}, {16, 559.3700787401575, 793.7007874015749},
        {17, 396.85039370078744, 559.3700787401575}, {18, 483.7795275590551, 687.8740157480315},
    };
    for (const auto& size : sizes) {
        // Zeroed for each size, so a failed lookup can't pass on the values of the one before.
        double sw = 0, sh = 0;
        EXPECT_TRUE(pxlMediaSizeOf(size.number, sw, sh)) << size.number;
        EXPECT_DOUBLE_EQ(sw, size.width) << size.number;
        EXPECT_DOUBLE_EQ(sh, size.height) << size.number;
    }

    double w = 0, h = 0;
    EXPECT_TRUE(pxlMediaSizeOf(18, w, h));
    EXPECT_DOUBLE_EQ(w, 483.7795275590551);
    EXPECT_DOUBLE_EQ(h, 687.8740157480315);
    EXPECT_TRUE(pxlMediaSizeOf(6, w, h));
    EXPECT_DOUBLE_EQ(w, 396);
    EXPECT_DOUBLE_EQ(h, 912);
    // 13 is the gap between 12 and 14, and 19 is just past the last size. Since 96 is refused too,
    // an unknown name passed on from pxlMediaSizeFromName ends in false here.
    for (uint32_t missing : {13u, 19u, 96u, 0xFFFFFFFFu}) EXPECT_FALSE(pxlMediaSizeOf(missing, w, h)) << missing;
}

TEST_F(PxlJobSettingsTest, JobMetadata) {
    struct Case {
        std::string lines;
        std::string title, author;  // empty: not set
    };
    // JOB NAME wins over JOBNAME even when the SET line comes later; an empty JOB NAME gives way
    // to it. The lone byte E9 becomes the unit 0xE9, which is C3 A9 in UTF-8, so both spellings of
    // the last name expect the same bytes.
    const Case cases[] = {
        {"@PJL JOB NAME = \"Olvand PDF Output Test Suite\"\n", "Olvand PDF Output Test Suite", ""},
        {"@PJL JOB NAME = \"Job\"\n@PJL SET JOBNAME = \"Other\"\n", "Job", ""},
        {"@PJL JOB NAME = \"\"\n@PJL SET JOBNAME = \"Other\"\n", "Other", ""},
        {"@PJL SET USERNAME = \"ana\"\n", "", "ana"},
        {"@PJL JOB NAME = \"caf\xc3\xa9\"\n", "caf\xc3\xa9", ""},
        // Bytes that are no UTF-8 are taken one unit each.
        {"@PJL JOB NAME = \"caf\xe9\"\n", "caf\xc3\xa9", ""},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines);
        KPL::IDOMDocumentSequence::Data record;
        KPL::shared_ptr<KPL::IDOMDocumentSequence> sequence =
            KPL::createInstance<KPL::IDOMDocumentSequence>(f(), KPL::DOMClassID::CDOMDocumentSequence, &record);
        ASSERT_TRUE(sequence);
        setPxlJobMetadata(f(), *pjl(c.lines), sequence);
        KPL::shared_ptr<KPL::IDOMMetadata> metadata;
        ASSERT_TRUE(sequence->getJobMetadata(metadata));
        ASSERT_TRUE(metadata);
        struct Property {
            uint32_t category;
            const char* name;
            std::string expected;
        };
        // Title and author are each looked up under both categories, where the property names
        // differ.
        const Property properties[] = {
            {1, "Title", c.title}, {0, "title", c.title}, {1, "Author", c.author}, {0, "lastModifiedBy", c.author}};
        for (const Property& p : properties) {
            KPL::PValue v;
            const bool present = metadata->getProperty(p.category, p.name, v);
            // An unset value has to be absent, not stored as an empty string.
            EXPECT_EQ(present, !p.expected.empty()) << p.name;
            if (present) {
                EXPECT_EQ(std::string(KPL::toUTF8SysString(v.getString())), p.expected) << p.name;
            }
        }
    }
    // A null sequence is reported as error 2, even with no metadata to set.
    EXPECT_EQ(errorCodeOf([&] { setPxlJobMetadata(f(), *pjl(""), nullptr); }), 2);
}

}  // namespace
}  // namespace TulnOrvo::test
