// Helpers of the PDF reader tests: a job with the reader, the filters, the
// graphics and the recording device installed (and the standard security
// handler as the configuration's hooks); the builder of small PDF files is
// tests/support/pdfbuilder.h.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "harness.h"
#include "pdfbuilder.h"
#include "pdfread.h"

namespace pdftest {

void registerOnce();

class PdfJob {
public:
    // With the library, the job has a PDF job's devices: the start-up
    // library, the base 35 fonts in %font% and the substitution of fonts.
    explicit PdfJob(bool withLibrary = false);
    ~PdfJob();
    // Runs PostScript; the trace lines it produced.
    std::string run(const std::string& code);
    // Runs PostScript and answers the operand stack (cleared).
    std::string eval(const std::string& code);
    // The error name of the last error ("" when none).
    std::string lastError() const;
    // Makes the bytes a file of %ram% under the name (for PDFfile).
    void putFile(const std::string& name, const std::string& bytes);
    // Pushes a file reading the bytes.
    void pushBytes(const std::string& bytes);
    // A tracing shfill until shadings paint: it consumes the shading
    // and writes "ps shfill type=<ShadingType>" into the trace (with " data=<length>" of
    // a mesh's data and " samples=<length>" of a sampled function's). Colours,
    // images and patterns go through the interpreter's own operators; each
    // shading pattern made writes "ps shading pattern type=..." likewise first.
    void installShfillTracer();
    // The recording device takes 16-bit image samples as they come (without
    // it they reach it reduced to 8 bits).
    void recordDeepSamples();
    // The recording device gets these flags besides its own (DEV_NO_MASKED_IMAGES ...).
    void recordWithFlags(uint32_t flags);
    // Runs page n of a PDF (bytes) into the recording device: the trace.
    std::string runPage(const std::string& pdf, int page = 1, const std::string& options = "");
    VmContext* ctx() const { return m_job->ctx; }
    vmtest::Job& job() { return *m_job; }
    std::string messages() const { return m_job->messages; }
    std::string trace;
    std::string controls;  // control codes the device received, hexadecimal, space separated
    // Answers control calls (0: not answered).
    int (*answer)(PdfJob* job, int code, void* block, size_t size) = nullptr;

private:
    vmtest::Job* m_job;
    int64_t m_leakBase = 0;
    void* m_options;
    void* m_library = nullptr;
};

// A one-page file (a 200 x 100 page): the content, the resources and further
// objects (10 and up; a body "stream:<entries>|<data>" makes a stream).
std::string onePage(const std::string& content, const std::string& resources = "",
                    const std::vector<std::pair<int, std::string>>& objects = {}, const std::string& catalogExtra = "");

// Page 1 of a PDF run in a job with the start-up library: the trace, the
// last error and what it left on the operand stack.
struct Ran {
    std::string trace, error, stack;
};
Ran run(const std::string& pdf, const std::string& setUp = "");
// PostScript that switches RepairBrokenPDF on, for run's setUp.
inline const char kRepair[] = "<< /RepairBrokenPDF true >> setuserparams";
// How often what stands in s.
int count(const std::string& s, const std::string& what);

// The path of a file of the shared test files.
std::string testFile(const std::string& relative);
std::string readFile(const std::string& path);

}  // namespace pdftest
