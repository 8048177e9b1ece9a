#include "bridge/key_info_text.h"

namespace Kestrane::UI {

namespace {

// The text inside a JSON string: quotes, backslashes and control characters
// escaped, and the two line separators that end a script string as well.
WString QuotedText(WStringView text) {
  WString out;
  for (char16_t c : text) {
    if (c == u'"' || c == u'\\') {
      out += u'\\';
      out += c;
    } else if (c < 0x20 || c == 0x2028 || c == 0x2029) {
      static const char16_t kHex[] = u"0123456789abcdef";
      out += u"\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(c >> shift) & 15];
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

WString KeyInfoText(const KeyInfoFields& fields) {
  WString text = fields.plugged ? u"{ \"plugged\": \"true\"," : u"{ \"plugged\": \"false\",";
  text += u" \"details\" : [";
  if (fields.present) {
    text += u"{ \"key\": \"证书是否注册：\",";
    text += fields.certRegistered ? u" \"value\": \"是\"}," : u" \"value\": \"否\"},";
    text += u"{ \"key\": \"CertDate\",";
    // The dates come from the token's certificate as much as the serial does.
    if (fields.certDates)
      text += u" \"value\": [{\"date1\":\"" + QuotedText(fields.certDates->first) +
              u"\"},{\"date2\":\"" + QuotedText(fields.certDates->second) + u"\"}]},";
    else
      text += u" \"value\": \"\"},";
    text += u"{ \"key\": \"serial number\",";
    if (fields.serial)
      text += u" \"value\": \"" + QuotedText(*fields.serial) + u"\"},";
    else
      text += u" \"value\": \"null\"},";
    text += u"{ \"key\": \"Key是否锁定：\",";
    text += fields.unlocked ? u" \"value\": \"是\"}," : u" \"value\": \"否\"},";
    text += u"{ \"key\": \"manage_tool\",";
    text += fields.toolRunning ? u" \"value\": \"true\"}" : u" \"value\": \"false\"}";
  }
  text += u"]}";
  return text;
}

}  // namespace Kestrane::UI
