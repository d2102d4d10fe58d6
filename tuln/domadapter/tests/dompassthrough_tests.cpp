// Passthrough images of the PDF output: the stream records handed on with
// control 0x10808, their "%temp%" files and names, the arguments and the
// clip of a partial viewbox, and the step painted through the recording device.
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dombrush.h"
#include "domcolorspace.h"
#include "domderivedimages.h"
#include "domimagepaint.h"
#include "domimageproperties.h"
#include "dompage.h"
#include "dompagejob.h"
#include "dompassthrough.h"
#include "dompath.h"
#include "dompdfimage.h"
#include "domtesthelpers.h"
#include "graphics.h"
#include "kplimageframe.h"
#include "kplstreamclasses.h"
#include "tulnimageservices.h"
#include "vmcore.h"

using namespace KPL;
using domadaptertest::linesWith;
using domadaptertest::PageJob;

namespace {

// A fake decoding: the "encoded" bytes of a PDF image are its samples.
class PlainDecompressor : public TulnOrvo::IPDFImageDecompressor {
public:
    // The count starts at 0, so the first addRef makes it 1 and the matching release deletes the
    // object. The data record is copied into the object, while the factory stays a plain pointer
    // that must outlive it.
    PlainDecompressor(IKPLClassFactory* f, const IDOMPDFImage::Data& d) : m_factory(f), m_data(d) {}
    void addRef() const noexcept override { ++m_count; }
    // Deletes the object when the count falls to 0, so it has to be created with new and must not
    // be touched after its last release. The count is a plain integer changed without locking,
    // which is enough as long as one thread holds the references.
    bool release() const noexcept override {
        if (--m_count == 0) delete this;
        return true;
    }
    int32_t getRefCount() const noexcept override { return m_count; }
    // No filter is undone here. An image labelled eDITDCT or eDITFlate yields its raw bytes as
    // samples, so the bytes need not be valid data of that filter.
    shared_ptr<IInputStream> getDecodedStream() override { return IInputStream::cloneStream(m_data.stream, m_factory); }
    shared_ptr<IInputStream> getSoftMaskStream() override { return nullptr; }
    // Bits of a row rounded up to whole bytes, counting one component when there is no colour
    // space. The one-bit mask, 2 pixels wide, gives (2 * 1 * 1 + 7) / 8 = 1 byte; a gray 8-bit row
    // of 4 pixels gives (32 + 7) / 8 = 4.
    uint32_t getScanLineSize() override {
        const uint32_t n = m_data.colorSpace ? m_data.colorSpace->getNumComponents() : 1;
        return (m_data.width * n * m_data.bitsPerComponent + 7) / 8;
    }
    uint8_t getBitsPerComponent() override { return m_data.bitsPerComponent; }
    shared_ptr<IDOMColorSpace> getColorSpace() override { return m_data.colorSpace; }
    // Reports the full height at once, since there is no gradual decoding whose progress could be
    // told.
    uint32_t getDecodedRowCount(bool& first) override {
        first = false;
        return m_data.height;
    }
private:
    mutable int32_t m_count = 0;
    IKPLClassFactory* m_factory;
    IDOMPDFImage::Data m_data;
};

// A root object whose PDF images open frames through the fake decoding.
class DecodingRoot : public IKPLClassFactory, public TulnOrvo::IImageCacheProvider {
public:
    // Holds the real factory without owning it; the fixture declares that one first so that it is
    // destroyed last.
    explicit DecodingRoot(IKPLClassFactory* real) : m_real(real) {}
    bool registerClass(const CClassID& id, KPLCreatorFn creator) override { return m_real->registerClass(id, creator); }
    void setDefaultCreator(KPLCreatorFn creator) override { m_real->setDefaultCreator(creator); }
    bool registerClassName(std::string_view name, const CClassID& id) override {
        return m_real->registerClassName(name, id);
    }
    bool getClassIDFromName(std::string_view name, CClassID& out) const override {
        return m_real->getClassIDFromName(name, out);
    }
    // Unlike the other forwarded calls, this one adds an argument: the wrapper passes itself along
    // with the request, because the fake decoding is offered by the wrapper and not by the real
    // factory.
    bool createInstance(shared_ptr<IKPLObject>& out, const CClassID& id, const CClassParams* record) override {
        return m_real->createInstance(out, id, record, this);
    }
    void registerSharedClass(const CClassID& id) override { m_real->registerSharedClass(id); }
    void setSharedInstance(const CClassID& id, const shared_ptr<IKPLObject>& object) override {
        m_real->setSharedInstance(id, object);
    }
    bool getSharedInstance(shared_ptr<IKPLObject>& out, const CClassID& id) override {
        return m_real->getSharedInstance(out, id);
    }
    // A new decompressor for each request, built on this wrapper as its factory. It carries its
    // own copy of the image's data record.
    shared_ptr<TulnOrvo::IPDFImageDecompressor> getPDFImageDecompressor(const IDOMPDFImage::Data& d) override {
        return shared_ptr<TulnOrvo::IPDFImageDecompressor>(new PlainDecompressor(this, d));
    }
    // Answers null whatever is asked, so no decoded image is ever supplied from a cache.
    shared_ptr<TulnOrvo::ICachedImage> getCachedImage(uint64_t, const shared_ptr<IDOMImage>&, bool) override {
        return nullptr;
    }

private:
    IKPLClassFactory* m_real;
};

// The code of the SDK error f raises (0 when none).
template <class F>
int errorCodeOf(F&& f) {
    try {
        f();
    } catch (const IKPLError& e) {
        return e.getErrorCode();
    }
    return 0;
}

// What the job's file system saw; it outlives the files object the state owns.
struct FilesLog {
    // The names bound right now, while the two lists below keep the whole history in order,
    // repeats included. An empty set at the end of a test means that no name was left behind; the
    // lists tell which names came and went.
    std::set<std::string> bound;
    std::vector<std::string> bindings, removals;
};

// "%temp%" of the test job stands in for the instance's stream-backed one:
// a bound stream is written there under its name.
class TestTempFiles : public IDomTempFiles {
public:
    // The log is held by pointer and belongs to the fixture. Tests that start afresh assign an
    // empty log to the same member, so the pointer stays valid across the reset.
    TestTempFiles(VmContext* ctx, IKPLClassFactory* f, FilesLog* log) : m_ctx(ctx), m_factory(f), m_log(log) {}
    bool hasStream(const char* name) override { return m_log->bound.count(name) != 0; }
    // Copies the whole stream into a "%temp%" file and only then records the name. If the file
    // cannot be opened the answer is false and the log is unchanged, so a name in the log has a
    // file behind it.
    bool bindStream(const shared_ptr<IInputStream>& stream, const char* name) override {
        shared_ptr<IInputStream> in = IInputStream::cloneStream(stream, m_factory);
        in->open();
        std::string bytes;
        char buffer[256];
        // Reads in pieces of up to 256 bytes and stops at the first count of 0 or less. An empty
        // stream therefore leaves an empty string and still creates its file.
        for (int32_t n; (n = in->read(buffer, sizeof buffer)) > 0;) bytes.append(buffer, size_t(n));
        const std::string path = std::string("%temp%") + name;
        const VmValue f = fsOpenFile(m_ctx, path.c_str(), FM_WRITE | FM_CREATE | FM_TRUNCATE, 0);
        if (vmIsCode(f)) return false;
        fileWriteBytes(m_ctx, f, reinterpret_cast<const uint8_t*>(bytes.data()), int32_t(bytes.size()));
        // The writing handle is closed before its reference is dropped and before the name is
        // logged, so a later open by name finds the complete bytes.
        fileClose(m_ctx, vmFileOf(f), 0);
        objRelease(m_ctx, f);
        m_log->bound.insert(name);
        m_log->bindings.push_back(name);
        return true;
    }
    // Logs every request, even for a name that is not bound. Comparing the removals with the
    // bindings therefore catches a name removed twice as well as one that was forgotten.
    void remove(const char* name) override {
        m_log->bound.erase(name);
        m_log->removals.push_back(name);
        fsDeleteFile(m_ctx, (std::string("%temp%") + name).c_str());
    }

private:
    VmContext* m_ctx;
    IKPLClassFactory* m_factory;
    FilesLog* m_log;
};

// An interpreter value as text: names, integers, booleans, null, arrays and
// dictionaries (keys sorted).
std::string text(VmContext* ctx, VmValue v) {
    if (vmLiteral(v) == VM_NULL) return "null";
    if (v == VM_TRUE) return "true";
    if (v == VM_FALSE) return "false";
    if (vmIsInt(v)) return std::to_string(vmIntOf(v));
    if (vmIsName(v)) return "/" + std::string(nameText(v), nameLength(v));
    if (vmIsType(v, VT_ARRAY)) {
        std::string out = "[";
        VmArray* a = vmArr(v);
        // The blank goes before every element but the first, so two entries print as
        // "[/FlateDecode /DCTDecode]" and an empty array as "[]".
        for (int64_t i = 0; i < a->h.length; ++i) out += (i ? " " : "") + text(ctx, a->elems[i]);
        return out + "]";
    }
    if (vmIsType(v, VT_DICT)) {
        // Entries are collected as finished "key value" strings in a set, which sorts them. The
        // text then does not depend on where the dictionary keeps its slots.
        std::set<std::string> entries;
        VmDictStorage* st = vmDictOf(v)->storage;
        // Walks the capacity and not the number of entries, because used slots can lie anywhere;
        // the unused ones are skipped by their marker keys. A dictionary without storage skips the
        // loop and prints as "<< >>".
        for (uint32_t i = 0; st && i < st->capacity; ++i)
            if (st->keys[i] != VM_EMPTY && st->keys[i] != VM_NULL)
                entries.insert(text(ctx, st->keys[i]) + " " + text(ctx, st->values[i]));
        std::string out = "<<";
        for (const auto& e : entries) out += " " + e;
        return out + " >>";
    }
    return "?";
}

// The block of control 0x10808 as the device reads it.
using PassthroughBlock = DomPassthroughBlock;

using Params = IDOMPDFImage::DecodeParamsList;

// Builders for images, brushes, paths and jobs that share one factory and one log. The default
// numbers fit together: images are 2 x 2 pixels, and viewports as well as filled areas start at
// (10, 20) and are 30 wide and 40 high, so a test states only what it varies.
class DomPassthroughPaintTest : public ::testing::Test {
protected:
    IKPLClassFactory* f() { return root.get(); }
    shared_ptr<IDOMColorSpace> gray() { return IDOMColorSpaceDeviceGray::create(f()); }
    // Parameters pair with filters by position, and a null entry means that the filter has none.
    // The default four bytes are exactly the samples of a 2 x 2 image of 8-bit gray; a test that
    // changes the size or the space has to supply bytes to match if its image is decoded.
    shared_ptr<IDOMPDFImage> pdfImage(IDOMPDFImage::FilterList filters, IDOMPDFImage::DecodeParamsList params,
                                      uint32_t w = 2, uint32_t h = 2, const std::string& bytes = "\x10\x20\x30\x40",
                                      int32_t smaskInData = 0, shared_ptr<IDOMColorSpace> space = nullptr,
                                      CKPLVector<float> decode = {}) {
        if (!space) space = gray();
        auto stream = IInputStream::createFromMemory(f(), bytes.data(), int32_t(bytes.size()), true, true);
        return IDOMPDFImage::create(f(), stream, filters, params, space, w, h, 8, decode, {}, smaskInData, false,
                                    nullptr);
    }
    // A 2 x 2 one-bit (or 8-bit, for a soft mask) PDF mask.
    shared_ptr<IDOMPDFImage> mask(CKPLVector<float> decode = {}, IDOMPDFImage::FilterList filters = {eDITFlate},
                                  uint8_t bpc = 1) {
        // Lengths are given explicitly because the 8-bit data start with a zero byte, which would
        // end a plain literal at once. In the one-bit data each row fills a byte of its own: 0x80
        // sets the left pixel of the first row and 0x40 the right pixel of the second.
        const std::string bytes = bpc == 1 ? std::string("\x80\x40", 2) : std::string("\x00\x40\x80\xff", 4);
        auto stream = IInputStream::createFromMemory(f(), bytes.data(), int32_t(bytes.size()), true, true);
        // One null entry for each filter, which keeps the two lists equally long.
        Params params(filters.size());
        return IDOMPDFImage::create(f(), stream, filters, params, gray(), 2, 2, bpc, decode, {}, 0, false, nullptr);
    }
    // The default viewbox covers the whole 2 x 2 mask, and the default viewport is the one the
    // tests give to the sub-brush, so mask and content line up unless a case moves one of them.
    shared_ptr<IDOMBrush> masked(const shared_ptr<IDOMImage>& m, const shared_ptr<IDOMBrush>& sub,
                                 RectTmpl<double> viewbox = {0, 0, 2, 2}, RectTmpl<double> viewport = {10, 20, 30, 40}) {
        return IDOMMaskedBrush::create(f(), m, sub, viewbox, viewport, {}, 1, {}, nullptr, nullptr);
    }
    shared_ptr<IDOMImageBrush> brush(const shared_ptr<IDOMImage>& image, RectTmpl<double> viewbox,
                                     RectTmpl<double> viewport) {
        return IDOMImageBrush::create(f(), image, viewbox, viewport, {}, 1, eDOMTileNone, {}, nullptr, nullptr);
    }
    // The default area equals the usual viewport, so the path shows the brush's image exactly once
    // and in full.
    shared_ptr<IDOMPathNode> filled(const shared_ptr<IDOMBrush>& b, RectTmpl<double> area = {10, 20, 30, 40}) {
        return IDOMPathNode::createFilled(f(), IDOMPathGeometry::createFromRect(f(), area, true, {}), b, {}, nullptr, 1,
                                          kDOMBlendModeNormal, 0);
    }
    // A job of the PDF output with the permissions, its "%temp%" files logged.
    std::unique_ptr<PageJob> job(uint32_t permissions = 0xF0) {
        auto j = std::make_unique<PageJob>(DOM_PAINT_PDFOUT | permissions, f(), 200, 200, true);
        EXPECT_TRUE(domSetTempFiles(j->ctx(), new TestTempFiles(j->ctx(), f(), &log)));
        return j;
    }
    // Builds a new page around the nodes on each call, so one job can paint several pages in a
    // row. It returns the trace and leaves the error text in paintError, which callers compare
    // with "" to see that the painting succeeded.
    std::string paint(PageJob& j, const std::vector<shared_ptr<IDOMNode>>& nodes) {
        auto page = IDOMFixedPage::create(f(), 96, 192);
        page->setProperty("MediaBoxOriginX", PValue(0.0));
        page->setProperty("MediaBoxOriginY", PValue(0.0));
        for (auto& n : nodes) page->appendChild(n);
        const std::string t = j.paint(page);
        paintError = j.error();
        return t;
    }
    // Must be declared before root: root's initialiser takes the pointer from it, and members are
    // destroyed in reverse order, so the real factory outlives the wrapper that points to it.
    shared_ptr<IKPLClassFactory> real = [] {
        shared_ptr<IKPLClassFactory> fac = test::makeFactory();
        registerStreamClasses(fac.get());
        return fac;
    }();
    shared_ptr<DecodingRoot> root = makeObject<DecodingRoot>(real.get());
    FilesLog log;
    std::string paintError;
};

using Flate = IDOMPDFImage::FlateLZWParams;
using Fax = IDOMPDFImage::CCITTFaxParams;
using Dct = IDOMPDFImage::DCTParams;

TEST_F(DomPassthroughPaintTest, EachFilterHandsOnItsNameAndTheParametersThatAreNotDefaults) {
    // Settings equal to their default are left out. Flate::create(12, 3, 8, 1000, 1) hands on
    // predictor 12, 3 colours and 1000 columns but not the 8 bits or the early change of 1. With
    // predictor 1 the colours and columns are dropped as well, although they differ from the
    // defaults.
    const struct {
        const char* name;
        IDOMPDFImage::FilterList filters;
        Params params;
        const char* names;
        // Two kinds of nothing are told apart. When no filter has a parameter object the whole
        // array is null; when at least one has, the array keeps a place for each filter and prints
        // "null" where there is nothing to say, as in "[null << /ColorTransform 1 >>]".
        const char* dictionaries;
        int error;
    } cases[] = {
        {"Flate with a predictor", {eDITFlate}, {Flate::create(12, 3, 8, 1000, 1)}, "[/FlateDecode]",
         "[<< /Colors 3 /Columns 1000 /Predictor 12 >>]", 0},
        {"Flate without a predictor", {eDITFlate}, {Flate::create(1, 3, 8, 1000, 1)}, "[/FlateDecode]", "[null]", 0},
        {"LZW of early change 0", {eDITLZW}, {Flate::create(1, 1, 8, 1, 0)}, "[/LZWDecode]", "[<< /EarlyChange 0 >>]",
         0},
        {"LZW with a predictor of 16 bits", {eDITLZW}, {Flate::create(2, 1, 16, 5, 1)}, "[/LZWDecode]",
         "[<< /BitsPerComponent 16 /Columns 5 /Predictor 2 >>]", 0},
        {"fax with K -1", {eDITCCITTFax}, {Fax::create(-1, false, false, 1728, 0, true, false)}, "[/CCITTFaxDecode]",
         "[<< /K -1 >>]", 0},
        {"fax with nothing default", {eDITCCITTFax}, {Fax::create(4, true, true, 100, 7, false, true)},
         "[/CCITTFaxDecode]",
         "[<< /BlackIs1 true /Columns 100 /EncodedByteAlign true /EndOfBlock false /EndOfLine true /K 4 /Rows 7 >>]",
         0},
        {"DCT writes its transform always", {eDITDCT}, {Dct::create(0)}, "[/DCTDecode]", "[<< /ColorTransform 0 >>]",
         0},
        {"Flate then DCT", {eDITFlate, eDITDCT}, {nullptr, Dct::create(1)}, "[/FlateDecode /DCTDecode]",
         "[null << /ColorTransform 1 >>]", 0},
        {"run-length, no parameters at all", {eDITRunLength}, {nullptr}, "[/RunLengthDecode]", "null", 0},
        // Without parameters a filter keeps its defaults.
        {"DCT without its parameters", {eDITDCT}, {nullptr}, "[/DCTDecode]", "null", 0},
        {"DCT with another filter's", {eDITDCT}, {Flate::create(1, 1, 8, 1, 1)}, "", "", E_undefined},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log = {};
        auto j = job();
        shared_ptr<IDOMImage> image = pdfImage(c.filters, c.params);
        DomPassthroughStream r{};
        // Starts at a value that no case expects, so a flag that was never written shows up as a
        // failure.
        int32_t smask = -1;
        char name[32];
        ASSERT_EQ(domPreparePassthroughStream(j->ctx(), j->state()->tempFiles, image, &r, &smask, name), c.error);
        if (c.error) {
            // A refused filter must leave nothing behind: no names, no file and no bound stream.
            // There is then nothing to release, and the case ends here.
            EXPECT_EQ(text(j->ctx(), r.filters), "null");
            EXPECT_EQ(r.file, VM_NULL);
            EXPECT_TRUE(log.bound.empty());
            continue;
        }
        // The record has a form for one filter and a form for a list. A PDF image uses the list
        // even for a single filter, so the single fields stay null.
        EXPECT_EQ(text(j->ctx(), r.filter), "null");
        EXPECT_EQ(text(j->ctx(), r.parms), "null");
        EXPECT_EQ(text(j->ctx(), r.filters), c.names);
        EXPECT_EQ(text(j->ctx(), r.parmsArray), c.dictionaries);
        EXPECT_EQ(smask, 0);
        // The file reads the encoded bytes as they stand.
        ASSERT_TRUE(vmIsType(r.file, VT_FILE));
        uint8_t bytes[8] = {};
        // The answer 0 means success, not a byte count. The first and last of the four bytes are
        // then checked against 0x10 and 0x40.
        EXPECT_EQ(fileReadBytes(j->ctx(), r.file, bytes, 4), 0);
        EXPECT_EQ(bytes[0], 0x10);
        EXPECT_EQ(bytes[3], 0x40);
        // The record holds an open file on the temporary name, so it is released before the name
        // is removed.
        domReleasePassthroughStream(j->ctx(), &r);
        j->state()->tempFiles->remove(name);
    }
}

TEST_F(DomPassthroughPaintTest, JBIG2GlobalsAndJpxAlphaTravelWithTheRecord) {
    auto j = job();
    const std::string globals = "GLOBAL SEGMENTS";
    auto stream = IInputStream::createFromMemory(f(), globals.data(), int32_t(globals.size()), true, true);
    const struct {
        const char* name;
        shared_ptr<IDOMImage> image;
        std::string globals;
        int32_t smask;
        int error;
    } cases[] = {
        {"JBIG2 with globals", pdfImage({eDITJBIG2}, {IDOMPDFImage::JBIG2Params::create(stream)}), globals, 0, 0},
        {"JBIG2 with empty globals",
         pdfImage({eDITJBIG2}, {IDOMPDFImage::JBIG2Params::create(IInputStream::createFromMemory(f(), "", 0, true, true))}),
         "", 0, 0},
        {"JBIG2 without globals", pdfImage({eDITJBIG2}, {IDOMPDFImage::JBIG2Params::create(nullptr)}), "", 0, 0},
        {"JPX with alpha", pdfImage({eDITJPX}, {nullptr}, 2, 2, "\x10\x20\x30\x40", 1), "", 1, 0},
        {"JPX with premultiplied alpha", pdfImage({eDITJPX}, {nullptr}, 2, 2, "\x10\x20\x30\x40", 2), "", 2, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        shared_ptr<IDOMImage> image = c.image;
        DomPassthroughStream r{};
        int32_t smask = -1;
        char name[32];
        ASSERT_EQ(domPreparePassthroughStream(j->ctx(), j->state()->tempFiles, image, &r, &smask, name), c.error);
        // The globals are compared by their given length, since they are bytes without a promised
        // terminator. For a null pointer the length must be 0, and the string comes out empty.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.globals), size_t(r.globalsLength)), c.globals);
        // An empty globals stream and a missing one look the same in the record: both give a null
        // pointer, so a reader needs to test only that.
        EXPECT_EQ(r.globals == nullptr, c.globals.empty());
        // The soft mask value given to the image, 0, 1 or 2, must arrive unchanged, so
        // premultiplied alpha stays distinct from plain alpha.
        EXPECT_EQ(smask, c.smask);
        domReleasePassthroughStream(j->ctx(), &r);
        j->state()->tempFiles->remove(name);
    }
}

TEST_F(DomPassthroughPaintTest, NamesComeFromThePagesCounterAndTheFileIsRefusedWhenTaken) {
    auto j = job();
    auto stream = IInputStream::createFromMemory(f(), "ab", 2, true, true);
    char first[32], second[32];
    const VmValue a = domOpenPassthroughFile(j->ctx(), j->state()->tempFiles, stream, first);
    const VmValue b = domOpenPassthroughFile(j->ctx(), j->state()->tempFiles, stream, second);
    EXPECT_STREQ(first, "passthroughimg-0.bin");
    EXPECT_STREQ(second, "passthroughimg-1.bin");
    // Dropping the file values does not unbind their names; the next check relies on
    // "passthroughimg-1.bin" still being taken.
    objRelease(j->ctx(), a);
    objRelease(j->ctx(), b);
    // A name still bound (the counter set back without the name removed) is SDK error 11.
    j->state()->passThroughImages = 1;
    char name[32] = {};
    // With the counter at 1 the next name would be "passthroughimg-1.bin", which the second file
    // above still holds.
    EXPECT_EQ(errorCodeOf([&] { domOpenPassthroughFile(j->ctx(), j->state()->tempFiles, stream, name); }), 11);
    // The counter exhausted: 103; no files: 16.
    j->state()->passThroughImages = 0xFFFFFFFFu;
    // The counter stands at the largest unsigned 32-bit value, so one more step would wrap to 0
    // and start handing out old names again.
    EXPECT_EQ(errorCodeOf([&] { domOpenPassthroughFile(j->ctx(), j->state()->tempFiles, stream, name); }), 103);
    // The counter is not set back before this call, so getting 16 and not 103 means that the
    // missing files object is noticed first.
    EXPECT_EQ(errorCodeOf([&] { domOpenPassthroughFile(j->ctx(), nullptr, stream, name); }), 16);
    for (const char* n : {first, second}) j->state()->tempFiles->remove(n);
}

TEST_F(DomPassthroughPaintTest, TwoImagesOfAPagePassThroughUnderTheirOwnNamesRemovedAfterTheirSteps) {
    auto j = job();
    std::vector<std::string> seen;  // per 0x10808: names, filters and the first byte read
    bool boundDuringControl = true;
    // Returning true marks the control as handled with the code in answer; returning false leaves
    // every other control to the job's usual treatment.
    j->onControl = [&](int code, void* block, size_t size, int* answer) {
        if (code != 0x10808) return false;
        EXPECT_EQ(size, sizeof(PassthroughBlock));
        auto* b = static_cast<PassthroughBlock*>(block);
        uint8_t first = 0;
        // The file has to be read inside the control, because its name is removed and its record
        // released once the step ends.
        fileReadBytes(j->ctx(), b->stream.file, &first, 1);
        // Exactly one bound name at each control shows that the first image's file is gone before
        // the second image is sent. The flag gathers this over both pages.
        boundDuringControl = boundDuringControl && log.bound.size() == 1;
        // The first byte tells the images apart: 0x10 prints as 16 and 0x50 as 80. Index 0 of the
        // width and rows belongs to the image; the mask file is null because these brushes have
        // none.
        seen.push_back(text(j->ctx(), b->stream.filters) + " " + text(j->ctx(), b->mask.file) + " " +
                       std::to_string(first) + " " + std::to_string(b->args.width[0]) + "x" +
                       std::to_string(b->args.rows[0]));
        *answer = 0;
        return true;
    };
    auto dct = pdfImage({eDITDCT}, {Dct::create(0)});
    auto flate = pdfImage({eDITFlate}, {nullptr}, 2, 2, "\x50\x60\x70\x80");
    // The same job paints both pages, so a counter or a name carried over from the first page
    // would change the names of the second. The set of bound names is deliberately not cleared
    // between them.
    for (int page = 0; page < 2; ++page) {
        SCOPED_TRACE(page);
        seen.clear();
        log.bindings.clear();
        log.removals.clear();
        const std::string t = paint(*j, {filled(brush(dct, {0, 0, 2, 2}, {10, 20, 30, 40})),
                                         filled(brush(flate, {0, 0, 2, 2}, {10, 20, 30, 40}))});
        EXPECT_EQ(paintError, "") << j->trace.job().messages;
        EXPECT_EQ(seen, (std::vector<std::string>{"[/DCTDecode] null 16 2x2", "[/FlateDecode] null 80 2x2"}));
        // Each page counts from 0 again: the names were removed as each step ended.
        EXPECT_EQ(log.bindings, (std::vector<std::string>{"passthroughimg-0.bin", "passthroughimg-1.bin"}));
        EXPECT_EQ(log.removals, log.bindings);
        EXPECT_TRUE(log.bound.empty());
        EXPECT_TRUE(boundDuringControl);
        // Nothing was decoded into rows, and each image ended its settings.
        EXPECT_EQ(linesWith(t, {"imagebegin", "imagedata"}), "") << t;
        // Compares lengths, so the filtered controls must be two bare lines of this code, one for
        // each image.
        EXPECT_EQ(linesWith(j->controls, {"0x2000b"}).size(), 2 * std::string("0x2000b\n").size()) << j->controls;
    }
}

TEST_F(DomPassthroughPaintTest, APartialViewboxIsClippedToTheCornersOfItsVisiblePart) {
    auto j = job();
    auto image = pdfImage({eDITFlate}, {nullptr}, 4, 4, std::string(16, '\x11'));
    const struct {
        const char* name;
        RectTmpl<double> viewbox;
        // A clip is needed as soon as the viewbox leaves out any part of the frame, because the
        // full frame is sent and its hidden part would otherwise be painted outside the viewport.
        bool clip;
        // Four x y pairs going round the viewport {10, 20, 40, 40}. They are the same in each
        // case, since the viewbox changes what is shown and not where.
        double corners[8];
        // Scale is viewport size over viewbox size, and the shift moves the viewbox origin onto
        // the viewport origin. For the quarter that is 40 / 2 = 20, then 10 - 2 * 20 = -30 and 20
        // - 2 * 20 = -20; the full frame then spans 80 units, of which the clip shows 40.
        float matrix[6];
    } cases[] = {
        // 4 x 4 pixels at 96 dpi: the viewbox is in pixels.
        {"the whole image", {0, 0, 4, 4}, false, {10, 20, 50, 20, 50, 60, 10, 60}, {10, 0, 0, 10, 10, 20}},
        {"its lower right quarter", {2, 2, 2, 2}, true, {10, 20, 50, 20, 50, 60, 10, 60}, {20, 0, 0, 20, -30, -20}},
        {"half a pixel in", {0.5, 0, 3.5, 4}, true, {10, 20, 50, 20, 50, 60, 10, 60},
         {40 / 3.5f, 0, 0, 10, 10 - 0.5f * 40 / 3.5f, 20}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DomPassthroughStep p{};
        // Detaching hands the reference over to the step, which holds plain pointers.
        // domReleasePassthroughStep at the end of the turn gives back both the brush and the
        // frame.
        p.image.brush = brush(image, c.viewbox, {10, 20, 40, 40}).detach();
        shared_ptr<IDOMImage> opened = image;
        p.image.imageFrame = domOpenImageFrame(j->ctx(), opened).detach();
        ASSERT_NE(p.image.imageFrame, nullptr);
        ASSERT_EQ(domPrepareIargsForPassthroughImageBrush(j->ctx(), &p), 0);
        EXPECT_EQ(p.clipNeeded != 0, c.clip);
        for (int i = 0; i < 8; ++i) EXPECT_NEAR(p.corners[i], c.corners[i], 1e-9) << i;
        // The whole frame is sent: the matrix maps all its pixels (the test's CTM is the identity).
        EXPECT_EQ(p.image.args.width[0], 4);
        EXPECT_EQ(p.image.args.rows[0], 4);
        // The tolerance is wider than for the corners because the matrix holds floats while the
        // corners are doubles.
        for (int i = 0; i < 6; ++i) EXPECT_NEAR(p.image.args.matrix[i], c.matrix[i], 1e-4) << i;
        domReleasePassthroughStep(j->ctx(), &p);
    }
    // Painted, only a partial viewbox clips before the image goes on.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The filled area equals the viewport, so the path itself asks for no narrower region and
        // a clip in the trace comes from the viewbox alone.
        const std::string t = paint(*j, {filled(brush(image, c.viewbox, {10, 20, 40, 40}), {10, 20, 40, 40})});
        EXPECT_EQ(paintError, "") << j->trace.job().messages;
        ASSERT_NE(linesWith(j->controls, {"0x10808"}), "") << j->controls;
        EXPECT_EQ(linesWith(t, {"clip"}).empty(), !c.clip) << t;
    }
}

TEST_F(DomPassthroughPaintTest, CmykJpegDataMarkedAsInvertedGetAnInvertedDecode) {
    auto j = job();
    // Only the arguments are prepared here and no page is painted, so the four-component colour
    // space is made current by hand.
    j->trace.run("/DeviceCMYK setcolorspace");
    const struct {
        const char* name;
        // The cases fix the rule: transform 2 inverts only together with an APP13, transform 1
        // does not even with one, and an XPS JPEG inverts without either.
        int32_t transform;
        bool app13, xps;
        bool inverted;
    } cases[] = {
        {"transform 2 with an APP13", 2, true, false, true},
        {"transform 1 with an APP13", 1, true, false, false},
        {"transform 2 without", 2, false, false, false},
        {"an XPS JPEG", 0, false, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto image = pdfImage({eDITDCT}, {Dct::create(c.transform)}, 1, 1, "\x01\x02\x03\x04", 0,
                              IDOMColorSpaceDeviceCMYK::create(f()));
        shared_ptr<IDOMImageProperties> props = image->getImageProperties();
        // The properties are set on the image before its frame is opened, so everything that is
        // read during the opening or the preparation already sees them.
        props->setInt(kplStr(u"ColorTransform"), c.transform);
        props->setBool(kplStr(u"HasApp13"), c.app13);
        // Set only when true, so the other cases cover an image that lacks the property
        // altogether.
        if (c.xps) props->setBool(kplStr(u"XpsJpeg"), true);
        DomPassthroughStep p{};
        p.image.brush = brush(image, {0, 0, 1, 1}, {10, 20, 40, 40}).detach();
        shared_ptr<IDOMImage> opened = image;
        p.image.imageFrame = domOpenImageFrame(j->ctx(), opened).detach();
        ASSERT_NE(p.image.imageFrame, nullptr);
        ASSERT_EQ(domPrepareIargsForPassthroughImageBrush(j->ctx(), &p), 0);
        ASSERT_EQ(p.image.args.components, 4);
        if (c.inverted) {
            ASSERT_NE(p.image.args.decode, nullptr);
            // One pair for each of the four components. The pair 1 0 maps the smallest sample to 1
            // and the largest to 0, which reverses the ink amounts without touching the encoded
            // data.
            EXPECT_EQ(std::vector<float>(p.image.args.decode, p.image.args.decode + 8),
                      (std::vector<float>{1, 0, 1, 0, 1, 0, 1, 0}));
        } else {
            // No array at all stands for the usual decoding, so an image that needs no inversion
            // does not get an explicit 0 1 for each component.
            EXPECT_EQ(p.image.args.decode, nullptr);
        }
        domReleasePassthroughStep(j->ctx(), &p);
    }
}

TEST_F(DomPassthroughPaintTest, MaskedAndNestedBrushesPassOnlyWhenTheyLineUpWithWholeFrames) {
    auto content = pdfImage({eDITFlate}, {nullptr});
    auto whole = brush(content, {0, 0, 2, 2}, {10, 20, 30, 40});
    const struct {
        const char* name;
        shared_ptr<IDOMBrush> brush;
        // Tells the check that the brush lies inside another one. The same half-pixel viewbox
        // passes on its own, where a clip can hide the rest of the frame, but is refused when
        // nested.
        bool nested;
        // 0 means that the brush can be handed on, VM_NOTHANDLED that it has to be painted by
        // decoding. A masked brush needs both viewboxes to cover their whole frames and both
        // viewports to agree: a height of 41 against 40 is already refused.
        int answer;
    } cases[] = {
        {"a one-bit PDF mask over a PDF image", masked(mask(), whole), false, 0},
        {"the mask's Decode inverted", masked(mask({1, 0}), whole), false, 0},
        {"a JPX mask", masked(mask({}, {eDITJPX}), whole), false, VM_NOTHANDLED},
        {"a mask that is no PDF image", masked(IDOMTrivialImage::create(f(), gray(), 2, 2, 1, 1,
                                                                        std::vector<uint8_t>{0x80, 0x40}.data(), 2,
                                                                        eImageExtraChannelNone, eDITNone),
                                               whole),
         false, VM_NOTHANDLED},
        {"an inverted PDF mask", masked(IDOMFilteredImage::createWithFilter(f(), mask(),
                                                                            IDOMImageInverterFilter::create(f())),
                                        whole),
         false, 0},
        {"a soft mask", masked(mask({}, {eDITFlate}, 8), whole), false, 0},
        {"the sub-brush placed elsewhere", masked(mask(), brush(content, {0, 0, 2, 2}, {10, 20, 30, 41})), false,
         VM_NOTHANDLED},
        {"the sub-brush half a pixel in", masked(mask(), brush(content, {0.5, 0, 1.5, 2}, {10, 20, 30, 40})), false,
         VM_NOTHANDLED},
        {"the mask's viewbox a part", masked(mask(), whole, {0, 0, 1, 2}), false, VM_NOTHANDLED},
        {"the sub-brush not permitted", masked(mask(), brush(pdfImage({eDITLZW}, {nullptr}), {0, 0, 2, 2},
                                                             {10, 20, 30, 40})),
         false, VM_NOTHANDLED},
        {"nested over the whole frame", whole, true, 0},
        {"nested half a pixel in", brush(content, {0.5, 0, 1.5, 2}, {10, 20, 30, 40}), true, VM_NOTHANDLED},
        {"not nested, half a pixel in", brush(content, {0.5, 0, 1.5, 2}, {10, 20, 30, 40}), false, 0},
    };
    // With 0x80 alone an LZW image is not permitted, which the case of the refused sub-brush
    // depends on. One job serves all cases, because the check is only asked and nothing is
    // painted.
    auto j = job(0x80);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(domImageBrushCanBePassedThrough(j->ctx(), c.brush, c.nested), c.answer);
    }
}

TEST_F(DomPassthroughPaintTest, AOneBitMaskTravelsAsTheSecondStreamWithItsPolarity) {
    auto content = pdfImage({eDITFlate}, {nullptr});
    auto whole = brush(content, {0, 0, 2, 2}, {10, 20, 30, 40});
    const struct {
        const char* name;
        shared_ptr<IDOMImage> mask;
        // Each reversal flips the value: 1 without any, 0 with either a Decode of 1 0 or an
        // inverter filter, and 1 again with both. A Decode of 0 1 is the usual mapping and changes
        // nothing.
        int32_t polarity;
    } cases[] = {
        {"no Decode", mask(), 1},
        {"Decode 0 1", mask({0, 1}), 1},
        {"Decode 1 0", mask({1, 0}), 0},
        {"inverted with Decode 1 0",
         IDOMFilteredImage::createWithFilter(f(), mask({1, 0}), IDOMImageInverterFilter::create(f())), 1},
        {"inverted without Decode", IDOMFilteredImage::createWithFilter(f(), mask(), IDOMImageInverterFilter::create(f())),
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log = {};
        auto j = job(0x80);
        std::vector<std::string> seen;
        j->onControl = [&](int code, void* block, size_t, int* answer) {
            if (code != 0x10808) return false;
            auto* b = static_cast<PassthroughBlock*>(block);
            // Index 1 of the width and rows describes the mask, as index 0 does the image. The
            // closing " file" appears only if the mask stream was really opened as a file.
            seen.push_back(text(j->ctx(), b->stream.filters) + " " + text(j->ctx(), b->mask.filters) + " " +
                           std::to_string(b->maskPolarity) + " " + std::to_string(b->args.width[1]) + "x" +
                           std::to_string(b->args.rows[1]) + (vmIsType(b->mask.file, VT_FILE) ? " file" : ""));
            *answer = 0;
            return true;
        };
        paint(*j, {filled(masked(c.mask, whole))});
        EXPECT_EQ(paintError, "") << j->trace.job().messages;
        // The list has a single entry, so image and mask travel in one control and not in two.
        EXPECT_EQ(seen, std::vector<std::string>{"[/FlateDecode] [/FlateDecode] " + std::to_string(c.polarity) +
                                                 " 2x2 file"});
        EXPECT_EQ(log.bindings, (std::vector<std::string>{"passthroughimg-0.bin", "passthroughimg-1.bin"}));
        EXPECT_TRUE(log.bound.empty());
    }
}

TEST_F(DomPassthroughPaintTest, ASoftMaskPassesThroughFirstAndTheImageNamesIt) {
    auto j = job(0x80);
    std::vector<std::string> order;
    // Records the controls in the order they arrive, which is the point of this test. A soft mask
    // is not the second stream of a block: it is sent as an image of its own, and the content
    // refers to it afterwards.
    j->onControl = [&](int code, void* block, size_t size, int* answer) {
        if (code == 0x10808) {
            auto* b = static_cast<PassthroughBlock*>(block);
            order.push_back("image " + std::to_string(b->args.bitsPerComponent));
        } else if (code == 0x20005 && size == 4) {
            *static_cast<int32_t*>(block) = 7;
            order.push_back("identifier");
        } else if (code == 0x20006 && size == 4) {
            order.push_back("named " + std::to_string(*static_cast<int32_t*>(block)));
        } else if (code == 0x20008 || code == 0x20007) {
            order.push_back(code == 0x20008 ? "soft mask" : "nested");
        } else {
            return false;
        }
        *answer = 0;
        return true;
    };
    auto content = pdfImage({eDITFlate}, {nullptr});
    paint(*j, {filled(masked(mask({}, {eDITFlate}, 8), brush(content, {0, 0, 2, 2}, {10, 20, 30, 40})))});
    EXPECT_EQ(paintError, "") << j->trace.job().messages;
    // The first image is the mask, sent inside its own nested group. Its identifier is asked for
    // once it has been sent and named before the content image; another order would name a mask
    // that does not exist yet.
    EXPECT_EQ(order, (std::vector<std::string>{"soft mask", "nested", "image 8", "identifier", "named 7", "image 8"}));
    EXPECT_EQ(log.bindings, (std::vector<std::string>{"passthroughimg-0.bin", "passthroughimg-1.bin"}));
    EXPECT_TRUE(log.bound.empty());
}

TEST_F(DomPassthroughPaintTest, AnImageThatPaintsNothingStillEndsItsSettings) {
    // Passed through or decoded, an image whose viewbox shows nothing sends
    // no image and still closes its settings, so that none carry over.
    const struct {
        const char* name;
        uint32_t permissions;
        bool passed;
    } cases[] = {{"passed through", 0x80, true}, {"decoded", 0, false}};
    auto content = pdfImage({eDITFlate}, {nullptr});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto j = job(c.permissions);
        // A viewbox of width 0 shows no pixels and would also make the scale divide by zero, so
        // the image has to be given up before a matrix is formed.
        const std::string t = paint(*j, {filled(brush(content, {0, 0, 0, 2}, {10, 20, 30, 40}))});
        EXPECT_EQ(paintError, "") << j->trace.job().messages;
        EXPECT_EQ(linesWith(j->controls, {"0x10808"}), "");
        EXPECT_EQ(linesWith(t, {"imagebegin"}), "") << t;
        // Exactly one closing control on either path, neither missing nor sent twice.
        EXPECT_EQ(linesWith(j->controls, {"0x2000b"}), "0x2000b\n") << j->controls;
        // The passed-through stream was bound, and its name is gone again.
        EXPECT_EQ(log.bindings.size(), c.passed ? 1u : 0u);
        EXPECT_TRUE(log.bound.empty());
        // Clears the history for the next case, whose count of bindings would otherwise include
        // this one.
        log = {};
    }
}

TEST_F(DomPassthroughPaintTest, JpegImagesPassWithTheGeneralPermissionAsOneDctFilter) {
    // Only the two leading bytes look like a JPEG. That is enough, because passing through must
    // not decode the data, and these bytes are looked for again below.
    const std::string bytes = "\xff\xd8 not decoded here";
    auto jpeg = [&] {
        return IDOMJPEGImage::create(f(), IInputStream::createFromMemory(f(), bytes.data(), int32_t(bytes.size()), true,
                                                                         true),
                                     eDITDCT);
    };
    // The filter replaces only the colour space and leaves the samples alone, so the encoded
    // stream below it can still be handed on.
    auto substituted = [&] {
        return IDOMFilteredImage::createWithFilter(
            f(), jpeg(), IDOMImageColorSpaceSubstitutionFilter::create(f(), IDOMColorSpaceDeviceRGB::create(f())));
    };
    const struct {
        const char* name;
        shared_ptr<IDOMImage> image;
        // The refused JPEG case sets 0x10, 0x20 and 0x40 together, which shows that none of them
        // can replace 0x80 for this kind of image.
        uint32_t permissions;
        int answer;
    } cases[] = {
        {"a JPEG image", jpeg(), 0x80, 0},
        {"a JPEG image without the permission", jpeg(), 0x10 | 0x20 | 0x40, VM_NOTHANDLED},
        {"a JPEG image under a substituted space", substituted(), 0x80, 0},
        {"the same without the permission", substituted(), 0x40, VM_NOTHANDLED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log = {};
        auto j = job(c.permissions);
        EXPECT_EQ(domImageBrushCanBePassedThrough(j->ctx(), brush(c.image, {0, 0, 2, 2}, {10, 20, 30, 40}), false),
                  c.answer);
        if (c.answer) continue;
        // Its stream goes on as it stands, named by one filter.
        shared_ptr<IDOMImage> image = c.image;
        DomPassthroughStream r{};
        int32_t smask = -1;
        char name[32];
        ASSERT_EQ(domPreparePassthroughStream(j->ctx(), j->state()->tempFiles, image, &r, &smask, name), 0);
        // Here the single form is used and both lists stay null, the reverse of a PDF image with
        // one filter. Code that reads the record has to accept either form.
        EXPECT_EQ(text(j->ctx(), r.filter), "/DCTDecode");
        EXPECT_EQ(text(j->ctx(), r.filters), "null");
        EXPECT_EQ(text(j->ctx(), r.parmsArray), "null");
        uint8_t first[2] = {};
        EXPECT_EQ(fileReadBytes(j->ctx(), r.file, first, 2), 0);
        EXPECT_EQ(first[0], 0xff);
        EXPECT_EQ(first[1], 0xd8);
        domReleasePassthroughStream(j->ctx(), &r);
        j->state()->tempFiles->remove(name);
    }
}

}  // namespace
