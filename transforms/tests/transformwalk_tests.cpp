// The common walk: dispatch by node kind, progress ticks, the order of its
// errors, children removed and replaced, transformPage's copies and
// releases, colours, the identity hash and the state key.
#include "domfragment.h"
#include "domjobtk.h"
#include "transformtest.h"

namespace TulnOrvo::test {
namespace {

using namespace KPL;

// The place that the error table below expects of its errors. The doubled backslash is the C++
// escape for one, so the string compared holds a single separator.
constexpr const char* kPriv = "transforms\\transformspriv";

// The colour space is the one part a caller can choose, and it is null by default. The dispatch
// case needs no space, while the tick test passes one for its page group.
shared_ptr<IDOMTransparencyGroup> transparencyGroup(const shared_ptr<IDOMColorSpace>& space = nullptr) {
    return IDOMTransparencyGroup::create(f(), {}, nullptr, 1.0f, nullptr, 1, space, false, false);
}

// Walks a lone node of every kind listed through a fresh transform. The test pins three things
// together: which hooks ran, that the same node came back unchanged, and that it was ticked once.
TEST(TransformWalk, EveryNodeKindReachesItsHookAndIsTicked) {
    struct Case {
        const char* name;
        std::function<shared_ptr<IDOMNode>()> make;
        // Hook names in the order they must be called. The canvas has two because its own hook
        // goes on to the one for transparency groups; an empty list means that no hook may run.
        std::vector<std::string> hooks;
    };
    const std::vector<Case> cases = {
        {"page", [] { return shared_ptr<IDOMNode>(page()); }, {"FixedPage"}},
        {"group", [] { return shared_ptr<IDOMNode>(group()); }, {"Group"}},
        {"char path group",
         [] { return shared_ptr<IDOMNode>(createInstance<IDOMCharPathGroup>(f(), DOMClassID::CDOMCharPathGroup)); },
         {"CharPathGroup"}},
        {"transparency group", [] { return shared_ptr<IDOMNode>(transparencyGroup()); }, {"TransparencyGroup"}},
        {"canvas", [] { return shared_ptr<IDOMNode>(createInstance<IDOMCanvas>(f(), DOMClassID::CDOMCanvas)); },
         {"Canvas", "TransparencyGroup"}},
        {"glyphs", [] { return shared_ptr<IDOMNode>(glyphs(nullptr, type3Font({}))); }, {"Glyphs"}},
        {"glyph", [] { return shared_ptr<IDOMNode>(IDOMGlyph::create(f(), IDOMGlyph::Data())); }, {"Glyph"}},
        {"path", [] { return shared_ptr<IDOMNode>(path(nullptr)); }, {"PathNode"}},
        {"visual root", [] { return shared_ptr<IDOMNode>(visualRoot()); }, {"VisualRoot"}},
        {"form", [] { return shared_ptr<IDOMNode>(form()); }, {"Form"}},
        {"form instance", [] { return shared_ptr<IDOMNode>(IDOMFormInstance::create(f(), form(), {})); },
         {"FormInstance"}},
        // Kinds without a hook come back as they are, ticked all the same.
        {"document", [] { return shared_ptr<IDOMNode>(createInstance<IDOMFixedDocument>(f())); }, {}},
        {"job ticket", [] { return shared_ptr<IDOMNode>(createInstance<IDOMJobTkContent>(f())); }, {}},
        {"fragment", [] { return shared_ptr<IDOMNode>(createInstance<IDOMFragment>(f())); }, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Transform and tick are made anew for each case, since calls and record add up over walks
        // and are compared whole below.
        shared_ptr<CTestTransform> t = testTransform();
        shared_ptr<CTestTick> tick = makeObject<CTestTick>();
        t->setProgressMonitor(monitor(tick));
        // Built once and held, so that the result can be compared with it by address. An equal
        // copy would not pass.
        shared_ptr<IDOMNode> node = c.make();
        ASSERT_TRUE(node);
        CWalked w = walk(*t, node, false);
        EXPECT_EQ(w.result.get(), node.get());
        EXPECT_FALSE(w.changed);
        EXPECT_EQ(t->calls, c.hooks);
        // The record gets one letter per tick, P for a page and t for other nodes. The canvas also
        // expects a single t although two hooks ran for it: ticks count nodes, not hook calls.
        EXPECT_EQ(tick->record, node->getNodeType() == eDOMFixedPageNode ? "P" : "t");
    }
}

// Pins the number of ticks and their order for a page with nested content. The page group counts
// 1, the group with its path 2, the form instance with form and path 3, and the brush-filled path
// with visual root and path 3, which makes 9.
TEST(TransformWalk, TicksChildrenFirstAndThePageOnceLast) {
    // Ticked: the page group, a group and its path, a form instance with its
    // form and the form's path, a path whose fill is a visual brush with a
    // visual root and its path; then the page.
    shared_ptr<IDOMFixedPage> p =
        page({group({path(nullBrush())}), IDOMFormInstance::create(f(), form({path(nullBrush())}), {}),
              path(visualBrush(visualRoot({path(nullBrush())})))});
    // The page group is set on the page and not appended as a child, so its tick shows that the
    // walk reaches it by a way of its own.
    p->setPageGroup(transparencyGroup(rgb()));
    shared_ptr<CTestTransform> t = testTransform([](CTestTransform& x) { x.changesColorSpaces = true; });
    shared_ptr<CTestTick> tick = makeObject<CTestTick>();
    t->setProgressMonitor(monitor(tick));
    walk(*t, p);
    // Comparing the whole string fixes the order as well as the count: a page ticked before its
    // content would put the P in front.
    EXPECT_EQ(tick->record, std::string(9, 't') + "P");
    // Without a monitor: no ticks and no polls.
    t->setProgressMonitor(nullptr);
    // The tick object still holds the ten letters of the first walk, so an unchanged record shows
    // that the second walk added none.
    walk(*t, p);
    EXPECT_EQ(tick->record, std::string(9, 't') + "P");
}

// Three transforms in different states get the same kinds of bad input. Where two errors are
// possible at once, the code that comes out tells which check ran first.
TEST(TransformWalk, ErrorsComeInTheirOrder) {
    shared_ptr<CTestTransform> idle = CTestTransform::make();
    // Unlike idle, this one comes initialised from the helper: the init twice case below relies on
    // that to get code 2 from a further initialise.
    shared_ptr<CTestTransform> ready = testTransform();
    shared_ptr<CTestTransform> stopped = CTestTransform::make();
    // Initialised with an abort object, so a poll on this transform ends in code 15. Any other
    // code from it means that a different check came before the poll.
    stopped->initialise(makeObject<CTestAbort>(1));
    // A glyph run whose state cannot be derived (its intent is not a number).
    shared_ptr<IDOMGlyphs> broken = glyphs(nullBrush(), type3Font({}));
    broken->setProperty("RenderingIntent", PValue(u"perceptual"));
    // Both transforms get the flag so that the abort and the bad state cases differ in the poll
    // alone: the same broken node gives 15 on stopped and 99 on ready.
    stopped->dependsOnRenderingIntent = ready->dependsOnRenderingIntent = true;
    shared_ptr<IDOMColor> c = colour({1, 0, 0});
    shared_ptr<IDOMImage> im = image();
    shared_ptr<IDOMBrush> b = solid({1, 0, 0});
    // The cases capture these outputs by reference and run later in the loop, so they have to be
    // declared before the table and outlive it.
    shared_ptr<IDOMNode> out;
    shared_ptr<IDOMColor> outColour;
    shared_ptr<IDOMImage> outImage;
    shared_ptr<IDOMBrush> outBrush;
    bool changed = true;
    struct Case {
        const char* name;
        std::function<void()> call;
        int code;
    };
    // Read the codes in pairs. Null input gives 1 on idle but 16 on stopped, so init is checked
    // before input and input before the poll. The broken node gives 15 on stopped, so the poll
    // precedes the state. In transformGroup null gives 15 on stopped and 16 on ready, the reverse
    // of transform.
    const std::vector<Case> cases = {
        // Use before init is error 1, even for empty input.
        {"transform, no init", [&] { idle->transform(out, nullptr, &changed, true, {}); }, 1},
        {"colour, no init", [&] { idle->transformColor(outColour, nullptr, {}); }, 1},
        {"image, no init", [&] { idle->transformImage(outImage, nullptr, {}); }, 1},
        {"brush, no init", [&] { idle->transformBrush(outBrush, nullptr, 2, {}); }, 1},
        // The empty-input check comes before the poll in these four...
        {"transform, empty",
         [&] {
             stopped->transform(out, nullptr, &changed, true, {});
         },
         16},
        {"colour, empty", [&] { stopped->transformColor(outColour, nullptr, {}); }, 16},
        {"image, empty", [&] { stopped->transformImage(outImage, nullptr, {}); }, 16},
        {"brush, empty", [&] { stopped->transformBrush(outBrush, nullptr, 2, {}); }, 16},
        // ... and the poll before the state is derived.
        {"transform, abort", [&] { stopped->transform(out, broken, &changed, true, {}); }, 15},
        {"transform, bad state", [&] { ready->transform(out, broken, &changed, true, {}); }, 99},
        {"colour, abort", [&] { stopped->transformColor(outColour, c, {}); }, 15},
        {"image, abort", [&] { stopped->transformImage(outImage, im, {}); }, 15},
        {"brush, abort", [&] { stopped->transformBrush(outBrush, b, 2, {}); }, 15},
        // In the hooks the poll comes first.
        {"hook, abort and empty", [&] { stopped->transformGroup(out, nullptr, &changed, true, {}); }, 15},
        {"hook, empty", [&] { ready->transformGroup(out, nullptr, &changed, true, {}); }, 16},
        {"brush hook, empty", [&] { ready->transformSolidColorBrush(outBrush, nullptr, {}); }, 16},
        {"children, empty", [&] { ready->transformChildren(nullptr, &changed, {}); }, 16},
        {"page, empty", [&] { ready->transformPage(nullptr, true, true); }, 16},
        {"annotation, empty", [&] { ready->transformAnnotation(nullptr); }, 2},
        {"cache, empty", [&] { ready->setTransformCache(nullptr); }, 2},
        {"init twice", [&] { ready->initialise(); }, 2},
        {"init without session", [&] { CTestTransform::make()->initialiseWith(nullptr); }, 16},
        {"session without factory", [&] { CTestTransform::make()->initialiseWith(createSession(nullptr)); }, 2},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // Set back to true before each call, so that a false found afterwards was written by that
        // call and is not left over from the case before.
        changed = true;
        const CCaught e = caught(k.call);
        EXPECT_EQ(e.code, k.code);
        // The state error, 99, is the one code whose place is left open here. All other cases must
        // name kPriv.
        if (k.code != 99) { EXPECT_EQ(e.place, kPriv); }
        // transform sets changed false before it checks its input.
        if (std::string(k.name).rfind("transform, ", 0) == 0 && k.code != 1) { EXPECT_FALSE(changed); }
    }
}

// A hook takes out or swaps one child of four while the group is being walked. The list must end
// up right and no sibling may be skipped, whatever the hook says about changes.
TEST(TransformWalk, ChildrenRemovedAndReplacedInPlace) {
    struct Case {
        const char* name;
        bool changedFlag;  // what the hook reports
        bool replace;      // a new node instead of none
    };
    for (const Case& c : {Case{"removed, changed", true, false}, Case{"removed, unchanged", false, false},
                          Case{"replaced", true, true}}) {
        SCOPED_TRACE(c.name);
        // Four siblings, of which the second is the target: one before it and two after it show
        // whether an index slips once the list gets shorter.
        shared_ptr<IDOMPathNode> a = path(nullBrush()), b = path(nullBrush()), d = path(nullBrush());
        shared_ptr<IDOMPathNode> e = path(nullBrush());
        shared_ptr<IDOMPathNode> replacement = path(nullBrush());
        shared_ptr<IDOMGroup> g = group({a, b, d, e});
        shared_ptr<CTestTransform> t = testTransform();
        int seen = 0;
        t->onNode["PathNode"] = [&](const shared_ptr<IDOMNode>& out, bool* changed) -> shared_ptr<IDOMNode> {
            ++seen;
            // Compared by address, since the four paths are built alike. The other three are
            // handed back as they came and leave the flag alone.
            if (out != b) return out;
            *changed = c.changedFlag;
            // Returning null asks for the node to be removed; returning another node puts that one
            // in its place.
            return c.replace ? shared_ptr<IDOMNode>(replacement) : nullptr;
        };
        CWalked w = walk(*t, g);
        EXPECT_EQ(w.result.get(), g.get());
        // The flag passes on what the hook reported, not whether the child list differs. In the
        // removed, unchanged case the group loses a child and the walk still says false.
        EXPECT_EQ(w.changed, c.changedFlag);
        // The siblings after it were still visited.
        EXPECT_EQ(seen, 4);
        std::vector<shared_ptr<IDOMNode>> expected = {a, d, e};
        // Position 1 is where b stood, so the expected list is a, replacement, d, e. A replacement
        // appended at the end would fail.
        if (c.replace) expected.insert(expected.begin() + 1, replacement);
        EXPECT_EQ(kids(g), expected);
    }
}

// Follows transformPage through its choices: walk the source or a copy, install the result or not,
// release the content or keep it. The path's fill and the counters of the test page show which way
// was taken.
TEST(TransformWalk, TransformPageCopiesUnlessEditedAndReleasesWhatItLoaded) {
    // A transform that changes every solid fill into a new brush.
    auto changing = [] {
        // The clone has the same values as the colour it came from, so what counts as a change
        // here is a new object, not a different colour.
        return testTransform([](CTestTransform& x) {
            x.changesColors = true;
            x.onColor = [](const shared_ptr<IDOMColor>& c) { return cloneAs<IDOMColor>(c, f()); };
        });
    };
    struct Case {
        const char* name;
        // Edited is handed to the test page, loaded means that its content was fetched beforehand,
        // change picks the transform, and content is the second argument of transformPage.
        bool edited, loaded, change, content;
        // Expected: the source itself walked, a new content installed, released.
        bool walksSource, installs, releases;
    };
    // Take unedited, changed: a copy is walked, so the source keeps its fill; the copy is
    // installed, one set; and nothing is released, since that would drop the new content. If
    // nothing changed, the page goes back to how it was found: content is released if it was not
    // loaded before.
    const std::vector<Case> cases = {
        {"edited, changed", true, true, true, true, true, true, false},
        {"unedited, unchanged, not loaded", false, false, false, true, false, false, true},
        {"unedited, unchanged, loaded", false, true, false, true, false, false, false},
        {"unedited, changed", false, false, true, true, false, true, false},
        {"no flags, not loaded", false, false, false, false, false, false, true},
        {"no flags, loaded", false, true, false, false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        shared_ptr<IDOMBrush> fill = solid({1, 0, 0});
        shared_ptr<IDOMPathNode> p = path(fill);
        shared_ptr<IDOMFixedPage> source = page({p});
        shared_ptr<CTestPage> pg = makeObject<CTestPage>(source, c.edited);
        if (c.loaded) pg->getContent();
        // Counted after the fetch above, so that the loads caused by transformPage can be told
        // from the one made here.
        const int loadsBefore = pg->loads;
        shared_ptr<CTestTransform> t = c.change ? changing() : testTransform();
        t->transformPage(pg, c.content, false);
        // The path belongs to the source page. Its fill is another object only if the walk ran on
        // the source itself; a walk on a copy leaves it as it was.
        EXPECT_EQ(p->getFill() != fill, c.walksSource);
        EXPECT_EQ(pg->sets, c.installs ? 1 : 0);
        if (c.installs) {
            ASSERT_TRUE(pg->m_content);
            // The installed content is the source for an edited page and a different object for an
            // unedited one, even though both went through a change.
            EXPECT_EQ(pg->m_content.get() == source.get(), c.edited);
        }
        EXPECT_EQ(pg->releases, c.releases ? 1 : 0);
        // One load if the content is asked for and not there yet. With the content flag off
        // nothing is loaded, but a page that was not loaded is released all the same.
        EXPECT_EQ(pg->loads - loadsBefore, (c.content && !c.loaded) ? 1 : 0);
        if (c.releases) { EXPECT_FALSE(pg->isLoaded()); }
    }
}

// The hook offers sRGB in both rounds, so the flag alone decides whether it has any effect.
TEST(TransformWalk, TransformColorKeepsTheColourWithoutTheColourSpaceFlag) {
    shared_ptr<IDOMColorSpace> srgb = IDOMColorSpacesRGB::create(f());
    for (bool flag : {false, true}) {
        SCOPED_TRACE(flag);
        shared_ptr<CTestTransform> t = testTransform([&](CTestTransform& x) {
            x.changesColorSpaces = flag;
            x.onColorSpace = [&](const shared_ptr<IDOMColorSpace>&) { return shared_ptr<IDOMColorSpace>(srgb); };
        });
        shared_ptr<IDOMColor> c = colour({0.25f, 0.5f, 0.75f});
        shared_ptr<IDOMColor> out;
        t->transformColor(out, c, CTransformState());
        if (!flag) {
            // Without the flag the very same object comes back, not an equal copy, so callers can
            // tell by address that nothing happened.
            EXPECT_EQ(out.get(), c.get());
            continue;
        }
        ASSERT_NE(out.get(), c.get());
        // The cast brings both sides to the base type before their addresses are compared. The
        // colour must hold the hook's own object, not another sRGB space.
        EXPECT_EQ(out->getColorSpace().get(), static_cast<IDOMColorSpace*>(srgb.get()));
        // The value is carried over unconverted. An exact comparison works because 0.75 has an
        // exact float form.
        EXPECT_EQ(out->getComponent(2), 0.75f);
        // The input colour must keep its device space: the new space goes to a new colour, as
        // others may share the old one.
        EXPECT_EQ(c->getColorSpace()->getColorSpaceType(), eDOMColorSpaceDeviceRGB);
    }
}

// The identity hash must differ between kinds and between flag sets, and agree for equal ones.
TEST(TransformWalk, IdentityHashSeparatesKindsAndFlagSets) {
    // Flags are set before initialise and the hash is read after it, the order in which a
    // transform is set up for use.
    auto hashOf = [](const char* kind, const std::function<void(CTestTransform&)>& set) {
        shared_ptr<CTestTransform> t = CTestTransform::make(kind);
        if (set) set(*t);
        t->initialise();
        return t->getIdentityHash();
    };
    const uint64_t base = hashOf("IOne", nullptr);
    EXPECT_NE(base, hashOf("ITwo", nullptr));
    // A second transform with the same kind and flags gives the same hash, so nothing of the
    // single object, such as its address, goes into it.
    EXPECT_EQ(base, hashOf("IOne", nullptr));
    // Each flag of the identity alone gives another hash; the state-key flag does not.
    const std::vector<std::function<void(CTestTransform&)>> flags = {
        [](CTestTransform& t) { t.changesColors = true; },
        [](CTestTransform& t) { t.changesColorSpaces = true; },
        [](CTestTransform& t) { t.changesImages = true; },
        [](CTestTransform& t) { t.changesOpenTypeFonts = true; },
        [](CTestTransform& t) { t.changesType3Fonts = true; },
        [](CTestTransform& t) { t.changesLinearGradients = true; },
        [](CTestTransform& t) { t.changesRadialGradients = true; },
        [](CTestTransform& t) { t.changesImageBrushes = true; },
        [](CTestTransform& t) { t.changesShadings = true; },
        [](CTestTransform& t) { t.dependsOnClip = true; },
        [](CTestTransform& t) { t.dependsOnGroupColorSpace = true; },
        [](CTestTransform& t) { t.dependsOnRenderingIntent = true; },
        [](CTestTransform& t) { t.dependsOnScale = true; },
        [](CTestTransform& t) { t.dependsOnTranslation = true; },
        [](CTestTransform& t) { t.dependsOnBrushUsage = true; },
        [](CTestTransform& t) { t.dependsOnEdgeMode = true; },
        [](CTestTransform& t) { t.dependsOnUncolouredPattern = true; },
        [](CTestTransform& t) { t.useResultCache = false; },
    };
    // Starting with the base also catches a flag that has no effect: its hash would equal the base
    // and be found at once.
    std::vector<uint64_t> seen = {base};
    for (size_t i = 0; i < flags.size(); ++i) {
        const uint64_t h = hashOf("IOne", flags[i]);
        // Each hash is compared with all earlier ones, so the 18 flag sets and the base must give
        // 19 different values. The index names the flag at fault. The last entry clears its flag
        // where the others set theirs.
        EXPECT_EQ(std::count(seen.begin(), seen.end(), h), 0) << i;
        seen.push_back(h);
    }
    EXPECT_EQ(base, hashOf("IOne", [](CTestTransform& t) { t.stateInCacheKey = true; }));
}

// For each part of the state, the same pair of states must hash alike with the flag clear and
// differently with it set.
TEST(TransformWalk, HashStateIgnoresPartsWhoseFlagsAreClear) {
    struct Case {
        const char* name;
        std::function<void(CTestTransform&)> flag;
        std::function<void(CTransformState&)> change;
    };
    // Scale and translation sit in one matrix but have a flag each, while intent and black point
    // compensation share a flag. The table therefore changes them one at a time.
    const std::vector<Case> cases = {
        {"scale", [](CTestTransform& t) { t.dependsOnScale = true; }, [](CTransformState& s) { s.transform.xx = 2; }},
        {"translation", [](CTestTransform& t) { t.dependsOnTranslation = true; },
         [](CTransformState& s) { s.transform.dy = 3; }},
        {"clip", [](CTestTransform& t) { t.dependsOnClip = true; },
         [](CTransformState& s) {
             s.hasClip = true;
             s.clipRect = RectTmpl<double>(1, 2, 3, 4);
         }},
        {"group space", [](CTestTransform& t) { t.dependsOnGroupColorSpace = true; },
         [](CTransformState& s) { s.groupColorSpace = rgb(); }},
        {"intent", [](CTestTransform& t) { t.dependsOnRenderingIntent = true; },
         [](CTransformState& s) {
             s.renderingIntentSet = true;
             s.renderingIntent = 3;
         }},
        {"black point", [](CTestTransform& t) { t.dependsOnRenderingIntent = true; },
         [](CTransformState& s) { s.blackPointCompensation = 1; }},
        {"usage", [](CTestTransform& t) { t.dependsOnBrushUsage = true; }, [](CTransformState& s) { s.brushUsage = 3; }},
        {"edge", [](CTestTransform& t) { t.dependsOnEdgeMode = true; }, [](CTransformState& s) { s.aliased = 1; }},
        {"uncoloured", [](CTestTransform& t) { t.dependsOnUncolouredPattern = true; },
         [](CTransformState& s) { s.uncolouredPattern = true; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CTransformState a, b;
        // Any non-null address would do. Both this and the user value stay different from a in
        // every case, so the comparison with the flag clear shows that neither is hashed.
        b.extra = &b;  // never part of the key
        b.userValue = 7;
        c.change(b);
        auto key = [&](const shared_ptr<CTestTransform>& t, const CTransformState& s) {
            // Both keys start from 0, so a difference can only come from the states.
            uint64_t k = 0;
            t->hashState(&k, s);
            return k;
        };
        shared_ptr<CTestTransform> off = testTransform();
        EXPECT_EQ(key(off, a), key(off, b));
        shared_ptr<CTestTransform> on = testTransform(c.flag);
        // As the clear flag already showed that extra and the user value do not count, the
        // difference here comes from the changed part.
        EXPECT_NE(key(on, a), key(on, b));
    }
}

TEST(TransformWalk, AppearanceFormsArePlacedOnTheAnnotationRectangle) {
    struct Case {
        RectTmpl<double> bounds, rect;
        CTransformMatrix<double> expected;
    };
    // First case: the scale is 20/10 = 2 across and 10/20 = 0.5 down, the offset 5, 5. In the
    // second the scale is 1 and the offset takes the box's corner back, 0 - 2 and 0 - 4. A
    // negative side in either rectangle gives the all-zero matrix; a zero side gives the default
    // one, so nothing is divided by zero.
    const std::vector<Case> cases = {
        {{0, 0, 10, 20}, {5, 5, 20, 10}, {2, 0, 0, 0.5, 5, 5}},
        {{2, 4, 10, 10}, {0, 0, 10, 10}, {1, 0, 0, 1, -2, -4}},
        {{0, 0, 10, 10}, {0, 0, -1, 5}, {0, 0, 0, 0, 0, 0}},
        {{0, 0, -1, -1}, {0, 0, 5, 5}, {0, 0, 0, 0, 0, 0}},
        {{0, 0, 0, 10}, {0, 0, 5, 5}, {}},
        {{0, 0, 10, 10}, {3, 3, 5, 0}, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(appearanceMatrix(c.bounds, c.rect), c.expected);
    // The walk of the form's copy runs under that matrix; the form itself stays.
    shared_ptr<IDOMForm> fm = IDOMForm::create(f(), {}, RectTmpl<double>(0, 0, 10, 20), nullptr);
    fm->appendChild(path(nullBrush(), {0, 0, 10, 20}));
    shared_ptr<CTestTransform> t = testTransform([](CTestTransform& x) { x.dependsOnScale = true; });
    shared_ptr<IDOMForm> out;
    // Starts as true, so the false below must have been written by the call.
    bool changed = true;
    t->transformAppearanceForm(out, fm, RectTmpl<double>(5, 5, 20, 10), &changed);
    EXPECT_FALSE(changed);
    // Nothing changed, so the caller gets the form it passed in and not the copy that was walked.
    EXPECT_EQ(out.get(), fm.get());
    // One filled path without a stroke leaves one recorded brush state. The check stops the test
    // before the index below would run past the end.
    ASSERT_EQ(t->brushStates.size(), 1u);
    // The first table row again: a 10 by 20 box placed on a 20 by 10 rectangle at 5, 5. The offset
    // is in the recorded matrix too, although scale is the one dependency set.
    EXPECT_EQ(t->brushStates[0].transform, CTransformMatrix<double>(2, 0, 0, 0.5, 5, 5));
}

}  // namespace
}  // namespace TulnOrvo::test
