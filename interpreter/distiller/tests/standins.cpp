// Stand-ins for the entries the value writers call that this half does not
// give yet: no PDF/A or PDF/X mode, content text straight to the content's
// file.
#include "distpart1.h"
#include "vmcore.h"

int distPdfAMode(DistState*) { return 0; }
int distPdfXMode(DistState*) { return 0; }
int distWriteContentString(VmContext* ctx, DistContent* content, const char* text) {
    return fileWriteString(ctx, content->file, text);
}
