// ICC colour management of the interpreter: the profile set that the three
// page-device set-up strings build, and the colour-management module, a table
// of fourteen operations through which every ICC conversion goes. Profiles and
// transforms come from the process-wide Little CMS cache (kpllcmscache.h).
//
// Profile indices are 1-based positions in a set's entries; below 1 means
// none. Operations answer 0 or an interpreter error (E_...), with $error's
// errorinfo set where a profile or Little CMS refused.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vmtypes.h"

namespace KPL {
class CLCMSCachedProfile;
class CLCMSCachedTransform;
}  // namespace KPL
struct VmDict;
struct iccModule;

// One transform made from an entry as input.
struct iccTransformEntry {
    int32_t outputIndex;  // -1 for a device link
    int32_t blackPointMode;
    KPL::CLCMSCachedTransform* transform;  // counted; none when input and output are one profile
    VmValue intent;
};

struct iccProfileEntry {
    int32_t channels;
    int32_t dataSize;
    uint8_t* data;  // a copy of bytes added from memory, else none
    char* name;     // the set-up's name, none for bytes added from memory
    KPL::CLCMSCachedProfile* profile;  // counted
    int32_t transformCount;
    iccTransformEntry* transforms;
    uint32_t deviceClass, colourSpace, pcs;
    int32_t linkInput, linkOutput;
};

struct iccProfileSet {
    int32_t ready;
    int32_t entryCount;
    int32_t setupEntryCount;
    iccProfileEntry* entries;
    int32_t blackPointMode;  // 0 default, 1 off, 2 on
    int32_t linkCount;
    int32_t outputGrey, outputRGB, outputCMYK;
    int32_t inputGrey, inputRGB, inputCMYK;
    int32_t imageGrey, imageRGB, imageCMYK;
    int32_t blendGrey, blendRGB, blendCMYK;
    int32_t finalOutput;
    int32_t xyz;
    int32_t finalChannels;
    char* finalName;
    int32_t savedInputCMYK, savedInputRGB, savedInputGrey, savedImageCMYK, savedImageRGB, savedImageGrey;
    int32_t overrideActive;
};

// Flags of a request.
enum : uint32_t {
    ICC_IMAGE_SAMPLES = 0xF,  // any of these: raw image samples, the image input profiles
    ICC_OVERPRINT_SIM = 0x10,
    // Set on return: the samples were copied as they are (only their depth
    // changed), with no transform.
    ICC_COPIED = 0x80000000u,
};

struct iccRequest {
    uint32_t inFamily;   // low five bits the component count; 0x80 CIE-based (as XYZ)
    int32_t inProfile;   // 0 or less: chosen; on return the index used
    VmValue intent;      // a rendering-intent name
    const void* inSamples;
    int32_t inBits;      // 8 or 16
    uint32_t outFamily;
    int32_t outProfile;  // 0 or less: chosen; on return the index used, -1 for a link
    void* outSamples;    // may be inSamples
    int32_t outBits;
    int32_t resultChannels;
    uint32_t flags;
    int64_t count;       // pixels
};

// Block of control calls 67074, 67075 and 68113, and of iccGetProfileData. The
// index comes before the component count, as the PDF reader and the DOM device
// lay out their profile blocks.
struct iccProfileData {
    const uint8_t* bytes;
    int32_t size;
    int32_t index;
    int32_t channels;
};

struct iccModule {
    int (*setupProfiles)(VmContext* ctx, const iccModule* module, iccProfileSet** setSlot, const char* inputGrey,
                         const char* inputRGB, const char* inputCMYK, const char* outputGrey, const char* outputRGB,
                         const char* outputCMYK, const char* outputFinal, const char* xyz, const char* blendGrey,
                         const char* blendRGB, const char* blendCMYK);
    int (*setImageProfiles)(VmContext* ctx, const iccModule* module, iccProfileSet* set, const char* imageGrey,
                            const char* imageRGB, const char* imageCMYK);
    int (*freeProfileSet)(VmContext* ctx, const iccModule* module, iccProfileSet** setSlot);
    int (*convert)(VmContext* ctx, const iccModule* module, iccProfileSet* set, iccRequest* request);
    int (*available)(VmContext* ctx, const iccModule* module);
    int (*resetProfileSet)(VmContext* ctx, const iccModule* module, iccProfileSet* set, int releaseAll);
    int (*addProfileFromMemory)(VmContext* ctx, const iccModule* module, iccProfileSet* set, const uint8_t* bytes,
                                int32_t size, int32_t channels, int32_t* index);
    int (*setBlackPointMode)(VmContext* ctx, const iccModule* module, iccProfileSet* set, VmValue name);
    int (*addDeviceLink)(VmContext* ctx, const iccModule* module, iccProfileSet* set, const char* inputPart,
                         const char* outputPart, const char* linkName);
    int (*getDefaultProfiles)(VmContext* ctx, const iccModule* module, iccProfileSet* set, int32_t* first,
                              int32_t* second, int32_t* third, int which);
    int (*getFinalProfile)(VmContext* ctx, const iccModule* module, iccProfileSet* set, int32_t* index,
                           int32_t* channels);
    int (*getResultChannels)(VmContext* ctx, const iccModule* module, iccProfileSet* set, iccRequest* request);
    int (*copyProfileSet)(VmContext* ctx, const iccModule* module, const iccProfileSet* source,
                          iccProfileSet** destinationSlot);
    int (*getProfileData)(VmContext* ctx, const iccModule* module, iccProfileSet* set, iccProfileData* query);
};

// The module over Little CMS.
const iccModule* iccLittleCMSModule();
// The module "@colourc" takes when it opens: the host stores it when it makes a
// context (tests store it themselves); none means no colour management.
extern const iccModule* iccModulePointer;

// The operations by their own names.
int iccSetupProfiles(VmContext* ctx, const iccModule* module, iccProfileSet** setSlot, const char* inputGrey,
                     const char* inputRGB, const char* inputCMYK, const char* outputGrey, const char* outputRGB,
                     const char* outputCMYK, const char* outputFinal, const char* xyz, const char* blendGrey,
                     const char* blendRGB, const char* blendCMYK);
int iccSetImageProfiles(VmContext* ctx, const iccModule* module, iccProfileSet* set, const char* imageGrey,
                        const char* imageRGB, const char* imageCMYK);
int iccFreeProfileSet(VmContext* ctx, const iccModule* module, iccProfileSet** setSlot);
int iccConvert(VmContext* ctx, const iccModule* module, iccProfileSet* set, iccRequest* request);
int iccResetProfileSet(VmContext* ctx, const iccModule* module, iccProfileSet* set, int releaseAll);
int iccAddProfileFromMemory(VmContext* ctx, const iccModule* module, iccProfileSet* set, const uint8_t* bytes,
                            int32_t size, int32_t channels, int32_t* index);
int iccSetBlackPointMode(VmContext* ctx, const iccModule* module, iccProfileSet* set, VmValue name);
int iccAddDeviceLink(VmContext* ctx, const iccModule* module, iccProfileSet* set, const char* inputPart,
                     const char* outputPart, const char* linkName);
int iccGetDefaultProfiles(VmContext* ctx, const iccModule* module, iccProfileSet* set, int32_t* first,
                          int32_t* second, int32_t* third, int which);
int iccGetFinalProfile(VmContext* ctx, const iccModule* module, iccProfileSet* set, int32_t* index,
                       int32_t* channels);
int iccGetResultChannels(VmContext* ctx, const iccModule* module, iccProfileSet* set, iccRequest* request);
int iccCopyProfileSet(VmContext* ctx, const iccModule* module, const iccProfileSet* source,
                      iccProfileSet** destinationSlot);
int iccGetProfileData(VmContext* ctx, const iccModule* module, iccProfileSet* set, iccProfileData* query);

// Puts the transform for two entries into slot (none when both are one profile
// object; outProfile none for a device link).
int iccCreateTransform(VmContext* ctx, const iccModule* module, iccProfileSet* set,
                       KPL::CLCMSCachedTransform** slot, iccProfileEntry* inProfile, int inChannels,
                       iccProfileEntry* outProfile, int outChannels, VmValue intent);
int iccResolveProfileName(VmContext* ctx, iccProfileSet* set, const char* name, int channels, int32_t* slot);
int iccLoadNamedProfile(VmContext* ctx, const char* name, KPL::CLCMSCachedProfile** profile);
// Component count of a data colour space signature, and whether it is subtractive.
int iccProfileChannels(uint32_t colourSpace);
int iccIsSubtractiveSpace(uint32_t signature);

// --- The set-up strings --------------------------------------------------------------------
enum { ICC_VALUE_MAX = 1023 };
enum IccSetupKey {
    ICC_XYZ, ICC_INPUT_RGB, ICC_INPUT_RGB_IMAGE, ICC_OUTPUT_RGB, ICC_INPUT_GREY, ICC_INPUT_GREY_IMAGE,
    ICC_OUTPUT_GREY, ICC_OUTPUT_FINAL, ICC_INPUT_CMYK, ICC_INPUT_CMYK_IMAGE, ICC_OUTPUT_CMYK, ICC_SETUP_KEYS
};
enum IccBlendKey { ICC_BLEND_RGB, ICC_BLEND_GREY, ICC_BLEND_CMYK, ICC_BLEND_KEYS };
// Value fields of "ProfileSetup" (blend = 0) or "BlendingProfileSetup" (blend = 1):
// the string's items parsed into fields[key]; fields start empty and a key given
// twice keeps its last value. configurationerror for an unknown key or a value
// of more than ICC_VALUE_MAX bytes (fields are then unspecified).
int iccParseSetupString(const uint8_t* text, size_t length, int blend, char (*fields)[ICC_VALUE_MAX + 1]);
// One item of "DeviceLinkProfileSetup" from position *at: input part up to the
// first ",", output part up to the first "=", link name up to ";". Answers 1 with
// an item, 0 at the end; an item without its "," and "=", or with a part of more
// than ICC_VALUE_MAX bytes, is skipped (answering -1).
int iccNextDeviceLinkItem(const uint8_t* text, size_t length, size_t* at, char* input, char* output, char* link);

// Called by the named output devices after a page-device change with the page
// device dictionary: parses and applies the set-up strings for the "@colourc"
// node of the chain and answers the output and final profile indices (-1 none).
int iccApplyProfileSetup(VmContext* ctx, VmDict* dict, int32_t* outGrey, int32_t* outRGB, int32_t* outCMYK,
                         int32_t* final, int forceHookReset);

// The part of the "@colourc" private record the set-up works on (the device's
// own record begins with it).
struct IccDeviceState {
    const iccModule* module;
    iccProfileSet* set;
    // Dropped when a new "ProfileSetup" arrives: the cache of generated profiles.
    void (*dropGenerated)(VmContext* ctx, IccDeviceState* state);
};
