// Dialogs facility: message boxes and task dialogs.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/types.h"

namespace Kestrane::Platform {

enum class DialogButtons { Ok, YesNo };

// Button results as the platform answers them.
enum : int { IDOK = 1, IDCANCEL = 2, IDYES = 6, IDNO = 7 };

struct DialogRequest {
  int kind = 1;  // 1 information, 2 warning, 3 question, 4 shield, 5 error
  WString title;
  WString instruction;  // main instruction; may be empty
  WString text;
  DialogButtons buttons = DialogButtons::Ok;
  // Labels of the Yes and No command buttons; empty for the standard ones.
  WString yesText;
  WString noText;
};

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // Shows the dialog and answers the button chosen. While it is shown the
  // calling thread keeps serving messages sent to it.
  virtual int Show(const DialogRequest& request) = 0;
};

}  // namespace Kestrane::Platform
