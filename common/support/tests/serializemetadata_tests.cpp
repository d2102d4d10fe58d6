// The metadata serializer over generated PDF objects: form fields, merged
// widgets, page numbers, annotation names, keys and values that need
// escaping or base64, stripped font entries, embedded files, streams,
// unresolvable and cyclic references. Every output is checked well formed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "domcatalog.h"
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

// The static local is built on the first call and kept until the process ends, so the whole binary
// shares one root object. That lifetime is what lets f() hand out a raw pointer.
const shared_ptr<TulnOrvo::ITulnOrvo>& root() {
    static const shared_ptr<TulnOrvo::ITulnOrvo> r = TulnOrvo::ITulnOrvo::create("", "", {});
    return r;
}
// Returns a borrowed pointer. The static in root() keeps the ownership, so callers pass it on but
// don't release it.
IKPLClassFactory* f() { return root().get(); }

// A callback that records the annotations handed back.
class RecordingCallback : public ISerializeCallBack {
public:
    void writeResourcePart(const shared_ptr<IKPLObject>&, KPLSysString&, const KPLSysString&, uint32_t) override {}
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
    bool registerAnnotation(const shared_ptr<IRCObject>&) override { return false; }
    bool registerExtensionAttribute(KPLSysString&, const KPLSysString&, const KPLSysString&,
                                    const KPLSysString&) override {
        return false;
    }
    shared_ptr<IOutputStream> getAnnotationStream() override { return nullptr; }
    // Notes each call in order. A reference is recorded by its object number alone, so object 20
    // gives "Annot-20", while the written field carries the generation too, as in "Annot-20-0".
    // Anything that does not cast to a reference is recorded as "direct".
    void addReferencedAnnotation(const shared_ptr<IRCObject>& reference, const shared_ptr<IRCObject>&) override {
        shared_ptr<IPDFReference> r = dynamicCast<IPDFReference>(reference);
        handed.push_back(r ? "Annot-" + std::to_string(r->getObjectNumber()) : std::string("direct"));
    }
    KPLSysString getDocumentStructureNamespace() override { return ""; }
    KPLSysString getFixedPageNamespace() override { return ""; }

    // Grows over the life of the fixture. A test that serializes several objects has to clear it
    // between them, as AnnotationEntries does.
    std::vector<std::string> handed;
};

// Collects warnings for as long as the object lives. The constructor passes its own address to the
// callback and the destructor takes it out again, so the object has to stay where it was built
// until the serializing is done.
struct Warnings {
    std::vector<std::string> messages;
    Warnings() { setWarningCallback(&Warnings::record, this); }
    ~Warnings() { setWarningCallback(nullptr, nullptr); }
    // Static because the callback is a plain function pointer; the collector comes back through
    // the user pointer. The message is copied into a std::string, and the function name is
    // dropped, so expectations list bare messages.
    static int record(void* user, const char*, const char* message) {
        static_cast<Warnings*>(user)->messages.push_back(message);
        return 0;
    }
};

using Entries = std::initializer_list<std::pair<const char*, shared_ptr<IPDFObject>>>;

// Each test gets a fresh storage, callback and part map, since gtest builds a new fixture for each
// one. Cases of one table share that storage, so their object numbers must differ: the annotation
// cases use 30 to 63, the reference cases 50 to 59 and from 1000 up. Numbers 4 and 5 are taken by
// the pages.
class MetadataTest : public ::testing::Test {
protected:
    void SetUp() override {
        storage = makeObject<CPDFMetadataStorage>();
        CPDFMetadataStorage::Data data;
        data.session = shared_ptr<ISession>(root().get());
        // A failed assertion in SetUp makes gtest skip the test body, so no test runs on a storage
        // that was not initialised.
        ASSERT_TRUE(storage->init(data));
        // Page 1 is object 4, page 2 object 5.
        CPDFMetadataStorage::PageEntry entry;
        // The page number is found through the reference registered here: an annotation whose P
        // refers to object 5 is written with the integer 2.
        storage->registerPage(1, PDFReferenceId{4, 0}, entry);
        storage->registerPage(2, PDFReferenceId{5, 0}, entry);
        // The page dictionaries must exist as well as be registered, so that a reference to 4 or 5
        // resolves to an object of Type Page.
        object(4, {{"Type", name("Page")}});
        object(5, {{"Type", name("Page")}});
    }
    // Builds the reference from the number alone and looks nothing up. A test can therefore refer
    // to an object that it stores later, or to one that does not exist, such as 99. The generation
    // is 0 throughout, which is the last part of names like Annot-30-0.
    static shared_ptr<IPDFReference> ref(int32_t n) { return IPDFReference::create(PDFReferenceId{n, 0}); }
    static shared_ptr<IPDFObject> name(const char* s) { return IPDFName::create(f(), s); }
    static shared_ptr<IPDFObject> str(std::string_view s) { return IPDFString::create(s, false, false); }
    static shared_ptr<IPDFObject> integer(int32_t i) { return IPDFInteger::create(i); }
    // Puts the entries in the order listed. The expected texts rely on this, as they list the
    // fields in the same order.
    static shared_ptr<IPDFDictionary> dict(Entries entries) {
        shared_ptr<IPDFDictionary> d = IPDFDictionary::create(f(), 0);
        for (const auto& [k, v] : entries) d->put(k, v);
        return d;
    }
    static shared_ptr<IPDFArray> array(std::initializer_list<shared_ptr<IPDFObject>> items) {
        CKPLVector<shared_ptr<IPDFObject>, 1> v;
        for (const auto& i : items) v.push_back(i);
        return IPDFArray::createFromVector(v, false);
    }
    // The length goes along with the pointer, so the bytes may have any value. The long cases use
    // 0xFF: 3,072 bytes are 1,024 groups of three and give 4,096 slashes, and the one byte left
    // over from 3,073 gives "/w==".
    static shared_ptr<IPDFStream> stream(const std::string& data, Entries entries = {}) {
        shared_ptr<IPDFStream> s =
            IPDFStream::create(f(), IInputStream::createFromMemory(f(), data.data(), int32_t(data.size()), true, true), 0);
        for (const auto& [k, v] : entries) s->put(k, v);
        return s;
    }
    // Stores the object under generation 0 and returns the same pointer, for tests that need the
    // object itself and not just its number.
    shared_ptr<IPDFObject> object(int32_t n, const shared_ptr<IPDFObject>& o) {
        storage->putIndirectObject(PDFReferenceId{n, 0}, o);
        return o;
    }
    shared_ptr<IPDFObject> object(int32_t n, Entries e) { return object(n, dict(e)); }

    // The fields of the object, or the error's code in `code`.
    std::string serialize(const shared_ptr<IPDFObject>& o, const std::vector<CMetadataSerializer::CSkipEntry>& skip = {},
                          int* code = nullptr) {
        // Created outside the try block, so that whatever was written before an error can still be
        // returned.
        shared_ptr<CIORAMemoryStream> out = CIORAMemoryStream::create(f());
        out->open();
        try {
            // An empty skip list goes in with a count of 0. A null table with a count above 0 is
            // an error, which MissingArgumentsFail checks.
            serializeMetadata(f(), &callback, storage.get(), o, skip.data(), uint16_t(skip.size()), streamParts, 1,
                              out, "wbav1");
            if (code) *code = 0;
        } catch (const IKPLError& e) {
            // Without a code pointer the caller expects success, so the error goes on to gtest and
            // fails the test there.
            if (!code) throw;
            *code = e.getErrorCode();
            // Set only when an error is caught. It keeps its old text after a successful call, so
            // a test with several cases clears it first.
            message = std::string(toUTF8SysString(e.getParameter(0)).c_str());
        }
        return std::string(reinterpret_cast<const char*>(out->data()), out->size());
    }

    // The fields are a fragment: there may be several at the top level, and their prefix is not
    // declared. The wrapper gives them one root element and binds wbav1, without which xmllint
    // would reject correct output.
    static bool wellFormed(const std::string& fields) {
        // Tells a missing tool apart from bad XML. Without this check each document would simply
        // be reported as not well formed.
        EXPECT_EQ(std::system("command -v xmllint >/dev/null 2>&1"), 0)
            << "xmllint is missing (scripts/install-deps.sh installs libxml2-utils)";
        // The process id keeps test processes that run side by side from using the same file.
        // Within one process the calls follow one another, and each removes its file.
        const std::string path = ::testing::TempDir() + "metadata_" + std::to_string(getpid()) + ".xml";
        // The stream is a temporary that closes at the end of the statement, so the text is on
        // disk before xmllint opens the file.
        std::ofstream(path, std::ios::binary) << "<wbav1:DocumentForms xmlns:wbav1=\"" << kXPSMakerAnnotationNamespace
                                              << "\">\n"
                                              << fields << "</wbav1:DocumentForms>\n";
        const int rc = std::system(("xmllint --noout '" + path + "' 2>/dev/null").c_str());
        std::remove(path.c_str());
        return rc == 0;
    }

    shared_ptr<CPDFMetadataStorage> storage;
    RecordingCallback callback;
    // Maps a stream object to the name of the part that holds its data. While it is empty, streams
    // are written inline in base64; an entry turns the embedded file into a uri field.
    CMetadataSerializer::StreamParts streamParts;
    std::string message;
};

// The form dictionary's table of the annotations-part writer.
const std::vector<CMetadataSerializer::CSkipEntry> kFormSkips = {
    {"Parent", -1, 0},     {"StructParent", 0, 0}, {"Type", 0, 0},       {"Encoding", 1, 0},
    {"ExtGState", 1, 0},   {"ColorSpace", 1, 0},   {"Pattern", 1, 0},    {"Shading", 1, 0},
    {"XObject", 1, 0},     {"ProcSet", 1, 0},      {"Properties", 1, 0},
};

// Shows the skip table at work. The second number of an entry acts as a depth: Type at 0 drops the
// form's own Type, but the Type "Fonts" further down stays; ProcSet at 1 is dropped inside DR;
// Parent at -1 is dropped both in object 10 and in its kid.
TEST_F(MetadataTest, FormFieldsAndAMergedWidget) {
    object(10, {{"FT", name("Tx")}, {"T", str("name")}, {"Parent", ref(12)}, {"Kids", array({ref(13)})}});
    object(12, {{"T", str("parent")}});
    // Its Parent points back to object 10, which is being written at that moment. The skipped
    // Parent keeps this from becoming a cycle.
    object(13, {{"T", str("kid")}, {"Parent", ref(10)}, {"V", str("x")}});
    // A field and a widget in one dictionary. As it counts as an annotation, the Fields array
    // holds only its name, and the reference goes to the callback instead of being written out in
    // place.
    object(20, {{"Subtype", name("Widget")}, {"FT", name("Btn")}, {"T", str("check")}});
    shared_ptr<IPDFDictionary> form =
        dict({{"Type", name("AcroForm")},
              {"StructParent", integer(3)},
              {"Fields", array({ref(10), ref(20)})},
              {"DR", dict({{"Font", dict({{"Type", name("Fonts")}})}, {"ProcSet", array({name("PDF")})}})}});
    const std::string text = serialize(form, kFormSkips);
    EXPECT_EQ(text,
              "\t\t<wbav1:Field name=\"Fields\" type=\"array\">\n"
              "\t\t\t<wbav1:Field name=\"ArrayEntry0\" type=\"dictionary\">\n"
              "\t\t\t\t<wbav1:Field name=\"FT\" type=\"name\" value=\"Tx\" />\n"
              "\t\t\t\t<wbav1:Field name=\"T\" type=\"string\" value=\"name\" />\n"
              "\t\t\t\t<wbav1:Field name=\"Kids\" type=\"array\">\n"
              "\t\t\t\t\t<wbav1:Field name=\"ArrayEntry0\" type=\"dictionary\">\n"
              "\t\t\t\t\t\t<wbav1:Field name=\"T\" type=\"string\" value=\"kid\" />\n"
              "\t\t\t\t\t\t<wbav1:Field name=\"V\" type=\"string\" value=\"x\" />\n"
              "\t\t\t\t\t</wbav1:Field>\n"
              "\t\t\t\t</wbav1:Field>\n"
              "\t\t\t</wbav1:Field>\n"
              "\t\t\t<wbav1:Field name=\"ArrayEntry1\" type=\"string\" value=\"Annot-20-0\" />\n"
              "\t\t</wbav1:Field>\n"
              "\t\t<wbav1:Field name=\"DR\" type=\"dictionary\">\n"
              "\t\t\t<wbav1:Field name=\"Font\" type=\"dictionary\">\n"
              "\t\t\t\t<wbav1:Field name=\"Type\" type=\"name\" value=\"Fonts\" />\n"
              "\t\t\t</wbav1:Field>\n"
              "\t\t</wbav1:Field>\n");
    EXPECT_EQ(callback.handed, std::vector<std::string>{"Annot-20"});
    EXPECT_TRUE(wellFormed(text));
}

// Looks for fragments, not whole outputs. A key that needs escaping is written entirely as
// character references: a<b becomes &#x61;&#x3c;&#x62;, while the space in "a b" stays as it is.
TEST_F(MetadataTest, AnnotationEntries) {
    struct Case {
        const char* what;
        // Called inside the loop, so the objects of a case enter the storage only when its turn
        // comes and a failure shows under its trace.
        std::function<shared_ptr<IPDFObject>()> make;
        std::vector<std::string> present;
        std::vector<std::string> absent;
        std::vector<std::string> handed;
    };
    const Case cases[] = {
        {"a referenced annotation gets its name first, P its page number, Popup the popup's name",
         [&] {
             // The popup and its annotation refer to each other. Popup is written as a name
             // instead of being followed, so the pair does not recurse. Object 30 has no NM, so
             // Annot-30-0 is made from its number and put before its own entries.
             object(31, {{"Subtype", name("Popup")}, {"Parent", ref(30)}});
             object(30, {{"Subtype", name("Text")}, {"P", ref(5)}, {"Popup", ref(31)}});
             return ref(30);
         },
         {"\t\t<wbav1:Field name=\"NM\" type=\"string\" value=\"Annot-30-0\" />\n"
          "\t\t<wbav1:Field name=\"Subtype\" type=\"name\" value=\"Text\" />\n"
          "\t\t<wbav1:Field name=\"P\" type=\"integer\" value=\"2\" />\n"
          "\t\t<wbav1:Field name=\"Popup\" type=\"string\" value=\"Annot-31-0\" />\n"},
         {},
         {"Annot-31"}},
        {"a popup's Parent is written as the parent's NM",
         [&] {
             // This parent has an NM of its own, so the popup's Parent reads square-1 and not
             // Annot-33-0. The callback still gets the reference, recorded by number.
             object(33, {{"Type", name("Annot")}, {"Subtype", name("Square")}, {"NM", str("square-1")}});
             // With NM present no name is generated, which is why Annot-32 must not appear.
             object(32, {{"Subtype", name("Popup")}, {"Parent", ref(33)}, {"NM", str("own")}});
             return ref(32);
         },
         {"<wbav1:Field name=\"Parent\" type=\"string\" value=\"square-1\" />"},
         {"Annot-32"},
         {"Annot-33"}},
        {"a Template page under P is dropped",
         [&] {
             // The target is neither a registered page nor of Type Page, so there is no page
             // number to write and the entry goes as a whole.
             object(40, {{"Type", name("Template")}});
             return dict({{"Subtype", name("Link")}, {"NM", str("l")}, {"P", ref(40)}});
         },
         {},
         {"\"P\""},
         {}},
        {"keys with a space and with <",
         [&] { return dict({{"a b", integer(1)}, {"a<b", integer(2)}}); },
         {"name=\"a b\" type=\"integer\" value=\"1\"", "name=\"&#x61;&#x3c;&#x62;\" type=\"integer\" value=\"2\""},
         {},
         {}},
        {"long and unsafe strings and names in base64, numbers and booleans",
         [&] {
             // The length limit lies between Edge and Long: 128 characters stay plain, 129 go to
             // base64. A line feed, a quote or a markup character sends a short value there too:
             // "a\nb" gives YQpi. Reals have six decimals.
             return dict({{"Long", str(std::string(129, 'a'))},
                          {"Edge", str(std::string(128, 'b'))},
                          {"Line", str("a\nb")},
                          {"Quote", str("say \"x\"")},
                          {"N", name("a<b")},
                          {"R", IPDFReal::create(0.5)},
                          {"B", IPDFBoolean::create(true)},
                          {"Z", IPDFNull::create()}});
         },
         {"name=\"Long\" type=\"b64string\">",
          "name=\"Edge\" type=\"string\" value=\"" + std::string(128, 'b') + "\"",
          "<wbav1:Field name=\"Line\" type=\"b64string\">YQpi</wbav1:Field>\n",
          "<wbav1:Field name=\"Quote\" type=\"b64string\">c2F5ICJ4Ig==</wbav1:Field>\n",
          "<wbav1:Field name=\"N\" type=\"b64name\">YTxi</wbav1:Field>\n",
          "name=\"R\" type=\"real\" value=\"0.500000\" />", "name=\"B\" type=\"boolean\" value=\"true\" />",
          "name=\"Z\" type=\"null\" value=\"null\" />"},
         {},
         {}},
        {"arrays: empty, of numbers, holding a name, with a missing reference",
         [&] {
             // An array that is empty or holds just numbers becomes one comma-separated numarray.
             // Any other element makes it a list of fields. A missing reference is left out but
             // still uses up its index, so Gap has entries 0 and 2.
             return dict({{"E", array({})},
                          {"Nums", array({integer(1), IPDFReal::create(-2.25)})},
                          {"Names", array({name("X")})},
                          {"Gap", array({integer(1), ref(99), str("z")})}});
         },
         {"name=\"E\" type=\"numarray\" value=\"\" />", "name=\"Nums\" type=\"numarray\" value=\"1,-2.250000\" />",
          "name=\"Names\" type=\"array\">\n\t\t\t<wbav1:Field name=\"ArrayEntry0\" type=\"name\" value=\"X\" />",
          "<wbav1:Field name=\"ArrayEntry0\" type=\"integer\" value=\"1\" />\n"
          "\t\t\t<wbav1:Field name=\"ArrayEntry2\" type=\"string\" value=\"z\" />"},
         {"ArrayEntry1"},
         {}},
        {"Font and FontDescriptor stripped",
         [&] {
             // Both streams hang on entries that are stripped: ToUnicode in the font, FontFile2 in
             // the descriptor. No b64stream may therefore appear, while plain entries such as
             // BaseFont and Flags stay.
             object(60, stream("cmap"));
             object(61, stream("font"));
             object(62, {{"Type", name("FontDescriptor")}, {"FontFile2", ref(61)}, {"CharSet", str("/a")}, {"Flags", integer(32)}});
             object(63, {{"Type", name("Font")}, {"ToUnicode", ref(60)}, {"FontDescriptor", ref(62)}, {"BaseFont", name("F")}});
             return dict({{"DA", str("/F 12 Tf")}, {"Font", ref(63)}});
         },
         {"name=\"BaseFont\" type=\"name\" value=\"F\"", "name=\"Flags\" type=\"integer\" value=\"32\""},
         {"ToUnicode", "FontFile2", "CharSet", "b64stream"},
         {}},
        {"a stream of 3,072 bytes is one base64 run of 4,096 characters",
         [&] { return dict({{"S", stream(std::string(3072, '\xff'))}}); },
         {"<wbav1:Field name=\"S\" type=\"b64stream\">" + std::string(4096, '/') + "</wbav1:Field>\n"},
         {},
         {}},
        {"a stream of 3,073 bytes continues in a second chunk",
         [&] { return dict({{"S", stream(std::string(3073, '\xff'))}}); },
         {"<wbav1:Field name=\"S\" type=\"b64stream\">" + std::string(4096, '/') + "/w==</wbav1:Field>\n"},
         {},
         {}},
        {"a direct annotation inside another object is written whole and handed back",
         [&] { return dict({{"A", dict({{"Subtype", name("Ink")}, {"C", array({integer(0)})}})}}); },
         {"name=\"A\" type=\"dictionary\">", "name=\"Subtype\" type=\"name\" value=\"Ink\""},
         {},
         {"direct"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The callback belongs to the fixture, so names from the case before would otherwise count
        // against this one.
        callback.handed.clear();
        const std::string text = serialize(c.make());
        for (const std::string& p : c.present) EXPECT_NE(text.find(p), std::string::npos) << p << "\n" << text;
        for (const std::string& a : c.absent) EXPECT_EQ(text.find(a), std::string::npos) << a << "\n" << text;
        EXPECT_EQ(callback.handed, c.handed);
        EXPECT_TRUE(wellFormed(text)) << text;
    }
}

// 129 bytes divide into 43 groups of three, so the base64 text is YWFh 43 times with no padding.
// The table above checks just the opening tag.
TEST_F(MetadataTest, LongStringInBase64) {
    const std::string text = serialize(dict({{"Long", str(std::string(129, 'a'))}}));
    EXPECT_TRUE(std::regex_search(text, std::regex("name=\"Long\" type=\"b64string\">(YWFh){43}</wbav1:Field>\n")))
        << text;
}

// A direct dictionary has no object number to make a name from, so a UUID takes its place. Its
// digits cannot be known ahead; the pattern checks their grouping and that NM comes first.
TEST_F(MetadataTest, ADirectAnnotationGetsAUuidName) {
    const std::string text = serialize(dict({{"Subtype", name("Highlight")}}));
    EXPECT_TRUE(std::regex_search(
        text, std::regex("^\t\t<wbav1:Field name=\"NM\" type=\"string\" value=\"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-"
                         "[0-9a-f]{4}-[0-9a-f]{12}\" />\n")))
        << text;
    // Another Type is no annotation, whatever its Subtype.
    EXPECT_EQ(serialize(dict({{"Type", name("XObject")}, {"Subtype", name("Link")}})).find("\"NM\""), std::string::npos);
}

TEST_F(MetadataTest, EmbeddedFiles) {
    // The pointer is kept because the part map is keyed by the stream object itself, not by its
    // number.
    shared_ptr<IPDFObject> data = object(71, stream("file data"));
    object(70, {{"Type", name("Filespec")}, {"F", str("a.txt")}, {"EF", dict({{"F", ref(71)}})}});
    const shared_ptr<IPDFObject> annotation = dict({{"FS", ref(70)}});

    // With no part registered, the file specification is written whole. F then occurs twice: as
    // the string a.txt, and inside EF as the stream, whose base64 ZmlsZSBkYXRh is "file data".
    const std::string inline_ = serialize(annotation);
    EXPECT_NE(inline_.find("<wbav1:Field name=\"F\" type=\"b64stream\">ZmlsZSBkYXRh</wbav1:Field>\n"), std::string::npos)
        << inline_;
    EXPECT_NE(inline_.find("name=\"F\" type=\"string\" value=\"a.txt\""), std::string::npos);

    // Only the map changes between the two calls. The whole file specification now shrinks to a
    // single uri field, and the ampersand in the part name has to be escaped.
    streamParts[data.get()] = "/Resources/Files/a&b.bin";
    const std::string part = serialize(annotation);
    EXPECT_EQ(part,
              "\t\t<wbav1:Field name=\"FS\" type=\"uri\" value=\"pack://application:,,,/Resources/Files/a&amp;b.bin\">\n"
              "</wbav1:Field>\n");
    EXPECT_TRUE(wellFormed(inline_));
    EXPECT_TRUE(wellFormed(part));
}

// Covers references that cannot simply be followed. Some are passed over with a warning and the
// rest is still written; others end the call with code 99.
TEST_F(MetadataTest, References) {
    struct Case {
        const char* what;
        std::function<shared_ptr<IPDFObject>()> make;
        int code;
        std::vector<std::string> warnings;
        std::vector<std::string> present;
    };
    const Case cases[] = {
        {"an action whose Next chain returns to itself",
         [&] {
             // Serializing starts at object 50, goes into 51 and meets 50 again. That second
             // meeting is dropped with a warning, so the Next dictionary closes right after its S
             // entry.
             object(50, {{"S", name("JavaScript")}, {"Next", ref(51)}});
             object(51, {{"S", name("Named")}, {"Next", ref(50)}});
             return ref(50);
         },
         0,
         {"Preventing infinite recursion - already seen this reference!"},
         {"name=\"Next\" type=\"dictionary\">\n\t\t\t<wbav1:Field name=\"S\" type=\"name\" value=\"Named\" />\n\t\t</wbav1:Field>"}},
        {"a dictionary that holds a reference to itself, given directly",
         [&] {
             // The outer dictionary is direct and has no number, so object 52 is first seen
             // through Root and again through its own K. V comes after the dropped entry and is
             // still written.
             object(52, {{"K", ref(52)}, {"V", integer(1)}});
             return dict({{"Root", ref(52)}});
         },
         0,
         {"Preventing infinite recursion - already seen this reference!"},
         {"name=\"V\" type=\"integer\" value=\"1\""}},
        {"an array element leading to a bare reference is skipped",
         [&] {
             // Following element 0 leads from one reference to another and still not to a value.
             // In an array this costs just that element: 7 keeps its index 1.
             object(53, ref(54));
             object(54, ref(59));
             object(59, integer(1));
             return dict({{"A", array({ref(53), integer(7)})}});
         },
         0,
         {"Could not resolve reference - ignoring"},
         {"<wbav1:Field name=\"ArrayEntry1\" type=\"integer\" value=\"7\" />"}},
        {"a dictionary entry leading to a reference to a reference fails",
         [&] {
             // The same kind of chain as in the array case, but under a dictionary key, where it
             // ends the call with an error.
             object(55, ref(56));
             object(56, ref(57));
             object(57, integer(1));
             return dict({{"E", ref(55)}});
         },
         99,
         {},
         {}},
        {"a dictionary entry leading to a missing object's reference",
         [&] {
             // Here the chain ends at object 98, which does not exist. That is a warning, and the
             // next key is still written.
             object(58, ref(98));
             return dict({{"E", ref(58)}, {"After", integer(2)}});
         },
         0,
         {"Could not resolve reference. Attempting to contine."},
         {"name=\"After\" type=\"integer\" value=\"2\""}},
        {"a chain of distinct references deeper than the bound fails",
         [&] {
             // No reference repeats, so the check for references already seen never applies and
             // only the depth bound ends the descent. The chain has to stay longer than that bound
             // for the case to test anything.
             for (int i = 0; i < 1200; ++i) object(1000 + i, {{"Next", ref(1001 + i)}});
             return ref(1000);
         },
         99,
         {},
         {}},
        {"objects that each refer twice to the next stop at the element budget",
         [&] {
             // Written out in full, object 3040 would appear 2 to the power of 40 times, about a
             // million million, although the nesting is just some forty levels and nothing is
             // cyclic. Only a count of the elements written can stop this.
             for (int i = 0; i < 40; ++i) object(3000 + i, {{"A", ref(3001 + i)}, {"B", ref(3001 + i)}});
             object(3040, {{"V", integer(1)}});
             return ref(3000);
         },
         99,
         {},
         {}},
        {"no dictionary", [&] { return integer(3); }, 99, {"Could not get dictionary for metadata object."}, {}},
        {"a key that is not UTF-8", [&] { return dict({{"a\xff", integer(1)}}); }, 99, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Made anew for each case, so the list compared below holds only the warnings of that
        // case.
        Warnings warnings;
        // Starts at a value that is neither success nor an expected error, so a code that was
        // never set shows up.
        int code = -1;
        message.clear();
        const std::string text = serialize(c.make(), {}, &code);
        EXPECT_EQ(code, c.code);
        // Whatever the cause, the error that reaches the caller carries the same general text;
        // details are found in the warnings, if there are any.
        if (c.code) {
            EXPECT_EQ(message, "Failed to serialize Metadata dictionary");
        }
        EXPECT_EQ(warnings.messages, c.warnings);
        for (const std::string& p : c.present) EXPECT_NE(text.find(p), std::string::npos) << p << "\n" << text;
        // After an error the text may break off inside open elements, so only complete outputs are
        // checked.
        if (!c.code) {
            EXPECT_TRUE(wellFormed(text)) << text;
        }
    }
}

// Leaves out one argument at a time. The calls share one stream, and its size of 0 at the end
// shows that the arguments are checked before anything is written.
TEST_F(MetadataTest, MissingArgumentsFail) {
    shared_ptr<CIORAMemoryStream> out = CIORAMemoryStream::create(f());
    out->open();
    const shared_ptr<IPDFObject> d = dict({{"A", integer(1)}});
    const CMetadataSerializer::StreamParts none;
    struct Case {
        const char* what;
        std::function<void()> fn;
    };
    const Case cases[] = {
        {"factory", [&] { serializeMetadata(nullptr, &callback, storage.get(), d, nullptr, 0, none, 0, out, "p"); }},
        {"callback", [&] { serializeMetadata(f(), nullptr, storage.get(), d, nullptr, 0, none, 0, out, "p"); }},
        {"storage", [&] { serializeMetadata(f(), &callback, nullptr, d, nullptr, 0, none, 0, out, "p"); }},
        {"stream", [&] { serializeMetadata(f(), &callback, storage.get(), d, nullptr, 0, none, 0, nullptr, "p"); }},
        {"prefix", [&] { serializeMetadata(f(), &callback, storage.get(), d, nullptr, 0, none, 0, out, nullptr); }},
        {"skip table", [&] { serializeMetadata(f(), &callback, storage.get(), d, nullptr, 2, none, 0, out, "p"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            c.fn();
            ADD_FAILURE() << "no error";
        } catch (const IKPLError& e) {
            EXPECT_EQ(e.getErrorCode(), 99);
            EXPECT_STREQ(e.getPlace(), "common\\support\\serializemetadata");
        }
    }
    EXPECT_EQ(out->size(), 0u);
}

// True means the text can stand in an attribute as it is. Markup characters, both kinds of quote
// and line breaks fail, while a tab passes. So do bytes that are not proper UTF-8: a cut-off
// sequence (caf\xc3), an encoded surrogate (ed a0 80) and an overlong form (c0 af). ef bf be is
// valid UTF-8 but encodes U+FFFE, which XML does not allow.
TEST(MetadataXMLSafeTest, Table) {
    struct Case {
        const char* text;
        bool safe;
    };
    const Case cases[] = {
        {"", true},          {"plain text", true}, {"tab\there", true},   {"a&b", false},     {"a<b", false},
        {"a>b", false},      {"a\"b", false},      {"a'b", false},        {"a\nb", false},    {"a\rb", false},
        {"\x01", false},     {"caf\xc3\xa9", true}, {"caf\xc3", false},   {"\xed\xa0\x80", false},
        {"\xef\xbf\xbe", false}, {"\xf0\x9f\x98\x80", true}, {"\xc3\xa9<", false}, {"\xc0\xaf", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(CMetadataSerializer::isXMLSafe(c.text, true), c.safe);
    }
}

}  // namespace
