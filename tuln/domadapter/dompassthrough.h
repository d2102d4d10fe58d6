// Passthrough images of the PDF output: whether an image can pass unchanged,
// and the painter that hands its encoded stream to the device chain.
#pragma once

#include <cstdint>

#include "domadapter.h"
#include "domimagepaint.h"
#include "kplrcobject.h"

namespace KPL {

class IDOMBrush;
class IDOMImage;
class IInputStream;

// 0 when the brush's encoded data can go to the PDF output unchanged, 10 to
// paint it decoded. Never fails: doubt gives 10.
int domImageBrushCanBePassedThrough(VmContext* ctx, const shared_ptr<IDOMBrush>& brush, bool nested);

// The instance's "%temp%" file system as the painter needs it: streams bound
// to names that the interpreter then opens as files. The bridge hands one to
// the adapter state (domSetTempFiles), which owns it from then on.
class IDomTempFiles {
public:
    virtual ~IDomTempFiles() = default;
    virtual bool hasStream(const char* name) = 0;
    virtual bool bindStream(const shared_ptr<IInputStream>& stream, const char* name) = 0;
    virtual void remove(const char* name) = 0;
};
// Gives the job's state its file system (replacing and deleting an earlier
// one); false without a state, when the files are deleted at once.
bool domSetTempFiles(VmContext* ctx, IDomTempFiles* files);

// The encoded stream of an image as control 0x10808 hands it on, seven slots
// in this order.
struct DomPassthroughStream {
    VmValue filter;       // one filter's name (JPEG images: /DCTDecode), or null
    VmValue parms;        // always null
    VmValue filters;      // a PDF image's filter names, or null
    VmValue parmsArray;   // their parameter dictionaries (null entries), or null
    VmValue file;         // the file reading the encoded stream
    uint8_t* globals;     // JBIG2 global segments (interpreter memory), or none
    int32_t globalsLength;
};

// The block of control 0x10808: the image arguments, then what the writer
// needs to copy the encoded image and its mask unchanged.
struct DomPassthroughBlock {
    ImageRecord args;
    int32_t smaskInData;
    int32_t maskPolarity;
    DomPassthroughStream stream;
    DomPassthroughStream mask;  // all null without a mask
};

// The passthrough step: the image step's members first, so that its
// clean-up releases them, then what passthrough adds.
struct DomPassthroughStep {
    DomImageStep image;
    double corners[8];  // the visible part's corners in user space
    DomPassthroughStream stream, mask;
    int32_t maskPolarity;
    int32_t smaskInData;
    uint8_t clipNeeded;
    char names[2][32];  // the "%temp%" names of both streams, "" none
    int32_t* colourKey;       // interpreter blocks of the colour-key arrays, or none
    int32_t* colourKeyRange;
};

// Fills the stream record of an image (a cached image's source is used):
// filter names, parameter dictionaries, JBIG2 globals and the file over its
// encoded stream, bound in files under a new name written to name (32
// bytes). 0, or 18, 114, 178, 226 with the record cleared.
int domPreparePassthroughStream(VmContext* ctx, IDomTempFiles* files, shared_ptr<IDOMImage>& image,
                                DomPassthroughStream* record, int32_t* smaskInData, char* name);
// Drops a stream record's objects and frees its globals.
void domReleasePassthroughStream(VmContext* ctx, DomPassthroughStream* record);
// The interpreter file over a stream bound under the next name of the page
// ("passthroughimg-%x.bin", written to name). Raises SDK errors: 16 null
// argument, 2 no adapter state, 103 counter exhausted, 11 name taken or the
// file not opened (the name is removed again).
VmValue domOpenPassthroughFile(VmContext* ctx, IDomTempFiles* files, const shared_ptr<IInputStream>& stream,
                               char* name);
// The image arguments of the whole encoded image, its matrix mapping the
// frame's pixels, with the clip to the visible part: the step's brush and
// frames in, its arguments, corners, clip byte, first column and row out.
// 0, 10 nothing to paint, 178, 226.
int domPrepareIargsForPassthroughImageBrush(VmContext* ctx, DomPassthroughStep* step);
// Releases everything the step holds and removes its names from files.
void domReleasePassthroughStep(VmContext* ctx, DomPassthroughStep* step);
// Pushes the passthrough step for a brush the decision let through: 2, 0 to
// paint it decoded after all, or an error (26 nested off the PDF output).
int domPaintPassthroughImage(VmContext* ctx, const shared_ptr<IDOMBrush>& brush, bool nested);

}  // namespace KPL
