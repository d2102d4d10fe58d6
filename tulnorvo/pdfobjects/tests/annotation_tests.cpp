// Annotation objects made from generated dictionaries: the rectangle, the
// class of each subtype, the common entries and their defaults, appearances,
// copies, the kinds' geometry read and written back for a page, the markup
// and kind entries, setters and the quarter turn.
#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

#include "annotationsimpl.h"
#include "domclassids.h"
#include "domcolorspace.h"
#include "interactivesupport.h"
#include "dombrush.h"
#include "domdump.h"
#include "domgroup.h"
#include "dompath.h"
#include "kpltime.h"

namespace interactivetest {
namespace {

using namespace TulnOrvo;
using KPL::RectTmpl;

// PDFRect puts top before right, so this box is 612 wide and 792 high in PDF points. At user unit
// 1 one point is 96/72 DOM units, and DOM y runs down from the top edge. A PDF point at y = 792
// therefore has DOM y 0, and one at y = 0 has DOM y 1056.
const PDFRect kLetter{0, 0, 792, 612};  // left, bottom, top, right

// As a default argument of make this runs anew on each call that names no catalog, so annotations
// made that way share no catalog objects. Tests that need forms behind their references pass a
// filled catalog instead.
KPL::shared_ptr<KPL::IDOMCatalog> newCatalog() {
    return KPL::createInstance<KPL::IDOMCatalog>(factory(), KPL::DOMClassID::CDOMCatalog);
}

// Wraps the dictionary in a store and reads an annotation from it with the arguments
// createFromStore takes. Failures come out as thrown IKPLError, which callers catch with errorOf
// when they expect one.
KPL::shared_ptr<IAnnotation> make(const Dict& d, const PDFRect& box = kLetter, float u = 1,
                                  const KPL::shared_ptr<KPL::IDOMCatalog>& catalog = newCatalog(),
                                  KPL::shared_ptr<CObjectStore>* storeOut = nullptr) {
    auto store = storeOf(d);
    // Handed out before the annotation is read, so the caller holds the store even when
    // createFromStore throws. It is the same store the annotation works on, which lets a test
    // watch its root and dirty mark.
    if (storeOut) *storeOut = store;
    return IAnnotation::createFromStore(root(), catalog, store, box, u);
}

// Builds the smallest dictionary that reads as an annotation, plus the given entries. Subtype is
// put last and so wins over one among the entries, while Rect is filled in only when the entries
// brought none. The default Rect is 72 by 36 points, which gives 96 by 48 DOM units at user unit
// 1.
Dict annot(const char* subtype, std::initializer_list<std::pair<const char*, Obj>> more = {}) {
    Dict d = D(more);
    d->put("Subtype", N(subtype));
    if (!d->get("Rect")) d->put("Rect", A({I(72), I(72), I(144), I(108)}));
    return d;
}

// Turns a call into its error code, with 0 standing for a call that returned. Exceptions of other
// types are not caught here and fail the test on their own.
int errorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const KPL::IKPLError& e) {
        return e.getErrorCode();
    }
    return 0;
}

// The conversion multiplies by 96/72, which has no exact binary form, so results are compared
// within 1e-9 rather than for equality.
void expectRect(const RectTmpl<double>& r, double x, double y, double w, double h) {
    EXPECT_NEAR(r.x, x, 1e-9);
    EXPECT_NEAR(r.y, y, 1e-9);
    EXPECT_NEAR(r.width, w, 1e-9);
    EXPECT_NEAR(r.height, h, 1e-9);
}

// Rect goes from PDF space to DOM space through the page box. For [72 72 144 108] on kLetter: x =
// 72 * 96/72 = 96, y = (792 - 108) * 96/72 = 912, width = 72 * 96/72 = 96, height = 36 * 96/72 =
// 48. User unit 2 doubles the four numbers. Swapped corners, in Rect or in the box, must give the
// same rectangle.
TEST(Annotation, RectangleCases) {
    struct Case {
        const char* name;
        Obj rect;  // null: no Rect
        PDFRect box;
        float unit;
        int error;
        RectTmpl<double> expected;
    };
    // Two errors are told apart. A Rect that is missing or no array is an invalid annotation with
    // a text, while an array of the wrong length or with an element that is no number is the
    // undefined error.
    const Case cases[] = {
        {"page-box example", A({I(72), I(72), I(144), I(108)}), kLetter, 1, 0, {96, 912, 96, 48}},
        {"corners swapped", A({I(144), I(108), I(72), I(72)}), kLetter, 1, 0, {96, 912, 96, 48}},
        {"box given backwards", A({I(72), I(72), I(144), I(108)}), PDFRect{612, 792, 0, 0}, 1, 0, {96, 912, 96, 48}},
        {"user unit 2", A({I(72), I(72), I(144), I(108)}), kLetter, 2, 0, {192, 1824, 192, 96}},
        {"indirect number", A({ref(9), I(72), I(144), I(108)}), kLetter, 1, 0, {96, 912, 96, 48}},
        {"three numbers", A({I(1), I(2), I(3)}), kLetter, 1, KPL::KPL_ERR_UNDEFINED, {}},
        {"five numbers", A({I(1), I(2), I(3), I(4), I(5)}), kLetter, 1, KPL::KPL_ERR_UNDEFINED, {}},
        {"a name among them", A({I(1), I(2), N("x"), I(4)}), kLetter, 1, KPL::KPL_ERR_UNDEFINED, {}},
        {"not an array", I(4), kLetter, 1, KPL::KPL_ERR_INVALID_ANNOTATION, {}},
        {"none", nullptr, kLetter, 1, KPL::KPL_ERR_INVALID_ANNOTATION, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Dict d = D({{"Subtype", N("Square")}});
        if (c.rect) d->put("Rect", c.rect);
        auto store = storeOf(d);
        // Object 9 holds the number 72, so the row with ref(9) must give the rectangle of the row
        // with a direct 72. In the other rows the object lies unused in the store.
        putObject(store, 9, I(72));
        // Declared outside the try block so that it stays null after an error. The rectangle is
        // then compared only for rows that produced an annotation.
        KPL::shared_ptr<IAnnotation> a;
        try {
            a = IAnnotation::createFromStore(root(), newCatalog(), store, c.box, c.unit);
            // Reached only when nothing was thrown, so a row that expects an error fails here if
            // the annotation was created after all.
            EXPECT_EQ(c.error, 0);
        } catch (const KPL::IKPLError& e) {
            EXPECT_EQ(e.getErrorCode(), c.error);
            if (c.error == KPL::KPL_ERR_INVALID_ANNOTATION) {
                // The text is the parameter the code's "%1" shows.
                EXPECT_EQ(std::string(KPL::toUTF8SysString(e.getParameter(0))), "Annotation has no Rect entry");
                EXPECT_EQ(std::string(KPL::toUTF8SysString(e.getDescription())),
                          "An invalid annotation was found: (Annotation has no Rect entry)");
            }
        }
        if (a) expectRect(a->getRect(), c.expected.x, c.expected.y, c.expected.width, c.expected.height);
    }
    EXPECT_EQ(errorOf([] { IAnnotation::createFromStore(root(), nullptr, storeOf(annot("Text")), kLetter, 1); }),
              KPL::KPL_ERR_BAD_ARGUMENTS);
    EXPECT_EQ(errorOf([] { IAnnotation::createFromStore(nullptr, newCatalog(), storeOf(annot("Text")), kLetter, 1); }),
              KPL::KPL_ERR_BAD_ARGUMENTS);
    // Subtype must be present and must be a name. Without it, or with the string (Text) in its
    // place, reading fails although Rect is fine.
    EXPECT_EQ(errorOf([] { make(D({{"Rect", A({I(0), I(0), I(1), I(1)})}})); }), KPL::KPL_ERR_UNDEFINED);
    EXPECT_EQ(errorOf([] { make(D({{"Subtype", S("Text")}, {"Rect", A({I(0), I(0), I(1), I(1)})}})); }),
              KPL::KPL_ERR_UNDEFINED);
}

// Asks for an interface through dynamic_cast, so it answers for the real class behind the pointer
// and gives false for a null annotation as well as for a class lacking the interface.
template <class I>
bool is(const KPL::shared_ptr<IAnnotation>& a) {
    return dynamic_cast<I*>(a.get()) != nullptr;
}

// The Subtype name decides both the type number and the class that is made. Names are matched by
// case, so "text" is as unknown as "Banner"; an unknown name is no error but gives type eATUnknown
// and a class without the markup interface.
TEST(Annotation, EverySubtypeToItsClass) {
    using Check = bool (*)(const KPL::shared_ptr<IAnnotation>&);
    struct Case {
        const char* subtype;
        IAnnotation::eAnnotationType type;
        Check kind;
    };
    // Where a kind has an interface of its own the check asks for it. For the others it can only
    // ask whether the markup entries are offered, so those rows pin down the split between markup
    // and plain annotations.
    const Case cases[] = {
        {"3D", IAnnotation::eAT3D, [](auto& a) { return !is<IMarkupAnnotation>(a); }},
        {"Caret", IAnnotation::eATCaret, is<ICaretAnnotation>},
        {"Circle", IAnnotation::eATCircle, is<IShapeAnnotation>},
        {"FileAttachment", IAnnotation::eATFileAttachment,
         [](auto& a) { return is<IMarkupAnnotation>(a) && !is<ITextAnnotation>(a); }},
        {"FreeText", IAnnotation::eATFreeText, is<IFreeTextAnnotation>},
        {"Highlight", IAnnotation::eATHighlight, is<ITextMarkupAnnotation>},
        {"Ink", IAnnotation::eATInk, is<IInkAnnotation>},
        {"Line", IAnnotation::eATLine, is<ILineAnnotation>},
        {"Link", IAnnotation::eATLink, is<ILinkAnnotation>},
        {"Movie", IAnnotation::eATMovie, [](auto& a) { return !is<IMarkupAnnotation>(a); }},
        {"Polygon", IAnnotation::eATPolygon, is<IPolyAnnotation>},
        {"PolyLine", IAnnotation::eATPolyLine, is<IPolyAnnotation>},
        {"Popup", IAnnotation::eATPopup, is<IPopupAnnotation>},
        {"PrinterMark", IAnnotation::eATPrinterMark, [](auto& a) { return !is<IMarkupAnnotation>(a); }},
        {"Projection", IAnnotation::eATProjection, is<IMarkupAnnotation>},
        {"Redact", IAnnotation::eATRedact, is<IRedactionAnnotation>},
        {"RichMedia", IAnnotation::eATRichMedia, [](auto& a) { return !is<IMarkupAnnotation>(a); }},
        {"Screen", IAnnotation::eATScreen, [](auto& a) { return !is<IMarkupAnnotation>(a); }},
        {"Sound", IAnnotation::eATSound, is<ISoundAnnotation>},
        {"Square", IAnnotation::eATSquare, is<IShapeAnnotation>},
        {"Squiggly", IAnnotation::eATSquiggly, is<ITextMarkupAnnotation>},
        {"Stamp", IAnnotation::eATStamp, is<IStampAnnotation>},
        {"StrikeOut", IAnnotation::eATStrikeOut, is<ITextMarkupAnnotation>},
        {"Text", IAnnotation::eATText, is<ITextAnnotation>},
        {"TrapNet", IAnnotation::eATTrapNet, [](auto& a) { return !is<IMarkupAnnotation>(a); }},
        {"Underline", IAnnotation::eATUnderline, is<ITextMarkupAnnotation>},
        {"Watermark", IAnnotation::eATWatermark, [](auto& a) { return !is<IMarkupAnnotation>(a); }},
        {"Widget", IAnnotation::eATWidget, [](auto& a) { return !is<IMarkupAnnotation>(a); }},
        {"text", IAnnotation::eATUnknown, [](auto& a) { return !is<IMarkupAnnotation>(a); }},
        {"Banner", IAnnotation::eATUnknown, [](auto& a) { return !is<IMarkupAnnotation>(a); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.subtype);
        Dict d = annot(c.subtype);
        // A Line without its L entry is refused on reading, so this one kind needs an extra entry
        // before its class can be looked at.
        if (std::string_view(c.subtype) == "Line") d->put("L", A({I(0), I(0), I(1), I(1)}));
        KPL::shared_ptr<IAnnotation> a = make(d);
        EXPECT_EQ(a->getType(), c.type);
        EXPECT_TRUE(c.kind(a));
        // Holds for the unknown subtypes too: the tests below reach the store, StructParent and AF
        // through this interface without first asking for the kind.
        EXPECT_TRUE(is<IAnnotationPrivate>(a));
    }
}

// Sound streams: the rate R rounded, C and B taken when integers of 1 or
// more, E by name. The audio file writes them into the WAVE header it puts
// before the samples; an encoding of no known name gives the samples alone.
TEST(Annotation, SoundsLoadFromTheirStreams) {
    // Static, so the lambda below can name it without capturing it and the bytes outlive the
    // streams made over them. The length 8 is passed explicitly wherever the samples are used,
    // which leaves the literal's closing zero byte out.
    static const char kSamples[] = "\x01\x02\x03\x04\x05\x06\x07\x08";
    // A stream takes entries like a dictionary, so the sound parameters are put on the stream
    // object itself. The data comes first because the stream is created around it.
    auto soundStream = [](std::initializer_list<std::pair<const char*, Obj>> entries) {
        auto data = KPL::IInputStream::createFromMemory(factory(), kSamples, 8, true, false);
        auto s = TulnOrvo::IPDFStream::create(factory(), data, 0);
        for (const auto& [k, v] : entries) s->put(k, v);
        return s;
    };
    // Collects the whole audio file. The loop ends at a read of 0 or a negative count, and the
    // count is passed to append so that zero bytes inside the header do not cut the text short.
    auto bytesOf = [](const KPL::shared_ptr<KPL::IDOMAudioFile>& audio) {
        std::string out;
        KPL::shared_ptr<KPL::IInputStream> in = audio->getStream();
        in->open();
        char buf[256];
        for (int32_t n; (n = in->read(buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
        in->close();
        return out;
    };
    // WAVE numbers are little-endian. Each char goes through uint8_t first, since a signed char of
    // 0x80 or more would otherwise spread ones over the upper bits. The bytes 40 1F give 0x1F40 =
    // 8000.
    auto u16 = [](const std::string& b, size_t at) { return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8; };
    // Joins two 16-bit halves with the low half first. A rate of 8000 is stored as 40 1F 00 00 and
    // gives 0x1F40 | 0 << 16.
    auto u32 = [&](const std::string& b, size_t at) { return u16(b, at) | u16(b, at + 2) << 16; };
    // Only R is needed; C and B fall back to one channel and 8 bits. The rate 22050.5 rounds up to
    // 22051. A C given as the real 2.0 is passed over without an error, so that row ends with one
    // channel. Format 1 serves both the unsigned and the signed rows.
    struct Case {
        const char* name;
        std::initializer_list<std::pair<const char*, Obj>> entries;
        uint32_t waveFormat;  // 0: no header
        uint32_t rate, channels, bits;
    } cases[] = {
        {"defaults", {{"R", I(8000)}}, 1, 8000, 1, 8},
        {"a real rate rounds", {{"R", R(22050.5)}, {"C", I(2)}, {"B", I(16)}}, 1, 22051, 2, 16},
        {"signed samples", {{"R", I(11025)}, {"E", N("Signed")}}, 1, 11025, 1, 8},
        {"mu-law", {{"R", I(8000)}, {"E", N("muLaw")}}, 7, 8000, 1, 8},
        {"A-law", {{"R", I(8000)}, {"E", N("ALaw")}}, 6, 8000, 1, 8},
        {"a real channel count is not taken", {{"R", I(8000)}, {"C", R(2)}}, 1, 8000, 1, 8},
        {"an unknown encoding", {{"R", I(8000)}, {"E", N("Opus")}}, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto a = KPL::dynamicCast<ISoundAnnotation>(make(annot("Sound", {{"Sound", soundStream(c.entries)}})));
        ASSERT_TRUE(a);
        KPL::shared_ptr<KPL::IDOMAudioFile> audio = a->getSound();
        ASSERT_TRUE(audio);
        EXPECT_NE(a->getSound().get(), audio.get());  // a copy each call
        // The DOM audio class, under the identifier it is made by.
        const KPL::CClassID audioClass{0x50F160CA, 0xA6FF41C8, 0xABF99EC0, 0xAFAC3702};
        EXPECT_TRUE(audio->getClassID() == audioClass);
        const std::string b = bytesOf(audio);
        // Without a known encoding there is no format to put in a header, so the file is exactly
        // the eight sample bytes and the header checks below must be skipped.
        if (c.waveFormat == 0) {
            EXPECT_EQ(b, std::string(kSamples, 8));
            continue;
        }
        // The smallest WAVE header has 44 bytes: 12 for RIFF and WAVE, 24 for the format chunk and
        // 8 for the head of the data chunk. Asserted first because the offsets read below would
        // run past a shorter string.
        ASSERT_GE(b.size(), 44u);
        EXPECT_EQ(b.substr(0, 4), "RIFF");
        // Counted from the start of the file, the format tag is at 20, the channel count at 22,
        // the sample rate at 24 and the bits per sample at 34.
        EXPECT_EQ(u16(b, 20), c.waveFormat);
        EXPECT_EQ(u16(b, 22), c.channels);
        EXPECT_EQ(u32(b, 24), c.rate);
        EXPECT_EQ(u16(b, 34), c.bits);
        // A copy of the annotation keeps the loaded sound.
        auto copy = KPL::dynamicCast<ISoundAnnotation>(a->clone());
        ASSERT_TRUE(copy);
        ASSERT_TRUE(copy->getSound());
    }
    // No R, or a channel count of 0: error 2 once, then nothing.
    for (auto entries : {std::initializer_list<std::pair<const char*, Obj>>{{"C", I(1)}},
                         std::initializer_list<std::pair<const char*, Obj>>{{"R", I(8000)}, {"C", I(0)}}}) {
        auto a = KPL::dynamicCast<ISoundAnnotation>(make(annot("Sound", {{"Sound", soundStream(entries)}})));
        ASSERT_TRUE(a);
        // The order of the two calls matters: the first reports the bad entries, and the second
        // must return null quietly, so a caller that asks again does not get the same error twice.
        EXPECT_EQ(errorOf([&] { a->getSound(); }), KPL::KPL_ERR_UNDEFINED);
        EXPECT_FALSE(a->getSound());
    }
    // A Sound that is a plain dictionary holds no samples.
    auto plain = KPL::dynamicCast<ISoundAnnotation>(make(annot("Sound", {{"Sound", D({{"R", I(8000)}})}})));
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->getSound());
}

// The number of elements picks the colour space: 1 gray, 3 RGB, 4 CMYK. Other counts, an element
// that is no number, or a C that is no array give a null colour instead of an error, so a damaged
// C does not keep the annotation from being read.
TEST(Annotation, ColourByElementCount) {
    struct Case {
        Obj c;
        int32_t space;  // -1: null colour
        std::vector<float> components;
    };
    const Case cases[] = {
        {A({}), -1, {}},
        {A({R(0.5)}), KPL::eDOMColorSpaceDeviceGray, {0.5f}},
        {A({I(0), I(1)}), -1, {}},
        {A({I(1), R(0.5), I(0)}), KPL::eDOMColorSpaceDeviceRGB, {1, 0.5f, 0}},
        {A({I(0), I(0), I(0), I(1)}), KPL::eDOMColorSpaceDeviceCMYK, {0, 0, 0, 1}},
        {A({I(0), I(0), I(0), I(1), I(0)}), -1, {}},
        {A({I(0), N("x"), I(0)}), -1, {}},
        {ref(9), -1, {}},  // looked up directly
        {N("Red"), -1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(text(c.c));
        KPL::shared_ptr<IAnnotation> a = make(annot("Text", {{"C", c.c}}));
        KPL::shared_ptr<KPL::IDOMColor> color = a->getColor();
        if (c.space < 0) {
            EXPECT_FALSE(color);
            continue;
        }
        ASSERT_TRUE(color);
        EXPECT_EQ(color->getColorSpace()->getColorSpaceType(), c.space);
        // The components keep the order of the array. For [1 0.5 0] component 0 is 1, component 1
        // is 0.5 and component 2 is 0. The space was compared first, so the index stays within its
        // component count.
        for (size_t i = 0; i < c.components.size(); ++i) EXPECT_FLOAT_EQ(color->getComponent(uint8_t(i)), c.components[i]);
    }
}

// Three annotations cover the common entries: none present, present with an unusable value, and
// present with a good one. Missing entries read as 0, -1, an empty text or null, so StructParent 0
// stays distinct from no StructParent.
TEST(Annotation, CommonEntryDefaults) {
    KPL::shared_ptr<IAnnotation> plain = make(annot("Text"));
    auto priv = KPL::dynamicCast<IAnnotationPrivate>(plain);
    EXPECT_EQ(plain->getFlags(), 0u);
    EXPECT_EQ(priv->getStructParent(), -1);
    EXPECT_EQ(std::string(plain->getAppearanceState()), "");
    EXPECT_FALSE(plain->getModifiedDate());
    EXPECT_EQ(std::string(plain->getContents()), "");
    EXPECT_FALSE(priv->getAssociatedFiles());
    EXPECT_FALSE(plain->getColor());

    // F must be an integer: the real 4.0 is passed over and the flags stay 0. A date text that
    // cannot be parsed gives a null date, not an error.
    KPL::shared_ptr<IAnnotation> real = make(annot("Text", {{"F", R(4)}, {"M", S("not a date")}}));
    EXPECT_EQ(real->getFlags(), 0u);
    EXPECT_FALSE(real->getModifiedDate());

    KPL::shared_ptr<IAnnotation> full = make(annot("Text", {{"F", I(20)},
                                                             {"StructParent", I(3)},
                                                             {"AS", N("On")},
                                                             {"M", S("D:20240102030405Z")},
                                                             {"Contents", S("hello")},
                                                             {"AF", A({I(1)})}}));
    EXPECT_EQ(full->getFlags(), 20u);
    EXPECT_EQ(KPL::dynamicCast<IAnnotationPrivate>(full)->getStructParent(), 3);
    EXPECT_EQ(std::string(full->getAppearanceState()), "On");
    ASSERT_TRUE(full->getModifiedDate());
    EXPECT_EQ(full->getModifiedDate()->getYear(), 2024);
    EXPECT_EQ(std::string(full->getContents()), "hello");
    EXPECT_TRUE(KPL::dynamicCast<IAnnotationPrivate>(full)->getAssociatedFiles());
}

// A catalog holding a form for each object number.
KPL::shared_ptr<KPL::IDOMCatalog> catalogWithForms(std::initializer_list<int32_t> numbers) {
    // Stands in for the drawn contents of appearance streams. The identifier for the object
    // reference n 0 must be obtained first, because setObject files the form under it; an AP entry
    // naming that reference then finds the form. Each form is n by n units, so forms 10 and 11
    // differ.
    auto catalog = newCatalog();
    for (int32_t n : numbers) {
        const uint64_t id = catalog->findIdForObjectRef(n, 0, true);
        catalog->setObject(id, KPL::IDOMForm::create(factory(), {}, RectTmpl<double>(0, 0, n, n), nullptr));
    }
    return catalog;
}

// Writes each appearance as kind, colon, state and a space, in list order. An appearance without a
// state name leaves nothing after the colon, so a lone normal one reads "0: " with its trailing
// space.
std::string describe(const KPL::CKPLVector<KPL::shared_ptr<IAnnotationAppearance>, 1>& list) {
    std::string s;
    for (const auto& a : list) s += std::to_string(a->getType()) + ":" + std::string(a->getStateName()) + " ";
    return s;
}

// N, R and D become kinds 0, 1 and 2. An entry that is a reference gives one appearance without a
// state name, and an entry that is a dictionary gives one per state. The list runs N before D,
// with the states of a kind in the order they were put.
TEST(Annotation, AppearancesAreReadByKindAndState) {
    struct Case {
        const char* name;
        Obj ap;
        std::string expected;
        int error;
    };
    // Two failing references behave differently. Object 99 exists in the store but the catalog has
    // no form for it, so it is skipped; object 98 is in neither place and raises the not-found
    // error for the whole annotation.
    const Case cases[] = {
        {"single normal", D({{"N", ref(10)}}), "0: ", 0},
        {"states in dictionary order", D({{"N", D({{"On", ref(10)}, {"Off", ref(11)}})}, {"D", ref(11)}}),
         "0:On 0:Off 2: ", 0},
        {"a stream held directly gives none", D({{"N", TulnOrvo::IPDFStream::create(factory(), nullptr, 0)}}), "", 0},
        {"an object that is no form is skipped", D({{"N", ref(10)}, {"R", ref(99)}}), "0: ", 0},
        {"a reference the store lacks", D({{"N", ref(98)}}), "", KPL::KPL_ERR_PDF_OBJECT_NOT_FOUND},
        {"AP not a dictionary", I(3), "", KPL::KPL_ERR_UNDEFINED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Stays 0 unless something is thrown. When an error is thrown the description is never
        // compared, so a row's empty expected text then has no bearing on the result.
        int error = 0;
        try {
            auto store = storeOf(annot("Widget", {{"AP", c.ap}}));
            putObject(store, 99, D({{"Type", N("XObject")}}));
            KPL::shared_ptr<IAnnotation> a =
                IAnnotation::createFromStore(root(), catalogWithForms({10, 11}), store, kLetter, 1);
            EXPECT_EQ(describe(a->getAppearances()), c.expected);
        } catch (const KPL::IKPLError& e) {
            error = e.getErrorCode();
        }
        EXPECT_EQ(error, c.error);
    }
}

// The list comes out as normal On, normal Off, down On, which is why index 0 and index 2 are
// compared below. With no R entry, asking for rollover On gives the normal On object itself and
// not a copy.
TEST(Annotation, FindingAnAppearance) {
    KPL::shared_ptr<IAnnotation> a = make(annot("Widget", {{"AS", N("On")}, {"AP", D({{"N", D({{"On", ref(10)}, {"Off", ref(11)}})}, {"D", D({{"On", ref(11)}})}})}}),
                                          kLetter, 1, catalogWithForms({10, 11}));
    EXPECT_EQ(a->getAppearance(1, "On").get(), a->getAppearances()[0].get());  // rollover falls back to normal
    EXPECT_EQ(a->getAppearance(2, "On").get(), a->getAppearances()[2].get());
    // A state that is not there has an error of its own, while a kind above 2 is the undefined
    // error. Callers can thus tell a gap in the file from a wrong argument.
    EXPECT_EQ(errorOf([&] { a->getAppearance(0, "Missing"); }), KPL::KPL_ERR_APPEARANCE_NOT_FOUND);
    EXPECT_EQ(errorOf([&] { a->getAppearance(3, "On"); }), KPL::KPL_ERR_UNDEFINED);
    EXPECT_TRUE(a->hasAppearanceForCurrentState());
    // Any name is accepted as the current state, even one without an appearance;
    // hasAppearanceForCurrentState is the place where the mismatch shows.
    a->setAppearanceState("Other");
    EXPECT_FALSE(a->hasAppearanceForCurrentState());
    a->setAppearanceState("");
    // An empty state takes AS out of the dictionary instead of writing an empty name, so the
    // looked-up value must be null.
    EXPECT_FALSE(KPL::dynamicCast<IAnnotationPrivate>(a)->getObjectStore()->resolve(
        asDictionaryOrStream(KPL::dynamicCast<IAnnotationPrivate>(a)->getObjectStore()->getRoot())->get("AS")));
}


TEST(Annotation, AddingAppearances) {
    KPL::shared_ptr<CObjectStore> store;
    auto catalog = catalogWithForms({10, 11});
    // AP is an indirect object the store has not taken over.
    Dict apObject = D({{"N", ref(10)}});
    Dict d = annot("Square", {{"AP", ref(20)}});
    auto s = storeOf(d);
    putObject(s, 20, apObject);
    // The store needs an object 10 as well as the catalog's form, since a reference the store
    // lacks is an error when the appearances are read. An empty dictionary is enough, because the
    // drawing is taken from the catalog.
    putObject(s, 10, D({}));
    KPL::shared_ptr<IAnnotation> a = IAnnotation::createFromStore(root(), catalog, s, kLetter, 1);
    ASSERT_EQ(a->getAppearances().size(), 1u);
    auto form = KPL::IDOMForm::create(factory(), {}, RectTmpl<double>(0, 0, 5, 5), nullptr);
    // A kind cannot mix appearances with and without state names.
    EXPECT_EQ(errorOf([&] { a->setAppearance(IAnnotationAppearance::create(root(), form, 0, "On")); }),
              KPL::KPL_ERR_UNDEFINED);
    EXPECT_EQ(errorOf([&] { a->setAppearance(nullptr); }), KPL::KPL_ERR_UNDEFINED);
    // The same kind and state replaces the held one; AP is copied into the store and N points at a new reference.
    auto replacement = IAnnotationAppearance::create(root(), form, 0, "");
    a->setAppearance(replacement);
    ASSERT_EQ(a->getAppearances().size(), 1u);
    EXPECT_EQ(a->getAppearances()[0].get(), replacement.get());
    // The dictionary passed to storeOf is still the annotation's root, so the changes made through
    // the annotation can be read here from the test's own pointer.
    const Obj ap = d->get("AP");
    ASSERT_EQ(ap->getType(), ePDFReference);
    EXPECT_NE(text(ap), "20 0 R");
    EXPECT_EQ(text(apObject->get("N")), "10 0 R");  // the file's object is left as it was
    const Dict ownAp = asDictionaryOrStream(s->resolve(ap));
    const Obj n = ownAp->get("N");
    ASSERT_EQ(n->getType(), ePDFReference);
    EXPECT_NE(text(n), "10 0 R");
    // The new reference already has an object behind it, but that object is the PDF null for now.
    // Setting an appearance reserves the number and leaves the form's content out of the store.
    EXPECT_EQ(s->resolve(n)->getType(), ePDFNull);
    // A new kind with a state goes into a sub-dictionary of its own.
    a->setAppearance(IAnnotationAppearance::create(root(), form, 2, "On"));
    // The kinds are independent: D may hold named states while N stays a single unnamed reference.
    // In the dictionary this shows as N being a reference and D being a dictionary with On in it.
    EXPECT_EQ(describe(a->getAppearances()), "0: 2:On ");
    ASSERT_TRUE(asDictionaryOrStream(ownAp->get("D")));
    EXPECT_EQ(asDictionaryOrStream(ownAp->get("D"))->get("On")->getType(), ePDFReference);
    // Clearing removes AP.
    a->clearAppearances();
    EXPECT_TRUE(a->getAppearances().empty());
    EXPECT_FALSE(d->get("AP"));
    // A pop-up refuses appearances.
    KPL::shared_ptr<IAnnotation> popup = make(annot("Popup"));
    // The refusal concerns setAppearance alone. Reading a pop-up that already carries an AP works,
    // as the lines below show.
    EXPECT_EQ(errorOf([&] { popup->setAppearance(replacement); }), KPL::KPL_ERR_BAD_ARGUMENTS);
    // One read with an AP keeps it, but its copy holds none.
    KPL::shared_ptr<IAnnotation> drawn = make(annot("Popup", {{"AP", D({{"N", ref(10)}})}}), kLetter, 1, catalog);
    EXPECT_EQ(describe(drawn->getAppearances()), "0: ");
    EXPECT_TRUE(drawn->clone()->getAppearances().empty());
}

TEST(Annotation, AppearanceObjects) {
    auto form = KPL::IDOMForm::create(factory(), {}, RectTmpl<double>(10, 10, 20, 40), nullptr);
    // Kinds run from 0 to 2, and a form is required. Both are checked when the object is made, so
    // an appearance that exists has a valid kind and a content.
    EXPECT_EQ(errorOf([&] { IAnnotationAppearance::create(root(), form, 3, ""); }), KPL::KPL_ERR_BAD_ARGUMENTS);
    EXPECT_EQ(errorOf([&] { IAnnotationAppearance::create(root(), nullptr, 0, ""); }), KPL::KPL_ERR_BAD_ARGUMENTS);
    auto down = IAnnotationAppearance::create(root(), form, 2, "");
    EXPECT_EQ(down->getType(), IAnnotationAppearance::eAppearanceDown);
    EXPECT_EQ(std::string(down->getStateName()), "");
    auto copy = down->clone();
    // The copy gets a form of its own, so changing the content of one appearance does not alter
    // the other.
    EXPECT_NE(copy->getContent().get(), form.get());
    // Into (0, 0, 40, 40): x scaled by 2, y by 1, the corner moved to the origin.
    auto group = down->getContentInRect(RectTmpl<double>(0, 0, 40, 40));
    // The form's box is (10, 10, 20, 40). The scales are 40 / 20 = 2 and 40 / 40 = 1, and the
    // offsets must undo the scaled corner: 0 - 10 * 2 = -20 and 0 - 10 * 1 = -10.
    const KPL::CTransformMatrix<double> t = group->getTransform();
    EXPECT_DOUBLE_EQ(t.xx, 2);
    EXPECT_DOUBLE_EQ(t.yy, 1);
    EXPECT_DOUBLE_EQ(t.dx, -20);
    EXPECT_DOUBLE_EQ(t.dy, -10);
    // A zero width keeps the identity; a negative one gives the zero matrix.
    EXPECT_TRUE(down->getContentInRect(RectTmpl<double>(0, 0, 0, 40))->getTransform().isIdentity(false));
    EXPECT_EQ(down->getContentInRect(RectTmpl<double>(0, 0, -1, 40))->getTransform(),
              KPL::CTransformMatrix<double>(0, 0, 0, 0, 0, 0));
}

// A clone gets a store of its own, so setting its flags to 2 leaves the original at 4. Geometry
// that was already read comes along: the eight QuadPoints numbers make one quadrilateral in the
// copy too.
TEST(Annotation, CopiesHaveTheirOwnStore) {
    KPL::shared_ptr<CObjectStore> store;
    KPL::shared_ptr<IAnnotation> a =
        make(annot("Highlight", {{"F", I(4)}, {"QuadPoints", A({I(72), I(108), I(144), I(108), I(72), I(72), I(144), I(72)})}}),
             kLetter, 1, newCatalog(), &store);
    KPL::shared_ptr<IAnnotation> copy = a->clone();
    EXPECT_NE(copy.get(), a.get());
    EXPECT_TRUE(is<ITextMarkupAnnotation>(copy));
    copy->setFlags(2);
    EXPECT_EQ(a->getFlags(), 4u);
    EXPECT_EQ(copy->getFlags(), 2u);
    EXPECT_EQ(copy->getRect(), a->getRect());
    EXPECT_EQ(KPL::dynamicCast<ITextMarkupAnnotation>(copy)->getQuadPoints().size(), 1u);
    EXPECT_NE(KPL::dynamicCast<IAnnotationPrivate>(copy)->getObjectStore().get(), store.get());
    // A copy names the same object (the store's root far reference travels with the copy).
    EXPECT_TRUE(copy->matchesReference(a->getReference()));
    EXPECT_TRUE(a->getReference()->equals(copy->getReference()));
    EXPECT_EQ(errorOf([&] { a->matchesReference(nullptr); }), KPL::KPL_ERR_BAD_ARGUMENTS);
}

// Writes the annotation for the page and reads the numbers of a key of the result.
std::vector<double> written(const KPL::shared_ptr<IAnnotation>& a, const char* key, const PDFRect& box, float u) {
    KPL::shared_ptr<IPDFObjectStore> out =
        KPL::dynamicCast<IAnnotationPrivate>(a)->getObjectStoreForWriting(nullptr, box, u);
    const Dict d = asDictionaryOrStream(out->getRoot());
    const Obj v = d->get(key);
    if (!v) return {};
    // InkList is an array of arrays, one per stroke, so its numbers are strung together. The
    // limits between strokes are lost; the comparison covers the values and their order.
    if (std::string_view(key) == "InkList") {
        std::vector<double> all;
        auto list = KPL::dynamicCast<IPDFArray>(v);
        for (uint32_t i = 0; i < list->getSize(); ++i)
            for (double x : numbers(list->get(i))) all.push_back(x);
        return all;
    }
    if (v->getType() == ePDFArray) return numbers(v);
    double x = 0;
    v->getDouble(x);
    return {x};
}

// Reading turns file values into DOM units and writing must undo it. With left 10 and user unit 2,
// the x of 72.5 becomes (72.5 - 10) * 96/72 * 2 = 166.67, and on the way back 166.67 / 2 * 72/96 +
// 10 = 72.5. Lengths such as LL are scaled but not shifted.
TEST(Annotation, WritingForAPageGivesTheFileValuesBack) {
    struct Case {
        const char* subtype;
        const char* key;
        Obj value;
    };
    const Case cases[] = {
        {"Square", "Rect", A({R(72.5), R(70), R(144), R(108)})},
        {"Highlight", "QuadPoints", A({R(72), R(108), R(144), R(108), R(72), R(72), R(144), R(72.25)})},
        {"Redact", "QuadPoints", A({R(80), R(100), R(100), R(100), R(80), R(80), R(100), R(80)})},
        {"Link", "QuadPoints", A({R(80), R(100), R(100), R(100), R(80), R(80), R(100), R(80)})},
        {"Circle", "RD", A({R(1), R(2), R(3), R(4)})},
        {"Caret", "RD", A({R(1), R(2), R(3), R(4)})},
        {"FreeText", "RD", A({R(1), R(2), R(3), R(4)})},
        {"FreeText", "CL", A({R(80), R(100), R(90), R(95), R(100), R(80)})},
        {"Line", "L", A({R(73), R(74), R(140), R(100)})},
        {"Line", "LL", R(10)},
        {"Line", "LLE", R(5)},
        {"Line", "LLO", R(2.5)},
        {"Line", "CO", A({R(3), R(4)})},
        {"Polygon", "Vertices", A({R(72), R(72), R(100), R(108), R(144), R(72)})},
        {"PolyLine", "Vertices", A({R(73), R(73), R(101), R(107)})},
        {"Ink", "InkList", A({A({R(72), R(72), R(80), R(90)}), A({R(100), R(100)})})},
    };
    // Both units are needed: at 1 a forgotten multiplication or division by the unit would go
    // unnoticed.
    for (const float u : {1.0f, 2.0f}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.subtype) + " " + c.key + " u=" + std::to_string(u));
            Dict d = annot(c.subtype, {{"P", ref(3)}});
            if (std::string_view(c.subtype) == "Line" && std::string_view(c.key) != "L")
                d->put("L", A({R(73), R(74), R(140), R(100)}));
            d->put(c.key, c.value);
            // None of the box's edges is 0, so leaving out the left or top offset in one direction
            // changes the result.
            const PDFRect box{10, 20, 800, 600};
            KPL::shared_ptr<IAnnotation> a = make(d, box, u);
            std::vector<double> expected = c.value->getType() == ePDFArray ? numbers(c.value) : std::vector<double>{};
            // numbers() reads a flat array, so the nested strokes are spelled out here in the
            // order written() joins them.
            if (std::string_view(c.key) == "InkList") expected = {72, 72, 80, 90, 100, 100};
            if (c.value->getType() != ePDFArray) {
                double x = 0;
                c.value->getDouble(x);
                expected = {x};
            }
            const std::vector<double> got = written(a, c.key, box, u);
            ASSERT_EQ(got.size(), expected.size());
            for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], expected[i], 1e-4) << i;
            // Without P; the annotation's own dictionary keeps it.
            auto out = KPL::dynamicCast<IAnnotationPrivate>(a)->getObjectStoreForWriting(nullptr, box, u);
            EXPECT_FALSE(asDictionaryOrStream(out->getRoot())->get("P"));
            EXPECT_TRUE(d->get("P"));
        }
    }
    KPL::shared_ptr<IAnnotation> a = make(annot("Square"));
    // A user unit of 0 would have to be divided by when DOM lengths go back to points, so it is
    // refused.
    EXPECT_EQ(errorOf([&] { KPL::dynamicCast<IAnnotationPrivate>(a)->getObjectStoreForWriting(nullptr, kLetter, 0); }),
              KPL::KPL_ERR_BAD_ARGUMENTS);
    // A polygon without vertices is written with an empty Vertices array.
    EXPECT_TRUE(written(make(annot("Polygon")), "Vertices", kLetter, 1).empty());
    auto out = KPL::dynamicCast<IAnnotationPrivate>(make(annot("Polygon")))->getObjectStoreForWriting(nullptr, kLetter, 1);
    EXPECT_EQ(text(asDictionaryOrStream(out->getRoot())->get("Vertices")), "[]");
    // Rectangle differences of zeros read as zeros and are not written back.
    auto square = KPL::dynamicCast<IShapeAnnotation>(make(annot("Square", {{"RD", A({I(0), I(0), I(0), I(0)})}})));
    for (double v : square->getRectDifferences()) EXPECT_EQ(v, 0.0);
    auto zeros = KPL::dynamicCast<IAnnotationPrivate>(square)->getObjectStoreForWriting(nullptr, kLetter, 1);
    EXPECT_FALSE(asDictionaryOrStream(zeros->getRoot())->get("RD"));
}

// A border comes from BS or from Border and is kept in DOM units. On writing, Square and Polygon
// use BS while Text uses Border, so a note read from a BS is written as a Border array. A border
// equal to the default is left out.
TEST(Annotation, Borders) {
    struct Case {
        const char* name;
        const char* subtype;
        Obj bs, border;
        float u;
        float width;
        int32_t style;
        std::vector<float> dashes;
        std::string written;
    };
    // One PDF point in DOM units, 1.3333. A W of 2 reads as 2.6667 at user unit 1, and the default
    // of one point reads as 2.6667 at user unit 2.
    const float p = 96.0f / 72.0f;
    // Styles 0 to 3 are written as S, D, B and I. A dash that is no number resets the whole border
    // to width 0 and style 0, whereas a W that is no number keeps the width of one point and still
    // takes the style. An unknown style reads as 0, which with width 1 is the default again.
    const Case cases[] = {
        {"default", "Square", nullptr, nullptr, 1, p, 0, {}, "nothing"},
        {"default at user unit 2", "Square", nullptr, nullptr, 2, 2 * p, 0, {}, "nothing"},
        {"Border [0 0 1] is the default", "Text", nullptr, A({I(0), I(0), I(1)}), 1, p, 0, {}, "nothing"},
        {"dashed square", "Square", D({{"W", I(2)}, {"S", N("D")}, {"D", A({I(3), I(2)})}}), nullptr, 1, 2 * p, 1,
         {3 * p, 2 * p}, "BS W=2.000000 S=/D D=[3.000000 2.000000]"},
        {"dashed note", "Text", D({{"W", I(2)}, {"S", N("D")}, {"D", A({I(3), I(2)})}}), nullptr, 1, 2 * p, 1,
         {3 * p, 2 * p}, "Border [0.000000 0.000000 2.000000 [3.000000 2.000000]]"},
        {"Border with a non-array fourth element", "Text", nullptr, A({I(0), I(0), I(2), I(5)}), 1, 2 * p, 1, {},
         "Border [0.000000 0.000000 2.000000]"},
        {"a dash that is no number", "Square", D({{"D", A({I(3), N("x")})}, {"S", N("D")}}), nullptr, 1, 0, 0, {},
         "BS W=0.000000 S=/S D=none"},
        {"beveled width 3", "Polygon", D({{"W", I(3)}, {"S", N("B")}}), nullptr, 1, 3 * p, 2, {}, "BS W=3.000000 S=/B D=none"},
        {"unknown style", "Ink", D({{"W", I(1)}, {"S", N("Z")}}), nullptr, 1, p, 0, {}, "nothing"},
        {"W not a number keeps one point", "Square", D({{"W", N("x")}, {"S", N("I")}}), nullptr, 1, p, 3, {},
         "BS W=1.000000 S=/I D=none"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Dict d = annot(c.subtype);
        if (c.bs) d->put("BS", c.bs);
        if (c.border) d->put("Border", c.border);
        KPL::shared_ptr<IAnnotation> a = make(d, kLetter, c.u);
        const IAnnotation::CBorder b = a->getBorder();
        EXPECT_FLOAT_EQ(b.width, c.width);
        EXPECT_EQ(b.style, c.style);
        // Asserted because the loop below indexes both lists by the expected size. A border can be
        // dashed with no dash lengths, as the row with the non-array fourth element shows.
        ASSERT_EQ(b.dashes.size(), c.dashes.size());
        for (size_t i = 0; i < c.dashes.size(); ++i) EXPECT_FLOAT_EQ(b.dashes[i], c.dashes[i]);
        // Written with the unit it was read with, so the widths and dashes return to points:
        // 2.6667 becomes 2.000000 again.
        auto out = KPL::dynamicCast<IAnnotationPrivate>(a)->getObjectStoreForWriting(nullptr, kLetter, c.u);
        const Dict w = asDictionaryOrStream(out->getRoot());
        std::string s;
        if (const Obj bs = w->get("BS")) {
            const Dict bd = asDictionaryOrStream(bs);
            s += "BS W=" + text(bd->get("W")) + " S=" + text(bd->get("S")) + " D=" + text(bd->get("D"));
        }
        if (const Obj border = w->get("Border")) s += "Border " + text(border);
        EXPECT_EQ(s.empty() ? "nothing" : s, c.written);
    }
}


// Points inside an annotation are kept relative to the top left corner of its rectangle. That
// corner is at PDF (10, 20), so the point (30, 10) becomes x = (30 - 10) * 96/72 = 26.67 and y =
// (20 - 10) * 96/72 = 13.33, with y growing downwards.
TEST(Annotation, KindGeometryIsReadRelativeToTheRectangle) {
    // Rect corner at PDF (10, 20) top-left, box left 0, top 100.
    const PDFRect box{0, 0, 100, 200};
    KPL::shared_ptr<IAnnotation> h = make(annot("Highlight", {{"Rect", A({I(10), I(0), I(40), I(20)})},
                                                              {"QuadPoints", A({I(10), I(20), I(30), I(20), I(10), I(10), I(30), I(10)})}}),
                                          box);
    auto quads = KPL::dynamicCast<ITextMarkupAnnotation>(h)->getQuadPoints();
    ASSERT_EQ(quads.size(), 1u);
    const double k = 96.0 / 72.0;
    const double expected[4][2] = {{0, 0}, {20 * k, 0}, {0, 10 * k}, {20 * k, 10 * k}};
    for (int i = 0; i < 4; ++i) {
        EXPECT_NEAR(quads[0].points[i].x, expected[i][0], 1e-9);
        EXPECT_NEAR(quads[0].points[i].y, expected[i][1], 1e-9);
    }
    struct Case {
        const char* subtype;
        const char* key;
        Obj value;
        int error;
        size_t count;  // quadrilaterals, points or paths
    };
    // QuadPoints are taken in whole groups of eight: twelve numbers give one quadrilateral and
    // seven give none, without an error. CL must have exactly 4 or 6 numbers and RD exactly 4. An
    // indirect number is followed in QuadPoints but refused in Vertices.
    const Case cases[] = {
        {"Highlight", "QuadPoints", A({I(1), I(2), I(3), I(4), I(5), I(6), I(7), I(8), I(9), I(10), I(11), I(12)}), 0, 1},
        {"Underline", "QuadPoints", A({I(1), I(2), I(3), I(4), I(5), I(6), I(7)}), 0, 0},
        {"StrikeOut", "QuadPoints", A({ref(9), I(2), I(3), I(4), I(5), I(6), I(7), I(8)}), 0, 1},
        {"Squiggly", "QuadPoints", A({N("x"), I(2), I(3), I(4), I(5), I(6), I(7), I(8)}), KPL::KPL_ERR_UNDEFINED, 0},
        {"FreeText", "CL", A({I(1), I(2)}), KPL::KPL_ERR_UNDEFINED, 0},
        {"FreeText", "CL", A({I(1), I(2), I(3), I(4)}), 0, 2},
        {"FreeText", "CL", A({I(1), I(2), I(3), I(4), I(5), I(6)}), 0, 3},
        {"FreeText", "CL", A({I(1), I(2), I(3), I(4), I(5), I(6), I(7), I(8)}), KPL::KPL_ERR_UNDEFINED, 0},
        {"FreeText", "CL", A({I(1), I(2), I(3)}), KPL::KPL_ERR_UNDEFINED, 0},
        {"Polygon", "Vertices", A({I(1), I(2), I(3)}), KPL::KPL_ERR_UNDEFINED, 0},
        {"Polygon", "Vertices", A({I(1), ref(9)}), KPL::KPL_ERR_UNDEFINED, 0},
        {"Ink", "InkList", A({A({I(1), I(2)}), A({I(3), I(4), I(5), I(6)})}), 0, 2},
        {"Ink", "InkList", A({I(1)}), KPL::KPL_ERR_UNDEFINED, 0},
        {"Line", "L", A({I(1), I(2)}), KPL::KPL_ERR_UNDEFINED, 0},
        {"Line", "Other", I(0), KPL::KPL_ERR_UNDEFINED, 0},
        {"Caret", "RD", A({I(1), I(2), I(3)}), KPL::KPL_ERR_UNDEFINED, 0},
        {"Square", "RD", A({I(1), I(2), N("x"), I(3)}), KPL::KPL_ERR_UNDEFINED, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.subtype) + " " + c.key + " " + text(c.value));
        Dict d = annot(c.subtype, {{c.key, c.value}});
        auto store = storeOf(d);
        // Object 9 is a usable number, so a row with ref(9) that fails does so because the
        // reference is not followed, not because the object is missing.
        putObject(store, 9, I(1));
        KPL::shared_ptr<IAnnotation> a;
        const int error = errorOf([&] { a = IAnnotation::createFromStore(root(), newCatalog(), store, kLetter, 1); });
        EXPECT_EQ(error, c.error);
        // After an expected error there is no annotation to count in. The error code was compared
        // just before, so skipping hides nothing.
        if (!a) continue;
        // The rows that succeed are text markup, free text and ink, and one of the three casts
        // below fits each of them. For another kind the count would stay 0.
        size_t count = 0;
        if (auto t = KPL::dynamicCast<ITextMarkupAnnotation>(a)) count = t->getQuadPoints().size();
        if (auto f = KPL::dynamicCast<IFreeTextAnnotation>(a)) count = f->getCalloutLine().size();
        if (auto i = KPL::dynamicCast<IInkAnnotation>(a)) count = i->getInkList().size();
        EXPECT_EQ(count, c.count);
    }
}

// Lengths take both the user unit and the 96/72 factor: LL 10 at unit 2 reads as 10 * 2 * 96/72 =
// 26.67. The caption offset has its vertical part negated, because up is positive in the file and
// down is positive in DOM space: 4 becomes -10.67.
TEST(Annotation, LineMeasures) {
    KPL::shared_ptr<IAnnotation> a =
        make(annot("Line", {{"L", A({I(0), I(0), I(10), I(10)})}, {"LL", I(10)}, {"CO", A({I(3), I(4)})}}), kLetter, 2);
    auto line = KPL::dynamicCast<ILineAnnotation>(a);
    EXPECT_NEAR(line->getLeaderLineLength(), 10 * 2 * 96.0 / 72.0, 1e-4);
    float h = 0, v = 0;
    line->getCaptionOffset(h, v);
    EXPECT_NEAR(h, 3 * 2 * 96.0 / 72.0, 1e-4);
    EXPECT_NEAR(v, -4 * 2 * 96.0 / 72.0, 1e-4);
    // The scaling must be taken off again on writing, so the file's 10 returns and not 26.67.
    ASSERT_EQ(written(a, "LL", kLetter, 2).size(), 1u);
    EXPECT_NEAR(written(a, "LL", kLetter, 2)[0], 10, 1e-4);
    // LL 0 with LLE 5: both are written.
    KPL::shared_ptr<IAnnotation> b = make(annot("Line", {{"L", A({I(0), I(0), I(10), I(10)})}, {"LLE", I(5)}}));
    EXPECT_EQ(written(b, "LL", kLetter, 1), std::vector<double>{0});
    ASSERT_EQ(written(b, "LLE", kLetter, 1).size(), 1u);
    EXPECT_NEAR(written(b, "LLE", kLetter, 1)[0], 5, 1e-4);
    // An offset that was not in the file is not written as a pair of zeros; the key stays out.
    EXPECT_TRUE(written(b, "CO", kLetter, 1).empty());
    EXPECT_EQ(errorOf([] { make(annot("Line", {{"L", A({I(0), I(0), I(1), I(1)})}, {"LLO", N("x")}})); }),
              KPL::KPL_ERR_UNDEFINED);
    EXPECT_EQ(errorOf([] { make(annot("Line", {{"L", A({I(0), I(0), I(1), I(1)})}, {"CO", A({I(3)})}})); }),
              KPL::KPL_ERR_UNDEFINED);
}

// A link points to an action in A or a destination in Dest. When both are present the action is
// the target, and getTarget returns the very object from the dictionary, which is why pointers are
// compared.
TEST(Annotation, LinkTargets) {
    Dict action = D({{"S", N("URI")}});
    KPL::shared_ptr<IAnnotation> both = make(annot("Link", {{"A", action}, {"Dest", N("chapter")}, {"H", N("P")}}));
    auto link = KPL::dynamicCast<ILinkAnnotation>(both);
    EXPECT_EQ(link->getTarget().get(), static_cast<IPDFObject*>(action.get()));
    EXPECT_EQ(text(link->getHighlightMode()), "/P");
    EXPECT_FALSE(link->getPreviousAction());
    // A destination while A holds an action.
    EXPECT_EQ(errorOf([&] { link->setTarget(N("other")); }), KPL::KPL_ERR_UNDEFINED);
    // A plain integer is neither an action dictionary nor a form of destination, so it is refused
    // whatever the link holds.
    EXPECT_EQ(errorOf([&] { link->setTarget(I(3)); }), KPL::KPL_ERR_UNDEFINED);
    // Null clears both entries. That also lifts the refusal above: once A is gone, the name can be
    // stored and goes to Dest.
    link->setTarget(nullptr);
    const Dict d = asDictionaryOrStream(KPL::dynamicCast<IAnnotationPrivate>(both)->getObjectStore()->getRoot());
    EXPECT_FALSE(d->get("A"));
    EXPECT_FALSE(d->get("Dest"));
    link->setTarget(N("other"));
    EXPECT_EQ(text(d->get("Dest")), "/other");
    // An action replaces a destination without a prior clear, and Dest is removed with it so that
    // the two never stand side by side after a set.
    link->setTarget(action);
    EXPECT_FALSE(d->get("Dest"));
    EXPECT_TRUE(d->get("A"));
    link->setHighlightMode(nullptr);
    EXPECT_EQ(text(d->get("H")), "/I");
    EXPECT_FALSE(link->getHighlightMode());
    link->setPreviousAction(action);
    EXPECT_TRUE(d->get("PA"));
    link->setPreviousAction(nullptr);
    EXPECT_FALSE(d->get("PA"));
    // Without A, Dest is the target whatever it is; a copy reads its own objects again.
    KPL::shared_ptr<IAnnotation> dest = make(annot("Link", {{"Dest", A({I(1), N("Fit")})}}));
    EXPECT_EQ(KPL::dynamicCast<ILinkAnnotation>(dest)->getTarget()->getType(), ePDFArray);
    EXPECT_EQ(KPL::dynamicCast<ILinkAnnotation>(dest->clone())->getTarget()->getType(), ePDFArray);
}

// Entries that are absent read as fixed defaults: opacity 1, empty title, icon Note for text and
// Draft for stamps, and intent Stamp. They are answered by the getters and need not be in the
// dictionary.
TEST(Annotation, MarkupAndKindDefaults) {
    auto text_ = KPL::dynamicCast<ITextAnnotation>(make(annot("Text")));
    EXPECT_FLOAT_EQ(text_->getOpacity(), 1.0f);
    EXPECT_EQ(std::string(text_->getTitle()), "");
    EXPECT_FALSE(text_->getPopup());
    EXPECT_FALSE(text_->getCreationDate());
    EXPECT_EQ(std::string(text_->getIconName()), "Note");
    EXPECT_FALSE(text_->getOpen());
    auto stamp = KPL::dynamicCast<IStampAnnotation>(make(annot("Stamp")));
    EXPECT_EQ(std::string(stamp->getIconName()), "Draft");
    EXPECT_EQ(std::string(stamp->getIntent()), "Stamp");
    auto other = make(annot("Text"));
    // The reference of an unrelated annotation serves as the pop-up. What matters is that it is of
    // the kind the annotations make themselves; the foreign one defined below is refused.
    auto far = other->getReference();
    auto withPopups = KPL::dynamicCast<IMarkupAnnotation>(make(annot("Square", {{"Popup", ref(5)}, {"CA", R(0.5)}, {"T", S("me")}})));
    EXPECT_FALSE(withPopups->getPopup());  // a plain reference
    EXPECT_FLOAT_EQ(withPopups->getOpacity(), 0.5f);
    EXPECT_EQ(std::string(withPopups->getTitle()), "me");
    withPopups->setPopupReference(far);
    ASSERT_TRUE(withPopups->getPopup());
    EXPECT_TRUE(withPopups->getPopup()->equals(far));
    withPopups->setPopup(nullptr);
    EXPECT_FALSE(withPopups->getPopup());
}

// A reference of another implementation.
class CForeignReference : public IAnnotationReference {
public:
    bool equals(const KPL::shared_ptr<IAnnotationReference>&) const override { return false; }
    void hash(uint64_t&) const override {}
};

// The dictionary of an annotation's own store.
Dict dictOf(const KPL::shared_ptr<IAnnotation>& a) {
    return asDictionaryOrStream(KPL::dynamicCast<IAnnotationPrivate>(a)->getObjectStore()->getRoot());
}

// A pop-up reference goes into the dictionary as a far reference, and the store must be able to
// follow it to the original object. Object 12 has Subtype Popup, which proves that the right
// object was reached.
TEST(Annotation, APopupReferenceIsWrittenAsAFarReferenceToItsObject) {
    auto store = storeOf(annot("Square"));
    putObject(store, 12, annot("Popup"));
    KPL::shared_ptr<IAnnotation> a = IAnnotation::createFromStore(root(), newCatalog(), store, kLetter, 1);
    const KPL::shared_ptr<IPDFFarReference> far =
        store->getFarReference(KPL::dynamicCast<IPDFReference>(ref(12)));
    // The annotation reference is built around the store's far reference to object 12, the same
    // way a caller would name an annotation it has not loaded.
    KPL::dynamicCast<IMarkupAnnotation>(a)->setPopupReference(
        CPdfObjectReference<IAnnotationReference>::create(far->getFarReference()));
    const Obj written = dictOf(a)->get("Popup");
    ASSERT_TRUE(written);
    EXPECT_EQ(written->getType(), ePDFFarReference);
    const Dict popup = asDictionaryOrStream(store->resolve(written));
    ASSERT_TRUE(popup);
    EXPECT_EQ(text(popup->get("Subtype")), "/Popup");
    EXPECT_FALSE(popup->get("Parent"));  // the popup itself is left alone
}

// Each row runs one setter on a fresh annotation and then compares a dictionary entry as text,
// where "none" means the key is absent. Rows that expect an error also name the entry's old value,
// so they check that a refused call changed nothing.
TEST(Annotation, Setters) {
    KPL::IKPLClassFactory* f = factory();
    auto gray = KPL::IDOMColor::createWith1Component(f, KPL::IDOMColorSpaceDeviceGray::create(f), 1, 0.25);
    auto rgb = KPL::IDOMColor::createWith3Components(f, KPL::IDOMColorSpaceDeviceRGB::create(f), 1, 1, 0, 0);
    // A Lab colour has three components, and C tells its spaces apart by the number of elements
    // alone. Written as it is, it would be read back as RGB, so the setter refuses it.
    auto lab = KPL::IDOMColor::createWith3Components(
        f, KPL::IDOMColorSpaceLAB::create(f, 0.9642f, 1, 0.8249f, 0, 0, 0, -100, 100, -100, 100), 1, 50, 0, 0);
    struct Case {
        const char* name;
        const char* subtype;
        std::function<void(const KPL::shared_ptr<IAnnotation>&)> set;
        int error;
        const char* key;
        std::string after;
    };
    // Values equal to a default tend to be removed (opacity 1, an empty title, the Draft icon),
    // but not flags 0 or open false, which are written out. A redaction's interior colour refuses
    // gray, while a square's takes RGB here.
    const Case cases[] = {
        {"setFlags(0) writes F", "Text", [](auto& a) { a->setFlags(0); }, 0, "F", "0"},
        {"grey colour", "Text", [&](auto& a) { a->setColor(gray); }, 0, "C", "[0.250000]"},
        {"null colour removes C", "Text", [](auto& a) { a->setColor(nullptr); }, 0, "C", "none"},
        {"a colour in a Lab space", "Text", [&](auto& a) { a->setColor(lab); }, KPL::KPL_ERR_BAD_ARGUMENTS, "C",
         "[1]"},
        {"interior colour of a square", "Square",
         [&](auto& a) { KPL::dynamicCast<IShapeAnnotation>(a)->setInteriorColor(rgb); }, 0, "IC", "[1.000000 0.000000 0.000000]"},
        {"redaction interior in grey", "Redact",
         [&](auto& a) { KPL::dynamicCast<IRedactionAnnotation>(a)->setInteriorColor(gray); },
         KPL::KPL_ERR_BAD_ARGUMENTS, "IC", "none"},
        {"contents", "Text", [](auto& a) { a->setContents("note"); }, 0, "Contents", "(note)"},
        {"empty title removes T", "Text", [](auto& a) { KPL::dynamicCast<IMarkupAnnotation>(a)->setTitle(""); }, 0,
         "T", "none"},
        {"opacity 1 removes CA", "Text", [](auto& a) { KPL::dynamicCast<IMarkupAnnotation>(a)->setOpacity(1); }, 0,
         "CA", "none"},
        {"opacity 1.5", "Text", [](auto& a) { KPL::dynamicCast<IMarkupAnnotation>(a)->setOpacity(1.5f); },
         KPL::KPL_ERR_BAD_ARGUMENTS, "CA", "0.500000"},
        {"opacity -0.1", "Text", [](auto& a) { KPL::dynamicCast<IMarkupAnnotation>(a)->setOpacity(-0.1f); },
         KPL::KPL_ERR_BAD_ARGUMENTS, "CA", "0.500000"},
        {"a foreign popup reference", "Text",
         [](auto& a) {
             KPL::dynamicCast<IMarkupAnnotation>(a)->setPopupReference(KPL::makeObject<CForeignReference>());
         },
         KPL::KPL_ERR_UNDEFINED, "Popup", "none"},
        {"empty icon name", "Text", [](auto& a) { KPL::dynamicCast<ITextAnnotation>(a)->setIconName(""); },
         KPL::KPL_ERR_BAD_ARGUMENTS, "Name", "none"},
        {"icon name", "Text", [](auto& a) { KPL::dynamicCast<ITextAnnotation>(a)->setIconName("Banner"); }, 0, "Name",
         "/Banner"},
        {"open false written", "Text", [](auto& a) { KPL::dynamicCast<ITextAnnotation>(a)->setOpen(false); }, 0,
         "Open", "false"},
        {"stamp Draft removes Name", "Stamp",
         [](auto& a) {
             auto s = KPL::dynamicCast<IStampAnnotation>(a);
             // Approved is set first so that Name exists; otherwise the check that Draft removes
             // it would pass without the setter doing anything.
             s->setIconName("Approved");
             s->setIconName("Draft");
         },
         0, "Name", "none"},
        {"stamp intent resets the icon", "Stamp",
         [](auto& a) {
             auto s = KPL::dynamicCast<IStampAnnotation>(a);
             // With an icon name in place, the change of intent has something to reset. The absent
             // Name afterwards shows that setIntent touches more than the intent.
             s->setIconName("Approved");
             s->setIntent("StampImage");
         },
         0, "Name", "none"},
        {"a date without root text", "Text", [](auto& a) { a->setModifiedDate(nullptr); }, KPL::KPL_ERR_BAD_ARGUMENTS,
         "M", "none"},
        {"appearance state", "Text", [](auto& a) { a->setAppearanceState("Off"); }, 0, "AS", "/Off"},
        {"struct parent negative removes", "Text",
         [](auto& a) { KPL::dynamicCast<IAnnotationPrivate>(a)->setStructParent(-1); }, 0, "StructParent", "none"},
        {"associated files empty removes AF", "Text",
         [](auto& a) { KPL::dynamicCast<IAnnotationPrivate>(a)->setAssociatedFiles(A({})); }, 0, "AF", "none"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts with C, CA, T, StructParent and AF filled, so the removing rows have an entry to
        // remove and the refused rows have an old value to keep, such as [1] for C and 0.500000
        // for CA.
        KPL::shared_ptr<IAnnotation> a = make(annot(c.subtype, {{"C", A({I(1)})}, {"CA", R(0.5)}, {"T", S("x")},
                                                                 {"StructParent", I(2)}, {"AF", A({I(1)})}}));
        EXPECT_EQ(errorOf([&] { c.set(a); }), c.error);
        EXPECT_EQ(text(dictOf(a)->get(c.key)), c.after);
    }
    // Borders and rectangles are refused before anything changes.
    KPL::shared_ptr<IAnnotation> a = make(annot("Square"));
    const IAnnotation::CBorder before = a->getBorder();
    // Four borders that must be refused: a style above the known 0 to 3, a negative width, dashes
    // that are all zero, and a negative dash. The dashes {0, 0} would never advance along the
    // line.
    for (const auto& [width, style, dashes] : std::vector<std::tuple<float, int32_t, std::vector<float>>>{
             {1, 5, {}}, {-1, 0, {}}, {1, 1, {0, 0}}, {1, 1, {-1, 2}}}) {
        IAnnotation::CBorder b;
        b.width = width;
        b.style = style;
        for (float d : dashes) b.dashes.push_back(d);
        EXPECT_EQ(errorOf([&] { a->setBorder(b); }), KPL::KPL_ERR_BAD_ARGUMENTS);
    }
    EXPECT_FLOAT_EQ(a->getBorder().width, before.width);
    // A border with nothing but a width set is accepted, which shows that the refusals above come
    // from the values and not from the setter itself.
    IAnnotation::CBorder empty;
    empty.width = 3;
    a->setBorder(empty);
    EXPECT_FLOAT_EQ(a->getBorder().width, 3);
    const RectTmpl<double> r = a->getRect();
    EXPECT_EQ(errorOf([&] { a->setRect(RectTmpl<double>(0, 0, -1, 5)); }), KPL::KPL_ERR_BAD_ARGUMENTS);
    EXPECT_EQ(a->getRect(), r);
    // A size of zero is allowed although a negative one is not, so an annotation may be a bare
    // point. The comparison is exact because setRect takes DOM units and no conversion is
    // involved.
    a->setRect(RectTmpl<double>(1, 2, 0, 0));
    EXPECT_EQ(a->getRect(), RectTmpl<double>(1, 2, 0, 0));
    // A date is written as its PDF text.
    const KPL::IKPLTime::Data data;
    // The date object must be filled from its PDF text before it is set. The day is the 02 in
    // D:20240102030405Z, read back through the annotation.
    auto date = KPL::IKPLTime::create(f, &data);
    ASSERT_TRUE(date->fromPDFString("D:20240102030405Z"));
    a->setModifiedDate(date);
    ASSERT_TRUE(a->getModifiedDate());
    EXPECT_EQ(a->getModifiedDate()->getDay(), 2);
}

// Some setters mark the store's root as changed and others write without doing so. The table fixes
// the present answer for each, so a change in either direction shows up here.
TEST(Annotation, SettersMarkTheDictionaryAsTheTablesSay) {
    KPL::IKPLClassFactory* f = factory();
    auto gray = KPL::IDOMColor::createWith1Component(f, KPL::IDOMColorSpaceDeviceGray::create(f), 1, 0.25);
    const KPL::IKPLTime::Data data;
    auto date = KPL::IKPLTime::create(f, &data);
    ASSERT_TRUE(date->fromPDFString("D:20240102030405Z"));
    struct Case {
        const char* name;
        const char* subtype;
        std::function<void(const KPL::shared_ptr<IAnnotation>&)> set;
        bool marks;
    };
    // Calls that change nothing do not mark: StructParent 2 set over 2, an empty title without T,
    // clearing when there is no AP. No mark does not mean no change, though: colour, flags,
    // opacity and open are written and still leave the root unmarked.
    const Case cases[] = {
        {"setContents", "Text", [](auto& a) { a->setContents("x"); }, true},
        {"setColor", "Text", [&](auto& a) { a->setColor(gray); }, false},
        {"setModifiedDate", "Text", [&](auto& a) { a->setModifiedDate(date); }, true},
        {"setFlags", "Text", [](auto& a) { a->setFlags(4); }, false},
        {"clearAppearances with AP", "Square", [](auto& a) { a->clearAppearances(); }, true},
        {"clearAppearances without AP", "Text", [](auto& a) { a->clearAppearances(); }, false},
        {"setAppearanceState", "Text", [](auto& a) { a->setAppearanceState("On"); }, false},
        {"setStructParent new", "Text", [](auto& a) { KPL::dynamicCast<IAnnotationPrivate>(a)->setStructParent(3); },
         true},
        {"setStructParent equal", "Square",
         [](auto& a) { KPL::dynamicCast<IAnnotationPrivate>(a)->setStructParent(2); }, false},
        {"setStructParent -1 without one", "Text",
         [](auto& a) { KPL::dynamicCast<IAnnotationPrivate>(a)->setStructParent(-1); }, false},
        {"setAssociatedFiles", "Text",
         [](auto& a) { KPL::dynamicCast<IAnnotationPrivate>(a)->setAssociatedFiles(A({I(1)})); }, true},
        {"setTitle", "Text", [](auto& a) { KPL::dynamicCast<IMarkupAnnotation>(a)->setTitle("t"); }, true},
        {"setTitle empty without T", "Text", [](auto& a) { KPL::dynamicCast<IMarkupAnnotation>(a)->setTitle(""); },
         false},
        {"setOpacity", "Text", [](auto& a) { KPL::dynamicCast<IMarkupAnnotation>(a)->setOpacity(0.5f); }, false},
        {"setPopupReference null", "Text",
         [](auto& a) { KPL::dynamicCast<IMarkupAnnotation>(a)->setPopupReference(nullptr); }, false},
        {"link setTarget", "Link", [](auto& a) { KPL::dynamicCast<ILinkAnnotation>(a)->setTarget(D({})); }, true},
        {"link setHighlightMode", "Link",
         [](auto& a) { KPL::dynamicCast<ILinkAnnotation>(a)->setHighlightMode(nullptr); }, true},
        {"stamp icon", "Stamp", [](auto& a) { KPL::dynamicCast<IStampAnnotation>(a)->setIconName("Approved"); }, true},
        {"stamp default icon", "Stamp", [](auto& a) { KPL::dynamicCast<IStampAnnotation>(a)->setIconName("Draft"); },
         false},
        {"text open", "Text", [](auto& a) { KPL::dynamicCast<ITextAnnotation>(a)->setOpen(true); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Dict d = annot(c.subtype);
        // The square rows need something to act on: AP for the clearing row, and StructParent 2
        // for the row that sets the same number again. Both are put straight into the dictionary
        // before the store exists, so they cannot mark it.
        if (std::string(c.subtype) == "Square") {
            d->put("AP", D({}));
            d->put("StructParent", I(2));
        }
        KPL::shared_ptr<CObjectStore> store;
        KPL::shared_ptr<IAnnotation> a = make(d, kLetter, 1, newCatalog(), &store);
        // Reading must leave the root unmarked. Without this check a mark left by createFromStore
        // would pass for the setter's own.
        ASSERT_FALSE(store->rootIsDirty());
        c.set(a);
        EXPECT_EQ(store->rootIsDirty(), c.marks);
    }
}

// AF is stored as a reference to an indirect array. Object numbers show whether a set kept the old
// object or made a new one.
TEST(Annotation, AssociatedFilesKeepTheirIndirectObject) {
    KPL::shared_ptr<CObjectStore> store;
    KPL::shared_ptr<IAnnotation> a = make(annot("Text"), kLetter, 1, newCatalog(), &store);
    auto* priv = dynamic_cast<IAnnotationPrivate*>(a.get());
    priv->setAssociatedFiles(A({I(1)}));
    const Dict d = asDictionaryOrStream(store->resolve(store->getRoot()));
    const Obj first = d->get("AF");
    ASSERT_TRUE(first && first->getType() == ePDFReference);
    const int32_t number = KPL::dynamicCast<IPDFReference>(first)->getObjectNumber();
    // The array "AF" already names: the same indirect object stays.
    store->clearRootDirty();
    // The getter returns the array that AF already names, so no second object is made for it. The
    // root is marked all the same.
    priv->setAssociatedFiles(priv->getAssociatedFiles());
    ASSERT_TRUE(d->get("AF") && d->get("AF")->getType() == ePDFReference);
    EXPECT_EQ(number, KPL::dynamicCast<IPDFReference>(d->get("AF"))->getObjectNumber());
    EXPECT_TRUE(store->rootIsDirty());
    // Another array is a new object; null removes the entry.
    priv->setAssociatedFiles(A({I(2)}));
    EXPECT_NE(number, KPL::dynamicCast<IPDFReference>(d->get("AF"))->getObjectNumber());
    priv->setAssociatedFiles(nullptr);
    EXPECT_FALSE(d->get("AF"));
}

// For a turn by 90 the new x counts from the page height: 800 - 20 - 50 = 730, y = 10, and the
// sides swap. By 180 it is 600 - 10 - 100 = 490 and 800 - 20 - 50 = 730. By 270 it is x = 20 and y
// = 600 - 10 - 100 = 490.
TEST(Annotation, QuarterTurns) {
    struct Case {
        const char* name;
        const char* subtype;
        uint32_t flags;
        uint32_t angle;
        int error;
        RectTmpl<double> expected;
    };
    // The rectangle (10, 20, 100, 50) on a page 600 by 800.
    const Case cases[] = {
        {"square by 90", "Square", 0, 90, 0, {730, 10, 50, 100}},
        {"note by 90", "Text", 0, 90, 0, {780, 10, 100, 50}},
        {"no-rotate flag", "Square", 0x10, 90, 0, {780, 10, 100, 50}},
        {"by 180", "Square", 0, 180, 0, {490, 730, 100, 50}},
        {"by 270", "Square", 0, 270, 0, {20, 490, 50, 100}},
        {"0 does nothing", "Square", 0, 0, 0, {10, 20, 100, 50}},
        {"low 16 bits count", "Square", 0, 0x10000, 0, {10, 20, 100, 50}},
        {"45 is refused", "Square", 0, 45, KPL::KPL_ERR_BAD_ARGUMENTS, {10, 20, 100, 50}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KPL::shared_ptr<IAnnotation> a = make(annot(c.subtype, {{"F", I(int32_t(c.flags))}}));
        // Set directly in DOM units, so the expected numbers follow from the page size alone and
        // not from the Rect conversion.
        a->setRect(RectTmpl<double>(10, 20, 100, 50));
        EXPECT_EQ(errorOf([&] { a->rotate(c.angle, 600, 800); }), c.error);
        expectRect(a->getRect(), c.expected.x, c.expected.y, c.expected.width, c.expected.height);
    }
    // Link corners turn inside the turned rectangle.
    for (const uint32_t flags : {0u, 0x10u}) {
        KPL::shared_ptr<IAnnotation> a = make(annot("Link", {{"F", I(int32_t(flags))}}));
        a->setRect(RectTmpl<double>(0, 0, 100, 20));
        auto link = KPL::dynamicCast<ILinkAnnotation>(a);
        KPL::CKPLVector<CQuadPoint, 1> quads;
        // One quadrilateral, of which only the second corner is given a value. The first is
        // expected at the origin, and the last two are not looked at.
        quads.resize(1);
        quads[0].points[1] = KPL::PointTmpl<double>(100, 20);
        link->setQuadPoints(quads);
        a->rotate(90, 600, 800);
        const auto turned = link->getQuadPoints();
        if (flags) {
            EXPECT_EQ(turned[0].points[1].x, 100);
            continue;
        }
        EXPECT_EQ(turned[0].points[0].x, 20);
        EXPECT_EQ(turned[0].points[0].y, 0);
        EXPECT_EQ(turned[0].points[1].x, 0);
        EXPECT_EQ(turned[0].points[1].y, 100);
    }
    // Free text turns its Rotate entry.
    KPL::shared_ptr<IAnnotation> freeText = make(annot("FreeText"));
    // Rotate runs against the page turn: with no entry it counts as 0, and 0 - 90 gives 270 modulo
    // 360. The next turn by 270 brings it to 270 - 270 = 0, which is written out and not removed.
    freeText->rotate(90, 600, 800);
    EXPECT_EQ(text(dictOf(freeText)->get("Rotate")), "270");
    freeText->rotate(270, 600, 800);
    EXPECT_EQ(text(dictOf(freeText)->get("Rotate")), "0");
    // Appearances are replaced by turned copies.
    auto catalog = catalogWithForms({10});
    KPL::shared_ptr<IAnnotation> withForm = make(annot("Square", {{"AP", D({{"N", ref(10)}})}}), kLetter, 1, catalog);
    // Held across the turn on purpose. The appearance list gets a new object with a turned form,
    // and the old one must keep its form and its identity matrix, since other holders may still
    // draw it.
    auto old = withForm->getAppearances()[0];
    withForm->rotate(90, 600, 800);
    auto now = withForm->getAppearances()[0];
    EXPECT_NE(now->getContent().get(), old->getContent().get());
    EXPECT_EQ(now->getContent()->getTransform(), KPL::CTransformMatrix<double>(0, 1, -1, 0, 0, 0));
    EXPECT_TRUE(old->getContent()->getTransform().isIdentity(false));
}


// Compared for exact equality, so the order of operations counts, not just the formula. In the
// last row u is 1.5: x is 96 / 1.5 * 72 / 96 = 48 and y is 792 - 960 / 1.5 * 72 / 96 = 312.
TEST(Annotation, DomPointsGoBackToPdfSpaceFromTheTopEdge) {
    // y is the top edge less the length: a box whose bottom is not 0 once
    // gave a result a few bits off through the box height.
    const struct {
        PDFRect box;
        float u;
        double x, y;
    } cases[] = {
        {{-41.14, -41.14, 693.83, 600}, 1, 10, 677.20437956204375 * 96 / 72},
        {{27.93, 27.93, 569.15, 600}, 1, 0.5, 279.81751824817519 * 96 / 72},
        {{-24.33, -24.33, 553.68, 600}, 2, 3, 411.8905109489051 * 96 / 72},
        {{0, 0, 792, 612}, 1.5f, 96, 960},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.y);
        const KPL::PointTmpl<double> p = convertPointToPDF(KPL::PointTmpl<double>(c.x, c.y), c.box, c.u);
        // Written the way the conversion has to compute it: divide by the unit first, then
        // multiply by 72 and divide by 96. Folding the factors into one constant could round
        // differently and break the exact comparison.
        const double scaledX = c.u == 1 ? c.x : c.x / c.u, scaledY = c.u == 1 ? c.y : c.y / c.u;
        EXPECT_EQ(p.x, c.box.left + scaledX * 72.0 / 96.0);
        EXPECT_EQ(p.y, c.box.top - scaledY * 72.0 / 96.0);
    }
    for (const float bad : {0.0f, -1.0f})
        EXPECT_EQ(errorOf([&] { convertPointToPDF(KPL::PointTmpl<double>(1, 1), kLetter, bad); }),
                  KPL::KPL_ERR_BAD_ARGUMENTS);
}

// The text form of the whole appearance tree, so one string comparison covers box, paints,
// geometry and matrices at once.
std::string dumpOf(const KPL::shared_ptr<IAnnotationAppearance>& a) { return std::string(KPL::dumpDOMTree(a->getContent().get())); }

// Appearances are generated through the markup interface. The cast is not checked, so the
// dictionary must be of a markup subtype.
KPL::shared_ptr<IAnnotationAppearance> generated(const Dict& d) {
    return KPL::dynamicCast<IMarkupAnnotation>(make(d))->generateAppearance();
}

// The shape is drawn in a unit square and placed by its matrix. Width 1.5 points is 2 units and RD
// becomes (2, 4, 6, 8), so the inner size is 96 - 2 - 6 - 2 = 86 by 48 - 4 - 8 - 2 = 34. Its
// corner is at 2 + 1 = 3 and 4 + 1 = 5, half the border inside.
TEST(GeneratedAppearance, Shapes) {
    struct Case {
        const char* name;
        Dict dictionary;
        std::string dump;
    };
    // Rect [72 72 144 108]: 96 by 48 DOM units.
    const Case cases[] = {
        {"square of zero border width", annot("Square", {{"BS", D({{"W", I(0)}})}, {"C", A({I(1), I(0), I(0)})}}),
         "Form #1 box=[0 0 96 48]\n  Path stroke=SolidColor(DeviceRGB) thickness=0 data=\"M 0,1 L 1,1 1,0 0,0 0,1 Z\" matrix=[96 0 0 48 0 0] {RenderingIntent=1}\n"},
        {"square with RD (2, 4, 6, 8) at width 2",
         annot("Square", {{"BS", D({{"W", R(1.5)}})}, {"RD", A({R(1.5), R(3), R(4.5), R(6)})}, {"IC", A({I(0)})}}), "Form #1 box=[0 0 96 48]\n  Path fill=SolidColor(DeviceGray) data=\"M 0,1 L 1,1 1,0 0,0 0,1 Z\" matrix=[86 0 0 34 3 5] {RenderingIntent=1}\n"},
        {"no positive inner size keeps the unit square",
         annot("Square", {{"RD", A({I(40), I(0), I(40), I(0)})}, {"C", A({I(0)})}}), "Form #1 box=[0 0 96 48]\n  Path stroke=SolidColor(DeviceGray) thickness=1.33333 data=\"M 0,1 L 1,1 1,0 0,0 0,1 Z\" {RenderingIntent=1}\n"},
        {"dashed circle of width 2", annot("Circle", {{"BS", D({{"W", R(1.5)}, {"S", N("D")}, {"D", A({R(4.5), R(1.5)})}})},
                                                      {"C", A({I(0)})}, {"CA", R(0.5)}}),
         "Form #1 box=[0 0 96 48]\n  Path stroke=SolidColor(DeviceGray) thickness=2 dashes=[3 1] opacity=0.5 data=\"M 0.5,0 C 0.776142,0 1,0.223858 1,0.5 1,0.776142 0.776142,1 0.5,1 0.223858,1 0,0.776142 0,0.5 0,0.223858 0.223858,0 0.5,0 Z\" matrix=[94 0 0 46 1 1] {RenderingIntent=1}\n"},
        {"dashed square of width 0", annot("Square", {{"BS", D({{"W", I(0)}, {"S", N("D")}, {"D", A({R(4.5), R(1.5)})}})},
                                                      {"C", A({I(0)})}}),
         "Form #1 box=[0 0 96 48]\n  Path stroke=SolidColor(DeviceGray) thickness=0 dashes=[6 2] data=\"M 0,1 L 1,1 1,0 0,0 0,1 Z\" matrix=[96 0 0 48 0 0] {RenderingIntent=1}\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(dumpOf(generated(c.dictionary)), c.dump);
    }
    // A thickness of 0 draws the thinnest line.
    auto zero = generated(annot("Square", {{"BS", D({{"W", I(0)}})}, {"C", A({I(0)})}}));
    // The path is the form's first child, with no group between them, as the dumps above also
    // show.
    auto* node = dynamic_cast<KPL::IDOMPathNode*>(zero->getContent()->getFirstChild().get());
    ASSERT_TRUE(node);
    EXPECT_TRUE(node->getZeroWidthHairline());
    EXPECT_EQ(node->getRenderingIntent(), 1);
}

// The icon is made for a unit square. The scale is the smaller side, min(40, 20) = 20, and the
// rest is split evenly: (40 - 20) / 2 = 10. The name Banner is no standard icon, yet a drawing
// must still come out.
TEST(GeneratedAppearance, Notes) {
    // 40 by 20 DOM units: scaled by 20 and moved 10 to the right.
    Dict wide = annot("Text", {{"Rect", A({I(0), I(777), I(30), I(792)})}, {"Name", N("Banner")}});
    const std::string dump = dumpOf(generated(wide));
    // Cuts the dump at its second line break, keeping the form and its first group. What the icon
    // draws inside is left to the icon tests.
    EXPECT_EQ(dump.substr(0, dump.find('\n', dump.find('\n') + 1)),
              "Form #1 box=[0 0 40 20]\n  Group matrix=[20 0 0 20 10 0]");
    EXPECT_EQ(dump.find("Transparency"), std::string::npos);
    // At full opacity the dump shows no transparency, while CA 0.5 must appear in it. The dump is
    // printed on failure because a bare position would say little.
    const std::string faded = dumpOf(generated(annot("Text", {{"CA", R(0.5)}})));
    EXPECT_NE(faded.find("opacity=0.5"), std::string::npos) << faded;
}

// The lines sit at fixed shares of the quadrilateral's height. At height 20 the strike-out is at
// 10, the underline at 17.5 and the squiggly baseline at 20 - 2.25 = 17.75, where it swings by 1
// to 18.75 and 16.75.
TEST(GeneratedAppearance, TextMarkup) {
    // A horizontal quad 100 long and 20 high (DOM units) at the rectangle's corner.
    auto quad = [](const char* subtype, double height) {
        // Turns DOM units into points with 72/96 = 0.75, so the caller can speak in the units the
        // dump shows. The top is kept at 792, the page's top edge, and the corners are listed top
        // left, top right, bottom left, bottom right.
        const double w = 100 * 0.75, h = height * 0.75;
        return annot(subtype, {{"Rect", A({I(0), R(792 - h), R(w), I(792)})},
                               {"C", A({I(0), I(0), I(1)})},
                               {"QuadPoints", A({I(0), I(792), R(w), I(792), I(0), R(792 - h), R(w), R(792 - h)})}});
    };
    const std::string squiggly = dumpOf(generated(quad("Squiggly", 20)));
    EXPECT_NE(squiggly.find("thickness=0.5"), std::string::npos) << squiggly;
    EXPECT_NE(squiggly.find("data=\"M 0,17.75 L 0,17.75 1,18.75 2,17.75 3,16.75"), std::string::npos) << squiggly;
    // The zig-zag steps one unit at a time and repeats every four: baseline, low, baseline, high.
    // Since 99 is 3 more than a multiple of 4, the last point is a high one at 16.75, and the line
    // stops short of 100.
    EXPECT_NE(squiggly.find(" 99,16.75\""), std::string::npos);
    // At height 100 the baseline is 100 - 11.25 = 88.75, and the limit of 3 gives 91.75 and 85.75.
    // An unlimited swing of 5 would reach 93.75, which must not occur.
    const std::string tall = dumpOf(generated(quad("Squiggly", 100)));
    // Amplitude 3, not 5: the zig-zag runs 11.25 above the baseline at 100, three either way.
    EXPECT_NE(tall.find(",91.75 "), std::string::npos) << tall.substr(0, 300);
    EXPECT_NE(tall.find(",85.75 "), std::string::npos);
    EXPECT_EQ(tall.find(",93.75"), std::string::npos);
    // A quad a billion units long would need a billion steps: it draws nothing.
    Dict endless = annot("Squiggly", {{"C", A({I(1), I(0), I(0)})},
                                      {"QuadPoints", A({I(0), I(9), R(1e9), I(9), I(0), I(0), R(1e9), I(0)})}});
    EXPECT_EQ(dumpOf(generated(endless)).find("Path"), std::string::npos);
    const std::string flat = dumpOf(generated(quad("Squiggly", 0)));
    EXPECT_EQ(flat.find("Path"), std::string::npos) << flat;  // a quad of no height draws nothing
    EXPECT_EQ(dumpOf(generated(quad("Highlight", 20))),
              "Form #1 box=[0 0 100 20]\n  Path fill=SolidColor(DeviceRGB) blend=2 data=\"M 0,20 L 100,20 100,0 0,0 Z\" "
              "{RenderingIntent=1}\n");
    EXPECT_EQ(dumpOf(generated(quad("StrikeOut", 20))),
              "Form #1 box=[0 0 100 20]\n  Path stroke=SolidColor(DeviceRGB) miterstyle=1 data=\"M 0,10 L 100,10\" "
              "{RenderingIntent=1}\n");
    EXPECT_EQ(dumpOf(generated(quad("Underline", 20))),
              "Form #1 box=[0 0 100 20]\n  Path stroke=SolidColor(DeviceRGB) miterstyle=1 data=\"M 0,17.5 L 100,17.5\" "
              "{RenderingIntent=1}\n");
    // Without a colour: an empty form.
    Dict plain = quad("Underline", 20);
    // The colour goes out of the finished dictionary, so the rest matches the underline drawn just
    // before and the empty form can only come from the missing C.
    plain->remove("C");
    EXPECT_EQ(dumpOf(generated(plain)), "Form #1 box=[0 0 100 20]\n");
    // Markup kinds without a generator answer with the unsupported error, not with an empty form.
    // Line is tried separately below because it needs an L entry to be read at all.
    for (const char* subtype : {"FreeText", "Stamp", "Caret", "Ink", "Polygon", "Redact", "FileAttachment"})
        EXPECT_EQ(errorOf([&] { generated(annot(subtype)); }), KPL::KPL_ERR_UNSUPPORTED) << subtype;
    EXPECT_EQ(errorOf([&] { generated(annot("Line", {{"L", A({I(0), I(0), I(1), I(1)})}})); }),
              KPL::KPL_ERR_UNSUPPORTED);
}

// Icons must fit the unit square, because the note appearance scales that square to the
// annotation's size; a part outside it would fall beyond the form's box. Names are matched by
// case, and an unknown one gives null.
TEST(StandardIcons, ByName) {
    for (const char* name : {"Comment", "Help", "Insert", "Key", "NewParagraph", "Note", "Paragraph"}) {
        SCOPED_TRACE(name);
        KPL::shared_ptr<KPL::IDOMNode> icon = createTextAnnotationIcon(factory(), name);
        ASSERT_TRUE(icon);
        const KPL::RectTmpl<double> b = icon->getBounds(true, false);
        EXPECT_GE(b.x, 0.0);
        EXPECT_GE(b.y, 0.0);
        EXPECT_LE(b.x + b.width, 1.0);
        EXPECT_LE(b.y + b.height, 1.0);
    }
    EXPECT_FALSE(createTextAnnotationIcon(factory(), "note"));
    KPL::DOMNodeVector paths;
    createTextAnnotationIcon(factory(), "Note")->findChildrenOfType(KPL::eDOMPathNode, paths, false);
    EXPECT_EQ(paths.size(), 9u);
    // Strokes are adjusted, fills not.
    for (const auto& node : paths) {
        auto* path = dynamic_cast<KPL::IDOMPathNode*>(node.get());
        ASSERT_TRUE(path);
        // Both directions are checked at once: stroke adjustment has to be on where a stroke brush
        // is present and off where there is none.
        EXPECT_EQ(path->getStrokeAdjust(), bool(path->getStroke()));
    }
}

// The kinds string has one letter per path, so its length is the expected path count and its
// position the drawing order. Order matters, since later paths cover earlier ones: Comment is a
// fill, its outline, then another fill.
TEST(StandardIcons, EachBuilderDrawsItsPathsInOrder) {
    using Builder = KPL::shared_ptr<KPL::IDOMNode> (*)(KPL::IKPLClassFactory*);
    // Paths of each icon: 'f' a fill, 's' a stroke; the first stroke's thickness, join and cap.
    const struct {
        const char* name;
        Builder build;
        const char* kinds;
        double thickness;
        int32_t join, cap;
    } cases[] = {
        {"Comment", createCommentIcon, "fsf", 20, KPL::eDOMLineJoinMiter, KPL::eDOMLineCapFlat},
        {"Help", createHelpIcon, "fff", 0, 0, 0},
        {"Insert", createInsertIcon, "fffsfss", 17, KPL::eDOMLineJoinMiter, KPL::eDOMLineCapRound},
        {"Key", createKeyIcon, "fs", 20, KPL::eDOMLineJoinMiter, KPL::eDOMLineCapFlat},
        {"NewParagraph", createNewParagraphIcon, "ffssssss", 22.7549991607666, KPL::eDOMLineJoinRound,
         KPL::eDOMLineCapRound},
        {"Note", createNoteIcon, "fffffffff", 0, 0, 0},
        {"Paragraph", createParagraphIcon, "fs", 20, KPL::eDOMLineJoinRound, KPL::eDOMLineCapFlat},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KPL::shared_ptr<KPL::IDOMNode> icon = c.build(factory());
        ASSERT_TRUE(icon);
        auto* outer = dynamic_cast<KPL::IDOMGroup*>(icon.get());
        ASSERT_TRUE(outer);
        // The outer group brings the drawing down to the unit square, and the same matrix is used
        // for each icon, so the icons share one scale and position.
        EXPECT_EQ(outer->getTransform(), KPL::CTransformMatrix<double>(0.001262, 0, 0, 0.001262, 0.082314, 0.068091));
        KPL::DOMNodeVector paths;
        icon->findChildrenOfType(KPL::eDOMPathNode, paths, false);
        // Asserted because the loop uses the path index to read the kinds string, which must not
        // be shorter than the list.
        ASSERT_EQ(paths.size(), std::strlen(c.kinds));
        bool firstStroke = true;
        for (size_t i = 0; i < paths.size(); ++i) {
            auto* path = dynamic_cast<KPL::IDOMPathNode*>(paths[i].get());
            ASSERT_TRUE(path);
            const bool stroked = c.kinds[i] == 's';
            EXPECT_EQ(bool(path->getStroke()), stroked) << i;
            EXPECT_EQ(bool(path->getFill()), !stroked) << i;
            EXPECT_EQ(path->getStrokeMiterLimit(), 10.0);
            // Fills are given in the group's coordinates and carry no matrix of their own. Strokes
            // are centred on their own origin or moved by a matrix, so they must not have the
            // identity.
            if (!stroked) {
                EXPECT_TRUE(path->getTransform().isIdentity(false)) << i;
                continue;
            }
            EXPECT_EQ(path->getMiterStyle(), 1);
            EXPECT_FALSE(path->getTransform().isIdentity(false)) << "strokes are translated";
            // The table holds the pen of the first stroke only; further strokes of an icon may use
            // another thickness, join or cap. Icons made of fills never get this far, so the zeros
            // in their rows are not compared.
            if (!firstStroke) continue;
            firstStroke = false;
            EXPECT_DOUBLE_EQ(path->getStrokeThickness(), c.thickness);
            EXPECT_EQ(path->getStrokeLineJoin(), c.join);
            EXPECT_EQ(path->getStrokeStartLineCap(), c.cap);
        }
        // The name lookup builds the same icon.
        KPL::DOMNodeVector byName;
        createTextAnnotationIcon(factory(), c.name)->findChildrenOfType(KPL::eDOMPathNode, byName, false);
        EXPECT_EQ(byName.size(), paths.size());
    }
}

// One letter per path again, this time for the paint. Black and white occur both as RGB and as
// gray, and the table keeps them apart because the colour space ends up in the output even where
// the drawn colour looks the same.
TEST(StandardIcons, EachPathHasItsPaintAndNodeState) {
    using Builder = KPL::shared_ptr<KPL::IDOMNode> (*)(KPL::IKPLClassFactory*);
    // The paint of each path: 'a' accent, 'k' black RGB, 'g' black gray, 'w' white RGB, 'h' white gray.
    const struct {
        Builder build;
        const char* paints;
    } cases[] = {
        {createCommentIcon, "akk"},      {createHelpIcon, "akk"},     {createInsertIcon, "akwkwkk"},
        {createKeyIcon, "ak"},           {createNewParagraphIcon, "akkkkkkk"},
        {createNoteIcon, "gahhhgggg"},   {createParagraphIcon, "ag"},
    };
    // Maps a brush to its letter, and gives '?' for a missing brush, another brush class, an
    // opacity or alpha other than 1, or an unlisted colour. The joined string then shows at which
    // path the paint differs.
    auto paintOf = [](const KPL::shared_ptr<KPL::IDOMBrush>& brush) {
        auto* solid = dynamic_cast<KPL::IDOMSolidColorBrush*>(brush.get());
        if (!solid || solid->getOpacity() != 1.0f) return '?';
        const KPL::shared_ptr<KPL::IDOMColor> c = solid->getColor();
        if (c->getAlpha() != 1.0f) return '?';
        const int32_t type = c->getColorSpace()->getColorSpaceType();
        if (type == KPL::eDOMColorSpaceDeviceGray) return c->getComponent(0) == 0 ? 'g' : c->getComponent(0) == 1 ? 'h' : '?';
        if (type != KPL::eDOMColorSpaceDeviceRGB) return '?';
        const float r = c->getComponent(0), g = c->getComponent(1), b = c->getComponent(2);
        if (r == 0 && g == 0 && b == 0) return 'k';
        if (r == 1 && g == 1 && b == 1) return 'w';
        // Compared with float literals because components are floats: 0.667f equals the stored
        // value, whereas the double 0.667 would not.
        if (r == 1.0f && g == 0.667f && b == 0) return 'a';
        return '?';
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.paints);
        KPL::shared_ptr<KPL::IDOMNode> icon = c.build(factory());
        ASSERT_TRUE(icon);
        const KPL::shared_ptr<KPL::IDOMNode> inner = icon->getFirstChild();
        auto* group = dynamic_cast<KPL::IDOMGroup*>(inner.get());
        ASSERT_TRUE(group);
        // The inner group flips y, so the paths are drawn with y upwards. Together with the outer
        // matrix, y = 0 goes to 666.67 * 0.001262 + 0.068091 = 0.909 and y = 500 to 0.068, both
        // inside the unit square.
        EXPECT_EQ(group->getTransform(), KPL::CTransformMatrix<double>(1.333333, 0, 0, -1.333333, 0, 666.666667));
        KPL::DOMNodeVector paths;
        icon->findChildrenOfType(KPL::eDOMPathNode, paths, false);
        ASSERT_EQ(paths.size(), std::strlen(c.paints));
        std::string paints;
        for (const auto& node : paths) {
            auto* path = dynamic_cast<KPL::IDOMPathNode*>(node.get());
            ASSERT_TRUE(path);
            // Takes the stroke when there is one and the fill otherwise. A path of these icons has
            // exactly one of the two, so no paint is passed over.
            paints += paintOf(path->getStroke() ? path->getStroke() : path->getFill());
            EXPECT_FALSE(path->getFillOverprint());
            EXPECT_FALSE(path->getStrokeOverprint());
            EXPECT_FALSE(path->getOverprintMode());
            EXPECT_EQ(path->getRenderingIntent(), 1);
            ASSERT_TRUE(path->getGeometry());
            EXPECT_EQ(path->getGeometry()->getFillRule(), KPL::eDOMFillNonZero);
            // A fill keeps thickness 1 although no line is drawn; a different number would mean
            // that stroke settings had leaked into it.
            if (!path->getStroke()) EXPECT_DOUBLE_EQ(path->getStrokeThickness(), 1.0);
        }
        EXPECT_EQ(paints, c.paints);
    }
}

// The accent paint of an icon is replaced by the annotation's colour, and the black and white
// parts stay. The given colour keeps its space: a CMYK colour must arrive as CMYK and not be
// converted to the RGB of the built-in accent.
TEST(StandardIcons, AccentsTakeTheColour) {
    KPL::IKPLClassFactory* f = factory();
    auto cmyk = KPL::IDOMColor::createWith4Components(f, KPL::IDOMColorSpaceDeviceCMYK::create(f), 1, 0, 1, 0, 0);
    KPL::DOMNodeVector paths;
    createColoredTextAnnotationIcon(f, "Key", cmyk)->findChildrenOfType(KPL::eDOMPathNode, paths, false);
    ASSERT_EQ(paths.size(), 2u);
    auto* fill = dynamic_cast<KPL::IDOMPathNode*>(paths[0].get());
    auto* outline = dynamic_cast<KPL::IDOMPathNode*>(paths[1].get());
    auto* brush = dynamic_cast<KPL::IDOMSolidColorBrush*>(fill->getFill().get());
    ASSERT_TRUE(brush);
    EXPECT_EQ(brush->getColor()->getColorSpace()->getColorSpaceType(), KPL::eDOMColorSpaceDeviceCMYK);
    EXPECT_FALSE(isIconAccentBrush(outline->getStroke()));  // the black outline keeps its black
    // Without a colour the key is its outline only.
    paths.clear();
    createColoredTextAnnotationIcon(f, "Key", nullptr)->findChildrenOfType(KPL::eDOMPathNode, paths, false);
    // With a null colour the accent path remains in the tree but loses its fill, so it draws
    // nothing, and the path count and order do not change.
    EXPECT_FALSE(dynamic_cast<KPL::IDOMPathNode*>(paths[0].get())->getFill());
    EXPECT_TRUE(dynamic_cast<KPL::IDOMPathNode*>(paths[1].get())->getStroke());
    // Copies the list into a KPL vector, the form the brush takes its components in. The count
    // must fit the space: one for gray, three for RGB, four for CMYK.
    auto brushOf = [&](const KPL::shared_ptr<KPL::IDOMColorSpace>& space, std::initializer_list<double> v) {
        KPL::CKPLVector<double> values;
        for (double x : v) values.push_back(x);
        return KPL::shared_ptr<KPL::IDOMBrush>(KPL::IDOMSolidColorBrush::create(f, space, 1, values));
    };
    // A middle gray counts as accent, so the answer does not depend on the built-in orange alone.
    // White and the CMYK colour shown do not count, and a null brush answers false, so a path
    // without a fill can be asked directly.
    EXPECT_TRUE(isIconAccentBrush(brushOf(KPL::IDOMColorSpaceDeviceGray::create(f), {0.5})));
    EXPECT_FALSE(isIconAccentBrush(brushOf(KPL::IDOMColorSpaceDeviceRGB::create(f), {1, 1, 1})));
    EXPECT_FALSE(isIconAccentBrush(brushOf(KPL::IDOMColorSpaceDeviceCMYK::create(f), {0, 1, 0, 0})));
    EXPECT_FALSE(isIconAccentBrush(nullptr));
}

}  // namespace
}  // namespace interactivetest
