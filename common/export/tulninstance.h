// One interpreter instance: an interpreter context the SDK runs jobs in, one
// job at a time. A job starts from idle (the context is restarted, or
// rebooted when an earlier job ran in it), binds the caller's progress
// monitor, makes the calling thread the context's owning thread and ends with
// endJob, after which the instance is idle again.
//
// Threads: one thread at a time drives an instance (the pools lend it to one
// user); each job operation makes its caller the owning thread.
// Errors (KPL::CKPLError): 2 a wrong state or a missing context, 16 bad
// arguments, 6 interpreter memory exhausted, 15 an interrupted job, 2000 an
// interpreter error ("Internal RIP error: %1" with the error's text and the
// interpreter's messages, scrubbed of passwords), 2403 and 2404 PDF/A and
// PDF/X conformance failures.
#pragma once

#include <cstdint>
#include <string_view>

#include "kplrcobject.h"
#include "kplstring.h"
#include "kplvector.h"
#include "tulnrenderer.h"

namespace TulnOrvo {
class CDistillerFontMap;
class IOptionalContent;
class IProgressMonitor;
}

namespace KPL {

class IDOMColorSpace;
class IDOMFixedPage;
class IDOMImage;
class IInputStream;
class IKPLTempStoreObject;
class IOutputStream;

class CPDFMetadataStorage;
class IDOMFontOpenType;
struct DistillJobOptions;
struct PDFOutputJobOptions;
struct PSOutputJobOptions;
class IDOMImageBrush;

class ITulnInstance : public virtual IRCObject {
public:
    // Sends "<< /TrueTypeNotDef true|false >> setuserparams" to the running job.
    virtual void setTrueTypeNotDef(bool flag) = 0;
    virtual void setCompressTemporaryRasters(bool flag) = 0;

    // The decompression job: starts it (the instance must be idle; the monitor may be null).
    virtual void beginDecompressionJob(const shared_ptr<TulnOrvo::IProgressMonitor>& monitor) = 0;
    // Binds the stream as "decompressionstream<n>.bin" on the "%kpl%" device
    // (n counts every stream the instance ever bound) and returns its
    // interpreter path ("%kpl%" and the name); error 2 without a stream or
    // outside the decompression job.
    virtual KPLSysString addDecompressionStream(const shared_ptr<IInputStream>& stream) = 0;

    // Decodes the input through the filter chain (names such as "/FlateDecode",
    // each with the PostScript text of its parameters, or empty) into a new
    // temporary object. expectedLength (above 0) is the size of the decoded
    // data: a filter that fails after delivering that much has succeeded.
    // Errors: 16 bad arguments, 2 outside the decompression job, 10 a failed
    // write, 11 a decode that failed short of the expected length, 2000 an
    // interpreter error (a bad filter name or parameter).
    virtual shared_ptr<IKPLTempStoreObject> decompress(const CKPLVector<KPLSysString, 1>& names,
                                                       const CKPLVector<KPLSysString, 1>& parameters,
                                                       const shared_ptr<IInputStream>& input,
                                                       int64_t expectedLength) = 0;

    // What the JPX data of the input say of themselves, read through the
    // filters given (those before JPXDecode; the lists may be empty): their
    // colour space (DeviceGray, DeviceRGB, DeviceCMYK, an ICCBased space of
    // the data's profile, or Lab) and bits per component. With a soft-mask
    // output and a mode of 1 or 2 the data's soft mask (one sample a pixel
    // at that depth, opaque when the data have none) is written to it.
    // Errors: 2 a missing input, outside the decompression job or an
    // unexpected answer, 100 an unsupported space name, 2500 no or a bad
    // colour space, 11 a failing output, 2000 an interpreter error (data
    // that are not JPX, for instance).
    virtual void getJPXColorInfo(const shared_ptr<IInputStream>& input, const CKPLVector<KPLSysString, 1>& names,
                                 const CKPLVector<KPLSysString, 1>& parameters, shared_ptr<IDOMColorSpace>& colorSpace,
                                 int32_t& bitsPerComponent, int32_t softMaskMode,
                                 const shared_ptr<IOutputStream>& softMaskOutput) = 0;

    // The render job: an idle instance becomes a render job (error 2 when it
    // is not idle) whose process profiles stay fixed until endJob; any number
    // of pages may then be rendered. Every render checks its arguments before
    // the interpreter is touched (16 for bad ones, 2 outside the render job
    // or for a space it cannot render into) and, after success, leaves no
    // file bound and counts the page (the page counter names its rasters).
    virtual void beginRenderJob() = 0;

    // Renders the page into the caller's buffer: height rows stride bytes
    // apart, width pixels pixelStride bytes apart, each pixel the space's 1,
    // 3 or 4 components as bytes (reversed on request). The page is fitted
    // to the buffer in place (its content goes into a scaling group).
    // Optional content needs a non-zero event.
    virtual void renderPageToBuffer(const shared_ptr<TulnOrvo::IProgressMonitor>& monitor,
                                    const shared_ptr<IDOMFixedPage>& page, const shared_ptr<IDOMColorSpace>& colorSpace,
                                    void* buffer, uint32_t stride, uint32_t pixelStride, bool reverseComponents,
                                    uint32_t width, uint32_t height, bool preserveBlackText,
                                    bool preserveBlackGraphics, bool usingOutputIntent,
                                    const shared_ptr<TulnOrvo::IOptionalContent>& optionalContent,
                                    int32_t optionalContentEvent) = 0;
    // Renders the page at the resolution (pixels: the page size / 96 x the
    // resolution, rounded, at least 1) into a new raw image of the space (1,
    // 3 or 4 components) at that resolution. Without alpha or retained spots
    // at 8 bits it goes through renderPageToBuffer (the page is fitted in
    // place), otherwise through renderSeparatedPageToImage. Errors: 16 without
    // page or space, or at resolution 0; 6 a raster over 1 GiB.
    virtual void renderPageToImage(const shared_ptr<TulnOrvo::IProgressMonitor>& monitor,
                                   const shared_ptr<IDOMFixedPage>& page, shared_ptr<IDOMImage>& result,
                                   const shared_ptr<IDOMColorSpace>& colorSpace, uint32_t resolution,
                                   uint32_t bitsPerComponent, bool alpha, bool preserveBlackText,
                                   bool preserveBlackGraphics, bool usingOutputIntent,
                                   const CKPLVector<KPLSysString>& retainedSpots,
                                   const CKPLVector<KPLSysString>& droppedSpots,
                                   const shared_ptr<TulnOrvo::IOptionalContent>& optionalContent,
                                   int32_t optionalContentEvent) = 0;
    // Renders the page super-sampled ((superSample + 1) squared samples a
    // pixel, superSample 0..15) at the resolution into an 8-bit RGB raw image.
    virtual void renderAntiAliasedPage(const shared_ptr<TulnOrvo::IProgressMonitor>& monitor,
                                       const shared_ptr<IDOMFixedPage>& page, shared_ptr<IDOMImage>& result,
                                       uint32_t resolution, uint8_t superSample, bool preserveBlackText,
                                       bool preserveBlackGraphics) = 0;
    // Renders the page as contone separations: the process colorants of the
    // space (their names from processColorNames for spaces of other than 1,
    // 3 or 4 components), then each retained spot, then an alpha plane when
    // asked; one gray image per plane, inverted where ink is the sample
    // (spots and subtractive process planes). Dropped spots are declared
    // and not produced. 8 or 16 bits; antiAliasFactor 0 (off) to 15.
    virtual void renderSeparatedPage(const shared_ptr<TulnOrvo::IProgressMonitor>& monitor,
                                     const shared_ptr<IDOMFixedPage>& page, CKPLVector<shared_ptr<IDOMImage>>& result,
                                     const shared_ptr<IDOMColorSpace>& processColorSpace, uint8_t antiAliasFactor,
                                     bool alphaPlane, bool alphaAsSpot, uint32_t width, uint32_t height,
                                     uint32_t resolution, uint32_t bitsPerComponent, bool preserveBlackText,
                                     bool preserveBlackGraphics, bool usingOutputIntent,
                                     const CKPLVector<KPLSysString>& retainedSpots,
                                     const CKPLVector<KPLSysString>& droppedSpots,
                                     const shared_ptr<TulnOrvo::IOptionalContent>& optionalContent,
                                     int32_t optionalContentEvent, const CKPLVector<KPLSysString>& processColorNames,
                                     uint64_t bandSize) = 0;
    // The same planes written into the caller's frame buffers (one per plane,
    // in plane order), the page fitted to width x height pixels.
    virtual void renderSeparatedPageToFrameBuffers(
        const shared_ptr<TulnOrvo::IProgressMonitor>& monitor, const shared_ptr<IDOMFixedPage>& page,
        const CKPLVector<TulnOrvo::ITulnRenderer::CFrameBufferInfo>& frameBuffers,
        const shared_ptr<IDOMColorSpace>& processColorSpace, uint32_t bitsPerComponent, bool byteSwap,
        uint8_t antiAliasFactor, uint32_t width, uint32_t height, bool preserveBlackText, bool preserveBlackGraphics,
        bool usingOutputIntent, const CKPLVector<KPLSysString>& retainedSpots,
        const CKPLVector<KPLSysString>& droppedSpots, const shared_ptr<TulnOrvo::IOptionalContent>& optionalContent,
        int32_t optionalContentEvent, const CKPLVector<KPLSysString>& processColorNames, bool alphaAsSpot,
        uint64_t bandSize) = 0;
    // renderSeparatedPage at 96 dpi of the page fitted to width x height
    // pixels (0: the page's own size in DOM units).
    virtual void renderSeparatedPageToSize(const shared_ptr<TulnOrvo::IProgressMonitor>& monitor,
                                           const shared_ptr<IDOMFixedPage>& page,
                                           CKPLVector<shared_ptr<IDOMImage>>& result,
                                           const shared_ptr<IDOMColorSpace>& processColorSpace, bool alphaAsSpot,
                                           uint32_t width, uint32_t height, uint32_t bitsPerComponent,
                                           bool preserveBlackText, bool preserveBlackGraphics,
                                           bool usingOutputIntent, const CKPLVector<KPLSysString>& retainedSpots,
                                           const CKPLVector<KPLSysString>& droppedSpots,
                                           const shared_ptr<TulnOrvo::IOptionalContent>& optionalContent,
                                           int32_t optionalContentEvent,
                                           const CKPLVector<KPLSysString>& processColorNames, uint64_t bandSize) = 0;
    // The separations of the page at the resolution recombined into one image
    // in the process space (a DeviceN space over it when spots are retained).
    virtual void renderSeparatedPageToImage(const shared_ptr<TulnOrvo::IProgressMonitor>& monitor,
                                            const shared_ptr<IDOMFixedPage>& page, shared_ptr<IDOMImage>& result,
                                            const shared_ptr<IDOMColorSpace>& processColorSpace, uint32_t resolution,
                                            uint32_t bitsPerComponent, bool alphaPlane, bool preserveBlackText,
                                            bool preserveBlackGraphics, bool usingOutputIntent,
                                            const CKPLVector<KPLSysString>& retainedSpots,
                                            const CKPLVector<KPLSysString>& droppedSpots,
                                            const shared_ptr<TulnOrvo::IOptionalContent>& optionalContent,
                                            int32_t optionalContentEvent) = 0;

    // Renders the page halftoned with the screen, one plane a process
    // colorant of the 1-, 3- or 4-component space (1 bit a sample, 8 for
    // error diffusion): into the caller's buffers (one a plane, rows stride
    // bytes apart; the page fitted to width x height pixels), or as one gray
    // image a plane at the resolution. With colorManaged the job's profiles
    // convert the colours.
    virtual void renderScreenedPageToBuffers(const shared_ptr<TulnOrvo::IProgressMonitor>& monitor,
                                             const shared_ptr<IDOMFixedPage>& page,
                                             const shared_ptr<IDOMColorSpace>& processColorSpace,
                                             const CKPLVector<uint8_t*>& buffers, const CKPLVector<int32_t>& strides,
                                             uint32_t width, uint32_t height,
                                             const TulnOrvo::ITulnRenderer::IHalftone* halftone, bool colorManaged,
                                             bool preserveBlackText, bool preserveBlackGraphics,
                                             bool usingOutputIntent,
                                             const shared_ptr<TulnOrvo::IOptionalContent>& optionalContent,
                                             int32_t optionalContentEvent) = 0;
    virtual void renderScreenedPage(const shared_ptr<TulnOrvo::IProgressMonitor>& monitor,
                                    const shared_ptr<IDOMFixedPage>& page, CKPLVector<shared_ptr<IDOMImage>>& result,
                                    const shared_ptr<IDOMColorSpace>& processColorSpace, uint32_t resolution,
                                    const TulnOrvo::ITulnRenderer::IHalftone* halftone, bool colorManaged,
                                    bool preserveBlackText, bool preserveBlackGraphics, bool usingOutputIntent,
                                    const shared_ptr<TulnOrvo::IOptionalContent>& optionalContent,
                                    int32_t optionalContentEvent) = 0;

    // Starts a PDF output job writing into the stream: the distiller's page
    // device and its parameters from the options (error 110 for a JPEG quality
    // outside 1 to 5, with the job begun).
    virtual void beginPDFOutputJob(const PDFOutputJobOptions& options, const shared_ptr<IOutputStream>& output) = 0;
    // Paints the page into the running PDF output job as the file's next page
    // (error 2 without a page or outside the job).
    virtual void distillPage(const shared_ptr<IDOMFixedPage>& page) = 0;
    // Hands the document's object table to the running PDF output job (it
    // keeps a reference until endJob) and lets the distiller take the
    // document metadata from it.
    virtual void prepareDocumentMetadata(const shared_ptr<CPDFMetadataStorage>& objects) = 0;
    // Makes sure the fonts of form fields exist in the object table (the
    // preferred language for Han text given by formFontLanguage) and lets the
    // distiller write the forms and metadata, as an incremental update when
    // asked. The table is not kept.
    virtual void writeDocumentObjects(const shared_ptr<CPDFMetadataStorage>& objects, bool incrementalUpdate,
                                      int32_t formFontLanguage) = 0;
    // Starts a PostScript output job writing into the stream through the
    // translator; translatePage paints a page into it (trimming the reusable
    // images past their budget after it) and countImageUse counts one use of a
    // brush's image for the reuse decision.
    virtual void beginPSOutputJob(const PSOutputJobOptions& options, const shared_ptr<IOutputStream>& output) = 0;
    virtual void translatePage(const shared_ptr<IDOMFixedPage>& page) = 0;
    virtual void countImageUse(const shared_ptr<IDOMImageBrush>& brush) = 0;
    // Whether the fonts the running job defined exceed the PDF resource limit
    // (never without one: a fresh instance answers false).
    virtual bool isPDFResourceLimitExceeded() const = 0;
    // Deletes a font from the font directory and the CIDFont directory given
    // (a job of its own, from idle to idle); nothing for an empty name.
    virtual void deleteFont(std::string_view name, std::string_view fontDirectory,
                            std::string_view cidFontDirectory) = 0;
    // Distils the whole PostScript program of the input into PDF, copied into
    // the output when the job ends (an idle instance; it is idle again after,
    // and reboots before its next job). Errors: 16 without streams, 2 a busy
    // instance, 110 an option out of its range, 11 an input that cannot be
    // read, 2000 the interpreter's.
    virtual void distillPostScript(const shared_ptr<IInputStream>& input, const shared_ptr<IOutputStream>& output,
                                   const DistillJobOptions& options) = 0;
    // Makes the map's fonts known to the distiller in a short job of
    // its own (nothing for an empty map, even on a busy instance); the device
    // texts (empty: none) are those of the distill jobs to come.
    virtual void writeDistillerStubs(const shared_ptr<TulnOrvo::CDistillerFontMap>& fontMap,
                                     std::string_view fontDevice, std::string_view resourceDevice) = 0;
    // A PDF-to-DOM job without a file: the conversion's font lookups run in it.
    virtual void beginPDFToDOMJob(const shared_ptr<TulnOrvo::IProgressMonitor>& monitor) = 0;
    // The DOM font the conversion uses for a base-35 name, in a PDF-to-DOM job
    // (error 2 otherwise); 2402 when the lookup leaves no font of that name.
    virtual shared_ptr<IDOMFontOpenType> findBase35Font(std::string_view name) = 0;
    // The interpreter's CJK fallback TrueType font as a DOM font, in a PDF-to-DOM job (error 2 otherwise).
    virtual shared_ptr<IDOMFontOpenType> getCJKFallbackFont() = 0;

    // Ends the running job (error 2 when idle).
    virtual void endJob() = 0;
    // The error recorded from the interpreter's messages: 0 none, 1 not one of
    // the named ones, 2 undefined, 3 interrupt, 4 invalidfont, 5 limitcheck,
    // 6 rangecheck, 7 typecheck, 8 VMerror, 9 ioerror, 10 undefinedfilename,
    // 11 undefinedresource.
    virtual uint32_t getErrorCode() const = 0;
};

}  // namespace KPL
