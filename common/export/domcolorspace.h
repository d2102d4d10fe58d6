// The colour spaces of the DOM: the device and standard spaces (one shared
// instance of each per class factory), ICC-based, Indexed, DeviceN and Lab.
//
// Spaces are read-only once made (the ICC-based space's setProfile aside) and
// may be shared by any number of threads. Each keeps a plain pointer to the
// class factory that made it and reaches the colour manager through it.
//
// Errors: place "dom\\domcolorspace"; 16 for bad arguments, 2 without a class
// factory or colour manager, 504 when a shared instance is missing, 514 for
// spaces without colorant names, 2500 "A bad color space was encountered: %1".
#pragma once

#include <cstdint>

#include "domfunction.h"
#include "domresources.h"
#include "kplhash.h"
#include "kplobject.h"
#include "kplstring.h"
#include "kplvector.h"

namespace KPL {

// The value of IDOMColorSpace::getColorSpaceType.
enum eDOMColorSpaceType : int32_t {
    eDOMColorSpaceDeviceRGB = 0,
    eDOMColorSpaceDeviceGray = 1,
    eDOMColorSpaceDeviceCMYK = 2,
    eDOMColorSpacesRGB = 3,
    eDOMColorSpacesGray = 4,
    eDOMColorSpacescRGB = 5,
    eDOMColorSpaceICCBased = 6,
    eDOMColorSpaceIndexed = 7,
    eDOMColorSpaceDeviceN = 8,
    eDOMColorSpaceLab = 9,
    eDOMColorSpaceDeviceCMY = 10,
};

// The device and standard kinds: codes below 6, and 10.
inline constexpr bool isDeviceOrStandardColorSpaceType(int32_t type) { return (type >= 0 && type < 6) || type == 10; }

// The ICC 'Lab ' signature.
inline constexpr uint32_t kICCSignatureLab = 0x4C616220;

class IDOMColorSpace : public virtual IKPLObject, public virtual IDOMHashable {
public:
    virtual int32_t getColorSpaceType() const = 0;
    virtual uint8_t getNumComponents() const = 0;
    // Device and standard kinds, DeviceN and Indexed: true; ICC-based: false;
    // Lab: true when the a and b ranges are both 0 to 100.
    virtual bool hasDefaultRanges() const = 0;
    // True, with the range, when the space defines one for the component
    // (callers take 0 to 1 otherwise).
    virtual bool getComponentRange(uint8_t component, float& minimum, float& maximum) const = 0;
    // The ICC rendering intent (0 to 3) of the profile behind the space.
    virtual int32_t getRenderingIntent() const = 0;
    // Error 16 for an index past the names.
    virtual KPLSysString getColorantName(uint8_t index) const = 0;
    // Structural equality; without strict, DeviceRGB, DeviceGray and DeviceCMYK
    // also equal the colour manager's spaces that stand in for them.
    virtual bool equals(const shared_ptr<IDOMColorSpace>& other, bool strict) = 0;
    // Colorimetric equivalence, tested on a grid of colours after equals.
    virtual bool isEquivalent(const shared_ptr<IDOMColorSpace>& other, int32_t intent, uint32_t flags) = 0;
};

// Kinds with a fixed component count answer whether a count matches it.
class IDOMColorSpaceDeviceRGB : public IDOMColorSpace {
public:
    virtual bool matchesComponentCount(uint32_t count) const = 0;
    // The factory's shared instance; error 16 without factory, 504 when it has none.
    static shared_ptr<IDOMColorSpaceDeviceRGB> create(IKPLClassFactory* factory);
};
class IDOMColorSpaceDeviceGray : public IDOMColorSpace {
public:
    virtual bool matchesComponentCount(uint32_t count) const = 0;
    static shared_ptr<IDOMColorSpaceDeviceGray> create(IKPLClassFactory* factory);
};
class IDOMColorSpaceDeviceCMYK : public IDOMColorSpace {
public:
    virtual bool matchesComponentCount(uint32_t count) const = 0;
    static shared_ptr<IDOMColorSpaceDeviceCMYK> create(IKPLClassFactory* factory);
};
class IDOMColorSpaceDeviceCMY : public IDOMColorSpace {
public:
    virtual bool matchesComponentCount(uint32_t count) const = 0;
    static shared_ptr<IDOMColorSpaceDeviceCMY> create(IKPLClassFactory* factory);
};
class IDOMColorSpacesRGB : public IDOMColorSpace {
public:
    static shared_ptr<IDOMColorSpacesRGB> create(IKPLClassFactory* factory);
};
class IDOMColorSpacesGray : public IDOMColorSpace {
public:
    virtual bool matchesComponentCount(uint32_t count) const = 0;
    static shared_ptr<IDOMColorSpacesGray> create(IKPLClassFactory* factory);
};
class IDOMColorSpacescRGB : public IDOMColorSpace {
public:
    virtual bool matchesComponentCount(uint32_t count) const = 0;
    static shared_ptr<IDOMColorSpacescRGB> create(IKPLClassFactory* factory);
};

class IDOMColorSpaceICCBased : public IDOMColorSpace {
public:
    class Data : public CClassParams {
    public:
        shared_ptr<IDOMICCProfile> profile;
        shared_ptr<IDOMColorSpace> alternateSpace;  // may be null
    };
    // Error 16 without factory or profile, 6 when nothing is made, 2500 when
    // the profile is refused or the alternate's component count differs.
    // Without an alternate, 1, 3 and 4 channels get DeviceGray, DeviceRGB and
    // DeviceCMYK.
    static shared_ptr<IDOMColorSpaceICCBased> create(IKPLClassFactory* factory,
                                                     const shared_ptr<IDOMICCProfile>& profile,
                                                     const shared_ptr<IDOMColorSpace>& alternateSpace);

    virtual shared_ptr<IDOMICCProfile> getProfile() const = 0;
    // Caches the channel count, header intent and Lab flag from the colour
    // manager. Not thread-safe: call only while no other thread reads the space.
    virtual void setProfile(const shared_ptr<IDOMICCProfile>& profile) = 0;
    virtual shared_ptr<IDOMColorSpace> getAlternateSpace() const = 0;
    virtual bool isLab() const = 0;
};

class IDOMColorSpaceIndexed : public IDOMColorSpace {
public:
    class Data : public CClassParams {
    public:
        shared_ptr<IDOMColorSpace> baseSpace;
        shared_ptr<IDOMFunction> lookup;  // 1 input, one output per base component
    };
    static shared_ptr<IDOMColorSpaceIndexed> create(IKPLClassFactory* factory,
                                                    const shared_ptr<IDOMColorSpace>& baseSpace,
                                                    const shared_ptr<IDOMFunction>& lookup);
    // The lookup becomes an 8-bit sampled function over the table (a multiple
    // of the base's component count).
    static shared_ptr<IDOMColorSpaceIndexed> createFromTable(IKPLClassFactory* factory,
                                                             const shared_ptr<IDOMColorSpace>& baseSpace,
                                                             const CKPLVector<uint8_t>& table);

    virtual shared_ptr<IDOMColorSpace> getBaseSpace() const = 0;
    virtual shared_ptr<IDOMFunction> getLookupFunction() const = 0;
};

class IDOMDeviceNColorant : public virtual IKPLObject, public virtual IDOMHashable {
public:
    class Data : public CClassParams {
    public:
        KPLSysString name;
        bool hasSolidity = false;
        float solidity = 0.0f;                      // 0 to 1 when present
        shared_ptr<IDOMFunction> dotGain;           // 1 input, 1 output
        shared_ptr<IDOMColorSpace> alternateSpace;  // both or neither
        shared_ptr<IDOMFunction> tintTransform;
    };
    virtual const KPLSysString& getName() const = 0;
    // False (value untouched) without a solidity.
    virtual bool getSolidity(float& solidity) const = 0;
    virtual shared_ptr<IDOMFunction> getTintTransform() const = 0;
    virtual shared_ptr<IDOMFunction> getDotGain() const = 0;
    virtual shared_ptr<IDOMColorSpace> getAlternateSpace() const = 0;
};

class IDOMColorSpaceDeviceN : public IDOMColorSpace {
public:
    class Data : public CClassParams {
    public:
        bool isNChannel = false;
        shared_ptr<IDOMColorSpace> alternateSpace;
        shared_ptr<IDOMFunction> tintTransform;  // one input per colorant
        CKPLVector<shared_ptr<IDOMDeviceNColorant>> colorants;
        shared_ptr<IDOMColorSpace> processColorSpace;  // may be null
        CKPLVector<KPLSysString> processComponentNames;
        CKPLVector<KPLSysString> printingOrder;
    };
    // A colorant described by value: its full-strength colour in colorSpace
    // (null: the alternate space of the DeviceN space being made).
    class CColorantInfo {
    public:
        KPLSysString name;
        CKPLVector<float> values;
        shared_ptr<IDOMColorSpace> colorSpace;
    };

    static shared_ptr<IDOMColorSpaceDeviceN> create(IKPLClassFactory* factory,
                                                    const CKPLVector<shared_ptr<IDOMDeviceNColorant>>& colorants,
                                                    const shared_ptr<IDOMColorSpace>& alternateSpace,
                                                    const shared_ptr<IDOMFunction>& tintTransform,
                                                    const shared_ptr<IDOMColorSpace>& processColorSpace,
                                                    const CKPLVector<KPLSysString>& processComponentNames,
                                                    const CKPLVector<KPLSysString>& printingOrder, bool isNChannel);
    static shared_ptr<IDOMColorSpaceDeviceN> createFromColorantNames(IKPLClassFactory* factory,
                                                                     const CKPLVector<KPLSysString>& names,
                                                                     const shared_ptr<IDOMColorSpace>& alternateSpace,
                                                                     const shared_ptr<IDOMFunction>& tintTransform,
                                                                     const shared_ptr<IDOMColorSpace>& processColorSpace);
    // Makes the colorants and the tint transform (exponential, sampled or a
    // calculator program) from 1 to 32 descriptions.
    static shared_ptr<IDOMColorSpaceDeviceN> createFromColorantInfo(IKPLClassFactory* factory,
                                                                    const CKPLVector<CColorantInfo>& infos,
                                                                    const shared_ptr<IDOMColorSpace>& alternateSpace,
                                                                    const shared_ptr<IDOMColorSpace>& processColorSpace);

    virtual bool isNChannel() const = 0;
    virtual shared_ptr<IDOMColorSpace> getAlternateSpace() const = 0;
    virtual bool hasNonNoneColorant() const = 0;
    virtual shared_ptr<IDOMFunction> getTintTransform() const = 0;
    virtual shared_ptr<IDOMDeviceNColorant> getColorant(uint8_t index) const = 0;
    virtual shared_ptr<IDOMColorSpace> getProcessColorSpace() const = 0;
    virtual const CKPLVector<KPLSysString>& getProcessComponentNames() const = 0;
    virtual const CKPLVector<KPLSysString>& getPrintingOrder() const = 0;
    // Each colorant's name and full-tint colour in the target (null: the alternate space).
    virtual CKPLVector<CColorantInfo> getColorantInfos(IKPLClassFactory* factory,
                                                       const shared_ptr<IDOMColorSpace>& target) const = 0;
};

class IDOMColorSpaceLAB : public IDOMColorSpace {
public:
    class Data : public CClassParams {
    public:
        float aMin = -100.0f, aMax = 100.0f;
        float bMin = -100.0f, bMax = 100.0f;
        float whitePoint[3] = {1.0f, 1.0f, 1.0f};
        float blackPoint[3] = {0.0f, 0.0f, 0.0f};
    };
    // Error 16 without factory, 2500 "Unable to initialize LAB color space"
    // for a minimum above its maximum.
    static shared_ptr<IDOMColorSpaceLAB> create(IKPLClassFactory* factory, float whiteX, float whiteY, float whiteZ,
                                                float blackX, float blackY, float blackZ, float aMin, float aMax,
                                                float bMin, float bMax);

    virtual void getRange(float& aMin, float& aMax, float& bMin, float& bMax) const = 0;
    virtual void getWhitePoint(float& x, float& y, float& z) const = 0;
    virtual void getBlackPoint(float& x, float& y, float& z) const = 0;
};

// Same kind and, unless device or standard, equal structural hashes; error 16 for a null space.
bool sameColorSpaceKindAndHash(IDOMColorSpace* a, IDOMColorSpace* b);
// Equal counts, domains and ranges, one input, at most 6 outputs and equal
// values at every whole number of the domain.
bool functionsAreEquivalent(IDOMFunction* f, IDOMFunction* g);

// The tint transform from a list of colorant descriptions into a space:
// linear from the paper colour for one colorant, else a sampled function (2
// to 16 colorants) or a calculator program (Lab targets, more than 16).
shared_ptr<IDOMFunction> createDeviceNTintTransform(IKPLClassFactory* factory,
                                                    const CKPLVector<IDOMColorSpaceDeviceN::CColorantInfo>& infos,
                                                    const shared_ptr<IDOMColorSpace>& target);

}  // namespace KPL
