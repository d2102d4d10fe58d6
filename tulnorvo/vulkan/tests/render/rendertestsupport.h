// What the renderer's tests share: a class factory with the DOM and colour
// classes, one renderer per test binary, page builders, rendering into
// buffers and CPU references drawn from the same span shapes.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "dombrush.h"
#include "domcolor.h"
#include "domgroup.h"
#include "dompage.h"
#include "dompath.h"
#include "domshape.h"
#include "kplerror.h"
#include "vornrenderer.h"
#include "vulkanrender.h"

namespace VornRenderTest {

using KPL::shared_ptr;

KPL::IKPLClassFactory* factory();
shared_ptr<KPL::IKPLClassFactory> factoryRef();
// The shared renderer (made on first use); a failure fails the calling test.
TulnOrvo::CVulkanRenderer& renderer();
shared_ptr<TulnOrvo::IVornRenderer> makeRenderer();

shared_ptr<KPL::IDOMColorSpace> gray();
shared_ptr<KPL::IDOMColorSpace> rgb();
shared_ptr<KPL::IDOMColorSpace> cmyk();
shared_ptr<KPL::IDOMColor> colour(const shared_ptr<KPL::IDOMColorSpace>& space, std::initializer_list<float> values,
                                  float alpha = 1.0f);
shared_ptr<KPL::IDOMBrush> solid(const shared_ptr<KPL::IDOMColorSpace>& space, std::initializer_list<float> values,
                                 float opacity = 1.0f);

shared_ptr<KPL::IDOMFixedPage> page(double width, double height);
shared_ptr<KPL::IDOMPathGeometry> rectGeometry(double x, double y, double w, double h);
shared_ptr<KPL::IDOMPathGeometry> pathGeometry(const std::string& abbreviatedSyntax);
shared_ptr<KPL::IDOMPathNode> filled(const shared_ptr<KPL::IDOMPathGeometry>& geometry,
                                     const shared_ptr<KPL::IDOMBrush>& fill, float opacity = 1.0f,
                                     int32_t blendMode = 1);
shared_ptr<KPL::IDOMPathNode> stroked(const shared_ptr<KPL::IDOMPathGeometry>& geometry,
                                      const shared_ptr<KPL::IDOMBrush>& stroke, double thickness,
                                      KPL::DOMDashArray dashes = {});
shared_ptr<KPL::IDOMTransparencyGroup> group(float opacity, int32_t blendMode, bool isolated, bool knockout,
                                             const shared_ptr<KPL::IDOMColorSpace>& space = nullptr,
                                             const shared_ptr<KPL::IDOMPathGeometry>& clip = nullptr);

// Functions of one input over [0, 1] (a stitching function over the domain given).
shared_ptr<KPL::IDOMFunction> exponential(std::vector<float> c0, std::vector<float> c1, float exponent = 1.0f);
shared_ptr<KPL::IDOMFunction> stitching(const std::vector<shared_ptr<KPL::IDOMFunction>>& functions,
                                        std::vector<float> bounds, std::vector<float> encode,
                                        std::vector<float> domain = {0, 1});
// A calculator program of numbers and operator names (given as text).
shared_ptr<KPL::IDOMFunction> calculator(uint32_t inputs, uint32_t outputs, const std::vector<std::string>& program);
// A function of two inputs, for refusals.
shared_ptr<KPL::IDOMFunction> twoInputs();
// A function-based shading brush of a constant red.
shared_ptr<KPL::IDOMBrush> functionBasedBrush();
// A patch mesh whose data holds an edge flag of 4: content the renderer refuses.
shared_ptr<KPL::IDOMBrush> refusedBrush();

// A page of 100 by 100 holding forms with a box (as PDF forms have) that
// place the form below them twice, `levels` deep, around one fill.
shared_ptr<KPL::IDOMFixedPage> doublingForms(int levels);

// The scene of the whole content as one tile (one unit one pixel).
shared_ptr<TulnOrvo::CVkRScene> buildScene(const shared_ptr<KPL::IDOMNode>& content, uint32_t width, uint32_t height,
                                           const shared_ptr<KPL::IDOMColorSpace>& process);
// The types of a scene's items in order.
std::vector<int32_t> itemTypes(const TulnOrvo::CVkRScene& scene);

// Renders into an interleaved buffer, one unit one pixel unless scaled.
struct CRendered {
    uint32_t width = 0, height = 0, channels = 0, bytesPerSample = 1;
    std::vector<uint8_t> pixels;
    uint32_t sample(uint32_t x, uint32_t y, uint32_t channel) const;
};
struct CRenderOptions {
    shared_ptr<KPL::IDOMColorSpace> process;
    shared_ptr<KPL::IDOMColorSpace> finalSpace;
    uint8_t depth = 8;
    uint8_t antiAlias = 1;
    bool alpha = false;
    double scale = 1.0;  // output pixels per content unit
    std::vector<std::vector<float>> toneCurves;  // none, or one per output channel
};
CRendered render(TulnOrvo::IVornRenderer& renderer, const shared_ptr<KPL::IDOMNode>& content, uint32_t width,
                 uint32_t height, const CRenderOptions& options);
CRendered render(const shared_ptr<KPL::IDOMNode>& content, uint32_t width, uint32_t height,
                 const CRenderOptions& options);

// A CPU picture in 0..1 floats, channels per pixel, white to start with.
struct CReference {
    uint32_t width = 0, height = 0, channels = 0;
    std::vector<double> values;
    CReference(uint32_t w, uint32_t h, uint32_t c, double fill = 1.0)
        : width(w), height(h), channels(c), values(size_t(w) * h * c, fill) {}
    double& at(uint32_t x, uint32_t y, uint32_t k) { return values[(size_t(y) * width + x) * channels + k]; }
    // Every pixel of the shape (device pixels) takes the values.
    void fill(const shared_ptr<KPL::IDOMShape>& shape, const std::vector<double>& value);
    // Box-filtered down by the factor.
    CReference reduced(uint32_t factor) const;
};
// Pixels that differ by more than `tolerance` steps (reported once each test, up to a few).
uint32_t countDifferences(const CRendered& got, const CReference& want, uint32_t tolerance, const char* what);
bool samePixels(const CRendered& a, const CRendered& b);

// The device shape of a filled or stroked path as the renderer makes it (identity page transform).
shared_ptr<KPL::IDOMShape> fillShape(const shared_ptr<KPL::IDOMPathGeometry>& geometry,
                                     const KPL::CTransformMatrix<double>& matrix);
shared_ptr<KPL::IDOMShape> strokeShape(const shared_ptr<KPL::IDOMPathNode>& node,
                                       const KPL::CTransformMatrix<double>& matrix);

// The error code and parameter 0 of running f (code 0 when nothing was raised).
struct CCaught {
    int code = 0;
    std::string text;
};
CCaught caught(const std::function<void()>& f);

}  // namespace VornRenderTest
