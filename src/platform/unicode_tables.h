#pragma once
// Unicode property tables behind quoting and case rules (generated; see
// scripts/gen-unicode-tables.py). Runes outside a table map to themselves.
namespace zyt::text::unicode {

bool inPrintTable(char32_t r);  // categories L, M, N, P, S, or U+0020
char32_t simpleUpper(char32_t r);
char32_t simpleLower(char32_t r);
char32_t simpleFold(char32_t r);  // CaseFolding.txt, status C and S

}  // namespace zyt::text::unicode
