#include "paintfixture.h"
