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

// The last PJL SET PAPER as a page size code (letter 2, a4 26, legal 3,
// executive or exec 1, a3 27, tabloid 102, jisb4 46, a5 25, a6 24, c5 91,
// dl 90, ledger 6, ofuku 72, jisb5 45, custom 101), -1 for none or another
// name; the last ORIENTATION, portrait 0 or landscape 1, else -1. Values
// compared without case.
int32_t pcl5PjlPaperCode(const IPJLParser& pjl);
int32_t pcl5PjlOrientation(const IPJLParser& pjl);

}  // namespace TulnOrvo
