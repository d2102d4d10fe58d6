// The default node and resource hooks of the walk: what each does with the
// node's own resources and content, what it copies and what it puts back.
#include "domcolor.h"
#include "transformtest.h"

namespace TulnOrvo::test {
namespace {

using namespace KPL;

// The tests recognise this space by its getColorSpaceType and not by address, so it does not
// matter whether two calls give the same object.
shared_ptr<IDOMColorSpace> srgb() { return IDOMColorSpacesRGB::create(f()); }

// The same values in sRGB: a colour that moved to another space.
shared_ptr<IDOMColor> inSRGB(const shared_ptr<IDOMColor>& c) {
    // The clone comes first because the colour handed in still belongs to the source brush or
    // mask; setting the space on it directly would change the source that the tests later expect
    // unaltered.
    shared_ptr<IDOMColor> copy = cloneAs<IDOMColor>(c, f());
    copy->setColorSpace(srgb(), false);
    return copy;
}

// An untiled image brush with an empty first rectangle. The viewport is the part the tests vary,
// since alternates are checked against it.
shared_ptr<IDOMImageBrush> imageBrush(const RectTmpl<double>& viewport,
                                      const CKPLVector<shared_ptr<IDOMPDFAlternateImage>>& alternates = {}) {
    return IDOMImageBrush::create(f(), image(), RectTmpl<double>::emptyRect(), viewport, {}, 1.0f, eDOMTileNone,
                                  alternates, nullptr, nullptr);
}

// Wraps a brush with a viewport of its own, so a test can make the alternate agree or disagree
// with the brush that lists it.
shared_ptr<IDOMPDFAlternateImage> alternate(const RectTmpl<double>& viewport) {
    return IDOMPDFAlternateImage::create(f(), imageBrush(viewport), false, nullptr);
}

// The group hangs on the page as a resource, not as a child. The node hook runs for it and its
// colour space is replaced, but the path inside it gets no call.
TEST(DefaultHooks, PageGroupIsWalkedWithoutChildrenAndItsNewSpacePutBack) {
    shared_ptr<IDOMTransparencyGroup> pageGroup =
        IDOMTransparencyGroup::create(f(), {}, nullptr, 1.0f, nullptr, 1, rgb(), true, false);
    // This path is the probe for the call list below: were the group's children walked, further
    // names would follow TransparencyGroup.
    pageGroup->appendChild(path(nullBrush()));
    shared_ptr<IDOMFixedPage> p = page();
    p->setPageGroup(pageGroup);
    shared_ptr<CTestTransform> t = testTransform([](CTestTransform& x) {
        x.changesColorSpaces = true;
        // Device RGB becomes sRGB and every other space is handed back as it came, so a changed
        // type can come from this hook alone.
        x.onColorSpace = [](const shared_ptr<IDOMColorSpace>& s) {
            return s->getColorSpaceType() == eDOMColorSpaceDeviceRGB ? srgb() : s;
        };
    });
    CWalked w = walk(*t, p);
    EXPECT_TRUE(w.changed);
    EXPECT_EQ(t->calls, (std::vector<std::string>{"FixedPage", "TransparencyGroup"}));
    shared_ptr<IDOMTransparencyGroup> now = p->getPageGroup();
    // A new group carries the new space. The two type checks that follow hold only if the copy was
    // made before the space was set, leaving the caller's group in device RGB.
    ASSERT_NE(now.get(), pageGroup.get());
    EXPECT_EQ(now->getColorSpace()->getColorSpaceType(), eDOMColorSpacesRGB);
    EXPECT_EQ(pageGroup->getColorSpace()->getColorSpaceType(), eDOMColorSpaceDeviceRGB);
}

TEST(DefaultHooks, AGroupNotWalkedComesBackUntouched) {
    shared_ptr<IDOMGroup> g = group({path(nullBrush())});
    shared_ptr<CTestTransform> t = testTransform();
    // With false as the last argument the group's own hook still runs, but its path is not
    // visited, hence the single entry in the call list.
    CWalked w = walk(*t, g, false);
    EXPECT_FALSE(w.changed);
    EXPECT_EQ(t->calls, std::vector<std::string>{"Group"});
}

// A null result from the brush hook means that the brush is removed. For a fill this empties the
// slot and counts as a change, while the path stays in its group and its other brushes keep their
// identity.
TEST(DefaultHooks, ARemovedFillKeepsStrokeAndMask) {
    // The path inside the mask has no fill, so it adds no brush state of its own and the count
    // below stays at exactly three.
    shared_ptr<IDOMBrush> stroke = nullBrush(), mask = visualBrush(path(nullptr));
    shared_ptr<IDOMPathNode> p = path(solid({1, 0, 0}), {0, 0, 10, 10}, stroke, mask);
    shared_ptr<IDOMGroup> g = group({p});
    shared_ptr<CTestTransform> t = testTransform([](CTestTransform& x) {
        x.changesColors = true;
        x.onBrush = [](const shared_ptr<IDOMBrush>& b) {
            // The null test must stand before getBrushType. Stroke and mask are not solid brushes,
            // so they pass through as the same objects.
            return b && b->getBrushType() == eDOMSolidColorBrush ? nullptr : b;
        };
    });
    CWalked w = walk(*t, g);
    EXPECT_TRUE(w.changed);
    EXPECT_EQ(kids(g).size(), 1u);
    EXPECT_FALSE(p->getFill());
    EXPECT_EQ(p->getStroke().get(), stroke.get());
    EXPECT_EQ(p->getOpacityMask().get(), mask.get());
    // The brush usages the node passed on, in order.
    ASSERT_EQ(t->brushStates.size(), 3u);
    EXPECT_EQ(t->brushStates[0].brushUsage, eBrushUsageFill);
    EXPECT_EQ(t->brushStates[1].brushUsage, eBrushUsageStroke);
    EXPECT_EQ(t->brushStates[2].brushUsage, eBrushUsageOpacityMask);
}

// The font object stays the same and the index alone differs. That must still count as a change,
// and the new index must reach every run that uses the font, including one served from the cache.
TEST(DefaultHooks, AGlyphRunWhoseFontIndexAloneChanges) {
    shared_ptr<IDOMType3Font> font = type3Font({path(nullBrush())});
    shared_ptr<IDOMGlyphs> first = glyphs(nullptr, font), second = glyphs(nullptr, font);
    shared_ptr<CTestTransform> t = testTransform([](CTestTransform& x) {
        x.changesType3Fonts = true;
        // The index is an in-out value: the hook writes through the pointer, and the caller stores
        // what it finds there on the glyph run.
        x.onType3 = [](int32_t* index) { *index = 3; };
    });
    CWalked w = walk(*t, group({first, second}));
    EXPECT_TRUE(w.changed);
    for (const auto& g : {first, second}) {
        EXPECT_EQ(g->getFont().get(), static_cast<IDOMFont*>(font.get()));
        EXPECT_EQ(g->getFontIndex(), 3);
    }
    // The second run took the index from the cache with the font.
    EXPECT_EQ(std::count(t->calls.begin(), t->calls.end(), "Type3Font"), 1);
    // Only changesOpenTypeFonts: the Type 3 font passes without its hook.
    shared_ptr<CTestTransform> other = testTransform([](CTestTransform& x) { x.changesOpenTypeFonts = true; });
    shared_ptr<IDOMFont> out;
    int32_t index = 0;
    other->transformFont(out, font, &index, CTransformState());
    EXPECT_EQ(out.get(), static_cast<IDOMFont*>(font.get()));
    EXPECT_TRUE(other->calls.empty());
    // A null font is refused with error code 16 rather than passed through as an empty result.
    EXPECT_EQ(caught([&] { other->transformFont(out, nullptr, &index, CTransformState()); }).code, 16);
}

// A brush state carries the clip in page coordinates, already cut to the bounds of the path being
// painted. This happens when the transform sets dependsOnClip; otherwise the state reports no
// clip.
TEST(DefaultHooks, BrushesOfPathsSeeTheClipNarrowedToTheirBounds) {
    struct Case {
        const char* name;
        bool dependsOnClip;
        shared_ptr<IDOMPathGeometry> geometry;
        // This and the rectangle after it are the expected state, not input. An empty rectangle
        // with hasClip true means that nothing is visible, which differs from hasClip false, where
        // no clip is known.
        bool hasClip;
        RectTmpl<double> clip;
    };
    // In the first case the rectangle at 10,10 sized 20 by 200 is moved by 5,5 to 15,15. Its
    // bottom would be at 215, but the clip above it ends at 100, so 85 of the height remains. A
    // path without geometry has no bounds and narrows the clip to nothing.
    const std::vector<Case> cases = {
        {"narrowed", true, rect(10, 10, 20, 200), true, {15, 15, 20, 85}},
        {"no bounds", true, nullptr, true, RectTmpl<double>::emptyRect()},
        {"not asked for", false, rect(10, 10, 20, 20), false, RectTmpl<double>::emptyRect()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        shared_ptr<IDOMPathNode> p = IDOMPathNode::createFilled(f(), c.geometry, nullBrush(), {}, nullptr, 1, 1, 0);
        shared_ptr<IDOMFixedPage> pg = page({group({p}, CTransformMatrix<double>(1, 0, 0, 1, 5, 5))});
        shared_ptr<CTestTransform> t = testTransform([&](CTestTransform& x) { x.dependsOnClip = c.dependsOnClip; });
        walk(*t, pg);
        // The path has a fill and no stroke or mask, so exactly one state is recorded and index 0
        // is the fill's.
        ASSERT_EQ(t->brushStates.size(), 1u);
        EXPECT_EQ(t->brushStates[0].hasClip, c.hasClip);
        EXPECT_EQ(t->brushStates[0].clipRect, c.clip);
    }
}

TEST(DefaultHooks, CharPathGroups) {
    // Builds a group whose stroke outline and clipped content can each be null, so that each block
    // exercises one of them. The glyph run child uses a Type 3 font without procedures, which
    // gives the walk a node to visit but no brushes below it.
    auto charPath = [](const shared_ptr<IDOMNode>& stroke, const shared_ptr<IDOMNode>& content) {
        IDOMCharPathGroup::Data d;
        d.strokePaths = stroke;
        d.clippedContent = content;
        shared_ptr<IDOMCharPathGroup> g = createInstance<IDOMCharPathGroup>(f(), DOMClassID::CDOMCharPathGroup, &d);
        g->appendChild(glyphs(nullptr, type3Font({})));
        return g;
    };
    {
        // Its outline removed (with a change), the group goes as a whole.
        shared_ptr<IDOMCharPathGroup> cpg = charPath(path(nullBrush()), nullptr);
        // The parent is needed to see the removal: it shows as an empty child list once the walk
        // is over.
        shared_ptr<IDOMGroup> parent = group({cpg});
        shared_ptr<CTestTransform> t = testTransform();
        t->onNode["PathNode"] = [](const shared_ptr<IDOMNode>&, bool* changed) -> shared_ptr<IDOMNode> {
            *changed = true;
            // Null together with the changed flag reports the outline as removed. The group does
            // not survive with just its glyph run.
            return nullptr;
        };
        EXPECT_TRUE(walk(*t, parent).changed);
        EXPECT_TRUE(kids(parent).empty());
    }
    {
        // A content walk that gives a path gets a new group around it; the
        // shared content itself is not touched.
        shared_ptr<IDOMGroup> content = group({path(nullBrush())});
        shared_ptr<IDOMCharPathGroup> cpg = charPath(nullptr, content);
        shared_ptr<IDOMPathNode> instead = path(nullBrush());
        shared_ptr<CTestTransform> t = testTransform();
        t->onNode["Group"] = [&](const shared_ptr<IDOMNode>& out, bool* changed) -> shared_ptr<IDOMNode> {
            // Only a group without a parent is replaced by the path; a group already placed under
            // a parent passes unchanged.
            if (out->getParent()) return out;
            *changed = true;
            return instead;
        };
        CWalked w = walk(*t, cpg);
        EXPECT_TRUE(w.changed);
        // The char path group itself is edited in place and returned, while the content it pointed
        // to is replaced by a new object.
        EXPECT_EQ(w.result.get(), static_cast<IDOMNode*>(cpg.get()));
        shared_ptr<IDOMGroup> now = objectCast<IDOMGroup>(cpg->getClippedContent());
        ASSERT_TRUE(now);
        EXPECT_NE(now.get(), content.get());
        EXPECT_EQ(now->getNodeType(), eDOMGroupNode);
        // The replacement is a path, but clipped content has to be a group, so the path becomes
        // the one child of a new plain group. That group must also be completed, as the check
        // after this one requires.
        EXPECT_EQ(kids(now), std::vector<shared_ptr<IDOMNode>>{instead});
        EXPECT_TRUE(now->isCompleted());
        EXPECT_EQ(kids(content).size(), 1u);
        // The glyph run below it was walked too.
        EXPECT_EQ(std::count(t->calls.begin(), t->calls.end(), "Glyphs"), 1);
    }
}

// A form's transformed result is cached, so instances of one form can share it. Whether they do
// depends on the key: the parts of the state that the transform depends on are included when
// stateInCacheKey is set, and differing parts split the result.
TEST(DefaultHooks, FormInstancesShareOneTransformedForm) {
    struct Case {
        const char* name;
        std::function<void(CTestTransform&)> flags;
        bool change;
        bool shared;  // both instances draw one object
    };
    // The instances differ by a translation of 50 in x and have the same scale. Keyed by
    // translation they get two forms; keyed by scale they still meet in one. Without the cache
    // each instance gets its own copy, and with no change both keep the source form.
    const std::vector<Case> cases = {
        {"no state in the key", nullptr, true, true},
        {"translation keyed, instances moved",
         [](CTestTransform& t) { t.stateInCacheKey = t.dependsOnTranslation = true; }, true, false},
        {"scale keyed, instances moved", [](CTestTransform& t) { t.stateInCacheKey = t.dependsOnScale = true; }, true,
         true},
        {"cache off", [](CTestTransform& t) { t.useResultCache = false; }, true, false},
        {"nothing changed", nullptr, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        shared_ptr<IDOMForm> fm = form({path(solid({1, 0, 0}))});
        shared_ptr<IDOMFormInstance> one = IDOMFormInstance::create(f(), fm, {});
        shared_ptr<IDOMFormInstance> two = IDOMFormInstance::create(f(), fm, CTransformMatrix<double>(1, 0, 0, 1, 50, 0));
        shared_ptr<CTestTransform> t = testTransform([&](CTestTransform& x) {
            // Cases without extra flags hold an empty std::function, and calling one would throw.
            if (c.flags) c.flags(x);
            x.changesColors = c.change;
            // A clone has equal values but a new address, which is enough to count as a change.
            // With changesColors off the walk reports no change although this hook is set.
            x.onColor = [](const shared_ptr<IDOMColor>& col) { return cloneAs<IDOMColor>(col, f()); };
        });
        CWalked w = walk(*t, page({one, two}));
        EXPECT_EQ(w.changed, c.change);
        EXPECT_EQ(one->getForm().get() == two->getForm().get(), c.shared);
        // Unchanged, every instance goes on drawing the very form.
        EXPECT_EQ(one->getForm().get() == fm.get(), !c.change);
        // The source form keeps its content in every case, since the instances are pointed at a
        // copy instead of having the shared form edited.
        EXPECT_EQ(kids(fm).size(), 1u);
    }
}

// Removing a colour has two outcomes. A solid brush has nothing left to paint and goes away,
// whereas a gradient keeps its number of stops and gets a fully transparent white in place of the
// lost one.
TEST(DefaultHooks, SolidBrushesAndGradientStopsWhoseColourGoes) {
    shared_ptr<IDOMPathNode> filled = path(solid({1, 0, 0}));
    shared_ptr<IDOMLinearGradientBrush> gradient = linear({colour({1, 0, 0}), colour({0, 0, 1})});
    shared_ptr<IDOMPathNode> shaded = path(gradient);
    // Taken before the walk, so that the untouched stop can be compared by address afterwards.
    shared_ptr<IDOMColor> blue = gradient->getStops()[1]->getColor();
    shared_ptr<CTestTransform> t = testTransform([](CTestTransform& x) {
        x.changesColors = true;
        // Red has 1 as its first component and is removed; blue has 0 there and is returned as the
        // same object.
        x.onColor = [](const shared_ptr<IDOMColor>& c) { return c->getComponent(0) == 1.0f ? nullptr : c; };
    });
    EXPECT_TRUE(walk(*t, group({filled, shaded})).changed);
    EXPECT_FALSE(filled->getFill());
    auto now = objectCast<IDOMGradientBrush>(shaded->getFill());
    ASSERT_TRUE(now);
    // Dropping the stop would leave one of two and alter the run of the gradient, so the count is
    // checked before the stops are read by index.
    ASSERT_EQ(now->getStops().size(), 2u);
    shared_ptr<IDOMColor> white = now->getStops()[0]->getColor();
    EXPECT_EQ(white->getColorSpace()->getColorSpaceType(), eDOMColorSpacesRGB);
    EXPECT_EQ(white->getAlpha(), 0.0f);
    for (uint8_t i = 0; i < 3; ++i) EXPECT_EQ(white->getComponent(i), 1.0f);
    EXPECT_EQ(now->getStops()[1]->getColor().get(), blue.get());
    // The source gradient kept its stop.
    EXPECT_EQ(gradient->getStops()[0]->getColor()->getComponent(0), 1.0f);
}

// No colour hook is set here, so no stop gets another colour. The copy depends on the open gate
// alone, and a walk that copies a gradient reports a change even when its colours are equal.
TEST(DefaultHooks, GradientsAreCopiedWheneverTheirGateIsOpen) {
    struct Case {
        const char* name;
        std::function<void(CTestTransform&)> flags;
        bool copied;
    };
    const std::vector<Case> cases = {
        {"colours", [](CTestTransform& t) { t.changesColors = true; }, true},
        {"colour spaces", [](CTestTransform& t) { t.changesColorSpaces = true; }, true},
        // Their own gate alone reaches the hook, whose default copies only for colours.
        {"linear gate only", [](CTestTransform& t) { t.changesLinearGradients = t.changesRadialGradients = true; },
         false},
        {"closed", nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        shared_ptr<IDOMBrush> lin = linear({colour({1, 0, 0}), colour({0, 1, 0})});
        shared_ptr<IDOMBrush> rad = radial({colour({1, 0, 0}), colour({0, 1, 0})});
        shared_ptr<IDOMPathNode> a = path(lin), b = path(rad);
        shared_ptr<CTestTransform> t = testTransform(c.flags);
        EXPECT_EQ(walk(*t, group({a, b})).changed, c.copied);
        // Compares addresses: a differing pointer means that the path was given a copy.
        EXPECT_EQ(a->getFill() != lin, c.copied);
        EXPECT_EQ(b->getFill() != rad, c.copied);
    }
}

TEST(DefaultHooks, ImageBrushAlternates) {
    const RectTmpl<double> port(0, 0, 10, 10);
    auto changesImages = [](CTestTransform& x) { x.changesImages = true; };
    {
        // An alternate that no longer matches the brush's viewport.
        shared_ptr<IDOMImageBrush> b = imageBrush(port, {alternate(port)});
        // The alternate matched when the brush was built; widening the brush from 10 to 20
        // afterwards breaks the match, and the walk answers with error code 2.
        b->setViewport(RectTmpl<double>(0, 0, 20, 10));
        shared_ptr<CTestTransform> t = testTransform(changesImages);
        EXPECT_EQ(caught([&] { walk(*t, path(b)); }).code, 2);
        // With the gate closed it is not looked at.
        EXPECT_EQ(caught([&] { walk(*testTransform(), path(b)); }).code, 0);
    }
    {
        // A removed alternate: the brush is copied with the shorter list.
        shared_ptr<IDOMImageBrush> b = imageBrush(port, {alternate(port), alternate(port)});
        shared_ptr<IDOMPathNode> p = path(b);
        shared_ptr<CTestTransform> t = testTransform(changesImages);
        int alternates = 0;
        t->onBrush = [&](const shared_ptr<IDOMBrush>& out) -> shared_ptr<IDOMBrush> {
            // The hook gets no usage argument, so it reads the latest recorded state. This relies
            // on the state being recorded before the hook is called.
            const bool alt = t->brushStates.back().brushUsage == eBrushUsageAlternateImage;
            // The counter moves only for alternates, as the && stops early for the main brush. The
            // first alternate sees 0 and is removed, the second sees 1 and stays, which leaves one
            // of two.
            return alt && alternates++ == 0 ? nullptr : out;
        };
        EXPECT_TRUE(walk(*t, p).changed);
        auto now = objectCast<IDOMImageBrush>(p->getFill());
        ASSERT_TRUE(now);
        EXPECT_NE(now.get(), b.get());
        EXPECT_EQ(now->getAlternateImages().size(), 1u);
        EXPECT_EQ(b->getAlternateImages().size(), 2u);
    }
    {
        // An image the transform removes takes its brush along.
        shared_ptr<IDOMPathNode> p = path(imageBrush(port));
        shared_ptr<CTestTransform> t = testTransform(changesImages);
        t->onImage = [](const shared_ptr<IDOMImage>&) { return shared_ptr<IDOMImage>(); };
        EXPECT_TRUE(walk(*t, p).changed);
        // The removal travels upwards: no image means no brush, and the path is left without a
        // fill.
        EXPECT_FALSE(p->getFill());
    }
}

// The two parts of a masked brush live in different spaces. The group moves by 0,3 and the brush
// by 7,0, so the mask is expected at 7,3 and the sub-brush at 0,3.
TEST(DefaultHooks, AMaskedBrushsMaskAndSubBrushSeeTheirOwnStates) {
    // The mask under the masked brush's transform (and its view-box mapping),
    // the sub-brush under the state of the path that uses the masked brush.
    shared_ptr<IDOMMaskedBrush> masked =
        IDOMMaskedBrush::create(f(), image(), nullBrush(), RectTmpl<double>::emptyRect(), RectTmpl<double>(0, 0, 4, 4),
                                CTransformMatrix<double>(1, 0, 0, 1, 7, 0), 1.0f, {}, nullptr, nullptr);
    shared_ptr<CTestTransform> t = testTransform([](CTestTransform& x) {
        x.changesImages = true;
        x.dependsOnTranslation = true;
    });
    walk(*t, group({path(masked)}, CTransformMatrix<double>(1, 0, 0, 1, 0, 3)));
    ASSERT_EQ(t->imageStates.size(), 1u);
    EXPECT_EQ(t->imageStates[0].transform.dx, 7);
    EXPECT_EQ(t->imageStates[0].transform.dy, 3);
    std::vector<std::string> brushHooks;
    // Keeps the brush entries and drops those of the nodes around them. MaskedBrush comes last in
    // the result because its parts are handled before its own entry is made.
    for (const auto& c : t->calls)
        if (c.find("Brush") != std::string::npos) brushHooks.push_back(c);
    // The mask through the image-brush hook, then the sub-brush through transformBrush.
    EXPECT_EQ(brushHooks, (std::vector<std::string>{"ImageBrush", "NullBrush", "MaskedBrush"}));
    ASSERT_EQ(t->brushStates.size(), 3u);
    EXPECT_EQ(t->brushStates[0].transform.dx, 7);  // the masked brush's own
    EXPECT_EQ(t->brushStates[1].transform.dx, 0);  // the sub-brush's
    EXPECT_EQ(t->brushStates[1].transform.dy, 3);
    EXPECT_EQ(t->brushStates[1].brushUsage, eBrushUsageFill);
}

// Both the pattern's colour and the content of its cell change in one walk. The single copy must
// hold both results, and neither the source pattern nor its cell may be altered on the way.
TEST(DefaultHooks, AnUncolouredPatternIsCopiedOnceForBothChanges) {
    shared_ptr<IDOMPathNode> cell = path(nullBrush());
    shared_ptr<IDOMTilingPatternBrush> pattern = tiling(cell, 2, colour({1, 0, 0}));
    shared_ptr<IDOMPathNode> p = path(pattern);
    shared_ptr<CTestTransform> t = testTransform([](CTestTransform& x) {
        x.changesColors = true;
        x.onColor = [](const shared_ptr<IDOMColor>& c) { return cloneAs<IDOMColor>(c, f()); };
        x.onBrush = [](const shared_ptr<IDOMBrush>& b) {
            // Turns the cell's null fill into a green one. The tiling brush itself also comes
            // through this hook and is returned as it is.
            return b->getBrushType() == eDOMNullBrush ? solid({0, 1, 0}) : b;
        };
    });
    EXPECT_TRUE(walk(*t, p).changed);
    auto now = objectCast<IDOMTilingPatternBrush>(p->getFill());
    ASSERT_TRUE(now);
    EXPECT_NE(now.get(), pattern.get());
    EXPECT_NE(now->getPatternColor().get(), pattern->getPatternColor().get());
    // The cell is reached through the copied pattern, so it has to be a changed copy of the path,
    // completed like any node put into use.
    auto nowCell = objectCast<IDOMPathNode>(now->getVisual());
    ASSERT_TRUE(nowCell);
    EXPECT_EQ(nowCell->getFill()->getBrushType(), eDOMSolidColorBrush);
    EXPECT_TRUE(nowCell->isCompleted());
    // The source pattern and its cell are as they were.
    EXPECT_EQ(pattern->getVisual().get(), static_cast<IDOMNode*>(cell.get()));
    EXPECT_EQ(cell->getFill()->getBrushType(), eDOMNullBrush);
    // Its content was walked with the uncoloured mark in the state.
    ASSERT_FALSE(t->brushStates.empty());
    // The first recorded state belongs to the cell's fill, since the content is walked before the
    // pattern's own state is recorded.
    EXPECT_TRUE(t->brushStates.front().uncolouredPattern);
}

// The backdrop of a luminosity mask is a colour in the space of the mask's group, so the two have
// to move together. Here changesColorSpaces stays off: the group's new space follows from the
// backdrop's colour alone.
TEST(DefaultHooks, ASoftMaskWhoseBackdropMovesGetsAGroupInThatSpace) {
    shared_ptr<IDOMTransparencyGroup> content =
        IDOMTransparencyGroup::create(f(), {}, nullptr, 1.0f, nullptr, 1, rgb(), true, false);
    content->appendChild(path(nullBrush()));
    shared_ptr<IDOMSoftMaskBrush> mask =
        IDOMSoftMaskBrush::create(f(), content, IDOMSoftMaskBrush::eLuminosity, {}, colour({0, 0, 0}), nullptr);
    shared_ptr<IDOMPathNode> p = path(nullBrush(), {0, 0, 10, 10}, nullptr, mask);
    shared_ptr<CTestTransform> t = testTransform([](CTestTransform& x) {
        x.changesColors = true;
        x.onColor = inSRGB;
    });
    EXPECT_TRUE(walk(*t, p).changed);
    auto now = objectCast<IDOMSoftMaskBrush>(p->getOpacityMask());
    ASSERT_TRUE(now);
    EXPECT_NE(now.get(), mask.get());
    EXPECT_EQ(now->getBackdrop()->getColorSpace()->getColorSpaceType(), eDOMColorSpacesRGB);
    EXPECT_EQ(now->getGroup()->getColorSpace()->getColorSpaceType(), eDOMColorSpacesRGB);
    EXPECT_NE(now->getGroup().get(), content.get());
    // The group may be used elsewhere, so the new space goes onto a copy and the source group
    // stays in device RGB.
    EXPECT_EQ(content->getColorSpace()->getColorSpaceType(), eDOMColorSpaceDeviceRGB);
}

// A Type 3 font is rebuilt when one of its glyph procedures changes. If the walk through them
// changes nothing, the very same font object comes back, even with changesType3Fonts on.
TEST(DefaultHooks, AType3FontWithNoChangedProcedureIsItself) {
    shared_ptr<IDOMType3Font> font = type3Font({path(nullBrush()), path(solid({1, 0, 0}))});
    shared_ptr<IDOMFont> out;
    int32_t index = 0;
    shared_ptr<CTestTransform> same = testTransform([](CTestTransform& x) { x.changesType3Fonts = true; });
    same->transformFont(out, font, &index, CTransformState());
    EXPECT_EQ(out.get(), static_cast<IDOMFont*>(font.get()));
    // A procedure that changes: a new font holding the changed procedure.
    shared_ptr<CTestTransform> changing = testTransform([](CTestTransform& x) {
        x.changesType3Fonts = true;
        x.changesColors = true;
        x.onColor = [](const shared_ptr<IDOMColor>& c) { return cloneAs<IDOMColor>(c, f()); };
    });
    changing->transformFont(out, font, &index, CTransformState());
    auto copy = objectCast<IDOMType3Font>(out);
    ASSERT_TRUE(copy);
    EXPECT_NE(copy.get(), font.get());
    // Glyph 2 is the procedure with the solid red fill, the one place in this font where the
    // colour hook finds a colour. The new font holds a changed copy of it, and the source font
    // keeps its own.
    EXPECT_NE(copy->getGlyphByID(2).get(), font->getGlyphByID(2).get());
    EXPECT_TRUE(copy->getGlyphByID(2)->isCompleted());
}

}  // namespace
}  // namespace TulnOrvo::test
