// The optional-content fixer: hidden content removed, visible content
// unmarked, alternate images chosen per event.
#include <map>

#include "queryoptionalcontent.h"
#include "optionalcontentfixer.h"
#include "pdfcontentdetails.h"
#include "transformtest.h"

namespace TulnOrvo::test {
namespace {

using namespace KPL;

// Optional content whose groups (by object number) are shown for the events listed.
class CTestOptionalContent : public orvotest::CQueryOnlyOptionalContent {
public:
    // object number -> visible for events 1 view, 2 print, 3 export
    std::map<int32_t, std::array<bool, 4>> groups;
    bool isGroupVisible(const PDFReferenceId& g, uint32_t event) const override {
        auto it = groups.find(g.objectNumber);
        if (it == groups.end() || event > 3) return true;
        return it->second[event];
    }
    bool isGroupIgnored(const PDFReferenceId&, uint32_t) const override { return false; }
    bool hasGroup(const PDFReferenceId& g) const override { return groups.count(g.objectNumber) != 0; }
    CKPLVector<PDFReferenceId> getGroupIds() const override {
        CKPLVector<PDFReferenceId> out;
        for (const auto& [n, v] : groups) out.push_back(PDFReferenceId{n, 0});
        return out;
    }
};

// Group 1 shown everywhere, 2 hidden everywhere, 3 shown for print only.
shared_ptr<CTestOptionalContent> optionalContent() {
    auto oc = makeObject<CTestOptionalContent>();
    oc->groups[1] = {true, true, true, true};
    oc->groups[2] = {true, false, false, false};
    oc->groups[3] = {true, false, true, false};
    return oc;
}

// Details over one group, their stored verdicts taken from the object.
shared_ptr<IOptionalContentDetails> details(int32_t group, const IOptionalContent& oc = *optionalContent()) {
    CKPLVector<shared_ptr<IOptionalContentGroupReference>, 1> groups;
    groups.push_back(groupReferenceOfNumber(&oc, PDFReferenceId{group, 0}));
    return IOptionalContentDetails::create(root(), groups, ePolicyAnyOn, nullptr, &oc);
}

class CTestMC : public IDOMOptionalContent {
public:
    explicit CTestMC(bool visible) : m_visible(visible) {}
    bool isVisible(int32_t event) override {
        asked.push_back(event);
        return m_visible;
    }
    std::vector<int32_t> asked;
    bool m_visible;
};

shared_ptr<IOptionalContentFixerTransform> fixer(int32_t event = 0) {
    shared_ptr<IOptionalContentFixerTransform> t = IOptionalContentFixerTransform::create(root(), nullptr);
    t->setEvent(event);
    return t;
}

shared_ptr<IDOMGroup> groupWith(const shared_ptr<IOptionalContentDetails>& d,
                                std::initializer_list<shared_ptr<IDOMNode>> children = {}) {
    shared_ptr<IDOMGroup> g = group(children);
    g->setOptionalContentDetails(d);
    return g;
}

void setMC(const shared_ptr<IDOMNode>& n, const shared_ptr<IDOMOptionalContent>& mc) {
    n->setProperty("MC", PValue(shared_ptr<IRCObject>(mc)));
}

bool hasMC(const shared_ptr<IDOMNode>& n) {
    PValue v;
    return n->getProperty("MC", v) && v.getTag() != PValue::kEmpty;
}

TEST(OptionalContentFixer, NodesByEvent) {
    // A group per case under one parent; what is left of it afterwards.
    struct Case {
        const char* name;
        int32_t event;
        std::function<shared_ptr<IDOMNode>()> make;
        bool kept;
    };
    const std::vector<Case> cases = {
        {"hidden group", 0, [] { return shared_ptr<IDOMNode>(groupWith(details(2), {path(solid({1, 0, 0}))})); }, false},
        {"visible group", 0, [] { return shared_ptr<IDOMNode>(groupWith(details(1))); }, true},
        {"print-only group, view", 0, [] { return shared_ptr<IDOMNode>(groupWith(details(3))); }, false},
        {"print-only group, print", 1, [] { return shared_ptr<IDOMNode>(groupWith(details(3))); }, true},
        {"print-only group, export", 2, [] { return shared_ptr<IDOMNode>(groupWith(details(3))); }, false},
        {"a path with a hidden MC object", 0,
         [] {
             shared_ptr<IDOMNode> p = path(solid({1, 0, 0}));
             setMC(p, makeObject<CTestMC>(false));
             return p;
         },
         false},
        {"a path with a visible MC object", 0,
         [] {
             shared_ptr<IDOMNode> p = path(solid({1, 0, 0}));
             setMC(p, makeObject<CTestMC>(true));
             return p;
         },
         true},
        {"a group's details decide over its MC object", 0,
         [] {
             shared_ptr<IDOMGroup> g = groupWith(details(1));
             setMC(g, makeObject<CTestMC>(false));
             return shared_ptr<IDOMNode>(g);
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        shared_ptr<IDOMNode> n = c.make();
        shared_ptr<IDOMGroup> parent = group({n});
        CWalked w = walk(*fixer(c.event), parent);
        EXPECT_TRUE(w.changed);
        EXPECT_EQ(kids(parent).size(), c.kept ? 1u : 0u);
        if (c.kept) {
            EXPECT_FALSE(hasMC(n));
            if (auto g = objectCast<IDOMGroup>(n)) { EXPECT_FALSE(g->getOptionalContentDetails()); }
        }
    }
    // Nothing optional: nothing changes.
    shared_ptr<IDOMGroup> plain = group({group({path(solid({1, 0, 0}))})});
    EXPECT_FALSE(walk(*fixer(), plain).changed);
    // Anything else under "MC" is left alone.
    shared_ptr<IDOMNode> other = path(solid({1, 0, 0}));
    other->setProperty("MC", PValue(int32_t(3)));
    EXPECT_FALSE(walk(*fixer(), group({other})).changed);
    EXPECT_TRUE(hasMC(other));
    // Children are judged before their hidden group: the inner object was asked, for the event.
    auto mc = makeObject<CTestMC>(true);
    shared_ptr<IDOMNode> inner = path(solid({1, 0, 0}));
    setMC(inner, mc);
    walk(*fixer(1), group({groupWith(details(2), {inner})}));
    EXPECT_EQ(mc->asked, std::vector<int32_t>{1});
}

// An image brush with alternates: [A, B], B the default for printing.
struct CAlternates {
    shared_ptr<IDOMImageBrush> a, b, brush;
    shared_ptr<IDOMPathNode> user;
};
CAlternates alternates(const shared_ptr<IOptionalContentDetails>& brushDetails,
                       const shared_ptr<IOptionalContentDetails>& aDetails = nullptr) {
    CAlternates c;
    // Alternates share the brush's viewport.
    c.a = IDOMImageBrush::create(f(), image(), {0, 0, -1, -1}, {10, 20, 30, 40}, {}, 1.0f, 0, {}, nullptr, nullptr);
    c.b = IDOMImageBrush::create(f(), image(), {0, 0, -1, -1}, {10, 20, 30, 40}, {}, 1.0f, 0, {}, nullptr, nullptr);
    CKPLVector<shared_ptr<IDOMPDFAlternateImage>> list;
    list.push_back(IDOMPDFAlternateImage::create(f(), c.a, false, aDetails));
    list.push_back(IDOMPDFAlternateImage::create(f(), c.b, true, nullptr));
    c.brush = IDOMImageBrush::create(f(), image(), {0, 0, -1, -1}, {10, 20, 30, 40},
                                     CTransformMatrix<double>(2, 0, 0, 2, 5, 6), 1.0f, 0, list, brushDetails, nullptr);
    c.user = path(c.brush);
    return c;
}

TEST(OptionalContentFixer, ImageBrushesAndTheirAlternates) {
    // Print without details: B's brush, where the brush was.
    CAlternates c = alternates(nullptr);
    EXPECT_TRUE(walk(*fixer(1), c.user).changed);
    auto chosen = objectCast<IDOMImageBrush>(c.user->getFill());
    ASSERT_TRUE(chosen);
    EXPECT_NE(chosen.get(), c.b.get());
    EXPECT_EQ(chosen->getImage().get(), c.b->getImage().get());
    EXPECT_EQ(chosen->getViewport(), RectTmpl<double>(10, 20, 30, 40));
    EXPECT_EQ(chosen->getBrushTransform(), CTransformMatrix<double>(2, 0, 0, 2, 5, 6));

    // View and export drop the alternates.
    for (int32_t event : {0, 2}) {
        SCOPED_TRACE(event);
        CAlternates v = alternates(nullptr);
        EXPECT_TRUE(walk(*fixer(event), v.user).changed);
        auto kept = objectCast<IDOMImageBrush>(v.user->getFill());
        ASSERT_TRUE(kept);
        EXPECT_EQ(kept->getImage().get(), v.brush->getImage().get());
        EXPECT_TRUE(kept->getAlternateImages().empty());
        EXPECT_EQ(v.brush->getAlternateImages().size(), 2u) << "the brush itself is not changed";
    }
    // No alternates, no details: unchanged.
    shared_ptr<IDOMImageBrush> lone =
        IDOMImageBrush::create(f(), image(), {0, 0, -1, -1}, {0, 0, 1, 1}, {}, 1.0f, 0, {}, nullptr, nullptr);
    shared_ptr<IDOMPathNode> p = path(lone);
    EXPECT_FALSE(walk(*fixer(1), p).changed);
    EXPECT_EQ(p->getFill().get(), static_cast<IDOMBrush*>(lone.get()));

    // Visible details: a copy without details or alternates.
    CAlternates shown = alternates(details(1));
    walk(*fixer(0), shown.user);
    auto unmarked = objectCast<IDOMImageBrush>(shown.user->getFill());
    ASSERT_TRUE(unmarked);
    EXPECT_FALSE(unmarked->getOptionalContentDetails());
    EXPECT_TRUE(unmarked->getAlternateImages().empty());

    // Hidden details and no alternate with visible details: the fill goes.
    CAlternates hidden = alternates(details(2));
    EXPECT_TRUE(walk(*fixer(0), hidden.user).changed);
    EXPECT_FALSE(hidden.user->getFill());
    // Hidden details, A's own details visible: A in its place.
    CAlternates swapped = alternates(details(2), details(1));
    walk(*fixer(0), swapped.user);
    auto a = objectCast<IDOMImageBrush>(swapped.user->getFill());
    ASSERT_TRUE(a);
    EXPECT_EQ(a->getImage().get(), swapped.a->getImage().get());
    EXPECT_EQ(a->getViewport(), RectTmpl<double>(10, 20, 30, 40));

    // An alternate being walked (usage 5) comes back as it is.
    CAlternates alt = alternates(details(2));
    CTransformState state;
    state.brushUsage = eBrushUsageAlternateImage;
    shared_ptr<IDOMBrush> out;
    fixer(0)->transformBrush(out, alt.brush, eBrushUsageAlternateImage, state);
    EXPECT_EQ(out.get(), static_cast<IDOMBrush*>(alt.brush.get()));
}

TEST(OptionalContentFixer, MaskedBrushes) {
    CKPLVector<shared_ptr<IDOMPDFAlternateImage>> list;
    shared_ptr<IDOMImageBrush> b =
        IDOMImageBrush::create(f(), image(), {0, 0, -1, -1}, {0, 0, 5, 5}, {}, 1.0f, 0, {}, nullptr, nullptr);
    list.push_back(IDOMPDFAlternateImage::create(f(), b, true, nullptr));
    auto masked = [&](const shared_ptr<IOptionalContentDetails>& d, bool withAlternates) {
        return IDOMMaskedBrush::create(f(), image(), solid({1, 0, 0}), {0, 0, -1, -1}, {0, 0, 5, 5}, {}, 1.0f,
                                       withAlternates ? list : CKPLVector<shared_ptr<IDOMPDFAlternateImage>>(), d,
                                       nullptr);
    };
    // Its image part hidden: the masked brush goes.
    shared_ptr<IDOMPathNode> p = path(masked(details(2), false));
    walk(*fixer(0), p);
    EXPECT_FALSE(p->getFill());
    // Replaced by the print alternate: that image brush, without the mask.
    shared_ptr<IDOMPathNode> q = path(masked(nullptr, true));
    walk(*fixer(1), q);
    ASSERT_TRUE(q->getFill());
    EXPECT_EQ(q->getFill()->getBrushType(), eDOMImageBrush);
    EXPECT_EQ(objectCast<IDOMImageBrush>(q->getFill())->getImage().get(), b->getImage().get());
}

TEST(OptionalContentFixer, EventsAndErrors) {
    shared_ptr<IOptionalContentFixerTransform> t = fixer(1);
    auto identity = [&] { return dynamic_cast<CTransformCommon<IOptionalContentFixerTransform>*>(t.get())->getIdentityHash(); };
    const uint64_t print = identity();
    for (int32_t bad : {3, -1}) {
        const CCaught e = caught([&] { t->setEvent(bad); });
        EXPECT_EQ(e.code, KPL_ERR_BAD_ARGUMENTS);
        EXPECT_EQ(e.place, "transforms\\optionalcontent");
        EXPECT_EQ(identity(), print) << "the event stays";
    }
    t->setEvent(1);
    EXPECT_EQ(identity(), print);
    t->setEvent(0);
    EXPECT_NE(identity(), print);

    // An empty entry among the alternates.
    CKPLVector<shared_ptr<IDOMPDFAlternateImage>> list;
    list.push_back(nullptr);
    shared_ptr<IDOMImageBrush> broken =
        IDOMImageBrush::create(f(), image(), {0, 0, -1, -1}, {0, 0, 1, 1}, {}, 1.0f, 0, {}, details(2), nullptr);
    // The brush refuses such a list itself; when it takes one the fixer reports 503.
    const CCaught set = caught([&] { broken->setAlternateImages(list); });
    if (set.code == 0) {
        const CCaught e = caught([&] { walk(*fixer(0), path(broken)); });
        EXPECT_EQ(e.code, KPL_ERR_BAD_BRUSH);
        EXPECT_EQ(e.text, "Alternate image vector has NULL entry");
    }
    shared_ptr<IOptionalContentFixerTransform> aborting =
        IOptionalContentFixerTransform::create(root(), makeObject<CTestAbort>(1));
    EXPECT_EQ(caught([&] { walk(*aborting, group()); }).code, KPL_ERR_JOB_ABORTED);
}

// With an object set, details follow its group states; each object set gets
// results of its own even where it takes the place of a released one.
TEST(OptionalContentFixer, OptionalContentObjectsDecide) {
    shared_ptr<IOptionalContentFixerTransform> t = fixer(0);
    // Details made against a state where group 2 is hidden ...
    shared_ptr<IOptionalContentDetails> d = details(2);
    shared_ptr<IDOMForm> shared = form({groupWith(d, {path(solid({1, 0, 0}))})});
    auto shownCount = [&] {
        shared_ptr<IDOMGroup> page = group({IDOMFormInstance::create(f(), shared, {})});
        walk(*t, page);
        return kids(objectCast<IDOMFormInstance>(kids(page)[0])->getForm()).size();
    };
    EXPECT_EQ(shownCount(), 0u) << "stored verdict: hidden";
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        const bool show = (round & 1) == 0;
        {
            auto oc = makeObject<CTestOptionalContent>();
            oc->groups[2] = {true, show, show, show};
            t->setOptionalContent(oc);
        }  // the fixer holds the only reference now
        EXPECT_EQ(shownCount(), show ? 1u : 0u);
        t->setOptionalContent(nullptr);  // released: the next one may sit at its address
    }
}

}  // namespace
}  // namespace TulnOrvo::test
