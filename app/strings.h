// The program's string resources and its message boxes.
#pragma once

#include <variant>

#include "platform/types.h"

namespace Kestrane::Assistant {

using Platform::WString;

enum : int { IDS_TITLE = 102, IDS_START_TITLE = 103, IDS_KEYASSIST_MISSING = 113 };

// LoadString: false when the table has no such string.
bool LoadResourceString(int id, WString* text);
// The text of a string resource, empty when missing.
WString ResourceString(int id);

enum class MessageKind { Information = 1, Warning = 2, Question = 3, Shield = 4, Error = 5 };

// A text of a message: given as it is, or a string resource id.
using MessageText = std::variant<WString, int>;

// The program's message box: the title of every message is the program title
// unless one is given. Answers the button (IDOK).
int ShowMessage(MessageKind kind, const MessageText& text, const MessageText& title = IDS_TITLE,
                const MessageText& instruction = WString());

// A question with two command buttons, Yes (IDYES, 6) and No (IDNO, 7),
// labelled with the given texts. Answers the button.
int AskYesNo(const MessageText& content, const MessageText& title, const MessageText& instruction,
             const MessageText& yesText, const MessageText& noText);

}  // namespace Kestrane::Assistant
