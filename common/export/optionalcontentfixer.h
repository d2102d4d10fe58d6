// The optional-content fixer: resolves optional content for one event (0
// view, 1 print, 2 export) and leaves content that no longer depends on it.
// Nodes hidden for the event are removed; visible groups lose their details
// and nodes their "MC" object; image brushes take the alternate image the
// event chooses (print: the one marked default for printing; a hidden brush:
// the first alternate whose own details are visible, placed where the brush
// was) or lose their alternates, and a hidden brush without such an
// alternate is removed from its user.
//
// Details decide by the visibility they store for the event, or, once
// setOptionalContent gave the document's optional content, by its group
// states. Every object set draws a new unique number into the transform's
// identity, so results cached for another object are never served.
//
// Threads: one walk at a time. Errors (place "transforms\\optionalcontent"):
// 1 use before initialisation; 15 an abort; 16 an empty node or brush, an
// event outside 0 to 2 (kept as it was); 503 "Alternate image vector has NULL
// entry"; 2 a brush that cannot be copied.
#pragma once

#include <cstdint>

#include "optionalcontent.h"
#include "transform.h"

namespace KPL {

// An optional-content verdict attached to a node under the property "MC".
// The SDK attaches none itself; callers that do implement it.
class IDOMOptionalContent : public virtual IRCObject {
public:
    // event: 0 view, 1 print, 2 export.
    virtual bool isVisible(int32_t event) = 0;
};

}  // namespace KPL

namespace TulnOrvo {

class ITulnOrvo;

class IOptionalContentFixerTransform : public ITransform {
public:
    // May be empty (details then decide by what they store).
    virtual void setOptionalContent(const KPL::shared_ptr<IOptionalContent>& optionalContent) = 0;
    virtual void setEvent(int32_t event) = 0;

    static KPL::shared_ptr<IOptionalContentFixerTransform> create(const KPL::shared_ptr<ITulnOrvo>& sdk,
                                                                  const KPL::shared_ptr<IAbort>& abort);
};

}  // namespace TulnOrvo
