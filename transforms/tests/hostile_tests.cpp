// Content that hostile files can make: nesting without end and very wide
// trees. Every walk stops with error 99 instead of exhausting the stack, and
// a wide tree is walked and costed without recursion.
#include "customtransform.h"
#include "transformchain.h"
#include "transformtest.h"
#include "uncolouredtilingcolourapplicator.h"

namespace TulnOrvo::test {
namespace {

using namespace KPL;

// Overrides nothing, so the custom transform keeps its default behaviour. It is passed by address
// and, being global, outlives each transform that points to it.
ICustomTransform::IImplementation g_nothing;

// Every walk of this module, each over a fresh copy of the content.
std::vector<std::pair<const char*, std::function<void(const shared_ptr<IDOMNode>&)>>> walks() {
    // Each function builds its transform anew when called, so no cached result or depth count
    // passes from one run to the next.
    return {
        {"template", [](const shared_ptr<IDOMNode>& n) { walk(*testTransform(), n); }},
        {"custom",
         [](const shared_ptr<IDOMNode>& n) {
             walk(*ICustomTransform::create(root(), &g_nothing, nullptr, false, false, false, false, false, false,
                                            false, false),
                  n);
         }},
        {"chain",
         [](const shared_ptr<IDOMNode>& n) {
             CTransformList list;
             list.push_back(testTransform());
             // The chain is driven through its own transform call, not through the walk helper,
             // and its result is dropped, since here it is the exception that counts.
             ITransformChain::create(root(), nullptr, list)->transform(n);
         }},
        {"applicator",
         [](const shared_ptr<IDOMNode>& n) {
             walk(*IUncolouredTilingColourApplicator::create(root(), colour({0, 0, 0}), false, nullptr), n);
         }},
    };
}

// Calls make once per walk, so no walk sees content that an earlier one has touched. The content
// is built outside caught, which keeps an error in building it from passing as the expected one.
void expectNestedTooDeeply(const std::function<shared_ptr<IDOMNode>()>& make) {
    for (const auto& [name, run] : walks()) {
        SCOPED_TRACE(name);
        shared_ptr<IDOMNode> content = make();
        const CCaught e = caught([&] { run(content); });
        EXPECT_EQ(e.code, 99);
        EXPECT_EQ(e.text, "Content nested too deeply");
    }
}

// The tree is built from the page downwards in a loop, with at as the current innermost node, so
// building it needs no recursion.
TEST(HostileContent, APageNestedAHundredThousandGroupsDeep) {
    expectNestedTooDeeply([] {
        shared_ptr<IDOMFixedPage> p = page();
        shared_ptr<IDOMNode> at = p;
        for (int i = 0; i < 100000; ++i) {
            shared_ptr<IDOMNode> g = group();
            at->appendChild(g);
            at = g;
        }
        at->appendChild(path(nullBrush()));
        return p;
    });
}

TEST(HostileContent, AFormThatDrawsItself) {
    // Lives outside the lambda because make runs once per walk, and each of the forms it builds
    // has to be taken apart at the end.
    std::vector<shared_ptr<IDOMForm>> forms;
    expectNestedTooDeeply([&] {
        shared_ptr<IDOMForm> fm = form({path(nullBrush())});
        // The form now holds an instance of itself. Following instances has no natural end, so the
        // depth limit is what stops the walk.
        fm->appendChild(IDOMFormInstance::create(f(), fm, {}));
        forms.push_back(fm);
        return shared_ptr<IDOMNode>(page({IDOMFormInstance::create(f(), fm, {})}));
    });
    // The cycle is the test's own: broken so that nothing leaks.
    for (const auto& fm : forms)
        while (fm->hasChildren()) fm->extractChild(nullptr);
}

// Here the nesting goes through brushes, path to visual brush to path, and not through child
// nodes, so the depth limit has to count the descent into a brush as well.
TEST(HostileContent, ABrushVisualNestedTenThousandDeep) {
    expectNestedTooDeeply([] {
        shared_ptr<IDOMNode> inner = path(nullBrush());
        for (int i = 0; i < 10000; ++i) inner = path(visualBrush(inner));
        return shared_ptr<IDOMNode>(page({inner}));
    });
}

TEST(HostileContent, AMillionChildrenAreWalkedAndCosted) {
    shared_ptr<IDOMGroup> g = group();
    for (int i = 0; i < 1000000; ++i) g->appendChild(createInstance<IDOMVisualRoot>(f()));
    struct CCounter : ICustomTransform::IImplementation {
        int seen = 0;
        void transformVisualRoot(shared_ptr<IDOMNode>& out, IImplementation* generic,
                                 const shared_ptr<IDOMVisualRoot>& r, bool* changed, bool walkChildren,
                                 const CTransformState& s) override {
            ++seen;
            // Hands on to the default handling, so that counting does not alter the walk or its
            // result.
            IImplementation::transformVisualRoot(out, generic, r, changed, walkChildren, s);
        }
    } impl;
    shared_ptr<ICustomTransform> t =
        ICustomTransform::create(root(), &impl, nullptr, false, false, false, false, false, false, false, false);
    EXPECT_FALSE(walk(*t, g).changed);
    EXPECT_EQ(impl.seen, 1000000);
    shared_ptr<CTransformCache> c = makeObject<CTransformCache>();
    c->init(kTransformCacheCost, f());
    // The expected cost is 1024 for each child, 1,024,000,000 in total, with nothing added for the
    // group itself.
    EXPECT_EQ(c->getApproxCacheCost(g.get()), int64_t(1024) * 1000000);
}

}  // namespace
}  // namespace TulnOrvo::test
