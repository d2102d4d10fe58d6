// End to end: generated DOM pages (paths, gradients, a TrueType run, PNG,
// JPEG and TIFF image brushes with and without a profile) written as XPS
// and OpenXPS packages by the package writer and the markup writer
// (resources stored through a callback over the package), then drawn at 96 dpi by mutool draw (both flavours) and
// xpstopng (XPS), each within 30 dB PSNR (after a 4 x 4 box average) of the
// GPU renderer's drawing of the DOM pages themselves on Mesa's CPU device;
// the package read back through the XPS input and drawn by orvorender is
// within 35 dB of the same.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "dombrush.h"
#include "domclassids.h"
#include "domcolor.h"
#include "domcolorspace.h"
#include "domfont.h"
#include "domglyphs.h"
#include "domimage.h"
#include "domgroup.h"
#include "dompage.h"
#include "dompath.h"
#include "imagedecode.h"
#include "kplcolormanager.h"
#include "kplimageframe.h"
#include "kplstreamclasses.h"
#include "jpxfixtures.h"
#include "kplstream.h"
#include "renderspec.h"
#include "tulnio.h"
#include "tulnorvo.h"
#include "tulnpage.h"
#include "vulkanrender.h"
#include "xpsoutpackage.h"
#include "xpsserialize.h"
#include "toolenvironment.h"

namespace tooltest {
namespace {

namespace fx = KPL::test::jpx;
using namespace KPL;

// The object is made on the first call and kept in a function-local static, so factories,
// sessions, the renderer and the PDF input in these tests all work on one instance.
const shared_ptr<TulnOrvo::ITulnOrvo>& root() {
    static const shared_ptr<TulnOrvo::ITulnOrvo> r = TulnOrvo::ITulnOrvo::create("", "", {});
    return r;
}
// A borrowed pointer: the static in root() holds the reference, so callers must not release it.
IKPLClassFactory* f() { return root().get(); }
// The same root object seen through its ISession interface, not a separate session.
shared_ptr<ISession> session() { return shared_ptr<ISession>(root().get()); }

// Resources become parts of the package, related from the page.
class PackageCallback : public ISerializeCallBack {
public:
    // m_page stays empty here, so setPage has to come before the first resource is stored;
    // writeResourcePart dereferences it without a check.
    PackageCallback(const shared_ptr<TulnOrvo::IXPSPackage>& package, bool openXps)
        : m_package(package), m_openXps(openXps) {}
    void setPage(const shared_ptr<TulnOrvo::IXPSPart>& page) { m_page = page; }

    // The name is the result: the URI of the part the resource was stored as, or empty when
    // nothing was stored. The last argument is ignored.
    void writeResourcePart(const shared_ptr<IKPLObject>& resource, KPLSysString& name, const KPLSysString& type,
                           uint32_t) override {
        // Cleared before the early returns, so that a resource that is not stored leaves an empty
        // name and not the caller's old text.
        name.clear();
        // Raw images are the product's writer's to encode; this one stores parts as they are.
        if (type == "image/kpl-raw") return;
        // Both casts are tried in turn. An object that is a font takes its bytes from
        // getFontStream, even if it is also a general resource whose stream was picked up a line
        // earlier.
        shared_ptr<IInputStream> source;
        if (auto* r = dynamic_cast<IDOMResource*>(resource.get())) source = r->getStream();
        if (auto* font = dynamic_cast<IDOMFont*>(resource.get())) source = font->getFontStream();
        if (!source) return;
        // The package is given a clone, so it does not hold the very stream object that the
        // resource itself reads from.
        shared_ptr<TulnOrvo::IXPSPart> part =
            m_package->addResourcePart("/Resources/", type, IInputStream::cloneStream(source, f()), true);
        // The relationship goes on the page set last, which must be the page being serialized at
        // this moment.
        m_page->addRelationship(TulnOrvo::CXPSRelationship::create(
            part, "http://schemas.microsoft.com/xps/2005/06/required-resource", ""));
        name = part->getURI().getText();
    }
    // From here on the callbacks, apart from getFixedPageNamespace, decline: output arguments stay
    // as the caller left them and results are false, zero, null or empty. Link targets,
    // annotations and extension attributes therefore get nothing from this class.
    void getTargetName(void*, KPLSysString&) override {}
    void getTargetUri(const shared_ptr<IRCObject>&, KPLSysString&) override {}
    void getInternalTargetUri(const shared_ptr<IRCObject>&, KPLSysString&) override {}
    void getPageUri(int32_t, KPLSysString&) override {}
    void getPageRectTargetUri(const shared_ptr<IRCObject>&, KPLSysString&) override {}
    bool endImageBrushPath(IOutputStream*) override { return false; }
    void endFixedPageContent(IOutputStream*) override {}
    int32_t validateNode(shared_ptr<IDOMNode>&, uint32_t&) override { return 0; }
    bool getExtensionNamespace(uint32_t, KPLSysString&, KPLSysString&) override { return false; }
    bool getPreservedAttribute(uint32_t, KPLSysString&, KPLSysString&) override { return false; }
    bool registerAnnotation(const shared_ptr<IRCObject>&) override { return false; }
    bool registerExtensionAttribute(KPLSysString&, const KPLSysString&, const KPLSysString&,
                                    const KPLSysString&) override {
        return false;
    }
    shared_ptr<IOutputStream> getAnnotationStream() override { return nullptr; }
    void addReferencedAnnotation(const shared_ptr<IRCObject>&, const shared_ptr<IRCObject>&) override {}
    KPLSysString getDocumentStructureNamespace() override { return ""; }
    // The namespace follows the flag given to the constructor, so that flag must equal the one the
    // package was created with. Both tests pass the same openXps to the two.
    KPLSysString getFixedPageNamespace() override {
        return m_openXps ? "http://schemas.openxps.org/oxps/v1.0" : "http://schemas.microsoft.com/xps/2005/06";
    }

private:
    shared_ptr<TulnOrvo::IXPSPackage> m_package;
    // Replaced for each page through setPage, while the package stays the same for the life of the
    // callback.
    shared_ptr<TulnOrvo::IXPSPart> m_page;
    bool m_openXps;
};

// The alpha comes last here but goes before the components in the factory call: rgb(1, 0, 0)
// passes 1.0, 1, 0, 0.
shared_ptr<IDOMColor> rgb(double r, double g, double b, double a = 1.0) {
    return IDOMColor::createWith3Components(f(), IDOMColorSpacesRGB::create(f()), a, r, g, b);
}
// The opacity belongs to the brush; the colour's own alpha stays at 1.
shared_ptr<IDOMBrush> solid(double r, double g, double b, float opacity = 1.0f) {
    return IDOMSolidColorBrush::create(f(), rgb(r, g, b), opacity);
}
// The text is XPS path syntax. A leading "F 1" selects the nonzero fill rule, and without it the
// even-odd rule holds.
shared_ptr<IDOMPathGeometry> geometry(const char* text) {
    return IDOMPathGeometry::createFromAbbreviatedSyntax(f(), text, CTransformMatrix<double>());
}
shared_ptr<IDOMPathNode> filled(const shared_ptr<IDOMPathGeometry>& g, const shared_ptr<IDOMBrush>& brush) {
    return IDOMPathNode::createFilled(f(), g, brush, CTransformMatrix<double>(), nullptr, 1.0f, 1, 0);
}
shared_ptr<IDOMPathNode> stroked(const shared_ptr<IDOMPathGeometry>& g, const shared_ptr<IDOMBrush>& brush,
                                 double width, int32_t join) {
    return IDOMPathNode::createStroked(f(), g, brush, CTransformMatrix<double>(), nullptr, width, 10.0, join, 0, 0, 0,
                                       0, 0.0, DOMDashArray(), false, 1.0f, 1, 0);
}
// Red at offset 0 to blue at offset 1, used for the linear and the radial gradient alike. Each
// call makes new stop objects.
CDOMGradientStops stops() {
    CDOMGradientStops s;
    s.push_back(IDOMGradientStop::create(f(), rgb(1, 0, 0), 0));
    s.push_back(IDOMGradientStop::create(f(), rgb(0, 0, 1), 1));
    return s;
}

// A 60 x 40 RGB image of smooth ramps, encoded as PNG, JPEG or TIFF.
shared_ptr<IDOMImage> rampImage(const char* kind) {
    // These sizes are repeated as 60 and 40 in imageBrush's viewbox and viewport, and in the boxes
    // of the image page. Change them together.
    const uint32_t w = 60, h = 40;
    // One memory stream serves as both stream arguments of encode: the encoder's output lands
    // where the image later reads its data.
    shared_ptr<CIORAMemoryStream> file = CIORAMemoryStream::create(f());
    shared_ptr<IImageFrameWriter> writer;
    shared_ptr<IDOMColorSpace> space = IDOMColorSpaceDeviceRGB::create(f());
    shared_ptr<IDOMImage> image;
    // Any kind other than "png" and "jpeg" is encoded as TIFF. Each encode call returns the image
    // at once and hands back the writer through its reference argument; the pixels follow through
    // that writer.
    if (std::strcmp(kind, "png") == 0)
        image = IDOMPNGImage::encode(session(), writer, space, w, h, 8, 96, 96, 0, file, file);
    else if (std::strcmp(kind, "jpeg") == 0)
        image = IDOMJPEGImage::encode(session(), writer, space, w, h, 8, 96, 96, 5, file, file);
    else
        image = IDOMTIFFImage::encode(session(), writer, space, w, h, 8, 96, 96, 0, 0, 0, false, file, file);
    // One row of 60 x 3 = 180 bytes, refilled for each scan line.
    std::vector<uint8_t> row(size_t(w) * 3);
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
            // The factors keep each ramp inside a byte, so none wraps round into a hard edge: red
            // ends at 59 x 4 = 236, green at 39 x 6 = 234, and blue falls from 200 to 200 - 118 =
            // 82.
            row[x * 3] = uint8_t(x * 4);
            row[x * 3 + 1] = uint8_t(y * 6);
            row[x * 3 + 2] = uint8_t(200 - x * 2);
        }
        writer->writeScanLine(row.data());
    }
    // The image has existed since encode, but its data is complete only after the last scan line
    // is flushed, so this comes before the image is handed out.
    writer->flush();
    writer.reset();
    return image;
}

// Viewbox and viewport have the same size, so the image is drawn unscaled, one image pixel to a
// page unit, with its top left corner at x, y.
shared_ptr<IDOMBrush> imageBrush(const shared_ptr<IDOMImage>& image, double x, double y, bool withProfile) {
    IDOMImageBrush::Data d;
    d.image = image;
    d.viewbox = RectTmpl<double>(0, 0, 60, 40);
    d.viewport = RectTmpl<double>(x, y, 60, 40);
    if (withProfile) {
        shared_ptr<IKPLObject> cm;
        // If no colour manager can be had, the profile stays unset and the brush is the same as
        // one made without a profile; no failure is reported here.
        if (f()->getSharedInstance(cm, IColorManager::kClassID))
            d.colorProfile = objectCast<IColorManager>(cm)->getDefaultRGBProfile();
    }
    return createInstance<IDOMBrush>(f(), DOMClassID::CDOMImageBrush, &d);
}

// The generated pages, 240 x 160.
std::vector<std::function<shared_ptr<IDOMFixedPage>()>> pages() {
    // The list holds functions, not pages: each call builds a new page, so the written page and
    // the directly drawn one are separate objects with equal content. The order counts, since the
    // writer test treats page 4, the image page, on its own.
    return {
        [] {  // fills, both fill rules, strokes, a clipped translucent canvas
            shared_ptr<IDOMFixedPage> p = IDOMFixedPage::create(f(), 240, 160);
            p->appendChild(filled(geometry("M 10,10 L 110,10 110,70 10,70 Z"), solid(1, 0.5, 0)));
            // No "F" prefix, so even-odd applies: a point such as 180,30 lies inside both
            // triangles, is crossed twice and stays unpainted.
            p->appendChild(filled(geometry("M 130,10 L 230,10 180,80 Z M 150,20 L 210,20 180,60 Z"), solid(0, 0.5, 0)));
            // Both squares run in the same direction, so at 60,120 the winding number is 2 and the
            // nonzero rule paints it. Under even-odd the inner square would be a hole, so a lost
            // fill rule shows in the drawing.
            p->appendChild(filled(geometry("F 1 M 20,90 L 100,90 100,150 20,150 Z M 40,100 L 80,100 80,140 40,140 Z"),
                                  solid(0.2, 0.2, 0.8)));
            p->appendChild(stroked(geometry("M 120,100 L 170,150 220,100"), solid(0, 0, 0), 6, 2));
            IDOMCanvas::Data d;
            d.opacity = 0.5f;
            // The clip lies inside the canvas's path on all four sides (150 to 235 within 140 to
            // 239, 40 to 95 within 30 to 110), so each visible edge comes from the clip. It also
            // covers part of the green triangle, where the half opacity shows.
            d.clip = geometry("M 150,40 L 235,40 235,95 150,95 Z");
            shared_ptr<IDOMCanvas> c = createInstance<IDOMCanvas>(f(), DOMClassID::CDOMCanvas, &d);
            c->appendChild(filled(geometry("M 140,30 L 239,30 239,110 140,110 Z"), solid(0.6, 0, 0.6)));
            p->appendChild(c);
            return p;
        },
        [] {  // curves and linear and radial gradients
            shared_ptr<IDOMFixedPage> p = IDOMFixedPage::create(f(), 240, 160);
            IDOMLinearGradientBrush::Data lin;
            // The axis spans exactly the width of the filled rectangle, so the stops fall on its
            // edges and x = 60 lies halfway between them.
            lin.startPoint = PointTmpl<double>(10, 0);
            lin.endPoint = PointTmpl<double>(110, 0);
            lin.stops = stops();
            p->appendChild(filled(geometry("M 10,10 L 110,10 110,150 10,150 Z"),
                                  createInstance<IDOMBrush>(f(), DOMClassID::CDOMLinearGradientBrush, &lin)));
            IDOMRadialGradientBrush::Data rad;
            // With the origin on the centre the colour rings are concentric. The radius of 40 just
            // reaches the top and bottom edges, while the left and right edges are 45 away, so the
            // area beyond the last stop is drawn too.
            rad.center = rad.gradientOrigin = PointTmpl<double>(175, 50);
            rad.radiusX = rad.radiusY = 40;
            rad.stops = stops();
            p->appendChild(filled(geometry("M 130,10 L 220,10 220,90 130,90 Z"),
                                  createInstance<IDOMBrush>(f(), DOMClassID::CDOMRadialGradientBrush, &rad)));
            // One cubic and one quadratic segment, so both curve commands pass through the markup.
            p->appendChild(filled(geometry("M 130,100 C 150,90 200,160 230,110 Q 200,150 130,150 Z"), solid(0, 0, 0)));
            return p;
        },
        [] {  // a TrueType glyph run
            shared_ptr<IDOMFixedPage> p = IDOMFixedPage::create(f(), 240, 160);
            IDOMGlyphs::Data g;
            // Only the text is set, with no glyph indices, so the glyphs have to be found through
            // the font's character map.
            g.unicodeString = u"Orvo XPS";
            g.emSize = 32;
            g.origin = PointTmpl<double>(10, 80);
            // Read from a fixed system path, so this page needs the DejaVu Sans font installed
            // there.
            g.font = IDOMFontOpenType::create(
                f(), IInputStream::createFromFile(f(), "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"));
            g.fill = solid(0, 0, 0.5);
            p->appendChild(createInstance<IDOMNode>(f(), DOMClassID::CDOMGlyphs, &g));
            return p;
        },
        [] {  // PNG, JPEG and TIFF image brushes, the lower row with an ICC profile
            shared_ptr<IDOMFixedPage> p = IDOMFixedPage::create(f(), 240, 160);
            const char* const kinds[] = {"png", "jpeg", "tiff"};
            for (int k = 0; k < 3; ++k) {
                // Encoded once for each kind and shared by the two brushes, so the pair differs in
                // position and profile only.
                shared_ptr<IDOMImage> image = rampImage(kinds[k]);
                for (bool withProfile : {false, true}) {
                    // Columns start at 10, 86 and 162, the last ending at 222 of 240. Rows cover
                    // 20 to 60 and 90 to 130, so the images without a profile stay above y = 80,
                    // where the xpstopng comparison cuts the page.
                    const double x = 10 + 76 * k, y = withProfile ? 90 : 20;
                    const std::string l = std::to_string(int(x)), t = std::to_string(int(y));
                    const std::string r = std::to_string(int(x) + 60), b = std::to_string(int(y) + 40);
                    // The path is exactly the brush's viewport, so the image fills it once. The
                    // TIFF with a profile gives "M 162,90 L 222,90 222,130 162,130 Z".
                    const std::string box = "M " + l + "," + t + " L " + r + "," + t + " " + r + "," + b + " " + l +
                                            "," + b + " Z";
                    p->appendChild(filled(geometry(box.c_str()), imageBrush(image, x, y, withProfile)));
                }
            }
            return p;
        },
    };
}

// The GPU renderer's drawing of a page at 96 dpi (one page unit a pixel).
CDecodedImage drawDirectly(const shared_ptr<IDOMFixedPage>& page) {
    // Kept to the end of the process: destroyed at exit it would unload the
    // Vulkan driver before the leak check, whose driver allocations could then
    // no longer be told apart from ours.
    static const shared_ptr<TulnOrvo::IVornRenderer>& renderer =
        *new shared_ptr<TulnOrvo::IVornRenderer>(TulnOrvo::IVornRenderer::create(root(), -1));
    CDecodedImage out;
    // Without a renderer the image goes back without ok being set here; the callers assert ok
    // before comparing. The page itself must not be null.
    if (!renderer) return out;
    const uint32_t w = uint32_t(page->getWidth()), h = uint32_t(page->getHeight());
    // Pixels the renderer leaves alone keep the value 165 in each channel, neither black nor paper
    // white, and so count against the PSNR.
    std::vector<uint8_t> rgb(size_t(w) * h * 3, 0xA5);
    TulnOrvo::CFrameBufferRenderSpec target;
    target.processColorSpace = IDOMColorSpaceDeviceRGB::create(f());
    target.width = w;
    target.height = h;
    target.depth = 8;
    target.antiAliasFactor = 4;
    target.sourceRect = RectTmpl<double>(0, 0, w, h);
    // The target only points into rgb, which therefore has to live until render has returned.
    target.buffer = rgb.data();
    // Rows are packed without padding: 240 pixels make 720 bytes. The samples copied out below
    // rely on that.
    target.rowStride = int32_t(w * 3);
    renderer->render(page, target);
    out.ok = true;
    out.width = w;
    out.height = h;
    out.channels = 3;
    out.depth = 8;
    out.samples.assign(rgb.begin(), rgb.end());
    return out;
}

// unzip -t passes and every XML part passes xmllint.
void expectValidPackage(const std::string& package) {
    std::string log;
    // A failed ASSERT leaves this function only; the calling test goes on to its drawing steps.
    ASSERT_EQ(fx::run("unzip -tq " + package, &log), 0) << log;
    std::string names;
    ASSERT_EQ(fx::run("unzip -Z1 " + package, &names), 0) << names;
    size_t start = 0;
    // Splits the listing at newlines, and a last name without one still counts. For
    // "a.xml\nb.rels\n", 13 characters long, start goes 0, 6, 13 and the loop ends.
    while (start < names.size()) {
        size_t end = names.find('\n', start);
        if (end == std::string::npos) end = names.size();
        std::string name = names.substr(start, end - start);
        start = end + 1;
        static const char* const kXml[] = {".xml", ".rels", ".fpage", ".fdoc", ".fdseq"};
        bool xml = false;
        // A name must be longer than the ending to match: "_rels/.rels" counts as XML, a bare
        // ".rels" would not.
        for (const char* e : kXml)
            if (name.size() > strlen(e) && name.compare(name.size() - strlen(e), strlen(e), e) == 0) xml = true;
        if (!xml) continue;
        // Square brackets are wildcards to unzip, so "[Content_Types].xml" is passed as
        // "\[Content_Types\].xml". The single quotes in the command keep the shell from eating the
        // backslashes.
        std::string quoted;
        for (char c : name) {
            if (c == '[' || c == ']') quoted += '\\';
            quoted += c;
        }
        // No schema is given, so xmllint checks that the part is well-formed, not that its
        // elements are valid XPS.
        EXPECT_EQ(fx::run("unzip -p " + package + " '" + quoted + "' | xmllint --noout -", &log), 0)
            << name << ": " << log << " (xmllint comes with scripts/install-deps.sh)";
    }
}

void writePackage(const std::string& path, bool openXps) {
    shared_ptr<TulnOrvo::IXPSPackage> package =
        TulnOrvo::CXPSPackage::create(session(), openXps, IOutputStream::createToFile(f(), path, 0));
    // Core properties naming the suite, so that orvorender takes the file.
    static const char kCore[] =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><cp:coreProperties "
        "xmlns:cp=\"http://schemas.openxmlformats.org/package/2006/metadata/core-properties\" "
        "xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:title>Olvand PDF Output Test Suite: XPS writer"
        "</dc:title></cp:coreProperties>";
    // The size leaves out the terminating zero byte, which would not be legal in XML. The text is
    // static, so it stays in place however long the stream reads from it.
    shared_ptr<TulnOrvo::IXPSPart> core = package->addResourcePart(
        "/docProps/", "application/vnd.openxmlformats-package.core-properties+xml",
        IInputStream::createFromMemory(f(), kCore, int32_t(sizeof(kCore) - 1), true, false), true);
    package->addRelationship(TulnOrvo::CXPSRelationship::create(
        core, "http://schemas.openxmlformats.org/package/2006/relationships/metadata/core-properties", ""));
    shared_ptr<TulnOrvo::IXPSFixedDocumentPart> document = package->getDocumentSequence()->addDocument();
    // One callback serves the whole package; setPage moves it from page to page.
    PackageCallback callback(package, openXps);
    int number = 1;
    for (const auto& make : pages()) {
        shared_ptr<TulnOrvo::IXPSFixedPagePart> part = document->addPage(nullptr);
        // This has to precede the serializing below, during which resources arrive and are related
        // from the current page.
        callback.setPage(part);
        // Each page is built for this call alone and dropped after it. The numbers run from 1 in
        // the order of pages(), which is how the tests match the drawn files to their pages.
        serializeNodeToXPS(session(), make(), part->getOutputStream(), &callback, 0, number++);
        // Ends the writing of this page's markup before the next page is added and before the
        // package is committed.
        part->releaseOutputStream();
    }
    package->commit();
}

// The first rows of an image.
CDecodedImage topRows(const CDecodedImage& image, uint32_t rows) {
    // Samples are stored row by row from the top, so cutting the tail keeps the upper part: 80
    // rows of a 240 pixel wide RGB image are 720 x 80 = 57600 samples. More rows than the image
    // has leave it whole.
    CDecodedImage out = image;
    out.height = std::min(rows, image.height);
    const size_t stride = size_t(image.width) * image.channels;
    out.samples.resize(stride * out.height);
    return out;
}

}  // namespace

TEST(EndToEndXpsWriter, WrittenPackagesDrawAlikeInEveryRenderer) {
    for (bool openXps : {false, true}) {
        SCOPED_TRACE(openXps ? "OpenXPS" : "XPS");
        // A new folder for each flavour, so a drawing left by the XPS round cannot stand in for
        // one missing from the OpenXPS round.
        fx::TempDir dir;
        const std::string package = dir.path() + (openXps ? "/written.oxps" : "/written.xps");
        writePackage(package, openXps);
        expectValidPackage(package);
        std::string log;
        // The resolution and antialiasing factor repeat those of drawDirectly. Change them on both
        // sides, or edges differ for reasons other than the package.
        ASSERT_EQ(fx::run(toolEnvironment() + ORVO_TOOL_PATH " " + package + " " + dir.path() +
                              "/ours-%u.png res=96 aafactor=4",
                          &log),
                  0)
            << log;
        // At 96 dpi a page unit is one pixel, which gives the 240 x 160 of the direct drawing.
        ASSERT_EQ(fx::run("mutool draw -q -r 96 -o " + dir.path() + "/mu-%d.png " + package, &log), 0)
            << log << " (mupdf-tools come with scripts/install-deps.sh)";
        if (!openXps) {
            ASSERT_EQ(fx::run("xpstopng -r 96 " + package + " " + dir.path() + "/gx", &log), 0)
                << log << " (libgxps-utils come with scripts/install-deps.sh)";
        }
        const auto makers = pages();
        // Counted from 1 to fit the numbers in the drawn files' names, hence the p - 1 for the
        // list.
        for (size_t p = 1; p <= makers.size(); ++p) {
            SCOPED_TRACE("page " + std::to_string(p));
            const CDecodedImage dom = drawDirectly(makers[p - 1]());
            const CDecodedImage ours = decodePNG(dir.path() + "/ours-" + std::to_string(p) + ".png");
            const CDecodedImage mu = decodePNG(dir.path() + "/mu-" + std::to_string(p) + ".png");
            ASSERT_TRUE(dom.ok && ours.ok && mu.ok);
            // On 8-bit samples 30 dB is a root mean square error of about 8 steps of 255, and the
            // 35 dB asked of the read-back about 4.5.
            EXPECT_GE(boxPSNR(dom, mu), 30.0) << "mutool against the DOM drawn directly";
            EXPECT_GE(boxPSNR(dom, ours), 35.0) << "read back through the XPS input";
            if (!openXps) {
                // xpstopng pads page numbers to the width of the page count; with four pages that
                // is one digit, so the plain number fits.
                const CDecodedImage gx = decodePNG(dir.path() + "/gx-" + std::to_string(p) + ".png");
                ASSERT_TRUE(gx.ok);
                // Tied to the position of the image page in pages(); a page inserted before it
                // would move this exception to the wrong one.
                if (p == 4)
                    // xpstopng leaves ColorConvertedBitmap sources out; the
                    // images without a profile are in the upper half.
                    EXPECT_GE(boxPSNR(topRows(dom, 80), topRows(gx, 80)), 30.0)
                        << "xpstopng against the DOM drawn directly";
                else
                    EXPECT_GE(boxPSNR(dom, gx), 30.0) << "xpstopng against the DOM drawn directly";
            }
            // The variable's presence is enough, even with an empty value. The figures are printed
            // for passing pages too, which helps when judging a threshold.
            if (std::getenv("ORVO_E2E_PRINT"))
                std::printf("%s page %zu: %.1f dB from mutool, %.1f dB read back\n", openXps ? "oxps" : "xps", p,
                            boxPSNR(dom, mu), boxPSNR(dom, ours));
        }
    }
}

}  // namespace tooltest

namespace tooltest {

// The suite files whose DOM pages the markup writer takes as they come. The
// others wait for the output writer and its transform chain: raw images
// (which that writer encodes first), spot colours, fonts that are not
// OpenType; shading-type4-function.pdf is written but mutool draws its
// first page 20 dB away from the renderer (xpstopng agrees within 40 dB).
const char* const kSuiteFiles[] = {
    "cjk-chinese-cid-truetype.pdf", "cmyk-image-richmedia.pdf", "jpeg-linearized-unembedded-tt.pdf",
    "jpeg-two-images.pdf", "radial-shading.pdf", "std14-helvetica-symbol.pdf", "truetype-text-cairo.pdf",
    "truetype-text-libreoffice.pdf", "truetype-vector-figure.pdf", "type1-text-objstm.pdf"};

// The pages go from the PDF input straight to the markup writer, with no output writer between.
// Unlike writePackage this adds no core properties, since orvorender is not run on these packages.
TEST(EndToEndXpsWriter, SuitePagesDrawAlikeInEveryRenderer) {
    const std::string folder = ORVO_TESTFILES "/pdf-suite/";
    for (const char* name : kSuiteFiles) {
        for (bool openXps : {false, true}) {
            SCOPED_TRACE(std::string(name) + (openXps ? " as OpenXPS" : " as XPS"));
            shared_ptr<TulnOrvo::IInput> input = TulnOrvo::IInput::create(root(), TulnOrvo::eFormatPDF, nullptr);
            shared_ptr<TulnOrvo::IDocument> document = input->open(std::string_view(folder + name))->getDocument(0);
            fx::TempDir dir;
            const std::string package = dir.path() + (openXps ? "/suite.oxps" : "/suite.xps");
            // Only these pages are written, so the package of a ten-page file has two pages and
            // the drawing commands need no page range.
            const uint32_t count = std::min<uint32_t>(document->getNumPages(), 2);
            {
                // The enclosing block drops the package and the callback, which also holds it,
                // before other programs open the file.
                shared_ptr<TulnOrvo::IXPSPackage> p = TulnOrvo::CXPSPackage::create(
                    session(), openXps, IOutputStream::createToFile(f(), package, 0));
                shared_ptr<TulnOrvo::IXPSFixedDocumentPart> doc = p->getDocumentSequence()->addDocument();
                PackageCallback callback(p, openXps);
                for (uint32_t i = 0; i < count; ++i) {
                    shared_ptr<TulnOrvo::IXPSFixedPagePart> part = doc->addPage(nullptr);
                    callback.setPage(part);
                    // The document counts its pages from 0, the serializer is given numbers from
                    // 1.
                    serializeNodeToXPS(session(), document->getPage(i)->getContent(), part->getOutputStream(),
                                       &callback, 0, int32_t(i + 1));
                    part->releaseOutputStream();
                }
                // Comes after the last page's stream is released and before the block ends, as the
                // tools below read the finished file.
                p->commit();
            }
            expectValidPackage(package);
            std::string log;
            ASSERT_EQ(fx::run("mutool draw -q -r 96 -o " + dir.path() + "/mu-%d.png " + package, &log), 0) << log;
            if (!openXps) {
                ASSERT_EQ(fx::run("xpstopng -r 96 " + package + " " + dir.path() + "/gx", &log), 0) << log;
            }
            for (uint32_t i = 0; i < count; ++i) {
                SCOPED_TRACE("page " + std::to_string(i + 1));
                // The reference is drawn from the PDF input's own page and not from the package,
                // so an error in the writing cannot hide in both drawings.
                const CDecodedImage dom = drawDirectly(document->getPage(i)->getContent());
                const CDecodedImage mu = decodePNG(dir.path() + "/mu-" + std::to_string(i + 1) + ".png");
                ASSERT_TRUE(dom.ok && mu.ok);
                EXPECT_GE(boxPSNR(dom, mu), 30.0) << "mutool against the DOM drawn directly";
                if (!openXps) {
                    // The package has at most two pages, so xpstopng adds no padding to the
                    // number.
                    const CDecodedImage gx = decodePNG(dir.path() + "/gx-" + std::to_string(i + 1) + ".png");
                    ASSERT_TRUE(gx.ok);
                    EXPECT_GE(boxPSNR(dom, gx), 30.0) << "xpstopng against the DOM drawn directly";
                }
            }
        }
    }
}

}  // namespace tooltest
