// Annotations: defaults of every kind, appearance lookup by state with the
// "0" fall-back, popups on demand, the validating setters, the appearance
// manager, borders and appearance characteristics, the page annotation
// manager (unbound and bound to a recording storage), change notification,
// copies of every kind, the generated appearances of text markup and
// notes, and the targets.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "domannotation.h"
#include "domcatalog.h"
#include "domclassids.h"
#include "dombrush.h"
#include "domcolorspace.h"
#include "domform.h"
#include "domgroup.h"
#include "dompagemanagers.h"
#include "dompath.h"
#include "domtarget.h"
#include "domtesthelpers.h"
#include "pdfmetadatastorage.h"

namespace KPL::test {
namespace {

using TulnOrvo::IPDFReference;
using TulnOrvo::PDFReferenceId;

// A storage that records what a bound manager asks of it and answers as told.
class CRecordingStorage : public CPDFMetadataStorage {
public:
    // The counters go up before the answer is looked at, so a refused call counts as well. In the
    // removal test one refused and one accepted call leave removes at 2. Tests that care about a
    // single step compare against a value taken beforehand.
    int updates = 0, creates = 0, popups = 0, moves = 0, removes = 0, replies = 0, replyRemovals = 0, forms = 0;
    // False makes the recording overrides refuse. The two create calls then leave their output
    // references untouched, so a manager that read them despite the refusal would find nothing new
    // there.
    bool answer = true;
    // Numbers handed out by fresh() run 40, 41 and so on, apart from the page reference 3, the
    // hand-set reference 9 and the pushed identity 100 that the tests use. A reference that turns
    // up on an annotation can thus be told from those.
    int32_t next = 40;

    shared_ptr<IPDFReference> fresh() { return IPDFReference::create(PDFReferenceId{next++, 0}); }
    // A popup reference comes back only when a popup was passed in, so the caller has to hand over
    // the annotation and its popup in the same call to get both. Calls for a popup alone are
    // counted apart, in popups.
    bool createAnnotationDictionary(const shared_ptr<IPDFReference>&, const shared_ptr<IPDFReference>&,
                                    IDOMAnnotation*, IDOMAnnotation* popup, shared_ptr<IPDFReference>& out,
                                    shared_ptr<IPDFReference>& popupOut) override {
        ++creates;
        if (!answer) return false;
        out = fresh();
        if (popup) popupOut = fresh();
        return true;
    }
    bool createPopupDictionary(const shared_ptr<IPDFReference>&, IDOMAnnotation*, const shared_ptr<IPDFReference>&,
                               shared_ptr<IPDFReference>& out) override {
        ++popups;
        if (!answer) return false;
        out = fresh();
        return true;
    }
    // No reference is handed back here, unlike the create calls: the entry being moved belongs to
    // an annotation that already has one, and it keeps it.
    bool moveAnnotationEntry(const shared_ptr<IPDFReference>&, const shared_ptr<IPDFReference>&,
                             const shared_ptr<IPDFReference>&) override {
        ++moves;
        return answer;
    }
    bool removeAnnotationEntry(const shared_ptr<IPDFReference>&, const shared_ptr<IPDFReference>&) override {
        ++removes;
        return answer;
    }
    // This counter is how the tests observe change notification. A setter reaches the storage
    // through the page manager, so a count that stays put means that nobody was told.
    bool updateAnnotationDictionary(IDOMAnnotation*, const shared_ptr<IPDFReference>&) override {
        ++updates;
        return answer;
    }
    bool writeInReplyTo(const shared_ptr<IPDFReference>&, const shared_ptr<IPDFReference>&, int32_t) override {
        ++replies;
        return answer;
    }
    bool removeInReplyTo(const shared_ptr<IPDFReference>&) override {
        ++replyRemovals;
        return answer;
    }
    bool writeAppearanceForm(const shared_ptr<IPDFReference>&, IDOMForm*) override {
        ++forms;
        return answer;
    }
};

// The fixture for the whole suite: it builds annotations, appearances and page managers through
// the factory of DOMTest and owns the storage that bound managers report to. Tests that need no
// PDF side use manager(); those that watch the storage calls use boundManager().
class AnnotationTest : public DOMTest {
protected:
    // A kind or record that creation refuses with a null result comes back as null, which the
    // tests use as their sign of refusal. Bad rectangle differences are the exception: they raise
    // an error out of this call instead.
    template <class T = IDOMAnnotation>
    shared_ptr<T> make(int32_t type, const IDOMAnnotation::Data* data = nullptr) {
        return objectCast<T>(IDOMAnnotation::create(f(), type, data));
    }
    shared_ptr<IDOMPageAnnotationManager> manager() {
        return createInstance<IDOMPageAnnotationManager>(f(), DOMClassID::CDOMPageAnnotationManager);
    }
    // A manager bound to a recording storage.
    shared_ptr<IDOMPageAnnotationManager> boundManager() {
        shared_ptr<IDOMPageAnnotationManager> m = manager();
        // The pushed pair is the identity that an unnumbered appearance later receives, which is
        // why a test can expect object number 100. Without it there would be no known number to
        // compare with.
        storage->pushIdPair(100, 0);
        // The manager gets a plain pointer and so does not own the storage. The fixture holds it
        // in a member, which outlives the managers that are local to a test body.
        m->setPdfStorage(storage.get());
        m->setPageReference(IPDFReference::create(PDFReferenceId{3, 0}));
        return m;
    }
    // A negative number leaves the appearance without an object reference, and its number then
    // reads -1. That is the way to get one that must still become a PDF object before a list takes
    // it.
    shared_ptr<IDOMAnnotationAppearance> appearance(int32_t objectNumber) {
        auto a = createInstance<IDOMAnnotationAppearance>(f(), DOMClassID::CDOMAnnotationAppearance);
        if (a && objectNumber >= 0) a->setObjectReference(objectNumber, 0);
        return a;
    }
    // Returns the state names in list order. A type without an enumerator, such as 3, gives an
    // empty vector just as an empty list does, so tests that must tell the two apart ask
    // getAppearances directly.
    static std::vector<std::string> states(const shared_ptr<IDOMAnnotationAppearanceManager>& m, uint32_t type) {
        std::vector<std::string> out;
        auto e = m->getAppearances(type);
        DOMAnnotationStateAppearance s;
        while (e && e->next(&s)) out.push_back(s.state);
        return out;
    }
    // Collects plain pointers in page order, so that one comparison checks both identity and
    // sequence. They keep nothing alive: the test must still hold the annotations when it
    // compares.
    static std::vector<IDOMAnnotation*> listed(const shared_ptr<IDOMPageAnnotationManager>& m) {
        std::vector<IDOMAnnotation*> out;
        auto e = m->getAnnotations();
        shared_ptr<IDOMAnnotation> a;
        while (e->next(&a)) out.push_back(a.get());
        return out;
    }
    shared_ptr<IDOMColor> rgb() {
        // The first number after the colour space is alpha and the components follow, so this is
        // opaque red: alpha 1, then 1, 0, 0. The CMYK helper below is read the same way and gives
        // alpha 1 with 0, 0, 0, 1.
        return IDOMColor::createWith3Components(f(), IDOMColorSpaceDeviceRGB::create(f()), 1, 1, 0, 0);
    }
    shared_ptr<IDOMColor> cmyk() {
        return IDOMColor::createWith4Components(f(), IDOMColorSpaceDeviceCMYK::create(f()), 1, 0, 0, 0, 1);
    }

    // googletest builds a new fixture object for each test, so the counters start at zero and a
    // refusal set in one test cannot leak into the next.
    shared_ptr<CRecordingStorage> storage = makeObject<CRecordingStorage>();
};

TEST_F(AnnotationTest, EveryKindStartsEmptyAndKnowsWhetherItIsMarkup) {
    // The type numbers for which isMarkup must answer true. The loop compares in both directions:
    // a number in the list must be markup and a number missing from it must not be, so a new
    // markup kind has to be entered here.
    const std::vector<int32_t> markup = {0, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 26, 27};
    for (int32_t type = 0; type <= 28; ++type) {
        SCOPED_TRACE(type);
        shared_ptr<IDOMAnnotation> a = make(type);
        // These two numbers lie inside the range but have no object behind them. Creation gives
        // null, and the rest of the loop body would dereference it, hence the continue.
        if (type == eDOMAnnotScreen || type == eDOMAnnot3D) {
            EXPECT_FALSE(a);
            continue;
        }
        ASSERT_TRUE(a);
        EXPECT_EQ(a->getAnnotationType(), type);
        EXPECT_EQ(a->isMarkup(), std::count(markup.begin(), markup.end(), type) == 1);
        const RectTmpl<double>& r = a->getRect();
        // A popup made directly is the one kind that starts with a size, 180 by 120. A popup that
        // a markup annotation makes for itself gets 120 by 80 instead, as the test of popups on
        // demand checks.
        if (type == eDOMAnnotPopup) {
            EXPECT_EQ(r.width, 180);
            EXPECT_EQ(r.height, 120);
        } else {
            EXPECT_EQ(r.width, 0);
            EXPECT_EQ(r.height, 0);
        }
        EXPECT_EQ(r.x, 0);
        EXPECT_EQ(a->getFlags(), 0u);
        EXPECT_EQ(a->getStructParent(), 0);
        EXPECT_FALSE(a->getColor());
        EXPECT_FALSE(a->getBorder());
        EXPECT_TRUE(a->getContents().empty());
        EXPECT_FALSE(a->getAppearance(0, ""));
        EXPECT_FALSE(a->getPageAnnotationManager());
        // No kind generates anything in its initial state. Even the kinds that can draw have no
        // quads or no page at this point, and they must say so with false rather than install an
        // empty appearance.
        EXPECT_FALSE(a->generateAppearanceStreams());
        // The cast picks out the kinds that carry the markup part. Their popup flag is on from the
        // start although no popup exists yet; one is made when getPopup is first called.
        if (auto* m = dynamic_cast<IDOMAnnotationMarkup*>(a.get())) {
            EXPECT_EQ(m->getOpacity(), 1.0);
            EXPECT_TRUE(m->hasPopup());
        }
    }
    EXPECT_FALSE(make(29));
    EXPECT_FALSE(make(-1));
    EXPECT_STREQ(annotationSubtypeName(eDOMAnnotRedaction), "Redact");
    EXPECT_EQ(annotationTypeOfSubtype("FileAttachment"), eDOMAnnotFileAttachment);
    // An unknown name maps to -1, a number that creation refuses too, so a failed lookup passed
    // straight on to create ends in null and not in some other kind.
    EXPECT_EQ(annotationTypeOfSubtype("Bogus"), -1);
}

TEST_F(AnnotationTest, KindDefaults) {
    auto link = make<IDOMAnnotationLink>(eDOMAnnotLink);
    EXPECT_EQ(link->getHighlightMode(), 1);
    EXPECT_FALSE(link->getTarget());
    EXPECT_EQ(link->getQuadPointCount(), 0u);
    auto sound = make<IDOMAnnotationSound>(eDOMAnnotSound);
    EXPECT_EQ(sound->getEncoding(), 1);
    EXPECT_EQ(sound->getSamplingRate(), 0);
    EXPECT_EQ(sound->getChannels(), 1);
    EXPECT_EQ(sound->getBitsPerSample(), 8);
    auto mark = make<IDOMAnnotationWatermark>(eDOMAnnotWatermark);
    EXPECT_FALSE(mark->isFixedPrint());
    // Six numbers a, b, c, d, e, f in the usual PDF matrix order. 1, 0, 0, 1, 0, 0 is the
    // identity, so a watermark starts without scaling or offset.
    EXPECT_EQ(mark->getFixedPrintMatrix(), (std::array<double, 6>{1, 0, 0, 1, 0, 0}));
    auto border = createInstance<IDOMAnnotationBorder>(f(), DOMClassID::CDOMAnnotationBorder);
    EXPECT_EQ(border->getWidth(), 1.0);
    EXPECT_EQ(border->getStyle(), 0);
    EXPECT_EQ(border->getDashCount(), 0u);
    const double dashes[] = {3, 1};
    ASSERT_TRUE(border->setDashArray(2, dashes));
    EXPECT_EQ(border->getDashCount(), 2u);
    // A count with no array behind it is refused before anything is changed: the two dashes set
    // above must still be there afterwards. Clearing the list first and checking the pointer
    // second would fail the next line.
    EXPECT_FALSE(border->setDashArray(2, nullptr));
    EXPECT_EQ(border->getDashCount(), 2u);
    auto mk = createInstance<IDOMAnnotationWidgetAppearanceCharacteristics>(
        f(), DOMClassID::CDOMAnnotationWidgetAppearanceCharacteristics);
    EXPECT_EQ(mk->getRotation(), 0);
    EXPECT_EQ(mk->getIconFit().scaleType, 1);
    EXPECT_EQ(mk->getIconFit().scaleWhen, 0);
    EXPECT_FALSE(mk->getIconFit().fitBounds);
    // Index 3 is past the captions and 7 past the icons. The setter answers false and the getter
    // null, so neither may be allowed to touch memory beyond its slots.
    EXPECT_FALSE(mk->setCaption(3, u"x"));
    EXPECT_FALSE(mk->getIcon(7));
}

// The record travels as a pointer to the base Data, so the compiler accepts any pairing of kind
// and record. The mismatch can be found only at run time, and creation answers it with null
// instead of reading fields the record does not have.
TEST_F(AnnotationTest, RecordsOfAnotherKindAreRefused) {
    IDOMAnnotationLink::Data link;
    IDOMAnnotation::Data plain;
    plain.flags = 4;
    EXPECT_FALSE(make(eDOMAnnotTrapNet, &link));
    auto trap = make(eDOMAnnotTrapNet, &plain);
    ASSERT_TRUE(trap);
    EXPECT_EQ(trap->getFlags(), 4u);
    // A plain record lacks the markup part.
    EXPECT_FALSE(make(eDOMAnnotText, &plain));
    IDOMAnnotationCircle::Data circle;
    EXPECT_FALSE(make(eDOMAnnotLine, &circle));
    EXPECT_TRUE(make(eDOMAnnotSquare, &circle));  // the shapes share a record
}

TEST_F(AnnotationTest, KindRecordsAreChecked) {
    // Each refused record breaks a single rule and leaves the rest at its defaults, so a refusal
    // points to that rule. The negative leader line length is the counterpart: its sign is
    // allowed, while an extension or an offset below zero is not.
    IDOMAnnotationLine::Data lle, llo, ll;
    lle.leaderLineExtension = -1;
    llo.leaderLineOffset = -1;
    ll.leaderLineLength = -5;
    IDOMAnnotationFreeText::Data oddCallout, noCallout;
    // A callout line is stored as x, y pairs. Three numbers make one point and half of another,
    // which must be refused because a reader going by pairs would run past the end.
    oddCallout.calloutLine = {1, 2, 3};
    IDOMAnnotationRedaction::Data inCMYK, inRGB, badQuads;
    inCMYK.interiorColor = cmyk();
    inRGB.interiorColor = rgb();
    // A quad takes eight numbers, four points of two. Seven do not make a whole one, so the count
    // must be checked as a multiple of eight before the points are used.
    badQuads.quadPoints = {1, 2, 3, 4, 5, 6, 7};
    IDOMAnnotationPolygon::Data oddVertices;
    oddVertices.vertices = {1, 2, 3};
    // The table holds pointers to the records declared above, so these must stay alive and be
    // completely filled before the loop runs. The last column tells whether creation should
    // succeed.
    const std::vector<std::tuple<const char*, int32_t, const IDOMAnnotation::Data*, bool>> cases = {
        {"negative leader line extension", eDOMAnnotLine, &lle, false},
        {"negative leader line offset", eDOMAnnotLine, &llo, false},
        {"negative leader line length", eDOMAnnotLine, &ll, true},
        {"callout with half a point", eDOMAnnotFreeText, &oddCallout, false},
        {"no callout", eDOMAnnotFreeText, &noCallout, true},
        {"redaction interior in CMYK", eDOMAnnotRedaction, &inCMYK, false},
        {"redaction interior in RGB", eDOMAnnotRedaction, &inRGB, true},
        {"redaction quads not whole", eDOMAnnotRedaction, &badQuads, false},
        {"polygon vertices not whole", eDOMAnnotPolygon, &oddVertices, false},
    };
    for (const auto& [what, type, data, accepted] : cases) {
        SCOPED_TRACE(what);
        EXPECT_EQ(bool(make(type, data)), accepted);
    }
    // An absent callout is legal and reads back as a count of zero. Asking for the differences
    // without a place to put them answers false instead of writing through null.
    auto ft = make<IDOMAnnotationFreeText>(eDOMAnnotFreeText, &noCallout);
    EXPECT_EQ(ft->getCalloutLineCount(), 0u);
    EXPECT_FALSE(ft->getRectDifferences(nullptr));
}

TEST_F(AnnotationTest, RectangleDifferencesMustFitTheRectangle) {
    struct Case {
        int32_t type;
        double w, h;
        double ltrb[4];
        bool accepted;
    };
    // The rule is left + right <= width and top + bottom <= height, with equality allowed. On a
    // width of 100, 10 + 90 fits and 10 + 91 = 101 does not; on a height of 50, 30 + 21 = 51 does
    // not. The NaN row matters because comparisons with NaN are false: a test that only asks
    // whether the sum is too large would let it through.
    const Case cases[] = {
        {eDOMAnnotSquare, 100, 100, {10, 0, 90, 0}, true},
        {eDOMAnnotSquare, 100, 100, {10, 0, 91, 0}, false},
        {eDOMAnnotCircle, 100, 50, {10, 10, 90, 40}, true},
        {eDOMAnnotCircle, 100, 50, {20, 0, 90, 10}, false},
        {eDOMAnnotCircle, 100, 50, {0, 30, 0, 21}, false},
        {eDOMAnnotSquare, 100, 50, {std::nan(""), 0, 0, 0}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ltrb[0] + c.ltrb[2]);
        IDOMAnnotationShape::Data d;
        d.rectangle = RectTmpl<double>(0, 0, c.w, c.h);
        auto shape = make<IDOMAnnotationShape>(c.type, &d);
        ASSERT_TRUE(shape);
        if (c.accepted) {
            shape->setRectDifferences(c.ltrb);
            EXPECT_EQ(shape->getRectDifferencesValue().right, c.ltrb[2]);
        } else {
            expectKPLError([&] { shape->setRectDifferences(c.ltrb); }, KPL_ERR_BAD_ARGUMENTS, nullptr,
                           "dom\\domannotation");
            EXPECT_EQ(shape->getRectDifferencesValue().right, 0);  // unchanged
            // The unchecked setter takes the same values the checked one has just refused, which
            // shows that the limit lives in the check and not in the storage of the values. The
            // next line compares the top value, because left is NaN in one row and NaN does not
            // compare equal to itself.
            shape->setRectDifferencesUnchecked(c.ltrb[0], c.ltrb[1], c.ltrb[2], c.ltrb[3]);
            EXPECT_EQ(shape->getRectDifferencesValue().top, c.ltrb[1]);
            // The same values in a record fail its creation.
            d.rectDifferences = {c.ltrb[0], c.ltrb[1], c.ltrb[2], c.ltrb[3]};
            // Here creation raises the error instead of giving null as it does for the other bad
            // records, so a caller that feeds records from outside has to expect both outcomes.
            expectKPLError([&] { make(c.type, &d); }, KPL_ERR_BAD_ARGUMENTS);
        }
    }
    auto square = make<IDOMAnnotationShape>(eDOMAnnotSquare);
    expectKPLError([&] { square->setRectDifferences(nullptr); }, KPL_ERR_BAD_ARGUMENTS);
    // A refused record leaves what came before the check: a square takes its
    // colour and border effect first, a circle its differences first.
    IDOMAnnotationShape::Data bad;
    bad.rectangle = RectTmpl<double>(0, 0, 10, 10);
    // 6 + 6 = 12 exceeds the width of 10, so init must fail. The interior colour and border effect
    // of the record are valid, and they serve as markers for how far init got before it stopped.
    bad.rectDifferences = {6, 0, 6, 0};
    bad.interiorColor = rgb();
    bad.borderEffect.style = 1;
    for (int32_t type : {eDOMAnnotSquare, eDOMAnnotCircle}) {
        SCOPED_TRACE(type);
        auto shape = make<IDOMAnnotationShape>(type);
        // init runs on an object that already exists, so what was stored before the error can
        // still be inspected. With creation there would be no object left to look at. Changing the
        // order of steps inside either init shows up in the three checks that follow.
        expectKPLError([&] { shape->init(bad); }, KPL_ERR_BAD_ARGUMENTS);
        EXPECT_EQ(bool(shape->getInteriorColor()), type == eDOMAnnotSquare);
        EXPECT_EQ(shape->getBorderEffect().style, type == eDOMAnnotSquare ? 1 : 0);
        EXPECT_EQ(shape->getRectDifferencesValue().left, 0);
    }
}

TEST_F(AnnotationTest, QuadPointsAreCopiedWhole) {
    auto h = make<IDOMAnnotationTextMarkup>(eDOMAnnotHighlight);
    std::vector<double> quads(16);
    // The values run 0, 1.5, 3 up to 22.5 and are all different, so a swapped, shifted or dropped
    // number shows in the comparison. The output buffer starts at -1, which is none of them.
    for (size_t i = 0; i < quads.size(); ++i) quads[i] = double(i) * 1.5;
    ASSERT_TRUE(h->setQuadPoints(2, quads.data()));
    ASSERT_EQ(h->getQuadPointCount(), 2u);
    std::vector<double> out(16, -1);
    h->getQuadPoints(out.data());
    EXPECT_EQ(out, quads);
    // Null is judged together with the count. One quad without data is refused and the two old
    // quads stay, whereas zero quads without data is a valid request to clear the list.
    EXPECT_FALSE(h->setQuadPoints(1, nullptr));
    EXPECT_EQ(h->getQuadPointCount(), 2u);
    EXPECT_TRUE(h->setQuadPoints(0, nullptr));
    EXPECT_EQ(h->getQuadPointCount(), 0u);
    auto link = make<IDOMAnnotationLink>(eDOMAnnotLink);
    ASSERT_TRUE(link->setQuadPoints(1, quads.data()));
    std::vector<double> one(8);
    link->getQuadPoints(one.data());
    EXPECT_EQ(one, std::vector<double>(quads.begin(), quads.begin() + 8));
}

TEST_F(AnnotationTest, WidgetTriggerSlots) {
    IDOMAnnotationWidget::Data d;
    std::vector<shared_ptr<IDOMTarget>> targets;
    for (uint32_t i = 0; i < kDOMWidgetTriggerCount; ++i) {
        targets.push_back(createInstance<IDOMTarget>(f(), DOMClassID::CDOMPageTarget));
        // The record and the targets vector share the same objects. The widget must hand back
        // exactly these pointers slot by slot, so the comparison is by identity and not by
        // content.
        d.triggers[i] = targets.back();
    }
    auto w = make<IDOMAnnotationWidget>(eDOMAnnotWidget, &d);
    for (uint32_t i = 0; i < kDOMWidgetTriggerCount; ++i) EXPECT_EQ(w->getTriggerAction(i).get(), targets[i].get());
    // A target of another class is put in slot 4 to show that a slot is not tied to the class it
    // held first. The loop afterwards looks at the whole set, so a write that hit a neighbouring
    // slot would be noticed.
    shared_ptr<IDOMTarget> focus = createInstance<IDOMTarget>(f(), DOMClassID::CDOMExternalTarget);
    EXPECT_TRUE(w->setTriggerAction(4, focus));
    for (uint32_t i = 0; i < kDOMWidgetTriggerCount; ++i)
        EXPECT_EQ(w->getTriggerAction(i).get(), i == 4 ? focus.get() : targets[i].get());
    // 10 lies past the slots. Reading answers null and writing answers false, and both need the
    // range check before the array is indexed.
    EXPECT_FALSE(w->getTriggerAction(10));
    EXPECT_FALSE(w->setTriggerAction(10, focus));
}

TEST_F(AnnotationTest, PopupsOnDemand) {
    auto text = make<IDOMAnnotationMarkup>(eDOMAnnotText);
    shared_ptr<IDOMAnnotationPopup> popup = text->getPopup();
    ASSERT_TRUE(popup);
    EXPECT_EQ(popup->getRect().width, 120);
    EXPECT_EQ(popup->getRect().height, 80);
    EXPECT_EQ(popup->getParent(), text.get());
    // The second call must return the popup made by the first. Were one made per call, settings on
    // the popup would be lost and several popups would claim the same parent.
    EXPECT_EQ(text->getPopup().get(), popup.get());
    // The flag has the last word even after a popup exists: getPopup then answers null. The square
    // below covers the other order, with the flag cleared before a popup was ever asked for.
    text->setHasPopup(false);
    EXPECT_FALSE(text->getPopup());
    auto none = make<IDOMAnnotationMarkup>(eDOMAnnotSquare);
    none->setHasPopup(false);
    EXPECT_FALSE(none->getPopup());
}

TEST_F(AnnotationTest, AppearanceLookupByStateWithTheZeroFallBack) {
    auto widget = make(eDOMAnnotWidget);
    EXPECT_FALSE(widget->getAppearance(0, "On"));  // makes no manager
    auto m = widget->getAppearanceManager();
    ASSERT_TRUE(m);
    EXPECT_EQ(widget->getAppearanceManager().get(), m.get());
    EXPECT_EQ(m->getOwner(), widget.get());
    // The appearances get object numbers here because the widget is on no page. Without a number
    // addAppearance would have to obtain one and would fail.
    auto on = appearance(10), off = appearance(11), zero = appearance(12);
    ASSERT_TRUE(m->addAppearance(0, {on, "On"}));
    ASSERT_TRUE(m->addAppearance(0, {off, "Off"}));
    EXPECT_EQ(states(m, 0), (std::vector<std::string>{"On", "Off"}));
    // The lookup on the next line goes by the annotation's own state, so it finds the Off entry.
    // Naming a state in the call overrides that, which is why On is still found while the widget
    // is set to Off.
    widget->setAppearanceState("Off");
    EXPECT_EQ(widget->getAppearance(0, "").get(), off.get());
    EXPECT_EQ(widget->getAppearance(0, "On").get(), on.get());
    // Type 1 has no entries and the search does not fall back on type 0. Type 3 is no appearance
    // type at all; from the lookup both look the same, null.
    EXPECT_FALSE(widget->getAppearance(1, "On"));
    EXPECT_FALSE(widget->getAppearance(3, "On"));
    // No entry is called Other and there is no entry 0 yet, so the lookup gives null. Once the
    // entry 0 is added below, the same lookup with the same state returns it: the fall-back is
    // tried only after the real state has failed.
    widget->setAppearanceState("Other");
    EXPECT_FALSE(widget->getAppearance(0, ""));
    EXPECT_FALSE(widget->getAppearance(0, "Of"));  // no prefix match
    ASSERT_TRUE(m->addAppearance(0, {zero, "0"}));
    EXPECT_EQ(widget->getAppearance(0, "").get(), zero.get());
}

// A page annotation manager of another make, bound to a storage of its own.
class CForeignAnnotationManager : public IDOMPageAnnotationManager {
public:
    // The stubs refuse whatever would change the page, while the two change notifications answer
    // true. The manager is thus harmless to the annotation, and a refusal in the test cannot come
    // from a rejected notification.
    CClassID getClassID() const override { return {}; }
    bool init(const CClassParams&) override { return false; }
    bool clone(shared_ptr<IKPLObject>&, IKPLClassFactory*) const override { return false; }
    shared_ptr<IKPLCollectionEnum<shared_ptr<IDOMAnnotation>>> getAnnotations() const override { return nullptr; }
    uint64_t getAnnotationCount() const override { return 0; }
    void clearAnnotations() override {}
    bool appendAnnotation(const shared_ptr<IDOMAnnotation>&) override { return false; }
    bool addAnnotation(const shared_ptr<IDOMAnnotation>&) override { return false; }
    bool insertAnnotation(const shared_ptr<IDOMAnnotation>&, const shared_ptr<IDOMAnnotation>&) override {
        return false;
    }
    bool clearInReplyTo(const shared_ptr<IDOMAnnotationMarkup>&) override { return false; }
    bool clearRepliesTo(const shared_ptr<IDOMAnnotation>&) override { return false; }
    bool removeRepliesTo(const shared_ptr<IDOMAnnotation>&) override { return false; }
    bool removeAnnotation(const shared_ptr<IDOMAnnotation>&) override { return false; }
    void setPageReference(const shared_ptr<IPDFReference>&) override {}
    shared_ptr<IPDFReference> getPageReference() const override { return nullptr; }
    bool annotationChanged(IDOMAnnotation*) override { return true; }
    bool inReplyToChanged(IDOMAnnotation*, IDOMAnnotationMarkup*, int32_t) override { return true; }
    void setAnnotationCollection(const shared_ptr<Collection>&) override {}
    // The one piece of real behaviour: the storage can be fetched back through the public
    // interface. An appearance manager looking for a storage would therefore find one here, which
    // is what gives the test below its point.
    void setPdfStorage(CPDFMetadataStorage* storage) override { m_storage = storage; }
    CPDFMetadataStorage* getPdfStorage() const override { return m_storage; }

private:
    CPDFMetadataStorage* m_storage = nullptr;
};

// Only the system's own page manager hands out fresh object identities.
TEST_F(AnnotationTest, AnAppearanceTakesNoObjectFromAForeignManager) {
    auto a = make(eDOMAnnotStamp);
    auto m = a->getAppearanceManager();
    shared_ptr<CForeignAnnotationManager> foreign = makeObject<CForeignAnnotationManager>();
    // An identity is ready in the storage, so the refusal below cannot be put down to a lack of
    // numbers. It has to come from the kind of manager the annotation belongs to.
    storage->pushIdPair(100, 0);
    foreign->setPdfStorage(storage.get());
    // The link is set through the annotation's vault, because this manager's own append and insert
    // calls refuse and would not establish it.
    annotationVault(a.get())->setOwningManager(foreign.get());
    ASSERT_EQ(a->getPageAnnotationManager().get(), static_cast<IDOMPageAnnotationManager*>(foreign.get()));
    auto unnumbered = appearance(-1);
    EXPECT_FALSE(m->addAppearance(0, {unnumbered, ""}));
    // After the refusal the node must be as it was: still unnumbered, no form written and nothing
    // listed. A number assigned before the manager was checked would show up here.
    EXPECT_EQ(unnumbered->getObjectNumber(), -1);
    EXPECT_EQ(storage->forms, 0);
    EXPECT_EQ(m->getAppearanceCount(0), 0u);
    // A numbered one needs no identity and is taken.
    EXPECT_TRUE(m->addAppearance(0, {appearance(7), ""}));
    // The foreign manager is declared after the annotation and so is destroyed before it, and it
    // has no code to clear links that point to it. The link is taken back by hand while both still
    // exist.
    annotationVault(a.get())->setOwningManager(nullptr);
}

TEST_F(AnnotationTest, AppearanceManagerCountsAddsAndRemoves) {
    auto a = make(eDOMAnnotStamp);
    auto m = a->getAppearanceManager();
    // Types 0 to 2 are the real lists; 3 is asked on purpose. Its count is zero as well, but
    // getAppearances answers null for it and addAppearance refuses it.
    for (uint32_t type = 0; type < 4; ++type) EXPECT_EQ(m->getAppearanceCount(type), 0u);
    EXPECT_FALSE(m->getAppearances(3));
    // Without a number the appearance must become a PDF object first: not on a page, it cannot.
    auto unnumbered = appearance(-1);
    EXPECT_FALSE(m->addAppearance(0, {unnumbered, ""}));
    EXPECT_EQ(m->getAppearanceCount(0), 0u);
    EXPECT_FALSE(m->addAppearance(3, {appearance(5), ""}));
    EXPECT_FALSE(m->addAppearance(0, {nullptr, ""}));
    auto off = appearance(12);
    ASSERT_TRUE(m->addAppearance(2, {off, "Off"}));
    // Removal wants the same object and the whole state name. The new appearance carries the same
    // number 12 and the same state but is a different node, so it does not match; a shortened
    // state does not match either.
    EXPECT_FALSE(m->removeAppearance(2, {appearance(12), "Off"}));  // another object
    EXPECT_FALSE(m->removeAppearance(2, {off, "Of"}));
    EXPECT_EQ(m->getAppearanceCount(2), 1u);
    EXPECT_TRUE(m->removeAppearance(2, {off, "Off"}));
    EXPECT_EQ(m->getAppearanceCount(2), 0u);
    m->addAppearance(1, {off, "x"});
    m->clearAppearances(1);
    // Clearing a type that does not exist must do nothing. There is no result to check, so getting
    // past this line is the test.
    m->clearAppearances(7);
    EXPECT_EQ(m->getAppearanceCount(1), 0u);

    // On a bound page the storage supplies the number and writes the form.
    auto page = boundManager();
    ASSERT_TRUE(page->appendAnnotation(a));
    // This is the same node that was refused above. The only difference is that its annotation now
    // sits on a bound page, where the manager can be asked for an identity and the storage for
    // writing the form.
    ASSERT_TRUE(m->addAppearance(0, {unnumbered, ""}));
    EXPECT_EQ(unnumbered->getObjectNumber(), 100);
    EXPECT_EQ(storage->forms, 1);
    storage->answer = false;
    // When the storage refuses, the new appearance must not enter the list. The count of 1 is the
    // entry from the step before, so the failure adds nothing and takes nothing away.
    EXPECT_FALSE(m->addAppearance(0, {appearance(-1), ""}));
    EXPECT_EQ(m->getAppearanceCount(0), 1u);
}

TEST_F(AnnotationTest, AppearanceNodeKeepsItsForm) {
    auto a = appearance(-1);
    EXPECT_EQ(a->getNodeType(), eDOMAnnotationAppearanceNode);
    EXPECT_EQ(a->getObjectNumber(), -1);
    shared_ptr<IDOMForm> form = a->getForm();
    ASSERT_TRUE(form);
    EXPECT_EQ(a->getForm().get(), form.get());
    IDOMAnnotationAppearance::Data d;
    d.objectNumber = 7;
    auto b = appearance(-1);
    // init stores the object number before it finds that the form is missing, so a refused init
    // leaves 7 behind. Callers cannot take false to mean that the object is unchanged.
    EXPECT_FALSE(b->init(d));  // no form, the rest kept
    EXPECT_EQ(b->getObjectNumber(), 7);
    d.form = form;
    EXPECT_TRUE(b->init(d));
    EXPECT_EQ(b->getForm().get(), form.get());
}

TEST_F(AnnotationTest, ManagerInsertsBeforeItsNeighbourAndRefusesNegativeRectangles) {
    auto m = manager();
    auto a = make(eDOMAnnotLink), b = make(eDOMAnnotLink), c = make(eDOMAnnotLink), d = make(eDOMAnnotLink);
    ASSERT_TRUE(m->appendAnnotation(a));
    ASSERT_TRUE(m->appendAnnotation(b));
    // The first argument is the neighbour already on the page, the second the annotation to put in
    // front of it. From a, b the call with b and c gives a, c, b. Swapping the arguments would
    // name a neighbour that is not on the page, which the next call shows to be refused.
    ASSERT_TRUE(m->insertAnnotation(b, c));
    EXPECT_FALSE(m->insertAnnotation(make(eDOMAnnotLink), d));
    EXPECT_EQ(listed(m), (std::vector<IDOMAnnotation*>{a.get(), c.get(), b.get()}));
    EXPECT_FALSE(d->getPageAnnotationManager());
    EXPECT_EQ(c->getPageAnnotationManager().get(), m.get());
    // A negative width is refused on appending, while an empty rectangle of 0 by 0 is accepted.
    // The limit is below zero and not at zero, which matters because most kinds start with an
    // empty rectangle.
    d->setRect(RectTmpl<double>(0, 0, -1, 5));
    EXPECT_FALSE(m->appendAnnotation(d));
    d->setRect(RectTmpl<double>(0, 0, 0, 0));
    EXPECT_TRUE(m->appendAnnotation(d));
    EXPECT_FALSE(m->appendAnnotation(nullptr));
    EXPECT_FALSE(m->annotationChanged(nullptr));
    // Without a storage there is nothing to write, and the manager still answers true. False is
    // left for a call that names no annotation.
    EXPECT_TRUE(m->annotationChanged(a.get()));
    // Removal off an unbound page clears the back link.
    EXPECT_TRUE(m->removeAnnotation(c));
    EXPECT_FALSE(c->getPageAnnotationManager());
    EXPECT_FALSE(m->removeAnnotation(c));
    EXPECT_EQ(listed(m), (std::vector<IDOMAnnotation*>{a.get(), b.get(), d.get()}));
    m->clearAnnotations();
    EXPECT_EQ(m->getAnnotationCount(), 0u);
    // Adding puts it at the end and answers whether it went there.
    auto e = make(eDOMAnnotLink);
    // The annotation was on this page before clearAnnotations. That it can be added again shows
    // that clearing leaves no trace which would make the manager take it for a duplicate.
    ASSERT_TRUE(m->addAnnotation(a));
    ASSERT_TRUE(m->addAnnotation(e));
    EXPECT_EQ(listed(m), (std::vector<IDOMAnnotation*>{a.get(), e.get()}));
    EXPECT_EQ(e->getPageAnnotationManager().get(), m.get());
    EXPECT_FALSE(m->addAnnotation(nullptr));
}

TEST_F(AnnotationTest, RepliesAreClearedWithTheirTarget) {
    auto m = manager();
    auto target = make<IDOMAnnotationMarkup>(eDOMAnnotText);
    auto reply = make<IDOMAnnotationMarkup>(eDOMAnnotText);
    auto other = make<IDOMAnnotationMarkup>(eDOMAnnotSquare);
    m->appendAnnotation(target);
    m->appendAnnotation(reply);
    m->appendAnnotation(other);
    reply->setInReplyTo(target, 1);
    EXPECT_EQ(reply->getInReplyTo().get(), target.get());
    EXPECT_EQ(reply->getReplyType(), 1);
    // False here means that no reply to this annotation was found. Removal must therefore not
    // treat that answer as a failure, or annotations without replies could not be taken off a
    // page.
    EXPECT_FALSE(m->clearRepliesTo(other));
    EXPECT_TRUE(m->removeAnnotation(target));
    EXPECT_FALSE(reply->getInReplyTo());

    // Replies taken off the page with their target kept.
    auto second = make<IDOMAnnotationMarkup>(eDOMAnnotText);
    // The page holds reply and other at this point. Appending gives reply, other, target, second;
    // removing the replies to target takes out the first and the last and leaves other, target.
    // Two replies that are not next to each other would expose a loop that loses its place when it
    // erases.
    m->appendAnnotation(target);
    m->appendAnnotation(second);
    reply->setInReplyTo(target, 0);
    second->setInReplyTo(target, 0);
    EXPECT_FALSE(m->removeRepliesTo(other));
    EXPECT_TRUE(m->removeRepliesTo(target));
    EXPECT_EQ(listed(m), (std::vector<IDOMAnnotation*>{other.get(), target.get()}));
    EXPECT_FALSE(second->getPageAnnotationManager());
}

TEST_F(AnnotationTest, SettersNotifyABoundManagerAndNobodyOffAPage) {
    auto square = make<IDOMAnnotationShape>(eDOMAnnotSquare);
    auto text = make<IDOMAnnotationText>(eDOMAnnotText);
    auto free = make<IDOMAnnotationFreeText>(eDOMAnnotFreeText);
    auto sound = make<IDOMAnnotationSound>(eDOMAnnotSound);
    struct Case {
        const char* what;
        std::function<void()> edit;
        int notifications;
    };
    // The last column is the number of updates one edit must cause on a bound page. Some setters
    // report nothing, such as the text state or the sound channels, and the zeros pin that down as
    // firmly as the ones. The lambdas refer to the annotations above, so the same edits can be run
    // before and after those go on a page.
    const Case cases[] = {
        {"contents", [&] { text->setContents(u"note"); }, 1},
        {"flags", [&] { text->setFlags(2); }, 1},
        {"title", [&] { text->setTitle(u"me"); }, 1},
        {"text open", [&] { text->setOpen(true); }, 1},
        {"text state", [&] { text->setState("Accepted"); }, 0},
        {"text state model", [&] { text->setStateModel("Review"); }, 0},
        {"free text appearance", [&] { free->setDefaultAppearance(u"/Helv 12 Tf"); }, 0},
        {"sound channels", [&] { sound->setChannels(2); }, 0},
        {"sound icon", [&] { sound->setIconName(u"Mic"); }, 1},
        {"square differences", [&] { square->setRectDifferencesUnchecked(1, 1, 1, 1); }, 1},
        {"square interior", [&] { square->setInteriorColor(rgb()); }, 1},
    };
    // Off a page nothing is told.
    for (const Case& c : cases) c.edit();
    EXPECT_EQ(storage->updates, 0);

    auto m = boundManager();
    for (auto a : {shared_ptr<IDOMAnnotation>(square), shared_ptr<IDOMAnnotation>(text),
                   shared_ptr<IDOMAnnotation>(free), shared_ptr<IDOMAnnotation>(sound)}) {
        auto* markup = dynamic_cast<IDOMAnnotationMarkup*>(a.get());
        // Popups are switched off before appending so that the counts below concern the
        // annotations themselves and no popup that belongs to them.
        if (markup) markup->setHasPopup(false);
        ASSERT_TRUE(m->appendAnnotation(a));
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The count is taken anew for each case because appending and earlier edits may have
        // raised it. The values being set are the ones already set in the first round, so a setter
        // that stayed silent for an unchanged value would fail here.
        const int before = storage->updates;
        c.edit();
        EXPECT_EQ(storage->updates - before, c.notifications);
    }
}

TEST_F(AnnotationTest, PopupsReachTheManagerThroughTheirParent) {
    auto text = make<IDOMAnnotationMarkup>(eDOMAnnotText);
    shared_ptr<IDOMAnnotationPopup> popup = text->getPopup();
    auto m = boundManager();
    // The popup has a parent, but the parent is on no page yet, so the way up ends there and the
    // storage hears nothing.
    popup->setOpen(true);
    EXPECT_EQ(storage->updates, 0);
    ASSERT_TRUE(m->appendAnnotation(text));
    // The annotation had no reference: the storage made its dictionary and the popup's.
    EXPECT_EQ(storage->creates, 1);
    ASSERT_TRUE(annotationVault(text.get())->getPdfReference());
    ASSERT_TRUE(annotationVault(popup.get())->getPdfReference());
    // Both sides must hold the very same reference object, not two with equal numbers: the
    // annotation remembers its popup by the reference that the popup carries itself.
    EXPECT_EQ(annotationVault(text.get())->getPopupPdfReference().get(),
              annotationVault(popup.get())->getPdfReference().get());
    EXPECT_EQ(m->getAnnotationCount(), 1u);  // the popup is not listed
    // The popup is not in the page's list, so this one update can only have come through its
    // parent's link to the manager.
    popup->setOpen(false);
    EXPECT_EQ(storage->updates, 1);
}

TEST_F(AnnotationTest, BoundManagerMirrorsInsertionAndRemoval) {
    auto m = boundManager();
    auto link = make(eDOMAnnotLink);
    storage->answer = false;
    // The storage is asked before the list is touched. When it refuses, the list stays empty and
    // the annotation gets no link back, so the page and the PDF side do not drift apart.
    EXPECT_FALSE(m->appendAnnotation(link));
    EXPECT_EQ(m->getAnnotationCount(), 0u);
    EXPECT_FALSE(link->getPageAnnotationManager());
    storage->answer = true;
    ASSERT_TRUE(m->appendAnnotation(link));
    shared_ptr<IPDFReference> reference = annotationVault(link.get())->getPdfReference();
    ASSERT_TRUE(reference);
    // An annotation with a reference moves its entry.
    auto moved = make(eDOMAnnotLink);
    // Having a reference decides which path is taken: a new dictionary is made for an annotation
    // without one, and an existing entry is moved for one that has it. Setting the reference by
    // hand forces the second path.
    annotationVault(moved.get())->setPdfReference(IPDFReference::create(PDFReferenceId{9, 0}));
    ASSERT_TRUE(m->insertAnnotation(link, moved));
    EXPECT_EQ(storage->moves, 1);
    EXPECT_EQ(listed(m), (std::vector<IDOMAnnotation*>{moved.get(), link.get()}));
    storage->answer = false;
    // A refused removal must leave both annotations listed. The retry then succeeds, and since
    // refused calls count too, the storage has seen two requests.
    EXPECT_FALSE(m->removeAnnotation(link));
    EXPECT_EQ(m->getAnnotationCount(), 2u);
    storage->answer = true;
    EXPECT_TRUE(m->removeAnnotation(link));
    EXPECT_EQ(storage->removes, 2);
    // Reply relations go to the storage when both ends have references.
    auto a = make<IDOMAnnotationMarkup>(eDOMAnnotText), b = make<IDOMAnnotationMarkup>(eDOMAnnotText);
    a->setHasPopup(false), b->setHasPopup(false);
    m->appendAnnotation(a);
    b->setInReplyTo(a, 0);  // not on the page: nobody told
    EXPECT_EQ(storage->replies, 0);
    m->appendAnnotation(b);
    // The relation was already set above, before the reply was on a page, and appending did not
    // write it. Setting it again is what brings the one reply record, so the setter does not skip
    // a value it already holds.
    b->setInReplyTo(a, 0);
    EXPECT_EQ(storage->replies, 1);
    EXPECT_TRUE(m->clearInReplyTo(b));
    EXPECT_EQ(storage->replyRemovals, 1);
    // A missing target is refused by this notification. Ending a relation goes through
    // clearInReplyTo, which asks the storage to take the entry out.
    EXPECT_FALSE(m->inReplyToChanged(b.get(), nullptr, 0));
}

TEST_F(AnnotationTest, BackLinksDoNotOutliveTheirObjects) {
    auto text = make<IDOMAnnotationMarkup>(eDOMAnnotText);
    // Fetched now and held past the life of the annotation, so that the end of the test can ask an
    // appearance manager whose owner no longer exists.
    shared_ptr<IDOMAnnotationAppearanceManager> appearances = text->getAppearanceManager();
    {
        auto m = manager();
        ASSERT_TRUE(m->appendAnnotation(text));
    }
    // The manager is gone: the setter tells nobody (a dangling call would fault here).
    EXPECT_FALSE(text->getPageAnnotationManager());
    text->setContents(u"after");
    auto m = manager();
    m->appendAnnotation(text);
    m->clearAnnotations();
    EXPECT_FALSE(text->getPageAnnotationManager());

    shared_ptr<IDOMAnnotationPopup> popup = text->getPopup();
    // This drops the last owner, since the page list was cleared above. The popup and the
    // appearance manager live on through the test's own pointers, and their links to the
    // annotation must now read null.
    text = nullptr;
    EXPECT_FALSE(popup->getParent());
    popup->setOpen(true);
    EXPECT_FALSE(appearances->getOwner());
    // The appearance has an object number and would be accepted under a living owner. It is
    // refused here because there is no annotation left for it to belong to.
    EXPECT_FALSE(appearances->addAppearance(0, {appearance(3), ""}));
}

TEST_F(AnnotationTest, CopiesOwnBorderPopupAndManagerAndShareTheRest) {
    // A square with a border and state appearances of kinds 0 and 2.
    auto square = make<IDOMAnnotationSquare>(eDOMAnnotSquare);
    auto border = createInstance<IDOMAnnotationBorder>(f(), DOMClassID::CDOMAnnotationBorder);
    // Width 3, style 1 and opacity 0.25 all differ from their defaults of 1, 0 and 1. A copy that
    // merely created new parts and forgot to carry the values over would be caught.
    border->setWidth(3);
    border->setStyle(1);
    square->setBorder(border);
    square->setColor(rgb());
    square->setContents(u"note");
    square->setOpacity(0.25);
    square->setHasPopup(false);
    auto off = appearance(10), on = appearance(11);
    auto appearances = square->getAppearanceManager();
    ASSERT_TRUE(appearances->addAppearance(0, {off, "Off"}));
    ASSERT_TRUE(appearances->addAppearance(2, {on, "On"}));
    shared_ptr<IDOMAnnotationSquare> copy = cloneAs<IDOMAnnotationSquare>(square, f());
    EXPECT_EQ(copy->getAnnotationType(), eDOMAnnotSquare);
    ASSERT_TRUE(copy->getBorder());
    EXPECT_NE(copy->getBorder().get(), border.get());
    EXPECT_EQ(copy->getBorder()->getWidth(), 3);
    EXPECT_EQ(copy->getBorder()->getStyle(), 1);
    EXPECT_EQ(copy->getColor().get(), square->getColor().get());  // shared through the record
    EXPECT_EQ(copy->getContents(), u"note");
    EXPECT_EQ(copy->getOpacity(), 0.25);
    EXPECT_FALSE(copy->getPopup());  // no popup without the flag
    auto copied = copy->getAppearanceManager();
    ASSERT_TRUE(copied);
    // The copy needs a manager of its own, as a manager has one owner. The lists are separate
    // while the appearance nodes in them are the same objects, so clearing a list in the copy
    // leaves the source complete, but a change to a node would be seen by both.
    EXPECT_NE(copied.get(), appearances.get());
    EXPECT_EQ(states(copied, 0), std::vector<std::string>{"Off"});
    EXPECT_EQ(states(copied, 1), std::vector<std::string>{});
    EXPECT_EQ(states(copied, 2), std::vector<std::string>{"On"});
    EXPECT_EQ(copy->getAppearance(0, "Off").get(), off.get());  // nodes shared
    EXPECT_EQ(copy->getAppearance(2, "On").get(), on.get());
    // Editing the copy's border or lists leaves the source's alone.
    copy->getBorder()->setWidth(9);
    copied->clearAppearances(0);
    EXPECT_EQ(border->getWidth(), 3);
    EXPECT_EQ(states(appearances, 0), std::vector<std::string>{"Off"});
    EXPECT_FALSE(copy->getPageAnnotationManager());

    // A note with an open popup gets a popup of its own, open, whose parent is the copy.
    auto text = make<IDOMAnnotationText>(eDOMAnnotText);
    text->setHasPopup(true);
    text->setSubject(u"subject");
    text->setIntent("intent");
    shared_ptr<IDOMAnnotationPopup> popup = text->getPopup();
    popup->setOpen(true);
    popup->setRect(RectTmpl<double>(5, 6, 70, 80));
    popup->setContents(u"popup text");
    shared_ptr<IDOMAnnotationText> textCopy = cloneAs<IDOMAnnotationText>(text, f());
    EXPECT_EQ(textCopy->getSubject(), u"subject");
    EXPECT_EQ(textCopy->getIntent(), "intent");
    shared_ptr<IDOMAnnotationPopup> own = textCopy->getPopup();
    ASSERT_TRUE(own);
    EXPECT_NE(own.get(), popup.get());
    // The popup's parent has to be the copy. Had the parent been copied along with the other
    // fields, the new popup would report its changes through the source. The last check of this
    // part makes sure that the source's popup was not handed over either.
    EXPECT_EQ(own->getParent(), static_cast<IDOMAnnotationMarkup*>(textCopy.get()));
    EXPECT_TRUE(own->isOpen());
    EXPECT_EQ(own->getRect().x, 5);
    EXPECT_EQ(own->getRect().height, 80);
    EXPECT_EQ(own->getContents(), u"popup text");
    EXPECT_EQ(popup->getParent(), static_cast<IDOMAnnotationMarkup*>(text.get()));

    // Without border or manager the copy has neither, and the source gains no manager.
    auto bare = make<IDOMAnnotationLink>(eDOMAnnotLink);
    auto target = createInstance<IDOMExternalTarget>(f(), DOMClassID::CDOMExternalTarget);
    bare->setTarget(target);
    shared_ptr<IDOMAnnotationLink> linkCopy = cloneAs<IDOMAnnotationLink>(bare, f());
    EXPECT_FALSE(linkCopy->getBorder());
    EXPECT_EQ(linkCopy->getTarget().get(), target.get());
    EXPECT_FALSE(linkCopy->getAppearance(0, "0"));

    // The appearance manager cannot be copied; every kind can.
    shared_ptr<IKPLObject> out;
    // An appearance manager is copied only as part of its annotation, which supplies the new
    // owner. On its own the call must refuse.
    EXPECT_FALSE(appearances->clone(out, f()));
    for (int32_t type = 0; type <= 28; ++type) {
        shared_ptr<IDOMAnnotation> a = make(type);
        if (!a) continue;
        SCOPED_TRACE(type);
        shared_ptr<IDOMAnnotation> c = cloneAs<IDOMAnnotation>(a, f());
        EXPECT_EQ(c->getAnnotationType(), a->getAnnotationType());
        EXPECT_NE(c.get(), a.get());
    }
    // Without a factory there is nothing to make the new object with. The copy is refused with
    // false, and the source is left as it is.
    EXPECT_FALSE(square->clone(out, nullptr));
}

// What a generated appearance holds: the form, its content group and the paths below it.
struct Generated {
    shared_ptr<IDOMForm> form;
    shared_ptr<IDOMGroup> content;
    shared_ptr<IDOMTransparencyGroup> blend;
    std::vector<shared_ptr<IDOMPathNode>> paths;
};

Generated generatedOf(const shared_ptr<IDOMAnnotation>& a) {
    Generated g;
    // Starts from the normal appearance in the annotation's current state and walks down through
    // the form and its first child to the drawing nodes. If a step is missing the result stays
    // partly empty, so tests assert blend, content or the number of paths before indexing.
    shared_ptr<IDOMAnnotationAppearance> appearance = a->getAppearance(0, "");
    if (!appearance) return g;
    g.form = appearance->getForm();
    g.content = dynamicCast<IDOMGroup>(g.form->getFirstChild());
    if (!g.content) return g;
    for (shared_ptr<IDOMNode> n = g.content->getFirstChild(); n; n = n->getNextSibling()) {
        // Highlights put their path inside a transparency group, while the other generators put
        // theirs directly into the content. Paths from both places end up in the one list in
        // drawing order, and blend tells which layout was found.
        if (auto t = dynamicCast<IDOMTransparencyGroup>(n)) {
            g.blend = t;
            for (shared_ptr<IDOMNode> m = t->getFirstChild(); m; m = m->getNextSibling())
                if (auto p = dynamicCast<IDOMPathNode>(m)) g.paths.push_back(p);
        } else if (auto p = dynamicCast<IDOMPathNode>(n)) {
            g.paths.push_back(p);
        }
    }
    return g;
}

// Each figure as "start -> points", closed marked "z", filled "f".
std::string figures(const shared_ptr<IDOMPathNode>& path) {
    std::string out;
    // With %g a number takes at most 13 characters, as in -1.23457e-308. Two of them with brackets
    // and spaces come to about 31, so 64 leaves ample room. The format keeps six significant
    // digits, and the expected strings are written to match.
    char b[64];
    for (const auto& fig : path->getGeometry()->getFigures()) {
        std::snprintf(b, sizeof b, "(%g %g)", fig->getStartPoint().x, fig->getStartPoint().y);
        out += b;
        // Only straight segments are printed; a curve would leave no trace in the text. That suits
        // the generated figures compared here, but a new figure with curves would need its own
        // branch.
        for (const auto& seg : fig->getSegments())
            if (auto line = dynamicCast<IDOMPolyLineSegment>(seg))
                for (const auto& p : line->getPoints()) {
                    std::snprintf(b, sizeof b, " (%g %g)", p.x, p.y);
                    out += b;
                }
        out += std::string(fig->isClosed() ? " z" : "") + (fig->isFilled() ? " f" : "") + ";";
    }
    return out;
}

std::vector<float> componentsOf(const shared_ptr<IDOMBrush>& brush) {
    std::vector<float> out;
    auto solid = dynamicCast<IDOMSolidColorBrush>(brush);
    // No brush at all or one that is not a solid colour gives an empty vector, which differs from
    // any colour. Otherwise the components come first and alpha last, the reverse of the creation
    // calls, where alpha leads: 0.4, 0, 0, 1 is read back as 0, 0, 1, 0.4.
    if (!solid) return out;
    shared_ptr<IDOMColor> c = solid->getColor();
    for (uint8_t i = 0; i < c->getColorSpace()->getNumComponents(); ++i) out.push_back(c->getComponent(i));
    out.push_back(c->getAlpha());
    return out;
}

TEST_F(AnnotationTest, GeneratedTextMarkupAppearances) {
    const double quad[8] = {0, 20, 100, 20, 0, 4, 100, 4};
    auto page = boundManager();
    auto markup = [&](int32_t type, const shared_ptr<IDOMColor>& colour) {
        auto a = make<IDOMAnnotationTextMarkup>(type);
        a->setRect(RectTmpl<double>(0, 0, 100, 30));
        a->setQuadPoints(1, quad);
        a->setColor(colour);
        EXPECT_TRUE(page->appendAnnotation(a));
        return a;
    };
    auto blue = IDOMColor::createWith3Components(f(), IDOMColorSpaceDeviceRGB::create(f()), 0.4, 0, 0, 1);

    // A highlight: a multiplying group at the colour's alpha over an opaque fill.
    auto highlight = markup(eDOMAnnotHighlight, blue);
    // The second round checks that generating again replaces the first result instead of adding to
    // it, and that the alpha has not been used up. The alpha of 0.4 moves to the group while the
    // fill becomes opaque; done on the annotation's own colour object, the second round would find
    // alpha 1.
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(highlight->generateAppearanceStreams());
        Generated g = generatedOf(highlight);
        ASSERT_TRUE(g.blend);
        EXPECT_FLOAT_EQ(g.blend->getOpacity(), 0.4f);
        EXPECT_EQ(g.blend->getBlendMode(), 2);
        ASSERT_EQ(g.paths.size(), 1u);
        EXPECT_EQ(componentsOf(g.paths[0]->getFill()), (std::vector<float>{0, 0, 1, 1}));
        EXPECT_EQ(figures(g.paths[0]), "(0 20) (100 20) (100 4) (0 4) z f;");
        EXPECT_FLOAT_EQ(highlight->getColor()->getAlpha(), 0.4f);  // the annotation's colour is untouched
    }
    auto plain = markup(eDOMAnnotHighlight, nullptr);
    ASSERT_TRUE(plain->generateAppearanceStreams());
    Generated yellow = generatedOf(plain);
    ASSERT_TRUE(yellow.blend);
    // Without a colour a highlight falls back to opaque yellow, and the group is still there with
    // opacity 1.
    EXPECT_EQ(yellow.blend->getOpacity(), 1.0f);
    EXPECT_EQ(componentsOf(yellow.paths[0]->getFill()), (std::vector<float>{1, 1, 0, 1}));

    // Strike-out and underline: one line a sixteenth of the height thick.
    struct Line {
        int32_t type;
        const char* figure;
    } lines[] = {{eDOMAnnotStrikeOut, "(0 11) (100 11);"}, {eDOMAnnotUnderline, "(0 5) (100 5);"}};
    // The quad is 16 high, so the thickness is 16 / 16 = 1. The underline sits at 5, one above the
    // lower edge at 4, and the strike-out at 11, one below the middle at 12. Both are open lines
    // without a fill, and no transparency group is involved, so a colour's alpha stays on the
    // stroke.
    for (const Line& l : lines) {
        SCOPED_TRACE(l.type);
        auto a = markup(l.type, nullptr);
        ASSERT_TRUE(a->generateAppearanceStreams());
        Generated g = generatedOf(a);
        EXPECT_FALSE(g.blend);
        ASSERT_EQ(g.paths.size(), 1u);
        EXPECT_EQ(g.paths[0]->getStrokeThickness(), 1.0);
        EXPECT_EQ(figures(g.paths[0]), l.figure);
        EXPECT_EQ(componentsOf(g.paths[0]->getStroke()), (std::vector<float>{1, 0, 0, 1}));  // red
        EXPECT_FALSE(g.paths[0]->getFill());
        // With a colour the stroke is that colour, alpha included.
        a->setColor(blue);
        ASSERT_TRUE(a->generateAppearanceStreams());
        EXPECT_EQ(componentsOf(generatedOf(a).paths[0]->getStroke()), (std::vector<float>{0, 0, 1, 0.4f}));
    }

    // Nothing to draw: no appearance and no change reported.
    auto empty = markup(eDOMAnnotUnderline, nullptr);
    empty->setQuadPoints(0, nullptr);
    auto negative = markup(eDOMAnnotHighlight, nullptr);
    // The negative width is set after appending, because a manager refuses such a rectangle when
    // the annotation is added. The generator therefore has to check for itself.
    negative->setRect(RectTmpl<double>(0, 0, -1, 30));
    // Taken after the two setters, which may report changes of their own. What is compared below
    // is then the effect of the two failed generations alone.
    const int updates = storage->updates;
    EXPECT_FALSE(empty->generateAppearanceStreams());
    EXPECT_FALSE(negative->generateAppearanceStreams());
    EXPECT_FALSE(empty->getAppearance(0, ""));
    EXPECT_FALSE(negative->getAppearance(0, ""));
    EXPECT_EQ(storage->updates, updates);
}

TEST_F(AnnotationTest, GeneratedNoteAppearanceReplacesEveryEarlierOne) {
    auto page = boundManager();
    auto note = make<IDOMAnnotationText>(eDOMAnnotText);
    ASSERT_TRUE(page->appendAnnotation(note));
    auto appearances = note->getAppearanceManager();
    // All three types are filled beforehand, with a state other than the one the generator uses.
    // Replacing just the entry of the same state, or only type 0, would leave something behind for
    // the checks below to find.
    for (uint32_t kind = 0; kind < 3; ++kind) ASSERT_TRUE(appearances->addAppearance(kind, {appearance(30 + kind), "On"}));
    const int updates = storage->updates;
    ASSERT_TRUE(note->generateAppearanceStreams());
    // Only growth is required here, not a fixed number, as replacing the appearances can report
    // more than one change.
    EXPECT_GT(storage->updates, updates);  // the owner is told
    EXPECT_EQ(states(appearances, 0), std::vector<std::string>{""});
    EXPECT_EQ(appearances->getAppearanceCount(1), 0u);
    EXPECT_EQ(appearances->getAppearanceCount(2), 0u);
    Generated g = generatedOf(note);
    ASSERT_TRUE(g.content);
    const RectTmpl<double> box = g.form->getBounds(false, false);
    EXPECT_DOUBLE_EQ(box.width, 24);
    EXPECT_NEAR(box.height, 29.3333333, 1e-6);
    // The point (0, 22) of the content's own space must land on the origin of the form. The size
    // fits this: 29.3333 is 22 times 4/3, and 24 is 18 times 4/3.
    const PointTmpl<double> corner = g.content->getTransform().transform(PointTmpl<double>(0, 22));
    EXPECT_NEAR(corner.x, 0, 1e-9);
    EXPECT_NEAR(corner.y, 0, 1e-9);
    ASSERT_EQ(g.paths.size(), 3u);
    EXPECT_EQ(componentsOf(g.paths[0]->getFill()), (std::vector<float>{0.5f, 1}));  // the grey shadow
    EXPECT_EQ(componentsOf(g.paths[1]->getFill()), (std::vector<float>{1, 1, 0, 1}));  // a yellow page
    EXPECT_EQ(componentsOf(g.paths[2]->getStroke()), (std::vector<float>{0, 0, 0, 1}));
    EXPECT_FALSE(g.paths[2]->getFill());
    // The first 40 characters cover two points and part of the third, enough to fix where the
    // drawing starts and in which direction it goes. The number of figures on the next line stands
    // in for the rest.
    EXPECT_EQ(figures(g.paths[2]).substr(0, 40), "(10.46 2.1338) (10.46 7.167) (15.5225 7.");
    EXPECT_EQ(g.paths[2]->getGeometry()->getFigures().size(), 4u);

    // Off a page (no owner) nothing is installed and the earlier appearances stay.
    auto loose = make<IDOMAnnotationText>(eDOMAnnotText);
    auto kept = loose->getAppearanceManager();
    for (uint32_t kind = 0; kind < 3; ++kind) ASSERT_TRUE(kept->addAppearance(kind, {appearance(40 + kind), "On"}));
    // The new appearance has no number and cannot get one without a page, so it is refused. The
    // old ones may therefore be cleared only once the new one is certain, or the note would be
    // left with nothing.
    EXPECT_FALSE(loose->generateAppearanceStreams());
    for (uint32_t kind = 0; kind < 3; ++kind) EXPECT_EQ(states(kept, kind), std::vector<std::string>{"On"}) << kind;
}

TEST_F(AnnotationTest, GeneratorsThatCannotMakeTheirObjectsWarn) {
    // A factory that knows the annotations and nothing they draw with.
    shared_ptr<IKPLClassFactory> bare = makeEmptyFactory();
    registerDOMAnnotationClasses(bare.get());
    std::vector<std::string> seen;
    // The callback is a plain function pointer, so the lambda may capture nothing. The vector is
    // passed as the user pointer and cast back inside.
    setWarningCallback(
        [](void* user, const char* function, const char* message) {
            static_cast<std::vector<std::string>*>(user)->push_back(std::string(function) + ": " + message);
            return 0;
        },
        &seen);
    const double quad[8] = {0, 20, 100, 20, 0, 4, 100, 4};
    struct Case {
        int32_t type;
        const char* warning;
    } cases[] = {
        {eDOMAnnotHighlight, "KPL::CDOMAnnotationHighlight::generateAppearanceStreams: Failed to create transform group!"},
        {eDOMAnnotStrikeOut, "KPL::CDOMAnnotationStrikeOut::generateAppearanceStreams: Failed to create transform group!"},
        {eDOMAnnotUnderline, "KPL::CDOMAnnotationUnderline::generateAppearanceStreams: Failed to create transform group!"},
        {eDOMAnnotText, "KPL::CDOMAnnotationText::generateAppearanceStreams: Failed to create transform group!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        seen.clear();
        shared_ptr<IDOMAnnotation> a = IDOMAnnotation::create(bare.get(), c.type);
        ASSERT_TRUE(a);
        // The markup kinds need a quad, or false could simply mean that there was nothing to draw.
        // The note has no quads and skips this line.
        if (auto markup = dynamicCast<IDOMAnnotationTextMarkup>(a)) markup->setQuadPoints(1, quad);
        // Starting from true makes sure that the false checked below was really returned by the
        // call and is not a leftover from the initialisation.
        bool generated = true;
        EXPECT_NO_THROW(generated = a->generateAppearanceStreams());
        EXPECT_FALSE(generated);
        // Exactly one warning is expected, so a generator has to stop at the first object it
        // cannot make and not go on to complain about the ones that depend on it.
        EXPECT_EQ(seen, std::vector<std::string>{c.warning});
        EXPECT_FALSE(a->getAppearance(0, ""));
    }
    // The callback still points to the vector on this test's stack. Left in place, a later warning
    // would write into memory that is gone.
    setWarningCallback(nullptr, nullptr);
}

TEST_F(AnnotationTest, Targets) {
    auto rect = createInstance<IDOMPageRectTarget>(f(), DOMClassID::CDOMPageRectTarget);
    ASSERT_TRUE(rect);
    EXPECT_EQ(rect->getTargetType(), eDOMTargetPageRect);
    for (const DOMOptionalValue& v : {rect->getLeft(), rect->getTop(), rect->getRight(), rect->getBottom()})
        EXPECT_TRUE(v.unset);
    rect->setLeft({12.5, false});
    EXPECT_EQ(rect->getLeft().value, 12.5);
    EXPECT_FALSE(rect->getLeft().unset);
    // Marking a value as unset changes only the flag: the 99 is dropped and the earlier 12.5
    // remains readable. Code that uses the value must therefore look at the flag first.
    rect->setLeft({99, true});
    EXPECT_EQ(rect->getLeft().value, 12.5);
    EXPECT_TRUE(rect->getLeft().unset);
    rect->setFitKind(5);
    rect->setTop({7, false});
    shared_ptr<IDOMPageRectTarget> copy = cloneAs<IDOMPageRectTarget>(rect, f());
    EXPECT_EQ(copy->getFitKind(), 5);
    EXPECT_EQ(copy->getTop().value, 7);

    auto uri = createInstance<IDOMExternalTarget>(f(), DOMClassID::CDOMExternalTarget);
    uri->setAddress("http://example.org/");
    EXPECT_EQ(uri->getAddress(), "http://example.org/");
    auto launch = createInstance<IDOMActionLaunch>(f(), DOMClassID::CDOMActionLaunch);
    EXPECT_EQ(launch->getTargetType(), eDOMActionLaunch);
    EXPECT_FALSE(launch->getNewWindow());

    auto actions = createInstance<IDOMActionArray>(f(), DOMClassID::CDOMActionArray);
    // Both are held as the common base type, since the array takes targets of different classes,
    // here a page rectangle and an address. The enumerator has to return the same objects in the
    // order they were appended.
    shared_ptr<IDOMTarget> first = rect, second = uri;
    actions->appendAction(first);
    actions->appendAction(second);
    auto e = actions->getActions();
    shared_ptr<IDOMTarget> t;
    ASSERT_TRUE(e->next(&t));
    EXPECT_EQ(t.get(), first.get());
    ASSERT_TRUE(e->next(&t));
    EXPECT_EQ(t.get(), second.get());
    actions->clearActions();
    EXPECT_EQ(actions->getActionCount(), 0u);
    // The array must remain usable after clearing, and the count of 1 shows that nothing of the
    // old content comes back.
    actions->appendAction(second);
    EXPECT_EQ(actions->getActionCount(), 1u);
}

}  // namespace
}  // namespace KPL::test
