// The content-stream machinery: content states, PDFexec, PDFpage and the
// content operators.
#include "pdfprivate.h"

void pdfContentInstall() {}
