// The result cache: what is cached and under which key, the cost table, the
// LRU store's limit and replacement, the retained-node store and its
// listeners, and several threads at once.
#include <atomic>
#include <thread>

#include "domcolor.h"
#include "domimage.h"
#include "kplstream.h"
#include "pvalue.h"
#include "transformtest.h"

namespace TulnOrvo::test {
namespace {

using namespace KPL;

// The class factory handed to init is what lets the cost function open an image's frame; a cache
// made without this call throws error 2 when it has to. The default limit leaves room for small
// entries, so tests about eviction or refusal pass a small limit of their own.
shared_ptr<CTransformCache> newCache(uint64_t limit = kTransformCacheCost) {
    shared_ptr<CTransformCache> c = makeObject<CTransformCache>();
    c->init(limit, f());
    return c;
}

// The CacheRetain property is what sends an insert to the retained-node store instead of the LRU
// store. It must be set before the insert, since the form is passed as the input there.
shared_ptr<IDOMForm> retainedForm() {
    shared_ptr<IDOMForm> fm = form({path(nullBrush())});
    fm->setProperty("CacheRetain", PValue(true));
    return fm;
}

// Compares whole strings, so "Image" would not count an "ImageUncached" call.
size_t count(const std::vector<std::string>& calls, const char* name) {
    return size_t(std::count(calls.begin(), calls.end(), name));
}

TEST(TransformCache, SolidBrushesAreNeverCachedAndTheSameGradientIsAHit) {
    shared_ptr<IDOMBrush> s = solid({1, 0, 0});
    shared_ptr<IDOMBrush> g = linear({colour({1, 0, 0}), colour({0, 0, 1})});
    shared_ptr<CTestTransform> t = testTransform([](CTestTransform& x) { x.changesColors = true; });
    // Both solid paths reach the handler, giving 2 calls. The first gradient path misses and
    // stores its result; the second finds it, giving 1 call and 1 hit. Both gradient paths must
    // share the one object g, because a gradient's key comes from its identity.
    walk(*t, group({path(s), path(s), path(g), path(g)}));
    EXPECT_EQ(count(t->calls, "SolidColorBrush"), 2u);
    EXPECT_EQ(count(t->calls, "LinearGradientBrush"), 1u);
    EXPECT_EQ(t->getTransformCache()->getHits(), 1u);
    // With the cache off nothing is looked up or stored.
    shared_ptr<CTestTransform> off = testTransform([](CTestTransform& x) {
        x.changesColors = true;
        x.useResultCache = false;
    });
    walk(*off, group({path(g), path(g)}));
    EXPECT_EQ(count(off->calls, "LinearGradientBrush"), 2u);
    // Adding hits and misses shows that no lookup took place at all; a lookup that failed would
    // still have raised the sum to 1.
    EXPECT_EQ(off->getTransformCache()->getHits() + off->getTransformCache()->getMisses(), 0u);
    EXPECT_EQ(off->getTransformCache()->getStoredCount(), 0u);
}

TEST(TransformCache, KeysAndTheirKinds) {
    shared_ptr<CTestTransform> t = testTransform([](CTestTransform& x) { x.dependsOnTranslation = true; });
    CTransformState here, there;
    // The two states differ in this one value, so a difference between their keys can come from
    // nothing but the state.
    there.transform.dx = 5;
    auto keyOf = [&](const IRCObject* o, const CTransformState& s, uint64_t& key) {
        return t->makeCacheKey(o, s, key, 0);
    };
    shared_ptr<IDOMBrush> g = linear({colour({1, 0, 0}), colour({0, 0, 1})});
    uint64_t a = 0, b = 0;
    // A brush without a structural hash: an identity key (bit 0 set).
    ASSERT_TRUE(keyOf(g.get(), here, a));
    EXPECT_EQ(a & 1, 1u);
    ASSERT_TRUE(keyOf(g.get(), there, b));
    // The offset of 5 stays out of the key although the transform declares that it depends on
    // translation. The state enters the key through the separate stateInCacheKey switch, turned on
    // next.
    EXPECT_EQ(a, b);
    t->stateInCacheKey = true;
    ASSERT_TRUE(keyOf(g.get(), there, b));
    EXPECT_NE(a, b);
    t->stateInCacheKey = false;
    // Content keys (bit 0 clear): equal images, and a form by its identifier.
    shared_ptr<IDOMImage> one = image(), two = image();
    ASSERT_TRUE(keyOf(one.get(), here, a));
    ASSERT_TRUE(keyOf(two.get(), here, b));
    EXPECT_EQ(a & 1, 0u);
    // The two images are separate objects, so equal keys mean that the key was built from content.
    // A result stored for one can therefore be found through the other.
    EXPECT_EQ(a, b);
    ASSERT_TRUE(keyOf(form().get(), here, a));
    EXPECT_EQ(a & 1, 0u);
    // Not cached: solid brushes, other nodes; nothing at all with the cache off.
    EXPECT_FALSE(keyOf(solid({1, 0, 0}).get(), here, a));
    EXPECT_FALSE(keyOf(group().get(), here, a));
    t->useResultCache = false;
    EXPECT_FALSE(keyOf(g.get(), here, a));
    // The cache is still switched off here, so the null check must come before the test of that
    // switch. Otherwise this call would return false like the one above it.
    EXPECT_EQ(caught([&] { keyOf(nullptr, here, a); }).code, 2);
    // The extra value (a font index) is part of the key.
    t->useResultCache = true;
    shared_ptr<IDOMType3Font> font = type3Font({});
    ASSERT_TRUE(t->makeCacheKey(font.get(), here, a, 0));
    ASSERT_TRUE(t->makeCacheKey(font.get(), here, b, 1));
    // Font, state and transform are the same in both calls, so the last argument alone, 0 against
    // 1, separates the keys. Without it, results for two indices of one font would overwrite each
    // other.
    EXPECT_NE(a, b);
}

TEST(TransformCache, CostTable) {
    shared_ptr<CTransformCache> c = newCache();
    // The inner group, its two paths and the outer path make 4 descendants, and the root is not
    // counted: 4 * 1024 = 4096. By the same rule a lone path has no descendants and costs 0.
    shared_ptr<IDOMGroup> tree = group({group({path(nullBrush()), path(nullBrush())}), path(nullBrush())});
    shared_ptr<IDOMShadingPatternType2Brush> shading = createInstance<IDOMShadingPatternType2Brush>(f());
    shared_ptr<IDOMTransparencyGroup> tg = IDOMTransparencyGroup::create(f(), {}, nullptr, 1, nullptr, 1, rgb(), 1, 0);
    shared_ptr<IDOMImage> written = image();
    const std::string bytes(1000, 'x');
    shared_ptr<IDOMImage> byLength = IDOMRawImage::createFromStream(
        f(), rgb(), IInputStream::createFromMemory(f(), bytes.data(), int32_t(bytes.size()), true, false), eDITRaw);
    shared_ptr<IDOMImage> byStream = IDOMRawImage::createFromStream(
        f(), rgb(), IInputStream::createFromMemory(f(), bytes.data(), int32_t(bytes.size()), true, false), eDITRaw);
    // Replacing the 1000-byte stream with one over the first 600 bytes makes the cost follow the
    // new stream: 600, against 1000 for the image left as it was created.
    byStream->setStream(IInputStream::createFromMemory(f(), bytes.data(), 600, true, false));
    struct Case {
        const char* name;
        shared_ptr<IRCObject> object;
        int64_t cost;
    };
    // Gradients cost a base plus 64 for each stop: 96 + 2 * 64 = 224 for the linear one and 112 +
    // 3 * 64 = 304 for the radial one. A masked brush adds the cost of its inner brush, here 64
    // for a solid one, to the 152 of an image brush. The visual, tiling, soft mask, shading and
    // font rows expect flat figures.
    const std::vector<Case> cases = {
        {"solid", solid({1, 0, 0}), 64},
        {"linear, 2 stops", linear({colour({1, 0, 0}), colour({0, 0, 1})}), 96 + 2 * 64},
        {"radial, 3 stops", radial({colour({1, 0, 0}), colour({0, 1, 0}), colour({0, 0, 1})}), 112 + 3 * 64},
        {"image brush", IDOMImageBrush::create(f(), written, {0, 0, -1, -1}, {0, 0, 1, 1}, {}, 1, 0, {}, nullptr, nullptr),
         152},
        {"masked", IDOMMaskedBrush::create(f(), written, solid({1, 0, 0}), {0, 0, -1, -1}, {0, 0, 1, 1}, {}, 1, {},
                                           nullptr, nullptr),
         152 + 64},
        {"visual", visualBrush(path(nullBrush())), 512000},
        {"tiling", tiling(path(nullBrush())), 512000},
        {"soft mask", IDOMSoftMaskBrush::create(f(), tg, 0, {}, nullptr, nullptr), 3145728},
        {"shading", shading, 10240},
        {"null", nullBrush(), 8},
        {"node of 4 descendants", tree, 4 * 1024},
        {"leaf", path(nullBrush()), 0},
        {"image, by data length", byLength, 1000},
        {"image, by stream length", byStream, 600},
        {"font", type3Font({}), 10240},
        {"anything else", colour({1, 0, 0}), -1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(c->getApproxCacheCost(k.object.get()), k.cost);
    }
    // Null gets the same answer as an object of unknown kind, -1, and does not throw. This differs
    // from makeCacheKey, which rejects a null object with an error.
    EXPECT_EQ(c->getApproxCacheCost(nullptr), -1);
}

// An image whose stream cannot be read at positions: costed by its frame.
class CStreamOnlyImage : public IDOMImage {
public:
    explicit CStreamOnlyImage(shared_ptr<IDOMImage> source) : m_source(std::move(source)) {}
    CClassID getClassID() const override { return CClassID(9, 9, 9, 9); }
    bool init(const CClassParams&) override { return false; }
    bool clone(shared_ptr<IKPLObject>&, IKPLClassFactory*) const override { return false; }
    bool computeHash(uint64_t&) override { return false; }
    // The bytes are static so that they outlive the call, whatever the returned stream does with
    // the pointer. Wrapping them in a decompressing stream takes away the length that a plain
    // memory stream could give.
    shared_ptr<IInputStream> getStream() const override {
        static const char bytes[] = "data";
        return IInputStream::createFromFlateCompressed(f(), IInputStream::createFromMemory(f(), bytes, 4, true, false));
    }
    void setStream(const shared_ptr<IInputStream>&) override {}
    // Zero here, together with a stream that offers no length, leaves the cost function nothing to
    // measure but the frame.
    uint64_t getStreamLength() const override { return 0; }
    const KPLSysString& getName() const override { return m_name; }
    void setName(const KPLSysString&) override {}
    shared_ptr<IImageDecoder> getImageDecoder(IKPLClassFactory* factory,
                                              const shared_ptr<IDOMImageProperties>& properties) override {
        return m_source->getImageDecoder(factory, properties);
    }
    // Counts before delegating, so an attempt to open the frame shows up even if the wrapped image
    // throws.
    shared_ptr<IImageFrame> getImageFrame(IKPLClassFactory* factory) override {
        ++frames;
        return m_source->getImageFrame(factory);
    }
    shared_ptr<IImageEncoder> createImageEncoder(const shared_ptr<ISession>& session,
                                                 const shared_ptr<IOutputStream>& stream,
                                                 const shared_ptr<IDOMImageProperties>& properties) override {
        return m_source->createImageEncoder(session, stream, properties);
    }
    shared_ptr<IDOMImageProperties> getImageProperties() override { return m_source->getImageProperties(); }
    int32_t getImageType() const override { return m_source->getImageType(); }
    bool isRawImage() const override { return m_source->isRawImage(); }

    int frames = 0;

private:
    shared_ptr<IDOMImage> m_source;
    KPLSysString m_name;
};

TEST(TransformCache, AnImageWithoutLengthsIsCostedByItsFrame) {
    shared_ptr<CStreamOnlyImage> once = makeObject<CStreamOnlyImage>(image());
    // 2 x 2 samples of 8 bits, one channel; the frame is opened only now.
    EXPECT_EQ(newCache()->getApproxCacheCost(once.get()), 4);
    EXPECT_EQ(once->frames, 1);
    // Without a class factory the frame cannot be opened.
    shared_ptr<CTransformCache> bare = makeObject<CTransformCache>();
    // The same image was costed without trouble above, so the error comes from the cache that had
    // no init call and not from the image.
    EXPECT_EQ(caught([&] { bare->getApproxCacheCost(once.get()); }).code, 2);
}

TEST(TransformCache, ResultsAboveTheLimitOrOfUnknownCostAreNotStored) {
    shared_ptr<CTransformCache> c = newCache(1000);
    shared_ptr<IDOMBrush> in = linear({colour({1, 0, 0}), colour({0, 0, 1})});
    const uint64_t key = 0x11;
    // At 512,000 against a limit of 1000 the result could not fit even in an empty cache. The
    // insert drops it without an error, and the caller learns of this only through a later miss,
    // which leaves out empty.
    c->insert(in, visualBrush(path(nullBrush())), key, 0, true);  // 512,000 bytes
    shared_ptr<IDOMBrush> out;
    c->find(out, in, key, nullptr);
    EXPECT_FALSE(out);
    // The cost function answers -1 for a colour. A negative cost has to be refused before it is
    // compared with or added to the unsigned totals, where it would turn into a huge number.
    c->insert(in, colour({1, 0, 0}), key, 0, true);  // of no known kind
    c->find(out, in, key, nullptr);
    EXPECT_FALSE(out);
    EXPECT_EQ(c->getStoredCount(), 0u);
}

TEST(TransformCache, InsertingUnderAPresentKeyReplacesTheEntry) {
    shared_ptr<CTransformCache> c = newCache();
    shared_ptr<IDOMBrush> in = linear({colour({1, 0, 0}), colour({0, 0, 1})});
    shared_ptr<IDOMBrush> first = nullBrush(), second = solid({0, 1, 0});
    c->insert(in, first, 0x21, 0, true);
    c->insert(in, nullBrush(), 0x41, 0, true);
    // Takes the place of the first entry, so its old cost must leave the total: 8 + 8 = 16 becomes
    // 16 - 8 + 64 = 72. Forgetting the subtraction would give 80. The 5 stored with it must come
    // back from find in place of the old 0.
    c->insert(in, second, 0x21, 5, true);
    EXPECT_EQ(c->getStoredCount(), 2u);
    EXPECT_EQ(c->getStoredCost(), 64u + 8u);
    shared_ptr<IDOMBrush> out;
    int32_t stored = 0;
    c->find(out, in, 0x21, &stored);
    EXPECT_EQ(out.get(), second.get());
    EXPECT_EQ(stored, 5);
}

TEST(TransformCache, UnchangedEntriesAndTheInput) {
    shared_ptr<CTransformCache> c = newCache();
    shared_ptr<IDOMForm> fm = form();
    const uint64_t key = 0x10;  // a content key
    // Passing the same object as input and result records "unchanged". A hit on such an entry is
    // answered with the object the caller passes to find, which is why a null original cannot be
    // served and throws error 99.
    c->insert(fm, fm, key, 0, false);
    shared_ptr<IDOMForm> out;
    c->find(out, fm, key, nullptr);
    EXPECT_EQ(out.get(), fm.get());
    const CCaught e = caught([&] { c->find(out, nullptr, key, nullptr); });
    EXPECT_EQ(e.code, 99);
    EXPECT_EQ(e.text, "Original object not provided and unchanged result cache entry encountered");
    // An unchanged result under a content key answers the caller's own,
    // equal object: no change is reported for it.
    shared_ptr<IDOMImage> one = image(), two = image();
    c->insert(one, one, 0x30, 0, true);
    shared_ptr<IDOMImage> hit;
    c->find(hit, two, 0x30, nullptr);
    // Handing back the stored image one would look like a change to a caller that compares
    // pointers, although the content is equal.
    EXPECT_EQ(hit.get(), two.get());
}

TEST(TransformCache, ARetainedFormLivesExactlyAsLongAsItsInput) {
    shared_ptr<CTransformCache> c = newCache(1000);
    shared_ptr<IDOMForm> input = retainedForm();
    shared_ptr<IDOMForm> result = form();
    const uint64_t key = 0x1000;
    c->insert(input, result, key, 3, false);
    // Many insertions push out LRU entries, never the retained one.
    shared_ptr<IDOMBrush> other = nullBrush();
    // These keys have bit 0 set, so none can equal 0x1000; k = 256, for example, gives 0x1001. A
    // null brush costs 8, so a limit of 1000 holds at most 125 of them and most of the 2000 must
    // be pushed out.
    for (uint64_t k = 0; k < 2000; ++k) c->insert(other, nullBrush(), (k << 4) | 1, 0, true);
    EXPECT_LT(c->getStoredCount(), 2000u);
    shared_ptr<IDOMForm> out;
    int32_t stored = 0;
    c->find(out, input, key, &stored);
    EXPECT_EQ(out.get(), result.get());
    EXPECT_EQ(stored, 3);
    PValue v;
    // The result came from a plain form without this property, so the insert itself copied it
    // over. A later transform given this result as its input will then find it marked for
    // retention too.
    ASSERT_TRUE(result->getProperty("CacheRetain", v));
    EXPECT_TRUE(v.getBool());
    EXPECT_EQ(c->getRetainedCount(), 1u);
    // The result is held by the entry and goes with it.
    IDOMForm* resultObject = result.get();
    const int32_t held = resultObject->getRefCount();
    result.reset();
    out.reset();
    EXPECT_EQ(resultObject->getRefCount(), held - 2);
    // Releasing the last reference destroys the form, whose listener removes the entry. The cache
    // must not own its input, or this point would never be reached. The lookup below may pass a
    // null original because no entry is left under the key.
    input.reset();
    EXPECT_EQ(c->getRetainedCount(), 0u);
    c->find(out, nullptr, key, nullptr);
    EXPECT_FALSE(out);
}

TEST(TransformCache, AFlushedCacheIsNotCalledWhenItsInputDies) {
    // Under the sanitizer a listener left behind would reach a freed cache.
    shared_ptr<IDOMForm> input = retainedForm();
    {
        // The inner scope makes the cache die before the input. Two entries on one node, one of
        // them unchanged, check that flush detaches the listener of each.
        shared_ptr<CTransformCache> c = newCache();
        c->insert(input, form(), 0x100, 0, false);
        c->insert(input, input, 0x200, 0, false);
        EXPECT_EQ(c->getRetainedCount(), 2u);
        c->flush();
        EXPECT_EQ(c->getRetainedCount(), 0u);
    }
    input.reset();
    {
        // Replaced by the entry of another node: the first one's listener goes too.
        shared_ptr<IDOMForm> first = retainedForm(), second = retainedForm();
        {
            shared_ptr<CTransformCache> c = newCache();
            c->insert(first, form(), 0x300, 0, false);
            // The same key with a different input node takes over the entry. The listener on the
            // first node has to be removed at that moment, since the entry no longer points to
            // that node and a later clean-up could not find it.
            c->insert(second, form(), 0x300, 0, false);
        }
        first.reset();
    }
}

TEST(TransformCache, ANodeDestroyedCallbackWithoutItsCacheIsAWarning) {
    // It runs inside a node's destruction, which cannot pass an error on.
    static std::string warned;
    setWarningCallback(
        [](void*, const char*, const char* message) {
            warned = message;
            return 0;
        },
        nullptr);
    shared_ptr<IDOMForm> node = form();
    CTransformCache::nodeDestroyed(node.get(), nullptr);
    // Uninstalled before the check so that warnings from later tests do not land in this string.
    setWarningCallback(nullptr, nullptr);
    EXPECT_EQ(warned, "Null pointer passed to a node destroyed callback");
}

TEST(TransformCache, TwoKindsSharingACacheNeverSeeEachOthersResults) {
    shared_ptr<CTransformCache> shared = newCache();
    auto kind = [&](const char* name) {
        shared_ptr<CTestTransform> t = CTestTransform::make(name);
        t->changesImages = true;
        t->initialise();
        t->setTransformCache(shared);
        // Returns a new image on each call, so pointer identity tells a cached result from a fresh
        // one and shows which transform produced it.
        t->onImage = [](const shared_ptr<IDOMImage>&) { return image(); };
        return t;
    };
    shared_ptr<CTestTransform> a = kind("IKindA"), b = kind("IKindB");
    shared_ptr<IDOMImage> im = image();
    shared_ptr<IDOMImage> fromA, fromB, again;
    // All three calls use the same image and an equal state, so the kind is the one thing that can
    // part the keys. The second transform must run its own handler; the third call must find the
    // first one's result and run none.
    a->transformImage(fromA, im, CTransformState());
    b->transformImage(fromB, im, CTransformState());
    a->transformImage(again, im, CTransformState());
    EXPECT_NE(fromA.get(), fromB.get());
    EXPECT_EQ(again.get(), fromA.get());
    EXPECT_EQ(count(a->calls, "ImageUncached"), 1u);
    EXPECT_EQ(count(b->calls, "ImageUncached"), 1u);
}

TEST(TransformCache, ThreadsInsertFindAndDestroyRetainedInputsAtOnce) {
    shared_ptr<CTransformCache> c = newCache(1 << 20);
    // Failures are counted in an atomic and checked after the join, which keeps the test's
    // assertions on the main thread.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (uint64_t i = 0; i < 300; ++i) {
                // The thread number sits from bit 40 up and the index from bit 4, so threads never
                // write the same key: t = 1, i = 3 gives 0x10000000030. The LRU entry below uses
                // the same key with bit 1 set, ending in 32.
                const uint64_t key = (uint64_t(t) << 40) | (i << 4);
                shared_ptr<IDOMForm> input = retainedForm();
                shared_ptr<IDOMForm> result = form();
                c->insert(input, result, key, 0, false);
                c->insert(nullBrush(), nullBrush(), key | 2, 0, true);
                shared_ptr<IDOMForm> out;
                c->find(out, input, key, nullptr);
                if (out.get() != result.get()) ++failures;
                // Another thread's keys, present or not.
                c->find(out, nullptr, (uint64_t((t + 1) % 4) << 40) | (i << 4), nullptr);
                // Cleared so that the last lookup alone decides whether out is set. That lookup
                // comes after the input is destroyed, so finding anything means the entry outlived
                // its node.
                out.reset();
                input.reset();
                c->find(out, nullptr, key, nullptr);
                if (out) ++failures;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    // All 1200 inputs were destroyed inside the loops, so an entry left over means a removal was
    // lost between threads.
    EXPECT_EQ(c->getRetainedCount(), 0u);
}

}  // namespace
}  // namespace TulnOrvo::test
