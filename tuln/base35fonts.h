// The base-35 font table a PDF input hands its jobs, as the jobs ask it, and
// the two host callbacks that ask it from the running job's page record.
#pragma once

#include <string_view>

#include "kplrcobject.h"
#include "kplstring.h"
#include "vmcontext.h"

namespace KPL {

class IBase35FontProvider : public virtual IRCObject {
public:
    // The font assigned to a standard name, or empty.
    virtual KPLSysString getFont(std::string_view standardName) = 0;
    // Whether the font name stands for the standard name.
    virtual bool isFontFor(std::string_view standardName, std::string_view fontName) = 0;
};

// For a name object, the font assigned to that standard name as an interned
// name; the empty marker otherwise, or without a page record or table.
VmValue findBase35SubstituteName(VmContext* ctx, VmValue name);
// 1 when both are name objects and the table accepts the font name for the
// standard name, else 0 (also without a page record or table).
int isBase35Equivalent(VmContext* ctx, VmValue standardName, VmValue fontName);

}  // namespace KPL
