// The translator's device state as the writers see it, and the output
// primitives and writers every emitter of the translator goes through.
#pragma once

#include <cstddef>
#include <cstdint>

#include "xlatjob.h"

// Font record flags that ask for text in hexadecimal.
enum : uint32_t { XLAT_FONT_HEXTEXT = 0x1, XLAT_FONT_HEXTEXT2 = 0x2 };

struct XlatDevice {
    VmContext* ctx;
    XlatJob* job;
    VmValue pageFile;  // the current output file; 0 while output is suppressed
    float defaultMatrix[6];
    float writtenMatrix[6];
    uint32_t fontFlags;  // flags of the current font's record
    char scratch[256];
};

// What the injection hook writes through.
struct XlatWriterContext {
    VmContext* ctx;
    VmValue file;
    int32_t* column;
};

// --- Primitives --------------------------------------------------------------------------------
// Each writes nothing and answers 0 when file is 0; the column counter
// counts what was written since the last carriage return or line feed.
int xlatWriteByte(VmContext* ctx, VmValue file, uint8_t byte, int32_t* column);
int xlatWriteBytes(VmContext* ctx, VmValue file, const uint8_t* bytes, size_t length, int32_t* column);
int xlatWriteText(VmContext* ctx, VmValue file, const char* text, int32_t* column);

// The text of a value with at most decimals places (built backwards in buffer;
// the answer points into it or at a constant).
const char* xlatFormatNumber(char buffer[64], float value, int decimals);
// The places a matrix element is written with: 0 for 0, else 4 and one
// more for every factor of ten its magnitude is below 1.
int xlatMatrixDecimals(float value);

// A name as a literal: "/name", or "(...)cvn" when a byte is not a regular
// character. buffer holds at least 4 * length + 6 bytes.
char* xlatNameLiteral(VmContext* ctx, char* buffer, VmValue name);
char* xlatBytesNameLiteral(VmContext* ctx, char* buffer, const uint8_t* bytes, size_t length);

int xlatCallInjectionHook(XlatDevice* dev, int32_t event, int32_t page, VmValue file);
int xlatHookWrite(XlatWriterContext* writer, const uint8_t* bytes, int32_t length);

// Typed reads of a dictionary entry; undefined (out set to 0) when it is absent.
int xlatDictGetFloat(VmContext* ctx, VmDict* dict, int sysName, float* out);
int xlatDictGetInt(VmContext* ctx, VmDict* dict, int sysName, int32_t* out);
int xlatDictGetObject(VmContext* ctx, VmDict* dict, int sysName, VmValue* out);

// --- Writers (to the device's current output file unless given one) --------------------------
int xlatWriteNumber(XlatDevice* dev, float value, int decimals);
int xlatWriteNumberSpace(XlatDevice* dev, float value, int decimals);
int xlatWriteMatrix(XlatDevice* dev, const float m[6]);
int xlatWriteMatrixRelative(XlatDevice* dev, const float m[6]);
// A string literal; limitcheck above 65,535 bytes, before anything is written.
int xlatWriteString(XlatDevice* dev, VmValue file, const uint8_t* bytes, size_t length, int binary);
int xlatWriteTextString(XlatDevice* dev, VmValue file, const uint8_t* bytes, size_t length, int binary);
// String data: a binary token, ASCII85 or hexadecimal by the job's options.
int xlatWriteStringData(XlatDevice* dev, VmValue file, const uint8_t* bytes, size_t length);
// Sample data in PostScript byte order. With hostOrder, 16- and 32-bit samples
// are host words; 12-bit samples are host 16-bit words of which the low 12
// bits count, and length is the count of packed bytes to write.
int xlatWriteSampleData(XlatDevice* dev, VmValue file, const uint8_t* bytes, size_t length, int hostOrder,
                        int bitsPerSample);
int xlatWriteSamples(XlatDevice* dev, VmValue file, const uint8_t* bytes, size_t length, int hostOrder,
                     int bitsPerSample);
// An object as PostScript source.
int xlatWriteObject(XlatDevice* dev, VmValue file, VmValue object);
