// Idiom templates of bind: procedures of known producers that bind replaces
// by native operators before binding them (vmbind.cpp).
#pragma once

#include "vmcontext.h"

struct IdiomTemplate;
// The replacement the template builds for the procedure, 0 when it does not
// match, or VMerror.
VmValue idiomMatch(VmContext* ctx, VmValue procedure, const IdiomTemplate* t);
// Inserts the template into list 1 or 2 before the first template whose
// shortest sequence is not shorter → 0 or VMerror.
int idiomRegister(VmContext* ctx, const IdiomTemplate* t, int list);
// The built-in templates into the context's lists → 0 or VMerror.
int idiomRegisterBuiltins(VmContext* ctx);
void idiomFreeLists(VmContext* ctx);
// The templates of the context's list (1 or 2).
int idiomListLength(VmContext* ctx, int list);

// The native operators of other subsystems that templates build: the pattern
// spot procedure (a one-element compiled procedure holding
// "##_fmpattern_##", or "##_md70pattern_##" over the named string) and the
// justified-show operator "_sb_". Set when those subsystems register.
void idiomSetPatternSpotMaker(VmValue (*maker)(VmContext* ctx, VmValue name));
void idiomSetShowMaker(VmValue (*maker)(VmContext* ctx));
// The rectangle-path operator "_rr_" (the graphics module's).
void idiomSetRectPathMaker(VmValue (*maker)(VmContext* ctx));
