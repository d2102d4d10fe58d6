// The form cache of the interpreter-to-DOM device as the root object reaches
// it: a cache registers with the root while it is bound to it, and the
// root's flushCaches empties it, on any thread.
#pragma once

namespace TulnOrvo {

class IFormCache {
public:
    virtual ~IFormCache() = default;
    // Empties the cache; called on any thread.
    virtual void flush() = 0;
};

// What the root object offers the caches: they register while they live.
class IFormCacheRegistry {
public:
    virtual ~IFormCacheRegistry() = default;
    virtual void registerFormCache(IFormCache* cache) = 0;
    virtual void unregisterFormCache(IFormCache* cache) = 0;
};

}  // namespace TulnOrvo
