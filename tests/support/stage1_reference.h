// The stage-1 tape rules written byte by byte, without vectors: the
// reference the tests and the parse fuzz target compare stage 1 against.
#ifndef TOVREL_STAGE1_REFERENCE_H
#define TOVREL_STAGE1_REFERENCE_H

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

struct ScanResult {
  bool ok;
  std::vector<uint32_t> tape;
  bool operator==(const ScanResult &o) const { return ok == o.ok && tape == o.tape; }
};

inline bool reference_is_ws(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool reference_is_structural(unsigned char c) { return std::strchr("{}[]:,", c) != nullptr && c != 0; }

// The tape rules byte by byte. The control-byte rule only applies in windows
// the indexer walks byte by byte: those holding a backslash, those after a
// pending escape and the last partial window.
inline ScanResult reference_scan(const std::string &s) {
  ScanResult r{true, {}};
  bool in_string = false, escaped = false, prev_sep = true;
  const size_t n = s.size();
  bool bytewise_window = false;
  for (size_t p = 0; p < n; p++) {
    if (p % 32 == 0) {
      bool partial = n - p < 32;
      bool has_backslash = !partial && s.substr(p, 32).find('\\') != std::string::npos;
      bytewise_window = partial || has_backslash || escaped;
    }
    unsigned char c = static_cast<unsigned char>(s[p]);
    if (in_string) {
      if (c < 0x20 && bytewise_window) return {false, r.tape};
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
        r.tape.push_back((uint32_t)p);
        prev_sep = true;
      }
    } else if (c == '"') {
      in_string = true;
      r.tape.push_back((uint32_t)p);
      prev_sep = true;
    } else if (reference_is_structural(c)) {
      r.tape.push_back((uint32_t)p);
      prev_sep = true;
    } else if (reference_is_ws(c)) {
      prev_sep = true;
    } else {
      if (prev_sep) r.tape.push_back((uint32_t)p);
      prev_sep = false;
    }
  }
  r.ok = !in_string && !r.tape.empty();
  return r;
}

#endif
