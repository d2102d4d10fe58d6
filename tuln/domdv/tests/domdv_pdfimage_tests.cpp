// Image XObjects and PDF colour spaces through the PDF input job: images
// stay encoded (filters and parameters kept), are shared when drawn again,
// carry their stencil, colour-key and soft masks, and calibrated spaces keep
// their profiles.
#include <lcms2.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "domdump.h"
#include "domform.h"
#include "dompage.h"
#include "dompdfimage.h"
#include "domcolorspace.h"
#include "domderivedimages.h"
#include "domimageproperties.h"
#include "pdfcontentdetails.h"
#include "pdfobjects.h"
#include "tulninstanceimpl.h"
#include "tulnorvo.h"
#include "tulntest.h"
#include "pdffixture.h"
#include "../../../tests/support/queryoptionalcontent.h"

namespace KPL::test {
namespace {

std::string flate(const std::string& samples) { return zlibCompress(samples); }

// Adds tree helpers to the PDF fixture, whose page(), dump() and end() run the input job. In these
// tests the first element of PdfFixture::objects is object 5, the next 6 and so on, which is why
// /Im1 5 0 R names objects[0]. Inserting an element in the middle of a list renumbers those after
// it and breaks the references written inside the strings.
class PdfImageTest : public PdfFixtureTest {
protected:
    // Walks the tree depth first with an explicit stack. Children are pushed in sibling order and
    // popped from the back, so later siblings come out first: a page that paints A and then B
    // yields B, A. Tests that tell paths apart by index rely on this reversed order; paints(),
    // further down, keeps paint order instead.
    static std::vector<shared_ptr<IDOMPathNode>> paths(const shared_ptr<IDOMNode>& p) {
        std::vector<shared_ptr<IDOMPathNode>> out;
        std::vector<shared_ptr<IDOMNode>> pending{p};
        while (!pending.empty()) {
            shared_ptr<IDOMNode> n = pending.back();
            pending.pop_back();
            if (auto path = dynamicCast<IDOMPathNode>(n)) out.push_back(path);
            for (shared_ptr<IDOMNode> c = n->getFirstChild(); c; c = c->getNextSibling()) pending.push_back(c);
        }
        return out;
    }
    // Gives null both for a fill that is no image brush and for a path without a fill, since
    // dynamic_cast of a null pointer is null. Callers can therefore assert on the result directly.
    static shared_ptr<IDOMImage> imageOf(const shared_ptr<IDOMPathNode>& node) {
        auto* b = dynamic_cast<IDOMImageBrush*>(node->getFill().get());
        return b ? b->getImage() : nullptr;
    }
};

// The length must be given: the second byte is zero, so building the string from the bare literal
// would stop after one byte. 2 x 2 pixels of three components make the 12 bytes, and the first 6
// are the top row.
const std::string kRgb2x2 = std::string("\xFF\x00\x00\x00\xFF\x00\x00\x00\xFF\xFF\xFF\xFF", 12);

// The stream has one object number but two uses. The test checks the dump for both placements,
// then that the two brushes hold different image objects which report the same XObjectNum, and
// last that the samples can still be read from the encoded data.
TEST_F(PdfImageTest, AnImageDrawnTwiceIsEncodedForEachUse) {
    PdfFixture fx;
    fx.content = "q 20 0 0 10 10 10 cm /Im1 Do Q q 40 0 0 20 50 50 cm /Im1 Do Q";
    fx.xobjects = "/Im1 5 0 R";
    fx.objects = {PdfFixture::streamObject("/Type /XObject /Subtype /Image /Width 2 /Height 2 /ColorSpace /DeviceRGB "
                                          "/BitsPerComponent 8 /Filter /FlateDecode /Interpolate true",
                                          flate(kRgb2x2))};
    shared_ptr<IDOMFixedPage> p = page(fx);
    ASSERT_TRUE(p);
    // The text is compared from the first path onward, which leaves out the lines before it. The
    // matrices show the flip from PDF's upward y axis to the unit square the DOM draws in: cm 20 0
    // 0 10 10 10 becomes a height of -10 starting at 10 + 10 = 20, and cm 40 0 0 20 50 50 becomes
    // -20 starting at 50 + 20 = 70.
    EXPECT_EQ(std::string(dumpDOMTree(p.get())).substr(std::string(dumpDOMTree(p.get())).find("    Path")),
              "    Path fill=Image(PDF(Flate 8-bit DeviceRGB) viewbox=[0 0 2 2] viewport=[0 0 1 1]) matrix=[20 0 0 -10 10 20] aliased data=\"F1 M 0,0 L 1,0 1,1 0,1 Z\" {RenderingIntent=1}\n"
              "    Path fill=Image(PDF(Flate 8-bit DeviceRGB) viewbox=[0 0 2 2] viewport=[0 0 1 1]) matrix=[40 0 0 -20 50 70] aliased data=\"F1 M 0,0 L 1,0 1,1 0,1 Z\" {RenderingIntent=1}\n");
    std::vector<shared_ptr<IDOMPathNode>> nodes = paths(p);
    ASSERT_EQ(nodes.size(), 2u);
    shared_ptr<IDOMImage> a = imageOf(nodes[0]), b = imageOf(nodes[1]);
    ASSERT_TRUE(a);
    ASSERT_TRUE(b);
    // Each use is made from the stream anew; both name it.
    EXPECT_NE(a.get(), b.get());
    int32_t other = 0;
    ASSERT_TRUE(b->getImageProperties()->getInt(kplStr(u"XObjectNum"), other));
    EXPECT_EQ(other, 5);
    auto pdf = dynamicCast<IDOMPDFImage>(a);
    ASSERT_TRUE(pdf);
    // The stream has no /DecodeParms, yet a parameter object is still expected for its Flate
    // filter, filled with the default predictor of 1.
    auto* params = dynamic_cast<IDOMPDFImage::FlateLZWParams*>(pdf->getDecodeParam(0).get());
    ASSERT_TRUE(params);
    EXPECT_EQ(params->predictor, 1);
    int32_t number = 0;
    ASSERT_TRUE(a->getImageProperties()->getInt(kplStr(u"XObjectNum"), number));
    EXPECT_EQ(number, 5);
    // The samples decode from the kept data.
    std::string row(6, '\0'), text;
    // One scan line is 2 pixels of 3 bytes, so 6 bytes are read and compared with the first half
    // of kRgb2x2. The read runs inside errorCodeOf so that an error shows up as a code with its
    // text in the failure message.
    EXPECT_EQ(errorCodeOf([&] {
                  shared_ptr<IImageFrame> frame = a->getImageFrame(root.get());
                  frame->readScanLine(reinterpret_cast<uint8_t*>(row.data()), 6);
              }, &text), 0) << text;
    EXPECT_EQ(row, kRgb2x2.substr(0, 6));
}

TEST_F(PdfImageTest, AnImageInAFormDrawnTwiceIsOneDomImage) {
    // The form is captured once: both uses place the one DOM form holding the image.
    PdfFixture fx;
    fx.content = "/Fm1 Do 2 0 0 2 40 40 cm /Fm1 Do";
    fx.xobjects = "/Fm1 6 0 R";
    // The image is object 5 and the form that draws it is object 6. The page names the form alone;
    // /Im1 is found through the form's own /Resources, so the image can be reached by drawing the
    // form.
    fx.objects = {PdfFixture::streamObject("/Subtype /Image /Width 2 /Height 2 /ColorSpace /DeviceRGB "
                                           "/BitsPerComponent 8", kRgb2x2),
                  PdfFixture::streamObject("/Subtype /Form /BBox [0 0 20 20] /Resources << /XObject << /Im1 5 0 R >> >>",
                                           "q 20 0 0 20 0 0 cm /Im1 Do Q")};
    shared_ptr<IDOMFixedPage> p = page(fx);
    ASSERT_TRUE(p);
    DOMNodeVector instances;
    p->findChildrenOfType(eDOMFormInstanceNode, instances, false);
    ASSERT_EQ(instances.size(), 2u);
    shared_ptr<IDOMForm> form = dynamicCast<IDOMFormInstance>(instances[0])->getForm();
    ASSERT_TRUE(form);
    EXPECT_EQ(form.get(), dynamicCast<IDOMFormInstance>(instances[1])->getForm().get());
    // The walk starts at the shared form, not at the page, so the single path counted is the
    // form's own content and not one path per use.
    std::vector<shared_ptr<IDOMPathNode>> nodes = paths(form);
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_TRUE(imageOf(nodes[0]));
}

// Each case draws one image and compares the text of its fill brush. In a Masked fill the first
// image is the mask, and what follows "through=" is the paint seen through it: the current fill
// colour for a stencil, or the picture itself when it has a /SMask or a /Mask stream. A colour key
// adds no second brush; it stays on the image.
TEST_F(PdfImageTest, MasksAndDecodeBecomeMaskedBrushes) {
    struct Case {
        const char* name;
        std::string content;
        std::vector<std::string> objects;
        std::string expected;
    };
    // The first byte is zero, so the length of 4 has to be passed; without it the string would be
    // empty and the compressed stream would hold no samples.
    const std::string gray2x2 = flate(std::string("\x00\x80\xC0\xFF", 4));
    const std::string bits = flate(std::string("\x40\x80", 2));  // 2x2 one-bit rows
    // The word "decode" in the expected text marks an image that carries a Decode array. Both
    // stencils have it, whether or not the file writes /Decode, because the mask's sense is turned
    // round; AStencilsSamplesAreInvertedThroughItsDecode checks the values. The solid colour's
    // space follows the operator in the content: rg gives DeviceRGB and g gives DeviceGray.
    // "Filter?" is how the dump shows data kept without a filter.
    const std::vector<Case> cases = {
        {"stencil", "1 0 0 rg 10 0 0 10 0 0 cm /Im1 Do",
         {PdfFixture::streamObject("/Subtype /Image /Width 2 /Height 2 /ImageMask true /Filter /FlateDecode", bits)},
         "Masked(PDF(Flate 1-bit DeviceGray decode) viewbox=[0 0 2 2] viewport=[0 0 1 1] through="
         "SolidColor(DeviceRGB))"},
        {"stencil with Decode [1 0]", "0 g 10 0 0 10 0 0 cm /Im1 Do",
         {PdfFixture::streamObject("/Subtype /Image /Width 2 /Height 2 /ImageMask true /Decode [1 0] "
                                   "/Filter /FlateDecode", bits)},
         "Masked(PDF(Flate 1-bit DeviceGray decode) viewbox=[0 0 2 2] viewport=[0 0 1 1] through="
         "SolidColor(DeviceGray))"},
        {"colour key", "10 0 0 10 0 0 cm /Im1 Do",
         {PdfFixture::streamObject("/Subtype /Image /Width 2 /Height 2 /ColorSpace /DeviceGray /BitsPerComponent 8 "
                                   "/Mask [0 10] /Filter /FlateDecode", gray2x2)},
         "Image(PDF(Flate 8-bit DeviceGray colorkey) viewbox=[0 0 2 2] viewport=[0 0 1 1])"},
        {"soft mask", "10 0 0 10 0 0 cm /Im1 Do",
         {PdfFixture::streamObject("/Subtype /Image /Width 2 /Height 2 /ColorSpace /DeviceRGB /BitsPerComponent 8 "
                                   "/SMask 6 0 R /Filter /FlateDecode", flate(kRgb2x2)),
          PdfFixture::streamObject("/Subtype /Image /Width 2 /Height 2 /ColorSpace /DeviceGray /BitsPerComponent 8 "
                                   "/Filter /FlateDecode", gray2x2)},
         "Masked(PDF(Flate 8-bit DeviceGray) viewbox=[0 0 2 2] viewport=[0 0 1 1] through="
         "Image(PDF(Flate 8-bit DeviceRGB) viewbox=[0 0 2 2] viewport=[0 0 1 1]))"},
        {"stencil mask stream", "10 0 0 10 0 0 cm /Im1 Do",
         {PdfFixture::streamObject("/Subtype /Image /Width 2 /Height 2 /ColorSpace /DeviceRGB /BitsPerComponent 8 "
                                   "/Mask 6 0 R /Filter /FlateDecode", flate(kRgb2x2)),
          PdfFixture::streamObject("/Subtype /Image /Width 2 /Height 2 /ImageMask true /Filter /FlateDecode", bits)},
         "Masked(PDF(Flate 1-bit DeviceGray decode) viewbox=[0 0 2 2] viewport=[0 0 1 1] through="
         "Image(PDF(Flate 8-bit DeviceRGB) viewbox=[0 0 2 2] viewport=[0 0 1 1]))"},
        {"decode array", "10 0 0 10 0 0 cm /Im1 Do",
         {PdfFixture::streamObject("/Subtype /Image /Width 2 /Height 2 /ColorSpace /DeviceGray /BitsPerComponent 8 "
                                   "/Decode [1 0] /Filter /FlateDecode", gray2x2)},
         "Image(PDF(Flate 8-bit DeviceGray decode) viewbox=[0 0 2 2] viewport=[0 0 1 1])"},
        {"no filter", "10 0 0 10 0 0 cm /Im1 Do",
         {PdfFixture::streamObject("/Subtype /Image /Width 2 /Height 2 /ColorSpace /DeviceGray /BitsPerComponent 8",
                                   std::string("\x00\x80\xC0\xFF", 4))},
         "Image(PDF(Filter? 8-bit DeviceGray) viewbox=[0 0 2 2] viewport=[0 0 1 1])"},
        {"filters in front run", "10 0 0 10 0 0 cm /Im1 Do",
         {PdfFixture::streamObject("/Subtype /Image /Width 2 /Height 2 /ColorSpace /DeviceGray /BitsPerComponent 8 "
                                   "/Filter [/ASCIIHexDecode /FlateDecode]", [&] {
                                       std::string hex;
                                       // The loop variable is unsigned so that c >> 4 stays
                                       // between 0 and 15. With a signed char a byte such as C0
                                       // would be negative and index outside the digit string;
                                       // here it gives 12 and 0, the digits C and 0. The closing >
                                       // is the end mark of ASCIIHexDecode data.
                                       for (unsigned char c : gray2x2) {
                                           static const char* d = "0123456789ABCDEF";
                                           hex += d[c >> 4];
                                           hex += d[c & 15];
                                       }
                                       return hex + ">";
                                   }())},
         "Image(PDF(Flate 8-bit DeviceGray) viewbox=[0 0 2 2] viewport=[0 0 1 1])"},
    };
    for (const Case& c : cases) {
        PdfFixture f;
        f.content = c.content;
        f.xobjects = "/Im1 5 0 R";
        f.objects = c.objects;
        const std::string d = dump(f);
        const size_t at = d.find("fill=");
        ASSERT_NE(at, std::string::npos) << c.name << "\n" << d;
        // Takes what lies between "fill=" and " matrix=". The 5 is the length of "fill=", added to
        // the start and therefore also taken off the length. The leading space in the search text
        // keeps the blank before the matrix out of the result.
        const std::string fill = d.substr(at + 5, d.find(" matrix=", at) - at - 5);
        EXPECT_EQ(fill, c.expected) << c.name << "\n" << d;
        end();
    }
}

// The warnings of the SDK's reporter while it lives.
struct Warnings {
    std::vector<std::string> texts;
    // The callback has no captures, so it converts to a plain function pointer and reaches this
    // object through the user pointer. That pointer is the object's address, so the object has to
    // stay where it was built while the callback is set: a copy would not receive the messages,
    // and its destructor would switch the callback off.
    Warnings() {
        setWarningCallback(
            [](void* user, const char*, const char* message) {
                static_cast<Warnings*>(user)->texts.push_back(message);
                return 0;
            },
            this);
    }
    // Sets the callback to null and does not bring back an earlier one, so these objects are used
    // one at a time. The tests make a new one inside each pass of their case loop, before the page
    // is built.
    ~Warnings() { setWarningCallback(nullptr, nullptr); }
    // Joins the messages with a newline after each. Tests search the result for part of a message,
    // and print it whole when a check fails.
    std::string all() const {
        std::string s;
        for (const std::string& t : texts) s += t + "\n";
        return s;
    }
};

// The decode parameters of an encoded image as text, one record per kept filter.
std::string parametersText(const IDOMPDFImage& image) {
    // Records are separated by one blank and follow the order of the kept filters, as in
    // "Flate(15,1,8,8,1) DCT(1)". The Flate numbers are predictor, colours, bits, columns and
    // early change. A null entry fails each cast and ends up as "-", as does a parameter type not
    // handled here.
    std::string out;
    for (const shared_ptr<IDOMPDFImage::IDecodeParams>& p : image.getDecodeParams()) {
        if (!out.empty()) out += " ";
        auto n = [](int32_t v) { return std::to_string(v); };
        if (auto* f = dynamic_cast<IDOMPDFImage::FlateLZWParams*>(p.get()))
            out += "Flate(" + n(f->predictor) + "," + n(f->colors) + "," + n(f->bitsPerComponent) + "," + n(f->columns) +
                   "," + n(f->earlyChange) + ")";
        else if (auto* d = dynamic_cast<IDOMPDFImage::DCTParams*>(p.get()))
            out += "DCT(" + n(d->colorTransform) + ")";
        else if (auto* c = dynamic_cast<IDOMPDFImage::CCITTFaxParams*>(p.get()))
            out += "CCITT(" + n(c->k) + "," + n(c->endOfLine) + "," + n(c->encodedByteAlign) + "," + n(c->columns) + "," +
                   n(c->rows) + "," + n(c->endOfBlock) + "," + n(c->blackIs1) + ")";
        else if (auto* j = dynamic_cast<IDOMPDFImage::JBIG2Params*>(p.get()))
            out += j->globals ? "JBIG2(globals)" : "JBIG2()";
        else
            out += "-";
    }
    return out;
}

// Builds one 2 x 2 image per case and reads back what the DOM image kept: its filters, their
// parameters, the Decode array, the colour key and the bit depth. These are compared as values,
// since the dump text just says that a Decode or a key is there.
TEST_F(PdfImageTest, ImageStreamsBecomeEncodedImagesAsTheirEntriesSay) {
    const std::string gray = std::string("\x00\x80\xC0\xFF", 4);
    auto hex = [](const std::string& bytes) {
        std::string out;
        for (unsigned char c : bytes) {
            static const char* d = "0123456789ABCDEF";
            out += d[c >> 4];
            out += d[c & 15];
        }
        return out + ">";
    };
    // Cases with this data can pass because building the page carries the bytes along without
    // decoding them. A change that reads samples while the page is built would make these cases
    // fail.
    const std::string junk = "not decoded while the page is built";
    // A 2 x 2 gray JPEG 2000 code stream.
    const std::string jpx(
        "\xFF\x4F\xFF\x51\x00\x29\x00\x00\x00\x00\x00\x02\x00\x00\x00\x02\x00\x00\x00\x00\x00\x00\x00\x00"
        "\x00\x00\x00\x02\x00\x00\x00\x02\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01\x07\x01\x01\xFF\x52\x00"
        "\x0C\x00\x00\x00\x01\x00\x01\x04\x04\x00\x01\xFF\x5C\x00\x07\x40\x40\x48\x48\x50\xFF\x64\x00\x25"
        "\x00\x01\x43\x72\x65\x61\x74\x65\x64\x20\x62\x79\x20\x4F\x70\x65\x6E\x4A\x50\x45\x47\x20\x76\x65"
        "\x72\x73\x69\x6F\x6E\x20\x32\x2E\x35\x2E\x30\xFF\x90\x00\x0A\x00\x00\x00\x00\x00\x12\x00\x01\xFF"
        "\x93\xC0\x21\x07\x80\xFF\xD9",
        127);
    // kinds lists the filters still on the image, in order, and parameters is the matching
    // parametersText. Empty decode and key lists mean that the image has none. bits is 0 for the
    // JPX cases, which give no /BitsPerComponent.
    struct Case {
        const char* name;
        std::string entries;  // besides /Subtype, /Width 2 and /Height 2
        std::string data;
        std::vector<int32_t> kinds;
        std::string parameters;
        std::vector<float> decode;
        std::vector<uint16_t> key;
        int bits;
    };
    // Ends in a blank so that further entries can be appended directly.
    const std::string g8 = "/ColorSpace /DeviceGray /BitsPerComponent 8 ";
    // Filters the image cannot keep are run, with those before them: hex then Flate leaves Flate,
    // Flate then hex leaves none. Missing parameters take defaults, and the DCT transform is 1 for
    // the RGB images here but 0 for gray and CMYK. CCITT flags that are not booleans count as
    // absent, so /EndOfBlock 0 still reads 1. Key values lose their fraction (3.7 gives 3) and
    // wrap to 16 bits: -1 gives 65535 and 70000 gives 70000 - 65536 = 4464. A single key value of
    // 5 stands for the range 5 to 5.
    const std::vector<Case> cases = {
        {"a filter in front runs", g8 + "/Filter [/ASCIIHexDecode /FlateDecode]", hex(flate(gray)), {eDITFlate},
         "Flate(1,1,8,1,1)", {}, {}, 8},
        {"a filter behind one the image cannot keep", g8 + "/Filter [/FlateDecode /ASCIIHexDecode]", flate(hex(gray)),
         {eDITNone}, "-", {}, {}, 8},
        {"no filter", g8, gray, {eDITNone}, "-", {}, {}, 8},
        {"parameters by index, null for the second",
         "/ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter [/FlateDecode /DCTDecode] "
         "/DecodeParms [<< /Predictor 15 /Columns 8 >> null]",
         junk, {eDITFlate, eDITDCT}, "Flate(15,1,8,8,1) DCT(1)", {}, {}, 8},
        {"an array shorter than the filters", "/ColorSpace /DeviceRGB /BitsPerComponent 8 "
         "/Filter [/FlateDecode /DCTDecode] /DP [<< /Predictor 15 >>]",
         junk, {eDITFlate, eDITDCT}, "Flate(15,1,8,1,1) DCT(1)", {}, {}, 8},
        {"the DCT default of a gray image", g8 + "/Filter [/RunLengthDecode /DCTDecode]", junk,
         {eDITRunLength, eDITDCT}, "- DCT(0)", {}, {}, 8},
        {"CCITT defaults", "/ColorSpace /DeviceGray /BitsPerComponent 1 /Filter /CCITTFaxDecode", junk, {eDITCCITTFax},
         "CCITT(0,0,0,1728,0,1,0)", {}, {}, 1},
        {"CCITT flags are booleans only", "/ColorSpace /DeviceGray /BitsPerComponent 1 /Filter /CCITTFaxDecode "
         "/DecodeParms << /K -1 /EndOfLine true /EncodedByteAlign 1 /EndOfBlock 0 /BlackIs1 (true) /Columns 2 /Rows 2 >>",
         junk, {eDITCCITTFax}, "CCITT(-1,1,0,2,2,1,0)", {}, {}, 1},
        {"CCITT EndOfBlock false", "/ColorSpace /DeviceGray /BitsPerComponent 1 /Filter /CCITTFaxDecode "
         "/DecodeParms << /EndOfBlock false /BlackIs1 true >>",
         junk, {eDITCCITTFax}, "CCITT(0,0,0,1728,0,0,1)", {}, {}, 1},
        {"four components stay a PDF image", "/ColorSpace /DeviceCMYK /BitsPerComponent 8 /Filter /DCTDecode", junk,
         {eDITDCT}, "DCT(0)", {}, {}, 8},
        {"a DCT image with a Decode stays a PDF image", g8 + "/Decode [1 0] /Filter /DCTDecode", junk, {eDITDCT},
         "DCT(0)", {1, 0}, {}, 8},
        {"a DCT image with a colour key stays a PDF image", g8 + "/Mask [0 10] /Filter /DCTDecode", junk, {eDITDCT},
         "DCT(0)", {}, {0, 10}, 8},
        {"a key value per component", g8 + "/Mask [5]", gray, {eDITNone}, "-", {}, {5, 5}, 8},
        {"key values truncated toward zero", g8 + "/Mask [3.7 9.9]", gray, {eDITNone}, "-", {}, {3, 9}, 8},
        {"key values kept in 16 bits", g8 + "/Mask [-1 70000]", gray, {eDITNone}, "-", {}, {65535, 4464}, 8},
        {"an Indexed image of one colour drops its Decode",
         "/ColorSpace [/Indexed /DeviceRGB 0 <FF0000>] /BitsPerComponent 8 /Decode [0 1]", std::string(4, '\0'),
         {eDITNone}, "-", {}, {}, 8},
        // Other readers apply a JPX image's Decode (an inverting one paints the negative there too).
        {"a JPX image's Decode applies", "/ColorSpace /DeviceGray /Decode [1 0] /Filter /JPXDecode", jpx,
         {eDITJPX}, "-", {1, 0}, {}, 0},
        {"a JPX image without a colour space keeps its Decode for its data's space",
         "/Filter /JPXDecode /Decode [1 0 1 0 1 0]", jpx, {eDITJPX}, "-", {1, 0, 1, 0, 1, 0}, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PdfFixture f;
        f.content = "10 0 0 10 0 0 cm /Im1 Do";
        f.xobjects = "/Im1 5 0 R";
        f.objects = {PdfFixture::streamObject("/Subtype /Image /Width 2 /Height 2 " + c.entries, c.data)};
        // Made before the page so that warnings from building it are caught; they are printed if
        // the expected single path is missing.
        Warnings w;
        shared_ptr<IDOMFixedPage> p = page(f);
        ASSERT_TRUE(p);
        const std::vector<shared_ptr<IDOMPathNode>> nodes = paths(p);
        ASSERT_EQ(nodes.size(), 1u) << w.all();
        // The cast fails if the job has made some other kind of DOM image, such as the ones dumped
        // as JPEG in SuiteImagesStayEncoded. The DCT cases here have another filter in front, four
        // components, a Decode or a colour key, and are expected to remain PDF images.
        auto image = dynamicCast<IDOMPDFImage>(imageOf(nodes[0]));
        ASSERT_TRUE(image) << dumpDOMTree(p.get());
        const IDOMPDFImage::FilterList kinds = image->getFilterTypes();
        EXPECT_EQ(std::vector<int32_t>(kinds.begin(), kinds.end()), c.kinds);
        EXPECT_EQ(parametersText(*image), c.parameters);
        const CKPLVector<float> decode = image->getDecodeArray();
        EXPECT_EQ(std::vector<float>(decode.begin(), decode.end()), c.decode);
        const CKPLVector<uint16_t> key = image->getColorKeyMask();
        EXPECT_EQ(std::vector<uint16_t>(key.begin(), key.end()), c.key);
        EXPECT_EQ(image->getBitsPerComponent(), c.bits);
        end();
    }
}

TEST_F(PdfImageTest, AStencilsSamplesAreInvertedThroughItsDecode) {
    // An image mask paints where its samples are 0: the DOM mask the other way round.
    struct Case {
        const char* name;
        std::string entries;
        std::vector<float> decode;
    };
    // Each expected pair is the file's Decode with its ends swapped. [1 0] becomes 0 1, and [0 1]
    // becomes 1 0. A missing Decode means the PDF default [0 1], so it gives 1 0 as well and not
    // an empty array.
    const std::vector<Case> cases = {
        {"Decode [1 0]", "/ImageMask true /Decode [1 0]", {0, 1}},
        {"no Decode", "/ImageMask true", {1, 0}},
        {"Decode [0 1]", "/ImageMask true /Decode [0 1]", {1, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PdfFixture f;
        f.content = "0 g 10 0 0 10 0 0 cm /Im1 Do";
        f.xobjects = "/Im1 5 0 R";
        f.objects = {PdfFixture::streamObject("/Subtype /Image /Width 2 /Height 2 " + c.entries, std::string("\x40\x80", 2))};
        shared_ptr<IDOMFixedPage> p = page(f);
        ASSERT_TRUE(p);
        const std::vector<shared_ptr<IDOMPathNode>> nodes = paths(p);
        ASSERT_EQ(nodes.size(), 1u);
        // For a masked brush, getImage() is the mask; the paint behind it is reached through
        // getSubBrush(). Here the stencil is the mask, so its Decode is read from the brush's own
        // image.
        auto* masked = dynamic_cast<IDOMMaskedBrush*>(nodes[0]->getFill().get());
        ASSERT_TRUE(masked);
        auto image = dynamicCast<IDOMPDFImage>(masked->getImage());
        ASSERT_TRUE(image);
        const CKPLVector<float> decode = image->getDecodeArray();
        EXPECT_EQ(std::vector<float>(decode.begin(), decode.end()), c.decode);
        // The stream has no /BitsPerComponent. An image mask has one bit per sample, so the DOM
        // image must report 1 and not 0.
        EXPECT_EQ(image->getBitsPerComponent(), 1);
        end();
    }
}

TEST_F(PdfImageTest, TheImageSoftMaskReplacesTheGraphicsStateOne) {
    // A soft-mask image under a constant alpha: the node keeps its opacity
    // and has no opacity mask of its own.
    PdfFixture f;
    f.content = "10 0 0 10 0 0 cm /Im1 Do";
    f.xobjects = "/Im1 5 0 R";
    // The image names both a soft mask (6) and a stencil mask (7). PDF lets /SMask override /Mask,
    // so object 7 must leave no trace: it would be the one 1-bit image in the dump.
    f.objects = {PdfFixture::streamObject("/Subtype /Image /Width 2 /Height 2 /ColorSpace /DeviceRGB "
                                          "/BitsPerComponent 8 /SMask 6 0 R /Mask 7 0 R",
                                          kRgb2x2),
                 PdfFixture::streamObject("/Subtype /Image /Width 2 /Height 2 /ColorSpace /DeviceGray "
                                          "/BitsPerComponent 8 /Matte [0 0 0]",
                                          std::string("\x00\x80\xC0\xFF", 4)),
                 PdfFixture::streamObject("/Subtype /Image /Width 2 /Height 2 /ImageMask true",
                                          std::string("\x40\x80", 2))};
    shared_ptr<IDOMFixedPage> p = page(f);
    ASSERT_TRUE(p);
    std::vector<shared_ptr<IDOMPathNode>> nodes = paths(p);
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_FALSE(nodes[0]->getOpacityMask());
    auto* masked = dynamic_cast<IDOMMaskedBrush*>(nodes[0]->getFill().get());
    ASSERT_TRUE(masked);
    // Only the soft mask is used; the matte is taken out of the image.
    EXPECT_EQ(std::string(dumpDOMTree(p.get())).find("1-bit"), std::string::npos);
    // The picture is in the sub-brush. With a /Matte it is a filtered image that undoes the
    // blending when read, where the soft-mask case of MasksAndDecodeBecomeMaskedBrushes, which has
    // no /Matte, finds the plain PDF image there.
    auto* paint = dynamic_cast<IDOMImageBrush*>(masked->getSubBrush().get());
    ASSERT_TRUE(paint);
    EXPECT_TRUE(dynamicCast<IDOMFilteredImage>(paint->getImage()));
}

// Checks which entries of the image dictionary are handed on as extras. Keys with a standard
// meaning, such as /Name or /Intent, do not make an extras dictionary by themselves; /Foo and
// /Metadata do.
TEST_F(PdfImageTest, PrivateEntriesTravelWithTheBrush) {
    struct Case {
        const char* name;
        std::string entries;
        bool extras;
    };
    const std::vector<Case> cases = {
        {"standard keys only", "/Type /XObject /Name /X /Intent /Perceptual", false},
        {"private key and metadata", "/Foo 3 /Metadata 6 0 R", true},
    };
    for (const Case& c : cases) {
        PdfFixture fx;
        fx.content = "10 0 0 10 0 0 cm /Im1 Do";
        fx.xobjects = "/Im1 5 0 R";
        fx.objects = {PdfFixture::streamObject("/Subtype /Image /Width 1 /Height 1 /ColorSpace /DeviceGray "
                                               "/BitsPerComponent 8 " + c.entries, "\x80"),
                      PdfFixture::streamObject("/Type /Metadata", "<x:xmpmeta/>")};
        shared_ptr<IDOMFixedPage> p = page(fx);
        ASSERT_TRUE(p) << c.name;
        std::vector<shared_ptr<IDOMPathNode>> nodes = paths(p);
        ASSERT_EQ(nodes.size(), 1u) << c.name;
        auto* brush = dynamic_cast<IDOMImageBrush*>(nodes[0]->getFill().get());
        ASSERT_TRUE(brush) << c.name;
        shared_ptr<TulnOrvo::IPDFDictionary> extras = brush->getImageDictionary();
        // A null dictionary is the expected answer for the first case, so presence is compared
        // before anything is read from it; the next line then skips the checks that need it.
        ASSERT_EQ(bool(extras), c.extras) << c.name;
        if (!extras) continue;
        EXPECT_TRUE(extras->get("Foo"));
        // The file writes /Metadata as a reference to a stream. It must come back as the object
        // itself, with the stream's entries readable through the dictionary interface, so that no
        // reference into the input file has to be followed by the caller.
        auto* metadata = dynamic_cast<TulnOrvo::IPDFDictionary*>(extras->get("Metadata").get());
        ASSERT_TRUE(metadata);
        EXPECT_TRUE(metadata->get("Subtype"));
        // /Width is already expressed by the DOM image, so it must not be repeated among the
        // extras.
        EXPECT_FALSE(extras->get("Width"));
    }
}

TEST_F(PdfImageTest, TheImageIntentHoldsForTheImageOnly) {
    PdfFixture fx;
    // Relative colorimetric, 1 in the checks below, is set before q and so holds for both paths.
    // The image's own /Intent is Saturation, 2. The rectangle filled after Q must read 1 again,
    // which fails if the image's intent stays in the graphics state.
    fx.content = "/RelativeColorimetric ri q 10 0 0 10 0 0 cm /Im1 Do Q 0 0 5 5 re f";
    fx.xobjects = "/Im1 5 0 R";
    fx.objects = {PdfFixture::streamObject("/Subtype /Image /Width 1 /Height 1 /ColorSpace /DeviceGray "
                                           "/BitsPerComponent 8 /Intent /Saturation", "\x80")};
    shared_ptr<IDOMFixedPage> p = page(fx);
    ASSERT_TRUE(p);
    std::vector<shared_ptr<IDOMPathNode>> nodes = paths(p);
    ASSERT_EQ(nodes.size(), 2u);
    // The walk meets the later sibling first.
    EXPECT_EQ(nodes[1]->getRenderingIntent(), 2);
    EXPECT_EQ(nodes[0]->getRenderingIntent(), 1);
}

TEST_F(PdfImageTest, ABrokenAlternateIsLeftOut) {
    PdfFixture fx;
    fx.content = "10 0 0 10 0 0 cm /Im1 Do";
    fx.xobjects = "/Im1 5 0 R";
    const std::string gray = "/Subtype /Image /Width 1 /Height 1 /ColorSpace /DeviceGray ";
    // Three alternates are listed: object 7, which lacks /BitsPerComponent, then the good object
    // 6, then a bare number. The broken one stands first, so giving up at the first problem would
    // lose the good one too. As 6 alone is marked /DefaultForPrinting, that flag shows which of
    // them survived.
    fx.objects = {PdfFixture::streamObject(gray + "/BitsPerComponent 8 /Alternates [<< /Image 7 0 R >> "
                                                  "<< /Image 6 0 R /DefaultForPrinting true >> 3]",
                                           "\x80"),
                  PdfFixture::streamObject(gray + "/BitsPerComponent 8", "\x40"),
                  PdfFixture::streamObject(gray, "\x40")};  // no BitsPerComponent
    shared_ptr<IDOMFixedPage> p = page(fx);
    ASSERT_TRUE(p);
    std::vector<shared_ptr<IDOMPathNode>> nodes = paths(p);
    ASSERT_EQ(nodes.size(), 1u);
    auto* brush = dynamic_cast<IDOMImageBrush*>(nodes[0]->getFill().get());
    ASSERT_TRUE(brush);
    CKPLVector<shared_ptr<IDOMPDFAlternateImage>> alternates = brush->getAlternates();
    ASSERT_EQ(alternates.size(), 1u);
    EXPECT_TRUE(alternates[0]->isDefaultForPrinting());
}

// CalRGB and CalGray are expected as ICC based spaces with three components and one, while Lab
// keeps its own type. The Lab dictionary is object 6, named by a reference inside the array, so
// the reader has to resolve array elements as well as the array itself.
TEST_F(PdfImageTest, CalibratedSpacesKeepTheirProfiles) {
    struct Case {
        const char* name;
        std::string space;
        int32_t type;
        uint32_t components;
    };
    const std::vector<Case> cases = {
        {"CalRGB", "[/CalRGB << /WhitePoint [0.9505 1 1.089] /Gamma [2.2 2.2 2.2] "
                   "/Matrix [0.4124 0.2126 0.0193 0.3576 0.7152 0.1192 0.1805 0.0722 0.9505] >>]",
         eDOMColorSpaceICCBased, 3},
        {"CalGray", "[/CalGray << /WhitePoint [0.9505 1 1.089] /Gamma 1.8 >>]", eDOMColorSpaceICCBased, 1},
        {"Lab by reference", "[/Lab 6 0 R]", eDOMColorSpaceLab, 3},
    };
    for (const Case& c : cases) {
        PdfFixture f;
        f.content = "10 0 0 10 0 0 cm /Im1 Do";
        f.xobjects = "/Im1 5 0 R";
        // One pixel of 8 bits per component needs as many bytes as the space has components, so
        // the sample data is sized from the expected count.
        const uint32_t n = c.components;
        f.objects = {PdfFixture::streamObject("/Subtype /Image /Width 1 /Height 1 /BitsPerComponent 8 /ColorSpace " +
                                                  c.space,
                                              std::string(n, '\x80')),
                     "<< /WhitePoint [0.9642 1 0.8249] /Range [-128 127 -128 127] >>"};
        shared_ptr<IDOMFixedPage> p = page(f);
        ASSERT_TRUE(p) << c.name;
        std::vector<shared_ptr<IDOMPathNode>> nodes = paths(p);
        ASSERT_EQ(nodes.size(), 1u) << c.name;
        auto pdf = dynamicCast<IDOMPDFImage>(imageOf(nodes[0]));
        ASSERT_TRUE(pdf) << c.name;
        shared_ptr<IDOMColorSpace> space = pdf->getColorSpace();
        ASSERT_TRUE(space) << c.name;
        EXPECT_EQ(space->getColorSpaceType(), c.type) << c.name;
        EXPECT_EQ(space->getNumComponents(), c.components) << c.name;
        end();
    }
}

// Little CMS writes a profile to memory in two calls: the first, with a null buffer, stores the
// needed size in n, and the second fills a buffer of that size. The string must be sized between
// the two. The profile handle is closed here; the caller owns just the bytes.
std::string srgbProfile() {
    cmsHPROFILE p = cmsCreate_sRGBProfile();
    cmsUInt32Number n = 0;
    cmsSaveProfileToMem(p, nullptr, &n);
    std::string out(n, '\0');
    cmsSaveProfileToMem(p, out.data(), &n);
    cmsCloseProfile(p);
    return out;
}

TEST_F(PdfImageTest, ICCBasedImagesKeepTheirProfiles) {
    struct Case {
        const char* name;
        std::string profile;
        std::string imageEntries;
        std::string expected;
    };
    // Object 5 is the image, 6 the profile stream and 7 the optional content group, which the last
    // case alone refers to. The profile stream names /DeviceRGB as its alternate in each case, and
    // that is the space the broken profile falls back to.
    const std::vector<Case> cases = {
        {"profile", srgbProfile(), "", "Image(PDF(Filter? 8-bit ICCBased)"},
        // A profile that cannot back a space gives way to its alternate.
        {"broken profile", "not a profile", "", "Image(PDF(Filter? 8-bit DeviceRGB)"},
        // Optional content of its own travels with the brush: the image stays encoded.
        {"optional content", srgbProfile(), "/OC 7 0 R", "Image(PDF(Filter? 8-bit ICCBased)"},
    };
    for (const Case& c : cases) {
        PdfFixture fx;
        fx.content = "10 0 0 10 0 0 cm /Im1 Do";
        fx.xobjects = "/Im1 5 0 R";
        fx.objects = {PdfFixture::streamObject("/Subtype /Image /Width 1 /Height 1 /BitsPerComponent 8 "
                                               "/ColorSpace [/ICCBased 6 0 R] " + c.imageEntries,
                                               std::string(3, '\x80')),
                      PdfFixture::streamObject("/N 3 /Alternate /DeviceRGB", c.profile),
                      "<< /Type /OCG /Name (off) >>"};
        const std::string d = dump(fx);
        const size_t at = d.find("fill=");
        // Cuts the text before " viewbox", so the expected strings end after the image's
        // description and do not depend on its placement. When the page has no fill, "(none)"
        // takes its place and the check fails with the whole dump shown.
        const std::string fill = at == std::string::npos ? "(none)" : d.substr(at + 5, d.find(" viewbox", at) - at - 5);
        EXPECT_EQ(fill, c.expected) << c.name << "\n" << d;
    }
}

TEST_F(PdfImageTest, ADamagedImageIsLeftOutOrDrawnFromWhatDecodesAndTheRestOfThePageIsDrawn) {
    // A square before the image and one after it; the image is drawn from
    // what can be made of it, or left out, and a warning names it and its fault.
    const std::string rgb(8 * 8 * 3, '\x60');
    // 256 entries of three bytes, 768 in all, which is a full table for indexes 0 to 255. The case
    // that uses it declares a high value of 256, for which 257 x 3 = 771 bytes would be needed.
    // Its samples are FF, so they look up the last entry that exists.
    std::string lookup;
    for (int i = 0; i < 256 * 3; ++i) lookup += char(i * 7);
    std::string samples;
    // The samples vary because a flat fill of the same 12288 bytes would compress to far fewer
    // characters than the cut below needs. ASCII85 packs four bytes into five characters, and 1751
    // = 350 x 5 + 1, so the cut leaves one character that cannot form a byte.
    for (int i = 0; i < 64 * 64 * 3; ++i) samples += char((i * 37) ^ (i >> 7));
    const std::string cut = ascii85(flate(samples)).substr(0, 1751);  // a lone last character
    // drawn says whether the image's path is still on the page. warning is a part of the expected
    // message and not always its whole text, so it is searched for and not compared.
    struct Case {
        const char* name;
        std::vector<std::string> objects;
        bool drawn;
        const char* warning;
    };
    // Whether an image is drawn depends on what is wrong. A bad size, a missing bit depth or an
    // unusable /SMaskInData leaves it out; 1.0 is refused there too, because a real is not a whole
    // number. A /Decode or /Matte with the wrong number of values is dropped and the image is
    // drawn without it. A lone /DecodeParms dictionary serves the first filter, so asking for the
    // second filter's parameters is an error.
    const std::vector<Case> cases = {
        {"real width", {PdfFixture::streamObject("/Subtype /Image /Width 1.5 /Height 1 /ColorSpace /DeviceGray "
                                                 "/BitsPerComponent 8", "\x80")},
         false, "Image 5 0 R cannot be drawn (its /Width is not a whole number); it is left out"},
        {"no bits", {PdfFixture::streamObject("/Subtype /Image /Width 1 /Height 1 /ColorSpace /DeviceGray", "\x80")},
         false, "Image 5 0 R cannot be drawn (it has no whole /BitsPerComponent); it is left out"},
        {"colour key of three", {PdfFixture::streamObject("/Subtype /Image /Width 1 /Height 1 /ColorSpace /DeviceGray "
                                                          "/BitsPerComponent 8 /Mask [1 2 3]", "\x80")},
         false, "Image 5 0 R cannot be drawn (its colour-key /Mask has 3 values where its colour space needs 1 or 2)"},
        {"SMaskInData 3", {PdfFixture::streamObject("/Subtype /Image /Width 1 /Height 1 /ColorSpace /DeviceGray "
                                                    "/BitsPerComponent 8 /SMaskInData 3", "\x80")},
         false, "Image 5 0 R cannot be drawn (its /SMaskInData is 3 (0, 1 or 2 is meant))"},
        {"decode of three", {PdfFixture::streamObject("/Subtype /Image /Width 1 /Height 1 /ColorSpace /DeviceGray "
                                                      "/BitsPerComponent 8 /Decode [0 1 0]", "\x80")},
         true, "Image 5 0 R: its /Decode has 3 values where its colour space needs 2; the default Decode is used"},
        {"DP dictionary for a second filter",
         {PdfFixture::streamObject("/Subtype /Image /Width 1 /Height 1 /ColorSpace /DeviceGray /BitsPerComponent 8 "
                                   "/Filter [/FlateDecode /DCTDecode] /DecodeParms << /Predictor 1 >>", "\x80")},
         false, "Image 5 0 R cannot be drawn (Requested a filter parameter dictionary other than the first"},
        {"a Matte of two for an RGB image",
         {PdfFixture::streamObject("/Subtype /Image /Width 8 /Height 8 /ColorSpace /DeviceRGB /BitsPerComponent 8 "
                                   "/SMask 6 0 R", rgb),
          PdfFixture::streamObject("/Subtype /Image /Width 8 /Height 8 /ColorSpace /DeviceGray /BitsPerComponent 8 "
                                   "/Matte [0.5 0.5]", std::string(64, '\x80'))},
         true, "Image 5 0 R: its soft mask's /Matte has 2 values where its colour space has 3; the /Matte is ignored"},
        {"a Matte over a mask of another size",
         {PdfFixture::streamObject("/Subtype /Image /Width 8 /Height 8 /ColorSpace /DeviceRGB /BitsPerComponent 8 "
                                   "/SMask 6 0 R", rgb),
          PdfFixture::streamObject("/Subtype /Image /Width 4 /Height 4 /ColorSpace /DeviceGray /BitsPerComponent 8 "
                                   "/Matte [0 0 0]", std::string(16, '\x80'))},
         true, "The soft mask's Matte is ignored: the mask is not the image's size"},
        {"a Matte that is no array",
         {PdfFixture::streamObject("/Subtype /Image /Width 8 /Height 8 /ColorSpace /DeviceRGB /BitsPerComponent 8 "
                                   "/SMask 6 0 R", rgb),
          PdfFixture::streamObject("/Subtype /Image /Width 8 /Height 8 /ColorSpace /DeviceGray /BitsPerComponent 8 "
                                   "/Matte 0", std::string(64, '\x80'))},
         true, "Image 5 0 R: its soft mask's /Matte is not an array; the /Matte is ignored"},
        {"a negative SMaskInData", {PdfFixture::streamObject("/Subtype /Image /Width 1 /Height 1 /ColorSpace /DeviceGray "
                                                    "/BitsPerComponent 8 /SMaskInData -1", "\x80")},
         false, "Image 5 0 R cannot be drawn (its /SMaskInData is -1 (0, 1 or 2 is meant))"},
        {"a real SMaskInData", {PdfFixture::streamObject("/Subtype /Image /Width 1 /Height 1 /ColorSpace /DeviceGray "
                                                    "/BitsPerComponent 8 /SMaskInData 1.0", "\x80")},
         false, "Image 5 0 R cannot be drawn (its /SMaskInData is not a whole number)"},
        {"a real Height", {PdfFixture::streamObject("/Subtype /Image /Width 1 /Height 2.5 /ColorSpace /DeviceGray "
                                                    "/BitsPerComponent 8", "\x80")},
         false, "Image 5 0 R cannot be drawn (its /Height is not a whole number)"},
        {"an image mask with a soft mask",
         {PdfFixture::streamObject("/Subtype /Image /Width 8 /Height 8 /ImageMask true /SMask 6 0 R", std::string(8, '\0')),
          PdfFixture::streamObject("/Subtype /Image /Width 8 /Height 8 /ColorSpace /DeviceGray /BitsPerComponent 8",
                                   std::string(64, '\x80'))},
         false, "Image 5 0 R cannot be drawn (it is an image mask and has a /SMask)"},
        {"a JBIG2Globals that is no stream",
         {PdfFixture::streamObject("/Subtype /Image /Width 1 /Height 1 /ColorSpace /DeviceGray /BitsPerComponent 1 "
                                   "/Filter /JBIG2Decode /DecodeParms << /JBIG2Globals 3 >>", "\x80")},
         false, "Image 5 0 R cannot be drawn (its /JBIG2Globals is not a stream)"},
        {"a DecodeParms element that is no dictionary",
         {PdfFixture::streamObject("/Subtype /Image /Width 1 /Height 1 /ColorSpace /DeviceGray /BitsPerComponent 8 "
                                   "/Filter /FlateDecode /DecodeParms [5]", "\x80")},
         false, "Image 5 0 R cannot be drawn (an element of its /DecodeParms is not a dictionary)"},
        {"an Indexed high value of 256",
         {PdfFixture::streamObject("/Subtype /Image /Width 8 /Height 8 /ColorSpace [/Indexed /DeviceRGB 256 6 0 R] "
                                   "/BitsPerComponent 8", std::string(64, '\xFF')),
          PdfFixture::streamObject("", lookup)},
         true, "Image 5 0 R: its Indexed colour space's high value is 256 where 255 is the most; 255 is used"},
        {"Flate data cut short inside an ASCII85 stage without its end",
         {PdfFixture::streamObject("/Subtype /Image /Width 64 /Height 64 /ColorSpace /DeviceRGB /BitsPerComponent 8 "
                                   "/Filter [/ASCII85Decode /FlateDecode]", cut)},
         true, "Image 5 0 R: its data fail in their ASCII85Decode filter; what decodes before the fault is painted"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PdfFixture f;
        f.content = "0 0 1 rg 0 0 10 10 re f q 50 0 0 50 20 20 cm /Im1 Do Q 1 0 0 rg 90 90 10 10 re f";
        f.xobjects = "/Im1 5 0 R";
        f.objects = c.objects;
        Warnings w;
        shared_ptr<IDOMFixedPage> p = page(f);
        ASSERT_TRUE(p);
        const std::vector<shared_ptr<IDOMPathNode>> nodes = paths(p);
        size_t images = 0;
        // Adds 1 for each fill that is an image brush. The /Matte cases expect 1 although their
        // fill is a masked brush, so a masked brush has to answer this cast as well.
        for (const shared_ptr<IDOMPathNode>& n : nodes)
            images += dynamic_cast<IDOMImageBrush*>(n->getFill().get()) != nullptr;
        // The two squares are expected in each case, so the count is 2 without the image and 3
        // with it. A count below 2 means that the damaged image took other content of the page
        // with it.
        EXPECT_EQ(nodes.size(), c.drawn ? 3u : 2u);
        EXPECT_EQ(images, c.drawn ? 1u : 0u);
        EXPECT_NE(w.all().find(c.warning), std::string::npos) << w.all();
    }
}

}  // namespace
}  // namespace KPL::test

namespace KPL::test {
namespace {

// Opened in binary mode so that no line ends are translated, which would shift the byte offsets a
// PDF relies on. A file that cannot be opened gives an empty string and no error here.
std::string readSuiteFile(const std::string& name) {
    std::ifstream in(std::string(ORVO_TESTFILES) + "/pdf-suite/" + name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST_F(PdfImageTest, SuiteImagesStayEncoded) {
    struct Case {
        const char* file;
        uint32_t page;
        std::vector<std::string> fills;  // in the dump, in order
    };
    const std::vector<Case> cases = {
        {"jpeg-two-images.pdf", 0, {"Image(JPEG", "Image(JPEG"}},
        {"icc-indexed-image.pdf", 0, {"Image(PDF(Flate 4-bit Indexed)"}},
        {"flate-rgb-smask.pdf", 1, {"Masked(PDF(Flate 8-bit DeviceGray)"}},
    };
    for (const Case& c : cases) {
        // Closes the job of the previous case before a new one begins. The last case's job is
        // still open when the loop ends.
        end();
        CTulnInstance::PdfInputSettings s;
        s.stream = dynamicCast<IRAInputStream>(memoryStream(readSuiteFile(c.file)));
        s.sourceId = 7;
        // The page number counts from 0 while the job's result is compared with a count, hence the
        // + 1: page 1 of flate-rgb-smask.pdf needs a result of at least 2. This test starts the
        // job itself and not through page(), so it also sets m_open by hand.
        ASSERT_GE(instance->beginPDFInputJob(nullptr, s), int32_t(c.page + 1)) << c.file;
        m_open = true;
        shared_ptr<IDOMFixedPage> p;
        std::string text;
        ASSERT_EQ(errorCodeOf([&] { p = instance->getPage(c.page); }, &text), 0) << c.file << text;
        const std::string d(dumpDOMTree(p.get()));
        size_t at = 0;
        for (const std::string& fill : c.fills) {
            // Each search starts where the last one ended. Stepping one character past the hit
            // keeps the same fill from being found twice, so the JPEG file must really have two
            // image fills and not one that matches both entries.
            at = d.find("fill=" + fill, at);
            ASSERT_NE(at, std::string::npos) << c.file << ": " << fill << "\n" << d;
            ++at;
        }
    }
}

}  // namespace
}  // namespace KPL::test

// Fill and stroke colours in PDF colour spaces.
namespace KPL::test {
namespace {

// A path painted with something other than a solid colour leaves the defaults: type -1, no
// components and null pointers. profile is set for ICC based spaces alone.
struct Paint {
    int32_t type = -1;
    std::vector<float> components;
    shared_ptr<IDOMSolidColorBrush> brush;
    shared_ptr<IDOMICCProfile> profile;
};

// The solid brushes of the page's paths, in paint order (fill, or stroke when
// the path has no fill).
std::vector<Paint> paints(const shared_ptr<IDOMFixedPage>& page) {
    // Returns one entry per path, including paths whose brush is not a solid colour. Indexes
    // therefore follow the painting operators of the content stream, and an image or a pattern
    // takes up a place in the list.
    std::vector<Paint> out;
    std::vector<shared_ptr<IDOMNode>> pending{page};
    std::vector<shared_ptr<IDOMPathNode>> nodes;
    while (!pending.empty()) {
        shared_ptr<IDOMNode> n = pending.back();
        pending.pop_back();
        if (auto path = dynamicCast<IDOMPathNode>(n)) nodes.push_back(path);
        std::vector<shared_ptr<IDOMNode>> children;
        for (shared_ptr<IDOMNode> c = n->getFirstChild(); c; c = c->getNextSibling()) children.push_back(c);
        // The children are pushed in reverse so that the first one is popped first. For children A
        // and B the stack receives B and then A, and A is visited next; this is the opposite of
        // paths().
        pending.insert(pending.end(), children.rbegin(), children.rend());
    }
    for (const shared_ptr<IDOMPathNode>& node : nodes) {
        shared_ptr<IDOMBrush> b = node->getFill();
        // The stroke is looked at just for a path without a fill, so a path that has both reports
        // its fill colour.
        if (!b) b = node->getStroke();
        Paint p;
        p.brush = dynamicCast<IDOMSolidColorBrush>(b);
        if (p.brush) {
            shared_ptr<IDOMColor> c = p.brush->getColor();
            shared_ptr<IDOMColorSpace> s = c->getColorSpace();
            p.type = s->getColorSpaceType();
            for (uint32_t i = 0; i < s->getNumComponents(); ++i) p.components.push_back(c->getComponent(uint8_t(i)));
            if (auto icc = dynamicCast<IDOMColorSpaceICCBased>(s)) p.profile = icc->getProfile();
        }
        out.push_back(p);
    }
    return out;
}

const char kCalRGB[] = "[/CalRGB << /WhitePoint [0.9505 1 1.089] /Gamma [2.2 2.2 2.2] >>]";

TEST_F(PdfImageTest, ImageSpacesTakeTheDefaultSpacesOfTheirFamily) {
    // The space of the image (5) and of its soft mask (6) under the page's default spaces.
    struct Case {
        const char* name;
        std::string defaults;
        std::string space;
        int32_t type;      // the image's space
        int32_t base;      // its base or alternate, -1 none
        int32_t maskType;  // the soft mask's
    };
    const std::string cal = std::string("/DefaultRGB ") + kCalRGB + " /DefaultGray [/CalGray << /WhitePoint [0.9505 1 1.089] >>]";
    // In the first two cases the image's RGB, used directly or as an Indexed base, turns into the
    // ICC based form of /DefaultRGB, while the soft mask stays DeviceGray although a /DefaultGray
    // is given. In the third, /DefaultRGB is a one-component CalGray; it cannot stand for three
    // components, so the base remains DeviceRGB.
    const std::vector<Case> cases = {
        {"a device space", cal, "/DeviceRGB", eDOMColorSpaceICCBased, -1, eDOMColorSpaceDeviceGray},
        {"an Indexed base", cal, "[/Indexed /DeviceRGB 1 <FF000000FF00>]", eDOMColorSpaceIndexed,
         eDOMColorSpaceICCBased, eDOMColorSpaceDeviceGray},
        {"a default of another family", std::string("/DefaultRGB [/CalGray << /WhitePoint [0.9505 1 1.089] >>]"),
         "[/Indexed /DeviceRGB 1 <FF000000FF00>]", eDOMColorSpaceIndexed, eDOMColorSpaceDeviceRGB,
         eDOMColorSpaceDeviceGray},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PdfFixture f;
        f.content = "10 0 0 10 0 0 cm /Im1 Do";
        f.xobjects = "/Im1 5 0 R";
        f.resources = "/ColorSpace << " + c.defaults + " >>";
        // The 12 bytes fit 2 x 2 RGB pixels. The Indexed cases need just 4 of them, and the value
        // 1 is also the highest index their tables allow.
        f.objects = {PdfFixture::streamObject("/Subtype /Image /Width 2 /Height 2 /BitsPerComponent 8 /SMask 6 0 R "
                                              "/ColorSpace " + c.space, std::string(12, '\x01')),
                     PdfFixture::streamObject("/Subtype /Image /Width 2 /Height 2 /ColorSpace /DeviceGray "
                                              "/BitsPerComponent 8", std::string(4, '\x80')),
                     PdfFixture::streamObject("/FunctionType 2 /Domain [0 1] /C0 [1] /C1 [0] /N 1", "")};
        // The tint transform as a dictionary, not a stream.
        f.objects[2] = "<< /FunctionType 2 /Domain [0 1] /C0 [1] /C1 [0] /N 1 >>";
        shared_ptr<IDOMFixedPage> p = page(f);
        ASSERT_TRUE(p);
        const std::vector<shared_ptr<IDOMPathNode>> nodes = paths(p);
        ASSERT_EQ(nodes.size(), 1u);
        auto* masked = dynamic_cast<IDOMMaskedBrush*>(nodes[0]->getFill().get());
        ASSERT_TRUE(masked);
        auto* paint = dynamic_cast<IDOMImageBrush*>(masked->getSubBrush().get());
        ASSERT_TRUE(paint);
        auto image = dynamicCast<IDOMPDFImage>(paint->getImage());
        auto mask = dynamicCast<IDOMPDFImage>(masked->getImage());
        ASSERT_TRUE(image && mask);
        const shared_ptr<IDOMColorSpace> space = image->getColorSpace();
        EXPECT_EQ(space->getColorSpaceType(), c.type);
        shared_ptr<IDOMColorSpace> base;
        // base stays null for a space that is not Indexed, which the comparison below turns into
        // the -1 written in the cases.
        if (auto* i = dynamic_cast<IDOMColorSpaceIndexed*>(space.get())) base = i->getBaseSpace();
        EXPECT_EQ(base ? base->getColorSpaceType() : -1, c.base);
        EXPECT_EQ(mask->getColorSpace()->getColorSpaceType(), c.maskType);
        end();
    }
}

TEST_F(PdfImageTest, FillSpacesReachTheDomAsTheFileWritesThem) {
    struct Case {
        const char* name;
        std::string spaces;  // the page's /ColorSpace entries; object 5 is an sRGB profile
        std::string content;
        int32_t type;
        std::vector<float> components;
    };
    // The colour operators differ on purpose: cs and sc select a named space, while rg and g use a
    // device space that a /DefaultRGB or /DefaultGray entry may replace. Objects 5 and 6 hold the
    // same profile, and 6 also names an alternate. The last case sets a space but no colour and
    // must get the space's initial value, zero in each component.
    const std::vector<Case> cases = {
        {"ICCBased", "/CS0 [/ICCBased 5 0 R]", "/CS0 cs 1 0.5 0 sc", eDOMColorSpaceICCBased, {1, 0.5f, 0}},
        {"ICCBased stroke", "/CS0 [/ICCBased 5 0 R]", "/CS0 CS 0 0 1 SC", eDOMColorSpaceICCBased, {0, 0, 1}},
        {"CalRGB", std::string("/CS0 ") + kCalRGB, "/CS0 cs 0.2 0.4 0.6 sc", eDOMColorSpaceICCBased, {0.2f, 0.4f, 0.6f}},
        {"CalGray", "/CS0 [/CalGray << /WhitePoint [0.9505 1 1.089] /Gamma 2.2 >>]", "/CS0 cs 0.5 sc",
         eDOMColorSpaceICCBased, {0.5f}},
        // Lab values go to the DOM as they are, outside 0 to 1.
        {"Lab", "/CS0 [/Lab << /WhitePoint [0.9642 1 0.8249] /Range [-128 127 -128 127] >>]", "/CS0 cs 50 20 -30 sc",
         eDOMColorSpaceLab, {50, 20, -30}},
        {"DefaultRGB ICCBased", "/DefaultRGB [/ICCBased 5 0 R]", "1 0 0 rg", eDOMColorSpaceICCBased, {1, 0, 0}},
        // The default's alternate names the family it replaces.
        {"DefaultRGB ICCBased over DeviceRGB", "/DefaultRGB [/ICCBased 6 0 R]", "1 0 0 rg", eDOMColorSpaceICCBased,
         {1, 0, 0}},
        {"DefaultGray CalGray", "/DefaultGray [/CalGray << /WhitePoint [0.9505 1 1.089] >>]", "0.25 g",
         eDOMColorSpaceICCBased, {0.25f}},
        // A default that does not fit its family is not used.
        {"DefaultRGB CalGray", "/DefaultRGB [/CalGray << /WhitePoint [0.9505 1 1.089] >>]", "1 0 0 rg",
         eDOMColorSpaceDeviceRGB, {1, 0, 0}},
        {"initial ICC colour", "/CS0 [/ICCBased 5 0 R]", "/CS0 cs", eDOMColorSpaceICCBased, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        PdfFixture f;
        // The page fills a rectangle and then strokes a line after the colour is set, so there are
        // two paints in each case. The colour under test reaches one of them, and the other is
        // left at its default.
        f.content = c.content + " 0 0 10 10 re f 0 0 m 10 10 l S";
        f.resources = "/ColorSpace << " + c.spaces + " >>";
        f.objects = {PdfFixture::streamObject("/N 3", srgbProfile()),
                     PdfFixture::streamObject("/N 3 /Alternate /DeviceRGB", srgbProfile())};
        shared_ptr<IDOMFixedPage> p = page(f);
        ASSERT_TRUE(p) << c.name;
        const std::vector<Paint> all = paints(p);
        ASSERT_EQ(all.size(), 2u) << c.name;
        // The case's name decides which paint is checked: it must contain "stroke" in lower case
        // for the line, the second paint, to be looked at. A new case for a stroke colour needs
        // that word in its name.
        const bool stroke = std::string(c.name).find("stroke") != std::string::npos;
        const Paint& got = all[stroke ? 1 : 0];
        EXPECT_EQ(got.type, c.type) << c.name;
        EXPECT_EQ(got.components, c.components) << c.name;
        if (c.type == eDOMColorSpaceICCBased) { EXPECT_TRUE(got.profile) << c.name; }
        end();
    }
}

TEST_F(PdfImageTest, OneIccStreamIsOneProfileForFillsStrokesAndImages) {
    PdfFixture f;
    // Five paths: a fill, a stroke, a fill through /CS1, a fill in the first colour again, and the
    // image. /CS1 is another array over the same stream, with one more element, so sharing has to
    // go by the stream and not by the array or its name.
    f.content = "/CS0 cs 1 0 0 sc 0 0 10 10 re f /CS0 CS 0 1 0 SC 0 0 m 10 10 l S "
                "/CS1 cs 0 0 1 sc 0 0 5 5 re f /CS0 cs 1 0 0 sc 0 0 2 2 re f 10 0 0 10 0 0 cm /Im1 Do";
    f.resources = "/ColorSpace << /CS0 [/ICCBased 5 0 R] /CS1 [/ICCBased 5 0 R /Unused] >>";
    f.xobjects = "/Im1 6 0 R";
    f.objects = {PdfFixture::streamObject("/N 3", srgbProfile()),
                 PdfFixture::streamObject("/Subtype /Image /Width 1 /Height 1 /BitsPerComponent 8 "
                                          "/ColorSpace [/ICCBased 5 0 R]",
                                          std::string(3, '\x80'))};
    shared_ptr<IDOMFixedPage> p = page(f);
    ASSERT_TRUE(p);
    const std::vector<Paint> all = paints(p);
    ASSERT_EQ(all.size(), 5u);
    ASSERT_TRUE(all[0].profile);
    // The loop stops at 4 because the fifth entry is the image, whose brush is not a solid colour
    // and has no profile here. The image's space is checked on its own below. Pointers are
    // compared, so equal profiles held in separate objects would not pass.
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(all[i].profile, all[0].profile) << i;
    // The same colour again is the same brush.
    EXPECT_EQ(all[3].brush, all[0].brush);
    EXPECT_NE(all[2].brush, all[0].brush);
    shared_ptr<IDOMPDFImage> image;
    for (const shared_ptr<IDOMPathNode>& node : paths(p))
        if (!image) image = dynamicCast<IDOMPDFImage>(imageOf(node));
    ASSERT_TRUE(image);
    auto icc = dynamicCast<IDOMColorSpaceICCBased>(image->getColorSpace());
    ASSERT_TRUE(icc);
    EXPECT_EQ(icc->getProfile(), all[0].profile);
}

TEST_F(PdfImageTest, AColourLeavingAnIccSpaceLeavesItsProfile) {
    struct Case {
        const char* name;
        std::string content;
        std::vector<int32_t> types;
        bool sameBrush;
    };
    // The Lab pair shows why brushes must be matched on the values as written: 50 20 -30 and 50 20
    // -40 would both become 1 1 0 if limited to 0 to 1, and the second path would get the first
    // one's brush. In the last case the gray set after q must not outlive Q, which brings the ICC
    // colour back for the second path.
    const std::vector<Case> cases = {
        // The same values in the device space are another colour.
        {"ICC then device", "/CS0 cs 1 0 0 sc 0 0 9 9 re f 1 0 0 rg 0 0 8 8 re f",
         {eDOMColorSpaceICCBased, eDOMColorSpaceDeviceRGB}, false},
        {"device then ICC", "1 0 0 rg 0 0 9 9 re f /CS0 cs 1 0 0 sc 0 0 8 8 re f",
         {eDOMColorSpaceDeviceRGB, eDOMColorSpaceICCBased}, false},
        {"CalRGB then device", "/CS1 cs 0 0 0 sc 0 0 9 9 re f 0 g 0 0 8 8 re f",
         {eDOMColorSpaceICCBased, eDOMColorSpaceDeviceGray}, false},
        // Lab colours that differ only outside the device range.
        {"two Lab colours", "/CS2 cs 50 20 -30 sc 0 0 9 9 re f 50 20 -40 sc 0 0 8 8 re f",
         {eDOMColorSpaceLab, eDOMColorSpaceLab}, false},
        {"ICC under q and Q", "/CS0 cs 1 0 0 sc q 0 g 0 0 9 9 re f Q 0 0 8 8 re f",
         {eDOMColorSpaceDeviceGray, eDOMColorSpaceICCBased}, false},
    };
    for (const Case& c : cases) {
        PdfFixture f;
        f.content = c.content;
        f.resources = std::string("/ColorSpace << /CS0 [/ICCBased 5 0 R] /CS1 ") + kCalRGB +
                      " /CS2 [/Lab << /WhitePoint [0.9642 1 0.8249] >>] >>";
        f.objects = {PdfFixture::streamObject("/N 3", srgbProfile())};
        shared_ptr<IDOMFixedPage> p = page(f);
        ASSERT_TRUE(p) << c.name;
        const std::vector<Paint> all = paints(p);
        ASSERT_EQ(all.size(), 2u) << c.name;
        EXPECT_EQ(all[0].type, c.types[0]) << c.name;
        EXPECT_EQ(all[1].type, c.types[1]) << c.name;
        EXPECT_EQ(all[0].brush == all[1].brush, c.sameBrush) << c.name;
        end();
    }
}

// The space a special space is built over: the base of an Indexed space,
// the alternate of a Separation or DeviceN space.
shared_ptr<IDOMColorSpace> innerSpace(const shared_ptr<IDOMColorSpace>& s) {
    // The DOM holds a Separation as a DeviceN space, so the second cast serves both. For other
    // spaces the result is null, which ends a walk inward.
    if (auto i = dynamicCast<IDOMColorSpaceIndexed>(s)) return i->getBaseSpace();
    if (auto n = dynamicCast<IDOMColorSpaceDeviceN>(s)) return n->getAlternateSpace();
    return nullptr;
}

TEST_F(PdfImageTest, SpacesOverIccStreamsKeepTheirProfiles) {
    // Object 5 is an sRGB profile, 6 a tint transform, 7 a two-tint one.
    struct Case {
        const char* name;
        std::string space, content;
        std::vector<int32_t> types;  // the space, then the spaces it is built over
        std::vector<float> components;
    };
    const std::vector<Case> cases = {
        {"Indexed", "[/Indexed [/ICCBased 5 0 R] 1 <ff000000ff00>]", "1 sc",
         {eDOMColorSpaceIndexed, eDOMColorSpaceICCBased}, {1}},
        {"Separation", "[/Separation /Spot [/ICCBased 5 0 R] 6 0 R]", "0.5 sc",
         {eDOMColorSpaceDeviceN, eDOMColorSpaceICCBased}, {0.5f}},
        {"DeviceN", "[/DeviceN [/A /B] [/ICCBased 5 0 R] 7 0 R]", "0.5 1 sc",
         {eDOMColorSpaceDeviceN, eDOMColorSpaceICCBased}, {0.5f, 1}},
        {"Indexed over Separation", "[/Indexed [/Separation /Spot [/ICCBased 5 0 R] 6 0 R] 1 <00ff>]", "1 sc",
         {eDOMColorSpaceIndexed, eDOMColorSpaceDeviceN, eDOMColorSpaceICCBased}, {1}},
    };
    for (const Case& c : cases) {
        PdfFixture f;
        // A plain fill on the same stream first: one profile for both.
        f.content = "/P cs 1 0 0 sc 0 0 10 10 re f /C cs " + c.content + " 0 0 5 5 re f 0 g 0 0 2 2 re f";
        f.resources = "/ColorSpace << /P [/ICCBased 5 0 R] /C " + c.space + " >>";
        // Object 5 is three-component, so the transforms into it give three values. The type 2
        // function has three numbers in /C0 and /C1, and the type 4 one drops its two inputs and
        // pushes three zeros to match its three output ranges.
        f.objects = {PdfFixture::streamObject("/N 3", srgbProfile()),
                     "<< /FunctionType 2 /Domain [0 1] /C0 [1 1 1] /C1 [1 0 0] /N 1 >>",
                     PdfFixture::streamObject("/FunctionType 4 /Domain [0 1 0 1] /Range [0 1 0 1 0 1]",
                                              "{ pop pop 0 0 0 }")};
        shared_ptr<IDOMFixedPage> p = page(f);
        ASSERT_TRUE(p) << c.name;
        const std::vector<Paint> all = paints(p);
        ASSERT_EQ(all.size(), 3u) << c.name;
        ASSERT_TRUE(all[0].profile) << c.name;
        EXPECT_EQ(all[1].components, c.components) << c.name;
        shared_ptr<IDOMColorSpace> s = all[1].brush->getColor()->getColorSpace();
        // Follows the nesting one step per listed type; for the last case that is Indexed,
        // DeviceN, ICCBased. The step inward is skipped after the last type, so s is left on the
        // innermost space, and the code after the loop compares that space's profile with the one
        // of the plain fill.
        for (size_t i = 0; i < c.types.size(); ++i) {
            ASSERT_TRUE(s) << c.name << " " << i;
            EXPECT_EQ(s->getColorSpaceType(), c.types[i]) << c.name << " " << i;
            if (i + 1 < c.types.size()) s = innerSpace(s);
        }
        auto icc = dynamicCast<IDOMColorSpaceICCBased>(s);
        ASSERT_TRUE(icc) << c.name;
        EXPECT_EQ(icc->getProfile(), all[0].profile) << c.name;
        // The colour after it is in the device space again.
        EXPECT_EQ(all[2].type, eDOMColorSpaceDeviceGray) << c.name;
        end();
    }
}

TEST_F(PdfImageTest, AnUncolouredPatternOverAnIccStreamTakesItsProfile) {
    PdfFixture f;
    f.content = "/P cs 1 0 0 sc 0 0 10 10 re f /U cs 0 0 1 /T scn 0 0 5 5 re f";
    // /U is a Pattern space with an underlying ICC based space on the same stream as /P. The tile
    // has /PaintType 2 and sets no colour itself; its colour comes from the numbers given to scn
    // before the pattern's name.
    f.resources = "/ColorSpace << /P [/ICCBased 5 0 R] /U [/Pattern [/ICCBased 5 0 R]] >> /Pattern << /T 6 0 R >>";
    f.objects = {PdfFixture::streamObject("/N 3", srgbProfile()),
                 PdfFixture::streamObject("/PatternType 1 /PaintType 2 /TilingType 1 /BBox [0 0 4 4] /XStep 4 "
                                          "/YStep 4 /Resources << >>",
                                          "0 0 2 2 re f")};
    shared_ptr<IDOMFixedPage> p = page(f);
    ASSERT_TRUE(p);
    const std::vector<Paint> all = paints(p);
    ASSERT_EQ(all.size(), 2u);
    ASSERT_TRUE(all[0].profile);
    shared_ptr<IDOMTilingPatternBrush> tiling;
    // The second entry of paints() has no solid brush, since a pattern paints that path. The
    // tiling brush is therefore looked for among the fills; the page has one, so the reversed
    // order of paths() makes no difference.
    for (const shared_ptr<IDOMPathNode>& node : paths(p))
        if (auto t = dynamicCast<IDOMTilingPatternBrush>(node->getFill())) tiling = t;
    ASSERT_TRUE(tiling);
    ASSERT_TRUE(tiling->getPatternColor());
    auto icc = dynamicCast<IDOMColorSpaceICCBased>(tiling->getPatternColor()->getColorSpace());
    ASSERT_TRUE(icc);
    EXPECT_EQ(icc->getProfile(), all[0].profile);
    // The operands were 0 0 1, so the third component shows that the colour's values arrived along
    // with its space.
    EXPECT_EQ(tiling->getPatternColor()->getComponent(2), 1.0f);
}

TEST_F(PdfImageTest, AnIccSpaceTheDeviceCannotUsePaintsInItsAlternate) {
    struct Case {
        const char* name;
        std::string profileEntries, profile;
        int32_t type;
    };
    // None of the three profiles can be read. Without an alternate, /N 3 leads to DeviceRGB. An
    // /Alternate is used when its size agrees with /N, as DeviceGray does for /N 1; DeviceCMYK has
    // four components against an /N of 3 and is passed over.
    const std::vector<Case> cases = {
        {"broken profile", "/N 3", "not a profile", eDOMColorSpaceDeviceRGB},
        {"broken profile with alternate", "/N 1 /Alternate /DeviceGray", "not a profile", eDOMColorSpaceDeviceGray},
        // An alternate of another size gives way to the device space of /N.
        {"alternate of the wrong size", "/N 3 /Alternate /DeviceCMYK", "not a profile", eDOMColorSpaceDeviceRGB},
    };
    for (const Case& c : cases) {
        PdfFixture f;
        // The number of operands for sc is derived from the expected type: one for DeviceGray,
        // three otherwise. A case that expects another space with a different number of components
        // needs this line changed.
        const int n = c.type == eDOMColorSpaceDeviceGray ? 1 : 3;
        f.content = std::string("/CS0 cs ") + (n == 1 ? "0.5" : "0.5 0.5 0.5") + " sc 0 0 10 10 re f";
        f.resources = "/ColorSpace << /CS0 [/ICCBased 5 0 R] >>";
        f.objects = {PdfFixture::streamObject(c.profileEntries, c.profile)};
        shared_ptr<IDOMFixedPage> p = page(f);
        ASSERT_TRUE(p) << c.name;
        const std::vector<Paint> all = paints(p);
        ASSERT_EQ(all.size(), 1u) << c.name;
        EXPECT_EQ(all[0].type, c.type) << c.name;
        end();
    }
}

}  // namespace
}  // namespace KPL::test

namespace KPL::test {
namespace {

TEST_F(PdfImageTest, DeviceNAttributesComeFromTheFilesObjects) {
    // Tint transforms, the colorants' own spaces, the process space and dot
    // gains given as streams and references.
    PdfFixture f;
    f.content = "/S cs 0.5 0.2 scn 0 0 10 10 re f";
    f.resources = "/ColorSpace << /S [/DeviceN [/Spot /Cyan] /DeviceCMYK 5 0 R 6 0 R] >>";
    // These are objects 5 to 10: the tint transform, the attributes, the Spot separation, the
    // profile, the dot gain and Spot's own tint transform. The first leaves both tints on the
    // stack and pushes two zeros, so tints of 0.5 and 0.2 give the CMYK values 0.5 0.2 0 0. The
    // attributes refer onward to 7, 8 and 9, and the separation to 8 and 10, so references are
    // followed two levels down.
    f.objects = {
        PdfFixture::streamObject("/FunctionType 4 /Domain [0 1 0 1] /Range [0 1 0 1 0 1 0 1]", "{ 0 0 }"),
        "<< /Subtype /NChannel /Colorants << /Spot 7 0 R >> /Process << /ColorSpace [/ICCBased 8 0 R] "
        "/Components [/Cyan /Magenta /Yellow] >> /MixingHints << /Solidities << /Spot 0.25 >> "
        "/DotGain << /Spot 9 0 R >> /PrintingOrder [/Cyan /Spot] >> >>",
        "[/Separation /Spot [/ICCBased 8 0 R] 10 0 R]",
        PdfFixture::streamObject("/N 3", srgbProfile()),
        PdfFixture::streamObject("/FunctionType 4 /Domain [0 1] /Range [0 1]", "{ dup mul }"),
        PdfFixture::streamObject("/FunctionType 4 /Domain [0 1] /Range [0 1 0 1 0 1]", "{ dup dup }"),
    };
    shared_ptr<IDOMFixedPage> p = page(f);
    ASSERT_TRUE(p);
    const std::vector<Paint> all = paints(p);
    ASSERT_EQ(all.size(), 1u);
    ASSERT_EQ(all[0].type, eDOMColorSpaceDeviceN);
    EXPECT_EQ(all[0].components, (std::vector<float>{0.5f, 0.2f}));
    auto n = dynamicCast<IDOMColorSpaceDeviceN>(all[0].brush->getColor()->getColorSpace());
    ASSERT_TRUE(n);
    EXPECT_TRUE(n->isNChannel());
    EXPECT_TRUE(n->getTintTransform());
    ASSERT_TRUE(n->getProcessColorSpace());
    EXPECT_EQ(n->getProcessColorSpace()->getColorSpaceType(), eDOMColorSpaceICCBased);
    EXPECT_EQ(n->getProcessComponentNames().size(), 3u);
    EXPECT_EQ(n->getPrintingOrder().size(), 2u);
    // Colorants are numbered as in the /DeviceN names array, so 0 is Spot and 1 is Cyan. Spot has
    // entries in /Colorants, /Solidities and /DotGain, and each must reach the DOM colorant.
    shared_ptr<IDOMDeviceNColorant> spot = n->getColorant(0);
    ASSERT_TRUE(spot);
    float solidity = 0;
    EXPECT_TRUE(spot->getSolidity(solidity));
    EXPECT_EQ(solidity, 0.25f);
    EXPECT_TRUE(spot->getDotGain());
    ASSERT_TRUE(spot->getAlternateSpace());
    EXPECT_EQ(spot->getAlternateSpace()->getColorSpaceType(), eDOMColorSpaceICCBased);
    EXPECT_TRUE(spot->getTintTransform());
    // Cyan has no entry in /Colorants. Its colorant object must still exist, since it is used
    // without a check, but it has no alternate space.
    EXPECT_FALSE(n->getColorant(1)->getAlternateSpace());
}

// The document's optional content: groups 7 and 9.
class CImageGroups : public orvotest::CQueryOnlyOptionalContent {
public:
    // The group counts as visible, so content is not dropped for being hidden, whatever group it
    // belongs to.
    bool isGroupVisible(const TulnOrvo::PDFReferenceId&, uint32_t) const override { return true; }
    bool isGroupIgnored(const TulnOrvo::PDFReferenceId&, uint32_t) const override { return false; }
    // Both the generation and the number must match, so just the references 7 0 R and 9 0 R name a
    // group. Object 5, the image, or object 8, its alternate, is not one.
    bool hasGroup(const TulnOrvo::PDFReferenceId& g) const override {
        return g.generation == 0 && (g.objectNumber == 7 || g.objectNumber == 9);
    }
    KPL::CKPLVector<TulnOrvo::PDFReferenceId> getGroupIds() const override { return {}; }
};

TEST_F(PdfImageTest, AnImagesOwnOptionalContentTravelsWithItsBrush) {
    // The job receives the bare pointer, so this shared pointer has to be declared outside the
    // loop and live until the last job has ended.
    shared_ptr<CImageGroups> groups = makeObject<CImageGroups>();
    optionalContent = groups.get();
    // The image (object 5, /OC 7) stays encoded and carries its membership;
    // its alternate (8) carries its own (9). Without a membership an image
    // and an alternate carry none.
    struct Case {
        const char* name;
        std::string entries;
        int32_t own;                 // the group of the brush's membership, 0 none
        std::vector<int32_t> others;  // those of its alternates
    };
    const std::vector<Case> cases = {
        {"own", "/OC 7 0 R", 7, {}},
        {"own and an alternate's", "/OC 7 0 R /Alternates [<< /Image 8 0 R /OC 9 0 R >>]", 7, {9}},
        {"an alternate's only", "/Alternates [<< /Image 8 0 R /OC 9 0 R >> << /Image 8 0 R >>]", 0, {9, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PdfFixture f;
        f.content = "10 0 0 10 0 0 cm /Im1 Do";
        f.xobjects = "/Im1 5 0 R";
        // The empty dictionary is object 6 and just holds the place, so that the groups become 7
        // and 9 and the alternate image 8, the numbers that the cases and CImageGroups::hasGroup
        // use.
        f.objects = {PdfFixture::streamObject("/Subtype /Image /Width 2 /Height 2 /ColorSpace /DeviceRGB "
                                              "/BitsPerComponent 8 " + c.entries,
                                              kRgb2x2),
                     "<< >>", "<< /Type /OCG /Name (Screen) >>",
                     PdfFixture::streamObject("/Subtype /Image /Width 1 /Height 1 /ColorSpace /DeviceGray "
                                              "/BitsPerComponent 8",
                                              "\x80"),
                     "<< /Type /OCG /Name (Paper) >>"};
        shared_ptr<IDOMFixedPage> p = page(f);
        ASSERT_TRUE(p);
        const std::vector<shared_ptr<IDOMPathNode>> nodes = paths(p);
        ASSERT_EQ(nodes.size(), 1u);
        auto brush = dynamicCast<IDOMImageBrush>(nodes[0]->getFill());
        ASSERT_TRUE(brush);
        EXPECT_TRUE(dynamicCast<IDOMPDFImage>(brush->getImage()));
        // Reduces a membership to one number: 0 without one, the group's object number when it
        // names exactly one group, and -2 when it names several or the reference has no identity.
        // No case expects -2, so such a result shows up as a failure.
        auto groupOf = [](const shared_ptr<TulnOrvo::IOptionalContentDetails>& d) {
            if (!d) return 0;
            const auto groups = d->getGroupReferences();
            TulnOrvo::PDFFarReferenceId identity;
            if (groups.size() != 1 || !TulnOrvo::groupReferenceIdentity(groups[0], identity)) return -2;
            return identity.objectNumber;
        };
        EXPECT_EQ(groupOf(brush->getOptionalContentDetails()), c.own);
        const CKPLVector<shared_ptr<IDOMPDFAlternateImage>> alternates = brush->getAlternates();
        ASSERT_EQ(alternates.size(), c.others.size());
        for (size_t i = 0; i < c.others.size(); ++i) EXPECT_EQ(groupOf(alternates[i]->getOptionalContentDetails()), c.others[i]);
        // No group of marked content wraps the image.
        EXPECT_EQ(dump(f).find("optional-content"), std::string::npos);
        end();
    }
    // The job ends while the groups it was handed live.
    end();
}

TEST_F(PdfImageTest, ThePassThroughTakesTheMatteOut) {
    // Samples premultiplied with white over the mask 80 FF come out as the
    // reader's matte pass gives them (DomDvImages.TheReadersMattePassTakesTheMatteOutOfTheImage).
    PdfFixture f;
    f.content = "10 0 0 10 0 0 cm /Im1 Do";
    f.xobjects = "/Im1 5 0 R";
    f.objects = {PdfFixture::streamObject("/Subtype /Image /Width 2 /Height 1 /ColorSpace /DeviceRGB "
                                          "/BitsPerComponent 8 /SMask 6 0 R",
                                          std::string("\xC0\x80\xA0\xFF\xFF\xFF", 6)),
                 PdfFixture::streamObject("/Subtype /Image /Width 2 /Height 1 /ColorSpace /DeviceGray "
                                          "/BitsPerComponent 8 /Matte [1 1 1]",
                                          std::string("\x80\xFF", 2))};
    shared_ptr<IDOMFixedPage> p = page(f);
    ASSERT_TRUE(p);
    const std::vector<shared_ptr<IDOMPathNode>> nodes = paths(p);
    ASSERT_EQ(nodes.size(), 1u);
    auto* masked = dynamic_cast<IDOMMaskedBrush*>(nodes[0]->getFill().get());
    ASSERT_TRUE(masked);
    auto* paint = dynamic_cast<IDOMImageBrush*>(masked->getSubBrush().get());
    ASSERT_TRUE(paint);
    // The filtered image is read through the same frame interface as a plain one. The matte is
    // undone on the way, so the frame gives colours that are no longer blended with it.
    shared_ptr<IImageFrame> frame = paint->getImage()->getImageFrame(root.get());
    ASSERT_TRUE(frame);
    std::vector<uint8_t> row(frame->getRawBytesPerRow());
    frame->readScanLine(row.data(), row.size());
    // With a white matte the colour is 255 + (c - 255) x 255 / mask. The first pixel's mask is 80,
    // or 128, so C0 (192) gives 255 - 63 x 255 / 128, about 130; 80 gives about 2 and A0 about 66.
    // The second pixel's mask is FF, which leaves its values as they are. A difference of 1 is
    // allowed for rounding.
    const std::vector<uint8_t> expected = {130, 2, 66, 0xFF, 0xFF, 0xFF};
    ASSERT_EQ(row.size(), expected.size());
    for (size_t i = 0; i < row.size(); ++i) EXPECT_NEAR(row[i], expected[i], 1) << i;
}

TEST_F(PdfImageTest, CalibratedSpacesGiveTheTopLevelSpaceWhereverTheyStand) {
    // Each calibrated space is painted at the top level (/T) and at one of
    // the places a space stands; the space found there is the top level's.
    struct Space {
        const char* name;
        std::string space, components;
        int32_t type;
    };
    const std::vector<Space> spaces = {
        {"CalGray", "[/CalGray << /WhitePoint [0.9505 1 1.089] /Gamma 1.8 >>]", "0.5", eDOMColorSpaceICCBased},
        {"CalRGB",
         "[/CalRGB << /WhitePoint [0.9505 1 1.089] /Gamma [2.2 2.2 2.2] "
         "/Matrix [0.4124 0.2126 0.0193 0.3576 0.7152 0.1192 0.1805 0.0722 0.9505] >>]",
         "0.2 0.4 0.6", eDOMColorSpaceICCBased},
        {"Lab", "[/Lab << /WhitePoint [0.9642 1 0.8249] /Range [-128 127 -100 90] >>]", "50 20 -30", eDOMColorSpaceLab},
    };
    struct Place {
        const char* name;
        std::string space;  // $ for the calibrated space
        std::string colour;
    };
    // The $ stands for the calibrated space's text and occurs once in each entry, since just the
    // first one is replaced. A # at the start of the colour stands for that space's own
    // components, which the uncoloured pattern needs before its name; the other places take tints
    // or an index, whatever the calibrated space is.
    const std::vector<Place> places = {
        {"Indexed base", "[/Indexed $ 1 <000000000000404040404040>]", "1 sc"},
        {"Separation alternate", "[/Separation /Spot $ 6 0 R]", "0.5 sc"},
        {"DeviceN alternate", "[/DeviceN [/A /B] $ 7 0 R]", "0.5 1 sc"},
        {"DeviceN colorant", "[/DeviceN [/A] /DeviceGray 8 0 R << /Colorants << /A [/Separation /A $ 6 0 R] >> >>]",
         "0.5 sc"},
        {"Pattern underlying space", "[/Pattern $]", "# /P scn"},
    };
    // Finds the calibrated space inside the second path's paint. For a pattern it is the space of
    // the pattern's colour, and for the other places the base or alternate that innerSpace()
    // gives. A null result means that the space was not where it was written, and the caller's
    // assertion stops the test.
    auto placed = [](const shared_ptr<IDOMPathNode>& node, const char* place) -> shared_ptr<IDOMColorSpace> {
        if (auto tiling = dynamicCast<IDOMTilingPatternBrush>(node->getFill()))
            return tiling->getPatternColor() ? tiling->getPatternColor()->getColorSpace() : nullptr;
        auto brush = dynamicCast<IDOMSolidColorBrush>(node->getFill());
        if (!brush) return nullptr;
        shared_ptr<IDOMColorSpace> s = brush->getColor()->getColorSpace();
        // This place has to be told apart by name: its DeviceN space has DeviceGray as its
        // alternate, so innerSpace() would return that one. The calibrated space belongs to the
        // colorant's own Separation, one level to the side.
        if (std::string(place) == "DeviceN colorant") {
            auto n = dynamicCast<IDOMColorSpaceDeviceN>(s);
            return n && n->getColorant(0) ? n->getColorant(0)->getAlternateSpace() : nullptr;
        }
        return innerSpace(s);
    };
    for (const Space& sp : spaces) {
        for (const Place& pl : places) {
            SCOPED_TRACE(std::string(sp.name) + " as " + pl.name);
            // CalGray and CalRGB both arrive as ICC based spaces, so the type alone cannot tell
            // them apart; the single component in the text does.
            const bool gray = sp.type == eDOMColorSpaceICCBased && sp.components == "0.5";
            // The tint transforms ignore their inputs and push these constants, so they must give
            // as many values as the calibrated space has components. The ranges match: one pair
            // for gray, and three pairs for the others, wide enough that Lab's 50 20 -30 is not
            // cut off.
            const std::string outs = gray ? "0.5" : sp.type == eDOMColorSpaceLab ? "50 20 -30" : "0.2 0.4 0.6";
            const std::string range = gray ? "0 1" : "-128 128 -128 128 -128 128";
            std::string space = pl.space, colour = pl.colour;
            space.replace(space.find('$'), 1, sp.space);
            if (colour[0] == '#') colour.replace(0, 1, sp.components);
            PdfFixture f;
            f.content = "/T cs " + sp.components + " sc 0 0 10 10 re f /C cs " + colour + " 20 0 10 10 re f";
            // /P is the uncoloured tiling pattern, object 9, which the pattern place alone uses.
            // Object 5 is an empty dictionary that keeps the transforms at 6, 7 and 8.
            f.resources = "/ColorSpace << /T " + sp.space + " /C " + space + " >> /Pattern << /P 9 0 R >>";
            // Objects 6 to 8: tint transforms of one and two tints into the space, and of one into gray.
            f.objects = {"<< >>",
                         PdfFixture::streamObject("/FunctionType 4 /Domain [0 1] /Range [" + range + "]",
                                                  "{ pop " + outs + " }"),
                         PdfFixture::streamObject("/FunctionType 4 /Domain [0 1 0 1] /Range [" + range + "]",
                                                  "{ pop pop " + outs + " }"),
                         PdfFixture::streamObject("/FunctionType 4 /Domain [0 1] /Range [0 1]", "{ }"),
                         PdfFixture::streamObject("/PatternType 1 /PaintType 2 /TilingType 1 /BBox [0 0 4 4] "
                                                  "/XStep 4 /YStep 4 /Resources << >>",
                                                  "0 0 2 2 re f")};
            shared_ptr<IDOMFixedPage> p = page(f);
            ASSERT_TRUE(p);
            const std::vector<shared_ptr<IDOMPathNode>> nodes = paths(p);
            ASSERT_EQ(nodes.size(), 2u);
            // paths() walks the tree from its end.
            auto top = dynamicCast<IDOMSolidColorBrush>(nodes[1]->getFill());
            ASSERT_TRUE(top);
            shared_ptr<IDOMColorSpace> want = top->getColor()->getColorSpace();
            shared_ptr<IDOMColorSpace> got = placed(nodes[0], pl.name);
            ASSERT_TRUE(want && got);
            EXPECT_EQ(want->getColorSpaceType(), sp.type);
            EXPECT_EQ(got->getColorSpaceType(), sp.type);
            uint64_t a = 0, b = 0;
            // The two spaces are compared by their content hash and not by pointer, so they may be
            // separate objects as long as they describe the same space. computeHash() must also
            // succeed for both, otherwise two untouched zeros would compare equal.
            ASSERT_TRUE(want->computeHash(a) && got->computeHash(b));
            EXPECT_EQ(a, b);
            // Beyond the equal space hashes, the ICC branch compares the hashes of the profiles
            // themselves. The other branch is reached by Lab, whose white point and range are
            // compared with the numbers in the file. Its /Range has different limits for a and b,
            // so swapped axes would be noticed.
            if (auto wantICC = dynamicCast<IDOMColorSpaceICCBased>(want)) {
                auto gotICC = dynamicCast<IDOMColorSpaceICCBased>(got);
                ASSERT_TRUE(gotICC);
                uint64_t pa = 0, pb = 0;
                ASSERT_TRUE(wantICC->getProfile()->computeHash(pa) && gotICC->getProfile()->computeHash(pb));
                EXPECT_EQ(pa, pb);
            } else {
                auto lab = dynamicCast<IDOMColorSpaceLAB>(got);
                ASSERT_TRUE(lab);
                float x, y, z, amin, amax, bmin, bmax;
                lab->getWhitePoint(x, y, z);
                EXPECT_EQ(std::vector<float>({x, y, z}), std::vector<float>({0.9642f, 1, 0.8249f}));
                lab->getRange(amin, amax, bmin, bmax);
                EXPECT_EQ(std::vector<float>({amin, amax, bmin, bmax}), std::vector<float>({-128, 127, -100, 90}));
            }
            end();
        }
    }
}

}  // namespace
}  // namespace KPL::test
