// DeviceN and Indexed colours turned into ordinary colours: a DeviceN colour
// into its alternate space through its tint transform, an Indexed colour into
// its base space through its lookup. Spot merging: DeviceN colours rewritten
// with their spots folded into process colorants, kept or dropped. The
// DeviceN space of a list of named colorants.
//
// Errors: place "common\\support\\complexcolour"; 16 "No input colour!" (16
// for a null space), 2500 for a colour of the wrong kind, 99 "Tint transform
// has too many components" past 32 inputs or outputs, 6 when no colour is made.
#pragma once

#include "domcolor.h"
#include "domimagefilters.h"
#include "domnode.h"
#include "kplcolormanager.h"

namespace KPL {

// Replaces a DeviceN or Indexed colour by its equivalent (null when it paints
// nothing), keeping its alpha; other colours are left as they are.
void simplifyComplexColour(IKPLClassFactory* factory, shared_ptr<IDOMColor>& colour);
// Replaces an Indexed colour by the colour its index selects in the base
// space, keeping its alpha, without simplifying that colour further.
void resolveIndexedColour(IKPLClassFactory* factory, shared_ptr<IDOMColor>& colour);
// The DeviceN colour in the alternate space; null when every colorant is "None".
shared_ptr<IDOMColor> processDeviceNColor(IKPLClassFactory* factory, const shared_ptr<IDOMColor>& colour);
// The Indexed colour in its base space, simplified again unless baseOnly.
shared_ptr<IDOMColor> processIndexedColor(IKPLClassFactory* factory, const shared_ptr<IDOMColor>& colour,
                                          bool baseOnly);
// Whether paint in the space shows nothing: a DeviceN space whose colorants
// are all "None", or an Indexed space over one (however deep).
bool isComplexColourSpace(const shared_ptr<IDOMColorSpace>& space);
// Whether the tint transform ignores one of the space's real colorants: the
// outputs stay the same for 30 tints of it from 0 (every other input 0).
// False when no colorant, or every colorant, is "None".
bool hasIgnoredDeviceNColorant(const shared_ptr<IDOMColorSpaceDeviceN>& space);

// The same probe under the name the renderer's ink queries use: a space
// whose real colorant is hidden behind one that paints nothing.
inline bool complexColorTest(const shared_ptr<IDOMColorSpaceDeviceN>& space) {
    return hasIgnoredDeviceNColorant(space);
}

// --- Spot merging ---------------------------------------------------------------------

// How the colours of one DeviceN space are rewritten: which source components
// are process colorants, kept spots, merged spots (with their process
// equivalents) or dropped, and the chain their process part goes through.
// Filled by buildSpotToProcessConversions, then only read (by any number of
// threads at once). Tints are 0 (none) to 1 (full).
class CComplexColourConversion {
public:
    CComplexColourConversion();
    ~CComplexColourConversion();
    // Error 99 "Internal Error: Target color space missing" (place
    // "common\\export\\complexcolour") when nothing is left to paint.
    shared_ptr<IDOMColorSpace> getTargetColorSpace() const;

    IKPLClassFactory* factory = nullptr;  // not counted
    bool active = false;                  // applying it changes something
    shared_ptr<IDOMColorSpace> targetSpace;
    uint32_t inputCount = 0;
    bool hasProcessInput = false;
    // The leading target components that are process colorants.
    uint32_t processOutputCount = 0;
    // Four components, the source's process colorants expressed in it.
    shared_ptr<IDOMColorSpace> processSpace;
    // Per process colorant: the source component carrying it, or -1.
    CKPLVector<int8_t> processMap;
    // Step 0 from the process space, step j from step j-1's space; empty
    // when every step changes nothing.
    CKPLVector<IDOMImageSpotMergerFilter::CProcessConversion, 1> conversions;
    bool preserveBlack = false;  // in the float path's first step
    // Per source component: the target index of a kept spot, or -1.
    CKPLVector<int8_t> outputMap;
    // Per source component: its process equivalents when merged, else empty.
    CKPLVector<CKPLVector<float>> tints;
    shared_ptr<IColorManager> colorManager;
};

// Prepares the record for the source space. The process space is the given
// one (4 components), else the source's own when it has 4, else DeviceCMYK.
// Each step of the chain is (outputSpace, intent, black-point mode); a lone
// step without a space takes the source's alternate space (4 components);
// the last space, of 1 to 4 components, is the final process space. Source
// components named like a process colorant are process input; a name in
// drop, and "None", is dropped; a name with a merge info (the given infos,
// or the source's own when none are given; none at all without merge) that
// is not "All" nor in keep is merged; every other component is kept. Error 16
// for missing arguments and spaces of the wrong size, 2500 for process names
// neither empty nor 4.
void buildSpotToProcessConversions(CComplexColourConversion& record, IKPLClassFactory* factory,
                                   const shared_ptr<IDOMColorSpaceDeviceN>& source,
                                   const shared_ptr<IDOMColorSpace>& processSpace, bool merge,
                                   const CKPLVector<IDOMColorSpaceDeviceN::CColorantInfo, 1>& mergeInfos,
                                   const CKPLVector<KPLSysString>& keepNames, const CKPLVector<KPLSysString>& dropNames,
                                   const CKPLVector<IDOMImageSpotMergerFilter::CProcessConversion>& conversions,
                                   bool preserveBlack);
// One colour's components (inputCount in) to the target's (out). Error 99
// "Called when no processing is required or where a null result would
// occur" for a record that is not active or has no target; 16 for null
// arrays, capacities below the counts or a record not made by the builder.
void complexColourConvertComponents(const CComplexColourConversion& record, const float* in, uint32_t inCapacity,
                                    float* out, uint32_t outCapacity);
// A DOM colour in the target space with the input's alpha; error 16 without
// colour or factory or for a source of more than 32 components.
void complexColourConvertColor(const CComplexColourConversion& record, shared_ptr<IDOMColor>& result,
                               const shared_ptr<IDOMColor>& input, IKPLClassFactory* factory);
// A row of 8-bit pixels (inputCount samples, then one extra byte with the
// flag, copied) to 8-bit target pixels. No black preservation. Error 16 for
// null or short buffers.
void complexColourConvertRow(const CComplexColourConversion& record, uint32_t pixels, const uint8_t* in,
                             uint64_t inLength, uint8_t* out, uint64_t outLength, bool extra);

// The DeviceN space over target (1, 3 or 4 components: Gray; Red, Green,
// Blue; Cyan, Magenta, Yellow, Black) whose colorants are the target's
// process colorants followed by the names, each spot looking as the first
// DeviceN space of the content painting it shows it (those whose colorant
// has a tint transform of its own first), else as the target's minimum.
// Error 16 for missing arguments, 2500 for a target without components, 100
// for other counts, 2 for an unnamed colorant.
void buildDeviceNSpaceForColorants(shared_ptr<IDOMColorSpace>& result, IKPLClassFactory* factory,
                                   const shared_ptr<IDOMColorSpace>& target, const CKPLVector<KPLSysString>& names,
                                   const shared_ptr<IDOMNode>& node);

}  // namespace KPL
