// What the GPU renderer shares with the CPU renderer's interface: the
// description of one output channel's memory. The interface's operations come
// with the interpreter bridge.
#pragma once

#include <cstdint>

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
};

}  // namespace TulnOrvo
