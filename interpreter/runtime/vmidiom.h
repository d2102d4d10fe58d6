// Idiom templates of bind: procedures of known producers that bind replaces
// by native operators before binding them (vmbind.cpp).
#pragma once

#include <cstdint>
#include <vector>

#include "vmcontext.h"

// A template: a pattern word holds the kind in bits 0-3 and a signed 12-bit
// argument in bits 4-15. Nodes: 0 a sequence of exactly n elements (the n
// words that follow), 9 recorded alternatives and 10 any of (the n words that
// follow hold the word indexes of the sub-patterns); any other node accepts.
// Elements: 1 the executable system name, 2 the literal one, 3 the integer,
// 4 the constant table's entry, 5 anything captured in the slot (or the same
// as it), 6 a literal name captured executable (or the same name), 7 an array
// not compiled that matches the sub-pattern at that word index; any other
// kind accepts. Built-in templates give their pattern as `shape` text, which
// registration compiles.
struct IdiomTemplate {
    int (*preCheck)(VmContext* ctx, const IdiomTemplate* t);
    const char* shape;
    int slotCount;
    // (context, template, slots, chosen alternative or -1, procedure) → the replacement, 0, or an error.
    VmValue (*builder)(VmContext* ctx, const IdiomTemplate* t, VmValue* slots, int alternative, VmValue proc);
    std::vector<uint32_t> pattern;
    const VmValue* constants;
    int minLength, maxLength;
    int constantCount;
};
// The shortest and longest procedure the template's pattern can match.
void idiomPatternLengths(IdiomTemplate* t);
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
