// The CFF CID splitter: a CID-keyed CFF font is split into one font per font
// dictionary, and every run in it becomes a group of consecutive runs, each
// in the part font that holds its glyphs, placed one after the other from
// the run's origin. The group carries the run's transform, clip and
// transparency (a transparency group when the run has an opacity mask, an
// opacity or blend mode of its own, or a translucent solid fill). A font of
// one dictionary is rebuilt too, and made name-keyed when its OS/2 declares
// the Latin 1 code page alone. Inside a char-path group the runs take the
// group's place with the combined transform. Runs with a face index other
// than 0 are left. Each font is looked at once.
//
// Threads: the split fonts are kept without a lock; one walk at a time.
// Errors (place "transforms\\cffcidsplitter"): 15 an abort; 16 an empty root
// object or node; 2 no font library, a font that cannot be hashed, a cluster
// glyph without index or not in the font, a cluster of several characters
// without glyph index, a group that cannot be made; 99 "Unexpected clip
// found inside IDOMCharPathGroup", "Found non-glyphs node as child of
// IDOMCharPathGroup".
#pragma once

#include "transform.h"

namespace TulnOrvo {

class ITulnOrvo;

class ICFFCIDSplitterTransform : public ITransform {
public:
    static KPL::shared_ptr<ICFFCIDSplitterTransform> create(const KPL::shared_ptr<ITulnOrvo>& sdk,
                                                            const KPL::shared_ptr<IAbort>& abort);
};

}  // namespace TulnOrvo
