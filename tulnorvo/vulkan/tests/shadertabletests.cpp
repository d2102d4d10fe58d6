// The built-in shader table: complete (every name of the renderer's vocabulary,
// nothing else), and every module a SPIR-V 1.0 module with the interface the
// pipelines rely on, read from the module's own words.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "shaders/shaders.h"

using namespace TulnOrvo;

namespace {

const char* const kFamilies[] = {"isolated", "group", "group.knockout"};
const char* const kSpaces[] = {"gray", "rgb", "cmyk"};
// The texture and composite entries carry their own dot, so the empty variant leaves no double dot
// in the name.
const char* const kVariants[] = {"", "texture.", "composite."};
const char* const kBlends[] = {"normal",      "multiply",   "screen",     "overlay", "softlight", "hardlight",
                               "colourdodge", "colourburn", "darken",     "lighten", "difference", "exclusion",
                               "hue",         "saturation", "colour",     "luminosity"};

// The modules that don't follow the family, space, variant and blend pattern, so each one is
// spelled out. A shader added to the table has to be added here too.
const char* const kOtherModules[] = {
    "blit.frag", "cmyk.colour.vert", "cmyk.opaque.frag", "cmyk.opaque.vert", "cmyk.trans.vert",
    "colourconvert.1.frag", "colourconvert.3.frag", "colourconvert.4.frag", "colourconvert.commit.frag",
    "colourconvert.simple.1.frag", "colourconvert.simple.3.frag", "colourconvert.simple.4.frag",
    "colourmerge.frag", "commit.frag", "downsample.frag", "fullareaquad.vert", "fullareaquadtexture.vert",
    "gray.colour.vert", "gray.opaque.frag", "gray.opaque.vert", "gray.trans.vert",
    "group.backdropremoval.commit.frag", "group.cmyk.backdropremoval.frag", "group.gray.backdropremoval.frag",
    "group.initialise.frag", "group.knockout.gray.cleargroupalpha.commit.frag",
    "group.knockout.rgb.cleargroupalpha.commit.frag", "group.rgb.backdropremoval.frag",
    "isolated.cmyk.compositewithwhite.frag", "isolated.gray.compositewithwhite.frag",
    "isolated.gray.compositewithwhite.vert", "isolated.initialise.frag", "isolated.rgb.compositewithwhite.frag",
    "isolated.rgb.compositewithwhite.vert", "pushquad.vert", "pushquadoffset16.vert", "rgb.colour.vert",
    "rgb.opaque.frag", "rgb.opaque.vert", "rgb.trans.vert", "softmask.alpha.frag",
    "softmask.cmykluminosity.frag", "softmask.grayluminosity.frag", "softmask.rgbluminosity.frag",
    "softmaskconstant5.frag", "softmaskconstant7.frag", "texture.vert", "tonecurve.frag", "triangles.vert",
    "trianglesoffset.vert", "updatescratch.frag"};

// Indices 0, 1, 2, 1 give "isolated.rgb.composite.multiply.frag"; with variant 0 it is
// "isolated.rgb.multiply.frag".
std::string transparencyName(int family, int space, int variant, int blend) {
    return std::string(kFamilies[family]) + "." + kSpaces[space] + "." + kVariants[variant] + kBlends[blend] +
           ".frag";
}

// What a module declares, read from its instructions.
struct CModuleInterface {
    std::set<uint32_t> capabilities;
    std::vector<std::string> entryPoints;
    // Starts at a value that is no execution model, because 0 already means a vertex shader. A
    // module without an entry point is then noticed.
    uint32_t executionModel = ~0u;
    bool originUpperLeft = false;
    bool specialisationConstants = false;
    std::set<uint32_t> descriptorSets;
    std::map<uint32_t, char> bindings;  // binding -> 'i' subpass input, 's' combined image sampler
    std::set<uint32_t> outputLocations;
};

// Collects declarations in one pass over the words and joins them afterwards. SPIR-V puts
// decorations before the types and variables they concern, so a binding can't be classified at the
// moment it is read.
CModuleInterface readInterface(const uint32_t* words, size_t count) {
    enum : uint32_t {
        OpEntryPoint = 15, OpExecutionMode = 16, OpCapability = 17, OpTypeImage = 25, OpTypeSampledImage = 27,
        OpTypePointer = 32, OpSpecConstantTrue = 48, OpSpecConstantOp = 52, OpVariable = 59, OpDecorate = 71,
    };
    CModuleInterface m;
    std::map<uint32_t, uint32_t> imageDim, sampledImage, pointee, varType, varStorage, binding, set, location;
    // The first five words are the module header; instructions follow it.
    for (size_t at = 5; at < count;) {
        const uint32_t op = words[at] & 0xffff, length = words[at] >> 16;
        // A length of 0 would keep the loop in place for ever, and one that is too long would read
        // beyond the module. Both end the scan with a failure, keeping what was read so far.
        if (length == 0 || at + length > count) {
            ADD_FAILURE() << "bad instruction at word " << at;
            break;
        }
        const uint32_t* w = words + at;
        switch (op) {
            case OpCapability: m.capabilities.insert(w[1]); break;
            case OpEntryPoint:
                m.executionModel = w[1];
                // The name is a string ending in a zero byte, packed into the words from the
                // fourth on, lowest byte first. Reading it as characters relies on a little-endian
                // host.
                m.entryPoints.emplace_back(reinterpret_cast<const char*>(w + 3));
                break;
            case OpExecutionMode:
                if (w[2] == 7) m.originUpperLeft = true;
                break;
            case OpTypeImage: imageDim[w[1]] = w[3]; break;
            case OpTypeSampledImage: sampledImage[w[1]] = w[2]; break;
            case OpTypePointer: pointee[w[1]] = w[3]; break;
            case OpVariable:
                // For a variable the type comes first and its own id second, while the type
                // instructions above begin with their own id.
                varType[w[2]] = w[1];
                varStorage[w[2]] = w[3];
                break;
            case OpDecorate:
                if (w[2] == 33) binding[w[1]] = w[3];
                if (w[2] == 34) set[w[1]] = w[3];
                if (w[2] == 30) location[w[1]] = w[3];
                break;
            default:
                // The specialisation constant instructions have consecutive numbers, so one range
                // covers them all.
                if (op >= OpSpecConstantTrue && op <= OpSpecConstantOp) m.specialisationConstants = true;
        }
        at += length;
    }
    for (const auto& [id, b] : binding) {
        // A binding without a set is entered as ~0u, which makes the comparison with set 0 fail
        // instead of passing as a default.
        m.descriptorSets.insert(set.count(id) ? set[id] : ~0u);
        // The path goes from the variable to its pointer type and from there to the type pointed
        // at: an image of the subpass kind is 'i' and a combined image sampler is 's'. Anything
        // else, such as a uniform buffer, becomes '?', which no expected map contains.
        const uint32_t type = pointee[varType[id]];
        if (imageDim.count(type) && imageDim[type] == 6)
            m.bindings[b] = 'i';
        else if (sampledImage.count(type))
            m.bindings[b] = 's';
        else
            m.bindings[b] = '?';
    }
    for (const auto& [id, l] : location)
        if (varStorage.count(id) && varStorage[id] == 3) m.outputLocations.insert(l);  // Output
    return m;
}

CModuleInterface interfaceOf(const std::string& name) {
    const uint32_t* words = nullptr;
    uint64_t size = 0;
    if (!findShader(name.c_str(), &words, &size)) {
        // Records the failure and returns an empty interface, so the caller's loop goes on and
        // reports the remaining names too.
        ADD_FAILURE() << name << " is not in the table";
        return {};
    }
    // The table gives sizes in bytes, four to a word.
    return readInterface(words, size_t(size / 4));
}

// Writes the expected bindings in the form readInterface produces, so that whole maps can be
// compared and an extra binding fails just like a missing one.
std::map<uint32_t, char> inputs(std::initializer_list<uint32_t> attachments,
                                std::initializer_list<uint32_t> samplers = {}) {
    std::map<uint32_t, char> m;
    for (uint32_t a : attachments) m[a] = 'i';
    for (uint32_t s : samplers) m[s] = 's';
    return m;
}

}  // namespace

TEST(VulkanShaderTable, HoldsExactlyTheRendererVocabularySorted) {
    std::vector<std::string> expected(std::begin(kOtherModules), std::end(kOtherModules));
    for (int f = 0; f < 3; ++f)
        for (int s = 0; s < 3; ++s)
            for (int v = 0; v < 3; ++v)
                for (int b = 0; b < 16; ++b) expected.push_back(transparencyName(f, s, v, b));
    std::sort(expected.begin(), expected.end());
    ASSERT_EQ(expected.size(), 483u);
    // Has to stop the test on failure, since the next loop indexes the expected names by table
    // position.
    ASSERT_EQ(kShaderTableSize, expected.size());
    for (size_t i = 0; i < kShaderTableSize; ++i) EXPECT_EQ(kShaderTable[i].name, expected[i]);
    // Strictly increasing order also rules out the same name appearing twice.
    for (size_t i = 1; i < kShaderTableSize; ++i)
        EXPECT_LT(std::strcmp(kShaderTable[i - 1].name, kShaderTable[i].name), 0) << kShaderTable[i].name;
}

TEST(VulkanShaderTable, EveryModuleHasTheCommonProperties) {
    for (size_t i = 0; i < kShaderTableSize; ++i) {
        const std::string name = kShaderTable[i].name;
        SCOPED_TRACE(name);
        // 20 bytes are the five header words. The version word read next and the scan, which
        // starts after the header, both depend on them.
        ASSERT_GE(kShaderTable[i].size, 20u);
        EXPECT_EQ(kShaderTable[i].data[1], 0x00010000u);  // SPIR-V 1.0
        const CModuleInterface m = readInterface(kShaderTable[i].data, size_t(kShaderTable[i].size / 4));
        EXPECT_EQ(m.entryPoints, std::vector<std::string>{"main"});
        // The name's ending decides the expected stage: execution model 4 for fragment and 0 for
        // vertex.
        const bool fragment = name.ends_with(".frag");
        EXPECT_EQ(m.executionModel, fragment ? 4u : 0u);
        if (fragment) {
            // Vulkan requires this origin of every fragment shader.
            EXPECT_TRUE(m.originUpperLeft);
        }
        EXPECT_FALSE(m.specialisationConstants);
        EXPECT_TRUE(m.descriptorSets.empty() || m.descriptorSets == std::set<uint32_t>{0});
        EXPECT_TRUE(m.capabilities.count(1));  // Shader
        const bool readsAttachments =
            std::any_of(m.bindings.begin(), m.bindings.end(), [](const auto& b) { return b.second == 'i'; });
        // Checked in both directions: a module that reads an attachment must declare the
        // capability, and one that reads none must not.
        EXPECT_EQ(m.capabilities.count(40) == 1, readsAttachments);  // InputAttachment
    }
}

// Bindings and output locations by family and variant, as the pipelines lay
// out their attachments.
TEST(VulkanShaderTable, TransparencyModulesReadAndWriteTheirPassAttachments) {
    // Rows are families and columns are variants; space and blend must make no difference.
    // "group.rgb.texture.multiply.frag" looks up [1][1]: attachments 0, 1, 5 and 6, samplers 7 and
    // 8. Only the texture column has samplers.
    const std::map<uint32_t, char> bindings[3][3] = {
        {inputs({0, 1, 4}), inputs({0, 1, 4}, {5, 6}), inputs({0, 1, 2, 3, 4})},
        {inputs({0, 1, 5, 6}), inputs({0, 1, 5, 6}, {7, 8}), inputs({0, 1, 2, 3, 4, 5})},
        {inputs({0, 1, 4, 5, 6}), inputs({0, 1, 4, 5, 6}, {7, 8}), inputs({0, 1, 2, 3, 4, 5, 6})},
    };
    // Drawing variants write to 2 and 3 in every family. Compositing writes to 5 and 6 in the
    // isolated family, but to 0 and 1 in the two group families.
    const std::set<uint32_t> outputs[3][3] = {
        {{2, 3}, {2, 3}, {5, 6}},
        {{2, 3}, {2, 3}, {0, 1}},
        {{2, 3}, {2, 3}, {0, 1}},
    };
    for (int f = 0; f < 3; ++f)
        for (int s = 0; s < 3; ++s)
            for (int v = 0; v < 3; ++v)
                for (int b = 0; b < 16; ++b) {
                    // Every combination is looked up by name, so a failure names the exact module
                    // out of the 432.
                    const std::string name = transparencyName(f, s, v, b);
                    SCOPED_TRACE(name);
                    const CModuleInterface m = interfaceOf(name);
                    EXPECT_EQ(m.bindings, bindings[f][v]);
                    EXPECT_EQ(m.outputLocations, outputs[f][v]);
                }
}

TEST(VulkanShaderTable, OtherFragmentModulesReadAndWriteTheirAttachments) {
    struct CCase {
        const char* name;
        std::map<uint32_t, char> bindings;
        std::set<uint32_t> outputs;
    };
    // Some modules work as opposites, and mixing them up would show here: updatescratch reads 0
    // and 1 and writes 2 and 3, while commit reads 2 and 3 and writes 0 and 1. A sampler has the
    // binding after the output location in the soft mask and colour conversion cases that have
    // one.
    const CCase cases[] = {
        {"gray.opaque.frag", {}, {0, 1}},
        {"cmyk.opaque.frag", {}, {0, 1}},
        {"isolated.rgb.compositewithwhite.frag", inputs({0, 1}), {2}},
        {"isolated.initialise.frag", {}, {0, 1}},
        {"group.initialise.frag", inputs({4, 5}), {0, 1}},
        {"group.cmyk.backdropremoval.frag", inputs({0, 1, 4, 5}), {2, 3}},
        {"commit.frag", inputs({2, 3}), {0, 1}},
        {"group.backdropremoval.commit.frag", inputs({2, 3}), {0, 1}},
        {"group.knockout.gray.cleargroupalpha.commit.frag", inputs({3}), {1}},
        {"updatescratch.frag", inputs({0, 1}), {2, 3}},
        {"softmaskconstant5.frag", {}, {4}},
        {"softmaskconstant7.frag", {}, {6}},
        {"softmask.alpha.frag", inputs({1}, {3}), {2}},
        {"softmask.cmykluminosity.frag", inputs({0, 1}, {3}), {2}},
        {"colourconvert.3.frag", inputs({0, 1}, {3}), {2}},
        {"colourconvert.simple.4.frag", inputs({0}, {2}), {1}},
        {"colourconvert.commit.frag", inputs({2}), {0}},
        {"colourmerge.frag", inputs({1, 2}), {0}},
        {"tonecurve.frag", inputs({0}, {1, 2, 3, 4}), {0}},
        {"downsample.frag", inputs({}, {1}), {0}},
        {"blit.frag", inputs({0}), {0}},
    };
    for (const CCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A name missing from the table already fails inside the lookup, which matters for cases
        // whose expected bindings are empty.
        const CModuleInterface m = interfaceOf(c.name);
        EXPECT_EQ(m.bindings, c.bindings);
        EXPECT_EQ(m.outputLocations, c.outputs);
    }
}
