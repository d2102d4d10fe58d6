/*
 * Runs a fixed list of PostScript snippets through one TraceJob and prints, for each, the returned
 * trace, the job's messages and the operands left on the stack. It contains no assertion, so a
 * snippet that raises a PostScript error, such as the undefined name foo, does not by itself fail
 * the test.
 */
#include <gtest/gtest.h>

#include "gfxtest.h"

TEST(Smoke, Explore) {
    gfxtest::TraceJob t;
    const char* snippets[] = {
        "gsave 2 setlinewidth grestore",
        "gsave 0 0 moveto 100 0 lineto 100 50 lineto closepath clip grestore",
        "newpath 0 0 moveto 100 0 lineto 100 100 lineto 0 100 lineto closepath clip newpath",
        "initclip clippath pathbbox",
        "10 20 translate 0 0 moveto 10 0 lineto stroke",
        "initgraphics 1 2 3 4 rectfill",
        "initgraphics [3 2] 1 setdash 1 setlinecap 0 0 moveto 10 10 lineto stroke",
        "initgraphics 0 0 moveto 10 0 10 0 180 arc currentpoint",
        "matrix currentmatrix",
        "initgraphics 10 10 moveto 20 20 lineto 30 10 lineto currentpoint pathbbox",
        "initgraphics gstate /g exch def 5 setlinewidth g setgstate currentlinewidth",
        "newpath 0 0 moveto 10 0 rlineto 0 10 rlineto closepath {(m) ==} {(l) ==} {(c) ==} {(z) ==} pathforall",
        "{ 0 0 10 10 setbbox 1 1 moveto 5 5 lineto } ufill",
        "initgraphics clipsave 0 0 5 5 rectclip cliprestore",
        "foo",
        "1 setlinecap currentlinecap",
        "0 0 moveto 10 10 lineto strokepath pathbbox",
    };
    for (const char* s : snippets) {
        const std::string tr = t.run(s);
        std::printf("### %s\n%s%s[stack] %s\n", s, tr.c_str(), t.job().messages.c_str(), t.job().stack().c_str());
        // Keeps one snippet's leftovers out of the next printout. The loop resets no graphics
        // state itself.
        t.job().clearStack();
    }
}
