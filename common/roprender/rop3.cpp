// The 256 raster-operation objects and their table (generated, constant
// initialised: getRop3 works from any thread at any time, static
// initialisation included).
#include "rop3classes.h"

namespace TulnOrvo {

IRop* getRop3(uint8_t code) noexcept { return ropTable[code]; }

}  // namespace TulnOrvo
