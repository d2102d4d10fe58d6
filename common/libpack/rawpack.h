// The raw pack: the SDK's own uncompressed image stream, as the DOM raw
// image keeps it and the renderers produce it. A 48-byte little-endian header
// (x and y resolution as doubles; component count; signature 0x0A7C0A7C;
// width; height; component count again; bits per component; extra-channel
// kind; 0) and then the rows of the frame model, top first. The stream does
// not carry the colour space: the reader takes it from the DOM raw image.
// Errors name "common\libpack\rawpack".
#pragma once

#include "domimageproperties.h"
#include "kplimageframe.h"
#include "kplsession.h"
#include "kplstream.h"

namespace KPL {

class CRAWImageDecoder {
public:
    // Opens the stream (without raising); error 2602 when no decoder results.
    // Frames refuse (2602) a header that is short, has another signature or a
    // non-zero reserved field, gives another component count than the space,
    // or rows longer than 2^31 - 1 bytes. Frames of one decoder share its stream.
    static void create(shared_ptr<IImageDecoder>& out, IKPLClassFactory* factory, const shared_ptr<IInputStream>& stream,
                       const shared_ptr<IDOMColorSpace>& space, const shared_ptr<IDOMImageProperties>& properties);
};

class CRAWImageEncoder {
public:
    // Error 2603 "Failed to create Raw encoder" when no encoder results. Its
    // frame writer (error 2602 when the stream cannot be opened) writes the
    // header at beginWriting (error 10 when that fails), then exactly height
    // rows (2603 for a short write, an extra row, or too few at flush).
    static void create(shared_ptr<IImageEncoder>& out, const shared_ptr<ISession>& session,
                       const shared_ptr<IOutputStream>& stream);
};

}  // namespace KPL
