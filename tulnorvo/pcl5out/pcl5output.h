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

// The PCL5 page size code and its size in points for a crop box of w x h
// points: the standard size within 2 points in both directions, else the
// smallest that holds the box, else the largest.
struct CPCL5PageSize {
    int code;
    double width, height;
};
CPCL5PageSize pcl5PageSizeFor(double widthPoints, double heightPoints);

// A raster's pixel count along one side of extent 1/96-inch units at dpi:
// error 20 above 65,535, at least 1.
uint32_t pclRasterSide(double extent, uint32_t dpi, const char* place, int line);

class CPCL5Output : public IOutput {
public:
    static KPL::shared_ptr<CPCL5Output> create(const KPL::shared_ptr<ITulnOrvo>& root,
                                               const KPL::shared_ptr<IProgressMonitor>& progressMonitor);
    CPCLOutputOptions snapshot();

    void setPreset(std::string_view name) override;
    void setParameter(std::string_view key, std::string_view value) override;
    void setAllowedPermissions(uint32_t allowed) override;
    void writeAssembly(const KPL::shared_ptr<IDocumentAssembly>& assembly,
                       const KPL::shared_ptr<KPL::IOutputStream>& stream) override;
    KPL::shared_ptr<IOutputWriter> openWriter(const KPL::shared_ptr<IDocumentAssembly>& assembly,
                                              const KPL::shared_ptr<KPL::IOutputStream>& stream) override;
    using IOutput::openWriterToFile;
    using IOutput::writeAssemblyToFile;

protected:
    KPL::IKPLClassFactory* getStreamContext() const override;

private:
    KPL::shared_ptr<ITulnOrvo> m_root;
    KPL::shared_ptr<IProgressMonitor> m_monitor;
    KPL::CKPLCriticalSection m_optionLock;
    CPCLOutputOptions m_options;
};

class CPCL5OutputWriter : public IOutputWriter {
public:
    // Checks the source's permissions, builds the chain and writes the job's reset.
    void init(const KPL::shared_ptr<ITulnOrvo>& root, const KPL::shared_ptr<IProgressMonitor>& monitor,
              const KPL::shared_ptr<IDocumentAssembly>& assembly, const CPCLOutputOptions& options,
              const KPL::shared_ptr<KPL::IOutputStream>& stream);

    void beginDocument(const KPL::shared_ptr<IDocument>& document) override;
    void endDocument() override;
    void writePage(const KPL::shared_ptr<IPage>& page) override;
    void finish() override;

    const KPL::shared_ptr<ITransformChain>& transformChain() const { return m_chain; }
    const KPL::shared_ptr<IStrokerTransform>& stroker() const { return m_stroker; }
    uint32_t pagesWritten() const { return m_pages; }

private:
    void checkStarted(int line);
    void checkAbort(int line);
    void put(const std::string& bytes);

    KPL::CKPLCriticalSection m_lock;
    KPL::shared_ptr<ITulnOrvo> m_root;
    KPL::shared_ptr<IAbort> m_abort;
    KPL::shared_ptr<KPL::IOutputStream> m_stream;
    CPCLOutputOptions m_options;
    KPL::shared_ptr<ITransformChain> m_chain;
    KPL::shared_ptr<IStrokerTransform> m_stroker;
    std::unique_ptr<IPCLBandRenderer> m_renderer;
    bool m_started = false;
    bool m_documentOpen = false;
    bool m_finished = false;
    uint32_t m_pages = 0;
};

}  // namespace TulnOrvo
