// What the GPU renderer shares with the CPU renderer's interface: the
// description of one output channel's memory, and the halftone screens of the
// screened renders of the interpreter bridge.
#pragma once

#include <cstdint>
#include <vector>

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

    // A halftone screen for a screened render; the kinds below.
    class IHalftone {
    public:
        virtual ~IHalftone() = default;
    };
    // The default spot function at the frequency (lines per inch), angle 45.
    class CSpotHalftone : public IHalftone {
    public:
        float frequency = 60.0f;
        bool useFullResolutionForImageFlattening = false;
    };
    // Spot screens of one frequency at an angle per colorant (3 or 4).
    class CColorSpotHalftone : public IHalftone {
    public:
        float frequency = 60.0f;
        std::vector<float> angles;
        bool useFullResolutionForImageFlattening = false;
    };
    // A threshold array of width x height bytes, row by row.
    class CThresholdArrayHalftone : public IHalftone {
    public:
        uint32_t width = 0, height = 0;
        std::vector<uint8_t> thresholds;
    };
    // A threshold array per colorant (3 or 4).
    class CColorThresholdArrayHalftone : public IHalftone {
    public:
        std::vector<CThresholdArrayHalftone> arrays;
    };
    // One level for every pixel.
    class CThresholdHalftone : public IHalftone {
    public:
        uint8_t level = 128;
    };
    // Error diffusion into drops of 1 to 8 sizes.
    class CEDSHalftone : public IHalftone {
    public:
        uint32_t dropSizes = 1;
        uint32_t weightRows = 0, weightColumns = 0, pixelColumn = 0;
        uint8_t weights[20] = {};
        uint32_t denominator = 1;
        bool serpentine = false;
        float perturbation = 0.0f;
    };
};

}  // namespace TulnOrvo
