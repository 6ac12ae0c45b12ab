// The choice of the usage text that follows a syntax error, and what the
// texts share: the catalogue words, a word fixed to a width, long texts
// broken into lines, and the bounded writer every text writes through.
//
// uscReturnSyntaxText reads the verb, the object and, for DEFINE and ALTER
// CHANNEL, the channel type from the parse error record and appends the
// text the selection tables name after the text already in the context's
// buffer.  A code outside its table selects the table's first entry.  The
// option of the word fetches and the room of the writer are kept per
// thread, so texts of contexts of different message form may be built on
// several threads at once.
#include <algorithm>
#include <cstring>

#include "usage.h"

namespace usage {

namespace {

thread_local int32_t tControl = 7;
thread_local std::size_t tRoom = kTextRoom;

constexpr int32_t kPlainWords = xcsMSG_NO_PREFIX | xcsMSG_STRIP_NEWLINE;  // 7
constexpr int32_t kAltWords = kPlainWords | xcsMSG_IGNORED_BIT;           // 23

constexpr Row row(UscUsageText* byDefault,
                  std::initializer_list<std::pair<int, UscUsageText*>> others = {}) {
  Row r{};
  for (auto& f : r) f = byDefault;
  for (const auto& [column, f] : others) r[static_cast<std::size_t>(column)] = f;
  return r;
}

// "KEYWORD(nnnn)": the keyword's length, and the word's number in *message.
std::size_t keywordWithWord(const std::string& unit, u32* message) {
  const std::size_t n = unit.size();
  if (n < 7 || unit[n - 1] != ')' || unit[n - 6] != '(') return 0;
  u32 m = 0;
  for (std::size_t i = n - 5; i < n - 1; ++i) {
    if (unit[i] < '0' || unit[i] > '9') return 0;
    m = m * 16 + static_cast<u32>(unit[i] - '0');
  }
  *message = m;
  return n - 6;
}

// One unit of a grid as written.  The forms:
//   KEYWORD(nnnn)      an optional value: "[ KEYWORD(" and the word with ") ]"
//   !KEYWORD(nnnn)     a required value: "KEYWORD(" and the word with ")"
//   !text              required text, as it stands
//   ~text~nnnn         text as it stands, its "%s" the word nnnn with ") ]"
//   anything else      a choice or a lone keyword: "[ ", the text, " ]"
// and " @w" after any of them gives its width (40 otherwise).
std::string unitText(Words& words, std::string unit) {
  if (!unit.empty() && unit[0] == '~') {
    const std::size_t close = unit.find('~', 1);
    const std::string format = unit.substr(1, close - 1);
    std::vector<std::string> word;
    if (close != std::string::npos && close + 1 < unit.size()) {
      u32 message = 0;
      for (char c : unit.substr(close + 1)) message = message * 16 + static_cast<u32>(c - '0');
      word.push_back(words.fixed(message, ") ]"));
    }
    std::string out;
    std::size_t w = 0;
    for (std::size_t i = 0; i < format.size(); ++i) {
      if (format.compare(i, 2, "%s") == 0 && w < word.size()) {
        out += word[w++];
        ++i;
      } else {
        out += format[i];
      }
    }
    return out;
  }
  const bool required = !unit.empty() && unit[0] == '!';
  if (required) unit.erase(0, 1);
  u32 message = 0;
  const std::size_t key = keywordWithWord(unit, &message);
  if (key > 0) {
    const std::string head = unit.substr(0, key + 1);
    return required ? head + words.fixed(message, ")") : "[ " + head + words.fixed(message, ") ]");
  }
  return required ? unit : "[ " + unit + " ]";
}

}  // namespace

FetchMessage* fetchMessage = xcsGetMessage;

int32_t conversionControl() { return tControl; }
std::size_t room() { return tRoom; }

void Out::put(const char* s, std::size_t n) {
  if (p_ >= last_) return;
  n = std::min(n, static_cast<std::size_t>(last_ - p_));
  memcpy(p_, s, n);
  p_ += n;
  *p_ = '\0';
}

void Out::padFrom(const char* mark, std::size_t width) {
  const std::size_t have = static_cast<std::size_t>(p_ - mark);
  if (have < width) put(std::string(width - have, ' '));
}

const std::string& Words::raw(u32 message) {
  for (const auto& [m, text] : raw_) {
    if (m == message) return text;
  }
  char buffer[24];
  buffer[0] = '\0';
  GetTranslatedText(message, buffer, sizeof buffer);
  raw_.emplace_back(message, buffer);
  return raw_.back().second;
}

std::string Words::fetched(u32 message, std::size_t size) {
  std::vector<char> buffer(std::max<std::size_t>(size, 1), '\0');
  GetTranslatedText(message, buffer.data(), static_cast<int32_t>(buffer.size()));
  return buffer.data();
}

std::string Words::fixed(u32 message, const char* suffix) {
  char buffer[24];
  const std::string& word = raw(message);
  const std::size_t n = std::min(word.size(), kWordMax);
  memcpy(buffer, word.data(), n);
  buffer[n] = '\0';
  addCharsandPad(buffer, suffix, 24);
  return buffer;
}

void form(Out& out, const char* format, const std::vector<std::string>& words) {
  std::size_t next = 0;
  const char* p = format;
  while (*p != '\0') {
    const char* s = strstr(p, "%s");
    if (s == nullptr || next == words.size()) {
      out.put(p);
      return;
    }
    out.put(p, static_cast<std::size_t>(s - p));
    out.put(words[next++]);
    p = s + 2;
  }
}

void list(Out& out, std::initializer_list<const char*> entries) {
  for (const char* e : entries) {
    out.put("\n    ");
    out.put(e);
  }
}

void grid(Out& out, Words& words, const std::string& header, std::size_t headerWidth,
          const char* units) {
  char* const start = out.here();
  out.put(header);
  out.padFrom(start, headerWidth);
  std::string all(units);
  std::size_t from = 0;
  while (from <= all.size()) {
    std::size_t to = all.find(", ", from);
    const bool last = to == std::string::npos;
    if (last) to = all.size();
    std::string unit = all.substr(from, to - from);
    std::size_t width = 40;
    const std::size_t at = unit.rfind(" @");
    if (at != std::string::npos) {
      width = static_cast<std::size_t>(std::stoul(unit.substr(at + 2)));
      unit.erase(at);
    }
    char* const mark = out.here();
    out.put(unitText(words, unit));
    if (!last) out.padFrom(mark, width);
    if (last) break;
    from = to + 2;
  }
  FormatString(start);
}

void keywords(Out& out, const char* format, const std::vector<std::string>& words,
              const char* lines) {
  form(out, format, words);
  const char* p = lines;
  bool lineOpen = false;
  bool first = true;
  while (*p != '\0') {
    while (*p == ' ') ++p;
    if (*p == '\0') break;
    if (*p == '/' || !lineOpen) {
      if (*p == '/') ++p;
      while (*p == ' ') ++p;
      out.put("\n     ");
      lineOpen = true;
      first = true;
    }
    bool joined = *p == '+';
    if (joined) ++p;
    const char* end = p;
    while (*end != '\0' && *end != ' ' && *end != '/') ++end;
    std::string cell(p, static_cast<std::size_t>(end - p));
    cell.resize(std::max<std::size_t>(cell.size(), 8), ' ');
    if (!first && !joined) out.put(" ");
    out.put("[ " + cell + " ]");
    first = false;
    p = end;
  }
}

const std::array<Row, kVerbs> SyntaxArray = {
    row(CommandWrong),
    row(TypeDeleteWrong, {{2, TypeDeleteProcessWrong},
                          {3, TypeDeleteQaliasWrong},
                          {5, TypeDeleteQremoteWrong},
                          {6, TypeDeleteQlocalWrong},
                          {8, TypeDeleteChannelWrong},
                          {14, TypeDeleteNamelistWrong}}),
    row(TypeDefineWrong, {{2, TypeDefineProcessWrong},
                          {3, TypeDefineQAliasWrong},
                          {4, TypeDefineQModelWrong},
                          {5, TypeDefineQRemoteWrong},
                          {6, TypeDefineQLocalWrong},
                          {14, TypeDefineNamelistWrong}}),
    row(TypeAlterWrong, {{1, TypeAlterQmgrWrong},
                         {2, TypeAlterProcessWrong},
                         {3, TypeAlterQAliasWrong},
                         {4, TypeAlterQModelWrong},
                         {5, TypeAlterQRemoteWrong},
                         {6, TypeAlterQLocalWrong},
                         {14, TypeAlterNamelistWrong}}),
    row(TypeClearWrong, {{6, TypeClearQlocalWrong}}),
    row(TypePingWrong, {{1, TypePingQmgrWrong}, {8, TypePingChannelWrong}}),
    row(TypeStartWrong,
        {{8, TypeStartChannelWrong}, {9, TypeStartChinitWrong}, {10, TypeStartListenerWrong}}),
    row(TypeResetWrong,
        {{8, TypeResetChannelWrong}, {12, TypeResetClusterWrong}, {13, TypeResetClusterWrong}}),
    row(TypeStopWrong, {{8, TypeStopChannelWrong}}),
    row(TypeDisplayWrong, {{1, TypeDisplayQMgrWrong},
                           {2, TypeDisplayProcessWrong},
                           {3, TypeDisplayQAliasWrong},
                           {4, TypeDisplayQModelWrong},
                           {5, TypeDisplayQRemoteWrong},
                           {6, TypeDisplayQlocalWrong},
                           {7, TypeDisplayQueueWrong},
                           {8, TypeDisplayChannelWrong},
                           {9, TypeDisplayQClusterWrong},
                           {11, TypeDisplayChstatusWrong},
                           {12, TypeDisplayClusQMgrWrong},
                           {13, TypeDisplayClusQMgrWrong},
                           {14, TypeDisplayNamelistWrong}}),
    row(TypeResolveWrong, {{8, TypeResolveChannelWrong}}),
    row(TypeJoinWrong),
    row(TypeLeaveWrong),
    row(TypeRefreshWrong, {{12, TypeRefreshClusterWrong}, {15, TypeRefreshSecurityWrong}}),
    row(TypeEndWrong),
};

const std::array<UscUsageText*, kChannelCodes> SyntaxDefineChannelArray = {
    TypeDefineChannelWrong,        TypeDefineChannelSdrWrong,     TypeDefineChannelSvrWrong,
    TypeDefineChannelRcvrWrong,    TypeDefineChannelRqstrWrong,   TypeDefineChannelClntconnWrong,
    TypeDefineChannelSvrconnWrong, TypeDefineChannelClusSdrWrong, TypeDefineChannelClusRcvrWrong,
};

const std::array<UscUsageText*, kChannelCodes> SyntaxAlterChannelArray = {
    TypeAlterChannelWrong,        TypeAlterChannelSdrWrong,     TypeAlterChannelSvrWrong,
    TypeAlterChannelRcvrWrong,    TypeAlterChannelRqstrWrong,   TypeAlterChannelClntconnWrong,
    TypeAlterChannelSvrconnWrong, TypeAlterChannelClusSdrWrong, TypeAlterChannelClusRcvrWrong,
};

UscUsageText* choose(const int32_t* error) {
  u32 verb = static_cast<u32>(error[USC_ERR_CMD_NAME]);
  u32 object = static_cast<u32>(error[USC_ERR_TYPE_NAME]);
  if (verb >= kVerbs) verb = 0;
  if (object >= kObjects) object = 0;
  if (object == USC_ERROBJ_CHANNEL && (verb == USC_ERRCMD_ALTER || verb == USC_ERRCMD_DEFINE)) {
    // The parser gives the codes 0 to 8 only; any other selects the text
    // of a channel whose type is not known yet.
    u32 channel = static_cast<u32>(error[USC_ERR_TYPE_CHANNEL]);
    if (channel >= kChannelCodes) channel = 0;
    return verb == USC_ERRCMD_ALTER ? SyntaxAlterChannelArray[channel]
                                    : SyntaxDefineChannelArray[channel];
  }
  return SyntaxArray[verb][object];
}

const std::vector<Named>& allTexts() {
  static const std::vector<Named> texts = {
#define USC_NAMED_USAGE_(name) {#name, name},
      USC_USAGE_TEXTS(USC_NAMED_USAGE_)
#undef USC_NAMED_USAGE_
  };
  return texts;
}

}  // namespace usage

using namespace usage;

extern "C" VKSC_ENTRY xcsRC GetTranslatedText(u32 message, char* buffer, int32_t length) {
  if (buffer == nullptr || length <= 0) return 0;
  const XMSA inserts = xcsMakeInserts();
  const xcsRC rc = fetchMessage(message, static_cast<u32>(tControl), inserts, buffer,
                                static_cast<u32>(length), nullptr, nullptr);
  // A catalogue word longer than any buffer of a word is cut.
  const std::size_t n = strnlen(buffer, static_cast<std::size_t>(length - 1));
  buffer[std::min(n, kWordMax)] = '\0';
  return rc;
}

// The word, its suffix and blanks up to `width`, less the last character.
// Nothing beyond the result and its NUL is written: a word of up to 20
// characters with a three-character suffix takes 24 bytes.
extern "C" VKSC_ENTRY void addCharsandPad(char* buffer, const char* suffix, int32_t width) {
  if (buffer == nullptr) return;
  char work[64];
  const std::size_t w = strnlen(buffer, kWordMax);
  const std::size_t s = suffix != nullptr ? strnlen(suffix, 8) : 0;
  memcpy(work, buffer, w);
  if (s > 0) memcpy(work + w, suffix, s);
  std::size_t n = w + s;
  const std::size_t target = static_cast<std::size_t>(std::clamp<int32_t>(width, 0, 48));
  while (n < target) work[n++] = ' ';
  if (n > 0) --n;
  memcpy(buffer, work, n);
  buffer[n] = '\0';
}

extern "C" VKSC_ENTRY int32_t FormatString(char* text) {
  if (text == nullptr) return 0;
  const std::size_t n = strlen(text);
  int32_t breaks = 0;
  for (std::size_t at = 80; at < n; at += 80) {
    text[at] = '\n';
    ++breaks;
  }
  return breaks;
}

extern "C" VKSC_ENTRY void uscReturnSyntaxText(PcmContext* ctx, const int32_t* error) {
  XTR_FUNCTION(fn19::uscReturnSyntaxText);
  if (ctx == nullptr || error == nullptr || ctx->pTextBuffer == nullptr || ctx->BufferLength <= 0) {
    return;
  }
  const std::size_t size = static_cast<std::size_t>(ctx->BufferLength);
  const std::size_t used = strnlen(ctx->pTextBuffer, size);
  if (used >= size) return;  // no end to append at
  tControl = (ctx->Flags & PCMF_ALT_MESSAGES) ? kAltWords : kPlainWords;
  tRoom = size - used;
  choose(error)(ctx->pTextBuffer + used);
  tRoom = kTextRoom;
  tControl = kPlainWords;
}
