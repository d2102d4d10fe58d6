/*
 * Builds the pages, brushes and functions that the tests draw, renders them into byte buffers and
 * paints CPU pictures to compare those buffers with. The builders share one class factory, made on
 * first use, and renders that name no renderer share one that lives until the test environment is
 * torn down. A test puts nodes on a page and gets a CRendered back from render; it then compares
 * that with another render byte by byte, or with a CReference painted from device shapes, within a
 * tolerance. Errors raised by the library are turned into a code and a text that a test can check.
 */
#include "rendertestsupport.h"

#include <cmath>
#include <cstring>
#include <mutex>

#include "domform.h"
#include "domfunction.h"
#include "fontlibrary.h"
#include "kplstreamclasses.h"
#include "pdfobjects.h"
#include "vkrcolour.h"
#include "vkrscene.h"
#include "tulnshapes.h"

using namespace TulnOrvo;

namespace VornRenderTest {

namespace {

// The classes are registered before anyone gets the factory, because the createInstance calls
// below look them up in it.
shared_ptr<KPL::IKPLClassFactory> makeFactory() {
    shared_ptr<KPL::IKPLClassFactory> f = KPL::createClassFactory();
    KPL::registerStreamClasses(f.get());
    KPL::registerDOMClasses(f.get());
    KPL::registerFontLibrary(f.get());
    return f;
}

}  // namespace

shared_ptr<KPL::IKPLClassFactory> factoryRef() {
    // A static local is built once, on the first call, so the factory does not depend on the order
    // in which the globals of other source files are initialised.
    static shared_ptr<KPL::IKPLClassFactory> f = makeFactory();
    return f;
}
// The raw pointer stays valid without an owner at the caller, because the static in factoryRef
// keeps its reference until the process exits.
KPL::IKPLClassFactory* factory() { return factoryRef().get(); }

// Gives a new renderer on each call. Tests of variables that are read at creation, such as the
// budget divisor, need this one, since the shared renderer may have been made before the variable
// was set.
shared_ptr<IVornRenderer> makeRenderer() { return IVornRenderer::create(factoryRef(), -1); }

namespace {

shared_ptr<IVornRenderer> g_renderer;

// The renderer goes after the last test, before the process ends.
class CRendererEnvironment : public testing::Environment {
public:
    void TearDown() override { g_renderer = nullptr; }
};
// Registered during static initialisation, before the tests run. GoogleTest owns the environment
// and deletes it, so nothing here may; the variable only gives the call a place to run.
[[maybe_unused]] testing::Environment* const g_environment =
    testing::AddGlobalTestEnvironment(new CRendererEnvironment);

}  // namespace

// When creation throws, g_renderer stays empty, so the calling test fails and the next one tries
// again. The cast gives tests the Vulkan class with its counters and limits, which the interface
// does not offer.
CVulkanRenderer& renderer() {
    if (!g_renderer) g_renderer = makeRenderer();
    auto* r = dynamic_cast<CVulkanRenderer*>(g_renderer.get());
    if (!r) throw std::runtime_error("no renderer");
    return *r;
}

shared_ptr<KPL::IDOMColorSpace> gray() { return KPL::IDOMColorSpaceDeviceGray::create(factory()); }
shared_ptr<KPL::IDOMColorSpace> rgb() { return KPL::IDOMColorSpaceDeviceRGB::create(factory()); }
shared_ptr<KPL::IDOMColorSpace> cmyk() { return KPL::IDOMColorSpaceDeviceCMYK::create(factory()); }

// The values are the components in the order of the space, one for each: three for rgb(), four for
// cmyk(). The count is not checked here.
shared_ptr<KPL::IDOMColor> colour(const shared_ptr<KPL::IDOMColorSpace>& space, std::initializer_list<float> values,
                                  float alpha) {
    KPL::CKPLVector<float> v;
    for (float x : values) v.push_back(x);
    return KPL::IDOMColor::createFromVector(factory(), space, alpha, v);
}

shared_ptr<KPL::IDOMBrush> solid(const shared_ptr<KPL::IDOMColorSpace>& space, std::initializer_list<float> values,
                                 float opacity) {
    // The opacity belongs to the brush, while the colour keeps its default alpha of 1. A node has
    // an opacity of its own as well, so a test can choose where transparency comes from.
    return KPL::IDOMSolidColorBrush::create(factory(), colour(space, values), opacity);
}

shared_ptr<KPL::IDOMFixedPage> page(double width, double height) {
    return KPL::IDOMFixedPage::create(factory(), width, height);
}

shared_ptr<KPL::IDOMPathGeometry> rectGeometry(double x, double y, double w, double h) {
    return KPL::IDOMPathGeometry::createFromRect(factory(), KPL::RectTmpl<double>(x, y, w, h), true,
                                                 KPL::CTransformMatrix<double>());
}

shared_ptr<KPL::IDOMPathGeometry> pathGeometry(const std::string& text) {
    return KPL::IDOMPathGeometry::createFromAbbreviatedSyntax(factory(), text, KPL::CTransformMatrix<double>());
}

shared_ptr<KPL::IDOMPathNode> filled(const shared_ptr<KPL::IDOMPathGeometry>& geometry,
                                     const shared_ptr<KPL::IDOMBrush>& fill, float opacity, int32_t blendMode) {
    // The node's matrix is the identity, so geometry coordinates are page units, and one pixel
    // each when rendered at scale 1.
    return KPL::IDOMPathNode::createFilled(factory(), geometry, fill, KPL::CTransformMatrix<double>(), nullptr, opacity,
                                           blendMode, 0);
}

shared_ptr<KPL::IDOMPathNode> stroked(const shared_ptr<KPL::IDOMPathGeometry>& geometry,
                                      const shared_ptr<KPL::IDOMBrush>& stroke, double thickness,
                                      KPL::DOMDashArray dashes) {
    return KPL::IDOMPathNode::createStroked(factory(), geometry, stroke, KPL::CTransformMatrix<double>(), nullptr,
                                            thickness, 10.0, KPL::eDOMLineJoinMiter, KPL::eDOMLineCapFlat,
                                            KPL::eDOMLineCapFlat, KPL::eDOMLineCapFlat, 1, 0.0, std::move(dashes),
                                            true, 1.0f, 1, 0);
}

shared_ptr<KPL::IDOMTransparencyGroup> group(float opacity, int32_t blendMode, bool isolated, bool knockout,
                                             const shared_ptr<KPL::IDOMColorSpace>& space,
                                             const shared_ptr<KPL::IDOMPathGeometry>& clip) {
    return KPL::IDOMTransparencyGroup::create(factory(), KPL::CTransformMatrix<double>(), clip, opacity, nullptr,
                                              blendMode, space, isolated, knockout);
}

shared_ptr<KPL::IDOMFunction> exponential(std::vector<float> c0, std::vector<float> c1, float exponent) {
    KPL::IDOMExponentialFunction::Data d;
    d.domain = {0, 1};
    d.numOutputs = uint32_t(c0.size());
    for (float v : c0) d.c0.push_back(v);
    for (float v : c1) d.c1.push_back(v);
    d.exponent = exponent;
    shared_ptr<KPL::IDOMExponentialFunction> fn = KPL::createInstance<KPL::IDOMExponentialFunction>(factory());
    // Throwing here makes a test fail where its function is built, not later with a puzzling
    // picture.
    if (!fn || !fn->init(d)) throw std::runtime_error("exponential function");
    return fn;
}

// For k functions there are k - 1 bounds and k pairs in encode. With two functions, bounds {0.5}
// and encode {0, 1, 0, 1}, an input of 0.75 falls to the second function, halfway through its
// part, and reaches it as 0.5.
shared_ptr<KPL::IDOMFunction> stitching(const std::vector<shared_ptr<KPL::IDOMFunction>>& functions,
                                        std::vector<float> bounds, std::vector<float> encode,
                                        std::vector<float> domain) {
    KPL::IDOMStitchingFunction::Data d;
    for (float v : domain) d.domain.push_back(v);
    // The first function speaks for all of them, so they must have the same number of outputs. An
    // empty list gives 0 here and leaves the verdict to init.
    d.numOutputs = functions.empty() ? 0 : functions[0]->getNumOutputs();
    for (float v : bounds) d.bounds.push_back(v);
    for (float v : encode) d.encode.push_back(v);
    for (const auto& fn : functions) d.functions.push_back(fn);
    shared_ptr<KPL::IDOMStitchingFunction> fn = KPL::createInstance<KPL::IDOMStitchingFunction>(factory());
    if (!fn || !fn->init(d)) throw std::runtime_error("stitching function");
    return fn;
}

shared_ptr<KPL::IDOMFunction> calculator(uint32_t inputs, uint32_t outputs, const std::vector<std::string>& program) {
    shared_ptr<TulnOrvo::IPDFArray> a = TulnOrvo::IPDFArray::create(0, true);
    for (const std::string& item : program) {
        char* end = nullptr;
        const double v = std::strtod(item.c_str(), &end);
        // An item is a number only if strtod used up all of it: "0.5" becomes a real, "add" and
        // "2x" become operators. The check for an empty item is needed because there end also
        // points at a terminating zero.
        if (end && *end == 0 && !item.empty())
            a->append(TulnOrvo::IPDFReal::create(v));
        else
            a->append(TulnOrvo::IPDFOperator::create(item.c_str()));
    }
    KPL::IDOMPostScriptCalculatorFunction::Data d;
    d.numInputs = inputs;
    d.numOutputs = outputs;
    // Every input gets the range 0 to 1, so the domain ends up with two numbers per input.
    for (uint32_t i = 0; i < inputs; ++i) {
        d.domain.push_back(0.0f);
        d.domain.push_back(1.0f);
    }
    d.program = a;
    d.factory = factory();
    shared_ptr<KPL::IDOMPostScriptCalculatorFunction> fn =
        KPL::createInstance<KPL::IDOMPostScriptCalculatorFunction>(factory());
    if (!fn || !fn->init(d)) throw std::runtime_error("calculator function");
    return fn;
}

// The two inputs lie on the stack and "add" leaves their sum, which matches the single output
// declared.
shared_ptr<KPL::IDOMFunction> twoInputs() { return calculator(2, 1, {"add"}); }

shared_ptr<KPL::IDOMBrush> functionBasedBrush() {
    KPL::IDOMShadingPatternType1Brush::Data d;
    d.colorSpace = rgb();
    // The program drops both coordinates and pushes 1, 0 and 0, so each point gets the same three
    // outputs, red in rgb().
    d.function = calculator(2, 3, {"pop", "pop", "1", "0", "0"});
    return KPL::createInstance<KPL::IDOMShadingPatternType1Brush>(factory(), &d);
}

shared_ptr<KPL::IDOMBrush> refusedBrush() {
    KPL::IDOMShadingPatternType4567Brush::Data d;
    d.shadingType = 6;
    d.colorSpace = rgb();
    d.bitsPerFlag = d.bitsPerCoordinate = d.bitsPerComponent = 8;
    // Five pairs: one each for x and y and one for each of the three components of rgb().
    d.decode = {0, 1, 0, 1, 0, 1, 0, 1, 0, 1};
    // One patch with an edge flag of 4.
    d.dataSource = TulnOrvo::IPDFString::create(std::string(1, '\x04'), false, false);
    return KPL::createInstance<KPL::IDOMShadingPatternType4567Brush>(factory(), &d);
}

// The nodes grow linearly but the drawing doubles: 3 levels make 4 forms, yet the one fill appears
// 2 * 2 * 2 = 8 times when everything is expanded. With 0 levels the page places the innermost
// form once.
shared_ptr<KPL::IDOMFixedPage> doublingForms(int levels) {
    const KPL::RectTmpl<double> box(0, 0, 100, 100);
    shared_ptr<KPL::IDOMForm> form = KPL::IDOMForm::create(factory(), KPL::CTransformMatrix<double>(), box, nullptr);
    form->appendChild(filled(rectGeometry(10, 10, 50, 50), solid(rgb(), {1, 0, 0})));
    for (int i = 0; i < levels; ++i) {
        auto above = KPL::IDOMForm::create(factory(), KPL::CTransformMatrix<double>(), box, nullptr);
        for (int k = 0; k < 2; ++k) above->appendChild(KPL::IDOMFormInstance::create(factory(), form, {}));
        // The new form becomes the one that the next level places twice, so each round wraps all
        // that came before.
        form = above;
    }
    auto p = page(100, 100);
    p->appendChild(KPL::IDOMFormInstance::create(factory(), form, {}));
    return p;
}

// The source rectangle has the size of the target, which gives one pixel per unit. The colour
// intercepts and the scene must be given the same process space.
shared_ptr<TulnOrvo::CVkRScene> buildScene(const shared_ptr<KPL::IDOMNode>& content, uint32_t width, uint32_t height,
                                           const shared_ptr<KPL::IDOMColorSpace>& process) {
    auto intercepts = CVkRColourIntercepts::create(factory(), false, process);
    const KPL::CKPLVector<KPL::KPLSysString> none{};
    return CVkRScene::build(renderer(), content, process, intercepts, none, none, width, height,
                            KPL::RectTmpl<double>(0, 0, width, height), 0, nullptr, 0);
}

std::vector<int32_t> itemTypes(const CVkRScene& scene) {
    std::vector<int32_t> types;
    for (const CVkRSceneItem* item = scene.getFirstItem(); item; item = item->next) types.push_back(item->getType());
    return types;
}

uint32_t CRendered::sample(uint32_t x, uint32_t y, uint32_t channel) const {
    // Rows are packed without padding and channels are interleaved. With width 10, 4 channels and
    // 2 bytes a sample, channel 2 at x 3, y 1 lies at ((10 + 3) * 4 + 2) * 2 = 108.
    const size_t at = ((size_t(y) * width + x) * channels + channel) * bytesPerSample;
    if (bytesPerSample == 1) return pixels[at];
    uint16_t v;
    // Copied with memcpy because a byte buffer may not be read through a uint16_t pointer; the
    // sample is in the machine's own byte order.
    std::memcpy(&v, pixels.data() + at, 2);
    return v;
}

CRendered render(IVornRenderer& r, const shared_ptr<KPL::IDOMNode>& content, uint32_t width, uint32_t height,
                 const CRenderOptions& options) {
    CFrameBufferRenderSpec spec;
    spec.processColorSpace = options.process ? options.process : rgb();
    spec.finalColorSpace = options.finalSpace;
    spec.width = width;
    spec.height = height;
    spec.depth = options.depth;
    spec.antiAliasFactor = options.antiAlias;
    spec.alpha = options.alpha;
    // The scale shrinks the part of the content shown, not the output: 100 pixels at scale 2 show
    // 50 units, each two pixels wide.
    spec.sourceRect = KPL::RectTmpl<double>(0, 0, width / options.scale, height / options.scale);
    for (const std::vector<float>& curve : options.toneCurves) {
        KPL::CKPLVector<float> values;
        for (float v : curve) values.push_back(v);
        spec.toneCurves.push_back(values);
    }
    CRendered out;
    out.width = width;
    out.height = height;
    // The buffer follows the final space when one is given and the process space otherwise, so
    // cmyk() with alpha needs 4 + 1 = 5 channels.
    const shared_ptr<KPL::IDOMColorSpace>& o = spec.finalColorSpace ? spec.finalColorSpace : spec.processColorSpace;
    out.channels = o->getNumComponents() + (options.alpha ? 1 : 0);
    out.bytesPerSample = options.depth / 8;
    // The pattern is neither black nor white, so a pixel that the renderer never wrote stands out
    // in a comparison.
    out.pixels.assign(size_t(width) * height * out.channels * out.bytesPerSample, 0xA5);
    // The renderer writes straight into the vector, so it must not be resized between here and the
    // end of render.
    spec.buffer = out.pixels.data();
    spec.rowStride = int32_t(width * out.channels * out.bytesPerSample);
    r.render(content, spec);
    return out;
}

CRendered render(const shared_ptr<KPL::IDOMNode>& content, uint32_t width, uint32_t height,
                 const CRenderOptions& options) {
    return render(renderer(), content, width, height, options);
}

void CReference::fill(const shared_ptr<KPL::IDOMShape>& shape, const std::vector<double>& value) {
    int32_t rows = 0;
    // Band k covers the rows from its own y up to the y of the next band, so the last band only
    // closes the one before it. The x values are pairs of start and end, the end excluded: bands
    // at y 10 and 14 with x {5, 9} fill rows 10 to 13 and pixels 5 to 8.
    const KPL::TulnShapeBand* bands = shape->getSpans(rows);
    for (int32_t k = 0; k + 1 < rows; ++k)
        for (int32_t y = bands[k].y; y < bands[k + 1].y; ++y)
            for (int32_t j = 0; j + 1 < bands[k].n; j += 2)
                for (int32_t x = bands[k].x[j]; x < bands[k].x[j + 1]; ++x) {
                    // A shape may reach beyond the picture; those pixels are skipped, because at()
                    // does no range check.
                    if (x < 0 || y < 0 || uint32_t(x) >= width || uint32_t(y) >= height) continue;
                    for (uint32_t c = 0; c < channels; ++c) at(uint32_t(x), uint32_t(y), c) = value[c];
                }
}

CReference CReference::reduced(uint32_t factor) const {
    // The division drops a remainder: a width of 10 reduced by 4 gives 2 columns, and the last 2
    // source columns count for nothing.
    CReference r(width / factor, height / factor, channels);
    for (uint32_t y = 0; y < r.height; ++y)
        for (uint32_t x = 0; x < r.width; ++x)
            for (uint32_t c = 0; c < channels; ++c) {
                double sum = 0;
                for (uint32_t j = 0; j < factor; ++j)
                    for (uint32_t i = 0; i < factor; ++i)
                        sum += values[((size_t(y * factor + j) * width) + x * factor + i) * channels + c];
                // The plain mean of the factor * factor source pixels: at factor 2 the values 1,
                // 1, 0 and 1 give 0.75.
                r.at(x, y, c) = sum / (factor * factor);
            }
    return r;
}

// The loops run over the size and channels of got, so the reference must be at least as large in
// each.
uint32_t countDifferences(const CRendered& got, const CReference& want, uint32_t tolerance, const char* what) {
    uint32_t differences = 0;
    const double maximum = got.bytesPerSample == 1 ? 255.0 : 65535.0;
    for (uint32_t y = 0; y < got.height; ++y)
        for (uint32_t x = 0; x < got.width; ++x)
            for (uint32_t c = 0; c < got.channels; ++c) {
                // The reference is rounded to a whole step before comparing: 0.5 in 8 bits is
                // 127.5 and becomes 128, so a tolerance of 1 accepts 127 to 129.
                const double expected = std::lround(std::clamp(want.values[(size_t(y) * want.width + x) * want.channels + c], 0.0, 1.0) * maximum);
                const double actual = got.sample(x, y, c);
                if (std::fabs(expected - actual) > tolerance) {
                    // ADD_FAILURE fails the test but lets it run on, so the first five differences
                    // are described and the rest are only counted.
                    if (differences < 5)
                        ADD_FAILURE() << what << ": pixel (" << x << ", " << y << ") channel " << c << " is " << actual
                                      << ", expected " << expected;
                    ++differences;
                }
            }
    return differences;
}

// Compares size and bytes with no tolerance, so it suits two renders made with the same options.
bool samePixels(const CRendered& a, const CRendered& b) { return a.pixels == b.pixels; }

shared_ptr<KPL::IDOMShape> fillShape(const shared_ptr<KPL::IDOMPathGeometry>& geometry,
                                     const KPL::CTransformMatrix<double>& matrix) {
    shared_ptr<KPL::IDOMShape> shape;
    geometry->getShape(shape, factory(), matrix, 96.0f);
    return shape;
}

shared_ptr<KPL::IDOMShape> strokeShape(const shared_ptr<KPL::IDOMPathNode>& node,
                                       const KPL::CTransformMatrix<double>& matrix) {
    // The outline comes from the renderer's own path conversion, so a reference painted from it
    // tests the drawing of the shape and not how the stroke was outlined.
    return renderer().makeShapeFromPath(node, matrix, 96.0f, 0);
}

CCaught caught(const std::function<void()>& f) {
    CCaught c;
    try {
        // Only library errors are caught. Others, such as the std::runtime_error of the builders
        // above, pass through and fail the test.
        f();
    } catch (const KPL::IKPLError& e) {
        c.code = e.getErrorCode();
        c.text = KPL::toUTF8SysString(e.getParameter(0)).c_str();
    }
    return c;
}

}  // namespace VornRenderTest
