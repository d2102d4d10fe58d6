// The PDF name constants. They are defined in one translation unit so that
// they are built in list order: the general texts up to "Annot", the
// annotation subtypes, then the remaining general texts.
#include "pdfnames.h"

namespace TulnOrvo {
namespace PDFNames {

#define TULN_PDF_NAME_DEFINE(id, text) const KPL::KPLSysString id(text, sizeof(text) - 1);
TULN_PDF_NAMES_GENERAL_1(TULN_PDF_NAME_DEFINE)

namespace AnnotSubtype {
TULN_PDF_NAMES_ANNOT_SUBTYPES(TULN_PDF_NAME_DEFINE)
}  // namespace AnnotSubtype

TULN_PDF_NAMES_GENERAL_2(TULN_PDF_NAME_DEFINE)
#undef TULN_PDF_NAME_DEFINE

}  // namespace PDFNames
}  // namespace TulnOrvo
