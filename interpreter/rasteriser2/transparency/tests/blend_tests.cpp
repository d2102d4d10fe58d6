#include "transtest.h"
