// ICC profiles and transforms over Little CMS.
#pragma once

#include <lcms2.h>

#include "kplbuffer.h"
#include "kplcolormanager.h"

namespace KPL {

class IInputStream;
class IDOMICCProfile;

class CLcmsProfile : public ICmmProfile {
public:
    ~CLcmsProfile() override;

    static shared_ptr<ICmmProfile> createFromMemory(const void* bytes, uint32_t length);
    static shared_ptr<ICmmProfile> createFromStream(const shared_ptr<IInputStream>& stream);
    static shared_ptr<ICmmProfile> createFromICCProfile(const shared_ptr<IDOMICCProfile>& profile);
    // The XYZ identity profile, identity hash of "lcmsxyzprofile".
    static shared_ptr<ICmmProfile> createXYZ();
    // The gamut-check null profile, identity hash of "nullprofile".
    static shared_ptr<ICmmProfile> createNull();

    // Error 2500 without a handle.
    cmsHPROFILE getHandle() const;

    uint8_t getNumComponents() const override;
    uint8_t getNumPCSComponents() const override;
    int32_t getRenderingIntent() const override;
    uint32_t getColorSpace() const override;
    uint32_t getPCS() const override;
    bool isDeviceLink() const override;
    bool isLab() const override;
    bool isPCSLab() const override;
    uint32_t getDeviceClass() const override;
    bool isIntentSupported(int32_t intent, bool input) const override;
    void getVersion(uint8_t& major, uint8_t& minor) const override;
    KPLSysString getDescription() const override;
    CKPLVector<KPLSysString> getColorantNames() const override;
    uint64_t getHash() const override;
    void getPostScriptCSA(int32_t intent, CKPLBuffer& out) const override;
    bool getEmbeddedCSA(CKPLBuffer& out) const override;

private:
    void openFromMemory(const void* bytes, uint32_t length);

    cmsHPROFILE m_handle = nullptr;
    uint64_t m_hash = 0;
};

// The channel count of an ICC colour-space signature; error 2500 for others.
uint8_t lcmsNumComponentsOfColorSpace(uint32_t signature);

// Little CMS transforms made in this process so far (each costs 20 to 100 ms:
// the caches must find them again rather than make them anew).
uint64_t lcmsTransformsMade();
// PostScript colour-space texts generated so far (for the cache tests).
uint64_t lcmsPostScriptCSAsMade();

template <class T>
class CLcmsTransformCommon : public T {
public:
    ~CLcmsTransformCommon() override {
        if (m_handle) cmsDeleteTransform(m_handle);
    }
    void transform(const void* in, void* out, uint32_t count) const override;

    // The flags the transform would be built with (for tests).
    static uint32_t buildFlags(const ICmmProfile& input, const ICmmProfile* output, bool gamut, int32_t type,
                               int32_t blackPointMode);

protected:
    void init(const ICmmProfile& input, const ICmmProfile* output, const ICmmProfile* gamutOutput, int32_t type,
              int32_t intent, int32_t blackPointMode);

    cmsHTRANSFORM m_handle = nullptr;
};

class CLcmsTransform : public CLcmsTransformCommon<ICmmTransform> {
public:
    static shared_ptr<ICmmTransform> create(const shared_ptr<ICmmProfile>& input, const shared_ptr<ICmmProfile>& output,
                                            int32_t type, int32_t intent, int32_t blackPointMode);
    static shared_ptr<ICmmTransform> createDeviceLink(const shared_ptr<ICmmProfile>& link, int32_t type,
                                                      int32_t intent, int32_t blackPointMode);
};

class CLcmsOutOfGamutTransform : public CLcmsTransformCommon<ICmmOutOfGamutTransform> {
public:
    static shared_ptr<ICmmOutOfGamutTransform> create(const shared_ptr<ICmmProfile>& input,
                                                      const shared_ptr<ICmmProfile>& target, int32_t type,
                                                      int32_t intent, int32_t blackPointMode);
    bool checkGamut(const void* in, uint32_t count) override;

private:
    shared_ptr<ICmmProfile> m_nullProfile;
    uint32_t m_inputChannels = 0;  // of the float pixels checked
};

}  // namespace KPL
