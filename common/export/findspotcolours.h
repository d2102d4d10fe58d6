// The DeviceN spaces (and so the spot colorants) a DOM subtree paints with:
// those of the fills of glyphs and the fills and strokes of paths, through
// solid colours, gradient stops, images, masked brushes and shadings (with
// their backgrounds); Indexed spaces count by their base.
//
// Errors: place "common\\support\\findspotcolours"; 16 for a missing factory
// or node and for a colour without space, 2 for a node or brush whose kind
// and interface disagree.
#pragma once

#include <set>

#include "dombrush.h"
#include "domcolor.h"
#include "domnode.h"

namespace KPL {

// The spaces met so far, each object once, in discovery order. Two distinct
// objects describing the same space are both kept.
class CSpotColourCollector {
public:
    void addColour(const shared_ptr<IDOMColor>& colour);
    void addColorSpace(const shared_ptr<IDOMColorSpace>& space);
    void addDeviceNSpace(const shared_ptr<IDOMColorSpaceDeviceN>& space);

    CKPLVector<shared_ptr<IDOMColorSpaceDeviceN>, 1> found;

private:
    std::set<const void*> m_seen;
};

// Fills result with the DeviceN spaces used under node (brush contents and
// forms included), in the order met.
void findSpotColours(IKPLClassFactory* factory, CKPLVector<shared_ptr<IDOMColorSpaceDeviceN>, 1>& result,
                     const shared_ptr<IDOMNode>& node);
// The walk's step; context is the search's (collector, factory) pair.
bool findSpotColoursCallback(void* context, const shared_ptr<IDOMNode>& node);
void collectSpotColoursOfBrush(IKPLClassFactory* factory, CSpotColourCollector& collector,
                               const shared_ptr<IDOMBrush>& brush);

}  // namespace KPL
