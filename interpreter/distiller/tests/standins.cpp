// Stand-ins for the entries the value writers call that this half does not
// give yet: no PDF/A or PDF/X mode, no security, content text straight to the
// content's file.
#include "distpart1.h"
#include "vmcore.h"

int distPdfAMode(DistState*) { return 0; }
int distPdfXMode(DistState*) { return 0; }
int distEncryptionActive(VmContext*, DistState*) { return 0; }
int distNewStringCipher(VmContext*, DistState*, int32_t, DistCipher**) { return E_undefined; }
void distFreeStringCipher(VmContext*, DistCipher*) {}
int distWriteContentString(VmContext* ctx, DistContent* content, const char* text) {
    return fileWriteString(ctx, content->file, text);
}
