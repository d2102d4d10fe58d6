// Packages built over existing ones: source packages are written entry by
// entry with the zip writer, copied, committed and read back.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "../xpspackageimpl.h"
#include "../xpspartparsers.h"
#include "xpstestutil.h"

using namespace KPL;
using namespace TulnOrvo;
using namespace streamtest;
using namespace xpstest;

namespace {

// Builds small XPS archives from name and data pairs, copies them with
// CXPSPackage::createFromPackage and compares the archive that results with its source.
// basicSource is the sound starting point, and the tests change single entries of it or add to it.
// Where a test looks at the output, it commits first and only then opens the file with
// ArchiveReader. Some tests also edit the copied part model between the copy and the commit.
const std::string kDecl = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
const std::string kTypesNs = "http://schemas.openxmlformats.org/package/2006/content-types";
const std::string kRelsNs = "http://schemas.openxmlformats.org/package/2006/relationships";
const std::string kXps = "http://schemas.microsoft.com/xps/2005/06";
const std::string kFixedRep = "http://schemas.microsoft.com/xps/2005/06/fixedrepresentation";

// The order of entries in a vector becomes their order in the zip. With compress false the data is
// stored as it is.
struct Entry {
    std::string name;
    std::string data;
    bool compress = true;
};

// Content types go by extension, for the extensions basicSource uses. "odttf" is absent, and the
// failure case with a font target depends on that.
std::string types(const std::string& extra = std::string()) {
    return kDecl + "<Types xmlns=\"" + kTypesNs +
           "\"><Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
           "<Default Extension=\"fdseq\" ContentType=\"application/vnd.ms-package.xps-fixeddocumentsequence+xml\"/>"
           "<Default Extension=\"fdoc\" ContentType=\"application/vnd.ms-package.xps-fixeddocument+xml\"/>"
           "<Default Extension=\"fpage\" ContentType=\"application/vnd.ms-package.xps-fixedpage+xml\"/>"
           "<Default Extension=\"png\" ContentType=\"image/png\"/>"
           "<Default Extension=\"xml\" ContentType=\"application/vnd.openxmlformats-package.core-properties+xml\"/>"
           "<Default Extension=\"bin\" ContentType=\"application/octet-stream\"/>" +
           extra + "</Types>";
}

// A relationship part: (target, type) pairs.
std::string rels(const std::vector<std::pair<std::string, std::string>>& list) {
    // The Ids run src0, src1 and so on, which lets a test prove that none of them reaches a copy.
    // Targets and types go in unescaped, here as in the builders below, so a caller passes text
    // that is already valid in XML.
    std::string s = kDecl + "<Relationships xmlns=\"" + kRelsNs + "\">";
    int id = 0;
    for (const auto& r : list)
        s += "<Relationship Id=\"src" + std::to_string(id++) + "\" Target=\"" + r.first + "\" Type=\"" + r.second +
             "\"/>";
    return s + "</Relationships>";
}

std::string sequence(const std::vector<std::string>& documents) {
    std::string s = kDecl + "<FixedDocumentSequence xmlns=\"" + kXps + "\">";
    for (const auto& d : documents) s += "<DocumentReference Source=\"" + d + "\"/>";
    return s + "</FixedDocumentSequence>";
}

// The same link targets are put into each PageContent, so a document of two pages contains them
// twice.
std::string document(const std::vector<std::string>& pages, const std::string& linkTargets = std::string()) {
    std::string s = kDecl + "<FixedDocument xmlns=\"" + kXps + "\">";
    for (const auto& p : pages) s += "<PageContent Source=\"" + p + "\">" + linkTargets + "</PageContent>";
    return s + "</FixedDocument>";
}

// The repeated comment makes the body long and easy to compress: "<!-- one -->" has 12 characters,
// so page("one") grows by 2400 bytes. Deflated and stored forms therefore differ clearly.
std::string page(const std::string& text) {
    std::string s = "<FixedPage xmlns=\"" + kXps + "\" Width=\"96\" Height=\"96\" xml:lang=\"und\">";
    for (int i = 0; i < 200; ++i) s += "<!-- " + text + " -->";
    return s + "</FixedPage>";
}

class XPSCopyTest : public XPSFixture {
protected:
    // The archive is complete only after finish. A path may be used again for the next source, as
    // SetUpFailures does.
    void writeSource(const std::string& path, const std::vector<Entry>& entries) {
        shared_ptr<IZip> zip = IZip::createNew(session->getTempStore(), fileOutput(path));
        for (const Entry& e : entries) zip->addEntry(e.name, mem(e.data), false, e.compress);
        zip->finish();
    }
    // The usual source: one document of two pages sharing one image, plus a
    // thumbnail and core properties at package level.
    std::vector<Entry> basicSource() {
        // The targets are spelled in different ways on purpose of coverage: absolute, relative to
        // the package, relative to a page, and in another case. From /Documents/1/Pages/,
        // "../../../Resources/image.png" climbs three folders to /Resources/image.png, and page 2
        // names the same part as IMAGE.png. Unreachable.bin has a content type but no relationship
        // leading to it.
        return {
            {"[Content_Types].xml", types()},
            {"_rels/.rels", rels({{"/Meta/thumb.png", "urn:thumbnail"},
                                  {"FixedDocSeq.fdseq", kFixedRep},
                                  {"Meta/core.xml", "urn:core"}})},
            {"FixedDocSeq.fdseq", sequence({"Documents/1/FixedDocument.fdoc"})},
            {"Documents/1/FixedDocument.fdoc",
             document({"Pages/1.fpage", "Pages/2.fpage"}, "<PageContent.LinkTargets><LinkTarget Name=\"t&amp;1\"/>"
                                                          "</PageContent.LinkTargets>")},
            {"Documents/1/Pages/1.fpage", page("one")},
            {"Documents/1/Pages/_rels/1.fpage.rels", rels({{"../../../Resources/image.png", "urn:image"}})},
            {"Documents/1/Pages/2.fpage", page("two"), false},
            {"Documents/1/Pages/_rels/2.fpage.rels", rels({{"/Resources/IMAGE.png", "urn:image"}})},
            {"Resources/image.png", std::string(3000, 'p')},
            {"Meta/thumb.png", "thumbnail", false},
            {"Meta/core.xml", "<core/>"},
            {"Unreachable.bin", "nobody relates to me"},
        };
    }
    shared_ptr<IInputStream> fileInput(const std::string& path) { return IInputStream::createFromFile(f(), path); }
    // Returns the package uncommitted, so a test can still change it and has to call commit itself
    // to get the output.
    shared_ptr<IXPSPackage> copy(const std::string& from, const std::string& to, bool inPlace = false) {
        return CXPSPackage::createFromPackage(session, false, fileInput(from), fileOutput(to), inPlace);
    }
};

// Narrows each UTF-16 unit to one char, which is faithful for ASCII text only.
std::string describe(const IKPLError& e) {
    std::u16string d = std::u16string(e.getErrorDescription());
    return std::string(d.begin(), d.end());
}

// Looks at the copied part model first, including the links from pages back to their document and
// package, and then at the committed archive.
TEST_F(XPSCopyTest, PackageRelationshipsAndRawBytes) {
    std::string src = dir.file("src.xps"), out = dir.file("out.xps");
    writeSource(src, basicSource());
    shared_ptr<IXPSPackage> package = copy(src, out);
    shared_ptr<IXPSFixedDocumentPart> doc = package->getDocumentSequence()->getDocument(0);
    ASSERT_EQ(doc->getPageCount(), 2u);
    EXPECT_EQ(doc->getDocumentSequence().get(), package->getDocumentSequence().get());
    EXPECT_EQ(doc->getPage(1)->getFixedDocument().get(), doc.get());
    EXPECT_EQ(doc->getPage(0)->getPackage().get(), package.get());
    // A page taken from the source refuses a new link target with code 2, whereas a page made by
    // addPage accepts one in the package tests.
    EXPECT_EQ(errorCode([&] { doc->getPage(0)->addLinkTarget("x"); }), 2);
    package->commit();
    package.reset();

    ArchiveReader source(*this, src), copied(*this, out);
    KPLSysString none;
    CXPSParsedRels root(copied.zip()->openEntry("_rels/.rels"), none);
    // The sequence comes first although the source lists it second; the other two keep their
    // source order. Targets come out absolute, so "Meta/core.xml" has become "/Meta/core.xml".
    ASSERT_EQ(root.relationships.size(), 3u);
    EXPECT_EQ(root.relationships[0].target, "/FixedDocSeq.fdseq");
    EXPECT_EQ(root.relationships[1].target, "/Meta/thumb.png");
    EXPECT_EQ(root.relationships[2].target, "/Meta/core.xml");
    std::string text = copied.content("_rels/.rels");
    // The sequence relationship has the fixed Id vdxds1, and the two others get generated Ids
    // starting with "r". Searching for "src" is a fair test because no target or type here
    // contains those letters.
    size_t first = text.find("Id=\"vdxds1\"");
    EXPECT_NE(first, std::string::npos);
    EXPECT_EQ(count(text, "Id=\"r"), 2) << text;
    EXPECT_EQ(text.find("src"), std::string::npos) << "source Ids are not kept";

    // Copied entries carry the source's compressed bytes, method and CRC.
    for (const char* name : {"Documents/1/Pages/1.fpage", "Documents/1/Pages/2.fpage", "Resources/image.png",
                             "Meta/thumb.png", "Meta/core.xml"}) {
        bool c1 = false, c2 = false;
        // The two values start out different, so the comparison cannot succeed if raw leaves them
        // unset.
        uint32_t crc1 = 0, crc2 = 1;
        std::string a = source.raw(name, c1, crc1);
        std::string b = copied.raw(name, c2, crc2);
        EXPECT_EQ(a, b) << name;
        EXPECT_EQ(c1, c2) << name;
        EXPECT_EQ(crc1, crc2) << name;
    }
    // The resource used by both pages is copied once; both relate to it.
    std::vector<std::string> names = copied.names();
    // Names are compared exactly: the image keeps the spelling image.png even though page 2 asked
    // for IMAGE.png.
    EXPECT_EQ(std::count(names.begin(), names.end(), "Resources/image.png"), 1);
    EXPECT_EQ(std::find(names.begin(), names.end(), "Unreachable.bin"), names.end());
    for (const char* relsName : {"Documents/1/Pages/_rels/1.fpage.rels", "Documents/1/Pages/_rels/2.fpage.rels"}) {
        // An absolute target resolves to itself, so a made-up base name will do.
        KPLSysString pageName("/x");
        CXPSParsedRels r(copied.zip()->openEntry(relsName), pageName);
        ASSERT_EQ(r.relationships.size(), 1u);
        EXPECT_EQ(r.relationships[0].target, "/Resources/image.png");
    }
    // The document is regenerated with the link targets of the source.
    EXPECT_EQ(count(copied.content("Documents/1/FixedDocument.fdoc"), "<LinkTarget Name=\"t&amp;1\"/>"), 2);
    CXPSParsedContentTypes t(copied.zip()->openEntry("[Content_Types].xml"));
    EXPECT_EQ(t.getContentType("/Meta/thumb.png"), "image/png");
    EXPECT_EQ(t.getContentType("/Documents/1/Pages/2.fpage"), kXPSContentTypeFixedPage);
    expectValidPackage(out);
}

// Each case spoils one thing in a sound source and expects the copy itself to throw, before any
// commit.
TEST_F(XPSCopyTest, SetUpFailures) {
    std::vector<Entry> base = basicSource();
    auto without = [&](const std::string& name) {
        std::vector<Entry> v;
        for (const Entry& e : base)
            if (e.name != name) v.push_back(e);
        return v;
    };
    // A name that is not in the base changes nothing, and the case would then fail with "no
    // error".
    auto replaced = [&](const std::string& name, const std::string& data) {
        std::vector<Entry> v = base;
        for (Entry& e : v)
            if (e.name == name) e.data = data;
        return v;
    };
    // text is null where the code alone is checked. Code 1043 is also what addPart gives for a
    // name already taken; here it arises when the sequence lists one document twice, or when the
    // package relates to an image that a page has already brought in. Code 1002 comes from the
    // ".odttf" target, whose extension has no content type.
    struct Case {
        const char* what;
        std::vector<Entry> entries;
        int code;
        const char* text;
    } cases[] = {
        {"no content types", without("[Content_Types].xml"), 1030, nullptr},
        {"no package relationships", without("_rels/.rels"), 1030, nullptr},
        {"no sequence relationship", replaced("_rels/.rels", rels({{"/Meta/core.xml", "urn:core"}})), 1030,
         "Missing XPS part Document Sequence Part"},
        {"a page shared by two documents",
         replaced("FixedDocSeq.fdseq",
                  sequence({"Documents/1/FixedDocument.fdoc", "Documents/1/FixedDocument.fdoc"})),
         1043, nullptr},
        {"a package relationship to a part already copied",
         replaced("_rels/.rels", rels({{"FixedDocSeq.fdseq", kFixedRep}, {"/Resources/image.png", "urn:x"}})), 1043,
         nullptr},
        {"a missing page", without("Documents/1/Pages/2.fpage"), 2701, nullptr},
        {"a target without content type",
         replaced("Documents/1/Pages/_rels/2.fpage.rels", rels({{"/Resources/font.odttf", "urn:font"}})), 1002,
         nullptr},
        {"malformed relationships", replaced("Documents/1/Pages/_rels/2.fpage.rels", "<Relationships"), 1019,
         nullptr},
    };
    for (const Case& c : cases) {
        std::string src = dir.file("bad.xps");
        writeSource(src, c.entries);
        try {
            copy(src, dir.file("bad-out.xps"));
            // ADD_FAILURE records the problem without leaving the loop, so the remaining cases
            // still run.
            ADD_FAILURE() << c.what << ": no error";
        } catch (const IKPLError& e) {
            EXPECT_EQ(e.getErrorCode(), c.code) << c.what << ": " << describe(e);
            if (c.text) { EXPECT_NE(describe(e).find(c.text), std::string::npos) << describe(e); }
        }
    }
}

TEST_F(XPSCopyTest, InterleavedPiecesKeepTheirNamesAndBytes) {
    std::vector<Entry> entries = basicSource();
    // erase returns the iterator after the removed entry, so the step is taken in the body and not
    // in the loop header.
    for (auto it = entries.begin(); it != entries.end();)
        it = it->name == "Documents/1/Pages/1.fpage" ? entries.erase(it) : it + 1;
    std::string whole = page("pieces");
    size_t third = whole.size() / 3;
    // The page is cut into thirds and the last piece takes the remainder: 100 bytes would give 33,
    // 33 and 34. An unrelated entry lies between the first two pieces, and the middle piece is
    // stored while the others are compressed, so names, order and method can each be seen to
    // survive.
    entries.push_back({"Documents/1/Pages/1.fpage/[0].piece", whole.substr(0, third), true});
    entries.push_back({"Resources/image.png.bak", "between the pieces", true});
    entries.push_back({"Documents/1/Pages/1.fpage/[1].piece", whole.substr(third, third), false});
    entries.push_back({"Documents/1/Pages/1.fpage/[2].last.piece", whole.substr(2 * third), true});
    std::string src = dir.file("pieces.xps"), out = dir.file("pieces-out.xps");
    writeSource(src, entries);
    copy(src, out)->commit();
    ArchiveReader source(*this, src), copied(*this, out);
    for (const char* name : {"Documents/1/Pages/1.fpage/[0].piece", "Documents/1/Pages/1.fpage/[1].piece",
                             "Documents/1/Pages/1.fpage/[2].last.piece"}) {
        bool c1 = false, c2 = false;
        uint32_t crc1 = 0, crc2 = 1;
        EXPECT_EQ(source.raw(name, c1, crc1), copied.raw(name, c2, crc2)) << name;
        EXPECT_EQ(c1, c2) << name;
        EXPECT_EQ(crc1, crc2) << name;
    }
    // Read by its plain name, the part has to come back as the three pieces joined.
    EXPECT_EQ(copied.content("Documents/1/Pages/1.fpage"), whole);
    expectValidPackage(out);
}

// With the in-place flag set, a page is removed before the commit; its entry must be gone while
// page 2 and the shared image stay readable.
TEST_F(XPSCopyTest, InPlaceRemovalLeavesNoEntryOfThePage) {
    std::string src = dir.file("inplace.xps"), out = dir.file("inplace-out.xps");
    writeSource(src, basicSource());
    {
        shared_ptr<IXPSPackage> package = copy(src, out, true);
        shared_ptr<IXPSFixedDocumentPart> doc = package->getDocumentSequence()->getDocument(0);
        doc->removePage(0);
        package->commit();
    }
    ArchiveReader copied(*this, out);
    for (const std::string& name : copied.names())
        EXPECT_EQ(name.find("Pages/1.fpage"), std::string::npos) << name;
    std::string fdoc = copied.content("Documents/1/FixedDocument.fdoc");
    // The trailing space keeps "<PageContent.LinkTargets>" out of the count.
    EXPECT_EQ(count(fdoc, "<PageContent "), 1) << fdoc;
    EXPECT_EQ(copied.content("Documents/1/Pages/2.fpage"), page("two"));
    // Page 2 still relates to the image, so removing page 1 must not take it away.
    EXPECT_EQ(copied.content("Resources/image.png"), std::string(3000, 'p'));
    std::string typesText = copied.content("[Content_Types].xml");
    EXPECT_EQ(typesText.find("1.fpage"), std::string::npos);
    expectValidPackage(out);
}

// Each part relates to the next, 20000 deep, so a copy that recursed once per part could exhaust
// the call stack. The last part points back at page 2, and the copy has to notice that this page
// is already there or it would not end. Raising kChain beyond about 32000 would pass the 65535
// entries a plain zip directory can count.
TEST_F(XPSCopyTest, LongChainAndCycleOfRelatedParts) {
    const int kChain = 20000;
    std::vector<Entry> entries = basicSource();
    for (Entry& e : entries)
        if (e.name == "Documents/1/Pages/_rels/2.fpage.rels")
            e.data = rels({{"/Resources/image.png", "urn:image"}, {"/chain/0.bin", "urn:next"}});
    for (int i = 0; i < kChain; ++i) {
        std::string n = "chain/" + std::to_string(i) + ".bin";
        entries.push_back({n, "part " + std::to_string(i), false});
        // The last one points back at the page: a cycle.
        std::string next = i + 1 < kChain ? std::to_string(i + 1) + ".bin" : "/Documents/1/Pages/2.fpage";
        // Targets are relative to the part's own folder: "1.bin" in the relationships of
        // chain/0.bin means /chain/1.bin.
        entries.push_back({"chain/_rels/" + std::to_string(i) + ".bin.rels", rels({{next, "urn:next"}}), false});
    }
    std::string src = dir.file("chain.xps"), out = dir.file("chain-out.xps");
    writeSource(src, entries);
    copy(src, out)->commit();
    ArchiveReader copied(*this, out);
    std::vector<std::string> names = copied.names();
    // Both the part and its relationship entry under chain/_rels/ start with "chain/", which makes
    // 40000 names.
    EXPECT_EQ(std::count_if(names.begin(), names.end(),
                            [](const std::string& n) { return n.compare(0, 6, "chain/") == 0; }),
              2 * kChain);
    EXPECT_EQ(copied.content("chain/19999.bin"), "part 19999");
    KPLSysString last("/chain/19999.bin");
    CXPSParsedRels back(copied.zip()->openEntry("chain/_rels/19999.bin.rels"), last);
    ASSERT_EQ(back.relationships.size(), 1u);
    EXPECT_EQ(back.relationships[0].target, "/Documents/1/Pages/2.fpage");
    int status = 0;
    // unzip must be installed where the tests run; -t reads through the entries and checks their
    // CRCs.
    runCommand("unzip -tq '" + out + "' 2>&1", status);
    EXPECT_EQ(status, 0);
}

TEST_F(XPSCopyTest, CopiedPackageCanBeChanged) {
    std::string src = dir.file("edit.xps"), out = dir.file("edit-out.xps");
    writeSource(src, basicSource());
    {
        shared_ptr<IXPSPackage> package = copy(src, out);
        shared_ptr<IXPSFixedDocumentPart> doc = package->getDocumentSequence()->getDocument(0);
        // The copied pages hold the names 1.fpage and 2.fpage, so the new page becomes 3.fpage
        // although it is placed first.
        shared_ptr<IXPSFixedPagePart> added = doc->insertPage(0);
        EXPECT_EQ(added->getURI().getText(), "/Documents/1/Pages/3.fpage");
        xpsWrite(*added->getOutputStream(), page("new"));
        // The page's stream is released once its content is written and before the commit.
        added->releaseOutputStream();
        // After the insertion the order is 3, 1, 2, so index 2 is the source's second page.
        doc->removePage(2);
        package->removeRelationshipsOfType("urn:thumbnail");
        package->commit();
    }
    ArchiveReader copied(*this, out);
    std::vector<std::string> names = copied.names();
    // Removing the relationship was enough: the thumbnail had no other, so its part is not
    // written.
    EXPECT_EQ(std::find(names.begin(), names.end(), "Meta/thumb.png"), names.end());
    EXPECT_EQ(std::find(names.begin(), names.end(), "Documents/1/Pages/2.fpage"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "Resources/image.png"), names.end()) << "still used by page 1";
    KPLSysString docName("/Documents/1/FixedDocument.fdoc");
    CXPSParsedFixedDocument parsed(copied.zip()->openEntry("Documents/1/FixedDocument.fdoc"), docName, false);
    ASSERT_EQ(parsed.pages.size(), 2u);
    EXPECT_EQ(parsed.pages[0].source, "/Documents/1/Pages/3.fpage");
    EXPECT_EQ(parsed.pages[1].source, "/Documents/1/Pages/1.fpage");
    // The copied page keeps its link target through the regenerated document.
    EXPECT_EQ(parsed.pages[1].linkTargets.size(), 1u);
    expectValidPackage(out);
}

}  // namespace
