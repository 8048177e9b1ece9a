// Dialogs facility: message boxes and task dialogs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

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

// The dialog back end, the emulated PC's and the host's alike. Scripted
// answers (IDOK, IDYES, IDNO) are used in order; once they run out, and
// always when scriptedOnly, a message box answers IDOK and a question IDNO
// without showing anything. Otherwise: zenity when a display and zenity
// exist, else the console (a prompt on a terminal, the default answers when
// there is none). `observer` sees every dialog and its answer (the headless
// host reports them).
struct DialogsOptions {
  std::vector<int> answers;
  bool scriptedOnly = false;
  std::function<void(const DialogRequest&, int answer)> observer;
};
std::unique_ptr<Dialogs> CreateDialogs(DialogsOptions options);

// TAVREL_DIALOG_ANSWERS="ok,yes,no": set (even empty) means scripted only.
DialogsOptions DialogsOptionsFromEnvironment();

}  // namespace Kestrane::Platform
