// A page of form fields, marked as a suite file: a text field with two
// widgets inheriting its value, flags and DA, a check box merged with its
// widget, a radio group of two buttons, a list box with export values and a
// field group with a street kid. Every widget has its own appearance stream
// under the identity with the box [0 0 20 20]. Shared by the reading and
// the rendering tests.
#pragma once

#include <string>

#include "pdfbuilder.h"

namespace TulnOrvo::test {

inline std::string formFile() {
    pdftest::PdfBuilder b;
    b.object(1, "<< /Type /Catalog /Pages 2 0 R /AcroForm 4 0 R >>");
    b.object(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    b.object(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] "
                "/Contents 5 0 R /Annots [11 0 R 12 0 R 14 0 R 17 0 R 18 0 R 16 0 R 21 0 R] >>");
    b.stream(5, "", "0 0 0 rg 10 10 5 5 re f");
    b.object(4, "<< /Fields [10 0 R 14 0 R 15 0 R 16 0 R 19 0 R] /DA (/Helv 0 Tf 0 g) >>");
    b.object(9, "<< /Title (Forms) /Subject (Olvand PDF Output Test Suite; forms) >>");
    auto form = [&](int number, const std::string& content) {
        b.stream(number, "/Type /XObject /Subtype /Form /BBox [0 0 20 20]", content);
    };
    form(60, "0 0 1 rg 2 2 16 16 re f");
    form(61, "0 g 1 w 1 1 18 18 re S");
    form(62, "1 0 0 rg 4 4 12 12 re f");
    form(63, "0.8 g 0 0 20 20 re f 0 g 0 0 20 5 re f");
    b.object(10, "<< /FT /Tx /T (name) /TU (Your name) /V (Ada) /Ff 4096 /DA (/Helv 10 Tf 0 0 1 rg) "
                 "/Kids [11 0 R 12 0 R] >>");
    b.object(11, "<< /Type /Annot /Subtype /Widget /Parent 10 0 R /Rect [50 700 250 720] /F 4 /P 3 0 R "
                 "/AP << /N 63 0 R >> >>");
    b.object(12, "<< /Type /Annot /Subtype /Widget /Parent 10 0 R /Rect [300 700 500 720] /F 4 /Q 2 /P 3 0 R "
                 "/AP << /N 63 0 R >> >>");
    b.object(14, "<< /Type /Annot /Subtype /Widget /FT /Btn /T (agree) /V /Yes /AS /Yes /Rect [50 650 70 670] "
                 "/F 4 /P 3 0 R /AP << /N << /Yes 60 0 R /Off 61 0 R >> >> >>");
    b.object(15, "<< /FT /Btn /T (colour) /Ff 49152 /V /Red /Kids [17 0 R 18 0 R] >>");
    b.object(17, "<< /Type /Annot /Subtype /Widget /Parent 15 0 R /AS /Red /Rect [100 650 120 670] /F 4 /P 3 0 R "
                 "/AP << /N << /Red 62 0 R /Off 61 0 R >> >> >>");
    b.object(18, "<< /Type /Annot /Subtype /Widget /Parent 15 0 R /AS /Off /Rect [150 650 170 670] /F 4 /P 3 0 R "
                 "/AP << /N << /Blue 62 0 R /Off 61 0 R >> >> >>");
    b.object(16, "<< /Type /Annot /Subtype /Widget /FT /Ch /T (pick) /Opt [(a) [(e) (B)]] /V (e) "
                 "/Rect [50 550 150 600] /F 4 /P 3 0 R /AP << /N 63 0 R >> >>");
    b.object(19, "<< /T (address) /Kids [20 0 R] >>");
    b.object(20, "<< /FT /Tx /T (street) /Parent 19 0 R /V (Elm) /Kids [21 0 R] >>");
    b.object(21, "<< /Type /Annot /Subtype /Widget /Parent 20 0 R /Rect [300 550 500 570] /F 4 /P 3 0 R "
                 "/AP << /N 63 0 R >> >>");
    b.trailer = "/Root 1 0 R /Info 9 0 R";
    return b.build();
}

}  // namespace TulnOrvo::test
