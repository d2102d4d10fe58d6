// Colour management: the colour manager (one per class factory, made with the
// factory's shared instances and held by it for the factory's life), the ICC
// profiles and transforms it works with, and the four built-in profiles.
//
// The colour manager may be called from any thread; its caches lock
// themselves, every Little CMS call that opens, builds or generates runs under
// the one process-wide Little CMS lock (getLcmsLock), running a transform
// takes no lock.
//
// Errors: place "common\\libcmm\\cmm" (manager), "common\\libcmm\\lcmsimplementation"
// (profiles and transforms), "common\\libcmm\\cmmpriv" (profile streams).
#pragma once

#include <cstdint>

#include "domcolorspace.h"
#include "kpllock.h"
#include "kplobject.h"
#include "kplstring.h"
#include "kplvector.h"

namespace KPL {


// Sample types of transforms: 8-bit, 16-bit and float, each with or without
// one extra channel per pixel (left untouched in the output).
enum eCmmSampleType : int32_t {
    eCmmSample8 = 0,
    eCmmSample8Extra = 1,
    eCmmSample16 = 2,
    eCmmSample16Extra = 3,
    eCmmSampleFloat = 4,
    eCmmSampleFloatExtra = 5,
};

// Black-point modes: 0 the library decides, 1 compensation, 2 no automatic
// compensation for version-4 profiles.
enum eCmmBlackPointMode : int32_t { eCmmBlackPointDefault = 0, eCmmBlackPointCompensate = 1, eCmmBlackPointNoAuto = 2 };

// An ICC profile. Immutable; shared between threads.
class ICmmProfile : public virtual IRCObject {
public:
    virtual uint8_t getNumComponents() const = 0;
    // Of the connection space (of the output space for a device link).
    virtual uint8_t getNumPCSComponents() const = 0;
    virtual int32_t getRenderingIntent() const = 0;
    virtual uint32_t getColorSpace() const = 0;
    virtual uint32_t getPCS() const = 0;
    virtual bool isDeviceLink() const = 0;
    virtual bool isLab() const = 0;
    virtual bool isPCSLab() const = 0;
    virtual uint32_t getDeviceClass() const = 0;
    virtual bool isIntentSupported(int32_t intent, bool input) const = 0;
    virtual void getVersion(uint8_t& major, uint8_t& minor) const = 0;
    virtual KPLSysString getDescription() const = 0;
    virtual CKPLVector<KPLSysString> getColorantNames() const = 0;
    // The hash of the profile's bytes: its identity everywhere in colour management.
    virtual uint64_t getHash() const = 0;
};

// A built colour transform; may run on several threads at once.
class ICmmTransform : public virtual IRCObject {
public:
    virtual void transform(const void* in, void* out, uint32_t count) const = 0;
};

// A gamut check: true when every pixel lies in the target's gamut. One thread at a time.
class ICmmOutOfGamutTransform : public ICmmTransform {
public:
    virtual bool checkGamut(const void* in, uint32_t count) = 0;
};

// Lab values of one DOM Lab space to and from XYZ of the D50 connection space.
// A pixel is three values, then one extra value when the flag is set (left as it is).
class IXyzConverter : public virtual IRCObject {
public:
    virtual void labToXYZ(const uint16_t* in, uint16_t* out, int32_t count, int32_t intent, bool extra) = 0;
    virtual void labToXYZ(const float* in, float* out, int32_t count, int32_t intent, bool extra) = 0;
    virtual void xyzToLab(const uint16_t* in, uint16_t* out, int32_t count, int32_t intent, bool extra) = 0;
    virtual void xyzToLab(const float* in, float* out, int32_t count, int32_t intent, bool extra) = 0;
};

class IColorManager : public virtual IKPLObject {
public:
    static constexpr CClassID kClassID{0x573cc514, 0x821611dc, 0x83140800, 0x200c9a66};

    // The factory's colour manager; error 16 without factory, 2 when it has none.
    static shared_ptr<IColorManager> create(IKPLClassFactory* factory);

    // Packed samples of any supported depth; a null destination converts
    // through the source's device-link profile.
    virtual void transformSamples(int32_t count, bool extra, const shared_ptr<IDOMColorSpace>& source,
                                  const shared_ptr<IDOMColorSpace>& destination, int32_t intent,
                                  int32_t blackPointMode, const uint8_t* in, uint8_t* out, uint8_t inBits,
                                  uint8_t outBits) = 0;
    // 32-bit floats in the units of the spaces; results clamped to the
    // destination's ranges (scRGB not).
    virtual void transformColors(int32_t count, bool extra, const shared_ptr<IDOMColorSpace>& source,
                                 const shared_ptr<IDOMColorSpace>& destination, int32_t intent,
                                 int32_t blackPointMode, const float* in, float* out) = 0;

    // Device links: a conversion between two spaces whose profiles have the
    // bytes of a registered pair goes through the pair's link instead of the
    // two profiles. Adding: error 16 for a missing argument, 2501 for a device
    // space (it has no profile of its own), 2500 for a link that is no device
    // link ("The specified ICC profile is not DeviceLink") or whose spaces do
    // not match the pair. A second link for a pair replaces the first.
    virtual void addDeviceLink(const shared_ptr<IDOMICCProfile>& source, const shared_ptr<IDOMICCProfile>& destination,
                               const shared_ptr<IDOMICCProfile>& link) = 0;
    virtual void addDeviceLink(const shared_ptr<IDOMColorSpace>& source, const shared_ptr<IDOMColorSpace>& destination,
                               const shared_ptr<IDOMICCProfile>& link) = 0;
    virtual uint32_t getNumDeviceLinks() = 0;
    // The pair's spaces as registered and the link's profile; error 16 at or
    // past the count.
    virtual void getDeviceLink(uint8_t index, shared_ptr<IDOMColorSpace>& source,
                               shared_ptr<IDOMColorSpace>& destination, shared_ptr<IDOMICCProfile>& link) = 0;
    // A pair never added is no error.
    virtual void removeDeviceLink(const shared_ptr<IDOMICCProfile>& source,
                                  const shared_ptr<IDOMICCProfile>& destination) = 0;
    virtual void removeDeviceLink(const shared_ptr<IDOMColorSpaceICCBased>& source,
                                  const shared_ptr<IDOMColorSpaceICCBased>& destination) = 0;
    // Whether each of count colours (floats in the source's units) lies in
    // the destination's gamut. Error 16 for a count of 0 or a missing argument.
    virtual bool isInGamut(uint32_t count, const shared_ptr<IDOMColorSpace>& source,
                           const shared_ptr<IDOMColorSpace>& destination, int32_t intent, int32_t blackPointMode,
                           const float* values) = 0;

    // Questions about the profile of a space (device spaces have none: error 2501).
    virtual uint8_t getNumComponents(const shared_ptr<IDOMColorSpace>& space) = 0;
    virtual uint8_t getNumComponents(const shared_ptr<IDOMICCProfile>& profile) = 0;
    virtual int32_t getRenderingIntent(const shared_ptr<IDOMColorSpace>& space) = 0;
    virtual uint32_t getColorSpaceSignature(const shared_ptr<IDOMColorSpace>& space) = 0;
    virtual void getProfileVersion(const shared_ptr<IDOMColorSpace>& space, uint8_t& major, uint8_t& minor) = 0;
    virtual uint32_t getDeviceClass(const shared_ptr<IDOMColorSpace>& space) = 0;
    virtual uint32_t getPCSSignature(const shared_ptr<IDOMColorSpace>& space) = 0;
    virtual bool isIntentSupported(const shared_ptr<IDOMColorSpace>& space, int32_t intent, bool input) = 0;
    virtual void getProfileDescription(const shared_ptr<IDOMColorSpace>& space, KPLSysString& out) = 0;
    virtual CKPLVector<KPLSysString> getColorantNames(const shared_ptr<IDOMColorSpace>& space) = 0;

    // The built-in profiles as resources, made on first request.
    virtual shared_ptr<IDOMICCProfile> getDefaultCMYKProfile() = 0;
    virtual shared_ptr<IDOMICCProfile> getDefaultGrayProfile() = 0;
    virtual shared_ptr<IDOMICCProfile> getDefaultRGBProfile() = 0;
    virtual shared_ptr<IDOMICCProfile> getDefaultscRGBProfile() = 0;

    // Settings: stored and read without a lock.
    virtual void setGrayToK(bool on) = 0;
    virtual bool getGrayToK() const = 0;
    void setConvertGrayToKOnly(bool on) { setGrayToK(on); }
    virtual void setDefaultBlackPointMode(int32_t mode) = 0;
    virtual int32_t getDefaultBlackPointMode() const = 0;
    virtual void setColorManagementOptions(bool a, bool b) = 0;
    virtual bool getColorManagementOptionA() const = 0;
    virtual bool getColorManagementOptionB() const = 0;

    // The spaces DeviceGray, DeviceRGB and DeviceCMYK convert as (by default
    // sGray, sRGB and an ICC-based space over the built-in CMYK profile).
    virtual void setGraySubstitute(const shared_ptr<IDOMColorSpace>& space) = 0;
    virtual shared_ptr<IDOMColorSpace> getGraySubstitute() = 0;
    virtual void setRGBSubstitute(const shared_ptr<IDOMColorSpace>& space) = 0;
    virtual shared_ptr<IDOMColorSpace> getRGBSubstitute() = 0;
    virtual void setCMYKSubstitute(const shared_ptr<IDOMColorSpace>& space) = 0;
    virtual shared_ptr<IDOMColorSpace> getCMYKSubstitute() = 0;
    // The substitute for the three device spaces, the space itself otherwise.
    virtual shared_ptr<IDOMColorSpace> getEffectiveColorSpace(const shared_ptr<IDOMColorSpace>& space) = 0;
    virtual shared_ptr<IDOMICCProfile> getICCProfile(const shared_ptr<IDOMColorSpace>& space) = 0;

    // The names the DOM colour spaces use for the same questions.
    shared_ptr<IDOMColorSpace> getICCSubstitute(const shared_ptr<IDOMColorSpace>& space) {
        return getEffectiveColorSpace(space);
    }
    uint8_t getProfileComponentCount(const shared_ptr<IDOMColorSpace>& space) { return getNumComponents(space); }
    int32_t getProfileRenderingIntent(const shared_ptr<IDOMColorSpace>& space) { return getRenderingIntent(space); }
    uint32_t getProfileColorSpace(const shared_ptr<IDOMColorSpace>& space) { return getColorSpaceSignature(space); }
};

// Enters the colour manager's class into the factory and makes the factory's
// colour manager (kept as its shared instance for the factory's life).
void registerColorManager(IKPLClassFactory* factory);

// The four ICC profiles carried in the executable; always true.
bool getBuiltInCMYKProfile(const uint8_t*& data, uint32_t& length);
bool getBuiltInGrayProfile(const uint8_t*& data, uint32_t& length);
bool getBuiltInsRGBProfile(const uint8_t*& data, uint32_t& length);
bool getBuiltInscRGBProfile(const uint8_t*& data, uint32_t& length);

// The process-wide Little CMS lock; made on first use, never destroyed.
CKPLCriticalSection& getLcmsLock();

}  // namespace KPL
