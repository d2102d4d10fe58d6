// The built-in line printer font, linked in whole from lineprinter.pcl
// (written by tools/make-line-printer.py).
#include <cstdint>

#include "pclfonts.h"

__asm__(".section .rodata\n.balign 16\norvo_line_printer_begin:\n.incbin \"" ORVO_LINE_PRINTER_FILE
        "\"\norvo_line_printer_end:\n.previous\n");

extern "C" {
extern const uint8_t orvo_line_printer_begin[], orvo_line_printer_end[];
}

namespace TulnOrvo {

std::string_view linePrinterFontData() {
    return std::string_view(reinterpret_cast<const char*>(orvo_line_printer_begin),
                            size_t(orvo_line_printer_end - orvo_line_printer_begin));
}

}  // namespace TulnOrvo
