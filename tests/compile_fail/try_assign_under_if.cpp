// Must not compile: TRY_ASSIGN is several statements, so under an `if`
// without braces only the first would be conditional.
#include "platform/result.h"

namespace dorvex {

Result<int> answer();

Result<int> pick(bool wanted) {
  int value = 0;
  if (wanted) TRY_ASSIGN(value, answer());
  return value;
}

}  // namespace dorvex
