#pragma once
// Shared by the fuzz targets: a property that fails ends the run with a report.
#include <cstdio>
#include <cstdlib>

#define OMBRIX_FUZZ_CHECK(cond)                                                          \
  do {                                                                                   \
    if (!(cond)) {                                                                       \
      std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                      \
    }                                                                                    \
  } while (0)
