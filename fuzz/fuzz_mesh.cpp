// The packed data of mesh shadings (PDF shading types 4 to 7), as documents
// bring it. A header of 6 bytes gives the brush:
//   0  shading type: 4 + (b % 4); bit 7 set: the low bits as they are
//   1  bits per flag, 2 bits per coordinate, 3 bits per component (as they are)
//   4  colour space: bits 0-1 gray, RGB, CMYK or Indexed over RGB; bit 2 a
//      function (one parameter per colour); bit 3 also convert to CMYK
//   5  count of decode values (at most 20), one byte each after the header:
//      (b - 64) / 16
// The rest is the mesh data. A decoded mesh is encoded again and decoded
// once more, and its hash is taken.
#include <string>

#include "dombase.h"
#include "dombrush.h"
#include "domcolorspace.h"
#include "fuzzcommon.h"

using namespace KPL;

namespace {

IKPLClassFactory* domFactory() {
    static shared_ptr<IKPLClassFactory> f = [] {
        shared_ptr<IKPLClassFactory> made = createClassFactory();
        registerStreamClasses(made.get());
        registerDOMClasses(made.get());
        return made;
    }();
    return f.get();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 6) return 0;
    IKPLClassFactory* f = domFactory();
    const uint8_t control = data[4];
    const size_t decodeCount = data[5] % 21;
    if (size < 6 + decodeCount) return 0;
    fuzz::guarded([&] {
        IDOMShadingPatternType4567Brush::Data d;
        d.shadingType = data[0] & 0x80 ? uint8_t(data[0] & 0x7f) : uint8_t(4 + data[0] % 4);
        d.bitsPerFlag = data[1];
        d.bitsPerCoordinate = data[2];
        d.bitsPerComponent = data[3];
        shared_ptr<IDOMColorSpace> rgb = IDOMColorSpaceDeviceRGB::create(f);
        switch (control & 3) {
            case 0: d.colorSpace = IDOMColorSpaceDeviceGray::create(f); break;
            case 1: d.colorSpace = rgb; break;
            case 2: d.colorSpace = IDOMColorSpaceDeviceCMYK::create(f); break;
            default: d.colorSpace = IDOMColorSpaceIndexed::createFromTable(f, rgb, {255, 0, 0, 0, 0, 255}); break;
        }
        if (control & 4) {
            IDOMExponentialFunction::Data e;
            e.domain = {0, 1};
            e.numOutputs = d.colorSpace->getNumComponents();
            d.function = createInstance<IDOMExponentialFunction>(f, &e);
        }
        for (size_t i = 0; i < decodeCount; ++i) d.decode.push_back((float(data[6 + i]) - 64.0f) / 16.0f);
        const size_t start = 6 + decodeCount;
        d.dataSource = TulnOrvo::IPDFString::create(
            std::string_view(reinterpret_cast<const char*>(data + start), size - start), false, false);
        shared_ptr<IDOMShadingPatternType4567Brush> mesh = createInstance<IDOMShadingPatternType4567Brush>(f, &d);
        if (!mesh) fuzz::finding("mesh brush refused its record");
        uint64_t hash = 0;
        dynamic_cast<IDOMHashable*>(mesh.get())->computeHash(hash);
        IDOMShadingPatternType4567Brush::CMeshEntries entries = mesh->getMeshEntries();
        if (entries.size() > size) fuzz::finding("more entries than bytes");
        fuzz::guarded([&] {
            mesh->setMeshEntries(entries);
            if (mesh->getMeshEntries().size() != entries.size()) fuzz::finding("re-encoded mesh lost entries");
        });
        fuzz::guarded([&] { mesh->resolveIndexedColorSpace(f); });
        if (control & 8) mesh->convertColorSpace(f, IDOMColorSpaceDeviceCMYK::create(f), 0, 0);
    });
    return 0;
}
