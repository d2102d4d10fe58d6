// DOM transforms: objects that take DOM content (a node and its subtree, a
// page, or one resource) and give it back rewritten for one purpose, saying
// whether anything changed.
//
// Resources (colour spaces, colours, images, brushes) are never changed in
// place: a changed resource comes back as a new object, so a caller sees the
// change by comparing the result with what it passed. Nodes are changed in
// place or replaced; an empty node or resource result removes it from its
// user.
//
// Threads: a transform is used by one thread at a time. Its abort object is
// polled on the walking thread (a stop is error 15) and its progress tick is
// called there.
// Errors: KPL::CKPLError with the place of the transform's source unit
// ("transforms\\transformspriv" for the common walk); 1 for use before
// initialisation, 2 for internal inconsistencies, 15 for an abort, 16 for
// empty or bad arguments, 99 with a message.
#pragma once

#include <cstdint>

#include "dombrush.h"
#include "domcolor.h"
#include "domcolorspace.h"
#include "domimage.h"
#include "domnode.h"
#include "kplobject.h"
#include "kplrcobject.h"
#include "progressmonitor.h"
#include "transformstate.h"

namespace TulnOrvo {

class IPage;
class CTransformCache;

class ITransform : public virtual KPL::IRCObject {
public:
    // The node transformed under the state of its parent: the node itself
    // (changed in place or not), another node, or empty (remove it).
    // walkChildren asks for the subtree too.
    virtual void transform(KPL::shared_ptr<KPL::IDOMNode>& out, const KPL::shared_ptr<KPL::IDOMNode>& node,
                           bool* changed, bool walkChildren, const CTransformState& state) = 0;
    virtual void transformColorSpace(KPL::shared_ptr<KPL::IDOMColorSpace>& out,
                                     const KPL::shared_ptr<KPL::IDOMColorSpace>& space,
                                     const CTransformState& state) = 0;
    virtual void transformColor(KPL::shared_ptr<KPL::IDOMColor>& out, const KPL::shared_ptr<KPL::IDOMColor>& color,
                                const CTransformState& state) = 0;
    virtual void transformImage(KPL::shared_ptr<KPL::IDOMImage>& out, const KPL::shared_ptr<KPL::IDOMImage>& image,
                                const CTransformState& state) = 0;
    // usage: what the brush paints (eBrushUsage).
    virtual void transformBrush(KPL::shared_ptr<KPL::IDOMBrush>& out, const KPL::shared_ptr<KPL::IDOMBrush>& brush,
                                int32_t usage, const CTransformState& state) = 0;
    // The page's content (installed only when changed) and its annotations.
    virtual void transformPage(const KPL::shared_ptr<IPage>& page, bool content, bool annotations) = 0;
    // Drops every result kept for later calls.
    virtual void flushCaches() = 0;
    // The abort object and progress tick to use from now on (may be empty).
    virtual void setProgressMonitor(const KPL::shared_ptr<IProgressMonitor>& monitor) = 0;
};

// The second interface of transforms built on the common walk: a chain hands
// all its transforms one result cache through it.
class ITransformPriv {
public:
    virtual ~ITransformPriv() = default;
    // Error 2 for an empty cache.
    virtual void setTransformCache(const KPL::shared_ptr<CTransformCache>& cache) = 0;
};

// Enters the classes of the transforms that others make through a class
// factory (the uncoloured tiling colour applicator). The root object does this.
void registerTransformClasses(KPL::IKPLClassFactory* factory);

}  // namespace TulnOrvo
