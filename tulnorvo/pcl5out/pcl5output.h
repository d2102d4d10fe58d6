// The PCL5 output (format code 5): its two options and the writer that
// renders every page after the chain (image merger, stroker, colour
// converter to sRGB, page cropper) and writes it as one raster of device
// RGB, direct by pixel, 8 bits a primary, each row PackBits compressed.
//
// Pages reach the raster through one seam (IPCLBandRenderer), so that the
// writer can be driven against a double that paints known pixels; the
// default paints through the GPU renderer.
//
// Threads: the option setters hold the output's option lock and every writer
// operation holds the writer's lock.
// Errors: place "tulnorvo\\pcl5out\\pcl5output"; 110 a bad option or value
// and every preset, 16 a null argument or a root that is not the SDK's, 2 a
// call out of order, 15 an abort, 20 a page whose raster is wider or taller
// than 65,535 pixels, 6 a band buffer that cannot be had, 114 a source
// whose permissions forbid the writing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "imagemerger.h"
#include "kpllock.h"
#include "pagecropper.h"
#include "strokertransform.h"
#include "colourconverter.h"
#include "transformchain.h"
#include "kplerror.h"
#include "tulnio.h"

namespace TulnOrvo {

struct CPCLOutputOptions {
    uint32_t allowedPermissions = 0;
    uint32_t resolution = 300;
};

// Sets one option of a PCL output: "allowedpermissions" (unsigned decimal)
// or "resolution" (75, 100, 150, 200, 300 or 600); keys in any case; error
// 110 for any other key or value.
void setPCLOutputParameter(CPCLOutputOptions& options, std::string_view key, std::string_view value);

// Paints rows [top, top + rows) of a page raster of width x height pixels
// over the page content into an 8-bit RGB buffer (3 bytes a pixel, rows
// stride bytes apart), white where nothing is painted.
class IPCLBandRenderer {
public:
    virtual ~IPCLBandRenderer() = default;
    virtual void renderBand(const KPL::shared_ptr<KPL::IDOMFixedPage>& content, uint32_t width, uint32_t height,
                            uint32_t top, uint32_t rows, uint8_t* buffer, size_t stride) = 0;
};
using CPCLBandRendererFactory = std::function<std::unique_ptr<IPCLBandRenderer>(const KPL::shared_ptr<ITulnOrvo>&)>;
// Replaces the factory of writers opened later and answers the one it
// replaced; an empty factory restores the GPU renderer.
CPCLBandRendererFactory setPCLBandRendererFactory(CPCLBandRendererFactory factory);

// PackBits of one row (control byte n below 128: n + 1 literal bytes; 257 - n
// copies of the next byte otherwise), appended to out. Runs of three or more
// equal bytes repeat; at most 128 bytes a control byte.
void packBitsEncode(const uint8_t* data, size_t length, std::string& out);

// The PCL5 page size code, its orientation and the sheet's extents in
// points as the page lies on it (width along the page's x) for a crop box
// of w x h points: the standard size within 2 points in both directions,
// upright or turned, else the smallest that holds the box either way
// (upright on a tie), else the largest, turned for a box wider than tall.
// The logical page starts logicalOffset (1/7200 inch) in from the sheet's
// edge.
struct CPCL5PageSize {
    int code;
    double width, height;
    int logicalOffset;
    bool landscape = false;
};
CPCL5PageSize pcl5PageSizeFor(double widthPoints, double heightPoints);

// The columns of a page raster of pageWidth pixels at dpi that a PCL5 raster
// on the sheet holds: from the page's column in which the logical page's
// left edge (the cursor's origin) lies, as many as the logical page is wide
// (a printer cuts rows there) and the page has.
struct CPCL5RasterColumns {
    uint32_t first = 0, count = 0;
};
CPCL5RasterColumns pcl5RasterColumns(const CPCL5PageSize& size, uint32_t dpi, uint32_t pageWidth);

// A raster's pixel count along one side of extent 1/96-inch units at dpi:
// error 20 above 65,535, at least 1.
uint32_t pclRasterSide(double extent, uint32_t dpi, const char* place, int line);

// The writer both PCL outputs share: permissions, chain, raster sizes, bands
// and the call order; the format's bytes come from the hooks. With
// cropperInChain clear the page cropper runs on each page's content after
// the chain, from a default state, instead of as the chain's last transform.
class CPCLRasterWriter : public IOutputWriter {
public:
    // Checks the source's permissions, builds the chain and writes the job's start.
    void init(const KPL::shared_ptr<ITulnOrvo>& root, const KPL::shared_ptr<IProgressMonitor>& monitor,
              const KPL::shared_ptr<IDocumentAssembly>& assembly, const CPCLOutputOptions& options,
              const KPL::shared_ptr<KPL::IOutputStream>& stream);

    void beginDocument(const KPL::shared_ptr<IDocument>& document) override;
    void endDocument() override;
    void writePage(const KPL::shared_ptr<IPage>& page) override;
    void finish() override;

    const KPL::shared_ptr<ITransformChain>& transformChain() const { return m_chain; }
    const KPL::shared_ptr<IStrokerTransform>& stroker() const { return m_stroker; }
    const KPL::shared_ptr<IPageCropperTransform>& cropper() const { return m_cropper; }
    uint32_t pagesWritten() const { return m_pages; }

protected:
    explicit CPCLRasterWriter(bool cropperInChain) : m_cropperInChain(cropperInChain) {}
    // The error place of the format.
    virtual const char* place() const = 0;
    virtual void writeJobStart() = 0;
    // Page of width x height pixels over a crop box of w x h points.
    virtual void writePageStart(uint32_t width, uint32_t height, double w, double h) = 0;
    // rows rows of width pixels, 3 bytes each, rowBytes apart, from row top.
    virtual void writeBand(const uint8_t* band, uint32_t top, uint32_t rows, uint32_t width, size_t rowBytes) = 0;
    virtual void writePageEnd() = 0;
    virtual void writeJobEnd() = 0;
    void put(const std::string& bytes);
    [[noreturn]] void raise(int code, int line) const { KPL::throwKPLError(code, place(), line); }
    uint32_t resolution() const { return m_options.resolution; }
    // The page cropper of the writer, made once by init with its defaults.
    virtual KPL::shared_ptr<IPageCropperTransform> makePageCropper(const KPL::shared_ptr<ITulnOrvo>& root,
                                                                   const KPL::shared_ptr<IAbort>& abort) {
        return IPageCropperTransform::create(root, abort);
    }

private:
    void checkStarted(int line);
    void checkAbort(int line);

    const bool m_cropperInChain;
    KPL::CKPLCriticalSection m_lock;
    KPL::shared_ptr<ITulnOrvo> m_root;
    KPL::shared_ptr<IAbort> m_abort;
    KPL::shared_ptr<KPL::IOutputStream> m_stream;
    CPCLOutputOptions m_options;
    KPL::shared_ptr<ITransformChain> m_chain;
    KPL::shared_ptr<IStrokerTransform> m_stroker;
    KPL::shared_ptr<IPageCropperTransform> m_cropper;
    std::unique_ptr<IPCLBandRenderer> m_renderer;
    bool m_started = false;
    bool m_documentOpen = false;
    bool m_finished = false;
    uint32_t m_pages = 0;
};

class CPCL5OutputWriter : public CPCLRasterWriter {
public:
    CPCL5OutputWriter() : CPCLRasterWriter(true) {}

protected:
    const char* place() const override;
    void writeJobStart() override;
    void writePageStart(uint32_t width, uint32_t height, double w, double h) override;
    void writeBand(const uint8_t* band, uint32_t top, uint32_t rows, uint32_t width, size_t rowBytes) override;
    void writePageEnd() override;
    void writeJobEnd() override;

private:
    std::string m_row;
    // The page's columns the raster holds.
    CPCL5RasterColumns m_columns;
};

// The output object of both formats: its options and its writers.
template <class Writer>
class CPCLOutputBase : public IOutput {
public:
    CPCLOutputOptions snapshot() {
        KPL::CKPLLock l(m_optionLock);
        return m_options;
    }
    void setPreset(std::string_view) override { refuse(__LINE__); }
    void setParameter(std::string_view key, std::string_view value) override {
        KPL::CKPLLock l(m_optionLock);
        setPCLOutputParameter(m_options, key, value);
    }
    void setAllowedPermissions(uint32_t allowed) override {
        KPL::CKPLLock l(m_optionLock);
        m_options.allowedPermissions = allowed;
    }
    void writeAssembly(const KPL::shared_ptr<IDocumentAssembly>& assembly,
                       const KPL::shared_ptr<KPL::IOutputStream>& stream) override {
        if (!assembly) KPL::throwKPLError(KPL::KPL_ERR_BAD_ARGUMENTS, m_place, __LINE__);
        KPL::shared_ptr<IOutputWriter> writer = openWriter(assembly, stream);
        for (uint32_t i = 0; assembly->documentExists(i); ++i) {
            KPL::shared_ptr<IDocument> document = assembly->getDocument(i);
            if (!document) KPL::throwKPLError(KPL::KPL_ERR_UNDEFINED, m_place, __LINE__);
            writer->beginDocument(document);
            for (uint32_t j = 0; document->pageExists(j); ++j) writer->writePage(document->getPage(j));
            writer->endDocument();
        }
        writer->finish();
    }
    KPL::shared_ptr<IOutputWriter> openWriter(const KPL::shared_ptr<IDocumentAssembly>& assembly,
                                              const KPL::shared_ptr<KPL::IOutputStream>& stream) override {
        KPL::shared_ptr<Writer> writer = KPL::makeObject<Writer>();
        writer->init(m_root, m_monitor, assembly, snapshot(), stream);
        return writer;
    }
    using IOutput::openWriterToFile;
    using IOutput::writeAssemblyToFile;

protected:
    KPL::IKPLClassFactory* getStreamContext() const override;
    // Error 16 unless the root is the SDK's root object.
    void setUp(const KPL::shared_ptr<ITulnOrvo>& root, const KPL::shared_ptr<IProgressMonitor>& monitor,
               const char* place);
    [[noreturn]] void refuse(int line) { KPL::throwKPLError(KPL::KPL_ERR_CONFIGURATION, m_place, line); }

    const char* m_place = "";
    KPL::shared_ptr<ITulnOrvo> m_root;
    KPL::shared_ptr<IProgressMonitor> m_monitor;
    KPL::CKPLCriticalSection m_optionLock;
    CPCLOutputOptions m_options;
};

// Error 16 for a root that is not the SDK's root object.
void checkPCLOutputRoot(const KPL::shared_ptr<ITulnOrvo>& root, const char* place);
KPL::IKPLClassFactory* pclStreamContext(const KPL::shared_ptr<ITulnOrvo>& root);

template <class Writer>
KPL::IKPLClassFactory* CPCLOutputBase<Writer>::getStreamContext() const {
    return pclStreamContext(m_root);
}

template <class Writer>
void CPCLOutputBase<Writer>::setUp(const KPL::shared_ptr<ITulnOrvo>& root,
                                   const KPL::shared_ptr<IProgressMonitor>& monitor, const char* place) {
    checkPCLOutputRoot(root, place);
    m_place = place;
    m_root = root;
    m_monitor = monitor;
}

class CPCL5Output : public CPCLOutputBase<CPCL5OutputWriter> {
public:
    static KPL::shared_ptr<CPCL5Output> create(const KPL::shared_ptr<ITulnOrvo>& root,
                                               const KPL::shared_ptr<IProgressMonitor>& progressMonitor);
};

}  // namespace TulnOrvo
