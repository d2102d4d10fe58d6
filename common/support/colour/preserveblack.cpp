#include "preserveblack.h"

#include "complexcolour.h"
#include "kplerror.h"

namespace KPL {

namespace {
constexpr const char* kPlace = "common\\support\\preserveblack";

bool allZero(const IDOMColor& colour, uint8_t count) {
    for (uint8_t i = 0; i < count; ++i)
        if (colour.getComponent(i) != 0.0f) return false;
    return true;
}

// The first three components 0 and the fourth 1.
bool cmykBlack(const IDOMColor& colour) { return allZero(colour, 3) && colour.getComponent(3) == 1.0f; }

// DeviceN, LAB and DeviceCMY spaces and ICC-based Lab spaces take no preserved black.
bool refusesBlack(const shared_ptr<IDOMColorSpace>& space) {
    const int32_t type = space->getColorSpaceType();
    if (type >= eDOMColorSpaceIndexed) return true;
    if (type != eDOMColorSpaceICCBased) return false;
    shared_ptr<IDOMColorSpaceICCBased> icc = objectCast<IDOMColorSpaceICCBased>(space);
    return icc && icc->isLab();
}
}  // namespace

bool preservePureBlackRecursive(IKPLClassFactory* factory, const shared_ptr<IDOMColor>& colour) {
    if (!factory || !colour) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    shared_ptr<IDOMColorSpace> space = colour->getColorSpace();
    switch (space->getColorSpaceType()) {
        case eDOMColorSpaceDeviceRGB:
        case eDOMColorSpacesRGB:
        case eDOMColorSpacescRGB: return allZero(*colour, 3);
        case eDOMColorSpaceDeviceGray:
        case eDOMColorSpacesGray: return allZero(*colour, 1);
        case eDOMColorSpaceDeviceCMYK: return cmykBlack(*colour);
        case eDOMColorSpaceICCBased: {
            shared_ptr<IDOMColorSpaceICCBased> icc = objectCast<IDOMColorSpaceICCBased>(space);
            if (!icc || icc->isLab()) return false;
            const uint8_t n = space->getNumComponents();
            if (n == 1 || n == 3) return allZero(*colour, n);
            return n == 4 && cmykBlack(*colour);
        }
        case eDOMColorSpaceIndexed: {
            shared_ptr<IDOMColor> base = cloneAs<IDOMColor>(colour, factory);
            resolveIndexedColour(factory, base);
            return base && preservePureBlackRecursive(factory, base);
        }
        case eDOMColorSpaceDeviceN: {
            bool anyBlack = false;
            const uint8_t n = space->getNumComponents();
            for (uint8_t i = 0; i < n; ++i) {
                const bool black = space->getColorantName(i) == "Black";
                anyBlack = anyBlack || black;
                if (colour->getComponent(i) != (black ? 1.0f : 0.0f)) return false;
            }
            return anyBlack;
        }
        default: return false;
    }
}

bool preservePureBlack(IKPLClassFactory* factory, shared_ptr<IDOMColor>& colour,
                       const shared_ptr<IDOMColorSpace>& destination, int32_t intent, int32_t blackPointMode) {
    if (!factory || !colour || !destination) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    if (!preservePureBlackRecursive(factory, colour)) return false;
    if (refusesBlack(destination)) return false;
    if (colour->getColorSpace()->getColorSpaceType() == eDOMColorSpaceIndexed) {
        resolveIndexedColour(factory, colour);
        if (!colour) return false;
    }
    const uint8_t d = destination->getNumComponents();
    if (d != 4) {
        if (d != 1 && d != 3)
            throwKPLErrorWithMessage(KPL_ERR_GENERAL, kPlace, __LINE__,
                                     "Internal Error: Unexpected number of target color components for pure black");
        colour->setColorSpace(destination, true);
        for (uint8_t i = 0; i < d; ++i) colour->setComponent(i, 0.0f);
        return true;
    }
    shared_ptr<IDOMColorSpace> space = colour->getColorSpace();
    const uint8_t n = space->getNumComponents();
    switch (space->getColorSpaceType()) {
        case eDOMColorSpaceDeviceCMYK: colour->setComponent(3, 0.0f); break;
        case eDOMColorSpaceDeviceRGB:
        case eDOMColorSpaceDeviceGray:
        case eDOMColorSpacesRGB:
        case eDOMColorSpacesGray:
        case eDOMColorSpacescRGB:
            for (uint8_t i = 0; i < n; ++i) colour->setComponent(i, 1.0f);
            break;
        case eDOMColorSpaceICCBased:
            if (n == 1 || n == 3) {
                for (uint8_t i = 0; i < n; ++i) colour->setComponent(i, 1.0f);
            } else if (n == 4) {
                colour->setComponent(3, 0.0f);
            } else {
                throwKPLErrorWithMessage(KPL_ERR_GENERAL, kPlace, __LINE__,
                                         "Internal Error: Unexpected number of ICC space components for pure black");
            }
            break;
        default:
            // DeviceN black: no conversion, plain black in the destination.
            colour->setColorSpace(destination, true);
            for (uint8_t i = 0; i < 4; ++i) colour->setComponent(i, i == 3 ? 1.0f : 0.0f);
            return true;
    }
    // The colour without its black, converted, with full black added.
    colour->convertToColorSpace(destination, uint32_t(blackPointMode), uint32_t(intent), factory);
    colour->setComponent(3, 1.0f);
    return true;
}

}  // namespace KPL
