// Document metadata: copy descriptors, the independent copy, the document and
// page unpackers over small built files, output intents, optional content and
// its visibility for view, print and export, and the suite files.
#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>

#include <zlib.h>

#include "domclassids.h"
#include "domgroup.h"
#include "kplstream.h"
#include "kpltime.h"
#include "tulnpdfjob.h"
#include "tulnpdfobjectsource.h"
#include "metadataunpackers.h"
#include "page.h"
#include "optionalcontent.h"
#include "pdfcontentdetails.h"
#include "roottest.h"
#include "tulnio.h"
#include "tulnrenderer.h"

namespace TulnOrvo::test {
namespace {

// A file of numbered objects with a correct cross-reference table.
std::string buildPdf(const std::map<int, std::string>& objects, const std::string& trailer = "/Root 1 0 R") {
    // Map keys are the numbers used in "n 0 R" inside the object texts. They may have gaps, and
    // several tests use a number that has no entry to get a reference to a missing object. The
    // default trailer names object 1, so a file built without its own trailer must put its catalog
    // there.
    return KPL::test::pdfWithTable(objects, trailer);
}

// Callers pass the dictionary entries without the enclosing brackets. The data must already be in
// its encoded form: a Filter entry only describes it, nothing here applies it. So "616263" goes in
// together with /ASCIIHexDecode, and packed bytes together with /FlateDecode.
std::string streamObject(const std::string& entries, const std::string& data) {
    return KPL::test::pdfStream(entries, data);
}

// A file that cannot be opened gives an empty string and no error. For this reason each test that
// loads a profile asserts its size before building a document around it.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class MetadataTest : public RootTest {
protected:
    // Gives the first document of a file written to the scratch directory. The assembly goes into
    // m_assembly, so it lives on after the call, but the next open() replaces it. Using a name
    // again overwrites the earlier file, so tests that hold several documents at once pass
    // different names.
    KPL::shared_ptr<IDocument> open(const std::string& bytes, const std::string& name = "t.pdf") {
        const std::string path = scratch.sub(name);
        // The stream is a temporary that is destroyed at the end of this statement. That flushes
        // and closes the file before the input opens it by path; a named stream would still hold
        // unwritten bytes at that point.
        std::ofstream(path, std::ios::binary) << bytes;
        KPL::shared_ptr<IInput> input = IInput::create(root, eFormatPDF, nullptr);
        m_assembly = input->open(std::string_view(path));
        return m_assembly->getDocument(0);
    }
    // The assembly of the latest open(). A test that still needs an earlier one, for example to
    // write it out, must copy this pointer before it opens the next file.
    KPL::shared_ptr<IDocumentAssembly> m_assembly;
};

// --- Copy descriptors -----------------------------------------------------------------------

TEST(CopyDescriptor, KeyListsBecomeTrees) {
    CIndependentCopyDescriptor d;
    // A list is a run of keys, each closed by a semicolon. "+K;" opens a list for the values below
    // K and "-K;" closes it, "*" stands for any key and "@" for array elements. Leading spaces are
    // skipped but trailing ones belong to the key, so " x;" gives "x" while "Blank ;" gives "Blank
    // ".
    const char* list = "Dest;H;+BS;*;-BS;+Intent;  @;-Intent;+A;+S; x;-S;-A;Blank ;";
    CIndependentCopyDescriptor::parse(d, &list);
    // The parser moves the caller's pointer along the text, and after a complete list it rests on
    // the terminating zero.
    EXPECT_EQ(*list, '\0');
    EXPECT_TRUE(d.isIndependent("Dest"));
    EXPECT_TRUE(d.isIndependent("Blank "));
    EXPECT_FALSE(d.isIndependent("Blank"));
    EXPECT_FALSE(d.isIndependent("dest"));
    // Being independent and having a child are separate facts: "Dest;" marks the key but describes
    // nothing below it. A child exists for keys opened with "+", as for BS and Intent below.
    EXPECT_EQ(d.getChild("Dest"), nullptr);
    const IIndependentCopyDescriptor* bs = d.getChild("BS");
    ASSERT_NE(bs, nullptr);
    EXPECT_TRUE(bs->isIndependent("W"));
    EXPECT_EQ(bs->getChild("W"), nullptr);
    const IIndependentCopyDescriptor* intent = d.getChild("Intent");
    ASSERT_NE(intent, nullptr);
    EXPECT_TRUE(intent->isElementIndependent());
    EXPECT_EQ(intent->getElementChild(), nullptr);
    // "@" covers array elements and no keys, just as "*" in BS covers keys. Intent therefore
    // answers true for its elements and false for a key such as X.
    EXPECT_FALSE(intent->isIndependent("X"));
    const IIndependentCopyDescriptor* s = d.getChild("A") ? d.getChild("A")->getChild("S") : nullptr;
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(s->isIndependent("x"));

    // "**" makes the descriptor its own child for any key, so one object describes a graph of any
    // depth without growing. The list is also cached: asking twice for the same text gives the
    // same address, and the comparisons below rely on that.
    const IIndependentCopyDescriptor& all = CIndependentCopyDescriptor::forKeyList("**;");
    EXPECT_EQ(all.getChild("Anything"), &all);
    EXPECT_TRUE(all.isElementIndependent());
    EXPECT_EQ(&CIndependentCopyDescriptor::forKeyList("**;"), &all);

    CIndependentCopyDescriptor both;
    const char* starred = "**;+*;K;-*;";
    CIndependentCopyDescriptor::parse(both, &starred);
    ASSERT_NE(both.getChild("Z"), nullptr);
    // An explicit "+*" list takes precedence over the self reference that "**" sets up. Z
    // therefore leads to the small descriptor holding K and not back to the whole one.
    EXPECT_NE(both.getChild("Z"), &both);
    EXPECT_TRUE(both.getChild("Z")->isIndependent("K"));

    CIndependentCopyDescriptor top;
    // At the outermost level a closing key ends the parse at once, even though nothing opened B. A
    // has been read by then, and C is not looked at.
    const char* closing = "A;-B;C;";
    CIndependentCopyDescriptor::parse(top, &closing);
    EXPECT_TRUE(top.isIndependent("A"));
    EXPECT_FALSE(top.isIndependent("C"));

    CIndependentCopyDescriptor empty;
    const char* none = "";
    CIndependentCopyDescriptor::parse(empty, &none);
    EXPECT_FALSE(empty.isIndependent("A"));
}

TEST(CopyDescriptor, MalformedListsAreRefused) {
    // In order: a last key without its semicolon, a list closed under another name, a list left
    // open, the same key given both plain and with a list, and a closing key without its
    // semicolon.
    for (const char* bad : {"A;B", "+A;x;-B;", "+A;x;", "A;+A;x;-A;", "+A;x;-A"}) {
        SCOPED_TRACE(bad);
        CIndependentCopyDescriptor d;
        const char* p = bad;
        EXPECT_EQ(errorCodeOf([&] { CIndependentCopyDescriptor::parse(d, &p); }), KPL::KPL_ERR_UNDEFINED);
    }
    CIndependentCopyDescriptor d;
    // A null pointer to the list is an argument error and has its own code, distinct from the one
    // for bad text in the list.
    EXPECT_EQ(errorCodeOf([&] { CIndependentCopyDescriptor::parse(d, nullptr); }), KPL::KPL_ERR_BAD_ARGUMENTS);
}

// --- Unpacking over built files -------------------------------------------------------------

const char kPages[] = "<< /Type /Pages /Kids [3 0 R] /Count 1 >>";
// This text and kPages name each other by number, so a file that uses both must put the page tree
// at 2 and the page at 3. The page has neither Contents nor Resources.
const char kPage[] = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] >>";

TEST_F(MetadataTest, OutputIntentsAreReadWithTheirProfile) {
    const std::string profile = readFile(std::string(ORVO_SOURCE_DIR) + "/common/libcmm/profiles/builtin-cmyk.icc");
    ASSERT_GT(profile.size(), 128u);
    // The catalog's array mixes a reference with a direct dictionary, and the page names its whole
    // array through object 8, so both ways of storing intents are followed. Object 5 fills in the
    // text fields, while object 8 holds a checksum and a version of the wrong length.
    const std::string bytes = buildPdf({
        {1, "<< /Type /Catalog /Pages 2 0 R /OutputIntents [5 0 R 7 << /S /GTS_PDFX >>] >>"},
        {2, kPages},
        {3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] /OutputIntents 8 0 R >>"},
        {5, "<< /Type /OutputIntent /S /GTS_PDFX /OutputCondition (Coated) /OutputConditionIdentifier (FOGRA39) "
            "/RegistryName (http://www.color.org) /Info <FEFF00480069> /DestOutputProfile 6 0 R "
            "/DestOutputProfileRef << /CheckSum (0123456789abcdef) /ICCVersion <04200000> /ProfileCS (CMYK) "
            "/ColorantTable [/Cyan 3 /Magenta] >> >>"},
        {6, streamObject("/N 4", profile)},
        {8, "[<< /S /GTS_PDFA1 /DestOutputProfileRef << /CheckSum (short) /ICCVersion <0420000000> >> >>]"},
    });
    KPL::shared_ptr<IDocument> doc = open(bytes);
    const auto intents = doc->getOutputIntents();
    ASSERT_EQ(intents.size(), 2u);
    const auto& a = intents[0];
    EXPECT_EQ(std::string(a->getSubtype()), "GTS_PDFX");
    EXPECT_EQ(std::string(a->getOutputCondition()), "Coated");
    EXPECT_EQ(std::string(a->getOutputConditionIdentifier()), "FOGRA39");
    EXPECT_EQ(std::string(a->getRegistryName()), "http://www.color.org");
    // The string starts with the UTF-16 mark FEFF. The units after it are 0048 and 0069, that is
    // "H" and "i", so the text was decoded and not passed on as raw bytes.
    EXPECT_EQ(std::string(a->getInfo()), "Hi");
    EXPECT_EQ(std::string(a->getCheckSum()), "0123456789abcdef");
    // The four bytes 04 20 00 00 are read with the highest first: 4 shifted by 24 plus 32 shifted
    // by 16, which is 0x04200000.
    EXPECT_EQ(a->getICCVersion(), (4u << 24) + (32u << 16));
    EXPECT_EQ(std::string(a->getProfileCS()), "CMYK");
    // The table in the file has three elements, /Cyan 3 /Magenta. The number is dropped and the
    // names close up, so Magenta ends at index 1.
    ASSERT_EQ(a->getColorantTable().size(), 2u);
    EXPECT_EQ(std::string(a->getColorantTable()[1]), "Magenta");
    ASSERT_TRUE(a->getDestOutputProfile());
    EXPECT_EQ(std::string(intents[1]->getSubtype()), "GTS_PDFX");
    EXPECT_FALSE(intents[1]->getDestOutputProfile());

    KPL::shared_ptr<IPage> page = doc->getPage(0);
    // Intents of a single page are kept in the page-level metadata of CPage, which the IPage
    // pointer does not offer here, hence the cast.
    const auto pageIntents = dynamic_cast<CPage*>(page.get())->getPageLevelMetadata()->outputIntents;
    ASSERT_EQ(pageIntents.size(), 1u);
    EXPECT_EQ(std::string(pageIntents[0]->getSubtype()), "GTS_PDFA1");
    // "short" has 5 bytes where a checksum has 16, and the version has 5 bytes where 4 are needed.
    // Each bad value falls back to empty or zero on its own, and the intent around it is kept.
    EXPECT_EQ(std::string(pageIntents[0]->getCheckSum()), "");
    EXPECT_EQ(pageIntents[0]->getICCVersion(), 0u);
}

TEST_F(MetadataTest, ACompressedProfileIsReadDecoded) {
    const std::string profile = readFile(std::string(ORVO_SOURCE_DIR) + "/common/libcmm/profiles/builtin-cmyk.icc");
    ASSERT_GT(profile.size(), 128u);
    uLongf size = compressBound(uLong(profile.size()));
    std::string packed(size, '\0');
    ASSERT_EQ(compress(reinterpret_cast<Bytef*>(packed.data()), &size,
                       reinterpret_cast<const Bytef*>(profile.data()), uLong(profile.size())),
              Z_OK);
    // compressBound gives only an upper limit, and compress writes the true length back into size.
    // Without this cut the stream object would carry a tail of zero bytes after the compressed
    // data.
    packed.resize(size);
    KPL::shared_ptr<IDocument> doc = open(buildPdf({
        {1, "<< /Type /Catalog /Pages 2 0 R /OutputIntents [<< /S /GTS_PDFX /DestOutputProfile 5 0 R >>] >>"},
        {2, kPages},
        {3, kPage},
        {5, streamObject("/N 4 /Filter /FlateDecode", packed)},
    }));
    const auto intents = doc->getOutputIntents();
    ASSERT_EQ(intents.size(), 1u);
    ASSERT_TRUE(intents[0]->getDestOutputProfile());
    // The signature comes from the profile's header, so it can match only when the stream was
    // inflated before it was read as a profile. A test for a non-null pointer alone would prove
    // less.
    EXPECT_EQ(intents[0]->getDestOutputProfile()->getColorSpaceSignature(), 0x434D594Bu);  // 'CMYK'
}

// Optional content without its default configuration cannot be used: the
// document is read without it, with its pages and its other metadata.
TEST_F(MetadataTest, InvalidOptionalContentIsLeftOut) {
    KPL::shared_ptr<IDocument> doc = open(buildPdf({
        {1, "<< /Type /Catalog /Pages 2 0 R /OCProperties << /OCGs [10 0 R] >> /OutputIntents [9 0 R] >>"},
        {2, kPages},
        {3, kPage},
        {9, "<< /Type /OutputIntent /S /GTS_PDFX /OutputConditionIdentifier (x) >>"},
        {10, "<< /Type /OCG /Name (g) >>"},
    }));
    EXPECT_FALSE(doc->getOptionalContent());
    EXPECT_EQ(doc->getOutputIntents().size(), 1u);
    EXPECT_TRUE(doc->getPage(0)->getContent());
}

TEST_F(MetadataTest, ADocumentWithoutIntentsOrLayersHasNone) {
    // The 9 here is a plain integer, not a reference, which would be written "9 0 R". A value of
    // the wrong type counts as no output intents and raises no error.
    KPL::shared_ptr<IDocument> doc = open(buildPdf({{1, "<< /Type /Catalog /Pages 2 0 R /OutputIntents 9 >>"},
                                                    {2, kPages},
                                                    {3, kPage}}));
    EXPECT_TRUE(doc->getOutputIntents().empty());
    EXPECT_FALSE(doc->getOptionalContent());
    EXPECT_TRUE(doc->getPage(0));
}

// Navigation data that names objects the file lacks is left out; the pages
// and the rest of the document metadata are still read.
TEST_F(MetadataTest, CatalogEntriesNamingMissingObjectsAreLeftOut) {
    // Objects 40 to 42 exist in none of these files. In the last row group 10 does exist, so the
    // optional content must survive with the missing group and the missing configuration passed
    // over, while the other rows have no layers at all.
    struct Case {
        const char* entries;
        bool layers;
    } cases[] = {
        {"/Dests << /a 40 0 R /b [3 0 R /Fit] >>", false},
        {"/Threads 40 0 R", false},
        {"/PageLabels 40 0 R", false},
        {"/Names << /EmbeddedFiles 40 0 R >>", false},
        {"/Outlines 40 0 R /AcroForm 41 0 R /StructTreeRoot 42 0 R", false},
        {"/OCProperties << /OCGs [40 0 R 10 0 R] /D << /ON [40 0 R] /OFF [10 0 R] >> /Configs [41 0 R] >>", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entries);
        KPL::shared_ptr<IDocument> doc = open(buildPdf({{1, "<< /Type /Catalog /Pages 2 0 R " + std::string(c.entries) +
                                                                " /OutputIntents [9 0 R] >>"},
                                                        {2, kPages},
                                                        {3, kPage},
                                                        {9, "<< /Type /OutputIntent /S /GTS_PDFX /OutputConditionIdentifier (x) >>"},
                                                        {10, "<< /Type /OCG /Name (g) >>"}}));
        // errorCodeOf gives 0 when nothing was thrown. It is an assertion because the calls after
        // it are unguarded: a document that fails here would throw from them as well and hide
        // which entry was the cause.
        ASSERT_EQ(errorCodeOf([&] { doc->getOutputIntents(); }), 0);
        EXPECT_EQ(doc->getOutputIntents().size(), 1u);
        EXPECT_EQ(bool(doc->getOptionalContent()), c.layers);
        EXPECT_TRUE(doc->getPage(0));
    }
}

// Groups 10-17 and a default configuration with usage applications.
std::string layeredFile(const std::string& extraCatalog = "") {
    // Object 20 is both the default configuration and the first of Configs. Its usage applications
    // cover print for 14 and 15, export for 16 and view for 17. Group 13 has the intent Design,
    // which a configuration without an Intent entry does not take part in. Text in extraCatalog
    // lands inside the catalog, after OCProperties.
    return buildPdf({
        {1, "<< /Type /Catalog /Pages 2 0 R /OCProperties << /OCGs [10 0 R 11 0 R 12 0 R 13 0 R 14 0 R 15 0 R "
            "16 0 R 17 0 R] /D 20 0 R /Configs [20 0 R 21 0 R] >>" + extraCatalog + " >>"},
        {2, kPages},
        {3, kPage},
        {10, "<< /Type /OCG /Name (on) >>"},
        {11, "<< /Type /OCG /Name (off) >>"},
        {12, "<< /Type /OCG /Name (unlisted) >>"},
        {13, "<< /Type /OCG /Name (design) /Intent /Design >>"},
        {14, "<< /Type /OCG /Name (screen only) /Usage 30 0 R >>"},
        {15, "<< /Type /OCG /Name (print only) /Usage << /Print << /PrintState /ON >> >> >>"},
        {16, "<< /Type /OCG /Name (no export) /Usage << /Export << /ExportState /OFF >> >> >>"},
        {17, "<< /Type /OCG /Name (foreign) /Usage << /Language << /Lang (xx) >> >> >>"},
        {20, "<< /Name (default) /BaseState /OFF /ON [10 0 R 14 0 R 16 0 R 17 0 R] /OFF [11 0 R] "
             "/Order [10 0 R [(sub) 11 0 R]] /AS [31 0 R << /Event /Export /OCGs [16 0 R] /Category [/Export] >> "
             "<< /Event /View /OCGs [17 0 R] /Category [/Language] >>] >>"},
        {21, "<< /Name (other) /BaseState /ON >>"},
        {30, "<< /Print << /PrintState /OFF >> >>"},
        {31, "<< /Event /Print /OCGs [14 0 R 15 0 R] /Category [/Print] >>"},
    });
}

TEST_F(MetadataTest, GroupVisibilityForEveryEvent) {
    KPL::shared_ptr<IDocument> doc = open(layeredFile());
    KPL::shared_ptr<IOptionalContent> oc = doc->getOptionalContent();
    ASSERT_TRUE(oc);
    ASSERT_EQ(oc->getGroupIds().size(), 8u);
    // Events are passed as numbers: 0 none, 1 view, 2 print, 3 export. Event 0 takes the base
    // state and the lists alone; the others also take the usage applications. Group 14 is in ON,
    // so 0 and 1 show it, but application 31 reads its PrintState OFF and 2 hides it. Group 15 is
    // the reverse: hidden by the base state, shown for print by PrintState ON.
    struct Case {
        int group;
        bool none, view, print, exportEvent;
    } cases[] = {
        {10, true, true, true, true},     // in ON
        {11, false, false, false, false}, // BaseState OFF: OFF is not consulted, the group stays off
        {12, false, false, false, false}, // unlisted under BaseState OFF
        {13, true, true, true, true},     // an intent the configuration does not have: ignored, shown
        {14, true, true, false, true},    // its usage turns it off for print
        {15, false, false, true, false},  // off, but its print usage turns it on for print
        {16, true, true, true, false},    // off for export only
        {17, true, false, false, false},  // Language not preferred: off for view, and print and export follow view
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.group);
        const PDFReferenceId r{c.group, 0};
        EXPECT_TRUE(oc->hasGroup(r));
        EXPECT_EQ(oc->isGroupVisible(r, 0), c.none);
        EXPECT_EQ(oc->isGroupVisible(r, 1), c.view);
        EXPECT_EQ(oc->isGroupVisible(r, 2), c.print);
        EXPECT_EQ(oc->isGroupVisible(r, 3), c.exportEvent);
    }
    // Ignored is not the same as shown, although isGroupVisible answers true for both. Memberships
    // pass over an ignored group when they apply their policy, so the two questions are asked
    // separately.
    EXPECT_TRUE(oc->isGroupIgnored({13, 0}, 1));
    EXPECT_FALSE(oc->isGroupIgnored({10, 0}, 1));
    EXPECT_FALSE(oc->hasGroup({99, 0}));
    // An unknown group is an error here and not a hidden group. hasGroup is the call that answers
    // for any id without throwing.
    EXPECT_EQ(errorCodeOf([&] { oc->isGroupVisible({99, 0}, 1); }), KPL::KPL_ERR_OPTIONAL_CONTENT_GROUP_NOT_FOUND);
}

// BaseState and the ON/OFF lists, one configuration per row.
TEST_F(MetadataTest, BaseStatesAndLists) {
    // Group 10 has no Intent of its own and so counts as View. Without BaseState the base is ON:
    // the row with only OFF hides the group and the empty row shows it. Under Unchanged the group
    // stands in both lists and comes out shown, so ON outweighs OFF there. An Intent array without
    // a single name is treated like an empty one.
    struct Case {
        const char* configuration;
        bool visible;
    } cases[] = {
        {"/BaseState /OFF /ON [10 0 R]", true},
        {"/BaseState /Unchanged /ON [10 0 R] /OFF [10 0 R]", true},
        {"/BaseState /ON /ON [] /OFF [10 0 R]", false},
        {"/BaseState /OFF /OFF [10 0 R]", false},
        {"/OFF [10 0 R]", false},
        {"", true},
        {"/Intent /Design /OFF [10 0 R]", true},  // the group's View intent is not active: ignored
        {"/Intent [/Design /View] /OFF [10 0 R]", false},
        {"/Intent /All /OFF [10 0 R]", false},
        {"/Intent [] /OFF [10 0 R]", false},  // an empty Intent is the default View: OFF applies
        {"/Intent [1 (x)] /OFF [10 0 R]", false},
    };
    // Gives each row a file of its own. m_assembly still holds the previous row's assembly while
    // the next file is being written, and that one's file must stay as it is.
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.configuration);
        KPL::shared_ptr<IDocument> doc = open(
            buildPdf({{1, "<< /Type /Catalog /Pages 2 0 R /OCProperties << /OCGs [10 0 R] /D << " +
                              std::string(c.configuration) + " >> >> >>"},
                      {2, kPages},
                      {3, kPage},
                      {10, "<< /Type /OCG /Name (g) >>"}}),
            "base" + std::to_string(n++) + ".pdf");
        KPL::shared_ptr<IOptionalContent> oc = doc->getOptionalContent();
        ASSERT_TRUE(oc);
        EXPECT_EQ(oc->isGroupVisible({10, 0}, 1), c.visible);
    }
}

// A page inserted from another document brings that document's groups: every
// group of both documents is kept, with its state; a document without layers
// gets a copy of the source's, not the source's own object.
TEST_F(MetadataTest, InsertingAPageMergesTheSourcesLayers) {
    // The numbers 50 and 51 do not clash with the target's 10 and 11, so this test covers a plain
    // merge. Groups sharing a number are covered by the next test.
    const std::string other = buildPdf({
        {1, "<< /Type /Catalog /Pages 2 0 R /OCProperties << /OCGs [50 0 R 51 0 R] /D << /OFF [51 0 R] >> >> >>"},
        {2, kPages},
        {3, kPage},
        {50, "<< /Type /OCG /Name (theirs on) >>"},
        {51, "<< /Type /OCG /Name (theirs off) >>"},
    });
    KPL::shared_ptr<IDocument> target = open(
        buildPdf({{1, "<< /Type /Catalog /Pages 2 0 R /OCProperties << /OCGs [10 0 R 11 0 R] /D << /OFF [11 0 R] >> >> >>"},
                  {2, kPages},
                  {3, kPage},
                  {10, "<< /Type /OCG /Name (on) >>"},
                  {11, "<< /Type /OCG /Name (off) >>"}}),
        "merge-target.pdf");
    KPL::shared_ptr<IDocument> source = open(other, "merge-source.pdf");
    KPL::shared_ptr<IOptionalContent> oc = target->getOptionalContent();
    ASSERT_TRUE(oc);
    target->appendPage(source->getPage(0), source);
    // The merge fills the object the target already had. A caller that fetched the optional
    // content before the insertion, as this test did, sees the new groups through its old pointer.
    EXPECT_EQ(target->getOptionalContent().get(), oc.get());
    ASSERT_EQ(oc->getGroupIds().size(), 4u);
    std::map<std::string, bool> shown;
    // States are collected by name because names identify the groups here without relying on
    // numbers or order after the merge. The four names differ, so no entry overwrites another.
    for (const auto& g : oc->getGroups()) shown[std::string(g->getName())] = oc->isGroupVisible(g, eEventView, nullptr);
    EXPECT_TRUE(shown.count("on") && shown["on"]);
    EXPECT_TRUE(shown.count("off") && !shown["off"]);
    EXPECT_TRUE(shown.count("theirs on") && shown["theirs on"]);
    EXPECT_TRUE(shown.count("theirs off") && !shown["theirs off"]);
    // The same page again adds nothing.
    target->appendPage(source->getPage(0), source);
    EXPECT_EQ(oc->getGroupIds().size(), 4u);

    KPL::shared_ptr<IDocument> plain = open(buildPdf({{1, "<< /Type /Catalog /Pages 2 0 R >>"}, {2, kPages}, {3, kPage}}),
                                            "merge-plain.pdf");
    ASSERT_FALSE(plain->getOptionalContent());
    plain->appendPage(source->getPage(0), source);
    ASSERT_TRUE(plain->getOptionalContent());
    EXPECT_NE(plain->getOptionalContent().get(), source->getOptionalContent().get());
    EXPECT_EQ(plain->getOptionalContent()->getGroupIds().size(), 2u);
}

// Two documents whose groups share an object number: the page brought over
// keeps its own document's group, both drawn under the target's optional
// content, and the target's own page keeps the target's.
TEST_F(MetadataTest, AnInsertedPageFollowsItsOwnGroupOfASharedNumber) {
    // The page paints its whole area red inside marked content bound to the property L. L names
    // either group 10 itself or object 5, a membership whose expression contains just that group.
    // The state of the group therefore decides the colour of every point of the page.
    auto file = [](bool on, const std::string& properties) {
        return buildPdf({{1, "<< /Type /Catalog /Pages 2 0 R /OCProperties << /OCGs [10 0 R] /D << " +
                                 std::string(on ? "/ON [10 0 R]" : "/OFF [10 0 R]") + " >> >> >>"},
                         {2, kPages},
                         {3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] /Contents 4 0 R "
                             "/Resources << /Properties << /L " + properties + " >> >> >>"},
                         {4, streamObject("", "1 0 0 rg /OC /L BDC 0 0 100 100 re f EMC")},
                         {5, "<< /Type /OCMD /VE [/And 10 0 R] >>"},
                         {10, "<< /Type /OCG /Name (layer) >>"}});
    };
    const KPL::shared_ptr<ITulnRenderer> renderer = ITulnRenderer::create(root, nullptr);
    // Tells whether the red square was drawn, by looking at one pixel near the middle of a 20 by
    // 20 RGB image with 60 bytes a row. A low green value means red, so shown; a high one means
    // the white page, so hidden.
    auto drawn = [&](const KPL::shared_ptr<IPage>& page, const KPL::shared_ptr<IOptionalContent>& oc) {
        std::vector<uint8_t> px(20 * 20 * 3, 0);
        renderer->renderPageToFrameBuffer(page->getContent(), KPL::RectTmpl<double>(0, 0, -1, -1), px.data(), 60,
                                          nullptr, 20, 20, oc, eEventView);
        const uint8_t* p = &px[(10 * 20 + 10) * 3];
        // The buffer starts as black, which fits neither case. A render that wrote nothing is
        // therefore reported as a failure and not taken for a hidden layer.
        EXPECT_TRUE((p[0] > 200 && p[1] < 60) || (p[0] == 255 && p[1] == 255)) << int(p[0]) << "," << int(p[1]);
        return p[1] < 60;
    };
    // In each row the two documents have opposite states. If a page followed the other document's
    // group of the same number, at least one of the two drawings would come out wrong.
    struct Case {
        bool targetOn, sourceOn;
        const char* sourceMarking;  // the source page's /OC: the group or a membership naming it
        bool contentBeforeInsert;
    } cases[] = {
        {true, false, "10 0 R", false},
        {false, true, "10 0 R", false},
        {true, false, "5 0 R", false},
        {false, true, "5 0 R", true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(n);
        KPL::shared_ptr<IDocument> target = open(file(c.targetOn, "10 0 R"), "shared-a" + std::to_string(n) + ".pdf");
        // The next open() replaces m_assembly with the source's assembly. This copy keeps the
        // target's, which is the one written to a file further down.
        KPL::shared_ptr<IDocumentAssembly> keep = m_assembly;
        KPL::shared_ptr<IDocument> source =
            open(file(c.sourceOn, c.sourceMarking), "shared-b" + std::to_string(n++) + ".pdf");
        KPL::shared_ptr<IPage> page = source->getPage(0);
        // Covers the order in which the page's content has been asked for before the page changes
        // documents. In the other rows the test itself does not ask for it until the page is drawn
        // in the target.
        if (c.contentBeforeInsert) page->getContent();
        KPL::shared_ptr<IOptionalContent> oc = target->getOptionalContent();
        ASSERT_TRUE(oc);
        target->appendPage(page, source);
        // Both groups are held: they are different objects of the same number.
        ASSERT_EQ(oc->getGroups().size(), 2u);
        EXPECT_EQ(drawn(target->getPage(0), oc), c.targetOn);
        EXPECT_EQ(drawn(target->getPage(1), oc), c.sourceOn);
        // Content made a member of either group follows that group.
        for (uint32_t g = 0; g < 2; ++g) {
            // Index 0 is the target's own group and index 1 the one that came with the page. The
            // group object itself is attached, since the id, number 10 in both, could not tell
            // them apart.
            const auto node = KPL::IDOMGroup::create(f(), KPL::CTransformMatrix<double>(1, 0, 0, 1, 0, 0), nullptr);
            oc->attachGroupToNode(node, oc->getGroups()[g]);
            const IOptionalContentDetails* m = node->getOptionalContentDetails().get();
            ASSERT_TRUE(m);
            EXPECT_EQ(m->isVisible(eEventView, oc.get()), g == 0 ? c.targetOn : c.sourceOn);
        }
        // Each page answers to its own group when both are switched.
        oc->setGroupVisibility(oc->getGroups()[0], !c.targetOn);
        oc->setGroupVisibility(oc->getGroups()[1], !c.sourceOn);
        // With the target on and the source off, the pages go from red and white to white and red.
        // Each must change on its own; a lookup by number would give both the same answer.
        EXPECT_EQ(drawn(target->getPage(0), oc), !c.targetOn);
        EXPECT_EQ(drawn(target->getPage(1), oc), !c.sourceOn);
        // The source document still draws its page by its own group.
        EXPECT_EQ(drawn(source->getPage(0), source->getOptionalContent()), c.sourceOn);
        // Written and read again, each page keeps its group.
        const std::string written = scratch.sub("shared-merged" + std::to_string(n) + ".pdf");
        IOutput::create(root, eFormatPDF, nullptr)->writeAssemblyToFile(keep, std::string_view(written));
        KPL::shared_ptr<IDocument> back = IInput::create(root, eFormatPDF, nullptr)
                                              ->open(std::string_view(written))->getDocument(0);
        KPL::shared_ptr<IDocumentAssembly> backAssembly = m_assembly;
        ASSERT_EQ(back->getNumPages(), 2u);
        ASSERT_TRUE(back->getOptionalContent());
        EXPECT_EQ(back->getOptionalContent()->getGroups().size(), 2u);
        // The file was written after both groups were switched, so the states read back are the
        // switched ones. The written configuration has to carry the current states and not those
        // of the two files first opened.
        EXPECT_EQ(drawn(back->getPage(0), back->getOptionalContent()), !c.targetOn);
        EXPECT_EQ(drawn(back->getPage(1), back->getOptionalContent()), !c.sourceOn);
    }
}

TEST_F(MetadataTest, MembershipsAndVisibilityExpressions) {
    KPL::shared_ptr<IDocument> doc = open(layeredFile());
    KPL::shared_ptr<IOptionalContent> oc = doc->getOptionalContent();
    ASSERT_TRUE(oc);
    KPL::IKPLClassFactory* factory = f();
    auto ref = [](int n) { return IPDFReference::create(PDFReferenceId{n, 0}); };
    auto name = [&](const char* t) { return IPDFName::create(factory, t); };
    auto array = [&](std::initializer_list<KPL::shared_ptr<IPDFObject>> items) {
        KPL::shared_ptr<IPDFArray> a = IPDFArray::create(0, false);
        for (const auto& i : items) a->append(i);
        return a;
    };
    const auto groupDict = IPDFDictionary::create(factory, 1);
    groupDict->put("Type", name("OCG"));
    // Every reference resolves to the same dictionary, whose Type is OCG. The dictionary only says
    // that the target is a group; which group it is must come from the reference's number, looked
    // up in the optional content.
    auto resolve = [&](const KPL::shared_ptr<IPDFObject>& o) -> KPL::shared_ptr<IPDFObject> {
        return o && o->getType() == ePDFReference ? groupDict : o;
    };
    // Builds a membership with just the entries given. A null argument leaves its key out
    // altogether, which is how the rows without P, OCGs or VE are made.
    auto ocmd = [&](const KPL::shared_ptr<IPDFObject>& groups, const char* policy,
                    const KPL::shared_ptr<IPDFObject>& ve) {
        auto d = IPDFDictionary::create(factory, 4);
        d->put("Type", name("OCMD"));
        if (groups) d->put("OCGs", groups);
        if (policy) d->put("P", name(policy));
        if (ve) d->put("VE", ve);
        return d;
    };
    struct Case {
        const char* what;
        KPL::shared_ptr<IPDFObject> entry;
        bool view, print;
    };
    // For view, 10 and 14 are shown, 11, 12 and 15 hidden, and 13 is ignored; for print, 14 and 15
    // change places. The nested row gives (14 or 11) and not 12: true and true for view, but false
    // for print, where 14 is off. With nothing left to judge, as when just 13 is named, the
    // membership shows, and Not does not turn that around.
    const Case cases[] = {
        {"AllOn on+off", ocmd(array({ref(10), ref(11)}), "AllOn", nullptr), false, false},
        {"AnyOn on+off", ocmd(array({ref(10), ref(11)}), "AnyOn", nullptr), true, true},
        {"no P is AnyOn", ocmd(array({ref(11), ref(10)}), nullptr, nullptr), true, true},
        {"AnyOff on+off", ocmd(array({ref(10), ref(11)}), "AnyOff", nullptr), true, true},
        {"AllOff on+off", ocmd(array({ref(10), ref(11)}), "AllOff", nullptr), false, false},
        {"AllOff off", ocmd(ref(11), "AllOff", nullptr), true, true},
        {"AnyOff on+ignored", ocmd(array({ref(10), ref(13)}), "AnyOff", nullptr), false, false},
        {"AnyOff ignored only", ocmd(array({ref(13)}), "AnyOff", nullptr), true, true},
        {"AnyOn screen-only", ocmd(array({ref(14)}), "AnyOn", nullptr), true, false},
        {"AllOff print-only", ocmd(array({ref(15)}), "AllOff", nullptr), true, false},
        {"no groups", ocmd(nullptr, nullptr, nullptr), true, true},
        {"VE And", ocmd(nullptr, nullptr, array({name("And"), ref(10), array({name("Not"), ref(11)})})), true, true},
        {"VE Or", ocmd(nullptr, nullptr, array({name("Or"), ref(11), array({name("Not"), ref(10)})})), false, false},
        {"VE decides over OCGs", ocmd(array({ref(11)}), "AllOn", array({name("Or"), ref(10)})), true, true},
        {"VE Not of ignored", ocmd(nullptr, nullptr, array({name("Not"), ref(13)})), true, true},
        {"VE And hidden+undetermined", ocmd(nullptr, nullptr, array({name("And"), ref(11), ref(13)})), false, false},
        {"VE nested print", ocmd(nullptr, nullptr,
                                 array({name("And"), array({name("Or"), ref(14), ref(11)}), array({name("Not"),
                                                                                                   ref(12)})})),
         true, false},
        {"the group itself", ref(14), true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The optional content is handed over at creation so that the result for each event can be
        // worked out then. Later calls with a null optional content answer from those stored
        // results.
        KPL::shared_ptr<IOptionalContentDetails> m = IOptionalContentDetails::fromPDF(root, c.entry, resolve, oc.get());
        EXPECT_EQ(m->isVisible(1, oc.get()), c.view);
        EXPECT_EQ(m->isVisible(2, oc.get()), c.print);
        // The results cached at creation agree.
        EXPECT_EQ(m->isVisible(1, nullptr), c.view);
        EXPECT_EQ(m->isVisible(2, nullptr), c.print);
    }
    // Made without optional content, a membership shows for every event; it
    // names its group by number alone, which no document's group answers.
    KPL::shared_ptr<IOptionalContentDetails> blind =
        IOptionalContentDetails::fromPDF(root, ocmd(ref(11), "AllOn", nullptr), resolve, nullptr);
    EXPECT_TRUE(blind->isVisible(1, nullptr));
    EXPECT_EQ(errorCodeOf([&] { blind->isVisible(1, oc.get()); }), KPL::KPL_ERR_OPTIONAL_CONTENT_GROUP_NOT_FOUND);
    // Events run from 0 to 3, so 4 is the first number out of range. It is refused even when there
    // is no optional content to consult.
    EXPECT_EQ(errorCodeOf([&] { blind->isVisible(4, nullptr); }), KPL::KPL_ERR_BAD_ARGUMENTS);
    // A group the optional content does not hold fails at creation.
    EXPECT_EQ(errorCodeOf([&] { IOptionalContentDetails::fromPDF(root, ocmd(ref(99), nullptr, nullptr), resolve, oc.get()); }),
              KPL::KPL_ERR_OPTIONAL_CONTENT_GROUP_NOT_FOUND);
    // Files nest expressions: too deep is refused, not followed.
    KPL::shared_ptr<IPDFObject> deep = ref(10);
    // Each pass wraps the previous expression in another Not, 70 levels around group 10. The
    // number is even, so an evaluation that went all the way would end at the plain state of the
    // group; the error can come only from the depth.
    for (int i = 0; i < 70; ++i) deep = array({name("Not"), deep});
    EXPECT_EQ(errorCodeOf([&] { IOptionalContentDetails::fromPDF(root, ocmd(nullptr, nullptr, deep), resolve, oc.get()); }),
              KPL::KPL_ERR_UNDEFINED);
    // In order: Not with two operands where it takes one, an operator that does not exist, and an
    // array without even an operator. An invalid expression fails the creation and is not replaced
    // by the policy or by a default.
    for (const auto& bad : {array({name("Not"), ref(10), ref(11)}), array({name("Xor"), ref(10)}), array({})}) {
        EXPECT_EQ(errorCodeOf([&] { IOptionalContentDetails::fromPDF(root, ocmd(nullptr, nullptr, bad), resolve, oc.get()); }),
                  KPL::KPL_ERR_UNDEFINED);
    }
}

TEST_F(MetadataTest, OptionalContentThatCannotBeReadIsLeftOut) {
    struct Case {
        const char* ocProperties;
        bool present;
    } cases[] = {
        {"/OCProperties << /OCGs [10 0 R] >>", false},                        // no D
        {"/OCProperties << /OCGs 7 /D << >> >>", true},                       // OCGs of the wrong type dropped
        {"/OCProperties << /D << /ON [10 0 R] >> /Private 10 0 R >>", true},  // no OCGs: no groups
    };
    int n = 0;
    // The try block encloses the body for one row. An unexpected error is recorded with the row's
    // text and the remaining rows still run.
    for (const Case& c : cases) try {
        SCOPED_TRACE(c.ocProperties);
        KPL::shared_ptr<IDocument> doc =
            open(buildPdf({{1, "<< /Type /Catalog /Pages 2 0 R " + std::string(c.ocProperties) + " >>"},
                           {2, kPages},
                           {3, kPage},
                           {10, "<< /Type /OCG /Name (g) >>"}}),
                 "bad" + std::to_string(n++) + ".pdf");
        KPL::shared_ptr<IOptionalContent> oc = doc->getOptionalContent();
        EXPECT_EQ(bool(oc), c.present);
        if (oc) {
            EXPECT_TRUE(oc->getGroupIds().empty());
        }
    } catch (const KPL::IKPLError& e) {
        ADD_FAILURE() << c.ocProperties << ": " << e.what();
    }
    // An OCGs element that is no reference ends the document's reading.
    KPL::shared_ptr<IDocument> doc = open(
        buildPdf({{1, "<< /Type /Catalog /Pages 2 0 R /OCProperties << /OCGs [<< /Type /OCG >>] /D << >> >> >>"},
                  {2, kPages},
                  {3, kPage}}),
        "direct.pdf");
    // Opening the file succeeds; the error comes when the optional content is asked for. This
    // differs from the rows above, where unusable values are dropped quietly.
    EXPECT_EQ(errorCodeOf([&] { doc->getOptionalContent(); }), KPL::KPL_ERR_UNDEFINED);
}

// --- The independent copy over a real job ---------------------------------------------------

class CopyTest : public MetadataTest {
protected:
    // The document unpacker over a job begun on the bytes.
    std::unique_ptr<CDocumentObjectUnpacker> unpack(const std::string& bytes) {
        // The bytes are kept in a member so that the memory handed to createFromMemory outlives
        // this call, as the job does. A view of the argument would dangle once the caller's
        // temporary is gone.
        m_bytes = bytes;
        KPL::shared_ptr<KPL::IKPLObject> object;
        EXPECT_TRUE(f()->createInstance(object, IPDFInputJob::classID, nullptr));
        m_job = KPL::dynamicCast<IPDFInputJob>(object);
        IPDFInputJob::Settings settings;
        settings.stream = KPL::dynamicCast<KPL::IRAInputStream>(
            KPL::IInputStream::createFromMemory(f(), m_bytes.data(), int32_t(m_bytes.size()), false, false));
        // The same number goes to the unpacker below. It comes back in far references that point
        // to objects of the opened document, which is how a test tells them from references to a
        // store.
        settings.sourceId = 77;
        m_job->begin(settings);
        auto source = CTulnPdfObjectSource::create(root, nullptr, m_job, m_job->getPageCount());
        auto catalog = KPL::createInstance<KPL::IDOMCatalog>(f(), KPL::DOMClassID::CDOMCatalog);
        // The stores are filled by the time the constructor returns, so tests read catalogStore
        // and its neighbours directly. The same object can then still unpack single file
        // specifications on request.
        return std::make_unique<CDocumentObjectUnpacker>(root, nullptr, source, catalog, 77);
    }
    ~CopyTest() override {
        // The job ends here and not in unpack(), because the unpacker goes on reading from it
        // during the test. The unpacker is a local of the test body and is gone before the fixture
        // is destroyed. A test that never called unpack() has no job to end.
        if (m_job) m_job->end();
    }
    // A stream counts as a dictionary too, since its entries are what the tests look at. A null
    // pointer or an object of another type gives null, so callers assert the result before using
    // it.
    static KPL::shared_ptr<IPDFDictionary> dict(const KPL::shared_ptr<IPDFObject>& o) {
        return o && (o->getType() == ePDFDictionary || o->getType() == ePDFStream) ? KPL::dynamicCast<IPDFDictionary>(o)
                                                                                    : nullptr;
    }
    static KPL::shared_ptr<IPDFObject> ref(int n) { return IPDFReference::create(PDFReferenceId{n, 0}); }
    // Reads the number from a near or a far reference alike. Anything else gives -1, which no
    // object has, so a comparison fails cleanly. Where the kind of reference matters, the test
    // checks getType as well.
    static int numberOf(const KPL::shared_ptr<IPDFObject>& o) {
        if (o && o->getType() == ePDFReference) return KPL::dynamicCast<IPDFReference>(o)->getObjectNumber();
        if (o && o->getType() == ePDFFarReference)
            return KPL::dynamicCast<IPDFFarReference>(o)->getFarReference().objectNumber;
        return -1;
    }

    std::string m_bytes;
    // Null until unpack() has run. Tests also use it to fetch an object directly, in order to pass
    // a dictionary where others pass a reference.
    KPL::shared_ptr<IPDFInputJob> m_job;
};

TEST_F(CopyTest, ACycleIsCopiedOnceAndPagesStayWithTheDocument) try {
    // Object 5 names itself and 6, while 6 names both again, at several depths of arrays and
    // dictionaries. Object 9 is named but absent. The page is reached both directly and through
    // the annotation's P.
    auto u = unpack(buildPdf({
        {1, "<< /Type /Catalog /Pages 2 0 R /Extra 5 0 R /Num 7 0 R /Pg 3 0 R /Missing 9 0 R /Ann 8 0 R >>"},
        {2, kPages},
        {3, kPage},
        {5, "<< /Next 6 0 R /Me 5 0 R >>"},
        {6, "<< /Back 5 0 R /Arr [5 0 R 6 0 R << /Deep [6 0 R] >>] >>"},
        {7, "42"},
        {8, "<< /Type /Annot /Subtype /Text /Rect [0 0 1 1] /P 3 0 R >>"},
    }));
    const KPL::shared_ptr<CObjectStore>& store = u->catalogStore;
    const KPL::shared_ptr<IPDFDictionary> catalog = dict(store->getRoot());
    ASSERT_TRUE(catalog);
    EXPECT_FALSE(catalog->get("Pages"));
    EXPECT_EQ(numberOf(catalog->get("Extra")), 5);
    const KPL::shared_ptr<IPDFDictionary> five = dict(store->resolve(ref(5)));
    ASSERT_TRUE(five);
    // The self reference stays a plain reference within the same store. Following it again would
    // never end, and a far reference would mean the object had ended up in another store.
    EXPECT_EQ(five->get("Me")->getType(), ePDFReference);
    EXPECT_EQ(numberOf(five->get("Me")), 5);
    const KPL::shared_ptr<IPDFDictionary> six = dict(store->resolve(ref(6)));
    ASSERT_TRUE(six);
    EXPECT_EQ(numberOf(six->get("Back")), 5);
    int32_t answer = 0;
    ASSERT_TRUE(store->resolve(ref(7))->getInt(answer));
    EXPECT_EQ(answer, 42);
    // A missing object resolves to a PDF null object and not to a null pointer, so getType can be
    // called on the result without a check.
    EXPECT_EQ(store->resolve(ref(9))->getType(), ePDFNull);  // missing from the file
    // The page is a far reference to the opened document's object, never copied.
    const KPL::shared_ptr<IPDFObject> page = catalog->get("Pg");
    ASSERT_EQ(page->getType(), ePDFFarReference);
    // 77 is the source id given to the job, so this reference leads to the opened document and not
    // to one of the unpacker's stores.
    EXPECT_EQ(KPL::dynamicCast<IPDFFarReference>(page)->getFarReference().storeWord1, 77u);
    EXPECT_FALSE(store->contains(ref(3)));
    // The annotation has a store of its own. (What it shared with the catalog
    // would go to whichever store the reader's entry order reaches first.)
    ASSERT_EQ(u->annotationStores.size(), 1u);
    EXPECT_EQ(catalog->get("Ann")->getType(), ePDFFarReference);
    EXPECT_FALSE(store->contains(ref(8)));
    // Root, 5, 6, 7 and 9: each once.
    EXPECT_EQ(store->getEntryCount(), 5u);
} catch (const KPL::IKPLError& e) {
    FAIL() << e.what();
}

TEST_F(CopyTest, ALongChainOfAnnotationsIsCopiedWithoutRecursion) {
    // Each annotation names the next: every one gets its store, however long the chain.
    constexpr int kCount = 30000;
    std::map<int, std::string> objects = {
        {1, "<< /Type /Catalog /Pages 2 0 R /Extra 10 0 R >>"}, {2, kPages}, {3, kPage}};
    // The objects are numbered 10 to 30009, and each names the next through IRT while the last
    // names 10 again. A copy that called itself for each link would need 30000 nested calls, which
    // could exhaust the stack.
    for (int n = 10; n < 10 + kCount; ++n)
        objects[n] = "<< /Type /Annot /Subtype /Text /Rect [0 0 1 1] /IRT " +
                     (n + 1 < 10 + kCount ? std::to_string(n + 1) + " 0 R" : std::string("10 0 R")) + " >>";
    auto u = unpack(buildPdf(objects));
    ASSERT_EQ(u->annotationStores.size(), size_t(kCount));
    // The last one closes the cycle with a far reference to the first store's root.
    const KPL::shared_ptr<IPDFDictionary> last = dict(u->annotationStores[kCount - 1]->getRoot());
    ASSERT_TRUE(last);
    EXPECT_EQ(last->get("IRT")->getType(), ePDFFarReference);
    EXPECT_EQ(numberOf(last->get("IRT")), 10);
    EXPECT_EQ(numberOf(dict(u->annotationStores[0]->getRoot())->get("IRT")), 11);
}

TEST_F(CopyTest, SharedUsagesAndConfigurationsAreUnpackedOnce) {
    auto u = unpack(buildPdf({
        {1, "<< /Type /Catalog /Pages 2 0 R /OCProperties << /OCGs [10 0 R 11 0 R 12 0 R] /D 20 0 R "
            "/Configs [20 0 R 21 0 R] >> >>"},
        {2, kPages},
        {3, kPage},
        {10, "<< /Type /OCG /Name (a) /Usage 15 0 R >>"},
        {11, "<< /Type /OCG /Name (b) /Usage 15 0 R >>"},
        {12, "<< /Type /OCG /Name (c) /Usage << /Print << /PrintState /OFF >> >> >>"},
        {15, "<< /View << /ViewState /ON >> >>"},
        {20, "<< /Name (default) /AS [22 0 R 22 0 R << /Event /Print /OCGs [10 0 R] >>] >>"},
        {21, "<< /Name (other) /AS [22 0 R] >>"},
        {22, "<< /Event /View /Category [/View] /OCGs [10 0 R] >>"},
    }));
    EXPECT_EQ(u->groupStores.size(), 3u);
    // One store for the shared usage, one for the direct one.
    ASSERT_EQ(u->usageStores.size(), 2u);
    // Groups 10 and 11 hold different stores but name the same Usage object. Both keep the number
    // 15, so the shared usage is recognised by its reference and unpacked a single time.
    EXPECT_EQ(numberOf(dict(u->groupStores[0]->getRoot())->get("Usage")), 15);
    EXPECT_EQ(numberOf(dict(u->groupStores[1]->getRoot())->get("Usage")), 15);
    // D and its entry in Configs are one configuration; the shared AS is one store, the direct one its own.
    EXPECT_EQ(u->configurationStores.size(), 2u);
    // Object 22 is named three times, twice by configuration 20 and once by 21, and still gives
    // one store. The dictionary written directly into 20 has no number to be recognised by and
    // makes the second.
    EXPECT_EQ(u->usageApplicationStores.size(), 2u);
}

TEST_F(CopyTest, IndependentEntriesAreCopiedAfreshSharedOnesReferToTheirStore) {
    auto u = unpack(buildPdf({
        {1, "<< /Type /Catalog /Pages 2 0 R /Dests 4 0 R /Extra 5 0 R >>"},
        {2, kPages},
        {3, kPage},
        {4, "<< /a 10 0 R /b 10 0 R >>"},
        {5, "<< /Next 6 0 R >>"},
        {6, "<< /Back 5 0 R >>"},
        {10, "[3 0 R /Fit 5 0 R]"},
    }));
    ASSERT_EQ(u->dictionaryDestinations.size(), 2u);
    // Both names lead to object 10, yet each gets its own store with its own copy of 5 and of 6,
    // which is reached through 5. The root keeps the number 10 in both, so the number alone does
    // not tell the two copies apart.
    for (const char* key : {"a", "b"}) {
        SCOPED_TRACE(key);
        const KPL::shared_ptr<CObjectStore>& store = u->dictionaryDestinations[key];
        ASSERT_TRUE(store);
        EXPECT_TRUE(store->contains(ref(5)));
        EXPECT_TRUE(store->contains(ref(6)));
        EXPECT_EQ(numberOf(store->getRootReference()), 10);
    }
    EXPECT_NE(u->dictionaryDestinations["a"], u->dictionaryDestinations["b"]);
    // The catalog's own entry is not independent: it refers to the latest copy
    // (a or b, as the reader orders the Dests entries).
    const KPL::shared_ptr<IPDFObject> extra = dict(u->catalogStore->getRoot())->get("Extra");
    ASSERT_EQ(extra->getType(), ePDFFarReference);
    // The far reference itself is looked up, not the number 5. Both stores hold a 5, so asking by
    // number would succeed for either and would not show that the catalog's entry leads to one of
    // them.
    EXPECT_TRUE(u->dictionaryDestinations["a"]->contains(extra) || u->dictionaryDestinations["b"]->contains(extra));
    EXPECT_FALSE(u->catalogStore->contains(ref(5)));
}

// --- File dictionaries (URLs, embedded data, file references) ------------------------------

std::string readAll(const KPL::shared_ptr<KPL::IRAInputStream>& stream) {
    // Opens the stream and collects it in blocks of up to 256 bytes. Just the bytes reported by
    // read are appended, since the last block is usually shorter, and a result of zero or less
    // ends the loop.
    std::string out;
    char buffer[256];
    stream->open();
    for (int32_t n; (n = stream->read(buffer, sizeof buffer)) > 0;) out.append(buffer, size_t(n));
    return out;
}

// The getter is passed as a member pointer, so one helper serves all the text fields. Its result
// is ignored and an absent value simply gives an empty string; where absence itself matters, the
// tests call the getter and check what it returns.
std::string textOf(bool (KPL::IFileSpecAsEmbeddedData::*get)(KPL::KPLSysString&) const,
                   const KPL::IFileSpecAsEmbeddedData& spec) {
    KPL::KPLSysString s;
    (spec.*get)(s);
    return std::string(s.data(), s.size());
}

TEST_F(CopyTest, FileSpecificationsOfEveryKind) {
    auto u = unpack(buildPdf({
        {1, "<< /Type /Catalog /Pages 2 0 R >>"},
        {2, kPages},
        {3, kPage},
        // A URL wins over an embedded file in the same dictionary.
        {5, "<< /Type /Filespec /FS /URL /F (http://example.org/p.icc) /EF << /F 7 0 R >> >>"},
        // The stream only under Unix, the name from UF; every parameter read.
        {6, "<< /Type /Filespec /UF <FEFF0061002E007400780074> /F (ignored.txt) /Desc <FEFF00440065> "
            "/EF << /Unix 7 0 R >> >>"},
        {7, streamObject("/Type /EmbeddedFile /Subtype /text#2Fplain /Filter /ASCIIHexDecode "
                         "/Params << /Size 3 /CreationDate (D:20240102) /ModDate 8 0 R /CheckSum (0123456789abcdef) >>",
                         "616263>")},
        {8, "(D:20250101)"},
        // An empty UF is passed over for F.
        {9, "<< /Type /Filespec /UF () /F (plain.txt) /DOS (DOS.TXT) >>"},
        {10, "<< /Type /Filespec >>"},
        {11, "<< /EF << /F 12 0 R >> >>"},
        {12, streamObject("/Params << /CheckSum (0123456789abcde) /Size (7) >>", "xyz")},
        {13, "<< /EF << /F 12 0 R >> /F (x) /Params << /CheckSum (0123456789abcdefg) >> >>"},
    }));
    KPL::KPLSysString s;

    KPL::shared_ptr<KPL::IFileSpec> url = u->unpackFileSpec(ref(5));
    ASSERT_TRUE(url);
    // The dictionary also has an embedded file under EF, but FS names the URL kind, and that is
    // decided first. The stream in object 7 plays no part in this result.
    ASSERT_EQ(url->getKind(), KPL::IFileSpec::eUrl);
    ASSERT_TRUE(KPL::dynamicCast<KPL::IFileSpecAsUrl>(url)->getURL(s));
    EXPECT_EQ(std::string(s.data(), s.size()), "http://example.org/p.icc");

    // Through a reference and directly, as the dictionary itself.
    for (const KPL::shared_ptr<IPDFObject>& given :
         {ref(6), m_job->getObject(KPL::dynamicCast<IPDFReference>(ref(6)), false)}) {
        // The expected values trace back to the file as follows: UF holds the UTF-16 units for
        // "a.txt", the #2F in the name text#2Fplain is a slash, and the modification date stands
        // in object 8 and has to be fetched through its reference.
        KPL::shared_ptr<KPL::IFileSpec> spec = u->unpackFileSpec(given);
        ASSERT_TRUE(spec);
        ASSERT_EQ(spec->getKind(), KPL::IFileSpec::eEmbeddedData);
        auto embedded = KPL::dynamicCast<KPL::IFileSpecAsEmbeddedData>(spec);
        ASSERT_TRUE(embedded);
        EXPECT_EQ(textOf(&KPL::IFileSpecAsEmbeddedData::getFileName, *embedded), "a.txt");
        EXPECT_EQ(textOf(&KPL::IFileSpecAsEmbeddedData::getDescription, *embedded), "De");
        EXPECT_EQ(textOf(&KPL::IFileSpecAsEmbeddedData::getMimeType, *embedded), "text/plain");
        EXPECT_EQ(textOf(&KPL::IFileSpecAsEmbeddedData::getCreationDate, *embedded), "D:20240102");
        EXPECT_EQ(textOf(&KPL::IFileSpecAsEmbeddedData::getModDate, *embedded), "D:20250101");
        EXPECT_EQ(textOf(&KPL::IFileSpecAsEmbeddedData::getCheckSum, *embedded), "0123456789abcdef");
        EXPECT_EQ(embedded->getSize(), 3u);
        KPL::shared_ptr<KPL::IRAInputStream> data;
        ASSERT_TRUE(embedded->getStream(data));
        // The file holds the six hex digits 616263, which decode to the three bytes "abc". That
        // agrees with the Size of 3, so the size counts decoded bytes and not those stored in the
        // file.
        EXPECT_EQ(readAll(data), "abc");  // decoded
    }

    KPL::shared_ptr<KPL::IFileSpec> plain = u->unpackFileSpec(ref(9));
    ASSERT_EQ(plain->getKind(), KPL::IFileSpec::eFileReference);
    ASSERT_TRUE(KPL::dynamicCast<KPL::IFileSpecAsFileReference>(plain)->getFileName(s));
    EXPECT_EQ(std::string(s.data(), s.size()), "plain.txt");
    KPL::shared_ptr<KPL::IFileSpec> unnamed = u->unpackFileSpec(ref(10));
    ASSERT_EQ(unnamed->getKind(), KPL::IFileSpec::eFileReference);
    // A file reference without any name is still a valid specification. The false result is what
    // tells a caller that s holds no name.
    EXPECT_FALSE(KPL::dynamicCast<KPL::IFileSpecAsFileReference>(unnamed)->getFileName(s));

    // Checksums of 15 and 17 bytes are dropped; a string Size is none; the name may stay empty.
    for (int n : {11, 13}) {
        auto embedded = KPL::dynamicCast<KPL::IFileSpecAsEmbeddedData>(u->unpackFileSpec(ref(n)));
        ASSERT_TRUE(embedded) << n;
        // The getter is called directly because its false result is the point: a checksum of the
        // wrong length is treated as absent and not cut or padded. The size falls back to 0 in the
        // same way.
        EXPECT_FALSE(embedded->getCheckSum(s)) << n;
        EXPECT_EQ(embedded->getSize(), 0u) << n;
        EXPECT_EQ(textOf(&KPL::IFileSpecAsEmbeddedData::getFileName, *embedded), n == 11 ? "" : "x");
    }
}

TEST_F(CopyTest, MalformedFileSpecificationsAreRefused) {
    auto u = unpack(buildPdf({
        {1, "<< /Type /Catalog /Pages 2 0 R >>"},
        {2, kPages},
        {3, kPage},
        {5, "(a plain string)"},
        {6, "<< /FS /URL /F 3 >>"},
        {7, "<< /FS /URL >>"},
        {8, "<< /EF 5 /F (x.txt) >>"},  // not a file reference in disguise
        {9, "<< /EF << /F 10 0 R /UF (no stream) >> /F (x.txt) >>"},
        {10, "<< /Length 0 >>"},
        {11, "<< /UF <FEFFD800> >>"},
        {12, "<< /EF << /F 13 0 R >> /Desc <FEFFDC00> >>"},
        {13, streamObject("", "data")},
    }));
    struct Case {
        KPL::shared_ptr<IPDFObject> given;
        int code;
    };
    // Strings are refused both by reference and directly, and 40 is not in the file. 6 and 7 are
    // URLs with a number or nothing as the address. 8 and 9 have an EF without any stream, and the
    // usable F beside it does not rescue them. In 11 and 12 the text holds one half of a surrogate
    // pair, D800 and DC00, which has its own error code.
    const Case cases[] = {
        {ref(5), KPL::KPL_ERR_UNDEFINED},      {IPDFString::create("x.txt", false, false), KPL::KPL_ERR_UNDEFINED},
        {ref(40), KPL::KPL_ERR_UNDEFINED},     {ref(6), KPL::KPL_ERR_UNDEFINED},
        {ref(7), KPL::KPL_ERR_UNDEFINED},      {ref(8), KPL::KPL_ERR_UNDEFINED},
        {ref(9), KPL::KPL_ERR_UNDEFINED},      {ref(11), KPL::KPL_ERR_INVALID_UNICODE},
        {ref(12), KPL::KPL_ERR_INVALID_UNICODE},
    };
    for (const Case& c : cases) {
        try {
            u->unpackFileSpec(c.given);
            ADD_FAILURE() << "accepted case " << (&c - cases);
        } catch (const KPL::IKPLError& e) {
            // The rows have no text of their own, so the position in the array is printed to tell
            // which one failed.
            EXPECT_EQ(e.getErrorCode(), c.code) << "case " << (&c - cases);
        }
    }
    try {
        // The embedded-file entry point is also called directly with a null object, which must
        // raise the usual error and not be dereferenced.
        u->unpackEmbeddedFileSpec(nullptr);
        ADD_FAILURE();
    } catch (const KPL::IKPLError& e) {
        EXPECT_EQ(e.getErrorCode(), KPL::KPL_ERR_UNDEFINED);
    }
}

TEST_F(MetadataTest, OutputIntentURLsAreFileSpecifications) {
    const std::string profile = readFile(std::string(ORVO_SOURCE_DIR) + "/common/libcmm/profiles/builtin-cmyk.icc");
    ASSERT_GT(profile.size(), 128u);
    const std::string bytes = buildPdf({
        {1, "<< /Type /Catalog /Pages 2 0 R /OutputIntents [<< /S /GTS_PDFX /DestOutputProfileRef 5 0 R >>] >>"},
        {2, kPages},
        {3, kPage},
        // A plain string and an unusable URL are left out; the rest keep their order.
        {5, "<< /ProfileName (P) /URLs [(http://refused) << /FS /URL /F (http://a/p.icc) >> << /FS /URL >> "
            "6 0 R << /F (local.icc) >>] >>"},
        {6, "<< /EF << /F 7 0 R >> /F (p.icc) >>"},
        {7, streamObject("/Type /EmbeddedFile", profile)},
    });
    KPL::shared_ptr<IDocument> doc = open(bytes);
    const auto intents = doc->getOutputIntents();
    ASSERT_EQ(intents.size(), 1u);
    const auto urls = intents[0]->getURLs();
    // The array has five entries. The first is a string and the third a URL without an address, so
    // the second, fourth and fifth remain and move up to the indexes 0, 1 and 2.
    ASSERT_EQ(urls.size(), 3u);
    EXPECT_EQ(urls[0]->getKind(), KPL::IFileSpec::eUrl);
    EXPECT_EQ(urls[1]->getKind(), KPL::IFileSpec::eEmbeddedData);
    EXPECT_EQ(urls[2]->getKind(), KPL::IFileSpec::eFileReference);
    KPL::KPLSysString s;
    ASSERT_TRUE(KPL::dynamicCast<KPL::IFileSpecAsUrl>(urls[0])->getURL(s));
    EXPECT_EQ(std::string(s.data(), s.size()), "http://a/p.icc");
    EXPECT_EQ(std::string(intents[0]->getProfileName()), "P");
    // Without a DestOutputProfile the embedded profile among the URLs is used.
    EXPECT_TRUE(intents[0]->getDestOutputProfile());
}

TEST_F(MetadataTest, TheResourceWalkKeepsWhatTheDOMHasNoPlaceFor) {
    // The form lists itself among its own XObjects and the mask names itself as its mask, so the
    // walk has to remember what it has visited. The dictionaries 30 to 34 each hang from a
    // different place: a property list, a form, an image, a mask and the resources of a pattern.
    const std::string bytes = buildPdf({
        {1, "<< /Type /Catalog /Pages 2 0 R >>"},
        {2, "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 >>"},
        {3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] /Resources 20 0 R >>"},
        {4, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] /Resources << /XObject << /F 21 0 R >> >> >>"},
        {20, "<< /XObject << /Fm 21 0 R /Im 22 0 R >> /Properties << /P1 << /Meta 30 0 R >> /P2 << /N 1 >> >> "
             "/Pattern << /Pt << /PatternType 1 /Resources 24 0 R >> >> >>"},
        {21, streamObject("/Type /XObject /Subtype /Form /BBox [0 0 1 1] /Resources << /XObject << /Back 21 0 R >> >> "
                          "/PieceInfo 31 0 R /Group << /S /Transparency /CS 35 0 R >>",
                          "")},
        {22, streamObject("/Type /XObject /Subtype /Image /Width 1 /Height 1 /BitsPerComponent 8 /ColorSpace "
                          "/DeviceGray /SMask 23 0 R /Metadata 32 0 R /Mask [0 1]",
                          "x")},
        {23, streamObject("/Type /XObject /Subtype /Image /Width 1 /Height 1 /BitsPerComponent 8 /ColorSpace "
                          "/DeviceGray /SMask 23 0 R /Metadata 33 0 R",
                          "x")},
        {24, "<< /Properties << /Q << /Meta 34 0 R >> >> >>"},
        {30, "<< /Kind (property) >>"},
        {31, "<< /Kind (piece) >>"},
        {32, "<< /Kind (image metadata) >>"},
        {33, "<< /Kind (mask metadata) >>"},
        {34, "<< /Kind (pattern property) >>"},
        {35, "<< /Kind (group space) >>"},
    });
    KPL::shared_ptr<IDocument> doc = open(bytes);
    // Gives the store filled for one page. The cast to CObjectStore is needed because the tests
    // ask it contains() and resolve().
    auto storeOf = [&](uint32_t index) {
        return KPL::dynamicCast<CObjectStore>(dynamic_cast<CPage*>(doc->getPage(index).get())
                                                  ->getPageLevelMetadata()
                                                  ->objectStore);
    };
    auto ref = [](int n) { return IPDFReference::create(PDFReferenceId{n, 0}); };
    const KPL::shared_ptr<CObjectStore> first = storeOf(0);
    ASSERT_TRUE(first);
    for (int kept : {30, 31, 32, 33, 34}) {
        SCOPED_TRACE(kept);
        ASSERT_TRUE(first->contains(ref(kept)));
        EXPECT_EQ(first->resolve(ref(kept))->getType(), ePDFDictionary);
    }
    // What the DOM represents (the XObjects, the group) is not copied; the Resources reference is a placeholder.
    for (int left : {21, 22, 23, 35}) EXPECT_FALSE(first->contains(ref(left))) << left;
    // The placeholder keeps references to 20 valid within the store without bringing the whole
    // resource dictionary along. A caller that resolves it gets a PDF null.
    EXPECT_EQ(first->resolve(ref(20))->getType(), ePDFNull);
    // The second page walks the shared form again, into its own store.
    const KPL::shared_ptr<CObjectStore> second = storeOf(1);
    // Object 31 is reachable from this page only through form 21, which the first page had already
    // visited. The record of visited objects must therefore start empty for each page. Object 30
    // belongs to the first page's properties and stays out.
    EXPECT_TRUE(second->contains(ref(31)));
    EXPECT_FALSE(second->contains(ref(30)));
}

TEST_F(CopyTest, TheNamesDictionaryAndTheDestsNameTree) {
    auto u = unpack(buildPdf({
        {1, "<< /Type /Catalog /Pages 2 0 R /Names << /JavaScript 5 0 R /EmbeddedFiles 6 0 R /Dests 7 0 R >> >>"},
        {2, kPages},
        {3, kPage},
        {5, "<< /Names [(js) << /S /JavaScript /JS (1) >>] >>"},
        {6, "<< /Names [(f.txt) << /Type /Filespec /F (f.txt) >>] >>"},
        // Kids win over Names; the second kid names the root again.
        {7, "<< /Kids [8 0 R 7 0 R 9 0 R] /Names [(never) [3 0 R /Fit]] >>"},
        {8, "<< /Names [(one) [3 0 R /Fit] /name [3 0 R /Fit] (two) 10 0 R (odd)] >>"},
        {9, "<< /Names [(one) [3 0 R /XYZ 0 0 0] <EFBBBF6F6B> [3 0 R /Fit]] >>"},
        {10, "<< /D [3 0 R /FitH 5] >>"},
    }));
    const KPL::shared_ptr<IPDFDictionary> names = dict(dict(u->catalogStore->getRoot())->get("Names"));
    // The copied Names dictionary keeps what has no place elsewhere, here JavaScript. Embedded
    // files and destinations are taken out of it because they have stores of their own; leaving
    // them in would hold them twice.
    ASSERT_TRUE(names);
    EXPECT_TRUE(names->get("JavaScript"));
    EXPECT_FALSE(names->get("EmbeddedFiles"));
    EXPECT_FALSE(names->get("Dests"));
    ASSERT_TRUE(u->embeddedFilesStore);
    EXPECT_TRUE(u->embeddedFilesStore->contains(ref(6)));
    std::vector<std::string> keys;
    for (const auto& [key, entry] : u->nameTreeDestinations) keys.push_back(key);
    // Four things are dropped on the way: the root's own Names, since it has Kids, the kid that
    // leads back to the root, the pair whose key is a name and not a string, and the last key,
    // which has no value after it.
    EXPECT_EQ(keys, (std::vector<std::string>{"one", "two", "\xEF\xBB\xBFok"}));
    // The flag is set for the key that begins with the bytes EF BB BF, the UTF-8 mark, and clear
    // for the plain one. The mark itself stays part of the key.
    EXPECT_TRUE(u->nameTreeDestinations["\xEF\xBB\xBFok"].second);
    EXPECT_FALSE(u->nameTreeDestinations["one"].second);
    // The later leaf wins.
    const KPL::shared_ptr<IPDFObject> one = u->nameTreeDestinations["one"].first->getRoot();
    ASSERT_EQ(one->getType(), ePDFArray);
    EXPECT_EQ(numberOf(KPL::dynamicCast<IPDFArray>(one)->get(0)), 3);
    // The two leaves that define "one" differ in length: [3 0 R /Fit] has two elements and [3 0 R
    // /XYZ 0 0 0] has five. The size therefore shows which of them was kept.
    EXPECT_EQ(KPL::dynamicCast<IPDFArray>(one)->getSize(), 5u);
}

// --- The suite files --------------------------------------------------------------------------

TEST_F(MetadataTest, SuiteFilesUnpackAndTheLayeredOneShowsItsLayers) {
    const std::string dir = std::string(ORVO_TESTFILES) + "/pdf-suite";
    DIR* d = opendir(dir.c_str());
    ASSERT_NE(d, nullptr);
    std::vector<std::string> files;
    while (dirent* e = readdir(d)) {
        const std::string n = e->d_name;
        // The length test comes first so that substr never starts before the beginning of a short
        // name, such as the "." and ".." entries of the directory.
        if (n.size() > 4 && n.substr(n.size() - 4) == ".pdf") files.push_back(n);
    }
    closedir(d);
    // The exact count guards against a test that passes because it found few files or none. Adding
    // a file to the directory or removing one means changing this number.
    ASSERT_EQ(files.size(), 20u);
    // The try block encloses the work on one file, so an error is reported with that file's name
    // and the others are still examined.
    for (const std::string& n : files) try {
        SCOPED_TRACE(n);
        KPL::shared_ptr<IInput> input = IInput::create(root, eFormatPDF, nullptr);
        KPL::shared_ptr<IDocumentAssembly> assembly = input->open(std::string_view(dir + "/" + n));
        KPL::shared_ptr<IDocument> doc = assembly->getDocument(0);
        EXPECT_TRUE(doc->getOutputIntents().empty());
        KPL::shared_ptr<IOptionalContent> oc = doc->getOptionalContent();
        const uint32_t pages = doc->getNumPages();
        for (uint32_t p = 0; p < pages; ++p) {
            KPL::shared_ptr<CPageLevelMetadata> m = dynamic_cast<CPage*>(doc->getPage(p).get())->getPageLevelMetadata();
            ASSERT_TRUE(m && m->objectStore);
            EXPECT_TRUE(m->objectStore->getRoot());
            EXPECT_NE(m->pageId, 0u);
        }
        // This is the one suite file with layers. The others must give no optional content at all,
        // not an empty one, and they skip the group checks below.
        if (n != "shading-type4-function.pdf") {
            EXPECT_FALSE(oc);
            continue;
        }
        // BaseState OFF, but ON lists all 35 groups: every layer shows, for every event.
        ASSERT_TRUE(oc);
        ASSERT_EQ(oc->getGroupIds().size(), 35u);
        for (const PDFReferenceId& g : oc->getGroupIds())
            for (uint32_t event = 0; event < 4; ++event) EXPECT_TRUE(oc->isGroupVisible(g, event)) << g.objectNumber;
    } catch (const KPL::IKPLError& e) {
        ADD_FAILURE() << n << ": " << e.what() << " " << std::string(KPL::toUTF8SysString(e.getErrorDescription()).data());
    }
}

}  // namespace
}  // namespace TulnOrvo::test

namespace TulnOrvo::test {
namespace {

// --- Dates ------------------------------------------------------------------------------------

struct Fields {
    // Nine fields of type int leave no padding between them, which is what allows the dates test
    // to compare two of these with memcmp. A field of another size could bring in padding bytes
    // with undefined values.
    int year, month, day, hour, minute, second, sign, zoneHours, zoneMinutes;
};

// Collects the parts of a time in the order of the struct's fields. Milliseconds are read because
// getTime delivers them, but they are not passed on.
Fields fieldsOf(const KPL::IKPLTime& t) {
    uint16_t h, mi, s, ms, zh, zm;
    int16_t sign;
    t.getTime(h, mi, s, ms, sign, zh, zm);
    return {t.getYear(), t.getMonth(), t.getDay(), h, mi, s, sign, zh, zm};
}

TEST_F(RootTest, PdfDatesInEveryAcceptedForm) {
    // Parts that are missing take their lowest value: month and day become 1, the time 0 and the
    // zone +00'00'. The prefix "D:" may be left out. A zone may stop after its sign or after the
    // hours with their apostrophe, so "-05'" means five hours behind.
    struct Case {
        const char* text;
        Fields expected;
    } cases[] = {
        {"D:2023", {2023, 1, 1, 0, 0, 0, 1, 0, 0}},
        {"D:202303", {2023, 3, 1, 0, 0, 0, 1, 0, 0}},
        {"D:20230315", {2023, 3, 15, 0, 0, 0, 1, 0, 0}},
        {"D:2023031514", {2023, 3, 15, 14, 0, 0, 1, 0, 0}},
        {"D:202303151430", {2023, 3, 15, 14, 30, 0, 1, 0, 0}},
        {"D:20230315143045", {2023, 3, 15, 14, 30, 45, 1, 0, 0}},
        {"D:20230315143045Z", {2023, 3, 15, 14, 30, 45, 1, 0, 0}},
        {"D:20230315143045Z00'00'", {2023, 3, 15, 14, 30, 45, 1, 0, 0}},
        {"D:20230315143045+01'00'", {2023, 3, 15, 14, 30, 45, 1, 1, 0}},
        {"D:20230315143045-05'", {2023, 3, 15, 14, 30, 45, -1, 5, 0}},
        {"D:20230315143045-", {2023, 3, 15, 14, 30, 45, -1, 0, 0}},
        {"D:20100727213800+02'00'", {2010, 7, 27, 21, 38, 0, 1, 2, 0}},
        {"20230315", {2023, 3, 15, 0, 0, 0, 1, 0, 0}},
        {"D:20230231", {2023, 2, 31, 0, 0, 0, 1, 0, 0}},  // the day is not checked against the month
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        KPL::shared_ptr<KPL::IKPLTime> t = KPL::IKPLTime::create(f(), nullptr);
        ASSERT_TRUE(t);
        ASSERT_TRUE(t->fromPDFString(c.text));
        const Fields got = fieldsOf(*t);
        EXPECT_EQ(std::memcmp(&got, &c.expected, sizeof got), 0)
            << got.year << " " << got.month << " " << got.day << " " << got.hour << ":" << got.minute << ":"
            << got.second << " " << got.sign << " " << got.zoneHours << ":" << got.zoneMinutes;
    }
}

TEST_F(RootTest, MalformedPdfDatesAreRefusedAndChangeNothing) {
    // The rows cover text without digits, a year of zero, fields cut in half, and months, days,
    // hours, minutes and seconds out of range. Zone parts must end in an apostrophe, so "+01'00"
    // fails where "+01'00'" passes. Anything after a complete date is refused too, even a single
    // space.
    for (const char* bad : {"", "D:", "D2023", "D:0000", "D:202", "D:2023131", "D:20231301", "D:20230100",
                            "D:20230132", "D:2023031524", "D:202303151460", "D:20230315143060",
                            "D:20230315143045+01'00", "D:20230315143045+01", "D:20230315143045+24'", "D:20230315143045+01'60'",
                            "D:20230315143045+01'00'x", "D:20230315143045 ", "D:2023x", "D:20230315143045X"}) {
        SCOPED_TRACE(bad);
        KPL::shared_ptr<KPL::IKPLTime> t = KPL::IKPLTime::create(f(), nullptr);
        // A known date is set first, so that the comparison below can show that a refused text
        // leaves the object untouched. An object only half filled by the failed attempt would
        // print something else.
        ASSERT_TRUE(t->fromPDFString("D:19990101"));
        EXPECT_FALSE(t->fromPDFString(bad));
        EXPECT_EQ(t->toPDFString(true), "D:19990101000000+00'00'");
    }
}

TEST_F(RootTest, DatesWrittenCompareAndShift) {
    KPL::shared_ptr<KPL::IKPLTime> t = KPL::IKPLTime::create(f(), nullptr);
    ASSERT_TRUE(t->fromPDFString("D:2023"));
    EXPECT_EQ(t->toPDFString(false), "D:20230101");
    ASSERT_TRUE(t->fromPDFString("D:20230315000000+02'00'"));
    // The short form writes the date as it stands in its own zone. Midnight at +02:00 is still 14
    // March in UTC, so a conversion on the way would print the day before.
    EXPECT_EQ(t->toPDFString(false), "D:20230315");
    EXPECT_EQ(t->toXMPString(), "2023-03-15T00:00:00+02:00");
    EXPECT_EQ(t->toPDFString(true), "D:20230315000000+02'00'");

    KPL::IKPLTime::Data a, b;
    a.year = b.year = 2024, a.month = b.month = 5, a.day = b.day = 2;
    a.hour = 10, a.zoneHours = 1, b.hour = 9;
    // 10:00 at +01:00 and 09:00 without an offset are the same moment, so the comparison has to
    // work on UTC and not field by field. One minute more on b makes a the earlier one, which
    // gives -1.
    EXPECT_EQ(KPL::IKPLTime::create(f(), &a)->compare(*KPL::IKPLTime::create(f(), &b)), 0);
    b.minute = 1;
    EXPECT_EQ(KPL::IKPLTime::create(f(), &a)->compare(*KPL::IKPLTime::create(f(), &b)), -1);

    // Back across the end of a leap February.
    KPL::IKPLTime::Data m;
    m.year = 2024, m.month = 3, m.day = 1, m.minute = 10, m.zoneHours = 1;
    KPL::shared_ptr<KPL::IKPLTime> shifted = KPL::IKPLTime::create(f(), &m);
    // 00:10 on 1 March at +01:00 is 23:10 of the day before in UTC. Since 2024 is a leap year,
    // that day is 29 February; the step changes the hour, the day and the month together.
    shifted->toUTC();
    EXPECT_EQ(shifted->toXMPString(), "2024-02-29T23:10:00Z");

    for (const char* ok : {"2023-03-15T14:30Z", "2023-03-15T14Z", "2023-03-15T14:30:45.5+01:00", "2023", "2023-03"}) {
        SCOPED_TRACE(ok);
        EXPECT_TRUE(t->fromXMPString(ok));
    }
    ASSERT_TRUE(t->fromXMPString("2023-03-15T12:30:45.05Z"));
    // The fraction ".05" is five hundredths of a second, so 50 milliseconds, and it is written
    // back with three digits. Reading the digits as a plain number would give 5.
    EXPECT_EQ(t->toXMPString(), "2023-03-15T12:30:45.050Z");
    // A time needs its zone: the same text with a Z at the end is accepted above, and a date with
    // no time part needs none.
    EXPECT_FALSE(t->fromXMPString("2023-03-15T14"));
    EXPECT_FALSE(t->fromXMPString("2023-03-15X14:30"));
    // A fraction is read only after the seconds: "14.5" is the hour alone.
    EXPECT_FALSE(t->fromXMPString("2023-03-15T14.5"));
    EXPECT_FALSE(t->fromXMPString("2023-03-15T14.5+01:00"));
    ASSERT_TRUE(t->fromXMPString("2023-03-15T14.5Z"));
    // The ".5" is passed over and not turned into half an hour, so the minutes stay at zero. The
    // minute case below follows the same rule.
    EXPECT_EQ(t->toXMPString(), "2023-03-15T14:00:00Z");
    ASSERT_TRUE(t->fromXMPString("2023-03-15T14:30.5Z"));
    EXPECT_EQ(t->toXMPString(), "2023-03-15T14:30:00Z");
    // 10000 is the highest year accepted, so the limit itself belongs to the range.
    EXPECT_TRUE(t->setYear(10000));
    EXPECT_FALSE(t->setYear(10001));
    EXPECT_FALSE(t->setTime(24, 0, 0, 0, 1, 0, 0));
    // The fifth argument is the sign of the zone, in the order getTime uses. Zero is refused even
    // though the offset is zero as well, since the other times here carry a sign of 1 or -1.
    EXPECT_FALSE(t->setTime(1, 0, 0, 0, 0, 0, 0));
}

TEST_F(RootTest, LocalTimeFollowsThePlatformZone) {
    // A zone of +01:00 with no daylight saving, given as a POSIX rule so that
    // no zone database is needed.
    const char* old = std::getenv("TZ");
    // The text is copied because the pointer from getenv may no longer be valid once setenv has
    // changed the variable. Afterwards old is only tested for null, which tells an unset variable
    // from an empty one.
    const std::string saved = old ? old : "";
    // In a POSIX rule the number is what must be added to local time to reach UTC, so -1 means one
    // hour ahead. tzset then makes the C library read the new value.
    setenv("TZ", "XXX-1", 1);
    tzset();
    KPL::IKPLTime::Data d;
    d.year = 2023, d.month = 12, d.day = 31, d.hour = 23, d.minute = 30;
    KPL::shared_ptr<KPL::IKPLTime> t = KPL::IKPLTime::create(f(), &d);
    // 23:30 UTC on 31 December becomes 00:30 on 1 January one hour further east, so the change of
    // zone also carries through the day, the month and the year.
    EXPECT_TRUE(t->toLocalTime());
    const std::string local = t->toXMPString();
    KPL::shared_ptr<KPL::IKPLTime> now = KPL::IKPLTime::create(f(), nullptr);
    now->setToCurrentTime();
    uint16_t h, mi, s, ms, zh, zm;
    int16_t sign;
    now->getTime(h, mi, s, ms, sign, zh, zm);
    // The zone of the process is put back before the results are compared, and the results wait in
    // local variables until then. An assertion that returned early before this point would leave
    // the tests that follow in the wrong zone.
    if (old) setenv("TZ", saved.c_str(), 1);
    else unsetenv("TZ");
    tzset();
    EXPECT_EQ(local, "2024-01-01T00:30:00+01:00");
    EXPECT_EQ(sign, 1);
    EXPECT_EQ(zh, 1);
    EXPECT_EQ(zm, 0);
    // The current time is set in whole seconds, so no milliseconds appear.
    EXPECT_EQ(ms, 0);
}

}  // namespace
}  // namespace TulnOrvo::test
