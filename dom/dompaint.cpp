/*
 * Hashes paint objects that can compute their own hash and finds the factory's shared colour
 * manager.
 */
#include "dompaint.h"

namespace KPL::paint {

bool tryHashOf(IRCObject* object, uint64_t& hash) {
    // A null object fails the cast as well: the result is false and hash stays untouched.
    auto* hashable = dynamic_cast<IDOMHashable*>(object);
    if (!hashable) return false;
    return falseOnError([&] { return hashable->computeHash(hash); });
}

bool tryHashOfOptional(IRCObject* object, uint64_t& hash) {
    // Cleared first, so an object that is not hashable leaves 0 behind too.
    hash = 0;
    return !object || tryHashOf(object, hash);
}

uint64_t hashOrThrow(IRCObject* object, const char* place, int line) {
    uint64_t hash = 0;
    if (!tryHashOf(object, hash)) domFail(KPL_ERR_GENERAL, place, line, "Hashing failure");
    return hash;
}

shared_ptr<IColorManager> findColorManager(IKPLClassFactory* factory) {
    if (!factory) return shared_ptr<IColorManager>();
    shared_ptr<IKPLObject> object;
    factory->getSharedInstance(object, IColorManager::kClassID);
    return objectCast<IColorManager>(std::move(object));
}

}  // namespace KPL::paint
