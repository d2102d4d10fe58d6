// The interactive objects a page carries in its page-level metadata, as far
// as pages use them; their classes come with the PDF interactive objects.
#pragma once

#include "kplgeometry.h"
#include "kplrcobject.h"

namespace TulnOrvo {

class IAnnotation : public virtual KPL::IRCObject {
public:
    // x, y, width, height in 1/96 inch from the page's top-left corner.
    virtual KPL::RectTmpl<double> getRect() const = 0;
    // Error 16 for a negative width or height.
    virtual void setRect(const KPL::RectTmpl<double>& rect) = 0;
    // A copy with its own object store.
    virtual KPL::shared_ptr<IAnnotation> clone() const = 0;
};

class IOutputIntent : public virtual KPL::IRCObject {
public:
    virtual KPL::shared_ptr<IOutputIntent> clone() const = 0;
};

class IPageLabel : public virtual KPL::IRCObject {};

}  // namespace TulnOrvo
