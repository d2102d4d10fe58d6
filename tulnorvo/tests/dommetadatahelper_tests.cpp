// The DOM metadata helper over small PDF object graphs: the readers, borders,
// colours, file-spec dictionaries, actions, destinations and named
// destinations (with their cycles), the creators of every subtype, and the
// page: popups linked wherever they stand, replies resolved, appearances
// found through the catalog, malformed entries skipped with their warnings.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "domannotation.h"
#include "domclassids.h"
#include "domcolor.h"
#include "domcolorspace.h"
#include "domtarget.h"
#include "domform.h"
#include "dommetadatahelper.h"
#include "roottest.h"

namespace TulnOrvo::test {
namespace {

using KPL::shared_ptr;

// Just enough of the PDF object syntax for fixtures: numbers, names, literal
// strings without escapes, arrays, dictionaries, "n g R", booleans and null.
class CObjectText {
public:
    // The text is kept as a view, so it has to outlive the parser; the fixture's pdf() makes, runs
    // and drops the parser in one expression.
    CObjectText(KPL::IKPLClassFactory* f, std::string_view text) : m_f(f), m_s(text) {}
    // Reads the one object at the cursor and leaves the cursor just behind it, which lets arrays
    // and dictionaries call it again for their elements. At the end of the text it returns null.
    shared_ptr<IPDFObject> parse() {
        skip();
        if (m_i >= m_s.size()) return nullptr;
        const char c = m_s[m_i];
        if (c == '/') {
            // The name is taken as written, with "#" sequences left undecoded, so "/text#2Fplain"
            // keeps its "#2F". A file-spec test counts on that.
            size_t j = ++m_i;
            while (m_i < m_s.size() && !delimiter(m_s[m_i])) ++m_i;
            return IPDFName::createUncached(m_s.substr(j, m_i - j), false);
        }
        if (c == '(') {
            size_t j = ++m_i;
            while (m_i < m_s.size() && m_s[m_i] != ')') ++m_i;
            // The length is computed before the increment takes effect, and the increment moves
            // the cursor over the closing bracket. The string ends at the first ")", so nested
            // brackets cannot be written.
            return IPDFString::create(m_s.substr(j, m_i++ - j), false, true);
        }
        if (c == '[') {
            ++m_i;
            // The loop below skips blanks before every test; without that, the blank in "[1 ]"
            // would hide the bracket and start another element.
            shared_ptr<IPDFArray> a = IPDFArray::create(0, false);
            while (skip(), m_i < m_s.size() && m_s[m_i] != ']') a->append(parse());
            ++m_i;
            return a;
        }
        if (c == '<' && m_s.substr(m_i, 2) == "<<") {
            m_i += 2;
            shared_ptr<IPDFDictionary> d = IPDFDictionary::create(m_f, 0);
            while (skip(), m_i < m_s.size() && m_s.substr(m_i, 2) != ">>") {
                // The key is read in a statement of its own because it has to be consumed before
                // the value. It must be a name, since the result of the cast is used unchecked.
                auto key = KPL::dynamicCast<IPDFName>(parse());
                d->put(key->getStringRef(), parse());
            }
            m_i += 2;
            return d;
        }
        size_t j = m_i;
        while (m_i < m_s.size() && !delimiter(m_s[m_i])) ++m_i;
        const std::string word(m_s.substr(j, m_i - j));
        if (word == "true" || word == "false") return IPDFBoolean::create(word == "true");
        if (word == "null") return IPDFNull::create();
        // "n g R"
        size_t save = m_i;
        // Looks ahead for a generation number and an "R". In "[0 0 2]" the first 0 is followed by
        // digits but no "R", so the cursor goes back to just behind that 0, which is then a plain
        // integer.
        skip();
        size_t k = m_i;
        while (m_i < m_s.size() && std::isdigit(static_cast<unsigned char>(m_s[m_i]))) ++m_i;
        // Needs at least one digit read here and no point in the first word, so "1.5 0" is never
        // tried as a reference.
        if (m_i > k && word.find('.') == std::string::npos) {
            const int gen = std::stoi(std::string(m_s.substr(k, m_i - k)));
            skip();
            if (m_i < m_s.size() && m_s[m_i] == 'R') {
                ++m_i;
                return IPDFReference::create(PDFReferenceId{std::stoi(word), gen});
            }
        }
        m_i = save;
        // The point alone decides the type: "44100" becomes an integer and "44100.0" a real. The
        // two sound cases below depend on this difference.
        if (word.find('.') != std::string::npos) return IPDFReal::create(std::stod(word));
        return IPDFInteger::create(std::stoi(word));
    }

private:
    // Brackets end a word as blanks do, so "5]" reads as the number 5 followed by the end of an
    // array.
    static bool delimiter(char c) { return std::isspace(static_cast<unsigned char>(c)) || std::strchr("/[]()<>", c); }
    void skip() {
        while (m_i < m_s.size() && std::isspace(static_cast<unsigned char>(m_s[m_i]))) ++m_i;
    }
    KPL::IKPLClassFactory* m_f;
    std::string_view m_s;
    size_t m_i = 0;
};

class HelperTest : public RootTest {
protected:
    // The storage is set up before the helper that is given it, and both get the same catalog, so
    // an id found through one means the same object to the other.
    void SetUp() override {
        KPL::CPDFMetadataStorage::Data data;
        data.session = shared_ptr<KPL::ISession>(root);
        data.catalog = catalog;
        ASSERT_TRUE(storage->init(data));
        ASSERT_TRUE(helper.init(f(), storage, catalog));
        // Every warning is appended as "function: message" and a line break to one string, which
        // the tests search. The callback holds the address of that member, so TearDown has to
        // unset it before the fixture is destroyed.
        KPL::setWarningCallback(
            [](void* user, const char* function, const char* message) {
                *static_cast<std::string*>(user) += std::string(function) + ": " + message + "\n";
                return 0;
            },
            &warnings);
    }
    void TearDown() override { KPL::setWarningCallback(nullptr, nullptr); }

    shared_ptr<IPDFObject> pdf(std::string_view text) { return CObjectText(f(), text).parse(); }
    // These casts give null when the text describes another kind of object.
    shared_ptr<IPDFDictionary> dict(std::string_view text) { return KPL::dynamicCast<IPDFDictionary>(pdf(text)); }
    shared_ptr<IPDFArray> array(std::string_view text) { return KPL::dynamicCast<IPDFArray>(pdf(text)); }
    void put(int32_t n, std::string_view text) { storage->putIndirectObject(PDFReferenceId{n, 0}, pdf(text)); }
    // Page 3 0 R with the media box and Annots given.
    shared_ptr<KPL::IDOMFixedPage> page(std::string_view annots, KPL::RectTmpl<double> media = {0, 0, 612, 792},
                                        int32_t number = 3) {
        // The helper finds a page's record by its reference, so the one registered here and the
        // one set as the page's source must agree. The record keeps the box in points, while the
        // DOM page is measured in 1/96 inch: 612 by 792 becomes 816 by 1056.
        KPL::CPDFMetadataStorage::PageEntry entry;
        // The text is put in as it stands, so "null" makes a page whose Annots holds nothing.
        entry.pageDictionary = dict(std::string("<< /Type /Page /Annots ") + std::string(annots) + " >>");
        entry.boxes[0] = media;
        storage->registerPage(1, PDFReferenceId{number, 0}, entry);
        auto p = KPL::IDOMFixedPage::create(f(), media.width * 96 / 72, media.height * 96 / 72);
        p->setSourceReference(IPDFReference::create(PDFReferenceId{number, 0}), nullptr);
        return p;
    }
    // A form the catalog knows under the object number.
    shared_ptr<KPL::IDOMForm> form(int32_t n) {
        auto form = KPL::IDOMForm::create(f(), {}, {0, 0, 10, 10}, nullptr);
        // Appearances are looked up by object number through the catalog, so the form is stored
        // under the id the catalog gives for that number.
        const uint64_t id = catalog->findIdForObjectRef(n, 0, true);
        EXPECT_TRUE(catalog->setObject(id, form));
        return form;
    }
    static std::vector<shared_ptr<KPL::IDOMAnnotation>> listed(const shared_ptr<KPL::IDOMFixedPage>& p) {
        std::vector<shared_ptr<KPL::IDOMAnnotation>> out;
        auto m = p->getAnnotationManager();
        // A page the helper never bound has no manager and counts as having no annotations.
        if (!m) return out;
        auto e = m->getAnnotations();
        shared_ptr<KPL::IDOMAnnotation> a;
        while (e->next(&a)) out.push_back(a);
        return out;
    }
    // From points (1/72 inch) to DOM units (1/96 inch): 72 becomes 96.
    static constexpr double k = 96.0 / 72.0;

    shared_ptr<KPL::IDOMCatalog> catalog =
        KPL::createInstance<KPL::IDOMCatalog>(root.get(), KPL::DOMClassID::CDOMCatalog);
    shared_ptr<KPL::CPDFMetadataStorage> storage = KPL::makeObject<KPL::CPDFMetadataStorage>();
    KPL::CDOMMetadataHelper helper;
    std::string warnings;
};

TEST_F(HelperTest, InitNeedsAFactoryAndACatalog) {
    KPL::CDOMMetadataHelper h;
    EXPECT_FALSE(h.init(nullptr, storage, catalog));
    EXPECT_FALSE(h.init(f(), storage, nullptr));
    EXPECT_NE(warnings.find("No Factory || Catalog?"), std::string::npos);
    // The storage may be null; the factory and the catalog may not.
    EXPECT_TRUE(h.init(f(), nullptr, catalog));
}

TEST_F(HelperTest, RectanglesAreNormalisedAndTakenAgainstThePageBox) {
    struct Case {
        const char* rect;
        KPL::RectTmpl<double> box;
        bool ok;
        double x = 0, y = 0, w = 0, h = 0;
    };
    // In the first row the corners are swapped: x runs from 50 to 100 and y from 20 to 200, so the
    // left edge is 50, the top lies 792 - 200 below the page's top, and the size is 50 by 180, all
    // times 4/3. In the second the page's top is 200 + 792 = 992, which gives 992 - 400. The rest
    // show that exactly four numbers are needed.
    const Case cases[] = {
        {"[100 200 50 20]", {0, 0, 612, 792}, true, 50 * k, (792 - 200) * k, 50 * k, 180 * k},
        // A box away from the origin: its left edge and its top count.
        {"[150 300 250 400]", {100, 200, 612, 792}, true, 50 * k, (992 - 400) * k, 100 * k, 100 * k},
        {"[1 2 3 4 5]", {0, 0, 612, 792}, false},
        {"[1 2 /x 4]", {0, 0, 612, 792}, false},
        {"[1 2 3]", {0, 0, 612, 792}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rect);
        KPL::RectTmpl<double> r;
        ASSERT_EQ(KPL::CDOMMetadataHelper::readRect(r, array(c.rect), c.box), c.ok);
        // After a failure the rectangle is not looked at, so no promise is made about its content.
        if (!c.ok) continue;
        EXPECT_NEAR(r.x, c.x, 1e-9);
        EXPECT_NEAR(r.y, c.y, 1e-9);
        EXPECT_NEAR(r.width, c.w, 1e-9);
        EXPECT_NEAR(r.height, c.h, 1e-9);
    }
}

TEST_F(HelperTest, ColoursByElementCount) {
    struct Case {
        const char* array;
        int32_t space;  // -1: no colour
        std::vector<float> components;
    };
    // One, three and four elements choose gray, RGB and CMYK, and an empty array still yields an
    // RGB colour. Two elements yield none. An element that is no number counts as 0 and does not
    // spoil the colour.
    const Case cases[] = {
        {"[0.5]", KPL::eDOMColorSpaceDeviceGray, {0.5f}},
        {"[1 0 0]", KPL::eDOMColorSpaceDeviceRGB, {1, 0, 0}},
        {"[0 0 0 1]", KPL::eDOMColorSpaceDeviceCMYK, {0, 0, 0, 1}},
        {"[]", KPL::eDOMColorSpaceDeviceRGB, {}},
        {"[1 0]", -1, {}},
        {"[1 (x) 0]", KPL::eDOMColorSpaceDeviceRGB, {1, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.array);
        shared_ptr<KPL::IDOMColor> color;
        ASSERT_EQ(helper.createColorFromArray(color, array(c.array)), c.space >= 0);
        if (c.space < 0) {
            EXPECT_FALSE(color);
            continue;
        }
        EXPECT_EQ(color->getColorSpace()->getColorSpaceType(), c.space);
        EXPECT_EQ(color->getAlpha(), 1.0f);
        // Runs over the expected components only, so the empty array is checked for its colour
        // space and alpha alone.
        for (size_t i = 0; i < c.components.size(); ++i) EXPECT_FLOAT_EQ(color->getComponent(uint8_t(i)), c.components[i]);
    }
}

TEST_F(HelperTest, VerticesAndQuadPoints) {
    const KPL::RectTmpl<double> box{0, 0, 612, 792};
    std::vector<double> v;
    // Seven numbers make three points. The second, (72, 72), becomes x = 96 and y = 792 * 4/3 - 96
    // = 960, because y counts down from the top of the page.
    ASSERT_TRUE(KPL::CDOMMetadataHelper::readVertices(array("[0 0 72 72 1 2 7]"), box, v));
    ASSERT_EQ(v.size(), 6u);  // the lone last number is left
    EXPECT_NEAR(v[2], 96, 1e-9);
    EXPECT_NEAR(v[3], 792 * k - 96, 1e-9);
    EXPECT_FALSE(KPL::CDOMMetadataHelper::readVertices(array("[0 0 /x 1]"), box, v));
    // A failed read empties the vector, so the six values of the call before do not linger.
    EXPECT_TRUE(v.empty());
    EXPECT_FALSE(KPL::CDOMMetadataHelper::readVertices(array("[5]"), box, v));
    // Quadrilaterals take eight numbers each: sixteen make two, while seven are refused. A list of
    // vertices is more lenient and just drops a lone last number.
    ASSERT_TRUE(KPL::CDOMMetadataHelper::readQuadPoints(array("[1 2 3 4 5 6 7 8 1 2 3 4 5 6 7 8]"), box, v));
    EXPECT_EQ(v.size(), 16u);
    EXPECT_FALSE(KPL::CDOMMetadataHelper::readQuadPoints(array("[1 2 3 4 5 6 7]"), box, v));
    // A box away from the origin moves the points with it.
    ASSERT_TRUE(KPL::CDOMMetadataHelper::readVertices(array("[172 800]"), {100, 200, 612, 792}, v));
    // x is 172 - 100 = 72 points from the left edge of the box and y is 992 - 800 = 192 points
    // from its top.
    EXPECT_NEAR(v[0], 96, 1e-9);
    EXPECT_NEAR(v[1], 192 * k, 1e-9);
}

TEST_F(HelperTest, BordersFromBorderAndBS) {
    struct Case {
        const char* dictionary;
        bool fromBS;
        bool ok;
        double width;
        int32_t style;
        std::vector<double> dashes;
    };
    // A dash list with content turns the style to 1, while an empty one leaves it solid. An
    // unknown style name such as "Dashed" also falls back to 0, but the dictionary is still
    // accepted.
    const Case cases[] = {
        {"<< /Border [0 0 2] >>", false, true, 2, 0, {}},
        {"<< /Border [0 0 2 [3 1]] >>", false, true, 2, 1, {3, 1}},
        {"<< /Border [0 0] >>", false, false, 1, 0, {}},
        {"<< /Border [0 0 1 []] >>", false, true, 1, 0, {}},
        {"<< /BS << /W 3 /S /U >> >>", true, true, 3, 4, {}},
        {"<< /BS << /S /Dashed >> >>", true, true, 1, 0, {}},
        {"<< /BS << /S /D /D [4 2] >> >>", true, true, 1, 1, {4, 2}},
        {"<< /BS << /D [] >> >>", true, false, 1, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dictionary);
        shared_ptr<KPL::IDOMAnnotationBorder> b;
        const bool ok = c.fromBS ? helper.readBorderStyle(b, dict(c.dictionary)) : helper.readBorderArray(b, dict(c.dictionary));
        EXPECT_EQ(ok, c.ok);
        // A border is made even when the reader reports failure, with width 1 and a solid line, so
        // the return value is what tells whether the entry was usable.
        ASSERT_TRUE(b);
        EXPECT_EQ(b->getWidth(), c.width);
        EXPECT_EQ(b->getStyle(), c.style);
        std::vector<double> dashes(b->getDashCount());
        b->getDashArray(dashes.data());
        EXPECT_EQ(dashes, c.dashes);
    }
    KPL::DOMAnnotationBorderEffect effect;
    // The effect is filled in by value and needs no border object; style "C" reads as 1.
    ASSERT_TRUE(helper.readBorderEffect(effect, dict("<< /BE << /S /C /I 1.5 >> >>")));
    EXPECT_EQ(effect.style, 1);
    EXPECT_EQ(effect.intensity, 1.5);
}

TEST_F(HelperTest, AppearanceCharacteristics) {
    shared_ptr<KPL::IDOMAnnotationWidgetAppearanceCharacteristics> mk;
    // The icon fit is read as a whole: "Never" gives 3, "A" gives scale type 0, and the alignment
    // comes straight from the array. BG is missing, so the background colour stays null.
    ASSERT_TRUE(helper.readAppearanceCharacteristics(
        mk, dict("<< /MK << /R 90 /BC [1 0 0] /CA (Go) /IF << /SW /Never /S /A /A [0.25 1] /FB true >> >> >>")));
    EXPECT_EQ(mk->getRotation(), 90);
    EXPECT_TRUE(mk->getBorderColor());
    EXPECT_FALSE(mk->getBackgroundColor());
    EXPECT_EQ(mk->getCaption(0), u"Go");
    const KPL::DOMAnnotationIconFit fit = mk->getIconFit();
    EXPECT_EQ(fit.scaleWhen, 3);
    EXPECT_EQ(fit.scaleType, 0);
    EXPECT_EQ(fit.alignment[0], 0.25);
    EXPECT_TRUE(fit.fitBounds);
    // The same pointer is used for the second read, and the alignment 0.25 from the first must not
    // carry over: without an entry it is 0.5.
    ASSERT_TRUE(helper.readAppearanceCharacteristics(mk, dict("<< /MK << /IF << /S /P >> >> >>")));
    EXPECT_EQ(mk->getIconFit().scaleType, 1);
    EXPECT_EQ(mk->getIconFit().alignment[1], 0.5);  // the default position
}

TEST_F(HelperTest, FileSpecDictionaries) {
    put(7, "<< /Subtype /text#2Fplain /Params << /Size 12 /CheckSum (abc) >> >>");
    // Its F leads back to the object itself, so the reader has to notice the cycle and give up;
    // the last row expects no file spec from it.
    put(8, "<< /F 8 0 R >>");  // holds itself
    struct Case {
        const char* dictionary;
        int32_t kind;  // -1: none
        const char* name;
    };
    // A usable F is taken first, whether a string or a dictionary nested inside, and UF is used
    // where F is a number. An EF dictionary turns the result into embedded data, but without a
    // file of its own it yields nothing, even though the name "e.txt" is there. Win alone is not
    // read.
    const Case cases[] = {
        {"<< /F (a.txt) >>", KPL::IFileSpec::eFileReference, "a.txt"},
        {"<< /F 3 /UF (b.txt) >>", KPL::IFileSpec::eFileReference, "b.txt"},
        {"<< /F << /F (c.txt) >> >>", KPL::IFileSpec::eFileReference, "c.txt"},
        {"<< /F (d.txt) /EF << /F 7 0 R >> >>", KPL::IFileSpec::eEmbeddedData, "d.txt"},
        {"<< /F (e.txt) /EF << /X 1 >> >>", -1, nullptr},
        {"<< /Win (f.txt) >>", -1, nullptr},
        {"<< /F 8 0 R >>", -1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dictionary);
        shared_ptr<KPL::IFileSpec> spec = helper.createFileSpecFromDict(dict(c.dictionary));
        if (c.kind < 0) {
            EXPECT_FALSE(spec);
            continue;
        }
        ASSERT_TRUE(spec);
        EXPECT_EQ(spec->getKind(), c.kind);
        KPL::KPLSysString name;
        // The two casts exclude each other, so the name comes from whichever kind the row
        // produced.
        if (auto r = KPL::dynamicCast<KPL::IFileSpecAsFileReference>(spec)) r->getFileName(name);
        if (auto e = KPL::dynamicCast<KPL::IFileSpecAsEmbeddedData>(spec)) {
            e->getFileName(name);
            KPL::KPLSysString mime;
            e->getMimeType(mime);
            EXPECT_EQ(std::string(mime.data(), mime.size()), "text#2Fplain");  // the fixture's name is not unescaped
            EXPECT_EQ(e->getSize(), 12u);
        }
        EXPECT_EQ(std::string(name.data(), name.size()), c.name);
    }
    // Warnings pile up over all the rows, so one look after the loop is enough.
    EXPECT_NE(warnings.find("Embedded File spec dict entry missing"), std::string::npos);
}

TEST_F(HelperTest, ActionsAndDestinations) {
    // Destinations need this page registered: its box is what turns their coordinates into DOM
    // units from the top.
    page("[]");  // page 3 0 R, 792 points high
    put(20, "<< /S /URI /URI (x:y) /Next 20 0 R >>");  // a chain back to itself
    // The destination of "loop" is again the name "loop", so following names without remembering
    // them would never end.
    put(21, "<< /D (loop) >>");
    put(30, "<< /Type /Catalog /Names << /Dests << /Names [(chapter1) << /D [3 0 R /Fit] >> (loop) 21 0 R] >> >> >>");
    // Named destinations are found through the document catalog's name tree, so this has to be set
    // before any row that uses a name.
    storage->setCatalog(KPL::dynamicCast<IPDFDictionary>(storage->lookupIndirectObject(IPDFReference::create({30, 0}))));
    struct Case {
        const char* dictionary;
        bool ok;
        int32_t type;  // -1: no target
        const char* warning;
    };
    // Success and a target are separate results: GoToR reports true but gives no target. An XYZ
    // destination with two operands fails, as does a page given as a plain number. One unknown
    // action in a Next chain fails the whole entry, even though its first action was good.
    const Case cases[] = {
        {"<< /A << /S /URI /URI (abc) >> >>", true, KPL::eDOMTargetExternal, nullptr},
        {"<< /A << /S /URI /URI (mailto:a) >> >>", true, KPL::eDOMTargetExternal, nullptr},
        {"<< /A << /S /GoTo /D [3 0 R /XYZ 72 720 0] >> >>", true, KPL::eDOMTargetPageRect, nullptr},
        {"<< /Dest [3 0 R /XYZ 72 720] >>", false, -1, nullptr},
        {"<< /Dest [3 /Fit] >>", false, -1, nullptr},
        {"<< /Dest (chapter1) >>", true, KPL::eDOMTargetPageRect, nullptr},
        {"<< /Dest (loop) >>", false, -1, nullptr},
        {"<< /Dest (nowhere) >>", false, -1, nullptr},
        {"<< /A << /S /GoToR /F (x.pdf) >> >>", true, -1, "GoToR operation unsupported"},
        {"<< /A << /S /Launch /F (doc.pdf) /NewWindow true >> >>", true, KPL::eDOMActionLaunch, nullptr},
        {"<< /A << /S /Launch /F (doc.pdf) /EF << /F << /Type /EmbeddedFile >> >> >> >>", false, -1,
         "Unsupported FileSpec type"},
        {"<< /A << /S /JavaScript >> >>", false, -1, "Unknown action type JavaScript"},
        {"<< /A << /S /URI /URI (a:b) /Next [<< /S /Named /N /NextPage >> << /S /URI /URI (c:d) >>] >> >>", false,
         -1, "Unknown action type Named"},
        {"<< /A 20 0 R >>", true, KPL::eDOMActionArray, nullptr},
        {"<< >>", false, -1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dictionary);
        // Emptied for each row, so a warning from an earlier row cannot satisfy the check.
        warnings.clear();
        shared_ptr<KPL::IDOMTarget> target;
        // "A" is passed even for rows that have only Dest; turning to the destination when there
        // is no action is the helper's own work.
        EXPECT_EQ(helper.createTargetFromEntry(target, dict(c.dictionary), "A"), c.ok);
        EXPECT_EQ(target ? target->getTargetType() : -1, c.type);
        if (c.warning) { EXPECT_NE(warnings.find(c.warning), std::string::npos) << warnings; }
    }

    shared_ptr<KPL::IDOMTarget> t;
    ASSERT_TRUE(helper.createTargetFromEntry(t, dict("<< /A << /S /URI /URI (abc) >> >>"), "A"));
    EXPECT_EQ(KPL::dynamicCast<KPL::IDOMExternalTarget>(t)->getAddress(), "http://abc");
    ASSERT_TRUE(helper.createTargetFromDestination(t, pdf("[3 0 R /XYZ 72 720 0]")));
    auto xyz = KPL::dynamicCast<KPL::IDOMPageRectTarget>(t);
    EXPECT_EQ(xyz->getFitKind(), 1);
    EXPECT_NEAR(xyz->getLeft().value, 96, 1e-9);
    // The top is 792 - 720 = 72 points below the page's upper edge, which is 96 units.
    EXPECT_NEAR(xyz->getTop().value, 96, 1e-9);
    // The target holds the catalog's id for the page object, not the number 3.
    EXPECT_EQ(xyz->getPage(), catalog->findIdForObjectRef(3, 0, false));
    // The rectangle is the whole page. Its bottom, 0 in the file, becomes 792 * 4/3 = 1056 and its
    // top becomes 0, since the y axis is turned over.
    ASSERT_TRUE(helper.createTargetFromDestination(t, pdf("[3 0 R /FitR 0 0 612 792]")));
    auto fitr = KPL::dynamicCast<KPL::IDOMPageRectTarget>(t);
    EXPECT_NEAR(fitr->getLeft().value, 0, 1e-9);
    EXPECT_NEAR(fitr->getBottom().value, 1056, 1e-9);
    EXPECT_NEAR(fitr->getRight().value, 816, 1e-9);
    EXPECT_NEAR(fitr->getTop().value, 0, 1e-9);
    ASSERT_TRUE(helper.createTargetFromDestination(t, pdf("[3 0 R /XYZ null null null]")));
    // A null operand is allowed and leaves the coordinate marked unset, whereas leaving the
    // operand out makes the destination fail.
    EXPECT_TRUE(KPL::dynamicCast<KPL::IDOMPageRectTarget>(t)->getLeft().unset);
    // The cycle ends at the action met again: one URI.
    ASSERT_TRUE(helper.createTargetFromEntry(t, dict("<< /A 20 0 R >>"), "A"));
    EXPECT_EQ(KPL::dynamicCast<KPL::IDOMActionArray>(t)->getActionCount(), 1u);
}

TEST_F(HelperTest, EverySubtypeBecomesItsClass) {
    // Each string is pasted after "/Subtype", so it can bring along the entries its creator
    // insists on, such as L for a line or QuadPoints for a highlight.
    const std::vector<std::pair<std::string, int32_t>> kinds = {
        {"/Text", KPL::eDOMAnnotText},
        {"/Link", KPL::eDOMAnnotLink},
        {"/FreeText", KPL::eDOMAnnotFreeText},
        {"/Line /L [0 0 72 72]", KPL::eDOMAnnotLine},
        {"/Square", KPL::eDOMAnnotSquare},
        {"/Circle", KPL::eDOMAnnotCircle},
        {"/Polygon /Vertices [0 0 10 10 20 0]", KPL::eDOMAnnotPolygon},
        {"/PolyLine /Vertices [0 0 10 10]", KPL::eDOMAnnotPolyLine},
        {"/Highlight /QuadPoints [1 2 3 4 5 6 7 8]", KPL::eDOMAnnotHighlight},
        {"/Underline /QuadPoints [1 2 3 4 5 6 7 8]", KPL::eDOMAnnotUnderline},
        {"/Squiggly /QuadPoints [1 2 3 4 5 6 7 8]", KPL::eDOMAnnotSquiggly},
        {"/StrikeOut /QuadPoints [1 2 3 4 5 6 7 8]", KPL::eDOMAnnotStrikeOut},
        {"/Stamp /Name /Approved", KPL::eDOMAnnotStamp},
        {"/Caret", KPL::eDOMAnnotCaret},
        {"/Ink /InkList [[0 0 10 10]]", KPL::eDOMAnnotInk},
        {"/FileAttachment /FS << /F (a.pdf) >>", KPL::eDOMAnnotFileAttachment},
        {"/RichMedia /RichMediaContent << /Assets << /Names [] >> >>", KPL::eDOMAnnotRichMedia},
        {"/Sound", KPL::eDOMAnnotSound},
        {"/Movie /Movie << /F (m.mov) >>", KPL::eDOMAnnotMovie},
        {"/Widget", KPL::eDOMAnnotWidget},
        {"/Screen", KPL::eDOMAnnotUnsupported},
        {"/PrinterMark", KPL::eDOMAnnotPrinterMark},
        {"/TrapNet", KPL::eDOMAnnotTrapNet},
        {"/Watermark", KPL::eDOMAnnotWatermark},
        {"/3D", KPL::eDOMAnnotUnsupported},
        {"/Redact", KPL::eDOMAnnotRedaction},
    };
    std::string annots = "[";
    for (size_t i = 0; i < kinds.size(); ++i) {
        // Object numbers follow the row index, which lets the loop below check both the order and
        // the reference of each annotation.
        put(int32_t(100 + i), "<< /Subtype " + kinds[i].first + " /Rect [0 0 10 10] >>");
        annots += std::to_string(100 + i) + " 0 R ";
    }
    auto p = page(annots + "]");
    ASSERT_TRUE(helper.addDOMPageAnnotations(p, false, 0));
    auto list = listed(p);
    ASSERT_EQ(list.size(), kinds.size());
    for (size_t i = 0; i < kinds.size(); ++i) {
        SCOPED_TRACE(kinds[i].first);
        EXPECT_EQ(list[i]->getAnnotationType(), kinds[i].second);
        EXPECT_EQ(KPL::annotationVault(list[i].get())->getPdfReference()->getObjectNumber(), int32_t(100 + i));
    }
    // Index 20 is the "/Screen" row: an unsupported kind keeps its subtype name.
    EXPECT_EQ(KPL::dynamicCast<KPL::IDOMAnnotationUnsupported>(list[20])->getSubtypeName(), "Screen");
    // The page and the storage share one manager, so annotations reached from either side are the
    // same objects.
    EXPECT_EQ(p->getAnnotationManager().get(), storage->getPageAnnotationManager(PDFReferenceId{3, 0}).get());
    EXPECT_EQ(p->getAnnotationManager()->getPdfStorage(), storage.get());
    // The link without a target is still made.
    EXPECT_EQ(warnings, "KPL::CDOMMetadataHelper::createAnnotationLink: Cannot create target for link annotation\n");
}

TEST_F(HelperTest, CreatorsReadTheirEntries) {
    auto p = page("[]");
    struct Case {
        const char* dictionary;
        // When false, the helper leaves that annotation out and the call on the page still
        // succeeds.
        bool made;
        std::function<void(const shared_ptr<KPL::IDOMAnnotation>&)> check;
    };
    const double h = 792 * k;
    const Case cases[] = {
        {"<< /Subtype /Square /RD [1 2 3 4] /Rect [0 0 100 100] /IC [0 0 1] >>", true,
         [](const shared_ptr<KPL::IDOMAnnotation>& a) {
             auto s = KPL::dynamicCast<KPL::IDOMAnnotationShape>(a);
             // The four differences are lengths: they are scaled by 4/3 but not turned over, and
             // the fourth one is the bottom.
             EXPECT_NEAR(s->getRectDifferencesValue().bottom, 4 * 4.0 / 3.0, 1e-12);
             EXPECT_TRUE(s->getInteriorColor());
         }},
        {"<< /Subtype /Square /RD [1 2 3] >>", false, nullptr},
        // Differences wider than the rectangle cost that annotation only.
        {"<< /Subtype /Square /RD [90 0 90 0] /Rect [0 0 100 100] >>", false, nullptr},
        {"<< /Subtype /Caret /Sy /P >>", true,
         [](const auto& a) { EXPECT_EQ(KPL::dynamicCast<KPL::IDOMAnnotationCaret>(a)->getSymbol(), 1); }},
        {"<< /Subtype /Caret /Sy 1 >>", false, nullptr},
        {"<< /Subtype /FreeText /CL [10 20 30 40] >>", true,
         [&](const auto& a) {
             auto t = KPL::dynamicCast<KPL::IDOMAnnotationFreeText>(a);
             // Four numbers make two points. The first has y = 20, so it lies 20 * 4/3 above the
             // page's lower edge, which is at 1056.
             ASSERT_EQ(t->getCalloutLineCount(), 2u);
             double v[4];
             t->getCalloutLine(v);
             EXPECT_NEAR(v[1], h - 20 * k, 1e-9);
         }},
        {"<< /Subtype /FreeText /CL [1 2 3 (x)] >>", false, nullptr},
        {"<< /Subtype /Line /L [0 0 72 72] /LE [/None /Circle] /CP /Top /CO [10 -5] >>", true,
         [&](const auto& a) {
             auto l = KPL::dynamicCast<KPL::IDOMAnnotationLine>(a);
             double v[4];
             l->getLinePoints(v);
             // A point at y = 0 ends up at 1056, the bottom of the page.
             EXPECT_NEAR(v[1], h, 1e-9);
             EXPECT_NEAR(v[2], 96, 1e-9);
             EXPECT_EQ(l->getEndLineEnding(), "Circle");
             EXPECT_EQ(l->getCaptionPosition(), 1);
             // The caption offset is a distance and not a position, so it is scaled only and keeps
             // its sign.
             EXPECT_NEAR(l->getCaptionOffsetY(), -5 * 4.0 / 3.0, 1e-12);
         }},
        {"<< /Subtype /Line /L [0 0 72 72] /LE [/Square] >>", false, nullptr},
        {"<< /Subtype /Line >>", false, nullptr},
        {"<< /Subtype /Line /L [0 0 72 72] /CP 5 >>", false, nullptr},
        {"<< /Subtype /Line /L [0 0 72 72] /LLE -1 >>", false, nullptr},
        {"<< /Subtype /Ink /InkList [[0 0 10 10] 5 [1 2 3]] >>", true,
         [](const auto& a) {
             auto ink = KPL::dynamicCast<KPL::IDOMAnnotationInk>(a)->getInkList();
             // Each element of InkList gives a segment, even the 5, which is no array and becomes
             // an empty one. The lone third number of the last stroke is dropped.
             ASSERT_EQ(ink->getNumSegments(), 3u);
             auto points = [&](uint32_t i) {
                 return KPL::dynamicCast<KPL::IDOMPolyLineSegment>(ink->getSegments()[i])->getNumPoints();
             };
             EXPECT_EQ(points(0), 2u);
             EXPECT_EQ(points(1), 0u);
             EXPECT_EQ(points(2), 1u);
         }},
        {"<< /Subtype /Highlight >>", false, nullptr},
        {"<< /Subtype /Highlight /QuadPoints [1 2 3] >>", false, nullptr},
        {"<< /Subtype /Redact /QuadPoints [] >>", true, nullptr},
        {"<< /Subtype /Redact /IC [1 0] >>", false, nullptr},
        {"<< /Subtype /Text /State (Accepted) >>", false, nullptr},
        {"<< /Subtype /Text /Name /Comment >>", true,
         [](const auto& a) { EXPECT_EQ(KPL::dynamicCast<KPL::IDOMAnnotationText>(a)->getIconName(), u"Comment"); }},
        {"<< /Subtype /Polygon /Vertices [5] >>", false, nullptr},
        {"<< /Subtype /Link /H /P /A << /S /URI /URI (a:b) >> >>", true,
         [](const auto& a) {
             auto l = KPL::dynamicCast<KPL::IDOMAnnotationLink>(a);
             EXPECT_EQ(l->getHighlightMode(), 3);
             EXPECT_TRUE(l->getTarget());
         }},
        {"<< /Subtype /Link /QuadPoints [1 2 3 4 5 6 7] >>", false, nullptr},
        {"<< /Subtype /Link >>", true, nullptr},
        {"<< /Subtype /FileAttachment /FS (report.txt) >>", false, nullptr},
        {"<< /Subtype /Sound /Sound << /R 44100 /C 2 /B 16 /E /Signed >> >>", true,
         [](const auto& a) {
             auto s = KPL::dynamicCast<KPL::IDOMAnnotationSound>(a);
             EXPECT_EQ(s->getSamplingRate(), 44100);
             EXPECT_EQ(s->getChannels(), 2);
             // Encodings read as numbers: "Signed" gives 2.
             EXPECT_EQ(s->getEncoding(), 2);
         }},
        {"<< /Subtype /Sound /Sound << /R 44100.0 /E /muLaw /C 0 >> >>", true,
         [](const auto& a) {
             auto s = KPL::dynamicCast<KPL::IDOMAnnotationSound>(a);
             // The rate must be an integer object, so the real 44100.0 counts as missing and gives
             // 0. Zero channels become 1, and the unknown encoding name gives 0.
             EXPECT_EQ(s->getSamplingRate(), 0);
             EXPECT_EQ(s->getChannels(), 1);
             EXPECT_EQ(s->getEncoding(), 0);
         }},
        {"<< /Subtype /RichMedia >>", false, nullptr},
        {"<< /Subtype /RichMedia /RichMediaContent << /Assets << /Names [(VideoPlayer.swf) << /F (a) >> "
         "(SkinOverAllNoFullNoCaption.swf) << /F (b) >> (movie.mp4) << /F (c) >>] >> >> >>",
         true,
         [](const auto& a) {
             auto spec = KPL::dynamicCast<KPL::IFileSpecAsFileReference>(
                 KPL::dynamicCast<KPL::IDOMAnnotationRichMedia>(a)->getMedia());
             ASSERT_TRUE(spec);
             KPL::KPLSysString n;
             spec->getFileName(n);
             // The two player files are passed over by name, so the media is the third asset,
             // whose file is "c", although it comes last.
             EXPECT_EQ(std::string(n.data(), n.size()), "c");
         }},
        {"<< /Subtype /Watermark /FixedPrint << /Matrix [1 0 0 1 72 36] /H 0.5 >> >>", true,
         [](const auto& a) {
             auto w = KPL::dynamicCast<KPL::IDOMAnnotationWatermark>(a);
             EXPECT_TRUE(w->isFixedPrint());
             // The translation of a fixed-print matrix goes the other way from page coordinates:
             // 72 * 3/4 = 54, and 36 becomes -27 with its sign turned.
             EXPECT_NEAR(w->getFixedPrintMatrix()[4], 54, 1e-9);
             EXPECT_NEAR(w->getFixedPrintMatrix()[5], -27, 1e-9);
             EXPECT_EQ(w->getHorizontalTranslation(), 0.5);
         }},
        {"<< /Subtype /Widget /AA << /Fo << /S /URI /URI (a:b) >> >> >>", true,
         [](const auto& a) {
             auto w = KPL::dynamicCast<KPL::IDOMAnnotationWidget>(a);
             // Each trigger has a slot of its own, and "Fo" is slot 4; the others must stay null.
             for (uint32_t i = 0; i < KPL::kDOMWidgetTriggerCount; ++i) EXPECT_EQ(bool(w->getTriggerAction(i)), i == 4);
         }},
        {"<< /Subtype /Square /Border [0 0 3] /C [1 0] /F 4 /AS /Off >>", true,
         [](const auto& a) {
             EXPECT_EQ(a->getBorder()->getWidth(), 3);
             // A colour array of two numbers gives no colour, but unlike a bad interior colour on
             // a redaction it does not cost the annotation.
             EXPECT_FALSE(a->getColor());
             EXPECT_EQ(a->getFlags(), 4u);
             EXPECT_EQ(a->getAppearanceState(), "Off");
         }},
        {"<< /Subtype /Square /Border [0 0 3] /BS << /W 2 >> >>", true,
         [](const auto& a) { EXPECT_EQ(a->getBorder()->getWidth(), 2); }},
        // A link's creator reads no "BS"; the common part does.
        {"<< /Subtype /Link /Border [0 0 3] /BS << /W 0 >> >>", true,
         [](const auto& a) { EXPECT_EQ(a->getBorder()->getWidth(), 0); }},
        {"<< /Subtype /Link /Border [0 0 3] >>", true,
         [](const auto& a) { EXPECT_EQ(a->getBorder()->getWidth(), 3); }},
    };
    int n = 200;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dictionary);
        std::string text(c.dictionary);
        // Rows that do not care about the rectangle get one written in just before the closing
        // ">>", since a missing Rect would have the annotation refused for the wrong reason.
        if (text.find("/Rect") == std::string::npos) text.insert(text.size() - 2, " /Rect [0 0 10 10] ");
        put(n, text);
        // Each row has its own page, numbered 1000 above its annotation, so no row sees the
        // annotations of another.
        auto one = page("[" + std::to_string(n) + " 0 R]", {0, 0, 612, 792}, n + 1000);
        ++n;
        ASSERT_TRUE(helper.addDOMPageAnnotations(one, false, 0));
        auto list = listed(one);
        ASSERT_EQ(list.size(), c.made ? 1u : 0u);
        if (c.made && c.check) c.check(list[0]);
    }
}

TEST_F(HelperTest, ThePage) {
    // Forms 5 and 6 are put in the catalog for the widget's states; 9 is left out on purpose.
    form(5);
    form(6);
    put(10, "<< /Subtype /Popup /Rect [0 0 100 100] /Open true >>");
    put(11, "<< /Subtype /Text /Rect [10 10 20 20] /Popup 10 0 R /T (me) /CA 0.5 /RT /Group >>");
    put(12, "<< /Subtype /Text /Rect [10 10 20 20] /IRT 11 0 R >>");
    put(13, "<< /Subtype /Widget /Rect [0 0 20 20] /AS /Off /AP << /N << /On 5 0 R /Off 6 0 R >> /D 9 0 R >> >>");
    put(14, "<< /Subtype /Square /Rect [1 2 3] >>");
    put(15, "<< /Subtype /Text /Rect [0 0 5 5] /IRT 10 0 R >>");
    // The popup, the square with a bad Rect and the missing 99 are not listed, so the list holds
    // 11, 12, the stamp, 13 and 15 at indices 0 to 4.
    auto p = page("[10 0 R 11 0 R 12 0 R << /Subtype /Stamp /Rect [0 0 1 1] >> 13 0 R 14 0 R 15 0 R 99 0 R]");
    ASSERT_TRUE(helper.addDOMPageAnnotations(p, false, 0));
    auto list = listed(p);
    ASSERT_EQ(list.size(), 5u);  // no popup, no bad Rect, nothing for the missing object
    EXPECT_NE(warnings.find("Invalid annotation /Rect dictionary entry"), std::string::npos) << warnings;
    EXPECT_NE(warnings.find("Invalid annotation (common part)"), std::string::npos) << warnings;

    // The popup stood before its markup and still belongs to it.
    auto note = KPL::dynamicCast<KPL::IDOMAnnotationMarkup>(list[0]);
    EXPECT_EQ(note->getTitle(), u"me");
    EXPECT_EQ(note->getOpacity(), 0.5);
    // An RT of "Group" reads as 1.
    EXPECT_EQ(note->getReplyType(), 1);
    auto popup = KPL::annotationVault(note.get())->getVaultPopup();
    ASSERT_TRUE(popup);
    EXPECT_TRUE(popup->isOpen());
    // The link runs both ways: the note holds the popup and the popup points back at the note.
    EXPECT_EQ(popup->getParent(), note.get());
    EXPECT_EQ(KPL::annotationVault(popup.get())->getPdfReference()->getObjectNumber(), 10);
    // The reply is resolved; a reply to the popup is not.
    auto reply = KPL::dynamicCast<KPL::IDOMAnnotationMarkup>(list[1]);
    EXPECT_EQ(reply->getInReplyTo().get(), note.get());
    EXPECT_FALSE(reply->hasPopup());
    EXPECT_FALSE(KPL::dynamicCast<KPL::IDOMAnnotationMarkup>(list[4])->getInReplyTo());
    // A direct dictionary has an unset reference of its own.
    EXPECT_EQ(KPL::annotationVault(list[2].get())->getPdfReference()->getObjectNumber(), -1);
    // Appearances through the catalog; object 9 it does not know.
    auto widget = list[3];
    auto m = widget->getAppearanceManager();
    // The normal appearance has two states, "On" and "Off". The down appearance names only object
    // 9, so it stays empty.
    EXPECT_EQ(m->getAppearanceCount(0), 2u);
    EXPECT_EQ(m->getAppearanceCount(2), 0u);
    auto off = widget->getAppearance(0, "");
    ASSERT_TRUE(off);
    // AS is "Off", so that state's form, object 6, is the current one; asking for "On" by name
    // gives object 5.
    EXPECT_EQ(off->getObjectNumber(), 6);
    EXPECT_EQ(widget->getAppearance(0, "On")->getObjectNumber(), 5);

    // A second call leaves the page alone.
    EXPECT_TRUE(helper.addDOMPageAnnotations(p, false, 0));
    EXPECT_EQ(listed(p).size(), 5u);
    // Appending from index 7 adds what follows only.
    put(99, "<< /Subtype /Text /Rect [0 0 5 5] /IRT 11 0 R >>");
    // The index counts entries of Annots, not annotations made: 99 0 R stands at position 7
    // although only five annotations were listed. The object exists by now, so it is read this
    // time.
    ASSERT_TRUE(helper.addDOMPageAnnotations(p, true, 7));
    list = listed(p);
    ASSERT_EQ(list.size(), 6u);
    // The new reply finds its target among the annotations of the first call, so resolving replies
    // must also look at what the page already has.
    EXPECT_EQ(KPL::dynamicCast<KPL::IDOMAnnotationMarkup>(list[5])->getInReplyTo().get(), note.get());
}

TEST_F(HelperTest, RepliesInACircleAreLeftUnresolved) {
    put(40, "<< /Subtype /Text /Rect [0 0 5 5] /IRT 40 0 R >>");
    put(41, "<< /Subtype /Text /Rect [0 0 5 5] /IRT 42 0 R >>");
    put(42, "<< /Subtype /Text /Rect [0 0 5 5] /IRT 41 0 R >>");
    auto p = page("[40 0 R 41 0 R 42 0 R]");
    ASSERT_TRUE(helper.addDOMPageAnnotations(p, false, 0));
    auto list = listed(p);
    ASSERT_EQ(list.size(), 3u);
    auto reply = [&](size_t i) { return KPL::dynamicCast<KPL::IDOMAnnotationMarkup>(list[i])->getInReplyTo().get(); };
    // Object 40 replies to itself and is left without a link.
    EXPECT_FALSE(reply(0));
    // 41 is resolved first and gets its link to 42; the link back from 42 is then refused, so
    // following replies always comes to an end.
    EXPECT_EQ(reply(1), list[2].get());
    EXPECT_FALSE(reply(2));  // would close the circle
}

TEST_F(HelperTest, PagesWithoutAnnotsOrRecord) {
    // No Annots still gives the page a manager, only an empty one.
    auto empty = page("null");
    ASSERT_TRUE(helper.addDOMPageAnnotations(empty, false, 0));
    ASSERT_TRUE(empty->getAnnotationManager());
    EXPECT_EQ(empty->getAnnotationManager()->getAnnotationCount(), 0u);
    auto stranger = KPL::IDOMFixedPage::create(f(), 100, 100);
    // The reference 77 has no registered record, so the call fails and the page gets no manager.
    // The page in the last line fails too, having no source reference at all.
    stranger->setSourceReference(IPDFReference::create(PDFReferenceId{77, 0}), nullptr);
    EXPECT_FALSE(helper.addDOMPageAnnotations(stranger, false, 0));
    EXPECT_FALSE(stranger->getAnnotationManager());
    EXPECT_FALSE(helper.addDOMPageAnnotations(KPL::IDOMFixedPage::create(f(), 100, 100), false, 0));
}

TEST_F(HelperTest, EditsOfABoundPageGoBackIntoItsDictionaries) {
    struct Case {
        const char* what;
        KPL::RectTmpl<double> media;
        const char* squareRect;
    } cases[] = {
        {"a box at the origin", {0, 0, 612, 792}, "[72 72 144 144]"},
        {"a box away from the origin", {100, 50, 612, 792}, "[172 122 244 194]"},
    };
    // The second rectangle is the first moved by (100, 50), the origin of its box, so both rounds
    // put the square at the same place on the DOM page. All four objects are parsed afresh each
    // round, so edits do not carry over.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // StructParent, OC and XMine are entries the DOM annotation has no place for; an edit must
        // update the dictionary and not rebuild it without them.
        put(20, std::string("<< /Subtype /Square /Rect ") + c.squareRect + " /StructParent 4 /OC 30 0 R /XMine 1 >>");
        put(21, "<< /Subtype /Highlight /Rect [0 0 100 20] /QuadPoints [0 20 100 20 0 0 100 0] /Popup 22 0 R >>");
        put(22, "<< /Subtype /Popup /Rect [0 0 100 100] /Parent 21 0 R >>");
        put(23, "<< /Subtype /Link /Rect [0 0 10 10] /Dest [3 0 R /Fit] /StructParent 5 >>");
        auto p = page("[20 0 R 21 0 R 22 0 R 23 0 R]", c.media);
        storage->pushIdPair(200, 0);
        ASSERT_TRUE(helper.addDOMPageAnnotations(p, false, 0));
        auto list = listed(p);
        // Annots has four entries, but the popup belongs to the highlight: the list is the square,
        // the highlight and the link.
        ASSERT_EQ(list.size(), 3u);
        auto object = [&](int n) { return KPL::dynamicCast<IPDFDictionary>(storage->lookupIndirectObject(IPDFReference::create({n, 0}))); };
        // Looks the object up again on each call, so it sees the dictionary as it stands after an
        // edit. Values are rounded to three decimals to hide the noise of converting by 4/3 and
        // back; a missing key gives an empty list.
        auto numbers = [&](int n, const char* key) {
            std::vector<double> out;
            auto a = KPL::dynamicCast<IPDFArray>(object(n)->get(key));
            for (uint32_t i = 0; a && i < a->getSize(); ++i) {
                double v = 0;
                a->get(i)->getDouble(v);
                out.push_back(std::round(v * 1000) / 1000);
            }
            return out;
        };
        const std::vector<double> rect = numbers(20, "Rect");

        // A square's colour: the dictionary follows, keeps what the DOM does not model and its place.
        list[0]->setColor(KPL::IDOMColor::createWith3Components(f(), KPL::IDOMColorSpaceDeviceRGB::create(f()), 1, 0, 0, 1));
        // The first number given with the colour above is its alpha, so the components are 0, 0, 1
        // and only those are written.
        EXPECT_EQ(numbers(20, "C"), (std::vector<double>{0, 0, 1}));
        // The rectangle was converted to DOM units on reading, and an edit elsewhere must not let
        // it drift.
        EXPECT_EQ(numbers(20, "Rect"), rect);
        ASSERT_TRUE(object(20)->get("StructParent"));
        ASSERT_TRUE(object(20)->get("OC"));
        ASSERT_TRUE(object(20)->get("XMine"));
        EXPECT_TRUE(storage->getModified().count(PDFReferenceId{20, 0}));

        // A highlight's quadrilaterals, its popup kept.
        const double quad[8] = {0, 0, 96, 0, 0, 24, 96, 24};
        ASSERT_TRUE(KPL::dynamicCast<KPL::IDOMAnnotationTextMarkup>(list[1])->setQuadPoints(1, quad));
        const double x0 = c.media.x, top = c.media.y + c.media.height;
        // Going back, the box's origin is added and y is turned over. In the second round x0 is
        // 100 and the top is 50 + 792 = 842, so the lower points are at 824.
        EXPECT_EQ(numbers(21, "QuadPoints"), (std::vector<double>{x0, top, x0 + 72, top, x0, top - 18, x0 + 72, top - 18}));
        ASSERT_TRUE(object(21)->get("Popup"));
        EXPECT_TRUE(storage->getModified().count(PDFReferenceId{21, 0}));

        // A link's target replaces its destination.
        auto uri = KPL::createInstance<KPL::IDOMExternalTarget>(f(), KPL::DOMClassID::CDOMExternalTarget);
        uri->setAddress("http://example.org/");
        KPL::dynamicCast<KPL::IDOMAnnotationLink>(list[2])->setTarget(uri);
        auto action = KPL::dynamicCast<IPDFDictionary>(object(23)->get("A"));
        ASSERT_TRUE(action);
        // A link has either an action or a destination, so the old Dest must go when A is written.
        EXPECT_FALSE(object(23)->get("Dest"));
        ASSERT_TRUE(object(23)->get("StructParent"));

        // Removing the highlight takes its popup out of Annots too.
        ASSERT_TRUE(p->getAnnotationManager()->removeAnnotation(list[1]));
        auto annots = storage->getPageAnnotsArray(PDFReferenceId{3, 0});
        // Four entries become two: the highlight 21 and its popup 22 both leave, and the order of
        // the rest is kept.
        ASSERT_EQ(annots->getSize(), 2u);
        EXPECT_EQ(KPL::dynamicCast<IPDFReference>(annots->get(0))->getObjectNumber(), 20);
        EXPECT_EQ(KPL::dynamicCast<IPDFReference>(annots->get(1))->getObjectNumber(), 23);
    }
}

}  // namespace
}  // namespace TulnOrvo::test
