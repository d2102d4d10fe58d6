// ToUnicode CMaps: any bytes are read without running them; every code of
// one and two bytes is then looked up. A crash, a hang or a lookup that
// answers an empty text is a finding.
#include <cstdlib>

#include "fuzzcommon.h"
#include "tounicode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::guarded([&] {
        FontSetUp::CToUnicodeMap map;
        if (!map.parse(data, size)) return;
        std::u16string text;
        for (uint32_t code = 0; code < 0x10000; ++code)
            for (int length = 1; length <= 2; ++length)
                if (map.lookup(code, length, text) && text.empty()) std::abort();
    });
    return 0;
}
