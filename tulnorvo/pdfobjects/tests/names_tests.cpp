/*
 * Checks the PDF name constants against the macro lists, a hand-written copy of the texts, and
 * byte order. The list macros are expanded here into two tables, one for general names and one for
 * annotation subtypes, whose rows pair a constant's address with its list text. The tests walk
 * these tables and read the constant through the pointer. Comparing the two halves of a row shows
 * a constant that differs from its list; only the hand-written strings can show a wrong text in
 * the list itself, so a changed name has to be changed in both places.
 */
#include <set>

#include "pdfnames.h"
#include "testsupport.h"

using namespace TulnOrvo;

namespace {

struct CEntry {
    // A pointer and not a copy: building the tables takes only the address, and the constant is
    // first read when a test runs, after static initialisation.
    const KPL::KPLSysString* value;
    const char* text;
};

// The comma inside the macro ends each row, so the two parts of the general list can stand side by
// side in one initialiser.
#define ENTRY(id, text) {&PDFNames::id, text},
const CEntry kGeneral[] = {TULN_PDF_NAMES_GENERAL_1(ENTRY) TULN_PDF_NAMES_GENERAL_2(ENTRY)};
// The subtypes need a macro of their own because their constants live in the nested AnnotSubtype
// scope, where an id such as kCircle exists a second time.
#define SUBTYPE_ENTRY(id, text) {&PDFNames::AnnotSubtype::id, text},
const CEntry kSubtypes[] = {TULN_PDF_NAMES_ANNOT_SUBTYPES(SUBTYPE_ENTRY)};
#undef ENTRY
#undef SUBTYPE_ENTRY

// The texts written out again, independently of the lists the constants are
// built from, so that a misspelt constant shows.
const char* const kGeneralTexts =
    "1.3 2.0 A AA AC AESV2 AF AFRelationship ALaw AP AS AcroForm Action ActualText All AllOff AllOn "
    "AllPages Alt Alternative And Annot Annots AnyOff AnyOn ArtBox Artifact Ascent Assets Author B BBox "
    "BC BE BG BS BaseEncoding BaseFont BaseState BleedBox Border Btn Built-in C CA CF CFM CIDSystemInfo "
    "CL CO CP Cap Category CenterWindow Ch CheckSum Circle ClassMap Collection Color ColorType Comments "
    "Configs Contents Count CreationDate Creator CreatorInfo CropBox CropFixed CropRect Custom D DA DOS "
    "DR DS DV DW Data Desc DescendantFonts Descent Dest Dests Differences Direction DisplayDocTitle Draft "
    "Duplex Dur E EF EFF EmbeddedFile EmbeddedFiles Encoding Encrypt EncryptMetadata EncryptedPayload "
    "Event Export ExportState F FB FDF FDFRoot FDecodeParms FFilter FS FT Ff Fields FileAttachment "
    "FileIdentifier1 FileIdentifier2 Filespec Filter First FirstChar Fit FitB FitBH FitBV FitH FitR FitV "
    "FitWindow FixedPrint Flags FlateDecode Font FontBBox FontDescriptor FontMatrix FontName Form "
    "FormData GTS_PDFXVersion GoTo GoToE GoToR GrayMap Group H HideMenubar HideToolbar HideWindowUI "
    "Highlight I IC ID IF IRT IT Identity Image ImageType IncludedImageDimensions IncludedImageQuality "
    "Info InkList Inks Intent ItalicAngle K Keywords Kids L LE LL LLE LLO Lang Language Last LastChar "
    "LastModified Launch Leading Length Limits Linearized Link ListMode Locked M MCID MCR MK Mac "
    "MacRomanEncoding MainImage MarkInfo Marked Matrix MediaBox Metadata MissingWidth ModDate Movie N NM "
    "Name Names Namespaces NeedAppearances NeedsRendering NewWindow Next NonFullScreenPageMode None Not "
    "NumCopies Nums O OBJR OC OCG OCGs OCMD OCProperties OFF ON OPI Obj ObjStm Open OpenAction Opt Or "
    "Order Ordering Outlines OutputIntents Overprint P PA PDFDocEncoding PZ Page PageElement PageLabels "
    "PageLayout PageMode Pages Panose Params Parent ParentTree ParentTreeNextKey Pattern Perms Pg "
    "PickTrayByPDFSize PieceInfo Popup Position Preferred PresSteps Prev Print PrintArea PrintClip "
    "PrintPageRange PrintScaling PrintState ProcSet Process Producer PronunciationLexicon Properties Q "
    "QuadPoints R RBGroups RC RD RT Raw Rect Ref Registry Requirements Resolution Resources RichMedia "
    "RichMediaContent RoleMap Root Rotate S SE SW Schema Separation SeparationInfo Sig Signed Size Sound "
    "Source SpiderInfo Square Squiggly St Stamp Standard StandardEncoding State StateModel StemV Stm StmF "
    "StmOwn StrF StrikeOut StructElem StructParent StructParents StructTreeRoot Style Subj Subject "
    "Subtype Supplement Suspects Sy Symbol T TI TP TU Tabs Tags Template TemplateInstantiated Text "
    "Threads Tint Title Trans Transparency Trapped TrimBox Tx Type U UF URI URL Unchanged Underline Unix "
    "Unspecified Usage User UserProperties UserUnit V2 V VE VP Version Vertices View ViewArea ViewClip "
    "ViewState ViewerPreferences ViewingOrientation VisiblePages W Widget Widths Win WinAnsiEncoding XML "
    "XObject XRef XYZ ZapfDingbats Zoom a endstream full_color max min monochrome muLaw r registration "
    "stream ";
const char* const kSubtypeTexts =
    "3D Caret Circle FileAttachment FreeText Highlight Ink Line Link Movie PolyLine Polygon Popup "
    "PrinterMark Redact RichMedia Screen Sound Square Squiggly Stamp StrikeOut Text TrapNet Underline "
    "Watermark Widget ";

// Builds the string from the constants and not from the list texts. The separator follows the last
// text too, which is why both expected strings end in a space.
std::string joined(const CEntry* entries, size_t count) {
    std::string s;
    for (size_t i = 0; i < count; ++i) s += pdftest::str(*entries[i].value) + " ";
    return s;
}

}  // namespace

TEST(PDFNames, CountsAndValues) {
    // Fixed numbers, so adding or dropping a name fails here until the count is changed as well.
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
    // 393 + 27 = 420 rows, but 15 subtype texts, such as Circle, Popup and Widget, are general
    // names too and fall together in the set: 420 - 15 = 405.
    EXPECT_EQ(405u, texts.size());
}

TEST(PDFNames, TextsAndOrderAreExact) {
    EXPECT_EQ(kGeneralTexts, joined(kGeneral, std::size(kGeneral)));
    EXPECT_EQ(kSubtypeTexts, joined(kSubtypes, std::size(kSubtypes)));
}

TEST(PDFNames, OrderIsByteOrderWithV2BeforeV) {
    for (size_t i = 1; i < std::size(kGeneral); ++i) {
        const std::string a = kGeneral[i - 1].text, b = kGeneral[i].text;
        // A prefix is less than the longer text, so plain byte order would put V before V2. The
        // list has them the other way round, and only this neighbouring pair is passed over. For
        // the other pairs the strict comparison also rules out equal neighbours.
        if (a == "V2" && b == "V") continue;
        EXPECT_LT(a, b);
    }
    // The left side is made a std::string so that characters are compared and not two addresses.
    for (size_t i = 1; i < std::size(kSubtypes); ++i) EXPECT_LT(std::string(kSubtypes[i - 1].text), kSubtypes[i].text);
}

// Constants whose identifier cannot spell the text directly: the underscore stands for a dot in
// k1_3, for a hyphen in kBuilt_in and for itself in kfull_color.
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
    // Equal in value but two separate objects, so comparing addresses does not tell whether two
    // names are the same.
    EXPECT_EQ(PDFNames::kCircle, PDFNames::AnnotSubtype::kCircle);
    EXPECT_NE(&PDFNames::kCircle, &PDFNames::AnnotSubtype::kCircle);
}
