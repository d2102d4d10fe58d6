// Transform chains: an ordered list of transforms applied to a node or a
// page as one. The chain gives every transform that takes one a shared
// result cache, and every transform it adds a monitor that carries only the
// caller's abort object: the transforms poll it but do not tick; the chain
// ticks once per call. A page's content is loaded once for the whole list
// and released again when no transform edited the page.
//
// A chain is not itself a transform. Clones share the transforms and the
// cache but have their own list and monitor.
//
// Threads: no lock; a chain and its clones are not changed while another
// thread runs them. Errors (place "transforms\\transformchain"): 16 no SDK
// object, an empty transform, an index not below the count; 2 an SDK object
// without class factory, a chain without cache. The transforms' own errors
// (15 for an abort among them) pass through; the transforms already run
// stay as they are.
#pragma once

#include <cstdint>

#include "kplvector.h"
#include "transform.h"

namespace TulnOrvo {

class ITulnOrvo;

using CTransformList = KPL::CKPLVector<KPL::shared_ptr<ITransform>, 1>;

class ITransformChain : public virtual KPL::IRCObject {
public:
    // Those behind the index move up by one.
    virtual void removeTransform(uint32_t index) = 0;
    virtual void appendTransform(const KPL::shared_ptr<ITransform>& transform) = 0;
    virtual void prependTransform(const KPL::shared_ptr<ITransform>& transform) = 0;
    // A copy of the list.
    virtual CTransformList getTransforms() = 0;
    // Every transform in order over the result of the one before, each from a
    // fresh state, walking children.
    virtual KPL::shared_ptr<KPL::IDOMNode> transform(const KPL::shared_ptr<KPL::IDOMNode>& node, bool& changed) = 0;
    virtual KPL::shared_ptr<KPL::IDOMNode> transform(const KPL::shared_ptr<KPL::IDOMNode>& node) = 0;
    virtual void transformPage(const KPL::shared_ptr<IPage>& page, bool transformContent,
                               bool transformAnnotations) = 0;
    // Empties the shared cache, and the own caches of the transforms that
    // do not use it.
    virtual void flushCaches() = 0;
    virtual KPL::shared_ptr<ITransformChain> clone() = 0;
    // Transforms added from now on get a monitor with the new abort object.
    virtual void setProgressMonitor(const KPL::shared_ptr<IProgressMonitor>& monitor) = 0;

    static KPL::shared_ptr<ITransformChain> create(const KPL::shared_ptr<ITulnOrvo>& sdk,
                                                   const KPL::shared_ptr<IProgressMonitor>& monitor,
                                                   const CTransformList& transforms);
};

}  // namespace TulnOrvo
