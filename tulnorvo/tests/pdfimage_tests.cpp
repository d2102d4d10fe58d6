// The PDF image decompressor behind DOM PDF images: every image XObject of
// the suite files, read through the PDF image decoder, equals zlib or
// libjpeg-turbo called on the same stream; the filter texts of the
// interpreter road; the decompressor and cached-image caches.
#include <dirent.h>
#include <cstdio>

#include <jpeglib.h>
#include <zlib.h>

#include <csetjmp>
#include <cstring>
#include <fstream>
#include <atomic>
#include <set>
#include <thread>
#include <sstream>

#include "domcolorspace.h"
#include "jpxfixtures.h"
#include "pdfimagedecompressor.h"
#include "pdfpack.h"
#include "pdfobjectaccessor.h"
#include "pdfread.h"
#include "roottest.h"
#include "tulninstanceimpl.h"
#include "vmcore.h"
#include "vmsysnamesidx.h"

namespace TulnOrvo::test {
namespace {

using Bytes = std::string;

// A path that cannot be opened gives an empty string rather than an error, so a caller sees the
// failure in what it does with the bytes; open() meets it when it hands them to the interpreter.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Inflates in 64 KiB pieces until zlib answers something other than Z_OK. That is the end of the
// stream, but also an error or input that has run out, and the bytes that came before are returned
// in those cases too.
Bytes inflateAll(const Bytes& z) {
    Bytes out;
    z_stream s{};
    inflateInit(&s);
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(z.data()));
    s.avail_in = uInt(z.size());
    char buffer[65536];
    for (;;) {
        s.next_out = reinterpret_cast<Bytef*>(buffer);
        s.avail_out = sizeof buffer;
        const int r = inflate(&s, Z_NO_FLUSH);
        // Appended before the result is tested, because the call that returns Z_STREAM_END usually
        // delivers the last bytes as well.
        out.append(buffer, sizeof buffer - s.avail_out);
        if (r != Z_OK) break;
    }
    inflateEnd(&s);
    return out;
}

// PNG predictors undone row by row (the row's filter byte first).
Bytes unpredictPNG(const Bytes& in, int colors, int bpc, int columns) {
    // Distance in bytes to the same sample of the left neighbour. Samples smaller than a byte use
    // the previous byte: one colour of 1 bit gives 1 / 8 = 0, raised to 1; three colours of 8 bits
    // give 3.
    const size_t bpp = std::max(1, colors * bpc / 8);
    // Rows are padded to whole bytes: 1 colour of 1 bit over 10 columns is 10 bits, and (10 + 7) /
    // 8 = 2 bytes. The filter byte is not part of this count.
    const size_t row = (size_t(colors) * bpc * columns + 7) / 8;
    Bytes out, prev(row, '\0');
    // Stops at the first row that is not complete with its filter byte. The caller's resize to the
    // image size makes up for what is dropped here.
    for (size_t at = 0; at + 1 + row <= in.size(); at += 1 + row) {
        const int type = uint8_t(in[at]);
        Bytes cur = in.substr(at + 1, row);
        for (size_t i = 0; i < row; ++i) {
            // a is the left byte, b the one above and c the one above left, each 0 outside the
            // image. cur is restored in place from left to right, so a is already a decoded value,
            // as the PNG filters require.
            const int a = i >= bpp ? uint8_t(cur[i - bpp]) : 0, b = uint8_t(prev[i]), c = i >= bpp ? uint8_t(prev[i - bpp]) : 0;
            int add = 0;
            if (type == 1) add = a;
            else if (type == 2) add = b;
            else if (type == 3) add = (a + b) / 2;
            else if (type == 4) {
                // Paeth: the neighbour nearest to a + b - c wins, and ties go to a, then b, then
                // c. With a = 10, b = 20, c = 12, p is 18, the distances are 8, 2 and 6, and b is
                // added.
                const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
                add = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
            }
            // The sum wraps modulo 256: the conversion to char drops the carry, which is how PNG
            // filters are defined.
            cur[i] = char(uint8_t(cur[i]) + add);
        }
        out += cur;
        prev = cur;
    }
    return out;
}

// Closes and reopens the stream first, so that reading starts over even when someone has read it
// before. The tests read the same stream more than once, for instance the encoded data here and
// then again through a frame. A count of zero or less ends the loop.
Bytes readAll(const KPL::shared_ptr<KPL::IInputStream>& stream) {
    stream->close();
    stream->open();
    Bytes out;
    char buffer[65536];
    for (int32_t n; (n = stream->read(buffer, sizeof buffer)) > 0;) out.append(buffer, size_t(n));
    return out;
}

// "" when equal, else where the two first differ (the samples are too long to print).
std::string difference(const Bytes& got, const Bytes& expected) {
    // Meant for EXPECT_EQ against an empty string, so a failure prints the sizes and one offset.
    // When one side is merely a prefix of the other, that offset is the length of the shorter.
    if (got == expected) return "";
    size_t i = 0;
    while (i < got.size() && i < expected.size() && got[i] == expected[i]) ++i;
    return "sizes " + std::to_string(got.size()) + " and " + std::to_string(expected.size()) + ", first difference at " +
           std::to_string(i);
}

// TIFF predictor 2 of 8-bit samples: each sample is the difference from its left neighbour.
Bytes unpredictTIFF8(Bytes in, int colors, int columns) {
    // Rows carry no filter byte, unlike the PNG ones. The first pixel of each row stays as it is
    // and the others are summed from left to right in place, so a one-colour row 5, 1, 1 becomes
    // 5, 6, 7.
    const size_t row = size_t(colors) * columns;
    for (size_t at = 0; at + row <= in.size(); at += row)
        for (size_t i = size_t(colors); i < row; ++i) in[at + i] = char(uint8_t(in[at + i]) + uint8_t(in[at + i - colors]));
    return in;
}

// The libjpeg manager must stay the first member: the error handler receives a pointer to it and
// casts that back to the whole struct to reach the jump buffer.
struct JpegError {
    jpeg_error_mgr pub;
    jmp_buf jump;
};

// libjpeg-turbo with the colour choice of a PDF DCTDecode filter.
Bytes decodeJPEG(const Bytes& data, int transform) {
    jpeg_decompress_struct c{};
    JpegError err{};
    c.err = jpeg_std_error(&err.pub);
    // The default error_exit of libjpeg ends the process, which would take the whole test run
    // down. It must not return either, hence the jump back to the setjmp in this function.
    err.pub.error_exit = [](j_common_ptr p) { longjmp(reinterpret_cast<JpegError*>(p->err)->jump, 1); };
    Bytes out;
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&c);
        return out;
    }
    jpeg_create_decompress(&c);
    jpeg_mem_src(&c, reinterpret_cast<const unsigned char*>(data.data()), (unsigned long)data.size());
    jpeg_read_header(&c, TRUE);
    const int n = c.num_components;
    if (n == 1) {
        c.out_color_space = JCS_GRAYSCALE;
    } else {
        // Without an Adobe marker the header does not settle the colour transform, so the filter's
        // ColorTransform decides. When that is absent too (-1), three components count as YCbCr
        // and four as plain CMYK. With the marker, the choice libjpeg made from the header stands.
        if (!c.saw_Adobe_marker) {
            const int t = transform >= 0 ? transform : n == 3 ? 1 : 0;
            c.jpeg_color_space = n == 3 ? (t ? JCS_YCbCr : JCS_RGB) : (t ? JCS_YCCK : JCS_CMYK);
        }
        // Both colour spaces have to be set between jpeg_read_header, which fills in defaults, and
        // jpeg_start_decompress, which fixes the conversion. YCCK data come out as CMYK.
        c.out_color_space = n == 3 ? JCS_RGB : JCS_CMYK;
    }
    jpeg_start_decompress(&c);
    // One row without padding, width times components. The rows are appended back to back, the
    // same layout frameRows() builds.
    Bytes row(size_t(c.output_width) * c.output_components, '\0');
    while (c.output_scanline < c.output_height) {
        JSAMPROW r = reinterpret_cast<JSAMPROW>(row.data());
        jpeg_read_scanlines(&c, &r, 1);
        out += row;
    }
    jpeg_finish_decompress(&c);
    jpeg_destroy_decompress(&c);
    return out;
}

// Empty handles (absent entries) have no type.
int typeOf(const CTulnPtr<object>& h) { return h.empty() ? -1 : h.getType(); }

// One image as the PDF describes it, with everything both sides of the comparison need: the
// reference decoders use raw and the plain numbers, frameRows() uses encoded, filters and params.
// describe() fills it; the caller sets where and smask.
struct ImageCase {
    std::string where;
    KPL::shared_ptr<KPL::IInputStream> encoded;
    // The still encoded bytes, read once in describe(), so that the reference decoders do not
    // depend on the position of the encoded stream.
    Bytes raw;
    KPL::IDOMPDFImage::FilterList filters;
    KPL::IDOMPDFImage::DecodeParamsList params;
    uint32_t width = 0, height = 0;
    uint8_t bpc = 0;
    uint32_t components = 0;
    // The Flate parameters, starting at the values PDF gives them when DecodeParms omits them.
    // pbpc is the depth the predictor works with and is kept apart from bpc, the depth of the
    // image.
    int predictor = 1, colors = 1, pbpc = 8, columns = 1;
    // -1 means that the PDF gives no ColorTransform; decodeJPEG() then chooses by the component
    // count of the JPEG itself.
    int transform = -1;
    bool indexed = false, stencil = false, smask = false;
};

// Holds an instance inside an open decompression job for the length of a test. Its own address
// serves as the source reference of the images and records made in the tests, which is why
// discardCachedImages(this) finds what they left in the caches.
class PDFImageTest : public RootTest {
protected:
    PDFImageTest() {
        session = KPL::shared_ptr<KPL::ISession>(impl());
        instance = KPL::CTulnInstance::create(session);
        instance->beginDecompressionJob(nullptr);
    }
    ~PDFImageTest() override {
        // The accessor works on the interpreter context of the instance, so it is let go before
        // the job ends.
        accessor.reset();
        instance->endJob();
    }
    VmContext* ctx() const { return instance->getInterpreterContext(); }

    // Makes the file the current document: its bytes are put under a fixed name on the instance's
    // file system, the interpreter opens it from there, and the accessor is built on the resulting
    // PDF file object. Its assertions leave this method, not the test that called it.
    void open(const std::string& path) {
        // Each file is registered under the same name, image.pdf, so the accessor of the one
        // before is dropped before its source is replaced.
        accessor.reset();
        const std::string bytes = readFile(path);
        source = KPL::objectCast<KPL::IRAInputStream>(
            KPL::IInputStream::createFromMemory(f(), bytes.data(), int32_t(bytes.size()), true, false));
        ASSERT_TRUE(source);
        ASSERT_TRUE(instance->getKPLFS()->setStreamForFile(source, "image.pdf"));
        instance->sendPostScript("(%kpl%image.pdf) (r) file PDFfile dup PDFpagecount\n");
        // The PostScript leaves two operands, the PDF file below and its page count on top.
        // Argument 1 is therefore the file; both are popped once the accessor has been made.
        accessor = IPdfObjectAccessor::create(session, ctx(), vmArg(ctx(), 1), true);
        accessor->setSourceStream(source);
        vmPop(ctx(), 2);
    }

    CTulnPtr<object> entry(uint64_t dict, const char* key) { return accessor->getDictEntryByKey(dict, key); }
    // The fallback is for an absent key, which entry() reports as an empty handle. Numbers are cut
    // to int, so this suits integer entries only.
    int intEntry(uint64_t dict, const char* key, int fallback) {
        CTulnPtr<object> v = entry(dict, key);
        return v.empty() ? fallback : int(accessor->getNumber(v.get()));
    }

    // The number of colour components of a PDF colour space, 0 when the test does not know it.
    uint32_t components(const CTulnPtr<object>& space, bool& indexed) {
        // Zero makes describe() refuse the image, which puts it in skipped and fails the suite
        // test. A new kind of colour space in the suite files is thus reported and not passed
        // over.
        if (space.empty()) return 0;
        if (vmIsName(space.get())) {
            const std::string n(accessor->getString(space.get()));
            if (n == "DeviceGray" || n == "CalGray" || n == "G") return 1;
            if (n == "DeviceRGB" || n == "CalRGB" || n == "RGB" || n == "Lab") return 3;
            if (n == "DeviceCMYK" || n == "CMYK") return 4;
            return 0;
        }
        if (typeOf(space) != VT_ARRAY || vmObj(space.get())->length < 1) return 0;
        const std::string family(accessor->getString(objArrayGet(vmArr(space.get()), 0)));
        // An indexed image stores one index per pixel whatever its base space has, and the
        // comparison is of these indices, so neither the base nor the table is looked at.
        if (family == "Indexed" || family == "I") {
            indexed = true;
            return 1;
        }
        if (family == "Separation") return 1;
        if (family == "CalRGB" || family == "Lab") return 3;
        if (family == "CalGray") return 1;
        // The profile itself is not read: the count is the N entry of its stream's dictionary. A
        // missing N, or something that is not a stream, gives 0 and so an image not described.
        if (family == "ICCBased") {
            CTulnPtr<object> s = accessor->resolve(objArrayGet(vmArr(space.get()), 1));
            return typeOf(s) == VT_PDFSTREAM ? uint32_t(intEntry(pdfStreamOf(s.get())->dict, "N", 0)) : 0;
        }
        // One component for each name in the array that follows the family name.
        if (family == "DeviceN") {
            CTulnPtr<object> names = accessor->resolve(objArrayGet(vmArr(space.get()), 1));
            return typeOf(names) == VT_ARRAY ? uint32_t(vmObj(names.get())->length) : 0;
        }
        return 0;
    }

    // Turns an image dictionary into an ImageCase. False means that the test has no reference for
    // it, and c may then be partly filled and must not be used. A soft mask goes through here just
    // like an image.
    bool describe(const CTulnPtr<object>& image, ImageCase& c) {
        const VmValue d = pdfStreamOf(image.get())->dict;
        c.width = uint32_t(intEntry(d, "Width", 0));
        c.height = uint32_t(intEntry(d, "Height", 0));
        CTulnPtr<object> mask = entry(d, "ImageMask");
        c.stencil = !mask.empty() && vmLiteral(mask.get()) == VM_TRUE;
        // A stencil mask is one bit and one component by definition, so its ColorSpace and
        // BitsPerComponent are not consulted and need not be present.
        c.bpc = uint8_t(c.stencil ? 1 : intEntry(d, "BitsPerComponent", 0));
        c.components = c.stencil ? 1 : components(entry(d, "ColorSpace"), c.indexed);
        if (!c.width || !c.height || !c.bpc || !c.components) return false;
        KPL::CKPLVector<uint64_t, 1> names = accessor->getStreamFilters(image.get());
        CTulnPtr<object> parms = entry(d, "DecodeParms");
        // DecodeParms may be one dictionary, used here for whichever filter is looked at, or an
        // array that runs parallel to the filters. An array that is too short, or an entry that is
        // not a dictionary, leaves p at 0 and the defaults in force.
        for (uint32_t i = 0; i < names.size(); ++i) {
            const std::string n(accessor->getString(names[i]));
            uint64_t p = 0;
            CTulnPtr<object> pi;
            if (typeOf(parms) == VT_DICT) p = parms.get();
            if (typeOf(parms) == VT_ARRAY && int32_t(i) < vmObj(parms.get())->length) {
                // pi is declared next to p and not inside this branch because p is a bare value
                // taken from it, still used after the branch has ended.
                pi = accessor->resolve(objArrayGet(vmArr(parms.get()), int32_t(i)));
                if (typeOf(pi) == VT_DICT) p = pi.get();
            }
            if (n == "FlateDecode") {
                if (p) {
                    c.predictor = intEntry(p, "Predictor", 1);
                    c.colors = intEntry(p, "Colors", 1);
                    c.pbpc = intEntry(p, "BitsPerComponent", 8);
                    c.columns = intEntry(p, "Columns", 1);
                }
                c.filters.push_back(KPL::eDITFlate);
                // The last argument is the EarlyChange value, 1 being the default;
                // InterpreterFilterTexts shows the 0 written out.
                c.params.push_back(KPL::IDOMPDFImage::FlateLZWParams::create(c.predictor, c.colors, c.pbpc, c.columns, 1));
            } else if (n == "DCTDecode") {
                // c.transform stays -1 when the entry is absent, while the decoder's parameters
                // below get the default resolved: 1 for three components, else 0. decodeJPEG()
                // arrives at its own default separately.
                if (p) c.transform = intEntry(p, "ColorTransform", -1);
                c.filters.push_back(KPL::eDITDCT);
                c.params.push_back(KPL::IDOMPDFImage::DCTParams::create(c.transform >= 0 ? c.transform
                                                                        : c.components == 3 ? 1 : 0));
            } else {
                return false;  // filters the test has no reference decoder for
            }
        }
        // Chains of filters have no reference here. No filter at all is accepted: the raw bytes
        // are then the samples.
        if (c.filters.size() > 1) return false;
        c.encoded = accessor->getRawStreamData(image.get());
        c.raw = readAll(c.encoded);
        return true;
    }

    // Every image XObject of the pages' resources and of their forms, with the soft masks.
    void collect(uint64_t resources, std::set<int32_t>& seen, std::vector<ImageCase>& out, const std::string& where,
                 int depth) {
        // Form nesting is followed down to depth 4, the page itself being 0. Together with seen,
        // which admits each object number once, this ends the walk when forms refer to each other.
        if (depth > 4 || !vmIsType(resources, VT_DICT)) return;
        CTulnPtr<object> xobjects = entry(resources, "XObject");
        if (typeOf(xobjects) != VT_DICT) return;
        VmDictStorage* st = vmDictOf(xobjects.get())->storage;
        for (uint32_t i = 0; i < st->capacity; ++i) {
            const VmValue k = st->keys[i], v = st->values[i];
            // The insertion comes last on purpose: && stops earlier for slots without a name key
            // and for values that are not references, so just real references are marked as seen.
            // An object reached again from a later page or form is skipped here.
            if (!vmIsName(k) || !pdfIsRef(v) || !seen.insert(pdfRefOf(v)->objNum).second) continue;
            CTulnPtr<object> x = accessor->resolve(v);
            if (typeOf(x) != VT_PDFSTREAM) continue;
            const VmValue d = pdfStreamOf(x.get())->dict;
            const std::string subtype = accessor->getString(entry(d, "Subtype").get()).c_str();
            if (subtype == "Form") {
                collect(entry(d, "Resources").get(), seen, out, where, depth + 1);
            } else if (subtype == "Image") {
                ImageCase c;
                c.where = where + " " + std::to_string(pdfRefOf(v)->objNum);
                if (describe(x, c)) out.push_back(c);
                else skipped.push_back(c.where);
                // The soft mask becomes a case of its own, even when the image it belongs to could
                // not be described. It does not pass through seen, so a mask shared by two images
                // is compared once for each.
                CTulnPtr<object> sm = entry(d, "SMask");
                if (typeOf(sm) == VT_PDFSTREAM) {
                    ImageCase m;
                    m.where = c.where + " smask";
                    m.smask = true;
                    if (describe(sm, m)) out.push_back(m);
                    else skipped.push_back(m.where);
                }
            }
            st = vmDictOf(xobjects.get())->storage;
        }
    }

    // A device space with the right number of components is enough, since raw samples are compared
    // and no colour is converted. Indexed, Separation and stencil images hence get DeviceGray.
    KPL::shared_ptr<KPL::IDOMColorSpace> space(uint32_t n) {
        if (n == 1) return KPL::IDOMColorSpaceDeviceGray::create(f());
        if (n == 3) return KPL::IDOMColorSpaceDeviceRGB::create(f());
        return KPL::IDOMColorSpaceDeviceCMYK::create(f());
    }

    // The rows the DOM image's frame gives (its decoder asks the root for the decompressor).
    Bytes frameRows(const ImageCase& c) {
        KPL::shared_ptr<KPL::IDOMPDFImage> image =
            KPL::IDOMPDFImage::create(f(), c.encoded, c.filters, c.params, space(c.components), c.width, c.height, c.bpc,
                                      {}, {}, 0, false, this);
        KPL::shared_ptr<KPL::IImageFrame> frame = image->getImageFrame(f());
        // The row size comes from the frame and not from the case, so a frame that miscounts its
        // rows shows up as a difference in size.
        const uint32_t row = frame->getRawBytesPerRow();
        Bytes out, buffer(row, '\0');
        for (uint32_t y = 0; y < c.height; ++y) {
            // There is no row argument: each call delivers the row after the previous one, so the
            // rows have to be asked for in order.
            frame->readScanLine(reinterpret_cast<uint8_t*>(buffer.data()), row);
            out += buffer;
        }
        return out;
    }

    std::vector<std::string> skipped;  // images the test cannot describe
    KPL::shared_ptr<KPL::ISession> session;
    KPL::shared_ptr<KPL::CTulnInstance> instance;
    KPL::shared_ptr<IPdfObjectAccessor> accessor;
    KPL::shared_ptr<KPL::IRAInputStream> source;
};

TEST_F(PDFImageTest, EverySuiteImageDecodesAsZlibAndLibjpegDo) {
    std::vector<std::string> files;
    const std::string dir = std::string(ORVO_TESTFILES) + "/pdf-suite";
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (std::strstr(e->d_name, ".pdf")) files.push_back(dir + "/" + e->d_name);
        closedir(d);
    }
    // A directory that cannot be opened leaves the list empty. This stops the test there, where it
    // would otherwise succeed without having compared anything.
    ASSERT_GE(files.size(), 20u);
    // readdir gives no particular order; sorting makes the runs, and the order of their failures,
    // repeatable.
    std::sort(files.begin(), files.end());
    int flatePredicted = 0, dct = 0, indexed = 0, stencils = 0, smasks = 0, images = 0;
    for (const std::string& path : files) {
        SCOPED_TRACE(path);
        open(path);
        skipped.clear();
        std::vector<ImageCase> cases;
        // Object numbers are unique within one file only, so the set starts empty for each file.
        // It is shared by the pages of the file, of which the first ten are walked.
        std::set<int32_t> seen;
        for (uint32_t p = 0; p < accessor->getPageCount() && p < 10; ++p) {
            CTulnPtr<object> page(accessor->getInheritedPageDictionary(accessor->getPageReference(p).get()));
            collect(entry(page.get(), "Resources").get(), seen, cases, "page " + std::to_string(p), 0);
        }
        for (const std::string& where : skipped) ADD_FAILURE() << "not described: " << where;
        for (const ImageCase& c : cases) {
            SCOPED_TRACE(c.where);
            // Padded to whole bytes like the frame's rows: 4 bits, 1 component and width 5 give
            // (20 + 7) / 8 = 3 bytes.
            const size_t rowBytes = (size_t(c.bpc) * c.components * c.width + 7) / 8;
            Bytes expected;
            if (c.filters.empty()) {
                expected = c.raw;
            } else if (c.filters[0] == KPL::eDITFlate) {
                expected = inflateAll(c.raw);
                // Predictors from 10 up are all PNG ones. The filter byte of each row says which
                // applies, so the exact number does not matter to the reference decoder.
                if (c.predictor >= 10) {
                    expected = unpredictPNG(expected, c.colors, c.pbpc, c.columns);
                    ++flatePredicted;
                } else if (c.predictor == 2) {
                    ASSERT_EQ(c.pbpc, 8) << "TIFF predictor of other depths";
                    expected = unpredictTIFF8(expected, c.colors, c.columns);
                    ++flatePredicted;
                }
            } else {
                expected = decodeJPEG(c.raw, c.transform);
                ++dct;
            }
            // Cuts surplus bytes and fills missing ones with zeros, so the frame too is expected
            // to deliver zeros for samples its data do not give.
            expected.resize(rowBytes * c.height, '\0');
            EXPECT_EQ(difference(frameRows(c), expected), "");
            if (!c.filters.empty() && c.filters[0] == KPL::eDITFlate) {
                // The same data through the interpreter's filters.
                ScopedEnv env("QV_USE_INTERPRETER_FOR_FLATE", "1");
                // frameRows() makes a new image and frame while the variable is set, so this run
                // does not reuse the frame of the first. The expected bytes are the same ones.
                EXPECT_EQ(difference(frameRows(c), expected), "") << "through the interpreter";
            }
            ++images;
            // A bool adds 0 or 1. One image can count under several of these, for instance as a
            // soft mask that is also predicted.
            indexed += c.indexed;
            stencils += c.stencil;
            smasks += c.smask;
        }
    }
    SCOPED_TRACE(testing::Message() << images << " images: " << flatePredicted << " predicted, " << dct << " DCT, "
                                    << indexed << " indexed, " << stencils << " stencils, " << smasks << " soft masks");
    // Floors for the coverage: without them a suite that had lost its stencils or soft masks would
    // still pass, the comparisons for that kind never having run.
    EXPECT_GE(images, 12);
    EXPECT_GT(flatePredicted, 0);
    EXPECT_GT(dct, 0);
    EXPECT_GT(indexed, 0);
    EXPECT_GT(stencils, 0);
    EXPECT_GT(smasks, 0);
}

// Checks the PostScript that hands a filter to the interpreter. Parameters equal to their default
// are left out of the text: Flate with predictor 12, 3 colours, 8 bits, 100 columns and early
// change 1 writes neither the 8 nor the 1. Run-length data get an empty text, JPX data an empty
// dictionary.
TEST_F(PDFImageTest, InterpreterFilterTexts) {
    const struct {
        int32_t filter;
        KPL::shared_ptr<KPL::IDOMPDFImage::IDecodeParams> params;
        int32_t type;
        const char* name;
        const char* text;
    } cases[] = {
        {KPL::eDITFlate, KPL::IDOMPDFImage::FlateLZWParams::create(12, 3, 8, 100, 1), KPL::eDITFlate, "/FlateDecode",
         "<< /Predictor 12 /Colors 3 /Columns 100 >>"},
        {KPL::eDITFlate, KPL::IDOMPDFImage::FlateLZWParams::create(1, 1, 8, 1, 1), KPL::eDITFlate, "/FlateDecode", "<< >>"},
        {KPL::eDITLZW, KPL::IDOMPDFImage::FlateLZWParams::create(1, 1, 8, 1, 0), KPL::eDITLZW, "/LZWDecode",
         "<< /EarlyChange 0 >>"},
        {KPL::eDITCCITTFax, KPL::IDOMPDFImage::CCITTFaxParams::create(-1, false, false, 2480, 0, true, true),
         KPL::eDITCCITTFax, "/CCITTFaxDecode", "<< /K -1 /Columns 2480 /BlackIs1 true >>"},
        {KPL::eDITDCT, KPL::IDOMPDFImage::DCTParams::create(0), KPL::eDITDCT, "/DCTDecode", "<< /ColorTransform 0 >>"},
        {KPL::eDITRunLength, nullptr, KPL::eDITRunLength, "/RunLengthDecode", ""},
        {KPL::eDITJPX, nullptr, KPL::eDITJPX, "/JPXDecode", "<<>>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KPL::IDOMPDFImage::Data record;
        record.filterTypes.push_back(c.filter);
        record.decodeParams.push_back(c.params);
        record.type = c.type;
        record.sourceReference = this;
        KPL::shared_ptr<CPDFImageDecompressor> d = CPDFImageDecompressor::create(impl(), record);
        KPL::CKPLVector<KPL::KPLSysString, 1> names, texts;
        // names and texts are filled in step, one entry for each filter, so they are declared anew
        // for every case.
        d->buildFilterLists(1, nullptr, names, texts);
        ASSERT_EQ(names.size(), 1u);
        EXPECT_EQ(std::string(names[0]), c.name);
        EXPECT_EQ(std::string(texts[0]), c.text);
    }
    {
        // An Indexed JPX image asks for the raw indices.
        KPL::IDOMPDFImage::Data record;
        record.filterTypes.push_back(KPL::eDITJPX);
        record.decodeParams.push_back(nullptr);
        record.type = KPL::eDITJPX;
        // A table of two grey entries, 0 and 255. The expected text nevertheless names 255 as the
        // highest index and a string of 256 bytes, so its size does not follow the table.
        KPL::CKPLVector<uint8_t> table;
        table.push_back(0);
        table.push_back(255);
        record.colorSpace = KPL::IDOMColorSpaceIndexed::createFromTable(f(), KPL::IDOMColorSpaceDeviceGray::create(f()), table);
        record.sourceReference = this;
        KPL::CKPLVector<KPL::KPLSysString, 1> names, texts;
        CPDFImageDecompressor::create(impl(), record)->buildFilterLists(1, nullptr, names, texts);
        ASSERT_EQ(texts.size(), 1u);
        EXPECT_EQ(std::string(texts[0]), "<</ColorSpace [ /Indexed /DeviceGray 255 256 string ] >>");
    }
    KPL::IDOMPDFImage::Data bad;
    // A type that has no filter name. The creation sits inside the lambda with the call, so the
    // test does not say which of the two raises the error.
    bad.filterTypes.push_back(4);
    bad.decodeParams.push_back(nullptr);
    KPL::CKPLVector<KPL::KPLSysString, 1> names, texts;
    EXPECT_EQ(errorCodeOf([&] { CPDFImageDecompressor::create(impl(), bad)->buildFilterLists(1, nullptr, names, texts); }),
              KPL::KPL_ERR_UNDEFINED);
    // decodeParams is left empty here, which differs from holding a null entry: the null entries
    // of the JPX and run-length cases are accepted, a missing one is an access out of range. The
    // two lists must have the same length.
    KPL::IDOMPDFImage::Data noParams;
    noParams.filterTypes.push_back(KPL::eDITDCT);
    EXPECT_EQ(errorCodeOf([&] { CPDFImageDecompressor::create(impl(), noParams)->buildFilterLists(1, nullptr, names, texts); }),
              KPL::KPL_ERR_VECTOR_ACCESS);
}

TEST_F(PDFImageTest, DecompressorsAndCachedImagesThroughTheImageCache) {
    // A DCT image is decoded once and shared; a single-Flate one is made afresh each time.
    const std::string z = KPL::test::zlibCompress(Bytes(64 * 4, '\x33'));
    KPL::IDOMPDFImage::Data record;
    record.stream = KPL::IInputStream::createFromMemory(f(), z.data(), int32_t(z.size()), true, false);
    record.filterTypes.push_back(KPL::eDITFlate);
    record.decodeParams.push_back(KPL::IDOMPDFImage::FlateLZWParams::create(1, 1, 8, 1, 1));
    record.type = KPL::eDITFlate;
    record.colorSpace = KPL::IDOMColorSpaceDeviceGray::create(f());
    record.width = 64;
    record.height = 4;
    record.bitsPerComponent = 8;
    record.sourceReference = this;
    // Both temporaries live until the comparison is done, so different pointers do mean two
    // objects and not one address used twice.
    EXPECT_NE(impl()->getPDFImageDecompressor(record).get(), impl()->getPDFImageDecompressor(record).get());
    {
        ScopedEnv env("QV_SHOULD_CACHE_FLATE", "1");
        // Kept in a variable so that the object stays alive. Otherwise the inequality after the
        // discard could fail by chance, a new decompressor landing on the old address.
        KPL::shared_ptr<IPDFImageDecompressor> first = impl()->getPDFImageDecompressor(record);
        EXPECT_EQ(impl()->getPDFImageDecompressor(record).get(), first.get());
        // Another source's decompressors stay when this one goes.
        int other = 0;
        // The source is an identity and nothing more; the address of any local variable will do
        // for a source that owns nothing.
        impl()->discardCachedImages(&other);
        EXPECT_EQ(impl()->getPDFImageDecompressor(record).get(), first.get());
        impl()->discardCachedImages(this);
        EXPECT_NE(impl()->getPDFImageDecompressor(record).get(), first.get());
    }
    EXPECT_EQ(errorCodeOf([&] { impl()->discardCachedImages(nullptr); }), KPL::KPL_ERR_BAD_ARGUMENTS);

    // The fifth request of a key makes the cached image; at once with the flag.
    KPL::shared_ptr<KPL::IDOMPDFImage> image = KPL::IDOMPDFImage::create(
        f(), record.stream, record.filterTypes, record.decodeParams, record.colorSpace, 64, 4, 8, {}, {}, 0, false, this);
    // Requests one to four for key 9 give null and the fifth gives the image; the sixth, below,
    // returns the same object. Key 10 has no requests behind it and still gets its image at once,
    // because of the flag.
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(impl()->getCachedImage(9, image, false)) << i;
    KPL::shared_ptr<ICachedImage> cached = impl()->getCachedImage(9, image, false);
    ASSERT_TRUE(cached);
    EXPECT_EQ(impl()->getCachedImage(9, image, false).get(), cached.get());
    EXPECT_TRUE(impl()->getCachedImage(10, image, true));
    Bytes row(64, '\0');
    // Rows are asked for out of order, going back and repeating one, which a cached image must
    // allow and a frame, read in sequence, does not offer.
    for (uint32_t r : {2u, 0u, 3u, 2u}) {
        // Cleared each time: all rows hold the same bytes, so a call that wrote nothing would
        // otherwise pass on the contents of the previous row.
        std::memset(row.data(), 0, row.size());
        cached->readScanLine(r, reinterpret_cast<uint8_t*>(row.data()), row.size());
        EXPECT_EQ(row, Bytes(64, '\x33')) << r;
    }
    // One byte less than the 64 a row needs is refused as a bad argument. Row 4 of an image with
    // rows 0 to 3, below, is a range error instead.
    EXPECT_EQ(errorCodeOf([&] { cached->readScanLine(0, reinterpret_cast<uint8_t*>(row.data()), 63); }),
              KPL::KPL_ERR_BAD_ARGUMENTS);
    EXPECT_EQ(errorCodeOf([&] { cached->readScanLine(4, reinterpret_cast<uint8_t*>(row.data()), 64); }),
              KPL::KPL_ERR_VECTOR_ACCESS);
    // Discarding any source drops every cached image.
    int other = 0;
    impl()->discardCachedImages(&other);
    // cached still holds the old object, so its address cannot come back. The request may answer
    // null, its count having started over, or a new image; both satisfy the test.
    EXPECT_NE(impl()->getCachedImage(9, image, false).get(), cached.get());
}

// How many whole rows the data of an image give: every row when they are
// whole; those that came when they end early, in process (Flate, raw
// samples) or through the interpreter (run-length data without their end);
// those before the break when a Flate stream breaks off. The count of an
// image that falls short warns once, naming its XObject.
TEST_F(PDFImageTest, DecodedRowCountsAndTheWarningThatNamesTheImage) {
    Bytes samples;
    // 131 is odd, so the 64 bytes of a row all differ, and each row is the one before shifted by
    // 64 * 131 + 1, which is 193 modulo 256. A row in the wrong place cannot look right.
    for (int i = 0; i < 64 * 8; ++i) samples += char(uint8_t(i * 131 + i / 64));
    const Bytes z = KPL::test::zlibCompress(samples, 0);  // stored blocks: a cut keeps its bytes
    // Three rows in a stored block, then a block of the reserved type.
    const Bytes broken = Bytes("\x78\x01\x00\xC0\x00\x3F\xFF", 7) + samples.substr(0, 192) + "\x07\x00\x00\x00";
    Bytes runs, whole;
    // A length byte of 63 announces 64 literal bytes, one row. The first three rows go to runs and
    // the other five to whole; the next line joins them and adds 128, the end marker, which runs
    // is left without.
    for (size_t at = 0; at < 64 * 8; at += 64) (at < 64 * 3 ? runs : whole) += char(63) + samples.substr(at, 64);
    whole = runs + whole + char(128);
    // The same rows behind PNG predictor tags (None), stored.
    Bytes tagged;
    // Each row grows to 65 bytes, its tag first, which is why the cut in the cases below counts in
    // steps of 65.
    for (size_t at = 0; at < samples.size(); at += 64) tagged += '\0' + samples.substr(at, 64);
    const Bytes predicted = KPL::test::zlibCompress(tagged, 0);
    struct Case {
        const char* name;
        int32_t filter;  // eDITNone for raw samples
        Bytes data;
        uint32_t rows;
        int32_t predictor = 1;
    };
    // The cuts skip 2 bytes of zlib header and 5 of stored block header, then leave a row
    // unfinished. 64 * 5 + 30 sample bytes are five whole rows, 65 * 4 + 20 are four tagged ones,
    // and 64 * 6 + 10 raw bytes are six. The unfinished row is never counted.
    const Case cases[] = {
        {"whole flate", KPL::eDITFlate, z, 8},
        {"flate cut short", KPL::eDITFlate, z.substr(0, 2 + 5 + 64 * 5 + 30), 5},
        {"flate that breaks off", KPL::eDITFlate, broken, 3},
        {"predicted flate cut short", KPL::eDITFlate, predicted.substr(0, 2 + 5 + 65 * 4 + 20), 4, 12},
        {"whole predicted flate", KPL::eDITFlate, predicted, 8, 12},
        {"raw samples cut short", KPL::eDITNone, samples.substr(0, 64 * 6 + 10), 6},
        {"run-length data without their end", KPL::eDITRunLength, runs, 3},
        {"whole run-length data", KPL::eDITRunLength, whole, 8},
    };
    std::vector<std::string> warnings;
    // The callback writes into a local vector, so it has to be removed before this function ends;
    // the call near the bottom does that.
    KPL::setWarningCallback(
        [](void* user, const char*, const char* message) {
            static_cast<std::vector<std::string>*>(user)->push_back(message);
            return 0;
        },
        &warnings);
    int number = 30;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KPL::IDOMPDFImage::Data record;
        record.stream = KPL::IInputStream::createFromMemory(f(), c.data.data(), int32_t(c.data.size()), true, false);
        if (c.filter != KPL::eDITNone) {
            record.filterTypes.push_back(c.filter);
            // Run-length data get a null entry so that the lists stay in step. Flate needs its
            // column count for a predictor alone: 64 with predictor 12, the default of 1
            // otherwise.
            record.decodeParams.push_back(
                c.filter == KPL::eDITFlate
                    ? KPL::IDOMPDFImage::FlateLZWParams::create(c.predictor, 1, 8, c.predictor == 1 ? 1 : 64, 1)
                    : nullptr);
        }
        record.type = c.filter;
        record.colorSpace = KPL::IDOMColorSpaceDeviceGray::create(f());
        record.width = 64;
        record.height = 8;
        record.bitsPerComponent = 8;
        record.sourceReference = this;
        bool first = false;
        // No claim is made about first here. It is not reset before the next call, so that call
        // has to clear it itself if this one has set it.
        EXPECT_EQ(impl()->getPDFImageDecompressor(record)->getDecodedRowCount(first), c.rows);
        // The same data counted again: not the first count.
        EXPECT_EQ(impl()->getPDFImageDecompressor(record)->getDecodedRowCount(first), c.rows);
        EXPECT_FALSE(first);

        KPL::shared_ptr<KPL::IDOMPDFImage> image =
            KPL::IDOMPDFImage::create(f(), record.stream, record.filterTypes, record.decodeParams, record.colorSpace, 64,
                                      8, 8, {}, {}, 0, false, this);
        ASSERT_TRUE(image);
        // Data of their own (the counts above are kept by hash), an XObject number of their own.
        image->getImageProperties()->setInt(KPL::kplStr(u"XObjectNum"), ++number);
        warnings.clear();
        // The count is known already, by the hash of the data, from the decompressors above. Hence
        // no warning comes, even for the cases that fall short.
        EXPECT_EQ(KPL::pdfImageDecodedRows(f(), image), c.rows);
        EXPECT_EQ(KPL::pdfImageDecodedRows(f(), image), c.rows);
        EXPECT_TRUE(warnings.empty()) << "counted before: " << (warnings.empty() ? "" : warnings[0]);
    }
    // A fresh image that falls short warns once, naming itself.
    const Bytes cut = samples.substr(0, 64 * 2);
    KPL::shared_ptr<KPL::IDOMPDFImage> image = KPL::IDOMPDFImage::create(
        f(), KPL::IInputStream::createFromMemory(f(), cut.data(), int32_t(cut.size()), true, false), {}, {},
        KPL::IDOMColorSpaceDeviceGray::create(f()), 64, 8, 8, {}, {}, 0, false, this);
    image->getImageProperties()->setInt(KPL::kplStr(u"XObjectNum"), 12);
    warnings.clear();
    // Asked twice: both calls must give 2, and the size check that follows shows that just one of
    // them warned.
    EXPECT_EQ(KPL::pdfImageDecodedRows(f(), image), 2u);
    EXPECT_EQ(KPL::pdfImageDecodedRows(f(), image), 2u);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], "Image 12 0 R: its data decode to 2 of its 8 rows; the rest is not painted");
    KPL::setWarningCallback(nullptr, nullptr);
    // The cached entries refer to this fixture as their source, so they are dropped while it still
    // exists.
    impl()->discardCachedImages(this);
}

TEST_F(PDFImageTest, RowCountsAskedByManyThreadsAtOnceAreCountedByOne) {
    // Eight threads (a page's tiles) ask for the count of the same data at
    // once: one counts while the others wait for its count; one is told it
    // counted first. Data that cannot be counted fail every asker in turn,
    // none left waiting.
    Bytes samples;
    // 512 * 131 is a multiple of 256, so each row starts one higher than the row before, and the
    // 256 rows all differ.
    for (int i = 0; i < 512 * 256; ++i) samples += char(uint8_t(i * 131 + i / 512));
    const Bytes z = KPL::test::zlibCompress(samples, 6);
    auto recordOf = [&](const Bytes& data, int32_t filter) {
        KPL::IDOMPDFImage::Data record;
        record.stream = KPL::IInputStream::createFromMemory(f(), data.data(), int32_t(data.size()), true, false);
        record.filterTypes.push_back(filter);
        record.decodeParams.push_back(filter == KPL::eDITFlate ? KPL::IDOMPDFImage::FlateLZWParams::create(1, 1, 8, 1, 1)
                                                               : nullptr);
        record.type = filter;
        record.colorSpace = KPL::IDOMColorSpaceDeviceGray::create(f());
        record.width = 512;
        record.height = 256;
        record.bitsPerComponent = 8;
        record.sourceReference = this;
        return record;
    };
    // Has no JPEG start marker, so the DCT decoder gives up on it and no row can be counted.
    const Bytes junk(300, 'j');
    for (const bool good : {true, false}) {
        SCOPED_TRACE(good ? "Flate data" : "DCT data that are not");
        // The threads share this one record but each asks for its own decompressor. A single-Flate
        // decompressor is made afresh on each request, so what joins the eight good askers is the
        // count kept for the data, not a common object.
        const KPL::IDOMPDFImage::Data record = good ? recordOf(z, KPL::eDITFlate) : recordOf(junk, KPL::eDITDCT);
        std::atomic<int> firsts{0}, counted{0}, failed{0};
        std::vector<std::thread> askers;
        for (int t = 0; t < 8; ++t)
            askers.emplace_back([&] {
                // An exception that left the thread's function would end the process, so the error
                // is caught here and counted. firsts is untouched on that path, which is why it
                // stays 0 for the bad data.
                try {
                    bool first = false;
                    const uint32_t rows = impl()->getPDFImageDecompressor(record)->getDecodedRowCount(first);
                    // A wrong count is not reported from the thread; it leaves counted below 8 and
                    // fails the check after the join.
                    if (rows == 256) ++counted;
                    if (first) ++firsts;
                } catch (const KPL::IKPLError&) {
                    ++failed;
                }
            });
        // Everything the threads capture by reference lives in this loop body, so they must all
        // have ended before it does. An asker left waiting would hang the test here.
        for (std::thread& t : askers) t.join();
        if (good) {
            EXPECT_EQ(counted.load(), 8);
            EXPECT_EQ(firsts.load(), 1);
        } else {
            EXPECT_EQ(failed.load(), 8);
            EXPECT_EQ(firsts.load(), 0);
        }
    }
    impl()->discardCachedImages(this);
}

TEST_F(PDFImageTest, DecompressorKeysUseTheStreamHashTheRecordCarries) {
    // A record whose stream was hashed already is keyed by that hash, not by
    // reading (and decoding) its stream again: two streams under one carried
    // hash share a decompressor, and hashed afresh they do not.
    const std::string one(100, 'a'), two(100, 'b');
    // The two records agree in size, filter, space, source and uniqueId, so their streams alone
    // can tell the keys apart. The bytes are not JPEG data, which does not matter as nothing here
    // decodes them.
    auto recordOf = [&](const std::string& bytes) {
        KPL::IDOMPDFImage::Data record;
        record.stream = KPL::IInputStream::createFromMemory(f(), bytes.data(), int32_t(bytes.size()), true, false);
        record.filterTypes.push_back(KPL::eDITDCT);
        record.decodeParams.push_back(nullptr);
        record.type = KPL::eDITDCT;
        record.colorSpace = KPL::IDOMColorSpaceDeviceGray::create(f());
        record.width = 8;
        record.height = 8;
        record.bitsPerComponent = 8;
        record.uniqueId = 77;
        record.sourceReference = this;
        return record;
    };
    KPL::IDOMPDFImage::Data a = recordOf(one), b = recordOf(two);
    EXPECT_NE(impl()->getPDFImageDecompressor(a).get(), impl()->getPDFImageDecompressor(b).get());
    // From here on the contents still differ but the carried hash is the same, so one shared
    // decompressor can come only from the key using that hash.
    a.streamHash = b.streamHash = 0x1234;
    EXPECT_EQ(impl()->getPDFImageDecompressor(a).get(), impl()->getPDFImageDecompressor(b).get());
    impl()->discardCachedImages(this);
}

TEST_F(PDFImageTest, JPXImagesAskTheirDataForSpaceDepthAndSoftMask) {
    namespace jpx = KPL::test::jpx;
    jpx::TempDir dir;
    // 11 by 6 pixels of four 8-bit channels, the fourth serving as the soft mask.
    const jpx::Samples rgba = jpx::pattern(11, 6, 4, 8, 7);
    const std::string file = jpx::compress(dir, "in.png", jpx::pngOf(rgba), "out.jp2", "-n 2");
    ASSERT_FALSE(file.empty());
    // The record reads the caller's bytes: spoiling them after the first
    // question shows that the later ones ask no interpreter.
    std::string bytes = file;
    KPL::IDOMPDFImage::Data record;
    // The fourth argument is false here and true in the other tests: the stream reads the local
    // string itself. The string therefore has to outlive the stream, and overwriting it changes
    // what the stream delivers.
    record.stream = KPL::IInputStream::createFromMemory(f(), bytes.data(), int32_t(bytes.size()), false, false);
    record.filterTypes.push_back(KPL::eDITJPX);
    record.decodeParams.push_back(nullptr);
    record.type = KPL::eDITJPX;
    record.width = 11;
    record.height = 6;
    // Makes the fourth channel a soft mask held in the image data. Colour space and depth are left
    // unset in the record, so the decompressor has to take both from the data.
    record.smaskInData = 1;
    record.sourceReference = this;
    KPL::shared_ptr<CPDFImageDecompressor> d = CPDFImageDecompressor::create(impl(), record);
    KPL::shared_ptr<KPL::IDOMColorSpace> space = d->getColorSpace();
    ASSERT_TRUE(space);
    EXPECT_EQ(space->getColorSpaceType(), KPL::eDOMColorSpaceDeviceRGB);
    std::fill(bytes.begin(), bytes.end(), 'x');
    EXPECT_EQ(d->getBitsPerComponent(), 8);
    // 11 pixels of 3 colour bytes; the mask channel does not count in the decompressor's scan
    // line.
    EXPECT_EQ(d->getScanLineSize(), 33u);
    EXPECT_EQ(d->getColorSpace().get(), space.get());
    // Decoding needs the real bytes again, after the questions above were answered without them.
    bytes = file;

    // The soft mask's samples, kept for later readers.
    std::string alpha, colours;
    // Splits the interleaved pixels: every fourth value belongs to the mask, the other three to
    // the colours.
    for (size_t i = 0; i < rgba.v.size(); ++i) (i % 4 == 3 ? alpha : colours) += char(rgba.v[i]);
    EXPECT_EQ(readAll(d->getSoftMaskStream()), alpha);
    EXPECT_EQ(readAll(d->getDecodedStream()), colours);
    std::fill(bytes.begin(), bytes.end(), 'x');
    EXPECT_EQ(readAll(d->getSoftMaskStream()), alpha);
    bytes = file;

    // Through the DOM PDF image's frame: the colour samples with the mask samples appended.
    KPL::shared_ptr<KPL::IDOMPDFImage> image = KPL::IDOMPDFImage::create(
        f(), record.stream, record.filterTypes, record.decodeParams, nullptr, 11, 6, 0, {}, {}, 1, false, this);
    KPL::shared_ptr<KPL::IImageFrame> frame = image->getImageFrame(f());
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->getBPC(), 8);
    EXPECT_EQ(frame->getColorSpace()->getNumComponents(), 3u);
    const uint32_t row = frame->getRawBytesPerRow();
    // 11 pixels of 4 bytes: the 33 colour bytes and 11 mask bytes. The colour space still reports
    // 3 components, so the row size must not be derived from it.
    ASSERT_EQ(row, 44u);
    Bytes rows, buffer(row, '\0');
    for (uint32_t y = 0; y < 6; ++y) {
        frame->readScanLine(reinterpret_cast<uint8_t*>(buffer.data()), row);
        rows += buffer;
    }
    // The original interleaved samples in their order, so each pixel's mask value is expected
    // right after its three colours.
    Bytes expected;
    for (int32_t v : rgba.v) expected += char(v);
    EXPECT_EQ(difference(rows, expected), "");

    // A JPX image is cached like the others, at its decoded size.
    KPL::shared_ptr<IPDFImageDecompressor> first = impl()->getPDFImageDecompressor(record);
    EXPECT_EQ(impl()->getPDFImageDecompressor(record).get(), first.get());
    // Data the interpreter cannot read: its error, once.
    KPL::IDOMPDFImage::Data broken = record;
    broken.stream = KPL::IInputStream::createFromMemory(f(), "not JPX", 7, true, false);
    KPL::shared_ptr<CPDFImageDecompressor> b = CPDFImageDecompressor::create(impl(), broken);
    // The first question runs the interpreter and passes on its error. The decompressor remembers
    // the failure, and the second question gets a decode error without another attempt.
    EXPECT_EQ(errorCodeOf([&] { b->getBitsPerComponent(); }), KPL::KPL_ERR_INTERNAL_RIP);
    EXPECT_EQ(errorCodeOf([&] { b->getBitsPerComponent(); }), KPL::KPL_ERR_IMAGE_DECODE);
}

}  // namespace
}  // namespace TulnOrvo::test
