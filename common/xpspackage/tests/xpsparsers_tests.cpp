// The part parsers: small parts as tables of input against what is read,
// and every part of written packages read back.
#include <gtest/gtest.h>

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

const std::string kTypesNs = "http://schemas.openxmlformats.org/package/2006/content-types";
const std::string kRelsNs = "http://schemas.openxmlformats.org/package/2006/relationships";
const std::string kXps = "http://schemas.microsoft.com/xps/2005/06";
const std::string kOxps = "http://schemas.openxps.org/oxps/v1.0";

class XPSParsersTest : public XPSFixture {
protected:
    CXPSParsedContentTypes types(const std::string& body) {
        return CXPSParsedContentTypes(mem("<Types xmlns=\"" + kTypesNs + "\">" + body + "</Types>"));
    }
    std::vector<std::pair<std::string, std::string>> rels(const std::string& body, const std::string& source) {
        KPLSysString name(source.c_str());
        CXPSParsedRels parsed(mem("<Relationships xmlns=\"" + kRelsNs + "\">" + body + "</Relationships>"), name);
        EXPECT_TRUE(name.empty()) << "the name is consumed";
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& r : parsed.relationships) out.emplace_back(std::string(r.target), std::string(r.type));
        return out;
    }
    // Pages as "source:link,link".
    std::vector<std::string> pages(const std::string& xml, const std::string& name, bool openXps) {
        KPLSysString n(name.c_str());
        CXPSParsedFixedDocument doc(mem(xml), n, openXps);
        std::vector<std::string> out;
        for (const auto& p : doc.pages) {
            std::string s(p.source);
            s += ":";
            for (uint32_t i = 0; i < p.linkTargets.size(); ++i) s += (i ? "," : "") + std::string(p.linkTargets[i]);
            out.push_back(s);
        }
        return out;
    }
};

std::string errorText(const std::function<void()>& f) {
    try {
        f();
    } catch (const IKPLError& e) {
        std::u16string d = std::u16string(e.getErrorDescription());
        return std::to_string(e.getErrorCode()) + " " + std::string(d.begin(), d.end());
    }
    return "no error";
}

TEST_F(XPSParsersTest, ContentTypes) {
    struct Case {
        const char* body;
        const char* query;
        const char* expected;  // null: error 1002
    } cases[] = {
        {"<Default Extension=\"xml\" ContentType=\"a/xml\"/><Default Extension=\"FPAGE\" ContentType=\"a/page\"/>",
         "/Documents/1/Pages/1.fpage", "a/page"},
        {"<Default Extension=\"xml\" ContentType=\"a/xml\"/>", "/Documents/1/Pages/1.fpage", nullptr},
        {"<Override PartName=\"/Doc.fdseq\" ContentType=\"a/seq\"/>", "/DOC.FDSEQ", "a/seq"},
        {"<Default Extension=\"png\" ContentType=\"first\"/><Default Extension=\"png\" ContentType=\"second\"/>",
         "/a.png", "second"},
        {"<Default Extension=\"png\" ContentType=\"d\"/><Override PartName=\"/a.png\" ContentType=\"o\"/>", "/A.PNG",
         "o"},
        // The extension is what follows the last ".", also past a "/".
        {"<Default Extension=\"d/x\" ContentType=\"odd\"/>", "/a.d/x", "odd"},
        {"<Default Extension=\"png\" ContentType=\"d\"/>", "/noextension", nullptr},
        // Elements of another namespace are not read.
        {"<Default xmlns=\"urn:other\" Extension=\"png\" ContentType=\"d\"/>", "/a.png", nullptr},
    };
    for (const Case& c : cases) {
        CXPSParsedContentTypes parsed = types(c.body);
        if (c.expected)
            EXPECT_EQ(parsed.getContentType(c.query), c.expected) << c.body;
        else
            EXPECT_EQ(errorCode([&] { parsed.getContentType(c.query); }), 1002) << c.body;
    }
    EXPECT_NE(errorText([&] { types("").getContentType("/Some.Name"); }).find("/Some.Name"), std::string::npos);
}

TEST_F(XPSParsersTest, Relationships) {
    using Rels = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(rels("<Relationship Target=\"Pages/1.fpage\" Type=\"t\" Id=\"a\"/>", "/Documents/1/FixedDocument.fdoc"),
              (Rels{{"/Documents/1/Pages/1.fpage", "t"}}));
    EXPECT_EQ(rels("<Relationship Target=\"FixedDocSeq.fdseq\" Type=\"t\"/>", ""), (Rels{{"/FixedDocSeq.fdseq", "t"}}));
    EXPECT_EQ(rels("<Relationship Target=\"../../r/x.png\" Type=\"t\"/>"
                   "<Relationship Target=\"/abs.bin\" Type=\"u\"/>"
                   "<Relationship TargetMode=\"External\" Target=\"http://example.com/far/away\" Type=\"v\"/>",
                   "/a/b/c.fpage"),
              (Rels{{"/r/x.png", "t"}, {"/abs.bin", "u"}, {"/far/away", "v"}}));
    EXPECT_EQ(rels("<Other Target=\"x\" Type=\"t\"/>", "/a"), Rels{});
    EXPECT_EQ(errorCode([&] { rels("<Relationship Target=\"x\"/>", "/a"); }), 1003);
    EXPECT_EQ(errorCode([&] { rels("<Relationship Type=\"x\"/>", "/a"); }), 1003);
}

TEST_F(XPSParsersTest, DocumentSequence) {
    for (bool openXps : {false, true}) {
        const std::string& ns = openXps ? kOxps : kXps;
        const std::string& other = openXps ? kXps : kOxps;
        KPLSysString name("/FixedDocSeq.fdseq");
        CXPSParsedDocumentSequence seq(mem("<FixedDocumentSequence xmlns=\"" + ns +
                                           "\"><DocumentReference Source=\"Documents/1/FixedDocument.fdoc\"/>"
                                           "<DocumentReference Source=\"/D/2.fdoc\"/>"
                                           "<DocumentReference xmlns=\"" +
                                           other + "\" Source=\"/ignored.fdoc\"/></FixedDocumentSequence>"),
                                       name, openXps);
        CKPLVector<KPLSysString, 1> docs = seq.getDocuments();
        ASSERT_EQ(docs.size(), 2u);
        EXPECT_EQ(docs[0], "/Documents/1/FixedDocument.fdoc");
        EXPECT_EQ(docs[1], "/D/2.fdoc");
        EXPECT_TRUE(name.empty());
    }
    KPLSysString name("/s");
    EXPECT_EQ(errorCode([&] {
                  CXPSParsedDocumentSequence(mem("<FixedDocumentSequence xmlns=\"" + kXps +
                                                 "\"><DocumentReference/></FixedDocumentSequence>"),
                                             name, false);
              }),
              1003);
}

TEST_F(XPSParsersTest, FixedDocument) {
    const std::string base = "/Documents/1/FixedDocument.fdoc";
    std::string twoPages = "<FixedDocument xmlns=\"" + kXps +
                           "\"><PageContent Source=\"Pages/1.fpage\"><PageContent.LinkTargets>"
                           "<LinkTarget Name=\"a&amp;b\"/><LinkTarget Name=\"two\"/></PageContent.LinkTargets>"
                           "</PageContent><PageContent Source=\"/P/2.fpage\"/>"
                           "<LinkTarget Name=\"c\"/><LinkTarget Name=\"d\"/></FixedDocument>";
    EXPECT_EQ(pages(twoPages, base, false),
              (std::vector<std::string>{"/Documents/1/Pages/1.fpage:a&b,two", "/P/2.fpage:c,d"}));
    // The other flavour's elements are not read.
    std::string oxps = "<FixedDocument xmlns=\"" + kOxps + "\"><PageContent Source=\"1.fpage\"/></FixedDocument>";
    EXPECT_EQ(pages(oxps, base, false), std::vector<std::string>{});
    EXPECT_EQ(pages(oxps, base, true), (std::vector<std::string>{"/Documents/1/1.fpage:"}));
    EXPECT_EQ(errorCode([&] {
                  pages("<FixedDocument xmlns=\"" + kXps + "\"><LinkTarget Name=\"x\"/></FixedDocument>", base, false);
              }),
              1003);
    EXPECT_EQ(errorCode([&] {
                  pages("<FixedDocument xmlns=\"" + kXps + "\"><PageContent Source=\"a\"/><LinkTarget/></FixedDocument>",
                        base, false);
              }),
              1003);
    EXPECT_EQ(errorCode([&] { pages("<FixedDocument xmlns=\"" + kXps + "\"><PageContent/></FixedDocument>", base, false); }),
              1003);
}

TEST_F(XPSParsersTest, MalformedXmlAndBadStreams) {
    std::string types = errorText([&] { CXPSParsedContentTypes(mem("<Types><Default")); });
    EXPECT_EQ(types.substr(0, 5), "1019 ") << types;
    EXPECT_NE(types.find("[Content_Types.xml]"), std::string::npos) << types;
    KPLSysString name("/Documents/1/FixedDocument.fdoc");
    std::string r = errorText([&] { CXPSParsedRels(mem("<Relationships></Other>"), name); });
    EXPECT_EQ(r.substr(0, 5), "1019 ") << r;
    EXPECT_NE(r.find("/Documents/1/FixedDocument.fdoc-relationships"), std::string::npos) << r;
    KPLSysString n2("/x");
    EXPECT_EQ(errorCode([&] { CXPSParsedContentTypes(nullptr); }), 16);
    EXPECT_EQ(errorCode([&] { CXPSParsedFixedDocument(nullptr, n2, false); }), 16);
    EXPECT_EQ(errorCode([&] { CXPSParsedDocumentSequence(mem("<a>&bad;</a>"), n2, false); }), 1019);
}

// Every part of a written package read back by the parsers.
TEST_F(XPSParsersTest, WrittenPackagesReadBack) {
    for (bool openXps : {false, true}) {
        std::string path = dir.file("back.xps");
        std::vector<std::string> linkTargets = {"first", "a&b<c\"d"};
        {
            shared_ptr<IXPSPackage> package = newPackage(openXps, path);
            shared_ptr<IXPSDocumentSequencePart> seq = package->getDocumentSequence();
            for (int d = 0; d < 2; ++d) {
                shared_ptr<IXPSFixedDocumentPart> doc = seq->addDocument();
                for (int p = 0; p < 2; ++p) {
                    shared_ptr<IXPSFixedPagePart> page = doc->addPage(mem("<FixedPage/>"));
                    if (d == 1 && p == 1)
                        for (const auto& t : linkTargets) page->addLinkTarget(KPLSysString(t.c_str()));
                    shared_ptr<IXPSPart> res =
                        package->addResourcePart("/Resources/", "image/png", mem("png"), false);
                    page->addRelationship(CXPSRelationship::create(res, "urn:image&x", ""));
                }
            }
            shared_ptr<IXPSPart> core = package->addResourcePart(
                "/Meta/", "application/vnd.openxmlformats-package.core-properties+xml", mem("<core/>"), true);
            package->addRelationship(CXPSRelationship::create(core, "urn:core", ""));
            package->commit();
        }
        ArchiveReader archive(*this, path);
        CXPSParsedContentTypes types(archive.zip()->openEntry("[Content_Types].xml"));
        EXPECT_EQ(types.getContentType("/documents/2/pages/1.fpage"), kXPSContentTypeFixedPage);
        EXPECT_EQ(types.getContentType("/FixedDocSeq.fdseq"), kXPSContentTypeDocumentSequence);
        EXPECT_EQ(types.getContentType("/Resources/image3.png"), "image/png");
        EXPECT_EQ(types.getContentType("/Meta/core4.xml"), "application/vnd.openxmlformats-package.core-properties+xml");
        EXPECT_EQ(types.getContentType("/Documents/1/Pages/_rels/1.fpage.rels"),
                  "application/vnd.openxmlformats-package.relationships+xml");
        EXPECT_EQ(types.overrides.size(), 12u);  // sequence, 2 documents, 4 pages, 4 images, core

        KPLSysString empty;
        CXPSParsedRels root(archive.zip()->openEntry("_rels/.rels"), empty);
        ASSERT_EQ(root.relationships.size(), 2u);
        EXPECT_EQ(root.relationships[0].target, "/FixedDocSeq.fdseq");
        EXPECT_EQ(root.relationships[0].type, openXps ? kOXPSRelTypeFixedRepresentation : kXPSRelTypeFixedRepresentation);
        EXPECT_EQ(root.relationships[1].target, "/Meta/core4.xml");

        KPLSysString seqName("/FixedDocSeq.fdseq");
        CXPSParsedDocumentSequence seq(archive.zip()->openEntry("FixedDocSeq.fdseq"), seqName, openXps);
        ASSERT_EQ(seq.documents.size(), 2u);
        EXPECT_EQ(seq.documents[1], "/Documents/2/FixedDocument.fdoc");

        KPLSysString docName("/Documents/2/FixedDocument.fdoc");
        std::vector<std::string> got = pages(archive.content("Documents/2/FixedDocument.fdoc"),
                                             "/Documents/2/FixedDocument.fdoc", openXps);
        EXPECT_EQ(got, (std::vector<std::string>{"/Documents/2/Pages/1.fpage:",
                                                 "/Documents/2/Pages/2.fpage:first,a&b<c\"d"}));
        KPLSysString pageName("/Documents/2/Pages/2.fpage");
        CXPSParsedRels pageRels(archive.zip()->openEntry("Documents/2/Pages/_rels/2.fpage.rels"), pageName);
        ASSERT_EQ(pageRels.relationships.size(), 1u);
        EXPECT_EQ(pageRels.relationships[0].target, "/Resources/image3.png");
        EXPECT_EQ(pageRels.relationships[0].type, "urn:image&x");
    }
}

}  // namespace
