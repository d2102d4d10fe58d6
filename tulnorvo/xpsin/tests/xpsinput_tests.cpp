// The XPS input over the packages tests/xps/make_xps.py writes: structure,
// sizes and boxes through the document API, tickets with inheritance, core
// properties, and the package rules as a table of broken packages.
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "dombrush.h"
#include "domdump.h"
#include "domglyphs.h"
#include "domjobtk.h"
#include "dompath.h"
#include "kplopenfiles.h"
#include "kpltime.h"
#include "roottest.h"
#include "tulnio.h"
#include "xpsinput.h"

namespace TulnOrvo::test {

namespace {

const std::string kPackages = ORVO_XPS_PACKAGES;
// These are also the file extensions: open() appends one to the package name, so each package must
// exist in both.
const char* const kFlavours[] = {"xps", "oxps"};

class XPSInputTest : public RootTest {
protected:
    // The input format is chosen apart from the file extension, so either flavour can be read
    // through either input. The name may contain a folder, as in "broken/missing-page". The input
    // is released on return and the tests go on with the assembly alone.
    KPL::shared_ptr<IDocumentAssembly> open(const std::string& name, const char* flavour, bool openXpsInput) {
        KPL::shared_ptr<IInput> input = IInput::create(root, openXpsInput ? eFormatOpenXPS : eFormatXPS, nullptr);
        return input->open(std::string_view(kPackages + "/" + name + "." + flavour));
    }
    // Every document and page of the assembly, with its content.
    static void walk(const KPL::shared_ptr<IDocumentAssembly>& assembly) {
        // Opening a package does not read its pages, so an error in a page comes up only when its
        // content is asked for. Going through all of them brings out an error wherever it sits.
        for (uint32_t d = 0; d < assembly->getNumDocuments(); ++d) {
            KPL::shared_ptr<IDocument> document = assembly->getDocument(d);
            for (uint32_t p = 0; p < document->getNumPages(); ++p) document->getPage(p)->getContent();
        }
    }
};

// Gives a std::string, which the checks can compare with a literal and print when they fail.
std::string text(const KPL::PValue& v) { return std::string(KPL::toUTF8SysString(v.getString())); }

}  // namespace

TEST_F(XPSInputTest, TwoDocumentsWithTheirPageSizesAndBoxes) {
    struct Size {
        double width, height;
    };
    // Indexed by document, then page, in units of 1/96 inch as the markup has them.
    const std::vector<std::vector<Size>> expected = {{{816, 1056}, {1056, 816}}, {{480, 672}, {320, 240}, {672, 480}}};
    for (const char* flavour : kFlavours)
        for (bool openXpsInput : {false, true}) {
            SCOPED_TRACE(std::string(flavour) + (openXpsInput ? " through the OpenXPS input" : " through the XPS input"));
            KPL::shared_ptr<IDocumentAssembly> assembly = open("suite", flavour, openXpsInput);
            ASSERT_EQ(assembly->getNumDocuments(), 2u);
            for (uint32_t d = 0; d < 2; ++d) {
                KPL::shared_ptr<IDocument> document = assembly->getDocument(d);
                // An assertion and not an expectation, because the loop below asks for as many
                // pages as the table has.
                ASSERT_EQ(document->getNumPages(), expected[d].size());
                for (uint32_t p = 0; p < expected[d].size(); ++p) {
                    KPL::shared_ptr<IPage> page = document->getPage(p);
                    EXPECT_EQ(page->getWidth(), expected[d][p].width) << d << "/" << p;
                    EXPECT_EQ(page->getHeight(), expected[d][p].height) << d << "/" << p;
                    const PDFBox media = page->getMediaBox();
                    // The media box is in points, 72 to the inch: 816 * 72 / 96 = 612 wide and
                    // 1056 * 72 / 96 = 792 high. All sizes of the table come out whole, so they
                    // are compared exactly. Only the extents are checked, not where the box
                    // starts.
                    EXPECT_EQ(media.right - media.left, expected[d][p].width * 72 / 96);
                    EXPECT_EQ(media.top - media.bottom, expected[d][p].height * 72 / 96);
                    // Each generated page holds one stroked line.
                    KPL::shared_ptr<KPL::IDOMNode> line = page->getContent()->getFirstChild();
                    auto path = KPL::objectCast<KPL::IDOMPathNode>(line);
                    ASSERT_TRUE(path);
                    EXPECT_TRUE(path->getStroke());
                    EXPECT_FALSE(line->getNextSibling());
                }
            }
            KPL::shared_ptr<KPL::IDOMFixedPage> first = assembly->getDocument(0)->getPage(0)->getContent();
            // Boxes are left, top, width and height. The content box leaves 48 on each side of the
            // 816 by 1056 page (48 + 720 + 48 = 816), and the bleed box reaches 16 beyond each
            // edge (816 + 2 * 16 = 848).
            EXPECT_EQ(first->getContentBox(), KPL::RectTmpl<double>(48, 48, 720, 960));
            EXPECT_EQ(first->getBleedBox(), KPL::RectTmpl<double>(-16, -16, 848, 1088));
            // A negative width, which no real box has, is what this page must report for its
            // content box.
            EXPECT_LT(assembly->getDocument(1)->getPage(0)->getContent()->getContentBox().width, 0);
            // The same bleed box asked of the page instead of its content. Unlike the media box it
            // stays in the units of the markup.
            EXPECT_EQ(assembly->getDocument(0)->getPage(0)->getBleedBox(), KPL::RectTmpl<double>(-16, -16, 848, 1088));
        }
}

TEST_F(XPSInputTest, AFailingPageLeavesTheOtherPagesReadable) {
    for (const char* flavour : kFlavours) {
        SCOPED_TRACE(flavour);
        KPL::shared_ptr<IDocument> document = open("badpage", flavour, false)->getDocument(0);
        ASSERT_EQ(document->getNumPages(), 3u);
        // Caught by hand, because the parameters of the error are checked as well as its code.
        // ADD_FAILURE records the failure without throwing, so the pages after it are still tried.
        try {
            document->getPage(1)->getContent();
            ADD_FAILURE() << "the broken page was accepted";
        } catch (const KPL::IKPLError& e) {
            EXPECT_EQ(e.getErrorCode(), 1003);
            // The first parameter names the part and the second the element in it that failed.
            EXPECT_EQ(std::string(KPL::toUTF8SysString(e.getParameter(0)).c_str()), "/p1.fpage");
            EXPECT_EQ(std::string(KPL::toUTF8SysString(e.getParameter(1)).c_str()), "Path");
        }
        // Asked of the same document after the failure, on both sides of the broken page, so a
        // failed read must not leave the document unusable.
        for (uint32_t p : {0u, 2u}) EXPECT_TRUE(document->getPage(p)->getContent()->hasChildren()) << p;
    }
}

// The brush pages of the generator (gradients, visual brushes, tiled images,
// ContextColor, a second face of a collection, a remote dictionary) against their DOM dumps kept in
// tests/xps/expected, reviewed by hand. The dumps made are written beside the
// packages so that a change can be looked at and, once right, copied.
TEST_F(XPSInputTest, BrushPagesGiveTheirReviewedDOMDumps) {
    for (const char* flavour : kFlavours) {
        SCOPED_TRACE(flavour);
        KPL::shared_ptr<IDocument> document = open("brushes", flavour, false)->getDocument(0);
        ASSERT_EQ(document->getNumPages(), 5u);
        for (uint32_t p = 0; p < document->getNumPages(); ++p) {
            // File names count from 1: page index 0 is brushes-1.dump. The name does not contain
            // the flavour, so both flavours must give the same dump, and the second one overwrites
            // the file of the first.
            const std::string name = "brushes-" + std::to_string(p + 1) + ".dump";
            const std::string dump(KPL::dumpDOMTree(document->getPage(p)->getContent().get()));
            // Written before the comparison, so the dump is there to look at when the check fails.
            // The stream is a temporary and closes at the end of this statement.
            std::ofstream(kPackages + "/" + name) << dump;
            std::ifstream in(std::string(ORVO_SOURCE_DIR) + "/tests/xps/expected/" + name);
            const std::string expected((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            // A file that cannot be opened reads as an empty string. This check reports that by
            // itself, and keeps an empty dump from matching a file that is not there.
            EXPECT_FALSE(expected.empty()) << name;
            EXPECT_EQ(dump, expected) << name << " (made: " << kPackages << "/" << name << ")";
        }
    }
}

// The content packages: glyph runs that share one font per part, image
// brushes that share one image per part, across the pages of the package.
TEST_F(XPSInputTest, PagesShareTheFontsAndImagesOfTheirParts) {
    for (const char* flavour : kFlavours) {
        SCOPED_TRACE(flavour);
        KPL::shared_ptr<IDocument> document = open("content", flavour, false)->getDocument(0);
        ASSERT_EQ(document->getNumPages(), 6u);
        // Asks the document for the page content on every call, so the comparisons below also hold
        // across repeated requests for one page.
        auto first = [&](uint32_t page) { return document->getPage(page)->getContent()->getFirstChild(); };
        auto glyphs = [](const KPL::shared_ptr<KPL::IDOMNode>& n) { return KPL::objectCast<KPL::IDOMGlyphs>(n); };
        ASSERT_TRUE(glyphs(first(0)) && glyphs(first(1)));
        // Pages 0 and 1 use one font part and page 3 another. The unequal pair matters as much as
        // the equal one: without it, handing out a single font for everything would pass.
        EXPECT_EQ(glyphs(first(0))->getFont(), glyphs(first(1))->getFont());
        EXPECT_NE(glyphs(first(0))->getFont(), glyphs(first(3))->getFont());
        EXPECT_EQ(glyphs(first(3))->getFont(), glyphs(first(3)->getNextSibling())->getFont()) << "#0 is the same part";
        // Gives null when the node is no path or its fill is no image brush, so one assertion on
        // the result covers each step.
        auto image = [](const KPL::shared_ptr<KPL::IDOMNode>& n) {
            auto path = KPL::objectCast<KPL::IDOMPathNode>(n);
            auto brush = path ? KPL::objectCast<KPL::IDOMImageBrush>(path->getFill()) : nullptr;
            return brush ? brush->getImage() : nullptr;
        };
        KPL::shared_ptr<KPL::IDOMNode> jpeg = first(4);
        // Without this, two nulls would count as a shared image in the next check.
        ASSERT_TRUE(image(jpeg));
        EXPECT_EQ(image(jpeg), image(jpeg->getNextSibling()));
        EXPECT_NE(image(jpeg), image(first(5)));
    }
}

TEST_F(XPSInputTest, TicketsAtThreeLevelsWithInheritance) {
    for (const char* flavour : kFlavours) {
        SCOPED_TRACE(flavour);
        KPL::shared_ptr<IDocumentAssembly> assembly = open("suite", flavour, false);
        KPL::shared_ptr<KPL::IDOMJobTk> job = assembly->getJobTicket();
        ASSERT_TRUE(job);
        // Each level must give a ticket of its own kind, so returning the job's ticket for a
        // document or a page would be noticed.
        EXPECT_EQ(job->getContent()->getContentKind(), KPL::eJobTkContentJob);
        KPL::shared_ptr<IDocument> document = assembly->getDocument(0);
        KPL::shared_ptr<KPL::IDOMJobTk> documentTicket = document->getJobTicket();
        ASSERT_TRUE(documentTicket);
        EXPECT_EQ(documentTicket->getContent()->getContentKind(), KPL::eJobTkContentDocument);
        // The page ticket hangs on the page content, so the page has to be read to get it. The
        // other two come from the assembly and the document directly.
        KPL::shared_ptr<KPL::IDOMFixedPage> page = document->getPage(0)->getContent();
        KPL::shared_ptr<KPL::IDOMJobTk> pageTicket = page->getJobTicket();
        ASSERT_TRUE(pageTicket);
        EXPECT_EQ(pageTicket->getContent()->getContentKind(), KPL::eJobTkContentPage);
        const auto psk = KPL::DOMNames::PrintSchemaKeywordsURI;
        // The page's own feature, then the document's, then the job's; the other way round nothing.
        for (const char16_t* feature : {u"PageOrientation", u"DocumentCollate", u"JobInputBin"})
            EXPECT_TRUE(pageTicket->findNodeByName(KPL::eJobTkFeature, feature, psk)) << KPL::toUTF8SysString(feature);
        EXPECT_FALSE(job->findNodeByName(KPL::eJobTkFeature, u"PageOrientation", psk));
        // The counter-check to the loop above: a name that must not be found, so a lookup that
        // says yes to everything fails.
        EXPECT_FALSE(pageTicket->findNodeByName(KPL::eJobTkFeature, u"JobOutputBin", psk));
        // A page without a ticket of its own has none; the second document none either.
        EXPECT_FALSE(document->getPage(1)->getContent()->getJobTicket());
        EXPECT_FALSE(assembly->getDocument(1)->getJobTicket());
    }
}

TEST_F(XPSInputTest, CorePropertiesAsJobMetadata) {
    for (const char* flavour : kFlavours) {
        SCOPED_TRACE(flavour);
        KPL::shared_ptr<KPL::IDOMMetadata> metadata = open("suite", flavour, false)->getJobMetadata();
        ASSERT_TRUE(metadata);
        // One value serves all lookups. Each successful lookup is asserted, so the test stops
        // before an older value could be taken for the new one.
        KPL::PValue v;
        // The first argument picks the set of properties: 0 has the core properties under their
        // lower-case names, 1 the document information with capitalised ones.
        ASSERT_TRUE(metadata->getProperty(0, "title", v));
        EXPECT_EQ(text(v), "Olvand PDF Output Test Suite (XPS input)");
        ASSERT_TRUE(metadata->getProperty(0, "creator", v));
        EXPECT_EQ(text(v), "make_xps");
        ASSERT_TRUE(metadata->getProperty(0, "created", v));
        // Dates come as time objects, not as text. For the creation date the day is compared; for
        // the modification date below the type is enough.
        auto created = KPL::dynamicCast<KPL::IKPLTime>(v.getObject());
        ASSERT_TRUE(created);
        EXPECT_EQ(created->getYear(), 2024);
        EXPECT_EQ(created->getMonth(), 5);
        EXPECT_EQ(created->getDay(), 6);
        ASSERT_TRUE(metadata->getProperty(0, "modified", v));
        EXPECT_TRUE(KPL::dynamicCast<KPL::IKPLTime>(v.getObject()));
        // Only title and subject are copied into the document information.
        ASSERT_TRUE(metadata->getProperty(1, "Title", v));
        EXPECT_EQ(text(v), "Olvand PDF Output Test Suite (XPS input)");
        ASSERT_TRUE(metadata->getProperty(1, "Subject", v));
        EXPECT_EQ(text(v), "pages");
        // Tried in both spellings, since the core properties write the name in lower case and the
        // document information would capitalise it.
        EXPECT_FALSE(metadata->getProperty(1, "creator", v));
        EXPECT_FALSE(metadata->getProperty(1, "Creator", v));
    }
}

TEST_F(XPSInputTest, BrokenPackagesNameWhatFailed) {
    struct Case {
        const char* name;
        int code;
        const char* part;  // the error's first parameter; null: not checked
    };
    // The last field is not a part name in every row: "sequence-without-documents" gives the
    // element that lacks a child, and "document-reference-invalid-uri" the URI that was refused.
    // The 16 rows run in both flavours, so 32 packages are needed.
    const Case cases[] = {
        {"not-zip", KPL::KPL_ERR_INVALID_ZIP, nullptr},
        {"no-content-types", KPL::KPL_ERR_MISSING_XPS_PART, "/[Content_Types].xml"},
        {"no-fixed-representation", KPL::KPL_ERR_MISSING_XPS_PART, "/_rels/.rels"},
        {"missing-sequence", KPL::KPL_ERR_MISSING_XPS_PART, "/seq.fdseq"},
        {"sequence-without-content-type", KPL::KPL_ERR_PART_CONTENT_TYPE, "/seq.fdseq"},
        {"sequence-of-wrong-content-type", KPL::KPL_ERR_PART_PROCESSING, "/seq.fdseq"},
        {"sequence-not-well-formed", KPL::KPL_ERR_XML_PARSER, "/seq.fdseq"},
        {"sequence-without-documents", KPL::KPL_ERR_XML_MISSING_CHILD, "FixedDocumentSequence"},
        {"document-reference-invalid-uri", KPL::KPL_ERR_INVALID_URI, "http://example.invalid/d.fdoc"},
        {"missing-document", KPL::KPL_ERR_MISSING_XPS_PART, "/doc.fdoc"},
        {"missing-page", KPL::KPL_ERR_MISSING_XPS_PART, "/p0.fpage"},
        {"page-without-width", KPL::KPL_ERR_PART_PROCESSING, "/p0.fpage"},
        {"page-with-bad-box", KPL::KPL_ERR_PART_PROCESSING, "/p0.fpage"},
        {"page-pieces-with-gap", KPL::KPL_ERR_PART_PROCESSING, "/p0.fpage"},
        {"one-of-two-pages-missing", KPL::KPL_ERR_MISSING_XPS_PART, "/p1.fpage"},
        {"markup-of-the-other-flavour", KPL::KPL_ERR_UNKNOWN_NAMESPACE, nullptr},
    };
    for (const char* flavour : kFlavours)
        for (const Case& c : cases) {
            // All rows run through the same lines, so this is what tells in the output which
            // package failed.
            SCOPED_TRACE(std::string(c.name) + "." + flavour);
            std::string description;
            // Opening and walking happen in one call, so a row passes wherever its error comes up:
            // in opening the package, in getting a document or in reading a page.
            const int code = errorCodeOf([&] { walk(open(std::string("broken/") + c.name, flavour, false)); },
                                         &description);
            EXPECT_EQ(code, c.code) << description;
            if (c.part) {
                // Searched for in the text of the description, so its wording may change as long
                // as the name stays in it.
                EXPECT_NE(description.find(c.part), std::string::npos) << description;
            }
        }
}

// The order of requests is the point here: the broken page first, then the good one, then the
// broken one again.
TEST_F(XPSInputTest, ABrokenPageFailsItsOwnRequestOnly) {
    for (const char* flavour : kFlavours) {
        SCOPED_TRACE(flavour);
        KPL::shared_ptr<IDocumentAssembly> assembly = open("broken/one-of-two-pages-missing", flavour, false);
        KPL::shared_ptr<IDocument> document = assembly->getDocument(0);
        EXPECT_EQ(document->getNumPages(), 2u);  // counted from the fixed document
        std::string description;
        EXPECT_EQ(errorCodeOf([&] { document->getPage(1)->getContent(); }, &description), KPL::KPL_ERR_MISSING_XPS_PART);
        EXPECT_NE(description.find("/p1.fpage"), std::string::npos) << description;
        // The producer goes on: the other page, asked for afterwards, comes.
        EXPECT_EQ(document->getPage(0)->getContent()->getWidth(), 96);
        // The second request must fail with the same error as the first, so a failed read must not
        // be remembered as an empty page.
        EXPECT_EQ(errorCodeOf([&] { document->getPage(1)->getContent(); }), KPL::KPL_ERR_MISSING_XPS_PART);
    }
}

TEST_F(XPSInputTest, InputAndSource) {
    // Both factories must refuse a null root when the input is made, before any file is involved.
    EXPECT_EQ(errorCodeOf([&] { CXPSInput::create(nullptr, nullptr); }), KPL::KPL_ERR_BAD_ARGUMENTS);
    EXPECT_EQ(errorCodeOf([&] { CXPSInput::createOpenXps(nullptr, nullptr); }), KPL::KPL_ERR_BAD_ARGUMENTS);
    KPL::shared_ptr<IInput> input = CXPSInput::create(root, nullptr);
    EXPECT_EQ(errorCodeOf([&] { input->getParameterObject(); }), KPL::KPL_ERR_CONFIGURATION);
    const std::string path = kPackages + "/suite.xps";
    input->setFlag(true);
    auto source = KPL::makeObject<CXPSSource>();
    source->attach(root, nullptr);
    // The source is used directly here, without an input. The second argument is the flag that
    // getInputFlag gives back below.
    source->open(KPL::IInputStream::createFromFile(root.get(), path), 1);
    EXPECT_EQ(source->getInputFlag(), 1u);
    EXPECT_FALSE(source->getJobStream());
    // The file counts as open from the opening of the source until its release, which the last
    // check on this path confirms.
    EXPECT_TRUE(isOpenSourceFile(path));
    KPL::shared_ptr<KPL::IInputStream> copy = source->getInputStream();
    ASSERT_TRUE(copy);
    // The stream handed out is opened and closed by its user, while the source has the file open
    // too. It must read from the start of the file: a zip archive begins with the letters PK.
    copy->open();
    char magic[2] = {};
    EXPECT_TRUE(copy->completeRead(magic, 2));
    EXPECT_EQ(std::string(magic, 2), "PK");
    copy->close();
    // The variable copy still exists at this point, closed, so the file must stop counting as open
    // with the source and not with the last stream object.
    source.reset();
    EXPECT_FALSE(isOpenSourceFile(path));
    // A file that does not exist fails at open, not later.
    EXPECT_NE(errorCodeOf([&] { input->open(std::string_view(kPackages + "/absent.xps")); }), 0);
}

}  // namespace TulnOrvo::test
