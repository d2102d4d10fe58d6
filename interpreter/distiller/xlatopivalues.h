// The translator's DSC comment text of interpreter values and its comment-line
// writers, for the OPI comments a job passes through. Text goes down the
// chain from the given node as the translator's controls (0x1201A bytes,
// 0x1201B a string literal); the translator state comes from control 0x12006.
// Every writer does nothing but clear its operands when the translator's
// ";opi" bit is clear.
#pragma once

#include <cstdint>

#include "vmtypes.h"

struct DeviceNode;

// Long comments are continued on "%%+ " lines once the column passes this.
inline constexpr int32_t kXlatCommentWidth = 150;

// Writes one value (arrays element by element, nested arrays without native
// recursion): 0 or an error.
int xlatWriteDscValue(VmContext* ctx, VmValue value, DeviceNode* node);
// "%%", the string on top and a line end; then the operands down to the mark go.
int xlatWriteDscComment(VmContext* ctx, DeviceNode* node);
// "%%" key ": " value, the key the name on top, the value below it; then clears to the mark.
int xlatWriteDscCommentValues(VmContext* ctx, DeviceNode* node);
// The prefix, key ": " and value line of the OPI comments; then clears to the mark.
int xlatWriteOpiComment(VmContext* ctx, DeviceNode* node, const char* prefix);
// The request "tulnemitopicomment": the comment with the prefix "%".
int xlatEmitOpiComment(VmContext* ctx, DeviceNode* node);
// The request "tulnflushoutput": what the translator holds pending is written.
int xlatOpiFlush(VmContext* ctx, DeviceNode* node);
// Bytes at the current place of the translator's output (control 0x1201A).
int xlatWriteText(VmContext* ctx, DeviceNode* node, const char* text);
