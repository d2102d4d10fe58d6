// GPU listing, ranking and choice, and the logical device.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "vulkantestsupport.h"

using namespace TulnOrvo;
using VornTest::catchError;
using VornTest::CScopedEnv;

namespace {

// Fills only what ranking and log lines need. The other fields keep their defaults, so these
// candidates exercise comparison and choice without asking a driver.
CVulkanDeviceCandidate candidate(const char* name, uint32_t type, uint64_t bytes) {
    CVulkanDeviceCandidate c;
    c.name = name;
    c.deviceType = type;
    c.deviceLocalBytes = bytes;
    return c;
}

constexpr uint32_t kIntegrated = VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU;
constexpr uint32_t kDiscrete = VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU;
constexpr uint32_t kVirtual = VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU;
constexpr uint32_t kCpu = VK_PHYSICAL_DEVICE_TYPE_CPU;
// 64 bits wide on purpose: the ranking cases go up to 64 * kGiB, which is 2^36 and would not fit
// in 32 bits.
constexpr uint64_t kGiB = 1ull << 30;

// What the driver says about the one device of the test machine.
struct CDeviceFacts {
    std::string name;
    uint32_t vendorId;
    uint64_t deviceLocalBytes;
    uint32_t maxImageDimension2D;
};

// Asks the driver directly through the instance's function pointers, so the expected values do not
// come from the listing code under test. Tests that hook such a pointer call this first; otherwise
// the facts would contain the altered answers.
CDeviceFacts deviceFacts(const CVulkanInstance& instance) {
    // Capacity on the way in, number written on the way out. With 1, at most the first device is
    // fetched, which is enough for a machine that has one.
    uint32_t count = 1;
    VkPhysicalDevice handle = VK_NULL_HANDLE;
    instance.enumeratePhysicalDevices(instance.instance, &count, &handle);
    VkPhysicalDeviceProperties properties{};
    instance.getPhysicalDeviceProperties(handle, &properties);
    VkPhysicalDeviceMemoryProperties memory{};
    instance.getPhysicalDeviceMemoryProperties(handle, &memory);
    // Sums every heap flagged device local, not just the largest: heaps of 8 GiB and 256 MiB would
    // give 8448 MiB. Heaps without the flag do not count.
    uint64_t bytes = 0;
    for (uint32_t i = 0; i < memory.memoryHeapCount; ++i)
        if (memory.memoryHeaps[i].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT) bytes += memory.memoryHeaps[i].size;
    return {properties.deviceName, properties.vendorID, bytes, properties.limits.maxImageDimension2D};
}

// The search resumes behind the inserted text, so a replacement that itself contains the pattern
// is not replaced again: with "a@b" for "@" it goes on three characters later. The pattern must
// not be empty, because an empty one matches everywhere and the loop would not end.
std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
    return s;
}

}  // namespace

// Makes a device under each combination of switches and compares error, log text and resulting
// record. It expects a machine whose single device reports the CPU type, so index 0 is the one
// valid index and 1 is already out of range.
TEST(VulkanDeviceChoice, EnvironmentCases) {
    const CVulkanInstance& instance = VornTest::gpu().instance;
    const CDeviceFacts facts = deviceFacts(instance);
    // The name takes the place of '@' in the expected logs, so going on without one would only
    // produce misleading mismatches.
    ASSERT_FALSE(facts.name.empty());

    // What listing prints for a usable device. The line about the choice follows only if a choice
    // is made, which is why the case with requested index 1 expects this text and nothing after
    // it.
    const std::string found = "  Found GPU @\n    Type: CPU\n    Device local memory: " +
                              std::to_string(facts.deviceLocalBytes) + "\n";
    // A request of -1 leaves the choice to the ranking, and code 0 means no error. An override is
    // read as a leading number: " 0x" gives 0 and beats the request for 2, "abc" gives 0 as well,
    // while " 1x" gives 1, one past the only device. The error text tells which of the two sources
    // held the bad index.
    const struct Case {
        const char* label;
        const char* allow;     // ORVO_ALLOW_VULKAN_CPU_DEVICES, null: unset
        const char* override;  // ORVO_OVERRIDE_VULKAN_DEVICE
        bool log;              // ORVO_LOG_VULKAN_DEVICES set
        int32_t requested;
        int code;
        const char* parameter;
        std::string logged;  // '@' stands for the device name
    } cases[] = {
        {"cpu devices not allowed", nullptr, nullptr, true, -1, 134, "", "  Found GPU @\n    Ignoring GPU @\n"},
        {"allowed by an empty value", "", nullptr, false, -1, 0, "", ""},
        {"automatic", "1", nullptr, true, -1, 0, "", found + "Chose GPU: @\n"},
        {"requested index", "1", nullptr, true, 0, 0, "", found + "Chose GPU (via explicit choice): @\n"},
        {"requested index too large", "1", nullptr, true, 1, 110, "Vulkan device index out of range", found},
        {"override by index", "1", "0", true, -1, 0, "", found + "Chose GPU (via explicit choice): @\n"},
        {"override wins over the request", "1", "0", false, 3, 0, "", ""},
        {"override too large", "1", "1", false, -1, 110, "ORVO_OVERRIDE_VULKAN_DEVICE out of range", ""},
        {"override negative", "1", "-1", false, 0, 110, "ORVO_OVERRIDE_VULKAN_DEVICE out of range", ""},
        {"override of letters reads 0", "1", "abc", false, -1, 0, "", ""},
        {"override read up to a letter", "1", " 0x", false, 2, 0, "", ""},
        {"override with space, digit, letter", "1", " 1x", false, -1, 110,
         "ORVO_OVERRIDE_VULKAN_DEVICE out of range", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // All three variables are set or unset for every case, so neither the previous case nor
        // the environment the tests were started in can decide the outcome.
        CScopedEnv allow("ORVO_ALLOW_VULKAN_CPU_DEVICES", c.allow);
        CScopedEnv override("ORVO_OVERRIDE_VULKAN_DEVICE", c.override);
        CScopedEnv log("ORVO_LOG_VULKAN_DEVICES", c.log ? "1" : nullptr);
        CVulkanDevice device;
        // The capture ends before the first expectation, because gtest reports failures on stdout
        // too and they would be swallowed. catchError keeps a thrown error from skipping the end
        // of the capture.
        testing::internal::CaptureStdout();
        auto caught = catchError([&] { createVulkanDevice(instance, device, c.requested); });
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(caught.code, c.code);
        EXPECT_EQ(caught.parameter, c.parameter);
        // An exact comparison: cases without the log switch must print nothing at all, even when
        // they fail.
        EXPECT_EQ(out, replaceAll(c.logged, "@", facts.name));
        // A successful call has to fill the whole record: handles, the values copied from the
        // driver and the function table, for which waitForFences serves as the sample.
        if (c.code == 0) {
            EXPECT_NE(device.device, VK_NULL_HANDLE);
            EXPECT_NE(device.graphicsQueue.queue, VK_NULL_HANDLE);
            EXPECT_NE(device.pipelineCache, VK_NULL_HANDLE);
            EXPECT_EQ(device.deviceLocalBytes, facts.deviceLocalBytes);
            EXPECT_EQ(device.maxImageDimension2D, facts.maxImageDimension2D);
            EXPECT_NE(device.functions.waitForFences, nullptr);
        }
        // Also runs after a failed creation, so destroying has to accept a record that never got a
        // device. Either way the handles and the function table must end up null.
        destroyVulkanDevice(device);
        EXPECT_EQ(device.device, VK_NULL_HANDLE);
        EXPECT_EQ(device.physicalDevice, VK_NULL_HANDLE);
        EXPECT_EQ(device.functions.waitForFences, nullptr);
    }
}

// Type decides before memory: a discrete device with 1 byte goes before an integrated one with 64
// GiB. Memory counts only between devices of the same type, where more goes first.
TEST(VulkanDeviceChoice, RankingOrder) {
    const struct {
        CVulkanDeviceCandidate a, b;
        // Expected results of comparing (a, b) and (b, a). Both false means a tie, as for the two
        // 4 GiB devices; both true would be no valid order for sorting.
        bool aFirst, bFirst;
    } cases[] = {
        {candidate("d8", kDiscrete, 8 * kGiB), candidate("d4", kDiscrete, 4 * kGiB), true, false},
        {candidate("d4", kDiscrete, 4 * kGiB), candidate("d4'", kDiscrete, 4 * kGiB), false, false},
        {candidate("d", kDiscrete, 1), candidate("i", kIntegrated, 64 * kGiB), true, false},
        {candidate("i", kIntegrated, 1), candidate("v", kVirtual, 64 * kGiB), true, false},
        {candidate("i", kIntegrated, 1), candidate("c", kCpu, 64 * kGiB), true, false},
        {candidate("c", kCpu, 1), candidate("d", kDiscrete, 1), false, true},
        {candidate("c8", kCpu, 8), candidate("c9", kCpu, 9), false, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(compareVulkanDevices(c.a, c.b), c.aFirst) << c.a.name << " / " << c.b.name;
        EXPECT_EQ(compareVulkanDevices(c.b, c.a), c.bFirst) << c.b.name << " / " << c.a.name;
    }
    // A virtual and a CPU device have no rank relative to each other. The comparison reports an
    // internal error instead of returning an arbitrary order.
    auto mixed = catchError([] { compareVulkanDevices(candidate("v", kVirtual, 1), candidate("c", kCpu, 1)); });
    EXPECT_EQ(mixed.code, 99);
    EXPECT_EQ(mixed.parameter, "Internal Error: GPU sorting logic issue");
}

// The three devices are listed from worst to best, so the two ways of choosing give different
// answers: -1 takes "d8" from the end, while index 0 takes "integrated", which ranks last.
TEST(VulkanDeviceChoice, AutomaticChoiceRanksButIndicesUseTheListOrder) {
    // An override would win over the indices passed below, so it has to be unset.
    CScopedEnv override("ORVO_OVERRIDE_VULKAN_DEVICE", nullptr);
    // Each call gets a fresh list, since an automatic choice ranks the list it is given in place
    // and later indices would then count in another order.
    auto list = [] {
        return std::vector<CVulkanDeviceCandidate>{candidate("integrated", kIntegrated, 16 * kGiB),
                                                   candidate("d4", kDiscrete, 4 * kGiB),
                                                   candidate("d8", kDiscrete, 8 * kGiB)};
    };
    auto l1 = list();
    EXPECT_EQ(chooseVulkanDevice(l1, -1, false).name, "d8");
    auto l2 = list();
    EXPECT_EQ(chooseVulkanDevice(l2, 1, false).name, "d4");
    auto l3 = list();
    EXPECT_EQ(chooseVulkanDevice(l3, 0, false).name, "integrated");
    std::vector<CVulkanDeviceCandidate> none;
    // An empty list gives the same code as a machine on which every device was ignored.
    EXPECT_EQ(catchError([&] { chooseVulkanDevice(none, -1, false); }).code, 134);
}

// Two devices tie for first place and a smaller one must never be drawn. If both twins are equally
// likely, 64 draws miss one of them with a chance of 2^-63, so a failure points to the choice and
// not to bad luck. The loop ends as soon as two names have been seen.
TEST(VulkanDeviceChoice, EqualDevicesAreChosenAtRandom) {
    CScopedEnv override("ORVO_OVERRIDE_VULKAN_DEVICE", nullptr);
    std::set<std::string> chosen;
    for (int i = 0; i < 64 && chosen.size() < 2; ++i) {
        // Built anew in each round because the choice reorders it; the position check below reads
        // the ranked order from l[0].
        std::vector<CVulkanDeviceCandidate> l{candidate("small", kDiscrete, 2 * kGiB),
                                              candidate("twinA", kDiscrete, 8 * kGiB),
                                              candidate("twinB", kDiscrete, 8 * kGiB)};
        testing::internal::CaptureStdout();
        const std::string name = chooseVulkanDevice(l, -1, true).name.c_str();
        const std::string out = testing::internal::GetCapturedStdout();
        chosen.insert(name);
        // The drawn position is that in the ranked list.
        const unsigned drawn = l[0].name == name.c_str() ? 0u : 1u;
        EXPECT_EQ(out, "Multiple similar devices found. Chose GPU " + name + " at random (" + std::to_string(drawn) +
                           ").\n");
    }
    EXPECT_EQ(chosen, (std::set<std::string>{"twinA", "twinB"}));
}

// Needs CPU devices to be allowed by the surrounding environment: the test does not set that
// switch, and an ignored CPU device would leave the list empty.
TEST(VulkanDeviceChoice, PublicListingMatchesTheDriver) {
    const CVulkanInstance& instance = VornTest::gpu().instance;
    const CDeviceFacts facts = deviceFacts(instance);
    testing::internal::CaptureStdout();
    CScopedEnv log("ORVO_LOG_VULKAN_DEVICES", "1");
    // The log switch is on, yet the public listing has to stay silent; only the internal listing
    // and the creation of a device write to stdout.
    KPL::CKPLVector<CVornGpuDeviceInfo, 1> list = makeGpuDeviceInfoList(instance);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // never logged
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].name, facts.name.c_str());
    EXPECT_EQ(list[0].vendorId, facts.vendorId);
    EXPECT_FALSE(list[0].isDiscrete);
    EXPECT_EQ(list[0].deviceLocalMemory, facts.deviceLocalBytes);
}

TEST(VulkanDeviceChoice, IncompleteEnumerationIsAnError) {
    // A copy, because the hook replaces a function pointer in the record it is given and the
    // shared instance must keep the driver's own.
    CVulkanInstance instance = VornTest::gpu().instance;
    VornTest::InstanceHook<&CVulkanInstance::enumeratePhysicalDevices> enumerate(instance);
    // Enumeration takes two calls. The first, with a null array, only asks for the count and
    // passes through unchanged; the second fills the array and then claims there was more.
    enumerate.handle([&](VkInstance i, uint32_t* count, VkPhysicalDevice* devices) {
        VkResult r = enumerate.real()(i, count, devices);
        return devices ? VK_INCOMPLETE : r;
    });
    auto c = catchError([&] { listVulkanDevices(instance, false); });
    // VK_INCOMPLETE is a positive value, so a check for negative results alone would let it pass
    // as success.
    EXPECT_EQ(c.code, 99);
    EXPECT_EQ(c.parameter, "Internal Vulkan Renderer Error: INCOMPLETE");
}

// The device type alone decides: each usable type with its log line, CPU
// devices only with the switch, "other" and unknown types ignored; the public
// listing marks only discrete devices.
TEST(VulkanDeviceChoice, DeviceTypesListedOrIgnored) {
    CVulkanInstance instance = VornTest::gpu().instance;
    // Taken before the hook is in place, so name and memory size are the driver's.
    const CDeviceFacts facts = deviceFacts(instance);
    // The CPU type appears twice, with the switch on and off, to show that the switch matters for
    // it. The first and last rows have the switch on and are still ignored.
    const struct {
        uint32_t type;
        bool allowCpu;
        const char* typeLine;  // null: ignored
    } cases[] = {
        {VK_PHYSICAL_DEVICE_TYPE_OTHER, true, nullptr},
        {kIntegrated, false, "    Type: Integrated\n"},
        {kDiscrete, false, "    Type: Discrete\n"},
        {kVirtual, false, "    Type: Virtual\n"},
        {kCpu, true, "    Type: CPU\n"},
        {kCpu, false, nullptr},
        {7, true, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + (c.allowCpu ? " cpu allowed" : ""));
        VornTest::InstanceHook<&CVulkanInstance::getPhysicalDeviceProperties> properties(instance);
        // The driver fills the structure first and only the type is overwritten, so name, limits
        // and memory still agree with the facts.
        properties.handle([&](VkPhysicalDevice d, VkPhysicalDeviceProperties* p) {
            properties.real()(d, p);
            p->deviceType = VkPhysicalDeviceType(c.type);
        });
        CScopedEnv allow("ORVO_ALLOW_VULKAN_CPU_DEVICES", c.allowCpu ? "1" : nullptr);
        testing::internal::CaptureStdout();
        const std::vector<CVulkanDeviceCandidate> listed = listVulkanDevices(instance, true);
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string found = "  Found GPU " + facts.name + "\n";
        // An ignored type is logged without a type or memory line, and the public listing leaves
        // it out as well.
        if (!c.typeLine) {
            EXPECT_TRUE(listed.empty());
            EXPECT_EQ(out, found + "    Ignoring GPU " + facts.name + "\n");
            EXPECT_EQ(makeGpuDeviceInfoList(instance).size(), 0u);
            continue;
        }
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_EQ(listed[0].deviceType, c.type);
        EXPECT_EQ(out, found + c.typeLine + "    Device local memory: " + std::to_string(facts.deviceLocalBytes) + "\n");
        const KPL::CKPLVector<CVornGpuDeviceInfo, 1> list = makeGpuDeviceInfoList(instance);
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].isDiscrete, c.type == kDiscrete);
    }
}

// A device of a usable type is still dropped if one limit is too small. Each case lowers a single
// limit, for example maxFragmentOutputAttachments to 6 where 7 are needed, and expects the log to
// name that limit with both numbers.
TEST(VulkanDeviceChoice, DevicesLackingTheRenderersLimitsArePassedOver) {
    CVulkanInstance instance = VornTest::gpu().instance;
    const CDeviceFacts facts = deviceFacts(instance);
    const struct {
        const char* limit;
        void (*lower)(VkPhysicalDeviceLimits&);
        // The first number repeats what the lambda writes and the second is the renderer's
        // minimum; both appear in the expected log line, so they must be changed together with the
        // code they mirror.
        uint32_t value, needs;
    } cases[] = {
        {"maxColorAttachments", [](VkPhysicalDeviceLimits& l) { l.maxColorAttachments = 4; }, 4, 7},
        {"maxFragmentOutputAttachments", [](VkPhysicalDeviceLimits& l) { l.maxFragmentOutputAttachments = 6; }, 6, 7},
        {"maxPerStageDescriptorInputAttachments",
         [](VkPhysicalDeviceLimits& l) { l.maxPerStageDescriptorInputAttachments = 4; }, 4, 7},
        {"maxPushConstantsSize", [](VkPhysicalDeviceLimits& l) { l.maxPushConstantsSize = 64; }, 64, 96},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit);
        // One hook per case: the limit lowered before must be back at the driver's value, or the
        // log would name more than one.
        VornTest::InstanceHook<&CVulkanInstance::getPhysicalDeviceProperties> properties(instance);
        properties.handle([&](VkPhysicalDevice d, VkPhysicalDeviceProperties* p) {
            properties.real()(d, p);
            c.lower(p->limits);
        });
        CScopedEnv log("ORVO_LOG_VULKAN_DEVICES", "1");
        CVulkanDevice device;
        testing::internal::CaptureStdout();
        const int code = catchError([&] { createVulkanDevice(instance, device, -1); }).code;
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(code, 134);
        // The order of the lines shows the order of the checks: the type is accepted, then the
        // limit fails, and the memory line is never reached.
        EXPECT_EQ(out, "  Found GPU " + facts.name + "\n    Type: CPU\n    Limit " + c.limit + " is " +
                           std::to_string(c.value) + ", needs " + std::to_string(c.needs) + "\n    Ignoring GPU " +
                           facts.name + "\n");
    }
}

TEST(VulkanDeviceChoice, DevicesWithoutIndependentBlendArePassedOver) {
    // Pipelines whose attachments have different write masks need it.
    CVulkanInstance instance = VornTest::gpu().instance;
    const CDeviceFacts facts = deviceFacts(instance);
    VornTest::InstanceHook<&CVulkanInstance::getPhysicalDeviceFeatures> features(instance);
    // Only this feature is taken away; the rest of the driver's answer stays.
    features.handle([&](VkPhysicalDevice d, VkPhysicalDeviceFeatures* f) {
        features.real()(d, f);
        f->independentBlend = VK_FALSE;
    });
    // A driver refuses features a device does not have.
    VornTest::InstanceHook<&CVulkanInstance::createDevice> create(instance);
    // Plays the strict driver: if the missing feature were requested anyway, creation would fail
    // with a different error than the one expected below.
    create.handle([&](VkPhysicalDevice d, const VkDeviceCreateInfo* info, const VkAllocationCallbacks* a,
                      VkDevice* out) {
        if (info->pEnabledFeatures && info->pEnabledFeatures->independentBlend) return VK_ERROR_FEATURE_NOT_PRESENT;
        return create.real()(d, info, a, out);
    });
    CScopedEnv log("ORVO_LOG_VULKAN_DEVICES", "1");
    // An explicit index does not get around the check. Ignored devices are not in the list the
    // index refers to, so 0 finds an empty list and fails with 134, just like the automatic
    // choice.
    for (int32_t requested : {-1, 0}) {
        SCOPED_TRACE(requested);
        CVulkanDevice device;
        testing::internal::CaptureStdout();
        const int code = catchError([&] { createVulkanDevice(instance, device, requested); }).code;
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(code, 134);
        EXPECT_EQ(out, "  Found GPU " + facts.name + "\n    Type: CPU\n    Feature independentBlend is not supported\n"
                       "    Ignoring GPU " + facts.name + "\n");
        // The device has to be rejected while listing, before creation is even attempted.
        EXPECT_EQ(create.calls(), 0);
    }
    EXPECT_EQ(makeGpuDeviceInfoList(instance).size(), 0u);
}

namespace {

// Vulkan entry points are plain function pointers with no room for a context, so the replacement
// functions below keep their state in globals.
int g_destroyDeviceCalls = 0;
// Set by the hook on getDeviceProcAddr when it hands out a replacement, hence before the
// replacement can be called.
PFN_vkDestroyDevice g_realDestroyDevice = nullptr;
void VKAPI_PTR countingDestroyDevice(VkDevice device, const VkAllocationCallbacks* allocator) {
    ++g_destroyDeviceCalls;
    g_realDestroyDevice(device, allocator);
}

}  // namespace

// Hides one device function at a time from the loader. By then the logical device exists, so the
// failure has to destroy it, using a destroy function that must be found even though another one
// is missing.
TEST(VulkanDevice, MissingDeviceFunctionDestroysTheNewDevice) {
    CVulkanInstance instance = VornTest::gpu().instance;
    VornTest::InstanceHook<&CVulkanInstance::getDeviceProcAddr> getProc(instance);
    for (const char* hidden :
         {"vkAllocateCommandBuffers", "vkFlushMappedMemoryRanges", "vkInvalidateMappedMemoryRanges", "vkWaitForFences"}) {
        SCOPED_TRACE(hidden);
        // The return type is spelled out because the branches return nullptr and function
        // pointers, from which no common type would be deduced.
        getProc.handle([&](VkDevice d, const char* name) -> PFN_vkVoidFunction {
            if (std::strcmp(name, hidden) == 0) return nullptr;
            if (std::strcmp(name, "vkDestroyDevice") == 0) {
                g_realDestroyDevice = reinterpret_cast<PFN_vkDestroyDevice>(getProc.real()(d, name));
                return reinterpret_cast<PFN_vkVoidFunction>(countingDestroyDevice);
            }
            return getProc.real()(d, name);
        });
        // Counted anew for each hidden function: exactly one call is right, as none would leak the
        // device and two would destroy it twice.
        g_destroyDeviceCalls = 0;
        CVulkanDevice device;
        auto c = catchError([&] { createVulkanDevice(instance, device, -1); });
        EXPECT_EQ(c.code, 99);
        EXPECT_EQ(c.parameter, "Internal Error: Failed to get pointer to Vulkan function");
        EXPECT_EQ(g_destroyDeviceCalls, 1);
        EXPECT_EQ(device.device, VK_NULL_HANDLE);
        EXPECT_EQ(device.physicalDevice, VK_NULL_HANDLE);
    }
}

namespace {

// What the device's pipeline cache and the device itself saw, in call order.
std::vector<std::string> g_deviceCalls;
// What the replacement below returns. Any value but VK_SUCCESS is returned without calling the
// driver, so no cache exists afterwards.
VkResult g_pipelineCacheResult = VK_SUCCESS;
PFN_vkCreatePipelineCache g_realCreatePipelineCache = nullptr;
PFN_vkDestroyPipelineCache g_realDestroyPipelineCache = nullptr;
VkResult VKAPI_PTR loggedCreatePipelineCache(VkDevice device, const VkPipelineCacheCreateInfo* info,
                                             const VkAllocationCallbacks* allocator, VkPipelineCache* cache) {
    // Recorded before the result is decided, so a refused attempt shows up in the call list too.
    g_deviceCalls.push_back("create cache flags " + std::to_string(info->flags) + " data " +
                            std::to_string(info->initialDataSize));
    if (g_pipelineCacheResult != VK_SUCCESS) return g_pipelineCacheResult;
    return g_realCreatePipelineCache(device, info, allocator, cache);
}
void VKAPI_PTR loggedDestroyPipelineCache(VkDevice device, VkPipelineCache cache,
                                          const VkAllocationCallbacks* allocator) {
    g_deviceCalls.push_back("destroy cache");
    g_realDestroyPipelineCache(device, cache, allocator);
}
// Shares g_realDestroyDevice with the counting version above; each test's hook sets it again
// before its device can be destroyed.
void VKAPI_PTR loggedDestroyDevice(VkDevice device, const VkAllocationCallbacks* allocator) {
    g_deviceCalls.push_back("destroy device");
    g_realDestroyDevice(device, allocator);
}

}  // namespace

TEST(VulkanDevice, PipelineCacheIsMadeEmptyAndGoesBeforeTheDevice) {
    CVulkanInstance instance = VornTest::gpu().instance;
    VornTest::InstanceHook<&CVulkanInstance::getDeviceProcAddr> getProc(instance);
    // Swaps in the three logging functions and passes every other name through. The driver's
    // pointer is stored at each lookup, since it belongs to the device being made.
    getProc.handle([&](VkDevice d, const char* name) -> PFN_vkVoidFunction {
        const PFN_vkVoidFunction real = getProc.real()(d, name);
        if (std::strcmp(name, "vkCreatePipelineCache") == 0) {
            g_realCreatePipelineCache = reinterpret_cast<PFN_vkCreatePipelineCache>(real);
            return reinterpret_cast<PFN_vkVoidFunction>(loggedCreatePipelineCache);
        }
        if (std::strcmp(name, "vkDestroyPipelineCache") == 0) {
            g_realDestroyPipelineCache = reinterpret_cast<PFN_vkDestroyPipelineCache>(real);
            return reinterpret_cast<PFN_vkVoidFunction>(loggedDestroyPipelineCache);
        }
        if (std::strcmp(name, "vkDestroyDevice") == 0) {
            g_realDestroyDevice = reinterpret_cast<PFN_vkDestroyDevice>(real);
            return reinterpret_cast<PFN_vkVoidFunction>(loggedDestroyDevice);
        }
        return real;
    });

    // Made with flags 0 and no data; destroyed before the device, and the record emptied.
    g_deviceCalls.clear();
    g_pipelineCacheResult = VK_SUCCESS;
    {
        CVulkanDevice device;
        createVulkanDevice(instance, device, -1);
        EXPECT_NE(device.pipelineCache, VK_NULL_HANDLE);
        EXPECT_NE(device.deviceLocalBytes, 0u);
        // Every field checked below has to be reset, including the plain values, so that a
        // destroyed record looks like one never used.
        destroyVulkanDevice(device);
        EXPECT_EQ(device.device, VK_NULL_HANDLE);
        EXPECT_EQ(device.physicalDevice, VK_NULL_HANDLE);
        EXPECT_EQ(device.graphicsQueue.queue, VK_NULL_HANDLE);
        EXPECT_EQ(device.pipelineCache, VK_NULL_HANDLE);
        EXPECT_EQ(device.deviceLocalBytes, 0u);
        EXPECT_FALSE(device.repushConstantsOnPipelineChange);
        destroyVulkanDevice(device);  // an empty record is left alone
    }
    // Three entries although destroy was called twice: the second call found an empty record and
    // did not reach the driver. The cache goes first because objects made from a device must be
    // destroyed before it.
    EXPECT_EQ(g_deviceCalls,
              (std::vector<std::string>{"create cache flags 0 data 0", "destroy cache", "destroy device"}));

    // A cache the driver refuses: error 99 naming the result, and the new device destroyed.
    g_deviceCalls.clear();
    g_pipelineCacheResult = VK_ERROR_OUT_OF_DEVICE_MEMORY;
    CVulkanDevice device;
    auto c = catchError([&] { createVulkanDevice(instance, device, -1); });
    // Back to success right after the call, so that no later use of the replacement is refused by
    // accident.
    g_pipelineCacheResult = VK_SUCCESS;
    EXPECT_EQ(c.code, 99);
    EXPECT_EQ(c.parameter, "Internal Vulkan Renderer Error: ERROR_OUT_OF_DEVICE_MEMORY");
    // No "destroy cache" here, as none was made; only the device has to be cleaned up.
    EXPECT_EQ(g_deviceCalls, (std::vector<std::string>{"create cache flags 0 data 0", "destroy device"}));
    EXPECT_EQ(device.device, VK_NULL_HANDLE);
    EXPECT_EQ(device.physicalDevice, VK_NULL_HANDLE);
}

// Feigns queue families and inspects the creation request without making a device. Graphics goes
// to a family with the graphics bit, transfer to the lowest other family that has the transfer bit
// but not graphics. With {G | T | C, T | C, T} that is family 1, although family 2 does nothing
// but transfer.
TEST(VulkanDevice, QueueFamiliesAndFeaturesAsked) {
    CVulkanInstance instance = VornTest::gpu().instance;
    constexpr VkQueueFlags G = VK_QUEUE_GRAPHICS_BIT, T = VK_QUEUE_TRANSFER_BIT, C = VK_QUEUE_COMPUTE_BIT;
    const struct {
        const char* label;
        std::vector<VkQueueFlags> families;
        // The order matters: with {T | C, G | T} the graphics family 1 is asked for first and
        // family 0 second. A single entry means no separate transfer queue, as for {G | C, C},
        // where the second family lacks the transfer bit.
        std::vector<uint32_t> queues;  // families of the queue entries: graphics, then transfer
    } cases[] = {
        {"one family", {G | T | C}, {0}},
        {"dedicated transfer family", {G | T | C, G | T | C, T}, {0, 2}},
        {"lowest family without graphics", {G | T | C, T | C, T}, {0, 1}},
        {"transfer before graphics", {T | C, G | T}, {1, 0}},
        {"no other transfer family", {C, G | T}, {1}},
        {"compute-only other family", {G | C, C}, {0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        VornTest::InstanceHook<&CVulkanInstance::getPhysicalDeviceQueueFamilyProperties> families(instance);
        // Serves both forms of the call. With a null array it only reports the number of families;
        // with an array it writes no more entries than the caller has room for, reading the
        // capacity before overwriting it.
        families.handle([&](VkPhysicalDevice, uint32_t* count, VkQueueFamilyProperties* out) {
            if (out)
                for (size_t i = 0; i < c.families.size() && i < *count; ++i) out[i] = {c.families[i], 1, 0, {1, 1, 1}};
            *count = uint32_t(c.families.size());
        });
        std::vector<uint32_t> asked;
        bool onlyIndependentBlend = false;
        VornTest::InstanceHook<&CVulkanInstance::createDevice> create(instance);
        // Records what was asked and then refuses, so the driver never sees family indices it does
        // not have. The error text expected below proves that creation got this far.
        create.handle([&](VkPhysicalDevice, const VkDeviceCreateInfo* info, const VkAllocationCallbacks*, VkDevice*) {
            for (uint32_t i = 0; i < info->queueCreateInfoCount; ++i) {
                asked.push_back(info->pQueueCreateInfos[i].queueFamilyIndex);
                EXPECT_EQ(info->pQueueCreateInfos[i].queueCount, 1u);
                EXPECT_EQ(info->pQueueCreateInfos[i].pQueuePriorities[0], 0.0f);
            }
            // The structure consists of VkBool32 members only, so comparing its bytes is exact:
            // any further feature switched on would make the comparison fail.
            VkPhysicalDeviceFeatures expected{};
            expected.independentBlend = VK_TRUE;
            onlyIndependentBlend = info->pEnabledFeatures &&
                                   std::memcmp(info->pEnabledFeatures, &expected, sizeof expected) == 0 &&
                                   info->enabledLayerCount == 0 && info->enabledExtensionCount == 0;
            return VK_ERROR_INITIALIZATION_FAILED;
        });
        CVulkanDevice device;
        auto caught = catchError([&] { createVulkanDevice(instance, device, -1); });
        EXPECT_EQ(caught.parameter, "Internal Vulkan Renderer Error: ERROR_INITIALIZATION_FAILED");
        EXPECT_EQ(asked, c.queues);
        EXPECT_TRUE(onlyIndependentBlend);
        EXPECT_EQ(device.physicalDevice, VK_NULL_HANDLE);
    }

    // The single family can do everything but graphics. The device still passes the listing, so
    // the error is the internal one about the queue and not 134.
    VornTest::InstanceHook<&CVulkanInstance::getPhysicalDeviceQueueFamilyProperties> families(instance);
    families.handle([&](VkPhysicalDevice, uint32_t* count, VkQueueFamilyProperties* out) {
        if (out && *count) out[0] = {T | C, 1, 0, {1, 1, 1}};
        *count = 1;
    });
    CVulkanDevice device;
    auto none = catchError([&] { createVulkanDevice(instance, device, -1); });
    EXPECT_EQ(none.code, 99);
    EXPECT_EQ(none.parameter, "Internal Error: The chosen Vulkan device has no graphics queue");
}

// Real devices are made with an altered vendor id. The first three ids must switch the flag on and
// the last two must leave it off, which shows that it depends on the id alone.
TEST(VulkanDevice, VendorQuirkAndTheDeviceOfThisMachine) {
    CVulkanInstance instance = VornTest::gpu().instance;
    for (uint32_t vendor : {0x8086u, 5u, 6u, 0x10DEu, 0x1002u}) {
        VornTest::InstanceHook<&CVulkanInstance::getPhysicalDeviceProperties> properties(instance);
        properties.handle([&](VkPhysicalDevice d, VkPhysicalDeviceProperties* p) {
            properties.real()(d, p);
            p->vendorID = vendor;
        });
        CVulkanDevice device;
        createVulkanDevice(instance, device, -1);
        EXPECT_EQ(device.repushConstantsOnPipelineChange, vendor == 0x8086u || vendor == 5u || vendor == 6u) << vendor;
        destroyVulkanDevice(device);
    }
    // The CPU device has one queue family: no separate transfer queue.
    const CVulkanDevice& shared = VornTest::device();
    // With no second family to take a transfer queue from, its handle stays null, and
    // hasTransferQueue must say so.
    EXPECT_FALSE(shared.hasTransferQueue());
    EXPECT_EQ(shared.transferQueue.queue, VK_NULL_HANDLE);
    // An instance record that was never filled is refused as a bad argument.
    EXPECT_EQ(catchError([] {
                  CVulkanInstance none;
                  CVulkanDevice device;
                  createVulkanDevice(none, device, -1);
              }).code,
              16);
}
