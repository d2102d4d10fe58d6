#include <set>

#include "pdfnames.h"
#include "testsupport.h"

using namespace TulnOrvo;

namespace {

struct CEntry {
    const KPL::KPLSysString* value;
    const char* text;
};

#define ENTRY(id, text) {&PDFNames::id, text},
const CEntry kGeneral[] = {TULN_PDF_NAMES_GENERAL_1(ENTRY) TULN_PDF_NAMES_GENERAL_2(ENTRY)};
#define SUBTYPE_ENTRY(id, text) {&PDFNames::AnnotSubtype::id, text},
const CEntry kSubtypes[] = {TULN_PDF_NAMES_ANNOT_SUBTYPES(SUBTYPE_ENTRY)};
#undef ENTRY
#undef SUBTYPE_ENTRY

}  // namespace

TEST(PDFNames, CountsAndValues) {
    EXPECT_EQ(393u, std::size(kGeneral));
    EXPECT_EQ(27u, std::size(kSubtypes));
    std::set<std::string> texts;
    for (const CEntry& e : kGeneral) {
        EXPECT_EQ(std::string(e.text), pdftest::str(*e.value));
        texts.insert(e.text);
    }
    for (const CEntry& e : kSubtypes) {
        EXPECT_EQ(std::string(e.text), pdftest::str(*e.value));
        texts.insert(e.text);
    }
    EXPECT_EQ(405u, texts.size());
}

TEST(PDFNames, OrderIsByteOrderWithV2BeforeV) {
    for (size_t i = 1; i < std::size(kGeneral); ++i) {
        const std::string a = kGeneral[i - 1].text, b = kGeneral[i].text;
        if (a == "V2" && b == "V") continue;
        EXPECT_LT(a, b);
    }
    for (size_t i = 1; i < std::size(kSubtypes); ++i) EXPECT_LT(std::string(kSubtypes[i - 1].text), kSubtypes[i].text);
}

TEST(PDFNames, SpecialTexts) {
    EXPECT_EQ("1.3", pdftest::str(PDFNames::k1_3));
    EXPECT_EQ("2.0", pdftest::str(PDFNames::k2_0));
    EXPECT_EQ("endstream", pdftest::str(PDFNames::kendstream));
    EXPECT_EQ("stream", pdftest::str(PDFNames::kstream));
    EXPECT_EQ("full_color", pdftest::str(PDFNames::kfull_color));
    EXPECT_EQ("Built-in", pdftest::str(PDFNames::kBuilt_in));
    EXPECT_EQ("3D", pdftest::str(PDFNames::AnnotSubtype::k3D));
    EXPECT_EQ("r", pdftest::str(PDFNames::kr));
    EXPECT_EQ("a", pdftest::str(PDFNames::ka));
    EXPECT_EQ(PDFNames::kCircle, PDFNames::AnnotSubtype::kCircle);
    EXPECT_NE(&PDFNames::kCircle, &PDFNames::AnnotSubtype::kCircle);
}
