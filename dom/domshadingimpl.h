// What the shading brush classes share: the common shading state, its
// accessors and hashing, and the checks of colour spaces.
#pragma once

#include "dombrushimpl.h"
#include "domcolorspace.h"
#include "dompaint.h"

namespace KPL {

namespace shading {

[[noreturn]] inline void fail(int code, int line, const char* text = nullptr) {
    domFail(code, paint::kBrushPlace, line, text);
}

inline bool isIndexed(const IDOMColorSpace* space) {
    return space && space->getColorSpaceType() == eDOMColorSpaceIndexed;
}
// Conversions re-express shadings in process spaces only.
inline bool isConversionTarget(const IDOMColorSpace* space) {
    if (!space) return false;
    const int32_t type = space->getColorSpaceType();
    return type != eDOMColorSpaceIndexed && type != eDOMColorSpaceDeviceN;
}

// A clone of the colour; error 2 when none can be made.
shared_ptr<IDOMColor> cloneColour(IKPLClassFactory* factory, const shared_ptr<IDOMColor>& colour);
// The background converted to the target on a copy (null stays null).
shared_ptr<IDOMColor> convertedBackground(IKPLClassFactory* factory, const shared_ptr<IDOMColor>& background,
                                          const shared_ptr<IDOMColorSpace>& target, uint32_t intent, uint32_t flags);
// The range of a component, 0 to 1 when the space reports none.
void componentRange(const IDOMColorSpace& space, uint32_t component, float& minimum, float& maximum);

// Adds the hash of an object (8 bytes); false when it cannot be hashed.
bool hashObject(IRCObject* object, uint64_t& state);

// The state and the accessors every shading kind shares.
template <class I>
class CDOMShadingBase : public CDOMRecordBrushBase<I>, public IDOMHashable {
public:
    uint8_t getShadingType() const override {
        CKPLLock lock(this->m_lock);
        return this->m_data.shadingType;
    }
    bool getBBox(CDOMBrushBox& box) const override {
        CKPLLock lock(this->m_lock);
        if (!this->m_data.hasBoundingBox) return false;
        box = this->m_data.boundingBox;
        return true;
    }
    void setBBox(const CDOMBrushBox& box) override {
        CKPLLock lock(this->m_lock);
        this->m_data.boundingBox = box;
        this->m_data.hasBoundingBox = true;
        this->changed();
    }
    void setBackground(const shared_ptr<IDOMColor>& color) override {
        CKPLLock lock(this->m_lock);
        this->m_data.background = color;
        this->changed();
    }
    shared_ptr<IDOMColor> getBackground() const override {
        CKPLLock lock(this->m_lock);
        return this->m_data.background;
    }
    void setColorSpace(const shared_ptr<IDOMColorSpace>& space) override {
        if (!space) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
        CKPLLock lock(this->m_lock);
        this->m_data.colorSpace = space;
        this->changed();
    }
    shared_ptr<IDOMColorSpace> getColorSpace() const override {
        CKPLLock lock(this->m_lock);
        if (!this->m_data.colorSpace) fail(KPL_ERR_BAD_BRUSH, __LINE__, noColorSpaceText());
        return this->m_data.colorSpace;
    }
    void setAntiAlias(bool on) override {
        CKPLLock lock(this->m_lock);
        this->m_data.antiAlias = on;
        this->changed();
    }
    bool getAntiAlias() const override {
        CKPLLock lock(this->m_lock);
        return this->m_data.antiAlias;
    }

protected:
    virtual const char* noColorSpaceText() const = 0;
};

}  // namespace shading

void registerShadingClasses(IKPLClassFactory* factory);
void registerMeshShadingClass(IKPLClassFactory* factory);

}  // namespace KPL
