// Images the SDK names by an identifier: the image painter's questions at
// the front layer, images written once into Transimages and referred to by
// rimg, injected images copying their stored data, and documents of them
// that gs renders as it renders the job.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <array>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "colour.h"
#include "devices.h"
#include "xlatimage.h"
#include "xlatjob.h"
#include "xlatjobfixture.h"
#include "xlatrender.h"

namespace {

// The SDK's registry as the DOM adapter keeps it: a copy of each
// description (its colour and Decode its own) and the data file.
struct TestRegistry {
    struct Entry {
        ImageRecord args{};
        ColourRecord colour{};
        bool hasColour = false;
        std::vector<float> decode;
        VmValue file = 0;
        uint64_t count = 0;
    };
    static inline std::map<uint32_t, Entry>* entries = nullptr;
    static inline int failRegister = 0;

    static int registerImage(VmContext* ctx, uint32_t id, const ImageRecord* d, VmValue file, uint64_t count) {
        if (failRegister) return E_ioerror;
        if (d) {
            Entry& e = (*entries)[id];
            release(ctx, e);
            e = Entry{};
            e.args = *d;
            if (d->decode) e.decode.assign(d->decode, d->decode + 2 * std::max(1, d->components));
            if (d->colour && colourCopy(ctx, &e.colour, 0, d->colour) == 0) e.hasColour = true;
            return 0;
        }
        const auto it = entries->find(id);
        if (it == entries->end() || !vmIsType(file, VT_FILE)) return E_ioerror;
        objAddRef(file);
        if (it->second.file) objRelease(ctx, it->second.file);
        it->second.file = file;
        it->second.count = count;
        return 0;
    }
    static int fetchDescription(VmContext*, uint32_t id, ImageRecord* out) {
        const auto it = entries->find(id);
        if (it == entries->end()) return E_ioerror;
        *out = it->second.args;
        out->decode = it->second.decode.empty() ? nullptr : it->second.decode.data();
        out->colour = it->second.hasColour ? &it->second.colour : nullptr;
        return 0;
    }
    static int fetchData(VmContext*, uint32_t id, VmValue* out) {
        const auto it = entries->find(id);
        if (it == entries->end() || !it->second.file) return E_ioerror;
        *out = it->second.file;
        return 0;
    }
    static void release(VmContext* ctx, Entry& e) {
        if (e.hasColour) colourRelease(ctx, &e.colour);
        if (e.file) objRelease(ctx, e.file);
        e.hasColour = false;
        e.file = 0;
    }
};

const XlatImageRegistry kRegistry{TestRegistry::registerImage, TestRegistry::fetchDescription, TestRegistry::fetchData};

// The registry installed for one job (declared after the job, so it goes first).
struct Installed {
    std::map<uint32_t, TestRegistry::Entry> entries;
    VmContext* ctx;
    explicit Installed(VmContext* c) : ctx(c) {
        TestRegistry::entries = &entries;
        TestRegistry::failRegister = 0;
        xlatSetImageRegistry(&kRegistry);
    }
    ~Installed() {
        for (auto& [id, e] : entries) TestRegistry::release(ctx, e);
        xlatSetImageRegistry(nullptr);
        TestRegistry::entries = nullptr;
    }
};

struct PainterBlock {
    uint32_t flags;
    int32_t id;
    const ImageRecord* args;
};

size_t count(const std::string& s, const std::string& what) {
    size_t n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
    return n;
}

// A smooth RGB ramp of w x h samples as a hexadecimal string.
std::string rgbRamp(int w, int h) {
    std::string s = "<";
    char b[32];
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            std::snprintf(b, sizeof b, "%02x%02x%02x", (x * 255) / std::max(1, w - 1), (y * 255) / std::max(1, h - 1),
                          ((x + y) * 127) / std::max(1, w + h - 2));
            s += b;
        }
    return s + ">";
}

// The DOM image painter's side of a job: images painted by PostScript,
// kept when the translator allows it, and painted again by identifier.
struct PainterJob {
    xlattest::Direct d;
    Installed registry;
    int w, h;
    std::string data;
    // A masked image rendered with its own mask (the painter's flag 1), as
    // the painter marks rendered content (control 0x10804) before each.
    bool masked = false;
    explicit PainterJob(const std::string& options, int width = 8, int height = 4)
        : d(options), registry(d.ctx()), w(width), h(height), data(rgbRamp(width, height)) {}
    void rendered() {
        if (masked) { EXPECT_EQ(devControl(d.ctx(), 0x10804, nullptr, 0), 0); }
    }

    std::string place(float x, float y, float size) const {
        char b[96];
        std::snprintf(b, sizeof b, "%g %g translate %g %g scale ", x, y, size, size);
        return b;
    }
    std::string imageOperator() const {
        if (masked) {
            // Rows of one byte: 8 samples wide.
            const std::string sizes = " /Width " + std::to_string(w) + " /Height " + std::to_string(h);
            const std::string matrix = " /ImageMatrix [" + std::to_string(w) + " 0 0 " + std::to_string(h) + " 0 0]";
            return "/DeviceRGB setcolorspace << /ImageType 3 /InterleaveType 3 /DataDict << /ImageType 1" + sizes +
                   " /BitsPerComponent 8 /Decode [0 1 0 1 0 1]" + matrix + " /DataSource " + data +
                   " >> /MaskDict << /ImageType 1" + sizes + " /BitsPerComponent 1 /Decode [1 0]" + matrix +
                   " /DataSource <f03c0fff> >> >> image";
        }
        return "/DeviceRGB setcolorspace << /ImageType 1 /Width " + std::to_string(w) + " /Height " + std::to_string(h) +
               " /BitsPerComponent 8 /Decode [0 1 0 1 0 1] /ImageMatrix [" + std::to_string(w) + " 0 0 " +
               std::to_string(h) + " 0 0] /DataSource " + data + " >> image";
    }
    // The arguments the painter hands with its questions: the image's device matrix.
    ImageRecord args(float x, float y, float size) {
        ImageRecord a{};
        a.kind = masked ? 2 : 1;
        a.width[1] = w;
        a.rows[1] = h;
        a.bitsPerComponent = 8;
        a.components = 3;
        a.width[0] = w;
        a.rows[0] = h;
        const std::string m = d.stack("gsave " + place(x, y, size) + "matrix currentmatrix aload pop grestore");
        std::istringstream in(m);
        float c[6] = {};
        for (float& v : c) in >> v;
        const float image[6] = {c[0] / w, c[1] / w, c[2] / h, c[3] / h, c[4], c[5]};
        std::memcpy(a.matrix, image, sizeof image);
        return a;
    }
    // A fresh painting, kept when the front allows it; the identifier the painter then holds.
    int32_t paint(float x, float y, float size, int* keepAnswer = nullptr) {
        ImageRecord a = args(x, y, size);
        PainterBlock keep{masked ? 1u : 0u, 0, &a};
        rendered();
        const int answer = devControl(d.ctx(), 0x20019, &keep, sizeof keep);
        if (keepAnswer) *keepAnswer = answer;
        d.run("gsave " + place(x, y, size) + imageOperator() + " grestore");
        EXPECT_EQ(d.error, "");
        int32_t id = -2;
        EXPECT_EQ(devControl(d.ctx(), 0x20005, &id, sizeof id), 0);
        return answer == 0 ? id : -1;
    }
    int inject(int32_t id, float x, float y, float size) {
        ImageRecord a = args(x, y, size);
        PainterBlock b{masked ? 1u : 0u, id, &a};
        rendered();
        return devControl(d.ctx(), 0x20014, &b, sizeof b);
    }
    std::string finish() {
        d.run("<< /OutputDevice (xlat;filename=%ram%other.ps;temp=%ram%o) >> setpagedevice");
        return d.ramFile("%ram%out.ps");
    }
    // The job gs renders as the source: the image at each place, pages as given.
    std::string source(const std::vector<std::vector<std::array<float, 3>>>& pages) const {
        std::string s;
        for (const auto& page : pages) {
            for (const auto& p : page) s += "gsave " + place(p[0], p[1], p[2]) + imageOperator() + " grestore\n";
            s += "showpage\n";
        }
        return s;
    }
};

const char* const kReusable = "xlat;level3;usebmask;reusableimages;width=8.5;height=11";

TEST(XlatReusableImages, AnImageShownThreeTimesIsWrittenOnceAndReferredTo) {
    PainterJob j(kReusable);
    const int32_t id = j.paint(100, 500, 150);
    ASSERT_EQ(id, 1);
    EXPECT_EQ(j.inject(id, 300, 500, 100), 0);
    j.d.run("showpage");
    EXPECT_EQ(j.inject(id, 100, 100, 200), 0);
    j.d.run("showpage");
    EXPECT_NE(j.d.ramFile("%ram%tqx-img_0"), "<none>");
    const std::string doc = j.finish();
    // Defined once in the set-up, before the first page.
    const size_t setup = doc.find("/Transimages 5 ^\n/Imd1 [/ASCII85Decode] [null]\n%%BeginData: ");
    ASSERT_NE(setup, std::string::npos) << doc;
    EXPECT_LT(setup, doc.find("%%Page: 1 1"));
    EXPECT_EQ(count(doc, "rimgd\n"), 1u);
    EXPECT_EQ(count(doc, "%%BeginData"), 1u);
    // Its data block: the count covers "rimgd" and the data up to the definition.
    const size_t begin = doc.find("%%BeginData: ", setup);
    const size_t bytes = std::strtoul(doc.c_str() + begin + 13, nullptr, 10);
    const size_t start = doc.find('\n', begin) + 1;
    EXPECT_EQ(doc.substr(start, 6), "rimgd\n");
    EXPECT_EQ(doc.substr(start + bytes, 15), "%%EndData\n;\nend") << doc.substr(start, bytes + 20);
    // Each use is a reference within its own bracket.
    const size_t page1 = doc.find("%%Page: 1 1"), page2 = doc.find("%%Page: 2 2");
    ASSERT_NE(page2, std::string::npos);
    EXPECT_EQ(count(doc.substr(page1, page2 - page1), "rm\n1 0 8 4 3 /Imd1 rimg\nQ\n"), 2u);
    EXPECT_EQ(count(doc.substr(page2), "rm\n1 0 8 4 3 /Imd1 rimg\nQ\n"), 1u);
    EXPECT_NE(doc.find("q\n/DeviceRGB setcolorspace\n"), std::string::npos);
    // Painted again, an image still marks its page.
    EXPECT_NE(doc.find("%%PageBoundingBox: 99 499 401 651\n"), std::string::npos);
    EXPECT_NE(doc.find("%%PageBoundingBox: 99 99 301 301\n"), std::string::npos);
    EXPECT_NE(doc.find("%%BeginResource: file Translator_image_level3"), std::string::npos);
    xlattest::expectValidDocument(doc);
    xlattest::expectRendersLikeTheJob(j.source({{{100, 500, 150}, {300, 500, 100}}, {{100, 100, 200}}}), doc);
    // The kept data file went with the job.
    EXPECT_EQ(j.d.ramFile("%ram%tqx-img_0"), "<none>");
}

TEST(XlatReusableImages, AMaskedImageRenderedWithItsMaskIsReusedAsSpans) {
    PainterJob j(std::string(kReusable) + ";lzw_s");
    j.masked = true;
    const int32_t id = j.paint(100, 500, 150);
    ASSERT_GT(id, 0);
    EXPECT_EQ(j.inject(id, 300, 300, 100), 0);
    j.d.run("showpage");
    const std::string doc = j.finish();
    EXPECT_EQ(count(doc, "rimgd\n"), 1u) << doc;
    EXPECT_EQ(count(doc, "rm\n1 0 0 8 4 3 /Imd" + std::to_string(id) + " rbmask\nQ\n"), 2u) << doc;
    EXPECT_NE(doc.find("/rbmask{"), std::string::npos);
    xlattest::expectValidDocument(doc);
    xlattest::expectRendersLikeTheJob(j.source({{{100, 500, 150}, {300, 300, 100}}}), doc);
}

TEST(XlatReusableImages, StreamedPagesDefineTheirImagesInTheirOwnSetUp) {
    PainterJob j(std::string(kReusable) + ";type42;streamable", 20, 20);
    const int32_t first = j.paint(100, 500, 150);
    ASSERT_GT(first, 0);
    j.d.run("showpage");
    EXPECT_EQ(j.inject(first, 300, 300, 100), 0);
    const int32_t second = j.paint(100, 100, 100);
    ASSERT_GT(second, first);
    j.d.run("showpage");
    const std::string doc = j.finish();
    // The image of the first page is defined with it, the second page's
    // new one in its own set-up; each once.
    const std::string a = "/Imd" + std::to_string(first) + " [/ASCII85Decode", b = "/Imd" + std::to_string(second) + " [/ASCII85Decode";
    EXPECT_EQ(count(doc, a), 1u) << doc;
    EXPECT_EQ(count(doc, b), 1u);
    const size_t page2 = doc.find("%%Page: 2 2");
    ASSERT_NE(page2, std::string::npos) << doc;
    EXPECT_LT(doc.find(a), page2);
    EXPECT_GT(doc.find("Transimages begin\n" + b), page2);
    EXPECT_EQ(count(doc.substr(page2), "/Imd" + std::to_string(first) + " rimg\n"), 1u);
    xlattest::expectValidDocument(doc);
    xlattest::expectRendersLikeTheJob(j.source({{{100, 500, 150}}, {{300, 300, 100}, {100, 100, 100}}}), doc);
}

TEST(XlatReusableImages, AnInjectedImageCopiesItsStoredDataByteForByte) {
    // Without reusable images the second painting writes its header again
    // and the first one's data block as it was stored.
    struct Case {
        const char* items;
        const char* header;  // the chain and operands, written twice
        const char* word;    // of the data blocks
    };
    const Case cases[] = {
        {"flate_c", "[/FlateDecode /ASCII85Decode  1 0 20 20 3\n", " ASCII Bytes\nimg\n"},
        {"binary;flate_c", "[/FlateDecode   1 0 20 20 3\n", " Binary Bytes\nimg\n"},
        {"", "[/ASCII85Decode  1 0 20 20 3\n", " ASCII Bytes\nimg\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.items);
        PainterJob j(std::string("xlat;level3;usebmask;width=8.5;height=11;") + c.items, 20, 20);
        const int32_t id = j.paint(100, 500, 150);
        ASSERT_GT(id, 0);
        EXPECT_EQ(j.inject(id, 300, 300, 100), 0);
        j.d.run("showpage");
        const std::string doc = j.finish();
        EXPECT_EQ(doc.find("Transimages"), std::string::npos);
        const size_t first = doc.find("%%BeginData: "), second = doc.find("%%BeginData: ", first + 1);
        ASSERT_NE(second, std::string::npos) << doc;
        auto block = [&](size_t at) { return doc.substr(at, doc.find("%%EndData\n", at) - at); };
        EXPECT_EQ(block(first), block(second));
        EXPECT_NE(block(first).find(c.word), std::string::npos);
        EXPECT_EQ(count(doc, c.header), 2u) << doc.substr(0, 3000);
        xlattest::expectValidDocument(doc);
        xlattest::expectRendersLikeTheJob(j.source({{{100, 500, 150}, {300, 300, 100}}}), doc);
    }
}

TEST(XlatReusableImages, AFileOfItsOwnForEachPageCarriesItsCopy) {
    // One file a page: no Transimages there (each file would need its own);
    // the second page's file copies the first one's data, and the kept
    // data files are gone with the job.
    PainterJob j(std::string(kReusable) + ";multiple;filename=%ram%pp_%d.ps", 20, 20);
    const int32_t id = j.paint(100, 500, 150);
    ASSERT_GT(id, 0);
    j.d.run("showpage");
    EXPECT_EQ(j.inject(id, 300, 300, 100), 0);
    j.d.run("showpage");
    j.finish();
    const std::string one = j.d.ramFile("%ram%pp_1.ps"), two = j.d.ramFile("%ram%pp_2.ps");
    ASSERT_NE(two, "<none>");
    for (const std::string* doc : {&one, &two}) {
        EXPECT_EQ(doc->find("Transimages"), std::string::npos);
        xlattest::expectValidDocument(*doc);
    }
    auto block = [](const std::string& doc) {
        const size_t at = doc.find("%%BeginData: ");
        return at == std::string::npos ? std::string("<none>") : doc.substr(at, doc.find("%%EndData\n", at) - at);
    };
    EXPECT_EQ(block(one), block(two));
    xlattest::expectRendersLikeTheJob(j.source({{{300, 300, 100}}}), two);
    EXPECT_EQ(j.d.ramFile("%ram%tqx-img_0"), "<none>");
}

TEST(XlatReusableImages, ThePaintersQuestionsAreAnsweredByTheirConditions) {
    struct Case {
        const char* what;
        const char* options;
        const char* setup;  // PostScript run before the question
        int control;        // a painter's control sent before it, or 0
        bool registry;
        int kind;           // of the arguments
        uint32_t flags;
        bool keeps;
    };
    const Case cases[] = {
        {"a plain image", kReusable, "", 0, true, 1, 0, true},
        {"no registry", kReusable, "", 0, false, 1, 0, false},
        {"level 2", "xlat;level2;usebmask;width=8.5;height=11", "", 0, true, 1, 0, false},
        {"no bitmap mask option", "xlat;level3;reusableimages;width=8.5;height=11", "", 0, true, 1, 0, false},
        {"overprint on", kReusable, "true setoverprint", 0, true, 1, 0, false},
        {"the painter's property", kReusable, "", 0x10806, true, 1, 0, false},
        {"the property cleared", kReusable, "", 0x10807, true, 1, 0, true},
        {"a stencil", kReusable, "", 0, true, 0, 0, false},
        {"a masked image rendered with its mask", kReusable, "", 0, true, 2, 1, true},
        {"a masked image without the flag", kReusable, "", 0, true, 2, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PainterJob j(c.options);
        if (!c.registry) xlatSetImageRegistry(nullptr);
        j.d.run(c.setup);
        if (c.control) { EXPECT_EQ(devControl(j.d.ctx(), c.control, nullptr, 0), 0); }
        ImageRecord a = j.args(10, 10, 10);
        a.kind = uint8_t(c.kind);
        a.width[1] = a.width[0];
        a.rows[1] = a.rows[0];
        PainterBlock b{c.flags, 0, &a};
        EXPECT_EQ(devControl(j.d.ctx(), 0x20019, &b, sizeof b), c.keeps ? 0 : VM_NOTHANDLED);
        // An identifier the front never sent down with a kept image is
        // painted afresh by the painter.
        b.id = 7;
        EXPECT_EQ(devControl(j.d.ctx(), 0x20014, &b, sizeof b), VM_NOTHANDLED);
        b.id = 0;
        EXPECT_EQ(devControl(j.d.ctx(), 0x20014, &b, sizeof b), VM_NOTHANDLED);
        j.d.run("showpage");
        EXPECT_EQ(j.d.error, "");
        EXPECT_EQ(j.finish().find("rimg\n"), std::string::npos);
    }
    {
        SCOPED_TRACE("a custom colour's image, which ccimg writes");
        PainterJob j(kReusable);
        ImageRecord a = j.args(10, 10, 10);
        ColourRecord custom{};
        custom.family = FAM_SEPARATION | FAM_STDTINT | 4;
        a.colour = &custom;
        PainterBlock b{0, 0, &a};
        EXPECT_EQ(devControl(j.d.ctx(), 0x20019, &b, sizeof b), VM_NOTHANDLED);
    }
}

TEST(XlatReusableImages, FailuresOfTheRegistryAndHostileInjections) {
    {
        SCOPED_TRACE("the registry refuses the description");
        PainterJob j(kReusable);
        TestRegistry::failRegister = 1;
        ImageRecord a = j.args(100, 100, 100);
        PainterBlock keep{0, 0, &a};
        ASSERT_EQ(devControl(j.d.ctx(), 0x20019, &keep, sizeof keep), 0);
        j.d.run("gsave " + j.place(100, 100, 100) + j.imageOperator() + " grestore showpage");
        EXPECT_NE(j.d.error.find("ioerror"), std::string::npos) << j.d.error;
    }
    {
        SCOPED_TRACE("the base's block");
        PainterJob j(kReusable);
        DeviceNode* base = j.d.base();
        XlatInjectedImage b{};
        EXPECT_EQ(xlatControl(j.d.ctx(), 0x20014, &b, sizeof b, base), E_typecheck);
        b.id = 9;
        EXPECT_EQ(xlatControl(j.d.ctx(), 0x20014, &b, 16, base), E_typecheck);
        // An identifier the job never wrote paints nothing.
        EXPECT_EQ(xlatControl(j.d.ctx(), 0x20014, &b, sizeof b, base), 0);
        // A painted one whose matrix is not finite is refused.
        const int32_t id = j.paint(100, 100, 100);
        j.d.run("showpage");
        b.id = id;
        b.matrix[0] = std::numeric_limits<float>::infinity();
        EXPECT_EQ(xlatControl(j.d.ctx(), 0x20014, &b, sizeof b, base), E_rangecheck);
        EXPECT_EQ(j.d.dev()->injectedOpen, 0);
        // The registry no longer holds its description.
        b.matrix[0] = 100;
        for (auto& [key, e] : j.registry.entries) TestRegistry::release(j.d.ctx(), e);
        j.registry.entries.clear();
        EXPECT_EQ(xlatControl(j.d.ctx(), 0x20014, &b, sizeof b, base), E_ioerror);
        EXPECT_EQ(j.d.dev()->injectedOpen, 0);
    }
}

}  // namespace
