// The XPS input: opens an XPS or OpenXPS package as a document assembly over
// an XPS source, a page-mode source whose producer filter reads the package
// in its own job and builds the job as DOM (document sequence with job
// metadata and ticket, fixed documents, fixed pages with size, boxes and
// ticket; page markup is not read yet).
//
// Errors: place "tulnorvo\\xpsin\\xpsinput"; 16 a root that is not the SDK
// root object, 110 for the parameter object; the package's errors (see
// xpspackage.h) reach the caller through the producer's job when the input
// opens, later through the request that met them (the others still work).
#pragma once

#include "pagemodesource.h"
#include "tulnio.h"

namespace TulnOrvo {

// The producer filter's class (entered by KPL::registerXPSInputClasses).
constexpr KPL::CClassID kXPSInputFilterClassID(0x6a3e0c51, 0x8d2f4b7e, 0x9c41a2d3, 0x5e7f9012);

class CXPSInput : public IInput {
public:
    static KPL::shared_ptr<IInput> create(const KPL::shared_ptr<ITulnOrvo>& root,
                                          const KPL::shared_ptr<IProgressMonitor>& progressMonitor);
    static KPL::shared_ptr<IInput> createOpenXps(const KPL::shared_ptr<ITulnOrvo>& root,
                                                 const KPL::shared_ptr<IProgressMonitor>& progressMonitor);

    CXPSInput(const KPL::shared_ptr<ITulnOrvo>& root, const KPL::shared_ptr<IProgressMonitor>& progressMonitor,
              bool openXps);
    KPL::shared_ptr<IDocumentAssembly> open(const KPL::shared_ptr<KPL::IInputStream>& stream) override;
    KPL::shared_ptr<IDocumentAssembly> open(std::u16string_view path) override;
    KPL::shared_ptr<IDocumentAssembly> open(std::string_view utf8Path) override;
    void setFlag(bool flag) override { m_flag = flag; }
    KPL::shared_ptr<KPL::IRCObject> getParameterObject() override;
    bool isOpenXps() const { return m_openXps; }

private:
    KPL::shared_ptr<ITulnOrvo> m_root;
    KPL::shared_ptr<IProgressMonitor> m_progressMonitor;
    bool m_openXps;
    bool m_flag = false;
};

// The page-mode source over one package.
class CXPSSource : public CPageModeSource {
public:
    ~CXPSSource() override;
    // Starts the producer on the stream; returns once the document sequence is known.
    void open(const KPL::shared_ptr<KPL::IInputStream>& stream, uint32_t flag);
    KPL::shared_ptr<KPL::IInputStream> getJobStream() override { return nullptr; }
    KPL::shared_ptr<KPL::IInputStream> getInputStream() override;
    uint32_t getInputFlag() override;

private:
    KPL::shared_ptr<KPL::IInputStream> m_stream;
    bool m_registered = false;
    uint32_t m_flag = 0;
};

}  // namespace TulnOrvo
