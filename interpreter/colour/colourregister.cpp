// Entry of the colour operators into the runtime.
#include "blendpaint.h"
#include "ciestages.h"
#include "colourops.h"
#include "graphics.h"
#include "vmcore.h"

namespace {

// The null procedure in the last row ends the loop in colourRegister, so new rows go above it.
// colourSetSeparationName looks up the stdtinttransform name in systemdict to recognise the
// standard tint transform.
const VmOperatorDef kColourOperators[] = {
    {opSetdevicecolor, SN_setgray, 1},
    {opSetdevicecolor, SN_setrgbcolor, 3},
    {opSetdevicecolor, SN_setcmykcolor, 4},
    {opSetdevicecolor, SN_sethsbcolor, 0x8003},
    {opSetdevicecolor, SN_setcmykoverprint, 0x8004},
    {opSetcolor, SN_setcolor, 0},
    {opSetcolorspace, SN_setcolorspace, 0},
    {opCurrentgray, SN_currentgray, 0},
    {opCurrentrgbcolor, SN_currentrgbcolor, 0},
    {opCurrentrgbcolor, SN_currenthsbcolor, 1},
    {opCurrentcmykcolor, SN_currentcmykcolor, 0},
    {opCurrentcolor, SN_currentcolor, 0},
    {opCurrentcolorspace, SN_currentcolorspace, 0},
    {opStdtinttransform, SN_stdtinttransform, 0},
    {opResetdefaultspaces, SN_resetdefaultspaces, 0},
    {opSetcolorrendering, SN_setcolorrendering, 0},
    {opCurrentcolorrendering, SN_currentcolorrendering, 0},
    {opCompandadjust, SN_compandadjust, 0},
    {nullptr, 0, 0},
};

}  // namespace

// Fills the runtime's hooks as well as its operator table: the dictionary recompile hook, and
// cieDestroy for both CIE object types. It has to run before colour operators or CIE objects are
// used. Devices are handed over by address, so their descriptors must stay in place.
void colourRegister() {
    colourInstallBlendPainters();
    for (const VmOperatorDef* d = kColourOperators; d->proc; ++d) vmRegisterOperator(d->sysName, d->proc);
    vmSubsystems().colourRecompileSpaceDict = cieRecompileSpace;
    vmSubsystems().destroy[VT_CIESPACE] = cieDestroy;
    vmSubsystems().destroy[VT_CIECRD] = cieDestroy;
    devAddBuiltin(&kDevCsd2Base);
    devAddBuiltin(&kDevFrontInd2Base);
    devAddBuiltin(&kDevInd2Base);
    devAddBuiltin(&kDevFrontCie2Xyz);
    devAddBuiltin(&kDevCie2Xyz);
    devAddBuiltin(&kDevFrontCie2Base);
    devAddBuiltin(&kDevCie2Base);
}
