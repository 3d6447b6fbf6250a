#include "platform/multipart.h"

#include "platform/text.h"

namespace zyt {

std::optional<std::vector<FormPart>> parseFormParts(std::string_view body,
                                                    std::string_view contentType) {
  const auto semi = contentType.find(';');
  if (!text::equalFold(text::trimSpace(contentType.substr(0, semi)), "multipart/form-data"))
    return std::nullopt;
  if (semi == std::string_view::npos) return std::nullopt;
  std::string boundary;
  for (const std::string& param : text::split(contentType.substr(semi + 1), ";")) {
    const std::string_view p = text::trimSpace(param);
    if (p.size() > 9 && text::equalFold(p.substr(0, 9), "boundary=")) {
      boundary = std::string(text::trim(p.substr(9), "\""));
    }
  }
  if (boundary.empty() || boundary.size() > 70) return std::nullopt;
  const std::string delim = "--" + boundary;
  size_t pos = body.find(delim);
  if (pos == std::string_view::npos) return std::nullopt;
  std::vector<FormPart> parts;
  for (;;) {
    pos += delim.size();
    if (body.substr(pos, 2) == "--") return parts;  // the closing delimiter
    if (body.substr(pos, 2) != "\r\n" || parts.size() == kMaxFormParts) return std::nullopt;
    pos += 2;
    const size_t headEnd = body.find("\r\n\r\n", pos);
    if (headEnd == std::string_view::npos) return std::nullopt;
    const std::string_view head = body.substr(pos, headEnd - pos);
    const size_t dataStart = headEnd + 4;
    const size_t next = body.find("\r\n" + delim, dataStart);
    if (next == std::string_view::npos) return std::nullopt;
    FormPart part;
    for (const std::string& line : text::split(head, "\r\n")) {
      const size_t colon = line.find(':');
      if (colon == std::string::npos) return std::nullopt;
      if (!text::equalFold(text::trimSpace(std::string_view(line).substr(0, colon)),
                         "content-disposition"))
        continue;
      for (const std::string& param : text::split(std::string_view(line).substr(colon + 1), ";")) {
        const std::string_view p = text::trimSpace(param);
        const size_t eq = p.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view key = p.substr(0, eq);
        std::string_view value = p.substr(eq + 1);
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
          value = value.substr(1, value.size() - 2);
        }
        if (text::equalFold(key, "name")) part.name = value;
        if (text::equalFold(key, "filename")) {
          part.filename = value;
          part.hasFilename = true;
        }
      }
    }
    part.content = body.substr(dataStart, next - dataStart);
    parts.push_back(std::move(part));
    pos = next + 2;
  }
}

}  // namespace zyt
