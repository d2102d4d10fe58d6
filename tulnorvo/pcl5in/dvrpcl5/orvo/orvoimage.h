// A PCL5 raster image as the device receives it: the image's parameters
// (CPCL5Image), then strips of finished rows (CPCL5ImageStrip) whose bytes
// the device keeps LZ4-compressed in its image store. Consecutive images
// that continue each other are one pending image until it ends
// (COrvoDevice::beginImage, addImageStrip, endImage in orvoimage.cpp).
#pragma once

#include <cstdint>
#include <vector>

#include "dombrush.h"
#include "domcolorspace.h"
#include "domimage.h"
#include "kplstream.h"
#include "kplgeometry.h"

namespace TulnOrvo {

struct CPCL5ImageStrip {
    KPL::shared_ptr<KPL::IDOMColorSpace> colorSpace;
    // The stored rows (COrvoDevice::storeImageData), packed, most significant bit first.
    KPL::shared_ptr<KPL::IInputStream> data;
    // The rows themselves, in place of data, for a strip small enough for
    // a trivial image; stored once the image outgrows that.
    std::vector<uint8_t> bytes;
    int32_t width = 0, rows = 0;  // pixels of a row, rows
    // Pixels of each row that carry data; 0 when the image's width was declared.
    int32_t validWidth = 0;
    uint8_t bitsPerComponent = 0, components = 0;
};

struct CPCL5Image {
    using Matrix = KPL::CTransformMatrix<double>;

    int32_t kind = 0;
    int32_t resolution = 1;                  // dots per inch
    int32_t width = 0, height = 0;           // the declared source size, else 1
    bool widthDeclared = false, heightDeclared = false;
    uint8_t components = 0;
    double x = 0, y = 0;                     // PCL units (1/7200 inch), where the image starts
    float scaleX = 1, scaleY = 1;
    bool followsLogicalPage = false;         // rows along the logical x axis, advancing down
    Matrix transform;                        // PCL units to the device's page units
    // Two values a component, mapping the samples; empty for none.
    std::vector<float> decode;
    // The paint and the print model the image is drawn under.
    KPL::shared_ptr<KPL::IDOMBrush> brush;
    uint8_t rop = 252;
    bool sourceTransparent = false, patternTransparent = false;
    Matrix paintTransform;                   // the painter's transformation for the paint
    // Maintained by the device.
    int32_t widestWidth = 0, rowsReceived = 0, widestValidWidth = 0;
    // What a mask (kind other than 0) paints in: the override colour of the
    // fill mode when the image became pending, else nothing.
    KPL::shared_ptr<KPL::IDOMBrush> maskPaint;
    std::vector<CPCL5ImageStrip> strips;
    std::vector<KPL::shared_ptr<KPL::IDOMImage>> stripImages;
};

}  // namespace TulnOrvo
