// A property check that stops the fuzzer with a crash report when it does not hold.
#pragma once

#include <cstdlib>

#define CHECK(cond) \
  do {              \
    if (!(cond)) {  \
      std::abort(); \
    }               \
  } while (0)
