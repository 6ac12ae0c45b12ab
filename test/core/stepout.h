// Reading what the test applications print: one line per step, its
// "key=value" words.
#pragma once

#include <map>
#include <sstream>
#include <string>

namespace stepout {

// The fields of the nth line of out that begins with what: numbers, and
// texts as they stand.
inline std::map<std::string, std::string> fields(const std::string& out, const std::string& what,
                                                 int nth = 0) {
  std::map<std::string, std::string> f;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(what + " ", 0) != 0 || nth-- > 0) continue;
    std::istringstream words(line.substr(what.size()));
    for (std::string w; words >> w;) {
      const size_t eq = w.find('=');
      if (eq != std::string::npos) f[w.substr(0, eq)] = w.substr(eq + 1);
    }
    return f;
  }
  return f;
}
// A number of the fields (decimal, or hexadecimal with 0x); -999999 for
// none.
inline long long num(const std::map<std::string, std::string>& f, const std::string& k) {
  auto it = f.find(k);
  return it == f.end() || it->second.empty() ? -999999 : std::stoll(it->second, nullptr, 0);
}
// A step's outcome line: "cc/reason", "none" when it printed nothing.
inline std::string outcome(const std::string& out, const std::string& step, int nth = 0) {
  const auto f = fields(out, step, nth);
  if (f.empty()) return "none";
  return f.at("cc") + "/" + f.at("reason");
}

}  // namespace stepout
