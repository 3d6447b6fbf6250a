#pragma once
// Reads what the dashboard shows from one event-log line without building a
// document. The engine writes full JSON (escapes, nested objects, any key
// order), so the line is checked as strictly as the generic decoder checks
// it, and exactly the lines that decoder reads as an alert count here.
#include <string>
#include <string_view>
#include <vector>

namespace zyt::inspection {

// False only when `line` cannot hold an event whose "event_type" is "alert".
// The text "alert" reaches a decoder either as the literal "\"alert\"" or
// through a \u escape: the other escapes stand for no letter.
bool mayBeEveAlert(std::string_view line);

class EveAlertScanner {
 public:
  // True when `line` decodes as one JSON object whose "event_type" is the
  // text "alert" (later duplicate keys win, as in the decoder). The fields
  // below then describe it; they point into `line` or into this scanner and
  // last until the next call.
  bool scan(std::string_view line);

  // The JSON text of a value as written, empty when absent.
  std::string_view timestamp, srcIp, destIp, action, signatureId;
  // "alert" → "signature" decoded, empty when absent or not text.
  std::string_view signature;
  // "http" → "hostname" when non-empty text, else "dest_ip" when non-empty
  // text, else empty.
  std::string_view host;

 private:
  struct Str {
    std::string_view raw;  // between the quotes
    bool escaped = false;
  };
  bool object();
  bool alertObject();
  bool httpObject();
  template <class F>
  bool members(F&& value);
  bool skipValue();
  bool rawValue(std::string_view& out);
  bool textValue(std::string_view& raw, Str& s, bool& isText);
  bool string(Str& out);
  bool number();
  bool literal(std::string_view word);
  void blanks();
  bool take(char c);
  std::string_view text(const Str& s, std::string& buf);

  const unsigned char* p_ = nullptr;
  const unsigned char* end_ = nullptr;
  std::vector<char> stack_;
  std::string keyBuf_, sigBuf_, hostBuf_;

  bool isAlert_ = false;
  Str sig_, hostname_, dest_;
  bool sigText_ = false, hostnameText_ = false, destText_ = false;
};

}  // namespace zyt::inspection
