#include "convertindexedspace.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "dombase.h"
#include "domcolor.h"
#include "kplerror.h"

namespace KPL {

namespace {
constexpr const char* kFunction = "KPL::convertIndexedSpaceToUseDifferentUnderlying";
// Indexes of 16-bit samples reach no further.
constexpr float kMaxHival = 65535.0f;

bool refuse(const char* message) {
    reportWarningMessage(kFunction, message);
    return false;
}
}  // namespace

bool convertIndexedSpaceToUseDifferentUnderlying(IKPLClassFactory* factory, shared_ptr<IDOMColorSpace>& space,
                                                 const shared_ptr<IDOMColorSpace>& newBase, int32_t intent,
                                                 int32_t blackPointMode) {
    shared_ptr<IDOMColorSpaceIndexed> indexed = objectCast<IDOMColorSpaceIndexed>(space);
    if (!indexed) return refuse("Colour space wasn't indexed!");
    if (!factory || !newBase) throwKPLError(KPL_ERR_BAD_ARGUMENTS, "common\\support\\convertindexedspace", __LINE__);
    const uint32_t n = newBase->getNumComponents();
    shared_ptr<IDOMColorSpace> oldBase = indexed->getBaseSpace();
    shared_ptr<IDOMFunction> oldLookup = indexed->getLookupFunction();
    const uint32_t m = oldBase->getNumComponents();
    shared_ptr<IDOMColorSpaceIndexed> rebuilt = createInstance<IDOMColorSpaceIndexed>(factory);
    if (!rebuilt) return refuse("Could not rebuild image space!");

    IDOMSampledFunction::Data record;
    record.numInputs = 1;
    float low = 0.0f, high = 0.0f;
    oldLookup->getDomain(0, low, high);
    if (!(high < kMaxHival + 1.0f)) return refuse("Indexed space has too many entries!");
    const int32_t hival = high > -1.0f ? int32_t(high) : -1;
    record.domain.push_back(low);
    record.domain.push_back(high);
    record.numOutputs = n;
    std::vector<float> minimum(n), maximum(n);
    for (uint32_t j = 0; j < n; ++j) {
        if (!newBase->getComponentRange(uint8_t(j), minimum[j], maximum[j])) {
            minimum[j] = 0.0f;
            maximum[j] = 1.0f;
        }
        record.range.push_back(minimum[j]);
        record.range.push_back(maximum[j]);
    }
    record.decode = record.range;
    record.bitsPerSample = 8;
    // No entries: the table is empty, which the vector refuses.
    if (n == 0 || hival < 0) throwVectorAccessError();
    record.size.push_back(uint32_t(hival) + 1);
    record.samples.resize((uint32_t(hival) + 1) * n);

    shared_ptr<IDOMColor> prototype = createInstance<IDOMColor>(factory);
    if (!prototype)
        throwKPLErrorWithMessage(KPL_ERR_PANIC, "common\\support\\convertindexedspace", __LINE__,
                                 "Could not create prototype colour!");
    prototype->setColorSpace(oldBase, true);
    std::vector<float> entry(std::max<uint32_t>(m, oldLookup->getNumOutputs()));
    for (int32_t i = 0; i <= hival; ++i) {
        const float index = float(i);
        oldLookup->evaluate(&index, entry.data());
        shared_ptr<IKPLObject> copy;
        if (!prototype->clone(copy, factory) || !copy) return refuse("Could not clone colour!");
        shared_ptr<IDOMColor> colour = objectCast<IDOMColor>(std::move(copy));
        if (!colour) return false;
        for (uint32_t c = 0; c < m; ++c) colour->setComponent(uint8_t(c), entry[c]);
        colour->convertToColorSpace(newBase, uint32_t(blackPointMode), uint32_t(intent), factory);
        for (uint32_t j = 0; j < n; ++j) {
            float x = (colour->getComponent(uint8_t(j)) - minimum[j]) / (maximum[j] - minimum[j]);
            x = x > 0.0f ? (x < 1.0f ? x : 1.0f) : 0.0f;  // a NaN goes to 0
            record.samples[uint32_t(i) * n + j] = uint8_t(x * 255.0f + 0.5f);
        }
    }

    shared_ptr<IDOMSampledFunction> lookup = createInstance<IDOMSampledFunction>(factory);
    if (!lookup || !lookup->init(record)) return refuse("Could not create new mapping function!");
    IDOMColorSpaceIndexed::Data spaceRecord;
    spaceRecord.baseSpace = newBase;
    spaceRecord.lookup = lookup;
    if (!rebuilt->init(spaceRecord)) return refuse("Could not rebuild image space!");
    space = rebuilt;
    return true;
}

}  // namespace KPL
