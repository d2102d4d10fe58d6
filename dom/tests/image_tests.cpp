// DOM images: creation, streams, hashes, frames, image properties, and
// encoding pixels and frames to JPEG, PNG and TIFF.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <unistd.h>

#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>

#include <fstream>

#include "domcolorspace.h"
#include "domdump.h"
#include "domtesthelpers.h"
#include "domimage.h"
#include "domshape.h"
#include "dompage.h"
#include "domderivedimages.h"
#include "kplbuffer.h"
#include "kplcolormanager.h"
#include "kplerror.h"
#include "kplstreamclasses.h"
#include "kpltempstore.h"

using namespace KPL;
using KPL::test::expectKPLError;

namespace {

using Bytes = std::vector<uint8_t>;

// A frame over rows held in memory.
class CMemoryFrame : public IImageFrame {
public:
    // The rows are taken as given and their length is not checked: they must hold getHeight() rows
    // of getRawBytesPerRow() bytes each, packed without padding. Extra bytes after the last row
    // are never read.
    CMemoryFrame(shared_ptr<IDOMColorSpace> space, uint32_t width, uint32_t height, uint8_t bpc, int32_t extra,
                 Bytes rows)
        : m_space(std::move(space)), m_width(width), m_height(height), m_bpc(bpc), m_extra(extra),
          m_rows(std::move(rows)) {}
    CClassID getClassID() const override { return CClassID(5, 5, 5, 5); }
    // These two refuse because a frame is built through its constructor with makeObject, not by a
    // class factory or by copying.
    bool init(const CClassParams&) override { return false; }
    bool clone(shared_ptr<IKPLObject>&, IKPLClassFactory*) const override { return false; }
    uint32_t getWidth() const override { return m_width; }
    uint32_t getHeight() const override { return m_height; }
    uint8_t getBPC() const override { return m_bpc; }
    shared_ptr<IDOMColorSpace> getColorSpace() const override { return m_space; }
    int32_t getExtraChannelType() const override { return m_extra; }
    // The two resolutions differ, so an encoder that swaps them or falls back to a default can be
    // told apart. The TIFF test below expects exactly 150 for the horizontal one.
    double getXResolution() const override { return 150; }
    double getYResolution() const override { return 75; }
    // The channel count includes the extra channel, so 6 RGB pixels with alpha at 8 bits need 6 x
    // 4 = 24 bytes.
    uint32_t getRawBytesPerRow() const override { return uint32_t(imageScanLineSize(m_width, getNumChannels(), m_bpc)); }
    // Gives the rows strictly in order, one a call. The gtest ASSERT macros return from a void
    // function, so a short buffer or a read past the last row records a failure and copies
    // nothing.
    void readScanLine(uint8_t* buffer, uint64_t size) override {
        const uint32_t n = getRawBytesPerRow();
        ASSERT_GE(size, n);
        ASSERT_LT(m_next, m_height);
        std::memcpy(buffer, m_rows.data() + size_t(m_next++) * n, n);
    }

private:
    shared_ptr<IDOMColorSpace> m_space;
    uint32_t m_width, m_height;
    uint8_t m_bpc;
    // Extra channel as the tests below use it: 0 for none, 1 for alpha, 2 for alpha already
    // multiplied into the colour.
    int32_t m_extra;
    Bytes m_rows;
    // Index of the row the next readScanLine gives. It never goes back, so a frame can be read
    // through only once and each encode needs a new one.
    uint32_t m_next = 0;
};

// Repeatable noise from a linear congruential generator in wrapping 32-bit arithmetic: the same n
// and seed give the same bytes on each run. Bits 16 to 23 are taken because the low bits of such a
// generator repeat after short periods. Use it where bytes must survive exactly, not for lossy
// JPEG.
Bytes pattern(size_t n, uint32_t seed = 1) {
    Bytes v(n);
    uint32_t x = seed * 2654435761u + 12345u;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        v[i] = uint8_t(x >> 16);
    }
    return v;
}

// A slow sine for lossy encoding. Values stay within 38 to 218, so no sample sits at the clipping
// limits, and neighbouring bytes differ by less than 2 before truncation, which leaves JPEG little
// high-frequency detail to lose.
Bytes smooth(size_t n) {
    Bytes v(n);
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t(128 + 90 * std::sin(double(i) * 0.02));
    return v;
}

Bytes readAll(const shared_ptr<IInputStream>& s) {
    CKPLBuffer b;
    EXPECT_TRUE(readStreamToBuffer(s, b, 0));
    return Bytes(b.data(), b.data() + b.length());
}

// Reads the remaining rows from the frame and joins them without padding. A decoder may report a
// row size above the packed one, so the full row is read but just the packed part is kept. The
// frame is used up afterwards.
Bytes readFrame(const shared_ptr<IImageFrame>& frame) {
    const uint32_t rowBytes = frame->getRawBytesPerRow();
    const size_t packed = size_t(imageScanLineSize(frame->getWidth(), frame->getNumChannels(), frame->getBPC()));
    Bytes out, row(rowBytes);
    for (uint32_t y = 0; y < frame->getHeight(); ++y) {
        frame->readScanLine(row.data(), row.size());
        out.insert(out.end(), row.begin(), row.begin() + std::ptrdiff_t(packed));
    }
    return out;
}

// Stream callback that delivers no bytes and reports the end at once with a result of 0. The tests
// need it for the kind of stream it makes, one with no known length that cannot be cloned, not for
// its data.
int userRead(void*, void*, uint32_t, uint32_t* produced, bool* atEnd) {
    *produced = 0;
    *atEnd = true;
    return 0;
}

class ImageTest : public ::testing::Test {
protected:
    // The order matters: the stream and DOM classes are registered before the session is made from
    // the factory, and the directory exists before the temporary store is told to use it.
    ImageTest() {
        m_factory = createClassFactory();
        registerStreamClasses(f());
        registerDOMClasses(f());
        m_session = createSession(f());
        // mkdtemp writes the final name over the X characters, so this must be a writable array
        // and not a pointer to a literal. A failure is added with ADD_FAILURE because the ASSERT
        // macros cannot be used in a constructor.
        char dir[] = "/tmp/kplimage-XXXXXX";
        if (!mkdtemp(dir)) ADD_FAILURE() << "mkdtemp";
        m_dir = dir;
        CTempStoreSettings settings;
        // 16 x 4096 = 65536 bytes, kept small for a test store.
        settings.memoryLimit = 16 * 4096;
        m_session->setTempStore(IKPLTempStore::create(f(), m_dir, settings));
    }
    ~ImageTest() override {
        // The session, and with it this reference to the store that works in m_dir, goes before
        // the directory. rmdir removes only an empty directory, so each test that writes a file
        // there must unlink it itself.
        m_session.reset();
        ::rmdir(m_dir.c_str());
    }
    // A borrowed pointer: m_factory keeps ownership, so callers must not release it or keep it
    // beyond the fixture.
    IKPLClassFactory* f() const { return m_factory.get(); }
    shared_ptr<IDOMColorSpace> rgb() const { return IDOMColorSpaceDeviceRGB::create(f()); }
    shared_ptr<IDOMColorSpace> gray() const { return IDOMColorSpaceDeviceGray::create(f()); }
    shared_ptr<IDOMColorSpace> cmyk() const { return IDOMColorSpaceDeviceCMYK::create(f()); }
    // Callers pass temporaries, as in memory(pattern(4)), and read the stream later, so the stream
    // must not depend on b staying alive. The size goes through int32_t, which limits b to
    // INT32_MAX bytes.
    shared_ptr<IInputStream> memory(const Bytes& b) const {
        return IInputStream::createFromMemory(f(), b.data(), int32_t(b.size()), true, false);
    }
    // A JPEG of w x h RGB pixels written through the SDK's own encode.
    Bytes jpegFile(uint32_t w, uint32_t h, const Bytes& pixels, uint8_t level = 4) {
        shared_ptr<CIORAMemoryStream> out = CIORAMemoryStream::create(f());
        shared_ptr<IImageFrameWriter> writer;
        // A one-byte placeholder that nobody reads. Encode refuses an output stream without an
        // input stream, and here the finished file is taken from out instead of from the returned
        // image.
        shared_ptr<IInputStream> in = IInputStream::createFromMemory(f(), "x", 1, true, false);
        IDOMJPEGImage::encode(m_session, writer, rgb(), w, h, 8, 72, 72, level, in, out);
        for (uint32_t y = 0; y < h; ++y) writer->writeScanLine(pixels.data() + size_t(y) * w * 3);
        // The file is complete only after the flush, so out must not be copied before it. All h
        // rows have to be written first.
        writer->flush();
        return Bytes(out->data(), out->data() + out->size());
    }
    shared_ptr<IOutputStream> fileOut(const std::string& name) const {
        return IOutputStream::createToFile(f(), m_dir + "/" + name, 0);
    }
    shared_ptr<IInputStream> fileIn(const std::string& name) const {
        return IInputStream::createFromFile(f(), m_dir + "/" + name);
    }

    // Members are destroyed in reverse order, so the factory declared here outlives the session
    // that was made from it.
    shared_ptr<IKPLClassFactory> m_factory;
    shared_ptr<ISession> m_session;
    std::string m_dir;
};

// --- Image properties ------------------------------------------------------------------

TEST(ImageProperties, TextBooleansIntegersAndObjects) {
    shared_ptr<IDOMImageProperties> p;
    CDOMImageProperties::create(p);
    // The number is readable in three ways: as the text "-5", as the integer, and as a boolean.
    // The boolean is false because the text is not "true", even though the number is not zero.
    p->setInt(kplStr(u"n"), -5);
    KPLString text;
    int32_t i = 0;
    // Starts as true so that the false expected below proves getBool wrote the result.
    bool b = true;
    EXPECT_TRUE(p->getString(kplStr(u"n"), text));
    EXPECT_EQ(text, u"-5");
    EXPECT_TRUE(p->getInt(kplStr(u"n"), i));
    EXPECT_EQ(i, -5);
    EXPECT_TRUE(p->getBool(kplStr(u"n"), b));
    EXPECT_FALSE(b);

    p->setBool(kplStr(u"flag"), true);
    p->setBool(kplStr(u"flag"), false);  // the first value stays
    EXPECT_TRUE(p->getBool(kplStr(u"flag"), b));
    EXPECT_TRUE(b);

    struct Case {
        const char16_t* text;
        int32_t value;
    };
    // Integers are read from the front of the text: leading spaces and a sign are accepted,
    // reading stops at the first character that is no digit, and text without digits gives 0.
    // Values out of range are clamped, so -2147483649 becomes INT32_MIN instead of wrapping round
    // to a positive number.
    const Case numbers[] = {{u"12abc", 12}, {u"abc", 0}, {u"  +42", 42}, {u"-2147483649", INT32_MIN},
                            {u"99999999999", INT32_MAX}, {u"", 0}};
    for (const Case& c : numbers) {
        // Since a second set does not replace the first value, each case needs a key of its own.
        // Reusing one key would test the first text again and again.
        const KPLString key = kplStr(u"k") + kplStr(c.text);
        p->setString(key, kplStr(c.text));
        // A start value that no case expects, so a getInt that returns true without writing v is
        // caught.
        int32_t v = 7;
        EXPECT_TRUE(p->getInt(key, v));
        EXPECT_EQ(v, c.value);
    }
    // Booleans match by exact text: another case, a digit or a leading space all read as false.
    // The lookup itself still succeeds, because the key exists.
    for (const char16_t* t : {u"TRUE", u"1", u" true"}) {
        const KPLString key = kplStr(u"b") + kplStr(t);
        p->setString(key, kplStr(t));
        bool v = true;
        EXPECT_TRUE(p->getBool(key, v));
        EXPECT_FALSE(v);
    }

    // The frame serves here just as a reference-counted object. Its count is taken before it is
    // stored, so the later checks do not depend on how many references it starts with.
    auto object = makeObject<CMemoryFrame>(nullptr, 1, 1, 8, 0, Bytes());
    const int32_t refs = object->getRefCount();
    p->setObject(kplStr(u"o"), object);
    text = kplStr(u"untouched");
    // An object has no text form. The call returns false and must leave the caller's string alone,
    // which the word set just before makes visible.
    EXPECT_FALSE(p->getString(kplStr(u"o"), text));
    EXPECT_EQ(text, u"untouched");
    shared_ptr<IRCObject> got;
    EXPECT_TRUE(p->getObject(kplStr(u"o"), got));
    EXPECT_EQ(got.get(), static_cast<IRCObject*>(object.get()));
    // One added reference belongs to the store and one to got.
    EXPECT_EQ(object->getRefCount(), refs + 2);
    EXPECT_FALSE(p->getObject(kplStr(u"n"), got)) << "text is not an object";
    // Both added references have to go before the count is compared: got's own, and the store's
    // along with p.
    got.reset();
    p.reset();
    EXPECT_EQ(object->getRefCount(), refs) << "the store released its reference";

    CDOMImageProperties::create(p);
    EXPECT_FALSE(p->getString(kplStr(u"absent"), text));
    EXPECT_FALSE(p->init(CClassParams()));
    shared_ptr<IKPLObject> copy;
    EXPECT_FALSE(p->clone(copy, nullptr));
    // Keys are compared character by character, without folding case or trimming spaces. If two of
    // them were treated as one, the first value would stay and the second lookup would return the
    // wrong text.
    for (const char16_t* k : {u"a", u"A", u"a "}) p->setString(kplStr(k), kplStr(k));
    for (const char16_t* k : {u"a", u"A", u"a "}) {
        EXPECT_TRUE(p->getString(kplStr(k), text));
        EXPECT_EQ(text, k) << "three keys";
    }
}

// --- Creation and the resource side ---------------------------------------------------------

TEST_F(ImageTest, StreamBasedCreation) {
    // Noise, neither JPEG, PNG nor TIFF. Creating an image only wraps the stream, and nothing is
    // decoded until a frame is asked for, so the creations below succeed with it.
    const Bytes data = pattern(100);
    expectKPLError([&] { IDOMJPEGImage::createDefault(nullptr, memory(data)); }, 2);
    expectKPLError([&] { IDOMPNGImage::createDefault(f(), nullptr); }, 2);
    expectKPLError([&] { IDOMTIFFImage::create(nullptr, memory(data), 0, 0); }, 2);

    // The type passed in, 7 here and 9 for the PNG, is ignored: each class reports its own fixed
    // type.
    shared_ptr<IDOMJPEGImage> jpeg = IDOMJPEGImage::create(f(), memory(data), 7);
    EXPECT_EQ(jpeg->getImageType(), eDITDCT) << "whatever the record says";
    EXPECT_FALSE(jpeg->isRawImage());
    EXPECT_EQ(jpeg->getStreamLength(), 100u);
    shared_ptr<IDOMPNGImage> png = IDOMPNGImage::create(f(), memory(data), 9);
    EXPECT_EQ(png->getImageType(), eDITPNG);
    EXPECT_FALSE(png->isRawImage());

    // A stream over a callback cannot tell its length, and the image then reports 0 instead of
    // raising an error.
    shared_ptr<IInputStream> sequential = IInputStream::createFromUserStream(f(), userRead, nullptr);
    EXPECT_EQ(IDOMJPEGImage::createDefault(f(), sequential)->getStreamLength(), 0u);

    shared_ptr<IDOMTIFFImage> tiff = IDOMTIFFImage::create(f(), memory(data), 3, 0);
    // The directory index is kept as given and not checked against the data, which holds no TIFF
    // directory at all.
    EXPECT_EQ(tiff->getDirectoryIndex(), 3);
    EXPECT_EQ(tiff->getImageType(), eDITNone);
    EXPECT_EQ(readAll(tiff->getStream()), data);
}

TEST_F(ImageTest, HashesFollowContentAndParameters) {
    const Bytes data = pattern(300);
    uint64_t a = 0, b = 0, c = 0, s = 0;
    // Separate images over separate streams: equal bytes and parameters must give equal hashes,
    // while the directory index alone, 1 instead of 0, must change the result because it selects
    // another page of the same file.
    ASSERT_TRUE(IDOMTIFFImage::create(f(), memory(data), 0, 0)->computeHash(a));
    ASSERT_TRUE(IDOMTIFFImage::create(f(), memory(data), 0, 0)->computeHash(b));
    ASSERT_TRUE(IDOMTIFFImage::create(f(), memory(data), 1, 0)->computeHash(c));
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    uint64_t j = 0;
    ASSERT_TRUE(IDOMJPEGImage::createDefault(f(), memory(data))->computeHash(j));
    ASSERT_TRUE(memory(data)->computeHash(s));
    EXPECT_EQ(j, s) << "a JPEG image hashes as its stream";

    // A stream that cannot be cloned: no stream, no hash, no error.
    shared_ptr<IDOMJPEGImage> unclonable =
        IDOMJPEGImage::createDefault(f(), IInputStream::createFromUserStream(f(), userRead, nullptr));
    EXPECT_FALSE(unclonable->getStream());
    EXPECT_FALSE(unclonable->computeHash(j));

    shared_ptr<IDOMRawImage> raw = IDOMRawImage::createFromStream(f(), rgb(), memory(data), eDITRaw);
    EXPECT_TRUE(raw->isRawImage());
    EXPECT_TRUE(raw->isRawType());
    // A raw image reports 0 although its stream holds 300 bytes, unlike the JPEG image above that
    // reports its stream's length.
    EXPECT_EQ(raw->getStreamLength(), 0u);
    uint64_t r1 = 0, r2 = 0;
    ASSERT_TRUE(raw->computeHash(r1));
    ASSERT_TRUE(IDOMRawImage::createFromStream(f(), gray(), memory(data), eDITRaw)->computeHash(r2));
    EXPECT_NE(r1, r2) << "the colour space takes part";
    // The colour space is part of a raw image's hash, so without one there is no hash. This is
    // reported by the return value, not by an error.
    EXPECT_FALSE(IDOMRawImage::createFromStream(f(), nullptr, memory(data), eDITRaw)->computeHash(r2));
    // Whether an image counts as raw follows from the type it was created with, not from its
    // class.
    EXPECT_FALSE(IDOMRawImage::createFromStream(f(), rgb(), memory(data), eDITNone)->isRawImage());
    // A missing factory is error 16 here, but error 2 for the JPEG and TIFF creation functions.
    expectKPLError([&] { IDOMRawImage::createFromStream(nullptr, rgb(), memory(data), eDITRaw); }, 16);
}

TEST_F(ImageTest, AShapeBecomesAOneBitImageOfItsBox) {
    // Takes two corners, the second one exclusive, and turns them into the origin and size that
    // create expects: (3, 5) to (13, 7) becomes a box at (3, 5) of 10 x 2.
    auto shape = [&](int x0, int y0, int x1, int y1, float resolution) {
        return IDOMShape::create(f(), resolution, {x0, y0, x1 - x0, y1 - y0});
    };
    // Both ways of holding the pixels must give the same bytes, so every expectation runs once for
    // each.
    for (bool useTempStore : {false, true}) {
        SCOPED_TRACE(useTempStore ? "temporary store" : "memory");
        // A 10 x 2 rectangle at x0 = 3: ten pixels wide, two high, all inside (0);
        // the unused bits of a partial byte are 1.
        shared_ptr<IDOMImage> plain = shape(3, 5, 13, 7, 96)->createImage(m_session, useTempStore);
        ASSERT_TRUE(plain);
        shared_ptr<IImageFrame> frame = plain->getImageFrame(f());
        EXPECT_EQ(frame->getWidth(), 10u);
        EXPECT_EQ(frame->getHeight(), 2u);
        EXPECT_EQ(frame->getBPC(), 1);
        EXPECT_EQ(frame->getColorSpace()->getColorSpaceType(), eDOMColorSpaceDeviceGray);
        // Two bytes a row, highest bit leftmost: eight inside pixels give 0x00, then two inside
        // bits and six unused ones give 0011 1111 = 0x3f. The image starts at the box's corner, so
        // x0 = 3 causes no shift in the bits.
        EXPECT_EQ(readFrame(frame), (Bytes{0x00, 0x3f, 0x00, 0x3f}));

        // Three bands over a box of (0, 0)-(12, 4) at 150 pixels per inch:
        // outside pixels are 1.
        shared_ptr<IDOMShape> stepped = shape(0, 0, 4, 2, 150);
        // The bands overlap in columns but not in rows, so each row of the result comes from
        // exactly one rectangle.
        stepped->unite(shape(2, 2, 12, 3, 150));
        stepped->unite(shape(9, 3, 10, 4, 150));
        shared_ptr<IImageFrame> steps = stepped->createImage(m_session, useTempStore)->getImageFrame(f());
        EXPECT_EQ(steps->getWidth(), 12u);
        EXPECT_EQ(steps->getHeight(), 4u);
        EXPECT_EQ(steps->getXResolution(), 150);
        EXPECT_EQ(steps->getYResolution(), 150);
        // Rows 0 and 1 are inside for x 0 to 3: 0000 1111, 1111 1111. Row 2 is inside for x 2 to
        // 11: 1100 0000, 0000 1111. Row 3 has the single pixel x = 9 inside, the second bit of the
        // second byte: 1111 1111, 1011 1111 = 0xbf.
        EXPECT_EQ(readFrame(steps), (Bytes{0x0f, 0xff, 0x0f, 0xff, 0xc0, 0x0f, 0xff, 0xbf}));
    }
    // Without a span shape, or without a session, there is no image.
    shared_ptr<IDOMShape> none = createInstance<IDOMShape>(f());
    expectKPLError([&] { none->createImage(m_session, false); }, 2, "Object has no shape!", "dom\\domshape");
    expectKPLError([&] { shape(0, 0, 1, 1, 96)->createImage(nullptr, false); }, 16);
}

TEST_F(ImageTest, PCLImageChecks) {
    const Bytes data = pattern(64);
    // The arguments after the space are bits, width, height, padding and compression. Compression
    // 3 is accepted here while 2 is refused below, so the valid values are not one unbroken range.
    shared_ptr<IDOMPCLImage> ok = IDOMPCLImage::create(f(), memory(data), gray(), 1, 64, 8, 2, 3);
    uint64_t h = 0;
    EXPECT_TRUE(ok->computeHash(h));
    EXPECT_EQ(readAll(ok->getStream()), data);
    struct Case {
        const char* name;
        bool stream, space;
        uint8_t bpc, padding;
        uint32_t w, h;
        int32_t compression;
    };
    // Each case spoils a single argument of a valid set (8 bits, padding 1, 8 x 8 pixels,
    // compression 0), so the error can come only from that argument.
    const Case cases[] = {
        {"3 bits", true, true, 3, 1, 8, 8, 0},      {"compression 2", true, true, 8, 1, 8, 8, 2},
        {"padding 5", true, true, 8, 5, 8, 8, 0},  {"no width", true, true, 8, 1, 0, 8, 0},
        {"no stream", false, true, 8, 1, 8, 8, 0}, {"no space", true, false, 8, 1, 8, 8, 0},
    };
    for (const Case& c : cases)
        expectKPLError([&] {
            IDOMPCLImage::create(f(), c.stream ? memory(data) : nullptr, c.space ? gray() : nullptr, c.bpc, c.w, c.h,
                                 c.padding, c.compression);
        }, 16);
}

TEST_F(ImageTest, KindsWithoutCodecsSayWhat) {
    const Bytes data = pattern(16);
    shared_ptr<IDOMPSDImage> psd = createInstance<IDOMPSDImage>(f());
    expectKPLError([&] { psd->createImageEncoder(m_session, CIORAMemoryStream::create(f()), nullptr); }, 100);
    // PCL images decode through the PCL pack: sixteen stored bytes are four rows of four pixels.
    shared_ptr<IImageFrame> pcl = IDOMPCLImage::create(f(), memory(data), gray(), 8, 4, 4, 1, 0)->getImageFrame(f());
    Bytes rows(16);
    for (uint32_t y = 0; y < 4; ++y) pcl->readScanLine(rows.data() + 4 * y, 4);
    EXPECT_EQ(rows, data);
    // The four rows are used up. A fifth read must raise an error and not repeat or invent data.
    expectKPLError([&] { pcl->readScanLine(rows.data(), 4); }, 2602);
    // PNG images decode through the PNG pack: sixteen bytes are no PNG file.
    expectKPLError([&] { IDOMPNGImage::createDefault(f(), memory(data))->getImageFrame(f()); }, 5);
    // Raw images decode through the raw pack: sixteen bytes are no raw stream.
    expectKPLError([&] { IDOMRawImage::createFromStream(f(), rgb(), memory(data), eDITRaw)->getImageFrame(f()); }, 2602);
}

TEST_F(ImageTest, CopiesShareTheStream) {
    const Bytes data = pattern(50);
    shared_ptr<IDOMTIFFImage> tiff = IDOMTIFFImage::create(f(), memory(data), 2, 1);
    // The name is set before cloning, since the test expects the copy to carry it along with the
    // directory index.
    tiff->setName(sysStr("page"));
    shared_ptr<IDOMTIFFImage> copy = cloneAs<IDOMTIFFImage>(tiff, f());
    EXPECT_NE(copy.get(), tiff.get());
    EXPECT_EQ(copy->getDirectoryIndex(), 2);
    EXPECT_EQ(copy->getName(), "page");
    // The copy delivers the whole content from the start. The hashes are taken after this read and
    // must still agree, so the check also covers images whose stream has been read.
    EXPECT_EQ(readAll(copy->getStream()), data);
    uint64_t a = 0, b = 0;
    tiff->computeHash(a);
    copy->computeHash(b);
    EXPECT_EQ(a, b);
}

// --- Frames ----------------------------------------------------------------------------

TEST_F(ImageTest, JPEGImagesReadBackAsFrames) {
    const uint32_t w = 40, h = 30;
    const Bytes pixels = smooth(size_t(w) * h * 3);
    shared_ptr<IDOMJPEGImage> image = IDOMJPEGImage::createDefault(f(), memory(jpegFile(w, h, pixels, 5)));
    expectKPLError([&] { image->getImageFrame(nullptr); }, 16);
    shared_ptr<IImageFrame> a = image->getImageFrame(f());
    shared_ptr<IImageFrame> b = image->getImageFrame(f());
    EXPECT_EQ(a->getWidth(), w);
    EXPECT_EQ(a->getColorSpace()->getColorSpaceType(), eDOMColorSpaceDeviceRGB);
    // The 72 comes from the file: jpegFile passes it to encode, and the decoder reads it back.
    EXPECT_EQ(a->getXResolution(), 72);
    // Moving a on by one row gives the next check its meaning: b already exists and a third frame
    // is made afterwards, and both must still begin at row 0.
    Bytes row(a->getRawBytesPerRow());
    a->readScanLine(row.data(), row.size());
    EXPECT_EQ(readFrame(b), readFrame(image->getImageFrame(f()))) << "every frame reads from the start";
    // The decoder recorded what it found in the image's own store.
    EXPECT_EQ(image->getImageProperties().get(), image->getImageProperties().get());
    // Starts as true so that the false below must have been written by the lookup. getBool
    // returning true says that the property was recorded, not that its value is true.
    bool app13 = true;
    EXPECT_TRUE(image->getImageProperties()->getBool(kplStr(u"HasApp13"), app13));
    EXPECT_FALSE(app13);
}

TEST_F(ImageTest, ColourSpaceSubstitution) {
    shared_ptr<IDOMJPEGImage> image = IDOMJPEGImage::createDefault(f(), memory(jpegFile(8, 8, smooth(192))));
    // The image is already in device RGB, so it is handed back itself, with no filter around it.
    EXPECT_EQ(image->withSubstitutedColorSpace(f(), rgb()).get(), static_cast<IDOMImage*>(image.get()));
    // Gray has one component and the image three. A substitution relabels samples without
    // converting them, so the counts must match.
    expectKPLError([&] { image->withSubstitutedColorSpace(f(), gray()); }, 16,
                "Substitution colorspace has different number of components to the existing colorspace");
    expectKPLError([&] { image->withSubstitutedColorSpace(nullptr, rgb()); }, 16);
    // Another space of three components: a filtered image with one substitution filter.
    shared_ptr<IDOMImage> substituted = image->withSubstitutedColorSpace(f(), IDOMColorSpacesRGB::create(f()));
    auto filtered = objectCast<IDOMFilteredImage>(substituted);
    // ASSERT rather than EXPECT, because the following lines dereference the result of the cast.
    ASSERT_TRUE(filtered);
    EXPECT_EQ(filtered->getSourceImage().get(), static_cast<IDOMImage*>(image.get()));
    ASSERT_EQ(filtered->getFilterCount(), 1u);
    EXPECT_TRUE(objectCast<IDOMImageColorSpaceSubstitutionFilter>(filtered->getFilter(0)));
    // The wrapper reports the type of its source, so code that asks for the image type still sees
    // a JPEG.
    EXPECT_EQ(filtered->getImageType(), eDITDCT);
}

TEST_F(ImageTest, ThumbnailsInTheDump) {
    shared_ptr<IDOMFixedPage> page = IDOMFixedPage::create(f(), 100, 200);
    // Ten bytes of noise are enough, because the dump describes an image by its class and
    // directory index and does not decode it.
    page->setThumbnail(IDOMTIFFImage::create(f(), memory(pattern(10)), 2, 0));
    EXPECT_NE(dumpDOMTree(page.get()).find("thumbnail=TIFF(directory 2)"), std::string::npos) << dumpDOMTree(page.get());
    EXPECT_EQ(describeDOMImage(IDOMJPEGImage::createDefault(f(), memory(pattern(4))).get()), "JPEG");
    EXPECT_EQ(describeDOMImage(IDOMRawImage::createFromStream(f(), rgb(), memory(pattern(4)), eDITRaw).get()),
              "Raw(rendered)");
    EXPECT_EQ(describeDOMImage(nullptr), "none");
}

// --- Encoding pixels -----------------------------------------------------------------------

TEST_F(ImageTest, JPEGEncodeWritesAFileTheImageReads) {
    const uint32_t w = 64, h = 48;
    const Bytes pixels = smooth(size_t(w) * h * 3);
    shared_ptr<IImageFrameWriter> writer;
    // The image reads the same file that the writer fills. C++ does not fix the order in which
    // arguments are evaluated, so the input stream may be made before the output stream, and so
    // before the file exists.
    shared_ptr<IDOMJPEGImage> image =
        IDOMJPEGImage::encode(m_session, writer, rgb(), w, h, 8, 150, 150, 3, fileIn("page.jpg"), fileOut("page.jpg"));
    for (uint32_t y = 0; y < h; ++y) writer->writeScanLine(pixels.data() + size_t(y) * w * 3);
    // The file has to be finished and the writer released before the image is read, because both
    // work on one file.
    writer->flush();
    writer.reset();
    shared_ptr<IImageFrame> frame = image->getImageFrame(f());
    EXPECT_EQ(frame->getXResolution(), 150);
    const Bytes back = readFrame(frame);
    double sum = 0;
    for (size_t i = 0; i < back.size(); ++i) sum += (double(back[i]) - pixels[i]) * (double(back[i]) - pixels[i]);
    // Peak signal-to-noise ratio in decibels. More than 30 means a mean squared error below 65025
    // / 1000 = 65.025, a typical error of about 8 levels out of 255. An exact comparison would
    // fail, since JPEG is lossy.
    EXPECT_GT(10 * std::log10(255.0 * 255.0 / (sum / back.size())), 30.0);
    ::unlink((m_dir + "/page.jpg").c_str());

    // Just outside the accepted quality levels on either side. The error names the parameter.
    for (uint8_t level : {0, 6})
        expectKPLError([&] { IDOMJPEGImage::encode(m_session, writer, rgb(), w, h, 8, 72, 72, level, nullptr, nullptr); },
                    2601, "Quality");
    expectKPLError([&] { IDOMJPEGImage::encode(nullptr, writer, rgb(), w, h, 8, 72, 72, 3, nullptr, nullptr); }, 16);
}

TEST_F(ImageTest, EncodeIntoTheTemporaryStore) {
    const uint32_t w = 100, h = 100;
    const Bytes pixels = smooth(size_t(w) * h * 3);
    shared_ptr<IImageFrameWriter> writer;
    // With both streams null, encode keeps the file in the session's temporary store and the
    // returned image reads it from there. 100 x 100 x 3 = 30000 bytes of pixels go in.
    shared_ptr<IDOMJPEGImage> image =
        IDOMJPEGImage::encode(m_session, writer, rgb(), w, h, 8, 72, 72, 5, nullptr, nullptr);
    for (uint32_t y = 0; y < h; ++y) writer->writeScanLine(pixels.data() + size_t(y) * w * 3);
    writer->flush();
    writer.reset();
    EXPECT_EQ(image->getImageFrame(f())->getWidth(), w);
}

TEST_F(ImageTest, OpenImageFrameWriterChecks) {
    shared_ptr<IImageFrameWriter> writer;
    shared_ptr<IDOMPNGImage> image = createInstance<IDOMPNGImage>(f());
    // Starts from arguments that are fine and lets each call below change what it wants refused.
    // The streams are switched separately because they are valid only as a pair or both missing.
    auto open = [&](uint8_t bpc, int32_t extra, double xres, bool in, bool out) {
        openImageFrameWriter(writer, m_session, image, rgb(), 4, 4, bpc, xres, 72, extra, nullptr,
                             in ? memory(pattern(4)) : nullptr, out ? CIORAMemoryStream::create(f()) : nullptr);
    };
    expectKPLError([&] { open(3, 0, 72, false, false); }, 16);
    expectKPLError([&] { open(8, 5, 72, false, false); }, 16);
    expectKPLError([&] { open(8, 0, -1, false, false); }, 16);
    // An input without an output, then an output without an input: either one alone is refused.
    expectKPLError([&] { open(8, 0, 72, true, false); }, 16);
    expectKPLError([&] { open(8, 0, 72, false, true); }, 16);
    expectKPLError([&] { open(8, 0, 0, false, false); }, 16);  // passes the check, the writer's setter refuses it
    // The caller's writer is set only when opening succeeds. After six refusals it must still be
    // null.
    EXPECT_FALSE(writer) << "left as it was";
    expectKPLError([&] { openImageFrameWriter(writer, m_session, nullptr, rgb(), 4, 4, 8, 72, 72, 0, nullptr, nullptr, nullptr); },
                16);
    // This session has neither a class factory nor a temporary store. That is error 2, while a
    // missing image is error 16.
    shared_ptr<ISession> bare = createSession(nullptr);
    expectKPLError([&] { openImageFrameWriter(writer, bare, image, rgb(), 4, 4, 8, 72, 72, 0, nullptr, nullptr, nullptr); },
                2);
}

TEST_F(ImageTest, TIFFEncodeSelectors) {
    struct Case {
        const char* name;
        int32_t compression, prediction, extra;
        uint8_t bpc;
        bool big;
        int error;            // 0 when it writes
        const char* text;     // of the error
        uint16_t code;        // compression of the file
    };
    // Selector 0 picks by content: CCITT G4 for one channel of 1 bit, LZW otherwise, so an extra
    // channel turns 1-bit gray to LZW. The CCITT schemes hold only bilevel pixels, so asking for
    // G3 at 8 bits is error 2600. A selector or prediction outside the known values is error 2601
    // and names the parameter.
    const Case cases[] = {
        {"automatic 1-bit gray", 0, 0, 0, 1, false, 0, nullptr, COMPRESSION_CCITTFAX4},
        {"automatic 8-bit", 0, 0, 0, 8, false, 0, nullptr, COMPRESSION_LZW},
        {"none", 1, 1, 0, 8, true, 0, nullptr, COMPRESSION_NONE},
        {"PackBits", 5, 0, 0, 8, false, 0, nullptr, COMPRESSION_PACKBITS},
        {"RLE 1-bit", 2, 0, 0, 1, false, 0, nullptr, COMPRESSION_CCITTRLE},
        {"automatic with an extra channel", 0, 0, 1, 1, false, 0, nullptr, COMPRESSION_LZW},
        {"G3 at 8 bits", 3, 0, 0, 8, false, 2600, nullptr, 0},
        {"selector 7", 7, 0, 0, 8, false, 2601, "TIFF compression scheme", 0},
        {"prediction 2", 6, 2, 0, 8, false, 2601, "TIFF prediction", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t w = 16, h = 4;
        // For 16 pixels at 1 bit a row takes 2 bytes, or 4 with the extra channel, and at 8 bits
        // 16 bytes.
        const Bytes pixels = pattern(size_t(imageScanLineSize(w, c.extra ? 2 : 1, c.bpc)) * h);
        shared_ptr<IImageFrameWriter> writer;
        // No streams are passed in the failing cases, so there is no file to remove before going
        // on to the next one.
        if (c.error) {
            expectKPLError([&] {
                IDOMTIFFImage::encode(m_session, writer, gray(), w, h, c.bpc, 72, 72, c.compression, c.prediction,
                                      c.extra, c.big, nullptr, nullptr);
            }, c.error, c.text);
            continue;
        }
        shared_ptr<IDOMTIFFImage> image = IDOMTIFFImage::encode(m_session, writer, gray(), w, h, c.bpc, 72, 72,
                                                                c.compression, c.prediction, c.extra, c.big,
                                                                fileIn("t.tif"), fileOut("t.tif"));
        // The size is a multiple of h, so multiplying before dividing gives the exact start of row
        // y.
        for (uint32_t y = 0; y < h; ++y) writer->writeScanLine(pixels.data() + y * pixels.size() / h);
        writer->flush();
        writer.reset();
        const Bytes file = readAll(image->getStream());
        ASSERT_GT(file.size(), 8u);
        // Bytes 2 and 3 hold the TIFF version, 42 for classic and 43 for BigTIFF. Finding it in
        // byte 2 also means that the file is little-endian.
        EXPECT_EQ(file[2], c.big ? 43 : 42) << "BigTIFF only when asked";
        TIFF* t = TIFFOpen((m_dir + "/t.tif").c_str(), "r");
        ASSERT_TRUE(t);
        // 0 is no valid compression code, even "none" is 1, so a tag that could not be read cannot
        // pass as a match.
        uint16_t code = 0;
        TIFFGetField(t, TIFFTAG_COMPRESSION, &code);
        EXPECT_EQ(code, c.code);
        TIFFClose(t);
        ::unlink((m_dir + "/t.tif").c_str());
    }
}

TEST_F(ImageTest, PNGEncodeWithAlpha) {
    const uint32_t w = 5, h = 3;
    // Three colours and alpha at 16 bits are 4 x 2 = 8 bytes a pixel, so a row is 40 bytes and the
    // image 120.
    const Bytes pixels = pattern(size_t(w) * h * 8);
    shared_ptr<IImageFrameWriter> writer;
    shared_ptr<CIORAMemoryStream> out = CIORAMemoryStream::create(f());
    // The one-byte input stream only completes the pair that encode demands. The result is checked
    // in out and the returned image is dropped.
    IDOMPNGImage::encode(m_session, writer, rgb(), w, h, 16, 72, 72, 1, memory(pattern(1)), out);
    for (uint32_t y = 0; y < h; ++y) writer->writeScanLine(pixels.data() + y * w * 8);
    writer->flush();
    writer.reset();
    // png_sig_cmp returns 0 when the eight signature bytes match.
    EXPECT_EQ(png_sig_cmp(out->data(), 0, 8), 0);
}

// --- Encoding frames -----------------------------------------------------------------------

TEST_F(ImageTest, EncodeImageCopiesFramesThatNeedNoConversion) {
    const uint32_t w = 24, h = 10;
    const Bytes pixels = pattern(size_t(w) * h * 3);
    // PNG and TIFF are lossless: read them back with the libraries.
    shared_ptr<CIORAMemoryStream> png = CIORAMemoryStream::create(f());
    // encodeImage draws the rows from the frame itself, so there is no writer to feed or flush
    // here, unlike with encode.
    IDOMPNGImage::encodeImage(m_session, makeObject<CMemoryFrame>(rgb(), w, h, 8, 0, pixels), png);
    png_image img{};
    // libpng needs the version set in a zeroed structure before the read begins.
    img.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_memory(&img, png->data(), png->size()));
    // The format is set between begin and finish, because begin fills in the file's own and finish
    // converts to what it finds here. PNG_IMAGE_SIZE also depends on it, so the buffer is sized
    // afterwards.
    img.format = PNG_FORMAT_RGB;
    Bytes back(PNG_IMAGE_SIZE(img));
    ASSERT_TRUE(png_image_finish_read(&img, nullptr, back.data(), 0, nullptr));
    EXPECT_EQ(back, pixels);

    // TIFF can store CMYK directly, so these samples must arrive unchanged, with no pass through
    // the colour manager.
    const Bytes cmykPixels = pattern(size_t(w) * h * 4);
    IDOMTIFFImage::encodeImage(m_session, makeObject<CMemoryFrame>(cmyk(), w, h, 8, 0, cmykPixels), fileOut("f.tif"),
                               0, 1, false);
    TIFF* t = TIFFOpen((m_dir + "/f.tif").c_str(), "r");
    ASSERT_TRUE(t);
    float xres = 0;
    TIFFGetField(t, TIFFTAG_XRESOLUTION, &xres);
    EXPECT_EQ(xres, 150.0f);
    Bytes rows(cmykPixels.size());
    // Rows are read from first to last, as libtiff requires for compressed data.
    for (uint32_t y = 0; y < h; ++y) TIFFReadScanline(t, rows.data() + size_t(y) * w * 4, y, 0);
    TIFFClose(t);
    EXPECT_EQ(rows, cmykPixels);
    ::unlink((m_dir + "/f.tif").c_str());

    // A JPEG frame to JPEG.
    shared_ptr<IDOMJPEGImage> image = IDOMJPEGImage::createDefault(f(), memory(jpegFile(w, h, smooth(pixels.size()))));
    shared_ptr<CIORAMemoryStream> jpeg = CIORAMemoryStream::create(f());
    IDOMJPEGImage::encodeImage(m_session, image->getImageFrame(f()), jpeg, 3, false, false);
    EXPECT_EQ(IDOMJPEGImage::createDefault(f(), memory(Bytes(jpeg->data(), jpeg->data() + jpeg->size())))
                  ->getImageFrame(f())
                  ->getHeight(),
              h);
}

// Frames the formats cannot hold go through the image filters on their way.
TEST_F(ImageTest, EncodeImageConvertsThroughFilters) {
    const uint32_t w = 6, h = 3;
    // EXPECT is used instead of ASSERT because this lambda returns a value, and ASSERT can only
    // leave a function that returns void.
    auto readPNG = [](const shared_ptr<CIORAMemoryStream>& png, uint32_t format) {
        png_image img{};
        img.version = PNG_IMAGE_VERSION;
        EXPECT_TRUE(png_image_begin_read_from_memory(&img, png->data(), png->size()));
        img.format = format;
        Bytes back(PNG_IMAGE_SIZE(img));
        EXPECT_TRUE(png_image_finish_read(&img, nullptr, back.data(), 0, nullptr));
        return back;
    };

    // Premultiplied alpha is written straight.
    Bytes premultiplied;
    for (uint32_t i = 0; i < w * h; ++i) premultiplied.insert(premultiplied.end(), {100, 50, 0, 128});
    shared_ptr<CIORAMemoryStream> png = CIORAMemoryStream::create(f());
    IDOMPNGImage::encodeImage(m_session, makeObject<CMemoryFrame>(rgb(), w, h, 8, 2, premultiplied), png);
    const Bytes straight = readPNG(png, PNG_FORMAT_RGBA);
    ASSERT_EQ(straight.size(), premultiplied.size());
    // Each colour is divided by its alpha: 100 x 255 / 128 = 199.2 and 50 x 255 / 128 = 99.6. The
    // expected 199 and 99 show that the fraction is dropped and not rounded.
    EXPECT_EQ(Bytes(straight.begin(), straight.begin() + 4), (Bytes{199, 99, 0, 128}));

    // CMYK becomes RGB as the colour manager converts it.
    const Bytes cmykPixels = pattern(size_t(w) * h * 4, 7);
    Bytes expected(size_t(w) * h * 3);
    // The expected bytes come from the colour manager itself, so the test pins that encodeImage
    // uses the same conversion and intent, not what particular colours look like.
    IColorManager::create(f())->transformSamples(int32_t(w * h), false, cmyk(), rgb(), cmyk()->getRenderingIntent(), 0,
                                                 cmykPixels.data(), expected.data(), 8, 8);
    png = CIORAMemoryStream::create(f());
    IDOMPNGImage::encodeImage(m_session, makeObject<CMemoryFrame>(cmyk(), w, h, 8, 0, cmykPixels), png);
    EXPECT_EQ(readPNG(png, PNG_FORMAT_RGB), expected);

    // A 4-bit Indexed frame is expanded to its base space.
    CKPLVector<uint8_t> palette;
    // Three palette entries of three bytes: black, red and green.
    for (uint8_t v : {0, 0, 0, 255, 0, 0, 0, 255, 0}) palette.push_back(v);
    shared_ptr<IDOMColorSpace> indexed = IDOMColorSpaceIndexed::createFromTable(f(), rgb(), palette);
    // Six 4-bit pixels fill 3 bytes a row. The high half of a byte is the left pixel, so each row
    // alternates red and green.
    const Bytes indices(imageScanLineSize(w, 1, 4) * h, 0x12);  // index 1, index 2, ...
    png = CIORAMemoryStream::create(f());
    IDOMPNGImage::encodeImage(m_session, makeObject<CMemoryFrame>(indexed, w, h, 4, 0, indices), png);
    const Bytes expanded = readPNG(png, PNG_FORMAT_RGB);
    EXPECT_EQ(Bytes(expanded.begin(), expanded.begin() + 6), (Bytes{255, 0, 0, 0, 255, 0}));

    // Gray with alpha goes to TIFF as RGB with the alpha kept.
    Bytes grayAlpha;
    // Gray runs from 0 to 170 and alpha from 255 down to 238, so no two pixels are alike and a
    // shifted or swapped sample shows up.
    for (uint32_t i = 0; i < w * h; ++i) grayAlpha.insert(grayAlpha.end(), {uint8_t(i * 10), uint8_t(255 - i)});
    IDOMTIFFImage::encodeImage(m_session, makeObject<CMemoryFrame>(gray(), w, h, 8, 1, grayAlpha), fileOut("g.tif"), 1,
                               0, false);
    TIFF* t = TIFFOpen((m_dir + "/g.tif").c_str(), "r");
    ASSERT_TRUE(t);
    uint16_t samples = 0;
    TIFFGetField(t, TIFFTAG_SAMPLESPERPIXEL, &samples);
    // Three colour samples and alpha. With 2 here, the row buffer below would have the wrong
    // layout.
    EXPECT_EQ(samples, 4);
    Bytes rows(size_t(w) * h * 4);
    for (uint32_t y = 0; y < h; ++y) TIFFReadScanline(t, rows.data() + size_t(y) * w * 4, y, 0);
    TIFFClose(t);
    ::unlink((m_dir + "/g.tif").c_str());
    Bytes rgbExpected(size_t(w) * h * 4);
    // The second argument is true because the pixels carry alpha: it is passed over in the source
    // and copied to the destination next to the converted colour.
    IColorManager::create(f())->transformSamples(int32_t(w * h), true, gray(), rgb(), gray()->getRenderingIntent(), 0,
                                                 grayAlpha.data(), rgbExpected.data(), 8, 8);
    EXPECT_EQ(rows, rgbExpected);

    // JPEG without CMYK: RGB.
    shared_ptr<CIORAMemoryStream> jpeg = CIORAMemoryStream::create(f());
    // The first of the two flags decides whether CMYK may stay. It is false, so the four channels
    // are converted to three.
    IDOMJPEGImage::encodeImage(m_session, makeObject<CMemoryFrame>(cmyk(), w, h, 8, 0, cmykPixels), jpeg, 3, false,
                               false);
    EXPECT_EQ(IDOMJPEGImage::createDefault(f(), memory(Bytes(jpeg->data(), jpeg->data() + jpeg->size())))
                  ->getImageFrame(f())
                  ->getNumChannels(),
              3);
}

TEST_F(ImageTest, EncodeImageScalesSelectsAndInverts) {
    const uint32_t w = 8, h = 4;
    auto frame = [&](shared_ptr<IDOMColorSpace> s, uint8_t bpc, int32_t extra, Bytes rows) {
        return makeObject<CMemoryFrame>(std::move(s), w, h, bpc, extra, std::move(rows));
    };
    // Writes the given bytes 32 times, once per pixel of the 8 x 4 frame.
    auto repeat = [&](const Bytes& pixel) {
        Bytes rows;
        for (uint32_t i = 0; i < w * h; ++i) rows.insert(rows.end(), pixel.begin(), pixel.end());
        return rows;
    };
    // JPEG holds 8-bit colour only: 16 bits are scaled, alpha dropped, CMYK
    // inverted when asked. The decoder gives each pixel back within the loss.
    auto jpegPixels = [&](const shared_ptr<IImageFrame>& source, bool invert) {
        shared_ptr<CIORAMemoryStream> out = CIORAMemoryStream::create(f());
        IDOMJPEGImage::encodeImage(m_session, source, out, 5, true, invert);
        shared_ptr<IImageFrame> back =
            IDOMJPEGImage::createDefault(f(), memory(Bytes(out->data(), out->data() + out->size())))->getImageFrame(f());
        EXPECT_EQ(back->getBPC(), 8);
        EXPECT_FALSE(back->hasExtraChannel());
        return readFrame(back);
    };
    // Compares cyclically: sample i against pixel[i % pixel.size()]. All pixels of a test image
    // are equal, so the loss stays small and a tolerance of 2 levels is enough.
    auto near = [](const Bytes& got, const Bytes& pixel) {
        ASSERT_EQ(got.size() % pixel.size(), 0u);
        for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], pixel[i % pixel.size()], 2) << i;
    };
    // 16-bit samples are stored high byte first: 0x8010, 0x40ff and 0xc000 scale down to about
    // 0x80, 0x40 and 0xc0.
    near(jpegPixels(frame(rgb(), 16, 0, repeat({0x80, 0x10, 0x40, 0xff, 0xc0, 0x00})), false), {0x80, 0x40, 0xc0});
    // An alpha of 7 is nearly transparent, so blending with any background would change the colour
    // strongly. Getting 200, 100, 50 back shows that alpha is simply left out.
    near(jpegPixels(frame(rgb(), 8, 1, repeat({200, 100, 50, 7})), false), {200, 100, 50});
    // Inverted CMYK reads back as the complement of what was given.
    near(jpegPixels(frame(cmyk(), 8, 0, repeat({10, 20, 30, 40})), true), {245, 235, 225, 215});
    near(jpegPixels(frame(cmyk(), 8, 0, repeat({10, 20, 30, 40})), false), {10, 20, 30, 40});

    // PNG: 2-bit gray becomes 8-bit gray, each level v as 85 v.
    shared_ptr<CIORAMemoryStream> png = CIORAMemoryStream::create(f());
    // Four pixels a byte, leftmost in the highest bits: levels 0 1 2 3, then 3 2 1 0. A row needs
    // just these 2 bytes, so the frame uses the first 8 of the 64 bytes that repeat makes.
    IDOMPNGImage::encodeImage(m_session, frame(gray(), 2, 0, repeat({0b00011011, 0b11100100})), png);
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_memory(&img, png->data(), png->size()));
    // Must come before the format is overwritten: at this point it still describes the file, which
    // has to be gray and not RGB.
    EXPECT_EQ(img.format & PNG_FORMAT_FLAG_COLOR, 0u);
    img.format = PNG_FORMAT_GRAY;
    Bytes gray8(PNG_IMAGE_SIZE(img));
    ASSERT_TRUE(png_image_finish_read(&img, nullptr, gray8.data(), 0, nullptr));
    EXPECT_EQ(Bytes(gray8.begin(), gray8.begin() + 8), (Bytes{0, 85, 170, 255, 255, 170, 85, 0}));

    // TIFF: 12 bits become 16 (v x 65535 / 4095, rounded); 4 bits become 8.
    Bytes rgb12;
    // Nine bytes hold two pixels of three 12-bit samples: 0x001, 0x002, 0x800, 0xfff, 0x001,
    // 0x002. Sixteen such groups fill 4 rows of 36 bytes.
    for (uint32_t i = 0; i < w * h / 2; ++i) rgb12.insert(rgb12.end(), {0x00, 0x10, 0x02, 0x80, 0x0f, 0xff, 0x00, 0x10, 0x02});
    IDOMTIFFImage::encodeImage(m_session, frame(rgb(), 12, 0, rgb12), fileOut("s.tif"), 1, 0, false);
    TIFF* t = TIFFOpen((m_dir + "/s.tif").c_str(), "r");
    ASSERT_TRUE(t);
    uint16_t bits = 0;
    TIFFGetField(t, TIFFTAG_BITSPERSAMPLE, &bits);
    EXPECT_EQ(bits, 16);
    std::vector<uint16_t> row(size_t(w) * 3);
    // libtiff hands out 16-bit samples in the machine's own byte order, so they can be compared as
    // numbers.
    TIFFReadScanline(t, row.data(), 0, 0);
    TIFFClose(t);
    ::unlink((m_dir + "/s.tif").c_str());
    // Sample 0x800 shows the rounding: 2048 x 65535 / 4095 = 32775.502, which goes up to 32776.
    // The largest value, 4095, maps exactly to 65535.
    EXPECT_EQ(std::vector<uint16_t>(row.begin(), row.begin() + 6), (std::vector<uint16_t>{16, 32, 32776, 65535, 16, 32}));

    expectKPLError([&] { IDOMPNGImage::encodeImage(m_session, nullptr, png); }, 16);
    expectKPLError([&] { IDOMJPEGImage::encodeImage(m_session, frame(rgb(), 8, 0, repeat({1, 2, 3})), png, 9, true, false); },
                   2601, "Quality");
    // Selector 4 is a known scheme, but it does not fit 8-bit gray, so the error is 2600 and not
    // the 2601 of an unknown selector.
    expectKPLError([&] { IDOMTIFFImage::encodeImage(m_session, frame(gray(), 8, 0, repeat({1})), png, 4, 0, false); }, 2600);
    // A 1-bit frame of one channel: automatic compression is G4, and it is copied as it is.
    shared_ptr<CIORAMemoryStream> g4 = CIORAMemoryStream::create(f());
    // Eight 1-bit pixels are one byte a row, so 8 x 4 / 8 = 4 bytes make up the whole frame.
    IDOMTIFFImage::encodeImage(m_session, frame(gray(), 1, 0, Bytes(w * h / 8, 0x5a)), g4, 0, 0, false);
    EXPECT_GT(g4->size(), 8u);
}

TEST_F(ImageTest, CopyImageFrameRefusesEmptyRows) {
    // A frame that says its rows have no bytes.
    class CEmptyRows : public CMemoryFrame {
    public:
        using CMemoryFrame::CMemoryFrame;
        uint32_t getRawBytesPerRow() const override { return 0; }
    };
    // The pixels are there, 4 x 2 bytes, so the zero row size is the only thing wrong with this
    // frame.
    auto frame = makeObject<CEmptyRows>(gray(), 4, 2, 8, 0, Bytes(8));
    shared_ptr<IImageFrameWriter> writer;
    // The encoder is made directly, without encodeImage, so that copyImageFrame gets the frame as
    // it is, with no filter or earlier check in between.
    shared_ptr<IImageEncoder> encoder =
        createInstance<IDOMPNGImage>(f())->createImageEncoder(m_session, CIORAMemoryStream::create(f()), nullptr);
    encoder->createFrameWriter(writer);
    // The size is refused before any copying, with error 2, instead of writing rows from an empty
    // buffer.
    expectKPLError([&] { copyImageFrame(frame, writer); }, 2);
}

}  // namespace
