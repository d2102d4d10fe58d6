// transformPage's walk of a page's annotations: each appearance's form walked
// on a copy placed on the annotation rectangle, a changed one replaced by a
// new appearance, and hostile appearance content stopped.
#include "customtransform.h"
#include "pdfinteractive.h"
#include "transformchain.h"
#include "transformtest.h"

namespace TulnOrvo::test {
namespace {

using namespace KPL;

void addAppearance(const shared_ptr<IAnnotation>& a, const shared_ptr<IDOMForm>& content, int32_t type) {
    a->setAppearance(IAnnotationAppearance::create(root(), content, type, ""));
}

shared_ptr<IDOMForm> appearanceOf(const shared_ptr<IAnnotation>& a, int32_t type) {
    return a->getAppearance(type, "")->getContent();
}

// Every solid fill's colour replaced by a copy, so a path with one changes.
shared_ptr<CTestTransform> recolouring() {
    return testTransform([](CTestTransform& x) {
        x.changesColors = x.dependsOnScale = x.dependsOnTranslation = true;
        x.onColor = [](const shared_ptr<IDOMColor>& c) { return cloneAs<IDOMColor>(c, f()); };
    });
}

TEST(AnnotationWalk, TransformPageReplacesChangedAppearancesOnlyWhenAsked) {
    struct Case {
        const char* name;
        bool content, annotations;
    };
    const Case cases[] = {
        {"annotations only", false, true},
        {"content and annotations", true, true},
        {"content only", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        shared_ptr<IDOMBrush> fill = solid({1, 0, 0});
        shared_ptr<IDOMPathNode> drawn = path(fill);
        // An extent of its own, so that its bounds have a size to map.
        shared_ptr<IDOMForm> normal = IDOMForm::create(f(), {}, RectTmpl<double>(0, 0, 10, 10), nullptr);
        normal->appendChild(drawn);
        shared_ptr<IDOMForm> rollover = form({path(nullBrush())});
        shared_ptr<IAnnotation> a = squareAnnotation(30);
        addAppearance(a, normal, IAnnotationAppearance::eAppearanceNormal);
        addAppearance(a, rollover, IAnnotationAppearance::eAppearanceRollover);
        shared_ptr<IDOMBrush> pageFill = solid({0, 1, 0});
        shared_ptr<CTestPage> pg = makeObject<CTestPage>(page({path(pageFill)}), false);
        pg->annotations.push_back(a);

        shared_ptr<CTestTransform> t = recolouring();
        t->transformPage(pg, c.content, c.annotations);

        EXPECT_EQ(pg->sets, c.content ? 1 : 0);
        ASSERT_EQ(a->getAppearances().size(), 2u);
        const shared_ptr<IDOMForm> now = appearanceOf(a, IAnnotationAppearance::eAppearanceNormal);
        // The form given is never walked itself.
        EXPECT_EQ(drawn->getFill().get(), fill.get());
        if (!c.annotations) {
            EXPECT_EQ(now.get(), normal.get());
            EXPECT_TRUE(t->brushStates.size() == (c.content ? 1u : 0u));
            continue;
        }
        ASSERT_TRUE(now);
        EXPECT_NE(now.get(), normal.get());
        const auto walked = objectCast<IDOMPathNode>(now->getFirstChild());
        ASSERT_TRUE(walked);
        EXPECT_NE(walked->getFill().get(), fill.get());
        // Nothing to change: the rollover appearance stays the one given.
        EXPECT_EQ(appearanceOf(a, IAnnotationAppearance::eAppearanceRollover).get(), rollover.get());
        // The copy was walked placed on the annotation's rectangle.
        const CTransformMatrix<double> expected = appearanceMatrix(normal->getBounds(true, true), a->getRect());
        EXPECT_NE(expected.xx, 1.0);
        // Brushes in walk order: the page's (when walked), the normal
        // appearance's, the rollover's.
        ASSERT_EQ(t->brushStates.size(), c.content ? 3u : 2u);
        EXPECT_EQ(t->brushStates[c.content ? 1 : 0].transform, expected);
    }
}

// An implementation whose annotation hook counts its calls and changes
// each appearance: reached through a chain's page walk, and only when the
// annotations are asked for.
class CCountingAppearances : public ICustomTransform::IImplementation {
public:
    int annotations = 0;
    void transformAnnotation(IImplementation* generic, const shared_ptr<IAnnotation>& annotation) override {
        ++annotations;
        IImplementation::transformAnnotation(generic, annotation);
    }
    void transformAppearance(shared_ptr<IAnnotationAppearance>& out, IImplementation*,
                             const shared_ptr<IAnnotationAppearance>& appearance, const RectTmpl<double>&) override {
        out = IAnnotationAppearance::create(root(), form({path(nullBrush())}), appearance->getType(), "");
    }
};

TEST(AnnotationWalk, ACustomAnnotationHookIsReachedThroughAChainsPageWalk) {
    for (bool annotations : {true, false}) {
        SCOPED_TRACE(annotations ? "annotations" : "no annotations");
        CCountingAppearances implementation;
        CTransformList list;
        list.push_back(ICustomTransform::create(root(), &implementation, nullptr, false, false, false, false, false,
                                                false, false, false));
        shared_ptr<ITransformChain> chain = ITransformChain::create(root(), nullptr, list);
        shared_ptr<CTestPage> pg = makeObject<CTestPage>(page(), false);
        shared_ptr<IDOMForm> given = form({path(solid({1, 0, 0}))});
        for (int32_t n : {40, 41}) {
            shared_ptr<IAnnotation> a = squareAnnotation(n);
            addAppearance(a, given, IAnnotationAppearance::eAppearanceNormal);
            pg->annotations.push_back(a);
        }
        chain->transformPage(pg, true, annotations);
        EXPECT_EQ(implementation.annotations, annotations ? 2 : 0);
        for (const shared_ptr<IAnnotation>& a : pg->annotations)
            EXPECT_EQ(appearanceOf(a, IAnnotationAppearance::eAppearanceNormal).get() != given.get(), annotations);
    }
}

// Appearance content that a hostile file can make ends the walk with error
// 99; the appearance given stays in place.
TEST(AnnotationWalk, CyclicAndDeepAppearancesEnd) {
    std::vector<shared_ptr<IDOMForm>> cyclic;
    struct Case {
        const char* name;
        std::function<shared_ptr<IDOMForm>()> make;
    };
    const Case cases[] = {
        {"a form that draws itself",
         [&] {
             shared_ptr<IDOMForm> fm = form({path(solid({1, 0, 0}))});
             fm->appendChild(IDOMFormInstance::create(f(), fm, {}));
             cyclic.push_back(fm);
             return fm;
         }},
        {"two forms that draw each other",
         [&] {
             shared_ptr<IDOMForm> a = form({path(solid({1, 0, 0}))});
             shared_ptr<IDOMForm> b = form({IDOMFormInstance::create(f(), a, {})});
             a->appendChild(IDOMFormInstance::create(f(), b, {}));
             cyclic.push_back(a);
             cyclic.push_back(b);
             return a;
         }},
        {"groups nested 50,000 deep",
         [] {
             shared_ptr<IDOMForm> fm = form();
             shared_ptr<IDOMNode> at = fm;
             for (int i = 0; i < 50000; ++i) {
                 shared_ptr<IDOMNode> g = group();
                 at->appendChild(g);
                 at = g;
             }
             at->appendChild(path(solid({1, 0, 0})));
             return fm;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        shared_ptr<IDOMForm> content = c.make();
        shared_ptr<IAnnotation> a = squareAnnotation(50);
        addAppearance(a, content, IAnnotationAppearance::eAppearanceNormal);
        shared_ptr<CTestPage> pg = makeObject<CTestPage>(page(), false);
        pg->annotations.push_back(a);
        const CCaught e = caught([&] { recolouring()->transformPage(pg, false, true); });
        EXPECT_EQ(e.code, 99);
        EXPECT_EQ(e.text, "Content nested too deeply");
        EXPECT_EQ(appearanceOf(a, IAnnotationAppearance::eAppearanceNormal).get(), content.get());
    }
    // The cycles are the test's own: broken so that nothing leaks.
    for (const auto& fm : cyclic)
        while (fm->hasChildren()) fm->extractChild(nullptr);
}

TEST(AnnotationWalk, AnEmptyAnnotationInThePageListIsRefused) {
    shared_ptr<CTestPage> pg = makeObject<CTestPage>(page(), false);
    pg->annotations.push_back(nullptr);
    const CCaught e = caught([&] { recolouring()->transformPage(pg, false, true); });
    EXPECT_EQ(e.code, 2);
    EXPECT_EQ(e.place, "transforms\\transformspriv");
}

}  // namespace
}  // namespace TulnOrvo::test
