// Optional and marked content written into a page's content: group
// references, membership dictionaries with P and VE, the alternates of an
// image, property names shared with the pdfmark counter, inline properties.
#include "gluejob.h"
#include "pdfcontentdetails.h"
#include "pdfinteractive.h"

using namespace gluetest;
using TulnOrvo::IOptionalContentDetails;
using TulnOrvo::IOptionalContentVisibilityExpression;

namespace {

// Marked-content details with fixed answers. Null properties stand for a tag without a property
// list, and the point flag chooses between a single mark and a bracketed sequence.
class CTagDetails : public TulnOrvo::IMarkedContentDetails {
public:
    CTagDetails(std::string tag, Obj properties, bool point)
        : m_tag(std::move(tag)), m_properties(std::move(properties)), m_point(point) {}
    KPL::KPLSysString getTag() const override { return KPL::KPLSysString(m_tag.data(), m_tag.size()); }
    shared_ptr<IPDFObject> getProperties() const override { return m_properties; }
    bool isPoint() const override { return m_point; }

private:
    std::string m_tag;
    Obj m_properties;
    bool m_point;
};

// A membership as the writer reads it: its groups, policy and expression.
class CTestMembership : public IOptionalContentDetails {
public:
    KPL::CKPLVector<shared_ptr<TulnOrvo::IOptionalContentGroupReference>, 1> groups;
    // Any-on is also the default of P in a membership dictionary, which is why the first test
    // expects no P for it.
    TulnOrvo::eVisibilityPolicy policy = TulnOrvo::ePolicyAnyOn;
    shared_ptr<IOptionalContentVisibilityExpression> expression;

    shared_ptr<IOptionalContentDetails> clone() const override { return nullptr; }
    bool isVisible(uint32_t, const TulnOrvo::IOptionalContent*) const override { return true; }
    // Adding and removing do nothing, as the tests fill the groups vector directly.
    void addGroupReference(const shared_ptr<TulnOrvo::IOptionalContentGroupReference>&) override {}
    void removeGroupReference(const shared_ptr<TulnOrvo::IOptionalContentGroupReference>&) override {}
    KPL::CKPLVector<shared_ptr<TulnOrvo::IOptionalContentGroupReference>, 1> getGroupReferences() const override {
        return groups;
    }
    void setPolicy(TulnOrvo::eVisibilityPolicy p) override { policy = p; }
    TulnOrvo::eVisibilityPolicy getPolicy() const override { return policy; }
    void setExpression(const shared_ptr<IOptionalContentVisibilityExpression>& e) override { expression = e; }
    shared_ptr<IOptionalContentVisibilityExpression> getExpression() const override { return expression; }
    // The tests look at what is written and not at what would be shown, so visibility has a
    // constant answer.
    TulnOrvo::eVisibilityResult evaluate(const TulnOrvo::IOptionalContent&, uint32_t) const override {
        return TulnOrvo::eVisibilityVisible;
    }
    uint64_t getHash() const override { return 0; }
};

// A glue job with two known layers. Values returned by the calls under test are kept in held until
// the end, so their text and records can still be read after the call.
class Content : public GlueJob {
public:
    Content() {
        // Groups 10 and 11 of the document, as the packer maps them.
        for (int32_t n : {10, 11}) {
            put(n, dict({{"Type", name("OCG")}, {"Name", pdftest::S("layer")}}));
            // The far reference 1 2 n 0 is the key under which the writer finds the document's
            // object n 0. Group 12 gets no entry, and the tests use it as an unknown group.
            storage->getOptionalContentMap()[TulnOrvo::PDFFarReferenceId{1, 2, n, 0}] = PDFReferenceId{n, 0};
        }
    }
    // This body runs before the GlueJob base is destroyed, so the context needed for the release
    // still exists.
    ~Content() {
        for (VmValue v : held) release(v);
    }
    void release(VmValue v) {
        if (v && v != VM_EMPTY && vmIsHeap(v)) objRelease(ctx(), v);
    }
    // The expression is optional; without one, the groups and the policy alone describe the
    // membership.
    shared_ptr<IOptionalContentDetails> membership(std::vector<int32_t> groups, TulnOrvo::eVisibilityPolicy p,
                                                   shared_ptr<IOptionalContentVisibilityExpression> ve = nullptr) {
        auto m = KPL::makeObject<CTestMembership>();
        for (int32_t n : groups) m->groups.push_back(group(n, true));
        m->policy = p;
        m->expression = ve;
        return m;
    }
    // The document's group n as the packer's table knows it.
    static shared_ptr<TulnOrvo::IOptionalContentGroupReference> group(int32_t n, bool) {
        // The unnamed bool only sets this overload apart from group(n) below, which gives a number
        // in the output instead of a reference.
        return TulnOrvo::makeGroupReference(TulnOrvo::PDFFarReferenceId{1, 2, n, 0});
    }
    // The /OC value as written.
    std::string oc(const TulnOrvo::IOptionalContentDetails* details, int expected = 0) {
        VmValue v = 0;
        EXPECT_EQ(distSdkOptionalContent(ctx(), dist, details, &v), expected);
        if (v == VM_EMPTY || !v) return "<none>";
        held.push_back(v);
        return text(v);
    }
    // The number the group got in the output, or -1 while the maps hold no record for it. Tests
    // therefore ask after the call that brings the group in.
    int group(int32_t n) { return maps->findObject(n, 0) ? maps->findObject(n, 0)->number : -1; }
    // Kind 0 opens a sequence and needs details; kind 1 closes it and is used with null.
    int marked(KPL::IRCObject* details, int32_t kind = 0) {
        DistSdkMarkedBlock block{kind, 0, details};
        return distSdkMarkedContent(ctx(), dist, nullptr, &block, sizeof block);
    }
    std::vector<VmValue> held;
};

TEST(DistContent, MembershipsBecomeGroupsOrMembershipDictionaries) {
    Content t;
    // One group that must be on means the same as the group itself, so a bare reference is
    // expected and no dictionary.
    const std::string single = t.oc(t.membership({10}, TulnOrvo::ePolicyAllOn).get());
    const std::string g10 = std::to_string(t.group(10)) + " 0 R";
    EXPECT_EQ(single, g10);
    // The same group with all-off cannot be a bare reference, which would mean visible when on. It
    // needs a membership dictionary with P.
    const std::string allOff = t.oc(t.membership({10}, TulnOrvo::ePolicyAllOff).get());
    // The first " 0 R" must end the text, so the value is one single reference. std::stoi then
    // reads the digits before the space: "12 0 R" gives 12.
    ASSERT_EQ(allOff.find(" 0 R"), allOff.size() - 4) << allOff;
    const int32_t ocmd = std::stoi(allOff);
    const std::string ocmdText = t.object(ocmd);
    EXPECT_NE(ocmdText.find("/Type/OCMD"), std::string::npos) << ocmdText;
    EXPECT_NE(ocmdText.find("/OCGs[" + g10 + "]"), std::string::npos) << ocmdText;
    EXPECT_NE(ocmdText.find("/P/AllOff"), std::string::npos) << ocmdText;
    const std::string anyOn = t.oc(t.membership({10, 11}, TulnOrvo::ePolicyAnyOn).get());
    const std::string anyText = t.object(std::stoi(anyOn));
    // The any-on policy is left out, as a reader assumes it when P is missing.
    EXPECT_EQ(anyText.find("/P"), std::string::npos) << anyText;
    const std::string g11 = std::to_string(t.group(11)) + " 0 R";
    EXPECT_NE(anyText.find("/OCGs[" + g10 + " " + g11 + "]"), std::string::npos) << anyText;
    // And(g1, Not(g2)).
    KPL::CKPLVector<shared_ptr<IOptionalContentVisibilityExpression>, 1> inner, outer;
    inner.push_back(IOptionalContentVisibilityExpression::createGroup(Content::group(11, true)));
    outer.push_back(IOptionalContentVisibilityExpression::createGroup(Content::group(10, true)));
    outer.push_back(IOptionalContentVisibilityExpression::create(TulnOrvo::eExpressionNot, inner));
    const auto ve = IOptionalContentVisibilityExpression::create(TulnOrvo::eExpressionAnd, outer);
    // Without the expression this membership would be a bare reference, as in the first case. The
    // expression forces a dictionary.
    const std::string veText = t.object(std::stoi(t.oc(t.membership({10}, TulnOrvo::ePolicyAllOn, ve).get())));
    EXPECT_NE(veText.find("/VE[/And " + g10 + "[/Not " + g11 + "]]"), std::string::npos) << veText;
    // A group the table does not know: no value for one group, none for a dictionary.
    EXPECT_EQ(t.oc(t.membership({12}, TulnOrvo::ePolicyAllOn).get()), "<none>");
    // One unknown group spoils the whole dictionary, even though group 10 is known. The call says
    // so with E_none, while the single unknown group above returns 0.
    EXPECT_EQ(t.oc(t.membership({10, 12}, TulnOrvo::ePolicyAllOn).get(), E_none), "<none>");
}

TEST(DistContent, DeepVisibilityExpressionsAreRefused) {
    Content t;
    shared_ptr<IOptionalContentVisibilityExpression> e =
        IOptionalContentVisibilityExpression::createGroup(Content::group(10, true));
    // Each pass wraps the expression so far in one more Not, giving 70 operators around a single
    // group. The test shows that this depth is refused, not where the limit lies.
    for (int i = 0; i < 70; ++i) {
        KPL::CKPLVector<shared_ptr<IOptionalContentVisibilityExpression>, 1> one;
        one.push_back(e);
        e = IOptionalContentVisibilityExpression::create(TulnOrvo::eExpressionNot, one);
    }
    VmValue v = 0;
    EXPECT_EQ(distSdkVisibilityExpression(t.ctx(), t.dist, e.get(), &v), E_limitcheck);
    // A refused expression must leave no partly built value with the caller.
    EXPECT_EQ(v, 0u);
}

TEST(DistContent, SequencesShareOnePropertyNameAndTheCounter) {
    Content t;
    // Names for properties come from one counter. With 0 already taken, the first name here has to
    // be oc1; oc0 would mean a counter of its own.
    t.state.propertyCounter = 1;  // a pdfmark took MC0
    // One group: the same value (the group's reference) both times.
    const auto details = t.membership({10}, TulnOrvo::ePolicyAllOn);
    ASSERT_EQ(t.marked(details.get()), 0);
    ASSERT_EQ(t.marked(nullptr, 1), 0);
    ASSERT_EQ(t.marked(details.get()), 0);
    ASSERT_EQ(t.marked(nullptr, 1), 0);
    const std::string page = t.content(t.dist);
    // Two sequences with an equal value share one name, so oc1 appears twice in the content but
    // once in the resources.
    EXPECT_EQ(painttest::Paint::count(page, "/OC /oc1 BDC"), 2u) << page;
    EXPECT_EQ(painttest::Paint::count(page, "EMC"), 2u) << page;
    EXPECT_EQ(t.resourceKeys(t.dist, DIST_RES_PROPERTIES), "oc1");
}

TEST(DistContent, MarkedContentPropertiesInlineOrAsResources) {
    Content t;
    auto plain = KPL::makeObject<CTagDetails>("Span", t.dict({{"ActualText", pdftest::S("x")}}), false);
    auto point = KPL::makeObject<CTagDetails>("Tick", nullptr, true);
    // A property list inside a content stream may not hold indirect references, so this dictionary
    // has to become a named resource.
    auto referenced = KPL::makeObject<CTagDetails>("Layer", t.dict({{"Group", GlueJob::ref(10)}}), false);
    ASSERT_EQ(t.marked(plain.get()), 0);
    // A point returns E_none instead of 0, yet its MP operator is written, as the page text below
    // shows.
    EXPECT_EQ(t.marked(point.get()), E_none);
    ASSERT_EQ(t.marked(referenced.get()), 0);
    const std::string page = t.content(t.dist);
    EXPECT_NE(page.find("/Span <</ActualText(x)>> BDC"), std::string::npos) << page;
    EXPECT_NE(page.find("/Tick MP"), std::string::npos) << page;
    // The counter starts at 0 in this job, hence mc0. The inline list and the point before it used
    // up no number.
    EXPECT_NE(page.find("/Layer /mc0 BDC"), std::string::npos) << page;
    // Opening a sequence without details is a type error, whereas closing one with null is the
    // normal case.
    EXPECT_EQ(t.marked(nullptr), E_typecheck);
    DistSdkMarkedBlock block{0, 0, plain.get()};
    // The details are valid here; it is the stated length of 8, less than the whole block, that is
    // refused.
    EXPECT_EQ(distSdkMarkedContent(t.ctx(), t.dist, nullptr, &block, 8), E_VMerror);
}

TEST(DistContent, TheLayerControlBracketsMarkedContent) {
    Content t;
    auto tag = KPL::makeObject<CTagDetails>("Figure", nullptr, false);
    DistSdkMarkedBlock begin{0, 0, tag.get()}, end{1, 0, nullptr};
    // Starts at -1, a value the call does not set in this test, so both 0 and 1 below show that
    // the output was written.
    int handled = -1;
    // This control is not taken: the status is 0 but handled is 0 too. The content compared at the
    // end has one sequence, so this call wrote nothing.
    EXPECT_EQ(distSdkControl(t.ctx(), t.dist, nullptr, 0x20010, &begin, sizeof begin, &handled), 0);
    EXPECT_EQ(handled, 0);
    ASSERT_EQ(distSdkControl(t.ctx(), t.dist, nullptr, 0x2000F, &begin, sizeof begin, &handled), 0);
    EXPECT_EQ(handled, 1);
    ASSERT_EQ(distSdkControl(t.ctx(), t.dist, nullptr, 0x2000F, &end, sizeof end, &handled), 0);
    // The tag has no properties, so the sequence opens with BMC and not BDC.
    EXPECT_EQ(t.content(t.dist), "/Figure BMC\nEMC");
}

TEST(DistContent, AlternateImagesNameTheirImageAndPrinting) {
    Content t;
    const auto details = t.membership({10}, TulnOrvo::ePolicyAllOn);
    // The fields are the image, the printing flag and the optional content. Just the first entry
    // is for printing and just the second has a layer.
    const DistSdkAlternate entries[] = {{3, 1, nullptr}, {4, 0, details.get()}};
    VmValue slot = 0;
    ASSERT_EQ(distSdkAlternates(t.ctx(), t.dist, entries, 2, &slot), 0);
    DistObject* record = t.recordOf(slot);
    ASSERT_NE(record, nullptr);
    // The image names are references by name: the registered images, or null while unknown.
    const std::string text = t.object(record->number);
    EXPECT_NE(text.find("/DefaultForPrinting true"), std::string::npos) << text;
    // A count of 1 shows that the entry without the flag leaves the key out and does not write
    // false.
    EXPECT_EQ(painttest::Paint::count(text, "/DefaultForPrinting"), 1u) << text;
    EXPECT_NE(text.find("/OC " + std::to_string(t.group(10)) + " 0 R"), std::string::npos) << text;
    // An empty list is refused, as there would be no alternate to name.
    EXPECT_EQ(distSdkAlternates(t.ctx(), t.dist, entries, 0, &slot), E_typecheck);
}

}  // namespace

namespace {

TEST(DistContent, TheNextImagesValuesFromTheAdaptersControls) {
    Content t;
    int handled = -1;
    // Each block is the object itself; the values wait in the layer state for the next image.
    const shared_ptr<IPDFDictionary> keys = t.dict({{"Name", t.name("Photo")}});
    // The block pointer is the dictionary itself and the size is that of a pointer, unlike the
    // marked-content control, which gets a structure.
    ASSERT_EQ(distSdkControl(t.ctx(), t.dist, nullptr, 0x20009, keys.get(), sizeof(void*), &handled), 0);
    EXPECT_EQ(handled, 1);
    ASSERT_TRUE(vmIsType(t.dist->pendingImageKeys, VT_DICT));
    EXPECT_NE(t.text(t.dist->pendingImageKeys).find("/Name/Photo"), std::string::npos) << t.text(t.dist->pendingImageKeys);
    // The same dictionary now goes to the mask's keys, a separate slot, so the image's keys and
    // the mask's can wait side by side.
    ASSERT_EQ(distSdkControl(t.ctx(), t.dist, nullptr, 0x2000A, keys.get(), sizeof(void*), &handled), 0);
    EXPECT_TRUE(vmIsType(t.dist->pendingMaskKeys, VT_DICT));
    const auto details = t.membership({10}, TulnOrvo::ePolicyAllOn);
    ASSERT_EQ(distSdkControl(t.ctx(), t.dist, nullptr, 0x20012, details.get(), sizeof(void*), &handled), 0);
    EXPECT_NE(t.dist->pendingOc, 0u);
    const DistSdkAlternate entries[] = {{3, 1, nullptr}};
    // Here the block is the array of entries, and its size in bytes tells how many there are.
    ASSERT_EQ(distSdkControl(t.ctx(), t.dist, nullptr, 0x20013, const_cast<DistSdkAlternate*>(entries), sizeof entries,
                             &handled),
              0);
    EXPECT_NE(t.dist->pendingAlternates, 0u);
    // A block that is not a whole number of entries, or the wrong kind of object.
    EXPECT_EQ(distSdkControl(t.ctx(), t.dist, nullptr, 0x20013, const_cast<DistSdkAlternate*>(entries), 12, &handled),
              E_typecheck);
    // The size is right, but a membership is not a dictionary, so the kind of object is checked as
    // well.
    EXPECT_EQ(distSdkControl(t.ctx(), t.dist, nullptr, 0x20009, details.get(), sizeof(void*), &handled), E_typecheck);
    // This call fails on the size of 4, which is not the size of a pointer here.
    EXPECT_EQ(distSdkControl(t.ctx(), t.dist, nullptr, 0x20012, keys.get(), 4, &handled), E_typecheck);
    // 131083 (0x2000B) lets them all go.
    distClearImageRequests(t.ctx(), t.dist);
    // All four slots must be back to 0, or the next image would take over values meant for an
    // earlier one.
    EXPECT_EQ(t.dist->pendingImageKeys, 0u);
    EXPECT_EQ(t.dist->pendingMaskKeys, 0u);
    EXPECT_EQ(t.dist->pendingOc, 0u);
    EXPECT_EQ(t.dist->pendingAlternates, 0u);
}

}  // namespace
