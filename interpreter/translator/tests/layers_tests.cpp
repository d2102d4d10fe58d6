// The translator's layers: the chain xlatOpen builds, the base layer's own
// controls, the request handler's codes, the translator operators and the
// front layer's named requests and controls.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dlist.h"
#include "graphics.h"
#include "pagedevice.h"
#include "vmnames.h"
#include "vmsysnamesidx.h"
#include "xlatjobfixture.h"

namespace {

using xlattest::Direct;

std::string chainOf(VmContext* ctx) {
    std::string names;
    for (DeviceNode* n = devHead(ctx); n; n = n->next) names += std::string(names.empty() ? "" : " ") + n->desc->name;
    return names;
}

TEST(XlatLayers, TheChainAndItsDescriptorFlags) {
    const struct {
        const char* options;
        uint32_t baseFlags;
    } cases[] = {
        {"xlat;level3", 0xc0002412u},
        {"xlat", 0xc0802412u},
        {"xlat;level3;nomasks", 0xc0802412u},
        {"xlat;level3;eps", 0xc0000412u},
        {"xlatsep;level2", 0xc0802412u},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        Direct d(c.options);
        ASSERT_EQ(d.error, "");
        EXPECT_EQ(chainOf(d.ctx()), "@xlatsepfront @disclist @xlatsep");
        DeviceNode* front = devHead(d.ctx());
        EXPECT_EQ(front->desc->flags, 0x40200400u);
        EXPECT_EQ(front->next->next->desc->flags, c.baseFlags);
        // The front layer shares the base layer's state.
        EXPECT_EQ(front->priv, front->next->next->priv);
    }
    EXPECT_EQ(xlatFormDescriptor()->flags, 0x40800400u);
    // Without an image registry and the image's arguments the painter's
    // reuse controls are declined at the front, so the recorder never keeps
    // them for the base layer.
    Direct d("xlat;level3");
    struct {
        uint32_t flags;
        int32_t id;
        void* args;
    } block{1, 3, nullptr};
    EXPECT_EQ(devControl(d.ctx(), 0x20014, &block, sizeof block), VM_NOTHANDLED);
    EXPECT_EQ(devControl(d.ctx(), 0x20019, &block, sizeof block), VM_NOTHANDLED);
    EXPECT_EQ(xlatPatternDescriptor()->flags, 0x40800400u);
}

TEST(XlatLayers, DeviceSetUpMakesThePageDeviceRecord) {
    const struct {
        const char* options;
        uint8_t bytes[4];
    } cases[] = {
        {"xlatsep;width=8.5;height=11", {6, 0, 4, 39}},
        {"xlat;width=8.5;height=11", {0, 7, 0, 39}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        Direct d(c.options);
        VmValue block[2] = {0, 0};
        ASSERT_EQ(xlatControl(d.ctx(), 8, block, sizeof block, d.base()), 0);
        const PageDeviceRecord* r = pageRecordOf(block[0]);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(vmVal(r), block[1]);
        EXPECT_EQ(r->flags, 0xd4180u);
        EXPECT_EQ(r->separationModels, c.bytes[0]);
        EXPECT_EQ(r->compositeModels, c.bytes[1]);
        if (c.bytes[2]) { EXPECT_EQ(r->chosenModel, c.bytes[2]); }
        EXPECT_EQ(r->blendModel, c.bytes[3]);
        EXPECT_FLOAT_EQ(r->pageSize[0], 612);
        EXPECT_FLOAT_EQ(r->pageSize[1], 792);
        EXPECT_FLOAT_EQ(r->xres, 300);
        objRelease(d.ctx(), block[0]);
        // The installed device's record carries the flag word too.
        EXPECT_EQ(gsCurrent(d.ctx())->pd->flags, 0xd4180u);
    }
}

TEST(XlatLayers, BaseControls) {
    Direct d("xlatsep");
    VmContext* ctx = d.ctx();
    DeviceNode* base = d.base();
    XlatDevice* dev = d.dev();
    // 4: the plates are the separation names before the first empty one.
    d.run("<< /Separations true /ProcessColorModel /DeviceCMYK /SeparationColorNames [/Spot] "
          "/SeparationOrder [/Cyan /Magenta /Yellow /Black /Spot] >> setpagedevice");
    ASSERT_EQ(d.error, "") << d.stack("$error /errorinfo get");
    uint8_t one = 1;
    ASSERT_EQ(xlatControl(ctx, 4, &one, 1, base), 0);
    int32_t names = 0;
    for (const VmValue* s = gsCurrent(ctx)->pd->separationOrder; s && *s; ++s) ++names;
    EXPECT_EQ(names, 5);
    EXPECT_EQ(dev->plateCount, 5);
    // 5: TransformSpots must be an array.
    VmDict* keys = vmNewDict(ctx, 2, 0);
    dictPut(ctx, keys, nameFromCString(ctx, "TransformSpots"), vmInt(3));
    EXPECT_EQ(xlatControl(ctx, 5, &keys, sizeof keys, base), E_typecheck);
    const VmValue spots = d.eval("[/Gold]");
    dictPut(ctx, keys, nameFromCString(ctx, "TransformSpots"), spots);
    EXPECT_EQ(xlatControl(ctx, 5, &keys, sizeof keys, base), 0);
    // Kept as a global copy of the list (a restore may take the job's away).
    EXPECT_TRUE(xlatSameContent(ctx, dev->job->transformSpots, spots));
    ASSERT_TRUE(vmIsHeap(dev->job->transformSpots));
    EXPECT_NE(vmObj(dev->job->transformSpots)->attrs & A_GLOBAL, 0u);
    objRelease(ctx, vmVal(keys));
    // 9: the box's width and height.
    float box[6] = {10, 20, 110, 220, 0, 0};
    EXPECT_EQ(xlatControl(ctx, 9, box, sizeof box, base), 0);
    EXPECT_FLOAT_EQ(box[4], 100);
    EXPECT_FLOAT_EQ(box[5], 200);
    // 14: the first layer flagged for the clip test keeps the value.
    int32_t on = 1;
    EXPECT_EQ(xlatControl(ctx, 14, &on, sizeof on, base), 0);
    EXPECT_EQ(devHead(ctx)->converterMark & 0x100u, 0x100u);
    // 0x20014: a block of 32 bytes with a positive identifier, one image at a time.
    int32_t image[8] = {0};
    EXPECT_EQ(xlatControl(ctx, 0x20014, image, 16, base), E_typecheck);
    EXPECT_EQ(xlatControl(ctx, 0x20014, image, sizeof image, base), E_typecheck);
    image[0] = 5;
    dev->injectedOpen = 1;
    EXPECT_EQ(xlatControl(ctx, 0x20014, image, sizeof image, base), E_limitcheck);
    dev->injectedOpen = 0;
    // Codes of nobody's answer 0.
    EXPECT_EQ(xlatControl(ctx, 0x7777, nullptr, 0, base), 0);
}

TEST(XlatLayers, RequestHandlerCodes) {
    Direct d("xlat");
    VmContext* ctx = d.ctx();
    DeviceNode* base = d.base();
    XlatDevice* dev = d.dev();
    // 0x12002 exchanges the options word (a code of the capture layers' handler, not routed by the base).
    uint32_t word = 0x1234;
    const uint32_t before = dev->job->options;
    EXPECT_EQ(xlatControl(ctx, 0x12002, &word, sizeof word, base), 0);
    EXPECT_EQ(word, 0x1234u);
    EXPECT_EQ(xlatRequest(ctx, dev, 0x12002, &word, sizeof word, base), 0);
    EXPECT_EQ(word, before);
    EXPECT_EQ(dev->job->options, 0x1234u);
    word = before;
    EXPECT_EQ(xlatRequest(ctx, dev, 0x12002, &word, sizeof word, base), 0);
    EXPECT_EQ(xlatRequest(ctx, dev, 0x12002, &word, 2, base), E_typecheck);
    // 0x12007 copies the colour values when the colour is no Separation or DeviceN.
    const float values[4] = {0.25f, 0.5f, 0.75f, 1};
    EXPECT_EQ(xlatControl(ctx, 0x12007, const_cast<float*>(values), sizeof values, base), 0);
    EXPECT_FLOAT_EQ(gsCurrent(ctx)->colour.components[1], 0.5f);
    EXPECT_EQ(xlatControl(ctx, 0x12007, const_cast<float*>(values), 8, base), E_typecheck);
    // The fill colour's indices.
    const struct {
        int code;
        int32_t value;
        int32_t spot, hifi, space;
    } indices[] = {
        {0x12015, 7, -1, 7, -1},
        {0x12016, 3, 3, -1, -1},
        {0x12017, 9, -1, -1, 9},
        {0x12018, 0, -1, -1, -1},
    };
    for (const auto& c : indices) {
        int32_t v = c.value;
        EXPECT_EQ(xlatRequest(ctx, dev, c.code, &v, sizeof v, base), 0) << c.code;
        EXPECT_EQ(dev->fillIndex[0], c.spot) << c.code;
        EXPECT_EQ(dev->fillIndex[1], c.hifi) << c.code;
        EXPECT_EQ(dev->fillIndex[2], c.space) << c.code;
    }
    // The writes into the page file.
    const std::string before1 = d.pageText();
    const char bytes[] = "a(b\\";
    EXPECT_EQ(xlatControl(ctx, 0x1201a, const_cast<char*>("q\n"), 2, base), 0);
    EXPECT_EQ(xlatControl(ctx, 0x1201b, const_cast<char*>(bytes), 4, base), 0);
    EXPECT_EQ(xlatControl(ctx, 0x1201c, const_cast<char*>("xy"), 2, base), 0);
    const std::string written = d.pageText().substr(before1.size());
    EXPECT_EQ(written.substr(0, 2), "q\n");
    EXPECT_NE(written.find("(a\\(b\\\\)"), std::string::npos) << written;
    EXPECT_NE(written.find("<7879>"), std::string::npos) << written;
    // 0x12030 takes a 4-byte identifier only.
    int32_t id = 42;
    EXPECT_EQ(xlatControl(ctx, 0x12030, &id, 4, base), 0);
    EXPECT_EQ(dev->imageId, 42);
    EXPECT_EQ(xlatControl(ctx, 0x12030, &id, 2, base), E_typecheck);
    dev->imageId = 0;
    // 0x1401c and 0x1401d answer yes; 0x14023 only with ";invisibletext".
    for (int code : {0x1401c, 0x1401d}) {
        int32_t yes = 0;
        EXPECT_EQ(xlatControl(ctx, code, &yes, sizeof yes, base), 0);
        EXPECT_EQ(yes, 1);
    }
    int32_t invisible = 0;
    EXPECT_EQ(xlatControl(ctx, 0x14023, &invisible, sizeof invisible, base), 0);
    EXPECT_EQ(invisible, 0);
    Direct t("xlat;invisibletext");
    EXPECT_EQ(xlatControl(t.ctx(), 0x14023, &invisible, sizeof invisible, t.base()), 0);
    EXPECT_EQ(invisible, 1);
}

TEST(XlatLayers, TranslatorOperators) {
    Direct d("xlat");
    // A name neither layer knows stays undefined; without an EPS directory so is xlatepsfile.
    d.run("nosuchtranslatorname");
    EXPECT_EQ(d.error, "undefined");
    d.run("(a.eps) xlatepsfile");
    EXPECT_EQ(d.error, "undefined");
    d.run("xlatsetpdf");
    EXPECT_EQ(d.error, "");
    EXPECT_EQ(d.dev()->job->inputIsPdf, 1);
    d.run("0.5 xlathifitint");
    EXPECT_EQ(d.dev()->hifiTint, 32767);

    // With an EPS directory: the last component after a backslash, joined with a slash.
    Direct e("xlat;epsdir=%ram%eps;width=8.5;height=11");
    e.run("(C:\\\\figures\\\\art.eps) xlatepsfile");
    ASSERT_EQ(e.error, "");
    EXPECT_EQ(chainOf(e.ctx()), "@xlatsep @xlatsepfront @disclist @xlatsep");
    e.run("newpath 10 10 moveto 50 50 lineto stroke xlatendepsfile");
    ASSERT_EQ(e.error, "");
    EXPECT_EQ(chainOf(e.ctx()), "@xlatsepfront @disclist @xlatsep");
    // The enclosing page calls the EPS by its name in the directory.
    EXPECT_NE(e.pageText().find("(%ram%eps/art.eps)"), std::string::npos) << e.pageText();
    EXPECT_NE(e.pageText().find("eps\n"), std::string::npos) << e.pageText();
    const std::string eps = e.ramFile("%ram%eps/art.eps");
    EXPECT_EQ(eps.substr(0, 25), "%!PS-Adobe-3.0 EPSF-3.0\n%");
    EXPECT_EQ(eps.find("%%Pages"), std::string::npos);
    EXPECT_EQ(eps.find("%%Page:"), std::string::npos);
    EXPECT_NE(eps.find("showpage\n"), std::string::npos);
    xlattest::expectValidDocument(eps);
    // A name with an unbalanced parenthesis stays one string of the page.
    e.run("(x\\(y.eps) xlatepsfile xlatendepsfile");
    ASSERT_EQ(e.error, "");
    EXPECT_NE(e.pageText().find("(%ram%eps/x\\(y.eps)"), std::string::npos) << e.pageText();
    EXPECT_NE(e.ramFile("%ram%eps/x(y.eps"), "<none>");
    // A name that is only the directory's parent is refused.
    e.run("(..) xlatepsfile");
    EXPECT_EQ(e.error, "invalidfileaccess");
}

TEST(XlatLayers, APageDeviceRequestInsideAFormCaptureIsEmptied) {
    Direct d("xlat");
    VmContext* ctx = d.ctx();
    ASSERT_EQ(devPush(ctx, xlatFormDescriptor()), 0);
    DeviceNode* form = devHead(ctx);
    ASSERT_NE(xlatDeviceOf(form), nullptr);
    EXPECT_EQ(xlatDeviceOf(form)->parent, d.dev());
    VmDict* keys = vmNewDict(ctx, 4, 0);
    dictPut(ctx, keys, nameFromCString(ctx, "PageSize"), vmInt(1));
    dictPut(ctx, keys, nameFromCString(ctx, "TransformSpots"), vmInt(2));
    EXPECT_EQ(form->desc->control(ctx, 5, &keys, sizeof keys, form), 0);
    EXPECT_EQ(keys->storage->count, 0u);
    DeviceNode* answer = nullptr;
    EXPECT_EQ(form->desc->control(ctx, 0x10802, &answer, sizeof answer, form), 0);
    EXPECT_EQ(answer, form);
    objRelease(ctx, vmVal(keys));
    EXPECT_EQ(devPop(ctx), 0);
}

TEST(XlatLayers, FrontLevelRequests) {
    const struct {
        const char* options;
        const char* answer;
    } cases[] = {
        {"xlat;level3", "false true true true"},
        {"xlat", "true false false false"},
        {"xlat;level2;nocie", "false true false false"},
    };
    for (const auto& c : cases) {
        Direct d(c.options);
        EXPECT_EQ(d.stack("xlat_islevel1 xlat_islevel2 xlat_islevel3 xlat_iscie"), c.answer) << c.options;
    }
}

TEST(XlatLayers, FrontImageRequests) {
    Direct d("xlat");
    const struct {
        const char* dict;
        const char* twelve;  // the answer of xlat_is_12bit_image
        const char* decode;  // the error of xlat_get_image_decode_bpc, "" when taken
    } cases[] = {
        {"<< /ImageType 1 /BitsPerComponent 12 /Decode [0 1] >>", "true", ""},
        {"<< /ImageType 4 /BitsPerComponent 8 /Decode [0 1 0 1 0 1] >>", "false", ""},
        {"<< /ImageType 3 /DataDict << /ImageType 1 /BitsPerComponent 12 /Decode [1 0] >> >>", "true", ""},
        {"<< /ImageType 2 /BitsPerComponent 8 >>", "limitcheck", "limitcheck"},
        {"<< /ImageType 1 /BitsPerComponent 8 >>", "false", "typecheck"},
        {"<< /ImageType 1 /BitsPerComponent 8 /Decode [0 1 0] >>", "false", "rangecheck"},
        {"<< /ImageType 1 /BitsPerComponent 8 /Decode [] >>", "false", "rangecheck"},
        {"<< /ImageType 1 /BitsPerComponent 8.0 /Decode [0 1] >>", "typecheck", "typecheck"},
        {"<< /BitsPerComponent 8 >>", "typecheck", "typecheck"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dict);
        const std::string twelve = d.stack(std::string(c.dict) + " xlat_is_12bit_image");
        if (d.error.empty()) EXPECT_EQ(twelve, c.twelve);
        else EXPECT_EQ(d.error, c.twelve);
        d.stack(std::string(c.dict) + " xlat_get_image_decode_bpc");
        EXPECT_EQ(d.error, c.decode);
    }
    d.stack("<< /ImageType 1 /BitsPerComponent 4 /Decode [1 0 0.5 0.25] >> xlat_get_image_decode_bpc");
    EXPECT_EQ(d.dev()->imageBpc, 4);
    EXPECT_EQ(d.dev()->imageDecodeCount, 4);
    EXPECT_FLOAT_EQ(d.dev()->imageDecode[2], 0.5f);
    d.stack("xlat_get_image_decode_bpc");
    EXPECT_EQ(d.error, "stackunderflow");
}

std::vector<int> gSeenCodes;
std::vector<std::string> gSeenBlocks;
int spyControl(VmContext* ctx, int code, void* block, size_t size, DeviceNode* node) {
    gSeenCodes.push_back(code);
    gSeenBlocks.emplace_back(static_cast<const char*>(block), block ? size : 0);
    return xlatControl(ctx, code, block, size, node);
}

// The duotone space the front layer keeps outlives the request: a global
// copy, whole after the restore of the save the job's space was made in;
// a restore that takes global memory back lets it go first.
TEST(XlatLayers, DuotoneSpaceKeptAsAGlobalCopy) {
    Direct d("xlat");
    XlatDevice* dev = d.dev();
    EXPECT_EQ(d.stack("save /outer exch def"), "");
    EXPECT_EQ(d.stack("save [/DeviceN [/Black /PANTONE] /DeviceCMYK {} ] 2 xlat_capture_duotone_test_colour_space restore "
                      "save [/DeviceN [/Cyan] /DeviceGray {} ] pop restore"),
              "");
    EXPECT_EQ(d.error, "");
    const VmValue kept = dev->duotoneSpace;
    ASSERT_TRUE(vmIsType(kept, VT_ARRAY));
    EXPECT_NE(vmObj(kept)->attrs & A_GLOBAL, 0u);
    ASSERT_EQ(vmArr(kept)->h.length, 4);
    const VmValue names = objArrayGet(vmArr(kept), 1);
    ASSERT_TRUE(vmIsType(names, VT_ARRAY));
    EXPECT_EQ(vmArr(names)->h.length, 2);
    // The spot-transform list of control 5 likewise.
    VmContext* ctx = d.ctx();
    VmDict* keys = vmNewDict(ctx, 2, 0);
    dictPut(ctx, keys, nameFromCString(ctx, "TransformSpots"), d.eval("[/Gold]"));
    EXPECT_EQ(xlatControl(ctx, 5, &keys, sizeof keys, d.base()), 0);
    objRelease(ctx, vmVal(keys));
    EXPECT_TRUE(vmIsType(dev->job->transformSpots, VT_ARRAY));
    EXPECT_EQ(d.stack("outer restore"), "");
    EXPECT_EQ(d.error, "");
    EXPECT_EQ(dev->duotoneSpace, VmValue(0));
    EXPECT_EQ(dev->job->transformSpots, VmValue(0));
    EXPECT_EQ(d.stack("[/DeviceN [/Black /PANTONE] /DeviceCMYK {} ] 2 xlat_capture_duotone_test_colour_space "
                      "null xlat_capture_duotone_alt_colour_space"),
              "");
    EXPECT_EQ(dev->duotoneSpace, VmValue(0));
}

TEST(XlatLayers, FrontDuotoneAndPatternSpaceRequests) {
    Direct d("xlat");
    XlatDevice* dev = d.dev();
    // The base layer's control records the codes it receives.
    d.base()->desc->control = spyControl;
    gSeenCodes.clear();
    gSeenBlocks.clear();
    EXPECT_EQ(d.stack("[/DeviceN [/Black /PANTONE] /DeviceCMYK {} ] 2 xlat_capture_duotone_test_colour_space"), "");
    EXPECT_EQ(d.error, "");
    EXPECT_FLOAT_EQ(dev->duotoneValue, 2);
    // The alternate's text (the process base of the Indexed pair), the lookup bytes of its fourth
    // element and the 2-byte record: the test value (the duotone's ink count) and the base's components.
    d.stack("[/Indexed /DeviceRGB 1 (abcdef)] xlat_capture_duotone_alt_colour_space");
    ASSERT_EQ(d.error, "");
    ASSERT_NE(dev->indexedAlt, nullptr);
    EXPECT_EQ(dev->indexedPending, 1);
    const std::string alt(reinterpret_cast<const char*>(dev->indexedAlt));
    EXPECT_EQ(alt, "/DeviceRGB");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(dev->indexedLookup), dev->indexedLookupSize), "abcdef");
    EXPECT_EQ(dev->indexedN, 2);
    EXPECT_EQ(dev->indexedM, 3);
    EXPECT_EQ(gSeenCodes, (std::vector<int>{0x12028, 0x12027, 0x12029}));
    // The blocks: the alternate's text with its terminator, the lookup bytes, then n and m.
    ASSERT_EQ(gSeenBlocks.size(), 3u);
    EXPECT_EQ(gSeenBlocks[0], alt + std::string(1, '\0'));
    EXPECT_EQ(gSeenBlocks[1], "abcdef");
    EXPECT_EQ(gSeenBlocks[2], std::string("\2\3", 2));
    const struct {
        const char* space;
        int m;
    } bases[] = {{"[/Indexed /DeviceCMYK 1 (ab)]", 4},
                 {"[/Indexed /DeviceGray 1 (ab)]", 1},
                 {"[/Indexed [/DeviceRGB] 1 (ab)]", 3},
                 {"[/Indexed [/CIEBasedABC <<>>] 1 (ab)]", 3},
                 {"[/Indexed [/CIEBasedDEFG <<>>] 1 (ab)]", 4},
                 // An array that is no Indexed pair is its own alternate.
                 {"[/DeviceN [/A /B /C] /DeviceCMYK {}]", 3},
                 {"[/X /Y [/DeviceN [/A /B /C] /DeviceCMYK {}] (ab)]", 0}};
    for (const auto& b : bases) {
        d.stack(std::string(b.space) + " xlat_capture_duotone_alt_colour_space");
        EXPECT_EQ(dev->indexedM, b.m) << b.space;
    }
    // Null forgets the state.
    EXPECT_EQ(d.stack("null xlat_capture_duotone_alt_colour_space xlat_is_photoshop_duotone"), "false");
    EXPECT_EQ(dev->duotoneSpace, VmValue(0));
    d.stack("[] xlat_capture_duotone_alt_colour_space");
    EXPECT_EQ(d.error, "typecheck");
    // The pattern colour space is checked.
    d.stack("/DeviceRGB xlat_patterncolorspace");
    EXPECT_EQ(d.error, "");
    d.stack("/NoSuchSpace xlat_patterncolorspace");
    EXPECT_EQ(d.error, "typecheck");
    d.stack("xlat_patterncolorspace");
    EXPECT_EQ(d.error, "stackunderflow");
}

// Each page starts with the front layer's own procedures, whatever the last
// page changed in its node's table.
TEST(XlatLayers, FrontBeginPageRestoresItsProcedures) {
    Direct d("xlat;level3");
    ASSERT_EQ(d.error, "");
    DeviceNode* front = devHead(d.ctx());
    ASSERT_STREQ(front->desc->name, "@xlatsepfront");
    const DeviceDescriptor* own = xlatFrontDescriptor();
    front->desc->setColourSpace = nullptr;
    front->desc->setPath = nullptr;
    front->desc->fill = nullptr;
    front->desc->showGlyphs = nullptr;
    front->desc->control = nullptr;
    d.run("showpage");
    ASSERT_EQ(d.error, "");
    front = devHead(d.ctx());
    ASSERT_STREQ(front->desc->name, "@xlatsepfront");
    EXPECT_EQ(front->desc->setColourSpace, own->setColourSpace);
    EXPECT_EQ(front->desc->setPath, own->setPath);
    EXPECT_EQ(front->desc->fill, own->fill);
    EXPECT_EQ(front->desc->showGlyphs, own->showGlyphs);
    EXPECT_EQ(front->desc->control, own->control);
}

// While text is captured a clip with nothing inside it marks the clip
// empty: a clip held as spans by its spans, any other by its path's box.
TEST(XlatLayers, ATextCaptureClipWithoutSpansIsEmpty) {
    Direct d("xlat;level3");
    ASSERT_EQ(d.error, "");
    VmContext* ctx = d.ctx();
    DeviceNode* front = devHead(ctx);
    ASSERT_STREQ(front->desc->name, "@xlatsepfront");
    XlatDevice* dev = d.dev();
    d.run("newpath 10 10 moveto 110 10 lineto 110 110 lineto 10 110 lineto closepath clip newpath");
    ASSERT_EQ(d.error, "");
    PathObj* clip = gsCurrent(ctx)->clip;
    ASSERT_NE(clip, nullptr);
    auto spans = [&](VmValue shape) {
        ASSERT_FALSE(vmIsCode(shape));
        if (clip->shape) objRelease(ctx, vmVal(clip->shape));
        clip->shape = shapeOf(shape);
    };
    const struct {
        const char* name;
        bool emptySpans;
        bool empty;
    } cases[] = {
        {"a box with spans", false, false},
        {"a box whose spans are none", true, true},
    };
    dev->textCapture = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        spans(c.emptySpans ? shapeEmpty(ctx) : shapeFromRect(ctx, 10, 10, 110, 110));
        dev->clipEmpty = 0;
        EXPECT_EQ(xlatFrontDescriptor()->clip(ctx, 0, front), 0);
        EXPECT_EQ(dev->clipEmpty, c.empty ? 1 : 0);
    }
    // Outside a text capture the mark is left alone.
    dev->textCapture = 0;
    dev->clipEmpty = 0;
    EXPECT_EQ(xlatFrontDescriptor()->clip(ctx, 0, front), 0);
    EXPECT_EQ(dev->clipEmpty, 0);
}

// The pattern colour space request checks the whole space as setcolorspace
// would: its family first, then every part of it.
TEST(XlatLayers, PatternSpaceRequestValidatesTheSpace) {
    Direct d("xlat;level3");
    const struct {
        const char* space;
        const char* error;
    } cases[] = {
        {"/DeviceCMYK", ""},
        {"[/Separation /Gold /DeviceCMYK {pop 0 0 0 1}]", ""},
        {"[/Indexed /DeviceRGB 1 (abcdef)]", ""},
        {"[/DeviceN [/A /B] /DeviceGray {pop}]", ""},
        {"/NoSuchSpace", "typecheck"},
        {"[/Separation /Gold]", "typecheck"},                 // no alternate nor tint transform
        {"[/Indexed /DeviceRGB 1 (abc)]", "typecheck"},       // lookup short of two entries
        {"[/Indexed /DeviceRGB -1 (abc)]", "typecheck"},
        {"[/DeviceN [/A /B] /DeviceGray 7]", "typecheck"},    // no tint transform
        {"[/DeviceN /A /DeviceGray {pop}]", "typecheck"},     // names not an array
        {"[]", "typecheck"},
        {"7", "typecheck"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.space);
        // The operand is taken only when the space is good.
        const std::string left = d.stack(std::string("(mark) ") + c.space + " xlat_patterncolorspace");
        EXPECT_EQ(d.error, c.error);
        if (!*c.error) {
            EXPECT_EQ(left, "(mark)");
        }
    }
}

TEST(XlatLayers, FrontControls) {
    const struct {
        const char* options;
        uint8_t unicode;
        int32_t deviceN;
    } cases[] = {
        {"xlat;level3;profiles", 0, 1},
        {"xlat;level3;profiles;tounicode", 1, 1},
        {"xlat;level3;profiles;nodevicen", 0, 0},
        {"xlatsep;level3;profiles", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        Direct d(c.options);
        VmContext* ctx = d.ctx();
        int32_t yes = 0;
        EXPECT_EQ(devControl(ctx, 0x10601, &yes, sizeof yes), 0);
        EXPECT_EQ(yes, c.deviceN);
        uint8_t answer = 7;
        EXPECT_EQ(devControl(ctx, 0x10988, &answer, 1), 0);
        EXPECT_EQ(answer, 0);
        answer = 0;
        devControl(ctx, 0x10989, &answer, 1);
        EXPECT_EQ(answer, c.unicode);
        XlatDevice* got = nullptr;
        EXPECT_EQ(devControl(ctx, 0x12006, &got, sizeof got), 0);
        EXPECT_EQ(got, d.dev());
        // The transparency layer's opening: flattening from now on, no form or colour-space capture below.
        EXPECT_EQ(devControl(ctx, 0x14000, nullptr, 0), 0);
        EXPECT_EQ(d.dev()->job->flattening, 1);
        EXPECT_EQ(d.base()->desc->form, nullptr);
        EXPECT_EQ(d.base()->desc->setColourSpace, nullptr);
        // A protected input is noted unless the block holds -1.
        int32_t permissions = -1;
        EXPECT_EQ(devControl(ctx, 15, &permissions, sizeof permissions), 0);
        EXPECT_EQ(d.dev()->job->protectedInput, 0);
        permissions = 4;
        EXPECT_EQ(devControl(ctx, 15, &permissions, sizeof permissions), 0);
        EXPECT_EQ(d.dev()->job->protectedInput, 1);
    }
}

TEST(XlatLayers, ASkippedSetPathSkipsItsPaint) {
    Direct d("xlat");
    XlatDevice* dev = d.dev();
    dev->suppressCount = 0;
    dev->skipOnce = 1;
    d.run("newpath 100 100 moveto 200 200 lineto stroke");
    // The path was skipped and so was its paint: the page has no marks.
    EXPECT_EQ(dev->skipOnce, 0);
    d.run("showpage");
    EXPECT_EQ(dev->job->pageRecords, 1);
    EXPECT_EQ(dev->job->pages[0].marks[2], 0);
    // While text is captured an empty clip marks the device; marks are then dropped by the clip test.
    dev->textCapture = 1;
    d.run("newpath 0 0 moveto 0 0 lineto closepath clip");
    EXPECT_EQ(dev->clipEmpty, 1);
    d.run("newpath 10 10 moveto 20 20 lineto stroke showpage");
    EXPECT_EQ(dev->job->pages[1].marks[2], 0);
    dev->textCapture = 0;
    dev->clipEmpty = 0;
    d.run("newpath 10 10 moveto 20 20 lineto stroke showpage");
    EXPECT_GT(dev->job->pages[2].marks[2], 0);
}

}  // namespace

namespace {

TEST(XlatLayers, InlineImageFilterChoice) {
    const struct {
        const char* options;
        int32_t bits, components;
        size_t bytes;
        int32_t filter;
        const char* text;
    } cases[] = {
        {"xlat;dct", 8, 3, 128, 0, ""},
        {"xlat;dct", 8, 3, 40000, SN_DCTEncode, "/DCTDecode filter 65535 string readstring p "},
        {"xlat;dct", 8, 3, 30000, 0, ""},
        {"xlat;dct", 8, 5, 40000, 0, ""},
        {"xlat;lzw", 8, 1, 500, SN_LZWEncode, "/LZWDecode filter 65535 string readstring p "},
        {"xlat;lzw;predictor", 8, 3, 500, SN_LZWEncode,
         "<</Predictor 2/Columns 10/Colors 3>> /LZWDecode filter 65535 string readstring p "},
        {"xlat;flate", 8, 3, 500, 0, ""},
        {"xlat;level3;flate", 8, 3, 500, SN_FlateEncode, "/FlateDecode  filter 65535 string readstring p "},
        {"xlat;level3;flate", 1, 1, 500, SN_FlateEncode, "/FlateDecode filter 65535 string readstring p "},
        {"xlat;ccitt", 1, 1, 500, SN_CCITTFaxEncode,
         "<</K -1/Columns 10/BlackIs1 true>> /CCITTFaxDecode filter 65535 string readstring p "},
        {"xlat", 8, 3, 500, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.options) + " " + std::to_string(c.bytes));
        Direct d(c.options);
        XlatInlineFilter f{};
        ASSERT_EQ(xlatInlineImageFilter(d.dev(), c.bits, c.components, 10, 4, c.bytes, 1, &f), 0);
        EXPECT_EQ(f.filter, c.filter);
        EXPECT_EQ(std::string(d.dev()->scratch), c.text);
    }
}

}  // namespace

namespace {

uint64_t recorderArena(VmContext* ctx) {
    DeviceNode* n = xlatFindNode(ctx, "@disclist");
    const DlistObject* o = n ? dlistOf(static_cast<DlList*>(n->priv)) : nullptr;
    return o ? o->store.arenaSize : ~uint64_t(0);
}

// The page body of a whole document, from its first page to the trailer.
std::string pagesOf(const std::string& doc) {
    const size_t from = doc.find("%%Page: "), to = doc.find("%%Trailer");
    return from == std::string::npos || to == std::string::npos ? "<none>" : doc.substr(from, to - from);
}

TEST(XlatLayers, TheRecorderArenaIsTheTotalSizeBudget) {
    const struct {
        const char* options;
        uint64_t arena;
    } cases[] = {
        {"xlat", uint64_t(4) << 20},
        {"xlat;totalsize=65536", 65536},
        {"xlatsep;totalsize=8192", 8192},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        Direct d(c.options);
        ASSERT_EQ(d.error, "");
        EXPECT_EQ(recorderArena(d.ctx()), c.arena);
        // Each page's recorder takes the same budget.
        d.run("showpage");
        EXPECT_EQ(recorderArena(d.ctx()), c.arena);
    }
    // A budget past what the recorder takes is VMerror before anything is allocated.
    Direct huge("xlat;totalsize=100000000000000");
    EXPECT_EQ(huge.error, "VMerror");

    // A page larger than a small arena spills its records and is written as it is in a large one.
    std::string page;
    for (int k = 0; k < 300; ++k)
        page += "newpath " + std::to_string(k) + " 10 moveto " + std::to_string(k + 50) + " 700 lineto stroke ";
    page += "showpage ";
    std::string written[2];
    const char* const budgets[2] = {"xlat;width=8.5;height=11", "xlat;width=8.5;height=11;totalsize=2048"};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(budgets[i]);
        Direct d(budgets[i]);
        d.run(page);
        ASSERT_EQ(d.error, "");
        d.run("<< /OutputDevice (xlat;filename=%ram%other.ps;temp=%ram%o) >> setpagedevice");
        written[i] = d.ramFile("%ram%out.ps");
        xlattest::expectValidDocument(written[i]);
    }
    EXPECT_NE(pagesOf(written[0]), "<none>");
    EXPECT_EQ(pagesOf(written[1]), pagesOf(written[0]));
}

}  // namespace

// The pattern colour space request keeps the space as the device's pattern
// colour and registers it, so that the pattern's paint finds its spot or space.
TEST(XlatLayers, PatternSpaceRequestKeepsAndRegistersTheColour) {
    const struct {
        const char* space;
        uint32_t family;        // bits the kept record's family must hold
        const char* colorant;   // a Separation's colorant, else ""
        int colorants;          // a DeviceN's colorant count
        const char* spot;       // the spot registered, else ""
        bool spaceRegistered;   // a colour space resource was registered
    } cases[] = {
        {"/DeviceRGB", FAM_RGB, "", 0, "", false},
        {"[/Separation (Gold) /DeviceCMYK {0 0.3 1 0 stdtinttransform} bind]", FAM_SEPARATION | FAM_STDTINT, "Gold", 0,
         "Gold", false},
        {"[/Separation /Teal /DeviceRGB {dup 0 exch}]", FAM_SEPARATION, "Teal", 0, "", true},
        {"[/DeviceN [/Teal /Plum] /DeviceCMYK {0 0}]", FAM_DEVICEN, "", 2, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.space);
        Direct d("xlat;level3");
        const int32_t spaces = d.dev()->job->spaceCount;
        EXPECT_EQ(d.stack(std::string("(mark) ") + c.space + " xlat_patterncolorspace"), "(mark)");
        EXPECT_EQ(d.error, "");
        const ColourRecord& r = d.dev()->patternColour;
        EXPECT_EQ(r.family & c.family, c.family);
        EXPECT_TRUE(vmIsType(r.space, VT_ARRAY) || vmIsName(r.space));
        EXPECT_EQ(*c.colorant ? std::string(nameText(r.colorantName), nameLength(r.colorantName)) : "",
                  c.colorant);
        EXPECT_EQ(int(r.colorantCount), c.colorants);
        std::string spots;
        for (int32_t k = 0; k < d.dev()->job->spotCount; ++k)
            spots.append(reinterpret_cast<const char*>(d.dev()->job->spots[k].name), d.dev()->job->spots[k].nameLength);
        EXPECT_EQ(spots, c.spot);
        EXPECT_EQ(d.dev()->job->spaceCount > spaces, c.spaceRegistered);
        // A later space replaces the kept one whole.
        EXPECT_EQ(d.stack("/DeviceGray xlat_patterncolorspace"), "");
        EXPECT_EQ(d.dev()->patternColour.family, uint32_t(FAM_GRAY));
        EXPECT_EQ(int(d.dev()->patternColour.colorantCount), 0);
        EXPECT_EQ(d.dev()->patternColour.names, nullptr);
    }
}

// An image's colour sent ahead of the image has its spot or space registered,
// and the current colour's decision is left as it was.
TEST(XlatLayers, AnImageColourControlRegistersItsColour) {
    const struct {
        const char* space;
        const char* spot;      // the spot registered, else ""
        bool spaceRegistered;  // a colour space resource was registered
    } cases[] = {
        {"/DeviceGray", "", false},
        {"[/Separation (Gold) /DeviceCMYK {0 0.3 1 0 stdtinttransform} bind]", "Gold", false},
        {"[/Separation /Teal /DeviceRGB {dup 0 exch}]", "", true},
    };
    for (int code : {0x10801, 0x10305}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::to_string(code) + " " + c.space);
            Direct d("xlat;level3");
            VmContext* ctx = d.ctx();
            d.run(std::string(c.space) + " setcolorspace");
            ASSERT_EQ(d.error, "");
            ColourRecord colour{};
            ASSERT_EQ(colourCopy(ctx, &colour, 0, &gsCurrent(ctx)->colour), 0);
            d.run("/DeviceGray setcolorspace");
            XlatDevice* dev = d.dev();
            const int32_t spaces = dev->job->spaceCount;
            const int32_t fill[3] = {-1, 3, -1};
            std::memcpy(dev->fillIndex, fill, sizeof fill);
            dev->strokeIndex[2] = 4;
            dev->colourDecided = 1;
            const int r = devControl(ctx, code, &colour, sizeof colour);
            EXPECT_TRUE(r == 0 || r == VM_NOTHANDLED) << r;
            std::string spots;
            for (int32_t k = 0; k < dev->job->spotCount; ++k)
                spots.append(reinterpret_cast<const char*>(dev->job->spots[k].name), dev->job->spots[k].nameLength);
            EXPECT_EQ(spots, c.spot);
            EXPECT_EQ(dev->job->spaceCount > spaces, c.spaceRegistered);
            EXPECT_EQ(dev->fillIndex[1], 3);
            EXPECT_EQ(dev->fillIndex[0], -1);
            EXPECT_EQ(dev->strokeIndex[2], 4);
            EXPECT_EQ(dev->colourDecided, 1);
            colourRelease(ctx, &colour);
        }
    }
}
