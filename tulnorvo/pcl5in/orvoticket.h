// The print ticket of each PCL5 page, from the device's set-up when the page
// ends: copies, duplex, input bin, output bin and media type; and the PJL
// settings that start that set-up.
//
// Errors: 124 "Internal Error: Failed to retrieve standard job ticket
// namespaces", "InternalError: Failed to create page print ticket",
// "Failed to add MediaDestination to the page ticket", "Failed to add Bin
// option to the page ticket"; 6 a ticket that cannot be made.
#pragma once

#include <cstdint>
#include <string>

#include "domjobtk.h"
#include "tulnpjl.h"

namespace TulnOrvo {

struct Pcl5PageTicketState {
    int32_t copies = 1;
    bool duplex = false, tumble = false;
    // 2 manual feed, 7 automatic selection, else a tray of that number.
    int32_t paperSource = 7;
    // 0 none.
    int32_t outputBin = 1;
    // 13 none; the name wins when it is not empty.
    int32_t mediaType = 0;
    std::string mediaName = "plain";
};

KPL::shared_ptr<KPL::IDOMJobTk> buildPcl5PageTicket(KPL::IKPLClassFactory* factory, const Pcl5PageTicketState& state);

// The PJL SET values that start the ticket's state (the last of each
// counts; values compared without case): BINDING, COPIES (above 0),
// DUPLEX, MEDIASOURCE, MEDIATYPE (kept lower-cased), OUTBIN, MANUALFEED.
void applyPcl5PjlAttributes(const IPJLParser& pjl, Pcl5PageTicketState& state);

}  // namespace TulnOrvo
