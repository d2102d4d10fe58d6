// The renderer transform itself: creation, the option operations with their
// refusals, the parameter hash, the five caches and the transform call's
// handling of its input.
#include <gtest/gtest.h>

#include "dompage.h"
#include "kplhash.h"
#include "renderertest.h"

namespace TulnOrvo::test {
namespace {

using namespace KPL;

// Values run from 0 and wrap at a byte, so thresholds(256) holds 0 to 255 once each, and
// thresholds(65536) holds that run 256 times. With n = 0 the vector is empty, which the zero-width
// refusal uses.
CKPLVector<uint8_t> thresholds(uint32_t n) {
    CKPLVector<uint8_t> v;
    for (uint32_t i = 0; i < n; ++i) v.push_back(uint8_t(i));
    return v;
}

// Order and empty strings are kept: names({"", "Gold"}) gives two entries, the first of length 0.
// The hash test depends on that empty entry surviving.
CKPLVector<KPLSysString> names(std::initializer_list<const char*> list) {
    CKPLVector<KPLSysString> v;
    for (const char* s : list) v.push_back(KPLSysString(s));
    return v;
}

// A missing root is refused, while a null abort object is accepted, as renderer() passes one by
// default. If nothing were thrown, rendererError would return code 0 and an empty place, so a lost
// check shows up as a mismatch instead of passing silently.
TEST(RendererTransform, CreationNeedsARootAndSetsTheDefaults) {
    CRendererError e = rendererError([] { IRendererTransform::create(shared_ptr<ITulnOrvo>(), nullptr); });
    EXPECT_EQ(e.code, 16);
    EXPECT_EQ(e.place, "transforms\\renderertransform");
    EXPECT_EQ(e.line, 197);
    shared_ptr<CRendererTransform> t = renderer();
    CRendererParameters p = t->copyParameters();
    EXPECT_EQ(p.resolution, 300u);
    EXPECT_EQ(p.fallbackResolution, 300u);
    EXPECT_EQ(p.colorSpace->getColorSpaceType(), eDOMColorSpaceDeviceRGB);
    EXPECT_TRUE(p.useThreadPool);
    EXPECT_TRUE(p.renderAlpha);
    EXPECT_EQ(p.maxWorkItemPixels, 125000000u);
    // The copy already carries a hash although no option has been set, so creation itself has to
    // compute one.
    EXPECT_NE(p.hash, 0u);
    // Bound to the process-wide render pool under a token of its own.
    EXPECT_EQ(t->getTulnPool(), KPL::getTulnPool());
    // Fatal on failure, because the next check dereferences the token.
    ASSERT_TRUE(t->getUserToken());
    // The second transform is created while t is still alive, so the two ids belong to two live
    // transforms and cannot match through reuse of a released one.
    EXPECT_NE(t->getUserToken()->getUserId(), renderer()->getUserToken()->getUserId());
    // Every cache starts off with a limit of 1.
    for (uint64_t limit : {t->renderedImageCache.getCostLimit(), t->formCache.getCostLimit(),
                           t->unpackedFormCache.getCostLimit(), t->nodeCache.getCostLimit(),
                           t->imageBrushCache.getCostLimit()})
        EXPECT_EQ(limit, 1u);
}

// Each refusal with its code and line; a refused call changes nothing, hash included.
TEST(RendererTransform, OptionRefusals) {
    shared_ptr<CRendererTransform> t = renderer();
    // A palette with a single black RGB entry. It is built once out here and captured by
    // reference, which holds because the cases run before the test returns.
    shared_ptr<IDOMColorSpace> indexed = IDOMColorSpaceIndexed::createFromTable(
        f(), IDOMColorSpaceDeviceRGB::create(f()), CKPLVector<uint8_t>{0, 0, 0});
    // One refused call and the error it must raise. The line is compared as well as the code
    // because many refusals share code 16: a vector resolution of 0 and a fallback resolution of 0
    // differ only in the line, 377 against 402.
    struct Case {
        const char* what;
        std::function<void(CRendererTransform&)> call;
        int code;
        int line;
        // Set for the operations that are refused only because halftoning is on; on a fresh
        // transform the same calls are accepted.
        bool halftoneFirst;
    };
    // The threshold rows separate the rules of one check. 255 values fail the count for 16 x 16 =
    // 256. Width 0 comes with 0 values, so the count agrees and the zero itself is refused. 256 x
    // 256 comes with a matching 65536 values, so only the size limit can refuse it. 65536 x 65537
    // is 4295032832, whose low 32 bits are 65536, exactly the number of values passed, so a 32-bit
    // product would take the count for correct.
    const Case cases[] = {
        {"resolution 0", [](CRendererTransform& r) { r.setResolution(0); }, 16, 286, false},
        {"null colour space", [](CRendererTransform& r) { r.setColorSpace(nullptr); }, 16, 309, false},
        {"scRGB", [](CRendererTransform& r) { r.setColorSpace(IDOMColorSpacescRGB::create(f())); }, 16, 317, false},
        {"Indexed", [&](CRendererTransform& r) { r.setColorSpace(indexed); }, 16, 317, false},
        {"null profile", [](CRendererTransform& r) { r.setColorSpaceFromProfile(nullptr); }, 16, 344, false},
        {"vector resolution 0", [](CRendererTransform& r) { r.setVectorResolution(0); }, 16, 377, false},
        {"fallback 0", [](CRendererTransform& r) { r.setFallbackResolution(0); }, 16, 402, false},
        {"spot frequency 0", [](CRendererTransform& r) { r.setSpotHalftone(0, false); }, 16, 550, false},
        {"spot frequency -1", [](CRendererTransform& r) { r.setSpotHalftone(-1, false); }, 16, 550, false},
        {"threshold 255 values", [](CRendererTransform& r) { r.setThresholdArrayHalftone(16, 16, thresholds(255)); },
         16, 567, false},
        {"threshold width 0", [](CRendererTransform& r) { r.setThresholdArrayHalftone(0, 16, thresholds(0)); }, 16,
         567, false},
        {"threshold 256 x 256",
         [](CRendererTransform& r) { r.setThresholdArrayHalftone(256, 256, thresholds(65536)); }, 16, 567, false},
        // The product must not wrap: 65536 x 65537 is not 65536.
        {"threshold overflow",
         [](CRendererTransform& r) { r.setThresholdArrayHalftone(65536, 65537, thresholds(65536)); }, 16, 567, false},
        {"retained under halftone", [](CRendererTransform& r) { r.setRetainedSpots(names({"Gold"})); }, 2, 581, true},
        {"retain all under halftone", [](CRendererTransform& r) { r.setRetainAllSpots(true); }, 2, 591, true},
        {"merged under halftone", [](CRendererTransform& r) { r.setMergedSpots(names({"Gold"})); }, 2, 602, true},
        {"merge all under halftone", [](CRendererTransform& r) { r.setMergeAllSpots(true); }, 2, 612, true},
        {"dropped under halftone", [](CRendererTransform& r) { r.setDroppedSpots(names({"Gold"})); }, 2, 623, true},
        {"alpha under halftone", [](CRendererTransform& r) { r.setRenderAlpha(true); }, 2, 645, true},
        {"render brush type 13", [](CRendererTransform& r) { r.setRenderBrushType(13, true); }, 16, 793, false},
        {"ignore brush type 13", [](CRendererTransform& r) { r.setIgnoreBrushType(13, true); }, 16, 806, false},
        {"visual tile -1", [](CRendererTransform& r) { r.setMaxVisualBrushTileSize(-1); }, 2, 844, false},
        {"visual tile NaN", [](CRendererTransform& r) { r.setMaxVisualBrushTileSize(std::nan("")); }, 2, 844, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new transform per case keeps the halftone setting of one row from deciding the outcome
        // of the next.
        shared_ptr<CRendererTransform> r = renderer();
        // Has to come before the snapshot: turning halftoning on changes the colour space, the
        // spots and the alpha flag, and that change must not be blamed on the refused call.
        if (c.halftoneFirst) r->setHalftone(true);
        const CRendererParameters before = r->copyParameters();
        CRendererError e = rendererError([&] { c.call(*r); });
        EXPECT_EQ(e.code, c.code);
        EXPECT_EQ(e.place, "transforms\\renderertransform");
        EXPECT_EQ(e.line, c.line);
        const CRendererParameters after = r->copyParameters();
        // The hash covers the whole record; the single fields below it only make a failure easier
        // to read. They also catch a field that was stored before the refusal without the hash
        // being recomputed.
        EXPECT_EQ(after.hash, before.hash);
        EXPECT_EQ(after.resolution, before.resolution);
        EXPECT_EQ(after.fallbackResolution, before.fallbackResolution);
        // Compared by address: an equal colour space in a new object would also count as a change.
        EXPECT_EQ(after.colorSpace.get(), before.colorSpace.get());
        EXPECT_EQ(after.thresholdWidth, before.thresholdWidth);
        // This also catches a stored NaN, since NaN compares unequal to everything, itself
        // included.
        EXPECT_EQ(after.maxVisualBrushTileSize, before.maxVisualBrushTileSize);
    }
}

// The order of the two calls matters to callers: setResolution overwrites the fallback, so a
// separate fallback resolution has to be set after it. Here 600 goes to both, then 300 replaces
// the fallback alone.
TEST(RendererTransform, ResolutionSetsTheFallbackToo) {
    shared_ptr<CRendererTransform> t = renderer();
    t->setResolution(600);
    EXPECT_EQ(t->getResolution(), 600u);
    EXPECT_EQ(t->copyParameters().fallbackResolution, 600u);
    t->setFallbackResolution(300);
    EXPECT_EQ(t->copyParameters().resolution, 600u);
    EXPECT_EQ(t->copyParameters().fallbackResolution, 300u);
}

TEST(RendererTransform, HalftoneSwitchesToGrayAndLocksSpotsAndAlpha) {
    shared_ptr<CRendererTransform> t = renderer();
    // Spots are stored first so that the empty list seen after setHalftone proves they were
    // cleared, not merely absent.
    t->setRetainedSpots(names({"Gold", "Silver"}));
    t->setHalftone(true);
    CRendererParameters p = t->copyParameters();
    // The transform started with DeviceRGB, so the gray space was put in by setHalftone.
    EXPECT_EQ(p.colorSpace->getColorSpaceType(), eDOMColorSpacesGray);
    EXPECT_TRUE(p.retainedSpots.empty());
    EXPECT_FALSE(p.renderAlpha);
    t->setRenderAlpha(false);  // allowed: it stores what halftoning wants
    EXPECT_EQ(rendererError([&] { t->setRenderAlpha(true); }).code, 2);
    // Turning it off changes nothing else; the locks go.
    t->setHalftone(false);
    // The space does not return to DeviceRGB. A caller who wants colour after halftoning has to
    // set the space again.
    EXPECT_EQ(t->copyParameters().colorSpace->getColorSpaceType(), eDOMColorSpacesGray);
    // These two calls have no expectation of their own; a refusal would throw and fail the test.
    t->setRetainedSpots(names({"Gold"}));
    t->setRenderAlpha(true);

    // A space that is already gray is left alone. The address check shows that DeviceGray stays in
    // place and is not swapped for the sGray space that replaced DeviceRGB above.
    shared_ptr<CRendererTransform> g = renderer();
    shared_ptr<IDOMColorSpace> gray = IDOMColorSpaceDeviceGray::create(f());
    g->setColorSpace(gray);
    g->setHalftone(true);
    EXPECT_EQ(g->getColorSpace().get(), gray.get());
}

TEST(RendererTransform, ColourSpacesAccepted) {
    shared_ptr<CRendererTransform> t = renderer();
    // Each element is converted to the base pointer by hand, because the braced list of a
    // range-based for needs one common element type.
    for (shared_ptr<IDOMColorSpace> s :
         {shared_ptr<IDOMColorSpace>(IDOMColorSpaceDeviceCMYK::create(f())),
          shared_ptr<IDOMColorSpace>(IDOMColorSpacesRGB::create(f())),
          shared_ptr<IDOMColorSpace>(IDOMColorSpaceDeviceGray::create(f()))}) {
        t->setColorSpace(s);
        // The getter returns the very object that was set, not a converted or equal one.
        EXPECT_EQ(t->getColorSpace().get(), s.get());
    }
    // The default CMYK space is an ICC-based one with four components, so code that tests for the
    // DeviceCMYK type will not recognise it.
    t->setDefaultCMYKColorSpace();
    EXPECT_EQ(t->getColorSpace()->getColorSpaceType(), eDOMColorSpaceICCBased);
    EXPECT_EQ(t->getColorSpace()->getNumComponents(), 4);
}

TEST(RendererTransform, ThresholdArraysUpToTheLimit) {
    shared_ptr<CRendererTransform> t = renderer();
    // The number of values has to equal width times height, here 16 x 16 = 256.
    t->setThresholdArrayHalftone(16, 16, thresholds(256));
    CRendererParameters p = t->copyParameters();
    EXPECT_TRUE(p.useThresholdArray);
    EXPECT_EQ(p.thresholdWidth, 16u);
    EXPECT_EQ(p.thresholdArray.size(), 256u);
    // 65535 values is the largest array accepted; one more is refused, as the 256 x 256 case of
    // OptionRefusals shows. The limit is on the product, so a single row may be that long.
    t->setThresholdArrayHalftone(65535, 1, thresholds(65535));
    EXPECT_EQ(t->copyParameters().thresholdArray.size(), 65535u);
    // Choosing a spot screen switches the threshold array off. The two kinds of halftone exclude
    // each other and the last call wins.
    t->setSpotHalftone(85, true);
    p = t->copyParameters();
    EXPECT_FALSE(p.useThresholdArray);
    EXPECT_EQ(p.screenFrequency, 85.0f);
    EXPECT_TRUE(p.useFullResolutionForImageFlattening);
}

// Every stored change moves the hash; storing the same value again does not.
TEST(RendererTransform, EveryStoredChangeMovesTheHash) {
    // One option call. Its value must differ from the default, or the first call would store
    // nothing new and the hash would stay put.
    struct Case {
        const char* what;
        std::function<void(CRendererTransform&)> call;
    };
    // Static so that the lambda below can take its address without a capture, and so that the
    // address is the same on both calls.
    static int context = 0;
    // Read from a real transform so that the colour management case can be built from the actual
    // defaults instead of repeating them.
    const CRendererParameters defaults = renderer()->copyParameters();
    // Each call runs twice on the same transform. The colour space row creates a new DeviceCMYK
    // object each time, yet the hash must settle, so it has to come from the content of the space
    // and not from its address. The callback row passes the same function both times, as a lambda
    // without captures converts to one fixed function pointer.
    const Case cases[] = {
        {"useThreadPool", [](CRendererTransform& r) { r.setUseThreadPool(false); }},
        {"resolution", [](CRendererTransform& r) { r.setResolution(150); }},
        {"colorSpace", [](CRendererTransform& r) { r.setColorSpace(IDOMColorSpaceDeviceCMYK::create(f())); }},
        {"vectorFragments", [](CRendererTransform& r) { r.setVectorFragments(true); }},
        {"imageMatrixFragments", [](CRendererTransform& r) { r.setImageMatrixFragments(false); }},
        {"vectorResolution", [](CRendererTransform& r) { r.setVectorResolution(600); }},
        {"maxFragments", [](CRendererTransform& r) { r.setMaxFragmentsPerSquareInch(5); }},
        {"fallbackResolution", [](CRendererTransform& r) { r.setFallbackResolution(72); }},
        {"renderedImageCache", [](CRendererTransform& r) { r.setRenderedImageCacheSize(4); }},
        {"pixelAlignForms", [](CRendererTransform& r) { r.setPixelAlignForms(true); }},
        {"formCache", [](CRendererTransform& r) { r.setFormCacheSize(4); }},
        {"nodeCache", [](CRendererTransform& r) { r.setNodeCacheSize(4); }},
        {"prepareGlyphFonts", [](CRendererTransform& r) { r.setPrepareGlyphFonts(false); }},
        {"imageBrushCache", [](CRendererTransform& r) { r.setImageBrushCacheSize(4); }},
        {"unpackedFormCache", [](CRendererTransform& r) { r.setUnpackedFormCacheSize(4); }},
        {"halftone", [](CRendererTransform& r) { r.setHalftone(true); }},
        {"threshold array", [](CRendererTransform& r) { r.setThresholdArrayHalftone(2, 2, thresholds(4)); }},
        {"spot frequency", [](CRendererTransform& r) { r.setSpotHalftone(75, false); }},
        {"full resolution flattening", [](CRendererTransform& r) { r.setSpotHalftone(60, true); }},
        {"retainAllSpots", [](CRendererTransform& r) { r.setRetainAllSpots(true); }},
        {"retainedSpots", [](CRendererTransform& r) { r.setRetainedSpots(names({"Gold"})); }},
        {"mergeAllSpots", [](CRendererTransform& r) { r.setMergeAllSpots(true); }},
        {"mergedSpots", [](CRendererTransform& r) { r.setMergedSpots(names({"Gold"})); }},
        {"droppedSpots", [](CRendererTransform& r) { r.setDroppedSpots(names({"Gold"})); }},
        {"colour management", [defaults](CRendererTransform& r) {
             // Inverts the first option and passes the second unchanged, so the call is a change
             // whatever the defaults are.
             r.setColorManagementOptions(!defaults.colorManagementOptions[0], defaults.colorManagementOptions[1]);
         }},
        {"renderAlpha", [](CRendererTransform& r) { r.setRenderAlpha(false); }},
        {"itemPerNode", [](CRendererTransform& r) { r.setItemPerNode(true); }},
        {"keepAreasOpen", [](CRendererTransform& r) { r.setKeepAreasOpen(true); }},
        {"itemMergeFactor", [](CRendererTransform& r) { r.setItemMergeFactor(2.5f); }},
        {"maxWorkItemPixels", [](CRendererTransform& r) { r.setMaxWorkItemPixels(1000); }},
        {"compressResults", [](CRendererTransform& r) { r.setCompressResults(true); }},
        {"compressMinPixels", [](CRendererTransform& r) { r.setCompressMinPixels(64); }},
        {"renderFlaggedNodes", [](CRendererTransform& r) { r.setRenderFlaggedNodes(true); }},
        {"renderCallback",
         [](CRendererTransform& r) { r.setRenderCallback([](void*, const shared_ptr<IDOMNode>&) { return true; }, nullptr); }},
        {"renderCallbackContext", [](CRendererTransform& r) { r.setRenderCallback(nullptr, &context); }},
        {"renderTransparency", [](CRendererTransform& r) { r.setRenderTransparency(true); }},
        {"blendSpaceCheck", [](CRendererTransform& r) { r.setBlendSpaceCheck(true); }},
        {"renderBlendModes", [](CRendererTransform& r) { r.setRenderBlendModes(true); }},
        {"renderComplexGroups", [](CRendererTransform& r) { r.setRenderComplexGroups(true); }},
        {"renderMaskedImages", [](CRendererTransform& r) { r.setRenderMaskedImages(true); }},
        {"renderOpacityMasks", [](CRendererTransform& r) { r.setRenderOpacityMasks(true); }},
        {"renderBrushType 0", [](CRendererTransform& r) { r.setRenderBrushType(0, true); }},
        {"renderBrushType 12", [](CRendererTransform& r) { r.setRenderBrushType(12, true); }},
        {"ignoreBrushType 0", [](CRendererTransform& r) { r.setIgnoreBrushType(0, true); }},
        {"ignoreBrushType 12", [](CRendererTransform& r) { r.setIgnoreBrushType(12, true); }},
        {"radial shadings", [](CRendererTransform& r) { r.setRenderUnconvertibleRadialShadings(true); }},
        {"tiling patterns", [](CRendererTransform& r) { r.setRenderUnconvertibleTilingPatterns(true); }},
        {"visual tile size", [](CRendererTransform& r) { r.setMaxVisualBrushTileSize(1000); }},
        {"radial focus", [](CRendererTransform& r) { r.setRenderRadialFocusOutside(true); }},
        {"style simulations", [](CRendererTransform& r) { r.setRenderStyleSimulations(true); }},
        {"unembeddable", [](CRendererTransform& r) { r.setRenderUnembeddableFonts(true); }},
        {"unsubsettable", [](CRendererTransform& r) { r.setRenderUnsubsettableFonts(true); }},
        {"restricted", [](CRendererTransform& r) { r.setRenderRestrictedFonts(true); }},
        {"type 3", [](CRendererTransform& r) { r.setRenderType3Fonts(true); }},
        {"trueTypeNotDef", [](CRendererTransform& r) { r.setTrueTypeNotDef(true); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Starting afresh keeps the cases independent; several of the spot and alpha calls would
        // be refused after the halftone row.
        shared_ptr<CRendererTransform> r = renderer();
        const uint64_t before = r->copyParameters().hash;
        c.call(*r);
        const uint64_t after = r->copyParameters().hash;
        EXPECT_NE(after, before);
        // Storing an equal value must leave the hash as it is, so that a repeated setting does not
        // make the same configuration look like a new one.
        c.call(*r);
        EXPECT_EQ(r->copyParameters().hash, after);
        // The hash is the record's own: recomputing it gives the same value.
        CRendererParameters copy = r->copyParameters();
        // Works on a copy, so the transform's own record is not touched. A setter that changed a
        // field without refreshing the hash would be found here.
        copy.computeHash();
        EXPECT_EQ(copy.hash, after);
    }
}

TEST(RendererTransform, CacheSizesSwitchTheCachesAndPrune) {
    shared_ptr<CRendererTransform> t = renderer();
    t->setImageBrushCacheSize(20);
    EXPECT_TRUE(t->copyParameters().cacheImageBrushes);
    // The size is given in units of 1048576 bytes: 20 x 1048576 = 20971520.
    EXPECT_EQ(t->imageBrushCache.getCostLimit(), 20971520u);
    t->setImageBrushCacheSize(0);
    EXPECT_FALSE(t->copyParameters().cacheImageBrushes);
    // Size 0 clears the flag but leaves a limit of 1, the same state as after creation, and not a
    // limit of 0.
    EXPECT_EQ(t->imageBrushCache.getCostLimit(), 1u);

    // Least recently used goes first when the form cache is sized down.
    t->setFormCacheSize(3);
    shared_ptr<IDOMForm> forms[3];
    // Three entries of cost 1 fill the limit of 3 exactly. The form cache counts entries, not
    // bytes, so its size is used without scaling.
    for (uint64_t i = 0; i < 3; ++i) {
        forms[i] = form();
        EXPECT_TRUE(t->formCache.insert(i, forms[i], 1));
    }
    shared_ptr<IDOMForm> found;
    EXPECT_TRUE(t->formCache.find(0, found));  // 0 is now the most recent
    // Lowering the limit prunes at once. The order of use is now 1, 2, 0 from oldest to newest, so
    // entry 1 goes. Without the find above it would have been entry 0.
    t->setFormCacheSize(2);
    EXPECT_EQ(t->formCache.getCount(), 2u);
    EXPECT_TRUE(t->formCache.contains(0));
    EXPECT_FALSE(t->formCache.contains(1));
    EXPECT_TRUE(t->formCache.contains(2));
    t->setFormCacheSize(1);
    EXPECT_EQ(t->formCache.getCount(), 1u);
    // Either survivor passes, so this does not pin whether the contains calls above count as a
    // use.
    EXPECT_TRUE(t->formCache.contains(2) || t->formCache.contains(0));
    // One entry: a second insert evicts the first.
    EXPECT_TRUE(t->formCache.insert(7, forms[1], 1));
    EXPECT_EQ(t->formCache.getCount(), 1u);
    // The entry kept is the new one; an insert into a full cache makes room instead of being
    // refused.
    EXPECT_TRUE(t->formCache.contains(7));
}

TEST(RendererTransform, AnImageAboveTheLimitIsStoredNowhere) {
    shared_ptr<CRendererTransform> t = renderer();
    t->setRenderedImageCacheSize(1);
    std::pair<shared_ptr<IDOMImage>, bool> small{image(), false};
    // The limit is 1048576 bytes. A cost of 1000 fits; the next insert costs 1048577, a single
    // byte more than the whole cache may hold.
    EXPECT_TRUE(t->renderedImageCache.insert(1, small, 1000));
    EXPECT_FALSE(t->renderedImageCache.insert(2, small, 1048577));
    EXPECT_FALSE(t->renderedImageCache.contains(2));
    EXPECT_TRUE(t->renderedImageCache.contains(1));  // nothing evicted for it
    // Off: the limit of 1 byte refuses every image.
    t->setRenderedImageCacheSize(0);
    EXPECT_FALSE(t->copyParameters().cacheRenderedImages);
    EXPECT_EQ(t->renderedImageCache.getCount(), 0u);
    // A cost of 2 is the smallest whole number above the limit, so this tests the boundary.
    // Callers have to expect false from insert and carry on without the cache.
    EXPECT_FALSE(t->renderedImageCache.insert(3, small, 2));
}

TEST(RendererTransform, FlushCachesKeepsTheImageBrushes) {
    shared_ptr<CRendererTransform> t = renderer();
    // The limits are raised first, because at the initial limit of 1 the image of cost 10 and the
    // brush of cost 16 would be refused and the counts below would prove nothing.
    t->setRenderedImageCacheSize(1);
    t->setFormCacheSize(4);
    t->setUnpackedFormCacheSize(4);
    t->setNodeCacheSize(4);
    t->setImageBrushCacheSize(1);
    t->renderedImageCache.insert(1, {image(), true}, 10);
    t->formCache.insert(1, form(), 1);
    t->unpackedFormCache.insert(1, form(), 1);
    t->nodeCache.insert(1, group(), 1);
    // The local pointer keeps the brush alive after the transform has gone, so its reference count
    // can still be read.
    shared_ptr<IDOMImageBrush> brush = IDOMImageBrush::create(f(), image(), RectTmpl<double>(0, 0, 2, 2),
                                                              RectTmpl<double>(0, 0, 2, 2), CDOMBrushMatrix(), 1.0f, 0,
                                                              {}, nullptr, nullptr);
    t->imageBrushCache.insert(1, brush, 16);
    // Four caches are emptied. A caller who needs the image brushes released too has to size that
    // cache down or let the transform go.
    t->flushCaches();
    EXPECT_EQ(t->renderedImageCache.getCount(), 0u);
    EXPECT_EQ(t->formCache.getCount(), 0u);
    EXPECT_EQ(t->unpackedFormCache.getCount(), 0u);
    EXPECT_EQ(t->nodeCache.getCount(), 0u);
    EXPECT_EQ(t->imageBrushCache.getCount(), 1u);
    // The transform going releases them.
    const int32_t held = brush->getRefCount();
    // t is the only owner, so this destroys the transform and its caches with it.
    t = nullptr;
    EXPECT_EQ(brush->getRefCount(), held - 1);
}

TEST(RendererTransform, TransformChecksItsInput) {
    shared_ptr<CRendererTransform> t = renderer();
    shared_ptr<IDOMNode> out;
    // Starts as true so that a false afterwards shows the call wrote it.
    bool changed = true;
    CRendererError e = rendererError([&] { t->transform(out, nullptr, &changed, true, CTransformState()); });
    EXPECT_EQ(e.code, 16);
    EXPECT_EQ(e.line, 941);
    // The flag is cleared before the null node is refused, so a caller sees false even though the
    // call threw.
    EXPECT_FALSE(changed);

    shared_ptr<CRendererTransform> aborted = renderer(makeObject<CTestAbort>(1));
    // Set back to true to tell the order of the steps: the abort check comes before the flag is
    // cleared, so an aborted call leaves the caller's value as it was.
    changed = true;
    e = rendererError([&] { aborted->transform(out, page(), &changed, true, CTransformState()); });
    EXPECT_EQ(e.code, 15);
    EXPECT_EQ(e.line, 934);
    EXPECT_TRUE(changed);  // untouched

    // Nothing to render: the node comes back unchanged.
    shared_ptr<IDOMFixedPage> p = page({path(solid({1, 0, 0}))});
    t->transform(out, p, &changed, true, CTransformState());
    EXPECT_FALSE(changed);
    // Compared by address: an unchanged page is handed back as the same object, not as a copy.
    EXPECT_EQ(out.get(), p.get());
    PValue v;
    // A page that was not rendered must not be marked with the property either.
    EXPECT_FALSE(p->getProperty("HadTransparency", v));
    // The ink queries come with it.
    EXPECT_TRUE(IRendererTransform::findInks(f(), p).empty());
}

// The hash runs over the fields in the record's order, each with its own
// width: flags one byte, the brush-type tables thirteen bytes each, names
// their bytes one after another (an empty name still takes a step).
TEST(RendererTransform, TheHashRunsOverTheFieldsInOrder) {
    // A private copy whose fields are written directly, past the checks of the setters. That is
    // why a threshold array of 5 values can stand beside any width and height: computeHash takes
    // the record as it finds it.
    CRendererParameters p = renderer()->copyParameters();
    p.retainedSpots = names({"", "Gold"});
    p.droppedSpots = names({"Silver"});
    // One flag in each table, at different places, the second in the last slot. Swapping the two
    // tables or cutting one short would change the result.
    p.renderBrushTypes[3] = true;
    p.ignoreBrushTypes[12] = true;
    p.thresholdArray = thresholds(5);
    p.screenFrequency = 75.5f;
    p.computeHash();

    // The running value is fed into each step and replaced by its result, so both the order of the
    // fields and the way the bytes are split into steps affect the final hash.
    uint64_t h = 0;
    auto bytes = [&h](const void* data, uint32_t n) { hashData64(data, n, &h); };
    // The bool is turned into a byte of exactly 0 or 1, so the hash does not rest on how a bool is
    // stored.
    auto flag = [&](bool b) {
        const uint8_t v = b ? 1 : 0;
        bytes(&v, 1);
    };
    auto word = [&](uint32_t v) { bytes(&v, 4); };
    // Neither the number of names nor a separator is hashed. For an empty name a valid pointer is
    // passed with length 0.
    auto list = [&](const CKPLVector<KPLSysString>& v) {
        for (const KPLSysString& n : v) bytes(n.empty() ? "" : n.data(), uint32_t(n.size()));
    };
    // All thirteen flags go in as one step; calling flag() thirteen times would split the same
    // bytes differently.
    auto table = [&](const std::array<bool, kBrushTypeCount>& t) {
        uint8_t v[kBrushTypeCount];
        for (uint32_t i = 0; i < kBrushTypeCount; ++i) v[i] = t[i];
        bytes(v, kBrushTypeCount);
    };
    flag(p.useThreadPool);
    word(p.resolution);
    uint64_t space = 0;
    // Fatal on failure, since space would then not hold a usable hash. The colour space enters the
    // sum as its own 8-byte hash, so two equal spaces in different objects give the same result.
    ASSERT_TRUE(p.colorSpace->computeHash(space));
    bytes(&space, 8);
    flag(p.vectorFragments);
    flag(p.imageMatrixFragments);
    word(p.vectorResolution);
    word(p.maxFragmentsPerSquareInch);
    word(p.fallbackResolution);
    // The order inside this list is part of the format, as it is for every call around it. A new
    // field in the record needs its step here at the matching position.
    for (bool b : {p.cacheRenderedImages, p.pixelAlignForms, p.cacheForms, p.cacheNodes, p.prepareGlyphFonts,
                   p.cacheImageBrushes, p.cacheUnpackedForms, p.halftone, p.useThresholdArray})
        flag(b);
    word(p.thresholdWidth);
    word(p.thresholdHeight);
    bytes(p.thresholdArray.data(), p.thresholdArray.size());
    // The bits of the float are hashed, not a rounded number, so 75.5 and 75.0 differ.
    bytes(&p.screenFrequency, 4);
    flag(p.useFullResolutionForImageFlattening);
    flag(p.renderAlpha);
    flag(p.retainAllSpots);
    list(p.retainedSpots);
    flag(p.mergeAllSpots);
    list(p.mergedSpots);
    list(p.droppedSpots);
    flag(p.colorManagementOptions[0]);
    flag(p.colorManagementOptions[1]);
    bytes(&p.itemMergeFactor, 4);
    bytes(&p.maxWorkItemPixels, 8);
    flag(p.compressResults);
    word(p.compressMinPixels);
    flag(p.itemPerNode);
    flag(p.keepAreasOpen);
    flag(p.renderFlaggedNodes);
    // Widened to 64 bits so that the step is 8 bytes for any pointer size. As the value is an
    // address, the hash of a record with a callback can differ from one run of the program to the
    // next.
    const uint64_t callback = uint64_t(reinterpret_cast<uintptr_t>(p.renderCallback));
    const uint64_t context = uint64_t(reinterpret_cast<uintptr_t>(p.renderCallbackContext));
    bytes(&callback, 8);
    bytes(&context, 8);
    for (bool b : {p.renderTransparency, p.blendSpaceCheck, p.renderBlendModes, p.renderComplexGroups,
                   p.renderMaskedImages, p.renderOpacityMasks})
        flag(b);
    table(p.renderBrushTypes);
    table(p.ignoreBrushTypes);
    flag(p.renderRadialFocusOutside);
    flag(p.renderUnconvertibleRadialShadings);
    flag(p.renderUnconvertibleTilingPatterns);
    bytes(&p.maxVisualBrushTileSize, 8);
    for (bool b : {p.renderStyleSimulations, p.renderUnembeddableFonts, p.renderUnsubsettableFonts,
                   p.renderRestrictedFonts, p.renderType3Fonts, p.trueTypeNotDef})
        flag(b);
    EXPECT_EQ(p.hash, h);

    // An empty name counts: it is not the same list as none.
    shared_ptr<CRendererTransform> t = renderer();
    // Both lists hold the same four characters in total, so only the extra step for the empty name
    // can separate their hashes.
    t->setRetainedSpots(names({"Gold"}));
    const uint64_t one = t->copyParameters().hash;
    t->setRetainedSpots(names({"", "Gold"}));
    EXPECT_NE(t->copyParameters().hash, one);
    // A record without a colour space cannot be hashed.
    CRendererParameters bare;
    // The failure is an exception, not a hash of 0, so a record must be given its colour space
    // before it is hashed.
    CRendererError e = rendererError([&] { bare.computeHash(); });
    EXPECT_EQ(e.code, 99);
    EXPECT_EQ(e.line, 1318);
    EXPECT_EQ(e.text, "Internal Error: Unable to hash renderer transform parameters");
}

// A transform that was never initialised refuses every option operation; its
// flush needs the form unpacker that initialisation makes.
TEST(RendererTransform, AnUninitialisedTransformRefusesItsOptions) {
    // Made directly, without IRendererTransform::create, so the object exists but has not been set
    // up.
    shared_ptr<CRendererTransform> t = makeObject<CRendererTransform>();
    // The arguments are values that an initialised transform accepts, so only the missing
    // initialisation can cause the refusal. Getters are refused just like setters.
    const std::function<void()> calls[] = {
        [&] { t->setResolution(150); },
        [&] { t->getResolution(); },
        [&] { t->getColorSpace(); },
        [&] { t->setColorSpace(IDOMColorSpaceDeviceGray::create(f())); },
        [&] { t->setDefaultCMYKColorSpace(); },
        [&] { t->setRenderTransparency(true); },
        [&] { t->setVectorResolution(600); },
    };
    for (const auto& call : calls) {
        CRendererError e = rendererError(call);
        EXPECT_EQ(e.code, 2);
        // All calls report the same line, whereas the refusals of bad values each name the check
        // of their own operation.
        EXPECT_EQ(e.line, 5329);
    }
    // The flush fails at a place of its own, so it does not go through the check shared by the
    // option calls.
    CRendererError e = rendererError([&] { t->flushCaches(); });
    EXPECT_EQ(e.code, 2);
    EXPECT_EQ(e.line, 1154);
}

// The resource operations hand back what they are given; each asks the abort
// object first, with its own line.
TEST(RendererTransform, ResourcesComeBackAsTheyWere) {
    shared_ptr<CRendererTransform> t = renderer();
    shared_ptr<IDOMColorSpace> space = rgb();
    shared_ptr<IDOMColor> c = colour({1, 0, 0});
    shared_ptr<IDOMImage> img = image();
    shared_ptr<IDOMBrush> brush = solid({0, 1, 0});
    shared_ptr<IDOMColorSpace> outSpace;
    shared_ptr<IDOMColor> outColour;
    shared_ptr<IDOMImage> outImage;
    shared_ptr<IDOMBrush> outBrush;
    const CTransformState s;
    t->transformColorSpace(outSpace, space, s);
    t->transformColor(outColour, c, s);
    t->transformImage(outImage, img, s);
    t->transformBrush(outBrush, brush, 0, s);
    // Addresses are compared, so a copy with equal content would fail.
    EXPECT_EQ(outSpace.get(), space.get());
    EXPECT_EQ(outColour.get(), c.get());
    EXPECT_EQ(outImage.get(), img.get());
    EXPECT_EQ(outBrush.get(), brush.get());

    // One aborted transform serves all four calls below, so its abort object has to go on stopping
    // them after the first one.
    shared_ptr<CRendererTransform> stopped = renderer(makeObject<CTestAbort>(1));
    // The code is 15 for all four, so the line is what tells which operation was stopped.
    const std::pair<std::function<void()>, int> calls[] = {
        {[&] { stopped->transformColorSpace(outSpace, space, s); }, 926},
        {[&] { stopped->transformColor(outColour, c, s); }, 920},
        {[&] { stopped->transformImage(outImage, img, s); }, 914},
        {[&] { stopped->transformBrush(outBrush, brush, 0, s); }, 908},
    };
    for (const auto& [call, line] : calls) {
        CRendererError e = rendererError(call);
        EXPECT_EQ(e.code, 15);
        EXPECT_EQ(e.line, line);
    }
}

// The monitor gives the abort object and the tick: one tick per transform
// call; without a monitor neither is asked.
TEST(RendererTransform, TheProgressMonitorGivesAbortAndTick) {
    shared_ptr<CRendererTransform> t = renderer();
    auto tick = makeObject<CTestTick>();
    // This monitor carries a tick but no abort object, which is why getAbort is empty below.
    t->setProgressMonitor(monitor(tick));
    shared_ptr<IDOMNode> out;
    bool changed = false;
    t->transform(out, page({path(solid({1, 0, 0}))}), &changed, true, CTransformState());
    t->transform(out, page(), &changed, true, CTransformState());
    // Two calls, two ticks; the number of nodes on the page makes no difference.
    EXPECT_EQ(tick->record, "tt");
    EXPECT_FALSE(t->getAbort());

    // A new monitor replaces the old one entirely: the earlier tick is dropped with it, so the
    // record stays at two.
    t->setProgressMonitor(monitor(nullptr, makeObject<CTestAbort>(1)));
    CRendererError e = rendererError([&] { t->transform(out, page(), &changed, true, CTransformState()); });
    EXPECT_EQ(e.code, 15);
    EXPECT_EQ(tick->record, "tt");

    t->setProgressMonitor(nullptr);
    EXPECT_FALSE(t->getAbort());
    // Succeeds because removing the monitor also removed the abort object that stopped the
    // previous call.
    t->transform(out, page(), &changed, true, CTransformState());
    EXPECT_EQ(tick->record, "tt");
}

// An accounting fault of a renderer cache is reported under the cache's full
// name, "prune" or "take" after it.
TEST(RendererTransform, CachesReportUnderTheirOwnNames) {
    // Needed only to name the cache types: decltype does not evaluate its operand, and
    // functionName is called on the type, so no cache is touched.
    shared_ptr<CRendererTransform> t = renderer();
    // The name is built from the stored type alone. The form cache and the unpacked form cache
    // hold the same type, so a report cannot tell one from the other.
    const std::pair<std::string, std::string> names[] = {
        {decltype(t->renderedImageCache)::functionName("prune"),
         "KPL::CKPLCache<struct std::pair<class KPL::shared_ptr<class KPL::IDOMImage>,bool> >::prune"},
        {decltype(t->formCache)::functionName("prune"), "KPL::CKPLCache<class KPL::shared_ptr<class KPL::IDOMForm> >::prune"},
        {decltype(t->unpackedFormCache)::functionName("take"),
         "KPL::CKPLCache<class KPL::shared_ptr<class KPL::IDOMForm> >::take"},
        {decltype(t->imageBrushCache)::functionName("prune"),
         "KPL::CKPLCache<class KPL::shared_ptr<class KPL::IDOMImageBrush> >::prune"},
        {decltype(t->nodeCache)::functionName("take"), "KPL::CKPLCache<class KPL::shared_ptr<class KPL::IDOMNode> >::take"},
        {decltype(t->renderedImageCache)::functionName("take"),
         "KPL::CKPLCache<struct std::pair<class KPL::shared_ptr<class KPL::IDOMImage>,bool> >::take"},
    };
    for (const auto& [name, expected] : names) EXPECT_EQ(name, expected);
}

}  // namespace
}  // namespace TulnOrvo::test
