// Repair time against file size: generated files of 12.5, 25 and 50 MB
// (pages, dictionaries and binary streams in the proportions of a real
// document, an object stream, a startxref that points nowhere) opened with
// RepairBrokenPDF; and files of object headers whose bodies never close (no
// endobj, open arrays and strings), the worst case of a pass that parses
// every body. Both complexity fits should come out as O(N).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "filters.h"
#include "graphics.h"
#include "pdfread.h"
#include "fuzzinterp.h"

namespace {

std::string damagedFile(size_t target) {
    std::mt19937 random(7);
    std::string f = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
    int n = 10;
    std::string kids;
    int pages = 0;
    const std::string held = "1 0 2 34 << /Type /Catalog /Pages 2 0 R >> << /Type /Pages /Count 0 /Kids [] >>";
    f += "5 0 obj\n<< /Type /ObjStm /N 2 /First 9 /Length " + std::to_string(held.size()) + " >>\nstream\n" + held +
         "\nendstream\nendobj\n";
    while (f.size() < target) {
        const int page = n++, content = n++, info = n++;
        kids += std::to_string(page) + " 0 R ";
        ++pages;
        f += std::to_string(page) + " 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents " +
             std::to_string(content) + " 0 R /Resources << /ProcSet [/PDF /Text] >> >>\nendobj\n";
        std::string data(2000 + random() % 8000, '\0');
        for (char& c : data) c = char(random());
        f += std::to_string(content) + " 0 obj\n<< /Length " + std::to_string(data.size()) +
             " /Filter /FlateDecode >>\nstream\n" + data + "\nendstream\nendobj\n";
        f += std::to_string(info) + " 0 obj\n<< /Name (object " + std::to_string(info) +
             ") /Numbers [1 2 3 4 5 6 7 8] /Nested << /A 1 /B (two) >> >>\nendobj\n";
    }
    f += "2 0 obj\n<< /Type /Pages /Count " + std::to_string(pages) + " /Kids [" + kids + "] >>\nendobj\n";
    f += "trailer\n<< /Size " + std::to_string(n) + " /Root 1 0 R >>\nstartxref\n999999999999\n%%EOF\n";
    return f;
}

// Headers whose bodies never end, then a small document that is found.
std::string unclosedFile(size_t target) {
    std::string f = "%PDF-1.7\n";
    for (int n = 100; f.size() < target; ++n) f += std::to_string(n) + " 0 obj\n<< /A [ [ [ (open\n";
    f += "\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n2 0 obj\n<< /Type /Pages /Count 0 /Kids [] >>\nendobj\n"
         "trailer\n<< /Root 1 0 R >>\n%%EOF\n";
    return f;
}

// One interpreter context (the fuzz targets' job) opening the file repeatedly.
void repairScan(benchmark::State& state, const std::string& bytes) {
    static bool ready = [] {
        filterInstall();
        gsRegister();
        pdfReadInstall();
        VmInitParams p{};
        return vmInitialise(&p) == 0;
    }();
    bool ran = false;
    if (ready) fuzz::interpreterJob(pdfInstallSecurityHandler, [&](VmContext* ctx) {
        const char* on = "<< /RepairBrokenPDF true >> setuserparams\n";
        vmSendInput(ctx, on, int32_t(std::strlen(on)));
        VmString* s = vmNewStringFrom(ctx, bytes.data(), bytes.size(), 0);
        const VmValue f = s ? fileOpenString(ctx, s, 0) : 0;
        if (s) objRelease(ctx, vmVal(s));
        if (!f || vmIsCode(f)) return;
        ran = true;
        for (auto _ : state) {
            const VmValue pdf = pdfOpenFile(ctx, f, PdfOpenOptions{});
            if (vmIsCode(pdf)) {
                state.SkipWithError("repair failed");
                break;
            }
            benchmark::DoNotOptimize(pdfFileOf(pdf)->xref->count);
            objRelease(ctx, pdf);
        }
        objRelease(ctx, f);
    });
    if (!ran) {
        state.SkipWithError("no interpreter context");
        return;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
    state.SetComplexityN(int64_t(bytes.size()));
}

// The argument is eighths of a megabyte: 12.5, 25 and 50 MB.
void BM_RepairScan(benchmark::State& state) { repairScan(state, damagedFile(size_t(state.range(0)) * 1024 * 1024 / 8)); }
void BM_RepairScanUnclosed(benchmark::State& state) {
    repairScan(state, unclosedFile(size_t(state.range(0)) * 1024 * 1024 / 8));
}
BENCHMARK(BM_RepairScanUnclosed)->Arg(25)->Arg(50)->Arg(100)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);
BENCHMARK(BM_RepairScan)->Arg(100)->Arg(200)->Arg(400)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

}  // namespace
