// Helpers shared by the reader's files.
#pragma once

#include <cstring>

#include "pdfread.h"

// Repair of damaged files comes as a hook: (context, file, the open's
// options, out table, out trailer) -> 0 or an error. None means repair fails.
extern int (*pdfRepairHook)(VmContext* ctx, VmValue file, const PdfOpenOptions& options, PdfXref** table,
                            VmValue* trailer);
// The rebuild of the table by a scan of the whole file (the hook the reader installs).
int pdfRepairXref(VmContext* ctx, VmValue file, const PdfOpenOptions& options, PdfXref** table, VmValue* trailer);

inline bool pdfIsBlank(int c) { return c == 10 || c == 13 || c == 32; }
inline bool pdfIsWhite(int c) { return c == 0 || c == 9 || c == 10 || c == 12 || c == 13 || c == 32; }
inline bool pdfIsDigit(int c) { return c >= '0' && c <= '9'; }

inline VmFile* pdfRawFile(PdfFile* pf) { return vmFileOf(pf->file); }

// Writes a bracketed interpreter message unchanged.
inline void pdfMessage(VmContext* ctx, const char* text) { osWriteMessage(ctx, text, int32_t(std::strlen(text))); }

// Reads up to count bytes at pos into buffer: the number read (short at the
// end of the data), or -1 when the position cannot be reached.
int32_t pdfReadAt(VmContext* ctx, VmFile* f, int64_t pos, uint8_t* buffer, int32_t count);
// Skips bytes while they are LF, CR or space; answers the first other byte
// (consumed: the position is after it) or -1 at the end.
int pdfSkipBlanks(VmContext* ctx, VmFile* f);
// Steps the position back by one byte.
int pdfStepBack(VmContext* ctx, VmFile* f);
// The length of the file's data (its position ends unspecified).
int64_t pdfFileLength(VmContext* ctx, VmFile* f);
// The startxref offset in the last 4,096 bytes (after "%%EOF"), or -1.
int64_t pdfFindStartxref(VmContext* ctx, VmFile* f, int64_t length);
// Skips to the end of the line and past the CR, LF or CR LF that ends it.
int pdfSkipLine(VmContext* ctx, VmFile* f);

// An integer value (immediate or boxed) in 64 bits; false for anything else.
bool pdfIntValue(VmValue v, int64_t* out);
// A number as float; false for anything else.
bool pdfNumValue(VmValue v, float* out);

// Makes the integer value of n (boxed when large): a counted value or an error code.
VmValue pdfMakeInt(VmContext* ctx, int64_t n);

// Finds a device descriptor by name (filled in by the device pipeline); null: none.
extern const void* (*pdfFindDescriptorHook)(VmContext* ctx, const char* name);

// Sets the security record's back pointer and the per-file slots of a new
// object to their empty values.
void pdfFileInitSlots(PdfFile* pf);
// The destroy procedure of the PDF file object.
void pdfFileDestroy(VmContext* ctx, VmObject* obj);
