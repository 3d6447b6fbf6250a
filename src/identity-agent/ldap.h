#pragma once
// The directory check of a sign-in: the name and password tried against the
// directory with ldapsearch, and the groups of the one entry found.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/inspection_config.h"

namespace zyt::agent {

// The search filter's special characters as \XX, in one pass.
std::string ldapEscape(std::string_view s);

struct LdifAnswer {
  std::string dn;                   // of the first entry; empty when none matched
  int entries = 0;                  // how many entries the answer holds
  std::vector<std::string> groups;  // in order, duplicates kept
};
// The user search's output, with folded lines joined and base64 values
// decoded first.
LdifAnswer parseLdif(std::string_view out, std::string_view groupAttr);

// A name typed into the form that may go to the directory and into a log
// line: UTF-8, no control character, at most 256 bytes.
bool acceptableUserName(std::string_view name);
// An attribute description that ldapsearch cannot take for an option.
bool acceptableAttribute(std::string_view attr);

// The groups of the one entry found, once the password has bound as that
// entry; nullopt on any failure.
std::optional<std::vector<std::string>> ldapAuth(const std::string& user,
                                                 const std::string& password,
                                                 const inspection::Identity& cfg);

}  // namespace zyt::agent
