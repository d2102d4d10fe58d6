// Link targets and actions: where a link, a widget, an outline entry or a
// document's open action leads. Setters store unchecked and notify nobody.
#pragma once

#include <cstdint>
#include <string>

#include "kplcollection.h"
#include "kplobject.h"

namespace KPL {

// The value of IDOMTarget::getTargetType.
enum eDOMTargetType : int32_t {
    eDOMTargetExternal = 0,
    eDOMTargetInternal = 1,
    eDOMTargetPage = 2,
    eDOMTargetPageRect = 3,
    eDOMActionLaunch = 6,
    eDOMActionArray = 20,
};

class IDOMTarget : public virtual IKPLObject {
public:
    virtual int32_t getTargetType() const = 0;
};

// An address outside the document (a URI).
class IDOMExternalTarget : public virtual IDOMTarget {
public:
    virtual std::string getAddress() const = 0;
    virtual void setAddress(std::string_view address) = 0;
    virtual int32_t getValue() const = 0;
    virtual void setValue(int32_t value) = 0;
};

class IDOMInternalTarget : public virtual IDOMTarget {
public:
    // Not counted.
    virtual void* getTarget() const = 0;
    virtual void setTarget(void* target) = 0;
};

class IDOMPageTarget : public virtual IDOMTarget {
public:
    virtual uint32_t getPageNumber() const = 0;
    virtual void setPageNumber(uint32_t page) = 0;
};

// A coordinate a destination may leave unset (PDF null).
struct DOMOptionalValue {
    double value = 0;
    bool unset = true;
};

// Fit kinds: 1 "XYZ", 2 "Fit", 3 "FitH", 4 "FitV", 5 "FitR", 6 "FitB",
// 7 "FitBH", 8 "FitBV"; 0 not set.
class IDOMPageRectTarget : public virtual IDOMTarget {
public:
    // The page's identifier in the document's DOM catalog; 0 when not set.
    virtual uint64_t getPage() const = 0;
    virtual void setPage(uint64_t page) = 0;
    virtual int32_t getFitKind() const = 0;
    virtual void setFitKind(int32_t kind) = 0;
    virtual double getZoom() const = 0;
    virtual void setZoom(double zoom) = 0;
    // A setter given an unset value keeps the stored number and reports it unset.
    virtual DOMOptionalValue getLeft() const = 0;
    virtual void setLeft(const DOMOptionalValue& v) = 0;
    virtual DOMOptionalValue getTop() const = 0;
    virtual void setTop(const DOMOptionalValue& v) = 0;
    virtual DOMOptionalValue getRight() const = 0;
    virtual void setRight(const DOMOptionalValue& v) = 0;
    virtual DOMOptionalValue getBottom() const = 0;
    virtual void setBottom(const DOMOptionalValue& v) = 0;
};

class IDOMActionLaunch : public virtual IDOMTarget {
public:
    virtual std::u16string getFile() const = 0;
    virtual void setFile(std::u16string_view file) = 0;
    virtual std::u16string getLaunchText1() const = 0;
    virtual void setLaunchText1(std::u16string_view s) = 0;
    virtual std::u16string getLaunchText2() const = 0;
    virtual void setLaunchText2(std::u16string_view s) = 0;
    virtual std::u16string getLaunchText3() const = 0;
    virtual void setLaunchText3(std::u16string_view s) = 0;
    virtual bool getNewWindow() const = 0;
    virtual void setNewWindow(bool newWindow) = 0;
};

// Actions run one after the other.
class IDOMActionArray : public virtual IDOMTarget {
public:
    virtual shared_ptr<IKPLCollectionEnum<shared_ptr<IDOMTarget>>> getActions() const = 0;
    virtual uint64_t getActionCount() const = 0;
    virtual void clearActions() = 0;
    virtual bool appendAction(const shared_ptr<IDOMTarget>& action) = 0;
};

void registerDOMTargetClasses(IKPLClassFactory* factory);

}  // namespace KPL
