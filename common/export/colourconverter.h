// The colour converter transform: every colour, image, brush and shading of
// DOM content carried into one target colour space, through the blending
// spaces of the page group and of isolated transparency groups on the way.
// Images are not converted here: they come back as filtered images whose
// samples are converted when read (cached unless the environment variable
// ORVO_DONT_CACHE_CONVERTED_IMAGES holds a value when the converter is made).
//
// Errors (place "transforms\\colourconverter"): 1 an option before
// initialisation, 2 an inconsistency or a failed copy, 15 an abort, 16 a bad
// argument or a target of type Indexed, DeviceN or DeviceCMY, 99 with a
// message, 110 spot merging into a target without 4 components, 503 a
// shading brush of an unknown kind, 504 a char-path group that cannot be
// wrapped, 2500 a group space that cannot be hashed or a shading of more
// than 32 components. A failed setter changes nothing.
#pragma once

#include <cstdint>

#include "domcolorspace.h"
#include "domresources.h"
#include "kplstring.h"
#include "kplvector.h"
#include "progressmonitor.h"
#include "transform.h"

namespace TulnOrvo {

class ITulnOrvo;

class IColorConverterTransform : public ITransform {
public:
    static KPL::shared_ptr<IColorConverterTransform> create(const KPL::shared_ptr<ITulnOrvo>& root,
                                                            const KPL::shared_ptr<IProgressMonitor>& monitor);

    // Types 0-6 and 9 only.
    virtual void setTargetColorSpace(const KPL::shared_ptr<KPL::IDOMColorSpace>& space) = 0;
    virtual KPL::shared_ptr<KPL::IDOMColorSpace> getTargetColorSpace() const = 0;
    virtual void setTargetICCProfile(const KPL::shared_ptr<KPL::IDOMICCProfile>& profile) = 0;
    virtual void setTargetDefaultCMYKProfile() = 0;
    // 0 to 3; from then on every conversion uses it.
    virtual void setRenderingIntent(uint32_t intent) = 0;
    virtual void setUseContentRenderingIntent(bool on) = 0;
    virtual void setPreservePureBlack(bool text, bool graphics) = 0;
    virtual void setLeaveDeviceColorSpaces(bool on) = 0;
    virtual void setDeviceTargetByComponentCount(bool on) = 0;
    virtual void setCheckDeviceNAlternate(bool on) = 0;
    virtual void setCheckDeviceNColorantSpaces(bool on) = 0;
    virtual void setPreserveDeviceN(bool on) = 0;
    virtual void setLeaveEquivalentImages(bool on) = 0;
    virtual void setSkipRenderedContent(bool on) = 0;
    virtual void setConvertEquivalentSpaces(bool on) = 0;
    // type 0..10; type 6 (ICCBased) sets every ICC component count too.
    virtual void setConvertColorSpaceType(uint32_t type, bool convert) = 0;
    virtual bool getConvertColorSpaceType(uint32_t type) const = 0;
    // count 1..32.
    virtual void setConvertICCBasedComponentCount(uint8_t count, bool convert) = 0;
    // 0.0: no limit.
    virtual void setMaxICCProfileVersion(uint8_t major, uint8_t minor) = 0;
    virtual void setConvertLuminositySoftMasks(bool on) = 0;
    virtual void setUseGroupColorSpaces(bool on) = 0;
    virtual void setKeepOverprintMode(bool on) = 0;
    virtual void setSpotColorOptions(bool mergeSpotColors, bool useColorantList,
                                     const KPL::CKPLVector<KPL::IDOMColorSpaceDeviceN::CColorantInfo, 1>& colorants,
                                     const KPL::CKPLVector<KPL::KPLSysString>& retainedSpots,
                                     const KPL::CKPLVector<KPL::KPLSysString>& droppedSpots,
                                     bool knockOutDroppedSpots) = 0;
};

}  // namespace TulnOrvo
