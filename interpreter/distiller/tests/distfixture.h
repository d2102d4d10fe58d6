// A distiller job for tests: an interpreter job, a job state with its file
// structure and a content context; the store is freed and leaks are counted
// at the end.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include <string>

#include "diststate.h"
#include "filters.h"
#include "harness.h"
#include "hostfolder.h"
#include "vmdevicekinds.h"
#include "vmnames.h"

namespace disttest {

// A command's output (bytes, NULs too) with its standard error, and its exit code.
inline std::string run(const std::string& command, int* code) {
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    std::string out;
    char buf[512];
    for (size_t n; p && (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    const int status = p ? ::pclose(p) : -1;
    *code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

// The output on "%out%" and spill files on "%temp%": two folders of the machine's temporary
// directory, through the interpreter's host-file adapter.
inline vmtest::JobOptions jobOptions(HostFolder& out, HostFolder& temp, IODevice* table) {
    filterInstall();  // the filter table, before the job starts
    table[0] = IODevice{"%out%", "", &out.record, nullptr, 1, -1, &hostFsDeviceProcs};
    table[1] = IODevice{"%temp%", "", &temp.record, nullptr, 1, -1, &hostFsDeviceProcs};
    table[2] = IODevice{nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr};
    vmtest::JobOptions o;
    o.devices = table;
    return o;
}

class Store {
public:
    Store() : job(jobOptions(out, temp, table)) {
        leakBase = vmLeakedBlocks();
        content.job = &state;
        EXPECT_EQ(distNewFileState(ctx(), &state), 0);
    }
    ~Store() {
        distCloseOutput(ctx(), &state);
        checkWholeFile();
        distResetObjectStore(ctx(), &state);
        objRelease(ctx(), state.fileId);
        if (scope.names) objRelease(ctx(), vmVal(scope.names));
        job.destroy();
        const int64_t left = vmLeakedBlocks() - leakBase;
        if (left != 0) ADD_FAILURE() << left << " blocks were left when the context ended";
        // Spill files are deleted when closed: none outlives the job.
        for (const std::string& name : temp.names()) ADD_FAILURE() << "spill file left: " << name;
    }
    VmContext* ctx() const { return job.ctx; }
    VmValue name(const std::string& text, bool exec = false) {
        const VmValue n = nameFromCString(ctx(), text.c_str());
        return exec ? (n | VM_EXECBIT) : n;
    }
    std::string text(VmValue name) const { return std::string(nameText(name), nameLength(name)); }
    DistObject* find(const std::string& text, int scope = 0, int create = -1) {
        DistObject* o = nullptr;
        EXPECT_EQ(distLookupObject(ctx(), &content, scope, name(text), create, &o), 0) << text;
        return o;
    }
    // Runs PostScript and takes the top operand (the reference is the caller's).
    VmValue eval(const std::string& code) {
        job.clearStack();
        job.run(code);
        if (!vmHas(ctx(), 1)) return VM_NULL;
        const VmValue v = vmArg(ctx(), 0);
        objAddRef(v);
        job.clearStack();
        return v;
    }
    // The bytes of a whole file, or "<none>".
    std::string fileBytes(const char* name) {
        const VmValue f = fsOpenFile(ctx(), name, FM_READ, 0);
        if (vmIsCode(f)) return "<none>";
        std::string s;
        for (int c; (c = fileGetc(ctx(), vmFileOf(f))) >= 0;) s += char(c);
        fileClose(ctx(), vmFileOf(f), 0);
        objRelease(ctx(), f);
        return s;
    }
    // A whole file left on the job's output (from its header to its last "%%EOF") is one that
    // qpdf checks without an error or a warning, opened with the user password of a secured job.
    // Files secured for recipients are opened by their own tests, which hold the key.
    void checkWholeFile() {
        if (!state.outputName || std::strncmp(state.outputName, "%out%", 5) != 0) return;
        const std::string path = out.path(state.outputName + 5);
        std::string pdf;
        if (FILE* f = std::fopen(path.c_str(), "rb")) {
            char buf[4096];
            for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) pdf.append(buf, n);
            std::fclose(f);
        }
        if (pdf.compare(0, 5, "%PDF-") != 0 || pdf.size() < 6 || pdf.compare(pdf.size() - 6, 6, "%%EOF\n") != 0)
            return;
        std::string password;
        if (vmIsType(state.securityDict, VT_DICT)) {
            VmDict* d = vmDictOf(state.securityDict);
            if (dictGet(ctx(), d, name("Recipients")) != VM_EMPTY) return;
            const VmValue user = dictGet(ctx(), d, name("UserPassword"));
            if (vmIsType(user, VT_STRING)) password.assign(reinterpret_cast<const char*>(vmStr(user)->chars), size_t(vmStr(user)->h.length));
        }
        int code = -1;
        const std::string said =
            run("qpdf --check " + (password.empty() ? std::string() : "--password=" + password + " ") + path, &code);
        EXPECT_EQ(code, 0) << "qpdf on the file left by the test\n" << said;
        EXPECT_EQ(said.find("WARNING"), std::string::npos) << said;
    }
    // Opens a pdfmark scope (freed by the fixture).
    void openScope() { state.scope = &scope; }

    HostFolder out, temp;
    IODevice table[3]{};
    vmtest::Job job;
    DistState state{};
    DistContent content{};
    DistScope scope{};
    int64_t leakBase = 0;
};

}  // namespace disttest
