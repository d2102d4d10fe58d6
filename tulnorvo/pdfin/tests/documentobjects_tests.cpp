// The document-level objects of opened files: the DOM outline with the
// targets of its items, the named destinations of both kinds, the page
// labels, the embedded files and the threads, made by the PDF source from
// the document unpacker's stores; hostile outlines (cycles, depth, a title
// that is no text) cost the outline only. The outline and destinations of
// the suite files and the labels of a generated file are compared with what
// `qpdf --json` and `pdfinfo -dests` read of the same files.
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "domoutline.h"
#include "domtarget.h"
#include "kplstream.h"
#include "pdfin.h"
#include "roottest.h"
#include "suitefiles.h"

namespace TulnOrvo::test {
namespace {

using KPL::shared_ptr;

// Writes small PDF files with known document-level objects, opens them and compares the metadata
// with expected text, or with what command-line tools print for the same file. Helpers flatten
// both sides to strings: outlineText gives a line per outline item, and describe one string per
// target, with page ids turned into numbers through the map from pageNumbers. The fixture gathers
// warnings from SetUp on, so a test with broken input can check that the broken part is gone, that
// a warning names the function, and that the other parts were still read.
const char* const kInfo = "<< /Title (Olvand PDF Output Test Suite) >>";

// The exit status is not looked at, so a command that fails gives whatever it printed, often
// nothing. The tests that compare with a tool therefore also check that some of its output was not
// empty.
std::string run(const std::string& command) {
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buffer[4096];
        while (size_t n = fread(buffer, 1, sizeof buffer, p)) out.append(buffer, n);
        pclose(p);
    }
    return out;
}

std::string utf8(const std::u16string& s) {
    const KPL::KPLSysString u = U16StringToUTF8String(s);
    return std::string(u.data(), u.size());
}

// One line per item: depth, open state and title, in tree order.
std::string outlineText(const shared_ptr<KPL::IDOMOutlineTreeNode>& node, int depth = 0) {
    // The node passed in is not printed itself, so calling this with the root starts the top-level
    // items at depth 0. A child without an entry still gets a line, closed and with an empty
    // title, which keeps the shape of the tree visible.
    std::string out;
    for (uint32_t i = 0; i < node->getChildCount(); ++i) {
        shared_ptr<KPL::IDOMOutlineTreeNode> child = node->getChild(i);
        shared_ptr<KPL::IDOMOutlineEntry> entry;
        child->getValue(entry);
        std::u16string title;
        if (entry) entry->getDescription(title);
        out += std::to_string(depth) + (entry && entry->isOpen() ? " open " : " closed ") + utf8(title) + "\n";
        out += outlineText(child, depth + 1);
    }
    return out;
}

// The same lines from qpdf's JSON of the file.
std::string peerOutline(const std::string& path) {
    // The script is passed to the shell inside double quotes, so it uses single quotes alone, and
    // the doubled backslash leaves a \n for Python to turn into a line end. Its format has to stay
    // the same as that of outlineText, down to the single spaces.
    const std::string script =
        "import json,sys\n"
        "def walk(items, depth):\n"
        "    for i in items:\n"
        "        sys.stdout.write('%d %s %s\\n' % (depth, 'open' if i['open'] else 'closed', i['title']))\n"
        "        walk(i['kids'], depth + 1)\n"
        "walk(json.load(sys.stdin)['outlines'], 0)\n";
    return run("qpdf --json --json-key=outlines '" + path + "' 2>/dev/null | python3 -c \"" + script + "\"");
}

// Keeps the warnings of a whole test in one string, in the form "function: message" with a line
// end after each, which the tests search for function names.
class DocumentObjectsTest : public RootTest {
protected:
    void SetUp() override {
        KPL::setWarningCallback(
            [](void* user, const char* function, const char* message) {
                *static_cast<std::string*>(user) += std::string(function) + ": " + message + "\n";
                return 0;
            },
            &warnings);
    }
    // The callback points at a member of this fixture, so it has to be removed before the fixture
    // is destroyed.
    void TearDown() override { KPL::setWarningCallback(nullptr, nullptr); }

    std::string write(const std::string& name, const std::map<int, std::string>& objects) {
        const std::string path = scratch.sub(name);
        // The trailer names object 1 as the catalog and object 30 as the info dictionary, so each
        // map of objects passed in must define both.
        std::ofstream(path, std::ios::binary) << KPL::test::pdfWithTable(objects, "/Root 1 0 R /Info 30 0 R");
        return path;
    }
    shared_ptr<CPDFSource> open(const std::string& path) {
        auto source = KPL::makeObject<CPDFSource>();
        source->init(root, nullptr, CPDFInputSettings{});
        source->open(std::string_view(path));
        return source;
    }
    // Maps the source's page ids to page numbers counted from 1, so index 0 becomes page 1.
    // Targets hold such ids, and the map makes them readable in expected strings.
    std::map<uint64_t, int> pageNumbers(const shared_ptr<CPDFSource>& source, int pages) {
        std::map<uint64_t, int> out;
        for (int i = 0; i < pages; ++i) out[source->getPageId(0, uint32_t(i))] = i + 1;
        return out;
    }
    std::string warnings;
};

// Two pages; page 2 has an inverted media box and a user unit of 2.
std::map<int, std::string> twoPages(const std::string& catalogEntries) {
    // The entries go into the catalog dictionary as they stand. Objects 1 to 4 and 30 are taken,
    // so tests number their own objects around them. Page 1 inherits its media box from the page
    // tree node, while page 2 has its own.
    return {
        {1, "<< /Type /Catalog /Pages 2 0 R " + catalogEntries + " >>"},
        {2, "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 /MediaBox [0 0 612 792] >>"},
        {3, "<< /Type /Page /Parent 2 0 R >>"},
        {4, "<< /Type /Page /Parent 2 0 R /MediaBox [612 792 0 0] /UserUnit 2 >>"},
        {30, kInfo},
    };
}

// Gives null both for a node without an entry and for an entry without a target. Describe prints
// either as "none".
shared_ptr<KPL::IDOMTarget> targetOf(const shared_ptr<KPL::IDOMOutlineTreeNode>& node) {
    shared_ptr<KPL::IDOMOutlineEntry> entry;
    node->getValue(entry);
    shared_ptr<KPL::IDOMTarget> t;
    if (entry) entry->getTarget(t);
    return t;
}

// Turns a target into one comparable string. An action array is described step by step through
// recursion, and a page target shows its fit kind as a number: in the tables below XYZ is 1, Fit
// 2, FitH 3 and FitR 5.
std::string describe(const shared_ptr<KPL::IDOMTarget>& t, const std::map<uint64_t, int>& pages) {
    if (!t) return "none";
    if (auto e = KPL::dynamicCast<KPL::IDOMExternalTarget>(t)) return "uri " + e->getAddress();
    if (auto a = KPL::dynamicCast<KPL::IDOMActionArray>(t)) {
        std::string out = "actions";
        auto list = a->getActions();
        shared_ptr<KPL::IDOMTarget> step;
        while (list && list->next(&step)) out += " (" + describe(step, pages) + ")";
        return out;
    }
    auto r = KPL::dynamicCast<KPL::IDOMPageRectTarget>(t);
    if (!r) return "other";
    auto value = [](const KPL::DOMOptionalValue& v) {
        // An unset coordinate must stay distinct from 0, which is a real position at the page's
        // edge, so it prints as a dash.
        if (v.unset) return std::string("-");
        char b[32];
        std::snprintf(b, sizeof b, "%g", v.value);
        return std::string(b);
    };
    auto page = pages.find(r->getPage());
    char zoom[32];
    std::snprintf(zoom, sizeof zoom, "%g", r->getZoom());
    // An id that is not in the map prints as a question mark, so a target to an unknown page fails
    // the comparison in a readable way.
    return "page " + (page == pages.end() ? std::string("?") : std::to_string(page->second)) + " kind " +
           std::to_string(r->getFitKind()) + " zoom " + zoom + " l " + value(r->getLeft()) + " t " +
           value(r->getTop()) + " r " + value(r->getRight()) + " b " + value(r->getBottom());
}

TEST_F(DocumentObjectsTest, OutlineItemsAndTheirTargets) {
    // The same page pair is reached by name in both ways: Named sits in the catalog's Dests
    // dictionary and tree in the name tree under Names.
    auto objects = twoPages("/Outlines 10 0 R /Dests << /Named [4 0 R /Fit] >> "
                            "/Names << /Dests << /Names [(tree) [3 0 R /FitH 700]] >> >>");
    struct Item {
        const char* title;
        const char* entries;
        const char* target;
    } items[] = {
        {"xyz", "/Dest [3 0 R /XYZ 72 720 2]", "page 1 kind 1 zoom 2 l 96 t 96 r - b -"},
        {"xyz nulls", "/Dest [3 0 R /XYZ null null null]", "page 1 kind 1 zoom 0 l - t - r - b -"},
        {"fitr", "/Dest [3 0 R /FitR 0 0 612 792]", "page 1 kind 5 zoom 0 l 0 t 0 r 816 b 1056"},
        {"inverted box, unit 2", "/Dest [4 0 R /FitR 0 0 612 792]", "page 2 kind 5 zoom 0 l 0 t 0 r 1632 b 2112"},
        {"page number", "/Dest [3 /Fit]", "none"},
        {"unknown fit", "/Dest [3 0 R /Zoom]", "none"},
        {"by name", "/Dest /Named", "page 2 kind 2 zoom 0 l - t - r - b -"},
        {"by string", "/Dest (tree)", "page 1 kind 3 zoom 0 l - t 122.667 r - b -"},
        {"absent string", "/Dest (missing)", "none"},
        {"uri", "/A << /S /URI /URI (example.com/a) >>", "uri http://example.com/a"},
        {"uri with colon", "/A << /S /URI /URI (mailto:x@y) >>", "uri mailto:x@y"},
        {"goto then uri", "/A << /S /GoTo /D [3 0 R /Fit] /Next << /S /URI /URI (a:b) >> >>",
         "actions (page 1 kind 2 zoom 0 l - t - r - b -) (uri a:b)"},
        {"goto then bad uri", "/A << /S /GoTo /D [3 0 R /Fit] /Next << /S /URI /URI /name >> >>", "none"},
        {"launch of a string", "/A << /S /Launch /F (file.pdf) >>", "none"},
        {"action chained to itself", "/A 90 0 R", "actions (uri a:self) (uri a:self)"},
    };
    std::string kids;
    const int first = 40;
    const int n = int(std::size(items));
    // The items become a chain of siblings with object numbers 40 to 54. The first has no Prev and
    // the last no Next, and the numbers must stay below 90, which the self-chained action uses.
    for (int i = 0; i < n; ++i) {
        std::string body = "<< /Title (" + std::string(items[i].title) + ") /Parent 10 0 R " + items[i].entries;
        if (i > 0) body += " /Prev " + std::to_string(first + i - 1) + " 0 R";
        if (i + 1 < n) body += " /Next " + std::to_string(first + i + 1) + " 0 R";
        objects[first + i] = body + " >>";
    }
    // The action is its own Next. The expected text lists it twice, so the walk must end on
    // meeting it again and keep what it has read.
    objects[90] = "<< /S /URI /URI (a:self) /Next 90 0 R >>";
    objects[10] = "<< /Type /Outlines /First 40 0 R /Last " + std::to_string(first + n - 1) + " 0 R /Count " +
                  std::to_string(n) + " >>";
    auto source = open(write("targets.pdf", objects));
    auto metadata = source->getDocumentLevelMetadata(0);
    ASSERT_TRUE(metadata->outline) << warnings;
    auto top = metadata->outline->getTree()->getRoot();
    // An item whose target cannot be read stays in the outline, so the count covers the rows that
    // expect "none" as well.
    ASSERT_EQ(top->getChildCount(), uint32_t(n));
    const auto pages = pageNumbers(source, 2);
    for (int i = 0; i < n; ++i) EXPECT_EQ(describe(targetOf(top->getChild(uint32_t(i))), pages), items[i].target)
        << items[i].title;
    std::u16string language;
    metadata->outline->getLanguage(language);
    // The catalog has no Lang entry, and the outline then reports the language as undetermined.
    EXPECT_EQ(utf8(language), "und");
}

// Three links lead back to items already read: 14 to 12, 15 to its ancestor 11, and 16 to 11. Each
// must end its list without a repeat and without losing the items before it.
TEST_F(DocumentObjectsTest, OutlineNestingOpenStatesAndColours) {
    auto objects = twoPages("/Outlines 10 0 R");
    objects[10] = "<< /Type /Outlines /First 11 0 R /Count 3 >>";
    // A negative Count closes an item. The colour's middle component is a string and reads as 0,
    // so the colour survives as 1, 0, 0.
    objects[11] = "<< /Title (Chapter) /Count -3 /First 12 0 R /Next 16 0 R /C [1 (x) 0] /F 2 >>";
    objects[12] = "<< /Title (One) /Next 13 0 R /C [1 0] >>";
    // The title is UTF-16 with a byte order mark and spells Two.
    objects[13] = "<< /Title <FEFF00540077006F> /Next 14 0 R /Count 1 /First 15 0 R >>";
    objects[14] = "<< /Next 12 0 R >>";  // no title; its Next comes back to One
    objects[15] = "<< /Title (Deep) /First 11 0 R >>";  // a child naming an ancestor
    objects[16] = "<< /Title (Appendix) /Count 0 /Next 11 0 R >>";  // back to the first item
    auto source = open(write("nested.pdf", objects));
    auto metadata = source->getDocumentLevelMetadata(0);
    ASSERT_TRUE(metadata->outline) << warnings;
    auto top = metadata->outline->getTree()->getRoot();
    // One has no Count and is open, Two has a positive one and is open, and Appendix has a Count
    // of 0 and is closed. The item without a title keeps its place with an empty one.
    EXPECT_EQ(outlineText(top), "0 closed Chapter\n1 open One\n1 open Two\n2 open Deep\n1 open \n0 closed Appendix\n");
    shared_ptr<KPL::IDOMOutlineEntry> chapter, one;
    top->getChild(0)->getValue(chapter);
    top->getChild(0)->getChild(0)->getValue(one);
    shared_ptr<KPL::IDOMColor> colour;
    ASSERT_TRUE(chapter->getColor(colour));
    EXPECT_EQ(colour->getComponent(0), 1.0f);
    EXPECT_EQ(colour->getComponent(1), 0.0f);
    EXPECT_EQ(colour->getComponent(2), 0.0f);
    EXPECT_EQ(chapter->getStyle(), 2);
    EXPECT_FALSE(one->getColor(colour));  // a colour of two numbers is ignored
}

TEST_F(DocumentObjectsTest, BrokenOutlinesCostOnlyTheOutline) {
    struct Case {
        const char* what;
        std::map<int, std::string> items;
    };
    // 2000 items, each the first child of the one before.
    std::map<int, std::string> deep;
    // The objects run from 100 to 2099 and the last has no First, so the chain is finite and it is
    // the depth alone that makes it fail.
    for (int i = 0; i < 2000; ++i)
        deep[100 + i] = "<< /Title (d) " + (i + 1 < 2000 ? "/First " + std::to_string(101 + i) + " 0 R " : "") + ">>";
    // The title in the second case has a byte order mark followed by a single byte, which is half
    // a UTF-16 unit.
    const Case cases[] = {
        {"2000 levels deep", deep},
        {"a title that is no text string", {{100, "<< /Title <FEFF00> >>"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The string gathers over the whole test, so a warning from the first case would otherwise
        // satisfy the check in the second.
        warnings.clear();
        auto objects = twoPages("/Outlines 10 0 R /PageLabels << /Nums [0 << /S /r >>] >>");
        objects[10] = "<< /Type /Outlines /First 100 0 R >>";
        // Insert does not replace existing keys. The items start at 100, clear of the page objects
        // and the outline root.
        objects.insert(c.items.begin(), c.items.end());
        auto source = open(write("broken.pdf", objects));
        auto metadata = source->getDocumentLevelMetadata(0);
        EXPECT_FALSE(metadata->outline);
        EXPECT_NE(warnings.find("TulnOrvo::CDocumentObjectUnpacker::unpackOutlines"), std::string::npos) << warnings;
        // The rest of the document is there.
        ASSERT_TRUE(source->getPageLevelMetadata(0, 1)->pageLabel);
        // Style 3 is the lower-case roman r given in PageLabels. It shows that the labels were
        // read although the outline failed.
        EXPECT_EQ(source->getPageLevelMetadata(0, 1)->pageLabel->getStyle(), 3u);
    }
}

TEST_F(DocumentObjectsTest, DestinationsLabelsFilesAndThreads) {
    // The name Caf\xE9 holds one Latin-1 byte and is expected back as the two UTF-8 bytes C3 A9.
    // Remote gives its page as a number, so it stays in the list but has no target.
    auto objects = twoPages(
        "/Dests << /Plain [3 0 R /Fit] /Caf\xE9 << /D [4 0 R /XYZ 0 792 0] >> /Remote [2 /Fit] >> "
        "/Names << /Dests 20 0 R /EmbeddedFiles << /Names [(a.txt) 60 0 R] >> >> "
        "/PageLabels << /Nums [0 << /S /D /St 5 >> 1 << /S /X >>] >> /Threads [70 0 R]");
    objects[20] = "<< /Kids [21 0 R 20 0 R] >>";  // a kid naming its own node is passed over
    // A key of odd UTF-16 is no text: that destination is left out.
    objects[21] = "<< /Names [<FEFF0041> [3 0 R /Fit] (\xEF\xBB\xBFok) [4 0 R /Fit] <FEFF00> [3 0 R /Fit]] "
                  "/Limits [(A) (ok)] >>";
    objects[60] = "<< /Type /Filespec /F (a.txt) /EF << /F 61 0 R >> >>";
    objects[61] = KPL::test::pdfStream("/Type /EmbeddedFile /Params << /Size 5 >>", "hello");
    objects[70] = "<< /Type /Thread /F 71 0 R >>";
    // The thread has a single bead, whose next and previous links both name itself.
    objects[71] = "<< /Type /Bead /T 70 0 R /N 71 0 R /V 71 0 R /P 3 0 R /R [0 0 10 10] >>";
    auto source = open(write("doc.pdf", objects));
    auto metadata = source->getDocumentLevelMetadata(0);
    const auto pages = pageNumbers(source, 2);
    // A set of strings makes the comparison independent of the order in which the two kinds of
    // destination are listed. Each string also tells whether the name came from the tree or from
    // the dictionary.
    std::set<std::string> dests;
    for (const auto& d : metadata->namedDestinations)
        dests.insert(std::string(d->getName()) + " " + (namedDestinationPrivate(d.get())->isFromNameTree() ? "tree " : "dict ") +
                     describe(d->getTarget(), pages));
    EXPECT_EQ(dests, (std::set<std::string>{
                         "A tree page 1 kind 2 zoom 0 l - t - r - b -",
                         "Caf\xC3\xA9 dict page 2 kind 1 zoom 0 l 0 t 0 r - b -",
                         "Plain dict page 1 kind 2 zoom 0 l - t - r - b -",
                         "Remote dict none",
                         "ok tree page 2 kind 2 zoom 0 l - t - r - b -",
                     }));
    EXPECT_NE(warnings.find("TulnOrvo::INamedDestination::createFromNameTree: A named destination could not be read "
                            "(error 19)"),
              std::string::npos)
        << warnings;
    // The X style costs its range; page 2 goes on with the decimal range.
    ASSERT_TRUE(source->getPageLevelMetadata(0, 1)->pageLabel);
    // Numbering starts at 5 on the first page, so the second page is 5 + 1 = 6. With the bad range
    // starting at index 1 dropped, the first range runs on.
    EXPECT_EQ(source->getPageLevelMetadata(0, 1)->pageLabel->getStartValue(), 6u);
    EXPECT_NE(warnings.find("Invalid Page label style"), std::string::npos);
    ASSERT_TRUE(metadata->embeddedFiles);
    auto files = metadata->embeddedFiles->getEmbeddedFiles();
    ASSERT_EQ(files.size(), 1u);
    shared_ptr<KPL::IRAInputStream> data;
    ASSERT_TRUE(files[0]->getStream(data));
    KPL::KPLSysString text;
    ASSERT_TRUE(KPL::readStreamToString(data, text, 0));
    EXPECT_EQ(std::string(text), "hello");
    EXPECT_EQ(files[0]->getSize(), 5u);
    ASSERT_TRUE(metadata->threads);
    // The threads are reached as the raw PDF array through a second interface of the same object,
    // hence the cast across to IPDFObjectsWrapper.
    auto store = dynamic_cast<IPDFObjectsWrapper*>(metadata->threads.get())->getObjectStore();
    auto threads = KPL::dynamicCast<IPDFArray>(store->getRoot());
    ASSERT_TRUE(threads);
    EXPECT_EQ(threads->getSize(), 1u);
}

TEST_F(DocumentObjectsTest, MalformedTreesCostOnlyThemselves) {
    // A label tree nested past the walk's bound, and embedded files that are no tree.
    std::string deep = "<< /Kids [100 0 R] >>";
    auto objects = twoPages("/PageLabels 99 0 R /Names << /EmbeddedFiles 98 0 R >> /Dests << /Ok [3 0 R /Fit] >>");
    objects[99] = deep;
    // Each node has the next as its one kid, from 100 up to 199, so the leaf with the valid range,
    // object 200, lies 101 steps below the root 99.
    for (int i = 0; i < 100; ++i) objects[100 + i] = "<< /Kids [" + std::to_string(101 + i) + " 0 R] >>";
    objects[200] = "<< /Nums [0 << /S /D >>] >>";
    // A plain number stands where the tree of embedded files should be a dictionary.
    objects[98] = "7";
    auto source = open(write("malformed.pdf", objects));
    auto metadata = source->getDocumentLevelMetadata(0);
    EXPECT_FALSE(metadata->embeddedFiles);
    EXPECT_NE(warnings.find("TulnOrvo::IEmbeddedFiles::create"), std::string::npos) << warnings;
    EXPECT_NE(warnings.find("TulnOrvo::CPageLabels::getPageLabel"), std::string::npos) << warnings;
    EXPECT_FALSE(source->getPageLevelMetadata(0, 0)->pageLabel);
    ASSERT_EQ(metadata->namedDestinations.size(), 1u);  // the rest is there
    EXPECT_TRUE(metadata->namedDestinations[0]->getTarget());
}

TEST_F(DocumentObjectsTest, APageItsRangeCannotNumberHasNoLabel) {
    // The start value is the largest signed 32-bit integer. The first page can carry it, but the
    // second would need 2147483648, so it gets no label and a warning that counts pages from 1.
    auto source = open(write("overflow.pdf", twoPages("/PageLabels << /Nums [0 << /S /D /St 2147483647 >>] >>")));
    ASSERT_TRUE(source->getPageLevelMetadata(0, 0)->pageLabel);
    EXPECT_EQ(source->getPageLevelMetadata(0, 0)->pageLabel->getStartValue(), 2147483647u);
    EXPECT_FALSE(source->getPageLevelMetadata(0, 1)->pageLabel);
    EXPECT_NE(warnings.find("TulnOrvo::CPDFSource::getPageLevelMetadata: Page 2 has no label"), std::string::npos)
        << warnings;
}

TEST_F(DocumentObjectsTest, LabelsOfAGeneratedFileMatchTheirPeerReading) {
    // Four ranges over nine pages: roman from index 0, decimal from 3 with the prefix A- from
    // index 2, letters from index 5, and a bare prefix from index 7. They are split over two kids,
    // so the lookup has to pick the right branch.
    std::map<int, std::string> objects = {
        {1, "<< /Type /Catalog /Pages 2 0 R /PageLabels 20 0 R >>"},
        {30, kInfo},
        {20, "<< /Kids [21 0 R 22 0 R] >>"},
        {21, "<< /Limits [0 2] /Nums [0 << /S /r >> 2 << /S /D /P (A-) /St 3 >>] >>"},
        {22, "<< /Limits [5 7] /Nums [5 << /S /A >> 7 << /P (x) >>] >>"},
    };
    std::string kids;
    for (int i = 0; i < 9; ++i) {
        objects[100 + i] = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] >>";
        kids += std::to_string(100 + i) + " 0 R ";
    }
    objects[2] = "<< /Type /Pages /Kids [" + kids + "] /Count 9 >>";
    const std::string path = write("labels.pdf", objects);
    // qpdf lists each range: its first page index and the label dictionary.
    const std::string script =
        "import json,sys\n"
        "for r in json.load(sys.stdin)['pagelabels']:\n"
        "    l = r['label']\n"
        "    sys.stdout.write('%d %s %s %d\\n' % (r['index'], l.get('/S', '-'), l.get('/P', 'u:')[2:], l.get('/St', 1)))\n";
    const std::string peer =
        run("qpdf --json --json-key=pagelabels '" + path + "' 2>/dev/null | python3 -c \"" + script + "\"");
    // Tells a tool that is missing or failed apart from labels that differ.
    ASSERT_FALSE(peer.empty());
    auto source = open(path);
    // Indexed by the label's style value, where 0 means that the range has no S entry. The texts
    // are the names as qpdf prints them.
    static const char* const kNames[] = {"-", "/D", "/R", "/r", "/A", "/a"};
    std::string ours;
    // Each page must have a label, but a line is written just for a range's first page, where the
    // start value equals St or its default of 1. Index 2 gives "2 /D A- 3", the same text the
    // script makes after cutting the u: mark off qpdf's prefix string.
    for (uint32_t p = 0; p < 9; ++p) {
        shared_ptr<IPageLabel> label = source->getPageLevelMetadata(0, p)->pageLabel;
        ASSERT_TRUE(label);
        // Only the first page of each range, as qpdf lists them.
        if (p == 0 || p == 2 || p == 5 || p == 7)
            ours += std::to_string(p) + " " + kNames[label->getStyle()] + " " + std::string(label->getPrefix()) + " " +
                    std::to_string(label->getStartValue()) + "\n";
    }
    EXPECT_EQ(ours, peer);
}

TEST_F(DocumentObjectsTest, SuiteFilesMatchTheirPeerReadings) {
    const std::string dir = std::string(ORVO_TESTFILES) + "/pdf-suite";
    int withOutline = 0, withDests = 0;
    for (const KPL::test::SuiteFile& file : KPL::test::kSuiteFiles) {
        const std::string path = dir + "/" + file.name;
        // A missing file ends the test here with its path, before the source tries to open it.
        ASSERT_TRUE(std::ifstream(path).good()) << path;
        SCOPED_TRACE(file.name);
        auto source = open(path);
        auto metadata = source->getDocumentLevelMetadata(0);
        const std::string peer = peerOutline(path);
        // A file without an outline gives an empty string on both sides and so compares equal.
        const std::string ours = metadata->outline ? outlineText(metadata->outline->getTree()->getRoot()) : "";
        EXPECT_EQ(ours, peer);
        withOutline += !peer.empty();
        // pdfinfo lists each destination with its page: "page [ view ] "name"".
        std::set<std::string> peerDests;
        std::istringstream in(run("pdfinfo -dests '" + path + "' 2>/dev/null"));
        std::string line;
        std::getline(in, line);  // the heading
        while (std::getline(in, line)) {
            const size_t quote = line.find('"');
            // A line without a quote holds no destination. The length check keeps the subtraction
            // below from wrapping around when the quote is the last character.
            if (quote == std::string::npos || line.size() < quote + 2) continue;
            peerDests.insert(std::to_string(std::stoi(line.substr(0, quote))) + " " +
                             line.substr(quote + 1, line.size() - quote - 2));
        }
        const auto pages = pageNumbers(source, file.pages);
        std::set<std::string> ourDests;
        for (const auto& d : metadata->namedDestinations) {
            auto target = d->getTarget();
            auto page = target ? pages.find(target->getPage()) : pages.end();
            // Destinations without a target, or with a page outside this file, are left out, so
            // the comparison covers names and pages but not the view.
            if (page != pages.end()) ourDests.insert(std::to_string(page->second) + " " + std::string(d->getName()));
        }
        // The two differences are gathered apart, so a failure lists just the destinations that
        // one side lacks instead of printing both sets in full.
        std::string onlyOurs, onlyPeer;
        for (const auto& d : ourDests)
            if (!peerDests.count(d)) onlyOurs += d + "; ";
        for (const auto& d : peerDests)
            if (!ourDests.count(d)) onlyPeer += d + "; ";
        EXPECT_EQ(onlyOurs, "");
        EXPECT_EQ(onlyPeer, "");
        withDests += !peerDests.empty();
    }
    // The suite has files with both, so the comparison compares something.
    EXPECT_GE(withOutline, 3);
    // Destinations are counted by the tool's reading, so empty output from pdfinfo for the whole
    // suite fails here even if the source found none either.
    EXPECT_GE(withDests, 3);
}

}  // namespace
}  // namespace TulnOrvo::test
