// What DOM group nodes carry for PDF content: the marked-content details of
// tagged content and the optional-content membership of optional content.
// The details classes (their tags, properties, visibility and hashing) come
// with the PDF object model's marked-content and optional-content code; the
// DOM only keeps and hands back references to them.
#pragma once

#include "kplrcobject.h"

namespace TulnOrvo {

// The marked content a group stands for (BMC/BDC, MP/DP): plain, artifact
// or structure details. Immutable once made.
class IMarkedContentDetails : public virtual KPL::IRCObject {
public:
    ~IMarkedContentDetails() override = default;
};

// The optional-content membership of a group's content.
class IOptionalContentDetails : public virtual KPL::IRCObject {
public:
    ~IOptionalContentDetails() override = default;
};

}  // namespace TulnOrvo
