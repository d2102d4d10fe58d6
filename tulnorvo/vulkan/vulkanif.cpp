// Vulkan results and errors, the loader, the instance, the GPU listing and
// choice, and the logical device.
#include "vulkanif.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <type_traits>

#include "kplerror.h"

namespace TulnOrvo {

// --- Results and errors ------------------------------------------------------

KPL::KPLSysString vulkanResultName(int32_t result) {
    // The fallback stands for every value without a case below, VK_SUCCESS and codes of newer
    // extensions included, so a result the switch does not know still gives a printable name. The
    // names leave out the VK_ prefix.
    const char* name = "UNKNOWN_ERROR";
    switch (result) {
        case VK_NOT_READY: name = "NOT_READY"; break;
        case VK_TIMEOUT: name = "TIMEOUT"; break;
        case VK_EVENT_SET: name = "EVENT_SET"; break;
        case VK_EVENT_RESET: name = "EVENT_RESET"; break;
        case VK_INCOMPLETE: name = "INCOMPLETE"; break;
        case VK_ERROR_OUT_OF_HOST_MEMORY: name = "ERROR_OUT_OF_HOST_MEMORY"; break;
        case VK_ERROR_OUT_OF_DEVICE_MEMORY: name = "ERROR_OUT_OF_DEVICE_MEMORY"; break;
        case VK_ERROR_INITIALIZATION_FAILED: name = "ERROR_INITIALIZATION_FAILED"; break;
        case VK_ERROR_DEVICE_LOST: name = "ERROR_DEVICE_LOST"; break;
        case VK_ERROR_MEMORY_MAP_FAILED: name = "ERROR_MEMORY_MAP_FAILED"; break;
        case VK_ERROR_LAYER_NOT_PRESENT: name = "ERROR_LAYER_NOT_PRESENT"; break;
        case VK_ERROR_EXTENSION_NOT_PRESENT: name = "ERROR_EXTENSION_NOT_PRESENT"; break;
        case VK_ERROR_FEATURE_NOT_PRESENT: name = "ERROR_FEATURE_NOT_PRESENT"; break;
        case VK_ERROR_INCOMPATIBLE_DRIVER: name = "ERROR_INCOMPATIBLE_DRIVER"; break;
        case VK_ERROR_TOO_MANY_OBJECTS: name = "ERROR_TOO_MANY_OBJECTS"; break;
        case VK_ERROR_FORMAT_NOT_SUPPORTED: name = "ERROR_FORMAT_NOT_SUPPORTED"; break;
        case VK_ERROR_SURFACE_LOST_KHR: name = "ERROR_SURFACE_LOST_KHR"; break;
        case VK_ERROR_NATIVE_WINDOW_IN_USE_KHR: name = "ERROR_NATIVE_WINDOW_IN_USE_KHR"; break;
        case VK_SUBOPTIMAL_KHR: name = "SUBOPTIMAL_KHR"; break;
        case VK_ERROR_OUT_OF_DATE_KHR: name = "ERROR_OUT_OF_DATE_KHR"; break;
        case VK_ERROR_INCOMPATIBLE_DISPLAY_KHR: name = "ERROR_INCOMPATIBLE_DISPLAY_KHR"; break;
        case VK_ERROR_VALIDATION_FAILED_EXT: name = "ERROR_VALIDATION_FAILED_EXT"; break;
        case VK_ERROR_INVALID_SHADER_NV: name = "ERROR_INVALID_SHADER_NV"; break;
        default: break;
    }
    return KPL::KPLSysString(name);
}

// The result's name goes behind the fixed prefix into parameter 0 of a general error;
// VK_ERROR_DEVICE_LOST, for instance, ends in "ERROR_DEVICE_LOST". The number itself is not kept,
// so unlisted results cannot be told apart from the message.
void throwVulkanResultError(int32_t result, const char* place, int line) {
    KPL::CKPLError e(KPL::KPL_ERR_GENERAL, place, line);
    KPL::KPLSysString text(kVulkanResultErrorPrefix);
    text += vulkanResultName(result);
    e.setParameterUTF8(0, text);
    throw e;
}

// Carries free text in parameter 0 of a general error, the same slot throwVulkanResultError uses.
// It does not return, which lets functions with a result end on it.
void throwVornInternalError(std::string_view text, const char* place, int line) {
    KPL::CKPLError e(KPL::KPL_ERR_GENERAL, place, line);
    e.setParameterUTF8(0, text);
    throw e;
}

void throwVulkanFunctionMissing(const char* place, int line) {
    throwVornInternalError(kVulkanFunctionMissingText, place, line);
}

void throwVornBadArguments(const char* place, int line) { KPL::throwKPLError(KPL::KPL_ERR_BAD_ARGUMENTS, place, line); }

namespace {

// The format attribute makes the compiler check the arguments against the format string: format is
// parameter 1 and the variable arguments start at 2.
void logLine(const char* format, ...) __attribute__((format(printf, 1, 2)));
void logLine(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    // Flushing at once keeps the device log complete up to the last line even if a later driver
    // call ends the process.
    std::fflush(stdout);
}

}  // namespace

// --- Loader --------------------------------------------------------------------

CVulkanLoader createVulkanLoader() { return createVulkanLoader(kVulkanLoaderLibrary); }

// Opens the library, fetches the one entry point through which the others are found, and then
// hands the open library to a lifetime object. Until that object exists, a failure has to close
// the library by hand.
CVulkanLoader createVulkanLoader(const char* libraryName) {
    CVulkanLoader loader;
    loader.library = kplOpenLibrary(libraryName);
    if (!loader.library) {
        // A library that cannot be opened has its own error code, with the name tried as parameter
        // 0. A null name becomes an empty text here, since it could not be turned into a string.
        KPL::CKPLError e(KPL::KPL_ERR_VULKAN_LOADER, kVulkanIfPlace, __LINE__);
        e.setParameterUTF8(0, libraryName ? libraryName : "");
        throw e;
    }
    loader.getInstanceProcAddr =
        reinterpret_cast<PFN_vkGetInstanceProcAddr>(kplGetProcAddress(loader.library, "vkGetInstanceProcAddr"));
    if (!loader.getInstanceProcAddr) {
        // No lifetime owns the library yet, so throwing without this close would leave it loaded.
        kplCloseLibrary(loader.library);
        throwVulkanFunctionMissing();
    }
    // The lambda captures a copy of the handle and not the loader record, which is returned by
    // value and may be cleared long before the lifetime ends. The lifetime gets null as its second
    // argument because nothing has to outlive the library.
    const KPLLibrary library = loader.library;
    loader.lifetime = KPL::makeObject<CVulkanLifetime>([library] { closeVulkanLoaderLibrary(library); }, nullptr);
    return loader;
}

// Runs from the lifetime's destroy function, where no caller is left to handle an error, so a
// failed close is only reported as a warning.
void closeVulkanLoaderLibrary(KPLLibrary library) noexcept {
    if (kplCloseLibrary(library)) return;
    KPL::KPLSysString message("Failed to close ");
    message += kVulkanLoaderLibrary;
    message += "!";
    KPL::reportWarningMessage("TulnOrvo::destroyVulkanLoader", message.c_str());
}

void destroyVulkanLoader(CVulkanLoader& loader) noexcept {
    // The library is closed by the last holder of its lifetime.
    loader = CVulkanLoader();
}

// Runs the stored destroy function once, when the last holder lets go. An empty function means
// there is nothing to give back. An exception must not leave a destructor, as that would end the
// process, so it is swallowed here.
CVulkanLifetime::~CVulkanLifetime() {
    if (!m_destroy) return;
    try {
        m_destroy();
    } catch (...) {
    }
}

// --- Instance ------------------------------------------------------------------

CVulkanInstance createVulkanInstance(const CVulkanLoader& loader) {
    if (!loader.getInstanceProcAddr) throwVulkanFunctionMissing();
    CVulkanInstance instance;

    // Zero initialisation matters for this and the other Vulkan structures: it leaves pNext, flags
    // and unused counts null, which Vulkan reads as "nothing given". For the instance that means
    // no layers and no extensions.
    VkApplicationInfo app{};
    app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    app.pApplicationName = "Orvo Vulkan Renderer";
    app.applicationVersion = VK_MAKE_VERSION(1, 0, 0);
    app.pEngineName = "Orvo";
    app.engineVersion = VK_MAKE_VERSION(1, 0, 0);
    // Version 1.0 is enough, since the functions loaded for the instance and the device all belong
    // to the 1.0 core.
    app.apiVersion = VK_MAKE_VERSION(1, 0, 0);

    VkInstanceCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    info.pApplicationInfo = &app;

    // Vulkan allows vkCreateInstance to be looked up with a null instance, which is needed as none
    // exists yet. The other instance functions are looked up with the new handle.
    auto create = reinterpret_cast<PFN_vkCreateInstance>(loader.getInstanceProcAddr(VK_NULL_HANDLE, "vkCreateInstance"));
    checkVulkanResult(vkFn(create)(&info, nullptr, &instance.instance));
    try {
        loadVulkanInstanceFunctions(loader, instance);
    } catch (const KPL::IKPLError& e) {
        // Without its destroy function the instance cannot be given back.
        if (!KPL::isPanic(e) && instance.destroyInstance) instance.destroyInstance(instance.instance, nullptr);
        // The load error goes on to the caller after the instance has been given back; a panic is
        // passed on with nothing touched.
        throw;
    }
    // Handle and function are copied so that the lambda does not depend on the record, which
    // destroyVulkanInstance resets. The loader's lifetime is passed along because the destroy
    // function lies in the loader's library, which has to stay open until it has run.
    const VkInstance handle = instance.instance;
    const PFN_vkDestroyInstance destroy = instance.destroyInstance;
    instance.lifetime =
        KPL::makeObject<CVulkanLifetime>([handle, destroy] { destroy(handle, nullptr); }, loader.lifetime);
    return instance;
}

// Fills the instance's function table and throws at the first name the loader does not know, so
// after a normal return these fields are all set. After a throw the table may be partly filled.
void loadVulkanInstanceFunctions(const CVulkanLoader& loader, CVulkanInstance& instance) {
    if (!loader.getInstanceProcAddr) throwVulkanFunctionMissing();
    auto get = [&](const char* name) {
        PFN_vkVoidFunction f = loader.getInstanceProcAddr(instance.instance, name);
        if (!f) throwVulkanFunctionMissing();
        return f;
    };
    // Loaded first on purpose: if a later name is missing, createVulkanInstance can still destroy
    // the instance with it. Moving it down would leak the instance on such a failure.
    instance.destroyInstance = reinterpret_cast<PFN_vkDestroyInstance>(get("vkDestroyInstance"));
    instance.enumeratePhysicalDevices = reinterpret_cast<PFN_vkEnumeratePhysicalDevices>(get("vkEnumeratePhysicalDevices"));
    instance.getDeviceProcAddr = reinterpret_cast<PFN_vkGetDeviceProcAddr>(get("vkGetDeviceProcAddr"));
    instance.getPhysicalDeviceProperties =
        reinterpret_cast<PFN_vkGetPhysicalDeviceProperties>(get("vkGetPhysicalDeviceProperties"));
    instance.getPhysicalDeviceMemoryProperties =
        reinterpret_cast<PFN_vkGetPhysicalDeviceMemoryProperties>(get("vkGetPhysicalDeviceMemoryProperties"));
    instance.getPhysicalDeviceQueueFamilyProperties =
        reinterpret_cast<PFN_vkGetPhysicalDeviceQueueFamilyProperties>(get("vkGetPhysicalDeviceQueueFamilyProperties"));
    instance.createDevice = reinterpret_cast<PFN_vkCreateDevice>(get("vkCreateDevice"));
    instance.getPhysicalDeviceFeatures =
        reinterpret_cast<PFN_vkGetPhysicalDeviceFeatures>(get("vkGetPhysicalDeviceFeatures"));
}

// Gives up this record's share of the instance. With a lifetime, the instance itself goes only
// when the last holder, such as a device made on it, lets go; without one it is destroyed here.
// The record ends up empty either way, so a second call does nothing more.
void destroyVulkanInstance(CVulkanInstance& instance) {
    if (instance.instance) {
        // Function, handle and lifetime are taken out before the record is reset, because the
        // reset would wipe them while they are still needed below.
        PFN_vkDestroyInstance destroy = instance.destroyInstance;
        VkInstance handle = instance.instance;
        KPL::shared_ptr<CVulkanLifetime> lifetime = std::move(instance.lifetime);
        instance = CVulkanInstance();
        vkFn(destroy);
        // A record that was filled without createVulkanInstance has no lifetime and so no other
        // holders to wait for.
        if (!lifetime) {
            destroy(handle, nullptr);
            return;
        }
        // With the record's function, once the devices made on it have gone too.
        lifetime->setDestroy([handle, destroy] { destroy(handle, nullptr); });
    }
    instance = CVulkanInstance();
}

// --- GPU listing and choice ----------------------------------------------------

namespace {

// The reason a device cannot serve the renderer, or null.
const char* lackingLimit(const VkPhysicalDeviceLimits& limits, uint32_t& has, uint32_t& needs) {
    struct Check {
        const char* name;
        uint32_t value;
        uint32_t required;
    } const checks[] = {
        {"maxColorAttachments", limits.maxColorAttachments, kVornRequiredColourAttachments},
        {"maxFragmentOutputAttachments", limits.maxFragmentOutputAttachments, kVornRequiredColourAttachments},
        {"maxPerStageDescriptorInputAttachments", limits.maxPerStageDescriptorInputAttachments,
         kVornRequiredInputAttachments},
        {"maxDescriptorSetInputAttachments", limits.maxDescriptorSetInputAttachments, kVornRequiredInputAttachments},
        {"maxPushConstantsSize", limits.maxPushConstantsSize, kVornRequiredPushConstantBytes},
    };
    // Stops at the first limit that is too small, in table order, and reports only that one. The
    // two output parameters are written only in that case, so the caller may read them only when a
    // name comes back.
    for (const Check& c : checks) {
        if (c.value < c.required) {
            has = c.value;
            needs = c.required;
            return c.name;
        }
    }
    return nullptr;
}

// Pairs a feature's printable name with a pointer to its member, so that one table serves the
// check, the log line and the request at device creation.
struct CFeature {
    const char* name;
    VkBool32 VkPhysicalDeviceFeatures::*member;
};
// Both lackingFeature and vornRequiredFeatures read this table, which keeps the check and the
// request in step. A feature requested without being checked would make vkCreateDevice fail with
// VK_ERROR_FEATURE_NOT_PRESENT on devices that lack it.
constexpr CFeature kRequiredFeatures[] = {
    {"independentBlend", &VkPhysicalDeviceFeatures::independentBlend},
};

// The first feature the renderer needs that the device lacks, or null.
const char* lackingFeature(const VkPhysicalDeviceFeatures& features) {
    for (const CFeature& f : kRequiredFeatures)
        if (!(features.*f.member)) return f.name;
    return nullptr;
}

}  // namespace

// Starts from all features off and turns on just those in the table, which is what
// openChosenDevice hands to vkCreateDevice.
VkPhysicalDeviceFeatures vornRequiredFeatures() noexcept {
    VkPhysicalDeviceFeatures features{};
    for (const CFeature& f : kRequiredFeatures) features.*f.member = VK_TRUE;
    return features;
}

// Returns the devices that can serve the renderer, in the order the driver lists them. Refused
// devices leave no gap: if the driver lists a CPU device first and two usable GPUs after it, and
// CPU devices are not allowed, the GPUs get the indices 0 and 1. An explicit device choice counts
// in this list.
std::vector<CVulkanDeviceCandidate> listVulkanDevices(const CVulkanInstance& instance, bool log) {
    uint32_t count = 0;
    // The first call, with a null array, only asks for the number; the second fills the array. The
    // array is then cut to the count of the second call, which may be lower if a device went away
    // in between.
    checkVulkanResult(vkFn(instance.enumeratePhysicalDevices)(instance.instance, &count, nullptr));
    std::vector<VkPhysicalDevice> handles(count);
    std::vector<CVulkanDeviceCandidate> candidates;
    if (count == 0) return candidates;
    checkVulkanResult(instance.enumeratePhysicalDevices(instance.instance, &count, handles.data()));
    handles.resize(count);
    const bool allowCpu = kplIsEnvSet("ORVO_ALLOW_VULKAN_CPU_DEVICES");

    for (VkPhysicalDevice handle : handles) {
        VkPhysicalDeviceProperties properties{};
        vkFn(instance.getPhysicalDeviceProperties)(handle, &properties);
        if (log) logLine("  Found GPU %s\n", properties.deviceName);

        // Doubles as the verdict on the type: it stays null for a type that is not accepted, which
        // covers CPU devices without the environment variable and VK_PHYSICAL_DEVICE_TYPE_OTHER.
        const char* typeLine = nullptr;
        switch (properties.deviceType) {
            case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU: typeLine = "    Type: Integrated\n"; break;
            case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU: typeLine = "    Type: Discrete\n"; break;
            case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU: typeLine = "    Type: Virtual\n"; break;
            case VK_PHYSICAL_DEVICE_TYPE_CPU:
                if (allowCpu) typeLine = "    Type: CPU\n";
                break;
            default: break;
        }
        if (!typeLine) {
            if (log) logLine("    Ignoring GPU %s\n", properties.deviceName);
            continue;
        }
        if (log) logLine("%s", typeLine);

        // Limits and features are checked before anything is collected, so a refused device never
        // becomes a candidate and cannot be picked by index either.
        uint32_t has = 0, needs = 0;
        if (const char* limit = lackingLimit(properties.limits, has, needs)) {
            if (log) {
                logLine("    Limit %s is %" PRIu32 ", needs %" PRIu32 "\n", limit, has, needs);
                logLine("    Ignoring GPU %s\n", properties.deviceName);
            }
            continue;
        }
        VkPhysicalDeviceFeatures features{};
        vkFn(instance.getPhysicalDeviceFeatures)(handle, &features);
        if (const char* feature = lackingFeature(features)) {
            if (log) {
                logLine("    Feature %s is not supported\n", feature);
                logLine("    Ignoring GPU %s\n", properties.deviceName);
            }
            continue;
        }

        CVulkanDeviceCandidate candidate;
        candidate.name = properties.deviceName;
        candidate.physicalDevice = handle;
        candidate.deviceType = uint32_t(properties.deviceType);
        candidate.vendorId = properties.vendorID;
        candidate.deviceId = properties.deviceID;
        // Vulkan writes this UUID into the header of pipeline cache data, so it tells whether
        // stored data fits this device and driver.
        std::memcpy(candidate.pipelineCacheUUID, properties.pipelineCacheUUID, VK_UUID_SIZE);
        candidate.maxImageDimension2D = properties.limits.maxImageDimension2D;

        VkPhysicalDeviceMemoryProperties memory{};
        vkFn(instance.getPhysicalDeviceMemoryProperties)(handle, &memory);
        // Adds up all device-local heaps, not just the largest. Heaps of 8192 MiB local, 16384 MiB
        // host and 256 MiB local give 8448 MiB. The sum decides the order among devices of one
        // type.
        for (uint32_t i = 0; i < memory.memoryHeapCount && i < VK_MAX_MEMORY_HEAPS; ++i) {
            if (memory.memoryHeaps[i].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT)
                candidate.deviceLocalBytes += memory.memoryHeaps[i].size;
        }
        if (log) logLine("    Device local memory: %llu\n", static_cast<unsigned long long>(candidate.deviceLocalBytes));
        candidates.push_back(std::move(candidate));
    }
    return candidates;
}

// Sort order for the automatic choice: discrete before integrated before other types, and within
// one type the larger device-local memory first. A discrete GPU with 4 GiB thus comes before an
// integrated one with 16 GiB. Equal type and memory give false both ways, as std::sort requires of
// equal elements.
bool compareVulkanDevices(const CVulkanDeviceCandidate& a, const CVulkanDeviceCandidate& b) {
    if (a.deviceType == b.deviceType) return a.deviceLocalBytes > b.deviceLocalBytes;
    if (a.deviceType == VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU) return true;
    if (b.deviceType == VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU) return false;
    if (a.deviceType == VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU) return true;
    if (b.deviceType == VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU) return false;
    throwVornInternalError("Internal Error: GPU sorting logic issue");
}

// Picks by index if one is given, and otherwise by rank with a random draw among equals. A
// negative requestedIndex asks for the automatic choice. That path sorts the caller's vector in
// place, so indices into the listing order no longer hold afterwards.
CVulkanDeviceCandidate chooseVulkanDevice(std::vector<CVulkanDeviceCandidate>& candidates, int32_t requestedIndex,
                                          bool log) {
    if (candidates.empty()) KPL_THROW(KPL::KPL_ERR_NO_VULKAN_DEVICE, kVulkanIfPlace);
    // Widened to 64 bits so that a large number from the environment reaches the range checks
    // unchanged instead of wrapping into a valid index.
    int64_t index = requestedIndex;
    if (kplIsEnvSet("ORVO_OVERRIDE_VULKAN_DEVICE")) {
        // Read like atol: white space, a sign, digits up to the first other character.
        index = std::strtoll(kplGetEnv("ORVO_OVERRIDE_VULKAN_DEVICE").c_str(), nullptr, 10);
        // The variable takes precedence over the argument and must name a device: "-1" is an error
        // here and does not ask for the automatic choice. Text without leading digits reads as 0
        // and so selects the first device, while "2x" reads as 2.
        if (index < 0 || index >= int64_t(candidates.size())) {
            KPL::CKPLError e(KPL::KPL_ERR_CONFIGURATION, kVulkanIfPlace, __LINE__);
            e.setParameterUTF8(0, "ORVO_OVERRIDE_VULKAN_DEVICE out of range");
            throw e;
        }
    }
    if (index >= 0) {
        // Reached with an index from the argument that is too large; one from the environment has
        // already been checked. The index refers to the unsorted list, so this branch has to stay
        // ahead of the sort.
        if (index >= int64_t(candidates.size())) {
            KPL::CKPLError e(KPL::KPL_ERR_CONFIGURATION, kVulkanIfPlace, __LINE__);
            e.setParameterUTF8(0, "Vulkan device index out of range");
            throw e;
        }
        const CVulkanDeviceCandidate& chosen = candidates[size_t(index)];
        if (log) logLine("Chose GPU (via explicit choice): %s\n", chosen.name.c_str());
        return chosen;
    }

    std::sort(candidates.begin(), candidates.end(), compareVulkanDevices);
    const CVulkanDeviceCandidate& first = candidates.front();
    // Counts the devices at the front that tie with the best one. The sort has put ties next to
    // each other, so the first difference ends the run: discrete GPUs with 8, 8 and 4 GiB give a
    // run of 2.
    size_t run = 1;
    while (run < candidates.size() && candidates[run].deviceType == first.deviceType &&
           candidates[run].deviceLocalBytes == first.deviceLocalBytes)
        ++run;
    if (run == 1) {
        if (log) logLine("Chose GPU: %s\n", first.name.c_str());
        return first;
    }
    std::random_device source;
    std::mt19937 generator(source());
    // Both ends of the distribution are included, hence run - 1: a run of 2 draws 0 or 1. The draw
    // spreads separate processes over equal GPUs instead of sending them all to the first.
    std::uniform_int_distribution<uint32_t> pick(0, uint32_t(run - 1));
    const uint32_t drawn = pick(generator);
    const CVulkanDeviceCandidate& chosen = candidates[drawn];
    if (log) logLine("Multiple similar devices found. Chose GPU %s at random (%u).\n", chosen.name.c_str(), drawn);
    return chosen;
}

// Describes the usable devices for callers outside the Vulkan code, without logging. It keeps the
// order of listVulkanDevices, so a position in this list can serve as the requestedIndex of
// createVulkanDevice as long as the devices and the environment stay the same.
KPL::CKPLVector<CVornGpuDeviceInfo, 1> makeGpuDeviceInfoList(const CVulkanInstance& instance) {
    KPL::CKPLVector<CVornGpuDeviceInfo, 1> list;
    for (const CVulkanDeviceCandidate& c : listVulkanDevices(instance, false)) {
        CVornGpuDeviceInfo info;
        info.name = c.name;
        info.vendorId = c.vendorId;
        info.isDiscrete = c.deviceType == VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU;
        info.deviceLocalMemory = c.deviceLocalBytes;
        list.push_back(info);
    }
    return list;
}

// --- Logical device --------------------------------------------------------------

namespace {

// Forgets the handles without destroying anything, so the caller must have destroyed them or
// handed them to the lifetime first. The lifetime member is not touched here.
void clearDeviceRecord(CVulkanDevice& device) noexcept {
    device.physicalDevice = VK_NULL_HANDLE;
    device.device = VK_NULL_HANDLE;
    device.graphicsQueue.queue = VK_NULL_HANDLE;
    device.graphicsQueue.familyIndex = 0;
    device.transferQueue.queue = VK_NULL_HANDLE;
    device.transferQueue.familyIndex = 0;
    device.pipelineCache = VK_NULL_HANDLE;
    device.deviceLocalBytes = 0;
    device.maxImageDimension2D = 0;
    device.vendorId = device.deviceId = 0;
    std::memset(device.pipelineCacheUUID, 0, VK_UUID_SIZE);
    device.repushConstantsOnPipelineChange = false;
    device.cpuDevice = false;
    device.functions = CVulkanDeviceFunctions();
}

// Turns the chosen physical device into a working record: queue families, logical device, function
// table, queues, pipeline cache and lastly the lifetime. device.physicalDevice must be set
// already. It cleans up nothing on failure; createVulkanDevice does that from whatever the record
// holds by then.
void openChosenDevice(const CVulkanInstance& instance, CVulkanDevice& device, uint32_t vendorId) {
    // The flag follows from the vendor id alone and is false for ids other than these three.
    device.repushConstantsOnPipelineChange = vendorId == 0x8086 || vendorId == 5 || vendorId == 6;
    device.graphicsQueue.familyIndex = 0;
    device.transferQueue.familyIndex = 0;

    uint32_t familyCount = 0;
    vkFn(instance.getPhysicalDeviceQueueFamilyProperties)(device.physicalDevice, &familyCount, nullptr);
    std::vector<VkQueueFamilyProperties> families(familyCount);
    instance.getPhysicalDeviceQueueFamilyProperties(device.physicalDevice, &familyCount, families.data());
    families.resize(familyCount);

    // Signed 64-bit so that -1 can mean "not found" beside any family index. The loop stops at the
    // first family with graphics.
    int64_t graphics = -1;
    for (uint32_t i = 0; i < familyCount && graphics < 0; ++i)
        if (families[i].queueFlags & VK_QUEUE_GRAPHICS_BIT) graphics = i;
    if (graphics < 0) throwVornInternalError("Internal Error: The chosen Vulkan device has no graphics queue");

    // Looks first for a family with transfer but no graphics, then settles for any other family
    // with transfer. With family 0 for graphics and transfer and family 1 for compute and
    // transfer, the result is graphics 0 and transfer 1. The graphics family is left out in both
    // passes, since Vulkan wants each family named only once in the queue list. With a single
    // family, transfer stays -1.
    int64_t transfer = -1;
    for (uint32_t i = 0; i < familyCount && transfer < 0; ++i)
        if (i != graphics && (families[i].queueFlags & VK_QUEUE_TRANSFER_BIT) &&
            !(families[i].queueFlags & VK_QUEUE_GRAPHICS_BIT))
            transfer = i;
    for (uint32_t i = 0; i < familyCount && transfer < 0; ++i)
        if (i != graphics && (families[i].queueFlags & VK_QUEUE_TRANSFER_BIT)) transfer = i;

    // Vulkan reads the priority through a pointer during vkCreateDevice, so the variable has to
    // live until that call; one declared inside the loop would be gone.
    const float priority = 0.0f;
    VkDeviceQueueCreateInfo queues[2]{};
    uint32_t queueCount = 0;
    // Graphics always takes the first entry, and transfer adds a second only if it was found, so
    // queueCount is 1 or 2 and the array of two suffices.
    for (int64_t family : {graphics, transfer}) {
        if (family < 0) continue;
        VkDeviceQueueCreateInfo& q = queues[queueCount++];
        q.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
        q.queueFamilyIndex = uint32_t(family);
        q.queueCount = 1;
        q.pQueuePriorities = &priority;
    }

    const VkPhysicalDeviceFeatures features = vornRequiredFeatures();
    VkDeviceCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
    info.queueCreateInfoCount = queueCount;
    info.pQueueCreateInfos = queues;
    info.pEnabledFeatures = &features;
    checkVulkanResult(vkFn(instance.createDevice)(device.physicalDevice, &info, nullptr, &device.device));

    // Has to come straight after the device is made: the calls below use the table, and so does
    // the clean-up if one of them fails.
    loadVulkanDeviceFunctions(instance, device);

    device.graphicsQueue.familyIndex = uint32_t(graphics);
    vkFn(device.functions.getDeviceQueue)(device.device, uint32_t(graphics), 0, &device.graphicsQueue.queue);
    // Without a separate transfer family no second queue is fetched, and the family index keeps
    // the 0 set at the top.
    if (transfer >= 0) {
        device.transferQueue.familyIndex = uint32_t(transfer);
        device.functions.getDeviceQueue(device.device, uint32_t(transfer), 0, &device.transferQueue.queue);
    }

    // Starts with an empty cache, as no initial data is given; seedVulkanPipelineCache can put a
    // filled one in its place later.
    VkPipelineCacheCreateInfo cacheInfo{};
    cacheInfo.sType = VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO;
    checkVulkanResult(
        vkFn(device.functions.createPipelineCache)(device.device, &cacheInfo, nullptr, &device.pipelineCache));
    // Made last, when the record is complete. If an earlier step throws, the record has no
    // lifetime and destroyVulkanDevice takes its direct path.
    device.lifetime = KPL::makeObject<CVulkanDeviceLifetime>(device, instance.lifetime);
}

}  // namespace

// Lists the devices, chooses one and opens it, filling the caller's record as it goes. When a step
// fails, whatever was made so far is destroyed and the record cleared before the error goes on, so
// the caller sees either an open device or an empty record; only a panic skips this clean-up.
void createVulkanDevice(const CVulkanInstance& instance, CVulkanDevice& device, int32_t requestedIndex) {
    if (!instance.instance) KPL_THROW(KPL::KPL_ERR_BAD_ARGUMENTS, kVulkanIfPlace);
    const bool log = kplIsEnvSet("ORVO_LOG_VULKAN_DEVICES");
    device.physicalDevice = VK_NULL_HANDLE;
    try {
        std::vector<CVulkanDeviceCandidate> candidates = listVulkanDevices(instance, log);
        if (candidates.empty()) KPL_THROW(KPL::KPL_ERR_NO_VULKAN_DEVICE, kVulkanIfPlace);
        const CVulkanDeviceCandidate chosen = chooseVulkanDevice(candidates, requestedIndex, log);
        // These fields are copied before the device is opened because openChosenDevice reads the
        // physical device from the record.
        device.physicalDevice = chosen.physicalDevice;
        device.deviceLocalBytes = chosen.deviceLocalBytes;
        device.maxImageDimension2D = chosen.maxImageDimension2D;
        device.cpuDevice = chosen.deviceType == uint32_t(VK_PHYSICAL_DEVICE_TYPE_CPU);
        device.vendorId = chosen.vendorId;
        device.deviceId = chosen.deviceId;
        std::memcpy(device.pipelineCacheUUID, chosen.pipelineCacheUUID, VK_UUID_SIZE);
        openChosenDevice(instance, device, chosen.vendorId);
    } catch (const KPL::IKPLError& e) {
        // destroyVulkanDevice skips a device whose destroy function is null, so the function is
        // fetched on its own first. This is needed when loading stopped at a name that comes
        // before vkDestroyDevice in the table.
        if (!KPL::isPanic(e)) {
            // A table that failed to load may lack the destroy function.
            if (device.device && !device.functions.destroyDevice && instance.getDeviceProcAddr)
                device.functions.destroyDevice =
                    reinterpret_cast<PFN_vkDestroyDevice>(instance.getDeviceProcAddr(device.device, "vkDestroyDevice"));
            destroyVulkanDevice(device);
        }
        throw;
    }
}

// Fills the device's function table through vkGetDeviceProcAddr, which gives functions bound to
// this device that need no dispatch by the loader. It throws at the first missing name, leaving
// the entries after it unset.
void loadVulkanDeviceFunctions(const CVulkanInstance& instance, CVulkanDevice& device) {
    if (!instance.getDeviceProcAddr) throwVulkanFunctionMissing();
    CVulkanDeviceFunctions& f = device.functions;
    // Works on a physical device and not on a logical one, so vkGetDeviceProcAddr does not provide
    // it; the instance's pointer is copied instead.
    f.getPhysicalDeviceMemoryProperties = instance.getPhysicalDeviceMemoryProperties;
    const VkDevice d = device.device;
    // The cast target is taken from the field's own type, so the name in the string is all that
    // ties a field to its function. A wrong name would still compile and would call a function
    // with the wrong signature.
    auto load = [&](auto& field, const char* name) {
        field = reinterpret_cast<std::remove_reference_t<decltype(field)>>(instance.getDeviceProcAddr(d, name));
        if (!field) throwVulkanFunctionMissing();
    };
    load(f.allocateCommandBuffers, "vkAllocateCommandBuffers");
    load(f.allocateDescriptorSets, "vkAllocateDescriptorSets");
    load(f.allocateMemory, "vkAllocateMemory");
    load(f.beginCommandBuffer, "vkBeginCommandBuffer");
    load(f.bindBufferMemory, "vkBindBufferMemory");
    load(f.bindImageMemory, "vkBindImageMemory");
    load(f.cmdBeginRenderPass, "vkCmdBeginRenderPass");
    load(f.cmdBindDescriptorSets, "vkCmdBindDescriptorSets");
    load(f.cmdBindIndexBuffer, "vkCmdBindIndexBuffer");
    load(f.cmdBindPipeline, "vkCmdBindPipeline");
    load(f.cmdBindVertexBuffers, "vkCmdBindVertexBuffers");
    load(f.cmdClearColorImage, "vkCmdClearColorImage");
    load(f.cmdCopyBuffer, "vkCmdCopyBuffer");
    load(f.cmdCopyBufferToImage, "vkCmdCopyBufferToImage");
    load(f.cmdCopyImage, "vkCmdCopyImage");
    load(f.cmdDraw, "vkCmdDraw");
    load(f.cmdDrawIndexed, "vkCmdDrawIndexed");
    load(f.cmdEndRenderPass, "vkCmdEndRenderPass");
    load(f.cmdPipelineBarrier, "vkCmdPipelineBarrier");
    load(f.cmdPushConstants, "vkCmdPushConstants");
    load(f.cmdSetScissor, "vkCmdSetScissor");
    load(f.cmdSetViewport, "vkCmdSetViewport");
    load(f.createBuffer, "vkCreateBuffer");
    load(f.createCommandPool, "vkCreateCommandPool");
    load(f.createDescriptorPool, "vkCreateDescriptorPool");
    load(f.createDescriptorSetLayout, "vkCreateDescriptorSetLayout");
    load(f.createFence, "vkCreateFence");
    load(f.createFramebuffer, "vkCreateFramebuffer");
    load(f.createGraphicsPipelines, "vkCreateGraphicsPipelines");
    load(f.createImage, "vkCreateImage");
    load(f.createImageView, "vkCreateImageView");
    load(f.createPipelineCache, "vkCreatePipelineCache");
    load(f.createPipelineLayout, "vkCreatePipelineLayout");
    load(f.createRenderPass, "vkCreateRenderPass");
    load(f.createSampler, "vkCreateSampler");
    load(f.createSemaphore, "vkCreateSemaphore");
    load(f.createShaderModule, "vkCreateShaderModule");
    load(f.destroyBuffer, "vkDestroyBuffer");
    load(f.destroyCommandPool, "vkDestroyCommandPool");
    load(f.destroyDescriptorPool, "vkDestroyDescriptorPool");
    load(f.destroyDescriptorSetLayout, "vkDestroyDescriptorSetLayout");
    load(f.destroyDevice, "vkDestroyDevice");
    load(f.destroyFence, "vkDestroyFence");
    load(f.destroyFramebuffer, "vkDestroyFramebuffer");
    load(f.destroyImage, "vkDestroyImage");
    load(f.destroyImageView, "vkDestroyImageView");
    load(f.destroyPipeline, "vkDestroyPipeline");
    load(f.destroyPipelineCache, "vkDestroyPipelineCache");
    load(f.destroyPipelineLayout, "vkDestroyPipelineLayout");
    load(f.destroyRenderPass, "vkDestroyRenderPass");
    load(f.destroySampler, "vkDestroySampler");
    load(f.destroySemaphore, "vkDestroySemaphore");
    load(f.destroyShaderModule, "vkDestroyShaderModule");
    load(f.endCommandBuffer, "vkEndCommandBuffer");
    load(f.flushMappedMemoryRanges, "vkFlushMappedMemoryRanges");
    load(f.freeCommandBuffers, "vkFreeCommandBuffers");
    load(f.freeMemory, "vkFreeMemory");
    load(f.getBufferMemoryRequirements, "vkGetBufferMemoryRequirements");
    load(f.getDeviceQueue, "vkGetDeviceQueue");
    load(f.getImageMemoryRequirements, "vkGetImageMemoryRequirements");
    load(f.getImageSubresourceLayout, "vkGetImageSubresourceLayout");
    load(f.getPipelineCacheData, "vkGetPipelineCacheData");
    load(f.invalidateMappedMemoryRanges, "vkInvalidateMappedMemoryRanges");
    load(f.mapMemory, "vkMapMemory");
    load(f.queueSubmit, "vkQueueSubmit");
    load(f.resetCommandBuffer, "vkResetCommandBuffer");
    load(f.resetDescriptorPool, "vkResetDescriptorPool");
    load(f.unmapMemory, "vkUnmapMemory");
    load(f.updateDescriptorSets, "vkUpdateDescriptorSets");
    load(f.waitForFences, "vkWaitForFences");
}

// Replaces the pipeline cache by one that starts from stored data. True means the new cache is in
// place, not that the data was of use: a driver may ignore data from another device or version and
// begin empty. On false the old cache stays in the record, still usable.
bool seedVulkanPipelineCache(CVulkanDevice& device, std::span<const uint8_t> data) {
    if (!device.device || data.empty()) throwVornBadArguments();
    VkPipelineCacheCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO;
    info.initialDataSize = data.size();
    info.pInitialData = data.data();
    VkPipelineCache seeded = VK_NULL_HANDLE;
    // The new cache goes into a local first and the old one is destroyed only after success, so
    // the record never points at a destroyed or missing cache.
    if (vkFn(device.functions.createPipelineCache)(device.device, &info, nullptr, &seeded) != VK_SUCCESS || !seeded)
        return false;
    if (device.pipelineCache) vkFn(device.functions.destroyPipelineCache)(device.device, device.pipelineCache, nullptr);
    // CVulkanDeviceLifetime::close copies the handle from the record, so the exchanged cache is
    // the one destroyed with the device.
    device.pipelineCache = seeded;
    return true;
}

// Reads the cache in two calls, one for the size and one for the bytes, and starts over if the
// cache has outgrown the buffer in between. After four such attempts it gives up with an error
// instead of looping on.
std::vector<uint8_t> getVulkanPipelineCacheData(const CVulkanDevice& device) {
    if (!device.device || !device.pipelineCache) throwVornBadArguments();
    const PFN_vkGetPipelineCacheData get = vkFn(device.functions.getPipelineCacheData);
    // The size may grow between the two calls while other threads make pipelines.
    for (int attempt = 0; attempt < 4; ++attempt) {
        size_t size = 0;
        checkVulkanResult(get(device.device, device.pipelineCache, &size, nullptr));
        std::vector<uint8_t> data(size);
        const VkResult result = get(device.device, device.pipelineCache, &size, data.data());
        // VK_INCOMPLETE means the data was cut off to fit the buffer, so it is dropped and the
        // size asked for again.
        if (result == VK_INCOMPLETE) continue;
        checkVulkanResult(result);
        // The second call sets size to the bytes really written, which may be fewer than were
        // reserved.
        data.resize(size);
        return data;
    }
    throwVornInternalError("Internal Error: The pipeline cache keeps growing while it is read");
}

// Empties the record, and may be called again on an empty one. With a lifetime it only hands the
// handles over; without one, after a failed opening or for the record a lifetime has kept, it
// destroys them directly.
void destroyVulkanDevice(CVulkanDevice& device) noexcept {
    if (device.lifetime) {
        // Wrappers still holding the lifetime destroy their objects with what
        // it keeps; the last holder destroys the device.
        KPL::shared_ptr<CVulkanDeviceLifetime> lifetime = std::move(device.lifetime);
        // close copies the handles out of the record and so has to run before the record is
        // cleared. The local lifetime is released on return; if it was the last holder, the device
        // is destroyed at that point.
        lifetime->close(device);
        clearDeviceRecord(device);
        return;
    }
    if (device.device) {
        // The cache belongs to the device and has to go before it.
        if (device.pipelineCache && device.functions.destroyPipelineCache)
            device.functions.destroyPipelineCache(device.device, device.pipelineCache, nullptr);
        if (device.functions.destroyDevice) device.functions.destroyDevice(device.device, nullptr);
    }
    clearDeviceRecord(device);
}

// An explicit destroyVulkanDevice beforehand does no harm, as it leaves null handles and no
// lifetime behind.
CVulkanDevice::~CVulkanDevice() { destroyVulkanDevice(*this); }

// Moves the lifetime from the open record to its own copy of what destroying objects takes: the
// handles and the function table. The exclusive lock keeps out threads that hold the lock shared
// while the change is made.
void CVulkanDeviceLifetime::close(const CVulkanDevice& record) noexcept {
    std::unique_lock<std::shared_mutex> guard(m_lock);
    m_closed.physicalDevice = record.physicalDevice;
    m_closed.device = record.device;
    m_closed.pipelineCache = record.pipelineCache;
    m_closed.functions = record.functions;
    // Stored last and with release order: a thread that loads the null with acquire order also
    // sees m_closed filled in.
    m_open.store(nullptr, std::memory_order_release);
}

// If close never ran, the kept record holds no device and nothing is destroyed. The destructor of
// m_closed calls destroyVulkanDevice once more afterwards and finds the record already cleared.
CVulkanDeviceLifetime::~CVulkanDeviceLifetime() {
    // What was kept of the record has no lifetime: this destroys the pipeline
    // cache and the device, and the instance is let go after.
    destroyVulkanDevice(m_closed);
}

}  // namespace TulnOrvo
