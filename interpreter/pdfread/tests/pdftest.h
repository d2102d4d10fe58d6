// Helpers of the PDF reader tests: a job with the reader, the filters, the
// graphics and the recording device installed (and the standard security
// handler as the configuration's hooks), and a builder of small PDF files.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "harness.h"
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
    // A stand-in for shfill until shadings paint: it consumes the shading
    // and writes "ps shfill type=<ShadingType>" into the trace (with " data=<length>" of
    // a mesh's data and " samples=<length>" of a sampled function's). Colours,
    // images and patterns go through the interpreter's own operators.
    void installStandIns();
    // The recording device takes 16-bit image samples as they come (without
    // it they reach it reduced to 8 bits).
    void recordDeepSamples();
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
Ran run(const std::string& pdf);
// How often what stands in s.
int count(const std::string& s, const std::string& what);

// The path of a file of the shared test files.
std::string testFile(const std::string& relative);
std::string readFile(const std::string& path);

// Builds PDF files: objects by number, written in order after the header,
// with a classic table or a cross-reference stream; further revisions
// appended as incremental updates.
struct Encryption {
    int v = 0, r = 0, keyBits = 40;
    std::string cfm;  // "V2", "AESV2", "AESV3" for V 4 and 5
    std::string user, owner;
    int32_t p = -4;
    bool encryptMetadata = true;
    // A ready /Encrypt dictionary and its file key (a public-key file), used
    // instead of the standard handler's entries above; cfm still chooses the cipher.
    std::string dict, fileKey;
};

class PdfBuilder {
public:
    std::string version = "1.7";
    // Body text of object n (a dictionary, with or without "stream ... endstream").
    void object(int n, const std::string& body);
    // A stream object from its dictionary entries (without << >>) and raw data;
    // /Length is added.
    void stream(int n, const std::string& dictEntries, const std::string& data);
    // Objects that go into an object stream (number s) instead of the file.
    void compressed(int s, int n, const std::string& body);
    // The trailer entries besides /Size, /Prev and /ID (e.g. "/Root 1 0 R").
    std::string trailer;
    bool xrefStream = false;
    Encryption enc;
    // The file as built so far; a later call appends an update of the objects
    // set since (set again with object()).
    std::string build();

private:
    struct Obj {
        std::string body;
        std::string streamEntries, streamData;
        bool isStream = false;
        int inStream = 0;
    };
    std::map<int, Obj> m_objects;
    std::string m_file;
    int64_t m_lastXref = -1;
    int m_size = 0;
    std::string m_fileKey;
    std::string m_encryptDict;
    std::string m_encryptRef;
    std::string encryptString(int n, const std::string& s);
    std::string encryptData(int n, const std::string& s);
    void setUpEncryption();
};

// Flate-compressed bytes (zlib format).
std::string deflate(const std::string& data);

}  // namespace pdftest
