// The colour-space classes.
#pragma once

#include <atomic>

#include "domcolorspace.h"

namespace KPL {

// What every space shares: the plain pointer to its class factory, equality
// and equivalence.
template <class I>
class CDOMColorSpaceCommon : public I {
public:
    explicit CDOMColorSpaceCommon(IKPLClassFactory* factory) : m_factory(factory) {}
    bool equals(const shared_ptr<IDOMColorSpace>& other, bool strict) override;
    bool isEquivalent(const shared_ptr<IDOMColorSpace>& other, int32_t intent, uint32_t flags) override;
    IKPLClassFactory* factory() const { return m_factory; }

protected:
    shared_ptr<IDOMColorSpace> self() const {
        return shared_ptr<IDOMColorSpace>(const_cast<IDOMColorSpace*>(static_cast<const IDOMColorSpace*>(this)));
    }
    IKPLClassFactory* m_factory;
};

class CDOMColorSpaceICCBased : public CDOMColorSpaceCommon<IDOMColorSpaceICCBased> {
public:
    using CDOMColorSpaceCommon::CDOMColorSpaceCommon;
    static const CClassID& classID() { return DOMClassID::CDOMColorSpaceICCBased; }
    static shared_ptr<IKPLObject> createObject(const CClassParams* record, IKPLClassFactory* factory);

    CClassID getClassID() const override { return classID(); }
    bool init(const CClassParams& record) override;
    bool clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const override;
    bool computeHash(uint64_t& hash) override;

    int32_t getColorSpaceType() const override { return eDOMColorSpaceICCBased; }
    uint8_t getNumComponents() const override;
    bool hasDefaultRanges() const override { return false; }
    bool getComponentRange(uint8_t component, float& minimum, float& maximum) const override;
    int32_t getRenderingIntent() const override { return m_intent; }
    KPLSysString getColorantName(uint8_t index) const override;

    shared_ptr<IDOMICCProfile> getProfile() const override;
    void setProfile(const shared_ptr<IDOMICCProfile>& profile) override;
    shared_ptr<IDOMColorSpace> getAlternateSpace() const override { return m_data.alternateSpace; }
    bool isLab() const override { return m_isLab; }

private:
    Data m_data;
    uint8_t m_count = 0;
    int32_t m_intent = 1;
    bool m_isLab = false;
};

class CDOMColorSpaceIndexed : public CDOMColorSpaceCommon<IDOMColorSpaceIndexed> {
public:
    using CDOMColorSpaceCommon::CDOMColorSpaceCommon;
    static const CClassID& classID() { return DOMClassID::CDOMColorSpaceIndexed; }
    static shared_ptr<IKPLObject> createObject(const CClassParams* record, IKPLClassFactory* factory);

    CClassID getClassID() const override { return classID(); }
    bool init(const CClassParams& record) override;
    bool clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const override;
    bool computeHash(uint64_t& hash) override;

    int32_t getColorSpaceType() const override { return eDOMColorSpaceIndexed; }
    uint8_t getNumComponents() const override { return 1; }
    bool hasDefaultRanges() const override { return true; }
    bool getComponentRange(uint8_t component, float& minimum, float& maximum) const override;
    int32_t getRenderingIntent() const override;
    KPLSysString getColorantName(uint8_t index) const override;

    shared_ptr<IDOMColorSpace> getBaseSpace() const override;
    shared_ptr<IDOMFunction> getLookupFunction() const override;

private:
    Data m_data;
    int32_t m_hival = 0;
};

class CDOMColorSpaceLAB : public CDOMColorSpaceCommon<IDOMColorSpaceLAB> {
public:
    using CDOMColorSpaceCommon::CDOMColorSpaceCommon;
    static const CClassID& classID() { return DOMClassID::CDOMColorSpaceLAB; }
    static shared_ptr<IKPLObject> createObject(const CClassParams* record, IKPLClassFactory* factory);

    CClassID getClassID() const override { return classID(); }
    bool init(const CClassParams& record) override;
    bool clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const override;
    bool computeHash(uint64_t& hash) override;

    int32_t getColorSpaceType() const override { return eDOMColorSpaceLab; }
    uint8_t getNumComponents() const override { return 3; }
    bool hasDefaultRanges() const override;
    bool getComponentRange(uint8_t component, float& minimum, float& maximum) const override;
    int32_t getRenderingIntent() const override { return 1; }
    KPLSysString getColorantName(uint8_t index) const override;

    void getRange(float& aMin, float& aMax, float& bMin, float& bMax) const override;
    void getWhitePoint(float& x, float& y, float& z) const override;
    void getBlackPoint(float& x, float& y, float& z) const override;

private:
    Data m_data;
};

class CDOMDeviceNColorant : public IDOMDeviceNColorant {
public:
    static const CClassID& classID() { return DOMClassID::CDOMDeviceNColorant; }
    static shared_ptr<IKPLObject> createObject(const CClassParams* record, IKPLClassFactory* factory);

    CClassID getClassID() const override { return classID(); }
    bool init(const CClassParams& record) override;
    bool clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const override;
    bool computeHash(uint64_t& hash) override;

    const KPLSysString& getName() const override { return m_data.name; }
    bool getSolidity(float& solidity) const override;
    shared_ptr<IDOMFunction> getTintTransform() const override { return m_data.tintTransform; }
    shared_ptr<IDOMFunction> getDotGain() const override { return m_data.dotGain; }
    shared_ptr<IDOMColorSpace> getAlternateSpace() const override { return m_data.alternateSpace; }

private:
    Data m_data;
    std::atomic<uint64_t> m_hash{0};
};

class CDOMColorSpaceDeviceN : public CDOMColorSpaceCommon<IDOMColorSpaceDeviceN> {
public:
    using CDOMColorSpaceCommon::CDOMColorSpaceCommon;
    static const CClassID& classID() { return DOMClassID::CDOMColorSpaceDeviceN; }
    static shared_ptr<IKPLObject> createObject(const CClassParams* record, IKPLClassFactory* factory);

    CClassID getClassID() const override { return classID(); }
    bool init(const CClassParams& record) override;
    bool clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const override;
    bool computeHash(uint64_t& hash) override;

    int32_t getColorSpaceType() const override { return eDOMColorSpaceDeviceN; }
    uint8_t getNumComponents() const override;
    bool hasDefaultRanges() const override { return true; }
    bool getComponentRange(uint8_t component, float& minimum, float& maximum) const override;
    int32_t getRenderingIntent() const override;
    KPLSysString getColorantName(uint8_t index) const override;

    bool isNChannel() const override { return m_data.isNChannel; }
    shared_ptr<IDOMColorSpace> getAlternateSpace() const override;
    bool hasNonNoneColorant() const override;
    shared_ptr<IDOMFunction> getTintTransform() const override;
    shared_ptr<IDOMDeviceNColorant> getColorant(uint8_t index) const override;
    shared_ptr<IDOMColorSpace> getProcessColorSpace() const override { return m_data.processColorSpace; }
    const CKPLVector<KPLSysString>& getProcessComponentNames() const override { return m_data.processComponentNames; }
    const CKPLVector<KPLSysString>& getPrintingOrder() const override { return m_data.printingOrder; }
    CKPLVector<CColorantInfo> getColorantInfos(IKPLClassFactory* factory,
                                               const shared_ptr<IDOMColorSpace>& target) const override;

private:
    Data m_data;
    std::atomic<uint64_t> m_hash{0};
};

// Enters the colour-space classes (the seven device and standard kinds as
// shared classes) into the factory.
void registerColorSpaceClasses(IKPLClassFactory* factory);

}  // namespace KPL
