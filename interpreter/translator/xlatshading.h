// Function dictionaries of shadings and the other emitters that need one.
#pragma once

#include "function.h"
#include "xlatdevice.h"

// One function as a PostScript function dictionary ("<</FunctionType ... >>\n"),
// stitched sub-functions within it. Nesting deeper than 32 is limitcheck.
int xlatWriteFunction(XlatDevice* dev, VmValue file, const FuncRecord* function);

struct ColourRecord;
struct ShadingRecord;

// The colour space of a shading: "/DeviceGray", "/DeviceRGB" or
// "/DeviceCMYK" (the job's default spaces at level 3 when it has them), or
// "Transspaces /S%d get" for a Separation, DeviceN or CIE-based space the
// output can carry (its entry in *spaceIndex when given); other spaces are
// limitcheck (their patterns are painted by the interpreter). An Indexed
// space over a device base is written with its lookup string, or with the
// entries its lookup procedure gave (lookupTable, lookupBytes).
int xlatWriteShadingSpace(XlatDevice* dev, VmValue file, const ColourRecord* colour, int32_t* spaceIndex = nullptr,
                          const uint8_t* lookupTable = nullptr, int32_t lookupBytes = 0);

// The text of a shading pattern, "<</PatternType 2/Shading<<...>> >>;\n", its
// functions as "Transfunctions /FN%d get" by their indices (one a function
// of the record). bbox (x0, y0, x1, y1) is written when x1 > x0. Vertex data
// held in a file is written by the caller's pattern painting (rangecheck here).
int xlatWriteShadingPattern(XlatDevice* dev, VmValue file, const ShadingRecord* shading, const float bbox[4],
                            const int32_t* functionIndices, int32_t* spaceIndex = nullptr);

struct PatternRecord;

// Gives each function of the shading its Transfunctions index (indices, one
// a function), registering the functions the job has not seen by their serial.
int xlatRegisterFunctions(XlatDevice* dev, const ShadingRecord* shading, int32_t* indices);

// The Transpatterns record of a shading pattern: found by the pattern's id, or
// written (its functions registered) and compared with the earlier records,
// an equal one used in its place. *index is the record to select; it and its
// functions are marked used.
int xlatEmitShadingPattern(XlatDevice* dev, const PatternRecord* pattern, int32_t* index);

// The Transpatterns record a pattern of the interpreter's id and the kind
// (0 shading, 1 coloured tiling) selects (an equal earlier one for a copy),
// or -1 when the job has not written it.
int32_t xlatFindPattern(const XlatJob* job, int32_t id, int32_t kind);
inline int32_t xlatFindShadingPattern(const XlatJob* job, int32_t id) { return xlatFindPattern(job, id, 0); }
// What a writer puts into the temporary file of the tag, read back (owned)
// and the file deleted.
int xlatCaptureRecordText(XlatDevice* dev, const char* tag, int (*write)(VmValue file, void* user), void* user,
                          uint8_t** text, size_t* length);
// A new pattern record of the job holding the text (taken over; freed on failure).
int xlatAddPatternRecord(XlatDevice* dev, int32_t key, int32_t kind, const float matrix[6], uint8_t* text,
                         size_t length, int32_t* index);
// The record and its functions are used by the file being written.
void xlatUsePattern(XlatJob* job, int32_t index);
