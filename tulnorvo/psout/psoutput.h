// The PostScript output: the option record with its preset and setters, and
// the writer that prepares each DOM page with its chain of transforms and
// paints it into an interpreter job whose translator writes the file. The
// writer writes no PostScript itself.
//
// The writer reaches its job through one seam (CPSOutputJobFactory), so that
// the whole life cycle can be driven against a recording double.
//
// Threads: every option operation holds the output's recursive option lock
// and every writer operation holds the writer's recursive lock; the
// callbacks run inside the writer's own calls, on its thread.
// Errors: place "tulnorvo\\psout\\psoutput"; 110 a bad option, value or
// preset, 16 a null argument, 2 a call out of order or a missing object, 6 a
// page copy that is no fixed page, 15 an abort, 114 a source whose
// permissions forbid the writing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "colourconverter.h"
#include "imagedownsampler.h"
#include "kpllock.h"
#include "kplstring.h"
#include "kplvector.h"
#include "optionalcontentfixer.h"
#include "pagecropper.h"
#include "pdfoutputtext.h"
#include "renderertransform.h"
#include "transformchain.h"
#include "tulnio.h"
#include "tulnpsoutput.h"

namespace TulnOrvo {

enum : uint32_t { kPSCompressFlate = 0, kPSCompressDCT = 1, kPSCompressLZW = 2, kPSCompressCCITT = 3 };

struct CPSDownsampling {
    float resolution = 0;
    float threshold = 0;
    int32_t method = 0;
};

// Every setting of one PostScript write; creation applies "Preserve".
struct CPSOutputOptions {
    uint32_t allowedPermissions = 0;
    uint32_t maxAccumulatedPages = 0;
    uint32_t maxImageCacheMB = 0;
    bool streamingOutput = false;
    bool convertAllObjects = false;
    bool ignoreDeviceGray = false;
    bool allowReusableImages = false;
    float resolution = 0;
    KPL::shared_ptr<KPL::IDOMColorSpace> targetColorSpace;
    IPSInjector* injector = nullptr;
    uint32_t colorImageCompression = 0;
    uint32_t grayImageCompression = 0;
    uint32_t monoImageCompression = 0;
    uint32_t renderedImageCompression = 0;
    uint8_t jpegQuality = 0;
    CPSDownsampling colorDownsampling, grayDownsampling, monoDownsampling;
};

// The job a writer paints into: the interpreter instance's PostScript
// output job, in calling order.
class IPSOutputJob {
public:
    virtual ~IPSOutputJob() = default;
    virtual void beginPSOutputJob(const KPL::PSOutputJobOptions& options,
                                  const KPL::shared_ptr<KPL::IOutputStream>& stream) = 0;
    virtual void countImageUse(const KPL::shared_ptr<KPL::IDOMImageBrush>& brush) = 0;
    virtual void translatePage(const KPL::shared_ptr<KPL::IDOMFixedPage>& page) = 0;
    virtual void endJob() = 0;
};

// Makes the job of one writer; null is error 2. By default the job over a
// new interpreter instance of the root.
using CPSOutputJobFactory = std::function<std::unique_ptr<IPSOutputJob>(const KPL::shared_ptr<ITulnOrvo>&)>;
// Replaces the factory of writers opened later and answers the one it replaced.
CPSOutputJobFactory setPSOutputJobFactory(CPSOutputJobFactory factory);
std::unique_ptr<IPSOutputJob> makeInterpreterPSOutputJob(const KPL::shared_ptr<ITulnOrvo>& root);

class CPSOutput : public IPSOutput {
public:
    // Error 16 unless the root is the SDK's root object.
    static KPL::shared_ptr<CPSOutput> create(const KPL::shared_ptr<ITulnOrvo>& root,
                                             const KPL::shared_ptr<IProgressMonitor>& progressMonitor);
    // A copy taken under the option lock.
    CPSOutputOptions snapshot();

    void setPreset(std::string_view name) override;
    void setParameter(std::string_view key, std::string_view value) override;
    void setAllowedPermissions(uint32_t allowed) override;
    void writeAssembly(const KPL::shared_ptr<IDocumentAssembly>& assembly,
                       const KPL::shared_ptr<KPL::IOutputStream>& stream) override;
    KPL::shared_ptr<IOutputWriter> openWriter(const KPL::shared_ptr<IDocumentAssembly>& assembly,
                                              const KPL::shared_ptr<KPL::IOutputStream>& stream) override;
    using IOutput::openWriterToFile;
    using IOutput::writeAssemblyToFile;

    void setResolution(float dpi) override;
    void setStreamingOutput(bool on) override;
    void setTargetColorSpace(const KPL::shared_ptr<KPL::IDOMColorSpace>& space) override;
    void setTargetProfile(const KPL::shared_ptr<KPL::IDOMICCProfile>& profile) override;
    void setConvertAllObjectsToTargetColorSpace(bool on) override;
    void setIgnoreDeviceGrayDuringColorConversion(bool on) override;
    void setInjector(IPSInjector* injector) override;
    void setColorImageCompression(uint32_t code) override;
    void setGrayImageCompression(uint32_t code) override;
    void setRenderedImageCompression(uint32_t code) override;
    void setMonoImageCompression(uint32_t code) override;
    void setJPEGQuality(uint8_t level) override;
    void setColorImageDownsampling(float resolution, float threshold, int32_t method) override;
    void setGrayImageDownsampling(float resolution, float threshold, int32_t method) override;
    void setMonoImageDownsampling(float resolution, float threshold, int32_t method) override;
    void setAllowReusableImageStreams(bool on) override;

protected:
    KPL::IKPLClassFactory* getStreamContext() const override;

private:
    void applyPreserve();
    void setParameterLocked(const KPL::KPLSysString& key, std::string_view value);

    KPL::shared_ptr<ITulnOrvo> m_root;
    KPL::shared_ptr<IProgressMonitor> m_monitor;
    KPL::CKPLCriticalSection m_optionLock;
    CPSOutputOptions m_options;
};

class CPSOutputWriter : public IOutputWriter {
public:
    CPSOutputWriter() = default;
    ~CPSOutputWriter() override;

    // Sets the writer up from a snapshot of the options and starts its job.
    void init(const KPL::shared_ptr<ITulnOrvo>& root, const KPL::shared_ptr<IProgressMonitor>& monitor,
              const KPL::shared_ptr<IDocumentAssembly>& assembly, const CPSOutputOptions& options,
              const KPL::shared_ptr<KPL::IOutputStream>& stream);

    void beginDocument(const KPL::shared_ptr<IDocument>& document) override;
    void endDocument() override;
    void writePage(const KPL::shared_ptr<IPage>& page) override;
    void finish() override;

    // The record handed to the job (valid after init).
    const KPL::PSOutputJobOptions& jobRecord() const { return m_record; }
    const KPL::shared_ptr<ITransformChain>& transformChain() const { return m_chain; }
    const KPL::shared_ptr<IRendererTransform>& renderer() const { return m_renderer; }
    const KPL::shared_ptr<IColorConverterTransform>& colorConverter() const { return m_converter; }
    const KPL::shared_ptr<IImageDownsamplerTransform>& downsampler() const { return m_downsampler; }

    // The renderer's question for each node (the user is the writer): true
    // for a path, glyph run or transparency group with a radial gradient of
    // more than 100 stops, or a reflected or repeated one whose unrolled
    // shading has 100 or more exponential pieces. 16 for a null writer or node.
    static bool mustRasterise(void* writer, const KPL::shared_ptr<KPL::IDOMNode>& node);
    // The translator's hook: the writer's handler called for the event with
    // a stream over the translator's writer. 0 done, 1 an event above 7, -1
    // an SDK error (code 1 passes through); 16 for a null user, context or writer.
    static int injectionCallback(void* user, int32_t event, int32_t page, XlatWriterContext* context,
                                 KPL::PSInjectionWrite write);
    // The translator's name of a compression code; 110 past 3.
    static const char* compressionName(uint32_t code);
    // The renderer's raster reuse cache in megabytes:
    // ORVO_PSOUTPUT_RASTER_IMAGE_REUSE_CACHE_SIZE when it is a whole number
    // not below 0, else 20.
    static uint32_t rasterReuseCacheSize();

private:
    void checkOpen(int line);
    void checkAbort(int line);
    void buildTransformChain(const CPSOutputOptions& o);
    KPL::shared_ptr<KPL::IDOMFixedPage> preparePage(const KPL::shared_ptr<KPL::IDOMFixedPage>& content);
    void flushPages();
    void shutDown();

    KPL::CKPLCriticalSection m_lock;
    KPL::shared_ptr<ITulnOrvo> m_root;
    KPL::shared_ptr<KPL::ISession> m_session;
    KPL::shared_ptr<KPL::IOutputStream> m_stream;
    IPSInjector* m_injector = nullptr;
    KPL::shared_ptr<IProgressMonitor> m_monitor;
    KPL::shared_ptr<IAbort> m_abort;
    KPL::shared_ptr<IDocumentAssembly> m_assembly;
    KPL::shared_ptr<IDocument> m_document;
    std::unique_ptr<IPSOutputJob> m_job;
    KPL::PSOutputJobOptions m_record;
    KPL::shared_ptr<ITransformChain> m_chain;
    KPL::shared_ptr<IOptionalContentFixerTransform> m_fixer;
    KPL::shared_ptr<IImageDownsamplerTransform> m_downsampler;
    KPL::shared_ptr<IRendererTransform> m_renderer;
    KPL::shared_ptr<IColorConverterTransform> m_converter;
    uint32_t m_maxAccumulated = 0;
    bool m_countImages = false;
    KPL::CKPLVector<KPL::shared_ptr<IPage>, 1> m_queue;
};

}  // namespace TulnOrvo
