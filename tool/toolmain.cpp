/*
 * Takes the tool from its arguments to an exit code. runTool wraps run in the handler, and run
 * works strictly in order: root, options, input, assembly, suite check, colour set-up, then one
 * render mode. A refused command line or a file outside the suite returns 1 early, while other
 * failures travel as exceptions up to runTool. The options are shared along the way: parsing fills
 * them and setUpColour then changes their colour spaces.
 */
#include "toolmain.h"

#include <exception>

#include "domcolorspace.h"
#include "kplcolormanager.h"
#include "kplerror.h"
#include "kplstring.h"
#include "rendermodes.h"

namespace {

constexpr const char* kPlace = "tool\\toolmain";

constexpr std::u16string_view kSuiteName = u"Olvand PDF Output Test Suite";
// The document information category of the job metadata.
constexpr int32_t kDocumentInformation = 1;

// A missing property counts as no match. The name may stand anywhere in the value, so a longer
// title that contains it still passes.
bool holdsSuiteName(IToolAssembly& assembly, std::string_view name) {
    KPL::PValue value;
    if (!assembly.getJobMetadataProperty(kDocumentInformation, name, value)) return false;
    return value.getString().find(kSuiteName) != KPL::KPLString::npos;
}

int run(const std::vector<std::string>& arguments, const CToolRootMaker& makeRoot, const CToolConsole& console) {
    KPL::shared_ptr<IToolRoot> root = makeRoot();
    if (!root) KPL::throwKPLError(KPL::KPL_ERR_UNDEFINED, kPlace, __LINE__);
    // DeviceGray converts into DeviceCMYK as K alone.
    KPL::IColorManager::create(root->getClassFactory())->setConvertGrayToKOnly(true);

    CRenderOptions options;
    options.root = root;
    if (!arguments.empty()) options.programName = arguments[0];
    for (size_t i = 1; i < arguments.size(); ++i) {
        // Arguments are UTF-8: anything else is error 19.
        TulnOrvo::UTF8StringToU16String(arguments[i]);
        options.pendingArguments.push_back(arguments[i]);
    }
    if (!options.parse(console.err)) return 1;

    KPL::shared_ptr<IToolInput> input = root->createInput(options.inputFormat);
    if (!input) KPL::throwKPLError(KPL::KPL_ERR_UNDEFINED, kPlace, __LINE__);
    input->setFlag(true);
    KPL::shared_ptr<IToolAssembly> assembly = input->open(options.sourcePath);
    if (!assembly) KPL::throwKPLError(KPL::KPL_ERR_UNDEFINED, kPlace, __LINE__);

    // Inputs that read their jobs on demand (PCL XL) know the job metadata
    // once the first document has been found.
    (void)assembly->documentExists(0);
    // The verdict is written to out in both cases, before a refused file ends the run with 1.
    const bool accepted = isTestSuiteFile(*assembly);
    writeText(console.out, "The file " + options.sourcePath +
                               (accepted ? " appears to be a Olvand Working Group test file.\n"
                                         : " does not appear to be a Olvand Working Group test file.\n"));
    if (!accepted) return 1;

    const CRenderJob job{options, *assembly, setUpColour(options, *assembly), console};
    if (options.renderType == eRenderPDF) {
        runPDFMode(job);
        // The pages of a job that failed part way are written; the failure is still reported.
        input->checkJob();
        return 0;
    }
    // A folder that cannot take the files fails before the first page is rendered.
    if (options.renderType != eRenderNone) checkOutputFolder(options.outputPath);
    // One thread on one GPU takes the simple path; threadsPerGpu of 2, or useAllGpus with
    // threadsPerGpu of 1, takes the threaded one.
    if (options.useAllGpus || options.threadsPerGpu != 1)
        runThreadedMode(job);
    else
        runSingleThreadedMode(job);
    input->checkJob();
    return 0;
}

}  // namespace

bool isTestSuiteFile(IToolAssembly& assembly) {
    return holdsSuiteName(assembly, "Title") || holdsSuiteName(assembly, "Subject");
}

bool setUpColour(CRenderOptions& options, IToolAssembly& assembly) {
    // This comes before the early return so that the default holds without an intent too, and
    // before the loop, which dereferences finalColorSpace.
    if (!options.finalColorSpace) options.finalColorSpace = options.processColorSpace;
    if (!options.useOutputIntent || !assembly.documentExists(0)) return false;
    KPL::CKPLVector<KPL::shared_ptr<KPL::IDOMICCProfile>, 1> profiles;
    assembly.getDocument(0)->getOutputIntentProfiles(profiles);
    for (const auto& profile : profiles) {
        if (!profile) continue;
        KPL::shared_ptr<KPL::IDOMColorSpace> space =
            KPL::IDOMColorSpaceICCBased::create(options.root->getClassFactory(), profile, nullptr);
        // Only four-component profiles qualify. With the profiles null, three-component,
        // four-component, the first two are skipped and the third is used.
        if (space->getNumComponents() != 4) continue;
        options.processColorSpace = space;
        // A final space of another type stays as it is, so process and final space can differ from
        // here on.
        if (options.finalColorSpace->getColorSpaceType() == KPL::eDOMColorSpaceDeviceCMYK)
            options.finalColorSpace = space;
        return true;
    }
    return false;
}

// SDK errors and standard exceptions are caught here; anything else thrown passes through to the
// caller. An SDK code of 0 or below is returned as 1.
int runTool(const std::vector<std::string>& arguments, const CToolRootMaker& makeRoot, const CToolConsole& console) {
    try {
        return run(arguments, makeRoot, console);
    } catch (const KPL::IKPLError& e) {
        writeText(console.err, "Exception thrown: ");
        writeText(console.err, describeError(e));
        writeText(console.err, "\n");
        // An error is never reported as success.
        return e.getErrorCode() > 0 ? e.getErrorCode() : 1;
    } catch (const std::exception& e) {
        writeText(console.err, "std::exception thrown: ");
        writeText(console.err, e.what());
        writeText(console.err, "\n");
        return 1;
    }
}

// For example, 99 stays 99, while 256 and -1 both become 255.
int toExitStatus(int code) { return code >= 0 && code <= 255 ? code : 255; }
