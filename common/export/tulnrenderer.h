// What the GPU renderer shares with the CPU renderer's interface: the
// description of one output channel's memory, and the halftone screens the
// CPU renderer hands to screened rendering. The interface's operations come
// with the interpreter bridge.
#pragma once

#include <cstdint>

#include "kplvector.h"

namespace TulnOrvo {

class ITulnRenderer {
public:
    // One channel's destination: the sample of pixel (x, y) lies at
    // buffer + byteOffset + y * rowStride + x * pixelStride (the sample size
    // when pixelStride is 0). Strides may be negative.
    struct CFrameBufferInfo {
        uint8_t* buffer = nullptr;
        uint32_t byteOffset = 0;
        int32_t rowStride = 0;
        int32_t pixelStride = 0;
    };

    // A halftone screen for one-component screened rendering.
    class IHalftone {
    public:
        virtual ~IHalftone() = default;
    };
    // A spot-function screen of the frequency (lines per inch), angle 45.
    class CSpotHalftone : public IHalftone {
    public:
        CSpotHalftone(float lpi, bool fullResolution) : frequency(lpi), fullResolutionFlattening(fullResolution) {}
        float frequency = 60.0f;
        bool fullResolutionFlattening = false;
    };
    // A threshold array of width x height values, row by row.
    class CThresholdArrayHalftone : public IHalftone {
    public:
        CThresholdArrayHalftone(uint32_t w, uint32_t h, const KPL::CKPLVector<unsigned char>& values)
            : width(w), height(h), thresholds(values) {}
        uint32_t width = 0;
        uint32_t height = 0;
        KPL::CKPLVector<unsigned char> thresholds;
    };
};

}  // namespace TulnOrvo
