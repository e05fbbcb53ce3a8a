// SPDX-License-Identifier: Apache-2.0
#include "http/core/limits.h"

namespace http {

// Both budgets are function-local statics, built on first use and shared by all callers
// afterwards.
SharedBudget& headerBudget() {
  static SharedBudget budget(headerBudgetBytes);
  return budget;
}

SharedBudget& uploadBudget() {
  static SharedBudget budget(uploadBudgetBytes);
  return budget;
}

}  // namespace http
