// The form cache of the interpreter-to-DOM device as the root object reaches
// it: a cache registers with the root while it is bound to it, and the
// root's flushCaches empties it. The device itself comes with the
// interpreter-to-DOM issues, which give this class its body.
#pragma once

namespace TulnOrvo {

class CDomDevice {
public:
    class CCachedFormCache {
    public:
        virtual ~CCachedFormCache() = default;
        // Empties the cache; called on any thread.
        virtual void flush() = 0;
    };
};

}  // namespace TulnOrvo
