// The XPS package writer: the part model, structure parts, names and commit,
// checked through the archive written (entries, bytes, compression) and by
// unzip and xmllint.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "../../../controller/streams/tests/streamtestutil.h"
#include "../xpspackageimpl.h"
#include "domfont.h"
#include "kplsession.h"
#include "kpltempstore.h"
#include "kplzip.h"
#include "xpstestutil.h"

using namespace KPL;
using namespace TulnOrvo;
using namespace streamtest;
using namespace xpstest;

namespace {

// Builds new XPS packages through their interfaces and checks the error code of a refused call,
// the state of the part model, or the archive that commit writes. The first tests stay in memory;
// the later ones commit to a file, release the package and reopen the file with ArchiveReader.
// Much rests on one rule: a part is pending until a relationship leads to it, and it leaves the
// package with its last one. Names are numbered as parts are made, so the order of calls in a test
// decides the names it expects. The XPSPathTest cases check the path helpers without a package.
class XPSPackageTest : public XPSFixture {};

TEST_F(XPSPackageTest, NamesDifferingInCaseAreOneName) {
    shared_ptr<IXPSPackage> package = newPackage(false);
    // The variable has to stay in scope: a pending part gives its name back when it is dropped,
    // and the first check would then find the name free.
    shared_ptr<IXPSPart> first = package->addPart(CUri(KPLSysString("/Resources/A.png")), "image/png", nullptr, false);
    // While the first is pending, and after it is referenced.
    EXPECT_EQ(errorCode([&] { package->addPart(CUri(KPLSysString("/resources/a.PNG")), "image/png", nullptr, false); }),
              1043);
    package->addRelationship(CXPSRelationship::create(first, "urn:t", ""));
    // A third spelling, tried now that a relationship has made the part a full member of the
    // package.
    EXPECT_EQ(errorCode([&] { package->addPart(CUri(KPLSysString("/RESOURCES/a.png")), "image/png", nullptr, false); }),
              1043);
    EXPECT_FALSE(package->isPartNameFree("/resources/A.PNG"));
}

TEST_F(XPSPackageTest, AddPartArgumentErrors) {
    shared_ptr<IXPSPackage> package = newPackage(false);
    // A relative name such as "a.bin" has a code of its own, 1013. An empty content type, a URI
    // without a path and an invalid URI share 16.
    struct Case {
        const char* name;
        const char* type;
        int code;
    } cases[] = {
        {"/a.bin", "", 16},
        {"a.bin", "x/y", 1013},
        {"http://host", "x/y", 16},  // no path
        {"/a b", "x/y", 16},         // not a valid URI
    };
    for (const Case& c : cases)
        EXPECT_EQ(errorCode([&] { package->addPart(CUri(KPLSysString(c.name)), c.type, nullptr, false); }), c.code)
            << c.name;
}

TEST_F(XPSPackageTest, PendingPartIsNotFoundAndGivesItsNameBackWhenDropped) {
    shared_ptr<IXPSPackage> package = newPackage(false);
    CUri name(KPLSysString("/Resources/x.bin"));
    shared_ptr<IXPSPart> part = package->addPart(name, "x/y", nullptr, false);
    // A pending part holds its name but is not yet in the package: looking it up gives 1030, and
    // asking the part for its package, or giving it a relationship, gives 2.
    EXPECT_EQ(errorCode([&] { package->getPart(name); }), 1030);
    EXPECT_EQ(errorCode([&] { part->getPackage(); }), 2);
    EXPECT_EQ(errorCode([&] { part->addRelationship(CXPSRelationship::create(part, "urn:t", "")); }), 2);
    // This was the test's only reference. That the name is free afterwards shows that the package
    // does not keep a pending part alive.
    part.reset();
    EXPECT_TRUE(package->isPartURIFree(name));
    EXPECT_NE(package->addPart(name, "x/y", nullptr, false), nullptr);
}

TEST_F(XPSPackageTest, ResourceNames) {
    shared_ptr<IXPSPackage> package = newPackage(false);
    // One counter serves all these types, so the number rises by one from row to row whatever the
    // type. A row added in the middle shifts the expected names of all rows after it.
    struct Case {
        const char* type;
        const char* expected;  // empty: a GUID name
    } cases[] = {
        {"image/png", "/Resources/image0.png"},
        {"image/png", "/Resources/image1.png"},
        {"application/vnd.ms-color.iccprofile", "/Resources/profile2.icc"},
        {"image/tiff", "/Resources/image3.tif"},
        {"image/jpeg", "/Resources/image4.jpg"},
        {"application/vnd.ms-opentype", "/Resources/font5.otf"},
        {"application/vnd.ms-package.xps-documentstructure+xml", "/Resources/DocStructure6.struct"},
        {"text/plain", "/Resources/unknown7"},
        {"image/PNG", "/Resources/unknown8"},  // compared exactly
        {"image/vnd.ms-photo", "/Resources/image9.wmp"},
        {"application/vnd.ms-printing.printticket+xml", "/Resources/printticket10.xml"},
        {"application/vnd.openxmlformats-package.core-properties+xml", "/Resources/core11.xml"},
        {"application/vnd.ms-package.xps-resourcedictionary+xml", "/Resources/resources12.xml"},
        // Annotations and sounds have no row of their own.
        {"application/vnd.orvo.xps-annotations+xml", "/Resources/unknown13"},
        {"audio/x-wav", "/Resources/unknown14"},
    };
    // Each returned part is dropped at once and its name is free again, yet the numbers go on
    // rising: the counter is not wound back.
    for (const Case& c : cases)
        EXPECT_EQ(package->addResourcePart("/Resources/", c.type, nullptr, false)->getURI().getText(), c.expected);
    std::string font(package->addResourcePart("/Resources/", kXPSContentTypeObfuscatedFont, nullptr, false)
                         ->getURI()
                         .getText());
    // 11 characters of folder, 36 of GUID and 6 of ".odttf" make 53. The check is an ASSERT
    // because the substr calls and the indexing below need that length.
    ASSERT_EQ(font.size(), std::string("/Resources/").size() + 36 + 6) << font;
    EXPECT_EQ(font.substr(0, 11), "/Resources/");
    EXPECT_EQ(font.substr(font.size() - 6), ".odttf");
    for (size_t i = 11; i < 11 + 36; ++i) {
        char ch = font[i];
        // The GUID starts at 11 and has the form 8-4-4-4-12, so its hyphens lie at 11 + 8, 13, 18
        // and 23, that is 19, 24, 29 and 34. The digits have to be lower case.
        bool hyphen = i == 19 || i == 24 || i == 29 || i == 34;
        EXPECT_TRUE(hyphen ? ch == '-' : (isdigit(ch) || (ch >= 'a' && ch <= 'f'))) << font;
    }
    // A taken name is skipped.
    shared_ptr<IXPSPart> taken = package->addPart(CUri(KPLSysString("/R/image15.png")), "image/png", nullptr, false);
    // The rows above used the numbers 0 to 14. With image15.png held by the part above, the next
    // free name is image16.png.
    EXPECT_EQ(package->addResourcePart("/R/", "image/png", nullptr, false)->getURI().getText(), "/R/image16.png");
}

// Two pages share one image, each through its own relationship. The part stays as long as one of
// them is left.
TEST_F(XPSPackageTest, ResourceDroppedWithItsLastRelationship) {
    shared_ptr<IXPSPackage> package = newPackage(false);
    shared_ptr<IXPSFixedDocumentPart> doc = package->getDocumentSequence()->addDocument();
    shared_ptr<IXPSFixedPagePart> p1 = doc->addPage(nullptr);
    shared_ptr<IXPSFixedPagePart> p2 = doc->addPage(nullptr);
    shared_ptr<IXPSPart> res = package->addResourcePart("/Resources/", "image/png", nullptr, false);
    shared_ptr<IXPSRelationship> r1 = CXPSRelationship::create(res, "urn:img", "");
    shared_ptr<IXPSRelationship> r2 = CXPSRelationship::create(res, "urn:img", "");
    p1->addRelationship(r1);
    p2->addRelationship(r2);
    EXPECT_EQ(package->getPart(res->getURI()).get(), res.get());
    p1->removeRelationship(r1);
    EXPECT_EQ(package->getPart(res->getURI()).get(), res.get()) << "kept with one of two";
    // r2 belongs to p2, so p1 refuses it with code 2, and the part keeps its place in the package.
    EXPECT_EQ(errorCode([&] { p1->removeRelationship(r2); }), 2) << "not p1's";
    p2->removeRelationship(r2);
    // With no relationship left, the part can no longer be found. The test still holds the object,
    // but the object has no package any more, just like a pending part.
    EXPECT_EQ(errorCode([&] { package->getPart(res->getURI()); }), 1030);
    EXPECT_EQ(errorCode([&] { res->getPackage(); }), 2);
}

TEST_F(XPSPackageTest, RelationshipRules) {
    shared_ptr<IXPSPackage> package = newPackage(false);
    shared_ptr<IXPSPart> res = package->addResourcePart("/Resources/", "image/png", nullptr, false);
    // A missing target and an empty type are both refused with 16; an empty Id is allowed and asks
    // for a generated one.
    EXPECT_EQ(errorCode([&] { CXPSRelationship::create(nullptr, "t", ""); }), 16);
    EXPECT_EQ(errorCode([&] { CXPSRelationship::create(res, "", ""); }), 16);
    EXPECT_EQ(CXPSRelationship::create(res, "t", "given")->getId(), "given");
    std::string id(CXPSRelationship::create(res, "t", "")->getId());
    // The generated Id is "r" followed by 36 characters, the length of a GUID. The leading letter
    // matters because an XML ID must not start with a digit.
    EXPECT_EQ(id.size(), 37u);
    EXPECT_EQ(id[0], 'r');
    // Two relationships of different types lead to the same part, so removing those of type urn:a
    // must leave the part in place for urn:b.
    shared_ptr<IXPSRelationship> a = CXPSRelationship::create(res, "urn:a", "");
    shared_ptr<IXPSRelationship> b = CXPSRelationship::create(res, "urn:b", "");
    package->addRelationship(a);
    package->addRelationship(b);
    EXPECT_TRUE(package->hasRelationshipOfType("urn:a"));
    package->removeRelationshipsOfType("urn:a");
    EXPECT_FALSE(package->hasRelationshipOfType("urn:a"));
    EXPECT_EQ(package->getPart(res->getURI()).get(), res.get());
    // This relationship has already gone with its type, so removing it again gives 2.
    EXPECT_EQ(errorCode([&] { package->removeRelationship(a); }), 2);
    package->removeRelationship(b);
    // The name is free although res is still held. This differs from a pending part, which keeps
    // its name for as long as the object lives.
    EXPECT_TRUE(package->isPartURIFree(res->getURI()));
}

TEST_F(XPSPackageTest, DocumentAndPageNames) {
    shared_ptr<IXPSPackage> package = newPackage(false);
    shared_ptr<IXPSDocumentSequencePart> seq = package->getDocumentSequence();
    EXPECT_EQ(seq->getURI().getText(), "/FixedDocSeq.fdseq");
    // Documents are numbered from 1 in the order they are added, and each has its own folder for
    // its pages.
    shared_ptr<IXPSFixedDocumentPart> d1 = seq->addDocument();
    shared_ptr<IXPSFixedDocumentPart> d2 = seq->addDocument();
    EXPECT_EQ(d1->getURI().getText(), "/Documents/1/FixedDocument.fdoc");
    EXPECT_EQ(d2->getURI().getText(), "/Documents/2/FixedDocument.fdoc");
    EXPECT_EQ(d1->addPage(nullptr)->getURI().getText(), "/Documents/1/Pages/1.fpage");
    // The counter shared with resources: two resources take 0 and 1.
    package->addResourcePart("/Resources/", "image/png", nullptr, false);
    // Held in a variable so that the pending part keeps the name. Its different case must still
    // block 2.fpage.
    shared_ptr<IXPSPart> taken =
        package->addPart(CUri(KPLSysString("/documents/1/pages/2.FPAGE")), "x/y", nullptr, false);
    // 2 is taken; the counter gives 1 (taken by the first page), 2 (taken), then 3.
    EXPECT_EQ(d1->addPage(nullptr)->getURI().getText(), "/Documents/1/Pages/3.fpage");
    // Names only have to be unique as full paths: the first page of the second document is 1.fpage
    // again, in another folder.
    EXPECT_EQ(d2->addPage(nullptr)->getURI().getText(), "/Documents/2/Pages/1.fpage");
    EXPECT_EQ(d1->getPage(1)->getFixedDocument().get(), d1.get());
    EXPECT_EQ(d2->getDocumentSequence().get(), seq.get());
    EXPECT_EQ(d1->getPage(0)->getPackage().get(), package.get());
}

// Lists the page names in document order. A page keeps its name when it moves, so the list shows
// the order directly.
std::vector<std::string> pageNames(const shared_ptr<IXPSFixedDocumentPart>& doc) {
    std::vector<std::string> out;
    for (uint32_t i = 0; i < doc->getPageCount(); ++i) out.push_back(std::string(doc->getPage(i)->getURI().getText()));
    return out;
}

TEST_F(XPSPackageTest, MoveInsertRemovePages) {
    shared_ptr<IXPSPackage> package = newPackage(false);
    shared_ptr<IXPSFixedDocumentPart> doc = package->getDocumentSequence()->addDocument();
    for (int i = 0; i < 3; ++i) doc->addPage(nullptr);
    const std::string p = "/Documents/1/Pages/";
    // Moving a page onto its own place is allowed and changes nothing.
    doc->movePage(1, 1);
    EXPECT_EQ(pageNames(doc), (std::vector<std::string>{p + "1.fpage", p + "2.fpage", p + "3.fpage"}));
    // Both indexes must be below the page count; with three pages, 3 is refused as source and as
    // target.
    EXPECT_EQ(errorCode([&] { doc->movePage(0, 3); }), 16);
    EXPECT_EQ(errorCode([&] { doc->movePage(3, 0); }), 16);
    // The target is the index the page has afterwards: moving 0 to 2 turns 1, 2, 3 into 2, 3, 1.
    doc->movePage(0, 2);
    EXPECT_EQ(pageNames(doc), (std::vector<std::string>{p + "2.fpage", p + "3.fpage", p + "1.fpage"}));
    // Undoes the move, so the order is 1, 2, 3 again before the insertion.
    doc->movePage(2, 0);
    shared_ptr<IXPSFixedPagePart> first = doc->insertPage(0);
    EXPECT_EQ(pageNames(doc), (std::vector<std::string>{p + "4.fpage", p + "1.fpage", p + "2.fpage", p + "3.fpage"}));
    // An index beyond the end fails in the move and leaves the new page last.
    EXPECT_EQ(errorCode([&] { doc->insertPage(6); }), 16);
    // The refused call still added its page: there were four, and the fifth stays at the end under
    // the name 5.fpage.
    EXPECT_EQ(doc->getPageCount(), 5u);
    EXPECT_EQ(pageNames(doc).back(), p + "5.fpage");
    // The same bad index gives different codes: 2 from getPage and 16 from removePage.
    EXPECT_EQ(errorCode([&] { doc->getPage(5); }), 2);
    EXPECT_EQ(errorCode([&] { doc->removePage(5); }), 16);
    // Index 1 is 1.fpage, because 4.fpage was inserted in front. The reference is kept so that the
    // name can be tested after the removal, and holding it does not keep the name taken.
    shared_ptr<IXPSFixedPagePart> second = doc->getPage(1);
    doc->removePage(1);
    EXPECT_FALSE(package->isPartURIFree(first->getURI()));
    EXPECT_TRUE(package->isPartURIFree(second->getURI()));
}

TEST_F(XPSPackageTest, LinkTargets) {
    shared_ptr<IXPSPackage> package = newPackage(false);
    shared_ptr<IXPSFixedPagePart> page = package->getDocumentSequence()->addDocument()->addPage(nullptr);
    // An empty name is refused with 16. For the other call, returning without an exception is the
    // whole check.
    EXPECT_EQ(errorCode([&] { page->addLinkTarget(""); }), 16);
    page->addLinkTarget("a");
}

TEST(XPSPathTest, RelativePaths) {
    // This test has no fixture, so it sets up the URI support itself; finishUri at the end is the
    // matching call. If the set-up fails, ASSERT leaves the test before any URI is parsed.
    ASSERT_TRUE(initUri());
    // The last segment of the base is a file name and does not count as a folder. From /a/b/c/d.x
    // to /a/e.y the common folder is /a, so b and c have to be left: "../../e.y". From
    // /Documents/1/Pages/1.fpage nothing is shared with /Resources/, which gives three steps up. A
    // path related to itself gives its own last segment, not an empty string.
    struct Case {
        const char* base;
        const char* target;
        const char* expected;
    } cases[] = {
        {"/Documents/1/FixedDocument.fdoc", "/Documents/1/Pages/1.fpage", "Pages/1.fpage"},
        {"/FixedDocSeq.fdseq", "/Documents/1/FixedDocument.fdoc", "Documents/1/FixedDocument.fdoc"},
        {"/Documents/1/Pages/1.fpage", "/Resources/font0.otf", "../../../Resources/font0.otf"},
        {"Documents/1/x.fdoc", "Documents/1/y.fpage", "y.fpage"},
        {"/a/b", "/a/b", "b"},
        {"/a/b/c/d.x", "/a/e.y", "../../e.y"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(xpsRelativePath(CUri(KPLSysString(c.base)), CUri(KPLSysString(c.target))), c.expected)
            << c.base << " -> " << c.target;
    // A URI without a path (or with an empty one) has no name to relate.
    EXPECT_EQ(errorCode([] { xpsRelativePath(CUri(KPLSysString("")), CUri(KPLSysString("/a"))); }), 2);
    EXPECT_EQ(errorCode([] { xpsRelativePath(CUri(KPLSysString("/a")), CUri(KPLSysString("http://host"))); }), 2);
    EXPECT_EQ(errorCode([] { xpsRelativePath(CUri(KPLSysString("/a b")), CUri(KPLSysString("/a"))); }), 2);
    // A backslash escapes a "/" (and stays in the segment); two backslashes escape nothing.
    struct Split {
        // C++ doubles the backslashes: the first row is the text /a\/b/c and the second is /a\\/b.
        // A leading "/" gives an empty first segment, and "/" alone gives two empty ones.
        const char* path;
        std::vector<std::string> segments;
    } splits[] = {
        {"/a\\/b/c", {"", "a\\/b", "c"}},
        {"/a\\\\/b", {"", "a\\\\", "b"}},
        {"x", {"x"}},
        {"/", {"", ""}},
    };
    for (const Split& c : splits) {
        CKPLVector<KPLSysString, 1> segments;
        xpsSplitPath(c.path, segments);
        std::vector<std::string> got;
        for (const auto& s : segments) got.emplace_back(s);
        EXPECT_EQ(got, c.segments) << c.path;
    }
    // An empty path has no segments to give and is refused with code 99.
    EXPECT_EQ(errorCode([] {
                  CKPLVector<KPLSysString, 1> segments;
                  xpsSplitPath("", segments);
              }),
              99);
    finishUri();
}

TEST(XPSPathTest, RelationshipPartNamesAndFolders) {
    // "_rels/" goes in front of the last segment and ".rels" after the whole file name, extension
    // included. A name without "/" has an empty folder, so "x.bin" gives "_rels/x.bin.rels".
    struct Case {
        const char* name;
        const char* rels;
        const char* folder;
    } cases[] = {
        {"/Documents/1/FixedDocument.fdoc", "/Documents/1/_rels/FixedDocument.fdoc.rels", "/Documents/1/"},
        {"/FixedDocSeq.fdseq", "/_rels/FixedDocSeq.fdseq.rels", "/"},
        {"x.bin", "_rels/x.bin.rels", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(xpsRelsPartName(c.name), c.rels);
        EXPECT_EQ(xpsPartFolder(c.name), c.folder);
    }
}

// --- Commit ------------------------------------------------------------------

struct EntryExpectation {
    std::string name;
    bool deflated;
};

// Writes the same package in both formats and compares names, order, content and compression. The
// format changes the XML namespace, the type of the root relationship, and whether Source paths
// are relative or absolute.
TEST_F(XPSPackageTest, TwoPageExampleByteForByte) {
    for (bool openXps : {false, true}) {
        std::string path = dir.file(openXps ? "two.oxps" : "two.xps");
        {
            shared_ptr<IXPSPackage> package = newPackage(openXps, path);
            shared_ptr<IXPSFixedDocumentPart> doc = package->getDocumentSequence()->addDocument();
            // One font serves both pages, so it must appear once in the archive while each page
            // has its own relationship to it.
            shared_ptr<IXPSPart> font = package->addResourcePart("/Resources/", "application/vnd.ms-opentype",
                                                                 mem("FONTDATA"), false);
            for (int i = 0; i < 2; ++i) {
                shared_ptr<IXPSFixedPagePart> page = doc->addPage(nullptr);
                xpsWrite(*page->getOutputStream(), "<FixedPage/>");
                page->releaseOutputStream();
                // The Ids f0 and f1 are given here because a generated one would differ on each
                // run and could not be compared byte for byte.
                page->addRelationship(CXPSRelationship::create(font, "urn:font", KPLSysString(("f" + std::to_string(i)).c_str())));
            }
            package->commit();
            // A package can be committed once; the second call gives code 2.
            EXPECT_EQ(errorCode([&] { package->commit(); }), 2);
        }
        const std::string ns = openXps ? "http://schemas.openxps.org/oxps/v1.0"
                                       : "http://schemas.microsoft.com/xps/2005/06";
        const std::string rtype = openXps ? "http://schemas.openxps.org/oxps/v1.0/fixedrepresentation"
                                          : "http://schemas.microsoft.com/xps/2005/06/fixedrepresentation";
        const std::string decl = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
        // The document and the sequence get a relationship part even with nothing to list.
        const std::string emptyRels =
            decl + "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">\n"
                   "</Relationships>\n";
        auto pageRels = [&](int i) {
            // The target stays absolute in both formats, unlike the Source paths of the document
            // and the sequence.
            return decl + "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">\n"
                          "    <Relationship Id=\"f" +
                   std::to_string(i) + "\" Type=\"urn:font\" Target=\"/Resources/font0.otf\"/>\n</Relationships>\n";
        };
        // Listed in the order of the archive: content types first, each set of relationships
        // before its part, the parts by name, and the package relationships last. The comparison
        // is exact down to spacing, so the blank before "/>" in the Default line, which the
        // Override lines do not have, is part of what is expected.
        std::vector<std::pair<std::string, std::string>> expected = {
            {"[Content_Types].xml",
             decl +
                 "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">\n"
                 "    <Default Extension=\"rels\" "
                 "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\" />\n"
                 "    <Override PartName=\"/Documents/1/FixedDocument.fdoc\" "
                 "ContentType=\"application/vnd.ms-package.xps-fixeddocument+xml\"/>\n"
                 "    <Override PartName=\"/Documents/1/Pages/1.fpage\" "
                 "ContentType=\"application/vnd.ms-package.xps-fixedpage+xml\"/>\n"
                 "    <Override PartName=\"/Documents/1/Pages/2.fpage\" "
                 "ContentType=\"application/vnd.ms-package.xps-fixedpage+xml\"/>\n"
                 "    <Override PartName=\"/FixedDocSeq.fdseq\" "
                 "ContentType=\"application/vnd.ms-package.xps-fixeddocumentsequence+xml\"/>\n"
                 "    <Override PartName=\"/Resources/font0.otf\" ContentType=\"application/vnd.ms-opentype\"/>\n"
                 "</Types>\n"},
            {"Documents/1/_rels/FixedDocument.fdoc.rels", emptyRels},
            {"Documents/1/FixedDocument.fdoc",
             decl + "<FixedDocument xmlns=\"" + ns + "\">\n    <PageContent Source=\"" +
                 (openXps ? "Pages/1.fpage" : "/Documents/1/Pages/1.fpage") +
                 "\">\n    </PageContent>\n    <PageContent Source=\"" +
                 (openXps ? "Pages/2.fpage" : "/Documents/1/Pages/2.fpage") +
                 "\">\n    </PageContent>\n</FixedDocument>\n"},
            {"Documents/1/Pages/_rels/1.fpage.rels", pageRels(0)},
            {"Documents/1/Pages/1.fpage", "<FixedPage/>"},
            {"Documents/1/Pages/_rels/2.fpage.rels", pageRels(1)},
            {"Documents/1/Pages/2.fpage", "<FixedPage/>"},
            {"_rels/FixedDocSeq.fdseq.rels", emptyRels},
            {"FixedDocSeq.fdseq",
             decl + "<FixedDocumentSequence xmlns=\"" + ns + "\">\n    <DocumentReference Source=\"" +
                 (openXps ? "Documents/1/FixedDocument.fdoc" : "/Documents/1/FixedDocument.fdoc") +
                 "\"/>\n</FixedDocumentSequence>\n"},
            {"Resources/font0.otf", "FONTDATA"},
            {"_rels/.rels",
             decl + "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">\n"
                    "    <Relationship Id=\"vdxds1\" Type=\"" +
                 rtype + "\" Target=\"/FixedDocSeq.fdseq\"/>\n</Relationships>\n"},
        };
        ArchiveReader archive(*this, path);
        std::vector<std::string> names = archive.names();
        // An ASSERT, because the loop indexes names by the expected count.
        ASSERT_EQ(names.size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(names[i], expected[i].first) << i;
            EXPECT_EQ(archive.content(expected[i].first), expected[i].second) << expected[i].first;
        }
        // Deflated and stored as the kinds say.
        std::vector<EntryExpectation> methods = {
            {"[Content_Types].xml", true},
            {"Documents/1/_rels/FixedDocument.fdoc.rels", false},
            {"Documents/1/FixedDocument.fdoc", false},
            {"Documents/1/Pages/_rels/1.fpage.rels", true},
            {"Documents/1/Pages/1.fpage", true},
            {"_rels/FixedDocSeq.fdseq.rels", false},
            {"FixedDocSeq.fdseq", false},
            {"Resources/font0.otf", false},
            {"_rels/.rels", true},
        };
        // The listing is fetched once per archive and searched for each entry. The font is stored
        // because it was added with false as its last argument; the pages are deflated, while the
        // document and the sequence are stored together with their relationships.
        std::string info = zipinfo(path);
        for (const EntryExpectation& m : methods)
            EXPECT_EQ(zipMethod(info, m.name), m.deflated ? "deflated" : "none (stored)") << m.name;
        expectValidPackage(path);
    }
}

TEST_F(XPSPackageTest, EmptyPackage) {
    std::string path = dir.file("empty.xps");
    // The package is a temporary, released at the end of this statement and so before the archive
    // is opened.
    newPackage(false, path)->commit();
    ArchiveReader archive(*this, path);
    // The document sequence is written even when no document was added, and the package
    // relationships still follow as the last entry.
    EXPECT_EQ(archive.names(), (std::vector<std::string>{"[Content_Types].xml", "_rels/FixedDocSeq.fdseq.rels",
                                                         "FixedDocSeq.fdseq", "_rels/.rels"}));
    std::string types = archive.content("[Content_Types].xml");
    // The count includes the trailing space, so the closing and opening tags of other elements
    // cannot match; the sequence is the only part to be listed.
    EXPECT_EQ(count(types, "<Override "), 1);
    EXPECT_NE(types.find("PartName=\"/FixedDocSeq.fdseq\""), std::string::npos);
    EXPECT_EQ(archive.content("FixedDocSeq.fdseq"),
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<FixedDocumentSequence "
              "xmlns=\"http://schemas.microsoft.com/xps/2005/06\">\n</FixedDocumentSequence>\n");
    expectValidPackage(path);
}

// Covers what must not reach the archive, namely a resource without a relationship and a removed
// document with its pages, and what must reach it unchanged, a name with capitals.
TEST_F(XPSPackageTest, UnrelatedResourceAndCapitalsAndRemovedDocument) {
    std::string path = dir.file("mixed.xps");
    {
        shared_ptr<IXPSPackage> package = newPackage(false, path);
        shared_ptr<IXPSDocumentSequencePart> seq = package->getDocumentSequence();
        shared_ptr<IXPSFixedDocumentPart> keep = seq->addDocument();
        shared_ptr<IXPSFixedDocumentPart> gone = seq->addDocument();
        shared_ptr<IXPSFixedPagePart> page = keep->addPage(mem("<FixedPage/>"));
        gone->addPage(mem("<FixedPage/>"));
        gone->addPage(mem("<FixedPage/>"));
        package->addResourcePart("/Resources/", "image/png", mem("never related"), true);
        // Names are compared without regard to case, but this one has to appear in the archive and
        // in the content types exactly as given.
        shared_ptr<IXPSPart> caps =
            package->addPart(CUri(KPLSysString("/Resources/Font.ODTTF")), "application/x-font", mem("F"), true);
        page->addRelationship(CXPSRelationship::create(caps, "urn:font", ""));
        // The two pages of this document go with it. One document is left afterwards, so index 1
        // is out of range and the second call gives 16.
        seq->removeDocument(1);
        EXPECT_EQ(seq->getDocumentCount(), 1u);
        EXPECT_EQ(errorCode([&] { seq->removeDocument(1); }), 16);
        package->commit();
    }
    ArchiveReader archive(*this, path);
    // The last name is the package relationships and the font has no relationship part of its own,
    // which is why the font is expected at size - 2 below.
    std::vector<std::string> names = archive.names();
    std::string types = archive.content("[Content_Types].xml");
    for (const std::string& n : names) {
        EXPECT_EQ(n.find("Documents/2"), std::string::npos) << n;
        EXPECT_EQ(n.find("image"), std::string::npos) << n;
    }
    EXPECT_EQ(types.find("Documents/2"), std::string::npos);
    EXPECT_EQ(types.find("image0"), std::string::npos);
    EXPECT_NE(types.find("PartName=\"/Resources/Font.ODTTF\""), std::string::npos);
    // Ordered by the lower-cased key: /documents/... < /fixeddocseq.fdseq < /resources/...
    EXPECT_EQ(names[names.size() - 2], "Resources/Font.ODTTF");
    EXPECT_NE(archive.content("FixedDocSeq.fdseq").find("/Documents/1/FixedDocument.fdoc"), std::string::npos);
    // The element closes itself, so its name occurs once per document and a count of 1 means one
    // document.
    EXPECT_EQ(count(archive.content("FixedDocSeq.fdseq"), "DocumentReference"), 1);
    expectValidPackage(path);
}

// Stores a font under its GUID name, with and without compression, and recovers the original bytes
// from the archive.
TEST_F(XPSPackageTest, ObfuscatedFontRoundTrip) {
    std::vector<uint8_t> fontBytes = pattern(5000, 7);
    for (bool compress : {false, true}) {
        std::string path = dir.file(compress ? "fontz.xps" : "font.xps");
        std::string name;
        {
            shared_ptr<IXPSPackage> package = newPackage(false, path);
            shared_ptr<IXPSFixedPagePart> page = package->getDocumentSequence()->addDocument()->addPage(nullptr);
            page->releaseOutputStream();
            shared_ptr<IXPSPart> font =
                package->addResourcePart("/Resources/", kXPSContentTypeObfuscatedFont, memoryInput(f(), fontBytes),
                                         compress);
            name = std::string(font->getURI().getText());
            page->addRelationship(CXPSRelationship::create(font, "urn:font", ""));
            package->commit();
        }
        ArchiveReader archive(*this, path);
        // Zip entries have no leading "/", so the first character of the part name is cut off.
        std::string stored = archive.content(name.substr(1));
        // The copy and the comparisons below read fixed amounts from this buffer, so the test must
        // stop here if the length is wrong.
        ASSERT_EQ(stored.size(), fontBytes.size());
        uint8_t header[32];
        memcpy(header, stored.data(), 32);
        EXPECT_NE(memcmp(header, fontBytes.data(), 32), 0) << "the header is obfuscated";
        // In XPS the key is the GUID in the font's part name, so the same name that was used for
        // writing has to be passed here.
        deobfuscateFontHeader(header, KPLSysString(name));
        EXPECT_EQ(memcmp(header, fontBytes.data(), 32), 0);
        // Only the first 32 bytes are altered; the other 4968 must be identical to the input.
        EXPECT_EQ(memcmp(stored.data() + 32, fontBytes.data() + 32, fontBytes.size() - 32), 0);
        EXPECT_EQ(zipMethod(zipinfo(path), name.substr(1)), compress ? "deflated" : "none (stored)");
    }
}

// Puts characters that XML reserves into link targets, a part name, a content type, and the type
// and Id of a relationship, then looks for their escaped forms.
TEST_F(XPSPackageTest, LinkTargetsAndValuesNeedingEscapes) {
    std::string path = dir.file("esc.xps");
    {
        shared_ptr<IXPSPackage> package = newPackage(false, path);
        shared_ptr<IXPSFixedPagePart> page = package->getDocumentSequence()->addDocument()->addPage(mem("<FixedPage/>"));
        // Names are taken as plain text, not as XML: the "&" of this "&amp;" is escaped once more
        // and comes out as "&amp;amp;".
        page->addLinkTarget("a&amp;b");
        page->addLinkTarget("x<y\"z'");
        page->addLinkTarget("plain");
        // The quotes in this content type would end the attribute early if they were written as
        // they are.
        shared_ptr<IXPSPart> res =
            package->addPart(CUri(KPLSysString("/Resources/a&b.bin")), "x/y;q=\"1\"", mem("R"), false);
        page->addRelationship(CXPSRelationship::create(res, "urn:a&b<c", "id\"1"));
        package->commit();
    }
    ArchiveReader archive(*this, path);
    std::string doc = archive.content("Documents/1/FixedDocument.fdoc");
    // The whole block is matched, so this also fixes the order of the link targets, which is the
    // order of the calls, and the indentation of four spaces per level.
    EXPECT_NE(doc.find("    <PageContent Source=\"/Documents/1/Pages/1.fpage\">\n"
                       "        <PageContent.LinkTargets>\n"
                       "            <LinkTarget Name=\"a&amp;amp;b\"/>\n"
                       "            <LinkTarget Name=\"x&lt;y&quot;z&apos;\"/>\n"
                       "            <LinkTarget Name=\"plain\"/>\n"
                       "        </PageContent.LinkTargets>\n"
                       "    </PageContent>\n"),
              std::string::npos)
        << doc;
    EXPECT_NE(archive.content("[Content_Types].xml")
                  .find("<Override PartName=\"/Resources/a&amp;b.bin\" ContentType=\"x/y;q=&quot;1&quot;\"/>"),
              std::string::npos);
    EXPECT_NE(archive.content("Documents/1/Pages/_rels/1.fpage.rels")
                  .find("Id=\"id&quot;1\" Type=\"urn:a&amp;b&lt;c\" Target=\"/Resources/a&amp;b.bin\""),
              std::string::npos);
    expectValidPackage(path);
}

TEST_F(XPSPackageTest, CreateArguments) {
    // Both the session and the output stream are required; a null in place of either gives 16.
    EXPECT_EQ(errorCode([&] { CXPSPackage::create(nullptr, false, fileOutput(dir.file("x.xps"))); }), 16);
    EXPECT_EQ(errorCode([&] { CXPSPackage::create(session, false, nullptr); }), 16);
}

}  // namespace
