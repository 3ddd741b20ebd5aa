// Must not build: each call drops what it returns. base/CMakeLists.txt checks that the compiler
// says so.
#include "base/error.h"

base::Error Fails() { return base::NewError("x"); }
base::Result<int> Counts() { return {1, nullptr}; }

void Caller() {
  Fails();
  Counts();
}
