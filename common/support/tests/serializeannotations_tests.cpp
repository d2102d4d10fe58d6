// The annotation serializer: annotation canvases of a page written into the
// annotations part, their fields from the DOM annotation and its PDF
// dictionary, appearance states, sounds and files as parts; every part
// checked well formed by xmllint.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <unistd.h>
#include <vector>

#include "domannotation.h"
#include "domcatalog.h"
#include "kplfilespec.h"
#include "domclassids.h"
#include "domcolor.h"
#include "domcolorspace.h"
#include "domgroup.h"
#include "dompage.h"
#include "dompagemanagers.h"
#include "dompath.h"
#include "domresources.h"
#include "kplerror.h"
#include "kplstreamclasses.h"
#include "pdfmetadatastorage.h"
#include "pdfobjects.h"
#include "tulnorvo.h"
#include "xpsnamespaces.h"
#include "xpsserializemetadata.h"

using namespace KPL;
using namespace TulnOrvo;

namespace {

// The instance is created on the first call and kept in a function-local static, so the tests of a
// run share one root and one class factory. Objects made by one test come from the same factory as
// those of the next, while per-test state lives in the fixture.
const shared_ptr<TulnOrvo::ITulnOrvo>& root() {
    static const shared_ptr<TulnOrvo::ITulnOrvo> r = TulnOrvo::ITulnOrvo::create("", "", {});
    return r;
}
// Hands out a bare pointer without ownership. It stays valid because the static in root() keeps
// the object alive until the process ends.
IKPLClassFactory* f() { return root().get(); }

// One record per call of writeResourcePart, in call order. The bytes stay empty when the resource
// is not an IDOMResource or its stream is missing or does not open, so an empty string can also
// mean that nothing could be read.
struct Stored {
    std::string type;
    uint32_t flags;
    std::string bytes;
};

// A callback with an annotations stream that records what it is given.
class AnnotationCallback : public ISerializeCallBack {
public:
    // The stream has to be open before the serializer writes to it. A test that swaps in a new
    // stream between rounds must open that one as well.
    AnnotationCallback() {
        stream = CIORAMemoryStream::create(f());
        stream->open();
    }
    // Records the part and answers with a name built from the count after the push. The first part
    // is therefore "/Resources/part1", and stored[i] belongs to part i + 1, which the media tests
    // rely on when they look for part1 and part2 in the markup.
    void writeResourcePart(const shared_ptr<IKPLObject>& resource, KPLSysString& name, const KPLSysString& type,
                           uint32_t flags) override {
        Stored s{std::string(type.c_str()), flags, {}};
        if (auto* r = dynamic_cast<IDOMResource*>(resource.get())) {
            shared_ptr<IInputStream> in = r->getStream();
            if (in && in->tryOpen()) {
                char b[4096];
                // A result of zero or less ends the loop, and only the n bytes just read are
                // appended. Passing the length keeps zero bytes in binary data such as the sound
                // part, where appending a C string would stop at the first one.
                for (int32_t n; (n = in->read(b, sizeof b)) > 0;) s.bytes.append(b, size_t(n));
                in->close();
            }
        }
        stored.push_back(s);
        name = ("/Resources/part" + std::to_string(stored.size())).c_str();
    }
    // The callbacks from here on that have nothing to record leave their output arguments
    // untouched and return false or 0, so the serializer goes on with whatever values it passed
    // in.
    void getTargetName(void*, KPLSysString&) override {}
    void getTargetUri(const shared_ptr<IRCObject>&, KPLSysString&) override {}
    void getInternalTargetUri(const shared_ptr<IRCObject>&, KPLSysString&) override {}
    void getPageUri(int32_t, KPLSysString&) override {}
    void getPageRectTargetUri(const shared_ptr<IRCObject>&, KPLSysString&) override {}
    bool endImageBrushPath(IOutputStream*) override { return false; }
    void endFixedPageContent(IOutputStream*) override {}
    int32_t validateNode(shared_ptr<IDOMNode>&, uint32_t&) override { return 0; }
    bool getExtensionNamespace(uint32_t, KPLSysString&, KPLSysString&) override { return false; }
    bool getPreservedAttribute(uint32_t, KPLSysString&, KPLSysString&) override { return false; }
    // Returns false the first time an annotation is seen and true after that. Annotations are
    // compared by address, so two with equal fields count as different. The true answer is what
    // the test of returning IDs needs to get its "Already seen" warning.
    bool registerAnnotation(const shared_ptr<IRCObject>& a) override {
        for (const auto& seen : registered)
            if (seen.get() == a.get()) return true;
        registered.push_back(a);
        return false;
    }
    bool registerExtensionAttribute(KPLSysString&, const KPLSysString&, const KPLSysString&,
                                    const KPLSysString&) override {
        return false;
    }
    shared_ptr<IOutputStream> getAnnotationStream() override { return noStream ? nullptr : stream; }
    void addReferencedAnnotation(const shared_ptr<IRCObject>&, const shared_ptr<IRCObject>&) override { ++handed; }
    KPLSysString getDocumentStructureNamespace() override { return ""; }
    // The same namespace is the default xmlns of the wrapper element in wellFormed(). Change both
    // together, or the checked document no longer matches what the serializer was told.
    KPLSysString getFixedPageNamespace() override { return "http://schemas.microsoft.com/xps/2005/06"; }

    // Copies everything written since the current stream was opened, across several calls of
    // write(). It dereferences the stream, so it must not be called after a test has reset that
    // pointer.
    std::string text() const { return std::string(reinterpret_cast<const char*>(stream->data()), stream->size()); }

    shared_ptr<CIORAMemoryStream> stream;
    bool noStream = false;
    // Holding the pointers keeps the annotations alive for the life of the callback. A new
    // annotation in a later round can then never get the address of an earlier one and be mistaken
    // for it by registerAnnotation.
    std::vector<shared_ptr<IRCObject>> registered;
    std::vector<Stored> stored;
    int handed = 0;
};

// Collects warnings for as long as the object lives. The callback is given this object's address,
// so the object must stay where it is and must not be copied. The destructor clears the callback
// and does not restore an earlier one, so keep a single instance alive at a time.
struct Warnings {
    std::vector<std::string> messages;
    Warnings() { setWarningCallback(&Warnings::record, this); }
    ~Warnings() { setWarningCallback(nullptr, nullptr); }
    // Static because the callback is a plain function; the object comes back through the user
    // pointer. The text is copied into a std::string, so it does not matter how long the caller
    // keeps its buffer.
    static int record(void* user, const char*, const char* message) {
        static_cast<Warnings*>(user)->messages.push_back(message);
        return 0;
    }
    bool has(const std::string& m) const {
        for (const auto& s : messages)
            if (s == m) return true;
        return false;
    }
};

// The annotations stream holds a run of sibling elements using the wbav1 prefix without a root of
// their own, which is not a document. The body is wrapped in a root that declares the prefix and
// the default namespace, and xmllint's exit code then decides. If xmllint is missing, the
// expectation fails with a hint and the result is false too.
bool wellFormed(const std::string& body) {
    EXPECT_EQ(std::system("command -v xmllint >/dev/null 2>&1"), 0)
        << "xmllint is missing (scripts/install-deps.sh installs libxml2-utils)";
    // The process ID keeps test programs running side by side from overwriting each other's file.
    // Within one process the name is reused, which works because each call removes its file before
    // it returns.
    const std::string path = ::testing::TempDir() + "annotations_" + std::to_string(getpid()) + ".xml";
    // The stream is a temporary, so it is flushed and closed at the end of this statement. A named
    // stream still open at the next line could leave xmllint reading an incomplete file.
    std::ofstream(path, std::ios::binary) << "<wbav1:Annotations xmlns:wbav1=\"" << kXPSMakerAnnotationNamespace
                                          << "\" xmlns=\"http://schemas.microsoft.com/xps/2005/06\">\n"
                                          << body << "</wbav1:Annotations>\n";
    const int rc = std::system(("xmllint --noout '" + path + "' 2>/dev/null").c_str());
    std::remove(path.c_str());
    return rc == 0;
}

shared_ptr<IDOMCanvas> canvas(const CTransformMatrix<double>& m = CTransformMatrix<double>()) {
    IDOMCanvas::Data d;
    d.transform = m;
    return createInstance<IDOMCanvas>(f(), DOMClassID::CDOMCanvas, &d);
}

// A small filled path to put into a state canvas. Its figure starts at (0,0) and goes through
// (5,0) and (5,5). The tests only look for a Path element in the output, so the exact outline does
// not affect them.
shared_ptr<IDOMPathNode> square() {
    DOMSegmentVector segments;
    DOMPointVector pts;
    pts.push_back(PointTmpl<double>(5, 0));
    pts.push_back(PointTmpl<double>(5, 5));
    segments.push_back(IDOMPolyLineSegment::create(f(), true, pts));
    DOMFigureVector figures;
    figures.push_back(IDOMPathFigure::create(f(), PointTmpl<double>(0, 0), true, true, segments));
    shared_ptr<IDOMColorSpace> rgb = IDOMColorSpacesRGB::create(f());
    return IDOMPathNode::createFilled(f(), IDOMPathGeometry::create(f(), figures, CTransformMatrix<double>(), eDOMFillNonZero),
                                      IDOMSolidColorBrush::create(f(), IDOMColor::createWith3Components(f(), rgb, 1, 1, 0, 0), 1),
                                      CTransformMatrix<double>(), nullptr, 1.0f, 1, 0);
}

using Entries = std::initializer_list<std::pair<const char*, shared_ptr<IPDFObject>>>;

// Holds a fresh storage, annotation manager and callback for each test. A test builds annotations
// with annotation(), wraps them with annotationCanvas(), passes the canvases to write() and then
// reads the result from the callback. The annotations must be listed before write() binds the
// manager to the storage.
class AnnotationTest : public ::testing::Test {
protected:
    void SetUp() override {
        storage = makeObject<CPDFMetadataStorage>();
        CPDFMetadataStorage::Data data;
        // The session pointer is made from a raw pointer to an object that root() already owns.
        // This depends on the smart pointer keeping its count inside the object; a separate count
        // would delete the root twice.
        data.session = shared_ptr<ISession>(root().get());
        ASSERT_TRUE(storage->init(data));
        CPDFMetadataStorage::PageEntry entry;
        storage->registerPage(1, PDFReferenceId{4, 0}, entry);
        manager = createInstance<IDOMPageAnnotationManager>(f(), DOMClassID::CDOMPageAnnotationManager);
        // A fatal failure in SetUp makes the framework skip the test body, so the tests can use
        // storage and manager without checking them.
        ASSERT_TRUE(manager);
    }
    static shared_ptr<IPDFObject> name(const char* s) { return IPDFName::create(f(), s); }
    static shared_ptr<IPDFDictionary> dict(Entries entries) {
        shared_ptr<IPDFDictionary> d = IPDFDictionary::create(f(), 0);
        for (const auto& [k, v] : entries) d->put(k, v);
        return d;
    }
    static shared_ptr<IPDFArray> numbers(std::initializer_list<double> values) {
        CKPLVector<shared_ptr<IPDFObject>, 1> v;
        for (double x : values) v.push_back(IPDFReal::create(x));
        return IPDFArray::createFromVector(v, false);
    }
    // The annotation listed by the page's manager, its dictionary object n.
    template <class D>
    shared_ptr<IDOMAnnotation> annotation(int32_t type, D& data, int32_t n,
                                          const shared_ptr<IPDFObject>& dictionary) {
        // Nothing here checks that D fits the type constant, so each caller must pair them, such
        // as eDOMAnnotInk with IDOMAnnotationInk::Data. With n = 0 the annotation gets no
        // reference and the dictionary argument is ignored. With n set and a null dictionary it
        // gets a reference for which nothing is stored, so a test can put something else there.
        shared_ptr<IDOMAnnotation> a = IDOMAnnotation::create(f(), type, &data);
        EXPECT_TRUE(a) << type;
        // A function that returns a value cannot use the ASSERT macros, so the failure is reported
        // by the expectation above and the null pointer is returned before it is dereferenced.
        if (!a) return nullptr;
        if (n) {
            annotationVault(a.get())->setPdfReference(IPDFReference::create(PDFReferenceId{n, 0}));
            if (dictionary) storage->putIndirectObject(PDFReferenceId{n, 0}, dictionary);
        }
        // Listed while unbound: a bound manager would make a dictionary of its own.
        EXPECT_TRUE(manager->appendAnnotation(a));
        return a;
    }
    // An annotation canvas of the annotation, with a normal appearance "On" drawing a square.
    shared_ptr<IDOMCanvas> annotationCanvas(const shared_ptr<IDOMAnnotation>& a, int32_t id, int32_t group = 0,
                                            const char16_t* state = u"On") {
        // The "Annotation" property takes three kinds of value: the annotation object on this
        // canvas, a number on the appearance group below it, and the string "Annotations" on the
        // container that write() adds. A group of 0 or more builds the chain annotation canvas,
        // group, state canvas, path; a negative one leaves the canvas without appearances.
        shared_ptr<IDOMCanvas> c = canvas();
        c->setProperty("Annotation", PValue(shared_ptr<IKPLObject>(a.get())));
        c->setProperty("AnnotationID", PValue(id));
        if (group >= 0) {
            shared_ptr<IDOMCanvas> g = canvas();
            g->setProperty("Annotation", PValue(group));
            // The offset (2,3) is the starting point of the transforms the tests expect. With a
            // box at (10,20) it becomes (2 - 10, 3 - 20) = (-8,-17).
            shared_ptr<IDOMCanvas> s = canvas(CTransformMatrix<double>(1, 0, 0, 1, 2, 3));
            s->setProperty("AnnotationState", PValue(state));
            s->appendChild(square());
            g->appendChild(s);
            c->appendChild(g);
        }
        return c;
    }
    // The page's markup; the annotations part is in callback.
    std::string write(const std::vector<shared_ptr<IDOMNode>>& nodes, int32_t rotate = 0, int* code = nullptr,
                      std::string* message = nullptr) {
        // The page is 200 wide and 100 high. The height enters the expected numbers for a page
        // turned by 90, where a point (x, y) goes to (100 - y, x), so changing the size changes
        // those results.
        shared_ptr<IDOMFixedPage> page = IDOMFixedPage::create(f(), 200, 100);
        if (rotate) page->setProperty("Rotate", PValue(rotate));
        shared_ptr<IDOMCanvas> container = canvas();
        container->setProperty("Annotation", PValue(u"Annotations"));
        for (const auto& n : nodes) container->appendChild(n);
        page->appendChild(container);
        shared_ptr<CIORAMemoryStream> out = CIORAMemoryStream::create(f());
        out->open();
        if (code) *code = 0;
        // The binding lasts only for the serialization. The guard below undoes it on a normal
        // return and on an exception alike, because several tests call annotation() again after a
        // write() and need the manager unbound for that.
        manager->setPdfStorage(storage.get());
        struct Unbind {
            IDOMPageAnnotationManager* m;
            ~Unbind() { m->setPdfStorage(nullptr); }
        } unbind{manager.get()};
        try {
            // The page number 3 is handed in here and comes back as PageNumber="3" in the markup.
            // It does not depend on the page registered in SetUp, which has number 1.
            serializeNodeToXPS(shared_ptr<ISession>(root().get()), page, out, &callback, kXPSSerializeAnnotations, 3);
        } catch (const IKPLError& e) {
            // Without a code pointer the error is thrown on and fails the test, so a caller that
            // expects none need not check. With one, the error code and its first parameter, the
            // message text, are handed back and the markup written so far is returned. Only the
            // code is reset at the start, so pass a fresh message string each time.
            if (!code) throw;
            *code = e.getErrorCode();
            if (message) *message = std::string(toUTF8SysString(e.getParameter(0)).c_str());
        }
        return std::string(reinterpret_cast<const char*>(out->data()), out->size());
    }
    static bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

    shared_ptr<CPDFMetadataStorage> storage;
    shared_ptr<IDOMPageAnnotationManager> manager;
    AnnotationCallback callback;
};

TEST(AnnotationTagTest, UuidBytesInMemoryOrder) {
    unsigned char bytes[16];
    for (int i = 0; i < 16; ++i) bytes[i] = static_cast<unsigned char>(i);
    // The 16 bytes come out as groups of 4, 2, 2, 2 and 2, followed by "0x" and the last 4. The
    // first group reads 00010203; reading it as a little-endian integer would give 03020100, which
    // is the byte swap this guards against.
    EXPECT_EQ(std::string(CXPSDOMNodeAndAnnotationSerializer::formatAnnotationTag(bytes).c_str()),
              "uuid_00010203_0405_0607_0809_0a0b0x0c0d0e0f");
}

TEST_F(AnnotationTest, AnnotationElementFieldsAndAppearance) {
    IDOMAnnotationText::Data d;
    // The box differs on purpose from the dictionary's Rect of 1, 2, 3, 4, so the expected BBox
    // shows that the rectangle comes from the DOM annotation. The name contains an ampersand to
    // show that attribute values are escaped.
    d.rectangle = RectTmpl<double>(10, 20, 30, 40);
    d.name = u"a&b";
    shared_ptr<IDOMAnnotation> a = annotation(
        eDOMAnnotText, d, 7,
        dict({{"Type", name("Annot")}, {"Subtype", name("Text")}, {"Rect", numbers({1, 2, 3, 4})},
              {"AP", dict({})}, {"StructParent", IPDFInteger::create(2)}, {"Rotate", IPDFInteger::create(90)},
              {"Contents", IPDFString::create("Note", false, false)}}));
    shared_ptr<IDOMCanvas> c = annotationCanvas(a, 1, 1);
    // Taken before the write so that the same state canvas can be inspected afterwards. The first
    // child of the annotation canvas is the group, and the group's first child is the state
    // canvas.
    shared_ptr<IDOMGroup> state = objectCast<IDOMGroup>(c->getFirstChild()->getFirstChild());
    const std::string page = write({c});
    const std::string text = callback.text();
    EXPECT_TRUE(std::regex_search(
        text, std::regex("^\t<wbav1:Annotation Type=\"Text\" Name=\"a&amp;b\" PageNumber=\"3\" "
                         "Tag=\"uuid_[0-9a-f]{8}_[0-9a-f]{4}_[0-9a-f]{4}_[0-9a-f]{4}_[0-9a-f]{4}0x[0-9a-f]{8}\"  "
                         "BBox=\"10,20,30,40\">\n\t\t<wbav1:Fields>\n")))
        << text;
    // The dictionary's Subtype is written (the skip entry is "SubType"); the others are not.
    EXPECT_TRUE(contains(text, "name=\"Subtype\"")) << text;
    EXPECT_TRUE(contains(text, "name=\"Contents\" type=\"string\" value=\"Note\"")) << text;
    for (const char* key : {"\"Rect\"", "\"AP\"", "\"Type\"", "\"StructParent\"", "\"Rotate\""})
        EXPECT_FALSE(contains(text, std::string("name=") + key)) << key;
    // The Rollover group with its On state, placed relative to the box: (2,3) - (10,20).
    EXPECT_TRUE(contains(text, "\t\t<wbav1:AppearanceStates>\n\t\t\t<wbav1:AppearanceState Type=\"Rollover\" "
                               "State=\"On\">\n"))
        << text;
    EXPECT_TRUE(contains(text, "<Canvas RenderTransform=\"1,0,0,1,-8,-17\" >")) << text;
    EXPECT_TRUE(contains(text, "<Path ")) << text;
    EXPECT_TRUE(contains(text, "\t</wbav1:Annotation>\n")) << text;
    // The state canvas keeps its own transform; the page holds none of it.
    EXPECT_EQ(state->getTransform().dx, 2);
    EXPECT_EQ(state->getTransform().dy, 3);
    EXPECT_FALSE(contains(page, "<Path")) << page;
    EXPECT_TRUE(wellFormed(text)) << text;
}

TEST_F(AnnotationTest, StateCanvasUnderTheAnnotationTransform) {
    // On a page rotated by 90 the rectangle's box moves: the state canvas is placed relative to it.
    IDOMAnnotationShape::Data d;
    // The corners (10,20) and (40,60) go to (80,10) and (40,40), so the box starts at (40,10) and
    // its width and height change places: 30 by 40 becomes 40 by 30.
    d.rectangle = RectTmpl<double>(10, 20, 30, 40);
    shared_ptr<IDOMAnnotation> a = annotation(eDOMAnnotSquare, d, 7, dict({{"Subtype", name("Square")}}));
    write({annotationCanvas(a, 1)}, 90);
    const std::string text = callback.text();
    // Rotation maps (x, y) to (100 - y, x): the box is (40,10,40,30); the state's (2,3) goes to (97,2) - (40,10).
    EXPECT_TRUE(contains(text, "BBox=\"40,10,40,30\"")) << text;
    // The linear part 0,1,-1,0 is the quarter turn itself. The path point (5,0) lies at (7,3) on
    // the page, turns to (97,7) and ends at (57,-3) relative to the box, which is also what this
    // matrix gives for it.
    EXPECT_TRUE(contains(text, "RenderTransform=\"0,1,-1,0,57,-8\"")) << text;
}

TEST_F(AnnotationTest, RepeatedAndReturningIds) {
    IDOMAnnotationText::Data d;
    d.rectangle = RectTmpl<double>(0, 0, 10, 10);
    shared_ptr<IDOMAnnotation> a = annotation(eDOMAnnotText, d, 7, dict({{"Subtype", name("Text")}}));
    shared_ptr<IDOMAnnotation> b = annotation(eDOMAnnotText, d, 8, dict({{"Subtype", name("Text")}}));
    Warnings warnings;
    // The IDs run 1, 1, 2, 1. The second canvas repeats the ID just before it and adds no element;
    // the last comes back to 1 after 2 and is written again. That makes three elements from four
    // canvases.
    write({annotationCanvas(a, 1, -1), annotationCanvas(a, 1, -1), annotationCanvas(b, 2, -1),
           annotationCanvas(a, 1, -1)});
    const std::string text = callback.text();
    size_t count = 0;
    // The space at the end of the search text keeps a longer element name that starts the same way
    // from being counted. Searching on from at + 1 steps past the match just found.
    for (size_t at = text.find("<wbav1:Annotation "); at != std::string::npos; at = text.find("<wbav1:Annotation ", at + 1))
        ++count;
    EXPECT_EQ(count, 3u) << text;
    // The same dictionary a second time: the warning, and written again.
    EXPECT_TRUE(warnings.has("Already seen this annotation. Is this PDF valid?"));
    EXPECT_TRUE(wellFormed(text)) << text;
}

TEST_F(AnnotationTest, TypeNames) {
    struct Case {
        int32_t type;
        bool withDictionary;  // else the reference leads nowhere
        bool withReference;
        const char* expected;
        bool warning;
    };
    const Case cases[] = {
        {eDOMAnnotLink, true, true, "Link", false},
        {eDOMAnnotMarkupUnsupported, true, true, "X&amp;Y", false},
        {eDOMAnnotMarkupUnsupported, false, true, "Unsupported", true},
        {eDOMAnnotMarkupUnsupported, false, false, "Unsupported", false},
    };
    // The dictionary always says "X&Y" where there is one. The link ignores it and uses the name
    // of its DOM type, while the unsupported type takes the Subtype, escaped. When the reference
    // leads to something other than a dictionary, the name falls back to "Unsupported" with a
    // warning; with no reference at all there is no warning.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        // A new stream per round, so that a match cannot come from the markup of an earlier case.
        callback.stream = CIORAMemoryStream::create(f());
        callback.stream->open();
        IDOMAnnotationLink::Data link;
        IDOMAnnotationMarkupUnsupported::Data other;
        link.rectangle = other.rectangle = RectTmpl<double>(0, 0, 10, 10);
        shared_ptr<IPDFObject> entries = c.withDictionary ? dict({{"Subtype", name("X&Y")}}) : nullptr;
        const int32_t n = c.withReference ? 9 : 0;
        shared_ptr<IDOMAnnotation> a = c.type == eDOMAnnotLink ? annotation(c.type, link, n, entries)
                                                                : annotation(c.type, other, n, entries);
        // Object 9 was given a dictionary by the cases before, and annotation() stores nothing
        // when it gets a null one. The integer takes its place so that the reference resolves to
        // something that is not a dictionary.
        if (!c.withDictionary) storage->putIndirectObject(PDFReferenceId{9, 0}, IPDFInteger::create(1));
        Warnings warnings;
        int code = 0;
        write({annotationCanvas(a, 1, -1)}, 0, &code);
        // This also holds for the case that ends in an error, because the element's opening tag is
        // in the stream before the fields are attempted.
        EXPECT_TRUE(contains(callback.text(), std::string("Type=\"") + c.expected + "\"")) << callback.text();
        EXPECT_EQ(warnings.has("Could not get dictionary for annotation."), c.warning);
        // Without a reference the fields cannot be written: error 2.
        EXPECT_EQ(code, c.withReference ? 0 : KPL_ERR_UNDEFINED);
    }
}

TEST_F(AnnotationTest, OrdinaryCanvasesAndErrors) {
    // A double or the integer 3 makes an ordinary canvas in the page markup.
    for (PValue value : {PValue(2.5), PValue(int32_t(3))}) {
        shared_ptr<IDOMCanvas> c = canvas(CTransformMatrix<double>(1, 0, 0, 1, 7, 7));
        c->setProperty("Annotation", value);
        const std::string page = write({c});
        EXPECT_TRUE(contains(page, "RenderTransform=\"1,0,0,1,7,7\"")) << page;
    }
    IDOMAnnotationText::Data d;
    d.rectangle = RectTmpl<double>(0, 0, 10, 10);
    shared_ptr<IDOMAnnotation> a = annotation(eDOMAnnotText, d, 7, dict({{"Subtype", name("Text")}}));
    struct Case {
        const char* message;
        std::function<shared_ptr<IDOMNode>()> node;
    };
    // Each node is built only when its case runs, by a lambda that refers to the annotation above.
    // The cases break the nesting at different levels: no ID, a plain canvas inside an annotation,
    // a plain canvas inside a group, a group directly in the container with no annotation to
    // supply a box, and a path in the container.
    const Case cases[] = {
        {"Could not get Annotation ID",
         [&] {
             shared_ptr<IDOMCanvas> c = canvas();
             c->setProperty("Annotation", PValue(shared_ptr<IKPLObject>(a.get())));
             return c;
         }},
        {"Non-annotation found inside annotations canvas!",
         [&] {
             shared_ptr<IDOMCanvas> c = annotationCanvas(a, 5, -1);
             c->appendChild(canvas());
             return c;
         }},
        {"Expected an annotation state canvas here.",
         [&] {
             shared_ptr<IDOMCanvas> c = annotationCanvas(a, 6, -1);
             shared_ptr<IDOMCanvas> g = canvas();
             g->setProperty("Annotation", PValue(int32_t(0)));
             g->appendChild(canvas());
             c->appendChild(g);
             return c;
         }},
        {"Could not get appearance transform and rect!",
         [&] {
             shared_ptr<IDOMCanvas> g = canvas();
             g->setProperty("Annotation", PValue(int32_t(2)));
             shared_ptr<IDOMCanvas> s = canvas();
             s->setProperty("AnnotationState", PValue(u"Off"));
             g->appendChild(s);
             return g;
         }},
        {"Non-annotation found inside annotations container canvas!", [&] { return shared_ptr<IDOMNode>(square()); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        int code = 0;
        std::string message;
        write({c.node()}, 0, &code, &message);
        EXPECT_EQ(code, KPL_ERR_GENERAL);
        EXPECT_EQ(message, c.message);
    }
    // The flag makes the callback return a null stream, and the pointer is dropped as well.
    // Nothing after this may call callback.text().
    callback.noStream = true;
    callback.stream.reset();
    int code = 0;
    std::string message;
    write({annotationCanvas(a, 9)}, 0, &code, &message);
    EXPECT_EQ(message, "Annotation part not registered!");
}

TEST_F(AnnotationTest, QuadPointsAndRectDifferences) {
    struct Quads {
        size_t count;
        bool mapped;
    };
    // The DOM refuses 12 values (not whole quadrilaterals), so only whole ones reach the fields.
    for (Quads q : {Quads{8, true}, Quads{16, true}}) {
        SCOPED_TRACE(q.count);
        callback.stream = CIORAMemoryStream::create(f());
        callback.stream->open();
        IDOMAnnotationTextMarkup::Data d;
        d.rectangle = RectTmpl<double>(10, 10, 20, 20);
        // The values are coordinates in x, y order, 10 to 17 for one quadrilateral and 10 to 25
        // for two. Both box offsets are 10, so each value drops by 10. The expected text ends at 7
        // without a closing quote and so fits both lengths.
        for (size_t i = 0; i < q.count; ++i) d.quadPoints.push_back(double(10 + i));
        shared_ptr<IDOMAnnotation> a = annotation(
            eDOMAnnotHighlight, d, 7, dict({{"Subtype", name("Highlight")}, {"QuadPoints", numbers({1, 2})}}));
        write({annotationCanvas(a, 1, -1)});
        const std::string text = callback.text();
        // Mapped values are relative to the box: 10 - 10 = 0, 11 - 10 = 1 ...; the dictionary's own 1,2 otherwise.
        EXPECT_EQ(contains(text, "name=\"QuadPoints\" type=\"numarray\" value=\"0,1,2,3,4,5,6,7"), q.mapped) << text;
        EXPECT_EQ(contains(text, "value=\"1.000000,2.000000\""), !q.mapped) << text;
    }
    struct Rotation {
        int32_t rotate;
        const char* values;
    };
    // Each quarter turn moves the first of the four differences to the end: 1,2,3,4 becomes
    // 2,3,4,1 at 90 and 3,4,1,2 at 180. The dictionary's RD holds nines so that a copy of it could
    // be told from the DOM values.
    for (Rotation r : {Rotation{0, "1,2,3,4"}, Rotation{90, "2,3,4,1"}, Rotation{180, "3,4,1,2"},
                       Rotation{270, "4,1,2,3"}}) {
        SCOPED_TRACE(r.rotate);
        callback.stream = CIORAMemoryStream::create(f());
        callback.stream->open();
        IDOMAnnotationShape::Data d;
        d.rectangle = RectTmpl<double>(10, 10, 20, 20);
        d.rectDifferences = DOMAnnotationRectDifferences{1, 2, 3, 4};
        shared_ptr<IDOMAnnotation> a =
            annotation(eDOMAnnotSquare, d, 7, dict({{"Subtype", name("Square")}, {"RD", numbers({9, 9, 9, 9})}}));
        write({annotationCanvas(a, 1, -1)}, r.rotate);
        const std::string text = callback.text();
        EXPECT_TRUE(contains(text, std::string("name=\"RD\" type=\"numarray\" value=\"") + r.values + "\"")) << text;
        EXPECT_FALSE(contains(text, "9,9,9,9")) << text;
    }
}

TEST_F(AnnotationTest, LineInkAndWidgetFields) {
    IDOMAnnotationLine::Data line;
    line.rectangle = RectTmpl<double>(10, 15, 100, 10);
    // The ends (10,20) and (110,20) are written relative to the box at (10,15), giving 0,5 and
    // 100,5. The caption offset 3,4 is a distance and not a position, so it is expected unchanged.
    // The dictionary's own L and LL have other values, to show that the DOM's win.
    const double points[4] = {10, 20, 110, 20};
    std::copy(points, points + 4, line.linePoints);
    line.leaderLineLength = 5;
    line.leaderLineExtension = 2;
    line.leaderLineOffset = 1;
    line.captionOffset[0] = 3;
    line.captionOffset[1] = 4;
    shared_ptr<IDOMAnnotation> l = annotation(eDOMAnnotLine, line, 7,
                                              dict({{"Subtype", name("Line")}, {"L", numbers({0, 0, 0, 0})},
                                                    {"LL", IPDFInteger::create(99)}}));
    IDOMAnnotationInk::Data ink;
    ink.rectangle = RectTmpl<double>(0, 0, 50, 50);
    DOMSegmentVector strokes;
    // Each segment is one stroke and becomes one ArrayEntry; stroke 1 has the points (1,1) and
    // (1,2) and gives "1,1,1,2". The box starts at (0,0), so nothing is shifted, and the figure's
    // own start point does not appear in the list.
    for (int i = 0; i < 3; ++i) {
        DOMPointVector pts;
        pts.push_back(PointTmpl<double>(i, 1));
        pts.push_back(PointTmpl<double>(i, 2));
        strokes.push_back(IDOMPolyLineSegment::create(f(), true, pts));
    }
    ink.inkList = IDOMPathFigure::create(f(), PointTmpl<double>(0, 0), false, false, strokes);
    shared_ptr<IDOMAnnotation> k = annotation(eDOMAnnotInk, ink, 8, dict({{"Subtype", name("Ink")}}));
    IDOMAnnotationWidget::Data widget;
    widget.rectangle = RectTmpl<double>(0, 0, 5, 5);
    shared_ptr<IDOMAnnotation> w = annotation(
        eDOMAnnotWidget, widget, 9, dict({{"Subtype", name("Widget")}, {"MK", dict({{"R", IPDFInteger::create(90)}})},
                                          {"FT", name("Btn")}}));
    write({annotationCanvas(l, 1, -1), annotationCanvas(k, 2, -1), annotationCanvas(w, 3, -1)});
    const std::string text = callback.text();
    EXPECT_TRUE(contains(text, "\t\t\t<wbav1:Field name=\"L\" type=\"numarray\" value=\"0,5,100,5\" />\n")) << text;
    EXPECT_TRUE(contains(text, "<wbav1:Field name=\"LL\" type=\"real\" value=\"5\" />")) << text;
    EXPECT_TRUE(contains(text, "<wbav1:Field name=\"LLE\" type=\"real\" value=\"2\" />")) << text;
    EXPECT_TRUE(contains(text, "<wbav1:Field name=\"LLO\" type=\"real\" value=\"1\" />")) << text;
    EXPECT_TRUE(contains(text, "<wbav1:Field name=\"CO\" type=\"numarray\" value=\"3,4\" />")) << text;
    EXPECT_FALSE(contains(text, "value=\"99\"")) << text;
    EXPECT_TRUE(contains(text, "\t\t\t<wbav1:Field name=\"InkList\" type=\"array\">\n")) << text;
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(contains(text, "\t\t\t\t<wbav1:Field name=\"ArrayEntry" + std::to_string(i) +
                                       "\" type=\"numarray\" value=\"" + std::to_string(i) + ",1," + std::to_string(i) +
                                       ",2\" />\n"))
            << text;
    EXPECT_FALSE(contains(text, "name=\"ArrayEntry3\"")) << text;
    EXPECT_FALSE(contains(text, "name=\"MK\"")) << text;
    EXPECT_TRUE(contains(text, "name=\"FT\"")) << text;
    EXPECT_TRUE(wellFormed(text)) << text;
}

TEST_F(AnnotationTest, SoundsAndFilesBecomeParts) {
    const std::string samples = "\x01\x02\x03\x04";
    shared_ptr<IPDFStream> soundStream = IPDFStream::create(
        f(), IInputStream::createFromMemory(f(), samples.data(), int32_t(samples.size()), true, true), 0);
    IDOMAnnotationSound::Data sound;
    sound.rectangle = RectTmpl<double>(0, 0, 5, 5);
    sound.encoding = 2;
    sound.samplingRate = 8000;
    sound.bitsPerSample = 8;
    sound.channels = 1;
    // The samples are supplied twice: here as the DOM annotation's sound, and as the PDF stream
    // that the dictionary's Sound entry refers to. The field is expected to point at the stored
    // part.
    sound.sound = IInputStream::createFromMemory(f(), samples.data(), int32_t(samples.size()), true, true);
    storage->putIndirectObject(PDFReferenceId{20, 0}, soundStream);
    shared_ptr<IDOMAnnotation> s = annotation(
        eDOMAnnotSound, sound, 7,
        dict({{"Subtype", name("Sound")}, {"Sound", IPDFReference::create(PDFReferenceId{20, 0})}}));

    IDOMAnnotationFileAttachment::Data file;
    file.rectangle = RectTmpl<double>(0, 0, 5, 5);
    IFileSpecAsEmbeddedData::Data embedded;
    embedded.fileName = "notes.bin";
    const std::string bytes = "file bytes";
    embedded.stream = dynamicCast<IRAInputStream>(
        IInputStream::createFromMemory(f(), bytes.data(), int32_t(bytes.size()), true, true));
    ASSERT_TRUE(embedded.stream);
    file.fileSpec = createInstance<IFileSpec>(f(), IFileSpecAsEmbeddedData::classID, &embedded);
    ASSERT_TRUE(file.fileSpec);
    shared_ptr<IDOMAnnotation> a = annotation(eDOMAnnotFileAttachment, file, 8, dict({{"Subtype", name("FileAttachment")}}));

    // A movie with embedded media: the file is stored, the dictionary's Movie entry is not written.
    IDOMAnnotationMovie::Data movie;
    movie.rectangle = RectTmpl<double>(0, 0, 5, 5);
    // Set only after the attachment's file specification has been created, so that one keeps an
    // empty MIME type and is stored as application/octet-stream, while the movie made from the
    // same data gets video/mp4.
    embedded.mimeType = "video/mp4";
    movie.media = createInstance<IFileSpec>(f(), IFileSpecAsEmbeddedData::classID, &embedded);
    ASSERT_TRUE(movie.media);
    shared_ptr<IDOMAnnotation> m = annotation(
        eDOMAnnotMovie, movie, 9, dict({{"Subtype", name("Movie")}, {"Movie", dict({{"Poster", IPDFInteger::create(1)}})}}));

    write({annotationCanvas(s, 1, -1), annotationCanvas(a, 2, -1), annotationCanvas(m, 3, -1)});
    // Stops here on a wrong count, since the lines below index the vector. The parts come in
    // canvas order: sound, attachment, movie.
    ASSERT_EQ(callback.stored.size(), 3u);
    EXPECT_EQ(callback.stored[2].type, "video/mp4");
    EXPECT_FALSE(contains(callback.text(), "name=\"Movie\"")) << callback.text();
    EXPECT_EQ(callback.stored[0].type, "audio/x-wav");
    // Masked, so that the part may carry further flags without failing the check.
    EXPECT_EQ(callback.stored[0].flags & 0x34u, 0x34u);
    // The raw samples are not stored as they are but inside a WAVE file: "RIFF" stands at offset 0
    // and "WAVE" at offset 8, with the four size bytes between them.
    EXPECT_EQ(callback.stored[0].bytes.substr(0, 4), "RIFF");
    EXPECT_EQ(callback.stored[0].bytes.substr(8, 4), "WAVE");
    EXPECT_EQ(callback.stored[1].type, "application/octet-stream");
    EXPECT_EQ(callback.stored[1].bytes, bytes);
    const std::string text = callback.text();
    // The dictionary's Sound stream points at the part.
    EXPECT_TRUE(contains(text, "name=\"Sound\" type=\"uri\"")) << text;
    EXPECT_TRUE(contains(text, "/Resources/part1")) << text;
    EXPECT_TRUE(wellFormed(text)) << text;
}

// The embedded media of rich-media and movie annotations: stored as parts,
// and their file specifications in the dictionaries written as references
// to those parts, not as the data again.
TEST_F(AnnotationTest, MediaFilesAreWrittenAsPartReferences) {
    auto str = [](const char* t) { return shared_ptr<IPDFObject>(IPDFString::create(t, false, false)); };
    // Stores a stream as an indirect object and returns a file specification dictionary whose EF
    // entry refers to it. The stream's bytes differ from the "media bytes" that media() gives the
    // DOM side, so a dictionary and a stored part cannot be matched here by comparing contents;
    // the file name is what they share.
    auto fileSpec = [&](const char* fileName, int32_t streamObject) {
        const std::string bytes = std::string("data of ") + fileName;
        storage->putIndirectObject(
            PDFReferenceId{streamObject, 0},
            IPDFStream::create(f(), IInputStream::createFromMemory(f(), bytes.data(), int32_t(bytes.size()), true, true),
                               0));
        return dict({{"Type", name("Filespec")},
                     {"F", str(fileName)},
                     {"UF", str(fileName)},
                     {"EF", dict({{"F", IPDFReference::create(PDFReferenceId{streamObject, 0})}})}});
    };
    auto media = [](const char* fileName) {
        IFileSpecAsEmbeddedData::Data embedded;
        embedded.fileName = fileName;
        static const std::string bytes = "media bytes";
        embedded.stream = dynamicCast<IRAInputStream>(
            IInputStream::createFromMemory(f(), bytes.data(), int32_t(bytes.size()), true, true));
        return createInstance<IFileSpec>(f(), IFileSpecAsEmbeddedData::classID, &embedded);
    };

    // The rich media's asset beside another asset that was not stored.
    CKPLVector<shared_ptr<IPDFObject>, 1> names;
    // The array alternates between names and file specifications, so the specifications sit at 1
    // and 3. That is why clip.mp4 is expected as ArrayEntry3 and other.bin as ArrayEntry1. The
    // stored asset comes second, so a match that simply took the first entry would fail.
    names.push_back(str("other.bin"));
    names.push_back(fileSpec("other.bin", 31));
    names.push_back(str("clip.mp4"));
    names.push_back(fileSpec("clip.mp4", 30));
    IDOMAnnotationRichMedia::Data rich;
    rich.rectangle = RectTmpl<double>(0, 0, 5, 5);
    rich.media = media("clip.mp4");
    ASSERT_TRUE(rich.media);
    shared_ptr<IDOMAnnotation> r = annotation(
        eDOMAnnotRichMedia, rich, 10,
        dict({{"Subtype", name("RichMedia")},
              {"RichMediaContent",
               dict({{"Assets", dict({{"Names", IPDFArray::createFromVector(names, false)}})}})}}));

    // A movie's file: its Movie entry is not written, but a later annotation
    // of the page pointing at the same file refers to the part.
    IDOMAnnotationMovie::Data movie;
    movie.rectangle = RectTmpl<double>(0, 0, 5, 5);
    movie.media = media("film.mp4");
    // One dictionary object is used by both the movie and the later text annotation, so the two
    // entries name the same file.
    shared_ptr<IPDFDictionary> film = fileSpec("film.mp4", 32);
    shared_ptr<IDOMAnnotation> m =
        annotation(eDOMAnnotMovie, movie, 11, dict({{"Subtype", name("Movie")}, {"Movie", dict({{"F", film}})}}));
    IDOMAnnotationText::Data plain;
    plain.rectangle = RectTmpl<double>(0, 0, 5, 5);
    shared_ptr<IDOMAnnotation> later =
        annotation(eDOMAnnotText, plain, 12, dict({{"Subtype", name("Text")}, {"Film", film}}));

    // The order matters: the movie has to be written before the text annotation, so that film.mp4
    // already has its part when the Film entry is reached. The clip becomes part1 and the film
    // part2, and the third annotation adds no part.
    write({annotationCanvas(r, 1, -1), annotationCanvas(m, 2, -1), annotationCanvas(later, 3, -1)});
    ASSERT_EQ(callback.stored.size(), 2u);
    const std::string text = callback.text();
    EXPECT_TRUE(contains(text, "<wbav1:Field name=\"ArrayEntry3\" type=\"uri\" value=\"pack://application:,,,"
                               "/Resources/part1\">"))
        << text;
    EXPECT_TRUE(contains(text, "<wbav1:Field name=\"Film\" type=\"uri\" value=\"pack://application:,,,"
                               "/Resources/part2\">"))
        << text;
    // The asset not stored keeps its data in the fields.
    EXPECT_TRUE(contains(text, "<wbav1:Field name=\"ArrayEntry1\" type=\"dictionary\">")) << text;
    EXPECT_TRUE(contains(text, "b64stream")) << text;
    EXPECT_TRUE(wellFormed(text)) << text;
}

// An annotation and its popup: each names the other as the other's own NM
// field names it, so a reader can pair them.
TEST_F(AnnotationTest, AnnotationsAndTheirPopupsNameEachOtherAlike) {
    IDOMAnnotationText::Data note;
    note.rectangle = RectTmpl<double>(0, 0, 5, 5);
    IDOMAnnotationText::Data popup;
    popup.rectangle = RectTmpl<double>(10, 0, 5, 5);
    // The reference to object 13 is made before that object is stored; it holds only the number
    // and is looked up when the page is written. The two dictionaries refer to each other, so
    // writing each reference out in full would go round in a circle, whereas a name ends it.
    shared_ptr<IDOMAnnotation> n = annotation(
        eDOMAnnotText, note, 12,
        dict({{"Subtype", name("Text")}, {"Popup", IPDFReference::create(PDFReferenceId{13, 0})}}));
    shared_ptr<IDOMAnnotation> p = annotation(
        eDOMAnnotText, popup, 13,
        dict({{"Subtype", name("Popup")}, {"Parent", IPDFReference::create(PDFReferenceId{12, 0})}}));
    write({annotationCanvas(n, 1, -1), annotationCanvas(p, 2, -1)});
    const std::string text = callback.text();
    // The names are made from the object and generation number, so reference 12 0 gives
    // "Annot-12-0". The same text must stand in the NM field of one annotation and in the Popup or
    // Parent field of the other.
    for (const char* expected : {"<wbav1:Field name=\"NM\" type=\"string\" value=\"Annot-12-0\" />",
                                 "<wbav1:Field name=\"Popup\" type=\"string\" value=\"Annot-13-0\" />",
                                 "<wbav1:Field name=\"NM\" type=\"string\" value=\"Annot-13-0\" />",
                                 "<wbav1:Field name=\"Parent\" type=\"string\" value=\"Annot-12-0\" />"})
        EXPECT_TRUE(contains(text, expected)) << expected << "\n" << text;
    EXPECT_TRUE(wellFormed(text)) << text;
}

}  // namespace
