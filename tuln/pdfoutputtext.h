// The PDF output job's options, its paint flags and its set-up text.
#pragma once

#include <cstdint>
#include <vector>

#include "domcolorspace.h"
#include "kplrcobject.h"
#include "kplstream.h"
#include "kplstring.h"
#include "progressmonitor.h"

// The translator's writer context of an injection (xlatjob.h).
struct XlatWriterContext;

namespace KPL {

// The translator's injection hook: user value, event 0 to 7, page index, and
// the writer context and function through which the hook adds its text
// (xlatjob.h's XlatInjectionHook). Non-zero fails the translator's write.
using PSInjectionWrite = int (*)(XlatWriterContext* writer, const uint8_t* bytes, int32_t length);
using PSInjectionCallback = int (*)(void* user, int32_t event, int32_t page, XlatWriterContext* writer,
                                    PSInjectionWrite write);

// The options the PDF output writer passes to the PDF output job.
struct PDFOutputJobOptions {
    struct RecipientSet {
        std::vector<shared_ptr<IInputStream>> certificates;  // one certificate each
        int32_t permissions = 0;
    };
    shared_ptr<TulnOrvo::IProgressMonitor> progressMonitor;
    // Bits 0-3 minor, 4-7 major version, 8-15 conformance letter, 16-19 part,
    // 20-27 family ('A' or 'X'): 0x13 to 0x17 and 0x20 plain.
    int32_t versionCode = 0x17;
    KPLSysString docInfoPdfmark;
    KPLSysString colorImageCompression, grayImageCompression, monoImageCompression, renderedImageCompression;
    uint8_t jpegQuality = 3;  // 1 to 5
    uint8_t jpegChromaSubsampling = 0, reencodeImages = 0, dilateMaskedImages = 0, enableTrueTypeNotDef = 0,
            blockNotdefGlyphs = 0, emit30CmapSubtable = 0, allowRestrictedFonts = 0, embedFonts = 1,
            embedBase14Fonts = 0, embedIdentityCidFonts = 0, subsetFonts = 1, compressPages = 1, compressObjects = 0,
            incrementalUpdate = 0, autoRotatePages = 0, linearize = 0, forceEmitPageGroup = 0,
            allowTransparency = 0, retainClippedContent = 0, unicodeRequired = 0;
    std::vector<KPLSysString> alwaysEmbed, neverEmbed;
    // The DeviceGray replacement the PDF-standard transform set keeps; null
    // for a file of no standard. The job takes it as it is.
    shared_ptr<IDOMColorSpace> grayReplacementSpace;
    KPLSysString ownerPassword, userPassword;  // bytes
    uint32_t permissions = 0;
    std::vector<RecipientSet> recipients;
    uint32_t keyLength = 0;  // bits; 0 no encryption
    uint8_t encryptMetadata = 1;
};

// The options the PostScript output writer passes to the PostScript output job.
struct PSOutputJobOptions {
    shared_ptr<TulnOrvo::IProgressMonitor> progressMonitor;
    float resolution = 300;
    KPLSysString colorImageCompression, grayImageCompression, monoImageCompression, renderedImageCompression;
    uint32_t imageCacheMB = 0;
    uint8_t jpegQuality = 0;
    uint8_t streamable = 0, reusableImages = 0;
    // Recorded with the job, so that the translator takes only the hook its
    // embedding gave it.
    PSInjectionCallback injectionCallback = nullptr;
    void* injectionCallbackUser = nullptr;
};

// The translator's set-up text of a PostScript output job (the writer's
// callback and user pointers in "%p" form); error 110 for a text that would
// not fit its 512 bytes or a compression name that is not a plain word.
KPLSysString psOutputSetupText(const PSOutputJobOptions& options);

// The length of a distill job's input: a random-access stream's own, any
// other's by skipping it (and closing it again). Error 11 when it cannot be
// opened, 2 for a negative length.
int64_t getInputStreamLength(const shared_ptr<IInputStream>& stream);
// The tick count of a distill job's progress for an input of that length.
int64_t distillTickCount(int64_t length);

// The paint flags of a PDF output job.
uint32_t pdfOutputPaintFlags(const PDFOutputJobOptions& options);
// The distiller's set-up text of a PDF output job. Error 110 for a JPEG
// quality outside 1 to 5, 16 for a recipient set without certificates, 99
// for a certificate that cannot be read.
KPLSysString pdfOutputSetupText(const PDFOutputJobOptions& options);

}  // namespace KPL
