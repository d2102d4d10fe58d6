// The program that builds the test programs' precompiled header; it runs no tests.
#include <gtest/gtest.h>
