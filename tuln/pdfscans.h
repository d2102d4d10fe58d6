// The font and ink scans of a PDF file through its object accessor: every
// resource dictionary a page can reach (its own, its forms', patterns',
// Type 3 fonts', soft-mask groups' and annotation appearances') is walked
// page by page. Errors (place "tuln\\pdfobjectaccessor"): 2402 for a
// malformed font, descriptor or encoding, 15 when the monitor's abort asks
// for it, 2 without a file or for a stream without a dictionary, 16 for a
// missing dictionary or array.
#pragma once

#include <cstdint>
#include <functional>

#include "pdfobjectaccessor.h"
#include "progressmonitor.h"
#include "tulnpdfjob.h"

namespace TulnOrvo {

// The page object of a page index, as the accessor finds it for the scan.
using PdfPageLookup = std::function<CTulnPtr<pdfreference>(uint32_t page)>;

// One record per font, referenced fonts in reference order, then direct font
// dictionaries in the order met. With handles, each font's entry value as the
// resources hold it, in the same order.
KPL::CKPLVector<CPdfFontInfo, 1> scanPdfFonts(IPdfObjectAccessor& accessor, IProgressMonitor* monitor,
                                              KPL::CKPLVector<CTulnPtr<object>, 1>* handles,
                                              const PdfPageLookup& lookup);
// One record per colorant ("All" and "None" left out) in name order, over
// the pages first up to (not including) end; an end of 0 or past the page
// count means the page count.
KPL::CKPLVector<CPdfScannedInk, 1> scanPdfInks(IPdfObjectAccessor& accessor, IProgressMonitor* monitor, uint32_t first,
                                               uint32_t end, const PdfPageLookup& lookup);

}  // namespace TulnOrvo
