#include "app/strings.h"

#include "platform/dialogs.h"
#include "platform/platform.h"
#include "resources/string_table.h"

namespace Kestrane::Assistant {

bool LoadResourceString(int id, WString* text) {
  for (const auto& e : Resources::kStringTable) {
    if (e.id == id) {
      *text = e.text;
      return true;
    }
  }
  return false;
}

WString ResourceString(int id) {
  WString s;
  LoadResourceString(id, &s);
  return s;
}

namespace {
WString Resolve(const MessageText& t) {
  if (const int* id = std::get_if<int>(&t)) return ResourceString(*id);
  return std::get<WString>(t);
}
}  // namespace

int ShowMessage(MessageKind kind, const MessageText& text, const MessageText& title,
                const MessageText& instruction) {
  Platform::DialogRequest r;
  r.kind = static_cast<int>(kind);
  r.text = Resolve(text);
  r.title = Resolve(title);
  r.instruction = Resolve(instruction);
  r.buttons = Platform::DialogButtons::Ok;
  return Kestrane::Platform::Platform::Current().dialogs().Show(r);
}

int AskYesNo(const MessageText& content, const MessageText& title, const MessageText& instruction,
             const MessageText& yesText, const MessageText& noText) {
  Platform::DialogRequest r;
  r.kind = static_cast<int>(MessageKind::Question);
  r.text = Resolve(content);
  r.title = Resolve(title);
  r.instruction = Resolve(instruction);
  r.buttons = Platform::DialogButtons::YesNo;
  r.yesText = Resolve(yesText);
  r.noText = Resolve(noText);
  return Kestrane::Platform::Platform::Current().dialogs().Show(r);
}

}  // namespace Kestrane::Assistant
