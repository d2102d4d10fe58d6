// The PDF objects the scanner makes and the entry points the PDF reader uses
// to read PDF syntax: one object, a dictionary before a keyword, the body of
// an indirect object; and the number readers of device parameter strings.
#pragma once

#include "vmcontext.h"

// A reference to an indirect object (type 28, global VM).
struct VmPdfRef {
    VmObject h;
    int32_t objNum;
    int32_t gen;
};

// A stream's header as read: its dictionary and where its data begins (type 29).
struct VmPdfStream {
    VmObject h;
    VmValue dict;     // counted
    int64_t dataPos;  // file position of the first data byte
    int64_t length;   // /Length when it was an immediate integer, else -1
    int32_t objNum;
    int32_t gen;
};

// The request of kind 34 passed to the stream-request hook to decrypt a
// string of an indirect object in place; the hook sets the new length.
struct VmPdfDecryptRequest {
    int32_t kind;  // 34
    void* decryption;
    int32_t objNum;
    int32_t gen;
    uint8_t* data;
    int32_t length;
};

// Makes a reference object; null when the numbers are not immediate integers,
// VMerror when memory runs out. The PDF reader may install its own through
// vmSubsystems().pdfNewReference.
VmValue pdfMakeReference(VmContext* ctx, VmValue objNum, VmValue gen);

// One object: mode -1 PostScript, 0 PDF, 1 PDF whose open arrays and
// dictionaries stay open across calls (content streams). Answers the object
// (a counted reference), 0 at the end of the data, or an error code (a
// syntax error pushes the text it met). Never input_wait.
VmValue scanObject(VmContext* ctx, VmValue file, int mode);
// A dictionary that ends before the keyword; syntaxerror for anything else.
VmValue pdfScanDictBefore(VmContext* ctx, VmValue file, const char* keyword);
// The body of an indirect object; with checkLength a stream's /Length is
// raised to the bytes found before "endstream".
VmValue pdfScanIndirectObject(VmContext* ctx, VmValue file, void* decryption, int32_t objNum, int32_t gen,
                              int stopAtEndobj, int checkLength);

// Device parameter strings: 0 and the value, or 1 when the text is no number.
int devParseNumber(VmContext* ctx, const char* text, double* result);
// As devParseNumber with a unit: inches (i, or none), m millimetres, u points,
// p pixels (answered negated).
int devParseDimension(VmContext* ctx, const char* text, double* result);
