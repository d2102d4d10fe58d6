// The CPU renderer transform, as far as its users need it before the CPU
// renderer exists: made for a root (its class factory), given one option, and
// asked whether content needs rasterising on the CPU. Until the CPU renderer
// is built, nothing does. Its ink queries (findInks and the rest) are
// rendererinks.h's.
//
// Threads: the option and the query take the transform's own lock.
// Errors: place "transforms\\renderertransform"; 16 for a null factory or node.
#pragma once

#include "domnode.h"
#include "rendererinks.h"
#include "kplobject.h"
#include "kplrcobject.h"

namespace TulnOrvo {

class IRendererTransform : public virtual KPL::IRCObject, public CRendererInkQueries {
public:
    // Marks with transparency are rendered on the CPU.
    virtual void setRenderTransparency(bool on) = 0;
    virtual bool getRenderTransparency() const = 0;
    // True when the content holds something only the CPU renderer draws.
    virtual bool needsRendering(const KPL::shared_ptr<KPL::IDOMNode>& node) = 0;

    static KPL::shared_ptr<IRendererTransform> create(KPL::IKPLClassFactory* root);
};

}  // namespace TulnOrvo
