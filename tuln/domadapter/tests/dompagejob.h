// A recording-device job that paints DOM pages through the adapter: the SDK
// job record, the adapter state of a road, the procset and the host
// operators, as the bridge sets them up.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "domadapter.h"
#include "dompage.h"
#include "fakehost.h"
#include "gfxtest.h"
#include "vmdevicekinds.h"
#include "orvojob.h"

namespace domadaptertest {

// The interpreter's own start-up library and resources (%lib%, %resource%,
// a host file system as %temp%) for jobs that ask for them.
struct PageJobDevices {
    explicit PageJobDevices(bool library);
    vmtest::FakeHost host;
    IODevice devices[kVmPdfJobDeviceCount];
    vmtest::JobOptions options;
};

class PageJob : public PageJobDevices {
public:
    // With library, the job starts as the interpreter's jobs do (its start-up
    // files and resources: composefont, the CMaps).
    explicit PageJob(uint32_t paintFlags, KPL::IKPLClassFactory* factory, float width = 200, float height = 200,
                     bool library = false);
    ~PageJob();
    PageJob(const PageJob&) = delete;
    PageJob& operator=(const PageJob&) = delete;

    // Runs "domprocesspage" on the page: the trace of the run.
    std::string paint(const KPL::shared_ptr<KPL::IDOMFixedPage>& page);
    // Runs code with the node pushed as a wrapped SDK object.
    std::string runWith(const KPL::shared_ptr<KPL::IRCObject>& object, const std::string& code);
    std::string error() const { return trace.lastError(); }
    VmContext* ctx() const { return trace.ctx(); }
    KPL::DomAdapterState* state() const { return KPL::domAdapterStateOf(trace.ctx()); }

    // The names of the devices on the chain, top first.
    std::string chain() const;
    // Registers forwarding devices named like the transparency devices.
    void registerTransparencyDevices();
    // Plays the PDF output's form capture: a "@formdisplaylist" that passes
    // everything on, form identifiers handed out for 0x20017 and 0x20016
    // answered as placed.
    void captureForms();

    gfxtest::TraceJob trace;
    KPL::OrvoPrivate record{};
    std::vector<std::string> warnings;
    // The adapter's controls with their blocks, one line each.
    std::string controls;
    // Answers to give to control codes (0 for the others).
    std::map<int, int> answers;
    // A device's own handling of a control: true when it answered (in *answer).
    std::function<bool(int code, void* block, size_t size, int* answer)> onControl;
};

// Only the lines of the trace that start with one of the prefixes.
std::string linesWith(const std::string& trace, const std::vector<std::string>& prefixes);

}  // namespace domadaptertest
