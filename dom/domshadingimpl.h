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

// The state and the accessors every shading kind shares. `changed` runs
// after every setter, under the lock, so kinds drop what they cache.
template <class I>
class CDOMShadingBase : public CDOMTransformableBrushBase<I>, public IDOMHashable {
public:
    float getOpacity() const override {
        CKPLLock lock(this->m_lock);
        return m_data.opacity;
    }
    void setOpacity(float opacity) override {
        if (!isUnitInterval(opacity)) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
        CKPLLock lock(this->m_lock);
        m_data.opacity = opacity;
        changed();
    }
    const CDOMBrushMatrix& getBrushTransform() const override {
        { CKPLLock lock(this->m_lock); }
        return m_data.transform;
    }
    void setBrushTransform(const CDOMBrushMatrix& m) override {
        CKPLLock lock(this->m_lock);
        m_data.transform = m;
        changed();
    }
    uint8_t getShadingType() const override {
        CKPLLock lock(this->m_lock);
        return m_data.shadingType;
    }
    bool getBBox(CDOMBrushBox& box) const override {
        CKPLLock lock(this->m_lock);
        if (!m_data.hasBoundingBox) return false;
        box = m_data.boundingBox;
        return true;
    }
    void setBBox(const CDOMBrushBox& box) override {
        CKPLLock lock(this->m_lock);
        m_data.boundingBox = box;
        m_data.hasBoundingBox = true;
        changed();
    }
    void setBackground(const shared_ptr<IDOMColor>& color) override {
        CKPLLock lock(this->m_lock);
        m_data.background = color;
        changed();
    }
    shared_ptr<IDOMColor> getBackground() const override {
        CKPLLock lock(this->m_lock);
        return m_data.background;
    }
    void setColorSpace(const shared_ptr<IDOMColorSpace>& space) override {
        if (!space) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
        CKPLLock lock(this->m_lock);
        m_data.colorSpace = space;
        changed();
    }
    shared_ptr<IDOMColorSpace> getColorSpace() const override {
        CKPLLock lock(this->m_lock);
        if (!m_data.colorSpace) fail(KPL_ERR_BAD_BRUSH, __LINE__, noColorSpaceText());
        return m_data.colorSpace;
    }
    void setAntiAlias(bool on) override {
        CKPLLock lock(this->m_lock);
        m_data.antiAlias = on;
        changed();
    }
    bool getAntiAlias() const override {
        CKPLLock lock(this->m_lock);
        return m_data.antiAlias;
    }

protected:
    virtual void changed() {}
    virtual const char* noColorSpaceText() const = 0;

    typename I::Data m_data;
};

}  // namespace shading

void registerShadingClasses(IKPLClassFactory* factory);
void registerMeshShadingClass(IKPLClassFactory* factory);

}  // namespace KPL
