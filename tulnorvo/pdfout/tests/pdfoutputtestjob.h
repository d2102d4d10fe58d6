// A recording double of the PDF output job: every call the writer makes, in
// order, with the record, the pages and the catalog table it was handed.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pdfoutput.h"

namespace TulnOrvo::test {

struct CJobLog {
    std::vector<std::string> calls;  // "begin", "prepare", "page", "objects", "end"
    KPL::PDFOutputJobOptions record;
    KPL::shared_ptr<KPL::IOutputStream> stream;
    std::vector<KPL::shared_ptr<KPL::IDOMFixedPage>> pages;
    KPL::shared_ptr<KPL::CPDFMetadataStorage> prepared;
    KPL::shared_ptr<KPL::CPDFMetadataStorage> written;
    bool incremental = true;
    int32_t cjkFormLanguage = -1;
    int jobsMade = 0;
    bool failEndJob = false;   // endJob throws error 2
    bool failDistill = false;  // distillPage throws error 99
    std::string writeOnBegin;  // when set, begin opens the stream and writes it, as the device does
    std::string joined() const;
};

// Installs a factory whose jobs record into the log for the life of the
// object, and puts the earlier factory back afterwards.
class CRecordingJobs {
public:
    CRecordingJobs();
    ~CRecordingJobs();
    std::shared_ptr<CJobLog> log = std::make_shared<CJobLog>();

private:
    CPDFOutputJobFactory m_previous;
};

}  // namespace TulnOrvo::test
