// A page of every annotation subtype, most with their own appearance stream
// (a check box's two states, a text field, a stamp with an image, a dashed
// square, a Multiply highlight, free text), a bordered link, hidden and
// non-printing ones and a popup. Every appearance's box is [0 0 20 20] under
// the identity. Shared by the reading and the rendering tests. With
// checkBoxField the check box is also the one field of a form's /Fields (gs
// draws only the widgets a form holds).
#pragma once

#include <string>

#include "pdfbuilder.h"

namespace TulnOrvo::test {

inline std::string annotatedFile(bool checkBoxField = false) {
    pdftest::PdfBuilder b;
    b.object(1, checkBoxField ? "<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [10 0 R] >> >>"
                              : "<< /Type /Catalog /Pages 2 0 R >>");
    b.object(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    std::string annots;
    int n = 10;
    auto annot = [&](const std::string& body) {
        b.object(n, "<< /Type /Annot " + body + " >>");
        annots += std::to_string(n++) + " 0 R ";
    };
    auto form = [&](int number, const std::string& content, const std::string& extra = "") {
        b.stream(number, "/Type /XObject /Subtype /Form /BBox [0 0 20 20] " + extra, content);
    };
    form(60, "0 1 0 rg 2 2 16 16 re f");
    form(61, "1 0 0 RG 1 w 2 2 16 16 re S");
    form(62, "0.9 g 0 0 20 20 re f");
    form(63, "q 20 0 0 20 0 0 cm BI /W 2 /H 2 /CS /G /BPC 8 /F /AHx ID 00FFFF00> EI Q");
    form(64, "[3 1] 0 d 2 w 1 0 0 RG 1 1 18 18 re S");
    form(65, "/GS0 gs 1 1 0 rg 0 0 20 20 re f", "/Resources << /ExtGState << /GS0 << /BM /Multiply >> >> >>");
    form(66, "0 0 1 rg 0 0 20 10 re f");
    annot(std::string("/Subtype /Widget /FT /Btn ") + (checkBoxField ? "/T (check) /P 3 0 R " : "") +
          "/Rect [50 700 70 720] /F 4 /AS /Off /AP << /N << /On 60 0 R /Off 61 0 R >> >> /MK << /BC [0 0 0] >>");
    annot("/Subtype /Widget /FT /Tx /Rect [100 700 300 720] /F 4 /AP << /N 62 0 R >>");
    annot("/Subtype /Stamp /Rect [50 600 150 650] /Name /Approved /F 4 /AP << /N 63 0 R >>");
    annot("/Subtype /Square /Rect [200 600 300 650] /BS << /W 2 /S /D /D [3 1] >> /C [1 0 0] /F 4 "
          "/AP << /N 64 0 R >>");
    annot("/Subtype /Link /Rect [150 550 50 570] /Border [0 0 1] /C [0 0 1] /A << /S /URI /URI (example.org) >>");
    annot("/Subtype /Highlight /Rect [50 500 150 520] /QuadPoints [50 520 150 520 50 500 150 500] /C [1 1 0] /F 4 "
          "/AP << /N 65 0 R >>");
    annot("/Subtype /FreeText /Rect [200 500 300 540] /DA (/Helv 12 Tf 0 g) /Contents (hello) /F 4 "
          "/AP << /N 66 0 R >>");
    annot("/Subtype /Text /Rect [400 700 420 720] /F 2 /Popup 50 0 R /C [0.5]");
    b.object(50, "<< /Type /Annot /Subtype /Popup /Rect [420 600 560 700] /Parent 17 0 R >>");
    annots += "50 0 R ";
    annot("/Subtype /Circle /Rect [400 600 450 650] /F 0 /C [0 0 0 1]");
    annot("/Subtype /Line /Rect [50 400 150 450] /L [50 400 150 450]");
    annot("/Subtype /Polygon /Rect [200 400 300 450] /Vertices [200 400 300 400 250 450]");
    annot("/Subtype /PolyLine /Rect [320 400 380 450] /Vertices [320 400 380 450]");
    annot("/Subtype /Ink /Rect [400 400 500 450] /InkList [[400 400 450 450 500 400]]");
    annot("/Subtype /Underline /Rect [50 350 150 370] /QuadPoints [50 370 150 370 50 350 150 350]");
    annot("/Subtype /StrikeOut /Rect [200 350 300 370] /QuadPoints [200 370 300 370 200 350 300 350]");
    annot("/Subtype /Squiggly /Rect [320 350 420 370] /QuadPoints [320 370 420 370 320 350 420 350]");
    annot("/Subtype /Caret /Rect [450 350 460 370] /Sy /P");
    annot("/Subtype /FileAttachment /Rect [50 300 70 320] /FS << /F (notes.txt) >> /Name /Paperclip");
    annot("/Subtype /Sound /Rect [100 300 120 320] /Sound << /R 8000 >>");
    annot("/Subtype /Movie /Rect [150 300 200 320] /Movie << /F (clip.mov) >>");
    annot("/Subtype /Redact /Rect [250 300 300 320]");
    annot("/Subtype /Watermark /Rect [320 300 400 320] /FixedPrint << /Matrix [1 0 0 1 10 10] >>");
    annot("/Subtype /PrinterMark /Rect [420 300 440 320]");
    annot("/Subtype /TrapNet /Rect [450 300 470 320]");
    annot("/Subtype /Screen /Rect [480 300 500 320]");
    annot("/Subtype /RichMedia /Rect [50 250 100 280] /RichMediaContent << /Assets << /Names [] >> >>");
    b.object(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Annots [" + annots + "] >>");
    b.stream(4, "", "0 0 0 rg 10 10 5 5 re f");
    b.object(5, "<< /Title (Olvand PDF Output Test Suite annotations) >>");
    b.trailer = "/Root 1 0 R /Info 5 0 R";
    return b.build();
}

}  // namespace TulnOrvo::test
