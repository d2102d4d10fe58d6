// Logical structure of generated tagged files, end to end: the document
// unpacker puts every element into a store of its own, the PDF source makes
// the structure tree and hands it to the job, and the interpreter-to-DOM
// device tags the page's marked content and the annotation appearances with
// the elements the parent tree names. The element tree is compared with
// what `pdfinfo -struct` reads of the same file.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "domclassids.h"
#include "domform.h"
#include "domgroup.h"
#include "markedcontentscanner.h"
#include "metadataunpackers.h"
#include "pdfcontentdetails.h"
#include "pdfin.h"
#include "pdfstructure.h"
#include "roottest.h"
#include "tulnio.h"
#include "tulnpdfjob.h"
#include "tulnpdfobjectsource.h"

namespace TulnOrvo::test {
namespace {

using KPL::shared_ptr;

// A fixed number, so a far reference can be compared whole, source included.
constexpr uint64_t kSourceId = 77;
const char* const kInfo = "<< /Title (Olvand PDF Output Test Suite) >>";

std::string stream(const std::string& entries, const std::string& data) { return KPL::test::pdfStream(entries, data); }

// A tagged page: a heading and a figure as marked content (MCIDs 0 and 1),
// a link annotation's appearance as an object reference, and one untagged mark.
std::map<int, std::string> taggedObjects() {
    // Keyed by object number, so a test can replace one object and leave the references of the
    // others valid. Parent tree 15 maps key 0, the page's, to array 16, which is indexed by MCID:
    // 0 gives element 12 and 1 gives 13. Key 1, shared by the annotation and its appearance, names
    // element 14 directly. MCID 5 lies beyond the two entries of the array.
    return {
        {1, "<< /Type /Catalog /Pages 2 0 R /StructTreeRoot 10 0 R /MarkInfo << /Marked true >> >>"},
        {2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"},
        {3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R /StructParents 0 "
            "/Annots [20 0 R] >>"},
        {4, stream("", "/H1 <</MCID 0>> BDC 0 0 1 rg 20 20 50 50 re f EMC "
                       "/Figure <</MCID 1>> BDC 1 0 0 rg 100 100 30 30 re f EMC "
                       "/Span <</MCID 5>> BDC 0 1 0 rg 5 5 5 5 re f EMC")},
        {10, "<< /Type /StructTreeRoot /K [11 0 R] /ParentTree 15 0 R /ParentTreeNextKey 2 /RoleMap << /Heading /H1 >> >>"},
        {11, "<< /Type /StructElem /S /Document /P 10 0 R /K [12 0 R 13 0 R 14 0 R] /Lang (en) >>"},
        {12, "<< /Type /StructElem /S /H1 /T (Heading) /P 11 0 R /Pg 3 0 R /K 0 >>"},
        {13, "<< /Type /StructElem /S /Figure /Alt (A square) /P 11 0 R /K << /Type /MCR /Pg 3 0 R /MCID 1 >> >>"},
        {14, "<< /Type /StructElem /S /Link /T (Link) /P 11 0 R /K [<< /Type /OBJR /Pg 3 0 R /Obj 20 0 R >>] >>"},
        {15, "<< /Nums [0 16 0 R 1 14 0 R] >>"},
        {16, "[12 0 R 13 0 R]"},
        {20, "<< /Type /Annot /Subtype /Square /Rect [10 10 50 50] /StructParent 1 /AP << /N 21 0 R >> >>"},
        {21, stream("/Type /XObject /Subtype /Form /BBox [0 0 40 40] /StructParent 1", "0 0 1 RG 2 w 1 1 38 38 re S")},
        {30, kInfo},
    };
}

// The trailer is fixed, so a test that changes the objects must keep the catalog at 1 and the info
// dictionary at 30.
std::string buildPdf(const std::map<int, std::string>& objects) {
    return KPL::test::pdfWithTable(objects, "/Root 1 0 R /Info 30 0 R");
}

// The "(failed)" mark put before the output of a failing command is what the outline test looks
// for before it compares anything.
std::string run(const std::string& command) {
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buffer[4096];
        while (size_t n = fread(buffer, 1, sizeof buffer, p)) out.append(buffer, n);
        if (pclose(p) != 0) out = "(failed) " + out;
    }
    return out;
}

std::string str(const KPL::KPLSysString& s) { return std::string(s.data(), s.size()); }

// The tree as `pdfinfo -struct` prints it, without its (block) and (inline) notes.
std::string outline(const StructureElementVector& elements, int depth = 0) {
    // Walks depth first, two spaces per level. The tagged file gives Document, below it H1
    // "Heading", Figure and Link "Link", and below Link the line "Object 20 0". Children that are
    // plain marked content add no line.
    std::string out;
    for (const auto& e : elements) {
        out += std::string(size_t(depth) * 2, ' ') + str(e->getStructureType());
        if (!e->getTitle().empty()) out += " \"" + str(e->getTitle()) + "\"";
        out += "\n";
        StructureElementVector kids;
        for (const auto& c : e->getChildren()) {
            if (auto* k = dynamic_cast<IStructureElementReferenceChild*>(c.get())) {
                // The child goes in as a list of one, so the same function prints it with its
                // whole subtree one level deeper.
                out += outline({k->getElement()}, depth + 1);
            } else if (auto* o = dynamic_cast<IStructureObjectReferenceChildPrivate*>(c.get())) {
                const shared_ptr<IPDFFarReference> obj = o->getObject();
                // An object reference whose object is unknown is left out of the text.
                if (obj)
                    out += std::string(size_t(depth + 1) * 2, ' ') + "Object " +
                           std::to_string(obj->getFarReference().objectNumber) + " " +
                           std::to_string(obj->getFarReference().generation) + "\n";
            }
        }
    }
    return out;
}

// Cuts a line from the note to its end, so one that reads H1 "Heading" (block) becomes H1
// "Heading". Lines are put together again with a newline each, as outline() writes them. The
// tool's error output is dropped to keep messages out of the tree.
std::string peerOutline(const std::string& path) {
    std::istringstream in(run("pdfinfo -struct '" + path + "' 2>/dev/null"));
    std::string line, out;
    while (std::getline(in, line)) {
        for (const char* note : {" (block)", " (inline)"})
            if (size_t at = line.find(note); at != std::string::npos) line.erase(at);
        out += line + "\n";
    }
    return out;
}

// Every group of the tree below the node with structure details, in tree order.
void taggedGroups(const shared_ptr<KPL::IDOMNode>& node,
                  std::vector<shared_ptr<IMarkedContentStructureDetails>>& out, int depth = 0) {
    // The limit stops a runaway recursion in a damaged tree. A gtest ASSERT can only return from a
    // void function, which is why the result goes out through a parameter.
    ASSERT_LT(depth, 200);
    for (shared_ptr<KPL::IDOMNode> c = node->getFirstChild(); c; c = c->getNextSibling()) {
        if (auto g = KPL::dynamicCast<KPL::IDOMGroup>(c))
            if (auto d = KPL::dynamicCast<IMarkedContentStructureDetails>(g->getMarkedContentDetails()))
                out.push_back(d);
        // The descent happens for every child, tagged or not, so a tagged group inside an untagged
        // one is found too. A parent is stored before its children.
        taggedGroups(c, out, depth + 1);
    }
}

// Without a property dictionary or an MCID in it the result is -1, which the caller's range check
// rejects before it is used as an index.
int32_t mcidOf(const shared_ptr<IMarkedContentDetails>& d) {
    auto p = KPL::dynamicCast<IPDFDictionary>(d->getProperties());
    int32_t v = -1;
    if (p && p->get("MCID")) p->get("MCID")->getInt(v);
    return v;
}

// Serves two kinds of test. Some call unpack() and look at the job and the unpacker's stores
// directly; the others write the file and go through IInput, as an application would. The
// destructor clears up after both.
class LogicalStructureTest : public RootTest {
protected:
    std::string write(const std::string& name, const std::string& bytes) {
        const std::string path = scratch.sub(name);
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    // A job over the bytes and the document unpacker over it.
    std::unique_ptr<CDocumentObjectUnpacker> unpack(const std::string& bytes) {
        // The stream below is made over this member's memory, so the bytes have to stay in place
        // as long as the job reads them. A second call overwrites them, so an earlier job must be
        // ended first.
        m_bytes = bytes;
        shared_ptr<KPL::IKPLObject> object;
        EXPECT_TRUE(f()->createInstance(object, IPDFInputJob::classID, nullptr));
        job = KPL::dynamicCast<IPDFInputJob>(object);
        IPDFInputJob::Settings settings;
        settings.stream = KPL::dynamicCast<KPL::IRAInputStream>(
            KPL::IInputStream::createFromMemory(f(), m_bytes.data(), int32_t(m_bytes.size()), false, false));
        // The job and the unpacker get the same id, so references made on either side name the
        // same source.
        settings.sourceId = kSourceId;
        // The job must have begun before it is asked for its page count on the next line.
        job->begin(settings);
        auto source = CTulnPdfObjectSource::create(root, nullptr, job, job->getPageCount());
        auto catalog = KPL::createInstance<KPL::IDOMCatalog>(f(), KPL::DOMClassID::CDOMCatalog);
        // The constructor does the unpacking: the tests read the stores right after this call.
        return std::make_unique<CDocumentObjectUnpacker>(root, nullptr, source, catalog, kSourceId);
    }
    // A failed ASSERT leaves a test early, past its own clean-up, so the job is ended and the
    // callback removed here. The callback holds a pointer to the warnings member, which is about
    // to go.
    ~LogicalStructureTest() override {
        if (job) job->end();
        KPL::setWarningCallback(nullptr, nullptr);
    }
    void collectWarnings() {
        // The callback takes a plain function pointer, so the lambda captures nothing and gets the
        // string through the user pointer. Each entry begins with the name of the reporting
        // function, which is what the tests search for.
        KPL::setWarningCallback(
            [](void* user, const char* function, const char* message) {
                *static_cast<std::string*>(user) += std::string(function) + ": " + message + "\n";
                return 0;
            },
            &warnings);
    }

    // Declared before the job, so it is destroyed after it: the job's stream reads from these
    // bytes.
    std::string m_bytes;
    shared_ptr<IPDFInputJob> job;
    std::string warnings;
};

TEST_F(LogicalStructureTest, UnpackingGivesEveryElementAStoreOfItsOwn) {
    std::map<int, std::string> objects = taggedObjects();
    // 13 is also reachable from 12's K: unpacked once.
    objects[12] = "<< /Type /StructElem /S /H1 /T (Heading) /P 11 0 R /Pg 3 0 R /K [0 13 0 R] >>";
    // The role map is gone and /Odd is added, to see whether an entry without a meaning of its own
    // survives the copy.
    objects[10] = "<< /Type /StructTreeRoot /K [11 0 R] /ParentTree 15 0 R /Odd (kept) >>";
    auto u = unpack(buildPdf(objects));
    ASSERT_TRUE(u->structureStore);
    // One store each for 11, 12, 13 and 14. Unpacking 13 once per path to it would give five.
    ASSERT_EQ(4u, u->structureElementStores.size());
    auto rootOf = [](const shared_ptr<CObjectStore>& s) { return KPL::dynamicCast<IPDFDictionary>(s->getRoot()); };
    EXPECT_TRUE(rootOf(u->structureStore)->get("Odd"));  // a key no step names
    // Depth first: Document, H1, Figure (met below H1 first), Link.
    EXPECT_EQ(11, u->structureElementStores[0]->getRootReference()->getFarReference().objectNumber);
    // Element 12 takes index 1, and 13 follows at once because its K leads there before the
    // Document's own list does.
    EXPECT_EQ(13, u->structureElementStores[2]->getRootReference()->getFarReference().objectNumber);
    // The single MCR stays a single value; the OBJR's Obj names the opened document's annotation.
    const shared_ptr<IPDFObject> figureK = rootOf(u->structureElementStores[2])->get("K");
    ASSERT_EQ(ePDFDictionary, figureK->getType());
    const shared_ptr<IPDFArray> linkK =
        KPL::dynamicCast<IPDFArray>(u->structureElementStores[3]->resolve(rootOf(u->structureElementStores[3])->get("K")));
    ASSERT_TRUE(linkK);
    auto objr = KPL::dynamicCast<IPDFDictionary>(u->structureElementStores[3]->resolve(linkK->get(0)));
    ASSERT_TRUE(objr);
    const auto obj = KPL::dynamicCast<IPDFFarReference>(objr->get("Obj"));
    ASSERT_TRUE(obj);
    // The object number stays 20, the one in the opened file, and does not become a number inside
    // the element's store.
    EXPECT_EQ((PDFFarReferenceId{kSourceId, kSourceId, 20, 0}), obj->getFarReference());
    // The parent-tree value of key 0 names an array: the structure store holds a copy of it.
    shared_ptr<IStructure> structure = makeDocumentStructure(root, *u);
    ASSERT_TRUE(structure);
    // A plain pointer into the structure, valid while the shared pointer above holds it.
    auto* p = dynamic_cast<IStructurePrivate*>(structure.get());
    StructureElementVector zero = p->getParentTreeEntry(0);
    ASSERT_EQ(2u, zero.size());
    EXPECT_EQ("H1", str(zero[0]->getStructureType()));
    EXPECT_EQ("Figure", str(zero[1]->getStructureType()));
    // Key 1 names its element without an array, and still comes back as a list, of length one.
    ASSERT_EQ(1u, p->getParentTreeEntry(1).size());
    EXPECT_EQ("Link", str(p->getParentTreeEntry(1)[0]->getStructureType()));
}

TEST_F(LogicalStructureTest, ElementKsAsTheUnpackerCopiesThem) {
    struct Case {
        const char* k;
        const char* copied;  // the copy's K as text; "none" for no K
    };
    // An MCID, an MCR dictionary and an array survive as they are; a string or a name is no valid
    // child, so the copy has no K at all. The last row repeats a reference to show that both
    // entries and the number 40 are kept.
    const Case cases[] = {
        {"0", "0"},
        {"(text)", "none"},
        {"/Name", "none"},
        {"<< /Type /MCR /Pg 3 0 R /MCID 4 >>", "dictionary"},
        {"[40 0 R 40 0 R]", "[40 0 R 40 0 R]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.k);
        std::map<int, std::string> objects = taggedObjects();
        objects[12] = std::string("<< /Type /StructElem /S /H1 /P 11 0 R /K ") + c.k + " >>";
        // Present in all rows, though only the array row refers to it.
        objects[40] = "<< /Type /MCR /Pg 3 0 R /MCID 0 >>";
        // The old job is ended and released before unpack() replaces the bytes its stream was made
        // over.
        if (job) job->end();
        job.reset();
        auto u = unpack(buildPdf(objects));
        ASSERT_GE(u->structureElementStores.size(), 2u);
        // Index 1 is element 12: the walk begins with the Document at 0 and takes its first child
        // next.
        const shared_ptr<CObjectStore>& store = u->structureElementStores[1];
        const shared_ptr<IPDFObject> k = KPL::dynamicCast<IPDFDictionary>(store->getRoot())->get("K");
        std::string text = "none";
        // Turns the copied K into a short text so that one comparison serves all rows. Integers
        // and arrays of references are written out, for a dictionary just the kind counts, and an
        // array entry that is no reference shows as "?".
        if (k && k->getType() == ePDFInteger) {
            int32_t v = -1;
            k->getInt(v);
            text = std::to_string(v);
        } else if (k && k->getType() == ePDFDictionary) {
            text = "dictionary";
        } else if (k && k->getType() == ePDFArray) {
            auto a = KPL::dynamicCast<IPDFArray>(k);
            text = "[";
            for (uint32_t i = 0; i < a->getSize(); ++i) {
                auto r = KPL::dynamicCast<IPDFReference>(a->get(i));
                text += (i ? " " : "") + (r ? std::to_string(r->getObjectNumber()) + " 0 R" : std::string("?"));
            }
            text += "]";
        } else if (k) {
            text = "other";
        }
        EXPECT_EQ(c.copied, text);
    }
}

TEST_F(LogicalStructureTest, DamagedTreesLeaveTheDocumentWithoutStructure) {
    struct Case {
        const char* name;
        int object;
        const char* body;
        const char* warning;
    };
    // The rows differ in where the damage is noticed: the integer in the root's K gets through the
    // unpacking and is refused when the structure is made, the other three are refused while
    // unpacking. Each row replaces one object and names the function expected in the warning.
    const Case cases[] = {
        {"an integer in the root K", 10, "<< /Type /StructTreeRoot /K [5 11 0 R] >>", "makeDocumentStructure"},
        {"a name in an element's K array", 11, "<< /Type /StructElem /S /Document /K [/Junk] >>",
         "unpackLogicalStructure"},
        {"an element K that is a stream", 12, "<< /Type /StructElem /S /H1 /K 40 0 R >>", "unpackLogicalStructure"},
        {"a root that is no dictionary", 10, "7", "unpackLogicalStructure"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::map<int, std::string> objects = taggedObjects();
        objects[c.object] = c.body;
        // The stream that the third row's K points to; the other rows do not refer to it.
        objects[40] = stream("", "x");
        // Emptied for each row, so a warning of the row before cannot satisfy the search.
        warnings.clear();
        collectWarnings();
        const std::string path = write("damaged.pdf", buildPdf(objects));
        shared_ptr<IInput> input = IInput::create(root, eFormatPDF, nullptr);
        shared_ptr<IDocumentAssembly> assembly = input->open(std::string_view(path));
        shared_ptr<IDocument> doc = assembly->getDocument(0);
        // Opening succeeds in spite of the damage; it shows in the missing structure and in the
        // warning.
        EXPECT_FALSE(doc->getStructure());
        EXPECT_NE(std::string::npos, warnings.find(c.warning)) << warnings;
        // The page still renders, untagged.
        std::vector<shared_ptr<IMarkedContentStructureDetails>> tagged;
        taggedGroups(doc->getPage(0)->getContent(), tagged);
        EXPECT_TRUE(tagged.empty());
        KPL::setWarningCallback(nullptr, nullptr);
    }
}

TEST_F(LogicalStructureTest, TheDeviceTagsContentWithTheParentTreesElements) {
    const std::string bytes = buildPdf(taggedObjects());
    const std::string path = write("tagged.pdf", bytes);
    shared_ptr<IInput> input = IInput::create(root, eFormatPDF, nullptr);
    shared_ptr<IDocumentAssembly> assembly = input->open(std::string_view(path));
    shared_ptr<IDocument> doc = assembly->getDocument(0);
    shared_ptr<IStructure> structure = doc->getStructure();
    ASSERT_TRUE(structure);

    // The element tree is the one the peer reads.
    const std::string peer = peerOutline(path);
    // A missing or failing pdfinfo ends the test here with its output, before it could look like a
    // difference between the trees.
    ASSERT_EQ(std::string::npos, peer.find("(failed)")) << peer;
    EXPECT_EQ(peer, outline(structure->getElements()));
    StructureElementVector top = structure->getElements();
    ASSERT_EQ(1u, top.size());
    EXPECT_EQ("en", str(top[0]->getLanguage()));
    // Child 1 is the Figure, as the Document's K lists 12, 13 and 14 in that order.
    auto figure = dynamic_cast<IStructureElementReferenceChild*>(top[0]->getChildren()[1].get())->getElement();
    EXPECT_EQ("A square", str(figure->getAlternateDescription()));

    // Every group with an MCID carries the element the page's parent-tree entry names for it.
    shared_ptr<KPL::IDOMFixedPage> page = doc->getPage(0)->getContent();
    KPL::PValue keys;
    ASSERT_TRUE(page->getProperty("StructParents", keys));
    EXPECT_EQ(0, keys.getInt());
    // The list is indexed by MCID, so entry[0] is the heading and entry[1] the figure.
    const StructureElementVector entry = dynamic_cast<IStructurePrivate*>(structure.get())->getParentTreeEntry(0);
    std::vector<shared_ptr<IMarkedContentStructureDetails>> tagged;
    taggedGroups(page, tagged);
    ASSERT_EQ(2u, tagged.size());  // MCID 5 has no element
    for (const auto& d : tagged) {
        const int32_t mcid = mcidOf(d);
        // Has to come before the lookup below: an MCID of -1 or one past the list would read
        // outside it.
        ASSERT_TRUE(mcid >= 0 && size_t(mcid) < entry.size());
        EXPECT_TRUE(d->getElementReference()->equals(entry[size_t(mcid)]->getReference())) << mcid;
    }
    // The groups come in paint order, and the tag is the one written in the content stream before
    // BDC.
    EXPECT_EQ("H1", str(tagged[0]->getTag()));
    EXPECT_EQ("Figure", str(tagged[1]->getTag()));
}

TEST_F(LogicalStructureTest, TheMarkedContentScannerAgreesWithTheDevice) {
    const std::string path = write("tagged.pdf", buildPdf(taggedObjects()));
    shared_ptr<IInput> input = IInput::create(root, eFormatPDF, nullptr);
    shared_ptr<IDocumentAssembly> assembly = input->open(std::string_view(path));
    shared_ptr<IDocument> doc = assembly->getDocument(0);
    shared_ptr<IStructure> structure = doc->getStructure();
    ASSERT_TRUE(structure);
    // A new scanner for each call, so nothing carries over between the runs. The flag starts as
    // false and reports whether the scan altered the page; the changes are made in the page passed
    // in, which the checks below read again.
    auto scan = [&](const shared_ptr<IStructure>& s, const shared_ptr<KPL::IDOMFixedPage>& page) {
        shared_ptr<IMarkedContentScanner> scanner = IMarkedContentScanner::create(root, s, nullptr);
        shared_ptr<KPL::IDOMNode> out;
        bool changed = false;
        scanner->transform(out, page, &changed, true, CTransformState());
        return changed;
    };
    // The device's tags are what the parent tree says: the page keeps key 0.
    shared_ptr<KPL::IDOMFixedPage> page =
        KPL::objectCast<KPL::IDOMFixedPage>(doc->getPage(0)->getContent()->cloneDeep(f()));
    EXPECT_FALSE(scan(structure, page));
    KPL::PValue keys;
    ASSERT_TRUE(page->getProperty("StructParents", keys));
    EXPECT_EQ(0, keys.getInt());
    // Without a structure tree the key and every structure detail go.
    EXPECT_TRUE(scan(nullptr, page));
    // The property may be gone or may remain with another kind of value; either way it must no
    // longer be an integer key.
    EXPECT_FALSE(page->getProperty("StructParents", keys) && keys.getTag() == KPL::PValue::kInt);
    std::vector<shared_ptr<IMarkedContentStructureDetails>> tagged;
    taggedGroups(page, tagged);
    EXPECT_TRUE(tagged.empty());
}

// The far references of an image's own dictionary entries (and of its soft
// mask's) are collected from the brush the PDF input made of it.
TEST_F(LogicalStructureTest, TheScannerCollectsTheFarReferencesOfImageDictionaries) {
    std::map<int, std::string> objects = taggedObjects();
    objects[3] = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R /StructParents 0 "
                 "/Resources << /XObject << /Im1 5 0 R /Im2 7 0 R >> >> >>";
    // Im1 is drawn inside marked content and Im2 outside of it.
    objects[4] = stream("", "/Figure <</MCID 1>> BDC q 50 0 0 50 10 10 cm /Im1 Do Q EMC "
                            "q 20 0 0 20 100 100 cm /Im2 Do Q");
    // Three ways to hold a reference: directly (40), in an array (41) and in a dictionary inside
    // that array (42). The one data byte is the single 8-bit grey sample of a 1 by 1 image.
    objects[5] = stream("/Type /XObject /Subtype /Image /Width 1 /Height 1 /ColorSpace /DeviceGray "
                        "/BitsPerComponent 8 /SMask 6 0 R /PieceInfo 40 0 R /Extra [41 0 R << /Deep 42 0 R >>]",
                        "\x80");
    // The soft mask adds the fourth reference, 43, so the scanner has to look into the mask's
    // dictionary as well.
    objects[6] = stream("/Type /XObject /Subtype /Image /Width 1 /Height 1 /ColorSpace /DeviceGray "
                        "/BitsPerComponent 8 /Private 43 0 R",
                        "\xff");
    // An image with no private entries, which must add nothing to the list.
    objects[7] = stream("/Type /XObject /Subtype /Image /Width 1 /Height 1 /ColorSpace /DeviceGray "
                        "/BitsPerComponent 8",
                        "\x40");
    for (int n : {40, 41, 42, 43}) objects[n] = "<< /Kind /Private >>";
    const std::string path = write("images.pdf", buildPdf(objects));
    shared_ptr<IInput> input = IInput::create(root, eFormatPDF, nullptr);
    shared_ptr<IDocumentAssembly> assembly = input->open(std::string_view(path));
    shared_ptr<IDocument> doc = assembly->getDocument(0);
    shared_ptr<KPL::IDOMFixedPage> page = doc->getPage(0)->getContent();
    ASSERT_TRUE(page);
    shared_ptr<IMarkedContentScanner> scanner = IMarkedContentScanner::create(root, doc->getStructure(), nullptr);
    shared_ptr<KPL::IDOMNode> out;
    bool changed = false;
    scanner->transform(out, page, &changed, true, CTransformState());
    std::vector<int32_t> found;
    for (const auto& r : scanner->takeFarReferences()) found.push_back(r->getFarReference().objectNumber);
    // Sorted because the order of discovery is not part of the check.
    std::sort(found.begin(), found.end());
    // The exact comparison also shows that nothing is listed twice and that the mask itself,
    // object 6, is not among the results.
    EXPECT_EQ((std::vector<int32_t>{40, 41, 42, 43}), found);
    // Taking the references empties the scanner's list, so a second call finds none.
    EXPECT_TRUE(scanner->takeFarReferences().empty());
}

TEST_F(LogicalStructureTest, AnAppearanceWithStructParentCarriesItsElement) {
    auto u = unpack(buildPdf(taggedObjects()));
    shared_ptr<IStructure> structure = makeDocumentStructure(root, *u);
    ASSERT_TRUE(structure);
    // The job has to know the structure before the appearances are asked for, or there would be no
    // tree in which to look up their key.
    job->setDocumentObjects(nullptr, structure);
    KPL::CKPLVector<shared_ptr<KPL::IDOMForm>, 1> forms = job->getAnnotationAppearances(0);
    ASSERT_EQ(1u, forms.size());
    KPL::PValue value;
    // The key 1 comes from the dictionary of the appearance stream, object 21.
    ASSERT_TRUE(forms[0]->getProperty("StructParent", value));
    EXPECT_EQ(1, value.getInt());
    const auto link = dynamic_cast<IStructurePrivate*>(structure.get())->getParentTreeEntry(1);
    ASSERT_EQ(1u, link.size());
    auto reference = KPL::dynamicCast<IStructureElementReference>(forms[0]->getStructureReference());
    ASSERT_TRUE(reference);
    EXPECT_TRUE(reference->equals(link[0]->getReference()));
    // The element's object-reference child names the appearance's annotation.
    ASSERT_TRUE(forms[0]->getProperty("ObjectRef", value));
    auto* objr = dynamic_cast<IStructureObjectReferenceChildPrivate*>(link[0]->getChildren()[0].get());
    ASSERT_TRUE(objr && objr->getObject());
    // The number is that of the annotation, 20, and not of its appearance stream, 21: an OBJR
    // names the annotation.
    EXPECT_EQ(20, objr->getObject()->getFarReference().objectNumber);
}

TEST_F(LogicalStructureTest, AnImageOfOneElementIsPlacedThroughAFormCarryingIt) {
    // Image 40 is the Figure's (key 2, one element); 41 names two elements
    // (key 3), 42 a negative key and 43 a real one: those stay plain nodes.
    std::map<int, std::string> objects = taggedObjects();
    // Draws A to D from left to right, in the order of the keys below, so a position in the paint
    // order is also an index into keys.
    objects[4] = stream("", "q 10 0 0 10 10 10 cm /A Do Q q 10 0 0 10 30 10 cm /B Do Q "
                            "q 10 0 0 10 50 10 cm /C Do Q q 10 0 0 10 70 10 cm /D Do Q");
    objects[3] = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R /StructParents 0 "
                 "/Resources << /XObject << /A 40 0 R /B 41 0 R /C 42 0 R /D 43 0 R >> >> >>";
    objects[10] = "<< /Type /StructTreeRoot /K [11 0 R] /ParentTree 15 0 R /ParentTreeNextKey 4 >>";
    // Key 2 names element 13 directly, while key 3 leads to array 17 with two elements, which
    // leaves no single element to carry.
    objects[15] = "<< /Nums [0 16 0 R 1 14 0 R 2 13 0 R 3 17 0 R] >>";
    objects[17] = "[12 0 R 13 0 R]";
    // Written as text because the form matters: "2.0" has the value of a usable key but is a real
    // number in the file.
    const char* const keys[] = {"2", "3", "-1", "2.0"};
    for (int i = 0; i < 4; ++i)
        objects[40 + i] = stream(std::string("/Type /XObject /Subtype /Image /Width 1 /Height 1 /ColorSpace /DeviceGray "
                                             "/BitsPerComponent 8 /StructParent ") + keys[i],
                                 "\x80");
    const std::string path = write("tagged-images.pdf", buildPdf(objects));
    shared_ptr<IInput> input = IInput::create(root, eFormatPDF, nullptr);
    shared_ptr<IDocumentAssembly> assembly = input->open(std::string_view(path));
    shared_ptr<IDocument> doc = assembly->getDocument(0);
    shared_ptr<IStructure> structure = doc->getStructure();
    ASSERT_TRUE(structure);
    const StructureElementVector figure = dynamic_cast<IStructurePrivate*>(structure.get())->getParentTreeEntry(2);
    ASSERT_EQ(1u, figure.size());
    shared_ptr<KPL::IDOMFixedPage> page = doc->getPage(0)->getContent();
    ASSERT_TRUE(page);

    // The content's children in paint order: one form instance, then three paths.
    std::vector<shared_ptr<KPL::IDOMNode>> placed;
    // A std::function, because a lambda held in auto could not call itself by name. It stops at a
    // form instance or a path and does not go below it, so the image inside the form is not
    // counted a second time.
    std::function<void(const shared_ptr<KPL::IDOMNode>&, int)> walk = [&](const shared_ptr<KPL::IDOMNode>& n, int depth) {
        ASSERT_LT(depth, 50);
        for (shared_ptr<KPL::IDOMNode> c = n->getFirstChild(); c; c = c->getNextSibling()) {
            if (KPL::dynamicCast<KPL::IDOMFormInstance>(c) || KPL::dynamicCast<KPL::IDOMPathNode>(c)) placed.push_back(c);
            else walk(c, depth + 1);
        }
    };
    walk(page, 0);
    // The walk may have stopped early at its depth limit, so the count is checked before anything
    // is indexed.
    ASSERT_EQ(4u, placed.size());
    auto instance = KPL::dynamicCast<KPL::IDOMFormInstance>(placed[0]);
    ASSERT_TRUE(instance);
    shared_ptr<KPL::IDOMForm> form = instance->getForm();
    ASSERT_TRUE(form);
    KPL::PValue value;
    ASSERT_TRUE(form->getProperty("StructParent", value));
    EXPECT_EQ(2, value.getInt());
    auto reference = KPL::dynamicCast<IStructureElementReference>(form->getStructureReference());
    ASSERT_TRUE(reference);
    EXPECT_TRUE(reference->equals(figure[0]->getReference()));
    ASSERT_TRUE(form->getProperty("ObjectRef", value));
    auto objectRef = KPL::dynamicCast<IPDFFarReference>(value.getObject());
    ASSERT_TRUE(objectRef);
    // The reference names the image XObject itself, object 40, as an OBJR for it would.
    EXPECT_EQ(40, objectRef->getFarReference().objectNumber);
    // The image node itself is the form's only child, its bounds the form's.
    auto image = KPL::dynamicCast<KPL::IDOMPathNode>(form->getFirstChild());
    ASSERT_TRUE(image);
    EXPECT_FALSE(image->getNextSibling());
    EXPECT_TRUE(KPL::dynamicCast<KPL::IDOMImageBrush>(image->getFill()));
    // Starts at 1, after the form instance. These three must be bare image paths, with no form
    // around them.
    for (size_t i = 1; i < placed.size(); ++i) {
        SCOPED_TRACE(keys[i]);
        auto path = KPL::dynamicCast<KPL::IDOMPathNode>(placed[i]);
        ASSERT_TRUE(path);
        EXPECT_TRUE(KPL::dynamicCast<KPL::IDOMImageBrush>(path->getFill()));
    }
}

// A form XObject with StructParents of its own: its marked content takes
// the elements of its own parent-tree entry, and a form that entry names
// one element for carries that element.
TEST_F(LogicalStructureTest, AFormsMarkedContentTakesTheElementsOfItsOwnKey) {
    std::map<int, std::string> objects = taggedObjects();
    objects[3] = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R /StructParents 0 "
                 "/Resources << /XObject << /Fm 40 0 R >> >> >>";
    // The page and the form both use MCID 0, so an element looked up under the wrong key would
    // show as the wrong one.
    objects[4] = stream("", "/H1 <</MCID 0>> BDC 0 0 1 rg 20 20 50 50 re f EMC q 1 0 0 1 100 100 cm /Fm Do Q");
    objects[10] = "<< /Type /StructTreeRoot /K [11 0 R] /ParentTree 15 0 R /ParentTreeNextKey 3 >>";
    // Key 2 leads to array 17 with the Figure as its one entry: index 0 serves the form's MCID 0,
    // and the single entry lets the form carry the element too.
    objects[15] = "<< /Nums [0 16 0 R 1 14 0 R 2 17 0 R] >>";
    objects[17] = "[13 0 R]";
    objects[40] = stream("/Type /XObject /Subtype /Form /BBox [0 0 40 40] /StructParents 2",
                         "/Figure <</MCID 0>> BDC 1 0 0 rg 0 0 30 30 re f EMC");
    const std::string path = write("tagged-form.pdf", buildPdf(objects));
    shared_ptr<IInput> input = IInput::create(root, eFormatPDF, nullptr);
    shared_ptr<IDocumentAssembly> assembly = input->open(std::string_view(path));
    shared_ptr<IDocument> doc = assembly->getDocument(0);
    shared_ptr<IStructure> structure = doc->getStructure();
    ASSERT_TRUE(structure);
    auto* tree = dynamic_cast<IStructurePrivate*>(structure.get());
    const StructureElementVector pageEntry = tree->getParentTreeEntry(0);
    const StructureElementVector formEntry = tree->getParentTreeEntry(2);
    ASSERT_EQ(1u, formEntry.size());
    shared_ptr<KPL::IDOMFixedPage> page = doc->getPage(0)->getContent();
    ASSERT_TRUE(page);

    // MCID 0 is the heading on the page and the figure in the form.
    std::vector<shared_ptr<IMarkedContentStructureDetails>> tagged;
    taggedGroups(page, tagged);
    // Only the heading is found, as the walk follows child links and the form's content is not
    // among the children of its instance.
    ASSERT_EQ(1u, tagged.size());
    EXPECT_TRUE(tagged[0]->getElementReference()->equals(pageEntry[0]->getReference()));
    shared_ptr<KPL::IDOMForm> form;
    // Finds the first form instance. The loop condition tests form at each level, so the search
    // ends everywhere once it is set.
    std::function<void(const shared_ptr<KPL::IDOMNode>&, int)> find = [&](const shared_ptr<KPL::IDOMNode>& n, int depth) {
        ASSERT_LT(depth, 50);
        for (shared_ptr<KPL::IDOMNode> c = n->getFirstChild(); c && !form; c = c->getNextSibling()) {
            if (auto instance = KPL::dynamicCast<KPL::IDOMFormInstance>(c)) form = instance->getForm();
            else find(c, depth + 1);
        }
    };
    find(page, 0);
    ASSERT_TRUE(form);
    std::vector<shared_ptr<IMarkedContentStructureDetails>> inForm;
    // The form's content is walked separately, starting from the form itself.
    taggedGroups(form, inForm);
    ASSERT_EQ(1u, inForm.size());
    EXPECT_EQ("Figure", str(inForm[0]->getTag()));
    EXPECT_TRUE(inForm[0]->getElementReference()->equals(formEntry[0]->getReference()));
    KPL::PValue value;
    // The key is kept as a property on the form, next to the element reference checked below.
    ASSERT_TRUE(form->getProperty("StructParents", value));
    EXPECT_EQ(2, value.getInt());
    auto reference = KPL::dynamicCast<IStructureElementReference>(form->getStructureReference());
    ASSERT_TRUE(reference);
    EXPECT_TRUE(reference->equals(formEntry[0]->getReference()));
    // The page keeps its own key.
    ASSERT_TRUE(page->getProperty("StructParents", value));
    EXPECT_EQ(0, value.getInt());
}

TEST_F(LogicalStructureTest, ExportReadAgainGivesTheSameTree) {
    const std::string path = write("tagged.pdf", buildPdf(taggedObjects()));
    shared_ptr<IInput> input = IInput::create(root, eFormatPDF, nullptr);
    shared_ptr<IDocumentAssembly> assembly = input->open(std::string_view(path));
    shared_ptr<IStructure> structure = assembly->getDocument(0)->getStructure();
    ASSERT_TRUE(structure);
    shared_ptr<IPDFObjectStore> out;
    KPL::CKPLVector<shared_ptr<IPDFObjectStore>, 1> stores;
    KPL::CKPLVector<shared_ptr<IPDFFarReference>, 1> referenced;
    // Fills three results: the store with the root and the parent tree, one store for each
    // element, and the references to objects outside the structure, which whoever writes the tree
    // has to supply.
    dynamic_cast<IStructurePrivate*>(structure.get())->exportStructure(out, stores, referenced);
    EXPECT_EQ(4u, stores.size());
    ASSERT_EQ(1u, referenced.size());  // the annotation the OBJR names
    EXPECT_EQ(20, referenced[0]->getFarReference().objectNumber);
    // Built from the exported stores alone, so whatever the export left out would be missing here.
    shared_ptr<IStructure> back = IStructure::create(root, out, stores);
    // Compares types, titles, nesting and object references in one go, through the text form of
    // both trees.
    EXPECT_EQ(outline(structure->getElements()), outline(back->getElements()));
    // The parent tree travels with the structure store.
    EXPECT_EQ(2u, dynamic_cast<IStructurePrivate*>(back.get())->getParentTreeEntry(0).size());
}

}  // namespace
}  // namespace TulnOrvo::test
