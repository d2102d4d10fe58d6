// The marked-content scanner: prepares the tagged-PDF bookkeeping of pages,
// forms and annotations for the PDF output. Walked over one page at a time,
// it collects for the page and every form which structure element each MCID
// belongs to, asks the structure tree for the parent-tree key of that list
// and writes it into "StructParents" (removed when nothing is left to name);
// keeps a form's "StructParent" in step with the tree (on a copy: the form
// given is never changed); sets an annotation's structure parent to -1 unless
// the tree's entry names it by an object reference; removes structure
// details whose element the tree does not know; and gathers the far
// references that marked-content properties and forms' PDF dictionaries
// carry, and the forms' "ObjectRef" references.
//
// Hostile content: the walk over PDF objects stops with error 128 past 1,000
// nested containers or at a container that holds itself; an MCID above
// 1,000,000 is refused (error 2) before the per-MCID list grows.
//
// Threads: one walk at a time. Errors (place "transforms\\markedcontentscanner"):
// 15 an abort; 16 a null node or dictionary, a null appearance; 2 property
// lists that are no dictionary, an MCID missing, not an integer, negative or
// too large, a null annotation, an appearance without form.
#pragma once

#include "kplvector.h"
#include "pdfobjects.h"
#include "transform.h"

namespace TulnOrvo {

class ITulnOrvo;
class IStructure;

class IMarkedContentScanner : public ITransform {
public:
    using FarReferences = KPL::CKPLVector<KPL::shared_ptr<IPDFFarReference>, 1>;

    // What the walks found since the last call; the list is emptied.
    virtual FarReferences takeFarReferences() = 0;
    virtual FarReferences takeFormReferences() = 0;

    // The structure may be null (a document without one).
    static KPL::shared_ptr<IMarkedContentScanner> create(const KPL::shared_ptr<ITulnOrvo>& sdk,
                                                         const KPL::shared_ptr<IStructure>& structure,
                                                         const KPL::shared_ptr<IAbort>& abort);
};

}  // namespace TulnOrvo
