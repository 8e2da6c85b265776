// R calls under R_UnwindProtect: a jump out of R becomes a C++ exception, and
// the boundary continues the very same jump after the C++ frames unwound, so
// the caller's handlers see the original error or interrupt.
#include "host/rcall.h"
#include <csetjmp>

static SEXP unwindToken = nullptr;

SEXP setUnwindToken(SEXP token) {
  SEXP previous = unwindToken;
  unwindToken = token;
  return previous;
}

namespace {
struct Call {
  void (*fn)(void*);
  void* data;
};
SEXP runCall(void* p) {
  Call* c = static_cast<Call*>(p);
  c->fn(c->data);
  return R_NilValue;
}
void onJump(void* buf, Rboolean jump) {
  if (jump) std::longjmp(*static_cast<std::jmp_buf*>(buf), 1);
}
}  // namespace

// No object with a destructor lives in this frame, so the longjmp back to it
// skips nothing.
void protectedRCall(void (*fn)(void*), void* data) {
  Call c = {fn, data};
  std::jmp_buf buf;
  if (setjmp(buf)) throw RJump();
  R_UnwindProtect(runCall, &c, onJump, &buf, unwindToken);
}
