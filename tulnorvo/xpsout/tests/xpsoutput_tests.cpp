// The XPS and OpenXPS outputs: factory, options, the chain, permissions, the
// writer's resource register and link names, and written packages read back
// with unzip and xmllint.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "assembly.h"
#include "cffcidsplitter.h"
#include "cffsanitiser.h"
#include "colourconverter.h"
#include "complexcoloursimplifier.h"
#include "domclassids.h"
#include "domcolor.h"
#include "domcolorspace.h"
#include "domfont.h"
#include "domglyphs.h"
#include "domgroup.h"
#include "domimage.h"
#include "domoutline.h"
#include "dompage.h"
#include "dompagemanagers.h"
#include "dompath.h"
#include "domtarget.h"
#include "fontprocessor.h"
#include "fontrenamer.h"
#include "glyphorigintrans.h"
#include "imageencoder.h"
#include "imagemerger.h"
#include "kplerror.h"
#include "kplimageframe.h"
#include "optionalcontentfixer.h"
#include "page.h"
#include "pagecropper.h"
#include "patternconverter.h"
#include "pdfbuilder.h"
#include "roottest.h"
#include "softmaskconverter.h"
#include "strokertransform.h"
#include "type3unpacker.h"
#include "kplxmlnames.h"
#include "xpsnamespaces.h"
#include "xpsoutput.h"

namespace TulnOrvo::test {
namespace {

// Turns a thrown library error into a plain value, so a refusal can be compared in one EXPECT_EQ.
// A result of 0 means that f returned normally. An exception of another type is not caught here
// and fails the test through gtest.
int errorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const KPL::IKPLError& e) {
        return e.getErrorCode();
    }
    return 0;
}

// The command's exit status; its output in *out.
int run(const std::string& command, std::string* out = nullptr) {
    // The redirection is appended to the end of the command, so in a pipeline the shell applies it
    // to the last program. For the unzip and xmllint pair below, that puts xmllint's messages in
    // the text.
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (!p) return -1;
    std::string text;
    char buffer[4096];
    // The text is appended by the count read and not as a C string, so entries holding zero bytes
    // come through whole.
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) text.append(buffer, n);
    const int status = pclose(p);
    if (out) *out = text;
    // The shell reports the status of the last program of a pipeline. A command that ended by a
    // signal gives -1, the same answer as a shell that could not be started, so a comparison with
    // 0 fails in both cases.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class XPSOutputTest : public RootTest {
protected:
    KPL::shared_ptr<KPL::ISession> session() { return KPL::shared_ptr<KPL::ISession>(root.get()); }

    // Components run from 0 to 1 in RGB, with alpha fixed at 1.0. The rewrite test depends on how
    // they reach the markup: solid(1, 0, 1) is looked up there as #ff00ff and solid(0, 1, 0) as
    // #00ff00.
    KPL::shared_ptr<KPL::IDOMBrush> solid(double r, double g, double b) {
        return KPL::IDOMSolidColorBrush::create(
            f(), KPL::IDOMColor::createWith3Components(f(), KPL::IDOMColorSpacesRGB::create(f()), 1.0, r, g, b), 1.0f);
    }
    KPL::shared_ptr<KPL::IDOMPathNode> filled(const char* geometry, const KPL::shared_ptr<KPL::IDOMBrush>& brush) {
        return KPL::IDOMPathNode::createFilled(
            f(), KPL::IDOMPathGeometry::createFromAbbreviatedSyntax(f(), geometry, KPL::CTransformMatrix<double>()),
            brush, KPL::CTransformMatrix<double>(), nullptr, 1.0f, 1, 0);
    }
    // A gray (1 channel) or CMYK (4 channels) raw image of 4 x 4 samples.
    KPL::shared_ptr<KPL::IDOMImage> rawImage(bool cmyk, uint8_t level) {
        // Both arms are converted to the base pointer by hand, because the conditional operator
        // needs one common type and the two create calls name different colour space classes.
        KPL::shared_ptr<KPL::IDOMColorSpace> space =
            cmyk ? KPL::shared_ptr<KPL::IDOMColorSpace>(KPL::IDOMColorSpaceDeviceCMYK::create(f()))
                 : KPL::shared_ptr<KPL::IDOMColorSpace>(KPL::IDOMColorSpaceDeviceGray::create(f()));
        KPL::shared_ptr<KPL::IImageFrameWriter> writer;
        KPL::shared_ptr<KPL::IDOMImage> image =
            KPL::IDOMRawImage::create(session(), writer, space, 4, 4, 8, 96, 96, 0, nullptr, nullptr);
        // One scan line is 4 samples of 8 bits per channel: 4 x 4 = 16 bytes for CMYK and 4 x 1 =
        // 4 bytes for gray. The size has to follow the colour space and width given to create,
        // since writeScanLine gets a bare pointer and no length.
        std::vector<uint8_t> row(cmyk ? 16 : 4, level);
        for (int y = 0; y < 4; ++y) writer->writeScanLine(row.data());
        // The image and its writer are created together, and the samples arrive only through the
        // writer. All four lines are flushed and the writer is let go before the image is handed
        // out, so a caller gets a finished image.
        writer->flush();
        writer.reset();
        return image;
    }
    KPL::shared_ptr<KPL::IDOMImage> pngImage(uint8_t level) {
        KPL::shared_ptr<KPL::IImageFrameWriter> writer;
        KPL::shared_ptr<KPL::IDOMImage> image = KPL::IDOMPNGImage::encode(
            session(), writer, KPL::IDOMColorSpacesRGB::create(f()), 4, 4, 8, 96, 96, 0, nullptr, nullptr);
        // Three channels make 4 x 3 = 12 bytes a line. Two calls with the same level give separate
        // image objects with equal pixels, which the resource test uses to tell sharing by
        // identity from sharing by equal bytes.
        std::vector<uint8_t> row(12, level);
        for (int y = 0; y < 4; ++y) writer->writeScanLine(row.data());
        writer->flush();
        writer.reset();
        return image;
    }
    KPL::shared_ptr<KPL::IDOMNode> imagePath(const KPL::shared_ptr<KPL::IDOMImage>& image) {
        KPL::shared_ptr<KPL::IDOMImageBrush> brush =
            KPL::IDOMImageBrush::create(f(), image, KPL::RectTmpl<double>(0, 0, 4, 4), KPL::RectTmpl<double>(0, 0, 40, 40),
                                        KPL::CDOMBrushMatrix(), 1.0f, 0, {}, nullptr, nullptr);
        return filled("M 0,0 L 40,0 40,40 0,40 Z", brush);
    }
    // Builds a page from nothing and fills it through edit(), adding the nodes in the order given.
    // An empty list gives a blank page, enough for tests that look at the package and not at the
    // markup.
    KPL::shared_ptr<IPage> pageWith(const std::vector<KPL::shared_ptr<KPL::IDOMNode>>& nodes) {
        KPL::shared_ptr<IPage> page = IPage::create(root);
        KPL::shared_ptr<KPL::IDOMFixedPage> content = page->edit();
        content->setWidth(96);
        content->setHeight(96);
        for (const auto& n : nodes) content->appendChild(n);
        // The media box is in points while the content's width and height are in units of 1/96
        // inch. Both describe one inch: 72 / 72 and 96 / 96. Change one and the other has to
        // follow, or the page has two sizes.
        dynamic_cast<CPage*>(page.get())->getWritablePageLevelMetadata()->boxes.mediaBox = {0, 0, 72, 72};
        return page;
    }
    // Puts the pages into a single document, in order, so tests reach them through getDocument(0).
    // An empty list still makes that document, which the chain and extension tests open without
    // writing a page.
    KPL::shared_ptr<IDocumentAssembly> assemblyOf(const std::vector<KPL::shared_ptr<IPage>>& pages) {
        KPL::shared_ptr<IDocument> d = IDocument::create(root, nullptr);
        for (const auto& p : pages) d->appendPage(p, nullptr);
        KPL::shared_ptr<CDocAssembly> a = KPL::makeObject<CDocAssembly>();
        a->initFromDocuments(root, nullptr, nullptr, {d}, nullptr, nullptr);
        return a;
    }
    // Writes the assembly to a file of the scratch folder and answers its path.
    std::string writeTo(const KPL::shared_ptr<CXPSOutput>& output, const KPL::shared_ptr<IDocumentAssembly>& assembly,
                        const std::string& name) {
        const std::string path = scratch.sub(name);
        output->writeAssemblyToFile(assembly, std::string_view(path));
        return path;
    }
    std::string entry(const std::string& package, const std::string& name) {
        std::string text, quoted;
        for (char c : name) {
            // unzip reads square brackets in a name as a character class. Escaped,
            // "[Content_Types].xml" becomes "\[Content_Types\].xml" and matches the one entry of
            // that name. The single quotes around the argument keep the shell from taking the
            // backslashes away.
            if (c == '[' || c == ']') quoted += '\\';
            quoted += c;
        }
        // A failure is recorded but does not stop the caller, which goes on with whatever text
        // unzip printed. Error messages are part of that text too, because run merges the two
        // streams.
        EXPECT_EQ(run("unzip -p '" + package + "' '" + quoted + "'", &text), 0) << name;
        return text;
    }
    std::vector<std::string> entries(const std::string& package) {
        std::string text;
        // The -Z1 mode prints bare names, one to a line, with no heading or totals, so each line
        // that is not empty is an entry name.
        EXPECT_EQ(run("unzip -Z1 '" + package + "'", &text), 0) << text;
        std::vector<std::string> names;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) names.push_back(line);
        return names;
    }
    // unzip -t and xmllint over every XML part.
    void expectValid(const std::string& package) {
        std::string log;
        // The archive is tested before its parts are listed, as the list means little if the zip
        // itself is broken. An ASSERT in a helper returns from the helper alone: the failure is
        // recorded, but the calling test runs on.
        ASSERT_EQ(run("unzip -tq '" + package + "'", &log), 0) << log;
        for (const std::string& name : entries(package)) {
            // Parts are picked by their extension, so images and fonts are not passed to xmllint.
            // A new kind of XML part has to be added here or its markup goes unchecked. The length
            // test below comes first because the subtraction is unsigned and would wrap for a name
            // shorter than the suffix.
            static const char* const kXml[] = {".xml", ".rels", ".fpage", ".fdoc", ".fdseq", ".struct"};
            bool xml = false;
            for (const char* e : kXml)
                if (name.size() > strlen(e) && name.compare(name.size() - strlen(e), strlen(e), e) == 0) xml = true;
            if (!xml) continue;
            std::string quoted;
            for (char c : name) {
                if (c == '[' || c == ']') quoted += '\\';
                quoted += c;
            }
            // The pipeline's status is xmllint's. An entry that unzip cannot extract still shows
            // up, since xmllint is then given an empty document and refuses it.
            EXPECT_EQ(run("unzip -p '" + package + "' '" + quoted + "' | xmllint --noout -", &log), 0)
                << name << ": " << log << " (xmllint comes with scripts/install-deps.sh)";
        }
    }
};

TEST_F(XPSOutputTest, FactoryMakesBothFlavoursAndRefusesAForeignRoot) {
    KPL::shared_ptr<IOutput> xps = IOutput::create(root, eFormatXPS, nullptr);
    KPL::shared_ptr<IOutput> oxps = IOutput::create(root, eFormatOpenXPS, nullptr);
    // Both formats give the same class, so the cast alone cannot tell them apart; isOpenXps is
    // what separates them. The null root is then tried through the two direct factories and
    // through the general one for both formats.
    ASSERT_TRUE(dynamic_cast<CXPSOutput*>(xps.get()));
    ASSERT_TRUE(dynamic_cast<CXPSOutput*>(oxps.get()));
    EXPECT_FALSE(dynamic_cast<CXPSOutput*>(xps.get())->isOpenXps());
    EXPECT_TRUE(dynamic_cast<CXPSOutput*>(oxps.get())->isOpenXps());
    EXPECT_EQ(errorOf([&] { CXPSOutput::create(nullptr, nullptr); }), KPL::KPL_ERR_BAD_ARGUMENTS);
    EXPECT_EQ(errorOf([&] { CXPSOutput::createOpenXps(nullptr, nullptr); }), KPL::KPL_ERR_BAD_ARGUMENTS);
    EXPECT_EQ(errorOf([&] { IOutput::create(nullptr, eFormatXPS, nullptr); }), KPL::KPL_ERR_BAD_ARGUMENTS);
    EXPECT_EQ(errorOf([&] { IOutput::create(nullptr, eFormatOpenXPS, nullptr); }), KPL::KPL_ERR_BAD_ARGUMENTS);
}

TEST_F(XPSOutputTest, OptionTable) {
    // A row sets one key on a fresh output, expects an error code (0 for accepted) and looks at
    // the options afterwards. The check on a refused row matters as much as the code: it shows
    // that the option kept its default.
    struct Case {
        const char* key;
        const char* value;
        int error;
        std::function<bool(const CXPSOutputOptions&)> check;
    };
    // Keys match in any letter case while values do not: "GrayImageFormat" is accepted, "JPEG" and
    // "TRUE" are refused. For jpegquality the two refusals differ: 7 parses but gives 2601,
    // whereas 257, -1 and 3x give 110. The 257 row guards against narrowing to a byte, which would
    // turn it into 1 and let it pass.
    const Case cases[] = {
        {"colorimageformat", "jpeg", 0, [](auto& o) { return o.colorImageFormat == 1; }},
        {"GrayImageFormat", "png", 0, [](auto& o) { return o.grayImageFormat == 2; }},
        {"monoimageformat", "tiff", 0, [](auto& o) { return o.monoImageFormat == 3; }},
        {"colorimageformat", "auto", 0, [](auto& o) { return o.colorImageFormat == 0; }},
        {"colorimageformat", "JPEG", 110, [](auto& o) { return o.colorImageFormat == 0; }},
        {"colorimageformat", "bmp", 110, [](auto& o) { return o.colorImageFormat == 0; }},
        {"mergeadjacentimages", "true", 0, [](auto& o) { return o.mergeAdjacentImages; }},
        {"mergeadjacentimages", "TRUE", 110, [](auto& o) { return !o.mergeAdjacentImages; }},
        {"RenameFonts", "true", 0, [](auto& o) { return o.renameFonts; }},
        {"renamefonts", "False", 110, [](auto& o) { return !o.renameFonts; }},
        {"jpegquality", "3", 0, [](auto& o) { return o.jpegQuality == 3; }},
        {"jpegquality", "7", 2601, [](auto& o) { return o.jpegQuality == 0; }},
        {"jpegquality", "257", 110, [](auto& o) { return o.jpegQuality == 0; }},
        {"jpegquality", "-1", 110, [](auto& o) { return o.jpegQuality == 0; }},
        {"jpegquality", "3x", 110, [](auto& o) { return o.jpegQuality == 0; }},
        {"allowedpermissions", "4", 0, [](auto& o) { return o.allowedPermissions == 4; }},
        {"allowedpermissions", "-4", 110, [](auto& o) { return o.allowedPermissions == 0; }},
        {"resolution", "300", 110, [](auto&) { return true; }},
        {"", "", 110, [](auto&) { return true; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value);
        // Each row gets its own output, so a value set by one row cannot carry over into the next.
        // The defaults are checked before setParameter, because the refused rows compare against
        // them.
        KPL::shared_ptr<CXPSOutput> o = CXPSOutput::create(root, nullptr);
        const CXPSOutputOptions defaults = o->snapshot();
        EXPECT_EQ(defaults.allowedPermissions, 0u);
        EXPECT_FALSE(defaults.mergeAdjacentImages || defaults.renameFonts || defaults.preserve);
        // Adding the three formats tests them at once: the values in use run from 0 to 3, so the
        // sum is 0 only when each is 0.
        EXPECT_EQ(defaults.colorImageFormat + defaults.grayImageFormat + defaults.monoImageFormat, 0);
        EXPECT_EQ(errorOf([&] { o->setParameter(c.key, c.value); }), c.error);
        EXPECT_TRUE(c.check(o->snapshot()));
    }
    KPL::shared_ptr<CXPSOutput> o = CXPSOutput::create(root, nullptr);
    // Preset names are matched by exact case, unlike parameter keys: "preserve" is refused and
    // "Preserve" accepted. The snapshot after the loop shows that the refused names changed
    // nothing.
    for (const char* preset : {"preserve", "", "Default"})
        EXPECT_EQ(errorOf([&] { o->setPreset(preset); }), KPL::KPL_ERR_CONFIGURATION) << preset;
    EXPECT_FALSE(o->snapshot().preserve);
    o->setPreset("Preserve");
    EXPECT_TRUE(o->snapshot().preserve);
    // The preset also switches on image merging, which is why the Preserve row of the chain test
    // starts with the merger without setting that option.
    EXPECT_TRUE(o->snapshot().mergeAdjacentImages);
}

TEST_F(XPSOutputTest, ChainInOrderForTheDefaultsEachOptionAndPreserve) {
    using Kind = std::function<bool(ITransform*)>;
    // Makes a predicate for one transform interface. The argument is a typed null pointer used
    // only to deduce T; it is not dereferenced. The predicate holds when the transform implements
    // T, so the chain can be compared without knowing the concrete classes.
    auto is = [](auto* sample) -> Kind {
        using T = std::remove_pointer_t<decltype(sample)>;
        return [](ITransform* t) { return dynamic_cast<T*>(t) != nullptr; };
    };
    const Kind merger = is((IImageMergerTransform*)nullptr), fixer = is((IOptionalContentFixerTransform*)nullptr),
               simplifier = is((IComplexColorSimplifierTransform*)nullptr),
               converter = is((IColorConverterTransform*)nullptr), encoder = is((IImageEncoderTransform*)nullptr),
               patterns = is((IPatternConverterTransform*)nullptr), stroker = is((IStrokerTransform*)nullptr),
               sanitiser = is((ICFFSanitizerTransform*)nullptr), splitter = is((ICFFCIDSplitterTransform*)nullptr),
               zeroer = is((IGlyphOriginZeroerTransform*)nullptr), renamer = is((IFontRenamerTransform*)nullptr),
               fonts = is((IFontProcessorTransform*)nullptr), masks = is((ISoftMaskConverterTransform*)nullptr),
               cropper = is((IPageCropperTransform*)nullptr), type3 = is((IType3UnpackerTransform*)nullptr);
    struct Case {
        const char* name;
        std::function<void(CXPSOutput&)> set;
        std::vector<Kind> chain;
    };
    // The default chain has 12 transforms and the other rows show where an option adds to it.
    // Merging puts the merger in front of everything (13), renaming puts the renamer between the
    // zeroer and the font processor (13), and Preserve adds both the merger and the soft mask
    // converter just before the cropper (14).
    const Case cases[] = {
        {"defaults", [](CXPSOutput&) {},
         {fixer, type3, simplifier, converter, encoder, patterns, stroker, sanitiser, splitter, zeroer, fonts, cropper}},
        {"mergeadjacentimages", [](CXPSOutput& o) { o.setParameter("mergeadjacentimages", "true"); },
         {merger, fixer, type3, simplifier, converter, encoder, patterns, stroker, sanitiser, splitter, zeroer, fonts,
          cropper}},
        {"renamefonts", [](CXPSOutput& o) { o.setParameter("renamefonts", "true"); },
         {fixer, type3, simplifier, converter, encoder, patterns, stroker, sanitiser, splitter, zeroer, renamer, fonts,
          cropper}},
        {"Preserve", [](CXPSOutput& o) { o.setPreset("Preserve"); },
         {merger, fixer, type3, simplifier, converter, encoder, patterns, stroker, sanitiser, splitter, zeroer, fonts, masks,
          cropper}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KPL::shared_ptr<CXPSOutput> output = CXPSOutput::create(root, nullptr);
        c.set(*output);
        // A document without pages is enough, since the chain is read from the writer itself and
        // no page has to go through it.
        KPL::shared_ptr<IDocumentAssembly> assembly = assemblyOf({});
        KPL::shared_ptr<IOutputWriter> w = output->openWriter(assembly, KPL::IOutputStream::createToFile(
                                                                            f(), scratch.sub("chain.xps"), 0));
        auto* writer = dynamic_cast<CXPSOutputWriter*>(w.get());
        ASSERT_TRUE(writer);
        // The chain is read while a document is open, so beginDocument comes before
        // transformChain. The document is then closed and the writer finished to complete the
        // sequence.
        w->beginDocument(assembly->getDocument(0));
        CTransformList list = writer->transformChain()->getTransforms();
        // The sizes have to agree before the loop, which runs to the length of the real list and
        // indexes the expected one. With a longer real chain, c.chain[i] would read past its end.
        ASSERT_EQ(list.size(), c.chain.size());
        for (uint32_t i = 0; i < list.size(); ++i) EXPECT_TRUE(c.chain[i](list[i].get())) << "transform " << i;
        w->endDocument();
        w->finish();
    }
}

TEST_F(XPSOutputTest, SourcePermissionsAreCheckedWithTheSetting) {
    const std::string plain = std::string(ORVO_TESTFILES) + "/pdf-suite/radial-shading.pdf";
    const std::string encrypted = scratch.sub("encrypted.pdf");
    // qpdf makes an encrypted copy of a suite file that denies modifying, extracting and
    // annotating. The restrictions thus come from the source document, and the two cases differ
    // only in the output's own setting.
    const std::string command = "qpdf --encrypt '' owner 256 --modify=none --extract=n --annotate=n -- '" + plain +
                                "' '" + encrypted + "'";
    std::string log;
    ASSERT_EQ(run(command, &log), 0) << log << " (qpdf comes with scripts/install-deps.sh)";
    struct Case {
        const char* allowed;
        int error;
    };
    // The same encrypted source is written twice. With the setting "0" the write is refused with
    // the permissions error; with "4" it goes through and the package must hold a readable first
    // page.
    for (const Case& c : {Case{"0", KPL::KPL_ERR_SECURITY_PERMISSIONS}, Case{"4", 0}}) {
        SCOPED_TRACE(c.allowed);
        KPL::shared_ptr<CXPSOutput> output = CXPSOutput::create(root, nullptr);
        output->setParameter("allowedpermissions", c.allowed);
        KPL::shared_ptr<IDocumentAssembly> assembly =
            IInput::create(root, eFormatPDF, nullptr)->open(std::string_view(encrypted));
        const std::string path = scratch.sub(std::string("perm") + c.allowed + ".xps");
        EXPECT_EQ(errorOf([&] { output->writeAssemblyToFile(assembly, std::string_view(path)); }), c.error);
        if (c.error) {
            // Refused before anything was written.
            std::ifstream in(path, std::ios::binary | std::ios::ate);
            // The file is opened at its end, so tellg gives its size. Either no file or an empty
            // one is accepted: opening the output may create the file, but no byte may be written
            // before the permissions are checked.
            EXPECT_TRUE(!in || in.tellg() == 0);
            continue;
        }
        expectValid(path);
        EXPECT_NE(entry(path, "Documents/1/Pages/1.fpage").find("<FixedPage"), std::string::npos);
    }
}

// The accepted order is beginDocument, writePage for the pages, endDocument, then finish, once.
// Each wrong call is made between right ones on the same writer, so the test also shows that a
// refusal leaves the writer able to go on.
TEST_F(XPSOutputTest, CallsOutOfOrderAreRefused) {
    KPL::shared_ptr<CXPSOutput> output = CXPSOutput::create(root, nullptr);
    KPL::shared_ptr<IDocumentAssembly> assembly = assemblyOf({pageWith({})});
    KPL::shared_ptr<IDocument> d = assembly->getDocument(0);
    KPL::shared_ptr<IOutputWriter> writer =
        output->openWriter(assembly, KPL::IOutputStream::createToFile(f(), scratch.sub("order.xps"), 0));
    EXPECT_EQ(errorOf([&] { writer->writePage(d->getPage(0)); }), KPL::KPL_ERR_UNDEFINED);
    EXPECT_EQ(errorOf([&] { writer->endDocument(); }), KPL::KPL_ERR_UNDEFINED);
    writer->beginDocument(d);
    EXPECT_EQ(errorOf([&] { writer->beginDocument(d); }), KPL::KPL_ERR_UNDEFINED);
    // finish is refused while a document is open, and again further down once it has succeeded.
    // Neither refusal may harm the package, which is validated at the end.
    EXPECT_EQ(errorOf([&] { writer->finish(); }), KPL::KPL_ERR_UNDEFINED);
    writer->writePage(d->getPage(0));
    writer->endDocument();
    writer->finish();
    EXPECT_EQ(errorOf([&] { writer->finish(); }), KPL::KPL_ERR_UNDEFINED);
    EXPECT_EQ(errorOf([&] { output->openWriter(nullptr, nullptr); }), KPL::KPL_ERR_BAD_ARGUMENTS);
    expectValid(scratch.sub("order.xps"));
}

// The writer's register: one part per resource by identity or equal bytes,
// raw images encoded, names relative in OpenXPS unless absolute is asked.
TEST_F(XPSOutputTest, ResourcePartsAreStoredOnceAndRawImagesEncoded) {
    for (bool openXps : {false, true}) {
        SCOPED_TRACE(openXps ? "OpenXPS" : "XPS");
        KPL::shared_ptr<CXPSOutput> output =
            openXps ? CXPSOutput::createOpenXps(root, nullptr) : CXPSOutput::create(root, nullptr);
        KPL::shared_ptr<IDocumentAssembly> assembly = assemblyOf({pageWith({})});
        const std::string path = scratch.sub(openXps ? "res.oxps" : "res.xps");
        KPL::shared_ptr<IOutputWriter> w =
            output->openWriter(assembly, KPL::IOutputStream::createToFile(f(), path, 0));
        auto* writer = dynamic_cast<CXPSOutputWriter*>(w.get());
        ASSERT_TRUE(writer);
        w->beginDocument(assembly->getDocument(0));
        // The page part is added through the package directly instead of by writePage, so the test
        // can call the writer's resource methods while a page is open and look at the names they
        // give.
        KPL::shared_ptr<IXPSFixedPagePart> page =
            writer->package()->getDocumentSequence()->getDocument(0)->addPage(nullptr);
        // The base part is the part that link names are made relative to. It has to be set before
        // the first resource is stored, because the OpenXPS names expected below are counted from
        // this page.
        writer->setBasePart(page);
        // The name goes in and comes out by reference. It starts as "ignored" so that a call which
        // left it alone would fail the prefix check.
        auto store = [&](const KPL::shared_ptr<KPL::IKPLObject>& r, const char* type, uint32_t flags) {
            KPL::KPLSysString name = "ignored";
            writer->writeResourcePart(r, name, type, flags);
            return std::string(name);
        };
        // a and b are separate objects with equal bytes, c has other pixels. Storing a twice tests
        // sharing by identity, b sharing by content, and c that different content gets its own
        // part.
        const KPL::shared_ptr<KPL::IDOMImage> a = pngImage(10), b = pngImage(10), c = pngImage(200);
        const std::string nameA = store(a, "image/png", 0);
        // The page lies at /Documents/1/Pages/, three folders deep, so a relative name climbs
        // three times to reach /Resources/. Plain XPS names start at the root.
        const std::string prefix = openXps ? "../../../Resources/" : "/Resources/";
        EXPECT_EQ(nameA.rfind(prefix, 0), 0u) << nameA;
        EXPECT_EQ(store(a, "image/png", 0), nameA);
        EXPECT_EQ(store(b, "image/png", 0), nameA) << "equal bytes";
        EXPECT_NE(store(c, "image/png", 0), nameA);
        // The flag 0x4 asks for an absolute name. Cutting the flavour's prefix from nameA leaves
        // the bare file name, to which "/Resources/" is added again. For plain XPS that gives
        // nameA itself; for OpenXPS it shows that the same part is named in another form.
        EXPECT_EQ(store(a, "image/png", 0x4), "/Resources/" + nameA.substr(prefix.size())) << "absolute";
        const std::string gray = store(rawImage(false, 90), "image/kpl-raw", 0);
        const std::string cmyk = store(rawImage(true, 90), "image/kpl-raw", 0);
        // Raw samples cannot be stored as they are, so the writer encodes them and picks the
        // format by colour space. Gray becomes PNG; CMYK becomes TIFF, as PNG has no CMYK colour
        // type.
        EXPECT_EQ(gray.substr(gray.size() - 4), ".png");
        EXPECT_EQ(cmyk.substr(cmyk.size() - 4), ".tif");

        // A font whose OS/2 fsType forbids embedding.
        std::ifstream in("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // An OpenType file starts with a 12-byte header. The check also catches a font file that
        // could not be opened, which leaves the string empty, before bytes 4 and 5 are read.
        ASSERT_GT(bytes.size(), 12u);
        // The table count is a big-endian 16-bit number at byte 4. Each byte goes through uint8_t
        // first, as char may be signed and a value from 0x80 up would otherwise spread its sign
        // bit over the result.
        const uint16_t tables = uint16_t(uint8_t(bytes[4]) << 8 | uint8_t(bytes[5]));
        bool patched = false;
        for (uint16_t t = 0; t < tables; ++t) {
            // Table records are 16 bytes each and follow the header, so record 2 starts at 12 + 2
            // x 16 = 44. A record begins with its four-letter tag, which is compared with "OS/2".
            const size_t record = 12 + size_t(t) * 16;
            if (bytes.compare(record, 4, "OS/2") != 0) continue;
            // The table's position in the file is the big-endian 32-bit number at byte 8 of its
            // record, after the tag and the checksum.
            const size_t offset = size_t(uint8_t(bytes[record + 8])) << 24 | size_t(uint8_t(bytes[record + 9])) << 16 |
                                  size_t(uint8_t(bytes[record + 10])) << 8 | uint8_t(bytes[record + 11]);
            // fsType is the 16-bit field at byte 8 of the OS/2 table. It is written high byte
            // first, so 0 and 2 make the value 0x0002.
            bytes[offset + 8] = 0;
            bytes[offset + 9] = 2;  // restricted licence embedding
            patched = true;
        }
        // Without an OS/2 table nothing would have been changed, and the refusal below would be
        // tested on a font that permits embedding.
        ASSERT_TRUE(patched);
        KPL::shared_ptr<KPL::IDOMFont> restricted = KPL::IDOMFontOpenType::create(
            f(), KPL::IInputStream::createFromMemory(f(), bytes.data(), int32_t(bytes.size()), true, false));
        ASSERT_TRUE(restricted);
        EXPECT_EQ(errorOf([&] { store(restricted, "application/vnd.ms-opentype", 0); }), KPL::KPL_ERR_FONT_EMBEDDING);
        // The same font is read again from disk, without the changed field, and is stored. Its
        // part gets the extension .otf although the source file is a .ttf.
        KPL::shared_ptr<KPL::IDOMFont> font = KPL::IDOMFontOpenType::create(
            f(), KPL::IInputStream::createFromFile(f(), "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"));
        EXPECT_NE(store(font, "application/vnd.ms-opentype", 0).find(".otf"), std::string::npos);

        EXPECT_EQ(errorOf([&] { writer->addReferencedAnnotation(a, nullptr); }), KPL::KPL_ERR_BAD_ARGUMENTS);
        // A direct annotation (no reference) is written in place: nothing queued, no failure.
        EXPECT_EQ(errorOf([&] { writer->addReferencedAnnotation(nullptr, a); }), 0);
        EXPECT_EQ(writer->pendingAnnotationCount(), 0u);
        // Asking for the annotation stream is refused here, with the queue just shown to be empty.
        EXPECT_EQ(errorOf([&] { writer->getAnnotationStream(); }), KPL::KPL_ERR_UNDEFINED);
        // The answer tells whether the object was registered before, not whether the call
        // succeeded: false the first time, true the second.
        EXPECT_FALSE(writer->registerAnnotation(a));
        EXPECT_TRUE(writer->registerAnnotation(a));
        KPL::KPLSysString uri;
        EXPECT_EQ(errorOf([&] { writer->getPageUri(2, uri); }), KPL::KPL_ERR_UNDEFINED) << "one page only";
        // The page part was opened by hand, so its markup has to be supplied by hand as well. An
        // empty page in the flavour's own namespace is enough for xmllint, which expectValid runs
        // on each page part.
        const std::string markup = std::string("<FixedPage xmlns=\"") + std::string(writer->getFixedPageNamespace()) +
                                   "\" Width=\"96\" Height=\"96\" xml:lang=\"und\"/>";
        page->getOutputStream()->completeWriteOrThrow(markup.data(), uint32_t(markup.size()));
        // The stream is completed, then released, and the base part cleared before writePage.
        // After that the writer goes on with the assembly's own page in the normal way.
        page->releaseOutputStream();
        writer->setBasePart(nullptr);
        w->writePage(assembly->getDocument(0)->getPage(0));
        w->endDocument();
        w->finish();
        expectValid(path);
        // Four distinct images and one font, each once.
        int images = 0, fonts = 0;
        for (const std::string& name : entries(path)) {
            if (name.rfind("Resources/image", 0) == 0) ++images;
            if (name.rfind("Resources/font", 0) == 0) ++fonts;
        }
        // The four are a (shared by b and by the absolute name), c, the gray PNG and the CMYK
        // TIFF. The single font is the unchanged one, so the refused font has left no part behind.
        EXPECT_EQ(images, 4);
        EXPECT_EQ(fonts, 1);
    }
}

TEST_F(XPSOutputTest, ExtensionRegistrationGivesPrefixesOnceClosed) {
    KPL::shared_ptr<CXPSOutput> output = CXPSOutput::create(root, nullptr);
    KPL::shared_ptr<IDocumentAssembly> assembly = assemblyOf({});
    KPL::shared_ptr<IOutputWriter> w =
        output->openWriter(assembly, KPL::IOutputStream::createToFile(f(), scratch.sub("ext.xps"), 0));
    auto* writer = dynamic_cast<CXPSOutputWriter*>(w.get());
    KPL::KPLSysString prefix, uri, name;
    // Closed with nothing registered: unknown namespaces have no prefix.
    EXPECT_FALSE(writer->registerExtensionAttribute(prefix, "urn:a", "x", "1"));
    EXPECT_FALSE(writer->getExtensionNamespace(0, prefix, uri));
    EXPECT_FALSE(writer->getPreservedAttribute(0, prefix, name));
    KPL::shared_ptr<KPL::IDOMNode> node;
    uint32_t flags = 0;
    // A null node is accepted here: the answer is 0 and nothing is thrown. A null path given to
    // endImageBrushPath likewise just answers false.
    EXPECT_EQ(writer->validateNode(node, flags), 0);
    EXPECT_FALSE(writer->endImageBrushPath(nullptr));
    EXPECT_EQ(std::string(writer->getFixedPageNamespace()), "http://schemas.microsoft.com/xps/2005/06");
    // The writer is still taken through an empty document to finish, so it is not dropped halfway
    // through its call order.
    w->beginDocument(assembly->getDocument(0));
    w->endDocument();
    w->finish();
}

// A glyph run on page 1 links to a canvas of page 2: the run's NavigateUri
// is page 2's part with "#n" and the identity, the canvas carries the Name
// and the FixedDocument lists it as page 2's LinkTarget.
TEST_F(XPSOutputTest, LinksToACanvasOfAnotherPage) {
    for (bool openXps : {false, true}) {
        SCOPED_TRACE(openXps ? "OpenXPS" : "XPS");
        // 0x5151 is 20817 in decimal (5 x 4096 + 256 + 5 x 16 + 1), and the fragment and the Name
        // attribute are written in decimal after an "n". This is where the "n20817" strings below
        // come from; change one and the others must follow.
        const uint64_t identity = 0x5151;
        KPL::shared_ptr<KPL::IDOMInternalTarget> target =
            KPL::createInstance<KPL::IDOMInternalTarget>(f(), KPL::DOMClassID::CDOMInternalTarget, nullptr);
        ASSERT_TRUE(target);
        // The casts only carry the number in a pointer-sized field; it is not an address. The
        // identity appears in three places that must agree: the run's target, the canvas's user
        // value and the link manager of page 2.
        target->setTarget(reinterpret_cast<void*>(uintptr_t(identity)));
        KPL::IDOMGlyphs::Data g;
        g.unicodeString = u"Go";
        g.emSize = 20;
        g.origin = KPL::PointTmpl<double>(10, 40);
        g.font = KPL::IDOMFontOpenType::create(
            f(), KPL::IInputStream::createFromFile(f(), "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"));
        g.fill = solid(0, 0, 0);
        g.linkTarget = target;
        KPL::shared_ptr<KPL::IDOMNode> run = KPL::createInstance<KPL::IDOMNode>(f(), KPL::DOMClassID::CDOMGlyphs, &g);
        ASSERT_TRUE(run);
        KPL::IDOMCanvas::Data d;
        KPL::shared_ptr<KPL::IDOMCanvas> canvas =
            KPL::createInstance<KPL::IDOMCanvas>(f(), KPL::DOMClassID::CDOMCanvas, &d);
        canvas->appendChild(filled("M 0,0 L 20,0 20,20 0,20 Z", solid(1, 0, 0)));
        canvas->setUserValue(reinterpret_cast<void*>(uintptr_t(identity)));
        KPL::shared_ptr<IPage> first = pageWith({run});
        KPL::shared_ptr<IPage> second = pageWith({canvas});
        // The identity is also added to the link manager of the page that holds the canvas, since
        // the run on page 1 knows only the number and not the page.
        second->edit()->getLinkManager()->addLink(identity);
        KPL::shared_ptr<CXPSOutput> output =
            openXps ? CXPSOutput::createOpenXps(root, nullptr) : CXPSOutput::create(root, nullptr);
        const std::string path = writeTo(output, assemblyOf({first, second}), openXps ? "links.oxps" : "links.xps");
        expectValid(path);
        const std::string page1 = entry(path, "Documents/1/Pages/1.fpage");
        const std::string page2 = entry(path, "Documents/1/Pages/2.fpage");
        const std::string doc = entry(path, "Documents/1/FixedDocument.fdoc");
        // Both pages lie in the same folder, so the relative OpenXPS form is just the file name.
        // Plain XPS gives the full part name from the root.
        const std::string uri = openXps ? "2.fpage#n20817" : "/Documents/1/Pages/2.fpage#n20817";
        EXPECT_NE(page1.find("FixedPage.NavigateUri=\"" + uri + "\""), std::string::npos) << page1;
        EXPECT_NE(page2.find("Name=\"n20817\""), std::string::npos) << page2;
        EXPECT_NE(doc.find("<LinkTarget Name=\"n20817\""), std::string::npos) << doc;
        // The font of the run is related from its page only.
        const std::string rels1 = entry(path, "Documents/1/Pages/_rels/1.fpage.rels");
        EXPECT_NE(rels1.find("required-resource"), std::string::npos) << rels1;
        EXPECT_NE(entry(path, "[Content_Types].xml").find("core-properties"), std::string::npos);
    }
}

// An outline read without a language keeps its entries (written as "und"),
// with escaped titles and page targets as page part names.
TEST_F(XPSOutputTest, OutlineWithoutLanguageBecomesTheDocumentStructure) {
    KPL::shared_ptr<IDocumentAssembly> assembly = assemblyOf({pageWith({}), pageWith({})});
    KPL::shared_ptr<KPL::IDOMOutline> outline = KPL::IDOMOutline::create(f());
    ASSERT_TRUE(outline);
    KPL::shared_ptr<KPL::IDOMPageTarget> target =
        KPL::createInstance<KPL::IDOMPageTarget>(f(), KPL::DOMClassID::CDOMPageTarget, nullptr);
    ASSERT_TRUE(target);
    // Page numbers of targets count from 1, so 2 is the second and last page here. It comes out
    // twice in the markup, as the part 2.fpage and as the fragment #2.
    target->setPageNumber(2);
    KPL::IDOMOutlineEntry::Data data;
    // The language is left empty on purpose: an entry without one must still be written, under the
    // language tag "und".
    data.language.clear();
    // The title holds an ampersand and both angle brackets, so it must be escaped in the
    // attribute. "A & <b>" is expected as "A &amp; &lt;b&gt;".
    data.description = u"A & <b>";
    data.target = target;
    KPL::shared_ptr<KPL::IDOMOutlineNode> node = KPL::IDOMOutlineNode::create(f());
    node->setValue(KPL::IDOMOutlineEntry::create(f(), &data));
    ASSERT_TRUE(outline->getTree()->getRoot()->appendChild(node));
    assembly->getDocument(0)->setOutline(outline);
    const std::string path = writeTo(CXPSOutput::create(root, nullptr), assembly, "outline.xps");
    expectValid(path);
    std::string structure;
    for (const std::string& name : entries(path))
        if (name.size() > 7 && name.compare(name.size() - 7, 7, ".struct") == 0) structure = name;
    // The structure part is found by its suffix, not by a fixed name. If there were none the
    // string would be empty and this check would stop the test before entry is called with an
    // empty name.
    ASSERT_EQ(structure.rfind("Structure/", 0), 0u) << structure;
    const std::string text = entry(path, structure);
    EXPECT_NE(text.find("<DocumentOutline xml:lang=\"und\">"), std::string::npos) << text;
    EXPECT_NE(text.find("<OutlineEntry Description=\"A &amp; &lt;b&gt;\" OutlineLevel=\"1\" "
                        "OutlineTarget=\"/Documents/1/Pages/2.fpage#2\""),
              std::string::npos)
        << text;
    std::u16string language;
    // Writing "und" must not be done on the caller's objects. Either answer passes, no language at
    // all or an empty one, since both mean that none was set.
    EXPECT_FALSE(outline->getLanguage(language) && !language.empty()) << "the caller's outline is unchanged";
    EXPECT_NE(entry(path, "Documents/1/_rels/FixedDocument.fdoc.rels").find("documentstructure"), std::string::npos);
}

// Three pages of ten written through a writer, the document holding an
// outline entry for every page and a page that fails to load: only the pages
// written are loaded, the package holds exactly their parts, and the outline
// names no other page. Read back by mutool and by the XPS input.
TEST_F(XPSOutputTest, ThreePagesOfTenWithAnOutlineMakeAPackageOfThreePages) {
    for (bool openXps : {false, true}) {
        SCOPED_TRACE(openXps ? "OpenXPS" : "XPS");
        // The source has ten fake pages, and the one at index 7 (page 8) fails when loaded. A
        // writer that loaded pages it was not asked to write would run into it.
        std::vector<FakePage> pages(10, letterPage());
        pages[7].failsToLoad = true;
        auto source = KPL::makeObject<CFakeSource>(f(), pages);
        source->root = root;
        auto assembly = KPL::makeObject<CDocAssembly>();
        assembly->init(root, source, nullptr);
        KPL::shared_ptr<IDocument> document = assembly->getDocument(0);
        KPL::shared_ptr<KPL::IDOMOutline> outline = KPL::IDOMOutline::create(f());
        ASSERT_TRUE(outline);
        // Entries count pages from 1 while getPage below counts from 0. The title uses n % 10, so
        // the tenth entry is called "Page 0"; only the targets are checked later.
        for (uint32_t n = 1; n <= 10; ++n) {
            KPL::shared_ptr<KPL::IDOMPageTarget> target =
                KPL::createInstance<KPL::IDOMPageTarget>(f(), KPL::DOMClassID::CDOMPageTarget, nullptr);
            target->setPageNumber(n);
            KPL::IDOMOutlineEntry::Data data;
            data.language = u"en";
            data.description = u"Page " + std::u16string(1, char16_t(u'0' + n % 10));
            data.target = target;
            KPL::shared_ptr<KPL::IDOMOutlineNode> node = KPL::IDOMOutlineNode::create(f());
            node->setValue(KPL::IDOMOutlineEntry::create(f(), &data));
            ASSERT_TRUE(outline->getTree()->getRoot()->appendChild(node));
        }
        document->setOutline(outline);

        const std::string path = scratch.sub(openXps ? "three.oxps" : "three.xps");
        KPL::shared_ptr<CXPSOutput> output =
            openXps ? CXPSOutput::createOpenXps(root, nullptr) : CXPSOutput::create(root, nullptr);
        // The counter is cleared after the assembly and the outline are set up, so that it covers
        // the writing alone.
        source->fixedPageCalls = 0;
        KPL::shared_ptr<IOutputWriter> writer = output->openWriterToFile(assembly, std::string_view(path));
        writer->beginDocument(document);
        for (uint32_t i = 0; i < 3; ++i) writer->writePage(document->getPage(i));
        writer->endDocument();
        writer->finish();
        // The writer is released before the file is opened again, so that nothing still holds the
        // package when unzip, mutool and the XPS input read it.
        writer.reset();
        EXPECT_EQ(source->fixedPageCalls, 3) << "only the pages written are loaded";

        expectValid(path);
        int fpages = 0;
        std::string structure;
        for (const std::string& name : entries(path)) {
            if (name.size() > 6 && name.compare(name.size() - 6, 6, ".fpage") == 0) ++fpages;
            if (name.size() > 7 && name.compare(name.size() - 7, 7, ".struct") == 0) structure = name;
        }
        EXPECT_EQ(fpages, 3);
        const std::string doc = entry(path, "Documents/1/FixedDocument.fdoc");
        size_t listed = 0;
        // The blank after the name keeps child elements such as PageContent.LinkTargets out of the
        // count. The search goes on one character past each hit, so it cannot find the same one
        // twice.
        for (size_t at = doc.find("<PageContent "); at != std::string::npos; at = doc.find("<PageContent ", at + 1))
            ++listed;
        EXPECT_EQ(listed, 3u) << doc;
        // Each page the outline names is a link target of its part, so the
        // entries' fragments resolve.
        EXPECT_NE(doc.find("<LinkTarget Name=\"3\"/>"), std::string::npos) << doc;
        // Page 3 is the last one written, so 3 must be found and 4 must not. The same boundary is
        // tested in the outline, where an entry for page 4 would lead to a part that does not
        // exist.
        EXPECT_EQ(doc.find("<LinkTarget Name=\"4\"/>"), std::string::npos) << doc;
        ASSERT_FALSE(structure.empty());
        const std::string text = entry(path, structure);
        EXPECT_NE(text.find("3.fpage#3\""), std::string::npos) << text;
        EXPECT_EQ(text.find("4.fpage"), std::string::npos) << text;

        std::string log;
        // The pages are drawn at 9 dpi to keep this quick, and mutool puts the page number in
        // place of %d. Only the files' existence is looked at, not their pixels.
        EXPECT_EQ(run("mutool draw -F png -r 9 -o '" + scratch.sub("p%d.png") + "' '" + path + "'", &log), 0) << log;
        // mutool can report a problem in its output and still exit with 0, so the text is searched
        // as well.
        EXPECT_EQ(log.find("error"), std::string::npos) << log;
        EXPECT_TRUE(std::ifstream(scratch.sub("p3.png")).good());
        EXPECT_FALSE(std::ifstream(scratch.sub("p4.png")).good());
        // The loop runs once for each flavour with the same picture names. Left in place, the
        // first run's files would satisfy the check on p3.png in the second run even if nothing
        // had been drawn.
        std::remove(scratch.sub("p1.png").c_str());
        std::remove(scratch.sub("p2.png").c_str());
        std::remove(scratch.sub("p3.png").c_str());

        // The last reading goes through the library's own input, with the format matching the
        // flavour. Asking each page for its content makes sure that the parts load, beyond being
        // counted.
        KPL::shared_ptr<IDocumentAssembly> back =
            IInput::create(root, openXps ? eFormatOpenXPS : eFormatXPS, nullptr)->open(std::string_view(path));
        ASSERT_TRUE(back);
        KPL::shared_ptr<IDocument> read = back->getDocument(0);
        ASSERT_EQ(read->getNumPages(), 3u);
        for (uint32_t i = 0; i < 3; ++i) EXPECT_TRUE(read->getPage(i)->getContent()) << i;
    }
}

// A four-page document (each page showing "Page n") whose outline goes to
// page 3 (XYZ, a page-rectangle target) and to page 4 (Fit), written in
// reverse, as pages 3 and 4, and as pages 4 and 2: mutool finds each entry
// on the part that holds its page (the entries used to name the writer's
// n-th part), and an entry goes only when its page is not written, the
// entries after it staying.
TEST_F(XPSOutputTest, OutlineEntriesFindTheirPagesWrittenInAnyOrder) {
    pdftest::PdfBuilder b;
    b.object(1, "<< /Type /Catalog /Pages 2 0 R /Outlines 30 0 R >>");
    b.object(2, "<< /Type /Pages /Kids [10 0 R 12 0 R 14 0 R 16 0 R] /Count 4 >>");
    b.object(3, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    // Page i is object 10 + 2i and its content the object after it. For i = 2 that is object 14,
    // showing "Page 3", and object 14 is what the first outline entry's Dest names. The label
    // drawn on a page is what later proves that a link found the right one.
    for (int i = 0; i < 4; ++i) {
        b.object(10 + 2 * i, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 300] /Contents " + std::to_string(11 + 2 * i) +
                                 " 0 R /Resources << /Font << /F1 3 0 R >> >> >>");
        b.stream(11 + 2 * i, "", "BT /F1 36 Tf 60 140 Td (Page " + std::to_string(i + 1) + ") Tj ET");
    }
    b.object(30, "<< /Type /Outlines /First 31 0 R /Last 32 0 R /Count 2 >>");
    b.object(31, "<< /Title (to page 3) /Parent 30 0 R /Next 32 0 R /Dest [14 0 R /XYZ 0 300 0] >>");
    b.object(32, "<< /Title (to page 4) /Parent 30 0 R /Prev 31 0 R /Dest [16 0 R /Fit] >>");
    b.trailer = "/Root 1 0 R";
    const std::string pdf = scratch.sub("four.pdf");
    std::ofstream(pdf, std::ios::binary) << b.build();
    // Each outline entry, the page its link resolves to and the label on it.
    const std::string script = scratch.sub("outline.js");
    // For each entry the script prints the title and the label found on the page its link leads
    // to, or "nowhere" if it does not resolve. The label is found by searching the page's text, so
    // the answer does not depend on the page's place in the package.
    std::ofstream(script) << "var doc = new Document(scriptArgs[0]);\n"
                             "function label(p) { var page = doc.loadPage(p);\n"
                             "  for (var k = 1; k <= 4; ++k) if (page.search('Page ' + k).length) return 'Page ' + k;\n"
                             "  return '?'; }\n"
                             "var o = doc.loadOutline() || [];\n"
                             "for (var i = 0; i < o.length; ++i) { var loc = doc.resolveLink(o[i].uri);\n"
                             "  var p = loc && loc.page !== undefined ? loc.page : -1;\n"
                             "  print(o[i].title + ': ' + (p >= 0 ? label(p) : 'nowhere')); }\n"
                             "print(doc.countPages() + ' pages');\n";
    // The order lists 1-based pages in the sequence they are written, and found is the script's
    // whole output, compared exactly. A wrong page, an extra entry and a wrong page count all show
    // up.
    struct Case {
        std::vector<uint32_t> order;
        std::string found;
    };
    // In the first case page 4 becomes the first part and page 3 the second, yet each title must
    // still lead to its own label. In the last case page 3 is not written: its entry goes, and the
    // entry after it stays and finds page 4.
    const Case cases[] = {
        {{4, 3, 2, 1}, "to page 3: Page 3\nto page 4: Page 4\n4 pages\n"},
        {{3, 4}, "to page 3: Page 3\nto page 4: Page 4\n2 pages\n"},
        {{1, 2, 3, 4}, "to page 3: Page 3\nto page 4: Page 4\n4 pages\n"},
        {{4, 2}, "to page 4: Page 4\n2 pages\n"},
    };
    for (bool openXps : {false, true})
        for (const Case& c : cases) {
            std::string name;
            // The order itself makes the file name, so {4, 2} is written to "four-42.xps" and no
            // case overwrites another.
            for (uint32_t n : c.order) name += std::to_string(n);
            SCOPED_TRACE(std::string(openXps ? "OpenXPS " : "XPS ") + name);
            // The PDF is opened anew for each case, so that a case does not depend on what an
            // earlier write did to the assembly.
            KPL::shared_ptr<IDocumentAssembly> assembly =
                IInput::create(root, eFormatPDF, nullptr)->open(std::string_view(pdf));
            ASSERT_TRUE(assembly);
            KPL::shared_ptr<IDocument> document = assembly->getDocument(0);
            const std::string path = scratch.sub("four-" + name + (openXps ? ".oxps" : ".xps"));
            KPL::shared_ptr<CXPSOutput> output =
                openXps ? CXPSOutput::createOpenXps(root, nullptr) : CXPSOutput::create(root, nullptr);
            KPL::shared_ptr<IOutputWriter> writer = output->openWriterToFile(assembly, std::string_view(path));
            writer->beginDocument(document);
            for (uint32_t n : c.order) writer->writePage(document->getPage(n - 1));
            writer->endDocument();
            writer->finish();
            writer.reset();
            expectValid(path);
            std::string found;
            EXPECT_EQ(run("mutool run '" + script + "' '" + path + "'", &found), 0) << found;
            EXPECT_EQ(found, c.found);
        }
}

// A mesh shading has no markup: the document is refused, and the message
// names the page written and the brush kind.
TEST_F(XPSOutputTest, AMeshShadingIsRefusedNamingThePageAndTheBrush) {
    // Page 2 fills with a free-form triangle mesh (three vertices of 8-bit
    // flag, coordinates and components).
    pdftest::PdfBuilder b;
    b.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
    b.object(2, "<< /Type /Pages /Kids [3 0 R 5 0 R] /Count 2 >>");
    b.object(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] /Contents 4 0 R >>");
    // Page 1 is a plain blue rectangle that the output can write. It is there so that the message
    // has to name page 2 and cannot be right by naming the first page.
    b.stream(4, "", "0 0 1 rg 10 10 50 50 re f\n");
    b.object(5, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] /Contents 6 0 R "
                "/Resources << /Shading << /Sh0 7 0 R >> >> >>");
    b.stream(6, "", "/Sh0 sh\n");
    // The length 18 is given because the data begins with a zero byte, where a string made from
    // the bare literal would end. It is three vertices of 6 bytes: one for the flag, two for the
    // coordinates and three for the colour.
    b.stream(7, "/ShadingType 4 /ColorSpace /DeviceRGB /BitsPerCoordinate 8 /BitsPerComponent 8 /BitsPerFlag 8 "
                "/Decode [0 100 0 100 0 1 0 1 0 1]",
             std::string("\x00\x00\x00\xFF\x00\x00\x00\xFF\x00\x00\xFF\x00\x00\x00\xFF\x00\x00\xFF", 18));
    b.trailer = "/Root 1 0 R";
    const std::string pdf = scratch.sub("mesh.pdf");
    std::ofstream(pdf, std::ios::binary) << b.build();
    KPL::shared_ptr<IDocumentAssembly> assembly =
        IInput::create(root, eFormatPDF, nullptr)->open(std::string_view(pdf));
    ASSERT_TRUE(assembly);
    // The preset changes the transform chain, so the refusal is checked with and without it. The
    // code and the message must be the same both times.
    for (const bool preserve : {false, true}) {
        SCOPED_TRACE(preserve ? "Preserve" : "defaults");
        KPL::shared_ptr<CXPSOutput> output = CXPSOutput::create(root, nullptr);
        if (preserve) output->setPreset("Preserve");
        std::string text;
        int code = 0;
        // errorOf gives back the code alone. The error is caught here because the text is needed
        // as well, and that is the error's first parameter.
        try {
            output->writeAssemblyToFile(assembly, std::string_view(scratch.sub("mesh.xps")));
        } catch (const KPL::IKPLError& e) {
            code = e.getErrorCode();
            text = KPL::toUTF8SysString(e.getParameter(0)).c_str();
        }
        EXPECT_EQ(code, KPL::KPL_ERR_GENERAL);
        EXPECT_EQ(text, "Unsupported brush type! Page 2 has a mesh shading brush, which the XPS output does not take");
    }
}

// A package read back and rewritten: the unedited pages keep their stored
// entries (same compressed size and CRC), the edited one is written anew in
// its place.
TEST_F(XPSOutputTest, RewriteKeepsUneditedPagesAndWritesTheEditedOneAnew) {
    for (bool openXps : {false, true}) {
        SCOPED_TRACE(openXps ? "OpenXPS" : "XPS");
        // A fresh output is made for each use, one for writing the source package and another for
        // rewriting it, so the second starts without state from the first.
        auto make = [&] {
            return openXps ? CXPSOutput::createOpenXps(root, nullptr) : CXPSOutput::create(root, nullptr);
        };
        // Each page has its own colour and triangle, so no two pages have the same markup, and a
        // page stored in another's place would change its size or CRC.
        const std::string source = writeTo(
            make(),
            assemblyOf({pageWith({filled("M 0,0 L 50,0 50,50 Z", solid(1, 0, 0))}),
                        pageWith({filled("M 0,0 L 60,0 60,60 Z", solid(0, 1, 0))}),
                        pageWith({filled("M 0,0 L 70,0 70,70 Z", solid(0, 0, 1))})}),
            openXps ? "source.oxps" : "source.xps");
        KPL::shared_ptr<IDocumentAssembly> read =
            IInput::create(root, openXps ? eFormatOpenXPS : eFormatXPS, nullptr)->open(std::string_view(source));
        ASSERT_TRUE(read);
        // Index 1 is the middle page. With an unedited page on either side, the test can tell
        // whether the new page went into the right place.
        KPL::shared_ptr<IPage> edited = read->getDocument(0)->getPage(1);
        edited->edit()->appendChild(filled("M 10,10 L 20,10 20,20 Z", solid(1, 0, 1)));
        const std::string path = scratch.sub(openXps ? "rewritten.oxps" : "rewritten.xps");
        {
            // The inner block ends the stream's life before the package is read. The output used
            // for rewriting is a temporary and is gone by then too.
            KPL::shared_ptr<KPL::IOutputStream> out = KPL::IOutputStream::createToFile(f(), path, 0);
            make()->writeFromExistingPackage(read, out);
        }
        expectValid(path);
        // name -> "size crc" of the stored entries.
        auto stored = [&](const std::string& package) {
            std::string text;
            EXPECT_EQ(run("unzip -v '" + package + "'", &text), 0);
            std::map<std::string, std::string> out;
            std::istringstream in(text);
            for (std::string line; std::getline(in, line);) {
                std::istringstream fields(line);
                std::string length, method, size, ratio, date, time, crc, name;
                // A line counts when it has all eight columns of unzip -v. The heading may parse
                // as well, but it only adds a key that is not looked up, and a name with a blank
                // would be cut at the blank.
                if (fields >> length >> method >> size >> ratio >> date >> time >> crc >> name)
                    out[name] = size + " " + crc;
            }
            return out;
        };
        const auto before = stored(source), after = stored(path);
        for (const char* page : {"Documents/1/Pages/1.fpage", "Documents/1/Pages/3.fpage"}) {
            ASSERT_TRUE(before.count(page)) << page;
            ASSERT_TRUE(after.count(page)) << page;
            // Equal compressed size and CRC indicate that the stored entry was carried over. The
            // date and time columns are read but left out of the comparison.
            EXPECT_EQ(after.at(page), before.at(page)) << page;
        }
        const std::string fdoc = entry(path, "Documents/1/FixedDocument.fdoc");
        const size_t first = fdoc.find("Pages/1.fpage"), last = fdoc.find("Pages/3.fpage");
        ASSERT_NE(first, std::string::npos) << fdoc;
        ASSERT_NE(last, std::string::npos) << fdoc;
        // The middle PageContent is the new page, which holds the added path.
        const size_t middle = fdoc.find("Source=\"", first + 1);
        ASSERT_LT(middle, last) << fdoc;
        // Eight is the length of Source=" with its quote, so start is the first character of the
        // name and end the closing quote.
        const size_t start = middle + 8, end = fdoc.find('"', start);
        std::string name = fdoc.substr(start, end - start);
        // A relative name is counted from the folder of FixedDocument.fdoc and is made absolute
        // first. The slash is then cut off again, as zip entries are named without one.
        if (name[0] != '/') name = "/Documents/1/" + name;
        const std::string markup = entry(path, name.substr(1));
        EXPECT_NE(markup.find("#ff00ff"), std::string::npos) << name << ": " << markup;
        // Magenta is the path that was added and green the one the page already had. Both must be
        // there, since the edit adds to the page and does not replace it.
        EXPECT_NE(markup.find("#00ff00"), std::string::npos) << markup;
    }
    // An assembly not read from a package.
    KPL::shared_ptr<KPL::IOutputStream> out = KPL::IOutputStream::createToFile(f(), scratch.sub("none.xps"), 0);
    // The assembly here is built in memory, so there is no package to take entries from and the
    // call is refused as a bad argument.
    EXPECT_EQ(errorOf([&] { CXPSOutput::create(root, nullptr)->writeFromExistingPackage(assemblyOf({}), out); }),
              KPL::KPL_ERR_BAD_ARGUMENTS);
}

// The parts of the package whose content type is the annotations part's.
std::vector<std::string> annotationParts(const std::string& types, const std::vector<std::string>& names) {
    std::vector<std::string> parts;
    for (const std::string& n : names)
        if (n.rfind("Annotations/", 0) == 0) parts.push_back(n);
    // Parts are picked by their folder. The content type is only required to be declared in the
    // package, and only when there is such a part, so a package without annotations passes and
    // gives an empty list.
    EXPECT_TRUE(parts.empty() || types.find(KPL::kXPSMakerAnnotationsContentType) != std::string::npos) << types;
    return parts;
}

TEST_F(XPSOutputTest, SuiteAnnotationsAreWrittenToAnnotationsParts) {
    struct Case {
        const char* file;
        const char* type;      // an Annotation element of this type
        const char* contains;  // and this text in the part
    };
    // Each row names a suite file, the annotation type that must occur in it and a piece of text
    // expected somewhere in its annotations parts. The texts cover a link to an address, a jump
    // inside the document and an appearance.
    const Case cases[] = {
        {"truetype-text-cairo.pdf", "Link", "name=\"URI\" type=\"string\" value=\"https://software.sil.org/doulos/\""},
        {"cjk-chinese-cid-truetype.pdf", "Link", "name=\"S\" type=\"name\" value=\"GoTo\""},
        {"cmyk-image-richmedia.pdf", "RichMedia", "AppearanceState Type=\"Normal\""},
    };
    for (bool openXps : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.file) + (openXps ? " oxps" : " xps"));
            KPL::shared_ptr<CXPSOutput> output =
                openXps ? CXPSOutput::createOpenXps(root, nullptr) : CXPSOutput::create(root, nullptr);
            output->setPreset("Preserve");
            KPL::shared_ptr<IDocumentAssembly> assembly = IInput::create(root, eFormatPDF, nullptr)
                                                              ->open(std::string(ORVO_TESTFILES) + "/pdf-suite/" + c.file);
            const std::string path = writeTo(output, assembly, std::string("annots-") + (openXps ? "o" : "") + c.file + ".xps");
            expectValid(path);
            const std::vector<std::string> names = entries(path);
            const std::vector<std::string> parts = annotationParts(entry(path, "[Content_Types].xml"), names);
            ASSERT_FALSE(parts.empty());
            std::string all;
            size_t images = 0;
            for (const std::string& p : parts) {
                const std::string text = entry(path, p);
                // The parts are joined into one text, because a file may have several and the
                // expected type and text may be in any of them.
                all += text;
                // Images of appearances are the annotations part's resources, named from it.
                std::string rels;
                for (size_t at = text.find("ImageSource=\""); at != std::string::npos;
                     at = text.find("ImageSource=\"", at + 1)) {
                    // Thirteen is the length of ImageSource=" with its quote, so start is the
                    // first character of the name.
                    const size_t start = at + 13;
                    const std::string source = text.substr(start, text.find('"', start) - start);
                    // The annotations part lies one folder below the root, so its relative names
                    // climb once, where those of a page climb three times.
                    EXPECT_EQ(source.rfind(openXps ? "../Resources/" : "/Resources/", 0), 0u) << source;
                    const std::string target = source.substr(source.find("Resources/"));
                    // The relationships part is read when the first image turns up. A part without
                    // images may have none, and asking unzip for it would fail the test. The 12
                    // characters cut off are "Annotations/", so only the file name is left between
                    // _rels/ and .rels.
                    if (rels.empty()) rels = entry(path, "Annotations/_rels/" + p.substr(12) + ".rels");
                    EXPECT_NE(rels.find(target), std::string::npos) << target << " in " << rels;
                    ++images;
                }
            }
            // The checks inside the loop run once per image and would pass unseen if there were
            // none. The rich media file is known here to need at least one, so the count is
            // demanded for it.
            if (std::string(c.type) == "RichMedia") { EXPECT_GT(images, 0u) << all.substr(0, 3000); }
            EXPECT_NE(all.find(std::string("<wbav1:Annotation Type=\"") + c.type + "\""), std::string::npos) << all;
            EXPECT_NE(all.find(c.contains), std::string::npos) << all.substr(0, 4000);
            // Each part is related from its page.
            std::string rels;
            for (const std::string& n : names)
                if (n.find("Pages/_rels/") != std::string::npos) rels += entry(path, n);
            EXPECT_NE(rels.find(KPL::kSystemAnnotationRelationship), std::string::npos) << rels;
        }
    }
}

// A one-page PDF with a text field and a check box (two appearance states).
std::string formPdf() {
    // The position in the list gives the object number: entry i becomes object i + 1. Inserting an
    // object in the middle therefore changes the meaning of each "n 0 R" after it.
    const std::vector<std::string> objects = {
        "<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [4 0 R 5 0 R] /DA (/Helv 0 Tf 0 g) >> >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Annots [4 0 R 5 0 R] /Contents 6 0 R >>",
        "<< /Type /Annot /Subtype /Widget /FT /Tx /T (name) /V (a&b) /Rect [10 10 100 30] /P 3 0 R /F 4 >>",
        "<< /Type /Annot /Subtype /Widget /FT /Btn /T (agree) /V /Yes /AS /Yes /Rect [10 50 30 70] /P 3 0 R /F 4 "
        "/AP << /N << /Yes 7 0 R /Off 8 0 R >> >> >>",
        "<< /Length 26 >>\nstream\n0 0 1 rg 50 100 50 50 re f\nendstream",
        "<< /Type /XObject /Subtype /Form /BBox [0 0 20 20] /Length 19 >>\nstream\n0 g 2 2 16 16 re f\nendstream",
        "<< /Type /XObject /Subtype /Form /BBox [0 0 20 20] /Length 0 >>\nstream\n\nendstream",
    };
    std::string pdf = "%PDF-1.7\n";
    std::vector<size_t> offsets;
    for (size_t i = 0; i < objects.size(); ++i) {
        // The offset is taken before the object is appended, so it points at the object's number,
        // which is where a cross-reference entry must point.
        offsets.push_back(pdf.size());
        pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const size_t xref = pdf.size();
    // The table covers one entry more than there are objects, since object 0 heads the free list.
    // With eight objects it reads "0 9", and Size in the trailer is 9 as well.
    pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    char line[32];
    for (size_t o : offsets) {
        // A cross-reference entry is exactly 20 bytes: ten digits, a blank, five digits, a blank,
        // the letter n, and a blank and newline as line end. The blank before the newline is
        // needed to reach that length.
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", o);
        pdf += line;
    }
    pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    return pdf;
}

TEST_F(XPSOutputTest, FormFieldsAreListedInTheDocumentForms) {
    const std::string source = scratch.sub("form.pdf");
    std::ofstream(source, std::ios::binary) << formPdf();
    std::string log;
    // The PDF is put together by hand, so qpdf checks it first. A mistake in its offsets then
    // shows up here and not as a puzzling result of the input or the output.
    ASSERT_EQ(run("qpdf --check '" + source + "'", &log), 0) << log;
    KPL::shared_ptr<IDocumentAssembly> assembly = IInput::create(root, eFormatPDF, nullptr)->open(source);
    const std::string path = writeTo(CXPSOutput::create(root, nullptr), assembly, "form.xps");
    expectValid(path);
    const std::vector<std::string> parts = annotationParts(entry(path, "[Content_Types].xml"), entries(path));
    ASSERT_EQ(parts.size(), 1u);
    const std::string text = entry(path, parts[0]);
    // The form dictionary: its two fields, each merged with its widget, by the widget's name.
    const size_t forms = text.find("\t<wbav1:DocumentForms>\n"), formsEnd = text.find("\t</wbav1:DocumentForms>\n");
    ASSERT_NE(forms, std::string::npos) << text;
    ASSERT_NE(formsEnd, std::string::npos) << text;
    const std::string form = text.substr(forms, formsEnd - forms);
    EXPECT_NE(form.find("<wbav1:Field name=\"Fields\" type=\"array\">"), std::string::npos) << form;
    // The fields are named after their widgets by object and generation number: the text field is
    // object 4 0 and becomes "Annot-4-0", the check box 5 0 becomes "Annot-5-0".
    EXPECT_NE(form.find("name=\"ArrayEntry0\" type=\"string\" value=\"Annot-4-0\""), std::string::npos) << form;
    EXPECT_NE(form.find("name=\"ArrayEntry1\" type=\"string\" value=\"Annot-5-0\""), std::string::npos) << form;
    EXPECT_NE(form.find("name=\"DA\""), std::string::npos) << form;
    // Both widgets as Annotation elements after the forms; the text field's value, not safe in XML, in base64.
    EXPECT_GT(text.find("<wbav1:Annotation Type=\"Widget\""), formsEnd) << text;
    // The value "a&b" is the bytes 61 26 62 in hexadecimal, which are "YSZi" in base64. The
    // element's type says that the text is encoded.
    EXPECT_NE(text.find("name=\"V\" type=\"b64string\">YSZi</wbav1:Field>"), std::string::npos) << text;
    EXPECT_NE(text.find("name=\"FT\" type=\"name\" value=\"Btn\""), std::string::npos) << text;
    // The check box's appearance states.
    EXPECT_NE(text.find("<wbav1:AppearanceState Type=\"Normal\" State=\"Yes\">"), std::string::npos) << text;
    EXPECT_NE(text.find("<wbav1:AppearanceState Type=\"Normal\" State=\"Off\">"), std::string::npos) << text;
    // Each widget once.
    size_t widgets = 0;
    for (size_t at = text.find("Type=\"Widget\""); at != std::string::npos; at = text.find("Type=\"Widget\"", at + 1))
        ++widgets;
    // Each field is merged with its widget and can be reached both from the form and from the
    // page. The count of two shows that neither is written twice.
    EXPECT_EQ(widgets, 2u) << text;
    // The page's markup holds none of the annotation content.
    EXPECT_EQ(entry(path, "Documents/1/Pages/1.fpage").find("AppearanceState"), std::string::npos);
    // The canvases went on the writer's copy: the caller's page has none.
    KPL::shared_ptr<KPL::IDOMFixedPage> content = assembly->getDocument(0)->getPage(0)->getContent();
    ASSERT_TRUE(content);
    // Each top-level node of the caller's page is asked for the "Annotation" property. None may
    // have it, because writing must leave the assembly as it was read.
    for (KPL::shared_ptr<KPL::IDOMNode> n = content->getFirstChild(); n; n = n->getNextSibling()) {
        KPL::PValue mark;
        EXPECT_FALSE(n->getProperty("Annotation", mark));
    }
}

// Hostile seeds: annotations of every kind, actions whose Next chains return
// to themselves, fields that are each other's parents, names that are not UTF-8.
TEST_F(XPSOutputTest, HostileAnnotationSeedsAreWrittenWellFormed) {
    // Collects the library's warnings for as long as it lives. The callback is given this object's
    // address, so the destructor has to clear it, or a later warning would be written to an object
    // that no longer exists. One is made for each seed, which keeps their messages apart.
    struct Warnings {
        std::vector<std::string> messages;
        Warnings() { KPL::setWarningCallback(&Warnings::record, this); }
        ~Warnings() { KPL::setWarningCallback(nullptr, nullptr); }
        // The callback is a plain function and so cannot be an ordinary member; the object comes
        // back through the user pointer. The message is copied into a string, so it does not
        // matter how long the caller's buffer lasts.
        static int record(void* user, const char*, const char* message) {
            static_cast<Warnings*>(user)->messages.push_back(message);
            return 0;
        }
    };
    struct Case {
        const char* seed;
        const char* expected;  // in some annotations part
        bool cycleWarning;
    };
    // Each row names a seed, a text that must still be written, and whether the recursion warning
    // is expected. Only the cyclic actions demand it: they are followed from one to the next, so
    // the walk has to notice that it is back where it was.
    const Case cases[] = {
        {"seed-annotations-every-kind", "<wbav1:Annotation Type=\"Redact\"", false},
        {"seed-cyclic-actions", "<wbav1:Annotation Type=\"Link\"", true},
        // Parents are skipped in the form, so fields that are each other's parents end there.
        {"seed-cyclic-fields", "<wbav1:DocumentForms>", false},
        {"seed-non-utf8-names", "<wbav1:Annotation ", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seed);
        // This comes before the file is opened, so warnings from reading and from writing are both
        // collected.
        Warnings warnings;
        KPL::shared_ptr<IDocumentAssembly> assembly = IInput::create(root, eFormatPDF, nullptr)
                                                          ->open(std::string(ORVO_XPSOUTPUT_SEEDS) + "/" + c.seed);
        const std::string path = writeTo(CXPSOutput::create(root, nullptr), assembly, std::string(c.seed) + ".xps");
        expectValid(path);
        std::string all;
        for (const std::string& p : annotationParts(entry(path, "[Content_Types].xml"), entries(path)))
            all += entry(path, p);
        EXPECT_NE(all.find(c.expected), std::string::npos) << all.substr(0, 3000);
        bool cycle = false;
        for (const std::string& m : warnings.messages)
            if (m == "Preventing infinite recursion - already seen this reference!") cycle = true;
        // The warning is demanded where the row asks for it. In the other rows its presence is not
        // held against the seed, so a false here does not mean that the warning must be absent.
        if (c.cycleWarning) { EXPECT_TRUE(cycle); }
    }
}

}  // namespace
}  // namespace TulnOrvo::test
