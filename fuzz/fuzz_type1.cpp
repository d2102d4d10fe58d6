// Type 1 font files: reading (PFA, PFB, hex and binary eexec sections), the
// conversion to CFF, and the converted program written and read back. A
// converted program the CFF reader refuses, or whose charstrings the CFF
// interpreter refuses, is a finding.
#include "cfffont.h"
#include "fuzzcommon.h"
#include "pdfobjects.h"
#include "type1font.h"

using namespace KPL;

namespace {

class CNullSink : public CCFFOutlineSink {
public:
    void moveTo(double, double) override {}
    void lineTo(double, double) override {}
    void curveTo(double, double, double, double, double, double) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::guarded([&] {
        const CType1Program program = Type1::parseFont(data, size);
        CCFFFont font(fuzz::factory());
        Type1::convertToCFF(program, font);
        shared_ptr<CIORAMemoryStream> sink = CIORAMemoryStream::create(fuzz::factory());
        font.write(shared_ptr<IOutputStream>(sink));
        CCFFFont again(fuzz::factory());
        try {
            again.init(TulnOrvo::IPDFString::create(
                std::string_view(reinterpret_cast<const char*>(sink->data()), sink->size()), false, false));
        } catch (const IKPLError&) {
            fuzz::finding("the converted CFF does not read back");
        }
        if (again.getNumGlyphs() != font.getNumGlyphs()) fuzz::finding("the converted CFF lost glyphs");
        CNullSink outline;
        for (uint16_t g = 0; g < again.getNumGlyphs() && g < 256; ++g) {
            try {
                again.decodeCharString(g, &outline);
            } catch (const IKPLError&) {
                fuzz::finding("a converted charstring does not decode");
            }
        }
    });
    return 0;
}
