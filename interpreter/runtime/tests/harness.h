// A job of the interpreter for tests: initialises the process once, creates a
// context whose hooks collect messages and output, feeds it text and shows
// its operand stack as text.
#pragma once

#include <string>
#include <vector>

#include "vmcore.h"
#include "vmembed.h"

namespace vmtest {

void initialiseOnce();
// The process set-up the first job makes (before it; a test binary of its own).
void setInitParams(const VmInitParams& params);

struct JobOptions {
    const char* startFile = nullptr;  // name returned by the start-file hook
    const IODevice* devices = nullptr;
    int (*ramSize)() = nullptr;
    void (*setup)(VmConfig* cfg) = nullptr;  // further configuration
};

class Job {
public:
    explicit Job(const JobOptions& options = {});
    ~Job();
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;

    // Sends the text (with a trailing newline) and runs the job.
    void run(const std::string& text);
    void runRaw(const std::string& text);
    void end();
    // The operand stack, bottom first, one token per element, space separated.
    std::string stack() const;
    void clearStack();
    // An entry of $error shown like a stack element (empty when absent).
    std::string errorEntry(const char* key) const;
    bool alive() const { return vmJobRunning(ctx); }
    void destroy();
    void reset();

    VmContext* ctx = nullptr;
    std::string messages;
    std::vector<std::string> messageList;  // one entry per call of the message hook
    std::string output;
    std::vector<int> states;

private:
    JobOptions m_options;
    std::vector<std::string> m_inputs;
};

std::string show(VmContext* ctx, VmValue v, int depth = 0);

// A read-only device serving named texts from memory ("%name%file").
struct MemoryFile {
    const char* name;
    const char* text;
};
extern const IODeviceProcs kMemoryDeviceProcs;

}  // namespace vmtest
