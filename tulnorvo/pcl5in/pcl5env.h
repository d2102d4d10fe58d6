// The print environments of a PCL5 job: the stack of the settings a macro
// call saves and restores. The default environment lies at the bottom, the
// working environment above it; a macro call pushes a copy of the top, the
// overlay a copy of the default with the top's page geometry. A pop hands
// the media type back and tells the caller whether the page set-up changed
// or only the top margin did. The page set-up string sends an environment's
// set-up to the device, and the device's applied set-up is read back.
//
// Errors: 124 (place "tulnorvo\\pcl5in\\dvrpcl5\\src\\pcl5state") "Unexpected
// MPE save reason", "Unexpected PCL5PrintEnvironmentLink values ", "Print
// environments list is empty ", "Unexpected MPE type ", "Unexpected MPE
// type", "Unexpected macro nest level", "Unexpected print environment link
// slevel", "Unknown reason for set_MPE_from_device", "Contradictory
// passthrough modes", "Expected the page to be empty".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pcl5interp.h"

namespace TulnOrvo {

struct Pcl5JobCtrlInfo {
    int32_t copies = 1;
    int32_t duplex = 0;
    // 0 none, 1 long edge, 2 short edge.
    int32_t binding = 0;
    int32_t duplexRequested = 0, bindingRequested = 0;
    // Registration offsets, page units.
    double leftRegistration = 0, topRegistration = 0;
};

struct Pcl5PrintEnvironment {
    Pcl5JobCtrlInfo job;
    PageCtrlInfo page;
};

struct Pcl5EnvironmentLink {
    int32_t slevel = 0;
    // -1 default, 0 working, 1 to 4 macro levels.
    int32_t macroNestLevel = -1;
    // 2 default, 3 working, 4 to 6 macro calls, 7 overlay.
    int32_t linkType = 2;
    Pcl5PrintEnvironment env;
};

class CPcl5PrintEnvironments {
public:
    enum Reason { eWorking = 0, eMacroCall = 1, eOverlay = 2 };
    struct PopResult {
        // The page geometry differs: the caller ejects the page and sets the page up again.
        bool pageChanged = false;
        // Only the top margin differs: the caller restores it as a number of lines.
        bool topMarginChanged = false;
    };

    // The default environment, then the working environment above it.
    explicit CPcl5PrintEnvironments(const Pcl5PrintEnvironment& defaults);

    Pcl5PrintEnvironment& current() { return m_links.back().env; }
    const Pcl5PrintEnvironment& defaults() const { return m_links.front().env; }
    const Pcl5EnvironmentLink& top() const { return m_links.back(); }
    size_t depth() const { return m_links.size(); }

    void push(int32_t reason);
    PopResult pop();
    // The print-state part of ESC E: the working environment becomes the default again.
    void reset();

private:
    std::vector<Pcl5EnvironmentLink> m_links;
};

// The page set-up string of the environment.
std::string pcl5PageSetupString(const Pcl5PrintEnvironment& env);
// Sends the page set-up string unless the device matches already (false).
bool pcl5SendEnvironmentToDevice(COrvoDevice& device, const Pcl5PrintEnvironment& env);

// What reading the device back changed.
struct Pcl5DeviceReadBack {
    bool sizeChanged = false, orientationChanged = false;
    // The logical page is to be set from the device (full for reasons 0 and 1).
    bool logicalPage = false, logicalPageFull = false;
    // The margins are to be reset (reason 3).
    bool resetMargins = false;
};
// Reasons: 0 start of a job, 1 start in PCL XL passthrough, 2 passthrough
// set-up change, 3 page size or length command, 4 any other set-up change.
Pcl5DeviceReadBack pcl5SetEnvironmentFromDevice(const COrvoDevice& device, Pcl5PrintEnvironment& env, int32_t reason,
                                                bool passthrough);

}  // namespace TulnOrvo
