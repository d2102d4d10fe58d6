// The input and output factories by format code, and the permission check
// of the outputs.
#include <sys/stat.h>

#include <string>
#include <utility>

#include "ijpin.h"
#include "kplerror.h"
#include "kplplatform.h"
#include "kplstream.h"
#include "kplstring.h"
#include "pcl5input.h"
#include "pcl5output.h"
#include "pclxloutput.h"
#include "pdfoutput.h"
#include "prninput.h"
#include "psinput.h"
#include "psoutput.h"
#include "ppmlinput.h"
#include "pxlinput.h"
#include "tulnio.h"
#include "tulnorvo.h"
#include "tulnpdfin.h"
#include "xpsinput.h"
#include "xpsoutput.h"

namespace TulnOrvo {

namespace {

// Turns a format code into an input or output through one table of maker functions, and gives
// outputs their file forms on top of their stream forms. A file write notes the state of the path,
// runs the output's own writer on a file stream, and removes the file if the write fails after
// touching it. For page by page writing a wrapper holds the writer, the stream and that note until
// finish succeeds. The permission check stands apart: it compares what a caller allows with what
// the source document grants, and raises if nothing matches.
const char* const kPlace = "tulnorvo\\iofactory";

using InputMaker = KPL::shared_ptr<IInput> (*)(const KPL::shared_ptr<ITulnOrvo>&, const KPL::shared_ptr<IProgressMonitor>&);
using OutputMaker = KPL::shared_ptr<IOutput> (*)(const KPL::shared_ptr<ITulnOrvo>&,
                                                 const KPL::shared_ptr<IProgressMonitor>&);

// What each code makes. A code whose format is supported but that has no
// input or output maker here is refused as unimplemented (code 10, PRN,
// takes no monitor).
struct FormatEntry {
    // The flag and the maker are both tested, so a format can be marked as supported and still be
    // refused while its maker is null.
    bool inputSupported;
    InputMaker input;
    bool outputSupported;
    OutputMaker output;
};

// The makers give the formats' differing create functions the one signature the table can hold;
// extra arguments are settled inside them.
KPL::shared_ptr<IInput> makePDFInput(const KPL::shared_ptr<ITulnOrvo>& root,
                                     const KPL::shared_ptr<IProgressMonitor>& progressMonitor) {
    return IPDFInput::create(root, progressMonitor);
}

KPL::shared_ptr<IInput> makeXPSInput(const KPL::shared_ptr<ITulnOrvo>& root,
                                     const KPL::shared_ptr<IProgressMonitor>& progressMonitor) {
    return CXPSInput::create(root, progressMonitor);
}

KPL::shared_ptr<IInput> makeOpenXPSInput(const KPL::shared_ptr<ITulnOrvo>& root,
                                         const KPL::shared_ptr<IProgressMonitor>& progressMonitor) {
    return CXPSInput::createOpenXps(root, progressMonitor);
}

KPL::shared_ptr<IInput> makePSInput(const KPL::shared_ptr<ITulnOrvo>& root,
                                    const KPL::shared_ptr<IProgressMonitor>& progressMonitor) {
    return CPSInput::create(root, false, progressMonitor);
}

// EPS and PostScript share one input class and differ only in this flag.
KPL::shared_ptr<IInput> makeEPSInput(const KPL::shared_ptr<ITulnOrvo>& root,
                                     const KPL::shared_ptr<IProgressMonitor>& progressMonitor) {
    return CPSInput::create(root, true, progressMonitor);
}

KPL::shared_ptr<IInput> makePCLXLInput(const KPL::shared_ptr<ITulnOrvo>& root,
                                       const KPL::shared_ptr<IProgressMonitor>& progressMonitor) {
    return CPxlInput::create(root, progressMonitor);
}

KPL::shared_ptr<IInput> makePRNInput(const KPL::shared_ptr<ITulnOrvo>& root,
                                     const KPL::shared_ptr<IProgressMonitor>& progressMonitor) {
    return CPRNInput::create(root, progressMonitor);
}

KPL::shared_ptr<IInput> makePCL5Input(const KPL::shared_ptr<ITulnOrvo>& root,
                                      const KPL::shared_ptr<IProgressMonitor>& progressMonitor) {
    return CPcl5Input::create(root, progressMonitor);
}

KPL::shared_ptr<IInput> makeIJPDSInput(const KPL::shared_ptr<ITulnOrvo>& root,
                                       const KPL::shared_ptr<IProgressMonitor>& progressMonitor) {
    return CIJPInput::create(root, progressMonitor);
}

KPL::shared_ptr<IInput> makePPMLInput(const KPL::shared_ptr<ITulnOrvo>& root,
                                      const KPL::shared_ptr<IProgressMonitor>& progressMonitor) {
    return CPPMLInput::create(root, progressMonitor);
}

KPL::shared_ptr<IOutput> makePDFOutput(const KPL::shared_ptr<ITulnOrvo>& root,
                                       const KPL::shared_ptr<IProgressMonitor>& progressMonitor) {
    return CPDFOutput::create(root, progressMonitor);
}

KPL::shared_ptr<IOutput> makePSOutput(const KPL::shared_ptr<ITulnOrvo>& root,
                                      const KPL::shared_ptr<IProgressMonitor>& progressMonitor) {
    return CPSOutput::create(root, progressMonitor);
}

KPL::shared_ptr<IOutput> makeXPSOutput(const KPL::shared_ptr<ITulnOrvo>& root,
                                       const KPL::shared_ptr<IProgressMonitor>& progressMonitor) {
    return CXPSOutput::create(root, progressMonitor);
}

KPL::shared_ptr<IOutput> makeOpenXPSOutput(const KPL::shared_ptr<ITulnOrvo>& root,
                                           const KPL::shared_ptr<IProgressMonitor>& progressMonitor) {
    return CXPSOutput::createOpenXps(root, progressMonitor);
}

KPL::shared_ptr<IOutput> makePCL5Output(const KPL::shared_ptr<ITulnOrvo>& root,
                                        const KPL::shared_ptr<IProgressMonitor>& progressMonitor) {
    return CPCL5Output::create(root, progressMonitor);
}

KPL::shared_ptr<IOutput> makePCLXLOutput(const KPL::shared_ptr<ITulnOrvo>& root,
                                         const KPL::shared_ptr<IProgressMonitor>& progressMonitor) {
    return CPCLXLOutput::create(root, progressMonitor);
}

// The format code is the index, so a row must stay at the place of its code; one inserted in the
// middle would shift the formats after it. Code 3, for example, gives an EPS input, but asking for
// its output raises.
const FormatEntry kFormats[] = {
    {true, &makePDFInput, true, &makePDFOutput},  // 0 PDF
    {true, &makeXPSInput, true, &makeXPSOutput},  // 1 XPS
    {true, &makePSInput, true, &makePSOutput},  // 2 PostScript
    {true, &makeEPSInput, false, nullptr},  // 3 EPS
    {false, nullptr, false, nullptr},  // 4 SVG
    {true, &makePCL5Input, true, &makePCL5Output},  // 5 PCL5
    {true, &makePCLXLInput, true, &makePCLXLOutput},  // 6 PCL XL
    {true, &makeIJPDSInput, false, nullptr},  // 7 IJPDS
    {true, &makePPMLInput, false, nullptr},  // 8 PPML
    {true, &makeOpenXPSInput, true, &makeOpenXPSOutput},  // 9 OpenXPS
    {true, &makePRNInput, false, nullptr},  // 10 PRN
};
constexpr uint32_t kFormatCount = sizeof kFormats / sizeof kFormats[0];

// The caller passes its own line, so the error points at the refused request and not at this
// helper.
[[noreturn]] void unsupported(int line) { KPL::throwKPLError(KPL::KPL_ERR_UNSUPPORTED, kPlace, line); }

// Whether the permission named by one allowed bit is granted by P at revision R.
bool granted(uint32_t bit, uint32_t p, int32_t r) {
    switch (bit) {
    case 0x4: return p & 0x4;
    case 0x8: return p & 0x8;
    case 0x10: return p & 0x10;
    case 0x20: return p & 0x20;
    // 0x20 grants this at every revision. Without it, revision 2 looks at 0x8 and revisions from 3
    // on at 0x100 itself: P = 0x8 grants it at revision 2 but not at 3.
    case 0x100: return (p & 0x20) || (r == 2 ? (p & 0x8) : (r >= 3 && (p & 0x100)));
    case 0x200: return (p & 0x10) || (r != 2 && (p & 0x200));
    case 0x400: return (p & 0x8) || (r != 2 && (p & 0x400));
    // At revision 2 bit 0x4 answers for this one. At other revisions it needs its own bit: P = 0x4
    // grants 0x800 at revision 2 and not at 3.
    case 0x800: return r == 2 ? (p & 0x4) : (p & 0x800);
    default: return false;
    }
}

// The file at a path as a failed write may have left it.
struct FileMark {
    bool exists = false;
    struct stat info {};
};

FileMark markOf(const std::string& path) {
    FileMark m;
    // A stat that fails for whatever reason counts as no file, and info then holds nothing to
    // compare.
    m.exists = ::stat(path.c_str(), &m.info) == 0;
    return m;
}

// Closes the stream of a failed write and removes the file if the write made
// or rewrote it, so that a short document cannot pass for a whole one. A file
// the write never touched stays.
void removeIfTouched(const KPL::shared_ptr<KPL::IOutputStream>& stream, const std::string& path,
                     const FileMark& before) {
    // This runs while another error is being handled, so a failing close is swallowed to let the
    // first error reach the caller.
    try {
        stream->close();
    } catch (...) {
    }
    // The second look comes after the close, because closing can still flush bytes and change the
    // size and time.
    const FileMark after = markOf(path);
    // A file that was not there before counts as touched once it exists. An older one counts when
    // its inode, size or modification time differs, as when 500 bytes were cut to 0.
    const bool touched =
        after.exists &&
        (!before.exists || after.info.st_ino != before.info.st_ino || after.info.st_size != before.info.st_size ||
         after.info.st_mtim.tv_sec != before.info.st_mtim.tv_sec ||
         after.info.st_mtim.tv_nsec != before.info.st_mtim.tv_nsec);
    if (touched) kplDeleteFile(path.c_str());
}

// The error of writeAssembly is raised again unchanged after the cleanup; on success the stream is
// left to its owner.
void writeOrRemove(IOutput& output, const KPL::shared_ptr<IDocumentAssembly>& assembly,
                   const KPL::shared_ptr<KPL::IOutputStream>& stream, const std::string& path) {
    const FileMark before = markOf(path);
    try {
        output.writeAssembly(assembly, stream);
    } catch (...) {
        removeIfTouched(stream, path, before);
        throw;
    }
}

// The writer of the file forms: the file is kept only once finish returns.
// A failed finish, or a writer released before it finished (a job that
// stopped on a page), removes the file. A failed page leaves it open, as the
// output's writer keeps the page to retry it.
class CFileOutputWriter : public IOutputWriter {
public:
    CFileOutputWriter(const KPL::shared_ptr<IOutputWriter>& writer, const KPL::shared_ptr<KPL::IOutputStream>& stream,
                      std::string path, const FileMark& before)
        : m_writer(writer), m_stream(stream), m_path(std::move(path)), m_before(before) {}
    // Does nothing once the file is kept or already discarded. Otherwise the job was abandoned and
    // the file goes; errors stop here, since one leaving a destructor would end the program.
    ~CFileOutputWriter() override {
        if (m_kept || !m_writer) return;
        try {
            discard();
        } catch (...) {
        }
    }

    void beginDocument(const KPL::shared_ptr<IDocument>& document) override { live().beginDocument(document); }
    void endDocument() override { live().endDocument(); }
    void writePage(const KPL::shared_ptr<IPage>& page) override { live().writePage(page); }
    // After one success a further call is only passed on, and its failure no longer removes the
    // file. After a failed finish the writer is gone, so calling again raises from live().
    void finish() override {
        IOutputWriter& writer = live();
        if (m_kept) return writer.finish();
        try {
            writer.finish();
        } catch (...) {
            discard();
            throw;
        }
        m_kept = true;
    }

private:
    // The writer is null only after a discard, so calls that come later raise instead of using a
    // released writer.
    IOutputWriter& live() {
        if (!m_writer) KPL::throwKPLError(KPL::KPL_ERR_UNDEFINED, kPlace, __LINE__);
        return *m_writer;
    }
    // The output's writer goes first: releasing it ends its job.
    void discard() {
        m_writer.reset();
        // Has to follow the writer's release, which may still write to the stream; a file removed
        // earlier could miss those bytes or be compared too soon.
        removeIfTouched(m_stream, m_path, m_before);
        m_stream.reset();
    }

    KPL::shared_ptr<IOutputWriter> m_writer;
    KPL::shared_ptr<KPL::IOutputStream> m_stream;
    std::string m_path;
    FileMark m_before;
    // Set only after finish has returned. With m_writer it gives three states: open (writer,
    // false), kept (writer, true) and discarded (no writer, false).
    bool m_kept = false;
};

}  // namespace

KPL::shared_ptr<IInput> IInput::create(const KPL::shared_ptr<ITulnOrvo>& root, uint32_t format,
                                       const KPL::shared_ptr<IProgressMonitor>& progressMonitor) {
    // The range test comes first, as it guards the table lookups behind it; code 11 is the first
    // past the end.
    if (format >= kFormatCount || !kFormats[format].inputSupported || !kFormats[format].input) unsupported(__LINE__);
    return kFormats[format].input(root, format == eFormatPRN ? KPL::shared_ptr<IProgressMonitor>() : progressMonitor);
}

KPL::shared_ptr<IOutput> IOutput::create(const KPL::shared_ptr<ITulnOrvo>& root, uint32_t format,
                                         const KPL::shared_ptr<IProgressMonitor>& progressMonitor) {
    if (format >= kFormatCount || !kFormats[format].outputSupported || !kFormats[format].output) unsupported(__LINE__);
    KPL::shared_ptr<IOutput> output = kFormats[format].output(root, progressMonitor);
    // A null output is refused here, so callers need not test the result; the input form above
    // returns whatever its maker gives.
    if (!output) KPL::throwKPLError(KPL::KPL_ERR_UNDEFINED, kPlace, __LINE__);
    return output;
}

// The file forms every output shares: a file stream with the root as
// context, handed to the output's own stream form.
KPL::IKPLClassFactory* IOutput::streamContextOf(const IOutput& output) {
    KPL::IKPLClassFactory* factory = output.getStreamContext();
    if (!factory) KPL::throwKPLError(KPL::KPL_ERR_UNDEFINED, kPlace, __LINE__);
    return factory;
}

void IOutput::writeAssemblyToFile(const KPL::shared_ptr<IDocumentAssembly>& assembly, std::u16string_view path) {
    KPL::shared_ptr<KPL::IOutputStream> stream =
        KPL::IOutputStream::createToFileUTF16(streamContextOf(*this), path, 0);
    if (!stream) KPL::throwKPLError(KPL::KPL_ERR_OUT_OF_MEMORY, kPlace, __LINE__);
    // The stream takes the UTF-16 path, but stat and the removal need the same path in UTF-8.
    const KPL::KPLSysString utf8 = U16StringToUTF8String(path);
    writeOrRemove(*this, assembly, stream, std::string(utf8.data(), utf8.size()));
}

void IOutput::writeAssemblyToFile(const KPL::shared_ptr<IDocumentAssembly>& assembly, std::string_view utf8Path) {
    KPL::shared_ptr<KPL::IOutputStream> stream =
        KPL::IOutputStream::createToFile(streamContextOf(*this), utf8Path, 0);
    if (!stream) KPL::throwKPLError(KPL::KPL_ERR_OUT_OF_MEMORY, kPlace, __LINE__);
    writeOrRemove(*this, assembly, stream, std::string(utf8Path));
}

KPL::shared_ptr<IOutputWriter> IOutput::openWriterToFile(const KPL::shared_ptr<IDocumentAssembly>& assembly,
                                                         std::u16string_view path) {
    // The converted string is a temporary that lives until this call returns, which is enough
    // because the UTF-8 form copies the path first.
    return openWriterToFile(assembly, std::string_view(U16StringToUTF8String(path)));
}

KPL::shared_ptr<IOutputWriter> IOutput::openWriterToFile(const KPL::shared_ptr<IDocumentAssembly>& assembly,
                                                         std::string_view utf8Path) {
    std::string path(utf8Path);
    // Taken before the stream is made, so that a file created or cut short by opening it counts as
    // touched.
    const FileMark before = markOf(path);
    KPL::shared_ptr<KPL::IOutputStream> stream =
        KPL::IOutputStream::createToFile(streamContextOf(*this), utf8Path, 0);
    if (!stream) KPL::throwKPLError(KPL::KPL_ERR_OUT_OF_MEMORY, kPlace, __LINE__);
    KPL::shared_ptr<IOutputWriter> writer;
    try {
        writer = openWriter(assembly, stream);
    } catch (...) {
        removeIfTouched(stream, path, before);
        throw;
    }
    if (!writer) return writer;
    return KPL::makeObject<CFileOutputWriter>(writer, stream, std::move(path), before);
}

// Returning means that the source may be used; a refusal is always an error. Sources without
// security information, with a kind other than the standard one, or opened with owner access pass
// without a look at the bits.
void IOutput::checkSourcePermissions(const KPL::shared_ptr<IDocumentAssembly>& assembly, int32_t allowedPermissions) {
    if (!assembly) KPL::throwKPLError(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    KPL::shared_ptr<KPL::IDOMSecurityInfo> info = assembly->getSecurityInfo();
    if (!info) return;
    const uint32_t allowed = uint32_t(allowedPermissions);
    // Exactly this value skips the check. It is an equality, so a mask with one bit more or less
    // goes through the comparison below.
    if (allowed == 0xFFC) return;
    auto* standard = dynamic_cast<KPL::IDOMStandardPDFSecurityInfo*>(info.get());
    if (!standard) return;
    if (standard->hasOwnerAccess()) return;
    const int32_t r = standard->getRevision();
    const uint32_t p = standard->getPermissions();
    // One bit both allowed and granted is enough. With allowed = 0x804, P = 0x4 and revision 3,
    // bit 0x4 matches at once. With allowed = 0x800 alone the same source is refused, and allowed
    // = 0 refuses every source that gets this far.
    for (uint32_t bit : {0x4u, 0x800u, 0x8u, 0x10u, 0x20u, 0x100u, 0x200u, 0x400u})
        if ((allowed & bit) && granted(bit, p, r)) return;
    KPL::throwKPLError(KPL::KPL_ERR_SECURITY_PERMISSIONS, kPlace, __LINE__);
}

}  // namespace TulnOrvo
